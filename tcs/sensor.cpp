// Sensors: open and close on the service thread (sensor control, then image acquisition), reattach,
// and the capture of a fingerprint image delivered as an image handle.
#include "tcs/core.h"

#include "platform/memory.h"
#include "platform/text.h"
#include "tcs/handle_map.h"
#include "tcs/sensorctl/init/device_accessors.h"

#include <cstring>
#include <utility>

namespace {

// Timeout for the sensor's open and close items (copied into workItemTimeoutMs by tcsSensorAlloc)
// and for every reattach item, which uses this constant directly rather than the record's field.
constexpr uint32_t kSensorItemTimeoutMs = 5000;
// Wait of the synchronous open, close, reattach and abort calls; tcsSensorGetFingerprint also
// passes it as the wait for the abort it runs when its own time is up.
constexpr uint32_t kSensorWaitMs = 5000;
// Used only by tcsSensorGetFingerprint as the wait for the whole capture, twelve times the other
// sensor waits.
constexpr uint32_t kCaptureWaitMs = 60000;
// Longest wide id or debug path, in characters; the ASCII buffers built from it are one byte
// longer, 261, for the terminator.
constexpr uint32_t kMaxWideIdLength = 260;
// Index into the client's parameters; the value is handed to idsSensorSetFpBufferChunkSize when
// the imaging sensor opens.
constexpr uint32_t kParamChunkSize = 18;
// Index into the client's parameters; the value is handed to idsSensorSetFpBufferCount when the
// imaging sensor opens.
constexpr uint32_t kParamBufferCount = 19;
// Index into the client's parameters: the value goes to idsSensorSetCaptureMetrics, and only a
// value of exactly 1 also gets the image an irMetrics buffer.
constexpr uint32_t kParamMetrics = 20;
// Index into the client's parameters read as the capture mode for each capture.
constexpr uint32_t kParamCaptureMode = 16;
// The capture-mode value that selects idsSensorSetDefaultCaptureMode; any other value is passed to
// idsSensorSetCaptureMode as it stands.
constexpr uint32_t kDefaultCaptureMode = 0xFFFFFFFF;

// Heap block made for each queued capture: it carries the caller's callback and context through
// image acquisition to idsGetFingerprintCB, which calls and frees it.
struct CaptureRequest {
    CompletionCallback callback;
    void* context;
};

// The record's event callbacks, lock, id and the record itself: at the handle's end, which waits for
// the last call that holds the record.
void releaseSensorRecord(SensorRecord* sensor) {
    // Each EventCallbackNode is unlinked and freed while eventLock is held. A record made by
    // tcsSensorAlloc always has a lock, since allocation fails without one.
    if (sensor->eventLock != nullptr && palCriticalSectionAcquire(sensor->eventLock) == TCS_RESULT_OK) {
        while (!palListIsEmpty(&sensor->eventCallbacks)) {
            PalListEntry* e = sensor->eventCallbacks.next;
            palListRemove(e);
            palRealFree(PAL_LIST_RECORD(e, EventCallbackNode, links));
        }
        palCriticalSectionRelease(sensor->eventLock);
    }
    // The lock is freed after its release, and the field cleared so nothing later takes a freed
    // lock.
    if (sensor->eventLock != nullptr) palCriticalSectionFree(sensor->eventLock);
    sensor->eventLock = nullptr;
    // The id buffer came from palRealMalloc in tcsSensorAlloc, and is freed before the record that
    // points at it.
    palRealFree(sensor->sensorId);
    palRealFree(sensor);
}

// Handle cleanup for sensor nodes: the node's object is cleared after the release, so the node no
// longer names the freed record.
void sensorCleanup(HandleNode* node) {
    if (auto* sensor = static_cast<SensorRecord*>(node->object)) releaseSensorRecord(sensor);
    node->object = nullptr;
}

// Installed again before each sensor handle is created or destroyed (finishOpen, _tcsSensorFree),
// so the cleanup is set whichever of those runs first.
void registerSensorCleanup() { _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_SENSOR, sensorCleanup); }

// A sensor handle released with tcsHandleDestroy while its record is still in its client's list is
// closed the way tcsSensorClose does, so no freed record stays linked and sensor control lets go.
uint32_t closeLinkedSensor(uint64_t handle, void* object, TcsResult* outResult) {
    // Returning 0 leaves the handle's destroy as it would be. That happens when the record has no
    // client, its links were never set (a zeroed record has a null next), or its links point at
    // themselves (palListInit, as after unlinkFromClient).
    auto* sensor = static_cast<SensorRecord*>(object);
    ClientRecord* client = sensor->client;
    if (client == nullptr || sensor->links.next == nullptr || sensor->links.next == &sensor->links) return 0;
    bool linked = false;
    if (palCriticalSectionAcquire(client->sensorLock) != TCS_RESULT_OK) return 0;
    // Membership is proven by walking the client's list under sensorLock and comparing addresses,
    // rather than by trusting the record's own links, which could name a list the record has left.
    for (PalListEntry* e = client->sensors.next; e != &client->sensors && !linked; e = e->next) linked = e == &sensor->links;
    palCriticalSectionRelease(client->sensorLock);
    if (!linked) return 0;
    *outResult = tcsSensorClose(handle);
    return 1;
}

