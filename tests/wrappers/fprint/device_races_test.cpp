// The device and its sensor group when things happen at once, through the tfs_* functions against the
// stand-in service: releases from several threads and during the set-up, sensors that come ready as a
// capture starts or ends, capture ends that come late or for another capture, a second call on a busy
// device. The stand-in's captures wait here until the test sends their events, so that each race is
// put in the order the test names rather than left to the scheduler.
#include "wrappers/fprint/tfs.h"
#include "tests/wrappers/fprint/device_fixture.h"

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "platform/test_seams.h"

#include <gtest/gtest.h>
#include <csignal>
#include <unistd.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool ready(std::future<int>& call, std::chrono::milliseconds within) {
    return call.wait_for(within) == std::future_status::ready;
}

// The framework ends a waiting call the README's way, tfs_dev_exit from another thread, and the
// call's own thread, handed -1, releases the device as after any failure; other threads release it
// too. However many and in whatever order, the device is released once: one close of the sensor, one
// client destroyed. (B's release freed the group under A's, which then crashed in releaseDevice on a
// null group, or both freed it.)
TEST_F(DeviceTest, AnyNumberOfExitsFromAnyThreadsReleaseTheDeviceOnce) {
    abortEndsCapture_ = true;
    startService();
    capturesWait();
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        service_->clearRequests();
        ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
        auto capture = std::async(std::launch::async, [this] {
            const int result = tfs_capture(&device_, 1);
            tfs_dev_exit(&device_);
            return result;
        });
        ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 1));
        std::atomic<bool> go{false};
        std::vector<std::thread> exits;
        for (int i = 0; i < 1 + round % 3; ++i) {
            exits.emplace_back([&] {
                while (!go) {
                }
                tfs_dev_exit(&device_);
            });
        }
        go = true;
        for (std::thread& exit : exits) exit.join();
        ASSERT_TRUE(ready(capture, kHang));
        EXPECT_EQ(capture.get(), TFS_ERROR);
        EXPECT_EQ(device_.group, nullptr);
        EXPECT_EQ(countOf(TOV_FN_SENSOR_CLOSE), 1u);
        EXPECT_EQ(countOf(TOV_FN_CLIENT_DESTROY), 1u);
        EXPECT_EQ(gClientSystem.clientCount, 0u);
    }
    service_->clearReply(TOV_FN_SENSOR_GET_FINGERPRINT);
    service_->clearRequests();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    EXPECT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
}

