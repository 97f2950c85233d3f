// The bytes read off the event FIFO and cut into the service's events, apart from the FIFO itself.
#pragma once

#include "tcs/result.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

struct PalPipe;

namespace tov::client::detail {

class EventStream {
public:
    enum class Fill { Data, Idle, Closed };
    enum class Step { Wait, Ended };

    // Reads up to room bytes into `into`, waiting up to waitMs: TCS_RESULT_OK with *got bytes,
    // TCS_RESULT_TIMEOUT when none came, anything else when the writer has gone. *mayBeCut is false
    // only when the read took all there was and the pipe was not full: then it ended where one of
    // the writer's writes ended. (The kernel cuts a write longer than the FIFO's atomic size only
    // where the pipe is full, and the writer goes on once the reader has made room.)
    using Reader =
        std::function<TcsResult(uint8_t* into, uint32_t room, uint32_t waitMs, uint32_t* got, bool* mayBeCut)>;
    // Takes one whole frame, its 40-byte header first; true ends the listener.
    using Taker = std::function<bool(const uint8_t* frame, uint32_t size)>;
    // Milliseconds on a steady clock; the steady clock itself when none is given.
    using Clock = std::function<uint64_t()>;

    EventStream(Reader reader, Taker taker, Clock clock = {});
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    void allocate();
    bool ready() const { return buffer_ != nullptr; }

    // Waits up to waitMs for bytes (less while a frame is begun, so that a stall shows in time).
    Fill fill(uint32_t waitMs);
    // After a reopening the next bytes start a write of the service's.
    void clear();
    // Queues every whole frame there is; Ended when the taker says so.
    Step takeFrames();
    // Nothing decided within the stall time of the head, or no room left to read what decides it.
    Step checkStall();

    // The state a stall report shows.
    uint32_t buffered() const { return size(); }
    bool inStep() const { return inStep_; }

private:
    enum class Proof { Proven, Refused, Undecided };
    enum class Taken { Frame, Nothing, Ended };
    // What too few bytes to tell make of a frame: undecided until more come (Wait), or, once its
    // stall time has passed, no bar to it (Stand).
    enum class TooFew { Wait, Stand };
    // What may start an event behind a frame: in step any header that looks like one, out of step
    // only a convincing one.
    enum class Behind { AnyHeader, ConvincingHeader };

    Taken takeSuspect(uint32_t frame, TooFew tooFew);
    const uint8_t* data() const { return buffer_ + start_; }
    uint32_t size() const { return end_ - start_; }
    uint32_t stallLeftMs() const;
    bool stallDecides() const;
    bool headWhole() const;
    bool endsAtWriteEnd() const { return size() != 0 && writeEndsAt(size()); }
    void drop(uint32_t count);
    void outOfStep(uint32_t count);
    void dropToProven(uint32_t count);
    void compact();
    void markWriteEnd(uint32_t at);
    bool writeEndsAt(uint32_t offset) const;
    bool cameWhole(uint32_t offset, uint32_t frame) const;
    Proof followedBy(uint32_t offset, TooFew tooFew, Behind behind) const;
    Proof prove(uint32_t offset, TooFew tooFew) const;
    bool swallowsEvent(uint32_t from, uint32_t to) const;
    std::optional<uint32_t> straddler(uint32_t frame) const;
    std::pair<uint32_t, Proof> firstProven(uint32_t from, uint32_t to, TooFew tooFew) const;
    bool resynchronise(TooFew tooFew);
    bool take(uint32_t frame);

    static constexpr size_t kWriteEndsKept = 256;
    static constexpr uint32_t kAtomicWrite = 4096;

    Reader reader_;
    Taker taker_;
    Clock clock_;
    uint8_t* buffer_ = nullptr;
    uint32_t start_ = 0;
    uint32_t end_ = 0;
    bool inStep_ = true;
    bool provenHead_ = false;    // the head frame proved itself out of step: taken as it says
    bool provenHeader_ = false;  // the head frame proved its header out of step before it was whole
    bool drained_ = true;      // the last read took all the pipe held (its room did not cut it)
    std::deque<uint32_t> writeEnds_;  // ascending, all beyond start_
    uint64_t headSince_ = 0;
};

// The listener's reader: what has arrived on the FIFO, and whether the read may have ended where the
// kernel cut a write (the pipe may have been full).
EventStream::Reader pipeReader(PalPipe* pipe);

}  // namespace tov::client::detail
