// Synchronous sensor commands with larger replies: print signature, decommission, the PM-sector
// rewrite, on-chip template commands, authentication data, SPI fast read and
// the wake-on-event set-up.
#include "tcs/sensorctl/protocol/sensor_commands_more.h"

#include "platform/settings.h"
#include "tcs/sensorctl/secure/chip_session.h"
#include "tcs/sensorctl/protocol/command_args.h"
#include "tcs/sensorctl/protocol/patch_loader.h"
#include "tcs/sensorctl/protocol/patches.h"
#include "tcs/sensorctl/protocol/protocol_state.h"
#include "tcs/sensorctl/protocol/sensor_commands.h"

#include <cstdio>
#include <cstring>

namespace {

// Runs one command through scsRunCommand and returns its result. The argument size is
// sizeof(Args), or 0 when args is null, so argument-free commands are called as runArgs<int> with
// nullptr. On success the vector is cut to the reply length; on any failure it is emptied, so
// callers parse only replies from successful runs.
template <typename Args>
TcsResult runArgs(ScsSensor* sensor, uint32_t witId, const Args* args, std::vector<uint8_t>& payload,
                  uint32_t timeoutMs = SCS_COMMAND_TIMEOUT_MS) {
    // The zero-filled 4200 bytes are the room scsRunCommand is given on entry through length.
    // Reassigning also clears anything a reused vector held.
    payload.assign(4200, 0);
    uint32_t length = uint32_t(payload.size());
    const TcsResult result =
        scsRunCommand(sensor, witId, args, args != nullptr ? uint32_t(sizeof(Args)) : 0, timeoutMs, payload.data(), &length);
    payload.resize(result == TCS_RESULT_OK ? length : 0);
    return result;
}

// Little-endian: bytes 0x34, 0x12 give 0x1234. Nothing here checks bounds, so each caller checks
// the payload size before reading.
uint16_t readU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Yields null when the sensor or device is missing or no list is found; the result goes straight
// to scsSensorLoadPatch.
const void* devicePatchList(ScsSensor* sensor) {
    const void* const* list = nullptr;
    if (sensor != nullptr && sensor->device != nullptr) scsSensorFindPatchConfigList(sensor->device, &list);
    return list;
}

// On Selkin-secure sensors the chip answers encrypted under the session key and padded: decrypt in
// place and cut the padding off, which gives the final length.
TcsResult secureReply(ScsSensor* sensor, uint8_t* data, uint32_t* length) {
    // On other sensors the reply and its length are left as they are.
    if (scsSensorIsSelkinSecuryEnabledDevice(sensor) != 1) return TCS_RESULT_OK;
    TcsResult result = scsRSEncDecData(sensor, data, data, *length, 0);
    // The unpack runs only after a successful decrypt, and it rewrites *length, which callers then
    // use to bound their copies.
    if (result == TCS_RESULT_OK) result = scsRSUnpackPayloadData(data, length);
    return result;
}

// Template commands leave the template patch loaded; Selkin-secure sensors get their run patch back.
struct RestoreRunPatchAfter {
    ScsSensor* sensor;
    ~RestoreRunPatchAfter() {
        if (scsSensorIsSelkinSecuryEnabledDevice(sensor) == 1) scsSensorRestoreRunPatch(sensor);
    }
};

}  // namespace

extern "C" {

// The type byte payload[0] selects the size: 1 gives 256 bytes, anything else 32. The offset is 1
// on AES-secured devices, else 2. For example, type 1 on a device that is not AES-secured needs at
// least 258 bytes and copies from byte 2. *inOutType is only written after the length check, so a
// short reply leaves it unchanged.
TcsResult scsSensorGetPrintSignature(ScsSensor* sensor, uint8_t* inOutType, uint8_t* outSignature) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (inOutType == nullptr || outSignature == nullptr) return TCS_RESULT_BAD_PARAM;
    // The device is held across the command: it may go while the reply is awaited, and its flags
    // are read after it.
    return scsWithDevice(sensor, [&](ScsSensorDevice* device) -> TcsResult {
        std::vector<uint8_t> payload;
        const TcsResult result = runArgs<int>(sensor, scsWITSensor_CMD_GET_PRINT_SIGNATURE, nullptr, payload);
        if (result != TCS_RESULT_OK) return result;
        if (payload.empty()) return TCS_RESULT_SENSOR_SHORT_CMD;
        const uint32_t size = payload[0] == 1 ? 256 : 32;
        const uint32_t offset = device->aesSecured ? 1 : 2;
        if (payload.size() < offset + size) return TCS_RESULT_SENSOR_SHORT_CMD;
        *inOutType = payload[0];
        std::memcpy(outSignature, payload.data() + offset, size);
        return TCS_RESULT_OK;
    });
}

