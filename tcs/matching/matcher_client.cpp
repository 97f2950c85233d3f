// Matcher client interface: each call validates its handles and queues a matcher work item; the
// synchronous wrappers wait for the item's completion on a private record and event.
#include "tcs/matching/matcher_client.h"

#include "platform/memory.h"
#include "tcs/core.h"
#include "tcs/handle_map.h"

#include <cstring>

namespace {

// Timeout each synchronous wrapper gives one item. The image matches scale it by template count
// through imageMatchWaitMs.
constexpr uint32_t kWaitMs = 10000;

// Held for the call: a close that ends on the service thread meanwhile leaves the record to the call.
using HeldMatcher = HeldRecord<MatcherRecord, TCS_HANDLE_TYPE_MATCHER>;

// Looks a template up without taking a hold. A zero handle, or a fetch that leaves object
// untouched, gives nullptr. tcsMatcherMatchTemplates uses it only as an early check, and the async
// call then holds both templates again.
EnrollTemplate* fetchTemplate(TcsHandle handle) {
    void* object = nullptr;
    if (handle != 0) tcsSafeEnrollTemplateHandleFetch(handle, &object);
    return static_cast<EnrollTemplate*>(object);
}

// There is no null check on matcher. Each caller passes a matcher that has already passed
// _tcsMatcherValidate.
ClientRecord* clientOf(MatcherRecord* matcher) { return static_cast<ClientRecord*>(matcher->client); }

// A null client or a client without a stack gives nullptr, which enqueue reports as an invalid
// handle.
MssSubsystem* matchingOf(ClientRecord* client) {
    return client != nullptr && client->stack != nullptr ? client->stack->matching : nullptr;
}

// Returns count zero-filled elements or nullptr. The zeroing leaves pointers null and handle slots
// 0, which the cleanup paths below rely on to skip entries that were never filled.
template <typename T>
T* allocZeroed(uint32_t count = 1) {
    auto* block = static_cast<T*>(palRealMalloc(uint32_t(sizeof(T)) * count));
    if (block != nullptr) std::memset(block, 0, sizeof(T) * count);
    return block;
}

// Callback and context travel as 64-bit words beside the payload, and the opcode tells the service
// how to read the payload. When the item is refused or there is no matching subsystem, the payload
// stays the caller's to free.
TcsResult enqueue(MatcherRecord* matcher, MatcherOpcode opcode, void* payload, void* callback, void* context) {
    MssSubsystem* matching = matchingOf(clientOf(matcher));
    if (matching == nullptr) return TCS_RESULT_INVALID_HANDLE;
    return palWorkItemEnqueue(&matching->workList, opcode, MSS_ITEM_TIMEOUT_MS, payload, uint64_t(uintptr_t(callback)),
                              uint64_t(uintptr_t(context)), 1, nullptr);
}

// The records an item will read, held as the call looks them up; its payload takes the holds over,
// and the service lets go of them with the payload. The synchronous wrappers give up their wait while
// the item may still run, and their callers then destroy the image and templates (an identification
// freed its templates under a match that outlasted the wait).
class ItemHolds {
public:
    // Starts with no holds, so an early return releases nothing.
    ItemHolds() = default;
    // Releases what the call still holds. This covers every early return after image or templ
    // succeeded.
    ~ItemHolds() { mssHoldsRelease(&holds_); }
    // A copy would release the same holds twice.
    ItemHolds(const ItemHolds&) = delete;
    ItemHolds& operator=(const ItemHolds&) = delete;

