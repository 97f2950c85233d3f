// Work lists: queueing positions, detach placement, taking by type, cancelling and the time-out clock.

#include "platform/test_seams.h"
#include "platform/worklist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr WorkItemType kDetach = PAL_WORK_ITEM_PNP_DETACH;

// Each test gets a fresh list tied to the wake event `wake_`; TearDown unlinks and destroys
// whatever items a test left queued before uninitializing the list, so tests need not empty it
// themselves.
class WorkLists : public ::testing::Test {
protected:
    void SetUp() override {
        wake_ = palEventAlloc(0, 0, nullptr);
        ASSERT_EQ(palWorkListInitialize(&list_, wake_), TCS_RESULT_OK);
    }
    void TearDown() override {
        while (!palListIsEmpty(&list_.links)) {
            PalListEntry* e = list_.links.next;
            palListRemove(e);
            palWorkItemDestroy(PAL_WORK_ITEM_FROM_LINKS(e));
        }
        palWorkListUninitialize(&list_);
        palEventFree(wake_);
        // Tests that set the seam's clock leave it set, so the real clock is put back for the next
        // test.
        palTestUseRealClock();
    }
    void queue(std::initializer_list<WorkItemType> types) {
        for (WorkItemType type : types) ASSERT_EQ(palWorkItemEnqueue(&list_, type, 0, nullptr, 0, 0, 1, nullptr), 0u);
    }
    std::vector<WorkItemType> types() const {
        std::vector<WorkItemType> out;
        // The list head is a sentinel: the walk goes by `next` from the front until it comes back
        // to `list_.links`, so the types come out front first.
        for (PalListEntry* e = list_.links.next; e != &list_.links; e = e->next) {
            out.push_back(PAL_WORK_ITEM_FROM_LINKS(e)->type);
        }
        return out;
    }

    WorkList list_{};
    PalEvent* wake_ = nullptr;
};

}  // namespace

// In every case the detach lands right after the first A or B queued, or at the end when there is
// none; 67, 68 and 69 are passed over.
TEST_F(WorkLists, DetachGoesBehindTheFirstItemThatIsNotPlugAndPlay) {
    struct Case {
        std::vector<WorkItemType> queued;
        std::vector<WorkItemType> after;
    };
    const WorkItemType A = 5, B = 6;
    for (const auto& c : std::vector<Case>{{{67, 68, A, B}, {67, 68, A, kDetach, B}},
                                           {{A, B}, {A, kDetach, B}},
                                           {{}, {kDetach}},
                                           {{67, 69}, {67, 69, kDetach}},
                                           {{68, A}, {68, A, kDetach}}}) {
        // Resetting the fixture between cases restarts the numbering at 1, so the detach's number
        // is the queued count plus one, e.g. 5 after {67, 68, A, B}.
        TearDown();
        SetUp();
        for (WorkItemType type : c.queued) queue({type});
        uint32_t sequence = 0;
        EXPECT_EQ(palEnqueuePnpDetachWorkItem(&list_, 100, nullptr, &sequence), TCS_RESULT_OK);
        EXPECT_EQ(sequence, uint32_t(c.queued.size() + 1));
        EXPECT_EQ(types(), c.after);
    }
}

TEST_F(WorkLists, NumbersStartAtOneAndEveryQueueingWakesTheOwner) {
    uint32_t first = 0, second = 0;
    EXPECT_EQ(palWorkItemEnqueue(&list_, 3, 500, this, 11, 22, 1, &first), TCS_RESULT_OK);
    // A zero-time wait succeeds only if the event is already set, which shows that each queueing
    // set it.
    EXPECT_EQ(palEventWaitFor(wake_, 0), TCS_RESULT_OK);
    // Queueing at the head puts type 4 in front, but the numbers still rise in queueing order, so
    // it gets 2.
    EXPECT_EQ(palWorkItemEnqueueHead(&list_, 4, 0, nullptr, 0, 0, 0, &second), TCS_RESULT_OK);
    EXPECT_EQ(palEventWaitFor(wake_, 0), TCS_RESULT_OK);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(types(), (std::vector<WorkItemType>{4, 3}));

    // The sentinel's `prev` is the tail, the item queued first by the plain enqueue; it keeps its
    // arguments as given, and `baseTick` 0 shows that queueing starts no timeout.
    WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(list_.links.prev);
    EXPECT_EQ(item->object, this);
    EXPECT_EQ(item->parameter1, 11u);
    EXPECT_EQ(item->parameter2, 22u);
    EXPECT_EQ(item->remainingMs, 500u);
    EXPECT_EQ(item->baseTick, 0u);
    EXPECT_EQ(item->itemLock, &list_.itemLock);
    EXPECT_EQ(palWorkItemEnqueue(nullptr, 3, 0, nullptr, 0, 0, 1, nullptr), TCS_RESULT_BAD_PARAM);
}

