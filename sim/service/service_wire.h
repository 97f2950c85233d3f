// What both service stand-ins share: the channel objects a service makes for the client library
// (segment, semaphore, named event and FIFO of one channel name), little-endian fields, and writes
// on a FIFO whose reader may go away.
#pragma once

#include "platform/threads.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim::service {

inline constexpr uint32_t kSegmentSize = 1280064;
inline constexpr uint32_t kRequestHeader = 64;
inline constexpr uint32_t kMaxPayload = 1280000;
inline constexpr const char* kStateSegmentName = "FPServiceInfoFileMapping";

void put32(std::vector<uint8_t>& out, uint32_t value);
void put64(std::vector<uint8_t>& out, uint64_t value);
uint32_t get32(const std::vector<uint8_t>& in, size_t at);  // 0 past the end
uint64_t get64(const std::vector<uint8_t>& in, size_t at);

// Writes every byte (SIGPIPE kept off the process); false when the reader has gone.
bool writeAll(int descriptor, const uint8_t* data, size_t count);
// Opens the writing side once the client has its reading side open, looking again for as long as
// waitAgain (which paces the looks) says; -1 once it says no.
int openWriter(const std::string& path, const std::function<bool()>& waitAgain);
// The same, giving up after about 2 s.
int openWriter(const std::string& path);
// Writes on an open writer; a client that closed its end (after bad input) opens it again, so the
// write is tried once more on a new opening (waited for as openWriter does, with waitAgain if given).
bool writeAgainOnce(int* descriptor, const std::string& path, const std::vector<uint8_t>& bytes,
                    const std::function<bool()>& waitAgain = {});

// True for a request header as the client library writes it: a function id it may send, the
// reserved bytes and pad zero, a payload length within the limit.
bool requestHeaderPlausible(const uint8_t* header);

// Reads the requests of "CH_REQUEST" one after the other, telling where a request whose writer died
// in its middle ends by the writers' numbers in the request channel's segment
// (apps/shared/request_writes.h): the next process's request is never read as the rest of it.
class RequestReader {
public:
    // reader: the FIFO's reading end, without blocking; segment: the request channel's.
    RequestReader(int reader, PalSharedObject* segment);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    enum class Got { Whole, Cut, Ended };
    // Whole: the next request's header and payload. Cut: a request whose writer ended before it was
    // whole, dropped (header holds what came of it, had() says how many of its bytes came). Bytes
    // that cannot start a request (written by hand, or by a writer that keeps no numbers) are dropped
    // one at a time until a header lines up again. Ended: stop was set, or the reader failed.
    Got next(uint8_t* header, std::vector<uint8_t>* payload, const std::atomic<bool>& stop);
    size_t had() const { return had_; }
    // The FIFO opened again (a service that opens it again at its end): read from here on.
    void use(int reader) { reader_ = reader; }

private:
    enum class Read { Done, Cut, Ended };
    Read read(uint8_t* at, size_t count, const std::atomic<bool>& stop);
    bool cut() const;

    int reader_;
    void* mapping_ = nullptr;
    uint64_t number_ = 0;  // the number begun when the request's first bytes were there; 0 for none
    size_t had_ = 0;
};

// Gives the System V object keyed by the key file at keyPath, and the file, to every user (0666, 0777).
void openObjectToEveryone(const std::string& keyPath, bool segment);

// Removes what is at path unless it is of the given type (S_IFREG, S_IFIFO) and this user's.
void clearPlanted(const std::string& path, mode_t type);
// A segment made afresh: one a killed service left under the same key (perhaps of another size,
// which would make every later attach fail) is removed first.
PalSharedObject* freshSegment(const std::string& name, uint32_t size);

// Whether the channels made from here on map their segments, as a channel's maker does (true unless
// set): a service may make or attach them without mapping them.
void setChannelsMapped(bool mapped);

struct ChannelObjects {
    PalSharedObject* segment = nullptr;
    void* mapping = nullptr;  // the segment mapped, as a channel's maker maps it
    PalSharedObject* semaphore = nullptr;
    PalEvent* event = nullptr;
    std::string path;

    // keyPrefix: the key-file prefix in force; when set, what was planted at the channel's key
    // files and FIFO is removed first, as a service starting afresh clears its names. A segment left
    // under the same key (a killed service's) is replaced, or with `attach` attached, as the
    // platform's create-or-attach does.
    bool create(const std::string& directory, const std::string& keyPrefix, const std::string& name,
                bool attach = false);
    // Gives every user what the channels' contract gives: the key files (under keyPrefix, the prefix
    // in force) 0777, the segment, the semaphore and the event's semaphore 0666, the FIFO 0666.
    void openToEveryone(const std::string& keyPrefix) const;
    void destroy();
    // Closes this process's openings and leaves the objects and the FIFO at their names.
    void close();
    // Takes the post a client made of the event with the request just read, as the service does. Left
    // to pile up, the event's semaphore stopped at its ceiling after 32,767 requests, and every later
    // request of every client failed to set it.
    void takeRequestSignal();
};

// A reply block: {0, thread, function, 3 pad, length} then the payload.
std::vector<uint8_t> replyBlock(uint32_t thread, uint8_t function, const std::vector<uint8_t>& payload,
                                uint32_t lengthField);
// A packed image as events 5 and 50 carry it: the record's length, the record, its pixels (rows x
// columns, row after row; a pattern when empty) and three zero bytes.
struct PackedImageFields {
    uint32_t rows = 16;
    uint32_t columns = 12;
    uint32_t quality = 0;
    uint32_t swipeSpeed = 0;
    uint32_t ppi = 500;  // horizontal and vertical
    std::vector<uint8_t> pixels;
};
std::vector<uint8_t> packedImage(const PackedImageFields& fields);

// An event block: the 40-byte header then the payload.
std::vector<uint8_t> eventBlock(uint32_t id, uint32_t status, uint64_t handle, uint64_t callback, uint64_t userData,
                                const std::vector<uint8_t>& payload);

}  // namespace sim::service
