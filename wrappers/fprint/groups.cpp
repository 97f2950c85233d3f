// Sensor groups: every attached sensor opened and armed together, the first print wins, sensors that
// arrive later are opened from the client's event callback and removed ones are closed in the background.
// Who changes what, under which lock, is written in group_state.h.
#include "wrappers/fprint/tfs.h"

#include "apps/shared/calls.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "wrappers/fprint/group_state.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

extern "C" {
int _PRINT_MSG_ = 1;
int _PRINT_RESULTS_ = 1;
}

static_assert(sizeof(GroupSensorEntry) <= 320, "the entry record a sample application allocates");

namespace {

using namespace tovkit::group;

std::atomic<uint32_t> sensorsDetected{0};
std::atomic<uint32_t> sensorsCount{0};
std::atomic<uint32_t> allInitializedSensors{0};

constexpr uint32_t kLedIdle = 28;
constexpr uint32_t kEnumWaitMs = 60000;
constexpr uint32_t kAbortWaitMs = 2000;
constexpr uint32_t kArrivalArmWaitMs = 60000;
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

// In the capture under way: started by it (capture state 1, or 2 once its end came).
bool inCapture(const GroupSensorEntry* entry) { return isLive(entry) && entryFlag(entry->captureState) != 0; }

// An entry's image changes hands whole, under G: each print is destroyed once, by whoever took it.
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

// The group's entries and the new ones whose sensor is being opened; under G.
template <typename Fn>
void forEachKnownEntry(SensorGroup* group, Fn&& fn) {
    bool more = true;
    forEachEntry(group, [&](GroupSensorEntry* entry) { return more = fn(entry); });
    if (!more) return;
    for (GroupSensorEntry* entry : opening(group)) {
        if (!fn(entry)) return;
    }
}

// A new entry whose sensor was being opened joins the list; under G.
void linkIfOpening(SensorGroup* group, GroupSensorEntry* entry) {
    for (GroupSensorEntry* known : opening(group)) {
        if (known != entry) continue;
        removeOpening(group, entry);
        palListInsertTail(&group->entries, &entry->links);
        return;
    }
}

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

// Takes an entry's sensor callback off and closes its sensor (on a thread of its own when asked, so
// that an event handler is not held): the entry is the callback's user data and is freed or reset
// next, so its callback must be gone first; dropping the handle instead left it registered. Its
// capture, if one runs, is over for the group. Under G.
void releaseSensor(GroupSensorEntry* entry, const SensorGroup* closeInBackgroundFor) {
    disownCapture(entry);
    const TcsHandle sensor = entry->sensor;
    entry->sensor = 0;
    if (sensor == 0) return;
    tcsSensorEventsRemoveCallback(sensor, sensorHandlerOf(entry->context), entry);
    // As one of the group's workers, so that closing the group waits for it. Closed here when the
    // group is being torn down or no thread can be had.
    if (closeInBackgroundFor != nullptr && startWorker(closeInBackgroundFor, [sensor] { tcsSensorClose(sensor); })) {
        return;
    }
    tcsSensorClose(sensor);
}

// A result of this file's own: the wait ended because the group's sensors or calls are being closed.
constexpr TcsResult kGroupClosing = TCS_RESULT_CANCEL;

// An arriving sensor opened outside G: its handle, whether its callback is registered, its flash.
struct OpenedSensor {
    TcsHandle sensor = 0;
    bool registered = false;
    uint32_t hasFlash = 0;
};

void letGo(const OpenedSensor& opened, EventCallback handler, GroupSensorEntry* entry) {
    if (opened.registered) tcsSensorEventsRemoveCallback(opened.sensor, handler, entry);
    if (opened.sensor != 0) tcsSensorClose(opened.sensor);
}

// The open's requests, outside G (the sensor's removal, and its return, come on the event threads
// while the service answers). A failure lets go of what was made; a removal code marks the sensor
// gone.
TcsResult openSensor(SensorGroup* group, GroupSensorEntry* entry, const char* id, OpenedSensor& out) {
    AppContext* context = group->context;
    AppLastError* error = &context->lastError;
    const EventCallback handler = sensorHandlerOf(context);
    auto failed = [&](TcsResult result, const char* message) {
        letGo(out, handler, entry);
        out = OpenedSensor{};
        TFS_ERROR_REPORT(error, result, message);
        if (IsSensorRemovalError(int(result))) GroupSensorRemoved(group, id);
        return result;
    };
    TcsResult result = tcsSensorOpenA(context->client, id, &out.sensor);
    if (result != TCS_RESULT_OK) {
        out.sensor = 0;
        return failed(result, "tcsSensorOpen failed");
    }
    result = tcsSensorEventsAddCallback(out.sensor, handler, entry);
    if (result != TCS_RESULT_OK) return failed(result, "tcsSensorEventsAddCallback failed");
    out.registered = true;
    DeviceInfoRecord info{};
    result = tcsSensorGetDeviceInfo(out.sensor, &info);
    if (result != TCS_RESULT_OK) return failed(result, "tcsSensorGetDeviceInfo failed");
    out.hasFlash = info.flashSize != 0 ? 1 : 0;
    tcsSensorLEDSetEvent(out.sensor, kLedIdle);
    return TCS_RESULT_OK;
}

// Under G: the entry takes the sensor unless it was removed, or reset in place for a sensor that came
// back, since the open began (false: the open is stale and the caller lets go of its sensor).
bool handOver(GroupSensorEntry* entry, uint32_t generation, const OpenedSensor& opened, AppLastError* error) {
    if (!isLive(entry) || entry->generation != generation) return false;
    entry->sensor = opened.sensor;
    entry->hasFlash = opened.hasFlash;
    if (entry->event == nullptr) entry->event = palEventAlloc(0, 0, nullptr);
    if (entry->event == nullptr) TFS_ERROR_REPORT(error, 0, "palEventAlloc failed");
    return true;
}

// What an open starts from, read under G.
struct OpenStart {
    bool live;
    uint32_t generation;
    uint32_t state;
    char id[sizeof(GroupSensorEntry::sensorId)];
};

OpenStart openStart(SensorGroup* group, GroupSensorEntry* entry) {
    GroupLock hold(group);
    OpenStart start{isLive(entry), entry->generation, stateOf(group), {}};
    std::memcpy(start.id, entry->sensorId, sizeof start.id);
    return start;
}

// The wait of a sensor that joined a capture: until it is armed or the time is out; for a group's
// worker (group not null) also until its capture ends or is taken from it (the token changes), or the
// group's sensors are being closed.
TcsResult waitForArming(GroupSensorEntry* entry, uint32_t timeoutMs, SensorGroup* group, uint64_t token) {
    const uint32_t start = palGetTickCount();
    for (;;) {
        bool armed = false;
        if (group == nullptr) {
            armed = entryFlag(entry->armed) != 0;
        } else {
            GroupLock hold(group);
            if (entry->captureToken != token) return TCS_RESULT_OK;
            armed = entryFlag(entry->armed) != 0;
        }
        if (armed) {
            if (_PRINT_MSG_) printf("The newly plugged sensor ready for swipe.\n");
            return TCS_RESULT_OK;
        }
        if (palGetTickCount() - start > timeoutMs) {
            TFS_INFO(lastErrorOf(entry), TFS_RESULT_WAIT_TIMEOUT, "Timeout waiting for capture start");
            return TFS_RESULT_WAIT_TIMEOUT;
        }
        if (group == nullptr) {
            palSleep(100);
        } else if (pauseWorker(group, 100)) {
            return kGroupClosing;
        }
    }
}

// Counts a call as waiting for a print while it is in GroupRunServiceUntilTrue.
class WaitingForPrint {
public:
    explicit WaitingForPrint(const SensorGroup* group) : group_(group) { waitingForPrint(group_, true); }
    ~WaitingForPrint() { waitingForPrint(group_, false); }
    WaitingForPrint(const WaitingForPrint&) = delete;
    WaitingForPrint& operator=(const WaitingForPrint&) = delete;

private:
    const SensorGroup* group_;
};

// The group's lock, or none for an entry of no group (the single-sensor routines' own record).
class EntryLock {
public:
    explicit EntryLock(GroupSensorEntry* entry) : lock_(entry->groupLock != nullptr ? *entry->groupLock : nullptr) {
        if (lock_ != nullptr) palCriticalSectionAcquire(lock_);
    }
    ~EntryLock() {
        if (lock_ != nullptr) palCriticalSectionRelease(lock_);
    }
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;

private:
    PalMutexHandle lock_;
};

}  // namespace

