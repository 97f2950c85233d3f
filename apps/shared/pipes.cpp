// Named pipes: FIFOs opened lazily, read and written whole, and the seam that moves their directory.

#include "apps/shared/pipes.h"
#include "apps/shared/request_writes.h"

#include "platform/clock.h"
#include "platform/detail/ipc_keys.h"
#include "platform/memory.h"
#include "platform/threads.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kDefaultDirectory = "/tmp/";
// A writer waits this long for the reading side to appear before it gives up: opening a FIFO for
// writing would otherwise block for ever when the peer process is gone.
constexpr uint32_t kWriterOpenTries = 40;
constexpr uint32_t kWriterOpenSleepMs = 25;
constexpr uint32_t kLockPollMs = 5;
constexpr uint32_t kRoomSliceMs = 50;

std::mutex gDirectoryLock;
std::string& directory() {
    static auto* value = new std::string(kDefaultDirectory);
    return *value;
}

// The FIFOs live in a folder every local user writes to: one is used only when it is a FIFO whose
// owner is this user or root (the service), never a link, a file or a device put in its place.
bool trustedFifo(const struct stat& status) {
    return S_ISFIFO(status.st_mode) && pal::detail::trustedOwner(status.st_uid);
}

bool fifoAt(const char* path) {
    struct stat status;
    return lstat(path, &status) == 0 && trustedFifo(status);
}

// Opens without following a link, then checks what was opened (the path may have changed since).
int openFifo(const char* path, int flags) {
    int descriptor = open(path, flags | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return -1;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !trustedFifo(status)) {
        close(descriptor);
        errno = EPERM;
        return -1;
    }
    return descriptor;
}

char* copyPath(const char* path) {
    size_t length = std::strlen(path);
    auto* copy = static_cast<char*>(palRealMalloc(uint32_t(length + 1)));
    if (copy != nullptr) std::memcpy(copy, path, length + 1);
    return copy;
}

PalPipe* makeRecord(const char* path, int32_t mode) {
    auto* pipe = static_cast<PalPipe*>(palRealMalloc(sizeof(PalPipe)));
    if (pipe == nullptr) return nullptr;
    pipe->mode = mode;
    pipe->descriptor = -1;
    pipe->path = copyPath(path);
    if (pipe->path == nullptr) {
        palRealFree(pipe);
        return nullptr;
    }
    return pipe;
}

// Reading side: opened without blocking, so a reader never hangs in open() waiting for a writer
// that may never come; reads wait in poll() instead, which also tells end of file apart.
TcsResult openForReading(PalPipe* pipe) {
    if (pipe->descriptor >= 0) return TCS_RESULT_OK;
    int descriptor = openFifo(pipe->path, O_RDONLY | O_NONBLOCK);
    if (descriptor < 0) return TCS_RESULT_FILE_OPEN_FAILED;
    pipe->descriptor = descriptor;
    return TCS_RESULT_OK;
}

// Writing side: it stays without blocking, so that a write never outlasts its call's limit (each
// write waits for room in poll() instead); switched on and off around every request, it cost four
// system calls a call.
TcsResult openForWriting(PalPipe* pipe) {
    if (pipe->descriptor >= 0) return TCS_RESULT_OK;
    for (uint32_t attempt = 0; attempt < kWriterOpenTries; ++attempt) {
        int descriptor = openFifo(pipe->path, O_WRONLY | O_NONBLOCK);
        if (descriptor >= 0) {
            pipe->descriptor = descriptor;
            return TCS_RESULT_OK;
        }
        if (errno != ENXIO) return TCS_RESULT_FILE_OPEN_FAILED;
        palSleep(kWriterOpenSleepMs);
    }
    return TCS_RESULT_FILE_OPEN_FAILED;
}

