// Transfer call: one request to the service and its reply, serialised process-wide by one mutex.

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "apps/shared/detail/callbacks.h"
#include "apps/shared/detail/client_nodes.h"
#include "apps/shared/detail/service_watch.h"
#include "apps/shared/detail/teardown.h"
#include "apps/shared/detail/waits.h"
#include "apps/shared/request_writes.h"

#include "platform/clock.h"
#include "platform/memory.h"

#include <algorithm>
#include <optional>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

FPClientSystem gClientSystem;

namespace {

using tov::client::detail::ServiceLook;

constexpr uint32_t kRequestHeaderSize = 64;
constexpr uint32_t kReplyHeaderSize = 16;
constexpr uint32_t kSuspendedSleepMs = 100;
// How often a call waiting for its reply looks whether the service has stopped.
constexpr uint32_t kReplySliceMs = 200;
constexpr uint32_t kDrainChunk = 4096;
// How often hello looks for the reply FIFO the service makes for it.
constexpr uint32_t kOutputLookMs = 50;

std::atomic<uint32_t> gMutexWaitMs{TOV_MUTEX_WAIT_MS};
std::atomic<uint32_t> gRequestTries{1000};
constexpr uint32_t kStallMs = 3000;
std::atomic<uint32_t> gStallMs{kStallMs};
// Whether the transport's goodbye went to the service (answered or not): the service then lets the
// process's channels go when it reads it.
std::atomic<bool> gGoodbyeSent{false};
// The request FIFO's lock is held by a writer until its request is in the FIFO: a long one goes in
// only as fast as the service reads it (and after the rest of a request another writer left cut),
// which a busy service may hold back: the wait for it is the longest a call of the library has.
constexpr uint32_t kRequestLockWaitMs = 60000;

// How long a call may wait, counted on the platform's ticks (a test's clock decides, not the
// scheduler): the caller's time-out and what is left of its thread's limit, whichever ends first.
struct Deadline {
    bool limited = false;
    uint32_t start = 0;
    uint32_t ms = 0;

    uint32_t left() const {
        const uint32_t spent = palGetTickCount() - start;
        return spent >= ms ? 0 : ms - spent;
    }
    bool passed() const { return limited && left() == 0; }
    // A wait of the platform's, cut to what is left when the call is limited.
    uint32_t cut(uint32_t waitMs) const { return limited && left() < waitMs ? left() : waitMs; }
};

thread_local bool tThreadLimited = false;
thread_local uint32_t tThreadStart = 0;
thread_local uint32_t tThreadMs = 0;
// What ends the calling thread's calls that have sent nothing yet (its caller's release), or null.
thread_local bool (*tCallsEnd)(const void*) = nullptr;
thread_local const void* tCallsEndContext = nullptr;

// Whether the calling thread's last call sent its request (whole, or with its rest following).
thread_local bool tLastSent = false;

using tov::client::detail::threadCallsEnded;

Deadline callDeadline(uint32_t timeoutMs) {
    Deadline deadline;
    deadline.start = palGetTickCount();
    if (timeoutMs != 0) {
        deadline.limited = true;
        deadline.ms = timeoutMs;
    }
    if (tThreadLimited) {
        const uint32_t spent = deadline.start - tThreadStart;
        const uint32_t left = spent >= tThreadMs ? 0 : tThreadMs - spent;
        if (!deadline.limited || left < deadline.ms) deadline.ms = left;
        deadline.limited = true;
    }
    return deadline;
}

struct ReplyHeader {
    uint32_t unused;
    uint32_t thread;
    uint8_t function;
    uint8_t pad[3];
    uint32_t length;
};
static_assert(sizeof(ReplyHeader) == kReplyHeaderSize);

// What a reply names: the function and the thread it answers.
struct ReplyPair {
    uint8_t function;
    uint32_t thread;
    bool operator==(const ReplyPair& other) const { return function == other.function && thread == other.thread; }
};

// Replies owed, and the one rule that settles them: the service answers one process's requests in
// the order they came (so do both stand-ins: sim/service).
//
// A call that gave up (34), or whose reply stalled before its own header came, after its request
// went owes that answer: it may come, ahead of the answer to any later request, or never (the service
// dropped the request, or could not write the reply). Its pair must not take the same thread's next
// answer to that function for the late one. So:
// - a reply of an owed pair that comes while another is awaited pays the oldest debt of that pair;
// - the answer to a request whose pair was not owed when it went proves, once it comes, that every
//   older answer came or never will: it settles every debt. A call whose pair is not owed is such a
//   request itself, and goes at once;
// - a call whose pair is owed first sends a barrier, a harmless request answered in any state whose
//   pair is not owed (the suspended state, 52, then get parameter, the image size and the version,
//   each of the calling thread with an empty record), and waits for its answer. A barrier given up on
//   is owed like any request, and the next call sends a barrier of its own: a barrier the service
//   dropped stops no later call. Only when every barrier pair is owed, or kOwedMax requests are, does
//   a call wait for the newest one's answer instead of sending more (a service that answers nothing
//   is sent no more than that); the calls of a thread then wait for it at their limits;
// - goodbye goes at once whatever is owed: the service answers it as it comes, and the transport is
//   torn down after it with whatever was owed;
// - a reply FIFO read to its writer's close, or read out of step (an impossible length), carries
//   nothing older: every debt is forgotten.
// A genuine answer is never taken for a late one, and a debt no reply pays is forgotten only so. A
// service that answers out of order would have a late answer taken for a later call's.
class OwedReplies {
public:
    // What a call of this pair awaits before its request goes: nothing (std::nullopt), or a
    // barrier's answer, to send first (send) or already sent.
    struct Barrier {
        ReplyPair pair;
        bool send;
    };
    std::optional<Barrier> barrierBefore(const ReplyPair& call) {
        std::lock_guard<std::mutex> hold(lock_);
        if (call.function == TOV_FN_GOODBYE || count_ == 0) return std::nullopt;
        const bool full = count_ == kOwedMax;
        if (!full && !owedLocked(call)) return std::nullopt;
        if (!full) {
            for (uint8_t function : kBarrierFunctions) {
                const ReplyPair candidate{function, call.thread};
                if (!owedLocked(candidate)) return Barrier{candidate, true};
            }
        }
        return Barrier{owed_[count_ - 1], false};
    }
    void owe(const ReplyPair& pair) {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ < kOwedMax && !owedLocked(pair)) owed_[count_++] = pair;
    }
    bool owed(const ReplyPair& pair) {
        std::lock_guard<std::mutex> hold(lock_);
        return owedLocked(pair);
    }
    bool any() {
        std::lock_guard<std::mutex> hold(lock_);
        return count_ != 0;
    }
    // A reply that is not the awaited one came: a debt of its pair is paid. False when none was owed.
    bool paid(const ReplyPair& pair) {
        std::lock_guard<std::mutex> hold(lock_);
        for (uint32_t i = 0; i < count_; ++i) {
            if (owed_[i] == pair) {
                std::memmove(owed_ + i, owed_ + i + 1, sizeof(ReplyPair) * (count_ - i - 1));
                count_ -= 1;
                return true;
            }
        }
        return false;
    }
    // The awaited answer came (every debt is older), or the stream carries nothing older.
    void settle() {
        std::lock_guard<std::mutex> hold(lock_);
        count_ = 0;
    }

