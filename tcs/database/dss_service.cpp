// Template database service: its thread and work list, and the handlers of the 33 request kinds.
#include "tcs/database/dss.h"

#include "platform/clock.h"
#include "platform/memory.h"
#include "tcs/core.h"
#include "tcs/database/dss_requests.h"
#include "tcs/database/dss_store.h"
#include "tcs/flashfs/fss.h"
#include "tcs/flashfs/xtfs.h"
#include "tcs/flashfs/xtfs_mirror.h"
#include "tcs/handle_map.h"
#include "tcs/sensorctl/protocol/template_cache.h"

#include <cstring>
#include <initializer_list>

using namespace dss;

namespace {

// Time budget in milliseconds for one pass over the work list. The service thread passes it on
// each wake, and so does a waiting caller that runs the list itself when there is no thread.
constexpr uint32_t kSliceBudgetMs = 500;
// Interval in milliseconds at which dssSubsystemWaitForResponse polls its event. Between polls it
// may run a slice of the list itself.
constexpr uint32_t kWaitPollMs = 2;
// Bound in milliseconds for each of the two shutdown waits: one for the done event and one for the
// thread's exit.
constexpr uint32_t kThreadStopMs = 25000;

// RAII for a critical section whose acquire may fail.
class Hold {
public:
    // held_ is true only when a lock was given and its acquire returned 0. A null lock or a failed
    // acquire is never released. Each caller chooses its own answer to held() being false:
    // closeQueued and closeChildren return true, and the list processor returns
    // TCS_RESULT_INVALID.
    explicit Hold(PalMutexHandle lock) : lock_(lock), held_(lock != nullptr && palCriticalSectionAcquire(lock) == 0) {}
    ~Hold() {
        if (held_) palCriticalSectionRelease(lock_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool held() const { return held_; }

private:
    PalMutexHandle lock_;
    bool held_;
};

// parameter1 carries the caller's callback as an integer. valueCallback and dataCallback read the
// same field, and the kind decides which type it is: read kinds use dataCallback, all others use
// valueCallback.
DssCompletionCallback valueCallback(WorkItem* item) {
    return reinterpret_cast<DssCompletionCallback>(uintptr_t(item->parameter1));
}
DssDataCallback dataCallback(WorkItem* item) { return reinterpret_cast<DssDataCallback>(uintptr_t(item->parameter1)); }
// parameter2 carries the caller's context, which is passed back unchanged as the last callback
// argument.
void* itemContext(WorkItem* item) { return reinterpret_cast<void*>(uintptr_t(item->parameter2)); }

bool isReadKind(uint32_t kind) {
    // The three read kinds run through readStep. They own a buffer kept on the item from step 1
    // until the callback, so discardItem must free it.
    return kind == DSS_REQ_GET_USER_DATA || kind == DSS_REQ_GET_TEMPLATE_DATA || kind == DSS_REQ_GET_STORAGE_DATA;
}

bool isCloseKind(uint32_t kind) {
    // The five close kinds. closeQueued uses them to decide whether a child already has a close
    // waiting.
    return kind == DSS_REQ_CLOSE_DATABASE || kind == DSS_REQ_CLOSE_USER || kind == DSS_REQ_CLOSE_TEMPLATE ||
           kind == DSS_REQ_CLOSE_STORAGE || kind == DSS_REQ_CLOSE_APP_STORAGE;
}

// Kinds whose data is the object record itself: nothing to free at the end.
bool dataIsRecord(uint32_t kind) {
    // COUNT_USERS is listed here because its object is the app storage record itself, just like
    // the close and delete kinds.
    switch (kind) {
        case DSS_REQ_CLOSE_DATABASE:
        case DSS_REQ_CLOSE_USER:
        case DSS_REQ_DELETE_USER:
        case DSS_REQ_CLOSE_TEMPLATE:
        case DSS_REQ_DELETE_TEMPLATE:
        case DSS_REQ_CLOSE_STORAGE:
        case DSS_REQ_DELETE_STORAGE:
        case DSS_REQ_CLOSE_APP_STORAGE:
        case DSS_REQ_DELETE_APP_STORAGE:
        case DSS_REQ_COUNT_USERS:
            return true;
        default:
            return false;
    }
}

// Open and format requests own a separately allocated url, which is freed before the request block
// itself. Every other non-record kind frees only its block. A null data pointer is ignored, so
// finish and discardItem can run after the object was cleared.
void freeData(uint32_t kind, void* data) {
    if (data == nullptr || dataIsRecord(kind)) return;
    if (kind == DSS_REQ_OPEN_DATABASE) palRealFree(static_cast<OpenRequest*>(data)->url);
    if (kind == DSS_REQ_FORMAT_DATABASE) palRealFree(static_cast<FormatRequest*>(data)->url);
    palRealFree(data);
}

// A request dropped before its handler finished (a cancel): what it still owns goes with it.
void discardItem(WorkItem* item) {
    // For read kinds, the buffer allocated at step 1 is not yet handed to a callback, so it is
    // freed here. It is then cleared so that no later path frees it twice.
    if (isReadKind(item->type)) {
        palRealFree(itemBuffer(item));
        setItemBuffer(item, nullptr);
    }
    freeData(item->type, item->object);
    item->object = nullptr;
}

// The handle kind and bad-handle code of the record a close or delete acts on.
HandleType recordKind(uint32_t kind) {
    // The default branch covers CLOSE_APP_STORAGE, DELETE_APP_STORAGE and COUNT_USERS, all of
    // which act on an app storage record.
    switch (kind) {
        case DSS_REQ_CLOSE_DATABASE: return TCS_HANDLE_TYPE_DATABASE;
        case DSS_REQ_CLOSE_USER:
        case DSS_REQ_DELETE_USER: return TCS_HANDLE_TYPE_USER;
        case DSS_REQ_CLOSE_TEMPLATE:
        case DSS_REQ_DELETE_TEMPLATE: return TCS_HANDLE_TYPE_DB_TEMPLATE;
        case DSS_REQ_CLOSE_STORAGE:
        case DSS_REQ_DELETE_STORAGE: return TCS_HANDLE_TYPE_STORAGE;
        default: return TCS_HANDLE_TYPE_APP_STORAGE;
    }
}

// Storages and app storages have no code of their own and get TCS_RESULT_INVALID_HANDLE. For
// example, a CLOSE_APP_STORAGE whose record is already gone is answered with that code by
// cascadeStep.
TcsResult badHandleCode(HandleType type) {
    switch (type) {
        case TCS_HANDLE_TYPE_DATABASE: return TCS_RESULT_INVALID_DATABASE_HANDLE;
        case TCS_HANDLE_TYPE_USER: return TCS_RESULT_INVALID_USER_HANDLE;
        case TCS_HANDLE_TYPE_DB_TEMPLATE: return TCS_RESULT_INVALID_TEMPLATE_HANDLE;
        default: return TCS_RESULT_INVALID_HANDLE;
    }
}

// A record acted on by its own request may have been closed by an earlier request (a cascade and
// the owner's own close both asking for it): only a record still registered is touched.
bool recordAlive(uint32_t kind, void* record) {
    uint64_t handle = 0;
    // The reverse fetch maps the record pointer back to a handle. It succeeds only while the
    // record is registered under exactly this handle type.
    return record != nullptr && tcsSafeHandleReverseFetch(record, recordKind(kind), &handle) == TCS_RESULT_OK;
}

// --- Create and open kinds: the handle of the new object -------------------------------------------------

// Registers the new child; on failure the child leaves its owner again without being written.
TcsResult makeChildHandle(uint32_t kind, void* child, uint64_t* outHandle) {
    // Users, templates and storages get changed cleared before the close, so the unregistered
    // child is closed without writing its contents back. The default branch covers CREATE_STORAGE
    // and OPEN_FIRST/OPEN_NEXT_STORAGE. On failure *outHandle is set to 0, so the callback never
    // receives a stale value.
    TcsResult result = TCS_RESULT_OK;
    switch (kind) {
        case DSS_REQ_OPEN_DATABASE:
            result = tcsSafeDBHandleCreate(child, outHandle);
            if (result != TCS_RESULT_OK) dssCloseDatabase(static_cast<DssDatabase*>(child));
            break;
        case DSS_REQ_CREATE_APP_STORAGE:
            result = tcsSafeAppStorageHandleCreate(child, outHandle);
            if (result != TCS_RESULT_OK) dssCloseAppStorage(static_cast<DssAppStorage*>(child));
            break;
        case DSS_REQ_CREATE_USER:
        case DSS_REQ_OPEN_FIRST_USER:
        case DSS_REQ_OPEN_NEXT_USER:
            result = tcsSafeUserHandleCreate(child, outHandle);
            if (result != TCS_RESULT_OK) {
                static_cast<DssUser*>(child)->changed = 0;
                dssCloseUser(static_cast<DssUser*>(child));
            }
            break;
        case DSS_REQ_CREATE_TEMPLATE:
        case DSS_REQ_OPEN_FIRST_TEMPLATE:
        case DSS_REQ_OPEN_NEXT_TEMPLATE:
            result = tcsSafeDBTemplateHandleCreate(child, outHandle);
            if (result != TCS_RESULT_OK) {
                static_cast<DssTemplate*>(child)->changed = 0;
                dssCloseTemplate(static_cast<DssTemplate*>(child));
            }
            break;
        default:
            result = tcsSafeStorageHandleCreate(child, outHandle);
            if (result != TCS_RESULT_OK) {
                static_cast<DssStorage*>(child)->changed = 0;
                dssCloseStorage(static_cast<DssStorage*>(child));
            }
            break;
    }
    if (result != TCS_RESULT_OK) *outHandle = 0;
    return result;
}

// These eleven kinds report a new handle as their callback value. generalStep and oneVisit drop
// whatever value runOperation produced for them and call makeChildHandle instead, but only after
// the operation succeeded.
bool makesChild(uint32_t kind) {
    switch (kind) {
        case DSS_REQ_OPEN_DATABASE:
        case DSS_REQ_CREATE_USER:
        case DSS_REQ_OPEN_FIRST_USER:
        case DSS_REQ_OPEN_NEXT_USER:
        case DSS_REQ_CREATE_TEMPLATE:
        case DSS_REQ_OPEN_FIRST_TEMPLATE:
        case DSS_REQ_OPEN_NEXT_TEMPLATE:
        case DSS_REQ_CREATE_STORAGE:
        case DSS_REQ_OPEN_FIRST_STORAGE:
        case DSS_REQ_OPEN_NEXT_STORAGE:
        case DSS_REQ_CREATE_APP_STORAGE:
            return true;
        default:
            return false;
    }
}

void* newChild(uint32_t kind, void* data) {
    // The created object is found where runOperation's call left it. For an open it is
    // OpenRequest::database, for an app storage it is AppStorageRequest::appStorage, and for every
    // other kind it is ChildRequest::child.
    if (kind == DSS_REQ_OPEN_DATABASE) return static_cast<OpenRequest*>(data)->database;
    if (kind == DSS_REQ_CREATE_APP_STORAGE) return static_cast<AppStorageRequest*>(data)->appStorage;
    return static_cast<ChildRequest*>(data)->child;
}

// The handle of the object acted on (the callback value of the set, delete and delete-data kinds).
uint64_t handleOf(void* object, HandleType type) {
    // The result of the fetch is ignored. An object that is no longer registered yields 0, because
    // handle starts at 0.
    uint64_t handle = 0;
    tcsSafeHandleReverseFetch(object, type, &handle);
    return handle;
}

// --- The operations ----------------------------------------------------------------------------------------

// Runs the operation of a general-form or one-visit kind; *value receives the callback value that
// does not come from a new handle.
TcsResult runOperation(WorkItem* item, uint64_t* value) {
    // item->object is read through the view that matches the kind. child and blob are only
    // alternative casts of the same pointer, and each case uses just the one its kind implies.
    void* data = item->object;
    *value = 0;
    auto* child = static_cast<ChildRequest*>(data);
    auto* blob = static_cast<DataRequest*>(data);
    switch (item->type) {
        case DSS_REQ_OPEN_DATABASE: {
            auto* r = static_cast<OpenRequest*>(data);
            // A client whose destroy began after this open was queued waits for its database list
            // to empty once; a database joining it now would hold that wait until it times out.
            uint64_t clientHandle = 0;
            if (tcsSafeHandleReverseFetch(r->client, TCS_HANDLE_TYPE_CLIENT, &clientHandle) != TCS_RESULT_OK) {
                return TCS_RESULT_NULL_CLIENT_HANDLE;
            }
            TcsResult valid = tcsClientValidate(r->client);
            if (valid != TCS_RESULT_OK) return valid;
            // On success r->database holds the new database. In generalStep it becomes a handle
            // only at the callback step, one visit later.
            return dssOpenDatabase(r->client, r->url, &r->database);
        }
        case DSS_REQ_FORMAT_DATABASE: {
            auto* r = static_cast<FormatRequest*>(data);
            // A request that names an open database erases that database. Without one, the store
            // given by client and url is formatted.
            return r->database != nullptr ? dssEraseDatabase(r->database) : dssFormatDatabase(r->client, r->url);
        }
        case DSS_REQ_CREATE_USER:
            return dssCreateUser(static_cast<DssAppStorage*>(child->owner), reinterpret_cast<DssUser**>(&child->child));
        case DSS_REQ_OPEN_FIRST_USER:
            return dssOpenFirstUser(static_cast<DssAppStorage*>(child->owner),
                                    reinterpret_cast<DssUser**>(&child->child));
        case DSS_REQ_OPEN_NEXT_USER:
            return dssOpenNextUser(static_cast<DssAppStorage*>(child->owner),
                                   reinterpret_cast<DssUser**>(&child->child));
        case DSS_REQ_DELETE_USER:
            // An earlier close in the list may already have freed this record, so it is checked
            // first. The handle is read before the delete so the callback gets the handle the
            // record had.
            if (!recordAlive(item->type, data)) return TCS_RESULT_INVALID_USER_HANDLE;
            *value = handleOf(data, TCS_HANDLE_TYPE_USER);
            return dssDeleteUser(static_cast<DssUser*>(data));
        case DSS_REQ_SET_USER_DATA:
            *value = handleOf(blob->object, TCS_HANDLE_TYPE_USER);
            return dssSetUserData(static_cast<DssUser*>(blob->object), blob->id, blob->data, blob->length);
        case DSS_REQ_DELETE_USER_DATA:
            *value = handleOf(blob->object, TCS_HANDLE_TYPE_USER);
            return dssDeleteUserData(static_cast<DssUser*>(blob->object), blob->id);
        case DSS_REQ_CREATE_TEMPLATE:
            return dssCreateTemplate(static_cast<DssUser*>(child->owner), reinterpret_cast<DssTemplate**>(&child->child));
        // generalStep reports 0 for this close, whatever value ends up here.
        case DSS_REQ_CLOSE_TEMPLATE:
            if (!recordAlive(item->type, data)) return TCS_RESULT_INVALID_TEMPLATE_HANDLE;
            return dssCloseTemplate(static_cast<DssTemplate*>(data));
        case DSS_REQ_DELETE_TEMPLATE:
            if (!recordAlive(item->type, data)) return TCS_RESULT_INVALID_TEMPLATE_HANDLE;
            *value = handleOf(data, TCS_HANDLE_TYPE_DB_TEMPLATE);
            return dssDeleteTemplate(static_cast<DssTemplate*>(data));
        case DSS_REQ_OPEN_FIRST_TEMPLATE:
            return dssOpenFirstTemplate(static_cast<DssUser*>(child->owner),
                                        reinterpret_cast<DssTemplate**>(&child->child));
        case DSS_REQ_OPEN_NEXT_TEMPLATE:
            return dssOpenNextTemplate(static_cast<DssUser*>(child->owner),
                                       reinterpret_cast<DssTemplate**>(&child->child));
        case DSS_REQ_SET_TEMPLATE_DATA:
            *value = handleOf(blob->object, TCS_HANDLE_TYPE_DB_TEMPLATE);
            return dssSetTemplateData(static_cast<DssTemplate*>(blob->object), blob->id, blob->data, blob->length);
        case DSS_REQ_DELETE_TEMPLATE_DATA:
            *value = handleOf(blob->object, TCS_HANDLE_TYPE_DB_TEMPLATE);
            return dssDeleteTemplateData(static_cast<DssTemplate*>(blob->object), blob->id);
        case DSS_REQ_CREATE_STORAGE:
            return dssCreateStorage(static_cast<DssAppStorage*>(child->owner),
                                    reinterpret_cast<DssStorage**>(&child->child));
        case DSS_REQ_CLOSE_STORAGE:
            if (!recordAlive(item->type, data)) return TCS_RESULT_INVALID_HANDLE;
            return dssCloseStorage(static_cast<DssStorage*>(data));
        case DSS_REQ_DELETE_STORAGE:
            if (!recordAlive(item->type, data)) return TCS_RESULT_INVALID_HANDLE;
            *value = handleOf(data, TCS_HANDLE_TYPE_STORAGE);
            return dssDeleteStorage(static_cast<DssStorage*>(data));
        case DSS_REQ_OPEN_FIRST_STORAGE:
            return dssOpenFirstStorage(static_cast<DssAppStorage*>(child->owner),
                                       reinterpret_cast<DssStorage**>(&child->child));
        case DSS_REQ_OPEN_NEXT_STORAGE:
            return dssOpenNextStorage(static_cast<DssAppStorage*>(child->owner),
                                      reinterpret_cast<DssStorage**>(&child->child));
        case DSS_REQ_SET_STORAGE_DATA:
            *value = handleOf(blob->object, TCS_HANDLE_TYPE_STORAGE);
            return dssSetStorageData(static_cast<DssStorage*>(blob->object), blob->id, blob->data, blob->length);
        case DSS_REQ_DELETE_STORAGE_DATA:
            *value = handleOf(blob->object, TCS_HANDLE_TYPE_STORAGE);
            return dssDeleteStorageData(static_cast<DssStorage*>(blob->object), blob->id);
        case DSS_REQ_CREATE_APP_STORAGE: {
            auto* r = static_cast<AppStorageRequest*>(data);
            // name and option are passed through unchanged. The new app storage lands in
            // r->appStorage, and oneVisit turns it into a handle in the same visit.
            return dssCreateAppStorage(r->database, r->name, r->option, &r->appStorage);
        }
        case DSS_REQ_DELETE_APP_STORAGE:
            if (!recordAlive(item->type, data)) return TCS_RESULT_INVALID_HANDLE;
            *value = handleOf(data, TCS_HANDLE_TYPE_APP_STORAGE);
            return dssDeleteAppStorage(static_cast<DssAppStorage*>(data));
        case DSS_REQ_COUNT_USERS: {
            if (!recordAlive(item->type, data)) return TCS_RESULT_INVALID_HANDLE;
            // The count becomes the callback value even when dssGetUserCount fails; in that case
            // it is whatever the call left in count.
            uint32_t count = 0;
            TcsResult result = dssGetUserCount(static_cast<DssAppStorage*>(data), &count);
            *value = count;
            return result;
        }
        default:
            // Kinds routed elsewhere by runStep (cascade closes, reads, backup and restore) have
            // no case here.
            return TCS_RESULT_BAD_PARAM;
    }
}

// Backup and restore act on the sensor behind a sensor store; a file store has none.
TcsResult backupDatabase(BackupRequest* r) {
    DssDatabase* database = r->database;
    // A file store, or a database with no mount, returns TCS_RESULT_NOT_IMPLEMENTED. The sensor is
    // chosen just as storeSensor chooses it: the database's own sensor record first, then the
    // mount's backend if that is a sensor.
    if (database->storeKind != DSS_STORE_SENSOR || database->fileSystem == nullptr) return TCS_RESULT_NOT_IMPLEMENTED;
    SensorRecord* sensor = database->sensor;
    if (sensor == nullptr && database->fileSystem->kind == FSS_BACKEND_SENSOR) {
        return xtfsBackup(static_cast<ScsSensor*>(database->fileSystem->backend), r->buffer, r->size);
    }
    if (sensor == nullptr) return TCS_RESULT_NOT_IMPLEMENTED;
    return xtfsBackup(sensor->sensorControlSensor, r->buffer, r->size);
}

ScsSensor* storeSensor(DssDatabase* database) {
    // The database's own sensor record wins. The mount's backend is used only when that backend is
    // a sensor. Anything else yields null, which both backup and restore turn into
    // TCS_RESULT_NOT_IMPLEMENTED.
    if (database->sensor != nullptr) return database->sensor->sensorControlSensor;
    if (database->fileSystem != nullptr && database->fileSystem->kind == FSS_BACKEND_SENSOR) {
        return static_cast<ScsSensor*>(database->fileSystem->backend);
    }
    return nullptr;
}

// The image replaces the store whole. Objects still open on it (this database's app storages and
// what hangs from them, or another database sharing the store) would go on with records and a
// mount of the store it replaced: their next write lands in the restored store, so the restore is
// refused while there are any.
bool storeInUse(DssDatabase* database) {
    // A reference count above 1 means another database shares this mount. If the app storage lock
    // cannot be taken, the store counts as in use, so the restore is refused rather than run
    // blind.
    if (database->fileSystem->refCount > 1) return true;
    Hold apps(database->appStorageLock);
    return !apps.held() || !palListIsEmpty(&database->appStorages);
}

TcsResult restoreDatabase(RestoreRequest* r) {
    DssDatabase* database = r->database;
    // Only a sensor store has a sensor. A file store gets null here and ends at the
    // NOT_IMPLEMENTED return.
    ScsSensor* sensor = database->storeKind == DSS_STORE_SENSOR ? storeSensor(database) : nullptr;
    if (sensor == nullptr || database->fileSystem == nullptr) return TCS_RESULT_NOT_IMPLEMENTED;
    if (storeInUse(database)) return DSS_RESULT_STORE_IN_USE;
    // The partition is erased whole before the image is written: an image whose file-system part
    // is not a store would only have wiped the database it was meant to bring back.
    TcsResult result = sensorDB_checkRestoreImage(sensor, r->buffer, r->size);
    if (result != TCS_RESULT_OK) return result;
    // Listings point into the mount, which the close frees: one left open was closed again later,
    // in freed memory.
    for (FssDirListing** listing : {&database->userListing, &database->storageListing}) {
        if (*listing != nullptr) fssDirClose(*listing);
        *listing = nullptr;
    }
    // If the close fails, the call returns with the old mount still in place. Only the listings
    // have been closed by then.
    result = fssClose(database->fileSystem);
    if (result != TCS_RESULT_OK) return result;
    // Cleared at once because the close freed the mount. The reopen below writes the new one into
    // this same field, and a failed reopen leaves it null rather than dangling.
    database->fileSystem = nullptr;
    scsSensorFreeDecTemplatesList(sensor, nullptr);
    result = xtfsRestore(sensor, r->buffer, r->size, 1);
    // Opened again after a failure too: an image refused before anything was written leaves the
    // store as it was, and the database usable. A sensor that is gone leaves it without one.
    const TcsResult reopened = fssOpenEx(sensor, database->storeKind, &database->fileSystem, database->fileName);
    // A restore error takes precedence over the reopen result. The reopen's own code is returned
    // only when the restore succeeded.
    return result != TCS_RESULT_OK ? result : reopened;
}

// finish is the normal end of a request. It frees the request data, and the finished flag makes
// the list processor mark the item done and destroy it after this visit.
void finish(WorkItem* item) {
    freeData(item->type, item->object);
    item->object = nullptr;
    itemFinished(item) = 1;
}

// A null callback is simply not called, and the item still finishes as usual.
void callValue(WorkItem* item, uint64_t value, TcsResult result) {
    DssCompletionCallback callback = valueCallback(item);
    if (callback != nullptr) callback(value, result, itemContext(item));
}

// Step 0 runs the operation, a failure waits one visit (step 2), step 1 calls the callback.
void generalStep(WorkItem* item) {
    // The step lives on the item, so each visit resumes where the last one stopped. A success
    // takes two visits: the operation, then the callback. A failure takes three: the operation,
    // the extra visit at step 2, then the callback with the failure code.
    uint32_t& step = itemStep(item);
    switch (step) {
        case 0: {
            step = 1;
            uint64_t value = 0;
            TcsResult result = runOperation(item, &value);
            setItemResult(item, result);
            item->reserved3[0] = value;  // the value until step 1
            if (result != TCS_RESULT_OK) step = 2;
            return;
        }
        case 2:
            step = 1;
            return;
        default: {
            TcsResult result = itemResult(item);
            uint64_t value = item->reserved3[0];
            item->reserved3[0] = 0;
            // For child-making kinds the operation's value is discarded. The callback gets the new
            // handle if the operation and the handle creation both succeed, and otherwise 0 with
            // the first error.
            if (makesChild(item->type)) {
                value = 0;
                if (result == TCS_RESULT_OK) result = makeChildHandle(item->type, newChild(item->type, item->object), &value);
            } else if (item->type == DSS_REQ_FORMAT_DATABASE || item->type == DSS_REQ_CLOSE_TEMPLATE ||
                       item->type == DSS_REQ_CLOSE_STORAGE) {
                value = 0;
            }
            callValue(item, value, result);
            finish(item);
            return;
        }
    }
}

// Kinds 3, 4, 29, 31 and 32: operation and callback in one visit.
void oneVisit(WorkItem* item) {
    // Backup and restore skip runOperation, so their value stays 0. The other one-visit kinds get
    // their value from runOperation, or a new handle for CREATE_APP_STORAGE, and are finished
    // within this single visit.
    uint64_t value = 0;
    TcsResult result;
    if (item->type == DSS_REQ_BACKUP_DATABASE) {
        result = backupDatabase(static_cast<BackupRequest*>(item->object));
    } else if (item->type == DSS_REQ_RESTORE_DATABASE) {
        result = restoreDatabase(static_cast<RestoreRequest*>(item->object));
    } else {
        result = runOperation(item, &value);
        if (result == TCS_RESULT_OK && makesChild(item->type)) {
            result = makeChildHandle(item->type, newChild(item->type, item->object), &value);
        }
    }
    callValue(item, value, result);
    finish(item);
}

// --- Data reads ------------------------------------------------------------------------------------------

TcsResult readBlob(uint32_t kind, DataRequest* r, void* buffer, uint32_t* length) {
    // readStep calls this first with no buffer and a zero length to learn the blob's size, then
    // again with a buffer of that size. The default branch is GET_STORAGE_DATA.
    switch (kind) {
        case DSS_REQ_GET_USER_DATA: return dssGetUserData(static_cast<DssUser*>(r->object), r->id, buffer, length);
        case DSS_REQ_GET_TEMPLATE_DATA:
            return dssGetTemplateData(static_cast<DssTemplate*>(r->object), r->id, buffer, length);
        default: return dssGetStorageData(static_cast<DssStorage*>(r->object), r->id, buffer, length);
    }
}

// Steps, one per visit: 0 learns the length, 1 allocates, 2 reads, 3 calls back, and 4 is a
// failure's extra visit before step 3. A success therefore takes four visits (0, 1, 2, 3). Steps 0
// to 2 store their result at the end, while step 4 returns early so the failure code stays.
void readStep(WorkItem* item) {
    auto* r = static_cast<DataRequest*>(item->object);
    uint32_t& step = itemStep(item);
    TcsResult result = TCS_RESULT_OK;
    switch (step) {
        case 0:
            r->length = 0;
            result = readBlob(item->type, r, nullptr, &r->length);
            step = result == TCS_RESULT_OK ? 1 : 4;
            break;
        case 1:
            // One spare byte: an empty blob still gets a buffer of its own.
            setItemBuffer(item, static_cast<uint8_t*>(palRealMalloc(r->length + 1)));
            if (itemBuffer(item) == nullptr) result = TCS_RESULT_OUT_OF_MEMORY;
            step = result == TCS_RESULT_OK ? 2 : 4;
            break;
        case 2: {
            uint32_t length = r->length;
            // The read uses a local copy of the length. r->length, the size measured at step 0, is
            // what the callback receives.
            result = readBlob(item->type, r, itemBuffer(item), &length);
            step = result == TCS_RESULT_OK ? 3 : 4;
            break;
        }
        case 4:
            step = 3;
            return;
        default: {
            uint8_t* buffer = itemBuffer(item);
            setItemBuffer(item, nullptr);
            result = itemResult(item);
            DssDataCallback callback = dataCallback(item);
            // On success the callback gets the buffer and r->length, and the buffer is not freed
            // here; it stays with the callback. On failure the callback gets null and 0, and the
            // buffer is freed.
            if (callback != nullptr) {
                callback(result == TCS_RESULT_OK ? buffer : nullptr, result == TCS_RESULT_OK ? r->length : 0, result,
                         itemContext(item));
            }
            if (result != TCS_RESULT_OK || callback == nullptr) palRealFree(buffer);
            finish(item);
            return;
        }
    }
    setItemResult(item, result);
}

// --- Close cascades ----------------------------------------------------------------------------------------

// True while a close request for the record waits in the list (one marked done does not count).
bool closeQueued(DssSubsystem* subsystem, void* record) {
    // If the list lock cannot be taken, the answer is "queued", so nothing is queued on this
    // visit. This is called while closeChildren holds a child list lock, so the child list lock is
    // always taken before the work list lock.
    Hold list(subsystem->workList.listLock);
    if (!list.held()) return true;
    for (PalListEntry* e = subsystem->workList.links.next; e != &subsystem->workList.links; e = e->next) {
        WorkItem* queued = PAL_WORK_ITEM_FROM_LINKS(e);
        if (queued->object == record && isCloseKind(queued->type) && itemState(queued) != TCS_ITEM_DONE) return true;
    }
    return false;
}

// Selects which child list of an owner a cascade step works on.
enum class Children { Storages, Users, AppStorages, Templates };

// The head of an owner's child list and the lock that guards it.
struct ChildList {
    PalListEntry* head;
    PalMutexHandle lock;
};

ChildList childList(void* owner, Children children) {
    // The Storages and Users lists belong to an app storage, AppStorages belongs to a database,
    // and Templates belongs to a user. The owner pointer is cast accordingly.
    switch (children) {
        case Children::Storages: {
            auto* app = static_cast<DssAppStorage*>(owner);
            return {&app->storages, app->storageLock};
        }
        case Children::Users: {
            auto* app = static_cast<DssAppStorage*>(owner);
            return {&app->users, app->userLock};
        }
        case Children::AppStorages: {
            auto* database = static_cast<DssDatabase*>(owner);
            return {&database->appStorages, database->appStorageLock};
        }
        default: {
            auto* user = static_cast<DssUser*>(owner);
            return {&user->templates, user->templateLock};
        }
    }
}

// The child closes are queued with a null callback and context, so they report to no one.
// closeChildren ignores the result; a close that failed to queue is tried again on the owner's
// next visit.
TcsResult queueChildClose(Children children, PalListEntry* links) {
    // Every child record keeps its list links first.
    switch (children) {
        case Children::Storages: return _tcsDatabaseCloseStorageAsync(reinterpret_cast<DssStorage*>(links), nullptr, nullptr);
        case Children::Users: return _tcsDatabaseCloseUserAsync(reinterpret_cast<DssUser*>(links), nullptr, nullptr);
        case Children::AppStorages:
            return _tcsDatabaseCloseAppStorageAsync(reinterpret_cast<DssAppStorage*>(links), nullptr, nullptr);
        default: return _tcsDatabaseCloseTemplateAsync(reinterpret_cast<DssTemplate*>(links), nullptr, nullptr);
    }
}

// Queues a close for every open child that has none waiting; true once the child list is empty (or
// its lock cannot be taken). Queueing only what is missing lets a close that could not be queued
// (no memory) be tried again on the next visit instead of being waited for without end.
bool closeChildren(DssSubsystem* subsystem, void* owner, Children children) {
    // While any child remains this returns false, so cascadeStep stays on the same step and is
    // visited again. The list entry e is passed as the child record, which is why closeQueued
    // compares it against the queued object.
    ChildList list = childList(owner, children);
    Hold hold(list.lock);
    if (!hold.held()) return true;
    if (palListIsEmpty(list.head)) return true;
    for (PalListEntry* e = list.head->next; e != list.head; e = e->next) {
        if (!closeQueued(subsystem, e)) queueChildClose(children, e);
    }
    return false;
}

// The default branch is CLOSE_APP_STORAGE.
TcsResult closeOwner(uint32_t kind, void* record) {
    switch (kind) {
        case DSS_REQ_CLOSE_DATABASE: return dssCloseDatabase(static_cast<DssDatabase*>(record));
        case DSS_REQ_CLOSE_USER: return dssCloseUser(static_cast<DssUser*>(record));
        default: return dssCloseAppStorage(static_cast<DssAppStorage*>(record));
    }
}

// Steps: 0 children (storages, users of an app storage, app storages of a database, templates of a
// user) until none is left, 1 users of an app storage, 2 the owner's own close, 3 a failed close's
// extra visit, 4 the callback.
void cascadeStep(DssSubsystem* subsystem, WorkItem* item) {
    // Trace for CLOSE_APP_STORAGE: step 0 repeats until its storages are gone, step 1 does the
    // same for its users, and step 2 closes the app storage. On success the callback runs in that
    // same visit through the break. A failure goes 3 then 4, and a dead record jumps straight to 4
    // with a bad-handle code.
    uint32_t& step = itemStep(item);
    void* record = item->object;
    switch (step) {
        case 0:
            if (!recordAlive(item->type, record)) {
                setItemResult(item, badHandleCode(recordKind(item->type)));
                step = 4;
                return;
            }
            {
                // A database first closes its app storages, a user closes its templates, and an
                // app storage closes its storages, followed by its users at step 1.
                Children first = item->type == DSS_REQ_CLOSE_DATABASE ? Children::AppStorages
                                 : item->type == DSS_REQ_CLOSE_USER   ? Children::Templates
                                                                      : Children::Storages;
                if (!closeChildren(subsystem, record, first)) return;
            }
            step = item->type == DSS_REQ_CLOSE_APP_STORAGE ? 1 : 2;
            return;
        case 1:
            if (!closeChildren(subsystem, record, Children::Users)) return;
            step = 2;
            return;
        case 2: {
            TcsResult result = closeOwner(item->type, record);
            item->object = nullptr;  // freed by the close
            setItemResult(item, result);
            step = result == TCS_RESULT_OK ? 4 : 3;
            if (result == TCS_RESULT_OK) break;
            return;
        }
        case 3:
            step = 4;
            return;
        default:
            break;
    }
    // Cascades always report 0 as their value. The object is cleared rather than freed because the
    // record belongs to the store and is not owned by the request.
    callValue(item, 0, itemResult(item));
    item->object = nullptr;
    itemFinished(item) = 1;
}

void runStep(DssSubsystem* subsystem, WorkItem* item) {
    uint32_t kind = item->type;
    // These three close kinds have children, so they run the cascade. CLOSE_TEMPLATE and
    // CLOSE_STORAGE go through generalStep instead.
    if (kind == DSS_REQ_CLOSE_DATABASE || kind == DSS_REQ_CLOSE_USER || kind == DSS_REQ_CLOSE_APP_STORAGE) {
        cascadeStep(subsystem, item);
    } else if (isReadKind(kind)) {
        readStep(item);
    } else if (kind == DSS_REQ_BACKUP_DATABASE || kind == DSS_REQ_RESTORE_DATABASE ||
               kind == DSS_REQ_CREATE_APP_STORAGE || kind == DSS_REQ_DELETE_APP_STORAGE ||
               kind == DSS_REQ_COUNT_USERS) {
        oneVisit(item);
    } else if (kind < DSS_REQ_KIND_COUNT) {
        generalStep(item);
    } else {
        // A kind past the known range gets its callback with TCS_RESULT_BAD_PARAM and value 0, and
        // is finished in one visit.
        callValue(item, 0, TCS_RESULT_BAD_PARAM);
        item->object = nullptr;
        itemFinished(item) = 1;
    }
}

// This acquire load pairs with the release stores in dssCreateServiceThread and shutdown. A caller
// that sees a nonzero thread also sees the threadId written before it.
bool hasThread(const DssSubsystem* subsystem) { return __atomic_load_n(&subsystem->thread, __ATOMIC_ACQUIRE) != 0; }

void freeRecord(DssSubsystem* subsystem) {
    // Either lock may still be null after a failed start-up, so each is freed only if it was
    // created.
    if (subsystem->openStoreLock != nullptr) palCriticalSectionFree(subsystem->openStoreLock);
    if (subsystem->serviceLock != nullptr) palCriticalSectionFree(subsystem->serviceLock);
    palWorkListUninitialize(&subsystem->workList);
    palRealFree(subsystem);
}

}  // namespace

extern "C" {

// The event argument is unused. The block is zeroed so that freeRecord, on a partial failure, sees
// null locks. A failed allocation returns TCS_RESULT_INVALID.
TcsResult dssSubsystemStartup(DssSubsystem** outSubsystem, PalEvent*) {
    if (outSubsystem == nullptr) return TCS_RESULT_BAD_PARAM;
    *outSubsystem = nullptr;
    auto* subsystem = static_cast<DssSubsystem*>(palRealMalloc(sizeof(DssSubsystem)));
    if (subsystem == nullptr) return TCS_RESULT_INVALID;
    std::memset(subsystem, 0, sizeof(*subsystem));
    TcsResult result = palWorkListInitialize(&subsystem->workList, nullptr);
    if (result != TCS_RESULT_OK) {
        palRealFree(subsystem);
        return result;
    }
    palListInit(&subsystem->openStores);
    palCriticalSectionInitialize(&subsystem->openStoreLock);
    palCriticalSectionInitialize(&subsystem->serviceLock);
    if (subsystem->openStoreLock == nullptr || subsystem->serviceLock == nullptr) {
        freeRecord(subsystem);
        return TCS_RESULT_MUTEX_CREATION_FAILED;
    }
    registerHandleOwners();
    // Without a thread the waiting callers run the list, so start-up succeeds either way.
    dssCreateServiceThread(subsystem);
    *outSubsystem = subsystem;
    return TCS_RESULT_OK;
}

TcsResult dssCreateServiceThread(DssSubsystem* subsystem) {
    if (subsystem == nullptr) return TCS_RESULT_BAD_PARAM;
    // If either event fails, both are freed and cleared, which leaves the subsystem without a
    // thread. The list processor then skips its wake calls because wakeEvent is null.
    subsystem->workList.wakeEvent = palEventAlloc(0, 1, nullptr);
    subsystem->doneEvent = palEventAlloc(0, 0, nullptr);
    if (subsystem->workList.wakeEvent == nullptr || subsystem->doneEvent == nullptr) {
        palEventFree(subsystem->workList.wakeEvent);
        palEventFree(subsystem->doneEvent);
        subsystem->workList.wakeEvent = nullptr;
        subsystem->doneEvent = nullptr;
        return TCS_RESULT_EVENT_CREATION_FAILED;
    }
    PalThreadHandle thread = 0;
    uint32_t threadId = 0;
    TcsResult result = palThreadBegin(nullptr, dssServiceThread, subsystem, 0, &thread, &threadId);
    // If the thread fails to start, the events stay allocated but thread stays 0, so waiting
    // callers run the list themselves.
    if (result != TCS_RESULT_OK) return result;
    subsystem->threadId = threadId;
    // The thread handle is published last, with release order, after threadId.
    __atomic_store_n(&subsystem->thread, thread, __ATOMIC_RELEASE);
    return TCS_RESULT_OK;
}

uint32_t dssServiceThread(void* argument) {
    auto* subsystem = static_cast<DssSubsystem*>(argument);
    for (;;) {
        // Every wake is checked against stop before any work is done. Shutdown sets stop first and
        // then the event, so the thread leaves without starting another pass.
        palEventWaitFor(subsystem->workList.wakeEvent, PAL_INFINITE);
        if (__atomic_load_n(&subsystem->stop, __ATOMIC_ACQUIRE) == 1) break;
        // The service lock serializes passes between this thread and callers running
        // dssSubsystemService.
        Hold service(subsystem->serviceLock);
        dssSubsystemWorkListProcess(subsystem, kSliceBudgetMs);
    }
    palEventSet(subsystem->doneEvent);
    return 0;
}

TcsResult dssSubsystemPostStartup(CoreSubsystem* stack, DssSubsystem* subsystem) {
    if (stack == nullptr || subsystem == nullptr) return TCS_RESULT_BAD_PARAM;
    TcsHandle client = 0;
    TcsResult result = tcsClientCreateSys(stack, &client);
    if (result != TCS_RESULT_OK) return result;
    void* record = nullptr;
    tcsSafeClientHandleFetch(client, &record);
    // The record pointer is kept rather than the handle; shutdown maps it back to a handle. If the
    // fetch fails, record stays null and shutdown skips the client.
    subsystem->systemClient = static_cast<ClientRecord*>(record);
    return TCS_RESULT_OK;
}

// Each shutdown wait is bounded by kThreadStopMs, so a stuck thread delays teardown by up to two
// such waits. Only a failed wake changes the result, and the teardown continues either way.
TcsResult dssSubsystemShutdown(DssSubsystem* subsystem) {
    if (subsystem == nullptr) return TCS_RESULT_INVALID_HANDLE;
    TcsResult result = TCS_RESULT_OK;
    if (hasThread(subsystem)) {
        __atomic_store_n(&subsystem->stop, 1u, __ATOMIC_RELEASE);
        // The stop flag is stored before the wake, so the thread's check after waking sees it.
        if (palEventSet(subsystem->workList.wakeEvent) != TCS_RESULT_OK) result = TCS_RESULT_SHUTDOWN_FAILED;
        palEventWaitFor(subsystem->doneEvent, kThreadStopMs);
        // The done event is the thread's last act; let it return before its record goes.
        palThreadWaitFor(subsystem->thread, kThreadStopMs);
        palThreadFree(subsystem->thread);
        __atomic_store_n(&subsystem->thread, PalThreadHandle(0), __ATOMIC_RELEASE);
    }
    if (subsystem->systemClient != nullptr) {
        uint64_t handle = 0;
        // The stack destroys its clients before it stops the database: the system client is
        // normally gone, and one whose destroy already began (and timed out) is not waited for again.
        if (tcsSafeHandleReverseFetch(subsystem->systemClient, TCS_HANDLE_TYPE_CLIENT, &handle) == TCS_RESULT_OK &&
            tcsClientValidate(HeldClient(handle)) == TCS_RESULT_OK) {
            tcsClientDestroy(handle);
        }
        subsystem->systemClient = nullptr;
    }
    // Requests still queued stay unrun; their blocks go with the list.
    while (!palListIsEmpty(&subsystem->workList.links)) {
        PalListEntry* e = subsystem->workList.links.next;
        palListRemove(e);
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(e);
        // discardItem frees what each request still owns. No callback runs for any of them.
        discardItem(item);
        palWorkItemDestroy(item);
    }
    palEventFree(subsystem->workList.wakeEvent);
    palEventFree(subsystem->doneEvent);
    freeRecord(subsystem);
    return result;
}

TcsResult dssSubsystemService(DssSubsystem* subsystem, uint32_t budgetMs) {
    if (subsystem == nullptr) return TCS_RESULT_INVALID_HANDLE;
    // When a thread exists, only that thread runs the list; any other caller returns TCS_RESULT_OK
    // at once. Without a thread, any caller runs one pass under the service lock.
    if (hasThread(subsystem) && !palIsCurrentThread(subsystem->thread, nullptr)) return TCS_RESULT_OK;
    Hold service(subsystem->serviceLock);
    dssSubsystemWorkListProcess(subsystem, budgetMs);
    return TCS_RESULT_OK;
}

TcsResult dssSubsystemWorkListProcess(DssSubsystem* subsystem, uint32_t budgetMs) {
    if (subsystem == nullptr) return TCS_RESULT_INVALID_HANDLE;
    WorkList& list = subsystem->workList;
    // The count is taken once, so a pass makes at most that many visits. Items queued during the
    // pass, such as cascade child closes, wait for the next one.
    uint32_t start = palGetTickCount();
    uint32_t count = 0;
    {
        Hold hold(list.listLock);
        if (!hold.held()) return TCS_RESULT_INVALID;
        for (PalListEntry* e = list.links.next; e != &list.links; e = e->next) ++count;
    }
    if (count == 0) return TCS_RESULT_NO_WORK_ITEMS;
    bool workLeft = false;
    for (uint32_t visit = 0; visit < count; ++visit) {
        // Unsigned subtraction copes with tick wrap: a start of 0xFFFFFFF0 and a now of 0x10 give
        // 32 ms. The budget is checked before each visit, so with 500 a visit starting at 499 ms
        // still runs to the end of its step.
        if (palGetTickCount() - start > budgetMs) {
            if (list.wakeEvent != nullptr) palEventSet(list.wakeEvent);
            workLeft = true;
            break;
        }
        WorkItem* item = nullptr;
        bool run = false;
        {
            Hold hold(list.listLock);
            if (!hold.held()) return TCS_RESULT_INVALID;
            if (palListIsEmpty(&list.links)) break;
            item = PAL_WORK_ITEM_FROM_LINKS(list.links.next);
            // A cancelled item, already done, is not stepped, only dropped below. running names
            // the item being stepped and is set and cleared under the list lock.
            run = itemState(item) != TCS_ITEM_DONE;
            if (run) subsystem->running = item;
        }
        // The step runs outside the list lock because handlers take that lock themselves, through
        // closeQueued and when queueing child closes.
        if (run) runStep(subsystem, item);
        bool destroy = false;
        {
            Hold hold(list.listLock);
            if (!hold.held()) return TCS_RESULT_INVALID;
            subsystem->running = nullptr;
            if (itemFinished(item) != 0) itemState(item) = TCS_ITEM_DONE;
            // The item is removed by its own links rather than as the head. It then either goes
            // away or moves to the tail, so every item gets one visit per pass in round-robin
            // order.
            palListRemove(&item->links);
            if (itemState(item) == TCS_ITEM_DONE) {
                destroy = true;
            } else {
                palListInsertTail(&list.links, &item->links);
                // Work remains, so the wake event is set and the thread comes back for another
                // pass.
                if (list.wakeEvent != nullptr) palEventSet(list.wakeEvent);
                workLeft = true;
            }
        }
        if (destroy) {
            // Marked done by a cancel before its handler finished: dropped without its callback.
            if (itemFinished(item) == 0) discardItem(item);
            palWorkItemDestroy(item);
        }
    }
    Hold hold(list.listLock);
    if (!hold.held()) return TCS_RESULT_INVALID;
    // TCS_RESULT_OK means items remain and this pass left work. In every other case, including an
    // early stop on a lock or an empty list, the result is TCS_RESULT_NO_WORK_ITEMS.
    return !palListIsEmpty(&list.links) && workLeft ? TCS_RESULT_OK : TCS_RESULT_NO_WORK_ITEMS;
}

TcsResult dssSubsystemWaitForResponse(DssSubsystem* subsystem, PalEvent* event, uint32_t timeoutMs) {
    uint32_t start = palGetTickCount();
    for (;;) {
        // Any result other than a timeout is returned as it is, whether the event was signalled or
        // the wait failed.
        TcsResult result = palEventWaitFor(event, kWaitPollMs);
        if (result != TCS_RESULT_TIMEOUT) return result;
        // With timeoutMs 0 the caller still waits one 2 ms poll before the timeout is returned.
        if (palGetTickCount() - start >= timeoutMs) return TCS_RESULT_TIMEOUT;
        // Without a service thread, the waiter itself drives the list so that its own request can
        // complete. A null subsystem only waits.
        if (subsystem != nullptr && !hasThread(subsystem)) dssSubsystemService(subsystem, kSliceBudgetMs);
    }
}

TcsResult dssCancelRequest(DssSubsystem* subsystem, uint32_t kind) {
    if (subsystem == nullptr) return TCS_RESULT_INVALID_HANDLE;
    // Items this marks done are dropped by the list processor without their callback, and
    // discardItem frees what they own.
    return _tcsCompleteWorkItem(&subsystem->workList, kind);
}

TcsResult dssGetDbgFlags(uint32_t* outFlags) {
    // The debug flag and system queries always report 0, and the matching setters ignore their
    // argument and succeed.
    if (outFlags == nullptr) return TCS_RESULT_BAD_PARAM;
    *outFlags = 0;
    return TCS_RESULT_OK;
}
TcsResult dssSetDbgFlags(uint32_t) { return TCS_RESULT_OK; }
TcsResult dssGetDbgSystems(uint32_t* outSystems) {
    if (outSystems == nullptr) return TCS_RESULT_BAD_PARAM;
    *outSystems = 0;
    return TCS_RESULT_OK;
}
TcsResult dssSetDbgSystems(uint32_t) { return TCS_RESULT_OK; }

}  // extern "C"
