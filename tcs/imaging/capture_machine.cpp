// The capture machine of family 1 and 2 sensors: one get-fingerprint item from the first sensor
// command to the delivered image, with its fingerprint-buffer lists, data callback, wake-on-event
// poll and the reconstructor's user callback.
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "tcs/imaging/ids_internal.h"
#include "tcs/sensorctl/engine/scs_internal.h"
#include "tcs/sensorctl/init/device_accessors.h"
#include "tcs/sensorctl/protocol/device_properties.h"
#include "tcs/sensorctl/secure/fp_signing.h"
#include "tcs/sensorctl/init/housekeeping.h"
#include "tcs/sensorctl/init/led.h"
#include "tcs/sensorctl/protocol/patch_loader.h"
#include "tcs/sensorctl/protocol/print_defaults.h"
#include "tcs/sensorctl/protocol/sensor_commands.h"
#include "tcs/sensorctl/protocol/sensor_properties.h"

#include <cstring>

namespace {

// Settings section read through settingLong for the finger poll period and the wake-on-event
// ratchet settings.
constexpr const char* kTfs530Section = "SOFTWARE\\Tovantic\\tfs530";
// Settings section read for the get-print patch kind and for whether the last LED event is shown
// again.
constexpr const char* kLedSection = "SOFTWARE\\Tovantic\\LED";
// A status at which the machine returns at once, before it even checks the item.
constexpr TcsResult kIgnoredStatus = 10001;
// A data-callback status that reports a finger rather than data. Only capture mode 2 acts on it;
// in every mode the callback returns without queueing anything.
constexpr TcsResult kFingerPresentNotice = 90;
// Finger-state reply value, carried in the reply's pointer argument, that means a finger is on the
// sensor. Any other value is taken as no finger.
constexpr uint32_t kFingerPresent = 3;
// The dataTimeLimit value under which the reading state skips its time check. The first data
// callback replaces it with kDataLimitMs.
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
// Both bits must be set in the reconstructor's quality word (GetInfo item 1) for an attempt to be
// retried.
constexpr uint32_t kQualityRetry = 0x80200000u;
// A bit of the delivered image's quality that sends the capture to recalibration instead of
// straight to delivery.
constexpr uint32_t kQualityNeedsCalibration = 0x400000u;
// A subsystem start-up mode bit that skips recalibration even when the image asks for it.
constexpr uint32_t kStartNoRecalibration = 0x04000000u;
// Flags for scsSensorGetFingerprint. The first read of an item uses the first set, and every later
// one uses the other once laterCapture is set.
constexpr uint32_t kFirstFlags = 0x409D, kLaterFlags = 0x408D;
// The same pair for a buffered mode 2 capture. Each differs from its unbuffered counterpart by the
// single bit 0x100 (0x419D − 0x409D).
constexpr uint32_t kBufferedFirstFlags = 0x419D, kBufferedLaterFlags = 0x418D;
// Print-configuration item read in sArea to get the line length of the sensor's data.
constexpr uint32_t kLineLengthItem = 8;
// How long sStopWait and sAbortWait wait after aborting the sensor for its end of data, before
// going on without it.
constexpr uint32_t kStopWaitMs = 100;
// Timeout put on the item when the finger-state request of capture mode 4 is queued.
constexpr uint32_t kFingerWaitMs = 250;
// Bound on reading, counted from the first data (or the finger detection) and used both for
// reposting empty reads and in sReading.
constexpr uint32_t kDataLimitMs = 2000;
// How long sSuspendWait waits for a mode 2 finger event after selective suspend is enabled.
constexpr uint32_t kSuspendWaitMs = 23;
// Timeout of the calibration work item queued by sRecalibrate.
constexpr uint32_t kCalibrationTimeoutMs = 15000;

// Machine states, held in the item's state. The values matter: beforeTheSwipeEnds compares against
// sReading, and sSuspendWait is numbered last although it runs between sStartReading and sOpen.
enum : uint32_t {
    sStart = 0, sArea = 1, sBaseline = 2, sAttempt = 3, sPatch = 4, sPost = 5, sFingerChoice = 6, sLed = 7,
    sLedReply = 8, sStartReading = 9, sOpen = 10, sFingerPoll = 11, sFingerWait = 12, sReading = 13, sStop = 14,
    sStopWait = 15, sBuffered = 16, sWoe = 17, sWoeReply = 18, sBeforeReconstruct = 19, sReconstruct = 20,
    sRunPatch = 21, sAfter = 22, sRecalibrate = 23, sRecalWoe = 24, sRecalWoeReply = 25, sRecalBaseline = 26,
    sDeliver = 27, sLedRetry = 28, sAbort = 29, sAbortWait = 30, sAbortWoe = 31, sAbortWoeReply = 32,
    sAbortRunPatch = 33, sFail = 34, sSuspendWait = 35,
};

// The value starts as the fallback, so a read that leaves it unwritten still yields the fallback.
// The call's own result is ignored.
uint32_t settingLong(const char* section, const char* key, uint32_t fallback) {
    uint32_t value = fallback;
    palGetPersistentDataLongValue(section, key, fallback, &value);
    return value;
}

// The all-ones pointer is the marker configurationOf uses for "no configuration", where a null
// pointer is not used.
bool isAllOnes(const PrintConfiguration* config) {
    return config == reinterpret_cast<const PrintConfiguration*>(~uintptr_t(0));
}

// Uses the context's own configuration unless it is null or the marker. Otherwise it asks sensor
// control for the default. A failed or null answer yields the marker, which the sensor calls then
// receive as is.
PrintConfiguration* configurationOf(GetPrintContext* c) {
    if (c->printConfig != nullptr && !isAllOnes(c->printConfig)) return c->printConfig;
    PrintConfiguration* config = nullptr;
    if (scsSensorGetDefaultPrintConfiguration(c->sensor->scsSensor, &config) != TCS_RESULT_OK || config == nullptr) {
        return reinterpret_cast<PrintConfiguration*>(~uintptr_t(0));
    }
    return config;
}

// Null when the client or its subsystem is missing. The callers check for null before using the
// work list.
ScsSubsystem* sensorControlOf(IdsSensor* sensor) {
    return sensor->client != nullptr && sensor->client->subsystem != nullptr ? sensor->client->subsystem->sensorControl
                                                                             : nullptr;
}

void wake(IdsSensor* sensor) { idsSensorSignalWorkToDo(sensor); }

// The state is preset to 0, so a failed query reads as 0. The data path compares the result with 1
// to decide whether buffers may be posted again.
uint32_t captureStateOf(ScsSensor* control) {
    uint32_t state = 0;
    scsSensorGetState(control, &state);
    return state;
}

// True only when the call returns exactly 1, not for any other non-zero value.
bool selectiveSuspend(IdsSensor* sensor) { return scsIsSelectiveSuspendEnabled(sensor->scsSensor) == 1; }

// Sensor control calls its completions with (object, status, context): the machine is re-entered
// with the reply as its first argument.
TcsResult machineReply(void* object, TcsResult status, void* item) {
    return idsWITSensorGetHarlokFingerprint(object, status, static_cast<WorkItem*>(item));
}

// Detection and removal alternate on fingerDetected, so each is raised only on a change. For
// example, detected, detected, removed gives two callbacks. Swipe-now is raised once while
// waitingForFinger is set; this file never clears that flag. Any other id always reaches the
// callback.
void raiseOnce(GetPrintContext* c, uint32_t id) {
    if (id == IDS_EVENT_FINGER_DETECTED) {
        if (c->fingerDetected) return;
        c->fingerDetected = 1;
    } else if (id == IDS_EVENT_FINGER_REMOVED) {
        if (!c->fingerDetected) return;
        c->fingerDetected = 0;
    } else if (id == IDS_EVENT_SWIPE_NOW) {
        if (c->waitingForFinger) return;
        c->waitingForFinger = 1;
    }
    idsSensorEventPerformCallback(c, id, nullptr, 0);
}

// Clearing the pointer and size after freeing lets sArea, sDeliver and sFail each call this in
// turn without freeing the same area through the sensor twice.
void freeArea(IdsSensor* sensor) {
    palRealFree(sensor->area);
    sensor->area = nullptr;
    sensor->areaSize = 0;
}

// Close is called only when there is both a handle and a reconstructor, but the handle is cleared
// either way, so a second call does nothing.
void closeHandle(GetPrintContext* c) {
    if (c->handle != nullptr && c->sensor->reconstructor != nullptr) c->sensor->reconstructor->Close(c->handle);
    c->handle = nullptr;
}

// Queues a finger-state request on sensor control's work list. The reply goes to the machine
// unless woePoll passes its own. The saved sequence number is what cancelFingerState later
// cancels.
TcsResult queueFingerState(GetPrintContext* c, WorkItem* item, ScsCallback reply = machineReply) {
    ScsSubsystem* control = sensorControlOf(c->sensor);
    if (control == nullptr) return TCS_RESULT_NULL_POINTER;
    auto* poll = reinterpret_cast<ScsFingerStatePoll*>(&c->fingerRequest);
    // The poll is built in place inside the context's fingerRequest storage, so that storage must
    // be at least as large as the poll.
    static_assert(sizeof(FingerStateRequest) >= sizeof(ScsFingerStatePoll));
    poll->sensor = c->sensor->scsSensor;
    // A poll period of 0 falls back to a 50 ms interval.
    poll->pollIntervalMs = c->sensor->pollPeriod != 0 ? c->sensor->pollPeriod : 50;
    poll->mode = c->captureMode;
    poll->firstReportPending = 1;
    const TcsResult r = palWorkItemEnqueue(&control->workList, scsWitIdGetFingerState, 0, poll,
                                           uint64_t(uintptr_t(reply)), uint64_t(uintptr_t(item)), 1,
                                           &c->fingerSequence);
    // Records whether a request is outstanding. Replies that end the request clear it again, so
    // that a cancel is only sent for a live request.
    c->fingerQueued = r == TCS_RESULT_OK;
    return r;
}

// Cancels only a request known to be queued. The flag is cleared in both cases, so repeated calls
// are harmless.
void cancelFingerState(GetPrintContext* c) {
    ScsSubsystem* control = sensorControlOf(c->sensor);
    if (control != nullptr && c->fingerQueued) palWorkItemCancel(&control->workList, 1, 1, c->fingerSequence);
    c->fingerQueued = 0;
}

// --- The LED during a capture ------------------------------------------------------------------------
// The LED state belongs to sensor control; the capture reads and writes its part under its lock.

template <class Edit>
void withLed(ScsSensor* control, Edit edit) {
    // The capture-less lambda converts to a plain function pointer. The edit object itself travels
    // through the void* context and runs on the state under sensor control's lock.
    scsSensorLEDWithState(control, [](ScsLedState* state, void* e) { (*static_cast<Edit*>(e))(*state); }, &edit);
}

// Whole seconds since a tick, to the nearest (a remainder of 501 ms or more rounds up).
int64_t roundedSecondsSince(uint32_t tick) {
    // Unsigned subtraction keeps the elapsed time right across a tick-count wrap. For example,
    // 2501 ms gives 2 + 1 = 3 seconds, and 2500 ms gives 2.
    const uint32_t elapsed = palGetTickCount() - tick;
    return elapsed / 1000 + (elapsed % 1000 >= 501 ? 1 : 0);
}

// Can go negative once the shown-again event has run out; callers test it against < 1.
int64_t secondsLeftOfPrevious(const ScsLedState& led) {
    return int64_t(led.secondsLeft) - roundedSecondsSince(led.lastSendTick);
}

// Events that may be shown again: those from ready through swipe-rejected, plus the indicator.
bool shownAgain(uint32_t event) {
    return (event >= SCS_LED_READY && event <= SCS_LED_SWIPE_REJECTED) || event == SCS_LED_INDICATOR;
}

// Something the LED should show now rather than wait for the finger: an override, the ready pattern,
// or the end of the event shown again.
bool ledWantsTheSensor(const ScsLedState& led) {
    // An override not yet taken, one for this capture, an active pattern with no shown-again
    // event, or a shown-again event with under a second left. Any one of them makes the finger
    // wait give up the sensor.
    return led.changed != 0 || led.changeForCapture != 0 || (led.patternActive != 0 && led.previousPending == 0) ||
           (led.previousPending != 0 && secondsLeftOfPrevious(led) < 1);
}

// Chooses the pattern of the next LED command: the override, else the last event again for the
// seconds it has left, else the default event. False when there is nothing to show.
bool chooseLedPattern(ScsLedState& led, bool showPrevious) {
    // From here on a change is this attempt's to show; one the owner has sent already is shown
    // again as the last event.
    led.changeForCapture = 0;
    // The override always takes the indicator slot. It plays as idle when the current event is
    // idle, and as the indicator otherwise.
    if (led.changed != 0) {
        led.current = led.slots[SCS_LED_INDICATOR_SLOT];
        led.playingEvent = led.currentEvent == SCS_LED_IDLE ? SCS_LED_IDLE : SCS_LED_INDICATOR;
        return true;
    }
    // Example: an event sent for 5 s, 2.6 s ago, rounds to 3 s elapsed, leaving 2. It is sent
    // again for 2 s, and secondsLeft becomes 2. With under 1 s left it falls through to the
    // default event.
    if (showPrevious && shownAgain(led.lastSentEvent)) {
        const int64_t left = int64_t(led.lastSentDuration) - roundedSecondsSince(led.lastSendTick);
        led.previousPending = left >= 1 ? 1 : 0;
        if (led.previousPending) {
            // The send restarts its tick: the event runs out when it would have.
            led.secondsLeft = uint32_t(left);
            led.current = led.lastSent;
            led.current.duration = uint32_t(left);
            led.playingEvent = led.lastSentEvent;
            return true;
        }
    }
    // With no active pattern and nothing to show again, no LED command is sent and the machine
    // goes straight to reading.
    if (led.patternActive == 0) return false;
    // A negative slot leaves the current pattern unchanged but still plays the current event.
    const int32_t slot = scsLedSlotOf(led.currentEvent);
    if (slot >= 0) led.current = led.slots[slot];
    led.playingEvent = led.currentEvent;
    return true;
}

// Clears everything that makes the last event shown again: the pending flag, the event and its
// remaining seconds.
void forgetPrevious(ScsLedState& led) {
    led.previousPending = 0;
    led.lastSentEvent = 0;
    led.secondsLeft = 0;
}

// The LED reply re-enters the machine with a null argument. sLedReply ignores its status.
TcsResult machineLedReply(ScsReplyView*, TcsResult status, void* item) {
    return idsWITSensorGetHarlokFingerprint(nullptr, status, static_cast<WorkItem*>(item));
}

// The wake-on-event set-up runs directly on the service thread.
TcsResult woeSetup(GetPrintContext* c, uint32_t argument) {
    // The argument is 0 for the initial set-up from woePoll and 1 for the set-up redone after a
    // capture or a recalibration.
    ScsWoeSetupContext setup{c->sensor->scsSensor, argument};
    return scsSensorHarlokWOESetup(sensorControlOf(c->sensor), &setup);
}

// Counts retried attempts in six 10-second slots that cover a minute. When the current slot
// reaches threshold1, or all six together reach threshold2, it raises a sensor threshold delta.
// Only capture modes 2 and 4 count.
void ratchet(GetPrintContext* c) {
    WoeRatchet* w = c->woe;
    IdsSensor* sensor = c->sensor;
    if (w == nullptr || (c->captureMode != 2 && c->captureMode != 4)) return;
    const uint32_t now = palGetTickCount();
    // After a minute or more since the slot base, all counts are stale, and the window restarts at
    // the current slot.
    if (now - w->slotBase >= 60000) {
        w->slotBase = now;
        w->slotIndex = 0;
        std::memset(w->slots, 0, sizeof w->slots);
    } else {
        // Moves ahead one slot per whole 10 s, zeroing each slot it enters. For example, 25 s
        // after the base it moves two slots, and the base moves on by 20000.
        while (now - w->slotBase > 9999) {
            w->slotIndex = (w->slotIndex + 1) % 6;
            w->slots[w->slotIndex] = 0;
            w->slotBase += 10000;
        }
    }
    ++w->slots[w->slotIndex];
    uint32_t sum = 0;
    for (uint32_t s : w->slots) sum += s;
    // With defaults 2 and 3: a second retry in the same 10 s triggers, and so does a third spread
    // over the minute. When disabled it only counts.
    if (!w->enabled || (w->slots[w->slotIndex] < w->threshold1 && sum < w->threshold2)) return;
    ScsSensor* control = sensor->scsSensor;
    // Mode 4 raises the motion threshold delta by 25 (RSA-secured) or 50 steps, and only while the
    // delta is still below 100 or 250.
    if (c->captureMode != 2) {
        const bool rsa = scsSensorIsRSASecured(control) == 1;
        const uint32_t step = rsa ? 25 : 50, limit = rsa ? 100 : 250;
        uint32_t delta = 0;
        if (scsSensorGetMotionParamThresholdDelta(control, &delta) == TCS_RESULT_OK && delta < limit) {
            scsSensorSetMotionParamThresholdDelta(control, delta + step);
        }
    } else {
        // Mode 2 raises the wake-on-event threshold delta by the ratchet's step while threshold
        // plus delta is under its limit. When WOENF is enabled it raises it without that bound.
        uint32_t threshold = 0, delta = 0;
        scsSensorGetWoeThreshold(control, &threshold);
        scsSensorGetWoeThresholdDelta(control, &delta);
        if (threshold + delta < w->limit || scsIsWOENFEnabled(control) == 1) {
            scsSensorSetWoeThresholdDelta(control, delta + w->step);
        }
    }
}

// Builds the ratchet only for sensors with wake-on-event support. On a failed allocation, or a
// failed reset of either delta, c->woe stays null, and mode 3 then reads without the wake-on-event
// poll.
void makeRatchet(GetPrintContext* c) {
    ScsSensor* control = c->sensor->scsSensor;
    uint32_t supported = 0;
    if (scsIsWoeSupported(control, &supported) != TCS_RESULT_OK || supported == 0) return;
    auto* w = static_cast<WoeRatchet*>(palRealMalloc(sizeof(WoeRatchet)));
    if (w == nullptr) return;
    std::memset(w, 0, sizeof *w);
    w->slotBase = palGetTickCount();
    w->enabled = settingLong(kTfs530Section, "woeRatchetingEnable", 1);
    w->threshold1 = settingLong(kTfs530Section, "woeRatchetingThreshold1", 2);
    w->threshold2 = settingLong(kTfs530Section, "woeRatchetingThreshold2", 3);
    w->step = 1;
    w->limit = settingLong(kTfs530Section, "woeRatchetingLimit", 16);
    // Alternate wake-on-event reads its own step key, and its limit default rises to 1024 under
    // the same limit key.
    if (scsIsAlternateWOEEnabled(control) == 1) {
        w->step = settingLong(kTfs530Section, "wovarRatchetingStep", 16);
        w->limit = settingLong(kTfs530Section, "woeRatchetingLimit", 1024);
    }
    // Both deltas start from 0 for this capture when ratcheting is enabled. Either reset failing
    // discards the ratchet.
    if (w->enabled && (scsSensorSetWoeThresholdDelta(control, 0) != TCS_RESULT_OK ||
                       scsSensorSetMotionParamThresholdDelta(control, 0) != TCS_RESULT_OK)) {
        palRealFree(w);
        return;
    }
    c->woe = w;
}

// The poll's own finger-state requests answer to the poll, which wakes the machine.
TcsResult woeReply(void* object, TcsResult status, void* item) {
    return idsSensorWOEFingerprintPoll(object, status, static_cast<WorkItem*>(item));
}

// The wake-on-event poll of capture mode 3: 0 on progress, 501 as an abort ends it, 54 once it failed.
TcsResult woePoll(void* reply, TcsResult status, WorkItem* item, bool visit) {
    auto* c = static_cast<GetPrintContext*>(item->object);
    WoeRatchet* w = c->woe;
    // Poll states: 0 sets up, 5 queues the finger-state request on a visit, 6 waits for it, 7 has
    // a finger, and 8 has failed. State 8 reaches the default branch and returns an error.
    switch (w->pollState) {
        case 0:
            // A successful set-up sets fingerEvent, so that the machine raises swipe-now once.
            w->pollState = woeSetup(c, 0) == TCS_RESULT_OK ? 5 : 8;
            if (w->pollState == 5) w->fingerEvent = 1;
            // From here until the finger is seen, an abort seen on a visit jumps to sFail rather
            // than stopping a reading sensor.
            c->fallback = sFail;
            return TCS_RESULT_OK;
        case 5:
            // Replies that arrive before the request is queued are ignored. Only a visit queues
            // it.
            if (!visit) return TCS_RESULT_OK;
            w->pollState = queueFingerState(c, item, woeReply) == TCS_RESULT_OK ? 6 : 8;
            return TCS_RESULT_OK;
        case 6:
            // A visit during the wait checks for an abort: it cancels the request and returns the
            // abort status, which sFingerChoice turns into sAbort. Otherwise the item goes back to
            // waiting.
            if (visit) {
                if (c->abort) {
                    cancelFingerState(c);
                    c->abort = 0;
                    w->pollState = 8;
                    return IDS_RESULT_ABORTED;
                }
                idsRunStatus(item) = kWaiting;
                return TCS_RESULT_OK;
            }
            // A failing reply ends the poll. A present finger completes the request, so
            // fingerQueued is cleared. No finger raises removal and stays in state 6 for the next
            // report.
            if (status != TCS_RESULT_OK) {
                w->pollState = 8;
            } else if (uint32_t(uintptr_t(reply)) == kFingerPresent) {
                c->fingerQueued = 0;
                raiseOnce(c, IDS_EVENT_FINGER_DETECTED);
                w->pollState = 7;
            } else {
                raiseOnce(c, IDS_EVENT_FINGER_REMOVED);
            }
            // Wakes the service thread so the machine's next visit sees the new poll state.
            wake(c->sensor);
            return TCS_RESULT_OK;
        case 7: return TCS_RESULT_OK;
        default: return TCS_RESULT_ERROR;
    }
}

// States in which the sensor reads and the swipe may still come: up to reading itself, and the
// wake-on-event capture's wait for the link to sleep (numbered last, it sits between 9 and 10). A
// buffer that found nothing in that wait was neither posted again nor ended the capture: lost.
bool beforeTheSwipeEnds(uint32_t state) { return state <= sReading || state == sSuspendWait; }

// Takes the buffer lock so the check does not race the data callback's queueing.
bool hasFilledBuffer(GetPrintContext* c) {
    palCriticalSectionAcquire(c->bufferLock);
    const bool filled = !palListIsEmpty(&c->filledList);
    palCriticalSectionRelease(c->bufferLock);
    return filled;
}

// Drops only the reference taken in sStartReading. The reconstructor's opened event holds its own,
// so the lists survive when both exist.
void dropEarlyBufferLists(GetPrintContext* c) {
    if (c->earlyBufferLists) idsFPBufferDestroyList(c);
    c->earlyBufferLists = 0;
}

// Last buffer of a swipe: a short transfer, or a full one whose last line carries the sensor's
// end mark (bytes 1, 1 followed by 0 or 4).
bool endMarkInLastLine(const uint8_t* data, uint32_t length, uint32_t lineLength) {
    // Only the last lineLength bytes are searched. For example, with lineLength 4 and length 10 it
    // looks at i = 6 and 7 (i + 2 < 10).
    if (lineLength == 0 || length < 3) return false;
    const uint32_t from = length > lineLength ? length - lineLength : 0;
    for (uint32_t i = from; i + 2 < length; ++i) {
        if (data[i] == 1 && data[i + 1] == 1 && (data[i + 2] == 0 || data[i + 2] == 4)) return true;
    }
    return false;
}

// Where the third occurrence of the pair 1, 254 begins (before the last byte when there is none).
uint32_t bufferedSplit(const uint8_t* data, uint32_t length) {
    // Example: pairs starting at 0, 5 and 9 give 9. With fewer than three, it returns length − 1,
    // and 0 for empty data.
    uint32_t seen = 0;
    for (uint32_t i = 0; i + 1 < length; ++i) {
        if (data[i] == 1 && data[i + 1] == 254 && ++seen == 3) return i;
    }
    return length > 0 ? length - 1 : 0;
}

}  // namespace

