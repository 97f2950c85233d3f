// Sensor services of a sensor handle: firmware version, reset with a wait for the sensor's return,
// device information, unique id, the pre-boot flag page and image, and the expiry of the cached
// identification context.
#include "tcs/core.h"

#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "tcs/flashfs/xtfs.h"
#include "tcs/handle_map.h"
#include "tcs/sensorctl/init/device_accessors.h"
#include "tcs/sensorctl/init/housekeeping.h"
#include "tcs/sensorctl/protocol/properties.h"
#include "tcs/sensorctl/protocol/patch_loader.h"
#include "tcs/sensorctl/protocol/print_defaults.h"
#include "tcs/sensorctl/ownership/secure_storage.h"
#include "tcs/sensorctl/protocol/sensor_commands.h"
#include "tcs/sensorctl/protocol/sensor_properties.h"

#include <cstring>

namespace {

// Time-out in milliseconds given both to the queued cached-version item and to the security-info
// wait: 5000 ms, five seconds.
constexpr uint32_t kVersionItemTimeoutMs = 5000;
// Length of the version text in characters; both the A and W getters write exactly this many
// units, so callers' buffers must hold 80.
constexpr uint32_t kVersionChars = 80;
// Lifetime of a stored identification context before its expiry item runs: 600000 ms, ten minutes.
constexpr uint32_t kContextLifetimeMs = 600000;
// Size of the single block that tcsSensorEraseEFIImage writes over the image partition.
constexpr uint32_t kPreBootBlock = 256;
// Longest single slice of the reset wait, so a close is noticed within about 20 ms rather than
// after the whole time-out.
constexpr uint32_t kClosingLookMs = 20;

// The reset wait: the status the handler stores, its event, and the id of the sensor last reported
// removed (NULL until then).
struct ResetWait {
    // Set by the handler before it sets the event, so the waiter reads it only after the event
    // fires; it starts as TCS_RESULT_TIMEOUT.
    uint32_t status;
    PalEvent* event;
    // Heap copy owned by this record: the handler replaces it on each removal, a ready or failed
    // event takes it, and the caller frees whatever is left.
    char* removedId;
};

// Watches for the sensor to leave and come back. A removal event stores a copy of the id, and a
// later ready or failed event for the same id, compared case-insensitively, sets the status and
// ends the wait. Example: removal of "AB12" and then ready for "ab12" gives status OK and sets the
// event.
TcsResult ResetEventsHandler(ScsClient*, void* context, EventRecord* event) {
    auto* wait = static_cast<ResetWait*>(context);
    if (wait == nullptr || event == nullptr) return TCS_RESULT_OK;
    if (event->id == TCS_SYSTEM_EVENT_SENSOR_REMOVED) {
        if (event->data == nullptr) return TCS_RESULT_OK;
        const uint32_t length = event->dataSize;
        // One extra byte for the terminator: the event data is copied by its size and is not
        // assumed to end in zero.
        auto* copy = static_cast<char*>(palRealMalloc(length + 1));
        if (copy == nullptr) return TCS_RESULT_INVALID;
        std::memcpy(copy, event->data, length);
        copy[length] = '\0';
        // A second removal before any return replaces the first, so only the latest removed id is
        // awaited.
        palRealFree(wait->removedId);
        wait->removedId = copy;
        return TCS_RESULT_OK;
    }
    // A sensor that comes back and fails its initialisation answers the wait as well: it raises no
    // ready event until a retry succeeds, if ever, and the caller waited out its whole time-out
    // (two minutes after a pairing) to learn nothing. Another sensor's failure leaves the wait as it was.
    const bool failed = event->id == TCS_SYSTEM_EVENT_SENSOR_FAILED;
    // Events other than ready and failed are ignored, and so are ready or failed events that
    // arrive before any removal was seen.
    if ((event->id != TCS_SYSTEM_EVENT_SENSOR_READY && !failed) || wait->removedId == nullptr) return TCS_RESULT_OK;
    // This check comes before the stored id is taken, so a failure of some other sensor leaves the
    // id in place for a later match.
    if (failed && (event->data == nullptr || palStricmp(wait->removedId, static_cast<const char*>(event->data)) != 0)) {
        return TCS_RESULT_OK;
    }
    // The id is taken off the record before the comparison: a ready event for a different sensor
    // also consumes it, and that sensor is not awaited any more until a new removal arrives.
    char* removed = wait->removedId;
    wait->removedId = nullptr;
    // A ready event without data drops the stored id and returns NULL_POINTER to the event source,
    // but it does not end the wait.
    if (event->data == nullptr) {
        palRealFree(removed);
        return TCS_RESULT_NULL_POINTER;
    }
    const bool same = palStricmp(removed, static_cast<const char*>(event->data)) == 0;
    palRealFree(removed);
    if (same) {
        if (failed) {
            wait->status = TCS_RESULT_FOUND_ONLY_FAILED_DEVICE;
        } else {
            // The ready event's own status decides between the two success codes the reset can
            // report.
            wait->status = event->status == TCS_RESULT_READY_NO_SECURE_SESSION
                               ? TcsResult(TCS_RESULT_RESET_READY_NO_SECURE_SESSION)
                               : TcsResult(TCS_RESULT_OK);
        }
        // Set only for a matching sensor and only after the status is stored, so the waiter never
        // sees the initial TIMEOUT once woken.
        palEventSet(wait->event);
    }
    return TCS_RESULT_OK;
}

// The reset's wait, in use of the sensor: a close that comes meanwhile waits for the use, so the
// wait ends with the closing code rather than make the close wait the caller's whole time-out.
TcsResult waitWhileOpen(SensorRecord* sensor, PalEvent* event, uint32_t timeoutMs) {
    CoreSubsystem* stack = sensor->client->stack;
    // Elapsed time is taken by unsigned subtraction, so a wrap of the tick counter during the wait
    // still gives the right difference.
    const uint32_t start = palGetTickCount();
    for (;;) {
        // Checked before every slice: once the sensor record no longer validates, the wait ends
        // with SENSOR_CLOSE_IN_PROCESS.
        if (tcsSensorValidate(sensor) != TCS_RESULT_OK) return TCS_RESULT_SENSOR_CLOSE_IN_PROCESS;
        const uint32_t waited = palGetTickCount() - start;
        // Clamped at zero, so an overrun never wraps into a huge remaining time.
        const uint32_t left = waited < timeoutMs ? timeoutMs - waited : 0;
        // Each slice is the smaller of what is left and 20 ms. Example: with timeoutMs 1000 and
        // 990 ms already waited, left is 10, so the slice is 10 ms.
        const TcsResult result = _tcsSubsystemWaitForResponse(stack, event, left < kClosingLookMs ? left : kClosingLookMs);
        // Any result other than a time-out ends the loop (the event fired, or an error). A
        // time-out ends it only when the slice just waited covered everything that was left, as in
        // the 10 ms example.
        if (result != TCS_RESULT_TIMEOUT || left <= kClosingLookMs) return result;
    }
}

// Runs fn between opening and closing the image partition of the sensor's flash storage; the
// open's failure is returned unless closeAnyway asks to go on without it.
template <typename Fn>
TcsResult withStorage(ScsSensor* sensor, bool goOnWhenOpenFails, Fn fn) {
    // With goOnWhenOpenFails false, a failed open is returned and fn never runs. With true, fn
    // runs anyway and its result is returned in place of the open's.
    const TcsResult opened = xtfsStorageOpen(sensor, XTFS_PART_IMAGE, 0, nullptr);
    if (opened != TCS_RESULT_OK && !goOnWhenOpenFails) return opened;
    const TcsResult result = fn();
    // The close is issued whenever fn ran, including after an open that failed.
    xtfsStorageClose(sensor, XTFS_PART_IMAGE);
    return result;
}

// The security-info request writes its four words at the start of its context before it calls
// back, so the record starts with them; the status and event follow. Shared by waiter and
// completion like the core's wait records: whichever side comes second frees it.
struct SecurityInfoWait {
    // Placed first so that the request's four words, written at the start of the context, land in
    // this array.
    uint32_t info[4];
    // Stays TCS_SYNC_PENDING until one side swaps in its value; the atomic exchanges on this field
    // decide who frees the record.
    uint32_t status;
    PalEvent* event;
};

// Swaps the final status in. If the waiter had already stored TIMEOUT, it has gone, so this side
// frees the event and the record and returns INVALID. Otherwise it sets the event and the waiter
// frees them.
TcsResult securityInfoDone(void*, TcsResult status, void* context) {
    auto* wait = static_cast<SecurityInfoWait*>(context);
    if (wait == nullptr) return TCS_RESULT_OK;
    const uint32_t previous = __atomic_exchange_n(&wait->status, status, __ATOMIC_ACQ_REL);
    if (previous == TCS_RESULT_TIMEOUT) {
        palEventFree(wait->event);
        palRealFree(wait);
        return TCS_RESULT_INVALID;
    }
    palEventSet(wait->event);
    return TCS_RESULT_OK;
}

// Walks the circular list from head and compares link addresses with the device's own links; an
// empty list, where head->next is head, gives false.
bool listed(PalListEntry* head, ScsSensorDevice* device) {
    for (PalListEntry* e = head->next; e != head; e = e->next) {
        if (e == &device->links) return true;
    }
    return false;
}

// Returns the first expiry item that is not yet DONE, already unlinked from the work list. The
// walk and the unlink are only sound with the list lock held, which the caller takes.
WorkItem* takeQueuedExpiry(CoreSubsystem* stack) {
    WorkList* list = &stack->workList;
    for (PalListEntry* e = list->links.next; e != &list->links; e = e->next) {
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(e);
        if (item->type == TCS_ITEM_IDENTIFY_CONTEXT_EXPIRY && *tcsItemState(item) != TCS_ITEM_DONE) {
            palListRemove(&item->links);
            return item;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Writes the cached version text straight into the caller's 80-character buffer. The handle is
// checked first, so an invalid handle returns its error before the pointer is looked at.
TcsResult tcsSensorGetVersionA(TcsHandle handle, char* out80) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (out80 == nullptr) return TCS_RESULT_NULL_VERSION_POINTER;
    return scsSensorGetCachedVersion(sensor->sensorControlSensor, out80);
}

TcsResult tcsSensorGetVersionW(TcsHandle handle, uint16_t* out80) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (out80 == nullptr) return TCS_RESULT_NULL_VERSION_POINTER;
    // Zeroed, so any characters the cache leaves unwritten widen to zero.
    char text[kVersionChars] = {};
    result = scsSensorGetCachedVersion(sensor->sensorControlSensor, text);
    if (result != TCS_RESULT_OK) return result;
    // Each char goes through uint8_t, so bytes above 0x7F widen without sign extension. Example: a
    // char of value -23 (byte 0xE9) becomes 0x00E9, not 0xFFE9.
    for (uint32_t i = 0; i < kVersionChars; ++i) out80[i] = uint8_t(text[i]);
    return TCS_RESULT_OK;
}

// Queues a CACHED_VERSION item with a five-second time-out on the client's core.
// tcsWITGetCachedVersion runs it later and hands the text to the callback.
TcsResult tcsSensorGetVersionAsync(TcsHandle handle, CompletionCallback callback, void* context) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    if (sensor->client == nullptr || sensor->client->stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    return _tcsQueueCoreItem(sensor->client->stack, TCS_ITEM_CACHED_VERSION, kVersionItemTimeoutMs,
                             sensor->sensorControlSensor, callback, context);
}

// The wait record is the core's heap-owned one: a completion after its waiter gave up frees it.
// The status is stored first: a waiter that gives up after that waits for the event, so the text
// never lands in a buffer its caller has left. The generic completion is not used: it writes a
// handle into out, over the text's first eight characters.
TcsResult tcsSensorGetVersionCB(void* version, TcsResult status, void* context) {
    auto* record = static_cast<SyncWaitRecord*>(context);
    if (record == nullptr) return TCS_RESULT_OK;
    const uint32_t previous = __atomic_exchange_n(&record->status, status, __ATOMIC_ACQ_REL);
    if (previous == TCS_RESULT_TIMEOUT) {
        palEventFree(record->event);
        palRealFree(record);
        return TCS_RESULT_INVALID;
    }
    // All 80 characters are copied, and only on success; on a failed status the caller's buffer is
    // left untouched.
    if (status == TCS_RESULT_OK && version != nullptr && record->out != nullptr) {
        std::memcpy(record->out, version, kVersionChars);
    }
    palEventSet(record->event);
    return TCS_RESULT_OK;
}

// Runs a queued CACHED_VERSION item. The text lives in a local buffer that is valid only during
// the callback. When no callback is set, the cache is not read at all, yet the item is still
// marked DONE with result OK.
TcsResult tcsWITGetCachedVersion(WorkItem* item) {
    CompletionCallback callback = tcsItemCallback(item);
    TcsResult result = TCS_RESULT_OK;
    if (callback != nullptr) {
        char text[kVersionChars] = {};
        result = scsSensorGetCachedVersion(static_cast<ScsSensor*>(item->object), text);
        tcsItemSetResult(item, result);
        callback(text, result, tcsItemContext(item));
    }
    *tcsItemState(item) = TCS_ITEM_DONE;
    return result;
}

// Resets the sensor and waits up to timeoutMs for ResetEventsHandler to see it leave and return.
// When the wait ends normally, the result is the handler's status; otherwise it is the wait's own
// code.
TcsResult tcsSensorResetAndWait(TcsHandle handle, uint32_t timeoutMs) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    result = tcsClientValidate(sensor->client);
    if (result != TCS_RESULT_OK) return result;
    // The event is created before registration, since the handler may set it as soon as it is
    // registered.
    ResetWait wait{TCS_RESULT_TIMEOUT, palEventAlloc(0, 0, nullptr), nullptr};
    if (wait.event == nullptr) return TCS_RESULT_EVENT_CREATION_FAILED;
    ScsClient* control = sensor->client->sensorControlClient;
    // Registered before the reset is sent, so a removal reported right after the reset cannot be
    // missed.
    result = scsClientEventsAddCallback(control, ResetEventsHandler, &wait);
    if (result == TCS_RESULT_OK) {
        result = scsSensorReset(sensor->sensorControlSensor, 0);
        if (result == TCS_RESULT_OK) {
            result = waitWhileOpen(sensor, wait.event, timeoutMs);
            // The status is read only after the event fired, so it already holds the handler's
            // value.
            if (result == TCS_RESULT_OK) result = wait.status;
        }
        // The handler runs on the service thread under the listener lock; once removed it is done.
        const TcsResult removed = scsClientEventsRemoveCallback(control, ResetEventsHandler, &wait);
        // A failed removal of the handler replaces whatever the wait produced.
        if (removed != TCS_RESULT_OK) result = removed;
    }
    // Frees an id left by a removal whose sensor never came back, or whose return never matched.
    palRealFree(wait.removedId);
    palEventFree(wait.event);
    return result;
}

// Sends the security-info request and waits up to five seconds on a heap record shared with
// securityInfoDone. The four words are copied out only when the final status is OK.
TcsResult tcsSensorGetSecurityInfo(TcsHandle handle, uint32_t* outInfo4) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (outInfo4 == nullptr) return TCS_RESULT_NULL_POINTER;
    // Heap, not stack: the completion may arrive after this call has returned and then frees the
    // record itself.
    auto* wait = static_cast<SecurityInfoWait*>(palRealMalloc(sizeof(SecurityInfoWait)));
    if (wait == nullptr) return TCS_RESULT_INVALID;
    // Zeroed so the info words are defined even when the request never writes them.
    std::memset(wait, 0, sizeof *wait);
    wait->status = TCS_SYNC_PENDING;
    wait->event = palEventAlloc(0, 0, nullptr);
    if (wait->event == nullptr) {
        palRealFree(wait);
        return TCS_RESULT_EVENT_CREATION_FAILED;
    }
    result = scsSensorSendGetSecurityInfo(sensor->sensorControlSensor, securityInfoDone, wait);
    if (result == TCS_RESULT_OK) {
        CoreSubsystem* stack = sensor->client != nullptr ? sensor->client->stack : nullptr;
        result = _tcsSubsystemWaitForResponse(stack, wait->event, kVersionItemTimeoutMs);
        if (result == TCS_RESULT_OK) {
            // The acquire load pairs with the completion's exchange, so the info words it wrote
            // are visible here.
            result = __atomic_load_n(&wait->status, __ATOMIC_ACQUIRE);
        } else {
            // On a time-out or error, TIMEOUT is swapped in. If the completion had not come yet
            // (PENDING), the record now belongs to it. Otherwise the completion has stored its
            // status and is about to set the event, so this side waits for that before freeing
            // anything.
            const uint32_t previous = __atomic_exchange_n(&wait->status, TCS_RESULT_TIMEOUT, __ATOMIC_ACQ_REL);
            if (previous == TCS_SYNC_PENDING) return result;  // the late completion frees it
            palEventWaitFor(wait->event, PAL_INFINITE);
            result = previous;
        }
        if (result == TCS_RESULT_OK) std::memcpy(outInfo4, wait->info, sizeof wait->info);
    }
    palEventFree(wait->event);
    palRealFree(wait);
    return result;
}

