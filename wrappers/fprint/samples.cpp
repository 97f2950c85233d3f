// Single-sensor routines of console applications: event handlers on one sensor entry, capture and the
// wait for a flag, and the three-print sample enrollment kept in gEnroller.
#include "wrappers/fprint/tfs.h"

#include "apps/shared/calls.h"
#include "apps/shared/inproc_matchers.h"
#include "platform/clock.h"
#include "platform/memory.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <unistd.h>

extern "C" {
// Enrollment state shared by InitEnrollment, AddEnrollmentPrint and ChoosePrint. Enroll calls them
// in that order and afterwards destroys the image handles stored in images.
EnrollmentList gEnroller = {};
}

namespace {

// LED event sent each time a capture is armed, before tcsSensorGetFingerprintAsyncA is called.
constexpr uint32_t kLedReadyForSwipe = 23;
// Sleep between RunServiceUntilTrue's checks, so a wait can overrun its timeout by up to this
// much.
constexpr uint32_t kPollMs = 100;
// Limit on waiting for the completion of an aborted capture in GetFingerprint.
constexpr uint32_t kAbortWaitMs = 2000;

// Yields null when the entry or its context is missing, and callers pass that straight to the
// report macros.
AppLastError* lastErrorOf(GroupSensorEntry* entry) {
    return entry != nullptr && entry->context != nullptr ? &entry->context->lastError : nullptr;
}

// Add and Remove both resolve the handler here, so the context's sensorEventHandler must not
// change between them; otherwise removal names a different callback than the one registered.
EventCallback sensorHandlerOf(GroupSensorEntry* entry) {
    return entry->context != nullptr && entry->context->sensorEventHandler != nullptr ? entry->context->sensorEventHandler
                                                                                      : SensorEventsHandler;
}

}  // namespace

