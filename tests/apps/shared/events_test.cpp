// Event channel: events from the stand-in service reach the registered callbacks on the handler thread.

#include "tests/apps/shared/fixture.h"

#include "apps/shared/calls.h"
#include "sim/service/service_wire.h"
#include "platform/clock.h"
#include "tcs/handle_map.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <thread>

namespace tov::client::testing {
namespace {

using Bytes = std::vector<uint8_t>;

struct Delivered {
    uint32_t id;
    uint32_t status;
    uint32_t size;
    Bytes data;
    void* dataPointer;
    uint64_t handle;
    PalThreadHandle thread;
};

// Collects what the callbacks receive; waits for a number of deliveries.
struct Sink {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Delivered> seen;

    void add(Delivered delivered) {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(std::move(delivered));
        arrived.notify_all();
    }
    bool waitFor(size_t count, uint32_t ms = tovtest::kHangMs) {
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_for(hold, std::chrono::milliseconds(ms), [&] { return seen.size() >= count; });
    }
    std::vector<Delivered> snapshot() {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }
};

TcsResult recordEvent(void* handle, void* context, EventRecord* event) {
    Delivered delivered{event->id, event->status, event->dataSize, {}, event->data,
                        uint64_t(reinterpret_cast<uintptr_t>(handle)), palCurrentThreadId()};
    // Plain events carry their payload; the image and identified-user events carry records.
    if (event->data != nullptr && event->id != 5 && event->id != 14 && event->id != 15 && event->id != 17) {
        auto* bytes = static_cast<const uint8_t*>(event->data);
        delivered.data.assign(bytes, bytes + event->dataSize);
    }
    if (event->id == 14 && event->data != nullptr) {
        auto* user = static_cast<IdentifiedUser*>(event->data);
        delivered.data.assign(user->area1, user->area1 + user->length1);
    }
    if (event->id == 15 && event->data != nullptr) {
        auto* list = static_cast<IdentifiedUserList*>(event->data);
        delivered.data.push_back(uint8_t(list->count));
    }
    static_cast<Sink*>(context)->add(std::move(delivered));
    return TCS_RESULT_OK;
}

TcsResult recordCompletion(void* image, TcsResult status, void* context) {
    static_cast<Sink*>(context)->add(
        Delivered{TOV_EVENT_CAPTURE_COMPLETE, status, 0, {}, image, 0, palCurrentThreadId()});
    return TCS_RESULT_OK;
}

uint64_t address(const void* pointer) { return uint64_t(reinterpret_cast<uintptr_t>(pointer)); }
uint64_t callbackAddress() { return address(reinterpret_cast<const void*>(&recordEvent)); }

Bytes textBytes(const char* text) { return Bytes(text, text + std::strlen(text)); }

Bytes cat2(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class EventsTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        client_ = createClient();
        // The pair the tests' own events name, registered as a sensor callback of a sensor the
        // stand-in raises nothing for (client events would reach it twice otherwise).
        ASSERT_EQ(tcsSensorEventsAddCallback(kQuietSensor, recordEvent, &sink_), TCS_RESULT_OK);
    }

    static constexpr TcsHandle kQuietSensor = 0x5EED;

    bool raise(uint32_t id, uint32_t status, const Bytes& payload, uint64_t handle = 0x77) {
        return service_->raiseEvent(uint32_t(getpid()), id, status, handle, callbackAddress(), address(&sink_),
                                    payload);
    }

    TcsHandle client_ = 0;
    Sink sink_;
};

TEST_F(EventsTest, ClientEventsReachTheRegisteredCallbackOnTheHandlerThread) {
    ASSERT_EQ(tcsClientEventsAddCallback(client_, recordEvent, &sink_), TCS_RESULT_OK);
    service_->raiseClientEvent(1, 19, textBytes("usb-7"));
    service_->raiseClientEvent(9, 0, {});
    ASSERT_TRUE(sink_.waitFor(2));
    auto seen = sink_.snapshot();
    EXPECT_EQ(seen[0].id, 1u);
    EXPECT_EQ(seen[0].status, 19u);
    EXPECT_EQ(seen[0].handle, client_);
    EXPECT_EQ(seen[0].data, textBytes("usb-7"));
    EXPECT_EQ(seen[0].thread, gClientSystem.handler);
    // Without payload the record has no data.
    EXPECT_EQ(seen[1].id, 9u);
    EXPECT_EQ(seen[1].size, 0u);
    EXPECT_EQ(seen[1].dataPointer, nullptr);

    ASSERT_EQ(tcsClientEventsRemoveCallback(client_, recordEvent, &sink_), TCS_RESULT_OK);
    service_->raiseClientEvent(1, 0, {});
    palSleep(50);
    EXPECT_EQ(sink_.snapshot().size(), 2u);
}

TEST_F(EventsTest, SensorReadyWithoutArrivalIsPrecededByAnArrival) {
    ASSERT_TRUE(raise(3, 0, textBytes("ABC")));
    ASSERT_TRUE(sink_.waitFor(2));
    auto seen = sink_.snapshot();
    EXPECT_EQ(seen[0].id, 2u);
    EXPECT_EQ(seen[0].data, textBytes("ABC"));
    EXPECT_EQ(seen[1].id, 3u);
    EXPECT_EQ(seen[1].data, textBytes("ABC"));
    // Sensor ready runs on a thread of its own.
    EXPECT_NE(seen[1].thread, gClientSystem.handler);

    // After an arrival, ready comes alone (ids compare ignoring case) and the entry is gone.
    ASSERT_TRUE(raise(2, 0, textBytes("DEF")));
    ASSERT_TRUE(raise(3, 372, textBytes("def")));
    ASSERT_TRUE(sink_.waitFor(4));
    palSleep(30);
    seen = sink_.snapshot();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].id, 2u);
    EXPECT_EQ(seen[3].id, 3u);
    EXPECT_EQ(seen[3].status, 372u);
    EXPECT_FALSE(tcsFPClientIsContainDetectData("DEF", reinterpret_cast<void*>(&recordEvent), &gClientSystem));
}

