// Calibration sweeps against the virtual sensor's analog model: each step's choice, its retry on a
// first failure and its final failure; the settling rule; the wake-on-event set-up record.
#include "tcs/sensorctl/calibration/cal_results.h"
#include "tcs/sensorctl/calibration/calibration.h"
#include "tcs/sensorctl/calibration/calibration_steps.h"
#include "tcs/sensorctl/calibration/calibration_woe.h"
#include "tcs/sensorctl/protocol/protocol_state.h"

#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/test_seams.h"
#include "sim/usb/analog_model.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Fixture for every CalSweeps test: SetUp points the settings at a scratch file and describes a
// device with flexId 9, productFamily 1 and woeType 1; the steps write their choices and per-block
// status into device_.calResults, which the small readers below fetch back.
class CalSweeps : public ::testing::Test {
protected:
    // A file left behind by an earlier run is removed first, so a value such as noLimitCheck
    // written there cannot reach this test's context.
    void SetUp() override {
        path_ = tovtest::scratchRoot() + "/cal_sweeps";
        std::remove(path_.c_str());
        palTestSetSettingsPath(path_.c_str());
        // Tests that need another module or wake-on-event type change these before
        // scsHarlokCalContextInit, and every test here that builds a context does so afterwards.
        device_.flexId = 9;
        device_.productFamily = 1;
        device_.woeType = 1;
    }
    // Row lists such as OffsetRow::list point into a test's locals, so the override is reset to
    // nullptr here before those locals are gone. The settings path is cleared before its file is
    // deleted.
    void TearDown() override {
        scsHarlokCalContextUnInit(&device_);
        calResultsContainerUnInit(results());
        scsProtocolDeviceFreed(&device_);
        scsHarlokCalTestSetRows(nullptr);
        palTestSetSettingsPath(nullptr);
        std::remove(path_.c_str());
    }
    // The container the steps fill. The first test asserts it is non-null once
    // scsHarlokCalContextInit has returned 0.
    CalResultsContainer* results() { return static_cast<CalResultsContainer*>(device_.calResults); }

    // Set-up, the model's capture (changed by `tamper` when given), then the step.
    TcsResult runStep(uint32_t block, uint16_t attempt, TcsResult (*step)(ScsSensorDevice*),
                      const std::function<void(std::vector<uint8_t>&)>& tamper = nullptr) {
        // Set-up must succeed for the given block and attempt index before a capture exists.
        // Attempt 0 and 1 are the first try and its retry.
        EXPECT_EQ(scsHarlokCalSetup(&device_, block, attempt), 0u);
        ScsHarlokSweepCapture capture{};
        EXPECT_EQ(scsHarlokCalGetSweepCapture(&device_, &capture), 0u);
        // A set-up that gives no lines means no row serves the block. 0xDEAD lets a test tell this
        // apart from any result of the step itself.
        if (capture.lines == 0) return 0xDEAD;
        const auto* config = static_cast<const PrintConfiguration*>(capture.printConfiguration);
        // The analog model turns the print configuration's line length and blob into capture
        // bytes. Their count must equal the buffer size the set-up reserved.
        std::vector<uint8_t> lines = simusb::analogModelCapture(
            uint16_t(config->fields[SCS_PC_LINE_LENGTH]), capture.lines,
            std::span<const uint8_t>(config->blob, config->blobLength));
        EXPECT_EQ(lines.size(), capture.size);
        // The tamper runs on a capture already checked for size, so each case breaks exactly one
        // thing in otherwise good data.
        if (tamper) tamper(lines);
        // The copy is clamped to capture.size, so a longer model output cannot run past the step's
        // buffer.
        std::memcpy(capture.buffer, lines.data(), std::min<size_t>(lines.size(), capture.size));
        return step(&device_);
    }
    // chosen, word and flag start from 0xEE, 0xEEEE and 0, so a failed read shows as an odd value
    // as well as a failed EXPECT.
    uint8_t chosen(uint32_t block, uint32_t item) {
        uint8_t value = 0xEE;
        EXPECT_EQ(calResultsGetByte(results(), block, CAL_SET_CHOSEN, item, &value), 0u);
        return value;
    }
    uint16_t word(uint32_t block, uint32_t item) {
        uint16_t value = 0xEEEE;
        EXPECT_EQ(calResultsGetWord(results(), block, CAL_SET_CHOSEN, item, &value), 0u);
        return value;
    }
    uint32_t flag(uint32_t block, uint32_t which) {
        uint32_t value = 0;
        EXPECT_EQ(calResultsGetFlag(results(), block, which, &value), 0u);
        return value;
    }

    std::string path_;
    ScsSensorDevice device_{};
};

