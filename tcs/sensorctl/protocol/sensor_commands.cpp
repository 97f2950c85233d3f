// Synchronous sensor commands: fill a request, route it, wait for the reply and parse it.
//
// The wait record lives on the heap with two owners, the caller and the reply callback, and the
// last one frees it: a reply that arrives after its caller gave up writes into live memory, not
// into the caller's dead stack frame. Fixed-offset replies are checked against their layout: a
// payload shorter than the layout is 43, never filler reported as data.
#include "tcs/sensorctl/protocol/sensor_commands.h"

#include "tcs/sensorctl/protocol/command_args.h"
#include "tcs/sensorctl/protocol/flex_tables.h"
#include "tcs/sensorctl/protocol/protocol_state.h"
#include "tcs/sensorctl/protocol/sync_commands.h"
#include "tcs/sensorctl/protocol/version.h"

#include "platform/crypto/crypto.h"
#include "tcs/flashfs/xtfs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Put in Call::status by scsSensorCommandBlob so that callReply leaves the status untouched. The
// raw wait's own result then decides the outcome.
constexpr uint32_t kRawMark = 0xFFFFFFFFu;
// On Harlok sensors a get-print reply must hold 2 + 2400 bytes. The 2400 after the first two bytes
// become the stored configuration reply.
constexpr uint32_t kConfigReplyLength = 2400;
// Cap on the time-slot table length; a shorter stored configuration reply is handed back whole.
constexpr uint32_t kTimeslotTableLength = 1408;
// Extra time beyond the caller's time-out given to a queued work item to answer.
constexpr uint32_t kQueuedGraceMs = 2000;

// Heap wait record with one share for the caller and one for the reply callback (owners starts at
// 2). Each side calls release exactly once for its share, and whichever brings the count to zero
// frees the event and the record.
struct Call {
    uint32_t status = TCS_RESULT_OK;  // first word: the reply phase reads 0xFFFFFFFF here as "raw"
    PalEvent* event = nullptr;
    std::atomic<int> owners{2};
    // Set only when the reply carried data; payload is filled only then.
    bool replied = false;
    std::vector<uint8_t> payload;
};

// fetch_sub returns the previous count, so 1 means this call dropped the last share.
void release(Call* call) {
    if (call->owners.fetch_sub(1) == 1) {
        if (call->event != nullptr) palEventFree(call->event);
        delete call;
    }
}

// The event is set before the callback's share is dropped. The woken caller still holds its own
// share, so the record and payload stay live while it reads them.
TcsResult callReply(ScsReplyView* reply, TcsResult result, void* context) {
    auto* call = static_cast<Call*>(context);
    if (call == nullptr) return TCS_RESULT_BAD_PARAM;
    if (call->status == kRawMark) {
        // Raw replies come unmapped; the status stays the mark until the caller reads it.
        call->replied = reply != nullptr && reply->data != nullptr;
    } else {
        call->status = result;
        call->replied = reply != nullptr && reply->data != nullptr;
    }
    // The payload is copied out because the reply view is valid only during the callback.
    if (call->replied) call->payload.assign(reply->data, reply->data + reply->length);
    palEventSet(call->event);
    release(call);
    return TCS_RESULT_OK;
}

// Cancels the request and tells whether its callback was taken back (it will never be answered).
bool withdraw(ScsSensor* sensor, uint32_t transactionId) {
    // A zero transaction id means nothing was queued, and an unacquirable device cannot be asked.
    // Both cases return false, so the callback keeps its share.
    ScsSensorDevice* device = nullptr;
    if (transactionId == 0 || scsSensorDeviceAcquire(sensor, &device) != TCS_RESULT_OK) return false;
    const bool withdrawn = scsSensorDeviceWithdrawRequest(device, transactionId);
    scsSensorDeviceRelease(device);
    return withdrawn;
}

// The wait result on failure, otherwise the reply status with the payload moved out of the Call.
struct Outcome {
    TcsResult result;
    bool replied;
    std::vector<uint8_t> payload;
};

