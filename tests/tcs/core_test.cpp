// Service core: start-up and shut-down on an empty virtual bus, the service pass, clients, the
// synchronous-call hand-off and event masks.
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/test_seams.h"
#include "platform/usb_test_seams.h"
#include "sim/usb/sim_usb.h"
#include "tcs/core.h"
#include "tcs/handle_map.h"
#include "tcs/sensorctl/init/device_init.h"
#include "tcs/sensorctl/engine/scs_internal.h"
#include "tcs/tcs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        simusb::resetAll();
        settings_ = ::testing::TempDir() + "/tcs_core_settings" + std::to_string(getpid());
        palTestSetSettingsPath(settings_.c_str());
    }
    void TearDown() override {
        if (stack_ != nullptr) {
            settle(stack_);
            EXPECT_EQ(tcsShutdown(stack_), TCS_RESULT_OK);
        }
        palTestUseRealClock();
        palTestSetSettingsPath(nullptr);
        // Other suites of this binary expect the handle map's default clean-ups.
        _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_IMAGE, nullptr);
        _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_SENSOR, nullptr);
        std::remove(settings_.c_str());
        simusb::resetAll();
    }

    // Lets sensor control finish its start-up items (its LED client) before a stop, so that a stop
    // exercises the ordinary path; ScsLedClient in the sensor-control tests covers the early stop.
    static void settle(CoreSubsystem* stack) {
        ScsSubsystem* control = stack->sensorControl;
        auto idle = [&] {
            palCriticalSectionAcquire(control->workList.listLock);
            bool empty = palListIsEmpty(&control->workList.links);
            palCriticalSectionRelease(control->workList.listLock);
            return empty;
        };
        for (int i = 0; i < 1000 && !idle(); ++i) {
            tcsService(stack, 20, nullptr);  // does nothing where a service thread serves the stack
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // A stack served by the test's own calls: passes run only when the test pumps them.
    CoreSubsystem* startPumped() {
        EXPECT_EQ(tcsStartupEx(&stack_, TCS_START_NO_SERVICE_THREAD, nullptr), TCS_RESULT_OK);
        return stack_;
    }

    // Runs passes until done() holds or 200 passes have run.
    template <typename Done>
    bool pumpUntil(Done done) {
        for (int i = 0; i < 200 && !done(); ++i) tcsService(stack_, 500, nullptr);
        return done();
    }

    CoreSubsystem* stack_ = nullptr;
    std::string settings_;
};

struct Completion {
    std::atomic<int> calls{0};
    void* handle = nullptr;
    TcsResult status = 0xFFFF;
};

TcsResult recordCompletion(void* handle, TcsResult status, void* context) {
    auto* c = static_cast<Completion*>(context);
    c->handle = handle;
    c->status = status;
    c->calls++;
    return TCS_RESULT_OK;
}

// Sensor control's LED client is made by its start-up items; a stack stopped before a single pass
// ran must still release it (LeakSanitizer reports it otherwise).
TEST_F(CoreTest, StopBeforeAnyPassReleasesEverything) {
    CoreSubsystem* stack = nullptr;
    ASSERT_EQ(tcsStartupEx(&stack, TCS_START_NO_SERVICE_THREAD, nullptr), TCS_RESULT_OK);
    EXPECT_EQ(tcsShutdown(stack), TCS_RESULT_OK);
}

TEST_F(CoreTest, StartAndStopOnEmptyBus) {
    for (uint32_t flags : {0u, TCS_START_NO_SERVICE_THREAD, TCS_START_FAST_POLL}) {
        CoreSubsystem* stack = nullptr;
        ASSERT_EQ(tcsStartupEx(&stack, flags, nullptr), TCS_RESULT_OK) << std::hex << flags;
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(stack->thread == 0, (flags & TCS_START_NO_SERVICE_THREAD) != 0) << std::hex << flags;
        EXPECT_EQ(stack->exitEvent == nullptr, (flags & TCS_START_NO_SERVICE_THREAD) != 0);
        settle(stack);
        EXPECT_EQ(tcsShutdown(stack), TCS_RESULT_OK) << std::hex << flags;
    }
    EXPECT_EQ(tcsShutdown(nullptr), TCS_RESULT_NULL_SUBSYSTEM_HANDLE);
    EXPECT_EQ(tcsStartupEx(nullptr, 0, nullptr), TCS_RESULT_NULL_HANDLE_POINTER);
    EXPECT_EQ(tcsStartup(nullptr, 0, nullptr), TCS_RESULT_NULL_POINTER);
}

TEST_F(CoreTest, OptionListFillsTheBlockSensorControlKeeps) {
    uint32_t speed = 11, clock = 22, flex = 7, later = 9;
    int signer = 0, keyGetter = 0;
    struct Case {
        const char* what;
        std::vector<StartupOption> options;  // empty: no list at all
        TcsResult expected;
        StartupOptionBlock block;
    };
    std::vector<Case> cases = {
        {"no list", {}, TCS_RESULT_OK, {}},
        {"only the end", {{0, nullptr}}, TCS_RESULT_OK, {}},
        {"flex id alone", {{3, &flex}, {0, nullptr}}, TCS_RESULT_OK, {0, 0, 7, nullptr, nullptr}},
        {"every id, clock given twice",
         {{1, &speed}, {2, &clock}, {3, &flex}, {4, &signer}, {5, &keyGetter}, {2, &later}, {0, nullptr}},
         TCS_RESULT_OK,
         {11, 9, 7, &signer, &keyGetter}},
        {"id above 5", {{1, &speed}, {6, &flex}, {0, nullptr}}, TCS_RESULT_BAD_PARAM, {}},
    };
    for (const Case& c : cases) {
        CoreSubsystem* stack = reinterpret_cast<CoreSubsystem*>(1);
        TcsResult result =
            tcsStartupEx(&stack, TCS_START_NO_SERVICE_THREAD, c.options.empty() ? nullptr : c.options.data());
        ASSERT_EQ(result, c.expected) << c.what;
        if (result != TCS_RESULT_OK) {
            EXPECT_EQ(stack, nullptr) << c.what;
            // Nothing stays started: the handle map is gone again.
            uint64_t handle = 0;
            EXPECT_EQ(tcsSafeHandleReverseFetch(&handle, TCS_HANDLE_TYPE_IMAGE, &handle), TCS_RESULT_ERROR);
            continue;
        }
        const StartupOptionBlock& kept = stack->sensorControl->startOptions;
        EXPECT_EQ(kept.swipeSpeed, c.block.swipeSpeed) << c.what;
        EXPECT_EQ(kept.socClock, c.block.socClock) << c.what;
        EXPECT_EQ(kept.flexId, c.block.flexId) << c.what;
        EXPECT_EQ(kept.signDataCallback, c.block.signDataCallback) << c.what;
        EXPECT_EQ(kept.getSensorPublicKeyCallback, c.block.getSensorPublicKeyCallback) << c.what;
        settle(stack);
        EXPECT_EQ(tcsShutdown(stack), TCS_RESULT_OK) << c.what;
    }
    uint32_t values[3] = {1, 2, 3};
    CoreSubsystem* stack = nullptr;
    ASSERT_EQ(tcsStartup(&stack, TCS_START_NO_SERVICE_THREAD, values), TCS_RESULT_OK);
    EXPECT_EQ(stack->sensorControl->startOptions.socClock, 2u);
    EXPECT_EQ(stack->sensorControl->startOptions.flexId, 3u);
    settle(stack);
    EXPECT_EQ(tcsShutdown(stack), TCS_RESULT_OK);
}

TEST_F(CoreTest, IdlePassVisitsFourIdleStagesAndAsksForNoWait) {
    startPumped();
    // Let sensor control settle its start-up items first.
    for (int i = 0; i < 10; ++i) tcsService(stack_, 500, nullptr);
    uint32_t wait = 77;
    ASSERT_EQ(tcsService(stack_, 500, &wait), TCS_RESULT_OK);
    EXPECT_EQ(wait, 0u);
    // Sensor control reports work on some visits, so the pass may rotate further than four stages,
    // but it always ends and the rotation stays in the record.
    EXPECT_LT(stack_->stage, 4u);

    // A budget of 0 (or negative as a signed value) only wakes the next pass.
    ASSERT_EQ(palEventReset(stack_->workList.wakeEvent), TCS_RESULT_OK);
    wait = 77;
    ASSERT_EQ(tcsService(stack_, 0x80000000u, &wait), TCS_RESULT_OK);
    EXPECT_EQ(wait, 0u);
    EXPECT_EQ(palEventWaitFor(stack_->workList.wakeEvent, 0), TCS_RESULT_OK);
    EXPECT_EQ(tcsService(nullptr, 500, &wait), TCS_RESULT_INVALID_HANDLE);

    // Between passes the thread sleeps 250 ms when no stage asked for a wait, the asked wait
    // otherwise, and always 1 ms with the fast-poll flag.
    EXPECT_EQ(_tcsServiceThreadWaitMs(stack_, 0), 250u);
    EXPECT_EQ(_tcsServiceThreadWaitMs(stack_, 40), 40u);
    stack_->flags |= TCS_START_FAST_POLL;
    EXPECT_EQ(_tcsServiceThreadWaitMs(stack_, 0), 1u);
    EXPECT_EQ(_tcsServiceThreadWaitMs(stack_, 40), 1u);
    stack_->flags &= ~TCS_START_FAST_POLL;
}

TEST_F(CoreTest, BusyStageRunsTheWholeBudgetAndWakesTheNextPass) {
    startPumped();
    // An item of a type without a handler goes back to the tail unchanged: the core stage stays busy.
    ASSERT_EQ(_tcsQueueCoreItem(stack_, TCS_ITEM_SET_OWNERSHIP_BRELLOW, 120000, nullptr, nullptr, nullptr),
              TCS_RESULT_OK);
    palEventReset(stack_->workList.wakeEvent);
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(tcsService(stack_, 30, nullptr), TCS_RESULT_OK);
    auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(spent, std::chrono::milliseconds(25));
    EXPECT_EQ(palEventWaitFor(stack_->workList.wakeEvent, 0), TCS_RESULT_OK);
    // Marked done, the item is dropped on the next visit and passes go idle again.
    ASSERT_EQ(_tcsCompleteWorkItem(&stack_->workList, TCS_ITEM_SET_OWNERSHIP_BRELLOW), TCS_RESULT_OK);
    tcsService(stack_, 500, nullptr);
    EXPECT_TRUE(palListIsEmpty(&stack_->workList.links));
}

// A cancel of the opens marks the first one still queued: one whose first request went on is named by
// that request and ends by its own steps. (Marked done, it was freed under its request.)
TEST_F(CoreTest, ACancelOfOpensPassesOverAnOpenUnderWay) {
    startPumped();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(_tcsQueueCoreItem(stack_, TCS_ITEM_SENSOR_OPEN, 120000, nullptr, nullptr, nullptr), TCS_RESULT_OK);
    }
    WorkItem* underWay = PAL_WORK_ITEM_FROM_LINKS(stack_->workList.links.next);
    WorkItem* queued = PAL_WORK_ITEM_FROM_LINKS(stack_->workList.links.next->next);
    *tcsItemStep(underWay) = 5;
    ASSERT_EQ(_tcsCompleteWorkItem(&stack_->workList, TCS_ITEM_SENSOR_OPEN), TCS_RESULT_OK);
    EXPECT_NE(*tcsItemState(underWay), uint32_t(TCS_ITEM_DONE));
    EXPECT_EQ(*tcsItemState(queued), uint32_t(TCS_ITEM_DONE));
    *tcsItemState(underWay) = TCS_ITEM_DONE;
    tcsService(stack_, 500, nullptr);
    EXPECT_TRUE(palListIsEmpty(&stack_->workList.links));
}

