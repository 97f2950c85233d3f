// Whole swipes: model streams cut into buffers anywhere reconstruct to the finger they came from.
#include "recon_harness.h"

#include <gtest/gtest.h>


namespace {

using recon_test::Recon;
using swipe_model::SpeedProfile;
using swipe_model::SwipeConfig;
using swipe_model::SwipeModel;

struct SwipeCase {
    const char* name;
    SpeedProfile profile;
    double rowsPerLine;
    double acceleration;
    double drift;
    uint32_t lines;
    double minCorrelation;  // from measurement, a few hundredths below it
};

SwipeConfig configFor(const SwipeCase& c) {
    SwipeConfig config;
    config.profile = c.profile;
    config.rowsPerLine = c.rowsPerLine;
    config.acceleration = c.acceleration;
    config.driftPerLine = c.drift;
    config.noiseSigma = 2;
    config.startRow = 0;
    if (c.profile == SpeedProfile::StickThenJump) {
        config.stickStart = 100;
        config.stickLines = 100;
        config.jumpLines = 10;
        config.jumpRowsPerLine = 3;
    }
    return config;
}

TEST(SwipeReconstruction, SpeedsProfilesAndDriftForBothOptionWords) {
    const SwipeCase cases[] = {
        {"lag 4", SpeedProfile::Constant, 2.0, 0, 0, 150, 0.95},
        {"lag 6", SpeedProfile::Constant, 8.0 / 6, 0, 0, 225, 0.95},
        {"lag 8", SpeedProfile::Constant, 1.0, 0, 0, 300, 0.96},
        {"lag 12", SpeedProfile::Constant, 8.0 / 12, 0, 0, 450, 0.95},
        {"lag 16", SpeedProfile::Constant, 0.5, 0, 0, 600, 0.94},
        {"accelerating", SpeedProfile::Accelerating, 0.6, 0.002, 0, 330, 0.94},
        {"drift", SpeedProfile::Constant, 1.0, 0, 0.125, 300, 0.95},
        {"stick, jump", SpeedProfile::StickThenJump, 1.0, 0, 0, 400, 0.85},
    };
    for (uint32_t cfg : {recon_test::kDefaultCfg, recon_test::kRealTimeCfg}) {
        for (const SwipeCase& c : cases) {
            SwipeModel model(recon_test::fingerImage(), configFor(c));
            Recon r(cfg);
            ASSERT_EQ(r.init(), TCS_RESULT_OK);
            ASSERT_TRUE(recon_test::attachModel(r, model));
            ASSERT_EQ(r.feed(model.stream(0, c.lines), c.lines, 1, 900), TCS_RESULT_OK) << c.name;
            r.finish();
            const recon_test::Truth t = recon_test::compareWithTruth(r, model);
            const IrReconState& s = *r.state();
            // Bars from measurement: rows 0-3 % short of the truth, correlation 0.97 to 0.996 (0.88 for
            // the stop). The stop costs rows twice over, measured over noise seeds 1-12 in both option
            // words: held and jumping, a plain sensor's lines give 0.949-1.007 of the truth; the coupling
            // alone gives 0.976-0.990 on a steady lag-8 swipe (some lines correlate at lag 9 and are
            // thinned); together 0.932-0.965 (seed 1, used here: 294 of 312). Hence 7 % for the stop.
            const double rowTolerance = c.profile == SpeedProfile::StickThenJump ? 0.07 : 0.05;
            EXPECT_NEAR(s.results.rows, t.rows, t.rows * rowTolerance) << c.name << " cfg " << std::hex << cfg;
            EXPECT_GT(t.correlation, c.minCorrelation) << c.name << " cfg " << std::hex << cfg;
            EXPECT_EQ(s.detectedDirection, 1) << c.name;
            EXPECT_EQ(s.qualityFlags & kQualityNotUsable, 0u) << c.name << " " << std::hex << s.qualityFlags;
        }
    }
}

TEST(SwipeReconstruction, FourBitImages) {
    const SwipeCase c{"lag 6", SpeedProfile::Constant, 8.0 / 6, 0, 0, 225, 0.72};
    for (uint32_t cfg : {recon_test::kDefaultCfg | kCfgPackedImage, recon_test::kRealTimeCfg | kCfgPackedImage}) {
        SwipeModel model(recon_test::fingerImage(), configFor(c));
        Recon r(cfg);
        ASSERT_EQ(r.init(), TCS_RESULT_OK);
        ASSERT_TRUE(recon_test::attachModel(r, model));
        ASSERT_EQ(r.feed(model.stream(0, c.lines), 8, 1, 900), TCS_RESULT_OK);
        r.finish();
        const recon_test::Truth t = recon_test::compareWithTruth(r, model);
        EXPECT_NEAR(r.state()->results.rows, t.rows, t.rows * 0.05) << std::hex << cfg;
        EXPECT_GT(t.correlation, c.minCorrelation) << std::hex << cfg;
    }
}

TEST(SwipeReconstruction, DeferredLinesInACallerBuffer) {
    const SwipeCase c{"lag 8", SpeedProfile::Constant, 1.0, 0, 0, 300, 0.7};
    SwipeModel model(recon_test::fingerImage(), configFor(c));
    std::vector<uint8_t> lines(288000);
    Recon small(recon_test::kDefaultCfg);
    small.options.fullLineBuffer = lines.data();
    small.options.fullLineBufferSize = 287999;
    EXPECT_EQ(small.init(), TCS_RESULT_BUFFER_TOO_SMALL);
    Recon r(recon_test::kDefaultCfg);
    r.options.fullLineBuffer = lines.data();
    r.options.fullLineBufferSize = uint32_t(lines.size());
    ASSERT_EQ(r.init(), TCS_RESULT_OK);
    ASSERT_TRUE(recon_test::attachModel(r, model));
    ASSERT_EQ(r.feed(model.stream(0, c.lines), 6, 1, 900), TCS_RESULT_OK);
    EXPECT_EQ(r.state()->pool.count, 0u);  // lines wait in the caller's buffer
    EXPECT_GT(r.state()->fullLines.count, 200u);
    r.finish();
    const recon_test::Truth t = recon_test::compareWithTruth(r, model);
    EXPECT_NEAR(r.state()->results.rows, t.rows, t.rows * 0.05);
    EXPECT_GT(t.correlation, c.minCorrelation);
}

TEST(SwipeReconstruction, WithABaselineMap) {
    // A baseline of small per-pixel offsets: lines and image are corrected, the swipe still
    // reconstructs, and the image is not marked uncalibrated.
    const SwipeCase c{"lag 8", SpeedProfile::Constant, 1.0, 0, 0, 300, 0.7};
    for (uint32_t cfg : {recon_test::kDefaultCfg, recon_test::kRealTimeCfg}) {
        SwipeModel model(recon_test::fingerImage(), configFor(c));
        Recon r(cfg);
        std::vector<uint8_t> map(272);
        for (uint32_t i = 0; i < map.size(); ++i) map[i] = uint8_t(128 + int(i % 7) - 3);
        r.geometry.baselineVarianceMap = map.data();
        r.geometry.mapLineBytes = 272;
        r.geometry.mapLines = 1;
        ASSERT_EQ(r.init(), TCS_RESULT_OK);
        EXPECT_EQ(r.state()->qualityFlags & kQualityNotCalibrated, 0u);
        EXPECT_NEAR(r.state()->baselineMean, 128, 2);
        EXPECT_EQ(r.state()->cfgInfo & 0x18u, 0x18u);
        ASSERT_TRUE(recon_test::attachModel(r, model));
        ASSERT_EQ(r.feed(model.stream(0, c.lines), 7, 1, 900), TCS_RESULT_OK);
        r.finish();
        const recon_test::Truth t = recon_test::compareWithTruth(r, model);
        EXPECT_NEAR(r.state()->results.rows, t.rows, t.rows * 0.05) << std::hex << cfg;
        EXPECT_GT(t.correlation, c.minCorrelation) << std::hex << cfg;
        EXPECT_EQ(r.state()->qualityFlags & kQualityNotCalibrated, 0u);
    }
}

TEST(SwipeReconstruction, EventsInOrderAndTheLivenessImage) {
    SwipeCase c{"lag 8", SpeedProfile::Constant, 1.0, 0, 0, 300, 0};
    SwipeModel model(recon_test::fingerImage(), configFor(c));
    Recon r(recon_test::kDefaultCfg);
    ASSERT_EQ(r.init(), TCS_RESULT_OK);
    ASSERT_TRUE(recon_test::attachModel(r, model));
    ASSERT_EQ(r.feed(model.stream(0, c.lines), 2, 100, 3000), TCS_RESULT_OK);
    ASSERT_EQ(r.finish(), TCS_RESULT_OK);
    const IrReconState& s = *r.state();
    // Set-up, first line, finishing, direction, liveness image, quality flags, image complete.
    EXPECT_EQ(r.eventIds, (std::vector<uint16_t>{kIrEventInitialised, kIrEventFirstLine, kIrEventFinishing,
                                                 kIrEventDirection, kIrEventAspReady, kIrEventQualityFlags,
                                                 kIrEventImageComplete}));
    EXPECT_EQ(r.events.rows, s.results.rows);
    EXPECT_EQ(r.events.columns, 200);
    EXPECT_GT(r.events.value, 0);  // swipe speed
    // The liveness image: the unfiltered primary pixels of the lines used, moved to the area's start.
    EXPECT_GT(s.aspRows, 200u);
    EXPECT_LE(s.aspRows, 300u);
    EXPECT_EQ(s.aspColumns, 200u);
    uint32_t differing = 0;
    for (uint32_t i = 1; i < 200; ++i) differing += r.asp[size_t(s.aspRows / 2) * 200 + i] != r.asp[i];
    EXPECT_GT(differing, 100u);
    // The pool became the image: finishing again finds no lines and rejects the result.
    EXPECT_EQ(r.finish(), TCS_RESULT_OK);
    EXPECT_EQ(s.results.rows, 0u);
    EXPECT_EQ(s.qualityFlags & 0x80200000u, 0x80200000u);
}

TEST(SwipeReconstruction, SensorCorrelatedLinesTakeTheirLagsFromTheHeader) {
    // With a trailer record the sensor has correlated the lines itself: lag 8 in every header
    // gives one row per line without any correlation here.
    SwipeCase c{"lag 8", SpeedProfile::Constant, 1.0, 0, 0, 200, 0};
    SwipeModel model(recon_test::fingerImage(), configFor(c));
    Recon r(recon_test::kRealTimeCfg | 0x8000);
    ASSERT_EQ(r.init(), TCS_RESULT_OK);
    ASSERT_TRUE(recon_test::attachModel(r, model));
    LineTrailerRecord trailer{};
    trailer.type = 1;
    std::vector<uint8_t> line(r.unpacked.size());
    for (uint32_t k = 0; k < c.lines; ++k) {
        const std::vector<uint8_t> record = model.record(k);
        ASSERT_NE(UnpackLineRT(record.data(), uint32_t(record.size()), line.data(), r.map.get(), 0), 0u);
        line[0] = line[1] = 8;
        line[4] = line[5] = 0;
        line[6] = line[7] = 120;
        ASSERT_EQ(tcsDoIR(r.state(), line.data(), &trailer), TCS_RESULT_OK);
    }
    EXPECT_EQ(r.state()->pool.count, c.lines);
    r.finish();
    EXPECT_EQ(r.state()->results.rows + r.state()->results.trailingCount, c.lines);
    EXPECT_EQ(r.state()->results.repeatedLines, 0u);
}

}  // namespace

