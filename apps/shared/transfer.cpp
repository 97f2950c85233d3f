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

// Replies owed to calls that gave up waiting for them, and what tells when they are settled.
//
// A reply names only the function and the thread it answers, so a call that gave up (34) leaves its
// answer on the way: it may come, ahead of the answer to any later request, or never (the service
// dropped the request, or could not write the reply). Its pair must not take the same thread's next
// answer to that function for the late one. The service answers one process's requests in the
// order they came (so do both stand-ins: sim/service), so the answer to a request that owes nothing,
// sent after the debts, proves once it comes that every older answer came or never will: before the
// next call while anything is owed, such a request (the suspended state, harmless and answered in any
// state) is sent, and every reply up to its answer is dropped. A genuine answer is never dropped, and
// a debt no reply pays is forgotten only so. A barrier that its own call gave up on stays owed, and
// the next call waits for its answer rather than send another; no other request goes meanwhile, so
// at most one call's debt, goodbye's and one barrier are ever owed. A reply FIFO whose writer closed
// (read to its end) carries nothing older either. Goodbye goes without a barrier: it is answered at
// once, as the service may still be running the call that gave up, and the transport is torn down
// after it, with whatever was owed.
struct ReplyPair {
    uint8_t function;
    uint32_t thread;
    bool operator==(const ReplyPair& other) const { return function == other.function && thread == other.thread; }
};
constexpr uint32_t kOwedMax = 8;
std::mutex gOwedLock;
ReplyPair gOwed[kOwedMax];
uint32_t gOwedCount = 0;
bool gBarrierOwed = false;
ReplyPair gBarrier{};

void oweReply(uint8_t function, uint32_t thread) {
    std::lock_guard<std::mutex> hold(gOwedLock);
    // Full only if the invariant above broke: the oldest is forgotten.
    if (gOwedCount == kOwedMax) {
        std::memmove(gOwed, gOwed + 1, sizeof(ReplyPair) * (kOwedMax - 1));
        gOwedCount -= 1;
    }
    gOwed[gOwedCount++] = ReplyPair{function, thread};
}

// The reply with this pair came: a debt of that pair is paid.
void payOwed(const ReplyPair& pair) {
    std::lock_guard<std::mutex> hold(gOwedLock);
    for (uint32_t i = 0; i < gOwedCount; ++i) {
        if (gOwed[i] == pair) {
            std::memmove(gOwed + i, gOwed + i + 1, sizeof(ReplyPair) * (gOwedCount - i - 1));
            gOwedCount -= 1;
            return;
        }
    }
}

bool repliesOwed() {
    std::lock_guard<std::mutex> hold(gOwedLock);
    return gOwedCount != 0 || gBarrierOwed;
}

void forgetOwedReplies() {
    std::lock_guard<std::mutex> hold(gOwedLock);
    gOwedCount = 0;
    gBarrierOwed = false;
}

struct ReplyHeader {
    uint32_t unused;
    uint32_t thread;
    uint8_t function;
    uint8_t pad[3];
    uint32_t length;
};
static_assert(sizeof(ReplyHeader) == kReplyHeaderSize);

uint32_t currentThread32() { return uint32_t(palCurrentThreadId()); }

bool serviceStopped(const FPClientSystem* system) {
    return system->state != nullptr && *system->state == TOV_SERVICE_STATE_STOPPED;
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

// Reads count bytes of a reply. The wait for a reply to begin ends when the service stops or is found
// gone, or with 34 when the call's time is up (nothing of the reply read: the stream stays in step);
// without a limit it has none. A reply that has begun and then pauses for the stall time is given up:
// the service writes each reply whole, so its length claimed more than it sent, and waiting on held the
// call for ever.
TcsResult readReply(FPClientSystem* system, void* buffer, uint32_t count, bool begun, const Deadline& deadline = {}) {
    auto* at = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    auto lastData = std::chrono::steady_clock::now();
    const uint32_t stallMs = tov::client::detail::stallMs();
    while (done < count) {
        const bool started = begun || done != 0;
        const uint32_t waitMs =
            started ? (stallMs < kReplySliceMs ? stallMs : kReplySliceMs) : deadline.cut(kReplySliceMs);
        uint32_t got = 0;
        TcsResult read = tov::client::pipeReadAvailable(system->output.pipe, at + done, count - done, waitMs, &got);
        if (read == TCS_RESULT_OK) {
            done += got;
            lastData = std::chrono::steady_clock::now();
            continue;
        }
        if (read != TCS_RESULT_TIMEOUT) {
            // The service closed its end (it went away): the next call opens the FIFO afresh.
            palPipeDisconnect(system->output.pipe);
            forgetOwedReplies();
            tov::client::detail::serviceMayBeGone(system);
            return TCS_RESULT_SERVICE;
        }
        if (serviceStopped(system)) return TOV_RESULT_SERVICE_STOPPED;
        // The library's verdict, whatever found it: a reply FIFO opened again after its writer closed
        // it, or one whose writer never came, tells this wait nothing of the service's end.
        if (const TcsResult dead = tov::client::detail::serviceVerdict(system); dead != TCS_RESULT_OK) return dead;
        if (!started && deadline.passed()) return TCS_RESULT_TIMEOUT;
        if (started && std::chrono::steady_clock::now() - lastData >= std::chrono::milliseconds(stallMs)) {
            return TCS_RESULT_SERVICE;
        }
    }
    return TCS_RESULT_OK;
}

// Reads and drops a payload nobody takes, so the next header is read from where it starts.
TcsResult drainReply(FPClientSystem* system, uint32_t length) {
    uint8_t chunk[kDrainChunk];
    while (length > 0) {
        uint32_t step = length < kDrainChunk ? length : kDrainChunk;
        TcsResult result = readReply(system, chunk, step, true);
        if (result != TCS_RESULT_OK) return result;
        length -= step;
    }
    return TCS_RESULT_OK;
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
        if (serviceStopped(system) || tov::client::detail::serviceVerdict(system) != TCS_RESULT_OK) {
            return Resumed::ServiceGone;
        }
        if (deadline.passed()) return Resumed::TimeUp;
        if (tovFlagGet(&system->suspended) == 0) return Resumed::Yes;
        if (palGetTickCount() - asked >= kResumeAskMs) {
            if (serviceSaysResumed(system, deadline)) return Resumed::Yes;
            asked = palGetTickCount();
        }
    }
}

