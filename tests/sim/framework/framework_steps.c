/* A framework's driver for the tests: linked against libtovkit.so through its public header, it runs
 * the steps named on its command line one after the other and prints what each gave, one line a
 * step; the person at the sensor (person.h) swipes the finger a step names.
 *
 *   framework_steps <sensor folder> <serial> <step>...
 *
 * Steps: wait, type=<matcher type>, init, exit, enroll=<finger>, verify=<finger>,<record>,
 * identify=<finger>, once=<enroll|verify|identify|capture>,<finger> (one call, not made again, or for
 * enroll one enrollment of three calls that ends at the first unexpected result: prints its result,
 * how many swipes the sensor asked for and how long it took, in real time and on the clock the library
 * reads its ticks from), late=<seconds>|never (the person of the steps that follow swipes so long after
 * each ask, or never comes, on the paced test clock of TOV_SIM_CLOCK: test_clock.h), wall=<ms>[,<ms>...]
 * (the person of the steps that follow sets the wall clock of that test clock by each in turn after each
 * ask, then swipes), serial=<serial> (the person of the steps
 * that follow stands at that sensor: one no sensor has leaves every capture waiting), capture=<finger>,
 * slow-capture=<finger> (the swipe file written in place, its words 60 ms after it was made), verify-length=<length>|max, identify-length=<length>|max,
 * identify-count=<count>, enroll-many=<users>, touch=<path>, await=<path>, garble=<record>,
 * alone=<enroll|verify|identify|capture> (one call with nobody at the sensor: whoever swipes is the
 * test's business; prints its result and how long it took), enroll-part=<finger>,<swipes> (the first
 * swipes of an enrollment, each with its person, then given up: prints the last call's result),
 * exit-while=<enroll|verify|identify|capture> (that call made on a thread of its own with nobody at the
 * sensor; once the sensor asks, tfs_dev_exit from this thread; prints what the call gave),
 * exit-both-while=<call> (the same, and the call's thread, handed its result, releases the device
 * too, as a framework does after a failure), exit-during=<call>,<path>[,<returned>] (that call on a
 * thread of its own with nobody at the sensor; once the path exists, tfs_dev_exit from this thread;
 * prints whether the call had returned by the time the release returned, then what the call gave; the
 * call's thread makes the file <returned> as it returns), exit-when=<path>
 * (a thread that calls tfs_dev_exit once the path exists; the steps go on meanwhile) and join-exit
 * (waits for that thread),
 * two-calls=<call>,<finger>,<path> (the call on a thread with nobody at the sensor; once the sensor
 * asks, the same call from this thread, on the same device: prints its result and whether the sensor
 * still asks then; once the path exists the finger is swiped for the first call: prints its result),
 * plug-capture=<serial>,<finger> (a sensor of that serial is plugged and, as soon as the library
 * counts it, a capture is made with the finger swiped on the new sensor), capture-plug=<serial>,<finger>
 * (a capture whose person swipes on the step's sensor as soon as the library counts the sensor
 * plugged once the capture asked), firmware=<length> (a firmware image of that many bytes sent for a
 * handle no sensor has, through the client interface the library exports beside the tfs_* functions,
 * once a device is set up: one request of 256 KiB, which the service answers with its refusal; prints
 * the result), fork=<release|call|exit> (the program forks, and the child releases the device it
 * inherited (tfs_dev_exit), calls on it (tfs_capture) or does neither, then leaves by exit(); the parent
 * waits for it: prints what the child did and gave, and how it ended), fork-while=<release|call|exit>
 * (the same while a capture of the parent's waits on a thread of its own, forked once the sensor asks;
 * then the person swipes finger 2 for that capture: prints what it gave too).
 * Records are numbered from 0 in the order enrollments made them. Exits 0 when every step ran. */
#define _POSIX_C_SOURCE 200809L
#include "wrappers/fprint/libtovkit.h"
#include "sim/framework/person.h"
#include "sim/framework/test_clock.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#define MAX_RECORDS 32

