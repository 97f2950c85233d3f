// Feature-set creation and extraction: record headers, result codes, normalisation, and minutiae
// found on public and synthetic prints.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engines/recognition/extraction.h"
#include "engines/recognition/objects.h"
#include "engines/recognition/recog.h"
#include "sim/finger/finger.h"
#include "tests/engines/recognition/engine_fixture.h"
#include "tests/engines/recognition/image_records.h"

namespace recogtest {
namespace {

namespace E = R::Embedded;

// Fixture on EngineTest, whose context_, log_ and keep() the tests use; create passes a whole
// record with its own size, and view reads the MatchData held by a feature-set handle.
class ExtractionTest : public EngineTest {
protected:
    // Purpose 7 and flags 0 are the defaults of every plain extraction here; the argument test
    // shows which other values are refused.
    RecogResult create(const std::vector<uint8_t>& record, uint32_t format, RecogHandle* out,
                       uint32_t purpose = 7, uint32_t flags = 0) {
        return RecogCreateFeatureSet(context_, record.data(), record.size(), format, purpose, flags, out);
    }
    // The reference points into the handle's object, so it is only used while that handle is still
    // kept.
    const R::MatchData& view(RecogHandle h) { return R::FromHandle<R::FpFtrSetObj>(h, false)->view; }
};


// Header failures expect kRejected; kTooFew means the header passed and extraction of the image
// found nothing.
constexpr RecogResult kRejected = RECOG_E_IMAGE_REJECTED;
constexpr RecogResult kTooFew = RECOG_E_TOO_FEW_FEATURES;

// A blank image passes every header rule and then yields no minutiae: a record whose headers are
// accepted gives 0x80048004, one that breaks a rule 0x85BA0022.
std::vector<uint8_t> blank(int width, int height) { return std::vector<uint8_t>(size_t(width) * height, 255); }

// One rendered 300x400 500 ppi print, made once for the whole binary.
const simfinger::Impression& print300x400() {
    // A function-local static, so the print is rendered once on first use; the finger and the
    // impression both use seed 3.
    static const simfinger::Impression im = [] {
        simfinger::ImpressionParams p;
        p.seed = 3;
        p.noise = 6;
        return simfinger::renderImpression(simfinger::makeMasterFinger(3), p, 300, 400, 500);
    }();
    return im;
}

// Each case changes one or two StandardFields from their defaults and checks the code; boundaries
// come in pairs, such as 800 columns accepted and 801 refused at 500 ppi, 750 rows accepted and
// 751 refused, scan resolutions 300 and 1000 accepted and 299 and 1001 refused.
TEST_F(ExtractionTest, StandardHeaderRules) {
    struct Case {
        const char* what;
        bool iso;
        StandardFields f;
        int width, height;
        RecogResult expected;
    };
    // Applies a generic lambda to a default StandardFields and returns it, so each case lists only
    // what differs from a valid record.
    auto with = [](auto change) {
        StandardFields f;
        change(f);
        return f;
    };
    // The per-cm cases pin the conversion: 197 × 2.54 = 500.38 is accepted as 500, while 118 ×
    // 2.54 = 299.72 counts as 299 and falls under the same floor as scan resolution 299.
    const std::vector<Case> cases = {
        {"valid ANSI", false, {}, 64, 64, kTooFew},
        {"valid ISO", true, {}, 64, 64, kTooFew},
        {"magic", false, with([](auto& f) { f.magic = "FIX"; }), 64, 64, kRejected},
        {"ISO magic", true, with([](auto& f) { f.magic = "FIR "; }), 64, 64, kRejected},
        {"record longer than buffer", false, with([](auto& f) { f.recordLengthDelta = 1; }), 64, 64, kRejected},
        {"record shorter than block + 36", false, with([](auto& f) { f.recordLengthDelta = -1; }), 64, 64, kRejected},
        {"ISO record shorter than block + 32", true, with([](auto& f) { f.recordLengthDelta = -1; }), 64, 64, kRejected},
        {"block shorter than pixels + 14", false, with([](auto& f) { f.blockLengthDelta = -1; }), 64, 64, kRejected},
        {"CBEFF owner 0", false, with([](auto& f) { f.cbeff = 0x00001234; }), 64, 64, kRejected},
        {"ISO has no CBEFF", true, with([](auto& f) { f.cbeff = 0; }), 64, 64, kTooFew},
        {"two fingers", false, with([](auto& f) { f.fingers = 2; }), 64, 64, kRejected},
        {"scale units 0", false, with([](auto& f) { f.units = 0; }), 64, 64, kRejected},
        {"scale units 3", false, with([](auto& f) { f.units = 3; }), 64, 64, kRejected},
        {"197 per cm is 500 per inch", false,
         with([](auto& f) { f.units = 2, f.scanResX = f.scanResY = f.imageResX = f.imageResY = 197; }), 64, 64, kTooFew},
        {"118 per cm is 299 per inch", false,
         with([](auto& f) { f.units = 2, f.scanResX = f.scanResY = f.imageResX = f.imageResY = 118; }), 64, 64, kRejected},
        {"scan resolution 299", false, with([](auto& f) { f.scanResX = 299; }), 64, 64, kRejected},
        {"scan resolution 1001", false, with([](auto& f) { f.scanResY = 1001; }), 64, 64, kRejected},
        {"scan resolutions 300 and 1000", false, with([](auto& f) { f.scanResX = 300, f.scanResY = 1000; }), 64, 64, kTooFew},
        {"image resolutions differ", false, with([](auto& f) { f.imageResY = 499; }), 64, 64, kRejected},
        {"image resolution 1001 both", false, with([](auto& f) { f.imageResX = f.imageResY = 1001; }), 64, 64, kRejected},
        {"depth 16", false, with([](auto& f) { f.depth = 16; }), 64, 64, kRejected},
        {"compressed", false, with([](auto& f) { f.compression = 1; }), 64, 64, kRejected},
        {"position 10", false, with([](auto& f) { f.position = 10; }), 64, 64, kTooFew},
        {"position 11", false, with([](auto& f) { f.position = 11; }), 64, 64, kRejected},
        {"two views", false, with([](auto& f) { f.views = 2; }), 64, 64, kRejected},
        {"view number 2", true, with([](auto& f) { f.viewNumber = 2; }), 64, 64, kRejected},
        {"800 across at 500", false, {}, 800, 32, kTooFew},
        {"801 across at 500", false, {}, 801, 32, kRejected},
        {"750 down at 500", true, {}, 32, 750, kTooFew},
        {"751 down at 500", true, {}, 32, 751, kRejected},
    };
    for (const Case& c : cases) {
        // Blank pixels keep extraction from finding anything, so only the header decides between
        // kRejected and kTooFew.
        const auto record = standardRecord(blank(c.width, c.height), c.width, c.height, c.iso, c.f);
        RecogHandle h = nullptr;
        EXPECT_EQ(create(record, c.iso ? RECOG_FORMAT_ISO_19794_4 : RECOG_FORMAT_ANSI_381, &h), c.expected) << c.what;
        // No handle is handed out on either failure code.
        EXPECT_EQ(h, nullptr) << c.what;
    }
    // Too short to hold the header: 49 bytes of ANSI, 45 of ISO.
    const auto ansi = standardRecord(blank(64, 64), 64, 64, false);
    const auto iso = standardRecord(blank(64, 64), 64, 64, true);
    RecogHandle h = nullptr;
    // The record's own length fields still name the full record; only the buffer length passed in
    // is cut.
    EXPECT_EQ(RecogCreateFeatureSet(context_, ansi.data(), 49, RECOG_FORMAT_ANSI_381, 7, 0, &h), kRejected);
    EXPECT_EQ(RecogCreateFeatureSet(context_, iso.data(), 45, RECOG_FORMAT_ISO_19794_4, 7, 0, &h), kRejected);
}

// Same scheme for the own image format: each resolution must lie in 300..1000 but the two may
// differ, and 112 header bytes come before the pixels.
TEST_F(ExtractionTest, OwnRecordHeaderRules) {
    struct Case {
        const char* what;
        OwnFields f;
        RecogResult expected;
    };
    std::vector<Case> cases = {
        {"valid", {}, kTooFew},
        {"record longer than buffer", {.lengthDelta = 1}, kRejected},
        {"record shorter than pixels + 112", {.lengthDelta = -1}, kRejected},
        {"horizontal resolution 299", {.resX = 299}, kRejected},
        {"vertical resolution 1001", {.resY = 1001}, kRejected},
        {"resolutions may differ", {.resX = 500, .resY = 400}, kTooFew},
    };
    // Each offset is passed to ownRecord as fieldOffset; offsets in this list must make the record
    // refused, those on the next line must not, which fixes which header bytes are compared with
    // set values.
    for (int offset : {4, 8, 12, 32, 36, 40, 56, 60, 80, 84, 92, 96, 100, 104})
        cases.push_back({"fixed field", {.fieldOffset = offset}, kRejected});
    for (int offset : {44, 48, 52, 88, 108}) cases.push_back({"unchecked field", {.fieldOffset = offset}, kTooFew});
    for (const Case& c : cases) {
        RecogHandle h = nullptr;
        // The offset is printed because all pushed cases share one of two labels.
        EXPECT_EQ(create(ownRecord(blank(64, 64), 64, 64, c.f), RECOG_FORMAT_OWN_IMAGE, &h), c.expected)
            << c.what << " " << c.f.fieldOffset;
    }
    const auto record = ownRecord(blank(64, 64), 64, 64);
    RecogHandle h = nullptr;
    // 111 bytes is one short of the 112-byte header that the pixels + 112 case implies.
    EXPECT_EQ(RecogCreateFeatureSet(context_, record.data(), 111, RECOG_FORMAT_OWN_IMAGE, 7, 0, &h), kRejected);
}

// Every call in the table must fail with RECOG_E_INVALID_ARG on both entry points without adding
// to log_.sizes, so the arguments are checked before any allocation.
TEST_F(ExtractionTest, ArgumentsAreCheckedBeforeAnythingIsAllocated) {
    const auto record = standardRecord(blank(64, 64), 64, 64, false);
    const size_t before = log_.sizes.size();
    RecogHandle h = nullptr;
    struct Case {
        const void* data;
        RecogHandle* out;
        uint32_t purpose, flags;
    };
    // Refused combinations: null data, null out, purpose 0, bit 31 with no other purpose bit,
    // purpose 8, 0x40000001, and purpose 1 with flags 3.
    for (const Case& c : std::initializer_list<Case>{{nullptr, &h, 7, 0},
                                                      {record.data(), nullptr, 7, 0},
                                                      {record.data(), &h, 0, 0},
                                                      {record.data(), &h, 0x80000000u, 0},
                                                      {record.data(), &h, 8, 0},
                                                      {record.data(), &h, 0x40000001u, 0},
                                                      {record.data(), &h, 1, 3}}) {
        EXPECT_EQ(RecogCreateFeatureSet(context_, c.data, record.size(), RECOG_FORMAT_ANSI_381, c.purpose, c.flags, c.out),
                  RECOG_E_INVALID_ARG)
            << c.purpose << " " << c.flags;
        // The in-place entry takes a writable buffer; the cast only meets its signature, as each
        // call is expected to fail before the record is used.
        EXPECT_EQ(RecogCreateFeatureSetInPlace(context_, const_cast<void*>(c.data), record.size(), RECOG_FORMAT_ANSI_381,
                                               c.purpose, c.flags, c.out),
                  RECOG_E_INVALID_ARG);
    }
    // None of the fourteen refused calls above added an allocation.
    EXPECT_EQ(log_.sizes.size(), before);
    EXPECT_EQ(create(record, 0x12345678u, &h), RECOG_E_INVALID_ARG);
    // A null context is reported as a handle error rather than an argument error.
    EXPECT_EQ(RecogCreateFeatureSet(nullptr, record.data(), record.size(), RECOG_FORMAT_ANSI_381, 7, 0, &h), RECOG_E_HANDLE);
    // Bit 31 with a use bit is accepted, and bit 0 alone is not combined with bit 1.
    EXPECT_EQ(create(record, RECOG_FORMAT_ANSI_381, &h, 0x80000001u, 1), kTooFew);
    EXPECT_EQ(h, nullptr);
}

// log_.failAt names the index in log_.sizes whose allocation is made to fail; as sizes keeps
// growing across calls, the index is recomputed from its current size, giving the first, second
// and third allocation of this call in turn.
TEST_F(ExtractionTest, FailedAllocationsLeakNothing) {
    const auto record = standardRecord(print300x400().image, 300, 400, false);
    for (int fail = 0; fail < 3; ++fail) {
        log_.failAt = int(log_.sizes.size()) + fail;  // job, feature set, handle
        RecogHandle h = nullptr;
        EXPECT_EQ(create(record, RECOG_FORMAT_ANSI_381, &h), RECOG_E_OUT_OF_MEMORY) << fail;
        EXPECT_EQ(h, nullptr);
        // Whichever of the three fails, the call reports out of memory and releases what it
        // already took, leaving only the fixture's two blocks.
        EXPECT_EQ(log_.live.size(), 2u) << "only the context and its handle stay";
    }
}

// An extraction makes exactly three allocations in the order job, feature set, handle and frees
// the job before returning; the in-place job is only 160 bytes because the record's buffer serves
// as the work area.
TEST_F(ExtractionTest, ThreeBlocksPerCallAndNoneInside) {
    auto record = standardRecord(print300x400().image, 300, 400, false);
    // The ordinary call runs first, since the in-place one writes over record.
    for (bool inPlace : {false, true}) {
        const size_t before = log_.sizes.size();
        RecogHandle h = nullptr;
        ASSERT_EQ(inPlace ? RecogCreateFeatureSetInPlace(context_, record.data(), record.size(), RECOG_FORMAT_ANSI_381, 7, 0, &h)
                          : create(record, RECOG_FORMAT_ANSI_381, &h),
                  RECOG_OK);
        keep(h);
        ASSERT_EQ(log_.sizes.size(), before + 3) << "job, feature set, handle";
        if (inPlace) {
            EXPECT_EQ(log_.sizes[before], 160u);
        } else {
            EXPECT_GT(log_.sizes[before], 128000u) << "the job carries the work area";
        }
        EXPECT_EQ(log_.sizes[before + 1], 1656u);
        // Two blocks stay live per kept feature set, its set and its handle: 2 + 2 = 4 after the
        // ordinary pass, 2 + 4 = 6 after the in-place one.
        EXPECT_EQ(log_.live.size(), 2u + 2 * (inPlace ? 2 : 1)) << "the job is gone again";
    }
}

TEST_F(ExtractionTest, SensorTypeCodes) {
    // The code is only kept with a feature set, so every case extracts: a 200x200 cut keeps it quick.
    std::vector<uint8_t> cut(200 * 200);
    // Copies rows 100..299 and columns 50..249 of the rendered print into the 200x200 cut.
    for (int y = 0; y < 200; ++y) memcpy(&cut[size_t(y) * 200], &print300x400().image[size_t(y + 100) * 300 + 50], 200);
    struct {
        std::vector<uint8_t> image;
    } im{cut};
    struct Case {
        uint32_t cbeff;
        uint16_t device;
        uint8_t code;
    };
    // CBEFF and device id pairs, each with the code expected in device[2]; several give 0.
    for (const Case& c : std::initializer_list<Case>{{0x0033FEAF, 0, 175},
                                                     {0x0033FE07, 0, 7},
                                                     {0x00120100, 0, 175},
                                                     {0x00120300, 0, 165},
                                                     {0x00120000, 0x5100, 175},
                                                     {0x00120000, 0x0300, 165},
                                                     {0x00120000, 0x0200, 0},
                                                     {0x00120200, 0x0100, 0},
                                                     {0x00420001, 0, 191},
                                                     {0x00990000, 0, 0}}) {
        // Only CBEFF and device id differ from a default ANSI record.
        StandardFields f;
        f.cbeff = c.cbeff;
        f.deviceId = c.device;
        RecogHandle h = nullptr;
        ASSERT_EQ(create(standardRecord(im.image, 200, 200, false, f), RECOG_FORMAT_ANSI_381, &h), RECOG_OK);
        EXPECT_EQ(view(keep(h)).device[2], c.code) << std::hex << c.cbeff;
    }
    RecogHandle h = nullptr;
    // An ISO record with default fields leaves device[2] at 0.
    ASSERT_EQ(create(standardRecord(im.image, 200, 200, true), RECOG_FORMAT_ISO_19794_4, &h), RECOG_OK);
    EXPECT_EQ(view(keep(h)).device[2], 0);

    struct Own {
        uint64_t primary, secondary;
        uint8_t code;
    };
    // Own-format records carry two 64-bit identifiers instead; whatever they hold, device[0] and
    // device[1] come out as 168 and 70.
    for (const Own& c : std::initializer_list<Own>{{0, 0x000008FF25030000, 191},
                                                   {0x000005BA00078111, 0x000008FF25030000, 5},
                                                   {0x000005BA00078112, 0, 0},
                                                   {0x000008FF25100000, 0x000003EE26000100, 9},
                                                   {0x000008FF57370000, 0, 197},
                                                   {0x000008FF57380000, 0, 0},
                                                   {0x00AB08FF00000000, 0, 191},
                                                   {0x00002E7B00010000, 0, 200},
                                                   {0, 0, 0}}) {
        OwnFields f;
        f.primary = c.primary;
        f.secondary = c.secondary;
        ASSERT_EQ(create(ownRecord(im.image, 200, 200, f), RECOG_FORMAT_OWN_IMAGE, &h), RECOG_OK);
        const R::MatchData& v = view(keep(h));
        EXPECT_EQ(v.device[2], c.code) << std::hex << c.primary;
        EXPECT_EQ(v.device[0], 168);
        EXPECT_EQ(v.device[1], 70);
    }
}

// Runs the driver alone on a blank image and reports the state normalisation left.
struct Normalised {
    RecogResult result;
    // After the call the base describes the work image, not the source: width, height, offsets,
    // resolution and block fields are the ones normalisation set.
    E::FeatureExtractionBase base;
};

// Fills a FeatureExtractionBase by hand and calls ExtractMinutia directly, skipping the record
// parsers, so sizes no header would pass can be tried; workSize defaults to the full work area.
Normalised normalise(int width, int height, uint16_t resolution, size_t workSize = R::kExtractionWorkArea,
                     uint32_t flags = 0) {
    // Static because the returned base keeps a pointer to these parameters.
    static R::FeatureExtractionImplParameters parameters;
    std::vector<uint8_t> source(size_t(width) * height, 255);
    // At least one byte so work.data() has storage even when workSize is 0; the size passed on is
    // still workSize.
    std::vector<uint8_t> work(std::max<size_t>(workSize, 1));
    Normalised n;
    n.base.pixels = source.data();
    n.base.width = uint64_t(width);
    n.base.height = uint64_t(height);
    n.base.pixelCount = uint64_t(width) * height;
    n.base.resolution = resolution;
    n.base.parameters = &parameters;
    R::MatchData out;
    n.result = n.base.ExtractMinutia(source.data(), work.data(), workSize, 7, flags, out);
    return n;
}

// At 500 ppi the image shrinks by 3:2, so 300x600 becomes 200x400; a work image is at most 256
// wide and 400 high, larger results being cropped to the middle, and uncropped images get offsets
// 1 and 6.
TEST(ExtractionDriver, WorkingSizeAndCrops) {
    struct Case {
        int width, height;
        uint16_t res;
        int workW, workH, xOffset, yOffset;
        uint16_t resField;
    };
    for (const Case& c : std::initializer_list<Case>{
             {300, 600, 500, 200, 400, 1, 6, 500},     // 400 is not over 400
             {300, 620, 500, 200, 400, 1, 12, 500},    // 412 rows cropped to the middle 600 source rows
             {600, 300, 500, 256, 200, 73, 6, 500},    // 400 columns cropped to the middle 384
             {300, 300, 1000, 96, 96, 1, 6, 500},      // bilinear, step 768
             {256, 400, 333, 256, 400, 1, 6, 555},     // copied unchanged
             {256, 300, 300, 256, 300, 1, 6, 500},     // copied, (300 * 5 + 1) / 3
             {258, 300, 333, 256, 300, 1, 6, 500},     // rows not whole blocks: resampled
             {400, 300, 600, 220, 164, 1, 6, 500},
         }) {
        const Normalised n = normalise(c.width, c.height, c.res);
        EXPECT_EQ(n.result, kTooFew) << c.width << "x" << c.height << "@" << c.res;
        EXPECT_EQ(int(n.base.width), c.workW) << c.width << "x" << c.height << "@" << c.res;
        EXPECT_EQ(int(n.base.height), c.workH) << c.width << "x" << c.height << "@" << c.res;
        EXPECT_EQ(n.base.xOffset, c.xOffset) << c.width << "x" << c.height << "@" << c.res;
        EXPECT_EQ(n.base.yOffset, c.yOffset) << c.width << "x" << c.height << "@" << c.res;
        EXPECT_EQ(n.base.resolution, c.resField) << c.width << "x" << c.height << "@" << c.res;
        // Blocks are 4 pixels wide: 256 columns give 64 blocks across, 200 give 50.
        EXPECT_EQ(n.base.blocksAcross, uint64_t(c.workW / 4));
    }
}

TEST(ExtractionDriver, ResultCodes) {
    // Width 0 is refused, yet a width or height of 31 passes the driver and only finds no
    // minutiae.
    EXPECT_EQ(normalise(0, 100, 500).result, RECOG_E_IMAGE_REJECTED);
    EXPECT_EQ(normalise(31, 100, 500).result, kTooFew);
    EXPECT_EQ(normalise(100, 31, 500).result, kTooFew);
    EXPECT_EQ(normalise(32, 32, 500).result, kTooFew);
    // 256x400 work image: 102400 pixels and 3 * 6400 map bytes.
    EXPECT_EQ(normalise(384, 600, 500, 121600).result, kTooFew);
    // One byte short of room for the pixels and maps stops the driver with RECOG_E_NOTHING_TO_DO
    // rather than a rejection.
    EXPECT_EQ(normalise(384, 600, 500, 121599).result, RECOG_E_NOTHING_TO_DO);
    // Enhancement needs 32 rows of room in front of the footprint: 256x200 needs 8192 + 51200 + 3200.
    EXPECT_EQ(normalise(384, 300, 500, 62592, RECOG_EXTRACT_FFT_ENHANCE).result, kTooFew);
    EXPECT_EQ(normalise(384, 300, 500, 62591, RECOG_EXTRACT_FFT_ENHANCE).result, kRejected);
    // Without enhancement the same 62591 bytes are enough: 256x200 needs only 51200 + 3 * 3200 =
    // 60800.
    EXPECT_EQ(normalise(384, 300, 500, 62591).result, kTooFew);
}

// The source starts 50 bytes into the work area, so the two overlap; at 361 ppi the driver refuses
// that with RECOG_E_OVERLAP, from 362 ppi it goes on and only finds no minutiae.
TEST(ExtractionDriver, SourceInsideTheWorkImageBelow362) {
    static R::FeatureExtractionImplParameters parameters;
    std::vector<uint8_t> work(R::kExtractionWorkArea, 255);
    for (uint16_t res : {361, 362}) {
        E::FeatureExtractionBase base;
        base.width = 100;
        base.height = 100;
        base.pixelCount = 10000;
        base.resolution = res;
        base.parameters = &parameters;
        R::MatchData out;
        const RecogResult r = base.ExtractMinutia(work.data() + 50, work.data(), work.size(), 7, 0, out);
        EXPECT_EQ(r, res < 362 ? RECOG_E_OVERLAP : kTooFew) << res;
    }
}

// The work image as normalisation leaves it: a work area with room for the maps but not for the
// enhancement's layout stops the pipeline right after resampling.
std::vector<uint8_t> workImage(const std::vector<uint8_t>& source, int width, int height, uint16_t res,
                               E::FeatureExtractionBase& base) {
    // Static because base keeps a pointer to these parameters after the function returns.
    static R::FeatureExtractionImplParameters parameters;
    base.width = uint64_t(width);
    base.height = uint64_t(height);
    base.pixelCount = source.size();
    base.resolution = res;
    base.parameters = &parameters;
    // The probe run uses a copy so base keeps the caller's settings for the second call;
    // afterwards probe holds the work image's pixelCount and blockCount.
    E::FeatureExtractionBase probe = base;
    std::vector<uint8_t> work(R::kExtractionWorkArea);
    R::MatchData out;
    probe.ExtractMinutia(source.data(), work.data(), work.size(), 7, 0, out);  // learns the sizes
    // Room for the work pixels and the three per-block maps, as in ResultCodes, but not for the 32
    // rows enhancement needs, so the second call is rejected after resampling has written the work
    // image.
    const size_t size = probe.pixelCount + 3 * probe.blockCount;
    EXPECT_EQ(base.ExtractMinutia(source.data(), work.data(), size, 7, RECOG_EXTRACT_FFT_ENHANCE, out),
              RECOG_E_IMAGE_REJECTED);
    // Keeps only the work image's pixels, row-major at base.width columns.
    work.resize(probe.pixelCount);
    return work;
}

TEST(ExtractionDriver, Resampling) {
    {  // 333 ppi with whole blocks: moved unchanged, the source untouched.
        std::vector<uint8_t> source(256 * 64);
        // i * 7 wraps at 256, a pattern in which any shift or reordering of pixels would show.
        for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7);
        const auto original = source;
        E::FeatureExtractionBase base;
        // Equal to the source while the source itself is unchanged: the pixels were copied into
        // the work area.
        EXPECT_EQ(workImage(source, 256, 64, 333, base), source);
        EXPECT_EQ(base.resolution, 555);
        EXPECT_EQ(source, original);
    }
    {  // 500 ppi: every 3x3 square gives the weighted 2x2 square.
        std::vector<uint8_t> source(96 * 96);
        // Each 3x3 tile holds 10..90: rows 10 20 30, 40 50 60 and 70 80 90.
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 96; ++x) source[size_t(y) * 96 + x] = uint8_t(10 * (3 * (y % 3) + x % 3 + 1));
        E::FeatureExtractionBase base;
        const auto work = workImage(source, 96, 96, 500, base);
        ASSERT_EQ(work.size(), 64u * 64);
        // Each tile becomes this 2x2 square, so the 96x96 source gives 64x64 repeating it.
        const uint8_t square[2][2] = {{22, 36}, {62, 75}};
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) ASSERT_EQ(work[size_t(y) * 64 + x], square[y % 2][x % 2]) << x << "," << y;
        EXPECT_EQ(base.resolution, 500);
    }
    {  // 1000 ppi: bilinear with a step of exactly 3 pixels.
        std::vector<uint8_t> source(240 * 96);
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 240; ++x) source[size_t(y) * 240 + x] = uint8_t(x + 2 * y);
        E::FeatureExtractionBase base;
        const auto work = workImage(source, 240, 96, 1000, base);
        ASSERT_EQ(base.width, 76u);
        ASSERT_EQ(base.height, 28u);
        // With a step of exactly 3 each work pixel lands on source pixel (3x, 3y), so it must
        // equal 3x + 6y; both sides wrap to 8 bits alike.
        for (int y = 0; y < 28; ++y)
            for (int x = 0; x < 76; ++x) ASSERT_EQ(work[size_t(y) * 76 + x], uint8_t(3 * x + 6 * y)) << x << "," << y;
    }
}

