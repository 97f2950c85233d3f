/* A framework's driver that loads the library for one use and unloads it (dlclose) as soon as its last
 * release has returned, while the library has work in flight:
 *
 *   library_unload <library> ready
 *   library_unload <library> rest <set path> <go path>
 *   library_unload <library> setup <go path>
 *   library_unload <library> again <exit path> <released path> <go path>
 *
 * ready: a client whose callback takes two seconds over the first sensor-ready event (delivered on a
 * thread of its own) is destroyed while that callback runs. rest: once the set path is made and the go
 * path is there (the test stops the service between the two), a request of 256 KiB is sent within a
 * limit of a second, so that it gives up with its rest still to be written, and the client is destroyed
 * within another second; the library must export its call-limit seam (tovClientLimitThreadCalls) for
 * it. setup: a thread sets a device up (tfs_dev_init, matcher type 3) while the main thread waits for the
 * go path, then releases the device (tfs_dev_exit) from the main thread and says whether the set-up
 * returns within a minute of the release (it may be in its last instructions as the release returns);
 * the library is unloaded only where it has (else the program exits 1). again: a device set up (matcher
 * type 3) captures on a thread of its own with nobody at the sensor; once the exit path is there the main
 * thread releases the device (tfs_dev_exit) and the library is unloaded, the released path made; once
 * the go path is there the library is loaded again, a device set up, a capture made (whoever swipes is
 * the test's business) and the device released, and the library unloaded again.
 * Prints what each call gave, how many more threads the process has after the release than before it
 * loaded the library, and "unloaded" after dlclose; exits 0 when it got that far. */
#define _GNU_SOURCE
#include "wrappers/fprint/libtovkit.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef uint32_t Result;
typedef struct Event {
    uint32_t id;
    uint32_t status;
    uint32_t dataSize;
    void* data;
} Event;
typedef Result (*Callback)(void* handle, void* context, Event* event);

static int gEntered;
static int gReturned;

/* Set once the library is unloaded: what it keeps for the life of the process (locks and lists never
 * freed, so that a thread still running at the process's exit finds them) was reachable only from its
 * own globals, which went with it, and the address sanitizer's leak check would report it lost (the
 * sanitizer reads this). */
static int gUnloaded;
int __lsan_is_turned_off(void) { return gUnloaded; }

static const struct timespec kLook = {0, 10000000L};

