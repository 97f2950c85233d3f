// Sensor-control devices against the virtual sensor: arrival, removal and release, bad-device
// retries, and the work-item table.
#include "tcs/sensorctl/protocol/patches.h"
#include "tests/tcs/sensorctl/fixture.h"

#include <cstring>

namespace scstest {
namespace {

// Spot rows of gScsWitList are checked for their expected name and for whether a builder is set.
// Then every row below SCS_WIT_COUNT must have a handler, rows 0 to 57 must all use
// scsWITSensorSendCommand, and rows 67, 68 and 69 must share one handler.
TEST(ScsWitTable, EightyFourRowsNamedAfterTheirIds) {
    struct Case {
        uint32_t id;
        const char* name;
        // True where the row is expected to carry a non-null builder; only null or non-null is
        // checked, not which builder.
        bool builder;
    };
    for (auto [id, name, builder] : std::initializer_list<Case>{
             {0, "scsWITSensor_CMD_NOOP", false},
             {1, "scsWITSensor_CMD_GET_VERSION", true},
             {57, "scsWITSensor_CMD_DB_USER_CONTAINER_INFO_GET", true},
             {58, "scsWitIdClientCreate", false},
             {66, "scsWitIdPnpAttached", false},
             {69, "scsWitIdPnpMalfunction", false},
             {80, "scsWitIdGetFingerState", false},
             {83, "scsWitIdDetermineFlexId", false}}) {
        // Streaming the id labels a failing row, since the loop otherwise gives no hint which case
        // failed.
        EXPECT_STREQ(gScsWitList[id].name, name) << id;
        EXPECT_EQ(gScsWitList[id].builder != nullptr, builder) << id;
    }
    for (uint32_t id = 0; id < SCS_WIT_COUNT; ++id) {
        EXPECT_NE(gScsWitList[id].handler, nullptr) << id;
        // Rows 0 to 57 all go through the one shared send handler; rows from 58 on only need some
        // handler.
        if (id <= 57) {
            EXPECT_EQ(gScsWitList[id].handler, &scsWITSensorSendCommand) << id;
        }
    }
    // Row 69 is scsWitIdPnpMalfunction by the name check above; rows 67 and 68 are expected to be
    // served by the same function.
    EXPECT_EQ(gScsWitList[67].handler, gScsWitList[68].handler);
    EXPECT_EQ(gScsWitList[67].handler, gScsWitList[69].handler);
}

// Known product ids map to their family: 0x0001 to 1 and 0x0010 to 2. An unlisted id such as
// 0x0100 and the id 0 both give 0, so 0 reads as no family.
TEST(ScsProductFamily, TableLookup) {
    EXPECT_EQ(scsSensorGetProductFamilyByPid(0x0001), 1u);
    EXPECT_EQ(scsSensorGetProductFamilyByPid(0x0010), 2u);
    EXPECT_EQ(scsSensorGetProductFamilyByPid(0x0100), 0u);
    EXPECT_EQ(scsSensorGetProductFamilyByPid(0), 0u);
}

TEST_F(SensorControl, ArrivalQueuesAttachItemAndMakesAnInitialisingDevice) {
    sensor_ = simusb::plug();
    // A zero id from plug means the virtual sensor was not created.
    ASSERT_NE(sensor_, 0);
    // The poll thread only queues the item; nothing happens until the service step runs it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
    std::vector<uint32_t> types;
    // The loop reassigns types on every pass, so if kHangMs runs out it holds the last empty
    // snapshot and the assert below fails rather than hangs.
    while ((types = queuedTypes(subsystem_)).empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Exactly one item, the attach item, and no record yet: arrival alone creates nothing.
    ASSERT_EQ(types, std::vector<uint32_t>{scsWitIdPnpAttached});
    EXPECT_EQ(count(subsystem_->initialisingDevices), 0u);

    // Pumping the service step runs the attach item, which creates the record on the initialising
    // list.
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->initialisingDevices) == 1; }));
    ScsSensorDevice* device = first(subsystem_->initialisingDevices);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(device->platformHandle, nullptr);
    EXPECT_EQ(device->referenceCount, 1u);
    // The record's name carries the virtual sensor's identifier SIM00001.
    EXPECT_NE(std::strstr(device->name, "SIM00001"), nullptr);
    EXPECT_EQ(std::string(device->queues[SCS_QUEUE_FP_BUFFER].name), "FpBuffer");
    // The attach item was consumed by the step that made the record.
    EXPECT_TRUE(queuedTypes(subsystem_).empty());

    ScsSensorDevice* found = nullptr;
    // Find still returns a record that is only initialising, through found, but reports
    // TCS_RESULT_SENSOR_INITIALIZING so callers can tell it is not ready.
    EXPECT_EQ(scsSensorDeviceFind(device->name, subsystem_, &found), TCS_RESULT_SENSOR_INITIALIZING);
    EXPECT_EQ(found, device);
    // Lookups ignore letter case.
    std::string upper = device->name;
    for (char& c : upper) c = char(toupper(c));
    EXPECT_EQ(scsSensorDeviceFind(upper.c_str(), subsystem_, &found), TCS_RESULT_SENSOR_INITIALIZING);
    // Once the record is activated, the same upper-case lookup succeeds, so Find's answer depends
    // on which list holds the record.
    activate(device);
    EXPECT_EQ(scsSensorDeviceFind(upper.c_str(), subsystem_, &found), TCS_RESULT_OK);
    // A name matching no record gives TCS_RESULT_SENSOR_NOT_FOUND.
    EXPECT_EQ(scsSensorDeviceFind("usb#nothing", subsystem_, &found), TCS_RESULT_SENSOR_NOT_FOUND);
}

