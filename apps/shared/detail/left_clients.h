// Clients whose destroy did not reach a service that may still hold them, kept for the process's next
// set-up where an unload of the library does not lose them.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace tov::client::detail {

struct LeftClients {
    std::vector<uint64_t> handles;
    pid_t service = 0;      // the service's process they were left with
    uint64_t started = 0;   // and its start, in clock ticks since boot as /proc gives it
};

// Kept in a memory file of the process's own (closed on exec), one at a time, until a set-up takes it:
// a framework may unload the library between a release and its next set-up, and what the library
// holds in memory goes with it. False where the file cannot be made.
bool keepLeftClients(const LeftClients& left);
// What this process kept, taken (empty where nothing was); its file is closed, and so is a forked
// child's copy of its parent's, which names another process.
LeftClients takeLeftClients();

}  // namespace tov::client::detail
