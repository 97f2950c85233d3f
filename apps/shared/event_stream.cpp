// Event stream: the bytes read off the event FIFO, cut into the frames the service wrote.

#include "apps/shared/detail/event_stream.h"

#include "apps/shared/client.h"
#include "apps/shared/detail/callbacks.h"
#include "apps/shared/detail/waits.h"

#include "platform/memory.h"

#include <chrono>
#include <cstring>
#include <syslog.h>

namespace tov::client::detail {
namespace {

constexpr uint32_t kHeaderSize = sizeof(EventChannelHeader);
constexpr uint32_t kFrameMax = kHeaderSize + TOV_CHANNEL_PAYLOAD_MAX;
// The largest frame and the header behind it: what follows a frame decides whether it stands, so
// a read must always have room for it.
constexpr uint32_t kCapacity = kFrameMax + kHeaderSize;
static_assert(kHeaderSize == 40);

uint32_t getU32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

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
    return callback != 0 && callbackKnown(kind, callback, userData, false);
}

// A header where an event may start once the stream is out of step: it looks like one and names a
// callback this process registered, or is one of the service's own events that need none.
bool headerConvincing(const uint8_t* at) {
    if (!headerPrefixPlausible(at, kHeaderSize)) return false;
    return isServiceEvent(getU32(at + 4)) || namesRegisteredCallback(at);
}

}  // namespace

// The FIFO is a stream: a header whose length claims more or less than its event carries would put
// every later event out of step. While the stream is in step, a header that looks like one is taken
// with as many bytes as it says, whatever callback it names (one removed a moment ago is still the
// service's event, and only its length carries the stream past it), however the reads cut it, and
// its payload is never searched for headers: an image may hold any words. Only a frame that ends
// where no event can start is searched for the event it swallowed. Out of step, a frame must prove
// itself: it came in one piece and names a registered callback, or it names another callback or is
// one of the service's own events with none and ends where a read or another event ends, or it is a
// bare one of the service's (every word but its id zero); four plausible words inside a payload are
// not enough.
//
// What is known of the writer: the service writes each event in one write, and the kernel cuts a
// write only where the pipe is full, longer ones than its atomic size alone. So a read that took all
// the pipe held, which was not full, ended where a write ended (a write end); any other read may have
// ended where the kernel cut one (a cut), after which the writer goes on once it is given room,
// unless it is stopped or not scheduled: a pause there says nothing against the frame. Hence, once
// the stall time of the head frame's start has passed:
// - a whole frame that what follows may yet start an event behind is taken as it says, and never
//   searched: only an event of this process that starts inside it and runs past its end, where the
//   bytes or a write end, shows that it claimed more than it carried (its end lies in that event);
// - a frame not whole whose bytes end at a write end is given up: its writer stopped in the middle of
//   it, which a writer of whole events does not do, so it claimed more than it sent (a broken or
//   hostile peer, or a service that wrote part of one and died), and what follows its header is out
//   of step. One whose bytes end at a cut is waited for however long its writer pauses.
// The guess that stays is that the writer writes each event in one write: a writer that writes an
// event in pieces and pauses longer than the stall time between them at a write end loses that event
// (its header is dropped and the rest is read out of step, where whatever proves itself is taken).
EventStream::EventStream(Reader reader, Taker taker, Clock clock)
    : reader_(std::move(reader)), taker_(std::move(taker)), clock_(std::move(clock)) {
    if (!clock_) {
        clock_ = [] {
            const auto since = std::chrono::steady_clock::now().time_since_epoch();
            return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
        };
    }
    headSince_ = clock_();
    allocate();
}

EventStream::~EventStream() { palRealFree(buffer_); }

void EventStream::allocate() {
    if (buffer_ == nullptr) buffer_ = static_cast<uint8_t*>(palRealMalloc(kCapacity));
}

EventStream::Fill EventStream::fill(uint32_t waitMs) {
    if (start_ != 0 && (end_ == kCapacity || start_ > kCapacity / 2)) compact();
    // A full buffer holds what decides its head: checkStall takes it. A read with no room would only
    // look like the writer's end.
    if (end_ == kCapacity) return Fill::Idle;
    if (size() != 0 && stallDecides()) {
        const uint32_t left = stallLeftMs();
        if (left < waitMs) waitMs = left;
    }
    const bool wasEmpty = size() == 0;
    const uint32_t room = kCapacity - end_;
    uint32_t got = 0;
    bool mayBeCut = true;
    const TcsResult read = reader_(buffer_ + end_, room, waitMs, &got, &mayBeCut);
    if (read == TCS_RESULT_TIMEOUT) return Fill::Idle;
    if (read != TCS_RESULT_OK || got > room) return Fill::Closed;
    // A read that filled the room may have left bytes in the pipe, and the read after it starts
    // with them: neither end marks where a write ended.
    const bool filled = got == room;
    end_ += got;
    if (wasEmpty) headSince_ = clock_();
    if (!filled && !mayBeCut && drained_) markWriteEnd(end_);
    drained_ = !filled;
    return Fill::Data;
}