// tfs_dev_exit while tfs_dev_init waits for its sensors (none comes; the clock stands, so the set-up's
// minute never passes by itself) or opens them: the set-up ends with -1 and releases what it made, once,
// and the device is set up again afterwards. (The exit freed the group and context under the set-up,
// which then wrote into them and released a null group.)
TEST_F(DeviceTest, ExitDuringSetUpEndsItAndReleasesWhatItMade) {
    startService();
    palTestSetClock(uint64_t(1) << 40);
    tfs_set_matcher_type(TFS_MATCHER_CAPTURE_ONLY);
    for (uint8_t seen : {TOV_FN_CLIENT_CREATE, TOV_FN_CLIENT_CALLBACK_ADD}) {
        SCOPED_TRACE(int(seen));
        service_->clearRequests();
        auto init = std::async(std::launch::async, [this] { return tfs_dev_init(&device_); });
        ASSERT_TRUE(service_->waitForRequest(seen, tovtest::kHangMs));
        // Two threads release it at once.
        std::thread other([this] { tfs_dev_exit(&device_); });
        tfs_dev_exit(&device_);
        other.join();
        ASSERT_TRUE(ready(init, kHang)) << "the set-up went on waiting for sensors";
        EXPECT_EQ(init.get(), -1);
        EXPECT_EQ(device_.group, nullptr);
        EXPECT_EQ(countOf(TOV_FN_CLIENT_DESTROY), 1u);
        EXPECT_EQ(gClientSystem.clientCount, 0u);
    }
    // During the open of its sensor, which the service holds: whether the exit comes before the
    // set-up is done or after, the device ends up released once.
    service_->clearRequests();
    sim::service::CannedReply held;
    held.hold = true;
    service_->setReply(TOV_FN_SENSOR_OPEN, held);
    auto init = std::async(std::launch::async, [this] { return tfs_dev_init(&device_); });
    ASSERT_TRUE(service_->waitForRequest(TOV_FN_CLIENT_CALLBACK_ADD, tovtest::kHangMs));
    ASSERT_TRUE(raiseToClient(TCS_SYSTEM_EVENT_SENSOR_READY, 0, kSensorId));
    ASSERT_TRUE(service_->waitForHeld(TOV_FN_SENSOR_OPEN, tovtest::kHangMs));
    auto exit = std::async(std::launch::async, [this] { tfs_dev_exit(&device_); });
    service_->clearReply(TOV_FN_SENSOR_OPEN);
    service_->releaseHeld(TOV_FN_SENSOR_OPEN, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 0x70, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(ready(init, kHang));
    exit.get();
    tfs_dev_exit(&device_);  // the set-up may have been done before the exit came
    EXPECT_EQ(device_.group, nullptr);
    EXPECT_EQ(countOf(TOV_FN_CLIENT_DESTROY), 1u);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    palTestUseRealClock();
    service_->clearRequests();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    EXPECT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
}

// A sensor comes ready while tfs_capture starts: its open (held by the service) is under way when the
// capture sets the group capturing, and ends after. The capture arms it too, and its print is taken.
// (The sensor's thread had read the group idle before the capture began and linked it unarmed: the
// capture waited for ever for an arming it could not give.)
TEST_F(DeviceTest, ASensorThatComesReadyAsACaptureStartsIsArmedForIt) {
    tovClientTestSetWaits(600000, 20);  // the capture's requests wait for the held open's
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, true, {"usb-a"}), 0);
    capturesWait();
    sim::service::CannedReply held;
    held.hold = true;
    service_->setReply(TOV_FN_SENSOR_OPEN, held);
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_READY, 0, textBytes("usb-b"));
    ASSERT_TRUE(service_->waitForHeld(TOV_FN_SENSOR_OPEN, tovtest::kHangMs));

    auto capture = std::async(std::launch::async, [this] { return tfs_capture(&device_, 1); });
    SensorGroup* group = device_.group;
    for (int i = 0; i < tovtest::kHangMs / 10 && __atomic_load_n(&group->state, __ATOMIC_ACQUIRE) != 3; ++i) {
        usleep(10000);
    }
    ASSERT_EQ(__atomic_load_n(&group->state, __ATOMIC_ACQUIRE), 3u);
    service_->clearReply(TOV_FN_SENSOR_OPEN);
    service_->releaseHeld(TOV_FN_SENSOR_OPEN, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x0b, 0x70, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 2)) << "the new sensor was not armed";
    const uint64_t a = sensorOf("usb-a");
    for (const auto& started : requestsOf(TOV_FN_SENSOR_GET_FINGERPRINT)) armSensor(word(started, 0));
    ASSERT_EQ(capturesOf(0x700b).size(), 1u);
    ASSERT_TRUE(endCapture(capturesOf(0x700b)[0], 0));
    ASSERT_TRUE(ready(capture, kHang));
    EXPECT_EQ(capture.get(), TFS_SUCCESS);
    EXPECT_EQ(tfs_get_img_datasize(&device_), 16u * 12u);
    EXPECT_EQ(capturesOf(a).size(), 1u);
}

// A sensor comes ready as a capture ends: its open is under way when the capture's print arrives and
// the call returns. No capture is started for it that no call waits for. (Its thread had read the
// group capturing and armed it after the call had ended: the service went on capturing for nobody.)
TEST_F(DeviceTest, ASensorThatComesReadyAsACaptureEndsGetsNoCapture) {
    tovClientTestSetWaits(600000, 20);
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, true, {"usb-a"}), 0);
    capturesWait();
    auto capture = std::async(std::launch::async, [this] { return tfs_capture(&device_, 1); });
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 1));
    armSensor(sensorOf("usb-a"));
    sim::service::CannedReply held;
    held.hold = true;
    service_->setReply(TOV_FN_SENSOR_OPEN, held);
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_READY, 0, textBytes("usb-b"));
    ASSERT_TRUE(service_->waitForHeld(TOV_FN_SENSOR_OPEN, tovtest::kHangMs));
    ASSERT_TRUE(endCapture(requestsOf(TOV_FN_SENSOR_GET_FINGERPRINT)[0], 0));
    ASSERT_TRUE(ready(capture, kHang));
    EXPECT_EQ(capture.get(), TFS_SUCCESS);

    service_->clearReply(TOV_FN_SENSOR_OPEN);
    service_->releaseHeld(TOV_FN_SENSOR_OPEN, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x0b, 0x70, 0, 0, 0, 0, 0, 0});
    // The new sensor's thread, inside the group since its arrival, leaves once its open is done.
    for (int i = 0; i < tovtest::kHangMs / 10 && GroupIsIdle(device_.group) == 0; ++i) usleep(10000);
    ASSERT_EQ(GroupIsIdle(device_.group), 1u);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 1u) << "a capture was started after the call had ended";
    EXPECT_EQ(sensorOf("usb-b"), 0x700bu);
    // The next capture arms both.
    service_->clearReply(TOV_FN_SENSOR_GET_FINGERPRINT);
    EXPECT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
    EXPECT_EQ(capturesOf(0x700b).size(), 1u);
}

