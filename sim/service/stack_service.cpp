// Stand-in service over the real stack: a reader thread takes the requests off "CH_REQUEST"; each
// client process gets a worker thread that runs its calls on the stack one at a time (a call may
// wait for a swipe, and other processes go on meanwhile) and an event thread that writes what the
// stack's callbacks raised for it, so the stack's threads never wait on a client's FIFO.
#include "sim/service/stack_service.h"

#include "sim/service/service_wire.h"

#include "platform/detail/ipc_keys.h"
#include "platform/detail/processes.h"
#include "platform/test_seams.h"
#include "tcs/database/dss_interface.h"
#include "tcs/flows/ex_flows.h"
#include "tcs/flows/ex_recognition.h"
#include "tcs/handle_map.h"
#include "tcs/led_requests.h"
#include "tcs/matching/templates.h"
#include "tcs/tcs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace sim::service {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kArea = 32768;
constexpr uint32_t kText = 260;
constexpr uint32_t kEfiArea = 262144;
constexpr uint32_t kPackedUser = 65552;
constexpr uint32_t kStateRunning = 0;
constexpr uint32_t kStateStopped = 5;
// The ready file's draft: written whole under this name beside it, then linked to its name.
constexpr const char* kDraftSuffix = ".XXXXXX";
constexpr auto kWorkerEndWait = std::chrono::seconds(5);
constexpr auto kReapPeriod = std::chrono::seconds(1);
// A dead process's call that is about to start its flow when the cancel comes is cancelled again.
constexpr auto kCancelAgain = std::chrono::milliseconds(100);
// How long a new process's hello waits for the dead ones to be reaped before it is answered.
constexpr auto kHelloReapWait = std::chrono::seconds(10);
// Looks, 10 ms apart, for a process's reading side (whileThere): 20 s of them at most, 2 s for an
// event once the process said goodbye; a wait of 2 s is said in the output.
constexpr auto kReaderLook = std::chrono::milliseconds(10);
constexpr uint32_t kReaderLooks = 2000;
constexpr uint32_t kClosingLooks = 200;
constexpr uint32_t kSlowReaderLooks = 200;

struct Request {
    uint32_t process = 0;
    uint32_t thread = 0;
    uint8_t function = 0;
    Bytes payload;
};

Bytes result(uint32_t value) {
    Bytes out;
    put32(out, value);
    return out;
}

// The outputs are read after the call that fills them: never `withValue(call(&value), value)`, whose
// arguments may be taken in either order.
Bytes withValue(TcsResult r, uint32_t value) {
    Bytes out = result(r);
    put32(out, r == TCS_RESULT_OK ? value : 0);
    return out;
}

Bytes withHandle(TcsResult r, TcsHandle handle) {
    Bytes out = result(r);
    put32(out, 0);
    put64(out, r == TCS_RESULT_OK ? handle : 0);
    return out;
}

// R, u32 length, 32768-byte area.
Bytes withArea(TcsResult r, const uint8_t* data, uint32_t length) {
    if (r == TCS_RESULT_OK && length > kArea) r = TCS_RESULT_BAD_PARAM;
    Bytes out = result(r);
    put32(out, r == TCS_RESULT_OK ? length : 0);
    out.resize(8 + kArea, 0);
    if (r == TCS_RESULT_OK && length != 0 && data != nullptr) std::memcpy(out.data() + 8, data, length);
    return out;
}

// A NUL-terminated text of a fixed 260-byte field (cut at the field's end).
std::string text(const Bytes& in, size_t at) {
    if (at >= in.size()) return {};
    const size_t room = std::min<size_t>(kText, in.size() - at);
    const auto* start = reinterpret_cast<const char*>(in.data() + at);
    return std::string(start, strnlen(start, room));
}

// {u32 length, area} at `at`; false when the length runs past the area or the request.
bool area(const Bytes& in, size_t at, SizedBuffer* out) {
    const uint32_t length = get32(in, at);
    if (length > kArea || at + 4 + length > in.size()) return false;
    *out = SizedBuffer{length, in.data() + at + 4};
    return true;
}

// The packed form of a stack image, as events 5, 17 and 50 carry it.
Bytes packImage(TcsHandle image) {
    uint32_t size = 0;
    if (image == 0 || tcsImagePack(image, nullptr, &size) != TCS_RESULT_OK || size == 0 || size > kMaxPayload) return {};
    Bytes packed(size);
    if (tcsImagePack(image, packed.data(), &size) != TCS_RESULT_OK) return {};
    packed.resize(size);
    return packed;
}

// One identified user as the library unpacks it: kind, id, finger, enrollment entry.
void packUser(Bytes& out, const UserMatch& match) {
    const size_t at = out.size();
    out.resize(at + kPackedUser, 0);
    uint8_t* p = out.data() + at;
    const uint32_t idLength = std::min(match.userIdSize, kArea);
    const uint32_t entryLength = std::min(match.entrySize, kArea);
    std::memcpy(p, &match.entryKind, 4);
    std::memcpy(p + 4, &idLength, 4);
    if (match.userId != nullptr) std::memcpy(p + 8, match.userId, idLength);
    std::memcpy(p + 8 + kArea, &match.finger, 4);
    std::memcpy(p + 12 + kArea, &entryLength, 4);
    if (match.entryData != nullptr) std::memcpy(p + 16 + kArea, match.entryData, entryLength);
}

// Whether some process has the pid (of any user).
bool pidInUse(uint32_t pid) { return kill(pid_t(pid), 0) == 0 || errno != ESRCH; }

// Reads away what waits in a FIFO.
void drainFifo(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    uint8_t chunk[4096];
    while (read(fd, chunk, sizeof chunk) > 0) {
    }
    ::close(fd);
}

}  // namespace


namespace {

// What a callback given to the stack forwards to: the client process, the handle the event
// concerns and the callback and user data that process registered. Kept for the service's life:
// the stack may hold it until the client or sensor it was given for is gone.
struct Process;

struct Forward {
    Forward(StackService::Impl* service, uint32_t process, uint64_t handle, uint64_t callback, uint64_t userData,
            uint8_t function)
        : service(service), process(process), handle(handle), callback(callback), userData(userData),
          function(function) {}
    StackService::Impl* service;
    uint32_t process;
    // The record of the process that registered it: events go to that process, never to a later one
    // that got its pid.
    std::weak_ptr<Process> owner;
    uint64_t handle;
    uint64_t callback;
    uint64_t userData;
    uint8_t function;  // that registered it: 3, 8, 12 or the extended call's
    std::atomic<bool> removed{false};  // read by the stack's threads
};

struct Process {
    ~Process() {
        if (pidfd >= 0) ::close(pidfd);
    }
    uint32_t pid = 0;
    // Which process this is, taken when the service first heard of it: the pid alone names a later
    // process too, once this one has ended and another was given its pid. A pidfd where the kernel
    // has them, else the start time, else (neither to be had) the pid alone, as before. A process
    // that ended and whose pid was handed on before the service first heard of it cannot be told
    // apart: its record is then the later process's, which is reaped when that one ends.
    int pidfd = -1;
    uint64_t startTime = 0;
    ChannelObjects output;
    ChannelObjects events;
    int outputDescriptor = -1;
    int eventDescriptor = -1;
    std::mutex writeLock;  // the output FIFO

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Request> requests;
    std::deque<Bytes> pendingEvents;
    bool closing = false;
    bool busy = false;
    // The process ended without goodbye: nothing is written to its channels, whose reader is gone
    // (each write would wait for one first).
    std::atomic<bool> gone{false};
    // When the service stopped serving it (goodbye, or found gone): its last call may still run.
    std::chrono::steady_clock::time_point retiredAt{};
    // Its event writer has ended, its last events written or given up.
    std::atomic<bool> writerEnded{false};
    // The same process said hello again after its goodbye: the events still pending are dropped, and
    // its channels go at once for the new record's, of the same names.
    std::atomic<bool> superseded{false};
    bool channelsGone = false;  // under channelsLock
    std::thread worker;
    std::thread eventWriter;
    std::set<TcsHandle> clients;  // created by this process and not destroyed
    std::set<TcsHandle> sensors;  // opened by this process
};

// Whether the process the record was made for still runs.
bool stillRuns(const Process& p) {
    if (p.pidfd >= 0) {
        // Readable once the process has ended.
        pollfd ended{p.pidfd, POLLIN, 0};
        return poll(&ended, 1, 0) == 0;
    }
    if (p.startTime != 0) return pal::detail::processStartTime(pid_t(p.pid)) == p.startTime;
    return pidInUse(p.pid);
}

}  // namespace

struct StackService::Impl {
    StackServiceConfig config;
    CoreSubsystem* stack = nullptr;
    ChannelObjects request;
    PalSharedObject* stateSegment = nullptr;
    volatile uint32_t* state = nullptr;
    std::string readyFile;
    int requestReader = -1;
    int requestKeeper = -1;  // our own writer: the reader never sees end of file between clients
    std::thread reader;
    std::atomic<bool> readerEnded{false};
    std::atomic<bool> stop{false};

    // Dead processes are reaped on a thread of their own: waiting for the end of a dead process's
    // call, the request loop served nobody else (and SIGTERM waited for it too).
    std::thread reaper;
    std::mutex reapLock;
    std::condition_variable reapChanged;
    uint64_t reapsAsked = 0;
    uint64_t reapsDone = 0;
    // Processes the service no longer serves whose last call has not ended yet (under reapLock): each
    // pass of the reaper cancels it again, and finishes those whose call has ended. One call that no
    // cancel ends kept every other dead process from being reaped while the reaper waited for it.
    std::vector<std::shared_ptr<Process>> retired;
    // Processes that said goodbye whose last events (event 31 last) are still being written (under
    // reapLock): their channels go once the writer has ended, which wakes the reaper, or at once when
    // the same process says hello again. The request reader went on at goodbye: it drained them
    // itself, up to 2 s an event for a process that no longer read, and every other process's request
    // and hello waited, with the making of its channels.
    std::vector<std::shared_ptr<Process>> draining;
    uint64_t writersEnded = 0;
    uint64_t writersSeen = 0;

    // Making a process's channels and removing them: a process given the pid of one that ended gets
    // channels of the same names, made only once the ended one's are gone.
    std::mutex channelsLock;
    // Output FIFOs of ended processes whose pid another process had by then (under channelsLock):
    // that process may be a client that has opened the FIFO by its name before the service heard its
    // hello. Each is taken by the record made for the pid, or removed once that process has ended.
    struct KeptFifo {
        std::string path;
        int holder = -1;  // pidfd of the process that had the pid
        // The service's writing end, kept open: a reader that opened the FIFO while it was open sees
        // its end once it is closed (209), though the service goes on.
        int writer = -1;
    };
    std::map<uint32_t, KeptFifo> keptFifos;
    std::mutex lock;  // processes and forwards
    std::map<uint32_t, std::shared_ptr<Process>> processes;
    std::set<uint32_t> greeted;  // processes whose hello came (for a first hello answered late)
    std::list<Forward> forwards;

