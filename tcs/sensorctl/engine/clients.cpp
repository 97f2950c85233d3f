// Sensor-control clients: creation and destruction through work items, their synchronous twins, and
// the clients' system-event callback lists.
#include "tcs/sensorctl/engine/scs_internal.h"
#include "tcs/sensorctl/engine/sync_wait.h"

#include <atomic>
#include <string.h>

namespace {

// Limit in milliseconds (15 s) on how long scsClientCreate and scsClientDestroy wait for their
// work item's completion callback.
constexpr uint32_t kSyncWaitMs = 15000;

// Test hook that scsClientEventsAddCallback runs after the replay and before the new listener is
// listed. It is atomic so scsTestOnListenerTold can set it from another thread.
std::atomic<void (*)(ScsClient*)> gListenerTold{nullptr};

// Frees the mutex only when one was allocated, then nulls the handle, so a repeated call does
// nothing.
void freeLock(PalMutexHandle& lock) {
    if (lock != nullptr) palMutexFree(lock);
    lock = nullptr;
}

// The create and destroy completion callbacks both hand object and status to the SyncWait passed
// as context. The blocked synchronous caller then reads them from there.
TcsResult scsClientCreateCB(void* object, TcsResult status, void* context) {
    return scs::syncWaitComplete(object, status, context);
}

TcsResult scsClientDestroyCB(void* object, TcsResult status, void* context) {
    return scs::syncWaitComplete(object, status, context);
}

// A sensor that came ready without a secure session says so to late listeners too: with 0 they
// took it for a sensor in a secure session, and learnt nothing of why its captures were refused.
void replay(ScsClient* client, ScsClientEventCallback callback, void* context, ScsSensorDevice* device,
            uint32_t id) {
    // Event 3 carries the device's ready status and any other id carries 0. The length counts the
    // name's terminating zero, so a five-character name gives 6.
    EventRecord event{id, id == 3 ? device->readyStatus : 0u, palStrlen(device->name) + 1, device->name};
    callback(client, context, &event);
}

}  // namespace

TcsResult scsClientValidate(ScsClient* client) {
    return client == nullptr ? TCS_RESULT_NULL_CLIENT_HANDLE : TCS_RESULT_OK;
}