// The sensor and the client that owns it must both be valid; the client's stack is read in use of
// the sensor, since a client's destroy closes its sensors, and so waits for their uses, before it
// frees its record.
TcsResult validStack(SensorRecord* sensor, CoreSubsystem** outStack) {
    // SensorUse refuses a null sensor (NULL_SENSOR_HANDLE) and a closing one
    // (SENSOR_CLOSE_IN_PROCESS); otherwise it counts a use, and the client and its stack are read
    // while that use is counted.
    const SensorUse use(sensor);
    TcsResult result = use.result();
    if (result == TCS_RESULT_OK) result = tcsClientValidate(sensor->client);
    if (result == TCS_RESULT_OK) *outStack = sensor->client->stack;
    return result;
}

// Sensor control must have finished bringing the device up: a bound handle is not enough, since a
// device that resumes from a suspend is bound while it initialises again.
bool sensorReady(SensorRecord* sensor) {
    // Ready only if the sensor control handle is set, scsIsSensorInitialized succeeds, and the
    // flag it writes is nonzero; any one failing gives false.
    uint32_t initialised = 0;
    return sensor->sensorControlSensor != nullptr &&
           scsIsSensorInitialized(sensor->sensorControlSensor, &initialised) == TCS_RESULT_OK && initialised != 0;
}

// Completion for the lower closes sent on the way out of a failed open: their results are dropped,
// since nobody waits on them.
TcsResult ignoreCompletion(void*, TcsResult, void*) { return TCS_RESULT_OK; }

// Ends an item early. The result is stored first, then the callback gets the given handle, result
// and the item's context, and the state is set to DONE last.
void finish(WorkItem* item, void* handle, TcsResult result) {
    tcsItemSetResult(item, result);
    CompletionCallback callback = tcsItemCallback(item);
    if (callback != nullptr) callback(handle, result, tcsItemContext(item));
    *tcsItemState(item) = TCS_ITEM_DONE;
}

// Removes the entry only if it is found in the client's list, and then re-inits it as self-linked,
// which closeLinkedSensor reads as not linked. With no client, or a lock that cannot be taken,
// nothing changes.
void unlinkFromClient(SensorRecord* sensor) {
    ClientRecord* client = sensor->client;
    if (client == nullptr || palCriticalSectionAcquire(client->sensorLock) != TCS_RESULT_OK) return;
    for (PalListEntry* e = client->sensors.next; e != &client->sensors; e = e->next) {
        if (e == &sensor->links) {
            palListRemove(e);
            palListInit(e);
            break;
        }
    }
    palCriticalSectionRelease(client->sensorLock);
}

// Open step 6: link, register, report; a sensor that did not open is released with what it got. A
// sensor that opened while its client's destroy began gives 214 and stays linked: the destroy, which
// waits for the opens under way, closes it with the client's other sensors. The end of the open's
// count is its last touch of the client, which the destroy may free from then on.
void finishOpen(WorkItem* item, SensorRecord* sensor) {
    // The client is read from the record before any step below can free the sensor.
    ClientRecord* client = sensor->client;
    TcsResult result = tcsItemResult(item);
    if (result == TCS_RESULT_OK) {
        // A failed acquire returns with the step still at 6, the state not DONE and the open still
        // counted, so the client's destroy keeps waiting.
        if (palCriticalSectionAcquire(client->sensorLock) != TCS_RESULT_OK) return;  // next visit
        palListInsertTail(&client->sensors, &sensor->links);
        palCriticalSectionRelease(client->sensorLock);
    }
    // Only a successful open checks the client again. A destroy that began during the open makes
    // tcsClientValidate fail, and the sensor is then left linked for the destroy to close.
    const bool leftToDestroy = result == TCS_RESULT_OK && tcsClientValidate(client) != TCS_RESULT_OK;
    if (leftToDestroy) {
        result = TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS;
        tcsItemSetResult(item, result);
    }
    TcsHandle handle = 0;
    CompletionCallback callback = tcsItemCallback(item);
    // No handle is made without a callback to receive it; a failed handle creation turns the open
    // into a failure and takes the undo path below.
    if (callback != nullptr && result == TCS_RESULT_OK) {
        registerSensorCleanup();
        result = tcsSafeSensorHandleCreate(sensor, &handle);
        tcsItemSetResult(item, result);
    }
    // Undo of a failed open, innermost layer first: imaging sensor, imaging client, then sensor
    // control sensor. Each pointer is set only if its step succeeded, so a failure at the imaging
    // client step closes only the sensor control sensor.
    if (result != TCS_RESULT_OK && !leftToDestroy) {
        unlinkFromClient(sensor);
        // The lower opens that succeeded would otherwise stay open with nobody to close them.
        if (sensor->imagingSensor != nullptr) {
            idsSensorEventsRemoveCallback(sensor->imagingSensor, tcsIdsSensorEventsCB, sensor);
            idsSensorSendClose(sensor->imagingSensor, ignoreCompletion, nullptr);
        }
        if (sensor->imagingClient != nullptr) idsClientSendDestroy(sensor->imagingClient, ignoreCompletion, nullptr);
        if (sensor->sensorControlSensor != nullptr) {
            scsSensorSendClose(sensor->sensorControlSensor, ignoreCompletion, nullptr);
        }
        // No handle exists on this path, so the record is released directly rather than through a
        // handle's destroy.
        _tcsSensorFree(sensor);
    }
    // Marks the open finished for a discard of its item.
    item->object = nullptr;
    // On success the callback gets the handle cast to a pointer; on failure it gets null with the
    // failing result.
    if (callback != nullptr) {
        callback(result == TCS_RESULT_OK ? reinterpret_cast<void*>(uintptr_t(handle)) : nullptr, result,
                 tcsItemContext(item));
    }
    *tcsItemState(item) = TCS_ITEM_DONE;
    // Must stay last: once the open's count ends, the client's destroy may go on and free the
    // client.
    _tcsClientOpenEnd(client);
}

