// The transport's end as the other threads meet it: a tear-down under way, the threads that deliver
// events (which it waits for), and a transport that a forked child copied from its parent.
#pragma once

#include "apps/shared/client.h"
#include "apps/shared/process_mark.h"

namespace tov::client::detail {

// The transport this process holds was set up by another process: this one is a child forked from it
// since, with copies of its records and none of its threads. Nothing of it is this process's to use,
// free or wait for: calls on it fail at once (TCS_RESULT_INVALID_HANDLE, as without a transport).
bool transportInherited();
// The mark the transport's set-up takes and its tear-down drops.
ProcessMark& transportSetUpBy();

// The process mutex, for a call, a create or a destroy, within ms. While the last destroy tears the
// transport down on another thread (holding the mutex, and waiting for the callback that runs), the
// thread gets TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS at once when `refused`, also once it waits here
// already: a callback's call would otherwise wait for the tear-down that waits for the callback.
TcsResult acquireProcessMutex(FPClientSystem* system, uint32_t ms, bool refused);
// Whether a call of this thread meets a tear-down on another thread now.
bool tearDownElsewhere();

// The calling thread delivers events to callbacks (the events handler, a sensor-ready thread).
void deliversEvents();
bool onEventThread();

// The sensor-ready threads end: the events still waiting for them are dropped undelivered, and each is
// waited for, as long as the callback it runs takes.
void readyThreadsEnd();

}  // namespace tov::client::detail