    // Takes a hold on the image and records its node in holds_.image. A zero handle or a failed
    // hold returns nullptr, and each caller turns that into an invalid-handle result.
    ImageRecord* image(TcsHandle handle) {
        void* object = nullptr;
        if (handle != 0) _tcsSafeHandleHold(handle, TCS_HANDLE_TYPE_IMAGE, &object, &holds_.image);
        return static_cast<ImageRecord*>(object);
    }
    // Room for count template holds; false without memory.
    bool reserve(uint32_t count) {
        // One node pointer per template slot, zeroed so that unfilled slots hold nothing.
        holds_.templates = allocZeroed<HandleNode*>(count);
        holds_.count = holds_.templates != nullptr ? count : 0;
        return holds_.templates != nullptr;
    }
    // Returns nullptr without a hold for a zero handle or an index past the reserved count. For
    // example, an add-image with template 0 never reserves, so count is 0 and templ(0, 0) holds
    // nothing.
    EnrollTemplate* templ(uint32_t at, TcsHandle handle) {
        void* object = nullptr;
        if (handle != 0 && at < holds_.count) {
            _tcsSafeHandleHold(handle, TCS_HANDLE_TYPE_ENROLL_TEMPLATE, &object, &holds_.templates[at]);
        }
        return static_cast<EnrollTemplate*>(object);
    }
    // Queues the item with the holds in its payload's slot; a refused item lets go of them.
    TcsResult enqueue(MatcherRecord* matcher, MatcherOpcode opcode, void* payload, MssHolds* slot, void* callback,
                      void* context) {
        *slot = holds_;
        // Emptied before the enqueue, so the destructor no longer releases holds that now belong
        // to the payload.
        holds_ = MssHolds{};
        // The leading :: picks the namespace-level enqueue, not this member.
        const TcsResult result = ::enqueue(matcher, opcode, payload, callback, context);
        // The caller still frees the request itself after this release.
        if (result != TCS_RESULT_OK) mssHoldsRelease(slot);
        return result;
    }

private:
    // The image node plus the template node array and its count, gathered until enqueue hands them
    // over.
    MssHolds holds_{};
};

// The record a synchronous wrapper waits on. status stays kPending until one side claims the record
// by an atomic exchange: the completion (with its status) or the waiter that gave up (with 34); the
// side that comes second frees it, so a late completion never touches a freed record.
constexpr uint32_t kPending = 0xFFFFFFFFu;

// Picks which completion value a wait stores, and which stored handle dropLateResults destroys for
// a waiter that gave up.
enum class Keep { HandleOnOk, HandleUnless401, HandleUnless307, Verdict, Nothing };

// Allocated zeroed, so given, handle, verdict, handles and number start at 0 or nullptr until
// someone writes them.
struct MatcherWait {
    // Either kPending or the result of the side that claimed the record.
    uint32_t status;
    PalEvent* event;
    Keep keep;
    uint64_t given;  // the caller's own template of an add-image, which stays the caller's
    // Handle reported by waitCallback for the handle-keeping modes.
    uint64_t handle;
    // Quality verdict, stored only for Keep::Verdict on success.
    uint32_t verdict;
    // Array handed over by waitExCallback. The record owns it once stored.
    uint64_t* handles;
    // For an Ex match, the capacity handed to the item, which the item writes back through its
    // pointer. The callback then overwrites it with the delivered count.
    uint32_t number;
};

// Frees only the event and the record. Callers release handles and the handles array first.
void freeWait(MatcherWait* wait) {
    palEventFree(wait->event);
    palRealFree(wait);
}

// A result nobody will read any more: the handles made for a waiter that gave up.
void dropLateResults(MatcherWait* wait, TcsResult status) {
    // An add-image's template is new only where the caller had none.
    if (wait->keep == Keep::HandleUnless307 || (wait->keep == Keep::HandleOnOk && status == TCS_RESULT_OK) ||
        (wait->keep == Keep::HandleUnless401 && wait->handle != wait->given)) {
        // Only handles the caller never owned are destroyed. For add-image with given 0, the item
        // may make H, and H is destroyed. With given T and returned T, nothing is destroyed
        // because T stays the caller's. A match-image handle exists here only on success, because
        // waitCallback skips storing on failure.
        if (wait->handle != 0) tcsHandleDestroy(wait->handle);
    }
    // Only an Ex completion fills this array. Each nonzero entry is a handle nobody will collect.
    if (wait->handles != nullptr) {
        for (uint32_t i = 0; i < wait->number; ++i) {
            if (wait->handles[i] != 0) tcsHandleDestroy(wait->handles[i]);
        }
        palRealFree(wait->handles);
    }
}

// The exchange decides ownership. If the waiter already wrote TCS_RESULT_TIMEOUT, it has gone, so
// this side comes second and frees the record. Otherwise the waiter is woken, reads the stored
// status and frees the record itself.
void settle(MatcherWait* wait, TcsResult status) {
    uint32_t previous = __atomic_exchange_n(&wait->status, status, __ATOMIC_ACQ_REL);
    if (previous == TCS_RESULT_TIMEOUT) {
        dropLateResults(wait, status);
        freeWait(wait);
        return;
    }
    palEventSet(wait->event);
}

// value is a pointer-sized result that keep interprets as either a verdict or a handle. With no
// context, nobody is waiting and nothing is stored.
TcsResult waitCallback(void* value, TcsResult status, void* context) {
    auto* wait = static_cast<MatcherWait*>(context);
    if (wait == nullptr) return TCS_RESULT_OK;
    bool store = false;
    switch (wait->keep) {
        case Keep::HandleOnOk:
        case Keep::Verdict: store = status == TCS_RESULT_OK; break;
        // Stored whenever enrollment did not fail outright, including a rejected image. This lets
        // the wrapper destroy a template made before the rejection.
        case Keep::HandleUnless401: store = status != MSS_ENROLL_STATUS_FAILED; break;
        // A match-image handle is kept unless the match failed.
        case Keep::HandleUnless307: store = status != TCS_RESULT_MATCHER_MATCH_IMAGE_FAILED; break;
        case Keep::Nothing: break;
    }
    if (store && wait->keep == Keep::Verdict) {
        wait->verdict = uint32_t(uintptr_t(value));
    } else if (store) {
        wait->handle = uint64_t(uintptr_t(value));
    }
    settle(wait, status);
    return TCS_RESULT_OK;
}

// Takes ownership of handles. It either stores the array in the record or frees it, so the service
// never frees it again.
TcsResult waitExCallback(uint64_t* handles, uint32_t count, TcsResult status, void* context) {
    auto* wait = static_cast<MatcherWait*>(context);
    if (wait == nullptr) {
        palRealFree(handles);
        return TCS_RESULT_OK;
    }
    if (status != TCS_RESULT_MATCHER_MATCH_IMAGE_FAILED) wait->handles = handles;
    else palRealFree(handles);
    // The count is stored even when the match failed.
    wait->number = count;
    settle(wait, status);
    return TCS_RESULT_OK;
}

// Runs one synchronous call: start queues the item with the wait record as its context. Returns the
// completion status (the record then stays the caller's to read and free through outWait), or the
// failure of the start or the wait (the record is already settled).
template <typename Start>
TcsResult runSync(CoreSubsystem* stack, uint32_t timeoutMs, Keep keep, MatcherWait** outWait, Start start) {
    *outWait = nullptr;
    // Zeroed so that handle and handles read as empty until a completion fills them.
    auto* wait = allocZeroed<MatcherWait>();
    if (wait == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // kPending must differ from every status a completion can report, or settle and the waiter
    // could not tell who claimed the record.
    wait->status = kPending;
    wait->keep = keep;
    wait->event = palEventAlloc(0, 0, nullptr);
    if (wait->event == nullptr) {
        palRealFree(wait);
        return TCS_RESULT_EVENT_CREATION_FAILED;
    }
    // A failed start queued nothing, so no callback will touch the record and it can be freed at
    // once.
    TcsResult result = start(wait);
    if (result != TCS_RESULT_OK) {
        freeWait(wait);
        return result;
    }
    // Waits up to timeoutMs for settle to set the event.
    result = _tcsSubsystemWaitForResponse(stack, wait->event, timeoutMs);
    if (result != TCS_RESULT_OK) {
        // Claims the record by writing TCS_RESULT_TIMEOUT. If the previous value was still
        // kPending, the completion has not come yet, and settle will see the timeout and free the
        // record.
        uint32_t previous = __atomic_exchange_n(&wait->status, TCS_RESULT_TIMEOUT, __ATOMIC_ACQ_REL);
        if (previous == kPending) return result;  // the late completion frees the record
        // The completion already claimed the record but may not have signalled yet. Waiting for
        // the event keeps the event alive until settle has set it.
        palEventWaitFor(wait->event, PAL_INFINITE);
        // Puts back the completion status that the timeout exchange overwrote.
        __atomic_store_n(&wait->status, previous, __ATOMIC_RELEASE);
    }
    *outWait = wait;
    // Returns the completion status itself. For example, an enrollment that failed returns
    // MSS_ENROLL_STATUS_FAILED rather than an OK code, so each wrapper compares against the
    // statuses it expects.
    return __atomic_load_n(&wait->status, __ATOMIC_ACQUIRE);
}

CoreSubsystem* stackOf(MatcherRecord* matcher) {
    ClientRecord* client = clientOf(matcher);
    return client != nullptr ? client->stack : nullptr;
}

// One kWaitMs per started group of 16 templates. Counts 0 to 15 give 10000, 16 gives 20000, and 40
// gives (2 + 1) × 10000 = 30000.
uint32_t imageMatchWaitMs(uint32_t count) { return ((count >> 4) + 1) * kWaitMs; }

}  // namespace

extern "C" {

// CloseAsync sets closing before it queues the close. From then on, every call that validates this
// matcher is refused until a refused close clears the flag.
TcsResult _tcsMatcherValidate(MatcherRecord* matcher) {
    if (matcher == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    if (__atomic_load_n(&matcher->closing, __ATOMIC_ACQUIRE) != 0) return TCS_RESULT_SENSOR_CLOSE_IN_PROCESS;
    return TCS_RESULT_OK;
}

// The new matcher record and its request go to the service together. Once queued, they belong to
// the item.
TcsResult tcsMatcherOpenAsync(TcsHandle clientHandle, uint32_t id, CompletionCallback callback, void* context) {
    const HeldClient client(clientHandle);
    TcsResult result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    // The default id is resolved first, so the resolved id must also pass the check that follows.
    if (id == MSS_MATCHER_DEFAULT) id = _tcsGetActualMatcherId();
    if (id != 1 && id != 2 && id != 4 && id != 257 && id != 258 && id != 260) return TCS_RESULT_BAD_PARAM;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    MssSubsystem* matching = matchingOf(client);
    if (matching == nullptr) return TCS_RESULT_INVALID_HANDLE;
    // If either allocation fails, both are freed, so neither leaks.
    auto* matcher = allocZeroed<MatcherRecord>();
    auto* request = allocZeroed<MssOpenRequest>();
    if (matcher == nullptr || request == nullptr) {
        palRealFree(matcher);
        palRealFree(request);
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    // The record knows its client from the start, so later calls can reach the stack and work list
    // through it.
    matcher->client = client;
    request->requestedId = id;
    request->matcher = matcher;
    result = palWorkItemEnqueue(&matching->workList, MSS_OPCODE_OPEN, MSS_ITEM_TIMEOUT_MS, request,
                                uint64_t(uintptr_t(callback)), uint64_t(uintptr_t(context)), 1, nullptr);
    // A refused item never reaches the service, so both records are still this call's to free.
    if (result != TCS_RESULT_OK) {
        palRealFree(matcher);
        palRealFree(request);
    }
    return result;
}

// Queues a close for the matcher. The request carries both the handle and the record it resolved
// to.
TcsResult tcsMatcherCloseAsync(TcsHandle handle, CompletionCallback callback, void* context) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    auto* request = allocZeroed<MssCloseRequest>();
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    request->matcherHandle = handle;
    request->matcher = matcher;
    // Set before the enqueue, so calls validated from now on are refused while the close is
    // pending.
    __atomic_store_n(&matcher->closing, 1u, __ATOMIC_RELEASE);
    result = enqueue(matcher, MSS_OPCODE_CLOSE, request, reinterpret_cast<void*>(callback), context);
    if (result != TCS_RESULT_OK) {
        // Nothing will close it: the matcher stays usable rather than refusing every call for good.
        __atomic_store_n(&matcher->closing, 0u, __ATOMIC_RELEASE);
        palRealFree(request);
    }
    return result;
}

// Checks run in order: matcher, then image, then callback, then memory. The image hold is taken
// before the callback check, and an early return drops it through the ItemHolds destructor.
TcsResult tcsMatcherCheckImageQualityAsync(TcsHandle handle, TcsHandle imageHandle, CompletionCallback callback,
                                           void* context) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    ItemHolds holds;
    ImageRecord* image = holds.image(imageHandle);
    if (image == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* request = allocZeroed<MssQualityRequest>();
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    request->image = image;
    request->matcher = matcher;
    // The image hold moves into request->holds and is released with the payload. If the item is
    // refused, the hold is released there and the request is freed below.
    result = holds.enqueue(matcher, MSS_OPCODE_CHECK_QUALITY, request, &request->holds,
                           reinterpret_cast<void*>(callback), context);
    if (result != TCS_RESULT_OK) palRealFree(request);
    return result;
}

// Same path as the quality check, with an extract opcode. The template handle comes back through
// the callback.
TcsResult tcsMatcherExtractTemplateAsync(TcsHandle handle, TcsHandle imageHandle, CompletionCallback callback,
                                         void* context) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    ItemHolds holds;
    ImageRecord* image = holds.image(imageHandle);
    if (image == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* request = allocZeroed<MssExtractRequest>();
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    request->image = image;
    request->matcher = matcher;
    result = holds.enqueue(matcher, MSS_OPCODE_EXTRACT, request, &request->holds, reinterpret_cast<void*>(callback),
                           context);
    if (result != TCS_RESULT_OK) palRealFree(request);
    return result;
}

// A zero templ asks the item to start a template, so no template slot is reserved.
TcsResult tcsMatcherAddImageToTemplateAsync(TcsHandle handle, TcsHandle imageHandle, TcsHandle templ,
                                            CompletionCallback callback, void* context) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    ItemHolds holds;
    ImageRecord* image = holds.image(imageHandle);
    if (image == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* request = allocZeroed<MssAddImageRequest>();
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // The template is looked up again when the item runs (a handle destroyed by then is none); held
    // from now on, its record outlives a destroy during the run.
    if (templ != 0 && !holds.reserve(1)) {
        palRealFree(request);
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    // The return value is unused. Only the hold matters, because the item looks the template up
    // again by handle.
    holds.templ(0, templ);
    request->templateHandle = templ;
    request->image = image;
    request->matcher = matcher;
    result = holds.enqueue(matcher, MSS_OPCODE_ADD_IMAGE, request, &request->holds, reinterpret_cast<void*>(callback),
                           context);
    if (result != TCS_RESULT_OK) palRealFree(request);
    return result;
}

// Slots are reserved before either lookup. If one template is missing, the call returns an invalid
// handle and the destructor releases the hold already taken on the other.
TcsResult tcsMatcherMatchTemplatesAsync(TcsHandle handle, TcsHandle a, TcsHandle b, CompletionCallback callback,
                                        void* context) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    ItemHolds holds;
    if (!holds.reserve(2)) return TCS_RESULT_OUT_OF_MEMORY;
    EnrollTemplate* first = holds.templ(0, a);
    EnrollTemplate* second = holds.templ(1, b);
    if (first == nullptr || second == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* request = allocZeroed<MssMatchTemplatesRequest>();
    // Storage the item fills with its match result. It is freed here only if the item is refused.
    auto* buffer = allocZeroed<MatchResult>();
    if (request == nullptr || buffer == nullptr) {
        palRealFree(request);
        palRealFree(buffer);
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    request->a = first;
    request->b = second;
    request->result = buffer;
    request->matcher = matcher;
    result = holds.enqueue(matcher, MSS_OPCODE_MATCH_TEMPLATES, request, &request->holds,
                           reinterpret_cast<void*>(callback), context);
    if (result != TCS_RESULT_OK) {
        palRealFree(request);
        palRealFree(buffer);
    }
    return result;
}

namespace {

// A search's release call compares nothing: it alone may come without templates.
TcsResult matchImageAsync(TcsHandle handle, TcsHandle imageHandle, const TcsHandle* templates, uint32_t count,
                          uint32_t mode, uint32_t probe, CompletionCallback callback, void* context) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    // Probe values above MSS_PROBE_RELEASE are refused before any hold is taken.
    if (probe > MSS_PROBE_RELEASE) return TCS_RESULT_BAD_PARAM;
    if (count == 0 && probe != MSS_PROBE_RELEASE) return TCS_RESULT_BAD_PARAM;
    if (mode != 1 && mode != 2) return TCS_RESULT_BAD_PARAM;
    ItemHolds holds;
    ImageRecord* image = holds.image(imageHandle);
    if (image == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (templates == nullptr && count != 0) return TCS_RESULT_NULL_POINTER;
    // Template records parallel to the hold slots. The array is null when count is 0, which only
    // the release probe allows.
    auto* records = count != 0 ? allocZeroed<EnrollTemplate*>(count) : nullptr;
    if (records == nullptr && count != 0) return TCS_RESULT_OUT_OF_MEMORY;
    if (count != 0 && !holds.reserve(count)) {
        palRealFree(records);
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        records[i] = holds.templ(i, templates[i]);
        // A bad template is reported as a bad parameter, not an invalid handle. Holds taken for
        // earlier entries go with the destructor.
        if (records[i] == nullptr) {
            palRealFree(records);
            return TCS_RESULT_BAD_PARAM;
        }
    }
    if (callback == nullptr) {
        palRealFree(records);
        return TCS_RESULT_BAD_PARAM;
    }
    auto* request = allocZeroed<MssMatchImageRequest>();
    auto* buffer = allocZeroed<MatchResult>();
    if (request == nullptr || buffer == nullptr) {
        palRealFree(records);
        palRealFree(request);
        palRealFree(buffer);
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    *request = MssMatchImageRequest{matcher, image, records, count, mode, buffer, probe, {}};
    result = holds.enqueue(matcher, MSS_OPCODE_MATCH_IMAGE, request, &request->holds,
                           reinterpret_cast<void*>(callback), context);
    if (result != TCS_RESULT_OK) {
        palRealFree(records);
        palRealFree(request);
        palRealFree(buffer);
    }
    return result;
}

}  // namespace

TcsResult tcsMatcherMatchImageToTemplatesAsync(TcsHandle handle, TcsHandle imageHandle, const TcsHandle* templates,
                                               uint32_t count, uint32_t mode, CompletionCallback callback,
                                               void* context) {
    // The public single-shot form with the probe fixed to MSS_PROBE_ONCE.
    return matchImageAsync(handle, imageHandle, templates, count, mode, MSS_PROBE_ONCE, callback, context);
}


TcsResult tcsMatcherMatchImageToTemplatesExAsync(TcsHandle handle, TcsHandle imageHandle, const TcsHandle* templates,
                                                 uint32_t count, uint32_t* inOutNumber, TcsHandle*,
                                                 MatchResultsExCallback callback, void* context) {
    // The checks below stop at the first failure, and every failure zeroes *inOutNumber when it
    // can be written. The unnamed handle array is ignored.
    TcsResult result = TCS_RESULT_OK;
    HeldMatcher matcher(handle);
    ItemHolds holds;
    ImageRecord* image = nullptr;
    if ((result = _tcsMatcherValidate(matcher)) != TCS_RESULT_OK) {
    } else if (count == 0) {
        result = TCS_RESULT_BAD_PARAM;
    } else if ((image = holds.image(imageHandle)) == nullptr) {
        result = TCS_RESULT_INVALID_HANDLE;
    } else if (templates == nullptr || inOutNumber == nullptr) {
        result = TCS_RESULT_NULL_POINTER;
    } else if (callback == nullptr || *inOutNumber == 0) {
        result = TCS_RESULT_BAD_PARAM;
    }
    if (result != TCS_RESULT_OK) {
        if (inOutNumber != nullptr) *inOutNumber = 0;
        return result;
    }
    // Clamped to the template count. For example, count 3 with *inOutNumber 5 gives 3.
    if (*inOutNumber > count) *inOutNumber = count;
    const uint32_t number = *inOutNumber;
    // records is sized by the template count, while results is sized by the clamped number of
    // results wanted.
    auto* records = allocZeroed<EnrollTemplate*>(count);
    auto* results = allocZeroed<MatchResult*>(number);
    auto* request = allocZeroed<MssMatchImageExRequest>();
    // Entries of results not yet allocated are still null from the zeroing. Template holds are not
    // touched here; the ItemHolds destructor drops them.
    auto release = [&] {
        for (uint32_t i = 0; results != nullptr && i < number; ++i) palRealFree(results[i]);
        palRealFree(results);
        palRealFree(records);
        palRealFree(request);
    };
    // Slots are reserved last, so holds are reserved only after the other allocations succeed.
    if (records == nullptr || results == nullptr || request == nullptr || !holds.reserve(count)) {
        release();
        *inOutNumber = 0;
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        records[i] = holds.templ(i, templates[i]);
        if (records[i] == nullptr) {
            release();
            *inOutNumber = 0;
            return TCS_RESULT_BAD_PARAM;
        }
    }
    for (uint32_t i = 0; i < number; ++i) {
        results[i] = allocZeroed<MatchResult>();
        if (results[i] == nullptr) {
            release();
            *inOutNumber = 0;
            return TCS_RESULT_OUT_OF_MEMORY;
        }
    }
    *request = MssMatchImageExRequest{matcher, image, records, count, inOutNumber, number, results, number, {}};
    result = holds.enqueue(matcher, MSS_OPCODE_MATCH_IMAGE_EX, request, &request->holds,
                           reinterpret_cast<void*>(callback), context);
    if (result != TCS_RESULT_OK) {
        release();
        *inOutNumber = 0;
    }
    return result;
}

TcsResult tcsMatcherOpen(TcsHandle clientHandle, uint32_t id, TcsHandle* outMatcher) {
    const HeldClient client(clientHandle);
    TcsResult result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    if (outMatcher == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    MatcherWait* wait = nullptr;
    // Keep::HandleOnOk makes waitCallback store the new matcher handle only on success.
    result = runSync(client->stack, kWaitMs, Keep::HandleOnOk, &wait, [&](MatcherWait* w) {
        return tcsMatcherOpenAsync(clientHandle, id, waitCallback, w);
    });
    // A null record means the start failed, allocation failed, or the wait gave up with the record
    // left to the late completion. In every one of those cases, result says which.
    if (wait == nullptr) return result;
    if (result == TCS_RESULT_OK) *outMatcher = wait->handle;
    freeWait(wait);
    return result;
}

TcsResult tcsMatcherClose(TcsHandle handle) {
    // The close reports a missing event before it judges the handle.
    PalEvent* probe = palEventAlloc(0, 0, nullptr);
    if (probe == nullptr) return TCS_RESULT_EVENT_CREATION_FAILED;
    palEventFree(probe);
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    // A validated matcher can still lack a stack. That case is refused before any item is queued.
    CoreSubsystem* stack = stackOf(matcher);
    if (stack == nullptr) return TCS_RESULT_INVALID_HANDLE;
    MatcherWait* wait = nullptr;
    // A close reports no value, so nothing is kept and nothing is left to drop on a late
    // completion.
    result = runSync(stack, kWaitMs, Keep::Nothing, &wait,
                     [&](MatcherWait* w) { return tcsMatcherCloseAsync(handle, waitCallback, w); });
    if (wait != nullptr) freeWait(wait);
    return result;
}

TcsResult tcsMatcherCheckImageQuality(TcsHandle handle, TcsHandle image, uint32_t* outVerdict) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    if (outVerdict == nullptr) return TCS_RESULT_NULL_POINTER;
    MatcherWait* wait = nullptr;
    // The verdict comes from the callback's value, stored only when the check succeeds.
    result = runSync(stackOf(matcher), kWaitMs, Keep::Verdict, &wait, [&](MatcherWait* w) {
        return tcsMatcherCheckImageQualityAsync(handle, image, waitCallback, w);
    });
    if (wait == nullptr) return result;
    if (result == TCS_RESULT_OK) *outVerdict = wait->verdict;
    freeWait(wait);
    return result;
}

TcsResult tcsMatcherExtractTemplate(TcsHandle handle, TcsHandle image, TcsHandle* outTemplate) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    if (outTemplate == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    MatcherWait* wait = nullptr;
    // The new template handle reaches the caller only on success. After a timeout, dropLateResults
    // destroys it.
    result = runSync(stackOf(matcher), kWaitMs, Keep::HandleOnOk, &wait, [&](MatcherWait* w) {
        return tcsMatcherExtractTemplateAsync(handle, image, waitCallback, w);
    });
    if (wait == nullptr) return result;
    if (result == TCS_RESULT_OK) *outTemplate = wait->handle;
    freeWait(wait);
    return result;
}

TcsResult tcsMatcherAddImageToTemplate(TcsHandle handle, TcsHandle image, uint32_t* outEnrollStatus,
                                       TcsHandle* inOutTemplate) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    if (outEnrollStatus == nullptr) return TCS_RESULT_NULL_POINTER;
    if (inOutTemplate == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    // Captured before the wait and recorded as given, so a late completion never destroys the
    // caller's own template.
    const TcsHandle current = *inOutTemplate;
    MatcherWait* wait = nullptr;
    result = runSync(stackOf(matcher), kWaitMs, Keep::HandleUnless401, &wait, [&](MatcherWait* w) {
        w->given = current;
        return tcsMatcherAddImageToTemplateAsync(handle, image, current, waitCallback, w);
    });
    if (wait == nullptr) return result;
    TcsHandle made = wait->handle;
    freeWait(wait);
    *outEnrollStatus = result;
    // No handle is stored on this status, so there is nothing to destroy.
    if (result == MSS_ENROLL_STATUS_FAILED) return TCS_RESULT_MATCHER_ENROLL_FAILED;
    if (result == MSS_RESULT_IMAGE_REJECTED) {
        // The caller's variable stays as it was: a template made before the image was refused
        // (matchers 2 and 4 make theirs at the first image) would be a handle nobody holds.
        if (made != 0 && made != current) tcsHandleDestroy(made);
        *outEnrollStatus = MSS_ENROLL_STATUS_MORE_IMAGES;
        return TCS_RESULT_MATCHER_ADD_IMAGE_FAILED;
    }
    *inOutTemplate = made;
    return TCS_RESULT_OK;
}

TcsResult tcsMatcherMatchTemplates(TcsHandle handle, TcsHandle a, TcsHandle b, TcsHandle* outResult) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    // A cheap check before the wait. The async call looks both templates up again and holds them.
    if (fetchTemplate(a) == nullptr || fetchTemplate(b) == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (outResult == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    MatcherWait* wait = nullptr;
    result = runSync(stackOf(matcher), kWaitMs, Keep::HandleOnOk, &wait, [&](MatcherWait* w) {
        return tcsMatcherMatchTemplatesAsync(handle, a, b, waitCallback, w);
    });
    if (wait == nullptr) return result;
    if (result == TCS_RESULT_OK) *outResult = wait->handle;
    freeWait(wait);
    return result;
}

TcsResult _tcsMatcherMatchImageInSearch(TcsHandle handle, TcsHandle image, const TcsHandle* templates, uint32_t count,
                                        uint32_t mode, uint32_t probe, TcsHandle* outResult) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    // Repeats the async call's checks so bad parameters fail before a wait record is made. The
    // timeout grows with count.
    if ((count == 0 && probe != MSS_PROBE_RELEASE) || (mode != 1 && mode != 2)) return TCS_RESULT_BAD_PARAM;
    if (outResult == nullptr) return TCS_RESULT_NULL_POINTER;
    MatcherWait* wait = nullptr;
    result = runSync(stackOf(matcher), imageMatchWaitMs(count), Keep::HandleUnless307, &wait, [&](MatcherWait* w) {
        return matchImageAsync(handle, image, templates, count, mode, probe, waitCallback, w);
    });
    if (wait == nullptr) return result;
    if (result == TCS_RESULT_OK) *outResult = wait->handle;
    freeWait(wait);
    return result;
}

TcsResult tcsMatcherMatchImageToTemplates(TcsHandle handle, TcsHandle image, const TcsHandle* templates,
                                          uint32_t count, uint32_t mode, TcsHandle* outResult) {
    // A single search probe with the same parameter rules as the async form.
    return _tcsMatcherMatchImageInSearch(handle, image, templates, count, mode, MSS_PROBE_ONCE, outResult);
}

TcsResult tcsMatcherMatchImageToTemplatesEx(TcsHandle handle, TcsHandle image, const TcsHandle* templates,
                                            uint32_t count, uint32_t* inOutNumber, TcsHandle* outResults) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    if (count == 0) return TCS_RESULT_BAD_PARAM;
    if (inOutNumber == nullptr || outResults == nullptr) return TCS_RESULT_NULL_POINTER;
    if (*inOutNumber == 0) return TCS_RESULT_BAD_PARAM;
    if (*inOutNumber > count) *inOutNumber = count;
    // Slots are cleared up to the clamped number, so unfilled results read as 0.
    for (uint32_t i = 0; i < *inOutNumber; ++i) outResults[i] = 0;
    MatcherWait* wait = nullptr;
    // The item writes its count into the wait record, which outlives a caller that gave up.
    result = runSync(stackOf(matcher), imageMatchWaitMs(count), Keep::Nothing, &wait, [&](MatcherWait* w) {
        // Seeded with the clamped count. The item lowers it to what it delivers, and
        // waitExCallback stores the final count.
        w->number = *inOutNumber;
        return tcsMatcherMatchImageToTemplatesExAsync(handle, image, templates, count, &w->number, nullptr,
                                                      waitExCallback, w);
    });
    if (wait == nullptr) {
        // After a timeout, *inOutNumber keeps its clamped value. Every other failure zeroes it.
        if (result != TCS_RESULT_TIMEOUT) *inOutNumber = 0;
        return result;
    }
    // Remembers the clamp before the delivered count overwrites it.
    const uint32_t asked = *inOutNumber;
    *inOutNumber = wait->number;
    if (wait->handles != nullptr) {
        for (uint32_t i = 0; i < wait->number; ++i) {
            // Handles are copied only on success and within the caller's slots. The rest are
            // destroyed: for example, with 2 asked and 3 delivered, the third is destroyed.
            if (result == TCS_RESULT_OK && i < asked) {
                outResults[i] = wait->handles[i];
            } else if (wait->handles[i] != 0) {
                tcsHandleDestroy(wait->handles[i]);
            }
        }
        palRealFree(wait->handles);
    }
    freeWait(wait);
    return result;
}

uint32_t tcsMatcherGetID(TcsHandle handle) {
    HeldMatcher matcher(handle);
    // Returns 0 for a null, invalid or closing matcher.
    return _tcsMatcherValidate(matcher) == TCS_RESULT_OK ? matcher->id : 0;
}

uint32_t tcsMatcherGetTemplateType(TcsHandle handle) {
    HeldMatcher matcher(handle);
    return _tcsMatcherValidate(matcher) == TCS_RESULT_OK ? matcher->templateType : 0;
}

uint32_t tcsMatcherGetIDStringSize(TcsHandle handle) {
    // The size is a constant, not derived from idString.
    return _tcsMatcherValidate(HeldMatcher(handle)) == TCS_RESULT_OK ? 40 : 0;
}

TcsResult tcsMatcherGetIDStringA(TcsHandle handle, char* buffer, uint32_t size) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    if (buffer == nullptr) return TCS_RESULT_NULL_POINTER;
    // The length is bounded by the array size minus one, so even an unterminated idString leaves
    // room for the terminator. A five-character string needs a size of at least 6.
    const uint32_t length = uint32_t(strnlen(matcher->idString, sizeof matcher->idString - 1));
    if (size == 0 || size < length + 1) return TCS_RESULT_BAD_PARAM;
    std::memcpy(buffer, matcher->idString, length);
    buffer[length] = 0;
    return TCS_RESULT_OK;
}

TcsResult tcsMatcherGetIDStringW(TcsHandle handle, uint16_t* buffer, uint32_t size) {
    HeldMatcher matcher(handle);
    TcsResult result = _tcsMatcherValidate(matcher);
    if (result != TCS_RESULT_OK) return result;
    if (buffer == nullptr) return TCS_RESULT_NULL_POINTER;
    const uint32_t length = uint32_t(strnlen(matcher->idString, sizeof matcher->idString - 1));
    if (size == 0 || size < length + 1) return TCS_RESULT_BAD_PARAM;
    // Each byte widens through uint8_t, so bytes above 127 map to 128 to 255 rather than
    // sign-extending.
    for (uint32_t i = 0; i < length; ++i) buffer[i] = uint8_t(matcher->idString[i]);
    buffer[length] = 0;
    return TCS_RESULT_OK;
}

}  // extern "C"