TEST(SwipeReconstruction, AHeldFingerIsCulledUnlessItsSkinStillMoves) {
    // A finger held still repeats its line with sensor noise: culling drops the held lines, so
    // correlation never sees the stop. When the skin under the sensor still rolls sideways, the
    // held lines pass culling and the lag climbs line by line to the end of the search range.
    for (double rock : {0.0, 2.0}) {
        SwipeCase c{"stick, jump", SpeedProfile::StickThenJump, 1.0, 0, 0, 400, 0};
        SwipeConfig config = configFor(c);
        config.stickRock = rock;
        SwipeModel model(recon_test::fingerImage(), config);
        Recon r(recon_test::kRealTimeCfg);
        ASSERT_EQ(r.init(), TCS_RESULT_OK);
        ASSERT_TRUE(recon_test::attachModel(r, model));
        ASSERT_EQ(r.feed(model.stream(0, c.lines), 3, 1, 900), TCS_RESULT_OK);
        const IrReconState& s = *r.state();
        // Progress of the per-line stage: the pool's count and line length in the event record.
        EXPECT_EQ(r.events.rows, s.pool.count);
        EXPECT_EQ(r.events.columns, s.poolEntryBytes);
        uint32_t held = 0, highLags = 0;
        for (uint32_t i = 0; i < s.pool.count; ++i) {
            const uint8_t* line = tcsGetEntryFromCompoundCircBuffer(i, const_cast<CompoundCircBuffer*>(&s.pool));
            const uint32_t number = uint32_t(line[2] | (line[3] << 8)) / config.ticksPerLine;
            if (number <= config.stickStart || number > config.stickStart + config.stickLines) continue;
            ++held;
            highLags += line[1] >= 21;
        }
        if (rock == 0) {
            EXPECT_LE(held, 5u);
        } else {
            EXPECT_GT(held, 70u);  // 71 of the 100 held lines measured
            EXPECT_GT(highLags, 30u);
        }
    }
}