void EventStream::clear() {
    start_ = end_ = 0;
    writeEnds_.clear();
    inStep_ = true;
    provenHead_ = false;
    provenHeader_ = false;
    drained_ = true;
}

EventStream::Step EventStream::takeFrames() {
    while (size() != 0) {
        if (!inStep_) {
            if (!resynchronise(TooFew::Wait)) return Step::Wait;
            continue;
        }
        const uint8_t* at = data();
        if (size() < kHeaderSize) {
            if (headerPrefixPlausible(at, size())) return Step::Wait;
            outOfStep(1);
            continue;
        }
        if (!headerPrefixPlausible(at, kHeaderSize)) {
            outOfStep(1);
            continue;
        }
        const uint32_t frame = kHeaderSize + getU32(at + 8);
        if (size() < frame) return Step::Wait;
        if (provenHeader_) {
            // Found out of step before it was whole, it proved only its header: whole, it is judged
            // out of step again, where a small one that did not come in one write is refused.
            provenHeader_ = false;
            inStep_ = false;
            continue;
        }
        const Proof whole = provenHead_ ? Proof::Proven : followedBy(frame, TooFew::Wait, Behind::AnyHeader);
        if (whole == Proof::Undecided) return Step::Wait;  // what follows it decides
        if (whole == Proof::Refused) {
            const Taken taken = takeSuspect(frame, TooFew::Wait);
            if (taken == Taken::Nothing) return Step::Wait;
            if (taken == Taken::Ended) return Step::Ended;
            continue;
        }
        if (take(frame)) return Step::Ended;
    }
    return Step::Wait;
}

bool EventStream::headWhole() const {
    return inStep_ && size() >= kHeaderSize && headerPrefixPlausible(data(), kHeaderSize) &&
           size() >= kHeaderSize + getU32(data() + 8);
}

// Whether the stall time decides anything about the head: in step, about a frame not whole only
// once its bytes end where a write ended (at a cut the writer goes on when it can).
bool EventStream::stallDecides() const {
    return !inStep_ || size() == kCapacity || headWhole() || endsAtWriteEnd();
}

// Nothing decided within the stall time of the head (or with the buffer full): see the rules above.
EventStream::Step EventStream::checkStall() {
    if (size() == 0) return Step::Wait;
    if (size() != kCapacity && stallLeftMs() != 0) return Step::Wait;
    if (!stallDecides()) {
        // Bytes that end at a cut: the writer goes on once it runs. Only a write end counts, a stall
        // time after it.
        headSince_ = clock_();
        return Step::Wait;
    }
    if (inStep_ && size() >= kHeaderSize && headerPrefixPlausible(data(), kHeaderSize)) {
        const uint32_t frame = kHeaderSize + getU32(data() + 8);
        if (size() >= frame) {
            if (followedBy(frame, TooFew::Wait, Behind::AnyHeader) == Proof::Refused) {
                // What follows cannot start an event: the frame claimed more or less than it carried.
                return takeSuspect(frame, TooFew::Stand) == Taken::Ended ? Step::Ended : Step::Wait;
            }
            // Followed by what may yet start an event: a pause is no refusal, and its payload is
            // never searched. Only an event that runs past its end shows that it claimed more.
            if (const std::optional<uint32_t> inside = straddler(frame)) {
                syslog(LOG_WARNING, "Tovantic event %u claimed %u bytes, ending inside the next event: dropped\n",
                       getU32(data() + 4), getU32(data() + 8));
                dropToProven(*inside);
                return Step::Wait;
            }
            return take(frame) ? Step::Ended : Step::Wait;
        }
        syslog(LOG_WARNING, "Tovantic event %u claimed %u bytes and sent fewer: dropped\n", getU32(data() + 4),
               getU32(data() + 8));
        outOfStep(kHeaderSize);
        return Step::Wait;
    }
    if (!inStep_ && resynchronise(TooFew::Stand)) return Step::Wait;
    if (!inStep_ && !endsAtWriteEnd() && size() != kCapacity) {
        // What may yet prove itself still comes in pieces the kernel cut: waited for, while there is
        // room for it.
        headSince_ = clock_();
        return Step::Wait;
    }
    // What began and never became an event.
    outOfStep(size());
    return Step::Wait;
}

