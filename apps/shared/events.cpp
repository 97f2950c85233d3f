// Event channel: the listener reads events off the FIFO, the handler delivers them to callbacks.

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "apps/shared/detail/callbacks.h"
#include "apps/shared/detail/client_nodes.h"
#include "apps/shared/detail/event_stream.h"
#include "apps/shared/detail/service_watch.h"
#include "apps/shared/detail/teardown.h"
#include "apps/shared/pipes.h"

#include "platform/clock.h"
#include "platform/memory.h"
#include "tcs/core.h"
#include "tcs/handle_map.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

using tov::client::detail::CallbackKind;
using tov::client::detail::EventStream;
using tov::client::detail::QueuedEvent;

namespace {

constexpr uint32_t kListenerSliceMs = 100;
constexpr uint32_t kReopenPauseMs = 20;
constexpr uint32_t kEvent32Size = 20;
// How often (in quiet slices) the listener looks whether the service is still there.
constexpr uint32_t kGoneLookSlices = 5;

std::atomic<bool> gGoodbyeSent{false};
std::atomic<bool> gListenerHeld{false};  // tovClientTestHoldListener
constexpr uint32_t kHeldPauseMs = 5;
std::atomic<uint32_t> gSuspendEvents{0};
std::atomic<uint32_t> gListenerBuffered{0};
std::atomic<bool> gListenerInStep{true};
// The listener's look at the service: the transport's verdict, which every waiting call reads too.
void lookForService(FPClientSystem* system, tov::client::detail::ServiceLook look) {
    tov::client::detail::serviceEnd(system, look);
}

// What the listener keeps for slow callbacks: past the bound it reads nothing more and the service's
// writes wait, until the handler or a ready thread has delivered some (300 events of a megabyte to a
// busy callback kept 289 MB). Nothing is dropped for it. While a call of this process waits for its
// reply the listener reads on, up to four times the bound: a service that writes its events ahead of
// the reply would never send it, and a callback that calls the library, or waits for a thread that
// does, would wait for ever. Past that the listener stops too: a reply that comes behind more events
// than that, which the handler cannot deliver meanwhile, waits until the call's limit (for ever
// without one) or until the handler's callback returns.
constexpr uint64_t kKeptBytes = uint64_t(16) << 20;
constexpr uint32_t kKeptCount = 1024;
constexpr uint32_t kCallFactor = 4;
constexpr uint32_t kRoomSliceMs = 20;

struct Kept {
    std::mutex lock;
    std::condition_variable room;
    uint32_t queuedCount = 0;  // queued for the handler, or being delivered by it
    uint64_t queuedBytes = 0;
    uint32_t readyCount = 0;  // sensor-ready events waiting for their callback's thread
    uint64_t readyBytes = 0;
    bool heldBack = false;
    uint64_t boundBytes = kKeptBytes;
    uint32_t boundCount = kKeptCount;

