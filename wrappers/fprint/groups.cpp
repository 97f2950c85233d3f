// Sensor groups: every attached sensor opened and armed together, the first print wins, sensors that
// arrive later are opened from the client's event callback and removed ones are closed in the background.
#include "wrappers/fprint/tfs.h"

#include "apps/shared/calls.h"
#include "platform/clock.h"
#include "platform/memory.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <syslog.h>
#include <vector>

extern "C" {
int _PRINT_MSG_ = 1;
int _PRINT_RESULTS_ = 1;
}

static_assert(sizeof(GroupSensorEntry) <= 320, "the entry record a sample application allocates");

namespace {

std::atomic<uint32_t> sensorsDetected{0};
std::atomic<uint32_t> sensorsCount{0};
std::atomic<uint32_t> allInitializedSensors{0};

constexpr uint32_t kLedReadyForSwipe = 23;
constexpr uint32_t kLedIdle = 28;
constexpr uint32_t kEnumWaitMs = 60000;
constexpr uint32_t kAbortWaitMs = 2000;
constexpr size_t kDebugNameSize = 260;

AppLastError* lastErrorOf(SensorGroup* group) { return group->context != nullptr ? &group->context->lastError : nullptr; }
AppLastError* lastErrorOf(GroupSensorEntry* entry) {
    return entry->context != nullptr ? &entry->context->lastError : nullptr;
}

void checkSignature(const AppContext* context) {
    if (context != nullptr && context->signature != TFS_CONTEXT_SIGNATURE) {
        fprintf(stderr, "INVALID TSS_CTX_SIGNATURE(%p:%x)\n", static_cast<const void*>(context), context->signature);
    }
}

void decrementToZero(std::atomic<uint32_t>& counter) {
    uint32_t n = counter.load();
    while (n > 0 && !counter.compare_exchange_weak(n, n - 1)) {
    }
}

bool isLive(const GroupSensorEntry* entry) { return entry->removed == 0; }

// An entry's image changes hands whole: a capture's completion (on the events thread, without the
// group's lock) and the capture that releases the losers' prints both take it, so each print is
// destroyed once, by whoever took it.
TcsHandle swapImage(GroupSensorEntry* entry, TcsHandle image) {
    return __atomic_exchange_n(&entry->image, image, __ATOMIC_ACQ_REL);
}

template <typename Fn>
void forEachEntry(SensorGroup* group, Fn&& fn) {
    for (PalListEntry* e = group->entries.next; e != &group->entries;) {
        PalListEntry* next = e->next;
        if (!fn(PAL_LIST_RECORD(e, GroupSensorEntry, links))) return;
        e = next;
    }
}

// The group's entries and the new ones whose sensor is being opened; under the group's lock.
template <typename Fn>
void forEachKnownEntry(SensorGroup* group, Fn&& fn);

void lowerCopy(char* out, const char* id) {
    size_t i = 0;
    for (; id[i] != '\0' && i < TFS_SENSOR_ID_MAX; ++i) out[i] = char(std::tolower(static_cast<unsigned char>(id[i])));
    out[i] = '\0';
}

void freeEntry(GroupSensorEntry* entry) {
    if (entry->lock != nullptr) palCriticalSectionFree(entry->lock);
    if (entry->event != nullptr) palEventFree(entry->event);
    if (entry->image != 0) tcsHandleDestroy(entry->image);
    palRealFree(entry);
}

// A capture the service refused. On a sensor that came ready without a secure session the call's
// own result says nothing of why (the service refuses with whatever its stack answers): the reason,
// and what to do, go into the last error and the system log instead.
void reportCaptureFailure(GroupSensorEntry* entry, TcsResult result, const char* call) {
    AppLastError* error = lastErrorOf(entry);
    if (entry->readyStatus != TCS_RESULT_READY_NO_SECURE_SESSION) {
        TFS_ERROR_REPORT(error, result, call);
        return;
    }
    const std::string message = std::string(call) + " (" + std::to_string(result) + "): sensor " + entry->sensorId +
                                " is not paired with this host (ready without a secure session); pair it (sensor "
                                "setowner -doinit), then restart the service";
    syslog(LOG_WARNING, "%s\n", message.c_str());
    TFS_ERROR_REPORT(error, TCS_RESULT_READY_NO_SECURE_SESSION, message.c_str());
}

EventCallback sensorHandlerOf(const AppContext* context) {
    return context != nullptr && context->sensorEventHandler != nullptr ? context->sensorEventHandler
                                                                        : GroupSensorEventsHandler;
}

struct ArrivalRecord {
    SensorGroup* group;
    GroupSensorEntry* entry;
    uint32_t link;
};

// What works on a group besides its owner: the client event callback while it runs and the threads
// it starts for sensors that arrive while the group is open (one of which may wait a minute for its
// sensor to arm). Closing the group's sensors ends their waits and waits for them to leave; tearing
// the group down also keeps new ones out until the group is gone. (A tear-down that went on without
// them freed the group under a thread that was still opening a sensor for it.)
class GroupWorkers {
public:
    // False when the group is being torn down: nothing may start on it.
    bool enter(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        Record& record = records_[group];
        if (record.closed) return false;
        ++record.running;
        return true;
    }

    void leave(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        leaveLocked(group);
    }

    // A framework call that waits on the device's group: the group, or null when the device has none
    // or its calls are being ended. The device's group is read here, under the lock that detaching and
    // forgetting it take: a call that started as tfs_dev_exit ended found the group freed under it.
    SensorGroup* enterCall(TfsDevice* device) {
        std::lock_guard<std::mutex> hold(mutex_);
        SensorGroup* group = __atomic_load_n(&device->group, __ATOMIC_ACQUIRE);
        if (group == nullptr || live_.count(group) == 0 || group->context == nullptr) return nullptr;
        Record& record = records_[group];
        if (record.closed || record.ending) {
            dropIfIdle(records_.find(group));
            return nullptr;
        }
        ++record.calls;
        return group;
    }

    // The device lets go of its group: no call of the device enters it from now on.
    void detach(TfsDevice* device) {
        std::lock_guard<std::mutex> hold(mutex_);
        __atomic_store_n(&device->group, nullptr, __ATOMIC_RELEASE);
    }

    void born(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        live_.insert(group);
    }

    void leaveCall(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = records_.find(group);
        if (found == records_.end()) return;
        if (found->second.calls > 0) --found->second.calls;
        dropIfIdle(found);
        changed_.notify_all();
    }