// Reads the next reply's header. Nothing after an impossible length can be trusted to start a
// header: what waits is dropped, with whatever was owed, and the call gives 17.
TcsResult readHeader(FPClientSystem* system, ReplyHeader* header, const Deadline& deadline) {
    const TcsResult got = readReply(system, header, sizeof(*header), false, deadline);
    if (got != TCS_RESULT_OK) return got;
    if (header->length > TOV_CHANNEL_PAYLOAD_MAX) {
        tov::client::pipeDiscardPending(system->output.pipe);
        forgetOwedReplies();
        return TCS_RESULT_BAD_PARAM;
    }
    return TCS_RESULT_OK;
}

// Whether the service is gone, looked at by a write that waits for the request FIFO: its reader may
// never read again. Only a look: the call that waits tells the rest of the library.
bool serviceGoneNow() { return tov::client::detail::serviceLook() != TCS_RESULT_OK; }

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
                                                 serviceGoneNow, restFollows,
                                                 static_cast<tov::client::RequestWrites*>(system->request.mapping));
    }
    palRealFree(block);
    if (result == TCS_RESULT_FILE_OPEN_FAILED || result == TCS_RESULT_NULL_POINTER) {
        tov::client::detail::serviceMayBeGone(system);
        if (const TcsResult dead = tov::client::detail::serviceDeadResult(); dead != TCS_RESULT_OK) return dead;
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
        if (serviceStopped(system)) return TOV_RESULT_SERVICE_STOPPED;
        if (const TcsResult dead = tov::client::detail::serviceVerdict(system); dead != TCS_RESULT_OK) return dead;
        if (deadline.passed()) return TCS_RESULT_TIMEOUT;
        palSleep(deadline.cut(kOutputLookMs));
    }
}

// The record of a request sent as a barrier, all zero: none for the suspended state, a parameter's
// for get parameter, a handle's for the others.
uint32_t barrierRecordSize(uint8_t function) {
    if (function == TOV_FN_SUSPENDED_STATE) return 0;
    return function == TOV_FN_GET_PARAM ? 16 : 8;
}

// Before a call while replies are owed (see oweReply): a request that owes nothing is sent (or the
// one already sent is waited for) and every reply up to its answer is dropped. 0 once nothing is
// owed; else what the call gives (34 at its limit: the barrier stays owed).
TcsResult settleOwed(FPClientSystem* system, const Deadline& deadline) {
    const uint32_t me = currentThread32();
    ReplyPair barrier{};
    bool send = false;
    {
        std::lock_guard<std::mutex> hold(gOwedLock);
        if (gOwedCount == 0 && !gBarrierOwed) return TCS_RESULT_OK;
        if (gBarrierOwed) {
            barrier = gBarrier;
        } else {
            // A pair that owes nothing: harmless calls that pass in any state, the first not owed.
            for (uint8_t function : {uint8_t(TOV_FN_SUSPENDED_STATE), uint8_t(TOV_FN_GET_PARAM),
                                     uint8_t(TOV_FN_SENSOR_IMAGE_MAX_SIZE), uint8_t(TOV_FN_SENSOR_GET_VERSION)}) {
                const ReplyPair candidate{function, me};
                if (std::find(gOwed, gOwed + gOwedCount, candidate) == gOwed + gOwedCount) {
                    barrier = candidate;
                    send = true;
                    break;
                }
            }
            if (!send) return TCS_RESULT_TIMEOUT;  // the invariant broke: nothing can settle it
        }
    }
    if (send) {
        const uint8_t record[16] = {};
        bool restFollows = false;
        const TcsResult sent = sendRequest(system, barrier.function, record, barrierRecordSize(barrier.function),
                                           deadline, &restFollows);
        if (sent != TCS_RESULT_OK && !restFollows) return sent;
        {
            std::lock_guard<std::mutex> hold(gOwedLock);
            gBarrier = barrier;
            gBarrierOwed = true;
        }
        if (sent != TCS_RESULT_OK) return sent;
    }
    if (const TcsResult opened = connectOutput(system, barrier.function, deadline); opened != TCS_RESULT_OK) {
        return opened;
    }
    for (;;) {
        ReplyHeader header{};
        TcsResult got = readHeader(system, &header, deadline);
        if (got != TCS_RESULT_OK) return got;
        const ReplyPair pair{header.function, header.thread};
        const bool settled = pair == barrier;
        if (settled) forgetOwedReplies();
        else payOwed(pair);
        got = drainReply(system, header.length);
        if (settled || got != TCS_RESULT_OK) return got;
    }
}

}  // namespace

