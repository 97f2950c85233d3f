// Calibration sequence of product families 1 and 2, run one step per visit of work item 63, and the
// calibration results' persistence under the sensor's settings section.
#include "tcs/sensorctl/calibration/cal_results.h"
#include "tcs/sensorctl/calibration/calibration.h"
#include "tcs/sensorctl/protocol/patches.h"
#include "tcs/sensorctl/protocol/sensor_commands.h"
#include "tcs/sensorctl/engine/scs_internal.h"

namespace {

constexpr const char* kProductSection = "SOFTWARE\\Tovantic\\tfs530";
constexpr uint32_t kFpCancelWaitMs = 2000;
// Same retry status that the step bodies return; seeing it keeps the sequence on the current
// sweep.
constexpr TcsResult kStepAgain = 223;

// Sub-states of the sequence.
enum : uint64_t {
    // Each visit runs one case and sets the next; kWoeSweep is also the last value of the sweep
    // range 3 to 9.
    kStart = 0,
    kPatch = 1,
    kWoeOnly = 2,
    kFirstSweep = 3,  // 3..9: one sweep each
    kWoeSweep = 9,
    kWoeTiming = 10,
    kRunPatch = 11,
    kStore = 12,
    kFinish = 13,
    kFailed = 14,
    kRecover = 15,
};

// Progress kept in the item's spare word: failure flags and the running step's attempt count.
constexpr uint64_t kGeneralFailed = 1u << 0;
// The two flags last across steps; the attempt count sits from bit 16 up and is cleared whenever a
// sweep step ends.
constexpr uint64_t kWoeFailed = 1u << 1;
constexpr int kAttemptShift = 16;

struct Sweep {
    uint32_t block;
    TcsResult (*evaluate)(ScsSensorDevice* device);
};
// Steps 3 to 9 in order.
constexpr Sweep kSweeps[7] = {
    {SCS_CAL_BLOCK_COMMDET, scsHarlokCalCommDet},     {SCS_CAL_BLOCK_PGA_OFFSET, scsHarlokCalPgaOffset},
    {SCS_CAL_BLOCK_ADC, scsHarlokCalAdc},             {SCS_CAL_BLOCK_ASP_LNA1, scsHarlokCalAspLna1},
    {SCS_CAL_BLOCK_ASP_PGA1, scsHarlokCalAspPga1},    {SCS_CAL_BLOCK_PGA_GAIN, scsHarlokCalPgaGain},
    {SCS_CAL_BLOCK_WOE, scsHarlokCalWoe},
};

bool supportsWoe(const ScsSensorDevice* device) { return device->woeType != 0; }

bool cancellingInit(const ScsSensorDevice* device) {
    return device->initCancelMode == 1 || device->initCancelMode == 2 || device->initCancelMode == 3;
}

// The threshold goes into timing slots 0 and 1 and the gain into slots 2 and 3; with no context
// nothing changes.
void copyWoeTiming(ScsSensorDevice* device) {
    uint32_t first = 0;
    uint32_t second = 0;
    if (scsHarlokCalGetWoeValues(device, &first, &second) != TCS_RESULT_OK) return;
    device->woeTiming[0] = first;
    device->woeTiming[1] = first;
    device->woeTiming[2] = second;
    device->woeTiming[3] = second;
}

// The get-print status of the calibration results: the old results form (capture files, the tool's
// report) cannot be given without one.
void recordStatus(ScsSensorDevice* device, TcsResult status) {
    if (device->calResults != nullptr) {
        calResultsSetGetPrintStatus(static_cast<CalResultsContainer*>(device->calResults), status);
    }
}

// This platform gives sensors no settings section of their own (the look-up reports 6), so nothing
// is stored or loaded under one.
TcsResult sensorSection(const ScsSensorDevice* device, char* section, uint32_t size) {
    (void)device;
    (void)section;
    (void)size;
    return TCS_RESULT_NOT_IMPLEMENTED;
}

}  // namespace

// With sensorSection as it stands, both store and load return its code without touching the
// results.
TcsResult StoreCalibrationDataToPresistentStorage(ScsSensorDevice* device) {
    if (device == nullptr) return TCS_RESULT_BAD_PARAM;
    char section[200];
    const TcsResult result = sensorSection(device, section, sizeof section);
    if (result != TCS_RESULT_OK) return result;
    return calResultsSaveCalDataToPersistentStorage(device->calResults, section);
}

