// A test's limit (tests/test_limit.cpp): a test that outlives it ends its process with its name, where it
// stood and what it computed, ends what it started and only that, leaves no scratch folder, and does so
// before its debugger runs and before ctest's kill whatever its debugger does; tests within one process
// each have the limit.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hang_limit.h"
#include "tests/scratch.h"

extern char** environ;

namespace {

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A thread of the test's besides its main one, named among the stacks: it waits on a process the test
// started, which the limit kills, so that it is named only where the stacks were taken before. (By
// poll, where ThreadSanitizer's build runs a signal's handler in the wait, not after it as in waitpid.)
[[gnu::noinline]] void waitBesideTheTest(pid_t started) {
    pollfd ended{int(::syscall(SYS_pidfd_open, started, 0)), POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
}

// Run by the tests below in a process of its own, its set-up done before its limit's clock starts (a
// starved core makes it slower, never too late). With TOV_TEST_LIMIT_CHILD_STARTS it starts a process
// that outlives it unless ended and a thread that waits on it, computes a little and says where its
// scratch folder is; with TOV_TEST_LIMIT_CHILD_HANDS_ON=<folder>, it starts a process, writes its pid
// to <folder>/listed, reaps it as soon as it ends, and goes on once <folder>/go, a FIFO, is opened and
// closed.
class TestLimitChild : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto startSleep = [] {
            const pid_t started = fork();
            if (started == 0) {
                // Not on the output the parent reads to its end.
                const int none = open("/dev/null", O_WRONLY);
                dup2(none, STDOUT_FILENO);
                dup2(none, STDERR_FILENO);
                execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
                _exit(127);
            }
            return started;
        };
        if (std::getenv("TOV_TEST_LIMIT_CHILD_STARTS") != nullptr) {
            std::ofstream(tovtest::scratchPath("kept")) << "a file of the test's\n";
            const pid_t started = startSleep();
            std::thread(waitBesideTheTest, started).detach();
            const double from = cpuSeconds();
            while (cpuSeconds() - from < 0.1) {
            }
            std::printf("scratch=%s started=%d computed\n", tovtest::scratchRoot().c_str(), int(started));
            std::fflush(stdout);
        }
        if (const char* folder = std::getenv("TOV_TEST_LIMIT_CHILD_HANDS_ON")) {
            const pid_t started = startSleep();
            std::thread([started] { waitpid(started, nullptr, 0); }).detach();
            std::ofstream(std::string(folder) + "/listed") << started << "\n";
            std::ifstream(std::string(folder) + "/go").get();
        }
    }
};

TEST_F(TestLimitChild, Overruns) {
    const char* wait = std::getenv("TOV_TEST_LIMIT_CHILD_WAIT");
    if (wait == nullptr) GTEST_SKIP() << "a child process of the TestLimit tests";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(wait)));
}

struct ChildRun {
    int status;
    std::string output;
};

std::string self() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, size_t(length > 0 ? length : 0));
}

// This process's environment without `without`, with `with` added.
std::vector<std::string> environment(const std::vector<std::string>& with, const std::string& without = "") {
    std::vector<std::string> all;
    for (char** at = environ; *at != nullptr; ++at) {
        const std::string entry = *at;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == without) continue;
        bool replaced = false;
        for (const std::string& added : with) replaced = replaced || added.substr(0, added.find('=')) == name;
        if (!replaced) all.push_back(entry);
    }
    all.insert(all.end(), with.begin(), with.end());
    return all;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> all;
    for (std::string& word : words) all.push_back(word.data());
    all.push_back(nullptr);
    return all;
}

