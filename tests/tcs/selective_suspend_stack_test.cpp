// Re-initialisation after a selective suspend and the resume, on the whole stack over the virtual
// sensor: a secured sensor that kept its state is left alone, a device that is not active cannot be
// re-initialised, and a resume whose suspend mode cannot be set puts the device back where it was.
#include "sim_version.h"
#include "stack_fixture.h"

#include "tcs/sensorctl/init/device_accessors.h"
#include "tcs/sensorctl/init/device_init.h"
#include "tcs/sensorctl/secure/security.h"

#include <algorithm>

namespace {

constexpr const char* kSection = "SOFTWARE\\Tovantic\\tfs530";

class SelectiveSuspendStack : public StackFixture {
protected:
    SelectiveSuspendStack() {
        folderName_ = "tcs_suspend";
        startFlags_ = TCS_START_FAST_POLL;
    }

    void TearDown() override {
        scsTestHoldDeviceInit(0);
        StackFixture::TearDown();
    }

    // A sensor of firmware 4.<minor> and the variant, with selective suspend in use (its module, flex
    // 14, wakes on events), opened once ready.
    void open(uint8_t minor, uint8_t variant) {
        palSetPersistentDataLongValue(kSection, "useSelectiveSuspend", 1);
        static uint32_t flexId = 14;
        static const StartupOption options[] = {{3, &flexId}, {0, nullptr}};
        startOptions_ = options;
        simusb::SensorSpec spec;
        spec.variant = variant;
        plug(spec);
        simusb::setStoredState(id_, "version", simVersionRecord(minor, variant, variant == 5 ? 0x10 : 0));
        startStack();
        openWhenReady();
        ASSERT_NE(sensor_, 0u);
        if (variant == 5) {
            // Unpaired, it comes up without a secure session before its print set-up: paired by keys,
            // the re-initialisation that follows takes every step.
            const size_t readies = countOf(TCS_SYSTEM_EVENT_SENSOR_READY);
            ASSERT_EQ(tcsSensorSetOwnerWithKeys(sensor_, nullptr, nullptr, nullptr, nullptr, nullptr), TCS_RESULT_OK);
            ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) > readies; }));
            EXPECT_EQ(tcsSensorClose(sensor_), TCS_RESULT_OK);
            sensor_ = 0;
            ASSERT_EQ(tcsSensorOpenA(client_, readyName().c_str(), &sensor_), TCS_RESULT_OK);
        }
        ASSERT_EQ(scsIsSelectiveSuspendEnabled(control()), 1u);
    }

    // Which of sensor control's lists holds the device: 'a'ctive, 'i'nitialising, or '-' for none.
    char listOf(ScsSensorDevice* device) {
        ScsSubsystem* control = stack_->sensorControl;
        char found = '-';
        scsLock(control->deviceListLock);
        for (auto [list, name] : {std::pair{&control->activeDevices, 'a'}, std::pair{&control->initialisingDevices, 'i'}}) {
            for (PalListEntry* node = list->next; node != list; node = node->next) {
                if (PAL_LIST_RECORD(node, ScsSensorDevice, links) == device) found = name;
            }
        }
        scsUnlock(control->deviceListLock);
        return found;
    }
};

// A secured sensor that still answers its version kept its state across the suspend: nothing to
// redo (1), the device stays active and initialised, and no re-initialisation is announced.
TEST_F(SelectiveSuspendStack, SecuredSensorThatKeptItsStateIsLeftAlone) {
    open(60, 5);
    if (HasFatalFailure()) return;
    ASSERT_EQ(scsSensorIsRSASecured(control()), 1u);
    ScsSensorDevice* before = device();
    ASSERT_EQ(scsSSLIsInSession(device()), 1u);
    simusb::clearCommandLog(id_);
    EXPECT_EQ(tcsSensorReconfigureStart(sensor_), TCS_RESULT_CANCEL);
    EXPECT_EQ(device(), before);
    EXPECT_EQ(listOf(before), 'a');
    uint32_t finished = 9;
    EXPECT_EQ(tcsSensorReconfigureIsFinished(sensor_, &finished), TCS_RESULT_OK);
    EXPECT_EQ(finished, 1u);
    const auto sent = simusb::sessionCommandLog(id_);
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& c) { return c[0] == 0x01; }))
        << "asked for its version inside the session, which it answered";
    EXPECT_EQ(countOf(TCS_SYSTEM_EVENT_SENSOR_READY_AGAIN), 0u);
    EXPECT_EQ(countOf(TCS_SYSTEM_EVENT_SENSOR_READY), 2u) << "the first start and the one after pairing";
}

// A sensor that lost its state is re-initialised only from the active list: while its first
// re-initialisation still runs a second one is refused with 19 and changes nothing.
TEST_F(SelectiveSuspendStack, ReinitialisationOfADeviceThatIsNotActiveIsRefused) {
    open(30, 0);
    if (HasFatalFailure()) return;
    ScsSensorDevice* held = device();
    scsTestHoldDeviceInit(2);
    ASSERT_EQ(tcsSensorReconfigureStart(sensor_), TCS_RESULT_OK);
    ASSERT_EQ(listOf(held), 'i');
    EXPECT_EQ(tcsSensorReconfigureStart(sensor_), TCS_RESULT_SENSOR_NOT_FOUND);
    EXPECT_EQ(listOf(held), 'i');
    scsTestHoldDeviceInit(0);
    ASSERT_TRUE(waitFor([&] { return listOf(held) == 'a'; }));
    EXPECT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY_AGAIN) == 1; }));
}

// A resume whose suspend mode cannot be set (the secure session's lock cannot be had) returns that
// failure and leaves the device on the list it was on, in its place, and in its mode: taken off the
// initialising list into none, sensor control had lost it for good, and left in mode 1, its next
// initialisation passed for a recovery.
TEST_F(SelectiveSuspendStack, ResumeThatCannotSetTheSuspendModePutsTheDeviceBack) {
    open(30, 0);
    if (HasFatalFailure()) return;
    ScsSensorDevice* device = this->device();
    // An idle device: the service thread reads no session lock until a transfer completes.
    PalMutexHandle lock = device->sslLock;
    device->sslLock = nullptr;
    const TcsResult result = tcsSensorResumeFromSelectiveSuspend(sensor_);
    device->sslLock = lock;
    EXPECT_EQ(result, TCS_RESULT_MUTEX_ACQUISITION_FAILED);
    EXPECT_EQ(listOf(device), 'a');
    EXPECT_EQ(device->suspendMode, 0) << "no resume under way";
    uint32_t initialised = 0;
    EXPECT_EQ(scsIsSensorInitialized(control(), &initialised), TCS_RESULT_OK);
    EXPECT_EQ(initialised, 1u);
    char text[80] = {};
    EXPECT_EQ(tcsSensorGetVersionA(sensor_, text), TCS_RESULT_OK) << "still served";
}

}  // namespace