TcsResult LoadCalibrationDataFromPresistentStorage(ScsSensorDevice* device) {
    if (device == nullptr) return TCS_RESULT_BAD_PARAM;
    char section[200];
    const TcsResult result = sensorSection(device, section, sizeof section);
    if (result != TCS_RESULT_OK) return result;
    return calResultsLoadLastCalDataFromPersistentStorage(device->calResults, section);
}

TcsResult scsSensorHarlokCalibrate(ScsSensor* sensor, TcsResult result, WorkItem* item) {
    // Requests cancelled by device shut-down come back here with this code: nothing to do.
    if (result == SCS_RESULT_DEVICE_SHUTDOWN) return TCS_RESULT_OK;
    if (item == nullptr || sensor == nullptr) return TCS_RESULT_BAD_PARAM;
    // Callback and context are read first because several paths complete the item within this
    // visit.
    ScsCallback callback = scsWitCallback(item);
    void* context = scsWitContext(item);
    ScsSensorDevice* device = nullptr;
    const TcsResult acquired = scsSensorDeviceAcquire(sensor, &device);
    // If the device can't be acquired, the item completes at once with that code and the callback
    // runs.
    if (acquired != TCS_RESULT_OK) {
        *scsWitStatus(item) = acquired;
        if (callback != nullptr) callback(sensor, acquired, context);
        *scsWitState(item) = SCS_WIT_STATE_DONE;
        return acquired;
    }
    uint64_t& step = *scsWitSubState(item);
    uint64_t& progress = item->reserved2;
    uint32_t& status = *scsWitStatus(item);
    *scsWitState(item) = SCS_WIT_STATE_RUN;
    // A cancel request during a running calibration moves the mode to 3 and finishes with
    // TCS_RESULT_CANCEL, whatever step was pending.
    if ((device->initCancelMode == 1 || device->initCancelMode == 2) && device->calContext != nullptr) {
        device->initCancelMode = 3;
        status = TCS_RESULT_CANCEL;
        step = kFinish;
    }
    auto fail = [&](TcsResult failure) {
        status = failure;
        step = kFailed;
    };

    switch (step) {
        case kStart: {
            uint32_t enable = 1;
            // A missing or unreadable setting counts as enabled.
            if (palGetPersistentDataLongValue(kProductSection, "calibrationEnable", 1, &enable) != TCS_RESULT_OK) {
                enable = 1;
            }
            // Any value other than 1 asks the init to load the last stored results instead of
            // building a context.
            scsHarlokCalContextInit(device, enable != 1 ? 1 : 0);
            device->calibrated = 0;
            progress = 0;
            // Only 0 skips calibration, which then finishes with OK.
            if (enable != 0) {
                step = kPatch;
            } else {
                status = TCS_RESULT_OK;
                step = kFinish;
            }
            break;
        }
        case kPatch: {
            uint32_t loaded = 0;
            TcsResult patched = scsSensorLoadPatch(sensor, device->patchConfigList, 2, 0, &loaded);
            // If the first patch call succeeds without loading anything, the second kind is tried;
            // any failure goes to kFailed.
            if (patched == TCS_RESULT_OK && !loaded) {
                patched = scsSensorLoadPatch(sensor, device->patchConfigList, 128, 0, &loaded);
            }
            if (patched != TCS_RESULT_OK) fail(patched);
            else step = kWoeOnly;
            break;
        }
        case kWoeOnly:
            // The one-shot request is cleared here, and then only the wake-on-event sweep runs.
            if (device->woeOnlyCalibration) {
                device->woeOnlyCalibration = 0;
                step = kWoeSweep;
            } else {
                step = kFirstSweep;
            }
            break;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9: {
            // Without wake-on-event support its flag is cleared and kWoeTiming is skipped, so the
            // device timing keeps its earlier values.
            if (step == kWoeSweep && !supportsWoe(device)) {
                progress &= ~kWoeFailed;
                step = kRunPatch;
                break;
            }
            const Sweep& sweep = kSweeps[step - kFirstSweep];
            const uint64_t failedFlag = step == kWoeSweep ? kWoeFailed : kGeneralFailed;
            // Attempt 0 makes the set-up choose a row and reset the step's counter; a higher
            // attempt reuses both.
            const auto attempt = uint16_t(progress >> kAttemptShift);
            const TcsResult setUp = scsHarlokCalSetup(device, sweep.block, attempt);
            if (setUp != TCS_RESULT_OK) {
                fail(setUp);
                break;
            }
            ScsHarlokSweepCapture capture{};
            scsHarlokCalGetSweepCapture(device, &capture);
            if (capture.lines == 0) {
                progress |= failedFlag;
                step += 2;
                break;
            }
            const TcsResult read = scsSensorGetCountedLinesSynch(sensor, capture.buffer, capture.size, capture.lines,
                                                                 capture.mode, capture.value,
                                                                 capture.printConfiguration, nullptr);
            if (read != TCS_RESULT_OK) {
                fail(read);
                break;
            }
            const TcsResult evaluated = sweep.evaluate(device);
            // On retry, progress counts one more attempt and the step stays, so the next visit
            // reads fresh lines with the same row. Example: the first run returns the retry status
            // and progress gains 1 << 16; a failure on the second run is final because the step's
            // own counter has reached 2.
            if (evaluated == kStepAgain) {
                progress += uint64_t(1) << kAttemptShift;
                break;
            }
            // A failed sweep only sets its flag; calibration continues, and defaults replace the
            // results later.
            if (evaluated != TCS_RESULT_OK) progress |= failedFlag;
            progress &= (uint64_t(1) << kAttemptShift) - 1;
            ++step;
            break;
        }
        case kWoeTiming:
            if (supportsWoe(device) && device->calContext != nullptr) {
                // A failed wake-on-event sweep falls back to the default values before they are
                // copied to the device timing.
                if (progress & kWoeFailed) scsHarlokCalSetDefaults(device, 1);
                copyWoeTiming(device);
            }
            step = kRunPatch;
            break;
        case kRunPatch:
            scsSensorRestoreRunPatch(sensor);
            step = kStore;
            break;
        case kStore: {
            // When any sweep failed, all other blocks get their defaults before storing; if that
            // fails, the sequence finishes with that code and stores nothing.
            if (progress & kGeneralFailed) {
                const TcsResult defaults = scsHarlokCalSetDefaults(device, 0);
                if (defaults != TCS_RESULT_OK) {
                    status = defaults;
                    step = kFinish;
                    break;
                }
            }
            // A storage failure is ignored, and the item still finishes with its current status.
            StoreCalibrationDataToPresistentStorage(device);
            step = kFinish;
            break;
        }
        case kFailed:
            // Drops the context, cancels pending FP buffer requests and waits up to 2000 ms for
            // that queue to empty.
            scsHarlokCalContextUnInit(device);
            scsCancelDescriptors(device, device->queues[SCS_QUEUE_FP_BUFFER].cancelFunction);
            scsSensorWaitForFpBufferQueueEmpty(device, kFpCancelWaitMs);
            // While device initialisation is being cancelled, the item finishes with the failure
            // code and skips recovery.
            step = cancellingInit(device) ? kFinish : kRecover;
            break;
        case kRecover:
            // Recovery marks the device calibrated and records the failure status, falls back to
            // stored or default results, then queues a hard reset and reports the sensor as not
            // found.
            device->calibrated = 1;
            device->woeOnlyCalibration = 0;
            recordStatus(device, status);
            if (LoadCalibrationDataFromPresistentStorage(device) != TCS_RESULT_OK) {
                scsHarlokCalSetDefaults(device, 2);
                copyWoeTiming(device);
                StoreCalibrationDataToPresistentStorage(device);
            }
            status = TCS_RESULT_SENSOR_NOT_FOUND;
            scsSensorHardReset(device->name, sensor, 0);
            step = kFinish;
            // Finished in this visit: the reset just queued runs first and unbinds this handle, so a
            // next visit never came and the capture kind stayed set, holding every later
            // calibration of the device back (its initialisation waited at the step for ever).
            [[fallthrough]];
        case kFinish:
        default:
            // Read before the context is freed; no context reads as a failed wake-on-event
            // calibration.
            device->woeCalibrationFailed = device->calContext != nullptr ? scsHarlokCalWoeFailed(device) : 1;
            // The device's state is settled before the callback: a caller it wakes reads the results,
            // or calibrates again, at once.
            scsHarlokCalContextUnInit(device);
            // Only success sets the calibrated flag here; on failure the flag keeps whatever value
            // earlier steps left.
            if (status == TCS_RESULT_OK) {
                device->calibrated = 1;
                recordStatus(device, status);
            }
            ++device->calibrationAttempts;
            // A release store, so a thread that sees the byte cleared also sees the results and
            // flags written above.
            __atomic_store_n(&device->captureModeByte, uint8_t(0), __ATOMIC_RELEASE);
            if (callback != nullptr) callback(sensor, status, context);
            *scsWitState(item) = SCS_WIT_STATE_DONE;
            break;
    }
    // Status is copied before the device is released and is returned as this visit's result.
    const TcsResult visited = status;
    scsSensorDeviceRelease(device);
    return visited;
}
