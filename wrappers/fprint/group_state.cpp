// The sensor group's state machine (its rules are in group_state.h): what lives beside each group under
// one lock, and the start, end and giving up of an entry's capture.
#include "wrappers/fprint/group_state.h"

#include "apps/shared/calls.h"
#include "platform/memory.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>

namespace tovkit::group {
namespace {

constexpr uint32_t kLedReadyForSwipe = 23;

// A capture the group started and whose end has not been applied: the group it belongs to and, once
// its completion came, what it brought.
struct Capture {
    const SensorGroup* group;
    // Only compared, never dereferenced: retire, takeEnds and hasEndLocked match captures to a
    // group by address alone.
    bool ended = false;
    // Owned by this record from the moment ended stores it until takeEnds hands it on or retire or
    // forgetCapture destroys it; 0 means no image.
    TcsHandle image = 0;
    TcsResult status = TCS_RESULT_OK;
};

// A capture's end as takeEnds hands it out: already removed from captures_, so its image is now
// the caller's to pass on or destroy.
struct End {
    uint64_t token;
    TcsHandle image;
    TcsResult status;
};

// Holds everything R guards for all groups of the process. Each public method takes mutex_ itself,
// and the ...Locked helpers expect it held. All waits share one condition variable, changed_, and
// re-check their predicate under mutex_, so a notify meant for another group only wakes a waiter
// to check again.
class Machine {
public:
    // --- Life -------------------------------------------------------------------------------------------
    void born(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        // live_ is what enterCall and enterWorker check first: a group that was never born, or is
        // already retired, gets no call and no worker.
        live_.insert(group);
    }

    void retire(const SensorGroup* group) {
        // Images are gathered under R and destroyed only after R is released, so the client
        // library is never called with R held.
        std::vector<TcsHandle> images;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (auto it = captures_.begin(); it != captures_.end();) {
                if (it->second.group != group) {
                    ++it;
                    continue;
                }
                // Only a capture whose end already came holds an image. One still under way is
                // simply erased, and its later end finds no token and releases its own image in
                // ended.
                if (it->second.image != 0) images.push_back(it->second.image);
                it = captures_.erase(it);
            }
            // With records_, live_ and opening_ cleared, a later enterCall or enterWorker for this
            // address is refused, and a late leaveWorker finds no record and returns.
            records_.erase(group);
            live_.erase(group);
            opening_.erase(group);
        }
        // Wakes waitForEnd callers on the forgotten captures: their predicate finds the token gone
        // and returns.
        changed_.notify_all();
        for (TcsHandle image : images) tcsHandleDestroy(image);
    }

    // --- Calls ------------------------------------------------------------------------------------------
    SensorGroup* enterCall(TfsDevice* device) {
        std::lock_guard<std::mutex> hold(mutex_);
        // attach writes this pointer under R too, so the group read here cannot be detached
        // between this load and the live_ check.
        SensorGroup* group = __atomic_load_n(&device->group, __ATOMIC_ACQUIRE);
        if (group == nullptr || live_.count(group) == 0 || group->context == nullptr) return nullptr;
        // Created on the group's first call; the count taken below keeps it until leaveCall brings
        // every count and flag back to rest.
        Record& record = records_[group];
        // A second call on the device while one runs: both armed the same sensors, took each other's
        // swipes and left the service capturing for nobody.
        if (record.closed || record.ending || record.calls != 0) {
            dropIfIdle(records_.find(group));
            return nullptr;
        }
        // With the check above, at most one call per group is counted in at a time.
        ++record.calls;
        return group;
    }

    void leaveCall(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = records_.find(group);
        if (found == records_.end()) return;
        // Guarded so an unmatched leave cannot wrap the unsigned count around.
        if (found->second.calls > 0) --found->second.calls;
        // The record is erased once nothing is counted and no flag is set, so records_ holds only
        // groups with something under way.
        dropIfIdle(found);
        // Wakes endCalls, which waits for calls to reach 0.
        changed_.notify_all();
    }

    void attach(TfsDevice* device, SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        __atomic_store_n(&device->group, group, __ATOMIC_RELEASE);
    }

