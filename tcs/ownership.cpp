// Sensor ownership: taking it with a password or with keys through the staged core item 7,
// resetting it through item 9, the ownership counters and the synchronous forms with their resets.
#include "tcs/core.h"

#include "platform/crypto/crypto.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/usb_transport.h"
#include "tcs/flashfs/xtfs.h"
#include "tcs/handle_map.h"
#include "tcs/sensorctl/secure/data_slots.h"
#include "tcs/sensorctl/init/device_accessors.h"
#include "tcs/sensorctl/protocol/patch_loader.h"
#include "tcs/sensorctl/protocol/patches.h"
#include "tcs/sensorctl/ownership/secure_storage.h"
#include "tcs/sensorctl/protocol/sensor_commands.h"
#include "tcs/sensorctl/protocol/sensor_properties.h"

#include <cstdio>
#include <cstring>

namespace {

// Takes and resets ownership of a sensor by queueing core work items. The asynchronous calls check
// the sensor record, copy the password or build a key set into a heap request that the item then
// owns, and queue it. tcsWITSetOwnership walks that request through six stages, one per call:
// counters, flash partition, patches, the ownership command, saving the raw partition and a
// persistent marker. It reports once to the caller's callback, while tcsWITResetOwnership does all
// its work in one call. The synchronous calls pick a route by firmware, run the matching
// asynchronous call through runSync, then reset the sensor.
constexpr uint32_t kSetOwnerTimeoutMs = 120000;
constexpr uint32_t kResetOwnerTimeoutMs = 60000;
// The limit tcsSensorResetAndWait gets after a set-owner call.
constexpr uint32_t kResetWaitMs = 120000;
// The pipe time-out set for both directions while the keyed ownership command runs.
constexpr uint32_t kLongPipeMs = 90000;
// Passwords are copied into fixed 64-byte arrays; a length of 64 is accepted and 65 refused before
// any copy.
constexpr uint32_t kMaxPassword = 64;
constexpr uint32_t kHostKeyBits = 2048;
constexpr uint32_t kPrivateBlobSize = 1184;
constexpr uint32_t kHostKeySlot = 13;
// Size of the reply buffer the keyed command fills and the sensor then stores.
constexpr uint32_t kKeyedReplySize = 256;
// Stage numbers past the work stages 0 to 5. A failing stage jumps to 7, the next call moves 7 to
// 6, and 6 delivers the callback and frees the request.
constexpr uint32_t kStageFailed = 7;
constexpr uint32_t kStageCallback = 6;
// Root of the persistent-settings section stageMarker writes; six serial bytes are appended as its
// last part.
constexpr const char* kProductSection = "SOFTWARE\\Tovantic\\tfs530";

// Keys and flash facts for the keyed route. The key pointers are borrowed from the caller, not
// copied. Flash capacity and erase-block size are filled at stage 1, and the saved pipe time-outs
// at stage 3.
struct OwnershipKeySet {
    uint32_t flashCapacity;
    uint32_t eraseBlockSize;
    uint32_t savedReadMs;
    uint32_t savedWriteMs;
    const uint8_t* cik;
    const uint8_t* cios;
    uint32_t ecc;
    uint32_t hostKeyMade;
    const uint8_t* privateExponent;
    const uint8_t* privateModulus;
    uint8_t* hostModulus;  // owned when hostKeyMade is 1
};

// The heap request a set-ownership item owns from queueing until tcsWITSetOwnership or
// tcsOwnershipItemDiscard wipes and frees it. version is filled at stage 0 and steers every later
// stage.
struct OwnershipRequest {
    ScsSensor* sensor;
    ScsFwVersion version;
    const SizedBuffer* password;  // password route (points at the copy below); NULL: empty password
    OwnershipKeySet* keys;        // key route; owned by the item
    // The item keeps its own copy of the password: a caller whose wait ran out may be gone while a
    // started item still reaches stage 3.
    SizedBuffer passwordCopy;
    uint8_t passwordBytes[kMaxPassword];
};

// The item of a reset: request and a copy of the password in one block, freed by the handler.
struct ResetRequestBlock {
    ScsResetOwnershipRequest request;
    ScsOwnershipData buffer;
    uint8_t password[kMaxPassword];
};

// Writes through a volatile pointer so that clearing secrets is not dropped as a dead store before
// the memory is freed.
void wipe(void* data, size_t length) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) p[i] = 0;
}

// Both major and minor must match exactly: 4.40 is key firmware, 4.41 is not.
bool isFw(const ScsFwVersion& v, uint8_t major, uint8_t minor) { return v.major == major && v.minor == minor; }
bool keyFirmware(const ScsFwVersion& v) { return isFw(v, 4, 40) || isFw(v, 4, 60); }

