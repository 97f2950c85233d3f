// Event channel: the listener reads events off the FIFO, the handler delivers them to callbacks.

#include "apps/shared/client.h"
#include "apps/shared/detail/callbacks.h"
#include "apps/shared/detail/client_nodes.h"
#include "apps/shared/detail/waits.h"

#include "platform/clock.h"
#include "platform/memory.h"
#include "tcs/core.h"
#include "tcs/handle_map.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <strings.h>
#include <syslog.h>
#include <utility>

using tov::client::detail::CallbackKind;
using tov::client::detail::QueuedEvent;

namespace {

constexpr uint32_t kListenerSliceMs = 100;
constexpr uint32_t kReopenPauseMs = 20;
constexpr uint32_t kEvent32Size = 20;

std::atomic<bool> gGoodbyeSent{false};
std::atomic<uint32_t> gSuspendEvents{0};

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
        auto* sent = static_cast<SentEvent*>(palRealMalloc(uint32_t(sizeof(SentEvent) + header.length)));
        if (sent == nullptr) return;
        sent->callback = callback;
        sent->handle = handle;
        sent->userData = userData;
        sent->record = EventRecord{3, header.status, header.length, nullptr};
        if (payload != nullptr && header.length != 0) {
            std::memcpy(sent->payload, payload, header.length);
            sent->record.data = sent->payload;
        }
        PalThreadHandle thread = 0;
        uint32_t threadId = 0;
        if (palThreadBegin(nullptr, tcsFPClientSendEvent, sent, 0, &thread, &threadId) != TCS_RESULT_OK) {
            palRealFree(sent);
        } else {
            palThreadFree(thread);  // nobody waits for it: its stack goes back when it ends
        }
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

constexpr uint32_t kHeaderSize = sizeof(EventChannelHeader);
constexpr uint32_t kFrameMax = kHeaderSize + TOV_CHANNEL_PAYLOAD_MAX;
static_assert(kHeaderSize == 40);

// What a header of the service looks like as far as its first count bytes go: an event id the
// library could know, a length a payload can have and a zero pad.
bool headerPrefixPlausible(const uint8_t* at, uint32_t count) {
    if (count >= 8) {
        const uint32_t id = getU32(at + 4);
        if (id == 0 || id > 255) return false;
    }
    if (count >= 12 && getU32(at + 8) > TOV_CHANNEL_PAYLOAD_MAX) return false;
    if (count >= 16 && getU32(at + 12) != 0) return false;
    return true;
}

bool isServiceEvent(uint32_t id) {
    return id == TOV_EVENT_LISTENER_END || id == TOV_EVENT_SERVICE_SUSPENDED || id == TOV_EVENT_SERVICE_RESUMED;
}

// One of the service's own events as it raises them: every word but the id zero.
bool bareServiceEvent(const uint8_t* at) {
    if (!isServiceEvent(getU32(at + 4))) return false;
    for (uint32_t word = 0; word < kHeaderSize / 4; ++word) {
        if (word != 1 && getU32(at + 4 * word) != 0) return false;
    }
    return true;
}

bool namesRegisteredCallback(const uint8_t* at) {
    const uint32_t id = getU32(at + 4);
    uint64_t callback, userData;
    std::memcpy(&callback, at + 24, 8);
    std::memcpy(&userData, at + 32, 8);
    const CallbackKind kind = id == TOV_EVENT_CAPTURE_COMPLETE ? CallbackKind::Completion : CallbackKind::Event;
    return callback != 0 && tov::client::detail::callbackKnown(kind, callback, userData, false);
}

// A header where an event may start (the stream is in step): it looks like one and names a callback
// this process registered, or is one of the service's own events that need none.
bool headerConvincing(const uint8_t* at) {
    if (!headerPrefixPlausible(at, kHeaderSize)) return false;
    return isServiceEvent(getU32(at + 4)) || namesRegisteredCallback(at);
}

// The bytes read off the event FIFO and not yet taken as events. The FIFO is a stream: a header
// whose length claims more or less than its event carries would put every later event out of step.
// While the stream is in step, a frame is taken whole as its header says, and its payload is never
// searched for headers: an image may hold any words. Only a frame that ends where no event can
// start, or a small one that did not come in one piece (it claimed more than it carried), is
// searched for the event it swallowed. Out of step, a frame must prove itself: it came in one piece
// and names a registered callback, or it is one of the service's own events with no callback,
// either bare (every word but its id zero) or ending where a write or another event ends; four
// plausible words inside a payload are not enough. As the service writes each event whole, a frame
// not whole within the stall time of its start is given up, however its bytes trickle in.
class EventStream {
public:
    enum class Fill { Data, Idle, Closed };
    enum class Step { Wait, Ended };

