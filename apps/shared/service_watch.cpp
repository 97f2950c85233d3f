// The service this transport talks to, known by what any service that keeps the channels' contract
// gives: a process named as the service ("tcsFPService", as pidof finds it), held by a process
// descriptor once set-up has chosen it; and whether a service is ready, as the framework's wait and
// set-up ask it.
//
// A name, an inode, a segment or "someone reads the request FIFO" tells one service from the next only
// while the next one happens not to reuse it: a service restarted at once reads the same FIFO at once,
// may attach the segments the killed one left (they are created or attached), and the old state word
// never says stopped. A process descriptor names one process for good (a pid, once reused, names
// another): it reports the process's end however soon a new service starts.
//
// Every look only reads (/proc, the objects' status): a service may read its request FIFO with a plain
// open and open it again at its end, which an opening of the writing end (closed again) would bring
// about. A fact that cannot be read tells nothing either way.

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
#include <chrono>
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

using pal::detail::Fact;
using pal::detail::FileId;

constexpr const char* kServiceName = "tcsFPService";
// The name the service's process is looked for by: a test's seam may name another, which no process on
// the machine has, so that its outcome does not hang on the machine's other processes.
std::atomic<const char*> gServiceName{kServiceName};
const char* serviceName() { return gServiceName.load(std::memory_order_relaxed); }
// How long the event FIFO's end makes the library look whether the service is gone.
constexpr uint32_t kDyingLookMs = 1000;
constexpr uint32_t kDyingLookSliceMs = 20;
// How long hello waits before the set-up looks at every process for the service to watch: one that
// answers at once is known by the channels it made for hello, without that look. Real time: it paces
// the looks, and a test's clock that stands still must not keep the look from coming.
constexpr std::chrono::milliseconds kHelloLook{1000};
// How long nobody may read the request FIFO before that counts (a service that reads it with a plain
// open and opens it again at its end has nobody reading for a moment, where it read the end of file
// just as this process opened its writing end). Real time, as that moment is: a test's clock that
// stands still must not hold it.
constexpr std::chrono::milliseconds kNobodyReads{2000};

// What is known of the service, set up and torn down under the process mutex and read by every
// thread that waits on the service (callers, the listener, a request's rest being written).
struct Watch {
    std::mutex lock;
    int process = -1;    // process descriptor of the service, or -1 when none is held
    pid_t pid = 0;       // the process chosen as the service (also where no descriptor could be had)
    bool sure = false;   // chosen by a fact that names it: it made this process's channels and holds its FIFOs
    bool looked = false;  // the set-up's one look at every process was made
    bool helloWaits = false;
    std::chrono::steady_clock::time_point helloSent{};
    // When hello's answer came, in clock ticks since boot as /proc gives a process's start (0 before):
    // a process started later did not answer it.
    uint64_t answeredAt = 0;
    // The process that attached this process's output segment for hello, a guess (0 where that cannot be
    // told): a helper of the service, or a child it forked, attaches it too.
    pid_t answerer = 0;
    std::string outputSegment;  // its name
    bool outputSeenBefore = false;
    pal::detail::SegmentSeen outputBefore{};
    // The output segment's id, and whether another process had it attached once hello was answered (the
    // service maps the channels it makes).
    int outputId = -1;
    bool outputMapped = false;
    int stateId = -1;    // the state segment's System V id
    pid_t stateMaker = 0;
    int requestSegmentId = -1;
    std::string request;  // the request FIFO's path, "" without a transport
    bool fifoFound = false;
    FileId fifo{};
    bool replyFound = false;
    FileId reply{};
    // The service found gone by its process's end, or by no process that may be it: a tear-down need
    // not keep its channels for it.
    bool knownGone = false;
    std::chrono::steady_clock::time_point nobodyLooked{};
    // A copy of this process's writing end of the request FIFO, kept open for the transport's life:
    // polled, it tells whether anyone reads the FIFO without an opening of its own, whose close would
    // be an end of file to a service that reads it with a plain open (and would drop this process's
    // lock on the FIFO while it writes). Closed only at tear-down, as the library's own end is.
    int writer = -1;
    bool nobodySeen = false;
    std::chrono::steady_clock::time_point nobodySince{};
};

