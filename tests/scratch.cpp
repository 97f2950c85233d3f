// Linked into every test binary: the process's scratch folder (tests/scratch.h), made before the first
// test and named to GoogleTest's TempDir() (TEST_TMPDIR) and to the test binaries the tests start.
#include "tests/scratch.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovtest {
namespace {

namespace fs = std::filesystem;

// The folder in use, for the test binaries a test starts: they make none of their own.
constexpr const char* kMark = "TOV_TEST_SCRATCH";
// The user's folder of the processes' folders, the user's id appended; another in its place where
// this names one (a test of the run's clean-up, which no other run's clean-up may reach).
constexpr const char* kUsers = "/tmp/tovt";
constexpr const char* kFolders = "TOV_TEST_SCRATCH_FOLDERS";

// Set once, before the first test: a crash's handler reads them, and may not allocate.
char gRoot[128];
char gUsers[128];  // the user's folder it lies in, where it does
pid_t gOwner = 0;  // the process that made the folder, which alone removes it (not a forked child's exit)
// The folder open, under a shared lock for this process's life and its forked children's (closed at an
// exec): the kernel lets it go as the last of them ends, in whatever pid namespace, so that the run's
// clean-up, which removes only a folder whose lock it can take, never removes a live process's.
int gLock = -1;
std::atomic<bool> gRemoved{false};

// The user's folder of scratch folders; one at the name that is not this user's own folder (a link,
// another user's) is passed over.
bool ownFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat found {};
    return ::lstat(path.c_str(), &found) == 0 && S_ISDIR(found.st_mode) && found.st_uid == ::geteuid();
}

// A sandbox's overlay leaves a work folder that no one may enter, where the owner is not root.
void openUp(const fs::path& folder) {
    std::error_code error;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) openUp(it->path());
    }
}

void removeTree(const std::string& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (!error) return;
    openUp(path);
    fs::remove_all(path, error);
}

// Opens the folder and takes its shared lock; false where a clean-up holds it (and removes it) or
// removed it before the lock was taken.
bool hold(const char* path, bool own) {
    const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    struct stat opened {}, named {};
    if (::flock(folder, LOCK_SH | LOCK_NB) == 0 && ::fstat(folder, &opened) == 0 && ::stat(path, &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        gLock = folder;
        return true;
    }
    ::close(folder);
    // A starter's folder is used locked or not: its starter made it and holds it.
    return !own;
}

std::string make() {
    const char* given = std::getenv(kMark);
    if (given != nullptr && *given != '\0' && std::strlen(given) < sizeof gRoot) {
        std::strcpy(gRoot, given);
        // Held too, so that it outlives a starter killed outright while this process runs.
        hold(gRoot, false);
        return gRoot;
    }
    // A name no other process can have while the folder is there, in this pid namespace or another
    // (a pid, which another pid namespace hands out again, named a live process's folder there);
    // six characters, as a pid's were.
    const char* folders = std::getenv(kFolders);
    const std::string users = folders != nullptr && *folders != '\0' ? std::string(folders)
                                                                      : std::string(kUsers) + std::to_string(::geteuid());
    std::string root;
    // The last process that leaves the user's folder removes it, maybe between these two makes.
    for (int attempt = 0; attempt < 100 && root.empty() && ownFolder(users); ++attempt) {
        std::string name = users + "/XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) continue;
        // Readable by all, as before (mkdtemp makes it the owner's alone): processes of another user
        // that a test starts read what it leaves there.
        ::chmod(name.c_str(), 0755);
        if (hold(name.c_str(), true)) root = name;
    }
    if (!root.empty() && users.size() < sizeof gUsers) std::strcpy(gUsers, users.c_str());
    if (root.empty()) {
        char pattern[] = "/tmp/tovtXXXXXX";
        if (::mkdtemp(pattern) != nullptr) root = pattern;
    }
    if (root.empty() || root.size() >= sizeof gRoot) {
        std::fprintf(stderr, "no scratch folder could be made in /tmp: %s\n", std::strerror(errno));
        std::abort();
    }
    std::strcpy(gRoot, root.c_str());
    gOwner = ::getpid();
    ::setenv(kMark, gRoot, 1);
    ::setenv("TEST_TMPDIR", gRoot, 1);
    std::atexit(removeScratch);
    return root;
}

[[maybe_unused]] const bool gMade = !scratchRoot().empty();

}  // namespace

const std::string& scratchRoot() {
    static const std::string root = make();
    return root;
}

std::string scratchPath(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    // A process in another's folder (a test binary a test started, a forked child) names its pid too.
    const std::string own = gOwner == ::getpid() ? "" : std::to_string(::getpid()) + "_";
    return scratchRoot() + "/" + tag + own + std::to_string(counter++);
}

std::string scratchFolder(const std::string& tag) {
    for (;;) {
        const std::string path = scratchPath(tag);
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST) return "";
    }
}

void removeScratch() {
    if (gOwner != ::getpid() || gRemoved.exchange(true)) return;
    removeTree(gRoot);
    // The user's folder too, when this was the last process in it.
    if (gUsers[0] != '\0') ::rmdir(gUsers);
}

void removeScratchFromSignal() {
    if (gOwner != ::getpid() || gRemoved.exchange(true)) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c",
                "chmod -R u+rwx \"$0\" 2>/dev/null; rm -rf \"$0\"; [ -z \"$1\" ] || rmdir \"$1\" 2>/dev/null", gRoot,
                gUsers, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
}

}  // namespace tovtest
