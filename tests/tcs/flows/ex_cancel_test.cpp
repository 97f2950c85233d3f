// Cancelling the capturing flows: a cancel holds until the flow it was for has ended, whenever it
// comes, and never reaches the next flow.
#include "tests/tcs/flows/ex_capture_fixture.h"

#include "platform/clock.h"
#include "platform/test_seams.h"
#include "tcs/flows/ex_detail.h"
#include "tests/hang_limit.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace {

enum class Flow { Enroll, Verify, Identify };

class ExCancel : public ExCaptureStack {
protected:
    ExCancel() { clockStandsButForCaptures_ = true; }
    // Progress that cancels the flow at the n-th callback of the id (on the flow's own thread, so the
    // cancel comes exactly there), then records like the fixture's.
    struct Canceller {
        Recorder recorder;
        TcsHandle sensor = 0;
        uint32_t id = 0;
        uint32_t nth = 0;
        uint32_t seen = 0;
        TcsResult cancelled = TCS_RESULT_INVALID;
    };
    static TcsResult cancelAt(uint32_t result, void* context, EventRecord* event) {
        auto* c = static_cast<Canceller*>(context);
        if (event->id == c->id && ++c->seen == c->nth) c->cancelled = tcsCancelExOperation(c->sensor);
        return onProgress(result, &c->recorder, event);
    }

    TcsResult run(Flow flow, TcsHandle app, const Bytes& userId, ExProgressCallback callback, void* context) {
        static const Bytes secret = bytesOf("secret");
        const EnrollmentDataEntry entries[] = {{5, uint32_t(secret.size()), secret.data()}};
        const SizedBuffer id = sized(userId);
        switch (flow) {
            case Flow::Enroll:
                return tcsExEnrollUserEx(sensor_, MSS_MATCHER_MINUTIAE, app, &id, 1, entries, 1, callback, context, 0);
            case Flow::Verify: return tcsExVerifyUser(sensor_, MSS_MATCHER_MINUTIAE, app, &id, 5, callback, context);
            case Flow::Identify: return tcsExIdentifyUser(sensor_, MSS_MATCHER_MINUTIAE, app, 5, callback, context);
        }
        return TCS_RESULT_INVALID;
    }

    // The progress of an enrollment held once its first image was judged, before it asks for the
    // second swipe (the `between` promise), until `goOn` is ready.
    struct HeldBetween {
        Recorder recorder;
        std::promise<void> between;
        std::shared_future<void> goOn;
        bool once = false;
    };
    static TcsResult holdBetween(uint32_t result, void* context, EventRecord* event) {
        auto* h = static_cast<HeldBetween*>(context);
        const TcsResult r = onProgress(result, &h->recorder, event);
        if (event->id == TCS_EX_PROGRESS_ENROLL && !h->once) {
            h->once = true;
            h->between.set_value();
            h->goOn.wait();
        }
        return r;
    }

    // The stack on the tests' clock with no finger resting on the sensor, so that a capture waits for
    // one, and a storage of the flows' users.
    TcsHandle startWithNobodyAtTheSensor() {
        startSwiping();
        personSwipesLate(0);
        return fileStorage("db.img");
    }

    // Runs the flow on its own thread and gives its result once it has ended. A flow that asks for
    // more swipes than `prompts` waits for a finger nobody brings: once it asks, the clock no longer
    // stands but runs twenty times faster than real time, and a flow still running ten minutes later
    // on it gives nothing (and is cancelled again, so that the test can go on).
    std::optional<TcsResult> endsWithinTenMinutes(size_t prompts, const std::function<TcsResult()>& flow) {
        constexpr uint32_t kLimitMs = 10 * 60 * 1000;
        const size_t before = sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW);
        auto running = std::async(std::launch::async, flow);
        bool waiting = false, ended = true;
        uint32_t since = 0;
        while (running.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            if (!waiting && sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW) > before + prompts) {
                waiting = true;
                since = palGetTickCount();
                clock_->setPace(20);
            }
            if (waiting && ended && palGetTickCount() - since > kLimitMs) {
                ended = false;
                tcsCancelExOperation(sensor_);
            }
        }
        clock_->setPace(0);
        const TcsResult result = running.get();
        if (!ended) return std::nullopt;
        return result;
    }
};