template <typename Args>
Outcome run(ScsSensor* sensor, uint32_t witId, const Args* args, uint32_t timeoutMs, bool cancelOnSendFailure = true) {
    // Runs one command end to end: allocate the shared record, send, wait (with or without the
    // grace period), take back or cancel on failure, and move the reply out.
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return {valid, false, {}};
    Call* call = new (std::nothrow) Call;
    if (call == nullptr) return {TCS_RESULT_OUT_OF_MEMORY, false, {}};
    call->event = palEventAlloc(0, 0, nullptr);
    if (call->event == nullptr) {
        delete call;
        return {TCS_RESULT_EVENT_CREATION_FAILED, false, {}};
    }
    // Off the service thread the command runs as a work item that waits timeoutMs itself and then
    // always answers; waiting a little longer here lets its answer, not our time-out, decide.
    // Decided before the send: once queued, the handle may go (a shut-down) before the answer comes.
    // The device under a reference: a removal may release it meanwhile.
    ScsSubsystem* subsystem = nullptr;
    // The result of scsWithDevice is ignored; with no bound device, subsystem stays NULL and the
    // command is treated as not queued.
    scsWithDevice(sensor, [&](ScsSensorDevice* device) {
        subsystem = device->subsystem;
        return TCS_RESULT_OK;
    });
    // Queued only when a service thread exists and the caller is not it; otherwise
    // scsSensorWaitForCommandReply pumps the queues itself.
    const bool queued = subsystem != nullptr && (subsystem->startFlags & SCS_START_NO_SERVICE_THREAD) == 0 &&
                        !scsIsServiceThread(subsystem);
    uint32_t transactionId = 0;
    ScsWitRequest request{};
    request.witId = witId;
    request.reserved = timeoutMs;  // the caller's time-out, for the work item that runs the command
    request.replyCallback = callReply;
    request.context = call;
    request.transactionId = &transactionId;
    // Bare commands instantiate run with int and pass NULL, so no arguments are written.
    if (args != nullptr) scsargs::write(&request, *args);
    TcsResult result = scsSensorSendCommand(sensor, &request);
    if (result != TCS_RESULT_OK) {
        // The cancel happens only when the send handed back a transaction id; scsSensorSPITrans
        // passes false to skip it.
        if (cancelOnSendFailure && transactionId != 0) scsSensorCancelRequest(sensor, transactionId);
        // Nothing was queued that could call back: both shares are the caller's.
        release(call);
        release(call);
        return {result, false, {}};
    }
    // The wait is not given the transaction to cancel: the cancel is made here, where a request
    // taken back unanswered also gives back the callback's share of the record (it leaked when the
    // sensor stopped answering). A queued command is only waited for: the handle is not touched again.
    result = queued ? palEventWaitFor(call->event, timeoutMs + kQueuedGraceMs)
                    : scsSensorWaitForCommandReply(sensor, call->event, timeoutMs, 0);
    // A request taken back will never call back, so its callback share is dropped here. If it was
    // not taken back, the callback still owns that share and frees it when it fires.
    if (result != TCS_RESULT_OK && withdraw(sensor, transactionId)) release(call);
    // A queued item that has not started by now is dropped unsent (the send path handed back its
    // number in the reserved word); one already running answers into the heap record.
    if (result != TCS_RESULT_OK && queued) {
        palWorkItemCancel(&subsystem->workList, result, 1, request.reserved);
    }
    // After a failed wait the payload is not read; the callback may still be writing it under its
    // own share.
    Outcome out{result, false, {}};
    if (result == TCS_RESULT_OK) {
        // A successful wait can still return an error: the result becomes the status the reply
        // carried.
        out.result = call->status;
        out.replied = call->replied;
        out.payload = std::move(call->payload);
    }
    // Drops the caller's share; the record lives on only if the callback has not run.
    release(call);
    return out;
}

// Runs a command without arguments, with the standard time-out unless given one.
Outcome runBare(ScsSensor* sensor, uint32_t witId, uint32_t timeoutMs = SCS_COMMAND_TIMEOUT_MS) {
    return run<int>(sensor, witId, nullptr, timeoutMs);
}

uint32_t readU32(const uint8_t* p) { return scsversion::readU32(p); }
// Little-endian: bytes {0x34, 0x12} give 0x1234.
uint16_t readU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// 43 for a payload that does not reach the end of the layout.
TcsResult needPayload(const Outcome& out, size_t length) {
    // A command error passes through unchanged. A payload longer than the layout is accepted; only
    // a shorter one becomes SHORT_CMD.
    if (out.result != TCS_RESULT_OK) return out.result;
    return out.payload.size() < length ? TcsResult(TCS_RESULT_SENSOR_SHORT_CMD) : TcsResult(TCS_RESULT_OK);
}

// False when the device has no version record yet.
bool fwIs(const ScsSensorDevice* device, uint8_t major, uint8_t minor) {
    return device->fwVersion != nullptr && device->fwVersion->major == major && device->fwVersion->minor == minor;
}

// The device's version record is written by its initialisation on the service thread, which holds
// the device-list lock throughout; a caller on another thread reads or updates it under that lock
// too (it parsed its own reply into the record while initialisation parsed another).
class VersionRecordHold {
public:
    // A device with no subsystem has no lock to take, and the hold then does nothing.
    explicit VersionRecordHold(const ScsSensorDevice* device)
        : lock_(device->subsystem != nullptr ? device->subsystem->deviceListLock : nullptr) {
        if (lock_ != nullptr) scsLock(lock_);
    }
    ~VersionRecordHold() {
        if (lock_ != nullptr) scsUnlock(lock_);
    }
    // Not copyable, so the lock is released exactly once.
    VersionRecordHold(const VersionRecordHold&) = delete;
    VersionRecordHold& operator=(const VersionRecordHold&) = delete;

private:
    PalMutexHandle lock_;
};

// Requires a non-NULL fwVersion, which every caller checks first. The formatter's return value
// becomes the device state's selkin flag.
void formatInto(ScsSensorDevice* device, char* out) {
    const ScsFwVersion& v = *device->fwVersion;
    const bool selkin = scsversion::format({v.major, v.minor, v.revision, v.build, v.chipKind, v.mark, v.romFlag,
                                            scsSensorHarlokGetFlexName(device->flexId)},
                                           out);
    if (scsproto::DeviceState* state = scsproto::stateOf(device)) state->selkin = selkin;
}

}  // namespace

