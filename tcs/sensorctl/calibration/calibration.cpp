// Calibration of the analog front-end: the calibration context, sweep set-up, line summation, sweep
// stepping, the sweep steps and their value-choice rules, and the wake-on-event set-up record.
#include "tcs/sensorctl/calibration/calibration.h"

#include "platform/memory.h"
#include "platform/settings.h"
#include "tcs/sensorctl/calibration/cal_results.h"
#include "tcs/sensorctl/calibration/calibration_rows.h"
#include "tcs/sensorctl/calibration/calibration_steps.h"
#include "tcs/sensorctl/calibration/calibration_woe.h"
#include "tcs/sensorctl/protocol/protocol_state.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace scscal;

namespace {

constexpr const char* kProductSection = "SOFTWARE\\Tovantic\\tfs530";
// Status a step body's outcome becomes when the step failed but may run once more; the sequence
// then repeats the same sweep instead of moving on.
constexpr TcsResult kStepAgain = 223;
// Step status recorded when the device has no calibration context; finishStep never turns it into
// a retry.
constexpr uint32_t kNoContext = 15;

// When set by scsHarlokCalTestSetRows, replaces the built-in configuration row list in every later
// context set-up; like that list, it must end with a null entry.
const void* const* gRowsOverride = nullptr;

ScsHarlokCalContext* contextOf(ScsSensorDevice* device) {
    return device == nullptr ? nullptr : static_cast<ScsHarlokCalContext*>(device->calContext);
}

// Returns the fallback both when the setting is absent and when the read fails.
uint32_t longSetting(const char* name, uint32_t fallback) {
    uint32_t value = fallback;
    if (palGetPersistentDataLongValue(kProductSection, name, fallback, &value) != TCS_RESULT_OK) return fallback;
    return value;
}

// Voltage class used to match reference rows: 2 for any transport other than kind 2; for kind 2
// the SPIVoltage setting maps 25 to 1, 33 to 2, and anything else, an unset value included, to 0.
uint32_t voltageClass(const ScsSensorDevice* device) {
    if (device->transportKind != 2) return 2;
    const uint32_t volts = longSetting("SPIVoltage", 0);
    return volts == 25 ? 1 : volts == 33 ? 2 : 0;
}

// Linear search for the row that matches voltage class, flex id, clock and swipe speed exactly;
// when none matches, the first table row is used, so callers always get a row and the table must
// not be empty.
const CalLimitReference& referenceRow(const ScsSensorDevice* device, uint32_t soClock, uint32_t swipeSpeed) {
    const uint32_t voltage = voltageClass(device);
    for (uint32_t i = 0; i < gHarlokCalLimitReferenceCount; ++i) {
        const CalLimitReference& row = gHarlokCalLimitReference[i];
        if (row.voltageClass == voltage && row.flexId == device->flexId && row.soClock == soClock &&
            row.swipeSpeed == swipeSpeed) {
            return row;
        }
    }
    return gHarlokCalLimitReference[0];
}

// The calibration's defaults and limits for the device's module and clocks.
const CalLimitReference& referenceOf(const ScsSensorDevice* device) {
    // Missing protocol state makes clock and swipe speed 0, which then must match rows written for
    // 0 or falls back to the first row.
    const scsproto::DeviceState* state = scsproto::stateOf(const_cast<ScsSensorDevice*>(device));
    return referenceRow(device, state != nullptr ? state->soClock : 0, state != nullptr ? state->swipeSpeed : 0);
}

// 0xFFFF in a row word is a wildcard that matches any device value.
bool anyOr(uint32_t word, uint32_t value) { return word == 0xFFFF || word == value; }

// Without firmware version data, family and revision read as 0.
uint32_t chipFamily(const ScsSensorDevice* device) { return device->fwVersion != nullptr ? device->fwVersion->chipKind : 0; }
uint32_t chipRevision(const ScsSensorDevice* device) {
    return device->fwVersion != nullptr ? device->fwVersion->revision : 0;
}

// Score of a candidate row for the set-up's choice.
uint32_t scoreRow(const CalRow& row, const ScsSensorDevice* device) {
    // Each weight outranks all lower ones together: family scores 2000 exact or 1000 wildcard,
    // revision 200 or 100, then 10 and 1 for wildcards in words 6 and 7. Example: a family match
    // with a wildcard revision scores 2100 and beats a wildcard family with an exact revision at
    // 1200.
    const uint32_t family = chipFamily(device);
    const uint32_t w4 = row.word(4), w5 = row.word(5), w6 = row.word(6), w7 = row.word(7);
    const uint32_t base = w4 == family ? 2000 : w4 == 0xFFFF ? 1000 : 0;
    const uint32_t revision = w5 == chipRevision(device) ? 200 : w5 == 0xFFFF ? 100 : 0;
    const uint32_t byte4 = w6 == 0xFFFF ? 10 : 0;
    const uint32_t byte15 = w7 == 0xFFFF ? 1 : 0;
    return base + revision + byte4 + byte15;
}

// Everything a step needs leaves the context; Status and Attempts go into the block.
TcsResult finishStep(ScsHarlokCalContext* context, CalResultsContainer* results, uint32_t blockId, TcsResult status) {
    // Status is stored with the attempt count, so the block shows the last outcome even when the
    // step is repeated.
    calResultsSetWord(results, blockId, CAL_WORD_STATUS, uint16_t(status));
    calResultsSetWord(results, blockId, CAL_WORD_ATTEMPTS, context->attempt);
    if (status == TCS_RESULT_OK) return TCS_RESULT_OK;
    // runStep has already counted this run, so the first failing run (attempt 1) asks for a retry
    // and the second (attempt 2) becomes an error.
    if (status == kNoContext || context->attempt >= 2) return TCS_RESULT_ERROR;
    return kStepAgain;
}

using StepBody = TcsResult (*)(ScsHarlokCalContext& context, CalResultsContainer* results);

TcsResult runStep(ScsSensorDevice* device, uint32_t blockId, StepBody body) {
    ScsHarlokCalContext* context = contextOf(device);
    auto* results = device != nullptr ? static_cast<CalResultsContainer*>(device->calResults) : nullptr;
    // The status word is written only when a results container exists to hold it.
    if (context == nullptr || results == nullptr) {
        if (results != nullptr) calResultsSetWord(results, blockId, CAL_WORD_STATUS, uint16_t(kNoContext));
        return TCS_RESULT_ERROR;
    }
    // Only scsHarlokCalSetup with attempt 0 resets this counter, so it counts the runs of the
    // current step across visits.
    ++context->attempt;
    TcsResult status;
    // Allocation failures inside a step body are caught here so they never cross the C interface.
    try {
        status = body(*context, results);
    } catch (const std::bad_alloc&) {
        status = TCS_RESULT_NOT_IMPLEMENTED;  // out of memory is 6 as a step result
    }
    return finishStep(context, results, blockId, status);
}

}  // namespace

