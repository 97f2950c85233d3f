// Event stream: the frames the service wrote come out whole and in order, however the reads cut
// them, whatever callback they name and whatever words their payloads hold.

#include "apps/shared/detail/event_stream.h"

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "apps/shared/detail/callbacks.h"
#include "apps/shared/pipes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <set>
#include <vector>

namespace tov::client::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using detail::CallbackKind;
using detail::EventStream;

constexpr uint64_t kRegistered = 0x00007F0011223340ull;
constexpr uint64_t kUserData = 0x00007F0055667780ull;
constexpr uint64_t kRemoved = 0x00007F00999AAA00ull;
constexpr uint32_t kStallMs = 3000;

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

// One read's worth of bytes as the pipe hands them over. `cut`: the read may have ended where the
// kernel cut a write (the pipe was full); otherwise it ended where one of the writer's writes did.
struct Piece {
    Bytes bytes;
    bool cut = false;
};

// Drives a stream as the listener does, from scripted reads, on a clock of its own: each piece is
// one read, handed over as the stream's room allows.
class Feeder {
public:
    Feeder()
        : stream_(
              [this](uint8_t* into, uint32_t room, uint32_t, uint32_t* got, bool* mayBeCut) {
                  if (room == 0) return TcsResult(TCS_RESULT_NULL_POINTER);  // as the FIFO read says
                  if (pending_.empty()) return TcsResult(TCS_RESULT_TIMEOUT);
                  Piece& piece = pending_.front();
                  const uint32_t count = piece.bytes.size() < room ? uint32_t(piece.bytes.size()) : room;
                  std::memcpy(into, piece.bytes.data(), count);
                  piece.bytes.erase(piece.bytes.begin(), piece.bytes.begin() + count);
                  *mayBeCut = piece.cut;
                  if (piece.bytes.empty()) pending_.pop_front();
                  *got = count;
                  return TcsResult(TCS_RESULT_OK);
              },
              [this](const uint8_t* at, uint32_t size) {
                  taken_.emplace_back(at, at + size);
                  return false;
              },
              [this] { return now_; }) {}

    // Reads every piece, deciding after each read as the listener does.
    void feed(const std::vector<Piece>& pieces) {
        for (const Piece& piece : pieces) pending_.push_back(piece);
        while (!pending_.empty()) {
            readOnce();
            stream_.takeFrames();
            stream_.checkStall();
        }
    }
    void feed(const std::vector<Bytes>& writes) {
        std::vector<Piece> pieces;
        for (const Bytes& write : writes) pieces.push_back(Piece{write, false});
        feed(pieces);
    }
    // Reads every piece before deciding anything, as a listener that fell behind.
    void readAllThenDecide(const std::vector<Bytes>& writes) {
        for (const Bytes& write : writes) pending_.push_back(Piece{write, false});
        while (!pending_.empty()) readOnce();
        stream_.takeFrames();
    }
    // Nothing comes for ms, looked at as the listener does, a slice at a time.
    void pause(uint32_t ms) {
        for (uint32_t passed = 0; passed < ms; passed += kSliceMs) {
            now_ += kSliceMs;
            readOnce();
            stream_.takeFrames();
            stream_.checkStall();
        }
    }

    const std::vector<Bytes>& taken() const { return taken_; }
    uint32_t buffered() const { return stream_.buffered(); }

private:
    static constexpr uint32_t kSliceMs = 100;

    void readOnce() {
        // Only a read with no room says the writer has gone here: the stream must never make one.
        if (stream_.fill(0) == EventStream::Fill::Closed) {
            ADD_FAILURE() << "a read was taken for the writer gone";
            stream_.clear();
        }
    }

    std::deque<Piece> pending_;
    std::vector<Bytes> taken_;
    uint64_t now_ = 1000000;
    EventStream stream_;
};

class EventStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The feeder's clock moves only when a test pauses.
        tovClientTestSetStallMs(kStallMs);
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
    std::set<size_t> frameEnds;
    size_t end = 0;
    for (const Bytes& one : written) frameEnds.insert(end += one.size());
    // Reads that end inside a frame end where the kernel may have cut it.
    auto piecesAt = [&](std::initializer_list<size_t> at) {
        std::vector<Piece> pieces;
        size_t from = 0;
        for (size_t to : at) {
            pieces.push_back(
                Piece{Bytes(stream.begin() + long(from), stream.begin() + long(to)), !frameEnds.count(to)});
            from = to;
        }
        pieces.push_back(Piece{Bytes(stream.begin() + long(from), stream.end()), false});
        return pieces;
    };
    // Every cut into two reads, and into three around every header of the stream.
    std::vector<std::vector<Piece>> cuts;
    for (size_t cut = 1; cut < stream.size(); ++cut) cuts.push_back(piecesAt({cut}));
    size_t start = 0;
    for (const Bytes& one : written) {
        for (size_t first : {size_t(1), size_t(12), size_t(39)}) {
            for (size_t second : {size_t(41), size_t(45), one.size() - 1}) {
                const size_t a = start + first, b = start + second;
                if (b <= a || b >= stream.size()) continue;
                cuts.push_back(piecesAt({a, b}));
            }
        }
        start += one.size();
    }
    for (const auto& pieces : cuts) {
        Feeder feeder;
        feeder.feed(pieces);
        ASSERT_EQ(feeder.taken(), written) << "first read " << pieces[0].bytes.size() << " of " << pieces.size();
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

// Bytes of a stream from..to, as one read.
Bytes slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + long(from), bytes.begin() + long(to));
}

// A payload of n bytes of fill holding the service's bare suspend at `at` (a dark image margin with
// one pixel of 34 reads as one).
Bytes payloadWithSuspendAt(size_t n, size_t at, uint8_t fill = 0) {
    Bytes payload(n, fill);
    const Bytes suspend = bareSuspend();
    std::copy(suspend.begin(), suspend.end(), payload.begin() + long(at));
    return payload;
}

// A payload of n bytes holding, at `at`, the header of an event for the registered callback whose
// length ends it `inner` bytes further on.
Bytes payloadWithHeaderAt(size_t n, size_t at, uint32_t inner) {
    Bytes payload(n, 0x5A);
    const Bytes header = frame(4, kRegistered, Bytes(inner, 0x3C), 0xBAD);
    std::copy(header.begin(), header.begin() + 40, payload.begin() + long(at));
    return payload;
}

// The first 1-39 bytes of an event's header came right behind a whole event, and the rest only after
// the stall time: the whole event is taken as it says and nothing inside it for an event, and the
// next comes whole once its rest is in, whether the kernel cut it there (a long write in a full pipe)
// or a write ended there. Without the pause, the same.
TEST_F(EventStreamTest, AWholeEventFollowedByPartOfTheNextHeaderStandsWhateverThePause) {
    const Bytes next = frame(9, kRegistered, Bytes(6000, 0x42));
    struct Row {
        const char* what;
        Bytes whole;
    };
    const Row rows[] = {
        {"a bare suspend inside", frame(5, kRegistered, darkMarginWithOnePixel34())},
        {"a bare suspend at its end", frame(5, kRegistered, payloadWithSuspendAt(300, 260))},
        {"a registered header inside", frame(6, kRegistered, payloadWithHeaderAt(400, 100, 50))},
        {"a registered header at its end", frame(9, kRegistered, endingInARegisteredHeader())},
        {"a bare suspend in an image the kernel cut", frame(5, kRegistered, payloadWithSuspendAt(9000, 8000))},
    };
    for (const Row& row : rows) {
        for (size_t part : {size_t(1), size_t(4), size_t(8), size_t(20), size_t(39)}) {
            for (bool cut : {true, false}) {
                SCOPED_TRACE(std::string(row.what) + ", " + std::to_string(part) + " header bytes, " +
                             (cut ? "cut" : "a write end"));
                const Bytes first = joined({row.whole, slice(next, 0, part)});
                const Bytes rest = slice(next, part, next.size());
                Feeder paused;
                paused.feed({Piece{first, cut}});
                paused.pause(kStallMs + 500);
                EXPECT_EQ(paused.taken(), std::vector<Bytes>{row.whole});
                paused.feed({Piece{rest, false}});
                EXPECT_EQ(paused.taken(), (std::vector<Bytes>{row.whole, next}));
                Feeder control;
                control.feed({Piece{first, cut}, Piece{rest, false}});
                EXPECT_EQ(control.taken(), (std::vector<Bytes>{row.whole, next}));
            }
        }
    }
}

