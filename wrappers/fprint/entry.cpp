// Framework entry points: wait for the service, set up and tear down a device (all sensors as one
// group), capture, enroll, verify and identify, and the last image's accessors.
#include "wrappers/fprint/tfs.h"

#include "apps/shared/client.h"
#include "apps/shared/detail/service_watch.h"
#include "apps/shared/inproc_matchers.h"
#include "apps/shared/pipes.h"
#include "apps/shared/process_mark.h"
#include "platform/clock.h"
#include "platform/memory.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {
int g_MatcherType = 0;
}

namespace {

// Records the framework and the samples allocate by these sizes.
static_assert(sizeof(AppContext) <= TFS_CONTEXT_SIZE);
static_assert(sizeof(AppLastError) == 288);
static_assert(sizeof(SensorGroup) == 48);
static_assert(sizeof(EnrollmentList) == 56);

constexpr uint32_t kServiceAttempts = 2000;
std::atomic<uint32_t> gServiceLooks{kServiceAttempts};
// How long tfs_dev_exit waits for a call of another thread that it ended, and then for the group's
// workers, to leave the group: the call aborts its capture (the service confirms within 2 s a
// sensor) and a worker's open or close is one request, unless the service holds them.
constexpr uint32_t kLeaveMs = 10000;
// How long releasing a device waits for the service's answers to its own requests (closing the
// sensors and the client, goodbye), all together: a service that holds them (stopped, or stuck)
// no longer holds tear-down. What it answers later is dropped.
constexpr uint32_t kReleaseRepliesMs = 5000;

// The calling thread's requests to the service are bounded while it lives: a service that pauses in
// its reading gets them within the bound, as a blocking write waits for its reader; one that takes them
// only later gets the clients left with it destroyed at the next set-up.
class LimitedCalls {
public:
    explicit LimitedCalls(uint32_t ms) { tovClientLimitThreadCalls(ms); }
    ~LimitedCalls() { tovClientLimitThreadCalls(0); }
    LimitedCalls(const LimitedCalls&) = delete;
    LimitedCalls& operator=(const LimitedCalls&) = delete;
};

void logEntry(const char* ident) { openlog(ident, LOG_CONS | LOG_NDELAY, LOG_DAEMON); }

// The one device of the process and where it stands: being set up, ready, or being released. The
// group's sensor counters are process-wide, so a second device's group counted the first one's sensors
// too, and both then waited for arming that could not come. Kept here rather than in the device record
// alone: a tfs_dev_exit that read the record released a group another tfs_dev_exit was releasing (a
// double free, or SIGSEGV on its null group) or one that tfs_dev_init was still setting up.
enum class Phase { SettingUp, Ready, Releasing };
struct DeviceSlot {
    TfsDevice* device = nullptr;
    SensorGroup* group = nullptr;
    Phase phase = Phase::SettingUp;
    bool exitAsked = false;  // a tfs_dev_exit came during the set-up
};
// Never destroyed: a framework's thread may still release its device while the process exits.
std::mutex& gSlotLock = *new std::mutex;
std::condition_variable& gSlotChanged = *new std::condition_variable;
DeviceSlot gSlot;
// Who holds the slot, read without its lock: a child forked meanwhile may have the lock held for good
// by a thread it does not have.
tov::client::ProcessMark gSlotHolder;

void freeSlot() {
    {
        std::lock_guard<std::mutex> hold(gSlotLock);
        gSlot = DeviceSlot{};
        gSlotHolder.drop();
    }
    gSlotChanged.notify_all();
}

// Releases a group and its context; the device no longer names it.
void releaseGroup(SensorGroup* group, bool opened) {
    const LimitedCalls bounded(kReleaseRepliesMs);
    AppContext* context = group->context;
    if (opened) GroupSensorClose(group);
    GroupUnInitInfo(group);
    if (context != nullptr) {
        if (context->matcher != 0) {
            tcsMatcherClose(context->matcher);
            context->matcher = 0;
        }
        if (context->workTemplate != 0) tcsHandleDestroy(context->workTemplate);
        context->workTemplate = 0;
        if (context->client != 0) ClientDestroy(context, group);
        clearAppLastError(&context->lastError);
        palRealFree(context);
    }
    palRealFree(group);
}

// Groups that tfs_dev_exit left to a call or worker the service held: released once all have left,
// by the next tfs_dev_init or tfs_dev_exit.
std::mutex gLeftLock;
std::vector<SensorGroup*>& leftGroups() {
    static auto* groups = new std::vector<SensorGroup*>;  // reachable for the leak checker, never destroyed
    return *groups;
}
tov::client::ProcessMark gLeftHolder;  // while groups are left

void releaseLeftGroups() {
    if (gLeftHolder.inherited()) return;  // a forked child's copies are its parent's
    std::lock_guard<std::mutex> hold(gLeftLock);
    std::vector<SensorGroup*>& groups = leftGroups();
    for (size_t i = 0; i < groups.size();) {
        if (GroupIsIdle(groups[i]) == 0) {
            ++i;
            continue;
        }
        releaseGroup(groups[i], true);
        groups[i] = groups.back();
        groups.pop_back();
    }
    if (groups.empty()) gLeftHolder.drop();
}

// The release of a ready device, by the one tfs_dev_exit that took it on.
void releaseReady(TfsDevice* device, SensorGroup* group) {
    // The framework has no other way to end a call that waits (a capture waits without limit):
    // freeing the group under it crashed the waiting thread. A call or worker the service holds
    // inside a request does not leave; rather than wait for it without limit, or free the group
    // under it, the device lets go of the group, which is released once they have left.
    if (GroupEndCalls(group, kLeaveMs) != TCS_RESULT_OK || GroupStopWorkers(group, kLeaveMs) != TCS_RESULT_OK) {
        logEntry("Tovantic_tfs_dev_exit");
        syslog(LOG_WARNING, "The service holds a request of the device; its group is released once it answers\n");
        {
            std::lock_guard<std::mutex> hold(gLeftLock);
            leftGroups().push_back(group);
            gLeftHolder.take();
        }
        GroupDeviceDetach(device);
        return;
    }
    // Released while their handles still name them: the handle map goes with the last client and
    // the next tfs_dev_init numbers its handles from the start again. A last-image handle kept past
    // here named that session's first image, which keeping the next image then destroyed; an
    // enrollment given up halfway leaked its swipe images.
    releaseEnrollment(device);
    if (device->lastImage != 0) tcsHandleDestroy(device->lastImage);
    device->lastImage = 0;
    GroupDeviceDetach(device);
    releaseGroup(group, true);
}

}  // namespace