TEST_F(CoreTest, WaitingItemOffersItsRemainingTimeAsTheNextWait) {
    palTestSetClock(1800000000000ull);
    startPumped();
    for (int i = 0; i < 10; ++i) tcsService(stack_, 500, nullptr);
    char* id = static_cast<char*>(palRealMalloc(9));
    std::strcpy(id, "SIM00001");
    ASSERT_EQ(_tcsQueueCoreItem(stack_, TCS_ITEM_IDENTIFY_CONTEXT_EXPIRY, 600000, id, nullptr, nullptr),
              TCS_RESULT_OK);
    uint32_t wait = 0;
    tcsService(stack_, 500, &wait);  // first visit starts the item's clock, the second finds it waiting
    tcsService(stack_, 500, &wait);
    EXPECT_EQ(wait, 600000u);
    palTestAdvanceClock(1000);
    tcsService(stack_, 500, &wait);
    EXPECT_EQ(wait, 599000u);
    ASSERT_FALSE(palListIsEmpty(&stack_->workList.links));
    palTestAdvanceClock(599000);
    tcsService(stack_, 500, &wait);
    EXPECT_TRUE(palListIsEmpty(&stack_->workList.links));  // expired: dropped with its id copy
    EXPECT_EQ(wait, 0u);
}

TEST_F(CoreTest, CancelMarksTheQueuedCoreItemDone) {
    startPumped();
    TcsHandle client = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &client), TCS_RESULT_OK);
    ASSERT_EQ(_tcsQueueCoreItem(stack_, TCS_ITEM_SET_OWNERSHIP_BRELLOW, 120000, nullptr, nullptr, nullptr),
              TCS_RESULT_OK);
    EXPECT_EQ(tcsCancelOperation(7, client, TCS_ITEM_SET_OWNERSHIP_BRELLOW), TCS_RESULT_OK);  // no such list
    EXPECT_EQ(tcsCancelOperation(2, 987654, TCS_ITEM_SET_OWNERSHIP_BRELLOW), TCS_RESULT_NULL_CLIENT_HANDLE);
    ASSERT_FALSE(palListIsEmpty(&stack_->workList.links));
    // The target is taken from the low 16 bits.
    EXPECT_EQ(tcsCancelOperation(0x10002, client, TCS_ITEM_SET_OWNERSHIP_BRELLOW), TCS_RESULT_OK);
    tcsService(stack_, 500, nullptr);
    EXPECT_TRUE(palListIsEmpty(&stack_->workList.links));
    EXPECT_EQ(tcsSubsystemDumpState(stack_), TCS_RESULT_OK);
    EXPECT_EQ(tcsSubsystemDumpState(nullptr), TCS_RESULT_INVALID);
}

