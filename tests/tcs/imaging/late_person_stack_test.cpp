// A person who swipes late: the in-process stack's capture waits for the finger as long as its caller
// does, on the tests' clock, and a person who never comes ends the call at its limit.
#include "platform/test_seams.h"
#include "tests/tcs/imaging/ridge_swipe.h"
#include "tests/tcs/stack_fixture.h"
#include "tests/tcs/test_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSwipeNow = 8;
constexpr uint32_t kCallerWaitMs = 60000;  // what tcsSensorGetFingerprint waits for its capture
constexpr uint8_t kFingerprintIn = 0x82;

// The person at the sensor. The clock stands still from the call on; once a capture asks (sensor
// event 8) the person moves it `lateMs` ahead a step at a time, and takes each next step only once
// the caller has looked at the clock since (its thread counts its readings) and, where the capture
// reads the sensor while it waits (the wake-on-event capture, 2), two reads more have ended: the
// stack sees every step as it would see real time pass, however slowly the machine runs it. Then
// the finger comes (never, when `comes` is false: the clock runs past the caller's wait); the clock
// moves on until the sensor has sent the swipe, and stands while the stack reads and reconstructs it.
class LatePerson {
public:
    LatePerson(TestClock* clock, simusb::SensorId sensor, std::vector<uint8_t> swipe, uint32_t lateMs, bool comes,
               bool readsWhileWaiting)
        : clock_(clock), sensor_(sensor), swipe_(std::move(swipe)), lateMs_(lateMs), comes_(comes),
          reads_(readsWhileWaiting) {
        thread_ = std::thread([this] { run(); });
    }
    ~LatePerson() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            leave_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    static TcsResult onSensorEvent(void*, void* context, EventRecord* event) {
        auto* self = static_cast<LatePerson*>(context);
        if (event->id == kSwipeNow) {
            std::lock_guard<std::mutex> hold(self->lock_);
            self->asked_ = true;
            self->changed_.notify_all();
        }
        return TCS_RESULT_OK;
    }
    bool came() const { return came_; }

private:
    size_t fingerprintReads() const {
        size_t n = 0;
        for (const simusb::ReadRecord& r : simusb::readLog(sensor_)) n += r.endpoint == kFingerprintIn;
        return n;
    }
    // A capture that polls for the finger asks the sensor once a step: the next step waits for that
    // command, or a step made while it was on its way ran out the command's own time.
    void step(uint32_t ms, size_t readsAfter = 2) {
        if (reads_) personStep(ms, leave_, [this] { return fingerprintReads(); }, readsAfter);
        else personStep(ms, leave_, [this] { return simusb::commandLog(sensor_).size(); }, 1);
    }
    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return asked_ || leave_; });
        if (leave_) return;
        hold.unlock();
        // One who never comes lets the time pass until the call has ended, its abort included.
        const uint32_t until = comes_ ? lateMs_ : UINT32_MAX;
        for (uint32_t passed = 0; passed < until && !leave_;) {
            // The last step lets the buffers already posted come back: a capture that gave up on the
            // wait posts none again and so never sees the finger.
            const uint32_t ms = personStepMs(passed, until);
            passed += ms;
            step(ms, passed < until ? 2 : kSettleReads);
        }
        if (!comes_ || leave_) return;
        simusb::presentFinger(sensor_, swipe_);
        came_ = true;
        // Until the sensor detected the finger and sent its lines (a mode that polls for it polls on
        // the clock); reading them takes no time on it.
        // Each step only once the stack had its time to take the finger on a standing clock.
        const std::function<size_t()> lifted = [this] { return simusb::fingerOn(sensor_) ? 0u : 1u; };
        while (!leave_ && simusb::fingerOn(sensor_)) {
            personStep(0, leave_, lifted, 1, 100);
            if (simusb::fingerOn(sensor_)) personStep(kFingerStepMs, leave_);
        }
    }

    // Once the finger came, steps that leave the capture most of the caller's last second.
    static constexpr uint32_t kFingerStepMs = 100;
    static constexpr size_t kSettleReads = 6;
    TestClock* clock_;
    simusb::SensorId sensor_;
    std::vector<uint8_t> swipe_;
    uint32_t lateMs_;
    bool comes_;
    bool reads_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool asked_ = false;
    std::atomic<bool> leave_{false};
    std::atomic<bool> came_{false};
    std::thread thread_;
};