extern "C" {

// Off the service thread the wait is a plain event wait. On it, or with no service thread, this
// loop runs the request and reply queues itself, because nothing else would deliver the reply.
TcsResult scsSensorWaitForCommandReply(ScsSensor* sensor, PalEvent* event, uint32_t timeoutMs, uint32_t transactionId) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    ScsSensorDevice* device = sensor->device;
    if (device == nullptr) return TCS_RESULT_NULL_DEVICE_HANDLE;
    ScsSubsystem* subsystem = device->subsystem;
    if (subsystem == nullptr) return TCS_RESULT_NULL_POINTER;
    TcsResult result;
    if ((subsystem->startFlags & SCS_START_NO_SERVICE_THREAD) == 0 && !scsIsServiceThread(subsystem)) {
        result = palEventWaitFor(event, timeoutMs);
    } else {
        const uint32_t start = palGetTickCount();
        for (;;) {
            // Re-read on every pass, since the device can be unbound from the handle while the
            // loop runs.
            if (sensor->device == nullptr) {
                result = TCS_RESULT_SENSOR_NOT_COMPLETELY_OPEN;
                break;
            }
            scsProcessRequestQueue(sensor->device);
            scsProcessReplyQueue(sensor->device);
            // A zero time-out just polls whether the callback has fired.
            if (palEventWaitFor(event, 0) == TCS_RESULT_OK) {
                result = TCS_RESULT_OK;
                break;
            }
            // Unsigned subtraction keeps the elapsed time right across a tick-count wrap.
            if (palGetTickCount() - start >= timeoutMs) {
                result = TCS_RESULT_TIMEOUT;
                break;
            }
            palSleep(1);
        }
    }
    // Cancelled so that a late reply finds no caller.
    if (result != TCS_RESULT_OK && transactionId != 0 && sensor->device != nullptr) {
        scsSensorCancelRequest(sensor, transactionId);
    }
    return result;
}

// text80 must hold SCS_VERSION_TEXT_SIZE bytes; nothing is sent to the sensor.
TcsResult scsSensorFormatVersionString(ScsSensorDevice* device, char* text80) {
    if (device == nullptr || text80 == nullptr || device->fwVersion == nullptr) return TCS_RESULT_NULL_POINTER;
    formatInto(device, text80);
    return TCS_RESULT_OK;
}

// Queries the sensor, parses the payload into the device's version record under the device-list
// lock, and caches the formatted text in the device state.
TcsResult scsSensorGetVersion(ScsSensor* sensor, char* text80) {
    Outcome out = runBare(sensor, scsWITSensor_CMD_GET_VERSION);
    if (out.result != TCS_RESULT_OK) return out.result;
    ScsSensorDevice* device = nullptr;
    TcsResult result = scsSensorDeviceAcquire(sensor, &device);
    if (result != TCS_RESULT_OK) return result;
    char text[SCS_VERSION_TEXT_SIZE] = {};
    // A payload not longer than the minimum leaves the record untouched and still returns OK,
    // copying out zero-filled text.
    if (out.payload.size() > scsversion::kMinimumPayload) {
        VersionRecordHold hold(device);
        if (device->fwVersion == nullptr) {
            // A device record without a version is new: whatever a freed record at the same
            // address left behind is not its state.
            scsproto::forget(device);
            // The new record is zeroed before parse, so fields the payload does not reach read as
            // 0.
            device->fwVersion = static_cast<ScsFwVersion*>(palRealMalloc(sizeof(ScsFwVersion)));
            if (device->fwVersion == nullptr) result = TCS_RESULT_OUT_OF_MEMORY;
            else std::memset(device->fwVersion, 0, sizeof(ScsFwVersion));
        }
        if (result == TCS_RESULT_OK) {
            scsversion::parse(out.payload.data(), uint32_t(out.payload.size()), *device->fwVersion);
            scsproto::DeviceState* state = scsproto::stateOf(device);
            // Bit 0 of the parsed flags gives secure-match support, but only for devices whose
            // state is not selkin.
            if (state != nullptr && !state->selkin) state->secureMatchSupported = (device->fwVersion->flags & 1) != 0;
            formatInto(device, text);
            // Cached so scsSensorGetCachedVersion can answer without a command.
            if (state != nullptr) std::memcpy(state->versionString, text, sizeof text);
        }
    }
    scsSensorDeviceRelease(device);
    // Copied only after the device is released; text80 may be NULL to just refresh the cache.
    if (result == TCS_RESULT_OK && text80 != nullptr) std::memcpy(text80, text, sizeof text);
    return result;
}

// Tries the cached text first, then formats the existing record, and only if both are absent sends
// GET_VERSION.
TcsResult scsSensorGetCachedVersion(ScsSensor* sensor, char* text80) {
    if (sensor == nullptr || text80 == nullptr) return TCS_RESULT_NULL_POINTER;
    ScsSensorDevice* device = nullptr;
    TcsResult result = scsSensorDeviceAcquire(sensor, &device);
    if (result != TCS_RESULT_OK) return result;
    bool done = false;
    {
        VersionRecordHold hold(device);
        scsproto::DeviceState* state = scsproto::stateOf(device);
        if (state != nullptr && state->versionString[0] != 0) {
            std::memcpy(text80, state->versionString, SCS_VERSION_TEXT_SIZE);
            done = true;
        } else if (device->fwVersion != nullptr) {
            formatInto(device, text80);
            done = true;
        }
    }
    scsSensorDeviceRelease(device);
    // The fallback runs after the lock and device reference are dropped, since it takes them again
    // itself.
    return done ? TCS_RESULT_OK : scsSensorGetVersion(sensor, text80);
}

