// The test clock under LD_PRELOAD: clock_gettime of the ticks' clock answers the clock of the file
// TOV_SIM_CLOCK names (test_clock.h), running with the real one or, with TOV_SIM_CLOCK_STILL=1,
// standing still but for the test's moves, or, with TOV_SIM_CLOCK_PACED=1, running at real pace but
// for a person's holds, its main thread's readings counted; the wall clock (gettimeofday, time,
// clock_gettime of CLOCK_REALTIME) answers the real time plus the moves and the wall clock's steps.
// Every other clock, CLOCK_MONOTONIC among them (the deadlines of the program's waits and sleeps),
// is the real one. Without the variable, or when the file cannot be mapped, the real clocks.
#include "sim/framework/test_clock.h"

#include "platform/clock.h"

#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/time.h>

static_assert(TEST_CLOCK_TICKS == PAL_TICK_CLOCK, "the test clock moves the clock the ticks read");

namespace {

using ClockGetTime = int (*)(clockid_t, timespec*);

struct Shared {
    // Called through the sanitizers' own interceptors where a build has them: they see every reading.
    ClockGetTime real = reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
    TestClock* clock = testClockMap(std::getenv("TOV_SIM_CLOCK"));
    bool still = std::getenv("TOV_SIM_CLOCK_STILL") != nullptr;
    bool paced = std::getenv("TOV_SIM_CLOCK_PACED") != nullptr;
};

const Shared& shared() {
    static const Shared s;
    return s;
}

// The framework's calls, and so their waits, run on the program's main thread.
bool onMainThread() {
    static thread_local const bool main = syscall(SYS_gettid) == getpid();
    return main;
}

int64_t msOf(const timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// A reading of `clock` on the test clock: the real one moved `ms` on, standing still when `exact`
// (the sub-millisecond part kept otherwise).
void moveTo(timespec* t, int64_t ms, bool exact) {
    const long below = exact ? 0 : t->tv_nsec % 1000000;
    t->tv_sec = time_t(ms / 1000);
    t->tv_nsec = long(ms % 1000) * 1000000 + below;
}

// What a clock reads in this process; false for one the test clock leaves alone.
bool testReading(const Shared& s, clockid_t clock, timespec* t) {
    if (s.clock == nullptr) return false;
    if (clock == TEST_CLOCK_TICKS) {
        if (s.paced) {
            if (onMainThread()) testClockCountRead(s.clock);
            moveTo(t, testClockPaced(s.clock), true);
        } else if (s.still) {
            moveTo(t, __atomic_load_n(&s.clock->standsAt, __ATOMIC_SEQ_CST) + testClockMoved(s.clock), true);
        } else {
            moveTo(t, msOf(*t) + testClockMoved(s.clock), false);
        }
        return true;
    }
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
        // Counted too, so that a program that measured its waits on the wall clock is seen looking.
        if (s.paced && onMainThread()) testClockCountRead(s.clock);
        moveTo(t, msOf(*t) + testClockMoved(s.clock) + testClockWallStep(s.clock), false);
        return true;
    }
    return false;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* t) noexcept {
    const Shared& s = shared();
    if (s.real == nullptr) return -1;
    const int result = s.real(clock, t);
    if (result == 0) testReading(s, clock, t);
    return result;
}

extern "C" int gettimeofday(timeval* __restrict tv, void* __restrict) noexcept {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = suseconds_t(now.tv_nsec / 1000);
    return 0;
}

extern "C" time_t time(time_t* out) noexcept {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return time_t(-1);
    if (out != nullptr) *out = now.tv_sec;
    return now.tv_sec;
}
