// The image-data service: its work list, clients and sensors, the senders that queue requests, the
// service step that runs them, capture settings, capture contexts and the reconstructor choice.
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "tcs/imaging/ids_internal.h"
#include "tcs/imaging/reconstruction/flex_info.h"
#include "tcs/sensorctl/init/device_accessors.h"
#include "tcs/sensorctl/protocol/device_properties.h"
#include "tcs/sensorctl/secure/fp_signing.h"
#include "tcs/sensorctl/init/housekeeping.h"
#include "tcs/sensorctl/protocol/patch_loader.h"
#include "tcs/sensorctl/protocol/print_defaults.h"
#include "tcs/sensorctl/protocol/sensor_commands.h"
#include "tcs/sensorctl/protocol/sensor_properties.h"

#include <cstring>

namespace {

// Settings section read by idsStartupIr for the "IRType" value. A nonzero value found there takes
// precedence over the reconstructor type in the flex table.
constexpr const char* kIrSection = "SOFTWARE\\Tovantic\\IR";
// Settings section read by idsSensorSetDefaultCaptureMode for "captureMode", which falls back to 4
// when the value is absent.
constexpr const char* kTfs530Section = "SOFTWARE\\Tovantic\\tfs530";
// Smallest chunk size idsSensorSetFpBufferChunkSize accepts. It is one above kDefaultChunkSize, so
// a setter call can only raise the size: 84096 itself is ignored, and the sensor keeps what it
// had.
constexpr uint32_t kMinChunkSize = 84097;
// Largest accepted chunk size, inclusive. Larger requests are ignored rather than clamped.
constexpr uint32_t kMaxChunkSize = 0xFFFFF;
// Largest buffer count the setter accepts. This is one below kDefaultBufferCount, so the default
// of 12 only comes from sensor creation and from the open item, never from the setter.
constexpr uint32_t kMaxBufferCount = 11;
// Reconstructor type that idsStartupIr can start. Any other type, including 0 when neither
// settings nor the flex table give one, yields TCS_RESULT_NOT_IMPLEMENTED.
constexpr uint32_t kRealTimeReconstructor = 4;

// Raw-line machine states.
enum : uint32_t {
    // The order of these values matters. askToEnd treats every state up to kRawPatch as "capture
    // command not yet sent", so a new state before the capture must keep its value below
    // kRawCapture.
    kRawStart = 0,
    kRawPost = 1,
    kRawPatch = 2,
    kRawCapture = 3,
    kRawWait = 4,
    kRawStop = 5,
    kRawRunPatch = 6,
    kRawDeliver = 7,
    kRawFail = 8,
};

// Frees a lock that may never have been created and nulls the handle, so a second call is a no-op.
// This lets the free paths run on half-built records.
TcsResult freeLock(PalMutexHandle& lock) {
    TcsResult r = TCS_RESULT_OK;
    if (lock != nullptr) r = palCriticalSectionFree(lock);
    lock = nullptr;
    return r;
}

// Frees the sensor's print configuration through sensor control, then its reconstructor interface,
// registrations, lock, buffer area and the record itself. It does not unlink sensor->links: the
// close sender unlinks first, and a failed open never linked it.
void freeSensorRecord(IdsSensor* sensor) {
    if (sensor == nullptr) return;
    if (sensor->printConfig != nullptr) scsSensorFreePrintConfiguration(sensor->scsSensor, &sensor->printConfig);
    palRealFree(sensor->reconstructor);
    // Each registration is unlinked before its record is freed, so the list head stays consistent
    // until it is empty.
    while (!palListIsEmpty(&sensor->registrations)) {
        PalListEntry* e = sensor->registrations.next;
        palListRemove(e);
        palRealFree(PAL_LIST_RECORD(e, IdsRegistration, links));
    }
    freeLock(sensor->registrationLock);
    palRealFree(sensor->area);
    palRealFree(sensor);
}

// Frees only the client's registrations, its two locks and the record. Sensors still on
// client->sensors are not touched here, and the record must already be out of the subsystem's
// client list.
void freeClientRecord(IdsClient* client) {
    while (!palListIsEmpty(&client->registrations)) {
        PalListEntry* e = client->registrations.next;
        palListRemove(e);
        palRealFree(PAL_LIST_RECORD(e, IdsRegistration, links));
    }
    // freeLock tolerates null handles, which is what lets idsClientSendCreate call this on a
    // client whose second lock failed to initialise.
    freeLock(client->sensorLock);
    freeLock(client->registrationLock);
    palRealFree(client);
}

// Returns null for a null sensor or one with no client, so callers can bail out with one test.
IdsSubsystem* subsystemOf(IdsSensor* sensor) {
    return sensor != nullptr && sensor->client != nullptr ? sensor->client->subsystem : nullptr;
}

// Packs the caller's callback and context into the item's two 64-bit parameters. idsItemCallback
// and idsItemContext cast them back when the item runs, so the two sides must agree on this order.
TcsResult enqueue(IdsSubsystem* subsystem, uint32_t type, void* object, IdsCallback callback, void* context) {
    if (subsystem == nullptr) return TCS_RESULT_BAD_PARAM;
    return palWorkItemEnqueue(&subsystem->workList, type, kIdsItemTimeoutMs, object, uint64_t(uintptr_t(callback)),
                              uint64_t(uintptr_t(context)), 1, nullptr);
}

// Only capture and raw-lines items carry a GetPrintContext. Open, close and abort items also hold
// an IdsSensor in object, but they yield null here, so findCapture and the busy test never match
// them.
IdsSensor* sensorOfItem(WorkItem* item) {
    if (item->object == nullptr) return nullptr;
    if (item->type == kIdsItemGetFingerprint || item->type == kIdsItemGetRawScanLines) {
        return static_cast<GetPrintContext*>(item->object)->sensor;
    }
    return nullptr;
}

// A capture or raw-lines item for the same device as the one being queued keeps the new one out.
uint32_t workItemsEnumEnqueueGetPrintPredicate(WorkItem* queued, WorkItemType, void* object, uint64_t, uint64_t) {
    if (queued->type != kIdsItemGetFingerprint && queued->type != kIdsItemGetRawScanLines) return 0;
    IdsSensor* a = sensorOfItem(queued);
    IdsSensor* b = static_cast<GetPrintContext*>(object)->sensor;
    // A queued item whose context was already detached (object null) no longer blocks anything,
    // even while it waits to be removed.
    if (a == nullptr || b == nullptr) return 0;
    return a->scsSensor == b->scsSensor || scsHasSameDevice(a->scsSensor, b->scsSensor) == 1 ? 1 : 0;
}

// Whether a capture or raw-lines item of the sensor's device is queued.
bool deviceBusy(IdsSubsystem* subsystem, IdsSensor* sensor) {
    // The probe carries only the sensor, which is all the predicate reads. The type argument
    // passed below is ignored by it.
    GetPrintContext probe{};
    probe.sensor = sensor;
    bool busy = false;
    // The predicate runs under the list lock, the same lock the conditional enqueue and
    // idsDetachItemContext use. This keeps the context pointers it reads alive during the walk.
    palCriticalSectionAcquire(subsystem->workList.listLock);
    for (PalListEntry* e = subsystem->workList.links.next; e != &subsystem->workList.links && !busy; e = e->next) {
        busy = workItemsEnumEnqueueGetPrintPredicate(PAL_WORK_ITEM_FROM_LINKS(e), kIdsItemGetRawScanLines, &probe, 0, 0) == 1;
    }
    palCriticalSectionRelease(subsystem->workList.listLock);
    return busy;
}

// Nulls the pointer and size together, so the next raw-lines request allocates afresh from the
// current chunk size and count.
void freeArea(IdsSensor* sensor) {
    palRealFree(sensor->area);
    sensor->area = nullptr;
    sensor->areaSize = 0;
}

// A request takes its sensor's print configuration and capture mode with it as it is queued; a
// refused one gives the configuration back, unless another has been set meanwhile.
void takeSensorSettings(GetPrintContext* context) {
    // Ownership of the configuration moves to the context. Nulling the sensor's pointer stops a
    // later idsSensorSetPrintConfig from freeing a configuration the queued request still uses.
    IdsSensor* sensor = context->sensor;
    context->printConfig = sensor->printConfig;
    sensor->printConfig = nullptr;
    context->captureMode = sensor->captureMode;
}

void giveBackSensorSettings(GetPrintContext* context) {
    IdsSensor* sensor = context->sensor;
    // When a new configuration was set on the sensor meanwhile, the refused request keeps its own.
    // It is then freed with the context by idsFreeSensorContext.
    if (sensor->printConfig != nullptr) return;
    sensor->printConfig = context->printConfig;
    context->printConfig = nullptr;
}

// --- Items --------------------------------------------------------------------------------------

void runClientCreate(IdsSubsystem* subsystem, WorkItem* item) {
    // The client is linked under clientLock. If the lock cannot be taken, the client stays
    // unlinked and its callback receives that lock status.
    auto* client = static_cast<IdsClient*>(item->object);
    TcsResult status = palCriticalSectionAcquire(subsystem->clientLock);
    if (status == TCS_RESULT_OK) {
        // A client whose destroy came first is freed by that destroy's item, which runs next: linked
        // here, it stayed in the list freed.
        if (client->destroying == 0) palListInsertTail(&subsystem->clients, &client->links);
        palCriticalSectionRelease(subsystem->clientLock);
    }
    // The callback runs in both cases, after the lock is released, so it may call back into client
    // functions that take clientLock.
    if (IdsCallback cb = idsItemCallback(item)) cb(client, status, idsItemContext(item));
    idsRunStatus(item) = kFinished;
}

void runClientDestroy(WorkItem* item) {
    // The callback gets the client pointer while it is still valid. The record is freed right
    // after, and object is nulled so idsIsTaskInWorkList stops counting the item.
    auto* client = static_cast<IdsClient*>(item->object);
    if (IdsCallback cb = idsItemCallback(item)) cb(client, TCS_RESULT_OK, idsItemContext(item));
    freeClientRecord(client);
    item->object = nullptr;
    idsRunStatus(item) = kFinished;
}

void runSensorOpen(WorkItem* item) {
    // Runs as a state machine in idsItemState, all within one visit: 0 picks a reconstructor, 1
    // picks the capture routine by product family, 2 sets defaults and links the sensor, 4 frees
    // it on failure, and 3 reports. For example, family 3 with a successful query goes 0, 1, 4, 3,
    // and the callback receives (NULL, NOT_IMPLEMENTED).
    auto* sensor = static_cast<IdsSensor*>(item->object);
    uint32_t& state = idsItemState(item);
    for (;;) {
        switch (state) {
            case 0: {
                // When the sensor has flex id 0 this returns OK with no reconstructor attached.
                // The open then still proceeds.
                const TcsResult r = idsSensorPickImageReconstructor(sensor);
                idsItemResult(item) = r;
                state = r == TCS_RESULT_OK ? 1 : 4;
                break;
            }
            case 1: {
                uint32_t family = 0;
                const TcsResult r = scsSensorGetProductFamily(sensor->scsSensor, &family);
                if (r == TCS_RESULT_OK && (family == 1 || family == 2)) {
                    sensor->captureRoutine = idsWITSensorGetHarlokFingerprint;
                    state = 2;
                } else {
                    // Another family has no capture routine. A query that worked but named such a family
                    // is reported as 6, not as the query's 0: a null sensor must not look like success.
                    idsItemResult(item) = r == TCS_RESULT_OK ? TcsResult(TCS_RESULT_NOT_IMPLEMENTED) : r;
                    state = 4;
                }
                break;
            }
            case 2: {
                // Any chunk size or buffer count set before this point is replaced by the defaults
                // here.
                sensor->bufferCount = kDefaultBufferCount;
                sensor->chunkSize = kDefaultChunkSize;
                IdsClient* client = sensor->client;
                const TcsResult r = palCriticalSectionAcquire(client->sensorLock);
                if (r == TCS_RESULT_OK) {
                    palListInsertTail(&client->sensors, &sensor->links);
                    palCriticalSectionRelease(client->sensorLock);
                } else {
                    // A failed lock is reported but is not treated as failure of the open. The
                    // sensor is neither freed nor linked, and the callback still receives the
                    // sensor together with the lock error.
                    idsItemResult(item) = r;
                }
                state = 3;
                break;
            }
            case 3:
                // On the failure path sensor is null by now, so the caller gets NULL with the
                // error and no record to close.
                if (IdsCallback cb = idsItemCallback(item)) cb(sensor, idsItemResult(item), idsItemContext(item));
                idsRunStatus(item) = kFinished;
                return;
            default:  // 4
                freeSensorRecord(sensor);
                sensor = nullptr;
                item->object = nullptr;
                state = 3;
                break;
        }
    }
}

// The first queued capture or raw-lines item of the sensor, NULL when none.
WorkItem* findCapture(IdsSubsystem* subsystem, IdsSensor* sensor) {
    // Compares IdsSensor pointers, not devices, so a capture of another IdsSensor on the same
    // device is not found. Items marked finished but not yet removed by the service are skipped.
    WorkItem* found = nullptr;
    palCriticalSectionAcquire(subsystem->workList.listLock);
    for (PalListEntry* e = subsystem->workList.links.next; e != &subsystem->workList.links; e = e->next) {
        WorkItem* queued = PAL_WORK_ITEM_FROM_LINKS(e);
        if (sensorOfItem(queued) == sensor && idsRunStatus(queued) != kFinished) {
            found = queued;
            break;
        }
    }
    palCriticalSectionRelease(subsystem->workList.listLock);
    return found;
}

// Sensor control names the one command protocol it speaks 4 (0 before a reply parser is set);
// the abort and the run-patch reload were written for protocol 1. Both are that protocol's
// successors here: with 1 alone an abort would never reach a capture on this stack.
bool speaksCaptureProtocol(ScsSensor* control) {
    // A failed version query counts as not speaking the protocol, just like any other version.
    uint8_t version = 0;
    return scsSensorGetCmdProtocolVersion(control, &version) == TCS_RESULT_OK && (version == 1 || version == 4);
}

void completeAbort(WorkItem* item) {
    // Reports OK with a null object whether a capture was stopped or there was nothing to stop.
    if (IdsCallback cb = idsItemCallback(item)) cb(nullptr, TCS_RESULT_OK, idsItemContext(item));
    idsRunStatus(item) = kFinished;
}

// Raw lines not yet reading fail at once; a capture, or raw lines under way, see the abort flag.
void askToEnd(WorkItem* capture) {
    auto* context = static_cast<GetPrintContext*>(capture->object);
    // States kRawStart through kRawPatch have not yet sent the capture command. Jumping to
    // kRawFail is enough there: it cancels requests and buffers, reloads the patch and still
    // delivers the callback. Later raw-lines states and the capture machine poll context->abort
    // instead.
    if (capture->type == kIdsItemGetRawScanLines && idsItemState(capture) <= kRawPatch) {
        idsItemResult(capture) = TCS_RESULT_CANCEL;
        idsItemState(capture) = kRawFail;
    } else {
        context->abort = 1;
    }
}

void runSensorClose(IdsSubsystem* subsystem, WorkItem* item) {
    auto* sensor = static_cast<IdsSensor*>(item->object);
    // A capture of the sensor still queued (its sensor pulled out under it) ends first: the record
    // was freed under it, and the capture's next step read it.
    if (WorkItem* capture = sensor != nullptr ? findCapture(subsystem, sensor) : nullptr) {
        askToEnd(capture);
        idsRunStatus(item) = kWaiting;
        palWorkItemSetTimeout(item, 1, 1);
        return;
    }
    // By now the sensor is already out of its client's list, unlinked by idsSensorSendClose when
    // the close was queued.
    freeSensorRecord(sensor);
    item->object = nullptr;
    // The callback gets NULL because the sensor record no longer exists when it runs.
    if (IdsCallback cb = idsItemCallback(item)) cb(nullptr, TCS_RESULT_OK, idsItemContext(item));
    idsRunStatus(item) = kFinished;
}

void runAbort(IdsSubsystem* subsystem, WorkItem* item) {
    auto* sensor = static_cast<IdsSensor*>(item->object);
    // A sensor that is gone names no protocol any more, and the buffers its capture posted went with
    // its device without a word: dropped here as well, the abort its loss queued never reached the
    // capture, which waited for lines (and the flow above it for the capture) for ever.
    const bool lost = sensor != nullptr && scsSensorValidate(sensor->scsSensor) != TCS_RESULT_OK;
    // A sensor that validates but speaks neither protocol 1 nor 4 completes at once with OK,
    // without touching any capture. A lost sensor skips the protocol test and goes on to end its
    // capture.
    if (sensor == nullptr || (!lost && !speaksCaptureProtocol(sensor->scsSensor))) {
        completeAbort(item);
        return;
    }
    uint32_t& state = idsItemState(item);
    // State 0 runs once per abort item and asks the capture to end. State 1 only waits, so a
    // second visit does not ask again.
    if (state == 0) {
        WorkItem* capture = findCapture(subsystem, sensor);
        if (capture == nullptr) {
            completeAbort(item);
            return;
        }
        askToEnd(capture);
        state = 1;
    }
    // The abort completes only after findCapture no longer sees an unfinished capture of this
    // sensor. Its callback therefore means the capture has really ended, not just been asked to.
    if (findCapture(subsystem, sensor) != nullptr) {
        idsRunStatus(item) = kWaiting;
        palWorkItemSetTimeout(item, 1, 1);
        return;
    }
    completeAbort(item);
}

// --- Raw scan lines -------------------------------------------------------------------------------

TcsResult idsRawScanLinesBufferCallback(void* itemArgument, TcsResult status, uint8_t* data, uint32_t length, void* extra);

void runRawLines(WorkItem* item) {
    // Two modes share these states. With a caller buffer and a nonzero line count, that single
    // buffer is posted. Otherwise bufferCount chunks of the sensor's area are posted and
    // re-posted, and each one is handed to the caller's sink. Every path, failure included, ends
    // in kRawRunPatch and kRawDeliver.
    auto* context = static_cast<GetPrintContext*>(item->object);
    IdsSensor* sensor = context->sensor;
    ScsSensor* control = sensor->scsSensor;
    uint32_t& state = idsItemState(item);
    TcsResult& status = idsItemResult(item);
    // This is recomputed on every visit from fields the sender stored on the sensor. deviceBusy
    // keeps a second request from rewriting them while this one is queued.
    const bool callerBuffer = sensor->rawBuffer != nullptr && sensor->rawLines != 0;
    for (;;) {
        switch (state) {
            case kRawStart:
                sensor->rawDone = 0;
                context->abort = 0;
                if (!callerBuffer) {
                    if (sensor->area == nullptr) {
                        // The area is sized from the sensor's current settings, for example 84096
                        // × 12 = 1,009,152 bytes by default. An area left over from an earlier use
                        // is reused with its own size.
                        sensor->areaSize = sensor->chunkSize * sensor->bufferCount;
                        sensor->area = static_cast<uint8_t*>(palRealMalloc(sensor->areaSize));
                    }
                    sensor->buffersToPost = sensor->bufferCount;
                    if (sensor->area == nullptr) {
                        status = TCS_RESULT_OUT_OF_MEMORY;
                        state = kRawFail;
                        break;
                    }
                    // The area is zeroed before every request, so data from the previous request
                    // is never read as new lines.
                    std::memset(sensor->area, 0, sensor->areaSize);
                }
                state = kRawPost;
                break;
            case kRawPost: {
                TcsResult r = TCS_RESULT_OK;
                if (callerBuffer) {
                    r = scsSensorPostFingerprintBuffer(control, sensor->rawBuffer, sensor->rawSize, idsRawScanLinesBufferCallback,
                                                       item);
                } else {
                    for (uint32_t i = 0; i < sensor->buffersToPost && r == TCS_RESULT_OK; ++i) {
                        // Chunk i starts i × chunkSize into the area, for example 3 × 84096 =
                        // 252,288. Posting stops at the first failure, and chunks already posted
                        // are cancelled on the kRawFail path.
                        r = scsSensorPostFingerprintBuffer(control, sensor->area + (i % sensor->bufferCount) *
                                                                                       sensor->chunkSize,
                                                           sensor->chunkSize, idsRawScanLinesBufferCallback, item);
                    }
                }
                if (r != TCS_RESULT_OK) {
                    status = r;
                    state = kRawFail;
                } else {
                    state = kRawPatch;
                }
                break;
            }
            case kRawPatch:
                // The patch download result is not examined. The return leaves the run status at
                // kRunnable, so the service moves the item to the tail and resumes it at
                // kRawCapture on a later visit.
                scsDownloadGetPrintPatch(control, 0);
                state = kRawCapture;
                return;
            case kRawCapture: {
                // The abort flag is checked before the capture command is sent, so an abort queued
                // during the patch step never starts the sensor.
                if (context->abort) {
                    status = TCS_RESULT_CANCEL;
                    state = kRawFail;
                    break;
                }
                // The request's get-print flags go out as the capture's options and its raw-line flags
                // as the capture mode; taking the raw-line flags as options lost what the caller asked
                // of the capture (configuration reply, encryption).
                uint32_t flags = sensor->getPrintFlags;
                // Bit 0x80 is added only in area mode. Bit 0x20 is added for the two product
                // variants tested below.
                if (!callerBuffer) flags |= 0x80;
                if (scsSensorIsDunmo(control) == 1 || scsSensorIsBrellow(control) == 1) flags |= 0x20;
                // rawLines and rawFlags were cut to 16 bits by the sender, and rawFlags is cut
                // further to 8 bits here.
                const TcsResult r = scsSensorGetFingerprint(control, sensor->rawLines, 0, uint8_t(sensor->rawFlags),
                                                            flags, context->printConfig, nullptr);
                if (r != TCS_RESULT_OK) {
                    // The posted buffers are cancelled before moving to kRawFail, where they are
                    // cancelled again along with pending requests.
                    scsSensorCancelAllFingerprintBuffers(control);
                    status = r;
                    state = kRawFail;
                    break;
                }
                // If the buffer callback or an abort set the flag while the command was going out,
                // the item skips waiting and stops on the next visit.
                state = context->abort ? kRawStop : kRawWait;
                return;
            }
            case kRawWait:
                // rawDone is set by idsRawScanLinesBufferCallback. This state only polls it,
                // parking the item as waiting between visits.
                if (sensor->rawDone == 1) {
                    state = kRawStop;
                    break;
                }
                if (!context->abort) {
                    idsRunStatus(item) = kWaiting;
                    palWorkItemSetTimeout(item, 1, 1);
                    return;
                }
                // An earlier error is kept. Only a request with no error yet reports CANCEL for
                // the abort.
                if (status == TCS_RESULT_OK) status = TCS_RESULT_CANCEL;
                state = kRawStop;
                break;
            case kRawStop:
                // The device is sent an abort only when the request was aborted. A normal end just
                // cancels the buffers still posted.
                if (context->abort) {
                    const TcsResult r = scsSensorAbortFingerprint(control);
                    if (r != TCS_RESULT_OK) {
                        status = r;
                        state = kRawFail;
                        break;
                    }
                }
                scsSensorCancelAllFingerprintBuffers(control);
                state = kRawRunPatch;
                break;
            case kRawRunPatch: {
                if (speaksCaptureProtocol(control)) {
                    const TcsResult r = scsDownloadRunPatch(control);
                    // A run-patch error is reported only when nothing failed earlier, so the first
                    // cause of failure reaches the callback.
                    if (r != TCS_RESULT_OK && status == TCS_RESULT_OK) status = r;
                }
                state = kRawDeliver;
                break;
            }
            case kRawDeliver: {
                // The request's completion is the caller's IdsCallback: (line buffer or NULL, status,
                // context). Calling it through another signature would hand the caller garbage.
                if (IdsCallback cb = idsItemCallback(item)) cb(sensor->rawBuffer, status, idsItemContext(item));
                // The request's print configuration goes with its context.
                if (!callerBuffer) {
                    // Area mode restores the default chunk size and frees the area, so a chunk
                    // size set by the caller lasts for a single request.
                    sensor->chunkSize = kDefaultChunkSize;
                    freeArea(sensor);
                }
                // The item stays queued until the service removes it. The context is detached
                // under the list lock before it is freed, and that freeing also releases the
                // request's print configuration.
                idsDetachItemContext(item);
                idsFreeSensorContext(context);
                idsRunStatus(item) = kFinished;
                return;
            }
            default:  // kRawFail
                // Every failure cancels outstanding requests and buffers, then joins the normal
                // tail, so the caller's callback always runs exactly once per request.
                scsSensorCancelRequests(control);
                scsSensorCancelAllFingerprintBuffers(control);
                state = kRawRunPatch;
                break;
        }
    }
}

TcsResult idsRawScanLinesBufferCallback(void* itemArgument, TcsResult status, uint8_t* data, uint32_t length, void* extra) {
    // Called by the transport with the item given at post time. It returns OK on every path, and
    // success or failure travels through item state and rawDone instead.
    auto* item = static_cast<WorkItem*>(itemArgument);
    // Buffers completing after the context was detached are ignored. The context may already be
    // freed at that point.
    if (item == nullptr || item->object == nullptr) return TCS_RESULT_OK;
    auto* context = static_cast<GetPrintContext*>(item->object);
    IdsSensor* sensor = context->sensor;
    if (status != TCS_RESULT_OK) {
        // Buffers still posted when the request has what it wanted fail as they are cancelled: that
        // is the end of the request, not a failure of it.
        if (sensor->rawDone == 1) return TCS_RESULT_OK;
        idsItemState(item) = kRawFail;
        // Only the first error is recorded. Later buffer failures leave the status alone but still
        // force kRawFail.
        if (idsItemResult(item) == TCS_RESULT_OK) idsItemResult(item) = TCS_RESULT_INVALID;
        return TCS_RESULT_OK;
    }
    if (sensor->rawBuffer != nullptr && sensor->rawLines != 0) {
        // In caller-buffer mode one buffer is the whole request. If the crypt-context finalise
        // fails, rawDone stays 0 and no data event goes out.
        if (scsSensorFpCryptContextFinalize(sensor->scsSensor, 1) == TCS_RESULT_OK) {
            sensor->rawSize = length;
            sensor->rawDone = 1;
            idsSensorEventPerformCallback(context, IDS_EVENT_RAW_DATA, data, length);
        }
    } else {
        // The caller's completion doubles as the data sink, called (buffer, 0, context) for every
        // filled buffer (its lines also go out as event 207); 1 from it ends the request.
        (void)extra;
        idsSensorEventPerformCallback(context, IDS_EVENT_RAW_DATA, data, length);
        IdsCallback sink = idsItemCallback(item);
        // A sink that returns 1 ends the request. Any other answer re-posts the same chunk with
        // the chunk size, unless an abort is pending, in which case the chunk is left unposted.
        const TcsResult answer = sink != nullptr ? sink(data, TCS_RESULT_OK, idsItemContext(item)) : 0;
        if (answer == 1) {
            sensor->rawDone = 1;
        } else if (!context->abort) {
            scsSensorPostFingerprintBuffer(sensor->scsSensor, data, sensor->chunkSize, idsRawScanLinesBufferCallback, item);
        }
    }
    // Wakes the service so that kRawWait, or kRawFail after a buffer failure, is handled on the
    // next service call instead of after a timeout.
    idsSensorSignalWorkToDo(sensor);
    return TCS_RESULT_OK;
}

// --- Capture ------------------------------------------------------------------------------------

void endCaptureAtOnce(WorkItem* item) {
    // Used when a capture routine fails or the sensor has none. The event and the caller both get
    // SENSOR_NOT_FOUND whatever the routine returned. Freeing the context also destroys the output
    // image.
    auto* context = static_cast<GetPrintContext*>(item->object);
    idsSensorEventPerformCallbackEx(context, IDS_EVENT_CAPTURE_DONE, TCS_RESULT_SENSOR_NOT_FOUND, nullptr, 0);
    scsSensorCancelAllFingerprintBuffers(context->sensor->scsSensor);
    if (IdsCallback cb = idsItemCallback(item)) cb(nullptr, TCS_RESULT_SENSOR_NOT_FOUND, idsItemContext(item));
    // The caller was told there is no image, so the output image goes with the context.
    freeArea(context->sensor);
    idsDetachItemContext(item);
    idsFreeSensorContext(context);
    idsRunStatus(item) = kFinished;
}

}  // namespace

