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

// At set-up, once the request channel and the state segment are attached: what is known before hello,
// at no cost (the state segment's maker, where it is named as the service, runs and may hold the
// request FIFO, is watched while hello waits). Not 0 (209) when the service lives in another pid
// namespace than this process, where this process's pid names another process (said in the system
// log). The verdict starts afresh.
TcsResult serviceIdentify(FPClientSystem* system);
// Hello goes: a wait for its answer past its first second picks the process to watch by one look at
// every process named as the service. The process's output segment (its name) is looked at as it is
// before the service hears hello.
void serviceHelloSent(const char* outputSegment);
// Hello's answer came: the process that attached the output segment for it since is likely the service.
// Called before this process attaches the segment.
void serviceHelloReplied();
// Hello was answered and the output channel is open: the service is the process that made that
// channel (surely where it holds this process's FIFOs), else, as a guess, the one that attached it for
// hello, else the one chosen by a look at every process named as the service (made once a set-up).
// Whether another process has the channel's segment attached is noted. Not 0 (209) for a service in
// another pid namespace.
TcsResult serviceHelloAnswered(FPClientSystem* system);
// The request FIFO's writing end, once a request went through it: a copy is kept to see whether anyone
// reads the FIFO. Called where no write is under way.
void serviceWatchRequestWriter(int descriptor);
// The process held for the service while it runs (0 where none is).
pid_t serviceHeld();
// Whether the service was found gone by its process's end, or by no process that may be it left: not
// by a guess that may be wrong while it lives.
bool serviceKnownGone();
// At tear-down: nothing is watched, and calls are not failed any more.
void serviceForget();

// Whether a process named as the service runs (other than this one), as pidof finds it: one pass that
// stops at the first.
bool serviceRuns();
// Whether the service's ready file opens (not missing, a link, not a regular file, nor another user's):
// what the framework's wait and tfs_dev_init ask, whatever it holds and whenever it was written. (A file
// a killed service left counts too: the set-up then meets the service coming up, or its absence, at
// hello.)
bool serviceReadyFileOpens();

}  // namespace tov::client::detail