// A light finger's print: the rendered print faded to greys of about 240 with a spread of about
// 10, like the public set's faintest finger (230 and 8). The orientation step counts a block only
// when its measure (quadratic in the contrast) passes a fixed floor, and none does: the footprint
// stays empty, the area stays below the minimum and the print is refused as having too few
// features. The same pixels stretched to the full grey range pass every stage.
TEST(ExtractionDriver, FaintPrintIsRefusedUntilItsGreysAreStretched) {
    static R::FeatureExtractionImplParameters parameters;
    const std::vector<uint8_t>& print = print300x400().image;
    std::vector<uint8_t> faint(print.size());
    // Keeps one eighth of each pixel's darkness: 0 becomes 255 - 31 = 224 and 255 stays 255.
    for (size_t i = 0; i < print.size(); ++i) faint[i] = uint8_t(255 - (255 - print[i]) / 8);
    const auto [lo, hi] = std::minmax_element(faint.begin(), faint.end());
    std::vector<uint8_t> stretched(faint.size());
    // Maps the faint range linearly back onto 0..255: the darkest faint pixel becomes 0, the
    // lightest 255.
    for (size_t i = 0; i < faint.size(); ++i) stretched[i] = uint8_t((faint[i] - *lo) * 255 / (*hi - *lo));

    struct Stages {
        RecogResult result;
        int footprint;  // blocks
        uint32_t area;
        int minutiae;
    };
    // Runs the driver on 300x400 at 500 ppi with the full work area and records the result, the
    // footprint's block count, the covered area and the minutiae count.
    auto extract = [&](const std::vector<uint8_t>& pixels) {
        std::vector<uint8_t> work(R::kExtractionWorkArea);
        E::FeatureExtractionBase base;
        base.width = 300;
        base.height = 400;
        base.pixelCount = pixels.size();
        base.resolution = 500;
        base.parameters = &parameters;
        R::MatchData out;
        Stages s{base.ExtractMinutia(pixels.data(), work.data(), work.size(), 7, 0, out), 0, out.coverageArea,
                 out.count()};
        // Counts the footprint's nonzero blocks after the call.
        for (uint64_t b = 0; b < base.blockCount; ++b) s.footprint += base.footprint[b] != 0;
        return s;
    };
    const Stages dim = extract(faint);
    EXPECT_EQ(dim.footprint, 0);
    EXPECT_LT(dim.area, parameters.minimumArea);
    EXPECT_EQ(dim.result, kTooFew);
    const Stages full = extract(stretched);
    // The 200x264 work image has 50 x 66 = 3300 blocks; more than half must be in the footprint.
    EXPECT_GT(full.footprint, 50 * 66 / 2);  // of the 200x264 work image's blocks
    EXPECT_GE(full.area, parameters.minimumArea);
    EXPECT_GE(uint32_t(full.minutiae), parameters.minimumMinutiae);
    EXPECT_EQ(full.result, RECOG_OK);
}

