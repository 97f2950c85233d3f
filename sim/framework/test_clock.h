/* The test clock that a test shares between its processes: a file of two 64-bit numbers, the time
 * it stands at (ms since 1970) and how far it was moved since (ms). A process started with
 * LD_PRELOAD=libsim_clock_preload.so and TOV_SIM_CLOCK=<file> reads its wall clock (gettimeofday,
 * which the platform's ticks come from) as the real time plus the moves; with TOV_SIM_CLOCK_STILL=1
 * as the standing time plus the moves, so that its time passes only when the test moves it. A person
 * who is slow to swipe moves it: the waits of both processes see the same delay, however long the
 * machine takes for the rest. Plain C, for the framework programs. */
#ifndef TOVKIT_SIM_FRAMEWORK_TEST_CLOCK_H
#define TOVKIT_SIM_FRAMEWORK_TEST_CLOCK_H

#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

typedef struct TestClock {
    int64_t standsAt;
    int64_t moved;
} TestClock;

/* The clock in the file, shared with every process that maps it; NULL when it cannot be had. */
static inline TestClock* testClockMap(const char* path) {
    const int file = path != NULL ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (file < 0) return NULL;
    void* shared = mmap(NULL, sizeof(TestClock), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    close(file);
    return shared == MAP_FAILED ? NULL : (TestClock*)shared;
}

/* A new clock file standing at the real time now, not moved yet: 0, or -1 when it cannot be made. */
static inline int testClockMake(const char* path) {
    struct timeval now;
    TestClock fresh;
    gettimeofday(&now, NULL);
    fresh.standsAt = (int64_t)now.tv_sec * 1000 + now.tv_usec / 1000;
    fresh.moved = 0;
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return -1;
    const int whole = write(file, &fresh, sizeof fresh) == (ssize_t)sizeof fresh;
    close(file);
    return whole ? 0 : -1;
}

static inline void testClockMove(TestClock* clock, int64_t ms) { __atomic_fetch_add(&clock->moved, ms, __ATOMIC_SEQ_CST); }

static inline int64_t testClockMoved(const TestClock* clock) { return __atomic_load_n(&clock->moved, __ATOMIC_SEQ_CST); }

#endif /* TOVKIT_SIM_FRAMEWORK_TEST_CLOCK_H */
