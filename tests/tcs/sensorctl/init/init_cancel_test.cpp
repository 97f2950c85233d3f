// Device initialisation cancelled while its calibration step holds the queued calibration: the
// removal of the sensor and the shut-down of sensor control run that calibration to its end first,
// so nothing is left behind that a later initialisation of the same sensor would trip over.
#include "tests/tcs/sensorctl/fixture.h"

#include "tests/tcs/sim_version.h"

#include <algorithm>

namespace scstest {
namespace {

class InitCancel : public SensorControl {
protected:
    void TearDown() override {
        simusb::setCommandHook(0x01, nullptr);
        SensorControl::TearDown();
    }

    // A 4.30 sensor, which calibrates as it comes up, arrived and initialising.
    ScsSensorDevice* plugCalibratingSensor() {
        const std::vector<uint8_t> version = simVersionRecord(30, 1, 0);
        simusb::setCommandHook(0x01, [version](std::span<const uint8_t>) { return simusb::Reply{0, version}; });
        ScsSensorDevice* device = plugAndAttach();
        scsTestHoldDeviceInit(0);
        return device;
    }

    bool queued(uint32_t type) {
        const std::vector<uint32_t> types = queuedTypes(subsystem_);
        return std::find(types.begin(), types.end(), type) != types.end();
    }

    // One phase of the service step at a time (a budget of 0 runs exactly one), until the
    // initialisation has queued its calibration: the item has not run yet.
    bool stepUntilCalibrationQueued() {
        const auto deadline = Clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
        while (!queued(scsWitIdSensorCalibrate)) {
            if (Clock::now() > deadline) return false;
            scsSubsystemService(subsystem_, 0, nullptr);
        }
        return true;
    }

};

// Unplugged at that moment, with other work at the head of the list (a client's request; here one
// that does nothing): the removal goes behind that work and ahead of the calibration, and cancels
// the initialisation, which first runs the calibration to its end. The device waits on the detached
// list with its calibration finished and its capture kind free, so the sensor plugged back in is
// initialised and calibrated again.
TEST_F(InitCancel, UnplugWhileTheCalibrationIsQueued) {
    ScsSensorDevice* device = plugCalibratingSensor();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(stepUntilCalibrationQueued());
    ASSERT_EQ(palWorkItemEnqueueHead(&subsystem_->workList, scsWITSensor_CMD_NOOP, SCS_WIT_TIMEOUT_MS, nullptr, 0, 0,
                                     1, nullptr),
              TCS_RESULT_OK);
    ASSERT_TRUE(simusb::unplug(sensor_));
    const std::vector<uint32_t> expected = {scsWITSensor_CMD_NOOP, scsWitIdPnpDetached, scsWitIdSensorCalibrate};
    const auto deadline = Clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
    while (queuedTypes(subsystem_) != expected) {
        ASSERT_LT(Clock::now(), deadline) << "the removal is queued ahead of the calibration";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->detachedDevices) == 1 && queuedTypes(subsystem_).empty(); }));
    EXPECT_EQ(first(subsystem_->detachedDevices), device);
    EXPECT_EQ(count(subsystem_->initialisingDevices), 0u);
    EXPECT_EQ(device->initRecord, nullptr);
    EXPECT_EQ(device->calibrationAttempts, 1u) << "the calibration ran to its end";
    EXPECT_EQ(device->calContext, nullptr);
    EXPECT_EQ(device->captureModeByte, 0) << "a kind left set holds the next calibration back for ever";
    EXPECT_EQ(device->calibrated, 0u);

    sensor_ = simusb::plug();
    ASSERT_NE(sensor_, 0);
    ASSERT_TRUE(pumpUntil([&] { return count(subsystem_->activeDevices) == 1; }));
    EXPECT_EQ(first(subsystem_->activeDevices), device) << "the detached device taken back";
    EXPECT_EQ(device->calibrated, 1u);
    EXPECT_EQ(device->calibrationAttempts, 2u);
}

// Shut down at that moment: sensor control's shut-down cancels the initialisation on this thread,
// running the calibration to its end, and frees everything (the sanitizer build checks that nothing
// is touched after it is freed).
TEST_F(InitCancel, ShutdownWhileTheCalibrationIsQueued) {
    ASSERT_NE(plugCalibratingSensor(), nullptr);
    ASSERT_TRUE(stepUntilCalibrationQueued());
    EXPECT_EQ(scsSubsystemShutdown(subsystem_), TCS_RESULT_OK);
    subsystem_ = nullptr;
    EXPECT_EQ(simusb::openHandleCount(), 0);
}

}  // namespace
}  // namespace scstest