TEST_F(SensorControl, DuplicateArrivalOfAnOpenDeviceIsRefused) {
    ScsSensorDevice* device = plugAndAttach();
    ASSERT_NE(device, nullptr);
    // A second arrival for the name of a record already open is accepted as a notification. Once
    // its item has run, the single original record is still in place and no second one has been
    // made.
    ASSERT_EQ(scsProcessPnpAction(subsystem_, PAL_PNP_ACTION_ARRIVAL, device->name, 0), TCS_RESULT_OK);
    ASSERT_TRUE(pumpUntil([&] { return queuedTypes(subsystem_).empty(); }));
    EXPECT_EQ(count(subsystem_->initialisingDevices), 1u);
    EXPECT_EQ(first(subsystem_->initialisingDevices), device);
}

// Without resetRecovery, removal of an active device releases the record at once. It ends on no
// list, and the virtual bus reports no open handle left.
TEST_F(SensorControl, RemovalWithoutResetRecoveryReleasesAtOnce) {
    ScsSensorDevice* device = plugAndAttach();
    ASSERT_NE(device, nullptr);
    activate(device);
    ASSERT_TRUE(simusb::unplug(sensor_));
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->activeDevices) == 0; }));
    EXPECT_EQ(count(subsystem_->detachedDevices), 0u);
    EXPECT_EQ(count(subsystem_->badDevices), 0u);
    EXPECT_EQ(simusb::openHandleCount(), 0);
}

TEST_F(SensorControl, RemovedDeviceWithResetRecoveryIsKeptTwoSecondsThenReleased) {
    ScsSensorDevice* device = plugAndAttach();
    ASSERT_NE(device, nullptr);
    activate(device);
    // Set directly on the record to choose the keep-on-removal path.
    device->resetRecovery = 1;
    // A fixed virtual clock makes the 2000 ms boundary exact, because only palTestAdvanceClock
    // moves time.
    palTestSetClock(1700000000000ull);
    ASSERT_TRUE(simusb::unplug(sensor_));
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->detachedDevices) == 1; }));
    EXPECT_EQ(first(subsystem_->detachedDevices), device);
    // The platform handle is closed while the record waits detached.
    EXPECT_EQ(device->platformHandle, nullptr);

    // At exactly 2000 ms the record is still kept, even after 30 steps. One more millisecond
    // releases it, so the keep time must be exceeded, not just reached.
    palTestAdvanceClock(2000);
    pumpFor(30);
    EXPECT_EQ(count(subsystem_->detachedDevices), 1u);
    palTestAdvanceClock(1);
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->detachedDevices) == 0; }));
}