TEST_F(CoreTest, ShutdownDropsTheQueuedIdentifyContextExpiry) {
    startPumped();
    char* id = static_cast<char*>(palRealMalloc(4));
    std::strcpy(id, "abc");
    ASSERT_EQ(_tcsQueueCoreItem(stack_, TCS_ITEM_IDENTIFY_CONTEXT_EXPIRY, 600000, id, nullptr, nullptr),
              TCS_RESULT_OK);
    settle(stack_);
    EXPECT_EQ(tcsShutdown(stack_), TCS_RESULT_OK);  // the leak checker sees the id copy freed
    stack_ = nullptr;
}

TEST_F(CoreTest, ServiceThreadPassesRunOnItsOwn) {
    ASSERT_EQ(tcsStartupEx(&stack_, TCS_START_FAST_POLL, nullptr), TCS_RESULT_OK);
    // From any other thread a pass does nothing while the service thread exists.
    uint32_t wait = 77;
    EXPECT_EQ(tcsService(stack_, 500, &wait), TCS_RESULT_OK);
    EXPECT_EQ(wait, 77u);
    TcsHandle client = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &client), TCS_RESULT_OK);
    EXPECT_NE(client, 0u);
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
}

// A service thread that does not stop in time keeps the stack: shut-down reports 208 and frees
// nothing the thread may still use; once the thread can end, a second shut-down finishes.
TEST_F(CoreTest, ShutdownLeavesTheStackToAServiceThreadThatDoesNotStop) {
    ASSERT_EQ(tcsStartupEx(&stack_, 0, nullptr), TCS_RESULT_OK);
    settle(stack_);
    palTestSetClock(1800000000000ull);
    // Holding the core list lock keeps the thread inside its next pass.
    ASSERT_EQ(palCriticalSectionAcquire(stack_->workList.listLock), TCS_RESULT_OK);
    palEventSet(stack_->workList.wakeEvent);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Each bounded wait of the shut-down (the database's own client's destroy, then the thread's
    // stop) sees its time run out.
    std::atomic<bool> returned{false};
    std::thread clock([&returned] {
        while (!returned.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            palTestAdvanceClock(25000);
        }
    });
    EXPECT_EQ(tcsShutdown(stack_), TCS_RESULT_SHUTDOWN_FAILED);
    returned = true;
    clock.join();
    EXPECT_NE(stack_->thread, 0u);
    EXPECT_NE(stack_->sensorControl, nullptr);  // still there for the thread
    palCriticalSectionRelease(stack_->workList.listLock);
    // The database was already stopped by the first call, hence 208 again; everything else goes.
    EXPECT_EQ(tcsShutdown(stack_), TCS_RESULT_SHUTDOWN_FAILED);
    stack_ = nullptr;
}

TEST_F(CoreTest, ClientCreateAndDestroySynchronously) {
    startPumped();
    TcsHandle client = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &client), TCS_RESULT_OK);
    ASSERT_NE(client, 0u);
    void* record = nullptr;
    tcsSafeClientHandleFetch(client, &record);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(static_cast<ClientRecord*>(record)->sensorControlClient, nullptr);
    // Behind the database's own client, made at start-up.
    EXPECT_EQ(stack_->clients.prev, &static_cast<ClientRecord*>(record)->links);
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    EXPECT_EQ(stack_->clients.next, &stack_->database->systemClient->links);
    EXPECT_EQ(stack_->clients.next->next, &stack_->clients);
    uint32_t value = 0;
    EXPECT_EQ(tcsGetParam(client, 6, &value), TCS_RESULT_NULL_CLIENT_HANDLE);
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_NULL_CLIENT_HANDLE);
    EXPECT_EQ(tcsClientCreateSys(nullptr, &client), TCS_RESULT_NULL_SUBSYSTEM_HANDLE);
    EXPECT_EQ(tcsClientCreateSys(stack_, nullptr), TCS_RESULT_NULL_HANDLE_POINTER);
}