// Runs all seven blocks once, in the order CommDet, PgaOffset, Adc, AspLna1, AspPga1, PgaGain,
// Woe. The block indices used in the reads are CommDet 0, PgaOffset 1, Adc 2, PgaGain 3, Woe 4,
// AspLna1 5 and AspPga1 6.
TEST_F(CalSweeps, EachStepChoosesTheModelsSetting) {
    ASSERT_EQ(scsHarlokCalContextInit(&device_, 0), 0u);
    ASSERT_NE(results(), nullptr);

    ASSERT_EQ(runStep(SCS_CAL_BLOCK_COMMDET, 0, scsHarlokCalCommDet), 0u);
    EXPECT_EQ(word(0, CAL_WORD_CF1), 512u);  // code 4, the first within 2 % of the settled level
    EXPECT_EQ(word(0, CAL_WORD_CF2), 514u);  // its companion code 5: a half step
    EXPECT_EQ(flag(0, CAL_FLAG_CF2_HALF_STEP), 1u);
    EXPECT_EQ(flag(0, CAL_FLAG_CF1_HALF_STEP), 0u);
    EXPECT_EQ(flag(0, CAL_FLAG_INVERT_IMAGE), 0u);
    EXPECT_EQ(flag(0, CAL_FLAG_CF_ADJUSTED), 0u);
    EXPECT_EQ(chosen(0, CAL_ITEM_GAIN_TABLE_INDEX_PRI), 3);
    EXPECT_EQ(chosen(0, CAL_ITEM_LNA1B_PRI), 3);
    EXPECT_EQ(chosen(0, CAL_ITEM_VGAB_SEC), 6);

    ASSERT_EQ(runStep(SCS_CAL_BLOCK_PGA_OFFSET, 0, scsHarlokCalPgaOffset), 0u);
    EXPECT_EQ(chosen(1, CAL_ITEM_OFFSET), 0x40);
    ASSERT_EQ(runStep(SCS_CAL_BLOCK_ADC, 0, scsHarlokCalAdc), 0u);
    EXPECT_EQ(chosen(2, CAL_ITEM_DELAY), 12);
    ASSERT_EQ(runStep(SCS_CAL_BLOCK_ASP_LNA1, 0, scsHarlokCalAspLna1), 0u);
    EXPECT_EQ(chosen(5, 12), 2);  // the record before the contrast peak
    EXPECT_EQ(chosen(5, 2), 3);   // its Lna1b
    ASSERT_EQ(runStep(SCS_CAL_BLOCK_ASP_PGA1, 0, scsHarlokCalAspPga1), 0u);
    EXPECT_EQ(chosen(6, CAL_ITEM_GAIN_PRI), 5);
    ASSERT_EQ(runStep(SCS_CAL_BLOCK_PGA_GAIN, 0, scsHarlokCalPgaGain), 0u);
    EXPECT_EQ(chosen(3, CAL_ITEM_GAIN_PRI), 10);
    EXPECT_EQ(chosen(3, CAL_ITEM_GAIN_SEC), 8);
    ASSERT_EQ(runStep(SCS_CAL_BLOCK_WOE, 0, scsHarlokCalWoe), 0u);
    EXPECT_EQ(chosen(4, CAL_ITEM_THRESHOLD), 0x21);
    // The Woe values read back are the threshold the Woe step chose, 0x21, with gain 128.
    uint32_t threshold = 0, gain = 0;
    ASSERT_EQ(scsHarlokCalGetWoeValues(&device_, &threshold, &gain), 0u);
    EXPECT_EQ(threshold, 0x21u);
    EXPECT_EQ(gain, 128u);
    EXPECT_EQ(scsHarlokCalWoeFailed(&device_), 0u);
    // Every block ends with status 0 after exactly one attempt.
    for (uint32_t block = 0; block < 7; ++block) {
        EXPECT_EQ(word(block, CAL_WORD_STATUS), 0u) << block;
        EXPECT_EQ(word(block, CAL_WORD_ATTEMPTS), 1u) << block;
    }
}

