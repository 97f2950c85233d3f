// Named pipes (FIFOs) of the client library and the test seam that moves them away from /tmp.
#pragma once

#include "tcs/result.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A FIFO path and its descriptor, opened lazily by the first read or write.
typedef struct PalPipe {
    int32_t mode;  // stored only
    char* path;
    int32_t descriptor;  // -1 while closed
} PalPipe;

TcsResult palPipeCreate(const char* path, int32_t mode, PalPipe** inOutPipe);
TcsResult palPipeOpen(const char* path, int32_t mode, PalPipe** inOutPipe);
TcsResult palPipeRead(PalPipe* pipe, void* buffer, uint32_t count);
TcsResult palPipeWrite(PalPipe* pipe, const void* data, uint32_t count);
TcsResult palPipeDisconnect(PalPipe* pipe);
TcsResult palPipeClose(PalPipe* pipe);
TcsResult palPipeConnect(PalPipe* pipe);

// Directory (with trailing slash) in front of every channel's FIFO name; NULL restores "/tmp/".
void tovClientTestSetPipeDirectory(const char* directory);
// The directory now in force, copied into buffer (at least 64 bytes).
void tovClientPipeDirectory(char* buffer, uint32_t size);

#ifdef __cplusplus
}

#include <functional>

namespace tov::client {

// Drops the bytes that wait in a FIFO open for reading now, without waiting for more.
void pipeDiscardPending(PalPipe* pipe);
// Opens the reading side now, without waiting for a writer (the reads open it otherwise): 0, or 207
// when the FIFO is not there.
TcsResult pipeOpenReading(PalPipe* pipe);

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
// A write found nobody reading the FIFO, or was told its reader is gone for good: for the request
// FIFO, the service.
constexpr TcsResult kPipeReaderGone = TCS_RESULT_SERVICE;

struct RequestWrites;

// What ends a write's waits: asked now and then while it waits (for the process's writer, a reader, the
// FIFO's lock or room), with whether some of the block went in already. 0 lets the wait go on; any other
// result ends the write with it. A block begun is written whole as ever unless the reader is gone for
// good: asked with begun, only that should end it.
using WriteEnds = std::function<TcsResult(bool begun)>;

// Writes the whole block while holding the FIFO exclusively against every other process (and thread)
// that writes it the same way; the lock belongs to this process alone and goes with its exit. 34 when
// the process's writer or the FIFO's lock was not had within lockWaitMs, or when the block could not
// go in within writeWaitMs (both on the platform's ticks). A block the FIFO takes whole (up to its
// atomic size) goes whole or not at all; a longer one cut by writeWaitMs after its first bytes is
// finished by a thread of its own, which keeps the lock until the rest is in: then *restFollows is
// set, as the reader will get the block after all. kPipeReaderGone when nobody reads the FIFO any
// more; 40 when it cannot be written otherwise; what ends() gave where it ended a wait. With ends, a
// FIFO nobody has opened for reading yet is waited for within writeWaitMs, as a blocking open would;
// without it, for a second (207). With writes (the request channel's record of its writers), the block
// is numbered there, and a block another process left cut is first read to its end by the reader and
// marked cut, within writeWaitMs (request_writes.h): nothing is written before.
TcsResult pipeWriteExclusive(PalPipe* pipe, const void* data, uint32_t count, uint32_t lockWaitMs,
                             uint32_t writeWaitMs = kNoLimit, const WriteEnds& ends = {}, bool* restFollows = nullptr,
                             RequestWrites* writes = nullptr);
// Closes a record as palPipeClose does, or leaves that to the thread still writing the rest of a
// block on it.
void pipeCloseAfterWrites(PalPipe* pipe);
// The transport ends: the rest of a block still being written is given up, and its thread is waited
// for (it ends within a slice of its wait for room).
void pipeEndRest();

// Reads what has arrived, at most capacity bytes, waiting up to waitMs for the first: 0 with the
// count read; 34 when nothing came in that time; 40 when the writer has gone or the read fails.
// likelyThere: the bytes are expected there already (the rest of what a writer that has opened the
// FIFO is writing), so the read is tried before any wait. (A FIFO whose writer never came reads as
// ended without one.)
TcsResult pipeReadAvailable(PalPipe* pipe, void* buffer, uint32_t capacity, uint32_t waitMs, uint32_t* outCount,
                            bool likelyThere = false);

}  // namespace tov::client
#endif
