// Faults of a service that answers at random: the menu of what a broken service's replies and events
// can get wrong, drawn from a seeded generator.
#include "sim/service/service_faults.h"

#include "sim/service/service_wire.h"

#include <cstring>

namespace sim::service {

namespace {

constexpr uint32_t kSuspended = 357;
constexpr uint32_t kArea = 32768;
constexpr uint32_t kPackedUser = 65552;
constexpr uint32_t kTemplateHeader = 52;

// Results a failing service gives: its own, the transport's, and words no call knows.
constexpr uint32_t kWrongResults[] = {1, 7, 17, 19, 22, 34, 54, 209, kSuspended, 500, 0xFFFFFFFFu};

enum ReplyFault : uint32_t {
    kWrongResult,
    kCutShort,
    kLonger,
    kClaimsMore,
    kClaimsLess,
    kRandomBytes,
    kOtherThreadFirst,
    kTwice,
    kVanish,
    kBadPayload,
};
// How often each is drawn, in the order above.
constexpr uint32_t kReplyWeights[] = {3, 2, 2, 1, 2, 2, 1, 1, 1, 3};

template <size_t N>
uint32_t weighted(uint32_t draw, const uint32_t (&weights)[N]) {
    for (uint32_t i = 0; i < N; ++i) {
        if (draw < weights[i]) return i;
        draw -= weights[i];
    }
    return N - 1;
}

template <size_t N>
constexpr uint32_t total(const uint32_t (&weights)[N]) {
    uint32_t sum = 0;
    for (uint32_t w : weights) sum += w;
    return sum;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t value : values) put32(out, value);
    return out;
}

bool readsData(uint8_t function) {
    switch (function) {
    case 29: case 39: case 47: case 85: case 86: case 92: return true;
    default: return false;
    }
}

bool readsValue(uint8_t function) {
    switch (function) {
    case 11: case 51: case 64: case 67: case 75: case 77: case 100: return true;
    default: return false;
    }
}

// Event ids that a bad event may carry: client events to client callbacks, the others to sensors'.
// Removal, arrival and readiness (1, 2, 3) and capture done (7) are left out: they put a framework's
// count of its sensors out of step and hold its set-up or capture in waits of a minute or more.
constexpr uint32_t kClientEvents[] = {4, 9, 21};
constexpr uint32_t kSensorEvents[] = {5, 6, 8, 11, 14, 15, 17, 20, 32, 33};
// The service's own events: the end, suspended and resumed.
constexpr uint32_t kServiceEvents[] = {31, 34, 35};
const std::vector<uint8_t> kResume = eventBlock(35, 0, 0, 0, 0, {});
// Faster than any stall time of the library's, so that a frame never pauses while they come.
constexpr uint32_t kTrickleMs = 5;

}  // namespace

std::vector<uint8_t> packedTemplateWithProfile(uint32_t sectionSize, uint32_t ownSize) {
    constexpr uint32_t kData = 10;
    const uint32_t length = kTemplateHeader + kData;
    std::vector<uint8_t> packed;
    put32(packed, length);
    packed.insert(packed.end(), {'T', 'T', 'M', 'L'});
    put32(packed, kData);
    put32(packed, 1);      // template type
    put32(packed, 0);      // user id
    put32(packed, 0);      // finger
    put32(packed, 1);      // version 1, no enrolment mark
    put32(packed, 0);      // features
    put64(packed, 0);      // no blob
    put32(packed, 0);      // blob size
    put32(packed, 0);      // reserved
    put64(packed, 4 + length);  // the profile section right behind the record
    for (uint32_t i = 0; i < kData; ++i) packed.push_back(uint8_t(0x30 + i));
    put32(packed, sectionSize);
    std::vector<uint8_t> profile(sectionSize, 0x55);
    if (sectionSize >= 4) std::memcpy(profile.data(), &ownSize, 4);
    packed.insert(packed.end(), profile.begin(), profile.end());
    std::vector<uint8_t> reply = words({0, 0});
    reply.insert(reply.end(), packed.begin(), packed.end());
    return reply;
}

FaultPlan::FaultPlan(uint32_t seed, uint32_t replyPercent, uint32_t eventPercent)
    : rng_(seed), streamRng_(seed ^ 0x5EA3u), replyPercent_(replyPercent), eventPercent_(eventPercent) {}