// Each broken capture gives 223 on attempt 0 and 54 on attempt 1. The block's status word keeps
// the cause, and its attempt count reaches 2.
TEST_F(CalSweeps, BrokenCaptureRetriesOnceThenFails) {
    ASSERT_EQ(scsHarlokCalContextInit(&device_, 0), 0u);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> tamper;
        uint16_t status;
    };
    // Matches the 40-byte lines of the model's capture. Each line starts with an 8-byte header
    // whose bytes 2 and 3 hold the line number.
    const uint32_t lineLength = 40;
    const std::vector<Case> cases = {
        {"skipped line number", [&](std::vector<uint8_t>& l) { l[5 * lineLength + 2] += 1; }, 17},
        {"no end marker", [&](std::vector<uint8_t>& l) { l[l.size() - lineLength] = 0; }, 17},
    };
    for (const Case& c : cases) {
        // The loop reuses block 1 for both cases, and attempt index 1 always reports 2 attempts.
        EXPECT_EQ(runStep(SCS_CAL_BLOCK_PGA_OFFSET, 0, scsHarlokCalPgaOffset, c.tamper), 223u) << c.what;
        EXPECT_EQ(word(1, CAL_WORD_STATUS), c.status) << c.what;
        EXPECT_EQ(runStep(SCS_CAL_BLOCK_PGA_OFFSET, 1, scsHarlokCalPgaOffset, c.tamper), 54u) << c.what;
        EXPECT_EQ(word(1, CAL_WORD_STATUS), c.status) << c.what;
        EXPECT_EQ(word(1, CAL_WORD_ATTEMPTS), 2u) << c.what;
    }
    // CommDet: a saturated first column, and a first column group brighter than the second (the image
    // is inverted: the even columns, flat in the model, never settle).
    auto saturate = [](std::vector<uint8_t>& l) { l[8] = 250; };
    EXPECT_EQ(runStep(SCS_CAL_BLOCK_COMMDET, 0, scsHarlokCalCommDet, saturate), 223u);
    EXPECT_EQ(word(0, CAL_WORD_STATUS), 1u);
    // Both of the first two lines get 230 in their first data byte, so the first column group
    // reads brighter than the second.
    auto invert = [](std::vector<uint8_t>& l) { l[8] = l[40 + 8] = 230; };
    EXPECT_EQ(runStep(SCS_CAL_BLOCK_COMMDET, 1, scsHarlokCalCommDet, invert), 54u);
    EXPECT_EQ(word(0, CAL_WORD_STATUS), 1u);
    EXPECT_EQ(word(0, CAL_WORD_ATTEMPTS), 2u);
    // A clean capture on the second attempt succeeds.
    EXPECT_EQ(runStep(SCS_CAL_BLOCK_ADC, 0, scsHarlokCalAdc, cases[0].tamper), 223u);
    EXPECT_EQ(runStep(SCS_CAL_BLOCK_ADC, 1, scsHarlokCalAdc), 0u);
    EXPECT_EQ(word(2, CAL_WORD_ATTEMPTS), 2u);
    EXPECT_EQ(chosen(2, CAL_ITEM_DELAY), 12);
}

// A device that never had scsHarlokCalContextInit, or a null device, gets 54 from the steps and
// from SetDefaults, and 17 from Setup.
TEST_F(CalSweeps, StepsWithoutContextFailForGood) {
    ScsSensorDevice bare{};
    EXPECT_EQ(scsHarlokCalPgaOffset(&bare), 54u);
    EXPECT_EQ(scsHarlokCalCommDet(nullptr), 54u);
    EXPECT_EQ(scsHarlokCalSetup(&bare, 1, 0), 17u);
    EXPECT_EQ(scsHarlokCalSetDefaults(&bare, 1), 54u);
    EXPECT_EQ(scsHarlokCalSetDefaults(nullptr, 0), 54u);
}

// A PgaOffset row of its own: sweep [start, end] by 4, `lines` lines of 40 bytes.
struct OffsetRow {
    std::vector<uint8_t> blob;
    CalConfigDescriptor row{};
    // A null-terminated list for scsHarlokCalTestSetRows. It holds this object's own row address,
    // and row.data points into blob, so the object must stay in place while it is registered.
    const void* list[2] = {&row, nullptr};
    OffsetRow(uint32_t start, uint32_t end, uint32_t lines) {
        auto put16 = [&](uint32_t v) { blob.push_back(uint8_t(v)); blob.push_back(uint8_t(v >> 8)); };
        auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
        // put16 writes the low byte first and put32 the low half first, so the blob is
        // little-endian.
        put16(0x8003); put16(4); put16(0); put16(31);
        put16(13); put16(40);
        // The ten words are laid out as in the CalSweepPoints test: start at word 1, step 4 at
        // word 2, end at word 3, and mode 1 at word 9.
        for (uint32_t w : {0x300420C8u, start, 4u, end, 0u, 1u, 0u, 0u, 0u, 1u}) put32(w);
        put16(17); put16(2); put16(2);
        // memcpy copies sizeof row.words from this 37-word array, so row.words must be no larger
        // than that.
        uint32_t w[37] = {};
        for (int i : {4, 5, 6, 7, 8, 10, 12}) w[i] = 0xFFFF;
        // A block mask. Bit 1 is PgaOffset, while CapacitorRow sets bit 0 for CommDet. With only
        // this row registered, the Adc step finds no row.
        w[9] = 1u << 1;
        w[11] = 0xFFFF;
        w[14] = 40;
        // Two lines per sweep point plus one. For 0x60 to 0x80 by 4 that is 9 points and 19 lines.
        w[15] = lines;
        w[20] = 2;
        w[21] = 1;
        std::memcpy(row.words, w, sizeof row.words);
        row.dataLength = uint32_t(blob.size());
        row.data = blob.data();
    }
};

