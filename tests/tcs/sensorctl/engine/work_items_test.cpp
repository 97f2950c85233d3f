// Sensor-control work items: the calibration sequence's ends, the finger-state poll's place in the
// list, security information and the handlers of later work that report through their callbacks.
#include "tests/tcs/sensorctl/fixture.h"
#include "tcs/sensorctl/calibration/cal_results.h"
#include "tcs/sensorctl/init/device_init.h"
#include "tcs/sensorctl/init/housekeeping.h"

#include <cstring>
#include <utility>

namespace scstest {
namespace {

struct Completion {
    int calls = 0;
    TcsResult status = 0xFFFF;
    void* object = nullptr;
};

TcsResult complete(void* object, TcsResult status, void* context) {
    auto* completion = static_cast<Completion*>(context);
    ++completion->calls;
    completion->status = status;
    completion->object = object;
    return TCS_RESULT_OK;
}

class WorkItems : public SensorControl {
protected:
    void SetUp() override {
        SensorControl::SetUp();
        device_ = plugAndAttach();
        ASSERT_NE(device_, nullptr);
        device_->productFamily = SCS_FAMILY_1;
        activate(device_);
        ASSERT_EQ(scsClientCreate(subsystem_, &client_), TCS_RESULT_OK);
        ASSERT_EQ(scsSensorOpen(client_, device_->name, &sensor_handle_), TCS_RESULT_OK);
    }

    TcsResult queue(uint32_t type, void* object, Completion* completion) {
        return palWorkItemEnqueue(&subsystem_->workList, type, SCS_WIT_TIMEOUT_MS, object,
                                  reinterpret_cast<uintptr_t>(&complete), reinterpret_cast<uintptr_t>(completion), 1,
                                  nullptr);
    }

    ScsSensorDevice* device_ = nullptr;
    ScsClient* client_ = nullptr;
    ScsSensor* sensor_handle_ = nullptr;
};

TEST_F(WorkItems, CalibrationSwitchedOffFinishesAtOnceAndMarksTheDeviceCalibrated) {
    ASSERT_EQ(palSetPersistentDataLongValue("SOFTWARE\\Tovantic\\tfs530", "calibrationEnable", 0), TCS_RESULT_OK);
    ASSERT_NE(sensor_handle_->calibrate, nullptr);
    Completion completion;
    ASSERT_EQ(queue(scsWitIdSensorCalibrate, sensor_handle_, &completion), TCS_RESULT_OK);
    ASSERT_TRUE(pumpUntil([&] { return completion.calls == 1; }));
    EXPECT_EQ(completion.status, TCS_RESULT_OK);
    EXPECT_EQ(completion.object, sensor_handle_);
    EXPECT_EQ(device_->calibrated, 1u);
    EXPECT_EQ(device_->calibrationAttempts, 1u);
    EXPECT_TRUE(queuedTypes(subsystem_).empty());
}

TEST_F(WorkItems, FailedCalibrationRecoversWithAHardReset) {
    // A sweep capture the sensor refuses fails the sequence: it falls back to defaults, records the
    // refusal's status in the results, asks for a reset and tells the caller 19. It finishes in that
    // same visit: the reset goes ahead of the calibration item and takes the device from its handle,
    // and a finish left for a later visit never came (the capture kind stayed set, holding every
    // later calibration of the device back, and the caller heard 200).
    simusb::setCommandHook(0x02, [](std::span<const uint8_t>) {
        simusb::Reply refused;
        refused.status = 0x0404;
        return refused;
    });
    device_->captureModeByte = 2;  // as whoever queued the calibration set it
    Completion completion;
    ASSERT_EQ(queue(scsWitIdSensorCalibrate, sensor_handle_, &completion), TCS_RESULT_OK);
    const bool completed = pumpUntil([&] { return completion.calls == 1; });
    simusb::setCommandHook(0x02, nullptr);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completion.status, TCS_RESULT_SENSOR_NOT_FOUND);
    EXPECT_EQ(device_->calibrated, 1u);
    EXPECT_EQ(device_->captureModeByte, 0);
    EXPECT_EQ(device_->calibrationAttempts, 1u);
    uint32_t printStatus = 0;
    EXPECT_EQ(calResultsGetGetPrintStatus(static_cast<CalResultsContainer*>(device_->calResults), &printStatus), 0u);
    EXPECT_EQ(printStatus, 370u) << "the refused capture's status (0x0404)";
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->badDevices) == 1; }));
    EXPECT_EQ(sensor_handle_->device, nullptr);
}

TEST_F(WorkItems, CalibrateWithoutAnOperationReportsNullPointer) {
    sensor_handle_->calibrate = nullptr;
    Completion completion;
    ASSERT_EQ(queue(scsWitIdSensorCalibrate, sensor_handle_, &completion), TCS_RESULT_OK);
    ASSERT_TRUE(pumpUntil([&] { return completion.calls == 1; }));
    EXPECT_EQ(completion.status, TCS_RESULT_NULL_POINTER);
}

