// Sensor groups without a service: event callbacks building and reusing entries, removal, the
// database sensor and the answers for bad arguments.
#include "wrappers/fprint/tfs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

class GroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        _PRINT_MSG_ = 0;
        _PRINT_RESULTS_ = 0;
        context_ = static_cast<AppContext*>(calloc(1, TFS_CONTEXT_SIZE));
        context_->signature = TFS_CONTEXT_SIGNATURE;
        context_->client = 1;  // never used for a call: the group stays in state 1 or has no sensor handles
        group_.context = context_;
        ASSERT_EQ(GroupInitInfo(&group_), TCS_RESULT_OK);
    }
    void TearDown() override {
        if (group_.state != 0) GroupUnInitInfo(&group_);
        clearAppLastError(&context_->lastError);
        free(context_);
        _PRINT_MSG_ = 1;
        _PRINT_RESULTS_ = 1;
    }

    TcsResult systemEvent(uint32_t id, const char* text) {
        EventRecord event{id, 0, text != nullptr ? uint32_t(strlen(text) + 1) : 0u,
                          const_cast<char*>(text)};
        return GroupSystemEventsHandler(reinterpret_cast<void*>(1), &group_, &event);
    }

    GroupSensorEntry* first() { return PAL_LIST_RECORD(group_.entries.next, GroupSensorEntry, links); }

    SensorGroup group_{};
    AppContext* context_ = nullptr;
};

TEST_F(GroupTest, ReadyEventsMakeEntriesAndAReturningSensorReusesItsOwn) {
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_ARRIVING, "USB-Sensor-A"), TCS_RESULT_OK);
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "USB-Sensor-A"), TCS_RESULT_OK);
    ASSERT_FALSE(palListIsEmpty(&group_.entries));
    GroupSensorEntry* entry = first();
    EXPECT_STREQ(entry->sensorId, "usb-sensor-a");
    EXPECT_EQ(entry->enumerationCount, 1u);
    EXPECT_EQ(entry->context, context_);
    EXPECT_EQ(GroupSize(), 1u);
    const uint32_t index = entry->index;

    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_REMOVED, "usb-sensor-A"), TCS_RESULT_OK);
    EXPECT_EQ(entry->removed, 1u);
    EXPECT_EQ(GroupSize(), 0u);
    // Removed twice: the count stays at zero.
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_REMOVED, "usb-sensor-a"), TCS_RESULT_OK);
    EXPECT_EQ(GroupSize(), 0u);

    entry->captureStatus = 360;
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "USB-SENSOR-A"), TCS_RESULT_OK);
    EXPECT_EQ(first(), entry);
    EXPECT_EQ(entry->links.next, &group_.entries);  // still the only entry
    EXPECT_EQ(entry->index, index);
    EXPECT_EQ(entry->removed, 0u);
    EXPECT_EQ(entry->captureStatus, 0u);
    EXPECT_EQ(GroupSize(), 1u);

    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "usb-sensor-b"), TCS_RESULT_OK);
    auto* second = PAL_LIST_RECORD(entry->links.next, GroupSensorEntry, links);
    EXPECT_STREQ(second->sensorId, "usb-sensor-b");
    EXPECT_EQ(second->index, index + 1);
    EXPECT_EQ(GroupSize(), 2u);

    ASSERT_EQ(GroupUnInitInfo(&group_), TCS_RESULT_OK);
    EXPECT_EQ(GroupSize(), 0u);
    EXPECT_EQ(GroupUnInitInfo(&group_), TFS_RESULT_GROUP_NOT_INITIALIZED);
}

// A second ready event for a sensor that is in the group changes nothing: counted twice, a capture
// waited for ever for the group's size of sensors to arm.
TEST_F(GroupTest, ASecondReadyEventForASensorInTheGroupCountsItOnce) {
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "usb-a"), TCS_RESULT_OK);
    GroupSensorEntry* entry = first();
    entry->armed = 1;
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "USB-A"), TCS_RESULT_OK);
    EXPECT_EQ(GroupSize(), 1u);
    EXPECT_EQ(first(), entry);
    EXPECT_EQ(entry->links.next, &group_.entries);
    EXPECT_EQ(entry->armed, 1u) << "the entry was reset under its sensor";

    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_REMOVED, "usb-a"), TCS_RESULT_OK);
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "usb-a"), TCS_RESULT_OK);
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "usb-a"), TCS_RESULT_OK);
    EXPECT_EQ(GroupSize(), 1u);
    EXPECT_EQ(entry->removed, 0u);
}