Watch& watch() {
    static auto* kept = new Watch;  // never destroyed: a thread may look at it while the process exits
    return *kept;
}

// What every call of a dead transport returns at once (0 while it may live), and whether the
// captures waiting then were given their completion; and whether those waiting when the state word
// last said stopped were (a word taken back ends that: the next stop tells the captures of its time).
std::atomic<uint32_t> gEndResult{0};
std::atomic<bool> gCapturesTold{false};
std::atomic<bool> gStopTold{false};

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

void closeWriter(Watch& w) {
    if (w.writer >= 0) close(w.writer);
    w.writer = -1;
    w.nobodySeen = false;
}

// Whether nobody has read the request FIFO for a while, as this process's writing end shows it.
bool readByNobody(Watch& w) {
    if (w.writer < 0) return false;
    pollfd end{w.writer, POLLOUT, 0};
    if (poll(&end, 1, 0) <= 0 || (end.revents & POLLERR) == 0) {
        w.nobodySeen = false;
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!w.nobodySeen) {
        w.nobodySeen = true;
        w.nobodySince = now;
    }
    return now - w.nobodySince >= kNobodyReads;
}

void closeProcess(Watch& w) {
    if (w.process >= 0) close(w.process);
    w.process = -1;
    w.pid = 0;
    w.sure = false;
}

// Holds the process by a descriptor. One that ended meanwhile, or whose pid another process has taken
// since it was looked at, is not held. Without pidfd_open (a kernel older than 5.3) only its pid is
// kept: its end then goes unseen, and the service's end is told by the other facts alone.
void hold(Watch& w, pid_t pid, bool sure) {
    closeProcess(w);
    w.process = openProcess(pid);
    if (w.process >= 0 && (ended(w.process) || !pal::detail::namedAs(pid, serviceName()))) {
        closeProcess(w);
        return;
    }
    w.pid = pid;
    w.sure = w.process >= 0 && sure;
}

bool fileAt(const std::string& path, FileId* file) {
    struct stat status;
    if (path.empty() || lstat(path.c_str(), &status) != 0) return false;
    *file = {status.st_dev, status.st_ino};
    return true;
}

// The creator of a System V segment (0 for one made outside this pid namespace, as the kernel shows it
// here; -1 where it cannot be read).
pid_t segmentMaker(int id) {
    shmid_ds status{};
    if (id < 0 || shmctl(id, IPC_STAT, &status) != 0) return -1;
    return status.shm_cpid;
}

bool fifoReplaced(const Watch& w) {
    FileId now{};
    return !fileAt(w.request, &now) || now.device != w.fifo.device || now.inode != w.fifo.inode;
}

bool serviceStopped(const FPClientSystem* system) {
    const volatile uint32_t* word = system != nullptr ? tovStateWord(system) : nullptr;
    return word != nullptr && *word == TOV_SERVICE_STATE_STOPPED;
}

// A process named as the service that runs, other than this one.
bool runningService(pid_t pid) {
    return pid > 0 && pid != getpid() && pal::detail::namedAs(pid, serviceName()) && !pal::detail::processEnding(pid);
}

struct Choice {
    pid_t pid = 0;
    bool sure = false;
    size_t mayBe = 0;  // processes that may be the service (held or not)
};