// --- Shared with the other files ------------------------------------------------------------------

// A sender on another thread reads the contexts of queued items under the list lock (one capture
// per device), while the item stays queued as it ends: the context leaves the item under that lock
// before it is freed, so the sender never reads a freed context.
void idsDetachItemContext(WorkItem* item) {
    // Casts object to a capture context to find the lock. It is called only for capture and
    // raw-lines items, and when a context has no sensor the pointer is cleared without the lock.
    auto* context = static_cast<GetPrintContext*>(item->object);
    IdsSubsystem* subsystem = context != nullptr ? subsystemOf(context->sensor) : nullptr;
    if (subsystem != nullptr) palCriticalSectionAcquire(subsystem->workList.listLock);
    item->object = nullptr;
    if (subsystem != nullptr) palCriticalSectionRelease(subsystem->workList.listLock);
}

TcsResult idsSensorSignalWorkToDo(IdsSensor* sensor) {
    // Returns OK without signalling when the subsystem was started without a wake event. The
    // service then only runs when its owner calls it.
    if (sensor == nullptr) return TCS_RESULT_INVALID;
    IdsSubsystem* subsystem = subsystemOf(sensor);
    if (subsystem == nullptr || subsystem->workList.wakeEvent == nullptr) return TCS_RESULT_OK;
    return palEventSet(subsystem->workList.wakeEvent);
}