// Persistent values are removed only after the command succeeds. A missing version record returns
// TCS_RESULT_NULL_POINTER even though the sensor has already run the command.
TcsResult scsSensorDecommission(ScsSensor* sensor) {
    // Held across the command, as above: the version record is read after the reply.
    return scsWithDevice(sensor, [&](ScsSensorDevice* device) -> TcsResult {
        std::vector<uint8_t> payload;
        TcsResult result = runArgs<int>(sensor, scsWITSensor_CMD_DECOMMISSION, nullptr, payload);
        if (result != TCS_RESULT_OK) return result;
        const ScsFwVersion* v = device->fwVersion;
        if (v == nullptr) return TCS_RESULT_NULL_POINTER;
        // The section name is a fixed prefix plus the six serial bytes as 12 uppercase hex digits
        // (serial 01 0A ... gives "01 0A" as "010A..."). snprintf truncates rather than overruns
        // the 261 bytes.
        char section[261];
        std::snprintf(section, sizeof section, "%s\\%02X%02X%02X%02X%02X%02X", "SOFTWARE\\Tovantic\\tfs530",
                      v->serial[0], v->serial[1], v->serial[2], v->serial[3], v->serial[4], v->serial[5]);
        // Value "1" is always removed, and "8" only when the sensor is not RSA-secured. The
        // results of these removals are ignored.
        palRemovePersistentDataValue(section, "1");
        if (scsSensorIsRSASecured(sensor) != 1) palRemovePersistentDataValue(section, "8");
        return TCS_RESULT_OK;
    });
}

// If the security-management patch fails to load, nothing is sent. The unload is tried even when
// the rewrite failed. The command's error takes precedence; otherwise the unload result is
// returned, with TCS_RESULT_SENSOR_BAD_CMD counted as success.
TcsResult scsSensorRewritePm(ScsSensor* sensor) {
    TcsResult result = LoadSecurityManagementPatch(sensor, 0);
    if (result != TCS_RESULT_OK) return result;
    std::vector<uint8_t> payload;
    result = runArgs<int>(sensor, scsWITSensor_CMD_REWRITE_PM_SECTOR, nullptr, payload);
    const TcsResult unload = scsSensorUnloadPatch(sensor);
    return result != TCS_RESULT_OK ? result : unload == TCS_RESULT_SENSOR_BAD_CMD ? TCS_RESULT_OK : unload;
}

// Reply layout: bytes 0–1 hold the data length n, bytes 2–17 a 16-byte result, and the data starts
// at byte 18. The data is cut silently to the caller's capacity: n=40 with capacity 32 copies 32
// bytes and reports 32. outData may be null, in which case only the length comes back.
TcsResult scsSensorSendMatchVerify(ScsSensor* sensor, uint16_t length, const uint8_t* data, const uint8_t* value32,
                                   uint8_t* outData, uint32_t* inOutCapacity) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (inOutCapacity == nullptr) return TCS_RESULT_BAD_PARAM;
    const scsargs::MatchVerify a{length, data, value32};
    std::vector<uint8_t> payload;
    TcsResult result = runArgs(sensor, scsWITSensor_CMD_MATCH_VERIFY, &a, payload);
    if (result != TCS_RESULT_OK) return result;
    if (payload.size() < 18) return TCS_RESULT_SENSOR_SHORT_CMD;
    uint32_t n = readU16(payload.data());
    // The subtraction cannot wrap because size is at least 18 at this point.
    if (n > payload.size() - 18) return TCS_RESULT_SENSOR_SHORT_CMD;
    // Decrypted whole, before the copy is bounded, so a short caller buffer never cuts a cipher block.
    result = secureReply(sensor, payload.data() + 18, &n);
    if (result != TCS_RESULT_OK) return result;
    if (n > *inOutCapacity) n = *inOutCapacity;
    if (outData != nullptr) std::memcpy(outData, payload.data() + 18, n);
    *inOutCapacity = n;
    // The 16 result bytes are kept for scsSensorMatchVerifyResult. They are stored only after a
    // successful reply; when there is no state, the step is skipped and the call still succeeds.
    if (scsproto::DeviceState* state = scsproto::stateOf(sensor->device)) {
        std::memcpy(state->matchVerifyResult, payload.data() + 2, 16);
    }
    return TCS_RESULT_OK;
}

