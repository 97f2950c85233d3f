// The IPC namespace of a test binary: it runs in one of its own (an ordinary user's through a user
// namespace, where the machine gives one), and a test binary it starts (a client process of a service the
// test runs) shares it, so that both see the same System V objects.
#include <cstdio>
#include <sched.h>
#include <cstdlib>
#include <fstream>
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
    if (geteuid() != 0 && std::getenv("TOV_TEST_OWN_IPC") == nullptr) {
        // Only where the machine refuses an ordinary user a user namespace (a single-threaded child asks).
        const pid_t child = fork();
        if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "user namespaces are given, but the binary has none";
        GTEST_SKIP() << "no user namespace for an ordinary user on this machine: the machine's IPC namespace is kept";
    }
    const std::string own = ipcNamespace("self");
    // The process that started this one (ctest, a shell) has the machine's.
    EXPECT_NE(own, ipcNamespace(std::to_string(getppid())));
    EXPECT_NE(own, "");
    // Its user gave up the rights its own user namespace gave it: it runs as that user does.
    if (geteuid() != 0) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line) && line.rfind("CapEff:", 0) != 0) {
        }
        EXPECT_EQ(line, "CapEff:\t0000000000000000");
    }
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
