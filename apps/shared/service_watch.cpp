// The service this transport talks to, known by facts a restart cannot reuse: the process that made the
// state segment, held by a process descriptor, and that segment itself.
//
// A name, an inode or "someone reads the request FIFO" tells one service from the next only while the
// next one happens not to reuse it: a service restarted at once keeps the FIFO, reads it at once, and
// the old state segment, still mapped here, never says stopped. A process descriptor names one
// process for good (a pid, once reused, names another): it reports the process's end however soon a
// new service starts. The state segment's creator is read from the segment (the kernel gives it in
// this process's pid namespace, or 0 when it lives outside it), rather than looked for by name: each
// service with folders of its own is "tcsFPService", and only its segment tells which one this is.

#include "apps/shared/detail/service_watch.h"

#include "apps/shared/detail/callbacks.h"
#include "apps/shared/detail/client_nodes.h"
#include "apps/shared/pipes.h"

#include "platform/clock.h"
#include "platform/detail/ipc_keys.h"
#include "platform/memory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char* kServiceName = "tcsFPService";
// How long the event FIFO's end makes the library look whether the service is gone.
constexpr uint32_t kDyingLookMs = 1000;
constexpr uint32_t kDyingLookSliceMs = 20;

// What is known of the service, set up and torn down under the process mutex and read by every
// thread that waits on the service (callers, the listener, a request's rest being written).
struct Watch {
    std::mutex lock;
    int process = -1;   // process descriptor of the service, or -1 when it cannot be held
    int stateId = -1;   // the state segment's System V id, or -1 when it is not the service's own
    std::string request;  // the request FIFO's path, "" without a transport
    bool fifoFound = false;
    dev_t device = 0;
    ino_t inode = 0;
};

Watch& watch() {
    static auto* kept = new Watch;  // never destroyed: a thread may look at it while the process exits
    return *kept;
}

// What every call of a dead transport returns at once (0 while it may live).
std::atomic<uint32_t> gDeadResult{0};

int openProcess(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

bool ended(int process) {
    pollfd waiting{process, POLLIN, 0};
    return poll(&waiting, 1, 0) > 0;
}

void closeProcess(Watch& w) {
    if (w.process >= 0) close(w.process);
    w.process = -1;
}

std::string firstLine(const std::string& path, char end) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "re")) {
        for (int c = std::fgetc(file); c != EOF && c != end && text.size() < 256; c = std::fgetc(file)) {
            text.push_back(char(c));
        }
        std::fclose(file);
    }
    return text;
}

// Named as the service is, as pidof finds it: by its name or its first argument's last component.
bool namedAsTheService(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::string argument = firstLine(folder + "/cmdline", '\0');
    argument = argument.substr(argument.rfind('/') + 1);
    return firstLine(folder + "/comm", '\n') == kServiceName || argument == kServiceName;
}

// The segment was removed: by the service as it stopped, or by a new service that made its own.
bool segmentRemoved(int id) {
    shmid_ds status{};
    if (shmctl(id, IPC_STAT, &status) != 0) return true;
    return (status.shm_perm.mode & SHM_DEST) != 0;
}

bool fifoReplaced(const Watch& w) {
    struct stat status;
    return lstat(w.request.c_str(), &status) != 0 || status.st_dev != w.device || status.st_ino != w.inode;
}

bool serviceStopped(const FPClientSystem* system) {
    return system->state != nullptr && *system->state == TOV_SERVICE_STATE_STOPPED;
}

// One look at the facts; 0 while none says the service is gone. Without a process to watch (one
// that cannot be held), nobody reading the request FIFO counts as gone, a guess a stray reader
// (a child of the service, an old instance stuck) makes wrong: then only the other facts tell.
TcsResult lookNow(const FPClientSystem* system, bool stopped) {
    if (stopped && serviceStopped(system)) return TOV_RESULT_SERVICE_STOPPED;
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.request.empty()) return TCS_RESULT_OK;
    if (w.process >= 0 && ended(w.process)) return TCS_RESULT_SERVICE;
    if (w.stateId >= 0 && segmentRemoved(w.stateId)) return TCS_RESULT_SERVICE;
    if (w.fifoFound && fifoReplaced(w)) return TCS_RESULT_SERVICE;
    if (w.process < 0 && tov::client::fifoReadByNobody(w.request.c_str())) return TCS_RESULT_SERVICE;
    return TCS_RESULT_OK;
}