    // Sleeps up to ms; true (at once) when the group's calls are told to end.
    bool pauseCall(const SensorGroup* group, uint32_t ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return callsEnding(group); });
    }

    bool callsEnding(const SensorGroup* group) {
        auto found = records_.find(group);
        return found != records_.end() && found->second.ending;
    }

    bool ending(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        return callsEnding(group);
    }

    // New entries whose sensor is being opened, linked only once it is: a removal or a second ready
    // event that comes meanwhile must find them. Called under the group's lock.
    void addOpening(const SensorGroup* group, GroupSensorEntry* entry) {
        std::lock_guard<std::mutex> hold(mutex_);
        opening_.emplace(group, entry);
    }
    void removeOpening(const SensorGroup* group, GroupSensorEntry* entry) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto range = opening_.equal_range(group);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == entry) {
                opening_.erase(it);
                return;
            }
        }
    }
    std::vector<GroupSensorEntry*> opening(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<GroupSensorEntry*> found;
        auto range = opening_.equal_range(group);
        for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
        return found;
    }

    // Tells the group's calls to end and waits up to ms for them to leave; none starts from now on.
    bool endCalls(const SensorGroup* group, uint32_t ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        Record& record = records_[group];
        record.ending = true;
        changed_.notify_all();
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return record.calls == 0; });
    }

    bool stopping(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = records_.find(group);
        return found != records_.end() && found->second.stopping;
    }

    // Sleeps up to ms; true (at once) when the group's workers are told to stop.
    bool pause(const SensorGroup* group, uint32_t ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            auto found = records_.find(group);
            return found != records_.end() && found->second.stopping;
        });
    }

    // Tells the group's workers to stop and waits until all have left (up to ms; false when one is
    // still at work then, held up by the service, and is told to stop). Closed, the group takes no
    // new ones until forget().
    bool stopAll(const SensorGroup* group, bool close, uint32_t ms = PAL_INFINITE) {
        std::unique_lock<std::mutex> hold(mutex_);
        Record& record = records_[group];  // a map's elements stay where they are
        record.stopping = true;
        record.closed = record.closed || close;
        changed_.notify_all();
        auto left = [&] { return record.running == 0; };
        if (ms == PAL_INFINITE) {
            changed_.wait(hold, left);
        } else if (!changed_.wait_for(hold, std::chrono::milliseconds(ms), left)) {
            return false;
        }
        record.stopping = false;
        dropIfIdle(records_.find(group));
        hold.unlock();
        waitForThreads(group);
        return true;
    }

    // No call and no worker is inside the group.
    bool idle(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = records_.find(group);
        return found == records_.end() || (found->second.running == 0 && found->second.calls == 0);
    }

    // The group is gone (its state says so before this): a callback that still comes sees that.
    void forget(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        records_.erase(group);
        live_.erase(group);
    }

    // Runs work on a thread of its own, as one of the group's workers; false when the group is being
    // torn down or no thread can be had (the work is then not done). Its thread is waited for until it
    // has left, not only until the work is done: a framework that unloads the library once the group
    // is gone must find none of its threads still on its way out through it.
    template <typename Work>
    bool start(const SensorGroup* group, Work work) {
        reap();
        auto* job = new (std::nothrow) Job{this, group, std::function<void()>(std::move(work))};
        if (job == nullptr || !enter(group)) {
            delete job;
            return false;
        }
        // Held until the handle is kept, so that a tear-down cannot miss a thread that leaves at once.
        std::lock_guard<std::mutex> hold(mutex_);
        PalThreadHandle thread = 0;
        uint32_t id = 0;
        if (palThreadBegin(nullptr, runJob, job, 0, &thread, &id) != TCS_RESULT_OK) {
            delete job;
            leaveLocked(group);
            return false;
        }
        threads_.emplace_back(group, thread);
        return true;
    }

    // Waits until the group's threads begun by start have left; with stopAll first, their work is over.
    void waitForThreads(const SensorGroup* group) {
        std::vector<PalThreadHandle> leaving;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (size_t i = 0; i < threads_.size();) {
                if (threads_[i].first == group) {
                    leaving.push_back(threads_[i].second);
                    threads_[i] = threads_.back();
                    threads_.pop_back();
                } else {
                    ++i;
                }
            }
        }
        for (PalThreadHandle thread : leaving) {
            palThreadWaitFor(thread, PAL_INFINITE);
            palThreadFree(thread);
        }
    }

private:
    void leaveLocked(const SensorGroup* group) {
        auto found = records_.find(group);
        if (found == records_.end()) return;
        Record& record = found->second;
        if (record.running > 0) --record.running;
        dropIfIdle(found);
        changed_.notify_all();
    }

    template <typename Iterator>
    void dropIfIdle(Iterator found) {
        const Record& record = found->second;
        if (record.running == 0 && record.calls == 0 && !record.stopping && !record.closed && !record.ending) {
            records_.erase(found);
        }
    }

    struct Job {
        GroupWorkers* workers;
        const SensorGroup* group;
        std::function<void()> work;
    };

    static uint32_t runJob(void* argument) {
        std::unique_ptr<Job> job(static_cast<Job*>(argument));
        job->work();
        GroupWorkers* workers = job->workers;
        const SensorGroup* group = job->group;
        job.reset();
        workers->leave(group);
        return 0;
    }

    // Frees the handles of threads that have already left.
    void reap() {
        std::lock_guard<std::mutex> hold(mutex_);
        for (size_t i = 0; i < threads_.size();) {
            if (palThreadWaitFor(threads_[i].second, 0) == TCS_RESULT_OK) {
                palThreadFree(threads_[i].second);
                threads_[i] = threads_.back();
                threads_.pop_back();
            } else {
                ++i;
            }
        }
    }

    struct Record {
        uint32_t running = 0;
        uint32_t calls = 0;   // framework calls waiting on the group
        bool stopping = false;
        bool closed = false;
        bool ending = false;  // its calls are told to end: the device is being released
    };
    std::vector<std::pair<const SensorGroup*, PalThreadHandle>> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const SensorGroup*, Record> records_;
    std::set<const SensorGroup*> live_;  // initialised and not yet uninitialised
    std::multimap<const SensorGroup*, GroupSensorEntry*> opening_;
};

GroupWorkers& workers() {
    static GroupWorkers* instance = new GroupWorkers;  // never destroyed: threads may outlive main
    return *instance;
}