// Fills out one query at a time and stops at the first failure, returning that code with the
// earlier fields already written.
TcsResult tcsSensorGetDeviceInfo(TcsHandle handle, DeviceInfoRecord* out) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (out == nullptr) return TCS_RESULT_BAD_PARAM;
    ScsSensor* control = sensor->sensorControlSensor;
    if ((result = scsSensorGetFlashSize(control, &out->flashSize)) != TCS_RESULT_OK) return result;
    if ((result = scsSensorGetFlexId(control, &out->flexId)) != TCS_RESULT_OK) return result;
    if ((result = scsSensorGetTransport(control, &out->transport)) != TCS_RESULT_OK) return result;
    ScsFwVersion version{};
    if ((result = scsSensorGetFwVersion(control, &version)) != TCS_RESULT_OK) return result;
    out->firmwareId = version.id;
    out->major = version.major;
    out->minor = version.minor;
    out->revision = version.revision;
    std::memcpy(out->serial, version.serial, sizeof out->serial);
    // The zero field is always cleared, whatever the firmware reports.
    out->zero = 0;
    ScsDriverVersion driver{};
    if ((result = scsSensorGetDriverVersion(control, &driver)) != TCS_RESULT_OK) return result;
    std::memcpy(out->driverVersion, driver.words, sizeof out->driverVersion);
    return TCS_RESULT_OK;
}