    // A barrier's record, all zero: none for the suspended state, a parameter's for get parameter, a
    // handle's for the others.
    static uint32_t barrierRecordSize(uint8_t function) {
        if (function == TOV_FN_SUSPENDED_STATE) return 0;
        return function == TOV_FN_GET_PARAM ? 16 : 8;
    }

private:
    static constexpr uint8_t kBarrierFunctions[] = {TOV_FN_SUSPENDED_STATE, TOV_FN_GET_PARAM,
                                                   TOV_FN_SENSOR_IMAGE_MAX_SIZE, TOV_FN_SENSOR_GET_VERSION};
    static constexpr uint32_t kOwedMax = 16;

    bool owedLocked(const ReplyPair& pair) const { return std::find(owed_, owed_ + count_, pair) != owed_ + count_; }

    std::mutex lock_;
    ReplyPair owed_[kOwedMax] = {};  // oldest first, each pair once
    uint32_t count_ = 0;
};

OwedReplies gOwed;

// What is left of a reply cut by a stall (see readHeader): its header as far as it came, and the
// payload bytes still to come once the header is whole.
struct CutReply {
    uint8_t header[kReplyHeaderSize] = {};
    uint32_t headerHave = 0;
    uint32_t payloadLeft = 0;

    bool open() const { return headerHave != 0 && (headerHave < kReplyHeaderSize || payloadLeft != 0); }
    void clear() { headerHave = payloadLeft = 0; }
    // Takes the bytes of its rest from the front of what came; how many were its. *impossible when its
    // header, completed, gives a length no reply has: nothing after it can be trusted.
    uint32_t take(const uint8_t* bytes, uint32_t count, bool* impossible) {
        if (!open()) return 0;
        uint32_t used = 0;
        while (headerHave < kReplyHeaderSize && used < count) header[headerHave++] = bytes[used++];
        if (headerHave == kReplyHeaderSize && used != 0) {
            std::memcpy(&payloadLeft, header + 12, 4);
            if (payloadLeft > TOV_CHANNEL_PAYLOAD_MAX) {
                *impossible = true;
                clear();
                return used;
            }
        }
        const uint32_t rest = std::min(payloadLeft, count - used);
        payloadLeft -= rest;
        if (!open()) clear();
        return used + rest;
    }
};

// The reply FIFO as the calls read it: a reply cut by a stall, and bytes read ahead of a header
// (the first of the next reply, or of a cut one's rest, until they tell which). Used only under the
// process mutex, which every call that reads a reply holds.
struct ReplyStream {
    CutReply cut;
    uint8_t ahead[kReplyHeaderSize] = {};
    uint32_t aheadCount = 0;

    void reset() {
        cut.clear();
        aheadCount = 0;
    }
    void dropAhead(uint32_t count) {
        std::memmove(ahead, ahead + count, aheadCount - count);
        aheadCount -= count;
    }
};

ReplyStream gReplies;

// The stream carries nothing older: its writer closed it, or it was read out of step.
void forgetReplies() {
    gOwed.settle();
    gReplies.reset();
}

uint32_t currentThread32() { return uint32_t(palCurrentThreadId()); }

bool serviceStopped(const FPClientSystem* system) {
    const volatile uint32_t* word = tovStateWord(system);
    return word != nullptr && *word == TOV_SERVICE_STATE_STOPPED;
}