template <typename Fn>
void forEachKnownEntry(SensorGroup* group, Fn&& fn) {
    bool more = true;
    forEachEntry(group, [&](GroupSensorEntry* entry) { return more = fn(entry); });
    if (!more) return;
    for (GroupSensorEntry* entry : workers().opening(group)) {
        if (!fn(entry)) return;
    }
}

// Takes an entry's sensor callback off and closes its sensor (on a thread of its own when asked, so
// that an event handler is not held): the entry is the callback's user data and is freed or reset
// next, so its callback must be gone first; dropping the handle instead left it registered.
void releaseSensor(GroupSensorEntry* entry, const SensorGroup* closeInBackgroundFor) {
    const TcsHandle sensor = entry->sensor;
    entry->sensor = 0;
    if (sensor == 0) return;
    tcsSensorEventsRemoveCallback(sensor, sensorHandlerOf(entry->context), entry);
    // As one of the group's workers, so that closing the group waits for it. Closed here when the
    // group is being torn down or no thread can be had.
    if (closeInBackgroundFor != nullptr && workers().start(closeInBackgroundFor, [sensor] { tcsSensorClose(sensor); })) {
        return;
    }
    tcsSensorClose(sensor);
}

// A result of this file's own: the wait ended because the group's sensors are being closed.
constexpr TcsResult kGroupClosing = TCS_RESULT_CANCEL;

TcsResult waitForCaptureStart(GroupSensorEntry* entry, uint32_t timeoutMs, const SensorGroup* group) {
    const uint32_t start = palGetTickCount();
    for (;;) {
        if (entryFlag(entry->armed) != 0) {
            if (_PRINT_MSG_) printf("The newly plugged sensor ready for swipe.\n");
            return TCS_RESULT_OK;
        }
        if (palGetTickCount() - start > timeoutMs) {
            TFS_INFO(lastErrorOf(entry), TFS_RESULT_WAIT_TIMEOUT, "Timeout waiting for capture start");
            return TFS_RESULT_WAIT_TIMEOUT;
        }
        if (group == nullptr) {
            palSleep(100);
        } else if (workers().pause(group, 100)) {
            return kGroupClosing;
        }
    }
}

}  // namespace

