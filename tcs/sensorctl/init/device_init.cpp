// Device initialisation: the outer machine (private client and handle, system events) and the step
// machine that walks the full or fast step table one step per service visit.
//
// Steps run their sensor commands through the synchronous calls, which pump the device's own
// queues when called on the service thread; only the private client, the private handle and the
// calibration item complete asynchronously.
#include "tcs/sensorctl/init/device_init.h"

#include "platform/usb_ids.h"
#include "tcs/flashfs/xtfs.h"
#include "tcs/sensorctl/protocol/config_lookup.h"
#include "tcs/sensorctl/secure/data_slots.h"
#include "tcs/sensorctl/init/housekeeping.h"
#include "tcs/sensorctl/protocol/patch_loader.h"
#include "tcs/sensorctl/protocol/patches.h"
#include "tcs/sensorctl/protocol/print_defaults.h"
#include "tcs/sensorctl/protocol/properties.h"
#include "tcs/sensorctl/protocol/protocol_state.h"
#include "tcs/sensorctl/protocol/sensor_commands.h"
#include "tcs/sensorctl/ownership/secure_storage.h"
#include "tcs/sensorctl/secure/security.h"
#include "tcs/sensorctl/secure/ssl_session.h"
#include "tcs/sensorctl/protocol/wire_builders.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Test hold read by scsSensorDeviceInit: 1 makes every call return at once, and 2 holds only
// devices that already have an init record, so a new record is still created and visited once;
// scsTestHoldDeviceInit sets it.
std::atomic<uint32_t> gInitHeld{0};

// Status value scsDeviceInit treats as a plain service visit; any other status is taken as the
// completion of the request the record has outstanding.
constexpr uint32_t kServiceVisit = TCS_RESULT_SERVICE;
// Size of the buffer phase 6 allocates once and queues as a fingerprint buffer descriptor before
// aborting the fingerprint operation.
constexpr uint32_t kDataBufferSize = 6400;
// Minimum tick-count gap phase 7 waits after the abort before the step machine starts over.
constexpr uint32_t kBusyPauseMs = 11;
// Bounds both the retryable patch results of step 5 and the visits steps 0 and 7 spend waiting for
// the variant byte.
constexpr uint32_t kPatchRetryLimit = 100;
// Patch kind bits asked for by the patch steps.
constexpr uint32_t kInitPatchKind = 0x4000;
// Step number that ends both tables; a visit to it marks the step machine done.
constexpr uint32_t kStepEnd = 34;
// Capture-mode kind step 28 claims in captureModeByte while its calibration item runs.
constexpr uint32_t kInitCalibrationKind = 2;

// Returned by sendClientDestroy when the subsystem or client is null or the client is no longer in
// the subsystem's client list.
constexpr TcsResult kClientNotFound = 226;
// Ready status reported with event 3 for a variant-2 device in place of success, whether or not
// the session is secure.
constexpr TcsResult kReadyVariant2 = 529;
// Used only inside stepGetVersion to mark a 4.40/4.60 firmware whose version record has a zero
// variant byte.
constexpr TcsResult kVariantNotReported = 530;
// Result of scsSSLEstablishSession that reports the device malfunctioning and ends initialisation
// with an error instead of leaving it insecure.
constexpr TcsResult kSslFatal = 1062;
// Event raised, in place of the ready event 3, when an initialisation after selective suspend
// succeeds.
constexpr TcsResult kRecoveryReady = 101;
// Values of device->suspendMode; finishInitialisation resets it to 0 whatever the outcome.
constexpr uint8_t kRecoveryAfterSelectiveSuspend = 1;
constexpr uint8_t kRecoveryAfterResume = 2;

// startFlags bit: once the sensor is open, initialisation succeeds without running any step.
constexpr uint32_t kFlagReadyWithoutSteps = 0x80000000u;
// startFlags bit that skips the lock step 4.
constexpr uint32_t kFlagSkipLock = 0x00100000u;
// startFlags bit that makes step 16 end as insecure without trying a session.
constexpr uint32_t kFlagNoSecureSession = 0x00000100u;
// startFlags bit that skips steps 28, 29 and 30.
constexpr uint32_t kFlagNoCalibration = 0x04000000u;

// Persistent-data section for the recovery settings; step 9 reads a subsection of it named by the
// sensor serial.
constexpr const char* kProductSection = "SOFTWARE\\Tovantic\\tfs530";
// Section holding the reset log switch and file path read by appendResetLog.
constexpr const char* kResetLogSection = "SOFTWARE\\Tovantic\\tfs530\\ResetLog";

// Table for a device's first initialisation: every step from 0 to the end marker except 5. Index 0
// runs only on a new start, because a failing step restarts at restartIndex 1 (step 1 here).
const int32_t kStepsInitFull[] = {0,  1,  2,  3,  4,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                  18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};
// Table used once the device has been initialised; a failure restarts at index 1, so the lock of
// step 4 is not repeated.
const int32_t kStepsInitFast[] = {4, 5, 14, 16, 29, 33, 34};

// Values of record->stepStatus; kRunning is 0, the state memset gives a new record, and kBusy
// sends the outer machine through the abort-and-pause phases 6 and 7.
enum StepStatus : uint32_t { kRunning = 0, kDone = 1, kBusy = 3, kFailed = 4, kInsecure = 5 };

// Heap context for one asynchronous request (client create or sensor open), handed to
// scsDeviceInitCallback, which frees it on completion.
struct CompletionContext {
    ScsSensorDevice* device;  // cleared when a cancel orphans the context
    ScsClient* client;
    ScsSubsystem* subsystem;
};

// Per-device state kept in device->initRecord from scsSensorDeviceInit until freeRecord; it is
// zeroed on creation, so every counter and flag below starts at 0.
struct DeviceInitRecord {
    ScsClient* client;
    ScsSensor* sensor;
    // Set when initialisation ends ready (steps done, insecure, or flag kFlagReadyWithoutSteps);
    // finishInitialisation raises the ready events only when it is set.
    uint32_t success;
    // Outer machine phase: 0 announce, 1 create client, 2 open sensor, 3 steps, 4 destroy client,
    // 5 finish, 6 and 7 busy handling.
    uint32_t phase;
    // A StepStatus value, except that a phase 6 error leaves its TcsResult here before phase 4.
    uint32_t stepStatus;
    // Context of the request still outstanding; a cancel clears its device so the callback knows
    // the record is gone.
    CompletionContext* pending;
    // Nonzero from sending a request until the next completion visit; plain visits do nothing
    // while it is set.
    uint32_t requestPending;
    uint8_t* buffer;
    uint32_t bufferSize;
    // Tick count when phase 6 aborted the fingerprint; phase 7 measures the pause from it.
    uint32_t stopTick;
    // Table being walked, picked whenever stepIndex is 0.
    const int32_t* table;
    uint32_t stepIndex;
    // Index a failing step sends the machine back to.
    uint32_t restartIndex;
    int32_t lastVisited;  // -1 before the first visit
    // Visits step 5 has stayed on a retryable patch result.
    uint32_t patchRetries;
    // Shared by steps 0 and 7, so visits spent in step 0 count towards step 7's bound as well.
    uint32_t variantRetries;
    // Read by step 9 for the skip rules of steps 11, 12, 13, 17, 18, 19 and 22.
    uint32_t afterTakeOwner;
    // Set by step 10; step 21 runs and step 20 serialises only when it is set.
    uint32_t rawPartitionPresent;
    uint32_t calibrationQueued;
    uint32_t calibrationDone;
    TcsResult calibrationStatus;
};

