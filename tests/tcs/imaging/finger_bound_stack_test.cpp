// How long a capture waits for the lines of a detected finger, on the tests' clock: the data time
// limit counts from the finger's detection, and where the capture awaits no detection (mode 4 over
// transport kind 2) from the start of reading, so that a sensor that sends nothing ends the capture.
#include "sim/swipe/swipe_model.h"
#include "tcs/imaging/ids_internal.h"
#include "tests/tcs/imaging/ridge_swipe.h"
#include "tests/tcs/stack_fixture.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSwipeNow = 8;
constexpr TcsResult kFingerPresentNotice = 90;

struct Outcome {
    std::mutex lock;
    std::vector<uint32_t> events;
    bool done = false;
    uint64_t image = 0;
    TcsResult status = 0;
};

TcsResult onSensorEvent(void*, void* context, EventRecord* event) {
    auto* outcome = static_cast<Outcome*>(context);
    std::lock_guard<std::mutex> hold(outcome->lock);
    outcome->events.push_back(event->id);
    return TCS_RESULT_OK;
}

TcsResult onCaptured(void* image, TcsResult status, void* context) {
    auto* outcome = static_cast<Outcome*>(context);
    std::lock_guard<std::mutex> hold(outcome->lock);
    outcome->done = true;
    outcome->image = uint64_t(uintptr_t(image));
    outcome->status = status;
    return TCS_RESULT_OK;
}

class FingerBoundStack : public StackFixture {
protected:
    FingerBoundStack() {
        folderName_ = "ids_finger_bound";
        startFlags_ = TCS_START_FAST_POLL;
        startOptions_ = modelModuleOption();
    }
    // A capture that a fault left waiting on the stopped clock ends as the stack shuts down.
    void TearDown() override {
        palTestUseRealClock();
        StackFixture::TearDown();
    }

    // A 4.30 sensor with the swipe model's module and nobody at it, on a clock that moves only when
    // the test moves it; its transport of the kind given.
    void open(uint8_t transportKind) {
        palTestSetClock(1'000'000'000'000ull);
        answerVersion(plainVersionBlock(30));
        plug();
        carryModule(model_.timeslotWords(), false);
        startStack();
        openWhenReady();
        if (transportKind != 1) {
            // The USB transport reports kind 1; the image-data sensor takes the kind as it opens.
            device()->transportKind = transportKind;
            ASSERT_EQ(tcsSensorClose(sensor_), TCS_RESULT_OK);
            sensor_ = 0;
            ASSERT_EQ(tcsSensorOpenA(client_, readyName().c_str(), &sensor_), TCS_RESULT_OK);
        }
        ASSERT_EQ(tcsSensorEventsAddCallback(sensor_, onSensorEvent, &outcome_), TCS_RESULT_OK);
        for (uint32_t event : {5u, 6u, 7u, 8u, 11u, 20u}) tcsSensorEventListen(sensor_, event, 1);
    }

    // Starts a capture in the mode given once the last one has left the work list.
    void capture(uint32_t mode) {
        ASSERT_TRUE(waitFor([&] { return idsIsGetPrintTaskInWorkList(imaging()) == 0; }));
        {
            std::lock_guard<std::mutex> hold(outcome_.lock);
            outcome_.events.clear();
            outcome_.done = false;
            outcome_.image = 0;
        }
        simusb::clearCommandLog(id_);
        ASSERT_EQ(tcsSetParam(client_, 16, mode), TCS_RESULT_OK);
        ASSERT_EQ(tcsSensorGetFingerprintAsyncA(sensor_, onCaptured, &outcome_, nullptr), TCS_RESULT_OK);
    }

    IdsSubsystem* imaging() { return idsGetSubsystem(sensorRecord()->imagingSensor); }

    bool asked() {
        std::lock_guard<std::mutex> hold(outcome_.lock);
        return std::find(outcome_.events.begin(), outcome_.events.end(), kSwipeNow) != outcome_.events.end();
    }
    bool done() {
        std::lock_guard<std::mutex> hold(outcome_.lock);
        return outcome_.done;
    }

    // Stop print before any line came: the capture was aborted.
    bool stopped() {
        for (const std::vector<uint8_t>& command : simusb::commandLog(id_)) {
            if (!command.empty() && command[0] == 0x04) return true;
        }
        return false;
    }

    // Waits while the clock follows, a millisecond a look.
    bool ticking(const std::function<bool()>& condition) {
        return waitFor([&] {
            palTestAdvanceClock(1);
            return condition();
        });
    }

    // Reads of fingerprint data that found nothing within their time-out. A buffer is given up after
    // two of them, and the transport reads the next one only once woken, which a buffer posted again
    // does: six such reads after a moment mean a buffer that failed after it was posted again.
    size_t emptyReads() {
        size_t n = 0;
        for (const simusb::ReadRecord& r : simusb::readLog(id_)) n += r.endpoint == 0x82 && r.result < 0;
        return n;
    }
    void waitForAFailedBufferPostedAgain() {
        const size_t before = emptyReads();
        ASSERT_TRUE(waitFor([&] { return emptyReads() >= before + 6 || done() || stopped(); }));
        ASSERT_FALSE(stopped()) << "aborted";
        ASSERT_FALSE(done()) << "ended with " << outcome_.status;
    }

