// Which process set a record up: a child forked from it since holds copies of the record and none of
// the threads that serve it, while the parent goes on using the original.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/types.h>

namespace tov::client {

class ProcessMark {
public:
    // Set up by this process, now.
    void take();
    void drop();
    // Set up, and not by this process: it is a child forked since, whose copy is its parent's.
    bool inherited() const;

private:
    std::atomic<pid_t> process_{0};
    std::atomic<uint32_t> forks_{0};
};

}  // namespace tov::client
