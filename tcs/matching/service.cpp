// Matching service: the subsystem record, and the service step that runs each matcher work item in two
// visits (the matcher's operation, then the result handle and the caller's completion).
#include "tcs/core.h"
#include "tcs/handle_map.h"
#include "tcs/matching/matcher_client.h"
#include "tcs/matching/mss.h"

#include "platform/clock.h"
#include "platform/memory.h"

#include <cstring>

namespace {

// Index into the client's parameters array where the false-acceptance rate handed to a newly
// opened matcher's SetFAR is kept.
constexpr uint32_t kParamFar = 15;
// Items whose type is above this value are not matcher items: the service step puts them back on
// the list without touching them.
constexpr uint32_t kLastOpcode = MSS_OPCODE_MATCH_IMAGE_EX;

// Progress of an item between visits: kNotStarted before its slot runs, kFinished once the slot
// has run and only the completion is left, kFailed after a failing slot, which costs one extra
// visit before the completion.
enum Step : uint32_t { kNotStarted = 0, kFinished = 1, kFailed = 2 };

// Owner fields of a matcher item: the run state, the step between the visits and the status.
uint32_t& runState(WorkItem* item) { return item->reserved1[0]; }
// The step and the status live in the item's reserved fields, so they survive the item being put
// back on the list between visits.
uint32_t stepOf(const WorkItem* item) { return uint32_t(item->reserved3[1]); }
void setStep(WorkItem* item, uint32_t step) { item->reserved3[1] = step; }
TcsResult resultOf(const WorkItem* item) { return TcsResult(item->reserved2); }
void setResult(WorkItem* item, TcsResult result) { item->reserved2 = result; }
// The completion callback and its context travel in the item's two parameters as integers and are
// cast back here.
CompletionCallback callbackOf(const WorkItem* item) { return (CompletionCallback)(uintptr_t)item->parameter1; }
void* contextOf(const WorkItem* item) { return (void*)(uintptr_t)item->parameter2; }

ClientRecord* clientOf(MatcherRecord* matcher) { return static_cast<ClientRecord*>(matcher->client); }

void* asPointer(uint64_t value) { return reinterpret_cast<void*>(uintptr_t(value)); }

// Releases a template a matcher made that no handle took over (a record it keeps has version 0).
void dropTemplate(MatcherRecord* matcher, EnrollTemplate* templ) {
    // When the matcher has a destroy slot, it decides; otherwise only records with a nonzero
    // version are destroyed, so a record the matcher keeps for itself (version 0) is left alone.
    if (templ == nullptr) return;
    if (matcher != nullptr && matcher->DestroyEnrollTemplate != nullptr) {
        matcher->DestroyEnrollTemplate(matcher, templ);
    } else if (templ->version != 0) {
        _tcsTemplateDestroy(templ);
    }
}

// An empty slot reports TCS_RESULT_NOT_IMPLEMENTED instead of being called.
TcsResult choose(TcsResult (*slot)(MatcherRecord*), MatcherRecord* matcher) {
    return slot != nullptr ? slot(matcher) : TCS_RESULT_NOT_IMPLEMENTED;
}

// Matchers whose match-image call honours the keep-probe and probe-ready flags.
bool keepsProbes(const MatcherRecord* m) { return m->id == MSS_MATCHER_MINUTIAE || m->id == MSS_MATCHER_RECOG; }

// A match of an image to templates. Within a search the image's features are extracted once: the
// kept features are reused only when the previous call on this matcher made them from this very image
// and succeeded, so a call of another search in between, or a failed one, costs an extraction and
// never a wrong probe.
TcsResult matchImage(MssMatchImageRequest* r) {
    MatcherRecord* m = r->matcher;
    // Any matcher other than 1 and 4 is treated as MSS_PROBE_ONCE, whatever the caller asked for.
    const uint32_t use = keepsProbes(m) ? r->probe : uint32_t(MSS_PROBE_ONCE);
    // A release request on a matcher that keeps nothing has nothing to release and succeeds
    // without calling the matcher.
    if (r->probe == MSS_PROBE_RELEASE && !keepsProbes(m)) return TCS_RESULT_OK;
    uint32_t flags = 0;
    // Example: MSS_PROBE_REUSE when keptProbeImage equals this image gives 8 | 4 = 12 (keep and
    // ready); with another image it gives 8 alone, so the features are extracted again.
    switch (use) {
        case MSS_PROBE_KEEP: flags = MSS_FLAG_KEEP_PROBE; break;
        case MSS_PROBE_REUSE:
            flags = MSS_FLAG_KEEP_PROBE | (m->keptProbeImage == r->image ? uint32_t(MSS_FLAG_PROBE_READY) : 0u);
            break;
        case MSS_PROBE_RELEASE: flags = MSS_FLAG_RELEASE_ONLY; break;
        default: break;
    }
    // Cleared before the call so that a failing call leaves no kept image to be trusted by the
    // next REUSE.
    m->keptProbeImage = nullptr;
    // The probe flags apply to this one call only; the matcher's own flags are restored right
    // after it returns.
    const uint32_t saved = m->controlFlags;
    m->controlFlags = saved | flags;
    const TcsResult result = m->MatchImageToTemplates(m, r->image, r->templates, r->count, r->mode, r->result);
    m->controlFlags = saved;
    // Only a successful call that was asked to keep features records this image as their source.
    if (result == TCS_RESULT_OK && (flags & MSS_FLAG_KEEP_PROBE) != 0) m->keptProbeImage = r->image;
    return result;
}

// First visit of an item: the opcode's slots. Returns the item's status.
TcsResult runSlots(WorkItem* item) {
    // The payload type is chosen by the item's type; any type past MSS_OPCODE_MATCH_IMAGE (only
    // MSS_OPCODE_MATCH_IMAGE_EX reaches here) is read as a match-image-ex request.
    switch (item->type) {
        case MSS_OPCODE_OPEN: {
            auto* r = static_cast<MssOpenRequest*>(item->object);
            MatcherRecord* m = r->matcher;
            TcsResult result;
            // Ids 1, 2 and 4 use their native opener; any other id below 257 (0 and 256 included)
            // is refused, and 257 and up go to the adaptive opener.
            switch (r->requestedId) {
                case MSS_MATCHER_ORBIS: result = mssOrbisOpen(m); break;
                case MSS_MATCHER_RECOG: result = mssRecogOpen(m); break;
                case MSS_MATCHER_MINUTIAE: result = mssMinutiaeOpen(m); break;
                default:
                    result = r->requestedId < 257 ? TCS_RESULT_BAD_PARAM : mssAdaptiveMatcherOpen(m, r->requestedId);
                    break;
            }
            if (result != TCS_RESULT_OK) return result;
            // The opener fills the record's slots; its own Open slot then starts the matcher.
            result = choose(m->Open, m);
            if (result == TCS_RESULT_OK) {
                ClientRecord* client = clientOf(m);
                // The FAR comes from the client's parameters, or 100000 when the record has no
                // client; what SetFAR returns does not change the item's status.
                if (m->SetFAR != nullptr) m->SetFAR(m, client != nullptr ? client->parameters[kParamFar] : 100000);
            } else if (m->Shutdown != nullptr) {
                // The opener's engine start and state would outlive the record freed at completion.
                m->Shutdown(m);
            }
            return result;
        }
        case MSS_OPCODE_CLOSE: {
            MatcherRecord* m = static_cast<MssCloseRequest*>(item->object)->matcher;
            // Close's result is ignored; the item's status is what Shutdown returns, or
            // TCS_RESULT_NOT_IMPLEMENTED without a Shutdown slot.
            if (m->Close != nullptr) m->Close(m);
            return choose(m->Shutdown, m);
        }
        case MSS_OPCODE_CHECK_QUALITY: {
            auto* r = static_cast<MssQualityRequest*>(item->object);
            if (r->matcher->CheckQuality == nullptr) return TCS_RESULT_NOT_IMPLEMENTED;
            return r->matcher->CheckQuality(r->matcher, r->image, &r->verdict);
        }
        case MSS_OPCODE_EXTRACT: {
            auto* r = static_cast<MssExtractRequest*>(item->object);
            if (r->matcher->Extract == nullptr) return TCS_RESULT_NOT_IMPLEMENTED;
            return r->matcher->Extract(r->matcher, r->image, &r->templ);
        }
        case MSS_OPCODE_ADD_IMAGE: {
            auto* r = static_cast<MssAddImageRequest*>(item->object);
            void* object = nullptr;
            // With a handle, the caller's existing template is fetched and extended; without one,
            // or when the fetch finds nothing, the matcher starts from null and may make a new
            // template.
            if (r->templateHandle != 0) tcsSafeEnrollTemplateHandleFetch(r->templateHandle, &object);
            r->templ = static_cast<EnrollTemplate*>(object);
            EnrollTemplate* const given = r->templ;
            // Adding an image can replace the features the matcher keeps as its probe, so no later
            // REUSE may trust them.
            r->matcher->keptProbeImage = nullptr;  // matcher 4 keeps the image's features as its probe
            uint32_t complete = 0;
            TcsResult result = r->matcher->AddImageToTemplate != nullptr
                                   ? r->matcher->AddImageToTemplate(r->matcher, r->image, &r->templ, &complete)
                                   : TCS_RESULT_NOT_IMPLEMENTED;
            // The caller's handle keeps its own record: one the matcher made in its place (matcher 1
            // hands out a new template at every third image) has no owner and would be lost.
            if (r->templateHandle != 0 && r->templ != given) {
                dropTemplate(r->matcher, r->templ);
                r->templ = given;
            }
            // Status mapping: OK with complete == 1 gives 400, OK otherwise 402, a rejected image
            // stays 200, and any other result becomes 401.
            if (result == TCS_RESULT_OK) return complete == 1 ? MSS_ENROLL_STATUS_COMPLETE : MSS_ENROLL_STATUS_MORE_IMAGES;
            if (result == MSS_RESULT_IMAGE_REJECTED) return MSS_RESULT_IMAGE_REJECTED;
            return MSS_ENROLL_STATUS_FAILED;
        }
        case MSS_OPCODE_MATCH_TEMPLATES: {
            auto* r = static_cast<MssMatchTemplatesRequest*>(item->object);
            if (r->matcher->Match == nullptr) return TCS_RESULT_NOT_IMPLEMENTED;
            return r->matcher->Match(r->matcher, r->a, r->b, r->result);
        }
        case MSS_OPCODE_MATCH_IMAGE: {
            auto* r = static_cast<MssMatchImageRequest*>(item->object);
            if (r->matcher->MatchImageToTemplates == nullptr) return TCS_RESULT_NOT_IMPLEMENTED;
            return matchImage(r);
        }
        default: {
            auto* r = static_cast<MssMatchImageExRequest*>(item->object);
            if (r->matcher->MatchImageToTemplatesExt == nullptr) return TCS_RESULT_NOT_IMPLEMENTED;
            r->matcher->keptProbeImage = nullptr;
            // The matcher writes its count into the payload: it never sees more buffers than were made.
            const uint32_t buffers = r->buffers;
            // The matcher reports in r->number how many results it filled; `buffers` is the count
            // taken before the call, which the matcher cannot change.
            TcsResult result = r->matcher->MatchImageToTemplatesExt(r->matcher, r->image, r->templates, r->count,
                                                                    &r->number, r->results);
            // Example: 5 buffers made and the matcher reports 7, so 5 is kept, both for the caller
            // and for the completion that turns buffers into handles.
            if (r->number > buffers) r->number = buffers;
            if (r->callerNumber != nullptr) *r->callerNumber = r->number;
            return result;
        }
    }
}

// Takes the record out of its client's matcher list under the client's lock; the lock result is
// reported so a caller can tell whether the unlink happened.
void unlinkFromClient(MatcherRecord* matcher, TcsResult* outLockResult) {
    ClientRecord* client = clientOf(matcher);
    TcsResult locked = client != nullptr ? palCriticalSectionAcquire(client->matcherLock) : TCS_RESULT_INVALID_HANDLE;
    if (outLockResult != nullptr) *outLockResult = locked;
    // When the client is missing or its lock fails, the record stays linked and nothing is
    // removed.
    if (locked != TCS_RESULT_OK) return;
    palListRemove(&matcher->links);
    palCriticalSectionRelease(client->matcherLock);
}

void completeOpen(WorkItem* item, TcsResult result) {
    auto* r = static_cast<MssOpenRequest*>(item->object);
    MatcherRecord* m = r->matcher;
    CompletionCallback callback = callbackOf(item);
    ClientRecord* client = clientOf(m);
    const bool opened = result == TCS_RESULT_OK;
    bool linked = false;
    // Only a successfully opened matcher is linked into its client's list, and only under the
    // client's matcher lock.
    if (result == TCS_RESULT_OK) {
        result = client != nullptr ? palCriticalSectionAcquire(client->matcherLock) : TCS_RESULT_NULL_CLIENT_HANDLE;
        if (result == TCS_RESULT_OK) {
            palListInsertTail(&client->matchers, &m->links);
            linked = true;
            palCriticalSectionRelease(client->matcherLock);
        }
    }
    uint64_t handle = 0;
    // A handle is made only when someone waits for it; without a callback the linked record gets
    // none.
    if (callback != nullptr) {
        if (result == TCS_RESULT_OK) {
            result = tcsSafeMatcherHandleCreate(m, &handle);
            if (result != TCS_RESULT_OK) handle = 0;
        }
    }
    // Any failure here (open, lock or handle creation) ends with the record unlinked and freed; an
    // open that itself failed was already shut down in runSlots.
    if (result != TCS_RESULT_OK) {
        if (linked) unlinkFromClient(m, nullptr);
        // Open succeeded but the matcher never became a handle: release what its adapter holds.
        if (opened && m->Shutdown != nullptr) {
            if (m->Close != nullptr) m->Close(m);
            m->Shutdown(m);
        }
        palRealFree(m);
    }
    // freePayload frees whatever matcher the open payload still points to, so the pointer must be
    // cleared now that the record is linked or gone.
    r->matcher = nullptr;  // linked and registered, or freed: no longer the item's
    if (callback != nullptr) callback(asPointer(handle), result, contextOf(item));
}

void completeClose(WorkItem* item) {
    auto* r = static_cast<MssCloseRequest*>(item->object);
    TcsResult locked;
    // The callback later receives the client lock's result as the close status.
    unlinkFromClient(r->matcher, &locked);
    // The record leaves with its handle even when nobody waits: a client's destroy queues its closes
    // without a callback, and the record would otherwise stay in the map unreachable.
    if (r->matcherHandle != 0) {
        // Destroying the handle releases the record with it; without a handle the record is freed
        // here, but only once it is out of the client's list.
        tcsSafeMatcherHandleDestroy(r->matcherHandle);
    } else if (locked == TCS_RESULT_OK) {
        palRealFree(r->matcher);
    }
    CompletionCallback callback = callbackOf(item);
    if (callback != nullptr) callback(nullptr, locked, contextOf(item));
}

// Frees a matcher item's payload with what the payload owns, and lets go of the records it held; the
// record of a never-completed open too.
void freePayload(uint32_t opcode, void* object) {
    // Also used for items still queued at shutdown, which never reached their completion; pointers
    // a completion took over are null by then.
    if (object == nullptr) return;
    switch (opcode) {
        // Non-null only for an open that never completed; completeOpen clears it.
        case MSS_OPCODE_OPEN: palRealFree(static_cast<MssOpenRequest*>(object)->matcher); break;
        case MSS_OPCODE_CHECK_QUALITY: mssHoldsRelease(&static_cast<MssQualityRequest*>(object)->holds); break;
        case MSS_OPCODE_EXTRACT: mssHoldsRelease(&static_cast<MssExtractRequest*>(object)->holds); break;
        case MSS_OPCODE_ADD_IMAGE: mssHoldsRelease(&static_cast<MssAddImageRequest*>(object)->holds); break;
        case MSS_OPCODE_MATCH_TEMPLATES: {
            auto* r = static_cast<MssMatchTemplatesRequest*>(object);
            _tcsMatchResultFree(r->result);
            mssHoldsRelease(&r->holds);
            break;
        }
        case MSS_OPCODE_MATCH_IMAGE: {
            auto* r = static_cast<MssMatchImageRequest*>(object);
            _tcsMatchResultFree(r->result);
            palRealFree(r->templates);
            mssHoldsRelease(&r->holds);
            break;
        }
        case MSS_OPCODE_MATCH_IMAGE_EX: {
            auto* r = static_cast<MssMatchImageExRequest*>(object);
            // Every one of the buffers made is walked, not only the count the matcher reported.
            if (r->results != nullptr) {
                // Slots a handle took are null.
                for (uint32_t i = 0; i < r->buffers; ++i) _tcsMatchResultFree(r->results[i]);
            }
            palRealFree(r->results);
            palRealFree(r->templates);
            mssHoldsRelease(&r->holds);
            break;
        }
        default: break;
    }
    palRealFree(object);
}

// Completion of a match: the result buffer becomes a handle's, or is freed.
void completeMatch(WorkItem* item, TcsResult result, MatchResult*& buffer) {
    CompletionCallback callback = callbackOf(item);
    uint64_t handle = 0;
    // The result buffer is handed over only on success with a waiting caller; then the handle owns
    // it and the reference is cleared.
    if (callback != nullptr && result == TCS_RESULT_OK) {
        result = tcsSafeMatchResultsHandleCreate(buffer, &handle);
        if (result == TCS_RESULT_OK) {
            buffer = nullptr;
        } else {
            handle = 0;
        }
    }
    // The buffer is taken by reference so that the payload's own pointer ends up null and
    // freePayload does not free it a second time.
    _tcsMatchResultFree(buffer);
    buffer = nullptr;
    if (callback != nullptr) callback(asPointer(handle), result, contextOf(item));
}

// Returns false when the item must be tried again on a later visit.
bool complete(WorkItem* item) {
    // The status saved by the first visit, or the failure code set then.
    TcsResult result = resultOf(item);
    CompletionCallback callback = callbackOf(item);
    switch (item->type) {
        case MSS_OPCODE_OPEN: completeOpen(item, result); break;
        case MSS_OPCODE_CLOSE: completeClose(item); break;
        case MSS_OPCODE_CHECK_QUALITY: {
            auto* r = static_cast<MssQualityRequest*>(item->object);
            // The quality verdict is handed to the callback as a pointer-sized value, not as an
            // address.
            if (callback != nullptr) callback(asPointer(r->verdict), result, contextOf(item));
            break;
        }
        case MSS_OPCODE_EXTRACT: {
            auto* r = static_cast<MssExtractRequest*>(item->object);
            uint64_t handle = 0;
            // A handle is made only for a waiting caller; on success the handle owns the template
            // and the payload forgets it.
            if (callback != nullptr && result == TCS_RESULT_OK && r->templ != nullptr) {
                result = tcsSafeEnrollTemplateHandleCreate(r->templ, &handle);
                if (result == TCS_RESULT_OK) r->templ = nullptr;
            }
            // A template no handle took is released here, so an extract without a callback does
            // not keep it.
            dropTemplate(r->matcher, r->templ);
            if (callback != nullptr) callback(asPointer(handle), result, contextOf(item));
            break;
        }
        case MSS_OPCODE_ADD_IMAGE: {
            auto* r = static_cast<MssAddImageRequest*>(item->object);
            uint64_t handle = r->templateHandle;
            // A caller who had no template gets one made into a handle unless the status is 401;
            // if that creation fails, its code replaces the enroll status.
            if (result != MSS_ENROLL_STATUS_FAILED && handle == 0 && r->templ != nullptr) {
                TcsResult made = tcsSafeEnrollTemplateHandleCreate(r->templ, &handle);
                if (made != TCS_RESULT_OK) {
                    result = made;
                    handle = 0;
                } else {
                    r->templ = nullptr;
                }
            }
            // A template made for a caller that had none and gets none would be lost.
            if (r->templateHandle == 0) dropTemplate(r->matcher, r->templ);
            // The callback gets the caller's own template handle, a new handle, or 0.
            if (callback != nullptr) callback(asPointer(handle), result, contextOf(item));
            break;
        }
        case MSS_OPCODE_MATCH_TEMPLATES:
            completeMatch(item, result, static_cast<MssMatchTemplatesRequest*>(item->object)->result);
            break;
        case MSS_OPCODE_MATCH_IMAGE: {
            auto* r = static_cast<MssMatchImageRequest*>(item->object);
            completeMatch(item, result, r->result);
            palRealFree(r->templates);
            r->templates = nullptr;
            break;
        }
        default: {
            auto* r = static_cast<MssMatchImageExRequest*>(item->object);
            auto exCallback = reinterpret_cast<MatchResultsExCallback>(uintptr_t(item->parameter1));
            uint64_t* handles = nullptr;
            // Handle arrays are built only for a waiting callback and a successful match.
            if (exCallback != nullptr && result == TCS_RESULT_OK) {
                // One slot more than the count, all zeroed, so the entry after the last handle
                // reads 0.
                handles = static_cast<uint64_t*>(palRealMalloc(uint32_t(sizeof(uint64_t)) * (r->number + 1)));
                // Returning false keeps the item at kFinished with its payload, so the completion
                // is tried again on a later visit.
                if (handles == nullptr) return false;
                std::memset(handles, 0, sizeof(uint64_t) * (r->number + 1));
                for (uint32_t i = 0; i < r->number; ++i) {
                    result = tcsSafeMatchResultsHandleCreate(r->results[i], &handles[i]);
                    // A buffer a handle took is nulled here so freePayload skips it.
                    if (result == TCS_RESULT_OK) r->results[i] = nullptr;
                }
            }
            // The handle array belongs to the callback; buffers no handle took go with the payload.
            if (exCallback != nullptr) {
                // The handle array is passed to the callback and not freed here.
                if (handles == nullptr) {
                    exCallback(nullptr, r->number, result, contextOf(item));
                } else {
                    exCallback(handles, r->number, result, contextOf(item));
                }
            }
            break;
        }
    }
    return true;
}

// A matcher handle released with tcsHandleDestroy while its matcher is open goes through a close:
// freeing the record at once would leave it linked in its client's list.
uint32_t closeLinkedMatcher(uint64_t handle, void* object, TcsResult* outResult) {
    auto* matcher = static_cast<MatcherRecord*>(object);
    // The closing flag is read atomically because a close item may be setting it on another
    // thread.
    if (__atomic_load_n(&matcher->closing, __ATOMIC_ACQUIRE) != 0) {
        *outResult = TCS_RESULT_SENSOR_CLOSE_IN_PROCESS;  // its close item still holds the record
        return 1;
    }
    *outResult = tcsMatcherClose(handle);
    // Both paths report 1 and leave their outcome in *outResult: either close-in-process or the
    // result of queueing a close.
    return 1;
}

}  // namespace

