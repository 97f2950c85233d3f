// Enroll, verify, identify and capture flows behind the tfs_* functions: one print from the device's
// group, a flipped copy kept for the framework, matching in-process on the context's matcher.
#include "wrappers/fprint/tfs.h"

#include "apps/shared/inproc_matchers.h"
#include "platform/memory.h"
#include "tcs/handle_map.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace {

// Every flow's capture waits at most this long for a print, in milliseconds (one minute);
// FPRINTCaptureFinger alone passes 0xFFFFFFFF instead.
constexpr uint32_t kCaptureTimeoutMs = 60000;
// On the matcher's own scale (matcher 1: the minutiae engine's score less 16, see the README).
constexpr uint32_t kMatchThreshold = 20;
// Sizes identifyFinger's table of rebuilt templates, and so caps the record count it accepts; a
// larger count is refused before any capture.
constexpr int kIdentifySlots = TFS_IDENTIFY_MAX;
constexpr uint32_t kStrictMask = 0x03490FC0u;

// Quality bits that reject an image, in the order they are reported; lenient skips the marked ones.
struct QualityRule {
    uint32_t bit;  // 0: no columns / no rows, by the index below
    bool skippedWhenLenient;
    const char* message;
};
// Scanned in order, and the first set bit gives the message, so when several are set the earlier
// rule wins: for quality 0x12, strict mode reports "Swiped too fast" (0x2 precedes 0x10), while
// lenient mode skips both, and the image passes unless a kept bit or zero columns or rows rejects
// it.
constexpr QualityRule kQualityRules[] = {
    {0x2, true, "Swiped too fast"},
    {0x10, true, "Swiped too slow"},
    {0x4, true, "Image too short"},
    {0x1, true, "Image quality flag - stiction - finger got stuck"},
    {0x8, false, "Finger went backwards"},
    {0x20, false, "Only finger tip is down"},
    {0x40, true, "Data Com dropped significant number of lines"},
    {0x80, false, "Image columns are stuck at some level"},
    {0x100, false, "Rate columns are stuck at some level"},
    {0x200, true, "Significant speckle noise was detected but image was analyzed"},
    {0x400, false, "Excessive speckle noise was detected and image could not be analyzed"},
    {0x800000, false, "Correlation failure"},
    {0x800, false, "Suspected firmware buffer overrun detected"},
    {0x1000, true, "Finger was offset left or right"},
    {0x2000, false, "Bad swipe technique"},
    {0x4000, true, "Change pressure"},
    {0x8000, true, "Finger skew too large"},
    {0x10000, true, "Finger swiped too lightly"},
    {0x20000, true, "Finger was offset too far to the left"},
    {0x40000, true, "Finger was offset too far to the right"},
    {0x80000, true, "Finger swiped too hard"},
    {0x100000, false, "Bad/Invalid ASP data"},
    {0x200000, false, "Not a swipe, an accidental brush may be"},
    {0x400000, true, "Sensor may not be properly calibrated"},
    {0x1000000, true, "Finger or sensor is too wet"},
};

// Dereferences GroupOfCall's result directly; the flows reach it only after hasGroup, or for
// identifyFinger after tfs_identify's GroupCallEnter, has found a group.
AppContext* contextOf(TfsDevice* device) { return GroupOfCall(device)->context; }

// Takes the handle by reference and zeroes it, so the flows can run it on the same field more than
// once on their exit paths and destroy the handle only once.
void destroyHandle(uint64_t& handle) {
    if (handle != 0) tcsHandleDestroy(handle);
    handle = 0;
}

// The flows need a matcher of the device's type; it is opened on first use and kept in the context.
bool ensureMatcher(AppContext* context) {
    // One open per context: later flows reuse the handle, which releaseGroup closes when the
    // device is released.
    if (context->matcher != 0) return true;
    // Orbis contexts open matcher id 2; every other type, NT included, opens id 1.
    const uint32_t id = context->matcherType == TFS_MATCHER_ORBIS ? 2 : 1;
    TcsResult result = tcsMatcherOpen(context->client, id, &context->matcher);
    if (result != TCS_RESULT_OK) {
        // Reset so that a failed open leaves nothing for later flows to use, and the next flow
        // tries to open again.
        context->matcher = 0;
        TFS_ERROR_REPORT(&context->lastError, result, "tcsMatcherOpen failed");
        return false;
    }
    return true;
}

