// The tfs_* functions against the stand-in service in a thread: device set-up with the sensor group,
// capture, enroll, verify and identify, and the answers for missing devices.
#include "wrappers/fprint/tfs.h"
#include "tests/wrappers/fprint/device_fixture.h"
#include "tests/forked_set_ups.h"

#include "apps/shared/inproc_matchers.h"
#include "tcs/matching/mss.h"

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "apps/shared/detail/callbacks.h"
#include "apps/shared/detail/client_nodes.h"
#include "apps/shared/detail/service_watch.h"
#include "platform/clock.h"
#include "platform/detail/processes.h"
#include "platform/memory.h"
#include "platform/test_seams.h"
#include "sim/service/service_standin.h"
#include "tcs/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <csignal>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

TEST_F(DeviceTest, CaptureOnlyDeviceOpensTheGroupAndKeepsTheImage) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    ASSERT_NE(device_.group, nullptr);
    EXPECT_EQ(device_.group->state, 2u);
    EXPECT_EQ(GroupSize(), 1u);
    ASSERT_FALSE(palListIsEmpty(&device_.group->entries));
    auto* entry = PAL_LIST_RECORD(device_.group->entries.next, GroupSensorEntry, links);
    EXPECT_STREQ(entry->sensorId, "usb-vid_138a-pid_0011-a1b2");  // kept in lower case
    EXPECT_NE(entry->sensor, 0u);
    EXPECT_EQ(device_.group->context->signature, TFS_CONTEXT_SIGNATURE);
    EXPECT_EQ(device_.group->context->matcherType, uint32_t(TFS_MATCHER_CAPTURE_ONLY));
    EXPECT_EQ(countOf(TOV_FN_SENSOR_OPEN), 1u);

    ASSERT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 1u);
    EXPECT_EQ(countOf(TOV_FN_CAPTURE_PURPOSE), 1u);
    EXPECT_EQ(device_.group->state, 2u);  // back from capturing
    EXPECT_EQ(tfs_get_img_height(&device_), 16u);
    EXPECT_EQ(tfs_get_img_width(&device_), 12u);
    ASSERT_EQ(tfs_get_img_datasize(&device_), 16u * 12u);
    uint8_t* pixels = tfs_get_img_data(&device_);
    ASSERT_NE(pixels, nullptr);
    for (uint32_t i = 0; i < 16 * 12; ++i) ASSERT_EQ(pixels[i], uint8_t(i * 7)) << i;  // not flipped
    tfs_free_img_data(pixels);
    tfs_free_img_data(nullptr);

    // A second capture replaces the image.
    ASSERT_EQ(tfs_capture(&device_, 0), TFS_SUCCESS);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 2u);

    tfs_clean_handles(&device_);
    EXPECT_EQ(tfs_get_img_datasize(&device_), 0u);
    EXPECT_EQ(tfs_get_img_height(&device_), 0u);
    EXPECT_EQ(tfs_get_img_data(&device_), nullptr);

    tfs_dev_exit(&device_);
    EXPECT_EQ(device_.group, nullptr);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_CLOSE), 1u);
    EXPECT_EQ(countOf(TOV_FN_CLIENT_DESTROY), 1u);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
}

// A call starting just as tfs_dev_exit runs on another thread, again and again: each runs against
// the live group (and captures) or is refused with -1; none touches the freed group (the sanitizer
// builds check what is freed and what races). The call read the device's group, and its matcher
// type, before it counted itself in, from a group that the exit could free meanwhile.
TEST_F(DeviceTest, CallsStartingAsTheDeviceIsReleasedRunOnTheLiveGroupOrAreRefused) {
    startService();
    for (int round = 0; round < 24; ++round) {
        ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0) << round;
        std::atomic<bool> go{false};
        auto call = std::async(std::launch::async, [&] {
            while (!go.load()) {
            }
            if (round % 2 == 0) return tfs_capture(&device_, 1);
            const uint8_t record[4] = {};
            const uint8_t* records[] = {record};
            const int lengths[] = {4};
            int index = -1;
            return tfs_identify(&device_, records, lengths, &index, 1);
        });
        go = true;
        tfs_dev_exit(&device_);
        const int result = call.get();
        EXPECT_TRUE(result == TFS_ERROR || (round % 2 == 0 && result == TFS_SUCCESS)) << round << ": " << result;
        EXPECT_EQ(device_.group, nullptr);
        tfs_clean_handles(&device_);
        service_->clearRequests();
    }
    EXPECT_EQ(gClientSystem.clientCount, 0u);
}

TEST_F(DeviceTest, UnknownMatcherTypeReleasesEverything) {
    for (int type : {0, 4}) {
        startService();
        EXPECT_EQ(initDevice(type), -1) << type;
        EXPECT_EQ(device_.group, nullptr) << type;
        EXPECT_EQ(countOf(TOV_FN_SENSOR_OPEN), 1u) << type;  // the sensors were opened first
        EXPECT_EQ(countOf(TOV_FN_SENSOR_CLOSE), 1u) << type;
        EXPECT_EQ(countOf(TOV_FN_CLIENT_DESTROY), 1u) << type;
        EXPECT_EQ(gClientSystem.clientCount, 0u) << type;
        service_.reset();
    }
}

// A set-up that fails frees its sensor group; when the service does not confirm the removal of the
// group's client callback, it still raises client events to it. They must call nothing: the group's
// callback is gone before the group is. Nor does the refusal keep the client (and the transport).
TEST_F(DeviceTest, FailedSetUpLeavesNoCallbackOnItsFreedGroup) {
    startService();
    sim::service::CannedReply refused;
    refused.payload = {7, 0, 0, 0};
    service_->setReply(TOV_FN_SENSOR_OPEN, refused);
    service_->setReply(TOV_FN_CLIENT_CALLBACK_REMOVE, refused);
    EXPECT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), -1);
    EXPECT_EQ(device_.group, nullptr);
    EXPECT_EQ(countOf(TOV_FN_CLIENT_DESTROY), 1u);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    sim::service::Request added;
    for (auto& request : service_->requests()) {
        if (request.function == TOV_FN_CLIENT_CALLBACK_ADD) added = request;
    }
    ASSERT_EQ(added.payload.size(), 24u);
    uint64_t callback = 0, group = 0;
    std::memcpy(&callback, added.payload.data() + 8, 8);
    std::memcpy(&group, added.payload.data() + 16, 8);
    EXPECT_FALSE(tov::client::detail::callbackKnown(tov::client::detail::CallbackKind::Event, callback, group, false));

    // The service raises client events to every registration it keeps, the freed group's included;
    // a callback of the test's own shows when they have been delivered, in order.
    TcsHandle client = 0;
    if (gClientSystem.clientCount == 0) ASSERT_EQ(tcsClientCreate(&client), TCS_RESULT_OK);
    else client = PAL_LIST_RECORD(gClientSystem.clients.next, tov::client::detail::ClientNode, link)->client;
    static std::atomic<int> delivered{0};
    delivered = 0;
    auto count = [](void*, void*, EventRecord*) -> TcsResult {
        delivered += 1;
        return TCS_RESULT_OK;
    };
    service_->clearReply(TOV_FN_CLIENT_CALLBACK_REMOVE);
    ASSERT_EQ(tcsClientEventsAddCallback(client, count, nullptr), TCS_RESULT_OK);
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_ARRIVING, 0, textBytes(kSensorId));
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_REMOVED, 0, textBytes(kSensorId));
    for (int i = 0; i < tovtest::kHangMs / 10 && delivered < 2; ++i) usleep(10000);
    EXPECT_EQ(delivered.load(), 2);
    EXPECT_EQ(tcsClientEventsRemoveCallback(client, count, nullptr), TCS_RESULT_OK);
}

