// Linked into every test binary. The run sets TOV_TEST_LIMIT to a test's limit in seconds (ctest's own
// comes later, for a process that cannot end itself), and a test that outlives it ends its process:
// with its name, every thread's stack, what it and the processes it started computed meanwhile (a slow
// test from a stuck one) and which of those still ran. Those are killed and its scratch folder is
// removed, as ctest's kill would have left them. Where a run starts a process per suite rather than per
// test (the sanitizer builds: there a process's start and leak check cost more than most tests), the
// limit is each test's own.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/platform/thread_stacks.h"
#include "tests/scratch.h"

namespace {

// Outlives the listener, which the test framework deletes at exit while the watching thread still
// waits on it.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    std::string name;
    std::chrono::steady_clock::time_point deadline;
};

double seconds(const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; }

double cpuOf(int who) {
    rusage usage{};
    return getrusage(who, &usage) == 0 ? seconds(usage.ru_utime) + seconds(usage.ru_stime) : 0;
}

// A process this one started, and still runs.
struct Started {
    pid_t pid;
    char state;
    double cpu;
    std::string command;
};

// Every descendant of this process, from /proc.
std::vector<Started> startedProcesses() {
    std::multimap<pid_t, Started> byParent;
    const double tick = double(sysconf(_SC_CLK_TCK));
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return {};
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = pid_t(std::strtol(entry->d_name, nullptr, 10));
        if (pid <= 0) continue;
        std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // The name in parentheses may hold anything: the fields follow its last one.
        const size_t end = stat.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(stat.substr(end + 1));
        char state = '?';
        long parent = 0;
        std::string skip;
        unsigned long long user = 0, system = 0;
        fields >> state >> parent;
        for (int field = 5; field < 14; ++field) fields >> skip;
        fields >> user >> system;
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        for (char& c : command) c = c == '\0' ? ' ' : c;
        if (command.size() > 160) command = command.substr(0, 160) + "...";
        byParent.emplace(pid_t(parent), Started{pid, state, double(user + system) / tick, command});
    }
    closedir(proc);
    std::vector<Started> found;
    std::vector<pid_t> parents{getpid()};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (auto [at, last] = byParent.equal_range(parent); at != last; ++at) {
            found.push_back(at->second);
            parents.push_back(at->second.pid);
        }
    }
    return found;
}

[[noreturn]] void endAtLimit(const std::string& name, std::chrono::seconds limit) {
    // Counted before the debugger, a process of its own, runs.
    const double own = cpuOf(RUSAGE_SELF), ended = cpuOf(RUSAGE_CHILDREN);
    const std::vector<Started> running = startedProcesses();
    std::fprintf(stderr, "\n*** %s still ran after its limit of %ld s; its process's threads:\n", name.c_str(),
                 long(limit.count()));
    if (!tovtest::printThreadStacksOf(getpid(), 40)) tovtest::printEveryThreadsStack();
    double stillRunning = 0;
    for (const Started& process : running) stillRunning += process.cpu;
    std::fprintf(stderr,
                 "*** %s computed for %.1f s of its limit of %ld s: %.1f s in its own process, %.1f s in "
                 "processes it started that ended, %.1f s in %zu that still ran%s\n",
                 name.c_str(), own + ended + stillRunning, long(limit.count()), own, ended, stillRunning,
                 running.size(), running.empty() ? "" : " (killed now):");
    for (const Started& process : running) {
        std::fprintf(stderr, "    %d %c %.1f s %s\n", int(process.pid), process.state, process.cpu,
                     process.command.c_str());
        kill(process.pid, SIGKILL);
    }
    tovtest::removeScratch();
    std::fprintf(stderr, "*** %s ended at its limit\n", name.c_str());
    // Its stacks are written: a crash's handler would add the watching thread's.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

[[noreturn]] void watch(Watch& w, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        if (!w.running) {
            w.changed.wait(lock);
            continue;
        }
        const auto deadline = w.deadline;
        if (w.changed.wait_until(lock, deadline) == std::cv_status::timeout && w.running && w.deadline == deadline) {
            endAtLimit(w.name, limit);
        }
    }
}

class TestLimit : public testing::EmptyTestEventListener {
public:
    explicit TestLimit(long seconds) : watch_(*new Watch), limit_(seconds) {
        // Started before the first test, so that a test counting its process's threads counts it
        // in both its counts.
        std::thread([w = &watch_, limit = limit_] { watch(*w, limit); }).detach();
    }

    void OnTestStart(const testing::TestInfo& test) override {
        std::lock_guard<std::mutex> lock(watch_.mutex);
        watch_.name = std::string(test.test_suite_name()) + "." + test.name();
        watch_.deadline = std::chrono::steady_clock::now() + limit_;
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
    const std::chrono::seconds limit_;
};

struct Install {
    Install() {
        const char* text = std::getenv("TOV_TEST_LIMIT");
        const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        if (seconds > 0) testing::UnitTest::GetInstance()->listeners().Append(new TestLimit(seconds));
    }
} gInstall;

}  // namespace
