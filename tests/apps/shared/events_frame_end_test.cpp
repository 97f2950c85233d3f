// Event channel: a frame whose length claims exactly the events written behind it, with nothing
// after them, still lets those events through.

#include "tests/apps/shared/fixture.h"

#include "sim/service/service_wire.h"

#include <condition_variable>
#include <mutex>

namespace tov::client::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The payloads of the events delivered to one callback, in order.
struct Payloads {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Bytes> seen;

    static TcsResult record(void*, void* context, EventRecord* event) {
        auto* self = static_cast<Payloads*>(context);
        const auto* bytes = static_cast<const uint8_t*>(event->data);
        std::lock_guard<std::mutex> hold(self->lock);
        self->seen.push_back(bytes != nullptr ? Bytes(bytes, bytes + event->dataSize) : Bytes());
        self->arrived.notify_all();
        return TCS_RESULT_OK;
    }
    std::vector<Bytes> waitFor(size_t count) {
        std::unique_lock<std::mutex> hold(lock);
        arrived.wait_for(hold, std::chrono::seconds(5), [&] { return seen.size() >= count; });
        return seen;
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

// The claimed length ends exactly where the last event written behind it ends: the frame is complete
// as soon as it arrives, and the events inside what it claims are still read as events.
TEST_F(EventFrameEndTest, EventsThatEndExactlyWhereTheLengthClaimsAreDelivered) {
    const Bytes ten(10, 0x5A);
    for (size_t behind : {size_t(1), size_t(2)}) {
        SCOPED_TRACE(behind);
        const size_t before = payloads_.waitFor(0).size();
        Bytes tail;
        std::vector<Bytes> expected;
        for (size_t i = 0; i < behind; ++i) {
            const Bytes text = {'e', 'v', uint8_t('0' + i)};
            const Bytes next = frame(4, text);
            tail.insert(tail.end(), next.begin(), next.end());
            expected.push_back(text);
        }
        Bytes bytes = frame(1, ten);
        const uint32_t claimed = uint32_t(ten.size() + tail.size());
        std::memcpy(bytes.data() + 8, &claimed, 4);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        ASSERT_TRUE(service_->sendRawEvent(uint32_t(getpid()), bytes));
        // Waited for before anything else is written, so that nothing follows them while they are read.
        ASSERT_EQ(payloads_.waitFor(before + behind).size(), before + behind);
        // A later event shows nothing else was delivered in between.
        ASSERT_TRUE(service_->raiseEvent(uint32_t(getpid()), 9, 0, 0x77,
                                         address(reinterpret_cast<const void*>(&Payloads::record)),
                                         address(&payloads_), {'m', 'a', 'r', 'k'}));
        expected.push_back({'m', 'a', 'r', 'k'});
        const std::vector<Bytes> seen = payloads_.waitFor(before + expected.size());
        ASSERT_EQ(seen.size(), before + expected.size());
        EXPECT_EQ(std::vector<Bytes>(seen.begin() + long(before), seen.end()), expected);
    }
}

}  // namespace
}  // namespace tov::client::testing
