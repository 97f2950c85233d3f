// A matcher whose slots stop the matching service thread until the test lets them go on: a request
// held there outlasts its caller's wait, and the caller ends (and frees what it had) meanwhile.
#pragma once

#include "platform/test_seams.h"
#include "tcs/core.h"
#include "tcs/matching/mss.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace matchtest {

// One matcher at a time, which is closed before this goes. Each slot, once entered, waits for
// letGo(), then reads every byte of the image and templates it was given. The flag it waits on is
// relaxed: it orders nothing, so what the caller did meanwhile is unordered with those reads, as on a
// loaded machine, and ThreadSanitizer sees a read of what the caller freed as the race it is
// (AddressSanitizer sees it in any case).
class HeldSlots {
public:
    explicit HeldSlots(MatcherRecord* matcher) : own_(matcher->MatchImageToTemplates) {
        gHeld = this;
        matcher->CheckQuality = checkQuality;
        matcher->Extract = extract;
        matcher->AddImageToTemplate = addImage;
        matcher->Match = match;
        matcher->MatchImageToTemplates = matchImage;
        matcher->MatchImageToTemplatesExt = matchImageExt;
    }
    ~HeldSlots() {
        letGo();
        gHeld = nullptr;
    }
    HeldSlots(const HeldSlots&) = delete;
    HeldSlots& operator=(const HeldSlots&) = delete;

    // Slots entered so far; a held one stays entered until letGo().
    uint32_t entered() const { return entered_.load(); }
    // Slots that ran to their end.
    uint32_t ended() const { return ended_.load(); }
    // Waits (for a hang at most) until `count` slots were entered.
    bool waitUntilEntered(uint32_t count, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (entered() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Held slots go on, and later ones no longer stop.
    void letGo() { released_.store(true, std::memory_order_relaxed); }

private:
    static void hold() {
        gHeld->entered_.fetch_add(1);
        while (!gHeld->released_.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    static uint32_t read(const uint8_t* bytes, uint64_t size) {
        uint32_t sum = 0;
        for (uint64_t i = 0; bytes != nullptr && i < size; ++i) sum += bytes[i];
        return sum;
    }
    static uint32_t read(ImageRecord* image) {
        return image == nullptr ? 0 : read(tcsImagePixels(image), uint64_t(image->rows) * image->columns);
    }
    static uint32_t read(EnrollTemplate* templ) { return templ == nullptr ? 0 : read(templ->data, templ->dataSize); }
    static uint32_t read(EnrollTemplate** templates, uint32_t count) {
        uint32_t sum = 0;
        for (uint32_t i = 0; templates != nullptr && i < count; ++i) sum += read(templates[i]);
        return sum;
    }
    // Keeps the sums from being optimised away.
    static void keep(uint32_t sum) { gHeld->sum_.fetch_add(sum, std::memory_order_relaxed); }
    static TcsResult ended(TcsResult result) {
        gHeld->ended_.fetch_add(1);
        return result;
    }

    // The matching slot is matcher 1's own, which answers 0 for any template (one it cannot read is
    // passed over). The others answer for it, never failing: an item that fails takes one more visit
    // of the service, and a later item would then end before it.
    static TcsResult checkQuality(MatcherRecord*, ImageRecord* image, uint32_t* verdict) {
        hold();
        keep(read(image));
        *verdict = 1;
        return ended(TCS_RESULT_OK);
    }
    static TcsResult templateOf(ImageRecord* image, EnrollTemplate** out) {
        const uint8_t bytes[4] = {uint8_t(read(image)), 1, 2, 3};
        return _tcsTemplateCreate(out, bytes, sizeof bytes);
    }
    static TcsResult extract(MatcherRecord*, ImageRecord* image, EnrollTemplate** out) {
        hold();
        return ended(templateOf(image, out));
    }
    // A caller without a template gets one made.
    static TcsResult addImage(MatcherRecord*, ImageRecord* image, EnrollTemplate** templ, uint32_t* complete) {
        hold();
        keep(read(image) + read(*templ));
        *complete = 0;
        return ended(*templ == nullptr ? templateOf(image, templ) : TCS_RESULT_OK);
    }
    static TcsResult match(MatcherRecord*, EnrollTemplate* a, EnrollTemplate* b, MatchResult* result) {
        hold();
        keep(read(a) + read(b));
        result->status = 0;
        return ended(TCS_RESULT_OK);
    }
    static TcsResult matchImage(MatcherRecord* m, ImageRecord* image, EnrollTemplate** templates, uint32_t count,
                                uint32_t mode, MatchResult* result) {
        hold();
        keep(read(image) + read(templates, count));
        return ended(gHeld->own_(m, image, templates, count, mode, result));
    }
    // Every template compared, none matched.
    static TcsResult matchImageExt(MatcherRecord*, ImageRecord* image, EnrollTemplate** templates, uint32_t count,
                                   uint32_t* inOutResults, MatchResult** results) {
        hold();
        keep(read(image) + read(templates, count));
        for (uint32_t i = 0; i < *inOutResults; ++i) results[i]->index = i;
        return ended(TCS_RESULT_OK);
    }

    static inline HeldSlots* gHeld = nullptr;
    decltype(MatcherRecord::MatchImageToTemplates) own_;
    std::atomic<uint32_t> entered_{0};
    std::atomic<uint32_t> ended_{0};
    std::atomic<bool> released_{false};
    std::atomic<uint32_t> sum_{0};
};

}  // namespace matchtest