// Right after the flow started (at its first prompt, before its first capture) and between two
// captures of an enrollment (after an image was captured, or judged): the flow ends with 361 at
// once, asks for no further swipe and stores nothing. A cancel while nothing runs does not hold, and
// neither does one that ended its flow: the next flow runs to its end.
TEST_F(ExCancel, CancelBeforeOrBetweenCapturesEndsTheFlow) {
    const TcsHandle app = startWithNobodyAtTheSensor();
    const Bytes alice = bytesOf("alice");
    struct Case {
        const char* name;
        Flow flow;
        uint32_t id;
        uint32_t nth;
        uint32_t prompts;  // swipes the flow asks for before the cancel
    };
    for (const Case& c : std::initializer_list<Case>{
             {"enrollment, at its first prompt", Flow::Enroll, TCS_EX_PROGRESS_ENROLL_SWIPE, 1, 0},
             {"enrollment, after its first image", Flow::Enroll, TCS_EX_PROGRESS_IMAGE, 1, 1},
             {"enrollment, between its second and third capture", Flow::Enroll, TCS_EX_PROGRESS_ENROLL, 2, 2},
             {"verification, at its prompt", Flow::Verify, TCS_EX_PROGRESS_SWIPE_NOW, 1, 0},
             {"identification, at its prompt", Flow::Identify, TCS_EX_PROGRESS_SWIPE_NOW, 1, 0},
         }) {
        SCOPED_TRACE(c.name);
        // Only the swipes asked for before the cancel: a flow that went on would wait for a finger.
        for (uint32_t take = 0; take < c.prompts; ++take) queueSwipe(Fingers::swipe(0, int(take)));
        const size_t prompted = sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW);
        Canceller canceller;
        canceller.sensor = sensor_;
        canceller.id = c.id;
        canceller.nth = c.nth;
        const std::optional<TcsResult> result =
            endsWithinTenMinutes(c.prompts, [&] { return run(c.flow, app, alice, cancelAt, &canceller); });
        ASSERT_TRUE(result.has_value()) << "the flow went on waiting for a swipe after its cancel";
        EXPECT_EQ(*result, TCS_RESULT_SWIPE_ABORTED);
        EXPECT_EQ(canceller.cancelled, TCS_RESULT_OK);
        EXPECT_EQ(sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW) - prompted, c.prompts);
        const std::vector<Progress> progress = canceller.recorder.all();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().status, TCS_RESULT_SWIPE_ABORTED);
        EXPECT_TRUE(userIds(app).empty());
        EXPECT_EQ(swipesLeft(), 0u);
    }

    // Nothing runs: the cancel is for nothing, and the enrollment and identification after it end well.
    ASSERT_EQ(tcsCancelExOperation(sensor_), TCS_RESULT_OK);
    queueSwipes({{0, 0}, {0, 1}, {0, 2}});
    Recorder enrolled;
    ASSERT_EQ(endsWithinTenMinutes(3, [&] { return run(Flow::Enroll, app, alice, onProgress, &enrolled); }),
              std::optional<TcsResult>(TCS_RESULT_OK));
    queueSwipes({{0, 3}});
    Recorder identified;
    ASSERT_EQ(endsWithinTenMinutes(1, [&] { return run(Flow::Identify, app, alice, onProgress, &identified); }),
              std::optional<TcsResult>(TCS_RESULT_OK));
    EXPECT_EQ(identified.all().back().users, std::vector<Bytes>{alice});
    EXPECT_EQ(userIds(app), std::vector<Bytes>{alice});
}

