// Events: unnamed ones live in the process (mutex and condition), named ones are System V semaphore sets.

#include "platform/threads.h"

#include "platform/detail/ipc_keys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <sys/sem.h>
#include <sys/time.h>

// A named event keeps its state in semaphore 0 of a System V set and uses semaphoreSet and
// keyFile, but never initialises mutex or condition; an unnamed event is the reverse, so every
// entry point branches on name before touching either half.
struct PalEvent {
    char* name;  // own copy; NULL for an unnamed event
    // Read only on the unnamed paths. A named event's real state is the semaphore's value, which
    // this field does not follow after creation.
    uint32_t signalled;
    uint32_t manualReset;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    uint32_t semaphoreSet;  // all ones for an unnamed event
    pal::detail::KeyFile keyFile;
};

namespace {

// Marks an unnamed event's semaphoreSet; no shown path reads it back, because the name decides the
// kind.
constexpr uint32_t kNoSet = 0xFFFFFFFFu;

// On failure errno stays as semop left it, which palEventReset relies on to tell "nothing pending"
// (EAGAIN) from an error.
bool semaphoreStep(int set, short delta, short flags) {
    sembuf op{0, delta, flags};
    return semop(set, &op, 1) == 0;
}

PalEvent* makeUnnamed(uint32_t manualReset, uint32_t initialState) {
    auto* event = new (std::nothrow) PalEvent{};
    if (event == nullptr) return nullptr;
    event->semaphoreSet = kNoSet;
    event->manualReset = manualReset;
    event->signalled = initialState != 0 ? 1 : 0;
    // Each failure undoes exactly what was made before it, so a half-built event is never
    // returned.
    if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
        delete event;
        return nullptr;
    }
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // The deadline in waitUnnamed is computed on CLOCK_MONOTONIC, so the condition must use the
    // same clock, or a wall-clock step would lengthen or cut every timed wait.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    int failed = pthread_cond_init(&event->condition, &attributes);
    pthread_condattr_destroy(&attributes);
    if (failed != 0) {
        pthread_mutex_destroy(&event->mutex);
        delete event;
        return nullptr;
    }
    return event;
}

PalEvent* makeNamed(uint32_t manualReset, uint32_t initialState, const char* name) {
    auto* event = new (std::nothrow) PalEvent{};
    if (event == nullptr) return nullptr;
    event->manualReset = manualReset;
    // The copy is what later marks the event as named.
    event->name = strdup(name);
    if (event->name == nullptr || !pal::detail::openKeyFile(name, &event->keyFile)) {
        std::free(event->name);
        delete event;
        return nullptr;
    }
    int set = pal::detail::semaphoreSetFor(event->keyFile.key);
    // With initialState set, the value becomes 1 even on a set that another process made, which
    // signals it for every opener. On failure, discardKeyFile removes the key file only if this
    // open created it.
    if (set < 0 || (initialState != 0 && semctl(set, 0, SETVAL, 1) != 0)) {
        pal::detail::discardKeyFile(&event->keyFile);
        std::free(event->name);
        delete event;
        return nullptr;
    }
    event->semaphoreSet = uint32_t(set);
    event->signalled = initialState != 0 ? 1 : 0;
    return event;
}

void unlockEventMutex(void* mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }

// An ms of 0 only polls, PAL_INFINITE waits with no deadline, and any other value becomes an
// absolute monotonic deadline.
TcsResult waitUnnamed(PalEvent* event, uint32_t ms) {
    if (pthread_mutex_lock(&event->mutex) != 0) return TCS_RESULT_INVALID_HANDLE;
    TcsResult result = TCS_RESULT_OK;
    // A thread cancelled (palThreadKill) inside the condition wait must not leave the event locked for
    // every later set or free.
    pthread_cleanup_push(unlockEventMutex, &event->mutex);
    if (event->signalled == 0) {
        if (ms == 0) {
            result = TCS_RESULT_TIMEOUT;
        } else if (ms == PAL_INFINITE) {
            while (event->signalled == 0) {
                if (pthread_cond_wait(&event->condition, &event->mutex) != 0) {
                    result = TCS_RESULT_WAIT_FAILURE;
                    break;
                }
            }
        } else {
            timespec deadline{};
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            // Worked example: ms = 1500 and now = {s, 0.7e9} give {s+1, 1.2e9}, which normalises
            // to {s+2, 0.2e9}. Without that step, pthread_cond_timedwait would reject tv_nsec ≥
            // 1e9 with EINVAL.
            deadline.tv_sec += ms / 1000;
            deadline.tv_nsec += long(ms % 1000) * 1000000L;
            if (deadline.tv_nsec > 999999999L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000L;
            }
            // Rechecks the flag after every wakeup, because wakeups can be spurious and another
            // waiter may already have taken an auto-reset signal.
            while (event->signalled == 0) {
                int error = pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
                if (error == ETIMEDOUT) {
                    result = TCS_RESULT_TIMEOUT;
                    break;
                }
                if (error != 0) {
                    result = TCS_RESULT_UNKNOWN_STATUS;
                    break;
                }
            }
        }
    }
    // With auto-reset, only the waiter that returns OK clears the flag. palEventSet signals one
    // waiter, so exactly one caller consumes each set.
    if (result == TCS_RESULT_OK && event->manualReset == 0) event->signalled = 0;
    // Passing 1 runs the unlock handler on the normal path as well as on cancellation.
    pthread_cleanup_pop(1);
    return result;
}

