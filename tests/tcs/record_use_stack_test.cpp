// Calls on a sensor or client handle that another thread closes or destroys under them: the record
// stays while the call holds it, a close that ended before the call's use began gives the closing
// code, and a close or destroy that comes during the use waits for it before it lets go of sensor
// control's handle (and its LED state), image acquisition's objects and the record. The calls used
// to read the record unheld, and the close freed what they were using.
#include "tests/tcs/stack_fixture.h"

#include "tcs/led_requests.h"
#include "tests/hang_limit.h"

#include <atomic>
#include <condition_variable>
#include <functional>

namespace {

// Holds one thread's call at a point of its use of a record (see _tcsTestOnRecordUse), and notes
// when a close or destroy waits for uses.
class UseGate {
public:
    UseGate() {
        gate() = this;
        _tcsTestOnRecordUse(onUse);
    }
    ~UseGate() {
        _tcsTestOnRecordUse(nullptr);
        gate() = nullptr;
    }
    UseGate(const UseGate&) = delete;
    UseGate& operator=(const UseGate&) = delete;

    // The next thread that calls holdThisThread() is held the first time it reaches the point.
    void arm(uint32_t point) {
        std::lock_guard<std::mutex> hold(lock_);
        target_ = std::thread::id();
        point_ = point;
        held_ = released_ = teardownWaits_ = false;
    }
    void holdThisThread() {
        std::lock_guard<std::mutex> hold(lock_);
        target_ = std::this_thread::get_id();
    }
    bool waitHeld() { return waitUntil([&] { return held_; }); }
    // Until a close or destroy waits for the held use, or `done` says it ended without waiting.
    bool waitTeardown(const std::atomic<bool>& done) { return waitUntil([&] { return teardownWaits_ || done; }); }
    // Tells the gate that `done` changed.
    void poke() {
        std::lock_guard<std::mutex> hold(lock_);
        changed_.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static UseGate*& gate() {
        static UseGate* current = nullptr;
        return current;
    }
    static void onUse(uint32_t point, const void*) {
        UseGate* self = gate();
        if (self == nullptr) return;
        std::unique_lock<std::mutex> hold(self->lock_);
        if (point == TCS_TEST_TEARDOWN_WAITS) {
            self->teardownWaits_ = true;
            self->changed_.notify_all();
            return;
        }
        if (point != self->point_ || self->held_ || std::this_thread::get_id() != self->target_) return;
        self->held_ = true;
        self->changed_.notify_all();
        self->changed_.wait(hold, [&] { return self->released_; });
    }
    // Waits for the condition for a hang's limit only (the steps it waits for take milliseconds).
    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(tovtest::kHangMs), condition);
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::thread::id target_;
    uint32_t point_ = 0;
    bool held_ = false;
    bool released_ = false;
    bool teardownWaits_ = false;
};

// A call on a thread of its own, held by the gate the first time it reaches the point.
class HeldCall {
public:
    HeldCall(UseGate& gate, uint32_t point, std::function<TcsResult()> call) : gate_(gate) {
        gate.arm(point);
        thread_ = std::thread([this, call = std::move(call)] {
            gate_.holdThisThread();
            result_ = call();
        });
    }
    ~HeldCall() { end(); }
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;
    // Whether it is held there (it ends without, where it never gets there).
    bool held() { return gate_.waitHeld(); }
    // Lets it go on: its result, once it has ended.
    TcsResult end() {
        gate_.release();
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    UseGate& gate_;
    TcsResult result_ = TCS_RESULT_INVALID;
    std::thread thread_;
};

// A close or destroy on a thread of its own.
class Ending {
public:
    Ending(UseGate& gate, std::function<TcsResult()> end)
        : gate_(gate), thread_([this, end = std::move(end)] {
              result_ = end();
              done_ = true;
              gate_.poke();
          }) {}
    ~Ending() { join(); }
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    // Whether it waits for the use under way (false: it ended without).
    bool waitsForTheUse() { return gate_.waitTeardown(done_) && !done_; }
    TcsResult join() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    UseGate& gate_;
    TcsResult result_ = TCS_RESULT_INVALID;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct SensorCall {
    const char* name;
    std::function<TcsResult(TcsHandle)> call;
    bool resets = false;  // resets the sensor: run only where the sensor closes under it
};

const std::vector<SensorCall>& sensorCalls() {
    static const std::vector<SensorCall> calls{
        {"LED ready for swipe", [](TcsHandle h) { return tcsSensorLEDReadyForSwipe(h); }},
        {"LED brightness", [](TcsHandle h) {
             uint32_t percent = 0;
             return tcsSensorLEDGetIndicatorBrightness(h, &percent);
         }},
        {"firmware version", [](TcsHandle h) {
             char version[80];
             return tcsSensorGetVersionA(h, version);
         }},
        {"device information", [](TcsHandle h) {
             DeviceInfoRecord info{};
             return tcsSensorGetDeviceInfo(h, &info);
         }},
        {"RSA key length (ownership)", [](TcsHandle h) {
             uint32_t bits = 0;
             return tcsSensorGetSupportedRSAKeyLength(h, &bits);
         }},
        {"image size (capture)", [](TcsHandle h) {
             uint32_t size = 0;
             return tcsSensorGetReconstructedImageMaxSize(h, &size);
         }},
        {"reset and wait", [](TcsHandle h) { return tcsSensorResetAndWait(h, 600000); }, true},
    };
    return calls;
}

class RecordUseStack : public StackFixture {
protected:
    RecordUseStack() { folderName_ = "tcs_record_use"; }