static const char* gFolder;
static const char* gSerial;
static TfsDevice gDevice;
/* Exported beside the tfs_* functions (a console building block): the sensors the device's group counts. */
extern uint32_t GroupSize(void);
/* The client interface, exported beside them too: a request as long as the extended flows' send. */
extern uint32_t tcsSensorProgramEFIImage(uint64_t sensor, const uint8_t* data, uint32_t length, uint32_t erase);
static uint8_t* gRecords[MAX_RECORDS];
static int gLengths[MAX_RECORDS];
static int gRecordCount;
static TestClock* gClock;
static long gLateMs = -2; /* -2: the person swipes at the ask */
static long gWallSteps[8];
static int gWallStepCount;

static void pause_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

static int exists(const char* path) { return access(path, F_OK) == 0; }

/* The person of a call: at the ask, or as late as the last late= step says. */
static void comes(Person* p, int finger, int take) {
    if (gClock != NULL && gLateMs != -2) {
        personComesLate(p, gFolder, gSerial, finger, take, gLateMs, gClock);
    } else if (gClock != NULL && gWallStepCount > 0) {
        personSetsTheWallClock(p, gFolder, gSerial, finger, take, gWallSteps, gWallStepCount, gClock);
    } else {
        personSwipesWhenAsked(p, gFolder, gSerial, finger, take);
    }
}