// A whole head frame that what follows does not bear out. It claimed more than it carried: the
// event it swallowed is taken from where it starts. Or less: it is taken as it says, and what
// follows it is out of step unless it starts as an event may. Nothing while an event inside may yet
// prove itself.
EventStream::Taken EventStream::takeSuspect(uint32_t frame, TooFew tooFew) {
    const auto [inside, proof] = firstProven(kHeaderSize, frame, tooFew);
    if (proof == Proof::Proven) {
        dropToProven(inside);
        return Taken::Frame;
    }
    if (proof == Proof::Undecided && tooFew == TooFew::Wait) return Taken::Nothing;
    const bool followed = followedBy(frame, TooFew::Stand, Behind::AnyHeader) == Proof::Proven;
    if (take(frame)) return Taken::Ended;
    inStep_ = followed;
    return Taken::Frame;
}

uint32_t EventStream::stallLeftMs() const {
    const uint64_t now = clock_();
    const uint64_t elapsed = now > headSince_ ? now - headSince_ : 0;
    const uint32_t stall = stallMs();
    return elapsed >= stall ? 0 : uint32_t(stall - elapsed);
}

void EventStream::drop(uint32_t count) {
    if (count == 0) return;
    provenHead_ = false;
    provenHeader_ = false;
    start_ += count;
    headSince_ = clock_();
    while (!writeEnds_.empty() && writeEnds_.front() <= start_) writeEnds_.pop_front();
    if (start_ == end_) start_ = end_ = 0;
}

void EventStream::outOfStep(uint32_t count) {
    drop(count);
    inStep_ = false;
}

// A frame proven whole is taken as it says; one not yet whole proved only its header.
void EventStream::dropToProven(uint32_t count) {
    drop(count);
    inStep_ = true;
    provenHead_ = size() >= kHeaderSize && size() >= kHeaderSize + getU32(data() + 8);
    provenHeader_ = !provenHead_;
}

void EventStream::compact() {
    std::memmove(buffer_, buffer_ + start_, size());
    end_ -= start_;
    for (uint32_t& at : writeEnds_) at -= start_;
    start_ = 0;
}

// Where a read ended: the end of one of the service's writes, or a piece of one.
void EventStream::markWriteEnd(uint32_t at) {
    if (writeEnds_.size() == kWriteEndsKept) writeEnds_.pop_front();
    writeEnds_.push_back(at);
}

bool EventStream::writeEndsAt(uint32_t offset) const {
    const uint32_t at = start_ + offset;
    for (uint32_t end : writeEnds_) {
        if (end == at) return true;
    }
    return false;
}

// The service writes each event whole, and a write of up to the FIFO's atomic size reaches the
// reader in one piece unless the reader's room cut it: out of step, a frame that small which came
// in several reads was not one write.
bool EventStream::cameWhole(uint32_t offset, uint32_t frame) const {
    if (frame > kAtomicWrite) return true;
    const uint32_t from = start_ + offset;
    for (uint32_t end : writeEnds_) {
        if (end > from && end < from + frame) return false;
    }
    return true;
}

// Whether what follows a frame ending at offset lets it stand: nothing yet, the end of a read, or
// the start of an event (`behind`: in step any header that looks like one, out of step a convincing
// one). Too few bytes to tell leave it undecided, or let it stand (`tooFew`).
EventStream::Proof EventStream::followedBy(uint32_t offset, TooFew tooFew, Behind behind) const {
    if (offset == size() || writeEndsAt(offset)) return Proof::Proven;
    const uint32_t left = size() - offset;
    if (left >= kHeaderSize) {
        const bool starts = behind == Behind::AnyHeader ? headerPrefixPlausible(data() + offset, kHeaderSize)
                                                        : headerConvincing(data() + offset);
        return starts ? Proof::Proven : Proof::Refused;
    }
    if (!headerPrefixPlausible(data() + offset, left)) return Proof::Refused;
    return tooFew == TooFew::Stand ? Proof::Proven : Proof::Undecided;
}

