// Captures with a chosen configuration, raw scan lines, raw streaming, the configuration read-out
// through a get-print command, raw bulk transfers, capture files and image accessors.
#include "tcs/imaging/capture_file.h"
#include "tcs/imaging/ids_internal.h"
#include "tcs/sensorctl/protocol/device_properties.h"
#include "tcs/sensorctl/protocol/patch_loader.h"
#include "tcs/sensorctl/protocol/print_defaults.h"
#include "tcs/sensorctl/protocol/sensor_commands.h"
#include "tcs/sensorctl/protocol/sensor_commands_more.h"
#include "tcs/sensorctl/init/housekeeping.h"
#include "tcs/sensorctl/protocol/sensor_properties.h"
#include "tools/sensor/diag_internal.h"

#include <atomic>
#include <cstring>
#include <new>

using namespace tovdiag;

namespace {

// The raw scan-line request gets this long for its callback before an abort is sent. After the
// abort, kAbortWaitMs bounds a second wait.
constexpr uint32_t kRawLinesWaitMs = 60000;
constexpr uint32_t kAbortWaitMs = 5000;
constexpr uint32_t kConfigurationWaitMs = 5000;
// Each output element takes at most this many bytes of a line, however long the configured line
// is.
constexpr uint32_t kRawLineElement = 400;
// This is the field id passed to scsSensorGetUint32DataFromPrintConfig to read a configuration's
// line length.
constexpr uint32_t kLineLengthField = 8;
// This is the number of one-tick polls waitUntilCaptureItemGone makes before returning anyway.
constexpr uint32_t kRequestGoneWaitMs = 2000;

// The record of a request whose callback may come after its waiter gave up. Whoever comes second
// frees it: the callback of a request that was given up frees the record, its buffer and any image
// it delivered, so that a late callback never writes into a waiter's released memory.
struct PendingRequest {
    // completePending and abandonPending both try to move this from 0. Exactly one of them
    // succeeds, and that outcome decides which side frees the record.
    std::atomic<uint32_t> state{0};  // 0 pending, 1 completed, 2 given up
    // status and value are written by the callback before it touches state. The waiter reads them
    // only after the event is set, or after abandonPending fails.
    TcsResult status = kOk;
    uint64_t value = 0;
    // Creating the event can fail without newPending reporting it. Every caller checks this field
    // and returns kNoEvent.
    PalEvent* event = nullptr;
    uint8_t* buffer = nullptr;  // freed with the record
    // This tells a late callback that value carries an image handle it must destroy along with the
    // record.
    bool valueIsImage = false;
};

// A capture request's item leaves image acquisition's work list only after its completion has run:
// a capture asked for at once (the next line of a script) found it there and was refused as busy.
void waitUntilCaptureItemGone(IdsSensor* imaging) {
    // A null imaging sensor or subsystem skips the wait entirely.
    IdsSubsystem* subsystem = imaging != nullptr ? idsGetSubsystem(imaging) : nullptr;
    for (uint32_t waited = 0; subsystem != nullptr && waited < kRequestGoneWaitMs; ++waited) {
        // This returns as soon as the capture item is no longer listed. After kRequestGoneWaitMs
        // polls it returns even if the item is still there.
        if (idsIsGetPrintTaskInWorkList(subsystem) != 1) return;
        palSleep(1);
    }
}

PendingRequest* newPending() {
    void* memory = palRealMalloc(sizeof(PendingRequest));
    if (memory == nullptr) return nullptr;
    // Placement new on palRealMalloc memory lets releasePending run the destructor explicitly and
    // then hand the bytes back with palRealFree.
    auto* pending = new (memory) PendingRequest();
    pending->event = palEventAlloc(0, 0, nullptr);
    return pending;
}

void releasePending(PendingRequest* pending) {
    if (pending == nullptr) return;
    // The event and the buffer go first, then the atomic is destroyed, then the memory itself is
    // freed.
    if (pending->event != nullptr) palEventFree(pending->event);
    palRealFree(pending->buffer);
    pending->~PendingRequest();
    palRealFree(pending);
}

void completePending(PendingRequest* pending, TcsResult status, uint64_t value) {
    // These stores happen even when the waiter has already given up. In that case the values are
    // simply discarded below.
    pending->status = status;
    pending->value = value;
    uint32_t expected = 0;
    // A successful swap from 0 to 1 means the waiter is still waiting. It now owns the record and
    // reads status and value after the event.
    if (pending->state.compare_exchange_strong(expected, 1)) {
        palEventSet(pending->event);
        return;
    }
    // The waiter has already given up (state 2), so this callback comes second. It destroys any
    // delivered image and frees the record and its buffer.
    if (pending->valueIsImage && value != 0) tcsHandleDestroy(value);
    releasePending(pending);
}

// The waiter gives up: true when the callback is still to come (and will free the record).
bool abandonPending(PendingRequest* pending) {
    // This returns false when the callback has already completed. The caller then still owns the
    // record and must free it and anything it delivered.
    uint32_t expected = 0;
    return pending->state.compare_exchange_strong(expected, 2);
}

TcsResult captureDone(void* image, TcsResult status, void* context) {
    // The image pointer travels in the 64-bit value field. valueIsImage tells completePending
    // whether to treat it as a handle.
    completePending(static_cast<PendingRequest*>(context), status, uint64_t(uintptr_t(image)));
    return kOk;
}

// The record idsGetFingerprintCB takes and frees: {completion, context}.
struct CaptureCompletion {
    CompletionCallback callback;
    void* context;
};

TcsResult protocolVersion(ScsSensor* sensor, uint8_t* out) { return scsSensorGetCmdProtocolVersion(sensor, out); }

// This compares pointers, not strings. Only the exact TCS_TEST_DEFAULT_CONFIG pointer counts as
// default; another string with the same text is loaded as a file path.
bool isDefaultPath(const char* path) { return path == nullptr || path == TCS_TEST_DEFAULT_CONFIG; }

// The configuration of a raw request and its line length. A configuration read from a file is
// freed by the holder.
struct RawConfiguration {
    // The destructor needs the handle to free a configuration loaded from a file.
    TcsHandle handle = 0;
    PrintConfiguration* config = nullptr;
    // This is non-null only after a successful file load. The destructor frees it on every return
    // path of the raw functions.
    PrintConfiguration* fromFile = nullptr;
    uint32_t lineLength = 0;
    ~RawConfiguration() {
        if (fromFile != nullptr) tcsTestFreePrintConfig(handle, &fromFile);
    }
};

// There are three cases. A null path uses the sensor's default configuration pointer.
// TCS_TEST_DEFAULT_CONFIG sends SCS_PRINT_CONFIG_DEFAULT, but still reads the line length from the
// defaults. Any other path loads a file and reads its line length from that file.
TcsResult rawConfiguration(TcsHandle handle, ScsSensor* sensor, const char* path, RawConfiguration* out) {
    out->handle = handle;
    if (isDefaultPath(path)) {
        PrintConfiguration* defaults = nullptr;
        TcsResult result = scsSensorGetDefaultPrintConfiguration(sensor, &defaults);
        if (result != kOk) return result;
        result = scsSensorGetUint32DataFromPrintConfig(sensor, defaults, kLineLengthField, &out->lineLength);
        if (result != kOk) return result;
        out->config = path == nullptr ? defaults : SCS_PRINT_CONFIG_DEFAULT;
        return kOk;
    }
    // If the load fails, fromFile may stay null, and the destructor then has nothing to free.
    TcsResult result = tcsTestLoadPrintConfigFromFile(handle, path, &out->fromFile);
    if (result != kOk) return result;
    out->config = out->fromFile;
    return scsSensorGetUint32DataFromPrintConfig(sensor, out->config, kLineLengthField, &out->lineLength);
}

// For example, value 1000 with block 64 gives (1000 + 63) / 64 = 16 blocks, so 1024. A block of 0
// returns the value unchanged.
uint32_t roundUp(uint64_t value, uint32_t block) {
    if (block == 0) return uint32_t(value);
    return uint32_t((value + block - 1) / block * block);
}

// Each of the four low mode bits adds its own flag, and higher bits are ignored. For example, mode
// 3 yields 0x0C | 0x10 = 0x1C.
uint32_t rawRequestFlags(uint32_t mode) {
    uint32_t flags = 0;
    if (mode & 1u) flags |= 0x0C;
    if (mode & 2u) flags |= 0x10;
    if (mode & 4u) flags |= 0x4000;
    if (mode & 8u) flags |= 0x8000;
    return flags;
}

// The buffer callbacks' record: written on the service thread, read after the event.
struct BufferWait {
    // value is filled only by tcsTestFingerprintCB, with the delivered byte count. Both buffer
    // callbacks fill status.
    uint32_t value = 0;
    TcsResult status = kOk;
    PalEvent* event = nullptr;
};

}  // namespace

