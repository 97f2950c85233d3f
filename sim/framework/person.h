/* The person at a virtual sensor, for a framework program in C: while a call of the program's runs,
 * a thread waits for the sensor to ask for a swipe ("<sensor folder>/<serial>.waiting"), then swipes
 * the finger ("<serial>.swipe", written whole) and sees whether the sensor took it up. A swipe made
 * while no capture asks is forgotten by the sensor, as a real one forgets it. */
#ifndef TOVKIT_SIM_FRAMEWORK_PERSON_H
#define TOVKIT_SIM_FRAMEWORK_PERSON_H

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
    void (*passTime)(long ms);
    volatile int callEnded;
    volatile int asked;  /* the sensor asked for a swipe */
    volatile int swiped; /* the sensor took the finger up */
} Person;

static void personPause(void) {
    struct timespec t = {0, 2000000L};
    nanosleep(&t, NULL);
}

static void* personAtTheSensor(void* argument) {
    Person* p = (Person*)argument;
    char fresh[520];
    while (!p->callEnded && access(p->waiting, F_OK) != 0) personPause();
    if (p->callEnded) return NULL;
    p->asked = 1;
    if (p->passTime != NULL) {
        /* A step at a time, as a person's time passes; one who never comes lets it pass while the
         * sensor asks, so that a call that stops asking early ends early on the clock too. */
        const struct timespec step = {0, 5000000L}, settle = {0, 200000000L};
        for (long passed = 0; !p->callEnded && (p->lateMs < 0 ? access(p->waiting, F_OK) == 0 : passed < p->lateMs);
             passed += 250) {
            p->passTime(p->lateMs < 0 || p->lateMs - passed > 250 ? 250 : p->lateMs - passed);
            nanosleep(&step, NULL);
        }
        if (p->lateMs < 0 || p->callEnded) return NULL;
        /* Real time for the sensor's reads to see the time gone by before the finger comes. */
        nanosleep(&settle, NULL);
    }
    snprintf(fresh, sizeof fresh, "%s.new", p->swipe);
    FILE* file = fopen(p->slowly ? p->swipe : fresh, "w");
    if (file == NULL) return NULL;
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
    return NULL;
}

/* Impression `take` of synthetic finger `finger`, swiped when the sensor asks during the call that
 * follows; personLeaves after the call tells whether it was taken up. With `passTime`, the person
 * swipes `lateMs` after the ask, on the clock `passTime` moves; with `lateMs` -1 never comes and
 * moves it on until the call ends. */
static void personBegins(Person* p, const char* folder, const char* serial, int finger, int take, int slowly,
                         long lateMs, void (*passTime)(long ms)) {
    memset(p, 0, sizeof *p);
    snprintf(p->waiting, sizeof p->waiting, "%s/%s.waiting", folder, serial);
    snprintf(p->swipe, sizeof p->swipe, "%s/%s.swipe", folder, serial);
    p->finger = finger;
    p->take = take;
    p->slowly = slowly;
    p->lateMs = lateMs;
    p->passTime = passTime;
    pthread_create(&p->thread, NULL, personAtTheSensor, p);
}

static void personStarts(Person* p, const char* folder, const char* serial, int finger, int take, int slowly) {
    personBegins(p, folder, serial, finger, take, slowly, 0, NULL);
}

static inline void personComesLate(Person* p, const char* folder, const char* serial, int finger, int take,
                                   long lateMs, void (*passTime)(long ms)) {
    personBegins(p, folder, serial, finger, take, 0, lateMs, passTime);
}

static void personSwipesWhenAsked(Person* p, const char* folder, const char* serial, int finger, int take) {
    personStarts(p, folder, serial, finger, take, 0);
}

static int personLeaves(Person* p) {
    p->callEnded = 1;
    pthread_join(p->thread, NULL);
    return p->swiped;
}

#endif /* TOVKIT_SIM_FRAMEWORK_PERSON_H */
