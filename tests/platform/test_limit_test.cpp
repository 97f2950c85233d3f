// A test's limit (tests/test_limit.cpp): a test that outlives it ends its process with its name, where it
// stood and what it computed, ends what it started and leaves no scratch folder; tests within one process
// each have the limit.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/hang_limit.h"
#include "tests/scratch.h"

namespace {

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Run by the tests below in a process of its own; with TOV_TEST_LIMIT_CHILD_STARTS it first says where
// its scratch folder is, starts a process that outlives it unless ended, and computes a little.
TEST(TestLimitChild, Overruns) {
    const char* wait = std::getenv("TOV_TEST_LIMIT_CHILD_WAIT");
    if (wait == nullptr) GTEST_SKIP() << "a child process of the TestLimit tests";
    if (std::getenv("TOV_TEST_LIMIT_CHILD_STARTS") != nullptr) {
        std::ofstream(tovtest::scratchPath("kept")) << "a file of the test's\n";
        const pid_t started = fork();
        if (started == 0) {
            // Not on the output the parent reads to its end.
            const int none = open("/dev/null", O_WRONLY);
            dup2(none, STDOUT_FILENO);
            dup2(none, STDERR_FILENO);
            execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
            _exit(127);
        }
        const double from = cpuSeconds();
        while (cpuSeconds() - from < 0.2) {
        }
        std::printf("scratch=%s started=%d computed\n", tovtest::scratchRoot().c_str(), int(started));
        std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(wait)));
}

struct ChildRun {
    int status;
    std::string output;
};

// This binary again, in a process of its own, running the child test twice under a 6 s limit; with
// `starts`, in a scratch folder of its own.
ChildRun runChild(int waitMs, bool starts = false) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return {-1, "no /proc/self/exe"};
    self[length] = '\0';
    const std::string command = std::string(starts ? "env -u TOV_TEST_SCRATCH TOV_TEST_LIMIT_CHILD_STARTS=1 " : "") +
                                "TOV_TEST_LIMIT=6 TOV_TEST_LIMIT_CHILD_WAIT=" + std::to_string(waitMs) + " '" + self +
                                "' --gtest_filter=TestLimitChild.Overruns --gtest_repeat=2 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    ChildRun run{0, ""};
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, got);
    run.status = ::pclose(pipe);
    return run;
}

// Ended: no such process, or one that only waits to be reaped.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t name = line.rfind(')');
    return name != std::string::npos && line.compare(name, 3, ") Z") == 0;
}

TEST(TestLimit, TestThatOutlivesItEndsItsProcessWithWhereItStoodAndLeavesNothing) {
    const ChildRun run = runChild(60000, true);
    // Ended by SIGABRT: the shell reports it as 128 + 6 where it did not exec the child itself.
    EXPECT_TRUE((WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) ||
                (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 128 + SIGABRT))
        << run.status << "\n" << run.output;
    EXPECT_NE(run.output.find("*** TestLimitChild.Overruns still ran after its limit of 6 s"), std::string::npos)
        << run.output;
    // Its own frame among the stacks.
    EXPECT_TRUE(std::regex_search(run.output, std::regex("TestBody \\(\\) at \\S*test_limit_test\\.cpp:[0-9]+")))
        << run.output;
    std::smatch said;
    ASSERT_TRUE(std::regex_search(run.output, said, std::regex("scratch=(\\S+) started=([0-9]+) computed")))
        << run.output;
    const std::string scratch = said[1];
    const pid_t started = pid_t(std::stol(said[2]));
    std::smatch computed;
    ASSERT_TRUE(std::regex_search(
        run.output, computed,
        std::regex("\\*\\*\\* TestLimitChild\\.Overruns computed for [0-9.]+ s of its limit of 6 s: ([0-9.]+) s in its "
                   "own process, [0-9.]+ s in processes it started that ended, [0-9.]+ s in 1 that still ran "
                   "\\(killed now\\):\n    ([0-9]+) . [0-9.]+ s sleep 1000")))
        << run.output;
    EXPECT_GE(std::stod(computed[1]), 0.2) << run.output;
    EXPECT_EQ(pid_t(std::stol(computed[2])), started) << run.output;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
    while (!ended(started) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ended(started)) << "the process the test started outlived it";
    if (!ended(started)) ::kill(started, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(scratch)) << scratch;
    EXPECT_NE(run.output.rfind("*** TestLimitChild.Overruns ended at its limit"), std::string::npos) << run.output;
}

TEST(TestLimit, TestsWithinItRunOneAfterAnother) {
    // Each run is well under the limit, both together over it: the limit is each test's own.
    const ChildRun run = runChild(3500);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_EQ(run.output.find("still ran after"), std::string::npos) << run.output;
}

}  // namespace
