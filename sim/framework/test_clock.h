/* The test clock that a test shares between its processes: a file of the time it stands at, how far
 * it was moved since (ms), how far its wall clock was set away, and what the paced clock needs. A
 * process started with LD_PRELOAD=libsim_clock_preload.so and TOV_SIM_CLOCK=<file> reads the clock its
 * ticks come from (clock_gettime of TEST_CLOCK_TICKS) as the real one plus the moves; with
 * TOV_SIM_CLOCK_STILL=1 as the standing time plus the moves, so that its time passes only when the
 * test moves it; with TOV_SIM_CLOCK_PACED=1 (a framework program) at real pace plus the moves, but
 * standing while a person holds it (testClockHold), its main thread's readings counted, so that a
 * person who takes their time moves it a step at a time, each seen by the waiting caller, however
 * long the machine takes for the rest. Its wall clock (gettimeofday, time, clock_gettime of
 * CLOCK_REALTIME) is the real one plus the moves and the steps a test set it by (testClockStepWall),
 * as a date command or a time service sets it: the ticks do not follow those. Plain C, for the
 * framework programs. */
#ifndef TOVKIT_SIM_FRAMEWORK_TEST_CLOCK_H
#define TOVKIT_SIM_FRAMEWORK_TEST_CLOCK_H

#include <fcntl.h>
#include <string.h>
#include <stdint.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

/* The clock the platform's ticks read (PAL_TICK_CLOCK of platform/clock.h). */
#define TEST_CLOCK_TICKS CLOCK_MONOTONIC_RAW

typedef struct TestClock {
    int64_t standsAt; /* on the ticks' clock, ms */
    int64_t moved;
    /* The paced clock: standing (held) or running at real pace since `runsSince` (monotonic ms)
     * from `pacedAt`; `version` is odd while a holder changes them. */
    int64_t pacedAt;
    int64_t runsSince;
    int64_t held;
    int64_t version;
    int64_t reads; /* the paced program's main-thread readings, of either clock */
    int64_t wallStep; /* how far the wall clock was set away from the time that passed, ms */
} TestClock;

/* The clock in the file, shared with every process that maps it; NULL when it cannot be had. */
static inline TestClock* testClockMap(const char* path) {
    const int file = path != NULL ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (file < 0) return NULL;
    void* shared = mmap(NULL, sizeof(TestClock), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    close(file);
    return shared == MAP_FAILED ? NULL : (TestClock*)shared;
}

static inline int64_t testClockMonotonicMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static inline int64_t testClockTicksMs(void) {
    struct timespec now;
    clock_gettime(TEST_CLOCK_TICKS, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* A new clock file standing at the ticks' time now, not moved yet: 0, or -1 when it cannot be made. */
static inline int testClockMake(const char* path) {
    TestClock fresh;
    memset(&fresh, 0, sizeof fresh);
    fresh.standsAt = testClockTicksMs();
    fresh.pacedAt = fresh.standsAt;
    fresh.runsSince = testClockMonotonicMs();
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return -1;
    const int whole = write(file, &fresh, sizeof fresh) == (ssize_t)sizeof fresh;
    close(file);
    return whole ? 0 : -1;
}

static inline void testClockMove(TestClock* clock, int64_t ms) { __atomic_fetch_add(&clock->moved, ms, __ATOMIC_SEQ_CST); }

static inline int64_t testClockMoved(const TestClock* clock) { return __atomic_load_n(&clock->moved, __ATOMIC_SEQ_CST); }

/* Sets the wall clock `ms` away (back when negative); the ticks stay where they are. */
static inline void testClockStepWall(TestClock* clock, int64_t ms) {
    __atomic_fetch_add(&clock->wallStep, ms, __ATOMIC_SEQ_CST);
}

static inline int64_t testClockWallStep(const TestClock* clock) {
    return __atomic_load_n(&clock->wallStep, __ATOMIC_SEQ_CST);
}

/* The paced clock now (ms on the ticks' clock). A reading never sees half a hold or release. */
static inline int64_t testClockPaced(const TestClock* clock) {
    for (;;) {
        const int64_t version = __atomic_load_n(&clock->version, __ATOMIC_SEQ_CST);
        if (version & 1) continue;
        const int64_t at = __atomic_load_n(&clock->pacedAt, __ATOMIC_SEQ_CST);
        const int64_t held = __atomic_load_n(&clock->held, __ATOMIC_SEQ_CST);
        const int64_t runsSince = __atomic_load_n(&clock->runsSince, __ATOMIC_SEQ_CST);
        const int64_t moved = testClockMoved(clock);
        if (__atomic_load_n(&clock->version, __ATOMIC_SEQ_CST) != version) continue;
        return at + (held ? 0 : testClockMonotonicMs() - runsSince) + moved;
    }
}

/* Holds the paced clock where it is (holds nest), or lets it run on from there. */
static inline void testClockPace(TestClock* clock, int hold) {
    int64_t version = __atomic_load_n(&clock->version, __ATOMIC_SEQ_CST);
    while ((version & 1) || !__atomic_compare_exchange_n(&clock->version, &version, version + 1, 0, __ATOMIC_SEQ_CST,
                                                        __ATOMIC_SEQ_CST)) {
        version = __atomic_load_n(&clock->version, __ATOMIC_SEQ_CST);
    }
    const int64_t now = testClockMonotonicMs();
    const int64_t held = clock->held;
    if (hold && held == 0) {
        __atomic_store_n(&clock->pacedAt, clock->pacedAt + now - clock->runsSince, __ATOMIC_SEQ_CST);
    } else if (!hold && held == 1) {
        __atomic_store_n(&clock->runsSince, now, __ATOMIC_SEQ_CST);
    }
    if (hold || held > 0) __atomic_store_n(&clock->held, held + (hold ? 1 : -1), __ATOMIC_SEQ_CST);
    __atomic_store_n(&clock->version, version + 2, __ATOMIC_SEQ_CST);
}
static inline void testClockHold(TestClock* clock) { testClockPace(clock, 1); }
static inline void testClockRelease(TestClock* clock) { testClockPace(clock, 0); }

/* The paced program's main thread counts a reading before it reads: a count taken after a move is
 * passed only by a reading that sees the move. */
static inline void testClockCountRead(TestClock* clock) { __atomic_fetch_add(&clock->reads, 1, __ATOMIC_SEQ_CST); }
static inline int64_t testClockReads(const TestClock* clock) { return __atomic_load_n(&clock->reads, __ATOMIC_SEQ_CST); }

#endif /* TOVKIT_SIM_FRAMEWORK_TEST_CLOCK_H */
