// Stand-in service: a thread that owns the request FIFO and answers each client process from a
// small model of clients, sensors, callbacks and parameters, or with replies a test has set.

#include "sim/service/service_standin.h"
#include "sim/service/service_faults.h"
#include "sim/service/service_wire.h"

#include "platform/threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sim::service {

namespace {

constexpr uint32_t kSuspendedResult = 357;
constexpr uint32_t kCancelledResult = 1;

// Functions the service still answers while it is suspended.
bool passesWhileSuspended(uint8_t function) {
    static const uint8_t kSet[] = {1, 2, 3, 4, 7, 8, 9, 10, 11, 15, 50, 51, 52, 54, 55, 97};
    for (uint8_t id : kSet) {
        if (id == function) return true;
    }
    return false;
}

void clearPlantedKeyFile(const std::string& keyPrefix, const std::string& name) {
    if (!keyPrefix.empty()) clearPlanted(keyPrefix + name, S_IFREG);
}

struct ClientProcess {
    ChannelObjects output;
    ChannelObjects events;
    int outputDescriptor = -1;
    int eventDescriptor = -1;
};

struct Registration {
    uint32_t process;
    uint64_t handle;
    uint64_t callback;
    uint64_t userData;
};

}  // namespace

struct ServiceStandIn::Impl {
    Config config;
    // Read by the worker as it packs an image; a test may change it while the stand-in answers.
    std::atomic<uint32_t> imageQuality{0};
    ChannelObjects request;
    PalSharedObject* stateSegment = nullptr;
    volatile uint32_t* state = nullptr;
    int requestReader = -1;
    int requestKeeper = -1;  // our own writer, so the reader never sees end of file between clients
    std::thread worker;
    std::atomic<bool> stop{false};

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Request> log;
    std::map<uint8_t, CannedReply> canned;
    std::map<uint8_t, Request> held;
    int stallFunction = -1;  // the function whose next request stalls the request loop
    bool stalled = false;
    bool replyPaused = false;        // a reply's writer waits inside it for resumeReply()
    std::map<uint8_t, uint32_t> numbers;  // numbered replies written so far, by function
    std::map<uint32_t, ClientProcess> processes;
    std::vector<int> oldOutputWriters;  // Config::OutputAnew::OldSilent
    std::vector<uint32_t> lateEventChannels;  // Config::eventChannelLate: processes answered without one
    std::vector<Registration> clientCallbacks;
    std::vector<Registration> sensorCallbacks;
    // Captures started with a canned reply, by sensor handle: what an abort ends (abortEndsCapture).
    std::map<uint64_t, Registration> waitingCaptures;
    std::map<uint32_t, uint32_t> parameters;
    bool suspended = false;
    uint64_t nextHandle = 0x1000;
    uint32_t hellos = 0;
    uint32_t goodbyes = 0;
    std::mutex writeLock;
    std::unique_ptr<FaultPlan> faults;  // under lock
    bool announce = false;              // the client callback just added is new (request thread)
    // Writes to a known process that found no reader in time (or whose reader went): what a client
    // waiting for them never gets.
    std::atomic<uint64_t> repliesLost{0};
    std::atomic<uint64_t> eventsLost{0};
    std::atomic<uint64_t> requestsCut{0};

    // One request at a time, answered before the next is read: each process's requests are answered
    // in the order they came, as the client library relies on (a request a test set to be held is
    // answered when released, out of that order). One whose writer ended in its middle is dropped.
    void run() {
        RequestReader requests(requestReader, request.segment);
        while (!stop) {
            uint8_t header[kRequestHeader];
            Request request;
            const RequestReader::Got got = requests.next(header, &request.payload, stop);
            if (got == RequestReader::Got::Ended) continue;
            this->request.takeRequestSignal();
            if (got == RequestReader::Got::Cut) {
                requestsCut += 1;
                continue;
            }
            std::memcpy(&request.process, header, 4);
            std::memcpy(&request.thread, header + 4, 4);
            request.function = header[8];
            for (int i = 9; i < 60; ++i) request.headerReservedZero &= header[i] == 0;
            answer(request);
        }
    }