// The whole record is copied under the lock, so a concurrent parse is never seen half done.
TcsResult scsSensorGetFwVersion(ScsSensor* sensor, ScsFwVersion* outVersion) {
    if (outVersion == nullptr) return TCS_RESULT_BAD_PARAM;
    ScsSensorDevice* device = nullptr;
    TcsResult result = scsSensorDeviceAcquire(sensor, &device);
    if (result != TCS_RESULT_OK) return result;
    {
        VersionRecordHold hold(device);
        if (device->fwVersion == nullptr) {
            result = TCS_RESULT_SENSOR_NOT_COMPLETELY_OPEN;
        } else {
            *outVersion = *device->fwVersion;
        }
    }
    scsSensorDeviceRelease(device);
    return result;
}

// The patch level is the version's revision field, which scsSensorUnloadPatch sets to 0.
TcsResult scsSensorGetPatchLevel(ScsSensor* sensor, uint32_t* outLevel) {
    if (outLevel == nullptr) return TCS_RESULT_BAD_PARAM;
    ScsSensorDevice* device = nullptr;
    TcsResult result = scsSensorDeviceAcquire(sensor, &device);
    if (result != TCS_RESULT_OK) return result;
    {
        VersionRecordHold hold(device);
        if (device->fwVersion == nullptr) {
            result = TCS_RESULT_NULL_POINTER;
        } else {
            *outLevel = device->fwVersion->revision;
        }
    }
    scsSensorDeviceRelease(device);
    return result;
}

TcsResult scsSensorReset(ScsSensor* sensor, uint16_t delay) {
    const scsargs::Reset a{delay};
    return run(sensor, scsWITSensor_CMD_RESET, &a, SCS_COMMAND_TIMEOUT_MS).result;
}

// The 66-byte layout is two bytes, three 4-byte words at offsets 2, 6 and 10, and a 52-byte block
// at 14 (14+52=66).
TcsResult scsSensorGetStartInfo(ScsSensor* sensor, uint8_t* outStartType, uint8_t* outResetType, uint32_t* outWord2,
                                uint32_t* outWord6, uint32_t* outWord10, uint8_t* outBlock52) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (!outStartType || !outResetType || !outWord2 || !outWord6 || !outWord10 || !outBlock52) {
        return TCS_RESULT_BAD_PARAM;
    }
    Outcome out = runBare(sensor, scsWITSensor_CMD_GET_STARTINFO);
    const TcsResult result = needPayload(out, 66);
    if (result != TCS_RESULT_OK) return result;
    const uint8_t* p = out.payload.data();
    *outStartType = p[0];
    *outResetType = p[1];
    // Taken as they stand, without byte-order conversion.
    std::memcpy(outWord2, p + 2, 4);
    std::memcpy(outWord6, p + 6, 4);
    std::memcpy(outWord10, p + 10, 4);
    std::memcpy(outBlock52, p + 14, 52);
    return TCS_RESULT_OK;
}

// The first four payload bytes are decoded by scsversion::readU32, whatever the width asked for.
TcsResult scsSensorPeek(ScsSensor* sensor, uint32_t address, uint8_t width, uint32_t* outValue) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (outValue == nullptr) return TCS_RESULT_BAD_PARAM;
    const scsargs::Peek a{address, width};
    Outcome out = run(sensor, scsWITSensor_CMD_PEEK, &a, SCS_COMMAND_TIMEOUT_MS);
    const TcsResult result = needPayload(out, 4);
    if (result == TCS_RESULT_OK) *outValue = readU32(out.payload.data());
    return result;
}

TcsResult scsSensorPoke(ScsSensor* sensor, uint32_t address, uint8_t width, uint32_t value) {
    const scsargs::Poke a{address, width, value};
    return run(sensor, scsWITSensor_CMD_POKE, &a, SCS_COMMAND_TIMEOUT_MS).result;
}

TcsResult scsSensorSetRefClock(ScsSensor* sensor, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    const scsargs::RefClock args{{a, b, c, d, e}};
    return run(sensor, scsWITSensor_CMD_SET_REFCLK, &args, SCS_COMMAND_TIMEOUT_MS).result;
}

TcsResult scsSensorSetCPUClock(ScsSensor* sensor, uint32_t a, uint32_t b) {
    const scsargs::CpuClock args{a, b};
    return run(sensor, scsWITSensor_CMD_SET_CPUCLK, &args, SCS_COMMAND_TIMEOUT_MS).result;
}

TcsResult scsSensorSetSPIMode(ScsSensor* sensor, uint32_t mode) {
    const scsargs::SpiMode args{mode};
    return run(sensor, scsWITSensor_CMD_SET_SPIMODE, &args, SCS_COMMAND_TIMEOUT_MS).result;
}

