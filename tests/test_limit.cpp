// Linked into every test binary. The run sets TOV_TEST_LIMIT to a test's limit in seconds (ctest's own
// comes TOV_TEST_LIMIT_MARGIN later, for a process that cannot end itself), and a test that outlives it
// ends its process: with its name, every thread's stack, what it and the processes it started computed
// meanwhile (a slow test from a stuck one) and which of those still ran. Those are killed and its
// scratch folder is removed, as ctest's kill would have left them. Where a run starts a process per
// suite rather than per test (the sanitizer builds: there a process's start and leak check cost more
// than most tests), the limit is each test's own.
//
// All of it is done before ctest's kill, however slow the debugger, and whether or not /proc answers (a
// stalled kernel's did not): each part has a deadline taken from the time left, past which the report
// goes on without it, and what must happen (the kill, the folder's removal) comes before what may be
// cut (the stacks' names, the debugger's), which a starved core may leave no time for.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/platform/thread_stacks.h"
#include "tests/scratch.h"

namespace {

using Clock = std::chrono::steady_clock;

// Taken as the process starts, as ctest's clock does.
const Clock::time_point gProcessStart = Clock::now();

// Outlives the listener, which the test framework deletes at exit while the watching thread still
// waits on it.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    std::string name;
    Clock::time_point started;
    Clock::time_point deadline;
    int testsStarted = 0;
};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // Not through stderr's stream, whose lock a stuck thread may hold.
    if (length > 0) tovtest::detail::writeAll(std::string(line, std::min(size_t(length), sizeof line - 1)));
}

double seconds(const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; }