void putU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
uint32_t getU32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// A FIFO already open needs no looking up: the service may unlink its name (after goodbye) while
// both ends are still open.
bool pipeConnected(const ChannelRecord& channel) { return channel.pipe != nullptr && channel.pipe->descriptor >= 0; }

// How a read of reply bytes ended.
enum class Read { Whole, TimeUp, Stalled, Failed };

// What the reply FIFO's name names: the FIFO held open, another one, or none.
enum class AtName { Held, Other, None };
AtName outputAtName(const ChannelRecord& channel) {
    struct stat named {}, held {};
    if (stat(channel.path, &named) != 0 || !S_ISFIFO(named.st_mode)) return AtName::None;
    if (!pipeConnected(channel) || fstat(channel.pipe->descriptor, &held) != 0) return AtName::Other;
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino ? AtName::Held : AtName::Other;
}

// Reads count bytes off the reply FIFO (*done counts them, whole or not). The wait for the first ends
// when the service stops or is found gone (Failed, *result 500 or 209), or when the call's time is up
// (TimeUp, nothing read: the stream stays in step); without a limit it has none. Bytes whose reply has
// begun that pause for the stall time are given up (Stalled, 209): a service writes a reply whole, but
// one descheduled in its middle, or one whose length claimed more than it sent, would hold the call
// for ever. A FIFO its writer closed (Failed, 209) carries nothing older: the next call opens it afresh
// before its request goes (openRepliesFirst). With silenceEnds the wait for the first byte ends as such
// a pause does too (Stalled, 209; see awaitReply).
//
// Hello's answer comes on the FIFO the service makes for it, found by its name (followName): one the
// process opened by the name before the service made it (left by a set-up that failed) ends or stays
// silent. Until the answer begins, such a FIFO, no longer at the name, is given up and the name looked
// up again; a service that keeps the FIFO keeps its inode. An end before the answer begins tells hello
// nothing either: the reader opens once hello went, and a writer the service still held from before
// (kept for a process it knows, whose write failed while nobody read) may close just after, the
// service then opening the FIFO again to answer. Such a FIFO is opened again by the name, and the
// service's end is left to the verdict.
Read readBytes(FPClientSystem* system, uint8_t* at, uint32_t count, bool begun, const Deadline& deadline,
               uint32_t* done, TcsResult* result, bool followName = false, bool silenceEnds = false) {
    *done = 0;
    auto lastData = std::chrono::steady_clock::now();
    const uint32_t stallMs = tov::client::detail::stallMs();
    const uint32_t stallSliceMs = stallMs < kReplySliceMs ? stallMs : kReplySliceMs;
    while (*done < count) {
        const bool started = begun || *done != 0;
        const bool pauseEnds = started || silenceEnds;
        const uint32_t waitMs = started ? stallSliceMs : deadline.cut(silenceEnds ? stallSliceMs : kReplySliceMs);
        uint32_t got = 0;
        // Bytes of a reply begun are there already, as a rule: read at once.
        const TcsResult read =
            tov::client::pipeReadAvailable(system->output.pipe, at + *done, count - *done, waitMs, &got, started);
        if (read == TCS_RESULT_OK) {
            *done += got;
            lastData = std::chrono::steady_clock::now();
            continue;
        }
        // Before hello's answer begins, a silent FIFO is given up for another at the name, and one that
        // ended or could not be opened is opened again; otherwise its writer's close ends the call.
        const bool follows = followName && !started;
        if (read == TCS_RESULT_TIMEOUT ? follows && outputAtName(system->output) == AtName::Other : follows) {
            palPipeDisconnect(system->output.pipe);
            if (read != TCS_RESULT_TIMEOUT) palSleep(deadline.cut(kOutputLookMs));
        } else if (read != TCS_RESULT_TIMEOUT) {
            palPipeDisconnect(system->output.pipe);
            forgetReplies();
            *done = 0;  // forgotten with the stream: counted, they began the next reply's header
            tov::client::detail::serviceEnd(system, ServiceLook::Now);
            *result = TCS_RESULT_SERVICE;
            return Read::Failed;
        }
        // The library's verdict, whatever found it: a reply FIFO opened again after its writer closed
        // it, or one whose writer never came, tells this wait nothing of the service's end.
        *result = tov::client::detail::serviceEnd(system, ServiceLook::Now);
        if (*result != TCS_RESULT_OK) return Read::Failed;
        *result = TCS_RESULT_TIMEOUT;
        if (!started && (deadline.passed() || threadCallsEnded())) return Read::TimeUp;
        *result = TCS_RESULT_SERVICE;
        if (pauseEnds && std::chrono::steady_clock::now() - lastData >= std::chrono::milliseconds(stallMs)) {
            return Read::Stalled;
        }
    }
    *result = TCS_RESULT_OK;
    return Read::Whole;
}

// Reads the payload of a reply whose header came (into `into`, or dropped when it is null). One that
// stalls leaves its rest to come: it is dropped when it does (readHeader).
TcsResult readPayload(FPClientSystem* system, const ReplyHeader& header, uint8_t* into) {
    uint8_t chunk[kDrainChunk];
    uint32_t left = header.length;
    while (left > 0) {
        const uint32_t step = into != nullptr ? left : std::min(left, kDrainChunk);
        uint32_t done = 0;
        TcsResult result = TCS_RESULT_OK;
        const Read read = readBytes(system, into != nullptr ? into + (header.length - left) : chunk, step, true, {},
                                    &done, &result);
        left -= done;
        if (read == Read::Stalled) {
            std::memcpy(gReplies.cut.header, &header, kReplyHeaderSize);
            gReplies.cut.headerHave = kReplyHeaderSize;
            gReplies.cut.payloadLeft = left;
        }
        if (read != Read::Whole) return result;
    }
    return TCS_RESULT_OK;
}