    bool over(uint32_t factor) const {
        return uint64_t(queuedCount) + readyCount >= uint64_t(boundCount) * factor ||
               queuedBytes + readyBytes >= boundBytes * factor;
    }
};

// Never destroyed: a ready thread the process does not join may still give back what it kept while
// the process exits.
Kept& kept() {
    static Kept& instance = *new Kept;
    return instance;
}

void keepQueued(uint32_t bytes) {
    std::lock_guard<std::mutex> hold(kept().lock);
    kept().queuedCount += 1;
    kept().queuedBytes += bytes;
}

void releaseQueued(uint32_t bytes) {
    if (bytes == 0) return;  // queued by the transport, not counted
    {
        std::lock_guard<std::mutex> hold(kept().lock);
        kept().queuedCount -= 1;
        kept().queuedBytes -= bytes;
    }
    kept().room.notify_all();
}

void keepReady(int64_t count, int64_t bytes) {
    {
        std::lock_guard<std::mutex> hold(kept().lock);
        kept().readyCount = uint32_t(int64_t(kept().readyCount) + count);
        kept().readyBytes = uint64_t(int64_t(kept().readyBytes) + bytes);
    }
    if (count < 0 || bytes < 0) kept().room.notify_all();
}

// A call to the service under way: its thread holds the process mutex from before its request is
// written until its reply has been read (set-up and tear-down hold it throughout).
bool callUnderway(FPClientSystem* system) {
    if (system->mutex == nullptr) return false;
    if (palMutexAcquire(system->mutex, 0) != TCS_RESULT_OK) return true;
    palMutexRelease(system->mutex);
    return false;
}

// Back-pressure: returns once what is kept is under its bound, a call waits for its reply (under four
// times the bound), or the listener is to stop.
void waitForRoom(FPClientSystem* system) {
    Kept& k = kept();
    std::unique_lock<std::mutex> hold(k.lock);
    while (k.over(1) && tovFlagGet(&system->listenerStop) == 0) {
        if (!k.over(kCallFactor)) {
            hold.unlock();
            const bool calling = callUnderway(system);
            hold.lock();
            if (calling) break;
        }
        k.heldBack = true;
        k.room.wait_for(hold, std::chrono::milliseconds(kRoomSliceMs));
    }
    k.heldBack = false;
}

// The least bytes a full pipe holds: any two of its buffers (pages) that follow each other hold more
// than a page, as a write goes into the last one only when it fits, bar the one a reader took part of
// and the one behind it. A read of no more took all there was of a pipe that was not full.
uint32_t fullPipeLeast(int descriptor) {
    const int size = descriptor >= 0 ? fcntl(descriptor, F_GETPIPE_SZ) : -1;
    const long page = sysconf(_SC_PAGESIZE);
    if (size <= 0 || page <= 0) return 0;
    const uint32_t buffers = uint32_t(size / page);
    return buffers < 2 ? 0 : (buffers - 2) / 2 * uint32_t(page);
}

// What has arrived on the event FIFO, and whether the read may have ended where the kernel cut a write.
TcsResult readEvents(PalPipe* pipe, uint8_t* into, uint32_t room, uint32_t waitMs, uint32_t* got, bool* mayBeCut) {
    const TcsResult read = tov::client::pipeReadAvailable(pipe, into, room, waitMs, got);
    *mayBeCut = read != TCS_RESULT_OK || *got > fullPipeLeast(pipe->descriptor);
    return read;
}

struct DetectDataNode {
    PalListEntry link;
    char* id;
    void* callback;
};

// What the sensor-ready thread receives: the call to make and its own copy of the payload.
struct SentEvent {
    EventCallback callback;
    void* handle;
    void* userData;
    EventRecord record;
    uint8_t payload[1];
};

// Sensor-ready events waiting for their callback: a list for each callback and user data, delivered
// in turn by one thread of the pair's, which ends once its list is empty (a busy ready callback held a
// thread for each event: 500 events, 500 threads). A ready event for a sensor whose earlier one still
// waits in the list is that sensor's latest word and takes its place: the callback hears of each
// sensor as it stands, once.
struct WaitingReady {
    SentEvent* sent;
    std::string id;
    uint32_t kept;
};
using CallbackPair = std::pair<uint64_t, uint64_t>;

std::mutex& gReadyLock = *new std::mutex;
// A pair is listed while its thread runs.
std::map<CallbackPair, std::deque<WaitingReady>>& readyLists() {
    static auto* lists = new std::map<CallbackPair, std::deque<WaitingReady>>;
    return *lists;
}
// Every ready thread begun and not yet waited for: the transport's end waits for them, so that none
// runs once the last release has returned (one left to itself ran on as the library was unloaded).
std::vector<PalThreadHandle>& readyThreads() {
    static auto* threads = new std::vector<PalThreadHandle>;
    return *threads;
}

// The handles of ready threads that have ended; under gReadyLock.
void reapReadyThreads() {
    std::vector<PalThreadHandle>& threads = readyThreads();
    for (size_t i = 0; i < threads.size();) {
        if (palThreadWaitFor(threads[i], 0) != TCS_RESULT_OK) {
            ++i;
            continue;
        }
        palThreadFree(threads[i]);
        threads[i] = threads.back();
        threads.pop_back();
    }
}

// Delivers the pair's list until it is empty, then unlists the pair.
void drainReady(const CallbackPair& pair) {
    for (;;) {
        WaitingReady next;
        {
            std::lock_guard<std::mutex> hold(gReadyLock);
            auto found = readyLists().find(pair);
            if (found == readyLists().end()) return;
            if (found->second.empty()) {
                readyLists().erase(found);
                return;
            }
            next = std::move(found->second.front());
            found->second.pop_front();
        }
        keepReady(-1, -int64_t(next.kept));
        tcsFPClientSendEvent(next.sent);
    }
}

uint32_t readyThread(void* argument) {
    tov::client::detail::deliversEvents();
    const CallbackPair pair = *static_cast<CallbackPair*>(argument);
    palRealFree(argument);
    drainReady(pair);
    return 0;
}

// Starts the pair's thread, listed before it starts under the lock that the transport's end takes to
// wait for them; false when none could be started.
bool startReadyThread(const CallbackPair& pair) {
    auto* argument = static_cast<CallbackPair*>(palRealMalloc(sizeof(CallbackPair)));
    if (argument == nullptr) return false;
    new (argument) CallbackPair(pair);
    std::lock_guard<std::mutex> hold(gReadyLock);
    reapReadyThreads();
    PalThreadHandle thread = 0;
    uint32_t threadId = 0;
    try {
        readyThreads().reserve(readyThreads().size() + 1);
    } catch (...) {
        palRealFree(argument);
        return false;
    }
    if (palThreadBegin(nullptr, readyThread, argument, 0, &thread, &threadId) != TCS_RESULT_OK) {
        palRealFree(argument);
        return false;
    }
    readyThreads().push_back(thread);
    return true;
}

// Hands a copied ready event to its pair's thread, starting one when none runs; without a thread the
// list is delivered here.
void sendReady(SentEvent* sent, const std::string& id, uint32_t size) {
    const CallbackPair pair{uint64_t(reinterpret_cast<uintptr_t>(sent->callback)),
                            uint64_t(reinterpret_cast<uintptr_t>(sent->userData))};
    bool start = false;
    try {
        std::lock_guard<std::mutex> hold(gReadyLock);
        auto [list, added] = readyLists().try_emplace(pair);
        start = added;
        for (WaitingReady& waiting : list->second) {
            if (strcasecmp(waiting.id.c_str(), id.c_str()) != 0) continue;
            keepReady(0, int64_t(size) - int64_t(waiting.kept));
            palRealFree(waiting.sent);
            waiting.sent = sent;
            waiting.kept = size;
            return;
        }
        list->second.push_back(WaitingReady{sent, id, size});
        keepReady(1, size);
    } catch (...) {
        // No memory to list it: what the pair has listed is delivered now, on this thread, then it.
        if (start) drainReady(pair);
        tcsFPClientSendEvent(sent);
        return;
    }
    if (!start) return;
    if (!startReadyThread(pair)) drainReady(pair);
}

uint32_t getU32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

void* asPointer(uint64_t value) { return reinterpret_cast<void*>(uintptr_t(value)); }

class Handler {
public:
    explicit Handler(FPClientSystem* system) : system_(system) {}
    // The image a capture's completion was to take: with the transport gone it never comes, and the
    // handle map that goes next frees no image it still lists.
    ~Handler() { tcsHandleDestroy(remembered_); }
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    void deliver(const EventChannelHeader& header, uint8_t* payload) {
        auto callback = reinterpret_cast<EventCallback>(asPointer(header.callback));
        void* handle = asPointer(header.handle);
        void* userData = asPointer(header.userData);
        EventRecord record{};
        record.id = header.id;
        record.status = header.status;
        switch (header.id) {
        case TOV_EVENT_SERVICE_SUSPENDED:
            tovFlagSet(&system_->suspended, 1);
            gSuspendEvents += 1;
            break;
        case TOV_EVENT_SERVICE_RESUMED:
            tovFlagSet(&system_->suspended, 0);
            gSuspendEvents += 1;
            if (tovFlagGet(&system_->waitWhileSuspended) != 0) palEventSet(system_->serviceReady);
            break;
        default:
            break;
        }
        if (callback == nullptr) return;
        // Whoever can write the event FIFO chooses the address and the arguments: only a pair this
        // process registered is called, and a capture's completion only as a completion.
        const CallbackKind kind =
            header.id == TOV_EVENT_CAPTURE_COMPLETE ? CallbackKind::Completion : CallbackKind::Event;
        if (!tov::client::detail::callbackCalling(kind, header.callback, header.userData,
                                                  kind == CallbackKind::Completion)) {
            syslog(LOG_WARNING, "Tovantic event %u names no callback of this process: dropped\n", header.id);
            return;
        }
        call(header, payload, callback, handle, userData, record);
        tov::client::detail::callbackCalled(kind, header.callback, header.userData);
    }

private:
    void call(const EventChannelHeader& header, uint8_t* payload, EventCallback callback, void* handle,
              void* userData, EventRecord& record) {
        switch (header.id) {
        case 1: case 4: case 9: case 21: case TOV_EVENT_SERVICE_SUSPENDED: case TOV_EVENT_SERVICE_RESUMED:
        case 6: case 7: case 8: case 10: case 11: case 20: case 33:
            record.dataSize = header.length;
            record.data = payload;
            callback(handle, userData, &record);
            break;
        case 2:
            sensorArriving(header, payload, callback, handle, userData);
            break;
        case 3:
            sensorReady(header, payload, callback, handle, userData);
            break;
        case 5:
            imageReady(header, payload, callback, handle, userData);
            break;
        case TOV_EVENT_EX_PROGRESS: case TOV_EVENT_EX_PROGRESS_2: case TOV_EVENT_EX_PROGRESS_3:
            record.dataSize = header.length;
            callback(handle, userData, &record);
            remember(0);
            break;
        case TOV_EVENT_EX_IMAGE:
            progressImage(header, payload, callback, handle, userData);
            break;
        case TOV_EVENT_IDENTIFIED_USER:
            identifiedUser(header, payload, callback, handle, userData);
            break;
        case TOV_EVENT_IDENTIFIED_USERS:
            identifiedUsers(header, payload, callback, handle, userData);
            break;
        case TOV_EVENT_DATA_20: {
            // A shorter payload is padded with zeros rather than read past.
            uint8_t copy[kEvent32Size] = {};
            if (payload != nullptr) std::memcpy(copy, payload, header.length < kEvent32Size ? header.length : kEvent32Size);
            record.dataSize = kEvent32Size;
            record.data = copy;
            callback(handle, userData, &record);
            break;
        }
        case TOV_EVENT_CAPTURE_COMPLETE:
            captureComplete(header, payload, reinterpret_cast<CompletionCallback>(asPointer(header.callback)),
                            userData);
            break;
        default:
            break;
        }
    }