// Reply layout: a 2-byte length, then the data. Unlike the match-verify reply, a caller buffer
// that is too small is an error here rather than a truncation, and *inOutCapacity is left
// unchanged.
TcsResult scsSensorSendSignEncTemplateData(ScsSensor* sensor, uint32_t aLength, const uint8_t* a, uint32_t bLength,
                                           const uint8_t* b, uint8_t* outData, uint32_t* inOutCapacity) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (outData == nullptr || inOutCapacity == nullptr) return TCS_RESULT_BAD_PARAM;
    const RestoreRunPatchAfter restore{sensor};
    TcsResult result = scsSensorLoadPatch(sensor, devicePatchList(sensor), 0x10000, 0, nullptr);
    if (result != TCS_RESULT_OK) return result;
    const scsargs::SignEnc args{aLength, a, bLength, b};
    std::vector<uint8_t> payload;
    result = runArgs(sensor, scsWITSensor_CMD_SIGN_ENC_TEMPLATE_DATA, &args, payload);
    if (result != TCS_RESULT_OK) return result;
    if (payload.size() < 2) return TCS_RESULT_SENSOR_SHORT_CMD;
    const uint32_t n = readU16(payload.data());
    if (n > payload.size() - 2) return TCS_RESULT_SENSOR_SHORT_CMD;
    if (n > *inOutCapacity) return TCS_RESULT_BUFFER_TOO_SMALL;
    std::memcpy(outData, payload.data() + 2, n);
    *inOutCapacity = n;
    return TCS_RESULT_OK;
}

// Reply layout: two 16-bit lengths, first and other, then first bytes followed by other bytes.
// Each copy is cut to its caller's capacity, but the second part is always read from offset
// 4+first. For example, first=10, other=20 with capacities 8 and 50 copies 8 bytes from offset 4
// and 20 bytes from offset 14.
TcsResult scsSensorSendDecVerifyTemplateData(ScsSensor* sensor, uint16_t length, const uint8_t* data,
                                             uint32_t secondLength, const uint8_t* second, const uint8_t* value32,
                                             uint8_t* outFirst, uint32_t* inOutFirst, uint8_t* outSecond,
                                             uint32_t* inOutSecond) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (outFirst == nullptr || inOutFirst == nullptr || inOutSecond == nullptr) return TCS_RESULT_BAD_PARAM;
    const RestoreRunPatchAfter restore{sensor};
    TcsResult result = scsSensorLoadPatch(sensor, devicePatchList(sensor), 0x10000, 0, nullptr);
    if (result != TCS_RESULT_OK) return result;
    const scsargs::DecVerify args{length, data, secondLength, second, value32};
    std::vector<uint8_t> payload;
    result = runArgs(sensor, scsWITSensor_CMD_DEC_VERIFY_TEMPLATE_DATA, &args, payload);
    if (result != TCS_RESULT_OK) return result;
    if (payload.size() < 4) return TCS_RESULT_SENSOR_SHORT_CMD;
    const uint32_t first = readU16(payload.data()), other = readU16(payload.data() + 2);
    // Both parts together must fit in the bytes after the 4-byte header.
    if (uint64_t(first) + other > payload.size() - 4) return TCS_RESULT_SENSOR_SHORT_CMD;
    const uint32_t n1 = first < *inOutFirst ? first : *inOutFirst;
    const uint32_t n2 = other < *inOutSecond ? other : *inOutSecond;
    std::memcpy(outFirst, payload.data() + 4, n1);
    if (outSecond != nullptr) std::memcpy(outSecond, payload.data() + 4 + first, n2);
    *inOutFirst = n1;
    *inOutSecond = outSecond != nullptr ? n2 : 0;
    return TCS_RESULT_OK;
}

