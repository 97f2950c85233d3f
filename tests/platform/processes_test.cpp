// Other processes as /proc shows them, looked at while they end.

#include "platform/detail/processes.h"
#include "tests/platform/descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Processes looked at as they end and are reaped: every look gives an answer and throws nothing. (A
// process reaped between the open of its stat file and the read failed the read, and the look threw
// out of the library's calls; the scan of /proc left its folder open.) The race is the kernel's: a
// run catches it often, not always.
TEST(Processes, LooksAtProcessesReapedMeanwhileThrowNothing) {
    std::atomic<bool> stop{false};
    std::atomic<pid_t> last{0};
    std::thread churn([&] {
        while (!stop) {
            const pid_t child = fork();
            if (child == 0) _exit(0);
            if (child < 0) continue;
            last = child;
            waitpid(child, nullptr, 0);
        }
    });
    for (int look = 0; look < 5000; ++look) {
        const pid_t pid = last.load();
        EXPECT_NO_THROW(pal::detail::processStartTime(pid));
        EXPECT_NO_THROW(pal::detail::processEnding(pid));
        if (look % 200 == 0) {
            EXPECT_NO_THROW(pal::detail::processesNamed("no-such-program"));
        }
        if (::testing::Test::HasFailure()) break;
    }
    stop = true;
    churn.join();
}

// Every look leaves this process's descriptors as it found them, whatever it looks at: this process,
// a child that runs, one ended and not yet reaped, and a pid that names nothing. (A look left the
// process's stat file open: a service that looks at its clients, or a program that waits for the
// service to start, in time ran out of descriptors.)
TEST(Processes, LooksLeaveNoDescriptorOpen) {
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    struct stat pipeEnd {};
    ASSERT_EQ(fstat(held[0], &pipeEnd), 0);
    const pid_t running = fork();
    if (running == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pause();
        _exit(0);
    }
    ASSERT_GT(running, 0);
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, id_t(ended), &info, WEXITED | WNOWAIT), 0);  // a zombie from here on
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);

    const size_t before = tovtest::openDescriptors();
    for (int round = 0; round < 25; ++round) {
        for (const pid_t pid : {getpid(), running, ended, gone}) {
            pal::detail::processStartTime(pid);
            pal::detail::processEnding(pid);
            pal::detail::namedAs(pid, name.c_str());
            pal::detail::holdsOpen(pid, pipeEnd.st_dev, pipeEnd.st_ino);
            pal::detail::inOwnPidNamespace(pid);
        }
        pal::detail::ownIdentity();
        if (round % 5 == 0) pal::detail::processesSeenNamed(name.c_str());
        pal::detail::processNamedRuns(name.c_str(), getpid());
    }
    const size_t after = tovtest::openDescriptors();

    // The looks read what there was to read.
    EXPECT_NE(pal::detail::processStartTime(running), 0u);
    EXPECT_FALSE(pal::detail::processEnding(running));
    EXPECT_TRUE(pal::detail::processEnding(ended));
    EXPECT_EQ(pal::detail::holdsOpen(getpid(), pipeEnd.st_dev, pipeEnd.st_ino), pal::detail::Fact::Yes);
    // One gone since a look saw it holds nothing: it hides no descriptors (a look took a process that
    // ended beside it for one that might be the service).
    EXPECT_EQ(pal::detail::holdsOpen(gone, pipeEnd.st_dev, pipeEnd.st_ino), pal::detail::Fact::No);
    const std::vector<pid_t> named = pal::detail::processesNamed(name.c_str());
    EXPECT_NE(std::find(named.begin(), named.end(), running), named.end());
    EXPECT_TRUE(pal::detail::processNamedRuns(name.c_str(), getpid()));
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    waitpid(ended, nullptr, 0);
    close(held[0]);
    close(held[1]);
    EXPECT_EQ(after, before) << "descriptors left open by 25 rounds of looks";
}

}  // namespace
