// Test seams: the fixed paths and the clock, so tests and stand-ins never touch the system's own.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The settings file; NULL restores "/etc/TovanticPersistentData".
void palTestSetSettingsPath(const char* path);
// Prefix of the key files of named events, semaphores and shared memory (a directory plus a name
// start, e.g. "/tmp/mytest_"); NULL restores "/tmp/tcsSemKey_".
void palTestSetIpcKeyPrefix(const char* prefix);

// Replaces both the ticks' clock and the wall clock behind seconds and dates with a fixed time (ms
// since 1970; the ticks are its low 32 bits) that moves only by palTestAdvanceClock, which moves both
// as time passing does; palTestUseRealClock switches back. palSleep still sleeps.
void palTestSetClock(uint64_t msSinceEpoch);
void palTestAdvanceClock(uint32_t ms);
void palTestUseRealClock(void);
// Sets the wall clock `ms` away (back when negative), real or test clock, as a date command or a
// time service's step does: seconds and dates move, the ticks do not. The steps add up;
// palTestUseRealClock takes them back.
void palTestStepWallClock(int64_t ms);
// From palTestCountClockReads(true) on, the calling thread's readings of the clock (ticks, seconds
// and dates, test clock or not) are counted (palTestClockReadsCounted, over all counting threads): a
// test that moves the clock moves it again only once the waiter it watches has looked at it, however
// slowly the machine runs that waiter. palTestCountClockReadsOf counts the readings of one other
// thread too (its PalThreadHandle, the stack's service thread say; 0 stops it).
void palTestCountClockReads(bool on);
void palTestCountClockReadsOf(uint64_t thread);
uint64_t palTestClockReadsCounted(void);

// The calling thread's next palRealMalloc of exactly `size` bytes fails (returns NULL); 0 cancels.
void palTestFailNextAllocation(uint32_t size);
// The calling thread's next palThreadBegin of this routine fails without starting it; NULL cancels.
void palTestFailNextThreadStart(uint32_t (*routine)(void* argument));

// From palTestNoteAllocations(true) on, the blocks palRealMalloc hands the calling thread are noted
// until someone frees them; palTestNotedBlocksLeft counts those not freed yet. false stops the noting
// (once no thread notes, the rest are forgotten).
void palTestNoteAllocations(bool on);
uint32_t palTestNotedBlocksLeft(void);

// While set, a thread about to wait for a mutex that another thread holds (an acquire without a time
// limit) first calls the hook with that mutex: a test learns that a thread is held up there rather
// than guessing how long it takes to get there. NULL removes it.
void palTestOnMutexWait(void (*hook)(struct PalMutex* mutex));

// What the leak tracker recorded for a block; false when the block is not tracked.
typedef struct PalAllocationInfo {
    uint32_t size;
    char fileName[256];
    uint32_t line;
    char functionName[256];
} PalAllocationInfo;
bool palTestFindAllocation(const void* block, PalAllocationInfo* info);
// Tracker counters: allocations ever made, bytes ever allocated, bytes now allocated, high-water mark.
void palTestAllocationCounters(uint32_t* count, uint32_t* totalBytes, uint32_t* currentBytes, uint32_t* peakBytes);

#ifdef __cplusplus
}
#endif