    // Paces the looks for a client's reading side, for as long as the process is there to open it.
    // A client opens its reply FIFO once its request is written, and its listener the event FIFO
    // after hello or after the service's end of it closed: on a loaded machine either took longer
    // than the 2 s the stand-in used to wait, and a reply or event the client was owed was lost by
    // accident, leaving the call or a capture's wait for its events waiting for ever.
    std::function<bool()> whileThere(uint32_t process) {
        return [this, process] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return !stop && (kill(pid_t(process), 0) == 0 || errno == EPERM);
        };
    }
    // An event waits for a listener 20 s at most: a process whose session ended (it vanished without
    // goodbye) opens none until its next hello, which waited for ever behind the write.
    std::function<bool()> whileListened(uint32_t process) {
        auto looks = std::make_shared<uint32_t>(0);
        std::function<bool()> there = whileThere(process);
        return [there, looks] { return ++*looks < kEventWaitLooks && there(); };
    }
    static constexpr uint32_t kEventWaitLooks = 2000;

    bool writeReply(uint32_t process, uint32_t thread, uint8_t function, const std::vector<uint8_t>& payload,
                    uint32_t lengthField, const std::vector<uint32_t>& pausesAt = {}) {
        std::lock_guard<std::mutex> hold(writeLock);
        ClientProcess* client = findProcess(process);
        if (client == nullptr) return false;
        std::vector<uint8_t> block = replyBlock(thread, function, payload, lengthField);
        size_t from = 0;
        for (uint32_t at : pausesAt) {
            if (at <= from || at >= block.size()) continue;
            const std::vector<uint8_t> piece(block.begin() + ptrdiff_t(from), block.begin() + ptrdiff_t(at));
            if (!writeAgainOnce(&client->outputDescriptor, client->output.path, piece, whileThere(process))) break;
            from = at;
            pauseInReply();
            if (stop) return false;  // a service that ends there writes nothing more
        }
        block.erase(block.begin(), block.begin() + ptrdiff_t(from));
        if (writeAgainOnce(&client->outputDescriptor, client->output.path, block, whileThere(process))) return true;
        repliesLost += 1;
        return false;
    }

    // The first bytes of a reply, and no more: a writer that ends in its middle.
    void writeFirstBytes(const Request& request, const std::vector<uint8_t>& payload, uint32_t count) {
        std::vector<uint8_t> block = replyBlock(request.thread, request.function, payload, uint32_t(payload.size()));
        block.resize(std::min<size_t>(count, block.size()));
        std::lock_guard<std::mutex> hold(writeLock);
        ClientProcess* client = findProcess(request.process);
        if (client != nullptr) writeAgainOnce(&client->outputDescriptor, client->output.path, block, whileThere(request.process));
    }

    void pauseInReply() {
        std::unique_lock<std::mutex> hold(lock);
        replyPaused = true;
        changed.notify_all();
        changed.wait(hold, [&] { return !replyPaused || stop; });
    }

    // owed: a client's listener reads it. The end event that answers goodbye is not: a listener
    // that gave up on goodbye has closed its end for good, and the next hello waits behind the write.
    bool writeEvent(uint32_t process, const std::vector<uint8_t>& bytes, bool owed = true) {
        std::lock_guard<std::mutex> hold(writeLock);
        ClientProcess* client = findProcess(process);
        if (client == nullptr) return false;
        const std::function<bool()> waitAgain = owed ? whileListened(process) : std::function<bool()>();
        if (writeAgainOnce(&client->eventDescriptor, client->events.path, bytes, waitAgain)) return true;
        eventsLost += 1;
        return false;
    }

    ClientProcess* findProcess(uint32_t process) {
        std::lock_guard<std::mutex> hold(lock);
        auto found = processes.find(process);
        return found == processes.end() ? nullptr : &found->second;
    }

    static std::vector<uint8_t> eventBytes(uint32_t id, uint32_t status, uint64_t handle, uint64_t callback,
                                           uint64_t userData, const std::vector<uint8_t>& payload) {
        return eventBlock(id, status, handle, callback, userData, payload);
    }

    std::vector<uint8_t> packedImage() const {
        PackedImageFields fields;
        fields.rows = config.imageRows;
        fields.columns = config.imageColumns;
        fields.quality = imageQuality.load();
        fields.pixels = config.imagePixels;
        return sim::service::packedImage(fields);
    }

    // A process that says hello starts afresh: channels it had (its set-up failed before goodbye) are
    // made anew. Their FIFOs stay where they are, as the service's do: the process may already have
    // opened the one it reads this hello's reply from, and one made anew under it left it reading a
    // FIFO nobody writes.
    void hello(uint32_t process) {
        if (config.helloMakesOutputAnew != Config::OutputAnew::No) removeOldOutput(process);
        closeProcess(process, true);
        std::lock_guard<std::mutex> hold(lock);
        ClientProcess& client = processes[process];
        client.output.create(config.pipeDirectory, config.keyFilePrefix, "CH_OUTPUT" + std::to_string(process));
        if (config.eventChannelLate) {
            lateEventChannels.push_back(process);
        } else {
            client.events.create(config.pipeDirectory, config.keyFilePrefix, "CH_EVENT" + std::to_string(process));
        }
        hellos += 1;
    }

    // The output FIFO at the process's name goes once the process reads it (Config::helloMakesOutputAnew).
    void removeOldOutput(uint32_t process) {
        const std::string path = config.pipeDirectory + "CH_OUTPUT" + std::to_string(process);
        const std::function<bool()> there = whileThere(process);
        int writer;
        while ((writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (errno != ENXIO || !there()) return;
        }
        unlink(path.c_str());
        if (config.helloMakesOutputAnew == Config::OutputAnew::OldEnds) {
            close(writer);
            return;
        }
        std::lock_guard<std::mutex> hold(lock);
        oldOutputWriters.push_back(writer);
    }

    void closeProcess(uint32_t process, bool keepFifos = false) {
        std::lock_guard<std::mutex> writing(writeLock);
        std::lock_guard<std::mutex> hold(lock);
        auto found = processes.find(process);
        if (found == processes.end()) return;
        ClientProcess& client = found->second;
        if (client.outputDescriptor >= 0) close(client.outputDescriptor);
        if (client.eventDescriptor >= 0) close(client.eventDescriptor);
        if (keepFifos) {
            client.output.path.clear();  // destroy() then leaves the FIFO in place
            client.events.path.clear();
        }
        client.output.destroy();
        client.events.destroy();
        processes.erase(found);
        // A process that has gone has no callbacks left.
        auto ofProcess = [process](const Registration& r) { return r.process == process; };
        std::erase_if(clientCallbacks, ofProcess);
        std::erase_if(sensorCallbacks, ofProcess);
    }

    std::vector<uint8_t> result(uint32_t value) {
        std::vector<uint8_t> out;
        put32(out, value);
        return out;
    }

    std::vector<uint8_t> resultWithHandle(uint64_t handle) {
        std::vector<uint8_t> out = result(0);
        put32(out, 0);
        put64(out, handle);
        return out;
    }

    void answer(const Request& request) {
        CannedReply reply;
        bool isCanned = false;
        {
            std::lock_guard<std::mutex> hold(lock);
            log.push_back(request);
            auto found = canned.find(request.function);
            if (found != canned.end()) {
                reply = found->second;
                isCanned = true;
            }
            // Held as it is logged, so that a test that saw it come may release it at once; all but
            // hello, which is held only once it has made the process's channels below.
            if (isCanned && reply.hold && request.function != 15) held[request.function] = request;
        }
        changed.notify_all();
        {
            std::unique_lock<std::mutex> hold(lock);
            if (stallFunction == request.function) {
                stallFunction = -1;
                stalled = true;
                changed.notify_all();
                changed.wait(hold, [&] { return !stalled || stop; });
            }
        }
        // A stall that ended with the service: what it held is never answered.
        if (stop) return;
        if (request.function == 15) hello(request.process);
        if (isCanned && reply.hold) {
            // A hello held before its channels were made had its answer, released at once, written to
            // a process not known yet, and lost.
            if (request.function == 15) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    held[request.function] = request;
                }
                changed.notify_all();
            }
            return;
        }
        if (isCanned) {
            if (reply.drop) return;
            if (reply.vanish) {
                if (!reply.pausesAt.empty()) writeFirstBytes(request, reply.payload, reply.pausesAt.front());
                closeOutput(request.process);
                return;
            }
            if (reply.otherThreadFirst) {
                const auto& other = reply.otherThreadPayload.empty() ? reply.payload : reply.otherThreadPayload;
                writeReply(request.process, request.thread + 1, request.function, other, uint32_t(other.size()));
            }
            if (reply.numbered) {
                if (reply.payload.size() < 8) reply.payload.resize(8);
                uint32_t number = 0;
                {
                    std::lock_guard<std::mutex> hold(lock);
                    number = ++numbers[request.function];
                }
                std::memcpy(reply.payload.data() + 4, &number, 4);
            }
            writeReply(request.process, request.thread, request.function, reply.payload,
                       reply.overrideLength ? reply.lengthField : uint32_t(reply.payload.size()), reply.pausesAt);
            if (request.function == 12) noteWaitingCapture(request);
            if (request.function == 13) endAbortedCapture(request);
            return;
        }
        bool isSuspended;
        {
            std::lock_guard<std::mutex> hold(lock);
            isSuspended = suspended;
        }
        if (request.function == 87) {
            cancelHeld();
            return;
        }
        if (isSuspended && !passesWhileSuspended(request.function)) {
            writeReply(request.process, request.thread, request.function, result(kSuspendedResult), 4);
            return;
        }
        std::vector<uint8_t> out = modelReply(request);
        // Not ahead of hello, before which the process listens to no event channel, nor of goodbye.
        if (request.function != 15 && request.function != 97) {
            for (const BadWrite& bad : badEventsAhead(request.process)) {
                if (bad.pauseMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(bad.pauseMs));
                writeEvent(request.process, bad.bytes);
            }
        }
        writeAnswer(request, out);
        if (request.function == 3) announceSensor(request);
        if (request.function == 12) raiseCapture(request);
        if (request.function == 13) endAbortedCapture(request);
        if (request.function == 84 || request.function == 94) raiseOutcome(request);
        if (request.function == 97) {
            writeEvent(request.process, eventBytes(31, 0, 0, 0, 0, {}), false);
            closeProcess(request.process);
        }
    }

    std::vector<uint8_t> modelReply(const Request& request) {
        const std::vector<uint8_t>& in = request.payload;
        std::lock_guard<std::mutex> hold(lock);
        switch (request.function) {
        case 1:
        case 7:
        case 20:
        case 23:
        case 26:
        case 34:
        case 42:
            return resultWithHandle(nextHandle++);
        case 3: {
            const Registration added{request.process, get64(in, 0), get64(in, 8), get64(in, 16)};
            announce = std::none_of(clientCallbacks.begin(), clientCallbacks.end(), [&](const Registration& r) {
                return r.process == added.process && r.handle == added.handle && r.callback == added.callback &&
                       r.userData == added.userData;
            });
            clientCallbacks.push_back(added);
            return result(0);
        }
        case 8:
            sensorCallbacks.push_back({request.process, get64(in, 0), get64(in, 8), get64(in, 16)});
            return result(0);
        case 4:
        case 9: {
            auto& list = request.function == 4 ? clientCallbacks : sensorCallbacks;
            std::erase_if(list, [&](const Registration& r) {
                return r.handle == get64(in, 0) && r.callback == get64(in, 8) && r.userData == get64(in, 16);
            });
            return result(0);
        }
        case 11: {
            std::vector<uint8_t> out = result(0);
            put32(out, config.imageRows * config.imageColumns);
            return out;
        }
        case 50:
            parameters[get32(in, 8)] = get32(in, 12);
            return result(0);
        case 51: {
            std::vector<uint8_t> out = result(0);
            put32(out, parameters[get32(in, 8)]);
            return out;
        }
        case 52: {
            std::vector<uint8_t> out = result(0);
            put32(out, suspended ? 1 : 0);
            return out;
        }
        case 97:
            goodbyes += 1;
            return result(0);
        default:
            return result(0);
        }
    }

    // Goes away as a service that took the request and then failed does: its end of the reply FIFO
    // closes. One not yet open is opened first, so that the client sees it close (a FIFO whose
    // writer never came tells its reader nothing).
    void closeOutput(uint32_t process) {
        std::lock_guard<std::mutex> writing(writeLock);
        ClientProcess* client = findProcess(process);
        if (client == nullptr) return;
        if (client->outputDescriptor < 0) {
            client->outputDescriptor = openWriter(client->output.path, whileThere(process));
        }
        if (client->outputDescriptor >= 0) close(client->outputDescriptor);
        client->outputDescriptor = -1;
    }

    // The model's reply, or what the fault plan makes of it.
    void writeAnswer(const Request& request, const std::vector<uint8_t>& out) {
        FaultyReply reply;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (faults != nullptr) {
                reply = faults->reply(request.function, out);
            } else {
                reply.payload = out;
                reply.lengthField = uint32_t(out.size());
            }
        }
        if (reply.vanish) {
            closeOutput(request.process);
            return;
        }
        if (reply.otherThreadFirst) {
            writeReply(request.process, request.thread + 1, request.function, reply.payload,
                       uint32_t(reply.payload.size()));
        }
        writeReply(request.process, request.thread, request.function, reply.payload, reply.lengthField);
        if (reply.twice) writeReply(request.process, request.thread, request.function, reply.payload, reply.lengthField);
        if (reply.resumeAfter) writeEvent(request.process, eventBytes(35, 0, 0, 0, 0, {}));
    }

    std::vector<BadWrite> badEventsAhead(uint32_t process) {
        std::lock_guard<std::mutex> hold(lock);
        if (faults == nullptr) return {};
        std::vector<EventTarget> targets;
        for (const Registration& r : clientCallbacks) {
            if (r.process == process) targets.push_back(EventTarget{true, r.handle, r.callback, r.userData});
        }
        for (const Registration& r : sensorCallbacks) {
            if (r.process == process) targets.push_back(EventTarget{false, r.handle, r.callback, r.userData});
        }
        return faults->eventsAhead(targets);
    }

    // A pair registered again (an add sent again after 357) hears of the sensor only once.
    void announceSensor(const Request& request) {
        if (config.announceSensor.empty() || request.payload.size() < 24 || !announce) return;
        std::vector<uint8_t> id(config.announceSensor.begin(), config.announceSensor.end());
        id.push_back(0);
        const uint64_t client = get64(request.payload, 0);
        for (uint32_t event : {2u, 3u}) {
            writeEvent(request.process,
                       eventBytes(event, 0, client, get64(request.payload, 8), get64(request.payload, 16), id));
        }
    }

    // Identify and verify report their outcome as events to the frame's callback: an image (what a
    // caller waits for when no one matched) and an identification (when the call succeeded).
    void raiseOutcome(const Request& request) {
        constexpr size_t kCallbackAt = 65584;
        if (request.payload.size() < kCallbackAt + 16) return;
        const uint64_t sensor = get64(request.payload, 0);
        const uint64_t callback = get64(request.payload, kCallbackAt);
        const uint64_t userData = get64(request.payload, kCallbackAt + 8);
        writeEvent(request.process, eventBytes(17, 0, sensor, callback, userData, {}));
        writeEvent(request.process, eventBytes(14, 0, sensor, callback, userData, {}));
    }

    // A capture answers at once, then raises image ready to the sensor's callbacks and the completion.
    void raiseCapture(const Request& request) {
        uint64_t sensor = get64(request.payload, 0);
        std::vector<Registration> targets;
        {
            std::lock_guard<std::mutex> hold(lock);
            for (const Registration& r : sensorCallbacks) {
                if (r.handle == sensor) targets.push_back(r);
            }
        }
        std::vector<uint8_t> image = packedImage();
        if (config.announceSwipe) {
            for (const Registration& r : targets) {
                writeEvent(request.process, eventBytes(8, 0, sensor, r.callback, r.userData, {}));
            }
        }
        for (const Registration& r : targets) {
            writeEvent(request.process, eventBytes(5, 0, sensor, r.callback, r.userData, image));
        }
        writeEvent(request.process,
                   eventBytes(50, 0, sensor, get64(request.payload, 8), get64(request.payload, 16), image));
    }

    void noteWaitingCapture(const Request& request) {
        if (!config.abortEndsCapture || request.payload.size() < 24) return;
        std::lock_guard<std::mutex> hold(lock);
        waitingCaptures[get64(request.payload, 0)] =
            Registration{request.process, get64(request.payload, 0), get64(request.payload, 8), get64(request.payload, 16)};
    }

    void endAbortedCapture(const Request& request) {
        if (!config.abortEndsCapture || request.payload.size() < 8) return;
        Registration capture{};
        {
            std::lock_guard<std::mutex> hold(lock);
            auto found = waitingCaptures.find(get64(request.payload, 0));
            if (found == waitingCaptures.end()) return;
            capture = found->second;
            waitingCaptures.erase(found);
        }
        writeEvent(capture.process, eventBytes(50, 501, capture.handle, capture.callback, capture.userData, {}));
    }

    void cancelHeld() {
        std::map<uint8_t, Request> taken;
        {
            std::lock_guard<std::mutex> hold(lock);
            taken.swap(held);
        }
        for (auto& [function, request] : taken) {
            writeReply(request.process, request.thread, function, result(kCancelledResult), 4);
        }
    }
};