TEST_F(CalSweeps, LimitsTooManyLinesAndNoLimitCheck) {
    // Every point above the limit rows' [0x30, 0x50]: the nearest to mid-scale is 0x60.
    OffsetRow high(0x60, 0x80, 9 * 2 + 1);
    // Rows are registered before the context is built. Each change of rows or settings below is
    // followed by a fresh scsHarlokCalContextInit.
    scsHarlokCalTestSetRows(high.list);
    ASSERT_EQ(scsHarlokCalContextInit(&device_, 0), 0u);
    // The limit check fails with status 4 on attempt 0, yet the point nearest mid-scale, 0x60, is
    // still recorded as chosen. Attempt 1 then ends with 54.
    EXPECT_EQ(runStep(SCS_CAL_BLOCK_PGA_OFFSET, 0, scsHarlokCalPgaOffset), 223u);
    EXPECT_EQ(word(1, CAL_WORD_STATUS), 4u);
    EXPECT_EQ(chosen(1, CAL_ITEM_OFFSET), 0x60);
    EXPECT_EQ(runStep(SCS_CAL_BLOCK_PGA_OFFSET, 1, scsHarlokCalPgaOffset), 54u);

    // The value stays in this test's settings file until TearDown, so the line-count case below
    // also runs with noLimitCheck set. That check still fails, so the setting does not lift it.
    palSetPersistentDataLongValue("SOFTWARE\\Tovantic\\tfs530", "noLimitCheck", 1);
    ASSERT_EQ(scsHarlokCalContextInit(&device_, 0), 0u);
    EXPECT_EQ(runStep(SCS_CAL_BLOCK_PGA_OFFSET, 0, scsHarlokCalPgaOffset), 0u);
    EXPECT_EQ(chosen(1, CAL_ITEM_OFFSET), 0x60);

    // More lines than the sweep's points: 19.
    OffsetRow longer(0x20, 0x60, 17 * 2 + 6);
    // 0x20 to 0x60 by 4 is 17 points, which allows 17 x 2 + 1 = 35 lines. This row asks for 40.
    scsHarlokCalTestSetRows(longer.list);
    ASSERT_EQ(scsHarlokCalContextInit(&device_, 0), 0u);
    EXPECT_EQ(runStep(SCS_CAL_BLOCK_PGA_OFFSET, 0, scsHarlokCalPgaOffset), 223u);
    EXPECT_EQ(word(1, CAL_WORD_STATUS), 19u);

    // No row serves the step: no lines to capture.
    EXPECT_EQ(runStep(SCS_CAL_BLOCK_ADC, 0, scsHarlokCalAdc), 0xDEADu);
}

// A CommDet row without the settling rule (w32 0, window from column 1) whose first capacitor code
// is 6: with w11 144 (one step of 144) the codes reach (1 + 2) x 256 and are moved down.
struct CapacitorRow {
    std::vector<uint8_t> blob;
    CalConfigDescriptor row{};
    const void* list[2] = {&row, nullptr};
    // Same layout as OffsetRow, but its sweep runs from code 6 to 17 by 1, which is 12 points and
    // the 25 lines set in w[15]. Word 7 is 1, which the CalSweepPoints test names as the companion
    // offset.
    CapacitorRow() {
        auto put16 = [&](uint32_t v) { blob.push_back(uint8_t(v)); blob.push_back(uint8_t(v >> 8)); };
        auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
        put16(0x8003); put16(4); put16(1); put16(31);
        put16(13); put16(40);
        for (uint32_t w : {0x200Cu, 6u, 1u, 17u, 0u, 1u, 0u, 1u, 0u, 1u}) put32(w);
        put16(17); put16(2); put16(2);
        put16(14); put16(16);
        // A further 16-byte section follows the sweep words. Its contents are used as they stand.
        for (uint8_t b : {0, 2, 3, 1, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0}) blob.push_back(b);
        uint32_t w[37] = {};
        for (int i : {4, 5, 6, 7, 8, 10, 12}) w[i] = 0xFFFF;
        w[9] = 1u << 0;
        w[11] = 144;
        w[14] = 40;
        w[15] = 12 * 2 + 1;
        w[19] = 1;
        w[20] = 2;
        w[21] = 1;
        w[22] = 250;
        std::memcpy(row.words, w, sizeof row.words);
        row.dataLength = uint32_t(blob.size());
        row.data = blob.data();
        // more starts at word 30, so more[3] is word 33. Word 32 (more[2]) stays 0, which keeps
        // the settling rule off as the heading says.
        row.more[33 - 30] = 1;
    }
};

TEST_F(CalSweeps, CapacitorCodesMovedDownAndSwapped) {
    CapacitorRow capacitor;
    scsHarlokCalTestSetRows(capacitor.list);
    // The protocol state's soClock is set to 144 before init, the same value as w[11].
    scsproto::stateOf(&device_)->soClock = 144;
    ASSERT_EQ(scsHarlokCalContextInit(&device_, 0), 0u);
    ASSERT_EQ(runStep(SCS_CAL_BLOCK_COMMDET, 0, scsHarlokCalCommDet), 0u);
    // Code 6 (768) and its companion 7 (0x302) go down half a step: 514 and 0x300; adjusted but not
    // inverted, so they are stored swapped.
    EXPECT_EQ(flag(0, CAL_FLAG_CF_ADJUSTED), 1u);
    EXPECT_EQ(flag(0, CAL_FLAG_INVERT_IMAGE), 0u);
    EXPECT_EQ(word(0, CAL_WORD_CF1), 0x300u);
    EXPECT_EQ(word(0, CAL_WORD_CF2), 514u);
    EXPECT_EQ(flag(0, CAL_FLAG_CF1_HALF_STEP), 1u);
    EXPECT_EQ(flag(0, CAL_FLAG_CF2_HALF_STEP), 0u);
    // The gain-table index and Lna2b come from the row's own sweep rather than the model's
    // built-in choice of 3 seen in the first test.
    EXPECT_EQ(chosen(0, CAL_ITEM_GAIN_TABLE_INDEX_PRI), 0);
    EXPECT_EQ(chosen(0, CAL_ITEM_LNA2B_SEC), 4);
}

