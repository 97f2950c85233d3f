// The test clock under LD_PRELOAD: gettimeofday answers the clock of the file TOV_SIM_CLOCK names
// (test_clock.h), running with the real time or, with TOV_SIM_CLOCK_STILL=1, standing still but for
// the test's moves, or, with TOV_SIM_CLOCK_PACED=1, running at real pace but for a person's holds,
// its main thread's readings counted. Without the variable, or when the file cannot be mapped, the
// real time.
#include "sim/framework/test_clock.h"

#include <cstdlib>
#include <dlfcn.h>
#include <sys/syscall.h>

namespace {

using GetTimeOfDay = int (*)(timeval*, void*);

struct Shared {
    GetTimeOfDay real = reinterpret_cast<GetTimeOfDay>(dlsym(RTLD_NEXT, "gettimeofday"));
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

}  // namespace

extern "C" int gettimeofday(timeval* __restrict tv, void* __restrict tz) noexcept {
    const Shared& s = shared();
    if (s.real == nullptr) return -1;
    const int result = s.real(tv, tz);
    if (result != 0 || s.clock == nullptr) return result;
    int64_t ms = 0;
    if (s.paced) {
        if (onMainThread()) testClockCountRead(s.clock);
        ms = testClockPaced(s.clock);
    } else {
        const int64_t real = int64_t(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
        ms = (s.still ? __atomic_load_n(&s.clock->standsAt, __ATOMIC_SEQ_CST) : real) + testClockMoved(s.clock);
    }
    tv->tv_sec = time_t(ms / 1000);
    tv->tv_usec = suseconds_t(ms % 1000) * 1000 + (s.still || s.paced ? 0 : tv->tv_usec % 1000);
    return 0;
}
