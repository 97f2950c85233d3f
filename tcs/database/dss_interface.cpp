// Database interface of the clients: handle checks, the request data blocks, the synchronous waits.
#include "tcs/database/dss_interface.h"

#include "platform/clock.h"
#include "platform/crypto/crypto.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "tcs/core.h"
#include "tcs/database/dss_requests.h"
#include "tcs/database/dss_store.h"
#include "tcs/handle_map.h"
#include "tcs/matching/templates.h"
#include "tcs/sensorctl/scs.h"
#include "tcs/sensorctl/ownership/secure_storage.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace dss {

// Returns the database subsystem of the client's stack, or null when the client or its stack
// pointer is null. queueRequest turns that null into TCS_RESULT_NULL_SUBSYSTEM_HANDLE. syncCall
// passes the null on to dssSubsystemWaitForResponse and to cancelOwn, which then finds nothing to
// drop.
DssSubsystem* subsystemOf(ClientRecord* client) {
    if (client == nullptr || client->stack == nullptr) return nullptr;
    return client->stack->database;
}

// Every request made in this file enters the database subsystem's work list here. The item gets
// kRequestTimeoutMs as its timeout and the data block as its object, with the callback widened
// into parameter 1 and the context into parameter 2. cancelOwn later finds a synchronous call's
// item by matching that parameter 2 against the call's own record. Nothing is freed here on
// failure: each caller decides what it owns.
TcsResult queueRequest(ClientRecord* client, uint32_t kind, void* data, uint64_t callback, void* context) {
    DssSubsystem* subsystem = subsystemOf(client);
    if (subsystem == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    return palWorkItemEnqueue(&subsystem->workList, kind, kRequestTimeoutMs, data, callback,
                              uint64_t(uintptr_t(context)), 1, nullptr);
}

}  // namespace dss

using namespace dss;