TEST_F(ExtractionTest, NoMinutiaBelowWorkRow256) {
    // 384x600 at 500 ppi fills the 256x400 work image; rows past 256 give nothing.
    simfinger::ImpressionParams p;
    p.seed = 5;
    const auto im = simfinger::renderImpression(simfinger::makeMasterFinger(5), p, 384, 600, 500);
    RecogHandle h = nullptr;
    ASSERT_EQ(create(standardRecord(im.image, 384, 600, false), RECOG_FORMAT_ANSI_381, &h), RECOG_OK);
    const R::MatchData& v = view(keep(h));
    int lowest = 0;
    // y plus originY places each minutia in the whole image's feature units.
    for (int i = 0; i < v.count(); ++i) lowest = std::max<int>(lowest, v[i].y + v.originY);
    // Work row 256 plus the yOffset of 6, at 762 units per 500 work pixels: 262 * 762 / 500 = 399
    // in integer arithmetic.
    EXPECT_LE(lowest, (6 + 256) * 762 / 500);
    // 300 units is about 197 work rows, so minutiae must also come from far down the allowed rows.
    EXPECT_GT(lowest, 300) << "the rows above 256 do give minutiae";
}

// Angles use 256 units per turn: (10, 0) is 0, (0, 10) 64, (-10, 0) 128, (10, 10) 32, and (0, 0)
// gives 0; sin127 scales the sine to 127 over the same units, so 5 and 128 - 5 = 123 give 15 (127
// sin(5 · 2π / 256) ≈ 15.5) and 133 gives -15.
TEST(ExtractionPieces, Trigonometry) {
    struct Case {
        int32_t x, y;
        uint8_t angle;
    };
    for (const Case& c : std::initializer_list<Case>{
             {0, 0, 0}, {10, 0, 0}, {0, 10, 64}, {-10, 0, 128}, {0, -10, 192}, {10, 10, 32}, {-10, -10, 160}, {10, -10, 224}}) {
        EXPECT_EQ(E::atan2u8(c.x, c.y), c.angle) << c.x << "," << c.y;
    }
    EXPECT_EQ(E::sin127(64), 127);
    EXPECT_EQ(E::sin127(5), 15);
    EXPECT_EQ(E::sin127(123), 15);
    EXPECT_EQ(E::sin127(128 + 5), -15);
}