// A capture is given up on tear-down (the service confirms its abort only after the group's 2 s), and
// its end comes after tfs_dev_exit has freed the group: it reaches nothing of the group's (another
// client keeps the process's channels, so the late events are delivered). (It was handed to the freed
// entry, read and written there: the sanitizer builds report it.)
TEST_F(DeviceTest, ALateEndAfterTheReleaseReachesNothingFreed) {
    startService();
    TcsHandle other = 0;
    ASSERT_EQ(tcsClientCreate(&other), TCS_RESULT_OK);
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    capturesWait();
    auto capture = std::async(std::launch::async, [this] { return tfs_capture(&device_, 1); });
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 1));
    armSensor(word(requestsOf(TOV_FN_SENSOR_GET_FINGERPRINT)[0], 0));
    tfs_dev_exit(&device_);
    ASSERT_TRUE(ready(capture, kHang));
    EXPECT_EQ(capture.get(), TFS_ERROR);
    EXPECT_EQ(device_.group, nullptr);

    // Both kinds of end.
    const sim::service::Request started = requestsOf(TOV_FN_SENSOR_GET_FINGERPRINT)[0];
    ASSERT_TRUE(endCapture(started, 501));
    ASSERT_TRUE(endCapture(started, 0));
    EXPECT_TRUE(eventsDelivered(other));
    EXPECT_EQ(tcsClientDestroy(other), TCS_RESULT_OK);
}

// A verify-like call's minute runs out (the clock is moved), its capture is aborted and the abort's
// end does not come within the group's 2 s; the next call captures at once on the same sensor and the
// old capture's end (501) comes then. It is not the new capture's: the new call goes on and takes its
// own print. (The stale end took the new capture's registration: the call gave -1 at once, and the
// service went on capturing for nobody.)
TEST_F(DeviceTest, AStaleEndIsNotTakenForTheNextCapturesEnd) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_NT), 0);
    capturesWait();
    palTestSetClock(uint64_t(1) << 40);
    auto first = std::async(std::launch::async, [this] {
        uint8_t* record = nullptr;
        uint32_t length = 0;
        return tfs_enroll(&device_, 1, 0, &record, &length);
    });
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 1));
    const uint64_t sensor = word(requestsOf(TOV_FN_SENSOR_GET_FINGERPRINT)[0], 0);
    armSensor(sensor);
    for (int i = 0; i < 6000 && !ready(first, 50ms); ++i) palTestAdvanceClock(1000);
    ASSERT_TRUE(ready(first, 0ms)) << "the call outlived its minute";
    EXPECT_EQ(first.get(), TFS_ERROR);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_ABORT_FINGERPRINT), 1u);

    auto second = std::async(std::launch::async, [this]() -> int {
        uint8_t* record = nullptr;
        uint32_t length = 0;
        return tfs_enroll(&device_, 1, 0, &record, &length);
    });
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 2));
    const auto captures = requestsOf(TOV_FN_SENSOR_GET_FINGERPRINT);
    ASSERT_TRUE(endCapture(captures[0], 501));  // the first capture's end, late
    EXPECT_FALSE(ready(second, 300ms)) << "the stale end ended the new capture";
    ASSERT_TRUE(endCapture(captures[1], 0));
    ASSERT_TRUE(ready(second, kHang));
    EXPECT_EQ(second.get(), TFS_MORE_SWIPES);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_ABORT_FINGERPRINT), 1u);
}

