// The service this transport talks to, known by what any service that keeps the channels' contract
// gives: a process named as the service ("tcsFPService", as pidof finds it) that reads this request
// FIFO, held by a process descriptor from set-up.
//
// A name, an inode, a segment or "someone reads the request FIFO" tells one service from the next only
// while the next one happens not to reuse it: a service restarted at once reads the same FIFO at once,
// may attach the segments the killed one left (they are created or attached), and the old state word
// never says stopped. A process descriptor names one process for good (a pid, once reused, names
// another): it reports the process's end however soon a new service starts.

#include "apps/shared/detail/service_watch.h"

#include "apps/shared/detail/callbacks.h"
#include "apps/shared/detail/client_nodes.h"
#include "apps/shared/pipes.h"

#include "platform/clock.h"
#include "platform/detail/ipc_keys.h"
#include "platform/detail/processes.h"
#include "platform/memory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kServiceName = "tcsFPService";
// How long the event FIFO's end makes the library look whether the service is gone.
constexpr uint32_t kDyingLookMs = 1000;
constexpr uint32_t kDyingLookSliceMs = 20;

// What is known of the service, set up and torn down under the process mutex and read by every
// thread that waits on the service (callers, the listener, a request's rest being written).
struct Watch {
    std::mutex lock;
    int process = -1;    // process descriptor of the service, or -1 when none could be chosen
    bool sure = false;   // chosen by facts (the only holder of the request FIFO, or the one the ready file names)
    int stateId = -1;    // the state segment's System V id
    std::string request;  // the request FIFO's path, "" without a transport
    bool fifoFound = false;
    dev_t device = 0;
    ino_t inode = 0;
};

Watch& watch() {
    static auto* kept = new Watch;  // never destroyed: a thread may look at it while the process exits
    return *kept;
}

// What every call of a dead transport returns at once (0 while it may live), and whether the
// captures waiting then were given their completion.
std::atomic<uint32_t> gEndResult{0};
std::atomic<bool> gCapturesTold{false};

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
    w.sure = false;
}

// The segment was removed: by the service as it stopped, or by a new service that made its own (or by
// a client that tears its transport down by removing what it attached, as the channels' contract lets
// it: one reason it is no fact where the service's process is held).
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
    return system != nullptr && system->state != nullptr && *system->state == TOV_SERVICE_STATE_STOPPED;
}

// The pid the ready file names, where it names a process that runs (tcsFPService writes "<pid> <start
// time>"; a service may write anything); 0 otherwise.
pid_t readyFilePid() {
    std::string text;
    pid_t pid = 0;
    if (!pal::detail::readReadyFile(&text) ||
        pal::detail::identityState(text, kServiceName, &pid) != pal::detail::Named::Runs) {
        return 0;
    }
    return pid;
}

// Which of the processes named as the service is this transport's; 0 for none. `sure` when it is the
// one such process that holds the request FIFO open, or the one of several that the ready file names.
//
// Several services with folders of their own may run at once, each named so; a process named so that
// holds this request FIFO open is this folder's service (or a child of it that inherited its name and
// descriptors: the earliest started of them is taken, its parent). One whose descriptors cannot be read
// (another user's) may be it. The ready file's pid and the state segment's maker add to that among
// those, never alone: the segments may be a killed service's, attached by its successor, and a process
// not named as the service (a client that made a segment as it attached it, or what took an ended
// creator's pid) is never taken for it.
//
// Where the choice stays a guess (no descriptors to read, or several holders and no ready file naming
// one), the other facts still count (lookNow). A wrong guess (a stray child or an old instance stuck
// that holds the FIFO too, another folder's service whose descriptors cannot be read) ends the
// transport when that process ends, as a service found gone (209; the device is set up again on the
// road, and chooses again), and while it lives this service's end is told only by its FIFO replaced
// or read by nobody (never while the wrong one holds it too).
pid_t chooseService(const Watch& w, pid_t creator, bool* sure) {
    *sure = false;
    std::vector<pid_t> holders, unknown;
    for (pid_t pid : pal::detail::processesNamed(kServiceName)) {
        if (pid == getpid()) continue;
        switch (w.fifoFound ? pal::detail::holdsOpen(pid, w.device, w.inode) : pal::detail::Fact::Unknown) {
        case pal::detail::Fact::Yes: holders.push_back(pid); break;
        case pal::detail::Fact::Unknown: unknown.push_back(pid); break;
        case pal::detail::Fact::No: break;
        }
    }
    const pid_t ready = readyFilePid();
    auto among = [](const std::vector<pid_t>& pids, pid_t pid) {
        return pid > 0 && std::find(pids.begin(), pids.end(), pid) != pids.end();
    };
    if (!holders.empty()) {
        *sure = holders.size() == 1 || among(holders, ready);
        if (among(holders, ready)) return ready;
        if (among(holders, creator)) return creator;
        return holders.front();  // the earliest started
    }
    if (among(unknown, ready)) return ready;
    if (among(unknown, creator)) return creator;
    return unknown.size() == 1 ? unknown.front() : 0;
}