    TcsResult unpack(const uint8_t* payload, uint32_t length, TcsHandle* out) {
        *out = 0;
        if (payload == nullptr || !tov::client::detail::packedImageFits(payload, length)) {
            return TCS_RESULT_INVALID_FILE_FORMAT;
        }
        return tcsImageUnPack(payload, out);
    }

    static std::string idString(const uint8_t* payload, uint32_t length) {
        if (payload == nullptr) return std::string();
        std::string id(reinterpret_cast<const char*>(payload), length);
        return id.substr(0, id.find('\0'));
    }

    void sensorArriving(const EventChannelHeader& header, uint8_t* payload, EventCallback callback, void* handle,
                        void* userData) {
        std::string id = idString(payload, header.length);
        tcsFPClientAddDetectDataToList(id.c_str(), uint32_t(id.size()), reinterpret_cast<void*>(callback), system_);
        EventRecord record{2, header.status, header.length, payload};
        callback(handle, userData, &record);
    }

    void sensorReady(const EventChannelHeader& header, uint8_t* payload, EventCallback callback, void* handle,
                     void* userData) {
        std::string id = idString(payload, header.length);
        auto* key = reinterpret_cast<void*>(callback);
        if (tcsFPClientIsContainDetectData(id.c_str(), key, system_)) {
            tcsFPClientRemoveDetectDataFromList(id.c_str(), key, system_);
        } else {
            // A callback that missed the sensor's arrival hears of it before it hears it is ready.
            EventRecord arriving{2, header.status, header.length, payload};
            callback(handle, userData, &arriving);
        }
        const uint32_t size = uint32_t(sizeof(SentEvent) + header.length);
        auto* sent = static_cast<SentEvent*>(palRealMalloc(size));
        if (sent == nullptr) return;
        sent->callback = callback;
        sent->handle = handle;
        sent->userData = userData;
        sent->record = EventRecord{3, header.status, header.length, nullptr};
        if (payload != nullptr && header.length != 0) {
            std::memcpy(sent->payload, payload, header.length);
            sent->record.data = sent->payload;
        }
        sendReady(sent, id, size);
    }