// One print from the group; the probe becomes the caller's (the entry lets go of it).
bool captureProbe(TfsDevice* device, uint32_t timeoutMs, uint64_t* outProbe) {
    GroupSensorEntry* entry = nullptr;
    SensorGroup* group = GroupOfCall(device);
    // Waits up to timeoutMs for a print from any sensor of the group; on failure or an empty
    // entry, *outProbe is left untouched.
    TcsResult result = GroupGetFingerprint(&entry, timeoutMs, group, 0);
    if (result != TCS_RESULT_OK || entry == nullptr) return false;
    *outProbe = GroupTakeImage(group, entry);
    // A zero handle from GroupTakeImage counts as no capture too.
    return *outProbe != 0;
}

// A copy of the image into the device's last-image field, flipped top to bottom when asked.
bool keepImage(TfsDevice* device, uint64_t image, bool flip) {
    // With nothing to copy, the previous last image stays in place.
    const uint32_t size = tcsImageGetDataSize(image);
    if (size == 0) return false;
    auto* pixels = static_cast<uint8_t*>(palRealMalloc(size));
    if (pixels == nullptr) return false;
    // The copy is rebuilt from the source's pixels, rows, columns and quality, so the source
    // handle stays the caller's to destroy.
    bool kept = tcsImageGetData(image, pixels, size) == TCS_RESULT_OK;
    uint64_t copy = 0;
    if (kept) {
        kept = tcsImageCreate(&copy, pixels, size, tcsImageGetRows(image), tcsImageGetColumns(image),
                              tcsImageGetQuality(image)) == TCS_RESULT_OK;
    }
    palRealFree(pixels);
    if (!kept) return false;
    // Only the copy is flipped; the enroll, verify and identify flows ask for it, while
    // FPRINTCaptureFinger keeps the image as captured.
    if (flip) tcsImageFlipVertical(copy);
    // The previous image is released here rather than lost; a handle already cleaned up is simply
    // unknown to the map by now, so destroying it again does no harm.
    if (device->lastImage != 0) tcsHandleDestroy(device->lastImage);
    // The device now owns the copy: the next keepImage, tfs_clean_handles or the device's release
    // destroys it.
    device->lastImage = copy;
    return true;
}

// Header and first data byte of the template record, then its data: data size + 53 bytes.
bool buildStoredPrint(uint64_t templateHandle, uint8_t** outRecord, uint32_t* outLength) {
    void* object = nullptr;
    if (tcsSafeEnrollTemplateHandleFetch(templateHandle, &object) != TCS_RESULT_OK || object == nullptr) return false;
    auto* templ = static_cast<const EnrollTemplate*>(object);
    const uint32_t dataSize = templ->dataSize;
    // The header bytes copy the template object's first TFS_STORED_PRINT_HEADER bytes as they lie
    // in memory; storedPrintFits later reads the data size back from offset 4 of them.
    const uint32_t length = dataSize + TFS_STORED_PRINT_HEADER;
    // Allocated with malloc rather than palRealMalloc and handed to the caller through outRecord;
    // nothing in this file frees it.
    auto* record = static_cast<uint8_t*>(malloc(length));
    if (record == nullptr) return false;
    std::memset(record, 0, length);
    std::memcpy(record, templ, TFS_STORED_PRINT_HEADER);
    std::memcpy(record + TFS_STORED_PRINT_HEADER, templ->data, dataSize);
    *outRecord = record;
    *outLength = length;
    return true;
}