TEST(ExtractionPieces, DensityWeightsOfTheWorkedExample) {
    // (10,10) and (20,10) are 10 units apart: one neighbour each; (100,100) has none.
    R::MatchData v;
    // Only the first three slots count, and x and y are the only fields set.
    v.minutiae.count = 3;
    const int16_t xy[3][2] = {{10, 10}, {20, 10}, {100, 100}};
    for (int i = 0; i < 3; ++i) v[i].x = xy[i][0], v[i].y = xy[i][1];
    E::computeDensityWeights(v);
    // One neighbour lowers the weight to 53 from the 63 the isolated minutia keeps.
    EXPECT_EQ(v[0].weight, 53);
    EXPECT_EQ(v[1].weight, 53);
    EXPECT_EQ(v[2].weight, 63);
    EXPECT_TRUE(v.flags & R::kFlagWeightsComputed);
}

TEST(ExtractionPieces, FftBandPass) {
    int32_t re = 1000, im = -1000;
    E::fftEnhanceCoefficient(2, 1, re, im);  // 5: below the band
    EXPECT_EQ(re, 0);
    EXPECT_EQ(im, 0);
    re = 1000, im = -1000;
    E::fftEnhanceCoefficient(2, 2, re, im);  // 8: inside, amplified by its magnitude
    // Inside the band the result stays above one eighth of the input in magnitude, with its sign
    // kept.
    EXPECT_GT(re, 1000 / 8);
    EXPECT_LT(im, -1000 / 8);
    re = 1000, im = 0;
    E::fftEnhanceCoefficient(12, -5, re, im);  // 169: above
    EXPECT_EQ(re, 0);
}

