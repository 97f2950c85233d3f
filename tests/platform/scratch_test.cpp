// A test process's scratch folder (tests/scratch.cpp) and the run's clean-up of those of processes
// killed outright (tests/scripts/remove_scratch.sh): no process takes or removes a live process's
// folder, whatever pid it has or which /proc it sees, and a forked child's exit leaves its parent's.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hang_limit.h"
#include "tests/scratch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildMark = "TOV_SCRATCH_CHILD";
// The exit status of a process that got no pid namespace of its own.
constexpr int kNoNamespace = 125;

// Run by the tests below in a process of its own with a scratch folder of its own: says where the
// folder is and its pid, leaves a file there and holds the folder until its input ends. The file must
// be there to the end.
TEST(ScratchFolderChild, HoldsItsFolder) {
    if (std::getenv(kChildMark) == nullptr) GTEST_SKIP() << "a child process of the ScratchFolder tests";
    const std::string mine = tovtest::scratchRoot() + "/mine";
    std::ofstream(mine) << "held\n";
    std::printf("root=%s pid=%d\n", tovtest::scratchRoot().c_str(), int(getpid()));
    std::fflush(stdout);
    char end;
    while (read(STDIN_FILENO, &end, 1) > 0 || errno == EINTR) {
    }
    EXPECT_TRUE(fs::exists(mine)) << "its folder was removed while it ran";
}

// A namespace's map file takes its whole map in one write.
void writeIdMap(const char* path, const std::string& text) {
    const int file = open(path, O_WRONLY);
    if (file < 0) return;
    (void)!write(file, text.data(), text.size());
    close(file);
}

// A process started by a test: what it wrote and whether it ended.
struct Started {
    pid_t pid = -1;
    int input = -1;   // its standard input, closed to end a held folder
    int output = -1;  // its standard output and error
    std::string said;
    int status = -1;  // its exit status once ended (128 + the signal that ended it)
};

// Starts `argv` with its input and output on pipes of the test's, with `environment` in place of the
// test's own variables of those names and no scratch folder of the test's. With `ownPids`, as the
// first process of a pid namespace of its own, whose /proc it sees (as root, or through a user
// namespace that keeps the user's id): pid 1, as the first process of another machine or container.
Started start(const std::vector<std::string>& argv, const std::vector<std::string>& environment, bool ownPids) {
    Started started;
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return started;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return started;
    }
    // Made before the fork: the child only calls what a child of a threaded process may.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> added = environment;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string name(*e, std::strcspn(*e, "="));
        bool replaced = name == "TOV_TEST_SCRATCH" || name == "TEST_TMPDIR";
        for (const std::string& assignment : added) replaced = replaced || assignment.rfind(name + "=", 0) == 0;
        if (!replaced) envp.push_back(*e);
    }
    for (std::string& assignment : added) envp.push_back(assignment.data());
    envp.push_back(nullptr);
    const std::string uidMap = std::to_string(getuid()) + " " + std::to_string(getuid()) + " 1";
    const std::string gidMap = std::to_string(getgid()) + " " + std::to_string(getgid()) + " 1";
    started.pid = fork();
    if (started.pid == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        // Nothing else of the test's: a pipe's writing end held here kept another process's input open.
        close_range(3, ~0U, 0);
        if (ownPids) {
            if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
                if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(kNoNamespace);
                writeIdMap("/proc/self/setgroups", "deny");
                writeIdMap("/proc/self/uid_map", uidMap);
                writeIdMap("/proc/self/gid_map", gidMap);
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(kNoNamespace);
            const pid_t first = fork();
            if (first < 0) _exit(kNoNamespace);
            if (first > 0) {
                int status = 0;
                while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
                }
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) _exit(kNoNamespace);
        }
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    started.input = input[1];
    started.output = output[0];
    if (started.pid < 0) {
        close(started.input);
        close(started.output);
        started.input = started.output = -1;
    }
    return started;
}