namespace {

// The longest app storage name createAppStorageChecked accepts, counted by strlen without the
// terminator. A 13-character name is queued; a 14-character one gets TCS_RESULT_BAD_PARAM before
// anything is allocated.
constexpr uint32_t kMaxAppNameLength = 13;
// The name featuresClash compares a new app storage name against before it looks for a storage of
// the same name.
constexpr const char kFeaturesName[] = "FEATURES";
// Ten characters with no terminator, so sizeof gives 10. tcsDatabaseExSetTemplateData hands them
// on as its payload, which means the packing always receives a non-empty payload.
constexpr uint8_t kNoPayload[] = {'N', 'o', ' ', 'P', 'a', 'y', 'l', 'o', 'a', 'd'};

// Work item parameters are 64-bit, so both callback kinds are widened through uintptr_t.
// queueRequest takes the callback already widened.
uint64_t asParameter(DssCompletionCallback callback) { return uint64_t(uintptr_t(callback)); }
uint64_t asParameter(DssDataCallback callback) { return uint64_t(uintptr_t(callback)); }

// --- Handles to records ----------------------------------------------------------------------------------

struct Target {
    // Filled by fetch all at once or not at all. It holds the record of the handle's kind, the
    // database that record hangs from, and that database's client, whose stack carries every
    // queued request.
    void* record = nullptr;
    DssDatabase* database = nullptr;
    ClientRecord* client = nullptr;
};

// Finds sensor control's handle behind a database, for sensor stores only. The database's own
// sensor record comes first; otherwise a file system whose backend kind is the sensor backend
// supplies it. Any other store gives null, which checkSensor takes as nothing to check.
ScsSensor* storeSensor(DssDatabase* database) {
    if (database->storeKind != DSS_STORE_SENSOR) return nullptr;
    if (database->sensor != nullptr) return database->sensor->sensorControlSensor;
    if (database->fileSystem != nullptr && database->fileSystem->kind == FSS_BACKEND_SENSOR) {
        return static_cast<ScsSensor*>(database->fileSystem->backend);
    }
    return nullptr;
}

// Walks up from a record to its database. An app storage names its database directly; a user goes
// through its app storage; a template goes through its user and then that user's app storage.
// Every other kind, the storage included, is read as a DssStorage. A missing link yields null: a
// template whose user has no app storage resolves to null, and fetch then reports
// TCS_RESULT_INVALID_TEMPLATE_HANDLE.
DssDatabase* databaseOf(HandleType type, void* record) {
    switch (type) {
        case TCS_HANDLE_TYPE_DATABASE: return static_cast<DssDatabase*>(record);
        case TCS_HANDLE_TYPE_APP_STORAGE: return static_cast<DssAppStorage*>(record)->database;
        case TCS_HANDLE_TYPE_USER: {
            DssAppStorage* app = static_cast<DssUser*>(record)->appStorage;
            return app != nullptr ? app->database : nullptr;
        }
        case TCS_HANDLE_TYPE_DB_TEMPLATE: {
            DssUser* user = static_cast<DssTemplate*>(record)->user;
            DssAppStorage* app = user != nullptr ? user->appStorage : nullptr;
            return app != nullptr ? app->database : nullptr;
        }
        default: {
            DssAppStorage* app = static_cast<DssStorage*>(record)->appStorage;
            return app != nullptr ? app->database : nullptr;
        }
    }
}

// App storages and storages have no code of their own, so both share TCS_RESULT_INVALID_HANDLE.
TcsResult badHandle(HandleType type) {
    switch (type) {
        case TCS_HANDLE_TYPE_DATABASE: return TCS_RESULT_INVALID_DATABASE_HANDLE;
        case TCS_HANDLE_TYPE_USER: return TCS_RESULT_INVALID_USER_HANDLE;
        case TCS_HANDLE_TYPE_DB_TEMPLATE: return TCS_RESULT_INVALID_TEMPLATE_HANDLE;
        default: return TCS_RESULT_INVALID_HANDLE;
    }
}

// The record and what it hangs from; the kind's bad-handle code when any link is missing.
TcsResult fetch(TcsHandle handle, HandleType type, Target* out) {
    void* record = nullptr;
    // The fetch's own result is not checked. Only whether a record was found decides the outcome.
    _tcsSafeHandleFetch(handle, type, &record);
    if (record == nullptr) return badHandle(type);
    DssDatabase* database = databaseOf(type, record);
    // A database without a client has no stack to queue to, so it is refused with the same code as
    // a stale handle.
    if (database == nullptr || database->client == nullptr) return badHandle(type);
    *out = Target{record, database, database->client};
    return TCS_RESULT_OK;
}

TcsResult checkStore(const Target& target) {
    // Any result from fssIsValid other than OK is reported as TCS_RESULT_INVALID_DATABASE_SPEC.
    if (fssIsValid(target.database->fileSystem) != TCS_RESULT_OK) return TCS_RESULT_INVALID_DATABASE_SPEC;
    return TCS_RESULT_OK;
}

TcsResult checkSensor(DssDatabase* database) {
    ScsSensor* sensor = storeSensor(database);
    // Only a sensor that sensor control reports as not completely open is refused, and it is
    // reported as TCS_RESULT_SENSOR_NOT_FOUND. Every other validation result, other failures
    // included, lets the call go on, as does a store without a sensor.
    if (sensor != nullptr && scsSensorValidate(sensor) == TCS_RESULT_SENSOR_NOT_COMPLETELY_OPEN) {
        return TCS_RESULT_SENSOR_NOT_FOUND;
    }
    return TCS_RESULT_OK;
}

// The family's checks: handle, file system, sensor.
TcsResult resolve(TcsHandle handle, HandleType type, Target* out, bool sensorCheck = true) {
    // The checks run in order and stop at the first failure: the handle and its links, then the
    // file system, then the sensor unless sensorCheck is false. Closes pass false so that a store
    // whose sensor is half open can still be closed. A stale handle therefore reports its
    // bad-handle code even when the store would also fail.
    TcsResult result = fetch(handle, type, out);
    if (result == TCS_RESULT_OK) result = checkStore(*out);
    if (result == TCS_RESULT_OK && sensorCheck) result = checkSensor(out->database);
    return result;
}

// The client of a call, held for as long as `out` holds it: read unheld, a destroy on another thread
// freed it under the call.
TcsResult resolveClient(TcsHandle handle, HeldClient& out) {
    // The client is held before it is validated, so it cannot be freed between the check and its
    // use by the caller. tcsClientValidate then gives 16 when no client is held and 214 once the
    // client's destroy has begun.
    out.hold(handle);
    return tcsClientValidate(out);
}

template <class T>
T* allocBlock() {
    // Zero-filled, so any field a request leaves unset reads as null or 0. An erase's url and an
    // open's database are examples.
    auto* block = static_cast<T*>(palRealMalloc(sizeof(T)));
    if (block != nullptr) std::memset(block, 0, sizeof(T));
    return block;
}

char* copyString(const char* text) {
    // text must not be null; every caller checks the URL before copying it. The copy includes the
    // terminator, length + 1 bytes in all.
    size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(palRealMalloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

// Queues a request whose block the service frees; on a failed queue the block is freed here.
template <class T>
TcsResult queueBlock(ClientRecord* client, uint32_t kind, T* block, uint64_t callback, void* context) {
    // On success the block belongs to the queued item and the caller must not free it. Blocks that
    // own further memory, such as a copied URL, are freed by their callers rather than here.
    TcsResult result = queueRequest(client, kind, block, callback, context);
    if (result != TCS_RESULT_OK) palRealFree(block);
    return result;
}

// --- Synchronous waits -----------------------------------------------------------------------------------

constexpr uint32_t kPending = 0xFFFFFFFFu;
// kPending and kAbandoned are status values of a SyncRecord besides real results. kPending holds
// until one side claims the record; kAbandoned marks a waiter that gave up after a failed wait.
constexpr uint32_t kAbandoned = 0xFFFFFFFEu;

// Lives on the heap: a late completion may still reach it after its waiter has gone.
struct SyncRecord {
    // Both the completion (in claim) and the giving-up waiter in syncCall write this with an
    // atomic exchange. The value each side gets back tells it whether the other side is finished
    // with the record or has left the freeing to it.
    uint32_t status;
    PalEvent* event;
    // The handle or count of a successful completion. It is written before the claim so the waiter
    // can read it once the status has left pending.
    uint64_t value;
    // A get's buffer, owned by the record until syncCall moves it to the caller. Otherwise
    // freeSync frees it.
    uint8_t* data;
    uint32_t length;
    uint32_t size;  // backup's in/out size
};

void freeSync(SyncRecord* record) {
    // Frees the event, any data the record still owns, and then the record itself. Neither side
    // may touch the record after this.
    palEventFree(record->event);
    palRealFree(record->data);
    palRealFree(record);
}

// Claims the record for the completion; false when the waiter has given up (the record is then freed).
bool claim(SyncRecord* record, TcsResult result) {
    // A completion status that equals kPending is stored as TCS_RESULT_ERROR, so the waiter never
    // mistakes a finished call for an unclaimed one. The acquire-release exchange makes the value
    // or data written before it visible to the waiter that reads the status.
    uint32_t previous = __atomic_exchange_n(&record->status, result == kPending ? TCS_RESULT_ERROR : result,
                                            __ATOMIC_ACQ_REL);
    // The waiter has already returned and left the record behind, so the completion is the last
    // user and frees it, together with any data stored a moment ago.
    if (previous == kAbandoned) {
        freeSync(record);
        return false;
    }
    return true;
}

// The completion used by every synchronous wrapper whose answer is a handle, a count or only a
// status. It is passed as the callback with the SyncRecord as its context.
TcsResult syncValueCB(uint64_t value, TcsResult result, void* context) {
    auto* record = static_cast<SyncRecord*>(context);
    // Store before claiming: the waiter reads the value once the status is no longer pending.
    if (result == TCS_RESULT_OK) record->value = value;
    // The event is copied before the claim because, once the claim succeeds, the waiter may free
    // the record as soon as the event is set. After the claim this callback touches only its local
    // copy.
    PalEvent* event = record->event;
    if (!claim(record, result)) return TCS_RESULT_OK;
    palEventSet(event);
    return TCS_RESULT_OK;
}

// The completion of the synchronous gets. A successful buffer is parked in the record; if the
// waiter has already given up, claim frees it together with the record.
TcsResult syncDataCB(uint8_t* data, uint32_t length, TcsResult result, void* context) {
    auto* record = static_cast<SyncRecord*>(context);
    if (result == TCS_RESULT_OK) {
        record->data = data;
        record->length = length;
    } else {
        // A failed get hands no buffer on, so whatever came with the failure is freed here.
        palRealFree(data);
    }
    PalEvent* event = record->event;
    if (!claim(record, result)) return TCS_RESULT_OK;
    palEventSet(event);
    return TCS_RESULT_OK;
}

// Drops the caller's own request when it has not finished yet. The request is found by its
// context, the caller's own record: marking the first request of the kind, whoever's it is, could
// drop another caller's request and leave this one to run against memory its caller frees now.
// A request in the middle of a step is let finish that step first.
bool cancelOwn(DssSubsystem* subsystem, SyncRecord* record) {
    if (subsystem == nullptr) return false;
    for (;;) {
        // If the list lock cannot be taken, the call reports that nothing was dropped, and
        // syncCall falls back to abandoning the record.
        if (palCriticalSectionAcquire(subsystem->workList.listLock) != TCS_RESULT_OK) return false;
        WorkItem* own = nullptr;
        // Each SyncRecord is its own heap block, so matching parameter2 against its address finds
        // only this caller's item. Items that are already finished are passed over.
        for (PalListEntry* e = subsystem->workList.links.next; e != &subsystem->workList.links; e = e->next) {
            WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(e);
            if (item->parameter2 == uint64_t(uintptr_t(record)) && itemFinished(item) == 0) {
                own = item;
                break;
            }
        }
        // The item the subsystem is running at this moment is not marked mid-step. Instead the
        // loop releases the lock, sleeps 1 ms and scans again until the item is no longer running.
        bool busy = own != nullptr && own == subsystem->running;
        // Marked done under the list lock, the item cannot be picked up again once the lock is
        // released.
        if (own != nullptr && !busy) itemState(own) = TCS_ITEM_DONE;
        palCriticalSectionRelease(subsystem->workList.listLock);
        // Returns true only when an unfinished item of this caller was found and marked. False
        // means the request has already finished or was never found, and syncCall must then settle
        // the record with the completion.
        if (!busy) return own != nullptr;
        palSleep(1);
    }
}

struct SyncOut {
    // The parts of a finished SyncRecord that syncCall hands back: the value, the data and its
    // length, and the in/out size.
    uint64_t value = 0;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t size = 0;
};

// Runs start(record) (the asynchronous twin with the wrapper's callback) and waits for it.
template <class Start>
TcsResult syncCall(ClientRecord* client, uint32_t timeoutMs, SyncOut* out, uint32_t size, Start start) {
    // The record lives on the heap, not the stack, because a completion may arrive after this call
    // has returned.
    auto* record = allocBlock<SyncRecord>();
    if (record == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // Set to pending before start runs, since the service thread may complete the request before
    // start even returns.
    record->status = kPending;
    record->size = size;
    // The event is created before start so that even an immediate completion has something to set.
    record->event = palEventAlloc(0, 0, nullptr);
    if (record->event == nullptr) {
        palRealFree(record);
        return TCS_RESULT_EVENT_CREATION_FAILED;
    }
    // start queues the request with the record as its context. If it fails, nothing was queued and
    // the record is freed here.
    TcsResult result = start(record);
    if (result != TCS_RESULT_OK) {
        freeSync(record);
        return result;
    }
    DssSubsystem* subsystem = subsystemOf(client);
    // Waits for the completion's palEventSet, for at most timeoutMs.
    result = dssSubsystemWaitForResponse(subsystem, record->event, timeoutMs);
    if (result != TCS_RESULT_OK) {
        // Every wrapper drops its request on a failed wait: a set's data (the caller's or our
        // copy) must not be read after the caller has its answer.
        if (cancelOwn(subsystem, record)) {
            // The request was dropped before it finished, so no completion is expected and the
            // record is freed here.
            freeSync(record);
            return result;
        }
        // The waiter gives up. If the status was still pending, the completion will find
        // kAbandoned in claim and free the record and any data itself.
        uint32_t previous = __atomic_exchange_n(&record->status, kAbandoned, __ATOMIC_ACQ_REL);
        if (previous == kPending) return result;  // the late completion frees the record
        // The completion has already claimed the record but may not yet have set the event.
        // Waiting keeps freeSync from freeing the event under it. The status now reads kAbandoned,
        // so the load below reports TCS_RESULT_TIMEOUT, and any data left in the record is freed
        // with it.
        palEventWaitFor(record->event, PAL_INFINITE);
    }
    result = __atomic_load_n(&record->status, __ATOMIC_ACQUIRE);
    // Only the waiter writes kAbandoned, so reading it here means this call gave up. It is
    // reported as a timeout rather than as the marker value.
    if (result == kAbandoned) result = TCS_RESULT_TIMEOUT;
    if (out != nullptr && result == TCS_RESULT_OK) {
        out->value = record->value;
        out->data = record->data;
        out->length = record->length;
        // The buffer has moved to the caller, so it is nulled here to keep freeSync from freeing
        // it.
        record->data = nullptr;
    }
    // The size is copied whatever the result. tcsDatabaseBackup uses it only on success.
    if (out != nullptr) out->size = record->size;
    freeSync(record);
    return result;
}

// --- Queueing helpers of the families ----------------------------------------------------------------------

TcsResult queueChild(const Target& target, uint32_t kind, DssCompletionCallback callback, void* context) {
    // A null callback is refused before any allocation. The block names only the parent record;
    // the child's handle comes back as the completion's value.
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* block = allocBlock<ChildRequest>();
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    block->owner = target.record;
    return queueBlock(target.client, kind, block, asParameter(callback), context);
}

// Implements create, open-first and open-next of users, templates and storages: every check of
// resolve first, then a ChildRequest naming the parent.
TcsResult childAsync(TcsHandle handle, HandleType type, uint32_t kind, DssCompletionCallback callback, void* context) {
    Target target;
    TcsResult result = resolve(handle, type, &target);
    if (result != TCS_RESULT_OK) return result;
    return queueChild(target, kind, callback, context);
}

// A request whose data is the record itself (delete, count).
TcsResult recordAsync(TcsHandle handle, HandleType type, uint32_t kind, DssCompletionCallback callback, void* context) {
    Target target;
    TcsResult result = resolve(handle, type, &target);
    if (result != TCS_RESULT_OK) return result;
    // The callback is checked only after resolve, so a bad handle reports its own code even when
    // the callback is null. The record itself is the request's data, so there is no block to free
    // on a failed queue.
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    return queueRequest(target.client, kind, target.record, asParameter(callback), context);
}

TcsResult queueClose(ClientRecord* client, uint32_t kind, void* record, DssCompletionCallback callback, void* context) {
    // Unlike the other helpers, this one does not refuse a null callback. It refuses only a null
    // record.
    if (record == nullptr) return TCS_RESULT_BAD_PARAM;
    return queueRequest(client, kind, record, asParameter(callback), context);
}

// Closing by handle: handle and file system, not the sensor.
TcsResult closeByHandle(TcsHandle handle, HandleType type, uint32_t kind, DssCompletionCallback callback,
                        void* context) {
    Target target;
    // Closing by handle skips the sensor check, so a store whose sensor is not completely open can
    // still be closed.
    TcsResult result = resolve(handle, type, &target, false);
    if (result != TCS_RESULT_OK) return result;
    return queueClose(target.client, kind, target.record, callback, context);
}

TcsResult setDataAsync(const Target& target, uint32_t kind, uint32_t id, const uint8_t* data, uint32_t length,
                       DssCompletionCallback callback, void* context) {
    // The checks come in this order: an id of 0 or a null callback gives BAD_PARAM, null data
    // gives NULL_POINTER, and a length of 0 gives BAD_PARAM. The block stores the caller's pointer
    // and does not copy the bytes, so the buffer must stay valid until the request completes or is
    // dropped.
    if (id == 0 || callback == nullptr) return TCS_RESULT_BAD_PARAM;
    if (data == nullptr) return TCS_RESULT_NULL_POINTER;
    if (length == 0) return TCS_RESULT_BAD_PARAM;
    auto* block = allocBlock<DataRequest>();
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    *block = DataRequest{target.record, id, data, length};
    return queueBlock(target.client, kind, block, asParameter(callback), context);
}

TcsResult getDataAsync(const Target& target, uint32_t kind, uint32_t id, DssDataCallback callback, void* context) {
    // A get carries no data. The answer arrives as the buffer of the DssDataCallback.
    if (id == 0 || callback == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* block = allocBlock<DataRequest>();
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    *block = DataRequest{target.record, id, nullptr, 0};
    return queueBlock(target.client, kind, block, asParameter(callback), context);
}

TcsResult deleteDataAsync(const Target& target, uint32_t kind, uint32_t id, DssCompletionCallback callback,
                          void* context) {
    // Unlike set and get, a delete does not refuse a dataId of 0 here. It checks only the
    // callback.
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* block = allocBlock<DataRequest>();
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    *block = DataRequest{target.record, id, nullptr, 0};
    return queueBlock(target.client, kind, block, asParameter(callback), context);
}

// Synchronous forms of the families.
TcsResult childSync(TcsHandle handle, HandleType type, uint32_t kind, TcsHandle* out) {
    Target target;
    TcsResult result = resolve(handle, type, &target);
    if (result != TCS_RESULT_OK) return result;
    // The output pointer is checked only after the handle, and it is zeroed before the wait, so
    // any failure leaves 0 in it.
    if (out == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *out = 0;
    SyncOut sync;
    result = syncCall(target.client, DSS_SYNC_WAIT_MS, &sync, 0,
                      [&](SyncRecord* r) { return queueChild(target, kind, syncValueCB, r); });
    if (result == TCS_RESULT_OK) *out = sync.value;
    return result;
}

TcsResult recordSync(TcsHandle handle, HandleType type, uint32_t kind) {
    Target target;
    TcsResult result = resolve(handle, type, &target);
    if (result != TCS_RESULT_OK) return result;
    // The synchronous delete and count share this form. No value is taken back; only the status is
    // returned.
    return syncCall(target.client, DSS_SYNC_WAIT_MS, nullptr, 0, [&](SyncRecord* r) {
        return queueRequest(target.client, kind, target.record, asParameter(syncValueCB), r);
    });
}

TcsResult closeSync(TcsHandle handle, HandleType type, uint32_t kind) {
    Target target;
    // Like closeByHandle, it skips the sensor check.
    TcsResult result = resolve(handle, type, &target, false);
    if (result != TCS_RESULT_OK) return result;
    return syncCall(target.client, DSS_SYNC_WAIT_MS, nullptr, 0, [&](SyncRecord* r) {
        return queueClose(target.client, kind, target.record, syncValueCB, r);
    });
}

TcsResult setDataSync(TcsHandle handle, HandleType type, uint32_t kind, uint32_t id, const uint8_t* data,
                      uint32_t length) {
    Target target;
    TcsResult result = resolve(handle, type, &target);
    if (result != TCS_RESULT_OK) return result;
    // setDataAsync's own argument checks run inside start, so a bad id or length returns through
    // syncCall after the record has been made and freed.
    return syncCall(target.client, DSS_SYNC_WAIT_MS, nullptr, 0, [&](SyncRecord* r) {
        return setDataAsync(target, kind, id, data, length, syncValueCB, r);
    });
}

// Takes a target already resolved by its caller. On success the caller owns the returned buffer;
// on any failure outData and outLength stay null and 0.
TcsResult getDataSync(const Target& target, uint32_t kind, uint32_t id, uint8_t** outData, uint32_t* outLength) {
    if (id == 0) return TCS_RESULT_BAD_PARAM;
    if (outData == nullptr || outLength == nullptr) return TCS_RESULT_NULL_POINTER;
    *outData = nullptr;
    *outLength = 0;
    SyncOut sync;
    TcsResult result = syncCall(target.client, DSS_SYNC_WAIT_MS, &sync, 0,
                                [&](SyncRecord* r) { return getDataAsync(target, kind, id, syncDataCB, r); });
    if (result == TCS_RESULT_OK) {
        *outData = sync.data;
        *outLength = sync.length;
    }
    return result;
}

TcsResult deleteDataSync(TcsHandle handle, HandleType type, uint32_t kind, uint32_t id) {
    Target target;
    TcsResult result = resolve(handle, type, &target);
    if (result != TCS_RESULT_OK) return result;
    return syncCall(target.client, DSS_SYNC_WAIT_MS, nullptr, 0,
                    [&](SyncRecord* r) { return deleteDataAsync(target, kind, id, syncValueCB, r); });
}

// --- Databases ------------------------------------------------------------------------------------------

TcsResult openAsync(TcsHandle clientHandle, const char* url, DssCompletionCallback callback, void* context) {
    HeldClient client;
    // The client stays held for the whole call through the HeldClient, so the raw pointer stored
    // in the block is taken from a live client.
    TcsResult result = resolveClient(clientHandle, client);
    if (result != TCS_RESULT_OK) return result;
    if (url == nullptr || callback == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* block = allocBlock<OpenRequest>();
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    block->client = client;
    // The URL is copied because the caller's string may not outlive this call. The W forms pass a
    // stack buffer that is gone once they return.
    block->url = copyString(url);
    if (block->url == nullptr) {
        palRealFree(block);
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    result = queueRequest(client, DSS_REQ_OPEN_DATABASE, block, asParameter(callback), context);
    // queueRequest does not free on failure, and the block owns the copied URL, so both are freed
    // here.
    if (result != TCS_RESULT_OK) {
        palRealFree(block->url);
        palRealFree(block);
    }
    return result;
}

// 16-bit URLs become 8-bit ones of at most 260 characters. A longer one is refused: cut short it
// named another store, which a format made or wiped.
bool narrow(const uint16_t* wide, char (&out)[DSS_MAX_URL + 1]) {
    // A null URL is refused, and the open and format calls then answer TCS_RESULT_BAD_PARAM.
    if (wide == nullptr) return false;
    for (uint32_t length = 0; wide[length] != 0;) {
        // The length is counted before any conversion. With DSS_MAX_URL at 260, a 260-character
        // URL passes and the 261st character makes the call refuse it.
        if (++length > DSS_MAX_URL) return false;
    }
    // The conversion is bounded by sizeof(out), that is DSS_MAX_URL plus one for the terminator.
    palUnicodeToAsciiString(wide, out, sizeof(out));
    return true;
}

// A bare sensor name stands for "sensor://" followed by it.
bool formatUrl(const char* name, char (&out)[DSS_MAX_URL + 1]) {
    if (palStringsMatch(name, "sensor:") || palStringsMatch(name, "file:")) {
        std::snprintf(out, sizeof(out), "%s", name);
    } else {
        std::snprintf(out, sizeof(out), "sensor://%s", name);
    }
    return true;
}

TcsResult formatAsync(TcsHandle clientHandle, const char* url, DssCompletionCallback callback, void* context) {
    HeldClient client;
    TcsResult result = resolveClient(clientHandle, client);
    if (result != TCS_RESULT_OK) return result;
    if (url == nullptr || callback == nullptr) return TCS_RESULT_BAD_PARAM;
    char full[DSS_MAX_URL + 1];
    // Unlike openAsync, a format first turns a bare sensor name into a sensor URL, so the block
    // carries the full form.
    formatUrl(url, full);
    auto* block = allocBlock<FormatRequest>();
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    block->client = client;
    block->url = copyString(full);
    if (block->url == nullptr) {
        palRealFree(block);
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    result = queueRequest(client, DSS_REQ_FORMAT_DATABASE, block, asParameter(callback), context);
    if (result != TCS_RESULT_OK) {
        palRealFree(block->url);
        palRealFree(block);
    }
    return result;
}

TcsResult eraseChecks(TcsHandle clientHandle, TcsHandle database, HeldClient& outClient, Target* target) {
    // The checks run in order: the client, the database handle and its links, then the sensor. The
    // file system check of checkStore is not among them.
    TcsResult result = resolveClient(clientHandle, outClient);
    if (result == TCS_RESULT_OK) result = fetch(database, TCS_HANDLE_TYPE_DATABASE, target);
    if (result == TCS_RESULT_OK) result = checkSensor(target->database);
    return result;
}

TcsResult queueErase(ClientRecord* client, DssDatabase* database, DssCompletionCallback callback, void* context) {
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* block = allocBlock<FormatRequest>();
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // An erase reuses the format request kind and block. It sets the database and leaves the url
    // null through allocBlock's zeroing.
    block->client = client;
    block->database = database;
    return queueBlock(client, DSS_REQ_FORMAT_DATABASE, block, asParameter(callback), context);
}

bool featuresClash(ClientRecord* client, const char* name) {
    size_t length = std::strlen(name);
    // A name longer than kFeaturesName, or one that palStringsIMatch does not match against it,
    // returns false at once, and no lock is taken.
    if (length > std::strlen(kFeaturesName) || !palStringsIMatch(kFeaturesName, name)) return false;
    bool clash = false;
    // If the client's database lock cannot be taken, no clash is reported.
    if (palCriticalSectionAcquire(client->databaseLock) != TCS_RESULT_OK) return false;
    for (PalListEntry* d = client->databases.next; d != &client->databases && !clash; d = d->next) {
        // The cast reads the list entry as the database record itself, which depends on the
        // entry's place in DssDatabase.
        auto* database = reinterpret_cast<DssDatabase*>(d);
        // A database whose app storage lock cannot be taken is skipped, not counted as a clash.
        if (palCriticalSectionAcquire(database->appStorageLock) != TCS_RESULT_OK) continue;
        for (PalListEntry* a = database->appStorages.next; a != &database->appStorages; a = a->next) {
            if (palStringsIMatch(reinterpret_cast<DssAppStorage*>(a)->name, name)) {
                clash = true;
                break;
            }
        }
        palCriticalSectionRelease(database->appStorageLock);
    }
    palCriticalSectionRelease(client->databaseLock);
    return clash;
}

TcsResult createAppStorageChecked(const Target& target, const char* name, uint32_t option,
                                  DssCompletionCallback callback, void* context) {
    // A null name or callback, or a name longer than 13 characters, gives BAD_PARAM. strlen is
    // reached only once the name is known to be non-null.
    if (name == nullptr || callback == nullptr || std::strlen(name) > kMaxAppNameLength) return TCS_RESULT_BAD_PARAM;
    // Returns code 89 when featuresClash finds a storage of that name among the client's open
    // databases.
    if (featuresClash(target.client, name)) return TcsResult(89);
    auto* block = allocBlock<AppStorageRequest>();
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    block->database = static_cast<DssDatabase*>(target.record);
    // Copies the terminator too, so at most 14 bytes for the longest accepted name.
    std::memcpy(block->name, name, std::strlen(name) + 1);
    block->option = option;
    return queueBlock(target.client, DSS_REQ_CREATE_APP_STORAGE, block, asParameter(callback), context);
}

TcsResult sensorStoreChecks(const Target& target) {
    // Backup and restore are offered only for sensor stores. Any other store kind answers
    // TCS_RESULT_NOT_IMPLEMENTED.
    if (target.database->storeKind != DSS_STORE_SENSOR) return TCS_RESULT_NOT_IMPLEMENTED;
    return TCS_RESULT_OK;
}

TcsResult queueBackup(const Target& target, uint8_t* buffer, uint32_t* size, DssCompletionCallback callback,
                      void* context) {
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* block = allocBlock<BackupRequest>();
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    *block = BackupRequest{target.database, buffer, size};
    return queueBlock(target.client, DSS_REQ_BACKUP_DATABASE, block, asParameter(callback), context);
}

TcsResult queueRestore(const Target& target, const uint8_t* buffer, uint32_t size, DssCompletionCallback callback,
                       void* context) {
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* block = allocBlock<RestoreRequest>();
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    *block = RestoreRequest{target.database, buffer, size};
    return queueBlock(target.client, DSS_REQ_RESTORE_DATABASE, block, asParameter(callback), context);
}

TcsResult sensorHandleOf(TcsHandle handle, HandleType type, TcsHandle* outSensor, bool storeCheck) {
    Target target;
    TcsResult result = fetch(handle, type, &target);
    // The store check is optional. The database look-up passes false, while the other kinds pass
    // true.
    if (result == TCS_RESULT_OK && storeCheck) result = checkStore(target);
    if (result != TCS_RESULT_OK) return result;
    // The output pointer is checked after the handle and store checks, and it is zeroed first.
    if (outSensor == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outSensor = 0;
    // A database with no sensor record answers OK and leaves 0 in outSensor. Otherwise the sensor
    // record is mapped back to its handle.
    if (target.database->sensor != nullptr) {
        tcsSafeHandleReverseFetch(target.database->sensor, TCS_HANDLE_TYPE_SENSOR, outSensor);
    }
    return TCS_RESULT_OK;
}

// The enroll template and sensor of the extended calls, and the sensor's PEK capability for the app.
// The sensor is the caller's, held and in use for its call: read unheld, a close on another thread
// freed it, and sensor control's handle, under the call.
TcsResult exChecks(TcsHandle templateHandle, const SensorInUse& sensor, Target* target) {
    // The template handle goes through every check of resolve first, and only then is the sensor's
    // use result consulted.
    TcsResult result = resolve(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, target);
    if (result != TCS_RESULT_OK) return result;
    result = sensor.result();
    if (result != TCS_RESULT_OK) return result;
    // fetch succeeded only if databaseOf found the whole chain, so user and appStorage are
    // non-null here.
    DssAppStorage* app = static_cast<DssTemplate*>(target->record)->user->appStorage;
    // The PEK capability check for the template's app storage name becomes the result of the
    // checks.
    return scsSensorDeterminePEKCapability(sensor->sensorControlSensor, app->name);
}

void wipeAndFree(uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr) return;
    // The writes go through a volatile pointer so that the zeroing of key material cannot be
    // dropped as dead stores before the free.
    volatile uint8_t* p = buffer;
    for (uint32_t i = 0; i < length; ++i) p[i] = 0;
    palRealFree(buffer);
}

// tcsHandleDestroy of a live database object goes through its close: freeing the record alone
// would leave it linked in its owner's list, for the next close cascade to walk into.
uint32_t closeOnHandleDestroy(uint64_t handle, void*, TcsResult* outResult) {
    // If the handle's type cannot be read, type stays at the out-of-range COUNT, falls to the
    // default case and returns 0.
    HandleType type = TCS_HANDLE_TYPE_COUNT;
    _tcsSafeHandleTypeGet(handle, &type);
    switch (type) {
        // Returning 1 tells the handle map the destroy was handled. The close's own result goes
        // back through outResult.
        case TCS_HANDLE_TYPE_DATABASE: *outResult = tcsDatabaseClose(handle); return 1;
        case TCS_HANDLE_TYPE_APP_STORAGE: *outResult = tcsDatabaseCloseAppStorage(handle); return 1;
        case TCS_HANDLE_TYPE_USER: *outResult = tcsDatabaseCloseUser(handle); return 1;
        case TCS_HANDLE_TYPE_DB_TEMPLATE: *outResult = tcsDatabaseCloseTemplate(handle); return 1;
        case TCS_HANDLE_TYPE_STORAGE: *outResult = tcsDatabaseCloseStorage(handle); return 1;
        default: return 0;
    }
}

}  // namespace

namespace dss {

// Installs closeOnHandleDestroy for all five database handle kinds, so destroying any of them by
// handle goes through its close.
void registerHandleOwners() {
    for (HandleType type : {TCS_HANDLE_TYPE_DATABASE, TCS_HANDLE_TYPE_APP_STORAGE, TCS_HANDLE_TYPE_USER,
                            TCS_HANDLE_TYPE_DB_TEMPLATE, TCS_HANDLE_TYPE_STORAGE}) {
        _tcsSafeHandleSetOwnerDestroy(type, closeOnHandleDestroy);
    }
}

}  // namespace dss

extern "C" {

// --- Databases ------------------------------------------------------------------------------------------

TcsResult tcsDatabaseOpenAsyncA(TcsHandle client, const char* url, DssCompletionCallback callback, void* context) {
    return openAsync(client, url, callback, context);
}

TcsResult tcsDatabaseOpenAsyncW(TcsHandle client, const uint16_t* url, DssCompletionCallback callback, void* context) {
    // The 8-bit copy lives on this stack frame, which is enough because openAsync copies the URL
    // into the block before it returns.
    char narrowUrl[DSS_MAX_URL + 1];
    if (!narrow(url, narrowUrl)) return TCS_RESULT_BAD_PARAM;
    return openAsync(client, narrowUrl, callback, context);
}

TcsResult tcsDatabaseOpenPriv(TcsHandle clientHandle, const char* url, TcsHandle* outDatabase) {
    HeldClient client;
    // The client is resolved here so that syncCall knows which subsystem to wait on. openAsync
    // resolves it again inside start and makes its own URL and callback checks.
    TcsResult result = resolveClient(clientHandle, client);
    if (result != TCS_RESULT_OK) return result;
    if (url == nullptr) return TCS_RESULT_BAD_PARAM;
    if (outDatabase == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outDatabase = 0;
    SyncOut sync;
    result = syncCall(client, DSS_SYNC_WAIT_MS, &sync, 0,
                      [&](SyncRecord* r) { return openAsync(clientHandle, url, syncValueCB, r); });
    // The completion's value is the new database handle.
    if (result == TCS_RESULT_OK) *outDatabase = sync.value;
    return result;
}

TcsResult tcsDatabaseOpenA(TcsHandle client, const char* url, TcsHandle* outDatabase) {
    return tcsDatabaseOpenPriv(client, url, outDatabase);
}

TcsResult tcsDatabaseOpenW(TcsHandle client, const uint16_t* url, TcsHandle* outDatabase) {
    char narrowUrl[DSS_MAX_URL + 1];
    if (!narrow(url, narrowUrl)) return TCS_RESULT_BAD_PARAM;
    return tcsDatabaseOpenPriv(client, narrowUrl, outDatabase);
}

// A null database gives INVALID_DATABASE_HANDLE. A database without a client makes queueRequest
// answer NULL_SUBSYSTEM_HANDLE.
TcsResult _tcsDatabaseCloseAsync(DssDatabase* database, DssCompletionCallback callback, void* context) {
    if (database == nullptr) return TCS_RESULT_INVALID_DATABASE_HANDLE;
    return queueClose(database->client, DSS_REQ_CLOSE_DATABASE, database, callback, context);
}

TcsResult tcsDatabaseCloseAsync(TcsHandle database, DssCompletionCallback callback, void* context) {
    Target target;
    // Closing a database by handle uses fetch alone: no store check and no sensor check.
    TcsResult result = fetch(database, TCS_HANDLE_TYPE_DATABASE, &target);
    if (result != TCS_RESULT_OK) return result;
    return _tcsDatabaseCloseAsync(target.database, callback, context);
}

TcsResult tcsDatabaseClose(TcsHandle database) {
    Target target;
    TcsResult result = fetch(database, TCS_HANDLE_TYPE_DATABASE, &target);
    if (result != TCS_RESULT_OK) return result;
    return syncCall(target.client, DSS_SYNC_WAIT_MS, nullptr, 0,
                    [&](SyncRecord* r) { return _tcsDatabaseCloseAsync(target.database, syncValueCB, r); });
}

TcsResult tcsDatabaseFormatDatabaseAsyncA(TcsHandle client, const char* url, DssCompletionCallback callback,
                                          void* context) {
    return formatAsync(client, url, callback, context);
}

TcsResult tcsDatabaseFormatDatabaseAsyncW(TcsHandle client, const uint16_t* url, DssCompletionCallback callback,
                                          void* context) {
    char narrowUrl[DSS_MAX_URL + 1];
    if (!narrow(url, narrowUrl)) return TCS_RESULT_BAD_PARAM;
    return formatAsync(client, narrowUrl, callback, context);
}

TcsResult tcsDatabaseFormatDatabasePriv(TcsHandle clientHandle, const char* url) {
    HeldClient client;
    TcsResult result = resolveClient(clientHandle, client);
    if (result != TCS_RESULT_OK) return result;
    if (url == nullptr) return TCS_RESULT_BAD_PARAM;
    // A format waits for DSS_FORMAT_WAIT_MS rather than the usual DSS_SYNC_WAIT_MS.
    return syncCall(client, DSS_FORMAT_WAIT_MS, nullptr, 0,
                    [&](SyncRecord* r) { return formatAsync(clientHandle, url, syncValueCB, r); });
}

TcsResult tcsDatabaseFormatDatabaseA(TcsHandle client, const char* url) {
    return tcsDatabaseFormatDatabasePriv(client, url);
}

TcsResult tcsDatabaseFormatDatabaseW(TcsHandle client, const uint16_t* url) {
    char narrowUrl[DSS_MAX_URL + 1];
    if (!narrow(url, narrowUrl)) return TCS_RESULT_BAD_PARAM;
    return tcsDatabaseFormatDatabasePriv(client, narrowUrl);
}

TcsResult tcsDatabaseEraseDatabaseAsync(TcsHandle clientHandle, TcsHandle database, DssCompletionCallback callback,
                                        void* context) {
    HeldClient client;
    Target target;
    // The client is held through eraseChecks for the whole call, so the pointer queued in the
    // block stays valid while it is queued.
    TcsResult result = eraseChecks(clientHandle, database, client, &target);
    if (result != TCS_RESULT_OK) return result;
    return queueErase(client, target.database, callback, context);
}

TcsResult tcsDatabaseEraseDatabase(TcsHandle clientHandle, TcsHandle database) {
    HeldClient client;
    Target target;
    TcsResult result = eraseChecks(clientHandle, database, client, &target);
    if (result != TCS_RESULT_OK) return result;
    // An erase waits for the same DSS_FORMAT_WAIT_MS as a format.
    return syncCall(client, DSS_FORMAT_WAIT_MS, nullptr, 0,
                    [&](SyncRecord* r) { return queueErase(client, target.database, syncValueCB, r); });
}

TcsResult tcsDatabaseBackupAsync(TcsHandle database, uint8_t* buffer, uint32_t* inOutSize,
                                 DssCompletionCallback callback, void* context) {
    Target target;
    TcsResult result = resolve(database, TCS_HANDLE_TYPE_DATABASE, &target);
    if (result != TCS_RESULT_OK) return result;
    // The asynchronous backup needs only the size pointer. Its buffer may be null here, unlike in
    // the synchronous form.
    if (inOutSize == nullptr) return TCS_RESULT_NULL_POINTER;
    return queueBackup(target, buffer, inOutSize, callback, context);
}

TcsResult tcsDatabaseBackup(TcsHandle database, uint8_t* buffer, uint32_t* inOutSize) {
    // The sync form runs its checks in this order: the handle, whether the store is a sensor
    // store, the null pointers, then the file system and the sensor. The first failure is
    // returned.
    Target target;
    TcsResult result = fetch(database, TCS_HANDLE_TYPE_DATABASE, &target);
    if (result == TCS_RESULT_OK) result = sensorStoreChecks(target);
    if (result != TCS_RESULT_OK) return result;
    if (buffer == nullptr || inOutSize == nullptr) return TCS_RESULT_NULL_POINTER;
    if (result == TCS_RESULT_OK) result = checkStore(target);
    if (result == TCS_RESULT_OK) result = checkSensor(target.database);
    if (result != TCS_RESULT_OK) return result;
    SyncOut sync;
    // The size travels in the heap record, which outlives a wait that gives up.
    result = syncCall(target.client, DSS_SYNC_WAIT_MS, &sync, *inOutSize,
                      [&](SyncRecord* r) { return queueBackup(target, buffer, &r->size, syncValueCB, r); });
    // The caller's size changes only on success. After a failure it keeps the value it came in
    // with.
    if (result == TCS_RESULT_OK) *inOutSize = sync.size;
    return result;
}

TcsResult tcsDatabaseRestoreAsync(TcsHandle database, const uint8_t* buffer, uint32_t size,
                                  DssCompletionCallback callback, void* context) {
    Target target;
    TcsResult result = resolve(database, TCS_HANDLE_TYPE_DATABASE, &target);
    if (result != TCS_RESULT_OK) return result;
    // Only the buffer is checked. A size of 0 is passed on to the service as given.
    if (buffer == nullptr) return TCS_RESULT_NULL_POINTER;
    return queueRestore(target, buffer, size, callback, context);
}

TcsResult tcsDatabaseRestore(TcsHandle database, const uint8_t* buffer, uint32_t size) {
    Target target;
    TcsResult result = fetch(database, TCS_HANDLE_TYPE_DATABASE, &target);
    // Same order as tcsDatabaseBackup: the handle, a sensor store, the buffer, then the file
    // system and the sensor.
    if (result == TCS_RESULT_OK) result = sensorStoreChecks(target);
    if (result != TCS_RESULT_OK) return result;
    if (buffer == nullptr) return TCS_RESULT_NULL_POINTER;
    if (result == TCS_RESULT_OK) result = checkStore(target);
    if (result == TCS_RESULT_OK) result = checkSensor(target.database);
    if (result != TCS_RESULT_OK) return result;
    return syncCall(target.client, DSS_SYNC_WAIT_MS, nullptr, 0,
                    [&](SyncRecord* r) { return queueRestore(target, buffer, size, syncValueCB, r); });
}

// --- App storages ---------------------------------------------------------------------------------------

TcsResult tcsDatabaseCreateAppStorageAsync(TcsHandle database, const char* name, uint32_t option,
                                           DssCompletionCallback callback, void* context) {
    Target target;
    TcsResult result = resolve(database, TCS_HANDLE_TYPE_DATABASE, &target);
    if (result != TCS_RESULT_OK) return result;
    // The name checks and the feature-name clash check run in createAppStorageChecked, after the
    // database handle checks.
    return createAppStorageChecked(target, name, option, callback, context);
}

TcsResult tcsDatabaseCreateAppStorage(TcsHandle database, const char* name, uint32_t option,
                                      TcsHandle* outAppStorage) {
    Target target;
    TcsResult result = resolve(database, TCS_HANDLE_TYPE_DATABASE, &target);
    if (result != TCS_RESULT_OK) return result;
    // The output pointer is checked after the handle and zeroed, so a failed creation leaves 0.
    if (outAppStorage == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outAppStorage = 0;
    SyncOut sync;
    result = syncCall(target.client, DSS_SYNC_WAIT_MS, &sync, 0, [&](SyncRecord* r) {
        return createAppStorageChecked(target, name, option, syncValueCB, r);
    });
    if (result == TCS_RESULT_OK) *outAppStorage = sync.value;
    return result;
}

TcsResult _tcsDatabaseCloseAppStorageAsync(DssAppStorage* appStorage, DssCompletionCallback callback, void* context) {
    // Both a null record and a record without a database give the general
    // TCS_RESULT_INVALID_HANDLE.
    if (appStorage == nullptr || appStorage->database == nullptr) return TCS_RESULT_INVALID_HANDLE;
    return queueClose(appStorage->database->client, DSS_REQ_CLOSE_APP_STORAGE, appStorage, callback, context);
}

TcsResult tcsDatabaseCloseAppStorageAsync(TcsHandle appStorage, DssCompletionCallback callback, void* context) {
    return closeByHandle(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_CLOSE_APP_STORAGE, callback, context);
}

TcsResult tcsDatabaseCloseAppStorage(TcsHandle appStorage) {
    return closeSync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_CLOSE_APP_STORAGE);
}

TcsResult tcsDatabaseDeleteAppStorageAsync(TcsHandle appStorage, DssCompletionCallback callback, void* context) {
    return recordAsync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_DELETE_APP_STORAGE, callback, context);
}

TcsResult tcsDatabaseDeleteAppStorage(TcsHandle appStorage) {
    return recordSync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_DELETE_APP_STORAGE);
}

TcsResult tcsDatabaseGetUserCountAsync(TcsHandle appStorage, DssCompletionCallback callback, void* context) {
    return recordAsync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_COUNT_USERS, callback, context);
}

TcsResult tcsDatabaseGetUserCount(TcsHandle appStorage, uint32_t* outCount) {
    Target target;
    TcsResult result = resolve(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, &target);
    if (result != TCS_RESULT_OK) return result;
    if (outCount == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outCount = 0;
    SyncOut sync;
    result = syncCall(target.client, DSS_SYNC_WAIT_MS, &sync, 0, [&](SyncRecord* r) {
        return queueRequest(target.client, DSS_REQ_COUNT_USERS, target.record, asParameter(syncValueCB), r);
    });
    // The count arrives as the completion's 64-bit value and is cut to 32 bits here.
    if (result == TCS_RESULT_OK) *outCount = uint32_t(sync.value);
    return result;
}

// --- Users ----------------------------------------------------------------------------------------------

TcsResult tcsDatabaseCreateUserAsync(TcsHandle appStorage, DssCompletionCallback callback, void* context) {
    // Users are children of an app storage, so the handle must be an app storage handle.
    return childAsync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_CREATE_USER, callback, context);
}
TcsResult tcsDatabaseCreateUser(TcsHandle appStorage, TcsHandle* outUser) {
    return childSync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_CREATE_USER, outUser);
}
TcsResult _tcsDatabaseCloseUserAsync(DssUser* user, DssCompletionCallback callback, void* context) {
    // Each missing link up to the database gives TCS_RESULT_INVALID_USER_HANDLE.
    if (user == nullptr || user->appStorage == nullptr || user->appStorage->database == nullptr) {
        return TCS_RESULT_INVALID_USER_HANDLE;
    }
    return queueClose(user->appStorage->database->client, DSS_REQ_CLOSE_USER, user, callback, context);
}
TcsResult tcsDatabaseCloseUserAsync(TcsHandle user, DssCompletionCallback callback, void* context) {
    return closeByHandle(user, TCS_HANDLE_TYPE_USER, DSS_REQ_CLOSE_USER, callback, context);
}
TcsResult tcsDatabaseCloseUser(TcsHandle user) { return closeSync(user, TCS_HANDLE_TYPE_USER, DSS_REQ_CLOSE_USER); }
TcsResult tcsDatabaseDeleteUserAsync(TcsHandle user, DssCompletionCallback callback, void* context) {
    return recordAsync(user, TCS_HANDLE_TYPE_USER, DSS_REQ_DELETE_USER, callback, context);
}
TcsResult tcsDatabaseDeleteUser(TcsHandle user) { return recordSync(user, TCS_HANDLE_TYPE_USER, DSS_REQ_DELETE_USER); }
TcsResult tcsDatabaseOpenFirstUserAsync(TcsHandle appStorage, DssCompletionCallback callback, void* context) {
    return childAsync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_OPEN_FIRST_USER, callback, context);
}
TcsResult tcsDatabaseOpenFirstUser(TcsHandle appStorage, TcsHandle* outUser) {
    return childSync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_OPEN_FIRST_USER, outUser);
}
TcsResult tcsDatabaseOpenNextUserAsync(TcsHandle appStorage, DssCompletionCallback callback, void* context) {
    return childAsync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_OPEN_NEXT_USER, callback, context);
}
TcsResult tcsDatabaseOpenNextUser(TcsHandle appStorage, TcsHandle* outUser) {
    return childSync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_OPEN_NEXT_USER, outUser);
}
TcsResult tcsDatabaseSetUserDataAsync(TcsHandle user, uint32_t dataId, const uint8_t* data, uint32_t length,
                                      DssCompletionCallback callback, void* context) {
    Target target;
    TcsResult result = resolve(user, TCS_HANDLE_TYPE_USER, &target);
    if (result != TCS_RESULT_OK) return result;
    // The bytes are not copied, so the caller's buffer must stay valid until the completion.
    return setDataAsync(target, DSS_REQ_SET_USER_DATA, dataId, data, length, callback, context);
}
TcsResult tcsDatabaseSetUserData(TcsHandle user, uint32_t dataId, const uint8_t* data, uint32_t length) {
    return setDataSync(user, TCS_HANDLE_TYPE_USER, DSS_REQ_SET_USER_DATA, dataId, data, length);
}
TcsResult tcsDatabaseGetUserDataAsync(TcsHandle user, uint32_t dataId, DssDataCallback callback, void* context) {
    Target target;
    TcsResult result = resolve(user, TCS_HANDLE_TYPE_USER, &target);
    if (result != TCS_RESULT_OK) return result;
    return getDataAsync(target, DSS_REQ_GET_USER_DATA, dataId, callback, context);
}
TcsResult tcsDatabaseGetUserData(TcsHandle user, uint32_t dataId, uint8_t** outData, uint32_t* outLength) {
    Target target;
    TcsResult result = resolve(user, TCS_HANDLE_TYPE_USER, &target);
    if (result != TCS_RESULT_OK) return result;
    // On success the caller owns the returned buffer, stored exactly as it was set.
    return getDataSync(target, DSS_REQ_GET_USER_DATA, dataId, outData, outLength);
}
TcsResult tcsDatabaseDeleteUserDataAsync(TcsHandle user, uint32_t dataId, DssCompletionCallback callback,
                                         void* context) {
    Target target;
    TcsResult result = resolve(user, TCS_HANDLE_TYPE_USER, &target);
    if (result != TCS_RESULT_OK) return result;
    return deleteDataAsync(target, DSS_REQ_DELETE_USER_DATA, dataId, callback, context);
}
TcsResult tcsDatabaseDeleteUserData(TcsHandle user, uint32_t dataId) {
    return deleteDataSync(user, TCS_HANDLE_TYPE_USER, DSS_REQ_DELETE_USER_DATA, dataId);
}

// --- Templates ------------------------------------------------------------------------------------------

TcsResult tcsDatabaseCreateTemplateAsync(TcsHandle user, DssCompletionCallback callback, void* context) {
    // Templates are children of a user, so the handle must be a user handle.
    return childAsync(user, TCS_HANDLE_TYPE_USER, DSS_REQ_CREATE_TEMPLATE, callback, context);
}
TcsResult tcsDatabaseCreateTemplate(TcsHandle user, TcsHandle* outTemplate) {
    return childSync(user, TCS_HANDLE_TYPE_USER, DSS_REQ_CREATE_TEMPLATE, outTemplate);
}
TcsResult _tcsDatabaseCloseTemplateAsync(DssTemplate* templ, DssCompletionCallback callback, void* context) {
    // Each missing link from the template up to the database gives
    // TCS_RESULT_INVALID_TEMPLATE_HANDLE.
    if (templ == nullptr || templ->user == nullptr || templ->user->appStorage == nullptr ||
        templ->user->appStorage->database == nullptr) {
        return TCS_RESULT_INVALID_TEMPLATE_HANDLE;
    }
    return queueClose(templ->user->appStorage->database->client, DSS_REQ_CLOSE_TEMPLATE, templ, callback, context);
}
TcsResult tcsDatabaseCloseTemplateAsync(TcsHandle templateHandle, DssCompletionCallback callback, void* context) {
    return closeByHandle(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, DSS_REQ_CLOSE_TEMPLATE, callback, context);
}
TcsResult tcsDatabaseCloseTemplate(TcsHandle templateHandle) {
    return closeSync(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, DSS_REQ_CLOSE_TEMPLATE);
}
TcsResult tcsDatabaseDeleteTemplateAsync(TcsHandle templateHandle, DssCompletionCallback callback, void* context) {
    return recordAsync(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, DSS_REQ_DELETE_TEMPLATE, callback, context);
}
TcsResult tcsDatabaseDeleteTemplate(TcsHandle templateHandle) {
    return recordSync(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, DSS_REQ_DELETE_TEMPLATE);
}
TcsResult tcsDatabaseOpenFirstTemplateAsync(TcsHandle user, DssCompletionCallback callback, void* context) {
    return childAsync(user, TCS_HANDLE_TYPE_USER, DSS_REQ_OPEN_FIRST_TEMPLATE, callback, context);
}
TcsResult tcsDatabaseOpenFirstTemplate(TcsHandle user, TcsHandle* outTemplate) {
    return childSync(user, TCS_HANDLE_TYPE_USER, DSS_REQ_OPEN_FIRST_TEMPLATE, outTemplate);
}
TcsResult tcsDatabaseOpenNextTemplateAsync(TcsHandle user, DssCompletionCallback callback, void* context) {
    return childAsync(user, TCS_HANDLE_TYPE_USER, DSS_REQ_OPEN_NEXT_TEMPLATE, callback, context);
}
TcsResult tcsDatabaseOpenNextTemplate(TcsHandle user, TcsHandle* outTemplate) {
    return childSync(user, TCS_HANDLE_TYPE_USER, DSS_REQ_OPEN_NEXT_TEMPLATE, outTemplate);
}

TcsResult tcsDatabaseSetTemplateDataAsync(TcsHandle templateHandle, uint32_t dataId, const uint8_t* data,
                                          uint32_t length, DssCompletionCallback callback, void* context) {
    Target target;
    TcsResult result = resolve(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, &target);
    if (result != TCS_RESULT_OK) return result;
    // The asynchronous form stores the caller's bytes as given. Only the synchronous form adds the
    // format byte.
    return setDataAsync(target, DSS_REQ_SET_TEMPLATE_DATA, dataId, data, length, callback, context);
}

TcsResult tcsDatabaseSetTemplateData(TcsHandle templateHandle, uint32_t dataId, const uint8_t* data,
                                     uint32_t length) {
    Target target;
    TcsResult result = resolve(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, &target);
    if (result != TCS_RESULT_OK) return result;
    if (dataId == 0) return TCS_RESULT_BAD_PARAM;
    if (data == nullptr) return TCS_RESULT_NULL_POINTER;
    // UINT32_MAX is refused because length + 1 would wrap to 0 for the framed buffer.
    if (length == 0 || length == UINT32_MAX) return TCS_RESULT_BAD_PARAM;
    auto* framed = static_cast<uint8_t*>(palRealMalloc(length + 1));
    if (framed == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // The first byte marks the plain format, and the caller's bytes follow it: 10 bytes are stored
    // as 11.
    framed[0] = DSS_TEMPLATE_FORMAT_PLAIN;
    std::memcpy(framed + 1, data, length);
    result = syncCall(target.client, DSS_SYNC_WAIT_MS, nullptr, 0, [&](SyncRecord* r) {
        return setDataAsync(target, DSS_REQ_SET_TEMPLATE_DATA, dataId, framed, length + 1, syncValueCB, r);
    });
    // The framed copy is freed only after syncCall has either finished the request or dropped it.
    palRealFree(framed);
    return result;
}

TcsResult tcsDatabaseGetTemplateDataAsync(TcsHandle templateHandle, uint32_t dataId, DssDataCallback callback,
                                          void* context) {
    Target target;
    TcsResult result = resolve(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, &target);
    if (result != TCS_RESULT_OK) return result;
    return getDataAsync(target, DSS_REQ_GET_TEMPLATE_DATA, dataId, callback, context);
}

TcsResult tcsDatabaseGetTemplateData(TcsHandle templateHandle, uint32_t dataId, uint8_t** outData,
                                     uint32_t* outLength) {
    Target target;
    TcsResult result = resolve(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, &target);
    if (result != TCS_RESULT_OK) return result;
    if (dataId == 0) return TCS_RESULT_BAD_PARAM;
    if (outData == nullptr || outLength == nullptr) return TCS_RESULT_NULL_POINTER;
    *outData = nullptr;
    *outLength = 0;
    uint8_t* stored = nullptr;
    uint32_t length = 0;
    result = getDataSync(target, DSS_REQ_GET_TEMPLATE_DATA, dataId, &stored, &length);
    if (result != TCS_RESULT_OK) return result;
    uint8_t* copy = nullptr;
    uint32_t copyLength = 0;
    // A stored record of exactly DSS_TEMPLATE_RAW_LENGTH bytes has no format byte and goes to the
    // caller whole. stored is nulled so the free below leaves it alone.
    if (length == DSS_TEMPLATE_RAW_LENGTH) {
        copy = stored;
        copyLength = length;
        stored = nullptr;
    } else if (length >= 1 && stored[0] == DSS_TEMPLATE_FORMAT_PLAIN) {
        copyLength = length - 1;
        copy = static_cast<uint8_t*>(palRealMalloc(copyLength + 1));
        if (copy == nullptr) result = TCS_RESULT_OUT_OF_MEMORY;
        else std::memcpy(copy, stored + 1, copyLength);
    } else {
        // Any other length or first byte is answered with TCS_RESULT_ERROR and nothing is handed
        // out.
        result = TCS_RESULT_ERROR;
    }
    // The stored buffer is freed whatever the outcome, unless ownership moved to the caller above.
    palRealFree(stored);
    if (result == TCS_RESULT_OK) {
        *outData = copy;
        *outLength = copyLength;
    }
    return result;
}

TcsResult tcsDatabaseDeleteTemplateDataAsync(TcsHandle templateHandle, uint32_t dataId,
                                             DssCompletionCallback callback, void* context) {
    Target target;
    TcsResult result = resolve(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, &target);
    if (result != TCS_RESULT_OK) return result;
    return deleteDataAsync(target, DSS_REQ_DELETE_TEMPLATE_DATA, dataId, callback, context);
}

TcsResult tcsDatabaseDeleteTemplateData(TcsHandle templateHandle, uint32_t dataId) {
    return deleteDataSync(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, DSS_REQ_DELETE_TEMPLATE_DATA, dataId);
}

TcsResult _tcsDatabaseSetTemplateDataAsync(DssTemplate* templ, uint32_t dataId, const uint8_t* data, uint32_t length,
                                           DssCompletionCallback callback, void* context) {
    uint64_t handle = 0;
    // The record is mapped back to its handle, so the call goes through the public path with all
    // of its checks.
    if (templ == nullptr || tcsSafeHandleReverseFetch(templ, TCS_HANDLE_TYPE_DB_TEMPLATE, &handle) != TCS_RESULT_OK) {
        return TCS_RESULT_INVALID_TEMPLATE_HANDLE;
    }
    return tcsDatabaseSetTemplateDataAsync(handle, dataId, data, length, callback, context);
}

TcsResult _tcsDatabaseGetTemplateDataAsync(DssTemplate* templ, uint32_t dataId, DssDataCallback callback,
                                           void* context) {
    uint64_t handle = 0;
    if (templ == nullptr || tcsSafeHandleReverseFetch(templ, TCS_HANDLE_TYPE_DB_TEMPLATE, &handle) != TCS_RESULT_OK) {
        return TCS_RESULT_INVALID_TEMPLATE_HANDLE;
    }
    return tcsDatabaseGetTemplateDataAsync(handle, dataId, callback, context);
}

TcsResult _tcsDatabaseSetTemplateDataSync(DssTemplate* templ, uint32_t dataId, const uint8_t* data, uint32_t length) {
    uint64_t handle = 0;
    if (templ == nullptr || tcsSafeHandleReverseFetch(templ, TCS_HANDLE_TYPE_DB_TEMPLATE, &handle) != TCS_RESULT_OK) {
        return TCS_RESULT_INVALID_TEMPLATE_HANDLE;
    }
    return setDataSync(handle, TCS_HANDLE_TYPE_DB_TEMPLATE, DSS_REQ_SET_TEMPLATE_DATA, dataId, data, length);
}

TcsResult _tcsDatabaseGetTemplateDataSync(DssTemplate* templ, uint32_t dataId, uint8_t** outData,
                                          uint32_t* outLength) {
    uint64_t handle = 0;
    if (templ == nullptr || tcsSafeHandleReverseFetch(templ, TCS_HANDLE_TYPE_DB_TEMPLATE, &handle) != TCS_RESULT_OK) {
        return TCS_RESULT_INVALID_TEMPLATE_HANDLE;
    }
    Target target;
    // The handle goes through resolve again here; getDataSync itself checks only the id and the
    // output pointers.
    TcsResult result = resolve(handle, TCS_HANDLE_TYPE_DB_TEMPLATE, &target);
    if (result != TCS_RESULT_OK) return result;
    return getDataSync(target, DSS_REQ_GET_TEMPLATE_DATA, dataId, outData, outLength);
}

// --- Storages -------------------------------------------------------------------------------------------

TcsResult tcsDatabaseCreateStorageAsync(TcsHandle appStorage, DssCompletionCallback callback, void* context) {
    // Storages are children of an app storage, like users.
    return childAsync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_CREATE_STORAGE, callback, context);
}
TcsResult tcsDatabaseCreateStorage(TcsHandle appStorage, TcsHandle* outStorage) {
    return childSync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_CREATE_STORAGE, outStorage);
}
TcsResult _tcsDatabaseCloseStorageAsync(DssStorage* storage, DssCompletionCallback callback, void* context) {
    // Each missing link from the storage up to the database gives the general
    // TCS_RESULT_INVALID_HANDLE.
    if (storage == nullptr || storage->appStorage == nullptr || storage->appStorage->database == nullptr) {
        return TCS_RESULT_INVALID_HANDLE;
    }
    return queueClose(storage->appStorage->database->client, DSS_REQ_CLOSE_STORAGE, storage, callback, context);
}
TcsResult tcsDatabaseCloseStorageAsync(TcsHandle storage, DssCompletionCallback callback, void* context) {
    return closeByHandle(storage, TCS_HANDLE_TYPE_STORAGE, DSS_REQ_CLOSE_STORAGE, callback, context);
}
TcsResult tcsDatabaseCloseStorage(TcsHandle storage) {
    return closeSync(storage, TCS_HANDLE_TYPE_STORAGE, DSS_REQ_CLOSE_STORAGE);
}
TcsResult tcsDatabaseDeleteStorageAsync(TcsHandle storage, DssCompletionCallback callback, void* context) {
    return recordAsync(storage, TCS_HANDLE_TYPE_STORAGE, DSS_REQ_DELETE_STORAGE, callback, context);
}
TcsResult tcsDatabaseDeleteStorage(TcsHandle storage) {
    return recordSync(storage, TCS_HANDLE_TYPE_STORAGE, DSS_REQ_DELETE_STORAGE);
}
TcsResult tcsDatabaseOpenFirstStorageAsync(TcsHandle appStorage, DssCompletionCallback callback, void* context) {
    return childAsync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_OPEN_FIRST_STORAGE, callback, context);
}
TcsResult tcsDatabaseOpenFirstStorage(TcsHandle appStorage, TcsHandle* outStorage) {
    return childSync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_OPEN_FIRST_STORAGE, outStorage);
}
TcsResult tcsDatabaseOpenNextStorageAsync(TcsHandle appStorage, DssCompletionCallback callback, void* context) {
    return childAsync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_OPEN_NEXT_STORAGE, callback, context);
}
TcsResult tcsDatabaseOpenNextStorage(TcsHandle appStorage, TcsHandle* outStorage) {
    return childSync(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, DSS_REQ_OPEN_NEXT_STORAGE, outStorage);
}
TcsResult tcsDatabaseSetStorageDataAsync(TcsHandle storage, uint32_t dataId, const uint8_t* data, uint32_t length,
                                         DssCompletionCallback callback, void* context) {
    Target target;
    TcsResult result = resolve(storage, TCS_HANDLE_TYPE_STORAGE, &target);
    if (result != TCS_RESULT_OK) return result;
    return setDataAsync(target, DSS_REQ_SET_STORAGE_DATA, dataId, data, length, callback, context);
}
TcsResult tcsDatabaseSetStorageData(TcsHandle storage, uint32_t dataId, const uint8_t* data, uint32_t length) {
    return setDataSync(storage, TCS_HANDLE_TYPE_STORAGE, DSS_REQ_SET_STORAGE_DATA, dataId, data, length);
}
TcsResult tcsDatabaseGetStorageDataAsync(TcsHandle storage, uint32_t dataId, DssDataCallback callback, void* context) {
    Target target;
    TcsResult result = resolve(storage, TCS_HANDLE_TYPE_STORAGE, &target);
    if (result != TCS_RESULT_OK) return result;
    return getDataAsync(target, DSS_REQ_GET_STORAGE_DATA, dataId, callback, context);
}
TcsResult tcsDatabaseGetStorageData(TcsHandle storage, uint32_t dataId, uint8_t** outData, uint32_t* outLength) {
    Target target;
    TcsResult result = resolve(storage, TCS_HANDLE_TYPE_STORAGE, &target);
    if (result != TCS_RESULT_OK) return result;
    return getDataSync(target, DSS_REQ_GET_STORAGE_DATA, dataId, outData, outLength);
}
TcsResult tcsDatabaseDeleteStorageDataAsync(TcsHandle storage, uint32_t dataId, DssCompletionCallback callback,
                                            void* context) {
    Target target;
    TcsResult result = resolve(storage, TCS_HANDLE_TYPE_STORAGE, &target);
    if (result != TCS_RESULT_OK) return result;
    return deleteDataAsync(target, DSS_REQ_DELETE_STORAGE_DATA, dataId, callback, context);
}
TcsResult tcsDatabaseDeleteStorageData(TcsHandle storage, uint32_t dataId) {
    return deleteDataSync(storage, TCS_HANDLE_TYPE_STORAGE, DSS_REQ_DELETE_STORAGE_DATA, dataId);
}