extern "C" {

TcsResult GroupInitInfo(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    palListInit(&group->entries);
    TcsResult result = palCriticalSectionInitialize(&group->lock);
    if (result != TCS_RESULT_OK) return result;
    group->state = 1;
    workers().born(group);
    return TCS_RESULT_OK;
}

TcsResult GroupUnInitInfo(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    if (group->state == 0) return TFS_RESULT_GROUP_NOT_INITIALIZED;
    workers().stopAll(group, true);
    palCriticalSectionAcquire(group->lock);
    forEachEntry(group, [](GroupSensorEntry* entry) {
        releaseSensor(entry, nullptr);  // a set-up that failed left it open
        palListRemove(&entry->links);
        freeEntry(entry);
        return true;
    });
    palCriticalSectionRelease(group->lock);
    palCriticalSectionFree(group->lock);
    group->lock = nullptr;
    palListInit(&group->entries);
    group->state = 0;
    sensorsCount = 0;
    sensorsDetected = 0;
    workers().forget(group);
    return TCS_RESULT_OK;
}

uint32_t GroupSize(void) { return sensorsCount.load(); }

TcsResult GroupSensorsEnumAndInit(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    uint32_t lastSeen = sensorsDetected;
    uint32_t deadline = palGetTickCount() + kEnumWaitMs;
    for (;;) {
        if (int32_t(palGetTickCount() - deadline) > 0) break;
        palSleep(100);
        // A service that died or stopped during the wait sends no sensor: waiting on held the
        // set-up for the whole minute.
        if (const TcsResult gone = tcsFPClientServiceGone(); gone != TCS_RESULT_OK) {
            if (gone == TOV_RESULT_SERVICE_STOPPED) {
                TFS_INFO(lastErrorOf(group), gone, "Fingerprint operation failed due to Service stop.");
            } else {
                TFS_ERROR_REPORT(lastErrorOf(group), gone, "The service went away while waiting for sensors.");
            }
            return gone;
        }
        uint32_t detected = sensorsDetected;
        if (detected != 0 && detected == sensorsCount && detected == lastSeen) break;
        if (detected != lastSeen) {
            deadline += 100;
            lastSeen = detected;
        }
    }
    const uint32_t detected = sensorsDetected;
    const uint32_t ready = sensorsCount;
    if (detected == 0) {
        TFS_INFO(lastErrorOf(group), TFS_RESULT_WAIT_TIMEOUT, "Timed out waiting for any sensor to arrive.");
        return TFS_RESULT_WAIT_TIMEOUT;
    }
    if (ready == 0) {
        TFS_INFO(lastErrorOf(group), TFS_RESULT_WAIT_TIMEOUT, "Failed to initialize any of the available sensors.");
        return TFS_RESULT_WAIT_TIMEOUT;
    }
    if (ready < detected && _PRINT_MSG_) {
        printf("\nWARNING: %u out of %u detected sensors are failed to be initialized.\n", detected - ready, detected);
        printf("\nTest will continue with those initialized properly.\n");
    }
    return TCS_RESULT_OK;
}

TcsResult GroupOpenSingleSensor(SensorGroup* group, GroupSensorEntry* entry) {
    if (group == nullptr || entry == nullptr || group->context == nullptr) return TCS_RESULT_NULL_POINTER;
    AppContext* context = group->context;
    AppLastError* error = &context->lastError;
    // The open works on its own copies and hands the sensor to the entry under the group's lock:
    // the sensor's removal, and its return (which resets the entry in place), come on the event
    // threads while the service answers. An open the entry no longer wants closes its sensor.
    char id[sizeof entry->sensorId];
    palCriticalSectionAcquire(group->lock);
    const bool live = isLive(entry);
    const uint32_t generation = entry->generation;
    std::memcpy(id, entry->sensorId, sizeof id);
    palCriticalSectionRelease(group->lock);
    if (!live) return TCS_RESULT_OK;
    const EventCallback handler = sensorHandlerOf(context);
    TcsHandle sensor = 0;
    bool registered = false;
    auto letGo = [&] {
        if (registered) tcsSensorEventsRemoveCallback(sensor, handler, entry);
        if (sensor != 0) tcsSensorClose(sensor);
    };
    auto failed = [&](TcsResult result, const char* message) {
        letGo();
        TFS_ERROR_REPORT(error, result, message);
        if (IsSensorRemovalError(int(result))) GroupSensorRemoved(group, id);
        return result;
    };
    TcsResult result = tcsSensorOpenA(context->client, id, &sensor);
    if (result != TCS_RESULT_OK) {
        sensor = 0;
        return failed(result, "tcsSensorOpen failed");
    }
    result = tcsSensorEventsAddCallback(sensor, handler, entry);
    if (result != TCS_RESULT_OK) return failed(result, "tcsSensorEventsAddCallback failed");
    registered = true;
    DeviceInfoRecord info{};
    result = tcsSensorGetDeviceInfo(sensor, &info);
    if (result != TCS_RESULT_OK) return failed(result, "tcsSensorGetDeviceInfo failed");
    tcsSensorLEDSetEvent(sensor, kLedIdle);
    palCriticalSectionAcquire(group->lock);
    if (!isLive(entry) || entry->generation != generation) {
        palCriticalSectionRelease(group->lock);
        letGo();
        return TCS_RESULT_OK;
    }
    entry->sensor = sensor;
    entry->hasFlash = info.flashSize != 0 ? 1 : 0;
    if (entry->event == nullptr) entry->event = palEventAlloc(0, 0, nullptr);
    const bool noEvent = entry->event == nullptr;
    palCriticalSectionRelease(group->lock);
    if (noEvent) TFS_ERROR_REPORT(error, 0, "palEventAlloc failed");
    return TCS_RESULT_OK;
}

TcsResult GroupSensorOpen(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    checkSignature(group->context);
    palCriticalSectionAcquire(group->lock);
    bool opened = false;
    TcsResult failure = TCS_RESULT_OK;
    forEachEntry(group, [&](GroupSensorEntry* entry) {
        TcsResult result = GroupOpenSingleSensor(group, entry);
        if (result != TCS_RESULT_OK) {
            if (isLive(entry)) {
                failure = result;
                return false;
            }
            clearAppLastError(lastErrorOf(group));
            return true;
        }
        if (!isLive(entry)) {
            clearAppLastError(lastErrorOf(group));
        } else {
            opened = true;
        }
        return true;
    });
    // Under the lock: the event threads read the state to decide whether an arriving sensor is opened.
    if (failure == TCS_RESULT_OK && opened) group->state = 2;
    palCriticalSectionRelease(group->lock);
    if (failure != TCS_RESULT_OK) return failure;
    if (!opened) {
        TFS_INFO(lastErrorOf(group), TFS_RESULT_NO_SENSORS, "No sensors found.");
        return TFS_RESULT_NO_SENSORS;
    }
    return TCS_RESULT_OK;
}

TcsResult GroupSensorClose(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    if (group->state < 2) {
        TFS_INFO(lastErrorOf(group), 0, "Invalid State");
        return TCS_RESULT_OK;
    }
    AppContext* context = group->context;
    EventCallback handler = context != nullptr && context->sensorEventHandler != nullptr ? context->sensorEventHandler
                                                                                        : GroupSensorEventsHandler;
    TcsResult last = TCS_RESULT_OK;
    // No sensor that arrives from now on is opened; those being opened are finished first (their
    // waits cut short), so that the walk below closes them too.
    palCriticalSectionAcquire(group->lock);
    group->state = 1;
    palCriticalSectionRelease(group->lock);
    workers().stopAll(group, false);
    palCriticalSectionAcquire(group->lock);
    forEachEntry(group, [&](GroupSensorEntry* entry) {
        if (!isLive(entry) || entry->sensor == 0) return true;
        TcsResult removed = tcsSensorEventsRemoveCallback(entry->sensor, handler, entry);
        if (removed != TCS_RESULT_OK) TFS_ERROR_REPORT(lastErrorOf(group), removed, "tcsSensorEventsRemoveCallback failed");
        if (entry->event != nullptr) palEventFree(entry->event);
        entry->event = nullptr;
        last = tcsSensorClose(entry->sensor);
        if (last != TCS_RESULT_OK) TFS_ERROR_REPORT(lastErrorOf(group), last, "tcsSensorClose failed");
        entry->sensor = 0;
        return true;
    });
    palCriticalSectionRelease(group->lock);
    return last;
}

TcsResult GroupGetFingerprintAsync(void* image, TcsResult status, void* context) {
    auto* entry = static_cast<GroupSensorEntry*>(context);
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    AppLastError* error = lastErrorOf(entry);
    const TcsHandle imageHandle = TcsHandle(reinterpret_cast<uintptr_t>(image));
    if (entry->sensor == 0 && status != TCS_RESULT_SENSOR_NOT_FOUND && status != 200) {
        TFS_INFO(error, TCS_RESULT_NULL_SENSOR_HANDLE, "pSensorCtx->hSensor is TCS_NULL");
        return TCS_RESULT_NULL_SENSOR_HANDLE;
    }
    if (entryFlag(entry->captureState) == 0) {
        setEntryFlag(entry->captureState, 1);
        setEntryFlag(entry->captureStatus, 0);
        tcsSensorLEDSetEvent(entry->sensor, kLedReadyForSwipe);
        char debugName[kDebugNameSize];
        const char* stem = entry->context != nullptr ? entry->context->debugFileName : nullptr;
        // Without a stem (the framework's path) the service gets no debug name rather than "(null)_01".
        const char* name = nullptr;
        if (stem != nullptr) {
            snprintf(debugName, sizeof debugName, "%s_%.2d", stem, int(entry->index));
            name = debugName;
        }
        CompletionCallback completion = entry->context != nullptr && entry->context->captureCompletion != nullptr
                                            ? entry->context->captureCompletion
                                            : GroupGetFingerprintAsync;
        TcsResult result = tcsSensorGetFingerprintAsyncA(entry->sensor, completion, entry, name);
        // Not started: nothing of this entry's runs that an abort could end.
        if (result != TCS_RESULT_OK) setEntryFlag(entry->captureState, 0);
        if (result == TOV_RESULT_SERVICE_STOPPED) {
            TFS_INFO(error, result, "Fingerprint operation failed due to Service stop.");
        } else if (result != TCS_RESULT_OK) {
            reportCaptureFailure(entry, result, "tcsSensorGetFingerprintAsync failed");
        }
        return result;
    }
    if (entryFlag(entry->captureState) == 1) {
        setEntryFlag(entry->captureState, 2);
        if (status == TCS_RESULT_OK) {
            // A print this entry delivered in an earlier capture that another sensor won is still
            // here; it goes now rather than staying registered with no owner.
            const TcsHandle old = swapImage(entry, imageHandle);
            if (old != 0 && old != imageHandle) tcsHandleDestroy(old);
        } else {
            if (imageHandle != 0) tcsHandleDestroy(imageHandle);
            // Cleared, an earlier print still here was lost.
            const TcsHandle old = swapImage(entry, 0);
            if (old != 0 && old != imageHandle) tcsHandleDestroy(old);
            if (status == 501) {
                setEntryFlag(entry->captureStatus, status);
                if (entry->event != nullptr) palEventSet(entry->event);
            } else if (IsSensorRemovalError(int(status))) {
                setEntryFlag(entry->captureStatus, status);
            } else if (status == TOV_RESULT_SERVICE_STOPPED) {
                TFS_INFO(error, status, "Fingerprint operation failed due to Service stop.");
                setEntryFlag(entry->captureStatus, status);
            } else {
                reportCaptureFailure(entry, status, "tcsGetFingerprintAsync failed");
                setEntryFlag(entry->captureStatus, status);
            }
        }
        // Set last: the waiting loops read the image and status once they see it.
        setEntryFlag(entry->gotPrint, 1);
        return status;
    }
    return TCS_RESULT_INVALID;
}

TcsResult GroupGetSingleFingerprint(GroupSensorEntry* entry) {
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    if (!isLive(entry)) return TCS_RESULT_OK;
    setEntryFlag(entry->captureState, 0);
    entry->timedOut = 0;
    setEntryFlag(entry->gotPrint, 0);
    const TcsHandle image = __atomic_load_n(&entry->image, __ATOMIC_ACQUIRE);
    TcsResult result = GroupGetFingerprintAsync(reinterpret_cast<void*>(uintptr_t(image)), 0, entry);
    if (result != TCS_RESULT_OK) {
        if (const TcsHandle image = swapImage(entry, 0); image != 0) tcsHandleDestroy(image);
    }
    return result;
}

TcsResult GroupWaitAllSensorsArmed(uint32_t timeoutMs, SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    const uint32_t start = palGetTickCount();
    for (;;) {
        uint32_t armed = 0;
        TcsResult failedStatus = TCS_RESULT_OK;
        palCriticalSectionAcquire(group->lock);
        forEachEntry(group, [&](GroupSensorEntry* entry) {
            if (!isLive(entry)) return true;
            failedStatus = entryFlag(entry->captureStatus);
            if (failedStatus != 0) return false;
            // A capture that ended with its print between two looks was armed and is disarmed
            // again by its end: counted by the flag alone, the wait outlived it for ever.
            if (entryFlag(entry->armed) != 0 || entryFlag(entry->gotPrint) != 0) ++armed;
            return true;
        });
        palCriticalSectionRelease(group->lock);
        if (failedStatus != TCS_RESULT_OK) {
            TFS_ERROR_REPORT(lastErrorOf(group), failedStatus, "Fingerprint capture failed to start.");
            return TFS_RESULT_WAIT_TIMEOUT;
        }
        if (palGetTickCount() - start > timeoutMs) {
            TFS_INFO(lastErrorOf(group), TFS_RESULT_WAIT_TIMEOUT, "Timeout waiting for fingerprint capture start");
            return TFS_RESULT_WAIT_TIMEOUT;
        }
        if (armed == GroupSize()) return TCS_RESULT_OK;
        if (workers().pauseCall(group, 100)) return kGroupClosing;
    }
}

TcsResult GroupRunServiceUntilTrue(uint32_t timeoutMs, SensorGroup* group, uint32_t exitOnDbSensorLoss) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    const uint32_t start = palGetTickCount();
    for (;;) {
        if (timeoutMs != 0 && palGetTickCount() - start > timeoutMs) {
            TFS_INFO(lastErrorOf(group), TFS_RESULT_WAIT_TIMEOUT, "Timed out waiting for a fingerprint.");
            return TFS_RESULT_WAIT_TIMEOUT;
        }
        if (exitOnDbSensorLoss != 0 && group->exitFlag != 0) return TFS_RESULT_DB_SENSOR_UNPLUGGED;
        palCriticalSectionAcquire(group->lock);
        if (palListIsEmpty(&group->entries)) {
            palCriticalSectionRelease(group->lock);
            TFS_INFO(lastErrorOf(group), TFS_RESULT_NO_SENSORS, "No sensors found.");
            return TFS_RESULT_NO_SENSORS;
        }
        bool live = false;
        GroupSensorEntry* winner = nullptr;
        forEachEntry(group, [&](GroupSensorEntry* entry) {
            const TcsResult status = entryFlag(entry->captureStatus);
            if (group->state == 3 && isLive(entry) && !IsSensorRemovalError(int(status))) {
                live = true;
                if (entryFlag(entry->gotPrint) != 0) {
                    winner = entry;
                    return false;
                }
            }
            GroupHandleSensorRemoval(status, group, entry->sensorId);
            return true;
        });
        if (winner != nullptr) {
            TcsResult status = entryFlag(winner->captureStatus);
            palCriticalSectionRelease(group->lock);
            return status;
        }
        palCriticalSectionRelease(group->lock);
        if (!live) {
            TFS_INFO(lastErrorOf(group), TFS_RESULT_NO_SENSORS, "No sensors found.");
            return TFS_RESULT_NO_SENSORS;
        }
        if (workers().pauseCall(group, 500)) return kGroupClosing;
    }
}

