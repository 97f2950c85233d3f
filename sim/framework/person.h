/* The person at a virtual sensor, for a framework program in C: while a call of the program's runs,
 * a thread waits for the sensor to ask for a swipe ("<sensor folder>/<serial>.waiting"), then swipes
 * the finger ("<serial>.swipe", written whole) and sees whether the sensor took it up. A swipe made
 * while no capture asks is forgotten by the sensor, as a real one forgets it. */
#ifndef TOVKIT_SIM_FRAMEWORK_PERSON_H
#define TOVKIT_SIM_FRAMEWORK_PERSON_H

#include "sim/framework/test_clock.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef struct Person {
    pthread_t thread;
    char waiting[512];
    char swipe[512];
    int finger;
    int take;
    int slowly; /* writes the file in place, its words a while after making it */
    long lateMs; /* passes so much time after the ask before swiping; -1: never comes */
    TestClock* clock; /* the paced clock that time passes on */
    const long* wallSteps; /* how the person sets the clock's wall clock after the ask, ms each */
    int wallStepCount;
    int held; /* the person holds the clock, from the ask until they leave */
    volatile int callEnded;
    volatile int asked;  /* the sensor asked for a swipe */
    volatile int swiped; /* the sensor took the finger up */
} Person;

static void personPause(void) {
    struct timespec t = {0, 2000000L};
    nanosleep(&t, NULL);
}

/* How far a late person's next step moves the clock, `passed` into `lateMs` (-1: without end): short
 * ones first, as the caller's limit counts from a moment after the ask that the person cannot see;
 * seconds through the first few and about the caller's minute, where its limit is told; long ones
 * between. */
static long personStepMs(long passed, long lateMs) {
    long step = 30000;
    if (passed < 1000) {
        step = passed == 0 ? 250 : 1000 - passed;
    } else if (passed < 5000 || (passed >= 58000 && passed < 62000)) {
        step = 1000;
    } else if (passed < 58000) {
        step = 58000 - passed;
    } else if (lateMs >= 0 && lateMs - passed > 2000) {
        step = lateMs - 2000 - passed;
    }
    return lateMs >= 0 && lateMs - passed < step ? lateMs - passed : step;
}

/* Waits until the caller has looked at the clock since `reads` and then waited a while without
 * looking, as it does between the looks of its wait for a finger (half a second): a step is seen
 * there, not in the short waits before, which end once the sensor is armed and are not the limit's.
 * Some dozens of looks without such a pause, or seconds without a look (the caller's wait ended and
 * it is ending the capture), move the person on all the same, so that no wait is held for ever. */
static void personAwaitsALook(Person* p, int64_t reads) {
    const int64_t kQuietMs = 200, kLooksAtMost = 40, kNoLookMs = 2000;
    const int64_t from = testClockMonotonicMs();
    int64_t seen = reads, lookedAt = 0;
    while (!p->callEnded) {
        personPause();
        const int64_t now = testClockReads(p->clock);
        if (now != seen) {
            seen = now;
            lookedAt = testClockMonotonicMs();
        } else if (seen != reads && testClockMonotonicMs() - lookedAt >= kQuietMs) {
            return;
        }
        if (seen - reads >= kLooksAtMost || (seen == reads && testClockMonotonicMs() - from >= kNoLookMs)) return;
    }
}