TEST_F(EventsTest, CaptureHandsTheSameImageToSensorCallbackAndCompletion) {
    TcsHandle sensor = 0;
    ASSERT_EQ(tcsSensorOpenA(client_, "usb-1", &sensor), TCS_RESULT_OK);
    ASSERT_EQ(tcsSensorEventsAddCallback(sensor, recordEvent, &sink_), TCS_RESULT_OK);
    ASSERT_EQ(tcsSensorGetFingerprintAsyncA(sensor, recordCompletion, &sink_, nullptr), TCS_RESULT_OK);
    ASSERT_TRUE(sink_.waitFor(2));
    auto seen = sink_.snapshot();
    ASSERT_EQ(seen[0].id, 5u);
    EXPECT_EQ(seen[0].status, 0u);
    EXPECT_EQ(seen[0].size, 8u);
    auto image = TcsHandle(reinterpret_cast<uintptr_t>(seen[0].dataPointer));
    ASSERT_NE(image, 0u);
    EXPECT_EQ(tcsImageGetRows(image), 16u);
    EXPECT_EQ(tcsImageGetColumns(image), 12u);
    EXPECT_EQ(seen[1].id, uint32_t(TOV_EVENT_CAPTURE_COMPLETE));
    EXPECT_EQ(seen[1].status, 0u);
    EXPECT_EQ(TcsHandle(reinterpret_cast<uintptr_t>(seen[1].dataPointer)), image);
    EXPECT_EQ(tcsHandleDestroy(image), TCS_RESULT_OK);
}

TEST_F(EventsTest, FailedCaptureCompletesWithoutAnImage) {
    // The capture is asked for (so its completion is registered); the stand-in only answers it.
    sim::service::CannedReply accepted;
    accepted.payload = {0, 0, 0, 0};
    service_->setReply(TOV_FN_SENSOR_GET_FINGERPRINT, accepted);
    ASSERT_EQ(tcsSensorGetFingerprintAsyncA(0x5, recordCompletion, &sink_, nullptr), TCS_RESULT_OK);
    ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_CAPTURE_COMPLETE, TCS_RESULT_TIMEOUT, 0x5,
                                     address(reinterpret_cast<const void*>(&recordCompletion)), address(&sink_),
                                     service_->packedImage()));
    ASSERT_TRUE(sink_.waitFor(1));
    auto seen = sink_.snapshot();
    EXPECT_EQ(seen[0].status, TCS_RESULT_TIMEOUT);
    EXPECT_EQ(seen[0].dataPointer, nullptr);
}

// A broken service may announce a capture's image twice: the completion takes the last, and the
// one it replaced is freed, not left for the process's lifetime.
TEST_F(EventsTest, AnImageAnnouncedAgainReplacesTheFirstWhichIsFreed) {
    sim::service::CannedReply accepted;
    accepted.payload = {0, 0, 0, 0};
    service_->setReply(TOV_FN_SENSOR_GET_FINGERPRINT, accepted);
    ASSERT_EQ(tcsSensorGetFingerprintAsyncA(0x5, recordCompletion, &sink_, nullptr), TCS_RESULT_OK);
    ASSERT_TRUE(raise(5, 0, service_->packedImage()));
    ASSERT_TRUE(raise(5, 0, service_->packedImage()));
    ASSERT_TRUE(sink_.waitFor(2));
    ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_CAPTURE_COMPLETE, TCS_RESULT_OK, 0x5,
                                     address(reinterpret_cast<const void*>(&recordCompletion)), address(&sink_),
                                     service_->packedImage()));
    ASSERT_TRUE(sink_.waitFor(3));
    auto seen = sink_.snapshot();
    auto first = TcsHandle(reinterpret_cast<uintptr_t>(seen[0].dataPointer));
    auto second = TcsHandle(reinterpret_cast<uintptr_t>(seen[1].dataPointer));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(TcsHandle(reinterpret_cast<uintptr_t>(seen[2].dataPointer)), second);
    EXPECT_NE(tcsHandleDestroy(first), TCS_RESULT_OK) << "the replaced image is freed already";
    EXPECT_EQ(tcsHandleDestroy(second), TCS_RESULT_OK);
}

TEST_F(EventsTest, ImageEventsWithBadPackedImagesReportTheFailure) {
    Bytes image = service_->packedImage();
    struct Case {
        const char* name;
        Bytes payload;
    };
    Bytes cut(image.begin(), image.end() - 10);
    Bytes overlong = image;
    overlong[0] = 0xFF;  // the record claims more bytes than were sent
    for (const Case& c : {Case{"cut short", cut}, Case{"length beyond the payload", overlong}}) {
        SCOPED_TRACE(c.name);
        size_t before = sink_.snapshot().size();
        ASSERT_TRUE(raise(5, 0, c.payload));
        ASSERT_TRUE(sink_.waitFor(before + 1));
        Delivered got = sink_.snapshot()[before];
        EXPECT_NE(got.status, 0u);
        EXPECT_EQ(got.size, 0u);
        EXPECT_EQ(got.dataPointer, nullptr);
    }
}

TEST_F(EventsTest, MalformedInputNeverEndsTheListener) {
    // A header announcing more than a payload can hold, with nothing behind it.
    Bytes header(40, 0);
    uint32_t id = 1, length = TOV_CHANNEL_PAYLOAD_MAX + 1;
    std::memcpy(header.data() + 4, &id, 4);
    std::memcpy(header.data() + 8, &length, 4);
    uint64_t callback = callbackAddress(), context = address(&sink_);
    std::memcpy(header.data() + 24, &callback, 8);
    std::memcpy(header.data() + 32, &context, 8);
    // Garbage behind it, in the same write, must not be taken for the next header.
    Bytes withTail(header.size() + 100, 0xA5);
    std::copy(header.begin(), header.end(), withTail.begin());
    ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), withTail));
    // The next event comes once the listener has read the bad input.
    const std::string events = directory_ + "CH_EVENT" + std::to_string(getpid());
    for (int i = 0; i < tovtest::kHangMs / 10 && fifoPending(events) != 0; ++i) palSleep(10);
    ASSERT_EQ(fifoPending(events), 0u) << "the listener did not read the bad input";
    ASSERT_TRUE(raise(4, 0, textBytes("after")));
    ASSERT_TRUE(sink_.waitFor(1));
    auto seen = sink_.snapshot();
    EXPECT_EQ(seen[0].id, 4u);
    EXPECT_EQ(seen[0].data, textBytes("after"));
}