// Starter for _tcsSyncCall: the argument is the client handle and id pair that lives on
// tcsSensorOpenA's stack, and the sync call supplies the callback and wait record.
TcsResult startOpen(CompletionCallback callback, SyncWaitRecord* record, void* argument) {
    auto* open = static_cast<std::pair<TcsHandle, const char*>*>(argument);
    return tcsSensorOpenAsyncA(open->first, open->second, callback, record);
}

// Starter for the synchronous close; the argument is the held sensor record.
TcsResult startClose(CompletionCallback callback, SyncWaitRecord* record, void* sensor) {
    return _tcsSensorCloseAsync(static_cast<SensorRecord*>(sensor), callback, record);
}

// Starter for the synchronous reattach; the argument points at the caller's handle, which
// tcsSensorReattachAsync fetches again.
TcsResult startReattach(CompletionCallback callback, SyncWaitRecord* record, void* handle) {
    return tcsSensorReattachAsync(*static_cast<TcsHandle*>(handle), callback, record);
}

// The closing flag is checked once more on the service thread before the abort is sent to the
// imaging sensor.
TcsResult startAbort(CompletionCallback callback, SyncWaitRecord* record, void* sensor) {
    auto* s = static_cast<SensorRecord*>(sensor);
    TcsResult result = tcsSensorValidate(s);
    if (result != TCS_RESULT_OK) return result;
    return idsSensorSendAbortFingerprint(s->imagingSensor, callback, record);
}

// Starter for a capture with no debug path.
TcsResult startCapture(CompletionCallback callback, SyncWaitRecord* record, void* sensor) {
    return tcsSensorGetFingerprintAsyncPriv(static_cast<SensorRecord*>(sensor), callback, record, nullptr);
}

// Lives on tcsSensorGetFingerprint's stack and is handed to the path starter and the path abort.
struct CaptureArguments {
    SensorRecord* sensor;
    const char* path;
};

// Starter for a capture with a debug path.
TcsResult startCaptureWithPath(CompletionCallback callback, SyncWaitRecord* record, void* argument) {
    auto* capture = static_cast<CaptureArguments*>(argument);
    return tcsSensorGetFingerprintAsyncPriv(capture->sensor, callback, record, capture->path);
}

// The abort of a held sensor's capture, on its client's stack, in use of the sensor: the client is
// read only then, since a client's destroy closes its sensors, and so waits for the use, before it
// frees its record (a closed sensor's record, held, outlived the client it names, and an abort from
// another thread, such as a cancel, read the freed client).
TcsResult abortHeld(SensorRecord* sensor) {
    // A null or closing sensor returns SensorUse's result without an abort being sent.
    const SensorUse use(sensor);
    if (!use.ok()) return use.result();
    // A sensor with no client passes a null stack to _tcsSyncCall.
    CoreSubsystem* stack = sensor->client != nullptr ? sensor->client->stack : nullptr;
    return _tcsSyncCall(stack, kSensorWaitMs, TCS_RESULT_INVALID, nullptr, startAbort, sensor);
}

// A capture whose caller's time is up: aborted as tcsSensorAbortFingerprint does.
void abortCapture(void* sensor) { abortHeld(static_cast<SensorRecord*>(sensor)); }
// The argument is the CaptureArguments of a capture with a path; only its sensor matters to the
// abort.
void abortCaptureWithPath(void* argument) { abortCapture(static_cast<CaptureArguments*>(argument)->sensor); }

}  // namespace