// The output of a process that `start` becomes (it execs or ends), until its end, and how it ended; one
// that has not ended within the hang limit is killed with its group.
template <class Start>
ChildRun runUntilItEnds(Start start) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return {-1, "no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        start();
        ::_exit(127);
    }
    ::close(output[1]);
    ChildRun run{-1, ""};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
    for (;;) {
        pollfd ready{output[0], POLLIN, 0};
        if (std::chrono::steady_clock::now() > until) {
            ::kill(-child, SIGKILL);
            run.output += "\n(killed by the test: not ended within the hang limit)";
            break;
        }
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(output[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        run.output.append(buffer, size_t(got));
    }
    ::close(output[0]);
    ::waitpid(child, &run.status, 0);
    return run;
}

// This binary again, in a process of its own, running the child test twice under a 6 s limit with ctest's
// kill `margin` seconds later; with `starts`, in a scratch folder of its own.
ChildRun runChild(int waitMs, bool starts = false, int margin = 30, std::vector<std::string> with = {}) {
    with.push_back("TOV_TEST_LIMIT=6");
    with.push_back("TOV_TEST_LIMIT_MARGIN=" + std::to_string(margin));
    with.push_back("TOV_TEST_LIMIT_CHILD_WAIT=" + std::to_string(waitMs));
    if (starts) with.push_back("TOV_TEST_LIMIT_CHILD_STARTS=1");
    std::vector<std::string> words{self(), "--gtest_filter=TestLimitChild.Overruns", "--gtest_repeat=2"};
    std::vector<std::string> variables = environment(with, starts ? "TOV_TEST_SCRATCH" : "");
    std::vector<char*> argv = pointers(words), envp = pointers(variables);
    return runUntilItEnds([&] { ::execve(argv[0], argv.data(), envp.data()); });
}

// The PATH by which a child takes the "gdb" in `folder` for the debugger.
std::string debuggerIn(const std::string& folder) {
    const char* path = std::getenv("PATH");
    return "PATH=" + folder + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// Ended: no such process, or one that only waits to be reaped.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t name = line.rfind(')');
    return name != std::string::npos && line.compare(name, 3, ") Z") == 0;
}

bool endsWithinHangLimit(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
    while (!ended(pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ended(pid);
}

bool abortedAtLimit(const ChildRun& run) {
    return WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT &&
           run.output.find("*** TestLimitChild.Overruns ended at its limit") != std::string::npos;
}

// The test's own functions among the stacks its threads gave, named from the program's symbols: with
// no debugger's help, before any; or the report's own word that it could not take or name them all in
// their time (a starved core).
void expectNamedByItsOwnThreads(const ChildRun& run) {
    if (run.output.find("\n*** its threads' stacks were not all ") != std::string::npos) return;
    const size_t debugger = run.output.find("'s threads through a debugger");
    for (const char* function : {"TestLimitChild_Overruns_Test::TestBody\\(\\)\\+0x[0-9a-f]+ \\(",
                                 "waitBesideTheTest\\(int\\)\\+0x[0-9a-f]+ \\("}) {
        std::smatch found;
        EXPECT_TRUE(std::regex_search(run.output, found, std::regex(function)) && size_t(found.position(0)) < debugger)
            << function << "\n" << run.output;
    }
}

// The limit was held with time to spare before ctest's kill.
void expectEndedBeforeCtestsKill(const ChildRun& run) {
    std::smatch said;
    ASSERT_TRUE(std::regex_search(
        run.output, said,
        std::regex("ended at its limit, ([0-9.]+) s after it, (-?[0-9.]+) s before ctest's kill")))
        << run.output;
    EXPECT_GT(std::stod(said[2]), 0.0) << run.output;
}

TEST(TestLimit, TestThatOutlivesItEndsItsProcessWithWhereItStoodAndLeavesNothing) {
    const ChildRun run = runChild(60000, true);
    EXPECT_TRUE(abortedAtLimit(run)) << run.status << "\n" << run.output;
    EXPECT_NE(run.output.find("*** TestLimitChild.Overruns still ran after its limit of 6 s"), std::string::npos)
        << run.output;
    expectNamedByItsOwnThreads(run);
    // The debugger's stacks of its frame, or that it had not given them in its time, or had none. The
    // debugger names the source as it was compiled, by its whole path, which may hold spaces.
    EXPECT_TRUE(std::regex_search(run.output, std::regex("TestBody \\(\\) at [^\\n]*test_limit_test\\.cpp:[0-9]+")) ||
                run.output.find("*** the debugger gave no stacks") != std::string::npos ||
                run.output.find("*** no time was left for a debugger") != std::string::npos)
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
                   "\\(killed now\\):\n    ([0-9]+) . [0-9.]+ s sleep 1000\n")))
        << run.output;
    EXPECT_GE(std::stod(computed[1]), 0.1) << run.output;
    EXPECT_EQ(pid_t(std::stol(computed[2])), started) << run.output;
    EXPECT_TRUE(endsWithinHangLimit(started)) << "the process the test started outlived it";
    if (!ended(started)) ::kill(started, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(scratch)) << scratch;
    expectEndedBeforeCtestsKill(run);
}