// The event FIFO is a stream: a header whose length disagrees with what it carries must not put
// the events behind it out of step. The frame is refused (or, claiming less, taken as it says) and
// the next event is read from where it starts, whether the bad frame ends inside it or runs dry.
TEST_F(EventsTest, AnEventWhoseLengthDisagreesDoesNotSwallowTheNext) {
    tovClientTestSetStallMs(300);
    auto frame = [&](uint32_t id, const Bytes& payload, uint32_t claimed) {
        Bytes bytes = sim::service::eventBlock(id, 0, 0x77, callbackAddress(), address(&sink_), payload);
        std::memcpy(bytes.data() + 8, &claimed, 4);
        return bytes;
    };
    const Bytes ten(10, 0x5A);
    const Bytes next = frame(4, textBytes("next"), 4);
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<Bytes> delivered;  // payloads, in order
    };
    const Case cases[] = {
        {"claims more, ending inside the next", cat2(frame(1, ten, 30), next), {textBytes("next")}},
        {"claims more than all that follows", cat2(frame(1, ten, 5000), next), {textBytes("next")}},
        {"claims more, ending just short of the next's end", cat2(frame(1, ten, 10 + 44 - 3), next), {textBytes("next")}},
        {"claims less than it carries", cat2(frame(1, ten, 4), next), {Bytes(ten.begin(), ten.begin() + 4), textBytes("next")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = sink_.snapshot().size();
        ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), c.bytes));
        ASSERT_TRUE(sink_.waitFor(before + c.delivered.size()));
        // A later event shows nothing else was delivered in between.
        ASSERT_TRUE(raise(9, 0, textBytes("mark")));
        ASSERT_TRUE(sink_.waitFor(before + c.delivered.size() + 1));
        auto seen = sink_.snapshot();
        ASSERT_EQ(seen.size(), before + c.delivered.size() + 1);
        for (size_t i = 0; i < c.delivered.size(); ++i) EXPECT_EQ(seen[before + i].data, c.delivered[i]) << i;
        EXPECT_EQ(seen.back().data, textBytes("mark"));
    }
}

// Payloads hold any words: an image's record may read as the header of a service event. A
// well-formed event is taken whole, unsearched; and an event that must be found again after one that
// claimed more than it carried proves itself by more than four plausible words.
TEST_F(EventsTest, WordsInsidePayloadsAreNeverTakenForEvents) {
    tovClientTestSetStallMs(300);
    // The record's allocation size, quality, swipe speed and reserved word read as a header of
    // event 34 with a payload of the swipe speed's length.
    // Behind the packed image's length word: magic, rows, columns, data size, allocation size,
    // quality, swipe speed, a reserved zero.
    constexpr size_t kQualityAt = 4 + 20, kSpeedAt = 4 + 24;
    Bytes image = service_->packedImage();
    const uint32_t quality = TOV_EVENT_SERVICE_SUSPENDED, speed = 3;
    std::memcpy(image.data() + kQualityAt, &quality, 4);
    std::memcpy(image.data() + kSpeedAt, &speed, 4);
    // The same words with no callback and no user data behind them, as the service's own events have.
    Bytes suspendWords;
    for (uint32_t word : {77u, quality, 2u, 0u, 0u, 0u, 0u, 0u, 0u, 0u}) append32(suspendWords, word);
    suspendWords.insert(suspendWords.end(), 12, 0xEE);
    Bytes slipped = sim::service::eventBlock(13, 0, 0x77, callbackAddress(), address(&sink_), suspendWords);
    const uint32_t claimed = 200000;
    std::memcpy(slipped.data() + 8, &claimed, 4);
    const Bytes after = sim::service::eventBlock(4, 0, 0x77, callbackAddress(), address(&sink_), textBytes("after"));
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t id;  // of the one event delivered
    };
    const Case cases[] = {
        {"an image whose quality is 34", sim::service::eventBlock(5, 0, 0x77, callbackAddress(), address(&sink_), image), 5},
        {"the words of a suspend in an event that claimed more", cat2(slipped, after), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t suspends = detail::suspendEventsTaken();
        size_t before = sink_.snapshot().size();
        ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), c.bytes));
        ASSERT_TRUE(sink_.waitFor(before + 1));
        ASSERT_TRUE(raise(9, 0, textBytes("mark")));
        ASSERT_TRUE(sink_.waitFor(before + 2));
        auto seen = sink_.snapshot();
        ASSERT_EQ(seen.size(), before + 2);
        EXPECT_EQ(seen[before].id, c.id);
        if (c.id == 5) {
            EXPECT_EQ(seen[before].status, 0u);
            auto delivered = TcsHandle(reinterpret_cast<uintptr_t>(seen[before].dataPointer));
            ASSERT_NE(delivered, 0u);
            EXPECT_EQ(tcsImageGetQuality(delivered), quality);
            EXPECT_EQ(tcsImageGetSwipeSpeed(delivered), speed);
            tcsHandleDestroy(delivered);
        }
        EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 0u);
        EXPECT_EQ(detail::suspendEventsTaken(), suspends);
    }
}

