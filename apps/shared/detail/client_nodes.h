// The library's own list of live clients, one node per client handle the service issued.
#pragma once

#include "platform/list.h"
#include "platform/threads.h"

#include <stdint.h>

namespace tov::client::detail {

struct ClientNode {
    PalListEntry link;
    uint64_t client;
    PalListEntry matchers;  // in-process matchers of the client
    PalMutexHandle matchersLock;
};
static_assert(sizeof(ClientNode) == 48);

}  // namespace tov::client::detail

#include "apps/shared/client.h"

namespace tov::client::detail {

// An event read by the listener and waiting for the handler.
struct QueuedEvent {
    PalListEntry link;
    EventChannelHeader header;
    void* payload;  // owned, or NULL
    uint32_t kept;  // what the listener counted it as against its bound (0: the transport queued it)
};

// Goodbye is on its way: only now does event 31 end the listener (a stray one ended it for good).
void listenerGoodbyeSent(bool sent);
// A listener is about to start after hello: nothing of the last transport's queue is counted against
// what it keeps for slow callbacks.
void listenerStarting();
// How many suspend and resume events (34, 35) the handler has taken: an answer about the suspended
// state counts only when none came while it was on its way, as they are newer.
uint32_t suspendEventsTaken();
// What the listener held after its last look at the stream: bytes not yet taken as events, and
// whether it was in step (for a report on a stalled process).
void listenerState(uint32_t* buffered, bool* inStep);
// What the listener keeps for a slow callback: events queued for the handler and sensor-ready events
// waiting for their callback, their bytes, and whether the listener waits for room now (it reads
// nothing meanwhile, and the service's writes wait).
struct KeptEvents {
    uint32_t count;
    uint64_t bytes;
    bool heldBack;
};
KeptEvents eventsKept();

// A transport set up anew, or torn down: nothing is owed to it.
void transportReset(FPClientSystem* system);
// Whether the transport's goodbye went to the service (whether or not its answer came).
bool goodbyeSent();
// True when a packed image of the service lies wholly within length bytes.
bool packedImageFits(const uint8_t* packed, uint32_t length);

}  // namespace tov::client::detail
