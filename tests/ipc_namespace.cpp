// Linked into every test binary: as root, the test process and what it starts get an IPC namespace of
// their own. System V keys come from the 16 low bits of a key file's inode (ftok), which a busy suite
// wraps round within seconds on /tmp, so two tests' objects could meet under one key: a fresh segment
// made by one removed the other's, and one attached by a service that attaches what it finds was the
// other's (of another size, so the attach failed). Without the right to it, the machine's is kept.
//
// A test binary that a test starts (a client process of the service it runs) stays in its starter's
// namespace, told by the mark its starter leaves in the environment: one of its own made it a client of
// System V objects nobody else saw, and the request numbers that tell the service where a killed
// writer's request ends were never seen by the service (the next process's hello was read as the rest).
#include <cstdlib>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr const char* kMark = "TOV_TEST_OWN_IPC";

[[maybe_unused]] const bool gOwnIpc = [] {
    if (geteuid() != 0 || std::getenv(kMark) != nullptr || unshare(CLONE_NEWIPC) != 0) return false;
    setenv(kMark, "1", 1);
    return true;
}();

}  // namespace
