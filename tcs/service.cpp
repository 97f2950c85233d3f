// Service thread and service loop: the stage rotation, the core work list and its dispatch, and the
// wait and hand-off of every synchronous call.
#include "tcs/core.h"

#include "platform/clock.h"
#include "platform/memory.h"
#include "tcs/handle_map.h"
#include "tcs/sensorctl/engine/scs_internal.h"

#include <chrono>
#include <cstring>

namespace {

// The time budget for each service-thread pass and for each pass that a waiting caller runs itself
// when there is no service thread.
constexpr uint32_t kPassBudgetMs = 500;
// The wait between passes when no stage asked for a shorter one.
constexpr uint32_t kIdleWaitMs = 250;
constexpr uint32_t kFastWaitMs = 1;
constexpr uint32_t kStages = 4;
// With four stages, this ends a pass once a whole rotation in a row has reported no work.
constexpr uint32_t kIdleStagesEndingPass = 4;
// The pacing check runs once more than this many stage visits have happened. If kPacingMinMs or
// less has passed since the last check, the pass sleeps 1 ms.
constexpr uint32_t kPacingVisits = 99;
constexpr uint32_t kPacingMinMs = 5;
// How long each poll of a synchronous caller's event lasts. Between polls the caller may run the
// service itself.
constexpr uint32_t kWaitPollMs = 2;
// The time-out for queued suspend and resume items, and for the synchronous waits on them.
constexpr uint32_t kSyncItemTimeoutMs = 5000;

bool hasServiceThread(const CoreSubsystem* stack) { return (stack->flags & TCS_START_NO_SERVICE_THREAD) == 0; }

// The thread id is 0 until tcsServiceThread publishes it. Until then no caller counts as the
// service thread, so tcsService does nothing.
bool onServiceThread(CoreSubsystem* stack) {
    PalThreadHandle thread = __atomic_load_n(&stack->thread, __ATOMIC_ACQUIRE);
    return thread != 0 && palIsCurrentThread(thread, nullptr);
}

// A value of 0 means "no wait asked for", so it never replaces a real wait. Example: from 0,
// offering 30 gives 30; offering 10 then gives 10; offering 0 keeps 10.
void keepSmallerWait(uint32_t& running, uint32_t offered) {
    if (offered != 0 && (running == 0 || offered < running)) running = offered;
}

// Type 6: the clock starts on the first visit; the item waits until the cached identification
// context expires, then it is dropped with its id copy.
bool runIdentifyContextExpiry(WorkItem* item) {
    // A zero base tick marks the first visit. The tick is recorded and the item is requeued
    // without any time check.
    if (item->baseTick == 0) {
        item->baseTick = palGetTickCount();
        item->timerKind = 0;
        return false;
    }
    // Until the time-out passes, the item is marked waiting. coreStage then reads its remainingMs
    // as a wait instead of counting it as busy work.
    if (palWorkItemIsTimeout(item) == 0) {
        *tcsItemState(item) = TCS_ITEM_WAITING;
        return false;
    }
    // Returning true makes dispatch destroy the item. Clearing the pointer keeps the freed object
    // from being reached through the item again.
    palRealFree(item->object);
    item->object = nullptr;
    return true;
}

// An ownership item cancelled by its timed-out caller still holds its request; a suspend item, the
// round of requests it waits for; an open, its record and its count in its client.
void discardRequest(WorkItem* item) {
    // Called for every item that coreStage destroys. Types not named here need no clean-up.
    if (item->type == TCS_ITEM_SET_OWNERSHIP || item->type == TCS_ITEM_SET_OWNERSHIP_BRELLOW ||
        item->type == TCS_ITEM_RESET_OWNERSHIP) {
        tcsOwnershipItemDiscard(item);
    } else if (item->type == TCS_ITEM_PREPARE_SUSPEND) {
        tcsPrepareForSuspendDiscard(item);
    } else if (item->type == TCS_ITEM_SENSOR_OPEN) {
        tcsSensorOpenDiscard(item);
    }
}

enum class Outcome { Destroy, Requeue };

// Step-machine types share the single call after the switch. The other types are handled inside
// the switch and choose their own outcome.
Outcome dispatch(WorkItem* item) {
    TcsStepMachine machine = nullptr;
    switch (item->type) {
        case TCS_ITEM_CLIENT_CREATE: machine = tcsClientCreateStep; break;
        case TCS_ITEM_CLIENT_DESTROY: machine = tcsClientDestroyStep; break;
        case TCS_ITEM_SENSOR_OPEN: machine = tcsSensorOpenStep; break;
        case TCS_ITEM_SENSOR_CLOSE: machine = tcsSensorCloseStep; break;
        // The reattach handler's state is not consulted: the item is marked done and destroyed
        // after one visit.
        case TCS_ITEM_SENSOR_REATTACH:
            tcsSensorReattachItem(item);
            *tcsItemState(item) = TCS_ITEM_DONE;
            return Outcome::Destroy;
        // These handlers are run once, and their item is destroyed whatever state they leave
        // behind.
        case TCS_ITEM_VERIFY_EFI:
            tcsWITVerifyAndUpdateEFI(item);
            return Outcome::Destroy;
        case TCS_ITEM_RESET_OWNERSHIP:
            tcsWITResetOwnership(item);
            return Outcome::Destroy;
        case TCS_ITEM_CACHED_VERSION:
            tcsWITGetCachedVersion(item);
            return Outcome::Destroy;
        case TCS_ITEM_SET_OWNERSHIP:
            tcsWITSetOwnership(item);
            // A set-ownership item stays queued and is revisited each pass until its handler marks
            // it done.
            return *tcsItemState(item) == TCS_ITEM_DONE ? Outcome::Destroy : Outcome::Requeue;
        case TCS_ITEM_PREPARE_SUSPEND: machine = tcsPrepareForSuspendStep; break;
        case TCS_ITEM_PREPARE_RESUME:
            tcsPrepareForResumeItem(item);
            return Outcome::Destroy;
        case TCS_ITEM_IDENTIFY_CONTEXT_EXPIRY:
            return runIdentifyContextExpiry(item) ? Outcome::Destroy : Outcome::Requeue;
        default:
            return Outcome::Requeue;  // type 8 and unknown types wait for their caller's time-out
    }
    // The machine is driven with no handle and the service result code. Only the state it leaves
    // behind decides whether the item is kept.
    machine(nullptr, TCS_RESULT_SERVICE, item);
    return *tcsItemState(item) == TCS_ITEM_DONE ? Outcome::Destroy : Outcome::Requeue;
}

TcsResult coreStage(CoreSubsystem* stack, uint32_t budgetMs, uint32_t* nextWaitMs) {
    WorkList* list = &stack->workList;
    // Held across every handler (it is recursive): handlers may queue core items.
    if (palCriticalSectionAcquire(list->listLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    uint32_t count = 0;
    // Only the items present now are visited, each once. Example: for [A,B,C] where A is requeued
    // and A's handler queues D, the list becomes [B,C,D,A]. The pass stops after C, so D and A
    // wait for the next pass.
    for (PalListEntry* e = list->links.next; e != &list->links; e = e->next) ++count;
    if (count == 0) {
        palCriticalSectionRelease(list->listLock);
        return TCS_RESULT_NO_WORK_ITEMS;
    }
    uint32_t began = palGetTickCount();
    bool busy = false;
    uint32_t wait = 0;
    // Destroyed items shrink the list, so the emptiness check can end the loop before count
    // visits.
    for (uint32_t i = 0; i < count && !palListIsEmpty(&list->links); ++i) {
        // Unsigned subtraction keeps the elapsed time correct across a tick wrap.
        if (palGetTickCount() - began > budgetMs) {
            busy = true;
            break;
        }
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(list->links.next);
        palListRemove(&item->links);
        // An item already marked done, for example by _tcsCompleteWorkItem, is destroyed without
        // being dispatched.
        if (*tcsItemState(item) == TCS_ITEM_DONE || dispatch(item) == Outcome::Destroy) {
            discardRequest(item);
            palWorkItemDestroy(item);
            continue;
        }
        palListInsertTail(&list->links, &item->links);
        // A waiting item offers its remaining time as the next wait. Any other requeued state
        // means the work list still needs prompt service.
        if (*tcsItemState(item) == TCS_ITEM_WAITING) {
            keepSmallerWait(wait, item->remainingMs);
        } else {
            busy = true;
        }
    }
    palCriticalSectionRelease(list->listLock);
    *nextWaitMs = wait;
    // NO_WORK_ITEMS is returned when only waiting items are left. tcsService counts that result
    // toward ending the pass early.
    return busy ? TCS_RESULT_OK : TCS_RESULT_NO_WORK_ITEMS;
}

TcsResult runStage(CoreSubsystem* stack, uint32_t stage, uint32_t budgetMs, uint32_t* nextWaitMs) {
    switch (stage) {
        // Stage 0 is the core work list. tcsService takes stage modulo 4, so the default case only
        // ever receives stage 3.
        case 0: return coreStage(stack, budgetMs, nextWaitMs);
        case 1: return scsSubsystemService(stack->sensorControl, budgetMs, nextWaitMs);
        case 2: return idsSubsystemService(stack->imaging, budgetMs, nextWaitMs);
        default: return mssSubsystemService(stack->matching, budgetMs, nextWaitMs);
    }
}

// Adapts the suspend request to the start signature that _tcsSyncCall expects. The record becomes
// the completion's context.
TcsResult startSuspend(CompletionCallback callback, SyncWaitRecord* record, void* stack) {
    return tcsPrepareForSuspendAsync(static_cast<CoreSubsystem*>(stack), callback, record);
}

TcsResult startResume(CompletionCallback callback, SyncWaitRecord* record, void* stack) {
    return tcsPrepareForResumeAsync(static_cast<CoreSubsystem*>(stack), callback, record);
}

}  // namespace

extern "C" {

// Fast-poll mode always waits 1 ms. Otherwise the loop waits for the smallest wait the last pass
// reported, or 250 ms when none was reported.
uint32_t _tcsServiceThreadWaitMs(const CoreSubsystem* stack, uint32_t lastNextWaitMs) {
    if ((stack->flags & TCS_START_FAST_POLL) != 0) return kFastWaitMs;
    return lastNextWaitMs != 0 ? lastNextWaitMs : kIdleWaitMs;
}

uint32_t tcsServiceThread(void* argument) {
    auto* stack = static_cast<CoreSubsystem*>(argument);
    // The id is published before the first pass, so the thread check in tcsService accepts this
    // thread from then on.
    __atomic_store_n(&stack->thread, palCurrentThreadId(), __ATOMIC_RELEASE);
    uint32_t nextWait = 0;
    for (;;) {
        uint32_t wait = _tcsServiceThreadWaitMs(stack, nextWait);
        palEventWaitFor(stack->workList.wakeEvent, wait);  // a timed-out wait is the normal case
        // The stop flag is read only after the wait returns. A stop is therefore seen at most one
        // wait later, or at once if the wake event is also set.
        if (__atomic_load_n(&stack->stop, __ATOMIC_ACQUIRE) == 1) break;
        // Cleared before each pass, so a pass that reports no wait falls back to the idle wait.
        nextWait = 0;
        tcsService(stack, kPassBudgetMs, &nextWait);
    }
    // Signalled once, after the loop has ended and no further pass will run.
    palEventSet(stack->exitEvent);
    return 0;
}

TcsResult tcsService(CoreSubsystem* stack, uint32_t budgetMs, uint32_t* nextWaitMs) {
    if (stack == nullptr) return TCS_RESULT_INVALID_HANDLE;
    // When a service thread exists, calls from any other thread return OK and do nothing.
    if (hasServiceThread(stack) && !onServiceThread(stack)) return TCS_RESULT_OK;
    uint32_t start = palGetTickCount();
    uint32_t lastCheck = palGetAccurateTickCount();
    // A budget that is zero, or negative when read as signed (0x80000000 and above), only wakes
    // the service thread.
    if (int32_t(budgetMs) <= 0) {
        palEventSet(stack->workList.wakeEvent);
        if (nextWaitMs != nullptr) *nextWaitMs = 0;
        return TCS_RESULT_OK;
    }
    uint32_t remaining = budgetMs;
    uint32_t running = 0;
    uint32_t idle = 0;
    uint32_t visits = 0;
    for (;;) {
        // The rotation lives in the record, so a pass starts where the previous one stopped.
        uint32_t stage = stack->stage;
        stack->stage = (stage + 1) % kStages;
        uint32_t stageWait = 0;
        // Each stage may use all the time left in the pass, not an equal share of it.
        TcsResult result = runStage(stack, stage, remaining, &stageWait);
        if (++visits > kPacingVisits) {
            uint32_t now = palGetAccurateTickCount();
            // Keeps a run of stages that each return at once from spinning. Example: 100 visits
            // within 5 ms trigger a 1 ms sleep.
            if (now - lastCheck <= kPacingMinMs) palSleep(1);
            visits = 0;
            lastCheck = now;
        }
        keepSmallerWait(running, stageWait);
        // Any stage that reports work resets the count. Four idle stages in a row end the pass
        // early, without setting the wake event.
        idle = result == TCS_RESULT_OK ? 0 : idle + 1;
        if (idle >= kIdleStagesEndingPass) {
            if (nextWaitMs != nullptr) *nextWaitMs = running;
            return TCS_RESULT_OK;
        }
        // The time left is computed as signed so that an overrun turns negative. Example: start
        // 1000, budget 500, now 1600 gives -100, and the pass stops.
        int32_t left = int32_t(start + budgetMs - palGetTickCount());
        if (left < 1) break;
        remaining = uint32_t(left);
    }
    // The budget ran out while work was pending. Setting the event makes the service thread's next
    // wait return at once.
    palEventSet(stack->workList.wakeEvent);
    if (nextWaitMs != nullptr) *nextWaitMs = running;
    return TCS_RESULT_OK;
}

// Any wait result other than a time-out is passed back unchanged. With timeoutMs 0, exactly one 2
// ms poll is made. Without a service thread, the caller runs the service between polls, so the
// work that sets the event still gets done.
TcsResult _tcsSubsystemWaitForResponse(CoreSubsystem* stack, PalEvent* event, uint32_t timeoutMs) {
    uint32_t start = palGetTickCount();
    for (;;) {
        TcsResult result = palEventWaitFor(event, kWaitPollMs);
        if (result != TCS_RESULT_TIMEOUT) return result;
        if (palGetTickCount() - start >= timeoutMs) return TCS_RESULT_TIMEOUT;
        if (stack != nullptr && !hasServiceThread(stack)) tcsService(stack, kPassBudgetMs, nullptr);
    }
}

// Only the first matching item is marked done. coreStage destroys it, and runs discardRequest for
// it, on its next visit. OK is returned even when nothing matches.
TcsResult _tcsCompleteWorkItem(WorkList* list, uint32_t type) {
    if (list == nullptr) return TCS_RESULT_BAD_PARAM;
    TcsResult locked = palCriticalSectionAcquire(list->listLock);
    if (locked != TCS_RESULT_OK) return locked;
    for (PalListEntry* e = list->links.next; e != &list->links; e = e->next) {
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(e);
        // An open whose first request went on is named by that request, which finishes it: dropped,
        // it was freed under the request, and its client's destroy waited for it for ever.
        if (item->type == TCS_ITEM_SENSOR_OPEN && *tcsItemStep(item) != 0) continue;
        if (item->type == type) {
            *tcsItemState(item) = TCS_ITEM_DONE;
            break;
        }
    }
    palCriticalSectionRelease(list->listLock);
    return TCS_RESULT_OK;
}

TcsResult _tcsCancelOperation(uint32_t target, ClientRecord* client, uint32_t type) {
    TcsResult result = tcsClientValidate(client);
    if (result != TCS_RESULT_OK) return result;
    // Target 1 is the database and target 2 is the core work list. Any other target is accepted
    // and ignored.
    if (target == 1) return dssCancelRequest(client->stack->database, type);
    if (target == 2) return _tcsCompleteWorkItem(&client->stack->workList, type);
    return TCS_RESULT_OK;
}

TcsResult tcsCancelOperation(uint32_t target, TcsHandle handle, uint32_t type) {
    // Only the low 16 bits of target select the subsystem.
    return _tcsCancelOperation(target & 0xFFFF, HeldClient(handle), type);
}

TcsResult _tcsQueueCoreItem(CoreSubsystem* stack, uint32_t type, uint32_t timeoutMs, void* object,
                            CompletionCallback callback, void* context) {
    if (stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    // The callback and context are widened to 64-bit words when they are stored in the item.
    return palWorkItemEnqueue(&stack->workList, type, timeoutMs, object, uint64_t(uintptr_t(callback)),
                              uint64_t(uintptr_t(context)), 1, nullptr);
}

// The completion for synchronous calls. It stores the status and, on success only, writes the
// handle to the caller's output slot. It then wakes the waiter.
TcsResult _tcsGenericCB(void* handle, TcsResult status, void* context) {
    auto* record = static_cast<SyncWaitRecord*>(context);
    if (record == nullptr) return TCS_RESULT_OK;
    // Exactly one side frees the record: whichever exchange comes second sees the other's mark.
    uint32_t previous = __atomic_exchange_n(&record->status, status, __ATOMIC_ACQ_REL);
    // The waiter stored TIMEOUT and has left, so the record and its event are freed here.
    if (previous == TCS_RESULT_TIMEOUT) {
        palEventFree(record->event);
        palRealFree(record);
        return TCS_RESULT_INVALID;
    }
    if (status == TCS_RESULT_OK && record->out != nullptr) {
        *static_cast<TcsHandle*>(record->out) = TcsHandle(uintptr_t(handle));
    }
    palEventSet(record->event);
    return TCS_RESULT_OK;
}

TcsResult _tcsSyncCall(CoreSubsystem* stack, uint32_t timeoutMs, TcsResult noMemory, void* out, TcsSyncStart start,
                       void* argument) {
    return _tcsSyncCallEnding(stack, timeoutMs, noMemory, out, start, argument, nullptr, 0);
}

TcsResult _tcsSyncCallEnding(CoreSubsystem* stack, uint32_t timeoutMs, TcsResult noMemory, void* out,
                             TcsSyncStart start, void* argument, void (*giveUp)(void*), uint32_t graceMs) {
    auto* record = static_cast<SyncWaitRecord*>(palRealMalloc(sizeof(SyncWaitRecord)));
    // A failed allocation returns the code the caller chose for it.
    if (record == nullptr) return noMemory;
    std::memset(record, 0, sizeof(*record));
    record->status = TCS_SYNC_PENDING;
    record->out = out;
    record->event = palEventAlloc(0, 0, nullptr);
    if (record->event == nullptr) {
        palRealFree(record);
        return TCS_RESULT_EVENT_CREATION_FAILED;
    }
    // If start fails, the wait is skipped and the start's result is returned after the record is
    // freed.
    TcsResult result = start(_tcsGenericCB, record, argument);
    if (result == TCS_RESULT_OK) {
        result = _tcsSubsystemWaitForResponse(stack, record->event, timeoutMs);
        if (result == TCS_RESULT_TIMEOUT && giveUp != nullptr) {
            // Ended, and seen to end: returned while it still ran, the caller's next call of it was
            // refused as busy.
            // The grace is real time: the operation's own end may wait on a clock a test holds.
            giveUp(argument);
            // If the operation signals within the grace period, its record is freed here. The call
            // still reports TIMEOUT.
            const auto graceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
            while (std::chrono::steady_clock::now() < graceEnd) {
                // Waited as the call waited, looking at the clock (a test's person moves it then).
                if (_tcsSubsystemWaitForResponse(stack, record->event, 0) != TCS_RESULT_OK) {
                    // Without a service thread, the service is run here so the ended operation can
                    // reach its completion.
                    if (stack != nullptr && !hasServiceThread(stack)) tcsService(stack, kPassBudgetMs, nullptr);
                    continue;
                }
                palEventFree(record->event);
                palRealFree(record);
                return TCS_RESULT_TIMEOUT;
            }
        }
        if (result == TCS_RESULT_OK) {
            // The status that _tcsGenericCB stored.
            result = __atomic_load_n(&record->status, __ATOMIC_ACQUIRE);
        } else {
            // Giving up: the record passes to the late completion unless it has already claimed it,
            // in which case its signal is moments away and the record stays ours. Earlier releases
            // freed the event here while the late callback freed record and event again.
            uint32_t previous = __atomic_exchange_n(&record->status, TCS_RESULT_TIMEOUT, __ATOMIC_ACQ_REL);
            // The completion has not run yet, so the record now belongs to it and is not touched
            // again here.
            if (previous == TCS_SYNC_PENDING) return result;
            palEventWaitFor(record->event, PAL_INFINITE);
            // The operation's own status is returned instead of TIMEOUT.
            result = previous;
        }
    }
    palEventFree(record->event);
    palRealFree(record);
    return result;
}

TcsResult tcsPrepareForSuspendAsync(CoreSubsystem* stack, CompletionCallback callback, void* context) {
    if (stack == nullptr) return TCS_RESULT_NULL_STACK_SUSPEND;
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    // The stack itself is the item's object. The item times out after kSyncItemTimeoutMs.
    return _tcsQueueCoreItem(stack, TCS_ITEM_PREPARE_SUSPEND, kSyncItemTimeoutMs, stack, callback, context);
}

TcsResult tcsPrepareForResumeAsync(CoreSubsystem* stack, CompletionCallback callback, void* context) {
    if (stack == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (callback == nullptr) return TCS_RESULT_NULL_POINTER;
    return _tcsQueueCoreItem(stack, TCS_ITEM_PREPARE_RESUME, kSyncItemTimeoutMs, stack, callback, context);
}

TcsResult tcsPrepareForSuspend(CoreSubsystem* stack) {
    if (stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    // Sensor control's state is changed before the core item is queued.
    scsChangeStateToSuspend(stack->sensorControl);
    TcsResult result = _tcsSyncCall(stack, kSyncItemTimeoutMs, TCS_RESULT_INVALID, nullptr, startSuspend, stack);
    if (result == TCS_RESULT_TIMEOUT) {
        // Image acquisition's abort item (5) has no list the core can reach yet: it ends by its own time-out.
        _tcsCompleteWorkItem(&stack->sensorControl->workList, scsWitIdSystemPrepareForSuspend);
        // Both suspend items are marked done so that each list drops them on its next pass.
        _tcsCompleteWorkItem(&stack->workList, TCS_ITEM_PREPARE_SUSPEND);
    }
    return result;
}

TcsResult tcsPrepareForResume(CoreSubsystem* stack) {
    if (stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    TcsResult result = _tcsSyncCall(stack, kSyncItemTimeoutMs, TCS_RESULT_INVALID, nullptr, startResume, stack);
    // On a time-out the leftover resume item is marked done so that coreStage drops it.
    if (result == TCS_RESULT_TIMEOUT) _tcsCompleteWorkItem(&stack->workList, TCS_ITEM_PREPARE_RESUME);
    return result;
}

}  // extern "C"