// --- Sensor look-ups ------------------------------------------------------------------------------------

TcsResult tcsDatabaseGetSensorHandle(TcsHandle database, TcsHandle* outSensor) {
    // The database look-up skips the file system check; the lower kinds below run it.
    return sensorHandleOf(database, TCS_HANDLE_TYPE_DATABASE, outSensor, false);
}
TcsResult tcsDatabaseAppStorageGetSensorHandle(TcsHandle appStorage, TcsHandle* outSensor) {
    return sensorHandleOf(appStorage, TCS_HANDLE_TYPE_APP_STORAGE, outSensor, true);
}
TcsResult tcsDatabaseUserGetSensorHandle(TcsHandle user, TcsHandle* outSensor) {
    return sensorHandleOf(user, TCS_HANDLE_TYPE_USER, outSensor, true);
}
TcsResult tcsDatabaseTemplateGetSensorHandle(TcsHandle templateHandle, TcsHandle* outSensor) {
    return sensorHandleOf(templateHandle, TCS_HANDLE_TYPE_DB_TEMPLATE, outSensor, true);
}
TcsResult tcsDatabaseStorageGetSensorHandle(TcsHandle storage, TcsHandle* outSensor) {
    return sensorHandleOf(storage, TCS_HANDLE_TYPE_STORAGE, outSensor, true);
}