    // --- Events ----------------------------------------------------------------------------------------
    void queueEvent(uint32_t pid, Bytes bytes) { queueEvent(find(pid), std::move(bytes)); }
    void queueEvent(const std::shared_ptr<Process>& p, Bytes bytes) {
        if (p == nullptr) return;
        std::lock_guard<std::mutex> hold(p->lock);
        if (p->closing) return;
        p->pendingEvents.push_back(std::move(bytes));
        p->changed.notify_all();
    }

    void forwardEvent(const Forward* f, uint32_t id, uint32_t status, const Bytes& payload) {
        if (f == nullptr || f->removed || f->callback == 0) return;
        f->service->queueEvent(f->owner.lock(), eventBlock(id, status, f->handle, f->callback, f->userData, payload));
    }

    static TcsResult onClientEvent(void*, void* context, EventRecord* event) {
        auto* f = static_cast<Forward*>(context);
        if (f == nullptr || event == nullptr) return TCS_RESULT_OK;
        Bytes payload;
        if (event->data != nullptr && event->dataSize != 0 && event->dataSize <= kMaxPayload) {
            const auto* data = static_cast<const uint8_t*>(event->data);
            payload.assign(data, data + event->dataSize);
        }
        f->service->forwardEvent(f, event->id, event->status, payload);
        return TCS_RESULT_OK;
    }

    static TcsResult onSensorEvent(void*, void* context, EventRecord* event) {
        auto* f = static_cast<Forward*>(context);
        if (f == nullptr || event == nullptr) return TCS_RESULT_OK;
        Bytes payload;
        if (event->id == TCS_SENSOR_EVENT_IMAGE_READY) {
            // The record's data is the image handle itself; the image goes packed.
            payload = packImage(TcsHandle(uintptr_t(event->data)));
        } else if (event->id == TCS_SENSOR_EVENT_RAW_DATA && event->data != nullptr && event->dataSize != 0 &&
                   event->dataSize <= kMaxPayload) {
            const auto* data = static_cast<const uint8_t*>(event->data);
            payload.assign(data, data + event->dataSize);
        }
        f->service->forwardEvent(f, event->id, event->status, payload);
        return TCS_RESULT_OK;
    }

    // The completion of a capture: its image goes packed with event 50, then the service's handle
    // is released (the client holds its own copy).
    static TcsResult onCapture(void* image, TcsResult status, void* context) {
        auto* f = static_cast<Forward*>(context);
        const TcsHandle handle = TcsHandle(uintptr_t(image));
        if (f != nullptr) {
            f->service->swipe(f->handle, false);
            Bytes packed = status == TCS_RESULT_OK ? packImage(handle) : Bytes{};
            // Said in the output: a client whose capture gives -1 can then be told from one whose
            // capture ended well and whose own side failed.
            if (status != TCS_RESULT_OK || packed.empty()) {
                std::printf("tcsFPService: the capture of process %u on sensor %llu ended with %u%s\n",
                            unsigned(f->process), static_cast<unsigned long long>(f->handle), unsigned(status),
                            status == TCS_RESULT_OK ? " and no image" : "");
                std::fflush(stdout);
            }
            f->service->forwardEvent(f, TOV_EVENT_COMPLETE, status, packed);
            f->removed = true;
        }
        if (handle != 0) tcsHandleDestroy(handle);
        return TCS_RESULT_OK;
    }
    static constexpr uint32_t TOV_EVENT_COMPLETE = 50;

    static TcsResult onProgress(uint32_t, void* context, EventRecord* event) {
        auto* f = static_cast<Forward*>(context);
        if (f == nullptr || event == nullptr) return TCS_RESULT_OK;
        if (event->id == TCS_EX_PROGRESS_SWIPE_NOW) f->service->swipe(f->handle, true);
        Bytes payload;
        switch (event->id) {
        case TCS_EX_PROGRESS_IMAGE:
            if (event->data != nullptr && event->dataSize == sizeof(TcsHandle)) {
                payload = packImage(*static_cast<const TcsHandle*>(event->data));
            }
            break;
        case TCS_EX_PROGRESS_ENROLL:
            if (event->data != nullptr && event->dataSize == sizeof(EnrollProgress)) {
                const auto* data = static_cast<const uint8_t*>(event->data);
                payload.assign(data, data + sizeof(EnrollProgress));
            }
            break;
        case TCS_EX_PROGRESS_VERIFIED:
            if (event->data != nullptr && event->dataSize == sizeof(VerifiedUser)) {
                const auto* verified = static_cast<const VerifiedUser*>(event->data);
                if (verified->count != 0) packUser(payload, verified->match);
            }
            break;
        case TCS_EX_PROGRESS_IDENTIFIED:
            if (event->data != nullptr && event->dataSize == sizeof(UserMatchList)) {
                const auto* list = static_cast<const UserMatchList*>(event->data);
                const uint32_t count = std::min<uint32_t>(list->count, (kMaxPayload - 4) / kPackedUser);
                put32(payload, count);
                for (uint32_t i = 0; i < count; ++i) packUser(payload, list->matches[i]);
            }
            break;
        default:
            break;
        }
        f->service->forwardEvent(f, event->id, event->status, payload);
        return TCS_RESULT_OK;
    }

    // The stack's name of each open sensor, for the person at the sensor, and the open sensors whose
    // capture asks for a swipe, by name: one device that several clients opened.
    std::mutex namesLock;
    std::map<TcsHandle, std::string> sensorNames;
    std::map<std::string, std::set<TcsHandle>> askingHandles;

    void name(TcsHandle sensor, const std::string& sensorName) {
        if (sensorName.empty()) swipe(sensor, false);  // a handle that goes asks no more
        std::lock_guard<std::mutex> hold(namesLock);
        if (sensorName.empty()) sensorNames.erase(sensor);
        else sensorNames[sensor] = sensorName;
    }

    // Why a capture was refused, when the sensor is the reason: a secured sensor that came ready
    // without a secure session (372) is one this host has not paired, or one paired by the tool after
    // this service had set it up; the stack sets a session up only when the sensor arrives. Said once
    // for each time the sensor is opened. Known from the sensor's last ready event, which the service's
    // own listener hears before any client (it is the stack's first client): the refusal asks the
    // sensor nothing. (It asked for the sensor's security info, which read the sensor's flash on the
    // stack's service thread while the capture the refusal yielded to started, and cost that capture.)
    std::set<TcsHandle> refusalsTold;
    std::set<std::string> unpaired;  // names of sensors whose last ready event said 372, lower case

    static std::string lowered(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return text;
    }

    void heardOf(const std::string& sensorName, uint32_t id, uint32_t status) {
        std::lock_guard<std::mutex> hold(namesLock);
        if (id == TCS_SYSTEM_EVENT_SENSOR_READY && status == TCS_RESULT_READY_NO_SECURE_SESSION) {
            unpaired.insert(lowered(sensorName));
        } else if (id != TCS_SYSTEM_EVENT_SENSOR_ARRIVING) {
            unpaired.erase(lowered(sensorName));
        }
    }

    void tellRefusal(TcsHandle sensor, TcsResult refused) {
        std::string sensorName;
        {
            std::lock_guard<std::mutex> hold(namesLock);
            auto found = sensorNames.find(sensor);
            if (found != sensorNames.end()) sensorName = found->second;
            if (unpaired.count(lowered(sensorName)) == 0) return;
            if (!refusalsTold.insert(sensor).second) return;
        }
        std::printf("tcsFPService: captures on sensor %s are refused (%u): it came ready without a secure session "
                    "(372), as it is not paired with this host; pair it with \"sensor setowner -doinit\", then "
                    "restart this service\n",
                    sensorName.c_str(), unsigned(refused));
        std::fflush(stdout);
    }

    void forgetRefusal(TcsHandle sensor) {
        std::lock_guard<std::mutex> hold(namesLock);
        refusalsTold.erase(sensor);
    }

    // The service's own callback on every sensor a client opens: a capture asks for a swipe whether or
    // not the client listens to the sensor's events.
    static TcsResult onSwipeNow(void* sensor, void* context, EventRecord* event) {
        if (event != nullptr && event->id == TCS_SENSOR_EVENT_SWIPE_NOW) {
            static_cast<Impl*>(context)->swipe(TcsHandle(uintptr_t(sensor)), true);
        }
        return TCS_RESULT_OK;
    }

    void swipe(TcsHandle sensor, bool asked) {
        auto tell = asked ? config.swipeAsked : config.swipeEnded;
        if (tell == nullptr) return;
        std::string sensorName;
        {
            std::lock_guard<std::mutex> hold(namesLock);
            auto found = sensorNames.find(sensor);
            if (found == sensorNames.end()) return;
            sensorName = found->second;
            // The sensor stops asking once no client's capture asks: another client's handle that
            // closed, or its capture that ended, took the ask of a capture still waiting with it.
            std::set<TcsHandle>& asking = askingHandles[sensorName];
            if (asked) {
                asking.insert(sensor);
            } else if (asking.erase(sensor) == 0 || !asking.empty()) {
                return;
            }
        }
        tell(sensorName);
    }

    Forward* addForward(uint32_t pid, uint64_t handle, uint64_t callback, uint64_t userData, uint8_t function) {
        std::shared_ptr<Process> owner = find(pid);
        std::lock_guard<std::mutex> hold(lock);
        Forward& f = forwards.emplace_back(this, pid, handle, callback, userData, function);
        f.owner = owner;
        return &f;
    }

    Forward* findForward(uint32_t pid, uint64_t handle, uint64_t callback, uint64_t userData, uint8_t function) {
        std::lock_guard<std::mutex> hold(lock);
        for (Forward& f : forwards) {
            if (!f.removed && f.process == pid && f.handle == handle && f.callback == callback &&
                f.userData == userData && f.function == function) {
                return &f;
            }
        }
        return nullptr;
    }

    // --- Processes -------------------------------------------------------------------------------------
    std::shared_ptr<Process> find(uint32_t pid) {
        std::lock_guard<std::mutex> hold(lock);
        auto found = processes.find(pid);
        return found == processes.end() ? nullptr : found->second;
    }

    // The process's channels and threads; made by hello, or by any request of a process the service
    // has not heard hello from (a client whose service was restarted under it). A record of an ended
    // process whose pid another process now has is let go first: the request is the new process's.
    std::shared_ptr<Process> open(uint32_t pid) {
        std::lock_guard<std::mutex> names(channelsLock);
        if (std::shared_ptr<Process> known = find(pid)) {
            if (stillRuns(*known)) return known;
            retire(known, true);
            keepRetired(known);
        }
        if (std::shared_ptr<Process> left = takeDraining(pid)) supersede(left);
        auto p = std::make_shared<Process>();
        p->pid = pid;
        p->outputDescriptor = takeKeptFifo(pid);
        p->pidfd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
        p->startTime = pal::detail::processStartTime(pid_t(pid));
        const std::string output = "CH_OUTPUT" + std::to_string(pid);
        const bool elsewhere = config.outputMaker != StackServiceConfig::OutputMaker::Service;
        if (elsewhere) makeOutputSegmentElsewhere(output + "MMF", pid);
        const bool made =
            p->output.create(config.pipeDirectory, ownNames(), output, config.contractOnly || elsewhere) &&
            p->events.create(config.pipeDirectory, ownNames(), "CH_EVENT" + std::to_string(pid), config.contractOnly);
        if (made && config.everyone) {
            p->output.openToEveryone(config.keyFilePrefix);
            p->events.openToEveryone(config.keyFilePrefix);
        }
        if (!made) {
            if (p->outputDescriptor >= 0) ::close(p->outputDescriptor);
            p->output.destroy();
            p->events.destroy();
            return nullptr;
        }
        if (!config.attacherUntil.empty()) startAttacher(p->output.segment);
        Process* raw = p.get();
        p->worker = std::thread([this, raw] { work(raw); });
        p->eventWriter = std::thread([this, raw] { writeEvents(raw); });
        std::lock_guard<std::mutex> hold(lock);
        processes[pid] = p;
        return p;
    }

