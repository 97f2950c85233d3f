// The channel objects and FIFO writes both service stand-ins share.
#include "sim/service/service_wire.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sim::service {

// Stores the value little-endian, lowest byte first: 0x11223344 appends the bytes 44 33 22 11.
void put32(std::vector<uint8_t>& out, uint32_t value) {
    // Sized first, then filled: g++ 12 misreads byte-wise push_back on small vectors.
    const size_t at = out.size();
    out.resize(at + 4);
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// Uses the same lowest-first order over eight bytes, so put64(v) equals put32 of the low half
// followed by put32 of the high half. get64 reads it back that way.
void put64(std::vector<uint8_t>& out, uint64_t value) {
    const size_t at = out.size();
    out.resize(at + 8);
    for (int i = 0; i < 8; ++i) out[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// When fewer than four bytes remain at `at`, it returns 0 instead of reading past the end. A zero
// can therefore also mean that the field was never sent.
uint32_t get32(const std::vector<uint8_t>& in, size_t at) {
    if (at + 4 > in.size()) return 0;
    uint32_t value = 0;
    // Works from the highest byte down, shifting left each step, so the bytes 44 33 22 11 rebuild
    // 0x11223344.
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[at + size_t(i)];
    return value;
}

uint64_t get64(const std::vector<uint8_t>& in, size_t at) {
    // The low word comes from `at` and the high word from `at + 4`. A payload that ends between
    // them yields the low half with a zero high half.
    return uint64_t(get32(in, at)) | (uint64_t(get32(in, at + 4)) << 32);
}

bool writeAll(int descriptor, const uint8_t* data, size_t count) {
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // SIGPIPE is blocked for this thread only while writing. A write to a FIFO whose reader has
    // closed then fails with EPIPE instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    size_t done = 0;
    bool ok = true;
    int error = 0;
    while (done < count) {
        ssize_t written = write(descriptor, data + done, count - done);
        // An interrupted write is retried with the same remaining count.
        if (written < 0 && errno == EINTR) continue;
        // A write that moves zero bytes also counts as failure and is reported as EIO, so the loop
        // cannot spin without progress.
        if (written <= 0) {
            ok = false;
            error = written < 0 ? errno : EIO;
            break;
        }
        done += size_t(written);
    }
    // A failed write may have left a SIGPIPE pending while it was blocked. Waiting for it with a
    // zero timeout consumes it, so restoring the mask does not deliver it.
    if (!ok) {
        timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // The write's own reason, for whoever says why it failed.
    if (!ok) errno = error;
    return ok;
}

int openWriter(const std::string& path, const std::function<bool()>& waitAgain) {
    for (;;) {
        // A non-blocking write-only open of a FIFO fails with ENXIO while no reader has it open,
        // instead of blocking, so the loop can look again.
        int descriptor = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor >= 0) {
            // The descriptor is switched back to blocking, so writeAll waits for room in the pipe
            // instead of getting EAGAIN.
            fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
            return descriptor;
        }
        // Any error other than ENXIO gives up at once. ENXIO leads to another look only while
        // waitAgain agrees, and waitAgain does its own pacing.
        if (errno != ENXIO || !waitAgain()) return -1;
    }
}

int openWriter(const std::string& path) {
    int looks = 0;
    return openWriter(path, [&looks] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Each further look sleeps 10 ms first. The 200th call makes ++looks reach 200 and returns
        // false, so the wait lasts about 2 s in all.
        return ++looks < 200;
    });
}

bool writeAgainOnce(int* descriptor, const std::string& path, const std::vector<uint8_t>& bytes,
                    const std::function<bool()>& waitAgain) {
    // A negative descriptor skips straight to reopening.
    if (*descriptor >= 0 && writeAll(*descriptor, bytes.data(), bytes.size())) return true;
    // After a failed write the stale descriptor is closed. *descriptor is then overwritten, with
    // -1 if the reopen gives up.
    if (*descriptor >= 0) close(*descriptor);
    *descriptor = waitAgain ? openWriter(path, waitAgain) : openWriter(path);
    // There is only one retry: if it fails, the function returns false and the newly opened
    // descriptor stays in *descriptor.
    return *descriptor >= 0 && writeAll(*descriptor, bytes.data(), bytes.size());
}

bool requestHeaderPlausible(const uint8_t* header) {
    // The function byte sits at offset 8; 0 and any value above 107 are refused.
    const uint8_t function = header[8];
    if (function == 0 || function > 107) return false;
    // Any nonzero byte from offset 9 to 59 rejects the header, which is what lets next() realign
    // on stray bytes.
    for (size_t i = 9; i < 60; ++i) {
        if (header[i] != 0) return false;
    }
    uint32_t length;
    std::memcpy(&length, header + 60, 4);
    // The length is copied in host byte order from offset 60. Because anything over kMaxPayload is
    // refused, next() never sizes a payload above kMaxPayload.
    return length <= kMaxPayload;
}

RequestReader::RequestReader(int reader, PalSharedObject* segment) : reader_(reader) {
    // Without a segment there is no mapping, and cut() then always answers false.
    mapping_ = segment != nullptr ? palSharedMemoryPointerGet(segment) : nullptr;
}

RequestReader::~RequestReader() {
    // Only the mapping is released; the segment stays the caller's.
    if (mapping_ != nullptr) palSharedMemoryPointerRelease(mapping_);
}

namespace {

// The writers' numbers at the start of the request channel's segment, as the client library keeps
// them (apps/shared/request_writes.h has the rules): u64 begun at 0, ended at 8, cut at 16.
constexpr size_t kBegun = 0;
constexpr size_t kCut = 2;
// `field` counts 64-bit words, not bytes: kBegun 0 is byte 0 and kCut 2 is byte 16. The acquire
// load makes what the writer stored before its number visible here.
uint64_t writersNumber(const void* mapping, size_t field) {
    return __atomic_load_n(static_cast<const uint64_t*>(mapping) + field, __ATOMIC_ACQUIRE);
}

}  // namespace

// Looked at once bytes are there: a mark made before they came tells they are not this request's.
bool RequestReader::cut() const {
    // With no mapping, or no number recorded when the request began, nothing can be judged cut.
    if (mapping_ == nullptr || number_ == 0) return false;
    // A request counts as cut when a newer write has begun since its first bytes arrived and the
    // cut number equals the number it began under.
    return writersNumber(mapping_, kBegun) != number_ && writersNumber(mapping_, kCut) == number_;
}

// Polls in 50 ms slices, so stop is noticed within about that time even when no bytes come.
RequestReader::Read RequestReader::read(uint8_t* at, size_t count, const std::atomic<bool>& stop) {
    size_t done = 0;
    while (done < count) {
        if (stop) return Read::Ended;
        pollfd waiting{reader_, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) continue;
        // cut() is checked after poll reports bytes and before they are read, so a later writer's
        // bytes are never taken as this request's rest.
        if (cut()) return Read::Cut;
        const ssize_t got = ::read(reader_, at + done, count - done);
        // The reader is non-blocking, so EAGAIN can occur; it is retried like EINTR.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero bytes means every writer has closed (end of file), which is reported as Ended, the
        // same as an error.
        if (got <= 0) return Read::Ended;
        done += size_t(got);
        // had_ adds up every read() of one next(), including the single bytes read while
        // realigning.
        had_ += size_t(got);
    }
    return Read::Done;
}

RequestReader::Got RequestReader::next(uint8_t* header, std::vector<uint8_t>* payload, const std::atomic<bool>& stop) {
    // The header is zeroed first, so a header cut short holds zeros where its bytes never came.
    std::memset(header, 0, kRequestHeader);
    had_ = 0;
    number_ = 0;
    // The begun number is recorded only once bytes are waiting, so it is the number in force when
    // this request's bytes arrived.
    for (;;) {
        if (stop) return Got::Ended;
        pollfd waiting{reader_, POLLIN, 0};
        if (poll(&waiting, 1, 50) > 0) break;
    }
    if (mapping_ != nullptr) number_ = writersNumber(mapping_, kBegun);
    auto outcome = [](Read read) { return read == Read::Cut ? Got::Cut : Got::Ended; };
    Read read = this->read(header, kRequestHeader, stop);
    // The header window slides one byte at a time: the first byte is dropped and one more is read
    // into the last slot, until the 64 bytes are plausible or reading stops.
    while (read == Read::Done && !requestHeaderPlausible(header)) {
        std::memmove(header, header + 1, kRequestHeader - 1);
        read = this->read(header + kRequestHeader - 1, 1, stop);
    }
    if (read != Read::Done) return outcome(read);
    uint32_t length;
    std::memcpy(&length, header + 60, 4);
    // The payload is sized from a length that has already been checked against kMaxPayload. A zero
    // length leaves it empty and reads nothing.
    payload->assign(length, 0);
    if (length != 0) read = this->read(payload->data(), length, stop);
    return read == Read::Done ? Got::Whole : outcome(read);
}

void clearPlanted(const std::string& path, mode_t type) {
    struct stat status;
    // If nothing is at the path, it is left alone. lstat does not follow links, so a symlink
    // counts as the wrong type and is removed.
    if (lstat(path.c_str(), &status) != 0) return;
    if ((status.st_mode & S_IFMT) != type || status.st_uid != geteuid()) unlink(path.c_str());
}

// Shared by every create() in the process and read once per create.
std::atomic<bool> gChannelsMapped{true};

void setChannelsMapped(bool mapped) { gChannelsMapped = mapped; }

PalSharedObject* freshSegment(const std::string& name, uint32_t size) {
    // A segment already under the name is freed first, so the new allocation gets the requested
    // size.
    if (PalSharedObject* stale = palSharedMemoryOpen(name.c_str(), 1)) palSharedMemoryFree(stale);
    return palSharedMemoryAlloc(name.c_str(), size);
}

bool ChannelObjects::create(const std::string& directory, const std::string& keyPrefix, const std::string& name,
                            bool attach) {
    if (!keyPrefix.empty()) {
        // The channel's three key files are cleared only when a key prefix is given.
        for (const char* suffix : {"MMF", "Sema", "Event"}) clearPlanted(keyPrefix + name + suffix, S_IFREG);
    }
    segment = attach ? palSharedMemoryAlloc((name + "MMF").c_str(), kSegmentSize) : freshSegment(name + "MMF", kSegmentSize);
    // Mapped, as the channel's maker does: its last attacher then names this process.
    const bool mapped = gChannelsMapped;
    mapping = segment != nullptr && mapped ? palSharedMemoryPointerGet(segment) : nullptr;
    semaphore = palSemaphoreAlloc((name + "Sema").c_str(), 1);
    event = palEventAlloc(0, 0, (name + "Event").c_str());
    path = directory + name;
    if (!keyPrefix.empty()) clearPlanted(path, S_IFIFO);
    // The owner's alone, as the client library makes its FIFOs; an existing one only if it is ours.
    struct stat status;
    // If mkfifo fails with EEXIST, the path is accepted only when it is a FIFO (not followed
    // through a link) owned by the effective user.
    bool fifo = mkfifo(path.c_str(), 0600) == 0 ||
                (errno == EEXIST && lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode) &&
                 status.st_uid == geteuid());
    // When mapping is off, a null mapping is accepted. Any other missing object fails create(),
    // and whatever was made stays in the members.
    return segment != nullptr && (mapping != nullptr || !mapped) && semaphore != nullptr && event != nullptr && fifo;
}

void openObjectToEveryone(const std::string& keyPath, bool segment) {
    // ftok with project id 1 derives the object's key from the key file. If no object has that
    // key, shmget or semget fails and only the chmod has taken effect.
    chmod(keyPath.c_str(), 0777);
    const key_t key = ftok(keyPath.c_str(), 1);
    if (segment) {
        shmid_ds status{};
        const int id = shmget(key, 0, 0);
        if (id >= 0 && shmctl(id, IPC_STAT, &status) == 0) {
            // Mode bits above 0777 are kept, and the permission bits become 0666.
            status.shm_perm.mode = (status.shm_perm.mode & ~0777) | 0666;
            shmctl(id, IPC_SET, &status);
        }
        return;
    }
    semid_ds status{};
    const int id = semget(key, 0, 0);
    if (id >= 0 && semctl(id, 0, IPC_STAT, &status) == 0) {
        status.sem_perm.mode = (status.sem_perm.mode & ~0777) | 0666;
        semctl(id, 0, IPC_SET, &status);
    }
}

void ChannelObjects::openToEveryone(const std::string& keyPrefix) const {
    // The name is the FIFO path's last component: "/run/p/CH_EVENT42" gives "CH_EVENT42", and each
    // key file is keyPrefix + name + suffix.
    const std::string name = path.substr(path.rfind('/') + 1);
    openObjectToEveryone(keyPrefix + name + "MMF", true);
    openObjectToEveryone(keyPrefix + name + "Sema", false);
    openObjectToEveryone(keyPrefix + name + "Event", false);
    chmod(path.c_str(), 0666);
}

void ChannelObjects::takeRequestSignal() {
    if (event != nullptr) palEventWaitFor(event, 0);
}

// Unlike close(), this frees the objects and unlinks the FIFO. Both reset the struct, so a second
// call finds nothing to release.
void ChannelObjects::destroy() {
    if (mapping != nullptr) palSharedMemoryPointerRelease(mapping);
    if (event != nullptr) palEventFree(event);
    if (segment != nullptr) palSharedMemoryFree(segment);
    if (semaphore != nullptr) palSemaphoreFree(semaphore);
    if (!path.empty()) unlink(path.c_str());
    *this = ChannelObjects{};
}

void ChannelObjects::close() {
    if (mapping != nullptr) palSharedMemoryPointerRelease(mapping);
    if (event != nullptr) palEventClose(event);
    if (segment != nullptr) palSharedMemoryClose(segment);
    if (semaphore != nullptr) palSemaphoreClose(semaphore);
    *this = ChannelObjects{};
}

std::vector<uint8_t> replyBlock(uint32_t thread, uint8_t function, const std::vector<uint8_t>& payload,
                                uint32_t lengthField) {
    // The head is u32 0, u32 thread, u8 function, 3 zero bytes and u32 lengthField, 16 bytes in
    // all, so a 4-byte payload gives a 20-byte block. lengthField is written as given, not taken
    // from the payload.
    std::vector<uint8_t> block;
    put32(block, 0);
    put32(block, thread);
    block.push_back(function);
    block.insert(block.end(), 3, 0);
    put32(block, lengthField);
    block.insert(block.end(), payload.begin(), payload.end());
    return block;
}

std::vector<uint8_t> packedImage(const PackedImageFields& fields) {
    // The defaults of 16 rows by 12 columns give 192 pixel bytes.
    const uint32_t size = fields.rows * fields.columns;
    // Made with its magic: an insert into the empty vector trips g++ 12's overflow warning
    // (a false one) in the ThreadSanitizer build.
    std::vector<uint8_t> record{'T', 'I', 'M', 'G'};
    put32(record, fields.rows);
    put32(record, fields.columns);
    put32(record, size);  // data size
    put32(record, size);  // allocated size
    put32(record, fields.quality);
    put32(record, fields.swipeSpeed);
    put32(record, 0);
    put64(record, 0);  // IV pointer
    put32(record, 0);  // IV length
    put32(record, 0);  // padding size
    put32(record, fields.ppi);
    put32(record, fields.ppi);
    put64(record, 0);  // no IR metrics
    put64(record, 0);  // no ASP metrics
    put32(record, 0);
    // The caller's pixels are used only when their count is exactly rows * columns. Otherwise each
    // byte is i*7 truncated to 8 bits: 0, 7, …, 252, 3.
    if (fields.pixels.size() == size) {
        record.insert(record.end(), fields.pixels.begin(), fields.pixels.end());
    } else {
        for (uint32_t i = 0; i < size; ++i) record.push_back(uint8_t(i * 7));
    }
    record.insert(record.end(), 3, 0);
    std::vector<uint8_t> packed;
    // The prefix counts the 76 fixed bytes (magic included), the pixels and the 3 trailing zeros.
    // The defaults give 271, so the packed image is 275 bytes.
    put32(packed, uint32_t(record.size()));
    packed.insert(packed.end(), record.begin(), record.end());
    return packed;
}

std::vector<uint8_t> eventBlock(uint32_t id, uint32_t status, uint64_t handle, uint64_t callback, uint64_t userData,
                                const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes;
    // Status comes first and the id second, which is why the stack service reads an event's id
    // with get32(bytes, 4). The 16 bytes of u32 fields plus three u64 values make the 40-byte
    // header.
    put32(bytes, status);
    put32(bytes, id);
    put32(bytes, uint32_t(payload.size()));
    put32(bytes, 0);
    put64(bytes, handle);
    put64(bytes, callback);
    put64(bytes, userData);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

}  // namespace sim::service