// Two threads of one program on one device: the second call, whatever it is, is refused at once with
// -1 while the first waits for its swipe; it starts no capture and aborts none. The first goes on
// and takes its print, and the device works on. (Both armed the same sensors, took each other's ends
// and left the service capturing for nobody.)
TEST_F(DeviceTest, ASecondCallOnABusyDeviceIsRefusedAtOnce) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    capturesWait();
    auto first = std::async(std::launch::async, [this] { return tfs_capture(&device_, 1); });
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 1));
    auto second = std::async(std::launch::async, [this]() -> int {
        uint8_t* record = nullptr;
        uint32_t length = 0;
        uint8_t stored[60] = {};
        stored[4] = 60 - TFS_STORED_PRINT_HEADER;
        const uint8_t* records[] = {stored};
        const int lengths[] = {60};
        int index = -1;
        const int results[] = {tfs_capture(&device_, 1), tfs_enroll(&device_, 1, 0, &record, &length),
                               tfs_verify(&device_, stored, 60), tfs_identify(&device_, records, lengths, &index, 1)};
        for (int result : results) {
            if (result != TFS_ERROR) return result;
        }
        return TFS_ERROR;
    });
    ASSERT_TRUE(ready(second, kHang)) << "the second call waited";
    EXPECT_EQ(second.get(), TFS_ERROR);
    EXPECT_FALSE(ready(first, 0ms));
    EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 1u);
    EXPECT_EQ(countOf(TOV_FN_SENSOR_ABORT_FINGERPRINT), 0u);
    ASSERT_TRUE(endCapture(requestsOf(TOV_FN_SENSOR_GET_FINGERPRINT)[0], 0));
    ASSERT_TRUE(ready(first, kHang));
    EXPECT_EQ(first.get(), TFS_SUCCESS);
    service_->clearReply(TOV_FN_SENSOR_GET_FINGERPRINT);
    EXPECT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
}

// A sensor unplugged and plugged again during a capture is reset in place and armed anew; the end of
// its earlier capture comes after that. It is not the new capture's end, and the capture takes the
// other sensor's print. (The old end was handed to the reset entry as its new capture's: the call
// gave -1.)
TEST_F(DeviceTest, TheEndOfACaptureBeforeAResetInPlaceIsNotTheNewCapturesEnd) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, true, {"usb-a", "usb-b"}), 0);
    capturesWait();
    const uint64_t a = sensorOf("usb-a"), b = sensorOf("usb-b");
    auto capture = std::async(std::launch::async, [this] { return tfs_capture(&device_, 1); });
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 2));
    armSensor(a);
    armSensor(b);
    const sim::service::Request oldOfA = capturesOf(a).at(0);
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_REMOVED, 0, textBytes("usb-a"));
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_READY, 0, textBytes("usb-a"));
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 3)) << "the sensor that came back was not armed";
    armSensor(word(requestsOf(TOV_FN_SENSOR_GET_FINGERPRINT)[2], 0));
    ASSERT_TRUE(endCapture(oldOfA, 501));
    EXPECT_FALSE(ready(capture, 300ms)) << "the old end ended the capture";
    ASSERT_TRUE(endCapture(capturesOf(b).at(0), 0));
    ASSERT_TRUE(ready(capture, kHang));
    EXPECT_EQ(capture.get(), TFS_SUCCESS);
}

// tfs_dev_exit from another thread ends a call that waits for the swipe, its sensors armed (in
// GroupRunServiceUntilTrue), within tear-down's wait for it: the device is released, not let go of.
TEST_F(DeviceTest, ExitEndsACallThatWaitsForTheSwipe) {
    abortEndsCapture_ = true;
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    capturesWait();
    SensorGroup* group = device_.group;
    auto capture = std::async(std::launch::async, [this] { return tfs_capture(&device_, 1); });
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_GET_FINGERPRINT, 1));
    armSensor(word(requestsOf(TOV_FN_SENSOR_GET_FINGERPRINT)[0], 0));
    for (int i = 0; i < tovtest::kHangMs / 10 && GroupWaitsForPrint(group) == 0; ++i) usleep(10000);
    ASSERT_EQ(GroupWaitsForPrint(group), 1u);
    tfs_dev_exit(&device_);
    EXPECT_EQ(gClientSystem.clientCount, 0u) << "tear-down gave up waiting for the call";
    ASSERT_TRUE(ready(capture, kHang));
    EXPECT_EQ(capture.get(), TFS_ERROR);
}