// Whether a frame starts at offset although the stream is out of step there.
EventStream::Proof EventStream::prove(uint32_t offset, TooFew tooFew) const {
    const uint8_t* at = data() + offset;
    const uint32_t left = size() - offset;
    if (left < kHeaderSize) return headerPrefixPlausible(at, left) ? Proof::Undecided : Proof::Refused;
    if (!headerPrefixPlausible(at, kHeaderSize)) return Proof::Refused;
    const uint32_t frame = kHeaderSize + getU32(at + 8);
    const uint64_t frameEnd = uint64_t(offset) + frame;
    if (frameEnd <= size() && !cameWhole(offset, frame)) return Proof::Refused;
    if (namesRegisteredCallback(at)) {
        if (frameEnd > size()) return Proof::Proven;
        const Proof followed = followedBy(uint32_t(frameEnd), tooFew, Behind::ConvincingHeader);
        // Followed by bytes that start no event: it stands unless it swallowed an event.
        if (followed != Proof::Refused) return followed;
        return swallowsEvent(offset + kHeaderSize, uint32_t(frameEnd)) ? Proof::Refused : Proof::Proven;
    }
    uint64_t callback, userData;
    std::memcpy(&callback, at + 24, 8);
    std::memcpy(&userData, at + 32, 8);
    if (callback != 0 && !isServiceEvent(getU32(at + 4))) {
        // An event for a callback removed a moment ago is still the service's: whole, and ending
        // where a read or a convincing event does, it carries the stream past its payload unsearched
        // (an image there may hold the words of a bare suspend).
        if (frameEnd > size()) return Proof::Undecided;
        return followedBy(uint32_t(frameEnd), tooFew, Behind::ConvincingHeader);
    }
    if (!isServiceEvent(getU32(at + 4)) || callback != 0 || userData != 0) return Proof::Refused;
    // The service's own event as it raises it needs nothing more: bytes may keep coming behind it.
    if (bareServiceEvent(at)) return Proof::Proven;
    if (frameEnd > size()) return Proof::Undecided;
    return followedBy(uint32_t(frameEnd), tooFew, Behind::ConvincingHeader);
}

// Whether a header that names a registered callback, or a bare service event, starts in [from, to).
bool EventStream::swallowsEvent(uint32_t from, uint32_t to) const {
    for (uint32_t at = from; at < to && at + kHeaderSize <= size(); ++at) {
        const uint8_t* header = data() + at;
        if (!headerPrefixPlausible(header, kHeaderSize)) continue;
        if (namesRegisteredCallback(header) || bareServiceEvent(header)) return true;
    }
    return false;
}

// An event of this process's that starts inside the whole head frame and runs past its end, to where
// the bytes or a write end: the frame's end lies inside it. Its start when there is one.
std::optional<uint32_t> EventStream::straddler(uint32_t frame) const {
    for (uint32_t at = kHeaderSize; at < frame && at + kHeaderSize <= size(); ++at) {
        const uint8_t* header = data() + at;
        if (!headerPrefixPlausible(header, kHeaderSize)) continue;
        const uint64_t end = uint64_t(at) + kHeaderSize + getU32(header + 8);
        if (end <= frame || end > size()) continue;
        if (!namesRegisteredCallback(header) || !cameWhole(at, uint32_t(end - at))) continue;
        if (followedBy(uint32_t(end), TooFew::Wait, Behind::ConvincingHeader) == Proof::Proven) return at;
    }
    return std::nullopt;
}

// The first frame in [from, to) that proves itself, else the first that may once more has come.
std::pair<uint32_t, EventStream::Proof> EventStream::firstProven(uint32_t from, uint32_t to, TooFew tooFew) const {
    std::pair<uint32_t, Proof> undecided{to, Proof::Refused};
    for (uint32_t at = from; at < to && at < size(); ++at) {
        const Proof proof = prove(at, tooFew);
        if (proof == Proof::Proven) return {at, proof};
        if (proof == Proof::Undecided && undecided.second == Proof::Refused) undecided = {at, proof};
    }
    return undecided;
}

// Drops bytes up to a frame that proves itself (true: in step again), or up to the first place
// where one may still prove itself once more has come (false).
bool EventStream::resynchronise(TooFew tooFew) {
    const auto [at, proof] = firstProven(0, size(), tooFew);
    if (proof == Proof::Proven) {
        dropToProven(at);
        return true;
    }
    drop(proof == Proof::Undecided ? at : size());
    return false;
}

// Hands one whole frame on and drops it; true when the taker ended the listener.
bool EventStream::take(uint32_t frame) {
    const bool ended = taker_(data(), frame);
    drop(frame);
    return ended;
}

}  // namespace tov::client::detail