TEST(ExtractionPieces, BlankImageHasNoOrientationNorFootprint) {
    // 64x64 is 16 x 16 = 256 blocks of 4 pixels; footprint and orientation start at 9 and {5, 5}
    // so the zeros show they were written.
    std::vector<uint8_t> image(64 * 64, 255), footprint(256, 9);
    std::vector<E::OriEntry> orientation(256, E::OriEntry{5, 5});
    E::orientation_map_and_footprint(64, 64 * 64, image.data(), true, orientation.data(), footprint.data());
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(footprint[i], 0) << i;
        EXPECT_EQ(orientation[i].re, 0) << i;
        EXPECT_EQ(orientation[i].im, 0) << i;
    }
}

TEST(ExtractionPieces, FlatPhaseImageHasNoMinutiae) {
    // A uniform phase of 127 with every footprint block set: nothing varies, and the list must
    // stay empty.
    std::vector<uint8_t> phase(128 * 128, 127), footprint(32 * 32, 1);
    R::MatchData view;
    // Best list over the view's slots, capped at kBestMinutiae.
    E::TopN best(view.minutiae.slots, R::kBestMinutiae);
    R::FeatureExtractionImplParameters parameters;
    E::extract_minutia(phase.data(), 128, 128 * 128, footprint.data(), best, parameters, true);
    EXPECT_EQ(best.size(), 0);
}

