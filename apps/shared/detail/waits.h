// Waits of the client library that tests may shorten.
#pragma once

#include <stdint.h>

namespace tov::client::detail {

uint32_t mutexWaitMs();
uint32_t requestTries();
// How long a reply or an event that has begun may pause: a peer writes each whole, so a longer pause
// means its length claimed more than it sent.
uint32_t stallMs();

}  // namespace tov::client::detail