static void personSwipes(Person* p) {
    char fresh[520];
    while (!p->callEnded && access(p->waiting, F_OK) != 0) personPause();
    if (p->callEnded) return;
    p->asked = 1;
    /* A step at a time, each seen by the caller's wait before the next (they end neither the call nor
     * its capture), then the swipe. The paced clock stands meanwhile, so that the call's limit counts
     * none of the time the machine takes to render the swipe. */
    if (p->clock != NULL && p->wallStepCount > 0) {
        testClockHold(p->clock);
        p->held = 1;
    }
    for (int i = 0; p->clock != NULL && i < p->wallStepCount && !p->callEnded; ++i) {
        const int64_t reads = testClockReads(p->clock);
        testClockStepWall(p->clock, p->wallSteps[i]);
        personAwaitsALook(p, reads);
    }
    if (p->clock != NULL && p->lateMs != 0) {
        /* From the ask on, not from the call's start: a capture that never asks ends its wait for
         * the start at its limit at real pace rather than waiting on a standing clock for ever. */
        testClockHold(p->clock);
        p->held = 1;
        /* A step at a time, each seen by the caller's wait before the next, so that it sees every
         * step as it would see real time pass however slowly the machine runs it. One who never
         * comes lets the time pass while the sensor asks, so that a call that stops asking early
         * ends early on the clock too. */
        for (long passed = 0; !p->callEnded && (p->lateMs < 0 ? access(p->waiting, F_OK) == 0 : passed < p->lateMs);) {
            if (passed == 0) personAwaitsALook(p, testClockReads(p->clock));
            const long ms = personStepMs(passed, p->lateMs);
            testClockMove(p->clock, ms);
            passed += ms;
            personAwaitsALook(p, testClockReads(p->clock));
        }
        if (p->lateMs < 0 || p->callEnded) return;
    }
    snprintf(fresh, sizeof fresh, "%s.new", p->swipe);
    FILE* file = fopen(p->slowly ? p->swipe : fresh, "w");
    if (file == NULL) return;
    if (p->slowly) {
        struct timespec t = {0, 60000000L};
        fflush(file);
        nanosleep(&t, NULL);
    }
    fprintf(file, "%d %d\n", p->finger, p->take);
    fclose(file);
    if (!p->slowly) rename(fresh, p->swipe);
    while (!p->callEnded && access(p->swipe, F_OK) == 0) personPause();
    p->swiped = access(p->swipe, F_OK) != 0;
}

static void* personAtTheSensor(void* argument) {
    personSwipes((Person*)argument);
    return NULL;
}

/* Impression `take` of synthetic finger `finger`, swiped when the sensor asks during the call that
 * follows; personLeaves after the call tells whether it was taken up. With a paced `clock`, a late
 * person holds it from the ask until they leave and swipes `lateMs` after the ask, on that clock;
 * with `lateMs` -1 never comes and moves it on until the call ends. */
static void personBegins(Person* p, const char* folder, const char* serial, int finger, int take, int slowly,
                         long lateMs, TestClock* clock, const long* wallSteps, int wallStepCount) {
    memset(p, 0, sizeof *p);
    p->wallSteps = wallSteps;
    p->wallStepCount = wallStepCount;
    snprintf(p->waiting, sizeof p->waiting, "%s/%s.waiting", folder, serial);
    snprintf(p->swipe, sizeof p->swipe, "%s/%s.swipe", folder, serial);
    p->finger = finger;
    p->take = take;
    p->slowly = slowly;
    p->lateMs = lateMs;
    p->clock = clock;
    pthread_create(&p->thread, NULL, personAtTheSensor, p);
}

static void personStarts(Person* p, const char* folder, const char* serial, int finger, int take, int slowly) {
    personBegins(p, folder, serial, finger, take, slowly, 0, NULL, NULL, 0);
}

static inline void personComesLate(Person* p, const char* folder, const char* serial, int finger, int take,
                                   long lateMs, TestClock* clock) {
    personBegins(p, folder, serial, finger, take, 0, lateMs, clock, NULL, 0);
}

/* The person swipes once they have set the paced `clock`'s wall clock by each of `steps` (ms, back
 * when negative), as a date command or a time service sets a machine's clock while a call waits. */
static inline void personSetsTheWallClock(Person* p, const char* folder, const char* serial, int finger, int take,
                                          const long* steps, int count, TestClock* clock) {
    personBegins(p, folder, serial, finger, take, 0, 0, clock, steps, count);
}

static void personSwipesWhenAsked(Person* p, const char* folder, const char* serial, int finger, int take) {
    personStarts(p, folder, serial, finger, take, 0);
}

static int personLeaves(Person* p) {
    p->callEnded = 1;
    pthread_join(p->thread, NULL);
    if (p->held) testClockRelease(p->clock);
    return p->swiped;
}

#endif /* TOVKIT_SIM_FRAMEWORK_PERSON_H */