TcsResult idsFreeSensorContext(GetPrintContext* context) {
    // Output-image destruction comes first. If it fails, the error is returned and the rest of the
    // context, including its reconstructor handle and lock, is left in place.
    if (context == nullptr) return TCS_RESULT_NULL_POINTER;
    if (context->outputImage != nullptr) {
        const TcsResult r = _tcsImageDestroy(context->outputImage);
        if (r != TCS_RESULT_OK) return r;
        context->outputImage = nullptr;
    }
    if (context->handle != nullptr && context->sensor != nullptr && context->sensor->reconstructor != nullptr) {
        // The reconstructor handle is closed only while the sensor still has its interface, and it
        // is cleared in every case.
        context->sensor->reconstructor->Close(context->handle);
    }
    context->handle = nullptr;
    // Only a capture the service thread has run can be the sensor's current one, and only the
    // service thread frees such a context. A refused request's context, freed by its caller, must
    // not read the field the service thread writes for the capture under way.
    if (context->started && context->sensor != nullptr && context->sensor->current == context) {
        context->sensor->current = nullptr;
    }
    // The configuration is freed through the sensor's control handle, so a context whose sensor is
    // null keeps its configuration.
    if (context->printConfig != nullptr && context->sensor != nullptr) {
        scsSensorFreePrintConfiguration(context->sensor->scsSensor, &context->printConfig);
    }
    palRealFree(context->woe);
    palRealFree(context->path);
    freeLock(context->bufferLock);
    palRealFree(context);
    return TCS_RESULT_OK;
}