TcsResult tcsSensorLock(TcsHandle handle) {
    const SensorInUse sensor(handle);
    const TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    return scsSensorLock(sensor->sensorControlSensor);
}

// Copies the cached UID field by field into the caller's record; nothing is written when the cache
// read fails.
TcsResult tcsSensorGetUID(TcsHandle handle, SensorUidRecord* out) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (out == nullptr) return TCS_RESULT_NULL_POINTER;
    ScsSensorUid uid{};
    result = scsSensorGetCachedUID(sensor->sensorControlSensor, &uid);
    if (result != TCS_RESULT_OK) return result;
    out->first = uid.first;
    out->second = uid.second;
    std::memcpy(out->uid, uid.uid, sizeof out->uid);
    return TCS_RESULT_OK;
}

// Copies the id's characters without a terminating zero. A null id writes nothing and still
// returns OK.
TcsResult tcsSensorGetId(TcsHandle handle, char* out) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (out == nullptr) return TCS_RESULT_NULL_POINTER;
    if (sensor->sensorId != nullptr) std::memcpy(out, sensor->sensorId, std::strlen(sensor->sensorId));
    return TCS_RESULT_OK;
}

// Returns 0 for an invalid handle and for a failed query alike, so 0 alone does not tell a failure
// from a state of 0.
uint32_t tcsSensorGetState(TcsHandle handle) {
    const SensorInUse sensor(handle);
    if (sensor.result() != TCS_RESULT_OK) return 0;
    uint32_t state = 0;
    if (scsSensorGetState(sensor->sensorControlSensor, &state) != TCS_RESULT_OK) return 0;
    return state;
}

