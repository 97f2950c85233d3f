// Clients: create and destroy on the service thread, parameters, symmetric keys, system-event callbacks.
#include "tcs/core.h"

#include "platform/clock.h"
#include "platform/memory.h"
#include "tcs/handle_map.h"

#include <cstring>
#include <initializer_list>

namespace {

// Time-out of both client work items: copied into workItemTimeoutMs for the create item and passed
// directly when the destroy item is queued.
constexpr uint32_t kClientItemTimeoutMs = 5000;
// How long tcsClientCreateSys lets _tcsSyncCall wait for the create machine, three times the 5000
// ms item time-out.
constexpr uint32_t kCreateWaitMs = 15000;
constexpr uint32_t kDestroyWaitMs = 5000;
// Time-out of each close-matcher item that destroy step 0 queues on the matching work list.
constexpr uint32_t kMatcherCloseTimeoutMs = 5000;
// Parameter 13 is handled before any handle lookup: reads give 0 and writes are accepted and
// dropped, even for a handle that names no client.
constexpr uint32_t kParamAlwaysZero = 13;
// Parameter 15 is stored in the table like the others, and is also pushed to every open matcher
// through SetFAR; tcsMatcherSetAccuracy writes it.
constexpr uint32_t kParamFar = 15;

// Steps of a machine that gave up waiting: its item stays queued until the late completion comes,
// because the request still names the item as its context.
constexpr uint32_t kCreateLateStep = 100;
// Both late steps lie above every step the machines use (create 0 to 2, destroy 0 to 8), so a late
// completion is never taken for a normal step.
constexpr uint32_t kDestroyLateStep = 101;

// One starting value, copied by makeClient into parameters[id].
struct ParameterDefault {
    uint32_t id;
    uint32_t value;
};
// Ids not listed here start at 0 from the memset in makeClient; for example, id 16 starts with all
// bits set and id 1 starts at 0.
constexpr ParameterDefault kDefaults[] = {{6, 4},       {10, 1},          {12, 12},  {14, 1}, {15, 100000},
                                          {16, 0xFFFFFFFF}, {17, 5000}, {21, 6},   {22, 3}};

// For these ids the value also goes to and comes from each open matcher; every other id lives only
// in the client's table, apart from id 15, which tcsSetParam routes to SetFAR.
bool forwardedToMatchers(uint32_t id) { return id == 6 || id == 7 || id == 8 || id == 9 || id == 11 || id == 12; }

// Lock handles that were never created are null and are skipped, so this also serves a record
// whose lock set-up failed partway.
void freeLocks(ClientRecord* client) {
    for (PalMutexHandle lock : {client->sensorLock, client->matcherLock, client->databaseLock, client->eventLock}) {
        if (lock != nullptr) palCriticalSectionFree(lock);
    }
}

// The locks go with the record, at the handle's end: a call that holds the record may still take them.
void clientCleanup(HandleNode* node) {
    // A node whose object is already null is left as it is; clearing object afterwards means the
    // node no longer names the freed record.
    if (auto* client = static_cast<ClientRecord*>(node->object)) {
        freeLocks(client);
        palRealFree(client);
    }
    node->object = nullptr;
}

// Builds an unlinked record. The stack's client list gains it only at create step 2, and a handle
// is made only there, so a failure here leaves nothing behind.
TcsResult makeClient(CoreSubsystem* stack, ClientRecord** outClient) {
    auto* client = static_cast<ClientRecord*>(palRealMalloc(sizeof(ClientRecord)));
    if (client == nullptr) return TCS_RESULT_INVALID;
    // After zeroing, every pointer is null: sensorControlClient, destroying, accuracySet and the
    // key slots start empty, and any parameter not in kDefaults starts at 0.
    std::memset(client, 0, sizeof(*client));
    palListInit(&client->links);
    palListInit(&client->sensors);
    palListInit(&client->matchers);
    palListInit(&client->databases);
    palListInit(&client->eventCallbacks);
    palCriticalSectionInitialize(&client->sensorLock);
    palCriticalSectionInitialize(&client->matcherLock);
    palCriticalSectionInitialize(&client->databaseLock);
    palCriticalSectionInitialize(&client->eventLock);
    // All four locks are attempted before any check, so freeLocks frees exactly the ones that were
    // made.
    if (client->sensorLock == nullptr || client->matcherLock == nullptr || client->databaseLock == nullptr ||
        client->eventLock == nullptr) {
        freeLocks(client);
        palRealFree(client);
        return TCS_RESULT_MUTEX_CREATION_FAILED;
    }
    client->stack = stack;
    client->workItemTimeoutMs = kClientItemTimeoutMs;
    for (const ParameterDefault& d : kDefaults) client->parameters[d.id] = d.value;
    // With all 64 bits set, every event id passes the filter in tcsClientEventsCBEx.
    client->systemEventMask = ~uint64_t(0);
    // accuracySet stays 0 from the memset until tcsMatcherSetAccuracy runs.
    client->matcherAccuracy = 1;
    *outClient = client;
    return TCS_RESULT_OK;
}

// The unsigned subtraction still gives the elapsed time across a tick wrap: with baseTick
// 0xFFFFFF00 and a tick of 0x100, 0x200 (512) ms have passed.
bool timedOut(const WorkItem* item) { return palGetTickCount() - item->baseTick >= item->remainingMs; }

// The caller has had its answer; the item waits (offering no deadline) for the late completion.
void awaitLateCompletion(WorkItem* item, uint32_t lateStep) {
    *tcsItemStep(item) = lateStep;
    *tcsItemState(item) = TCS_ITEM_WAITING;
    item->remainingMs = 0;
}

// The result of each database close is dropped; destroy step 3 watches the database list empty
// instead.
TcsResult ignoreDatabaseClose(uint64_t, TcsResult, void*) { return TCS_RESULT_OK; }

// Destroy step 0: one close request per open matcher on the matching list. False when some matcher
// cannot be closed that way, so the destroy must not wait for the list to empty.
bool queueMatcherCloses(ClientRecord* client) {
    // matching is checked only inside the loop, so with no matchers open the function returns true
    // even when there is no matching subsystem.
    MssSubsystem* matching = client->stack->matching;
    if (palCriticalSectionAcquire(client->matcherLock) != TCS_RESULT_OK) return false;
    bool queued = true;
    // The queued test stops the walk after the first failure; matchers already sent a close keep
    // closing.
    for (PalListEntry* e = client->matchers.next; e != &client->matchers && queued; e = e->next) {
        auto* matcher = PAL_LIST_RECORD(e, MatcherRecord, links);
        uint64_t handle = 0;
        // handle stays 0 when no client-visible handle maps to this matcher, and such a matcher
        // cannot be closed by request.
        tcsSafeHandleReverseFetch(matcher, TCS_HANDLE_TYPE_MATCHER, &handle);
        auto* request = static_cast<MssCloseRequest*>(palRealMalloc(sizeof(MssCloseRequest)));
        // Any one missing piece ends the walk with false, so step 0 goes straight on to the
        // databases.
        if (handle == 0 || request == nullptr || matching == nullptr) {
            palRealFree(request);
            queued = false;
            break;
        }
        matcher->closing = 1;
        request->matcherHandle = handle;
        request->matcher = matcher;
        // If the enqueue fails, the request is freed here and the loop condition ends the walk.
        if (palWorkItemEnqueue(&matching->workList, MSS_WORK_ITEM_CLOSE_MATCHER, kMatcherCloseTimeoutMs, request, 0,
                               0, 1, nullptr) != TCS_RESULT_OK) {
            palRealFree(request);
            queued = false;
        }
    }
    palCriticalSectionRelease(client->matcherLock);
    return queued;
}

// A lock that cannot be taken counts as not empty, so the destroy machine returns and looks again
// on the next visit instead of going past live entries.
bool listEmpty(PalListEntry* head, PalMutexHandle lock) {
    if (palCriticalSectionAcquire(lock) != TCS_RESULT_OK) return false;
    bool empty = palListIsEmpty(head);
    palCriticalSectionRelease(lock);
    return empty;
}

// Adapters for _tcsSyncCall, which supplies the completion callback and its wait record; each one
// starts the matching async operation with that record as its context.
TcsResult startDestroy(CompletionCallback callback, SyncWaitRecord* record, void* client) {
    return _tcsClientDestroyAsync(static_cast<ClientRecord*>(client), callback, record);
}

TcsResult startCreate(CompletionCallback callback, SyncWaitRecord* record, void* stack) {
    return tcsClientCreateSysAsync(static_cast<CoreSubsystem*>(stack), callback, record);
}

// A client handle released with tcsHandleDestroy while its record is still in the stack's list
// goes through the client's own destroy: its sensors, matchers and lists are torn down with it.
uint32_t destroyLinkedClient(uint64_t handle, void* object, TcsResult* outResult) {
    auto* client = static_cast<ClientRecord*>(object);
    CoreSubsystem* stack = client->stack;
    // next null means the list was never set up; next pointing to itself means the record is
    // unlinked, either because create never reached step 2 or because _tcsClientDestroyAsync
    // already re-initialised links.
    if (stack == nullptr || client->links.next == nullptr || client->links.next == &client->links) return 0;
    bool linked = false;
    if (palCriticalSectionAcquire(stack->clientLock) != TCS_RESULT_OK) return 0;
    // The stack's list is searched so that only actual membership, not a merely non-empty link,
    // leads to a destroy.
    for (PalListEntry* e = stack->clients.next; e != &stack->clients && !linked; e = e->next) linked = e == &client->links;
    palCriticalSectionRelease(stack->clientLock);
    if (!linked) return 0;
    *outResult = tcsClientDestroy(handle);
    return 1;
}

}  // namespace