    explicit EventStream(FPClientSystem* system) : system_(system) { allocate(); }
    ~EventStream() { palRealFree(buffer_); }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    void allocate() {
        if (buffer_ == nullptr) buffer_ = static_cast<uint8_t*>(palRealMalloc(kFrameMax));
    }
    bool ready() const { return buffer_ != nullptr; }

    // Waits up to waitMs for bytes (less while a frame is begun, so that a stall shows in time).
    Fill fill(uint32_t waitMs) {
        if (start_ != 0 && (end_ == kFrameMax || start_ > kFrameMax / 2)) compact();
        if (size() != 0) {
            const uint32_t left = stallLeftMs();
            if (left < waitMs) waitMs = left;
        }
        const bool wasEmpty = size() == 0;
        uint32_t got = 0;
        TcsResult read = tov::client::pipeReadAvailable(system_->event.pipe, buffer_ + end_, kFrameMax - end_,
                                                        waitMs, &got);
        if (read == TCS_RESULT_TIMEOUT) return Fill::Idle;
        if (read != TCS_RESULT_OK) return Fill::Closed;
        const bool filled = got == kFrameMax - end_;
        end_ += got;
        if (wasEmpty) headSince_ = std::chrono::steady_clock::now();
        // A read that filled the room may have cut a write short: its end marks nothing.
        if (!filled) markWriteEnd(end_);
        return Fill::Data;
    }

    // After a reopening the next bytes start a write of the service's.
    void clear() {
        start_ = end_ = 0;
        writeEnds_.clear();
        inStep_ = true;
        provenHead_ = false;
    }

    // Queues every whole frame there is; Ended at goodbye's event 31.
    Step takeFrames() {
        while (size() != 0) {
            if (!inStep_) {
                if (!resynchronise(false)) return Step::Wait;
                continue;
            }
            const uint8_t* at = data();
            if (size() < kHeaderSize) {
                if (headerPrefixPlausible(at, size())) return Step::Wait;
                outOfStep(1);
                continue;
            }
            if (!headerConvincing(at)) {
                outOfStep(1);
                continue;
            }
            const uint32_t frame = kHeaderSize + getU32(at + 8);
            if (size() < frame) return Step::Wait;
            Proof whole = provenHead_ ? Proof::Proven : Proof::Undecided;
            if (whole != Proof::Proven) whole = cameWhole(0, frame) ? followedBy(frame, false) : Proof::Refused;
            if (whole == Proof::Undecided) return Step::Wait;  // what follows it decides
            if (whole == Proof::Proven && !provenHead_ && endsInSwallowedEvents(frame)) whole = Proof::Refused;
            if (whole == Proof::Refused) {
                const Taken taken = takeSuspect(frame, false);
                if (taken == Taken::Nothing) return Step::Wait;
                if (taken == Taken::Ended) return Step::Ended;
                continue;
            }
            if (take(at, frame)) return Step::Ended;
        }
        return Step::Wait;
    }

    // Nothing decided within the stall time of the head: a whole frame is taken (or the event it
    // swallowed, when one inside proves itself), one not whole is given up; out of step, what proves
    // itself as far as the bytes go is taken.
    Step checkStall() {
        if (size() == 0 || stallLeftMs() != 0) return Step::Wait;
        if (inStep_ && size() >= kHeaderSize && headerConvincing(data())) {
            const uint32_t frame = kHeaderSize + getU32(data() + 8);
            if (size() >= frame) return takeSuspect(frame, true) == Taken::Ended ? Step::Ended : Step::Wait;
            syslog(LOG_WARNING, "Tovantic event %u claimed %u bytes and sent fewer: dropped\n", getU32(data() + 4),
                   getU32(data() + 8));
            outOfStep(kHeaderSize);
            return Step::Wait;
        }
        if (!inStep_ && resynchronise(true)) return Step::Wait;
        // What began and never became an event.
        outOfStep(size());
        return Step::Wait;
    }

private:
    enum class Proof { Proven, Refused, Undecided };
    enum class Taken { Frame, Nothing, Ended };

    // A whole head frame that what follows does not bear out. It claimed more than it carried: the
    // event it swallowed is taken from where it starts. Or less: it is taken as it says, and what
    // follows it is out of step. Nothing while an event inside may yet prove itself.
    Taken takeSuspect(uint32_t frame, bool lenient) {
        const auto [inside, proof] = firstProven(kHeaderSize, frame, lenient);
        if (proof == Proof::Proven) {
            dropToProven(inside);
            return Taken::Frame;
        }
        if (proof == Proof::Undecided && !lenient) return Taken::Nothing;
        if (take(data(), frame)) return Taken::Ended;
        inStep_ = false;
        return Taken::Frame;
    }

    const uint8_t* data() const { return buffer_ + start_; }
    uint32_t size() const { return end_ - start_; }