extern "C" {

TcsResult tcsTestGetPrintByConfig(TcsHandle handle, TcsHandle* outImage, PrintConfiguration* config,
                                  const char* debugPath, uint8_t calibrationType, uint32_t timeoutMs) {
    // The record is created before any argument check, so every later failure goes through fail
    // and frees it.
    PendingRequest* pending = newPending();
    if (pending == nullptr) return kNoMemory;
    if (pending->event == nullptr) {
        releasePending(pending);
        return kNoEvent;
    }
    // If the waiter times out, a late captureDone destroys the image it carries instead of leaking
    // it.
    pending->valueIsImage = true;
    auto fail = [&](TcsResult result) {
        releasePending(pending);
        return result;
    };
    if (handle == 0) return fail(kNullSensor);
    if (outImage == nullptr) return fail(kNullOut);
    Sensor sensor;
    TcsResult result = kOk;
    if (!beginSensor(handle, true, &sensor, &result)) return fail(result);
    SensorRecord* record = sensor.record;

    uint8_t protocol = 0;
    result = protocolVersion(sensor.scs(), &protocol);
    if (result != kOk) return fail(result);
    // Only protocol-one sensors get the configuration set on the imaging sensor. clearConfig
    // resets it to null on every exit after this point, for either protocol.
    if (isProtocolOne(protocol)) idsSensorSetPrintConfig(record->imagingSensor, config);
    auto clearConfig = [&] { idsSensorSetPrintConfig(record->imagingSensor, nullptr); };

    // After a successful send, this record belongs to idsGetFingerprintCB. It is freed here only
    // when sending fails.
    auto* completion = static_cast<CaptureCompletion*>(palRealMalloc(sizeof(CaptureCompletion)));
    if (completion == nullptr) {
        clearConfig();
        return fail(kNoMemory);
    }
    completion->callback = captureDone;
    completion->context = pending;
    GetPrintContext* printContext = nullptr;
    ImageRecord* image = nullptr;
    // The context and image are prepared first, and the calibration type is then stored in that
    // context. Each step runs only if the previous one succeeded.
    result = _tcsSensorPrepareGetFingerprintContext(record, debugPath, &printContext, &image);
    if (result == kOk) result = idsSetCalibrationTypeToCtx(printContext, calibrationType);
    if (result == kOk) {
        result = idsSensorSendGetFingerprint(printContext, image, idsGetFingerprintCB, completion);
    }
    if (result != kOk) {
        // A refused request (46 while the last capture ends) leaves its context and image here.
        if (image != nullptr) _tcsImageDestroy(image);
        if (printContext != nullptr) idsFreeSensorContext(printContext);
        palRealFree(completion);
        clearConfig();
        return fail(result);
    }

    // The wait runs through the client's stack with the caller's timeout. captureDone sets the
    // event through completePending.
    result = _tcsSubsystemWaitForResponse(record->client->stack, pending->event, timeoutMs);
    if (result == kTimeout) {
        // The abort goes out before giving up, so the sensor stops the capture. abandonPending
        // then decides who frees the record.
        tcsSensorAbortFingerprint(handle);
        *outImage = 0;
        clearConfig();
        // If giving up succeeds, the late callback frees the record and any image. If it fails,
        // the callback has already run, so the image and record are released here.
        if (!abandonPending(pending)) {
            // Completed while the abort went out: the image is not handed out after a time-out.
            if (pending->value != 0) tcsHandleDestroy(pending->value);
            releasePending(pending);
        }
        return kTimeout;
    }
    clearConfig();
    // Other wait failures follow the same ownership rule as a timeout, but without sending an
    // abort.
    if (result != kOk) {
        if (!abandonPending(pending)) {
            if (pending->value != 0) tcsHandleDestroy(pending->value);
            releasePending(pending);
        }
        return result;
    }
    *outImage = pending->value;
    result = pending->status;
    const bool noImage = pending->value == 0;
    releasePending(pending);
    // A callback reporting kOk without an image is turned into kError, so success always comes
    // with a handle.
    if (result == kOk && noImage) return kError;
    return result;
}

TcsResult tcsTestSensorGetFingerprint(TcsHandle handle, TcsHandle* outImage, const char* configPath,
                                      const char* debugPath, uint32_t calibrationType, uint32_t timeoutMs) {
    if (handle == 0) return kNullSensor;
    if (outImage == nullptr) return kNullOut;
    Sensor sensor;
    TcsResult result = kOk;
    if (!beginSensor(handle, true, &sensor, &result)) return result;
    uint8_t protocol = 0;
    result = protocolVersion(sensor.scs(), &protocol);
    if (result != kOk) return result;
    PrintConfiguration* config = nullptr;
    PrintConfiguration* fromFile = nullptr;
    // Other protocols leave config null, and tcsTestGetPrintByConfig then sets nothing on the
    // imaging sensor.
    if (isProtocolOne(protocol)) {
        if (isDefaultPath(configPath)) {
            // A null path passes no configuration. The default marker passes
            // SCS_PRINT_CONFIG_DEFAULT.
            config = configPath == nullptr ? nullptr : SCS_PRINT_CONFIG_DEFAULT;
        } else {
            result = tcsTestLoadPrintConfigFromFile(handle, configPath, &fromFile);
            if (result != kOk) return result;
            config = fromFile;
        }
    }
    *outImage = 0;
    result = tcsTestGetPrintByConfig(handle, outImage, config, debugPath, uint8_t(calibrationType), timeoutMs);
    // A configuration loaded from a file is freed once the capture call returns, whatever its
    // result.
    if (fromFile != nullptr) tcsTestFreePrintConfig(handle, &fromFile);
    if (result == kOk && *outImage == 0) return kError;
    return result;
}

// This returns once the request is sent. The caller's callback and context reach
// idsGetFingerprintCB through the completion record.
TcsResult tcsTestGetPrintByConfigAsync(TcsHandle handle, PrintConfiguration* config, const char* debugPath,
                                       uint8_t calibrationType, CompletionCallback callback, void* context) {
    if (handle == 0) return kNullSensor;
    Sensor sensor;
    TcsResult result = kOk;
    if (!beginSensor(handle, true, &sensor, &result)) return result;
    // The callback is checked only after beginSensor, so a bad handle reports its own error first.
    if (callback == nullptr) return kNullPointer;
    SensorRecord* record = sensor.record;
    uint8_t protocol = 0;
    result = protocolVersion(sensor.scs(), &protocol);
    if (result != kOk) return result;
    if (isProtocolOne(protocol)) {
        // Unlike the synchronous path, a failure to set the configuration here stops the request.
        result = idsSensorSetPrintConfig(record->imagingSensor, config);
        if (result != kOk) {
            idsSensorSetPrintConfig(record->imagingSensor, nullptr);
            return result;
        }
    }
    GetPrintContext* printContext = nullptr;
    ImageRecord* image = nullptr;
    result = _tcsSensorPrepareGetFingerprintContext(record, debugPath, &printContext, &image);
    if (result == kOk) result = idsSetCalibrationTypeToCtx(printContext, calibrationType);
    CaptureCompletion* completion = nullptr;
    if (result == kOk) {
        completion = static_cast<CaptureCompletion*>(palRealMalloc(sizeof(CaptureCompletion)));
        if (completion == nullptr) result = kNoMemory;
    }
    if (result == kOk) {
        completion->callback = callback;
        completion->context = context;
        result = idsSensorSendGetFingerprint(printContext, image, idsGetFingerprintCB, completion);
        // A refused send leaves the completion record with this function, so it is freed here. On
        // success idsGetFingerprintCB takes it.
        if (result != kOk) palRealFree(completion);
    }
    if (result != kOk) {
        if (image != nullptr) _tcsImageDestroy(image);
        if (printContext != nullptr) idsFreeSensorContext(printContext);
    }
    // The configuration is cleared once sending has been attempted, whether or not it succeeded.
    idsSensorSetPrintConfig(record->imagingSensor, nullptr);
    return result;
}

TcsResult idsGetRawScanLinesCB(void*, TcsResult status, void* waitRecord) {
    if (waitRecord == nullptr) return kNullPointer;
    // Raw lines arrive in the record's buffer rather than as a value, so 0 is passed and the
    // record is not marked as carrying an image.
    completePending(static_cast<PendingRequest*>(waitRecord), status, 0);
    return status;
}

TcsResult tcsTestGetRawScanlines(TcsHandle handle, uint16_t lineCount, TcsTestRawLine* out, uint8_t lineOption,
                                 const char* configPath, uint32_t modeFlags) {
    if (handle == 0) return kNullSensor;
    Sensor sensor = fetchSensor(handle);
    if (sensor.record == nullptr) return sensor.result;
    if (out == nullptr) return kNullPointer;
    TcsResult result = tcsTestIsSensorInitialized(handle);
    if (result != kOk) return result;
    ScsSensor* scs = sensor.scs();
    IdsSensor* imaging = sensor.record->imagingSensor;

    RawConfiguration config;
    result = rawConfiguration(handle, scs, configPath, &config);
    if (result != kOk) return result;
    // 64 is only the starting value, and the block-size call's result is not checked here.
    // tcsTestStartRawStreaming does check it.
    uint32_t block = 64;
    scsSensorGetTransportBlockSize(scs, &block);
    // For example, 10 lines of 100 bytes is 1000 bytes, which rounds up to 1024 with 64-byte
    // blocks. The 64-bit product keeps the multiplication itself from wrapping.
    const uint32_t size = roundUp(uint64_t(lineCount) * config.lineLength, block);
    PendingRequest* pending = newPending();
    if (pending == nullptr) return kNoMemory;
    // With no lines or a zero line length, no buffer is allocated and a null buffer with size 0 is
    // sent.
    if (size != 0) {
        pending->buffer = static_cast<uint8_t*>(palRealMalloc(size));
        if (pending->buffer == nullptr) {
            releasePending(pending);
            return kNoMemory;
        }
        // Zeroing means bytes the sensor does not write read back as 0 in the output.
        std::memset(pending->buffer, 0, size);
    }
    if (pending->event == nullptr) {
        releasePending(pending);
        return kNoEvent;
    }
    // The record is the callback's context, and idsGetRawScanLinesCB completes it with the
    // request's status.
    result = idsSensorSendGetRawScanLines(imaging, pending->buffer, size, lineCount, lineOption, idsGetRawScanLinesCB,
                                          pending, config.config, rawRequestFlags(modeFlags));
    if (result != kOk) {
        releasePending(pending);
        idsSensorSetPrintConfig(imaging, nullptr);
        return result;
    }
    // On a timeout an abort is sent, and the callback then gets up to kAbortWaitMs to arrive
    // before the waiter gives up.
    result = palEventWaitFor(pending->event, kRawLinesWaitMs);
    if (result == kTimeout) {
        result = idsSensorSendAbortFingerprint(imaging, nullptr, nullptr);
        if (result == kOk) result = palEventWaitFor(pending->event, kAbortWaitMs);
        if (result != kOk) {
            // The request may still fill its buffer: it stays with the record the callback frees.
            if (!abandonPending(pending)) releasePending(pending);
            idsSensorSetPrintConfig(imaging, nullptr);
            return result;
        }
    } else if (result != kOk) {
        if (!abandonPending(pending)) releasePending(pending);
        idsSensorSetPrintConfig(imaging, nullptr);
        return result;
    }
    // This is the status the callback reported. It becomes the function's result even though the
    // lines are copied regardless.
    result = pending->status;
    // This waits so that a capture sent right after this call is not refused as busy.
    waitUntilCaptureItemGone(imaging);
    for (uint32_t line = 0; line < lineCount; ++line) {
        // An element holds 400 bytes; a longer line is cut there and its length says so.
        const uint32_t length = config.lineLength < kRawLineElement ? config.lineLength : kRawLineElement;
        out[line].length = length;
        // The source offset stays below size, because size is at least lineCount times lineLength.
        if (length != 0) std::memcpy(out[line].data, pending->buffer + size_t(line) * config.lineLength, length);
    }
    releasePending(pending);
    // Every exit after the send resets the imaging sensor's print configuration to null.
    idsSensorSetPrintConfig(imaging, nullptr);
    return result;
}

// The request is sent with no buffer, and lineCallback and context are passed straight through as
// its completion. Only rawSize tells the imaging layer how much to expect.
TcsResult tcsTestStartRawStreaming(TcsHandle handle, uint16_t lineCount, const char* configPath,
                                   CompletionCallback lineCallback, void* context) {
    Sensor sensor;
    TcsResult result = kOk;
    if (!beginSensor(handle, true, &sensor, &result)) return result;
    ScsSensor* scs = sensor.scs();
    IdsSensor* imaging = sensor.record->imagingSensor;
    RawConfiguration config;
    result = rawConfiguration(handle, scs, configPath, &config);
    if (result != kOk) return result;
    uint32_t block = 64;
    result = scsSensorGetTransportBlockSize(scs, &block);
    if (result != kOk) return result;
    // A line count of 0, or a null imaging sensor, leaves rawSize as it was.
    if (lineCount != 0 && imaging != nullptr) {
        imaging->rawSize = roundUp(uint64_t(lineCount) * config.lineLength, block);
    }
    return idsSensorSendGetRawScanLines(imaging, nullptr, 0, 0, 0, lineCallback, context, config.config, 0);
}

// This records the status and wakes the waiter, ignoring the delivered bytes. Like
// tcsTestFingerprintCB, it returns kInvalid to whoever invokes it.
TcsResult tcsTestSensorGetConfigurationBufferCallback(void* waitRecord, TcsResult status, uint8_t*, uint32_t, void*) {
    auto* wait = static_cast<BufferWait*>(waitRecord);
    if (wait == nullptr) return kNullPointer;
    wait->status = status;
    palEventSet(wait->event);
    return kInvalid;
}

TcsResult tcsTestFingerprintCB(void* waitRecord, TcsResult status, uint8_t*, uint32_t byteCount, void*) {
    auto* wait = static_cast<BufferWait*>(waitRecord);
    if (wait == nullptr) return kNullPointer;
    wait->status = status;
    // The byte count the sensor wrote into the posted data buffer becomes tcsTestGetPrintBulk's
    // output.
    wait->value = byteCount;
    palEventSet(wait->event);
    return kInvalid;
}

// The default configuration's line length sizes a posted buffer. Then the get-print patch is
// downloaded and a get-fingerprint command is sent. The command's reply, not the buffer, is what
// gets returned.
TcsResult tcsTestSensorGetConfiguration(TcsHandle handle, uint8_t** outBuffer, uint32_t* outLength) {
    Sensor sensor;
    TcsResult result = kOk;
    if (!beginSensor(handle, true, &sensor, &result)) return result;
    if (outBuffer == nullptr || outLength == nullptr) return kNullPointer;
    ScsSensor* scs = sensor.scs();
    uint8_t protocol = 0;
    result = protocolVersion(scs, &protocol);
    if (result != kOk) return result;
    PrintConfiguration* defaults = nullptr;
    result = scsSensorGetDefaultPrintConfiguration(scs, &defaults);
    if (result != kOk) return result;
    uint32_t lineLength = 0;
    result = scsSensorGetUint32DataFromPrintConfig(scs, defaults, kLineLengthField, &lineLength);
    if (result != kOk) return result;
    // A zero line length still allocates one byte, so a non-null pointer is posted with length 0.
    auto* line = static_cast<uint8_t*>(palRealMalloc(lineLength != 0 ? lineLength : 1));
    if (line == nullptr) return kNoMemory;
    WaitEvent event;
    if (event.event == nullptr) {
        palRealFree(line);
        return kNoEvent;
    }
    BufferWait wait;
    wait.event = event.event;
    // The reply starts empty, so freeing reply.data on failure releases only what the command
    // filled in.
    ScsReplyView reply{0, nullptr};
    result = scsDownloadGetPrintPatch(scs, 0);
    bool posted = false;
    if (result == kOk) {
        result = scsSensorPostFingerprintBuffer(scs, line, lineLength, tcsTestSensorGetConfigurationBufferCallback,
                                                &wait);
        // Buffers are cancelled only if this post succeeded.
        posted = result == kOk;
    }
    if (result == kOk) {
        // No configuration rides along: only Brellow sensors take one here, and this build has none.
        result = scsSensorGetFingerprint(scs, 1, 0, 0, 48, nullptr, &reply);
    }
    // The wait's own result is ignored. A buffer callback that never arrives does not fail the
    // call; the command's result stands.
    if (result == kOk) palEventWaitFor(event.event, kConfigurationWaitMs);
    // Cancelling drains the queue, so the callback is done with the record and the line afterwards.
    if (posted) scsSensorCancelAllFingerprintBuffers(scs);
    palRealFree(line);
    if (result != kOk) {
        palRealFree(reply.data);
        return result;
    }
    *outBuffer = reply.data;
    *outLength = reply.length;
    return kOk;
}

// The steps run in order: post the data buffer, start reading, send the command, check the reply's
// status word, then wait for the buffer callback.
TcsResult tcsTestGetPrintBulk(TcsHandle handle, const uint8_t* command, uint32_t commandLength, uint32_t timeoutMs,
                              uint8_t* reply, uint32_t* inOutReplyLength, uint8_t* data, uint32_t dataSize,
                              uint32_t* outByteCount) {
    if (handle == 0) return kNullSensor;
    Sensor sensor = fetchSensor(handle);
    if (sensor.record == nullptr) return sensor.result;
    if (data == nullptr || outByteCount == nullptr) return kNullPointer;
    TcsResult result = tcsTestIsSensorInitialized(handle);
    if (result != kOk) return result;
    ScsSensor* scs = sensor.scs();
    WaitEvent event;
    // Nothing has been posted yet at these early returns, so no cancel is needed.
    if (event.event == nullptr) return kNoEvent;
    BufferWait wait;
    wait.event = event.event;
    result = scsSensorPostFingerprintBuffer(scs, data, dataSize, tcsTestFingerprintCB, &wait);
    if (result != kOk) return result;
    result = scsStartReadFingerprint(scs);
    if (result == kOk) result = tcsTestSensorSendCommand(handle, command, commandLength, reply, inOutReplyLength);
    // The reply must hold at least two bytes, read little-endian as a status that must be 0. For
    // example, bytes 01 00 give status 1 and kError.
    if (result == kOk && (*inOutReplyLength < 2 || (reply[0] | (reply[1] << 8)) != 0)) result = kError;
    if (result == kOk) result = palEventWaitFor(event.event, timeoutMs);
    if (result != kOk) {
        // Any failure after the post cancels the buffers, so the callback stops using data and the
        // stack-held wait record.
        scsSensorCancelAllFingerprintBuffers(scs);
        return result;
    }
    *outByteCount = wait.value;
    return kOk;
}

TcsResult tcsTestSaveDataToQcf(TcsHandle handle, const char* path, uint32_t size, const uint8_t* data) {
    TcsResult result = tcsTestIsSensorInitialized(handle);
    if (result != kOk) return result;
    // A zero size is reported as kNullPointer, the same as a missing path or data.
    if (path == nullptr || data == nullptr || size == 0) return kNullPointer;
    Sensor sensor = fetchSensor(handle);
    if (sensor.record == nullptr) return sensor.result;
    ScsPrintConfigurationData record{};
    // The sensor's print configuration data is stored in the file alongside the caller's bytes. It
    // is freed after the file step, whatever that step's outcome.
    result = scsSensorGetPrintConfigurationData(sensor.scs(), &record);
    if (result != kOk) return result;
    QcfFile* file = nullptr;
    result = fclQcfCreateA(&file, path);
    if (result == kOk) {
        result = idsSaveDataToQcf(&record, data, size, file);
        // The file is closed whenever it was created. A close error is reported only when saving
        // succeeded.
        TcsResult closed = fclQcfClose(file);
        if (result == kOk) result = closed;
    }
    scsSensorFreePrintConfigurationData(&record);
    return result;
}

TcsResult tcsTestStopPrint(TcsHandle handle) {
    Sensor sensor;
    TcsResult result = kOk;
    // The handle is validated by beginSensor before the abort is sent.
    if (!beginSensor(handle, true, &sensor, &result)) return result;
    return tcsSensorAbortFingerprint(handle);
}

TcsResult tcsTestImageGetIRMetrics(TcsHandle image, uint8_t* out224) {
    // out224 must hold TCS_IR_METRICS_SIZE bytes. An image without metrics yields that many zero
    // bytes.
    if (image == 0 || out224 == nullptr) return kNullPointer;
    void* object = nullptr;
    TcsResult result = tcsSafeImageHandleFetch(image, &object);
    // A fetch that yields no object returns its result. Otherwise the fetch result is returned
    // after copying.
    if (object == nullptr) return result;
    std::memset(out224, 0, TCS_IR_METRICS_SIZE);
    const auto* record = static_cast<const ImageRecord*>(object);
    if (record->irMetrics != nullptr) std::memcpy(out224, record->irMetrics, TCS_IR_METRICS_SIZE);
    return result;
}

TcsResult tcsTestImageToBitmapBits(TcsHandle image, uint8_t* buffer, uint32_t* inOutSize) {
    // This forwards directly to tcsImageToBitmapBits with the same size handling.
    return tcsImageToBitmapBits(image, buffer, inOutSize);
}

}  // extern "C"