    void imageReady(const EventChannelHeader& header, uint8_t* payload, EventCallback callback, void* handle,
                    void* userData) {
        TcsHandle image = 0;
        TcsResult unpacked = unpack(payload, header.length, &image);
        EventRecord record{5, unpacked, unpacked == TCS_RESULT_OK ? uint32_t(sizeof(TcsHandle)) : 0u,
                           asPointer(image)};
        remember(image);
        callback(handle, userData, &record);
    }

    void progressImage(const EventChannelHeader& header, uint8_t* payload, EventCallback callback, void* handle,
                       void* userData) {
        EventRecord record{TOV_EVENT_EX_IMAGE, header.status, 0, nullptr};
        TcsHandle image = 0;
        if (header.length != 0) {
            TcsResult unpacked = unpack(payload, header.length, &image);
            if (unpacked == TCS_RESULT_OK) {
                record.dataSize = sizeof(TcsHandle);
                record.data = &image;
            } else {
                record.status = unpacked;
            }
            remember(image);
        }
        callback(handle, userData, &record);
        remember(0);
    }

    void identifiedUser(const EventChannelHeader& header, uint8_t* payload, EventCallback callback, void* handle,
                        void* userData) {
        IdentifiedUser user{};
        TcsResult status = header.status;
        if (payload != nullptr && header.length != 0) {
            status = header.length >= TOV_PACKED_IDENTIFIED_USER_SIZE
                         ? tcsIdentifiedUserEventPackUnpack(&user, payload, 0)
                         : TCS_RESULT_INVALID;
        }
        EventRecord record{TOV_EVENT_IDENTIFIED_USER, status, sizeof(IdentifiedUser), &user};
        callback(handle, userData, &record);
        tcsIdentifiedUserFree(&user);
    }