TcsResult scsClientSendCreate(ScsSubsystem* subsystem, ScsCallback callback, void* context) {
    if (subsystem == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    // The client is zeroed before its locks are made, so scsClientFree can undo a partial set-up
    // by skipping lock handles that are still null.
    auto* client = static_cast<ScsClient*>(palRealMalloc(sizeof(ScsClient)));
    if (client == nullptr) return TCS_RESULT_INVALID;
    memset(client, 0, sizeof *client);
    palListInit(&client->links);
    palListInit(&client->sensors);
    palListInit(&client->callbacks);
    client->subsystem = subsystem;
    client->sensorsLock = palMutexAlloc(nullptr, 0);
    client->callbacksLock = palMutexAlloc(nullptr, 0);
    if (client->sensorsLock == nullptr || client->callbacksLock == nullptr) {
        scsClientFree(client);
        return TCS_RESULT_MUTEX_CREATION_FAILED;
    }
    // The new client travels as the work item's object, with callback and context packed into
    // uintptr_t arguments. If the enqueue fails, the client is freed here and the caller's
    // callback is never run.
    const TcsResult result = palWorkItemEnqueue(&subsystem->workList, scsWitIdClientCreate, SCS_WIT_TIMEOUT_MS, client,
                                                reinterpret_cast<uintptr_t>(callback),
                                                reinterpret_cast<uintptr_t>(context), 1, nullptr);
    if (result != TCS_RESULT_OK) scsClientFree(client);
    return result;
}

// Synchronous twin of scsClientSendCreate: it queues the creation with scsClientCreateCB and the
// SyncWait as context, then blocks for up to kSyncWaitMs.
TcsResult scsClientCreate(ScsSubsystem* subsystem, ScsClient** outClient) {
    scs::SyncWait* wait = scs::syncWaitCreate();
    if (wait == nullptr) return TCS_RESULT_EVENT_CREATION_FAILED;
    TcsResult result = TCS_RESULT_OK;
    if (subsystem == nullptr) result = TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    else if (outClient == nullptr) result = TCS_RESULT_BAD_PARAM;
    else result = scsClientSendCreate(subsystem, scsClientCreateCB, wait);
    if (result != TCS_RESULT_OK) {
        // The callback will never run: both shares are the caller's.
        scs::syncWaitRelease(wait);
        scs::syncWaitRelease(wait);
        return result;
    }
    // A failed or timed-out wait returns that error without reading the wait's status. *outClient
    // is written only when both the wait and the creation succeeded.
    result = scsSubsystemWaitForResponse(subsystem, wait->event, kSyncWaitMs);
    if (result == TCS_RESULT_OK) {
        result = wait->status;
        if (result == TCS_RESULT_OK) *outClient = static_cast<ScsClient*>(wait->object);
    }
    scs::syncWaitRelease(wait);
    return result;
}

TcsResult scsClientSendDestroy(ScsClient* client, ScsCallback callback, void* context) {
    const TcsResult valid = scsClientValidate(client);
    if (valid != TCS_RESULT_OK) return valid;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    ScsSubsystem* subsystem = client->subsystem;
    // Unlinked at once, so no system event reaches a client being destroyed.
    scsLock(subsystem->clientListLock);
    // Re-initialising after the removal leaves the links pointing at themselves rather than at the
    // old neighbours in the client list.
    palListRemove(&client->links);
    palListInit(&client->links);
    scsUnlock(subsystem->clientListLock);
    return palWorkItemEnqueue(&subsystem->workList, scsWitIdClientDestroy, SCS_WIT_TIMEOUT_MS, client,
                              reinterpret_cast<uintptr_t>(callback), reinterpret_cast<uintptr_t>(context), 1, nullptr);
}

TcsResult scsClientDestroy(ScsClient* client) {
    scs::SyncWait* wait = scs::syncWaitCreate();
    if (wait == nullptr) return TCS_RESULT_EVENT_CREATION_FAILED;
    // The subsystem is read before the destroy is queued; after that the wait needs only the
    // subsystem and the SyncWait, not the client.
    ScsSubsystem* subsystem = client != nullptr ? client->subsystem : nullptr;
    TcsResult result = scsClientSendDestroy(client, scsClientDestroyCB, wait);
    if (result != TCS_RESULT_OK) {
        scs::syncWaitRelease(wait);
        scs::syncWaitRelease(wait);
        return result;
    }
    result = scsSubsystemWaitForResponse(subsystem, wait->event, kSyncWaitMs);
    if (result == TCS_RESULT_OK) result = wait->status;
    scs::syncWaitRelease(wait);
    return result;
}

// Drains every listener under callbacksLock, then frees both locks and the record. A failed lock
// is returned as the result and the unlock is skipped, but the list and the record are still
// freed.
TcsResult scsClientFree(ScsClient* client) {
    if (client == nullptr) return TCS_RESULT_BAD_PARAM;
    TcsResult result = TCS_RESULT_OK;
    if (client->callbacksLock != nullptr) {
        result = scsLock(client->callbacksLock);
        while (!palListIsEmpty(&client->callbacks)) {
            PalListEntry* node = client->callbacks.next;
            palListRemove(node);
            palRealFree(PAL_LIST_RECORD(node, ScsListener, links));
        }
        if (result == TCS_RESULT_OK) scsUnlock(client->callbacksLock);
    }
    freeLock(client->callbacksLock);
    freeLock(client->sensorsLock);
    palRealFree(client);
    return result;
}

// Listeners are not deduplicated. Adding the same callback and context twice lists two nodes, both
// called for each event and both removed by scsClientEventsRemoveCallback.
TcsResult scsClientEventsAddCallback(ScsClient* client, ScsClientEventCallback callback, void* context) {
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    const TcsResult valid = scsClientValidate(client);
    if (valid != TCS_RESULT_OK) return valid;
    auto* node = static_cast<ScsListener*>(palRealMalloc(sizeof(ScsListener)));
    if (node == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    node->context = context;
    node->callback = reinterpret_cast<void*>(callback);
    palListInit(&node->links);

    // The listener is told of the devices present and registered under one hold of the device-list
    // lock. With the lock let go between the two, a device that came ready in between was neither
    // replayed as ready nor told by its ready event (which went only to the listeners registered
    // then): a framework client added as its sensor came up waited for the sensor for ever.
    ScsSubsystem* subsystem = client->subsystem;
    scsLock(subsystem->deviceListLock);
    // Initialising devices get only event 2, and only once announced. Active devices get event 2
    // and, unless the subsystem is suspended, event 3 too. Devices with no name are skipped in
    // both lists.
    for (PalListEntry* n = subsystem->initialisingDevices.next; n != &subsystem->initialisingDevices; n = n->next) {
        ScsSensorDevice* device = PAL_LIST_RECORD(n, ScsSensorDevice, links);
        if (device->announced && device->name != nullptr) replay(client, callback, context, device, 2);
    }
    for (PalListEntry* n = subsystem->activeDevices.next; n != &subsystem->activeDevices; n = n->next) {
        ScsSensorDevice* device = PAL_LIST_RECORD(n, ScsSensorDevice, links);
        if (device->name == nullptr) continue;
        replay(client, callback, context, device, 2);
        if (!scsIsSuspended(subsystem)) replay(client, callback, context, device, 3);
    }
    if (auto hook = gListenerTold.load(std::memory_order_acquire)) hook(client);
    // Lock order here is deviceListLock first, then callbacksLock. The replayed callbacks above
    // ran with deviceListLock held and before this listener was on the list.
    scsLock(client->callbacksLock);
    palListInsertTail(&client->callbacks, &node->links);
    scsUnlock(client->callbacksLock);
    scsUnlock(subsystem->deviceListLock);
    return TCS_RESULT_OK;
}

void scsTestOnListenerTold(void (*hook)(ScsClient* client)) { gListenerTold.store(hook, std::memory_order_release); }

TcsResult scsClientEventsRemoveCallback(ScsClient* client, ScsClientEventCallback callback, void* context) {
    const TcsResult valid = scsClientValidate(client);
    if (valid != TCS_RESULT_OK) return valid;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    if (scsLock(client->callbacksLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    // Removes every node whose callback and context both match. Finding none still returns
    // TCS_RESULT_OK; only a failed lock gives TCS_RESULT_INVALID.
    for (PalListEntry* n = client->callbacks.next; n != &client->callbacks;) {
        PalListEntry* next = n->next;
        ScsListener* node = PAL_LIST_RECORD(n, ScsListener, links);
        if (node->callback == reinterpret_cast<void*>(callback) && node->context == context) {
            palListRemove(n);
            palRealFree(node);
        }
        n = next;
    }
    scsUnlock(client->callbacksLock);
    return TCS_RESULT_OK;
}