TcsResult tcsSensorSetLastCommandSentTime(TcsHandle handle, uint32_t tick) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    return scsSensorSetLastCommandSentTime(sensor->sensorControlSensor, tick);
}

// On failure, the result code itself is returned in the same uint32_t that otherwise carries the
// tick.
uint32_t tcsSensorGetLastCommandSentTime(TcsHandle handle) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    uint32_t tick = 0;
    result = scsSensorGetLastCommandSentTime(sensor->sensorControlSensor, &tick);
    return result != TCS_RESULT_OK ? result : tick;
}

// Reads one flag byte from the pre-boot page with the image partition open. The final 0 asks
// scsSetGetPbaFlag to read; the setter passes 1 to write. The index is passed on unchecked.
TcsResult tcsSensorGetPbaFlag(TcsHandle handle, uint8_t index, uint8_t* out) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (out == nullptr) return TCS_RESULT_NULL_POINTER;
    ScsSensor* control = sensor->sensorControlSensor;
    return withStorage(control, false, [&] { return scsSetGetPbaFlag(control, out, index, 0); });
}

TcsResult tcsSensorSetPbaFlag(TcsHandle handle, uint8_t index, uint8_t value) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    // Only these values mean something on the page; anything else is refused rather than ignored.
    if (value != 0 && value != 1 && value != 8 && value != 247) return TCS_RESULT_BAD_PARAM;
    ScsSensor* control = sensor->sensorControlSensor;
    return withStorage(control, false, [&] {
        // The value is copied into a local byte, since scsSetGetPbaFlag takes a pointer.
        uint8_t byte = value;
        return scsSetGetPbaFlag(control, &byte, index, 1);
    });
}

