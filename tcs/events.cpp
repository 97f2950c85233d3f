// Events: enable masks, sensor-event callbacks and the translation of image-acquisition events.
#include "tcs/core.h"

#include "platform/memory.h"
#include "tcs/handle_map.h"

#include <cstring>

namespace {

// Keeps per-client and per-sensor 64-bit masks of event ids to listen for, keeps a lock-guarded
// list of sensor event callbacks, and turns image-acquisition events into sensor events.
// tcsIdsSensorEventsCB maps an imaging id, swaps an image pointer for its handle and hands off to
// _tcsSensorEventPerformCallbackEx. That function drops ids masked off in the sensor's eventMask
// and calls every registered callback in insertion order while eventLock is held. Callbacks are
// added and removed by their (callback, context) pair.
constexpr uint32_t kMaxSingleId = 32;

// Only enable == 1 turns bits on; any other value, such as 0 or 2, clears them. Id 0 sets or
// clears all 64 bits at once, and id 5 with enable 1 ORs in 0x20.
void applyListen(uint64_t& mask, uint32_t id, int32_t enable) {
    if (id == 0) {
        mask = enable == 1 ? ~uint64_t(0) : 0;
    } else if (enable == 1) {
        mask |= uint64_t(1) << id;
    } else {
        mask &= ~(uint64_t(1) << id);
    }
}

// Image-acquisition event id to sensor event id; 0 for ids that raise no sensor event.
uint32_t sensorEventFor(uint32_t imagingId) {
    switch (imagingId) {
        case IDS_EVENT_SWIPE_NOW: return TCS_SENSOR_EVENT_SWIPE_NOW;
        case IDS_EVENT_IMAGE_READY: return TCS_SENSOR_EVENT_IMAGE_READY;
        case IDS_EVENT_CAPTURE_DONE: return TCS_SENSOR_EVENT_CAPTURE_DONE;
        case IDS_EVENT_RAW_DATA: return TCS_SENSOR_EVENT_RAW_DATA;
        case IDS_EVENT_FINGER_DETECTED: return TCS_SENSOR_EVENT_FINGER_PRESENT;
        case IDS_EVENT_FINGER_REMOVED: return TCS_SENSOR_EVENT_FINGER_REMOVED;
        case IDS_EVENT_FINGER_EXTRA: return TCS_SENSOR_EVENT_FINGER_EXTRA;
        default: return 0;
    }
}

// Compared with EventRecord::id, which holds already translated sensor event ids, not imaging ids.
constexpr uint32_t kSwipeNowEvent = 8;

}  // namespace