extern "C" {

TcsResult AddSensorCallback(GroupSensorEntry* entry) {
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    if (entry->sensor == 0) {
        TFS_INFO(lastErrorOf(entry), TCS_RESULT_NULL_SENSOR_HANDLE, "pCtx->hSensor is TCS_NULL");
        return TCS_RESULT_NULL_SENSOR_HANDLE;
    }
    // The entry is registered as the callback context, which is why the event handlers below cast
    // their context to GroupSensorEntry.
    TcsResult result = tcsSensorEventsAddCallback(entry->sensor, sensorHandlerOf(entry), entry);
    if (result != TCS_RESULT_OK) TFS_ERROR_REPORT(lastErrorOf(entry), result, "tcsSensorEventsAddCallback failed");
    return result;
}

TcsResult RemoveSensorCallback(GroupSensorEntry* entry) {
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    if (entry->sensor == 0) {
        TFS_INFO(lastErrorOf(entry), TCS_RESULT_NULL_SENSOR_HANDLE, "pCtx->hSensor is TCS_NULL");
        return TCS_RESULT_NULL_SENSOR_HANDLE;
    }
    TcsResult result = tcsSensorEventsRemoveCallback(entry->sensor, sensorHandlerOf(entry), entry);
    if (result != TCS_RESULT_OK) TFS_ERROR_REPORT(lastErrorOf(entry), result, "tcsSensorEventsRemoveCallback failed");
    return result;
}

// Two-phase state machine on captureState. At 0 it arms a capture and moves to 1; at 1 it acts as
// the completion, stores image and status and moves to 2. Any other state gets TCS_RESULT_INVALID,
// so a second completion cannot overwrite the first. GetFingerprint resets the state to 0 and
// calls it directly to arm.
TcsResult GetFingerprintAsync(void* image, TcsResult status, void* context) {
    auto* entry = static_cast<GroupSensorEntry*>(context);
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    AppLastError* error = lastErrorOf(entry);
    // The library hands the image handle over as a pointer value.
    const TcsHandle imageHandle = TcsHandle(reinterpret_cast<uintptr_t>(image));
    // Completions with TCS_RESULT_SENSOR_NOT_FOUND or status 200 pass even after the sensor handle
    // is gone, so the result is still recorded and gotPrint still raised.
    if (entry->sensor == 0 && status != TCS_RESULT_SENSOR_NOT_FOUND && status != 200) {
        TFS_INFO(error, TCS_RESULT_NULL_SENSOR_HANDLE, "pSensorCtx->hSensor is TCS_NULL");
        return TCS_RESULT_NULL_SENSOR_HANDLE;
    }
    if (entryFlag(entry->captureState) == 0) {
        // The state becomes 1 before the capture starts, so the library's callback lands in the
        // completion branch. captureStatus is cleared so no earlier status leaks into this
        // capture.
        setEntryFlag(entry->captureState, 1);
        setEntryFlag(entry->captureStatus, 0);
        tcsSensorLEDSetEvent(entry->sensor, kLedReadyForSwipe);
        // Unless the context supplies its own completion, this function is its own completion
        // callback.
        CompletionCallback completion = entry->context != nullptr && entry->context->captureCompletion != nullptr
                                            ? entry->context->captureCompletion
                                            : GetFingerprintAsync;
        const char* name = entry->context != nullptr ? entry->context->debugFileName : nullptr;
        TcsResult result = tcsSensorGetFingerprintAsyncA(entry->sensor, completion, entry, name);
        if (result != TCS_RESULT_OK) TFS_ERROR_REPORT(error, result, "tcsSensorGetFingerprintAsync failed");
        return result;
    }
    if (entryFlag(entry->captureState) == 1) {
        // Phase 2 is entered first, so any further call for this capture falls through to
        // TCS_RESULT_INVALID.
        setEntryFlag(entry->captureState, 2);
        if (status == TCS_RESULT_OK) {
            // The previous image is destroyed unless it is the same handle just delivered, which
            // would otherwise be freed while still stored.
            if (entry->image != 0 && entry->image != imageHandle) tcsHandleDestroy(entry->image);
            entry->image = imageHandle;
        } else {
            // On failure any delivered image is released and entry->image cleared, so callers
            // never see a stale image.
            if (imageHandle != 0) tcsHandleDestroy(imageHandle);
            entry->image = 0;
            // Status 501 (an aborted capture, as GetFingerprint notes) only signals entry->event.
            // Neither it nor a sensor-removal status is reported as an error.
            if (status == 501) {
                if (entry->event != nullptr) palEventSet(entry->event);
            } else if (!IsSensorRemovalError(int(status))) {
                TFS_ERROR_REPORT(error, status, "tcsGetFingerprintAsync failed");
            }
        }
        // The status is written before gotPrint, so a waiter that sees gotPrint reads this
        // capture's final status.
        setEntryFlag(entry->captureStatus, status);
        setEntryFlag(entry->gotPrint, 1);
        return status;
    }
    return TCS_RESULT_INVALID;
}

// Polls until *flag is nonzero and then returns captureStatus, whichever flag was given. timeoutMs
// 0 waits without limit. The flag is checked before the unplug test, so a print that arrived just
// before removal still counts.
TcsResult RunServiceUntilTrue(GroupSensorEntry* entry, volatile uint32_t* flag, uint32_t timeoutMs) {
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    if (flag == nullptr) {
        TFS_INFO(lastErrorOf(entry), TCS_RESULT_NULL_POINTER, "flag is TCS_NULL");
        return TCS_RESULT_NULL_POINTER;
    }
    const uint32_t start = palGetTickCount();
    for (;;) {
        if (entryFlag(*flag) != 0) return entryFlag(entry->captureStatus);
        if (entry->unplugged == 1) {
            TFS_INFO(lastErrorOf(entry), TCS_RESULT_SENSOR_NOT_FOUND, "sensor unplugged");
            return TCS_RESULT_SENSOR_NOT_FOUND;
        }
        // Unsigned subtraction survives tick wraparound: start 0xFFFFFFF0 and now 0x10 give 0x20,
        // i.e. 32 ms elapsed.
        if (timeoutMs != 0 && palGetTickCount() - start > timeoutMs) {
            // Only a timeout sets timedOut; nothing here clears it, so GetFingerprint resets it
            // before each wait.
            entry->timedOut = 1;
            return TFS_RESULT_WAIT_TIMEOUT;
        }
        palSleep(kPollMs);
    }
}

// Synchronous capture: reset the entry's flags, arm through GetFingerprintAsync, then wait on
// gotPrint, which the completion or an event handler raises.
TcsResult GetFingerprint(GroupSensorEntry* entry) {
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    if (entry->sensor == 0) {
        TFS_INFO(lastErrorOf(entry), TCS_RESULT_NULL_SENSOR_HANDLE, "pCtx->hSensor is TCS_NULL");
        return TCS_RESULT_NULL_SENSOR_HANDLE;
    }
    setEntryFlag(entry->captureState, 0);
    setEntryFlag(entry->gotPrint, 0);
    entry->timedOut = 0;
    // The arming branch ignores the image and status arguments. The null-sensor check they could
    // affect already passed above.
    TcsResult result = GetFingerprintAsync(reinterpret_cast<void*>(uintptr_t(entry->image)), 7, entry);
    if (result != TCS_RESULT_OK) return result;
    // Without a context the timeout is 0, so the wait is unbounded unless the sensor is unplugged.
    const uint32_t timeout = entry->context != nullptr ? entry->context->captureTimeoutMs : 0;
    TcsResult waited = RunServiceUntilTrue(entry, &entry->gotPrint, timeout);
    if (entry->timedOut != 0) {
        // The aborted capture still completes (501). Not waited for, that completion could arrive
        // during the caller's next capture on this entry and end it in its place.
        if (tcsSensorAbortFingerprint(entry->sensor) == TCS_RESULT_OK) {
            RunServiceUntilTrue(entry, &entry->gotPrint, kAbortWaitMs);
            // The entry stays marked as timed out whether or not the aborted completion arrived
            // within kAbortWaitMs.
            entry->timedOut = 1;
        }
        // TCS_RESULT_TIMEOUT is returned even if the abort fails, in which case nothing is waited
        // for.
        return TCS_RESULT_TIMEOUT;
    }
    // A nonzero capture status wins. Otherwise the wait's own result is used: after an unplug with
    // status 0, that is TCS_RESULT_SENSOR_NOT_FOUND.
    const TcsResult status = entryFlag(entry->captureStatus);
    return status != 0 ? status : waited;
}

// Event handler that fills the same entry fields as the completion path. A bad context signature
// is only printed; the event is still handled.
TcsResult TovanticSensorEventsHandler(void* sensor, void* context, EventRecord* event) {
    (void)sensor;
    auto* entry = static_cast<GroupSensorEntry*>(context);
    if (entry == nullptr) return TCS_RESULT_NULL_POINTER;
    if (entry->context != nullptr && entry->context->signature != TFS_CONTEXT_SIGNATURE) {
        fprintf(stderr, "INVALID TSS_CTX_SIGNATURE(%p:%x)\n", static_cast<void*>(entry->context),
                entry->context->signature);
    }
    switch (tcsEventGetId(event)) {
    case TCS_SENSOR_EVENT_CAPTURE_DONE:
        setEntryFlag(entry->captureStatus, tcsEventGetStatus(event));
        setEntryFlag(entry->gotPrint, 1);
        break;
    // IMAGE_READY raises gotPrint without touching captureStatus, so the waiter returns whatever
    // status was last stored.
    case TCS_SENSOR_EVENT_IMAGE_READY: {
        void* data = tcsEventGetData(event);
        // The event data becomes the entry's image handle, replacing and destroying any previous
        // one.
        if (entry->image != 0) tcsHandleDestroy(entry->image);
        entry->image = TcsHandle(reinterpret_cast<uintptr_t>(data));
        setEntryFlag(entry->gotPrint, 1);
        break;
    }
    case TCS_SENSOR_EVENT_RAW_DATA:
        // Any raw data marks a finger present; nothing in this file clears fingerPresent.
        if (tcsEventGetData(event) != nullptr) entry->fingerPresent = 1;
        break;
    default: break;
    }
    return TCS_RESULT_OK;
}

// Wraps the group handler and then copies a capture-done status into the entry. context must be
// the GroupSensorEntry given to AddSensorCallback.
TcsResult SensorEventsHandler(void* sensor, void* context, EventRecord* event) {
    TcsResult result = GroupSensorEventsHandler(sensor, context, event);
    if (result == TCS_RESULT_OK && tcsEventGetId(event) == TCS_SENSOR_EVENT_CAPTURE_DONE) {
        setEntryFlag(static_cast<GroupSensorEntry*>(context)->captureStatus, tcsEventGetStatus(event));
    }
    return result;
}

// gEnroller is zeroed before validation. After a rejected count, required is 0, so every
// AddEnrollmentPrint fails its count check (0 >= 0).
TcsResult InitEnrollment(int count, AppLastError* lastError) {
    std::memset(&gEnroller, 0, sizeof gEnroller);
    if (count != 3) {
        TFS_INFO(lastError, TCS_RESULT_BAD_PARAM, "Invalid Print Count");
        return TCS_RESULT_BAD_PARAM;
    }
    gEnroller.required = count;
    return TCS_RESULT_OK;
}

// The print passes CheckPrint (mode 1, flags 0) before the count check. Only on success does
// gEnroller hold the handle; on failure the caller still owns it. With required 3, the third
// success sets count to 3 and *outDone to 1, and a fourth call is rejected.
TcsResult AddEnrollmentPrint(uint64_t image, uint32_t* outDone, AppLastError* lastError) {
    if (outDone == nullptr) {
        TFS_INFO(lastError, TCS_RESULT_NULL_POINTER, "pbIsDOne is TCS_NULL");
        return TCS_RESULT_NULL_POINTER;
    }
    TcsResult result = CheckPrint(image, 1, lastError, 0);
    if (result != TCS_RESULT_OK) return result;
    // The 3 bound matches the size of images, whatever required holds.
    if (gEnroller.count >= gEnroller.required || gEnroller.count >= 3 || gEnroller.count < 0) {
        TFS_INFO(lastError, TCS_RESULT_BAD_PARAM, "Print Count >= Max");
        return TCS_RESULT_BAD_PARAM;
    }
    gEnroller.images[gEnroller.count++] = image;
    *outDone = gEnroller.count == gEnroller.required ? 1 : 0;
    return TCS_RESULT_OK;
}

// selectPrint picks one of gEnroller's prints as the template. All three output pointers are
// checked before any work, so a null output leaves gEnroller's templates untouched.
TcsResult ChoosePrint(uint64_t matcher, uint64_t* outTemplate, int32_t* outIndex, uint32_t* outScore,
                      AppLastError* lastError) {
    if (outTemplate == nullptr) {
        TFS_INFO(lastError, TCS_RESULT_NULL_POINTER, "ppTemplateOut is TCS_NULL");
        return TCS_RESULT_NULL_POINTER;
    }
    if (outIndex == nullptr) {
        TFS_INFO(lastError, TCS_RESULT_NULL_POINTER, "pindexPrintChosen is TCS_NULL");
        return TCS_RESULT_NULL_POINTER;
    }
    if (outScore == nullptr) {
        TFS_INFO(lastError, TCS_RESULT_NULL_POINTER, "pScore is TCS_NULL");
        return TCS_RESULT_NULL_POINTER;
    }
    uint64_t chosen = 0;
    int32_t index = -1;
    int32_t score = 0;
    TcsResult result = selectPrint(&gEnroller, matcher, &chosen, &index, &score);
    // An error with index -2 is reported as prints too different instead of an extraction failure.
    if (result == TCS_RESULT_ERROR && index == -2) {
        TFS_INFO(lastError, TFS_RESULT_PRINTS_TOO_DIFFERENT, "Fingerprints are too different.");
        result = TFS_RESULT_PRINTS_TOO_DIFFERENT;
    } else if (result != TCS_RESULT_OK) {
        TFS_ERROR_REPORT(lastError, result, "tcsMatcherExtractTemplate failed");
    }
    // On success every template slot except the chosen index is destroyed and cleared. On failure
    // all three are.
    for (int i = 0; i < 3; ++i) {
        if (result == TCS_RESULT_OK && i == index) continue;
        if (gEnroller.templates[i] != 0) tcsHandleDestroy(gEnroller.templates[i]);
        gEnroller.templates[i] = 0;
    }
    // The outputs are written only on success; on failure the caller's values are left as they
    // were.
    if (result != TCS_RESULT_OK) return result;
    *outTemplate = chosen;
    *outIndex = index;
    *outScore = uint32_t(score);
    return TCS_RESULT_OK;
}

// Tracks the plug state and identity of the entry's sensor. unplugged is what RunServiceUntilTrue
// polls to stop waiting.
TcsResult SystemEventsHandler(void* client, void* context, EventRecord* event) {
    (void)client;
    auto* entry = static_cast<GroupSensorEntry*>(context);
    // Unlike the sensor handler, a null app context ends the call here.
    if (entry == nullptr || entry->context == nullptr) return TCS_RESULT_NULL_POINTER;
    AppContext* app = entry->context;
    if (app->signature != TFS_CONTEXT_SIGNATURE) {
        fprintf(stderr, "INVALID TSS_CTX_SIGNATURE(%p:%x)\n", static_cast<void*>(app), app->signature);
    }
    if (app->client == 0) {
        TFS_INFO(&app->lastError, TCS_RESULT_NULL_CLIENT_HANDLE, "pCtx->hClient is TCS_NULL");
        return TCS_RESULT_NULL_CLIENT_HANDLE;
    }
    if (event == nullptr) return TCS_RESULT_NULL_POINTER;
    switch (tcsEventGetId(event)) {
    case TCS_SYSTEM_EVENT_SENSOR_REMOVED:
        if (_PRINT_MSG_) printf(entry->unplugged != 0 ? "Sensor already unplugged.\n" : "Sensor unplugged.\n");
        entry->unplugged = 1;
        entry->unplugTime = palGetTickCount();
        break;
    case TCS_SYSTEM_EVENT_SENSOR_READY: {
        char* id = tcsEventGetDataStringA(event);
        if (id == nullptr) {
            TFS_INFO(&app->lastError, TCS_RESULT_NULL_POINTER, "Event Data String is NULL");
            return TCS_RESULT_NULL_POINTER;
        }
        // The compare covers only the new id's length, so a stored "ABC" and an incoming "AB"
        // count as already enumerated.
        if (entry->enumerationCount > 0 && strncasecmp(entry->sensorId, id, strlen(id)) == 0) {
            if (_PRINT_MSG_) printf("Sensor already enumerated\n");
        } else if (strlen(id) <= TFS_SENSOR_ID_MAX) {
            std::memcpy(entry->sensorId, id, strlen(id) + 1);
            entry->enumerationCount += 1;
        }
        // The string is freed on both paths once it has been copied or compared.
        tcsEventFreeDataString(id);
        if (entry->unplugged != 0 && _PRINT_MSG_) printf("Sensor plugged.\n");
        entry->unplugged = 0;
        entry->unplugTime = 0;
        break;
    }
    case TCS_SYSTEM_EVENT_SENSOR_FAILED:
        if (_PRINT_MSG_) printf("Sensor failed to initialize.\n");
        break;
    // Clears unplugged but leaves unplugTime as it was.
    case TCS_SYSTEM_EVENT_ALL_READY: entry->unplugged = 0; break;
    default: break;
    }
    return TCS_RESULT_OK;
}

}  // extern "C"

