// Threads, mutexes and critical sections over POSIX threads.

#include "platform/threads.h"

#include "platform/test_seams.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

struct PalMutex {
    pthread_mutex_t mutex;
};

namespace {

// The routine whose next start on this thread is refused (palTestFailNextThreadStart).
thread_local PalThreadRoutine tRefusedRoutine = nullptr;

// Told of a thread about to wait for a mutex held elsewhere (palTestOnMutexWait).
std::atomic<void (*)(PalMutex*)> gMutexWaitHook{nullptr};

// Each thread begun here records its end, so a wait never has to probe a thread id that may
// already be gone. The threads stay joinable until freed, so that until then their POSIX id (the
// handle) is not handed to another thread and a wait on a handle finds that handle's own record.
struct ThreadRecord {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool released = false;           // freed while it ran: it detaches itself at its end
    pid_t task = 0;                  // the kernel's id of the thread, set before its routine runs
    unsigned long long started = 0;  // its kernel start time: tells it from a later thread of that id
};

// The start time the kernel gives a thread of this process (in clock ticks since boot), 0 when the
// thread is gone or cannot be read.
unsigned long long taskStartTime(pid_t task) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(task));
    FILE* file = fopen(path, "re");
    if (file == nullptr) return 0;
    char line[1024];
    const size_t length = fread(line, 1, sizeof line - 1, file);
    fclose(file);
    line[length] = '\0';
    // The name in parentheses may hold anything; the fields count from its closing one.
    const char* at = strrchr(line, ')');
    if (at == nullptr) return 0;
    unsigned long long started = 0;
    int field = 2;
    for (const char* p = at + 1; *p != '\0'; ++p) {
        if (*p != ' ') continue;
        if (++field == 22) {
            started = strtoull(p + 1, nullptr, 10);
            break;
        }
    }
    return started;
}

// Whether the thread the record describes is still known to the kernel (and not a later thread
// that was given its id).
bool taskPresent(const ThreadRecord& record) {
    if (record.task == 0) return false;
    if (record.started == 0) return syscall(SYS_tgkill, getpid(), record.task, 0) == 0;
    return taskStartTime(record.task) == record.started;
}

std::mutex gThreadsLock;
std::map<pthread_t, std::shared_ptr<ThreadRecord>>& threads() {
    static auto* map = new std::map<pthread_t, std::shared_ptr<ThreadRecord>>;  // outlives exiting threads
    return *map;
}

std::shared_ptr<ThreadRecord> findThread(PalThreadHandle handle) {
    std::lock_guard<std::mutex> hold(gThreadsLock);
    auto it = threads().find(pthread_t(handle));
    return it == threads().end() ? nullptr : it->second;
}

struct StartBlock {
    PalThreadRoutine routine;
    void* argument;
    std::shared_ptr<ThreadRecord> record;
};

// Marks the record done however the thread ends: return, palThreadEnd or cancellation all unwind here.
struct EndMark {
    std::shared_ptr<ThreadRecord> record;
    ~EndMark() {
        std::lock_guard<std::mutex> hold(record->lock);
        record->done = true;
        if (record->released) pthread_detach(pthread_self());
        record->ended.notify_all();
    }
};

void* threadStart(void* raw) {
    std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(raw));
    // Reading the start time passes cancellation points: a kill that came before the end mark
    // stands would leave the record running for ever, so it waits until the routine runs.
    int cancelState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    {
        const pid_t task = pid_t(syscall(SYS_gettid));
        const unsigned long long started = taskStartTime(task);
        std::lock_guard<std::mutex> hold(start->record->lock);
        start->record->task = task;
        start->record->started = started;
    }
    EndMark mark{start->record};
    pthread_setcancelstate(cancelState, nullptr);
    PalThreadRoutine routine = start->routine;
    void* argument = start->argument;
    start.reset();
    return reinterpret_cast<void*>(uintptr_t(routine(argument)));
}