// Writes the whole block, waiting for room, with SIGPIPE held back on this thread, so a reader that
// went away gives EPIPE rather than ending the whole process.
bool writeAll(int descriptor, const uint8_t* data, uint32_t count) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool complete = true;
    uint32_t done = 0;
    while (done < count) {
        ssize_t written = write(descriptor, data + done, count - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {
            // A long block passes whole, in pieces, as the reader makes room.
            pollfd room{descriptor, POLLOUT, 0};
            poll(&room, 1, -1);
            continue;
        }
        if (written <= 0) {
            complete = false;
            break;
        }
        done += uint32_t(written);
    }
    if (!complete && errno == EPIPE) {
        timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return complete;
}

// Reads exactly count bytes, waiting as long as it takes; 40 when the writer has gone.
TcsResult readExactly(PalPipe* pipe, void* buffer, uint32_t count) {
    if (pipe == nullptr || buffer == nullptr || count == 0) return TCS_RESULT_NULL_POINTER;
    TcsResult opened = openForReading(pipe);
    if (opened != TCS_RESULT_OK) return opened;
    auto* at = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    // A FIFO delivers a long payload in pieces of at most its capacity: read until the count is in.
    while (done < count) {
        pollfd waiting{pipe->descriptor, POLLIN, 0};
        int ready = poll(&waiting, 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return TCS_RESULT_NULL_POINTER;
        }
        if (ready == 0) continue;
        ssize_t got = read(pipe->descriptor, at + done, count - done);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return TCS_RESULT_NULL_POINTER;  // end of file: the writer has gone
        done += uint32_t(got);
    }
    return TCS_RESULT_OK;
}

// The request FIFO's lock is a record lock of this process: a child forked without exec does not
// hold it, and it goes with the process that took it, even one killed while it writes. (A lock of
// the open description, as flock's, stayed with a forked child's copy and every client waited for
// ever.)
bool setWriteLock(int descriptor, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(descriptor, F_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// How often a wait for the FIFO asks what may end it: in real time, as the looks pace the wait rather
// than bound it (a test's clock that stands still must not keep them from coming).
constexpr std::chrono::milliseconds kEndsLook{50};

// A write's WriteEnds, asked at most every kEndsLook; what it gave once it ended a wait.
class Ends {
public:
    explicit Ends(const tov::client::WriteEnds& ask) : ask_(ask) {}
    bool any() const { return bool(ask_); }
    bool now(bool begun) {
        if (!ask_) return false;
        const auto at = std::chrono::steady_clock::now();
        if (at - last_ < kEndsLook) return false;
        last_ = at;
        result_ = ask_(begun);
        return result_ != TCS_RESULT_OK;
    }
    TcsResult result() const { return result_; }

private:
    const tov::client::WriteEnds& ask_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    TcsResult result_ = TCS_RESULT_OK;
};

// NoReader: the reader was not there for the write (EPIPE); Ended: ends() ended a wait.
enum class Wrote { All, Cut, Failed, NoReader, Ended };

// A holder stopped or stuck in its write keeps the lock: the wait for it has a limit, counted on the
// platform's ticks, so that a test's clock (not the scheduler) decides when it is over.
Wrote lockForWriting(int descriptor, uint32_t waitMs, Ends& ends) {
    const uint32_t start = palGetTickCount();
    for (;;) {
        if (setWriteLock(descriptor, F_WRLCK)) return Wrote::All;
        if (errno != EAGAIN && errno != EACCES) return Wrote::Failed;
        if (palGetTickCount() - start >= waitMs) return Wrote::Cut;
        if (ends.now(false)) return Wrote::Ended;
        palSleep(kLockPollMs);
    }
}

// The process writes one request at a time, and a write may outlive the call that began it (its rest
// written by a thread of its own): the writer is a flag that any thread may clear, not a mutex.
class Writer {
public:
    // Waits (on the platform's ticks) for the writer to be free and takes it; false after waitMs.
    bool take(uint32_t waitMs) {
        const uint32_t start = palGetTickCount();
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            if (!busy_) {
                busy_ = true;
                return true;
            }
            if (palGetTickCount() - start >= waitMs) return false;
            changed_.wait_for(hold, std::chrono::milliseconds(kLockPollMs));
        }
    }
    bool tryTake() {
        std::lock_guard<std::mutex> hold(lock_);
        if (busy_) return false;
        busy_ = true;
        return true;
    }
    void give() {
        std::lock_guard<std::mutex> hold(lock_);
        busy_ = false;
        changed_.notify_all();
    }
    // A record whose rest is being written is closed by that writer once it is done: closing any
    // descriptor of the FIFO drops the process's lock on it, and another process's request would go
    // into the middle of the rest. True when it was left to the writer.
    bool closeLater(PalPipe* pipe) {
        std::lock_guard<std::mutex> hold(lock_);
        if (finishing_ != pipe) return false;
        closeWhenDone_ = true;
        return true;
    }
    void finishing(PalPipe* pipe) {
        std::lock_guard<std::mutex> hold(lock_);
        finishing_ = pipe;
        closeWhenDone_ = false;
    }
    // The rest is written: true when the record is to be closed now.
    bool finished() {
        std::lock_guard<std::mutex> hold(lock_);
        finishing_ = nullptr;
        const bool close = closeWhenDone_;
        closeWhenDone_ = false;
        return close;
    }

    // The thread that writes a rest, kept until it is waited for: the transport's end waits for it, and
    // a new one waits for the last (whose write is done, as it held the writer until then).
    void restStarted(PalThreadHandle thread) {
        std::lock_guard<std::mutex> hold(lock_);
        restThread_ = thread;
        restStop_ = false;
    }
    // Taken to start a new one (not stop), the last end's stop is over: a new thread that looked
    // before restStarted() gave its rest up.
    PalThreadHandle takeRestThread(bool stop) {
        std::lock_guard<std::mutex> hold(lock_);
        if (stop && restThread_ != 0) restStop_ = true;
        if (!stop) restStop_ = false;
        const PalThreadHandle thread = restThread_;
        restThread_ = 0;
        return thread;
    }
    bool restStopped() {
        std::lock_guard<std::mutex> hold(lock_);
        return restStop_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool busy_ = false;
    PalPipe* finishing_ = nullptr;
    bool closeWhenDone_ = false;
    PalThreadHandle restThread_ = 0;
    bool restStop_ = false;
};

Writer& writer() {
    static auto* kept = new Writer;  // never destroyed: the rest of a request may still be written at exit
    return *kept;
}

// Opens the writing side for a write that has a limit and a look at what ends it: a reader that is not
// there yet (a service that opens its FIFO when the request's event is set, or opens it again once it
// has read it to its end) is waited for as long as the write may wait, as an open that blocks would.
// Without such a look, a second (a peer that is gone never comes).
TcsResult openWriterWithin(PalPipe* pipe, uint32_t waitMs, Ends& ends) {
    if (pipe->descriptor >= 0) return TCS_RESULT_OK;
    if (!ends.any()) return openForWriting(pipe);
    const uint32_t start = palGetTickCount();
    for (;;) {
        const int descriptor = openFifo(pipe->path, O_WRONLY | O_NONBLOCK);
        if (descriptor >= 0) {
            pipe->descriptor = descriptor;
            return TCS_RESULT_OK;
        }
        if (errno != ENXIO) return TCS_RESULT_FILE_OPEN_FAILED;
        if (waitMs != tov::client::kNoLimit && palGetTickCount() - start >= waitMs) return TCS_RESULT_TIMEOUT;
        if (ends.now(false)) return ends.result();
        palSleep(kWriterOpenSleepMs);
    }
}

// Writes without blocking, waiting for room in slices, until the block is in or waitMs (platform
// ticks) have passed; *done counts the bytes written. A block of up to the FIFO's atomic size goes
// whole or not at all.
Wrote writeWithin(int descriptor, const uint8_t* data, uint32_t count, uint32_t* done, uint32_t waitMs, Ends& ends) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const uint32_t start = palGetTickCount();
    Wrote outcome = Wrote::All;
    while (*done < count) {
        const ssize_t written = write(descriptor, data + *done, count - *done);
        if (written > 0) {
            *done += uint32_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written == 0 || errno != EAGAIN) {
            outcome = written < 0 && errno == EPIPE ? Wrote::NoReader : Wrote::Failed;
            break;
        }
        const uint32_t now = palGetTickCount();
        const uint32_t spent = now - start;
        if (waitMs != tov::client::kNoLimit && spent >= waitMs) {
            outcome = Wrote::Cut;
            break;
        }
        if (ends.now(*done != 0)) {
            outcome = Wrote::Ended;
            break;
        }
        const uint32_t left = waitMs == tov::client::kNoLimit ? kRoomSliceMs : waitMs - spent;
        pollfd waiting{descriptor, POLLOUT, 0};
        poll(&waiting, 1, int(left < kRoomSliceMs ? left : kRoomSliceMs));
    }
    if (outcome == Wrote::NoReader) {
        timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return outcome;
}

// Waits, holding the FIFO's lock, until its reader has read every byte in it, or waitMs (platform
// ticks) have passed, or ends() ends the wait.
Wrote waitForEmpty(int descriptor, uint32_t waitMs, Ends& ends) {
    const uint32_t start = palGetTickCount();
    for (;;) {
        int pending = 0;
        if (ioctl(descriptor, FIONREAD, &pending) != 0) return Wrote::Failed;
        if (pending == 0) return Wrote::All;
        const uint32_t now = palGetTickCount();
        if (waitMs != tov::client::kNoLimit && now - start >= waitMs) return Wrote::Cut;
        if (ends.now(false)) return Wrote::Ended;
        palSleep(kLockPollMs);
    }
}

TcsResult resultOf(Wrote outcome, const Ends& ends) {
    switch (outcome) {
    case Wrote::All:
        return TCS_RESULT_OK;
    case Wrote::Cut:
        return TCS_RESULT_TIMEOUT;
    case Wrote::NoReader:
        return tov::client::kPipeReaderGone;
    case Wrote::Ended:
        return ends.result();
    case Wrote::Failed:
        break;
    }
    return TCS_RESULT_NULL_POINTER;
}

uint32_t leftOf(uint32_t waitMs, uint32_t start) {
    if (waitMs == tov::client::kNoLimit) return waitMs;
    const uint32_t spent = palGetTickCount() - start;
    return spent >= waitMs ? 0 : waitMs - spent;
}

// Ends a write: the FIFO's lock goes, and a FIFO left out of step (a block cut short, or one that
// could not be written) is closed so that the next write opens it afresh.
void endWrite(PalPipe* pipe, bool outOfStep) {
    setWriteLock(pipe->descriptor, F_UNLCK);
    if (outOfStep) palPipeDisconnect(pipe);
}

// The rest of a block whose call gave up, and what its writer asks whether to give it up.
struct Rest {
    PalPipe* pipe;
    std::vector<uint8_t> bytes;
    tov::client::WriteEnds ends;
};

void waitForRestThread(PalThreadHandle thread) {
    if (thread == 0) return;
    palThreadWaitFor(thread, PAL_INFINITE);
    palThreadFree(thread);
}

// Writes the rest of a block whose call gave up: the service reads a request whole, and one cut
// short would have it take the next request (another process's, perhaps) for the rest of it. Given
// up when the reader is gone, or when the transport ends (pipeEndRest): a request left cut so is
// dropped by the service, as one whose writer was killed (request_writes.h).
uint32_t finishRest(void* argument) {
    std::unique_ptr<Rest> rest(static_cast<Rest*>(argument));
    PalPipe* pipe = rest->pipe;
    const tov::client::WriteEnds stop = [&rest](bool) -> TcsResult {
        if (writer().restStopped()) return TCS_RESULT_TIMEOUT;
        return rest->ends ? rest->ends(true) : TCS_RESULT_OK;
    };
    Ends ends(stop);
    uint32_t done = 0;
    const Wrote outcome = writeWithin(pipe->descriptor, rest->bytes.data(), uint32_t(rest->bytes.size()), &done,
                                      tov::client::kNoLimit, ends);
    endWrite(pipe, outcome != Wrote::All);
    if (writer().finished()) palPipeClose(pipe);
    writer().give();
    return 0;
}

}  // namespace

namespace tov::client {

TcsResult pipeOpenReading(PalPipe* pipe) {
    if (pipe == nullptr) return TCS_RESULT_NULL_POINTER;
    return openForReading(pipe);
}

void pipeDiscardPending(PalPipe* pipe) {
    if (pipe == nullptr || pipe->descriptor < 0) return;
    uint8_t chunk[4096];
    for (;;) {
        pollfd waiting{pipe->descriptor, POLLIN, 0};
        if (poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0) return;
        if (read(pipe->descriptor, chunk, sizeof(chunk)) <= 0) return;
    }
}

TcsResult pipeWriteExclusive(PalPipe* pipe, const void* data, uint32_t count, uint32_t lockWaitMs,
                             uint32_t writeWaitMs, const WriteEnds& ask, bool* restFollows, RequestWrites* writes) {
    if (restFollows != nullptr) *restFollows = false;
    if (pipe == nullptr || data == nullptr || count == 0) return TCS_RESULT_NULL_POINTER;
    if (!writer().take(lockWaitMs)) return TCS_RESULT_TIMEOUT;
    Ends ends(ask);
    const uint32_t opening = palGetTickCount();
    for (;;) {
        const bool fresh = pipe->descriptor < 0;
        TcsResult opened = openWriterWithin(pipe, leftOf(writeWaitMs, opening), ends);
        if (opened != TCS_RESULT_OK) {
            writer().give();
            return opened;
        }
        if (const Wrote locked = lockForWriting(pipe->descriptor, lockWaitMs, ends); locked != Wrote::All) {
            writer().give();
            return locked == Wrote::Failed ? TCS_RESULT_TIMEOUT : resultOf(locked, ends);
        }
        // Numbered before its first byte (request_writes.h); a request its writer left cut is read to
        // its end, and marked, first.
        const uint32_t start = palGetTickCount();
        uint64_t number = 0;
        if (writes != nullptr) {
            const uint64_t begun = loadWrites(&writes->begun);
            if (loadWrites(&writes->ended) != begun) {
                const Wrote emptied = waitForEmpty(pipe->descriptor, leftOf(writeWaitMs, start), ends);
                if (emptied != Wrote::All) {
                    endWrite(pipe, emptied != Wrote::Cut);
                    writer().give();
                    return resultOf(emptied, ends);
                }
                storeWrites(&writes->cut, begun);
            }
            number = begun + 1;
            storeWrites(&writes->begun, number);
        }
        // Every writer holds the lock, so the room found is still there for the write.
        const auto* bytes = static_cast<const uint8_t*>(data);
        uint32_t done = 0;
        const Wrote outcome =
            writeWithin(pipe->descriptor, bytes, count, &done, leftOf(writeWaitMs, start), ends);
        // Whole, or nothing of it in: the next writer goes on after it. Cut after its first bytes, it is
        // left begun and not ended, and the next writer marks it cut once the service has read them (a
        // rest that a thread writes is not marked ended either: see request_writes.h).
        if (writes != nullptr && (outcome == Wrote::All || done == 0)) storeWrites(&writes->ended, number);
        // A reader that closed its end between this open and the write (one that reads the FIFO to its
        // end and opens it again) is waited for again, as long as the write may wait.
        if (outcome == Wrote::NoReader && done == 0 && fresh && ends.any()) {
            endWrite(pipe, true);
            continue;
        }
        if (outcome == Wrote::Cut && done != 0) {
            // The call's time is up in the middle of the block: the rest follows on a thread of its own,
            // which keeps the lock and the writer until it is in (or the reader is gone).
            // The last rest's writer gave the writer back as its last step: it is about to end.
            waitForRestThread(writer().takeRestThread(false));
            std::unique_ptr<Rest> rest;
            try {
                rest.reset(new Rest{pipe, std::vector<uint8_t>(bytes + done, bytes + count), ask});
            } catch (...) {
            }
            PalThreadHandle thread = 0;
            uint32_t threadId = 0;
            writer().finishing(pipe);
            if (rest != nullptr &&
                palThreadBegin(nullptr, finishRest, rest.get(), 0, &thread, &threadId) == TCS_RESULT_OK) {
                rest.release();
                writer().restStarted(thread);
                if (restFollows != nullptr) *restFollows = true;
                return TCS_RESULT_TIMEOUT;
            }
            writer().finished();
            endWrite(pipe, true);
            writer().give();
            return TCS_RESULT_NULL_POINTER;
        }
        // A block that could not be written (its reader gone, or about to be) leaves the FIFO to be
        // opened afresh by the next write; one not begun in time, or its call ended, leaves it in step.
        const bool ended = outcome == Wrote::Ended && (done != 0 || ends.result() == tov::client::kPipeReaderGone);
        endWrite(pipe, outcome == Wrote::Failed || outcome == Wrote::NoReader || ended);
        writer().give();
        return resultOf(outcome, ends);
    }
}

void pipeEndRest() { waitForRestThread(writer().takeRestThread(true)); }

void pipeCloseAfterWrites(PalPipe* pipe) {
    if (pipe == nullptr || writer().closeLater(pipe)) return;
    palPipeClose(pipe);
}

TcsResult pipeReadAvailable(PalPipe* pipe, void* buffer, uint32_t capacity, uint32_t waitMs, uint32_t* outCount,
                            bool likelyThere) {
    if (pipe == nullptr || buffer == nullptr || capacity == 0 || outCount == nullptr) return TCS_RESULT_NULL_POINTER;
    *outCount = 0;
    TcsResult opened = openForReading(pipe);
    if (opened != TCS_RESULT_OK) return opened;
    if (likelyThere) {
        // No poll() first: a read of what is there costs one system call, not two.
        const ssize_t got = read(pipe->descriptor, buffer, capacity);
        if (got > 0) {
            *outCount = uint32_t(got);
            return TCS_RESULT_OK;
        }
        if (got == 0) return TCS_RESULT_NULL_POINTER;  // end of file: the writer has gone
        if (errno != EAGAIN && errno != EINTR) return TCS_RESULT_NULL_POINTER;
    }
    for (;;) {
        pollfd waiting{pipe->descriptor, POLLIN, 0};
        int ready = poll(&waiting, 1, int(waitMs));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return TCS_RESULT_NULL_POINTER;
        if (ready == 0) return TCS_RESULT_TIMEOUT;
        ssize_t got = read(pipe->descriptor, buffer, capacity);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return TCS_RESULT_TIMEOUT;
        if (got <= 0) return TCS_RESULT_NULL_POINTER;  // end of file: the writer has gone
        *outCount = uint32_t(got);
        return TCS_RESULT_OK;
    }
}

}  // namespace tov::client

extern "C" {

TcsResult palPipeCreate(const char* path, int32_t mode, PalPipe** inOutPipe) {
    if (path == nullptr || inOutPipe == nullptr) return TCS_RESULT_NULL_POINTER;
    // Only the owner reads and writes it; an existing name is taken only when it is a FIFO of ours.
    if (mkfifo(path, 0600) != 0 && (errno != EEXIST || !fifoAt(path))) return 0xFFFFFFFFu;
    if (*inOutPipe != nullptr) return TCS_RESULT_OK;
    PalPipe* pipe = makeRecord(path, mode);
    if (pipe == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    *inOutPipe = pipe;
    return TCS_RESULT_OK;
}

TcsResult palPipeOpen(const char* path, int32_t mode, PalPipe** inOutPipe) {
    if (path == nullptr || inOutPipe == nullptr) return TCS_RESULT_NULL_POINTER;
    if (!fifoAt(path)) return TCS_RESULT_FILE_OPEN_FAILED;
    if (*inOutPipe != nullptr) return TCS_RESULT_OK;
    PalPipe* pipe = makeRecord(path, mode);
    if (pipe == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    *inOutPipe = pipe;
    return TCS_RESULT_OK;
}

TcsResult palPipeRead(PalPipe* pipe, void* buffer, uint32_t count) {
    return readExactly(pipe, buffer, count);
}

TcsResult palPipeWrite(PalPipe* pipe, const void* data, uint32_t count) {
    if (pipe == nullptr || data == nullptr || count == 0) return TCS_RESULT_NULL_POINTER;
    TcsResult opened = openForWriting(pipe);
    if (opened != TCS_RESULT_OK) return opened;
    return writeAll(pipe->descriptor, static_cast<const uint8_t*>(data), count) ? TCS_RESULT_OK
                                                                               : TCS_RESULT_NULL_POINTER;
}

TcsResult palPipeDisconnect(PalPipe* pipe) {
    if (pipe == nullptr) return TCS_RESULT_INVALID;
    if (pipe->descriptor >= 0) close(pipe->descriptor);
    pipe->descriptor = -1;
    return TCS_RESULT_OK;
}

TcsResult palPipeClose(PalPipe* pipe) {
    if (pipe == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (pipe->descriptor >= 0) close(pipe->descriptor);
    palRealFree(pipe->path);
    palRealFree(pipe);
    return TCS_RESULT_OK;
}

TcsResult palPipeConnect(PalPipe* pipe) {
    if (pipe == nullptr || pipe->path == nullptr) return TCS_RESULT_INVALID_HANDLE;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (access(pipe->path, F_OK) == 0) return TCS_RESULT_OK;
        palSleep(100);
    }
    return TCS_RESULT_DOESNT_EXIST;
}

void tovClientTestSetPipeDirectory(const char* value) {
    std::lock_guard<std::mutex> hold(gDirectoryLock);
    directory() = value != nullptr ? value : kDefaultDirectory;
}

void tovClientPipeDirectory(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return;
    std::lock_guard<std::mutex> hold(gDirectoryLock);
    std::strncpy(buffer, directory().c_str(), size - 1);
    buffer[size - 1] = '\0';
}

}  // extern "C"
