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
 * follows; personLeaves after the call tells whether it was taken up. */
static void personStarts(Person* p, const char* folder, const char* serial, int finger, int take, int slowly) {
    memset(p, 0, sizeof *p);
    snprintf(p->waiting, sizeof p->waiting, "%s/%s.waiting", folder, serial);
    snprintf(p->swipe, sizeof p->swipe, "%s/%s.swipe", folder, serial);
    p->finger = finger;
    p->take = take;
    p->slowly = slowly;
    pthread_create(&p->thread, NULL, personAtTheSensor, p);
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
