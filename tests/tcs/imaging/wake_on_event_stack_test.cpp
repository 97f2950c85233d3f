// Wake-on-event captures on the whole stack against the virtual sensor: how repeated unusable
// swipes raise the thresholds the sensor is set up with, and how the wake-on-event wait ends when
// the capture is aborted or the sensor refuses the set-up.
#include "platform/settings.h"
#include "sim/swipe/swipe_model.h"
#include "sim/swipe/synthetic_swipes.h"
#include "tcs/imaging/ids_internal.h"
#include "tcs/sensorctl/protocol/device_properties.h"
#include "tests/tcs/sim_version.h"
#include "tests/tcs/stack_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* kSection = "SOFTWARE\\Tovantic\\tfs530";

swipe_model::SwipeModel swipeModel(uint8_t flatGrey = 0) {
    swipe_model::SwipeConfig config;
    config.lineBytes = synthswipe::kLineBytes;
    if (flatGrey == 0) {
        static const swipe_model::GreyImage finger = swipe_model::syntheticRidges(300, 500, 9, 150, 150);
        config.noiseSigma = 2;
        return swipe_model::SwipeModel(finger, config);
    }
    // Nothing but a flat grey: the reconstruction finds no finger in it and asks for a retry.
    swipe_model::GreyImage flat;
    flat.width = 300;
    flat.height = 500;
    flat.pixels.assign(size_t(flat.width) * flat.height, flatGrey);
    config.noiseSigma = 1;
    return swipe_model::SwipeModel(flat, config);
}

// The registers swept by the calibration captures (sweep record, tag 13) in a command log.
std::vector<uint32_t> sweptRegisters(const std::vector<std::vector<uint8_t>>& log) {
    std::vector<uint32_t> out;
    for (const auto& c : log) {
        if (c.size() < 5 || c[0] != 0x02) continue;
        for (size_t at = 5; at + 8 <= c.size(); at += 4 + size_t(c[at + 2] | c[at + 3] << 8)) {
            if ((c[at] | c[at + 1] << 8) == 13) out.push_back(c[at + 4] | c[at + 5] << 8 | c[at + 6] << 16 | uint32_t(c[at + 7]) << 24);
        }
    }
    return out;
}

bool readsUntilStopped(const std::vector<uint8_t>& c) {
    return c.size() >= 5 && c[0] == 0x02 && c[3] == 0 && c[4] == 0;
}

// The u16 at `offset` in the data of the record with the tag in a capture command ({0x02, u16 line
// length, u16 lines, records}); -1 without one.
int wordOfRecord(const std::vector<uint8_t>& command, uint16_t tag, size_t offset = 0) {
    for (size_t at = 5; at + 4 <= command.size(); at += 4 + size_t(command[at + 2] | command[at + 3] << 8)) {
        const size_t length = size_t(command[at + 2] | command[at + 3] << 8);
        if (uint16_t(command[at] | command[at + 1] << 8) != tag || offset + 2 > length || at + 4 + length > command.size()) {
            continue;
        }
        return command[at + 4 + offset] | command[at + 5 + offset] << 8;
    }
    return -1;
}

// The threshold word (word 10 of the 56-byte block) of a wake-on-event set-up command 0x12.
uint32_t setupThreshold(const std::vector<uint8_t>& command) {
    uint32_t word = 0;
    std::memcpy(&word, command.data() + 1 + 40, 4);
    return word;
}

class WakeOnEventStack : public StackFixture {
protected:
    WakeOnEventStack() {
        folderName_ = "ids_woe";
        startFlags_ = TCS_START_FAST_POLL;
        startOptions_ = modelModuleOption();
    }

    void TearDown() override {
        StackFixture::TearDown();
        palTestUseRealClock();
    }

    // A sensor whose module is the swipe model's, with a finger on it or not.
    void open(bool fingerPresent) {
        answerVersion(simVersionRecord(30, 1, 0));
        plug();
        carryModule(model_.timeslotWords(), fingerPresent);
        startStack();
        openWhenReady();
    }

    static TcsResult onCaptured(void* image, TcsResult status, void* context) {
        auto* self = static_cast<WakeOnEventStack*>(context);
        std::lock_guard<std::mutex> hold(self->lock_);
        self->image_ = uint64_t(uintptr_t(image));
        self->status_ = status;
        self->done_ = true;
        return TCS_RESULT_OK;
    }
    bool captured() {
        std::lock_guard<std::mutex> hold(lock_);
        return done_;
    }

