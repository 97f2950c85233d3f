// Threads, mutexes and unnamed events: waits, time-outs and recursion.

#include "platform/clock.h"
#include "platform/threads.h"
#include "tests/hang_limit.h"
#include "tests/platform/rerun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

uint32_t setFlag(void* argument) {
    static_cast<std::atomic<int>*>(argument)->store(1);
    return 7;
}

uint32_t waitForEvent(void* argument) {
    palEventWaitFor(static_cast<PalEvent*>(argument), PAL_INFINITE);
    return 0;
}

uint32_t endEarly(void* argument) {
    static_cast<std::atomic<int>*>(argument)->store(1);
    palThreadEnd(3);
    static_cast<std::atomic<int>*>(argument)->store(2);  // never reached
    return 0;
}

// Leaves behind it a thread-local object whose destructor takes its time: it runs after the
// routine has returned, while the thread is on its way out.
struct SlowToLeave {
    std::atomic<int>* left = nullptr;
    ~SlowToLeave() {
        if (left == nullptr) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        left->store(1);
    }
};

uint32_t leaveSlowly(void* argument) {
    static thread_local SlowToLeave leaving;
    leaving.left = static_cast<std::atomic<int>*>(argument);
    return 0;
}


uint32_t sleepLong(void*) {
    for (;;) palSleep(1000);  // select is a cancellation point
}

}  // namespace

TEST(PlatformThreads, BeginRefusesMissingArguments) {
    PalThreadHandle handle;
    uint32_t id;
    std::atomic<int> flag{0};
    EXPECT_EQ(palThreadBegin(nullptr, nullptr, &flag, 0, &handle, &id), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palThreadBegin(nullptr, setFlag, &flag, 0, nullptr, &id), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palThreadBegin(nullptr, setFlag, &flag, 0, &handle, nullptr), TCS_RESULT_BAD_PARAM);
}

TEST(PlatformThreads, WaitForSeesTheEndAlsoLongAfterIt) {
    std::atomic<int> flag{0};
    PalThreadHandle handle;
    uint32_t id;
    ASSERT_EQ(palThreadBegin(nullptr, setFlag, &flag, 0, &handle, &id), TCS_RESULT_OK);
    EXPECT_EQ(id, uint32_t(handle));
    EXPECT_EQ(palThreadWaitFor(handle, PAL_INFINITE), TCS_RESULT_OK);
    EXPECT_EQ(flag.load(), 1);
    // The thread is gone for good now; a second wait must still answer without touching its id.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(palThreadWaitFor(handle, 0), TCS_RESULT_OK);
    EXPECT_EQ(palThreadFree(handle), TCS_RESULT_OK);
}

// A wait ends only once the thread has left: a caller frees, or unloads, what the thread ran
// as soon as the wait says it has ended.
TEST(PlatformThreads, WaitForEndsOnceTheThreadHasLeftNotWhenItsRoutineReturns) {
    std::atomic<int> left{0};
    PalThreadHandle handle;
    uint32_t id;
    ASSERT_EQ(palThreadBegin(nullptr, leaveSlowly, &left, 0, &handle, &id), TCS_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(handle, PAL_INFINITE), TCS_RESULT_OK);
    EXPECT_EQ(left.load(), 1);
    EXPECT_EQ(palThreadFree(handle), TCS_RESULT_OK);

    left = 0;
    ASSERT_EQ(palThreadBegin(nullptr, leaveSlowly, &left, 0, &handle, &id), TCS_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(handle, tovtest::kHangMs), TCS_RESULT_OK);
    EXPECT_EQ(left.load(), 1);
    EXPECT_EQ(palThreadFree(handle), TCS_RESULT_OK);
}

// A handle kept after its thread ended (the sensor groups keep their finished workers' until they
// reap them) names that thread alone: a thread begun later neither takes its id nor is waited on
// through it, until the handle is freed.
TEST(PlatformThreads, WaitOnAnEndedThreadNeverWaitsOnALaterOne) {
    std::atomic<int> flag{0};
    PalThreadHandle ended;
    uint32_t id;
    ASSERT_EQ(palThreadBegin(nullptr, setFlag, &flag, 0, &ended, &id), TCS_RESULT_OK);
    ASSERT_EQ(palThreadWaitFor(ended, PAL_INFINITE), TCS_RESULT_OK);
    PalEvent* gates[4];
    PalThreadHandle later[4];
    for (int i = 0; i < 4; ++i) {
        gates[i] = palEventAlloc(0, 0, nullptr);
        ASSERT_EQ(palThreadBegin(nullptr, waitForEvent, gates[i], 0, &later[i], &id), TCS_RESULT_OK);
        EXPECT_NE(later[i], ended);
    }
    EXPECT_EQ(palThreadWaitFor(ended, 0), TCS_RESULT_OK);
    EXPECT_EQ(palThreadFree(ended), TCS_RESULT_OK);
    for (int i = 0; i < 4; ++i) {
        palEventSet(gates[i]);
        EXPECT_EQ(palThreadWaitFor(later[i], PAL_INFINITE), TCS_RESULT_OK);
        EXPECT_EQ(palThreadFree(later[i]), TCS_RESULT_OK);
        palEventFree(gates[i]);
    }
}