    // Takes a process out of the service's books (under channelsLock): none of its calls is started
    // any more, its last events are written (a process that said goodbye) or dropped (one that is
    // gone), and its channels are removed, so that a process given its pid gets channels of its own.
    // A call it still runs goes on until finish() sees it has ended.
    void retire(const std::shared_ptr<Process>& p, bool gone) {
        stopServing(p, gone);
        letGoChannels(p, gone);
    }

    // The first half of retire(): out of the books, nothing of it started any more.
    void stopServing(const std::shared_ptr<Process>& p, bool gone) {
        {
            std::lock_guard<std::mutex> hold(lock);
            auto found = processes.find(p->pid);
            if (found != processes.end() && found->second == p) processes.erase(found);
            for (Forward& f : forwards) {
                if (f.owner.lock() == p) f.removed = true;
            }
        }
        if (gone) {
            std::printf("tcsFPService: process %u ended without goodbye: what it ran is cancelled and its clients "
                        "destroyed\n",
                        unsigned(p->pid));
            std::fflush(stdout);
        }
        {
            std::lock_guard<std::mutex> hold(p->lock);
            if (gone) p->gone = true;
            p->closing = true;
            p->retiredAt = std::chrono::steady_clock::now();
            // A call of a process that is gone is not started.
            p->requests.clear();
            p->changed.notify_all();
        }
        if (gone) {
            // Its own hello may be waiting for this very reaping.
            std::lock_guard<std::mutex> hold(reapLock);
            reapChanged.notify_all();
        }
    }

    // The second half of retire() (under channelsLock): its last events written (or dropped, for a
    // process that is gone), its channels removed.
    void letGoChannels(const std::shared_ptr<Process>& p, bool gone) {
        if (p->channelsGone) return;
        p->channelsGone = true;
        // A reply being written ends (a gone process's at its next look), and no later one starts.
        std::lock_guard<std::mutex> replies(p->writeLock);
        if (p->eventWriter.joinable()) p->eventWriter.join();
        // Another process has the pid by now: a client's hello may be on its way, and the client
        // waits for the answer on the output FIFO it opened by its name (removed and made anew, it
        // waited on the removed one). That FIFO stays, emptied and with the service's writing end
        // still open, for the record made for the pid.
        if (gone && pidInUse(p->pid) && !p->output.path.empty()) {
            drainFifo(p->output.path);
            forgetKeptFifo(p->pid);
            keptFifos[p->pid] =
                KeptFifo{p->output.path, int(syscall(SYS_pidfd_open, pid_t(p->pid), 0)), p->outputDescriptor};
            p->outputDescriptor = -1;
            p->output.path.clear();
        }
        if (p->outputDescriptor >= 0) ::close(p->outputDescriptor);
        if (p->eventDescriptor >= 0) ::close(p->eventDescriptor);
        p->outputDescriptor = p->eventDescriptor = -1;
        p->output.destroy();
        p->events.destroy();
    }

    // The writing end of the pid's kept output FIFO (-1 for none), which the record made for the pid
    // takes with the FIFO (under channelsLock).
    int takeKeptFifo(uint32_t pid) {
        auto found = keptFifos.find(pid);
        if (found == keptFifos.end()) return -1;
        const int writer = found->second.writer;
        found->second.writer = -1;
        found->second.path.clear();
        forgetKeptFifo(pid);
        return writer;
    }

    // Removes a kept output FIFO (under channelsLock).
    void forgetKeptFifo(uint32_t pid) {
        auto found = keptFifos.find(pid);
        if (found == keptFifos.end()) return;
        if (!found->second.path.empty()) unlink(found->second.path.c_str());
        if (found->second.writer >= 0) ::close(found->second.writer);
        if (found->second.holder >= 0) ::close(found->second.holder);
        keptFifos.erase(found);
    }

    // Kept output FIFOs whose process has ended without becoming a client.
    void removeUnusedFifos() {
        std::lock_guard<std::mutex> names(channelsLock);
        std::vector<uint32_t> unused;
        for (const auto& [pid, kept] : keptFifos) {
            pollfd ended{kept.holder, POLLIN, 0};
            if (kept.holder < 0 ? !pidInUse(pid) : poll(&ended, 1, 0) != 0) unused.push_back(pid);
        }
        for (uint32_t pid : unused) forgetKeptFifo(pid);
    }

    // Ends what is left of a retired process once its last call has ended: its worker, its clients
    // (and with them its sensors and captures). False while the call runs: it is cancelled again, as
    // a cancel that comes before the call has started its flow finds nothing to cancel.
    bool finish(const std::shared_ptr<Process>& p) {
        std::set<TcsHandle> sensors;
        bool busy;
        {
            std::lock_guard<std::mutex> hold(p->lock);
            busy = p->busy;
            sensors = p->sensors;
        }
        if (busy) {
            for (TcsHandle sensor : sensors) tcsCancelExOperation(sensor);
            return false;
        }
        if (p->worker.joinable()) p->worker.join();
        for (TcsHandle client : p->clients) {
            // The stack goes on with a destroy that outlasts its wait (one waits for an open under way).
            if (tcsClientDestroy(client) == TCS_RESULT_TIMEOUT) {
                std::printf("tcsFPService: the destroy of a client of process %u goes on past its wait (34)\n",
                            unsigned(p->pid));
                std::fflush(stdout);
            }
        }
        for (TcsHandle sensor : sensors) name(sensor, "");
        return true;
    }

    void keepRetired(const std::shared_ptr<Process>& p) {
        std::lock_guard<std::mutex> hold(reapLock);
        retired.push_back(p);
        reapChanged.notify_all();
    }

    // A process that said goodbye: the clients it left are destroyed, a call it still runs is left
    // to the reaper, and its threads end and its channels go once its last events are written, which
    // the request reader does not wait for (the reaper removes them).
    void close(uint32_t pid) {
        std::shared_ptr<Process> p = find(pid);
        if (p == nullptr) return;
        {
            std::lock_guard<std::mutex> names(channelsLock);
            if (find(pid) != p) return;  // found gone meanwhile: the reaper has it
            stopServing(p, false);
            {
                // No reply follows goodbye's: its output FIFO's name goes right after it. A hello of the
                // same process that opened it by the name before then finds its answer on the one made
                // for it, by the name again.
                std::lock_guard<std::mutex> replies(p->writeLock);
                if (!p->output.path.empty()) unlink(p->output.path.c_str());
                p->output.path.clear();
            }
            std::lock_guard<std::mutex> hold(reapLock);
            draining.push_back(p);
        }
        if (!finish(p)) keepRetired(p);
    }

    // The goodbye's record of the pid whose channels have not gone yet (under channelsLock), taken out
    // of the drained ones; null when there is none.
    std::shared_ptr<Process> takeDraining(uint32_t pid) {
        std::lock_guard<std::mutex> hold(reapLock);
        const auto found =
            std::find_if(draining.begin(), draining.end(), [pid](const auto& p) { return p->pid == pid; });
        if (found == draining.end()) return nullptr;
        std::shared_ptr<Process> p = *found;
        draining.erase(found);
        return p;
    }