    bool endCalls(const SensorGroup* group, uint32_t ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        // ending is set below and nothing here clears it, so dropIfIdle never erases this record
        // while the wait holds the reference.
        Record& record = records_[group];  // a map's elements stay where they are
        record.ending = true;
        // Wakes calls sleeping in pauseCall, whose predicate checks ending, so their waits return
        // at once.
        changed_.notify_all();
        // False on timeout. ending stays set either way, so no new call enters the group.
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return record.calls == 0; });
    }

    bool callsEnding(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        return endingLocked(group);
    }

    bool pauseCall(const SensorGroup* group, uint32_t ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        // Wakes early either on ending or on an end noted for any of the group's captures, but
        // reports only ending. A caller woken by an end gets false and applies it by taking a
        // GroupLock.
        changed_.wait_for(hold, std::chrono::milliseconds(ms),
                          [&] { return endingLocked(group) || hasEndLocked(group); });
        return endingLocked(group);
    }

    void waitingForPrint(const SensorGroup* group, bool waiting) {
        std::lock_guard<std::mutex> hold(mutex_);
        Record& record = records_[group];
        // A matched true then false brings the count back to 0, and the record can then be dropped
        // if nothing else holds it.
        if (waiting) {
            ++record.waitingForPrint;
        } else if (record.waitingForPrint > 0) {
            --record.waitingForPrint;
        }
        dropIfIdle(records_.find(group));
    }

    uint32_t waitsForPrint(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = records_.find(group);
        return found == records_.end() ? 0 : found->second.waitingForPrint;
    }

    // --- Workers ----------------------------------------------------------------------------------------
    bool enterWorker(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (live_.count(group) == 0) return false;
        Record& record = records_[group];
        // Only closed refuses a worker. A worker entering during a non-closing stop is still
        // counted, and stopWorkers waits for it as well.
        if (record.closed) return false;
        ++record.running;
        return true;
    }

    void leaveWorker(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        leaveWorkerLocked(group);
    }

    bool stopping(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = records_.find(group);
        // A missing record means no stop is in progress.
        return found != records_.end() && found->second.stopping;
    }

    bool pauseWorker(const SensorGroup* group, uint32_t ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        // True as soon as a stop is seen, false when ms runs out, so a worker can sleep in a loop
        // and still stop at once.
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            auto found = records_.find(group);
            return found != records_.end() && found->second.stopping;
        });
    }

    bool stopWorkers(const SensorGroup* group, bool close, uint32_t ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        Record& record = records_[group];
        record.stopping = true;
        // closed is sticky: a later stop with close false does not reopen the group.
        record.closed = record.closed || close;
        changed_.notify_all();
        auto left = [&] { return record.running == 0; };
        // PAL_INFINITE gets a wait with no bound, rather than being passed to wait_for as a count
        // of milliseconds.
        if (ms == PAL_INFINITE) {
            changed_.wait(hold, left);
        } else if (!changed_.wait_for(hold, std::chrono::milliseconds(ms), left)) {
            // On timeout, stopping stays set and the record stays. The late worker still sees the
            // stop, and its leaveWorker still lowers running.
            return false;
        }
        // Cleared only after every worker has left, so that after a non-closing stop, workers
        // started later do not see a stale stop.
        record.stopping = false;
        dropIfIdle(records_.find(group));
        // waitForThreads takes R itself (std::mutex is not recursive), then blocks on each
        // thread's exit with nothing held.
        hold.unlock();
        waitForThreads(group);
        return true;
    }

    bool idle(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = records_.find(group);
        // No record counts as idle, since a record is dropped only once its counts are zero.
        return found == records_.end() || (found->second.running == 0 && found->second.calls == 0);
    }

    void addOpening(const SensorGroup* group, GroupSensorEntry* entry) {
        std::lock_guard<std::mutex> hold(mutex_);
        // A multimap: a group may have several entries opening at once. Adding the same entry
        // twice stores it twice, and each removeOpening removes one copy.
        opening_.emplace(group, entry);
    }

    void removeOpening(const SensorGroup* group, GroupSensorEntry* entry) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto range = opening_.equal_range(group);
        // Stops at the first match, because erase invalidates it.
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == entry) {
                opening_.erase(it);
                return;
            }
        }
    }

    std::vector<GroupSensorEntry*> opening(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<GroupSensorEntry*> found;
        auto range = opening_.equal_range(group);
        // The caller gets a copy it can walk after R is released, even if entries are removed
        // meanwhile.
        for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
        return found;
    }

    // Its thread is waited for until it has left, not only until the work is done: a framework that
    // unloads the library once the group is gone must find none of its threads still on its way out.
    bool startWorker(const SensorGroup* group, std::function<void()> work) {
        // Frees handles of threads that have already finished, so they do not pile up across
        // starts.
        reap();
        auto* job = new (std::nothrow) Job{this, group, std::move(work)};
        // Counting the worker in before its thread exists makes a stopWorkers in between wait for
        // it. On refusal, the job is deleted unrun.
        if (job == nullptr || !enterWorker(group)) {
            delete job;
            return false;
        }
        // Held until the handle is kept, so that a tear-down cannot miss a thread that leaves at once.
        std::lock_guard<std::mutex> hold(mutex_);
        PalThreadHandle thread = 0;
        uint32_t id = 0;
        // A thread that finishes at once blocks in leaveWorker on R until its handle is in
        // threads_, so the waitForThreads after stopWorkers finds and joins it.
        if (palThreadBegin(nullptr, runJob, job, 0, &thread, &id) != TCS_RESULT_OK) {
            delete job;
            // R is already held, so the Locked form undoes enterWorker's count.
            leaveWorkerLocked(group);
            return false;
        }
        threads_.emplace_back(group, thread);
        return true;
    }

    // --- Captures ---------------------------------------------------------------------------------------
    uint64_t beginCapture(const SensorGroup* group) {
        std::lock_guard<std::mutex> hold(mutex_);
        // Pre-increment makes tokens start at 1, so 0 never names a capture; disownCapture treats
        // 0 as no capture.
        const uint64_t token = ++nextToken_;
        captures_.emplace(token, Capture{group});
        return token;
    }

    void forgetCapture(uint64_t token) {
        TcsHandle image = 0;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto found = captures_.find(token);
            // An unknown or already taken token changes nothing.
            if (found == captures_.end()) return;
            image = found->second.image;
            captures_.erase(found);
        }
        // Wakes waitForEnd callers on this token: they find it gone and return true.
        changed_.notify_all();
        if (image != 0) tcsHandleDestroy(image);
    }

    // The completion of a capture: noted for its group, whose next GroupLock applies it. An end for no
    // capture of this process's groups (given up on, forgotten with its group, or sent twice) releases
    // its image.
    void ended(uint64_t token, TcsHandle image, TcsResult status) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto found = captures_.find(token);
            // Only the first end for a known token is kept. Zeroing image keeps this call from
            // destroying what the record now owns.
            if (found != captures_.end() && !found->second.ended) {
                found->second.ended = true;
                found->second.image = image;
                found->second.status = status;
                image = 0;
            }
        }
        changed_.notify_all();
        if (image != 0) tcsHandleDestroy(image);
    }

    bool waitForEnd(uint64_t token, uint32_t ms) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            auto found = captures_.find(token);
            // A token that is gone counts as ended: it was forgotten, retired with its group, or
            // already taken by takeEnds.
            return found == captures_.end() || found->second.ended;
        });
    }

    std::vector<End> takeEnds(const SensorGroup* group) {
        std::vector<End> ends;
        std::lock_guard<std::mutex> hold(mutex_);
        // Erases as it collects, so each end is handed out exactly once. The group's captures
        // still under way stay.
        for (auto it = captures_.begin(); it != captures_.end();) {
            if (it->second.group != group || !it->second.ended) {
                ++it;
                continue;
            }
            ends.push_back(End{it->first, it->second.image, it->second.status});
            it = captures_.erase(it);
        }
        return ends;
    }