// Two operations on one sensor, an enrollment between two of its captures (its progress callback holds
// it there) and an identification whose capture waits for a finger: a cancel ends both, the
// identification at once and the enrollment at its next capture, although the identification ended
// first. (A cancel that ended with the first operation to end left the enrollment to wait for a
// finger nobody brings.)
TEST_F(ExCancel, CancelOfTwoOperationsOnOneSensorHoldsUntilTheLastHasEnded) {
    const TcsHandle app = startWithNobodyAtTheSensor();
    std::promise<void> goOn;
    HeldBetween held{{}, {}, goOn.get_future().share()};
    queueSwipe(Fingers::swipe(0, 0));  // the enrollment's first swipe, and no other
    const size_t prompted = sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW);
    TcsResult identified = TCS_RESULT_INVALID;
    TcsResult cancelled = TCS_RESULT_INVALID;
    const std::optional<TcsResult> enrolled = endsWithinTenMinutes(2, [&] {
        std::thread other([&] {
            held.between.get_future().wait();
            Recorder progress;
            std::thread identification(
                [&] { identified = run(Flow::Identify, app, bytesOf("alice"), onProgress, &progress); });
            while (sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW) < prompted + 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            cancelled = tcsCancelExOperation(sensor_);
            identification.join();
            goOn.set_value();
        });
        const TcsResult r = run(Flow::Enroll, app, bytesOf("alice"), holdBetween, &held);
        other.join();
        return r;
    });
    EXPECT_EQ(cancelled, TCS_RESULT_OK);
    EXPECT_EQ(identified, TCS_RESULT_SWIPE_ABORTED);
    ASSERT_TRUE(enrolled.has_value()) << "the enrollment went on waiting for a swipe after the cancel";
    EXPECT_EQ(*enrolled, TCS_RESULT_SWIPE_ABORTED);
    EXPECT_EQ(sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW) - prompted, 2u);
    EXPECT_TRUE(userIds(app).empty());
}

// A cancel held between its two steps (the cancel counted, the capture not yet aborted) while the
// enrollment it cancels goes on from between two of its captures: the enrollment sees the cancel before
// its next capture and ends with 361 while the cancel is still held, asking for no further swipe. (A
// cancel that aborted first and counted after found no capture to abort, and the capture the
// enrollment started between the two was neither seen cancelled nor aborted: it waited for a finger.)
TEST_F(ExCancel, AFlowThatGoesOnBetweenTheTwoStepsOfACancelEnds) {
    const TcsHandle app = startWithNobodyAtTheSensor();
    struct Halfway {
        std::atomic<bool> reached{false};
        std::promise<void> there;
        std::shared_future<void> letGo;
        static Halfway*& current() {
            static Halfway* halfway = nullptr;
            return halfway;
        }
        // Holds the first cancel there until the test lets it go; later ones pass.
        static void hold(TcsHandle) {
            Halfway* h = current();
            if (h == nullptr) return;
            if (!h->reached.exchange(true)) h->there.set_value();
            h->letGo.wait();
        }
    };
    std::promise<void> letGo;
    Halfway halfway;
    halfway.letGo = letGo.get_future().share();
    Halfway::current() = &halfway;
    exflows::exTestOnCancelHalfway(Halfway::hold);
    struct Seam {
        ~Seam() {
            exflows::exTestOnCancelHalfway(nullptr);
            Halfway::current() = nullptr;
        }
    } seam;
    std::promise<void> goOn;
    HeldBetween held{{}, {}, goOn.get_future().share()};
    queueSwipe(Fingers::swipe(0, 0));  // the enrollment's first swipe, and no other
    const size_t prompted = sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW);
    TcsResult cancelled = TCS_RESULT_INVALID;
    std::atomic<bool> ended{false};
    bool endedWhileHeld = false;
    const std::optional<TcsResult> enrolled = endsWithinTenMinutes(1, [&] {
        std::thread other([&] {
            held.between.get_future().wait();
            std::thread canceller([&] { cancelled = tcsCancelExOperation(sensor_); });
            halfway.there.get_future().wait();
            goOn.set_value();
            // Until the enrollment has ended, or asked for its next swipe.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
            while (!ended && sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW) < prompted + 2 &&
                   std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            endedWhileHeld = ended;
            letGo.set_value();
            canceller.join();
        });
        const TcsResult r = run(Flow::Enroll, app, bytesOf("alice"), holdBetween, &held);
        ended = true;
        other.join();
        return r;
    });
    EXPECT_TRUE(endedWhileHeld) << "the enrollment went on to its next capture past the cancel";
    EXPECT_EQ(cancelled, TCS_RESULT_OK);
    ASSERT_TRUE(enrolled.has_value()) << "the enrollment went on waiting for a swipe after the cancel";
    EXPECT_EQ(*enrolled, TCS_RESULT_SWIPE_ABORTED);
    EXPECT_EQ(sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW) - prompted, 1u);
    EXPECT_TRUE(userIds(app).empty());
}