// A frame longer than the FIFO's atomic size may be cut by the kernel anywhere a full pipe ends it,
// and its writer may then be stopped or not scheduled for a long time: it is waited for, however
// long, and nothing its payload holds is taken for an event, wherever the cut falls.
TEST_F(EventStreamTest, AFrameTheKernelCutIsWaitedForHoweverLongItsWriterPauses) {
    Bytes image = payloadWithSuspendAt(70000, 30000);
    const Bytes inner = payloadWithHeaderAt(200, 0, 0);  // a registered header of an empty event
    std::copy(inner.begin(), inner.begin() + 40, image.begin() + 50000);
    const Bytes suspendEnd = payloadWithSuspendAt(5000, 4960);
    const std::vector<Bytes> written = {
        frame(4, kRegistered, {'a'}),
        frame(5, kRegistered, image),
        frame(17, kRemoved, suspendEnd),
        bareSuspend(),
        frame(6, kRegistered, payloadWithHeaderAt(8192, 8000, 152)),
        frame(8, kRegistered, {'z'}),
    };
    const Bytes stream = joined(written);
    // Where each frame starts in the stream.
    std::vector<size_t> starts;
    size_t at = 0;
    for (const Bytes& one : written) {
        starts.push_back(at);
        at += one.size();
    }
    const std::vector<size_t> cuts = {
        starts[1] + 1,  starts[1] + 20, starts[1] + 39,     // inside the long frame's header
        starts[1] + 40 + 30000 + 40,                        // right behind the suspend in its payload
        starts[1] + 40 + 50000 + 40,                        // right behind the header in its payload
        starts[1] + 40 + 50000 + 17,                        // inside that header
        starts[2] + 40 + 4960, starts[2] + 40 + 5000 - 1,   // behind the suspend ending the next one
        starts[3],      starts[4],                          // where frames start
        starts[4] + 40 + 8000 + 40, starts[4] + 40 + 8152 + 40 - 1,
    };
    for (size_t cutAt : cuts) {
        for (bool oneCut : {true, false}) {
            SCOPED_TRACE(std::to_string(cutAt) + (oneCut ? ", cut once" : ", cut there and at every frame"));
            Feeder feeder;
            std::vector<Piece> pieces;
            size_t from = 0;
            for (size_t to : oneCut ? std::vector<size_t>{cutAt} : std::vector<size_t>{cutAt, starts[2], starts[5]}) {
                if (to <= from) continue;
                pieces.push_back(Piece{slice(stream, from, to), true});
                from = to;
            }
            for (const Piece& piece : pieces) {
                feeder.feed({piece});
                feeder.pause(10 * kStallMs);
            }
            feeder.feed({Piece{slice(stream, from, stream.size()), false}});
            ASSERT_EQ(feeder.taken(), written);
        }
    }
}

// The guess that stays: a writer writes each event in one write. Made wrong on purpose: a writer that
// writes an event's header, or a whole event and a few bytes of the next header, and then stops at
// that write end for longer than the stall time loses the event it stopped inside: its header is
// dropped and what comes of it later is read out of step. The event after it comes, and a whole
// event before it stands.
TEST_F(EventStreamTest, AWriterThatStopsInsideAnEventWhereAWriteEndedLosesThatEvent) {
    const Bytes before = frame(5, kRegistered, darkMarginWithOnePixel34());
    const Bytes stopped = frame(9, kRegistered, Bytes(100, 0x5A));
    const Bytes after = frame(8, kRegistered, {'n'});
    for (size_t part : {size_t(40), size_t(41), size_t(70)}) {
        SCOPED_TRACE(std::to_string(part) + " bytes of it, then the stall time");
        Feeder feeder;
        feeder.feed({slice(stopped, 0, part)});
        feeder.pause(kStallMs + 100);
        feeder.feed({slice(stopped, part, stopped.size()), after});
        EXPECT_EQ(feeder.taken(), std::vector<Bytes>{after});
    }
    for (size_t part : {size_t(1), size_t(20), size_t(39)}) {
        SCOPED_TRACE(std::to_string(part) + " header bytes behind a whole event, then twice the stall time");
        Feeder feeder;
        feeder.feed({joined({before, slice(stopped, 0, part)})});
        feeder.pause(2 * kStallMs + 100);
        feeder.feed({slice(stopped, part, stopped.size()), after});
        EXPECT_EQ(feeder.taken(), (std::vector<Bytes>{before, after}));
    }
}