// Overwrites the image with one 256-byte block filled with 0xFF, with the erase argument set to 1.
// It still runs when opening the partition fails.
TcsResult tcsSensorEraseEFIImage(TcsHandle handle) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    ScsSensor* control = sensor->sensorControlSensor;
    return withStorage(control, true, [&] {
        uint8_t block[kPreBootBlock];
        std::memset(block, 0xFF, sizeof block);
        return xtfsProgramImagePartition(control, block, sizeof block, 1);
    });
}

// Passes data, length and erase through unchanged; a failed open stops it before anything is
// written.
TcsResult tcsSensorProgramEFIImage(TcsHandle handle, const uint8_t* data, uint32_t length, uint32_t erase) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (data == nullptr) return TCS_RESULT_NULL_POINTER;
    ScsSensor* control = sensor->sensorControlSensor;
    return withStorage(control, false, [&] { return xtfsProgramImagePartition(control, data, length, erase); });
}

// Reads the image version even when the partition failed to open.
TcsResult tcsSensorGetEFIImageVersion(TcsHandle handle, uint32_t* out) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (out == nullptr) return TCS_RESULT_NULL_POINTER;
    ScsSensor* control = sensor->sensorControlSensor;
    return withStorage(control, true, [&] { return scsGetEFIImageVersion(control, out); });
}