extern "C" {

TcsResult tcsSystemEventListen(TcsHandle handle, uint32_t id, int32_t enable) {
    HeldClient client(handle);
    TcsResult result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    // Checked after validation, so a bad handle reports its own error first; bits 33 to 63 can be
    // set only through id 0.
    if (id > kMaxSingleId) return TCS_RESULT_BAD_PARAM;
    applyListen(client->systemEventMask, id, enable);
    return TCS_RESULT_OK;
}

TcsResult tcsSensorEventListen(TcsHandle handle, uint32_t id, int32_t enable) {
    HeldSensor sensor(handle);
    TcsResult result = tcsSensorValidate(sensor);
    if (result != TCS_RESULT_OK) return result;
    if (id > kMaxSingleId) return TCS_RESULT_BAD_PARAM;
    applyListen(sensor->eventMask, id, enable);
    return TCS_RESULT_OK;
}

TcsResult tcsSensorEventsAddCallback(TcsHandle handle, EventCallback callback, void* context) {
    HeldSensor sensor(handle);
    TcsResult result = tcsSensorValidate(sensor);
    if (result != TCS_RESULT_OK) return result;
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    // Zeroed and filled before the lock is taken, so the critical section covers only the
    // insertion; if the lock fails, the node is freed and nothing is registered.
    auto* node = static_cast<EventCallbackNode*>(palRealMalloc(sizeof(EventCallbackNode)));
    if (node == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::memset(node, 0, sizeof(*node));
    node->context = context;
    node->callback = callback;
    node->handle = handle;
    result = palCriticalSectionAcquire(sensor->eventLock);
    if (result != TCS_RESULT_OK) {
        palRealFree(node);
        return result;
    }
    // Tail insertion makes callbacks fire in registration order; registering the same pair twice
    // is allowed and makes it fire twice.
    palListInsertTail(&sensor->eventCallbacks, &node->links);
    palCriticalSectionRelease(sensor->eventLock);
    return TCS_RESULT_OK;
}

TcsResult tcsSensorEventsRemoveCallback(TcsHandle handle, EventCallback callback, void* context) {
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    HeldSensor sensor(handle);
    TcsResult result = tcsSensorValidate(sensor);
    if (result != TCS_RESULT_OK) return result;
    result = palCriticalSectionAcquire(sensor->eventLock);
    if (result != TCS_RESULT_OK) return result;
    // The next entry is saved before the node can be freed; every node matching both callback and
    // context is removed, and finding none still returns OK.
    for (PalListEntry* e = sensor->eventCallbacks.next; e != &sensor->eventCallbacks;) {
        PalListEntry* next = e->next;
        auto* node = PAL_LIST_RECORD(e, EventCallbackNode, links);
        if (node->callback == callback && node->context == context) {
            palListRemove(e);
            palRealFree(node);
        }
        e = next;
    }
    palCriticalSectionRelease(sensor->eventLock);
    return TCS_RESULT_OK;
}

TcsResult _tcsSensorEventPerformCallbackEx(SensorRecord* sensor, uint32_t id, uint32_t status, uint64_t data,
                                           uint32_t dataSize) {
    uint64_t handle = 0;
    // The record is mapped back to its public handle, which is what callbacks receive.
    if (sensor == nullptr || tcsSafeHandleReverseFetch(sensor, TCS_HANDLE_TYPE_SENSOR, &handle) != TCS_RESULT_OK ||
        handle == 0) {
        return TCS_RESULT_NULL_SENSOR_HANDLE;
    }
    // The id is reduced mod 64 to pick a mask bit, so id 70 tests bit 6.
    if ((sensor->eventMask >> (id % 64) & 1) == 0) return TCS_RESULT_OK;
    // One record is shared by every callback of this dispatch and freed once they return, so a
    // callback must not keep the pointer.
    auto* event = static_cast<EventRecord*>(palRealMalloc(sizeof(EventRecord)));
    if (event == nullptr) return TCS_RESULT_INVALID;
    event->id = id;
    event->status = status;
    event->dataSize = dataSize;
    event->data = reinterpret_cast<void*>(uintptr_t(data));
    if (palCriticalSectionAcquire(sensor->eventLock) != TCS_RESULT_OK) {
        palRealFree(event);
        return TCS_RESULT_INVALID;
    }
    // eventLock stays held across the callbacks, so add and remove cannot change the list during
    // the walk.
    for (PalListEntry* e = sensor->eventCallbacks.next; e != &sensor->eventCallbacks; e = e->next) {
        auto* node = PAL_LIST_RECORD(e, EventCallbackNode, links);
        node->callback(reinterpret_cast<void*>(uintptr_t(handle)), node->context, event);
    }
    palCriticalSectionRelease(sensor->eventLock);
    palRealFree(event);
    return TCS_RESULT_OK;
}

TcsResult tcsIdsSensorEventsCB(IdsSensor*, void* sensorArgument, IdsEvent* imagingEvent) {
    uint32_t imagingId = idsEventGetId(imagingEvent);
    uint32_t status = idsEventGetStatus(imagingEvent) & 0xFFFF;
    uint64_t data = idsEventGetData(imagingEvent);
    uint32_t dataSize = idsEventGetDataSize(imagingEvent);
    uint32_t id = sensorEventFor(imagingId);
    // Imaging ids with no sensor counterpart are not dispatched.
    if (id == 0) return TCS_RESULT_INVALID;
    if (imagingId == IDS_EVENT_IMAGE_READY) {
        uint64_t image = 0;
        // For a ready image, the data is an image object pointer. When it maps to a registered
        // handle, the handle replaces it and dataSize becomes 8, the size of that 64-bit value;
        // otherwise the raw data passes through.
        if (tcsSafeHandleReverseFetch(reinterpret_cast<void*>(uintptr_t(data)), TCS_HANDLE_TYPE_IMAGE, &image) ==
                TCS_RESULT_OK &&
            image != 0) {
            data = image;
            dataSize = 8;
        }
    }
    _tcsSensorEventPerformCallbackEx(static_cast<SensorRecord*>(sensorArgument), id, status, data, dataSize);
    return TCS_RESULT_OK;
}

// Has the EventCallback shape, with an EsdWatch as its context; other events and null arguments
// leave the flag untouched.
TcsResult tcsSensorEventsCBEx(void*, void* watch, EventRecord* event) {
    if (watch != nullptr && event != nullptr && event->id == kSwipeNowEvent) {
        // Read by the capturing flow on its own thread.
        __atomic_store_n(&static_cast<EsdWatch*>(watch)->swipePromptSeen, 1u, __ATOMIC_RELEASE);
    }
    return TCS_RESULT_OK;
}

}  // extern "C"