// What must happen comes before the debugger, which may take all the time it is given: by the time it
// runs, the process the test started is killed and the test's scratch folder removed.
TEST(TestLimit, ADebuggerThatNeverEndsIsKilledBeforeCtestWouldAndTheStacksStillNameTheTestsFunctions) {
    // One that heeds no SIGTERM, with a process of its own that does not either; it first says whether
    // the test's scratch folder was still there.
    const std::string folder = tovtest::scratchFolder("debugger");
    ASSERT_FALSE(folder.empty());
    {
        std::ofstream script(folder + "/gdb");
        script << "#!/bin/sh\ntrap '' TERM INT HUP\n[ -e \"$TEST_TMPDIR\" ] && echo kept > '" << folder
               << "/scratch' || echo removed > '" << folder << "/scratch'\nsleep 1000 &\necho \"$$ $!\" > '" << folder
               << "/started'\nwait\nwait\n";
    }
    std::filesystem::permissions(folder + "/gdb", std::filesystem::perms::owner_all);
    const ChildRun run = runChild(60000, true, 20, {debuggerIn(folder)});
    EXPECT_TRUE(abortedAtLimit(run)) << run.status << "\n" << run.output;
    expectNamedByItsOwnThreads(run);
    EXPECT_NE(run.output.find("*** the debugger gave no stacks"), std::string::npos) << run.output;
    expectEndedBeforeCtestsKill(run);
    std::string scratch;
    EXPECT_TRUE(std::ifstream(folder + "/scratch") >> scratch && scratch == "removed")
        << "the test's scratch folder was " << (scratch.empty() ? "not looked at" : scratch) << " when the debugger ran\n"
        << run.output;
    const size_t killed = run.output.find(" that still ran (killed now):\n");
    EXPECT_LT(killed, run.output.find("'s threads through a debugger")) << "killed after the debugger\n" << run.output;
    std::ifstream startedFile(folder + "/started");
    pid_t debugger = 0, itsOwn = 0;
    ASSERT_TRUE(startedFile >> debugger >> itsOwn) << "the debugger did not run\n" << run.output;
    EXPECT_TRUE(endsWithinHangLimit(debugger)) << "the debugger outlived the test";
    EXPECT_TRUE(endsWithinHangLimit(itsOwn)) << "the debugger's own process outlived the test";
    for (pid_t pid : {debugger, itsOwn}) {
        if (!ended(pid)) ::kill(pid, SIGKILL);
    }
}

// This user's ids, to be mapped into a user namespace of its own; made before a fork.
struct OwnIds {
    OwnIds() {
        std::snprintf(users, sizeof users, "%u %u 1\n", unsigned(user), unsigned(user));
        std::snprintf(groups, sizeof groups, "%u %u 1\n", unsigned(::getegid()), unsigned(::getegid()));
    }
    uid_t user = ::geteuid();
    char users[64];
    char groups[64];
};

constexpr int kNoNamespace = 77;

// After a fork, nothing that allocates or locks: the starter may run threads.
[[noreturn]] void sayNo(const char* why) {
    (void)!::write(STDOUT_FILENO, why, std::strlen(why));
    ::_exit(kNoNamespace);
}

bool put(const char* file, const char* text) {
    const int fd = ::open(file, O_WRONLY);
    const bool done = fd >= 0 && ::write(fd, text, std::strlen(text)) == ssize_t(std::strlen(text));
    if (fd >= 0) ::close(fd);
    return done;
}

// Namespaces of `kinds` for this process, within a user namespace of its own (its ids mapped) where it
// is not root; else it says so and ends with kNoNamespace.
void unshareOwn(int kinds, const OwnIds& ids) {
    if (ids.user == 0 ? ::unshare(kinds) == 0
                      : ::unshare(CLONE_NEWUSER | kinds) == 0 && put("/proc/self/setgroups", "deny") &&
                            put("/proc/self/uid_map", ids.users) && put("/proc/self/gid_map", ids.groups)) {
        return;
    }
    sayNo("no namespaces of the test's own to be had");
}