// The stall time of a frame runs from its start: bytes that keep trickling in behind an event that
// claimed more than it carried do not hold back the resume that came with it.
TEST_F(EventsTest, ATrickleDoesNotHoldBackTheEventsBehindAFrameThatNeverCompletes) {
    tovClientTestSetStallMs(300);
    Bytes slipped = sim::service::eventBlock(13, 0, 0x77, callbackAddress(), address(&sink_), Bytes(10, 0x5A));
    const uint32_t claimed = 200000;
    std::memcpy(slipped.data() + 8, &claimed, 4);
    const Bytes resume = sim::service::eventBlock(TOV_EVENT_SERVICE_RESUMED, 0, 0, 0, 0, {});
    struct Case {
        const char* name;
        uint8_t byte;
        uint32_t paceMs;  // well inside the stall time
    };
    for (const Case& c : {Case{"zeros, fast", 0x00, 10}, Case{"other bytes, slower", 0xA5, 100}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_SERVICE_SUSPENDED, 0, 0, 0, 0, {}));
        for (int i = 0; i < tovtest::kHangMs / 5 && tovFlagGet(&gClientSystem.suspended) == 0; ++i) palSleep(5);
        ASSERT_EQ(tovFlagGet(&gClientSystem.suspended), 1u);
        ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), cat2(slipped, resume)));
        // Trickles until the resume is in, or for the hang limit at most: before that, never as long as
        // the stall time without a byte.
        bool resumedWhileTrickling = false;
        for (int sent = 0; sent * c.paceMs < tovtest::kHangMs; ++sent) {
            if (tovFlagGet(&gClientSystem.suspended) == 0) {
                resumedWhileTrickling = true;
                break;
            }
            ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), Bytes{c.byte}));
            palSleep(c.paceMs);
        }
        EXPECT_TRUE(resumedWhileTrickling);
        // And what trickled in is dropped: the next event is delivered as it was sent.
        size_t before = sink_.snapshot().size();
        ASSERT_TRUE(raise(9, 0, textBytes("mark")));
        ASSERT_TRUE(sink_.waitFor(before + 1));
        EXPECT_EQ(sink_.snapshot()[before].data, textBytes("mark"));
    }
}

// Whoever can write the event FIFO names the address the handler calls: only a callback and user
// data this process registered are called, a completion only as a completion and once per capture.
TEST_F(EventsTest, EventsNamingNoRegisteredCallbackCallNothing) {
    static std::atomic<int> trapped{0};
    auto trap = [](void*, void*, EventRecord*) -> TcsResult {
        trapped += 1;
        return TCS_RESULT_OK;
    };
    EventCallback unregistered = trap;
    Sink other;
    struct Case {
        const char* what;
        uint32_t id;
        uint64_t callback;
        uint64_t userData;
    };
    const uint64_t registered = callbackAddress();
    for (const Case& c : std::initializer_list<Case>{
             {"an address never registered", 1, address(reinterpret_cast<const void*>(unregistered)), address(&sink_)},
             {"a registered callback with other user data", 1, registered, address(&other)},
             {"sensor ready to an address never registered", 3, address(reinterpret_cast<const void*>(unregistered)),
              address(&sink_)},
             {"an event callback named as a completion", TOV_EVENT_CAPTURE_COMPLETE, registered, address(&sink_)},
             {"a completion with no capture asked for", TOV_EVENT_CAPTURE_COMPLETE,
              address(reinterpret_cast<const void*>(&recordCompletion)), address(&sink_)},
         }) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), c.id, 0, 0x77, c.callback, c.userData, textBytes("x")));
    }
    // Events are delivered in order: once this one is in, the ones before it were dropped.
    ASSERT_TRUE(raise(4, 0, textBytes("last")));
    ASSERT_TRUE(sink_.waitFor(1));
    palSleep(50);
    auto seen = sink_.snapshot();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 4u);
    EXPECT_EQ(trapped.load(), 0);
    EXPECT_TRUE(other.snapshot().empty());

    // A capture's completion is called once; a second one for the same capture is dropped.
    sim::service::CannedReply accepted;
    accepted.payload = {0, 0, 0, 0};
    service_->setReply(TOV_FN_SENSOR_GET_FINGERPRINT, accepted);
    ASSERT_EQ(tcsSensorGetFingerprintAsyncA(0x5, recordCompletion, &other, nullptr), TCS_RESULT_OK);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_CAPTURE_COMPLETE, TCS_RESULT_TIMEOUT, 0x5,
                                         address(reinterpret_cast<const void*>(&recordCompletion)), address(&other),
                                         {}));
    }
    ASSERT_TRUE(raise(4, 0, textBytes("after")));
    ASSERT_TRUE(sink_.waitFor(2));
    palSleep(50);
    EXPECT_EQ(other.snapshot().size(), 1u);

    // A removed callback is no longer called, whatever the service sends.
    ASSERT_EQ(tcsSensorEventsRemoveCallback(kQuietSensor, recordEvent, &sink_), TCS_RESULT_OK);
    ASSERT_TRUE(raise(4, 0, textBytes("gone")));
    palSleep(100);
    EXPECT_EQ(sink_.snapshot().size(), 2u);
}

// A removal returns only once a call of the pair running on the handler thread has returned, so
// that its caller may free the user data; the pair is gone at once, whatever the service answers.
TEST_F(EventsTest, RemovalWaitsForARunningCallAndIgnoresTheServicesAnswer) {
    struct Blocking {
        std::atomic<bool> entered{false}, release{false}, finished{false};
    } state;
    auto blocking = [](void*, void* context, EventRecord*) -> TcsResult {
        auto* s = static_cast<Blocking*>(context);
        s->entered = true;
        while (!s->release) palSleep(1);
        s->finished = true;
        return TCS_RESULT_OK;
    };
    EventCallback callback = blocking;
    ASSERT_EQ(tcsSensorEventsAddCallback(kQuietSensor, callback, &state), TCS_RESULT_OK);
    ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), 4, 0, kQuietSensor,
                                     address(reinterpret_cast<const void*>(callback)), address(&state), {}));
    for (int i = 0; i < tovtest::kHangMs / 5 && !state.entered; ++i) palSleep(5);
    ASSERT_TRUE(state.entered.load());
    sim::service::CannedReply refused;
    refused.payload = {7, 0, 0, 0};
    service_->setReply(TOV_FN_SENSOR_CALLBACK_REMOVE, refused);
    std::atomic<bool> removed{false};
    std::atomic<bool> finishedAtReturn{false};
    std::atomic<TcsResult> result{0};
    std::thread remover([&] {
        result = tcsSensorEventsRemoveCallback(kQuietSensor, callback, &state);
        finishedAtReturn = state.finished.load();
        removed = true;
    });
    palSleep(100);
    EXPECT_FALSE(removed.load());
    state.release = true;
    remover.join();
    EXPECT_TRUE(finishedAtReturn.load());
    EXPECT_EQ(result.load(), TCS_RESULT_INVALID);
    // Unconfirmed or not, the pair is no longer called: events are delivered in order.
    state.entered = false;
    ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), 4, 0, kQuietSensor,
                                     address(reinterpret_cast<const void*>(callback)), address(&state), {}));
    ASSERT_TRUE(raise(4, 0, textBytes("after")));
    ASSERT_TRUE(sink_.waitFor(1));
    EXPECT_FALSE(state.entered.load());
}