    void SetUp() override {
        StackFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(startStack());
        // The LED's events play (the ready event waits in sensor control, then writes the sensor's
        // LED state).
        ASSERT_EQ(tcsSensorLEDEnable(1), TCS_RESULT_OK);
        ASSERT_NO_FATAL_FAILURE(plug());
        ASSERT_NO_FATAL_FAILURE(openWhenReady());
    }

    void reopen() {
        sensor_ = 0;
        ASSERT_EQ(tcsSensorOpenA(client_, readyName().c_str(), &sensor_), TCS_RESULT_OK);
    }
};

// The sensor closed while a call holds its record and has not yet begun to use it: the close ends at
// once, and the call then gives 215 without touching what the close let go. (Read unheld, the record
// was freed under the call.)
TEST_F(RecordUseStack, ACallOnASensorClosedBeforeItsUseGivesTheClosingCode) {
    UseGate gate;
    for (const SensorCall& c : sensorCalls()) {
        SCOPED_TRACE(c.name);
        const TcsHandle handle = sensor_;
        HeldCall call(gate, TCS_TEST_USE_ASKED, [&] { return c.call(handle); });
        ASSERT_TRUE(call.held()) << "the call never asked to use the record";
        EXPECT_EQ(tcsSensorClose(handle), TCS_RESULT_OK);
        EXPECT_EQ(call.end(), TCS_RESULT_SENSOR_CLOSE_IN_PROCESS);
        // The close's callback comes just before its handle ends.
        EXPECT_TRUE(waitFor([&] { return c.call(handle) == TCS_RESULT_NULL_SENSOR_HANDLE; }));
        ASSERT_NO_FATAL_FAILURE(reopen());
    }
}

// The sensor closed while a call uses it: the close waits until the use has ended and then closes
// as always, and the call ends as it ends on an open sensor (the reset and wait ends its wait with
// 215 at once rather than hold the close for its time-out).
TEST_F(RecordUseStack, ACloseDuringACallsUseWaitsForIt) {
    UseGate gate;
    for (const SensorCall& c : sensorCalls()) {
        SCOPED_TRACE(c.name);
        const TcsResult expected = c.resets ? TcsResult(TCS_RESULT_SENSOR_CLOSE_IN_PROCESS) : c.call(sensor_);
        const TcsHandle handle = sensor_;
        HeldCall call(gate, TCS_TEST_USE_BEGUN, [&] { return c.call(handle); });
        ASSERT_TRUE(call.held()) << "the call never began to use the record";
        Ending close(gate, [&] { return tcsSensorClose(handle); });
        EXPECT_TRUE(close.waitsForTheUse()) << "the close let go of what the call was using";
        EXPECT_EQ(call.end(), expected);
        EXPECT_EQ(close.join(), TCS_RESULT_OK);
        EXPECT_TRUE(waitFor([&] { return c.call(handle) == TCS_RESULT_NULL_SENSOR_HANDLE; }));
        if (c.resets) {
            sensor_ = 0;  // the reset sensor comes back in its own time; the test ends here
            break;
        }
        ASSERT_NO_FATAL_FAILURE(reopen());
    }
}

// A call held between the two steps of its use, counted and not yet looked at the closing flag, and
// the sensor closed or the client destroyed then: the close waits for the use, and the use, let go,
// finds the close begun and gives the closing code without touching what the close lets go. (A use
// that looked at the flag before it counted itself went on, and the close freed what it then used.)
TEST_F(RecordUseStack, ACloseBetweenTheTwoStepsOfAUseWaitsForIt) {
    UseGate gate;
    const EventCallback ignore = [](void*, void*, EventRecord*) -> TcsResult { return TCS_RESULT_OK; };
    for (const bool sensor : {true, false}) {
        SCOPED_TRACE(sensor ? "sensor closed" : "client destroyed");
        TcsHandle other = 0;
        if (!sensor) {
            ASSERT_EQ(tcsClientCreateSys(stack_, &other), TCS_RESULT_OK);
        }
        const TcsHandle handle = sensor ? sensor_ : other;
        HeldCall call(gate, TCS_TEST_USE_HALFWAY, [&] {
            char version[80];
            return sensor ? tcsSensorGetVersionA(handle, version) : tcsClientEventsAddCallback(handle, ignore, nullptr);
        });
        ASSERT_TRUE(call.held()) << "the call never counted its use";
        Ending end(gate, [&] { return sensor ? tcsSensorClose(handle) : tcsClientDestroy(handle); });
        EXPECT_TRUE(end.waitsForTheUse()) << "the close let go of what the call was about to use";
        EXPECT_EQ(call.end(), sensor ? TCS_RESULT_SENSOR_CLOSE_IN_PROCESS : TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS);
        EXPECT_EQ(end.join(), TCS_RESULT_OK);
        if (sensor) sensor_ = 0;
    }
}

// A client destroyed while an open of one of its sensors is under way: the open queued behind another
// that the sensor holds in its descriptor read (the service thread waits there, and runs the open's
// first step and the destroy's together once it goes on), or the open held there itself. The destroy
// waits for the open, which gives 214 and no handle, and closes the sensor it opened; the stack goes
// on. (The destroy freed the client and sensor control's handle under the open, which went on with
// them: under the address sanitizer a use after free, without it a service thread that locked a
// freed mutex and hung.)
// A 4.30 sensor whose module is named (flex id 14): an open reads its descriptors as it picks the
// module's image reconstructor.
class RecordUseOfOpens : public StackFixture {
protected:
    RecordUseOfOpens() {
        folderName_ = "tcs_record_use_opens";
        startOptions_ = modelModuleOption();
    }
    void SetUp() override {
        StackFixture::SetUp();
        answerVersion(plainVersionBlock(30));
        ASSERT_NO_FATAL_FAILURE(plug());
        ASSERT_NO_FATAL_FAILURE(startStack());
        ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) > 0; }));
    }
};