TcsResult GroupAbortFingerprint(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    TcsResult result = TCS_RESULT_INVALID;
    palCriticalSectionAcquire(group->lock);
    forEachEntry(group, [&](GroupSensorEntry* entry) {
        if (!isLive(entry) || entryFlag(entry->captureStatus) != 0) return true;
        if (entryFlag(entry->gotPrint) != 0) {
            setEntryFlag(entry->gotPrint, 0);
            result = TCS_RESULT_OK;
            return true;
        }
        // Only a capture this entry started is aborted. One whose start was refused (another
        // process captures on the sensor) has none, and its abort waited 2 s for a completion that
        // could not come.
        if (entryFlag(entry->captureState) != 1) return true;
        result = tcsSensorAbortFingerprint(entry->sensor);
        if (result != TCS_RESULT_OK) {
            TFS_ERROR_REPORT(lastErrorOf(group), result, "tcsSensorAbortFingerprint failed");
        } else if (entry->event != nullptr) {
            result = palEventWaitFor(entry->event, kAbortWaitMs);
        }
        return true;
    });
    group->state = 2;
    palCriticalSectionRelease(group->lock);
    return result;
}

TcsResult GroupGetFingerprint(GroupSensorEntry** outEntry, uint32_t timeoutMs, SensorGroup* group,
                              uint32_t exitOnDbSensorLoss) {
    if (outEntry == nullptr || group == nullptr) return TCS_RESULT_NULL_POINTER;
    *outEntry = nullptr;
    if (workers().ending(group)) return kGroupClosing;
    palCriticalSectionAcquire(group->lock);
    group->state = 3;
    if (palListIsEmpty(&group->entries)) {
        palCriticalSectionRelease(group->lock);
        GroupAbortFingerprint(group);
        return TCS_RESULT_INVALID;
    }
    bool started = false;
    TcsResult last = TCS_RESULT_OK;
    TcsResult stopped = TCS_RESULT_OK;
    forEachEntry(group, [&](GroupSensorEntry* entry) {
        if (!isLive(entry)) return true;
        setEntryFlag(entry->armed, 0);
        tcsSensorSetCapturePurpose(entry->sensor, group->context != nullptr ? group->context->capturePurpose : 0);
        last = GroupGetSingleFingerprint(entry);
        if (last == TCS_RESULT_OK) {
            started = true;
        } else if (!IsSensorRemovalError(int(last))) {
            stopped = last;
            return false;
        }
        return true;
    });
    palCriticalSectionRelease(group->lock);
    if (stopped != TCS_RESULT_OK || !started) {
        TcsResult result = stopped != TCS_RESULT_OK ? stopped : last;
        if (result == TCS_RESULT_OK) result = TFS_RESULT_NO_SENSORS;
        if (result != TOV_RESULT_SERVICE_STOPPED) GroupAbortFingerprint(group);
        return result;
    }
    const TcsResult armed = GroupWaitAllSensorsArmed(timeoutMs, group);
    if (armed == TFS_RESULT_WAIT_TIMEOUT || armed == kGroupClosing) {
        GroupAbortFingerprint(group);
        return armed;
    }
    if (_PRINT_MSG_) printf("\nWaiting for finger swipe ... \n");
    TcsResult result = GroupRunServiceUntilTrue(timeoutMs, group, exitOnDbSensorLoss);
    if (result == TCS_RESULT_OK) {
        // The prints of the sensors before the winner are taken out under the lock and released
        // after it. Destroyed in place, a completion that came meanwhile destroyed the same print
        // again, or left its own behind.
        std::vector<TcsHandle> losers;
        palCriticalSectionAcquire(group->lock);
        forEachEntry(group, [&](GroupSensorEntry* entry) {
            if (!isLive(entry)) return true;
            if (entryFlag(entry->gotPrint) != 0) {
                *outEntry = entry;
                return false;
            }
            if (const TcsHandle image = swapImage(entry, 0); image != 0) losers.push_back(image);
            return true;
        });
        palCriticalSectionRelease(group->lock);
        for (TcsHandle image : losers) tcsHandleDestroy(image);
    } else if (result == TOV_RESULT_SERVICE_STOPPED) {
        return result;
    }
    GroupAbortFingerprint(group);
    // A print that came as tear-down ended the group's calls is not the caller's: kept, it went into
    // a device record already released. It stays with its entry and goes with the group.
    if (result == TCS_RESULT_OK && workers().ending(group)) {
        *outEntry = nullptr;
        return kGroupClosing;
    }
    return result;
}

