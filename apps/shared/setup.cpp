// Client set-up and tear-down: the transport exists while the process has at least one client.

#include "apps/shared/client.h"
#include "apps/shared/detail/callbacks.h"
#include "apps/shared/detail/client_nodes.h"
#include "apps/shared/detail/left_clients.h"
#include "apps/shared/detail/service_watch.h"
#include "apps/shared/detail/teardown.h"
#include "apps/shared/detail/waits.h"
#include "apps/shared/process_mark.h"

#include "platform/clock.h"
#include "platform/detail/ipc_keys.h"
#include "platform/detail/processes.h"
#include "platform/memory.h"
#include "platform/subsystem.h"
#include "tcs/core.h"
#include "tcs/handle_map.h"
#include "tcs/matching/templates.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using tov::client::detail::ClientNode;
using tov::client::detail::LeftClients;
using tov::client::detail::QueuedEvent;

namespace {

constexpr uint32_t kChannelLookMs = 50;
// How long the listener is given to end on goodbye's event 31 before it is told to end.
constexpr uint32_t kListenerEndMs = 4000;
// How often a thread waiting for the process mutex looks whether a tear-down refuses it.
constexpr uint32_t kMutexSliceMs = 20;
// The service answers hello at once; one that never does (its answer lost, the service wedged) ends
// the create with 34 rather than holding it for ever.
constexpr uint32_t kHelloWaitMs = 30000;
constexpr const char* kStateSegmentName = "FPServiceInfoFileMapping";

std::mutex gMutexCreation;

// How long the destroy of a client left at the service may take at the next set-up.
constexpr uint32_t kLeftDestroyMs = 5000;

// Clients of this transport whose destroy did not reach a service that may still hold them (its word
// said stopped, nobody read its FIFO, or it was found gone by a guess), and that service's process.
// Under the process mutex. Kept at tear-down for the next set-up (left_clients.cpp), here only where
// that cannot be.
LeftClients& leftClients() {
    static auto* left = new LeftClients;  // never destroyed: a thread may release clients at exit
    return *left;
}

// At a set-up, the clients the same service still holds for this process are destroyed: it would
// otherwise keep their sensors open and their captures going, and refuse the new client's. Sent only
// to the very process they were left with: a handle means nothing to another service, which may have
// given it to another process's client.
void destroyLeftClients(FPClientSystem* system) {
    LeftClients left = std::move(leftClients());
    leftClients() = LeftClients{};
    LeftClients kept = tov::client::detail::takeLeftClients();
    if (left.handles.empty()) left = std::move(kept);
    const pid_t service = tov::client::detail::serviceHeld();
    if (left.handles.empty() || service == 0 || service != left.service ||
        pal::detail::processStartTime(service) != left.started) {
        return;
    }
    for (const TcsHandle handle : left.handles) {
        uint64_t request = handle;
        uint32_t reply = 0;
        tcsFPClientTransferCallInternal(system, TOV_FN_CLIENT_DESTROY, &request, sizeof(request), &reply, sizeof(reply),
                                        kLeftDestroyMs, 1);
    }
}

// The thread tearing the transport down.
std::atomic<PalThreadHandle> gTearingDown{0};
thread_local bool tDeliversEvents = false;

// The request channel and the state word belong to the service and every other client process:
// the platform's free operations would remove them for everyone, so a process closes only its own
// openings. Keeping them instead left four descriptors open per set-up, until none were left.
void detachChannel(ChannelRecord* channel) {
    if (channel->mapping != nullptr) palSharedMemoryPointerRelease(channel->mapping);
    if (channel->segment != nullptr) palSharedMemoryClose(channel->segment);
    if (channel->semaphore != nullptr) palSemaphoreClose(channel->semaphore);
    if (channel->event != nullptr) palEventClose(channel->event);
    if (channel->pipe != nullptr) tov::client::pipeCloseAfterWrites(channel->pipe);
    std::memset(channel, 0, sizeof(*channel));
}

// A channel's System V objects, closed after a try that did not find them all: its FIFO record
// (the reply FIFO, open already for hello's answer) stays.
void releaseObjects(ChannelRecord* channel) {
    if (channel->mapping != nullptr) palSharedMemoryPointerRelease(channel->mapping);
    if (channel->segment != nullptr) palSharedMemoryClose(channel->segment);
    if (channel->semaphore != nullptr) palSemaphoreClose(channel->semaphore);
    if (channel->event != nullptr) palEventClose(channel->event);
    channel->mapping = nullptr;
    channel->segment = nullptr;
    channel->semaphore = nullptr;
    channel->event = nullptr;
}

void zeroAllButMutex(FPClientSystem* system) {
    PalMutexHandle mutex = system->mutex;
    std::memset(static_cast<void*>(system), 0, sizeof(*system));
    system->mutex = mutex;
}

void detachStateSegment(FPClientSystem* system) {
    if (system->state != nullptr) palSharedMemoryPointerRelease(const_cast<uint32_t*>(system->state));
    if (system->stateSegment != nullptr) palSharedMemoryClose(system->stateSegment);
    system->state = nullptr;
    system->stateSegment = nullptr;
}

// The word is mapped into the set-up's own pointer, handed to the transport once it is up.
TcsResult attachStateSegment(FPClientSystem* system, volatile uint32_t** word) {
    if (!pal::detail::keyFileTrusted(pal::detail::ipcKeyPrefix() + kStateSegmentName)) {
        return TOV_RESULT_CHANNEL_SEGMENT_MISSING;
    }
    system->stateSegment = palSharedMemoryOpen(kStateSegmentName, 4);
    if (system->stateSegment == nullptr) return TOV_RESULT_CHANNEL_SEGMENT_MISSING;
    *word = static_cast<volatile uint32_t*>(palSharedMemoryPointerGet(system->stateSegment));
    if (*word == nullptr) return TOV_RESULT_CHANNEL_SEGMENT_NOT_MAPPED;
    return TCS_RESULT_OK;
}

void releaseWord(volatile uint32_t** word) {
    if (*word != nullptr) palSharedMemoryPointerRelease(const_cast<uint32_t*>(*word));
    *word = nullptr;
}

// The channels the service makes on hello: waited for within hello's own limit, counted from hello,
// while the service may be there (a service busy or paused at that moment failed the set-up after a
// few seconds); a service found gone ends the wait at once.
TcsResult openHelloChannel(FPClientSystem* system, ChannelRecord* channel, const char* name, uint32_t since) {
    for (;;) {
        const TcsResult opened = ChannelOpen(channel, name, 1);
        if (opened == TCS_RESULT_OK) return opened;
        releaseObjects(channel);
        using tov::client::detail::ServiceLook;
        if (const TcsResult end = tov::client::detail::serviceEnd(system, ServiceLook::Now); end != TCS_RESULT_OK) {
            return end;
        }
        if (palGetTickCount() - since >= kHelloWaitMs) return opened;
        if (tov::client::detail::threadCallsEnded()) return TCS_RESULT_TIMEOUT;
        palSleep(kChannelLookMs);
    }
}

// Waited for as long as it runs: the handler may be inside a callback, the caller's code, which a
// thread killed there left with its locks held for good (a callback that runs longer than the old 4 s
// lost its mutex so). Nothing of the library runs once the last release has returned, so that the
// library may be unloaded then.
void endThread(PalThreadHandle* thread) {
    if (*thread == 0) return;
    palThreadWaitFor(*thread, PAL_INFINITE);
    palThreadFree(*thread);
    *thread = 0;
}

void freeClientNode(ClientNode* node) {
    if (node->matchersLock != nullptr) palCriticalSectionFree(node->matchersLock);
    palRealFree(node);
}

}  // namespace