TcsResult tcsVerifyAndUpdateEFI(TcsHandle handle, uint32_t* outReason) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    return scsVerifyAndUpdateEFI(sensor->sensorControlSensor, outReason);
}

// Runs a queued verify-and-update item. The reason is not passed on: the callback receives null
// data and only the result.
TcsResult tcsWITVerifyAndUpdateEFI(WorkItem* item) {
    uint32_t reason = 0;
    const TcsResult result = scsVerifyAndUpdateEFI(static_cast<ScsSensor*>(item->object), &reason);
    tcsItemSetResult(item, result);
    CompletionCallback callback = tcsItemCallback(item);
    if (callback != nullptr) callback(nullptr, result, tcsItemContext(item));
    *tcsItemState(item) = TCS_ITEM_DONE;
    return result;
}

// Stores the context, then keeps one expiry item on the core's work list. On success with a
// context, a queued expiry is re-armed for ten minutes, or a new one is enqueued with a copy of
// the sensor id as its object. On failure or a null context, a queued expiry and its id are
// destroyed.
TcsResult _tcsSensorSetLastIdentificationCtx(SensorRecord* sensor, const void* context, uint32_t size) {
    if (sensor == nullptr || sensor->client == nullptr || sensor->client->stack == nullptr) {
        return TCS_RESULT_NULL_SENSOR_HANDLE;
    }
    // Stored before the lock is taken, so a failed lock returns its own code even though the
    // context has already been stored.
    const TcsResult result = scsSensorSetLastIdentificationCtx(sensor->sensorControlSensor, context, size);
    CoreSubsystem* stack = sensor->client->stack;
    WorkList* list = &stack->workList;
    TcsResult locked = palCriticalSectionAcquire(list->listLock);
    if (locked != TCS_RESULT_OK) return locked;
    // Taken off the list while the lock is held; every branch below either puts it back or
    // destroys it.
    WorkItem* item = takeQueuedExpiry(stack);
    TcsResult outcome = result;
    if (result == TCS_RESULT_OK && context != nullptr) {
        if (item != nullptr) {
            // One expiry at a time: every new context pushes it ten minutes out.
            item->baseTick = palGetTickCount();
            item->timerKind = 0;
            item->remainingMs = kContextLifetimeMs;
            *tcsItemState(item) = TCS_ITEM_NEW;
            palListInsertTail(&list->links, &item->links);
        } else {
            // A null sensor id becomes an empty string, so the item always owns a terminated copy.
            const size_t length = sensor->sensorId != nullptr ? std::strlen(sensor->sensorId) : 0;
            auto* id = static_cast<char*>(palRealMalloc(length + 1));
            if (id == nullptr) {
                outcome = TCS_RESULT_OUT_OF_MEMORY;
            } else {
                if (length != 0) std::memcpy(id, sensor->sensorId, length);
                id[length] = '\0';
                // The id copy becomes the item's object and is owned by it; on a failed enqueue it
                // is freed here. On success the store's own result is returned.
                outcome = palWorkItemEnqueue(list, TCS_ITEM_IDENTIFY_CONTEXT_EXPIRY, kContextLifetimeMs, id, 0,
                                             uint64_t(uintptr_t(stack->sensorControl)), 1, nullptr);
                if (outcome != TCS_RESULT_OK) palRealFree(id);
                else outcome = result;
            }
        }
    } else if (item != nullptr) {
        // The id copy held as the object is freed and the pointer cleared before the item is
        // destroyed.
        palRealFree(item->object);
        item->object = nullptr;
        palWorkItemDestroy(item);
    }
    palCriticalSectionRelease(list->listLock);
    return outcome;
}

