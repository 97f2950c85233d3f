// Enroll templates and match results: records, handle accessors, and packing to and from bytes.
#include "tcs/matching/templates.h"

#include "platform/memory.h"
#include "tcs/handle_map.h"

#include <cstddef>
#include <cstring>

// Keeps enroll templates and match results behind 64-bit handles. A template is one allocation
// holding a fixed header followed by its data, plus a separately allocated blob and ASP profile.
// The underscore functions work on raw records. The public functions turn a handle into a record
// through fetchTemplate or fetchResult, and each one maps a null record to 0 or an error. Pack
// flattens a record into a length-prefixed byte form whose blob and profile pointers become
// offsets, and UnPack rebuilds a record from that form under a new handle; freeing always ends in
// freeTemplate, called directly or from a registered cleanup.
static_assert(offsetof(EnrollTemplate, blob) == 28);
static_assert(offsetof(EnrollTemplate, aspProfile) == 44);
static_assert(offsetof(EnrollTemplate, data) == TCS_TEMPLATE_HEADER_SIZE);

namespace {

// Offsets inside the packed form, counted from its start (the u32 L comes first).
constexpr uint32_t kPackedBlobOffsetAt = 32;
// The blob field sits at 28 and the profile field at 44 in the record, as asserted above; in the
// packed form both lie 4 bytes further on, behind the length word, giving 32 and 48.
constexpr uint32_t kPackedAspOffsetAt = 48;
constexpr uint32_t kPackedHeaderEnd = 4 + TCS_TEMPLATE_HEADER_SIZE;

// Little-endian: at[0] is the lowest byte, so the bytes 10 00 00 00 read as 16. Every length and
// offset in the packed form, and a profile's size word, is read this way.
uint32_t readU32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
void writeU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}
// Writes the low byte first, matching readU32, and fills all 8 bytes of the blob and profile
// fields it overwrites in the packed record.
void writeU64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = uint8_t(value >> (8 * i));
}

// A profile carries its total length in its first four bytes, which _tcsTemplateSetASPProfile
// enforces; a missing profile counts as size 0.
uint32_t profileSize(const uint8_t* profile) { return profile != nullptr ? readU32(profile) : 0; }

// Frees the profile, then the blob, then the record, so both pointer fields must hold real
// allocations or null; UnPack clears them before its first failure path for this reason.
void freeTemplate(EnrollTemplate* templ) {
    palRealFree(templ->aspProfile);
    // The record owns its blob: unpacking allocates one and nothing else would ever free it.
    palRealFree(templ->blob);
    palRealFree(templ);
}

// Registered as the cleanup for template handles; clearing node->object leaves nothing for a
// second pass to free.
void templateCleanup(HandleNode* node) {
    if (node->object != nullptr) freeTemplate(static_cast<EnrollTemplate*>(node->object));
    node->object = nullptr;
}

// _tcsMatchResultFree accepts null, so no check is needed before the call.
void matchResultCleanup(HandleNode* node) {
    _tcsMatchResultFree(static_cast<MatchResult*>(node->object));
    node->object = nullptr;
}

// Handle 0 is refused without asking the map. A failed fetch yields null, which callers report as
// 0, INVALID_HANDLE, BAD_PARAM or NULL_POINTER depending on the function.
EnrollTemplate* fetchTemplate(uint64_t handle) {
    void* object = nullptr;
    if (handle == 0 || tcsSafeEnrollTemplateHandleFetch(handle, &object) != TCS_RESULT_OK) return nullptr;
    return static_cast<EnrollTemplate*>(object);
}

MatchResult* fetchResult(uint64_t handle) {
    void* object = nullptr;
    if (handle == 0 || tcsSafeMatchResultsHandleFetch(handle, &object) != TCS_RESULT_OK) return nullptr;
    return static_cast<MatchResult*>(object);
}

// Asks for one byte when size is 0, so a null return means only a failed allocation; UnPack relies
// on this to accept an empty blob.
uint8_t* copyBytes(const void* source, uint32_t size) {
    auto* copy = static_cast<uint8_t*>(palRealMalloc(size == 0 ? 1 : size));
    if (copy != nullptr && size != 0) std::memcpy(copy, source, size);
    return copy;
}

}  // namespace