TEST_F(CoreTest, ClientCreateAndDestroyAsynchronously) {
    startPumped();
    Completion created;
    ASSERT_EQ(tcsClientCreateSysAsync(stack_, recordCompletion, &created), TCS_RESULT_OK);
    ASSERT_TRUE(pumpUntil([&] { return created.calls == 1; }));
    ASSERT_EQ(created.status, TCS_RESULT_OK);
    auto client = TcsHandle(uintptr_t(created.handle));
    ASSERT_NE(client, 0u);

    Completion destroyed;
    ASSERT_EQ(tcsClientDestroyAsync(client, recordCompletion, &destroyed), TCS_RESULT_OK);
    // From the start of a destroy the client refuses further calls.
    uint32_t value = 0;
    EXPECT_EQ(tcsGetParam(client, 6, &value), TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS);
    EXPECT_EQ(tcsClientDestroyAsync(client, recordCompletion, &destroyed), TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS);
    ASSERT_TRUE(pumpUntil([&] { return destroyed.calls == 1; }));
    EXPECT_EQ(destroyed.status, TCS_RESULT_OK);
    EXPECT_EQ(destroyed.handle, nullptr);
    EXPECT_EQ(tcsGetParam(client, 6, &value), TCS_RESULT_NULL_CLIENT_HANDLE);

    EXPECT_EQ(tcsClientCreateSysAsync(nullptr, recordCompletion, nullptr), TCS_RESULT_NULL_SUBSYSTEM_HANDLE);
    EXPECT_EQ(tcsClientCreateSysAsync(stack_, nullptr, nullptr), TCS_RESULT_NULL_POINTER);
}

TEST_F(CoreTest, ShutdownDestroysLiveClients) {
    startPumped();
    TcsHandle a = 0, b = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &a), TCS_RESULT_OK);
    ASSERT_EQ(tcsClientCreateSys(stack_, &b), TCS_RESULT_OK);
    EXPECT_EQ(tcsShutdown(stack_), TCS_RESULT_OK);
    stack_ = nullptr;
}

// Releasing a client through the generic handle destroy used to free the record while the stack's
// client list still held it; shut-down then walked freed memory.
TEST_F(CoreTest, ClientReleasedByHandleDestroyLeavesTheStackList) {
    startPumped();
    TcsHandle a = 0, b = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &a), TCS_RESULT_OK);
    ASSERT_EQ(tcsClientCreateSys(stack_, &b), TCS_RESULT_OK);
    void* kept = nullptr;
    tcsSafeClientHandleFetch(b, &kept);
    EXPECT_EQ(tcsHandleDestroy(a), TCS_RESULT_OK);
    ASSERT_FALSE(palListIsEmpty(&stack_->clients));
    // Left: the database's own client and b.
    EXPECT_EQ(stack_->clients.next, &stack_->database->systemClient->links);
    EXPECT_EQ(stack_->clients.next->next, &static_cast<ClientRecord*>(kept)->links);
    EXPECT_EQ(stack_->clients.prev, &static_cast<ClientRecord*>(kept)->links);
    uint32_t value = 0;
    EXPECT_EQ(tcsGetParam(a, 6, &value), TCS_RESULT_NULL_CLIENT_HANDLE);
    EXPECT_EQ(tcsHandleDestroy(a), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsShutdown(stack_), TCS_RESULT_OK);
    stack_ = nullptr;
}

