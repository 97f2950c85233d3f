// A client destroyed while an open of its sensor is under way in the service process: by its own
// process, and by the service's reaper for a process that was killed. The sensor is slow to answer
// (its descriptor reads held, "<serial>.hold"): the service thread waits in another process's open,
// the doomed open and the destroy queue behind it, and both run the moment the sensor answers. The
// service goes on and serves the next client. (The destroy freed the client, and sensor control's
// handle with it, under the open: under the address sanitizer a use after free that ended the
// service, without it a service thread that locked a freed mutex and never woke.)
#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "platform/test_seams.h"
#include "tests/sim/framework/processes.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using tovtest::contents;
using tovtest::waitUntil;
constexpr const char* kSerial = "TOV00001";
// Hang guard only: what the tests wait for comes within moments where nothing is wedged.
constexpr std::chrono::seconds kHung{TOV_TEST_LIMIT_S / 4};

struct Named {
    std::mutex lock;
    std::condition_variable changed;
    std::string sensor;
};

// Event 3 (ready) names the sensor.
TcsResult onSystem(void*, void* context, EventRecord* event) {
    auto* named = static_cast<Named*>(context);
    if (event->id == 3 && event->data != nullptr) {
        std::lock_guard<std::mutex> hold(named->lock);
        named->sensor.assign(static_cast<const char*>(event->data),
                             strnlen(static_cast<const char*>(event->data), event->dataSize));
        named->changed.notify_all();
    }
    return TCS_RESULT_OK;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A client process of these tests (this binary again): makes a client, says "client", waits for the
// file TOV_OPEN_GO, says "opening", opens the sensor TOV_OPEN_SENSOR and says what the open gave, then
// waits to be killed.
TEST(OpenInFlightChild, OpensWhenTold) {
    const char* folder = std::getenv("TOV_OPEN_DIR");
    if (folder == nullptr) GTEST_SKIP() << "a client process of the OpenInFlight tests";
    const std::string dir = folder;
    tovClientTestSetPipeDirectory((dir + "/").c_str());
    palTestSetIpcKeyPrefix((dir + "/k_").c_str());
    TcsHandle client = 0, sensor = 0;
    // A service that has not made this process's channels within the library's second (a loaded
    // machine) fails the create with 207; it answers the next hello on them, as a framework retries.
    TcsResult created = TCS_RESULT_FILE_OPEN_FAILED;
    for (int attempt = 0; attempt < 10 && created == TCS_RESULT_FILE_OPEN_FAILED; ++attempt) {
        created = tcsClientCreate(&client);
    }
    ASSERT_EQ(created, TCS_RESULT_OK);
    say("client");
    ASSERT_TRUE(waitUntil([] { return fs::exists(std::getenv("TOV_OPEN_GO")); }, kHung));
    say("opening");
    say("open " + std::to_string(tcsSensorOpenA(client, std::getenv("TOV_OPEN_SENSOR"), &sensor)));
    for (;;) pause();
}

class OpenInFlight : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("open");
        ASSERT_FALSE(dir_.empty());
        tovClientTestSetPipeDirectory((dir_ + "/").c_str());
        palTestSetIpcKeyPrefix((dir_ + "/k_").c_str());
        fs::create_directories(dir_ + "/sensors");
        std::ofstream(dir_ + "/sensors/sensors") << kSerial << " 0001 0 1 4.30\n";
        // An open held in the service before the stack while this file is there.
        setenv("TOV_SIM_HOLD_CALL", ("7 " + callHold()).c_str(), 1);
        service_ = tovtest::spawn({TOV_SERVICE_PROGRAM, dir_ + "/", dir_ + "/k_", dir_ + "/sensors"}, log("service"));
        unsetenv("TOV_SIM_HOLD_CALL");
        ASSERT_TRUE(waitUntil([&] { return fs::exists(dir_ + "/k_ServiceReady") || tovtest::ended(service_); }, kHung))
            << serviceLog();
        ASSERT_TRUE(fs::exists(dir_ + "/k_ServiceReady")) << serviceLog();
        // A client of this process for the length of the test, which learns the sensor's name.
        ASSERT_EQ(tcsClientCreate(&watcher_), TCS_RESULT_OK);
        ASSERT_EQ(tcsClientEventsAddCallback(watcher_, onSystem, &named_), TCS_RESULT_OK);
        std::unique_lock<std::mutex> hold(named_.lock);
        ASSERT_TRUE(named_.changed.wait_for(hold, kHung, [&] { return !named_.sensor.empty(); })) << serviceLog();
    }
    void TearDown() override {
        std::remove(sensorHold().c_str());
        std::remove(callHold().c_str());
        for (pid_t& child : children_) end(child);
        if (watcher_ != 0) tcsClientDestroy(watcher_);
        if (service_ > 0) {
            kill(service_, SIGTERM);
            EXPECT_EQ(tovtest::waitFor(service_, tovtest::kEndLimit), 0) << serviceLog();
        }
        tovClientTestSetPipeDirectory(nullptr);
        palTestSetIpcKeyPrefix(nullptr);
        if (!HasFailure()) fs::remove_all(dir_);
    }

    static void end(pid_t& child) {
        if (child <= 0) return;
        kill(child, SIGKILL);
        tovtest::waitFor(child, tovtest::kEndLimit);
        child = 0;
    }

    std::string log(const std::string& name) const { return dir_ + "/" + name + ".log"; }
    std::string serviceLog() const { return contents(log("service")); }
    std::string output(const std::string& name) const { return contents(log(name)); }
    std::string sensorHold() const { return dir_ + "/sensors/" + kSerial + ".hold"; }
    std::string callHold() const { return dir_ + "/hold-open"; }
    std::string sensorName() {
        std::lock_guard<std::mutex> hold(named_.lock);
        return named_.sensor;
    }
    // How often the service's output holds the text.
    size_t said(const std::string& text) const {
        const std::string all = serviceLog();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count;
    }

    // A client process, its output in "<name>.log"; it opens once the file `go` is there.
    pid_t spawnClient(const std::string& name, const std::string& go) {
        setenv("TOV_OPEN_DIR", dir_.c_str(), 1);
        setenv("TOV_OPEN_GO", go.c_str(), 1);
        setenv("TOV_OPEN_SENSOR", sensorName().c_str(), 1);
        const pid_t child = tovtest::spawn({"/proc/self/exe", "--gtest_filter=OpenInFlightChild.OpensWhenTold"}, log(name));
        unsetenv("TOV_OPEN_DIR");
        children_.push_back(child);
        return child;
    }
    bool awaitOutput(const std::string& name, pid_t child, const std::string& text) {
        waitUntil([&] { return output(name).find(text) != std::string::npos || tovtest::ended(child); }, kHung);
        return output(name).find(text) != std::string::npos;
    }

    // The sensor holds its descriptor reads, and another process's open waits in one: the service
    // thread waits there (the blocker's open reads them at its last lower step).
    void holdTheServiceInAnOpen(const std::string& blocker) {
        const size_t holds = said("holds the reads of its descriptors"), reads = said("a read of its descriptors waits");
        std::ofstream(sensorHold()).flush();
        ASSERT_TRUE(waitUntil([&] { return said("holds the reads of its descriptors") > holds; }, kHung)) << serviceLog();
        const std::string go = dir_ + "/go-" + blocker;
        std::ofstream(go).flush();
        const pid_t child = spawnClient(blocker, go);
        ASSERT_TRUE(waitUntil([&] { return said("a read of its descriptors waits") > reads || tovtest::ended(child); },
                              kHung))
            << output(blocker) << serviceLog();
        ASSERT_FALSE(tovtest::ended(child)) << output(blocker) << serviceLog();
    }
    void letTheSensorAnswer() {
        std::remove(sensorHold().c_str());
        ASSERT_TRUE(waitUntil([&] { return said("answers the reads of its descriptors again") > 0; }, kHung))
            << serviceLog();
    }

    // The service serves: a new client opens the sensor and closes it, and the client was destroyed.
    void expectServed(TcsHandle destroyed) {
        uint32_t value = 0;
        if (destroyed != 0) {
            EXPECT_TRUE(
                waitUntil([&] { return tcsGetParam(destroyed, 6, &value) == TCS_RESULT_NULL_CLIENT_HANDLE; }, kHung))
                << serviceLog();
        }
        TcsHandle client = 0, sensor = 0;
        ASSERT_EQ(tcsClientCreate(&client), TCS_RESULT_OK) << serviceLog();
        EXPECT_EQ(tcsSensorOpenA(client, sensorName().c_str(), &sensor), TCS_RESULT_OK) << serviceLog();
        EXPECT_EQ(tcsSensorClose(sensor), TCS_RESULT_OK);
        EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
        EXPECT_FALSE(tovtest::ended(service_)) << serviceLog();
    }

    std::string dir_;
    pid_t service_ = 0;
    TcsHandle watcher_ = 0;
    Named named_;
    std::vector<pid_t> children_;
};