    void identifiedUsers(const EventChannelHeader& header, uint8_t* payload, EventCallback callback, void* handle,
                         void* userData) {
        IdentifiedUserList list{};
        TcsResult status = header.status;
        if (payload != nullptr && header.length >= 4) {
            uint32_t count = getU32(payload);
            // The count is the service's word: only entries wholly inside the payload are read.
            uint64_t room = (header.length - 4) / TOV_PACKED_IDENTIFIED_USER_SIZE;
            bool cut = count > room;
            if (cut) count = uint32_t(room);
            if (count != 0) {
                list.users = static_cast<IdentifiedUser*>(palRealMalloc(uint32_t(count * sizeof(IdentifiedUser))));
                if (list.users == nullptr) {
                    status = TCS_RESULT_OUT_OF_MEMORY;
                } else {
                    std::memset(list.users, 0, count * sizeof(IdentifiedUser));
                    list.count = count;
                    for (uint32_t i = 0; i < count; ++i) {
                        status = tcsIdentifiedUserEventPackUnpack(
                            &list.users[i], payload + 4 + size_t(i) * TOV_PACKED_IDENTIFIED_USER_SIZE, 0);
                    }
                }
            }
            if (cut) status = TCS_RESULT_INVALID;
        }
        EventRecord record{TOV_EVENT_IDENTIFIED_USERS, status, sizeof(IdentifiedUserList), &list};
        callback(handle, userData, &record);
        for (uint32_t i = 0; i < list.count; ++i) tcsIdentifiedUserFree(&list.users[i]);
        palRealFree(list.users);
    }

    void captureComplete(const EventChannelHeader& header, uint8_t* payload, CompletionCallback callback,
                         void* userData) {
        TcsHandle image = 0;
        TcsResult status = header.status;
        if (status == TCS_RESULT_OK) {
            void* record = nullptr;
            if (remembered_ != 0 && tcsSafeImageHandleFetch(remembered_, &record) == TCS_RESULT_OK &&
                record != nullptr) {
                image = remembered_;
            } else {
                status = unpack(payload, header.length, &image);
            }
        } else {
            tcsHandleDestroy(remembered_);
        }
        remembered_ = 0;
        callback(asPointer(image), status, userData);
    }

    // An image announced again (a broken service's) replaces the one kept, which nothing else frees.
    void remember(TcsHandle image) {
        if (remembered_ != 0 && remembered_ != image) tcsHandleDestroy(remembered_);
        remembered_ = image;
    }

