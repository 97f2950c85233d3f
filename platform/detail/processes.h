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

// "<pid> <start time>" of this process: what the stand-in service writes into its ready file.
std::string ownIdentity();

// Whether the process goes by the name as pidof finds it: its name, or its first argument's last
// component.
bool namedAs(pid_t pid, const char* name);

// A process as one look at /proc saw it: its pid and its start (clock ticks since boot).
struct ProcessSeen {
    pid_t pid;
    uint64_t start;
};

// The processes named so that are not on their way out (a zombie a slow parent has not reaped is not
// a process that runs), the earliest started first. One look: a read of each process's stat file
// (and of its command line where its name is another).
std::vector<ProcessSeen> processesSeenNamed(const char* name);
std::vector<pid_t> processesNamed(const char* name);
// Whether a process named so, other than `except`, runs: the look stops at the first one, as pidof's
// one pass does.
bool processNamedRuns(const char* name, pid_t except);

// What /proc tells, or Unknown where it cannot be read (another user's process, or one not dumpable,
// to a process without the right to trace it).
enum class Fact { Yes, No, Unknown };

struct FileId {
    dev_t device;
    ino_t inode;
};

// Whether the process holds each of the files open: one look at its descriptors. Unknown for each file
// not found among them where a descriptor could not be followed, or none could be listed; No for a
// process that is gone.
std::vector<Fact> holdsOpen(pid_t pid, const std::vector<FileId>& files);
Fact holdsOpen(pid_t pid, dev_t device, ino_t inode);

// Whether the process maps any of the System V segments of these ids of this IPC namespace (a process
// of another one maps none of them): one look at its mappings, Unknown where they cannot be read.
Fact mapsSegments(pid_t pid, const std::vector<int>& ids);

// Whether the process lives in this process's pid namespace.
Fact inOwnPidNamespace(pid_t pid);
// Whether the process lives in this process's IPC namespace.
Fact inOwnIpcNamespace(pid_t pid);

}  // namespace pal::detail