// The process whose set-up gave up destroys its client: its open (of a client of this process) times
// out in the service while it waits behind the held one, and so does the destroy, which the stack goes
// on with. Then the sensor answers.
TEST_F(OpenInFlight, AClientDestroyedByItsProcessDuringAnOpenWaitsForItAndTheServiceGoesOn) {
    // Made first: its create waits for the service thread too.
    TcsHandle doomed = 0, sensor = 0;
    ASSERT_EQ(tcsClientCreate(&doomed), TCS_RESULT_OK);
    ASSERT_NO_FATAL_FAILURE(holdTheServiceInAnOpen("blocker"));
    EXPECT_EQ(tcsSensorOpenA(doomed, sensorName().c_str(), &sensor), TCS_RESULT_TIMEOUT) << serviceLog();
    EXPECT_EQ(tcsClientDestroy(doomed), TCS_RESULT_TIMEOUT) << serviceLog();
    ASSERT_NO_FATAL_FAILURE(letTheSensorAnswer());
    expectServed(doomed);
}

// A process killed while its open is under way in the service: the reaper destroys its client once the
// open's call has ended (held before the stack until the process is dead, then behind the held open),
// and the destroy outlasts its wait. Then the sensor answers.
TEST_F(OpenInFlight, AClientDestroyedByTheReaperDuringAnOpenWaitsForItAndTheServiceGoesOn) {
    const std::string go = dir_ + "/go-victim";
    const pid_t victim = spawnClient("victim", go);
    ASSERT_TRUE(awaitOutput("victim", victim, "client\n")) << output("victim") << serviceLog();
    ASSERT_NO_FATAL_FAILURE(holdTheServiceInAnOpen("blocker"));
    std::ofstream(callHold()).flush();
    std::ofstream(go).flush();
    const std::string held = "call 7 of process " + std::to_string(victim) + " is held";
    ASSERT_TRUE(waitUntil([&] { return said(held) > 0; }, kHung)) << output("victim") << serviceLog();
    kill(victim, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return said("process " + std::to_string(victim) + " ended without goodbye") > 0; }, kHung))
        << serviceLog();
    std::remove(callHold().c_str());
    const std::string past = "the destroy of a client of process " + std::to_string(victim) + " goes on past its wait";
    ASSERT_TRUE(waitUntil([&] { return said(past) > 0 || tovtest::ended(service_); }, kHung)) << serviceLog();
    ASSERT_NO_FATAL_FAILURE(letTheSensorAnswer());
    expectServed(0);
}

}  // namespace