TEST_F(WorkLists, GetTakesTheFirstItemOfTheType) {
    queue({1, 2, 3, 3});
    // The first item of type 3 is the third queued, so it has sequence 3; the later type-3 item
    // stays queued, and the taken item's links are poisoned.
    WorkItem* item = palWorkItemGet(&list_, 1, 3);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->sequence, 3u);
    EXPECT_EQ(item->links.next, PAL_LIST_POISON_NEXT);
    EXPECT_EQ(item->links.prev, PAL_LIST_POISON_PREV);
    EXPECT_EQ(types(), (std::vector<WorkItemType>{1, 2, 3}));
    EXPECT_EQ(palWorkItemDestroy(item), TCS_RESULT_OK);
    EXPECT_EQ(palWorkItemGet(&list_, 1, 9), nullptr);
    EXPECT_EQ(palWorkItemDestroy(nullptr), TCS_RESULT_INVALID);
}

TEST_F(WorkLists, ConditionalQueueingRefusesWhenThePredicateMatches) {
    queue({1, 2});
    auto sameType = [](WorkItem* queued, WorkItemType type, void*, uint64_t, uint64_t) -> uint32_t {
        return queued->type == type ? 1 : 0;
    };
    uint32_t sequence = 0;
    // The predicate is given queued items with the new type; when it returns 1, the queueing is
    // refused and the list is left unchanged.
    EXPECT_EQ(palWorkItemEnumEnqueueConditional(&list_, 2, 0, nullptr, 0, 0, 1, &sequence, sameType),
              TCS_RESULT_SENSOR_BUSY);
    EXPECT_EQ(types(), (std::vector<WorkItemType>{1, 2}));
    // Type 7 matches no queued item, so it is appended at the tail.
    EXPECT_EQ(palWorkItemEnumEnqueueConditional(&list_, 7, 0, nullptr, 0, 0, 1, &sequence, sameType), TCS_RESULT_OK);
    EXPECT_EQ(types(), (std::vector<WorkItemType>{1, 2, 7}));
    EXPECT_EQ(palWorkItemEnumEnqueueConditional(&list_, 8, 0, nullptr, 0, 0, 1, &sequence, nullptr),
              TCS_RESULT_BAD_PARAM);
}

TEST_F(WorkLists, CancelMarksOnlyTheNumberedItem) {
    queue({1, 2});
    EXPECT_EQ(palWorkItemCancel(&list_, 34, 1, 99), TCS_RESULT_OK);  // no such number: nothing changes
    for (PalListEntry* e = list_.links.next; e != &list_.links; e = e->next) {
        EXPECT_EQ(PAL_WORK_ITEM_FROM_LINKS(e)->cancelled, 0u);
    }
    // Number 2 is the second item queued, which is the tail; it is only marked with reason 34, not
    // removed.
    EXPECT_EQ(palWorkItemCancel(&list_, 34, 1, 2), TCS_RESULT_OK);
    WorkItem* second = PAL_WORK_ITEM_FROM_LINKS(list_.links.prev);
    EXPECT_EQ(second->cancelled, 1u);
    EXPECT_EQ(second->cancelReason, 34u);
    EXPECT_EQ(types().size(), 2u);  // stays queued
}