// Clock ticks since boot now, as /proc gives a process's start (this time namespace's boot clock, which
// setting the time does not move); 0 where it cannot be read.
uint64_t bootTicksNow() {
    timespec boot{};
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (perSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return 0;
    return uint64_t(boot.tv_sec) * uint64_t(perSecond) + uint64_t(boot.tv_nsec) / (1000000000ull / uint64_t(perSecond));
}

// A look at every process named as the service, for the one this transport talks to. Sure: the one
// that holds this process's reply FIFO open (it answered hello; a child or an old instance that holds
// the request FIFO too does not), else the only one that holds the request FIFO. Of several holders and
// none of the reply FIFO, a guess: the state segment's maker among them, else the earliest started (the
// parent of a child that inherited its name and descriptors). One that maps the request channel's or
// the state word's segment (a service between two openings of its FIFO, or one that opens it when a
// request's event is set) may be it, and so may one whose descriptors cannot be read (another user's,
// or one not dumpable to a process without the right to trace it): such a one is held as a guess where
// it is the only one. Another folder's service neither holds nor maps anything of this one's, and a
// process not named as the service is never taken (a client that made a segment as it attached it).
// Until hello is answered, one in this IPC namespace that holds and maps nothing yet may be the service
// coming up (its names claimed, its channel not made yet): it keeps the service from being found gone,
// though it is never taken. Once hello is answered, one started after the answer did not answer it, and
// is not this one's.
Choice lookAtEveryProcess(const Watch& w) {
    std::vector<FileId> files;
    if (w.fifoFound) files.push_back(w.fifo);
    if (w.replyFound) files.push_back(w.reply);
    std::vector<int> segments;
    for (const int id : {w.requestSegmentId, w.stateId}) {
        if (id >= 0) segments.push_back(id);
    }
    std::vector<pid_t> requestHolders, replyHolders, mapping, unknown, comingUp;
    for (const pal::detail::ProcessSeen& seen : pal::detail::processesSeenNamed(serviceName())) {
        if (seen.pid == getpid() || (w.answeredAt != 0 && seen.start > w.answeredAt)) continue;
        const std::vector<Fact> holds =
            files.empty() ? std::vector<Fact>{Fact::Unknown} : pal::detail::holdsOpen(seen.pid, files);
        if (w.replyFound && holds.back() == Fact::Yes) replyHolders.push_back(seen.pid);
        if (w.fifoFound && holds.front() == Fact::Yes) requestHolders.push_back(seen.pid);
        if (std::find(holds.begin(), holds.end(), Fact::Yes) != holds.end()) continue;
        const Fact maps = segments.empty() ? Fact::No : pal::detail::mapsSegments(seen.pid, segments);
        if (maps == Fact::Yes) {
            mapping.push_back(seen.pid);
        } else if (std::all_of(holds.begin(), holds.end(), [](Fact fact) { return fact == Fact::Unknown; })) {
            unknown.push_back(seen.pid);
        } else if (w.answeredAt == 0 && maps == Fact::No && pal::detail::inOwnIpcNamespace(seen.pid) == Fact::Yes) {
            comingUp.push_back(seen.pid);
        }
    }
    Choice choice;
    choice.mayBe = requestHolders.size() + (replyHolders.size() - std::min(replyHolders.size(), requestHolders.size())) +
                   mapping.size() + unknown.size() + comingUp.size();
    if (replyHolders.size() == 1) {
        choice.pid = replyHolders.front();
        choice.sure = true;
    } else if (requestHolders.size() == 1) {
        choice.pid = requestHolders.front();
        choice.sure = true;
    } else if (!requestHolders.empty()) {
        const bool maker = std::find(requestHolders.begin(), requestHolders.end(), w.stateMaker) != requestHolders.end();
        choice.pid = maker ? w.stateMaker : requestHolders.front();
    } else if (mapping.size() == 1) {
        // Named as the service and mapping this IPC namespace's channel objects: a service of this
        // process's own.
        choice.pid = mapping.front();
        choice.sure = true;
    } else if (mapping.size() + unknown.size() == 1) {
        choice.pid = mapping.empty() ? unknown.front() : mapping.front();
    }
    return choice;
}

// Whether a process other than this one has the segment attached (this process attaches it once).
Fact attachedElsewhere(int id) {
    shmid_ds status{};
    if (id < 0 || shmctl(id, IPC_STAT, &status) != 0) return Fact::Unknown;
    return status.shm_nattch > 1 ? Fact::Yes : Fact::No;
}

// One look at the facts; 0 while none says the service ended or was replaced. Held surely, only the
// process's end (or its word that it stopped) tells. A guess's end tells only once hello was answered
// (until then nobody may have read it, or the service coming up has yet to answer), and only where no
// other process has this process's output segment attached any more, where one did at hello's answer
// (the service maps the channels it makes; a helper or a child of it may attach them too), or else
// where no process that may be the service is left; otherwise the service is looked for again. Where no
// process is held surely the other facts count too, each a guess: the request FIFO at its path not the
// one hello went through, and nobody reading it for a while where no process that may be the service is
// left (a service may close its FIFO for a while and serve on: a pause alone ends nothing). The state
// segment removed is none: a client that tears down as the channels' contract lets it removes it too.
// While hello waits past its first second with no process held, one look at every process picks the
// one to watch.
TcsResult lookNow() {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.request.empty()) return TCS_RESULT_OK;
    // Hello's request still waiting to be written (nobody reads the FIFO yet) is worth the look at once.
    if (w.process < 0 && w.helloWaits && !w.looked &&
        (w.writer < 0 || std::chrono::steady_clock::now() - w.helloSent >= kHelloLook)) {
        w.looked = true;
        const Choice choice = lookAtEveryProcess(w);
        if (choice.pid > 0) ::hold(w, choice.pid, choice.sure);
    }
    if (w.process >= 0 && ended(w.process)) {
        if (w.sure) {
            w.knownGone = true;
            return TCS_RESULT_SERVICE;
        }
        closeProcess(w);
        const Choice choice = lookAtEveryProcess(w);
        const bool noneLeft = w.outputMapped ? attachedElsewhere(w.outputId) == Fact::No : choice.mayBe == 0;
        if (!w.helloWaits && noneLeft) {
            w.knownGone = true;
            return TCS_RESULT_SERVICE;
        }
        if (choice.pid > 0) ::hold(w, choice.pid, choice.sure);
    }
    if (w.process >= 0 && w.sure) return TCS_RESULT_OK;
    // The request FIFO counts once hello went through it.
    if (w.writer >= 0 && fifoReplaced(w)) return TCS_RESULT_SERVICE;
    const auto now = std::chrono::steady_clock::now();
    if (w.process < 0 && readByNobody(w) && now - w.nobodyLooked >= kNobodyReads) {
        w.nobodyLooked = now;
        const Choice choice = lookAtEveryProcess(w);
        if (choice.mayBe == 0) {
            w.knownGone = true;
            return TCS_RESULT_SERVICE;
        }
        if (choice.pid > 0) ::hold(w, choice.pid, choice.sure);
    }
    return TCS_RESULT_OK;
}