TEST(SwipeReconstruction, AFingerThatSticksAndSlipsIsFlaggedAsStuck) {
    // A finger that catches: the skin under the sensor sticks for 22 lines, slips 16 rows in two
    // lines and sticks again, five times over, rolling sideways while it is pinned, then jumps free.
    // Rolling, its held lines pass culling; the lag climbs line by line while the correlator still
    // finds the line seen before the stop, the scores go weak once the roll leaves the x range, and
    // each slip drops the lag. Lag finalisation finds stiction between the slides and the verdict
    // sets the flag. Held still or only rocking, the lines are culled or match too well to stand
    // out, and a steady swipe has nothing to flag.
    struct Hold {
        const char* name;
        uint32_t stickLines, slipEvery;
        double roll, rock;
        uint32_t seeds, minFlagged, maxFlagged;
    };
    // Bars from measurement over seeds 1-12 of the coupled sensor: the stick-slip hold is flagged in
    // all 12 swipes with the default option word and in 10 with the real-time one, the others in none.
    const Hold holds[] = {
        {"stick-slip", 120, 22, 0.8, 0, 12, 10, 12},
        {"held still", 120, 0, 0, 0, 4, 0, 0},
        {"held, rocking", 120, 0, 0, 2.0, 4, 0, 0},
        {"steady", 0, 0, 0, 0, 4, 0, 0},
    };
    for (uint32_t cfg : {recon_test::kDefaultCfg, recon_test::kRealTimeCfg}) {
        for (const Hold& h : holds) {
            uint32_t flagged = 0;
            for (uint32_t seed = 1; seed <= h.seeds; ++seed) {
                SwipeConfig config;
                config.profile = SpeedProfile::StickThenJump;
                config.noiseSigma = 2;
                config.seed = seed;
                config.stickStart = 150;
                config.stickLines = h.stickLines;
                config.stickSlipEvery = h.slipEvery;
                config.stickRollPerLine = h.roll;
                config.stickRock = h.rock;
                config.jumpLines = h.stickLines > 0 ? 10 : 0;
                const uint32_t lines = 150 + h.stickLines + config.jumpLines + 80;
                SwipeModel model(recon_test::fingerImage(), config);
                Recon r(cfg);
                ASSERT_EQ(r.init(), TCS_RESULT_OK);
                ASSERT_TRUE(recon_test::attachModel(r, model));
                ASSERT_EQ(r.feed(model.stream(0, lines), seed, 1, 900), TCS_RESULT_OK) << h.name;
                r.finish();
                const IrReconState& s = *r.state();
                if (s.qualityFlags & kQualityStiction) {
                    ++flagged;
                    EXPECT_GT(s.results.stictionTotal, 30u) << h.name << " seed " << seed;
                }
            }
            EXPECT_GE(flagged, h.minFlagged) << h.name << " cfg " << std::hex << cfg;
            EXPECT_LE(flagged, h.maxFlagged) << h.name << " cfg " << std::hex << cfg;
        }
    }
}