// Another process holding the request FIFO's lock, as a writer does while the service does not read
// its request: a request waits to be sent, as one does for a service that does not read its FIFO.
class RequestLockHolder {
public:
    explicit RequestLockHolder(const std::string& fifo) {
        int locked[2];
        if (pipe(locked) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            // Only system calls after the fork: another thread may hold a lock.
            const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char said = writer >= 0 && fcntl(writer, F_SETLK, &lock) == 0 ? 1 : 0;
            if (write(locked[1], &said, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(locked[1]);
        char said = 0;
        holding_ = child_ > 0 && read(locked[0], &said, 1) == 1 && said == 1;
        close(locked[0]);
    }
    ~RequestLockHolder() { release(); }
    bool holding() const { return holding_; }
    void release() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        child_ = -1;
    }

private:
    pid_t child_ = -1;
    bool holding_ = false;
};

// Runs a call on a thread whose readings of the clock are counted, and returns once it has read the
// clock `reads` times more: a call that polls for a lock is in that wait then, however slowly the
// machine starts or runs its thread (the rest of these calls reads the clock a few times only).
std::future<int> startPolling(std::function<int()> call, uint64_t reads = 100) {
    const uint64_t before = palTestClockReadsCounted();
    auto running = std::async(std::launch::async, [call = std::move(call)] {
        palTestCountClockReads(true);
        const int result = call();
        palTestCountClockReads(false);
        return result;
    });
    for (int i = 0; i < tovtest::kHangMs && palTestClockReadsCounted() - before < reads; ++i) {
        if (ready(running, 1ms)) break;
    }
    return running;
}

// A release ends a call whose request waits to be sent (another process holds the request FIFO's
// lock here; a service that does not read its FIFO holds one back so too): the capture gives -1,
// having sent nothing, before tfs_dev_exit on another thread returns, and the device is released
// whole. The same for a set-up whose hello waits so: tfs_dev_init gives -1 before tfs_dev_exit
// returns. (The call waited on: tfs_dev_exit returned at its 10 s bound with the call still in the
// library, under a framework that may unload the library then.)
TEST_F(DeviceTest, ARequestWaitingToBeSentEndsWithTheRelease) {
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    const std::string fifo = directory_ + "CH_REQUEST";
    {
        RequestLockHolder holder(fifo);
        ASSERT_TRUE(holder.holding());
        service_->clearRequests();
        auto capture = startPolling([this] { return tfs_capture(&device_, 1); });
        // The release's own requests wait for the lock too: it goes once the capture has ended.
        std::thread letGo([&] {
            capture.wait_for(kHang);
            holder.release();
        });
        EXPECT_FALSE(ready(capture, 0ms));
        tfs_dev_exit(&device_);
        const bool ended = ready(capture, 0ms);
        letGo.join();
        EXPECT_TRUE(ended) << "tfs_dev_exit returned with the capture still in the library";
        EXPECT_EQ(capture.get(), TFS_ERROR);
        EXPECT_EQ(countOf(TOV_FN_SENSOR_GET_FINGERPRINT), 0u);
        EXPECT_EQ(device_.group, nullptr);
        EXPECT_EQ(gClientSystem.clientCount, 0u) << "tear-down gave up waiting for the call";
    }
    {
        RequestLockHolder holder(fifo);
        ASSERT_TRUE(holder.holding());
        tfs_set_matcher_type(TFS_MATCHER_CAPTURE_ONLY);
        // The library's own limits stand still: only the release may end the set-up's wait. It has
        // freed the set-up's slot when tfs_dev_exit returns, and its thread then only returns.
        palTestSetClock(uint64_t(1) << 40);
        auto init = startPolling([this] { return tfs_dev_init(&device_); });
        EXPECT_FALSE(ready(init, 0ms));
        tfs_dev_exit(&device_);
        const bool ended = ready(init, kHang);
        holder.release();
        palTestUseRealClock();
        EXPECT_TRUE(ended) << "tfs_dev_exit returned with the set-up still in the library";
        EXPECT_EQ(init.get(), -1);
        EXPECT_EQ(device_.group, nullptr);
    }
    // Nothing is left of either: the device is set up again.
    EXPECT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY), 0);
    EXPECT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
}