// Fills the bytes read ahead up to a header's worth. A header that stalls in its middle, with no cut
// reply before it, is the cut one: its bytes become the cut reply's. With silenceEnds a silence of the
// stall time before its first byte ends the wait too (209).
TcsResult fillAhead(FPClientSystem* system, const Deadline& deadline, bool followName, bool silenceEnds) {
    ReplyStream& stream = gReplies;
    uint32_t done = 0;
    TcsResult result = TCS_RESULT_OK;
    const Read read = readBytes(system, stream.ahead + stream.aheadCount, kReplyHeaderSize - stream.aheadCount,
                                stream.aheadCount != 0, deadline, &done, &result, followName, silenceEnds);
    stream.aheadCount += done;
    if (read == Read::Stalled && !stream.cut.open()) {
        std::memcpy(stream.cut.header, stream.ahead, stream.aheadCount);
        stream.cut.headerHave = stream.aheadCount;
        stream.cut.payloadLeft = 0;
        stream.aheadCount = 0;
    }
    return result;
}

// Drops the bytes still to come of a cut reply (those read ahead first); 17 when its header, completed,
// gives an impossible length.
TcsResult dropCutRest(FPClientSystem* system) {
    ReplyStream& stream = gReplies;
    bool impossible = false;
    stream.dropAhead(stream.cut.take(stream.ahead, stream.aheadCount, &impossible));
    uint8_t chunk[kDrainChunk];
    while (!impossible && stream.cut.open()) {
        const uint32_t want = stream.cut.headerHave < kReplyHeaderSize ? kReplyHeaderSize - stream.cut.headerHave
                                                                       : std::min(stream.cut.payloadLeft, kDrainChunk);
        uint32_t done = 0;
        TcsResult result = TCS_RESULT_OK;
        const Read read = readBytes(system, chunk, want, true, {}, &done, &result);
        stream.cut.take(chunk, done, &impossible);
        if (read != Read::Whole) return result;
    }
    if (!impossible) return TCS_RESULT_OK;
    tov::client::pipeDiscardPending(system->output.pipe);
    forgetReplies();
    return TCS_RESULT_BAD_PARAM;
}

// Reads the next reply's header, awaiting `awaited`. Nothing after an impossible length can be trusted
// to start a header: what waits is dropped, with whatever was owed, and the call gives 17.
//
// After a reply cut by a stall, what comes next is its rest (a writer descheduled in its middle goes
// on, and before any later reply, as the service answers in order), or the next reply (a writer whose
// header claimed more than it sent). The first 16 bytes tell: a header of the awaited pair or an owed
// one, with a length a reply can have, is the next reply, and the rest never comes; anything else is
// the rest, dropped by the length its header gave, as far as it comes, this call or the next. The
// guess that stays: a rest whose first 16 bytes read as such a header is taken for one (its call then
// reads bytes of the rest as its answer, and what follows out of step); the service's payload would
// have to carry this process's thread id where a header has it. Bytes taken for the rest may have
// been the awaited answer's (*unplaced, see awaitReply).
TcsResult readHeader(FPClientSystem* system, const ReplyPair& awaited, ReplyHeader* header, const Deadline& deadline,
                     bool* unplaced) {
    ReplyStream& stream = gReplies;
    for (;;) {
        const bool followName = awaited.function == TOV_FN_HELLO;
        if (const TcsResult filled = fillAhead(system, deadline, followName, *unplaced); filled != TCS_RESULT_OK) {
            return filled;
        }
        std::memcpy(header, stream.ahead, kReplyHeaderSize);
        const ReplyPair pair{header->function, header->thread};
        if (stream.cut.open()) {
            if (header->length <= TOV_CHANNEL_PAYLOAD_MAX && (pair == awaited || gOwed.owed(pair))) {
                stream.cut.clear();
            } else {
                *unplaced = true;
                if (const TcsResult dropped = dropCutRest(system); dropped != TCS_RESULT_OK) return dropped;
                continue;
            }
        }
        stream.aheadCount = 0;
        if (header->length > TOV_CHANNEL_PAYLOAD_MAX) {
            tov::client::pipeDiscardPending(system->output.pipe);
            forgetReplies();
            return TCS_RESULT_BAD_PARAM;
        }
        return TCS_RESULT_OK;
    }
}

// Reads replies until the awaited one's header: every other reply is dropped whole (a debt of its pair
// paid), and the awaited one's settles every debt. A call that ends without it after its request went
// owes it (owe), unless the FIFO ended or was read out of step, which forgot every debt.
//
// Bytes dropped that no awaited or owed reply accounts for (a reply of a pair nothing awaits, or bytes
// taken for a cut reply's rest) may have held the awaited answer, read out of step: a reply that
// carried more than its length said, or a rest that claimed more than came, puts a header where there
// is none, and an answer read so (its result word taken for a length of 0) was dropped as nobody's
// reply; the call then waited for ever on a service that had answered. From then on a silence of the
// stall time ends the wait too (209, the answer owed: dropped if it still comes).
TcsResult awaitReply(FPClientSystem* system, const ReplyPair& awaited, ReplyHeader* header, const Deadline& deadline,
                     bool owe) {
    bool unplaced = false;
    for (;;) {
        TcsResult got = readHeader(system, awaited, header, deadline, &unplaced);
        if (got == TCS_RESULT_OK) {
            const ReplyPair pair{header->function, header->thread};
            if (pair == awaited) {
                gOwed.settle();
                return TCS_RESULT_OK;
            }
            if (!gOwed.paid(pair)) unplaced = true;
            got = readPayload(system, *header, nullptr);
        }
        if (got != TCS_RESULT_OK) {
            if (owe && pipeConnected(system->output) && got != TCS_RESULT_BAD_PARAM) gOwed.owe(awaited);
            return got;
        }
    }
}

