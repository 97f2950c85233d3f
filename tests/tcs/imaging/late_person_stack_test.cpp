// A person who swipes late: the in-process stack's capture waits for the finger as long as its caller
// does, on the tests' clock, and a person who never comes ends the call at its limit.
#include "platform/test_seams.h"
#include "tests/tcs/imaging/ridge_swipe.h"
#include "tests/tcs/stack_fixture.h"
#include "tests/tcs/test_clock.h"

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

// The person at the sensor: once a capture asks (sensor event 8) the test's clock stops following real
// time and is moved `lateMs` ahead in steps, as the stack sees time pass while nobody swipes; then
// the finger comes (never, when `comes` is false: the clock runs past the caller's wait) and the clock
// runs at a twentieth of real time, so that what is left of the caller's wait after a late swipe does
// not depend on how fast the build reads and reconstructs it.
class LatePerson {
public:
    LatePerson(TestClock* clock, simusb::SensorId sensor, std::vector<uint8_t> swipe, uint32_t lateMs, bool comes)
        : clock_(clock), sensor_(sensor), swipe_(std::move(swipe)), lateMs_(lateMs), comes_(comes) {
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
    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return asked_ || leave_; });
        if (leave_) return;
        hold.unlock();
        clock_->setPace(0);
        const uint32_t until = comes_ ? lateMs_ : kCallerWaitMs + 2000;
        for (uint32_t passed = 0; passed < until && !leave_; passed += kStepMs) {
            palTestAdvanceClock(kStepMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        clock_->setPacePerMille(50);
        if (comes_ && !leave_) {
            simusb::presentFinger(sensor_, swipe_);
            came_ = true;
        }
    }

    static constexpr uint32_t kStepMs = 250;
    TestClock* clock_;
    simusb::SensorId sensor_;
    std::vector<uint8_t> swipe_;
    uint32_t lateMs_;
    bool comes_;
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
        waitMs_ = 20000;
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

    // One capture through tcsSensorGetFingerprint with the person given; its result and image.
    TcsResult capture(uint32_t lateMs, bool comes, TcsHandle* image, bool* came) {
        LatePerson person(clock_.get(), id_, model_.stream(0, 300), lateMs, comes);
        EXPECT_EQ(tcsSensorEventsAddCallback(sensor_, LatePerson::onSensorEvent, &person), TCS_RESULT_OK);
        for (uint32_t e : {5u, 6u, 7u, 8u, 11u, 20u}) tcsSensorEventListen(sensor_, e, 1);
        const TcsResult result = tcsSensorGetFingerprint(sensor_, image, nullptr);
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
// the finger lifts once its lines were sent.
void LatePersonStack::capturesLatePersons(std::initializer_list<uint32_t> modes) {
    for (uint32_t mode : modes) {
        ASSERT_EQ(tcsSetParam(client_, 16, mode), TCS_RESULT_OK);
        for (uint32_t lateMs : {0u, 3000u, 30000u, 59000u}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(lateMs) + " ms late");
            TcsHandle image = 0;
            bool came = false;
            EXPECT_EQ(capture(lateMs, true, &image, &came), TCS_RESULT_OK);
            EXPECT_TRUE(came);
            EXPECT_NE(image, 0u);
            if (image != 0) tcsHandleDestroy(image);
            EXPECT_FALSE(simusb::fingerOn(id_));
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
    EXPECT_EQ(capture(0, false, &image, &came), TCS_RESULT_TIMEOUT);
    EXPECT_EQ(image, 0u);
    EXPECT_EQ(capture(3000, true, &image, &came), TCS_RESULT_OK);
    EXPECT_NE(image, 0u);
    if (image != 0) tcsHandleDestroy(image);
}

}  // namespace
