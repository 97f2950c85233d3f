// Which service the transport talks to, and whether it is still there: facts a restart cannot reuse.
#pragma once

#include "apps/shared/client.h"

namespace tov::client::detail {

// At set-up, once the request channel and the state segment are attached: the service is the process
// that made the state segment, held by a process descriptor when it is a live process named as the
// service is ("tcsFPService"); otherwise (not visible in this pid namespace, not named so, this very
// process) by the segment and the request FIFO alone. The verdict starts afresh.
void serviceIdentify(FPClientSystem* system);
// At set-up, once hello was answered: 0 when the service identified is still the one there (it may
// have been replaced meanwhile), else the result the set-up fails with.
TcsResult serviceConfirm(FPClientSystem* system);
// At tear-down: nothing is watched, and calls are not failed any more.
void serviceForget();

// 0 while the service may be there; once found gone the result every call fails with (500 for a
// service that said it stopped, 209 for one that ended or was replaced), which stays. Looking
// costs a few system calls: a waiting call looks every slice of its wait.
TcsResult serviceVerdict(FPClientSystem* system);
// One look at the facts that tells nobody (a write waiting for the request FIFO asks so).
TcsResult serviceLook();
// The verdict found so far, without looking.
TcsResult serviceDeadResult();

}  // namespace tov::client::detail