private:
    struct Record {
        uint32_t running = 0;          // workers inside
        uint32_t calls = 0;            // framework calls inside
        uint32_t waitingForPrint = 0;  // of those, waiting in GroupRunServiceUntilTrue
        bool stopping = false;
        bool closed = false;
        bool ending = false;  // its calls are told to end: the device is being released
    };

    struct Job {
        Machine* machine;
        const SensorGroup* group;
        std::function<void()> work;
    };

    // The thread's entry point, which owns the Job. The job, and whatever its work captured, is
    // destroyed before leaveWorker, so it is gone by the time stopWorkers sees running reach 0.
    static uint32_t runJob(void* argument) {
        std::unique_ptr<Job> job(static_cast<Job*>(argument));
        job->work();
        Machine* machine = job->machine;
        const SensorGroup* group = job->group;
        job.reset();
        machine->leaveWorker(group);
        return 0;
    }

    bool endingLocked(const SensorGroup* group) {
        auto found = records_.find(group);
        return found != records_.end() && found->second.ending;
    }

    bool hasEndLocked(const SensorGroup* group) {
        // Walks every capture of every group.
        return std::any_of(captures_.begin(), captures_.end(),
                           [&](const auto& capture) { return capture.second.group == group && capture.second.ended; });
    }

    void leaveWorkerLocked(const SensorGroup* group) {
        auto found = records_.find(group);
        if (found == records_.end()) return;
        if (found->second.running > 0) --found->second.running;
        dropIfIdle(found);
        changed_.notify_all();
    }

    template <typename Iterator>
    void dropIfIdle(Iterator found) {
        if (found == records_.end()) return;
        const Record& record = found->second;
        // Any count or flag keeps the record. For example, a closed group's record stays until
        // retire erases it.
        if (record.running == 0 && record.calls == 0 && record.waitingForPrint == 0 && !record.stopping &&
            !record.closed && !record.ending) {
            records_.erase(found);
        }
    }

    // Frees the handles of threads that have already left.
    void reap() {
        std::lock_guard<std::mutex> hold(mutex_);
        // Removal moves the last element into slot i without advancing, so the moved handle is
        // checked too.
        for (size_t i = 0; i < threads_.size();) {
            // A timeout of 0 only asks whether the thread has finished.
            if (palThreadWaitFor(threads_[i].second, 0) == TCS_RESULT_OK) {
                palThreadFree(threads_[i].second);
                threads_[i] = threads_.back();
                threads_.pop_back();
            } else {
                ++i;
            }
        }
    }

    void waitForThreads(const SensorGroup* group) {
        std::vector<PalThreadHandle> leaving;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // Handles are taken out of threads_ under R, then waited on without bound outside it.
            for (size_t i = 0; i < threads_.size();) {
                if (threads_[i].first == group) {
                    leaving.push_back(threads_[i].second);
                    threads_[i] = threads_.back();
                    threads_.pop_back();
                } else {
                    ++i;
                }
            }
        }
        for (PalThreadHandle thread : leaving) {
            palThreadWaitFor(thread, PAL_INFINITE);
            palThreadFree(thread);
        }
    }

    std::mutex mutex_;  // R
    std::condition_variable changed_;
    std::map<const SensorGroup*, Record> records_;
    std::set<const SensorGroup*> live_;  // initialised and not yet uninitialised
    std::multimap<const SensorGroup*, GroupSensorEntry*> opening_;
    std::vector<std::pair<const SensorGroup*, PalThreadHandle>> threads_;
    std::map<uint64_t, Capture> captures_;
    uint64_t nextToken_ = 0;
};