// A call reads the reply FIFO from before its request goes (hello's, found by its name, once its request
// went). Opened after the service took the request, the reader missed a writer's close that came
// first (poll tells the end only of a writer that came since the open), and the call waited for ever;
// and where the end of file had closed the reader while the service still had an older answer to
// write, a service that waited for a reader to write it read no request meanwhile, and a request
// longer than the FIFO holds waited for ever to go in.
void openRepliesFirst(FPClientSystem* system, uint8_t function) {
    if (function != TOV_FN_HELLO && system->output.pipe != nullptr) tov::client::pipeOpenReading(system->output.pipe);
}

// Before a call while nothing is owed, bytes waiting belong to no call (what was left of a reply that
// was refused), or are the rest of a cut reply: dropped, and the rest counted.
void dropStray(FPClientSystem* system) {
    if (!pipeConnected(system->output) || gOwed.any()) return;
    ReplyStream& stream = gReplies;
    bool impossible = false;
    stream.cut.take(stream.ahead, stream.aheadCount, &impossible);
    stream.aheadCount = 0;
    uint8_t chunk[kDrainChunk];
    for (;;) {
        uint32_t got = 0;
        if (tov::client::pipeReadAvailable(system->output.pipe, chunk, sizeof(chunk), 0, &got) != TCS_RESULT_OK) break;
        stream.cut.take(chunk, got, &impossible);
    }
    if (impossible) stream.cut.clear();
}

// A suspended service's resume event can be lost (a stream that swallowed it, a service that died
// suspended): a call that waits for it asks this often whether the service still is suspended.
constexpr uint32_t kResumeAskMs = 5000;

// True when the service answers that it is not suspended, and no suspend came while it answered.
bool serviceSaysResumed(FPClientSystem* system, const Deadline& deadline) {
    if (deadline.limited && deadline.left() == 0) return false;
    struct {
        uint32_t result;
        uint32_t suspended;
    } state{};
    const uint32_t suspendsBefore = tov::client::detail::suspendEventsTaken();
    const uint32_t limit = deadline.limited ? deadline.cut(kResumeAskMs) : kResumeAskMs;
    return tcsFPClientTransferCallInternal(system, TOV_FN_SUSPENDED_STATE, nullptr, 0, &state, sizeof(state), limit,
                                           1) == TCS_RESULT_OK &&
           state.result == TCS_RESULT_OK && state.suspended == 0 &&
           tov::client::detail::suspendEventsTaken() == suspendsBefore;
}

enum class Resumed { Yes, TimeUp, ServiceGone };

// Waits for the service to resume, without a limit unless the call has one. The wait also ends when
// the service is gone, or says it is no longer suspended, or the mark was cleared another way
// (a resume heard after the caller stopped waiting while suspended sets no ready event).
Resumed waitForServiceReady(FPClientSystem* system, const Deadline& deadline) {
    uint32_t asked = palGetTickCount();
    for (;;) {
        if (palEventWaitFor(system->serviceReady, deadline.cut(kReplySliceMs)) == TCS_RESULT_OK) return Resumed::Yes;
        if (tov::client::detail::serviceEnd(system, ServiceLook::Now) != TCS_RESULT_OK) return Resumed::ServiceGone;
        if (deadline.passed() || threadCallsEnded()) return Resumed::TimeUp;
        if (tovFlagGet(&system->suspended) == 0) return Resumed::Yes;
        if (palGetTickCount() - asked >= kResumeAskMs) {
            if (serviceSaysResumed(system, deadline)) return Resumed::Yes;
            asked = palGetTickCount();
        }
    }
}

// What ends a write's waits for the request FIFO: the call's end by its caller's release (before the
// request begins: 34, nothing sent), or the service found gone (its reader may never read again). Only
// a look: the call that waits tells the rest of the library.
TcsResult requestWriteEnds(bool begun) {
    if (!begun && threadCallsEnded()) return TCS_RESULT_TIMEOUT;
    return tov::client::detail::serviceEnd(nullptr, ServiceLook::Now) != TCS_RESULT_OK ? tov::client::kPipeReaderGone
                                                                                        : TCS_RESULT_OK;
}