extern "C" {

TcsResult GroupInitInfo(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    palListInit(&group->entries);
    TcsResult result = palCriticalSectionInitialize(&group->lock);
    if (result != TCS_RESULT_OK) return result;
    setState(group, 1);
    born(group);
    return TCS_RESULT_OK;
}

TcsResult GroupUnInitInfo(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    if (stateOf(group) == 0) return TFS_RESULT_GROUP_NOT_INITIALIZED;
    stopWorkers(group, true, PAL_INFINITE);
    // Its captures are forgotten before its entries go: an end that comes later finds none.
    retire(group);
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
    setState(group, 0);
    sensorsCount = 0;
    sensorsDetected = 0;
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
        // tfs_dev_exit during the set-up ends the wait: it went on for the whole minute, then wrote
        // into the group that exit had freed.
        if (callsEnding(group)) return kGroupClosing;
        // A service that died or stopped during the wait sends no sensor: waiting on held the
        // set-up for the whole minute.
        if (const TcsResult gone = tcsFPClientServiceEnd(); gone != TCS_RESULT_OK) {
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
    const OpenStart start = openStart(group, entry);
    if (!start.live) return TCS_RESULT_OK;
    OpenedSensor opened;
    const TcsResult result = openSensor(group, entry, start.id, opened);
    if (result != TCS_RESULT_OK) return result;
    bool taken = false;
    {
        GroupLock hold(group);
        taken = handOver(entry, start.generation, opened, &group->context->lastError);
    }
    if (!taken) letGo(opened, sensorHandlerOf(group->context), entry);
    return TCS_RESULT_OK;
}

TcsResult GroupSensorOpen(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    checkSignature(group->context);
    GroupLock hold(group);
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
    // Under G: the event threads read the state to decide whether an arriving sensor is opened.
    if (failure == TCS_RESULT_OK && opened) setState(group, 2);
    if (failure != TCS_RESULT_OK) return failure;
    if (!opened) {
        TFS_INFO(lastErrorOf(group), TFS_RESULT_NO_SENSORS, "No sensors found.");
        return TFS_RESULT_NO_SENSORS;
    }
    return TCS_RESULT_OK;
}

TcsResult GroupSensorClose(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    if (stateOf(group) < 2) {
        TFS_INFO(lastErrorOf(group), 0, "Invalid State");
        return TCS_RESULT_OK;
    }
    const EventCallback handler = sensorHandlerOf(group->context);
    TcsResult last = TCS_RESULT_OK;
    // No sensor that arrives from now on is opened; those being opened are finished first (their
    // waits cut short), so that the walk below closes them too.
    {
        GroupLock hold(group);
        setState(group, 1);
    }
    stopWorkers(group, false, PAL_INFINITE);
    GroupLock hold(group);
    forEachEntry(group, [&](GroupSensorEntry* entry) {
        if (!isLive(entry) || entry->sensor == 0) return true;
        TcsResult removed = tcsSensorEventsRemoveCallback(entry->sensor, handler, entry);
        if (removed != TCS_RESULT_OK) TFS_ERROR_REPORT(lastErrorOf(group), removed, "tcsSensorEventsRemoveCallback failed");
        if (entry->event != nullptr) palEventFree(entry->event);
        entry->event = nullptr;
        disownCapture(entry);
        last = tcsSensorClose(entry->sensor);
        if (last != TCS_RESULT_OK) TFS_ERROR_REPORT(lastErrorOf(group), last, "tcsSensorClose failed");
        entry->sensor = 0;
        return true;
    });
    return last;
}

// The start and the completion routine of an entry's capture. The group's own captures hand their
// ends to it under G, once the end is known to be theirs (group_state.h); called directly it takes G.
TcsResult GroupGetFingerprintAsync(void* image, TcsResult status, void* context) {
    auto* entry = static_cast<GroupSensorEntry*>(context);
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    EntryLock hold(entry);
    AppLastError* error = lastErrorOf(entry);
    const TcsHandle imageHandle = TcsHandle(reinterpret_cast<uintptr_t>(image));
    if (entry->sensor == 0 && status != TCS_RESULT_SENSOR_NOT_FOUND && status != 200) {
        TFS_INFO(error, TCS_RESULT_NULL_SENSOR_HANDLE, "pSensorCtx->hSensor is TCS_NULL");
        return TCS_RESULT_NULL_SENSOR_HANDLE;
    }
    if (entryFlag(entry->captureState) == 0) {
        // A capture's end must find its capture through the group: an entry of none has no capture to
        // start here.
        SensorGroup* group = groupOf(entry);
        if (group == nullptr) return TCS_RESULT_NULL_POINTER;
        char debugName[kDebugNameSize];
        const char* stem = entry->context != nullptr ? entry->context->debugFileName : nullptr;
        // Without a stem (the framework's path) the service gets no debug name rather than "(null)_01".
        const char* name = nullptr;
        if (stem != nullptr) {
            snprintf(debugName, sizeof debugName, "%s_%.2d", stem, int(entry->index));
            name = debugName;
        }
        const TcsResult result = startCapture(group, entry, name);
        if (result == TOV_RESULT_SERVICE_STOPPED) {
            TFS_INFO(error, result, "Fingerprint operation failed due to Service stop.");
        } else if (result != TCS_RESULT_OK) {
            reportCaptureFailure(entry, result, "tcsSensorGetFingerprintAsync failed");
        }
        return result;
    }
    if (entryFlag(entry->captureState) == 1) {
        // Its end has come: whatever comes later for the capture is not its.
        disownCapture(entry);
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
    EntryLock hold(entry);
    if (!isLive(entry)) return TCS_RESULT_OK;
    // A capture of the entry's that still runs is not this one's: its end must not be taken for it.
    disownCapture(entry);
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
        uint32_t started = 0;
        bool printIn = false;
        TcsResult failedStatus = TCS_RESULT_OK;
        {
            GroupLock hold(group);
            // The sensors this capture started, not those counted as ready: one that arrived and was
            // still being opened could not arm for it, and the wait outlived the capture for ever.
            forEachEntry(group, [&](GroupSensorEntry* entry) {
                if (!inCapture(entry)) return true;
                failedStatus = entryFlag(entry->captureStatus);
                if (failedStatus != 0) return false;
                ++started;
                // A capture that ended with its print between two looks was armed and is disarmed
                // again by its end: counted by the flag alone, the wait outlived it for ever. And with
                // a print in, the swipe is made: a sensor that joined late need not arm for it.
                if (entryFlag(entry->gotPrint) != 0) printIn = true;
                if (entryFlag(entry->armed) != 0 || entryFlag(entry->gotPrint) != 0) ++armed;
                return true;
            });
        }
        if (failedStatus != TCS_RESULT_OK) {
            TFS_ERROR_REPORT(lastErrorOf(group), failedStatus, "Fingerprint capture failed to start.");
            return TFS_RESULT_WAIT_TIMEOUT;
        }
        if (palGetTickCount() - start > timeoutMs) {
            TFS_INFO(lastErrorOf(group), TFS_RESULT_WAIT_TIMEOUT, "Timeout waiting for fingerprint capture start");
            return TFS_RESULT_WAIT_TIMEOUT;
        }
        if (armed == started || printIn) return TCS_RESULT_OK;
        if (pauseCall(group, 100)) return kGroupClosing;
    }
}

TcsResult GroupRunServiceUntilTrue(uint32_t timeoutMs, SensorGroup* group, uint32_t exitOnDbSensorLoss) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    const WaitingForPrint waiting(group);
    const uint32_t start = palGetTickCount();
    for (;;) {
        if (timeoutMs != 0 && palGetTickCount() - start > timeoutMs) {
            TFS_INFO(lastErrorOf(group), TFS_RESULT_WAIT_TIMEOUT, "Timed out waiting for a fingerprint.");
            return TFS_RESULT_WAIT_TIMEOUT;
        }
        if (exitOnDbSensorLoss != 0 && group->exitFlag != 0) return TFS_RESULT_DB_SENSOR_UNPLUGGED;
        bool empty = false;
        bool live = false;
        GroupSensorEntry* winner = nullptr;
        TcsResult status = TCS_RESULT_OK;
        {
            GroupLock hold(group);
            empty = palListIsEmpty(&group->entries);
            forEachEntry(group, [&](GroupSensorEntry* entry) {
                const TcsResult entryStatus = entryFlag(entry->captureStatus);
                if (stateOf(group) == 3 && inCapture(entry) && !IsSensorRemovalError(int(entryStatus))) {
                    live = true;
                    if (entryFlag(entry->gotPrint) != 0) {
                        winner = entry;
                        return false;
                    }
                }
                GroupHandleSensorRemoval(entryStatus, group, entry->sensorId);
                return true;
            });
            if (winner != nullptr) status = entryFlag(winner->captureStatus);
        }
        if (winner != nullptr) return status;
        if (empty || !live) {
            TFS_INFO(lastErrorOf(group), TFS_RESULT_NO_SENSORS, "No sensors found.");
            return TFS_RESULT_NO_SENSORS;
        }
        if (pauseCall(group, 500)) return kGroupClosing;
    }
}

TcsResult GroupAbortFingerprint(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    TcsResult result = TCS_RESULT_INVALID;
    struct Aborted {
        GroupSensorEntry* entry;
        uint64_t token;
    };
    std::vector<Aborted> aborted;
    {
        GroupLock hold(group);
        // The capture ends here, in the section that aborts what it started: a sensor that arrives
        // from now on joins no capture, and one that joined before is aborted below.
        setState(group, 2);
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
            } else if (entry->captureToken != 0) {
                aborted.push_back(Aborted{entry, entry->captureToken});
            }
            return true;
        });
    }
    if (aborted.empty()) return result;
    // The service confirms an abort with the capture's end (501). Waited for outside G: the events
    // threads take it for arrivals and removals meanwhile.
    for (const Aborted& capture : aborted) waitForEnd(capture.token, kAbortWaitMs);
    GroupLock hold(group);
    for (const Aborted& capture : aborted) {
        if (capture.entry->captureToken != capture.token) {
            result = TCS_RESULT_OK;
            continue;
        }
        // Given up on: an end that comes after this belongs to no capture (kept, it was taken for the
        // next capture's, or read from an entry freed meanwhile).
        disownCapture(capture.entry);
        setEntryFlag(capture.entry->captureState, 2);
        result = TCS_RESULT_TIMEOUT;
    }
    return result;
}