// Suspend mode 1 is set only after the enter command succeeds.
TcsResult scsSensorWOEEnter(ScsSensor* sensor, uint16_t value) {
    const scsargs::WoeEnter args{value};
    TcsResult result = run(sensor, scsWITSensor_CMD_WOE_ENTER, &args, SCS_COMMAND_TIMEOUT_MS).result;
    if (result == TCS_RESULT_OK) result = scsSensorSetSuspendMode(sensor, 1);
    return result;
}

// Sends the patch image, then, if a signature item is pending and caching is on, completes it with
// the sensor's answer and hands it to the flash cache.
TcsResult scsSensorDownloadPatch(ScsSensor* sensor, uint16_t reserved, uint16_t length, const uint8_t* image) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (image == nullptr) return TCS_RESULT_BAD_PARAM;
    const scsargs::Patch a{reserved, length, image};
    Outcome out = run(sensor, scsWITSensor_CMD_PATCH, &a, SCS_COMMAND_TIMEOUT_MS);
    if (out.result != TCS_RESULT_OK) return out.result;
    // A pending signature item goes to the flash cache with the sensor's 32-byte answer. The device
    // under a reference: a removal on the service thread may release it, and its state, meanwhile.
    ScsSensorDevice* device = nullptr;
    // The patch already went through, so a device that can no longer be acquired still gives OK.
    if (scsSensorDeviceAcquire(sensor, &device) != TCS_RESULT_OK) return TCS_RESULT_OK;
    scsproto::DeviceState* state = scsproto::stateOf(device);
    if (state != nullptr && out.payload.size() >= 32 && scsSensorIsPatchSignatureCacheEnabled(sensor) == 1) {
        static const uint8_t kNone[40] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // A record of 40 bytes of 0xFF means nothing is pending, the same value it is reset to
        // below.
        if (std::memcmp(state->pendingSignature, kNone, 40) != 0) {
            uint8_t item[40];
            std::memcpy(item, state->pendingSignature, 40);
            // Reset before the hand-off, so the same item is never cached twice.
            std::memset(state->pendingSignature, 0xFF, 40);
            // The pending record's first 8 bytes are kept; bytes 8 to 39 become the sensor's
            // 32-byte answer.
            std::memcpy(item + 8, out.payload.data(), 32);
            xtfsCachePatchSignatureItem(sensor, item);
        }
    }
    scsSensorDeviceRelease(device);
    return TCS_RESULT_OK;
}

TcsResult scsSensorUnloadPatch(ScsSensor* sensor) {
    TcsResult result = runBare(sensor, scsWITSensor_CMD_UNLOAD_PATCH).result;
    if (result != TCS_RESULT_OK) return result;
    ScsSensorDevice* device = nullptr;
    if (scsSensorDeviceAcquire(sensor, &device) == TCS_RESULT_OK) {
        // Both the patch level and the loaded-patch state are cleared only after the sensor
        // confirms the unload.
        if (device->fwVersion != nullptr) device->fwVersion->revision = 0;
        if (scsproto::DeviceState* state = scsproto::stateOf(device)) state->loaded = {};
        scsSensorDeviceRelease(device);
    }
    return TCS_RESULT_OK;
}

// The buffer is allocated once, sized by the first reply. A zero-length reply still allocates 1
// byte, so the pointer is non-NULL while the stored length stays 0.
TcsResult scsHarlokParseConfigReply(ScsSensorDevice* device, const ScsReplyView* reply) {
    if (device == nullptr || reply == nullptr || reply->data == nullptr) return TCS_RESULT_BAD_PARAM;
    if (device->configReply == nullptr) {
        device->configReply = static_cast<uint8_t*>(palRealMalloc(reply->length == 0 ? 1 : reply->length));
        if (device->configReply == nullptr) return TCS_RESULT_INVALID;
        device->configReplyLength = reply->length;
    }
    // The copy was sized by the first reply: a longer later one keeps only what fits.
    const uint32_t n = reply->length < device->configReplyLength ? reply->length : device->configReplyLength;
    // For example, a first reply of 2400 fixes the size. A later 3000-byte reply copies 2400
    // bytes, and a later 100-byte reply overwrites only the first 100, leaving older bytes after
    // them.
    std::memcpy(device->configReply, reply->data, n);
    return TCS_RESULT_OK;
}

TcsResult scsSensorSetConfigReply(ScsSensor* sensor, const ScsReplyView* reply) {
    ScsSensorDevice* device = nullptr;
    TcsResult result = scsSensorDeviceAcquire(sensor, &device);
    if (result != TCS_RESULT_OK) return result;
    // A reply without data clears the stored copy. Only families 1 and 2 parse a reply; others get
    // BAD_PARAM.
    if (reply != nullptr && reply->data != nullptr) {
        result = device->productFamily == SCS_FAMILY_1 || device->productFamily == SCS_FAMILY_2
                     ? scsHarlokParseConfigReply(device, reply)
                     : TcsResult(TCS_RESULT_BAD_PARAM);
    } else {
        palRealFree(device->configReply);
        device->configReply = nullptr;
        device->configReplyLength = 0;
    }
    scsSensorDeviceRelease(device);
    return result;
}