extern "C" {

// Once this is registered, releasing a linked client handle tears the client down through
// destroyLinkedClient.
void _tcsClientRegisterOwnerDestroy(void) { _tcsSafeHandleSetOwnerDestroy(TCS_HANDLE_TYPE_CLIENT, destroyLinkedClient); }

// destroying is set when a destroy begins and cleared only if that destroy could not be queued;
// the acquire load pairs with that release.
TcsResult tcsClientValidate(ClientRecord* client) {
    if (client == nullptr) return TCS_RESULT_NULL_CLIENT_HANDLE;
    if (__atomic_load_n(&client->destroying, __ATOMIC_ACQUIRE) != 0) return TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS;
    return TCS_RESULT_OK;
}

// The record is made here and handed to a CLIENT_CREATE core item whose object is the client;
// tcsClientCreateStep runs it. If the queueing fails, no item owns the record, so it is freed
// here.
TcsResult tcsClientCreateSysAsync(CoreSubsystem* stack, CompletionCallback callback, void* context) {
    if (stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    ClientRecord* client = nullptr;
    TcsResult result = makeClient(stack, &client);
    if (result != TCS_RESULT_OK) return result;
    result = _tcsQueueCoreItem(stack, TCS_ITEM_CLIENT_CREATE, client->workItemTimeoutMs, client, callback, context);
    if (result != TCS_RESULT_OK) {
        freeLocks(client);
        palRealFree(client);
    }
    return result;
}

// The synchronous form: the create item runs through startCreate, and _tcsSyncCall waits up to
// kCreateWaitMs.
TcsResult tcsClientCreateSys(CoreSubsystem* stack, TcsHandle* outClient) {
    if (stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    if (outClient == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    return _tcsSyncCall(stack, kCreateWaitMs, TCS_RESULT_INVALID, outClient, startCreate, stack);
}

// Both completions simply forward to _tcsGenericCB.
TcsResult tcsClientCreateCB(void* handle, TcsResult status, void* record) {
    return _tcsGenericCB(handle, status, record);
}

TcsResult tcsClientDestroyCB(void* handle, TcsResult status, void* record) {
    return _tcsGenericCB(handle, status, record);
}

// Create machine. Step 0 asks sensor control for a client, with this function as the completion.
// Step 1 takes that completion, or a visit (status TCS_RESULT_SERVICE) that checks the time-out.
// Step 2 links the record, makes the handle, reports the result and frees a client that failed.
TcsResult tcsClientCreateStep(void* value, TcsResult status, void* itemArgument) {
    auto* item = static_cast<WorkItem*>(itemArgument);
    auto* client = static_cast<ClientRecord*>(item->object);
    uint32_t& step = *tcsItemStep(item);
    // After a time-out the item stays only to absorb the late completion. Visits are ignored, and
    // any real completion ends the item.
    if (step == kCreateLateStep) {
        if (status == TCS_RESULT_SERVICE) return TCS_RESULT_OK;
        // A sensor-control client made after the caller was told of the time-out belongs to nobody.
        if (status == TCS_RESULT_OK && value != nullptr) {
            scsClientSendDestroy(static_cast<ScsClient*>(value), dummyscsClientDestroyCB, nullptr);
        }
        *tcsItemState(item) = TCS_ITEM_DONE;
        return TCS_RESULT_OK;
    }
    // An item with no record ends at once with the create failure reported.
    if (client == nullptr) {
        tcsItemSetResult(item, TCS_RESULT_CLIENT_CREATE_FAILED);
        CompletionCallback callback = tcsItemCallback(item);
        if (callback != nullptr) callback(nullptr, TCS_RESULT_CLIENT_CREATE_FAILED, tcsItemContext(item));
        *tcsItemState(item) = TCS_ITEM_DONE;
        return TCS_RESULT_OK;
    }
    if (step == 0) {
        // The tick is taken at the send, so step 1's time-out is measured from the request.
        item->baseTick = palGetTickCount();
        // Step 1 is set before the send, because a completion that arrives during the send must
        // find step 1.
        step = 1;
        TcsResult sent = scsClientSendCreate(client->stack->sensorControl, tcsClientCreateStep, item);
        // Queued: the completion re-enters this machine, possibly before the send returns.
        if (sent == TCS_RESULT_OK) return TCS_RESULT_OK;
        // A refused send keeps the send's own error as the result, and step 2 then frees the
        // record.
        tcsItemSetResult(item, sent);
        step = 2;
    } else if (step == 1) {
        // A visit is not a completion: it waits until the item's time-out has run out, then fails
        // the create with TCS_RESULT_TIMEOUT.
        if (status == TCS_RESULT_SERVICE) {
            if (!timedOut(item)) return TCS_RESULT_OK;
            tcsItemSetResult(item, TCS_RESULT_TIMEOUT);
        } else if (status == TCS_RESULT_OK) {
            // On success the completion value is the new sensor-control client, and the record
            // keeps it.
            client->sensorControlClient = static_cast<ScsClient*>(value);
            tcsItemSetResult(item, TCS_RESULT_OK);
        } else {
            tcsItemSetResult(item, TCS_RESULT_CLIENT_CREATE_FAILED);
        }
        step = 2;
    }
    // Step 2.
    TcsResult result = tcsItemResult(item);
    // Only a time-out leaves the item waiting for a late completion; a failed send or a failed
    // completion ends it below.
    bool late = result == TCS_RESULT_TIMEOUT;
    if (result == TCS_RESULT_OK) {
        CoreSubsystem* stack = client->stack;
        // If the lock cannot be taken, the step stays at 2 and the next visit tries the linking
        // again.
        if (palCriticalSectionAcquire(stack->clientLock) != TCS_RESULT_OK) return TCS_RESULT_OK;  // next visit
        palListInsertTail(&stack->clients, &client->links);
        palCriticalSectionRelease(stack->clientLock);
    }
    CompletionCallback callback = tcsItemCallback(item);
    TcsHandle handle = 0;
    // A handle is made only when there is a callback to receive it; a create without a callback
    // stays linked with no handle.
    if (callback != nullptr && result == TCS_RESULT_OK) {
        result = tcsSafeClientHandleCreate(client, &handle);
        tcsItemSetResult(item, result);
    }
    // This runs on a failure from step 1 or from the handle creation. After a time-out
    // sensorControlClient is still null, and the late step destroys any client that arrives later.
    if (result != TCS_RESULT_OK && client != nullptr) {
        // A client that did not come up is not kept: unlink it if it got that far, and free it.
        if (palCriticalSectionAcquire(client->stack->clientLock) == TCS_RESULT_OK) {
            for (PalListEntry* e = client->stack->clients.next; e != &client->stack->clients; e = e->next) {
                if (e == &client->links) {
                    palListRemove(e);
                    break;
                }
            }
            palCriticalSectionRelease(client->stack->clientLock);
        }
        if (client->sensorControlClient != nullptr) {
            scsClientSendDestroy(client->sensorControlClient, dummyscsClientDestroyCB, nullptr);
        }
        freeLocks(client);
        palRealFree(client);
        // The item no longer names the freed record, so a later late-step visit cannot reach it.
        item->object = nullptr;
    }
    if (callback != nullptr) {
        // The handle value travels in the pointer argument, and is null on any failure.
        callback(result == TCS_RESULT_OK ? reinterpret_cast<void*>(uintptr_t(handle)) : nullptr, result,
                 tcsItemContext(item));
    }
    if (late) {
        awaitLateCompletion(item, kCreateLateStep);
    } else {
        *tcsItemState(item) = TCS_ITEM_DONE;
    }
    return TCS_RESULT_OK;
}

// Marks the destroy, unlinks the client from the stack and queues the destroy item. If the
// queueing fails, the first two steps are undone.
TcsResult _tcsClientDestroyAsync(ClientRecord* client, CompletionCallback callback, void* context) {
    TcsResult result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    CoreSubsystem* stack = client->stack;
    if (stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    // In one order with the count of uses (ClientUse): a use either sees the destroy begun or is waited for.
    __atomic_store_n(&client->destroying, 1u, __ATOMIC_SEQ_CST);
    TcsResult locked = palCriticalSectionAcquire(stack->clientLock);
    if (locked == TCS_RESULT_OK) {
        palListRemove(&client->links);
        // After re-initialising, links points to itself, so destroyLinkedClient sees the record as
        // unlinked and will not start a second destroy.
        palListInit(&client->links);
        palCriticalSectionRelease(stack->clientLock);
    }
    result = _tcsQueueCoreItem(stack, TCS_ITEM_CLIENT_DESTROY, kClientItemTimeoutMs, client, callback, context);
    // The record is put back only when this call took it out, that is, when the lock was taken.
    if (result != TCS_RESULT_OK && locked == TCS_RESULT_OK) {
        // Not queued: the client stays live rather than half destroyed.
        if (palCriticalSectionAcquire(stack->clientLock) == TCS_RESULT_OK) {
            palListInsertTail(&stack->clients, &client->links);
            palCriticalSectionRelease(stack->clientLock);
        }
        // Clearing destroying makes tcsClientValidate accept the client again.
        __atomic_store_n(&client->destroying, 0u, __ATOMIC_RELEASE);
    }
    return result;
}

TcsResult tcsClientDestroyAsync(TcsHandle handle, CompletionCallback callback, void* context) {
    return _tcsClientDestroyAsync(HeldClient(handle), callback, context);
}

// Validation happens before queueing, so a null client or one already being destroyed is reported
// at once. Otherwise the call waits up to kDestroyWaitMs.
TcsResult _tcsClientDestroy(ClientRecord* client) {
    TcsResult result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    if (client->stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    return _tcsSyncCall(client->stack, kDestroyWaitMs, TCS_RESULT_OUT_OF_MEMORY, nullptr, startDestroy, client);
}

TcsResult tcsClientDestroy(TcsHandle handle) { return _tcsClientDestroy(HeldClient(handle)); }

// Destroy machine, steps 0 to 8: close matchers, wait; close databases, wait; wait for opens,
// close sensors, wait; wait for uses, destroy the sensor-control client, wait; then free the
// record and report. A lock that cannot be taken skips that group.
TcsResult tcsClientDestroyStep(void* value, TcsResult status, void* itemArgument) {
    (void)value;
    auto* item = static_cast<WorkItem*>(itemArgument);
    auto* client = static_cast<ClientRecord*>(item->object);
    uint32_t& step = *tcsItemStep(item);
    if (step == kDestroyLateStep) {
        // The record was freed at step 8, so visits are ignored and any real completion ends the
        // item.
        if (status != TCS_RESULT_SERVICE) *tcsItemState(item) = TCS_ITEM_DONE;
        return TCS_RESULT_OK;
    }
    if (client == nullptr) {
        *tcsItemState(item) = TCS_ITEM_DONE;
        return TCS_RESULT_OK;
    }
    // Each case either returns to wait for a later visit or moves the step on and goes round the
    // loop again in the same call.
    for (;;) {
        switch (step) {
            case 0: step = queueMatcherCloses(client) ? 1 : 2; break;
            case 1:
                // This waits visit by visit until the matcher list is empty.
                if (!listEmpty(&client->matchers, client->matcherLock)) return TCS_RESULT_OK;
                step = 2;
                break;
            case 2:
                if (palCriticalSectionAcquire(client->databaseLock) != TCS_RESULT_OK) {
                    step = 4;
                    break;
                }
                for (PalListEntry* e = client->databases.next; e != &client->databases; e = e->next) {
                    // The list entry itself is passed as the database.
                    _tcsDatabaseCloseAsync(reinterpret_cast<DssDatabase*>(e), ignoreDatabaseClose, nullptr);
                }
                palCriticalSectionRelease(client->databaseLock);
                step = 3;
                break;
            case 3:
                if (!listEmpty(&client->databases, client->databaseLock)) return TCS_RESULT_OK;
                step = 4;
                break;
            case 4:
                // An open under way links its sensor at its last step: waited for, so that its sensor
                // is closed with the others (went on, it reached the freed client).
                if (_tcsTeardownWaitsForUses(item, &client->opens, client) != 0) return TCS_RESULT_OK;
                if (palCriticalSectionAcquire(client->sensorLock) != TCS_RESULT_OK) {
                    step = 6;
                    break;
                }
                for (PalListEntry* e = client->sensors.next; e != &client->sensors; e = e->next) {
                    // Sensor closes run with no completion; step 5 watches the sensor list
                    // instead.
                    _tcsSensorCloseAsync(PAL_LIST_RECORD(e, SensorRecord, links), nullptr, nullptr);
                }
                palCriticalSectionRelease(client->sensorLock);
                step = 5;
                break;
            case 5:
                if (!listEmpty(&client->sensors, client->sensorLock)) return TCS_RESULT_OK;
                step = 6;
                break;
            case 6: {
                // Calls under way still use sensor control's client.
                if (_tcsTeardownWaitsForUses(item, &client->uses, client) != 0) return TCS_RESULT_OK;
                // The tick is taken at the send, and step 7 measures the item's time-out from it.
                // Step 7 is set before the send for a completion that arrives during it.
                item->baseTick = palGetTickCount();
                step = 7;
                TcsResult sent = scsClientSendDestroy(client->sensorControlClient, tcsClientDestroyStep, item);
                if (sent != TCS_RESULT_OK) {
                    tcsItemSetResult(item, sent);
                    step = 8;
                    break;
                }
                return TCS_RESULT_OK;
            }
            case 7:
                if (status == TCS_RESULT_SERVICE) {
                    if (!timedOut(item)) return TCS_RESULT_OK;
                    tcsItemSetResult(item, TCS_RESULT_TIMEOUT);
                } else {
                    // The pointer is cleared only on success, so after a failure or a time-out
                    // _tcsClientFree still unregisters the event callbacks from that client.
                    if (status == TCS_RESULT_OK) client->sensorControlClient = nullptr;
                    tcsItemSetResult(item, status);
                }
                step = 8;
                break;
            default: {  // 8
                TcsResult result = tcsItemResult(item);
                // The record is freed before the callback runs, so the callback receives only the
                // result.
                _tcsClientFree(client);
                item->object = nullptr;
                CompletionCallback callback = tcsItemCallback(item);
                if (callback != nullptr) callback(nullptr, result, tcsItemContext(item));
                if (result == TCS_RESULT_TIMEOUT) {
                    awaitLateCompletion(item, kDestroyLateStep);
                } else {
                    *tcsItemState(item) = TCS_ITEM_DONE;
                }
                return TCS_RESULT_OK;
            }
        }
        // A completion status is read by one step only: after a completion at step 7 moves to step
        // 8, the loop continues as a visit.
        status = TCS_RESULT_SERVICE;  // later steps of this call run as a visit
    }
}

// Unregisters and frees every event-callback node, then ends the record. If a client handle maps
// to it, destroying that handle frees it through clientCleanup; if not, it is freed here directly.
TcsResult _tcsClientFree(ClientRecord* client) {
    if (client == nullptr) return TCS_RESULT_NULL_CLIENT_HANDLE;
    if (palCriticalSectionAcquire(client->eventLock) == TCS_RESULT_OK) {
        while (!palListIsEmpty(&client->eventCallbacks)) {
            auto* node = PAL_LIST_RECORD(client->eventCallbacks.next, EventCallbackNode, links);
            palListRemove(&node->links);
            // A sensor-control client that outlives this record must not call into freed nodes.
            if (client->sensorControlClient != nullptr) {
                scsClientEventsRemoveCallback(client->sensorControlClient, tcsClientEventsCBEx, node);
            }
            palRealFree(node);
        }
        palCriticalSectionRelease(client->eventLock);
    }
    uint64_t handle = 0;
    if (tcsSafeHandleReverseFetch(client, TCS_HANDLE_TYPE_CLIENT, &handle) == TCS_RESULT_OK && handle != 0) {
        // The cleanup is registered right before the destroy, so the handle's end frees the locks
        // and the record.
        _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_CLIENT, clientCleanup);
        return tcsSafeHandleDestroy(handle);
    }
    freeLocks(client);
    palRealFree(client);
    return TCS_RESULT_OK;
}

// The table value is read first. Then, for forwarded ids, every matcher with GetParameter may
// overwrite it. If the matcher lock cannot be taken, the table value is returned.
TcsResult tcsGetParam(TcsHandle handle, uint32_t id, uint32_t* outValue) {
    if (outValue == nullptr) return TCS_RESULT_NULL_POINTER;
    if (id == kParamAlwaysZero) {
        *outValue = 0;
        return TCS_RESULT_OK;
    }
    HeldClient client(handle);
    TcsResult result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    // Ids 1 to 23 are valid, and the range is checked only after the client has been validated.
    if (id < 1 || id > 23) return TCS_RESULT_BAD_PARAM;
    *outValue = client->parameters[id];
    if (forwardedToMatchers(id) && palCriticalSectionAcquire(client->matcherLock) == TCS_RESULT_OK) {
        // The last matcher's answer stands.
        for (PalListEntry* e = client->matchers.next; e != &client->matchers; e = e->next) {
            auto* matcher = PAL_LIST_RECORD(e, MatcherRecord, links);
            if (matcher->GetParameter != nullptr) matcher->GetParameter(matcher, id, outValue);
        }
        palCriticalSectionRelease(client->matcherLock);
    }
    return TCS_RESULT_OK;
}

TcsResult tcsSetParam(TcsHandle handle, uint32_t id, uint32_t value) {
    if (id == kParamAlwaysZero) return TCS_RESULT_OK;
    HeldClient client(handle);
    TcsResult result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    if (id < 1 || id > 23) return TCS_RESULT_BAD_PARAM;
    // The table keeps every written value, whether or not any matcher receives it.
    client->parameters[id] = value;
    if ((forwardedToMatchers(id) || id == kParamFar) &&
        palCriticalSectionAcquire(client->matcherLock) == TCS_RESULT_OK) {
        for (PalListEntry* e = client->matchers.next; e != &client->matchers; e = e->next) {
            auto* matcher = PAL_LIST_RECORD(e, MatcherRecord, links);
            if (id == kParamFar) {
                if (matcher->SetFAR != nullptr) matcher->SetFAR(matcher, value);
            } else if (matcher->SetParameter != nullptr) {
                matcher->SetParameter(matcher, id, value);
            }
        }
        palCriticalSectionRelease(client->matcherLock);
    }
    return TCS_RESULT_OK;
}

// Levels 1 to 3 map through kFarByLevel to the far parameter (slot 0 is never used): level 2
// writes 100000, the value parameter 15 starts with.
TcsResult tcsMatcherSetAccuracy(TcsHandle handle, uint32_t level) {
    if (handle == 0) return TCS_RESULT_NULL_CLIENT_HANDLE;
    static constexpr uint32_t kFarByLevel[] = {0, 10000, 100000, 1000000};
    if (level < 1 || level > 3) return TCS_RESULT_BAD_PARAM;
    TcsResult result = tcsSetParam(handle, kParamFar, kFarByLevel[level]);
    HeldClient client(handle);
    if (client == nullptr) return TCS_RESULT_NULL_CLIENT_HANDLE;
    // The level is recorded whenever the handle resolves, even if tcsSetParam failed; the result
    // of tcsSetParam is returned.
    client->matcherAccuracy = level;
    client->accuracySet = 1;
    return result;
}

// The checks run in this order: mode 0 or 1, key present, a length allowed by the algorithm (5 and
// 6 take 16, 24 or 32 bytes, 10 takes 8), then an index of 0 to 3.
TcsResult tcsSetSymmetricKey(TcsHandle handle, uint32_t keyIndex, uint32_t mode, uint32_t algorithm, const void* key,
                             uint32_t keyLength) {
    HeldClient client(handle);
    TcsResult result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    if (mode > 1) return TCS_RESULT_BAD_PARAM;
    if (key == nullptr) return TCS_RESULT_NULL_POINTER;
    if (algorithm == 5 || algorithm == 6) {
        if (keyLength != 16 && keyLength != 24 && keyLength != 32) return TCS_RESULT_BAD_PARAM;
    } else if (algorithm == 10) {
        if (keyLength != 8) return TCS_RESULT_BAD_PARAM;
    } else {
        return TCS_RESULT_BAD_PARAM;
    }
    if (keyIndex > 3) return TCS_RESULT_BAD_PARAM;
    SymmetricKeySlot slot{1, algorithm, keyLength, key, keyLength};
    // Index 0 fills keyB, 1 fills keyA, 2 fills keyC, and 3 fills all three with the same slot.
    switch (keyIndex) {
        case 0: client->keyB = slot; break;
        case 1: client->keyA = slot; break;
        case 2: client->keyC = slot; break;
        default: client->keyC = client->keyB = client->keyA = slot; break;
    }
    return TCS_RESULT_OK;
}

TcsResult tcsResetSymmetricKey(TcsHandle handle, uint32_t keyIndex) {
    HeldClient client(handle);
    TcsResult result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    if (keyIndex > 3) return TCS_RESULT_BAD_PARAM;
    SymmetricKeySlot empty{};
    // The slots are mapped as in tcsSetSymmetricKey, and index 3 empties all three.
    if (keyIndex == 0 || keyIndex == 3) client->keyB = empty;
    if (keyIndex == 1 || keyIndex == 3) client->keyA = empty;
    if (keyIndex == 2 || keyIndex == 3) client->keyC = empty;
    return TCS_RESULT_OK;
}

TcsResult tcsClientEventsAddCallback(TcsHandle handle, EventCallback callback, void* context) {
    const ClientInUse client(handle);
    TcsResult result = client.result();
    if (result != TCS_RESULT_OK) return result;
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    auto* node = static_cast<EventCallbackNode*>(palRealMalloc(sizeof(EventCallbackNode)));
    if (node == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::memset(node, 0, sizeof(*node));
    palListInit(&node->links);
    node->context = context;
    node->callback = callback;
    // The node keeps the handle, not the record, and tcsClientEventsCBEx resolves it again for
    // each event.
    node->handle = handle;
    // The node is registered with sensor control first, then listed. If the list lock fails, that
    // registration is undone, so a node is always in both places or in neither.
    result = scsClientEventsAddCallback(client->sensorControlClient, tcsClientEventsCBEx, node);
    if (result != TCS_RESULT_OK) {
        palRealFree(node);
        return result;
    }
    result = palCriticalSectionAcquire(client->eventLock);
    if (result != TCS_RESULT_OK) {
        scsClientEventsRemoveCallback(client->sensorControlClient, tcsClientEventsCBEx, node);
        palRealFree(node);
        return result;
    }
    palListInsertTail(&client->eventCallbacks, &node->links);
    palCriticalSectionRelease(client->eventLock);
    return TCS_RESULT_OK;
}

TcsResult tcsClientEventsRemoveCallback(TcsHandle handle, EventCallback callback, void* context) {
    const ClientInUse client(handle);
    TcsResult result = client.result();
    if (result != TCS_RESULT_OK) return result;
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    result = palCriticalSectionAcquire(client->eventLock);
    if (result != TCS_RESULT_OK) return result;
    // Every node with this callback and context is removed. The result is that of the last
    // unregistration, or the lock's OK when nothing matched.
    for (PalListEntry* e = client->eventCallbacks.next; e != &client->eventCallbacks;) {
        PalListEntry* next = e->next;
        auto* node = PAL_LIST_RECORD(e, EventCallbackNode, links);
        if (node->callback == callback && node->context == context) {
            palListRemove(e);
            result = scsClientEventsRemoveCallback(client->sensorControlClient, tcsClientEventsCBEx, node);
            palRealFree(node);
        }
        e = next;
    }
    palCriticalSectionRelease(client->eventLock);
    return result;
}

TcsResult tcsClientEventsCBEx(ScsClient*, void* nodeArgument, EventRecord* event) {
    auto* node = static_cast<EventCallbackNode*>(nodeArgument);
    if (node == nullptr || event == nullptr) return TCS_RESULT_OK;
    HeldClient client(node->handle);
    if (client == nullptr) return TCS_RESULT_OK;
    // The event id selects a mask bit modulo 64: id 70 tests bit 6. An event whose handle no
    // longer resolves is dropped before this point.
    if ((client->systemEventMask >> (event->id % 64) & 1) == 0) return TCS_RESULT_OK;
    node->callback(reinterpret_cast<void*>(uintptr_t(node->handle)), node->context, event);
    return TCS_RESULT_OK;
}

}  // extern "C"