TEST_F(CoreTest, ClientParametersDefaultsAndChecks) {
    startPumped();
    TcsHandle client = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &client), TCS_RESULT_OK);
    struct Default {
        uint32_t id, value;
    };
    for (auto [id, expected] : std::initializer_list<Default>{{1, 0},
                                                              {5, 0},
                                                              {6, 4},
                                                              {10, 1},
                                                              {12, 12},
                                                              {14, 1},
                                                              {15, 100000},
                                                              {16, 0xFFFFFFFF},
                                                              {17, 5000},
                                                              {18, 0},
                                                              {19, 0},
                                                              {20, 0},
                                                              {21, 6},
                                                              {22, 3},
                                                              {23, 0}}) {
        uint32_t value = 0xDEAD;
        EXPECT_EQ(tcsGetParam(client, id, &value), TCS_RESULT_OK) << id;
        EXPECT_EQ(value, expected) << id;
    }
    uint32_t value = 5;
    EXPECT_EQ(tcsGetParam(987654, 13, &value), TCS_RESULT_OK);  // 13 always reads 0, for any handle
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(tcsSetParam(987654, 13, 8), TCS_RESULT_OK);
    EXPECT_EQ(tcsGetParam(client, 0, &value), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsGetParam(client, 24, &value), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsGetParam(client, 6, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsSetParam(client, 24, 1), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsSetParam(987654, 6, 1), TCS_RESULT_NULL_CLIENT_HANDLE);
    ASSERT_EQ(tcsSetParam(client, 20, 1), TCS_RESULT_OK);
    EXPECT_EQ(tcsGetParam(client, 20, &value), TCS_RESULT_OK);
    EXPECT_EQ(value, 1u);

    struct Accuracy {
        uint32_t level;
        TcsResult result;
        uint32_t far;
    };
    for (auto [level, result, far] : std::initializer_list<Accuracy>{
             {3, TCS_RESULT_OK, 1000000}, {1, TCS_RESULT_OK, 10000}, {2, TCS_RESULT_OK, 100000},
             {0, TCS_RESULT_BAD_PARAM, 100000}, {4, TCS_RESULT_BAD_PARAM, 100000}}) {
        EXPECT_EQ(tcsMatcherSetAccuracy(client, level), result) << level;
        tcsGetParam(client, 15, &value);
        EXPECT_EQ(value, far) << level;
    }
    EXPECT_EQ(tcsMatcherSetAccuracy(0, 1), TCS_RESULT_NULL_CLIENT_HANDLE);
}

TEST_F(CoreTest, SymmetricKeysFillTheirSlots) {
    startPumped();
    TcsHandle client = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &client), TCS_RESULT_OK);
    void* object = nullptr;
    tcsSafeClientHandleFetch(client, &object);
    auto* record = static_cast<ClientRecord*>(object);
    uint8_t key[32] = {};
    struct Case {
        uint32_t index, mode, algorithm;
        const void* key;
        uint32_t length;
        TcsResult expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {0, 2, 5, key, 16, TCS_RESULT_BAD_PARAM},
             {0, 0, 5, nullptr, 16, TCS_RESULT_NULL_POINTER},
             {0, 0, 10, key, 16, TCS_RESULT_BAD_PARAM},
             {0, 0, 5, key, 20, TCS_RESULT_BAD_PARAM},
             {0, 0, 7, key, 16, TCS_RESULT_BAD_PARAM},
             {4, 0, 5, key, 16, TCS_RESULT_BAD_PARAM},
         }) {
        EXPECT_EQ(tcsSetSymmetricKey(client, c.index, c.mode, c.algorithm, c.key, c.length), c.expected)
            << c.index << " " << c.algorithm << " " << c.length;
    }
    EXPECT_EQ(record->keyA.set + record->keyB.set + record->keyC.set, 0u);

    ASSERT_EQ(tcsSetSymmetricKey(client, 0, 1, 6, key, 24), TCS_RESULT_OK);  // index 0 is slot B
    EXPECT_EQ(record->keyB.set, 1u);
    EXPECT_EQ(record->keyB.keyLength, 24u);
    EXPECT_EQ(record->keyB.key, key);
    EXPECT_EQ(record->keyA.set + record->keyC.set, 0u);

    ASSERT_EQ(tcsSetSymmetricKey(client, 3, 0, 10, key, 8), TCS_RESULT_OK);
    EXPECT_EQ(record->keyA.algorithm, 10u);
    EXPECT_EQ(record->keyB.algorithm, 10u);
    EXPECT_EQ(record->keyC.algorithm, 10u);

    ASSERT_EQ(tcsResetSymmetricKey(client, 1), TCS_RESULT_OK);  // index 1 is slot A
    EXPECT_EQ(record->keyA.set, 0u);
    EXPECT_EQ(record->keyB.set, 1u);
    EXPECT_EQ(tcsResetSymmetricKey(client, 4), TCS_RESULT_BAD_PARAM);
    ASSERT_EQ(tcsResetSymmetricKey(client, 3), TCS_RESULT_OK);
    EXPECT_EQ(record->keyB.set + record->keyC.set, 0u);
}

// The synchronous pattern with a completion that the test calls by hand.
struct Pending {
    CompletionCallback callback = nullptr;
    SyncWaitRecord* record = nullptr;
    bool completeAtOnce = false;
};

TcsResult holdCompletion(CompletionCallback callback, SyncWaitRecord* record, void* argument) {
    auto* pending = static_cast<Pending*>(argument);
    pending->callback = callback;
    pending->record = record;
    if (pending->completeAtOnce) callback(reinterpret_cast<void*>(uintptr_t(42)), TCS_RESULT_OK, record);
    return TCS_RESULT_OK;
}

TcsResult refuseToStart(CompletionCallback, SyncWaitRecord*, void*) { return TCS_RESULT_SENSOR_BUSY; }

TEST_F(CoreTest, LateCompletionAfterSyncTimeoutIsHarmless) {
    startPumped();
    Pending pending;
    TcsHandle out = 0xAAAA;
    ASSERT_EQ(_tcsSyncCall(stack_, 0, TCS_RESULT_INVALID, &out, holdCompletion, &pending), TCS_RESULT_TIMEOUT);
    ASSERT_NE(pending.callback, nullptr);
    // The caller gave up: the late completion owns and frees the record (ASan checks it is freed once)
    // and writes nothing through the caller's out pointer.
    EXPECT_EQ(pending.callback(reinterpret_cast<void*>(uintptr_t(42)), TCS_RESULT_OK, pending.record),
              TCS_RESULT_INVALID);
    EXPECT_EQ(out, 0xAAAAu);

    Pending atOnce;
    atOnce.completeAtOnce = true;
    ASSERT_EQ(_tcsSyncCall(stack_, 5000, TCS_RESULT_INVALID, &out, holdCompletion, &atOnce), TCS_RESULT_OK);
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(_tcsSyncCall(stack_, 5000, TCS_RESULT_INVALID, &out, refuseToStart, nullptr), TCS_RESULT_SENSOR_BUSY);
}

