// The test clock under LD_PRELOAD: gettimeofday answers the clock of the file TOV_SIM_CLOCK names
// (test_clock.h), running with the real time or, with TOV_SIM_CLOCK_STILL=1, standing still but for
// the test's moves. Without the variable, or when the file cannot be mapped, the real time.
#include "sim/framework/test_clock.h"

#include <cstdlib>
#include <dlfcn.h>

namespace {

using GetTimeOfDay = int (*)(timeval*, void*);

struct Shared {
    GetTimeOfDay real = reinterpret_cast<GetTimeOfDay>(dlsym(RTLD_NEXT, "gettimeofday"));
    TestClock* clock = testClockMap(std::getenv("TOV_SIM_CLOCK"));
    bool still = std::getenv("TOV_SIM_CLOCK_STILL") != nullptr;
};

const Shared& shared() {
    static const Shared s;
    return s;
}

}  // namespace

extern "C" int gettimeofday(timeval* __restrict tv, void* __restrict tz) noexcept {
    const Shared& s = shared();
    if (s.real == nullptr) return -1;
    const int result = s.real(tv, tz);
    if (result != 0 || s.clock == nullptr) return result;
    const int64_t real = int64_t(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    const int64_t ms = (s.still ? __atomic_load_n(&s.clock->standsAt, __ATOMIC_SEQ_CST) : real) + testClockMoved(s.clock);
    tv->tv_sec = time_t(ms / 1000);
    tv->tv_usec = suseconds_t(ms % 1000) * 1000 + (s.still ? 0 : tv->tv_usec % 1000);
    return 0;
}
