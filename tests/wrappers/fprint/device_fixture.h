// The tfs_* functions' fixture: the stand-in service in a thread with pipe folder and key prefix of the
// test's own, a device set up over the sensors it announces, and the requests it saw.
#pragma once

#include "wrappers/fprint/tfs.h"

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "apps/shared/detail/client_nodes.h"
#include "platform/detail/processes.h"
#include "platform/test_seams.h"
#include "sim/service/service_standin.h"
#include "tests/hang_limit.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kSensorId = "USB-VID_138A-PID_0011-A1B2";

std::string uniqueDirectory() { return tovtest::scratchPath("w") + "/"; }

std::vector<uint8_t> textBytes(const std::string& text) {
    std::vector<uint8_t> bytes(text.size() + 1, 0);
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        _PRINT_MSG_ = 0;  // keep the test output quiet
        _PRINT_RESULTS_ = 0;
        directory_ = uniqueDirectory();
        mkdir(directory_.c_str(), 0777);
        palTestSetIpcKeyPrefix((directory_ + "k_").c_str());
        tovClientTestSetPipeDirectory(directory_.c_str());
        tovClientTestSetWaits(0, 20);
        readyFile_ = directory_ + "k_ServiceReady";
    }

    void startService(const std::vector<uint8_t>& pixels = {}, uint32_t side = 0) {
        sim::service::Config config;
        config.pipeDirectory = directory_;
        config.keyFilePrefix = directory_ + "k_";
        config.announceSwipe = true;
        config.announceSensor = announceSensor_;
        config.abortEndsCapture = abortEndsCapture_;
        if (!pixels.empty()) {
            config.imagePixels = pixels;
            config.imageRows = side;
            config.imageColumns = side;
        }
        service_ = sim::service::ServiceStandIn::start(config);
        ASSERT_NE(service_, nullptr);
        // The stand-in runs in this process: the ready file names it.
        std::ofstream(readyFile_) << pal::detail::ownIdentity() << "\n";
    }

    void TearDown() override {
        palTestUseRealClock();
        // The last image belongs to the framework, which releases it while the library still runs.
        tfs_clean_handles(&device_);
        tfs_dev_exit(&device_);
        while (gClientSystem.clientCount > 0) {
            uint64_t client = 0;
            if (!palListIsEmpty(&gClientSystem.clients)) {
                client = PAL_LIST_RECORD(gClientSystem.clients.next, tov::client::detail::ClientNode, link)->client;
            }
            if (client == 0 || tcsClientDestroy(client) != TCS_RESULT_OK) {
                gClientSystem.clientCount = 1;
                tcsClientDestroy(~0ull);
            }
        }
        service_.reset();
        unlink(readyFile_.c_str());
        tovClientTestSetWaits(0, 0);
        tovClientTestSetPipeDirectory(nullptr);
        palTestSetIpcKeyPrefix(nullptr);
        rmdir(directory_.c_str());
        tfs_set_matcher_type(0);
        _PRINT_MSG_ = 1;
        _PRINT_RESULTS_ = 1;
    }

    // Device set-up while the stand-in announces one sensor once the client listens for it.
    int initDevice(int matcherType, bool announce = true, std::vector<std::string> ids = {kSensorId}) {
        tfs_set_matcher_type(matcherType);
        auto init = std::async(std::launch::async, [this] { return tfs_dev_init(&device_); });
        if (announce) {
            EXPECT_TRUE(service_->waitForRequest(TOV_FN_CLIENT_CALLBACK_ADD, tovtest::kHangMs));
            for (const std::string& id : ids) EXPECT_TRUE(raiseToClient(TCS_SYSTEM_EVENT_SENSOR_READY, 0, id)) << id;
        }
        return init.get();
    }

    // Raises a client event once the stand-in has registered the client's callback. It logs the
    // request just before: raised between the two, the event reached no one and the set-up waited
    // its minute for a sensor, as when a busy machine held the stand-in's thread there longer than
    // the 20 ms once waited. Called once the callback's request is logged (after which the stand-in
    // holds no earlier client's registration of this process).
    bool raiseToClient(uint32_t event, uint32_t status, const std::string& id) {
        for (int i = 0; i < tovtest::kHangMs; ++i) {
            if (service_->raiseClientEvent(event, status, textBytes(id)) != 0) return true;
            usleep(1000);
        }
        return false;
    }

    // Waits until the stand-in has seen count requests of a function. Each wait of these tests is
    // for what takes milliseconds, and is given a minute: a limit for a hang, which a busy machine's
    // scheduler does not run out.
    bool waitForCount(uint8_t function, size_t count) {
        for (int i = 0; i < tovtest::kHangMs / 10; ++i) {
            if (countOf(function) >= count) return true;
            usleep(10000);
        }
        return false;
    }

    std::vector<GroupSensorEntry*> entries() {
        std::vector<GroupSensorEntry*> out;
        for (PalListEntry* e = device_.group->entries.next; e != &device_.group->entries; e = e->next) {
            out.push_back(PAL_LIST_RECORD(e, GroupSensorEntry, links));
        }
        return out;
    }

    size_t countOf(uint8_t function) {
        size_t n = 0;
        for (auto& request : service_->requests()) n += request.function == function ? 1 : 0;
        return n;
    }

    std::vector<sim::service::Request> requestsOf(uint8_t function) {
        std::vector<sim::service::Request> found;
        for (auto& request : service_->requests()) {
            if (request.function == function) found.push_back(request);
        }
        return found;
    }

    static uint64_t word(const sim::service::Request& request, size_t at) {
        uint64_t value = 0;
        if (request.payload.size() >= at + 8) std::memcpy(&value, request.payload.data() + at, 8);
        return value;
    }

    // Captures start and then wait: no events come until the test sends them.
    void capturesWait() {
        sim::service::CannedReply started;
        started.payload = {0, 0, 0, 0};
        service_->setReply(TOV_FN_SENSOR_GET_FINGERPRINT, started);
    }

    // The end of the capture a request started, as the service sends it: with the image for status 0.
    bool endCapture(const sim::service::Request& capture, uint32_t status) {
        return service_->raiseEvent(uint32_t(getpid()), TOV_EVENT_CAPTURE_COMPLETE, status, word(capture, 0),
                                    word(capture, 8), word(capture, 16),
                                    status == 0 ? service_->packedImage() : std::vector<uint8_t>{});
    }

    // The sensor asks for a swipe, to every callback registered for it.
    void armSensor(uint64_t sensor) {
        for (const auto& added : requestsOf(TOV_FN_SENSOR_CALLBACK_ADD)) {
            if (word(added, 0) != sensor) continue;
            service_->raiseEvent(uint32_t(getpid()), TCS_SENSOR_EVENT_SWIPE_NOW, 0, sensor, word(added, 8),
                                 word(added, 16), {});
        }
    }

    // The capture requests a sensor was sent.
    std::vector<sim::service::Request> capturesOf(uint64_t sensor) {
        std::vector<sim::service::Request> found;
        for (const auto& capture : requestsOf(TOV_FN_SENSOR_GET_FINGERPRINT)) {
            if (word(capture, 0) == sensor) found.push_back(capture);
        }
        return found;
    }

    // Whether the events the service raised before have reached the process and been handled: a client
    // event to a callback of the test's own on `client` (which keeps the process's channels) comes after
    // them, in order.
    bool eventsDelivered(TcsHandle client) {
        static std::atomic<int> delivered{0};
        delivered = 0;
        auto count = [](void*, void*, EventRecord*) -> TcsResult {
            delivered += 1;
            return TCS_RESULT_OK;
        };
        if (tcsClientEventsAddCallback(client, count, nullptr) != TCS_RESULT_OK) return false;
        service_->raiseClientEvent(TCS_SYSTEM_EVENT_ALL_READY, 0, {});
        for (int i = 0; i < tovtest::kHangMs / 10 && delivered < 1; ++i) usleep(10000);
        const bool removed = tcsClientEventsRemoveCallback(client, count, nullptr) == TCS_RESULT_OK;
        return delivered == 1 && removed;
    }

    // Reads the group under its lock (the events threads change it).
    template <typename Fn>
    auto underGroupLock(Fn&& fn) {
        SensorGroup* group = device_.group;
        palCriticalSectionAcquire(group->lock);
        auto value = fn(group);
        palCriticalSectionRelease(group->lock);
        return value;
    }

    GroupSensorEntry* entryOf(const char* id) {
        return underGroupLock([&](SensorGroup* group) {
            GroupSensorEntry* found = nullptr;
            for (PalListEntry* e = group->entries.next; e != &group->entries; e = e->next) {
                auto* entry = PAL_LIST_RECORD(e, GroupSensorEntry, links);
                if (std::string(entry->sensorId) == id) found = entry;
            }
            return found;
        });
    }

    uint64_t sensorOf(const char* id) {
        GroupSensorEntry* entry = entryOf(id);
        return entry == nullptr ? 0 : underGroupLock([&](SensorGroup*) { return entry->sensor; });
    }

    std::string directory_;
    std::string readyFile_;
    std::unique_ptr<sim::service::ServiceStandIn> service_;
    TfsDevice device_{};
    std::string announceSensor_;  // announced by the service to each client callback as it is added
    bool abortEndsCapture_ = false;  // the service ends a waiting capture it is told to abort (501)
};

// How long a test waits for what ends by itself: a limit that only stops a hang.
constexpr auto kHang = std::chrono::milliseconds(tovtest::kHangMs);

}  // namespace