    uint32_t stallLeftMs() const {
        const auto since = std::chrono::steady_clock::now() - headSince_;
        const auto elapsed = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
        const uint32_t stall = tov::client::detail::stallMs();
        return elapsed >= stall ? 0 : uint32_t(stall - elapsed);
    }

    void drop(uint32_t count) {
        if (count == 0) return;
        provenHead_ = false;
        start_ += count;
        headSince_ = std::chrono::steady_clock::now();
        while (!writeEnds_.empty() && writeEnds_.front() <= start_) writeEnds_.pop_front();
        if (start_ == end_) start_ = end_ = 0;
    }
    void outOfStep(uint32_t count) {
        drop(count);
        inStep_ = false;
    }
    // A frame not yet whole proved only its header: once whole, it is judged as any other.
    void dropToProven(uint32_t count) {
        drop(count);
        inStep_ = true;
        provenHead_ = size() >= kHeaderSize && size() >= kHeaderSize + getU32(data() + 8);
    }

    void compact() {
        std::memmove(buffer_, buffer_ + start_, size());
        end_ -= start_;
        for (uint32_t& at : writeEnds_) at -= start_;
        start_ = 0;
    }

    // Where a read ended: the end of one of the service's writes, or a piece of one.
    void markWriteEnd(uint32_t at) {
        if (writeEnds_.size() == kWriteEndsKept) writeEnds_.pop_front();
        writeEnds_.push_back(at);
    }
    bool writeEndsAt(uint32_t offset) const {
        const uint32_t at = start_ + offset;
        for (uint32_t end : writeEnds_) {
            if (end == at) return true;
        }
        return false;
    }

    // The service writes each event whole, and a write of up to the FIFO's atomic size reaches the
    // reader in one piece: a frame that small which came in several reads was not one write.
    bool cameWhole(uint32_t offset, uint32_t frame) const {
        if (frame > kAtomicWrite) return true;
        const uint32_t from = start_ + offset;
        for (uint32_t end : writeEnds_) {
            if (end > from && end < from + frame) return false;
        }
        return true;
    }

    // Whether what follows a frame ending at offset lets it stand: nothing yet, the end of a write, or
    // the start of an event. Undecided while too few bytes follow to tell, unless `lenient`.
    Proof followedBy(uint32_t offset, bool lenient) const {
        if (offset == size() || writeEndsAt(offset)) return Proof::Proven;
        const uint32_t left = size() - offset;
        if (left >= kHeaderSize) return headerConvincing(data() + offset) ? Proof::Proven : Proof::Refused;
        if (!headerPrefixPlausible(data() + offset, left)) return Proof::Refused;
        return lenient ? Proof::Proven : Proof::Undecided;
    }

    // Whether a frame starts at offset although the stream is out of step there.
    Proof prove(uint32_t offset, bool lenient) const {
        const uint8_t* at = data() + offset;
        const uint32_t left = size() - offset;
        if (left < kHeaderSize) return headerPrefixPlausible(at, left) ? Proof::Undecided : Proof::Refused;
        if (!headerPrefixPlausible(at, kHeaderSize)) return Proof::Refused;
        const uint32_t frame = kHeaderSize + getU32(at + 8);
        const uint64_t frameEnd = uint64_t(offset) + frame;
        if (frameEnd <= size() && !cameWhole(offset, frame)) return Proof::Refused;
        if (namesRegisteredCallback(at)) {
            if (frameEnd > size()) return Proof::Proven;
            const Proof followed = followedBy(uint32_t(frameEnd), lenient);
            // Followed by bytes that start no event: it stands unless it swallowed an event.
            if (followed != Proof::Refused) return followed;
            return swallowsEvent(offset + kHeaderSize, uint32_t(frameEnd)) ? Proof::Refused : Proof::Proven;
        }
        uint64_t callback, userData;
        std::memcpy(&callback, at + 24, 8);
        std::memcpy(&userData, at + 32, 8);
        if (!isServiceEvent(getU32(at + 4)) || callback != 0 || userData != 0) return Proof::Refused;
        // The service's own event as it raises it needs nothing more: bytes may keep coming behind it.
        if (bareServiceEvent(at)) return Proof::Proven;
        if (frameEnd > size()) return Proof::Undecided;
        return followedBy(uint32_t(frameEnd), lenient);
    }

    // Whether a frame's payload ends in whole frames that each name a callback of this process, chained
    // up to the frame's end: events written behind one whose length claimed exactly them, read with it.
    // A callback is a whole 64-bit address with its user data: no image holds such a chain by chance,
    // while four plausible words alone may stand in any payload.
    bool endsInSwallowedEvents(uint32_t frame) const {
        for (uint32_t at = kHeaderSize; at + kHeaderSize <= frame; ++at) {
            uint32_t next = at;
            while (next + kHeaderSize <= frame) {
                const uint8_t* header = data() + next;
                if (!headerPrefixPlausible(header, kHeaderSize) || !namesRegisteredCallback(header)) break;
                next += kHeaderSize + getU32(header + 8);
                if (next == frame) return true;
            }
        }
        return false;
    }