// A stored print as enrollment made it: longer than its header, no longer than the largest
// template, and of the length its header's data size (at offset 4) gives. The caller's length is
// all the record says of its size: a larger one than the bytes given read past them.
bool storedPrintFits(const uint8_t* record, int length) {
    // The int cast keeps a zero or negative length out before the unsigned comparison with the
    // maximum.
    if (record == nullptr || length <= int(TFS_STORED_PRINT_HEADER) || uint32_t(length) > TFS_STORED_PRINT_MAX) {
        return false;
    }
    uint32_t dataSize = 0;
    // Copied rather than cast, so the field at offset 4 is read whatever the record's alignment,
    // in host byte order as buildStoredPrint wrote it.
    std::memcpy(&dataSize, record + 4, sizeof dataSize);
    // E.g. a record of header plus 400 bytes fits only if the field says 400; a truncated or
    // padded record fails.
    return dataSize == uint32_t(length) - TFS_STORED_PRINT_HEADER;
}

bool rebuildTemplate(const uint8_t* record, int length, uint64_t* outHandle) {
    // Checked here too, so the size given to tcsTemplateCreate is always one the header agrees
    // with.
    if (!storedPrintFits(record, length)) return false;
    return tcsTemplateCreate(outHandle, record + TFS_STORED_PRINT_HEADER, uint32_t(length) - TFS_STORED_PRINT_HEADER) ==
           TCS_RESULT_OK;
}

bool hasGroup(TfsDevice* device) {
    const SensorGroup* group = GroupOfCall(device);
    return group != nullptr && group->context != nullptr;
}

// chosen is the index of the template the context keeps as its work template; -1 destroys all
// three.
void freeEnrollment(TfsDevice* device, int32_t chosen) {
    auto* list = static_cast<EnrollmentList*>(device->enrollmentList);
    if (list == nullptr) return;
    // All three slots are visited even when fewer swipes arrived; slots never filled are zero and
    // destroyHandle skips them.
    for (int i = 0; i < 3; ++i) {
        destroyHandle(list->images[i]);
        // The templates not chosen would otherwise stay registered with nobody to release them.
        if (i != chosen) destroyHandle(list->templates[i]);
    }
    palRealFree(list);
    // Cleared rather than left stale: a later swipe without a first one must not reach freed memory.
    device->enrollmentList = nullptr;
}

}  // namespace