// Runs a call that waits on the device's group as one of the group's calls: tfs_dev_exit from another
// thread then ends its wait (the call gives -1) and releases the device only once it has left. The
// call gets the matcher type of the group it entered: read before, it came from a group that a
// tfs_dev_exit on another thread may have freed meanwhile.
template <typename Call>
static int asGroupCall(TfsDevice* device, Call call) {
    SensorGroup* group = GroupCallEnter(device);
    if (group == nullptr) return TFS_ERROR;
    const int result = call(group->context->matcherType);
    GroupCallLeave(group);
    return result;
}

// Whether the device has a group, without touching it (another thread may be releasing it). A forked
// child's has none of its own: its calls fail at once and reach neither the service nor the parent's
// replies.
static bool hasGroupPointer(TfsDevice* device) {
    return device != nullptr && !tfsDeviceInherited() && __atomic_load_n(&device->group, __ATOMIC_ACQUIRE) != nullptr;
}

extern "C" {

bool tfsDeviceInherited(void) { return gSlotHolder.inherited() || gLeftHolder.inherited(); }

void tfsTestSetServiceLooks(uint32_t looks) { gServiceLooks = looks != 0 ? looks : kServiceAttempts; }

int tfs_set_matcher_type(int type) {
    g_MatcherType = type;
    return 0;
}

int tfs_get_matcher_type(void) { return g_MatcherType; }

int tfs_wait_for_service(void) try {
    logEntry("Tovantic_tfs_wait_for_service");
    // What pidof finds, found without a shell and without a file. (Writing pidof's answer into a fixed
    // name in /tmp through the shell truncated whatever a link planted there pointed at.)
    bool running = false;
    const uint32_t looks = gServiceLooks.load();
    for (uint32_t attempt = 0; attempt < looks && !running; ++attempt) {
        running = tov::client::detail::serviceRuns();
        if (!running) palSleep(11);
    }
    if (!running) {
        syslog(LOG_WARNING, "Tovantic service could not be found\n");
        return TCS_RESULT_ERROR;
    }
    for (uint32_t attempt = 0; attempt < looks; ++attempt) {
        if (tov::client::detail::serviceReadyFileOpens()) return 0;
        palSleep(10);
    }
    syslog(LOG_WARNING, "Tovantic device could not be found\n");
    return TCS_RESULT_ERROR;
} catch (...) {
    // Nothing thrown inside may leave the library.
    return TCS_RESULT_ERROR;
}

int tfs_dev_init(TfsDevice* device) {
    logEntry("Tovantic_tfs_dev_init");
    syslog(LOG_WARNING, "Entry\n");
    if (device == nullptr) return -1;
    // A forked child's device, and its transport, are its parent's: it sets none up over them.
    if (tfsDeviceInherited()) {
        syslog(LOG_WARNING, "The device was set up by the process this one was forked from\n");
        return -1;
    }
    releaseLeftGroups();
    {
        std::lock_guard<std::mutex> hold(gSlotLock);
        // A device set up already (or being set up or released) is left as it is: making a second
        // group over it lost the first (its client, sensors and memory) and left both waiting on each
        // other's captures.
        if (__atomic_load_n(&device->group, __ATOMIC_ACQUIRE) != nullptr || gSlot.device == device) return -1;
        if (gSlot.device != nullptr) {
            syslog(LOG_WARNING, "Another device is initialised in this process\n");
            return -1;
        }
        gSlot = DeviceSlot{device};
        gSlotHolder.take();
    }
    // The ready file must open; the set-up then finds what the service is.
    if (!tov::client::detail::serviceReadyFileOpens()) {
        freeSlot();
        return -1;
    }
    auto* group = static_cast<SensorGroup*>(palRealMalloc(sizeof(SensorGroup)));
    auto* context = static_cast<AppContext*>(palRealMalloc(TFS_CONTEXT_SIZE));
    if (group == nullptr || context == nullptr) {
        if (group != nullptr) palRealFree(group);
        if (context != nullptr) palRealFree(context);
        freeSlot();
        return -1;
    }
    std::memset(group, 0, sizeof(*group));
    std::memset(context, 0, TFS_CONTEXT_SIZE);
    group->context = context;
    bool opened = false;
    if (GroupInitInfo(group) == TCS_RESULT_OK) {
        context->clientEventHandler = GroupSystemEventsHandler;
        // The device's group is named only once it is ready; until then tfs_dev_exit finds the set-up
        // here and ends its waits rather than freeing the group under it.
        bool exitAsked = false;
        {
            std::lock_guard<std::mutex> hold(gSlotLock);
            gSlot.group = group;
            exitAsked = gSlot.exitAsked;
        }
        // A release meanwhile ends its waits, also one for the service to read a request.
        GroupThreadCallsEndWith(group);
        if (exitAsked) {
            GroupEndCalls(group, 0);
        } else if (ClientCreate(context, group) != TCS_RESULT_OK) {
            syslog(LOG_WARNING, "ClientCreate failure\n");
        } else if (GroupSensorsEnumAndInit(group) != TCS_RESULT_OK) {
            syslog(LOG_WARNING, "GroupSensorsEnumAndInit failure\n");
        } else if (GroupSensorOpen(group) != TCS_RESULT_OK) {
            syslog(LOG_WARNING, "GroupSensorOpen failure\n");
        } else {
            opened = true;
        }
        GroupThreadCallsEndWith(nullptr);
    }
    if (opened && g_MatcherType >= TFS_MATCHER_NT && g_MatcherType <= TFS_MATCHER_CAPTURE_ONLY) {
        std::lock_guard<std::mutex> hold(gSlotLock);
        if (!gSlot.exitAsked) {
            context->matcherType = uint32_t(g_MatcherType);
            gSlot.phase = Phase::Ready;
            GroupDeviceAttach(device, group);
            syslog(LOG_WARNING, "Exit\n");
            return 0;
        }
    }
    {
        std::lock_guard<std::mutex> hold(gSlotLock);
        gSlot.phase = Phase::Releasing;
    }
    releaseGroup(group, opened);
    freeSlot();
    return -1;
}

void tfs_dev_exit(TfsDevice* device) {
    // A forked child releases nothing of its parent's device (it sent the closes under its own pid,
    // waited for threads it does not have, and hung on a copy of a condition the parent waited on):
    // it returns at once, and the parent's device goes on.
    if (tfsDeviceInherited()) return;
    releaseLeftGroups();
    if (device == nullptr) return;
    std::unique_lock<std::mutex> hold(gSlotLock);
    if (gSlot.device != device) return;  // never set up, or released already
    const auto released = [&] { return gSlot.device != device; };
    switch (gSlot.phase) {
    case Phase::SettingUp:
        // The set-up ends its waits and releases what it made (its tfs_dev_init gives -1). Waited for
        // as long as a call is: a set-up the service holds inside a request releases it on its own.
        gSlot.exitAsked = true;
        if (gSlot.group != nullptr) GroupEndCalls(gSlot.group, 0);
        gSlotChanged.wait_for(hold, std::chrono::milliseconds(kLeaveMs), released);
        return;
    case Phase::Releasing:
        // Another thread releases it (the README's way to end a call: the call's own thread, given
        // -1, releases the device too): released once, and this returns when it is.
        gSlotChanged.wait(hold, released);
        return;
    case Phase::Ready: break;
    }
    gSlot.phase = Phase::Releasing;
    SensorGroup* group = gSlot.group;
    hold.unlock();
    releaseReady(device, group);
    freeSlot();
}

int tfs_capture(TfsDevice* device, int first) {
    logEntry("Tovantic_tfs_capture");
    if (!hasGroupPointer(device)) return -1;
    return asGroupCall(device, [&](uint32_t type) {
        if (type == TFS_MATCHER_CAPTURE_ONLY) return FPRINTCaptureFinger(device, first);
        syslog(LOG_WARNING, "FPRINTCaptureFinger failed\n");
        return int(TFS_FAILED);
    });
}

int tfs_enroll(TfsDevice* device, int first, int swipeIndex, uint8_t** outRecord, uint32_t* outLength) {
    if (!hasGroupPointer(device)) return TFS_FAILED;
    return asGroupCall(device, [&](uint32_t type) {
        switch (type) {
        case TFS_MATCHER_NT: return NTEnrollFinger(device, first, swipeIndex, outRecord, outLength);
        case TFS_MATCHER_ORBIS: return OrbisEnrollFinger(device, first, swipeIndex, outRecord, outLength);
        default: return int(TFS_FAILED);
        }
    });
}

int tfs_verify(TfsDevice* device, const uint8_t* record, int length) {
    if (!hasGroupPointer(device)) return TFS_ERROR;
    return asGroupCall(device, [&](uint32_t type) {
        switch (type) {
        case TFS_MATCHER_NT: return NTVerifyFinger(device, record, length);
        case TFS_MATCHER_ORBIS: return OrbisVerifyFinger(device, record, length);
        default: return int(TFS_ERROR);
        }
    });
}

uint32_t tfs_get_img_datasize(TfsDevice* device) {
    return device != nullptr && device->lastImage != 0 ? tcsImageGetDataSize(device->lastImage) : 0;
}

uint32_t tfs_get_img_height(TfsDevice* device) {
    return device != nullptr && device->lastImage != 0 ? tcsImageGetRows(device->lastImage) : 0;
}

uint32_t tfs_get_img_width(TfsDevice* device) {
    return device != nullptr && device->lastImage != 0 ? tcsImageGetColumns(device->lastImage) : 0;
}

uint8_t* tfs_get_img_data(TfsDevice* device) {
    const uint32_t size = tfs_get_img_datasize(device);
    if (size == 0) return nullptr;
    auto* copy = static_cast<uint8_t*>(palRealMalloc(size));
    if (copy == nullptr) return nullptr;
    if (tcsImageGetData(device->lastImage, copy, size) != TCS_RESULT_OK) {
        palRealFree(copy);
        return nullptr;
    }
    return copy;
}

void tfs_free_img_data(uint8_t* data) {
    if (data != nullptr) palRealFree(data);
}

void tfs_clean_handles(TfsDevice* device) {
    if (device == nullptr || device->lastImage == 0) return;
    tcsHandleDestroy(device->lastImage);
}

}  // extern "C"