namespace tov::client::detail {

bool tearDownElsewhere() {
    const PalThreadHandle tearing = gTearingDown.load();
    return tearing != 0 && tearing != palCurrentThreadId();
}

TcsResult acquireProcessMutex(FPClientSystem* system, uint32_t ms, bool refused) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (refused && tearDownElsewhere()) return TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS;
        uint32_t left = ms;
        if (ms != PAL_INFINITE) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                     start).count();
            left = uint64_t(spent) >= ms ? 0 : uint32_t(ms - uint64_t(spent));
        }
        const uint32_t slice = refused && left > kMutexSliceMs ? kMutexSliceMs : left;
        const TcsResult held = palMutexAcquire(system->mutex, slice);
        if (held != TCS_RESULT_TIMEOUT || slice == left) return held;
    }
}

void deliversEvents() { tDeliversEvents = true; }
bool onEventThread() { return tDeliversEvents; }

}  // namespace tov::client::detail

extern "C" {

TcsResult tcsFPClientInitGlobalObjects(FPClientSystem* system) {
    if (system == nullptr) return TCS_RESULT_NULL_POINTER;
    if (system->clientCount > 0) return TCS_RESULT_OK;
    tov::client::detail::transportSetUpBy().take();
    zeroAllButMutex(system);
    palListInit(&system->detectData);
    palListInit(&system->eventQueue);
    palListInit(&system->clients);

    TcsResult result = tcsSafeHandlesInitialize();
    if (result == TCS_RESULT_OK) {
        _tcsImageRegisterCleanup();
        _tcsTemplateRegisterCleanups();
        PlatformContext* platform = nullptr;
        result = palSubsystemStartup(&platform, 0);
        system->platform = platform;
    }
    if (result == TCS_RESULT_OK) {
        system->serviceReady = palEventAlloc(0, 0, nullptr);
        if (system->serviceReady == nullptr) result = TCS_RESULT_EVENT_CREATION_FAILED;
    }
    if (result == TCS_RESULT_OK) result = ChannelOpen(&system->request, "CH_REQUEST", tov::client::detail::requestTries());
    if (result == TCS_RESULT_OK) tov::client::detail::transportReset(system);
    // The state word is for the calls of a transport that is up; the set-up reads none. A service that
    // keeps its objects across a clean stop leaves its word at 5, and its successor takes it back only
    // once it serves, which hello waits for: read here, it failed every set-up made meanwhile (500).
    volatile uint32_t* word = nullptr;
    if (result == TCS_RESULT_OK) result = attachStateSegment(system, &word);
    // Known before hello, so that a service that dies while hello waits for it fails the set-up at once.
    if (result == TCS_RESULT_OK) result = tov::client::detail::serviceIdentify(system);

    char outputName[32], eventName[32];
    std::snprintf(outputName, sizeof(outputName), "CH_OUTPUT%u", palCurrentProcessId());
    std::snprintf(eventName, sizeof(eventName), "CH_EVENT%u", palCurrentProcessId());
    if (result == TCS_RESULT_OK) {
        char directory[64];
        tovClientPipeDirectory(directory, sizeof(directory));
        int length = std::snprintf(system->output.path, sizeof(system->output.path), "%s%s", directory, outputName);
        if (length <= 0 || length > TOV_CHANNEL_PATH_MAX) result = TCS_RESULT_BAD_PARAM;
    }
    const uint32_t helloSent = palGetTickCount();
    if (result == TCS_RESULT_OK) {
        // The service learns the process id from hello and makes this process's two channels.
        uint32_t reply = 0;
        tov::client::detail::serviceHelloSent((std::string(outputName) + "MMF").c_str());
        result = tcsFPClientTransferCallInternal(system, TOV_FN_HELLO, nullptr, 0, &reply, sizeof(reply),
                                                 kHelloWaitMs, 1);
        if (result == TCS_RESULT_OK) tov::client::detail::serviceHelloReplied();
    }
    // The service that answered has its objects there now: what was attached may be a killed one's,
    // which its successor may replace or attach.
    if (result == TCS_RESULT_OK) {
        releaseWord(&word);
        detachStateSegment(system);
        result = attachStateSegment(system, &word);
    }
    if (result == TCS_RESULT_OK) {
        releaseObjects(&system->request);
        result = ChannelOpen(&system->request, "CH_REQUEST", 1);
    }
    if (result == TCS_RESULT_OK) result = openHelloChannel(system, &system->output, outputName, helloSent);
    // Known by the channel it made for hello, the service must still be there.
    if (result == TCS_RESULT_OK) result = tov::client::detail::serviceHelloAnswered(system);
    if (result == TCS_RESULT_OK) result = tov::client::detail::serviceEnd(system, tov::client::detail::ServiceLook::Now);
    if (result == TCS_RESULT_OK) {
        system->event.preparePipe = 1;
        result = openHelloChannel(system, &system->event, eventName, helloSent);
    }
    if (result == TCS_RESULT_OK) {
        system->handlerWake = palEventAlloc(0, 0, nullptr);
        if (system->handlerWake == nullptr) result = TCS_RESULT_EVENT_CREATION_FAILED;
    }
    // The queue and its lock exist before the listener that fills them starts.
    if (result == TCS_RESULT_OK) result = palCriticalSectionInitialize(&system->eventQueueLock);
    if (result == TCS_RESULT_OK && system->eventQueueLock == nullptr) result = TCS_RESULT_MUTEX_CREATION_FAILED;
    uint32_t threadId = 0;
    tov::client::detail::listenerGoodbyeSent(false);
    if (result == TCS_RESULT_OK) {
        tov::client::detail::listenerStarting();
        result = palThreadBegin(nullptr, tcsEventChannelListener, system, 0, &system->listener, &threadId);
    }
    if (result == TCS_RESULT_OK) {
        result = palThreadBegin(nullptr, tcsEventsHandler, system, 0, &system->handler, &threadId);
    }
    if (result == TCS_RESULT_OK) result = palCriticalSectionInitialize(&system->clientsLock);
    if (result == TCS_RESULT_OK && system->clientsLock == nullptr) result = TCS_RESULT_MUTEX_CREATION_FAILED;
    if (result != TCS_RESULT_OK) {
        // Without a goodbye (no listener yet) the service may have made this process's channels in
        // answer to hello, or may make them yet: it knows the process and answers its next hello
        // there, so they are only closed here. Removed, a hello answered late left the service
        // answering into nothing, and every later create of the process failed.
        if (system->listener == 0) {
            detachChannel(&system->output);
            detachChannel(&system->event);
        }
        releaseWord(&word);
        tcsFPClientUnInitGlobalObjects(system);
        return result;
    }

    struct {
        uint32_t result;
        uint32_t suspended;
    } state{};
    // Only an answer that says suspended marks the process so. An answer it cannot use used to leave
    // the mark set, and with waiting on every later call waited for a resume that a service that
    // is not suspended never sends; a suspended service still answers 357, which marks it then.
    // A resume that overtook the answer is newer than it: marked after it, the process stayed so.
    const uint32_t eventsBefore = tov::client::detail::suspendEventsTaken();
    if (tcsFPClientTransferCallInternal(system, TOV_FN_SUSPENDED_STATE, nullptr, 0, &state, sizeof(state), 0, 1) ==
            TCS_RESULT_OK &&
        state.result == TCS_RESULT_OK && state.suspended == 1 &&
        tov::client::detail::suspendEventsTaken() == eventsBefore) {
        tovFlagSet(&system->suspended, 1);
    }
    destroyLeftClients(system);
    __atomic_store_n(&system->state, word, __ATOMIC_RELEASE);
    return TCS_RESULT_OK;
}

TcsResult tcsFPClientUnInitGlobalObjects(FPClientSystem* system) {
    if (system == nullptr) return TCS_RESULT_NULL_POINTER;
    gTearingDown = palCurrentThreadId();
    if (system->listener != 0) {
        tov::client::detail::listenerGoodbyeSent(true);
        uint32_t reply = 0;
        TcsResult said = tcsFPClientTransferCallInternal(system, TOV_FN_GOODBYE, nullptr, 0, &reply, sizeof(reply), 0, 1);
        // The service ends the listener with event 31 in answer to goodbye; one that did not hear
        // goodbye never will, so the listener is told directly.
        if (said != TCS_RESULT_OK) tovFlagSet(&system->listenerStop, 1);
        // So is a listener whose 31 never came, once the wait for it is over: it hears that within a
        // slice of its reads (a kill left its buffer behind).
        if (palThreadWaitFor(system->listener, kListenerEndMs) != TCS_RESULT_OK) tovFlagSet(&system->listenerStop, 1);
    }
    endThread(&system->listener);
    // A request whose call gave up had its rest written meanwhile while goodbye waited for its turn;
    // what is left of it now is given up (the service drops a request cut short).
    tov::client::pipeEndRest();
    if (system->handler != 0) {
        tovFlagSet(&system->handlerStop, 1);
        palEventSet(system->handlerWake);
        endThread(&system->handler);
    }
    tov::client::detail::readyThreadsEnd();
    if (system->handlerWake != nullptr) palEventFree(system->handlerWake);
    if (system->serviceReady != nullptr) palEventFree(system->serviceReady);
    if (system->eventQueue.next != nullptr) {
        while (!palListIsEmpty(&system->eventQueue)) {
            PalListEntry* entry = system->eventQueue.next;
            palListRemove(entry);
            auto* node = PAL_LIST_RECORD(entry, QueuedEvent, link);
            palRealFree(node->payload);
            palRealFree(node);
        }
    }
    if (system->eventQueueLock != nullptr) palCriticalSectionFree(system->eventQueueLock);
    if (system->detectData.next != nullptr) tcsFPClientUnInitDetectDataList(system);
    tov::client::detail::callbackForgetAll();
    // What the clients left at the service belong to, for the next set-up: kept where the library's
    // unload does not lose them (a framework may unload it now, and load it again for its next use).
    if (!leftClients().handles.empty()) {
        leftClients().service = tov::client::detail::serviceHeld();
        leftClients().started = pal::detail::processStartTime(leftClients().service);
        if (tov::client::detail::keepLeftClients(leftClients())) leftClients() = LeftClients{};
    }
    detachChannel(&system->request);
    // A service that was sent no goodbye and may live (the transport ended on its stopped word, or on a
    // guess) still knows the process, and may answer its next hello on the channels it made for it: they
    // stay at their names, only closed here, as after a set-up that failed. Removed, that answer went
    // into a FIFO nobody could open again, and the process could not set up until the service ended.
    if (tov::client::detail::goodbyeSent() || tov::client::detail::serviceKnownGone()) {
        ChannelDestroy(&system->output);
        ChannelDestroy(&system->event);
    } else {
        detachChannel(&system->output);
        detachChannel(&system->event);
    }
    if (system->clients.next != nullptr) {
        while (!palListIsEmpty(&system->clients)) {
            PalListEntry* entry = system->clients.next;
            palListRemove(entry);
            freeClientNode(PAL_LIST_RECORD(entry, ClientNode, link));
        }
    }
    if (system->clientsLock != nullptr) palCriticalSectionFree(system->clientsLock);
    detachStateSegment(system);
    if (system->platform != nullptr) palSubsystemShutdown(static_cast<PlatformContext*>(system->platform));
    zeroAllButMutex(system);
    tov::client::detail::transportReset(system);
    tov::client::detail::serviceForget();
    const TcsResult released = tcsSafeHandlesUnInitialize();
    tov::client::detail::transportSetUpBy().drop();
    gTearingDown = 0;
    return released;
}

TcsResult tcsClientCreate(TcsHandle* outClient) {
    if (outClient == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    // A forked child's copy of its parent's transport is not its own to set up over: its mutex may be
    // held by a thread the child does not have, and its threads are not there.
    if (tov::client::detail::transportInherited()) return TCS_RESULT_INVALID_HANDLE;
    FPClientSystem* system = &gClientSystem;
    {
        std::lock_guard<std::mutex> hold(gMutexCreation);
        if (system->mutex == nullptr) system->mutex = palMutexAlloc(nullptr, 0);
        if (system->mutex == nullptr) return TCS_RESULT_MUTEX_CREATION_FAILED;
    }
    // A thread of the program's own waits for a tear-down and sets up anew; a callback that the
    // tear-down waits for is refused.
    TcsResult held = tov::client::detail::acquireProcessMutex(system, tov::client::detail::mutexWaitMs(),
                                                              tov::client::detail::onEventThread());
    if (held != TCS_RESULT_OK) return held;
    if (system->clientCount == 0) {
        TcsResult result = tcsFPClientInitGlobalObjects(system);
        if (result != TCS_RESULT_OK) {
            palMutexRelease(system->mutex);
            return result;
        }
    }
    system->clientCount += 1;

    struct {
        uint32_t result;
        uint32_t pad;
        uint64_t client;
    } reply{};
    static_assert(sizeof(reply) == 16);
    TcsResult result = tcsFPClientTransferCall(system, TOV_FN_CLIENT_CREATE, nullptr, 0, &reply, sizeof(reply), 0, 1);
    if (result == TCS_RESULT_OK) result = reply.result;
    // A success without a client (a reply cut short) made a client no one could destroy.
    if (result == TCS_RESULT_OK && reply.client == 0) result = TCS_RESULT_SERVICE;
    auto* node = result == TCS_RESULT_OK ? static_cast<ClientNode*>(palRealMalloc(sizeof(ClientNode))) : nullptr;
    if (result == TCS_RESULT_OK && node == nullptr) result = TCS_RESULT_OUT_OF_MEMORY;
    if (result != TCS_RESULT_OK) {
        // No client came of it, so it does not count: counted, it kept the transport up for the
        // rest of the process, with no handle whose destruction could take it down.
        *outClient = 0;
        system->clientCount -= 1;
        if (system->clientCount == 0) tcsFPClientUnInitGlobalObjects(system);
        palMutexRelease(system->mutex);
        return result;
    }
    std::memset(node, 0, sizeof(*node));
    node->client = reply.client;
    palListInit(&node->matchers);
    palCriticalSectionInitialize(&node->matchersLock);
    palCriticalSectionAcquire(system->clientsLock);
    palListInsertTail(&system->clients, &node->link);
    palCriticalSectionRelease(system->clientsLock);
    *outClient = reply.client;
    palMutexRelease(system->mutex);
    return TCS_RESULT_OK;
}

TcsResult tcsClientDestroy(TcsHandle client) {
    FPClientSystem* system = &gClientSystem;
    if (client == 0 || system->mutex == nullptr) return TCS_RESULT_OK;
    // A forked child releases nothing of its parent's (it went on sending under its own pid, waited for
    // threads it does not have and freed the parent's records): the child has no client of its own.
    if (tov::client::detail::transportInherited()) return TCS_RESULT_OK;
    const TcsResult held = tov::client::detail::acquireProcessMutex(system, tov::client::detail::mutexWaitMs(),
                                                                    tov::client::detail::onEventThread());
    if (held == TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS) return held;
    if (held != TCS_RESULT_OK) return TCS_RESULT_OK;
    // A process whose clients are all gone has no transport to send on.
    if (system->clientCount == 0) {
        palMutexRelease(system->mutex);
        return TCS_RESULT_OK;
    }
    // The last client takes the transport's threads with it, the one running this callback among
    // them, which cannot wait for itself: refused, and nothing changes (destroyed once the callback
    // has returned, it goes as any other).
    if (system->clientCount == 1 && tov::client::detail::onEventThread()) {
        palMutexRelease(system->mutex);
        return TCS_RESULT_CLIENT_DESTROY_FAILED;
    }
    uint64_t request = client;
    uint32_t reply = 0;
    TcsResult result =
        tcsFPClientTransferCall(system, TOV_FN_CLIENT_DESTROY, &request, sizeof(request), &reply, sizeof(reply), 0, 1);
    // Not sent to a service that may still hold the client (it said stopped, nobody read its FIFO, a
    // guess found it gone): destroyed at the next set-up on it. One sent is the service's to destroy,
    // and its handle may be another client's by then.
    if (result != TCS_RESULT_OK && !tov::client::detail::lastRequestSent() &&
        !tov::client::detail::serviceKnownGone()) {
        leftClients().handles.push_back(client);
    }
    if (result == TCS_RESULT_OK) result = reply;
    if (result == TCS_RESULT_OK) {
        palCriticalSectionAcquire(system->clientsLock);
        PalListEntry* entry = system->clients.next;
        while (entry != &system->clients) {
            PalListEntry* next = entry->next;
            auto* node = PAL_LIST_RECORD(entry, ClientNode, link);
            if (node->client == client) {
                palListRemove(entry);
                freeClientNode(node);
            }
            entry = next;
        }
        palCriticalSectionRelease(system->clientsLock);
    }
    system->clientCount -= 1;
    if (system->clientCount == 0) tcsFPClientUnInitGlobalObjects(system);
    palMutexRelease(system->mutex);
    return result;
}

}  // extern "C"