// Woe runs first so its calibrated 0x21 differs from the default 0x20 read back after SetDefaults.
TEST_F(CalSweeps, SetDefaultsPutsBlocksAndWoeValuesOnTheirDefaults) {
    ASSERT_EQ(scsHarlokCalContextInit(&device_, 0), 0u);
    ASSERT_EQ(runStep(SCS_CAL_BLOCK_WOE, 0, scsHarlokCalWoe), 0u);
    // Argument 2 puts all seven blocks on their defaults. Argument 3 is refused with 54, as is a
    // null device.
    ASSERT_EQ(scsHarlokCalSetDefaults(&device_, 2), 0u);
    for (uint32_t block = 0; block < 7; ++block) EXPECT_EQ(flag(block, CAL_FLAG_IS_DEFAULT), 1u) << block;
    uint32_t threshold = 0, gain = 0;
    ASSERT_EQ(scsHarlokCalGetWoeValues(&device_, &threshold, &gain), 0u);
    EXPECT_EQ(threshold, 0x20u);  // the built-in Woe default
    EXPECT_EQ(gain, 0x80u);
    EXPECT_EQ(scsHarlokCalSetDefaults(&device_, 3), 54u);
}

// Wake-on-event type 2 entries: {status, gain, threshold, ...} 8 bytes each from byte 8.
TEST_F(CalSweeps, WakeOnEventTypeTwoEntriesAndFingerCheck) {
    // Flex 58 is a type-2 module in the WoeSetup table, so it is paired with woeType 2 here. Flex
    // 58 with type 1 is refused there.
    device_.woeType = 2;
    device_.flexId = 58;
    ASSERT_EQ(scsHarlokCalContextInit(&device_, 0), 0u);
    struct Case {
        const char* what;
        uint8_t status;
        uint32_t variance;  // words 2 and 3 of the following line
        TcsResult result;
        uint8_t gain, threshold, state;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"found, quiet", 0, 3, 0, 0x0F, 0x1C, 0},
             {"found, finger moved", 0, 500, 23, 0, 0, 0},
             {"status 4, quiet", 4, 3, 22, 0, 0, 4},
             {"status 4, finger moved", 4, 500, 23, 0, 0, 4},
             {"status 6", 6, 3, 22, 0, 0, 6},
         }) {
        // The loop stops before the last line (i + 40 < size), so the end marker stays intact.
        // Bytes 8, 16, 24 and 32 of every other line become 1.
        auto tamper = [&](std::vector<uint8_t>& lines) {
            for (size_t i = 0; i + 40 < lines.size(); i += 40) {
                for (size_t at = 8; at < 40; at += 8) lines[i + at] = 1;  // nothing yet
            }
            lines[40 + 16] = c.status;
            lines[40 + 17] = 0x0F;
            lines[40 + 18] = 0x1C;
            for (size_t at : {size_t(80 + 8), size_t(80 + 12)}) {
                lines[at] = uint8_t(c.variance);
                lines[at + 1] = uint8_t(c.variance >> 8);
                lines[at + 2] = lines[at + 3] = 0;
            }
        };
        // A success compares as 0. Any failure compares through block 4's status word, which is 22
        // for a status-4 or status-6 entry and 23 for a moved finger.
        EXPECT_EQ(runStep(SCS_CAL_BLOCK_WOE, 0, scsHarlokCalWoe, tamper) == 0 ? 0u : word(4, CAL_WORD_STATUS),
                  c.result)
            << c.what;
        // A failing non-zero status still records its gain 0, threshold 0 and state equal to the
        // status. The "found, finger moved" case is not read back.
        if (c.result == 0 || c.status != 0) {
            EXPECT_EQ(chosen(4, CAL_ITEM_GAIN_PRI), c.gain) << c.what;
            EXPECT_EQ(chosen(4, CAL_ITEM_THRESHOLD), c.threshold) << c.what;
            EXPECT_EQ(chosen(4, CAL_ITEM_STATE), c.state) << c.what;
        }
    }
    // The Woe values are still the 0x1C and 0x0F of the one successful case, although later
    // failures stored gain and threshold 0 in the chosen set.
    uint32_t threshold = 0, gain = 0;
    ASSERT_EQ(scsHarlokCalGetWoeValues(&device_, &threshold, &gain), 0u);
    EXPECT_EQ(threshold, 0x1Cu);
    EXPECT_EQ(gain, 0x0Fu);
}