TEST(ExtractionPieces, BestListKeepsTheBest68) {
    R::MatchData view;
    E::TopN best(view.minutiae.slots, R::kBestMinutiae);
    // 69 equally confident candidates at x = 0, 3, ..., 204 for 68 places.
    for (int x = 0; x < 69; ++x) {
        R::Minutia m;
        m.x = int16_t(x * 3);
        m.y = 40;
        m.confidence = 90;
        best.offer(m);
    }
    R::Minutia worse;
    worse.confidence = 89;
    // Confidence 89 ranks below all 68 kept entries, so the size stays 68.
    best.offer(worse);
    R::Minutia weak;  // not better than the all-zero threshold entry
    weak.y = 1;
    // A second list of 4 starting at slot 70, clear of best's 68 slots.
    E::TopN empty(view.minutiae.slots + 70, 4);
    empty.offer(weak);
    EXPECT_EQ(empty.size(), 0);
    ASSERT_EQ(best.size(), 68);
    // Popping all 68 leaves the slots sorted best first: x = 0, 3, ..., 201, the candidate at 204
    // being the one dropped.
    for (int i = 68; i > 0; --i) best.pop();
    for (int i = 0; i < 68; ++i) EXPECT_EQ(view[i].x, i * 3) << "largest x dropped, order kept best first";
}

// Field by field: the record's padding byte is whatever the allocator left.
void expectSameView(const R::MatchData& a, const R::MatchData& b) {
    // Compares minutiae, coverage, derived fields, flags, purpose and device bytes one by one, so
    // padding between fields never takes part.
    EXPECT_EQ(memcmp(&a.minutiae, &b.minutiae, sizeof a.minutiae), 0);
    EXPECT_EQ(memcmp(a.coverage, b.coverage, sizeof a.coverage), 0);
    EXPECT_EQ(a.coverageArea, b.coverageArea);
    EXPECT_EQ(a.centreX, b.centreX);
    EXPECT_EQ(a.centreY, b.centreY);
    EXPECT_EQ(a.originX, b.originX);
    EXPECT_EQ(a.originY, b.originY);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.purpose, b.purpose);
    EXPECT_EQ(memcmp(a.device, b.device, sizeof a.device), 0);
}