extern "C" {

// Checks the closing flag only and counts no use, so a close may begin right after this returns
// OK.
TcsResult tcsSensorValidate(SensorRecord* sensor) {
    if (sensor == nullptr) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (__atomic_load_n(&sensor->closing, __ATOMIC_ACQUIRE) != 0) return TCS_RESULT_SENSOR_CLOSE_IN_PROCESS;
    return TCS_RESULT_OK;
}

// Both blocks are allocated before any check, and any one failure (record, id or lock) frees
// whatever did get made and returns INVALID. A null id becomes an empty string.
TcsResult tcsSensorAlloc(SensorRecord** outSensor, const char* sensorId) {
    if (outSensor == nullptr) return TCS_RESULT_NULL_SENSOR_HANDLE;
    auto* sensor = static_cast<SensorRecord*>(palRealMalloc(sizeof(SensorRecord)));
    uint32_t length = sensorId != nullptr ? uint32_t(std::strlen(sensorId)) : 0;
    char* id = static_cast<char*>(palRealMalloc(length + 1));
    // Zeroing leaves every pointer null and the use count and closing flag at zero, which the open
    // steps and close steps test.
    if (sensor != nullptr) std::memset(sensor, 0, sizeof(*sensor));
    if (sensor != nullptr) palCriticalSectionInitialize(&sensor->eventLock);
    if (sensor == nullptr || id == nullptr || sensor->eventLock == nullptr) {
        if (sensor != nullptr && sensor->eventLock != nullptr) palCriticalSectionFree(sensor->eventLock);
        palRealFree(sensor);
        palRealFree(id);
        return TCS_RESULT_INVALID;
    }
    // The id is copied and then terminated; for an id of "ab", length 2, the block is 3 bytes with
    // the terminator at index 2.
    if (length != 0) std::memcpy(id, sensorId, length);
    id[length] = '\0';
    sensor->sensorId = id;
    // Self-linked until finishOpen inserts it into the client's list.
    palListInit(&sensor->links);
    palListInit(&sensor->eventCallbacks);
    // The event mask starts with all 64 bits set.
    sensor->workItemTimeoutMs = kSensorItemTimeoutMs;
    sensor->eventMask = ~uint64_t(0);
    *outSensor = sensor;
    return TCS_RESULT_OK;
}

// If a sensor handle names the record, its destroy runs sensorCleanup, which releases the record;
// otherwise the record is released here. The INVALID return then comes with a record already
// freed.
TcsResult _tcsSensorFree(SensorRecord* sensor) {
    if (sensor == nullptr) return TCS_RESULT_NULL_SENSOR_HANDLE;
    uint64_t handle = 0;
    if (tcsSafeHandleReverseFetch(sensor, TCS_HANDLE_TYPE_SENSOR, &handle) == TCS_RESULT_OK && handle != 0) {
        registerSensorCleanup();
        return tcsSafeHandleDestroy(handle);
    }
    releaseSensorRecord(sensor);
    return TCS_RESULT_INVALID;
}

// Checks run in order: id, client, then callback. The open count is taken before allocation, and
// each later failure ends it.
TcsResult tcsSensorOpenAsyncA(TcsHandle clientHandle, const char* sensorId, CompletionCallback callback,
                              void* context) {
    if (sensorId == nullptr) return TCS_RESULT_BAD_PARAM;
    HeldClient client(clientHandle);
    TcsResult result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    // Counted until its last step: the client's destroy waits for it. Not counted, an open whose
    // client was destroyed meanwhile went on with the freed client and sensor control's freed handle.
    result = _tcsClientOpenBegin(client);
    if (result != TCS_RESULT_OK) return result;
    SensorRecord* sensor = nullptr;
    result = tcsSensorAlloc(&sensor, sensorId);
    if (result == TCS_RESULT_OK) {
        sensor->client = client;
        result = _tcsQueueCoreItem(client->stack, TCS_ITEM_SENSOR_OPEN, sensor->workItemTimeoutMs, sensor, callback,
                                   context);
        // The record has no handle yet, so this frees it directly.
        if (result != TCS_RESULT_OK) _tcsSensorFree(sensor);
    }
    if (result != TCS_RESULT_OK) _tcsClientOpenEnd(client);
    return result;
}

// The wide id is converted into a zeroed 261-byte buffer, with sizeof given as the bound.
TcsResult tcsSensorOpenAsyncW(TcsHandle clientHandle, const uint16_t* sensorId, CompletionCallback callback,
                              void* context) {
    if (sensorId == nullptr) return TCS_RESULT_BAD_PARAM;
    char id[kMaxWideIdLength + 1] = {};
    palUnicodeToAsciiString(sensorId, id, sizeof(id));
    return tcsSensorOpenAsyncA(clientHandle, id, callback, context);
}

// The client is fetched only to find its stack; validation happens inside tcsSensorOpenAsyncA,
// which startOpen calls with the same handle.
TcsResult tcsSensorOpenA(TcsHandle clientHandle, const char* sensorId, TcsHandle* outSensor) {
    if (sensorId == nullptr) return TCS_RESULT_NULL_POINTER;
    if (outSensor == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    HeldClient client(clientHandle);
    std::pair<TcsHandle, const char*> open{clientHandle, sensorId};
    return _tcsSyncCall(client != nullptr ? client->stack : nullptr, kSensorWaitMs, TCS_RESULT_INVALID, outSensor,
                        startOpen, &open);
}

TcsResult tcsSensorOpenW(TcsHandle clientHandle, const uint16_t* sensorId, TcsHandle* outSensor) {
    if (sensorId == nullptr) return TCS_RESULT_BAD_PARAM;
    char id[kMaxWideIdLength + 1] = {};
    palUnicodeToAsciiString(sensorId, id, sizeof(id));
    return tcsSensorOpenA(clientHandle, id, outSensor);
}

// Step machine of an open item. Steps 0, 2 and 4 send requests to sensor control, image
// acquisition and the imaging sensor. Steps 1, 3 and 5 take their completions. Step 6 finishes the
// open, and step 7 maps a failure and goes on to 6.
TcsResult tcsSensorOpenStep(void* value, TcsResult status, void* itemArgument) {
    auto* item = static_cast<WorkItem*>(itemArgument);
    auto* sensor = static_cast<SensorRecord*>(item->object);
    uint32_t& step = *tcsItemStep(item);
    if (sensor == nullptr) {
        finish(item, nullptr, TCS_RESULT_NULL_SENSOR_HANDLE);
        return TCS_RESULT_OK;
    }
    // A SERVICE status is the service thread's visit, not a completion: a step awaiting a
    // completion returns on a visit and waits.
    bool visit = status == TCS_RESULT_SERVICE;
    // Every failure lands in step 7 and then step 6, so finishOpen always runs and undoes whatever
    // layers opened.
    auto fail = [&](TcsResult result) {
        tcsItemSetResult(item, result);
        step = 7;
    };
    for (;;) {
        switch (step) {
            case 0: {
                // The step moves to the awaiting step before the send, so the completion, whenever
                // it comes, resumes there; a failed send goes to step 7 instead.
                step = 1;
                TcsResult sent = scsSensorSendOpenEx(sensor->client->sensorControlClient, sensor->sensorId,
                                                     tcsSensorOpenStep, item);
                if (sent != TCS_RESULT_OK) {
                    fail(sent);
                    break;
                }
                return TCS_RESULT_OK;
            }
            case 1:
                if (visit) return TCS_RESULT_OK;
                if (status != TCS_RESULT_OK) {
                    fail(status);
                    break;
                }
                // The completion's value is the sensor control sensor, needed for the imaging
                // sensor open in step 4.
                sensor->sensorControlSensor = static_cast<ScsSensor*>(value);
                step = 2;
                break;
            case 2: {
                step = 3;
                // The imaging client is created on the client's stack's image acquisition
                // subsystem.
                TcsResult sent = idsClientSendCreate(sensor->client->stack->imaging, tcsSensorOpenStep, item);
                if (sent != TCS_RESULT_OK) {
                    fail(sent);
                    break;
                }
                return TCS_RESULT_OK;
            }
            case 3:
                if (visit) return TCS_RESULT_OK;
                if (status != TCS_RESULT_OK) {
                    fail(status);
                    break;
                }
                // The completion's value is the imaging client, needed for the imaging sensor open
                // in step 4.
                sensor->imagingClient = static_cast<IdsClient*>(value);
                step = 4;
                break;
            case 4: {
                step = 5;
                TcsResult sent =
                    idsSensorSendOpen(sensor->imagingClient, sensor->sensorControlSensor, tcsSensorOpenStep, item);
                if (sent != TCS_RESULT_OK) {
                    fail(sent);
                    break;
                }
                return TCS_RESULT_OK;
            }
            case 5:
                if (visit) return TCS_RESULT_OK;
                if (status != TCS_RESULT_OK) {
                    fail(status);
                    break;
                }
                sensor->imagingSensor = static_cast<IdsSensor*>(value);
                // Events are hooked before any capture, and the buffer chunk size and count are
                // taken from the client's parameters at open time; later changes to those
                // parameters do not reach this sensor.
                idsSensorEventsAddCallback(sensor->imagingSensor, tcsIdsSensorEventsCB, sensor);
                idsSensorSetFpBufferChunkSize(sensor->imagingSensor,
                                              int32_t(sensor->client->parameters[kParamChunkSize]));
                idsSensorSetFpBufferCount(sensor->imagingSensor, int32_t(sensor->client->parameters[kParamBufferCount]));
                tcsItemSetResult(item, TCS_RESULT_OK);
                step = 6;
                break;
            case 6:
                finishOpen(item, sensor);
                return TCS_RESULT_OK;
            default:  // 7
                // FOUND_ONLY_FAILED_DEVICE is reported as SENSOR_NOT_FOUND; every other failure
                // keeps its own result.
                if (tcsItemResult(item) == TCS_RESULT_FOUND_ONLY_FAILED_DEVICE) {
                    tcsItemSetResult(item, TCS_RESULT_SENSOR_NOT_FOUND);
                }
                step = 6;
                break;
        }
        visit = true;  // the steps that follow in this call run as a visit
    }
}

// Only an open still at step 0 with its object set is undone here. A later step has a request out
// that names the item, and a finished open has a cleared object.
void tcsSensorOpenDiscard(WorkItem* item) {
    auto* sensor = static_cast<SensorRecord*>(item->object);
    // Finished (its last step clears the object), or sent on: its requests still name the item.
    if (sensor == nullptr || *tcsItemStep(item) != 0) return;
    // The client is read before the record is freed, and its open count ends last.
    ClientRecord* client = sensor->client;
    item->object = nullptr;
    _tcsSensorFree(sensor);
    _tcsClientOpenEnd(client);
}

// The inner block's SensorUse ends before the item is queued, so the close's later wait for uses
// does not count this call.
TcsResult _tcsSensorCloseAsync(SensorRecord* sensor, CompletionCallback callback, void* context) {
    CoreSubsystem* stack = nullptr;
    {
        const SensorUse use(sensor);
        if (!use.ok()) return use.result();
        stack = sensor->client != nullptr ? sensor->client->stack : nullptr;
        // Claimed by one exchange: two closes at once (a process's own and the service's of a process
        // that died, or a client's destroy) both went on, and the second item freed the record again.
        // In one order with the count of uses: a use either sees the close begun or is waited for.
        uint32_t open = 0;
        if (!__atomic_compare_exchange_n(&sensor->closing, &open, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            return TCS_RESULT_SENSOR_CLOSE_IN_PROCESS;
        }
    }
    // The stack read while in use is the one the close item goes to.
    const TcsResult result =
        _tcsQueueCoreItem(stack, TCS_ITEM_SENSOR_CLOSE, sensor->workItemTimeoutMs, sensor, callback, context);
    // If queueing fails, the flag goes back to 0, so the sensor stays usable and a later close may
    // claim it again.
    if (result != TCS_RESULT_OK) __atomic_store_n(&sensor->closing, 0u, __ATOMIC_SEQ_CST);
    return result;
}

TcsResult tcsSensorCloseAsync(TcsHandle handle, CompletionCallback callback, void* context) {
    return _tcsSensorCloseAsync(HeldSensor(handle), callback, context);
}

// validStack also requires a valid client, which the async close does not check.
TcsResult tcsSensorClose(TcsHandle handle) {
    HeldSensor sensor(handle);
    CoreSubsystem* stack = nullptr;
    const TcsResult result = validStack(sensor, &stack);
    if (result != TCS_RESULT_OK) return result;
    return _tcsSyncCall(stack, kSensorWaitMs, TCS_RESULT_OUT_OF_MEMORY, nullptr, startClose, sensor);
}

// Step machine of a close item. Step 0 aborts a running capture (1 takes its completion), 2 waits
// out uses and closes the imaging sensor, 4 destroys the imaging client, 6 closes the sensor
// control sensor, 8 finishes, and 9 marks failure.
TcsResult tcsSensorCloseStep(void* value, TcsResult status, void* itemArgument) {
    (void)value;
    auto* item = static_cast<WorkItem*>(itemArgument);
    auto* sensor = static_cast<SensorRecord*>(item->object);
    uint32_t& step = *tcsItemStep(item);
    if (sensor == nullptr) {
        finish(item, nullptr, TCS_RESULT_NULL_SENSOR_HANDLE);
        return TCS_RESULT_OK;
    }
    bool visit = status == TCS_RESULT_SERVICE;
    for (;;) {
        switch (step) {
            case 0:
                step = 2;
                // The abort is sent only when a capture task is in image acquisition's work list;
                // a failed send goes straight to step 2.
                if (idsIsGetPrintTaskInWorkList(sensor->client->stack->imaging) == 1) {
                    step = 1;
                    if (idsSensorSendAbortFingerprint(sensor->imagingSensor, tcsSensorCloseStep, item) ==
                        TCS_RESULT_OK) {
                        return TCS_RESULT_OK;
                    }
                    step = 2;
                }
                break;
            case 1:
                // The abort's result is ignored; the close goes on either way.
                if (visit) return TCS_RESULT_OK;
                step = 2;
                break;
            case 2:
                // Calls under way still use what the steps below let go.
                if (_tcsTeardownWaitsForUses(item, &sensor->uses, sensor) != 0) return TCS_RESULT_OK;
                step = 3;
                // The event callback is removed before the imaging close, so no event reaches the
                // record once it is freed.
                idsSensorEventsRemoveCallback(sensor->imagingSensor, tcsIdsSensorEventsCB, sensor);
                if (idsSensorSendClose(sensor->imagingSensor, tcsSensorCloseStep, item) == TCS_RESULT_OK) {
                    return TCS_RESULT_OK;
                }
                step = 4;
                break;
            case 3:
                if (visit) return TCS_RESULT_OK;
                // A failed imaging close or client destroy does not stop the close; only the
                // pointer stays set. Only a failed sensor control close leads to CLOSE_FAILED.
                if (status == TCS_RESULT_OK) sensor->imagingSensor = nullptr;
                step = 4;
                break;
            case 4:
                step = 5;
                if (idsClientSendDestroy(sensor->imagingClient, tcsSensorCloseStep, item) == TCS_RESULT_OK) {
                    return TCS_RESULT_OK;
                }
                step = 6;
                break;
            case 5:
                if (visit) return TCS_RESULT_OK;
                if (status == TCS_RESULT_OK) sensor->imagingClient = nullptr;
                step = 6;
                break;
            case 6:
                step = 7;
                if (scsSensorSendClose(sensor->sensorControlSensor, tcsSensorCloseStep, item) == TCS_RESULT_OK) {
                    return TCS_RESULT_OK;
                }
                step = 9;
                break;
            case 7:
                if (visit) return TCS_RESULT_OK;
                if (status == TCS_RESULT_OK) {
                    sensor->sensorControlSensor = nullptr;
                    tcsItemSetResult(item, TCS_RESULT_OK);
                    step = 8;
                } else {
                    step = 9;
                }
                break;
            case 8: {
                // The callback runs while the record is still linked and allocated; the record is
                // then unlinked and freed, and the object is cleared before the item is marked
                // DONE.
                CompletionCallback callback = tcsItemCallback(item);
                if (callback != nullptr) callback(nullptr, tcsItemResult(item), tcsItemContext(item));
                unlinkFromClient(sensor);
                _tcsSensorFree(sensor);
                item->object = nullptr;
                *tcsItemState(item) = TCS_ITEM_DONE;
                return TCS_RESULT_OK;
            }
            default:  // 9
                tcsItemSetResult(item, TCS_RESULT_SENSOR_CLOSE_FAILED);
                step = 8;
                break;
        }
        visit = true;
    }
}

// Lets a sensor handle's destroy close a sensor that is still linked, through closeLinkedSensor.
void _tcsSensorRegisterOwnerDestroy(void) { _tcsSafeHandleSetOwnerDestroy(TCS_HANDLE_TYPE_SENSOR, closeLinkedSensor); }

TcsResult tcsSensorReattachAsync(TcsHandle handle, CompletionCallback callback, void* context) {
    HeldSensor sensor(handle);
    CoreSubsystem* stack = nullptr;
    const TcsResult result = validStack(sensor, &stack);
    if (result != TCS_RESULT_OK) return result;
    // The reattach queues with the fixed item timeout, not the record's workItemTimeoutMs.
    return _tcsQueueCoreItem(stack, TCS_ITEM_SENSOR_REATTACH, kSensorItemTimeoutMs, sensor, callback,
                             context);
}

TcsResult tcsSensorReattach(TcsHandle handle) {
    HeldSensor sensor(handle);
    CoreSubsystem* stack = nullptr;
    const TcsResult result = validStack(sensor, &stack);
    if (result != TCS_RESULT_OK) return result;
    // The handle's address goes to startReattach, which fetches the sensor again from the handle.
    return _tcsSyncCall(stack, kSensorWaitMs, TCS_RESULT_OUT_OF_MEMORY, nullptr, startReattach,
                        &handle);
}

// Core item 4: sensor control points the handle (and every other handle of the sensor) at the
// device that now answers to its id.
TcsResult tcsSensorReattachItem(WorkItem* item) {
    // The item's result is the device replacement's result.
    auto* sensor = static_cast<SensorRecord*>(item->object);
    TcsResult result = TCS_RESULT_NULL_SENSOR_HANDLE;
    if (sensor != nullptr) result = scsSensorDeviceReplace(sensor->sensorControlSensor, sensor->sensorId);
    tcsItemSetResult(item, result);
    CompletionCallback callback = tcsItemCallback(item);
    if (callback == nullptr) return result;
    uint64_t handle = 0;
    if (sensor != nullptr) tcsSafeHandleReverseFetch(sensor, TCS_HANDLE_TYPE_SENSOR, &handle);
    // With no handle found, the callback gets null and NULL_SENSOR_HANDLE even when the
    // replacement succeeded; the item keeps the replacement's own result.
    if (handle == 0) {
        callback(nullptr, TCS_RESULT_NULL_SENSOR_HANDLE, tcsItemContext(item));
    } else {
        callback(reinterpret_cast<void*>(uintptr_t(handle)), result, tcsItemContext(item));
    }
    return result;
}

TcsResult _tcsSensorPrepareGetFingerprintContext(SensorRecord* sensor, const char* path, GetPrintContext** outContext,
                                                 ImageRecord** outImage) {
    // The image is sized to the imaging sensor's largest reconstructed image. Each failure below
    // destroys the image and, if one was made, the context, so nothing is left with the caller.
    ClientRecord* client = sensor->client;
    if (client == nullptr) return TCS_RESULT_NULL_CLIENT_HANDLE;
    uint32_t maxSize = 0;
    TcsResult result = idsSensorGetReconstructedImageMaxSize(sensor->imagingSensor, &maxSize);
    if (result != TCS_RESULT_OK) return result;
    ImageRecord* image = nullptr;
    result = _tcsImageCreate(&image, nullptr, maxSize, 0, 0, 0);
    if (result != TCS_RESULT_OK) return result;
    // Only a metrics parameter of exactly 1 gets a zeroed irMetrics buffer of TCS_IR_METRICS_SIZE
    // bytes.
    if (client->parameters[kParamMetrics] == 1) {
        image->irMetrics = palRealMalloc(TCS_IR_METRICS_SIZE);
        if (image->irMetrics == nullptr) {
            _tcsImageDestroy(image);
            return TCS_RESULT_OUT_OF_MEMORY;
        }
        std::memset(image->irMetrics, 0, TCS_IR_METRICS_SIZE);
    }
    uint32_t mode = client->parameters[kParamCaptureMode];
    GetPrintContext* context = nullptr;
    result = idsSensorSetCaptureMetrics(sensor->imagingSensor, client->parameters[kParamMetrics]);
    if (result == TCS_RESULT_OK) {
        result = mode == kDefaultCaptureMode ? idsSensorSetDefaultCaptureMode(sensor->imagingSensor)
                                             : idsSensorSetCaptureMode(sensor->imagingSensor, mode);
    }
    // Each call runs only if all before it succeeded, so the first failure is the one returned.
    if (result == TCS_RESULT_OK) result = idsAllocateSensorContext(&context);
    if (result == TCS_RESULT_OK) result = idsSetSensorHandleToCtx(context, sensor->imagingSensor);
    if (result == TCS_RESULT_OK) result = idsSetFilePathToCtx(context, path);
    if (result == TCS_RESULT_OK) result = idsSetParamsToCtx(context, client->parameters);
    if (result == TCS_RESULT_OK) result = idsSetCalibrationTypeToCtx(context, 1);
    if (result != TCS_RESULT_OK) {
        _tcsImageDestroy(image);
        if (context != nullptr) idsFreeSensorContext(context);
        return result;
    }
    *outContext = context;
    *outImage = image;
    return TCS_RESULT_OK;
}

// Callback first, then SensorUse, then readiness; a sensor still initialising gets
// SENSOR_INITIALIZING.
TcsResult tcsSensorGetFingerprintAsyncPriv(SensorRecord* sensor, CompletionCallback callback, void* context,
                                           const char* path) {
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    // The capture, once queued, is image acquisition's: the close aborts it before it lets go.
    const SensorUse use(sensor);
    TcsResult result = use.result();
    if (result != TCS_RESULT_OK) return result;
    if (!sensorReady(sensor)) return TCS_RESULT_SENSOR_INITIALIZING;
    // The print config is reset to null before each capture.
    idsSensorSetPrintConfig(sensor->imagingSensor, nullptr);
    GetPrintContext* printContext = nullptr;
    ImageRecord* image = nullptr;
    result = _tcsSensorPrepareGetFingerprintContext(sensor, path, &printContext, &image);
    if (result != TCS_RESULT_OK) return result;
    auto* request = static_cast<CaptureRequest*>(palRealMalloc(sizeof(CaptureRequest)));
    if (request == nullptr) {
        _tcsImageDestroy(image);
        idsFreeSensorContext(printContext);
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    request->callback = callback;
    request->context = context;
    // Once queued, the request belongs to idsGetFingerprintCB, and the image and context belong to
    // image acquisition.
    result = idsSensorSendGetFingerprint(printContext, image, idsGetFingerprintCB, request);
    if (result != TCS_RESULT_OK) {
        // A capture that was not queued (46 while another runs) leaves its context with the caller.
        palRealFree(request);
        _tcsImageDestroy(image);
        idsFreeSensorContext(printContext);
    }
    return result;
}

// An image that already has a handle reuses it, and one without gets a new handle. A null image,
// or a failed creation, gives the callback handle 0.
TcsResult idsGetFingerprintCB(void* imageArgument, TcsResult status, void* requestArgument) {
    auto* request = static_cast<CaptureRequest*>(requestArgument);
    if (request == nullptr) return TCS_RESULT_OK;
    uint64_t handle = 0;
    if (imageArgument != nullptr &&
        (tcsSafeHandleReverseFetch(imageArgument, TCS_HANDLE_TYPE_IMAGE, &handle) != TCS_RESULT_OK || handle == 0)) {
        _tcsImageRegisterCleanup();
        tcsSafeImageHandleCreate(imageArgument, &handle);
    }
    // The request is freed after its callback; a null request returns without calling anything.
    request->callback(reinterpret_cast<void*>(uintptr_t(handle)), status, request->context);
    palRealFree(request);
    return TCS_RESULT_OK;
}

TcsResult tcsSensorGetFingerprintAsyncA(TcsHandle handle, CompletionCallback callback, void* context,
                                        const char* debugPath) {
    return tcsSensorGetFingerprintAsyncPriv(HeldSensor(handle), callback, context, debugPath);
}

TcsResult tcsSensorGetFingerprintAsyncW(TcsHandle handle, CompletionCallback callback, void* context,
                                        const uint16_t* debugPath) {
    // A wide path of 260 characters is converted; at 261 the count goes over and the call returns
    // BAD_PARAM before any conversion.
    char path[kMaxWideIdLength + 1] = {};
    if (debugPath != nullptr) {
        // A longer path is refused: cut short, it named other files, which the capture wrote.
        for (uint32_t length = 0; debugPath[length] != 0;) {
            if (++length > kMaxWideIdLength) return TCS_RESULT_BAD_PARAM;
        }
        palUnicodeToAsciiString(debugPath, path, sizeof(path));
    }
    return tcsSensorGetFingerprintAsyncPriv(HeldSensor(handle), callback, context,
                                            debugPath != nullptr ? path : nullptr);
}

// outImage is checked first, then the sensor and its client; the sync call is given the abort that
// matches the starter, to run when the capture's time is up.
TcsResult tcsSensorGetFingerprint(TcsHandle handle, TcsHandle* outImage, const char* debugPath) {
    if (outImage == nullptr) return TCS_RESULT_NULL_POINTER;
    HeldSensor sensor(handle);
    CoreSubsystem* stack = nullptr;
    TcsResult result = validStack(sensor, &stack);
    if (result != TCS_RESULT_OK) return result;
    TcsHandle image = 0;
    // Made whether or not a path is given, but passed only with a path; without one the sensor
    // itself is the argument.
    CaptureArguments capture{sensor, debugPath};
    result = _tcsSyncCallEnding(stack, kCaptureWaitMs, TCS_RESULT_INVALID, &image,
                                debugPath != nullptr ? startCaptureWithPath : startCapture,
                                debugPath != nullptr ? static_cast<void*>(&capture) : static_cast<void*>(sensor),
                                debugPath != nullptr ? abortCaptureWithPath : abortCapture, kSensorWaitMs);
    if (result == TCS_RESULT_TIMEOUT) {
        // A swipe that completed as its call ran out is not the caller's.
        if (image != 0) tcsHandleDestroy(image);
        return TCS_RESULT_TIMEOUT;
    }
    if (result != TCS_RESULT_OK) return result;
    // A success that delivered no image handle is reported as ERROR, and outImage is left
    // untouched.
    if (image == 0) return TCS_RESULT_ERROR;
    *outImage = image;
    return TCS_RESULT_OK;
}

// Callback first, then the sensor's result, then readiness before the raw scan lines request.
TcsResult tcsSensorGetRawFingerprintAsync(TcsHandle handle, CompletionCallback callback, void* context) {
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    if (!sensorReady(sensor)) return TCS_RESULT_SENSOR_INITIALIZING;
    return idsSensorSendGetRawScanLines(sensor->imagingSensor, nullptr, 0, 0, 0, callback, context, nullptr, 0);
}

// The abort goes through abortHeld, which reads the client only while a use is counted.
TcsResult tcsSensorAbortFingerprint(TcsHandle handle) {
    HeldSensor sensor(handle);
    return abortHeld(sensor);
}

// The size comes straight from the imaging sensor; outSize is written only by that call.
TcsResult tcsSensorGetReconstructedImageMaxSize(TcsHandle handle, uint32_t* outSize) {
    if (outSize == nullptr) return TCS_RESULT_NULL_POINTER;
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    return idsSensorGetReconstructedImageMaxSize(sensor->imagingSensor, outSize);
}

// The purpose is handed to the imaging sensor as given.
TcsResult tcsSensorSetCapturePurpose(TcsHandle handle, uint32_t purpose) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    return idsSensorSetCapturePurpose(sensor->imagingSensor, purpose);
}

// Two clients are checked: the sensor's own, then the one named by clientHandle, whose parameters,
// with the path, go to the captures already queued on the imaging sensor's subsystem.
TcsResult tcsSensorUpdateGetPrintContext(TcsHandle handle, TcsHandle clientHandle, const char* path) {
    const SensorInUse sensor(handle);
    TcsResult result = sensor.result();
    if (result == TCS_RESULT_OK) result = tcsClientValidate(sensor->client);
    if (result != TCS_RESULT_OK) return result;
    HeldClient client(clientHandle);
    result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    return idsUpdateQueuedCaptures(idsGetSubsystem(sensor->imagingSensor), sensor->sensorControlSensor, path,
                                   client->parameters);
}

}  // extern "C"
