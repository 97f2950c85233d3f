// Every thread's stack on standard error: what a test that found its process stalled, or that outlived
// its limit, reports before it aborts. Each way ends by a deadline it is given, whatever the debugger or
// the kernel do.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <execinfo.h>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include "tests/platform/elf_symbols.h"

namespace tovtest {
namespace detail {

constexpr int kMaxThreads = 512;
constexpr int kMaxFrames = 64;

struct CapturedStack {
    std::atomic<bool> ready{false};
    long thread = 0;
    int depth = 0;
    void* frames[kMaxFrames];
};

struct CapturedStacks {
    std::atomic<bool> collecting{false};
    std::atomic<int> taken{0};
    CapturedStack stacks[kMaxThreads];
};

inline CapturedStacks& captured() {
    static CapturedStacks all;
    return all;
}

// A realtime signal, as those queue: one sent again while a thread that cannot run yet holds the
// first goes to another.
inline int stackSignal() { return SIGRTMIN + 5; }

inline void writeAll(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const ssize_t wrote = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        at += size_t(wrote);
    }
}

// Runs on the thread it reports, and leaves the signal blocked there, so that the next one sent to the
// process goes to a thread that has not reported yet. Only takes the frames: naming them allocates.
inline void captureOwnStack(int signal, siginfo_t*, void* context) {
    const int saved = errno;
    CapturedStacks& all = captured();
    if (all.collecting.load()) {
        const int slot = all.taken.fetch_add(1);
        if (slot < kMaxThreads) {
            CapturedStack& stack = all.stacks[slot];
            stack.thread = long(syscall(SYS_gettid));
            stack.depth = backtrace(stack.frames, kMaxFrames);
            stack.ready.store(true);
        }
    }
    sigaddset(&static_cast<ucontext_t*>(context)->uc_sigmask, signal);
    // Where a sanitizer runs the handler later, on a copy of the context, the mask is set here.
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, signal);
    pthread_sigmask(SIG_BLOCK, &own, nullptr);
    errno = saved;
}

// From the frame the handler interrupted on.
inline std::string describeStack(ElfSymbols& symbols, void* const* frames, int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) {
        // A return address points past its call.
        const uintptr_t at = reinterpret_cast<uintptr_t>(frames[i]) - 1;
        text += "    #" + std::to_string(i - 1) + " " + symbols.describe(at) + "\n";
    }
    return text;
}

inline long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

inline void sleepNs(long nanoseconds) {
    timespec wait{0, nanoseconds};
    nanosleep(&wait, nullptr);
}

}  // namespace detail

// Blocks, in the calling thread and the threads it starts after, the signal by which
// takeEveryThreadsStack asks each thread for its stack: the threads of a report are not what it is about.
inline void keepStackSignalOff() {
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, detail::stackSignal());
    pthread_sigmask(SIG_BLOCK, &own, nullptr);
}

// Takes every thread's stack of this process but the caller's, each thread asked in turn by a signal to
// the process: needs neither a debugger nor /proc. Only the frames, which is quick: naming them reads the
// program's symbols, which may not be (writeTakenStacks). A thread that blocks the signal, or cannot run
// until the deadline, is not taken. False where the deadline came while threads still answered.
inline bool takeEveryThreadsStack(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const int signal = detail::stackSignal();
    keepStackSignalOff();
    struct sigaction action {};
    action.sa_sigaction = detail::captureOwnStack;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(signal, &action, nullptr);
    detail::CapturedStacks& all = detail::captured();
    all.collecting.store(true);
    bool answered = true;
    for (int seen = 0; answered && seen < detail::kMaxThreads;) {
        // The last thread's report is followed by waits that no thread answers.
        answered = false;
        for (int attempt = 0; attempt < 2 && !answered && steady_clock::now() < deadline; ++attempt) {
            ::kill(::getpid(), signal);
            const auto until = std::min(deadline, steady_clock::now() + seconds(1));
            while (all.taken.load() == seen && steady_clock::now() < until) detail::sleepNs(2000000);
            answered = all.taken.load() > seen;
        }
        seen = all.taken.load();
    }
    all.collecting.store(false);
    return answered || steady_clock::now() < deadline;
}

// The stacks takeEveryThreadsStack took, with the functions named from the program's own symbols, on
// standard error; none after the deadline. False where some were not written by then.
inline bool writeTakenStacks(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    detail::CapturedStacks& all = detail::captured();
    ElfSymbols symbols;
    const int taken = std::min(all.taken.load(), detail::kMaxThreads);
    for (int i = 0; i < taken; ++i) {
        const detail::CapturedStack& stack = all.stacks[i];
        // Taken its slot a moment ago, it is still taking its frames.
        for (int wait = 0; wait < 100 && !stack.ready.load(); ++wait) detail::sleepNs(10000000);
        if (!stack.ready.load()) continue;
        const std::string text = "thread " + std::to_string(stack.thread) + ":\n" +
                                 detail::describeStack(symbols, stack.frames, stack.depth);
        if (steady_clock::now() > deadline) return false;
        detail::writeAll(text);
    }
    return true;
}

// Every thread's stack of a process (this one, or a service that stalled), with the locals of its
// innermost frames where the build keeps them, from a debugger attached to it, on standard error;
// false when no debugger could attach (none installed, say) or it had not ended by `deadline`. A
// process of its own holds the deadline, as the debugger stops every thread of the process it reads:
// it kills the debugger and what it started then, whether or not they heed other signals, and lets the
// process it read go on.
inline bool printThreadStacksOf(pid_t process, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const std::string pid = std::to_string(process);
    // Built before the fork: the children only exec, wait and signal.
    const char* argv[] = {"gdb", "-batch", "-nx", "-q", "-p", pid.c_str(), "-ex", "thread apply all bt full 12", nullptr};
    const long long endNs = duration_cast<nanoseconds>(deadline.time_since_epoch()).count();
    // Where only a process's ancestors may trace it (Yama), the debugger, a descendant, is let attach.
    if (process == getpid()) prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t keeper = fork();
    if (keeper == 0) {
        const pid_t debugger = fork();
        if (debugger == 0) {
            setpgid(0, 0);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            execvp(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        if (debugger < 0) _exit(1);
        setpgid(debugger, debugger);
        while (detail::monotonicNs() < endNs) {
            int status = 0;
            if (waitpid(debugger, &status, WNOHANG) == debugger) {
                _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
            }
            detail::sleepNs(10000000);
        }
        // Not waited for: one stuck in the kernel may not end at once. A stop signal the debugger's
        // attach left pending would stop the process it read for good.
        kill(-debugger, SIGKILL);
        kill(debugger, SIGKILL);
        for (int i = 0; i < 3; ++i, detail::sleepNs(100000000)) kill(process, SIGCONT);
        _exit(2);
    }
    if (keeper < 0) return false;
    int status = -1;
    for (;;) {
        const pid_t done = waitpid(keeper, &status, WNOHANG);
        if (done == keeper) break;
        if (done < 0 && errno != EINTR) return false;
        // The keeper's last signals take a moment.
        if (steady_clock::now() > deadline + seconds(2)) {
            kill(keeper, SIGKILL);
            for (int i = 0; i < 50 && waitpid(keeper, &status, WNOHANG) == 0; ++i) detail::sleepNs(10000000);
            return false;
        }
        detail::sleepNs(10000000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool printThreadStacksOf(pid_t process, int seconds = 60) {
    return printThreadStacksOf(process, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

}  // namespace tovtest