// A sensor that returns while its record is still detached gets that same record back. The record
// moves to the initialising list with a fresh platform handle.
TEST_F(SensorControl, ReturningDetachedDeviceIsReused) {
    ScsSensorDevice* device = plugAndAttach();
    ASSERT_NE(device, nullptr);
    activate(device);
    device->resetRecovery = 1;
    ASSERT_TRUE(simusb::unplug(sensor_));
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->detachedDevices) == 1; }));
    sensor_ = simusb::plug();
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->initialisingDevices) == 1; }));
    EXPECT_EQ(first(subsystem_->initialisingDevices), device);
    EXPECT_NE(device->platformHandle, nullptr);
    EXPECT_EQ(count(subsystem_->detachedDevices), 0u);
}

// A device reported malfunctioning goes to the bad list, and its first retry 5000 ms later resets
// its sensor on the bus: the sensor restarts and comes back as a new device, whose arrival opens the
// same record again (its removal, reported first, leaves it alone) for a full initialisation.
TEST_F(SensorControl, BadDeviceIsResetOnTheBusAndItsArrivalBringsItBack) {
    ScsSensorDevice* device = plugAndAttach();
    ASSERT_NE(device, nullptr);
    activate(device);
    palTestSetClock(1700000000000ull);
    // The device file name changes when the sensor is reset on the bus, so it is kept here to
    // detect the reset.
    const std::string file = simusb::deviceFileName(sensor_);
    // Action 5 reports a malfunction; it queues scsWitIdPnpMalfunction, as the queue-order test
    // below shows.
    ASSERT_EQ(scsProcessPnpAction(subsystem_, 5, device->name, 0), TCS_RESULT_OK);
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->badDevices) == 1; }));
    // A bad device's handle is closed while it waits for its retry.
    EXPECT_EQ(device->platformHandle, nullptr);
    // At exactly 5000 ms after the report no reset has happened; at 5001 ms the first retry resets
    // the sensor.
    palTestAdvanceClock(5000);
    pumpFor(20);
    EXPECT_EQ(simusb::deviceFileName(sensor_), file) << "reset before 5000 ms had passed";
    palTestAdvanceClock(1);
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->initialisingDevices) == 1; }));
    EXPECT_NE(simusb::deviceFileName(sensor_), file) << "the sensor was reset on the bus";
    EXPECT_EQ(first(subsystem_->initialisingDevices), device);
    EXPECT_EQ(count(subsystem_->badDevices), 0u);
    EXPECT_NE(device->platformHandle, nullptr);
    EXPECT_EQ(device->initialisedOnce, 0u) << "a reset sensor is set up in full";
    // busResets counts the resets made on the bus, here the one.
    EXPECT_EQ(device->busResets, 1u);
    // The record's new handle reaches the sensor.
    uint8_t info[23] = {};
    EXPECT_EQ(scsGetDeviceInfo(device, info), TCS_RESULT_OK);
}