// Ordinary extraction leaves the record as it was, in-place extraction uses its buffer as the work
// area, and both must give the same feature set at 500 ppi, with FFT enhancement and at 700 ppi.
TEST_F(ExtractionTest, InPlaceEqualsOrdinaryAt500) {
    auto record = standardRecord(print300x400().image, 300, 400, false);
    const auto original = record;
    RecogHandle ordinary = nullptr, inPlace = nullptr;
    ASSERT_EQ(create(record, RECOG_FORMAT_ANSI_381, &ordinary), RECOG_OK);
    EXPECT_EQ(record, original);
    ASSERT_EQ(RecogCreateFeatureSetInPlace(context_, record.data(), record.size(), RECOG_FORMAT_ANSI_381, 7, 0, &inPlace),
              RECOG_OK);
    EXPECT_NE(record, original) << "the buffer is the work area";
    expectSameView(view(keep(ordinary)), view(keep(inPlace)));

    // With enhancement too: its 32 rows of room come out of the record's buffer.
    auto enhanced = original;
    RecogHandle fftOrdinary = nullptr, fftInPlace = nullptr;
    ASSERT_EQ(create(enhanced, RECOG_FORMAT_ANSI_381, &fftOrdinary, 7, RECOG_EXTRACT_FFT_ENHANCE), RECOG_OK);
    ASSERT_EQ(RecogCreateFeatureSetInPlace(context_, enhanced.data(), enhanced.size(), RECOG_FORMAT_ANSI_381, 7,
                                           RECOG_EXTRACT_FFT_ENHANCE, &fftInPlace),
              RECOG_OK);
    expectSameView(view(keep(fftOrdinary)), view(keep(fftInPlace)));

    // In place, 333 ppi is refused.
    StandardFields f;
    f.scanResX = f.scanResY = f.imageResX = f.imageResY = 333;
    // 200x264 keeps whole 4-pixel blocks, the case the driver copies unchanged at 333 ppi; in
    // place it must be refused.
    auto low = standardRecord(blank(200, 264), 200, 264, false, f);
    RecogHandle h = nullptr;
    EXPECT_EQ(RecogCreateFeatureSetInPlace(context_, low.data(), low.size(), RECOG_FORMAT_ANSI_381, 7, 0, &h), kRejected);
    f.scanResX = f.scanResY = f.imageResX = f.imageResY = 700;
    auto high = standardRecord(print300x400().image, 300, 400, false, f);
    // The in-place call gets its own copy, so high stays the ordinary call's input.
    auto highCopy = high;
    RecogHandle a = nullptr, b = nullptr;
    ASSERT_EQ(create(high, RECOG_FORMAT_ANSI_381, &a), RECOG_OK);
    ASSERT_EQ(RecogCreateFeatureSetInPlace(context_, highCopy.data(), highCopy.size(), RECOG_FORMAT_ANSI_381, 7, 0, &b), RECOG_OK);
    expectSameView(view(keep(a)), view(keep(b)));  // the bilinear path in place
}

// The feature set as matching expects it: sorted, inside the frame, derived fields filled.
void expectWellFormed(const R::MatchData& v, uint32_t purpose) {
    // Between 4 minutiae and the 68 the best list keeps.
    ASSERT_GE(v.count(), 4);
    ASSERT_LE(v.count(), R::kBestMinutiae);
    EXPECT_GE(v.coverageArea, 11000u);
    // Only the low three purpose bits are stored.
    EXPECT_EQ(v.purpose, purpose & 7);
    EXPECT_TRUE(v.flags & R::kFlagWeightsComputed);
    int sumX = 0, sumY = 0;
    for (int i = 0; i < v.count(); ++i) {
        const R::Minutia& m = v[i];
        // Coordinates within 0..255 by 0..399, the largest work image.
        EXPECT_TRUE(m.x >= 0 && m.x <= 255 && m.y >= 0 && m.y <= 399) << i;
        EXPECT_GE(m.confidence, 80) << i;
        EXPECT_EQ(m.kind, m.kind2);
        // A nonzero kind exactly when confidence exceeds 105.
        EXPECT_EQ(m.kind != 0, m.confidence > 105) << i;
        EXPECT_GT(m.weight, 0);
        if (i > 0) {
            // Sorted by E::better, each entry ranked above the next.
            EXPECT_TRUE(E::better(v[i - 1], m)) << i;
        }
        sumX += m.x;
        sumY += m.y;
    }
    // Coverage: the area counts the set cells, and the cell under nearly every minutia is set.
    int cells = 0, covered = 0;
    // Each coverage row is a 32-bit mask of 8-unit cells, so each set bit stands for 8 x 8 = 64
    // units of area.
    for (uint32_t row : v.coverage) cells += __builtin_popcount(row);
    EXPECT_EQ(v.coverageArea, uint32_t(cells) * 64);
    for (int i = 0; i < v.count(); ++i) {
        // (x + 4) / 8 rounds to the nearest cell: x = 11 gives cell 1, x = 12 gives cell 2.
        const int c = (v[i].x + 4) / 8, k = (v[i].y + 4) / 8;
        covered += c < 32 && k < R::kCoverageRows && (v.coverage[k] >> c & 1);
    }
    // At least nine in ten minutiae: 40 need 36 covered.
    EXPECT_GE(covered * 10, v.count() * 9);
    // The centre is the mean rounded half up: x values summing to 101 over 4 minutiae give (101 +
    // 2) / 4 = 25.
    EXPECT_EQ(v.centreX, (sumX + v.count() / 2) / v.count());
    EXPECT_EQ(v.centreY, (sumY + v.count() / 2) / v.count());
    // Slots from the count up to kMaxMinutiae keep cos at 256.
    for (int i = v.count(); i < R::kMaxMinutiae; ++i) EXPECT_EQ(v[i].cos, 256);
}