    // Whether a header that names a registered callback, or a bare service event, starts in [from, to).
    bool swallowsEvent(uint32_t from, uint32_t to) const {
        for (uint32_t at = from; at < to && at + kHeaderSize <= size(); ++at) {
            const uint8_t* header = data() + at;
            if (!headerPrefixPlausible(header, kHeaderSize)) continue;
            if (namesRegisteredCallback(header) || bareServiceEvent(header)) return true;
        }
        return false;
    }

    // The first frame in [from, to) that proves itself, else the first that may once more has come.
    std::pair<uint32_t, Proof> firstProven(uint32_t from, uint32_t to, bool lenient) const {
        std::pair<uint32_t, Proof> undecided{to, Proof::Refused};
        for (uint32_t at = from; at < to && at < size(); ++at) {
            const Proof proof = prove(at, lenient);
            if (proof == Proof::Proven) return {at, proof};
            if (proof == Proof::Undecided && undecided.second == Proof::Refused) undecided = {at, proof};
        }
        return undecided;
    }

    // Drops bytes up to a frame that proves itself (true: in step again), or up to the first place
    // where one may still prove itself once more has come (false).
    bool resynchronise(bool lenient) {
        const auto [at, proof] = firstProven(0, size(), lenient);
        if (proof == Proof::Proven) {
            dropToProven(at);
            return true;
        }
        drop(proof == Proof::Undecided ? at : size());
        return false;
    }

    // Queues one whole frame (or ends the listener at goodbye's event 31); true when it ended.
    bool take(const uint8_t* at, uint32_t frame) {
        EventChannelHeader header;
        std::memcpy(&header, at, kHeaderSize);
        if (header.id == TOV_EVENT_LISTENER_END) {
            drop(frame);
            if (gGoodbyeSent.load()) return true;
            // Only goodbye ends the listener: a stray 31 ended it while the transport stayed up.
            syslog(LOG_WARNING, "Tovantic event 31 came before goodbye: dropped\n");
            return false;
        }
        uint8_t* payload = nullptr;
        if (header.length != 0) {
            payload = static_cast<uint8_t*>(palRealMalloc(header.length));
            if (payload != nullptr) std::memcpy(payload, at + kHeaderSize, header.length);
        }
        drop(frame);
        if (header.length != 0 && payload == nullptr) return false;  // no memory: the event is lost
        auto* node = static_cast<QueuedEvent*>(palRealMalloc(sizeof(QueuedEvent)));
        if (node == nullptr) {
            palRealFree(payload);
            return false;
        }
        node->header = header;
        node->payload = payload;
        palCriticalSectionAcquire(system_->eventQueueLock);
        palListInsertTail(&system_->eventQueue, &node->link);
        palCriticalSectionRelease(system_->eventQueueLock);
        palEventSet(system_->handlerWake);
        return false;
    }

    static constexpr size_t kWriteEndsKept = 256;
    static constexpr uint32_t kAtomicWrite = 4096;

    FPClientSystem* system_;
    uint8_t* buffer_ = nullptr;
    uint32_t start_ = 0;
    uint32_t end_ = 0;
    bool inStep_ = true;
    bool provenHead_ = false;  // the head frame proved itself out of step: taken as it says
    std::deque<uint32_t> writeEnds_;  // ascending, all beyond start_
    std::chrono::steady_clock::time_point headSince_ = std::chrono::steady_clock::now();
};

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
uint32_t suspendEventsTaken() { return gSuspendEvents.load(); }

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
    EventStream stream(system);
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
        switch (stream.fill(kListenerSliceMs)) {
        case EventStream::Fill::Data:
        case EventStream::Fill::Idle:
            break;
        case EventStream::Fill::Closed:
            // The service closed its end: what was left of a frame will not come.
            stream.clear();
            palPipeDisconnect(system->event.pipe);
            tov::client::detail::eventChannelEnded(system);
            palSleep(kReopenPauseMs);
            break;
        }
    }
    return 0;
}

uint32_t tcsEventsHandler(void* argument) {
    auto* system = static_cast<FPClientSystem*>(argument);
    Handler handler(system);
    for (;;) {
        palEventWaitFor(system->handlerWake, PAL_INFINITE);
        if (tovFlagGet(&system->handlerStop) != 0) return 0;
        while (QueuedEvent* node = takeHead(system)) {
            handler.deliver(node->header, static_cast<uint8_t*>(node->payload));
            palRealFree(node->payload);
            palRealFree(node);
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
