// Linked into every test binary: the test process and what it starts get an IPC namespace of their
// own. System V keys come from the 16 low bits of a key file's inode (ftok), which a busy suite wraps
// round within seconds on /tmp, so two tests' objects could meet under one key: a fresh segment made by
// one removed the other's, and one attached by a service that attaches what it finds was the other's
// (of another size, so the attach failed). An ordinary user gets one through a user namespace of the
// process's own, its user and group mapped to themselves, and gives up the rights it has there at
// once: the tests run as that user does. Where the machine refuses it, the machine's is kept.
//
// A test binary that a test starts (a client process of the service it runs) stays in its starter's
// namespace, told by the mark its starter leaves in the environment: one of its own made it a client of
// System V objects nobody else saw, and the request numbers that tell the service where a killed
// writer's request ends were never seen by the service (the next process's hello was read as the rest).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char* kMark = "TOV_TEST_OWN_IPC";

bool writeWhole(const char* path, const std::string& text) {
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    const bool written = file >= 0 && write(file, text.data(), text.size()) == ssize_t(text.size());
    if (file >= 0) close(file);
    return written;
}

bool ownIpcAsUser() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // Before any thread starts (a sanitizer's may have: then the machine's is kept).
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) return false;
    if (!writeWhole("/proc/self/setgroups", "deny") ||
        !writeWhole("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeWhole("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        // Unmapped, the process could make no file: no test would run as its user.
        std::fprintf(stderr, "a user namespace was made, but its user could not be mapped: %s\n", std::strerror(errno));
        std::_Exit(1);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0) {
        std::fprintf(stderr, "the rights of its own user namespace could not be given up: %s\n", std::strerror(errno));
        std::_Exit(1);
    }
    return true;
}

[[maybe_unused]] const bool gOwnIpc = [] {
    if (std::getenv(kMark) != nullptr) return false;
    if (geteuid() == 0 ? unshare(CLONE_NEWIPC) != 0 : !ownIpcAsUser()) return false;
    setenv(kMark, "1", 1);
    return true;
}();

}  // namespace