// Hands out the device's own buffer, not a copy; clearing it through scsSensorSetConfigReply frees
// it. For example, 2400 stored bytes give 1408, and 1000 give 1000.
TcsResult scsSensorGetTimeSlotTable(ScsSensor* sensor, uint8_t** outTable, uint32_t* outLength) {
    if (outTable == nullptr || outLength == nullptr) return TCS_RESULT_BAD_PARAM;
    ScsSensorDevice* device = nullptr;
    const TcsResult result = scsSensorDeviceAcquire(sensor, &device);
    if (result != TCS_RESULT_OK) return result;
    *outTable = device->configReply;
    *outLength = device->configReply == nullptr ? 0
                 : device->configReplyLength < kTimeslotTableLength ? device->configReplyLength
                                                                    : kTimeslotTableLength;
    scsSensorDeviceRelease(device);
    return TCS_RESULT_OK;
}

TcsResult scsSensorGetFingerprint(ScsSensor* sensor, uint16_t lines, uint8_t calibration, uint8_t mode,
                                  uint32_t options, PrintConfiguration* config, ScsReplyView* outReply) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    const scsargs::GetPrint a{lines, mode, calibration, options, config};
    Outcome out = run(sensor, scsWITSensor_CMD_GET_PRINT, &a, SCS_COMMAND_TIMEOUT_MS);
    if (out.result != TCS_RESULT_OK) return out.result;
    // outReply is cleared only after a successful command, so on failure it is left as the caller
    // had it.
    if (outReply != nullptr) *outReply = {0, nullptr};
    if (out.payload.empty()) return TCS_RESULT_OK;  // no configuration asked for: {0, NULL}
    const bool harlok = scsSensorIsHarlok(sensor) == 1;
    // On Harlok sensors the reply's first two bytes are skipped and exactly 2400 bytes are kept;
    // other sensors keep the whole payload.
    if (harlok && out.payload.size() < 2 + kConfigReplyLength) return TCS_RESULT_SENSOR_SHORT_CMD;
    ScsReplyView view{harlok ? kConfigReplyLength : uint32_t(out.payload.size()),
                      out.payload.data() + (harlok ? 2 : 0)};
    TcsResult result = scsSensorSetConfigReply(sensor, &view);
    if (result != TCS_RESULT_OK) return result;
    if (outReply != nullptr) {
        // The copy is allocated with palRealMalloc, and the caller frees it with palRealFree.
        auto* copy = static_cast<uint8_t*>(palRealMalloc(view.length));
        if (copy == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
        std::memcpy(copy, view.data, view.length);
        *outReply = {view.length, copy};
    }
    return TCS_RESULT_OK;
}

TcsResult scsStartReadFingerprint(ScsSensor* sensor) {
    ScsSensorDevice* device = nullptr;
    TcsResult result = scsSensorDeviceAcquire(sensor, &device);
    if (result != TCS_RESULT_OK) return result;
    // A raw device send with no payload and no reply buffer, outside the shared wait record.
    result = scsSensorSend(device, 0x824, nullptr, 0, nullptr, 0, nullptr, nullptr);
    scsSensorDeviceRelease(device);
    return result;
}

TcsResult scsSensorAbortFingerprint(ScsSensor* sensor) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    // The read start goes out before STOP_PRINT, and captureState is cleared only when the stop
    // succeeds.
    TcsResult result = scsStartReadFingerprint(sensor);
    if (result != TCS_RESULT_OK) return result;
    result = runBare(sensor, scsWITSensor_CMD_STOP_PRINT).result;
    if (result == TCS_RESULT_OK) sensor->device->captureState = 0;
    return result;
}

TcsResult scsSensorGetFingerState(ScsSensor* sensor, uint8_t* outState, uint8_t* outFlags) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (outState == nullptr || outFlags == nullptr) return TCS_RESULT_BAD_PARAM;
    Outcome out = runBare(sensor, scsWITSensor_CMD_GET_FINGER_STATUS);
    if (out.result != TCS_RESULT_OK) return out.result;
    // Only a payload of exactly 5 bytes is read; any other length returns OK with both outputs 0.
    const bool exact = out.payload.size() == 5;
    *outState = exact ? out.payload[0] : 0;
    *outFlags = exact ? out.payload[1] : 0;
    return TCS_RESULT_OK;
}

TcsResult scsSensorSPITrans(ScsSensor* sensor, uint32_t length, const uint8_t* data, const scswire::SpiParams* settings,
                            uint8_t* outReceive) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (data == nullptr || outReceive == nullptr) return TCS_RESULT_BAD_PARAM;
    // Under a reference: the service thread unbinds a removed device (a power cut) and may release it
    // while a caller runs a command on its own thread.
    bool refused = false;
    const TcsResult bound = scsWithDevice(sensor, [&](ScsSensorDevice* device) {
        // Firmware 4.52 refuses SPI transfers before anything is sent; any other firmware first
        // wakes the subsystem's service loop.
        refused = fwIs(device, 4, 52);
        if (!refused && device->subsystem != nullptr && device->subsystem->wakeEvent != nullptr) {
            palEventSet(device->subsystem->wakeEvent);
        }
        return TCS_RESULT_OK;
    });
    if (bound != TCS_RESULT_OK) return bound;
    if (refused) return TCS_RESULT_NOT_SUPPORTED;
    const scsargs::SpiTransfer a{length, data, settings};
    // A failed send is not cancelled for this command.
    Outcome out = run(sensor, scsWITSensor_CMD_SPI_TRANSFER, &a, SCS_COMMAND_TIMEOUT_MS, false);
    // The payload must hold at least length bytes, and only length bytes are copied out.
    const TcsResult result = needPayload(out, length);
    if (result == TCS_RESULT_OK) std::memcpy(outReceive, out.payload.data(), length);
    return result;
}