// Precondition: device is not null; the record may be null once freed.
DeviceInitRecord* recordOf(ScsSensorDevice* device) { return static_cast<DeviceInitRecord*>(device->initRecord); }

// Modes 1 and 2 come from scsCancelDeviceInitialization; 3 marks a cancel that has been acted on
// and 0 means none.
bool cancelRequested(const ScsSensorDevice* device) {
    return device->initCancelMode == 1 || device->initCancelMode == 2;
}

// Variant 0 when the device has no protocol state.
uint32_t variantOf(ScsSensorDevice* device) {
    scsproto::DeviceState* state = scsproto::stateOf(device);
    return state != nullptr ? state->variant : 0;
}

// Security flags are derived from the new variant even when there is no protocol state to hold it.
void setVariant(ScsSensorDevice* device, uint32_t variant) {
    if (scsproto::DeviceState* state = scsproto::stateOf(device)) state->variant = variant;
    scsSSLDeriveSecurityFlags(device, variant);
}

// Secure variants gate steps 9, 10, 16 and 20 and, with afterTakeOwner, steps 11, 17 and 22.
bool isSecureVariant(uint32_t v) { return v == 3 || v == 5 || v == 6 || v == 7; }

// False when the version record has not been read yet.
bool fwIs(const ScsSensorDevice* device, uint8_t major, uint8_t minor) {
    return device->fwVersion != nullptr && device->fwVersion->major == major && device->fwVersion->minor == minor;
}
bool fw440or460(const ScsSensorDevice* device) { return fwIs(device, 4, 40) || fwIs(device, 4, 60); }

// The version record's variant byte (the u8 at payload offset 22).
uint8_t variantByte(const ScsSensorDevice* device) { return device->fwVersion != nullptr ? device->fwVersion->byte22 : 0; }

// Variant 5 or 2 from the variant byte, else the variant the USB descriptor gave stays.
void takeVariantByte(ScsSensorDevice* device) {
    // Only the low nibble counts: a byte of 0x25 gives 5 and sets variant 5, while 0x13 gives 3
    // and leaves the variant unchanged.
    const uint8_t low = variantByte(device) & 0x0F;
    if (low == 5 || low == 2) setVariant(device, low);
}

// The event points at the caller's data and carries its size; nothing is copied here.
void raiseSystemEvent(ScsSubsystem* subsystem, uint32_t id, uint32_t status, void* data, uint32_t size) {
    EventRecord event{id, status, size, data};
    scsSystemEventPerformCallback(subsystem, &event);
}

// No event for an unnamed device; the size sent includes the terminating NUL.
void raiseWithName(ScsSensorDevice* device, uint32_t id, uint32_t status) {
    if (device->name == nullptr) return;
    raiseSystemEvent(device->subsystem, id, status, device->name, palStrlen(device->name) + 1);
}

// Clearing initRecord ends a cancel loop and makes the next scsSensorDeviceInit build a new
// record; later visits to the old machine return BAD_PARAM.
void freeRecord(ScsSensorDevice* device) {
    DeviceInitRecord* record = recordOf(device);
    if (record == nullptr) return;
    palRealFree(record->buffer);
    palRealFree(record);
    device->initRecord = nullptr;
}

// Completion for the fingerprint buffer phase 6 queues; it ignores the data.
TcsResult noopFpBuffer(void*, TcsResult, uint8_t*, uint32_t, void*) { return TCS_RESULT_OK; }

// Completion for client destroys, whose result this file does not need.
TcsResult emptyCallback(void*, TcsResult, void*) { return TCS_RESULT_OK; }

// --- Step machine ------------------------------------------------------------------------------------------

enum class Outcome { Advance, Stay, Fail, Insecure };

// Any non-OK result fails the step, which restarts the table at restartIndex.
Outcome failIf(TcsResult result) { return result == TCS_RESULT_OK ? Outcome::Advance : Outcome::Fail; }