TEST_F(CoreTest, LateCompletionRacingTheTimeOutFreesOnce) {
    startPumped();
    // The completion comes from another thread around the moment the caller gives up; whichever
    // side loses the exchange leaves the record to the other.
    for (int round = 0; round < 50; ++round) {
        Pending pending;
        TcsHandle out = 0;
        std::atomic<bool> started{false};
        std::thread completer([&] {
            while (!started) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(round * 40));
            pending.callback(reinterpret_cast<void*>(uintptr_t(7)), TCS_RESULT_OK, pending.record);
        });
        auto start = [](CompletionCallback callback, SyncWaitRecord* record, void* argument) -> TcsResult {
            auto* p = static_cast<std::pair<Pending*, std::atomic<bool>*>*>(argument);
            p->first->callback = callback;
            p->first->record = record;
            *p->second = true;
            return TCS_RESULT_OK;
        };
        std::pair<Pending*, std::atomic<bool>*> argument{&pending, &started};
        TcsResult result = _tcsSyncCall(stack_, 1, TCS_RESULT_INVALID, &out, start, &argument);
        completer.join();
        EXPECT_TRUE(result == TCS_RESULT_OK || result == TCS_RESULT_TIMEOUT) << result;
        if (result == TCS_RESULT_OK) {
            EXPECT_EQ(out, 7u);
        }
    }
}

TEST_F(CoreTest, SystemEventMaskFiltersDelivery) {
    startPumped();
    TcsHandle client = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &client), TCS_RESULT_OK);
    std::vector<uint32_t> seen;
    EventCallback collect = [](void*, void* context, EventRecord* event) -> TcsResult {
        static_cast<std::vector<uint32_t>*>(context)->push_back(event->id);
        return TCS_RESULT_OK;
    };
    EventCallbackNode node{};
    node.callback = collect;
    node.context = &seen;
    node.handle = client;
    auto deliver = [&](uint32_t id) {
        EventRecord event{id, 0, 0, nullptr};
        tcsClientEventsCBEx(nullptr, &node, &event);
    };
    ASSERT_EQ(tcsSystemEventListen(client, 0, 0), TCS_RESULT_OK);
    ASSERT_EQ(tcsSystemEventListen(client, 3, 1), TCS_RESULT_OK);
    for (uint32_t id : {1u, 2u, 3u, 4u, 9u, 33u, 101u}) deliver(id);
    EXPECT_EQ(seen, std::vector<uint32_t>{3});
    EXPECT_EQ(tcsSystemEventListen(client, 33, 1), TCS_RESULT_BAD_PARAM);
    ASSERT_EQ(tcsSystemEventListen(client, 3, 0), TCS_RESULT_OK);
    ASSERT_EQ(tcsSystemEventListen(client, 3, 0), TCS_RESULT_OK);
    seen.clear();
    deliver(3);
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(tcsSystemEventListen(client, 0, 1), TCS_RESULT_OK);
    for (uint32_t id : {33u, 101u}) deliver(id);
    EXPECT_EQ(seen, (std::vector<uint32_t>{33, 101}));
    EXPECT_EQ(tcsSystemEventListen(987654, 1, 1), TCS_RESULT_NULL_CLIENT_HANDLE);

    // Registration goes through sensor control; a removed callback is no longer called.
    ASSERT_EQ(tcsClientEventsAddCallback(client, collect, &seen), TCS_RESULT_OK);
    EXPECT_EQ(tcsClientEventsAddCallback(client, nullptr, &seen), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsClientEventsRemoveCallback(client, collect, &seen), TCS_RESULT_OK);
}

TEST_F(CoreTest, SensorEventsFollowTheSensorMask) {
    startPumped();
    TcsHandle client = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &client), TCS_RESULT_OK);
    void* clientRecord = nullptr;
    tcsSafeClientHandleFetch(client, &clientRecord);
    SensorRecord* sensor = nullptr;
    ASSERT_EQ(tcsSensorAlloc(&sensor, "SIM00001"), TCS_RESULT_OK);
    sensor->client = static_cast<ClientRecord*>(clientRecord);
    // No handle yet: nothing can be delivered.
    EXPECT_EQ(_tcsSensorEventPerformCallbackEx(sensor, 8, 0, 0, 0), TCS_RESULT_NULL_SENSOR_HANDLE);
    TcsHandle handle = 0;
    ASSERT_EQ(tcsSafeSensorHandleCreate(sensor, &handle), TCS_RESULT_OK);

    struct Seen {
        std::vector<uint32_t> ids;
        uint64_t lastData = 0;
        uint32_t lastSize = 0;
        void* lastHandle = nullptr;
    } seen;
    EventCallback collect = [](void* h, void* context, EventRecord* event) -> TcsResult {
        auto* s = static_cast<Seen*>(context);
        s->ids.push_back(event->id);
        s->lastData = uint64_t(uintptr_t(event->data));
        s->lastSize = event->dataSize;
        s->lastHandle = h;
        return TCS_RESULT_OK;
    };
    ASSERT_EQ(tcsSensorEventsAddCallback(handle, collect, &seen), TCS_RESULT_OK);
    EXPECT_EQ(tcsSensorEventsAddCallback(handle, nullptr, &seen), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsSensorEventsRemoveCallback(handle, nullptr, &seen), TCS_RESULT_NULL_POINTER);

    ASSERT_EQ(_tcsSensorEventPerformCallbackEx(sensor, 5, 0, 1234, 8), TCS_RESULT_OK);
    EXPECT_EQ(seen.lastData, 1234u);
    EXPECT_EQ(seen.lastSize, 8u);
    EXPECT_EQ(seen.lastHandle, reinterpret_cast<void*>(uintptr_t(handle)));
    ASSERT_EQ(_tcsSensorEventPerformCallbackEx(sensor, 33, 0, 0, 0), TCS_RESULT_OK);  // on while all ones
    EXPECT_EQ(tcsSensorEventListen(handle, 33, 0), TCS_RESULT_BAD_PARAM);
    ASSERT_EQ(tcsSensorEventListen(handle, 8, 0), TCS_RESULT_OK);
    ASSERT_EQ(tcsSensorEventListen(handle, 8, 0), TCS_RESULT_OK);
    ASSERT_EQ(_tcsSensorEventPerformCallbackEx(sensor, 8, 0, 0, 0), TCS_RESULT_OK);
    EXPECT_EQ(seen.ids, (std::vector<uint32_t>{5, 33}));
    ASSERT_EQ(tcsSensorEventListen(handle, 8, 1), TCS_RESULT_OK);
    ASSERT_EQ(_tcsSensorEventPerformCallbackEx(sensor, 8, 0, 0, 0), TCS_RESULT_OK);
    EXPECT_EQ(seen.ids.back(), 8u);

    // An image-acquisition event without a sensor-event counterpart reaches nobody.
    EXPECT_EQ(tcsIdsSensorEventsCB(nullptr, sensor, nullptr), TCS_RESULT_INVALID);
    EXPECT_EQ(tcsSensorEventsRemoveCallback(handle, collect, &seen), TCS_RESULT_OK);
    seen.ids.clear();
    _tcsSensorEventPerformCallbackEx(sensor, 8, 0, 0, 0);
    EXPECT_TRUE(seen.ids.empty());
    sensor->closing = 1;
    EXPECT_EQ(tcsSensorEventListen(handle, 8, 1), TCS_RESULT_SENSOR_CLOSE_IN_PROCESS);
    EXPECT_EQ(_tcsSensorFree(sensor), TCS_RESULT_OK);
}