// The same for a sensor's entry: a set-up that fails once the sensor is open and its callback added
// frees the entry (the callback's user data), so the callback goes first and the sensor is closed.
// Another client keeps the transport up, so that the service's later events for it still come.
TEST_F(DeviceTest, FailedSetUpLeavesNoCallbackOnAFreedSensorEntry) {
    startService();
    TcsHandle other = 0;
    ASSERT_EQ(tcsClientCreate(&other), TCS_RESULT_OK);
    sim::service::CannedReply refused;
    refused.payload = {7, 0, 0, 0};
    service_->setReply(TOV_FN_SENSOR_DEVICE_INFO, refused);
    EXPECT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), -1);
    sim::service::Request added;
    for (auto& request : service_->requests()) {
        if (request.function == TOV_FN_SENSOR_CALLBACK_ADD) added = request;
    }
    ASSERT_EQ(added.payload.size(), 24u);
    uint64_t sensor = 0, callback = 0, entry = 0;
    std::memcpy(&sensor, added.payload.data(), 8);
    std::memcpy(&callback, added.payload.data() + 8, 8);
    std::memcpy(&entry, added.payload.data() + 16, 8);
    EXPECT_FALSE(tov::client::detail::callbackKnown(tov::client::detail::CallbackKind::Event, callback, entry, false));
    EXPECT_EQ(countOf(TOV_FN_SENSOR_CALLBACK_REMOVE), 1u);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_CLOSE), 1u);

    // A sensor event for the freed entry calls nothing.
    const uint32_t process = uint32_t(getpid());
    ASSERT_TRUE(service_->raiseEvent(process, TCS_SENSOR_EVENT_SWIPE_NOW, 0, sensor, callback, entry, {}));
    EXPECT_TRUE(eventsDelivered(other));
    EXPECT_EQ(tcsClientDestroy(other), TCS_RESULT_OK);
}

// One device a process: the group's sensor counters are the process's, so a second device counted
// the first one's sensors and its captures waited for arming that never came. The second is refused
// at once and makes nothing; the first works on, and once it is released another may take its place.
TEST_F(DeviceTest, SecondDeviceInTheProcessIsRefusedAtOnce) {
    announceSensor_ = kSensorId;  // every client hears of the sensor, as from a service with one attached
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, false), 0);
    TfsDevice second{};
    EXPECT_EQ(tfs_dev_init(&second), -1);
    EXPECT_EQ(second.group, nullptr);
    EXPECT_EQ(countOf(TOV_FN_CLIENT_CREATE), 1u);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_OPEN), 1u);
    EXPECT_EQ(GroupSize(), 1u);
    tfs_dev_exit(&second);  // never set up: nothing to release, and the first stays
    ASSERT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
    tfs_clean_handles(&device_);

    tfs_dev_exit(&device_);
    ASSERT_EQ(tfs_dev_init(&second), 0);
    EXPECT_EQ(tfs_capture(&second, 1), TFS_SUCCESS);
    EXPECT_EQ(tfs_dev_init(&device_), -1);
    tfs_clean_handles(&second);
    tfs_dev_exit(&second);
}

// One device set-up of a process's, as it went.
struct DeviceSeen {
    pid_t process;
    int init;
    int capture;
    uint32_t inherited;  // the set-up device counted as a forked child's copy
};

// A program that forked before it set its device up (it went into the background so, or started
// children of its own, one ended and one still running) holds a device of its own, not a forked
// child's copy: set-up, capture and release reach the service under its own pid. So do a child it
// forks once its device is released, and the program set up again after that fork. (Forks counted
// before a set-up were taken for forks since it: the device was refused as a forked child's copy.)
TEST_F(DeviceTest, AProgramThatForkedBeforeItsSetUpHasADeviceOfItsOwn) {
    if (!tovtest::kSetUpsAfterForksRun) GTEST_SKIP() << "set-ups in a child forked from a threaded process";
    announceSensor_ = kSensorId;  // every client hears of the sensor, the forked ones too
    startService();
    tfs_set_matcher_type(TFS_MATCHER_CAPTURE_ONLY);
    pid_t program = 0;
    const std::vector<DeviceSeen> seen = tovtest::setUpsAfterForks<DeviceSeen>(
        [this] {
            DeviceSeen one{getpid(), -2, -2, 1};
            one.init = tfs_dev_init(&device_);
            one.inherited = tfsDeviceInherited() ? 1 : 0;
            one.capture = tfs_capture(&device_, 1);
            tfs_clean_handles(&device_);
            tfs_dev_exit(&device_);
            return one;
        },
        &program);
    ASSERT_EQ(seen.size(), 3u) << "a set-up hung";
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(tovtest::setUpAfterForksName(i));
        EXPECT_EQ(seen[i].init, 0);
        EXPECT_EQ(seen[i].inherited, 0u);
        EXPECT_EQ(seen[i].capture, TFS_SUCCESS);
        for (const uint8_t function : {TOV_FN_CLIENT_CREATE, TOV_FN_SENSOR_GET_FINGERPRINT, TOV_FN_SENSOR_CLOSE}) {
            size_t served = 0;
            for (const sim::service::Request& request : requestsOf(function)) {
                served += request.process == uint32_t(seen[i].process);
            }
            EXPECT_EQ(served, i == 1 ? 1u : 2u) << "function " << int(function) << " served under the process's pid";
        }
    }
    EXPECT_EQ(seen[0].process, program);
    EXPECT_EQ(seen[2].process, program);
}

// A sensor that comes back during a capture is opened and armed on a thread of its own, which then
// waits up to a minute for it to arm. The capture ends with another print meanwhile, and the device
// is released: the thread's wait ends with it and the group is freed only after the thread has gone
// (it polled the freed entry, seen under the address sanitizer). The clock stands still, so the
// minute never passes by itself: a release that waited for it would never end.
TEST_F(DeviceTest, ReleaseEndsTheWaitOfASensorArrivingDuringACapture) {
    startService();
    sim::service::CannedReply startedOnly;  // the capture starts and then waits: no events come
    startedOnly.payload = {0, 0, 0, 0};
    service_->setReply(TOV_FN_SENSOR_GET_FINGERPRINT, startedOnly);
    palTestSetClock(1'700'000'000'000ull);
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, true, {"usb-a", "usb-b"}), 0);
    GroupSensorEntry* a = nullptr;
    for (GroupSensorEntry* entry : entries()) {
        if (std::string(entry->sensorId) == "usb-a") a = entry;
    }
    ASSERT_NE(a, nullptr);
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_REMOVED, 0, textBytes("usb-b"));
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_CLOSE, 1));

    auto capture = std::async(std::launch::async, [this] { return tfs_capture(&device_, 1); });
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 1));  // on usb-a
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_READY, 0, textBytes("usb-b"));
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 2));  // usb-b's thread armed it

    // usb-a asks for a swipe, usb-b delivers the print; usb-b never says it waits for a finger.
    sim::service::Request callbackOfA, captureOfB;
    for (auto& request : service_->requests()) {
        uint64_t sensor = 0;
        if (request.payload.size() >= 8) std::memcpy(&sensor, request.payload.data(), 8);
        if (request.function == TOV_FN_SENSOR_CALLBACK_ADD && sensor == a->sensor) callbackOfA = request;
        if (request.function == TOV_FN_SENSOR_GET_FINGERPRINT && sensor != a->sensor) captureOfB = request;
    }
    ASSERT_EQ(callbackOfA.payload.size(), 24u);
    ASSERT_GE(captureOfB.payload.size(), 24u);
    auto word = [](const sim::service::Request& request, size_t at) {
        uint64_t value = 0;
        std::memcpy(&value, request.payload.data() + at, 8);
        return value;
    };
    const uint32_t process = uint32_t(getpid());
    ASSERT_TRUE(service_->raiseEvent(process, TCS_SENSOR_EVENT_SWIPE_NOW, 0, a->sensor, word(callbackOfA, 8),
                                     word(callbackOfA, 16), {}));
    ASSERT_TRUE(service_->raiseEvent(process, 50, 0, word(captureOfB, 0), word(captureOfB, 8), word(captureOfB, 16),
                                     service_->packedImage()));
    ASSERT_EQ(capture.get(), TFS_SUCCESS);

    tfs_clean_handles(&device_);
    tfs_dev_exit(&device_);
    EXPECT_EQ(device_.group, nullptr);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_CLOSE), 3u);  // usb-b's first sensor, then both open ones
    palTestUseRealClock();
    usleep(300000);  // time for a thread left behind to look at what was freed
}