    FPClientSystem* system_;
    TcsHandle remembered_ = 0;
};

// Queues one whole frame off the FIFO for the handler (or ends the listener at goodbye's event 31);
// true when it ended. Waits first while the listener keeps as much as it may.
bool queueFrame(FPClientSystem* system, const uint8_t* frame, uint32_t size) {
    EventChannelHeader header;
    std::memcpy(&header, frame, sizeof header);
    if (header.id == TOV_EVENT_LISTENER_END) {
        if (gGoodbyeSent.load()) return true;
        // Only goodbye ends the listener: a stray 31 ended it while the transport stayed up.
        syslog(LOG_WARNING, "Tovantic event 31 came before goodbye: dropped\n");
        return false;
    }
    // The handler would drop an event for a callback this process has not registered: dropped now,
    // it takes no room from those that are delivered. (Suspend and resume are kept without one.)
    if (header.callback != 0 && header.id != TOV_EVENT_SERVICE_SUSPENDED && header.id != TOV_EVENT_SERVICE_RESUMED) {
        const CallbackKind kind =
            header.id == TOV_EVENT_CAPTURE_COMPLETE ? CallbackKind::Completion : CallbackKind::Event;
        if (!tov::client::detail::callbackKnown(kind, header.callback, header.userData, false)) {
            syslog(LOG_WARNING, "Tovantic event %u names no callback of this process: dropped\n", header.id);
            return false;
        }
    }
    waitForRoom(system);
    uint8_t* payload = nullptr;
    if (header.length != 0) {
        payload = static_cast<uint8_t*>(palRealMalloc(header.length));
        if (payload == nullptr) return false;  // no memory: the event is lost
        std::memcpy(payload, frame + sizeof header, size - sizeof header);
    }
    auto* node = static_cast<QueuedEvent*>(palRealMalloc(sizeof(QueuedEvent)));
    if (node == nullptr) {
        palRealFree(payload);
        return false;
    }
    node->header = header;
    node->payload = payload;
    node->kept = uint32_t(sizeof(QueuedEvent)) + header.length;
    keepQueued(node->kept);
    palCriticalSectionAcquire(system->eventQueueLock);
    palListInsertTail(&system->eventQueue, &node->link);
    palCriticalSectionRelease(system->eventQueueLock);
    palEventSet(system->handlerWake);
    return false;
}

QueuedEvent* takeHead(FPClientSystem* system) {
    palCriticalSectionAcquire(system->eventQueueLock);
    QueuedEvent* node = nullptr;
    if (!palListIsEmpty(&system->eventQueue)) {
        PalListEntry* entry = system->eventQueue.next;
        palListRemove(entry);
        node = PAL_LIST_RECORD(entry, QueuedEvent, link);
    }
    palCriticalSectionRelease(system->eventQueueLock);
    return node;
}

}  // namespace

namespace tov::client::detail {

void listenerGoodbyeSent(bool sent) { gGoodbyeSent = sent; }

void readyThreadsEnd() {
    std::vector<PalThreadHandle> threads;
    {
        std::lock_guard<std::mutex> hold(gReadyLock);
        for (auto& [pair, list] : readyLists()) {
            for (WaitingReady& waiting : list) {
                keepReady(-1, -int64_t(waiting.kept));
                palRealFree(waiting.sent);
            }
        }
        // A thread finds its pair gone once its callback returns, and ends.
        readyLists().clear();
        threads.swap(readyThreads());
    }
    for (PalThreadHandle thread : threads) {
        palThreadWaitFor(thread, PAL_INFINITE);
        palThreadFree(thread);
    }
}

void listenerStarting() {
    // The last transport's queue was freed with it.
    std::lock_guard<std::mutex> hold(kept().lock);
    kept().queuedCount = 0;
    kept().queuedBytes = 0;
}
uint32_t suspendEventsTaken() { return gSuspendEvents.load(); }
void listenerState(uint32_t* buffered, bool* inStep) {
    *buffered = gListenerBuffered.load();
    *inStep = gListenerInStep.load();
}

KeptEvents eventsKept() {
    std::lock_guard<std::mutex> hold(kept().lock);
    return KeptEvents{kept().queuedCount + kept().readyCount, kept().queuedBytes + kept().readyBytes,
                      kept().heldBack};
}

EventStream::Reader pipeReader(PalPipe* pipe) {
    return [pipe](uint8_t* into, uint32_t room, uint32_t waitMs, uint32_t* got, bool* mayBeCut) {
        return readEvents(pipe, into, room, waitMs, got, mayBeCut);
    };
}

bool packedImageFits(const uint8_t* packed, uint32_t length) {
    if (packed == nullptr || length < 4) return false;
    uint64_t n = getU32(packed);
    if (n < TCS_IMAGE_OVERHEAD || 4 + n > length) return false;
    uint64_t at = 4 + n;
    uint64_t irPointer = 0, aspPointer = 0;
    std::memcpy(&irPointer, packed + 4 + offsetof(ImageRecord, irMetrics), 8);
    std::memcpy(&aspPointer, packed + 4 + offsetof(ImageRecord, aspMetrics), 8);
    if (irPointer != 0) {
        if (at + 4 + TCS_IR_METRICS_SIZE > length) return false;
        at += 4 + TCS_IR_METRICS_SIZE;
    }
    if (aspPointer != 0) {
        if (at + 4 > length) return false;
        uint32_t aspLength = getU32(packed + at);
        if (at + 4 + aspLength > length) return false;
    }
    return true;
}

}  // namespace tov::client::detail

