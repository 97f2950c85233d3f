// Fuzz target: any stream the service can write, with events for callbacks registered, just removed
// or never known, payloads holding header-looking words and sizes up to and around the buffer's, as
// the pipe hands it over: reads that end where a write ended, or inside a write longer than the
// FIFO's atomic size where the kernel cut it (the pipe full), or where the reader's room ran out;
// and at any of them a pause longer than the stall time, on a clock the target moves, the writer
// stopped or the listener not scheduled. Every frame written comes out of the stream, whole and in
// order, and nothing else does; among a broken peer's writes, the stream stays sound.
#include "apps/shared/detail/event_stream.h"

#include "apps/shared/client.h"
#include "apps/shared/detail/callbacks.h"

#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {
constexpr uint32_t kStallMs = 3000;
constexpr uint32_t kSliceMs = 100;  // the listener's look while nothing comes
}  // namespace

namespace tov::client::detail {
uint32_t stallMs() { return kStallMs; }
}  // namespace tov::client::detail

namespace {

using Bytes = std::vector<uint8_t>;
using tov::client::detail::CallbackKind;
using tov::client::detail::EventStream;

constexpr uint64_t kUserData = 0x00007F0055667780ull;
// Registered, registered, removed before the stream starts, never registered; none (only in payloads).
constexpr uint64_t kCallbacks[] = {0x00007F0011223340ull, 0x00007F0011223380ull, 0x00007F00999AAA00ull,
                                   0x00007F00DEAD0000ull, 0};
constexpr uint32_t kIds[] = {1, 2, 3, 4, 5, 9, 13, 14, 15, 17, 20, 32, 33, 34, 35, 50};
constexpr uint32_t kAtomicWrite = 4096;

// Every choice comes from a generator seeded with the whole input: each input is a whole scenario,
// however short, and every byte of it changes the scenario.
class Chooser {
public:
    Chooser(const uint8_t* data, size_t size) {
        std::seed_seq seed(data, data + size);
        random_.seed(seed);
    }
    template <typename T>
    T range(T low, T high) {
        return T(low + random_() % (uint64_t(high) - low + 1));
    }
    template <typename T>
    T any() { return T(random_()); }
    bool coin() { return random_() & 1; }
    // True once in `odds`.
    bool oneIn(uint32_t odds) { return random_() % odds == 0; }
    template <typename T, size_t N>
    T pick(const T (&values)[N]) { return values[random_() % N]; }
    template <typename T>
    T pick(std::initializer_list<T> values) { return values.begin()[random_() % values.size()]; }

private:
    std::mt19937_64 random_;
};

void put32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
void put64(uint8_t* at, uint64_t value) { std::memcpy(at, &value, 8); }

void header(uint8_t* at, uint32_t status, uint32_t id, uint32_t length, uint64_t handle, uint64_t callback,
            uint64_t userData) {
    put32(at, status);
    put32(at + 4, id);
    put32(at + 8, length);
    put32(at + 12, 0);
    put64(at + 16, handle);
    put64(at + 24, callback);
    put64(at + 32, userData);
}

uint32_t payloadLength(Chooser& in, uint32_t& largeLeft) {
    switch (in.range(0, 7)) {
    case 0: return 0;
    case 1: case 2: return in.range<uint32_t>(1, 120);
    // Longer than the FIFO's atomic size, which the kernel may cut.
    case 3: case 4: case 5: return in.range<uint32_t>(121, 20000);
    // Around the size the FIFO passes in one piece.
    case 6: return in.range<uint32_t>(kAtomicWrite - 100, kAtomicWrite);
    default:
        if (largeLeft == 0) return in.range<uint32_t>(1, 120);
        largeLeft -= 1;
        // Up to and around where the largest frame and the header behind it fill the buffer.
        return TOV_CHANNEL_PAYLOAD_MAX - in.range<uint32_t>(0, 100);
    }
}

// Words that read as headers: the service's bare events, and events for the callbacks in play, all
// within the payload.
void plantHeaders(Chooser& in, Bytes& payload) {
    const int count = in.range<int>(0, 4);
    for (int i = 0; i < count && payload.size() >= 40; ++i) {
        const bool atEnd = in.coin();
        const size_t at = atEnd ? payload.size() - 40 : in.range<size_t>(0, payload.size() - 40);
        const bool bare = in.coin();
        const uint32_t id = bare ? in.pick({31u, 34u, 35u}) : in.pick(kIds);
        const uint64_t callback = bare ? 0 : in.pick(kCallbacks);
        const uint32_t length = atEnd ? 0 : in.range<uint32_t>(0, uint32_t(payload.size() - at - 40));
        header(payload.data() + at, 0, id, length, bare ? 0 : 0xBAD, callback, bare ? 0 : kUserData);
    }
}

// The writes of the service, as the pipe hands them to the reader.
class Pipe {
public:
    Pipe(Chooser& in, const std::vector<Bytes>& writes) : in_(in), writes_(writes) {}

    bool drained() const { return next_ == writes_.size(); }