// A cancel reaches the operations under way when it is made and none that starts after it returned:
// an enrollment started while the cancelled identification is still ending (held in its last progress
// report) runs to its end and files its user. (A cancel kept on the sensor until the last of the
// operations under way had ended cancelled the enrollment at once.)
TEST_F(ExCancel, OperationStartedAfterACancelRunsWhileTheCancelledOneIsEnding) {
    const TcsHandle app = startWithNobodyAtTheSensor();
    struct HeldAtEnd {
        Recorder recorder;
        std::promise<void> ending;
        std::shared_future<void> goOn;
    };
    std::promise<void> goOn;
    HeldAtEnd held{{}, {}, goOn.get_future().share()};
    const ExProgressCallback holdAtEnd = [](uint32_t result, void* context, EventRecord* event) -> TcsResult {
        auto* h = static_cast<HeldAtEnd*>(context);
        const TcsResult r = onProgress(result, &h->recorder, event);
        if (event->id == TCS_EX_PROGRESS_IDENTIFIED) {
            h->ending.set_value();
            h->goOn.wait();
        }
        return r;
    };
    const size_t prompted = sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW);
    TcsResult identified = TCS_RESULT_INVALID;
    std::future<void> ending = held.ending.get_future();
    std::thread identification([&] { identified = run(Flow::Identify, app, bytesOf("alice"), holdAtEnd, &held); });
    // The identification goes on and ends, also when the test stops early.
    struct LetGo {
        std::promise<void>& goOn;
        std::thread& flow;
        void now() {
            if (!flow.joinable()) return;
            goOn.set_value();
            flow.join();
        }
        ~LetGo() { now(); }
    } letGo{goOn, identification};
    ASSERT_TRUE(waitFor([&] { return sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW) > prompted; }));
    EXPECT_EQ(tcsCancelExOperation(sensor_), TCS_RESULT_OK);
    ASSERT_EQ(ending.wait_for(std::chrono::milliseconds(tovtest::kHangMs)), std::future_status::ready);

    queueSwipes({{1, 0}, {1, 1}, {1, 2}});
    Recorder enrolled;
    EXPECT_EQ(endsWithinTenMinutes(3, [&] { return run(Flow::Enroll, app, bytesOf("bob"), onProgress, &enrolled); }),
              std::optional<TcsResult>(TCS_RESULT_OK));
    EXPECT_EQ(userIds(app), std::vector<Bytes>{bytesOf("bob")});
    letGo.now();
    EXPECT_EQ(identified, TCS_RESULT_SWIPE_ABORTED);
}

// A cancel from another thread while the flow's capture waits for a finger that never comes ends it
// too (the cancel the flows always had), and the flow ends the same way.
TEST_F(ExCancel, CancelDuringACaptureEndsTheFlow) {
    const TcsHandle app = startWithNobodyAtTheSensor();
    const Bytes alice = bytesOf("alice");
    for (const Flow flow : {Flow::Enroll, Flow::Identify}) {
        SCOPED_TRACE(flow == Flow::Enroll ? "enrollment" : "identification");
        const size_t prompted = sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW);
        Recorder progress;
        const std::optional<TcsResult> result = endsWithinTenMinutes(1, [&] {
            std::thread canceller([&] {
                while (sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW) == prompted) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                tcsCancelExOperation(sensor_);
            });
            const TcsResult r = run(flow, app, alice, onProgress, &progress);
            canceller.join();
            return r;
        });
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, TCS_RESULT_SWIPE_ABORTED);
        EXPECT_TRUE(userIds(app).empty());
    }
}