double secondsOf(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

double cpuOf(int who) {
    rusage usage{};
    return getrusage(who, &usage) == 0 ? seconds(usage.ru_utime) + seconds(usage.ru_stime) : 0;
}

// Runs a part of the report on a thread of its own, so that one stuck on /proc or a file of a stalled
// kernel is given up at its deadline.
class Part {
public:
    explicit Part(std::function<void()> work) : state_(std::make_shared<State>()) {
        auto job = std::make_shared<std::function<void()>>(std::move(work));
        try {
            std::thread([state = state_, job] {
                (*job)();
                std::lock_guard<std::mutex> lock(state->mutex);
                state->done = true;
                state->changed.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: done here, at the risk of waiting with it.
            (*job)();
            state_->done = true;
        }
    }

    bool doneBy(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_until(lock, deadline, [this] { return state_->done; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

struct Stat {
    pid_t parent = 0;
    char state = '?';
    double cpu = 0;
    unsigned long long start = 0;
};

bool readStat(pid_t pid, Stat& stat) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    // The name in parentheses may hold anything: the fields follow its last one.
    const char* fields = std::strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    long parent = 0;
    if (fields == nullptr ||
        std::sscanf(fields + 1, " %c %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu %*s %*s %*s %*s %*s %*s %llu",
                    &stat.state, &parent, &user, &system, &stat.start) != 5) {
        return false;
    }
    stat.parent = pid_t(parent);
    stat.cpu = double(user + system) / double(sysconf(_SC_CLK_TCK));
    return true;
}

std::string commandOf(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char text[161];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    std::string command(text, size_t(got > 0 ? got : 0));
    for (char& c : command) c = c == '\0' ? ' ' : c;
    while (!command.empty() && command.back() == ' ') command.pop_back();
    if (command.size() > 160) command = command.substr(0, 160) + "...";
    return command;
}

// A process this one started, held by a descriptor from when it was listed: by the kill, after the
// debugger's seconds, one that ended may have left its pid to another's process.
struct Started {
    pid_t pid;
    int handle;
    Stat stat;
    std::string command;
};

struct Listing {
    std::mutex mutex;
    std::vector<Started> found;
};

// Every descendant of this process, from /proc.
void listStarted(Listing& listing) {
    std::map<pid_t, Stat> all;
    std::multimap<pid_t, pid_t> byParent;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = pid_t(std::strtol(entry->d_name, nullptr, 10));
        Stat stat;
        if (pid <= 0 || !readStat(pid, stat)) continue;
        all[pid] = stat;
        byParent.emplace(stat.parent, pid);
    }
    closedir(proc);
    std::vector<pid_t> parents{getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (auto [at, last] = byParent.equal_range(parent); at != last; ++at) {
            const pid_t pid = at->second;
            parents.push_back(pid);
            // Held, then read again: alive after the read, the process held is the one read, and the
            // same start and parent make it the one found.
            const int handle = int(syscall(SYS_pidfd_open, pid, 0));
            Stat now;
            if (handle < 0) {
                // A kernel before 5.3: shown, but not killed.
                if (errno == ENOSYS) {
                    std::lock_guard<std::mutex> lock(listing.mutex);
                    listing.found.push_back({pid, -1, all[pid], commandOf(pid)});
                }
                continue;
            }
            if (!readStat(pid, now) || now.start != all[pid].start || now.parent != parent ||
                syscall(SYS_pidfd_send_signal, handle, 0, nullptr, 0) != 0) {
                ::close(handle);
                continue;
            }
            Started started{pid, handle, now, commandOf(pid)};
            std::lock_guard<std::mutex> lock(listing.mutex);
            listing.found.push_back(std::move(started));
        }
    }
}

struct Limits {
    std::chrono::seconds test;
    std::chrono::seconds margin;  // to ctest's kill
};

[[noreturn]] void endAtLimit(const std::string& name, Clock::time_point started, int testsStarted, Limits limits) {
    const Clock::time_point at = Clock::now();
    // ctest's clock runs from the process's start, for one test or, in a process per suite, for the
    // tests it runs, each its limit.
    const Clock::time_point killed = gProcessStart + testsStarted * limits.test + limits.margin;
    const Clock::duration left = std::max<Clock::duration>(killed - at, std::chrono::seconds(3));
    // Kept from the threads the report starts: only the test's own threads are asked for their stacks.
    tovtest::keepStackSignalOff();
    // Counted before the debugger, a process of its own, runs.
    const double own = cpuOf(RUSAGE_SELF), ended = cpuOf(RUSAGE_CHILDREN);
    say("\n*** %s still ran after its limit of %ld s (%.1f s since it started, %.0f s before ctest's kill); it "
        "computed %.1f s in its own process, %.1f s in processes it started that ended\n",
        name.c_str(), long(limits.test.count()), secondsOf(at - started), secondsOf(left), own, ended);
    // What must happen comes first, each part by its deadline: the processes it started are killed and
    // its scratch folder removed, which cost little. Then what may be cut: its threads' stacks named, and
    // a debugger's, which alone may take all the time given. Where its threads stood is taken before the
    // kill (only the frames, by signals: naming them reads the program's symbols), as a thread that waited
    // on a process killed goes on; its test's end waits for the watch's lock, which the report holds.
    const Clock::time_point takenBy = at + left / 6, listedBy = at + left / 4, removedBy = at + left / 3,
                            writtenBy = at + left / 2, debuggerBy = at + left * 2 / 3;
    auto listing = std::make_shared<Listing>();
    Part list([listing] { listStarted(*listing); });
    const bool allTaken = tovtest::takeEveryThreadsStack(takenBy);
    if (!list.doneBy(listedBy)) {
        say("*** /proc did not answer within %.0f s: the processes it started are those listed by then\n",
            secondsOf(listedBy - at));
    }
    std::vector<Started> running;
    {
        std::lock_guard<std::mutex> lock(listing->mutex);
        running = listing->found;
    }
    double stillRunning = 0;
    for (const Started& process : running) stillRunning += process.stat.cpu;
    say("*** %s computed for %.1f s of its limit of %ld s: %.1f s in its own process, %.1f s in processes it "
        "started that ended, %.1f s in %zu that still ran%s\n",
        name.c_str(), own + ended + stillRunning, long(limits.test.count()), own, ended, stillRunning, running.size(),
        running.empty() ? "" : " (killed now):");
    for (const Started& process : running) {
        const bool signalled =
            process.handle >= 0 && syscall(SYS_pidfd_send_signal, process.handle, SIGKILL, nullptr, 0) == 0;
        say("    %d %c %.1f s %s%s\n", int(process.pid), process.stat.state, process.stat.cpu, process.command.c_str(),
            signalled ? "" : process.handle >= 0 ? " (it had ended)" : " (not killed: no process descriptor)");
    }
    if (!Part([] { tovtest::removeScratch(); }).doneBy(removedBy)) {
        say("*** its scratch folder was not removed within %.0f s\n", secondsOf(removedBy - at));
    }
    say("*** %s's threads where its limit found them:\n", name.c_str());
    auto allWritten = std::make_shared<std::atomic<bool>>(false);
    Part written([writtenBy, allWritten] { *allWritten = tovtest::writeTakenStacks(writtenBy); });
    const bool allNamed = written.doneBy(writtenBy) && *allWritten;
    if (!allTaken || !allNamed) {
        say("*** its threads' stacks were not all %s within %.0f s\n", allTaken ? "written" : "taken",
            secondsOf((allTaken ? writtenBy : takenBy) - at));
    }
    if (debuggerBy - Clock::now() < std::chrono::seconds(1)) {
        say("*** no time was left for a debugger\n");
    } else {
        say("*** %s's threads through a debugger, given %.0f s:\n", name.c_str(), secondsOf(debuggerBy - Clock::now()));
        if (!tovtest::printThreadStacksOf(getpid(), debuggerBy)) say("*** the debugger gave no stacks\n");
    }
    const Clock::time_point now = Clock::now();
    say("*** %s ended at its limit, %.1f s after it, %.1f s before ctest's kill\n", name.c_str(),
        secondsOf(now - at), secondsOf(killed - now));
    // Its stacks are written: a crash's handler would add the watching thread's.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

[[noreturn]] void watch(Watch& w, Limits limits) {
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        if (!w.running) {
            w.changed.wait(lock);
            continue;
        }
        const auto deadline = w.deadline;
        if (w.changed.wait_until(lock, deadline) == std::cv_status::timeout && w.running && w.deadline == deadline) {
            endAtLimit(w.name, w.started, w.testsStarted, limits);
        }
    }
}

class TestLimit : public testing::EmptyTestEventListener {
public:
    explicit TestLimit(Limits limits) : watch_(*new Watch), limits_(limits) {
        // Started before the first test, so that a test counting its process's threads counts it
        // in both its counts.
        std::thread([w = &watch_, limits] { watch(*w, limits); }).detach();
    }

    void OnTestStart(const testing::TestInfo& test) override {
        std::lock_guard<std::mutex> lock(watch_.mutex);
        watch_.name = std::string(test.test_suite_name()) + "." + test.name();
        watch_.started = Clock::now();
        watch_.deadline = watch_.started + limits_.test;
        watch_.testsStarted += 1;
        watch_.running = true;
        watch_.changed.notify_all();
    }

    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard<std::mutex> lock(watch_.mutex);
        watch_.running = false;
        watch_.changed.notify_all();
    }

private:
    Watch& watch_;
    const Limits limits_;
};

long secondsIn(const char* variable, long otherwise) {
    const char* text = std::getenv(variable);
    return text != nullptr ? std::strtol(text, nullptr, 10) : otherwise;
}

struct Install {
    Install() {
        const long seconds = secondsIn("TOV_TEST_LIMIT", 0);
        if (seconds <= 0) return;
        // Named while /proc answers.
        tovtest::ElfSymbols::programPath();
        const Limits limits{std::chrono::seconds(seconds),
                            std::chrono::seconds(secondsIn("TOV_TEST_LIMIT_MARGIN", TOV_TEST_LIMIT_MARGIN))};
        testing::UnitTest::GetInstance()->listeners().Append(new TestLimit(limits));
    }
} gInstall;

}  // namespace