Machine& machine() {
    static Machine* instance = new Machine;  // never destroyed: threads and late events may outlive main
    return *instance;
}

// The completion callback of every group capture; its user data is the capture's token.
TcsResult captureEnded(void* image, TcsResult status, void* token) {
    // The token and the image handle travel as pointer-sized values and are cast back through
    // uintptr_t.
    machine().ended(uint64_t(reinterpret_cast<uintptr_t>(token)), TcsHandle(reinterpret_cast<uintptr_t>(image)), status);
    return TCS_RESULT_OK;
}

// Applies the ends noted for the group's captures, under G.
void applyEnds(SensorGroup* group) {
    for (const End& end : machine().takeEnds(group)) {
        GroupSensorEntry* owner = nullptr;
        // The owner is the entry still holding this token with capture state 1. An entry reset or
        // disowned meanwhile no longer matches, and the image is destroyed below.
        for (PalListEntry* e = group->entries.next; e != &group->entries && owner == nullptr; e = e->next) {
            GroupSensorEntry* entry = PAL_LIST_RECORD(e, GroupSensorEntry, links);
            if (entry->captureToken == end.token && entryFlag(entry->captureState) == 1) owner = entry;
        }
        if (owner == nullptr) {
            if (end.image != 0) tcsHandleDestroy(end.image);
            continue;
        }
        // Cleared before the completion runs, so the entry no longer claims a capture whose end
        // has been applied.
        owner->captureToken = 0;
        const AppContext* context = owner->context;
        // The entry's own completion if its context sets one, otherwise GroupGetFingerprintAsync.
        // Either one receives the image, the status and the entry.
        const CompletionCallback completion = context != nullptr && context->captureCompletion != nullptr
                                                  ? context->captureCompletion
                                                  : GroupGetFingerprintAsync;
        completion(reinterpret_cast<void*>(uintptr_t(end.image)), end.status, owner);
    }
}

}  // namespace