// The service knows its clients by pid: in another pid namespace this process's pid names another
// process there, or none (reaped at once as ended), and its channels and reaping are that one's. Told
// by the pid namespace of the process taken for the service where it can be read, else by the state
// segment's maker, which the kernel gives as 0 from outside its pid namespace.
TcsResult pidNamespaceShared(pid_t service, pid_t stateMaker, int stateId) {
    const Fact shared = service > 0                        ? pal::detail::inOwnPidNamespace(service)
                        : (stateId >= 0 && stateMaker == 0) ? Fact::No
                                                            : Fact::Unknown;
    if (shared != Fact::No) return TCS_RESULT_OK;
    syslog(LOG_WARNING,
           "The service process runs in another pid namespace than this process: it knows its clients by their "
           "pid, which names another process there. Run the framework and the service in one pid namespace\n");
    return TCS_RESULT_SERVICE;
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
void tellCaptures(FPClientSystem* system, TcsResult end, std::atomic<bool>& told = gCapturesTold) {
    if (system == nullptr || system->eventQueueLock == nullptr || system->handlerWake == nullptr) return;
    if (told.exchange(true)) return;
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
    closeWriter(w);
    gEndResult = 0;
    gCapturesTold = false;
    gStopTold = false;
    w.looked = false;
    w.helloWaits = false;
    w.answeredAt = 0;
    w.answerer = 0;
    w.knownGone = false;
    w.outputId = -1;
    w.outputMapped = false;
    w.replyFound = false;
    w.request = system->request.path;
    w.fifoFound = fileAt(w.request, &w.fifo);
    w.requestSegmentId = pal::detail::sharedObjectId(system->request.segment);
    w.stateId = pal::detail::sharedObjectId(system->stateSegment);
    w.stateMaker = segmentMaker(w.stateId);
    if (w.stateMaker < 0) w.stateId = -1;
    // A process to watch while hello waits: at no cost the state segment's maker, where it is named as
    // the service and runs, surely (the service that made this namespace's state word; a killed
    // service's segment, attached by its successor, has a maker that ended); else the one a look at
    // every process finds, before hello (a service killed while hello waits for it to read its FIFO is
    // then seen).
    const pid_t maker = w.stateMaker;
    if (runningService(maker)) {
        ::hold(w, maker, true);
    } else {
        const Choice choice = lookAtEveryProcess(w);
        if (choice.pid > 0) ::hold(w, choice.pid, choice.sure);
    }
    return pidNamespaceShared(runningService(maker) ? maker : w.pid, maker, w.stateId);
}

void serviceHelloSent(const char* outputSegment) {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    w.helloWaits = true;
    w.helloSent = std::chrono::steady_clock::now();
    // The process's output segment as it is before the service hears hello (one left from an earlier
    // set-up may be there): the one that attaches it for hello is likely the service that answers.
    w.outputSegment = outputSegment != nullptr ? outputSegment : "";
    w.outputSeenBefore = pal::detail::segmentSeen(w.outputSegment.c_str(), &w.outputBefore);
}

void serviceHelloReplied() {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    w.answeredAt = bootTicksNow();
    // Read before this process attaches the segment itself: the service makes or attaches it as it
    // makes the process's channels for hello, and its maker or last attacher then likely names that
    // process (a fact any user who may attach it can read, where its descriptors may be hidden). Only
    // likely: a helper of the service may attach it too, and the kernel names a process that detaches
    // or ends. A segment that was there already and that nobody attached since tells nothing.
    pal::detail::SegmentSeen now{};
    w.answerer = 0;
    if (!pal::detail::segmentSeen(w.outputSegment.c_str(), &now)) return;
    const bool fresh = !w.outputSeenBefore || w.outputBefore.id != now.id;
    pid_t answerer = 0;
    if (now.lastAttacher != 0 && (fresh || now.lastAttacher != w.outputBefore.lastAttacher)) {
        answerer = now.lastAttacher;
    } else if (fresh) {
        answerer = now.maker;
    }
    if (answerer != getpid()) w.answerer = answerer;
}

TcsResult serviceHelloAnswered(FPClientSystem* system) {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    w.helloWaits = false;
    if (w.answeredAt == 0) w.answeredAt = bootTicksNow();
    w.requestSegmentId = pal::detail::sharedObjectId(system->request.segment);
    w.stateId = pal::detail::sharedObjectId(system->stateSegment);
    w.stateMaker = segmentMaker(w.stateId);
    if (w.stateMaker < 0) w.stateId = -1;
    w.replyFound = fileAt(system->output.path, &w.reply);
    w.outputId = pal::detail::sharedObjectId(system->output.segment);
    w.outputMapped = attachedElsewhere(w.outputId) == Fact::Yes;
    // The process that made this process's channels for hello, where it runs, named as the service, and
    // holds one of its FIFOs (or hides its descriptors): a segment left from an earlier set-up may have
    // an older maker, whose pid another process may have now.
    Choice choice;
    const pid_t maker = segmentMaker(w.outputId);
    if (runningService(maker)) {
        std::vector<FileId> files;
        if (w.fifoFound) files.push_back(w.fifo);
        if (w.replyFound) files.push_back(w.reply);
        const std::vector<Fact> holds = files.empty() ? std::vector<Fact>{Fact::Unknown} : pal::detail::holdsOpen(maker, files);
        if (std::find(holds.begin(), holds.end(), Fact::Yes) != holds.end()) {
            choice = {maker, true};
        } else if (std::all_of(holds.begin(), holds.end(), [](Fact fact) { return fact == Fact::Unknown; })) {
            choice = {maker, false};
        }
    }
    // Else the process that attached them for hello, as a guess.
    if (choice.pid == 0 && runningService(w.answerer)) choice = {w.answerer, false};
    if (choice.pid == 0 && !w.looked) {
        w.looked = true;
        choice = lookAtEveryProcess(w);
    }
    if (choice.pid > 0 && (choice.pid != w.pid || w.process < 0)) ::hold(w, choice.pid, choice.sure);
    else if (choice.pid > 0) w.sure = w.sure || choice.sure;
    return pidNamespaceShared(choice.pid > 0 ? choice.pid : w.pid, w.stateMaker, w.stateId);
}

void serviceWatchRequestWriter(int descriptor) {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.writer >= 0 || w.request.empty() || descriptor < 0) return;
    w.writer = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    // The FIFO hello went through (a service coming up may have made it anew since the set-up began).
    struct stat written {};
    if (w.writer >= 0 && fstat(w.writer, &written) == 0) {
        w.fifo = {written.st_dev, written.st_ino};
        w.fifoFound = true;
    }
}

