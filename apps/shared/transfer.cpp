// Transfer call: one request to the service and its reply, serialised process-wide by one mutex.

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "apps/shared/detail/callbacks.h"
#include "apps/shared/detail/client_nodes.h"
#include "apps/shared/detail/waits.h"

#include "platform/clock.h"
#include "platform/memory.h"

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

std::atomic<uint32_t> gMutexWaitMs{TOV_MUTEX_WAIT_MS};
std::atomic<uint32_t> gRequestTries{1000};
constexpr uint32_t kStallMs = 3000;
std::atomic<uint32_t> gStallMs{kStallMs};
// The request FIFO's lock is held by a writer until the service has read its request, which a
// capture may hold back: the wait for it is the longest a call of the library has.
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

// Replies owed to calls that gave up waiting for them: the service may still answer, and the header
// names only the function and the thread, so the same thread's next call of the same function would
// take the late answer for its own. The service answers a process's requests in the order they came,
// so a late answer comes ahead of the answer to any later request: each owed pair drops the first
// reply that matches it. A FIFO carries replies only while this process has it open, so the pairs
// are forgotten when it closes (tear-down, or the service's end of it ending): whatever was owed then
// is lost with it, and a pair kept on would swallow a real answer. (Discarding whatever waits before
// each call, as after a refused reply, is not enough: a late answer may come after the next request.)
struct OwedReply {
    uint8_t function;
    uint32_t thread;
};
constexpr uint32_t kOwedMax = 64;
std::mutex gOwedLock;
OwedReply gOwed[kOwedMax];
uint32_t gOwedCount = 0;

void oweReply(uint8_t function, uint32_t thread) {
    std::lock_guard<std::mutex> hold(gOwedLock);
    // Full only against a service that answered none of the last 64 given up on: the oldest is forgotten.
    if (gOwedCount == kOwedMax) {
        std::memmove(gOwed, gOwed + 1, sizeof(OwedReply) * (kOwedMax - 1));
        gOwedCount -= 1;
    }
    gOwed[gOwedCount++] = OwedReply{function, thread};
}

// True (and the debt paid) when the reply is one that a call gave up on.
bool takeOwedReply(uint8_t function, uint32_t thread) {
    std::lock_guard<std::mutex> hold(gOwedLock);
    for (uint32_t i = 0; i < gOwedCount; ++i) {
        if (gOwed[i].function == function && gOwed[i].thread == thread) {
            std::memmove(gOwed + i, gOwed + i + 1, sizeof(OwedReply) * (gOwedCount - i - 1));
            gOwedCount -= 1;
            return true;
        }
    }
    return false;
}

bool repliesOwed() {
    std::lock_guard<std::mutex> hold(gOwedLock);
    return gOwedCount != 0;
}

