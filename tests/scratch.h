// A test process's scratch folder: every file and folder a test makes outside the checkout lies in it
// (GoogleTest's TempDir() too), and the process removes it when it ends, passed, failed, at its limit
// or crashed; what a process killed outright leaves, the run's last test removes
// (tests/scripts/remove_scratch.sh), once no process holds the folder's lock. Short, as the pipe names
// made in it must fit the channels' 44 characters: "/tmp/tovt<uid>/<six characters>".
#pragma once

#include <string>

namespace tovtest {

// The folder, made at the process's start. A test binary that a test starts (a client process of its
// own, the test run again in a namespace) uses its starter's, which the starter removes.
const std::string& scratchRoot();

// A path of its own in it, not yet made: "<root>/<tag><n>" (with the pid after the tag in a process
// that uses its starter's folder).
std::string scratchPath(const std::string& tag);

// A folder of its own in it, made (empty when it could not be).
std::string scratchFolder(const std::string& tag);

// Removes the folder now, once, where this process made it: at the test's limit, before the process
// ends. Safe in a signal handler only as removeScratchFromSignal.
void removeScratch();
void removeScratchFromSignal();

}  // namespace tovtest
