// Linked into every test binary: as root, the test process and what it starts get an IPC namespace of
// their own. System V keys come from the 16 low bits of a key file's inode (ftok), which a busy suite
// wraps round within seconds on /tmp, so two tests' objects could meet under one key: a fresh segment
// made by one removed the other's, and one attached by a service that attaches what it finds was the
// other's (of another size, so the attach failed). Without the right to it, the machine's is kept.
#include <sched.h>
#include <unistd.h>

namespace {

[[maybe_unused]] const bool gOwnIpc = [] { return geteuid() == 0 && unshare(CLONE_NEWIPC) == 0; }();

}  // namespace