    // A capture's item leaves the work list just after its completion: the next one waits for it.
    void capture() {
        ASSERT_TRUE(waitFor([&] { return idsIsGetPrintTaskInWorkList(idsGetSubsystem(sensorRecord()->imagingSensor)) == 0; }));
        done_ = false;
        ASSERT_EQ(tcsSensorGetFingerprintAsyncA(sensor_, onCaptured, this, nullptr), TCS_RESULT_OK);
    }

    // The matching commands the sensor received: plain ones, then those that came inside a secure
    // session (the plain log holds those as encrypted records, which match nothing).
    std::vector<std::vector<uint8_t>> commands(bool (*match)(const std::vector<uint8_t>&)) {
        std::vector<std::vector<uint8_t>> out;
        for (auto* log : {simusb::commandLog, simusb::sessionCommandLog}) {
            for (auto& c : log(id_)) {
                if (match(c)) out.push_back(std::move(c));
            }
        }
        return out;
    }

    // While waiting, the test clock moves with real time (the sensor-control polls and time-outs
    // need it to), one millisecond a step.
    bool waitTicking(const std::function<bool()>& condition) {
        return waitFor([&] {
            palTestAdvanceClock(1);
            return condition();
        });
    }

    // The finger stays away for `ms` of the test clock while the capture polls for it. The clock
    // moves a step at a time, and only while the sensor has answered every command it got, so that
    // no reply on its way is timed out by a jump; after each step the capture's next poll is let
    // through. (Jumped while the capture read, the time would be a finger resting on the sensor
    // without a swipe, which the capture ends as an abort.)
    void passTime(uint32_t ms) {
        auto polls = [&] { return commands([](const std::vector<uint8_t>& c) { return !c.empty() && c[0] == 0x17; }).size(); };
        auto answered = [&] {
            size_t replies = 0;
            for (const simusb::ReadRecord& r : simusb::readLog(id_)) replies += r.endpoint == 0x81 && r.result > 0;
            return replies >= simusb::commandLog(id_).size();
        };
        for (uint32_t moved = 0; moved < ms;) {
            ASSERT_TRUE(waitFor(answered)) << "a command was never answered";
            const size_t before = polls();
            const uint32_t step = std::min<uint32_t>(250, ms - moved);
            palTestAdvanceClock(step);
            moved += step;
            waitFor([&] { return polls() > before; }, 5);
        }
    }

    // The finger leaves the sensor each time the capture has seen it (sensor event 11), as after a
    // swipe; raised on the service thread before the capture reads.
    static TcsResult liftFinger(void*, void* context, EventRecord* event) {
        auto* self = static_cast<WakeOnEventStack*>(context);
        if (event->id == 11) simusb::setStoredState(self->id_, "fingerState", {0, 0});
        return TCS_RESULT_OK;
    }

    // One capture of `unusable` swipes of nothing and then the finger. With `awayMs`, before each
    // swipe the finger is away for that long of the test clock; it comes back and swipes.
    TcsResult captureAfterRetries(uint32_t unusable, uint32_t awayMs) {
        const std::vector<uint8_t> nothing = swipeModel(250).stream(0, 300);
        const std::vector<uint8_t> finger = model_.stream(0, 300);
        if (awayMs != 0) {
            simusb::setStoredState(id_, "fingerState", {0, 0});
            if (tcsSensorEventsAddCallback(sensor_, liftFinger, this) != TCS_RESULT_OK) return TCS_RESULT_ERROR;
            tcsSensorEventListen(sensor_, 11, 1);
        }
        capture();
        for (size_t attempt = 1; attempt <= unusable + 1; ++attempt) {
            if (!waitTicking([&] { return commands(readsUntilStopped).size() >= attempt; })) return TCS_RESULT_TIMEOUT;
            if (awayMs != 0) {
                passTime(awayMs);
                if (HasFatalFailure()) return TCS_RESULT_TIMEOUT;
            }
            simusb::pushFingerprintData(id_, attempt <= unusable ? nothing : finger);
            if (awayMs != 0) simusb::setStoredState(id_, "fingerState", {2, 0});
        }
        const bool ended = waitTicking([&] { return captured(); });
        if (awayMs != 0) {
            tcsSensorEventsRemoveCallback(sensor_, liftFinger, this);
            simusb::setStoredState(id_, "fingerState", {2, 0});
        }
        if (!ended) return TCS_RESULT_TIMEOUT;
        if (image_ != 0) tcsHandleDestroy(image_);
        return status_;
    }