// --- Console sample flows ------------------------------------------------------------------------------

namespace {

constexpr uint32_t kLedEnrollAccepted = 24;
constexpr uint32_t kLedEnrollRejected = 25;
constexpr uint32_t kLedSwipeRejected = 27;
// Per-capture timeout handed to GroupGetFingerprint by capture.
constexpr uint32_t kConsoleCaptureMs = 60000;
// Counts captures, not accepted prints: rejected swipes use up attempts too.
constexpr int kEnrollAttempts = 15;
constexpr int kVerifyAttempts = 5;
constexpr uint32_t kConsoleThreshold = 20;  // on the matcher's scale, as the framework flows' threshold
constexpr const char* kGiveUp =
    "Could not get a valid fingerprint. You may try to exit the application, re-plug the sensor, and re-run the "
    "application again.";

// The current directory with a trailing slash: the stem of the debug file names.
bool currentDirectory(std::string& out) {
    // Gives getcwd 260 bytes while the array keeps one more zero byte. A longer path fails, and
    // callers report TCS_RESULT_BUFFER_TOO_SMALL.
    char directory[261] = {};
    if (getcwd(directory, 260) == nullptr) return false;
    out = directory;
    if (out.empty() || out.back() != '/') out += '/';
    return true;
}

// The context owns debugFileName on the platform heap. If allocation fails the name stays null,
// and GetFingerprintAsync then passes a null name to the capture.
void setDebugName(AppContext* context, const std::string& name) {
    if (context->debugFileName != nullptr) palRealFree(context->debugFileName);
    context->debugFileName = static_cast<char*>(palRealMalloc(uint32_t(name.size() + 1)));
    if (context->debugFileName != nullptr) std::memcpy(context->debugFileName, name.c_str(), name.size() + 1);
}

void printResult(AppContext* context) {
    const uint32_t code = context->lastError.code;
    // Silent on success, on sensor removal and when result printing is off.
    if (!_PRINT_RESULTS_ || IsSensorRemovalError(int(code)) || code == 0) return;
    if (code == 1) {
        printf("Fingerprint operation canceled due to GetPrint request from another application.\n");
        return;
    }
    char text[512];
    printf("%s\n", tcsErrorToStringEx(text, sizeof text, context->lastError));
}

// One print from the group; the image becomes the caller's.
TcsResult capture(SensorGroup* group, GroupSensorEntry** outEntry, uint64_t* outImage) {
    GroupSensorEntry* entry = nullptr;
    TcsResult result = GroupGetFingerprint(&entry, kConsoleCaptureMs, group, 0);
    if (result != TCS_RESULT_OK) return result;
    if (entry == nullptr) return TCS_RESULT_ERROR;
    *outImage = GroupTakeImage(group, entry);
    if (*outImage == 0) return TCS_RESULT_ERROR;
    *outEntry = entry;
    if (_PRINT_MSG_) {
        printf("Fingerprint captured on sensor - %s.\n", entry->sensorId);
        printf("Fingerprint captured. Image size: %u x %u. IR quality: 0x%X.\n", tcsImageGetRows(*outImage),
               tcsImageGetColumns(*outImage), tcsImageGetQuality(*outImage));
    }
    return TCS_RESULT_OK;
}

bool openMatcher(AppContext* context) {
    // An open matcher is reused, and closeMatcher closes it at the end of the flow whoever opened
    // it.
    if (context->matcher != 0) return true;
    TcsResult result = tcsMatcherOpen(context->client, context->matcherType, &context->matcher);
    if (result != TCS_RESULT_OK) {
        context->matcher = 0;
        TFS_ERROR_REPORT(&context->lastError, result, "tcsMatcherOpen failed");
        return false;
    }
    return true;
}

// Keeps the first failure: with result TFS_RESULT_IMAGE_REJECTED and a failed close,
// IMAGE_REJECTED is returned; only an OK result is replaced by the close error.
TcsResult closeMatcher(AppContext* context, TcsResult result) {
    if (context->matcher == 0) return result;
    TcsResult closed = tcsMatcherClose(context->matcher);
    context->matcher = 0;
    if (closed != TCS_RESULT_OK) {
        TFS_ERROR_REPORT(&context->lastError, closed, "tcsMatcherClose failed");
        if (result == TCS_RESULT_OK) result = closed;
    }
    return result;
}

}  // namespace

