// Sensor-control service step: plug-and-play, work items, device housekeeping and the four transfer
// queues of every device, in a rotation that continues where the previous call stopped.
#include "tcs/sensorctl/init/device_init.h"
#include "tcs/sensorctl/secure/print_config.h"
#include "tcs/sensorctl/engine/scs_internal.h"
#include "tcs/sensorctl/secure/security.h"

#include <string.h>

namespace {

// Runs one bounded step of the sensor-control service. scsSubsystemService visits plug-and-play,
// work items, device housekeeping, then each device's request, reply, event and fingerprint-buffer
// queues, and stores the next phase so the following call resumes there. Work items run from the
// head of the work list outside its lock, within the remaining budget. Replies are paired with
// requests in order and delivered after the queue locks are dropped. scsSubsystemWaitForResponse
// drives the same step itself when the caller waits on the service thread or there is no service
// thread.
constexpr uint32_t kDetachedKeepMs = 2000;
// Interval between retries of a bad device, measured from its lastAttemptTime, in the same way
// that detached devices are kept 2,000 ms.
constexpr uint32_t kBadRetryMs = 5000;
// A bad device is released once retryCount exceeds 5, which gives it six retries; busResets is
// capped the same way.
constexpr int32_t kBadRetries = 5;
// A callback context whose first 32-bit word equals this receives the decrypted reply as a raw
// view instead of going through the device's reply parser.
constexpr uint32_t kRawContextMark = 0xFFFFFFFFu;
constexpr uint32_t kWaitPollMs = 2;
// Each round of scsSubsystemWaitForResponse runs the service for up to 500 ms and then waits 2 ms
// on the event.
constexpr uint32_t kPumpBudgetMs = 500;

// Signed difference of ticks, so a counter that wraps still gives a small age: ticks 0xFFFFFFF0
// and then 0x10 give 32.
int32_t elapsedSince(uint32_t tick) { return int32_t(palGetTickCount() - tick); }

// Descriptor contexts are stored as integers; this widens one back to the pointer its callback
// receives.
void* contextOf(const ScsDescriptor* entry) { return reinterpret_cast<void*>(static_cast<uintptr_t>(entry->context)); }

// Null for an empty list, otherwise the first descriptor.
ScsDescriptor* headEntry(PalListEntry* list) {
    return palListIsEmpty(list) ? nullptr : PAL_LIST_RECORD(list->next, ScsDescriptor, links);
}

// Unlinks under the work-list lock, but destroys the item only after releasing it.
void unlinkAndDestroy(ScsSubsystem* subsystem, WorkItem* item) {
    palCriticalSectionAcquire(subsystem->workList.listLock);
    palListRemove(&item->links);
    palCriticalSectionRelease(subsystem->workList.listLock);
    palWorkItemDestroy(item);
}

// Rotates an item to the end of the work list so the items behind it get their turn first.
void moveToTail(ScsSubsystem* subsystem, WorkItem* item) {
    palCriticalSectionAcquire(subsystem->workList.listLock);
    palListRemove(&item->links);
    palListInsertTail(&subsystem->workList.links, &item->links);
    palCriticalSectionRelease(subsystem->workList.listLock);
}

// True only for a finger-state poll that has already made its first report; such a poll is rotated
// to the tail instead of staying at the head.
bool pollReportedOnce(WorkItem* item) {
    if (item->type != scsWitIdGetFingerState) return false;
    const auto* poll = static_cast<const ScsFingerStatePoll*>(item->object);
    return poll != nullptr && poll->firstReportPending == 0;
}

// Runs items until the list empties, an item waits, or budgetMs has passed. The lock is held only
// to read the head, so handlers can enqueue items themselves. It returns TCS_RESULT_NO_WORK_ITEMS
// on an empty list or a waiting item, and TCS_RESULT_OK when the budget ends the phase. On an item
// type past the table it returns the last handler's result, or TCS_RESULT_INVALID if no handler
// ran.
TcsResult workItemPhase(ScsSubsystem* subsystem, int32_t budgetMs, uint32_t* wait) {
    const uint32_t start = palGetTickCount();
    TcsResult handlerResult = TCS_RESULT_INVALID;
    WorkList& list = subsystem->workList;
    for (;;) {
        const TcsResult locked = palCriticalSectionAcquire(list.listLock);
        if (locked != TCS_RESULT_OK) return handlerResult != TCS_RESULT_OK ? handlerResult : locked;
        if (palListIsEmpty(&list.links)) {
            palCriticalSectionRelease(list.listLock);
            *wait = 0;
            return TCS_RESULT_NO_WORK_ITEMS;
        }
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(list.links.next);
        palCriticalSectionRelease(list.listLock);

        // Items finished elsewhere, such as by scsProcessTaskUntilCompleted, are destroyed here
        // once they reach the head.
        if (*scsWitState(item) == SCS_WIT_STATE_DONE) {
            unlinkAndDestroy(subsystem, item);
            continue;
        }
        // An id past the table ends the phase and leaves the item where it is.
        if (item->type >= SCS_WIT_COUNT) {
            *wait = 0;
            return handlerResult;
        }
        const ScsWitRow& row = gScsWitList[item->type];
        if (row.handler == nullptr) {
            *scsWitState(item) = SCS_WIT_STATE_DONE;
            unlinkAndDestroy(subsystem, item);
        } else {
            handlerResult = row.handler(item);
            const uint32_t state = *scsWitState(item);
            if (state == SCS_WIT_STATE_DONE) {
                unlinkAndDestroy(subsystem, item);
            } else if (state == SCS_WIT_STATE_WAIT) {
                const uint32_t remaining = item->remainingMs;
                if (pollReportedOnce(item)) moveToTail(subsystem, item);
                *wait = remaining;
                return TCS_RESULT_NO_WORK_ITEMS;
            } else if (pollReportedOnce(item)) {
                moveToTail(subsystem, item);
            }
        }
        // The budget is checked after each item, so one slow handler can run past it.
        if (elapsedSince(start) >= budgetMs) {
            *wait = 0;
            return TCS_RESULT_OK;
        }
    }
}

// Resets the bad device's sensor on the bus through a handle of its own (the device's was closed
// when it went bad); 360 once the sensor has left the bus to come back.
TcsResult resetOnBus(ScsSubsystem* subsystem, ScsSensorDevice* device) {
    if (device->platformHandle != nullptr) return palSensorReset(device->platformHandle);
    PalSensorHandle* handle = nullptr;
    TcsResult result = palSensorOpen(subsystem->platform, device->name, &handle);
    if (result != TCS_RESULT_OK) return result;
    result = palSensorReset(handle);
    palSensorClose(nullptr, handle);
    return result;
}

// One retry of a bad device. Its sensor is reset on the bus: it restarts without its session (a
// channel out of step, a sensor that stopped answering) and comes back. Under libusb-0.1 it comes
// back as a new device: the bus scan reports it gone and arrived, the removal leaves this record
// here and the arrival opens it again and sets it up in full, so that every client is served again
// without a person replugging it (a built-in sensor cannot be). A bus that keeps the reset device
// where it was reports nothing: the next retry still finds the record here after its reset and opens
// it again itself. A sensor that still fails is reset at most kBadRetries + 1 times before the device
// next comes up, then left to the retries that release it.
void retryBadDevice(ScsSubsystem* subsystem, ScsSensorDevice* device) {
    // After a counted bus reset, the retry drops the old session and runs startup again. On
    // success the device moves to the initialising list, where housekeeping's last loop steps it
    // later in the same call.
    if (device->busResetDone) {
        scsSSLCloseSession(device, 0);
        if (scsSensorDeviceStartup(device, device->name) == TCS_RESULT_OK) {
            palListRemove(&device->links);
            palListInsertTail(&subsystem->initialisingDevices, &device->links);
            return;
        }
    }
    if (device->busResets > uint32_t(kBadRetries)) return;
    // Only a reset that reports TCS_RESULT_SENSOR_REMOVED counts: it clears initialisedOnce and
    // arms the startup path above for the next retry.
    if (resetOnBus(subsystem, device) == TCS_RESULT_SENSOR_REMOVED) {
        device->initialisedOnce = 0;
        device->busResetDone = 1;
        ++device->busResets;
    }
}

// Runs under the device-list lock. Detached devices are released 2,000 ms after their
// lastAttemptTime. Bad devices are visited only while the subsystem is not suspended, and every
// 5,000 ms each one is either retried or, after its sixth retry, released. Each initialising
// device gets one scsSensorDeviceInit step per call.
void housekeeping(ScsSubsystem* subsystem) {
    if (scsLock(subsystem->deviceListLock) != TCS_RESULT_OK) return;
    const uint32_t now = palGetTickCount();
    PalListEntry* list = &subsystem->detachedDevices;
    for (PalListEntry* node = list->next; node != list;) {
        PalListEntry* next = node->next;
        ScsSensorDevice* device = PAL_LIST_RECORD(node, ScsSensorDevice, links);
        // The signed comparison keeps the age right across a tick wrap. Each walk saves next
        // first, because the current node may be unlinked.
        if (int32_t(now - device->lastAttemptTime) > int32_t(kDetachedKeepMs)) {
            palListRemove(node);
            palListInit(node);
            scsSensorDeviceRelease(device);
        }
        node = next;
    }
    if (!scsIsSuspended(subsystem)) {
        list = &subsystem->badDevices;
        for (PalListEntry* node = list->next; node != list;) {
            PalListEntry* next = node->next;
            ScsSensorDevice* device = PAL_LIST_RECORD(node, ScsSensorDevice, links);
            // With lastAttemptTime at 10,000, the device is looked at again once now passes
            // 15,000; each retry stamps now as the new start.
            if (int32_t(now - device->lastAttemptTime) > int32_t(kBadRetryMs)) {
                if (device->retryCount > kBadRetries) {
                    palListRemove(node);
                    palListInit(node);
                    scsSensorDeviceRelease(device);
                } else {
                    ++device->retryCount;
                    device->lastAttemptTime = now;
                    retryBadDevice(subsystem, device);
                }
            }
            node = next;
        }
    }
    list = &subsystem->initialisingDevices;
    for (PalListEntry* node = list->next; node != list;) {
        PalListEntry* next = node->next;
        scsSensorDeviceInit(PAL_LIST_RECORD(node, ScsSensorDevice, links));
        node = next;
    }
    scsUnlock(subsystem->deviceListLock);
}

using DevicePass = TcsResult (*)(ScsSensorDevice* device);

void forEachDevice(PalListEntry* list, DevicePass pass) {
    for (PalListEntry* node = list->next; node != list;) {
        PalListEntry* next = node->next;
        pass(PAL_LIST_RECORD(node, ScsSensorDevice, links));
        node = next;
    }
}

// Runs one queue pass over every initialising and active device under the device-list lock.
// activeFirst chooses which list goes first, and only the events pass sets it.
void devicePhase(ScsSubsystem* subsystem, DevicePass pass, bool activeFirst) {
    if (scsLock(subsystem->deviceListLock) != TCS_RESULT_OK) return;
    if (activeFirst) {
        forEachDevice(&subsystem->activeDevices, pass);
        forEachDevice(&subsystem->initialisingDevices, pass);
    } else {
        forEachDevice(&subsystem->initialisingDevices, pass);
        forEachDevice(&subsystem->activeDevices, pass);
    }
    scsUnlock(subsystem->deviceListLock);
}

// Linear search for a device by identity on a device list; the callers hold the device-list lock.
bool onList(PalListEntry* list, const ScsSensorDevice* wanted) {
    for (PalListEntry* node = list->next; node != list; node = node->next) {
        const ScsSensorDevice* device = PAL_LIST_RECORD(node, ScsSensorDevice, links);
        if (device == wanted) return true;
    }
    return false;
}

// Maps a transfer status to the result a fingerprint callback receives; an unknown status maps to
// TCS_RESULT_INVALID.
TcsResult fpResultOf(uint32_t status) {
    switch (status) {
        case PAL_TRANSFER_DONE: return TCS_RESULT_OK;
        case PAL_TRANSFER_PENDING: return TCS_RESULT_DESCRIPTOR_PENDING;
        case PAL_TRANSFER_ERROR: return TCS_RESULT_SENSOR_NOT_FOUND;
        case PAL_TRANSFER_CANCELLED: return TCS_RESULT_DESCRIPTOR_CANCEL;
        case SCS_TRANSFER_TOO_SHORT: return TCS_RESULT_DESCRIPTOR_TOO_SHORT;
        default: return TCS_RESULT_INVALID;
    }
}

}  // namespace