TEST_F(EventsTest, SuspendAndResumeEventsKeepTheFlagWithoutACallback) {
    ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_SERVICE_SUSPENDED, 0, 0, 0, 0, {}));
    for (int i = 0; i < tovtest::kHangMs / 5 && tovFlagGet(&gClientSystem.suspended) == 0; ++i) palSleep(5);
    EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 1u);
    ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_SERVICE_RESUMED, 0, 0, 0, 0, {}));
    for (int i = 0; i < tovtest::kHangMs / 5 && tovFlagGet(&gClientSystem.suspended) != 0; ++i) palSleep(5);
    EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 0u);
}

TEST_F(EventsTest, IdentifiedUsersAreUnpackedAndCountsBounded) {
    IdentifiedUser user{7, 3, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("ann")), 9, 0, nullptr};
    Bytes packed(TOV_PACKED_IDENTIFIED_USER_SIZE);
    ASSERT_EQ(tcsIdentifiedUserEventPackUnpack(&user, packed.data(), 1), TCS_RESULT_OK);
    ASSERT_TRUE(raise(TOV_EVENT_IDENTIFIED_USER, 0, packed));

    // A list whose count claims two users while one is sent: only the one is read.
    Bytes list;
    list.reserve(4 + packed.size());
    append32(list, 2);
    list.insert(list.end(), packed.begin(), packed.end());
    ASSERT_TRUE(raise(TOV_EVENT_IDENTIFIED_USERS, 0, list));
    Bytes twenty(20, 0x14);
    ASSERT_TRUE(raise(TOV_EVENT_DATA_20, 0, twenty));
    ASSERT_TRUE(sink_.waitFor(3));
    auto seen = sink_.snapshot();
    EXPECT_EQ(seen[0].id, uint32_t(TOV_EVENT_IDENTIFIED_USER));
    EXPECT_EQ(seen[0].status, 0u);
    EXPECT_EQ(seen[0].size, sizeof(IdentifiedUser));
    EXPECT_EQ(seen[0].data, textBytes("ann"));
    EXPECT_EQ(seen[1].id, uint32_t(TOV_EVENT_IDENTIFIED_USERS));
    EXPECT_EQ(seen[1].status, TCS_RESULT_INVALID);
    EXPECT_EQ(seen[1].data, Bytes{1});
    EXPECT_EQ(seen[2].size, 20u);
    EXPECT_EQ(seen[2].data, twenty);
}

TEST_F(EventsTest, IdentifyReturnsOnlyAfterItsIdentificationArrived) {
    sim::service::CannedReply ok;
    ok.payload = {0, 0, 0, 0};
    service_->setReply(84, ok);
    std::atomic<TcsResult> result{0xFFFFFFFFu};
    std::atomic<size_t> seenAtReturn{0};
    std::thread caller([&] {
        result = tcsExIdentifyUser(0x51, 2, 0x61, 4, recordEvent, &sink_);
        seenAtReturn = sink_.snapshot().size();
    });
    ASSERT_TRUE(service_->waitForRequest(84, tovtest::kHangMs));
    palSleep(250);
    EXPECT_EQ(result.load(), 0xFFFFFFFFu);
    sim::service::Request request;
    for (auto& r : service_->requests()) {
        if (r.function == 84) request = r;
    }
    ASSERT_EQ(request.payload.size(), 65600u);
    EXPECT_EQ(read64(request.payload, 0), 0x51u);
    EXPECT_EQ(read32(request.payload, 8), 2u);
    EXPECT_EQ(read64(request.payload, 16), 0x61u);
    EXPECT_EQ(read32(request.payload, 65576), 4u);
    // The service answers through the library's own forwarder and the record it was given.
    IdentifiedUser user{1, 2, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("id")), 0, 0, nullptr};
    Bytes packed(TOV_PACKED_IDENTIFIED_USER_SIZE);
    ASSERT_EQ(tcsIdentifiedUserEventPackUnpack(&user, packed.data(), 1), TCS_RESULT_OK);
    ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_IDENTIFIED_USER, 0, 0x51,
                                     read64(request.payload, 65584), read64(request.payload, 65592), packed));
    caller.join();
    EXPECT_EQ(result.load(), TCS_RESULT_OK);
    EXPECT_EQ(seenAtReturn.load(), 1u);
}