    swipe_model::SwipeModel model_ = swipeModel();
    bool done_ = false;
    uint64_t image_ = 0;
    TcsResult status_ = 0;
};

// In the finger-polling mode, retries raise the motion thresholds of the next capture command by
// 50, up to 250, once two fall in one 10-second slot or three in the last minute; retries in
// consecutive slots count only in the sum, and a quiet minute starts the count again. Switched off,
// retries leave the thresholds alone.
TEST_F(WakeOnEventStack, RetriesRaiseTheMotionThresholdsWithinTheirSlots) {
    struct Case {
        const char* name;
        uint32_t awayMs;                 // the finger is away this long before each swipe
        uint32_t enabled;                // "woeRatchetingEnable"
        std::vector<int> deltas;         // per capture command, added to the present threshold
    };
    const Case cases[] = {
        {"within one slot", 0, 1, {0, 0, 50, 100}},
        {"up to the cap", 0, 1, {0, 0, 50, 100, 150, 200, 250, 250}},
        {"a slot apart", 10000, 1, {0, 0, 0, 50}},
        {"a minute apart", 60000, 1, {0, 0, 0, 0}},
        {"switched off", 0, 0, {0, 0, 0, 0}},
    };
    palTestSetClock(1'000'000'000'000ull);
    open(true);
    ASSERT_NE(sensor_, 0u);
    ASSERT_EQ(tcsSetParam(client_, 16, 4), TCS_RESULT_OK);
    for (const Case& c : cases) {
        palSetPersistentDataLongValue(kSection, "woeRatchetingEnable", c.enabled);
        simusb::clearCommandLog(id_);
        ASSERT_EQ(captureAfterRetries(uint32_t(c.deltas.size() - 1), c.awayMs), TCS_RESULT_OK) << c.name;
        const auto sent = commands(readsUntilStopped);
        ASSERT_EQ(sent.size(), c.deltas.size()) << c.name;
        const int base = wordOfRecord(sent[0], 8);
        ASSERT_GT(base, 0) << c.name;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(wordOfRecord(sent[i], 8) - base, c.deltas[i]) << c.name << ", capture command " << i;
        }
    }
}

// On an RSA-secured link the motion threshold rises by 25 a time, up to 100.
TEST_F(WakeOnEventStack, RetriesOnAnRsaLinkRaiseTheMotionThresholdsInSmallerSteps) {
    palTestSetClock(1'000'000'000'000ull);
    simusb::SensorSpec spec;
    spec.serial = "WOERSA60";
    spec.variant = 5;
    plug(spec);
    simusb::setStoredState(id_, "version", simVersionRecord(60, 5, 0x10));
    carryModule(model_.timeslotWords(), true);
    startStack();
    openWhenReady();
    ASSERT_NE(sensor_, 0u);
    // Paired by keys: the re-initialisation that follows brings the secure link up.
    const size_t readies = countOf(TCS_SYSTEM_EVENT_SENSOR_READY);
    ASSERT_EQ(tcsSensorSetOwnerWithKeys(sensor_, nullptr, nullptr, nullptr, nullptr, nullptr), TCS_RESULT_OK);
    ASSERT_TRUE(waitTicking([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) > readies; }));
    EXPECT_EQ(tcsSensorClose(sensor_), TCS_RESULT_OK);
    sensor_ = 0;
    ASSERT_EQ(tcsSensorOpenA(client_, last(TCS_SYSTEM_EVENT_SENSOR_READY).name.c_str(), &sensor_), TCS_RESULT_OK);
    ASSERT_EQ(scsSensorIsRSASecured(control()), 1u);

    ASSERT_EQ(tcsSetParam(client_, 16, 4), TCS_RESULT_OK);
    simusb::clearCommandLog(id_);
    ASSERT_EQ(captureAfterRetries(6, 0), TCS_RESULT_OK);
    const auto sent = commands(readsUntilStopped);
    ASSERT_EQ(sent.size(), 7u);
    // A variant-5 sensor takes the type-3 motion record: {u8 bit depth, u8 mode, u16 finger-down
    // poll time, u16 finger-up poll time, u16 present threshold, ...}.
    constexpr uint16_t kMotion3 = 24;
    constexpr size_t kPresentThresh = 6;
    const int base = wordOfRecord(sent[0], kMotion3, kPresentThresh);
    ASSERT_GT(base, 0);
    const int deltas[] = {0, 0, 25, 50, 75, 100, 100};
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(wordOfRecord(sent[i], kMotion3, kPresentThresh) - base, deltas[i]) << "capture command " << i;
    }
}

