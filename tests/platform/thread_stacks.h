// Every thread's stack on standard error: what a test that found its process stalled reports before
// it aborts.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <execinfo.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovtest {
namespace detail {

inline std::atomic<int>& stacksPrinted() {
    static std::atomic<int> count{0};
    return count;
}

// Runs on the thread it reports: the process is about to abort, so that the few calls that are not
// safe in a signal handler are a fair price.
inline void printOwnStack(int) {
    void* frames[64];
    const int depth = backtrace(frames, 64);
    std::fprintf(stderr, "thread %ld:\n", long(syscall(SYS_gettid)));
    backtrace_symbols_fd(frames, depth, 2);
    stacksPrinted() += 1;
}

}  // namespace detail

inline void printEveryThreadsStack() {
    struct sigaction action {};
    action.sa_handler = detail::printOwnStack;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    const long self = long(syscall(SYS_gettid));
    while (dirent* entry = readdir(tasks)) {
        const long thread = std::strtol(entry->d_name, nullptr, 10);
        if (thread <= 0 || thread == self) continue;
        const int before = detail::stacksPrinted().load();
        if (syscall(SYS_tgkill, long(getpid()), thread, SIGUSR2) != 0) continue;
        // One at a time, so that the stacks do not interleave; a thread that cannot run is let be.
        for (int i = 0; i < 200 && detail::stacksPrinted().load() == before; ++i) usleep(5000);
    }
    closedir(tasks);
    detail::printOwnStack(0);
}

// Every thread's stack of a process (this one, or a service that stalled), with the locals of its
// innermost frames where the build keeps them, from a debugger attached to it, on standard error;
// false when no debugger could attach (none installed, say) or it took longer than `seconds`.
inline bool printThreadStacksOf(pid_t process, int seconds = 60) {
    const std::string pid = std::to_string(process), limit = std::to_string(seconds);
    // Built before the fork: the child only execs.
    const char* argv[] = {"timeout", limit.c_str(), "gdb", "-batch", "-nx", "-q", "-p", pid.c_str(),
                          "-ex", "thread apply all bt full 12", nullptr};
    // Where only a process's ancestors may trace it (Yama), the debugger, a child, is let attach.
    if (process == getpid()) prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = -1;
    if (child > 0) waitpid(child, &status, 0);
    return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tovtest
