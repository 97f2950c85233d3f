// Set-ups in a process that forked before them: what a program that went into the background, or
// started children of its own, does with the library.
#pragma once

#include "tests/hang_limit.h"

#include <csignal>
#include <functional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tovtest {

// Runs setUp, which sets up, uses and releases the library, three times and gives what each run
// returned, in order: in a process forked from the test that first forked two children of its own
// (one ended and reaped, one left running), then in a child it forks once that run has released
// everything, then in that process again once the child has ended. Fewer than three when a run did
// not return within the hang limit (the process is then killed). The test process sets nothing up.
template <typename Seen>
std::vector<Seen> setUpsAfterForks(const std::function<Seen()>& setUp, pid_t* process) {
    std::vector<Seen> seen;
    int told[2];
    if (pipe(told) != 0) return seen;
    const auto tell = [&] {
        const Seen one = setUp();
        if (write(told[1], &one, sizeof one) != ssize_t(sizeof one)) _exit(1);
    };
    *process = fork();
    if (*process == 0) {
        close(told[0]);
        const pid_t ended = fork();
        if (ended == 0) _exit(0);
        if (ended > 0) waitpid(ended, nullptr, 0);
        const pid_t runs = fork();
        if (runs == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            pause();
            _exit(0);
        }
        tell();
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            tell();
            _exit(0);
        }
        if (child > 0) waitpid(child, nullptr, 0);
        tell();
        if (runs > 0) {
            kill(runs, SIGKILL);
            waitpid(runs, nullptr, 0);
        }
        _exit(0);
    }
    close(told[1]);
    for (Seen one{}; *process > 0 && seen.size() < 3; seen.push_back(one)) {
        pollfd answer{told[0], POLLIN, 0};
        if (poll(&answer, 1, kHangMs) != 1 || read(told[0], &one, sizeof one) != ssize_t(sizeof one)) break;
    }
    close(told[0]);
    if (*process > 0) {
        if (seen.size() < 3) kill(*process, SIGKILL);
        waitpid(*process, nullptr, 0);
    }
    return seen;
}

// ThreadSanitizer follows no thread started in a child forked from a threaded process (the test's, whose
// stand-in service runs on threads): the runs are for the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSetUpsAfterForksRun = false;
#else
constexpr bool kSetUpsAfterForksRun = true;
#endif

// What each of the three runs is, for a trace.
inline const char* setUpAfterForksName(size_t run) {
    static const char* const kNames[] = {"the process's first set-up",
                                         "its child's, forked after that set-up was released",
                                         "the process's own again, after that fork"};
    return run < 3 ? kNames[run] : "";
}

}  // namespace tovtest
