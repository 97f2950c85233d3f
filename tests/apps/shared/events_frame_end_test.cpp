// Event channel: where one event ends and the next begins is what the service's headers say, whatever
// words the payloads hold and whichever callback an event names.

#include "tests/apps/shared/fixture.h"

#include "apps/shared/calls.h"
#include "sim/service/service_wire.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <unistd.h>

namespace tov::client::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The payloads of the events delivered to one callback, in order, and the handles they concern.
struct Payloads {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Bytes> seen;
    std::vector<uint64_t> handles;

    static TcsResult record(void* handle, void* context, EventRecord* event) {
        auto* self = static_cast<Payloads*>(context);
        const auto* bytes = static_cast<const uint8_t*>(event->data);
        std::lock_guard<std::mutex> hold(self->lock);
        self->seen.push_back(bytes != nullptr ? Bytes(bytes, bytes + event->dataSize) : Bytes());
        self->handles.push_back(uint64_t(reinterpret_cast<uintptr_t>(handle)));
        self->arrived.notify_all();
        return TCS_RESULT_OK;
    }
    std::vector<Bytes> waitFor(size_t count, uint32_t ms = tovtest::kHangMs) {
        std::unique_lock<std::mutex> hold(lock);
        arrived.wait_for(hold, std::chrono::milliseconds(ms), [&] { return seen.size() >= count; });
        return seen;
    }
    std::vector<uint64_t> handlesSeen() {
        std::lock_guard<std::mutex> hold(lock);
        return handles;
    }
};

uint64_t address(const void* pointer) { return uint64_t(reinterpret_cast<uintptr_t>(pointer)); }

class EventFrameEndTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        createClient();
        // A sensor the stand-in raises nothing for: only the test's own events reach the callback.
        ASSERT_EQ(tcsSensorEventsAddCallback(kQuietSensor, Payloads::record, &payloads_), TCS_RESULT_OK);
    }

    Bytes frame(uint32_t id, const Bytes& payload) const {
        return sim::service::eventBlock(id, 0, 0x77, address(reinterpret_cast<const void*>(&Payloads::record)),
                                        address(&payloads_), payload);
    }

    // A writer of the process's event FIFO besides the service's, without blocking: opened once the
    // listener has its end open, as the service's is (a minute at most: only a hang takes it).
    int openEventWriter() const {
        const std::string path = directory_ + "CH_EVENT" + std::to_string(getpid());
        int writer = -1;
        for (int i = 0; i < tovtest::kHangMs / 10 && writer < 0; ++i) {
            writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer < 0 && errno == ENXIO) palSleep(10);
        }
        return writer;
    }

    static constexpr TcsHandle kQuietSensor = 0x5EED;
    Payloads payloads_;
};

// A well-formed event whose payload ends in headers naming the registered callback is delivered
// whole with its own handle, in step and once the stream proved it after stray bytes: the headers
// inside are its payload, not events.
TEST_F(EventFrameEndTest, AnEventWhosePayloadEndsInHeadersIsDeliveredWhole) {
    const Bytes ten(10, 0x5A);
    for (bool afterStrayBytes : {false, true}) {
        for (size_t behind : {size_t(1), size_t(2)}) {
            SCOPED_TRACE(std::string(afterStrayBytes ? "out of step, " : "in step, ") + std::to_string(behind));
            const size_t before = payloads_.waitFor(0).size();
            Bytes payload = ten;
            for (size_t i = 0; i < behind; ++i) {
                const Bytes inner = sim::service::eventBlock(
                    4, 0, 0xBAD, address(reinterpret_cast<const void*>(&Payloads::record)), address(&payloads_),
                    {'e', 'v', uint8_t('0' + i)});
                payload.insert(payload.end(), inner.begin(), inner.end());
            }
            Bytes bytes = afterStrayBytes ? Bytes(7, 0xA5) : Bytes();
            const Bytes outer = frame(1, payload);
            bytes.insert(bytes.end(), outer.begin(), outer.end());
            ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), bytes));
            // A later event shows nothing else was delivered in between.
            ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), frame(9, {'m', 'a', 'r', 'k'})));
            const std::vector<Bytes> seen = payloads_.waitFor(before + 2);
            ASSERT_EQ(seen.size(), before + 2);
            EXPECT_EQ(seen[before], payload);
            EXPECT_EQ(seen[before + 1], (Bytes{'m', 'a', 'r', 'k'}));
            EXPECT_EQ(payloads_.handlesSeen()[before], 0x77u);
        }
    }
}