class LatePersonStack : public StackFixture {
protected:
    LatePersonStack() {
        folderName_ = "ids_late_person";
        startFlags_ = TCS_START_FAST_POLL;
        startOptions_ = modelModuleOption();
    }
    void TearDown() override {
        StackFixture::TearDown();
        clock_.reset();
    }

    // A sensor of firmware 4.<minor> carrying the swipe model's module, with nobody at it.
    void open(uint8_t minor) {
        clock_ = std::make_unique<TestClock>();
        answerVersion(plainVersionBlock(minor));
        plug();
        carryModule(model_.timeslotWords(), false);
        startStack();
        openWhenReady();
    }

    void capturesLatePersons(std::initializer_list<uint32_t> modes);

    // One capture through tcsSensorGetFingerprint with the person given; its result and image. The
    // clock stands from the call on, so that the time the stack takes before it asks is not the
    // person's.
    TcsResult capture(uint32_t lateMs, bool comes, bool readsWhileWaiting, TcsHandle* image, bool* came) {
        clock_->setPace(0);
        LatePerson person(clock_.get(), id_, model_.stream(0, 300), lateMs, comes, readsWhileWaiting);
        EXPECT_EQ(tcsSensorEventsAddCallback(sensor_, LatePerson::onSensorEvent, &person), TCS_RESULT_OK);
        for (uint32_t e : {5u, 6u, 7u, 8u, 11u, 20u}) tcsSensorEventListen(sensor_, e, 1);
        palTestCountClockReads(true);
        const TcsResult result = tcsSensorGetFingerprint(sensor_, image, nullptr);
        palTestCountClockReads(false);
        tcsSensorEventsRemoveCallback(sensor_, LatePerson::onSensorEvent, &person);
        clock_->setPace(1);
        *came = person.came();
        return result;
    }

    swipe_model::SwipeModel model_ = ridgeSwipeModel();
    std::unique_ptr<TestClock> clock_;
};

// However late the person swipes within the caller's wait, the capture takes the swipe; the sensor
// reports no finger before the person comes, so nothing is read from a finger that is not there, and
// the finger lifts once its lines were sent. A person who comes a second after the caller's wait is
// not captured: the call ended at its limit.
void LatePersonStack::capturesLatePersons(std::initializer_list<uint32_t> modes) {
    for (uint32_t mode : modes) {
        ASSERT_EQ(tcsSetParam(client_, 16, mode), TCS_RESULT_OK);
        for (uint32_t lateMs : {0u, 3000u, 30000u, 59000u, 61000u}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(lateMs) + " ms late");
            const bool inTime = lateMs < kCallerWaitMs;
            TcsHandle image = 0;
            bool came = false;
            EXPECT_EQ(capture(lateMs, true, mode == 2, &image, &came), inTime ? TCS_RESULT_OK : TCS_RESULT_TIMEOUT);
            EXPECT_TRUE(came || !inTime);
            EXPECT_EQ(image != 0, inTime);
            if (image != 0) tcsHandleDestroy(image);
            if (inTime) {
                EXPECT_FALSE(simusb::fingerOn(id_));
            }
            // The finger of one who came too late lifts unread.
            simusb::liftFinger(id_);
        }
    }
}

// In the mode that polls for the finger (4), the wake-on-event capture (2) and the wake-on-event
// finger wait (3).
TEST_F(LatePersonStack, PersonWhoSwipesLateIsCaptured) {
    open(30);
    capturesLatePersons({4u, 2u, 3u});
}

// A person who never comes: the call ends when its wait runs out (the capture is aborted), and the
// sensor is ready for the next person at once.
TEST_F(LatePersonStack, PersonWhoNeverComesEndsTheCallAtItsLimit) {
    open(30);
    TcsHandle image = 0;
    bool came = false;
    EXPECT_EQ(capture(0, false, false, &image, &came), TCS_RESULT_TIMEOUT);
    EXPECT_EQ(image, 0u);
    EXPECT_EQ(capture(3000, true, false, &image, &came), TCS_RESULT_OK);
    EXPECT_NE(image, 0u);
    if (image != 0) tcsHandleDestroy(image);
}

}  // namespace