TEST_F(GroupTest, LosingTheDatabaseSensorEndsCapturesThatAskForIt) {
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "db-sensor"), TCS_RESULT_OK);
    group_.state = 2;
    EXPECT_EQ(GroupSetDatabaseSensor(1000, &group_, 1), TFS_RESULT_DB_SENSOR_NO_FLASH);
    EXPECT_EQ(first()->databaseSensor, 1u);
    EXPECT_EQ(first()->databaseOnSensor, 0u);
    EXPECT_EQ(GroupGetDBSensorID(&group_), nullptr);  // the database is on the host

    first()->hasFlash = 1;
    first()->databaseSensor = 0;
    first()->sensor = 0;
    EXPECT_EQ(GroupSetDatabaseSensor(1000, &group_, 1), TCS_RESULT_OK);
    EXPECT_EQ(first()->databaseOnSensor, 1u);
    EXPECT_STREQ(GroupGetDBSensorID(&group_), "db-sensor");

    _PRINT_MSG_ = 0;
    ASSERT_EQ(GroupSensorRemoved(&group_, "DB-SENSOR"), TCS_RESULT_OK);
    EXPECT_EQ(group_.exitFlag, 1u);
    EXPECT_EQ(first()->databaseOnSensor, 0u);
    EXPECT_EQ(_PRINT_RESULTS_, 0);
    EXPECT_EQ(GroupRunServiceUntilTrue(0, &group_, 1), TFS_RESULT_DB_SENSOR_UNPLUGGED);
    EXPECT_EQ(GroupRunServiceUntilTrue(0, &group_, 0), TFS_RESULT_NO_SENSORS);  // nothing live is left
    EXPECT_STREQ(context_->lastError.text, "No sensors found.");
    EXPECT_EQ(GroupSetDatabaseSensor(1000, &group_, 0), TFS_RESULT_NO_SENSORS);
}

TEST_F(GroupTest, StateChecks) {
    EXPECT_EQ(GroupRunServiceUntilTrue(0, &group_, 0), TFS_RESULT_NO_SENSORS);  // empty list
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "s1"), TCS_RESULT_OK);
    EXPECT_EQ(GroupSetDatabaseSensor(1000, &group_, 0), TFS_RESULT_WRONG_GROUP_STATE);
    EXPECT_EQ(GroupSensorClose(&group_), TCS_RESULT_OK);  // nothing open: only noted
    EXPECT_EQ(std::string(context_->lastError.text).rfind("Invalid State - ", 0), 0u);
    EXPECT_EQ(GroupGetDBSensorHandle(&group_, 0), 0u);
    first()->sensor = 77;
    EXPECT_EQ(GroupGetDBSensorHandle(&group_, 1), 77u);
    first()->sensor = 0;
    first()->captureStatus = 501;  // its capture already ended
    EXPECT_EQ(GroupAbortFingerprint(&group_), TCS_RESULT_INVALID);  // nothing pending
    EXPECT_EQ(group_.state, 2u);
    first()->captureStatus = 0;
    first()->gotPrint = 1;
    EXPECT_EQ(GroupAbortFingerprint(&group_), TCS_RESULT_OK);  // a delivered print needs no abort
    EXPECT_EQ(first()->gotPrint, 0u);
}

// An abort ends only captures the group started: an entry whose start was refused (here: it has no
// sensor handle) is left alone, one whose capture runs is sent the abort (which fails the same way).
// (The refused entry was sent an abort too, and waited 2 s for a completion that never came.)
TEST_F(GroupTest, AbortLeavesAnEntryWhoseCaptureNeverStarted) {
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "s1"), TCS_RESULT_OK);
    GroupSensorEntry* entry = first();
    ASSERT_EQ(entry->sensor, 0u);
    ASSERT_EQ(GroupGetSingleFingerprint(entry), TCS_RESULT_NULL_SENSOR_HANDLE);
    clearAppLastError(&context_->lastError);
    EXPECT_EQ(GroupAbortFingerprint(&group_), TCS_RESULT_INVALID);  // nothing of the group's runs
    EXPECT_EQ(context_->lastError.text, nullptr);
    EXPECT_EQ(group_.state, 2u);

    entry->captureState = 1;  // started, no completion yet
    EXPECT_EQ(GroupAbortFingerprint(&group_), TCS_RESULT_NULL_SENSOR_HANDLE);
    ASSERT_NE(context_->lastError.text, nullptr);
    EXPECT_EQ(std::string(context_->lastError.text).rfind("tcsSensorAbortFingerprint failed", 0), 0u);
}

// A quick capture can be armed, deliver its print and end (which disarms it) between two looks of the
// wait for arming: the print counts as armed. The capture-only road, which waits without a limit,
// waited for ever with the print in hand.
TEST_F(GroupTest, ACaptureThatEndedWithItsPrintBeforeTheWaitLookedCountsAsArmed) {
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "s1"), TCS_RESULT_OK);
    GroupSensorEntry* entry = first();
    void* sensor = reinterpret_cast<void*>(5);
    for (uint32_t id : {TCS_SENSOR_EVENT_SWIPE_NOW, TCS_SENSOR_EVENT_CAPTURE_DONE}) {
        EventRecord record{id, 0, 0, nullptr};
        ASSERT_EQ(GroupSensorEventsHandler(sensor, entry, &record), TCS_RESULT_OK);
    }
    entry->image = 9;
    entry->captureState = 2;  // started by this capture, and its end came with the print
    entry->gotPrint = 1;
    ASSERT_EQ(entry->armed, 0u);
    EXPECT_EQ(GroupWaitAllSensorsArmed(2000, &group_), TCS_RESULT_OK);
    entry->image = 0;
}

