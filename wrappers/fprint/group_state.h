// The sensor group's state machine: the rules below, the lock that holds what lives beside a group
// (its calls, its workers, its captures and their ends) and the changes of an entry's capture.
//
// Who works on a group. The framework's call (one at a time a device: a call made while another of
// the device runs is refused), the client library's events threads (client events: a sensor
// arriving, ready or removed; sensor events: armed or not; the completions of captures), and the
// group's workers (a thread that opens an arriving sensor, one that closes a removed one).
//
// Locks. G, the group's own lock (recursive), guards the entry list, the group's state and every
// entry's sensor handle, removed flag, generation, capture state, status, got-print flag, image,
// event and capture token. R, this file's lock, guards what lives beside the group: its calls and
// workers, the captures under way and the ends that came for them. R is always taken last: nothing
// is taken while it is held, so it may be taken under G, and whoever holds R never waits for G.
// The sensor event handler is the one exception: it sets an entry's armed flag (and, for an image
// announced without data, its status) without G, each a single atomic store, because its
// registration is removed under G and that removal waits for a handler that is running.
//
// Whether the group captures. The group's state is 3 from the start of GroupGetFingerprint until its
// end begins (GroupAbortFingerprint, or a failure that ends it), and both change it under G. A sensor
// that arrives is opened outside G; then, in one section under G, its sensor is handed to its entry
// (only while the entry is live and of the generation the open began with: an unplug and replug
// meanwhile made the open stale, and it closes its sensor), the entry is linked, and its capture is
// started when the group captures at that moment. A capture therefore waits for the entries it
// started (GroupWaitAllSensorsArmed counts those, not the sensors announced, and waits for none once a
// print is in), and none starts once the end has begun: the end's walk under G aborts every capture
// started before it.
//
// Whose end a completion is. Each capture start takes a token the process never uses again; the
// completion carries it as its user data, and the completion callback (on an events thread) only
// notes the end here, under R: it touches no entry. Ends are applied under G by whoever takes the
// group's lock next through GroupLock: to the entry whose capture token it is while its capture is
// started. Any other end (a capture given up on after its abort's 2 s, an entry reset in place or
// whose sensor was removed, a group that is gone) releases its image and changes nothing. So a
// capture's end reaches that capture alone, and never memory the capture no longer owns.
//
// What tear-down waits for. GroupEndCalls ends the waits of the group's calls and waits for them to
// leave; GroupStopWorkers ends the workers' waits and waits for them to leave; GroupUnInitInfo then
// forgets the group's captures (an end that comes later finds none and releases its image) and frees
// the entries. A call or worker that the service holds past its bound keeps the group alive: the
// device lets go of it and it is freed once they have left (entry.cpp).
//
// The device (entry.cpp): one a process, set up, ready, or being released. tfs_dev_exit releases a
// ready device once; a tfs_dev_exit meanwhile waits for that release; one during tfs_dev_init ends the
// set-up's waits and the set-up releases what it made.
#pragma once

#include "wrappers/fprint/tfs.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace tovkit::group {

// --- The group's state (3 capturing), read and written whole --------------------------------------------
inline uint32_t stateOf(const SensorGroup* group) { return __atomic_load_n(&group->state, __ATOMIC_ACQUIRE); }
inline void setState(SensorGroup* group, uint32_t state) { __atomic_store_n(&group->state, state, __ATOMIC_RELEASE); }

// The group an entry belongs to (the one whose lock it names), or null for an entry of no group.
SensorGroup* groupOf(GroupSensorEntry* entry);

// G held for a scope, with the ends that came for the group's captures applied first.
class GroupLock {
public:
    explicit GroupLock(SensorGroup* group);
    ~GroupLock();
    GroupLock(const GroupLock&) = delete;
    GroupLock& operator=(const GroupLock&) = delete;

private:
    SensorGroup* group_;
};

// --- Life of a group ------------------------------------------------------------------------------------
void born(const SensorGroup* group);
// The group is going: its captures are forgotten (ends noted for them release their images) and so
// is its record; a callback that still comes finds it gone.
void retire(const SensorGroup* group);

// --- The framework's calls ------------------------------------------------------------------------------
// The device's group, counted in as its call; null when the device has none, its calls are being
// ended, or another call of it is under way (a second call on a busy device is refused).
SensorGroup* enterCall(TfsDevice* device);
void leaveCall(const SensorGroup* group);
// The device's group pointer, set and cleared under the lock enterCall reads it under.
void attach(TfsDevice* device, SensorGroup* group);
void detach(TfsDevice* device);
// Tells the group's calls (and a set-up waiting for its sensors) to end; waits up to ms for the calls
// to leave: true once none is inside.
bool endCalls(const SensorGroup* group, uint32_t ms);
bool callsEnding(const SensorGroup* group);
// Sleeps up to ms, less when an end comes for one of the group's captures; true (at once) when the
// group's calls are told to end.
bool pauseCall(const SensorGroup* group, uint32_t ms);
// A call waits for a print (GroupRunServiceUntilTrue) while counted so.
void waitingForPrint(const SensorGroup* group, bool waiting);
uint32_t waitsForPrint(const SensorGroup* group);

// --- The group's workers --------------------------------------------------------------------------------
// False when the group is being torn down: nothing may start on it.
bool enterWorker(const SensorGroup* group);
void leaveWorker(const SensorGroup* group);
// Runs work on a thread of its own as one of the group's workers; false (the work not done) when the
// group is being torn down or no thread can be had.
bool startWorker(const SensorGroup* group, std::function<void()> work);
bool workersStopping(const SensorGroup* group);
// Sleeps up to ms; true (at once) when the group's workers are told to stop.
bool pauseWorker(const SensorGroup* group, uint32_t ms);
// Tells the workers to stop and waits for them to leave (up to ms: false when one is still inside,
// held up by the service). Closed, the group takes no new worker until it is retired.
bool stopWorkers(const SensorGroup* group, bool close, uint32_t ms);
// No call and no worker is inside.
bool idle(const SensorGroup* group);
// New entries whose sensor is being opened: found by a removal or a second ready event before they are
// linked. Changed under G.
void addOpening(const SensorGroup* group, GroupSensorEntry* entry);
void removeOpening(const SensorGroup* group, GroupSensorEntry* entry);
std::vector<GroupSensorEntry*> opening(const SensorGroup* group);

// --- Captures (under G) ---------------------------------------------------------------------------------
// Starts the entry's capture: token, capture state 1, status 0, and the service's start. Not started
// (the result says why): the entry is as before, with capture state 0.
TcsResult startCapture(SensorGroup* group, GroupSensorEntry* entry, const char* debugName);
// The entry's capture is over for the group (aborted and given up on, its sensor removed or the entry
// reset): its end, when it comes, releases its image and changes nothing.
void disownCapture(GroupSensorEntry* entry);
// Waits up to ms (outside G) for the end of the capture the token names; true when it came.
bool waitForEnd(uint64_t token, uint32_t ms);

}  // namespace tovkit::group
