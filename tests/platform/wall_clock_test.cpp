// The ticks and the timed waits against the real clocks: they keep their time when the wall clock is
// set, by the test seam or, in a process of its own, by the C library's clock itself.

#include "platform/clock.h"
#include "platform/test_seams.h"
#include "platform/threads.h"
#include "sim/framework/test_clock.h"
#include "tests/platform/rerun.h"
#include "tests/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

int64_t msOf(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The ticks read PAL_TICK_CLOCK: from `before` to `after` on it, a tick read between is no earlier
// than the first and no later than the second.
void expectTickBetween(uint32_t tick, int64_t before, int64_t after) {
    EXPECT_LE(uint32_t(tick - uint32_t(before)), uint32_t(after - before))
        << tick << " not in " << before << ".." << after;
}

}  // namespace

TEST(PlatformClock, TicksAreTheRawMonotonicClocksWhereverTheWallClockIsSet) {
    int64_t set = 0;
    for (int64_t step : {int64_t(0), int64_t(-1), int64_t(3600000), int64_t(-7200000)}) {
        palTestStepWallClock(step);
        set += step;
        const int64_t before = msOf(PAL_TICK_CLOCK);
        const uint32_t tick = palGetTickCount();
        const int64_t after = msOf(PAL_TICK_CLOCK);
        expectTickBetween(tick, before, after);
        // Seconds since 1970 go with the steps.
        const int64_t earliest = (msOf(CLOCK_REALTIME) + set) / 1000;
        const int64_t seconds = palGetSecondsSinceEpoch();
        EXPECT_GE(seconds, earliest) << set;
        EXPECT_LE(seconds, (msOf(CLOCK_REALTIME) + set) / 1000) << set;
    }
    palTestUseRealClock();
}

namespace {

constexpr const char* kWallClockSet = "TOV_WALL_CLOCK_SET";
constexpr int64_t kHourMs = 3600000;

// The machine's wall clock, whatever a preloaded test clock says.
int64_t machineWallMs() {
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint32_t holdUntilSet(void* argument) {
    auto* hold = static_cast<std::pair<PalMutexHandle, PalEvent*>*>(argument);
    palMutexAcquire(hold->first, PAL_INFINITE);
    palEventWaitFor(hold->second, PAL_INFINITE);
    palMutexRelease(hold->first);
    return 0;
}

}  // namespace

// The platform against the C library's own wall clock, set an hour back as a date command sets it (by
// the test clock preloaded: the test does not set the machine's): the ticks do not follow it, seconds
// do, and a timed wait for a mutex or an event lasts its time. (A mutex's deadline on the wall clock
// had passed an hour ago, so the wait gave up at once; set forward, it would have waited an hour.)
TEST(PlatformClock, TicksAndTimedWaitsKeepTheirTimeWhenTheMachinesWallClockIsSet) {
    if (!tovtest::runningAgain(kWallClockSet)) {
        const std::string file = ::testing::TempDir() + "wall_clock_" + std::to_string(getpid());
        ASSERT_EQ(testClockMake(file.c_str()), 0);
        TestClock* clock = testClockMap(file.c_str());
        ASSERT_NE(clock, nullptr);
        testClockStepWall(clock, -kHourMs);
        munmap(clock, sizeof *clock);
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> environment = tovtest::preloading(TOV_SIM_CLOCK_PRELOAD);
        environment.push_back("TOV_SIM_CLOCK=" + file);
        environment.push_back(std::string("ASAN_OPTIONS=") +
                              (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                              "verify_asan_link_order=0");
        std::string output;
        const int status = tovtest::runAgain(kWallClockSet, environment, &output);
        unlink(file.c_str());
        EXPECT_TRUE(tovtest::passedAlone(status, output)) << output;
        return;
    }
    TestClock* clock = testClockMap(std::getenv("TOV_SIM_CLOCK"));
    ASSERT_NE(clock, nullptr);
    const int64_t secondsBehind = (machineWallMs() - kHourMs) / 1000;
    EXPECT_LE(palGetSecondsSinceEpoch() - secondsBehind, 1) << "the test clock is not preloaded";
    EXPECT_GE(palGetSecondsSinceEpoch() - secondsBehind, 0);

    // Set back 1 ms and on an hour while the ticks are read.
    for (int64_t step : {int64_t(-1), kHourMs}) {
        const int64_t before = msOf(PAL_TICK_CLOCK);
        const uint32_t tick = palGetTickCount();
        testClockStepWall(clock, step);
        const uint32_t later = palGetTickCount();
        const int64_t after = msOf(PAL_TICK_CLOCK);
        expectTickBetween(tick, before, after);
        expectTickBetween(later, before, after);
        EXPECT_GE(int32_t(later - tick), 0) << step;
    }
    testClockStepWall(clock, -kHourMs);

    PalMutexHandle mutex = palMutexAlloc(nullptr, 0);
    PalEvent* event = palEventAlloc(1, 0, nullptr);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(event, nullptr);
    std::pair<PalMutexHandle, PalEvent*> hold{mutex, palEventAlloc(1, 0, nullptr)};
    PalThreadHandle holder;
    uint32_t id;
    ASSERT_EQ(palThreadBegin(nullptr, holdUntilSet, &hold, 0, &holder, &id), TCS_RESULT_OK);
    while (palMutexAcquire(mutex, 0) == TCS_RESULT_OK) {
        palMutexRelease(mutex);
        palSleep(1);
    }
    struct Wait {
        const char* what;
        std::function<TcsResult()> wait;
    };
    for (const Wait& w : {Wait{"mutex", [&] { return palMutexAcquire(mutex, 200); }},
                          Wait{"event", [&] { return palEventWaitFor(event, 200); }}}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(w.wait(), TCS_RESULT_TIMEOUT) << w.what;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << w.what;
    }
    palEventSet(hold.second);
    EXPECT_EQ(palThreadWaitFor(holder, PAL_INFINITE), TCS_RESULT_OK);
    EXPECT_EQ(palMutexAcquire(mutex, 200), TCS_RESULT_OK);
    palMutexRelease(mutex);
    palThreadFree(holder);
    palEventFree(hold.second);
    palEventFree(event);
    palMutexFree(mutex);
    munmap(clock, sizeof *clock);
}