TcsResult idsStartupIr(uint32_t flexId, ImageReconstructorInterface* interface) {
    // The settings value wins when nonzero. Otherwise the flex table is searched by the low 16
    // bits of the flex id, for example 0x0001ABCD looks up 0xABCD. Only type 4 starts, filling the
    // interface through irDliRTStartup.
    if (interface == nullptr) return TCS_RESULT_NULL_POINTER;
    uint32_t type = 0;
    palGetPersistentDataLongValue(kIrSection, "IRType", 0, &type);
    if (type == 0) {
        const FlexInfoRecord* flex = dliFindFlexInfo(int32_t(flexId & 0xFFFF));
        if (flex != nullptr) type = flex->reconstructorType;
    }
    return type == kRealTimeReconstructor ? irDliRTStartup(interface) : TcsResult(TCS_RESULT_NOT_IMPLEMENTED);
}

TcsResult idsSensorPickImageReconstructor(IdsSensor* sensor) {
    if (sensor == nullptr) return TCS_RESULT_BAD_PARAM;
    uint32_t flexId = 0;
    TcsResult r = scsSensorGetFlexId(sensor->scsSensor, &flexId);
    if (r != TCS_RESULT_OK) return r;
    // Flex id 0 returns OK and leaves the sensor's reconstructor as it is, which for a new sensor
    // means none.
    if (flexId == 0) return TCS_RESULT_OK;
    ScsDriverVersion version{};
    r = scsSensorGetDriverVersion(sensor->scsSensor, &version);
    if (r != TCS_RESULT_OK) return r;
    auto* interface = static_cast<ImageReconstructorInterface*>(palRealMalloc(sizeof(ImageReconstructorInterface)));
    if (interface == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    // The interface is zeroed so the startup routine begins from empty fields.
    std::memset(interface, 0, sizeof *interface);
    r = idsStartupIr(flexId, interface);
    // On success any previous interface is replaced. On failure the previous one is kept: the
    // error is returned, or NO_IMAGE_RECON when there is none.
    if (r == TCS_RESULT_OK) {
        palRealFree(sensor->reconstructor);
        sensor->reconstructor = interface;
        return TCS_RESULT_OK;
    }
    palRealFree(interface);
    return sensor->reconstructor == nullptr ? TcsResult(TCS_RESULT_NO_IMAGE_RECON) : r;
}

TcsResult idsIsTaskInWorkList(IdsSubsystem* subsystem, uint32_t type) {
    // Returns 1 or 0 rather than a status. Items whose object was detached or nulled count as gone
    // even while they are still linked.
    if (subsystem == nullptr) return 0;
    TcsResult found = 0;
    palCriticalSectionAcquire(subsystem->workList.listLock);
    for (PalListEntry* e = subsystem->workList.links.next; e != &subsystem->workList.links; e = e->next) {
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(e);
        if (item->type == type && item->object != nullptr) {
            found = 1;
            break;
        }
    }
    palCriticalSectionRelease(subsystem->workList.listLock);
    return found;
}

void idsSensorEventHandler(void* subsystemArgument, ScsSensor* control, uint32_t) {
    // Registered at startup with the subsystem as context, and the reason argument is ignored.
    // Every queued capture of the signalled control handle gets its own abort item, each queued
    // while the list lock is held. Raw-lines items are not matched.
    auto* subsystem = static_cast<IdsSubsystem*>(subsystemArgument);
    if (subsystem == nullptr || control == nullptr) return;
    palCriticalSectionAcquire(subsystem->workList.listLock);
    for (PalListEntry* e = subsystem->workList.links.next; e != &subsystem->workList.links; e = e->next) {
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(e);
        if (item->type != kIdsItemGetFingerprint) continue;
        IdsSensor* sensor = sensorOfItem(item);
        if (sensor != nullptr && sensor->scsSensor == control) {
            palWorkItemEnqueue(&subsystem->workList, kIdsItemAbortFingerprint, kIdsItemTimeoutMs, sensor, 0, 0, 0,
                               nullptr);
        }
    }
    palCriticalSectionRelease(subsystem->workList.listLock);
}

extern "C" {

// --- Life cycle -------------------------------------------------------------------------------------

TcsResult idsSubsystemShutdown(IdsSubsystem* subsystem) {
    // Shutdown removes this subsystem's listeners from sensor control, destroys every queued item
    // without running its callback, and then frees the list, the client lock and the record.
    // Clients and sensors are not freed here.
    if (subsystem == nullptr) return TCS_RESULT_INVALID_HANDLE;
    // Sensor control outlives this record at shut-down and may still tell its listeners about lost
    // handles: the registration goes with the record.
    ScsSubsystem* control = subsystem->sensorControl;
    if (control != nullptr) {
        for (PalListEntry* e = control->sensorLostCallbacks.next; e != &control->sensorLostCallbacks;) {
            PalListEntry* next = e->next;
            auto* listener = PAL_LIST_RECORD(e, ScsListener, links);
            if (listener->context == subsystem) {
                palListRemove(e);
                palRealFree(listener);
            }
            e = next;
        }
    }
    // The guard covers a startup that failed before the work list created its lock, since startup
    // calls this on partial records.
    if (subsystem->workList.listLock != nullptr) {
        palCriticalSectionAcquire(subsystem->workList.listLock);
        while (!palListIsEmpty(&subsystem->workList.links)) {
            WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(subsystem->workList.links.next);
            palListRemove(&item->links);
            palWorkItemDestroy(item);
        }
        palCriticalSectionRelease(subsystem->workList.listLock);
    }
    palWorkListUninitialize(&subsystem->workList);
    freeLock(subsystem->clientLock);
    palRealFree(subsystem);
    return TCS_RESULT_OK;
}

TcsResult idsSubsystemStartup(IdsSubsystem** outSubsystem, PalEvent* wakeEvent, ScsSubsystem* sensorControl) {
    // The out pointer is cleared first, so it is null on every failure after the first check.
    if (outSubsystem == nullptr) return TCS_RESULT_BAD_PARAM;
    *outSubsystem = nullptr;
    if (sensorControl == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* subsystem = static_cast<IdsSubsystem*>(palRealMalloc(sizeof(IdsSubsystem)));
    // A failed allocation reports INVALID, not OUT_OF_MEMORY.
    if (subsystem == nullptr) return TCS_RESULT_INVALID;
    std::memset(subsystem, 0, sizeof *subsystem);
    palListInit(&subsystem->clients);
    palListInit(&subsystem->workList.links);
    TcsResult r = palWorkListInitialize(&subsystem->workList, wakeEvent);
    if (r == TCS_RESULT_OK) r = palCriticalSectionInitialize(&subsystem->clientLock);
    // An initialise that reports OK but leaves the handle null still counts as failure.
    if (r == TCS_RESULT_OK && subsystem->clientLock == nullptr) r = TCS_RESULT_INVALID;
    // sensorControl is stored before the listener is added, so a later failed step's shutdown can
    // find and remove that listener.
    subsystem->sensorControl = sensorControl;
    if (r == TCS_RESULT_OK) r = scsSensorAddEventCallback(sensorControl, idsSensorEventHandler, subsystem);
    if (r != TCS_RESULT_OK) {
        idsSubsystemShutdown(subsystem);
        return r;
    }
    *outSubsystem = subsystem;
    return TCS_RESULT_OK;
}

IdsSubsystem* idsGetSubsystem(IdsSensor* sensor) { return subsystemOf(sensor); }

// The debug hooks keep no state: flags read back as 0, and set calls are accepted and ignored.
TcsResult idsSubsystemDumpState(IdsSubsystem*) { return TCS_RESULT_OK; }
TcsResult idsGetDbgFlags(uint32_t* flags) {
    if (flags == nullptr) return TCS_RESULT_BAD_PARAM;
    *flags = 0;
    return TCS_RESULT_OK;
}
TcsResult idsSetDbgFlags(uint32_t) { return TCS_RESULT_OK; }
TcsResult idsGetDbgSystems(uint32_t* systems) { return idsGetDbgFlags(systems); }
TcsResult idsSetDbgSystems(uint32_t) { return TCS_RESULT_OK; }
// Time-to-acquire start and stop are not implemented for any sensor.
TcsResult idsSensorSendStartTTA(IdsSensor*) { return TCS_RESULT_NOT_IMPLEMENTED; }
TcsResult idsSensorSendStopTTA(IdsSensor*) { return TCS_RESULT_NOT_IMPLEMENTED; }
// A callback that ignores its arguments, for callers that need a non-null completion.
TcsResult tcsSensorGenericCB(void*, TcsResult, void*) { return TCS_RESULT_OK; }

TcsResult idsIsGetPrintTaskInWorkList(IdsSubsystem* subsystem) {
    // True when either a capture or a raw-lines item with an attached context is queued.
    return idsIsTaskInWorkList(subsystem, kIdsItemGetFingerprint) == 1 ||
                   idsIsTaskInWorkList(subsystem, kIdsItemGetRawScanLines) == 1
               ? 1
               : 0;
}

TcsResult idsSubsystemService(IdsSubsystem* subsystem, uint32_t budgetMs, uint32_t* nextWaitMs) {
    // Runs each item queued at entry at most once per call, except items returning kRunAgain,
    // within a budget of budgetMs. For example, with A finishing and B waiting with 5 ms
    // remaining, A is destroyed, *nextWaitMs is 5, and NO_WORK_ITEMS is returned because only
    // waiting work is left.
    if (subsystem == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (nextWaitMs != nullptr) *nextWaitMs = 0;
    const uint32_t start = palGetTickCount();
    WorkList& list = subsystem->workList;
    uint32_t count = 0;
    palCriticalSectionAcquire(list.listLock);
    for (PalListEntry* e = list.links.next; e != &list.links; e = e->next) ++count;
    palCriticalSectionRelease(list.listLock);
    // An empty list returns at once, with *nextWaitMs already set to 0.
    if (count == 0) return TCS_RESULT_NO_WORK_ITEMS;
    bool workLeft = false;
    uint32_t smallestWait = 0;
    while (count > 0) {
        // Unsigned subtraction keeps the elapsed time right across a tick-counter wrap. The budget
        // is checked only between items, so one long item can overrun it.
        if (palGetTickCount() - start > budgetMs) {
            workLeft = true;
            break;
        }
        palCriticalSectionAcquire(list.listLock);
        if (palListIsEmpty(&list.links)) {
            palCriticalSectionRelease(list.listLock);
            break;
        }
        // The item stays queued while it runs, so that a request queued meanwhile from another
        // thread still sees it (one capture per device) and a close still finds it.
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(list.links.next);
        // started is set under the list lock just before a capture's first run.
        // idsUpdateQueuedCaptures and idsFreeSensorContext read it under that same rule. Raw-lines
        // items are never marked.
        if (item->type == kIdsItemGetFingerprint && item->object != nullptr) {
            static_cast<GetPrintContext*>(item->object)->started = 1;
        }
        palCriticalSectionRelease(list.listLock);
        // An item finished on an earlier visit is removed and destroyed here, without being run
        // again.
        if (idsRunStatus(item) == kFinished) {
            palCriticalSectionAcquire(list.listLock);
            palListRemove(&item->links);
            palCriticalSectionRelease(list.listLock);
            palWorkItemDestroy(item);
            --count;
            continue;
        }
        // Each handler starts from kRunnable. A handler that sets nothing, such as the raw-lines
        // patch step, is treated as having more work.
        idsRunStatus(item) = kRunnable;
        switch (item->type) {
            case kIdsItemClientCreate: runClientCreate(subsystem, item); break;
            case kIdsItemClientDestroy: runClientDestroy(item); break;
            case kIdsItemSensorOpen: runSensorOpen(item); break;
            case kIdsItemSensorClose: runSensorClose(subsystem, item); break;
            case kIdsItemGetFingerprint: {
                auto* context = static_cast<GetPrintContext*>(item->object);
                const uint32_t now = palGetTickCount();
                // The capture's share of the budget, for example 50 ms total with 20 ms elapsed
                // gives 30, and with 60 ms elapsed gives 0.
                context->budget = now - start < budgetMs ? budgetMs - (now - start) : 0;
                IdsCaptureRoutine routine = context->sensor->captureRoutine;
                // The routine is set only by a successful open of product family 1 or 2. Without
                // one, the capture ends as sensor-not-found.
                const TcsResult r = routine != nullptr ? routine(subsystem, TCS_RESULT_SERVICE, item)
                                                       : TcsResult(TCS_RESULT_SENSOR_NOT_FOUND);
                if (r != TCS_RESULT_OK) endCaptureAtOnce(item);
                break;
            }
            case kIdsItemAbortFingerprint: runAbort(subsystem, item); break;
            case kIdsItemGetRawScanLines: runRawLines(item); break;
            default: break;
        }
        const uint32_t run = idsRunStatus(item);
        palCriticalSectionAcquire(list.listLock);
        // Unfinished items are taken out and put back: kRunAgain goes to the head to run next,
        // others go to the tail, so items take turns.
        palListRemove(&item->links);
        if (run == kFinished) {
            palCriticalSectionRelease(list.listLock);
            palWorkItemDestroy(item);
            --count;
            continue;
        }
        if (run == kRunAgain) {
            palListInsertHead(&list.links, &item->links);
        } else {
            palListInsertTail(&list.links, &item->links);
        }
        palCriticalSectionRelease(list.listLock);
        // kRunAgain does not use up the item's turn, so count stays unchanged and it runs again in
        // this call while budget remains.
        if (run == kRunAgain) continue;
        --count;
        if (run == kWaiting) {
            // Remaining times of 0 are ignored. The smallest nonzero wait among waiting items
            // becomes *nextWaitMs.
            if (item->remainingMs != 0 && (smallestWait == 0 || item->remainingMs < smallestWait)) {
                smallestWait = item->remainingMs;
            }
        } else {
            workLeft = true;
        }
    }
    if (nextWaitMs != nullptr) *nextWaitMs = smallestWait;
    palCriticalSectionAcquire(list.listLock);
    const bool empty = palListIsEmpty(&list.links);
    palCriticalSectionRelease(list.listLock);
    // OK means runnable work remains for the next call. When only waiting items remain,
    // NO_WORK_ITEMS is returned with a nonzero *nextWaitMs.
    return !empty && workLeft ? TcsResult(TCS_RESULT_OK) : TcsResult(TCS_RESULT_NO_WORK_ITEMS);
}

TcsResult idsUpdateQueuedCaptures(IdsSubsystem* subsystem, ScsSensor* sensor, const char* path,
                                  const uint32_t* parameters) {
    if (subsystem == nullptr) return TCS_RESULT_INVALID_HANDLE;
    if (parameters == nullptr) return TCS_RESULT_NULL_POINTER;
    TcsResult result = palCriticalSectionAcquire(subsystem->workList.listLock);
    if (result != TCS_RESULT_OK) return result;
    for (PalListEntry* e = subsystem->workList.links.next; e != &subsystem->workList.links && result == TCS_RESULT_OK;
         e = e->next) {
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(e);
        auto* context = static_cast<GetPrintContext*>(item->object);
        if (item->type != kIdsItemGetFingerprint || context == nullptr || context->sensor == nullptr) continue;
        // A capture under way reads these on the service thread without a lock: only one that has
        // not started is changed.
        if (context->started || scsSensorsAreEqual(context->sensor->scsSensor, sensor) != 1) continue;
        result = idsSetFilePathToCtx(context, path);
        // Through idsSetParamsToCtx this also copies parameter word 5 onto the sensor.
        if (result == TCS_RESULT_OK) result = idsSetParamsToCtx(context, parameters);
    }
    palCriticalSectionRelease(subsystem->workList.listLock);
    return result;
}

// --- Senders ----------------------------------------------------------------------------------------

TcsResult idsClientSendCreate(IdsSubsystem* subsystem, IdsCallback callback, void* context) {
    // The client is built and its locks created here. It joins the subsystem's list only when the
    // create item runs, and any failure before queueing frees it.
    if (subsystem == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* client = static_cast<IdsClient*>(palRealMalloc(sizeof(IdsClient)));
    if (client == nullptr) return TCS_RESULT_INVALID;
    std::memset(client, 0, sizeof *client);
    client->subsystem = subsystem;
    palListInit(&client->links);
    palListInit(&client->sensors);
    palListInit(&client->registrations);
    if (palCriticalSectionInitialize(&client->sensorLock) != TCS_RESULT_OK || client->sensorLock == nullptr ||
        palCriticalSectionInitialize(&client->registrationLock) != TCS_RESULT_OK ||
        client->registrationLock == nullptr) {
        freeClientRecord(client);
        return TCS_RESULT_INVALID;
    }
    const TcsResult r = enqueue(subsystem, kIdsItemClientCreate, client, callback, context);
    if (r != TCS_RESULT_OK) freeClientRecord(client);
    return r;
}

TcsResult idsClientSendDestroy(IdsClient* client, IdsCallback callback, void* context) {
    if (client == nullptr) return TCS_RESULT_BAD_PARAM;
    IdsSubsystem* subsystem = client->subsystem;
    // The client is unlinked and flagged under clientLock. A create item still queued then sees
    // destroying and leaves it unlinked, and the destroy item frees the record.
    if (palCriticalSectionAcquire(subsystem->clientLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    if (client->links.next != nullptr && client->links.next != &client->links) palListRemove(&client->links);
    palListInit(&client->links);
    client->destroying = 1;
    palCriticalSectionRelease(subsystem->clientLock);
    return enqueue(subsystem, kIdsItemClientDestroy, client, callback, context);
}

TcsResult idsSensorSendOpen(IdsClient* client, ScsSensor* control, IdsCallback callback, void* context) {
    // The sensor is built here but linked into the client only by the open item. The transport
    // kind is read at once, and a failed read or enqueue frees the record.
    if (client == nullptr || control == nullptr) return TCS_RESULT_BAD_PARAM;
    auto* sensor = static_cast<IdsSensor*>(palRealMalloc(sizeof(IdsSensor)));
    if (sensor == nullptr) return TCS_RESULT_INVALID;
    std::memset(sensor, 0, sizeof *sensor);
    palListInit(&sensor->links);
    palListInit(&sensor->registrations);
    sensor->client = client;
    sensor->scsSensor = control;
    sensor->chunkSize = kDefaultChunkSize;
    sensor->bufferCount = kDefaultBufferCount;
    // New sensors start in capture mode 4, the same value idsSensorSetDefaultCaptureMode falls
    // back to.
    sensor->captureMode = 4;
    if (palCriticalSectionInitialize(&sensor->registrationLock) != TCS_RESULT_OK || sensor->registrationLock == nullptr) {
        freeSensorRecord(sensor);
        return TCS_RESULT_INVALID;
    }
    TcsResult r = scsSensorGetTransport(control, &sensor->transportKind);
    if (r == TCS_RESULT_OK) r = enqueue(client->subsystem, kIdsItemSensorOpen, sensor, callback, context);
    if (r != TCS_RESULT_OK) freeSensorRecord(sensor);
    return r;
}

TcsResult idsSensorSendClose(IdsSensor* sensor, IdsCallback callback, void* context) {
    // The sensor leaves its client's list now, so client walks stop seeing it. The record itself
    // is freed by the close item after any capture of it has ended.
    if (sensor == nullptr) return TCS_RESULT_BAD_PARAM;
    IdsClient* client = sensor->client;
    if (palCriticalSectionAcquire(client->sensorLock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    if (sensor->links.next != &sensor->links) palListRemove(&sensor->links);
    palListInit(&sensor->links);
    palCriticalSectionRelease(client->sensorLock);
    return enqueue(client->subsystem, kIdsItemSensorClose, sensor, callback, context);
}

TcsResult idsSensorSendGetFingerprint(GetPrintContext* context, ImageRecord* image, IdsCallback callback,
                                      void* callbackContext) {
    if (context == nullptr) return TCS_RESULT_NULL_POINTER;
    IdsSensor* sensor = context->sensor;
    if (sensor == nullptr) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (image == nullptr) return TCS_RESULT_BAD_PARAM;
    IdsSubsystem* subsystem = subsystemOf(sensor);
    if (subsystem == nullptr) return TCS_RESULT_BAD_PARAM;
    context->outputImage = image;
    takeSensorSettings(context);
    const TcsResult r = palWorkItemEnumEnqueueConditional(
        &subsystem->workList, kIdsItemGetFingerprint, kIdsItemTimeoutMs, context, uint64_t(uintptr_t(callback)),
        uint64_t(uintptr_t(callbackContext)), 1, nullptr, workItemsEnumEnqueueGetPrintPredicate);
    // The caller keeps its context and image. The sensor's buffer area is left alone: a refused
    // request (46) has none of its own, and the area it would free is the one the running capture
    // of the same device has posted to the transport.
    if (r != TCS_RESULT_OK) {
        giveBackSensorSettings(context);
        // Nulling the image keeps a later idsFreeSensorContext by the caller from destroying the
        // image the caller still owns.
        context->outputImage = nullptr;
    }
    return r;
}

TcsResult idsSensorSendAbortFingerprint(IdsSensor* sensor, IdsCallback callback, void* context) {
    // A sensor with no client gives a null subsystem, and enqueue rejects it with BAD_PARAM.
    if (sensor == nullptr) return TCS_RESULT_BAD_PARAM;
    return enqueue(subsystemOf(sensor), kIdsItemAbortFingerprint, sensor, callback, context);
}

TcsResult idsSensorSendGetRawScanLines(IdsSensor* sensor, void* lineBuffer, uint32_t size, uint32_t lineCount,
                                       uint32_t flags, IdsCallback callback, void* context,
                                       PrintConfiguration* config, uint32_t getPrintFlags) {
    if (sensor == nullptr) return TCS_RESULT_BAD_PARAM;
    // A line count of 0 selects area mode, where lineBuffer may be null. A nonzero count requires
    // a buffer.
    if (lineCount != 0 && lineBuffer == nullptr) return TCS_RESULT_BAD_PARAM;
    IdsSubsystem* subsystem = subsystemOf(sensor);
    if (subsystem == nullptr) return TCS_RESULT_BAD_PARAM;
    // The request lives on the sensor, so a request refused for a busy device must be refused before
    // it is stored: storing it first pointed the running request at the refused caller's buffer and
    // freed the print configuration it was capturing with.
    if (deviceBusy(subsystem, sensor)) return TCS_RESULT_SENSOR_BUSY;
    // Stored values are truncated: line count and flags to 16 bits, for example 70000 lines
    // becomes 4464.
    sensor->rawBuffer = static_cast<uint8_t*>(lineBuffer);
    sensor->rawSize = size;
    sensor->rawLines = uint16_t(lineCount);
    sensor->rawFlags = uint16_t(flags);
    sensor->getPrintFlags = getPrintFlags;
    // A given configuration is cloned onto the sensor and then moved into the request's context.
    // With none given, the request takes whatever configuration the sensor already holds.
    if (config != nullptr) idsSensorSetPrintConfig(sensor, config);
    GetPrintContext* printContext = nullptr;
    TcsResult r = idsAllocateSensorContext(&printContext);
    if (r != TCS_RESULT_OK) return r;
    printContext->sensor = sensor;
    takeSensorSettings(printContext);
    // The predicate is checked again under the list lock. A request for the same device queued
    // after deviceBusy released the lock is still refused here.
    r = palWorkItemEnumEnqueueConditional(&subsystem->workList, kIdsItemGetRawScanLines, kIdsItemTimeoutMs,
                                          printContext, uint64_t(uintptr_t(callback)), uint64_t(uintptr_t(context)), 1,
                                          nullptr, workItemsEnumEnqueueGetPrintPredicate);
    if (r != TCS_RESULT_OK) {
        giveBackSensorSettings(printContext);
        // The refused request's context is freed here, along with its configuration unless that
        // went back to the sensor.
        idsFreeSensorContext(printContext);
    }
    return r;
}

// --- Settings -----------------------------------------------------------------------------------------

TcsResult idsSensorSetFpBufferChunkSize(IdsSensor* sensor, int32_t size) {
    // Out-of-range sizes are ignored and OK is still returned. For example, 84096 or 0x100000
    // leave the size unchanged, while 100000 is taken. The signed comparison also rejects negative
    // values.
    if (sensor == nullptr) return TCS_RESULT_BAD_PARAM;
    if (size >= int32_t(kMinChunkSize) && size <= int32_t(kMaxChunkSize)) sensor->chunkSize = uint32_t(size);
    return TCS_RESULT_OK;
}

TcsResult idsSensorSetFpBufferCount(IdsSensor* sensor, int32_t count) {
    // Counts outside 1 to 11 are ignored with OK, the same way as chunk sizes.
    if (sensor == nullptr) return TCS_RESULT_BAD_PARAM;
    if (count >= 1 && count <= int32_t(kMaxBufferCount)) sensor->bufferCount = uint32_t(count);
    return TCS_RESULT_OK;
}

TcsResult idsSensorSetCaptureMode(IdsSensor* sensor, uint32_t mode) {
    // Modes 0 to 4 are accepted. The mode is copied into each request as it is queued, so changing
    // it does not affect captures already queued.
    if (sensor == nullptr || mode > 4) return TCS_RESULT_BAD_PARAM;
    sensor->captureMode = mode;
    return TCS_RESULT_OK;
}

TcsResult idsSensorSetCapturePurpose(IdsSensor* sensor, uint32_t purpose) {
    // Purpose and metrics both accept only 0 or 1.
    if (sensor == nullptr || purpose > 1) return TCS_RESULT_BAD_PARAM;
    sensor->capturePurpose = purpose;
    return TCS_RESULT_OK;
}

TcsResult idsSensorSetCaptureMetrics(IdsSensor* sensor, uint32_t on) {
    if (sensor == nullptr || on > 1) return TCS_RESULT_BAD_PARAM;
    sensor->captureMetrics = on;
    return TCS_RESULT_OK;
}

TcsResult idsSensorSetDefaultCaptureMode(IdsSensor* sensor) {
    // Only product families 1 and 2 have a default. The stored setting is not range-checked,
    // unlike idsSensorSetCaptureMode.
    if (sensor == nullptr) return TCS_RESULT_BAD_PARAM;
    uint32_t family = 0;
    if (scsSensorGetProductFamily(sensor->scsSensor, &family) != TCS_RESULT_OK || (family != 1 && family != 2)) {
        return TCS_RESULT_BAD_PARAM;
    }
    uint32_t mode = 4;
    palGetPersistentDataLongValue(kTfs530Section, "captureMode", 4, &mode);
    sensor->captureMode = mode;
    return TCS_RESULT_OK;
}

TcsResult idsSensorSetPrintConfig(IdsSensor* sensor, PrintConfiguration* config) {
    // Null and all-ones are stored as given, without cloning. Any other configuration is cloned,
    // so the caller keeps ownership of its own. The previous configuration is freed unless it was
    // the all-ones value.
    if (sensor == nullptr) return TCS_RESULT_BAD_PARAM;
    if (sensor->printConfig != nullptr && sensor->printConfig != reinterpret_cast<PrintConfiguration*>(~uintptr_t(0))) {
        scsSensorFreePrintConfiguration(sensor->scsSensor, &sensor->printConfig);
    }
    // The field is cleared before cloning, so a failed clone leaves whatever the clone wrote, not
    // a pointer to the freed configuration.
    sensor->printConfig = nullptr;
    if (config == nullptr || config == reinterpret_cast<PrintConfiguration*>(~uintptr_t(0))) {
        sensor->printConfig = config;
        return TCS_RESULT_OK;
    }
    return scsSensorClonePrintConfiguration(sensor->scsSensor, config, &sensor->printConfig);
}

TcsResult idsSensorGetReconstructedImageMaxSize(IdsSensor* sensor, uint32_t* outSize) {
    // Fails with BAD_PARAM when the sensor has no reconstructor, as after an open with flex id 0.
    if (sensor == nullptr || outSize == nullptr || sensor->reconstructor == nullptr) return TCS_RESULT_BAD_PARAM;
    *outSize = sensor->reconstructor->maxImageSize;
    return TCS_RESULT_OK;
}

// --- Capture contexts ---------------------------------------------------------------------------------

TcsResult idsAllocateSensorContext(GetPrintContext** outContext) {
    // The context starts zeroed with empty buffer lists and no data time limit. Its sensor must be
    // set before it is sent, because the senders reject a context with no sensor.
    if (outContext == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    auto* context = static_cast<GetPrintContext*>(palRealMalloc(sizeof(GetPrintContext)));
    if (context == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::memset(context, 0, sizeof *context);
    palListInit(&context->freeList);
    palListInit(&context->filledList);
    context->dataTimeLimit = 0xFFFFFFFFu;
    // When the buffer lock cannot be created, the record is freed and OUT_OF_MEMORY is returned.
    if (palCriticalSectionInitialize(&context->bufferLock) != TCS_RESULT_OK || context->bufferLock == nullptr) {
        palRealFree(context);
        return TCS_RESULT_OUT_OF_MEMORY;
    }
    *outContext = context;
    return TCS_RESULT_OK;
}

TcsResult idsSetSensorHandleToCtx(GetPrintContext* context, IdsSensor* sensor) {
    if (sensor == nullptr) return TCS_RESULT_NULL_SENSOR_HANDLE;
    if (context == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    context->sensor = sensor;
    return TCS_RESULT_OK;
}

TcsResult idsSetParamsToCtx(GetPrintContext* context, const uint32_t* parameters) {
    // Copies exactly kCaptureParamWords words, so the caller's array must hold at least 24. Word 5
    // is also mirrored onto the context's sensor when one is set.
    if (parameters == nullptr) return TCS_RESULT_NULL_POINTER;
    if (context == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    std::memcpy(context->params, parameters, sizeof context->params);
    if (context->sensor != nullptr) context->sensor->paramWord5 = parameters[5];
    return TCS_RESULT_OK;
}

TcsResult idsSetFilePathToCtx(GetPrintContext* context, const char* path) {
    if (context == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    palRealFree(context->path);
    context->path = nullptr;
    // Null or empty clears the path after freeing the old one. A later allocation failure also
    // leaves the path null.
    if (path == nullptr || path[0] == '\0') return TCS_RESULT_OK;
    // One extra byte is allocated for the terminator that strcpy writes.
    context->path = static_cast<char*>(palRealMalloc(uint32_t(std::strlen(path) + 1)));
    if (context->path == nullptr) return TCS_RESULT_OUT_OF_MEMORY;
    std::strcpy(context->path, path);
    return TCS_RESULT_OK;
}

TcsResult idsSetCalibrationTypeToCtx(GetPrintContext* context, int32_t type) {
    if (context == nullptr) return TCS_RESULT_NULL_HANDLE_POINTER;
    // Stored unsigned, so -1 becomes 0xFFFFFFFF.
    context->calibrationType = uint32_t(type);
    return TCS_RESULT_OK;
}

}  // extern "C"