TEST_F(CoreTest, SensorOpenOfAnAbsentSensorFailsAndKeepsNothing) {
    startPumped();
    TcsHandle client = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &client), TCS_RESULT_OK);
    TcsHandle sensor = 0;
    EXPECT_NE(tcsSensorOpenA(client, "NOSUCHSENSOR", &sensor), TCS_RESULT_OK);
    EXPECT_EQ(sensor, 0u);
    void* record = nullptr;
    tcsSafeClientHandleFetch(client, &record);
    EXPECT_TRUE(palListIsEmpty(&static_cast<ClientRecord*>(record)->sensors));
    EXPECT_EQ(tcsSensorOpenA(client, nullptr, &sensor), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsSensorOpenAsyncA(client, nullptr, recordCompletion, nullptr), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsSensorOpenAsyncA(987654, "X", recordCompletion, nullptr), TCS_RESULT_NULL_CLIENT_HANDLE);
    EXPECT_EQ(tcsSensorOpenAsyncA(client, "X", nullptr, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsSensorClose(987654), TCS_RESULT_NULL_SENSOR_HANDLE);
    TcsHandle image = 0;
    EXPECT_EQ(tcsSensorGetFingerprint(987654, &image, nullptr), TCS_RESULT_NULL_SENSOR_HANDLE);
    EXPECT_EQ(tcsSensorGetFingerprint(987654, nullptr, nullptr), TCS_RESULT_NULL_POINTER);
}

// An open dropped by a cancel before its first step (its caller's wait ran out while the service was
// busy) is not left counted in its client: the client's destroy, which waits for the opens under way,
// ends. And an open asked for once its client's destroy has begun is refused.
TEST_F(CoreTest, AnOpenCancelledBeforeItRanHoldsUpNoDestroy) {
    startPumped();
    TcsHandle client = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &client), TCS_RESULT_OK);
    Completion opened, destroyed;
    ASSERT_EQ(tcsSensorOpenAsyncA(client, "NOSUCHSENSOR", recordCompletion, &opened), TCS_RESULT_OK);
    ASSERT_EQ(tcsCancelOperation(2, client, TCS_ITEM_SENSOR_OPEN), TCS_RESULT_OK);
    ASSERT_EQ(tcsClientDestroyAsync(client, recordCompletion, &destroyed), TCS_RESULT_OK);
    EXPECT_EQ(tcsSensorOpenAsyncA(client, "NOSUCHSENSOR", recordCompletion, &opened),
              TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS);
    ASSERT_TRUE(pumpUntil([&] { return destroyed.calls == 1; }));
    EXPECT_EQ(destroyed.status, TCS_RESULT_OK);
    EXPECT_EQ(opened.calls, 0);
}