// One look at the facts; 0 while none says the service ended or was replaced. Held surely, only the
// process's end (or its word that it stopped) tells. Otherwise the other facts count too, each a guess:
// the state segment removed (only where no process is held), the request FIFO replaced, or nobody
// reading it (which a stray reader, an old instance stuck or a supervisor that keeps the FIFO, makes
// wrong: then only the other facts tell).
TcsResult lookNow() {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.request.empty()) return TCS_RESULT_OK;
    if (w.process >= 0 && ended(w.process)) return TCS_RESULT_SERVICE;
    if (w.process >= 0 && w.sure) return TCS_RESULT_OK;
    if (w.process < 0 && w.stateId >= 0 && segmentRemoved(w.stateId)) return TCS_RESULT_SERVICE;
    if (w.fifoFound && fifoReplaced(w)) return TCS_RESULT_SERVICE;
    if (tov::client::fifoReadByNobody(w.request.c_str())) return TCS_RESULT_SERVICE;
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

// Every capture still waiting gets its completion with the end's result, once: the service that was
// to send it never will. Before the listener runs there is no queue, and no capture either.
void tellCaptures(FPClientSystem* system, TcsResult end) {
    if (system == nullptr || system->eventQueueLock == nullptr || system->handlerWake == nullptr) return;
    if (gCapturesTold.exchange(true)) return;
    using tov::client::detail::CallbackKind;
    for (const auto& [callback, userData] : tov::client::detail::callbacksRegistered(CallbackKind::Completion)) {
        queueCompletion(system, end, callback, userData);
    }
}

TcsResult found(FPClientSystem* system, TcsResult end) {
    uint32_t alive = 0;
    if (!gEndResult.compare_exchange_strong(alive, end)) end = alive;
    tellCaptures(system, end);
    return end;
}

}  // namespace

namespace tov::client::detail {

TcsResult serviceIdentify(FPClientSystem* system) {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    closeProcess(w);
    gEndResult = 0;
    gCapturesTold = false;
    w.request = system->request.path;
    struct stat status;
    w.fifoFound = lstat(w.request.c_str(), &status) == 0;
    w.device = w.fifoFound ? status.st_dev : 0;
    w.inode = w.fifoFound ? status.st_ino : 0;
    w.stateId = pal::detail::sharedObjectId(system->stateSegment);
    shmid_ds segment{};
    if (w.stateId < 0 || shmctl(w.stateId, IPC_STAT, &segment) != 0) w.stateId = -1;
    const pid_t creator = w.stateId >= 0 ? segment.shm_cpid : 0;
    bool sure = false;
    const pid_t service = chooseService(w, creator, &sure);
    if (service > 0) {
        w.process = openProcess(service);
        // Ended meanwhile, or its pid taken since it was looked at: chosen again next time.
        if (w.process >= 0 && (ended(w.process) || !pal::detail::namedAs(service, kServiceName))) closeProcess(w);
        w.sure = w.process >= 0 && sure;
    }
    // The service knows its clients by pid: in another pid namespace this process's pid names another
    // process there, or none (reaped at once as ended), and its channels and reaping are that one's.
    // Told by the service's pid namespace where it can be read, else by the state segment's maker, which
    // the kernel gives as 0 from outside its pid namespace. Neither to be had (another user's service
    // seen in /proc; segments made where this process sees their maker), the set-up goes on.
    const pal::detail::Fact shared =
        w.process >= 0 ? pal::detail::inOwnPidNamespace(service)
                       : (w.stateId >= 0 && creator == 0 ? pal::detail::Fact::No : pal::detail::Fact::Unknown);
    if (shared != pal::detail::Fact::No) return TCS_RESULT_OK;
    syslog(LOG_WARNING,
           "The service process runs in another pid namespace than this process: it knows its clients by their "
           "pid, which names another process there. Run the framework and the service in one pid namespace\n");
    return TCS_RESULT_SERVICE;
}

void serviceForget() {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    closeProcess(w);
    w.stateId = -1;
    w.request.clear();
    w.fifoFound = false;
    gEndResult = 0;
    gCapturesTold = false;
}

TcsResult serviceEnd(FPClientSystem* system, ServiceLook look) {
    if (const uint32_t end = gEndResult.load(); end != 0) {
        tellCaptures(system, end);
        return end;
    }
    // The service's own word, read where it says it at no cost, each time (it is never taken back).
    if (serviceStopped(system)) {
        if (look != ServiceLook::Known) tellCaptures(system, TOV_RESULT_SERVICE_STOPPED);
        return TOV_RESULT_SERVICE_STOPPED;
    }
    // The facts are looked at only while a call waits, or the listener hears nothing.
    if (look == ServiceLook::Known) return TCS_RESULT_OK;
    TcsResult end = lookNow();
    for (uint32_t looked = 0; look == ServiceLook::AWhile && end == TCS_RESULT_OK && looked < kDyingLookMs;
         looked += kDyingLookSliceMs) {
        palSleep(kDyingLookSliceMs);
        if (serviceStopped(system)) return serviceEnd(system, look);
        end = lookNow();
    }
    return end != TCS_RESULT_OK ? found(system, end) : TCS_RESULT_OK;
}

}  // namespace tov::client::detail

extern "C" TcsResult tcsFPClientServiceEnd(void) {
    const TcsResult end = tov::client::detail::serviceEnd(nullptr, tov::client::detail::ServiceLook::Known);
    return end == TCS_RESULT_OK && serviceStopped(&gClientSystem) ? TcsResult(TOV_RESULT_SERVICE_STOPPED) : end;
}