// A capture's completion as the service would raise it, for the events handler to deliver.
void queueCompletion(FPClientSystem* system, TcsResult status, uint64_t callback, uint64_t userData) {
    using tov::client::detail::QueuedEvent;
    auto* node = static_cast<QueuedEvent*>(palRealMalloc(sizeof(QueuedEvent)));
    if (node == nullptr) return;
    std::memset(node, 0, sizeof(*node));
    node->header.status = status;
    node->header.id = TOV_EVENT_CAPTURE_COMPLETE;
    node->header.callback = callback;
    node->header.userData = userData;
    palCriticalSectionAcquire(system->eventQueueLock);
    palListInsertTail(&system->eventQueue, &node->link);
    palCriticalSectionRelease(system->eventQueueLock);
    palEventSet(system->handlerWake);
}

TcsResult markDead(FPClientSystem* system, TcsResult dead) {
    uint32_t alive = 0;
    if (!gDeadResult.compare_exchange_strong(alive, dead)) return alive;
    // Before the listener runs there is no queue, and no capture either.
    if (system->eventQueueLock == nullptr || system->handlerWake == nullptr) return dead;
    using tov::client::detail::CallbackKind;
    for (const auto& [callback, userData] : tov::client::detail::callbacksRegistered(CallbackKind::Completion)) {
        queueCompletion(system, dead, callback, userData);
    }
    return dead;
}

void markDeadWhenGone(FPClientSystem* system, uint32_t lookMs) {
    if (system == nullptr || gDeadResult.load() != 0) return;
    TcsResult gone = lookNow(system, true);
    for (uint32_t looked = 0; gone == TCS_RESULT_OK && looked < lookMs; looked += kDyingLookSliceMs) {
        palSleep(kDyingLookSliceMs);
        gone = lookNow(system, true);
    }
    if (gone != TCS_RESULT_OK) markDead(system, gone);
}

}  // namespace

namespace tov::client::detail {

void serviceIdentify(FPClientSystem* system) {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    closeProcess(w);
    gDeadResult = 0;
    w.request = system->request.path;
    struct stat status;
    w.fifoFound = lstat(w.request.c_str(), &status) == 0;
    w.device = w.fifoFound ? status.st_dev : 0;
    w.inode = w.fifoFound ? status.st_ino : 0;
    w.stateId = pal::detail::sharedObjectId(system->stateSegment);
    shmid_ds segment{};
    if (w.stateId < 0 || shmctl(w.stateId, IPC_STAT, &segment) != 0) {
        w.stateId = -1;
        return;
    }
    // Removed already, or made by a process that has ended: a killed service's, which a new service
    // is about to replace. Set-up looks again once hello was answered.
    if ((segment.shm_perm.mode & SHM_DEST) != 0) {
        w.stateId = -1;
        return;
    }
    const pid_t creator = segment.shm_cpid;
    if (creator <= 0 || creator == getpid()) return;
    const int process = openProcess(creator);
    if (process < 0) {
        if (errno == ESRCH) w.stateId = -1;
        return;
    }
    // The name is read while the descriptor holds the pid: it is that process's while it has not ended.
    const bool named = namedAsTheService(creator);
    if (ended(process)) {
        close(process);
        w.stateId = -1;
        return;
    }
    if (!named) {
        // Not the service (a client that made the segment as it attached, or the pid of an ended
        // creator taken by another program): the service's end is told by the other facts.
        close(process);
        return;
    }
    w.process = process;
}

TcsResult serviceConfirm(FPClientSystem* system) { return lookNow(system, true); }

void serviceForget() {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    closeProcess(w);
    w.stateId = -1;
    w.request.clear();
    w.fifoFound = false;
    gDeadResult = 0;
}

TcsResult serviceVerdict(FPClientSystem* system) {
    if (const uint32_t dead = gDeadResult.load(); dead != 0) return dead;
    const TcsResult gone = lookNow(system, false);
    return gone != TCS_RESULT_OK ? markDead(system, gone) : TCS_RESULT_OK;
}

TcsResult serviceLook() {
    if (const uint32_t dead = gDeadResult.load(); dead != 0) return dead;
    return lookNow(nullptr, false);
}

TcsResult serviceDeadResult() { return gDeadResult.load(); }

void serviceMayBeGone(FPClientSystem* system) { markDeadWhenGone(system, 0); }

void eventChannelEnded(FPClientSystem* system) { markDeadWhenGone(system, kDyingLookMs); }

}  // namespace tov::client::detail

extern "C" TcsResult tcsFPClientServiceGone(void) { return gDeadResult.load(); }