TEST_F(RecordUseOfOpens, AClientDestroyedDuringAnOpenOfItsSensorWaitsForTheOpen) {
    struct Done {
        std::atomic<bool> done{false};
        std::atomic<TcsResult> result{TCS_RESULT_INVALID};
        std::atomic<TcsHandle> handle{0};
    };
    const CompletionCallback note = [](void* handle, TcsResult result, void* context) -> TcsResult {
        auto* done = static_cast<Done*>(context);
        done->handle = TcsHandle(uintptr_t(handle));
        done->result = result;
        done->done = true;
        return TCS_RESULT_OK;
    };
    for (const bool behind : {true, false}) {
        SCOPED_TRACE(behind ? "queued behind a held open" : "held in its own descriptor read");
        TcsHandle doomed = 0;
        ASSERT_EQ(tcsClientCreateSys(stack_, &doomed), TCS_RESULT_OK);
        const std::string name = readyName();
        simusb::holdDescriptorReads(id_, true);
        Done first, open, destroy;
        // The open that waits in the read: another client's, or the doomed client's own.
        ASSERT_EQ(tcsSensorOpenAsyncA(behind ? client_ : doomed, name.c_str(), note, behind ? &first : &open),
                  TCS_RESULT_OK);
        ASSERT_TRUE(waitFor([&] { return simusb::descriptorReadsWaiting(id_) == 1; })) << "no open read the descriptors";
        if (behind) {
            ASSERT_EQ(tcsSensorOpenAsyncA(doomed, name.c_str(), note, &open), TCS_RESULT_OK);
        }
        ASSERT_EQ(tcsClientDestroyAsync(doomed, note, &destroy), TCS_RESULT_OK);
        simusb::holdDescriptorReads(id_, false);
        ASSERT_TRUE(waitFor([&] { return open.done && destroy.done && (!behind || first.done); }));
        EXPECT_EQ(open.result, TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS);
        EXPECT_EQ(open.handle, 0u);
        EXPECT_EQ(destroy.result, TCS_RESULT_OK);
        uint32_t value = 0;
        EXPECT_EQ(tcsGetParam(doomed, 6, &value), TCS_RESULT_NULL_CLIENT_HANDLE);
        if (behind) {
            EXPECT_EQ(first.result, TCS_RESULT_OK);
            EXPECT_EQ(tcsSensorClose(first.handle), TCS_RESULT_OK);
        }
    }
    // The stack goes on: the sensor opens and closes again.
    TcsHandle again = 0;
    ASSERT_EQ(tcsSensorOpenA(client_, readyName().c_str(), &again), TCS_RESULT_OK);
    EXPECT_EQ(tcsSensorClose(again), TCS_RESULT_OK);
}