// --- Extended template calls ------------------------------------------------------------------------------

TcsResult tcsDatabaseExGetTemplateData(TcsHandle templateHandle, TcsHandle sensorHandle, TcsHandle* outEnrollTemplate) {
    Target target;
    // The sensor is held and in use from here to the end of the call, so sensor control's handle
    // stays valid through the unpacking.
    const SensorInUse sensor(sensorHandle);
    TcsResult result = exChecks(templateHandle, sensor, &target);
    if (result != TCS_RESULT_OK) return result;
    if (outEnrollTemplate == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outEnrollTemplate = 0;
    uint8_t* stored = nullptr;
    uint32_t length = 0;
    result = getDataSync(target, DSS_REQ_GET_TEMPLATE_DATA, DSS_BLOB_TEMPLATE_RECORD, &stored, &length);
    if (result != TCS_RESULT_OK) return result;
    // A raw record becomes an enroll template as it is.
    if (length == DSS_TEMPLATE_RAW_LENGTH) {
        result = tcsTemplateCreate(outEnrollTemplate, stored, length);
    } else if (length > 1 && stored[0] == DSS_TEMPLATE_FORMAT_PLAIN) {
        result = tcsTemplateCreate(outEnrollTemplate, stored + 1, length - 1);
    } else if (length > 1 && stored[0] == DSS_TEMPLATE_FORMAT_PACKED) {
        DssAppStorage* app = static_cast<DssTemplate*>(target.record)->user->appStorage;
        uint8_t digest[16] = {};
        result = palCryptoDigest(reinterpret_cast<const uint8_t*>(app->name), uint32_t(std::strlen(app->name)), digest,
                                 2);
        uint32_t payloadLength = 0, encLength = 0;
        uint8_t *payload = nullptr, *encPayload = nullptr;
        if (result == TCS_RESULT_OK) {
            result = _tcsDatabaseExTPUnPackTemplateData(sensor, digest, length - 1, stored + 1, outEnrollTemplate,
                                                        &payloadLength, &payload, &encLength, &encPayload, 0);
        }
        wipeAndFree(payload, payloadLength);
        wipeAndFree(encPayload, encLength);
    } else {
        result = TCS_RESULT_ERROR;
    }
    // The stored record is zeroed before it is freed, whichever branch was taken.
    wipeAndFree(stored, length);
    return result;
}

TcsResult _tcsDatabaseExSetTemplateData(TcsHandle templateHandle, TcsHandle sensorHandle, TcsHandle enrollTemplate,
                                        uint32_t payloadLength, const uint8_t* payload, uint32_t keyMaterialLength,
                                        const uint8_t* keyMaterial) {
    Target target;
    // Held and in use for the whole call, because the packing and the cache call below use sensor
    // control's handle.
    const SensorInUse sensor(sensorHandle);
    TcsResult result = exChecks(templateHandle, sensor, &target);
    if (result != TCS_RESULT_OK) return result;
    void* templRecord = nullptr;
    tcsSafeEnrollTemplateHandleFetch(enrollTemplate, &templRecord);
    // A handle that names no enroll template is reported as TCS_RESULT_NULL_HANDLE_POINTER.
    if (templRecord == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    // Nothing is stored, and OK is returned, when both the key material and the payload are
    // missing or empty. Either one alone is enough to go on.
    if ((keyMaterialLength == 0 || keyMaterial == nullptr) && (payloadLength == 0 || payload == nullptr)) {
        return TCS_RESULT_OK;
    }
    auto* dbTemplate = static_cast<DssTemplate*>(target.record);
    uint32_t recordLength = 0, authLength = 0;
    uint8_t* record = nullptr;
    // No buffer for the sealed payload of a PEK-secured template: the packing stores it as the user's
    // blob 5, where a confirmed match opens it again. Handed back here it was wiped and lost.
    result = _tcsDatabaseExTPPackTemplateData(sensor, static_cast<EnrollTemplate*>(templRecord), payloadLength,
                                              payload, keyMaterialLength, keyMaterial, &recordLength, &record,
                                              &authLength, nullptr, dbTemplate);
    // Only with PEK security enabled is the packed record also handed to sensor control's cache
    // with the match data. That call's result is not checked.
    if (result == TCS_RESULT_OK && scsSensorIsPEKSecurityEnabled(sensor->sensorControlSensor) == 1) {
        ScsReplyView view{recordLength, record};
        scsSensorCacheMatchDataAndTemplate(sensor->sensorControlSensor, &view, nullptr, 0);
    }
    uint8_t* framed = nullptr;
    if (result == TCS_RESULT_OK) {
        framed = static_cast<uint8_t*>(palRealMalloc(recordLength + 1));
        if (framed == nullptr) result = TCS_RESULT_OUT_OF_MEMORY;
    }
    if (result == TCS_RESULT_OK) {
        // The packed format byte comes first, so the get path can tell this record from a plain or
        // raw one.
        framed[0] = DSS_TEMPLATE_FORMAT_PACKED;
        std::memcpy(framed + 1, record, recordLength);
        result = syncCall(target.client, DSS_SYNC_WAIT_MS, nullptr, 0, [&](SyncRecord* r) {
            return setDataAsync(target, DSS_REQ_SET_TEMPLATE_DATA, DSS_BLOB_TEMPLATE_RECORD, framed, recordLength + 1,
                                syncValueCB, r);
        });
    }
    // Both the framed copy and the packed record are zeroed and freed on every path. Null buffers
    // are skipped by wipeAndFree.
    wipeAndFree(framed, recordLength + 1);
    wipeAndFree(record, recordLength);
    return result;
}

TcsResult tcsDatabaseExSetTemplateData(TcsHandle templateHandle, TcsHandle sensor, TcsHandle enrollTemplate) {
    // The public form always passes the ten-byte kNoPayload and no key material, so the early
    // return for an empty payload and key material is never reached from here.
    return _tcsDatabaseExSetTemplateData(templateHandle, sensor, enrollTemplate, sizeof(kNoPayload), kNoPayload, 0,
                                         nullptr);
}

}  // extern "C"