// An event for a callback removed a moment ago (or never registered) is still the service's: its
// length carries the stream past it, and no words of its payload are taken for the service's own
// events. A dark image margin with one pixel of 34 reads as a bare suspend: taken for one, it left
// the next call that waits while the service is suspended waiting for ever.
TEST_F(EventFrameEndTest, AnEventForACallbackNotRegisteredTakesNoWordsOfItsPayloadForEvents) {
    ASSERT_EQ(tcsSetParam(0, 13, 1), TCS_RESULT_OK);
    Payloads removed;
    const uint64_t callback = address(reinterpret_cast<const void*>(&Payloads::record));
    ASSERT_EQ(tcsSensorEventsAddCallback(kQuietSensor, Payloads::record, &removed), TCS_RESULT_OK);
    ASSERT_EQ(tcsSensorEventsRemoveCallback(kQuietSensor, Payloads::record, &removed), TCS_RESULT_OK);
    Bytes margin(4000, 0);
    margin[2000 + 4] = TOV_EVENT_SERVICE_SUSPENDED;
    const uint32_t suspends = detail::suspendEventsTaken();
    for (uint64_t userData : {address(&removed), uint64_t(0x5EEDF00Dull)}) {
        ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), 5, 0, 0x77, callback, userData, margin));
    }
    ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), frame(9, {'m', 'a', 'r', 'k'})));
    const std::vector<Bytes> seen = payloads_.waitFor(1);
    ASSERT_EQ(seen, std::vector<Bytes>{Bytes({'m', 'a', 'r', 'k'})});
    EXPECT_TRUE(removed.waitFor(0, 0).empty());
    EXPECT_EQ(detail::suspendEventsTaken(), suspends);
    EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 0u);
    uint32_t version = 0;
    EXPECT_TRUE(returnsInTime([&] { tcsSensorGetEFIImageVersion(0x51, &version); }));
    EXPECT_EQ(tcsSetParam(0, 13, 0), TCS_RESULT_OK);
}

// The largest events fill the listener's buffer to the last byte, or leave less than a header behind
// them: the small event written behind one in the same write is delivered too, and so is the large one.
TEST_F(EventFrameEndTest, AnEventNearTheLargestAndTheOneBehindItInTheSameWriteAreBothDelivered) {
    for (uint32_t length : {1279961u, 1279999u}) {
        SCOPED_TRACE(length);
        const size_t before = payloads_.waitFor(0).size();
        Bytes bytes = frame(6, Bytes(length, 0x11));
        const Bytes small = frame(4, {'s', 'm', 'a', 'l', 'l'});
        bytes.insert(bytes.end(), small.begin(), small.end());
        ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), bytes));
        const std::vector<Bytes> seen = payloads_.waitFor(before + 2);
        ASSERT_EQ(seen.size(), before + 2);
        EXPECT_EQ(seen[before].size(), length);
        EXPECT_EQ(seen[before + 1], (Bytes{'s', 'm', 'a', 'l', 'l'}));
    }
}

// A whole event that ended where a read ended is delivered at once, before anything comes behind
// it, and intact though stray bytes come later.
TEST_F(EventFrameEndTest, AWholeEventIsDeliveredBeforeWhatComesBehindIt) {
    // Only the bytes decide here: nothing is given up for time.
    tovClientTestSetStallMs(600000);
    Bytes payload(30, 0x5A);
    const Bytes inner = frame(4, {});
    payload.insert(payload.end(), inner.begin(), inner.end());
    ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), frame(1, payload)));
    ASSERT_EQ(payloads_.waitFor(1), std::vector<Bytes>{payload});
    ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), Bytes(50, 0xA5)));
    ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), frame(9, {'m', 'a', 'r', 'k'})));
    EXPECT_EQ(payloads_.waitFor(2), (std::vector<Bytes>{payload, Bytes({'m', 'a', 'r', 'k'})}));
}