// The wake-on-event poll as its own entry: a visit with status 209, a reply with its status.
TcsResult idsSensorWOEFingerprintPoll(void* reply, TcsResult status, WorkItem* item) {
    // Checks the item and its context, and requires a ratchet, because woePoll reads c->woe
    // without checking it. A service status marks the call as a visit.
    if (item == nullptr || item->object == nullptr) return TCS_RESULT_NULL_POINTER;
    if (static_cast<GetPrintContext*>(item->object)->woe == nullptr) return TCS_RESULT_ERROR;
    return woePoll(reply, status, item, status == TCS_RESULT_SERVICE);
}

// --- Fingerprint buffers ----------------------------------------------------------------------------

TcsResult idsFPBufferCreateList(GetPrintContext* c) {
    // The lists are reference counted. Only the first reference allocates bufferCount nodes of
    // chunkSize, and later calls just count. A lock failure returns without counting.
    if (c == nullptr) return TCS_RESULT_BAD_PARAM;
    IdsSensor* sensor = c->sensor;
    if (sensor->bufferCount == 0 || sensor->chunkSize == 0) return TCS_RESULT_BAD_PARAM;
    if (palCriticalSectionAcquire(c->bufferLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    TcsResult r = TCS_RESULT_OK;
    if (c->bufferRefs++ == 0) {
        for (uint32_t i = 0; i < sensor->bufferCount; ++i) {
            auto* node = static_cast<FpBufferNode*>(palRealMalloc(sizeof(FpBufferNode)));
            if (node == nullptr) {
                r = TCS_RESULT_INVALID;
                break;
            }
            std::memset(node, 0, sizeof *node);
            node->size = sensor->chunkSize;
            palListInsertTail(&c->freeList, &node->links);
        }
    }
    palCriticalSectionRelease(c->bufferLock);
    // On a failed allocation the count is forced to 1, so that the destroy below frees the nodes
    // already made and leaves the count at 0.
    if (r != TCS_RESULT_OK) {
        c->bufferRefs = 1;
        idsFPBufferDestroyList(c);
    }
    return r;
}

TcsResult idsFPBufferDestroyList(GetPrintContext* c) {
    if (c == nullptr) return TCS_RESULT_BAD_PARAM;
    if (palCriticalSectionAcquire(c->bufferLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    // Decrements only above zero. The last reference frees every node on both lists. The nodes'
    // data pointers point into the sensor's area and are not freed here.
    if (c->bufferRefs > 0 && --c->bufferRefs == 0) {
        for (PalListEntry* list : {&c->freeList, &c->filledList}) {
            while (!palListIsEmpty(list)) {
                PalListEntry* e = list->next;
                palListRemove(e);
                palRealFree(PAL_LIST_RECORD(e, FpBufferNode, links));
            }
        }
    }
    palCriticalSectionRelease(c->bufferLock);
    return TCS_RESULT_OK;
}

// Moves one free node to the filled list, recording the data pointer, length and last flag. When
// no node is free the delivery is not recorded, but the service thread is still woken.
TcsResult idsFPBufferQueue(WorkItem* item, uint32_t length, uint8_t* data, uint32_t last) {
    if (item == nullptr || item->object == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* c = static_cast<GetPrintContext*>(item->object);
    if (palCriticalSectionAcquire(c->bufferLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    if (c->bufferRefs == 0) {
        palCriticalSectionRelease(c->bufferLock);
        return TCS_RESULT_BAD_PARAM;
    }
    if (!palListIsEmpty(&c->freeList)) {
        PalListEntry* e = c->freeList.next;
        palListRemove(e);
        auto* node = PAL_LIST_RECORD(e, FpBufferNode, links);
        node->filled = length;
        node->data = data;
        node->last = last;
        palListInsertTail(&c->filledList, e);
    }
    palCriticalSectionRelease(c->bufferLock);
    wake(c->sensor);
    return TCS_RESULT_OK;
}

// Takes at most one filled buffer per call. An empty list returns OK with outLast 0. The node
// always goes back to the free list, and outLast is set only once that is done.
TcsResult idsFPBufferProcess(WorkItem* item, uint32_t* outLast) {
    if (outLast != nullptr) *outLast = 0;
    if (item == nullptr || item->object == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* c = static_cast<GetPrintContext*>(item->object);
    IdsSensor* sensor = c->sensor;
    if (palCriticalSectionAcquire(c->bufferLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    FpBufferNode* node = nullptr;
    if (!palListIsEmpty(&c->filledList)) {
        PalListEntry* e = c->filledList.next;
        palListRemove(e);
        node = PAL_LIST_RECORD(e, FpBufferNode, links);
    }
    palCriticalSectionRelease(c->bufferLock);
    if (node == nullptr) return TCS_RESULT_OK;
    TcsResult r = TCS_RESULT_OK;
    IrDliBuffer buffer{node->data, node->filled, node->last};
    // Without an open handle the buffer is consumed without feeding anything.
    if (c->handle != nullptr) r = sensor->reconstructor->Data(c->handle, &buffer);
    // Read back after Data, so whether this buffer ends the swipe is what the buffer's done field
    // holds once the reconstructor has seen it.
    const uint32_t last = buffer.done;
    if (last != 1) {
        // Reposts only while sensor control reports state 1 and the sensor did not mark this
        // buffer last. In mode 0 the allowance also limits it. Example: remaining 100 with 256
        // filled floors at 0, and from then on nothing is posted.
        bool post = captureStateOf(sensor->scsSensor) == 1 && !node->last;
        if (sensor->allowanceTotal > 0) {
            if (sensor->allowanceRemaining < 1) post = false;
            sensor->allowanceRemaining = sensor->allowanceRemaining < int32_t(node->filled)
                                             ? 0
                                             : sensor->allowanceRemaining - int32_t(node->filled);
        }
        if (post) {
            // The same memory is posted again at full chunk size, with the context's data callback
            // set in sOpen.
            scsSensorPostFingerprintBufferEx(sensor->scsSensor, node->data, sensor->chunkSize, 0, c->dataCallback,
                                             item);
        }
    } else {
        // The swipe has ended: wakes the machine so that sReading sees outLast 1.
        wake(sensor);
    }
    palCriticalSectionAcquire(c->bufferLock);
    // The node is zeroed before it returns to the free list, so a stale data pointer or last flag
    // cannot carry over to the next delivery.
    std::memset(node, 0, sizeof *node);
    node->size = sensor->chunkSize;
    palListInsertTail(&c->freeList, &node->links);
    palCriticalSectionRelease(c->bufferLock);
    if (outLast != nullptr) *outLast = last;
    return r;
}

// --- Sensor data -----------------------------------------------------------------------------------

TcsResult idsHarlokFingerprintCallback(void* itemArgument, TcsResult status, uint8_t* data, uint32_t length, void*) {
    auto* item = static_cast<WorkItem*>(itemArgument);
    if (item == nullptr || item->object == nullptr) return TCS_RESULT_OK;
    auto* c = static_cast<GetPrintContext*>(item->object);
    IdsSensor* sensor = c->sensor;
    ScsSensor* control = sensor->scsSensor;
    // Finger notices carry no data. In mode 2 the first one raises detection and lets sSuspendWait
    // go on.
    if (status == kFingerPresentNotice) {
        if (c->captureMode == 2) {
            raiseOnce(c, IDS_EVENT_FINGER_DETECTED);
            c->fingerEventSeen = 1;
            // When a finger was awaited and no data has come yet, the 2 s bound on empty reads
            // starts from the detection rather than from the start of reading.
            if (c->fingerAwaited && sensor->dataCallbacks == 0) c->firstDataTick = palGetTickCount();
            c->fingerAwaited = 0;
        }
        return TCS_RESULT_OK;
    }
    // Every condition must hold and the repost itself must succeed. Otherwise the status falls
    // through to the failure handling below.
    if (status == TCS_RESULT_SENSOR_NOT_FOUND && length == 0 && data != nullptr && sensor->dataCallbacks == 0 &&
        !c->endOfData && beforeTheSwipeEnds(idsItemState(item)) && captureStateOf(control) == 1 &&
        (c->fingerAwaited || palGetTickCount() - c->firstDataTick <= kDataLimitMs) &&
        scsSensorPostFingerprintBufferEx(control, data, sensor->chunkSize, 0, idsHarlokFingerprintCallback, item) ==
            TCS_RESULT_OK) {
        // Reads that found nothing before the first data: the user has not swiped yet, and the
        // buffer waits again. Until a finger is detected the person may take as long as the caller
        // waits (bounded from the start of reading, a person who swiped two seconds after the
        // prompt was never captured); from the detection, or the start of reading where no finger is
        // awaited, only as long as the data time limit: posted again without a bound, a sensor that
        // was reset or sends nothing more kept the capture, and the flow waiting on it, alive for
        // ever; past the bound the capture ends as an abort.
        return TCS_RESULT_OK;
    }
    // Any other failing status, including an empty read that could not be posted again, aborts the
    // capture while it is still reading.
    if (status != TCS_RESULT_OK) {
        // Once the sensor has ended the data, the buffers still posted behind it fail as the stream
        // stops: that must not throw the finished swipe away.
        if (idsItemState(item) <= sReading && !c->endOfData) {
            idsItemResult(item) = status;
            c->abort = 1;
        }
        wake(sensor);
        return TCS_RESULT_OK;
    }
    // Buffering counts only when the feature is both supported and enabled on sensor control.
    const bool buffering =
        scsSensorFpBufferingIsFeatureSupported(control) == 1 && scsSensorFpBufferingIsEnabled(control) == 1;
    // The first delivery of a buffered capture comes without its line of bookkeeping: full, it is
    // that line short of the chunk. Taken for a short last buffer, it ended every swipe longer than
    // one chunk there and lost the rest of it.
    uint32_t full = sensor->chunkSize;
    // Example: a 4096-byte chunk with 64-byte lines gives full = 4032, so a first delivery of 4032
    // bytes is not taken as the last one.
    if (buffering && sensor->firstBufferAfterRestart && full > c->lineLength) full -= c->lineLength;
    uint32_t last = 0;
    // A short delivery is last. It ends the data only when it holds at least one line, so an empty
    // short read ends the swipe without setting endOfData.
    if (full > length) {
        last = 1;
        if (length >= c->lineLength) c->endOfData = 1;
    } else if (endMarkInLastLine(data, length, c->lineLength)) {
        last = 1;
        c->endOfData = 1;
    }
    const uint32_t state = idsItemState(item);
    // In the abort states the data is neither queued nor streamed, but it is still counted below.
    if (state != sAbort && state != sAbortWait) {
        uint32_t split = 0;
        if (buffering) {
            // In the first buffer after a restart, the bytes before the third 1, 254 pair go to
            // the buffering store and are zeroed in place. split keeps them out of the QCF stream.
            if (sensor->firstBufferAfterRestart) {
                sensor->firstBufferAfterRestart = 0;
                split = bufferedSplit(data, length);
                scsSensorFpBufferingAppendFpData(control, data, split);
                std::memset(data, 0, split);
            }
            // The final line of each delivery is handed to buffering.
            if (length > c->lineLength && c->lineLength != 0) {
                scsSensorFpBufferingSaveLastLine(control, data + length - c->lineLength, c->lineLength);
            }
        }
        // Queued with the full length. The zeroed prefix stays in the buffer the reconstructor
        // receives.
        idsFPBufferQueue(item, length, data, last);
        if (c->qcf != nullptr && length > split) idsFPFileStreamQcf(c, data + split, length - split, last);
    }
    // The first delivery while sensor control is in state 1 restarts the clock and replaces any
    // unbounded limit with 2 s. In mode 2 it also ends selective suspend.
    if (captureStateOf(control) == 1 && sensor->dataCallbacks == 0) {
        c->firstDataTick = palGetTickCount();
        c->dataTimeLimit = kDataLimitMs;
        if (c->captureMode == 2) scsSensorDisableSelectiveSuspend(control);
    }
    // Counts every successful delivery, including those in the abort states. The empty-read
    // reposts above apply only while this is 0.
    ++sensor->dataCallbacks;
    c->lastItemTick = palGetTickCount();
    return TCS_RESULT_OK;
}

// Called by the reconstructor with its events. Open and close manage the buffer lists and debug
// files, and the other events stream data or raise finger events.
void idsUserCallback(IrDliUserEvent* request, uint32_t* outResult) {
    if (outResult != nullptr) *outResult = 0;
    if (request == nullptr || request->context == nullptr) {
        if (outResult != nullptr) *outResult = TCS_RESULT_NULL_POINTER;
        return;
    }
    auto* c = static_cast<GetPrintContext*>(request->context);
    const auto* record = static_cast<const IrDliEventData*>(request->data);
    const bool hasData = record != nullptr && record->data != nullptr && record->size != 0;
    TcsResult r = TCS_RESULT_OK;
    switch (request->id) {
        // The opened event takes a reference on the buffer lists. This is what keeps them once
        // sOpen drops the early reference.
        case kUserEventOpened:
            r = idsFPBufferCreateList(c);
            idsFPFileOpen(c);
            break;
        case kUserEventLine:
            // Data with nowhere to stream it is skipped, and the result stays OK.
            if (hasData && c->bmpFile == nullptr && c->bmpMemory == nullptr) break;
            r = hasData ? idsFPFileStreamBMP(c, static_cast<const uint8_t*>(record->data), record->size)
                        : TcsResult(TCS_RESULT_BAD_PARAM);
            break;
        case kUserEventPrependedRaw:
            r = hasData ? idsFPFilePrependQcf(c, static_cast<const uint8_t*>(record->data), record->size)
                        : TcsResult(TCS_RESULT_BAD_PARAM);
            break;
        case kUserEventPrependedLines:
            if (hasData && c->bmpFile == nullptr && c->bmpMemory == nullptr) break;
            r = hasData ? idsFPFilePrependBMP(c, static_cast<const uint8_t*>(record->data), record->size)
                        : TcsResult(TCS_RESULT_BAD_PARAM);
            break;
        // Event 4 is accepted without any action.
        case 4: break;
        case 5:
        case 6:
        case 7:
        case 8:
            // Events 5 to 8 act only on Pavlek sensors. Event 7 reaches the caller only while a
            // finger is detected, and event 8 sets thirdFinger.
            if (scsSensorIsPavlek(c->sensor->scsSensor) == 1) {
                if (request->id == 5) raiseOnce(c, IDS_EVENT_FINGER_DETECTED);
                if (request->id == 6) raiseOnce(c, IDS_EVENT_FINGER_REMOVED);
                if (request->id == 7 && c->fingerDetected) idsSensorEventPerformCallback(c, IDS_EVENT_FINGER_EXTRA, nullptr, 0);
                if (request->id == 8) c->thirdFinger = 1;
            }
            break;
        case kUserEventClosed:
            // Releases the opened event's reference. The lists are freed once no other reference
            // remains.
            idsFPBufferDestroyList(c);
            idsFPFileClose(c);
            break;
        default: r = TCS_RESULT_BAD_PARAM; break;
    }
    // Streaming into debug output never fails the capture.
    if (outResult != nullptr && request->id != kUserEventLine && request->id != kUserEventPrependedRaw &&
        request->id != kUserEventPrependedLines) {
        *outResult = r;
    }
}

// --- The machine -------------------------------------------------------------------------------------

TcsResult idsWITSensorGetHarlokFingerprint(void* argument, TcsResult status, WorkItem* item) {
    // The single entry for visits (service status) and for every sensor-control reply. The reply's
    // payload comes in argument.
    if (status == kIgnoredStatus) return TCS_RESULT_OK;
    if (item == nullptr || item->object == nullptr) return TCS_RESULT_NULL_POINTER;
    auto* c = static_cast<GetPrintContext*>(item->object);
    IdsSensor* sensor = c->sensor;
    ScsSensor* control = sensor->scsSensor;
    const uint32_t mode = c->captureMode;
    uint32_t& state = idsItemState(item);
    TcsResult& result = idsItemResult(item);
    // A service status is a visit from the service thread. Any other status is the reply to a
    // request the machine made.
    bool visit = status == TCS_RESULT_SERVICE;
    idsRunStatus(item) = kRunnable;
    // An abort is acted on only during a visit and only where a fallback is set. States that set
    // the fallback to 0 handle the abort themselves. The result is aborted unless leaving suspend
    // mode fails.
    if (c->abort && visit && c->fallback != 0) {
        state = c->fallback;
        c->fallback = 0;
        c->abort = 0;
        withLed(control, [](ScsLedState& led) { led.waitEnded = 0; });
        const TcsResult r = scsSensorSetSuspendMode(control, 0);
        result = r != TCS_RESULT_OK ? r : IDS_RESULT_ABORTED;
    }
    // Records the result and moves to the given state, by default sFail. The loop then runs that
    // state in the same call.
    auto fail = [&](TcsResult r, uint32_t next = sFail) {
        result = r;
        state = next;
    };
    // Runs one state after another until a state returns, which happens on waiting, on a reply
    // handled, or at the end.
    for (;;) {
        switch (state) {
            case sStart:
                // With an interrupt endpoint the finger poll runs every 1 ms; otherwise the
                // setting applies, with 50 ms as its default.
                sensor->pollPeriod = scsIsInterruptEndpointEnabled(control) == 1
                                         ? 1
                                         : settingLong(kTfs530Section, "fingerPollPeriod", 50);
                c->retries = 0;
                c->fingerDetected = 0;
                c->laterCapture = 0;
                makeRatchet(c);
                scsSensorFpBufferingDisable(control);
                // An abort before reading starts only has to fail, since no sensor read is running
                // yet.
                c->fallback = sFail;
                state = sArea;
                break;
            case sArea: {
                // The area from an earlier attempt is freed before a new one is sized.
                freeArea(sensor);
                uint32_t line = 0;
                const TcsResult r =
                    scsSensorGetUint32DataFromPrintConfig(control, configurationOf(c), kLineLengthItem, &line);
                if (r != TCS_RESULT_OK) {
                    fail(r);
                    break;
                }
                c->lineLength = line;
                // The area holds all posted buffers but is at least 20 lines. For example, 4 ×
                // 4096 = 16384, but 1000-byte lines raise it to 20000.
                uint32_t size = sensor->chunkSize * sensor->bufferCount;
                if (size < 20 * line) size = 20 * line;
                sensor->area = static_cast<uint8_t*>(palRealMalloc(size));
                if (sensor->area == nullptr) {
                    fail(TCS_RESULT_OUT_OF_MEMORY);
                    break;
                }
                sensor->areaSize = size;
                state = sBaseline;
                break;
            }
            // Shared by the first attempt and the recalibration. Data is processed when the first
            // attempt's images[1].kind is not 1, and always after a recalibration. A processed
            // image replaces images[2]. Without baseline info the step is skipped.
            case sBaseline:
            case sRecalBaseline: {
                void* infoPointer = nullptr;
                scsSensorGetBaseLineInfo(control, &infoPointer);
                auto* info = static_cast<ScsBaseLineInfo*>(infoPointer);
                if (info != nullptr) {
                    ScsBaselineRecord lines{};
                    TcsResult r = scsSesnorGetBaselineData(control, &lines);
                    if (r == TCS_RESULT_OK && (state == sRecalBaseline || info->images[1].kind != 1)) {
                        ScsBaseLineImage processed{};
                        r = scsSensorValidateAndProcessBaseLineData(control, &lines, &processed);
                        if (processed.pixels != nullptr) {
                            palRealFree(info->images[2].pixels);
                            info->images[2] = processed;
                        }
                    }
                    palRealFree(lines.data);
                    if (r != TCS_RESULT_OK) {
                        fail(r);
                        break;
                    }
                }
                // The first pass goes on to an attempt, and the pass after recalibration goes
                // straight to delivery.
                state = state == sBaseline ? sAttempt : sDeliver;
                break;
            }
            case sAttempt:
                // Every attempt, including retries, starts with fresh counters and end-of-data
                // flags.
                sensor->dataCallbacks = 0;
                // Only mode 0 limits posting, to line length times the reconstructor's time
                // budget. For example, 100 × 30 gives 3000 bytes.
                sensor->allowanceTotal = mode == 0 ? int32_t(c->lineLength * sensor->reconstructor->timeBudget) : 0;
                sensor->allowanceRemaining = sensor->allowanceTotal;
                sensor->buffersToPost = sensor->bufferCount;
                c->endOfData = 0;
                c->dataLimitReached = 0;
                // Mode 4 polls for the finger while the sensor reads, and mode 2 reads until the
                // sensor wakes on one: both wait for the person. Mode 4 over transport kind 2 polls
                // for no finger, so nothing ended that wait: a sensor that detected a finger and sent
                // nothing held the capture as long as its caller waited. It is bounded from the start
                // of reading.
                c->fingerAwaited = mode == 2 || (mode == 4 && sensor->transportKind != 2) ? 1 : 0;
                c->fallback = sFail;
                state = sPatch;
                break;
            case sPatch: {
                // Patch kind 1 is for mode 2 with selective suspend, 2 when both LED settings are
                // on, and 0 otherwise.
                uint32_t kind = 0;
                if (mode == 2 && selectiveSuspend(sensor)) {
                    kind = 1;
                } else if (settingLong(kLedSection, "enableLEDFeature", 1) == 1 &&
                           settingLong(kLedSection, "useLEDGetprintPatch", 1) == 1) {
                    kind = 2;
                }
                const TcsResult r = scsDownloadGetPrintPatch(control, kind);
                if (r != TCS_RESULT_OK) {
                    fail(r);
                    break;
                }
                state = sPost;
                break;
            }
            case sPost: {
                // The initial posts are charged up front. For example, 3000 − 4 × 512 leaves 952
                // bytes of reposting.
                if (sensor->allowanceTotal > 0) {
                    sensor->allowanceRemaining -= int32_t(sensor->bufferCount * sensor->chunkSize);
                }
                state = sFingerChoice;
                TcsResult r = TCS_RESULT_OK;
                // Buffers come from consecutive chunks of the area, and only the first is flagged
                // 1. The loop stops at the first failed post.
                for (uint32_t i = 0; i < sensor->bufferCount && r == TCS_RESULT_OK; ++i) {
                    r = scsSensorPostFingerprintBufferEx(control, sensor->area + i * sensor->chunkSize,
                                                         sensor->chunkSize, i == 0 ? 1 : 0,
                                                         idsHarlokFingerprintCallback, item);
                }
                if (r != TCS_RESULT_OK) fail(r);
                break;
            }
            case sFingerChoice:
                // Mode 3 with a ratchet runs woePoll on every entry, replies included, and always
                // returns from here. Reading starts only once the poll reaches state 7.
                if (c->woe != nullptr && mode == 3) {
                    c->fallback = 0;
                    // An abort stops the sensor and ends with 501; a sensor that refused the
                    // set-up or the finger state is a failure, not an abort.
                    const TcsResult polled = woePoll(argument, status, item, visit);
                    if (polled == IDS_RESULT_ABORTED) {
                        fail(polled, sAbort);
                        break;
                    }
                    if (polled != TCS_RESULT_OK) {
                        fail(polled);
                        break;
                    }
                    if (c->woe->fingerEvent) {
                        raiseOnce(c, IDS_EVENT_SWIPE_NOW);
                        c->woe->fingerEvent = 0;
                    }
                    // The finger is present: the machine asks to run again and starts reading.
                    // From here an abort stops the sensor.
                    if (c->woe->pollState == 7) {
                        idsRunStatus(item) = kRunAgain;
                        state = sStartReading;
                        c->fallback = sAbort;
                    } else if (idsRunStatus(item) == kRunnable) {
                        idsRunStatus(item) = kWaiting;
                    }
                    return TCS_RESULT_OK;
                }
                // Mode 2 marks the wake-on-event set-up to be redone in sWoe after the capture.
                if (c->woe != nullptr && mode == 2) c->woe->redoSetup = 1;
                state = sLed;
                c->fallback = sFail;
                break;
            case sLed: {
                // With selective suspend, mode 2 sends no LED command and clears the pattern flags
                // so that the LED does not ask for the sensor.
                if (mode == 2 && selectiveSuspend(sensor)) {
                    withLed(control, [](ScsLedState& led) { led.patternActive = led.changed = led.changeForCapture = 0; });
                    state = sStartReading;
                    break;
                }
                const bool showPrevious = settingLong(kLedSection, "supportPreviousEvent", 1) == 1;
                bool show = false;
                withLed(control, [&](ScsLedState& led) { show = chooseLedPattern(led, showPrevious); });
                if (!show) {
                    state = sStartReading;
                    break;
                }
                state = sLedReply;
                // The LED reply re-enters through machineLedReply. The sequence number lets sFail
                // cancel the request while it is outstanding.
                const TcsResult r = scsSensorLEDControl(control, machineLedReply, item, &c->requestSeq);
                if (r != TCS_RESULT_OK) fail(r);
                break;
            }
            case sLedReply:
                // Visits wait for the LED reply. Only the reply moves on to reading.
                if (visit) {
                    idsRunStatus(item) = kWaiting;
                    return TCS_RESULT_OK;
                }
                // What the LED showed does not decide the capture: a refused command is passed over.
                c->requestSeq = 0;
                // The pattern stays active only while a shown-again event is pending.
                withLed(control, [](ScsLedState& led) {
                    if (led.previousPending == 0) led.patternActive = 0;
                });
                state = sStartReading;
                idsRunStatus(item) = kRunnable;
                wake(sensor);
                return TCS_RESULT_OK;
            case sLedRetry: {
                // Entered from sAbortWait when the LED took the sensor. A reconstructor left in
                // state 4 is given SetInfo 3, and its image is taken and dropped before the handle
                // closes and the attempt restarts.
                ImageReconstructorInterface* ir = sensor->reconstructor;
                if (c->handle != nullptr && ir != nullptr) {
                    uint32_t irState = 0;
                    ir->GetInfo(c->handle, 0, &irState);
                    if (irState == 4) ir->SetInfo(c->handle, 3, nullptr);
                    ImageRecord* image = nullptr;
                    ir->GetImage(c->handle, &image, nullptr);
                }
                closeHandle(c);
                // The abort that made room for the LED is not the capture's outcome.
                result = TCS_RESULT_OK;
                state = sAttempt;
                c->fallback = sFail;
                break;
            }
            case sStartReading: {
                // In mode 4 over other transports, endpoint 3 is flushed unless the device already
                // marks it flushed, and the mark is then cleared for the next time.
                if (sensor->transportKind != 2 && mode == 4) {
                    ScsSensorDevice* device = nullptr;
                    if (scsSensorDeviceAcquire(control, &device) == TCS_RESULT_OK) {
                        if (device->ep3Flushed == 0) scsSensorFlushEP3(control);
                        device->ep3Flushed = 0;
                        scsSensorDeviceRelease(device);
                    }
                }
                uint32_t flags = c->laterCapture ? kLaterFlags : kFirstFlags;
                // Buffering restarts only in mode 2 with selective suspend on a sensor that
                // supports it. Every other capture disables it.
                if (scsSensorFpBufferingIsFeatureSupported(control) == 1 && selectiveSuspend(sensor) && mode == 2) {
                    scsSensorFpBufferingRestart(control);
                    scsSensorFpBufferingSetCurrentLineLen(control, c->lineLength);
                    sensor->firstBufferAfterRestart = 1;
                    flags = c->laterCapture ? kBufferedLaterFlags : kBufferedFirstFlags;
                } else {
                    scsSensorFpBufferingDisable(control);
                }
                // Reading starts here in every mode but 4, which starts once the finger is seen; over
                // transport kind 2 mode 4 looks for no finger, and unstarted, its sensor was never read.
                c->firstDataTick = palGetTickCount();
                if (mode == 1 || mode == 2 || mode == 3 || (mode == 4 && sensor->transportKind == 2)) {
                    scsStartReadFingerprint(control);
                }
                if (mode == 2) c->fingerEventSeen = 0;
                // A refused start fails the capture. The fallback is still sFail here, so nothing
                // needs stopping.
                const TcsResult r = scsSensorGetFingerprint(control, 0, uint8_t(c->calibrationType), uint8_t(mode),
                                                            flags, configurationOf(c), nullptr);
                if (r != TCS_RESULT_OK) {
                    fail(r);
                    break;
                }
                // Any later read within this item, such as a retry or an LED retry, uses the later
                // flags.
                c->laterCapture = 1;
                if (mode == 2) {
                    // The sensor may send the swipe while the link sleeps, before the reconstructor
                    // (whose opening makes the buffer lists) is open: without lists of its own the
                    // first buffer was dropped and the capture waited for data already lost.
                    if (!c->earlyBufferLists && idsFPBufferCreateList(c) == TCS_RESULT_OK) c->earlyBufferLists = 1;
                    // The early lists are made at most once per item. With selective suspend the
                    // link may now sleep, and the timeout bounds sSuspendWait.
                    if (selectiveSuspend(sensor)) scsSensorEnableSelectiveSuspend(control, 0);
                    palWorkItemSetTimeout(item, kSuspendWaitMs, 1);
                    state = sSuspendWait;
                } else {
                    state = sOpen;
                }
                // From here an abort stops the reading sensor.
                c->fallback = sAbort;
                raiseOnce(c, IDS_EVENT_SWIPE_NOW);
                break;
            }
            case sSuspendWait:
                // Waits until the finger notice or the 23 ms timeout. Without a notice, removal is
                // raised and reading goes on regardless.
                if (!c->fingerEventSeen && palWorkItemIsTimeout(item) == 0) {
                    idsRunStatus(item) = kWaiting;
                    return TCS_RESULT_OK;
                }
                if (!c->fingerEventSeen) raiseOnce(c, IDS_EVENT_FINGER_REMOVED);
                c->fingerEventSeen = 0;
                state = sOpen;
                break;
            case sOpen: {
                uint32_t flexId = 0;
                uint32_t bits[2] = {};
                TcsResult r = scsSensorGetFlexId(control, &flexId);
                if (r == TCS_RESULT_OK) r = scsSensorGetBitReductionData(control, bits);
                // Flex id, bit reduction and a reconstructor are all needed to open. Any failure
                // aborts, because the sensor is already reading.
                if (r == TCS_RESULT_OK && sensor->reconstructor == nullptr) r = TCS_RESULT_NO_IMAGE_RECON;
                if (r != TCS_RESULT_OK) {
                    fail(r, sAbort);
                    break;
                }
                c->dataCallback = idsHarlokFingerprintCallback;
                // Routes buffer reposts and the sensor's current capture to this context before
                // Open raises its opened event.
                sensor->current = c;
                IrDliOpenParams params{};
                params.sensor = sensor;
                params.outputImage = c->outputImage;
                params.reserved2 = 2;
                params.flexId = flexId;
                params.bitReduction[0] = bits[0];
                params.bitReduction[1] = bits[1];
                params.userCallback = idsUserCallback;
                params.userContext = c;
                r = sensor->reconstructor->Open(&c->handle, &params);
                // The early reference is dropped whether Open succeeded or not.
                dropEarlyBufferLists(c);
                if (r == TCS_RESULT_OK) r = sensor->reconstructor->GetInfo(c->handle, 4, &c->bmpWidth);
                if (r != TCS_RESULT_OK) {
                    fail(r, sAbort);
                    break;
                }
                // Except in mode 4 over transports other than kind 2, reading begins with no time
                // limit until the first data sets one.
                if (sensor->transportKind == 2 || mode != 4) {
                    c->dataTimeLimit = kNoLimit;
                    c->firstDataTick = palGetTickCount();
                    state = sReading;
                } else {
                    state = sFingerPoll;
                }
                break;
            }
            case sFingerPoll:
                // Replies are ignored until a visit queues the request.
                if (!visit) return TCS_RESULT_OK;
                if (queueFingerState(c, item) != TCS_RESULT_OK) {
                    fail(TCS_RESULT_ERROR, sAbort);
                    break;
                }
                state = sFingerWait;
                // With the fallback at 0, the wait handles an abort itself, cancelling the request
                // and raising removal.
                c->fallback = 0;
                palWorkItemSetTimeout(item, kFingerWaitMs, 1);
                idsRunStatus(item) = kWaiting;
                return TCS_RESULT_OK;
            case sFingerWait:
                if (c->abort) {
                    cancelFingerState(c);
                    c->abort = 0;
                    raiseOnce(c, IDS_EVENT_FINGER_REMOVED);
                    result = IDS_RESULT_ABORTED;
                    state = sAbort;
                    break;
                }
                if (visit) {
                    // When the LED wants the sensor, waitEnded is set. sAbortWait finds it and
                    // goes to sLedRetry instead of ending the capture.
                    bool ledWants = false;
                    withLed(control, [&](ScsLedState& led) {
                        ledWants = ledWantsTheSensor(led);
                        if (ledWants) led.waitEnded = 1;
                    });
                    if (ledWants) {
                        cancelFingerState(c);
                        state = sAbort;
                        break;
                    }
                    idsRunStatus(item) = kWaiting;
                    return TCS_RESULT_OK;
                }
                // A missing sensor fails outright, and other errors stop the sensor through
                // sAbort.
                if (status != TCS_RESULT_OK) {
                    c->fingerQueued = 0;
                    fail(status, status == TCS_RESULT_SENSOR_NOT_FOUND ? sFail : sAbort);
                } else if (uint32_t(uintptr_t(argument)) == kFingerPresent) {
                    c->fingerQueued = 0;
                    c->fingerAwaited = 0;
                    state = sReading;
                    c->fallback = sAbort;
                    c->dataTimeLimit = kNoLimit;
                    c->firstDataTick = palGetTickCount();
                    scsStartReadFingerprint(control);
                    raiseOnce(c, IDS_EVENT_FINGER_DETECTED);
                } else {
                    // No finger: the state stays in the wait for the next report.
                    raiseOnce(c, IDS_EVENT_FINGER_REMOVED);
                }
                wake(sensor);
                return TCS_RESULT_OK;
            case sReading: {
                // Replies are ignored. Each visit checks the clock and processes one buffer.
                if (!visit) return TCS_RESULT_OK;
                // Example: with a 2000 ms limit and first data at tick 10000, a visit at 12001
                // stops the sensor. SetInfo 1 tells the reconstructor first.
                if (c->dataTimeLimit != kNoLimit && palGetTickCount() - c->firstDataTick > c->dataTimeLimit) {
                    sensor->reconstructor->SetInfo(c->handle, 1, nullptr);
                    // The sensor is stopped at once; what it sent before is fed once it has stopped.
                    c->dataLimitReached = 1;
                    state = sStop;
                    break;
                }
                // The item waits for the next wake unless a buffer ended the swipe.
                idsRunStatus(item) = kWaiting;
                c->fallback = sAbort;
                uint32_t last = 0;
                const TcsResult r = idsFPBufferProcess(item, &last);
                if (r != TCS_RESULT_OK) {
                    fail(r, sAbort);
                    break;
                }
                if (last == 1) {
                    state = sStop;
                    wake(sensor);
                    break;
                }
                return TCS_RESULT_OK;
            }
            case sStop:
                // Stops the sensor and gives it up to 100 ms to end its data.
                scsSensorAbortFingerprint(control);
                palWorkItemSetTimeout(item, kStopWaitMs, 1);
                state = sStopWait;
                break;
            case sStopWait:
                if (!c->endOfData && palWorkItemIsTimeout(item) == 0) {
                    idsRunStatus(item) = kWaiting;
                    return TCS_RESULT_OK;
                }
                // Finalized with 1 here, where sFail passes 0. Then every buffer still posted is
                // cancelled.
                scsSensorFpCryptContextFinalize(control, 1);
                scsSensorCancelAllFingerprintBuffers(control);
                c->fallback = sFail;
                state = sBuffered;
                if (c->dataLimitReached) {
                    // The buffers that came before the sensor stopped are the swipe's. Ended when
                    // the limit was seen, before they were read, the limit counted this host's lag
                    // in reading them, and a swipe the sensor had sent whole was cut short on a
                    // loaded machine.
                    c->dataLimitReached = 0;
                    uint32_t last = 0;
                    TcsResult r = TCS_RESULT_OK;
                    while (r == TCS_RESULT_OK && last != 1 && hasFilledBuffer(c)) r = idsFPBufferProcess(item, &last);
                    if (r != TCS_RESULT_OK) {
                        fail(r);
                        break;
                    }
                    if (last != 1) {
                        // The swipe ends here for the reconstructor too: no last buffer will come,
                        // and without one it never finishes the image and the capture waits for ever.
                        IrDliBuffer end{nullptr, 0, 1};
                        sensor->reconstructor->Data(c->handle, &end);
                    }
                }
                break;
            case sBuffered:
                // Buffered data is fetched in two calls, the size first and then the bytes. It is
                // prepended to the swipe as one complete buffer, and the copy is freed whether or
                // not the fetch succeeded.
                if (scsSensorFpBufferingIsFeatureSupported(control) == 1 && scsSensorFpBufferingIsEnabled(control) == 1) {
                    scsSensorUnloadPatch(control);
                    uint32_t size = 0;
                    scsSensorFpBufferingGetLastBufferedData(control, nullptr, &size);
                    if (size != 0) {
                        auto* buffered = static_cast<uint8_t*>(palRealMalloc(size));
                        if (buffered != nullptr &&
                            scsSensorFpBufferingGetLastBufferedData(control, buffered, &size) == TCS_RESULT_OK) {
                            c->rawBufferedSize = size;
                            IrDliBuffer buffer{buffered, size, 1};
                            sensor->reconstructor->PrependData(c->handle, &buffer);
                        }
                        palRealFree(buffered);
                    }
                    scsSensorFpBufferingDisable(control);
                }
                state = sWoe;
                break;
            case sWoe:
            case sAbortWoe:
            case sRecalWoe: {
                // One body for three set-ups: after a capture the next state is
                // sBeforeReconstruct, after an abort it is sAbortRunPatch, and after a
                // recalibration it is sRecalBaseline.
                const uint32_t after = state == sWoe ? sBeforeReconstruct : state == sAbortWoe ? sAbortRunPatch : sRecalBaseline;
                // After a capture or an abort the set-up is redone only when mode 2 asked for it.
                // After a recalibration it is always redone.
                if (state != sRecalWoe && (c->woe == nullptr || !c->woe->redoSetup)) {
                    state = after;
                    break;
                }
                if (c->woe != nullptr) c->woe->redoSetup = 0;
                const TcsResult r = woeSetup(c, 1);
                if (r != TCS_RESULT_OK) {
                    fail(r);
                    break;
                }
                if (state == sWoe) c->fallback = sFail;
                state = after;
                break;
            }
            case sWoeReply:
            case sAbortWoeReply:
            case sRecalWoeReply:
            case sBeforeReconstruct:
                // Each of these states only passes on to its next step.
                state = state == sAbortWoeReply ? sAbortRunPatch : state == sRecalWoeReply ? sRecalBaseline : sReconstruct;
                break;
            case sReconstruct: {
                // Replies are ignored. Each visit feeds one buffer and gives the reconstructor its
                // budget until it reports completion.
                if (!visit) return TCS_RESULT_OK;
                idsFPBufferProcess(item, nullptr);
                ImageReconstructorInterface* ir = sensor->reconstructor;
                const TcsResult r = ir->Service(c->handle, c->budget);
                if (r != TCS_RESULT_IMAGE_RECONSTRUCTION_COMPLETE) return TCS_RESULT_OK;
                uint32_t quality = 0;
                ir->GetInfo(c->handle, 1, &quality);
                // Retries need a mode other than 0, both quality bits, and bit 0 of params[23]
                // clear. The image is taken and dropped, and the handle is closed before the next
                // attempt.
                if (mode != 0 && (quality & kQualityRetry) == kQualityRetry && (c->params[23] & 1) == 0) {
                    ++c->retries;
                    ImageRecord* image = nullptr;
                    ir->GetImage(c->handle, &image, nullptr);
                    scsSensorCancelAllFingerprintBuffers(control);
                    closeHandle(c);
                    ratchet(c);
                    void* info = nullptr;
                    scsSensorGetBaseLineInfo(control, &info);
                    const auto* baseline = static_cast<const ScsBaseLineInfo*>(info);
                    // The retry redoes the baseline unless there is no baseline info or images[2]
                    // is already kind 1.
                    state = baseline == nullptr || baseline->images[2].kind == 1 ? sAttempt : sBaseline;
                    // Only a ready or indicator event stays to be shown again on the retry.
                    withLed(control, [](ScsLedState& led) {
                        if (led.lastSentEvent != SCS_LED_READY && led.lastSentEvent != SCS_LED_INDICATOR) {
                            forgetPrevious(led);
                        }
                    });
                    break;
                }
                ImageRecord* image = nullptr;
                // The image fills the context's output image, and the raw image goes to rawImage,
                // which sDeliver destroys.
                ir->GetImage(c->handle, &image, &c->rawImage);
                withLed(control, [](ScsLedState& led) {
                    forgetPrevious(led);
                    led.patternActive = 0;
                });
                state = sRunPatch;
                break;
            }
            case sRunPatch:
            case sAbortRunPatch: {
                // After a capture a failed patch run fails the capture. After an abort the capture
                // fails anyway, so the result is left as it was.
                const uint32_t next = state == sRunPatch ? sAfter : sFail;
                if (mode == 2 && selectiveSuspend(sensor)) scsSensorDisableSelectiveSuspend(control);
                const TcsResult r = scsDownloadRunPatch(control);
                state = next;
                if (r != TCS_RESULT_OK && next == sAfter) fail(r);
                break;
            }
            case sAfter: {
                closeHandle(c);
                raiseOnce(c, IDS_EVENT_FINGER_REMOVED);
                const uint32_t quality = c->outputImage != nullptr ? c->outputImage->quality : 0;
                const bool defaultCal = scsSensorIsDefaultCalUsed(control) == 1;
                // Recalibration is needed when the default calibration gave a non-zero quality,
                // when the quality carries the calibration bit, or when the wake-on-event
                // calibration failed.
                if (!(defaultCal && quality != 0) && (quality & kQualityNeedsCalibration) == 0 &&
                    scsSensorIsWOECalibrationFailed(control) == 0) {
                    state = sDeliver;
                    break;
                }
                uint32_t startMode = 0;
                scsSensorGetSubsystemStartupMode(control, &startMode);
                if (startMode & kStartNoRecalibration) {
                    state = sDeliver;
                } else {
                    c->recalibrationRequested = 0;
                    state = sRecalibrate;
                }
                break;
            }
            case sRecalibrate:
                // The first visit stores calibration type 2, flags a failed wake-on-event
                // calibration, and queues the calibration with the machine as its reply.
                if (c->recalibrationRequested == 0) {
                    if (!visit) return TCS_RESULT_OK;
                    c->recalibrationRequested = 1;
                    c->fallback = 0;
                    scsSensorSetCalibrationType(control, 2);
                    if (scsSensorIsDefaultCalUsed(control) != 1 && scsSensorIsWOECalibrationFailed(control) == 1) {
                        scsSensorSetWOECalFlag(control);
                    }
                    ScsSubsystem* scs = sensorControlOf(sensor);
                    const TcsResult r = scs == nullptr ? TcsResult(TCS_RESULT_NULL_POINTER)
                                                       : palWorkItemEnqueue(&scs->workList, scsWitIdSensorCalibrate,
                                                                            kCalibrationTimeoutMs, control,
                                                                            uint64_t(uintptr_t(&machineReply)),
                                                                            uint64_t(uintptr_t(item)), 1, nullptr);
                    if (r != TCS_RESULT_OK) {
                        // No calibration will clear the kind stored above: left set, the next
                        // initialisation of the device waited for it for ever (captures got 358).
                        scsSensorSetCalibrationType(control, 0);
                        fail(r);
                        break;
                    }
                    idsRunStatus(item) = kWaiting;
                    return TCS_RESULT_OK;
                }
                // Later visits wait, and only the calibration's reply moves on.
                if (visit) {
                    idsRunStatus(item) = kWaiting;
                    return TCS_RESULT_OK;
                }
                if (status != TCS_RESULT_OK) {
                    fail(status);
                } else {
                    // A good calibration redoes the wake-on-event set-up and then the baseline
                    // before delivery.
                    state = sRecalWoe;
                    c->fallback = sFail;
                }
                wake(sensor);
                return TCS_RESULT_OK;
            case sDeliver: {
                // Reached by success and by failure alike. sFail comes here with no image, which
                // turns an OK result into an error.
                dropEarlyBufferLists(c);
                freeArea(sensor);
                ImageRecord* image = c->outputImage;
                if (image != nullptr) {
                    // The image-ready callback's result replaces the capture's result, and the
                    // caller's callback receives that.
                    result = idsSensorEventPerformCallbackEx(c, IDS_EVENT_IMAGE_READY, result, image,
                                                             image->dataSize + TCS_IMAGE_OVERHEAD);
                } else if (result == TCS_RESULT_OK) {
                    result = TCS_RESULT_ERROR;
                }
                raiseOnce(c, IDS_EVENT_FINGER_REMOVED);
                // The item no longer holds the device once its caller has the image: detached only
                // after, a caller that captured again at once was refused with 46 while this one
                // tidied up.
                idsDetachItemContext(item);
                // The item's callback gets the image and result, and the image then belongs to the
                // caller.
                if (IdsCallback cb = idsItemCallback(item)) cb(image, result, idsItemContext(item));
                c->outputImage = nullptr;  // the caller's now
                if (c->rawImage != nullptr) _tcsImageDestroy(c->rawImage);
                c->rawImage = nullptr;
                // The context is freed here, and nothing after this reads it.
                idsFreeSensorContext(c);
                idsRunStatus(item) = kFinished;
                return TCS_RESULT_OK;
            }
            case sAbort:
                // Buffering is switched off before the sensor is stopped. The attempt counts as a
                // retry, and the result is aborted until something replaces it.
                if (scsSensorFpBufferingIsEnabled(control) == 1) scsSensorFpBufferingDisable(control);
                scsSensorAbortFingerprint(control);
                ++c->retries;
                result = IDS_RESULT_ABORTED;
                palWorkItemSetTimeout(item, kStopWaitMs, 1);
                state = sAbortWait;
                break;
            case sAbortWait:
                // Waits up to 100 ms for the end of data, then cancels the buffers.
                if (!c->endOfData && palWorkItemIsTimeout(item) == 0) {
                    idsRunStatus(item) = kWaiting;
                    return TCS_RESULT_OK;
                }
                scsSensorCancelAllFingerprintBuffers(control);
                state = sAbortWoe;
                // Retries the attempt only when the finger wait gave way to the LED and the LED
                // still wants the sensor. A shown-again event with under a second left is dropped
                // first.
                withLed(control, [&](ScsLedState& led) {
                    if (led.waitEnded == 0) return;
                    led.waitEnded = 0;
                    if (!ledWantsTheSensor(led)) return;
                    if (led.previousPending != 0 && secondsLeftOfPrevious(led) < 1) {
                        led.previousPending = 0;
                        led.lastSentEvent = 0;
                    }
                    state = sLedRetry;
                });
                break;
            default:  // sFail
                // Reports the capture as done with its result, then tears down the outstanding
                // requests, buffers, area, handle and output image.
                idsSensorEventPerformCallbackEx(c, IDS_EVENT_CAPTURE_DONE, result, nullptr, 0);
                if (c->requestSeq != 0) scsSensorCancelRequest(control, c->requestSeq);
                cancelFingerState(c);
                scsSensorFpCryptContextFinalize(control, 0);
                scsSensorCancelAllFingerprintBuffers(control);
                freeArea(sensor);
                closeHandle(c);
                if (c->outputImage != nullptr) _tcsImageDestroy(c->outputImage);
                c->outputImage = nullptr;
                // Mode 2 with selective suspend runs the patch and leaves selective suspend before
                // delivery.
                if (mode == 2 && selectiveSuspend(sensor)) {
                    scsDownloadRunPatch(control);
                    scsSensorDisableSelectiveSuspend(control);
                }
                c->fallback = 0;
                // Delivery then frees the context and finishes the item.
                state = sDeliver;
                break;
        }
        visit = true;  // the states that follow within this call run as a visit
    }
}
