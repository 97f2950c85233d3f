// Time: millisecond ticks that wrap, seconds since 1970, packed local date, sleeping; with a test clock
// and a wall clock a test may set.

#include "platform/clock.h"

#include "platform/test_seams.h"
#include "platform/text.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sys/select.h>
#include <sys/time.h>

namespace {

// The test clock (palTestSetClock), in place of both the ticks' clock and the wall clock.
std::atomic<bool> gTestClock{false};
std::atomic<uint64_t> gTestClockMs{0};
// How far the wall clock was set away from the time that passed (palTestStepWallClock).
std::atomic<int64_t> gWallStepMs{0};
std::atomic<uint64_t> gCountedReads{0};
thread_local bool tCountsReads = false;
std::atomic<uint64_t> gCountedThread{0};  // a thread whose readings count too (0: none)

void countRead() {
    const uint64_t counted = gCountedThread.load();
    if (tCountsReads || (counted != 0 && counted == uint64_t(pthread_self()))) gCountedReads.fetch_add(1);
}

bool testClockMs(uint64_t* ms) {
    if (!gTestClock.load()) return false;
    *ms = gTestClockMs.load();
    return true;
}

// Milliseconds of the ticks' clock (PAL_TICK_CLOCK), or the test clock when one is set. Setting the
// time (a date command, a time service's step) does not move it: with the ticks on the wall clock a
// step back of 1 ms made every running wait 49.7 days old, so every command out to a sensor timed
// out and its late reply broke the sensor's secure session. It stands while the machine sleeps, as
// CLOCK_MONOTONIC does: the sensor and the service sleep too, and a command or a reply waited for
// keeps the rest of its time after the resume rather than timing out at it. The raw variant,
// which only the ticks read, so that a test's clock can move them without moving the deadlines of
// condition variables, steady_clock and palSleep, which read CLOCK_MONOTONIC.
bool tickMs(uint64_t* ms) {
    countRead();
    if (testClockMs(ms)) return true;
    timespec ts{};
    if (clock_gettime(PAL_TICK_CLOCK, &ts) != 0) return false;
    *ms = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
    return true;
}

// Wall-clock milliseconds since 1970 (the calendar's), or the test clock when one is set.
bool wallMs(uint64_t* ms) {
    countRead();
    uint64_t base = 0;
    if (!testClockMs(&base)) {
        timeval tv{};
        if (gettimeofday(&tv, nullptr) != 0) return false;
        base = uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
    }
    *ms = base + uint64_t(gWallStepMs.load());
    return true;
}

bool localNow(tm* out) {
    uint64_t ms = 0;
    if (!wallMs(&ms)) return false;
    time_t seconds = time_t(ms / 1000);
    return localtime_r(&seconds, out) != nullptr;
}

uint64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

}  // namespace

extern "C" {

uint32_t palGetTickCount(void) {
    uint64_t ms = 0;
    return tickMs(&ms) ? uint32_t(ms) : 0;
}

uint32_t palGetAccurateTickCount(void) { return palGetTickCount(); }

uint32_t palGetSecondsSinceEpoch(void) {
    uint64_t ms = 0;
    return wallMs(&ms) ? uint32_t(ms / 1000) : 0;
}

uint32_t palGetDateTime(void) {
    tm local{};
    if (!localNow(&local)) return 0;
    // The year field has 7 bits (1900 to 2027); a later year saturates there instead of wrapping
    // into the month bits or back to 1900.
    uint32_t years = local.tm_year < 0 ? 0 : (local.tm_year > 127 ? 127 : uint32_t(local.tm_year));
    return (uint32_t(local.tm_sec / 2) & 0x1F) | (uint32_t(local.tm_min) & 0x3F) << 5 |
           (uint32_t(local.tm_hour) & 0x1F) << 11 | years << 16 | (uint32_t(local.tm_mon + 1) & 0x0F) << 23 |
           (uint32_t(local.tm_mday) & 0x1F) << 27;
}

TcsResult palGetDateTimeString(char* buffer, uint32_t size, uint32_t timeOnly) {
    if (buffer == nullptr) return TCS_RESULT_BAD_PARAM;
    tm local{};
    localNow(&local);
    if (timeOnly != 0) {
        palSprintf(buffer, size, "%.2d:%.2d:%.2d", local.tm_hour, local.tm_min, local.tm_sec);
    } else {
        palSprintf(buffer, size, "%.4d-%.2d-%d_%.2d-%.2d-%.2d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour, local.tm_min, local.tm_sec);
    }
    return TCS_RESULT_OK;
}

void palSleep(uint32_t ms) {
    if (ms == 0) return;
    // Measured on the monotonic clock, not the test clock: a frozen test clock must not stall sleepers.
    uint64_t end = monotonicMs() + ms;
    uint64_t remaining = ms;
    for (;;) {
        timeval tv{time_t(remaining / 1000), suseconds_t((remaining % 1000) * 1000)};
        if (select(0, nullptr, nullptr, nullptr, &tv) == 0) return;
        if (errno != EINTR) return;
        uint64_t now = monotonicMs();
        if (now >= end) return;
        remaining = end - now;
    }
}

void palTestSetClock(uint64_t msSinceEpoch) {
    gTestClockMs.store(msSinceEpoch);
    gTestClock.store(true);
}

void palTestAdvanceClock(uint32_t ms) { gTestClockMs.fetch_add(ms); }

void palTestUseRealClock(void) {
    gTestClock.store(false);
    gWallStepMs.store(0);
}

void palTestStepWallClock(int64_t ms) { gWallStepMs.fetch_add(ms); }

void palTestCountClockReads(bool on) { tCountsReads = on; }

void palTestCountClockReadsOf(uint64_t thread) { gCountedThread.store(thread); }

uint64_t palTestClockReadsCounted(void) { return gCountedReads.load(); }

}  // extern "C"