TcsResult scsSensorLock(ScsSensor* sensor) { return runBare(sensor, scsWITSensor_CMD_LOCK).result; }

// The 20-byte layout is two little-endian u16 values, then 16 UID bytes.
TcsResult scsSensorGetUID(ScsSensor* sensor, uint16_t* outA, uint16_t* outB, uint8_t* outUid16) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (outA == nullptr || outB == nullptr || outUid16 == nullptr) return TCS_RESULT_BAD_PARAM;
    Outcome out = runBare(sensor, scsWITSensor_CMD_GET_UID);
    const TcsResult result = needPayload(out, 20);
    if (result != TCS_RESULT_OK) return result;
    *outA = readU16(out.payload.data());
    *outB = readU16(out.payload.data() + 2);
    std::memcpy(outUid16, out.payload.data() + 4, 16);
    return TCS_RESULT_OK;
}

TcsResult scsSensorGetCertificate(ScsSensor* sensor, uint32_t* outA, uint32_t* outB, uint8_t* outFirst256,
                                  uint8_t* outSecond256) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (outA == nullptr || outB == nullptr || outFirst256 == nullptr || outSecond256 == nullptr) {
        return TCS_RESULT_BAD_PARAM;
    }
    Outcome out = runBare(sensor, scsWITSensor_CMD_GET_CERTIFICATE);
    // The 518-byte layout is a u16 at 0, a u32 at 2, and two 256-byte blocks at 6 and 262.
    const TcsResult result = needPayload(out, 518);
    if (result != TCS_RESULT_OK) return result;
    *outA = readU16(out.payload.data());
    *outB = readU32(out.payload.data() + 2);
    std::memcpy(outFirst256, out.payload.data() + 6, 256);
    std::memcpy(outSecond256, out.payload.data() + 262, 256);
    return TCS_RESULT_OK;
}

TcsResult scsSensorGetOwnershipInfo(ScsSensor* sensor, uint16_t* outA, uint16_t* outB) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (outA == nullptr || outB == nullptr) return TCS_RESULT_BAD_PARAM;
    // Under a reference: the service thread may unbind and release a removed device meanwhile.
    bool owns = false;
    const TcsResult bound = scsWithDevice(sensor, [&](ScsSensorDevice* device) {
        owns = fwIs(device, 4, 21);
        return TCS_RESULT_OK;
    });
    if (bound != TCS_RESULT_OK) return bound;
    // Only firmware 4.21 is asked; any other device gets 0xFFFF in both outputs with OK.
    if (!owns) {
        *outA = 0xFFFF;
        *outB = 0xFFFF;
        return TCS_RESULT_OK;
    }
    Outcome out = runBare(sensor, scsWITSensor_CMD_GET_OWNERSHIP_INFO);
    const TcsResult result = needPayload(out, 4);
    if (result != TCS_RESULT_OK) return result;
    // Copied in host byte order, unlike the readU16 decoding used by scsSensorGetUID.
    std::memcpy(outA, out.payload.data(), 2);
    std::memcpy(outB, out.payload.data() + 2, 2);
    return TCS_RESULT_OK;
}

TcsResult scsSensorTakeOwnership(ScsSensor* sensor, uint32_t length, const uint8_t* password, uint8_t* outFirst,
                                 uint32_t firstLength, uint8_t* outSecond, uint32_t secondLength) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    // Both output buffers must be exactly 32 bytes, and the password at most 64.
    if (outFirst == nullptr || outSecond == nullptr || firstLength != 32 || secondLength != 32 || length > 64) {
        return TCS_RESULT_BAD_PARAM;
    }
    const scsargs::TakeOwnership a{length, password};
    Outcome out = run(sensor, scsWITSensor_CMD_TAKE_OWNERSHIP, &a, SCS_OWNERSHIP_TIMEOUT_MS);
    const TcsResult result = needPayload(out, 64);
    if (result == TCS_RESULT_OK) {
        std::memcpy(outFirst, out.payload.data(), 32);
        std::memcpy(outSecond, out.payload.data() + 32, 32);
    }
    // The pairing values do not outlive the copy.
    volatile uint8_t* wipe = out.payload.data();
    // Volatile stores are not dropped as dead writes, and the wipe runs on every path, short or
    // failed replies included.
    for (size_t i = 0; i < out.payload.size(); ++i) wipe[i] = 0;
    return result;
}