TcsResult GroupWaitForCaptureStart(GroupSensorEntry* entry, uint32_t timeoutMs) {
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    return waitForCaptureStart(entry, timeoutMs, nullptr);
}

uint32_t GroupIsSensorRemoved(TcsResult code) {
    return IsSensorRemovalError(int(code)) != 0 || code == TFS_RESULT_DB_SENSOR_UNPLUGGED || code == TFS_RESULT_NO_SENSORS
               ? 1
               : 0;
}

TcsResult GroupSensorRemoved(SensorGroup* group, const char* sensorId) {
    if (group == nullptr || sensorId == nullptr) return TCS_RESULT_NULL_POINTER;
    char id[TFS_SENSOR_ID_MAX + 1];
    lowerCopy(id, sensorId);
    TcsResult locked = palCriticalSectionAcquire(group->lock);
    if (locked != TCS_RESULT_OK) return locked;
    forEachKnownEntry(group, [&](GroupSensorEntry* entry) {
        if (!isLive(entry) || strncmp(entry->sensorId, id, TFS_SENSOR_ID_MAX) != 0) return true;
        if (_PRINT_MSG_) printf("Sensor %s unplugged\n", id);
        decrementToZero(sensorsCount);
        palCriticalSectionAcquire(entry->lock);
        entry->removed = 1;
        if (entry->databaseOnSensor != 0 || entry->databaseSensor != 0) {
            if (_PRINT_MSG_) {
                printf("The database sensor was unplugged. The application will exit. Press <ENTER> to exit...\n");
            }
            entry->databaseOnSensor = 0;
            entry->databaseSensor = 0;
            group->exitFlag = 1;
            _PRINT_MSG_ = 0;
            _PRINT_RESULTS_ = 0;
        }
        palCriticalSectionRelease(entry->lock);
        releaseSensor(entry, group);
        return false;
    });
    if (sensorsCount == 0 && group->state == 3) group->state = 2;
    return palCriticalSectionRelease(group->lock);
}

TcsResult GroupHandleSensorRemoval(TcsResult code, SensorGroup* group, const char* sensorId) {
    if (sensorId != nullptr && sensorId[0] != '\0' && IsSensorRemovalError(int(code))) {
        return GroupSensorRemoved(group, sensorId);
    }
    return TCS_RESULT_OK;
}