// --- Queue passes -----------------------------------------------------------------------------------------

TcsResult scsProcessRequestQueue(ScsSensorDevice* device) {
    // Walks the requests in order. Held transfers are sent unless the device holds requests, and
    // finished or failed ones are noted. A send failure puts the transfer back to held and stops
    // the walk, so later requests are not sent ahead of it. When something finished or failed, a
    // reply head that is no longer pending has its event set, and after a failure it is also
    // marked errored.
    if (device == nullptr) return TCS_RESULT_BAD_PARAM;
    ScsDescriptorQueue& requests = device->queues[SCS_QUEUE_REQUEST];
    ScsDescriptorQueue& replies = device->queues[SCS_QUEUE_REPLY];
    if (scsLock(requests.lock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    TcsResult result = TCS_RESULT_OK;
    bool finished = false;
    bool failed = false;
    for (PalListEntry* node = requests.pending.next; node != &requests.pending; node = node->next) {
        ScsDescriptor* entry = PAL_LIST_RECORD(node, ScsDescriptor, links);
        if (entry->transfer == nullptr) continue;
        const uint32_t status = scsTransferStatus(entry->transfer);
        if (status == PAL_TRANSFER_DONE || status == PAL_TRANSFER_CANCELLED) {
            finished = true;
        } else if (status == PAL_TRANSFER_ERROR || status == SCS_TRANSFER_TOO_SHORT) {
            failed = true;
        } else if (status == SCS_TRANSFER_HELD && !device->requestHold) {
            // Pending before the transport sees it: it may complete before this call returns.
            scsSetTransferStatus(entry->transfer, PAL_TRANSFER_PENDING);
            scsLock(device->sendLock);
            result = scsSensorSend(device, requests.submitFunction, entry->transfer, sizeof(TransferDescriptor),
                                   nullptr, 0, nullptr, nullptr);
            scsUnlock(device->sendLock);
            if (result != TCS_RESULT_OK) {
                scsSetTransferStatus(entry->transfer, SCS_TRANSFER_HELD);
                break;
            }
        }
    }
    scsUnlock(requests.lock);
    // The reply checks are made after the request lock is released: the reply pass takes the two
    // locks the other way round.
    if (finished || failed) {
        scsLock(replies.lock);
        ScsDescriptor* reply = headEntry(&replies.pending);
        if (reply != nullptr && scsTransferStatus(reply->transfer) != PAL_TRANSFER_PENDING) {
            if (failed) scsSetTransferStatus(reply->transfer, PAL_TRANSFER_ERROR);
            if (replies.event != nullptr) palEventSet(replies.event);
        }
        scsUnlock(replies.lock);
    }
    return result;
}

// Pairs replies with requests head to head under both queue locks, then delivers the pairs with no
// lock held. Pairing stops at the first reply still pending, at a completed reply with no request,
// or at a request that is neither cancelled nor finished. Both descriptors of a pair are freed
// after delivery.
TcsResult scsProcessReplyQueue(ScsSensorDevice* device) {
    if (device == nullptr) return TCS_RESULT_BAD_PARAM;
    ScsDescriptorQueue& requests = device->queues[SCS_QUEUE_REQUEST];
    ScsDescriptorQueue& replies = device->queues[SCS_QUEUE_REPLY];
    if (scsLock(requests.lock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    const bool noRequests = palListIsEmpty(&requests.pending);
    scsUnlock(requests.lock);
    // With nothing requested there is no reply to pair, and the reply queue is left untouched.
    if (noRequests) return TCS_RESULT_OK;

    PalListEntry delivery;
    palListInit(&delivery);
    TcsResult status = TCS_RESULT_CANCEL;
    if (scsLock(replies.lock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    for (PalListEntry* node = replies.pending.next; node != &replies.pending;) {
        PalListEntry* next = node->next;
        ScsDescriptor* reply = PAL_LIST_RECORD(node, ScsDescriptor, links);
        const uint32_t replyStatus = scsTransferStatus(reply->transfer);
        if (replyStatus == PAL_TRANSFER_PENDING) break;
        // Replies with a status past SCS_TRANSFER_TOO_SHORT are passed over and left queued.
        if (replyStatus > SCS_TRANSFER_TOO_SHORT) {
            node = next;
            continue;
        }
        scsLock(requests.lock);
        ScsDescriptor* request = headEntry(&requests.pending);
        if (request == nullptr) {
            // A completed reply without an outstanding request stays queued.
            scsUnlock(requests.lock);
            break;
        }
        const uint32_t requestStatus = scsTransferStatus(request->transfer);
        // status starts as TCS_RESULT_CANCEL and becomes TCS_RESULT_SENSOR_NOT_FOUND on an error
        // reply to a request that was not cancelled; answerWithoutReply callers receive it.
        if (replyStatus == PAL_TRANSFER_ERROR && requestStatus != PAL_TRANSFER_CANCELLED) {
            status = TCS_RESULT_SENSOR_NOT_FOUND;
        }
        if (!request->cancelled && requestStatus == PAL_TRANSFER_PENDING) {
            scsUnlock(requests.lock);
            break;
        }
        palListRemove(&request->links);
        palListRemove(&reply->links);
        request->partner = reply;
        // A pair is lost when either side errored, and delivery then tells the secure channel it
        // is out of step.
        request->lost = requestStatus == PAL_TRANSFER_ERROR || replyStatus == PAL_TRANSFER_ERROR ? 1 : 0;
        if (request->cancelled) {
            // Nobody is called, but the sensor's answer still carries the secure channel's next
            // record: it is unwrapped before it is dropped, in its turn, or every later reply failed
            // its check (a process killed while its capture was being set up, a command that timed out).
            request->unanswered = 1;
        } else if (reply->transfer->length == 0 || replyStatus == PAL_TRANSFER_ERROR) {
            request->answerWithoutReply = 1;
            request->answerStatus = status;
        }
        // Callbacks run after the queue locks are released: a callback that sends again takes the
        // transaction lock, which ranks above the queue locks. The channel's work waits for the same.
        palListInsertTail(&delivery, &request->links);
        scsUnlock(requests.lock);
        node = next;
    }
    scsUnlock(replies.lock);

    while (!palListIsEmpty(&delivery)) {
        ScsDescriptor* request = PAL_LIST_RECORD(delivery.next, ScsDescriptor, links);
        palListRemove(&request->links);
        ScsDescriptor* reply = request->partner;
        void* context = contextOf(request);
        // A command sealed for the secure channel that did not reach the sensor, or whose answer did
        // not come back, leaves the channel out of step with the sensor.
        if (request->lost) scsSSLChannelLost(device);
        if (request->unanswered) {
            uint32_t length = reply->transfer->length;
            // This decrypt only keeps the channel in step. It is skipped when the pair was lost,
            // when the reply is empty, or when the device has no reply parser.
            if (length != 0 && !request->lost && device->replyParser != nullptr) {
                scsSSLDecrypt(device, static_cast<uint8_t*>(reply->transfer->data), &length);
            }
        } else if (request->answerWithoutReply) {
            // The callback gets no reply, only the status kept at pairing.
            if (request->callback != nullptr) request->callback(nullptr, request->answerStatus, context);
        } else if (device->replyParser != nullptr) {
            auto* replyData = static_cast<uint8_t*>(reply->transfer->data);
            uint32_t length = reply->transfer->length;
            const TcsResult decrypted = scsSSLDecrypt(device, replyData, &length);
            // A reply that fails to decrypt reaches the callback as that error, and only when a
            // context was given.
            if (decrypted != TCS_RESULT_OK) {
                if (context != nullptr && request->callback != nullptr) request->callback(nullptr, decrypted, context);
            } else {
                auto* requestData = static_cast<uint8_t*>(request->transfer->data);
                // The reply's command code is written into the request's first byte before the
                // reply is parsed against it.
                if (requestData != nullptr) requestData[0] = uint8_t(reply->commandCode);
                uint32_t mark = 0;
                // The context's first word selects raw delivery: if it equals kRawContextMark, the
                // callback gets the decrypted bytes as a view. Otherwise the device's reply parser
                // decodes them.
                if (context != nullptr) memcpy(&mark, context, sizeof mark);
                if (context != nullptr && mark == kRawContextMark) {
                    ScsReplyView view{length, replyData};
                    if (request->callback != nullptr) request->callback(&view, TCS_RESULT_OK, context);
                } else {
                    device->replyParser(device, requestData, replyData, length, request->callback, context);
                }
            }
        }
        scsFreeDescriptorListEntry(request);
        scsFreeDescriptorListEntry(reply);
    }
    return TCS_RESULT_OK;
}

// Each completed event descriptor is consumed and replaced through scsQueueEventDescriptor, so the
// device keeps one listening. A failure queuing the plug-and-play items or the replacement stops
// the pass and is returned. Descriptors that are not yet done are left in place.
TcsResult scsProcessEventsQueue(ScsSensorDevice* device) {
    if (device == nullptr) return TCS_RESULT_BAD_PARAM;
    ScsSubsystem* subsystem = device->subsystem;
    ScsDescriptorQueue& events = device->queues[SCS_QUEUE_EVENT];
    if (scsLock(events.lock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    TcsResult result = TCS_RESULT_OK;
    for (PalListEntry* node = events.pending.next; node != &events.pending;) {
        PalListEntry* next = node->next;
        ScsDescriptor* entry = PAL_LIST_RECORD(node, ScsDescriptor, links);
        if (entry->transfer == nullptr || scsTransferStatus(entry->transfer) != PAL_TRANSFER_DONE) {
            node = next;
            continue;
        }
        if (device->initialisedOnce != 1) {
            // Never came up: take it down and bring it up again.
            result = scsQueuePnpItem(subsystem, scsWitIdPnpDetached, device->name, 0, 0, 0);
            if (result == TCS_RESULT_OK) {
                result = scsQueuePnpItem(subsystem, scsWitIdPnpAttached, device->name, 0, 0, 0);
            }
            if (result != TCS_RESULT_OK) break;
        } else if (subsystem != nullptr && scsLock(subsystem->deviceListLock) == TCS_RESULT_OK) {
            // Initialised before: restart its initialisation in place.
            if (onList(&subsystem->initialisingDevices, device)) {
                ScsDescriptorQueue& requests = device->queues[SCS_QUEUE_REQUEST];
                scsLock(requests.lock);
                for (PalListEntry* r = requests.pending.next; r != &requests.pending; r = r->next) {
                    PAL_LIST_RECORD(r, ScsDescriptor, links)->cancelled = 1;
                }
                scsUnlock(requests.lock);
            }
            // An active device goes back on the initialising list, and its init record is freed
            // before housekeeping steps it again.
            palListRemove(&device->links);
            palListInsertTail(&subsystem->initialisingDevices, &device->links);
            scsSensorDeviceFreeInitRecord(device);
            scsUnlock(subsystem->deviceListLock);
        }
        palListRemove(&entry->links);
        scsFreeDescriptorListEntry(entry);
        result = scsQueueEventDescriptor(device);
        if (result != TCS_RESULT_OK) break;
        node = next;
    }
    scsUnlock(events.lock);
    return result;
}

// Two passes under the queue lock. The first reports partial deliveries to the poster with status
// 90 and the descriptor itself, leaving them queued, and moves finished ones to the completed
// list. The second delivers completed entries in order, decrypting each and then freeing its
// descriptor but not its data buffer.
TcsResult scsProcessFpBuffersQueue(ScsSensorDevice* device) {
    if (device == nullptr) return TCS_RESULT_BAD_PARAM;
    ScsDescriptorQueue& queue = device->queues[SCS_QUEUE_FP_BUFFER];
    if (scsLock(queue.lock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    for (PalListEntry* node = queue.pending.next; node != &queue.pending;) {
        PalListEntry* next = node->next;
        ScsDescriptor* entry = PAL_LIST_RECORD(node, ScsDescriptor, links);
        const uint32_t status =
            entry->transfer != nullptr ? scsTransferStatus(entry->transfer) : uint32_t(PAL_TRANSFER_PENDING);
        if (status == SCS_TRANSFER_PARTIAL) {
            if (entry->fpCallback != nullptr) {
                entry->fpCallback(contextOf(entry), 90, static_cast<uint8_t*>(entry->transfer->data),
                                  entry->transfer->length, entry);
            }
        } else if (status == PAL_TRANSFER_DONE || status == PAL_TRANSFER_ERROR || status == PAL_TRANSFER_CANCELLED ||
                   status == SCS_TRANSFER_TOO_SHORT) {
            palListRemove(node);
            palListInsertTail(&queue.completed, node);
        }
        node = next;
    }
    scsUnlock(queue.lock);

    if (scsLock(queue.lock) != TCS_RESULT_OK) return TCS_RESULT_INVALID;
    TcsResult result = TCS_RESULT_OK;
    bool first = true;
    while (!palListIsEmpty(&queue.completed)) {
        ScsDescriptor* entry = PAL_LIST_RECORD(queue.completed.next, ScsDescriptor, links);
        if (entry->transfer == nullptr) {
            // A completed entry without a transfer halts delivery; it is reported as
            // TCS_RESULT_INVALID only when it is the first one seen.
            if (first) result = TCS_RESULT_INVALID;
            break;
        }
        first = false;
        auto* data = static_cast<uint8_t*>(entry->transfer->data);
        uint32_t length = entry->transfer->length;
        // Major in the low byte and minor in the high byte: 4.60 gives 4 | 60 << 8 = 0x3C04.
        const uint16_t versionWord = device->fwVersion != nullptr
                                         ? uint16_t(device->fwVersion->major | (device->fwVersion->minor << 8))
                                         : 0;
        // Buffered captures on firmware 4.60 lead with one line of bookkeeping. A delivery shorter
        // than a line used to underflow the length; only a delivery that holds the line skips it.
        if (versionWord == 0x3C04 && device->fpEnabled && device->fpFill == 0 && length != 0 &&
            length >= device->fpLineLength) {
            data += device->fpLineLength;
            length -= device->fpLineLength;
        }
        const TcsResult decrypted = scsSensorDecryptFingerprint(device, data, &length);
        // A decrypt failure stops delivery with the entry still on the completed list, where the
        // next pass tries it again.
        if (decrypted != TCS_RESULT_OK) {
            result = decrypted;
            break;
        }
        palListRemove(&entry->links);
        if (entry->fpCallback != nullptr) {
            // The callback's status comes from fpResultOf, so a cancelled transfer still reaches
            // it as TCS_RESULT_DESCRIPTOR_CANCEL.
            entry->fpCallback(contextOf(entry), fpResultOf(scsTransferStatus(entry->transfer)), data, length, nullptr);
        }
        entry->ownsBuffer = 0;  // the data buffer is the poster's
        scsFreeDescriptorListEntry(entry);
    }
    scsUnlock(queue.lock);
    return result;
}

// Runs the fingerprint-buffer pass itself every millisecond until both its pending and completed
// lists are empty. It returns TCS_RESULT_TIMEOUT once timeoutMs has passed, and the pass's own
// result is not checked.
TcsResult scsSensorWaitForFpBufferQueueEmpty(ScsSensorDevice* device, uint32_t timeoutMs) {
    if (device == nullptr) return TCS_RESULT_SENSOR_NOT_COMPLETELY_OPEN;
    ScsDescriptorQueue& queue = device->queues[SCS_QUEUE_FP_BUFFER];
    const uint32_t start = palGetTickCount();
    for (;;) {
        scsProcessFpBuffersQueue(device);
        scsLock(queue.lock);
        const bool empty = palListIsEmpty(&queue.pending) && palListIsEmpty(&queue.completed);
        scsUnlock(queue.lock);
        if (empty) return TCS_RESULT_OK;
        if (uint32_t(elapsedSince(start)) >= timeoutMs) return TCS_RESULT_TIMEOUT;
        palSleep(1);
    }
}

// Returns TCS_RESULT_OK as soon as any listed device has a pending request, reply or
// fingerprint-buffer descriptor. An idle list, or a null one, gives TCS_RESULT_NO_WORK_ITEMS. The
// events queue is not looked at.
TcsResult scsIsDeviceListEmpty(PalListEntry* deviceList) {
    if (deviceList == nullptr) return TCS_RESULT_NO_WORK_ITEMS;
    for (PalListEntry* node = deviceList->next; node != deviceList; node = node->next) {
        ScsSensorDevice* device = PAL_LIST_RECORD(node, ScsSensorDevice, links);
        const int queues[] = {SCS_QUEUE_REQUEST, SCS_QUEUE_REPLY, SCS_QUEUE_FP_BUFFER};
        for (int index : queues) {
            ScsDescriptorQueue& queue = device->queues[index];
            scsLock(queue.lock);
            const bool busy = !palListIsEmpty(&queue.pending);
            scsUnlock(queue.lock);
            if (busy) return TCS_RESULT_OK;
        }
    }
    return TCS_RESULT_NO_WORK_ITEMS;
}

// Finds the first queued item with this type, callback and context and runs its handler on the
// calling thread until the item reports done, returning the handler's last result. The item stays
// on the list, and the work item phase destroys it when it reaches the head. No match, an unknown
// type or a missing handler gives TCS_RESULT_BAD_PARAM.
TcsResult scsProcessTaskUntilCompleted(ScsSubsystem* subsystem, uint32_t type, ScsCallback callback, void* context) {
    if (subsystem == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    WorkList& list = subsystem->workList;
    WorkItem* found = nullptr;
    palCriticalSectionAcquire(list.listLock);
    for (PalListEntry* node = list.links.next; node != &list.links; node = node->next) {
        WorkItem* item = PAL_WORK_ITEM_FROM_LINKS(node);
        if (item->type == type && scsWitCallback(item) == callback && scsWitContext(item) == context) {
            found = item;
            break;
        }
    }
    palCriticalSectionRelease(list.listLock);
    if (found == nullptr || type >= SCS_WIT_COUNT || gScsWitList[type].handler == nullptr) {
        return TCS_RESULT_BAD_PARAM;
    }
    TcsResult result = TCS_RESULT_OK;
    while (*scsWitState(found) != SCS_WIT_STATE_DONE) result = gScsWitList[type].handler(found);
    return result;
}

// --- The step ----------------------------------------------------------------------------------------------

TcsResult scsHasWorkToDo(ScsSubsystem* subsystem, uint32_t* waitMs) {
    // Under the device-list lock: the lists change on other threads too (freeing discovered devices).
    if (subsystem != nullptr && waitMs != nullptr && scsLock(subsystem->deviceListLock) == TCS_RESULT_OK) {
        // Adjusts only the wait hint: 1 ms while any device is initialising. Otherwise, while
        // detached or bad devices wait for housekeeping, the hint is capped at 500 ms, and a 0
        // hint also becomes 500. The result is always TCS_RESULT_NO_WORK_ITEMS.
        if (!palListIsEmpty(&subsystem->initialisingDevices)) {
            *waitMs = 1;
        } else if (!palListIsEmpty(&subsystem->detachedDevices) || !palListIsEmpty(&subsystem->badDevices)) {
            if (*waitMs == 0 || *waitMs > 500) *waitMs = 500;
        }
        scsUnlock(subsystem->deviceListLock);
    }
    return TCS_RESULT_NO_WORK_ITEMS;
}

// Visits phases until the budget runs out or eight counted visits are made. Phases 0 to 7 count
// and phase 8 does not. Starting at phase 3, it visits 3 to 7, then 8, then 1 to 3 before
// stopping; starting at 1, it visits 1 to 7, 8 and 1. The result is that of the last plug-and-play
// or work item phase run.
TcsResult scsSubsystemService(ScsSubsystem* subsystem, uint32_t budgetMs, uint32_t* waitMs) {
    if (subsystem == nullptr) return TCS_RESULT_NULL_SUBSYSTEM_HANDLE;
    // The deadline is unsigned and compared as a signed difference, so it holds across a tick
    // wrap.
    const uint32_t deadline = palGetTickCount() + budgetMs;
    TcsResult result = TCS_RESULT_OK;
    uint32_t wait = 0;
    int counted = 0;
    for (;;) {
        const uint32_t phase = subsystem->phase;
        const int32_t remaining = int32_t(deadline - palGetTickCount());
        switch (phase) {
            case 0:
            // Phases 0 and 1 both service plug-and-play. The rotation never produces 0, so 0 is
            // seen only when the stored phase already holds it.
            case 1: result = palPnpSubsystemService(subsystem->pnp, nullptr); break;
            case 2: result = workItemPhase(subsystem, remaining, &wait); break;
            case 3: housekeeping(subsystem); break;
            case 4: devicePhase(subsystem, scsProcessRequestQueue, false); break;
            case 5: devicePhase(subsystem, scsProcessReplyQueue, false); break;
            case 6: devicePhase(subsystem, scsProcessEventsQueue, true); break;
            case 7: devicePhase(subsystem, scsProcessFpBuffersQueue, false); break;
            default: break;
        }
        if (phase <= 7) ++counted;
        // Phase 8 only wraps the rotation: the visit after it is phase 1.
        subsystem->phase = phase >= 8 ? 1 : phase + 1;
        if (int32_t(deadline - palGetTickCount()) <= 0 || counted >= 8) break;
    }
    if (result == TCS_RESULT_NO_WORK_ITEMS) result = scsHasWorkToDo(subsystem, &wait);
    if (waitMs != nullptr) *waitMs = wait;
    return result;
}

// Off the service thread, with one running, the caller simply waits on the event. Otherwise the
// caller pumps the service itself: up to 500 ms of service, then a 2 ms wait on the event,
// repeated until the event answers or timeoutMs passes. With 15,000 ms and no answer, the round
// that crosses 15,000 ms returns TCS_RESULT_TIMEOUT.
TcsResult scsSubsystemWaitForResponse(ScsSubsystem* subsystem, PalEvent* event, uint32_t timeoutMs) {
    if (subsystem == nullptr) return TCS_RESULT_NULL_POINTER;
    if ((subsystem->startFlags & SCS_START_NO_SERVICE_THREAD) == 0 && !scsIsServiceThread(subsystem)) {
        return palEventWaitFor(event, timeoutMs);
    }
    const uint32_t start = palGetTickCount();
    for (;;) {
        scsSubsystemService(subsystem, kPumpBudgetMs, nullptr);
        const TcsResult result = palEventWaitFor(event, kWaitPollMs);
        if (result != TCS_RESULT_TIMEOUT) return result;
        if (uint32_t(elapsedSince(start)) >= timeoutMs) return result;
    }
}