extern "C" {

void releaseEnrollment(TfsDevice* device) {
    // Used by the device's release, so an enrollment given up halfway leaves no images or
    // templates behind.
    if (device != nullptr) freeEnrollment(device, -1);
}

TcsResult InitializeEnrollment(EnrollmentList* list, int required) {
    if (list == nullptr) return TCS_RESULT_NULL_POINTER;
    // Only three-swipe enrollments are supported; zeroing then sets count to 0 and every handle to
    // 0.
    if (required != 3) return TCS_RESULT_BAD_PARAM;
    std::memset(list, 0, sizeof(*list));
    list->required = required;
    return TCS_RESULT_OK;
}

TcsResult CheckPrintImage(uint64_t image) {
    if (image == 0) return TCS_RESULT_NULL_POINTER;
    const uint32_t quality = tcsImageGetQuality(image);
    // Rejects on the high quality bit or 0x4 ("Image too short" in kQualityRules), and below on
    // zero rows or columns.
    if ((quality & 0x80000000u) != 0 || (quality & 0x4u) != 0) return TCS_RESULT_BAD_PARAM;
    if (tcsImageGetRows(image) == 0 || tcsImageGetColumns(image) == 0) return TCS_RESULT_BAD_PARAM;
    return TCS_RESULT_OK;
}

TcsResult AddEnrollmentImage(EnrollmentList* list, uint64_t image, uint32_t* outDone) {
    if (list == nullptr || outDone == nullptr) return TCS_RESULT_NULL_POINTER;
    // Guards the write into images[3]: with required 3, the third add sets done to 1 and a fourth
    // is refused.
    if (list->count >= list->required || list->count >= 3 || list->count < 0) return TCS_RESULT_BAD_PARAM;
    if (CheckPrintImage(image) != TCS_RESULT_OK) return TCS_RESULT_BAD_PARAM;
    // The list takes the probe's handle; freeEnrollment destroys it, and the caller must not.
    list->images[list->count++] = image;
    *outDone = list->count == list->required ? 1 : 0;
    return TCS_RESULT_OK;
}

TcsResult selectPrint(EnrollmentList* list, uint64_t matcher, uint64_t* outTemplate, int32_t* outIndex,
                      int32_t* outScore) {
    if (list == nullptr || outTemplate == nullptr || outIndex == nullptr || outScore == nullptr) {
        return TCS_RESULT_NULL_POINTER;
    }
    // Needs all three images; on the first failed extraction it returns, leaving the templates
    // made so far in the list for freeEnrollment.
    for (int i = 0; i < 3; ++i) {
        TcsResult result = tcsMatcherExtractTemplate(matcher, list->images[i], &list->templates[i]);
        if (result != TCS_RESULT_OK) return result;
    }
    *outIndex = -1;
    uint32_t raw[3] = {};
    uint32_t comparison[3] = {};
    bool matched[3] = {};
    // Row i names the two other swipes that swipe i is matched against.
    static constexpr int kOthers[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    for (int i = 0; i < 3; ++i) {
        uint32_t scores[2] = {};
        bool ok = true;
        for (int k = 0; k < 2 && ok; ++k) {
            uint64_t result = 0;
            ok = tcsMatcherMatchTemplates(matcher, list->templates[i], list->templates[kOthers[i][k]], &result) ==
                 TCS_RESULT_OK;
            if (ok) scores[k] = tcsMatchResultsGetScore(result);
            if (result != 0) tcsMatchResultsDestroyHandle(result);
        }
        matched[i] = ok;
        // Average of the two scores: 30 and 41 give 35, and its comparison value is 35 * 99 / 100
        // = 34 in integer arithmetic.
        raw[i] = ok ? (scores[0] + scores[1]) >> 1 : 0;
        // Widened to 64 bits so that raw * 99 cannot overflow.
        comparison[i] = ok ? uint32_t(uint64_t(raw[i]) * 99 / 100) : 0;
    }
    // Starts at swipe 0 and replaces it only on a strictly higher value, so a tie keeps the lower
    // index.
    int chosen = 0;
    for (int i = 1; i < 3; ++i) {
        if (matched[i] && comparison[i] > comparison[chosen]) chosen = i;
    }
    // The threshold applies to the raw average, not the scaled value: raw 20 passes although its
    // comparison value is 19.
    if (raw[chosen] < kMatchThreshold) {
        *outIndex = -2;
        *outScore = 0;
        return TCS_RESULT_ERROR;
    }
    *outIndex = chosen;
    *outScore = int32_t(comparison[chosen]);
    *outTemplate = list->templates[chosen];
    return TCS_RESULT_OK;
}

TcsResult CheckPrint(uint64_t image, int strict, AppLastError* lastError, uint32_t flags) {
    clearAppLastError(lastError);
    if (image == 0) {
        TFS_INFO(lastError, TCS_RESULT_NULL_POINTER, "pPrint is TCS_NULL");
        return TCS_RESULT_NULL_POINTER;
    }
    // A nonzero answer accepts the image outright; the quality table is consulted only when
    // usability fails.
    if (tcsImageCheckUsability(image, uint32_t(strict)) != 0) return TCS_RESULT_OK;
    const uint32_t quality = tcsImageGetQuality(image);
    // Bit 2 of the group's check flags selects lenient mode.
    const bool lenient = (flags & 2u) != 0;
    const char* message = nullptr;
    for (const QualityRule& rule : kQualityRules) {
        if (lenient && rule.skippedWhenLenient) continue;
        if ((quality & rule.bit) != 0) {
            message = rule.message;
            break;
        }
    }
    // Zero columns or rows reject only when no table bit already matched.
    if (message == nullptr && tcsImageGetColumns(image) == 0) message = "bad image columns";
    if (message == nullptr && tcsImageGetRows(image) == 0) message = "bad image rows";
    if (message == nullptr) return TCS_RESULT_OK;
    if (lastError != nullptr) {
        // The rejection is recorded as information with isError 0, not as an error.
        lastError->isError = 0;
        TFS_INFO(lastError, TFS_RESULT_IMAGE_REJECTED, message);
    }
    return TFS_RESULT_IMAGE_REJECTED;
}

int NTEnrollFinger(TfsDevice* device, int first, int swipeIndex, uint8_t** outRecord, uint32_t* outLength) {
    // Without a place for the record the last swipe could only fail: refused before any swipe.
    if (!hasGroup(device) || outRecord == nullptr || outLength == nullptr) return TFS_ERROR;
    AppContext* context = contextOf(device);
    if (first == 1) {
        // A new first swipe drops any enrollment in progress, chosen template included.
        freeEnrollment(device, -1);
        auto* list = static_cast<EnrollmentList*>(palRealMalloc(sizeof(EnrollmentList)));
        if (list == nullptr) return TFS_ERROR;
        std::memset(list, 0, sizeof(*list));
        // Attached before initialising, so that a later failure still leaves the list where
        // freeEnrollment finds it.
        device->enrollmentList = list;
        if (InitializeEnrollment(list, 3) != TCS_RESULT_OK) return TFS_ERROR;
    }
    auto* list = static_cast<EnrollmentList*>(device->enrollmentList);
    // A later swipe with no first swipe before it fails here.
    if (list == nullptr) return TFS_ERROR;
    uint64_t probe = 0;
    if (!captureProbe(device, kCaptureTimeoutMs, &probe)) return TFS_ERROR;
    uint32_t done = 0;
    if (AddEnrollmentImage(list, probe, &done) != TCS_RESULT_OK) {
        // The rejected image is destroyed and count is not advanced, so the same swipe can be
        // tried again.
        destroyHandle(probe);
        return TFS_RETRY;
    }
    // Below swipe index 2 the images only collect; at index 2 the three are matched against each
    // other.
    if (swipeIndex < 2) return TFS_MORE_SWIPES;

    int result = TFS_FAILED;
    int32_t index = -1;
    int32_t score = 0;
    if (ensureMatcher(context)) {
        // The previous work template is destroyed before being replaced.
        destroyHandle(context->workTemplate);
        uint64_t chosen = 0;
        if (selectPrint(list, context->matcher, &chosen, &index, &score) == TCS_RESULT_OK) {
            context->workTemplate = chosen;
            if (keepImage(device, list->images[index], true) && buildStoredPrint(chosen, outRecord, outLength)) {
                result = TFS_SUCCESS;
            }
        }
    }
    // Success keeps the chosen template as the work template; after a failed selection
    // workTemplate is zero, so -1 destroys every template.
    freeEnrollment(device, result == TFS_SUCCESS || context->workTemplate != 0 ? index : -1);
    return result;
}

int OrbisEnrollFinger(TfsDevice* device, int first, int swipeIndex, uint8_t** outRecord, uint32_t* outLength) {
    if (!hasGroup(device) || outRecord == nullptr || outLength == nullptr) return TFS_ERROR;
    AppContext* context = contextOf(device);
    // A first swipe discards the previous work template, so the matcher starts a new one.
    if (first == 1) destroyHandle(context->workTemplate);
    uint64_t probe = 0;
    if (!captureProbe(device, kCaptureTimeoutMs, &probe)) return TFS_ERROR;
    int result = TFS_RETRY;
    uint32_t quality = 0;
    uint32_t state = 0;
    if (!ensureMatcher(context)) {
        result = TFS_ERROR;
    } else if (tcsMatcherCheckImageQuality(context->matcher, probe, &quality) != TCS_RESULT_OK) {
        result = TFS_RETRY;
    } else if (CheckPrint(probe, 1, &context->lastError, GroupOfCall(device)->checkFlags) != TCS_RESULT_OK) {
        result = TFS_RETRY;
    } else if (tcsMatcherAddImageToTemplate(context->matcher, probe, &state, &context->workTemplate) != TCS_RESULT_OK) {
        result = TFS_RETRY;
    } else {
        // The matcher's state 402 asks for another swipe, 400 completes the template, and anything
        // else is an error.
        result = state == 402 ? TFS_MORE_SWIPES : state == 400 ? TFS_SUCCESS : TFS_ERROR;
    }
    // Past swipe index 2 the flow fails, whatever the matcher answered.
    if (swipeIndex > 2) result = TFS_FAILED;
    if (result == TFS_SUCCESS) {
        if (!keepImage(device, probe, true) || !buildStoredPrint(context->workTemplate, outRecord, outLength)) {
            result = TFS_FAILED;
        }
    }
    // The probe is always destroyed, because keepImage made its own copy.
    destroyHandle(probe);
    return result;
}

int NTVerifyFinger(TfsDevice* device, const uint8_t* record, int length) {
    if (!hasGroup(device) || !storedPrintFits(record, length)) return TFS_ERROR;
    AppContext* context = contextOf(device);
    uint64_t probe = 0;
    if (!captureProbe(device, kCaptureTimeoutMs, &probe)) return TFS_ERROR;
    // Kept before any check so the framework can read the image of a rejected swipe too; a failed
    // copy does not stop verification.
    keepImage(device, probe, true);
    int result = TFS_NO_MATCH;
    uint64_t probeTemplate = 0;
    uint64_t match = 0;
    if (CheckPrintImage(probe) != TCS_RESULT_OK) {
        result = TFS_RETRY;
    } else if (!ensureMatcher(context)) {
        result = TFS_ERROR;
    } else if (tcsMatcherExtractTemplate(context->matcher, probe, &probeTemplate) != TCS_RESULT_OK) {
        result = TFS_RETRY;
    } else {
        destroyHandle(context->workTemplate);
        if (!rebuildTemplate(record, length, &context->workTemplate)) {
            result = TFS_ERROR;
        } else if (tcsMatcherMatchTemplates(context->matcher, context->workTemplate, probeTemplate, &match) ==
                       TCS_RESULT_OK &&
                   tcsMatchResultsGetScore(match) >= kMatchThreshold) {
            result = TFS_SUCCESS;
        }
    }
    destroyHandle(match);
    destroyHandle(probeTemplate);
    destroyHandle(probe);
    // The rebuilt template is cleared on every path, so it never outlives the call.
    destroyHandle(context->workTemplate);
    return result;
}

int OrbisVerifyFinger(TfsDevice* device, const uint8_t* record, int length) {
    if (!hasGroup(device) || !storedPrintFits(record, length)) return TFS_ERROR;
    AppContext* context = contextOf(device);
    uint64_t probe = 0;
    if (!captureProbe(device, kCaptureTimeoutMs, &probe)) return TFS_ERROR;
    keepImage(device, probe, true);
    int result = TFS_NO_MATCH;
    uint64_t match = 0;
    if (CheckPrintImage(probe) != TCS_RESULT_OK) {
        result = TFS_RETRY;
    } else if (!ensureMatcher(context)) {
        result = TFS_ERROR;
    } else {
        destroyHandle(context->workTemplate);
        if (!rebuildTemplate(record, length, &context->workTemplate)) {
            result = TFS_ERROR;
        } else {
            // The matcher takes templates as an array; slot 0 is borrowed for this call only and
            // cleared after it.
            context->handles[0] = context->workTemplate;
            if (tcsMatcherMatchImageToTemplates(context->matcher, probe, context->handles, 1, 2, &match) ==
                    TCS_RESULT_OK &&
                tcsMatchResultsGetScore(match) >= kMatchThreshold) {
                result = TFS_SUCCESS;
            }
            context->handles[0] = 0;
        }
    }
    destroyHandle(match);
    destroyHandle(probe);
    destroyHandle(context->workTemplate);
    return result;
}

static int identifyFinger(TfsDevice* device, const uint8_t* const* records, const int* lengths, int* outIndex,
                          int count) {
    // The table holds ten stored prints; more, or a record that cannot be one, are refused before
    // the capture rather than read past.
    if (count > kIdentifySlots) return TFS_ERROR;
    for (int i = 0; i < count; ++i) {
        if (!storedPrintFits(records[i], lengths[i])) return TFS_ERROR;
    }
    AppContext* context = contextOf(device);
    uint64_t probe = 0;
    if (!captureProbe(device, kCaptureTimeoutMs, &probe)) return TFS_ERROR;
    // An empty image is refused before it replaces the last image.
    if (tcsImageGetDataSize(probe) == 0) {
        destroyHandle(probe);
        return TFS_ERROR;
    }
    keepImage(device, probe, true);
    int result = TFS_NO_MATCH;
    uint64_t templates[kIdentifySlots] = {};
    uint64_t match = 0;
    if (CheckPrintImage(probe) != TCS_RESULT_OK) {
        result = TFS_RETRY;
    } else if (count <= 0) {
        result = TFS_NO_MATCH;
    } else if (!ensureMatcher(context)) {
        result = TFS_ERROR;
    } else {
        // Stops at the first bad record; the zero-initialised table lets the loop below destroy
        // exactly the templates built.
        for (int i = 0; i < count && result != TFS_ERROR; ++i) {
            if (!rebuildTemplate(records[i], lengths[i], &templates[i])) result = TFS_ERROR;
        }
        if (result != TFS_ERROR &&
            tcsMatcherMatchImageToTemplates(context->matcher, probe, templates, uint32_t(count), 1, &match) ==
                TCS_RESULT_OK &&
            tcsMatchResultsGetStatus(match) != 0) {
            *outIndex = int(tcsMatchResultsGetIndex(match));
            result = TFS_SUCCESS;
        }
    }
    destroyHandle(match);
    destroyHandle(probe);
    for (uint64_t& templ : templates) destroyHandle(templ);
    return result;
}

int tfs_identify(TfsDevice* device, const uint8_t* const* records, const int* lengths, int* outIndex, int count) {
    // The group is not touched before it is entered: another thread may be releasing it.
    if (device == nullptr || tfsDeviceInherited() || __atomic_load_n(&device->group, __ATOMIC_ACQUIRE) == nullptr ||
        outIndex == nullptr || records == nullptr || lengths == nullptr) {
        return TFS_ERROR;
    }
    // As one of the group's calls, so that tfs_dev_exit from another thread ends its wait.
    SensorGroup* group = GroupCallEnter(device);
    if (group == nullptr) return TFS_ERROR;
    // Leave follows even on failure, which lets a waiting tfs_dev_exit go on.
    const int result = identifyFinger(device, records, lengths, outIndex, count);
    GroupCallLeave(group);
    return result;
}

int FPRINTCaptureFinger(TfsDevice* device, int first) {
    // Opened on each call so that this flow's syslog messages carry its own name.
    openlog("Tovantic_FPRINTCaptureFinger", LOG_CONS | LOG_NDELAY, LOG_DAEMON);
    if (!hasGroup(device)) return TFS_ERROR;
    AppContext* context = contextOf(device);
    if (first == 1) destroyHandle(context->workTemplate);
    GroupSensorEntry* entry = nullptr;
    SensorGroup* group = GroupOfCall(device);
    // Waits without limit; tfs_capture runs this as one of the group's calls, so tfs_dev_exit from
    // another thread can still end the wait.
    TcsResult result = GroupGetFingerprint(&entry, 0xFFFFFFFFu, group, 0);
    if (result != TCS_RESULT_OK || entry == nullptr) {
        syslog(LOG_WARNING, "GroupGetFingerprint returned error\n");
        return TFS_ERROR;
    }
    uint64_t image = GroupTakeImage(group, entry);
    if (image == 0) {
        syslog(LOG_WARNING, "Failed to capture the fingerprint\n");
        return TFS_ERROR;
    }
    if (tcsImageGetDataSize(image) == 0) {
        syslog(LOG_WARNING, "Failed to get the image datasize\n");
        destroyHandle(image);
        return TFS_ERROR;
    }
    // The unflipped copy is kept, and the captured handle is destroyed whether or not the copy
    // succeeded.
    const bool kept = keepImage(device, image, false);
    destroyHandle(image);
    return kept ? TFS_SUCCESS : TFS_ERROR;
}

}  // extern "C"
