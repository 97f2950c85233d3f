// Flash-backed operations of a sensor handle: the pre-boot flag page, the pre-boot image update and
// the clean-up after an ownership reset.
#include "platform/usb_transport.h"
#include "tcs/flashfs/xtfs.h"
#include "tcs/sensorctl/secure/data_slots.h"
#include "tcs/sensorctl/init/housekeeping.h"
#include "tcs/sensorctl/ownership/ownership.h"
#include "tcs/sensorctl/protocol/patches.h"
#include "tcs/sensorctl/protocol/properties.h"
#include "tcs/sensorctl/engine/scs_internal.h"
#include "tcs/sensorctl/secure/security.h"

#include <string.h>

namespace {

constexpr const char* kProductSection = "SOFTWARE\\Tovantic\\tfs530";
// Page size for raw page reads and programming, and the size of the flag page, so a flag index
// must fall inside it.
constexpr uint32_t kPageSize = 256;
// Marker that must open page 0 for the flag page to count as present; without it a get reports 0
// and a set fails.
constexpr uint8_t kPbaMagic[4] = {'_', 'V', 'E', 'H'};
// A sector write is retried this many times only when the read-back differs; a transport error
// ends it at once.
constexpr int kProgramAttempts = 3;
// The two request values that act on bit 3 of the flag byte instead of being stored; applyPbaValue
// shows how.
constexpr uint8_t kSetBit3 = 8;
constexpr uint8_t kClearBit3 = 247;
constexpr uint32_t kEfiHeaderSize = 256;
// Bare result codes of this file: 370 when an ownership reset is refused, 83 when the sensor
// reports no flash.
constexpr TcsResult kOwnershipRefused = 370;
constexpr TcsResult kNoFlash = 83;

// Switches selective suspend off for one operation and back on when it ends.
class SuspendPause {
public:
    // Suspend is turned off only when the product setting SelectiveSuspendActive reads 1; a
    // missing value reads as the default 0 and leaves suspend alone.
    explicit SuspendPause(ScsSensor* sensor) : sensor_(sensor) {
        uint32_t active = 0;
        // Sensors have no settings section of their own here: the product section decides.
        if (palGetPersistentDataLongValue(kProductSection, "SelectiveSuspendActive", 0, &active) == TCS_RESULT_OK &&
            active == 1) {
            // paused_ records whether disabling succeeded, so the destructor re-enables only what
            // this object switched off.
            paused_ = scsSensorDisableSelectiveSuspend(sensor_) == TCS_RESULT_OK;
        }
    }
    ~SuspendPause() {
        if (paused_) scsSensorEnableSelectiveSuspend(sensor_, 0);
    }
    // Copying is refused so that the re-enable runs once per pause.
    SuspendPause(const SuspendPause&) = delete;
    SuspendPause& operator=(const SuspendPause&) = delete;

private:
    ScsSensor* sensor_;
    bool paused_ = false;
};

// Maps a request onto the current byte: 8 sets bit 3, 247 clears it, and any other value replaces
// the whole byte. Example: current 0x52 with 8 gives 0x5A, and 0x5A with 247 gives 0x52 again. The
// values 8 and 247 themselves can therefore never be stored as they are.
uint8_t applyPbaValue(uint8_t current, uint8_t value) {
    if (value == kSetBit3) return uint8_t(current | 0x08);
    if (value == kClearBit3) return uint8_t(current & ~0x08);
    return value;
}

// Rewrites a whole sector from the buffer with one flag byte changed: erase, change the byte, then
// program and read back each page. Only a read-back mismatch earns another attempt; three
// mismatching rounds end in a write failure.
TcsResult writeSector(ScsSensor* sensor, uint8_t* sector, uint32_t sectorSize, uint32_t index, uint8_t value) {
    uint8_t check[kPageSize];
    for (int attempt = 0; attempt < kProgramAttempts; ++attempt) {
        // Each attempt erases the sector at address 0, which holds page 0 and so the flag byte.
        TcsResult result = SectorErase(sensor, 0);
        if (result != TCS_RESULT_OK) return result;
        // Applied again on every attempt, with the same result each time: setting or clearing bit
        // 3 twice, or storing the same byte twice, changes nothing further.
        sector[index] = applyPbaValue(sector[index], value);
        bool same = true;
        // Stops at the first page whose read-back differs, leaving the rest to the next
        // erase-and-program round.
        for (uint32_t address = 0; address < sectorSize && same; address += kPageSize) {
            result = PageProgramRaw(sensor, address, sector + address);
            if (result == TCS_RESULT_OK) result = PageReadRaw(sensor, address, check);
            if (result != TCS_RESULT_OK) return result;
            same = memcmp(check, sector + address, kPageSize) == 0;
        }
        if (same) return TCS_RESULT_OK;
    }
    return TCS_RESULT_SENSOR_WRITE_FAILED;
}

}  // namespace

