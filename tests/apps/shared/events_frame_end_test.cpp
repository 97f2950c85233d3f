// Event channel: where one event ends and the next begins is what the service's headers say, whatever
// words the payloads hold and whichever callback an event names.

#include "tests/apps/shared/fixture.h"

#include "apps/shared/calls.h"
#include "sim/service/service_wire.h"

#include <condition_variable>
#include <mutex>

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
    std::vector<Bytes> waitFor(size_t count, uint32_t seconds = 5) {
        std::unique_lock<std::mutex> hold(lock);
        arrived.wait_for(hold, std::chrono::seconds(seconds), [&] { return seen.size() >= count; });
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
        const std::vector<Bytes> seen = payloads_.waitFor(before + 2, 20);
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
    ASSERT_EQ(payloads_.waitFor(1, 20), std::vector<Bytes>{payload});
    ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), Bytes(50, 0xA5)));
    ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), frame(9, {'m', 'a', 'r', 'k'})));
    EXPECT_EQ(payloads_.waitFor(2), (std::vector<Bytes>{payload, Bytes({'m', 'a', 'r', 'k'})}));
}

}  // namespace
}  // namespace tov::client::testing