// The pairs are (value, code). The level settles at the last value, 200, and 2 % of that gives a
// band of 196 to 204. Case 1 first enters it at index 3 (198), giving code 3 x 2 + 1 = 7. Case 2
// overshoots to 205, and the point before it is taken: 190 at index 1, code 1 x 2 + 0 = 2. A flat
// series gives 1 and an empty one gives 8.
TEST(CalSettlingRule, ChoosesWithinTwoPercent) {
    using P = std::pair<uint32_t, uint32_t>;
    struct Case {
        std::vector<P> pairs;
        TcsResult result;
        uint32_t value, code;
    };
    for (const auto& [pairs, result, value, code] : std::initializer_list<Case>{
             {{{40, 1}, {160, 1}, {190, 1}, {198, 1}, {200, 1}, {200, 1}}, 0, 198, 3 * 2 + 1},
             {{{100, 0}, {190, 0}, {205, 0}, {200, 0}, {200, 0}}, 0, 190, 1 * 2},  // passes the level first
             {{{100, 0}, {100, 0}}, 1, 0, 0},                                       // never rises
             {{}, 8, 0, 0},
         }) {
        uint32_t out[4] = {};
        // out[0] is the chosen value and out[2] its code. They are read only on success.
        EXPECT_EQ(scscal::chooseValuesWithRCAlg(uint32_t(pairs.size()), pairs.data(), 2, 1, false, true, out), result);
        if (result == 0) {
            EXPECT_EQ(out[0], value);
            EXPECT_EQ(out[2], code);
        }
    }
}

// The flat array holds value and code in turn. 196 at index 2 is the first within 2 % of 200, so
// out[1] is 2 and out[2] is the code 3 + 2 x 2 = 7.
TEST(CalSettlingRule, FlatInterfaceInterleavedIndex) {
    // Codes 3, 5, 7, ... (start 3, step 2): the third point settles.
    const uint32_t pairs[] = {50, 3, 150, 3, 196, 3, 200, 3, 200, 3};
    uint32_t out[4] = {};
    ASSERT_EQ(scsHarlokCalChooseValuesWithRCAlg(5, pairs, 2, 1, 0, 1, out), 0u);
    EXPECT_EQ(out[0], 196u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(out[2], 7u);
    EXPECT_EQ(out[3], 0u);
    // With the last two arguments swapped, out[1] becomes the index doubled plus one: 2 x 2 + 1 =
    // 5.
    ASSERT_EQ(scsHarlokCalChooseValuesWithRCAlg(5, pairs, 2, 1, 1, 0, out), 0u);
    EXPECT_EQ(out[1], 5u);  // doubled, plus one for the odd channel
    // No points gives 8, and a null output gives 17.
    EXPECT_EQ(scsHarlokCalChooseValuesWithRCAlg(0, nullptr, 2, 1, 0, 1, out), 8u);
    EXPECT_EQ(scsHarlokCalChooseValuesWithRCAlg(1, pairs, 2, 1, 0, 1, nullptr), 17u);
}

// Line headers: {0, 0, u16 number, 0, 0, toggle in bit 6, 0}; the end marker starts {1, 1, 0}.
TEST(CalLineSequence, NumbersFramesAndMarker) {
    // A toggle flip in bit 6 of header byte 6 starts a new frame whose numbering restarts at 1.
    // Each frame must be as long as the first: frames of 1, 2 then 1, 2 pass, but 1, 2 then 1
    // fails on the next flip.
    struct Line { uint16_t number; bool toggle; bool marker; };
    struct Case {
        const char* what;
        std::vector<Line> lines;
        TcsResult last;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"consecutive", {{7, 0, 0}, {8, 0, 0}, {9, 0, 0}}, 0},
             {"gap", {{7, 0, 0}, {9, 0, 0}}, 17},
             {"frames of equal length", {{1, 0, 0}, {2, 0, 0}, {1, 1, 0}, {2, 1, 0}, {1, 0, 0}}, 0},
             {"short second frame", {{1, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, 0, 0}}, 17},
             {"marker", {{1, 0, 0}, {0, 0, 1}}, 1},
         }) {
        scscal::LineSequence sequence;
        TcsResult result = 0;
        for (const Line& l : c.lines) {
            uint8_t header[8] = {};
            if (l.marker) {
                header[0] = header[1] = 1;
            } else {
                header[2] = uint8_t(l.number);
                header[3] = uint8_t(l.number >> 8);
                header[6] = l.toggle ? 0x40 : 0;
            }
            // sequence carries the previous number and frame length from call to call, so the
            // lines must be fed in order through one LineSequence.
            result = scscal::checkLine(sequence, header);
            // The first 17 ends the case, and later lines are not checked.
            if (result == 17) break;
        }
        EXPECT_EQ(result, c.last) << c.what;
        // endMarker is set only by a marker header, and that is also the only case returning 1.
        EXPECT_EQ(sequence.endMarker, c.last == 1) << c.what;
    }
}