SensorGroup* groupOf(GroupSensorEntry* entry) {
    if (entry == nullptr || entry->groupLock == nullptr) return nullptr;
    // groupLock holds the address of a group's lock member, so subtracting that member's offset
    // gives the group's address.
    return reinterpret_cast<SensorGroup*>(reinterpret_cast<char*>(entry->groupLock) - offsetof(SensorGroup, lock));
}

GroupLock::GroupLock(SensorGroup* group) : group_(group) {
    // G is taken first, so the ends are applied under it. Every GroupLock, nested ones included,
    // applies whatever ends came meanwhile.
    palCriticalSectionAcquire(group_->lock);
    applyEnds(group_);
}

GroupLock::~GroupLock() { palCriticalSectionRelease(group_->lock); }

void born(const SensorGroup* group) { machine().born(group); }
void retire(const SensorGroup* group) { machine().retire(group); }

SensorGroup* enterCall(TfsDevice* device) { return machine().enterCall(device); }
void leaveCall(const SensorGroup* group) { machine().leaveCall(group); }
void attach(TfsDevice* device, SensorGroup* group) { machine().attach(device, group); }
// Clearing the pointer under R means a later enterCall gets null.
void detach(TfsDevice* device) { machine().attach(device, nullptr); }
bool endCalls(const SensorGroup* group, uint32_t ms) { return machine().endCalls(group, ms); }
bool callsEnding(const SensorGroup* group) { return machine().callsEnding(group); }
bool pauseCall(const SensorGroup* group, uint32_t ms) { return machine().pauseCall(group, ms); }
void waitingForPrint(const SensorGroup* group, bool waiting) { machine().waitingForPrint(group, waiting); }
uint32_t waitsForPrint(const SensorGroup* group) { return machine().waitsForPrint(group); }

bool enterWorker(const SensorGroup* group) { return machine().enterWorker(group); }
void leaveWorker(const SensorGroup* group) { machine().leaveWorker(group); }
bool startWorker(const SensorGroup* group, std::function<void()> work) {
    return machine().startWorker(group, std::move(work));
}
bool workersStopping(const SensorGroup* group) { return machine().stopping(group); }
bool pauseWorker(const SensorGroup* group, uint32_t ms) { return machine().pauseWorker(group, ms); }
bool stopWorkers(const SensorGroup* group, bool close, uint32_t ms) { return machine().stopWorkers(group, close, ms); }
bool idle(const SensorGroup* group) { return machine().idle(group); }
void addOpening(const SensorGroup* group, GroupSensorEntry* entry) { machine().addOpening(group, entry); }
void removeOpening(const SensorGroup* group, GroupSensorEntry* entry) { machine().removeOpening(group, entry); }
std::vector<GroupSensorEntry*> opening(const SensorGroup* group) { return machine().opening(group); }

TcsResult startCapture(SensorGroup* group, GroupSensorEntry* entry, const char* debugName) {
    // The token is registered before the service is asked, so an end that arrives at once already
    // finds its capture.
    const uint64_t token = machine().beginCapture(group);
    entry->captureToken = token;
    setEntryFlag(entry->captureState, 1);
    setEntryFlag(entry->captureStatus, 0);
    // kLedReadyForSwipe is the only value sent to the LED here.
    tcsSensorLEDSetEvent(entry->sensor, kLedReadyForSwipe);
    // Under G: an arrival or a removal on the events threads waits for the service's answer, and the
    // completion, which needs no G, is only noted meanwhile.
    const TcsResult result =
        tcsSensorGetFingerprintAsyncA(entry->sensor, captureEnded, reinterpret_cast<void*>(uintptr_t(token)), debugName);
    if (result != TCS_RESULT_OK) {
        // Not started: nothing of this entry's runs that an abort could end.
        machine().forgetCapture(token);
        entry->captureToken = 0;
        setEntryFlag(entry->captureState, 0);
    }
    return result;
}

void disownCapture(GroupSensorEntry* entry) {
    // A token of 0 means the entry holds no capture.
    if (entry->captureToken == 0) return;
    machine().forgetCapture(entry->captureToken);
    entry->captureToken = 0;
}

// True also when the token is unknown or was forgotten, not only when its end came.
bool waitForEnd(uint64_t token, uint32_t ms) { return machine().waitForEnd(token, ms); }

}  // namespace tovkit::group