extern "C" {

void mssHoldsRelease(MssHolds* holds) {
    // Each held template is released, then the array is freed and the struct zeroed, so a second
    // call walks no templates.
    if (holds == nullptr) return;
    _tcsSafeHandleRelease(TCS_HANDLE_TYPE_IMAGE, holds->image);
    for (uint32_t i = 0; holds->templates != nullptr && i < holds->count; ++i) {
        _tcsSafeHandleRelease(TCS_HANDLE_TYPE_ENROLL_TEMPLATE, holds->templates[i]);
    }
    palRealFree(holds->templates);
    *holds = MssHolds{};
}

TcsResult mssSubsystemStartup(MssSubsystem** outSubsystem, PalEvent* wakeEvent) {
    // The out pointer is cleared before anything can fail, so the caller never sees a stale
    // subsystem.
    if (outSubsystem == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outSubsystem = nullptr;
    auto* subsystem = static_cast<MssSubsystem*>(palRealMalloc(sizeof(MssSubsystem)));
    if (subsystem == nullptr) return TCS_RESULT_INVALID;
    // Zero-filled so that shutdown after a partial start sees null locks and skips freeing them.
    std::memset(subsystem, 0, sizeof(*subsystem));
    TcsResult result = palWorkListInitialize(&subsystem->workList, wakeEvent);
    if (result == TCS_RESULT_OK) result = palCriticalSectionInitialize(&subsystem->matcherLock);
    if (result == TCS_RESULT_OK) result = palCriticalSectionInitialize(&subsystem->resultLock);
    if (result != TCS_RESULT_OK) {
        // A failed start goes through the normal shutdown to undo whatever was set up.
        mssSubsystemShutdown(subsystem);
        return result;
    }
    _tcsTemplateRegisterCleanups();
    // From here on, a matcher handle destroyed directly goes through closeLinkedMatcher instead of
    // freeing its record.
    _tcsSafeHandleSetOwnerDestroy(TCS_HANDLE_TYPE_MATCHER, closeLinkedMatcher);
    *outSubsystem = subsystem;
    return TCS_RESULT_OK;
}

TcsResult mssSubsystemShutdown(MssSubsystem* subsystem) {
    // Queued items are dropped without running: their callbacks are never called, their payloads
    // and holds are released.
    if (subsystem == nullptr) return TCS_RESULT_INVALID_HANDLE;
    // Items still queued are not run; their payloads are released.
    while (!palListIsEmpty(&subsystem->workList.links)) {
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(subsystem->workList.links.next);
        palListRemove(&item->links);
        freePayload(item->type, item->object);
        palWorkItemDestroy(item);
    }
    if (subsystem->matcherLock != nullptr) palCriticalSectionFree(subsystem->matcherLock);
    if (subsystem->resultLock != nullptr) palCriticalSectionFree(subsystem->resultLock);
    palWorkListUninitialize(&subsystem->workList);
    palRealFree(subsystem);
    return TCS_RESULT_OK;
}

TcsResult mssSubsystemService(MssSubsystem* subsystem, uint32_t budgetMs, uint32_t* nextWaitMs) {
    // The wait hint is zeroed first so every early return leaves it defined.
    if (nextWaitMs != nullptr) *nextWaitMs = 0;
    if (subsystem == nullptr) return TCS_RESULT_INVALID_HANDLE;
    WorkList* list = &subsystem->workList;
    // Tick arithmetic is unsigned, so the budget check still holds across a counter wrap.
    const uint32_t start = palGetTickCount();
    if (palCriticalSectionAcquire(list->listLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    uint32_t queued = 0;
    // Items are taken from the head and put back at the tail, so the count taken here limits one
    // call to a single pass over what was queued.
    for (PalListEntry* e = list->links.next; e != &list->links; e = e->next) ++queued;
    palCriticalSectionRelease(list->listLock);
    // An empty list reports TCS_RESULT_NO_WORK_ITEMS without touching the budget.
    if (queued == 0) return TCS_RESULT_NO_WORK_ITEMS;

    bool putBack = false;
    bool outOfTime = false;
    uint32_t wake = 0;
    for (uint32_t visit = 0; visit < queued; ++visit) {
        // Example: budgetMs 20 and 25 ms elapsed stops the pass before the next item and marks
        // outOfTime; a budget of 0 still allows the first visit when no tick has passed.
        if (palGetTickCount() - start > budgetMs) {
            outOfTime = true;
            break;
        }
        if (palCriticalSectionAcquire(list->listLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
        if (palListIsEmpty(&list->links)) {
            palCriticalSectionRelease(list->listLock);
            break;
        }
        // The item is unlinked under the list lock and then run without it, so matcher calls never
        // hold the list lock.
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(list->links.next);
        palListRemove(&item->links);
        palCriticalSectionRelease(list->listLock);

        // Every item goes back to the tail unless its completion finished it.
        bool requeue = true;
        if (item->type <= kLastOpcode) {
            switch (stepOf(item)) {
                case kNotStarted: {
                    // The step is advanced before the slot runs, so whatever the slot returns, the
                    // next visit goes to the completion.
                    setStep(item, kFinished);
                    TcsResult result = runSlots(item);
                    setResult(item, result);
                    // For add-image only status 401 counts as failure; a rejected image (200) or a
                    // more-images status completes in the usual two visits.
                    bool failed = item->type == MSS_OPCODE_ADD_IMAGE ? result == MSS_ENROLL_STATUS_FAILED
                                                                     : result != TCS_RESULT_OK;
                    if (failed) setStep(item, kFailed);
                    break;
                }
                // A failed item is only moved on here: it completes on its third visit.
                case kFailed: setStep(item, kFinished); break;
                default:
                    // Only a completion that returns true frees the payload and destroys the item;
                    // false leaves it queued for another try.
                    if (complete(item)) {
                        freePayload(item->type, item->object);
                        item->object = nullptr;
                        palWorkItemDestroy(item);
                        requeue = false;
                    }
                    break;
            }
        }
        // Items put back are also checked for the wake time.
        if (!requeue) continue;
        if (palCriticalSectionAcquire(list->listLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
        palListInsertTail(&list->links, &item->links);
        palCriticalSectionRelease(list->listLock);
        // Run state 1 marks an item waiting on its timeout: what is left of its time is worked out
        // for the wake hint, and any other run state counts as work still pending.
        if (runState(item) == 1) {
            uint32_t elapsed = palGetTickCount() - item->baseTick;
            // Example: remainingMs 5000 with 1200 ms elapsed leaves 3800; the smallest nonzero
            // time left over all such items becomes the wake hint.
            uint32_t left = elapsed < item->remainingMs ? item->remainingMs - elapsed : 0;
            if (left != 0 && (wake == 0 || left < wake)) wake = left;
        } else {
            putBack = true;
        }
    }

    if (palCriticalSectionAcquire(list->listLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    // OK means the list still holds items that were put back or not reached for lack of time;
    // otherwise the caller is told there is no work.
    bool pending = !palListIsEmpty(&list->links) && (putBack || outOfTime);
    palCriticalSectionRelease(list->listLock);
    if (nextWaitMs != nullptr) *nextWaitMs = wake;
    return pending ? TCS_RESULT_OK : TCS_RESULT_NO_WORK_ITEMS;
}

// The debug getters always report 0.
TcsResult mssGetDbgFlags(uint32_t* flags) {
    if (flags == nullptr) return TCS_RESULT_NULL_POINTER;
    *flags = 0;
    return TCS_RESULT_OK;
}
TcsResult mssGetDbgSystems(uint32_t* systems) {
    if (systems == nullptr) return TCS_RESULT_NULL_POINTER;
    *systems = 0;
    return TCS_RESULT_OK;
}
// The debug setters accept any value and store nothing.
TcsResult mssSetDbgFlags(uint32_t) { return TCS_RESULT_OK; }
TcsResult mssSetDbgSystems(uint32_t) { return TCS_RESULT_OK; }

}  // extern "C"