namespace {

// Set in the environment of the test's run in a pid namespace of its own.
constexpr const char* kInOwnPidNamespace = "TOV_IN_OWN_PID_NAMESPACE";

void writeWhole(const char* path, const std::string& text) {
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0) return;
    if (write(file, text.data(), text.size()) < 0) {
    }
    close(file);
}

// A thread of this process as the kernel shows it: its name and its start time (clock ticks since
// boot), or nothing (started 0) when no thread of this process has that id.
struct Task {
    std::string name;
    unsigned long long started = 0;
};

Task taskOfId(pid_t id) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return {};
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int i = 3; i < 22 && fields >> field; ++i) {
    }
    Task task{line.substr(open + 1, close - open - 1)};
    fields >> task.started;
    return task;
}

uint32_t noteOwnTask(void* argument) {
    auto* own = static_cast<std::pair<pid_t, Task>*>(argument);
    own->first = pid_t(syscall(SYS_gettid));
    own->second = taskOfId(own->first);
    return 0;
}

// Runs the current test again in a new pid namespace (as root, or through a user namespace where
// root may not make one), where it is process 1 and /proc is the namespace's own (the machine's
// names its threads by their ids there): its exit status and what it wrote, or -1 when no
// namespace could be had.
int runInOwnPidNamespace(std::string* output) {
    // Root of a user namespace keeps its rights there across the exec.
    const std::string uidMap = "0 " + std::to_string(getuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(getgid()) + " 1";
    return tovtest::runAgain(
        kInOwnPidNamespace, {}, output,
        [&] {
            if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
                if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) return false;
                writeWhole("/proc/self/setgroups", "deny");
                writeWhole("/proc/self/uid_map", uidMap);
                writeWhole("/proc/self/gid_map", gidMap);
            }
            return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        },
        [] { return mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0; });
}

}  // namespace