// A broken or hostile writer's event that claims more than it carried, its writer stopped at a write
// end: given up after the stall time from its start, and the events it swallowed are taken, also
// while bytes keep trickling in behind it; read at a cut, nothing is given up for time.
TEST_F(EventStreamTest, AnEventThatClaimedMoreThanItSentIsGivenUpOnlyAtAWriteEnd) {
    Bytes slipped = frame(13, kRegistered, Bytes(10, 0x5A));
    const uint32_t claimed = 200000;
    std::memcpy(slipped.data() + 8, &claimed, 4);
    const Bytes resume = frame(TOV_EVENT_SERVICE_RESUMED, 0, {}, 0);
    const Bytes mark = frame(8, kRegistered, {'m'});
    {
        SCOPED_TRACE("a write end, bytes trickling behind");
        Feeder feeder;
        feeder.feed({joined({slipped, resume})});
        for (int i = 0; i < 40; ++i) {
            feeder.feed({Bytes{0xA5}});
            feeder.pause(100);
        }
        ASSERT_EQ(feeder.taken(), std::vector<Bytes>{resume});
        feeder.pause(kStallMs + 100);
        feeder.feed({mark});
        EXPECT_EQ(feeder.taken(), (std::vector<Bytes>{resume, mark}));
    }
    {
        SCOPED_TRACE("a cut");
        Feeder feeder;
        feeder.feed({Piece{joined({slipped, resume}), true}});
        feeder.pause(10 * kStallMs);
        EXPECT_TRUE(feeder.taken().empty());
        EXPECT_EQ(feeder.buffered(), slipped.size() + resume.size());
    }
}