std::vector<uint8_t> FaultPlan::randomBytes(uint32_t count) {
    std::vector<uint8_t> out(count);
    for (uint8_t& byte : out) byte = uint8_t(rng_());
    return out;
}

std::vector<uint8_t> FaultPlan::badPayloadFor(uint8_t function, const std::vector<uint8_t>& model) {
    if (function == 52) return below(2) == 0 ? words({0, 7}) : words({0, 0, 0});
    if (function == 68) {
        switch (below(4)) {
        case 0: return packedTemplateWithProfile(16, 4096);  // the profile's own word runs past it
        case 1: return packedTemplateWithProfile(2, 2);      // no room for the word
        case 2: return packedTemplateWithProfile(0, 0);
        default: {
            std::vector<uint8_t> cut = packedTemplateWithProfile(16, 16);
            cut.resize(40);  // the record's length word claims more than came
            return cut;
        }
        }
    }
    if (readsData(function)) {
        std::vector<uint8_t> out = words({0, 100 + below(kArea)});
        std::vector<uint8_t> some = randomBytes(below(100));
        out.insert(out.end(), some.begin(), some.end());
        return out;
    }
    if (function == 89 || function == 96) {
        // More entries than the count call gave, or an entry whose length runs past the reply.
        std::vector<uint8_t> out = words({0, below(2) == 0 ? 1000u : 1u});
        if (function == 96) put32(out, 7);
        put32(out, 50 + below(kArea));
        std::vector<uint8_t> some = randomBytes(below(50));
        out.insert(out.end(), some.begin(), some.end());
        return out;
    }
    if (function == 90 || function == 95) return words({0, below(2) == 0 ? 0xFFFFFFFFu : 40u + below(1000)});
    if (function == 103) {
        std::vector<uint8_t> out = words({2 + below(100), 0});
        std::vector<uint8_t> some = randomBytes(below(kPackedUser / 2));
        out.insert(out.end(), some.begin(), some.end());
        return out;
    }
    if (readsValue(function)) return words({0});  // the value left out
    std::vector<uint8_t> out = model;
    if (out.size() < 4) out.resize(4);
    uint32_t wrong = kWrongResults[below(uint32_t(std::size(kWrongResults)))];
    std::memcpy(out.data(), &wrong, 4);
    return out;
}

FaultyReply FaultPlan::reply(uint8_t function, const std::vector<uint8_t>& model) {
    FaultyReply out;
    out.payload = model;
    out.lengthField = uint32_t(model.size());
    if (!chance(replyPercent_)) return out;
    faults_ += 1;
    switch (weighted(below(total(kReplyWeights)), kReplyWeights)) {
    case kWrongResult: {
        uint32_t wrong = kWrongResults[below(uint32_t(std::size(kWrongResults)))];
        if (out.payload.size() < 4) out.payload.resize(4);
        std::memcpy(out.payload.data(), &wrong, 4);
        break;
    }
    case kCutShort:
        out.payload.resize(below(uint32_t(model.size())));
        break;
    case kLonger: {
        std::vector<uint8_t> extra = randomBytes(1 + below(64));
        out.payload.insert(out.payload.end(), extra.begin(), extra.end());
        break;
    }
    case kClaimsMore:
        out.lengthField = uint32_t(model.size()) + 1 + below(2000);
        return out;
    case kClaimsLess:
        out.lengthField = below(uint32_t(model.size()));
        return out;
    case kRandomBytes:
        out.payload = randomBytes(below(256));
        break;
    case kOtherThreadFirst:
        out.otherThreadFirst = true;
        break;
    case kTwice:
        out.twice = true;
        break;
    case kVanish:
        out.vanish = true;
        break;
    default:
        out.payload = badPayloadFor(function, model);
        break;
    }
    out.lengthField = uint32_t(out.payload.size());
    // A service that says it is suspended resumes: a caller that waits for that is not left waiting.
    uint32_t result = 0;
    if (out.payload.size() >= 4) std::memcpy(&result, out.payload.data(), 4);
    out.resumeAfter = result == kSuspended || (function == 52 && out.payload.size() >= 8 && out.payload[4] != 0);
    return out;
}

