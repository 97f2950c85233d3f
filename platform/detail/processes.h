// What /proc tells of another process: when it started and whether it is on its way out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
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

// What a text tells of the process it names, where it names one ("<pid> <start time>", as ownIdentity
// makes it): Nobody for any other text; Ended for a pid that is gone or on its way out, or taken by
// another process since: one started at another time, where start times compare (the same time
// namespace), else one not named `name`; Runs otherwise. A start time is shown as the reader's time
// namespace sees it: a process in a time namespace of its own (a restored container's) writes one that
// reads differently here.
enum class Named { Nobody, Runs, Ended };
Named identityState(const std::string& text, const char* name, pid_t* pid = nullptr);

// Whether the process goes by the name as pidof finds it: its name, or its first argument's last
// component.
bool namedAs(pid_t pid, const char* name);

// The processes named so that are not on their way out (a zombie a slow parent has not reaped is not
// a process that runs), the earliest started first.
std::vector<pid_t> processesNamed(const char* name);

// What /proc tells, or Unknown where it cannot be read (another user's process).
enum class Fact { Yes, No, Unknown };

// Whether the process holds the file (device and inode) open.
Fact holdsOpen(pid_t pid, dev_t device, ino_t inode);

// Whether the process lives in this process's pid namespace.
Fact inOwnPidNamespace(pid_t pid);

}  // namespace pal::detail