// Two closes of one sensor at once (a process's own and the service's of a process that died): one
// closes it, the other hears that a close is under way. (Each used to queue a close of its own, and
// the second freed the record again.)
TEST_F(RecordUseStack, TwoClosesAtOnceCloseTheSensorOnce) {
    UseGate gate;
    const TcsHandle handle = sensor_;
    const CompletionCallback ignore = [](void*, TcsResult, void*) -> TcsResult { return TCS_RESULT_OK; };
    HeldCall late(gate, TCS_TEST_USE_BEGUN, [&] { return tcsSensorCloseAsync(handle, ignore, nullptr); });
    ASSERT_TRUE(late.held()) << "the close never began to use the record";
    Ending first(gate, [&] { return tcsSensorClose(handle); });
    first.waitsForTheUse();
    EXPECT_EQ(late.end(), TCS_RESULT_SENSOR_CLOSE_IN_PROCESS);
    EXPECT_EQ(first.join(), TCS_RESULT_OK);
    sensor_ = 0;
    EXPECT_TRUE(waitFor([&] {
        char version[80];
        return tcsSensorGetVersionA(handle, version) == TCS_RESULT_NULL_SENSOR_HANDLE;
    }));
    // The stack goes on: the sensor opens and closes again.
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(tcsSensorClose(sensor_), TCS_RESULT_OK);
    sensor_ = 0;
}

// A client's destroy and a call that registers a callback with sensor control's client: one that ended
// before the call's use began leaves it 214; one that comes during the use waits for it.
TEST_F(RecordUseStack, AClientsDestroyAndACallOnItsSensorControlClient) {
    UseGate gate;
    const EventCallback ignore = [](void*, void*, EventRecord*) -> TcsResult { return TCS_RESULT_OK; };
    for (const uint32_t point : {uint32_t(TCS_TEST_USE_ASKED), uint32_t(TCS_TEST_USE_BEGUN)}) {
        const bool during = point == TCS_TEST_USE_BEGUN;
        SCOPED_TRACE(during ? "destroyed during the use" : "destroyed before the use");
        TcsHandle other = 0;
        ASSERT_EQ(tcsClientCreateSys(stack_, &other), TCS_RESULT_OK);
        HeldCall call(gate, point, [&] { return tcsClientEventsAddCallback(other, ignore, nullptr); });
        ASSERT_TRUE(call.held()) << "the call never asked to use the record";
        Ending destroy(gate, [&] { return tcsClientDestroy(other); });
        if (during) {
            EXPECT_TRUE(destroy.waitsForTheUse()) << "the destroy let go of what the call was using";
        } else {
            destroy.join();
        }
        EXPECT_EQ(call.end(), during ? TCS_RESULT_OK : TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS);
        EXPECT_EQ(destroy.join(), TCS_RESULT_OK);
        EXPECT_TRUE(waitFor([&] {
            return tcsClientEventsAddCallback(other, ignore, nullptr) == TCS_RESULT_NULL_CLIENT_HANDLE;
        }));
    }
}

}  // namespace
