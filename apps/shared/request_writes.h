// Who writes the request FIFO "CH_REQUEST": three numbers at the start of the request channel's shared
// segment, kept by every client process and read by the service, that tell where a request whose
// writer died in its middle ends.
//
// Every client process writes its requests into the one FIFO, each whole under the FIFO's lock; a
// request longer than the FIFO holds goes in as the service reads it. A writer killed in the middle of
// one leaves it cut, and its lock goes with it: the next writer's bytes followed the cut ones, and the
// service, reading on for the rest of the cut request, took them for it (the next process's call then
// waited for ever, and the requests after it were read out of step). The bytes in a FIFO do not say
// whose they are; these numbers do:
//
// - a writer, holding the lock, numbers its request (begun + 1) before its first byte, and marks it
//   ended once its last byte is in (or when none went in);
// - a writer that finds the last request begun and not ended knows that its writer died in its middle
//   (or gave up on it, its service taken for gone): it waits until the service has read the FIFO empty
//   (the cut request's bytes, and nothing after them, as every writer looks first), marks that request
//   cut, and only then begins its own;
// - the service notes the number begun when a request's first bytes are there. Before each later read
//   of the request it looks again: while no later request has begun, or the later one began without
//   marking this one cut (it found this one ended, its bytes all in ahead of its own), the bytes there
//   are this request's; once this one is marked cut, none of its bytes will come, and those there are
//   the next request's.
//
// A request is marked cut only while the FIFO is empty, so one whose bytes the service still reads is
// never marked: one marked that was whole after all (its rest written by a thread of its own after its
// call gave up, which leaves it unmarked as ended) was read whole first, and the mark costs the next
// writer only its wait for the FIFO to empty. A writer that keeps none of this (a foreign one, bytes
// written by hand) leaves the numbers as they were: the service then reads as if one writer wrote it
// all, and a cut request of such a writer still takes the next bytes for its own.
#pragma once

#include <stdint.h>

namespace tov::client {

struct RequestWrites {
    uint64_t begun;  // the number of the last request a writer began; 0 before the first
    uint64_t ended;  // the last one whose writer put it in whole (or put nothing of it in)
    uint64_t cut;    // the last one found cut: its writer ended in its middle
};

// Another process writes these: each read and write goes to the segment, in order.
inline uint64_t loadWrites(const uint64_t* field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }
inline void storeWrites(uint64_t* field, uint64_t value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }

}  // namespace tov::client