// Goes ahead only when scsIsSelectiveSuspendEnabled returns exactly 1; any other value gives
// NOT_IMPLEMENTED.
TcsResult tcsSensorEnableSelectiveSuspend(TcsHandle handle, uint32_t timeoutMs) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (scsIsSelectiveSuspendEnabled(sensor->sensorControlSensor) != 1) return TCS_RESULT_NOT_IMPLEMENTED;
    return scsSensorEnableSelectiveSuspend(sensor->sensorControlSensor, timeoutMs);
}

TcsResult tcsSensorDisableSelectiveSuspend(TcsHandle handle) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (scsIsSelectiveSuspendEnabled(sensor->sensorControlSensor) != 1) return TCS_RESULT_NOT_IMPLEMENTED;
    return scsSensorDisableSelectiveSuspend(sensor->sensorControlSensor);
}

// A failed query is reported as SENSOR_INITIALIZING, the same as a sensor that is not initialised
// yet.
TcsResult tcsSensorSetSelectiveSuspendTimeout(TcsHandle handle, uint32_t timeoutMs) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    uint32_t initialised = 0;
    result = scsIsSensorInitialized(sensor->sensorControlSensor, &initialised);
    if (result != TCS_RESULT_OK || initialised == 0) return TCS_RESULT_SENSOR_INITIALIZING;
    return scsSensorSetSelectiveSuspendTimeout(sensor->sensorControlSensor, timeoutMs);
}

// Requires an initialised sensor, just as the setter does; outTimeoutMs is passed on unchecked.
TcsResult tcsSensorGetSelectiveSuspendTimeout(TcsHandle handle, uint32_t* outTimeoutMs) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    uint32_t initialised = 0;
    result = scsIsSensorInitialized(sensor->sensorControlSensor, &initialised);
    if (result != TCS_RESULT_OK || initialised == 0) return TCS_RESULT_SENSOR_INITIALIZING;
    return scsSensorGetSelectiveSuspendTimeout(sensor->sensorControlSensor, outTimeoutMs);
}

