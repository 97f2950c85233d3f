// Waits of the client library that tests may shorten.
#pragma once

#include <stdint.h>

namespace tov::client::detail {

uint32_t mutexWaitMs();
uint32_t requestTries();
// How long a reply or an event that has begun may pause: a peer writes each whole, so a longer pause
// means its length claimed more than it sent.
uint32_t stallMs();
// Whether the calling thread's calls were ended (tovClientThreadCallsEndWhen: its caller's release).
// Asked on the call's own thread by each of its waits but two: a request begun is written whole (the
// service reads a request whole), and a reply begun is read whole.
bool threadCallsEnded();

}  // namespace tov::client::detail