// A sensor comes ready, and while its open waits for the service it is unplugged and plugged again:
// the open begun first is stale and closes its sensor; the entry keeps the sensor of the open begun
// after the replug.
TEST_F(DeviceTest, AnOpenOvertakenByAnUnplugAndReplugLetsGoOfItsSensor) {
    tovClientTestSetWaits(600000, 20);  // the second open waits for the held first
    startService();
    ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, true, {"usb-a", "usb-b"}), 0);
    GroupSensorEntry* entry = entryOf("usb-b");
    ASSERT_NE(entry, nullptr);
    auto generation = [&] { return underGroupLock([&](SensorGroup*) { return entry->generation; }); };
    const uint32_t before = generation();
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_REMOVED, 0, textBytes("usb-b"));
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_CLOSE, 1));
    sim::service::CannedReply held;
    held.hold = true;
    service_->setReply(TOV_FN_SENSOR_OPEN, held);
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_READY, 0, textBytes("usb-b"));
    ASSERT_TRUE(service_->waitForHeld(TOV_FN_SENSOR_OPEN, tovtest::kHangMs));
    service_->clearReply(TOV_FN_SENSOR_OPEN);
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_REMOVED, 0, textBytes("usb-b"));
    service_->raiseClientEvent(TCS_SYSTEM_EVENT_SENSOR_READY, 0, textBytes("usb-b"));
    for (int i = 0; i < tovtest::kHangMs / 10 && generation() != before + 2; ++i) usleep(10000);
    ASSERT_EQ(generation(), before + 2);
    const uint64_t stale = 0x7777;
    service_->releaseHeld(TOV_FN_SENSOR_OPEN, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x77, 0x77, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(waitForCount(TOV_FN_SENSOR_OPEN, 4));  // two at set-up, the stale one, the one after
    for (int i = 0; i < tovtest::kHangMs / 10 && (GroupIsIdle(device_.group) == 0 || sensorOf("usb-b") == 0); ++i) {
        usleep(10000);
    }
    const uint64_t kept = sensorOf("usb-b");
    EXPECT_NE(kept, 0u);
    EXPECT_NE(kept, stale);
    bool staleClosed = false;
    for (const auto& close : requestsOf(TOV_FN_SENSOR_CLOSE)) staleClosed = staleClosed || word(close, 0) == stale;
    EXPECT_TRUE(staleClosed) << "the stale open's sensor was not closed";
    EXPECT_EQ(GroupSize(), 2u);
    EXPECT_EQ(tfs_capture(&device_, 1), TFS_SUCCESS);
}

// Everything at once, again and again: captures in a row on one thread, sensors coming ready and going
// on another, late and doubled ends of earlier captures on a third, and tfs_dev_exit from a fourth
// while the capturing thread releases the device after its last call. Every call gives 1 or -1, the
// device is released once a round, and the sanitizer builds see nothing freed used and no race.
TEST_F(DeviceTest, ArrivalsRemovalsLateEndsAndExitsRaceCapturesSoundly) {
    startService();
    const std::vector<std::string> ids{"usb-1", "usb-2", "usb-3"};
    std::mt19937 random(7);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        service_->clearRequests();
        ASSERT_EQ(initDevice(TFS_MATCHER_CAPTURE_ONLY, true, ids), 0);
        std::atomic<bool> done{false};
        auto captures = std::async(std::launch::async, [&] {
            bool sound = true;
            for (int i = 0; i < 4 && !done; ++i) {
                const int result = tfs_capture(&device_, 1);
                sound = sound && (result == TFS_SUCCESS || result == TFS_ERROR);
            }
            tfs_dev_exit(&device_);
            return sound;
        });
        std::thread plug([&, seed = random()] {
            std::mt19937 pick(seed);
            for (int i = 0; i < 12 && !done; ++i) {
                const std::string& id = ids[pick() % ids.size()];
                service_->raiseClientEvent(pick() % 2 == 0 ? TCS_SYSTEM_EVENT_SENSOR_REMOVED : TCS_SYSTEM_EVENT_SENSOR_READY,
                                           0, textBytes(id));
                usleep(pick() % 3000);
            }
        });
        std::thread late([&, seed = random()] {
            std::mt19937 pick(seed);
            while (!done) {
                const auto started = requestsOf(TOV_FN_SENSOR_GET_FINGERPRINT);
                if (!started.empty()) endCapture(started[pick() % started.size()], pick() % 2 == 0 ? 0 : 501);
                usleep(1000 + pick() % 3000);
            }
        });
        usleep(random() % 20000);
        tfs_dev_exit(&device_);
        const bool ended = captures.wait_for(kHang) == std::future_status::ready;
        done = true;
        plug.join();
        late.join();
        ASSERT_TRUE(ended) << "a call outlived the release";
        EXPECT_TRUE(captures.get());
        EXPECT_EQ(device_.group, nullptr);
        EXPECT_EQ(countOf(TOV_FN_CLIENT_DESTROY), 1u);
        tfs_dev_exit(&device_);
        EXPECT_EQ(gClientSystem.clientCount, 0u);
    }
}

}  // namespace