TEST_F(WorkItems, SecurityInfoOfAnUnsecuredDevice) {
    uint32_t info[4] = {9, 9, 9, 9};
    Completion completion;
    auto callback = [](void* object, TcsResult status, void* context) -> TcsResult {
        (void)object;
        reinterpret_cast<uint32_t*>(context)[3] += status == TCS_RESULT_OK ? 100 : 200;
        return TCS_RESULT_OK;
    };
    ASSERT_EQ(scsSensorSendGetSecurityInfo(sensor_handle_, callback, info), TCS_RESULT_OK);
    ASSERT_TRUE(pumpUntil([&] { return info[3] != 9; }));
    EXPECT_EQ(info[0], 0u);
    EXPECT_EQ(info[1], 0u);
    EXPECT_EQ(info[2], 0u);
    EXPECT_EQ(info[3], 100u);
    EXPECT_EQ(scsSensorSendGetSecurityInfo(sensor_handle_, callback, nullptr), TCS_RESULT_BAD_PARAM);
    (void)completion;
}

TEST_F(WorkItems, HousekeepingItemsCallBackWithTheirResult) {
    ScsBaselineRecord record{};
    ScsBaselineContext baseline{sensor_handle_, 20, &record, &scsHarlokGetBaselineData, nullptr};
    ScsFlexIdContext flex{sensor_handle_, nullptr, 0, &scsHarlokProcessFlexIdData};
    const std::pair<uint32_t, void*> items[] = {
        {scsWitIdWoeSetup, sensor_handle_}, {scsWitIdGetBaselineData, &baseline}, {scsWitIdDetermineFlexId, &flex}};
    for (const auto& [type, object] : items) {
        Completion completion;
        ASSERT_EQ(queue(type, object, &completion), TCS_RESULT_OK);
        ASSERT_TRUE(pumpUntil([&] { return completion.calls == 1; })) << type;
        EXPECT_EQ(completion.object, nullptr) << type;
    }
}

TEST_F(WorkItems, OnlyAReportedFingerPollGivesUpItsPlace) {
    ScsFingerStatePoll reported{sensor_handle_, 50, 0, 0};
    Completion completion;
    ASSERT_EQ(palWorkItemEnqueue(&subsystem_->workList, scsWitIdGetFingerState, 0, &reported,
                                 reinterpret_cast<uintptr_t>(&complete), reinterpret_cast<uintptr_t>(&completion), 1,
                                 nullptr),
              TCS_RESULT_OK);
    // An item of an unknown type stops the phase whenever it reaches the front.
    ASSERT_EQ(palWorkItemEnqueue(&subsystem_->workList, 90, 0, nullptr, 0, 0, 1, nullptr), TCS_RESULT_OK);
    subsystem_->phase = 2;
    scsSubsystemService(subsystem_, 0, nullptr);
    EXPECT_EQ(queuedTypes(subsystem_), (std::vector<uint32_t>{90, scsWitIdGetFingerState}));
    EXPECT_EQ(completion.calls, 0);

    // Drop both so the list is quiet again.
    dropQueuedItems();

    // A poll whose first report is pending keeps the front until it has reported once.
    ScsFingerStatePoll pending{sensor_handle_, 50, 0, 1};
    ASSERT_EQ(palWorkItemEnqueue(&subsystem_->workList, scsWitIdGetFingerState, 0, &pending,
                                 reinterpret_cast<uintptr_t>(&complete), reinterpret_cast<uintptr_t>(&completion), 1,
                                 nullptr),
              TCS_RESULT_OK);
    const bool answered = pumpUntil([&] { return completion.calls == 1; });
    // The poll may go on waiting for a finger: it must not outlive its record on this stack.
    dropQueuedItems();
    ASSERT_TRUE(answered);
    EXPECT_EQ(pending.firstReportPending == 0 || completion.status != TCS_RESULT_OK, true);
}

}  // namespace
}  // namespace scstest