// 16 no client, 216 no core record, for a sensor record in use.
TcsResult clientStackOf(SensorRecord* sensor) {
    if (sensor->client == nullptr) return TCS_RESULT_NULL_CLIENT_HANDLE;
    if (sensor->client->stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    return TCS_RESULT_OK;
}

// The sensor record of an ownership call, held and in use for the call (a close meanwhile waits for
// it): 14 unknown sensor, 215 closing; with the client and core asked for, then 16 and 216 as well.
// The record was read unheld: a close on another thread freed it, and sensor control's handle,
// under the call.
TcsResult useSensor(const SensorInUse& sensor, bool clientAndStack) {
    const TcsResult result = sensor.result();
    // The client and core are checked only when asked for, and only after the record itself was
    // found usable.
    if (result != TCS_RESULT_OK || !clientAndStack) return result;
    return clientStackOf(sensor);
}

// A host modulus is freed only when makeHostKey made it; one passed in by the caller stays the
// caller's. The whole struct, pointers and saved time-outs included, is wiped before it is freed.
void freeKeySet(OwnershipKeySet* keys) {
    if (keys == nullptr) return;
    if (keys->hostKeyMade == 1 && keys->hostModulus != nullptr) palRealFree(keys->hostModulus);
    wipe(keys, sizeof *keys);
    palRealFree(keys);
}

// The key set passes into the request only when queueing succeeds. On failure just the request is
// freed and the caller still owns keys, which both keyed async calls then free.
TcsResult queueOwnership(SensorRecord* sensor, uint32_t type, const SizedBuffer* password, OwnershipKeySet* keys,
                         CompletionCallback callback, void* context) {
    if (sensor->client == nullptr || sensor->client->stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    if (password != nullptr && password->length > kMaxPassword) return TCS_RESULT_BAD_PARAM;
    auto* request = static_cast<OwnershipRequest*>(palRealMalloc(sizeof(OwnershipRequest)));
    if (request == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::memset(request, 0, sizeof *request);
    request->sensor = sensor->sensorControlSensor;
    // A null, data-less or empty password leaves request->password null, which takeWithPassword
    // sends as length 0.
    if (password != nullptr && password->data != nullptr && password->length != 0) {
        std::memcpy(request->passwordBytes, password->data, password->length);
        request->passwordCopy.length = password->length;
        request->passwordCopy.data = request->passwordBytes;
        request->password = &request->passwordCopy;
    }
    request->keys = keys;
    // Every set-ownership item, keyed or not, gets the 120000 ms item time-out.
    const TcsResult result = _tcsQueueCoreItem(sensor->client->stack, type, kSetOwnerTimeoutMs, request, callback, context);
    if (result != TCS_RESULT_OK) palRealFree(request);
    return result;
}

// Stores the caller's pointers as they are, so those buffers must stay valid until the item ends.
// hostKeyMade stays 0, so freeKeySet never frees a caller's modulus.
OwnershipKeySet* makeKeySet(const uint8_t* cik, const uint8_t* cios, const uint8_t* exponent, const uint8_t* modulus,
                            const uint8_t* hostModulus, uint32_t ecc) {
    auto* keys = static_cast<OwnershipKeySet*>(palRealMalloc(sizeof(OwnershipKeySet)));
    if (keys == nullptr) return nullptr;
    std::memset(keys, 0, sizeof *keys);
    keys->cik = cik;
    keys->cios = cios;
    keys->privateExponent = exponent;
    keys->privateModulus = modulus;
    keys->hostModulus = const_cast<uint8_t*>(hostModulus);
    keys->ecc = ecc;
    return keys;
}

// Stage 1 on firmware with capability bit 4 and no caller modulus: a host key pair whose public
// modulus goes to the sensor (reversed) and whose private blob stays in the sensor's flash slots.
TcsResult makeHostKey(ScsSensor* sensor, OwnershipKeySet* keys) {
    CryptoKeyObject* publicKey = nullptr;
    CryptoKeyObject* privateKey = nullptr;
    palCryptoRsaGenerateKeypair(kHostKeyBits, &publicKey, &privateKey);
    // The guard destroys both key objects on every return below, the early ones included.
    struct Keys {
        CryptoKeyObject** a;
        CryptoKeyObject** b;
        ~Keys() {
            if (*a != nullptr) palCryptoObjectDestroyHandle(a);
            if (*b != nullptr) palCryptoObjectDestroyHandle(b);
        }
    } destroy{&publicKey, &privateKey};
    uint8_t exported[kHostKeyBits / 8] = {};
    uint32_t bits = 0;
    TcsResult result = palCryptoRsaExportPublicKey(&bits, publicKey, exported, sizeof exported);
    if (result != TCS_RESULT_OK) return result;
    // Keeps length within the 256-byte export buffer: 2048 bits give a length of 256.
    if (bits == 0 || bits > kHostKeyBits) return TCS_RESULT_BAD_PARAM;
    const uint32_t length = bits / 8;
    auto* modulus = static_cast<uint8_t*>(palRealMalloc(length));
    if (modulus == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // Reverses the byte order: with length 256, modulus[0] takes exported[255] and modulus[255]
    // takes exported[0].
    for (uint32_t i = 0; i < length; ++i) modulus[i] = exported[length - 1 - i];
    keys->hostModulus = modulus;
    // From here freeKeySet owns the modulus, so it is freed even when a later step below fails.
    keys->hostKeyMade = 1;
    auto* blob = static_cast<uint8_t*>(palRealMalloc(kPrivateBlobSize));
    if (blob == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    uint32_t blobLength = kPrivateBlobSize;
    result = palCryptoRsaExportPrivateKeyBlobData(privateKey, blob, &blobLength);
    if (result == TCS_RESULT_OK) {
        ScsSensorDevice* device = nullptr;
        result = scsSensorDeviceAcquire(sensor, &device);
        if (result == TCS_RESULT_OK) {
            result = scsStoreDataInStorage(device, kHostKeySlot, 1, 1, kPrivateBlobSize, blob);
            scsSensorDeviceRelease(device);
        }
    }
    // The private blob is wiped whether or not storing it succeeded.
    wipe(blob, kPrivateBlobSize);
    palRealFree(blob);
    return result;
}

// Records the firmware version that later stages branch on. It stops the sequence with
// OUT_OF_OTP_OWNERSHIP when no ownership is left.
TcsResult stageReadCounters(OwnershipRequest* request) {
    TcsResult result = scsSensorGetFwVersion(request->sensor, &request->version);
    if (result != TCS_RESULT_OK) return result;
    uint16_t total = 0, available = 0;
    result = GetOwnershipInfo(request->sensor, &total, &available);
    if (result != TCS_RESULT_OK) return result;
    return available == 0 ? TcsResult(TCS_RESULT_OUT_OF_OTP_OWNERSHIP) : TcsResult(TCS_RESULT_OK);
}

TcsResult stagePartition(OwnershipRequest* request) {
    const ScsFwVersion& v = request->version;
    // Major and minor are tested separately: 4.40 gives 34, while 4.21, 5.20 and 6.10 all give 33.
    const uint8_t layout = (v.major > 3 && v.minor > 39) ? 34 : 33;
    // Initialisation leaves the raw partition open on a secure sensor, and flash storage will not
    // make a new table over an open one: the old table is given up first (nothing of it is kept).
    xtfsStorageClose(request->sensor, 1);
    TcsResult result = xtfsStorageCreate(request->sensor, 1, layout);
    if (result != TCS_RESULT_OK || !keyFirmware(v)) return result;
    // A password request on key firmware has no key set to fill.
    OwnershipKeySet* keys = request->keys;
    if (keys == nullptr) return TCS_RESULT_BAD_PARAM;
    // Flash capacity and erase-block size are saved in the key set for the keyed command at stage
    // 3. The second is asked for only if the first succeeded.
    result = xtfsGetFlashInfo(request->sensor, &keys->flashCapacity);
    if (result == TCS_RESULT_OK) result = xtfsGetFlashSectorSize(request->sensor, &keys->eraseBlockSize);
    if (result != TCS_RESULT_OK) return result;
    if ((v.capabilities & 0x10) != 0 && keys->hostModulus == nullptr) result = makeHostKey(request->sensor, keys);
    return result;
}

TcsResult stagePatches(OwnershipRequest* request) {
    // Key firmware needs the pre-security patch before the security management patch; other
    // firmware loads only the latter.
    if (keyFirmware(request->version)) {
        TcsResult result = LoadPreSecurityManagementPatch(request->sensor);
        if (result != TCS_RESULT_OK) return result;
    }
    return LoadSecurityManagementPatch(request->sensor, 0);
}

// Raises each pipe time-out only if it is not already 90000 ms, and remembers which ones it raised
// so only those are put back. If raising the read time-out fails, the write one is left alone and
// the command is not sent.
TcsResult takeWithKeys(OwnershipRequest* request) {
    OwnershipKeySet* keys = request->keys;
    if (keys == nullptr) return TCS_RESULT_BAD_PARAM;
    ScsSensorDevice* device = nullptr;
    TcsResult result = scsSensorDeviceAcquire(request->sensor, &device);
    if (result != TCS_RESULT_OK) return result;
    PalSensorHandle* pipe = device->platformHandle;
    result = palSensorGetPipeTimeouts(pipe, &keys->savedReadMs, &keys->savedWriteMs);
    bool readRaised = false, writeRaised = false;
    if (result == TCS_RESULT_OK && keys->savedReadMs != kLongPipeMs) {
        result = palSensorSetPipeTimeout(pipe, 1, kLongPipeMs);
        readRaised = result == TCS_RESULT_OK;
    }
    if (result == TCS_RESULT_OK && keys->savedWriteMs != kLongPipeMs) {
        result = palSensorSetPipeTimeout(pipe, 0, kLongPipeMs);
        writeRaised = result == TCS_RESULT_OK;
    }
    if (result == TCS_RESULT_OK) {
        uint8_t reply[kKeyedReplySize] = {};
        result = scsSensorTakeOwnershipWithKeys(request->sensor, keys->flashCapacity, keys->eraseBlockSize, keys->cik,
                                                keys->cios, keys->privateExponent, keys->privateModulus,
                                                keys->hostModulus, kKeyedReplySize, reply);
        // The reply is stored only if the command succeeded, and is wiped from the stack either
        // way.
        if (result == TCS_RESULT_OK) result = scsSensorStoreTakeOwnershipWithKeysReply(request->sensor, sizeof reply, reply);
        wipe(reply, sizeof reply);
    }
    // Put the time-outs back on every path: a failed command used to leave them at 90000 ms until
    // the next reset, so a later stalled transfer hung for a minute and a half.
    if (readRaised) palSensorSetPipeTimeout(pipe, 1, keys->savedReadMs);
    if (writeRaised) palSensorSetPipeTimeout(pipe, 0, keys->savedWriteMs);
    scsSensorDeviceRelease(device);
    return result;
}

// Sends the password, or length 0 and null data when the request has none. The two 32-byte reply
// halves are stored only if the command succeeded.
TcsResult takeWithPassword(OwnershipRequest* request) {
    const SizedBuffer* password = request->password;
    const uint32_t length = password != nullptr ? password->length : 0;
    const uint8_t* data = password != nullptr ? password->data : nullptr;
    uint8_t first[32] = {}, second[32] = {};
    TcsResult result = scsSensorTakeOwnership(request->sensor, length, data, first, 32, second, 32);
    if (result == TCS_RESULT_OK) result = scsSensorStoreTakeOwnershipReply(request->sensor, 32, first, 32, second);
    wipe(first, sizeof first);
    wipe(second, sizeof second);
    return result;
}

// The section name is the product root plus the first six serial bytes in upper-case hex: serial
// bytes 01 02 03 04 05 06 give a last part of 010203040506. The value AfterTakeOwner is set to the
// single byte 1.
TcsResult stageMarker(OwnershipRequest* request) {
    const uint8_t* s = request->version.serial;
    char section[260];
    std::snprintf(section, sizeof section, "%s\\%02X%02X%02X%02X%02X%02X", kProductSection, s[0], s[1], s[2], s[3],
                  s[4], s[5]);
    const uint8_t one = 1;
    return palSetPersistentDataBinaryValue(section, "AfterTakeOwner", &one, 1);
}

// Stage 3 chooses by firmware, not by what the caller passed. A password request on key firmware
// already fails at stage 1, and a keyed request on other firmware takes the password command with
// no password. Stage 5 falls to the default branch.
TcsResult runStage(uint32_t stage, OwnershipRequest* request) {
    switch (stage) {
        case 0: return stageReadCounters(request);
        case 1: return stagePartition(request);
        case 2: return stagePatches(request);
        case 3: return keyFirmware(request->version) ? takeWithKeys(request) : takeWithPassword(request);
        case 4: return scsSerializeRawPartition(request->sensor, SCS_RAW_SAVE_STORE);
        default: return stageMarker(request);
    }
}

// The synchronous pattern of the ownership calls: reset recovery off, the asynchronous call queued
// with the heap-owned wait record of the core (a handler still running when the wait runs out
// completes into a record that is then freed by that completion), and the own item cancelled on
// a time-out.
struct SyncStart {
    // queue is set to a capture-free lambda, which converts to this function pointer. The lambda
    // reads the handle, the password or the five key pointers from the struct itself.
    TcsResult (*queue)(const SyncStart&, CompletionCallback, void*);
    TcsHandle sensor;
    const SizedBuffer* password;
    const uint8_t* keys[5];
};

// The start routine _tcsSyncCall calls. It forwards the core's completion callback, with the wait
// record as context, to the asynchronous call chosen in queue.
TcsResult startSync(CompletionCallback callback, SyncWaitRecord* record, void* argument) {
    auto* start = static_cast<SyncStart*>(argument);
    return start->queue(*start, callback, record);
}

// type must be the item type the queued call uses, since on a time-out that is the item cancelled
// in the core's work list. withKeysSync passes the Brellow type for ECC because
// tcsSensorSetOwnerWithKeysEccAsync always queues that type. If reset recovery cannot be disabled,
// nothing is queued.
TcsResult runSync(SensorRecord* sensor, uint32_t type, uint32_t timeoutMs, SyncStart& start) {
    TcsResult result = scsSensorDisableResetRecovery(sensor->sensorControlSensor, 1);
    if (result != TCS_RESULT_OK) return result;
    CoreSubsystem* stack = sensor->client->stack;
    result = _tcsSyncCall(stack, timeoutMs, TCS_RESULT_EVENT_CREATION_FAILED, nullptr, startSync, &start);
    if (result == TCS_RESULT_TIMEOUT) _tcsCompleteWorkItem(&stack->workList, type);
    return result;
}

// Only a return of exactly 1 selects the Brellow item type; any other value selects the plain one.
uint32_t ownershipItemType(SensorRecord* sensor) {
    return scsSensorIsBrellow(sensor->sensorControlSensor) == 1 ? TCS_ITEM_SET_OWNERSHIP_BRELLOW
                                                                 : TCS_ITEM_SET_OWNERSHIP;
}

// The operation's own error wins over a reset error. If the operation succeeded and the reset
// fails, the reset error is returned; if the operation failed, its error is kept whatever the
// reset returns.
TcsResult resetAfterPairing(TcsHandle handle, TcsResult result) {
    const TcsResult reset = tcsSensorResetAndWait(handle, kResetWaitMs);
    return (reset != TCS_RESULT_OK && result == TCS_RESULT_OK) ? reset : result;
}

// Stricter than the asynchronous calls, which accept an empty password. A null or empty password
// gives NULL_POINTER, and more than 64 bytes gives BAD_PARAM.
TcsResult checkPassword(const SizedBuffer* password) {
    if (password == nullptr || password->length == 0 || password->data == nullptr) return TCS_RESULT_NULL_POINTER;
    if (password->length > kMaxPassword) return TCS_RESULT_BAD_PARAM;
    return TCS_RESULT_OK;
}

// A sensor that is not provisioned is denied. ECC needs a Brellow sensor, and RSA needs a Brellow
// sensor or key firmware 4.40 or 4.60; anything else gives NOT_IMPLEMENTED.
TcsResult withKeysSync(TcsHandle handle, const uint8_t* const keys[5], bool ecc) {
    const SensorInUse sensor(handle);
    TcsResult result = useSensor(sensor, true);
    if (result != TCS_RESULT_OK) return result;
    ScsSensor* control = sensor->sensorControlSensor;
    uint32_t provisioned = 0;
    result = scsSensorIsProvisioned(control, &provisioned);
    if (result == TCS_RESULT_OK && provisioned == 0) result = TCS_RESULT_SENSOR_CMD_DENIED;
    if (result == TCS_RESULT_OK) {
        const bool brellow = scsSensorIsBrellow(control) == 1;
        if (ecc) {
            if (!brellow) result = TCS_RESULT_NOT_IMPLEMENTED;
        } else {
            ScsFwVersion version{};
            result = scsSensorGetFwVersion(control, &version);
            if (result == TCS_RESULT_OK && !brellow && !keyFirmware(version)) result = TCS_RESULT_NOT_IMPLEMENTED;
        }
    }
    if (result == TCS_RESULT_OK) {
        SyncStart start{};
        start.sensor = handle;
        std::memcpy(start.keys, keys, sizeof start.keys);
        start.queue = ecc ? [](const SyncStart& s, CompletionCallback cb, void* context) {
            return tcsSensorSetOwnerWithKeysEccAsync(s.sensor, s.keys[0], s.keys[1], s.keys[2], s.keys[3], s.keys[4], cb,
                                                     context);
        }
                          : [](const SyncStart& s, CompletionCallback cb, void* context) {
            return tcsSensorSetOwnerWithKeysAsync(s.sensor, s.keys[0], s.keys[1], s.keys[2], s.keys[3], s.keys[4], cb,
                                                  context);
        };
        result = runSync(sensor, ecc ? uint32_t(TCS_ITEM_SET_OWNERSHIP_BRELLOW) : ownershipItemType(sensor), kSetOwnerTimeoutMs,
                         start);
    }
    // Of the results that reach this line, only NULL_POINTER and OUT_OF_OTP_OWNERSHIP return
    // without a reset. Every other result, denial and NOT_IMPLEMENTED included, goes through
    // resetAfterPairing.
    if (result == TCS_RESULT_NULL_POINTER || result == TCS_RESULT_OUT_OF_OTP_OWNERSHIP) return result;
    return resetAfterPairing(handle, result);
}

}  // namespace

extern "C" {

// Runs one stage per call, with the stage number kept in the item's step. Each stage's result is
// stored in the item, so the callback reports either the failing stage's error or the OK of stage
// 5. Trace: stage 2 fails, its error is stored and the step set to 7; the next call turns 7 into 6
// and returns OK; the call after that runs the callback with the stored error and frees the
// request.
TcsResult tcsWITSetOwnership(WorkItem* item) {
    auto* request = static_cast<OwnershipRequest*>(item->object);
    uint32_t* stage = tcsItemStep(item);
    if (*stage == kStageFailed) {
        *stage = kStageCallback;
        return TCS_RESULT_OK;
    }
    if (*stage == kStageCallback) {
        const TcsResult result = tcsItemResult(item);
        CompletionCallback callback = tcsItemCallback(item);
        if (callback != nullptr) callback(nullptr, result, tcsItemContext(item));
        if (request != nullptr) {
            freeKeySet(request->keys);
            wipe(request, sizeof *request);
            palRealFree(request);
        }
        // With object null, tcsOwnershipItemDiscard finds nothing to free.
        item->object = nullptr;
        *tcsItemState(item) = TCS_ITEM_DONE;
        return result;
    }
    // A missing request fails the stage with NULL_POINTER, which then ends the item through 7 and
    // 6 like any other failure.
    const TcsResult result = request != nullptr ? runStage(*stage, request) : TCS_RESULT_NULL_POINTER;
    tcsItemSetResult(item, result);
    // Success after stage 5 goes straight to 6; any other success moves on to the next stage.
    if (result != TCS_RESULT_OK) {
        *stage = kStageFailed;
    } else {
        *stage = *stage == 5 ? kStageCallback : *stage + 1;
    }
    return result;
}

// A reset item is wiped and freed without a callback. A set-ownership item whose step is still 0
// has not started and gets no callback either.
void tcsOwnershipItemDiscard(WorkItem* item) {
    if (item->object == nullptr) return;
    if (item->type == TCS_ITEM_RESET_OWNERSHIP) {
        wipe(item->object, sizeof(ResetRequestBlock));
    } else {
        auto* request = static_cast<OwnershipRequest*>(item->object);
        // A sequence that was under way still owes its caller the one callback.
        if (*tcsItemStep(item) != 0) {
            CompletionCallback callback = tcsItemCallback(item);
            if (callback != nullptr) callback(nullptr, TCS_RESULT_TIMEOUT, tcsItemContext(item));
        }
        freeKeySet(request->keys);
        wipe(request, sizeof *request);
    }
    palRealFree(item->object);
    item->object = nullptr;
}

// The whole reset runs in this one call: the command, the stored result, the callback, then the
// wipe and free of the block, with the item marked done.
TcsResult tcsWITResetOwnership(WorkItem* item) {
    auto* block = static_cast<ResetRequestBlock*>(item->object);
    const TcsResult result = block != nullptr ? scsResetOwnership(&block->request) : TCS_RESULT_NULL_POINTER;
    tcsItemSetResult(item, result);
    CompletionCallback callback = tcsItemCallback(item);
    if (callback != nullptr) callback(nullptr, result, tcsItemContext(item));
    if (block != nullptr) {
        wipe(block, sizeof *block);
        palRealFree(block);
    }
    item->object = nullptr;
    *tcsItemState(item) = TCS_ITEM_DONE;
    return result;
}

// The record's client and core are not needed here. NULL_SENSOR_HANDLE is returned at once;
// otherwise the run patch is restored whatever the query gave, and a restore error replaces the
// query's result. For example, a query failing with X and a good restore gives X, while a good
// query and a failed restore gives the restore error.
TcsResult tcsSensorGetOwnershipInfo(TcsHandle handle, uint16_t* outTotal, uint16_t* outAvailable) {
    const SensorInUse sensor(handle);
    TcsResult result = useSensor(sensor, false);
    if (result != TCS_RESULT_OK) return result;
    if (outTotal == nullptr || outAvailable == nullptr) return TCS_RESULT_NULL_POINTER;
    ScsSensor* control = sensor->sensorControlSensor;
    result = GetOwnershipInfo(control, outTotal, outAvailable);
    if (result == TCS_RESULT_NULL_SENSOR_HANDLE) return result;
    const TcsResult restored = scsSensorRestoreRunPatch(control);
    return restored != TCS_RESULT_OK ? restored : result;
}

TcsResult tcsSensorGetSupportedRSAKeyLength(TcsHandle handle, uint32_t* outLength) {
    const SensorInUse sensor(handle);
    TcsResult result = useSensor(sensor, false);
    if (result != TCS_RESULT_OK) return result;
    if (outLength == nullptr) return TCS_RESULT_NULL_POINTER;
    return scsSensorGetSupportedRSAKeyLength(sensor->sensorControlSensor, outLength);
}

// queueOwnership itself checks the client, core, callback and password length.
TcsResult tcsSensorSetOwnerAsync(TcsHandle handle, const SizedBuffer* password, CompletionCallback callback,
                                 void* context) {
    const SensorInUse sensor(handle);
    TcsResult result = useSensor(sensor, false);
    if (result != TCS_RESULT_OK) return result;
    return queueOwnership(sensor, ownershipItemType(sensor), password, nullptr, callback, context);
}

TcsResult tcsSensorSetOwnerWithKeysAsync(TcsHandle handle, const uint8_t* cik, const uint8_t* cios,
                                         const uint8_t* privateExponent, const uint8_t* privateModulus,
                                         const uint8_t* hostModulus, CompletionCallback callback, void* context) {
    const SensorInUse sensor(handle);
    TcsResult result = useSensor(sensor, false);
    if (result != TCS_RESULT_OK) return result;
    // queueOwnership checks these again; checking here first means no key set is allocated on
    // these failures.
    if (sensor->client == nullptr || sensor->client->stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    OwnershipKeySet* keys = makeKeySet(cik, cios, privateExponent, privateModulus, hostModulus, 0);
    if (keys == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    result = queueOwnership(sensor, ownershipItemType(sensor), nullptr, keys, callback, context);
    // The key set is still the caller's only when queueing failed, so it is freed here; on success
    // the item frees it.
    if (result != TCS_RESULT_OK) freeKeySet(keys);
    return result;
}

TcsResult tcsSensorSetOwnerWithKeysEccAsync(TcsHandle handle, const uint8_t* cik, const uint8_t* cios,
                                            const uint8_t* privateExponent, const uint8_t* privateModulus,
                                            const uint8_t* hostModulus, CompletionCallback callback, void* context) {
    const SensorInUse sensor(handle);
    TcsResult result = useSensor(sensor, false);
    if (result != TCS_RESULT_OK) return result;
    if (sensor->client == nullptr || sensor->client->stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    OwnershipKeySet* keys = makeKeySet(cik, cios, privateExponent, privateModulus, hostModulus, 1);
    if (keys == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // Always queues the Brellow item type, whatever kind of sensor this is; the set carries ecc 1.
    result = queueOwnership(sensor, TCS_ITEM_SET_OWNERSHIP_BRELLOW, nullptr, keys, callback, context);
    if (result != TCS_RESULT_OK) freeKeySet(keys);
    return result;
}

TcsResult tcsSensorResetOwnerAsync(TcsHandle handle, const SizedBuffer* password, CompletionCallback callback,
                                   void* context) {
    const SensorInUse sensor(handle);
    TcsResult result = useSensor(sensor, false);
    if (result != TCS_RESULT_OK) return result;
    if (sensor->client == nullptr || sensor->client->stack == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    if (callback == nullptr) return TCS_RESULT_BAD_PARAM;
    if (password != nullptr && password->length > kMaxPassword) return TCS_RESULT_BAD_PARAM;
    auto* block = static_cast<ResetRequestBlock*>(palRealMalloc(sizeof(ResetRequestBlock)));
    if (block == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::memset(block, 0, sizeof *block);
    block->request.sensor = sensor->sensorControlSensor;
    // The item keeps its own copy: the caller's buffer need not outlive the call.
    if (password != nullptr && password->data != nullptr && password->length != 0) {
        std::memcpy(block->password, password->data, password->length);
        // Fits in 16 bits, since the length was checked above to be at most 64.
        block->buffer.length = uint16_t(password->length);
        block->buffer.data = block->password;
        block->request.buffer = &block->buffer;
    }
    // A reset item gets a 60000 ms time-out. On failure the block, with its password copy, is
    // wiped and freed here.
    result = _tcsQueueCoreItem(sensor->client->stack, TCS_ITEM_RESET_OWNERSHIP, kResetOwnerTimeoutMs, block, callback,
                               context);
    if (result != TCS_RESULT_OK) {
        wipe(block, sizeof *block);
        palRealFree(block);
    }
    return result;
}

// Firmware 4.21 takes the password route and needs a non-empty password. Every other version takes
// the key route with no keys, so on key firmware with capability bit 0x10 a host key is made
// during the sequence.
TcsResult tcsSensorSetOwner(TcsHandle handle, const SizedBuffer* password) {
    const SensorInUse sensor(handle);
    TcsResult result = useSensor(sensor, true);
    if (result != TCS_RESULT_OK) return result;
    ScsSensor* control = sensor->sensorControlSensor;
    ScsFwVersion version{};
    result = scsSensorGetFwVersion(control, &version);
    if (result == TCS_RESULT_OK) {
        // Provisioning is checked except on major version 6 without capability bit 0x02: 6.x with
        // capabilities 0 skips it, and 6.x with 0x02 set does not. A failed query or an
        // unprovisioned sensor returns at once, with no reset.
        if (!(version.major == 6 && (version.capabilities & 0x02) == 0)) {
            uint32_t provisioned = 0;
            const TcsResult query = scsSensorIsProvisioned(control, &provisioned);
            if (query != TCS_RESULT_OK) return query;
            if (provisioned == 0) return TCS_RESULT_SENSOR_CMD_DENIED;
        }
        const bool passwordRoute = isFw(version, 4, 21);
        if (passwordRoute) {
            const TcsResult checked = checkPassword(password);
            if (checked != TCS_RESULT_OK) return checked;
        }
        SyncStart start{};
        start.sensor = handle;
        start.password = password;
        start.queue = passwordRoute ? [](const SyncStart& s, CompletionCallback cb, void* context) {
            return tcsSensorSetOwnerAsync(s.sensor, s.password, cb, context);
        }
                                    : [](const SyncStart& s, CompletionCallback cb, void* context) {
            return tcsSensorSetOwnerWithKeysAsync(s.sensor, nullptr, nullptr, nullptr, nullptr, nullptr, cb, context);
        };
        result = runSync(sensor, ownershipItemType(sensor), kSetOwnerTimeoutMs, start);
    }
    // Denial and OUT_OF_OTP_OWNERSHIP return without a reset; everything else, errors included, is
    // followed by resetAfterPairing.
    if (result == TCS_RESULT_SENSOR_CMD_DENIED || result == TCS_RESULT_OUT_OF_OTP_OWNERSHIP) return result;
    return resetAfterPairing(handle, result);
}

TcsResult tcsSensorSetOwnerWithKeys(TcsHandle handle, const uint8_t* cik, const uint8_t* cios,
                                    const uint8_t* privateExponent, const uint8_t* privateModulus,
                                    const uint8_t* hostModulus) {
    // The five pointers keep this order, which withKeysSync and the queue lambdas read by index.
    const uint8_t* keys[5] = {cik, cios, privateExponent, privateModulus, hostModulus};
    return withKeysSync(handle, keys, false);
}

TcsResult tcsSensorSetOwnerWithKeysEcc(TcsHandle handle, const uint8_t* cik, const uint8_t* cios,
                                       const uint8_t* privateExponent, const uint8_t* privateModulus,
                                       const uint8_t* hostModulus) {
    const uint8_t* keys[5] = {cik, cios, privateExponent, privateModulus, hostModulus};
    return withKeysSync(handle, keys, true);
}

// Firmware 4.21 needs a non-empty password; other versions pass the caller's password, null
// included, straight to the asynchronous call.
TcsResult tcsSensorResetOwner(TcsHandle handle, const SizedBuffer* password) {
    const SensorInUse sensor(handle);
    TcsResult result = useSensor(sensor, true);
    if (result != TCS_RESULT_OK) return result;
    ScsSensor* control = sensor->sensorControlSensor;
    ScsFwVersion version{};
    result = scsSensorGetFwVersion(control, &version);
    if (result == TCS_RESULT_OK) {
        if (isFw(version, 4, 21)) {
            const TcsResult checked = checkPassword(password);
            if (checked != TCS_RESULT_OK) return checked;
        }
        SyncStart start{};
        start.sensor = handle;
        start.password = password;
        start.queue = [](const SyncStart& s, CompletionCallback cb, void* context) {
            return tcsSensorResetOwnerAsync(s.sensor, s.password, cb, context);
        };
        result = runSync(sensor, TCS_ITEM_RESET_OWNERSHIP, kResetOwnerTimeoutMs, start);
    }
    // Unlike the set-owner calls, this reset is sent without waiting, and its result does not
    // change what is returned.
    if (result != TCS_RESULT_SENSOR_CMD_DENIED && result != TCS_RESULT_OUT_OF_OTP_OWNERSHIP) scsSensorReset(control, 0);
    return result;
}

}  // extern "C"
