// Which process set a record up, told by two facts: the process id, and the forks counted in the
// children since. Each covers what the other cannot: a fork made without the C library's fork (no
// handlers run) still gives the child a pid of its own, and a descendant given the pid of an ancestor
// that set up and ended (the ids wrapped) still counts its fork.

#include "apps/shared/process_mark.h"
#include "apps/shared/detail/teardown.h"

#include <pthread.h>
#include <unistd.h>

namespace tov::client {
namespace {

std::atomic<uint32_t> gForks{0};

void countFork() { gForks.fetch_add(1, std::memory_order_relaxed); }

// Registered as the library is loaded; unloading it takes the handler away again.
[[maybe_unused]] const int gCounting = pthread_atfork(nullptr, nullptr, countFork);

}  // namespace

void ProcessMark::take() {
    forks_.store(gForks.load(std::memory_order_relaxed), std::memory_order_relaxed);
    process_.store(getpid(), std::memory_order_release);
}

void ProcessMark::drop() { process_.store(0, std::memory_order_release); }

bool ProcessMark::inherited() const {
    const pid_t process = process_.load(std::memory_order_acquire);
    if (process == 0) return false;
    return process != getpid() || forks_.load(std::memory_order_relaxed) != gForks.load(std::memory_order_relaxed);
}

}  // namespace tov::client

namespace tov::client::detail {

// Kept apart from the set-up, so that what consults it (the callback registry) needs nothing else.
ProcessMark& transportSetUpBy() {
    static ProcessMark mark;
    return mark;
}

bool transportInherited() { return transportSetUpBy().inherited(); }

}  // namespace tov::client::detail
