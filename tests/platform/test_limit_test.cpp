// The per-test limit of a process that runs a whole suite: a test that outlives it ends the process
// with its name, and the tests within it pass as before.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(TestLimitChild, Overruns) {
    const char* wait = std::getenv("TOV_TEST_LIMIT_CHILD_WAIT");
    if (wait == nullptr) GTEST_SKIP() << "a child process of the TestLimit tests";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(wait)));
}

struct ChildRun {
    int status;
    std::string output;
};

// This binary again, in a process of its own, running the child test twice under a 6 s limit.
ChildRun runChild(int waitMs) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return {-1, "no /proc/self/exe"};
    self[length] = '\0';
    const std::string command = "TOV_TEST_LIMIT=6 TOV_TEST_LIMIT_CHILD_WAIT=" + std::to_string(waitMs) + " '" + self +
                                "' --gtest_filter=TestLimitChild.Overruns --gtest_repeat=2 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    ChildRun run{0, ""};
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, got);
    run.status = ::pclose(pipe);
    return run;
}

TEST(TestLimit, TestThatOutlivesItEndsItsProcessWithItsName) {
    const ChildRun run = runChild(60000);
    // Ended by SIGABRT: the shell reports it as 128 + 6 where it did not exec the child itself.
    EXPECT_TRUE((WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) ||
                (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 128 + SIGABRT))
        << run.status << "\n" << run.output;
    EXPECT_NE(run.output.find("*** TestLimitChild.Overruns still ran after its limit of 6 s"), std::string::npos)
        << run.output;
}

TEST(TestLimit, TestsWithinItRunOneAfterAnother) {
    // Each run is well under the limit, both together over it: the limit is each test's own.
    const ChildRun run = runChild(3500);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_EQ(run.output.find("still ran after"), std::string::npos) << run.output;
}

}  // namespace
