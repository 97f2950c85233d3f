// LED requests on the whole stack: handle and pointer checks, the feature switch, the indicator
// status, and swipe accepted reaching the virtual sensor as command 0x24.
#include "platform/settings.h"
#include "platform/test_seams.h"
#include "platform/usb_test_seams.h"
#include "sim/usb/sim_usb.h"
#include "tcs/core.h"
#include "tcs/handle_map.h"
#include "tcs/led_requests.h"
#include "tcs/sensorctl/engine/scs_internal.h"
#include "tcs/tcs.h"
#include "tests/hang_limit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Shared between the event callback and the test thread, so the name is read and written only
// under the mutex.
struct ReadyName {
    std::mutex lock;
    std::string name;
};

// Keeps only events with id 3 that carry data, and copies their text into the ReadyName passed as
// context. Every event returns OK, including ignored ones.
TcsResult onReady(void*, void* context, EventRecord* event) {
    if (event->id != 3 || event->data == nullptr) return TCS_RESULT_OK;
    auto* ready = static_cast<ReadyName*>(context);
    std::lock_guard<std::mutex> hold(ready->lock);
    ready->name = static_cast<const char*>(event->data);
    return TCS_RESULT_OK;
}

// Builds the 36-byte reply the simulated sensor gives to command 0x01. The bytes set here are its
// only non-zero ones.
std::vector<uint8_t> versionBlock() {
    std::vector<uint8_t> v(36, 0);
    v[0] = 1, v[4] = 17, v[8] = 4, v[9] = 40, v[10] = 1, v[11] = 4, v[13] = 1, v[22] = 1;
    return v;
}

class LedRequests : public ::testing::Test {
protected:
    // The hooks go in before plug() so the sensor answers from its first command. The settings
    // file name includes the pid so parallel test processes do not share it. The wait for the
    // ready name must finish before the open, which needs that name.
    void SetUp() override {
        simusb::resetAll();
        palTestSetUsbPollInterval(5);
        palTestSetUsbWorkerStopTimeout(0);
        settings_ = ::testing::TempDir() + "/tcs_led_requests_settings" + std::to_string(getpid());
        palTestSetSettingsPath(settings_.c_str());
        simusb::setCommandHook(0x01, [](std::span<const uint8_t>) { return simusb::Reply{0, versionBlock()}; });
        // Answers every 0x24 with a default reply so LED commands complete. The command log still
        // records them for the tests to inspect.
        simusb::setCommandHook(0x24, [](std::span<const uint8_t>) { return simusb::Reply{}; });
        sensorId_ = simusb::plug();
        ASSERT_NE(sensorId_, 0);
        ASSERT_EQ(tcsStartupEx(&stack_, TCS_START_FAST_POLL, nullptr), TCS_RESULT_OK);
        ASSERT_EQ(tcsClientCreateSys(stack_, &client_), TCS_RESULT_OK);
        ASSERT_EQ(tcsClientEventsAddCallback(client_, onReady, &ready_), TCS_RESULT_OK);
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> hold(ready_.lock);
            return !ready_.name.empty();
        }));
        // The core's record over sensor control's open (the core's own open also needs image
        // acquisition).
        void* record = nullptr;
        tcsSafeClientHandleFetch(client_, &record);
        auto* client = static_cast<ClientRecord*>(record);
        // Builds the sensor record by hand: allocate it, link it to the client, open it through
        // sensor control, then wrap it in a handle the LED calls accept.
        ASSERT_EQ(tcsSensorAlloc(&sensor_, ready_.name.c_str()), TCS_RESULT_OK);
        sensor_->client = client;
        ASSERT_EQ(scsSensorOpen(client->sensorControlClient, ready_.name.c_str(), &sensor_->sensorControlSensor),
                  TCS_RESULT_OK);
        ASSERT_EQ(tcsSafeSensorHandleCreate(sensor_, &handle_), TCS_RESULT_OK);
    }

    // Each step is guarded by a null or zero check, so a SetUp that stopped at a failed ASSERT
    // still releases what it made. The sensor-control sensor is closed before its record is freed,
    // and the client is destroyed before the stack shuts down.
    void TearDown() override {
        if (sensor_ != nullptr) {
            if (sensor_->sensorControlSensor != nullptr) scsSensorClose(sensor_->sensorControlSensor);
            _tcsSensorFree(sensor_);
        }
        if (client_ != 0) {
            EXPECT_EQ(tcsClientDestroy(client_), TCS_RESULT_OK);
        }
        if (stack_ != nullptr) {
            EXPECT_EQ(tcsShutdown(stack_), TCS_RESULT_OK);
        }
        simusb::setCommandHook(0x01, nullptr);
        simusb::setCommandHook(0x24, nullptr);
        simusb::resetAll();
        palTestSetUsbPollInterval(0);
        palTestSetSettingsPath(nullptr);
        std::remove(settings_.c_str());
        _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_IMAGE, nullptr);
        _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_SENSOR, nullptr);
    }

    // Polls every 1 ms and returns true as soon as the condition holds. It returns false only once
    // a poll fails after the deadline, so with ms = 0 the condition is still checked at least
    // once.
    bool waitFor(const std::function<bool()>& condition, int ms = tovtest::kHangMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!condition()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::string settings_;
    simusb::SensorId sensorId_ = 0;
    CoreSubsystem* stack_ = nullptr;
    TcsHandle client_ = 0;
    ReadyName ready_;
    SensorRecord* sensor_ = nullptr;
    TcsHandle handle_ = 0;
};

