// Other processes as /proc shows them, looked at while they end.

#include "platform/detail/processes.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