TcsResult GroupSensorEventsHandler(void* sensor, void* context, EventRecord* event) {
    auto* entry = static_cast<GroupSensorEntry*>(context);
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    if (sensor == nullptr) {
        TFS_INFO(lastErrorOf(entry), TCS_RESULT_NULL_SENSOR_HANDLE, "hSensor is TCS_NULL");
        return TCS_RESULT_NULL_SENSOR_HANDLE;
    }
    if (event == nullptr) {
        TFS_INFO(lastErrorOf(entry), TCS_RESULT_NULL_POINTER, "hEvent is TCS_NULL");
        return TCS_RESULT_NULL_POINTER;
    }
    const bool console = entry->context != nullptr && entry->context->consoleMode == 1 && _PRINT_MSG_;
    switch (tcsEventGetId(event)) {
    case TCS_SENSOR_EVENT_IMAGE_READY:
        if (tcsEventGetData(event) == nullptr) {
            setEntryFlag(entry->captureStatus, TCS_RESULT_NULL_POINTER);
            setEntryFlag(entry->armed, 0);
        }
        break;
    case TCS_SENSOR_EVENT_CAPTURE_DONE: setEntryFlag(entry->armed, 0); break;
    case TCS_SENSOR_EVENT_SWIPE_NOW: setEntryFlag(entry->armed, 1); break;
    case TCS_SENSOR_EVENT_FINGER_PRESENT:
        if (console) printf("\nFinger detected.");
        break;
    case TCS_SENSOR_EVENT_FINGER_REMOVED:
        if (console) printf("\nFinger removed.");
        break;
    default: break;
    }
    return TCS_RESULT_OK;
}

uint32_t GroupSystemEventsHandlerThread(void* argument) {
    auto* record = static_cast<ArrivalRecord*>(argument);
    SensorGroup* group = record->group;
    GroupSensorEntry* entry = record->entry;
    TcsResult result = TCS_RESULT_OK;
    palCriticalSectionAcquire(group->lock);
    const uint32_t state = group->state;
    const uint32_t generation = entry->generation;
    palCriticalSectionRelease(group->lock);
    if (state == 2 || state == 3) {
        const bool capturing = state == 3;
        result = GroupOpenSingleSensor(group, entry);
        if (result == TCS_RESULT_OK && capturing && !workers().stopping(group)) {
            result = GroupGetSingleFingerprint(entry);
            if (result == TCS_RESULT_OK) result = waitForCaptureStart(entry, 60000, group);
        }
    }
    // Cut short because the group's sensors are closing: linked as it is, it is closed with them.
    if (result == kGroupClosing) result = TCS_RESULT_OK;
    palCriticalSectionAcquire(group->lock);
    // A sensor that could not be opened is not in the group: its entry is kept as removed (a new one
    // linked so: its callback may have been registered with it as user data) until it comes back.
    if (result != TCS_RESULT_OK && isLive(entry) && entry->generation == generation) {
        entry->removed = 1;
        decrementToZero(sensorsCount);
    }
    if (record->link != 0) {
        workers().removeOpening(group, entry);
        palListInsertTail(&group->entries, &entry->links);
    }
    palCriticalSectionRelease(group->lock);
    palRealFree(record);
    return result;
}

// The client event callback's work, while it counts as one of the group's workers.
static TcsResult handleSystemEvent(void* client, SensorGroup* group, EventRecord* event) {
    if (group->state == 0) return TFS_RESULT_GROUP_NOT_INITIALIZED;
    AppContext* app = group->context;
    if (app == nullptr) return TCS_RESULT_NULL_POINTER;
    checkSignature(app);
    if (app->client == 0) {
        TFS_INFO(&app->lastError, TCS_RESULT_NULL_CLIENT_HANDLE, "pGCtx->hClient is TCS_NULL");
        return TCS_RESULT_NULL_CLIENT_HANDLE;
    }
    (void)client;
    if (event == nullptr) {
        TFS_INFO(&app->lastError, TCS_RESULT_NULL_POINTER, "hEvent is TCS_NULL");
        return TCS_RESULT_NULL_POINTER;
    }
    switch (tcsEventGetId(event)) {
    case TCS_SYSTEM_EVENT_SENSOR_ARRIVING: sensorsDetected += 1; break;
    case TCS_SYSTEM_EVENT_SENSOR_READY: {
        char* text = tcsEventGetDataStringA(event);
        if (text == nullptr) return TCS_RESULT_NULL_POINTER;
        const uint32_t readyStatus = tcsEventGetStatus(event);
        char id[TFS_SENSOR_ID_MAX + 1];
        lowerCopy(id, text);
        tcsEventFreeDataString(text);
        if (_PRINT_MSG_) printf("Sensor %s plugged.\n", id);
        palCriticalSectionAcquire(group->lock);
        GroupSensorEntry* entry = nullptr;
        forEachKnownEntry(group, [&](GroupSensorEntry* e) {
            if (strncmp(e->sensorId, id, TFS_SENSOR_ID_MAX) != 0) return true;
            entry = e;
            return false;
        });
        const bool isNew = entry == nullptr;
        if (!isNew && isLive(entry)) {
            // Already in the group: counted twice, the group waited for ever for an arming that
            // one sensor cannot give twice.
            palCriticalSectionRelease(group->lock);
            break;
        }
        sensorsCount += 1;
        if (isNew) {
            entry = static_cast<GroupSensorEntry*>(palRealMalloc(sizeof(GroupSensorEntry)));
            if (entry == nullptr) {
                palCriticalSectionRelease(group->lock);
                return TCS_RESULT_OUT_OF_MEMORY;
            }
            std::memset(entry, 0, sizeof(*entry));
            entry->index = ++allInitializedSensors;
        } else {
            // Reset in place under the group's lock: the entry stays linked and keeps its index.
            releaseSensor(entry, group);
            PalListEntry links = entry->links;
            const uint32_t index = entry->index;
            const uint32_t generation = entry->generation + 1;
            if (entry->lock != nullptr) palCriticalSectionFree(entry->lock);
            if (entry->event != nullptr) palEventFree(entry->event);
            if (entry->image != 0) tcsHandleDestroy(entry->image);
            std::memset(entry, 0, sizeof(*entry));
            entry->links = links;
            entry->index = index;
            entry->generation = generation;
        }
        entry->groupLock = &group->lock;
        std::memcpy(entry->sensorId, id, strlen(id) + 1);
        palCriticalSectionInitialize(&entry->lock);
        entry->enumerationCount = 1;
        entry->context = app;
        entry->readyStatus = readyStatus;
        if (group->state == 2 || group->state == 3) {
            auto* record = static_cast<ArrivalRecord*>(palRealMalloc(sizeof(ArrivalRecord)));
            if (record == nullptr) {
                palCriticalSectionRelease(group->lock);
                if (isNew) freeEntry(entry);
                return TCS_RESULT_OUT_OF_MEMORY;
            }
            *record = ArrivalRecord{group, entry, isNew ? 1u : 0u};
            if (isNew) workers().addOpening(group, entry);
            // Counted before it starts, so that a tear-down that comes next waits for it.
            if (!workers().start(group, [record] { GroupSystemEventsHandlerThread(record); })) {
                // No thread: the sensor stays unopened, its entry kept as removed until it comes back.
                palRealFree(record);
                entry->removed = 1;
                decrementToZero(sensorsCount);
                if (isNew) {
                    workers().removeOpening(group, entry);
                    palListInsertTail(&group->entries, &entry->links);
                }
            }
        } else if (isNew) {
            palListInsertTail(&group->entries, &entry->links);
        }
        palCriticalSectionRelease(group->lock);
        break;
    }
    case TCS_SYSTEM_EVENT_SENSOR_REMOVED: {
        decrementToZero(sensorsDetected);
        char* text = tcsEventGetDataStringA(event);
        if (text != nullptr) {
            GroupSensorRemoved(group, text);
            tcsEventFreeDataString(text);
        }
        break;
    }
    default: break;
    }
    return TCS_RESULT_OK;
}