// Where the bus keeps the reset sensor at its address, no removal or arrival is reported: the next
// retry finds the record still waiting for its sensor and opens it again itself.
TEST_F(SensorControl, BadDeviceWhoseResetTheBusDoesNotReportIsOpenedByItsNextRetry) {
    ScsSensorDevice* device = plugAndAttach();
    ASSERT_NE(device, nullptr);
    activate(device);
    // The virtual bus now keeps the sensor's address across a reset, so neither removal nor
    // arrival will be reported.
    simusb::keepAddressOnReset(sensor_, true);
    palTestSetClock(1700000000000ull);
    ASSERT_EQ(scsProcessPnpAction(subsystem_, 5, device->name, 0), TCS_RESULT_OK);
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->badDevices) == 1; }));
    palTestAdvanceClock(5001);
    // The first retry at 5001 ms resets the sensor, sets busResetDone and counts one retry.
    ASSERT_TRUE(pumpUntil([&] { return device->busResetDone == 1; }));
    EXPECT_EQ(device->retryCount, 1);
    pumpFor(100);
    EXPECT_EQ(count(subsystem_->badDevices), 1u) << "nothing was reported that took it up";
    // The second retry, another 5001 ms on, opens the record itself instead of resetting the
    // sensor again.
    palTestAdvanceClock(5001);
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->initialisingDevices) == 1; }));
    EXPECT_EQ(first(subsystem_->initialisingDevices), device);
    EXPECT_EQ(device->busResets, 1u) << "opened again, not reset again";
    uint8_t info[23] = {};
    EXPECT_EQ(scsGetDeviceInfo(device, info), TCS_RESULT_OK);
}

// A device whose sensor was reset often enough without coming up (or cannot be reset) is retried six
// times, 5000 ms apart, and then released.
TEST_F(SensorControl, BadDeviceIsRetriedSixTimesFiveSecondsApartThenReleased) {
    ScsSensorDevice* device = plugAndAttach();
    ASSERT_NE(device, nullptr);
    activate(device);
    palTestSetClock(1700000000000ull);
    ASSERT_EQ(scsProcessPnpAction(subsystem_, 5, device->name, 0), TCS_RESULT_OK);
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->badDevices) == 1; }));
    EXPECT_EQ(device->retryCount, 0);
    EXPECT_EQ(device->platformHandle, nullptr);
    // With six resets already counted, each retry skips the bus reset, which the unchanged file
    // name confirms after the loop.
    device->busResets = 6;
    const std::string file = simusb::deviceFileName(sensor_);

    // Each pass moves the clock 5001 ms. At +5000 the count must not have moved, and at +5001 it
    // must reach retry. Retry 1 therefore lands at 5001 ms and retry 6 at 30006 ms.
    for (int retry = 1; retry <= 6; ++retry) {
        palTestAdvanceClock(5000);
        pumpFor(20);
        EXPECT_EQ(device->retryCount, retry - 1) << "retried before 5000 ms had passed";
        palTestAdvanceClock(1);
        ASSERT_TRUE(pumpUntil([&] { return device->retryCount == retry; })) << retry;
    }
    EXPECT_EQ(simusb::deviceFileName(sensor_), file) << "no further reset";
    // A seventh interval, 35007 ms after the report, releases the record instead of retrying
    // again.
    palTestAdvanceClock(5001);
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->badDevices) == 0; }));
}

// The resets are counted until the device comes up: one that did is reset again when it next fails.
TEST_F(SensorControl, DeviceThatCameUpMayBeResetAgain) {
    ScsSensorDevice* device = plugAndAttach();
    ASSERT_NE(device, nullptr);
    device->busResets = 6;
    scsTestHoldDeviceInit(0);
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->activeDevices) == 1; }));
    // Reaching the active list clears the count set to 6 above, so a later failure may reset the
    // sensor on the bus again.
    EXPECT_EQ(device->busResets, 0u);
}