// Reads what the process writes next; false once it closed its output or the time is up.
bool readMore(Started& process, Clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd ready{process.output, POLLIN, 0};
        const int polled = left > 0 ? poll(&ready, 1, int(left)) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char buffer[4096];
        const ssize_t got = read(process.output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        process.said.append(buffer, size_t(got));
        return true;
    }
}

// Whether the process wrote `text` before it closed its output or the time was up.
bool readUntil(Started& process, const std::string& text, Clock::time_point until) {
    while (process.said.find(text) == std::string::npos) {
        if (!readMore(process, until)) return false;
    }
    return true;
}

// Ends its input, reads the rest of what it writes and reaps it (killed at the hang limit).
void finish(Started& process) {
    if (process.pid <= 0) return;
    if (process.input >= 0) close(process.input);
    process.input = -1;
    const auto until = Clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
    while (readMore(process, until)) {
    }
    close(process.output);
    process.output = -1;
    int status = 0;
    while (waitpid(process.pid, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(process.pid, SIGKILL);
            waitpid(process.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    process.pid = -1;
}

// A test binary that holds a scratch folder of its own (ScratchFolderChild.HoldsItsFolder, this binary),
// made in `folders` where given, or its starter's `folder`, once it said where the folder is: its root
// and pid, empty where it said neither (its status then tells why).
struct Holder {
    Started process;
    std::string root;
    int pid = 0;
};

Holder hold(bool ownPids, const std::string& folder = "", const std::string& folders = "") {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    Holder holder;
    if (length <= 0) return holder;
    self[length] = '\0';
    std::vector<std::string> environment{std::string(kChildMark) + "=1"};
    if (!folder.empty()) environment.push_back("TOV_TEST_SCRATCH=" + folder);
    if (!folders.empty()) environment.push_back("TOV_TEST_SCRATCH_FOLDERS=" + folders);
    holder.process = start({self, "--gtest_filter=ScratchFolderChild.HoldsItsFolder"}, environment, ownPids);
    if (holder.process.pid <= 0) return holder;
    const auto until = Clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
    if (!readUntil(holder.process, " pid=", until) || !readUntil(holder.process, "\n", until)) {
        finish(holder.process);
        return holder;
    }
    const std::string& said = holder.process.said;
    const size_t at = said.find("root="), pid = said.find(" pid=", at);
    holder.root = said.substr(at + 5, pid - at - 5);
    holder.pid = std::atoi(said.c_str() + pid + 5);
    return holder;
}

// Whether a held folder's process passed: its file stayed there as long as it ran.
bool passed(const Started& process) {
    return process.status == 0 && process.said.find("[  PASSED  ] 1 test") != std::string::npos;
}

// The run's clean-up of `folders` (the user's where none is named), run in this pid namespace or in
// one of its own.
Started cleanUp(bool ownPids, const std::string& folders) {
    std::vector<std::string> environment;
    if (!folders.empty()) environment.push_back("TOV_TEST_SCRATCH_FOLDERS=" + folders);
    Started run = start({"/bin/bash", TOV_SOURCE_DIR "/tests/scripts/remove_scratch.sh"}, environment, ownPids);
    finish(run);
    return run;
}

// A test process started as pid N in a pid namespace of its own (a container's first process, say,
// where another run's processes share /tmp) makes a folder of its own: another namespace's process
// N, whose pid it has, keeps its folder and what lies in it.
TEST(ScratchFolder, AProcessWithAnotherNamespacesPidLeavesThatProcesssFolder) {
    Holder first = hold(true);
    if (first.process.status == kNoNamespace) GTEST_SKIP() << "no pid namespace to be had, as root or through a user namespace";
    ASSERT_FALSE(first.root.empty()) << first.process.status << "\n" << first.process.said;
    Holder second = hold(true);
    ASSERT_FALSE(second.root.empty()) << second.process.status << "\n" << second.process.said;
    EXPECT_EQ(first.pid, second.pid) << "each the first process of its namespace";
    finish(second.process);
    EXPECT_TRUE(passed(second.process)) << second.process.said;
    EXPECT_NE(first.root, second.root);
    EXPECT_TRUE(fs::exists(first.root + "/mine")) << first.root;
    finish(first.process);
    EXPECT_TRUE(passed(first.process)) << first.process.said;
    EXPECT_FALSE(fs::exists(first.root)) << "left behind by its process";
}

// The clean-up removes the folder of a process killed outright once nothing uses it, and leaves every
// live one's: a test process's and that of a test binary started in the killed one's folder, whether
// the clean-up sees their pids in its /proc or not (run in a pid namespace of its own, as another
// container's run is). The folders lie in a folder of the test's own, where no other run's clean-up
// comes: one beside it took the killed one's first (two runs at once, each at this test, failed so).
TEST(ScratchFolder, TheRunsCleanUpRemovesOnlyTheFoldersOfProcessesThatEnded) {
    const std::string folders = tovtest::scratchPath("folders");
    for (bool ownPids : {false, true}) {
        SCOPED_TRACE(ownPids ? "clean-up in a pid namespace of its own" : "clean-up in this pid namespace");
        Holder killed = hold(false, "", folders);
        ASSERT_FALSE(killed.root.empty()) << killed.process.status << "\n" << killed.process.said;
        kill(killed.process.pid, SIGKILL);
        finish(killed.process);
        ASSERT_EQ(killed.process.status, 128 + SIGKILL);
        ASSERT_TRUE(fs::exists(killed.root + "/mine")) << "a process killed outright removes nothing";

        Holder live = hold(false, "", folders);
        ASSERT_FALSE(live.root.empty()) << live.process.status << "\n" << live.process.said;
        Holder startedThere = hold(false, killed.root);
        ASSERT_EQ(startedThere.root, killed.root) << startedThere.process.said;

        Started run = cleanUp(ownPids, folders);
        if (run.status == kNoNamespace) {
            finish(live.process);
            finish(startedThere.process);
            GTEST_SKIP() << "no pid namespace to be had, as root or through a user namespace";
        }
        EXPECT_EQ(run.status, 0) << run.said;
        std::string said = run.said;
        EXPECT_TRUE(fs::exists(live.root + "/mine")) << said;
        EXPECT_TRUE(fs::exists(killed.root + "/mine")) << "removed while a process it started used it\n" << said;
        // This process's, in the user's folder where every run's lie, is left too.
        run = cleanUp(ownPids, "");
        EXPECT_EQ(run.status, 0) << run.said;
        EXPECT_TRUE(fs::exists(tovtest::scratchRoot())) << run.said;
        finish(startedThere.process);
        EXPECT_TRUE(passed(startedThere.process)) << startedThere.process.said;

        run = cleanUp(ownPids, folders);
        EXPECT_EQ(run.status, 0) << run.said;
        said = run.said;
        EXPECT_FALSE(fs::exists(killed.root)) << said;
        EXPECT_NE(said.find("removed " + killed.root + ":"), std::string::npos) << said;
        EXPECT_TRUE(fs::exists(live.root + "/mine")) << said;
        EXPECT_TRUE(fs::exists(folders)) << "removed while a live process's folder lay in it\n" << said;
        finish(live.process);
        EXPECT_TRUE(passed(live.process)) << live.process.said;
    }
}

// A child a test forks uses the test's folder; its exit() (which runs the process's exit handlers)
// leaves the folder, and what lies in it, to the test.
TEST(ScratchFolder, AForkedChildThatExitsLeavesItsParentsFolder) {
    const std::string before = tovtest::scratchPath("before");
    std::ofstream(before) << "the test's\n";
    const pid_t child = fork();
    if (child == 0) std::exit(3);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_TRUE(fs::exists(before));
    const std::string after = tovtest::scratchFolder("after");
    ASSERT_FALSE(after.empty()) << "the test's folder is gone";
    std::ofstream(after + "/file") << "written after\n";
    EXPECT_TRUE(fs::exists(after + "/file"));
}

}  // namespace
