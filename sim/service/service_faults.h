// Faults of a service that answers at random: for each request, what goes wrong with its reply and
// which bad events go ahead of the events it raises. The same seed and the same requests give the
// same faults, so a soak run can be repeated.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace sim::service {

// A reply as it is to be written: payload bytes, the length its header states, and how it goes out.
struct FaultyReply {
    std::vector<uint8_t> payload;
    uint32_t lengthField = 0;
    bool otherThreadFirst = false;  // a reply addressed to another thread goes first
    bool twice = false;             // written a second time behind itself
    bool vanish = false;            // the reply channel is closed instead
    bool resumeAfter = false;       // it says 357: the service reports itself resumed right after
};

// A callback registered with the service, as events name it.
struct EventTarget {
    bool client = false;  // a client callback (client events), else a sensor's
    uint64_t handle = 0;
    uint64_t callback = 0;
    uint64_t userData = 0;
};

// One write of bad bytes on the event channel, after a pause.
struct BadWrite {
    std::vector<uint8_t> bytes;
    uint32_t pauseMs = 0;
};

class FaultPlan {
public:
    // replyPercent of the replies go wrong, and ahead of eventPercent of the requests' events go bad ones.
    FaultPlan(uint32_t seed, uint32_t replyPercent, uint32_t eventPercent);

    // What to send in place of the model's reply to a function (often the model's reply itself).
    FaultyReply reply(uint8_t function, const std::vector<uint8_t>& model);
    // Bad events to write ahead of a request's events, naming the targets given: whole event blocks,
    // and bytes that trickle in one at a time behind a block that claimed more than it carried.
    std::vector<BadWrite> eventsAhead(const std::vector<EventTarget>& targets);
    // Faults made so far, replies and events.
    uint64_t faults() const { return faults_; }

private:
    uint32_t below(uint32_t bound) { return bound == 0 ? 0 : uint32_t(rng_() % bound); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    std::vector<uint8_t> randomBytes(uint32_t count);
    std::vector<uint8_t> badPayloadFor(uint8_t function, const std::vector<uint8_t>& model);
    // Events whose payloads or pace a listener must not misread: words of a header inside a good
    // image, and a trickle behind an event that never completes.
    void streamFaults(const EventTarget& target, std::vector<BadWrite>& out);

    std::mt19937 rng_;
    std::mt19937 streamRng_;
    uint32_t replyPercent_;
    uint32_t eventPercent_;
    uint64_t faults_ = 0;
};

// A packed enroll template as the service's reply to function 68 carries it (behind result and pad),
// with a profile section of sectionSize bytes whose own size word is ownSize.
std::vector<uint8_t> packedTemplateWithProfile(uint32_t sectionSize, uint32_t ownSize);

}  // namespace sim::service