// Sends one request. 34 when the call's time ran out first: nothing of it went, or (*restFollows)
// its first bytes went and the rest follows on a thread of its own, so that the service reads it
// whole, and may answer it.
TcsResult sendRequest(FPClientSystem* system, uint8_t function, const void* request, uint32_t length,
                      const Deadline& deadline, bool* restFollows) {
    *restFollows = false;
    auto* block = static_cast<uint8_t*>(palRealMalloc(kRequestHeaderSize + length));
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::memset(block, 0, kRequestHeaderSize);
    putU32(block, palCurrentProcessId());
    putU32(block + 4, currentThread32());
    block[8] = function;
    std::memcpy(block + 9, system->reserved, sizeof(system->reserved));
    putU32(block + 60, length);
    if (length != 0 && request != nullptr) std::memcpy(block + kRequestHeaderSize, request, length);
    else if (length != 0) std::memset(block + kRequestHeaderSize, 0, length);

    TcsResult result = palEventSet(system->request.event);
    if (result == TCS_RESULT_OK && system->request.pipe == nullptr) result = ChannelPipeOpen(&system->request, 1);
    if (result == TCS_RESULT_OK) {
        // Every client process writes into this one FIFO, and a write longer than its atomic size
        // (4096 bytes) was interleaved with another process's: the service could read neither. The
        // call's limit covers the write too, however long the request (a service that reads nothing
        // held it in the write for ever); a write that cannot go on reopens the FIFO for the next.
        // The request channel's segment numbers the requests, so that the service tells where one
        // whose writer was killed in its middle ends (request_writes.h).
        result = tov::client::pipeWriteExclusive(system->request.pipe, block, kRequestHeaderSize + length,
                                                 deadline.cut(kRequestLockWaitMs),
                                                 deadline.limited ? deadline.left() : tov::client::kNoLimit,
                                                 requestWriteEnds, restFollows,
                                                 static_cast<tov::client::RequestWrites*>(system->request.mapping));
    }
    palRealFree(block);
    tLastSent = result == TCS_RESULT_OK || *restFollows;
    if (function == TOV_FN_GOODBYE) gGoodbyeSent = tLastSent;
    // Set up alone (under the process mutex, no other thread writes yet), hello hands the watch its
    // copy of the writing end.
    if (result == TCS_RESULT_OK && function == TOV_FN_HELLO) {
        tov::client::detail::serviceWatchRequestWriter(system->request.pipe->descriptor);
    }
    if (result == TCS_RESULT_FILE_OPEN_FAILED || result == tov::client::kPipeReaderGone) {
        if (const TcsResult end = tov::client::detail::serviceEnd(system, ServiceLook::Now); end != TCS_RESULT_OK) {
            return end;
        }
    }
    return result;
}

// The reply FIFO, made by the service when the process says hello. Hello's own answer comes on it:
// for hello the wait for it counts against hello's limit while the service may be there (a service
// busy, or paused, at that moment made a set-up fail after a second), and ends at once when it is
// found gone. Any other call finds it there, or briefly looks for it again.
TcsResult connectOutput(FPClientSystem* system, uint8_t function, const Deadline& deadline) {
    if (pipeConnected(system->output)) return TCS_RESULT_OK;
    if (function != TOV_FN_HELLO) return ChannelPipeOpen(&system->output, 0);
    for (;;) {
        const TcsResult opened = palPipeOpen(system->output.path, 0, &system->output.pipe);
        if (opened != TCS_RESULT_FILE_OPEN_FAILED) return opened;
        if (const TcsResult end = tov::client::detail::serviceEnd(system, ServiceLook::Now); end != TCS_RESULT_OK) {
            return end;
        }
        if (deadline.passed() || threadCallsEnded()) return TCS_RESULT_TIMEOUT;
        palSleep(deadline.cut(kOutputLookMs));
    }
}

// Before a call whose pair is owed (see OwedReplies): a barrier is sent, or the one that was is
// awaited, and every reply up to its answer is dropped. 0 once nothing is owed; else what the call
// gives (34 at its limit: the barrier stays owed).
TcsResult sendBarrier(FPClientSystem* system, const OwedReplies::Barrier& barrier, const Deadline& deadline) {
    if (barrier.send) {
        const uint8_t record[16] = {};
        bool restFollows = false;
        const TcsResult sent = sendRequest(system, barrier.pair.function, record,
                                           OwedReplies::barrierRecordSize(barrier.pair.function), deadline, &restFollows);
        if (sent != TCS_RESULT_OK && !restFollows) return sent;
        gOwed.owe(barrier.pair);
        if (sent != TCS_RESULT_OK) return sent;
    }
    if (const TcsResult opened = connectOutput(system, barrier.pair.function, deadline); opened != TCS_RESULT_OK) {
        return opened;
    }
    ReplyHeader header{};
    if (const TcsResult got = awaitReply(system, barrier.pair, &header, deadline, false); got != TCS_RESULT_OK) {
        return got;
    }
    return readPayload(system, header, nullptr);
}

}  // namespace

namespace tov::client::detail {

uint32_t mutexWaitMs() { return gMutexWaitMs.load(); }

bool threadCallsEnded() { return tCallsEnd != nullptr && tCallsEnd(tCallsEndContext); }
uint32_t requestTries() { return gRequestTries.load(); }
uint32_t stallMs() { return gStallMs.load(); }

void transportReset(FPClientSystem*) {
    forgetReplies();
    gGoodbyeSent = false;
}

bool goodbyeSent() { return gGoodbyeSent.load(); }

bool lastRequestSent() { return tLastSent; }

}  // namespace tov::client::detail