std::vector<BadWrite> FaultPlan::eventsAhead(const std::vector<EventTarget>& targets) {
    std::vector<BadWrite> out;
    if (!chance(eventPercent_)) return out;
    faults_ += 1;
    EventTarget target;
    if (!targets.empty()) target = targets[below(uint32_t(targets.size()))];
    switch (below(6)) {
    case 0: {
        // Claims more than it carries: what follows would be read as the rest of its payload.
        std::vector<uint8_t> bytes = eventBlock(13, 0, target.handle, target.callback, target.userData,
                                                randomBytes(below(40)));
        const uint32_t claimed = uint32_t(bytes.size() - 40) + 1 + below(3000);
        std::memcpy(bytes.data() + 8, &claimed, 4);
        out.push_back({bytes});
        break;
    }
    case 1: {
        // Claims less: the rest of its payload stands where the next header should.
        std::vector<uint8_t> bytes = eventBlock(target.client ? 4 : 6, 0, target.handle, target.callback,
                                                target.userData, randomBytes(8 + below(60)));
        const uint32_t claimed = below(uint32_t(bytes.size() - 40));
        std::memcpy(bytes.data() + 8, &claimed, 4);
        out.push_back({bytes});
        break;
    }
    case 2:
        out.push_back({eventBlock(31, 0, 0, 0, 0, {})});  // the end event, though no goodbye was sent
        break;
    case 3:
        out.push_back({randomBytes(1 + below(120))});
        break;
    case 4: {
        const uint32_t id = target.client ? kClientEvents[below(uint32_t(std::size(kClientEvents)))]
                                          : kSensorEvents[below(uint32_t(std::size(kSensorEvents)))];
        std::vector<uint8_t> payload;
        if (id == 14) {
            // One identified user whose area lengths run past their areas, or cut short.
            payload = randomBytes(below(2) == 0 ? kPackedUser : below(kPackedUser));
            if (payload.size() >= 8) std::memcpy(payload.data() + 4, "\xff\xff\x00\x00", 4);
        } else if (id == 15) {
            payload = words({1000 + below(1000)});
            std::vector<uint8_t> some = randomBytes(below(3000));
            payload.insert(payload.end(), some.begin(), some.end());
        } else {
            payload = randomBytes(below(300));  // for images: not a packed image, or one cut short
        }
        out.push_back({eventBlock(id, below(2) == 0 ? 0 : below(600), target.handle, target.callback,
                                  target.userData, payload)});
        break;
    }
    default:
        // Suspended and resumed at once: a caller that waits for the resume is not left waiting.
        out.push_back({eventBlock(34, 0, 0, 0, 0, {})});
        out.push_back({kResume});
        break;
    }
    streamFaults(target, out);
    return out;
}

void FaultPlan::streamFaults(const EventTarget& target, std::vector<BadWrite>& out) {
    // Drawn from a generator of their own, so that a seed still makes the faults it made before.
    if (streamRng_() % 4 != 0) return;
    faults_ += 1;
    if (streamRng_() % 2 == 0) {
        // A good image whose record reads, from its allocation size on, as the header of a service
        // event (quality 31, 34 or 35, a small swipe speed), with no callback or user data behind it.
        PackedImageFields fields;
        fields.quality = kServiceEvents[streamRng_() % std::size(kServiceEvents)];
        fields.swipeSpeed = streamRng_() % 9;
        fields.ppi = 0;
        out.push_back({eventBlock(5, 0, target.handle, target.callback, target.userData, packedImage(fields))});
        return;
    }
    // Suspended, then an event that claims more than it carries, the resume, and bytes that trickle
    // in behind them for longer than a frame may stall: the resume must not wait for them.
    out.push_back({eventBlock(34, 0, 0, 0, 0, {})});
    std::vector<uint8_t> slipped = eventBlock(13, 0, target.handle, target.callback, target.userData,
                                              std::vector<uint8_t>(10, uint8_t(streamRng_())));
    const uint32_t claimed = 200000;
    std::memcpy(slipped.data() + 8, &claimed, 4);
    slipped.insert(slipped.end(), kResume.begin(), kResume.end());
    out.push_back({slipped});
    for (uint32_t i = 10 + streamRng_() % 30; i > 0; --i) out.push_back({{uint8_t(streamRng_())}, kTrickleMs});
}

}  // namespace sim::service