TEST_F(CoreTest, SuspendHandsOverToSensorControlAndResumeWakesIt) {
    startPumped();
    settle(stack_);
    EXPECT_EQ(tcsPrepareForSuspend(stack_), TCS_RESULT_OK);
    EXPECT_EQ(stack_->sensorControl->suspended, 1u);
    EXPECT_TRUE(palListIsEmpty(&stack_->workList.links));
    EXPECT_TRUE(palListIsEmpty(&stack_->sensorControl->workList.links));
    EXPECT_EQ(tcsPrepareForResume(stack_), TCS_RESULT_OK);
    EXPECT_EQ(stack_->sensorControl->suspended, 0u);

    // The asynchronous forms report the stack itself as their value.
    Completion suspended, resumed;
    ASSERT_EQ(tcsPrepareForSuspendAsync(stack_, recordCompletion, &suspended), TCS_RESULT_OK);
    ASSERT_TRUE(pumpUntil([&] { return suspended.calls == 1; }));
    EXPECT_EQ(suspended.handle, stack_);
    EXPECT_EQ(suspended.status, TCS_RESULT_OK);
    ASSERT_EQ(tcsPrepareForResumeAsync(stack_, recordCompletion, &resumed), TCS_RESULT_OK);
    ASSERT_TRUE(pumpUntil([&] { return resumed.calls == 1; }));
    EXPECT_EQ(resumed.handle, stack_);
    EXPECT_EQ(resumed.status, TCS_RESULT_OK);

    EXPECT_EQ(tcsPrepareForSuspend(nullptr), TCS_RESULT_NULL_SUBSYSTEM_HANDLE);
    EXPECT_EQ(tcsPrepareForResume(nullptr), TCS_RESULT_NULL_SUBSYSTEM_HANDLE);
    EXPECT_EQ(tcsPrepareForSuspendAsync(nullptr, recordCompletion, nullptr), TCS_RESULT_NULL_STACK_SUSPEND);
    EXPECT_EQ(tcsPrepareForResumeAsync(nullptr, recordCompletion, nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(tcsPrepareForSuspendAsync(stack_, nullptr, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_TRUE(palListIsEmpty(&stack_->workList.links));
}

TEST(CoreEvents, CaptureWithRecoveryNotesOnlyTheSwipePrompt) {
    EsdWatch watch{};
    EventRecord other{5, 0, 0, nullptr};
    EXPECT_EQ(tcsSensorEventsCBEx(nullptr, &watch, &other), TCS_RESULT_OK);
    EXPECT_EQ(watch.swipePromptSeen, 0u);
    EventRecord swipe{8, 0, 0, nullptr};
    EXPECT_EQ(tcsSensorEventsCBEx(nullptr, &watch, &swipe), TCS_RESULT_OK);
    EXPECT_EQ(watch.swipePromptSeen, 1u);
    EXPECT_EQ(tcsSensorEventsCBEx(nullptr, nullptr, &swipe), TCS_RESULT_OK);
}

TEST_F(CoreTest, UnsupportedEntryPoints) {
    for (TcsResult result : {tcsSensorConfigureGPIOIn(1, 0), tcsSensorConfigureGPIOOut(1, 0),
                             tcsSensorSetGPIOOut(1, 0, 0), tcsSensorGetGPIOIn(1, 0, nullptr)}) {
        EXPECT_EQ(result, TCS_RESULT_NOT_SUPPORTED);
    }
    for (TcsResult result : {tcsSensorGetPowerPolicies(1, nullptr), tcsSensorSetPowerPolicies(1, nullptr),
                             tcsSensorSetPowerPolicy(1, 0), tcsSensorEnablePowerPolicy(1, 0, 0),
                             tcsSensorIsPowerPolicyEnabled(1, 0, nullptr), tcsSensorSetPowerState(1, 0),
                             tcsSensorSimulatePnPAction(1, 0)}) {
        EXPECT_EQ(result, TCS_RESULT_NOT_IMPLEMENTED);
    }
    uint32_t flags = 5;
    EXPECT_EQ(tcsGetDbgFlags(&flags), TCS_RESULT_OK);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(tcsGetDbgSystems(nullptr), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsDiscoverRemoteSensors(nullptr), TCS_RESULT_NULL_POINTER);
}

}  // namespace

namespace {

// With a device that sensor control holds as active, the open gets through sensor control and
// stops at image acquisition, whose requests are refused until it is built; the sensor-control
// sensor is closed again and nothing of the sensor stays behind.
TEST_F(CoreTest, SensorOpenStopsAtImageAcquisitionAndReleasesTheSensor) {
    palTestSetUsbPollInterval(5);
    // The device's own initialisation is held and only its first step run, below: how far it got
    // by the time the device was taken decided the open's answer, which made the test fail under load.
    struct HoldInit {
        HoldInit() { scsTestHoldDeviceInit(1); }
        ~HoldInit() { scsTestHoldDeviceInit(0); }
    } hold;
    startPumped();
    ScsSubsystem* control = stack_->sensorControl;
    ASSERT_NE(simusb::plug(), 0);
    auto initialising = [&] {
        palCriticalSectionAcquire(control->deviceListLock);
        bool found = !palListIsEmpty(&control->initialisingDevices);
        palCriticalSectionRelease(control->deviceListLock);
        return found;
    };
    for (int i = 0; i < 3000 && !initialising(); ++i) {
        tcsService(stack_, 20, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(initialising());
    // Made active by hand: the device's own initialisation is not what this test is about.
    palCriticalSectionAcquire(control->deviceListLock);
    auto* device = PAL_LIST_RECORD(control->initialisingDevices.next, ScsSensorDevice, links);
    palListRemove(&device->links);
    palListInsertTail(&control->activeDevices, &device->links);
    const TcsResult firstStep = scsSensorDeviceFirstTimeInit(device);
    device->initialisedOnce = 1;
    device->announced = 1;
    device->productFamily = 0;  // image acquisition has no capture routine for it and refuses the sensor
    std::string name = device->name;
    palCriticalSectionRelease(control->deviceListLock);
    ASSERT_EQ(firstStep, TCS_RESULT_OK);

    TcsHandle client = 0;
    ASSERT_EQ(tcsClientCreateSys(stack_, &client), TCS_RESULT_OK);
    void* record = nullptr;
    tcsSafeClientHandleFetch(client, &record);
    ScsClient* controlClient = static_cast<ClientRecord*>(record)->sensorControlClient;
    TcsHandle sensor = 0;
    EXPECT_EQ(tcsSensorOpenA(client, name.c_str(), &sensor), TCS_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(sensor, 0u);
    EXPECT_TRUE(palListIsEmpty(&static_cast<ClientRecord*>(record)->sensors));
    for (int i = 0; i < 20; ++i) tcsService(stack_, 20, nullptr);
    EXPECT_TRUE(palListIsEmpty(&controlClient->sensors));
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    palTestSetUsbPollInterval(0);
}

}  // namespace