extern "C" {

// Collects three accepted prints into gEnroller, has ChoosePrint turn them into
// context->workTemplate, and closes the matcher. The template outlives this call and is what
// Verify matches against.
TcsResult Enroll(SensorGroup* group) try {
    if (group == nullptr || group->context == nullptr) return TCS_RESULT_NULL_POINTER;
    AppContext* context = group->context;
    if (!openMatcher(context)) return context->lastError.code;
    std::string stem;
    if (!currentDirectory(stem)) {
        TFS_INFO(&context->lastError, TCS_RESULT_BUFFER_TOO_SMALL, "Can't get current directory\n");
        return closeMatcher(context, TCS_RESULT_BUFFER_TOO_SMALL);
    }
    context->capturePurpose = 1;
    // With a count of 3 this cannot fail, so its result is not checked.
    InitEnrollment(3, &context->lastError);
    // Starts as rejected so that running out of attempts is distinguished: after 15 rejected
    // swipes, complete is false and result still IMAGE_REJECTED, so the give-up message appears.
    TcsResult result = TFS_RESULT_IMAGE_REJECTED;
    bool complete = false;
    for (int attempt = 1; attempt <= kEnrollAttempts && !complete; ++attempt) {
        if (_PRINT_MSG_) printf("---------- Enroll ----------\n");
        setDebugName(context, stem + "fpEnroll" + std::to_string(attempt));
        GroupSensorEntry* entry = nullptr;
        uint64_t image = 0;
        TcsResult captured = capture(group, &entry, &image);
        // A capture failure ends enrollment with that code, which normally suppresses the give-up
        // message.
        if (captured != TCS_RESULT_OK) {
            printResult(context);
            result = captured;
            break;
        }
        uint32_t done = 0;
        if (AddEnrollmentPrint(image, &done, &context->lastError) == TCS_RESULT_OK) {
            tcsSensorLEDSetEvent(entry->sensor, kLedEnrollAccepted);
        } else {
            printResult(context);
            // Cleared after printing so that the final printResult does not repeat this rejection.
            clearAppLastError(&context->lastError);
            tcsSensorLEDSetEvent(entry->sensor, kLedEnrollRejected);
            // AddEnrollmentPrint did not keep the image, so it is released here.
            tcsHandleDestroy(image);
            if (attempt < kEnrollAttempts && _PRINT_MSG_) printf("Try one more time.\n");
            continue;
        }
        if (done == 0) continue;
        complete = true;
        if (_PRINT_MSG_) printf("---------- Choosing print for Enrollment ----------\n");
        // Any template from an earlier run is released before ChoosePrint writes a new handle.
        if (context->workTemplate != 0) tcsHandleDestroy(context->workTemplate);
        context->workTemplate = 0;
        int32_t index = -1;
        uint32_t score = 0;
        result = ChoosePrint(context->matcher, &context->workTemplate, &index, &score, &context->lastError);
        if (result == TCS_RESULT_OK && _PRINT_MSG_) {
            printf("Enrollment print %d chosen with a self-match score of %lu\n.", index, static_cast<unsigned long>(score));
        }
        printResult(context);
    }
    if (!complete && result == TFS_RESULT_IMAGE_REJECTED) {
        if (_PRINT_MSG_) printf("%s\n", kGiveUp);
        palSleep(2500);
    }
    // The enrolled images are released whether or not enrollment completed; only the chosen
    // template is kept.
    for (uint64_t& image : gEnroller.images) {
        if (image != 0) tcsHandleDestroy(image);
        image = 0;
    }
    return closeMatcher(context, result);
} catch (...) {
    // Nothing thrown inside may leave the library.
    return TCS_RESULT_OUT_OF_MEMORY;
}

// Up to five captures. The first one passing CheckPrint (mode 0, the group's flags) is matched
// against workTemplate, and the loop ends after that single match attempt.
TcsResult Verify(SensorGroup* group) try {
    if (group == nullptr || group->context == nullptr) return TCS_RESULT_NULL_POINTER;
    AppContext* context = group->context;
    if (!openMatcher(context)) return context->lastError.code;
    std::string stem;
    if (!currentDirectory(stem)) {
        TFS_INFO(&context->lastError, TCS_RESULT_BUFFER_TOO_SMALL, "Can't get current directory\n");
        return closeMatcher(context, TCS_RESULT_BUFFER_TOO_SMALL);
    }
    if (_PRINT_MSG_) printf("---------- Verify ----------\n");
    // Stays IMAGE_REJECTED if every capture fails CheckPrint.
    TcsResult result = TFS_RESULT_IMAGE_REJECTED;
    for (int attempt = 1; attempt <= kVerifyAttempts; ++attempt) {
        setDebugName(context, stem + "fpVerify" + std::to_string(attempt));
        GroupSensorEntry* entry = nullptr;
        uint64_t image = 0;
        TcsResult captured = capture(group, &entry, &image);
        if (captured != TCS_RESULT_OK) {
            printResult(context);
            result = captured;
            break;
        }
        if (CheckPrint(image, 0, &context->lastError, group->checkFlags) != TCS_RESULT_OK) {
            printResult(context);
            tcsHandleDestroy(image);
            tcsSensorLEDSetEvent(entry->sensor, kLedSwipeRejected);
            if (_PRINT_MSG_ && attempt < kVerifyAttempts) printf("Try one more time.\n");
            if (_PRINT_MSG_ && attempt == kVerifyAttempts) printf("%s\n", kGiveUp);
            continue;
        }
        uint64_t probe = 0;
        uint64_t match = 0;
        // result holds the matcher call's status, so a score below the threshold still returns
        // TCS_RESULT_OK; the outcome shows only in the message and LED.
        result = tcsMatcherExtractTemplate(context->matcher, image, &probe);
        if (result != TCS_RESULT_OK) {
            TFS_ERROR_REPORT(&context->lastError, result, "Failed to extract template from fingerprint image.");
        } else {
            result = tcsMatcherMatchTemplates(context->matcher, context->workTemplate, probe, &match);
            if (result != TCS_RESULT_OK) {
                TFS_ERROR_REPORT(&context->lastError, result, "Failed to match templates.");
            } else {
                const unsigned long score = tcsMatchResultsGetScore(match);
                if (score >= kConsoleThreshold) {
                    if (_PRINT_MSG_) printf("The fingerprints match. The match score is %lu.\n", score);
                    tcsSensorLEDSwipeAccepted(entry->sensor);
                } else {
                    if (_PRINT_MSG_) printf("The fingerprints don't match. The match score is %lu.\n", score);
                    tcsSensorLEDSetEvent(entry->sensor, kLedSwipeRejected);
                }
            }
        }
        printResult(context);
        // match and probe are released only when their calls produced them; the image is always
        // released.
        if (match != 0) tcsMatchResultsDestroyHandle(match);
        if (probe != 0) tcsHandleDestroy(probe);
        tcsHandleDestroy(image);
        break;
    }
    return closeMatcher(context, result);
} catch (...) {
    // Nothing thrown inside may leave the library.
    return TCS_RESULT_OUT_OF_MEMORY;
}

}  // extern "C"