// The kernel hands an ended thread's id to the next threads once the ids come round (pid_max), in
// this process too: a wait on the ended thread must not wait for the one that got its id. The test
// runs in a pid namespace of its own, whose last id handed out is its own to set: the next thread
// gets the ended one's id once the kernel has let it go, while the machine's pid counter (set, or
// cycled round by thousands of thread starts, it gave recent pids again to every process) is left
// alone.
TEST(PlatformThreads, WaitOnAnEndedThreadIgnoresAThreadGivenItsKernelId) {
    if (!tovtest::runningAgain(kInOwnPidNamespace)) {
        std::string output;
        const int status = runInOwnPidNamespace(&output);
        if (status < 0) GTEST_SKIP() << "no pid namespace to be had";
        EXPECT_TRUE(tovtest::passedAlone(status, output)) << output;
        return;
    }
    ASSERT_EQ(getpid(), 1) << "not in a pid namespace of its own";
    std::pair<pid_t, Task> own{0, {}};
    PalThreadHandle ended;
    uint32_t id;
    ASSERT_EQ(palThreadBegin(nullptr, noteOwnTask, &own, 0, &ended, &id), TCS_RESULT_OK);
    ASSERT_EQ(palThreadWaitFor(ended, PAL_INFINITE), TCS_RESULT_OK);
    const pid_t target = own.first;
    ASSERT_NE(target, 0);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder;
    // The kernel's start times count 10 ms ticks: an id that comes round sooner than any natural round
    // could is not told apart, so the next holder starts a tick or two later.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The wait ends once the kernel no longer shows the thread, but it lets go of the id a moment
    // later, which a loaded machine may stretch to seconds; and any thread of the process started
    // meanwhile may take the id first. Each try hands out the id again, until one of ours gets it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
    std::ostringstream lastTry;
    for (;;) {
        std::ofstream lastId("/proc/sys/kernel/ns_last_pid");
        lastId << target - 1;
        lastId.close();
        ASSERT_FALSE(lastId.fail()) << "the namespace's last id cannot be set";
        std::promise<pid_t> got;
        std::future<pid_t> gotIt = got.get_future();
        std::thread candidate([&got, released, target] {
            const pid_t self = pid_t(syscall(SYS_gettid));
            got.set_value(self);
            if (self == target) released.wait();
        });
        const pid_t given = gotIt.get();
        if (given == target) {
            holder = std::move(candidate);
            break;
        }
        candidate.join();
        const Task held = taskOfId(target);
        lastTry.str("");
        lastTry << "the last thread started got the id " << given << ", while ";
        if (held.started == 0) {
            lastTry << "the kernel showed no thread of id " << target << " (it had yet to let the id go)";
        } else if (held.started == own.second.started) {
            lastTry << "the ended thread still held it (the wait returned before the kernel let it go)";
        } else {
            lastTry << "thread '" << held.name << "' (started at tick " << held.started << ") held it";
        }
        if (std::chrono::steady_clock::now() >= giveUp) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(holder.joinable()) << "no thread got the id " << target << " of the ended thread (started at tick "
                                   << own.second.started << ") within " << tovtest::kHangMs << " ms: " << lastTry.str();
    EXPECT_EQ(palThreadWaitFor(ended, 0), TCS_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(ended, 2000), TCS_RESULT_OK);
    release.set_value();
    holder.join();
    EXPECT_EQ(palThreadFree(ended), TCS_RESULT_OK);
}

TEST(PlatformThreads, WaitForTimesOutOnARunningThreadAndKillEndsIt) {
    PalEvent* gate = palEventAlloc(1, 0, nullptr);
    PalThreadHandle handle;
    uint32_t id;
    ASSERT_EQ(palThreadBegin(nullptr, waitForEvent, gate, 0, &handle, &id), TCS_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(handle, 0), TCS_RESULT_TIMEOUT);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(palThreadWaitFor(handle, 5), TCS_RESULT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
    palEventSet(gate);
    EXPECT_EQ(palThreadWaitFor(handle, tovtest::kHangMs), TCS_RESULT_OK);
    palEventFree(gate);
    EXPECT_EQ(palThreadFree(handle), TCS_RESULT_OK);  // a thread keeps its id until its handle is freed

    ASSERT_EQ(palThreadBegin(nullptr, sleepLong, nullptr, 0, &handle, &id), TCS_RESULT_OK);
    EXPECT_EQ(palThreadKill(handle), TCS_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(handle, tovtest::kHangMs), TCS_RESULT_OK);
    EXPECT_EQ(palThreadKill(handle), TCS_RESULT_OK);  // already ended: nothing is signalled
    EXPECT_EQ(palThreadFree(handle), TCS_RESULT_OK);

    // Killed inside an event wait: the event stays usable for everyone else.
    gate = palEventAlloc(0, 0, nullptr);
    ASSERT_EQ(palThreadBegin(nullptr, waitForEvent, gate, 0, &handle, &id), TCS_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(handle, 2), TCS_RESULT_TIMEOUT);
    EXPECT_EQ(palThreadKill(handle), TCS_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(handle, tovtest::kHangMs), TCS_RESULT_OK);
    EXPECT_EQ(palEventSet(gate), TCS_RESULT_OK);
    EXPECT_EQ(palEventWaitFor(gate, 0), TCS_RESULT_OK);
    EXPECT_EQ(palEventFree(gate), TCS_RESULT_OK);
    EXPECT_EQ(palThreadFree(handle), TCS_RESULT_OK);
}

TEST(PlatformThreads, ThreadEndEndsTheCallingThread) {
    std::atomic<int> flag{0};
    PalThreadHandle handle;
    uint32_t id;
    ASSERT_EQ(palThreadBegin(nullptr, endEarly, &flag, 0, &handle, &id), TCS_RESULT_OK);
    EXPECT_EQ(palThreadWaitFor(handle, tovtest::kHangMs), TCS_RESULT_OK);
    EXPECT_EQ(flag.load(), 1);
    EXPECT_EQ(palThreadFree(handle), TCS_RESULT_OK);
}

TEST(PlatformThreads, IdentityOfTheCallingThreadAndProcess) {
    PalThreadHandle self = palCurrentThreadId();
    EXPECT_TRUE(palIsCurrentThread(self, nullptr));
    EXPECT_TRUE(palIsCurrentThread(uint32_t(self), nullptr));
    bool other = true;
    std::thread([&] { other = palIsCurrentThread(self, nullptr); }).join();
    EXPECT_FALSE(other);
    EXPECT_TRUE(palProcessExists(palCurrentProcessId()));
    EXPECT_EQ(palTimerStart(), TCS_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(palTimerStop(nullptr), TCS_RESULT_BAD_PARAM);
}

TEST(PlatformMutex, RecursiveTimedAndNullHandles) {
    PalMutexHandle mutex = palMutexAlloc(nullptr, 0);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(palMutexAcquire(mutex, 0), TCS_RESULT_OK);
    EXPECT_EQ(palMutexAcquire(mutex, 0), TCS_RESULT_OK);  // recursive: at once
    TcsResult fromOther = TCS_RESULT_OK;
    std::thread([&] { fromOther = palMutexAcquire(mutex, 5); }).join();
    EXPECT_EQ(fromOther, TCS_RESULT_TIMEOUT);
    EXPECT_EQ(palMutexRelease(mutex), TCS_RESULT_OK);
    EXPECT_EQ(palMutexRelease(mutex), TCS_RESULT_OK);
    std::thread([&] {
        fromOther = palMutexAcquire(mutex, 5);
        palMutexRelease(mutex);
    }).join();
    EXPECT_EQ(fromOther, TCS_RESULT_OK);
    EXPECT_EQ(palMutexFree(mutex), TCS_RESULT_OK);

    EXPECT_EQ(palMutexAcquire(nullptr, 0), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palMutexRelease(nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palMutexFree(nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palCriticalSectionInitialize(nullptr), TCS_RESULT_BAD_PARAM);
    PalMutexHandle section = nullptr;
    EXPECT_EQ(palCriticalSectionInitialize(&section), TCS_RESULT_OK);
    EXPECT_EQ(palCriticalSectionAcquire(section), TCS_RESULT_OK);
    EXPECT_EQ(palCriticalSectionAcquire(section), TCS_RESULT_OK);
    EXPECT_EQ(palCriticalSectionRelease(section), TCS_RESULT_OK);
    EXPECT_EQ(palCriticalSectionRelease(section), TCS_RESULT_OK);
    EXPECT_EQ(palCriticalSectionFree(section), TCS_RESULT_OK);
}

TEST(PlatformEvent, UnnamedWaitsAndResets) {
    struct Case {
        uint32_t manualReset;
        bool stillSetAfterWait;
    };
    for (auto [manual, stays] : std::initializer_list<Case>{{0, false}, {1, true}}) {
        PalEvent* event = palEventAlloc(manual, 0, nullptr);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(palEventName(event), nullptr);
        EXPECT_EQ(palEventWaitFor(event, 0), TCS_RESULT_TIMEOUT);
        EXPECT_EQ(palEventWaitFor(event, 3), TCS_RESULT_TIMEOUT);
        EXPECT_EQ(palEventSet(event), TCS_RESULT_OK);
        EXPECT_EQ(palEventWaitFor(event, 0), TCS_RESULT_OK);
        EXPECT_EQ(palEventWaitFor(event, 0), stays ? TCS_RESULT_OK : TCS_RESULT_TIMEOUT) << manual;
        EXPECT_EQ(palEventReset(event), TCS_RESULT_OK);
        EXPECT_EQ(palEventWaitFor(event, 0), TCS_RESULT_TIMEOUT);
        EXPECT_EQ(palEventFree(event), TCS_RESULT_OK);
    }
    PalEvent* initiallySet = palEventAlloc(0, 1, nullptr);
    EXPECT_EQ(palEventWaitFor(initiallySet, 0), TCS_RESULT_OK);
    palEventFree(initiallySet);
    EXPECT_EQ(palEventSet(nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palEventReset(nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palEventWaitFor(nullptr, 0), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palEventFree(nullptr), TCS_RESULT_INVALID_HANDLE);
}

// The waiters wait without a limit, so a slow machine cannot let both time out before the set; a
// set that released one and stayed pending shows in the test's own look at the event.
TEST(PlatformEvent, AutoResetReleasesExactlyOneOfTwoWaiters) {
    PalEvent* event = palEventAlloc(0, 0, nullptr);
    std::atomic<int> released{0};
    auto waiter = [&] {
        if (palEventWaitFor(event, PAL_INFINITE) == TCS_RESULT_OK) released++;
    };
    std::thread a(waiter), b(waiter);
    palEventSet(event);
    for (int i = 0; i < tovtest::kHangMs && released.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(palEventWaitFor(event, 0), TCS_RESULT_TIMEOUT);  // taken by the one it released
    EXPECT_EQ(released.load(), 1);
    palEventSet(event);  // the other one
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 2);
    palEventFree(event);
}
