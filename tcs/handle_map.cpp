// Handle map: registers records under kinds and turns 64-bit handles back into records.
#include "tcs/handle_map.h"

#include "platform/memory.h"
#include "platform/threads.h"

#include <atomic>
#include <new>
#include <string.h>

namespace {

// State for one handle kind. The list holds that kind's nodes, the lock guards both the list and
// every change to a node's holds and unlinked fields, and cleanup is what destroys and last
// releases run on that kind's records.
struct KindSlot {
    // The list head is a sentinel: the list is empty when its next points back at itself, which is
    // where findNode stops.
    PalListEntry nodes;
    PalMutexHandle lock;
    // This copy is taken at initialization and on each _tcsSafeHandleSetCleanup. Destroys read it
    // under the lock, so a change affects only unlinks made after it.
    HandleCleanup cleanup;
};

// The single map lives in palRealMalloc memory, built in place by tcsSafeHandlesInitialize and
// torn down by freeMap.
struct HandleMap {
    // Shared by all kinds; drawn atomically so creates on different kinds never share a value.
    std::atomic<uint32_t> lastHandle;
    // Indexed by HandleType. validKind is checked before any index, so kinds 0 to 11 are the only
    // slots touched.
    KindSlot kinds[TCS_HANDLE_TYPE_COUNT];
};

// Null before initialization and after shut-down. The entry points test it first and return
// TCS_RESULT_ERROR, except release, which frees only the node in that case.
HandleMap* gHandleMap = nullptr;

// The default clean-up frees the object and nothing it points to.
void freeObjectOnly(HandleNode* node) {
    palRealFree(node->object);
    node->object = nullptr;
}

// Set again by every image registration, on whichever thread makes an image (a caller's flow and the
// events thread at once): read and written whole.
HandleCleanup gCleanups[TCS_HANDLE_TYPE_COUNT] = {};

// Looked up only by tcsHandleDestroy, after it has resolved a handle's kind.
HandleOwnerDestroy gOwnerDestroys[TCS_HANDLE_TYPE_COUNT] = {};

// A kind that has no registered clean-up, or whose clean-up was set back to NULL, gets
// freeObjectOnly. A slot's cleanup is therefore never null, which is what lets Unlinked::run call
// it without a check.
HandleCleanup cleanupFor(HandleType kind) {
    const HandleCleanup cleanup = __atomic_load_n(&gCleanups[kind], __ATOMIC_ACQUIRE);
    return cleanup != nullptr ? cleanup : freeObjectOnly;
}

// HandleType is unsigned, so this one comparison also rejects values that would be negative as
// signed numbers.
bool validKind(HandleType kind) { return kind < TCS_HANDLE_TYPE_COUNT; }

// Holds one kind's lock for a scope; acquired() is false when the lock could not be taken.
class KindLock {
public:
    // Whether the lock is held is recorded once here, so the destructor releases only a lock that
    // this object actually took.
    explicit KindLock(KindSlot& slot) : slot_(slot), held_(palCriticalSectionAcquire(slot.lock) == TCS_RESULT_OK) {}
    ~KindLock() {
        if (held_) palCriticalSectionRelease(slot_.lock);
    }
    KindLock(const KindLock&) = delete;
    KindLock& operator=(const KindLock&) = delete;
    bool acquired() const { return held_; }

private:
    KindSlot& slot_;
    bool held_;
};

// A linear scan in insertion order that returns the first node the predicate accepts. The caller
// must hold the slot's lock, because create and destroy change the links.
template <typename Match>
HandleNode* findNode(KindSlot& slot, Match match) {
    for (PalListEntry* e = slot.nodes.next; e != &slot.nodes; e = e->next) {
        HandleNode* node = PAL_LIST_RECORD(e, HandleNode, links);
        if (match(*node)) return node;
    }
    return nullptr;
}

// Unlinks a node found under the held lock. The clean-up, which frees the object, runs after the lock
// is let go (a clean-up may take a record's own locks, which event callbacks hold while they fetch),
// and not before the last call that holds the record lets it go.
struct Unlinked {
    // A default-constructed Unlinked, with a null node, means there is nothing to clean up.
    HandleCleanup cleanup = nullptr;
    HandleNode* node = nullptr;
    // Must run with the kind's lock released. It calls the clean-up on the node's object first and
    // then frees the node, so the clean-up can still read and clear node->object.
    void run() {
        if (node == nullptr) return;
        cleanup(node);
        palRealFree(node);
    }
};

// Removing the links first makes the handle unfindable at once. A node that still has holders is
// only flagged here, and the release that brings holds to zero does the clean-up.
Unlinked unlinkNode(KindSlot& slot, HandleNode* node) {
    palListRemove(&node->links);
    if (node->holds != 0) {
        node->unlinked = 1;
        return {};
    }
    return {slot.cleanup, node};
}

// slotsWithLocks counts how many slots, starting at 0, have an initialized lock. If slot 3's lock
// fails, only the locks of slots 0 to 2 are freed.
void freeMap(HandleMap* map, int slotsWithLocks) {
    for (int k = 0; k < slotsWithLocks; ++k) palCriticalSectionFree(map->kinds[k].lock);
    map->~HandleMap();
    palRealFree(map);
}

}  // namespace

