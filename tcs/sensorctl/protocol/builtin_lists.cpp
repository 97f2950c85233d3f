// Built-in configuration lookup: patch class and candidate rules with their tie-breaks, print
// configuration scoring, wake-on-event match.
#include "tcs/sensorctl/protocol/builtin_lists.h"

#include "platform/memory.h"

#include <cstring>
#include <initializer_list>

namespace scslists {
namespace {

// A descriptor word equal to SCS_CFG_ANY is a wildcard; any other word must equal the device's
// value exactly. For example, word 0xFFFF accepts every major, while word 4 accepts only major 4.
bool matches(uint32_t word, uint32_t value) { return word == SCS_CFG_ANY || word == value; }
// Linear membership test over a braced list; an empty list yields false.
bool variantIn(uint32_t v, std::initializer_list<uint32_t> set) {
    for (uint32_t s : set) {
        if (v == s) return true;
    }
    return false;
}

// The patch class the device runs; -1 means any class qualifies, -2 that none does.
int wantedClass(const DeviceView& d, uint32_t required) {
    // If either required patch-id bit 0x800 or 0x1000 is asked for, only a major-4 device of minor
    // 20 or more and variant 2 qualifies, and then with any class (-1). Every other device gets
    // -2, which makes findPatch return NULL.
    if ((required & (0x800 | 0x1000)) != 0) {
        return d.major == 4 && d.minor >= 20 && d.variant == 2 ? -1 : -2;
    }
    // Selkin devices are decided before the flags byte and the variant rules are looked at: major
    // 4 with any minor but 11 gets class 1, everything else class 0.
    if (d.selkin) return d.major == 4 && d.minor != 11 ? 1 : 0;
    const bool f = (d.flags & 0x02) != 0;
    // Any major-6 device gets class 2 for variants 2, 3, 6 and 7, and class 0 otherwise, whatever
    // its flags.
    if (d.major == 6) return variantIn(d.variant, {2, 3, 6, 7}) ? 2 : 0;
    if (d.major == 4) {
        // For example, variant 2 with flag bit 0x02 clear and minor 40 gets class 1. The same
        // device with minor 30 falls through, and the clear flag then gives class 0.
        if (d.variant == 2 && !f && (d.minor == 40 || d.minor == 60)) return 1;
        if (d.minor < 20 || !f) return 0;
        // A flagged major-4 device of minor 20 or more gets class 2 for the listed variants, and
        // class 1 for any other variant such as 5.
        return variantIn(d.variant, {2, 3, 4, 6, 7}) ? 2 : 1;
    }
    // Majors other than 4 and 6 always get class 0 unless they are selkin.
    return 0;
}

}  // namespace

// Walks the NULL-terminated list, keeping the candidate with the shortest image length (word 17).
// It returns NULL for a NULL list, for a class of -2, when nothing qualifies, or on a
// flex/trailing conflict.
const ConfigDescriptor* findPatch(const DeviceView& d, const void* const* list, uint32_t required, uint32_t selector,
                                  uint32_t excluded) {
    if (list == nullptr) return nullptr;
    const int wanted = wantedClass(d, required);
    if (wanted == -2) return nullptr;
    const ConfigDescriptor* best = nullptr;
    bool exactFlexSeen = false, trailingExactSeen = false;
    // The list must end with a NULL pointer; an empty list returns NULL.
    for (const void* const* entry = list; *entry != nullptr; ++entry) {
        const auto* p = static_cast<const ConfigDescriptor*>(*entry);
        const uint32_t* w = p->words;
        const uint32_t ids = w[SCS_PD_PATCH_IDS];
        // A candidate must match the ROM flag, version words, trailing value, flex id and
        // selector, carry every required patch-id bit and no excluded bit, and match the class
        // unless any class is allowed.
        const bool candidate = matches(w[SCS_PD_ROM], d.romFlag) && (ids & required) == required &&
                               (ids & excluded) == 0 && matches(w[SCS_PD_MAJOR], d.major) &&
                               matches(w[SCS_PD_MINOR], d.minor) && matches(w[SCS_PD_BUILD], d.build) &&
                               matches(w[SCS_PD_REVISION], d.revision) && matches(w[SCS_PD_TRAILING], d.trailing) &&
                               matches(w[SCS_PD_FLEX], d.flexId) && matches(w[SCS_PD_SELECTOR], selector) &&
                               (wanted == -1 || matches(w[SCS_PD_CLASS], uint32_t(wanted)));
        if (!candidate) continue;
        const bool exactFlex = w[SCS_PD_FLEX] == d.flexId;
        const bool trailingExact = w[SCS_PD_TRAILING] == d.trailing;
        // A module-specific patch and a firmware-specific one that disagree: no safe choice.
        if (exactFlex && !trailingExact && trailingExactSeen) return nullptr;
        // This is the mirror of the check above. A conflict is seen only when the second of the
        // two entries arrives, and an entry exact on both words never triggers it.
        if (!exactFlex && trailingExact && exactFlexSeen) return nullptr;
        // A strictly shorter image replaces the held best, so on equal lengths the earlier entry
        // stays.
        bool replace = best == nullptr || w[SCS_PD_LENGTH] < best->words[SCS_PD_LENGTH];
        if (best != nullptr && replace) {
            // The seen flags record exactness in any candidate, not only in best. For example,
            // take a wildcard-flex entry of length 50 as best, then an exact-flex entry of length
            // 100 (not shorter, so not taken, but it sets exactFlexSeen), then a wildcard entry of
            // length 30. The last one is blocked, so best stays the length-50 entry.
            if (!exactFlex && exactFlexSeen) replace = false;
            if (!trailingExact && trailingExactSeen) replace = false;
        }
        if (replace) best = p;
        // The flags are updated after the decision, so an entry's own exactness never blocks it
        // from replacing.
        exactFlexSeen = exactFlexSeen || exactFlex;
        trailingExactSeen = trailingExactSeen || trailingExact;
    }
    return best;
}

// Scores each qualifying print descriptor and hands the highest scorer to scsprint::copy. The
// out-pointer is set to NULL first, so a NULL list or no match still returns OK with NULL.
TcsResult findPrintConfig(const DeviceView& d, const PrintQuery& q, const void* const* list,
                          PrintConfiguration** out) {
    *out = nullptr;
    if (list == nullptr) return TCS_RESULT_OK;
    // Variants 3, 6 and 7 need bit 2 of the descriptor's mode mask; every other variant needs bit
    // 1.
    const uint32_t modeWanted = variantIn(d.variant, {3, 6, 7}) ? 2 : 1;
    const ConfigDescriptor* best = nullptr;
    int bestScore = -1;
    for (const void* const* entry = list; *entry != nullptr; ++entry) {
        const auto* p = static_cast<const ConfigDescriptor*>(*entry);
        const uint32_t* w = p->words;
        // A mode mask of 0 is read as 1, so such a descriptor serves only the variants that want
        // bit 1.
        const uint32_t mask = w[13] == 0 ? 1 : w[13];
        if (!matches(w[8], q.flexId) || !matches(w[4], d.major) || (mask & modeWanted) == 0) continue;
        // SO clock and swipe speed are checked only when the query has a nonzero flex id.
        if (q.flexId != 0 && (!matches(w[9], q.soClock) || !matches(w[10], q.swipeSpeed))) continue;
        const bool majorExact = w[4] == d.major;
        // Bit depth outweighs everything else: the highest tier scores 48 or 40, and the minor,
        // build and revision bonuses add at most 8+4+2=14. For example, exact depth, wildcard
        // major, exact minor and nothing else gives 40+8=48. That equals exact depth, exact major
        // and no other match (48).
        int score = w[14] == q.bitDepth ? (majorExact ? 48 : 40)
                    : w[14] == SCS_CFG_ANY ? (majorExact ? 32 : 24)
                                           : (majorExact ? 16 : 8);
        score += w[5] == d.minor ? 8 : w[5] == SCS_CFG_ANY ? 4 : 0;
        score += w[6] == d.build ? 4 : w[6] == SCS_CFG_ANY ? 2 : 0;
        score += w[7] == d.revision ? 2 : w[7] == SCS_CFG_ANY ? 1 : 0;
        // Only a strictly higher score replaces the held best, so among equal scores the first in
        // list order wins.
        if (score > bestScore) {
            bestScore = score;
            best = p;
        }
    }
    if (best == nullptr) return TCS_RESULT_OK;
    PrintConfiguration source{};
    // Descriptor words from index 4 onward fill the fields array, as many as it holds.
    std::memcpy(source.fields, best->words + 4, sizeof source.fields);
    source.blobLength = best->words[17];
    // The blob is the descriptor's own data; const is cast away only to fill the source record. A
    // NULL data pointer forces the blob length to 0.
    source.blob = static_cast<uint8_t*>(const_cast<void*>(best->data));
    if (source.blob == nullptr) source.blobLength = 0;
    // Any result other than OK from the copy is reported as TCS_RESULT_INVALID.
    return scsprint::copy(source, out) == TCS_RESULT_OK ? TCS_RESULT_OK : TCS_RESULT_INVALID;
}

bool printSettingsNamed(const void* const* list, uint32_t soClock, uint32_t swipeSpeed) {
    // A NULL list ends the loop at once and yields false.
    for (const void* const* entry = list; entry != nullptr && *entry != nullptr; ++entry) {
        const uint32_t* w = static_cast<const ConfigDescriptor*>(*entry)->words;
        // A descriptor for flex id 0 only is never asked about clock and speed.
        if (w[8] == 0) continue;
        // A zero argument skips its check. For example, soClock 0 and swipeSpeed 5 against a word
        // 10 of 0xFFFF returns true.
        if ((soClock == 0 || matches(w[9], soClock)) && (swipeSpeed == 0 || matches(w[10], swipeSpeed))) return true;
    }
    return false;
}

// Returns the first match in list order, not the best one; wildcards count as matches, so a fully
// wildcard entry placed early shadows every later one.
const ConfigDescriptor* findWoeConfig(const DeviceView& d, const void* const* list) {
    if (list == nullptr) return nullptr;
    for (const void* const* entry = list; *entry != nullptr; ++entry) {
        const auto* p = static_cast<const ConfigDescriptor*>(*entry);
        const uint32_t* w = p->words;
        if (matches(w[4], d.major) && matches(w[5], d.minor) && matches(w[6], d.build) &&
            matches(w[7], d.revision) && matches(w[8], d.flexId)) {
            return p;
        }
    }
    return nullptr;
}

}  // namespace scslists