ServiceStandIn::ServiceStandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ServiceStandIn> ServiceStandIn::start(const Config& config) {
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    impl->imageQuality = config.imageQuality;
    if (!impl->request.create(config.pipeDirectory, config.keyFilePrefix, "CH_REQUEST")) {
        impl->request.destroy();
        return nullptr;
    }
    clearPlantedKeyFile(config.keyFilePrefix, kStateSegmentName);
    impl->stateSegment = config.attachStateSegment ? palSharedMemoryAlloc(kStateSegmentName, 4)
                                                   : freshSegment(kStateSegmentName, 4);
    impl->state = impl->stateSegment != nullptr
                      ? static_cast<volatile uint32_t*>(palSharedMemoryPointerGet(impl->stateSegment))
                      : nullptr;
    impl->requestReader = open(impl->request.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    impl->requestKeeper = open(impl->request.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (impl->state == nullptr || impl->requestReader < 0 || impl->requestKeeper < 0) {
        std::unique_ptr<ServiceStandIn> failed(new ServiceStandIn(std::move(impl)));
        return nullptr;
    }
    *impl->state = 0;
    Impl* raw = impl.get();
    raw->worker = std::thread([raw] { raw->run(); });
    return std::unique_ptr<ServiceStandIn>(new ServiceStandIn(std::move(impl)));
}

ServiceStandIn::~ServiceStandIn() {
    Impl& impl = *impl_;
    if (impl.state != nullptr) *impl.state = 5;
    {
        std::lock_guard<std::mutex> hold(impl.lock);
        impl.stop = true;
    }
    impl.changed.notify_all();
    if (impl.worker.joinable()) impl.worker.join();
    std::vector<uint32_t> pids;
    {
        std::lock_guard<std::mutex> hold(impl.lock);
        for (auto& entry : impl.processes) pids.push_back(entry.first);
    }
    for (uint32_t pid : pids) impl.closeProcess(pid);
    for (int writer : impl.oldOutputWriters) close(writer);
    if (impl.requestReader >= 0) close(impl.requestReader);
    if (impl.requestKeeper >= 0) close(impl.requestKeeper);
    impl.request.destroy();
    if (impl.state != nullptr) palSharedMemoryPointerRelease(const_cast<uint32_t*>(impl.state));
    if (impl.stateSegment != nullptr) palSharedMemoryFree(impl.stateSegment);
}

void ServiceStandIn::die() {
    Impl& impl = *impl_;
    {
        std::lock_guard<std::mutex> hold(impl.lock);
        impl.stop = true;
    }
    impl.changed.notify_all();
    if (impl.worker.joinable()) impl.worker.join();
    std::lock_guard<std::mutex> writing(impl.writeLock);
    std::lock_guard<std::mutex> hold(impl.lock);
    for (auto& entry : impl.processes) {
        for (int* descriptor : {&entry.second.outputDescriptor, &entry.second.eventDescriptor}) {
            if (*descriptor >= 0) close(*descriptor);
            *descriptor = -1;
        }
    }
    for (int* descriptor : {&impl.requestReader, &impl.requestKeeper}) {
        if (*descriptor >= 0) close(*descriptor);
        *descriptor = -1;
    }
}

bool ServiceStandIn::restartAtOnce() {
    die();
    Impl& impl = *impl_;
    std::lock_guard<std::mutex> writing(impl.writeLock);
    std::lock_guard<std::mutex> hold(impl.lock);
    // What the killed one made stays where it was: its openings are only closed here.
    auto leave = [](ChannelObjects& objects) {
        if (objects.mapping != nullptr) palSharedMemoryPointerRelease(objects.mapping);
        if (objects.event != nullptr) palEventClose(objects.event);
        if (objects.segment != nullptr) palSharedMemoryClose(objects.segment);
        if (objects.semaphore != nullptr) palSemaphoreClose(objects.semaphore);
        objects = ChannelObjects{};
    };
    for (auto& entry : impl.processes) {
        leave(entry.second.output);
        leave(entry.second.events);
    }
    impl.processes.clear();
    impl.clientCallbacks.clear();
    impl.sensorCallbacks.clear();
    impl.held.clear();
    impl.stalled = false;
    leave(impl.request);
    if (impl.state != nullptr) palSharedMemoryPointerRelease(const_cast<uint32_t*>(impl.state));
    if (impl.stateSegment != nullptr) palSharedMemoryClose(impl.stateSegment);
    impl.state = nullptr;
    impl.stateSegment = nullptr;
    // The new one: its own objects under the same names, the FIFO kept (it is ours).
    if (!impl.request.create(impl.config.pipeDirectory, impl.config.keyFilePrefix, "CH_REQUEST")) return false;
    impl.stateSegment = freshSegment(kStateSegmentName, 4);
    impl.state = impl.stateSegment != nullptr
                     ? static_cast<volatile uint32_t*>(palSharedMemoryPointerGet(impl.stateSegment))
                     : nullptr;
    impl.requestReader = open(impl.request.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    impl.requestKeeper = open(impl.request.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (impl.state == nullptr || impl.requestReader < 0 || impl.requestKeeper < 0) return false;
    *impl.state = 0;
    impl.stop = false;
    Impl* raw = &impl;
    impl.worker = std::thread([raw] { raw->run(); });
    return true;
}

void ServiceStandIn::setState(uint32_t state) {
    if (impl_->state != nullptr) *impl_->state = state;
}

void ServiceStandIn::setImageQuality(uint32_t quality) { impl_->imageQuality = quality; }

void ServiceStandIn::setSuspended(bool suspended) {
    std::lock_guard<std::mutex> hold(impl_->lock);
    impl_->suspended = suspended;
}

void ServiceStandIn::misbehave(uint32_t seed, uint32_t replyPercent, uint32_t eventPercent) {
    std::lock_guard<std::mutex> hold(impl_->lock);
    if (replyPercent == 0 && eventPercent == 0) impl_->faults.reset();
    else impl_->faults = std::make_unique<FaultPlan>(seed, replyPercent, eventPercent);
}

uint64_t ServiceStandIn::faultsMade() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->faults != nullptr ? impl_->faults->faults() : 0;
}

uint64_t ServiceStandIn::repliesLost() { return impl_->repliesLost.load(); }
uint64_t ServiceStandIn::eventsLost() { return impl_->eventsLost.load(); }
uint64_t ServiceStandIn::requestsCut() { return impl_->requestsCut.load(); }

void ServiceStandIn::setReply(uint8_t function, const CannedReply& reply) {
    std::lock_guard<std::mutex> hold(impl_->lock);
    impl_->canned[function] = reply;
}

void ServiceStandIn::clearReply(uint8_t function) {
    std::lock_guard<std::mutex> hold(impl_->lock);
    impl_->canned.erase(function);
    impl_->numbers.erase(function);
}

bool ServiceStandIn::releaseHeld(uint8_t function, uint32_t result) {
    return releaseHeld(function, impl_->result(result));
}

bool ServiceStandIn::releaseHeld(uint8_t function, const std::vector<uint8_t>& payload) {
    Request request;
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        auto found = impl_->held.find(function);
        if (found == impl_->held.end()) return false;
        request = found->second;
        impl_->held.erase(found);
    }
    return impl_->writeReply(request.process, request.thread, function, payload, uint32_t(payload.size()));
}

bool ServiceStandIn::waitForReplyPause(uint32_t ms) {
    std::unique_lock<std::mutex> hold(impl_->lock);
    return impl_->changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return impl_->replyPaused; });
}

