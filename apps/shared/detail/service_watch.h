// Which service the transport talks to, and whether it can still answer: the one place that tells
// what ends a call on the service's account.
#pragma once

#include "apps/shared/client.h"

namespace tov::client::detail {

// What an answer may cost.
enum class ServiceLook {
    Known,   // what was found so far, and the state word: no system call (every call before it sends)
    Now,     // one look at the facts (a call while it waits, the listener in its quiet times, a FIFO
             // whose writer closed it)
    AWhile,  // looks again for a second while nothing tells (the event FIFO's end: a dying process
             // closes its descriptors one by one)
};

// Whether the service this transport set up with can still answer: 0 while it may; else what every
// call fails with from then on until tear-down, 500 once its state word says it stopped, 209 once it
// ended or was replaced. With the transport's record, its state word is read and every capture still
// waiting gets its completion with that result (once); a thread that may outlive the transport (a
// request's rest being written) passes none.
TcsResult serviceEnd(FPClientSystem* system, ServiceLook look);

// At set-up, once the request channel and the state segment are attached, and again once hello was
// answered: which process is the service, chosen by facts (which process named as the service holds
// the request FIFO open, then the ready file's pid and the state segment's maker among those), and held
// by a process descriptor. Not 0 (209) when the service lives in another pid namespace than this
// process, where this process's pid names another process (said in the system log); the verdict
// starts afresh.
TcsResult serviceIdentify(FPClientSystem* system);
// At tear-down: nothing is watched, and calls are not failed any more.
void serviceForget();

}  // namespace tov::client::detail