// A header that claims more than any payload can be starts no event: it is passed over at once, however
// it came, and the event behind it is taken without a pause. (Taken as a header, a claim past the largest
// payload was waited for, for ever at a cut, and one near 4 GiB wrapped the frame's size to a few bytes,
// which were taken for an event.)
TEST_F(EventStreamTest, AHeaderClaimingMoreThanAnyPayloadStartsNoEventAndTheNextComesAtOnce) {
    const Bytes next = frame(8, kRegistered, {'n'});
    for (const uint32_t claimed : {TOV_CHANNEL_PAYLOAD_MAX + 1, 0x7FFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        Bytes header = frame(13, kRegistered, {});
        std::memcpy(header.data() + 8, &claimed, 4);
        struct Way {
            const char* what;
            std::vector<Piece> reads;
        };
        for (const Way& way : {Way{"one write", {Piece{joined({header, next})}}},
                               Way{"a write each", {Piece{header}, Piece{next}}},
                               Way{"cut by the kernel", {Piece{header, true}, Piece{next}}}}) {
            SCOPED_TRACE(std::to_string(claimed) + ", " + way.what);
            Feeder feeder;
            feeder.feed(way.reads);
            EXPECT_EQ(feeder.taken(), std::vector<Bytes>{next});
            EXPECT_EQ(feeder.buffered(), 0u);
        }
    }
}

// Out of step, after stray bytes, an event that claims more than it carries must not take the event
// behind it (a capture's completion, say) for its payload: not when it ends inside it, nor when it
// ends where it does and the two came in writes of their own.
TEST_F(EventStreamTest, OutOfStepAnEventThatClaimedMoreDoesNotSwallowTheEventBehindIt) {
    const Bytes garbage(7, 0xA5);
    const Bytes behind = frame(4, kRegistered, Bytes(30, 0x77));
    auto claiming = [&](uint32_t length) {
        Bytes bytes = frame(13, kRegistered, Bytes(10, 0x5A));
        std::memcpy(bytes.data() + 8, &length, 4);
        return bytes;
    };
    for (uint32_t into : {20u, 60u}) {
        SCOPED_TRACE(std::to_string(into) + " bytes into it, one write");
        Feeder feeder;
        feeder.feed({joined({garbage, claiming(10 + into), behind})});
        EXPECT_EQ(feeder.taken(), std::vector<Bytes>{behind});
    }
    const Bytes whole = claiming(uint32_t(10 + behind.size()));
    {
        SCOPED_TRACE("to its end, writes of their own, read before either was looked at");
        Feeder feeder;
        feeder.readAllThenDecide({joined({garbage, whole}), behind});
        EXPECT_EQ(feeder.taken(), std::vector<Bytes>{behind});
    }
    {
        SCOPED_TRACE("to its end, writes of their own, each looked at once read");
        Feeder feeder;
        feeder.feed({joined({garbage, whole}), behind});
        EXPECT_EQ(feeder.taken(), std::vector<Bytes>{behind});
    }
}

// A whole event followed by what may start an event is taken as it says, once the stall time has
// passed, unless an event of this process starts inside it and runs past its end to where the bytes
// end: then its length claimed more than it carried and that event is what it swallowed. The guess
// behind it, that no payload holds a header naming this process's callback and user data whose
// length runs past its event into the next one's header, made wrong on purpose: the event is lost,
// the one inside it taken, and the one the kernel cut behind it is read out of step.
TEST_F(EventStreamTest, AnEventRunningPastTheEndOfAWholeOneShowsItClaimedMore) {
    const Bytes behind = frame(4, kRegistered, Bytes(30, 0x77));
    Bytes claimed = frame(13, kRegistered, Bytes(10, 0x5A));
    const uint32_t length = uint32_t(10 + behind.size() - 3);
    std::memcpy(claimed.data() + 8, &length, 4);
    {
        SCOPED_TRACE("claims all but the last 3 bytes of the event behind it");
        Feeder feeder;
        feeder.feed({joined({claimed, behind})});
        EXPECT_TRUE(feeder.taken().empty());
        feeder.pause(kStallMs + 100);
        EXPECT_EQ(feeder.taken(), std::vector<Bytes>{behind});
    }
    {
        SCOPED_TRACE("the guess made wrong");
        const size_t part = 10;
        Bytes payload(200, 0x5A);
        const Bytes inner = frame(4, kRegistered, Bytes(part, 0), 0xBAD);
        std::copy(inner.begin(), inner.begin() + 40, payload.end() - 40);
        const Bytes whole = frame(6, kRegistered, payload);
        const Bytes next = frame(9, kRegistered, Bytes(6000, 0x42));
        const Bytes mark = frame(8, kRegistered, {'m'});
        Feeder feeder;
        feeder.feed({Piece{joined({whole, slice(next, 0, part)}), true}});
        feeder.pause(kStallMs + 100);
        const Bytes phantom = joined({slice(whole, whole.size() - 40, whole.size()), slice(next, 0, part)});
        EXPECT_EQ(feeder.taken(), std::vector<Bytes>{phantom});
        feeder.feed({slice(next, part, next.size()), mark});
        EXPECT_EQ(feeder.taken(), (std::vector<Bytes>{phantom, mark}));
    }
}

// The listener's reader on a real pipe. Sixteen events of a page less 40 bytes fill its sixteen pages,
// one each; a long event whose length is two pages and 20 bytes puts its first 20 bytes into the last
// page, and the kernel cuts its write there, the pipe being full. That read may have ended at a cut:
// however long the writer then stops, the long event is waited for and comes whole with the rest. A
// read of less than a full pipe ended where a write ended: an event that claimed more than it sent is
// given up there after the stall time, and the event it swallowed is taken.
TEST_F(EventStreamTest, OnAPipeAWriteTheKernelCutIsWaitedForAndAWriteEndIsSeen) {
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 40);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, int(16 * page)), int(16 * page));
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    PalPipe pipe{0, nullptr, ends[0]};
    uint64_t now = 1000000;
    std::vector<Bytes> taken;
    EventStream stream(
        detail::pipeReader(&pipe),
        [&](const uint8_t* at, uint32_t size) {
            taken.emplace_back(at, at + size);
            return false;
        },
        [&] { return now; });
    auto look = [&](uint32_t forMs) {
        for (uint32_t passed = 0; passed <= forMs; passed += 100) {
            ASSERT_NE(stream.fill(0), EventStream::Fill::Closed);
            stream.takeFrames();
            stream.checkStall();
            now += 100;
        }
    };
    std::vector<Bytes> written;
    for (int i = 0; i < 16; ++i) {
        written.push_back(frame(5, kRegistered, payloadWithSuspendAt(size_t(page) - 80, size_t(page) - 120)));
        ASSERT_EQ(write(ends[1], written.back().data(), written.back().size()), ssize_t(written.back().size()));
    }
    const size_t part = 20;
    written.push_back(frame(9, kRegistered, Bytes(size_t(2 * page) + part - 40, 0x42)));
    const Bytes& longOne = written.back();
    ASSERT_EQ(write(ends[1], longOne.data(), longOne.size()), ssize_t(part)) << "the kernel cut it elsewhere";
    look(10 * kStallMs);
    EXPECT_EQ(taken, std::vector<Bytes>(written.begin(), written.end() - 1));
    ASSERT_EQ(write(ends[1], longOne.data() + part, longOne.size() - part), ssize_t(longOne.size() - part));
    look(0);
    EXPECT_EQ(taken, written);

    Bytes slipped = frame(13, kRegistered, Bytes(10, 0x5A));
    const uint32_t claimed = 2000;
    std::memcpy(slipped.data() + 8, &claimed, 4);
    const Bytes resume = frame(TOV_EVENT_SERVICE_RESUMED, 0, {}, 0);
    const Bytes sent = joined({slipped, resume});
    ASSERT_EQ(write(ends[1], sent.data(), sent.size()), ssize_t(sent.size()));
    look(kStallMs + 100);
    EXPECT_EQ(taken.back(), resume);
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
}  // namespace tov::client::testing