void ServiceStandIn::resumeReply() {
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        impl_->replyPaused = false;
    }
    impl_->changed.notify_all();
}

bool ServiceStandIn::waitForHeld(uint8_t function, uint32_t ms) {
    std::unique_lock<std::mutex> hold(impl_->lock);
    return impl_->changed.wait_for(hold, std::chrono::milliseconds(ms),
                                   [&] { return impl_->held.count(function) != 0; });
}

void ServiceStandIn::stallAt(uint8_t function) {
    std::lock_guard<std::mutex> hold(impl_->lock);
    impl_->stallFunction = function;
}

bool ServiceStandIn::waitForStall(uint32_t ms) {
    std::unique_lock<std::mutex> hold(impl_->lock);
    return impl_->changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return impl_->stalled; });
}

void ServiceStandIn::resumeStalled() {
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        // A stall set while this one held (its own was cleared as it began) is the next one.
        if (!impl_->stalled) impl_->stallFunction = -1;
        impl_->stalled = false;
    }
    impl_->changed.notify_all();
}

bool ServiceStandIn::makeLateEventChannels() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    bool made = true;
    for (const uint32_t process : impl_->lateEventChannels) {
        auto found = impl_->processes.find(process);
        if (found == impl_->processes.end()) continue;
        made = found->second.events.create(impl_->config.pipeDirectory, impl_->config.keyFilePrefix,
                                           "CH_EVENT" + std::to_string(process)) && made;
    }
    impl_->lateEventChannels.clear();
    return made;
}