namespace tov::client::detail {

uint32_t mutexWaitMs() { return gMutexWaitMs.load(); }
uint32_t requestTries() { return gRequestTries.load(); }
uint32_t stallMs() { return gStallMs.load(); }

void transportReset(FPClientSystem*) { forgetOwedReplies(); }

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
    if (system == nullptr) return TCS_RESULT_NULL_POINTER;
    if (function > TOV_TRANSFER_MAX_FUNCTION || requestLength > TOV_CHANNEL_PAYLOAD_MAX) return TCS_RESULT_BAD_PARAM;
    if (inOutReplyCapacity != nullptr && *inOutReplyCapacity > TOV_CHANNEL_PAYLOAD_MAX) return TCS_RESULT_BAD_PARAM;
    if (const TcsResult dead = tov::client::detail::serviceVerdict(system); dead != TCS_RESULT_OK) return dead;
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
                const TcsResult dead = tov::client::detail::serviceDeadResult();
                return dead != TCS_RESULT_OK ? dead : TcsResult(TOV_RESULT_SERVICE_STOPPED);
            }
            tovFlagSet(&system->suspended, 0);
        }

        if (waitFlag != 0 && function != TOV_FN_GOODBYE) {
            if (const TcsResult settled = settleOwed(system, deadline); settled != TCS_RESULT_OK) return settled;
        }
        // Calls are serialised and each reads its whole reply, so bytes waiting now while nothing is
        // owed belong to no call (what was left of a reply that was refused): they would be read as
        // the next header.
        if (waitFlag != 0 && system->output.pipe != nullptr && !repliesOwed()) {
            tov::client::pipeDiscardPending(system->output.pipe);
        }
        bool restFollows = false;
        TcsResult sent = sendRequest(system, function, request, requestLength, deadline, &restFollows);
        if (sent != TCS_RESULT_OK) {
            // Its rest goes after the call gave up: the service will read it, and may answer.
            if (restFollows && waitFlag != 0) oweReply(function, me);
            return sent;
        }
        if (waitFlag == 0) return TCS_RESULT_OK;

        if (const TcsResult opened = connectOutput(system, function, deadline); opened != TCS_RESULT_OK) {
            // Hello sent and its reply FIFO not made in time: its answer may still come there.
            if (opened == TCS_RESULT_TIMEOUT) oweReply(function, me);
            return opened;
        }
        ReplyHeader header{};
        for (;;) {
            TcsResult got = readHeader(system, &header, deadline);
            if (got == TCS_RESULT_TIMEOUT) {
                // Sent and not answered in time: the answer may still come.
                oweReply(function, me);
                return got;
            }
            if (got != TCS_RESULT_OK) return got;
            const ReplyPair pair{header.function, header.thread};
            if (pair == ReplyPair{function, me}) break;
            // A late answer (goodbye goes without a barrier), or a stray one: its payload is dropped
            // so the stream stays in step.
            payOwed(pair);
            got = drainReply(system, header.length);
            if (got != TCS_RESULT_OK) return got;
        }
        // Every reply starts with the service's result: a shorter one would read as success.
        if (header.length < 4) {
            drainReply(system, header.length);
            return TCS_RESULT_SERVICE;
        }
        bool allocate = inOutReply == nullptr || *inOutReply == nullptr;
        if (!allocate && (inOutReplyCapacity == nullptr || *inOutReplyCapacity < header.length)) {
            TcsResult drained = drainReply(system, header.length);
            return drained != TCS_RESULT_OK ? drained : TCS_RESULT_BAD_PARAM;
        }
        // Read aside first: a reply cut short leaves the caller's buffer as it was.
        auto* payload = static_cast<uint8_t*>(palRealMalloc(header.length));
        if (payload == nullptr) {
            drainReply(system, header.length);
            return TCS_RESULT_OUT_OF_MEMORY;
        }
        TcsResult got = readReply(system, payload, header.length, true);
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