static int threads(void) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == NULL) return -1;
    for (struct dirent* entry = readdir(tasks); entry != NULL; entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

/* The first sensor-ready event takes two seconds. */
static Result slowReady(void* handle, void* context, Event* event) {
    (void)handle;
    (void)context;
    const struct timespec twoSeconds = {2, 0};
    if (event->id != 3 || __atomic_exchange_n(&gEntered, 1, __ATOMIC_ACQ_REL) != 0) return 0;
    nanosleep(&twoSeconds, NULL);
    __atomic_store_n(&gReturned, 1, __ATOMIC_RELEASE);
    return 0;
}

/* The device of the setup road, and its set-up on a thread of its own. */
static TfsDevice gDevice;
static int (*gDevInit)(TfsDevice*);
static int gSetUp = -2;

static void* setUp(void* unused) {
    (void)unused;
    gSetUp = gDevInit(&gDevice);
    return NULL;
}

static void* bind(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    if (symbol == NULL) printf("the library lacks %s\n", name);
    return symbol;
}

/* The again road's capture, on a thread of its own. */
static int (*gCapture)(TfsDevice*, int);
static int gCaptured = -2;

static void* captureAlone(void* unused) {
    (void)unused;
    gCaptured = gCapture(&gDevice, 1);
    return NULL;
}

static void awaitPath(const char* path) {
    while (access(path, F_OK) != 0) nanosleep(&kLook, NULL);
}

/* The library loaded for two uses, unloaded between them: the first's capture is released from the main
 * thread once the exit path is there, the second's is made on the main thread. */
static int loadedTwice(const char* path, const char* exitPath, const char* releasedPath, const char* goPath) {
    const int before = threads();
    for (int use = 1; use <= 2; ++use) {
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == NULL) {
            printf("dlopen: %s\n", dlerror());
            return 1;
        }
        int (*waitForService)(void) = (int (*)(void))bind(library, "tfs_wait_for_service");
        int (*matcherType)(int) = (int (*)(int))bind(library, "tfs_set_matcher_type");
        void (*devExit)(TfsDevice*) = (void (*)(TfsDevice*))bind(library, "tfs_dev_exit");
        gDevInit = (int (*)(TfsDevice*))bind(library, "tfs_dev_init");
        gCapture = (int (*)(TfsDevice*, int))bind(library, "tfs_capture");
        if (waitForService == NULL || matcherType == NULL || devExit == NULL || gDevInit == NULL || gCapture == NULL) {
            return 1;
        }
        printf("wait: %d\n", waitForService());
        matcherType(3);
        printf("init: %d\n", gDevInit(&gDevice));
        if (use == 1) {
            pthread_t thread;
            if (pthread_create(&thread, NULL, captureAlone, NULL) != 0) return 1;
            awaitPath(exitPath);
            devExit(&gDevice);
            pthread_join(thread, NULL);
            printf("capture: %d\n", gCaptured);
        } else {
            printf("capture: %d\n", gCapture(&gDevice, 1));
            devExit(&gDevice);
        }
        printf("released\n");
        printf("threads left: %d\n", threads() - before);
        dlclose(library);
        gUnloaded = 1;
        printf("unloaded\n");
        if (use == 1) {
            FILE* released = fopen(releasedPath, "w");
            if (released != NULL) fclose(released);
            awaitPath(goPath);
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[2], "rest") == 0 && argc < 5) || (strcmp(argv[2], "setup") == 0 && argc < 4) ||
        (strcmp(argv[2], "again") == 0 && argc < 6)) {
        fprintf(stderr,
                "usage: %s <library> ready | rest <set path> <go path> | setup <go path> | again <exit path> <released "
                "path> <go path>\n",
                argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (strcmp(argv[2], "again") == 0) return loadedTwice(argv[1], argv[3], argv[4], argv[5]);
    const int rest = strcmp(argv[2], "rest") == 0;
    const int setup = strcmp(argv[2], "setup") == 0;
    const int before = threads();
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        printf("dlopen: %s\n", dlerror());
        return 1;
    }
    int (*waitForService)(void) = (int (*)(void))bind(library, "tfs_wait_for_service");
    Result (*create)(uint64_t*) = (Result(*)(uint64_t*))bind(library, "tcsClientCreate");
    Result (*destroy)(uint64_t) = (Result(*)(uint64_t))bind(library, "tcsClientDestroy");
    Result (*addCallback)(uint64_t, Callback, void*) =
        (Result(*)(uint64_t, Callback, void*))bind(library, "tcsClientEventsAddCallback");
    Result (*firmware)(uint64_t, const uint8_t*, uint32_t, uint32_t) =
        (Result(*)(uint64_t, const uint8_t*, uint32_t, uint32_t))bind(library, "tcsSensorProgramEFIImage");
    void (*limitCalls)(uint32_t) = rest ? (void (*)(uint32_t))bind(library, "tovClientLimitThreadCalls") : NULL;
    if (waitForService == NULL || create == NULL || destroy == NULL || addCallback == NULL || firmware == NULL ||
        (rest && limitCalls == NULL)) {
        return 1;
    }
    printf("wait: %d\n", waitForService());
    if (setup) {
        int (*matcherType)(int) = (int (*)(int))bind(library, "tfs_set_matcher_type");
        void (*devExit)(TfsDevice*) = (void (*)(TfsDevice*))bind(library, "tfs_dev_exit");
        gDevInit = (int (*)(TfsDevice*))bind(library, "tfs_dev_init");
        pthread_t thread;
        if (matcherType == NULL || devExit == NULL || gDevInit == NULL) return 1;
        matcherType(3);
        if (pthread_create(&thread, NULL, setUp, NULL) != 0) return 1;
        while (access(argv[3], F_OK) != 0) nanosleep(&kLook, NULL);
        devExit(&gDevice);
        struct timespec minute;
        clock_gettime(CLOCK_REALTIME, &minute);
        minute.tv_sec += 60;
        const int returned = pthread_timedjoin_np(thread, NULL, &minute) == 0;
        printf("released, the set-up %s\n", returned ? "returned" : "still inside");
        if (!returned) return 1;
        printf("init: %d\n", gSetUp);
        printf("threads left: %d\n", threads() - before);
        dlclose(library);
        gUnloaded = 1;
        printf("unloaded\n");
        return 0;
    }
    uint64_t client = 0;
    printf("create: %u\n", (unsigned)create(&client));
    if (rest) {
        static uint8_t image[262144];
        FILE* set = fopen(argv[3], "w");
        if (set != NULL) fclose(set);
        while (access(argv[4], F_OK) != 0) nanosleep(&kLook, NULL);
        limitCalls(1000);
        printf("firmware: %u\n", (unsigned)firmware(~(uint64_t)0, image, sizeof image, 0));
        limitCalls(1000);
        printf("destroy: %u\n", (unsigned)destroy(client));
        limitCalls(0);
    } else {
        printf("callback: %u\n", (unsigned)addCallback(client, slowReady, NULL));
        while (!__atomic_load_n(&gEntered, __ATOMIC_ACQUIRE)) nanosleep(&kLook, NULL);
        printf("destroy: %u\n", (unsigned)destroy(client));
        printf("ready callback %s\n", __atomic_load_n(&gReturned, __ATOMIC_ACQUIRE) ? "returned" : "still runs");
    }
    printf("threads left: %d\n", threads() - before);
    dlclose(library);
    gUnloaded = 1;
    printf("unloaded\n");
    return 0;
}
