// Key files of the named System V objects: shared by events, semaphores and shared memory.
#pragma once

#include <string>
#include <sys/types.h>

struct stat;

struct PalSharedObject;

namespace pal::detail {

// The key-file prefix, "/tmp/tcsSemKey_" unless a test has set its own.
std::string ipcKeyPrefix();

// An open key file and the System V key made from it as ftok(path, 1) makes it.
struct KeyFile {
    std::string path;
    int descriptor = -1;
    key_t key = -1;
    dev_t device = 0;  // the file the descriptor holds, so that removal unlinks only that one
    ino_t inode = 0;
    bool made = false;  // this open created the file (another process's stays when the object fails)
};

// Opens or creates prefix + name (mode 0600, write-only) without following a link; for a NULL name
// a unique path made by mkstemp from prefix + "XXXXXX". An existing file is taken only when it is a
// regular file with one link, owned by this user or root. False when any step fails or the file is
// refused; nothing is left behind then (a refused file is someone else's and stays).
bool openKeyFile(const char* name, KeyFile* out);
// Closes the key file and unlinks it while the path still names that file.
void removeKeyFile(KeyFile* keyFile);
// Closes the key file only: the file stays for the other processes that use the object.
void closeKeyFile(KeyFile* keyFile);
// For an object that could not be made: removes the key file when this open created it, else
// only closes it (an opener that failed removed the service's file, and no process found the
// object again until the service restarted).
void discardKeyFile(KeyFile* keyFile);

// True when path names (without following a link) a regular file owned by this user or root: what
// the library may take a file under the prefix for (the service's ready file, a key file).
bool keyFileTrusted(const std::string& path);
// True for an owner this process may take a shared file or object from: itself or root.
bool trustedOwner(uid_t owner);
// Whether the service's ready file, prefix + "ServiceReady" (beside the key files, so that tests that
// move those move it too), opens as a regular file of this user's or root's: never a link, nor a FIFO
// (which an open would block on). What it holds is the service's own; *status is the file's.
bool readyFileOpens(struct stat* status);

// The System V objects of a key, created owner read-write only (the service and the framework that
// loads the library run as the same user, root). An existing object is taken only when its owner
// and creator are this user or root, and left as its maker made it (a service that makes its objects
// for every user serves other users' processes through them). -1 on failure.
int semaphoreSetFor(key_t key);
int segmentFor(key_t key, size_t size);

// What a named segment's status tells, read without opening or attaching it (its key file is not made
// either): its id, its maker and the last process that attached or detached it. False where there is
// no such segment, or its key file or status cannot be read.
struct SegmentSeen {
    int id = -1;
    pid_t maker = 0;
    pid_t lastAttacher = 0;
};
bool segmentSeen(const char* name, SegmentSeen* seen);

// The System V id behind a named semaphore or segment of the platform's (-1 for null).
int sharedObjectId(const PalSharedObject* object);

}  // namespace pal::detail
