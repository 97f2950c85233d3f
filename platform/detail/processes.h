// What /proc tells of another process: when it started and whether it is on its way out.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace pal::detail {

// When the process with the pid started (clock ticks since boot, field 22 of /proc/<pid>/stat): with
// the pid, an identity no later process has. 0 when there is no such process.
uint64_t processStartTime(pid_t pid);

// Whether the process with the pid is gone or on its way out: a zombie, exiting, or killed (SIGKILL
// stays pending in its shared set until the last thread is reaped, so a killed process that has not
// yet closed its files is seen as one). Read in that order of its end, from the earliest state on,
// so that no state is missed between two reads.
bool processEnding(pid_t pid);

// "<pid> <start time>" of this process: what its ready file says, so that a reader can tell it from
// the one a killed process left.
std::string ownIdentity();

// Whether text (as ownIdentity makes it) names a process that runs now: that pid, started then, and
// not on its way out.
bool identityRuns(const std::string& text);

}  // namespace pal::detail