extern "C" {

// Allocates the header, the data and one trailing byte, all zeroed, so every header field,
// including the blob and profile pointers, starts as 0. On wrap, size 0xFFFFFFFF brings total
// round to the header size, which is below size, so the request is refused.
EnrollTemplate* _tcsTemplateAlloc(uint32_t size) {
    uint32_t total = TCS_TEMPLATE_HEADER_SIZE + size + 1;
    if (total < size) return nullptr;
    auto* templ = static_cast<EnrollTemplate*>(palRealMalloc(total));
    if (templ != nullptr) std::memset(templ, 0, total);
    return templ;
}

// Installs templateCleanup and matchResultCleanup as the cleanup routines of the two handle types
// whose records this file frees.
void _tcsTemplateRegisterCleanups(void) {
    _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_ENROLL_TEMPLATE, templateCleanup);
    _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_MATCH_RESULTS, matchResultCleanup);
}

// The order of checks fixes which error a caller sees: a null out pointer wins over null data, and
// null data over size 0. On any failure *outTemplate is left as it was.
TcsResult _tcsTemplateCreate(EnrollTemplate** outTemplate, const void* data, uint32_t size) {
    if (outTemplate == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    if (data == nullptr) return TCS_RESULT_NULL_POINTER;
    if (size == 0) return TCS_RESULT_BAD_PARAM;
    EnrollTemplate* templ = _tcsTemplateAlloc(size);
    if (templ == nullptr) return TCS_RESULT_INVALID;
    // Each new record gets the same 4-byte magic, type 1 and version 1. Blob, profile, user,
    // finger and features stay 0 from the allocation.
    std::memcpy(templ->magic, "TTML", 4);
    templ->dataSize = size;
    templ->templateType = 1;
    templ->version = 1;
    std::memcpy(templ->data, data, size);
    *outTemplate = templ;
    return TCS_RESULT_OK;
}

// Frees the record, blob and profile directly without going through any handle; records held by a
// handle are freed by templateCleanup instead.
TcsResult _tcsTemplateDestroy(EnrollTemplate* templ) {
    if (templ == nullptr) return TCS_RESULT_INVALID_HANDLE;
    freeTemplate(templ);
    return TCS_RESULT_OK;
}

// Clearing *outTemplate first means a caller sees null on every failure. The copy is rebuilt
// through _tcsTemplateCreate, so it gets type and version 1 and only the source's data, profile,
// user ID and finger; blob and features start at 0.
TcsResult _tcsTemplateClone(EnrollTemplate* templ, EnrollTemplate** outTemplate) {
    if (outTemplate != nullptr) *outTemplate = nullptr;
    if (templ == nullptr) return TCS_RESULT_INVALID_HANDLE;
    EnrollTemplate* copy = nullptr;
    TcsResult result = _tcsTemplateCreate(&copy, templ->data, templ->dataSize);
    if (result != TCS_RESULT_OK) return result;
    if (templ->aspProfile != nullptr) {
        // The profile passes the same size checks as any new profile, and if they fail the
        // half-built copy is freed so nothing leaks.
        result = _tcsTemplateSetASPProfile(copy, templ->aspProfile, profileSize(templ->aspProfile));
        if (result != TCS_RESULT_OK) {
            freeTemplate(copy);
            return result;
        }
    }
    copy->userId = templ->userId;
    copy->finger = templ->finger;
    *outTemplate = copy;
    return TCS_RESULT_OK;
}

// A null record reads as 0 in each getter, the same value an unset field has.
uint32_t _tcsTemplateGetDataSize(const EnrollTemplate* templ) { return templ != nullptr ? templ->dataSize : 0; }
uint32_t _tcsTemplateGetType(const EnrollTemplate* templ) { return templ != nullptr ? templ->templateType : 0; }
uint32_t _tcsTemplateGetFinger(const EnrollTemplate* templ) { return templ != nullptr ? templ->finger : 0; }
uint32_t _tcsTemplateGetFeatures(const EnrollTemplate* templ) { return templ != nullptr ? templ->features : 0; }
uint32_t _tcsTemplateGetASPProfileSize(const EnrollTemplate* templ) {
    return templ != nullptr ? profileSize(templ->aspProfile) : 0;
}

// A record without a profile gives INVALID_HANDLE. size is the capacity of buffer and must be at
// least the profile's own size word, and only that many bytes are copied: a 40-byte profile in a
// 64-byte buffer fills the first 40.
TcsResult _tcsTemplateGetASPProfile(const EnrollTemplate* templ, void* buffer, uint32_t size) {
    if (templ == nullptr || templ->aspProfile == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (buffer == nullptr) return TCS_RESULT_NULL_POINTER;
    uint32_t own = profileSize(templ->aspProfile);
    if (own > size) return TCS_RESULT_BAD_PARAM;
    std::memcpy(buffer, templ->aspProfile, own);
    return TCS_RESULT_OK;
}

TcsResult _tcsTemplateGetData(const EnrollTemplate* templ, void* buffer, uint32_t size) {
    if (templ == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (buffer == nullptr) return TCS_RESULT_NULL_POINTER;
    if (size == 0) return TCS_RESULT_BAD_PARAM;
    // Reading past the record would hand out heap bytes: a size beyond the data is refused.
    if (size > templ->dataSize) return TCS_RESULT_BAD_PARAM;
    // Copies exactly size bytes from the start of the data, so a smaller size returns a prefix.
    std::memcpy(buffer, templ->data, size);
    return TCS_RESULT_OK;
}

// A profile must be at least 8 bytes and begin with its own length, so a 12-byte profile starts
// with 0C 00 00 00. The old profile is freed only after the copy succeeds, so a failed call leaves
// the record unchanged.
TcsResult _tcsTemplateSetASPProfile(EnrollTemplate* templ, const void* profile, uint32_t size) {
    if (templ == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (profile == nullptr) return TCS_RESULT_NULL_POINTER;
    if (size < 8 || readU32(static_cast<const uint8_t*>(profile)) != size) return TCS_RESULT_BAD_PARAM;
    uint8_t* copy = copyBytes(profile, size);
    if (copy == nullptr) return TCS_RESULT_INVALID;
    palRealFree(templ->aspProfile);
    templ->aspProfile = copy;
    return TCS_RESULT_OK;
}

// *outHandle is zeroed once its pointer is known to be good, so a failing call leaves no stale
// handle. If registering the handle fails, no handle owns the new record and it is freed here.
TcsResult tcsTemplateCreate(uint64_t* outHandle, const void* data, uint32_t size) {
    if (outHandle == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outHandle = 0;
    EnrollTemplate* templ = nullptr;
    TcsResult result = _tcsTemplateCreate(&templ, data, size);
    if (result != TCS_RESULT_OK) return result;
    result = tcsSafeEnrollTemplateHandleCreate(templ, outHandle);
    if (result != TCS_RESULT_OK) {
        freeTemplate(templ);
        *outHandle = 0;
    }
    return result;
}

uint32_t tcsTemplateGetDataSize(uint64_t handle) { return _tcsTemplateGetDataSize(fetchTemplate(handle)); }
uint32_t tcsTemplateGetType(uint64_t handle) { return _tcsTemplateGetType(fetchTemplate(handle)); }
uint32_t tcsTemplateGetFinger(uint64_t handle) { return _tcsTemplateGetFinger(fetchTemplate(handle)); }
uint32_t tcsTemplateGetFeatures(uint64_t handle) { return _tcsTemplateGetFeatures(fetchTemplate(handle)); }
uint32_t tcsTemplateGetASPProfileSize(uint64_t handle) { return _tcsTemplateGetASPProfileSize(fetchTemplate(handle)); }
// Reads userId straight from the record. A bad handle gives 0, a value tcsTemplateSetUserID never
// stores.
uint32_t tcsTemplateGetUserID(uint64_t handle) {
    EnrollTemplate* templ = fetchTemplate(handle);
    return templ != nullptr ? templ->userId : 0;
}

TcsResult tcsTemplateGetData(uint64_t handle, void* buffer, uint32_t size) {
    return _tcsTemplateGetData(fetchTemplate(handle), buffer, size);
}
TcsResult tcsTemplateGetASPProfile(uint64_t handle, void* buffer, uint32_t size) {
    return _tcsTemplateGetASPProfile(fetchTemplate(handle), buffer, size);
}

// Reports the header's reserved field as the padding size.
TcsResult tcsCryptoTemplateGetPaddingSize(uint64_t handle, uint32_t* outSize) {
    if (outSize == nullptr) return TCS_RESULT_NULL_POINTER;
    const EnrollTemplate* templ = fetchTemplate(handle);
    if (templ == nullptr) return TCS_RESULT_BAD_PARAM;
    *outSize = templ->reserved;
    return TCS_RESULT_OK;
}

// Hands out the record's own blob pointer and size, not a copy. The pointer is good only while the
// template handle lives, and a record without a blob gives null and 0.
TcsResult tcsCryptoTemplateGetIV(uint64_t handle, void** outIv, uint32_t* outLength) {
    if (outIv == nullptr || outLength == nullptr) return TCS_RESULT_NULL_POINTER;
    const EnrollTemplate* templ = fetchTemplate(handle);
    if (templ == nullptr) return TCS_RESULT_BAD_PARAM;
    *outIv = templ->blob;
    *outLength = templ->blobSize;
    return TCS_RESULT_OK;
}

TcsResult tcsTemplateSetFeatures(uint64_t handle, uint32_t features) {
    EnrollTemplate* templ = fetchTemplate(handle);
    if (templ == nullptr) return TCS_RESULT_INVALID_HANDLE;
    templ->features = features;
    return TCS_RESULT_OK;
}

TcsResult tcsTemplateSetFinger(uint64_t handle, uint32_t finger) {
    EnrollTemplate* templ = fetchTemplate(handle);
    if (templ == nullptr) return TCS_RESULT_INVALID_HANDLE;
    templ->finger = finger;
    return TCS_RESULT_OK;
}

TcsResult tcsTemplateSetUserID(uint64_t handle, uint32_t userId) {
    EnrollTemplate* templ = fetchTemplate(handle);
    if (templ == nullptr) return TCS_RESULT_INVALID_HANDLE;
    // 0 is refused; it is also what the getter returns for an unknown handle.
    if (userId == 0) return TCS_RESULT_BAD_PARAM;
    templ->userId = userId;
    return TCS_RESULT_OK;
}

TcsResult tcsTemplateSetASPProfile(uint64_t handle, const void* profile, uint32_t size) {
    return _tcsTemplateSetASPProfile(fetchTemplate(handle), profile, size);
}

// With a null buffer only *outSize is filled, so callers ask for the size first and then pack into
// at least that many bytes. The layout is the length word L and L bytes of record, then for each
// present section a 4-byte size and its bytes, blob before profile. For example, L = header + 100,
// a 16-byte blob and a 40-byte profile give a total of 4 + L + 20 + 44, with the blob section at 4
// + L and the profile section at 4 + L + 20.
TcsResult tcsTemplatePack(uint64_t handle, uint8_t* buffer, uint32_t* outSize) {
    EnrollTemplate* templ = fetchTemplate(handle);
    if (outSize == nullptr || templ == nullptr) return TCS_RESULT_NULL_POINTER;
    const uint32_t length = TCS_TEMPLATE_HEADER_SIZE + templ->dataSize;  // L
    const uint32_t aspSize = profileSize(templ->aspProfile);
    uint32_t total = 4 + length;
    if (templ->blob != nullptr) total += 4 + templ->blobSize;
    if (templ->aspProfile != nullptr) total += 4 + aspSize;
    *outSize = total;
    if (buffer == nullptr) return TCS_RESULT_OK;

    // The record is copied into scratch memory so its pointer fields can be replaced by offsets
    // without touching the live record.
    auto* work = static_cast<uint8_t*>(palRealMalloc(length));
    if (work == nullptr) return TCS_RESULT_INVALID;
    std::memcpy(work, templ, length);
    uint32_t blobOffset = 0, aspOffset = 0;
    // Offsets count from the start of the output, length word included. They stay 0 for an absent
    // section, which UnPack reads as no section.
    if (templ->blob != nullptr) blobOffset = 4 + length;
    if (templ->aspProfile != nullptr) aspOffset = 4 + length + (templ->blob != nullptr ? 4 + templ->blobSize : 0);
    writeU64(work + offsetof(EnrollTemplate, blob), blobOffset);
    writeU64(work + offsetof(EnrollTemplate, aspProfile), aspOffset);

    writeU32(buffer, length);
    std::memcpy(buffer + 4, work, length);
    palRealFree(work);
    if (templ->blob != nullptr) {
        writeU32(buffer + blobOffset, templ->blobSize);
        std::memcpy(buffer + blobOffset + 4, templ->blob, templ->blobSize);
    }
    if (templ->aspProfile != nullptr) {
        writeU32(buffer + aspOffset, aspSize);
        std::memcpy(buffer + aspOffset + 4, templ->aspProfile, aspSize);
    }
    return TCS_RESULT_OK;
}

// Rebuilds a record from the form tcsTemplatePack writes and registers it under a new handle;
// *outHandle stays 0 on every failure path.
TcsResult tcsTemplateUnPack(const uint8_t* packed, uint64_t* outHandle) {
    if (packed == nullptr) return TCS_RESULT_NULL_POINTER;
    if (outHandle == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    *outHandle = 0;
    const uint32_t length = readU32(packed);
    // A length below the header cannot come from the packer; reading a header out of it would run
    // past the record.
    if (length < TCS_TEMPLATE_HEADER_SIZE) return TCS_RESULT_BAD_PARAM;
    auto* templ = static_cast<EnrollTemplate*>(palRealMalloc(length + 1));
    if (templ == nullptr) return TCS_RESULT_INVALID;
    std::memcpy(templ, packed + 4, length);
    // The byte past the copied record is set to 0, matching the trailing byte _tcsTemplateAlloc
    // reserves.
    reinterpret_cast<uint8_t*>(templ)[length] = 0;
    // Only the low 32 bits of each stored offset count.
    const uint32_t blobOffset = readU32(packed + kPackedBlobOffsetAt);
    const uint32_t aspOffset = readU32(packed + kPackedAspOffsetAt);
    // The copied header still holds the packer's offsets in its pointer fields. Clearing both
    // before the first failure path keeps freeTemplate from freeing them as pointers.
    templ->blob = nullptr;
    templ->aspProfile = nullptr;
    // The data size follows the length the record came in: a header that claims more would let
    // readers run past the allocation.
    templ->dataSize = length - TCS_TEMPLATE_HEADER_SIZE;
    // A blob of size 0 still gets a one-byte allocation from copyBytes, so only a real allocation
    // failure takes the error path.
    if (blobOffset != 0) {
        const uint32_t size = readU32(packed + blobOffset);
        templ->blob = copyBytes(packed + blobOffset + 4, size);
        templ->blobSize = size;
        if (templ->blob == nullptr) {
            freeTemplate(templ);
            return TCS_RESULT_INVALID;
        }
    } else {
        templ->blobSize = 0;
    }
    if (aspOffset != 0) {
        const uint32_t size = readU32(packed + aspOffset);
        // The profile is sized by its own first word, which packing and cloning copy by: one that
        // disagrees with its section (or has no room for the word) would be read past its end.
        if (size < 8 || readU32(packed + aspOffset + 4) != size) {
            freeTemplate(templ);
            return TCS_RESULT_BAD_PARAM;
        }
        templ->aspProfile = copyBytes(packed + aspOffset + 4, size);
        if (templ->aspProfile == nullptr) {
            freeTemplate(templ);
            return TCS_RESULT_INVALID;
        }
    }
    // If no handle can be made, the record is freed here, since nothing else holds it.
    TcsResult result = tcsSafeEnrollTemplateHandleCreate(templ, outHandle);
    if (result != TCS_RESULT_OK) {
        freeTemplate(templ);
        *outHandle = 0;
    }
    return result;
}

// Frees the extra data before the record that points at it; null is a no-op.
void _tcsMatchResultFree(MatchResult* result) {
    if (result == nullptr) return;
    palRealFree(result->extraData);
    palRealFree(result);
}

// Each match-result getter returns 0 for a zero or unknown handle, which cannot be told apart from
// a stored 0.
uint32_t tcsMatchResultsGetIndex(uint64_t handle) {
    MatchResult* r = fetchResult(handle);
    return r != nullptr ? r->index : 0;
}
uint32_t tcsMatchResultsGetScore(uint64_t handle) {
    MatchResult* r = fetchResult(handle);
    return r != nullptr ? r->score : 0;
}
uint32_t tcsMatchResultsGetUserID(uint64_t handle) {
    MatchResult* r = fetchResult(handle);
    return r != nullptr ? r->userId : 0;
}
uint32_t tcsMatchResultsGetFinger(uint64_t handle) {
    MatchResult* r = fetchResult(handle);
    return r != nullptr ? r->finger : 0;
}
uint32_t tcsMatchResultsGetStatus(uint64_t handle) {
    MatchResult* r = fetchResult(handle);
    return r != nullptr ? r->status : 0;
}
uint32_t tcsMatchResultsGetEnrollUpdate(uint64_t handle) {
    MatchResult* r = fetchResult(handle);
    return r != nullptr ? r->enrollUpdate : 0;
}

// Freeing the record is left to matchResultCleanup, the cleanup registered for this handle type.
TcsResult tcsMatchResultsDestroyHandle(uint64_t handle) { return tcsSafeMatchResultsHandleDestroy(handle); }

}  // extern "C"
