// Event stream: the frames the service wrote come out whole and in order, however the reads cut
// them, whatever callback they name and whatever words their payloads hold.

#include "apps/shared/detail/event_stream.h"

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "apps/shared/detail/callbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

namespace tov::client::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using detail::CallbackKind;
using detail::EventStream;

constexpr uint64_t kRegistered = 0x00007F0011223340ull;
constexpr uint64_t kUserData = 0x00007F0055667780ull;
constexpr uint64_t kRemoved = 0x00007F00999AAA00ull;

void put32(Bytes& out, uint32_t value) {
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &value, 4);
}
void put64(Bytes& out, uint64_t value) {
    const size_t at = out.size();
    out.resize(at + 8);
    std::memcpy(out.data() + at, &value, 8);
}

// A frame as the service writes it: the 40-byte header, then the payload.
Bytes frame(uint32_t id, uint64_t callback, const Bytes& payload, uint64_t handle = 0x77) {
    Bytes out;
    put32(out, 0);
    put32(out, id);
    put32(out, uint32_t(payload.size()));
    put32(out, 0);
    put64(out, handle);
    put64(out, callback);
    put64(out, callback == 0 ? 0 : kUserData);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The service's own suspend as it raises it: every word but the id zero.
Bytes bareSuspend() { return frame(TOV_EVENT_SERVICE_SUSPENDED, 0, {}, 0); }

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Drives a stream as the listener does, from scripted reads: each piece is one write of the
// service's, handed over as the stream's room allows.
class Feeder {
public:
    Feeder()
        : stream_(
              [this](uint8_t* into, uint32_t room, uint32_t, uint32_t* got) {
                  if (room == 0) return TcsResult(TCS_RESULT_NULL_POINTER);  // as the FIFO read says
                  if (pending_.empty()) return TcsResult(TCS_RESULT_TIMEOUT);
                  Bytes& piece = pending_.front();
                  const uint32_t count = piece.size() < room ? uint32_t(piece.size()) : room;
                  std::memcpy(into, piece.data(), count);
                  piece.erase(piece.begin(), piece.begin() + count);
                  if (piece.empty()) pending_.pop_front();
                  *got = count;
                  return TcsResult(TCS_RESULT_OK);
              },
              [this](const uint8_t* at, uint32_t size) {
                  taken_.emplace_back(at, at + size);
                  return false;
              }) {}

    // Reads every piece, deciding after each read as the listener does.
    void feed(const std::vector<Bytes>& pieces) {
        for (const Bytes& piece : pieces) pending_.push_back(piece);
        while (!pending_.empty()) {
            readOnce();
            stream_.takeFrames();
            stream_.checkStall();
        }
    }
    // Reads every piece before deciding anything, as a listener that fell behind.
    void readAllThenDecide(const std::vector<Bytes>& pieces) {
        for (const Bytes& piece : pieces) pending_.push_back(piece);
        while (!pending_.empty()) readOnce();
        stream_.takeFrames();
    }

    const std::vector<Bytes>& taken() const { return taken_; }

private:
    void readOnce() {
        // Only a read with no room says the writer has gone here: the stream must never make one.
        if (stream_.fill(0) == EventStream::Fill::Closed) {
            ADD_FAILURE() << "a read was taken for the writer gone";
            stream_.clear();
        }
    }

    std::deque<Bytes> pending_;
    std::vector<Bytes> taken_;
    EventStream stream_;
};

class EventStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No frame here is given up for time: only what the bytes say decides.
        tovClientTestSetStallMs(3600000);
        detail::callbackAdd(CallbackKind::Event, kRegistered, kUserData);
        detail::callbackAdd(CallbackKind::Event, kRemoved, kUserData);
        detail::callbackRemove(CallbackKind::Event, kRemoved, kUserData);
    }
    void TearDown() override {
        detail::callbackRemove(CallbackKind::Event, kRegistered, kUserData);
        tovClientTestSetStallMs(0);
    }
};

// A dark image margin with one pixel of 34: ten words that read as the service's bare suspend.
Bytes darkMarginWithOnePixel34() {
    Bytes payload(400, 0);
    payload[200 + 4] = TOV_EVENT_SERVICE_SUSPENDED;
    return payload;
}

// A payload that ends in the header of an event for the registered callback, with its own handle.
Bytes endingInARegisteredHeader() {
    Bytes payload(30, 0x5A);
    const Bytes inner = frame(4, kRegistered, {}, 0xBAD);
    payload.insert(payload.end(), inner.begin(), inner.end());
    return payload;
}

