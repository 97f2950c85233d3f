// Runs the current test again in a process of its own: in a namespace, or with a library preloaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tovtest {

// Whether this process is the test's run again (its environment holds `marker`).
inline bool runningAgain(const char* marker) { return std::getenv(marker) != nullptr; }

// Runs the current test of this binary again, alone, in a new process (by exec, so that it starts
// with one thread, which a sanitizer needs of a process that starts threads), whose environment
// adds `marker`=1 and `environment` (in place of a variable of the same name): its exit status and
// what it wrote, or -1 when it could not be run. In the child, `enter` runs first (false: not run); given `inner`, the child then forks once
// more (a new pid namespace's first process is the child's child) and `inner` runs there before
// the exec (false: not run).
inline int runAgain(const char* marker, const std::vector<std::string>& environment, std::string* output,
                    const std::function<bool()>& enter = {}, const std::function<bool()>& inner = {}) {
    constexpr int kNotRun = 125;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string log = ::testing::TempDir() + "again_XXXXXX";
    const int out = mkstemp(log.data());
    if (out < 0) return -1;
    // Made before the fork: the child only calls what a child of a threaded process may.
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<std::string> added{std::string(marker) + "=1"};
    added.insert(added.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string name(*e, std::strcspn(*e, "="));
        bool replaced = false;
        for (const std::string& assignment : added) replaced = replaced || assignment.rfind(name + "=", 0) == 0;
        if (!replaced) envp.push_back(*e);
    }
    for (std::string& assignment : added) envp.push_back(assignment.data());
    envp.push_back(nullptr);
    auto run = [&] {
        dup2(out, 1);
        dup2(out, 2);
        execve(argv[0], argv, envp.data());
        _exit(127);
    };
    const pid_t child = fork();
    if (child == 0) {
        if (enter && !enter()) _exit(kNotRun);
        if (!inner) run();
        const pid_t first = fork();
        if (first == 0) {
            if (!inner()) _exit(kNotRun);
            run();
        }
        int status = 0;
        if (first < 0 || waitpid(first, &status, 0) != first) _exit(kNotRun);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(out);
    int status = 0;
    const bool waited = child > 0 && waitpid(child, &status, 0) == child;
    std::ifstream in(log);
    output->assign(std::istreambuf_iterator<char>(in), {});
    unlink(log.c_str());
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) == kNotRun) return -1;
    return WEXITSTATUS(status);
}

// Whether a run of one test passed.
inline bool passedAlone(int status, const std::string& output) {
    return status == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos;
}

}  // namespace tovtest