// A call that waits for its outcome's event gets it whatever came on the event channel before:
// a stray end event (31 ends the listener only after goodbye) or an event claiming more than it
// carries, written just ahead of the identification.
TEST_F(EventsTest, IdentifyGetsItsIdentificationPastBadEventsAhead) {
    tovClientTestSetStallMs(300);
    sim::service::CannedReply ok;
    ok.payload = {0, 0, 0, 0};
    service_->setReply(84, ok);
    Bytes stray = sim::service::eventBlock(TOV_EVENT_LISTENER_END, 0, 0, 0, 0, {});
    Bytes overlong = sim::service::eventBlock(13, 0, 0x51, callbackAddress(), address(&sink_), Bytes(10, 1));
    const uint32_t claimed = 200000;
    std::memcpy(overlong.data() + 8, &claimed, 4);
    for (const Bytes& ahead : {stray, overlong}) {
        SCOPED_TRACE(ahead == stray ? "stray end event" : "event claiming more than it carries");
        service_->clearRequests();
        std::thread service([&] {
            if (!service_->waitForRequest(84, tovtest::kHangMs)) return;
            sim::service::Request request = requestsOf(84).back();
            // Without a record (no one matched): small enough to pass the FIFO whatever the listener does.
            Bytes identification = sim::service::eventBlock(TOV_EVENT_IDENTIFIED_USER, 0, 0x51,
                                                            read64(request.payload, 65584),
                                                            read64(request.payload, 65592), {});
            service_->sendRawEvent(uint32_t(getpid()), cat2(ahead, identification));
        });
        TcsResult result = 0xFFFFFFFFu;
        EXPECT_TRUE(returnsInTime([&] { result = tcsExIdentifyUser(0x51, 2, 0x61, 4, recordEvent, &sink_); }));
        service.join();
        EXPECT_EQ(result, TCS_RESULT_OK);
    }
}

// Identify answered 0 whose identification never comes (lost on the way) ends with 34 once a minute
// of the platform's ticks passed without any event of the operation; a minute in which the caller's
// own callback ran on an earlier event of it does not count, and the identification after it is taken.
TEST_F(EventsTest, IdentifyWhoseIdentificationIsLostEndsAfterAQuietMinute) {
    sim::service::CannedReply ok;
    ok.payload = {0, 0, 0, 0};
    service_->setReply(84, ok);
    struct Slow {
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
        std::atomic<int> identified{0};
    };
    const EventCallback holdImage = [](void*, void* context, EventRecord* event) -> TcsResult {
        auto* slow = static_cast<Slow*>(context);
        if (event->id == TOV_EVENT_EX_IMAGE) {
            slow->inside = true;
            while (!slow->release) palSleep(1);
        }
        if (event->id == TOV_EVENT_IDENTIFIED_USER) slow->identified += 1;
        return TCS_RESULT_OK;
    };
    for (bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "identification lost" : "caller's callback slow on the image");
        service_->clearRequests();
        palTestSetClock(uint64_t(1) << 40);
        Slow slow;
        std::atomic<bool> done{false};
        std::atomic<TcsResult> result{0xFFFFFFFFu};
        std::thread caller([&] {
            palTestCountClockReads(true);
            result = tcsExIdentifyUser(0x51, 2, 0x61, 4, holdImage, &slow);
            palTestCountClockReads(false);
            done = true;
        });
        ASSERT_TRUE(service_->waitForRequest(84, tovtest::kHangMs));
        const sim::service::Request request = requestsOf(84).back();
        if (!lost) {
            ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_EX_IMAGE, 0, 0x51,
                                             read64(request.payload, 65584), read64(request.payload, 65592), {}));
            while (!slow.inside) palSleep(1);
        }
        // Ten seconds of the clock at a time, each once the caller has looked at it twice more.
        uint32_t moved = 0;
        while (!done && moved < 90000) {
            const uint64_t reads = palTestClockReadsCounted();
            while (!done && palTestClockReadsCounted() < reads + 2) palSleep(1);
            palTestAdvanceClock(10000);
            moved += 10000;
        }
        if (!lost) {
            EXPECT_FALSE(done) << "gave up while the caller's callback ran";
            slow.release = true;
            ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_IDENTIFIED_USER, 0, 0x51,
                                             read64(request.payload, 65584), read64(request.payload, 65592), {}));
        }
        caller.join();
        palTestUseRealClock();
        if (lost) {
            EXPECT_EQ(result.load(), TCS_RESULT_TIMEOUT);
            EXPECT_GE(moved, 60000u);
            EXPECT_LE(moved, 70000u);
        } else {
            EXPECT_EQ(result.load(), TCS_RESULT_OK);
            EXPECT_EQ(slow.identified.load(), 1);
        }
    }
}

TEST(IdentifiedUserRecord, PackUnpackRoundTripAndLimits) {
    uint8_t first[4] = {1, 2, 3, 4};
    uint8_t second[2] = {9, 8};
    IdentifiedUser user{5, 4, first, 77, 2, second};
    Bytes packed(TOV_PACKED_IDENTIFIED_USER_SIZE);
    ASSERT_EQ(tcsIdentifiedUserEventPackUnpack(&user, packed.data(), 1), TCS_RESULT_OK);
    EXPECT_EQ(read32(packed, 0), 5u);
    EXPECT_EQ(read32(packed, 4), 4u);
    EXPECT_EQ(packed[8], 1);
    EXPECT_EQ(read32(packed, 32776), 77u);
    EXPECT_EQ(read32(packed, 32780), 2u);
    EXPECT_EQ(packed[32784], 9);
    IdentifiedUser back{};
    ASSERT_EQ(tcsIdentifiedUserEventPackUnpack(&back, packed.data(), 0), TCS_RESULT_OK);
    EXPECT_EQ(back.kind, 5u);
    EXPECT_EQ(back.value, 77u);
    EXPECT_EQ(Bytes(back.area1, back.area1 + back.length1), Bytes(first, first + 4));
    EXPECT_EQ(Bytes(back.area2, back.area2 + back.length2), Bytes(second, second + 2));
    tcsIdentifiedUserFree(&back);

    uint32_t tooLong = TOV_AREA_SIZE + 1;
    std::memcpy(packed.data() + 4, &tooLong, 4);
    EXPECT_EQ(tcsIdentifiedUserEventPackUnpack(&back, packed.data(), 0), TCS_RESULT_INVALID);
    EXPECT_EQ(tcsIdentifiedUserEventPackUnpack(nullptr, packed.data(), 0), TCS_RESULT_INVALID);
}