    // A read: what has come, up to room. It ends where a write ended (the pipe may have been full
    // there too), inside a write longer than the atomic size where the kernel cut it, or where the
    // room ran out.
    TcsResult read(uint8_t* into, uint32_t room, uint32_t* got, bool* mayBeCut) {
        if (room == 0) return TCS_RESULT_NULL_POINTER;
        if (drained()) return TCS_RESULT_TIMEOUT;
        uint32_t count = 0;
        bool cut = false;
        for (;;) {
            const Bytes& write = writes_[next_];
            uint32_t piece = uint32_t(write.size() - inWrite_);
            if (write.size() > kAtomicWrite && piece > 1 && in_.oneIn(3)) {
                piece = in_.range<uint32_t>(1, piece - 1);
                cut = true;
            }
            if (piece > room - count) {
                piece = room - count;
                cut = true;
            }
            std::memcpy(into + count, write.data() + inWrite_, piece);
            count += piece;
            inWrite_ += piece;
            if (inWrite_ == write.size()) {
                next_ += 1;
                inWrite_ = 0;
            }
            if (cut || drained() || count == room || in_.coin()) break;
        }
        *got = count;
        *mayBeCut = cut || in_.oneIn(4);
        return TCS_RESULT_OK;
    }

private:
    Chooser& in_;
    const std::vector<Bytes>& writes_;
    size_t next_ = 0;
    size_t inWrite_ = 0;
};

void report(const std::vector<Bytes>& written, const std::vector<Bytes>& taken) {
    std::fprintf(stderr, "written %zu frames, taken %zu\n", written.size(), taken.size());
    for (size_t i = 0; i < written.size() || i < taken.size(); ++i) {
        std::fprintf(stderr, "  %zu: written %zu id %u, taken %zu id %u\n", i,
                     i < written.size() ? written[i].size() : 0, i < written.size() ? written[i][4] : 0,
                     i < taken.size() ? taken[i].size() : 0, i < taken.size() ? taken[i][4] : 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool registered = [] {
        tov::client::detail::callbackAdd(CallbackKind::Event, kCallbacks[0], kUserData);
        tov::client::detail::callbackAdd(CallbackKind::Event, kCallbacks[1], kUserData);
        tov::client::detail::callbackAdd(CallbackKind::Completion, kCallbacks[1], kUserData);
        tov::client::detail::callbackAdd(CallbackKind::Event, kCallbacks[2], kUserData);
        tov::client::detail::callbackRemove(CallbackKind::Event, kCallbacks[2], kUserData);
        return true;
    }();
    (void)registered;
    Chooser in(data, size);

    // The frames, each one write of the service's.
    std::vector<Bytes> written;
    uint32_t largeLeft = 1;
    const int events = in.range<int>(1, 12);
    for (int i = 0; i < events; ++i) {
        const bool service = in.range<int>(0, 5) == 0;
        const uint32_t id = service ? in.pick({34u, 35u}) : in.pick(kIds);
        // The service's own events as it raises them, all words but the id zero; any other names a
        // callback, as only a callback can be registered.
        const uint64_t callback = service ? 0 : kCallbacks[in.range(0, 3)];
        const uint32_t length = service ? 0 : payloadLength(in, largeLeft);
        Bytes frame(40 + size_t(length), 0);
        header(frame.data(), service ? 0 : in.any<uint32_t>(), id, length, service ? 0 : 0x77, callback,
               service ? 0 : kUserData);
        if (length != 0) {
            const uint8_t fillByte = in.pick({uint8_t(0), uint8_t(0x22), in.any<uint8_t>()});
            std::memset(frame.data() + 40, fillByte, length);
            Bytes payload(frame.begin() + 40, frame.end());
            plantHeaders(in, payload);
            std::memcpy(frame.data() + 40, payload.data(), length);
        }
        written.push_back(std::move(frame));
    }

    // One input in four is not the service's: writes of a broken or hostile peer go among its events
    // (stray bytes, events that claim more or less than they carry), where only the stream's safety
    // is asked, and that it gets through them.
    std::vector<Bytes> writes = written;
    const bool broken = in.oneIn(4);
    for (int bad = broken ? in.range<int>(1, 3) : 0; bad > 0; --bad) {
        Bytes bytes;
        if (in.coin()) {
            bytes.resize(in.range<size_t>(1, 120));
            for (uint8_t& byte : bytes) byte = in.any<uint8_t>();
        } else {
            const uint32_t carried = in.range<uint32_t>(0, 60);
            bytes.assign(40 + size_t(carried), 0x5A);
            header(bytes.data(), 0, in.pick(kIds), in.range<uint32_t>(0, 6000), 0x77, in.pick(kCallbacks), kUserData);
        }
        writes.insert(writes.begin() + long(in.range<size_t>(0, writes.size())), std::move(bytes));
    }

    std::vector<Bytes> taken;
    Pipe pipe(in, writes);
    uint64_t now = 1000000;
    bool paused = false;  // nothing comes: the writer is stopped, or the listener not scheduled
    EventStream stream(
        [&](uint8_t* into, uint32_t room, uint32_t, uint32_t* got, bool* mayBeCut) -> TcsResult {
            if (paused) return TCS_RESULT_TIMEOUT;
            return pipe.read(into, room, got, mayBeCut);
        },
        [&](const uint8_t* at, uint32_t frame) {
            taken.emplace_back(at, at + frame);
            return false;
        },
        [&] { return now; });
    if (!stream.ready()) return 0;
    // The listener's loop: it takes what it can, looks at the stall, and reads; a pause past the stall
    // time may come after any read.
    auto look = [&] {
        stream.takeFrames();
        stream.checkStall();
    };
    auto fill = [&] {
        if (stream.fill(kSliceMs) == EventStream::Fill::Closed) {
            std::fprintf(stderr, "a read was taken for the writer gone\n");
            std::abort();
        }
    };
    while (!pipe.drained()) {
        fill();
        if (in.oneIn(3)) continue;  // read again before it looks
        look();
        if (in.oneIn(3)) {
            paused = true;
            const uint32_t pauseMs = kStallMs + in.range<uint32_t>(1, 3 * kStallMs);
            for (uint32_t passed = 0; passed < pauseMs; passed += kSliceMs) {
                now += kSliceMs;
                fill();
                look();
            }
            paused = false;
        }
    }
    // The last frame is whole and nothing follows it: it is taken at once.
    look();
    if (broken) return 0;
    if (taken != written) {
        report(written, taken);
        std::abort();
    }
    return 0;
}