void forgetOwedReplies() {
    std::lock_guard<std::mutex> hold(gOwedLock);
    gOwedCount = 0;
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

// What every call of a dead transport returns at once (0 while it lives): a killed service answers
// nothing, and each call spent a second on a FIFO nobody reads.
std::atomic<uint32_t> gDeadResult{0};
// How long the event FIFO's end makes the library look whether the service is gone.
constexpr uint32_t kDyingLookMs = 1000;
constexpr uint32_t kDyingLookSliceMs = 20;
// The request FIFO of the service this transport was set up with: a new service makes its own.
std::atomic<uint64_t> gRequestDevice{0};
std::atomic<uint64_t> gRequestInode{0};

// Whether the service this transport was set up with no longer reads its request FIFO.
bool requestFifoOrphaned(const FPClientSystem* system) {
    const char* path = system->request.path;
    if (path[0] == '\0') return false;
    struct stat status;
    if (lstat(path, &status) != 0) return true;
    if (uint64_t(status.st_dev) != gRequestDevice.load() || uint64_t(status.st_ino) != gRequestInode.load()) {
        return true;
    }
    return tov::client::fifoReadByNobody(path);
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

// A dying process closes its descriptors one by one: the FIFO that ended may have closed before the
// request FIFO's reader did, so a reader still there is looked at again for up to lookMs.
void markDeadWhenGone(FPClientSystem* system, uint32_t lookMs) {
    if (system == nullptr || gDeadResult.load() != 0) return;
    bool stopped = serviceStopped(system);
    bool gone = stopped || requestFifoOrphaned(system);
    for (uint32_t looked = 0; !gone && looked < lookMs; looked += kDyingLookSliceMs) {
        palSleep(kDyingLookSliceMs);
        stopped = serviceStopped(system);
        gone = stopped || requestFifoOrphaned(system);
    }
    if (!gone) return;
    const TcsResult dead = stopped ? TcsResult(TOV_RESULT_SERVICE_STOPPED) : TcsResult(TCS_RESULT_SERVICE);
    uint32_t alive = 0;
    if (!gDeadResult.compare_exchange_strong(alive, dead)) return;
    // Before the listener runs there is no queue, and no capture either.
    if (system->eventQueueLock == nullptr || system->handlerWake == nullptr) return;
    using tov::client::detail::CallbackKind;
    for (const auto& [callback, userData] : tov::client::detail::callbacksRegistered(CallbackKind::Completion)) {
        queueCompletion(system, dead, callback, userData);
    }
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

// Reads count bytes of a reply. The wait for a reply to begin ends when the service stops, or with 34
// when the call's time is up (nothing of the reply read: the stream stays in step); without a limit
// it has none. A reply that has begun and then pauses for the stall time is given up: the service
// writes each reply whole, so its length claimed more than it sent, and waiting on held the call for ever.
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

// Before a call while answers are owed: what waits now is read reply by reply, so that an owed answer
// that has come pays its debt (dropped unread, its pair would swallow a later call's own answer).
void dropPendingReplies(FPClientSystem* system) {
    PalPipe* pipe = system->output.pipe;
    auto pending = [pipe] {
        if (pipe == nullptr || pipe->descriptor < 0) return false;
        pollfd waiting{pipe->descriptor, POLLIN, 0};
        return poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0;
    };
    while (repliesOwed() && pending()) {
        ReplyHeader header{};
        if (readReply(system, &header, sizeof(header), true) != TCS_RESULT_OK) return;
        if (header.length > TOV_CHANNEL_PAYLOAD_MAX) {
            tov::client::pipeDiscardPending(pipe);
            forgetOwedReplies();
            return;
        }
        takeOwedReply(header.function, header.thread);
        if (drainReply(system, header.length) != TCS_RESULT_OK) return;
    }
    tov::client::pipeDiscardPending(pipe);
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
        if (gDeadResult.load() != 0 || serviceStopped(system)) return Resumed::ServiceGone;
        if (deadline.passed()) return Resumed::TimeUp;
        if (tovFlagGet(&system->suspended) == 0) return Resumed::Yes;
        if (palGetTickCount() - asked >= kResumeAskMs) {
            if (serviceSaysResumed(system, deadline)) return Resumed::Yes;
            asked = palGetTickCount();
        }
    }
}

TcsResult sendRequest(FPClientSystem* system, uint8_t function, const void* request, uint32_t length,
                      const Deadline& deadline) {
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
    if (result == TCS_RESULT_OK && !pipeConnected(system->request)) result = ChannelPipeOpen(&system->request, 1);
    if (result == TCS_RESULT_OK) {
        // Every client process writes into this one FIFO, and a write longer than its atomic size
        // (4096 bytes) was interleaved with another process's: the service could read neither.
        result = tov::client::pipeWriteExclusive(system->request.pipe, block, kRequestHeaderSize + length,
                                                 deadline.cut(kRequestLockWaitMs),
                                                 deadline.limited ? deadline.left() : tov::client::kNoLimit);
        // A failed write leaves the stream in an unknown place: reopen it for the next call.
        if (result != TCS_RESULT_OK) palPipeDisconnect(system->request.pipe);
    }
    palRealFree(block);
    if (result == TCS_RESULT_FILE_OPEN_FAILED || result == TCS_RESULT_NULL_POINTER) {
        tov::client::detail::serviceMayBeGone(system);
    }
    return result;
}

}  // namespace

namespace tov::client::detail {

uint32_t mutexWaitMs() { return gMutexWaitMs.load(); }
uint32_t requestTries() { return gRequestTries.load(); }
uint32_t stallMs() { return gStallMs.load(); }

void transportReset(FPClientSystem* system) {
    gDeadResult = 0;
    forgetOwedReplies();
    struct stat status;
    const bool found = system->request.path[0] != '\0' && lstat(system->request.path, &status) == 0;
    gRequestDevice = found ? uint64_t(status.st_dev) : 0;
    gRequestInode = found ? uint64_t(status.st_ino) : 0;
}

void serviceMayBeGone(FPClientSystem* system) { markDeadWhenGone(system, 0); }

void eventChannelEnded(FPClientSystem* system) { markDeadWhenGone(system, kDyingLookMs); }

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
    if (const uint32_t dead = gDeadResult.load(); dead != 0) return dead;
    const bool gated = !tcsFPClientPassesWhileSuspended(function);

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
                const uint32_t dead = gDeadResult.load();
                return dead != 0 ? dead : TcsResult(TOV_RESULT_SERVICE_STOPPED);
            }
            tovFlagSet(&system->suspended, 0);
        }

        // Calls are serialised and each reads its whole reply, so bytes waiting now belong to no
        // call (what was left of a reply that was refused, or one a call gave up on): they would be
        // read as the next header.
        if (waitFlag != 0 && system->output.pipe != nullptr) {
            if (repliesOwed()) dropPendingReplies(system);
            else tov::client::pipeDiscardPending(system->output.pipe);
        }
        TcsResult sent = sendRequest(system, function, request, requestLength, deadline);
        if (sent != TCS_RESULT_OK) return sent;
        if (waitFlag == 0) return TCS_RESULT_OK;

        if (!pipeConnected(system->output)) {
            TcsResult opened = ChannelPipeOpen(&system->output, 0);
            if (opened != TCS_RESULT_OK) return opened;
        }
        uint32_t me = currentThread32();
        ReplyHeader header{};
        for (;;) {
            TcsResult got = readReply(system, &header, sizeof(header), false, deadline);
            if (got == TCS_RESULT_TIMEOUT) {
                // Sent and not answered in time: the answer may still come.
                oweReply(function, me);
                return got;
            }
            if (got != TCS_RESULT_OK) return got;
            if (header.length > TOV_CHANNEL_PAYLOAD_MAX) {
                // Nothing after an impossible length can be trusted to start a header.
                tov::client::pipeDiscardPending(system->output.pipe);
                forgetOwedReplies();
                return TCS_RESULT_BAD_PARAM;
            }
            // A late answer to a call that gave up, looked for first: it may name this call's pair.
            if (!takeOwedReply(header.function, header.thread) && header.function == function && header.thread == me) {
                break;
            }
            // Another call's answer: its payload is dropped so the stream stays in step.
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
    return palMutexAcquire(system->mutex, deadline.cut(tov::client::detail::mutexWaitMs()));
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