TEST_F(EventStreamTest, FramesComeOutAsWrittenHoweverTheReadsCutThem) {
    const std::vector<Bytes> written = {
        frame(1, kRegistered, {'a'}),
        frame(5, kRemoved, darkMarginWithOnePixel34()),
        frame(6, 0x00007F00DEAD0000ull, darkMarginWithOnePixel34()),
        frame(9, kRegistered, endingInARegisteredHeader()),
        bareSuspend(),
        frame(17, kRegistered, Bytes(3000, 0x22)),
        frame(4, kRemoved, {}),
        frame(TOV_EVENT_SERVICE_RESUMED, 0, {}, 0),
        frame(8, kRegistered, {'z', 'z'}),
    };
    const Bytes stream = joined(written);
    // Every cut into two reads, and into three around every header of the stream.
    std::vector<std::vector<Bytes>> cuts;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        cuts.push_back({Bytes(stream.begin(), stream.begin() + long(cut)), Bytes(stream.begin() + long(cut), stream.end())});
    }
    size_t start = 0;
    for (const Bytes& one : written) {
        for (size_t first : {size_t(1), size_t(12), size_t(39)}) {
            for (size_t second : {size_t(41), size_t(45), one.size() - 1}) {
                const size_t a = start + first, b = start + second;
                if (b <= a || b >= stream.size()) continue;
                cuts.push_back({Bytes(stream.begin(), stream.begin() + long(a)),
                                Bytes(stream.begin() + long(a), stream.begin() + long(b)),
                                Bytes(stream.begin() + long(b), stream.end())});
            }
        }
        start += one.size();
    }
    for (const auto& pieces : cuts) {
        Feeder feeder;
        feeder.feed(pieces);
        ASSERT_EQ(feeder.taken(), written) << "first read " << pieces[0].size() << " of " << pieces.size();
    }
}

// The largest frames fill the buffer to the last byte, or leave less than a header behind them:
// the event written behind one in the same write arrives too.
TEST_F(EventStreamTest, AFrameNearTheLargestLeavesTheEventBehindItInTheSameWrite) {
    const Bytes small = frame(4, kRegistered, {'s'});
    for (uint32_t length : {1279960u, 1279961u, 1279980u, 1279999u, TOV_CHANNEL_PAYLOAD_MAX}) {
        SCOPED_TRACE(length);
        const std::vector<Bytes> written = {frame(5, kRegistered, Bytes(length, 0x11)), small};
        Feeder feeder;
        feeder.feed({joined(written), frame(8, kRegistered, {})});
        ASSERT_EQ(feeder.taken().size(), 3u);
        EXPECT_EQ(feeder.taken()[0], written[0]);
        EXPECT_EQ(feeder.taken()[1], small);
    }
}

// Payloads are never searched while the stream is in step; and a frame that proves itself once
// out of step is taken as it says as well: the headers its payload ends in are its own.
TEST_F(EventStreamTest, AFrameWhosePayloadEndsInHeadersIsTakenWhole) {
    const Bytes ten(10, 0x5A);
    const Bytes garbage(7, 0xA5);
    for (bool afterGarbage : {false, true}) {
        for (size_t behind : {size_t(1), size_t(2)}) {
            SCOPED_TRACE(std::string(afterGarbage ? "out of step, " : "in step, ") + std::to_string(behind));
            Bytes payload = ten;
            for (size_t i = 0; i < behind; ++i) {
                const Bytes inner = frame(4, kRegistered, {'e', uint8_t('0' + i)}, 0xBAD);
                payload.insert(payload.end(), inner.begin(), inner.end());
            }
            const Bytes outer = frame(1, kRegistered, payload);
            Feeder feeder;
            feeder.feed({afterGarbage ? joined({garbage, outer}) : outer});
            EXPECT_EQ(feeder.taken(), std::vector<Bytes>{outer});
        }
    }
}

// Out of step, an event for a callback just removed that came whole and ends where the next event
// begins is skipped by its length: its payload's words are not taken for the service's suspend.
TEST_F(EventStreamTest, OutOfStepAnEventForARemovedCallbackIsSkippedWhole) {
    const Bytes removed = frame(5, kRemoved, darkMarginWithOnePixel34());
    const Bytes mark = frame(8, kRegistered, {'m'});
    for (bool oneWrite : {true, false}) {
        SCOPED_TRACE(oneWrite ? "one write" : "a write each");
        Feeder feeder;
        const Bytes garbage(9, 0xA5);
        feeder.feed(oneWrite ? std::vector<Bytes>{joined({garbage, removed, mark})}
                             : std::vector<Bytes>{garbage, removed, mark});
        EXPECT_EQ(feeder.taken(), (std::vector<Bytes>{removed, mark}));
    }
}

// A read that ended with a whole frame lets it stand: stray bytes read after it, before the
// listener looked, neither hold it back nor make its payload searched.
TEST_F(EventStreamTest, AWholeFrameEndingWhereAReadEndedStandsWhateverIsReadAfterIt) {
    const Bytes whole = frame(9, kRegistered, endingInARegisteredHeader());
    const Bytes mark = frame(8, kRegistered, {'m'});
    Feeder feeder;
    feeder.readAllThenDecide({whole, Bytes(50, 0xA5)});
    EXPECT_EQ(feeder.taken(), std::vector<Bytes>{whole});
    feeder.feed({mark});
    EXPECT_EQ(feeder.taken(), (std::vector<Bytes>{whole, mark}));
}

}  // namespace
}  // namespace tov::client::testing