TEST(CalSweepPoints, ModesAndCounts) {
    std::vector<scscal::SweepPoint> points;
    // Mode 1, repeated twice, companion offset 1.
    const uint32_t mode1[10] = {0, 1, 2, 6, 0, 2, 0, 1, 0, 1};
    // Mode 1 from 1 to 6 by 2, with word 5 at 2, gives 6 points. points[2] has value 5 and
    // companion 6, one above it.
    ASSERT_EQ(scscal::sweepPoints(mode1, 10, 0, &points), 0u);
    ASSERT_EQ(points.size(), 6u);
    EXPECT_EQ(points[2].value, 5u);
    EXPECT_EQ(points[2].companion, 6u);
    // Mode 2: 0..10 by 4 (11 is not a whole number of steps: ends on 10), then 20..22 by 1.
    const uint32_t mode2[10] = {0, 0, 4, 10, 0, 1, 20, 1, 22, 2};
    // The same vector is refilled with exactly 7 values, so sweepPoints replaces its output rather
    // than appending to it. Words 6 to 8 give the second range, 20 to 22 by 1.
    ASSERT_EQ(scscal::sweepPoints(mode2, 10, 0, &points), 0u);
    std::vector<uint32_t> values;
    for (auto& p : points) values.push_back(p.value);
    EXPECT_EQ(values, (std::vector<uint32_t>{0, 4, 8, 10, 20, 21, 22}));
    // The held-out mask and the shift.
    const uint32_t shifted[10] = {0, 0x1020000, 0x10000, 0x1030000, 0xFF00FFFF, 1, 0, 0, 0, 1};
    // With a shift of 16, the values sit in the upper halves of words 1 to 3, and word 4 is the
    // held-out mask.
    ASSERT_EQ(scscal::sweepPoints(shifted, 10, 16, &points), 0u);
    EXPECT_EQ(points[1].field, 3u);
    const uint32_t unknown[10] = {0, 0, 1, 2, 0, 1, 0, 0, 0, 4};
    // Mode 4 in word 9 is refused with 11.
    EXPECT_EQ(scscal::sweepPoints(unknown, 10, 0, &points), 11u);
}

// The set-up reads its overrides from the settings: a file of the test's own, as without one it made
// the machine's "/etc/TovanticPersistentData".
struct WoeSettingsFile {
    std::string path = tovtest::scratchRoot() + "/cal_woe";
    // Points the settings at a scratch file for the object's lifetime, and the destructor removes
    // it. Each test sees only the overrides it writes itself.
    WoeSettingsFile() { palTestSetSettingsPath(path.c_str()); }
    ~WoeSettingsFile() {
        palTestSetSettingsPath(nullptr);
        std::remove(path.c_str());
    }
};

TEST(CalWoeSetup, WordsByFlexIdModeAndType) {
    WoeSettingsFile settings;
    struct Case {
        uint32_t flex, type, mode;
        TcsResult result;
        uint32_t w0, w2, ts0, ts1, trim, threshold;
    };
    for (const Case& c : std::initializer_list<Case>{
             {13, 1, 0, 0, 16, 0x1FFF01F8, 0x0385CAE3, 0x037C2EE3, 0x0080FA20, 0x000A0021},
             {13, 1, 1, 0, 0x280, 0x1FFF1FFF, 0x0385CAE3, 0x037C2EE3, 0x0080FA20, 0x000F003F},
             {5, 1, 0, 0, 16, 0x1FFF01F8, 0x01D818E3, 0x01D818E3, 0x0080FA20, 0x00080021},
             {58, 2, 0, 0, 16, 0x1FFF01F8, 0x0399C618, 0x005DC6E5, 0x00800F20, 0x010F21FF},
             {58, 2, 1, 0, 0x280, 0x1FFF1FFF, 0x0399C618, 0x005DC6E5, 0x0080FF20, 0x010F04FF},
             {58, 1, 0, 54, 0, 0, 0, 0, 0, 0},
             {13, 2, 0, 54, 0, 0, 0, 0, 0, 0},
         }) {
        // The fields are flex, type, a fixed 1, mode, threshold 0x21, gain 0x0F, delta 0 and four
        // limit bytes. The threshold shows as 0x21 in the low half of word 10 in every row.
        scscal::WoeSetupInput in{c.flex, c.type, 1, c.mode, 0x21, 0x0F, 0, {0x30, 0x18, 0x20, 0x04}};
        uint32_t words[14] = {};
        bool adjusted = true;
        // A flex ID paired with the wrong type (58 with 1, 13 with 2) gives 54 and leaves the
        // words unchecked.
        ASSERT_EQ(scscal::woeSetupWords(in, words, &adjusted), c.result) << c.flex;
        if (c.result != 0) continue;
        EXPECT_EQ(words[0], c.w0) << c.flex;
        // Words 1 and 13 are the same in every accepted case, word 8 repeats word 4, and adjusted
        // starts true and is cleared on each success.
        EXPECT_EQ(words[1], 0x3FEu);
        EXPECT_EQ(words[2], c.w2) << c.flex;
        EXPECT_EQ(words[4], c.ts0) << c.flex;
        EXPECT_EQ(words[5], c.ts1) << c.flex;
        EXPECT_EQ(words[8], c.ts0) << c.flex;
        EXPECT_EQ(words[9], c.trim) << c.flex;
        EXPECT_EQ(words[10], c.threshold) << c.flex;
        EXPECT_EQ(words[13], 0x338u);
        EXPECT_FALSE(adjusted);
    }
    // Type 1 with a delta: the base gain moves with it until it reaches 15.
    scscal::WoeSetupInput in{13, 1, 1, 0, 0x21, 0, 3, {}};
    // Type 1, flex 13, mode 0 gives 0x000A0021 with no delta. A delta of 3 gives 0x24 in the low
    // half and 13 in the high half.
    uint32_t words[14] = {};
    bool adjusted = false;
    ASSERT_EQ(scscal::woeSetupWords(in, words, &adjusted), 0u);
    EXPECT_EQ(words[10], 13u << 16 | 0x24);
    in.delta = 6;
    ASSERT_EQ(scscal::woeSetupWords(in, words, &adjusted), 0u);
    // A delta of 6 gives threshold 0x27 and high half 14, not 16.
    EXPECT_EQ(words[10], 0x27u | 0xE0000);
    // Type 2: the delta is held within the limit bytes.
    scscal::WoeSetupInput two{58, 2, 1, 0, 0x2E, 0x0F, 4, {0x30, 0x18, 0x20, 0x04}};
    // 0x2E + 4 = 0x32 is above the limit byte 0x30, so it is held at 0x30 (0x3000 in word 10) and
    // adjusted becomes true. The gain 0x0F + 4 = 0x13 fits and shows in bits 8 to 15 of word 9.
    ASSERT_EQ(scscal::woeSetupWords(two, words, &adjusted), 0u);
    EXPECT_TRUE(adjusted);
    EXPECT_EQ(words[10], 0x3000u | 0x010F00FF);
    EXPECT_EQ(words[9], 0x1300u | 0x800020);
}