// Disables suspend, with its result ignored, and asks whether the sensor lost its state. If so,
// the device moves from the active list to the initialising list under the device-list lock, its
// suspend mode is set to 1, and its worker is signalled. The acquired device is released on every
// path after the acquire.
TcsResult tcsSensorReconfigureStart(TcsHandle handle) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    ScsSensor* control = sensor->sensorControlSensor;
    if (scsIsSelectiveSuspendEnabled(control) != 1) return TCS_RESULT_NOT_IMPLEMENTED;
    scsSensorDisableSelectiveSuspend(control);
    uint32_t lost = 0;
    result = scsSensorWasSuspended(control, &lost);
    if (result != TCS_RESULT_OK) return result;
    if (lost == 0) return TCS_RESULT_CANCEL;  // kept its state: nothing to redo
    ScsSensorDevice* device = nullptr;
    result = scsSensorDeviceAcquire(control, &device);
    if (result != TCS_RESULT_OK) return result;
    ScsSubsystem* subsystem = device->subsystem;
    result = scsLock(subsystem->deviceListLock);
    if (result == TCS_RESULT_OK) {
        // Only a device found on the active list is moved; anywhere else gives SENSOR_NOT_FOUND.
        if (listed(&subsystem->activeDevices, device)) {
            palListRemove(&device->links);
            palListInsertTail(&subsystem->initialisingDevices, &device->links);
            scsSensorSetSuspendModeEx(control, 1);
        } else {
            result = TCS_RESULT_SENSOR_NOT_FOUND;
        }
        scsUnlock(subsystem->deviceListLock);
    }
    // Signalled after the lock is released, and only when the move succeeded.
    if (result == TCS_RESULT_OK) scsSensorSignalWorkToDo(device);
    scsSensorDeviceRelease(device);
    return result;
}

// Reports 0 only while the device is still on the initialising list. outFinished is set to 1
// first, so a failed acquire or lock leaves it at 1 and returns the error.
TcsResult tcsSensorReconfigureIsFinished(TcsHandle handle, uint32_t* outFinished) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (outFinished == nullptr) return TCS_RESULT_NULL_POINTER;
    *outFinished = 1;
    ScsSensorDevice* device = nullptr;
    result = scsSensorDeviceAcquire(sensor->sensorControlSensor, &device);
    if (result != TCS_RESULT_OK) return result;
    ScsSubsystem* subsystem = device->subsystem;
    result = scsLock(subsystem->deviceListLock);
    if (result == TCS_RESULT_OK) {
        if (listed(&subsystem->initialisingDevices, device)) *outFinished = 0;
        scsUnlock(subsystem->deviceListLock);
    }
    scsSensorDeviceRelease(device);
    return result;
}

// Moves the device onto the initialising list from whatever list it is on and sets suspend mode 1.
// It remembers the predecessor and the mode so a refusal can put both back.
TcsResult tcsSensorResumeFromSelectiveSuspend(TcsHandle handle) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    ScsSensor* control = sensor->sensorControlSensor;
    if (control == nullptr) return TCS_RESULT_NULL_POINTER;
    ScsSensorDevice* device = nullptr;
    result = scsSensorDeviceAcquire(control, &device);
    if (result != TCS_RESULT_OK) return result;
    ScsSubsystem* subsystem = device->subsystem;
    result = scsLock(subsystem->deviceListLock);
    if (result == TCS_RESULT_OK) {
        // A predecessor equal to the device's own links marks a device that was in no list; it is
        // restored as a self-linked entry instead of being inserted anywhere.
        PalListEntry* before = device->links.prev;
        const uint8_t mode = device->suspendMode;
        palListRemove(&device->links);
        palListInsertTail(&subsystem->initialisingDevices, &device->links);
        result = scsSensorSetSuspendModeEx(control, 1);
        if (result != TCS_RESULT_OK) {
            // Back where it was: taken off the initialising list into no list at all, the device
            // was lost to sensor control for good.
            palListRemove(&device->links);
            if (before == &device->links) {
                palListInit(&device->links);
            } else {
                // Reinserted right after its old predecessor, so it takes back the same place in
                // the same list.
                palListInsertAfter(before, &device->links);
            }
            // The mode is stored before the session refuses: left at 1, the device's next
            // initialisation would pass for a recovery and announce it ready again, not ready.
            device->suspendMode = mode;
        }
        scsUnlock(subsystem->deviceListLock);
    }
    // The worker is signalled only after a successful move, and only after the lock has been
    // released.
    if (result == TCS_RESULT_OK) scsSensorSignalWorkToDo(device);
    scsSensorDeviceRelease(device);
    return result;
}

}  // extern "C"