extern "C" {

// The global is written first so that a later tcsSafeHandlesInitialize picks the clean-up up. A
// map that is already live also has its slot snapshot refreshed under the lock.
TcsResult _tcsSafeHandleSetCleanup(HandleType kind, HandleCleanup cleanup) {
    if (!validKind(kind)) return TCS_RESULT_BAD_PARAM;
    __atomic_store_n(&gCleanups[kind], cleanup, __ATOMIC_RELEASE);
    if (gHandleMap != nullptr) {
        KindSlot& slot = gHandleMap->kinds[kind];
        KindLock lock(slot);
        slot.cleanup = cleanupFor(kind);
    }
    return TCS_RESULT_OK;
}

// Takes effect on the next tcsHandleDestroy for that kind. Nothing in the map caches this value.
TcsResult _tcsSafeHandleSetOwnerDestroy(HandleType kind, HandleOwnerDestroy destroy) {
    if (!validKind(kind)) return TCS_RESULT_BAD_PARAM;
    __atomic_store_n(&gOwnerDestroys[kind], destroy, __ATOMIC_RELEASE);
    return TCS_RESULT_OK;
}

// The zero-filled memory gives each slot's lock and cleanup a defined value before the loop sets
// them. An allocation failure returns TCS_RESULT_INVALID and leaves gHandleMap untouched.
TcsResult tcsSafeHandlesInitialize(void) {
    void* memory = palRealMalloc(sizeof(HandleMap));
    if (memory == nullptr) return TCS_RESULT_INVALID;
    memset(memory, 0, sizeof(HandleMap));
    HandleMap* map = new (memory) HandleMap;
    map->lastHandle.store(0);
    for (HandleType k = 0; k < TCS_HANDLE_TYPE_COUNT; ++k) {
        KindSlot& slot = map->kinds[k];
        palListInit(&slot.nodes);
        slot.cleanup = cleanupFor(k);
        TcsResult result = palCriticalSectionInitialize(&slot.lock);
        if (result != TCS_RESULT_OK) {
            // int(k) is the number of slots whose locks were initialized before this failure, so
            // slot k's own lock is not freed.
            freeMap(map, int(k));
            return result;
        }
    }
    gHandleMap = map;
    return TCS_RESULT_OK;
}

// Walks the lists without taking the kind locks. gHandleMap is cleared first so that entry points
// started after this see no map. No clean-up runs on any object.
TcsResult tcsSafeHandlesUnInitialize(void) {
    if (gHandleMap == nullptr) return TCS_RESULT_OK;
    // Objects still registered belong to whoever forgot them; only the map itself goes.
    HandleMap* map = gHandleMap;
    gHandleMap = nullptr;
    for (KindSlot& slot : map->kinds) {
        for (PalListEntry* e = slot.nodes.next; e != &slot.nodes;) {
            PalListEntry* next = e->next;
            // A held node goes at its release, which finds no map.
            HandleNode* node = PAL_LIST_RECORD(e, HandleNode, links);
            // A node with no holders is freed here. A held node is left for _tcsSafeHandleRelease
            // to free when it finds a null map.
            if (__atomic_load_n(&node->holds, __ATOMIC_ACQUIRE) == 0) palRealFree(node);
            else __atomic_store_n(&node->unlinked, 2u, __ATOMIC_RELEASE);
            e = next;
        }
    }
    freeMap(map, TCS_HANDLE_TYPE_COUNT);
    return TCS_RESULT_OK;
}

// The handle is numbered before the lock is taken. If the lock then fails, that number is used up
// and the caller gets 0.
TcsResult _tcsSafeHandleCreate(void* object, HandleType kind, uint64_t* outHandle) {
    if (gHandleMap == nullptr) return TCS_RESULT_ERROR;
    if (outHandle == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outHandle = 0;
    if (!validKind(kind)) return TCS_RESULT_BAD_PARAM;
    auto* node = static_cast<HandleNode*>(palRealMalloc(sizeof(HandleNode)));
    if (node == nullptr) return TCS_RESULT_INVALID;
    memset(node, 0, sizeof *node);
    node->object = object;
    // fetch_add returns the previous value, so the first create after initialization gets 1, the
    // next 2, and so on, with one counter shared by all kinds.
    node->handle = uint64_t(gHandleMap->lastHandle.fetch_add(1) + 1);
    KindSlot& slot = gHandleMap->kinds[kind];
    KindLock lock(slot);
    if (!lock.acquired()) {
        palRealFree(node);
        return TCS_RESULT_INVALID;
    }
    palListInsertTail(&slot.nodes, &node->links);
    *outHandle = node->handle;
    return TCS_RESULT_OK;
}

// Returns TCS_RESULT_OK for a handle that is absent or of another kind, with *outObject left null.
// Callers must test the pointer, not only the result.
TcsResult _tcsSafeHandleFetch(uint64_t handle, HandleType kind, void** outObject) {
    if (gHandleMap == nullptr) return TCS_RESULT_ERROR;
    if (outObject == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outObject = nullptr;
    if (handle == 0) return TCS_RESULT_INVALID_HANDLE;
    if (!validKind(kind)) return TCS_RESULT_BAD_PARAM;
    KindSlot& slot = gHandleMap->kinds[kind];
    KindLock lock(slot);
    if (!lock.acquired()) return TCS_RESULT_INVALID_HANDLE;
    if (HandleNode* node = findNode(slot, [&](const HandleNode& n) { return n.handle == handle; })) {
        *outObject = node->object;
    }
    return TCS_RESULT_OK;
}

// Each successful hold must be matched by exactly one _tcsSafeHandleRelease with the same kind.
// Until then a destroy leaves the object and the node allocated.
TcsResult _tcsSafeHandleHold(uint64_t handle, HandleType kind, void** outObject, HandleNode** outHold) {
    if (gHandleMap == nullptr) return TCS_RESULT_ERROR;
    if (outObject == nullptr || outHold == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outObject = nullptr;
    *outHold = nullptr;
    if (handle == 0) return TCS_RESULT_INVALID_HANDLE;
    if (!validKind(kind)) return TCS_RESULT_BAD_PARAM;
    KindSlot& slot = gHandleMap->kinds[kind];
    KindLock lock(slot);
    if (!lock.acquired()) return TCS_RESULT_INVALID_HANDLE;
    if (HandleNode* node = findNode(slot, [&](const HandleNode& n) { return n.handle == handle; })) {
        // This is done under the kind lock, so a destroy in progress either sees the hold and
        // defers, or has already unlinked the node, which the lookup then fails to find.
        __atomic_add_fetch(&node->holds, 1u, __ATOMIC_ACQ_REL);
        *outObject = node->object;
        *outHold = node;
    }
    return TCS_RESULT_OK;
}

// A null hold, from a hold that found nothing, is ignored. This lets callers release
// unconditionally.
void _tcsSafeHandleRelease(HandleType kind, HandleNode* hold) {
    if (hold == nullptr || !validKind(kind)) return;
    if (gHandleMap == nullptr) {
        // The map went while the call held the node: only the node is left to free.
        if (__atomic_sub_fetch(&hold->holds, 1u, __ATOMIC_ACQ_REL) == 0) palRealFree(hold);
        return;
    }
    KindSlot& slot = gHandleMap->kinds[kind];
    Unlinked gone;
    {
        KindLock lock(slot);
        // Only the release that drops holds to zero on a node that was destroyed while held cleans
        // up. For example, with two holds and a destroy, the first release leaves 1 and returns,
        // and the second reaches 0 and frees.
        if (__atomic_sub_fetch(&hold->holds, 1u, __ATOMIC_ACQ_REL) != 0 || hold->unlinked == 0) return;
        gone = {slot.cleanup, hold};
    }
    gone.run();
}

// An unknown handle also returns TCS_RESULT_OK, with nothing freed.
TcsResult _tcsSafeHandleDestroy(uint64_t handle, HandleType kind) {
    if (gHandleMap == nullptr) return TCS_RESULT_ERROR;
    if (handle == 0) return TCS_RESULT_INVALID_HANDLE;
    if (!validKind(kind)) return TCS_RESULT_BAD_PARAM;
    KindSlot& slot = gHandleMap->kinds[kind];
    Unlinked gone;
    {
        KindLock lock(slot);
        if (!lock.acquired()) return TCS_RESULT_INVALID_HANDLE;
        if (HandleNode* node = findNode(slot, [&](const HandleNode& n) { return n.handle == handle; })) {
            gone = unlinkNode(slot, node);
        }
    }
    gone.run();
    return TCS_RESULT_OK;
}

// Matches by object pointer and returns the first registration found. An object registered twice
// under one kind yields its earliest handle.
TcsResult tcsSafeHandleReverseFetch(void* object, HandleType kind, uint64_t* outHandle) {
    if (gHandleMap == nullptr) return TCS_RESULT_ERROR;
    if (outHandle == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outHandle = 0;
    if (!validKind(kind)) return TCS_RESULT_BAD_PARAM;
    KindSlot& slot = gHandleMap->kinds[kind];
    KindLock lock(slot);
    if (!lock.acquired()) return TCS_RESULT_INVALID_HANDLE;
    HandleNode* node = findNode(slot, [&](const HandleNode& n) { return n.object == object; });
    if (node == nullptr) return TCS_RESULT_INVALID_HANDLE;
    *outHandle = node->handle;
    return TCS_RESULT_OK;
}

// Tries kinds in order 0 to 11, taking one lock at a time. A handle not found anywhere, and a lock
// that fails, both give TCS_RESULT_BAD_PARAM.
TcsResult _tcsSafeHandleTypeGet(uint64_t handle, HandleType* outKind) {
    if (outKind == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    if (gHandleMap == nullptr) return TCS_RESULT_ERROR;
    if (handle == 0) return TCS_RESULT_INVALID_HANDLE;
    // One kind lock at a time, never two at once.
    for (HandleType k = 0; k < TCS_HANDLE_TYPE_COUNT; ++k) {
        KindSlot& slot = gHandleMap->kinds[k];
        KindLock lock(slot);
        if (!lock.acquired()) return TCS_RESULT_BAD_PARAM;
        if (findNode(slot, [&](const HandleNode& n) { return n.handle == handle; }) != nullptr) {
            *outKind = k;
            return TCS_RESULT_OK;
        }
    }
    return TCS_RESULT_BAD_PARAM;
}

// Unlike the typed fetch, an unknown handle fails here with TCS_RESULT_BAD_PARAM from
// _tcsSafeHandleTypeGet. The kind lookup and the fetch take the lock separately, so the handle can
// be destroyed between them.
TcsResult tcsSafeHandleFetch(uint64_t handle, void** outObject) {
    if (outObject == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    if (gHandleMap == nullptr) return TCS_RESULT_ERROR;
    *outObject = nullptr;
    HandleType kind;
    TcsResult result = _tcsSafeHandleTypeGet(handle, &kind);
    if (result != TCS_RESULT_OK) return result;
    return _tcsSafeHandleFetch(handle, kind, outObject);
}

TcsResult tcsSafeHandleDestroy(uint64_t handle) {
    if (handle == 0) return TCS_RESULT_INVALID_HANDLE;
    if (gHandleMap == nullptr) return TCS_RESULT_ERROR;
    HandleType kind;
    TcsResult result = _tcsSafeHandleTypeGet(handle, &kind);
    if (result != TCS_RESULT_OK) return result;
    return _tcsSafeHandleDestroy(handle, kind);
}

// A client or sensor released here used to be freed while still linked in the stack's lists, which
// then held a dangling entry: its owner now tears it down the way its own destroy does.
TcsResult tcsHandleDestroy(uint64_t handle) {
    if (handle == 0) return TCS_RESULT_INVALID_HANDLE;
    if (gHandleMap == nullptr) return TCS_RESULT_ERROR;
    HandleType kind;
    TcsResult result = _tcsSafeHandleTypeGet(handle, &kind);
    if (result != TCS_RESULT_OK) return result;
    // A kind with no owner destroy goes straight to the plain destroy below.
    HandleOwnerDestroy destroy = __atomic_load_n(&gOwnerDestroys[kind], __ATOMIC_ACQUIRE);
    if (destroy != nullptr) {
        void* object = nullptr;
        HandleNode* hold = nullptr;
        // The hold keeps the object allocated while the owner's destroy runs outside the map's
        // locks, even if another thread destroys the handle meanwhile.
        if (_tcsSafeHandleHold(handle, kind, &object, &hold) == TCS_RESULT_OK) {
            // An object that vanished between the kind lookup and the hold gives done 0, and the
            // null hold is then released harmlessly.
            const uint32_t done = object != nullptr ? destroy(handle, object, &result) : 0;
            _tcsSafeHandleRelease(kind, hold);
            // A return of 0 from the owner, or a failed hold, falls through to the plain destroy,
            // which runs the kind's clean-up.
            if (done != 0) return result;
        }
    }
    return _tcsSafeHandleDestroy(handle, kind);
}

// Finds the registration by object pointer. The node and the object then go through the same
// deferred path as a destroy by handle.
TcsResult tcsSafeExHandleDestroy(void* object, HandleType kind) {
    if (object == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (gHandleMap == nullptr) return TCS_RESULT_ERROR;
    if (!validKind(kind)) return TCS_RESULT_BAD_PARAM;
    KindSlot& slot = gHandleMap->kinds[kind];
    Unlinked gone;
    {
        KindLock lock(slot);
        if (!lock.acquired()) return TCS_RESULT_INVALID_HANDLE;
        HandleNode* node = findNode(slot, [&](const HandleNode& n) { return n.object == object; });
        if (node == nullptr) {
            palRealFree(object);
            return TCS_RESULT_OK;
        }
        gone = unlinkNode(slot, node);
    }
    gone.run();
    return TCS_RESULT_OK;
}

// Expands to a create, a fetch and a destroy for one kind, each passing that fixed kind to the
// generic function.
#define TCS_SAFE_HANDLE_KIND_OPS(Name, kind)                                                   \
    TcsResult tcsSafe##Name##HandleCreate(void* object, uint64_t* outHandle) {                 \
        return _tcsSafeHandleCreate(object, kind, outHandle);                                  \
    }                                                                                          \
    TcsResult tcsSafe##Name##HandleFetch(uint64_t handle, void** outObject) {                  \
        return _tcsSafeHandleFetch(handle, kind, outObject);                                   \
    }                                                                                          \
    TcsResult tcsSafe##Name##HandleDestroy(uint64_t handle) { return _tcsSafeHandleDestroy(handle, kind); }

// Eleven kinds get typed forms. TCS_HANDLE_TYPE_SPARE gets none and is reachable only through the
// generic calls.
TCS_SAFE_HANDLE_KIND_OPS(Client, TCS_HANDLE_TYPE_CLIENT)
TCS_SAFE_HANDLE_KIND_OPS(Sensor, TCS_HANDLE_TYPE_SENSOR)
TCS_SAFE_HANDLE_KIND_OPS(Matcher, TCS_HANDLE_TYPE_MATCHER)
TCS_SAFE_HANDLE_KIND_OPS(MatchResults, TCS_HANDLE_TYPE_MATCH_RESULTS)
TCS_SAFE_HANDLE_KIND_OPS(Image, TCS_HANDLE_TYPE_IMAGE)
TCS_SAFE_HANDLE_KIND_OPS(EnrollTemplate, TCS_HANDLE_TYPE_ENROLL_TEMPLATE)
TCS_SAFE_HANDLE_KIND_OPS(DB, TCS_HANDLE_TYPE_DATABASE)
TCS_SAFE_HANDLE_KIND_OPS(AppStorage, TCS_HANDLE_TYPE_APP_STORAGE)
TCS_SAFE_HANDLE_KIND_OPS(Storage, TCS_HANDLE_TYPE_STORAGE)
TCS_SAFE_HANDLE_KIND_OPS(User, TCS_HANDLE_TYPE_USER)
TCS_SAFE_HANDLE_KIND_OPS(DBTemplate, TCS_HANDLE_TYPE_DB_TEMPLATE)

#undef TCS_SAFE_HANDLE_KIND_OPS

}  // extern "C"