// A sensor that came ready without a secure session, and whose captures the service then refuses
// (with its stack's own result, which says nothing of why): the device's last error gives the reason
// and what to do. A sensor that came ready in a secure session keeps the plain report.
TEST_F(DeviceTest, CaptureRefusedOnASensorWithoutSecureSessionSaysWhy) {
    startService();
    sim::service::CannedReply refused;
    refused.payload = {17, 0, 0, 0};
    service_->setReply(TOV_FN_SENSOR_GET_FINGERPRINT, refused);
    struct Case {
        uint32_t readyStatus;
        uint32_t code;
        const char* says;
    };
    for (auto [readyStatus, code, says] : std::initializer_list<Case>{
             {372, 372, "No secure session established with secure sensor. : tcsSensorGetFingerprintAsync failed "
                        "(17): sensor usb-a is not paired with this host (ready without a secure session); pair it "
                        "(sensor setowner -doinit), then restart the service (372) - groups.cpp("},
             {0, 17, "One of the parameters specified is outside the range of acceptable values. : "
                     "tcsSensorGetFingerprintAsync failed (17) - groups.cpp("}}) {
        service_->clearRequests();
        tfs_set_matcher_type(TFS_MATCHER_CAPTURE_ONLY);
        auto init = std::async(std::launch::async, [this] { return tfs_dev_init(&device_); });
        ASSERT_TRUE(service_->waitForRequest(TOV_FN_CLIENT_CALLBACK_ADD, tovtest::kHangMs));
        ASSERT_TRUE(raiseToClient(TCS_SYSTEM_EVENT_SENSOR_READY, readyStatus, "usb-a"));
        ASSERT_EQ(init.get(), 0) << readyStatus;
        EXPECT_EQ(tfs_capture(&device_, 1), TFS_ERROR) << readyStatus;
        const AppLastError& error = device_.group->context->lastError;
        char text[512];
        tcsErrorToStringEx(text, sizeof text, error);
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(std::string(text).rfind(says, 0), 0u) << text;
        tfs_dev_exit(&device_);
    }
}

// "<pid> <start time>" of a process that has ended: what a killed service of ours writes into its ready
// file.
std::string identityOfAnEndedProcess() {
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    std::string identity = std::to_string(child) + " " + std::to_string(pal::detail::processStartTime(child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return identity;
}

// Texts a service may write into its ready file, its own meaning in them: none of it is read.
std::vector<std::string> readyTexts() {
    const std::string pid = std::to_string(getpid());
    return {identityOfAnEndedProcess(), "1", "", "ready", "2 1", pid + " " + std::to_string(time(nullptr)),
            pid + " 1", "2026 12"};
}

// The ready file counts once it opens, whatever it holds: a service need write nothing in it, and what
// it writes is its own (two numbers of its meaning were taken for a killed service's pid and start, and
// its set-ups refused). Without a file nothing is made.
TEST_F(DeviceTest, TheReadyFileCountsOnceItOpensWhateverItHolds) {
    startService();
    unlink(readyFile_.c_str());
    EXPECT_EQ(initDevice(TFS_MATCHER_NT, false), -1) << "no file";
    EXPECT_EQ(device_.group, nullptr);
    EXPECT_EQ(countOf(TOV_FN_CLIENT_CREATE), 0u);
    for (const std::string& text : readyTexts()) {
        SCOPED_TRACE(text);
        service_->clearRequests();
        unlink(readyFile_.c_str());
        std::ofstream(readyFile_) << text;
        EXPECT_EQ(initDevice(TFS_MATCHER_NT), 0);
        EXPECT_NE(device_.group, nullptr);
        EXPECT_EQ(countOf(TOV_FN_CLIENT_CREATE), 1u);
        tfs_dev_exit(&device_);
    }
}

TEST_F(DeviceTest, CaptureIsOnlyForTheCaptureType) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_NT), 0);
    EXPECT_EQ(tfs_capture(&device_, 1), TFS_FAILED);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 0u);
    // Enrollment and verification refuse the capture-only type the other way round.
    device_.group->context->matcherType = TFS_MATCHER_CAPTURE_ONLY;
    uint8_t* record = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(tfs_enroll(&device_, 1, 0, &record, &length), TFS_FAILED);
    const uint8_t stored[60] = {};
    EXPECT_EQ(tfs_verify(&device_, stored, sizeof stored), TFS_ERROR);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 0u);
}

TEST_F(DeviceTest, AllSensorsAreOpenedAndArmedTogether) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, true, {"usb-a", "usb-b"}), 0);
    EXPECT_EQ(GroupSize(), 2u);
    auto list = entries();
    ASSERT_EQ(list.size(), 2u);
    // Ready events reach the library on threads of their own, so the order of arrival varies.
    std::set<std::string> ids{list[0]->sensorId, list[1]->sensorId};
    EXPECT_EQ(ids, (std::set<std::string>{"usb-a", "usb-b"}));
    EXPECT_EQ(list[1]->index, list[0]->index + 1);  // numbered in the order they were linked
    EXPECT_EQ(countOf(TOV_FN_SENSOR_OPEN), 2u);
    ASSERT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 2u);
    EXPECT_EQ(tfs_get_img_datasize(&device_), 16u * 12u);
    tfs_clean_handles(&device_);
    tfs_dev_exit(&device_);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_CLOSE), 2u);
}

TEST_F(DeviceTest, UnpluggedSensorKeepsItsEntryAndComesBack) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    auto list = entries();
    ASSERT_EQ(list.size(), 1u);
    GroupSensorEntry* entry = list[0];
    const uint32_t index = entry->index;

    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_REMOVED, 0, textBytes(kSensorId));
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_CLOSE, 1));  // closed in the background
    EXPECT_EQ(entry->removed, 1u);
    EXPECT_EQ(entry->sensor, 0u);
    EXPECT_EQ(GroupSize(), 0u);
    EXPECT_EQ(tfs_capture(&device_, 1), TFS_ERROR);  // nothing left to capture on
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 0u);

    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_READY, 0, textBytes(kSensorId));
    ASSERT_TRUE(waitForCount(TOV_FN_LED_SET_EVENT, 2));  // the open ends with the idle LED
    // The opening thread hands the sensor to the entry under the group's lock and then leaves the
    // group: once it has left, the entry is read without a race.
    for (int i = 0; i < tovtest::kHangMs / 10 && GroupIsIdle(device_.group) == 0; ++i) usleep(10000);
    ASSERT_EQ(GroupIsIdle(device_.group), 1u);
    EXPECT_NE(entry->sensor, 0u);
    list = entries();
    ASSERT_EQ(list.size(), 1u);  // the same entry, reset in place
    EXPECT_EQ(list[0], entry);
    EXPECT_EQ(entry->index, index);
    EXPECT_EQ(entry->removed, 0u);
    EXPECT_EQ(GroupSize(), 1u);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_OPEN), 2u);
    EXPECT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
}

