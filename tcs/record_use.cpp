// Uses of what a sensor or client record names below it, and the wait of a close or destroy for them.
#include "tcs/core.h"

#include "platform/threads.h"

namespace {

// How long a close or destroy that waits for uses sleeps before it looks again, should no use's end
// wake it (a refused use, counted for a moment, does not).
constexpr uint32_t kUseLookAgainMs = 5;

void (*gHook)(uint32_t point, const void* record) = nullptr;

void notify(uint32_t point, const void* record) {
    if (auto* hook = __atomic_load_n(&gHook, __ATOMIC_ACQUIRE)) hook(point, record);
}

// Counts a use unless the record's close or destroy (its flag `ending`) has begun: false then.
bool countUse(const void* record, uint32_t* uses, const uint32_t* ending) {
    notify(TCS_TEST_USE_ASKED, record);
    // Counted first, the flag read after, both in one order with the close's store of the flag and
    // its read of the count: either this use sees the close begun, or the close sees this use.
    __atomic_add_fetch(uses, 1u, __ATOMIC_SEQ_CST);
    notify(TCS_TEST_USE_HALFWAY, record);
    if (__atomic_load_n(ending, __ATOMIC_SEQ_CST) != 0) {
        __atomic_sub_fetch(uses, 1u, __ATOMIC_SEQ_CST);
        return false;
    }
    notify(TCS_TEST_USE_BEGUN, record);
    return true;
}

void endUse(uint32_t* uses, const uint32_t* ending, CoreSubsystem* stack) {
    // Read before the count drops: after that the close may free what the record names.
    const bool closing = __atomic_load_n(ending, __ATOMIC_SEQ_CST) != 0;
    const uint32_t left = __atomic_sub_fetch(uses, 1u, __ATOMIC_SEQ_CST);
    if (left == 0 && closing && stack != nullptr) palEventSet(stack->workList.wakeEvent);
}

}  // namespace

bool RecordUse::begin(const void* record, uint32_t* uses, const uint32_t* ending) {
    if (!countUse(record, uses, ending)) return false;
    uses_ = uses;
    ending_ = ending;
    return true;
}

void RecordUse::end() {
    if (uses_ == nullptr) return;
    uint32_t* uses = uses_;
    uses_ = nullptr;
    endUse(uses, ending_, stack_);
    ending_ = nullptr;
}

SensorUse::SensorUse(SensorRecord* sensor) {
    if (sensor == nullptr) {
        result_ = TCS_RESULT_NULL_SENSOR_HANDLE;
        return;
    }
    if (!begin(sensor, &sensor->uses, &sensor->closing)) {
        result_ = TCS_RESULT_SENSOR_CLOSE_IN_PROCESS;
        return;
    }
    // The client outlives the use: its destroy closes the sensor first, and the close waits for it.
    stack_ = sensor->client != nullptr ? sensor->client->stack : nullptr;
    result_ = TCS_RESULT_OK;
}

ClientUse::ClientUse(ClientRecord* client) {
    if (client == nullptr) {
        result_ = TCS_RESULT_NULL_CLIENT_HANDLE;
        return;
    }
    if (!begin(client, &client->uses, &client->destroying)) {
        result_ = TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS;
        return;
    }
    stack_ = client->stack;
    result_ = TCS_RESULT_OK;
}

extern "C" {

TcsResult _tcsClientOpenBegin(ClientRecord* client) {
    if (client == nullptr) return TCS_RESULT_NULL_CLIENT_HANDLE;
    return countUse(client, &client->opens, &client->destroying) ? TCS_RESULT_OK
                                                                  : TCS_RESULT_CLIENT_DESTRUCTION_IN_PROCESS;
}

void _tcsClientOpenEnd(ClientRecord* client) {
    if (client != nullptr) endUse(&client->opens, &client->destroying, client->stack);
}

uint32_t _tcsTeardownWaitsForUses(WorkItem* item, const uint32_t* uses, const void* record) {
    uint32_t* state = tcsItemState(item);
    if (__atomic_load_n(uses, __ATOMIC_SEQ_CST) == 0) {
        if (*state == TCS_ITEM_WAITING) *state = TCS_ITEM_NEW;
        return 0;
    }
    if (*state != TCS_ITEM_WAITING) notify(TCS_TEST_TEARDOWN_WAITS, record);
    *state = TCS_ITEM_WAITING;
    item->remainingMs = kUseLookAgainMs;
    return 1;
}

void _tcsTestOnRecordUse(void (*hook)(uint32_t point, const void* record)) {
    __atomic_store_n(&gHook, hook, __ATOMIC_RELEASE);
}

}  // extern "C"