namespace scstest {
namespace {

TEST_F(WorkItems, FlashBackedOperationsCheckTheirArgumentsFirst) {
    uint8_t byte = 8;
    uint32_t reason = 9;
    EXPECT_EQ(scsSetGetPbaFlag(nullptr, &byte, 0, 1), TCS_RESULT_NULL_SENSOR_HANDLE);
    EXPECT_EQ(scsSetGetPbaFlag(sensor_handle_, nullptr, 0, 1), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(scsSetGetPbaFlag(sensor_handle_, &byte, 256, 1), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(scsVerifyAndUpdateEFI(nullptr, &reason), TCS_RESULT_NULL_SENSOR_HANDLE);
    EXPECT_EQ(scsVerifyAndUpdateEFI(sensor_handle_, nullptr), TCS_RESULT_NULL_POINTER);
}

TEST_F(WorkItems, OwnershipResetIsRefusedUnlessTheDeviceIsSecuredAndNotProvisioned) {
    ScsResetOwnershipRequest request{sensor_handle_, nullptr};
    EXPECT_EQ(scsResetOwnership(nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(scsResetOwnership(&request), TCS_RESULT_NULL_POINTER);  // no version record yet
    auto* version = static_cast<ScsFwVersion*>(palRealMalloc(sizeof(ScsFwVersion)));
    std::memset(version, 0, sizeof *version);
    device_->fwVersion = version;
    EXPECT_EQ(scsResetOwnership(&request), 370u);
    device_->aesSecured = 1;
    device_->provisioned = 1;
    EXPECT_EQ(scsResetOwnership(&request), 370u);
    device_->provisioned = 0;
    // Past the checks the security-management patch is loaded, which only family 1 takes (17
    // otherwise): a family-2 device shows the checks passed without asking the sensor, which may
    // itself deny the command with 370.
    const uint32_t family = device_->productFamily;
    device_->productFamily = 2;
    EXPECT_EQ(scsResetOwnership(&request), TCS_RESULT_BAD_PARAM);
    device_->productFamily = family;
    EXPECT_EQ(device_->referenceCount, 1u);
    device_->aesSecured = 0;
}

}  // namespace
}  // namespace scstest

namespace scstest {
namespace {

TEST_F(WorkItems, FingerPollReportsOnceThenLetsOtherItemsRun) {
    // No finger: a five-byte payload with state 0.
    simusb::setCommandHook(23, [](std::span<const uint8_t>) {
        simusb::Reply reply;
        reply.payload = {0, 0, 0, 0, 0};
        return reply;
    });
    ScsFingerStatePoll poll{sensor_handle_, 60000, 0, 1};
    Completion report;
    ASSERT_EQ(palWorkItemEnqueue(&subsystem_->workList, scsWitIdGetFingerState, 0, &poll,
                                 reinterpret_cast<uintptr_t>(&complete), reinterpret_cast<uintptr_t>(&report), 1,
                                 nullptr),
              TCS_RESULT_OK);
    Completion created;
    ASSERT_EQ(scsClientSendCreate(subsystem_, complete, &created), TCS_RESULT_OK);
    const bool ran = pumpUntil([&] { return report.calls == 1 && created.calls == 1; });
    const std::vector<uint32_t> left = queuedTypes(subsystem_);
    // The poll waits on its timer at the tail; the step asks to be woken when it runs out.
    uint32_t wait = 0;
    subsystem_->phase = 2;
    const TcsResult step = scsSubsystemService(subsystem_, 0, &wait);
    dropQueuedItems();
    simusb::setCommandHook(23, nullptr);
    ASSERT_TRUE(ran);
    EXPECT_EQ(report.status, TCS_RESULT_OK);
    EXPECT_EQ(report.object, nullptr);  // finger state 0
    EXPECT_EQ(poll.firstReportPending, 0u);
    EXPECT_EQ(left, std::vector<uint32_t>{scsWitIdGetFingerState});
    EXPECT_EQ(step, TCS_RESULT_NO_WORK_ITEMS);
    EXPECT_GT(wait, 50000u);
    EXPECT_LE(wait, 60000u);
    if (created.object != nullptr) scsClientDestroy(static_cast<ScsClient*>(created.object));
}

}  // namespace
}  // namespace scstest

namespace scstest {
namespace {

TEST_F(WorkItems, BitReductionDataComesFromTheDefaultPrintConfiguration) {
    uint32_t values[2] = {};
    EXPECT_EQ(scsSensorGetBitReductionData(nullptr, values), TCS_RESULT_NULL_SENSOR_HANDLE);
    EXPECT_EQ(scsSensorGetBitReductionData(sensor_handle_, nullptr), TCS_RESULT_BAD_PARAM);
    // Initialisation has not chosen a print configuration yet.
    EXPECT_EQ(scsSensorGetBitReductionData(sensor_handle_, values), TCS_RESULT_NULL_POINTER);
}

}  // namespace
}  // namespace scstest

namespace scstest {
namespace {

TEST(ScsFingerStatus, ReplyAdjustedByFirmwareAndMode) {
    ScsFwVersion v4{};
    v4.major = 4;
    ScsFwVersion v6{};
    v6.major = 6;
    ScsSensorDevice on4{};
    on4.fwVersion = &v4;
    ScsSensorDevice on6{};
    on6.fwVersion = &v6;
    struct Case {
        const ScsSensorDevice* device;
        uint32_t mode;
        uint8_t state, flags, expected;
    };
    for (auto [device, mode, state, flags, expected] : std::initializer_list<Case>{
             {&on4, 0, 2, 0, 3},      // 2 is a finger on every firmware
             {&on6, 2, 1, 0x10, 1},   // the flag counts on firmware 4 only
             {&on4, 2, 1, 0x10, 3},
             {&on4, 3, 0, 0x10, 3},
             {&on4, 1, 1, 0x10, 1},   // and only in modes 2 and 3
             {&on4, 2, 1, 0x08, 1},
             {nullptr, 2, 1, 0x10, 1}}) {
        EXPECT_EQ(scsSensorGetFingerStatusFromReply(device, mode, state, flags), expected) << mode << " " << int(state);
    }
}

}  // namespace
}  // namespace scstest
