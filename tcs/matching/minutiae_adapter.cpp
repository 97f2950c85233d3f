// Matcher 1 over the minutiae engine: extraction at 500 dpi, one-to-one verification, three-image
// enrolment that keeps the impression agreeing best with the other two, and the FAR threshold table.
// The scores it reports are on its own scale (minutiaeScore); the engine's threshold stays on the
// engine's.
#include "engines/minutiae/features.h"
#include "engines/minutiae/mnt_engine.h"
#include "platform/memory.h"
#include "tcs/matching/adapter_support.h"

#include <cstring>
#include <memory>

namespace {

// Resolution handed to MntExtract with every image, so pixel dimensions are read at 500 dpi.
constexpr int32_t kResolution = 500;
// Engine parameter id that matcherSetFAR writes with the threshold picked from FarTable.
constexpr uint32_t kParamThreshold = 200;
// Engine parameter id that matcherOpen sets to 256 on every open.
constexpr uint32_t kParamSpeed = 220;
// Engine parameter id read by mssMinutiaeOpen to fill idString.
constexpr uint32_t kParamName = 10;
// The engine writes a set without being told a capacity; its limits allow this many bytes.
constexpr uint32_t kFeatureCapacity = uint32_t(mnt::kMaxCompressedSize);
// Value probeFeatureSize holds while no probe is held: set at registration and by every freeProbe.
constexpr uint32_t kProbeSizeIdle = 10000;
// Enrolment images with fewer rows than this are skipped unless MSS_FLAG_SHORT_IMAGES is set.
constexpr uint32_t kMinEnrollRows = 200;
// Minimum data size of the finished enrolment template; newTemplate pads a smaller set up to it.
constexpr uint32_t kMinTemplateData = 1024;
constexpr uint32_t kMinBestAverage = 20;  // on matcher 1's scale, as the framework's choice of print

// One table row: the engine threshold and the rate it stands for, on the scale matcherSetFAR
// receives.
struct FarRow {
    uint32_t threshold;
    uint32_t rate;
};
// Rising threshold, falling rate; 699999 and 6999 and the doubled 8 and 6 are kept as stored.
constexpr FarRow FarTable[] = {
    {1, 810000000}, {2, 660000000}, {3, 530000000}, {4, 430000000}, {5, 350000000}, {6, 280000000},
    {7, 230000000}, {8, 190000000}, {9, 150000000}, {10, 120000000}, {11, 100000000}, {12, 80000000},
    {13, 70000000}, {14, 50000000}, {15, 40000000}, {17, 30000000}, {18, 20000000}, {21, 10000000},
    {23, 8000000},  {24, 7000000},  {25, 6000000},  {26, 5000000},  {27, 4000000},  {28, 3000000},
    {30, 2000000},  {32, 1000000},  {35, 800000},   {36, 699999},   {37, 600000},   {38, 500000},
    {39, 400000},   {40, 300000},   {42, 200000},   {45, 100000},   {48, 90000},    {49, 70000},
    {50, 60000},    {52, 50000},    {53, 40000},    {55, 30000},    {57, 20000},    {61, 10000},
    {70, 9000},     {83, 8000},     {98, 6999},     {115, 6000},    {135, 5000},    {159, 4000},
    {190, 3000},    {230, 2000},    {291, 1000},    {346, 899},     {360, 800},     {375, 699},
    {392, 600},     {412, 500},     {436, 400},     {466, 300},     {507, 200},     {568, 100},
    {623, 89},      {636, 80},      {652, 69},      {669, 60},      {689, 50},      {713, 40},
    {743, 30},      {784, 20},      {845, 10},      {900, 8},       {913, 8},       {928, 6},
    {945, 6},       {965, 5},       {990, 4},       {1020, 3},      {1060, 2},      {1122, 1},
    {1177, 0},
};
// Pins the row count at 79, so adding or dropping a row without updating this fails to compile.
static_assert(sizeof FarTable / sizeof FarTable[0] == 79);

// Walks the rows while the requested rate is at or below the row's rate and keeps the last
// threshold reached. For example, 75000 reaches {48,90000} and stops at {49,70000}, giving 48,
// while exactly 70000 gives 49. With the doubled 8, a rate of 8 passes both rows and gets 913.
uint32_t thresholdForRate(uint32_t rate) {
    // Any rate at or above the first row's maps straight to the lowest threshold.
    if (rate >= 810000000) return 1;
    // Zero maps to the last, strictest row.
    if (rate == 0) return 1177;
    uint32_t threshold = FarTable[0].threshold;
    for (const FarRow& row : FarTable) {
        if (rate > row.rate) break;
        threshold = row.threshold;
    }
    return threshold;
}

// Impressions collected by matcherAddImageToTemplate; count is how many of the three slots are
// filled. It lives in m->state, created by matcherOpen and released by matchClose.
struct EnrollStore {
    uint32_t count;
    EnrollTemplate* records[3];
};

// Null before matcherOpen or after matchClose; callers check before using it.
EnrollStore* storeOf(MatcherRecord* m) { return static_cast<EnrollStore*>(m->state); }

// A set the engine can read within the given bytes: the engine trusts the counts it finds, and a
// template from a file or another process may carry anything.
bool readable(const uint8_t* features, uint32_t size) {
    // A zero length from the engine's own parser means the bytes do not hold a set it can walk.
    return features != nullptr && size != 0 && mnt::CompressedFeaturesLength(features, size) != 0;
}

// Minutiae plus the singular-point count behind them.
uint32_t featuresWord(const uint8_t* data, uint32_t size) {
    // Byte 0 bit 0 selects 8 or 9 bytes per minutia, and bytes 5–6 hold a signed little-endian
    // minutia count. The byte after the records is a signed singular-point count. For example,
    // n=30 with the bit set puts that byte at 7+30*9=277. If it lies at or past size, or n is
    // negative, only n is returned.
    if (size < 7) return 0;
    const int32_t n = int16_t(uint16_t(data[5] | data[6] << 8));
    const uint32_t f = data[0] & 1;
    const int64_t at = 7 + int64_t(n) * (8 + f);
    if (n < 0 || at >= size) return uint32_t(n);
    return uint32_t(n + int8_t(data[at]));
}

// Extracts an image's features into out (kFeatureCapacity bytes). 0 or -103 count as success; the
// engine works on a copy because it overwrites the pixels.
int32_t extractFeatures(ImageRecord* image, uint8_t* out, uint32_t* outSize) {
    // No pixel buffer is reported as a bad image size, before any allocation.
    const uint8_t* pixels = mss::imagePixels(image);
    if (pixels == nullptr) return MNT_BAD_IMAGE_SIZE;
    // One byte per pixel: the copy is rows times columns bytes.
    const uint32_t count = image->rows * image->columns;
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[count]);
    if (!copy) return MNT_OUT_OF_MEMORY;
    std::memcpy(copy.get(), pixels, count);
    uint64_t size = 0;
    // Width goes first: columns, then rows.
    int32_t result = MntExtract(int32_t(image->columns), int32_t(image->rows), copy.get(), kResolution, out, &size,
                                nullptr);
    *outSize = size > kFeatureCapacity ? kFeatureCapacity : uint32_t(size);
    return result;
}