// Streams as the service writes them, each event one write, the kernel cutting a long one wherever
// the pipe is full, and the writer paused for longer than the stall time at some of those cuts and
// between events: every event is delivered whole, in order, and nothing else; the words of a suspend
// inside payloads are not taken for one.
TEST_F(EventFrameEndTest, EventsCutByTheKernelAndPausedLongerThanTheStallComeWhole) {
    constexpr uint32_t kStallMs = 100;
    tovClientTestSetStallMs(kStallMs);
    const int writer = openEventWriter();
    ASSERT_GE(writer, 0) << std::strerror(errno);
    std::mt19937 random(71);
    auto below = [&](uint32_t bound) { return uint32_t(random() % bound); };
    std::vector<Bytes> payloads;
    const uint32_t suspends = detail::suspendEventsTaken();
    uint32_t pauses = 0;
    for (int i = 0; i < 24; ++i) {
        const uint32_t size = i % 3 == 0 ? 60000 + below(240000) : i % 3 == 1 ? 121 + below(9000) : below(120);
        Bytes payload(size, uint8_t(i));
        // The words of the service's bare suspend, and of an event for this very callback, inside.
        const Bytes suspend = sim::service::eventBlock(TOV_EVENT_SERVICE_SUSPENDED, 0, 0, 0, 0, {});
        const Bytes inner = frame(9, {'x'});
        for (const Bytes* words : {&suspend, &inner}) {
            if (size < words->size()) continue;
            const size_t at = below(uint32_t(size - words->size() + 1));
            std::copy(words->begin(), words->end(), payload.begin() + long(at));
        }
        payloads.push_back(payload);
        const Bytes bytes = frame(6, payload);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = write(writer, bytes.data() + done, bytes.size() - done);
            if (wrote < 0) {
                ASSERT_EQ(errno, EAGAIN);
                pollfd room{writer, POLLOUT, 0};
                poll(&room, 1, 100);
                continue;
            }
            done += size_t(wrote);
            // A write cut short found the pipe full: the kernel cut it there, and its writer stops.
            if (done < bytes.size() && below(2) == 0) {
                palSleep(kStallMs * 3 / 2 + below(kStallMs));
                pauses += 1;
            }
        }
        if (below(4) == 0) palSleep(kStallMs * 3 / 2);
    }
    close(writer);
    const std::vector<Bytes> seen = payloads_.waitFor(payloads.size());
    EXPECT_GE(pauses, 5u);
    ASSERT_EQ(seen.size(), payloads.size());
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], payloads[i]) << i;
    EXPECT_EQ(detail::suspendEventsTaken(), suspends);
    EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 0u);
}