// In the wake-on-event mode with selective suspend, the retries raise the wake-on-event threshold of
// the set-up sent after each swipe by one a time, until threshold and raise reach the limit.
TEST_F(WakeOnEventStack, RetriesRaiseTheWakeOnEventThresholdUpToTheLimit) {
    palSetPersistentDataLongValue(kSection, "useSelectiveSuspend", 1);
    palSetPersistentDataLongValue(kSection, "woeRatchetingLimit", 18);  // the threshold starts at 16
    palTestSetClock(1'000'000'000'000ull);
    open(true);
    ASSERT_NE(sensor_, 0u);
    ASSERT_EQ(tcsSetParam(client_, 16, 2), TCS_RESULT_OK);
    simusb::clearCommandLog(id_);
    ASSERT_EQ(captureAfterRetries(4, 0), TCS_RESULT_OK);
    const auto setups = commands([](const std::vector<uint8_t>& c) { return c.size() == 57 && c[0] == 0x12; });
    ASSERT_EQ(setups.size(), 5u) << "one set-up after each swipe";
    const uint32_t base = setupThreshold(setups[0]);
    const uint32_t raised[] = {0, 0, 1, 2, 2};
    for (size_t i = 0; i < setups.size(); ++i) {
        // The raise moves both the threshold (low half) and the gain (high half).
        EXPECT_EQ(setupThreshold(setups[i]), base + raised[i] * 0x10001u) << "set-up " << i;
    }
}

// A sensor whose module wakes on events of type 2 (flex 19, which the sensor names itself): its
// detector's calibration finds its own gain and threshold, and in the wake-on-event mode the retries
// raise that set-up past the ratcheting limit (which stops a type-1 sensor, above), within the
// calibration's WOE limits: threshold and gain a step each.
TEST_F(WakeOnEventStack, TypeTwoSensorRaisesItsSetUpPastTheLimit) {
    swipe_model::SwipeConfig config;
    config.flexId = 19;
    config.noiseSigma = 2;
    config.lineBytes = synthswipe::kLineBytes;
    static const swipe_model::GreyImage finger = swipe_model::syntheticRidges(300, 500, 9, 150, 150);
    model_ = swipe_model::SwipeModel(finger, config);
    startOptions_ = nullptr;
    palSetPersistentDataLongValue(kSection, "useSelectiveSuspend", 1);
    palSetPersistentDataLongValue(kSection, "woeRatchetingLimit", 18);
    palTestSetClock(1'000'000'000'000ull);
    answerVersion(simVersionRecord(30, 1, 0));
    plug();
    simusb::setStoredState(id_, "module", {19, 0});
    simusb::setStoredState(id_, "fingerState", {2, 0});
    startStack();
    openWhenReady();
    ASSERT_NE(sensor_, 0u);
    ASSERT_EQ(device()->flexId, 19u);
    ASSERT_EQ(device()->woeType, 2u);
    EXPECT_EQ(scsSensorIsWOECalibrationFailed(control()), 0u);
    EXPECT_EQ(device()->woeTiming[0], 0x21u) << "the threshold the detector found";
    EXPECT_EQ(device()->woeTiming[2], 0x10u) << "and its gain";

    ASSERT_EQ(tcsSetParam(client_, 16, 2), TCS_RESULT_OK);
    simusb::clearCommandLog(id_);
    ASSERT_EQ(captureAfterRetries(4, 0), TCS_RESULT_OK);
    const auto setups = commands([](const std::vector<uint8_t>& c) { return c.size() == 57 && c[0] == 0x12; });
    ASSERT_EQ(setups.size(), 5u) << "one set-up after each swipe";
    const uint32_t raised[] = {0, 0, 1, 2, 3};
    for (size_t i = 0; i < setups.size(); ++i) {
        uint32_t trim = 0;
        std::memcpy(&trim, setups[i].data() + 1 + 36, 4);
        EXPECT_EQ(setupThreshold(setups[i]), 0x011F21FFu + (raised[i] << 8)) << "set-up " << i;
        EXPECT_EQ(trim, 0x801020u + (raised[i] << 8)) << "set-up " << i;
    }
}