// A process that goes by the service's name, as pidof sees it; ended (and its link gone) with the
// scope.
class ServiceNamedProcess {
public:
    explicit ServiceNamedProcess(const std::string& directory) : link_(directory + "tcsFPService") {
        if (symlink("/usr/bin/sleep", link_.c_str()) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            execl(link_.c_str(), "tcsFPService", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ServiceNamedProcess() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        unlink(link_.c_str());
    }
    bool running() const { return child_ > 0; }
    pid_t pid() const { return child_; }

private:
    std::string link_;
    pid_t child_ = -1;
};

// The wait ends once a process named as the service runs and its ready file opens, whatever it holds
// and whenever it was written: at its first look at the file, which it opens once. A file older than
// every process named as the service (one a service keeps from its last start, one its supervisor made
// before starting it, or any once the clock was set forward) was waited past for 2000 looks, 20 s and
// more; a file dated ahead of the clock counts as well. Without a file the wait gives 54.
TEST_F(DeviceTest, WaitForServiceEndsAtTheFirstLookThatFindsTheProcessAndTheReadyFile) {
    ServiceNamedProcess service(directory_);
    ASSERT_TRUE(service.running());
    // Named so once its program has started.
    const auto hung = std::chrono::steady_clock::now() + kHang;
    while (!tov::client::detail::serviceRuns() && std::chrono::steady_clock::now() < hung) palSleep(5);
    for (const std::string& text : readyTexts()) {
        SCOPED_TRACE(text);
        std::ofstream(readyFile_) << text;
        EXPECT_EQ(tfs_wait_for_service(), 0);
    }
    // The kernel merges an event into the one queued last where they are alike: 2000 opens alone read as
    // one. With the closes watched as well, each look's open lies between two closes and counts.
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(inotify_add_watch(opens, readyFile_.c_str(), IN_OPEN | IN_CLOSE), 0);
    const time_t now = time(nullptr);
    for (const time_t written : {time_t(1), now - 3600, now + 3600}) {
        SCOPED_TRACE(written);
        const timespec times[2] = {{written, 0}, {written, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, readyFile_.c_str(), times, 0), 0);
        EXPECT_EQ(tfs_wait_for_service(), 0);
        int opened = 0, closed = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t got; (got = ::read(opens, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                ASSERT_EQ(event->mask & IN_Q_OVERFLOW, 0u) << "more events than the queue holds";
                if ((event->mask & IN_OPEN) != 0) ++opened;
                if ((event->mask & IN_CLOSE) != 0) ++closed;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        EXPECT_EQ(opened, 1) << "looks at the ready file before the wait ended";
        EXPECT_EQ(closed, opened) << "a look kept the ready file open";
    }
    close(opens);
    tfsTestSetServiceLooks(20);
    unlink(readyFile_.c_str());
    EXPECT_EQ(tfs_wait_for_service(), 54);
    tfsTestSetServiceLooks(0);
    EXPECT_NE(access((directory_ + "k_ServiceId").c_str(), F_OK), 0);  // no pid file is left
}

// A ready file counts though nobody reads the request FIFO beside it yet (a service may open it only
// when a request's event is set), and the wait's looks never open that FIFO: an opening of its writing
// end, closed again, is an end of file to a service that reads it with a plain open, which then opens
// it again and meanwhile has nobody reading. (The wait waited for a reader, and its look made the gap.)
TEST_F(DeviceTest, AReadyFileCountsThoughNobodyReadsTheRequestFifoAndTheWaitNeverOpensIt) {
    ServiceNamedProcess service(directory_);
    ASSERT_TRUE(service.running());
    const std::string fifo = directory_ + "CH_REQUEST";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(inotify_add_watch(opens, fifo.c_str(), IN_OPEN), 0);
    std::ofstream(readyFile_) << "1";
    EXPECT_EQ(tfs_wait_for_service(), 0);
    inotify_event events[16];
    EXPECT_LE(::read(opens, events, sizeof(events)), 0) << "the wait opened the request FIFO";
    close(opens);
    unlink(fifo.c_str());
}

// A killed service that its parent has not reaped yet (a zombie) is no service that runs: the wait for
// the service (and the set-up's choice of it) finds the processes named as the service that run, never
// one that ended. Asked by pid: other services of the machine may run meanwhile.
TEST_F(DeviceTest, AKilledServiceNotYetReapedIsNoServiceThatRuns) {
    ServiceNamedProcess killed(directory_);
    ASSERT_TRUE(killed.running());
    auto found = [](pid_t pid) {
        const std::vector<pid_t> named = pal::detail::processesNamed("tcsFPService");
        return std::find(named.begin(), named.end(), pid) != named.end();
    };
    // Named so once its program has started.
    const auto hung = std::chrono::steady_clock::now() + kHang;
    while (!found(killed.pid()) && std::chrono::steady_clock::now() < hung) palSleep(5);
    ASSERT_TRUE(found(killed.pid()));
    kill(killed.pid(), SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, id_t(killed.pid()), &info, WEXITED | WNOWAIT), 0);  // a zombie, not reaped
    EXPECT_FALSE(found(killed.pid()));
}

// The framework's whole round (wait for the service, set-up, capture, tear-down) in a private /tmp
// with a link planted at every name the library or the service could predict: the round works, and
// nothing outside the folder is touched (no target written, truncated or made).
TEST_F(DeviceTest, LinksPlantedAtEveryPredictableNameTouchNothingOutside) {
    const std::string outside = directory_.substr(0, directory_.size() - 1) + "_outside/";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    const std::string pid = std::to_string(getpid());
    std::vector<std::string> names;
    for (const std::string& channel : {std::string("CH_REQUEST"), "CH_OUTPUT" + pid, "CH_EVENT" + pid}) {
        names.push_back(channel);
        for (const char* object : {"MMF", "Sema", "Event"}) names.push_back("k_" + channel + object);
    }
    names.push_back("k_FPServiceInfoFileMapping");
    names.push_back("k_ServiceId");
    // Every other link points at a file that must stay as it is; the rest at names that must not appear.
    std::map<std::string, std::string> victims;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string target = outside + "t" + std::to_string(i);
        if (i % 2 == 0) {
            victims[target] = "victim " + std::to_string(i);
            std::ofstream(target) << victims[target];
            chmod(target.c_str(), 0644);
        }
        ASSERT_EQ(symlink(target.c_str(), (directory_ + names[i]).c_str()), 0) << names[i];
    }

    startService();
    {
        ServiceNamedProcess service(directory_);
        ASSERT_TRUE(service.running());
        EXPECT_EQ(tfs_wait_for_service(), 0);
    }
    EXPECT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    EXPECT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
    EXPECT_EQ(tfs_get_img_datasize(&device_), 16u * 12u);
    tfs_clean_handles(&device_);
    tfs_dev_exit(&device_);
    service_.reset();

    std::map<std::string, std::string> found;
    if (DIR* folder = opendir(outside.c_str())) {
        while (dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::ifstream in(outside + name);
            found[outside + name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            struct stat status {};
            EXPECT_EQ(stat((outside + name).c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0644u) << name;
        }
        closedir(folder);
    }
    EXPECT_EQ(found, victims);

    for (const auto& [target, content] : found) unlink(target.c_str());
    rmdir(outside.c_str());
    if (DIR* folder = opendir(directory_.c_str())) {
        while (dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") unlink((directory_ + name).c_str());
        }
        closedir(folder);
    }
}

// A single-sensor capture that times out is aborted in the service, and the aborted capture's own
// end (501), which comes after the abort's answer, is waited for before the call returns: arriving
// later, it would end the caller's next capture in that capture's place.
TEST_F(DeviceTest, TimedOutSampleCaptureIsAbortedAndItsEndWaitedFor) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_NT), 0);
    GroupSensorEntry* entry = entries().at(0);
    // The capture is taken and then nothing comes; the abort is answered first, its end after.
    sim::service::CannedReply taken, held;
    taken.payload = {0, 0, 0, 0};
    service_->setReply(TOV_FN_SENSOR_GET_FINGERPRINT, taken);
    held.hold = true;
    service_->setReply(TOV_FN_SENSOR_ABORT_FINGERPRINT, held);
    std::thread service([&] {
        if (!service_->waitForHeld(TOV_FN_SENSOR_ABORT_FINGERPRINT, tovtest::kHangMs)) return;
        sim::service::Request capture;
        for (const auto& r : service_->requests()) {
            if (r.function == TOV_FN_SENSOR_GET_FINGERPRINT) capture = r;
        }
        uint64_t callback = 0, userData = 0;
        std::memcpy(&callback, capture.payload.data() + 8, 8);
        std::memcpy(&userData, capture.payload.data() + 16, 8);
        service_->releaseHeld(TOV_FN_SENSOR_ABORT_FINGERPRINT, 0);
        service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_CAPTURE_COMPLETE, 501, entry->sensor, callback, userData, {});
    });
    device_.group->context->captureTimeoutMs = 200;
    EXPECT_EQ(GetFingerprint(entry), TCS_RESULT_TIMEOUT);
    service.join();
    EXPECT_EQ(entry->timedOut, 1u);
    EXPECT_EQ(entry->captureState, 2u) << "the aborted capture's end came before the call returned";
    EXPECT_EQ(entry->captureStatus, 501u);
    bool aborted = false;
    for (const auto& r : service_->requests()) {
        uint64_t handle = 0;
        if (r.function == TOV_FN_SENSOR_ABORT_FINGERPRINT && r.payload.size() >= 8) {
            std::memcpy(&handle, r.payload.data(), 8);
            aborted = aborted || handle == entry->sensor;
        }
    }
    EXPECT_TRUE(aborted) << "the abort names the sensor";