// A hard reset of kind 1 puts the device on the bad list like a malfunction, but its first retry
// waits longer: there is nothing at 5001 ms and one retry at 10001 ms.
TEST_F(SensorControl, MalfunctionWithResetKindWaitsAnExtraFiveSeconds) {
    ScsSensorDevice* device = plugAndAttach();
    ASSERT_NE(device, nullptr);
    activate(device);
    palTestSetClock(1700000000000ull);
    // A zeroed handle and client on the stack, linked only far enough for scsSensorHardReset to
    // reach the subsystem through handle.client.
    ScsSensor handle{};
    ScsClient client{};
    client.subsystem = subsystem_;
    handle.client = &client;
    ASSERT_EQ(scsSensorHardReset(device->name, &handle, 1), TCS_RESULT_OK);
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->badDevices) == 1; }));
    palTestAdvanceClock(5001);
    pumpFor(20);
    EXPECT_EQ(device->retryCount, 0);
    palTestAdvanceClock(5000);
    ASSERT_TRUE(pumpUntil([&] { return device->retryCount == 1; }));
}

TEST_F(SensorControl, RemovalItemGoesBehindTheItemAtTheFront) {
    // Items of an unknown type never run, so the list can be inspected as queued.
    ASSERT_EQ(palWorkItemEnqueue(&subsystem_->workList, 90, 0, nullptr, 0, 0, 1, nullptr), TCS_RESULT_OK);
    ASSERT_EQ(palWorkItemEnqueue(&subsystem_->workList, 91, 0, nullptr, 0, 0, 1, nullptr), TCS_RESULT_OK);
    ASSERT_EQ(scsProcessPnpAction(subsystem_, PAL_PNP_ACTION_REMOVAL, "usb#x", 0), TCS_RESULT_OK);
    ASSERT_EQ(scsProcessPnpAction(subsystem_, PAL_PNP_ACTION_ARRIVAL, "usb#x", 0), TCS_RESULT_OK);
    ASSERT_EQ(scsProcessPnpAction(subsystem_, 5, "usb#y", 0), TCS_RESULT_OK);
    // The items 90 and 91 give [90, 91]. The removal goes behind the front item, giving [90, 67,
    // 91]. The arrival goes to the end, giving [90, 67, 91, 66]. The malfunction goes to the very
    // front, giving [69, 90, 67, 91, 66].
    EXPECT_EQ(queuedTypes(subsystem_), (std::vector<uint32_t>{69, 90, 67, 91, 66}));
    // Action 9 is rejected with TCS_RESULT_INVALID and queues nothing.
    EXPECT_EQ(scsProcessPnpAction(subsystem_, 9, "usb#x", 0), TCS_RESULT_INVALID);
    // Suspended: notifications are ignored.
    ASSERT_EQ(scsChangeStateToSuspend(subsystem_), TCS_RESULT_OK);
    // While suspended, an arrival is still answered with OK but queues nothing, so the count stays
    // 5.
    EXPECT_EQ(scsProcessPnpAction(subsystem_, PAL_PNP_ACTION_ARRIVAL, "usb#z", 0), TCS_RESULT_OK);
    EXPECT_EQ(queuedTypes(subsystem_).size(), 5u);
    subsystem_->suspended = 0;
    // Drop the items that never run so shut-down does not wait for them.
    palCriticalSectionAcquire(subsystem_->workList.listLock);
    while (!palListIsEmpty(&subsystem_->workList.links)) {
        // The loop always takes the head; each pass unlinks it, so the loop ends when the list is
        // empty.
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(subsystem_->workList.links.next);
        palListRemove(&item->links);
        // Items 66 to 69 carry a ScsPnpRecord whose name is a separate heap block, so both are
        // freed. Items 90 and 91 were queued with no object.
        if (item->type >= 66 && item->type <= 69) {
            auto* record = static_cast<ScsPnpRecord*>(item->object);
            palRealFree(record->name);
            palRealFree(record);
        }
        palWorkItemDestroy(item);
    }
    palCriticalSectionRelease(subsystem_->workList.listLock);
}

}  // namespace
}  // namespace scstest