// Reads the power-up baseline and, when it checks out, keeps the processed line as the device's
// baseline information (which also makes later initialisations skip the capture). An invalid
// baseline is not a failure: the device simply has none.
TcsResult storePowerUpBaseline(ScsSensorDevice* device, ScsSensor* sensor) {
    // The raw capture is freed whether or not validation succeeds, and an empty processed line
    // returns OK with no baseline stored.
    ScsBaselineRecord captured{};
    TcsResult result = scsSesnorGetBaselineData(sensor, &captured);
    if (result != TCS_RESULT_OK) return result;
    ScsBaseLineImage line{};
    result = scsSensorValidateAndProcessBaseLineData(sensor, &captured, &line);
    palRealFree(captured.data);
    if (result != TCS_RESULT_OK || line.pixels == nullptr) return result;
    // Only images[0] is filled; the rest stay zeroed.
    auto* info = static_cast<ScsBaseLineInfo*>(palRealMalloc(sizeof(ScsBaseLineInfo)));
    if (info == nullptr) {
        palRealFree(line.pixels);
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    *info = ScsBaseLineInfo{};
    info->images[0] = line;
    device->baselineInfo = info;
    return TCS_RESULT_OK;
}

// Reads and checks the version record and settles the device variant; a missing record or a
// romFlag other than 1 fails the step.
Outcome stepGetVersion(ScsSensorDevice* device, ScsSensor* sensor, DeviceInitRecord* record) {
    char text[SCS_VERSION_TEXT_SIZE];
    // The first version reply starts the device's protocol state afresh: keep the variant the USB
    // descriptor gave.
    const uint32_t descriptorVariant = variantOf(device);
    TcsResult result = scsSensorGetVersion(sensor, text);
    // The variant is put back only when the reply changed it, so the descriptor's choice survives
    // until the checks below replace it.
    if (variantOf(device) != descriptorVariant) setVariant(device, descriptorVariant);
    if (result == TCS_RESULT_OK) {
        if (device->fwVersion == nullptr) {
            result = TCS_RESULT_NULL_POINTER;
        } else if (device->fwVersion->romFlag != 1) {
            result = TCS_RESULT_BAD_PARAM;
        }
    }
    // Family-4 devices take 2, 5, 6 or 7 from the low nibble of the variant byte; other values
    // keep the descriptor variant.
    if (result == TCS_RESULT_OK && device->productFamily == SCS_FAMILY_4) {
        const uint32_t low = variantByte(device) & 0x0F;
        if (low == 2 || low == 5 || low == 6 || low == 7) setVariant(device, low);
    }
    // Firmware 4.40 or 4.60 must report a nonzero variant byte, but only 5 or 2 replace the
    // variant.
    if (result == TCS_RESULT_OK && fw440or460(device)) {
        if (variantByte(device) == 0) {
            result = kVariantNotReported;
        } else {
            takeVariantByte(device);
        }
    }
    if (result == kVariantNotReported) {
        // The product whose PID allows variant 0 goes on at once without the byte.
        if (device->transportValue1 == TOV_USB_PID_VARIANT0_ALLOWED) return Outcome::Advance;
        // Asking again for ever hangs a sensor whose firmware never reports the byte: after the
        // patch-retry limit it keeps the variant its USB descriptor gave.
        if (++record->variantRetries < kPatchRetryLimit) return Outcome::Stay;
        return Outcome::Advance;
    }
    // Security flags are derived again from the final variant, even when no setVariant above ran.
    if (result == TCS_RESULT_OK) scsSSLDeriveSecurityFlags(device, variantOf(device));
    return failIf(result);
}

// Missing or unreadable settings default to 1; the saved copies are always updated, while the live
// values change only where the subsystem has not turned that recovery off.
Outcome stepSettings(ScsSensorDevice* device) {
    uint32_t reset = 1;
    uint32_t esd = 1;
    if (palGetPersistentDataLongValue(kProductSection, "enableResetRecovery", 1, &reset) != TCS_RESULT_OK) reset = 1;
    if (palGetPersistentDataLongValue(kProductSection, "enableESDRecovery", 1, &esd) != TCS_RESULT_OK) esd = 1;
    device->resetRecoverySaved = reset;
    device->esdRecoverySaved = esd;
    if (!device->subsystem->resetRecoveryOff) device->resetRecovery = reset;
    if (!device->subsystem->esdRecoveryOff) device->esdRecovery = esd;
    return Outcome::Advance;
}

// Appends one record only when Enable reads exactly 1 and FilePath is non-empty; any failure here
// is silent and never fails the step.
void appendResetLog(uint8_t startType, uint8_t resetType, uint32_t startStatus) {
    uint32_t enable = 0;
    if (palGetPersistentDataLongValue(kResetLogSection, "Enable", 0, &enable) != TCS_RESULT_OK || enable != 1) return;
    char path[260] = {};
    uint32_t size = sizeof path;
    if (palGetPersistentDataStringValue(kResetLogSection, "FilePath", "", 1, path, &size) != TCS_RESULT_OK ||
        path[0] == '\0') {
        return;
    }
    FILE* file = palFileOpen(path, "a");
    if (file == nullptr) return;
    char when[64] = {};
    palGetDateTimeString(when, sizeof when, 0);
    palFprintf(file, "Time: %s\nstart_type = %d \n reset_type = %d \n start_status = 0x%08lx\n\n", when, int(startType),
               int(resetType), static_cast<unsigned long>(startStatus));
    palFileClose(file);
}

// Only startType, resetType and status are used (for the reset log); the other outputs and the
// block are discarded.
Outcome stepStartInfo(ScsSensor* sensor) {
    uint8_t startType = 0, resetType = 0;
    uint32_t status = 0, word6 = 0, word10 = 0;
    uint8_t block[52];
    const TcsResult result = scsSensorGetStartInfo(sensor, &startType, &resetType, &status, &word6, &word10, block);
    if (result != TCS_RESULT_OK) return Outcome::Fail;
    appendResetLog(startType, resetType, status);
    return Outcome::Advance;
}

// Loads the init patch kind from the device's patch configuration list; the step advances only
// when the load succeeds and reports something loaded.
Outcome loadInitPatch(ScsSensorDevice* device, ScsSensor* sensor, DeviceInitRecord* record, bool retryable,
                      TcsResult* returned) {
    const void* const* list = nullptr;
    scsSensorFindPatchConfigList(device, &list);
    uint32_t loaded = 0;
    const TcsResult result = scsSensorLoadPatch(sensor, list, kInitPatchKind, 0, &loaded);
    // The loaded-patch flag is cleared after every attempt, successful or not.
    if (scsproto::DeviceState* state = scsproto::stateOf(device)) state->hasLoadedPatch = false;
    // Retryable results keep the step for up to 100 more visits; on the 101st the malfunction is
    // reported and the result goes back through returned, which makes the outer machine destroy
    // the private client and end with that error.
    if (retryable && (result == 373 || result == 389 || result == 512)) {
        if (++record->patchRetries <= kPatchRetryLimit) return Outcome::Stay;
        // Reported here and ended by the error returned: failing the step as well made the outer
        // machine raise event 4 and report the same malfunction a second time.
        scsProcessPnpAction(device->subsystem, 5, device->name, 0);
        *returned = result;
        return Outcome::Stay;
    }
    // On the non-retryable path (step 6) a retryable result simply fails the step.
    return result == TCS_RESULT_OK && loaded != 0 ? Outcome::Advance : Outcome::Fail;
}

// Checks the flash; a busy sensor is not a failure but sends the outer machine through phases 6
// and 7 and then back to index 0, where the table is chosen again.
Outcome stepFlashInfo(DeviceInitRecord* record, ScsSensor* sensor) {
    uint32_t capacity = 0;
    const TcsResult result = xtfsGetFlashInfo(sensor, &capacity);
    // 83 is a sensor without flash; flash services this build lacks (6) leave it the same.
    if (result == TCS_RESULT_OK || result == 83 || result == TCS_RESULT_NOT_IMPLEMENTED) return Outcome::Advance;
    if (result == 380 || result == TCS_RESULT_SENSOR_BUSY) {
        record->stepStatus = kBusy;
        record->stepIndex = 0;
        return Outcome::Stay;
    }
    return Outcome::Fail;
}

// Reads the per-sensor AfterTakeOwner value from a subsection named by the first six serial bytes
// as twelve uppercase hex digits (serial 0A 1B … gives "\\0A1B…").
Outcome stepAfterTakeOwner(ScsSensorDevice* device, DeviceInitRecord* record) {
    if (device->fwVersion == nullptr) return Outcome::Fail;
    char section[128];
    const uint8_t* s = device->fwVersion->serial;
    snprintf(section, sizeof section, "%s\\%02X%02X%02X%02X%02X%02X", kProductSection, s[0], s[1], s[2], s[3], s[4],
             s[5]);
    const uint8_t none = 0;
    uint8_t value = 0;
    uint32_t count = 1;
    // none is the one-byte value passed along with the request; only a read error fails the step.
    if (palGetPersistentDataBinaryValue(section, "AfterTakeOwner", &none, 1, &value, &count) != TCS_RESULT_OK) {
        return Outcome::Fail;
    }
    // Any value other than 1 counts as not after take-owner.
    record->afterTakeOwner = value == 1 ? 1 : 0;
    return Outcome::Advance;
}

// Each visit calls the session setup again and the step stays until a session is in place; an
// ordinary setup error leaves the device usable without one.
Outcome stepSecureSession(ScsSensorDevice* device, TcsResult* returned) {
    if (device->subsystem->startFlags & kFlagNoSecureSession) return Outcome::Insecure;
    const TcsResult result = scsSSLEstablishSession(nullptr, kServiceVisit, device);
    if (result == kSslFatal) {
        scsProcessPnpAction(device->subsystem, 5, device->name, 0);
        *returned = TCS_RESULT_INVALID;
        return Outcome::Stay;
    }
    if (result != TCS_RESULT_OK) return Outcome::Insecure;
    return scsSSLIsInSession(device) ? Outcome::Advance : Outcome::Stay;
}

// The record is looked up when the item completes, so a record already freed gets no result.
TcsResult calibrationCallback(void*, TcsResult status, void* context) {
    auto* device = static_cast<ScsSensorDevice*>(context);
    DeviceInitRecord* record = device != nullptr ? recordOf(device) : nullptr;
    if (record != nullptr) {
        record->calibrationStatus = status;
        record->calibrationDone = 1;
    }
    return TCS_RESULT_OK;
}

// Takes at least three visits: claim and queue, wait for the callback, then advance or fail on its
// status.
Outcome stepCalibrate(ScsSensorDevice* device, DeviceInitRecord* record) {
    if (!record->calibrationQueued) {
        // The same test-and-set as a client's calibration, before the item is queued: a plain store
        // after it let a client that calibrated in between start too, and overwrote its kind. While
        // a client's calibration runs, this step waits for it to end.
        uint8_t none = 0;
        if (!__atomic_compare_exchange_n(&device->captureModeByte, &none, uint8_t(kInitCalibrationKind), false,
                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            return Outcome::Stay;
        }
        const TcsResult queued =
            palWorkItemEnqueue(&device->subsystem->workList, scsWitIdSensorCalibrate, SCS_WIT_TIMEOUT_MS, record->sensor,
                               reinterpret_cast<uintptr_t>(&calibrationCallback), reinterpret_cast<uintptr_t>(device), 1,
                               nullptr);
        if (queued != TCS_RESULT_OK) {
            // Releases the claim so a client can calibrate when the item could not be queued.
            __atomic_store_n(&device->captureModeByte, uint8_t(0), __ATOMIC_RELEASE);
            return Outcome::Fail;
        }
        // The item runs on this thread after this visit and clears the kind when it ends; meanwhile
        // a calibration asked for by a client finds this one under way (46).
        record->calibrationQueued = 1;
        return Outcome::Stay;
    }
    // Stays until calibrationCallback has recorded a status.
    if (!record->calibrationDone) return Outcome::Stay;
    return failIf(record->calibrationStatus);
}

// Steps 25 to 30 are skipped for firmware 4.40 and 4.60 unless the device is of variant 5.
bool skipsPrintSteps(ScsSensorDevice* device) { return fw440or460(device) && variantOf(device) != 5; }

// Decides from variant, firmware, afterTakeOwner, start flags and device fields whether a step is
// passed over; a skipped step still uses one visit.
bool isSkipped(int32_t step, ScsSensorDevice* device, DeviceInitRecord* record, bool fast) {
    const uint32_t variant = variantOf(device);
    const bool secure = isSecureVariant(variant);
    const bool after = record->afterTakeOwner != 0;
    const uint32_t flags = device->subsystem->startFlags;
    switch (step) {
        case 0: return fast;
        // The lock runs only on firmware 4.21 and only when kFlagSkipLock is clear.
        case 4: return (flags & kFlagSkipLock) != 0 || !fwIs(device, 4, 21);
        case 5: return !((fwIs(device, 4, 21) && variant == 3) || fw440or460(device));
        case 6:
            // Step 6 needs firmware 4.40/4.60, variant 2 or 5, and bit 2 of the version flags.
            return !(fw440or460(device) && (variant == 2 || variant == 5) && device->fwVersion != nullptr &&
                     (device->fwVersion->flags & 2) != 0);
        // Any firmware with minor 60 re-reads the version, whatever its major.
        case 7: return !(fwIs(device, 4, 40) || (device->fwVersion != nullptr && device->fwVersion->minor == 60));
        case 9: case 10: case 16: case 20: return !secure;
        case 11: return !secure || after;
        // With variant 5, afterTakeOwner 0 runs step 12 and skips 13 and 18; afterTakeOwner 1 does
        // the reverse.
        case 12: return variant != 5 || after;
        case 13: case 18: return variant != 5 || !after;
        case 17: case 22: return !secure || !after;
        case 19: return !after;
        // Depends on what step 10 found, so with step 10 skipped step 21 is skipped too.
        case 21: return !record->rawPartitionPresent;
        // transportKind is byte 22 of the device info read at first-time init.
        case 24: return device->transportKind != 2;
        case 25: return skipsPrintSteps(device) || device->flexId != 0;
        case 26: case 27: return skipsPrintSteps(device);
        case 28: return skipsPrintSteps(device) || (flags & kFlagNoCalibration) != 0;
        case 29:
            return skipsPrintSteps(device) || (fast && device->suspendMode == kRecoveryAfterSelectiveSuspend) ||
                   device->woeType == 0 || (flags & kFlagNoCalibration) != 0;
        case 30:
            // The baseline capture runs only on the full table and only until a baseline is
            // stored, so a stored baseline skips it on later initialisations.
            return skipsPrintSteps(device) || fast || (flags & kFlagNoCalibration) != 0 || device->baselineInfo != nullptr;
        default: return false;
    }
}

// Runs one step; returned carries an error that ends initialisation outright, and step numbers
// with no case here advance.
Outcome runStep(int32_t step, ScsSensorDevice* device, DeviceInitRecord* record, TcsResult* returned) {
    ScsSensor* sensor = record->sensor;
    switch (step) {
        case 0: return stepGetVersion(device, sensor, record);
        case 1: return stepSettings(device);
        case 2: return stepStartInfo(sensor);
        // Caches the patch configuration list on the device; finding none still advances.
        case 3: {
            const void* const* list = nullptr;
            scsSensorFindPatchConfigList(device, &list);
            device->patchConfigList = const_cast<void*>(static_cast<const void*>(list));
            return Outcome::Advance;
        }
        case 4: return failIf(scsSensorLock(sensor));
        // Step 5 may retry its patch load; step 6 fails at once.
        case 5: return loadInitPatch(device, sensor, record, true, returned);
        case 6: return loadInitPatch(device, sensor, record, false, returned);
        // Re-reads the version after the patch and takes the variant byte from it when nonzero.
        case 7: {
            char text[SCS_VERSION_TEXT_SIZE];
            if (scsSensorGetVersion(sensor, text) != TCS_RESULT_OK) return Outcome::Fail;
            if (variantByte(device) == 0) {
                // Same bound as step 0: a firmware that never reports the byte must not hang here.
                return ++record->variantRetries < kPatchRetryLimit ? Outcome::Stay : Outcome::Advance;
            }
            takeVariantByte(device);
            return Outcome::Advance;
        }
        case 8: return stepFlashInfo(record, sensor);
        case 9: return stepAfterTakeOwner(device, record);
        // Reads the raw partition when there is flash; a deserialisation failure leaves the device
        // usable without a secure session.
        case 10: {
            uint32_t capacity = 0;
            // Without the flash services in this build (6) the raw partition cannot be read: the
            // sensor is still usable, without a secure session.
            if (xtfsGetFlashInfo(sensor, &capacity) == TCS_RESULT_NOT_IMPLEMENTED) return Outcome::Insecure;
            // Flash reporting zero capacity fails the step and restarts the table.
            if (capacity == 0) return Outcome::Fail;
            uint32_t found = 0;
            const TcsResult result = scsDeSerializeRawPartition(sensor, &found);
            if (result != TCS_RESULT_OK) return Outcome::Insecure;
            record->rawPartitionPresent = found ? 1 : 0;
            return Outcome::Advance;
        }
        // A damaged raw partition is closed before the device goes on insecure.
        case 11: {
            uint32_t damaged = 0;
            if (VerifyRAWPartitionIntegrity(sensor, &damaged) != TCS_RESULT_OK) return Outcome::Insecure;
            if (damaged) {
                xtfsStorageClose(sensor, XTFS_PART_RAW);
                return Outcome::Insecure;
            }
            return Outcome::Advance;
        }
        // Only success of reading slot 14 matters; the twenty bytes are not used.
        case 12: {
            uint8_t slot[20];
            return scsGetDataFromStorage(device, 14, 1, 0, sizeof slot, slot) == TCS_RESULT_OK ? Outcome::Advance
                                                                                                : Outcome::Insecure;
        }
        case 13: {
            uint32_t length = 0, second = 0;
            uint8_t certificate[256], signature[256];
            const TcsResult result = GetSensorCertificate(sensor, &length, &second, certificate, signature);
            // A sensor that denies the certificate command goes on without storing one.
            if (result == TCS_RESULT_SENSOR_CMD_DENIED) return Outcome::Advance;
            if (result != TCS_RESULT_OK) return Outcome::Insecure;
            // On the sensor's flash, where the handshake reads the sensor certificate back.
            if (scsStoreDataInStorage(device, 10, 1, 0, 256, certificate) != TCS_RESULT_OK ||
                scsStoreDataInStorage(device, 11, 1, 0, 256, signature) != TCS_RESULT_OK) {
                return Outcome::Insecure;
            }
            return Outcome::Advance;
        }
        // Steps 14 and 31 run the same downloaded patch.
        case 14: case 31: return failIf(scsDownloadRunPatch(sensor));
        // Re-reads the version only to check the sensor answers; the text is discarded.
        case 15: {
            char text[SCS_VERSION_TEXT_SIZE];
            return failIf(scsSensorGetVersion(sensor, text));
        }
        case 16: return stepSecureSession(device, returned);
        case 17: return EraseFlash(sensor) == TCS_RESULT_OK ? Outcome::Advance : Outcome::Insecure;
        // First call with no buffer asks for the wrapped key size, the second fills a buffer of
        // that size, which is freed after storing it in slot 8.
        case 18: {
            uint32_t wrapped = 0;
            if (xtfsGenFSSEncKey(sensor, 32, nullptr, &wrapped) != TCS_RESULT_OK || wrapped == 0) return Outcome::Fail;
            auto* key = static_cast<uint8_t*>(palRealMalloc(wrapped));
            if (key == nullptr) {
                *returned = TCS_RESULT_OUT_OF_MEMORY;
                return Outcome::Fail;
            }
            TcsResult result = xtfsGenFSSEncKey(sensor, 32, key, &wrapped);
            if (result == TCS_RESULT_OK) result = scsStoreDataInStorage(device, 8, 1, 0, wrapped, key);
            palRealFree(key);
            return failIf(result);
        }
        case 19: {
            uint8_t hash[20];
            // The hash is computed but not kept by this step.
            return failIf(CalculateRAWPartitionHash(sensor, hash, 1));
        }
        case 20:
            if (!scsSSLIsInSession(device)) return Outcome::Insecure;
            // The raw partition is deleted from persistent storage only after a successful save to
            // the sensor.
            if (record->rawPartitionPresent && scsSerializeRawPartition(sensor, SCS_RAW_SAVE_PROGRAM) == TCS_RESULT_OK) {
                scsDeleteRawPartitionFromPersistentStorage(sensor);
            }
            return Outcome::Advance;
        case 21:
            // Closed first so the open starts from a fresh state.
            xtfsStorageClose(sensor, XTFS_PART_RAW);
            return failIf(xtfsStorageOpen(sensor, XTFS_PART_RAW, 0, nullptr));
        case 22:
            // A sensor without an image file to load still comes up: the image is optional.
            xtfsStorageOpen(sensor, XTFS_PART_IMAGE, 0, nullptr);
            if (LoadEFIToFlash(sensor) == TCS_RESULT_OK) {
                device->preBootImageLoaded = 1;
                // The image just written is the device's pre-boot image information: the update an
                // authentication arms checks it against the host's file from now on.
                uint32_t size = 0, resource = 0;
                if (scsGetEFIResourceIdAndSize(sensor, &size, &resource) == TCS_RESULT_OK) {
                    device->preBootImage[0] = size;
                    device->preBootImage[1] = resource;
                }
            }
            // The image partition is closed whether or not the load worked, and the step always
            // advances.
            xtfsStorageClose(sensor, XTFS_PART_IMAGE);
            return Outcome::Advance;
        case 23:
            // Open failures are ignored; the step always advances.
            if (scsSensorFpBufferingIsFeatureSupported(sensor) == 1) xtfsStorageOpen(sensor, XTFS_PART_FP_BUFFER, 0, nullptr);
            return Outcome::Advance;
        case 24: {
            uint16_t on = 0xFFFF, off = 0;
            // Command 0x823 is sent with 0xFFFF before the clock is set and with 0 after; any
            // failure of the three fails the step.
            if (scsSensorSend(device, 0x823, &on, sizeof on, nullptr, 0, nullptr, nullptr) != TCS_RESULT_OK ||
                scsSensorSetRefClock(sensor, 12000000, 144000000, 20000, 39321856, 6428804) != TCS_RESULT_OK ||
                scsSensorSend(device, 0x823, &off, sizeof off, nullptr, 0, nullptr, nullptr) != TCS_RESULT_OK) {
                return Outcome::Fail;
            }
            return Outcome::Advance;
        }
        case 25: {
            ScsFlexIdContext flex{sensor, nullptr, 0, &scsHarlokProcessFlexIdData};
            return failIf(scsDetermineFlexId(device->subsystem, &flex));
        }
        case 26: return failIf(scsSensorSetDefaultPrintConfiguration(sensor));
        case 27: {
            const void* const* list = nullptr;
            scsSensorFindWoeConfigList(device, &list);
            // The WOE config already on the device stays when no entry matches.
            if (const ConfigDescriptor* entry = scsHarlokFindWoeConfig(device, list)) device->woeConfig = entry;
            return Outcome::Advance;
        }
        case 28: return stepCalibrate(device, record);
        case 29: return failIf(_scsSensorHarlokWOESetup(sensor));
        case 30: return failIf(storePowerUpBaseline(device, sensor));
        case 32: {
            char text[SCS_VERSION_TEXT_SIZE];
            // The formatted text and UID are not used by this step.
            scsSensorFormatVersionString(device, text);
            ScsSensorUid uid;
            scsSensorGetCachedUID(sensor, &uid);
            return Outcome::Advance;
        }
        // Marks the machine done without advancing, so the outer machine leaves phase 3 before the
        // end marker is visited.
        case 33: record->stepStatus = kDone; return Outcome::Stay;
        default: return Outcome::Advance;
    }
}

// Runs or skips the step at stepIndex, one per visit, and turns its outcome into the index and
// stepStatus the outer machine reads.
TcsResult scsHarlokDeviceInit(ScsSensorDevice* device) {
    DeviceInitRecord* record = recordOf(device);
    if (record == nullptr) return TCS_RESULT_BAD_PARAM;
    // Index 0 re-picks the table, so a busy restart from step 8 may switch tables if the device
    // has been initialised in between.
    if (record->stepIndex == 0 || record->table == nullptr) {
        record->table = device->initialisedOnce ? kStepsInitFast : kStepsInitFull;
        record->restartIndex = 1;
    }
    const int32_t step = record->table[record->stepIndex];
    if (cancelRequested(device)) {
        // Work the step left running is brought to its end before the machine stops.
        if (step == 28 && record->calibrationQueued && !record->calibrationDone) {
            scsProcessTaskUntilCompleted(device->subsystem, scsWitIdSensorCalibrate, calibrationCallback, device);
        }
        // A session setup left running gets one more call before the machine stops.
        if (step == 16) scsSSLEstablishSession(nullptr, kServiceVisit, device);
        // Mode 3 with kFailed sends the outer machine to phase 4, and finishInitialisation raises
        // no events.
        device->initCancelMode = 3;
        record->stepStatus = kFailed;
        return TCS_RESULT_OK;
    }
    record->lastVisited = step;
    if (step == int32_t(kStepEnd)) {
        record->stepStatus = kDone;
        return TCS_RESULT_OK;
    }
    const bool fast = record->table == kStepsInitFast;
    if (isSkipped(step, device, record, fast)) {
        ++record->stepIndex;
        return TCS_RESULT_OK;
    }
    // Stay keeps stepIndex; a step that set stepStatus to kDone or kBusy ends phase 3 this way.
    TcsResult returned = TCS_RESULT_OK;
    switch (runStep(step, device, record, &returned)) {
        case Outcome::Advance: ++record->stepIndex; break;
        case Outcome::Stay: break;
        case Outcome::Fail:
            record->stepStatus = kFailed;
            // Fail both reports kFailed and rewinds, so the outer machine ends initialisation with
            // the index back at restartIndex.
            record->stepIndex = record->restartIndex;
            break;
        // Insecure does not advance; the outer machine ends initialisation as ready without a
        // secure session.
        case Outcome::Insecure: record->stepStatus = kInsecure; break;
    }
    return returned;
}

// --- Outer machine -------------------------------------------------------------------------------------------

TcsResult sendClientDestroy(ScsSubsystem* subsystem, ScsClient* client, ScsCallback callback) {
    // Destroys the client only if it is still in the subsystem's client list, checked and sent
    // under the list lock.
    if (subsystem == nullptr || client == nullptr) return kClientNotFound;
    TcsResult result = kClientNotFound;
    scsLock(subsystem->clientListLock);
    for (PalListEntry* node = subsystem->clients.next; node != &subsystem->clients; node = node->next) {
        if (PAL_LIST_RECORD(node, ScsClient, links) == client) {
            result = scsClientSendDestroy(client, callback, nullptr);
            break;
        }
    }
    scsUnlock(subsystem->clientListLock);
    return result;
}

// Records the context as the one outstanding request; the caller must send it, and frees it itself
// if sending fails.
CompletionContext* newContext(ScsSensorDevice* device, DeviceInitRecord* record) {
    auto* context = static_cast<CompletionContext*>(palRealMalloc(sizeof(CompletionContext)));
    if (context == nullptr) return nullptr;
    *context = {device, record->client, device->subsystem};
    record->pending = context;
    record->requestPending = 1;
    return context;
}

// Reports the result of an initialisation that was not cancelled, moves a ready device to the head
// of the active list, then always clears suspendMode and frees the record.
void finishInitialisation(ScsSensorDevice* device, DeviceInitRecord* record) {
    ScsSubsystem* subsystem = device->subsystem;
    // The kind of initialisation is the device's suspend mode: 1 after a recovery from selective
    // suspend, 2 after a system resume. (Its after-recovery flag belongs to the capture path.)
    const uint8_t recovery = device->suspendMode;
    char id[256];
    const bool haveId = scsSensorDeviceGetSensorId(device, id, sizeof id) == TCS_RESULT_OK;
    // A cancel, pending or already acted on, raises no events and leaves the device lists
    // unchanged.
    if (!cancelRequested(device) && device->initCancelMode != 3) {
        if (haveId && record->success) {
            uint32_t active = 0;
            scsLock(subsystem->deviceListLock);
            palListRemove(&device->links);
            palListInsertHead(&subsystem->activeDevices, &device->links);
            // The active count includes this device, as it is counted after the insert.
            for (PalListEntry* n = subsystem->activeDevices.next; n != &subsystem->activeDevices; n = n->next) ++active;
            scsUnlock(subsystem->deviceListLock);
            device->busResets = 0;
            if (recovery == kRecoveryAfterSelectiveSuspend) {
                raiseWithName(device, kRecoveryReady, TCS_RESULT_OK);
            } else {
                // Only a non-selective-suspend success marks the device initialised, so its next
                // initialisation uses the fast table.
                device->initialisedOnce = 1;
                // The handles that a suspend unbound work on the device again.
                if (recovery == kRecoveryAfterResume) scsResumeRecovery(subsystem, device->name);
                // While the subsystem is suspended no ready event is raised and readyStatus keeps
                // its old value.
                if (!scsIsSuspended(subsystem)) {
                    TcsResult status = TCS_RESULT_OK;
                    if (variantOf(device) == 2) {
                        status = kReadyVariant2;
                    } else if (record->stepStatus == kInsecure) {
                        status = TCS_RESULT_READY_NO_SECURE_SESSION;
                    }
                    device->readyStatus = status;
                    raiseWithName(device, 3, status);
                    // Event 9 carries the active count once every device the platform reports is
                    // active: with three devices and this the third, count is 3.
                    if (palPnpGetDeviceCount(subsystem->pnp) == active) {
                        uint32_t count = active;
                        raiseSystemEvent(subsystem, 9, 0, &count, sizeof count);
                    }
                }
            }
        } else {
            // Event 4 is raised only for an initialisation not done for recovery; the malfunction
            // action always runs.
            if (recovery == 0) raiseWithName(device, 4, TCS_RESULT_OK);
            scsProcessPnpAction(subsystem, 5, device->name, 0);
        }
    }
    device->suspendMode = 0;
    freeRecord(device);
}

}  // namespace

extern "C" {

// Completion of a client create or sensor open: it frees the context and either resumes the outer
// machine with the result or, when a cancel orphaned the context, cleans up the client.
TcsResult scsDeviceInitCallback(void* handle, TcsResult status, void* context) {
    auto* completion = static_cast<CompletionContext*>(context);
    if (completion == nullptr) return TCS_RESULT_NULL_POINTER;
    if (completion->device == nullptr) {
        // Orphaned by a cancel: the client this request made (or was made for) is ours to destroy.
        TcsResult result = TCS_RESULT_OK;
        ScsClient* client = completion->client;
        // A context from phase 1 has no client, so a successful create's handle is the new client
        // to destroy.
        if (client == nullptr && status == TCS_RESULT_OK) client = static_cast<ScsClient*>(handle);
        if (client != nullptr) result = sendClientDestroy(completion->subsystem, client, emptyCallback);
        // A failed create has nothing to destroy and returns its own error.
        if (completion->client == nullptr && status != TCS_RESULT_OK) result = status;
        palRealFree(completion);
        return result;
    }
    ScsSensorDevice* device = completion->device;
    DeviceInitRecord* record = recordOf(device);
    // The pending pointer is cleared only when it names this context.
    if (record != nullptr && record->pending == completion) record->pending = nullptr;
    palRealFree(completion);
    return scsDeviceInit(handle, status, device);
}

// Outer machine: service visits and completions both enter here, and the loop moves through phases
// until one waits for a request, a visit or the pause.
TcsResult scsDeviceInit(void* handle, TcsResult status, ScsSensorDevice* device) {
    if (device == nullptr) return TCS_RESULT_BAD_PARAM;
    DeviceInitRecord* record = recordOf(device);
    if (record == nullptr) return TCS_RESULT_BAD_PARAM;
    // A null handle with SENSOR_NOT_FOUND is rejected before requestPending is touched.
    if (handle == nullptr && status == TCS_RESULT_SENSOR_NOT_FOUND) return TCS_RESULT_BAD_PARAM;
    bool completion = status != kServiceVisit;
    // Any completion ends the outstanding request, even one for a context from an earlier record.
    if (completion) record->requestPending = 0;

    if (cancelRequested(device) && !completion) {
        if (record->requestPending) {
            // With a create or open outstanding, the context is orphaned and the record freed now;
            // the callback then destroys the client on its own.
            if (record->phase == 1 || record->phase == 2) {
                if (record->pending != nullptr) record->pending->device = nullptr;
                freeRecord(device);
                device->initCancelMode = 3;
            }
            return TCS_RESULT_OK;
        }
        // Outside phase 3 a cancel goes straight to destroying the client; in phase 3 the step
        // machine acts on the cancel itself.
        if (record->phase != 3) {
            record->success = 0;
            device->initCancelMode = 3;
            record->phase = 4;
        }
    } else if (record->requestPending && !completion) {
        return TCS_RESULT_OK;
    }

    for (;;) {
        switch (record->phase) {
            // Event 2 announces the device once, not during resume recovery and not while
            // suspended.
            case 0:
                if (device->suspendMode != kRecoveryAfterResume && !scsIsSuspended(device->subsystem) &&
                    !device->announced) {
                    raiseWithName(device, 2, TCS_RESULT_OK);
                }
                device->announced = 1;
                record->phase = 1;
                [[fallthrough]];
            // Creates the private client; its completion comes back here as a non-visit status.
            case 1: {
                if (completion) {
                    completion = false;
                    if (status == TCS_RESULT_OK && handle != nullptr) {
                        record->client = static_cast<ScsClient*>(handle);
                        record->phase = 2;
                        break;
                    }
                    // The next service pass starts again.
                    freeRecord(device);
                    return TCS_RESULT_OK;
                }
                CompletionContext* context = newContext(device, record);
                // On failure the record is freed and the next service pass starts over.
                if (context == nullptr ||
                    scsClientSendCreate(device->subsystem, scsDeviceInitCallback, context) != TCS_RESULT_OK) {
                    palRealFree(context);
                    freeRecord(device);
                }
                return TCS_RESULT_OK;
            }
            // Opens the sensor by device name through the private client.
            case 2: {
                if (completion) {
                    completion = false;
                    if (status != TCS_RESULT_OK || handle == nullptr) {
                        record->phase = 4;
                        break;
                    }
                    record->sensor = static_cast<ScsSensor*>(handle);
                    if (device->subsystem->startFlags & kFlagReadyWithoutSteps) {
                        record->success = 1;
                        record->phase = 4;
                        break;
                    }
                    // The step machine starts on the next service visit.
                    record->phase = 3;
                    return TCS_RESULT_OK;
                }
                CompletionContext* context = newContext(device, record);
                if (context == nullptr ||
                    scsSensorSendOpen(record->client, device->name, scsDeviceInitCallback, context) != TCS_RESULT_OK) {
                    // Phase 4 then destroys the client that was created.
                    palRealFree(context);
                    record->pending = nullptr;
                    record->requestPending = 0;
                    record->phase = 4;
                    break;
                }
                return TCS_RESULT_OK;
            }
            // One step per visit; phase 3 stays until stepStatus leaves kRunning.
            case 3: {
                const TcsResult result = scsHarlokDeviceInit(device);
                if (result != TCS_RESULT_OK) {
                    // A step's fatal end (the patch refused past its retries, a broken secure
                    // session) has reported the device malfunctioning and ends initialisation with
                    // its error: the private client goes now, as nothing else destroys it.
                    if (sendClientDestroy(device->subsystem, record->client, emptyCallback) == TCS_RESULT_OK) {
                        record->client = nullptr;
                    }
                    return result;
                }
                switch (record->stepStatus) {
                    case kRunning: return TCS_RESULT_OK;
                    case kDone:
                    case kInsecure:
                        record->success = 1;
                        record->phase = 4;
                        break;
                    case kBusy: record->phase = 6; return TCS_RESULT_OK;
                    default: record->phase = 4; break;
                }
                break;
            }
            // When the destroy cannot be sent the record is freed without finishing, so no events
            // are raised and suspendMode stays set.
            case 4:
                if (sendClientDestroy(device->subsystem, record->client, emptyCallback) != TCS_RESULT_OK) {
                    freeRecord(device);
                    return TCS_RESULT_OK;
                }
                record->client = nullptr;
                record->phase = 5;
                [[fallthrough]];
            case 5:
                finishInitialisation(device, record);
                return TCS_RESULT_OK;
            // After a busy flash query: queues a host buffer (allocated once per record) and
            // aborts the fingerprint operation, then pauses before retrying.
            case 6: {
                if (record->buffer == nullptr) {
                    record->buffer = static_cast<uint8_t*>(palRealMalloc(kDataBufferSize));
                    record->bufferSize = kDataBufferSize;
                }
                TcsResult result = record->buffer != nullptr ? scsQueueFpBufferDescriptor(device, record->buffer,
                                                                                          record->bufferSize,
                                                                                          noopFpBuffer, nullptr)
                                                             : TcsResult(TCS_RESULT_OUT_OF_MEMORY);
                if (result == TCS_RESULT_OK) result = scsSensorAbortFingerprint(record->sensor);
                if (result != TCS_RESULT_OK) {
                    // The error is kept in stepStatus and the client destroyed; success stays 0.
                    record->stepStatus = result;
                    record->phase = 4;
                    break;
                }
                record->stopTick = palGetTickCount();
                record->phase = 7;
                return TCS_RESULT_OK;
            }
            case 7:
                // Unsigned subtraction keeps the gap right across a tick-count wrap.
                if (palGetTickCount() - record->stopTick < kBusyPauseMs) return TCS_RESULT_OK;
                // stepIndex is already 0, so phase 3 picks a table and starts over.
                record->stepStatus = kRunning;
                record->phase = 3;
                return TCS_RESULT_OK;
            // Any unknown phase ends as a failure through phase 4.
            default: record->phase = 4; break;
        }
    }
}

// Reads 23 bytes of device info with command 0x820; a short reply fails, as does a byte 20 other
// than the expected subclass unless the device name contains "tcp".
TcsResult scsGetDeviceInfo(ScsSensorDevice* device, uint8_t* out23) {
    if (device == nullptr || out23 == nullptr) return TCS_RESULT_NULL_POINTER;
    uint32_t returned = 0;
    const TcsResult result = scsSensorSend(device, 0x820, nullptr, 0, out23, 23, &returned, nullptr);
    if (result != TCS_RESULT_OK) return result;
    if (returned < 23) return TCS_RESULT_ERROR;
    if (out23[20] != TOV_USB_SUBCLASS_HIGH && (device->name == nullptr || strstr(device->name, "tcp") == nullptr)) {
        return TCS_RESULT_ERROR;
    }
    return TCS_RESULT_OK;
}

// Fills transport fields and the starting variant from the device info; on failure it raises event
// 4 and the malfunction action and returns the error.
TcsResult scsSensorDeviceFirstTimeInit(ScsSensorDevice* device) {
    if (device == nullptr) return TCS_RESULT_BAD_PARAM;
    uint8_t info[23] = {};
    const TcsResult result = scsGetDeviceInfo(device, info);
    if (result != TCS_RESULT_OK) {
        raiseWithName(device, 4, TCS_RESULT_OK);
        scsProcessPnpAction(device->subsystem, 5, device->name, 0);
        return result;
    }
    device->replyParser = scsSensorParseReply_V4;
    uint16_t product = 0, vendor = 0;
    // Bytes 16 to 19 hold product and vendor IDs in sensor byte order.
    memcpy(&product, info + 16, 2);
    memcpy(&vendor, info + 18, 2);
    product = palSensorToHost16(product);
    vendor = palSensorToHost16(vendor);
    device->productFamily = scsSensorGetProductFamilyByPid(product);
    device->transportValue1 = product;
    device->transportValue2 = vendor;
    device->transportValue3 = info[20];
    device->transportKind = info[22];
    scsproto::DeviceState* state = scsproto::stateOf(device);
    if (state != nullptr && device->productFamily == SCS_FAMILY_2) state->selkin = true;
    // Only variants 2 to 5 are taken from byte 21: 0x13 gives 3, while 0x16 gives 6 and sets 0.
    const uint32_t variant = info[21] & 0x0F;
    setVariant(device, variant == 2 || variant == 3 || variant == 4 || variant == 5 ? variant : 0);
    device->patchSignatureCaching = 1;
    // Every byte of the pending signature is set to 0xFF.
    if (state != nullptr) memset(state->pendingSignature, 0xFF, sizeof state->pendingSignature);
    return TCS_RESULT_OK;
}

// Service-pass entry: creates the record when none exists, then makes one visit; an error from the
// visit frees the record so the next pass starts again.
TcsResult scsSensorDeviceInit(ScsSensorDevice* device) {
    if (device == nullptr) return TCS_RESULT_BAD_PARAM;
    const uint32_t held = gInitHeld.load();
    if (held == 1 || (held == 2 && device->initRecord != nullptr)) return TCS_RESULT_OK;
    // The steps' synchronous commands pump the device themselves only once they know they run on
    // the service thread; before the stack has handed its identity over they would queue their
    // work for this very thread and wait for it until they time out.
    const ScsSubsystem* subsystem = device->subsystem;
    if (subsystem != nullptr && (subsystem->startFlags & SCS_START_NO_SERVICE_THREAD) == 0 &&
        !scsServiceThreadKnown(subsystem)) {
        return TCS_RESULT_OK;
    }
    // A fresh record resets the device's capture state, forgets its data slots and clears the
    // loaded-patch flag; first-time info is read only for a device never initialised.
    if (device->initRecord == nullptr) {
        if (!device->initialisedOnce) {
            const TcsResult result = scsSensorDeviceFirstTimeInit(device);
            if (result != TCS_RESULT_OK) return result;
        }
        if (scsproto::DeviceState* state = scsproto::stateOf(device)) state->hasLoadedPatch = false;
        scsDataSlotForgetDevice(device);
        device->captureState = 0;
        device->requestHold = 0;
        device->fpHostBuffered = 0;
        auto* record = static_cast<DeviceInitRecord*>(palRealMalloc(sizeof(DeviceInitRecord)));
        if (record == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
        memset(record, 0, sizeof *record);
        record->lastVisited = -1;
        record->restartIndex = 1;
        device->initRecord = record;
        device->initCancelMode = 0;
    }
    const TcsResult result = scsDeviceInit(nullptr, kServiceVisit, device);
    if (result != TCS_RESULT_OK) freeRecord(device);
    return result;
}

// Mode nonzero asks for cancel mode 1, zero for mode 2; the loop visits the machine and pumps
// replies until the record is freed, so it needs the outstanding request to complete or be
// orphaned.
TcsResult scsCancelDeviceInitialization(ScsSensorDevice* device, uint32_t mode) {
    if (device == nullptr || device->initRecord == nullptr) return TCS_RESULT_BAD_PARAM;
    device->initCancelMode = mode != 0 ? 1 : 2;
    while (device->initRecord != nullptr) {
        scsDeviceInit(nullptr, kServiceVisit, device);
        scsProcessReplyQueue(device);
    }
    // Cleared after the loop so later initialisations are not seen as cancelled.
    device->initCancelMode = 0;
    return TCS_RESULT_OK;
}

void scsTestHoldDeviceInit(uint32_t held) { gInitHeld.store(held); }

// Frees the record and its buffer without reporting anything or destroying the private client.
void scsSensorDeviceFreeInitRecord(ScsSensorDevice* device) {
    if (device != nullptr) freeRecord(device);
}

}  // extern "C"