timespec deadlineFromNow(clockid_t clock, uint32_t ms) {
    timespec ts{};
    clock_gettime(clock, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += long(ms % 1000) * 1000000L;
    if (ts.tv_nsec > 999999999L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Locks the mutex by the monotonic deadline: 0, or the lock's error (ETIMEDOUT once it passed).
int lockBy(pthread_mutex_t* mutex, const timespec* deadline) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not follow pthread_mutex_clocklock: told of the lock here, it does not take
    // the release that follows for one of an unlocked mutex.
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const int error = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
    const unsigned outcome = error == 0 ? 0 : __tsan_mutex_try_lock_failed;
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | outcome, 0);
    return error;
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
#endif
}

}  // namespace

extern "C" {

TcsResult palThreadBegin(void*, PalThreadRoutine routine, void* argument, uint32_t, PalThreadHandle* outHandle,
                         uint32_t* outId) {
    if (routine == nullptr || outHandle == nullptr || outId == nullptr) return TCS_RESULT_BAD_PARAM;
    if (tRefusedRoutine != nullptr && routine == tRefusedRoutine) {
        tRefusedRoutine = nullptr;
        return TCS_RESULT_THREAD_CREATION_FAILED;
    }
    auto record = std::make_shared<ThreadRecord>();
    auto* start = new (std::nothrow) StartBlock{routine, argument, record};
    if (start == nullptr) return TCS_RESULT_THREAD_CREATION_FAILED;
    pthread_t thread;
    // Held across the creation so the new id is registered before anyone can look it up.
    std::lock_guard<std::mutex> hold(gThreadsLock);
    int failed = pthread_create(&thread, nullptr, threadStart, start);
    if (failed != 0) {
        delete start;
        return TCS_RESULT_THREAD_CREATION_FAILED;
    }
    // Joinable until freed, so an id is only reused once palThreadFree has dropped its record.
    threads()[thread] = record;
    *outHandle = PalThreadHandle(thread);
    *outId = uint32_t(uint64_t(thread));
    return TCS_RESULT_OK;
}

void palTestFailNextThreadStart(PalThreadRoutine routine) { tRefusedRoutine = routine; }

void palTestOnMutexWait(void (*hook)(PalMutex* mutex)) { gMutexWaitHook.store(hook, std::memory_order_release); }

void palThreadEnd(uint32_t exitCode) { pthread_exit(reinterpret_cast<void*>(uintptr_t(exitCode))); }

TcsResult palThreadKill(PalThreadHandle thread) {
    std::shared_ptr<ThreadRecord> record = findThread(thread);
    if (record == nullptr) return TCS_RESULT_OK;
    // Not yet detached, the POSIX id still names this thread.
    std::lock_guard<std::mutex> hold(record->lock);
    if (!record->done && !record->released) pthread_cancel(pthread_t(thread));
    return TCS_RESULT_OK;
}

// Drops the record and detaches the thread (it does so itself at its end when it still runs), so
// that its stack is given back and its id may go to another thread.
TcsResult palThreadFree(PalThreadHandle thread) {
    std::lock_guard<std::mutex> hold(gThreadsLock);
    auto it = threads().find(pthread_t(thread));
    if (it == threads().end()) return TCS_RESULT_OK;
    std::shared_ptr<ThreadRecord> record = it->second;
    {
        std::lock_guard<std::mutex> recordHold(record->lock);
        if (!record->released) {
            record->released = true;
            if (record->done) pthread_detach(pthread_t(thread));
        }
    }
    threads().erase(it);
    return TCS_RESULT_OK;
}

TcsResult palThreadWaitFor(PalThreadHandle thread, uint32_t ms) {
    timespec probe{};
    if (clock_gettime(CLOCK_MONOTONIC, &probe) != 0) return TCS_RESULT_WAIT_FAILURE;
    std::shared_ptr<ThreadRecord> record = findThread(thread);
    if (record == nullptr) return TCS_RESULT_OK;  // not a thread of ours that is known to run
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> hold(record->lock);
    if (ms == PAL_INFINITE) {
        record->ended.wait(hold, [&] { return record->done; });
    } else if (!record->ended.wait_until(hold, deadline, [&] { return record->done; })) {
        return TCS_RESULT_TIMEOUT;
    }
    // Past its end mark the thread still runs its way out (its thread-local destructors, the
    // return through this library's code): it has ended only once the kernel no longer knows it.
    // A caller that frees or unloads what it used as soon as the wait returns depends on that.
    // Its id may by then belong to another thread: the start time tells them apart.
    hold.unlock();
    while (taskPresent(*record)) {
        if (ms != PAL_INFINITE && std::chrono::steady_clock::now() >= deadline) return TCS_RESULT_TIMEOUT;
        usleep(200);
    }
    return TCS_RESULT_OK;
}

PalThreadHandle palCurrentThreadId(void) { return PalThreadHandle(pthread_self()); }

bool palIsCurrentThread(PalThreadHandle id, void*) {
    uint64_t self = uint64_t(pthread_self());
    // Callers may hold only the 32-bit id.
    return id == self || (id <= 0xFFFFFFFFu && uint32_t(self) == id);
}

uint32_t palCurrentProcessId(void) { return uint32_t(getpid()); }

bool palProcessExists(uint32_t processId) { return !(kill(pid_t(processId), 0) != 0 && errno == ESRCH); }

TcsResult palTimerStart(void) { return TCS_RESULT_NOT_IMPLEMENTED; }

TcsResult palTimerStop(void* timer) { return timer == nullptr ? TCS_RESULT_BAD_PARAM : TCS_RESULT_NOT_IMPLEMENTED; }

PalMutexHandle palMutexAlloc(const char*, uint32_t) {
    auto* mutex = new (std::nothrow) PalMutex;
    if (mutex == nullptr) return nullptr;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    int failed = pthread_mutex_init(&mutex->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (failed != 0) {
        delete mutex;
        return nullptr;
    }
    return mutex;
}

TcsResult palMutexAcquire(PalMutexHandle mutex, uint32_t ms) {
    if (mutex == nullptr) return TCS_RESULT_INVALID_HANDLE;
    int error;
    if (ms == PAL_INFINITE) {
        if (auto hook = gMutexWaitHook.load(std::memory_order_acquire)) {
            error = pthread_mutex_trylock(&mutex->mutex);
            if (error == 0) return TCS_RESULT_OK;
            if (error == EBUSY) hook(mutex);
        }
        error = pthread_mutex_lock(&mutex->mutex);
    } else {
        // On the monotonic clock: a deadline on the wall clock ended the wait at once when the time
        // was set forward, and stretched it by as much when it was set back.
        timespec deadline = deadlineFromNow(CLOCK_MONOTONIC, ms);
        error = lockBy(&mutex->mutex, &deadline);
    }
    if (error == 0) return TCS_RESULT_OK;
    if (error == ETIMEDOUT) return TCS_RESULT_TIMEOUT;
    if (error == EINVAL) return TCS_RESULT_INVALID_HANDLE;
    return TCS_RESULT_UNKNOWN_STATUS;
}

TcsResult palMutexRelease(PalMutexHandle mutex) {
    if (mutex == nullptr) return TCS_RESULT_INVALID_HANDLE;
    return pthread_mutex_unlock(&mutex->mutex) == 0 ? TCS_RESULT_OK : TCS_RESULT_MUTEX_RELEASE_FAILED;
}

TcsResult palMutexFree(PalMutexHandle mutex) {
    if (mutex == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (pthread_mutex_destroy(&mutex->mutex) != 0) return TCS_RESULT_MUTEX_CLOSE_FAILED;
    delete mutex;
    return TCS_RESULT_OK;
}

TcsResult palCriticalSectionInitialize(PalMutexHandle* outSection) {
    if (outSection == nullptr) return TCS_RESULT_BAD_PARAM;
    *outSection = palMutexAlloc(nullptr, 0);
    return TCS_RESULT_OK;
}

TcsResult palCriticalSectionAcquire(PalMutexHandle section) { return palMutexAcquire(section, PAL_INFINITE); }
TcsResult palCriticalSectionRelease(PalMutexHandle section) { return palMutexRelease(section); }
TcsResult palCriticalSectionFree(PalMutexHandle section) { return palMutexFree(section); }

}  // extern "C"