// The sensor closed, or its client destroyed, by another thread while its flow waits for a swipe,
// and the flow cancelled again and again meanwhile (as the service cancels what a process that died
// was running while that process's own close of the sensor goes on): the flow ends, and neither it
// nor a cancel reads or writes the records the close frees. The flow is held in its last progress
// callback until the close has returned: under AddressSanitizer, what it did after that used the
// freed record.
TEST_F(ExCancel, SensorClosedUnderAFlowEndsItWithoutItsRecord) {
    const TcsHandle app = startWithNobodyAtTheSensor();
    const Bytes alice = bytesOf("alice");
    struct HeldAtEnd {
        Recorder recorder;
        std::atomic<bool> closed{false};
    };
    const ExProgressCallback holdAtEnd = [](uint32_t result, void* context, EventRecord* event) {
        auto* held = static_cast<HeldAtEnd*>(context);
        if (event->id == TCS_EX_PROGRESS_ENROLLED || event->id == TCS_EX_PROGRESS_VERIFIED) {
            while (!held->closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return onProgress(result, &held->recorder, event);
    };
    struct Case {
        const char* name;
        Flow flow;
        bool wholeClient;  // the sensor's client is destroyed, which closes it
    };
    const TcsHandle own = sensor_;
    for (const Case& c : std::initializer_list<Case>{{"enrollment, sensor closed", Flow::Enroll, false},
                                                     {"verification, sensor closed", Flow::Verify, false},
                                                     {"enrollment, client destroyed", Flow::Enroll, true},
                                                     {"identification, client destroyed", Flow::Identify, true}}) {
        SCOPED_TRACE(c.name);
        // The flow runs on a sensor of a client of its own.
        TcsHandle client = 0;
        ASSERT_EQ(tcsClientCreateSys(stack_, &client), TCS_RESULT_OK);
        ASSERT_EQ(tcsSensorOpenA(client, readyName().c_str(), &sensor_), TCS_RESULT_OK);
        ASSERT_EQ(tcsSensorEventsAddCallback(sensor_, onSensorEvent, this), TCS_RESULT_OK);
        const size_t prompted = sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW);
        const TcsHandle closed = sensor_;
        std::atomic<bool> ended{false};
        TcsResult closeResult = TCS_RESULT_INVALID;
        HeldAtEnd held;
        auto waitForPrompt = [&] {
            while (sensorEventCount(TCS_SENSOR_EVENT_SWIPE_NOW) == prompted && !ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        const std::optional<TcsResult> result = endsWithinTenMinutes(1, [&] {
            std::thread closer([&] {
                waitForPrompt();
                closeResult = c.wholeClient ? tcsClientDestroy(client) : tcsSensorClose(closed);
                held.closed = true;
            });
            std::thread canceller([&] {
                waitForPrompt();
                while (!ended) tcsCancelExOperation(closed);
            });
            const TcsResult r = run(c.flow, app, alice, holdAtEnd, &held);
            ended = true;
            closer.join();
            canceller.join();
            return r;
        });
        sensor_ = own;
        ASSERT_TRUE(result.has_value()) << "the flow went on after its sensor was closed";
        EXPECT_NE(*result, TCS_RESULT_OK);
        EXPECT_EQ(closeResult, TCS_RESULT_OK);
        EXPECT_EQ(tcsCancelExOperation(closed), TCS_RESULT_NULL_SENSOR_HANDLE);
        if (!c.wholeClient) {
            EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
        }
        EXPECT_TRUE(userIds(app).empty());
    }
}

}  // namespace