    // The next capture, at once: the stand-in's own, with its image.
    service_->clearReply(TOV_FN_SENSOR_GET_FINGERPRINT);
    service_->clearReply(TOV_FN_SENSOR_ABORT_FINGERPRINT);
    device_.group->context->captureTimeoutMs = 10000;
    EXPECT_EQ(GetFingerprint(entry), TCS_RESULT_OK);
    EXPECT_NE(entry->image, 0u);
    EXPECT_EQ(entry->timedOut, 0u);
}

// A service that holds its answer to the open of a sensor that arrived: tear-down does not wait for
// it without limit. It lets go of the group, which is released (its client and sensors closed) once
// the service has answered, by the next tfs_dev_exit. A sensor that arrives while tear-down waits is
// refused and starts no thread (no open is asked for it).
TEST_F(DeviceTest, TearDownEndsWithinItsBoundWhenTheServiceHoldsASensorOpen) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    SensorGroup* group = device_.group;
    sim::service::CannedReply held;
    held.hold = true;
    service_->setReply(TOV_FN_SENSOR_OPEN, held);
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_READY, 0, textBytes("usb-b"));
    ASSERT_TRUE(service_->waitForHeld(TOV_FN_SENSOR_OPEN, tovtest::kHangMs));

    auto exit = std::async(std::launch::async, [this] { tfs_dev_exit(&device_); });
    // Once tear-down has begun the group's callback refuses every event (an arrival only counts, so
    // asking costs nothing); then a sensor comes ready.
    EventRecord arriving{TCS_SYSTEM_EVENT_SENSOR_ARRIVING, 0, 0, nullptr};
    bool refused = false;
    for (int i = 0; i < tovtest::kHangMs && !refused; ++i) {
        refused = GroupSystemEventsHandler(nullptr, group, &arriving) == TFS_RESULT_GROUP_NOT_INITIALIZED;
        if (!refused) usleep(1000);
    }
    EXPECT_TRUE(refused);
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_READY, 0, textBytes("usb-c"));

    const bool ended = exit.wait_for(kHang) == std::future_status::ready;
    EXPECT_TRUE(ended) << "tear-down waited for the held open";
    service_->clearReply(TOV_FN_SENSOR_OPEN);
    service_->releaseHeld(TOV_FN_SENSOR_OPEN, TCS_RESULT_SENSOR_NOT_FOUND);
    exit.get();
    EXPECT_EQ(device_.group, nullptr);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_OPEN), 2u) << "usb-c's arrival during tear-down opened it";

    // Released once the open has been answered: the client goes.
    for (int i = 0; i < tovtest::kHangMs / 10 && gClientSystem.clientCount > 0; ++i) {
        tfs_dev_exit(&device_);
        if (gClientSystem.clientCount > 0) usleep(10000);
    }
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    // And the device may be set up again.
    service_->clearRequests();
    EXPECT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
}

// A service that stops answering while the device is released (stopped, or stuck in a sensor's close,
// with every request behind it): tfs_dev_exit's own requests give up once their 5 s have passed on the
// test's clock, and the device is released. The service then goes on and answers into a channel that
// is gone; a device set up anew in the process works, and its release is not held by the answers the
// first one gave up on.
TEST_F(DeviceTest, TearDownsOwnRequestsEndWithinTheirBoundWhenTheServiceStopsAnswering) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, true, {kSensorId, "usb-b"}), 0);
    ASSERT_EQ(GroupSize(), 2u);
    palTestSetClock(uint64_t(1) << 40);
    service_->clearRequests();
    service_->stallAt(TOV_FN_SENSOR_CLOSE);
    auto exit = std::async(std::launch::async, [this] { tfs_dev_exit(&device_); });
    ASSERT_TRUE(service_->waitForStall(tovtest::kHangMs));
    palTestAdvanceClock(4999);
    EXPECT_EQ(exit.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "short of its bound on the clock, tear-down still waits for the service";
    palTestAdvanceClock(1);
    const bool ended = exit.wait_for(kHang) == std::future_status::ready;
    EXPECT_TRUE(ended) << "tear-down waited for the stopped service past its bound";
    service_->resumeStalled();
    exit.get();
    EXPECT_EQ(device_.group, nullptr);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    // Once the service has caught up (goodbye is the last it was sent), it answers the next device.
    ASSERT_TRUE(service_->waitForRequest(TOV_FN_GOODBYE, tovtest::kHangMs));
    for (int i = 0; i < tovtest::kHangMs / 10 && service_->processCount() != 0; ++i) usleep(10000);
    EXPECT_EQ(service_->processCount(), 0u);

    service_->clearRequests();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, true, {kSensorId, "usb-b"}), 0);
    EXPECT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
    EXPECT_EQ(tfs_get_img_height(&device_), 16u);
    // The clock still stands: a release that took an answer of this service for one given up on
    // would wait for ever; it needs none of the clock's time.
    auto second = std::async(std::launch::async, [this] { tfs_dev_exit(&device_); });
    const bool released = second.wait_for(kHang) == std::future_status::ready;
    EXPECT_TRUE(released) << "the second release waited for an answer it had been given";
    if (!released) palTestAdvanceClock(10000);
    second.get();
    palTestUseRealClock();
    EXPECT_EQ(countOf(TOV_FN_SENSOR_CLOSE), 2u);
    EXPECT_EQ(countOf(TOV_FN_GOODBYE), 1u);
}

