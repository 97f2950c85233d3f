// Test seams of the client library: pipe directory, and waits shortened so tests stay fast.
#pragma once

#include "apps/shared/pipes.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// mutexMs replaces the 8000 ms wait for the process mutex; requestTries the 1000 tries at the
// request channel's objects during set-up; 0 restores either.
void tovClientTestSetWaits(uint32_t mutexMs, uint32_t requestTries);
// Replaces the 3000 ms that a reply or an event, once begun, may pause before the rest of it is
// given up as never coming; 0 restores it.
void tovClientTestSetStallMs(uint32_t ms);
// Replaces the 60000 ms that identify and verify wait for their outcome's event once nothing of
// the operation is being delivered; 0 restores it.
void tovClientTestSetOutcomeWaitMs(uint32_t ms);

// Replaces the bound of what the listener keeps for slow callbacks (16 MiB in 1024 events, four times
// that while a call waits for its reply); 0 restores either.
void tovClientTestSetEventBounds(uint32_t bytes, uint32_t count);

// While held, an events listener that starts waits before it opens its event channel, as one a
// loaded machine runs late; false lets it go on.
void tovClientTestHoldListener(bool held);

// The name the service's process is looked for by, in place of "tcsFPService" (a string that lives on);
// NULL restores it. A name no process has keeps the machine's other processes out of a test's looks.
void tovClientTestSetServiceName(const char* name);

#ifdef __cplusplus
}
#endif
