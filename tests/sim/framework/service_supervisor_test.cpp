// The service's supervisor stand-in (tovsupervisor): the service it runs, killed, is started again the
// delay after the kill on the supervisor's clock, which the test moves; one stopped in order is not.
#include "sim/framework/test_clock.h"
#include "tests/sim/framework/processes.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace {

using tovtest::contents;
using tovtest::occurrences;
using tovtest::waitUntil;

namespace fs = std::filesystem;

constexpr std::chrono::seconds kHung{TOV_TEST_LIMIT_S - 20};
constexpr const char* kClock = "/tmp/supervisor-clock";

class ServiceSupervisor : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("su");
        ASSERT_FALSE(dir_.empty());
        sandbox_ = std::make_unique<tovtest::Sandbox>(dir_ + "/tmp",
                                                      std::vector<std::string>{TOV_SOURCE_DIR, TOV_BINARY_DIR});
        ASSERT_NO_FATAL_FAILURE(tovtest::requireSandbox(*sandbox_));
        if (IsSkipped()) return;
        ASSERT_EQ(testClockMake(sandbox_->outside(kClock).c_str()), 0);
        clock_ = testClockMap(sandbox_->outside(kClock).c_str());
        ASSERT_NE(clock_, nullptr);
    }
    void TearDown() override {
        if (supervisor_ > 0) {
            kill(supervisor_, SIGKILL);
            tovtest::waitFor(supervisor_, tovtest::kEndLimit);
        }
        if (clock_ != nullptr) munmap(clock_, sizeof(TestClock));
        sandbox_.reset();
        fs::remove_all(dir_);
    }

    std::string log() const { return contents(dir_ + "/supervisor.log"); }
    bool said(const std::string& line, size_t times = 1) const { return occurrences(log(), line) >= times; }

    std::string dir_;
    std::unique_ptr<tovtest::Sandbox> sandbox_;
    TestClock* clock_ = nullptr;
    pid_t supervisor_ = 0;
};

// A service killed is started again 15 s after the kill on the supervisor's clock, and not before:
// the clock stands but for the test's moves (held, so that the supervisor's looks at it are counted),
// and 1 ms short of the delay, looked at, starts nothing. The new service comes up in the killed one's
// place. One that stops in order (SIGTERM) is not started again, and the supervisor ends with it.
TEST_F(ServiceSupervisor, StartsAKilledServiceAgainTheDelayAfterTheKillOnItsClock) {
    testClockHold(clock_);
    const std::string file = dir_ + "/supervisor.log";
    supervisor_ = tovtest::startSupervisedService(*sandbox_, TOV_SUPERVISOR_PROGRAM, TOV_SERVICE_PROGRAM, file, kHung,
                                                  15000, {}, TOV_SIM_CLOCK_PRELOAD,
                                                  {std::string("TOV_SIM_CLOCK=") + kClock, "TOV_SIM_CLOCK_PACED=1"});
    ASSERT_GT(supervisor_, 0) << log();
    const pid_t first = tovtest::supervisedService(file, 1);
    ASSERT_GT(first, 0) << log();
    ASSERT_EQ(kill(first, SIGKILL), 0);
    const std::string killed = "the service (pid " + std::to_string(first) + ") was killed (signal 9): it starts "
                               "again in 15000 ms";
    ASSERT_TRUE(waitUntil([&] { return said(killed); }, kHung)) << log();

    testClockMove(clock_, 14999);
    // Two looks begun after the move: the first saw it, and the supervisor went on waiting after it
    // (one that started the service looks no more).
    const int64_t looks = testClockReads(clock_);
    ASSERT_TRUE(waitUntil([&] { return testClockReads(clock_) > looks + 1 || said("starts again,"); }, kHung))
        << log();
    EXPECT_FALSE(said("starts again,")) << log();
    EXPECT_EQ(tovtest::supervisedService(file, 2), 0) << log();

    testClockMove(clock_, 1);
    ASSERT_TRUE(waitUntil([&] { return said("tcsFPService: ready (", 2); }, kHung)) << log();
    EXPECT_TRUE(said("tovsupervisor: the service starts again, 15000 ms after the kill")) << log();
    const pid_t second = tovtest::supervisedService(file, 2);
    EXPECT_GT(second, 0) << log();
    EXPECT_NE(second, first);
    // Its ready file is the new service's own.
    const std::string ready = contents(sandbox_->outside("/tmp/tcsSemKey_ServiceReady"));
    EXPECT_EQ(ready.substr(0, ready.find(' ')), std::to_string(second)) << ready;

    ASSERT_EQ(kill(second, SIGTERM), 0);
    EXPECT_EQ(tovtest::waitFor(supervisor_, tovtest::kEndLimit), 0) << log();
    supervisor_ = 0;
    EXPECT_TRUE(said("the service (pid " + std::to_string(second) + ") exited with 0: not started again")) << log();
    EXPECT_EQ(tovtest::supervisedService(file, 3), 0) << log();
}

}  // namespace