// A kernel that stalled had /proc reads hang: here a /proc whose one process's stat file is a FIFO that
// nobody writes. The report names the test's functions, the debugger is given up, the test's scratch
// folder goes and the process ends before ctest's kill all the same; the process the test started can
// then not be listed, and is ended here.
TEST(TestLimit, TheReportAndItsEndComeInTimeWhenProcNeverAnswers) {
    const OwnIds ids;
    std::vector<std::string> words{self(), "--gtest_filter=TestLimitChild.Overruns"};
    std::vector<std::string> variables =
        environment({"TOV_TEST_LIMIT=6", "TOV_TEST_LIMIT_MARGIN=20", "TOV_TEST_LIMIT_CHILD_WAIT=60000",
                     "TOV_TEST_LIMIT_CHILD_STARTS=1"},
                    "TOV_TEST_SCRATCH");
    std::vector<char*> argv = pointers(words), envp = pointers(variables);
    const ChildRun run = runUntilItEnds([&] {
        unshareOwn(CLONE_NEWNS, ids);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/proc/1", 0755) != 0 ||
            ::mkfifo("/proc/1/stat", 0644) != 0) {
            sayNo("no /proc of the test's own could be made");
        }
        ::execve(argv[0], argv.data(), envp.data());
    });
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == kNoNamespace) GTEST_SKIP() << run.output;
    std::smatch said;
    const bool started = std::regex_search(run.output, said, std::regex("scratch=(\\S+) started=([0-9]+) computed"));
    if (started) ::kill(pid_t(std::stol(said[2])), SIGKILL);
    EXPECT_TRUE(abortedAtLimit(run)) << run.status << "\n" << run.output;
    expectNamedByItsOwnThreads(run);
    EXPECT_NE(run.output.find("*** /proc did not answer within"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("0.0 s in 0 that still ran\n"), std::string::npos) << run.output;
    ASSERT_TRUE(started) << run.output;
    EXPECT_FALSE(std::filesystem::exists(said[1].str())) << said[1];
    expectEndedBeforeCtestsKill(run);
}

// clone3's arguments, as far as the pid to take.
struct CloneArgs {
    uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize, cgroup;
};

void sleepMs(long milliseconds) {
    timespec wait{0, milliseconds * 1000000};
    ::nanosleep(&wait, nullptr);
}