extern "C" {

uint32_t tcsEventChannelListener(void* argument) {
    auto* system = static_cast<FPClientSystem*>(argument);
    while (gListenerHeld.load() && tovFlagGet(&system->listenerStop) == 0) palSleep(kHeldPauseMs);
    // A FIFO whose writer never opened it gives no end when the service dies: a service killed
    // before it wrote this process an event left every wait of the process to its own limit.
    uint32_t quiet = 0;
    EventStream stream(
        [system](uint8_t* into, uint32_t room, uint32_t waitMs, uint32_t* got, bool* mayBeCut) {
            return readEvents(system->event.pipe, into, room, waitMs, got, mayBeCut);
        },
        [system](const uint8_t* frame, uint32_t size) { return queueFrame(system, frame, size); });
    while (tovFlagGet(&system->listenerStop) == 0) {
        if (!stream.ready()) {
            palSleep(kListenerSliceMs);  // no room for a frame yet: try again
            stream.allocate();
            continue;
        }
        if (stream.takeFrames() == EventStream::Step::Ended) break;
        // After every read, not only after a quiet one: bytes that trickle in keep no frame waiting
        // past its stall time.
        if (stream.checkStall() == EventStream::Step::Ended) break;
        gListenerBuffered = stream.buffered();
        gListenerInStep = stream.inStep();
        switch (stream.fill(kListenerSliceMs)) {
        case EventStream::Fill::Data:
            break;
        case EventStream::Fill::Idle:
            // Also after events were heard: a stray holder of the FIFO's writing end (a child of the
            // service) keeps it from ending when the service dies.
            if (!gGoodbyeSent.load() && ++quiet >= kGoneLookSlices) {
                quiet = 0;
                lookForService(system, tov::client::detail::ServiceLook::Now);
            }
            break;
        case EventStream::Fill::Closed:
            // The service closed its end: what was left of a frame will not come.
            stream.clear();
            palPipeDisconnect(system->event.pipe);
            if (!gGoodbyeSent.load()) lookForService(system, tov::client::detail::ServiceLook::AWhile);
            quiet = 0;
            palSleep(kReopenPauseMs);
            break;
        }
    }
    return 0;
}

void tovClientTestHoldListener(bool held) { gListenerHeld = held; }

void tovClientTestSetEventBounds(uint32_t bytes, uint32_t count) {
    {
        std::lock_guard<std::mutex> hold(kept().lock);
        kept().boundBytes = bytes != 0 ? bytes : kKeptBytes;
        kept().boundCount = count != 0 ? count : kKeptCount;
    }
    kept().room.notify_all();
}

uint32_t tcsEventsHandler(void* argument) {
    tov::client::detail::deliversEvents();
    auto* system = static_cast<FPClientSystem*>(argument);
    Handler handler(system);
    for (;;) {
        palEventWaitFor(system->handlerWake, PAL_INFINITE);
        if (tovFlagGet(&system->handlerStop) != 0) return 0;
        // Once told to stop, what is still queued is freed undelivered: the tear-down waits for the
        // callback that runs, and would have waited for every one queued behind it.
        while (tovFlagGet(&system->handlerStop) == 0) {
            QueuedEvent* node = takeHead(system);
            if (node == nullptr) break;
            handler.deliver(node->header, static_cast<uint8_t*>(node->payload));
            const uint32_t counted = node->kept;
            palRealFree(node->payload);
            palRealFree(node);
            releaseQueued(counted);
        }
    }
}

uint32_t tcsFPClientSendEvent(void* copied) {
    auto* sent = static_cast<SentEvent*>(copied);
    if (sent == nullptr) return 0;
    // Called later than the handler looked: only while the pair is still registered, and a removal
    // waits for the call.
    const uint64_t callback = uint64_t(reinterpret_cast<uintptr_t>(sent->callback));
    const uint64_t userData = uint64_t(reinterpret_cast<uintptr_t>(sent->userData));
    if (tov::client::detail::callbackCalling(CallbackKind::Event, callback, userData, false)) {
        sent->callback(sent->handle, sent->userData, &sent->record);
        tov::client::detail::callbackCalled(CallbackKind::Event, callback, userData);
    }
    palRealFree(sent);
    return 0;
}

TcsResult tcsFPClientAddDetectDataToList(const char* id, uint32_t length, void* callback, FPClientSystem* system) {
    if (id == nullptr || system == nullptr) return TCS_RESULT_NULL_POINTER;
    auto* node = static_cast<DetectDataNode*>(palRealMalloc(sizeof(DetectDataNode)));
    if (node == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    node->id = static_cast<char*>(palRealMalloc(length + 1));
    if (node->id == nullptr) {
        palRealFree(node);
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    std::memcpy(node->id, id, length);
    node->id[length] = '\0';
    node->callback = callback;
    palListInsertTail(&system->detectData, &node->link);
    return TCS_RESULT_OK;
}

bool tcsFPClientIsContainDetectData(const char* id, void* callback, FPClientSystem* system) {
    if (id == nullptr || system == nullptr) return false;
    for (PalListEntry* entry = system->detectData.next; entry != &system->detectData; entry = entry->next) {
        auto* node = PAL_LIST_RECORD(entry, DetectDataNode, link);
        if (node->callback == callback && strcasecmp(node->id, id) == 0) return true;
    }
    return false;
}

TcsResult tcsFPClientRemoveDetectDataFromList(const char* id, void* callback, FPClientSystem* system) {
    if (id == nullptr || system == nullptr) return TCS_RESULT_NULL_POINTER;
    PalListEntry* entry = system->detectData.next;
    while (entry != &system->detectData) {
        PalListEntry* next = entry->next;
        auto* node = PAL_LIST_RECORD(entry, DetectDataNode, link);
        if (node->callback == callback && strcasecmp(node->id, id) == 0) {
            palListRemove(entry);
            palRealFree(node->id);
            palRealFree(node);
        }
        entry = next;
    }
    return TCS_RESULT_OK;
}

TcsResult tcsFPClientUnInitDetectDataList(FPClientSystem* system) {
    if (system == nullptr) return TCS_RESULT_NULL_POINTER;
    while (!palListIsEmpty(&system->detectData)) {
        PalListEntry* entry = system->detectData.next;
        palListRemove(entry);
        auto* node = PAL_LIST_RECORD(entry, DetectDataNode, link);
        palRealFree(node->id);
        palRealFree(node);
    }
    return TCS_RESULT_OK;
}

TcsResult tcsIdentifiedUserEventPackUnpack(IdentifiedUser* record, uint8_t* packed, uint32_t direction) {
    if (record == nullptr || packed == nullptr) return TCS_RESULT_INVALID;
    constexpr size_t kValueAt = 8 + TOV_AREA_SIZE;
    if (direction != 0) {
        if (record->length1 > TOV_AREA_SIZE || record->length2 > TOV_AREA_SIZE) return TCS_RESULT_BAD_PARAM;
        std::memset(packed, 0, TOV_PACKED_IDENTIFIED_USER_SIZE);
        std::memcpy(packed, &record->kind, 4);
        std::memcpy(packed + 4, &record->length1, 4);
        if (record->area1 != nullptr) std::memcpy(packed + 8, record->area1, record->length1);
        std::memcpy(packed + kValueAt, &record->value, 4);
        std::memcpy(packed + kValueAt + 4, &record->length2, 4);
        if (record->area2 != nullptr) std::memcpy(packed + kValueAt + 8, record->area2, record->length2);
        return TCS_RESULT_OK;
    }
    IdentifiedUser user{};
    user.kind = getU32(packed);
    user.length1 = getU32(packed + 4);
    user.value = getU32(packed + kValueAt);
    user.length2 = getU32(packed + kValueAt + 4);
    // Lengths come from the service: an area holds no more than its fixed size.
    if (user.length1 > TOV_AREA_SIZE || user.length2 > TOV_AREA_SIZE) return TCS_RESULT_INVALID;
    user.area1 = static_cast<uint8_t*>(palRealMalloc(user.length1 != 0 ? user.length1 : 1));
    user.area2 = static_cast<uint8_t*>(palRealMalloc(user.length2 != 0 ? user.length2 : 1));
    if (user.area1 == nullptr || user.area2 == nullptr) {
        palRealFree(user.area1);
        palRealFree(user.area2);
        return TCS_RESULT_INVALID;
    }
    std::memcpy(user.area1, packed + 8, user.length1);
    std::memcpy(user.area2, packed + kValueAt + 8, user.length2);
    *record = user;
    return TCS_RESULT_OK;
}

void tcsIdentifiedUserFree(IdentifiedUser* record) {
    if (record == nullptr) return;
    palRealFree(record->area1);
    palRealFree(record->area2);
    record->area1 = nullptr;
    record->area2 = nullptr;
}

}  // extern "C"