// A wake-on-event type of 0 gives 17. The record is 56 bytes, 14 words, allocated for the caller,
// who frees it with palRealFree.
TEST_F(CalSweeps, WoeSetupRecordOfADevice) {
    uint8_t* record = nullptr;
    uint32_t length = 0;
    device_.woeType = 0;
    EXPECT_EQ(scsHarlokCalGetWoeSetup(&device_, &record, &length, 0, nullptr), 17u);
    device_.woeType = 1;
    device_.flexId = 90;
    device_.woeTiming[0] = 0x22;
    device_.transportKind = 2;
    // The woeTS3 setting replaces word 7 of the record. Word 10 carries woeTiming[0], 0x22, in its
    // low half with 8 in its high half.
    palSetPersistentDataLongValue("SOFTWARE\\Tovantic\\tfs530", "woeTS3", 0x1234);
    ASSERT_EQ(scsHarlokCalGetWoeSetup(&device_, &record, &length, 0, nullptr), 0u);
    ASSERT_EQ(length, 56u);
    // wordAt captures record by reference, so it reads whichever record the latest call returned.
    auto wordAt = [&](int i) { uint32_t w; std::memcpy(&w, record + 4 * i, 4); return w; };
    EXPECT_EQ(wordAt(0), 0x250u);
    EXPECT_EQ(wordAt(7), 0x1234u);
    EXPECT_EQ(wordAt(10), 8u << 16 | 0x22);
    palRealFree(record);
    device_.flexId = 19;  // a type-2 module
    // Flex 19 paired with woeType 1 is refused with 54.
    EXPECT_EQ(scsHarlokCalGetWoeSetup(&device_, &record, &length, 0, nullptr), 54u);

    // A type-2 set-up raised by the capture's threshold delta: threshold and gain move by it, each
    // held within the device's WOE limit bytes (threshold 0x20-0x30, gain 0x04-0x20).
    device_.woeType = 2;
    device_.woeTiming[0] = 0x21;  // the calibrated threshold
    device_.woeTiming[2] = 0x10;  // and gain
    struct Case {
        uint32_t delta;
        uint32_t threshold, trim, adjusted;
    };
    for (auto [delta, threshold, trim, adjusted] : std::initializer_list<Case>{
             {0, 0x011F21FF, 0x801020, 0}, {3, 0x011F24FF, 0x801320, 0}, {20, 0x011F30FF, 0x802020, 1}}) {
        // Delta 3 moves threshold 0x21 to 0x24 and gain 0x10 to 0x13. Delta 20 would give 0x35 and
        // 0x24, which are held at 0x30 and 0x20, so held becomes 1.
        scsproto::stateOf(&device_)->woeThresholdDelta = delta;
        // It starts at 9, so a written 0 or 1 shows that the call always sets it.
        uint32_t held = 9;
        ASSERT_EQ(scsHarlokCalGetWoeSetup(&device_, &record, &length, 0, &held), 0u) << delta;
        EXPECT_EQ(wordAt(10), threshold) << delta;
        EXPECT_EQ(wordAt(9), trim) << delta;
        EXPECT_EQ(held, adjusted) << delta;
        palRealFree(record);
    }
}

}  // namespace