    // The finger-present notice of a wake-on-event capture, delivered as sensor control delivers it:
    // under the fingerprint-buffer queue's lock, which its buffers' completions take as well.
    void noticeFinger() {
        ScsDescriptorQueue& queue = device()->queues[SCS_QUEUE_FP_BUFFER];
        WorkList* list = &imaging()->workList;
        ASSERT_EQ(scsLock(queue.lock), TCS_RESULT_OK);
        palCriticalSectionAcquire(list->listLock);
        WorkItem* capture = nullptr;
        for (PalListEntry* e = list->links.next; e != &list->links; e = e->next) {
            WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(e);
            if (item->type == kIdsItemGetFingerprint) capture = item;
        }
        if (capture != nullptr) idsHarlokFingerprintCallback(capture, kFingerPresentNotice, nullptr, 0, nullptr);
        palCriticalSectionRelease(list->listLock);
        scsUnlock(queue.lock);
        ASSERT_NE(capture, nullptr);
    }

    swipe_model::SwipeModel model_ = ridgeSwipeModel();
    Outcome outcome_;
};

// Mode 4 over transport kind 2 reads without polling for the finger: a swipe within the data time
// limit of the start of reading is captured, and a sensor that sends nothing ends the capture as an
// abort once the limit has passed (it held the capture for as long as its caller waited).
TEST_F(FingerBoundStack, ModeFourWithoutAFingerPollBoundsReadingFromItsStart) {
    open(2);
    ASSERT_NE(sensor_, 0u);
    for (const bool swiped : {true, false}) {
        SCOPED_TRACE(swiped ? "swiped" : "nothing sent");
        capture(4);
        ASSERT_TRUE(ticking([&] { return asked(); }));
        ASSERT_NO_FATAL_FAILURE(waitForAFailedBufferPostedAgain());
        if (swiped) {
            palTestAdvanceClock(1500);
            ASSERT_NO_FATAL_FAILURE(waitForAFailedBufferPostedAgain());
            // On the stopped clock: the data time limit, counted from the first line, cannot cut the
            // swipe however long this host takes to read it.
            simusb::pushFingerprintData(id_, model_.stream(0, 300));
            ASSERT_TRUE(waitFor([&] { return done(); }));
            EXPECT_EQ(outcome_.status, TCS_RESULT_OK);
            EXPECT_NE(outcome_.image, 0u);
            if (outcome_.image != 0) tcsHandleDestroy(outcome_.image);
            continue;
        }
        palTestAdvanceClock(2001);
        ASSERT_TRUE(ticking([&] { return done(); }));
        EXPECT_EQ(outcome_.status, 501u);
        EXPECT_EQ(outcome_.image, 0u);
    }
}

// The wake-on-event capture (mode 2) waits for the person as long as its caller does; once the
// sensor notices the finger, its lines must follow within the data time limit counted from the
// notice, not from the start of reading: a swipe 1.5 s after a notice that came 5 s into reading is
// captured, and a notice with nothing after it ends the capture as an abort once the limit passes.
TEST_F(FingerBoundStack, WakeOnEventLimitCountsFromTheFingersNotice) {
    open(1);
    ASSERT_NE(sensor_, 0u);
    for (const bool swiped : {true, false}) {
        SCOPED_TRACE(swiped ? "swiped" : "nothing sent");
        capture(2);
        ASSERT_TRUE(ticking([&] { return asked(); }));
        // Past the wait for the link to sleep, the capture reads (a buffer that finds nothing
        // in that wait is posted again too).
        ASSERT_NO_FATAL_FAILURE(waitForAFailedBufferPostedAgain());
        palTestAdvanceClock(30);
        ASSERT_NO_FATAL_FAILURE(waitForAFailedBufferPostedAgain());
        // Nobody yet: the capture waits past the limit.
        palTestAdvanceClock(5000);
        ASSERT_NO_FATAL_FAILURE(waitForAFailedBufferPostedAgain());
        ASSERT_NO_FATAL_FAILURE(noticeFinger());
        palTestAdvanceClock(1500);
        ASSERT_NO_FATAL_FAILURE(waitForAFailedBufferPostedAgain());
        if (swiped) {
            // On the stopped clock: the data time limit, counted from the first line, cannot cut the
            // swipe however long this host takes to read it.
            simusb::pushFingerprintData(id_, model_.stream(0, 300));
            ASSERT_TRUE(waitFor([&] { return done(); }));
            EXPECT_EQ(outcome_.status, TCS_RESULT_OK);
            EXPECT_NE(outcome_.image, 0u);
            if (outcome_.image != 0) tcsHandleDestroy(outcome_.image);
            continue;
        }
        palTestAdvanceClock(501);
        ASSERT_TRUE(ticking([&] { return done(); }));
        EXPECT_EQ(outcome_.status, 501u);
        EXPECT_EQ(outcome_.image, 0u);
    }
}

}  // namespace