namespace scstest {
namespace {

// One kind of null argument does not give one code across calls. A null subsystem gives
// TCS_RESULT_NULL_SUBSYSTEM_HANDLE to shut-down but TCS_RESULT_NULL_POINTER to WaitForResponse, so
// each entry point is pinned on its own.
TEST(ScsEntryPoints, NullArgumentsAndFixedAnswers) {
    EXPECT_EQ(scsSubsystemStartup(nullptr, nullptr, 0, nullptr), TCS_RESULT_NULL_HANDLE_POINTER);
    EXPECT_EQ(scsSubsystemShutdown(nullptr), TCS_RESULT_NULL_SUBSYSTEM_HANDLE);
    EXPECT_EQ(scsSubsystemSetTCSThreadHandle(nullptr, 0, 0), TCS_RESULT_NULL_SUBSYSTEM_HANDLE);
    EXPECT_EQ(scsSubsystemWaitForResponse(nullptr, nullptr, 0), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(scsSensorSignalWorkToDo(nullptr), TCS_RESULT_SENSOR_NOT_COMPLETELY_OPEN);
    EXPECT_EQ(scsSensorHardReset(nullptr, nullptr, 0), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(scsSensorHardResetEx(nullptr, 0), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(scsRemoteSubsystemStartup(), TCS_RESULT_OK);
    // Preset to 5 so the test can see scsGetDbgFlags write 0.
    uint32_t value = 5;
    EXPECT_EQ(scsGetDbgFlags(&value), TCS_RESULT_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(scsGetDbgSystems(nullptr), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(scsSetDbgFlags(7), TCS_RESULT_OK);
    EXPECT_EQ(scsSensorSimulatePnpAction(nullptr, 1), TCS_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(scsSensorIsPavlek(nullptr), 0u);
    EXPECT_EQ(scsSensorGetProductFamilyByProductType(nullptr), 0u);
    EXPECT_EQ(scsLoadEFIImageEx(nullptr, nullptr, 0), TCS_RESULT_NOT_IMPLEMENTED);
    scsDbgPrintSensor(nullptr);  // does nothing, not even with no sensor
    EXPECT_EQ(scsSensorValidate(nullptr), TCS_RESULT_NULL_SENSOR_HANDLE);
    EXPECT_EQ(scsClientValidate(nullptr), TCS_RESULT_NULL_CLIENT_HANDLE);
    EXPECT_EQ(scsSensorsAreEqual(nullptr, nullptr), 0u);
    EXPECT_EQ(scsSensorDeviceRelease(nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(scsSensorDeviceAlloc(nullptr, nullptr, nullptr, 0), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(scsQueueDescriptor(nullptr, nullptr, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(scsCancelDescriptors(nullptr, 0x811), TCS_RESULT_SENSOR_NOT_COMPLETELY_OPEN);
    EXPECT_EQ(scsSensorWaitForFpBufferQueueEmpty(nullptr, 0), TCS_RESULT_SENSOR_NOT_COMPLETELY_OPEN);
}

}  // namespace
}  // namespace scstest

namespace scstest {
namespace {

TEST_F(SensorControl, DevicePresentAtStartUpArrivesOnce) {
    // The fixture's subsystem is shut down so the sensor can be plugged before a fresh start-up.
    ASSERT_EQ(scsSubsystemShutdown(subsystem_), TCS_RESULT_OK);
    // Cleared so the shut-down handle is not used again.
    subsystem_ = nullptr;
    sensor_ = simusb::plug();
    ASSERT_NE(sensor_, 0);
    // Started without a service thread, the subsystem runs steps only when the test pumps them.
    ASSERT_EQ(scsSubsystemStartup(&subsystem_, wake_, SCS_START_NO_SERVICE_THREAD, nullptr), TCS_RESULT_OK);
    // The first bus scan and the replay to the new callback may both report it: one device results.
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->initialisingDevices) == 1; }));
    // Fifty more steps give a second report, if one was queued, time to run; the count must stay 1
    // with nothing left queued.
    pumpFor(50);
    EXPECT_EQ(count(subsystem_->initialisingDevices), 1u);
    EXPECT_TRUE(queuedTypes(subsystem_).empty());
}

}  // namespace
}  // namespace scstest