/* The clock the library's ticks read, which the test clock replaces where the test preloads it. */
static double clockSeconds(void) {
    struct timespec t;
    clock_gettime(TEST_CLOCK_TICKS, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int keep(uint8_t* record, uint32_t length) {
    if (gRecordCount == MAX_RECORDS) {
        free(record);
        return -1;
    }
    gRecords[gRecordCount] = record;
    gLengths[gRecordCount] = (int)length;
    return gRecordCount++;
}

/* Three swipes of a finger; an unusable swipe (100) or one that gave no image (-1) is made again. */
static int enrollFinger(int finger, int* captures, int* lost, int* retries) {
    int result = TFS_ERROR;
    int swipe = 0;
    for (int tries = 0; swipe < 3 && tries < 8; ++tries) {
        Person p;
        uint8_t* record = NULL;
        uint32_t length = 0;
        comes(&p, finger, (swipe + tries) % 6);
        const double start = seconds();
        result = tfs_enroll(&gDevice, swipe == 0, swipe, &record, &length);
        const int swiped = personLeaves(&p);
        ++*captures;
        if (result == TFS_ERROR || result == TFS_RETRY) {
            if (result == TFS_RETRY) ++*retries;
            if (result == TFS_ERROR && swiped) {
                ++*lost;
                printf("  lost: a swipe of finger %d taken up, the capture gave -1 after %.1f s\n", finger,
                       seconds() - start);
            }
            continue;
        }
        if (swipe == 2 && result == TFS_SUCCESS) keep(record, length);
        if ((swipe < 2 && result != TFS_MORE_SWIPES) || (swipe == 2 && result != TFS_SUCCESS)) break;
        ++swipe;
    }
    return swipe == 3 ? TFS_SUCCESS : result;
}

/* One call with a finger presented; made again while it gives -1 or 100, three times at most. */
typedef int (*Call)(const char* argument);

static int presented(int finger, int take, Call call, const char* argument) {
    int result = TFS_ERROR;
    for (int tries = 0; tries < 3 && (result == TFS_ERROR || result == TFS_RETRY); ++tries) {
        Person p;
        comes(&p, finger, take + tries);
        result = call(argument);
        personLeaves(&p);
    }
    return result;
}

static int callVerify(const char* argument) {
    int index = atoi(argument);
    if (index < 0 || index >= gRecordCount) return -2;
    return tfs_verify(&gDevice, gRecords[index], gLengths[index]);
}

static int gIndex;

static int callIdentify(const char* argument) {
    (void)argument;
    gIndex = -1;
    return tfs_identify(&gDevice, (const uint8_t* const*)gRecords, gLengths, &gIndex, gRecordCount);
}

static int callCapture(const char* argument) {
    return tfs_capture(&gDevice, atoi(argument));
}

/* A capture whose person makes the swipe file first and writes its words 60 ms later. */
static int slowCapture(int finger) {
    Person p;
    personStarts(&p, gFolder, gSerial, finger, 0, 1);
    int result = tfs_capture(&gDevice, 1);
    personLeaves(&p);
    return result;
}

/* One call of the kind named with its person, whatever records there are (a verify without one is
 * given the smallest record that passes the length checks, so that it still reaches its capture); an
 * enrollment's calls until one does not give what the next swipe needs. Counts the asks. */
static int once(const char* call, int finger, int* asked) {
    Person p;
    int result = -2;
    if (strncmp(call, "enroll", 6) == 0) {
        for (int swipe = 0; swipe < 3; ++swipe) {
            uint8_t* record = NULL;
            uint32_t length = 0;
            comes(&p, finger, swipe);
            result = tfs_enroll(&gDevice, swipe == 0, swipe, &record, &length);
            personLeaves(&p);
            *asked += p.asked;
            if (result == TFS_SUCCESS && swipe == 2 && record != NULL) {
                keep(record, length);
            } else {
                free(record);
            }
            if (result != TFS_MORE_SWIPES) break;
        }
        return result;
    }
    comes(&p, finger, 0);
    if (strncmp(call, "verify", 6) == 0) {
        uint8_t least[TFS_STORED_PRINT_HEADER + 1] = {0};
        least[4] = 1; /* data size */
        result = gRecordCount > 0 ? callVerify("0") : tfs_verify(&gDevice, least, (int)sizeof least);
    } else if (strncmp(call, "identify", 8) == 0) {
        result = callIdentify("");
    } else if (strncmp(call, "capture", 7) == 0) {
        result = callCapture("1");
    }
    personLeaves(&p);
    *asked += p.asked;
    return result;
}

/* One call of the kind named, made with no person of this program's at the sensor. */
static int alone(const char* call) {
    if (strncmp(call, "enroll", 6) == 0) {
        uint8_t* record = NULL;
        uint32_t length = 0;
        const int result = tfs_enroll(&gDevice, 1, 0, &record, &length);
        free(record);
        return result;
    }
    if (strncmp(call, "verify", 6) == 0) return gRecordCount > 0 ? callVerify("0") : -2;
    if (strncmp(call, "identify", 8) == 0) return callIdentify("");
    if (strncmp(call, "capture", 7) == 0) return callCapture("1");
    return -2;
}

/* The call of an exit-while step, on its own thread: nobody swipes, so it waits until it is ended. */
static int gWaitingResult;

static void* waitingCall(void* argument) {
    const char* call = (const char*)argument;
    gWaitingResult = -2;
    if (strcmp(call, "enroll") == 0) {
        uint8_t* record = NULL;
        uint32_t length = 0;
        gWaitingResult = tfs_enroll(&gDevice, 1, 0, &record, &length);
        free(record);
    } else if (strcmp(call, "verify") == 0) {
        uint8_t least[TFS_STORED_PRINT_HEADER + 1] = {0};
        least[4] = 1; /* data size */
        gWaitingResult = tfs_verify(&gDevice, least, (int)sizeof least);
    } else if (strcmp(call, "identify") == 0) {
        int index = -1;
        gWaitingResult = tfs_identify(&gDevice, (const uint8_t* const*)gRecords, gLengths, &index, gRecordCount);
    } else if (strcmp(call, "capture") == 0) {
        gWaitingResult = tfs_capture(&gDevice, 1);
    }
    return NULL;
}

/* The call of an exit-during step: as above, and then it says it has returned (and makes the file
 * gReturnedPath names, where one is named). */
static int gCallReturned;
static char gReturnedPath[PATH_MAX];

static void* returningCall(void* argument) {
    waitingCall(argument);
    __atomic_store_n(&gCallReturned, 1, __ATOMIC_SEQ_CST);
    if (gReturnedPath[0] != '\0') {
        FILE* made = fopen(gReturnedPath, "w");
        if (made != NULL) fclose(made);
    }
    return NULL;
}

/* The call of an exit-both-while step: as above, and then it releases the device itself. */
static void* waitingCallThenExit(void* argument) {
    waitingCall(argument);
    tfs_dev_exit(&gDevice);
    return NULL;
}

static int waitForPath(const char* path) {
    int waited = 0;
    while (!exists(path) && waited < 120000) {
        pause_ms(10);
        waited += 10;
    }
    return exists(path);
}

/* The thread of an exit-when step. */
static pthread_t gExiter;
static int gExiterRunning;

static void* exitWhen(void* argument) {
    waitForPath((const char*)argument);
    tfs_dev_exit(&gDevice);
    return NULL;
}

/* Plugs a sensor on the virtual bus: a line of the sensors file. */
static int plugSensor(const char* serial) {
    char list[PATH_MAX];
    snprintf(list, sizeof list, "%s/sensors", gFolder);
    FILE* file = fopen(list, "a");
    if (file == NULL) return 0;
    fprintf(file, "%s 0001 0 1 4.30\n", serial);
    fclose(file);
    return 1;
}

/* Waits until the library counts more sensors than `before` (two minutes at most). */
static int countedMore(uint32_t before) {
    int waited = 0;
    while (GroupSize() <= before && waited < 120000) {
        pause_ms(1);
        waited += 1;
    }
    return GroupSize() > before;
}

/* The helper of a capture-plug step: once the first sensor asks, the new sensor is plugged, and as
 * soon as the library counts it the person swipes on the first. */
static const char* gPlugSerial;
static int gPlugFinger;

static void* plugWhileAsked(void* argument) {
    char waiting[PATH_MAX], swipe[PATH_MAX], fresh[PATH_MAX + 8];
    (void)argument;
    snprintf(waiting, sizeof waiting, "%s/%s.waiting", gFolder, gSerial);
    snprintf(swipe, sizeof swipe, "%s/%s.swipe", gFolder, gSerial);
    snprintf(fresh, sizeof fresh, "%s.new", swipe);
    if (!waitForPath(waiting)) return NULL;
    const uint32_t before = GroupSize();
    if (!plugSensor(gPlugSerial) || !countedMore(before)) return NULL;
    FILE* file = fopen(fresh, "w");
    if (file == NULL) return NULL;
    fprintf(file, "%d 0\n", gPlugFinger);
    fclose(file);
    rename(fresh, swipe);
    return NULL;
}

/* Set in a forked child: it holds copies of its parent's memory that only the parent's threads reach,
 * which the address sanitizer's leak check at its exit would report lost (the sanitizer reads this). */
static int gForked;
int __lsan_is_turned_off(void) { return gForked; }

/* A fork step's child, which has the device's records and none of the library's threads, waited for
 * without a limit (a child that hangs is the test's to end); prints how it ended. */
static void forkChild(const char* what) {
    int status = -1;
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        gForked = 1;
        /* A child left hanging goes with its parent, which the test ends. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (strcmp(what, "release") == 0) {
            tfs_dev_exit(&gDevice);
            printf("forked child %d: released\n", (int)getpid());
        } else if (strcmp(what, "call") == 0) {
            const int result = tfs_capture(&gDevice, 1);
            printf("forked child %d: capture %d\n", (int)getpid(), result);
        } else {
            printf("forked child %d: exits\n", (int)getpid());
        }
        exit(0);
    }
    if (child > 0) waitpid(child, &status, 0);
    printf("fork %s: child %s\n", what,
           child < 0 ? "not forked" : WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "exited 0" : "failed");
}

static int lengthOf(const char* text) { return strcmp(text, "max") == 0 ? INT_MAX : atoi(text); }

static int step(const char* s) {
    const char* value = strchr(s, '=');
    value = value != NULL ? value + 1 : "";
    if (strcmp(s, "wait") == 0) {
        printf("wait: %d\n", tfs_wait_for_service());
    } else if (strncmp(s, "type=", 5) == 0) {
        printf("type: %d\n", tfs_set_matcher_type(atoi(value)));
    } else if (strcmp(s, "init") == 0) {
        printf("init: %d\n", tfs_dev_init(&gDevice));
    } else if (strcmp(s, "exit") == 0) {
        tfs_clean_handles(&gDevice);
        tfs_dev_exit(&gDevice);
        printf("exit\n");
    } else if (strncmp(s, "enroll=", 7) == 0) {
        int captures = 0, lost = 0, retries = 0;
        printf("enroll %s: %d\n", value, enrollFinger(atoi(value), &captures, &lost, &retries));
    } else if (strncmp(s, "once=", 5) == 0) {
        const char* finger = strchr(value, ',');
        int asked = 0;
        const double start = seconds(), startOnTheClock = clockSeconds();
        const int result = once(value, finger != NULL ? atoi(finger + 1) : 0, &asked);
        printf("once %s: %d (asked %d, %.1f s, %.1f s on the clock)\n", value, result, asked, seconds() - start,
               clockSeconds() - startOnTheClock);
    } else if (strncmp(s, "enroll-part=", 12) == 0) {
        const char* swipes = strchr(value, ',');
        const int count = swipes != NULL ? atoi(swipes + 1) : 1;
        int result = -2;
        for (int swipe = 0; swipe < count && swipe < 3; ++swipe) {
            Person p;
            uint8_t* record = NULL;
            uint32_t length = 0;
            comes(&p, atoi(value), swipe);
            result = tfs_enroll(&gDevice, swipe == 0, swipe, &record, &length);
            personLeaves(&p);
            free(record);
        }
        printf("enroll part %s: %d\n", value, result);
    } else if (strncmp(s, "alone=", 6) == 0) {
        const double start = seconds();
        const int result = alone(value);
        printf("alone %s: %d (%.1f s)\n", value, result, seconds() - start);
    } else if (strncmp(s, "serial=", 7) == 0) {
        gSerial = value;
        printf("serial: %s\n", value);
    } else if (strncmp(s, "wall=", 5) == 0) {
        gWallStepCount = 0;
        for (const char* at = value; *at != '\0' && gWallStepCount < 8; ++at) {
            gWallSteps[gWallStepCount++] = atol(at);
            at = strchr(at, ',');
            if (at == NULL) break;
        }
        printf("wall: %s\n", gClock != NULL ? value : "no test clock");
    } else if (strncmp(s, "late=", 5) == 0) {
        gLateMs = strcmp(value, "never") == 0 ? -1 : atol(value) * 1000;
        printf("late: %s\n", gClock != NULL ? value : "no test clock");
    } else if (strncmp(s, "verify=", 7) == 0) {
        const char* record = strchr(value, ',');
        printf("verify %s: %d\n", value, presented(atoi(value), 3, callVerify, record != NULL ? record + 1 : "0"));
    } else if (strncmp(s, "identify=", 9) == 0) {
        int result = presented(atoi(value), 3, callIdentify, "");
        printf("identify %s: %d index %d\n", value, result, gIndex);
    } else if (strncmp(s, "capture=", 8) == 0) {
        int result = presented(atoi(value), 0, callCapture, "1");
        printf("capture %s: %d (image %u x %u)\n", value, result, tfs_get_img_height(&gDevice),
               tfs_get_img_width(&gDevice));
    } else if (strncmp(s, "slow-capture=", 13) == 0) {
        printf("slow capture %s: %d\n", value, slowCapture(atoi(value)));
    } else if (strncmp(s, "verify-length=", 14) == 0) {
        /* No finger: a refused length returns before any capture. */
        printf("verify length %s: %d\n", value,
               gRecordCount > 0 ? tfs_verify(&gDevice, gRecords[0], lengthOf(value)) : -2);
    } else if (strncmp(s, "identify-length=", 16) == 0) {
        int lengths[1];
        int index = -1;
        lengths[0] = lengthOf(value);
        printf("identify length %s: %d\n", value,
               gRecordCount > 0 ? tfs_identify(&gDevice, (const uint8_t* const*)gRecords, lengths, &index, 1) : -2);
    } else if (strncmp(s, "identify-count=", 15) == 0) {
        int index = -1;
        printf("identify count %s: %d\n", value,
               tfs_identify(&gDevice, (const uint8_t* const*)gRecords, gLengths, &index, atoi(value)));
    } else if (strncmp(s, "garble=", 7) == 0) {
        /* The header's data size made to disagree with the record's length. */
        int index = atoi(value);
        if (index < 0 || index >= gRecordCount) return 0;
        gRecords[index][4] ^= 0x40;
        printf("garble %d\n", index);
    } else if (strncmp(s, "enroll-many=", 12) == 0) {
        int users = atoi(value), captures = 0, lost = 0, retries = 0, enrolled = 0;
        const double start = seconds();
        for (int user = 0; user < users; ++user) {
            enrolled += enrollFinger(user % 8, &captures, &lost, &retries) == TFS_SUCCESS;
            while (gRecordCount > 0) free(gRecords[--gRecordCount]);
        }
        printf("enroll-many %d: enrolled %d, captures %d, lost %d, retries %d, %.2f s a capture\n", users, enrolled,
               captures, lost, retries, captures > 0 ? (seconds() - start) / captures : 0.0);
    } else if (strncmp(s, "exit-while=", 11) == 0) {
        char waiting[PATH_MAX];
        pthread_t caller;
        int waited = 0;
        snprintf(waiting, sizeof waiting, "%s/%s.waiting", gFolder, gSerial);
        if (pthread_create(&caller, NULL, waitingCall, (void*)value) != 0) return 0;
        while (!exists(waiting) && waited < 120000) {
            pause_ms(10);
            waited += 10;
        }
        tfs_dev_exit(&gDevice);
        pthread_join(caller, NULL);
        printf("exit while %s: %d (%s)\n", value, gWaitingResult, waited < 120000 ? "asked" : "never asked");
    } else if (strncmp(s, "exit-both-while=", 16) == 0) {
        char waiting[PATH_MAX];
        pthread_t caller;
        snprintf(waiting, sizeof waiting, "%s/%s.waiting", gFolder, gSerial);
        if (pthread_create(&caller, NULL, waitingCallThenExit, (void*)value) != 0) return 0;
        const int asked = waitForPath(waiting);
        tfs_dev_exit(&gDevice);
        pthread_join(caller, NULL);
        printf("exit both while %s: %d (%s)\n", value, gWaitingResult, asked ? "asked" : "never asked");
    } else if (strncmp(s, "exit-during=", 12) == 0) {
        char call[32] = {0}, path[PATH_MAX] = {0};
        const char* at = strchr(value, ',');
        const char* returned = at != NULL ? strchr(at + 1, ',') : NULL;
        pthread_t caller;
        if (at == NULL || (size_t)(at - value) >= sizeof call) return 0;
        memcpy(call, value, (size_t)(at - value));
        snprintf(path, sizeof path, "%.*s", returned != NULL ? (int)(returned - at - 1) : (int)strlen(at + 1), at + 1);
        snprintf(gReturnedPath, sizeof gReturnedPath, "%s", returned != NULL ? returned + 1 : "");
        gCallReturned = 0;
        if (pthread_create(&caller, NULL, returningCall, call) != 0) return 0;
        waitForPath(path);
        tfs_dev_exit(&gDevice);
        printf("exit during %s: released, the call %s\n", call,
               __atomic_load_n(&gCallReturned, __ATOMIC_SEQ_CST) ? "had returned" : "still inside");
        pthread_join(caller, NULL);
        printf("exit during %s: %d\n", call, gWaitingResult);
    } else if (strncmp(s, "exit-when=", 10) == 0) {
        gExiterRunning = pthread_create(&gExiter, NULL, exitWhen, (void*)value) == 0;
        printf("exit when: %s\n", gExiterRunning ? "waiting" : "no thread");
    } else if (strcmp(s, "join-exit") == 0) {
        if (gExiterRunning) pthread_join(gExiter, NULL);
        gExiterRunning = 0;
        printf("exit joined\n");
    } else if (strncmp(s, "two-calls=", 10) == 0) {
        char call[32] = {0}, waiting[PATH_MAX];
        const char* finger = strchr(value, ',');
        const char* path = finger != NULL ? strchr(finger + 1, ',') : NULL;
        pthread_t caller;
        Person p;
        if (finger == NULL || path == NULL || (size_t)(finger - value) >= sizeof call) return 0;
        memcpy(call, value, (size_t)(finger - value));
        snprintf(waiting, sizeof waiting, "%s/%s.waiting", gFolder, gSerial);
        if (pthread_create(&caller, NULL, waitingCall, call) != 0) return 0;
        if (!waitForPath(waiting)) {
            printf("two calls %s: never asked\n", call);
            tfs_dev_exit(&gDevice);
            pthread_join(caller, NULL);
            return 1;
        }
        const double start = seconds();
        const int second = alone(call);
        printf("two calls %s: second %d (%.1f s, %s)\n", call, second, seconds() - start,
               exists(waiting) ? "still asked" : "no longer asked");
        waitForPath(path + 1);
        personSwipesWhenAsked(&p, gFolder, gSerial, atoi(finger + 1), 0);
        pthread_join(caller, NULL);
        personLeaves(&p);
        printf("two calls %s: first %d\n", call, gWaitingResult);
    } else if (strncmp(s, "plug-capture=", 13) == 0) {
        char serial[64] = {0};
        const char* finger = strchr(value, ',');
        Person p;
        if (finger == NULL || (size_t)(finger - value) >= sizeof serial) return 0;
        memcpy(serial, value, (size_t)(finger - value));
        const uint32_t before = GroupSize();
        if (!plugSensor(serial) || !countedMore(before)) {
            printf("plug capture %s: not counted\n", serial);
            return 1;
        }
        personSwipesWhenAsked(&p, gFolder, serial, atoi(finger + 1), 0);
        const int result = tfs_capture(&gDevice, 1);
        personLeaves(&p);
        printf("plug capture %s: %d (image %u x %u)\n", serial, result, tfs_get_img_height(&gDevice),
               tfs_get_img_width(&gDevice));
    } else if (strncmp(s, "capture-plug=", 13) == 0) {
        static char serial[64];
        const char* finger = strchr(value, ',');
        pthread_t helper;
        if (finger == NULL || (size_t)(finger - value) >= sizeof serial) return 0;
        memset(serial, 0, sizeof serial);
        memcpy(serial, value, (size_t)(finger - value));
        gPlugSerial = serial;
        gPlugFinger = atoi(finger + 1);
        if (pthread_create(&helper, NULL, plugWhileAsked, NULL) != 0) return 0;
        const int result = tfs_capture(&gDevice, 1);
        pthread_join(helper, NULL);
        printf("capture plug %s: %d\n", serial, result);
    } else if (strncmp(s, "firmware=", 9) == 0) {
        uint32_t length = (uint32_t)atol(value), at;
        uint8_t* image = malloc(length != 0 ? length : 1);
        if (image == NULL) return 0;
        for (at = 0; at < length; ++at) image[at] = (uint8_t)(at * 7);
        printf("firmware %s: %u\n", value, (unsigned)tcsSensorProgramEFIImage(~(uint64_t)0, image, length, 0));
        free(image);
    } else if (strncmp(s, "fork=", 5) == 0) {
        forkChild(value);
    } else if (strncmp(s, "fork-while=", 11) == 0) {
        char waiting[PATH_MAX];
        pthread_t caller;
        Person p;
        snprintf(waiting, sizeof waiting, "%s/%s.waiting", gFolder, gSerial);
        if (pthread_create(&caller, NULL, waitingCall, (void*)"capture") != 0) return 0;
        waitForPath(waiting);
        forkChild(value);
        personSwipesWhenAsked(&p, gFolder, gSerial, 2, 0);
        pthread_join(caller, NULL);
        personLeaves(&p);
        printf("fork while capture: %d\n", gWaitingResult);
    } else if (strncmp(s, "touch=", 6) == 0) {
        FILE* file = fopen(value, "w");
        if (file != NULL) fclose(file);
        printf("touch\n");
    } else if (strncmp(s, "await=", 6) == 0) {
        int waited = 0;
        while (!exists(value) && waited < 120000) {
            pause_ms(10);
            waited += 10;
        }
        printf("await: %s\n", exists(value) ? "ok" : "timeout");
    } else {
        printf("unknown step %s\n", s);
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <sensor folder> <serial> <step>...\n", argv[0]);
        return 2;
    }
    gFolder = argv[1];
    gSerial = argv[2];
    gClock = testClockMap(getenv("TOV_SIM_CLOCK"));
    setvbuf(stdout, NULL, _IOLBF, 0);
    int ok = 1;
    for (int i = 3; i < argc && ok; ++i) ok = step(argv[i]);
    while (gRecordCount > 0) free(gRecords[--gRecordCount]);
    return ok ? 0 : 1;
}