void serviceForget() {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    closeProcess(w);
    closeWriter(w);
    w.stateId = -1;
    w.stateMaker = 0;
    w.request.clear();
    w.fifoFound = false;
    w.replyFound = false;
    w.looked = false;
    w.helloWaits = false;
    w.answeredAt = 0;
    w.answerer = 0;
    w.knownGone = false;
    w.outputId = -1;
    w.outputMapped = false;
    w.requestSegmentId = -1;
    gEndResult = 0;
    gCapturesTold = false;
    gStopTold = false;
}

pid_t serviceHeld() {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    return w.process >= 0 && !ended(w.process) ? w.pid : 0;
}

bool serviceKnownGone() {
    Watch& w = watch();
    std::lock_guard<std::mutex> hold(w.lock);
    return w.knownGone;
}

bool serviceRuns() { return pal::detail::processNamedRuns(serviceName(), getpid()); }

bool serviceReadyFileOpens() {
    struct stat file {};
    return pal::detail::readyFileOpens(&file);
}

TcsResult serviceEnd(FPClientSystem* system, ServiceLook look) {
    if (const uint32_t end = gEndResult.load(); end != 0) {
        tellCaptures(system, end);
        return end;
    }
    // The service's own word, read where it says it at no cost, each time: while it says stopped every
    // call gives 500, and calls go to the service again once it no longer does.
    if (serviceStopped(system)) {
        if (look != ServiceLook::Known) tellCaptures(system, TOV_RESULT_SERVICE_STOPPED, gStopTold);
        return TOV_RESULT_SERVICE_STOPPED;
    }
    if (system != nullptr && tovStateWord(system) != nullptr && gStopTold.load(std::memory_order_relaxed)) {
        gStopTold = false;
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

extern "C" void tovClientTestSetServiceName(const char* name) { gServiceName = name != nullptr ? name : kServiceName; }

extern "C" TcsResult tcsFPClientServiceEnd(void) {
    const TcsResult end = tov::client::detail::serviceEnd(nullptr, tov::client::detail::ServiceLook::Known);
    return end == TCS_RESULT_OK && serviceStopped(&gClientSystem) ? TcsResult(TOV_RESULT_SERVICE_STOPPED) : end;
}