// Allocates and records the larger of size and roomFor but copies only size bytes. With 600 bytes
// and roomFor 1024, dataSize is 1024 and bytes 600 onward are not written here. Version 1 marks
// the template as the caller's to destroy. The features word is read from the unpadded bytes.
EnrollTemplate* newTemplate(const uint8_t* data, uint32_t size, uint32_t roomFor) {
    EnrollTemplate* templ = _tcsTemplateAlloc(roomFor > size ? roomFor : size);
    if (templ == nullptr) return nullptr;
    std::memcpy(templ->data, data, size);
    templ->dataSize = roomFor > size ? roomFor : size;
    templ->templateType = 1;
    templ->version = 1;
    templ->features = featuresWord(data, size);
    return templ;
}

// Destroys each filled slot, nulls all three and zeroes count, so a second call finds nothing to
// free.
void freeRecords(EnrollStore* store) {
    for (EnrollTemplate*& r : store->records) {
        if (r != nullptr) _tcsTemplateDestroy(r);
        r = nullptr;
    }
    store->count = 0;
}

// Returns the probe state to idle; matching calls it before each fresh extraction and afterwards
// unless MSS_FLAG_KEEP_PROBE is set.
void freeProbe(MatcherRecord* m) {
    palRealFree(m->probeFeatures);
    m->probeFeatures = nullptr;
    m->probeFeatureSize = kProbeSizeIdle;
}