TEST_F(ExtractionTest, PublicPrintsGivePlausibleFeatureSetsThatMatch) {
    // Enrolment views use purpose 1, probes purpose 7, and the template is made from the enrolment
    // with 6.
    TOV_REQUIRE_PRINT_SET();
    // Four views of finger 101 enrol; a fifth view of it verifies, and the same view of 102 does not.
    RecogHandle enrollment = nullptr;
    ASSERT_EQ(RecogCreateEnrollment(context_, 0, &enrollment), RECOG_OK);
    keep(enrollment);
    // Reads a 300x300 print from the set, wraps it as an ANSI record and checks the feature set's
    // form before returning the handle, which stays null if creation failed.
    auto extract = [&](const char* name, uint32_t purpose) {
        const auto pixels = readFvc(name);
        EXPECT_FALSE(pixels.empty()) << name;
        RecogHandle h = nullptr;
        EXPECT_EQ(create(standardRecord(pixels, 300, 300, false), RECOG_FORMAT_ANSI_381, &h, purpose), RECOG_OK) << name;
        if (h) expectWellFormed(view(keep(h)), purpose);
        return h;
    };
    for (const char* name : {"101_1.tif", "101_2.tif", "101_3.tif", "101_4.tif"})
        EXPECT_EQ(RecogAddFeatureSetToEnrollment(enrollment, extract(name, 1)), RECOG_OK);
    RecogHandle tmpl = nullptr;
    ASSERT_EQ(RecogCreateTemplate(enrollment, 6, &tmpl), RECOG_OK);
    keep(tmpl);
    // The fifth and sixth views of 101 must verify at the default threshold; 102_5 and 105_1 must
    // not.
    for (auto [name, expected] : std::initializer_list<std::pair<const char*, RecogResult>>{
             {"101_5.tif", RECOG_OK}, {"101_6.tif", RECOG_OK}, {"102_5.tif", RECOG_NO}, {"105_1.tif", RECOG_NO}}) {
        RecogHandle cmp = nullptr;
        ASSERT_EQ(RecogCreateComparison(extract(name, 7), tmpl, 0, &cmp), RECOG_OK);
        EXPECT_EQ(RecogGetVerificationResult(keep(cmp), RECOG_THRESHOLD_DEFAULT), expected) << name;
    }
}

TEST_F(ExtractionTest, BlankImagesGiveTooFewFeatures) {
    RecogHandle h = nullptr;
    EXPECT_EQ(create(standardRecord(blank(300, 400), 300, 400, false), RECOG_FORMAT_ANSI_381, &h), kTooFew);
    // 31 columns still reach extraction and find nothing; 0 columns are refused at the header.
    EXPECT_EQ(create(standardRecord(blank(31, 400), 31, 400, false), RECOG_FORMAT_ANSI_381, &h), kTooFew);
    EXPECT_EQ(create(standardRecord(blank(0, 400), 0, 400, false), RECOG_FORMAT_ANSI_381, &h), kRejected);
    EXPECT_EQ(h, nullptr);
}

struct Score {
    // truth and found count minutiae on each side; hitTruth counts distinct truths with a
    // detection in radius, hitFound detections with any truth in radius.
    int truth = 0, found = 0, hitTruth = 0, hitFound = 0;
    int pairs = 0, anglesAgree = 0;  // detections within 6 pixels of a truth, and of those with its angle
    void add(const Score& o) {
        truth += o.truth, found += o.found, hitTruth += o.hitTruth, hitFound += o.hitFound;
        pairs += o.pairs, anglesAgree += o.anglesAgree;
    }
};

// Matches the feature set's minutiae against the impression's ground truth (image pixels).
Score score(const R::MatchData& v, const simfinger::Impression& im, double radius) {
    Score s;
    s.truth = int(im.minutiae.size());
    s.found = v.count();
    // Each detection is compared with every truth: within 6 pixels it adds a pair and its angle is
    // checked, within radius it is a hit, and used lets each truth add to hitTruth at most once.
    std::vector<bool> used(im.minutiae.size());
    for (int i = 0; i < v.count(); ++i) {
        // Feature units back to work pixels (resolution field 500), then to the 500 ppi image.
        const double x = (v[i].x + v.originX) * 500.0 / 762 * 1.5, y = (v[i].y + v.originY) * 500.0 / 762 * 1.5;
        bool hit = false;
        for (size_t k = 0; k < im.minutiae.size(); ++k) {
            const double dx = im.minutiae[k].x - x, dy = im.minutiae[k].y - y;
            // 36 is 6 pixels squared.
            if (dx * dx + dy * dy <= 36) {
                // The engine's angle lies a quarter turn from the ridge direction, counted in the
                // image's own frame (y down); the ground truth counts y upwards.
                const int truth = int(std::lround(im.minutiae[k].direction * 128 / M_PI));
                // The & 255 folds the difference into 0..255, so off ≤ 16 or ≥ 240 means within 16
                // units either way.
                const int off = (-v[i].angle - truth - 192) & 255;
                ++s.pairs;
                s.anglesAgree += off <= 16 || off >= 240;
            }
            if (dx * dx + dy * dy <= radius * radius) {
                hit = true;
                if (!used[k]) {
                    used[k] = true;
                    ++s.hitTruth;
                }
            }
        }
        s.hitFound += hit;
    }
    return s;
}

TEST_F(ExtractionTest, SyntheticPrintsRecallAndPrecision) {
    // Recall: ground-truth minutiae with a detection within 10 pixels (0.5 mm); precision: detections
    // with a ground-truth minutia that near. Measured: about 0.89 and 0.56 plain, 0.87 and 0.73 with
    // FFT enhancement (the detector keeps up to 68, so plain extraction fills up with weak ones);
    // about nine in ten angles within 16 units (22 degrees) of the truth.
    const uint32_t kFlags[3] = {0, RECOG_EXTRACT_FFT_ENHANCE, RECOG_EXTRACT_REFINE_ANGLES};
    Score total[3];
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        simfinger::ImpressionParams p;
        p.seed = seed;
        p.noise = 8;
        const simfinger::Impression im = simfinger::renderImpression(simfinger::makeMasterFinger(seed), p, 300, 400, 500);
        const auto record = standardRecord(im.image, 300, 400, false);
        for (int k = 0; k < 3; ++k) {
            RecogHandle h = nullptr;
            ASSERT_EQ(create(record, RECOG_FORMAT_ANSI_381, &h, 7, kFlags[k]), RECOG_OK);
            // A hit needs a truth within 10 image pixels.
            total[k].add(score(view(keep(h)), im, 10));
        }
    }
    for (int k = 0; k < 3; ++k) {
        const double recall = double(total[k].hitTruth) / total[k].truth;
        const double precision = double(total[k].hitFound) / total[k].found;
        EXPECT_GE(recall, 0.8) << kFlags[k];
        EXPECT_GE(precision, k == 1 ? 0.65 : 0.5) << kFlags[k];
        // Refined angles keep the frame of the others: a mirrored or turned one would miss by far.
        EXPECT_GE(total[k].anglesAgree, total[k].pairs * 85 / 100) << kFlags[k];
    }
}

}  // namespace
}  // namespace recogtest