TEST_F(WorkLists, VisitorMayFreeItsItemAndStopTheWalk) {
    queue({1, 2, 3, 4});
    struct Context {
        std::vector<WorkItemType> seen;
    } context;
    auto visitor = [](WorkItem* item, void* raw) -> uint32_t {
        auto* ctx = static_cast<Context*>(raw);
        ctx->seen.push_back(item->type);
        if (item->type == 2) {
            palListRemove(&item->links);
            palWorkItemDestroy(item);
        }
        // Returning 1 once three items are seen stops the walk, so item 4 is never visited; the
        // walk still reached 3 after the visitor freed item 2.
        return item == nullptr || ctx->seen.size() == 3 ? 1 : 0;
    };
    EXPECT_EQ(palWorkListCallForEach(&list_, 1, visitor, &context), TCS_RESULT_OK);
    EXPECT_EQ(context.seen, (std::vector<WorkItemType>{1, 2, 3}));
    EXPECT_EQ(types(), (std::vector<WorkItemType>{1, 3, 4}));
    EXPECT_EQ(palWorkListCallForEach(&list_, 1, nullptr, nullptr), TCS_RESULT_BAD_PARAM);
}

TEST_F(WorkLists, TimeoutEachTestConsumesTheTimeSinceThePrevious) {
    // Started just below a 32-bit tick wrap, so the wrap happens during the wait.
    palTestSetClock(0x7FFFFFFFE0ull);
    queue({1});
    WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(list_.links.next);
    EXPECT_EQ(palWorkItemSetTimeout(item, 50, 1), TCS_RESULT_OK);
    EXPECT_EQ(item->baseTick, 0xFFFFFFE0u);
    // After 30 ms the tick is 0xFFFFFFFE, with no wrap yet; 20 ms remain.
    palTestAdvanceClock(30);
    EXPECT_EQ(palWorkItemIsTimeout(item), 0u);
    EXPECT_EQ(item->remainingMs, 20u);
    // The tick wraps to 0x17 here; the 25 ms since the last test exceed the 20 remaining, so it
    // times out and the remainder clamps to 0.
    palTestAdvanceClock(25);
    EXPECT_EQ(palWorkItemIsTimeout(item), 1u);
    EXPECT_EQ(item->remainingMs, 0u);

    // With 0 as the last argument, a 10 ms timeout behaves the same.
    EXPECT_EQ(palWorkItemSetTimeout(item, 10, 0), TCS_RESULT_OK);  // the ordinary tick, same source
    EXPECT_EQ(palWorkItemIsTimeout(item), 0u);
    palTestAdvanceClock(10);
    EXPECT_EQ(palWorkItemIsTimeout(item), 1u);
    EXPECT_EQ(palWorkItemSetTimeout(nullptr, 10, 1), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palWorkItemIsTimeout(nullptr), 0u);
}

// A 15 s command's item runs its true time whatever the wall clock is set to meanwhile: set 1 ms
// back a second in, or an hour on, it has not timed out (1 ms back made its elapsed time 49.7 days);
// 20 s in, it has, however the clock was set.
TEST_F(WorkLists, TimeoutRunsItsTrueTimeWhenTheWallClockIsSet) {
    for (int kind : {0, 1}) {
        SCOPED_TRACE(kind);
        palTestSetClock(1700000000000ull);
        queue({1});
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(list_.links.next);
        ASSERT_EQ(palWorkItemSetTimeout(item, 15000, uint32_t(kind)), TCS_RESULT_OK);
        palTestAdvanceClock(1000);
        EXPECT_EQ(palWorkItemIsTimeout(item), 0u);
        palTestStepWallClock(-1);
        EXPECT_EQ(palWorkItemIsTimeout(item), 0u);
        // 15000 minus the 1000 ms advanced; the 1 ms step back took nothing off.
        EXPECT_EQ(item->remainingMs, 14000u);
        palTestStepWallClock(3600000);
        EXPECT_EQ(palWorkItemIsTimeout(item), 0u);
        EXPECT_EQ(item->remainingMs, 14000u);
        // That makes 20 s of true time against 15 s, so both kinds time out.
        palTestAdvanceClock(19000);
        EXPECT_EQ(palWorkItemIsTimeout(item), 1u);
        // Resets the list for the next kind, so each kind starts again from a fresh list with no
        // items.
        TearDown();
        SetUp();
    }
}