// A callback that is busy: each call with the busy id waits until released (running what the test
// gives it first); every call is recorded as it ends.
struct Busy {
    explicit Busy(uint32_t id) : busyId(id) {}
    const uint32_t busyId;
    std::function<void()> first;  // run by the first busy call, before it waits
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int busyCalls = 0;
    std::vector<Delivered> seen;

    static TcsResult call(void*, void* context, EventRecord* event) {
        auto* self = static_cast<Busy*>(context);
        Delivered delivered{event->id, event->status, event->dataSize, {}, nullptr, 0, palCurrentThreadId()};
        if (event->data != nullptr) {
            auto* bytes = static_cast<const uint8_t*>(event->data);
            delivered.data.assign(bytes, bytes + (event->dataSize < 16 ? event->dataSize : 16));
        }
        if (event->id == self->busyId) {
            std::unique_lock<std::mutex> hold(self->lock);
            const bool isFirst = ++self->busyCalls == 1;
            self->changed.notify_all();
            if (isFirst && self->first) {
                hold.unlock();
                self->first();
                hold.lock();
            }
            self->changed.wait(hold, [self] { return self->released; });
        }
        std::lock_guard<std::mutex> hold(self->lock);
        self->seen.push_back(std::move(delivered));
        self->changed.notify_all();
        return TCS_RESULT_OK;
    }
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
    // Waits (a minute at most: only a hang takes it) until the predicate holds under the lock.
    template <typename Predicate>
    bool waitUntil(Predicate predicate) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(tovtest::kHangMs), [&] { return predicate(*this); });
    }
    uint64_t callback() const { return address(reinterpret_cast<const void*>(&Busy::call)); }
};

// Waits a minute at most (only a hang takes it) until the listener holds back: it keeps all it may,
// reads nothing more, and the service's writes wait.
bool listenerHeldBack() {
    for (int i = 0; i < tovtest::kHangMs / 10; ++i) {
        if (detail::eventsKept().heldBack) return true;
        palSleep(10);
    }
    return false;
}

size_t threadsOfThisProcess() {
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

class EventsKeptTest : public EventsTest {
protected:
    void TearDown() override {
        tovClientTestSetEventBounds(0, 0);
        EventsTest::TearDown();
    }

    // Raises events on a thread of its own, as many as the listener takes: its writes wait while the
    // listener holds back. In one write, the stand-in writes nothing else (no reply) until all are read.
    void raiseAll(Busy& busy, uint32_t id, int count, size_t size, bool oneWrite = false) {
        raiser_ = std::thread([this, &busy, id, count, size, oneWrite] {
            Bytes all;
            for (int i = 0; i < count; ++i) {
                Bytes event = sim::service::eventBlock(id, 0, kQuietSensor, busy.callback(), address(&busy),
                                                       Bytes(size, uint8_t(i)));
                if (oneWrite) {
                    all.insert(all.end(), event.begin(), event.end());
                    continue;
                }
                if (!service_->sendRawEvent(uint32_t(getpid()), event)) return;
                raised_ += 1;
            }
            if (oneWrite && service_->sendRawEvent(uint32_t(getpid()), all)) raised_ = count;
        });
    }
    // Lets the busy callback go and the raiser end, however the test went.
    void finish(Busy& busy) {
        busy.release();
        if (raiser_.joinable()) raiser_.join();
    }
    void expectAllInOrder(Busy& busy, uint32_t id, int count, size_t size) {
        ASSERT_TRUE(busy.waitUntil([count](Busy& b) { return b.seen.size() >= size_t(count); }));
        std::lock_guard<std::mutex> hold(busy.lock);
        ASSERT_EQ(busy.seen.size(), size_t(count));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(busy.seen[size_t(i)].id, id) << i;
            EXPECT_EQ(busy.seen[size_t(i)].size, size) << i;
            EXPECT_EQ(busy.seen[size_t(i)].data, Bytes(size < 16 ? size : 16, uint8_t(i))) << i;
        }
    }

    std::thread raiser_;
    std::atomic<int> raised_{0};
};

// Large events raised to a callback that is busy: the listener keeps no more than its bound (16 MiB)
// and one event, and holds back, so that the service's writes wait (300 such events of a megabyte
// grew the process by 289 MB); once the callback returns every event is delivered, in order.
TEST_F(EventsKeptTest, WhatTheListenerKeepsForABusyCallbackIsBoundedAndNothingIsLost) {
    constexpr int kEvents = 40;
    constexpr size_t kSize = 1000000;
    Busy busy(6);
    ASSERT_EQ(tcsSensorEventsAddCallback(kQuietSensor, Busy::call, &busy), TCS_RESULT_OK);
    raiseAll(busy, 6, kEvents, kSize);
    const bool heldBack = listenerHeldBack();
    const detail::KeptEvents kept = detail::eventsKept();
    // Besides what it keeps, the listener's buffer holds the largest event and a header, and the
    // FIFO 64 KiB: the rest waits in the service.
    const int raised = raised_.load();
    finish(busy);
    ASSERT_TRUE(heldBack);
    EXPECT_LE(kept.bytes, (uint64_t(16) << 20) + kSize + 1000);
    EXPECT_LE(raised, int(kept.count) + 4);
    expectAllInOrder(busy, 6, kEvents, kSize);
}