extern "C" {

void tovClientTestSetWaits(uint32_t mutexMs, uint32_t requestTries) {
    gMutexWaitMs = mutexMs != 0 ? mutexMs : TOV_MUTEX_WAIT_MS;
    gRequestTries = requestTries != 0 ? requestTries : 1000;
}

void tovClientTestSetStallMs(uint32_t ms) { gStallMs = ms != 0 ? ms : kStallMs; }

bool tcsFPClientPassesWhileSuspended(uint8_t function) {
    switch (function) {
    case 1: case 2: case 3: case 4: case 7: case 8: case 9: case 10: case 11:
    case 15: case 50: case 51: case 52: case 54: case 55: case 97:
        return true;
    default:
        return false;
    }
}

}  // extern "C"

namespace {

TcsResult transferBody(FPClientSystem* system, uint8_t function, const void* request, uint32_t requestLength,
                       void** inOutReply, uint32_t* inOutReplyCapacity, const Deadline& deadline, uint32_t waitFlag) {
    tLastSent = false;
    if (system == nullptr) return TCS_RESULT_NULL_POINTER;
    if (function > TOV_TRANSFER_MAX_FUNCTION || requestLength > TOV_CHANNEL_PAYLOAD_MAX) return TCS_RESULT_BAD_PARAM;
    if (inOutReplyCapacity != nullptr && *inOutReplyCapacity > TOV_CHANNEL_PAYLOAD_MAX) return TCS_RESULT_BAD_PARAM;
    // What the watch found so far, at no cost: the facts are looked at while a call waits. Goodbye still
    // goes to a service found gone by a guess (its process may live, and knows this one's channels until
    // it reads goodbye); its waits end on the verdict as soon as they would wait.
    if (const TcsResult end = tov::client::detail::serviceEnd(system, ServiceLook::Known); end != TCS_RESULT_OK) {
        if (function != TOV_FN_GOODBYE || end == TOV_RESULT_SERVICE_STOPPED || tov::client::detail::serviceKnownGone()) {
            return end;
        }
    }
    const bool gated = !tcsFPClientPassesWhileSuspended(function);
    const uint32_t me = currentThread32();

    for (;;) {
        const bool waits = tovFlagGet(&system->waitWhileSuspended) != 0;
        if (!waits && tovFlagGet(&system->suspended) != 0 && gated) {
            palSleep(kSuspendedSleepMs);
            return TOV_RESULT_SERVICE_SUSPENDED;
        }
        if (waits && tovFlagGet(&system->suspended) != 0 && gated) {
            const Resumed resumed = waitForServiceReady(system, deadline);
            if (resumed == Resumed::TimeUp) return TCS_RESULT_TIMEOUT;
            if (resumed == Resumed::ServiceGone) {
                const TcsResult end = tov::client::detail::serviceEnd(system, ServiceLook::Known);
                return end != TCS_RESULT_OK ? end : TcsResult(TOV_RESULT_SERVICE_STOPPED);
            }
            tovFlagSet(&system->suspended, 0);
        }

        const ReplyPair call{function, me};
        if (waitFlag != 0) {
            openRepliesFirst(system, function);
            if (const auto barrier = gOwed.barrierBefore(call)) {
                if (const TcsResult settled = sendBarrier(system, *barrier, deadline); settled != TCS_RESULT_OK) {
                    return settled;
                }
            }
            dropStray(system);
        }
        bool restFollows = false;
        TcsResult sent = sendRequest(system, function, request, requestLength, deadline, &restFollows);
        if (sent != TCS_RESULT_OK) {
            // Its rest goes after the call gave up: the service will read it, and may answer.
            if (restFollows && waitFlag != 0) gOwed.owe(call);
            return sent;
        }
        if (waitFlag == 0) return TCS_RESULT_OK;

        if (const TcsResult opened = connectOutput(system, function, deadline); opened != TCS_RESULT_OK) {
            // Hello sent and its reply FIFO not made in time: its answer may still come there.
            if (opened == TCS_RESULT_TIMEOUT) gOwed.owe(call);
            return opened;
        }
        ReplyHeader header{};
        if (const TcsResult got = awaitReply(system, call, &header, deadline, true); got != TCS_RESULT_OK) return got;
        // Every reply starts with the service's result: a shorter one would read as success.
        if (header.length < 4) {
            readPayload(system, header, nullptr);
            return TCS_RESULT_SERVICE;
        }
        bool allocate = inOutReply == nullptr || *inOutReply == nullptr;
        if (!allocate && (inOutReplyCapacity == nullptr || *inOutReplyCapacity < header.length)) {
            TcsResult drained = readPayload(system, header, nullptr);
            return drained != TCS_RESULT_OK ? drained : TCS_RESULT_BAD_PARAM;
        }
        // Read aside first: a reply cut short leaves the caller's buffer as it was.
        auto* payload = static_cast<uint8_t*>(palRealMalloc(header.length));
        if (payload == nullptr) {
            readPayload(system, header, nullptr);
            return TCS_RESULT_OUT_OF_MEMORY;
        }
        TcsResult got = readPayload(system, header, payload);
        if (got != TCS_RESULT_OK) {
            palRealFree(payload);
            return got;
        }
        TcsResult serviceResult = getU32(payload);
        if (serviceResult == TOV_RESULT_SERVICE_SUSPENDED) {
            if (tovFlagGet(&system->waitWhileSuspended) != 0) {
                palRealFree(payload);
                tovFlagSet(&system->suspended, 1);
                // The request goes again, after the gate's wait for the service when it is a call a
                // suspended service holds back. One that it answers while suspended is sent again
                // after a pause: made to wait for the resume event too, a goodbye answered so waited
                // for ever, as goodbye ends the listener that would hear that event.
                if (!gated) palSleep(kSuspendedSleepMs);
                continue;
            }
        } else if (function == TOV_FN_CLIENT_CALLBACK_ADD) {
            tovFlagSet(&system->suspended, 0);
        }
        if (allocate) {
            if (inOutReply != nullptr) *inOutReply = payload;
            else palRealFree(payload);
            if (inOutReplyCapacity != nullptr) *inOutReplyCapacity = header.length;
        } else {
            std::memcpy(*inOutReply, payload, header.length);
            palRealFree(payload);
        }
        if (serviceResult == TOV_RESULT_SERVICE_SUSPENDED) palSleep(kSuspendedSleepMs);
        return TCS_RESULT_OK;
    }
}

TcsResult fixedBody(FPClientSystem* system, uint8_t function, const void* request, uint32_t requestLength,
                    void* reply, uint32_t replyCapacity, const Deadline& deadline, uint32_t waitFlag) {
    void* buffer = reply;
    uint32_t capacity = replyCapacity;
    // A fixed-buffer call without a buffer still reads its reply, into a scratch copy.
    if (buffer == nullptr) {
        TcsResult result =
            transferBody(system, function, request, requestLength, &buffer, &capacity, deadline, waitFlag);
        palRealFree(buffer);
        return result;
    }
    return transferBody(system, function, request, requestLength, &buffer, &capacity, deadline, waitFlag);
}

// The outer forms: the wait for the process mutex counts against the call's time too.
TcsResult acquireForCall(FPClientSystem* system, const Deadline& deadline) {
    return tov::client::detail::acquireProcessMutex(system, deadline.cut(tov::client::detail::mutexWaitMs()), true);
}

// What a call gives before it waits for anything: a forked child's transport is its parent's, and one
// being torn down on another thread is going (a callback's call waited for the tear-down that waits
// for the callback).
TcsResult refusedAtOnce() {
    if (tov::client::detail::transportInherited()) return TCS_RESULT_INVALID_HANDLE;
    if (tov::client::detail::tearDownElsewhere()) return TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS;
    return TCS_RESULT_OK;
}

}  // namespace