// Handle 999999 is not valid, yet a null output pointer is reported first. tcsSensorLEDIdle and
// tcsSensorSaveLEDConfig take no pointer, so they report the handle.
TEST_F(LedRequests, PointersAreCheckedBeforeTheHandle) {
    const TcsHandle none = 999999;
    EXPECT_EQ(tcsSensorLEDGetIndicatorBrightness(none, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsSensorLEDGetIndicatorStatus(none, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsSensorLEDGetIndicatorOverride(none, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsSensorLEDSetIndicatorOverride(none, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsSensorLEDGetConfig(none, 26, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsSensorLEDConfig(none, 26, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsSensorIsLEDEnabled(nullptr), TCS_RESULT_NULL_POINTER);
    uint32_t value = 0;
    EXPECT_EQ(tcsSensorLEDGetIndicatorBrightness(none, &value), TCS_RESULT_NULL_SENSOR_HANDLE);
    EXPECT_EQ(tcsSensorLEDIdle(none), TCS_RESULT_NULL_SENSOR_HANDLE);
    EXPECT_EQ(tcsSensorSaveLEDConfig(none), TCS_RESULT_NULL_SENSOR_HANDLE);
}

// Event 22 is refused while the feature is on, and accepted once tcsSensorLEDEnable(0) turns it
// off. The feature is switched back on at the end so later tests start with it on.
TEST_F(LedRequests, UnknownEventIsRefusedOnlyWhileTheFeatureIsOn) {
    EXPECT_EQ(tcsSensorLEDSetEvent(handle_, 22), TCS_RESULT_BAD_PARAM);
    ASSERT_EQ(tcsSensorLEDEnable(0), TCS_RESULT_OK);
    uint32_t on = 1;
    ASSERT_EQ(tcsSensorIsLEDEnabled(&on), TCS_RESULT_OK);
    EXPECT_EQ(on, 0u);
    EXPECT_EQ(tcsSensorLEDSetEvent(handle_, 22), TCS_RESULT_OK);
    ASSERT_EQ(tcsSensorLEDEnable(1), TCS_RESULT_OK);
}

// Status 0 leaves the brightness of 40 that was just set unchanged.
TEST_F(LedRequests, IndicatorStatusZeroPlaysIdleWithoutTheStatusPattern) {
    ASSERT_EQ(tcsSensorLEDSetIndicatorBrightness(handle_, 40), TCS_RESULT_OK);
    ASSERT_EQ(tcsSensorLEDSetIndicatorStatus(handle_, 0), TCS_RESULT_OK);
    uint32_t brightness = 0;
    ASSERT_EQ(tcsSensorLEDGetIndicatorBrightness(handle_, &brightness), TCS_RESULT_OK);
    EXPECT_EQ(brightness, 40u);
    // Any other status copies the configured status pattern in (the default's 60 %).
    ASSERT_EQ(tcsSensorLEDSetIndicatorStatus(handle_, 1), TCS_RESULT_OK);
    ASSERT_EQ(tcsSensorLEDGetIndicatorBrightness(handle_, &brightness), TCS_RESULT_OK);
    EXPECT_EQ(brightness, 60u);
}

// The override reads back as the indicator pattern last sent to the sensor: its kind by the port it
// lit, its timing, and that it still runs. With none sent, or one switched off, the values are
// zero and the result 7.
TEST_F(LedRequests, IndicatorOverrideReadsBackWhatWasSent) {
    auto ledCommands = [&] {
        size_t n = 0;
        // Counts every logged command whose first byte is 0x24, whichever test step sent it.
        for (const auto& command : simusb::commandLog(sensorId_)) n += !command.empty() && command[0] == 0x24;
        return n;
    };
    auto setAndWait = [&](const ScsLedOverride& values) {
        // The count is taken before the set, so the wait ends only on a command sent after it.
        const size_t sent = ledCommands();
        ASSERT_EQ(tcsSensorLEDSetIndicatorOverride(handle_, &values), TCS_RESULT_OK);
        ASSERT_TRUE(waitFor([&] { return ledCommands() > sent; }));
    };
    // The non-zero fields show that the failing getter zeroes them. The sum leaves out the first
    // field, which the getter is not checked on.
    ScsLedOverride out{24, 9, 9, 9, 9, 9};
    EXPECT_EQ(tcsSensorLEDGetIndicatorOverride(handle_, &out), TCS_RESULT_INVALID);
    EXPECT_EQ(out.enable + out.mode + out.blinkRate + out.dutyCycle + out.duration, 0u);

    struct Case {
        uint32_t mode;  // 1 normal, 2 attention
        uint32_t blinkRate, dutyCycle;
    };
    for (auto [mode, blinkRate, dutyCycle] : std::initializer_list<Case>{{1, 1000, 30}, {2, 400, 100}}) {
        // 255 s: the pattern still runs however slowly the machine reads it back.
        setAndWait({24, 1, mode, blinkRate, dutyCycle, 255});
        // The read-back follows the sent command asynchronously, so each poll clears out and
        // retries until the mode matches.
        ASSERT_TRUE(waitFor([&] {
            out = {};
            return tcsSensorLEDGetIndicatorOverride(handle_, &out) == TCS_RESULT_OK && out.mode == mode;
        })) << mode;
        EXPECT_EQ(out.blinkRate, blinkRate);
        EXPECT_EQ(out.dutyCycle, dutyCycle);
        EXPECT_EQ(out.duration, 255u);
        EXPECT_EQ(out.enable, 1u) << "running";
    }

    // Enable 0 sends the pattern switched off. It then reads back as INVALID with zeros, just as
    // when nothing has been sent.
    setAndWait({24, 0, 1, 1000, 30, 255});
    out = {24, 9, 9, 9, 9, 9};
    EXPECT_EQ(tcsSensorLEDGetIndicatorOverride(handle_, &out), TCS_RESULT_INVALID);
    EXPECT_EQ(out.enable + out.mode + out.blinkRate + out.dutyCycle + out.duration, 0u);
}

TEST_F(LedRequests, SwipeAcceptedReachesTheSensor) {
    // Clearing the log leaves only commands sent after this point.
    simusb::clearCommandLog(sensorId_);
    ASSERT_EQ(tcsSensorLEDSwipeAccepted(handle_), TCS_RESULT_OK);
    std::vector<uint8_t> led;
    // Keeps the last 0x24 command found in the log.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& command : simusb::commandLog(sensorId_)) {
            if (!command.empty() && command[0] == 0x24) led = command;
        }
        return !led.empty();
    }));
    EXPECT_EQ(led.size(), 119u);
    // Bytes 113 and 114 form a little-endian value. For example, 0xF4 | 0x01 << 8 = 244 + 256 =
    // 500.
    EXPECT_EQ(led[113] | led[114] << 8, 500);
    EXPECT_EQ(led[118], 1);
}

}  // namespace