TEST_F(GroupTest, CallbacksAnswerBadArguments) {
    EventRecord event{TCS_SENSOR_EVENT_SWIPE_NOW, 0, 0, nullptr};
    ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, "s1"), TCS_RESULT_OK);
    GroupSensorEntry* entry = first();
    void* sensor = reinterpret_cast<void*>(5);
    EXPECT_EQ(GroupSensorEventsHandler(sensor, nullptr, &event), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(GroupSensorEventsHandler(nullptr, entry, &event), TCS_RESULT_NULL_SENSOR_HANDLE);
    EXPECT_EQ(std::string(context_->lastError.text).rfind("hSensor is TCS_NULL - groups.cpp(", 0), 0u);
    EXPECT_EQ(GroupSensorEventsHandler(sensor, entry, nullptr), TCS_RESULT_NULL_POINTER);

    struct Case {
        uint32_t id;
        void* data;
        uint32_t armed, status;
    };
    TcsHandle image = 9;
    for (auto [id, data, armed, status] : std::initializer_list<Case>{
             {TCS_SENSOR_EVENT_SWIPE_NOW, nullptr, 1, 0},
             {TCS_SENSOR_EVENT_IMAGE_READY, &image, 1, 0},  // with an image: no change
             {TCS_SENSOR_EVENT_CAPTURE_DONE, nullptr, 0, 0},
             {TCS_SENSOR_EVENT_SWIPE_NOW, nullptr, 1, 0},
             {TCS_SENSOR_EVENT_IMAGE_READY, nullptr, 0, 40},
         }) {
        EventRecord record{id, 0, data != nullptr ? 8u : 0u, data};
        EXPECT_EQ(GroupSensorEventsHandler(sensor, entry, &record), TCS_RESULT_OK) << id;
        EXPECT_EQ(entry->armed, armed) << id;
        EXPECT_EQ(entry->captureStatus, status) << id;
    }

    EventRecord ready{TCS_SYSTEM_EVENT_SENSOR_READY, 0, 0, nullptr};
    EXPECT_EQ(GroupSystemEventsHandler(nullptr, nullptr, &ready), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(GroupSystemEventsHandler(nullptr, &group_, nullptr), TCS_RESULT_NULL_POINTER);
    context_->client = 0;
    EXPECT_EQ(GroupSystemEventsHandler(nullptr, &group_, &ready), TCS_RESULT_NULL_CLIENT_HANDLE);
    context_->client = 1;
    group_.context = nullptr;
    EXPECT_EQ(GroupSystemEventsHandler(nullptr, &group_, &ready), TCS_RESULT_NULL_POINTER);
    group_.context = context_;
    SensorGroup uninitialised{};
    EXPECT_EQ(GroupSystemEventsHandler(nullptr, &uninitialised, &ready), TFS_RESULT_GROUP_NOT_INITIALIZED);
    EXPECT_EQ(GroupInitInfo(nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(GroupUnInitInfo(nullptr), TCS_RESULT_NULL_POINTER);
}

// A sensor whose version cannot be read is taken for gone: the walk ends at it with the failure and
// the sensors behind it are asked on the next call. (Without a service no sensor handle is open here,
// and reading with none fails with 14, a removal code.)
TEST_F(GroupTest, PrintVersionEndsAtASensorThatCannotBeReadAndCountsItGone) {
    EXPECT_EQ(GroupSensorPrintVersion(nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(GroupSensorPrintVersion(&group_), TFS_RESULT_NO_SENSORS);
    for (const char* id : {"sensor-a", "sensor-b"}) {
        ASSERT_EQ(systemEvent(TCS_SYSTEM_EVENT_SENSOR_READY, id), TCS_RESULT_OK);
    }
    GroupSensorEntry* a = first();
    auto* b = PAL_LIST_RECORD(a->links.next, GroupSensorEntry, links);
    for (GroupSensorEntry* asked : {a, b}) {
        SCOPED_TRACE(asked->sensorId);
        clearAppLastError(&context_->lastError);
        EXPECT_EQ(GroupSensorPrintVersion(&group_), TCS_RESULT_NULL_SENSOR_HANDLE);
        ASSERT_NE(context_->lastError.text, nullptr);
        EXPECT_NE(std::strstr(context_->lastError.text, "tcsSensorGetVersion failed"), nullptr)
            << context_->lastError.text;
        EXPECT_EQ(asked->removed, 1u);
    }
    EXPECT_EQ(GroupSize(), 0u);
    EXPECT_EQ(GroupSensorPrintVersion(&group_), TFS_RESULT_NO_SENSORS);
}

}  // namespace