extern "C" {

void tovClientLimitThreadCalls(uint32_t ms) {
    tThreadLimited = ms != 0;
    tThreadStart = palGetTickCount();
    tThreadMs = ms;
}

void tovClientThreadCallsEndWhen(bool (*ended)(const void*), const void* context) {
    tCallsEnd = ended;
    tCallsEndContext = context;
}

TcsResult tcsFPClientTransferCallInternalEx(FPClientSystem* system, uint8_t function, const void* request,
                                            uint32_t requestLength, void** inOutReply, uint32_t* inOutReplyCapacity,
                                            uint32_t timeoutMs, uint32_t waitFlag) {
    return transferBody(system, function, request, requestLength, inOutReply, inOutReplyCapacity,
                        callDeadline(timeoutMs), waitFlag);
}

TcsResult tcsFPClientTransferCallInternal(FPClientSystem* system, uint8_t function, const void* request,
                                          uint32_t requestLength, void* reply, uint32_t replyCapacity,
                                          uint32_t timeoutMs, uint32_t waitFlag) {
    return fixedBody(system, function, request, requestLength, reply, replyCapacity, callDeadline(timeoutMs),
                     waitFlag);
}

TcsResult tcsFPClientTransferCallEx(FPClientSystem* system, uint8_t function, const void* request,
                                    uint32_t requestLength, void** inOutReply, uint32_t* inOutReplyCapacity,
                                    uint32_t timeoutMs, uint32_t waitFlag) {
    tLastSent = false;
    if (system == nullptr) return TCS_RESULT_INVALID;
    if (const TcsResult refused = refusedAtOnce(); refused != TCS_RESULT_OK) return refused;
    if (serviceStopped(system)) return TOV_RESULT_SERVICE_STOPPED;
    const Deadline deadline = callDeadline(timeoutMs);
    if (waitFlag == 0) {
        return transferBody(system, function, request, requestLength, inOutReply, inOutReplyCapacity, deadline,
                            waitFlag);
    }
    TcsResult held = acquireForCall(system, deadline);
    if (held != TCS_RESULT_OK) return held;
    TcsResult result = transferBody(system, function, request, requestLength, inOutReply, inOutReplyCapacity,
                                    deadline, waitFlag);
    palMutexRelease(system->mutex);
    return result;
}

TcsResult tcsFPClientTransferCall(FPClientSystem* system, uint8_t function, const void* request,
                                  uint32_t requestLength, void* reply, uint32_t replyCapacity, uint32_t timeoutMs,
                                  uint32_t waitFlag) {
    tLastSent = false;
    if (system == nullptr) return TCS_RESULT_INVALID;
    if (const TcsResult refused = refusedAtOnce(); refused != TCS_RESULT_OK) return refused;
    if (serviceStopped(system)) return TOV_RESULT_SERVICE_STOPPED;
    const Deadline deadline = callDeadline(timeoutMs);
    if (waitFlag == 0) {
        return fixedBody(system, function, request, requestLength, reply, replyCapacity, deadline, waitFlag);
    }
    TcsResult held = acquireForCall(system, deadline);
    if (held != TCS_RESULT_OK) return held;
    TcsResult result = fixedBody(system, function, request, requestLength, reply, replyCapacity, deadline, waitFlag);
    palMutexRelease(system->mutex);
    return result;
}

}  // extern "C"
