// MntExtract on synthetic fingerprints with known minutiae: determinism, the feature set, and how
// many of the true minutiae it finds (recall) and how many of its minutiae are true (precision).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "engines/minutiae/context.h"
#include "engines/minutiae/features.h"
#include "engines/minutiae/mnt_engine.h"
#include "sim/finger/finger.h"

namespace {

using namespace mnt;

constexpr double kPi = 3.14159265358979323846;

struct Extraction {
    int32_t result = 0;
    std::vector<uint8_t> features;
    std::vector<uint8_t> image;
    std::unique_ptr<FeatureRecord> record = std::make_unique<FeatureRecord>();
};

Extraction Extract(const simfinger::Impression& im, MntContext* context) {
    Extraction e;
    e.image = im.image;
    e.features.assign(kMaxCompressedSize, 0xEE);
    uint64_t size = 0;
    e.result = MntExtract(im.width, im.height, e.image.data(), int32_t(std::lround(im.ppi)), e.features.data(),
                          &size, context);
    e.features.resize(size);
    if (size > 0) DecompressFeatures(e.features.data(), e.record.get());
    return e;
}

// Ground truth direction (radians, counter-clockwise as seen) in the engine's steps (clockwise
// as seen, since y grows downwards).
int EngineDirection(double radians) {
    int d = int(std::lround(-radians * 120.0 / kPi)) % 240;
    return d < 0 ? d + 240 : d;
}

struct Score {
    int truth = 0, found = 0, extracted = 0, correct = 0;
    void Add(const Score& o) {
        truth += o.truth;
        found += o.found;
        extracted += o.extracted;
        correct += o.correct;
    }
    double Recall() const { return truth ? double(found) / truth : 0; }
    double Precision() const { return extracted ? double(correct) / extracted : 0; }
};

// A true minutia is found when an extracted one lies within `reach` pixels with a direction within
// `turn` steps; extracted minutiae count for precision only where the impression shows finger.
Score Compare(const simfinger::Impression& im, const FeatureRecord& r, double scale, double reach, int turn) {
    Score s;
    const MinutiaList& m = r.minutiae;
    std::vector<bool> used(size_t(m.count), false);
    s.truth = int(im.minutiae.size());
    auto inside = [&](double x, double y, int margin) {
        for (int dy = -margin; dy <= margin; dy += margin)
            for (int dx = -margin; dx <= margin; dx += margin) {
                const int px = int(x) + dx, py = int(y) + dy;
                if (px < 0 || py < 0 || px >= im.width || py >= im.height) return false;
                if (!im.mask[size_t(py) * im.width + px]) return false;
            }
        return true;
    };
    for (const auto& t : im.minutiae) {
        const int want = EngineDirection(t.direction);
        for (int i = 0; i < m.count; ++i) {
            const double dx = m.x[i] / scale - t.x, dy = m.y[i] / scale - t.y;
            int dd = std::abs(m.direction[i] - want) % 240;
            if (dd > 120) dd = 240 - dd;
            if (std::hypot(dx, dy) * scale <= reach && dd <= turn) {
                ++s.found;
                break;
            }
        }
    }
    for (int i = 0; i < m.count; ++i) {
        if (!inside(m.x[i] / scale, m.y[i] / scale, 8)) continue;
        ++s.extracted;
        for (const auto& t : im.minutiae) {
            if (std::hypot(m.x[i] / scale - t.x, m.y[i] / scale - t.y) * scale <= reach) {
                ++s.correct;
                break;
            }
        }
    }
    return s;
}

class SyntheticFingers : public ::testing::Test {
 protected:
    static void SetUpTestSuite() {
        for (uint64_t seed : kSeeds) masters().push_back(simfinger::makeMasterFinger(seed));
    }
    static std::vector<simfinger::Finger>& masters() {
        static std::vector<simfinger::Finger> fingers;
        return fingers;
    }
    static simfinger::ImpressionParams Params(uint64_t seed) {
        simfinger::ImpressionParams p = simfinger::randomImpressionParams(seed);
        p.contact = {};  // whole-image contact keeps the set comparable from finger to finger
        return p;
    }
    void SetUp() override { context_ = MntCreateContext(); }
    void TearDown() override { MntFreeContext(context_); }
    MntContext* context_ = nullptr;

#ifdef NDEBUG
    static constexpr uint64_t kSeeds[] = {11, 12, 13, 14, 15, 16};
#else
    // Unoptimised builds (the sanitizer run) take half the set.
    static constexpr uint64_t kSeeds[] = {11, 12, 13};
#endif
};

// The set found on the six fingers had recall 0.88 and precision 0.83 at 500 dpi, 0.91 and 0.81
// at 250 dpi (within 8 pixels and 20 direction steps); the limits keep them from falling. (The
// fingers vary more in flow and ridge period than they once did, and the finest are harder to read.)
TEST_F(SyntheticFingers, RecallAndPrecisionAt500And250Dpi) {
    struct Case {
        int width, height, ppi;
    };
    for (const Case& c : {Case{300, 400, 500}, Case{150, 200, 250}}) {
        Score total, tight;
        for (size_t i = 0; i < masters().size(); ++i) {
            const auto im = simfinger::renderImpression(masters()[i], Params(100 + i), c.width, c.height, c.ppi);
            const Extraction e = Extract(im, context_);
            EXPECT_EQ(e.result, MNT_OK);
            const Score s = Compare(im, *e.record, 500.0 / c.ppi, 8.0, 20);
            total.Add(s);
            tight.Add(Compare(im, *e.record, 500.0 / c.ppi, 5.0, 10));
        }
        std::printf("%d dpi: recall %.2f (%d of %d), precision %.2f (%d of %d)\n", c.ppi, total.Recall(), total.found,
                    total.truth, total.Precision(), total.correct, total.extracted);
        std::printf("%d dpi within 5 pixels and 10 steps: recall %.2f, precision %.2f\n", c.ppi, tight.Recall(),
                    tight.Precision());
        EXPECT_GE(total.Recall(), 0.83) << c.ppi;
        EXPECT_GE(total.Precision(), 0.76) << c.ppi;
    }
}

TEST_F(SyntheticFingers, DeterministicBoundedDecodableAndBinary) {
    const auto im = simfinger::renderImpression(masters()[0], Params(7), 300, 400, 500);
    const Extraction first = Extract(im, context_), second = Extract(im, context_);
    EXPECT_EQ(first.features, second.features);
    EXPECT_EQ(first.image, second.image);
    ASSERT_LE(first.features.size(), kMaxCompressedSize);
    EXPECT_EQ(CompressedFeaturesLength(first.features.data(), first.features.size()), first.features.size());
    EXPECT_TRUE(std::all_of(first.image.begin(), first.image.end(), [](uint8_t b) { return b == 0 || b == 255; }));
    // Curvature, singular points and the block grid are all in the set.
    EXPECT_EQ(first.features[0] & 0x05, 0x05);
    EXPECT_EQ(first.record->blockColumns, 300 / 16);
    EXPECT_EQ(first.record->blockRows, 400 / 16);
    for (int i = 0; i < first.record->minutiae.count; ++i) {
        EXPECT_GE(first.record->minutiae.curvature[i], 0);
        EXPECT_LT(first.record->minutiae.curvature[i], 255);
    }

    // At 250 dpi the set is in 500 dpi pixels and the image comes back at the caller's size.
    const auto half = simfinger::renderImpression(masters()[0], Params(7), 150, 200, 250);
    const Extraction low = Extract(half, context_);
    EXPECT_EQ(low.image.size(), 150u * 200u);
    EXPECT_TRUE(std::all_of(low.image.begin(), low.image.end(), [](uint8_t b) { return b == 0 || b == 255; }));
    int beyond = 0;
    for (int i = 0; i < low.record->minutiae.count; ++i) beyond += low.record->minutiae.x[i] >= 150;
    EXPECT_GT(beyond, 0);
    EXPECT_EQ(low.record->blockColumns, 300 / 16);
}

}  // namespace
