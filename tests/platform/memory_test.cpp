// Memory: the leak tracker's records and counters, and the fixed answers of the memory interface.

#include "platform/memory.h"
#include "platform/test_seams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

// Only the part after the last backslash is recorded as the file name. Forward slashes are kept
// whole, and a name ending in a backslash is recorded as empty.
TEST(PlatformLeakTracker, RecordsFileNameAfterLastBackslashOnly) {
    struct Case {
        const char* given;
        const char* recorded;
    };
    for (auto [given, recorded] : std::initializer_list<Case>{{"C:\\src\\platform\\alloc.c", "alloc.c"},
                                                               {"src/platform/alloc.c", "src/platform/alloc.c"},
                                                               {"dir\\", ""},
                                                               {"plain.c", "plain.c"}}) {
        void* block = palDbgMalloc(16, given, 42, "caller");
        ASSERT_NE(block, nullptr);
        PalAllocationInfo info{};
        ASSERT_TRUE(palTestFindAllocation(block, &info));
        EXPECT_STREQ(info.fileName, recorded) << given;
        EXPECT_STREQ(info.functionName, "caller");
        EXPECT_EQ(info.line, 42u);
        EXPECT_EQ(info.size, 16u);
        palDbgFree(block);
        // Freeing the block removes its record.
        EXPECT_FALSE(palTestFindAllocation(block, &info));
    }
}

// File and function names are cut to their first 255 bytes, and a null function name is recorded
// as an empty string.
TEST(PlatformLeakTracker, CutsLongNamesTo255BytesAndNullFunctionToEmpty) {
    std::string longName(300, 'f');
    void* block = palDbgMalloc(8, longName.c_str(), 1, nullptr);
    PalAllocationInfo info{};
    ASSERT_TRUE(palTestFindAllocation(block, &info));
    EXPECT_EQ(std::strlen(info.fileName), 255u);
    EXPECT_EQ(std::string(info.fileName), longName.substr(0, 255));
    EXPECT_STREQ(info.functionName, "");
    palDbgFree(block);

    block = palDbgMalloc(8, "x.c", 1, longName.c_str());
    ASSERT_TRUE(palTestFindAllocation(block, &info));
    EXPECT_EQ(std::strlen(info.functionName), 255u);
    palDbgFree(block);
}

// The counts and the byte total only grow, current follows the live tracked bytes, and peak never
// falls below current. The test compares differences from the first snapshot because blocks from
// earlier tests may already be counted.
TEST(PlatformLeakTracker, CountersFollowTrackedBlocksOnly) {
    void* warmUp = palDbgMalloc(1, "w.c", 1, "w");  // tracking starts with the first tracked block
    palDbgFree(warmUp);
    uint32_t count0, total0, current0, peak0;
    palTestAllocationCounters(&count0, &total0, &current0, &peak0);

    void* a = palDbgMalloc(100, "a.c", 1, "a");
    void* b = palDbgMalloc(50, "b.c", 2, "b");
    uint32_t count, total, current, peak;
    palTestAllocationCounters(&count, &total, &current, &peak);
    // The two blocks add 2 to the count and 100 + 50 = 150 bytes to both the total and current.
    EXPECT_EQ(count - count0, 2u);
    EXPECT_EQ(total - total0, 150u);
    EXPECT_EQ(current - current0, 150u);
    EXPECT_GE(peak, current);

    // A block from the plain allocator is freed all the same and leaves the counters alone.
    void* plain = palRealMalloc(64);
    // The debug free accepts an untracked block, and the counters stay as they were.
    palDbgFree(plain);
    uint32_t after[4];
    palTestAllocationCounters(&after[0], &after[1], &after[2], &after[3]);
    EXPECT_EQ(after[2], current);

    palDbgFree(a);
    palDbgFree(b);
    // Freeing null is accepted and changes no counter.
    palDbgFree(nullptr);
    palTestAllocationCounters(&after[0], &after[1], &after[2], &after[3]);
    EXPECT_EQ(after[2], current0);
    EXPECT_EQ(after[1], total);  // totals never go down
    // Peak keeps its high-water mark after the frees.
    EXPECT_EQ(after[3], peak);
}

// Noting counts the blocks handed to the noting thread until anyone frees them; other threads'
// blocks are not counted, and what is left is forgotten once no thread notes.
TEST(PlatformMemory, NotedBlocksAreThoseOfTheNotingThreadNotFreedYet) {
    // From here on, blocks allocated by this thread are noted.
    palTestNoteAllocations(true);
    void* mine = palRealMalloc(16);
    void* freedElsewhere = palRealMalloc(24);
    void* other = nullptr;
    std::thread([&] {
        other = palRealMalloc(16);
        palRealFree(freedElsewhere);
    }).join();
    // Only "mine" counts. The block freed on the other thread was noted and is now gone, and the
    // other thread's own block was never noted.
    EXPECT_EQ(palTestNotedBlocksLeft(), 1u);
    palRealFree(mine);
    EXPECT_EQ(palTestNotedBlocksLeft(), 0u);
    void* kept = palRealMalloc(8);
    // Turning noting off forgets the noted blocks still left, such as "kept".
    palTestNoteAllocations(false);
    EXPECT_EQ(palTestNotedBlocksLeft(), 0u);
    palRealFree(kept);
    palRealFree(other);
}

TEST(PlatformMemory, PointerChecksAndFixedAnswers) {
    int x = 0;
    // A zero size counts as bad, just as a null pointer does.
    EXPECT_TRUE(palIsBadReadPtr(&x, 0));
    EXPECT_TRUE(palIsBadReadPtr(nullptr, 4));
    EXPECT_FALSE(palIsBadReadPtr(&x, 4));
    EXPECT_TRUE(palIsBadWritePtr(&x, 0));
    EXPECT_FALSE(palIsBadWritePtr(&x, 4));

    char name[8] = "junk";
    uint32_t size = sizeof name;
    EXPECT_EQ(palGetApplicationName(nullptr, nullptr, &size), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(palGetApplicationName(nullptr, name, nullptr), TCS_RESULT_NULL_POINTER);
    // With valid arguments, the name comes back as an empty string and the size is set to 0.
    EXPECT_EQ(palGetApplicationName(nullptr, name, &size), TCS_RESULT_OK);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(size, 0u);

    EXPECT_EQ(palGetPowerSource(), 0u);
    EXPECT_EQ(palRemoteSensorsEnable(), TCS_RESULT_NOT_IMPLEMENTED);
    // The signature check reports success even for a path that does not exist.
    EXPECT_EQ(palVerifyFileSignature("/nonexistent"), TCS_RESULT_OK);
}
