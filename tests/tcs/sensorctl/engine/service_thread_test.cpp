// Sensor control with a service thread of its own, the way the stack runs it: synchronous calls from
// another thread wait on their event while the service thread does the work.
#include "tests/tcs/sensorctl/fixture.h"

#include <atomic>

namespace scstest {
namespace {

class WithServiceThread : public ::testing::Test {
protected:
    // Starts sensor control with start flags 0, so it expects a service thread of its own. A
    // thread then records itself as that thread, and SetUp waits until it has, so every call the
    // test body makes comes from another thread.
    void SetUp() override {
        simusb::resetAll();
        palTestSetUsbPollInterval(5);
        palTestSetUsbWorkerStopTimeout(0);
        palTestSetSettingsPath(settingsPath().c_str());
        wake_ = palEventAlloc(0, 1, nullptr);
        ASSERT_NE(wake_, nullptr);
        ASSERT_EQ(scsSubsystemStartup(&subsystem_, wake_, 0, nullptr), TCS_RESULT_OK);
        // The thread writes this local only once, before SetUp stops spinning on it, and never
        // touches it afterwards.
        std::atomic<bool> recorded{false};
        service_ = std::thread([this, &recorded] {
            scsSubsystemSetTCSThreadHandle(subsystem_, palCurrentThreadId(), 1);
            recorded = true;
            while (!stop_) {
                uint32_t wait = 0;
                // A budget of 500 with a wait out-value. The step reports in wait how long it can
                // sleep before its next piece of work.
                scsSubsystemService(subsystem_, 500, &wait);
                // The sleep is capped at 5 ms, so stop_ is checked often: wait 0 gives 5, wait 3
                // gives 3, and wait 40 gives 5. A palEventSet on wake_ ends the sleep early.
                palEventWaitFor(wake_, wait == 0 ? 5 : (wait < 5 ? wait : 5));
            }
        });
        while (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void TearDown() override {
        // stop_ is set before the event so that the woken thread sees it and leaves its loop. The
        // join comes before any subsystem teardown, so the service step never runs during
        // shut-down.
        stop_ = true;
        palEventSet(wake_);
        if (service_.joinable()) service_.join();
        scsFreeDiscoveredDevices(subsystem_);
        EXPECT_EQ(scsSubsystemShutdown(subsystem_), TCS_RESULT_OK);
        palEventFree(wake_);
        simusb::resetAll();
        palTestSetUsbPollInterval(0);
        unlink(settingsPath().c_str());
        palTestSetSettingsPath(nullptr);
    }

    // Only polls the condition, unlike a pump. The service thread does the work, and this returns
    // false once about ms of real time have passed.
    bool waitUntil(const std::function<bool()>& condition, int ms = tovtest::kHangMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!condition()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The list is read under deviceListLock because the service thread changes it while devices
    // arrive.
    size_t initialising() {
        scsLock(subsystem_->deviceListLock);
        const size_t n = listLength(&subsystem_->initialisingDevices);
        scsUnlock(subsystem_->deviceListLock);
        return n;
    }

    PalEvent* wake_ = nullptr;
    ScsSubsystem* subsystem_ = nullptr;
    std::thread service_;
    std::atomic<bool> stop_{false};
};

// The context must point at a std::atomic<int>. Each reply adds one, and the callback always
// reports success.
TcsResult countReply(ScsReplyView*, TcsResult, void* context) {
    ++*static_cast<std::atomic<int>*>(context);
    return TCS_RESULT_OK;
}

TEST_F(WithServiceThread, ClientSensorAndCommandFromAnotherThread) {
    ScsClient* client = nullptr;
    ASSERT_EQ(scsClientCreate(subsystem_, &client), TCS_RESULT_OK);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(simusb::plug(), 0);
    ASSERT_TRUE(waitUntil([&] { return initialising() == 1; }));
    std::string name;
    scsLock(subsystem_->deviceListLock);
    // The first initialising device is read under the lock, and its name is copied out before the
    // lock is released.
    ScsSensorDevice* device = PAL_LIST_RECORD(subsystem_->initialisingDevices.next, ScsSensorDevice, links);
    name = device->name;
    device->replyParser = scsSensorParseReply_V4;  // what device initialisation sets
    scsUnlock(subsystem_->deviceListLock);

    ScsSensor* sensor = nullptr;
    ASSERT_EQ(scsSensorOpen(client, name.c_str(), &sensor), TCS_RESULT_OK);
    ASSERT_NE(sensor, nullptr);

    // Off the service thread a command only queues its item; the service thread answers through the
    // request's callback.
    std::atomic<int> replies{0};
    ScsWitRequest request{};
    request.witId = scsWITSensor_CMD_GET_VERSION;
    request.replyCallback = countReply;
    request.context = &replies;
    ASSERT_EQ(scsSensorSendCommand(sensor, &request), TCS_RESULT_OK);
    // The increment happens on the service thread, so the test body only waits for it.
    ASSERT_TRUE(waitUntil([&] { return replies.load() == 1; }));

    EXPECT_EQ(scsSensorClose(sensor), TCS_RESULT_OK);
    EXPECT_EQ(scsClientDestroy(client), TCS_RESULT_OK);
}

TEST_F(WithServiceThread, ManyClientsComeAndGoConcurrently) {
    std::vector<std::thread> users;
    std::atomic<int> failures{0};
    // Four threads each create and destroy a client ten times at once. Every refused create, null
    // client or failed destroy adds to failures.
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                ScsClient* client = nullptr;
                if (scsClientCreate(subsystem_, &client) != TCS_RESULT_OK || client == nullptr) {
                    ++failures;
                    continue;
                }
                if (scsClientDestroy(client) != TCS_RESULT_OK) ++failures;
            }
        });
    }
    for (std::thread& user : users) user.join();
    EXPECT_EQ(failures.load(), 0);
    // Only the internal LED client is left.
    scsLock(subsystem_->clientListLock);
    EXPECT_EQ(listLength(&subsystem_->clients), 1u);
    scsUnlock(subsystem_->clientListLock);
}

}  // namespace
}  // namespace scstest