// Waiting means taking one unit from the semaphore, which blocks while its value is 0. Only the
// infinite wait retries after a signal interrupts it.
TcsResult waitNamed(PalEvent* event, uint32_t ms) {
    int set = int(event->semaphoreSet);
    sembuf take{0, -1, 0};
    int done;
    if (ms == PAL_INFINITE) {
        do {
            done = semop(set, &take, 1);
        } while (done != 0 && errno == EINTR);
    } else if (ms == 0) {
        take.sem_flg = IPC_NOWAIT;
        done = semop(set, &take, 1);
    } else {
        timespec limit{time_t(ms / 1000), long(ms % 1000) * 1000000L};
        done = semtimedop(set, &take, 1, &limit);
    }
    if (done != 0) {
        // EAGAIN covers both a poll with nothing pending and semtimedop's relative limit running
        // out.
        if (errno == EAGAIN) return TCS_RESULT_TIMEOUT;
        if (errno == EINVAL || errno == EIDRM) return TCS_RESULT_INVALID_HANDLE;  // removed by another opening
        return TCS_RESULT_WAIT_FAILURE;
    }
    // A manual-reset event gives its signal back so it stays set for the next waiter.
    if (event->manualReset != 0 && !semaphoreStep(set, 1, 0)) return TCS_RESULT_WAIT_FAILURE;
    return TCS_RESULT_OK;
}

}  // namespace

extern "C" {

// palEventAllocEx and palEventOpen route here unchanged. For a name, the key file and the set are
// opened or created alike, so "open" also creates.
PalEvent* palEventAlloc(uint32_t manualReset, uint32_t initialState, const char* name) {
    return name == nullptr ? makeUnnamed(manualReset, initialState) : makeNamed(manualReset, initialState, name);
}

PalEvent* palEventAllocEx(uint32_t manualReset, uint32_t initialState, const char* name) {
    return palEventAlloc(manualReset, initialState, name);
}

PalEvent* palEventOpen(uint32_t manualReset, uint32_t initialState, const char* name) {
    return palEventAlloc(manualReset, initialState, name);
}

TcsResult palEventSet(PalEvent* event) {
    if (event == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (event->name != nullptr) {
        // Each named set adds one unit, unlike the unnamed flag, which is idempotent. For example,
        // two sets with no wait between them leave the value at 2, so two later waiters pass.
        return semaphoreStep(int(event->semaphoreSet), 1, 0) ? TCS_RESULT_OK : TCS_RESULT_EVENT_SET_FAILED;
    }
    if (pthread_mutex_lock(&event->mutex) != 0) return TCS_RESULT_EVENT_SET_FAILED;
    event->signalled = 1;
    pthread_cond_signal(&event->condition);
    pthread_mutex_unlock(&event->mutex);
    return TCS_RESULT_OK;
}

TcsResult palEventReset(PalEvent* event) {
    if (event == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (event->name != nullptr) {
        // Takes a pending signal off without ever waiting; nothing pending is fine.
        if (semaphoreStep(int(event->semaphoreSet), -1, IPC_NOWAIT) || errno == EAGAIN) return TCS_RESULT_OK;
        return TCS_RESULT_EVENT_SET_FAILED;
    }
    if (pthread_mutex_lock(&event->mutex) != 0) return TCS_RESULT_EVENT_RESET_FAILED;
    event->signalled = 0;
    pthread_mutex_unlock(&event->mutex);
    return TCS_RESULT_OK;
}

TcsResult palEventWaitFor(PalEvent* event, uint32_t ms) {
    if (event == nullptr) return TCS_RESULT_INVALID_HANDLE;
    return event->name != nullptr ? waitNamed(event, ms) : waitUnnamed(event, ms);
}

// For a named event this removes the set for every process, and waiters elsewhere then get EIDRM,
// which becomes TCS_RESULT_INVALID_HANDLE. For an unnamed event, a failed destroy leaves the event
// allocated.
TcsResult palEventFree(PalEvent* event) {
    if (event == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (event->name != nullptr) {
        semctl(int(event->semaphoreSet), 0, IPC_RMID);
        pal::detail::removeKeyFile(&event->keyFile);
        std::free(event->name);
        delete event;
        return TCS_RESULT_OK;
    }
    if (pthread_cond_destroy(&event->condition) != 0 || pthread_mutex_destroy(&event->mutex) != 0) {
        return TCS_RESULT_EVENT_CLOSE_FAILED;
    }
    delete event;
    return TCS_RESULT_OK;
}

// A named event is only let go by this process, and the set and key file stay for the others. An
// unnamed one has no other users, so it is freed.
TcsResult palEventClose(PalEvent* event) {
    if (event == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (event->name == nullptr) return palEventFree(event);
    pal::detail::closeKeyFile(&event->keyFile);
    std::free(event->name);
    delete event;
    return TCS_RESULT_OK;
}

// The pointer is the event's own copy and is valid until palEventFree or palEventClose.
const char* palEventName(const PalEvent* event) { return event == nullptr ? nullptr : event->name; }

}  // extern "C"