// The store is created only on the first open; a repeated open keeps its records. The speed
// parameter is set on every call, and an engine refusal reports an error with the store left in
// place.
TcsResult matcherOpen(MatcherRecord* m) {
    if (m == nullptr) return TCS_RESULT_BAD_PARAM;
    if (m->state == nullptr) {
        auto* store = static_cast<EnrollStore*>(palRealMalloc(sizeof(EnrollStore)));
        if (store == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
        std::memset(store, 0, sizeof *store);
        m->state = store;
    }
    return MntSetParameter(kParamSpeed, 256, nullptr) == MNT_OK ? TCS_RESULT_OK : TCS_RESULT_ERROR;
}

// Enrolment records go first, then the store holding them, then any probe, leaving m->state null
// for storeOf.
TcsResult matchClose(MatcherRecord* m) {
    if (m == nullptr) return TCS_RESULT_BAD_PARAM;
    if (EnrollStore* store = storeOf(m)) freeRecords(store);
    palRealFree(m->state);
    m->state = nullptr;
    freeProbe(m);
    return TCS_RESULT_OK;
}

// The MatcherRecord is not consulted; the rate is turned into an engine threshold through
// FarTable.
TcsResult matcherSetFAR(MatcherRecord*, uint32_t rate) {
    return MntSetParameter(kParamThreshold, int32_t(thresholdForRate(rate)), nullptr) == MNT_OK ? TCS_RESULT_OK
                                                                                                : TCS_RESULT_ERROR;
}

// Version 0 marks a record still owned by the enrolment store (see matcherExportTemplate mode 0),
// so it is left for freeRecords.
TcsResult matcherDestroyEnrollTemplate(MatcherRecord*, EnrollTemplate* templ) {
    if (templ != nullptr && templ->version != 0) _tcsTemplateDestroy(templ);
    return TCS_RESULT_OK;
}

// The value is forwarded as a signed 32-bit number.
TcsResult matcherSetParameter(MatcherRecord*, uint32_t id, uint32_t value) {
    return MntSetParameter(id, int32_t(value), nullptr) == MNT_OK ? TCS_RESULT_OK : TCS_RESULT_ERROR;
}

// The buffer is zeroed first, so parameters shorter than 32 bits yield zero in the upper bytes of
// outValue.
TcsResult matcherGetParameter(MatcherRecord*, uint32_t id, uint32_t* outValue) {
    if (outValue == nullptr) return TCS_RESULT_NULL_POINTER;
    // Text and 64-bit parameters are written whole: read into room for the longest, keep 32 bits.
    alignas(8) uint8_t value[64] = {};
    if (MntGetParameter(id, value, nullptr) != MNT_OK) return TCS_RESULT_ERROR;
    std::memcpy(outValue, value, sizeof *outValue);
    return TCS_RESULT_OK;
}

// Closes only a record that still holds a store; the engine is finalized in every case.
TcsResult matcherShutdown(MatcherRecord* m) {
    if (m != nullptr && m->state != nullptr) matchClose(m);
    MntFinalize();
    return TCS_RESULT_OK;
}

// The zeroed work buffer is kFeatureCapacity bytes, since the engine is not told a limit.
// MNT_NO_FEATURES still succeeds when some bytes came back. The new template carries no userId or
// finger.
TcsResult matcherExtract(MatcherRecord*, ImageRecord* image, EnrollTemplate** outTemplate) {
    if (image == nullptr || outTemplate == nullptr) return TCS_RESULT_NULL_POINTER;
    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[kFeatureCapacity]());
    if (!work) return TCS_RESULT_OUT_OF_MEMORY;
    uint32_t size = 0;
    int32_t engine = extractFeatures(image, work.get(), &size);
    if ((engine != MNT_OK && engine != MNT_NO_FEATURES) || size == 0) return TCS_RESULT_ERROR;
    EnrollTemplate* templ = newTemplate(work.get(), size, 0);
    if (templ == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    *outTemplate = templ;
    return TCS_RESULT_OK;
}

// The result is zeroed first, so every failing path leaves status 0. Score, userId and finger are
// filled before the engine code is judged. Only MNT_OK sets status 1, MNT_NO_MATCH returns OK with
// status 0, and any other engine code returns an error with those fields already written.
TcsResult matcherMatch(MatcherRecord*, EnrollTemplate* a, EnrollTemplate* b, MatchResult* result) {
    if (a == nullptr || b == nullptr) return TCS_RESULT_NULL_POINTER;
    if (result == nullptr) return TCS_RESULT_NULL_POINTER;
    std::memset(result, 0, sizeof *result);
    if (!readable(a->data, a->dataSize) || !readable(b->data, b->dataSize)) return TCS_RESULT_ERROR;
    MntVerifyRecord record{};
    record.size = MNT_VERIFY_RECORD_SHORT;
    int32_t engine = MntVerify(a->data, b->data, &record, nullptr);
    result->score = mss::minutiaeScore(record.score);
    result->userId = b->userId;
    result->finger = b->finger;
    if (engine == MNT_OK) {
        result->index = 0;
        result->status = 1;
        return TCS_RESULT_OK;
    }
    return engine == MNT_NO_MATCH ? TCS_RESULT_OK : TCS_RESULT_ERROR;
}

// With MSS_FLAG_PROBE_READY set, the probe kept from an earlier call is reused and image may be
// null. Otherwise the image is extracted afresh, and the extraction code is ignored in favour of
// the readability check. MSS_FLAG_RELEASE_ONLY skips all matching and only reaches the probe
// release.
TcsResult matcherMatchImageToTemplates(MatcherRecord* m, ImageRecord* image, EnrollTemplate** templates,
                                       uint32_t count, uint32_t, MatchResult* result) {
    if (m == nullptr) return TCS_RESULT_BAD_PARAM;
    if ((m->controlFlags & MSS_FLAG_RELEASE_ONLY) == 0) {
        if (image == nullptr && (m->controlFlags & MSS_FLAG_PROBE_READY) == 0) return TCS_RESULT_NULL_POINTER;
        if (result == nullptr) return TCS_RESULT_NULL_POINTER;
        std::memset(result, 0, sizeof *result);
        // Extraction into a fresh kFeatureCapacity buffer; the old probe is dropped first so only
        // one is ever held.
        if ((m->controlFlags & MSS_FLAG_PROBE_READY) == 0) {
            freeProbe(m);
            auto* probe = static_cast<uint8_t*>(palRealMalloc(kFeatureCapacity));
            if (probe == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
            std::memset(probe, 0, kFeatureCapacity);
            m->probeFeatures = probe;
            uint32_t size = 0;
            extractFeatures(image, probe, &size);
            m->probeFeatureSize = size;
        }
        const auto* probe = static_cast<const uint8_t*>(m->probeFeatures);
        // Without probe features there is nothing to compare: no match.
        const bool probeOk = readable(probe, m->probeFeatureSize);
        // An unreadable probe leaves the loop unentered: status stays 0 and OK is returned.
        for (uint32_t i = 0; probeOk && i < count; ++i) {
            // With MSS_FLAG_SINGLE_TEMPLATE, the stored single template replaces templates[i] on
            // every pass. If templates[i] is null, no userId or finger is copied on a hit.
            const bool single = (m->controlFlags & MSS_FLAG_SINGLE_TEMPLATE) != 0;
            EnrollTemplate* entry = templates != nullptr ? templates[i] : nullptr;
            const uint8_t* candidate = single ? m->singleTemplateData : entry != nullptr ? entry->data : nullptr;
            const uint32_t size = single ? m->singleTemplateSize : entry != nullptr ? entry->dataSize : 0;
            // Unreadable or missing candidates are skipped without touching the result.
            if (!readable(candidate, size)) continue;
            MntVerifyRecord record{};
            record.size = MNT_VERIFY_RECORD_SHORT;
            int32_t engine = MntVerify(probe, candidate, &record, nullptr);
            // Score is overwritten on each comparison, so after a full miss it is the last
            // candidate's score.
            result->score = mss::minutiaeScore(record.score);
            // The first hit stops the search: index is that position, not the best-scoring one.
            if (engine == MNT_OK) {
                result->index = i;
                result->status = 1;
                if (entry != nullptr) {
                    result->userId = entry->userId;
                    result->finger = entry->finger;
                }
                break;
            }
            if (engine == MNT_NO_MATCH) result->status = 0;
        }
    }
    // Also reached under RELEASE_ONLY, so a caller holding a probe with KEEP_PROBE can release it
    // by calling with RELEASE_ONLY and KEEP_PROBE cleared.
    if ((m->controlFlags & MSS_FLAG_KEEP_PROBE) == 0) freeProbe(m);
    return TCS_RESULT_OK;
}

// Called once per impression. The first two store a record and return OK with outComplete 0, and
// the third picks the best of the three.
TcsResult matcherAddImageToTemplate(MatcherRecord* m, ImageRecord* image, EnrollTemplate** inOutTemplate,
                                    uint32_t* outComplete) {
    if (m == nullptr) return TCS_RESULT_BAD_PARAM;
    EnrollStore* store = storeOf(m);
    if (store == nullptr) return TCS_RESULT_MATCHER_OPEN_FAILED;
    // Records are released only once all three are in, and are kept for matcherExportTemplate when
    // MSS_FLAG_KEEP_ENROLL_RECORDS is set.
    auto cleanUp = [&] {
        if (store->count == 3 && (m->controlFlags & MSS_FLAG_KEEP_ENROLL_RECORDS) == 0) freeRecords(store);
    };
    if (m->controlFlags & MSS_FLAG_RELEASE_ONLY) {
        cleanUp();
        return TCS_RESULT_OK;
    }
    if (image == nullptr || inOutTemplate == nullptr || outComplete == nullptr) return TCS_RESULT_NULL_POINTER;
    // A short image returns OK without writing outComplete or adding a record.
    if ((m->controlFlags & MSS_FLAG_SHORT_IMAGES) == 0 && image->rows < kMinEnrollRows) return TCS_RESULT_OK;
    *outComplete = 0;
    // A store still full from a kept enrolment starts over rather than writing past its three places.
    if (store->count >= 3) freeRecords(store);

    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[kFeatureCapacity]());
    if (!work) return TCS_RESULT_OUT_OF_MEMORY;
    uint32_t size = 0;
    int32_t engine = extractFeatures(image, work.get(), &size);
    // On extraction failure the store is left as it was, so the impression can be retried.
    if ((engine != MNT_OK && engine != MNT_NO_FEATURES) || size == 0) return TCS_RESULT_ERROR;
    EnrollTemplate* record = newTemplate(work.get(), size, 0);
    if (record == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // Each record is tagged with the same magic as the finished template.
    std::memcpy(record->magic, "TTML", 4);
    store->records[store->count++] = record;
    if (store->count < 3) return TCS_RESULT_OK;

    // Each candidate against the two others; a failing pair rules the candidate out.
    uint32_t bestIndex = 0, bestAverage = 0, bestRank = 0;
    // Candidate 0 seeds the best even with rank 0. A later candidate replaces it only with a
    // strictly higher rank. Averages 100 and 101 both rank 99, so the earlier one stays, while 40
    // and 41 rank 39 and 40.
    for (uint32_t c = 0; c < 3; ++c) {
        uint32_t scores[2] = {};
        bool ok = true;
        uint32_t pair = 0;
        for (uint32_t other = 0; other < 3; ++other) {
            if (other == c) continue;
            MntVerifyRecord verify{};
            verify.size = MNT_VERIFY_RECORD_SHORT;
            int32_t r = MntVerify(store->records[c]->data, store->records[other]->data, &verify, nullptr);
            // Any engine code other than match or no-match zeroes this candidate's average and
            // rank.
            if (r != MNT_OK && r != MNT_NO_MATCH) ok = false;
            scores[pair++] = mss::minutiaeScore(verify.score);
        }
        uint32_t average = ok ? (scores[0] + scores[1]) / 2 : 0;
        uint32_t rank = ok ? average * 99 / 100 : 0;
        if (c == 0) {
            bestAverage = average;
            bestRank = rank;
        } else if (rank > bestRank) {
            bestIndex = c;
            bestAverage = average;
            bestRank = rank;
        }
    }
    TcsResult result;
    // The bar is applied to the chosen candidate's unscaled average.
    if (bestAverage >= kMinBestAverage) {
        EnrollTemplate* best = store->records[bestIndex];
        // The winner is copied and padded to kMinTemplateData bytes, so the store's record stays
        // separate from the returned template.
        EnrollTemplate* templ = newTemplate(best->data, best->dataSize, kMinTemplateData);
        if (templ == nullptr) {
            *inOutTemplate = nullptr;
            result = TCS_RESULT_OUT_OF_MEMORY;
        } else {
            std::memcpy(templ->magic, "TTML", 4);
            templ->enrollMark = 1;
            *inOutTemplate = templ;
            *outComplete = 1;
            result = TCS_RESULT_OK;
        }
    } else {
        *inOutTemplate = nullptr;
        // No impression agreed enough. The output is nulled and the three records are still
        // released by cleanUp.
        result = TCS_RESULT_MATCHER_ENROLL_FAILED;
    }
    cleanUp();
    return result;
}

TcsResult matcherGeneralize(MatcherRecord*, EnrollTemplate** templates, uint32_t count, EnrollTemplate** inOutTemplate,
                            uint32_t* outIndex) {
    // Exactly three inputs are accepted, and the output slot must be empty so nothing held there
    // is overwritten.
    if (count != 3 || templates == nullptr || inOutTemplate == nullptr || *inOutTemplate != nullptr)
        return TCS_RESULT_BAD_PARAM;
    const uint8_t* sets[3];
    for (uint32_t i = 0; i < 3; ++i) {
        if (templates[i] == nullptr || !readable(templates[i]->data, templates[i]->dataSize)) return TCS_RESULT_ERROR;
        sets[i] = templates[i]->data;
    }
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kFeatureCapacity]());
    if (!out) return TCS_RESULT_OUT_OF_MEMORY;
    uint64_t size = 0;
    // The engine returns the index of the impression it built on, or a negative code; anything
    // outside 0–2 is rejected.
    int32_t index = MntGeneralize(3, sets, out.get(), &size, nullptr);
    if (index < 0 || index > 2 || size == 0 || size > kFeatureCapacity) return TCS_RESULT_ERROR;
    // Sized exactly to the generalized set, with no padding and no features word. Type, userId and
    // finger come from the impression the engine chose.
    EnrollTemplate* templ = _tcsTemplateAlloc(uint32_t(size));
    if (templ == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    templ->version = 1;
    templ->dataSize = uint32_t(size);
    templ->templateType = templates[index]->templateType;
    templ->userId = templates[index]->userId;
    templ->finger = templates[index]->finger;
    std::memcpy(templ->data, out.get(), size);
    *inOutTemplate = templ;
    if (outIndex != nullptr) *outIndex = uint32_t(index);
    return TCS_RESULT_OK;
}

// Verdict 0 means extraction produced a template and 1 means it did not; the call itself reports
// OK after the null checks, and the template is discarded.
TcsResult matcherCheckQuality(MatcherRecord* m, ImageRecord* image, uint32_t* outVerdict) {
    if (image == nullptr || outVerdict == nullptr) return TCS_RESULT_NULL_POINTER;
    EnrollTemplate* templ = nullptr;
    TcsResult extracted = matcherExtract(m, image, &templ);
    if (templ != nullptr) _tcsTemplateDestroy(templ);
    *outVerdict = extracted == TCS_RESULT_OK ? 0 : 1;
    return TCS_RESULT_OK;
}

TcsResult matcherExportTemplate(MatcherRecord* m, const void* data, uint32_t size, EnrollTemplate** outTemplate,
                                uint32_t* outSize, uint32_t mode, uint32_t index) {
    if (m == nullptr || outTemplate == nullptr) return TCS_RESULT_NULL_POINTER;
    // Mode 0 hands out the store's own record, so the pointer is void once freeRecords runs. Index
    // must name a filled slot from 0 to 2.
    if (mode == 0) {
        EnrollStore* store = storeOf(m);
        if (store == nullptr || index > 2 || store->records[index] == nullptr) return TCS_RESULT_BAD_PARAM;
        EnrollTemplate* kept = store->records[index];
        kept->version = 0;  // still the store's: DestroyEnrollTemplate leaves it
        *outTemplate = kept;
        if (outSize != nullptr) *outSize = kept->dataSize;
    } else if (mode == 2) {
        // Mode 2 copies the caller's bytes into a new template owned by the caller. Other modes
        // return OK without writing outTemplate.
        if (data == nullptr) return TCS_RESULT_NULL_POINTER;
        EnrollTemplate* templ = _tcsTemplateAlloc(size);
        if (templ == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
        std::memcpy(templ->data, data, size);
        templ->version = 1;
        templ->dataSize = size;
        *outTemplate = templ;
        if (outSize != nullptr) *outSize = size;
    }
    return TCS_RESULT_OK;
}

}  // namespace

// Registration starts the engine and fills the function table; matcherOpen must still run before
// enrolment, because the store is created there.
extern "C" TcsResult mssMinutiaeOpen(MatcherRecord* m) {
    if (m == nullptr) return TCS_RESULT_BAD_PARAM;
    MntInitialize();
    char name[64] = {};
    // A null buffer asks for the name length; the name is fetched only if it fits the 64-byte
    // buffer with its terminator.
    int32_t length = MntGetParameter(kParamName, nullptr, nullptr);
    if (length > 0 && length < int32_t(sizeof name)) MntGetParameter(kParamName, name, nullptr);
    std::memset(m->idString, 0, sizeof m->idString);
    // At most one byte short of idString is copied, leaving it terminated by the memset above.
    std::memcpy(m->idString, name, strnlen(name, sizeof m->idString - 1));
    m->id = MSS_MATCHER_MINUTIAE;
    m->templateType = 1;
    m->controlFlags = 0;
    m->probeFeatureSize = kProbeSizeIdle;
    m->Open = matcherOpen;
    m->Close = matchClose;
    m->SetFAR = matcherSetFAR;
    m->DestroyEnrollTemplate = matcherDestroyEnrollTemplate;
    m->AddImageToTemplate = matcherAddImageToTemplate;
    m->MatchImageToTemplates = matcherMatchImageToTemplates;
    // No extended matching entry; that slot is left null.
    m->MatchImageToTemplatesExt = nullptr;
    m->SetParameter = matcherSetParameter;
    m->GetParameter = matcherGetParameter;
    m->Shutdown = matcherShutdown;
    m->Extract = matcherExtract;
    m->Match = matcherMatch;
    m->Generalize = matcherGeneralize;
    m->CheckQuality = matcherCheckQuality;
    m->ExportTemplate = matcherExportTemplate;
    return TCS_RESULT_OK;
}