namespace {

constexpr uint32_t kLedSwipeAccepted = 26;
// Matcher types above this value get their parameters read and written back before enroll and
// verify.
constexpr uint32_t kAdaptiveIds = 256;

// Reads parameters and writes each back: an adaptive matcher's settings pass through the client.
void refreshParameters(AppContext* context, std::initializer_list<uint32_t> ids) {
    for (uint32_t id : ids) {
        uint32_t value = 0;
        if (tcsGetParam(context->client, id, &value) == TCS_RESULT_OK) tcsSetParam(context->client, id, value);
    }
}

// Survives across HighLevelVerify calls so that, with checkFlags bit 2, debug names keep counting:
// three attempts in one call give fpVerify1 to 3, and the next call starts at fpVerify4.
uint32_t verifyCounter = 0;

}  // namespace

extern "C" {

// Builds the template inside the matcher, one accepted image at a time, until the matcher reports
// state 400. Unlike Enroll, it refuses to run when a matcher is already open.
TcsResult HighLevelEnroll(SensorGroup* group) try {
    if (group == nullptr || group->context == nullptr) return TCS_RESULT_NULL_POINTER;
    AppContext* context = group->context;
    if (context->matcher != 0) return TCS_RESULT_INVALID;
    if (!openMatcher(context)) return context->lastError.code;
    std::string stem;
    if (!currentDirectory(stem)) {
        TFS_INFO(&context->lastError, TCS_RESULT_BUFFER_TOO_SMALL, "Can't get current directory");
        return closeMatcher(context, TCS_RESULT_BUFFER_TOO_SMALL);
    }
    // Set before the refresh, so adaptive matcher types read parameter 6 back with this value and
    // write it again.
    tcsSetParam(context->client, 6, 4);
    if (context->matcherType > kAdaptiveIds) refreshParameters(context, {6, 12, 11});
    if (_PRINT_MSG_) {
        printf("---------- Enroll ----------\n");
        printf("Please swipe your finger as many time as you will be asked.\n");
    }
    context->capturePurpose = 1;
    context->enrollUpdate = 0;
    if (context->workTemplate != 0) tcsHandleDestroy(context->workTemplate);
    context->workTemplate = 0;
    uint32_t state = 401;
    TcsResult result = TCS_RESULT_OK;
    bool ended = false;
    // Matcher ID 2 skips the quality check, so poor stays false.
    const bool checksQuality = tcsMatcherGetID(context->matcher) != 2;
    for (int attempt = 1; attempt <= kEnrollAttempts && state != 400 && !ended; ++attempt) {
        setDebugName(context, stem + "fpEnroll" + std::to_string(attempt));
        GroupSensorEntry* entry = nullptr;
        uint64_t image = 0;
        result = capture(group, &entry, &image);
        if (result != TCS_RESULT_OK) {
            printResult(context);
            ended = true;
            break;
        }
        // Quality is judged first but applied only after CheckPrint: a print failing both is
        // reported as a CheckPrint rejection.
        bool poor = false;
        if (checksQuality) {
            uint32_t verdict = 0;
            result = tcsMatcherCheckImageQuality(context->matcher, image, &verdict);
            if (result != TCS_RESULT_OK) {
                TFS_ERROR_REPORT(&context->lastError, result, "tcsMatcherCheckImageQuality failed");
                printResult(context);
                tcsHandleDestroy(image);
                ended = true;
                break;
            }
            poor = verdict != 0;
            if (_PRINT_MSG_) printf(". Matcher quality: %s.\n", poor ? "Poor" : "Good");
        }
        if (CheckPrint(image, 1, &context->lastError, group->checkFlags) != TCS_RESULT_OK) {
            printResult(context);
            clearAppLastError(&context->lastError);
            if (_PRINT_MSG_ && attempt < kEnrollAttempts) printf("Try one more time.\n");
            tcsSensorLEDSetEvent(entry->sensor, kLedEnrollRejected);
        } else if (poor) {
            if (_PRINT_MSG_) printf("Poor quality fingerprint.\n");
            tcsSensorLEDSetEvent(entry->sensor, kLedEnrollRejected);
            // A poor print on the last attempt ends the loop with result still OK, which the tail
            // turns into PRINTS_TOO_DIFFERENT.
            if (attempt == kEnrollAttempts) ended = true;
            else if (_PRINT_MSG_) printf("Try one more time.\n");
        } else {
            tcsSensorLEDSetEvent(entry->sensor, kLedEnrollAccepted);
            // state is updated by the matcher. A failure that leaves it at 401 stops enrollment; a
            // failure in any other state lets the loop go on.
            TcsResult added = tcsMatcherAddImageToTemplate(context->matcher, image, &state, &context->workTemplate);
            if (added != TCS_RESULT_OK && state == 401) {
                TFS_INFO(&context->lastError, TFS_RESULT_PRINTS_TOO_DIFFERENT, "Fingerprints are too different.");
                printResult(context);
                result = TFS_RESULT_PRINTS_TOO_DIFFERENT;
                ended = true;
            }
        }
        // Each image is released after its attempt, whatever the outcome; the template keeps only
        // what the matcher took from it.
        tcsHandleDestroy(image);
    }
    // Three endings: attempts exhausted without state 400 gives the give-up message and
    // PRINTS_TOO_DIFFERENT. An early end with an OK result but no 400 also becomes
    // PRINTS_TOO_DIFFERENT. An early end with an error keeps that error.
    if (!ended && state != 400) {
        if (_PRINT_MSG_) printf("%s\n", kGiveUp);
        palSleep(2500);
        result = TFS_RESULT_PRINTS_TOO_DIFFERENT;
    } else if (ended && result == TCS_RESULT_OK && state != 400) {
        result = TFS_RESULT_PRINTS_TOO_DIFFERENT;
    }
    // Closes like closeMatcher, keeping an earlier failure over a close error.
    if (context->matcher == 0) return result;
    TcsResult closed = tcsMatcherClose(context->matcher);
    context->matcher = 0;
    if (closed != TCS_RESULT_OK) {
        TFS_ERROR_REPORT(&context->lastError, closed, "tcsMathcerClose failed");
        if (result == TCS_RESULT_OK) result = closed;
    }
    return result;
} catch (...) {
    // Nothing thrown inside may leave the library.
    return TCS_RESULT_OUT_OF_MEMORY;
}

// Matches the first capture that passes CheckPrint: either against context->handles through the
// extended call, or against workTemplate with the result kept in handles[3]. checkFlags bit 2
// skips all cleanup below, and bit 1 keeps workTemplate for later calls.
TcsResult HighLevelVerify(SensorGroup* group) try {
    if (group == nullptr || group->context == nullptr) return TCS_RESULT_NULL_POINTER;
    AppContext* context = group->context;
    if (!openMatcher(context)) return context->lastError.code;
    std::string stem;
    if (!currentDirectory(stem)) {
        TFS_INFO(&context->lastError, TCS_RESULT_BUFFER_TOO_SMALL, "Can't get current directory");
        return closeMatcher(context, TCS_RESULT_BUFFER_TOO_SMALL);
    }
    if (context->matcherType > kAdaptiveIds) refreshParameters(context, {9, 7, 8});
    if (_PRINT_MSG_) printf("---------- Verify ----------\n");
    const bool keepAll = (group->checkFlags & 2u) != 0;
    TcsResult result = TFS_RESULT_IMAGE_REJECTED;
    uint64_t image = 0;
    uint64_t results[2] = {};
    for (int attempt = 1; attempt <= kVerifyAttempts; ++attempt) {
        // Without bit 2, names restart at fpVerify1 each call and earlier debug files get
        // overwritten.
        const uint32_t number = keepAll ? ++verifyCounter : uint32_t(attempt);
        setDebugName(context, stem + "fpVerify" + std::to_string(number));
        GroupSensorEntry* entry = nullptr;
        result = capture(group, &entry, &image);
        if (result != TCS_RESULT_OK) {
            printResult(context);
            // Cleared so that the cleanup below has nothing to release for a failed capture.
            image = 0;
            break;
        }
        if (CheckPrint(image, 0, &context->lastError, group->checkFlags) != TCS_RESULT_OK) {
            printResult(context);
            tcsHandleDestroy(image);
            image = 0;
            result = TFS_RESULT_IMAGE_REJECTED;
            tcsSensorLEDSetEvent(entry->sensor, kLedSwipeRejected);
            if (_PRINT_MSG_ && attempt < kVerifyAttempts) printf("Try one more time.\n");
            if (_PRINT_MSG_ && attempt == kVerifyAttempts) printf("%s\n", kGiveUp);
            continue;
        }
        if (context->extendedMatch == 1) {
            // In and out: asks for two results, and scores print only when two come back.
            uint32_t wanted = 2;
            result = tcsMatcherMatchImageToTemplatesEx(context->matcher, image, context->handles, 2, &wanted, results);
            if (result != TCS_RESULT_OK) {
                TFS_ERROR_REPORT(&context->lastError, result, "tcsMatcherMatchImageToTemplatesEx failed");
            } else if (_PRINT_MSG_ && wanted == 2) {
                // Ordered by template index: indices 1 and 0 print results[1]'s score first.
                const bool inOrder = tcsMatchResultsGetIndex(results[0]) <= tcsMatchResultsGetIndex(results[1]);
                const uint64_t first = inOrder ? results[0] : results[1];
                const uint64_t second = inOrder ? results[1] : results[0];
                printf("Match scores are %d %d\n", int(tcsMatchResultsGetScore(first)),
                       int(tcsMatchResultsGetScore(second)));
            }
        } else {
            // Both template slots hold the same handle, and the single result handle goes into
            // handles[3].
            context->handles[0] = context->workTemplate;
            context->handles[1] = context->workTemplate;
            result = tcsMatcherMatchImageToTemplates(context->matcher, image, context->handles, 2, 2, &context->handles[3]);
            if (result != TCS_RESULT_OK) {
                TFS_ERROR_REPORT(&context->lastError, result, "tcsMatcherMatchImageToTemplates failed");
            } else {
                const uint64_t match = context->handles[3];
                // enrollUpdate is stored from every successful match, including a non-match.
                context->enrollUpdate = tcsMatchResultsGetEnrollUpdate(match);
                const unsigned long score = tcsMatchResultsGetScore(match);
                // Accepted only when the matcher's status is nonzero and the score reaches the
                // threshold; a high score with status 0 is a non-match.
                if (tcsMatchResultsGetStatus(match) != 0 && score >= kConsoleThreshold) {
                    if (_PRINT_MSG_) printf("The fingerprints match. The match score is %lu.\n", score);
                    tcsSensorLEDSetEvent(entry->sensor, kLedSwipeAccepted);
                } else {
                    if (_PRINT_MSG_) printf("The fingerprints don't match. The match score is %lu.\n", score);
                    if (tcsSensorLEDSetEvent(entry->sensor, kLedSwipeRejected) != TCS_RESULT_OK && entry->removed != 0) {
                        result = 1007;
                    }
                }
            }
        }
        printResult(context);
        // Only one match attempt per call; the remaining attempts are left unused.
        break;
    }
    // With bit 2 set, control returns here: the matcher stays open and handles[3] keeps its
    // result, and openMatcher reuses that matcher on the next call.
    if (keepAll) return result;
    if (image != 0) tcsHandleDestroy(image);
    for (uint64_t handle : results) {
        if (handle != 0) tcsMatchResultsDestroyHandle(handle);
    }
    // Cleared so that a later call does not release the same results handle again.
    if (context->handles[3] != 0) tcsMatchResultsDestroyHandle(context->handles[3]);
    context->handles[3] = 0;
    // Without bit 1, workTemplate is released, and slots 0 and 1 are cleared too because they held
    // that same handle.
    if ((group->checkFlags & 1u) == 0) {
        if (context->workTemplate != 0) tcsHandleDestroy(context->workTemplate);
        context->workTemplate = 0;
        context->handles[0] = context->handles[1] = 0;
    }
    return closeMatcher(context, result);
} catch (...) {
    // Nothing thrown inside may leave the library.
    return TCS_RESULT_OUT_OF_MEMORY;
}

}  // extern "C"