TcsResult GroupGetFingerprint(GroupSensorEntry** outEntry, uint32_t timeoutMs, SensorGroup* group,
                              uint32_t exitOnDbSensorLoss) {
    if (outEntry == nullptr || group == nullptr) return TCS_RESULT_NULL_POINTER;
    *outEntry = nullptr;
    if (callsEnding(group)) return kGroupClosing;
    bool started = false;
    bool empty = false;
    TcsResult last = TCS_RESULT_OK;
    TcsResult stopped = TCS_RESULT_OK;
    {
        GroupLock hold(group);
        setState(group, 3);
        empty = palListIsEmpty(&group->entries);
        forEachEntry(group, [&](GroupSensorEntry* entry) {
            // An entry whose sensor is being opened again (it came back) joins when its open ends.
            if (!isLive(entry) || entry->sensor == 0) return true;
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
    }
    if (empty) {
        GroupAbortFingerprint(group);
        return TCS_RESULT_INVALID;
    }
    if (stopped != TCS_RESULT_OK || !started) {
        TcsResult result = stopped != TCS_RESULT_OK ? stopped : last;
        if (result == TCS_RESULT_OK) result = TFS_RESULT_NO_SENSORS;
        if (result != TOV_RESULT_SERVICE_STOPPED) {
            GroupAbortFingerprint(group);
        } else {
            GroupLock hold(group);
            setState(group, 2);
        }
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
        // after it.
        std::vector<TcsHandle> losers;
        {
            GroupLock hold(group);
            forEachEntry(group, [&](GroupSensorEntry* entry) {
                if (!isLive(entry)) return true;
                if (entryFlag(entry->gotPrint) != 0) {
                    *outEntry = entry;
                    return false;
                }
                if (const TcsHandle image = swapImage(entry, 0); image != 0) losers.push_back(image);
                return true;
            });
        }
        for (TcsHandle image : losers) tcsHandleDestroy(image);
    } else if (result == TOV_RESULT_SERVICE_STOPPED) {
        // Not aborted (the service ends its captures), but over: no arrival joins it.
        GroupLock hold(group);
        setState(group, 2);
        return result;
    }
    GroupAbortFingerprint(group);
    // A print that came as tear-down ended the group's calls is not the caller's: kept, it went into
    // a device record already released. It stays with its entry and goes with the group.
    if (result == TCS_RESULT_OK && callsEnding(group)) {
        *outEntry = nullptr;
        return kGroupClosing;
    }
    return result;
}

TcsResult GroupWaitForCaptureStart(GroupSensorEntry* entry, uint32_t timeoutMs) {
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    return waitForArming(entry, timeoutMs, nullptr, 0);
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
    if (sensorsCount == 0 && stateOf(group) == 3) setState(group, 2);
    return palCriticalSectionRelease(group->lock);
}

TcsResult GroupHandleSensorRemoval(TcsResult code, SensorGroup* group, const char* sensorId) {
    if (sensorId != nullptr && sensorId[0] != '\0' && IsSensorRemovalError(int(code))) {
        return GroupSensorRemoved(group, sensorId);
    }
    return TCS_RESULT_OK;
}

// Runs on an events thread without G (its registration is removed under G, which waits for it): it
// only stores the entry's flags, each whole.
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

// A sensor that arrived while the group is open: opened outside G, then in one section under G handed
// to its entry, linked, and armed when the group captures at that moment (group_state.h).
uint32_t GroupSystemEventsHandlerThread(void* argument) {
    auto* record = static_cast<ArrivalRecord*>(argument);
    SensorGroup* group = record->group;
    GroupSensorEntry* entry = record->entry;
    const OpenStart start = openStart(group, entry);
    TcsResult result = TCS_RESULT_OK;
    uint64_t joined = 0;
    if (start.live && (start.state == 2 || start.state == 3)) {
        OpenedSensor opened;
        result = openSensor(group, entry, start.id, opened);
        if (result == TCS_RESULT_OK) {
            bool taken = false;
            {
                GroupLock hold(group);
                taken = handOver(entry, start.generation, opened, &group->context->lastError);
                if (taken) {
                    linkIfOpening(group, entry);
                    if (stateOf(group) == 3 && !workersStopping(group)) {
                        setEntryFlag(entry->armed, 0);
                        tcsSensorSetCapturePurpose(entry->sensor, group->context->capturePurpose);
                        result = GroupGetSingleFingerprint(entry);
                        if (result == TCS_RESULT_OK) joined = entry->captureToken;
                    }
                }
            }
            if (!taken) letGo(opened, sensorHandlerOf(group->context), entry);
        }
    }
    if (joined != 0) result = waitForArming(entry, kArrivalArmWaitMs, group, joined);
    // Cut short because the group's sensors are closing: linked as it is, it is closed with them.
    if (result == kGroupClosing) result = TCS_RESULT_OK;
    {
        GroupLock hold(group);
        // A sensor that could not be opened is not in the group: its entry is kept as removed (a new
        // one linked so: its callback may have been registered with it as user data) until it comes
        // back.
        if (result != TCS_RESULT_OK && isLive(entry) && entry->generation == start.generation) {
            entry->removed = 1;
            decrementToZero(sensorsCount);
        }
        if (record->link != 0) linkIfOpening(group, entry);
    }
    palRealFree(record);
    return result;
}

// The client event callback's work, while it counts as one of the group's workers.
static TcsResult handleSystemEvent(void* client, SensorGroup* group, EventRecord* event) {
    if (stateOf(group) == 0) return TFS_RESULT_GROUP_NOT_INITIALIZED;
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
        GroupLock hold(group);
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
            break;
        }
        sensorsCount += 1;
        if (isNew) {
            entry = static_cast<GroupSensorEntry*>(palRealMalloc(sizeof(GroupSensorEntry)));
            if (entry == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
            std::memset(entry, 0, sizeof(*entry));
            entry->index = ++allInitializedSensors;
        } else {
            // Reset in place under G: the entry stays linked and keeps its index. Its capture is over
            // (released with its sensor), so the old capture's end, when it comes, finds nothing of its.
            releaseSensor(entry, group);
            PalListEntry links = entry->links;
            const uint32_t index = entry->index;
            const uint32_t generation = entry->generation + 1;
            if (entry->lock != nullptr) palCriticalSectionFree(entry->lock);
            if (entry->event != nullptr) palEventFree(entry->event);
            if (const TcsHandle image = swapImage(entry, 0); image != 0) tcsHandleDestroy(image);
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
        const uint32_t state = stateOf(group);
        if (state == 2 || state == 3) {
            auto* record = static_cast<ArrivalRecord*>(palRealMalloc(sizeof(ArrivalRecord)));
            if (record == nullptr) {
                if (isNew) freeEntry(entry);
                return TCS_RESULT_OUT_OF_MEMORY;
            }
            *record = ArrivalRecord{group, entry, isNew ? 1u : 0u};
            if (isNew) addOpening(group, entry);
            // Counted before it starts, so that a tear-down that comes next waits for it.
            if (!startWorker(group, [record] { GroupSystemEventsHandlerThread(record); })) {
                // No thread: the sensor stays unopened, its entry kept as removed until it comes back.
                palRealFree(record);
                entry->removed = 1;
                decrementToZero(sensorsCount);
                if (isNew) linkIfOpening(group, entry);
            }
        } else if (isNew) {
            palListInsertTail(&group->entries, &entry->links);
        }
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
    if (!enterWorker(group)) return TFS_RESULT_GROUP_NOT_INITIALIZED;
    const TcsResult result = handleSystemEvent(client, group, event);
    leaveWorker(group);
    return result;
}

// The group this thread's framework call entered: tear-down that gave up waiting for the call
// detaches it from the device, and the call, going on, read the device's group as null.
thread_local SensorGroup* tEnteredGroup = nullptr;

// A release of the device ends the group's calls: a request of theirs not sent yet is not sent then
// (one that waits for a reader of the service's FIFO would wait as long as the service lives).
static bool groupCallsEnding(const void* group) { return callsEnding(static_cast<const SensorGroup*>(group)); }

void GroupThreadCallsEndWith(SensorGroup* group) {
    if (group != nullptr) {
        tovClientThreadCallsEndWhen(groupCallsEnding, group);
    } else {
        tovClientThreadCallsEndWhen(nullptr, nullptr);
    }
}

SensorGroup* GroupCallEnter(TfsDevice* device) {
    SensorGroup* group = device != nullptr ? enterCall(device) : nullptr;
    if (group != nullptr) {
        tEnteredGroup = group;
        GroupThreadCallsEndWith(group);
    }
    return group;
}

SensorGroup* GroupOfCall(TfsDevice* device) {
    if (tEnteredGroup != nullptr) return tEnteredGroup;
    return device != nullptr ? __atomic_load_n(&device->group, __ATOMIC_ACQUIRE) : nullptr;
}

void GroupDeviceDetach(TfsDevice* device) {
    if (device != nullptr) detach(device);
}

void GroupDeviceAttach(TfsDevice* device, SensorGroup* group) {
    if (device != nullptr) attach(device, group);
}

void GroupCallLeave(SensorGroup* group) {
    if (group == nullptr) return;
    if (tEnteredGroup == group) tEnteredGroup = nullptr;
    GroupThreadCallsEndWith(nullptr);
    leaveCall(group);
}

TcsResult GroupEndCalls(SensorGroup* group, uint32_t ms) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    return endCalls(group, ms) ? TCS_RESULT_OK : TCS_RESULT_TIMEOUT;
}

TcsResult GroupStopWorkers(SensorGroup* group, uint32_t ms) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    return stopWorkers(group, true, ms) ? TCS_RESULT_OK : TCS_RESULT_TIMEOUT;
}

uint32_t GroupIsIdle(SensorGroup* group) { return group != nullptr && idle(group) ? 1 : 0; }

uint32_t GroupWaitsForPrint(SensorGroup* group) { return group != nullptr ? waitsForPrint(group) : 0; }

TcsHandle GroupTakeImage(SensorGroup* group, GroupSensorEntry* entry) {
    if (group == nullptr || entry == nullptr) return 0;
    GroupLock hold(group);
    return swapImage(entry, 0);
}

TcsResult GroupSetDatabaseSensor(uint32_t timeoutMs, SensorGroup* group, uint32_t flashRequired) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    if (GroupSize() == 0) {
        TFS_INFO(lastErrorOf(group), TFS_RESULT_NO_SENSORS, "No sensors found.");
        return TFS_RESULT_NO_SENSORS;
    }
    if (stateOf(group) != 2) {
        TFS_INFO(lastErrorOf(group), TFS_RESULT_WRONG_GROUP_STATE, "Wrong group state");
        return TFS_RESULT_WRONG_GROUP_STATE;
    }
    GroupSensorEntry* chosen = nullptr;
    if (GroupSize() == 1) {
        {
            GroupLock hold(group);
            if (!palListIsEmpty(&group->entries)) chosen = PAL_LIST_RECORD(group->entries.next, GroupSensorEntry, links);
        }
        if (chosen == nullptr || !isLive(chosen)) {
            TFS_INFO(lastErrorOf(group), TFS_RESULT_NO_SENSORS, "No sensors found.");
            return TFS_RESULT_NO_SENSORS;
        }
    } else {
        printf("Swipe the sensor for storing database.\n");
        TcsResult result = GroupGetFingerprint(&chosen, timeoutMs, group, 0);
        if (result != TCS_RESULT_OK) return result;
        if (const TcsHandle image = GroupTakeImage(group, chosen); image != 0) tcsHandleDestroy(image);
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
    if (group == nullptr || stateOf(group) == 0) return 0;
    uint64_t handle = 0;
    GroupLock hold(group);
    forEachEntry(group, [&](GroupSensorEntry* entry) {
        if (!isLive(entry) || (any != 1 && entry->databaseOnSensor == 0)) return true;
        handle = entry->sensor;
        return false;
    });
    return handle;
}

const char* GroupGetDBSensorID(SensorGroup* group) {
    if (group == nullptr || stateOf(group) == 0) return nullptr;
    const char* id = nullptr;
    GroupLock hold(group);
    forEachEntry(group, [&](GroupSensorEntry* entry) {
        if (!isLive(entry) || entry->databaseOnSensor == 0) return true;
        id = entry->sensorId;
        return false;
    });
    return id;
}

TcsResult GroupSensorPrintVersion(SensorGroup* group) {
    if (group == nullptr) return TCS_RESULT_NULL_POINTER;
    if (GroupSize() == 0) return TFS_RESULT_NO_SENSORS;
    TcsResult result = TCS_RESULT_OK;
    GroupLock hold(group);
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
    return result;
}

}  // extern "C"