// The outputs are cleared first, so every failure leaves them as null and 0. The data is decrypted
// on Selkin-secure sensors and handed back in a palRealMalloc buffer that the caller frees.
TcsResult scsSensorSendGetAuthData(ScsSensor* sensor, const uint8_t* a, uint32_t aLength, const uint8_t* b,
                                   uint32_t bLength, uint8_t** outData, uint32_t* outLength) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (outData == nullptr || outLength == nullptr) return TCS_RESULT_BAD_PARAM;
    *outData = nullptr;
    *outLength = 0;
    const scsargs::GetAuthData args{a, aLength, b, bLength};
    std::vector<uint8_t> payload;
    TcsResult result = runArgs(sensor, scsWITSensor_CMD_GET_AUTH_DATA, &args, payload);
    if (result != TCS_RESULT_OK) return result;
    if (payload.size() < 2) return TCS_RESULT_SENSOR_SHORT_CMD;
    uint16_t n;
    std::memcpy(&n, payload.data(), 2);  // taken as it stands
    if (n > payload.size() - 2) return TCS_RESULT_SENSOR_SHORT_CMD;
    uint32_t length = n;
    result = secureReply(sensor, payload.data() + 2, &length);
    if (result != TCS_RESULT_OK) return result;
    // At least one byte is allocated, so an empty reply still returns a non-null pointer with
    // length 0.
    auto* copy = static_cast<uint8_t*>(palRealMalloc(length == 0 ? 1 : length));
    if (copy == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::memcpy(copy, payload.data() + 2, length);
    *outData = copy;
    *outLength = length;
    return TCS_RESULT_OK;
}

// Firmware 4.52 is refused with TCS_RESULT_NOT_SUPPORTED before anything is sent. A missing
// version record does not cause a refusal.
TcsResult scsSensorSPIBulkRead(ScsSensor* sensor, uint32_t commandLength, const uint8_t* command, uint32_t count,
                               uint8_t* destination) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    // The device under a reference: a flash read runs on the database's thread, and a removal on the
    // service thread unbinds and may release the device meanwhile.
    bool refused = false;
    const TcsResult bound = scsWithDevice(sensor, [&](ScsSensorDevice* device) {
        const ScsFwVersion* v = device->fwVersion;
        refused = v != nullptr && v->major == 4 && v->minor == 52;
        return TCS_RESULT_OK;
    });
    if (bound != TCS_RESULT_OK) return bound;
    if (refused) return TCS_RESULT_NOT_SUPPORTED;
    const scsargs::SpiFastRead args{commandLength, command, count, destination};
    std::vector<uint8_t> payload;
    const TcsResult result = runArgs(sensor, scsWITSensor_CMD_SPISLV_FAST_READ, &args, payload);
    if (result == TCS_RESULT_OK) {
        // After a successful read, the device state is marked as having started a fast read. This
        // call's own result is ignored, so a device that is gone by now does not change the
        // command's result.
        scsWithDevice(sensor, [](ScsSensorDevice* device) {
            if (scsproto::DeviceState* state = scsproto::stateOf(device)) state->fastReadStarted = true;
            return TCS_RESULT_OK;
        });
    }
    return result;
}

// The reply payload is discarded; only the command result is returned.
TcsResult scsSensorWOESetup(ScsSensor* sensor, uint32_t length, const uint8_t* setup) {
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    if (setup == nullptr) return TCS_RESULT_BAD_PARAM;
    const scsargs::WoeSetup args{length, setup};
    std::vector<uint8_t> payload;
    return runArgs(sensor, scsWITSensor_CMD_WOE_SETUP, &args, payload);
}

// Sends nothing to the sensor. It splits the first 12 of the 16 bytes saved by the last successful
// scsSensorSendMatchVerify into three 32-bit values in host byte order. Unlike the other calls,
// the out-arguments are checked before the sensor is validated.
TcsResult scsSensorMatchVerifyResult(ScsSensor* sensor, uint32_t* outA, uint32_t* outB, uint32_t* outC) {
    if (outA == nullptr || outB == nullptr || outC == nullptr) return TCS_RESULT_BAD_PARAM;
    const TcsResult valid = scsSensorValidate(sensor);
    if (valid != TCS_RESULT_OK) return valid;
    scsproto::DeviceState* state = scsproto::stateOf(sensor->device);
    // A device without protocol state is reported as TCS_RESULT_OUT_OF_MEMORY.
    if (state == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::memcpy(outA, state->matchVerifyResult, 4);
    std::memcpy(outB, state->matchVerifyResult + 4, 4);
    std::memcpy(outC, state->matchVerifyResult + 8, 4);
    return TCS_RESULT_OK;
}

}  // extern "C"