// Sensor-ready events to a ready callback that is busy with the first: one thread calls it, and a
// sensor's ready events that wait for it make one, its latest (500 made 500 threads). Once it returns
// it hears of each sensor as it stands, and nothing else waits.
TEST_F(EventsKeptTest, ReadyEventsForABusyReadyCallbackTakeOneThreadAndEachSensorIsHeardOfOnce) {
    Busy busy(3);
    ASSERT_EQ(tcsSensorEventsAddCallback(kQuietSensor, Busy::call, &busy), TCS_RESULT_OK);
    auto ready = [&](uint32_t status, const char* sensor) {
        return service_->raiseEvent(uint32_t(getpid()), 3, status, kQuietSensor, busy.callback(), address(&busy),
                                    textBytes(sensor));
    };
    const size_t threadsBefore = threadsOfThisProcess();
    ASSERT_TRUE(ready(0, "SIM1"));
    ASSERT_TRUE(busy.waitUntil([](Busy& b) { return b.busyCalls == 1; }));
    for (uint32_t status = 1; status < 498; ++status) ASSERT_TRUE(ready(status, "SIM1"));
    ASSERT_TRUE(ready(7, "SIM2"));
    ASSERT_TRUE(ready(498, "sim1"));
    // The handler delivers in order: once this has come, every ready event before it was handed on.
    ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), 4, 0, kQuietSensor, busy.callback(), address(&busy), {}));
    ASSERT_TRUE(busy.waitUntil([](Busy& b) { return !b.seen.empty() && b.seen.back().id == 4; }));
    const size_t threadsWaiting = threadsOfThisProcess();
    // The mark's own count goes once its call has returned.
    for (int i = 0; i < tovtest::kHangMs / 10 && detail::eventsKept().count > 2; ++i) palSleep(10);
    const detail::KeptEvents kept = detail::eventsKept();
    busy.release();
    EXPECT_LE(threadsWaiting, threadsBefore + 1);
    EXPECT_EQ(kept.count, 2u);
    ASSERT_TRUE(busy.waitUntil([](Busy& b) {
        return std::count_if(b.seen.begin(), b.seen.end(), [](const Delivered& d) { return d.id == 3; }) >= 3;
    }));
    // Nothing kept any more: every ready event was delivered and its call has returned.
    for (int i = 0; i < tovtest::kHangMs / 10 && detail::eventsKept().count != 0; ++i) palSleep(10);
    EXPECT_EQ(detail::eventsKept().count, 0u);
    std::vector<std::pair<uint32_t, Bytes>> readies;
    {
        std::lock_guard<std::mutex> hold(busy.lock);
        for (const Delivered& d : busy.seen) {
            if (d.id == 3) readies.emplace_back(d.status, d.data);
        }
    }
    EXPECT_EQ(readies, (std::vector<std::pair<uint32_t, Bytes>>{
                           {0, textBytes("SIM1")}, {498, textBytes("sim1")}, {7, textBytes("SIM2")}}));
}

// While the listener holds back, the service's writes wait: a service that writes events ahead of a
// reply (here in one write, which holds the stand-in's writing) cannot send it. A call then made by the
// busy callback itself, or by a thread the callback waits for, is answered all the same: while a call
// waits the listener reads on.
TEST_F(EventsKeptTest, ACallFromABusyCallbackOrAThreadItWaitsForIsAnsweredWhileTheListenerHoldsBack) {
    // A MiB, four while a call waits: ten events of 300 KB fill the first, not the second.
    tovClientTestSetEventBounds(1u << 20, 0);
    constexpr int kEvents = 10;
    constexpr size_t kSize = 300000;
    for (bool fromCallback : {true, false}) {
        SCOPED_TRACE(fromCallback ? "the busy callback calls" : "the busy callback waits for a thread that calls");
        raised_ = 0;
        Busy busy(6);
        std::mutex held;
        std::atomic<bool> holding{false};
        std::atomic<bool> answered{false};
        std::atomic<TcsResult> result{0xFFFFFFFFu};
        auto call = [&] {
            uint32_t value = 0;
            result = tcsGetParam(client_, 7, &value);
            answered = true;
        };
        std::thread caller;
        if (fromCallback) {
            busy.first = [&] {
                if (listenerHeldBack()) call();
            };
        } else {
            caller = std::thread([&] {
                std::lock_guard<std::mutex> hold(held);
                holding = true;
                if (listenerHeldBack()) call();
            });
            while (!holding) palSleep(1);
            busy.first = [&] { std::lock_guard<std::mutex> hold(held); };
        }
        ASSERT_EQ(tcsSensorEventsAddCallback(kQuietSensor, Busy::call, &busy), TCS_RESULT_OK);
        raiseAll(busy, 6, kEvents, kSize, true);
        for (int i = 0; i < tovtest::kHangMs / 10 && !answered; ++i) palSleep(10);
        const bool inTime = answered.load();
        if (!inTime) service_->setState(TOV_SERVICE_STATE_STOPPED);  // lets a call left waiting go
        finish(busy);
        if (caller.joinable()) caller.join();
        ASSERT_TRUE(inTime);
        EXPECT_EQ(result.load(), TCS_RESULT_OK);
        expectAllInOrder(busy, 6, kEvents, kSize);
        ASSERT_EQ(tcsSensorEventsRemoveCallback(kQuietSensor, Busy::call, &busy), TCS_RESULT_OK);
    }
}

// The guess behind reading on for a call made wrong on purpose: more than four times the bound of
// events ahead of a reply, which the busy handler cannot deliver. The listener stops there too; the
// call waits until its limit (34) and the events wait in the service; once the callback returns every
// event is delivered, in order, and calls are answered again.
TEST_F(EventsKeptTest, AReplyBehindMoreThanFourTimesTheBoundWaitsForTheCallsLimit) {
    tovClientTestSetEventBounds(1u << 20, 0);
    constexpr int kEvents = 24;
    constexpr size_t kSize = 300000;
    Busy busy(6);
    ASSERT_EQ(tcsSensorEventsAddCallback(kQuietSensor, Busy::call, &busy), TCS_RESULT_OK);
    raiseAll(busy, 6, kEvents, kSize, true);
    const bool heldBack = listenerHeldBack();
    uint32_t value = 0;
    tovClientLimitThreadCalls(2000);
    const TcsResult limited = tcsGetParam(client_, 7, &value);
    tovClientLimitThreadCalls(0);
    const int raised = raised_.load();
    finish(busy);
    ASSERT_TRUE(heldBack);
    EXPECT_EQ(limited, TCS_RESULT_TIMEOUT);
    EXPECT_LT(raised, kEvents);
    expectAllInOrder(busy, 6, kEvents, kSize);
    EXPECT_EQ(tcsGetParam(client_, 7, &value), TCS_RESULT_OK);
}

}  // namespace
}  // namespace tov::client::testing