// A capture held in a request the service does not answer outlives tear-down's wait for it: tear-down
// ends within its bound and the device lets go of its group; once the service answers, the capture
// goes on in the group it entered and ends with -1.
TEST_F(DeviceTest, ACallThatTearDownLeftRunningGoesOnInTheGroupItEntered) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, true, {kSensorId}), 0);
    palTestSetClock(uint64_t(1) << 40);
    service_->clearRequests();
    service_->stallAt(TOV_FN_SENSOR_GET_FINGERPRINT);
    auto capture = std::async(std::launch::async, [this] { return tfs_capture(&device_, 1); });
    ASSERT_TRUE(service_->waitForStall(tovtest::kHangMs));
    auto exit = std::async(std::launch::async, [this] { tfs_dev_exit(&device_); });
    for (int i = 0; i < 600 && exit.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
        palTestAdvanceClock(1000);
    }
    ASSERT_EQ(exit.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "tear-down past its bound";
    exit.get();
    EXPECT_EQ(device_.group, nullptr);
    service_->resumeStalled();
    for (int i = 0; i < 600 && capture.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
        palTestAdvanceClock(1000);
    }
    ASSERT_EQ(capture.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the capture never ended";
    EXPECT_EQ(capture.get(), TFS_ERROR);
    palTestUseRealClock();
}

// Three sensors announced ready and removed without pause while the device is set up and released,
// again and again: nothing crashes (the sanitizer builds check what is freed and what races), and
// each set-up counts every sensor once.
TEST_F(DeviceTest, SensorsComingAndGoingDuringSetUpAndReleaseKeepTheGroupSound) {
    startService();
    const std::vector<std::string> ids{"usb-1", "usb-2", "usb-3"};
    for (int cycle = 0; cycle < 30; ++cycle) {
        service_->clearRequests();
        ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, true, ids), 0) << cycle;
        EXPECT_LE(GroupSize(), ids.size()) << cycle;
        // Each comes again while open, goes, and comes back, while the device is released.
        std::thread plug([&] {
            for (int round = 0; round < 3; ++round) {
                for (const std::string& id : ids) {
                    for (uint32_t event : {TCS_SYSTEM_EVENT_SENSOR_READY, TCS_SYSTEM_EVENT_SENSOR_REMOVED,
                                           TCS_SYSTEM_EVENT_SENSOR_READY}) {
                        service_->raiseClientEvent(event, 0, textBytes(id));
                    }
                }
            }
        });
        if (cycle % 2 == 1) usleep(2000);  // some releases come once the events are under way
        tfs_dev_exit(&device_);
        plug.join();
        EXPECT_EQ(device_.group, nullptr);
    }
}

TEST(DeviceWithoutGroup, EveryEntryPointAnswersWithItsErrorValue) {
    TfsDevice empty{};
    for (TfsDevice* device : {static_cast<TfsDevice*>(nullptr), &empty}) {
        uint8_t* record = nullptr;
        uint32_t length = 0;
        const uint8_t stored[60] = {};
        const uint8_t* records[1] = {stored};
        const int lengths[1] = {60};
        int index = -5;
        EXPECT_EQ(tfs_enroll(device, 1, 0, &record, &length), TFS_FAILED);
        EXPECT_EQ(tfs_verify(device, stored, 60), TFS_ERROR);
        EXPECT_EQ(tfs_identify(device, records, lengths, &index, 1), TFS_ERROR);
        EXPECT_EQ(tfs_capture(device, 1), TFS_ERROR);
        EXPECT_EQ(index, -5);
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(tfs_get_img_datasize(device), 0u);
        EXPECT_EQ(tfs_get_img_width(device), 0u);
        EXPECT_EQ(tfs_get_img_height(device), 0u);
        EXPECT_EQ(tfs_get_img_data(device), nullptr);
        tfs_clean_handles(device);
        tfs_dev_exit(device);
    }
    EXPECT_EQ(tfs_dev_init(nullptr), -1);
    EXPECT_EQ(tfs_set_matcher_type(77), 0);
    EXPECT_EQ(tfs_get_matcher_type(), 77);  // stored unchecked
    tfs_set_matcher_type(0);
}

// A matcher whose templates are the first bytes of the image they come from: prints match when those
// bytes agree, with a score the test chooses.
struct EchoMatcher {
    static constexpr uint32_t kBytes = 16;
    static inline uint32_t matchScore = 60;
    static inline uint32_t addCalls = 0;

    static TcsResult templateOf(ImageRecord* image, EnrollTemplate** out) {
        return _tcsTemplateCreate(out, tcsImagePixels(image), kBytes);
    }
    static bool same(ImageRecord* image, const EnrollTemplate* templ) {
        return templ->dataSize == kBytes && std::memcmp(templ->data, tcsImagePixels(image), kBytes) == 0;
    }
    static TcsResult extract(MatcherRecord*, ImageRecord* image, EnrollTemplate** out) { return templateOf(image, out); }
    static TcsResult match(MatcherRecord*, EnrollTemplate* a, EnrollTemplate* b, MatchResult* out) {
        const bool equal = a->dataSize == b->dataSize && std::memcmp(a->data, b->data, a->dataSize) == 0;
        out->score = equal ? matchScore : 5;
        out->status = equal ? 1 : 0;
        return TCS_RESULT_OK;
    }
    static TcsResult matchImage(MatcherRecord*, ImageRecord* image, EnrollTemplate** templates, uint32_t count,
                                uint32_t, MatchResult* out) {
        out->score = 5;
        for (uint32_t i = 0; i < count; ++i) {
            if (same(image, templates[i])) {
                *out = MatchResult{};
                out->index = i;
                out->score = matchScore;
                out->status = 1;
                break;
            }
        }
        return TCS_RESULT_OK;
    }
    static TcsResult quality(MatcherRecord*, ImageRecord*, uint32_t* verdict) {
        *verdict = 0;  // good
        return TCS_RESULT_OK;
    }
    // Complete after three images.
    static TcsResult addImage(MatcherRecord*, ImageRecord* image, EnrollTemplate** inOut, uint32_t* complete) {
        if (*inOut == nullptr) {
            TcsResult result = templateOf(image, inOut);
            if (result != TCS_RESULT_OK) return result;
        }
        *complete = ++addCalls >= 3 ? 1 : 0;
        return TCS_RESULT_OK;
    }

    // Registered in the handle map, which frees the record with the matcher's handle.
    static uint64_t open() {
        auto* record = static_cast<MatcherRecord*>(palRealMalloc(sizeof(MatcherRecord)));
        std::memset(record, 0, sizeof *record);
        record->Extract = extract;
        record->Match = match;
        record->MatchImageToTemplates = matchImage;
        record->CheckQuality = quality;
        record->AddImageToTemplate = addImage;
        palListInit(&record->links);
        uint64_t handle = 0;
        EXPECT_EQ(tcsSafeMatcherHandleCreate(record, &handle), TCS_RESULT_OK);
        matchScore = 60;
        addCalls = 0;
        return handle;
    }
};

class FlowTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        startService();
    }

    void initWithMatcher(int type) {
        ASSERT_EQ(initDevice(type), 0);
        device_.group->context->matcher = EchoMatcher::open();
    }

    // The kept image is the capture (rows of 12 pixels i * 7) turned upside down.
    void expectFlippedImage() {
        ASSERT_EQ(tfs_get_img_datasize(&device_), 16u * 12u);
        uint8_t* kept = tfs_get_img_data(&device_);
        ASSERT_NE(kept, nullptr);
        for (uint32_t row = 0; row < 16; ++row) {
            for (uint32_t column = 0; column < 12; ++column) {
                ASSERT_EQ(kept[row * 12 + column], uint8_t(((15 - row) * 12 + column) * 7)) << row << " " << column;
            }
        }
        tfs_free_img_data(kept);
    }

    std::vector<uint8_t> enroll(int expectLast = TFS_SUCCESS) {
        uint8_t* record = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(tfs_enroll(&device_, 1, 0, &record, &length), TFS_MORE_SWIPES);
        EXPECT_EQ(tfs_enroll(&device_, 0, 1, &record, &length), TFS_MORE_SWIPES);
        EXPECT_EQ(tfs_enroll(&device_, 0, 2, &record, &length), expectLast);
        if (record == nullptr) return {};
        std::vector<uint8_t> out(record, record + length);
        free(record);
        return out;
    }

    // The stored-print layout: template header, its first data byte, then the data.
    static void expectRecordOf(const std::vector<uint8_t>& stored) {
        ASSERT_EQ(stored.size(), TFS_STORED_PRINT_HEADER + EchoMatcher::kBytes);
        EXPECT_EQ(std::memcmp(stored.data(), "TTML", 4), 0);
        uint32_t dataSize = 0;
        std::memcpy(&dataSize, stored.data() + 4, 4);
        EXPECT_EQ(dataSize, EchoMatcher::kBytes);
        EXPECT_EQ(stored[52], stored[53]);
        for (uint32_t i = 0; i < EchoMatcher::kBytes; ++i) EXPECT_EQ(stored[53 + i], uint8_t(i * 7)) << i;
    }

    static std::vector<uint8_t> strangerOf(std::vector<uint8_t> stored) {
        for (size_t i = TFS_STORED_PRINT_HEADER; i < stored.size(); ++i) stored[i] ^= 0x5A;
        return stored;
    }
};

// A swipe that gives no usable print asks for the same swipe again: after such a first swipe the
// enrollment it started goes on with first 0, and three good swipes still make the stored print.
TEST_F(FlowTest, NtEnrollGoesOnAfterTheFirstSwipeIsRetried) {
    initWithMatcher(TFS_MATCHER_NT);
    uint8_t* record = nullptr;
    uint32_t length = 0;
    service_->setImageQuality(0x4);  // a print the flows refuse
    EXPECT_EQ(tfs_enroll(&device_, 1, 0, &record, &length), TFS_RETRY);
    service_->setImageQuality(0);
    EXPECT_EQ(tfs_enroll(&device_, 0, 0, &record, &length), TFS_MORE_SWIPES);
    EXPECT_EQ(tfs_enroll(&device_, 0, 1, &record, &length), TFS_MORE_SWIPES);
    ASSERT_EQ(tfs_enroll(&device_, 0, 2, &record, &length), TFS_SUCCESS);
    ASSERT_NE(record, nullptr);
    std::vector<uint8_t> stored(record, record + length);
    free(record);
    expectRecordOf(stored);
    EXPECT_EQ(device_.enrollmentList, nullptr);
}

TEST_F(FlowTest, NtEnrollVerifyAndIdentify) {
    initWithMatcher(TFS_MATCHER_NT);
    std::vector<uint8_t> stored = enroll();
    expectRecordOf(stored);
    EXPECT_EQ(device_.enrollmentList, nullptr);  // freed, and not left stale
    expectFlippedImage();
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 3u);

    tfs_clean_handles(&device_);
    EXPECT_EQ(tfs_verify(&device_, stored.data(), int(stored.size())), TFS_SUCCESS);
    expectFlippedImage();
    EXPECT_EQ(device_.group->context->workTemplate, 0u);
    std::vector<uint8_t> stranger = strangerOf(stored);
    EXPECT_EQ(tfs_verify(&device_, stranger.data(), int(stranger.size())), TFS_NO_MATCH);

    // Identify finds the stored print behind another one.
    const uint8_t* records[2] = {stranger.data(), stored.data()};
    const int lengths[2] = {int(stranger.size()), int(stored.size())};
    int index = -1;
    EXPECT_EQ(tfs_identify(&device_, records, lengths, &index, 2), TFS_SUCCESS);
    EXPECT_EQ(index, 1);
    index = -7;
    EXPECT_EQ(tfs_identify(&device_, records, lengths, &index, 1), TFS_NO_MATCH);
    EXPECT_EQ(index, -7);

    // No stored prints: a capture and then no match; more than the table holds is refused.
    const size_t captures = countOf(TOV_FN_SENSOR_GET_FINGERPRINT);
    EXPECT_EQ(tfs_identify(&device_, records, lengths, &index, 0), TFS_NO_MATCH);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), captures + 1);
    std::vector<const uint8_t*> many(11, stored.data());
    std::vector<int> manyLengths(11, int(stored.size()));
    EXPECT_EQ(tfs_identify(&device_, many.data(), manyLengths.data(), &index, 11), TFS_ERROR);
    // A stored print too short to hold a template fails the identification.
    const int shortLengths[2] = {int(TFS_STORED_PRINT_HEADER), int(stored.size())};
    EXPECT_EQ(tfs_identify(&device_, records, shortLengths, &index, 2), TFS_ERROR);
}

TEST_F(FlowTest, VerifyThresholdAndShortRecords) {
    initWithMatcher(TFS_MATCHER_NT);
    std::vector<uint8_t> stored = enroll();
    ASSERT_FALSE(stored.empty());
    struct Case {
        uint32_t score;
        int result;
    };
    for (auto [score, result] : std::initializer_list<Case>{{20, TFS_SUCCESS}, {19, TFS_NO_MATCH}, {100, TFS_SUCCESS}}) {
        EchoMatcher::matchScore = score;
        EXPECT_EQ(tfs_verify(&device_, stored.data(), int(stored.size())), result) << score;
    }
    const size_t captures = countOf(TOV_FN_SENSOR_GET_FINGERPRINT);
    EXPECT_EQ(tfs_verify(&device_, stored.data(), int(TFS_STORED_PRINT_HEADER)), TFS_ERROR);
    EXPECT_EQ(tfs_verify(&device_, nullptr, int(stored.size())), TFS_ERROR);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), captures);  // refused before capturing
}

// A stored print whose length disagrees with its header's data size, by a byte either way, is
// refused before any capture: by verify with either matcher, and by identify whether it is the first
// record or a later one.
TEST_F(FlowTest, RecordsWhoseLengthDisagreesWithTheirSizeAreRefusedBeforeAnyCapture) {
    initWithMatcher(TFS_MATCHER_NT);
    const std::vector<uint8_t> stored = enroll();
    ASSERT_FALSE(stored.empty());
    std::vector<uint8_t> longer = stored, shorter = stored;
    longer.push_back(0);
    shorter.pop_back();
    const size_t captures = countOf(TOV_FN_SENSOR_GET_FINGERPRINT);
    for (const std::vector<uint8_t>* bad : {&longer, &shorter}) {
        SCOPED_TRACE(bad == &longer ? "one byte longer" : "one byte shorter");
        for (const int type : {TFS_MATCHER_NT, TFS_MATCHER_ORBIS}) {
            device_.group->context->matcherType = uint32_t(type);
            EXPECT_EQ(tfs_verify(&device_, bad->data(), int(bad->size())), TFS_ERROR) << type;
        }
        device_.group->context->matcherType = TFS_MATCHER_NT;
        for (const bool badFirst : {true, false}) {
            const uint8_t* records[2] = {stored.data(), stored.data()};
            int lengths[2] = {int(stored.size()), int(stored.size())};
            records[badFirst ? 0 : 1] = bad->data();
            lengths[badFirst ? 0 : 1] = int(bad->size());
            int index = -7;
            EXPECT_EQ(tfs_identify(&device_, records, lengths, &index, 2), TFS_ERROR) << badFirst;
            EXPECT_EQ(index, -7);
        }
        EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), captures);
    }
    // The count does see a capture.
    EXPECT_EQ(tfs_verify(&device_, stored.data(), int(stored.size())), TFS_SUCCESS);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), captures + 1);
}