// Capture mode 3 waits for the finger in wake on event. An abort during that wait, right after the
// set-up or once the finger poll has asked the sensor, ends the capture with 501 before any capture
// command; a sensor that refuses the set-up ends it with a failure that is no abort. Either way the
// next capture works.
TEST_F(WakeOnEventStack, WaitEndsOnAbortOrARefusedSetUp) {
    open(false);
    ASSERT_NE(sensor_, 0u);
    ASSERT_EQ(tcsSetParam(client_, 16, 3), TCS_RESULT_OK);

    auto armed = [&] { return simusb::transientState(id_, "woeArmed") == std::vector<uint8_t>{1}; };
    auto polled = [&] {
        return armed() && commands([](const std::vector<uint8_t>& c) { return c[0] == 0x17; }).size() >= 2;
    };
    struct Moment {
        const char* name;
        std::function<bool()> reached;
    };
    for (const Moment& m : {Moment{"after the set-up", armed}, Moment{"after the finger poll began", polled}}) {
        simusb::clearCommandLog(id_);
        capture();
        ASSERT_TRUE(waitFor(m.reached)) << m.name;
        EXPECT_EQ(tcsSensorAbortFingerprint(sensor_), TCS_RESULT_OK) << m.name;
        ASSERT_TRUE(waitFor([&] { return captured(); })) << m.name;
        EXPECT_EQ(status_, 501u) << m.name;
        EXPECT_EQ(image_, 0u) << m.name;
        EXPECT_TRUE(commands(readsUntilStopped).empty()) << m.name;
    }

    std::atomic<int> refused{0};
    hook(0x12, [&](std::span<const uint8_t>) {
        ++refused;
        return simusb::Reply{0x0405, {}};
    });
    capture();
    ASSERT_TRUE(waitFor([&] { return captured(); }));
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(status_, TCS_RESULT_ERROR) << "a failure, not an abort";
    EXPECT_EQ(image_, 0u);

    hook(0x12, nullptr);
    simusb::setStoredState(id_, "fingerState", {2, 0});
    simusb::clearCommandLog(id_);
    capture();
    ASSERT_TRUE(waitFor([&] { return commands(readsUntilStopped).size() == 1; }));
    simusb::pushFingerprintData(id_, model_.stream(0, 300));
    ASSERT_TRUE(waitFor([&] { return captured(); }));
    EXPECT_EQ(status_, TCS_RESULT_OK);
    if (image_ != 0) tcsHandleDestroy(image_);
}

// A sensor whose wake-on-event detector did not trigger in its calibration is marked: after a good
// capture it calibrates the detector again, and only the detector. Once that succeeds, captures
// leave the calibration alone.
TEST_F(WakeOnEventStack, FailedWakeOnEventCalibrationIsRedoneAfterTheNextCapture) {
    answerVersion(simVersionRecord(30, 1, 0));
    plug();
    carryModule(model_.timeslotWords(), true);
    simusb::setStoredState(id_, "woeDetectorDead", {1});
    startStack();
    openWhenReady();
    ASSERT_NE(sensor_, 0u);
    EXPECT_EQ(scsSensorIsWOECalibrationFailed(control()), 1u);
    const std::vector<uint32_t> initial = sweptRegisters(simusb::commandLog(id_));
    EXPECT_NE(std::count(initial.begin(), initial.end(), 0x30042300u), 0);
    EXPECT_GT(initial.size(), 1u) << "the first calibration sweeps the whole front end";

    simusb::setStoredState(id_, "woeDetectorDead", {0});
    ASSERT_EQ(tcsSetParam(client_, 16, 0), TCS_RESULT_OK);
    for (const bool redone : {true, false}) {
        simusb::clearCommandLog(id_);
        ASSERT_EQ(captureAfterRetries(0, 0), TCS_RESULT_OK) << redone;
        const std::vector<uint32_t> swept = sweptRegisters(simusb::commandLog(id_));
        EXPECT_EQ(swept, redone ? std::vector<uint32_t>{0x30042300u} : std::vector<uint32_t>{}) << redone;
        EXPECT_EQ(scsSensorIsWOECalibrationFailed(control()), 0u) << redone;
        // The recalibrated detector is set up again.
        EXPECT_EQ(commands([](const std::vector<uint8_t>& c) { return c[0] == 0x12; }).size(), redone ? 1u : 0u) << redone;
    }
}

}  // namespace