std::vector<Request> ServiceStandIn::requests() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->log;
}

void ServiceStandIn::clearRequests() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    impl_->log.clear();
}

bool ServiceStandIn::waitForRequest(uint8_t function, uint32_t ms) {
    std::unique_lock<std::mutex> hold(impl_->lock);
    return impl_->changed.wait_for(hold, std::chrono::milliseconds(ms), [&] {
        for (const Request& request : impl_->log) {
            if (request.function == function) return true;
        }
        return false;
    });
}

uint32_t ServiceStandIn::requestSignalsLeft() {
    uint32_t left = 0;
    while (impl_->request.event != nullptr && palEventWaitFor(impl_->request.event, 0) == TCS_RESULT_OK) ++left;
    return left;
}

bool ServiceStandIn::raiseEvent(uint32_t process, uint32_t id, uint32_t status, uint64_t handle, uint64_t callback,
                                uint64_t userData, const std::vector<uint8_t>& payload) {
    return impl_->writeEvent(process, Impl::eventBytes(id, status, handle, callback, userData, payload));
}

size_t ServiceStandIn::raiseClientEvent(uint32_t id, uint32_t status, const std::vector<uint8_t>& payload) {
    std::vector<Registration> targets;
    {
        std::lock_guard<std::mutex> hold(impl_->lock);
        targets = impl_->clientCallbacks;
    }
    size_t written = 0;
    for (const Registration& r : targets) {
        written += impl_->writeEvent(r.process, Impl::eventBytes(id, status, r.handle, r.callback, r.userData, payload));
    }
    return written;
}

bool ServiceStandIn::sendRawEvent(uint32_t process, const std::vector<uint8_t>& bytes) {
    return impl_->writeEvent(process, bytes);
}

std::vector<uint8_t> ServiceStandIn::packedImage() const { return impl_->packedImage(); }

uint32_t ServiceStandIn::helloCount() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->hellos;
}

uint32_t ServiceStandIn::processCount() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return uint32_t(impl_->processes.size());
}

uint32_t ServiceStandIn::goodbyeCount() {
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->goodbyes;
}

}  // namespace sim::service