TEST_F(FlowTest, NtEnrollmentFailsWhenPrintsAreTooDifferent) {
    initWithMatcher(TFS_MATCHER_NT);
    EchoMatcher::matchScore = 19;
    std::vector<uint8_t> stored = enroll(TFS_FAILED);
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(device_.enrollmentList, nullptr);
    // A swipe without a first one after the list is gone is an error, not a use of freed memory.
    uint8_t* record = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(tfs_enroll(&device_, 0, 1, &record, &length), TFS_ERROR);
    // The next enrollment starts afresh.
    EchoMatcher::matchScore = 60;
    expectRecordOf(enroll());
}

// An enrollment with nowhere to put its record, or its length, is refused before any swipe is asked
// for, in both families: a missing record pointer used to cost three swipes and then fail.
TEST_F(FlowTest, EnrollWithoutRecordOrLengthPointerAsksForNoSwipe) {
    for (int type : {TFS_MATCHER_NT, TFS_MATCHER_ORBIS}) {
        service_->clearRequests();  // the set-up waits for this round's callback
        initWithMatcher(type);
        uint8_t* record = nullptr;
        uint32_t length = 0;
        for (int swipe = 0; swipe < 3; ++swipe) {
            EXPECT_EQ(tfs_enroll(&device_, swipe == 0 ? 1 : 0, swipe, nullptr, &length), TFS_ERROR) << type << swipe;
            EXPECT_EQ(tfs_enroll(&device_, swipe == 0 ? 1 : 0, swipe, &record, nullptr), TFS_ERROR) << type << swipe;
        }
        EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 0u) << type;
        EXPECT_EQ(record, nullptr);
        EXPECT_EQ(length, 0u);
        tfs_dev_exit(&device_);
    }
}

TEST_F(FlowTest, OrbisEnrollAndVerify) {
    initWithMatcher(TFS_MATCHER_ORBIS);
    std::vector<uint8_t> stored = enroll();
    expectRecordOf(stored);
    expectFlippedImage();
    EXPECT_NE(device_.group->context->workTemplate, 0u);  // kept until the next first swipe
    EXPECT_EQ(tfs_verify(&device_, stored.data(), int(stored.size())), TFS_SUCCESS);
    std::vector<uint8_t> stranger = strangerOf(stored);
    EXPECT_EQ(tfs_verify(&device_, stranger.data(), int(stranger.size())), TFS_NO_MATCH);

    // A fourth swipe index fails whatever the matcher says.
    EchoMatcher::addCalls = 0;
    uint8_t* record = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(tfs_enroll(&device_, 1, 3, &record, &length), TFS_FAILED);
    EXPECT_EQ(record, nullptr);
}

TEST_F(FlowTest, FlowsOpenTheDevicesMatcherOnFirstUse) {
    ASSERT_EQ(initDevice(TFS_MATCHER_NT), 0);
    AppContext* context = device_.group->context;
    EXPECT_EQ(context->matcher, 0u);  // set-up opens none
    // The stand-in's small test pattern holds no finger: the real matcher cannot extract from it.
    enroll(TFS_FAILED);
    const uint64_t matcher = context->matcher;
    ASSERT_NE(matcher, 0u);
    EXPECT_EQ(tcsMatcherGetID(matcher), 1u);
    EXPECT_EQ(device_.enrollmentList, nullptr);
    tfs_dev_exit(&device_);
    EXPECT_EQ(tcsMatcherGetID(matcher), 0u);
}

TEST_F(FlowTest, ConsoleEnrollThenVerify) {
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    AppContext* context = device_.group->context;
    context->matcherType = 1;
    context->matcher = EchoMatcher::open();
    ASSERT_EQ(Enroll(device_.group), TCS_RESULT_OK);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 3u);  // three good swipes, no more asked for
    EXPECT_NE(context->workTemplate, 0u);
    EXPECT_EQ(context->matcher, 0u);  // closed at the end
    EXPECT_EQ(context->capturePurpose, 1u);
    for (uint64_t image : gEnroller.images) EXPECT_EQ(image, 0u);
    ASSERT_NE(context->debugFileName, nullptr);
    EXPECT_NE(std::string(context->debugFileName).find("/fpEnroll3"), std::string::npos);

    context->matcher = EchoMatcher::open();
    const size_t leds = countOf(TOV_FN_LED_SET_EVENT);
    ASSERT_EQ(Verify(device_.group), TCS_RESULT_OK);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 4u);
    auto requests = service_->requests();
    uint32_t lastLed = 0;
    for (auto& request : requests) {
        if (request.function == TOV_FN_LED_SET_EVENT && request.payload.size() >= 12) {
            std::memcpy(&lastLed, request.payload.data() + 8, 4);
        }
    }
    EXPECT_GT(countOf(TOV_FN_LED_SET_EVENT), leds);
    EXPECT_EQ(lastLed, 26u);  // swipe accepted
    EXPECT_EQ(Enroll(nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(Verify(nullptr), TCS_RESULT_NULL_POINTER);
}

TEST_F(FlowTest, HighLevelFlows) {
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    AppContext* context = device_.group->context;
    context->matcherType = 1;
    context->matcher = EchoMatcher::open();
    EXPECT_EQ(HighLevelEnroll(device_.group), TCS_RESULT_INVALID);  // a matcher is already open
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 0u);
    EXPECT_NE(context->matcher, 0u);
    tcsHandleDestroy(context->matcher);
    context->matcher = 0;
    context->matcherType = 3;  // no such matcher
    EXPECT_EQ(HighLevelEnroll(device_.group), 300u);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 0u);

    // Verification against an enrolled template; flag bit 0 keeps the template afterwards.
    context->matcherType = 1;
    context->matcher = EchoMatcher::open();
    ASSERT_EQ(Enroll(device_.group), TCS_RESULT_OK);
    device_.group->checkFlags = 1;
    for (uint32_t score : {60u, 19u}) {
        context->matcher = EchoMatcher::open();
        EchoMatcher::matchScore = score;
        ASSERT_EQ(HighLevelVerify(device_.group), TCS_RESULT_OK) << score;
        uint32_t lastLed = 0;
        for (auto& request : service_->requests()) {
            if (request.function == TOV_FN_LED_SET_EVENT) std::memcpy(&lastLed, request.payload.data() + 8, 4);
        }
        EXPECT_EQ(lastLed, score >= 20 ? 26u : 27u) << score;
        EXPECT_EQ(context->matcher, 0u);
        EXPECT_NE(context->workTemplate, 0u);
        EXPECT_EQ(context->handles[3], 0u);
    }
    device_.group->checkFlags = 0;
    context->matcher = EchoMatcher::open();
    ASSERT_EQ(HighLevelVerify(device_.group), TCS_RESULT_OK);
    EXPECT_EQ(context->workTemplate, 0u);
}

}  // namespace