namespace scscal {

void woeLimitBytes(const ScsSensorDevice* device, uint8_t out[4]) {
    // All four bytes stay 0 when the device, its limits or the wake-on-event step limits are
    // missing.
    std::memset(out, 0, 4);
    const CalLimitValues* limits = device != nullptr ? referenceOf(device).limits : nullptr;
    if (limits == nullptr || limits->steps[SCS_CAL_BLOCK_WOE] == nullptr) return;
    const uint8_t* woe = limits->steps[SCS_CAL_BLOCK_WOE];
    // Bytes 0 and 1 serve as the bounds for the threshold, bytes 2 and 3 as the bounds for the
    // gain; woeSetupWords orders each pair itself, so either byte may be the lower one.
    out[0] = woe[7];
    out[1] = woe[4];
    out[2] = woe[11];
    out[3] = woe[8];
}

}  // namespace scscal

extern "C" {

// Passing null restores the built-in row list.
void scsHarlokCalTestSetRows(const void* const* rows) { gRowsOverride = rows; }

TcsResult scsHarlokCalContextInit(ScsSensorDevice* device, uint32_t loadLast) {
    if (device == nullptr) return TCS_RESULT_BAD_PARAM;
    scsproto::DeviceState* state = scsproto::stateOf(device);
    const uint32_t soClock = state != nullptr ? state->soClock : 0;
    const uint32_t swipeSpeed = state != nullptr ? state->swipeSpeed : 0;
    const CalLimitReference& reference = referenceRow(device, soClock, swipeSpeed);
    auto* results = static_cast<CalResultsContainer*>(device->calResults);
    // The first calibration creates the container from flex id, clock, swipe speed and the
    // reference defaults; later ones keep the container but drop blocks 0 to 6.
    if (results == nullptr) {
        const uint32_t data[4] = {device->flexId, soClock, swipeSpeed, 0};
        if (calResultsContainerInit(device->productFamily, reinterpret_cast<const uint8_t*>(data), reference.defaults,
                                    &results) != TCS_RESULT_OK) {
            return TCS_RESULT_OUT_OF_MEMORY;
        }
        device->calResults = results;
    } else {
        // The device keeps no earlier calibration across a new one.
        for (uint32_t id = 0; id < 7; ++id) calResultsDeleteBlock(results, id);
    }
    // Loading the last stored results returns before any context is built or replaced, and the
    // load's own result is ignored.
    if (loadLast) {
        LoadCalibrationDataFromPresistentStorage(device);
        return TCS_RESULT_OK;
    }
    // Any earlier context is freed first, so a repeated init does not leak one.
    scsHarlokCalContextUnInit(device);
    auto* context = new (std::nothrow) ScsHarlokCalContext;
    if (context == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    try {
        context->limits = reference.limits;
        woeLimitBytes(device, context->woeLimitBytes);
        const void* const* list = gRowsOverride != nullptr ? gRowsOverride : scsHarlokCalConfigRows();
        // Keeps only rows whose family (word 4), flex id (word 10), clock (word 11) and swipe
        // speed (word 12) match or are wildcards, and whose word 8 has bit 0 set.
        for (; *list != nullptr; ++list) {
            CalRow row(static_cast<const CalConfigDescriptor*>(*list));
            if (!anyOr(row.word(4), chipFamily(device)) || !anyOr(row.word(10), device->flexId) ||
                !anyOr(row.word(11), soClock) || !anyOr(row.word(12), swipeSpeed) || (row.word(8) & 1u) == 0) {
                continue;
            }
            context->rows.push_back(row);
        }
    } catch (const std::bad_alloc&) {
        delete context;
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    context->noLimitCheck = longSetting("noLimitCheck", 0) != 0;
    // The threshold starts as the first byte of the reference defaults' wake-on-event set, or 0
    // when there is none; the gain starts at 128.
    context->woeThreshold = reference.defaults != nullptr && reference.defaults->sets[SCS_CAL_BLOCK_WOE] != nullptr
                                ? static_cast<const uint8_t*>(reference.defaults->sets[SCS_CAL_BLOCK_WOE])[0]
                                : 0;
    context->woeGain = 128;
    context->woeType = device->woeType;
    context->flexId = device->flexId;
    device->calContext = context;
    return TCS_RESULT_OK;
}

TcsResult scsHarlokCalContextUnInit(ScsSensorDevice* device) {
    if (device == nullptr) return TCS_RESULT_BAD_PARAM;
    delete contextOf(device);
    device->calContext = nullptr;
    return TCS_RESULT_OK;
}

TcsResult scsHarlokCalSetup(ScsSensorDevice* device, uint32_t blockId, uint16_t attempt) {
    ScsHarlokCalContext* context = contextOf(device);
    // Only block ids 0 to 6 are accepted.
    if (context == nullptr || blockId > 6) return TCS_RESULT_BAD_PARAM;
    // The row is chosen only on a step's first attempt; retries (attempt above 0) reuse it and
    // keep the attempt counter running.
    if (attempt == 0) {
        context->attempt = 0;
        context->chosen = -1;
        const uint32_t kind = 1;
        uint32_t best = 0;
        for (size_t i = 0; i < context->rows.size(); ++i) {
            const CalRow& row = context->rows[i];
            // Word 26 is an interface mask in which 0 means bit 0 only; with kind 1 a row
            // qualifies when that bit is set and its word 9 has this block's bit, for example 0x4
            // for block 2.
            const uint32_t interfaces = row.word(26) == 0 ? 1 : row.word(26);
            if ((row.word(9) & (1u << blockId)) == 0 || (interfaces & kind) == 0) continue;
            const uint32_t score = scoreRow(row, device);
            // Strict greater-than keeps the earliest row among equal scores.
            if (context->chosen < 0 || score > best) {
                context->chosen = int(i);
                best = score;
            }
        }
    }
    context->blockId = blockId;
    // With no qualifying row the set-up still succeeds but yields zero lines, which the sequence
    // treats as a failed sweep without reading the sensor.
    if (context->chosen < 0) {
        context->lineCount = 0;
        return TCS_RESULT_OK;
    }
    try {
        const TcsResult prepared = prepareCapture(*context, context->rows[size_t(context->chosen)], blockId);
        if (prepared != TCS_RESULT_OK) return prepared;
    } catch (const std::bad_alloc&) {
        // Allocation failure while preparing the capture becomes TCS_RESULT_INVALID rather than
        // escaping.
        return TCS_RESULT_INVALID;
    }
    return TCS_RESULT_OK;
}

TcsResult scsHarlokCalGetSweepCapture(ScsSensorDevice* device, ScsHarlokSweepCapture* out) {
    if (out == nullptr) return TCS_RESULT_BAD_PARAM;
    *out = ScsHarlokSweepCapture{};
    ScsHarlokCalContext* context = contextOf(device);
    if (context == nullptr) return TCS_RESULT_BAD_PARAM;
    if (context->chosen < 0 || context->lineCount == 0) return TCS_RESULT_OK;
    // The buffer and the print configuration point into the context, so they stay valid only until
    // scsHarlokCalContextUnInit frees it.
    out->buffer = context->lines.data();
    out->size = uint32_t(context->lines.size());
    out->lines = context->lineCount;
    out->mode = 0;
    out->value = 0;
    out->printConfiguration = &context->printConfig;
    return TCS_RESULT_OK;
}

TcsResult scsHarlokCalGetWoeValues(ScsSensorDevice* device, uint32_t* outFirst, uint32_t* outSecond) {
    ScsHarlokCalContext* context = contextOf(device);
    if (context == nullptr) return TCS_RESULT_ERROR;
    // Either output may be null and is then skipped.
    if (outFirst != nullptr) *outFirst = context->woeThreshold;
    if (outSecond != nullptr) *outSecond = context->woeGain;
    return TCS_RESULT_OK;
}

uint32_t scsHarlokCalWoeFailed(ScsSensorDevice* device) {
    ScsHarlokCalContext* context = contextOf(device);
    // A device with no context counts as failed.
    return context == nullptr ? 1 : context->woeFailed ? 1 : 0;
}

TcsResult scsHarlokCalSetDefaults(ScsSensorDevice* device, uint32_t mode) {
    if (device == nullptr || mode > 2) return TCS_RESULT_ERROR;
    auto* results = static_cast<CalResultsContainer*>(device->calResults);
    if (results == nullptr) return TCS_RESULT_ERROR;
    // Mode 0 marks blocks 0 to 3, 5 and 6 as default, mode 1 only the wake-on-event block, and
    // mode 2 both.
    if (mode == 0 || mode == 2) {
        for (uint32_t id : {0u, 1u, 2u, 3u, 5u, 6u}) calResultsSetFlag(results, id, CAL_FLAG_IS_DEFAULT);
    }
    if (mode == 1 || mode == 2) {
        ScsHarlokCalContext* context = contextOf(device);
        // In mode 2 the six other flags are already set when a missing context makes this return
        // an error.
        if (context == nullptr) return TCS_RESULT_ERROR;
        calResultsSetFlag(results, SCS_CAL_BLOCK_WOE, CAL_FLAG_IS_DEFAULT);
        uint8_t threshold = 0, gain = 0;
        calResultsGetByte(results, SCS_CAL_BLOCK_WOE, CAL_SET_DEFAULT, CAL_ITEM_THRESHOLD, &threshold);
        calResultsGetByte(results, SCS_CAL_BLOCK_WOE, CAL_SET_DEFAULT, CAL_ITEM_GAIN_PRI, &gain);
        // The context takes the default threshold and gain, so later reads through
        // scsHarlokCalGetWoeValues return them.
        context->woeThreshold = threshold;
        context->woeGain = gain;
    }
    return TCS_RESULT_OK;
}

TcsResult scsHarlokCalChooseValuesWithRCAlg(uint32_t count, const uint32_t* pairs, uint32_t step, uint32_t divisor,
                                            uint32_t interleave, uint32_t parity, uint32_t out[4]) {
    if (out == nullptr || (count != 0 && pairs == nullptr)) return TCS_RESULT_BAD_PARAM;
    try {
        std::vector<std::pair<uint32_t, uint32_t>> list;
        // The flat array holds count pairs as alternating first and second values, so it must have
        // 2 × count entries.
        for (uint32_t i = 0; i < count; ++i) list.push_back({pairs[2 * i], pairs[2 * i + 1]});
        return chooseValuesWithRCAlg(count, list.data(), step, divisor, interleave != 0, parity != 0, out);
    } catch (const std::bad_alloc&) {
        return TCS_RESULT_INVALID;
    }
}

TcsResult scsHarlokCalCommDet(ScsSensorDevice* device) { return runStep(device, SCS_CAL_BLOCK_COMMDET, stepCommDet); }
TcsResult scsHarlokCalPgaOffset(ScsSensorDevice* device) {
    return runStep(device, SCS_CAL_BLOCK_PGA_OFFSET, stepPgaOffset);
}
TcsResult scsHarlokCalAdc(ScsSensorDevice* device) { return runStep(device, SCS_CAL_BLOCK_ADC, stepAdc); }
TcsResult scsHarlokCalAspLna1(ScsSensorDevice* device) { return runStep(device, SCS_CAL_BLOCK_ASP_LNA1, stepAspLna1); }
TcsResult scsHarlokCalAspPga1(ScsSensorDevice* device) { return runStep(device, SCS_CAL_BLOCK_ASP_PGA1, stepAspPga1); }
TcsResult scsHarlokCalPgaGain(ScsSensorDevice* device) { return runStep(device, SCS_CAL_BLOCK_PGA_GAIN, stepPgaGain); }
TcsResult scsHarlokCalWoe(ScsSensorDevice* device) {
    const TcsResult result = runStep(device, SCS_CAL_BLOCK_WOE, stepWoe);
    // Any result other than OK, a retry request included, marks wake-on-event as failed until the
    // next run overwrites it.
    if (ScsHarlokCalContext* context = contextOf(device)) context->woeFailed = result != TCS_RESULT_OK;
    return result;
}

}  // extern "C"