TcsResult scsSensorTakeOwnershipWithKeys(ScsSensor* sensor, uint32_t flashCapacity, uint32_t eraseBlockSize,
                                         const uint8_t* cik, const uint8_t* cios, const uint8_t* privateExponent,
                                         const uint8_t* privateModulus, const uint8_t* hostModulus,
                                         uint32_t replyLength, uint8_t* outReply) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    // The reply buffer must be exactly 256 bytes, the length checked against the payload.
    if (outReply == nullptr || replyLength != 256) return TCS_RESULT_BAD_PARAM;
    const scsargs::TakeOwnershipWithKeys a{flashCapacity, eraseBlockSize, cik,          cios,
                                           privateExponent, privateModulus, hostModulus};
    Outcome out = run(sensor, scsWITSensor_CMD_TAKE_OWNERSHIP_EX, &a, SCS_OWNERSHIP_TIMEOUT_MS);
    const TcsResult result = needPayload(out, 256);
    if (result == TCS_RESULT_OK) std::memcpy(outReply, out.payload.data(), 256);
    volatile uint8_t* wipe = out.payload.data();
    for (size_t i = 0; i < out.payload.size(); ++i) wipe[i] = 0;
    return result;
}

TcsResult scsSensorResetOwnership(ScsSensor* sensor, uint32_t length, const uint8_t* password) {
    const scsargs::ResetOwnership a{length, password};
    return run(sensor, scsWITSensor_CMD_RESET_OWNERSHIP, &a, SCS_COMMAND_TIMEOUT_MS).result;
}

TcsResult scsSensorCommandBlob(ScsSensor* sensor, const uint8_t* data, uint32_t length, uint8_t* outBuffer,
                               uint32_t* inOutLength) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    // Sends a caller-built frame directly instead of through run. The status stays the raw mark,
    // so the result is the wait's own result.
    if (data == nullptr || length == 0 || outBuffer == nullptr || inOutLength == nullptr) return TCS_RESULT_BAD_PARAM;
    Call* call = new (std::nothrow) Call;
    if (call == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    call->status = kRawMark;
    call->event = palEventAlloc(0, 0, nullptr);
    // One byte more than the frame is allocated and the frame copied in before scsSend.
    auto* copy = static_cast<uint8_t*>(palRealMalloc(length + 1));
    if (call->event == nullptr || copy == nullptr) {
        palRealFree(copy);
        call->owners = 1;
        release(call);
        return call->event == nullptr ? TcsResult(TCS_RESULT_EVENT_CREATION_FAILED) : TcsResult(TCS_RESULT_OUT_OF_MEMORY);
    }
    std::memcpy(copy, data, length);
    uint32_t transactionId = 0;
    TcsResult result = scsSend(sensor->device, copy, length, *inOutLength, callReply, call, &transactionId, 0, 0);
    if (result != TCS_RESULT_OK) {
        // The send failed, so nothing can call back and both shares are dropped here.
        release(call);
        release(call);
        return result;
    }
    // Passing the transaction id lets the wait cancel the request on failure.
    result = scsSensorWaitForCommandReply(sensor, call->event, SCS_COMMAND_TIMEOUT_MS, transactionId);
    if (result == TCS_RESULT_OK) {
        // Truncated to the caller's capacity, or 0 when the reply had no data; inOutLength then
        // holds the count copied.
        const uint32_t n = call->replied ? uint32_t(std::min<size_t>(call->payload.size(), *inOutLength)) : 0;
        std::memcpy(outBuffer, call->payload.data(), n);
        *inOutLength = n;
    }
    release(call);
    return result;
}

TcsResult scsRunCommand(ScsSensor* sensor, uint32_t witId, const void* args, uint32_t argsSize, uint32_t timeoutMs,
                        uint8_t* outPayload, uint32_t* inOutLength) {
    struct Raw {
        uint8_t bytes[sizeof(ScsWitRequest::arguments)];
    } raw{};
    // Arguments must fit the request's argument area; the unused tail stays zero.
    if (argsSize > sizeof raw.bytes || inOutLength == nullptr) return TCS_RESULT_BAD_PARAM;
    if (args != nullptr) std::memcpy(raw.bytes, args, argsSize);
    Outcome out = run(sensor, witId, &raw, timeoutMs);
    if (out.result != TCS_RESULT_OK) return out.result;
    // The payload is truncated to *inOutLength. A NULL outPayload still reports the count, capped
    // by *inOutLength.
    const uint32_t n = uint32_t(std::min<size_t>(out.payload.size(), *inOutLength));
    if (outPayload != nullptr && n != 0) std::memcpy(outPayload, out.payload.data(), n);
    *inOutLength = n;
    return TCS_RESULT_OK;
}

// These entry points exist but always answer NOT_SUPPORTED without touching the sensor.
TcsResult scsSensorGetCFGTSBL(ScsSensor*) { return TCS_RESULT_NOT_SUPPORTED; }
TcsResult scsSensorSPIFlash(ScsSensor*) { return TCS_RESULT_NOT_SUPPORTED; }
TcsResult scsSensorInplacePatch(ScsSensor*) { return TCS_RESULT_NOT_SUPPORTED; }
TcsResult scsSensorSetLEDStateEx2(ScsSensor*) { return TCS_RESULT_NOT_SUPPORTED; }

}  // extern "C"