    // The same process's hello after its goodbye (under channelsLock): its pending events are
    // dropped, a write its listener does not read is read away, and its channels go now.
    void supersede(const std::shared_ptr<Process>& p) {
        p->superseded = true;
        {
            std::lock_guard<std::mutex> hold(p->lock);
            p->changed.notify_all();
        }
        while (!p->writerEnded) {
            drainFifo(p->events.path);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        letGoChannels(p, false);
    }

    // Removes the channels of the processes that said goodbye whose last events are written. Taken
    // up and removed under one hold of channelsLock: a hello of the same process between the two
    // found none to supersede, made channels of the same names, and then lost them to this removal.
    void letGoDrained() {
        std::lock_guard<std::mutex> names(channelsLock);
        std::vector<std::shared_ptr<Process>> ended;
        {
            std::lock_guard<std::mutex> hold(reapLock);
            for (auto at = draining.begin(); at != draining.end();) {
                if (!(*at)->writerEnded) {
                    ++at;
                    continue;
                }
                ended.push_back(*at);
                at = draining.erase(at);
            }
        }
        for (const auto& p : ended) {
            if (config.letGoLateMs != 0) {
                std::printf("tcsFPService: the channels of process %u go in %u ms\n", unsigned(p->pid),
                            unsigned(config.letGoLateMs));
                std::fflush(stdout);
                std::this_thread::sleep_for(std::chrono::milliseconds(config.letGoLateMs));
            }
            letGoChannels(p, false);
            if (config.letGoLateMs != 0) {
                std::printf("tcsFPService: the channels of process %u are gone\n", unsigned(p->pid));
                std::fflush(stdout);
            }
        }
    }

    void reapLoop() {
        std::unique_lock<std::mutex> hold(reapLock);
        while (!stop) {
            const auto period = retired.empty() ? std::chrono::milliseconds(kReapPeriod) : kCancelAgain;
            reapChanged.wait_for(hold, period,
                                 [this] { return stop || reapsAsked != reapsDone || writersEnded != writersSeen; });
            if (stop) break;
            const uint64_t asked = reapsAsked;
            writersSeen = writersEnded;
            hold.unlock();
            letGoDrained();
            reapDead();
            hold.lock();
            reapsDone = asked;
            reapChanged.notify_all();
        }
        reapsDone = reapsAsked;
        reapChanged.notify_all();
    }

    // Returns once a reaping pass that began after the call has ended and the calls of the processes
    // found gone have ended too, or after the time given, or once the asking process is itself being
    // reaped. A gone process's call that its cancels have not ended within that time after it was
    // found gone is not waited for by any later hello (its sensors may stay busy until it ends).
    void reapNow(const Process* asking, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> hold(reapLock);
        const uint64_t ticket = ++reapsAsked;
        reapChanged.notify_all();
        auto settled = [&] {
            const auto now = std::chrono::steady_clock::now();
            for (const auto& p : retired) {
                if (now - p->retiredAt < kHelloReapWait) return false;
            }
            return true;
        };
        reapChanged.wait_for(hold, limit, [&] { return stop || asking->gone || (reapsDone >= ticket && settled()); });
    }

    // Processes that ended without goodbye are retired at once, each finished once its call has ended.
    void reapDead() {
        std::vector<std::shared_ptr<Process>> dead;
        {
            std::lock_guard<std::mutex> hold(lock);
            for (auto& entry : processes) {
                if (!stillRuns(*entry.second)) dead.push_back(entry.second);
            }
        }
        for (const auto& p : dead) {
            {
                std::lock_guard<std::mutex> names(channelsLock);
                if (find(p->pid) != p) continue;  // retired meanwhile by the request loop
                retire(p, true);
            }
            keepRetired(p);
        }
        removeUnusedFifos();
        std::vector<std::shared_ptr<Process>> pending;
        {
            std::lock_guard<std::mutex> hold(reapLock);
            pending = retired;
        }
        for (const auto& p : pending) {
            if (!finish(p)) continue;
            std::lock_guard<std::mutex> hold(reapLock);
            const auto found = std::find(retired.begin(), retired.end(), p);
            if (found != retired.end()) retired.erase(found);
        }
    }

    // Paces the looks for a process's reading side while the process is there. A client opens its
    // output FIFO once its request is written, and its listener the event FIFO once that thread runs:
    // on a loaded machine either took longer than the 2 s the service waited, and the reply or event
    // was lost without a word, leaving a call, or a client's wait for its sensor's ready event,
    // waiting for ever. Either waits 20 s at most: a reply until the process has moved on (a newer
    // request, goodbye), an event 2 s once the process said goodbye (its end event finds no listener
    // that gave up), so that a writer for a process that no longer reads holds up none of its calls.
    std::function<bool()> whileThere(Process* p, bool event) {
        auto looks = std::make_shared<uint32_t>(0);
        return [this, p, event, looks] {
            std::this_thread::sleep_for(kReaderLook);
            bool movedOn, closing;
            {
                std::lock_guard<std::mutex> hold(p->lock);
                movedOn = p->closing || !p->requests.empty();
                closing = p->closing;
            }
            const bool waits = !stop && !p->gone && !p->superseded && stillRuns(*p) && (event || !movedOn) &&
                               *looks < (event && closing ? kClosingLooks : kReaderLooks);
            if (waits && ++*looks == kSlowReaderLooks) {
                std::printf("tcsFPService: process %u has not opened its %s channel for 2 s; waiting for it\n",
                            unsigned(p->pid), event ? "event" : "output");
                std::fflush(stdout);
            }
            return waits;
        };
    }

    void writeEvents(Process* p) {
        // The reaper removes the channels of a process that said goodbye once this has ended.
        struct Ended {
            Impl* service;
            Process* p;
            ~Ended() {
                p->writerEnded = true;
                std::lock_guard<std::mutex> hold(service->reapLock);
                ++service->writersEnded;
                service->reapChanged.notify_all();
            }
        } ended{this, p};
        for (;;) {
            Bytes bytes;
            {
                std::unique_lock<std::mutex> hold(p->lock);
                p->changed.wait(hold, [p] { return p->closing || !p->pendingEvents.empty(); });
                if (p->pendingEvents.empty()) return;
                bytes = std::move(p->pendingEvents.front());
                p->pendingEvents.pop_front();
            }
            if (p->gone || p->superseded) continue;
            // A client that stopped reading loses the event, never the service its thread.
            if (!writeAgainOnce(&p->eventDescriptor, p->events.path, bytes, whileThere(p, true)) && !p->gone &&
                !p->superseded && stillRuns(*p)) {
                std::printf("tcsFPService: event %u for process %u lost: nobody read its event channel\n",
                            unsigned(get32(bytes, 4)), unsigned(p->pid));
                std::fflush(stdout);
            }
        }
    }

    bool reply(Process* p, const Request& r, const Bytes& payload) {
        // Looked at under the lock that retire() takes once it has set it: no reply starts after.
        std::lock_guard<std::mutex> hold(p->writeLock);
        if (p->gone || p->output.path.empty()) return false;
        if (r.function == TOV_FN_HELLO && config.renewsWriterAtHello && p->outputDescriptor >= 0) {
            // A writer opens without waiting once a reader is there; this look's own close leaves the
            // old writer the FIFO's only one, whose close the reader then sees as the FIFO's end. The
            // new writer comes only once that reader has gone.
            const std::function<bool()> waits = whileThere(p, false);
            const int look = openWriter(p->output.path, waits);
            if (look >= 0) ::close(look);
            ::close(std::exchange(p->outputDescriptor, -1));
            std::printf("tcsFPService: the output channel of process %u is opened anew for its hello\n",
                        unsigned(p->pid));
            std::fflush(stdout);
            for (;;) {
                const int reader = ::open(p->output.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (reader < 0 && errno == ENXIO) break;
                if (reader >= 0) ::close(reader);
                if (!waits()) break;
            }
        }
        // Why a reply is lost is said: the wait for a reader given up, or the FIFO's open or write failing.
        const std::function<bool()> there = whileThere(p, false);
        bool waitedOut = false;
        const auto waits = [&] { return there() || !(waitedOut = true); };
        if (writeAgainOnce(&p->outputDescriptor, p->output.path,
                           replyBlock(r.thread, r.function, payload, uint32_t(payload.size())), waits)) {
            return true;
        }
        const int error = errno;
        if (!p->gone && !stop && stillRuns(*p)) {
            bool newer;
            {
                std::lock_guard<std::mutex> hold(p->lock);
                newer = p->closing || !p->requests.empty();
            }
            const std::string why = !waitedOut ? std::string("its output channel failed: ") + std::strerror(error)
                                    : newer    ? "it sent a newer request before reading it"
                                               : "nobody read its output channel";
            std::printf("tcsFPService: the reply to call %u of process %u lost: %s\n", unsigned(r.function),
                        unsigned(p->pid), why.c_str());
            std::fflush(stdout);
        }
        return false;
    }

    // A process's calls run one at a time in the order they came, each answered (or its answer
    // given up) before the next starts: the client library relies on that order to tell a late
    // answer from its calls' own. Goodbye alone is answered at once by the reader (the library sends
    // it last, without waiting for the answers it gave up on), and a cancel has no answer.
    void work(Process* p) {
        for (;;) {
            Request r;
            {
                std::unique_lock<std::mutex> hold(p->lock);
                p->changed.wait(hold, [p] { return p->closing || !p->requests.empty(); });
                if (p->requests.empty()) return;
                r = std::move(p->requests.front());
                p->requests.pop_front();
                p->busy = true;
            }
            if (config.heldFunction != 0 && r.function == config.heldFunction) holdCall(p, r);
            const bool meets = config.meetFunction != 0 && r.function == config.meetFunction;
            if (meets) meet(p, r);
            Bytes answer = call(p, r);
            if (meets) passTurn();
            reply(p, r, std::move(answer));
            std::lock_guard<std::mutex> hold(p->lock);
            p->busy = false;
            p->changed.notify_all();
        }
    }

    // A call no cancel ends, as one the stack holds on a sensor that does not answer: held while the
    // hold file is there (TOV_SIM_HOLD_CALL).
    void holdCall(const Process* p, const Request& r) {
        std::printf("tcsFPService: call %u of process %u is held while %s is there\n", unsigned(r.function),
                    unsigned(p->pid), config.holdFile.c_str());
        std::fflush(stdout);
        while (!stop && access(config.holdFile.c_str(), F_OK) == 0) std::this_thread::sleep_for(kReaderLook);
    }

    // Calls that meet (TOV_SIM_CALLS_MEET): each call of the function id waits until so many have come,
    // then they run one after another in the order they came, each as soon as the one before has
    // returned from the stack: the later ones find the first's operation just begun, every time.
    std::mutex meetLock;
    std::condition_variable meetChanged;
    uint64_t meetArrived = 0;
    uint64_t meetTurn = 0;

    void meet(const Process* p, const Request& r) {
        std::unique_lock<std::mutex> hold(meetLock);
        const uint64_t ticket = meetArrived++;
        const uint64_t all = (ticket / config.meetCount + 1) * config.meetCount;
        std::printf("tcsFPService: call %u of process %u waits for %u calls of it to meet\n", unsigned(r.function),
                    unsigned(p->pid), unsigned(config.meetCount));
        std::fflush(stdout);
        meetChanged.notify_all();
        // Polled for the stop, which no one notifies.
        while (!stop && (meetArrived < all || meetTurn != ticket)) meetChanged.wait_for(hold, kReaderLook);
    }

    void passTurn() {
        std::lock_guard<std::mutex> hold(meetLock);
        ++meetTurn;
        meetChanged.notify_all();
    }

    // --- Requests --------------------------------------------------------------------------------------
    // Opens the request FIFO for reading as a service that does not keep it open does: with a plain
    // read-only open, which waits for a writer, once a request's event is set where it waits for that.
    // -1 once stopping.
    int openRequests() {
        if (config.requestOpen == StackServiceConfig::RequestOpen::OnEvent && !std::exchange(requestWaited, false)) {
            while (!stop && palEventWaitFor(request.event, 50) != TCS_RESULT_OK) {
                if (readingPauses()) pauseReading();
                if (std::exchange(requestWaited, false)) break;
            }
        }
        if (stop) return -1;
        const int reader = ::open(request.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (reader < 0) std::this_thread::sleep_for(kReaderLook);
        return reader;
    }

    // --- Serving later (TOV_SIM_KEEP_OBJECTS, TOV_SIM_SERVES_WHEN) --------------------------------------
    bool servesLater() const { return config.keepsObjects || !config.servesWhen.empty(); }

    // Its stack is up: its word says stopped until the serves-when file is there (at once without one),
    // and nothing is read meanwhile. Each request's event that comes meanwhile is said (its writer waits
    // for its answer, or for a reader).
    void serveOnceTold() {
        while (!stop && !config.servesWhen.empty() && access(config.servesWhen.c_str(), F_OK) != 0) {
            if (palEventWaitFor(request.event, 50) == TCS_RESULT_OK) {
                requestWaited = true;
                std::printf("tcsFPService: a request's event came before it serves\n");
                std::fflush(stdout);
            }
        }
        if (stop) return;
        *state = kStateRunning;
        std::printf("tcsFPService: its state word says running (0): it serves\n");
        std::fflush(stdout);
    }

    void run() {
        if (servesLater()) serveOnceTold();
        const bool kept = config.requestOpen == StackServiceConfig::RequestOpen::Kept;
        // A service that keeps only the contract knows nothing of the writers' numbers.
        RequestReader requests(requestReader, config.contractOnly ? nullptr : request.segment);
        while (!stop) {
            if (!kept && requestReader < 0) {
                requestReader = openRequests();
                requests.use(requestReader);
                continue;
            }
            // Between two requests only, so that none is cut: a request's first bytes end the look.
            if (!config.closeRequestsWhen.empty() && !requestComes()) {
                requests.use(requestReader);
                continue;
            }
            uint8_t header[kRequestHeader];
            Request r;
            const RequestReader::Got got = requests.next(header, &r.payload, stop);
            if (got == RequestReader::Got::Ended) {
                // The FIFO's end (its writers all closed): closed, and opened again.
                if (!kept && !stop) {
                    ::close(requestReader);
                    requestReader = -1;
                    if (config.requestOpen == StackServiceConfig::RequestOpen::Plain) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(config.reopenPauseMs));
                    }
                }
                continue;
            }
            this->request.takeRequestSignal();
            std::memcpy(&r.process, header, 4);
            std::memcpy(&r.thread, header + 4, 4);
            r.function = header[8];
            if (got == RequestReader::Got::Cut) {
                // Its writer ended in its middle: nothing of it is run, and what follows is the next
                // request (another process's, perhaps), never the rest of this one.
                uint32_t length;
                std::memcpy(&length, header + 60, 4);
                if (requests.had() >= kRequestHeader) {
                    std::printf("tcsFPService: call %u of process %u was cut short: its writer ended after %zu of its "
                                "%u bytes; dropped\n",
                                unsigned(r.function), unsigned(r.process), requests.had(),
                                unsigned(kRequestHeader + length));
                } else {
                    std::printf("tcsFPService: a request was cut short in its header: its writer ended after %zu "
                                "bytes; dropped\n",
                                requests.had());
                }
                std::fflush(stdout);
                continue;
            }
            dispatch(std::move(r));
        }
        readerEnded = true;
    }

    // --- A pause in the reading (TOV_SIM_CLOSE_REQUESTS) ---------------------------------------------
    bool readingPauses() const {
        return !config.closeRequestsWhen.empty() && access(config.closeRequestsWhen.c_str(), F_OK) == 0;
    }

    // Whether a request's bytes (or the FIFO's end) are there to read; false after a look of 50 ms, or
    // after a pause in the reading.
    bool requestComes() {
        pollfd waiting{requestReader, POLLIN, 0};
        if (poll(&waiting, 1, 50) > 0) return true;
        if (readingPauses()) pauseReading();
        return false;
    }

    // A request's event came during the pause: a service that opens its FIFO at the event opens it at
    // once after (the event was taken).
    bool requestWaited = false;

    // Closes the request FIFO, the writing end it keeps too, so that nobody reads it, and opens it again
    // once the pause is over: nothing written meanwhile goes in (a writer gets its end, as from a service
    // between two opens). Each request's event set meanwhile is said: a writer waits for a reader.
    void pauseReading() {
        if (requestReader >= 0) ::close(requestReader);
        if (requestKeeper >= 0) ::close(requestKeeper);
        requestReader = requestKeeper = -1;
        std::printf("tcsFPService: its request FIFO is closed (%s is there)\n", config.closeRequestsWhen.c_str());
        std::fflush(stdout);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(config.closedMs);
        while (!stop && (config.closedMs != 0 ? std::chrono::steady_clock::now() < until : readingPauses())) {
            if (palEventWaitFor(request.event, uint32_t(kReaderLook.count())) == TCS_RESULT_OK) {
                requestWaited = true;
                std::printf("tcsFPService: a request's event came while its request FIFO is closed\n");
                std::fflush(stdout);
            }
        }
        if (config.requestOpen == StackServiceConfig::RequestOpen::Kept) {
            requestReader = ::open(request.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            requestKeeper = ::open(request.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
        if (config.closedMs != 0) unlink(config.closeRequestsWhen.c_str());
        std::printf("tcsFPService: its request FIFO is read again\n");
        std::fflush(stdout);
    }

    // --- The state word taken back (TOV_SIM_STOPPED_WHILE) --------------------------------------------
    std::thread wordKeeper;
    std::atomic<bool> wordKept{false};

    void keepWord() {
        bool stopped = false;
        while (!wordKept) {
            const bool there = access(config.stoppedWhile.c_str(), F_OK) == 0;
            if (there != stopped) {
                stopped = there;
                *state = there ? kStateStopped : kStateRunning;
                if (there) {
                    std::printf("tcsFPService: its state word says stopped (5) while %s is there\n",
                                config.stoppedWhile.c_str());
                } else {
                    std::printf("tcsFPService: its state word says running (0) again\n");
                }
                std::fflush(stdout);
            }
            std::this_thread::sleep_for(kReaderLook);
        }
    }

    void dispatch(Request r) {
        if (r.function == TOV_FN_CANCEL) {
            // Past the process's worker, which is busy with the operation to cancel; no reply.
            tcsCancelExOperation(get64(r.payload, 0));
            return;
        }
        if (r.function == TOV_FN_HELLO && config.firstHelloLateMs != 0 && greeted.insert(r.process).second) {
            std::printf("tcsFPService: the first hello of process %u is answered in %u ms\n", unsigned(r.process),
                        unsigned(config.firstHelloLateMs));
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(config.firstHelloLateMs));
        }
        std::shared_ptr<Process> p = open(r.process);
        if (p == nullptr) {
            // Nothing to answer on: the caller waits until its limit, and this line says why.
            std::printf("tcsFPService: the channels of process %u could not be made: its call %u is dropped\n",
                        unsigned(r.process), unsigned(r.function));
            std::fflush(stdout);
            return;
        }
        if (r.function == TOV_FN_GOODBYE) {
            // The library's calls are serialised: nothing of this process runs now. The listener
            // ends on event 31, written after every event before it.
            reply(p.get(), r, result(TCS_RESULT_OK));
            queueEvent(r.process, eventBlock(31, 0, 0, 0, 0, {}));
            close(r.process);
            return;
        }
        std::lock_guard<std::mutex> hold(p->lock);
        if (p->closing) return;  // found gone since: nothing of it is started
        p->requests.push_back(std::move(r));
        p->changed.notify_all();
    }
    static constexpr uint8_t TOV_FN_HELLO = 15;
    static constexpr uint8_t TOV_FN_CANCEL = 87;
    static constexpr uint8_t TOV_FN_GOODBYE = 97;

    // One function id: the stack's same operation, its result and outputs in the reply record.
    Bytes call(Process* p, const Request& r) {
        const Bytes& in = r.payload;
        const TcsHandle h = get64(in, 0);
        TcsHandle out = 0;
        uint32_t value = 0;
        switch (r.function) {
        case 1: {
            TcsResult res = tcsClientCreateSys(stack, &out);
            if (res == TCS_RESULT_OK) keep(p, &p->clients, out, true);
            return withHandle(res, out);
        }
        case 2: {
            TcsResult res = tcsClientDestroy(h);
            if (res == TCS_RESULT_OK) keep(p, &p->clients, h, false);
            return result(res);
        }
        case 3:
        case 8: {
            const uint64_t callback = get64(in, 8), userData = get64(in, 16);
            Forward* f = addForward(r.process, h, callback, userData, r.function);
            EventCallback forwarder = r.function == 3 ? onClientEvent : onSensorEvent;
            TcsResult res = r.function == 3 ? tcsClientEventsAddCallback(h, forwarder, f)
                                            : tcsSensorEventsAddCallback(h, forwarder, f);
            if (res != TCS_RESULT_OK) f->removed = true;
            return result(res);
        }
        case 4:
        case 9: {
            const uint8_t adder = r.function == 4 ? 3 : 8;
            Forward* f = findForward(r.process, h, get64(in, 8), get64(in, 16), adder);
            // A pair never added: the stack's answer to a callback it does not hold.
            static Forward unknown(nullptr, 0, 0, 0, 0, 0);
            void* context = f != nullptr ? static_cast<void*>(f) : static_cast<void*>(&unknown);
            TcsResult res = r.function == 4 ? tcsClientEventsRemoveCallback(h, onClientEvent, context)
                                            : tcsSensorEventsRemoveCallback(h, onSensorEvent, context);
            if (res == TCS_RESULT_OK && f != nullptr) f->removed = true;
            return result(res);
        }
        case 5: {
            char version[80] = {};
            TcsResult res = tcsSensorGetVersionA(h, version);
            Bytes o = result(res);
            o.insert(o.end(), version, version + sizeof(version));
            if (res != TCS_RESULT_OK) std::fill(o.begin() + 4, o.end(), 0);
            return o;
        }
        case 7: {
            const std::string sensorName = text(in, 8);
            TcsResult res = tcsSensorOpenA(h, sensorName.c_str(), &out);
            if (res == TCS_RESULT_OK) keep(p, &p->sensors, out, true);
            if (res == TCS_RESULT_OK) {
                name(out, sensorName);
                tcsSensorEventsAddCallback(out, onSwipeNow, this);
            }
            return withHandle(res, out);
        }
        case 10: {
            tcsSensorEventsRemoveCallback(h, onSwipeNow, this);
            TcsResult res = tcsSensorClose(h);
            if (res == TCS_RESULT_OK) keep(p, &p->sensors, h, false);
            if (res == TCS_RESULT_OK) swipe(h, false);
            if (res == TCS_RESULT_OK) name(h, "");
            if (res == TCS_RESULT_OK) forgetRefusal(h);
            return result(res);
        }
        case 11: {
            const TcsResult res = tcsSensorGetReconstructedImageMaxSize(h, &value);
            return withValue(res, value);
        }
        case 12: {
            Forward* f = addForward(r.process, h, get64(in, 8), get64(in, 16), r.function);
            const std::string path = text(in, 24);
            TcsResult res = tcsSensorGetFingerprintAsyncA(h, onCapture, f, path.empty() ? nullptr : path.c_str());
            if (res != TCS_RESULT_OK) f->removed = true;
            if (res != TCS_RESULT_OK) tellRefusal(h, res);
            return result(res);
        }
        case 13: return result(tcsSensorAbortFingerprint(h));
        case TOV_FN_HELLO:
            // The process's channels are made. The sensors of processes that died are given back
            // first, so that a process started in a dead one's place finds them free.
            reapNow(p, kHelloReapWait);
            return result(TCS_RESULT_OK);
        case 20: {
            const TcsResult res = tcsDatabaseOpenPriv(h, text(in, 8).c_str(), &out);
            return withHandle(res, out);
        }
        case 21: return result(tcsDatabaseClose(h));
        case 22: return result(tcsDatabaseEraseDatabase(h, get64(in, 8)));
        case 23: {
            const TcsResult res = tcsDatabaseCreateAppStorage(h, text(in, 8).c_str(), get32(in, 268), &out);
            return withHandle(res, out);
        }
        case 24: return result(tcsDatabaseDeleteAppStorage(h));
        case 25: return result(tcsDatabaseCloseAppStorage(h));
        case 26: {
            const TcsResult res = tcsDatabaseCreateUser(h, &out);
            return withHandle(res, out);
        }
        case 27: return result(tcsDatabaseCloseUser(h));
        case 28: return dataSet(tcsDatabaseSetUserData, in);
        case 29: return dataGet(tcsDatabaseGetUserData, in);
        case 30: return result(tcsDatabaseDeleteUserData(h, get32(in, 8)));
        case 31: {
            const TcsResult res = tcsDatabaseOpenFirstUser(h, &out);
            return withHandle(res, out);
        }
        case 32: {
            const TcsResult res = tcsDatabaseOpenNextUser(h, &out);
            return withHandle(res, out);
        }
        case 33: return result(tcsDatabaseDeleteUser(h));
        case 34: {
            const TcsResult res = tcsDatabaseCreateTemplate(h, &out);
            return withHandle(res, out);
        }
        case 35: return result(tcsDatabaseCloseTemplate(h));
        case 36: return result(tcsDatabaseDeleteTemplate(h));
        case 37: return dataSet(tcsDatabaseSetTemplateData, in);
        case 38: return result(tcsDatabaseDeleteTemplateData(h, get32(in, 8)));
        case 39: return dataGet(tcsDatabaseGetTemplateData, in);
        case 40: {
            const TcsResult res = tcsDatabaseOpenFirstTemplate(h, &out);
            return withHandle(res, out);
        }
        case 41: {
            const TcsResult res = tcsDatabaseOpenNextTemplate(h, &out);
            return withHandle(res, out);
        }
        case 42: {
            const TcsResult res = tcsDatabaseCreateStorage(h, &out);
            return withHandle(res, out);
        }
        case 43: return result(tcsDatabaseCloseStorage(h));
        case 44: return result(tcsDatabaseDeleteStorage(h));
        case 45: return dataSet(tcsDatabaseSetStorageData, in);
        case 46: return result(tcsDatabaseDeleteStorageData(h, get32(in, 8)));
        case 47: return dataGet(tcsDatabaseGetStorageData, in);
        case 48: {
            const TcsResult res = tcsDatabaseOpenFirstStorage(h, &out);
            return withHandle(res, out);
        }
        case 49: {
            const TcsResult res = tcsDatabaseOpenNextStorage(h, &out);
            return withHandle(res, out);
        }
        case 50: return result(tcsSetParam(h, get32(in, 8), get32(in, 12)));
        case 51: {
            const TcsResult res = tcsGetParam(h, get32(in, 8), &value);
            return withValue(res, value);
        }
        case 52: return withValue(TCS_RESULT_OK, 0);  // the service does not suspend
        case 53: {
            DeviceInfoRecord info{};
            TcsResult res = tcsSensorGetDeviceInfo(h, &info);
            Bytes o = result(res);
            o.resize(4 + sizeof(info), 0);
            if (res == TCS_RESULT_OK) std::memcpy(o.data() + 4, &info, sizeof(info));
            return o;
        }
        case 54: {
            const uint32_t length = get32(in, 84);
            if (length > 64 || in.size() < 88) return result(TCS_RESULT_BAD_PARAM);
            return result(tcsSetSymmetricKey(h, get32(in, 8), get32(in, 12), get32(in, 16), in.data() + 20, length));
        }
        case 55: return result(tcsResetSymmetricKey(h, get32(in, 8)));
        case 60: {
            Bytes o = result(tcsDatabaseFormatDatabasePriv(h, text(in, 8).c_str()));
            o.resize(16, 0);
            return o;
        }
        case 61: {
            uint32_t policies[2] = {};
            TcsResult res = tcsSensorGetPowerPolicies(h, policies);
            Bytes o = withValue(res, policies[0]);
            put32(o, res == TCS_RESULT_OK ? policies[1] : 0);
            return o;
        }
        case 62: {
            const uint32_t policies[2] = {get32(in, 8), get32(in, 12)};
            return result(tcsSensorSetPowerPolicies(h, policies));
        }
        case 63: return result(tcsSensorSetPowerState(h, get32(in, 8)));
        case 64: {
            const TcsResult res = tcsSensorGetSelectiveSuspendTimeout(h, &value);
            return withValue(res, value);
        }
        case 65: return result(tcsSensorSetSelectiveSuspendTimeout(h, get32(in, 8)));
        case 66: return result(tcsSensorEnablePowerPolicy(h, 0, get32(in, 8)));
        case 67: {
            const TcsResult res = tcsSensorIsPowerPolicyEnabled(h, 0, &value);
            return withValue(res, value);
        }
        case 68: return templateGet(h, get64(in, 8));
        case 69: return templateSet(in);
        case 70: {
            ScsLedConfigValues values{};
            values.size = get32(in, 12);
            if (values.size > 24 || in.size() < 40) return result(TCS_RESULT_BAD_PARAM);
            std::memcpy(&values.blinkRate, in.data() + 16, values.size);
            return result(tcsSensorLEDConfig(h, get32(in, 8), &values));
        }
        case 71: {
            ScsLedConfigValues values{};
            values.size = get32(in, 12);
            TcsResult res = tcsSensorLEDGetConfig(h, get32(in, 8), &values);
            Bytes o = result(res);
            o.resize(32, 0);
            if (res == TCS_RESULT_OK) std::memcpy(o.data() + 8, &values.blinkRate, 24);
            return o;
        }
        case 72: return result(tcsSensorLoadDefaultLEDConfig(h));
        case 73: return result(tcsSensorSaveLEDConfig(h));
        case 74: return result(tcsSensorLEDSetEvent(h, get32(in, 8)));
        case 75: {
            const TcsResult res = tcsSensorIsLEDEnabled(&value);
            return withValue(res, value);
        }
        case 76: return result(tcsSensorLEDEnable(get32(in, 0)));
        case 77: {
            const TcsResult res = tcsDatabaseGetUserCount(h, &value);
            return withValue(res, value);
        }
        case 78: {
            const uint32_t length = get32(in, 12);
            if (length > kEfiArea || in.size() < 16 + size_t(length)) return result(TCS_RESULT_BAD_PARAM);
            return result(tcsSensorProgramEFIImage(h, in.data() + 16, length, get32(in, 8)));
        }
        case 79: return result(tcsSensorEraseEFIImage(h));
        case 83: return exEnroll(r);
        case 84:
        case 94: return exAuthenticate(r);
        case 85:
        case 86: return authData(in, r.function == 86);
        case 88: {
            SizedBuffer userId{};
            if (!area(in, 16, &userId)) return result(TCS_RESULT_BAD_PARAM);
            return result(tcsExRemoveUserFinger(h, get64(in, 8), &userId, get32(in, 20 + kArea)));
        }
        case 89:
        case 90: return userList(h, get64(in, 8), r.function == 89);
        case 91: {
            SensorUidRecord uid{};
            TcsResult res = tcsSensorGetUID(h, &uid);
            Bytes o = result(res);
            o.resize(4 + sizeof(uid), 0);
            if (res == TCS_RESULT_OK) std::memcpy(o.data() + 4, &uid, sizeof(uid));
            return o;
        }
        case 92: return shareAuthData(in);
        case 95:
        case 96: return exportTemplates(in, r.function == 96);
        case 98: return result(tcsSensorSetPbaFlag(h, uint8_t(get32(in, 8)), uint8_t(get32(in, 12))));
        case 99: {
            uint8_t flag = 0;
            TcsResult res = tcsSensorGetPbaFlag(h, in.size() > 8 ? in[8] : 0, &flag);
            Bytes o = result(res);
            o.resize(8, 0);
            if (res == TCS_RESULT_OK) o[4] = flag;
            return o;
        }
        case 100: {
            const TcsResult res = tcsSensorGetEFIImageVersion(h, &value);
            return withValue(res, value);
        }
        case 101: return result(tcsSensorSetCapturePurpose(h, get32(in, 8)));
        case 102: return enrollTemplate(in);
        case 103:
        case 104: return byImage(in, r.function == 103);
        default:
            // Ids the stack has no operation for (the TTA and privileged-transaction calls among
            // them): what the stack answers for entry points this build does not support.
            return result(TCS_RESULT_NOT_IMPLEMENTED);
        }
    }

    // The handles a process holds, read by the reader thread when the process ends.
    static void keep(Process* p, std::set<TcsHandle>* handles, TcsHandle handle, bool add) {
        std::lock_guard<std::mutex> hold(p->lock);
        if (add) handles->insert(handle);
        else handles->erase(handle);
    }

    using DataSetter = TcsResult (*)(TcsHandle, uint32_t, const uint8_t*, uint32_t);
    using DataGetter = TcsResult (*)(TcsHandle, uint32_t, uint8_t**, uint32_t*);

    static Bytes dataSet(DataSetter set, const Bytes& in) {
        SizedBuffer data{};
        if (!area(in, 12, &data)) return result(TCS_RESULT_BAD_PARAM);
        return result(set(get64(in, 0), get32(in, 8), data.data, data.length));
    }

    static Bytes dataGet(DataGetter get, const Bytes& in) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        TcsResult res = get(get64(in, 0), get32(in, 8), &data, &length);
        Bytes o = withArea(res, data, length);
        if (data != nullptr) tcsBufferFree(data);
        return o;
    }

    static Bytes templateGet(TcsHandle templateHandle, TcsHandle sensor) {
        TcsHandle made = 0;
        TcsResult res = tcsDatabaseExGetTemplateData(templateHandle, sensor, &made);
        uint32_t size = 0;
        if (res == TCS_RESULT_OK) res = tcsTemplatePack(made, nullptr, &size);
        if (res == TCS_RESULT_OK && size > kArea) res = TCS_RESULT_BAD_PARAM;
        Bytes o = result(res);
        o.resize(8 + kArea, 0);
        if (res == TCS_RESULT_OK) res = tcsTemplatePack(made, o.data() + 8, &size);
        if (made != 0) tcsHandleDestroy(made);
        if (res != TCS_RESULT_OK) {
            o.assign(8 + kArea, 0);
            std::memcpy(o.data(), &res, 4);
        }
        return o;
    }

    static Bytes templateSet(const Bytes& in) {
        const uint32_t length = get32(in, 16);
        // The packed record names its own length first: it must lie within what was sent.
        if (length < 4 + TCS_TEMPLATE_HEADER_SIZE || length > kArea || in.size() < 20 + size_t(length) ||
            uint64_t(get32(in, 20)) + 4 > length) {
            return result(TCS_RESULT_BAD_PARAM);
        }
        Bytes packed(in.begin() + 20, in.begin() + 20 + length);
        packed.resize(kArea + 64, 0);
        TcsHandle made = 0;
        TcsResult res = tcsTemplateUnPack(packed.data(), &made);
        if (res == TCS_RESULT_OK) res = tcsDatabaseExSetTemplateData(get64(in, 0), get64(in, 8), made);
        if (made != 0) tcsHandleDestroy(made);
        return result(res);
    }

    // 83: the library's frame {sensor, option, app storage, user id, value, typed string, flags,
    // callback, user data}: the option is the matcher, the value the finger, the typed string the
    // one enrollment entry kept with the template.
    Bytes exEnroll(const Request& r) {
        const Bytes& in = r.payload;
        SizedBuffer userId{}, data{};
        if (!area(in, 24, &userId) || !area(in, 32804, &data)) return result(TCS_RESULT_BAD_PARAM);
        const EnrollmentDataEntry entry{get32(in, 32800), data.length, data.data};
        const uint64_t callback = get64(in, 65584);
        Forward* f = addForward(r.process, get64(in, 0), callback, get64(in, 65592), r.function);
        TcsResult res = tcsExEnrollUserEx(get64(in, 0), get32(in, 8), get64(in, 16), &userId,
                                          entry.size != 0 || entry.kind != 0 ? 1 : 0, &entry, uint8_t(get32(in, 32796)),
                                          callback != 0 ? onProgress : nullptr, f, get32(in, 65576));
        f->removed = true;
        swipe(get64(in, 0), false);
        return result(res);
    }

    // 84 identify, 94 verify: the option is the matcher, the flags the kind of enrollment entry the
    // identified user's event carries.
    Bytes exAuthenticate(const Request& r) {
        const Bytes& in = r.payload;
        SizedBuffer userId{};
        if (!area(in, 24, &userId)) return result(TCS_RESULT_BAD_PARAM);
        const uint64_t callback = get64(in, 65584);
        Forward* f = addForward(r.process, get64(in, 0), callback, get64(in, 65592), r.function);
        ExProgressCallback progress = callback != 0 ? onProgress : nullptr;
        TcsResult res = r.function == 84
                            ? tcsExIdentifyUser(get64(in, 0), get32(in, 8), get64(in, 16), get32(in, 65576), progress, f)
                            : tcsExVerifyUser(get64(in, 0), get32(in, 8), get64(in, 16), &userId, get32(in, 65576),
                                              progress, f);
        f->removed = true;
        swipe(get64(in, 0), false);
        return result(res);
    }

    // 85 {sensor, user id, typed payload, value, authentication data}; 86 adds the key. The payload's
    // kind is the kind the stack seals under.
    static Bytes authData(const Bytes& in, bool token) {
        SizedBuffer userId{}, payload{}, third{}, fourth{};
        if (!area(in, 8, &userId) || !area(in, 32784, &payload) || !area(in, 65560, &third) ||
            (token && !area(in, 98332, &fourth))) {
            return result(TCS_RESULT_BAD_PARAM);
        }
        const uint32_t kind = get32(in, 32780);
        ExBuffer sealed{};
        TcsResult res = token ? tcsExGetAuthToken(get64(in, 0), &userId, &payload, &third, kind, &fourth, &sealed)
                              : tcsExEnrollAuthData(get64(in, 0), &userId, &payload, kind, &third, &sealed);
        Bytes o = withArea(res, sealed.data, sealed.length);
        if (sealed.data != nullptr) tcsBufferFree(sealed.data);
        return o;
    }

    // 92 {sensor, app storage, user id, typed payload, sealed data, the storage's user id}.
    static Bytes shareAuthData(const Bytes& in) {
        SizedBuffer userId{}, payload{}, sealed{}, storageUser{};
        if (!area(in, 16, &userId) || !area(in, 32792, &payload) || !area(in, 65564, &sealed) ||
            !area(in, 98336, &storageUser)) {
            return result(TCS_RESULT_BAD_PARAM);
        }
        ExBuffer out{};
        TcsResult res =
            tcsExShareAuthData(get64(in, 0), &userId, &payload, &sealed, get64(in, 8), &storageUser, &out);
        Bytes o = withArea(res, out.data, out.length);
        if (out.data != nullptr) tcsBufferFree(out.data);
        return o;
    }

    static Bytes userList(TcsHandle sensor, TcsHandle appStorage, bool entries) {
        ExBuffer* users = nullptr;
        uint32_t count = 0;
        TcsResult res = tcsExGetEnrolledUserList(sensor, appStorage, &users, &count);
        const uint32_t fits = (kMaxPayload - 8) / (4 + kArea);
        if (res == TCS_RESULT_OK && count > fits) res = TCS_RESULT_BAD_PARAM;
        Bytes o = withValue(res, count);
        if (entries) {
            for (uint32_t i = 0; res == TCS_RESULT_OK && i < count; ++i) {
                const size_t at = o.size();
                o.resize(at + 4 + kArea, 0);
                const uint32_t length = std::min(users[i].length, kArea);
                std::memcpy(o.data() + at, &length, 4);
                if (users[i].data != nullptr) std::memcpy(o.data() + at + 4, users[i].data, length);
            }
            if (o.size() < 8 + 4 + kArea) o.resize(8 + 4 + kArea, 0);
        }
        for (uint32_t i = 0; users != nullptr && i < count; ++i) tcsBufferFree(users[i].data);
        if (users != nullptr) tcsBufferFree(users);
        return o;
    }

    // 95 counts, 96 lists the user's exported templates as {u32 finger, u32 length, area}.
    static Bytes exportTemplates(const Bytes& in, bool entries) {
        SizedBuffer userId{};
        if (!area(in, 16, &userId)) return result(TCS_RESULT_BAD_PARAM);
        uint32_t count = 0;
        if (!entries) {
            const TcsResult res = tcsExExportUserTemplatesCount(get64(in, 0), get64(in, 8), &userId, &count);
            return withValue(res, count);
        }
        ExportedTemplate* list = nullptr;
        TcsResult res = tcsExExportUserTemplates(get64(in, 0), get64(in, 8), &userId, &count, &list);
        if (res == TCS_RESULT_OK && count > (kMaxPayload - 8) / (8 + kArea)) res = TCS_RESULT_BAD_PARAM;
        Bytes o = withValue(res, count);
        for (uint32_t i = 0; res == TCS_RESULT_OK && i < count; ++i) {
            put32(o, list[i].finger);
            const uint32_t length = std::min(list[i].size, kArea);
            put32(o, length);
            const size_t at = o.size();
            o.resize(at + kArea, 0);
            if (list[i].data != nullptr) std::memcpy(o.data() + at, list[i].data, length);
        }
        for (uint32_t i = 0; list != nullptr && i < count; ++i) tcsBufferFree(list[i].data);
        if (list != nullptr) tcsBufferFree(list);
        return o;
    }

    // 102 {sensor, app storage, user id, finger, typed entry, enroll template}: the template is a
    // handle of the service's (the library's own handles mean nothing here).
    static Bytes enrollTemplate(const Bytes& in) {
        SizedBuffer userId{}, data{};
        if (!area(in, 16, &userId) || !area(in, 32796, &data)) return result(TCS_RESULT_BAD_PARAM);
        const EnrollmentDataEntry entry{get32(in, 32792), data.length, data.data};
        const TcsHandle enrollTemplate = get64(in, 65568);
        tcsTemplateSetFinger(enrollTemplate, get32(in, 32788));
        return result(tcsExEnrollTemplate(get64(in, 0), get64(in, 8), &userId, entry.size != 0 ? 1 : 0, &entry,
                                          enrollTemplate));
    }

    // 103 identifies, 104 verifies a packed image: option the matcher, flags the entry kind.
    static Bytes byImage(const Bytes& in, bool identify) {
        const size_t imageAt = identify ? 32 : 32804;
        const uint32_t imageLength = get32(in, imageAt - 4);
        SizedBuffer userId{};
        if ((!identify && !area(in, 28, &userId)) || in.size() < imageAt + size_t(imageLength) || imageLength < 8 ||
            uint64_t(get32(in, imageAt)) + 4 > imageLength) {
            return identify ? Bytes{0, 0, 0, 0, TCS_RESULT_BAD_PARAM, 0, 0, 0} : result(TCS_RESULT_BAD_PARAM);
        }
        TcsHandle image = 0;
        TcsResult res = tcsImageUnPack(in.data() + imageAt, &image);
        const TcsHandle sensor = get64(in, 0), appStorage = get64(in, 16);
        const uint32_t matcher = get32(in, 8), kind = get32(in, 24);
        if (!identify) {
            if (res == TCS_RESULT_OK) res = tcsExVerifyImage(sensor, matcher, appStorage, image, &userId, kind);
            if (image != 0) tcsHandleDestroy(image);
            return result(res);
        }
        UserMatchList list{};
        if (res == TCS_RESULT_OK) res = tcsExIdentifyImage(sensor, matcher, appStorage, image, kind, &list);
        if (image != 0) tcsHandleDestroy(image);
        const uint32_t count = res == TCS_RESULT_OK ? std::min<uint32_t>(list.count, (kMaxPayload - 8) / kPackedUser) : 0;
        Bytes o;
        put32(o, count);
        put32(o, res);
        for (uint32_t i = 0; i < count; ++i) packUser(o, list.matches[i]);
        tcsExUserMatchListFree(&list);
        return o;
    }

    // --- Life -------------------------------------------------------------------------------------------
    // The service's own listener says what becomes of each sensor in the output: a client that waits
    // for its sensor can tell one not ready yet from a ready event that never reached it.
    TcsHandle watcher = 0;

    static TcsResult onSensorNews(void*, void* context, EventRecord* event) {
        const char* news = nullptr;
        switch (event != nullptr ? event->id : 0) {
        case TCS_SYSTEM_EVENT_SENSOR_ARRIVING: news = "arriving"; break;
        case TCS_SYSTEM_EVENT_SENSOR_READY: news = "ready"; break;
        case TCS_SYSTEM_EVENT_SENSOR_FAILED: news = "failed"; break;
        case TCS_SYSTEM_EVENT_SENSOR_REMOVED: news = "removed"; break;
        default: return TCS_RESULT_OK;
        }
        const auto* data = static_cast<const char*>(event->data);
        const std::string name = data != nullptr ? std::string(data, strnlen(data, event->dataSize)) : std::string();
        std::printf("tcsFPService: sensor %s %s (%u)\n", name.c_str(), news, unsigned(event->status));
        std::fflush(stdout);
        static_cast<Impl*>(context)->heardOf(name, event->id, event->status);
        return TCS_RESULT_OK;
    }

    // The key-file prefix whose planted names are cleared as the service makes its objects: none for a
    // service that keeps only the contract.
    std::string ownNames() const { return config.contractOnly ? std::string() : config.keyFilePrefix; }

    bool begin() {
        readyFile = config.keyFilePrefix + "ServiceReady";
        if (!config.contractOnly) {
            // What a killed service left there: the file is made anew once the stack is up, and the
            // drafts of those killed while they wrote it go.
            if (!config.keepsReadyFile) unlink(readyFile.c_str());
            removeReadyDrafts();
        }
        if (!request.create(config.pipeDirectory, ownNames(), "CH_REQUEST", config.contractOnly)) return false;
        if (!config.contractOnly) clearPlanted(config.keyFilePrefix + kStateSegmentName, S_IFREG);
        stateSegment = config.contractOnly ? palSharedMemoryAlloc(kStateSegmentName, 4) : freshSegment(kStateSegmentName, 4);
        state = stateSegment != nullptr ? static_cast<volatile uint32_t*>(palSharedMemoryPointerGet(stateSegment))
                                        : nullptr;
        if (config.everyone) {
            request.openToEveryone(config.keyFilePrefix);
            openObjectToEveryone(config.keyFilePrefix + kStateSegmentName, true);
        }
        if (config.requestOpen == StackServiceConfig::RequestOpen::Kept) {
            requestReader = ::open(request.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            requestKeeper = ::open(request.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (requestReader < 0 || requestKeeper < 0) return false;
        }
        if (state == nullptr) return false;
        if (config.childHoldsFifo) startFifoHolder();
        *state = servesLater() ? kStateStopped : kStateRunning;
        // The stack as the service runs it: a service thread that waits at most 1 ms between passes.
        if (tcsStartupEx(&stack, TCS_START_FAST_POLL, config.startupOptions) != TCS_RESULT_OK) {
            stack = nullptr;
            return false;
        }
        if (tcsClientCreateSys(stack, &watcher) != TCS_RESULT_OK ||
            tcsClientEventsAddCallback(watcher, onSensorNews, this) != TCS_RESULT_OK) {
            return false;
        }
        reader = std::thread([this] { run(); });
        reaper = std::thread([this] { reapLoop(); });
        if (!config.stoppedWhile.empty()) wordKeeper = std::thread([this] { keepWord(); });
        return publishReadyFile();
    }

    // Whose it is, so that a client tells it from the one a killed service left. Written under a name
    // of its own and then given the ready file's name, so that it appears whole: made at its name and
    // then written, a client that saw it between the two took it for nobody's, and a set-up made the
    // moment it appeared failed. link() rather than rename(): a ready file already there is another
    // service's, never replaced.
    bool publishReadyFile() {
        if (config.keepsReadyFile) {
            // Its last start's (or its supervisor's): it counts as it is, and is not written anew.
            const int kept = ::open(readyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (kept >= 0) {
                ::close(kept);
                return true;
            }
        }
        if (config.contractOnly) {
            // Made at its name and written after: a reader may find it empty for a moment.
            const int file = ::open(readyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (file < 0) return false;
            const std::string text = readyText();
            const bool written = write(file, text.data(), text.size()) == ssize_t(text.size());
            ::close(file);
            return written;
        }
        std::string draft = readyFile + kDraftSuffix;
        const int file = mkostemp(draft.data(), O_CLOEXEC);
        if (file < 0) return false;
        const std::string identity = pal::detail::ownIdentity() + "\n";
        const bool written = write(file, identity.data(), identity.size()) == ssize_t(identity.size());
        ::close(file);
        if (config.dieAtReadyDraft) raise(SIGKILL);
        const bool named = written && link(draft.c_str(), readyFile.c_str()) == 0;
        unlink(draft.c_str());
        return named;
    }

    // The contract's ready file holds what the service likes: here its configured text, "%p" its pid and
    // "%t" the seconds since 1970.
    std::string readyText() const {
        std::string text;
        for (size_t at = 0; at < config.readyText.size(); ++at) {
            const char c = config.readyText[at];
            const char next = at + 1 < config.readyText.size() ? config.readyText[at + 1] : '\0';
            if (c == '%' && (next == 'p' || next == 't')) {
                text += next == 'p' ? std::to_string(getpid()) : std::to_string(time(nullptr));
                ++at;
            } else {
                text += c;
            }
        }
        return text;
    }

    // A child named as the service (a fork keeps the name) that holds the request FIFO open for as long
    // as the FIFO is at its name: across this service's kill and its successor's start, as a stray
    // child or an old instance does. The child makes only system calls: another thread may hold a lock
    // at the fork.
    void startFifoHolder() {
        struct stat fifo {};
        if (lstat(request.path.c_str(), &fifo) != 0) return;
        const char* path = request.path.c_str();
        const char* ends = config.childEndsWhen.empty() ? nullptr : config.childEndsWhen.c_str();
        if (fork() != 0) return;
        // Nothing else of the service's: its lock files' locks go with the service.
        close_range(3, ~0u, 0);
        const int held = ::open(path, O_RDWR | O_CLOEXEC);
        struct stat now {};
        while (held >= 0 && lstat(path, &now) == 0 && now.st_dev == fifo.st_dev && now.st_ino == fifo.st_ino &&
               (ends == nullptr || access(ends, F_OK) != 0)) {
            const timespec slice{0, 100 * 1000 * 1000};
            nanosleep(&slice, nullptr);
        }
        _exit(0);
    }

    // A child named as the service that attaches a process's output segment once the service has made
    // it, and keeps it until config.attacherUntil is there: the segment's last attacher when hello is
    // answered is then another process than the one that answers. Returns once it has attached. Only
    // system calls in the child: another thread may hold a lock at the fork.
    void startAttacher(const PalSharedObject* segment) {
        const char* until = config.attacherUntil.c_str();
        // None once the file is there: a child that attached and then saw it was still the segment's last
        // attacher, taken for the answerer by a later process, and its end ended that process's transport
        // where a loaded machine kept it from ending before the look.
        if (access(until, F_OK) == 0) return;
        const int id = pal::detail::sharedObjectId(segment);
        int attached[2];
        if (id < 0 || pipe2(attached, O_CLOEXEC) != 0) return;
        const pid_t child = fork();
        if (child == 0) {
            const char said = shmat(id, nullptr, SHM_RDONLY) != reinterpret_cast<void*>(-1) ? 1 : 0;
            if (write(attached[1], &said, 1) != 1 || said == 0) _exit(1);
            while (access(until, F_OK) != 0) {
                const timespec slice{0, 50 * 1000 * 1000};
                nanosleep(&slice, nullptr);
            }
            _exit(0);
        }
        if (childDid(child, attached)) {
            std::printf("tcsFPService: process %d attached an output segment before hello's answer\n", int(child));
            std::fflush(stdout);
        }
    }

    // Whether a child forked with the pipe said it did its part (a byte 1 written on it); closes the pipe.
    static bool childDid(pid_t child, const int (&told)[2]) {
        ::close(told[1]);
        char said = 0;
        const bool did = child > 0 && read(told[0], &said, 1) == 1 && said == 1;
        ::close(told[0]);
        return did;
    }

    // A process's output segment made by a child before the service attaches it (config.outputMaker):
    // one that ends at once, one that runs on as a shell, or one named as the service that closes every
    // descriptor it inherited (the FIFOs among them); the last two end once the service has. Returns
    // once it is made, and the child is what it is to be (ended, or the shell started). Only system
    // calls in the child: another thread may hold a lock at the fork.
    void makeOutputSegmentElsewhere(const std::string& name, uint32_t process) {
        using OutputMaker = StackServiceConfig::OutputMaker;
        pal::detail::KeyFile keyFile;
        if (!pal::detail::openKeyFile(name.c_str(), &keyFile)) return;
        pal::detail::closeKeyFile(&keyFile);
        const key_t key = keyFile.key;
        const OutputMaker maker = config.outputMaker;
        const pid_t service = getpid();
        const std::string servicePid = std::to_string(service);
        // It says so on descriptor 3 once it runs as the shell.
        const char* const shell[] = {
            "/bin/sh", "-c", "printf '\\001' >&3; exec 3>&-; while kill -0 \"$0\" 2>/dev/null; do sleep 0.1; done",
            servicePid.c_str(), nullptr};
        int made[2];
        if (pipe2(made, O_CLOEXEC) != 0) return;
        const pid_t child = fork();
        if (child == 0) {
            if (shmget(key, kSegmentSize, IPC_CREAT | 0600) < 0) _exit(1);
            const char done = 1;
            if (maker == OutputMaker::Ended) _exit(write(made[1], &done, 1) == 1 ? 0 : 1);
            if (dup2(made[1], 3) != 3 || fcntl(3, F_SETFD, 0) != 0) _exit(1);
            close_range(4, ~0u, 0);
            if (maker == OutputMaker::OtherName) {
                execv(shell[0], const_cast<char* const*>(shell));
                _exit(1);
            }
            if (write(3, &done, 1) != 1) _exit(1);
            close(3);
            while (getppid() == service) {
                const timespec slice{0, 100 * 1000 * 1000};
                nanosleep(&slice, nullptr);
            }
            _exit(0);
        }
        if (childDid(child, made)) {
            if (maker == OutputMaker::Ended) waitpid(child, nullptr, 0);
            std::printf("tcsFPService: process %d made the output segment of process %u\n", int(child),
                        unsigned(process));
            std::fflush(stdout);
        }
    }

    // The drafts that services killed between writing and linking their ready file left, one for each
    // kill: the lock this service holds keeps any other service of the folder from writing one now.
    void removeReadyDrafts() {
        const std::string folder = readyFile.substr(0, readyFile.rfind('/') + 1);
        const std::string stem = readyFile.substr(folder.size()) + ".";
        DIR* names = opendir(folder.empty() ? "." : folder.c_str());
        if (names == nullptr) return;
        while (dirent* entry = readdir(names)) {
            const std::string name = entry->d_name;
            struct stat status {};
            if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0) continue;
            const std::string path = folder + name;
            if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
                unlink(path.c_str());
            }
        }
        closedir(names);
    }

    void end() {
        // Its word is its own again: it says stopped from here on.
        wordKept = true;
        if (wordKeeper.joinable()) wordKeeper.join();
        if (!readyFile.empty() && !config.keepsReadyFile) unlink(readyFile.c_str());
        if (state != nullptr) *state = kStateStopped;
        stop = true;
        // A reader in its plain open waits for a writer: one that opens and closes lets it go on.
        while (reader.joinable() && !readerEnded && config.requestOpen != StackServiceConfig::RequestOpen::Kept) {
            const int writer = ::open(request.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (reader.joinable()) reader.join();
        {
            std::lock_guard<std::mutex> hold(reapLock);
            reapChanged.notify_all();
        }
        if (reaper.joinable()) reaper.join();
        std::vector<std::shared_ptr<Process>> live, all;
        {
            std::lock_guard<std::mutex> hold(lock);
            for (auto& entry : processes) live.push_back(entry.second);
        }
        {
            std::lock_guard<std::mutex> hold(reapLock);
            all = std::move(retired);
            retired.clear();
        }
        all.insert(all.end(), live.begin(), live.end());
        // A call waiting for a swipe is cancelled; one that still does not end keeps the stack up
        // and the process exits under it once everything it made is removed.
        bool idle = true;
        for (const auto& p : all) idle = endProcessWork(p) && idle;
        {
            std::lock_guard<std::mutex> names(channelsLock);
            for (const auto& p : live) retire(p, false);
            std::vector<std::shared_ptr<Process>> left;
            {
                std::lock_guard<std::mutex> hold(reapLock);
                left.swap(draining);
            }
            // Their last events are given up (a write nobody reads is read away).
            for (const auto& p : left) supersede(p);
            while (!keptFifos.empty()) forgetKeptFifo(keptFifos.begin()->first);
        }
        for (const auto& p : all) {
            if (idle) finish(p);
        }
        if (requestReader >= 0) ::close(requestReader);
        if (requestKeeper >= 0) ::close(requestKeeper);
        // Kept, the word says stopped (5) until a successor serves over them.
        if (state != nullptr) palSharedMemoryPointerRelease(const_cast<uint32_t*>(state));
        if (config.keepsObjects) {
            request.close();
            if (stateSegment != nullptr) palSharedMemoryClose(stateSegment);
        } else {
            request.destroy();
            if (stateSegment != nullptr) palSharedMemoryFree(stateSegment);
        }
        state = nullptr;
        stateSegment = nullptr;
        if (!idle) {
            // Its channels and objects are gone; the process ends under the call that would not.
            std::fflush(nullptr);
            _exit(0);
        }
        if (watcher != 0) tcsClientDestroy(watcher);
        if (stack != nullptr) tcsShutdown(stack);
    }

    // Cancels what a process runs and waits a little for its worker to be idle.
    bool endProcessWork(const std::shared_ptr<Process>& p) {
        std::unique_lock<std::mutex> hold(p->lock);
        p->requests.clear();
        const std::set<TcsHandle> sensors = p->sensors;
        hold.unlock();
        for (TcsHandle sensor : sensors) {
            tcsCancelExOperation(sensor);
            tcsSensorAbortFingerprint(sensor);
        }
        hold.lock();
        return p->changed.wait_for(hold, kWorkerEndWait, [&p] { return !p->busy; });
    }
};

StackService::StackService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<StackService> StackService::start(const StackServiceConfig& config) {
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    if (!impl->begin()) {
        impl->end();
        return nullptr;
    }
    return std::unique_ptr<StackService>(new StackService(std::move(impl)));
}

StackService::~StackService() { impl_->end(); }

}  // namespace sim::service