// A whole event, its payload holding the words of a bare suspend and of an event for this very
// callback, and behind it the first bytes of a long event's header, where the kernel cut that write in
// a full pipe; the writer stops past the stall time. The whole event is delivered as it is and nothing
// inside it, and the long one once its writer goes on. (The listener, held back by a busy callback,
// lets the pipe fill: sixteen events of a page less 40 bytes take its sixteen pages, and a long event
// whose length is two pages and a few bytes puts those bytes into the last one.)
TEST_F(EventFrameEndTest, AWholeEventBeforeAHeaderTheKernelCutIsDeliveredAsItIsAfterAPause) {
    constexpr uint32_t kStallMs = 100;
    tovClientTestSetStallMs(kStallMs);
    tovClientTestSetEventBounds(0, 1);
    const long page = sysconf(_SC_PAGESIZE);
    const int writer = openEventWriter();
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(fcntl(writer, F_SETPIPE_SZ, int(16 * page)), int(16 * page));
    struct Held {
        std::atomic<bool> entered{false};
        std::atomic<bool> released{false};
        static TcsResult call(void*, void* context, EventRecord*) {
            auto* self = static_cast<Held*>(context);
            if (!self->entered.exchange(true)) {
                while (!self->released) palSleep(1);
            }
            return TCS_RESULT_OK;
        }
    } held;
    ASSERT_EQ(tcsSensorEventsAddCallback(kQuietSensor, Held::call, &held), TCS_RESULT_OK);
    const Bytes heldEvent = sim::service::eventBlock(6, 0, 0x77, address(reinterpret_cast<const void*>(&Held::call)),
                                                     address(&held), {'h'});
    const uint32_t suspends = detail::suspendEventsTaken();
    for (const size_t part : {size_t(1), size_t(20), size_t(39)}) {
        SCOPED_TRACE(std::to_string(part) + " bytes of the long event's header");
        held.entered = false;
        held.released = false;
        const size_t before = payloads_.waitFor(0).size();
        ASSERT_EQ(write(writer, heldEvent.data(), heldEvent.size()), ssize_t(heldEvent.size()));
        for (int i = 0; i < tovtest::kHangMs / 10 && !held.entered; ++i) palSleep(10);
        ASSERT_EQ(write(writer, heldEvent.data(), heldEvent.size()), ssize_t(heldEvent.size()));
        for (int i = 0; i < tovtest::kHangMs / 10 && !detail::eventsKept().heldBack; ++i) palSleep(10);
        ASSERT_TRUE(detail::eventsKept().heldBack);
        std::vector<Bytes> sent;
        for (int i = 0; i < 16; ++i) {
            Bytes payload(size_t(page) - 80, uint8_t(i));
            if (i == 15) {
                const Bytes suspend = sim::service::eventBlock(TOV_EVENT_SERVICE_SUSPENDED, 0, 0, 0, 0, {});
                const Bytes inner = frame(9, {'x'});
                std::copy(suspend.begin(), suspend.end(), payload.begin() + 100);
                std::copy(inner.begin(), inner.end(), payload.end() - long(inner.size()));
            }
            sent.push_back(payload);
            const Bytes bytes = frame(6, payload);
            ASSERT_EQ(write(writer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        }
        sent.push_back(Bytes(size_t(2 * page) + part - 40, 0x42));
        const Bytes longOne = frame(20, sent.back());
        ASSERT_EQ(write(writer, longOne.data(), longOne.size()), ssize_t(part)) << "the kernel cut it elsewhere";
        held.released = true;
        // Its writer stopped past the stall time, then goes on.
        const std::vector<Bytes> first = payloads_.waitFor(before + 16);
        palSleep(3 * kStallMs);
        size_t done = part;
        for (int i = 0; i < tovtest::kHangMs / 10 && done < longOne.size(); ++i) {
            const ssize_t wrote = write(writer, longOne.data() + done, longOne.size() - done);
            if (wrote > 0) done += size_t(wrote);
            else palSleep(10);
        }
        const std::vector<Bytes> seen = payloads_.waitFor(before + sent.size());
        ASSERT_EQ(first.size(), before + 16);
        ASSERT_EQ(seen.size(), before + sent.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(seen[before + i], sent[i]) << i;
    }
    EXPECT_EQ(detail::suspendEventsTaken(), suspends);
    EXPECT_EQ(tovFlagGet(&gClientSystem.suspended), 0u);
    close(writer);
    tovClientTestSetEventBounds(0, 0);
}

// After stray bytes, an event that claims more than it carries, up to the FIFO's atomic size, and a
// capture's completion behind it: the completion reaches its callback, whether the bad event's length
// ends inside it (in the same write or the completion in one of its own), or at its end, the
// completion written after the listener has read the bad event. (Read in one piece with it and ending
// at its end, the two are an event whose payload ends in a header of this process's, taken whole.)
TEST_F(EventFrameEndTest, AfterStrayBytesAnEventClaimingMoreDoesNotSwallowACapturesCompletion) {
    sim::service::CannedReply accepted;
    accepted.payload = {0, 0, 0, 0};
    service_->setReply(TOV_FN_SENSOR_GET_FINGERPRINT, accepted);
    struct Completion {
        std::atomic<int> calls{0};
        std::atomic<TcsResult> status{0xFFFFFFFFu};
        static TcsResult done(void*, TcsResult status, void* context) {
            auto* self = static_cast<Completion*>(context);
            self->status = status;
            self->calls += 1;
            return TCS_RESULT_OK;
        }
    };
    struct Case {
        bool oneWrite;
        uint32_t into;  // bytes of the completion the bad event claims; 0: all of it
    };
    for (const Case c : {Case{true, 20}, Case{false, 20}, Case{false, 0}}) {
        SCOPED_TRACE(std::string(c.oneWrite ? "one write, " : "writes of their own, ") +
                     (c.into != 0 ? "claiming into it" : "claiming all of it"));
        Completion completion;
        ASSERT_EQ(tcsSensorGetFingerprintAsyncA(0x5, Completion::done, &completion, nullptr), TCS_RESULT_OK);
        const Bytes done = sim::service::eventBlock(TOV_EVENT_CAPTURE_COMPLETE, TCS_RESULT_TIMEOUT, 0x5,
                                                    address(reinterpret_cast<const void*>(&Completion::done)),
                                                    address(&completion), {});
        Bytes bad = frame(13, Bytes(10, 0x5A));
        const uint32_t claimed = 10 + (c.into != 0 ? c.into : uint32_t(done.size()));
        std::memcpy(bad.data() + 8, &claimed, 4);
        Bytes bytes(7, 0xA5);
        bytes.insert(bytes.end(), bad.begin(), bad.end());
        if (c.oneWrite) bytes.insert(bytes.end(), done.begin(), done.end());
        ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), bytes));
        if (!c.oneWrite) {
            // Read and looked at: the stray bytes dropped, the bad event waiting for the rest it claims.
            uint32_t buffered = 0;
            bool inStep = false;
            for (int i = 0; i < tovtest::kHangMs / 10 && !(buffered == bad.size() && inStep); ++i) {
                palSleep(10);
                detail::listenerState(&buffered, &inStep);
            }
            ASSERT_EQ(buffered, bad.size());
            ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), done));
        }
        for (int i = 0; i < tovtest::kHangMs / 10 && completion.calls == 0; ++i) palSleep(10);
        EXPECT_EQ(completion.calls.load(), 1);
        EXPECT_EQ(completion.status.load(), TCS_RESULT_TIMEOUT);
    }
}

}  // namespace
}  // namespace tov::client::testing