// In a pid namespace of its own (with its own /proc), where pids are few and a process may be given the
// pid it asks for: the child test starts a process, whose command line the listing at the limit reads
// once it holds the process (a FIFO mounted over its /proc file); meanwhile this namespace's first
// process, which the child test did not start, ends it and takes its pid, and the test's kill must pass
// it by.
TEST(TestLimit, TheKillAtTheLimitSparesAProcessThatTookThePidOfOneListedThatEnded) {
    const std::string folder = tovtest::scratchFolder("handover");
    ASSERT_FALSE(folder.empty());
    const std::string go = folder + "/go", command = folder + "/command", listedFile = folder + "/listed";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(command.c_str(), 0600), 0);
    // A debugger that gives up at once: it comes after the kill.
    std::ofstream(folder + "/gdb") << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(folder + "/gdb", std::filesystem::perms::owner_all);
    std::vector<std::string> words{self(), "--gtest_filter=TestLimitChild.Overruns"};
    std::vector<std::string> variables =
        environment({"TOV_TEST_LIMIT=6", "TOV_TEST_LIMIT_MARGIN=40", "TOV_TEST_LIMIT_CHILD_WAIT=60000",
                     "TOV_TEST_LIMIT_CHILD_HANDS_ON=" + folder, debuggerIn(folder)});
    std::vector<char*> argv = pointers(words), envp = pointers(variables);
    const OwnIds ids;
    const ChildRun run = runUntilItEnds([&] {
        unshareOwn(CLONE_NEWPID | CLONE_NEWNS, ids);
        const pid_t first = ::fork();
        if (first != 0) {
            int status = 0;
            ::waitpid(first, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            sayNo("no /proc of the pid namespace's own could be mounted");
        }
        const pid_t test = ::fork();
        if (test == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        int testStatus = -1;
        const auto testEnded = [&] { return testStatus != -1 || ::waitpid(test, &testStatus, WNOHANG) == test; };
        // A FIFO opened to be written once its reader opens it, or not where the test ended first.
        const auto openOnceRead = [&](const std::string& fifo) {
            int fd = -1;
            while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && !testEnded()) sleepMs(10);
            return fd;
        };
        char line[160];
        pid_t listed = 0;
        if (const int going = openOnceRead(go); going >= 0) {
            const int fd = ::open(listedFile.c_str(), O_RDONLY);
            const ssize_t got = fd >= 0 ? ::read(fd, line, sizeof line - 1) : -1;
            if (fd >= 0) ::close(fd);
            line[got > 0 ? got : 0] = '\0';
            listed = pid_t(std::strtol(line, nullptr, 10));
            std::snprintf(line, sizeof line, "/proc/%d/cmdline", int(listed));
            if (::mount(command.c_str(), line, nullptr, MS_BIND, nullptr) != 0) {
                sayNo("no file of the pid namespace's /proc could be mounted over");
            }
            ::close(going);
        }
        pid_t taker = 0;
        int takerStatus = -1, takerError = 0;
        if (const int reading = openOnceRead(command); reading >= 0) {
            ::kill(listed, SIGKILL);
            const uint64_t pid = uint64_t(listed);
            CloneArgs args{};
            args.exitSignal = SIGCHLD;
            args.setTid = reinterpret_cast<uintptr_t>(&pid);
            args.setTidSize = 1;
            // Taken once the test has reaped it and the kernel let its pid go, a moment after.
            while ((taker = pid_t(::syscall(SYS_clone3, &args, sizeof args))) < 0 && errno == EEXIST && !testEnded()) {
                sleepMs(10);
            }
            if (taker == 0) {
                for (;;) ::syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, 0);
            }
            takerError = taker < 0 ? errno : 0;
            const int length = std::snprintf(line, sizeof line, "taker=%d of %d (%d)\n", int(taker), int(listed),
                                             takerError);
            (void)!::write(STDOUT_FILENO, line, size_t(length));
            static const char kCommand[] = "sleep\0" "1000";
            (void)!::write(reading, kCommand, sizeof kCommand);
            ::close(reading);
        }
        while (!testEnded()) sleepMs(10);
        // Killed is killed once the signal is there, whether or not the taker has run to take it yet.
        bool killed = taker > 0 && ::waitpid(taker, &takerStatus, WNOHANG) == taker;
        if (taker > 0 && !killed) {
            std::snprintf(line, sizeof line, "/proc/%d/status", int(taker));
            char status[4096];
            const int fd = ::open(line, O_RDONLY);
            const ssize_t got = fd >= 0 ? ::read(fd, status, sizeof status - 1) : -1;
            if (fd >= 0) ::close(fd);
            status[got > 0 ? got : 0] = '\0';
            const char* pending = std::strstr(status, "ShdPnd:");
            killed = pending != nullptr && (std::strtoull(pending + 7, nullptr, 16) & (1ULL << (SIGKILL - 1))) != 0;
        }
        const int length = std::snprintf(line, sizeof line, "taker %s\n",
                                         taker <= 0 ? "never ran" : killed ? "was killed" : "still runs");
        (void)!::write(STDOUT_FILENO, line, size_t(length));
        // A kernel without clone3's chosen pids (before 5.5).
        if (taker < 0 && (takerError == ENOSYS || takerError == E2BIG)) sayNo("no process can be given its pid");
        ::_exit(0);
    });
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == kNoNamespace) GTEST_SKIP() << run.output;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.output;
    std::smatch said;
    ASSERT_TRUE(std::regex_search(run.output, said, std::regex("taker=([0-9]+) of ([0-9]+) \\(0\\)"))) << run.output;
    EXPECT_EQ(said[1], said[2]) << run.output;
    EXPECT_NE(run.output.find("*** TestLimitChild.Overruns ended at its limit"), std::string::npos) << run.output;
    // Listed, then ended before the kill.
    EXPECT_TRUE(std::regex_search(run.output, std::regex("\n    " + said[2].str() + " . [0-9.]+ s sleep 1000 \\(it had ended\\)")))
        << run.output;
    EXPECT_NE(run.output.find("taker still runs"), std::string::npos) << run.output;
}

TEST(TestLimit, TestsWithinItRunOneAfterAnother) {
    // Each run is well under the limit, both together over it: the limit is each test's own.
    const ChildRun run = runChild(3500);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_EQ(run.output.find("still ran after"), std::string::npos) << run.output;
}

}  // namespace