TcsResult GroupSystemEventsHandler(void* client, void* context, EventRecord* event) {
    auto* group = static_cast<SensorGroup*>(context);
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    if (!workers().enter(group)) return TFS_RESULT_GROUP_NOT_INITIALIZED;
    const TcsResult result = handleSystemEvent(client, group, event);
    workers().leave(group);
    return result;
}

// The group this thread's framework call entered: tear-down that gave up waiting for the call
// detaches it from the device, and the call, going on, read the device's group as null.
thread_local SensorGroup* tEnteredGroup = nullptr;

SensorGroup* GroupCallEnter(TfsDevice* device) {
    SensorGroup* group = device != nullptr ? workers().enterCall(device) : nullptr;
    if (group != nullptr) tEnteredGroup = group;
    return group;
}

SensorGroup* GroupOfCall(TfsDevice* device) {
    if (tEnteredGroup != nullptr) return tEnteredGroup;
    return device != nullptr ? __atomic_load_n(&device->group, __ATOMIC_ACQUIRE) : nullptr;
}

void GroupDeviceDetach(TfsDevice* device) {
    if (device != nullptr) workers().detach(device);
}

void GroupCallLeave(SensorGroup* group) {
    if (group == nullptr) return;
    if (tEnteredGroup == group) tEnteredGroup = nullptr;
    workers().leaveCall(group);
}

TcsResult GroupEndCalls(SensorGroup* group, uint32_t ms) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    return workers().endCalls(group, ms) ? TCS_RESULT_OK : TCS_RESULT_TIMEOUT;
}

TcsResult GroupStopWorkers(SensorGroup* group, uint32_t ms) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    return workers().stopAll(group, true, ms) ? TCS_RESULT_OK : TCS_RESULT_TIMEOUT;
}

uint32_t GroupIsIdle(SensorGroup* group) { return group != nullptr && workers().idle(group) ? 1 : 0; }

TcsResult GroupSetDatabaseSensor(uint32_t timeoutMs, SensorGroup* group, uint32_t flashRequired) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    if (GroupSize() == 0) {
        TFS_INFO(lastErrorOf(group), TFS_RESULT_NO_SENSORS, "No sensors found.");
        return TFS_RESULT_NO_SENSORS;
    }
    if (group->state != 2) {
        TFS_INFO(lastErrorOf(group), TFS_RESULT_WRONG_GROUP_STATE, "Wrong group state");
        return TFS_RESULT_WRONG_GROUP_STATE;
    }
    GroupSensorEntry* chosen = nullptr;
    if (GroupSize() == 1) {
        if (!palListIsEmpty(&group->entries)) chosen = PAL_LIST_RECORD(group->entries.next, GroupSensorEntry, links);
        if (chosen == nullptr || !isLive(chosen)) {
            TFS_INFO(lastErrorOf(group), TFS_RESULT_NO_SENSORS, "No sensors found.");
            return TFS_RESULT_NO_SENSORS;
        }
    } else {
        printf("Swipe the sensor for storing database.\n");
        TcsResult result = GroupGetFingerprint(&chosen, timeoutMs, group, 0);
        if (result != TCS_RESULT_OK) return result;
        if (const TcsHandle image = swapImage(chosen, 0); image != 0) tcsHandleDestroy(image);
    }
    TcsResult result = TCS_RESULT_OK;
    palCriticalSectionAcquire(chosen->lock);
    if (flashRequired != 0 && chosen->hasFlash != 0) {
        chosen->databaseOnSensor = 1;
    } else {
        chosen->databaseSensor = 1;
        if (flashRequired != 0) result = TFS_RESULT_DB_SENSOR_NO_FLASH;
    }
    palCriticalSectionRelease(chosen->lock);
    group->exitFlag = 0;
    return result;
}

uint64_t GroupGetDBSensorHandle(SensorGroup* group, int any) {
    if (group == nullptr || group->state == 0) return 0;
    uint64_t handle = 0;
    palCriticalSectionAcquire(group->lock);
    forEachEntry(group, [&](GroupSensorEntry* entry) {
        if (!isLive(entry) || (any != 1 && entry->databaseOnSensor == 0)) return true;
        handle = entry->sensor;
        return false;
    });
    palCriticalSectionRelease(group->lock);
    return handle;
}

const char* GroupGetDBSensorID(SensorGroup* group) {
    if (group == nullptr || group->state == 0) return nullptr;
    const char* id = nullptr;
    palCriticalSectionAcquire(group->lock);
    forEachEntry(group, [&](GroupSensorEntry* entry) {
        if (!isLive(entry) || entry->databaseOnSensor == 0) return true;
        id = entry->sensorId;
        return false;
    });
    palCriticalSectionRelease(group->lock);
    return id;
}

TcsResult GroupSensorPrintVersion(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    if (GroupSize() == 0) return TFS_RESULT_NO_SENSORS;
    TcsResult result = TCS_RESULT_OK;
    palCriticalSectionAcquire(group->lock);
    forEachEntry(group, [&](GroupSensorEntry* entry) {
        if (!isLive(entry)) return true;
        char version[96] = {};
        result = tcsSensorGetVersionA(entry->sensor, version);
        if (result != TCS_RESULT_OK) {
            GroupHandleSensorRemoval(result, group, entry->sensorId);
            TFS_ERROR_REPORT(lastErrorOf(group), result, "tcsSensorGetVersion failed");
            return false;
        }
        if (_PRINT_MSG_) {
            printf("\nSensor : '%s'.\n", entry->sensorId);
            printf("\nSensor version: '%s'.\n", version);
        }
        return true;
    });
    palCriticalSectionRelease(group->lock);
    return result;
}

}  // extern "C"