// With set zero, reads the byte at index of page 0 into *inOutByte; otherwise writes the request
// there through a read, erase and rewrite of the whole first sector. Selective suspend stays
// paused for the whole call.
TcsResult scsSetGetPbaFlag(ScsSensor* sensor, uint8_t* inOutByte, uint32_t index, uint32_t set) {
    if (sensor == nullptr || sensor->device == nullptr) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (inOutByte == nullptr || index >= kPageSize) return TCS_RESULT_BAD_PARAM;
    SuspendPause pause(sensor);
    uint8_t page[kPageSize];
    TcsResult result = PageReadRaw(sensor, 0, page);
    if (result != TCS_RESULT_OK) return result;
    // Without the marker a get succeeds with 0, but a set is refused, so nothing is ever written
    // into an unmarked page.
    if (memcmp(page, kPbaMagic, sizeof kPbaMagic) != 0) {
        if (set) return TCS_RESULT_SENSOR_READ_FAILED;
        *inOutByte = 0;
        return TCS_RESULT_OK;
    }
    if (!set) {
        *inOutByte = page[index];
        return TCS_RESULT_OK;
    }
    // A byte already equal to the request is left alone, sparing an erase; the comparison uses the
    // request as given, before any bit-3 handling.
    if (page[index] == *inOutByte) return TCS_RESULT_OK;

    XtfsStorageInfo* info = GetStorageInfo(sensor);
    if (info == nullptr) return TCS_RESULT_NULL_POINTER;
    uint32_t sectorSize = 0;
    // The sector size is copied out byte by byte from offset 4 of the storage record, so no
    // alignment of that field is needed.
    memcpy(&sectorSize, reinterpret_cast<const uint8_t*>(info) + 4, sizeof sectorSize);
    // The flag byte lives in the first page; a sector must hold at least that page.
    if (sectorSize < kPageSize || sectorSize % kPageSize != 0) return TCS_RESULT_BAD_PARAM;
    // The whole sector is read first because the erase wipes all of it: with a 4096-byte sector,
    // 16 pages are read here and all 16 are programmed back.
    auto* sector = static_cast<uint8_t*>(palRealMalloc(sectorSize));
    if (sector == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // The loop stops at the first failed read, and that result skips the write.
    for (uint32_t address = 0; address < sectorSize && result == TCS_RESULT_OK; address += kPageSize) {
        result = PageReadRaw(sensor, address, sector + address);
    }
    if (result == TCS_RESULT_OK) result = writeSector(sensor, sector, sectorSize, index, *inOutByte);
    palRealFree(sector);
    return result;
}

// Reads the pre-boot image from the platform resource, asks the sensor whether it needs updating,
// and programs it only when the returned reason is non-zero.
TcsResult scsVerifyAndUpdateEFI(ScsSensor* sensor, uint32_t* outReason) {
    if (sensor == nullptr) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (outReason == nullptr) return TCS_RESULT_NULL_POINTER;
    *outReason = 0;
    uint32_t size = 0;
    uint32_t resourceId = 0;
    TcsResult result = scsGetEFIResourceIdAndSize(sensor, &size, &resourceId);
    if (result != TCS_RESULT_OK) return result;
    // An image shorter than its 256-byte header is refused before any buffer is allocated.
    if (size < kEfiHeaderSize) return TCS_RESULT_BAD_PARAM;
    auto* image = static_cast<uint8_t*>(palRealMalloc(size));
    if (image == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    result = palGetEFIImage(image, size, resourceId);
    if (result == TCS_RESULT_OK) result = scsGetEFIUpdateReason(sensor, image, outReason);
    if (result == TCS_RESULT_OK && *outReason != 0) {
        // Two write paths: a single load call for sensors that scsSensorIsBrellow accepts, the
        // image partition for the others.
        result = scsSensorIsBrellow(sensor) ? scsLoadEFIImageEx(sensor, image, size)
                                            : xtfsProgramImagePartition(sensor, image, size, 0);
    }
    palRealFree(image);
    return result;
}

// Resets ownership on a device that is secured but not provisioned, then closes any secure session
// and, for a device that is not RSA-secured, deletes its stored secrets and erases flash.
TcsResult scsResetOwnership(ScsResetOwnershipRequest* request) {
    if (request == nullptr) return TCS_RESULT_NULL_POINTER;
    ScsSensor* sensor = request->sensor;
    ScsSensorDevice* device = nullptr;
    const TcsResult acquired = scsSensorDeviceAcquire(sensor, &device);
    if (acquired != TCS_RESULT_OK) return acquired;
    // Releases the device on every return past this point.
    struct Release {
        ScsSensorDevice* device;
        ~Release() { scsSensorDeviceRelease(device); }
    } release{device};
    if (device->fwVersion == nullptr) return TCS_RESULT_NULL_POINTER;
    const bool rsa = device->rsaSecured != 0;
    // A provisioned device, or one with no AES, RSA or ECC security, is refused with 370 before
    // any patch is loaded.
    if (device->provisioned || !(device->aesSecured || rsa || device->eccSecured)) return kOwnershipRefused;

    TcsResult result = LoadSecurityManagementPatch(sensor, 0);
    if (result != TCS_RESULT_OK) return result;
    const ScsOwnershipData* buffer = request->buffer;
    // A missing buffer is sent as length 0 with no data.
    result = ResetOwnership(sensor, buffer != nullptr ? buffer->length : 0, buffer != nullptr ? buffer->data : nullptr);
    // No ownership cycle left: an RSA-secured device stops here, any other one is wiped as an RSA one.
    bool noCycleLeft = false;
    if (result == TCS_RESULT_OUT_OF_OTP_OWNERSHIP) {
        if (rsa) return result;
        noCycleLeft = true;
    } else if (result != TCS_RESULT_OK) {
        return result;
    }
    // Any open session is closed for both kinds; an RSA-secured device then ends successfully with
    // its stored secrets and flash untouched.
    if (scsSSLIsInSession(device)) scsSSLCloseSession(device, rsa ? 1 : 0);
    if (rsa) return TCS_RESULT_OK;
    // Both secret slots are removed whatever these calls return.
    scsDeleteDataFromStorage(device, SCS_SLOT_SHARED_SECRET, SCS_SERIALIZER_SETTINGS);
    scsDeleteDataFromStorage(device, SCS_SLOT_SENSOR_SECRET, SCS_SERIALIZER_SETTINGS);

    result = UnloadPatch(sensor);
    if (result == TCS_RESULT_OK) {
        uint32_t flashSize = 0;
        xtfsGetFlashInfo(sensor, &flashSize);
        // No flash gives 83, but after an exhausted cycle the caller sees the out-of-ownership
        // result instead.
        if (flashSize == 0) {
            result = kNoFlash;
        } else if (noCycleLeft) {
            // With no cycle left only the file-system partition is bulk-erased, between an open
            // and a close, and these three results do not reach the caller; otherwise
            // xtfsBulkErase handles the whole flash.
            xtfsStorageOpen(sensor, XTFS_PART_FS, 0, nullptr);
            xtfsBulkEraseFSSStorage(sensor);
            xtfsStorageClose(sensor, XTFS_PART_FS);
        } else {
            xtfsBulkErase(sensor);
        }
    }
    // An exhausted cycle is reported as such whether the wipe succeeded or failed.
    return noCycleLeft ? TCS_RESULT_OUT_OF_OTP_OWNERSHIP : result;
}

// Writes the pre-boot image resource to flash unconditionally, while scsVerifyAndUpdateEFI asks
// the sensor first.
TcsResult LoadEFIToFlash(ScsSensor* sensor) {
    uint32_t size = 0;
    uint32_t resourceId = 0;
    TcsResult result = scsGetEFIResourceIdAndSize(sensor, &size, &resourceId);
    if (result != TCS_RESULT_OK) return result;
    auto* image = static_cast<uint8_t*>(palRealMalloc(size));
    if (image == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // The file may be shorter than the image partition: what it leaves is written as erased flash,
    // never as whatever the buffer held before.
    memset(image, 0xFF, size);
    uint32_t flashSize = 0;
    result = xtfsGetFlashInfo(sensor, &flashSize);
    // The flash is checked before the image is fetched, so a sensor without flash returns 83
    // without reading the resource.
    if (result == TCS_RESULT_OK && flashSize == 0) result = kNoFlash;
    if (result == TCS_RESULT_OK) result = palGetEFIImage(image, size, resourceId);
    if (result == TCS_RESULT_OK) {
        result = scsSensorIsBrellow(sensor) == 1 ? scsLoadEFIImageEx(sensor, image, size)
                                                 : xtfsProgramImagePartition(sensor, image, size, 0);
    }
    palRealFree(image);
    return result;
}

// Erases the flash unless it is already blank, judging each block by its first page only.
TcsResult EraseFlash(ScsSensor* sensor) {
    uint32_t flashSize = 0;
    uint32_t blockSize = 0;
    TcsResult result = xtfsGetFlashInfo(sensor, &flashSize);
    if (result == TCS_RESULT_OK) result = xtfsGetFlashSectorSize(sensor, &blockSize);
    if (result != TCS_RESULT_OK) return result;
    if (flashSize == 0) return kNoFlash;
    // A zero block size would never advance through the flash.
    if (blockSize == 0) return TCS_RESULT_BAD_PARAM;
    ScsSensorDevice* device = nullptr;
    result = scsSensorDeviceAcquire(sensor, &device);
    if (result != TCS_RESULT_OK) return result;
    const ScsFwVersion* version = device->fwVersion;
    // Firmware 4.40 and 4.60 keep their first block: only later blocks are examined and erased one
    // by one. The flag is computed while the device is held; after the release only the pointer's
    // null-ness is used.
    const bool keepsFirstBlock = version != nullptr && version->major == 4 && (version->minor == 40 || version->minor == 60);
    scsSensorDeviceRelease(device);
    if (version == nullptr) return TCS_RESULT_NULL_POINTER;

    uint8_t page[kPageSize];
    if (keepsFirstBlock) {
        // Example: 0x100000 bytes of flash in 0x10000-byte blocks checks addresses 0x10000 to
        // 0xF0000, 15 blocks, skipping those whose first page is blank.
        for (uint32_t address = blockSize; address < flashSize; address += blockSize) {
            result = PageReadRaw(sensor, address, page);
            if (result != TCS_RESULT_OK) return result;
            if (IsBlankPage(page)) continue;
            result = SectorErase(sensor, address);
            if (result != TCS_RESULT_OK) return result;
        }
        return TCS_RESULT_OK;
    }
    // Other firmware bulk-erases everything as soon as any block's first page is not blank.
    for (uint32_t address = 0; address < flashSize; address += blockSize) {
        result = PageReadRaw(sensor, address, page);
        if (result != TCS_RESULT_OK) return result;
        if (!IsBlankPage(page)) return xtfsBulkErase(sensor);
    }
    // Reached only when every checked first page was blank.
    return SectorErase(sensor, 0x40000);
}
