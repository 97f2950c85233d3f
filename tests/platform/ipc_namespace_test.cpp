// The IPC namespace of a test binary: as root it runs in one of its own, and a test binary it starts
// (a client process of a service the test runs) shares it, so that both see the same System V objects.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::string ipcNamespace(const std::string& process) {
    char link[64] = {};
    const ssize_t length = ::readlink(("/proc/" + process + "/ns/ipc").c_str(), link, sizeof link - 1);
    return length > 0 ? std::string(link, size_t(length)) : std::string();
}

TEST(IpcNamespaceChild, Says) {
    if (std::getenv("TOV_IPC_NAMESPACE_CHILD") == nullptr) GTEST_SKIP() << "a child process of the IpcNamespace test";
    std::printf("namespace %s\n", ipcNamespace("self").c_str());
}

TEST(IpcNamespace, ATestBinaryOfItsOwnAndTheTestBinariesItStartsShareOne) {
    if (geteuid() != 0) GTEST_SKIP() << "a namespace of its own is made only as root";
    const std::string own = ipcNamespace("self");
    EXPECT_NE(own, ipcNamespace("1"));
    // This binary again, as a test starts a client process of its service.
    const std::string command = "TOV_IPC_NAMESPACE_CHILD=1 /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_filter=IpcNamespaceChild.Says 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("namespace " + own + "\n"), std::string::npos) << "ours: " << own << "\n" << output;
}

}  // namespace
