// The service stand-in as its own process, in a private folder and key-file prefix: a call in flight
// when the service is killed ends, a new service starts cleanly over what the killed one left, a
// service stopped in order leaves nothing behind, a client whose listener runs late loses none of
// its events, and one whose listener does not read the last events of its goodbye holds up no hello.
// (The framework programs' roads: framework_road_test.)
#include "wrappers/fprint/tfs.h"

#include "apps/shared/calls.h"
#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "tcs/handle_map.h"
#include "platform/test_seams.h"
#include "tests/sim/framework/processes.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tovtest::contents;
using tovtest::waitUntil;

namespace fs = std::filesystem;
constexpr const char* kSerial = "TOV00001";

using tovtest::spawn;
using tovtest::waitFor;

// What a client's system-event callback heard: the ready sensor's name, and every event as
// "id (status)".
struct Ready {
    std::mutex lock;
    std::condition_variable changed;
    std::string sensor;
    bool removed = false;  // the sensor left (513: its start-up failed for good)
    std::vector<std::string> heard;
};

TcsResult onSystemEvent(void*, void* context, EventRecord* event) {
    auto* ready = static_cast<Ready*>(context);
    std::lock_guard<std::mutex> hold(ready->lock);
    ready->heard.push_back(std::to_string(event->id) + " (" + std::to_string(event->status) + ")");
    if (event->id == TCS_SYSTEM_EVENT_SENSOR_READY && event->data != nullptr) {
        ready->sensor.assign(static_cast<const char*>(event->data), strnlen(static_cast<const char*>(event->data),
                                                                               event->dataSize));
    }
    // A start-up that failed (4) is tried again: only the sensor's leaving ends the wait.
    if (event->id == TCS_SYSTEM_EVENT_SENSOR_REMOVED) ready->removed = true;
    ready->changed.notify_all();
    return TCS_RESULT_OK;
}

class ServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("svc");
        ASSERT_FALSE(dir_.empty());
        pipes_ = dir_ + "/";
        prefix_ = dir_ + "/k_";
        sensors_ = dir_ + "/sensors";
        fs::create_directories(sensors_);
        std::ofstream(sensors_ + "/sensors") << kSerial << " 0001 0 1 4.30\n";
    }
    void TearDown() override {
        // Stopped in order, so it removes its System V objects: a killed service leaves them, and a
        // later key file whose inode matches takes their key.
        if (const pid_t service = service_; service > 0 && stopService() < 0) {
            kill(service, SIGKILL);
            waitFor(service, tovtest::kEndLimit);
        }
        tovClientTestSetPipeDirectory(nullptr);
        palTestSetIpcKeyPrefix(nullptr);
        fs::remove_all(dir_);
    }

    // The environment's assignments are the service's alone.
    void startService(const std::string& log, const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        // A killed service leaves its ready file: the test waits for the new one's, or it set a client
        // up on what the killed one left before the new one had cleared it.
        fs::remove(prefix_ + "ServiceReady");
        service_ = tovtest::spawnWith({TOV_SERVICE_PROGRAM, pipes_, prefix_, sensors_}, dir_ + "/" + log, [&] {
            for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
            for (const std::string& assignment : tovtest::serviceModeEnvironment(mode_)) {
                const size_t equals = assignment.find('=');
                setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
            }
            return true;
        });
        ASSERT_GT(service_, 0);
        // Within the suite's own limit: a loaded machine may take long to start the service.
        for (int i = 0; i < (TOV_TEST_LIMIT_S - 20) * 100 && !fs::exists(prefix_ + "ServiceReady"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(fs::exists(prefix_ + "ServiceReady")) << contents(dir_ + "/" + log);
    }

    // Waits for the sensor's ready event at the client's callback, or for what says it will not
    // come: the sensor left, the service ended or lost an event of this process, or the service has
    // said its sensor is ready and delivering an event has taken longer than it can. A failure says
    // why, with what the client heard and the service's output.
    ::testing::AssertionResult sensorReady(Ready& ready, const std::string& log);

    // A client of the service (the test's pipes and key files) with its sensor open once ready.
    void openSensor(Ready& ready, const std::string& log, TcsHandle* client, TcsHandle* sensor) {
        tovClientTestSetPipeDirectory(pipes_.c_str());
        palTestSetIpcKeyPrefix(prefix_.c_str());
        ASSERT_NO_FATAL_FAILURE(startService(log));
        ASSERT_EQ(tcsClientCreate(client), TCS_RESULT_OK);
        ASSERT_EQ(tcsClientEventsAddCallback(*client, onSystemEvent, &ready), TCS_RESULT_OK);
        ASSERT_TRUE(sensorReady(ready, log));
        ASSERT_EQ(tcsSensorOpenA(*client, ready.sensor.c_str(), sensor), TCS_RESULT_OK);
    }

    int stopService() {
        kill(service_, SIGTERM);
        int status = waitFor(service_, tovtest::kEndLimit);
        service_ = 0;
        return status;
    }

    // What is left in the folder besides the sensors' state folder and the logs.
    std::vector<std::string> leftovers() {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename();
            if (name != "sensors" && name.find(".log") == std::string::npos) left.push_back(name);
        }
        return left;
    }

    std::string dir_, pipes_, prefix_, sensors_;
    pid_t service_ = 0;
    tovtest::ServiceMode mode_ = tovtest::ServiceMode::Full;
};

// The tests that run against both modes of the service.
class ServiceProcessModes : public ServiceProcessTest, public ::testing::WithParamInterface<tovtest::ServiceMode> {
protected:
    void SetUp() override {
        mode_ = GetParam();
        ServiceProcessTest::SetUp();
    }
};

// Whether the service's output says a sensor came to that state ("tcsFPService: sensor <name> ready (0)").
bool sensorSaid(const std::string& output, const std::string& news) {
    for (size_t at = output.find("tcsFPService: sensor "); at != std::string::npos;
         at = output.find("tcsFPService: sensor ", at + 1)) {
        const std::string line = output.substr(at, output.find('\n', at) - at);
        if (line.find(" " + news + " (") != std::string::npos) return true;
    }
    return false;
}

::testing::AssertionResult ServiceProcessTest::sensorReady(Ready& ready, const std::string& log) {
    using Clock = std::chrono::steady_clock;
    // Once the service's sensor is ready, the event is on its way to the client: a fifth of the test's
    // limit (60 s unscaled) is more than delivering it takes on a loaded machine.
    const auto delivery = std::chrono::seconds(TOV_TEST_LIMIT_S / 5);
    const auto end = Clock::now() + std::chrono::seconds(TOV_TEST_LIMIT_S - 20);
    const std::string lost = "for process " + std::to_string(getpid()) + " lost";
    std::optional<Clock::time_point> serviceReady;
    std::unique_lock<std::mutex> hold(ready.lock);
    for (;;) {
        if (!ready.sensor.empty()) return ::testing::AssertionSuccess();
        const std::string said = contents(dir_ + "/" + log);
        if (!serviceReady && sensorSaid(said, "ready")) serviceReady = Clock::now();
        int status = 0;
        std::string why;
        if (ready.removed) {
            why = "the sensor left";
        } else if (service_ > 0 && waitpid(service_, &status, WNOHANG) == service_) {
            service_ = 0;
            why = "the service ended (status " + std::to_string(status) + ")";
        } else if (said.find(lost) != std::string::npos) {
            why = "the service lost an event of this process";
        } else if (serviceReady && Clock::now() > *serviceReady + delivery) {
            why = "the service's sensor is ready, but no ready event reached this client";
        } else if (Clock::now() > end) {
            why = "no ready event within the test's limit";
        }
        if (!why.empty()) {
            return ::testing::AssertionFailure() << why << "; the client heard " << ::testing::PrintToString(ready.heard)
                                                 << "\nservice output (" << log << "):\n" << said;
        }
        ready.changed.wait_for(hold, std::chrono::milliseconds(10));
    }
}

TcsResult ignoreCapture(void*, TcsResult, void*) { return TCS_RESULT_OK; }

TEST_P(ServiceProcessModes, CallInFlightEndsWhenTheServiceIsKilledAndANewServiceStartsCleanly) {
    Ready ready;
    TcsHandle client = 0, sensor = 0;
    ASSERT_NO_FATAL_FAILURE(openSensor(ready, "first.log", &client, &sensor));
    // A capture waits for a swipe that never comes; the service dies under it, and the next call,
    // which waits for its reply without a time limit, ends rather than hang.
    ASSERT_EQ(tcsSensorGetFingerprintAsyncA(sensor, ignoreCapture, nullptr, nullptr), TCS_RESULT_OK);
    kill(service_, SIGKILL);
    waitFor(service_, tovtest::kEndLimit);
    service_ = 0;
    auto aborting = std::async(std::launch::async, [&] { return tcsSensorAbortFingerprint(sensor); });
    ASSERT_EQ(aborting.wait_for(tovtest::kEndLimit), std::future_status::ready);
    const TcsResult aborted = aborting.get();
    EXPECT_NE(aborted, TCS_RESULT_OK);  // the request finds no reader, or its reply never comes

    // A new service over what the killed one left: the old client is gone with it, a new one works.
    startService("second.log");
    EXPECT_NE(tcsClientDestroy(client), TCS_RESULT_OK);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    {
        std::lock_guard<std::mutex> hold(ready.lock);
        ready.sensor.clear();
        ready.heard.clear();
    }
    ASSERT_EQ(tcsClientCreate(&client), TCS_RESULT_OK);
    ASSERT_EQ(tcsClientEventsAddCallback(client, onSystemEvent, &ready), TCS_RESULT_OK);
    ASSERT_TRUE(sensorReady(ready, "second.log"));
    ASSERT_EQ(tcsSensorOpenA(client, ready.sensor.c_str(), &sensor), TCS_RESULT_OK);
    // A service that stops in order says so in its state word first: every call then gets 500.
    EXPECT_EQ(stopService(), 0);
    EXPECT_EQ(tcsSensorClose(sensor), TOV_RESULT_SERVICE_STOPPED);
    tcsClientDestroy(client);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

struct Completed {
    std::atomic<bool> done{false};
    std::atomic<TcsResult> status{0};
};

TcsResult noteCapture(void* image, TcsResult status, void* context) {
    auto* completed = static_cast<Completed*>(context);
    if (image != nullptr) tcsHandleDestroy(TcsHandle(uintptr_t(image)));
    completed->status = status;
    completed->done = true;
    return TCS_RESULT_OK;
}

// A service killed while another process still reads its request FIFO (a child of the service, or an
// old instance stuck): nobody reading it no longer tells the service's end, its process does. The
// call in flight ends with 209, so does every later call, at once (the second waited for ever, also
// once that reader had closed), and the capture waiting for its completion gets one with 209.
TEST_P(ServiceProcessModes, CallsEndWhenTheServiceIsKilledThoughAnotherProcessReadsItsRequestFifo) {
    Ready ready;
    TcsHandle client = 0, sensor = 0;
    ASSERT_NO_FATAL_FAILURE(openSensor(ready, "service.log", &client, &sensor));
    Completed completed;
    ASSERT_EQ(tcsSensorGetFingerprintAsyncA(sensor, noteCapture, &completed, nullptr), TCS_RESULT_OK);
    int opened[2];
    ASSERT_EQ(pipe(opened), 0);
    const pid_t stray = fork();
    if (stray == 0) {
        const int reader = ::open((pipes_ + "CH_REQUEST").c_str(), O_RDONLY | O_NONBLOCK);
        const char said = reader >= 0 ? 1 : 0;
        if (write(opened[1], &said, 1) != 1) _exit(1);
        for (;;) pause();
    }
    ASSERT_GT(stray, 0);
    char said = 0;
    ASSERT_EQ(read(opened[0], &said, 1), 1);
    ::close(opened[0]);
    ::close(opened[1]);
    ASSERT_EQ(said, 1);
    kill(service_, SIGKILL);
    waitFor(service_, tovtest::kEndLimit);
    service_ = 0;
    // Each call ends by itself, or is let go through the state word once the test has waited long.
    auto call = [&](const char* what) {
        auto aborting = std::async(std::launch::async, [&] { return tcsSensorAbortFingerprint(sensor); });
        const bool ended = aborting.wait_for(std::chrono::seconds(TOV_TEST_LIMIT_S / 5)) == std::future_status::ready;
        if (!ended) *gClientSystem.state = TOV_SERVICE_STATE_STOPPED;
        EXPECT_TRUE(ended) << what << " still waited on the killed service";
        EXPECT_EQ(aborting.get(), TCS_RESULT_SERVICE) << what;
    };
    call("the first call");
    call("the next call");
    EXPECT_TRUE(waitUntil([&] { return completed.done.load(); }, std::chrono::seconds(TOV_TEST_LIMIT_S / 5)));
    EXPECT_EQ(completed.status.load(), TCS_RESULT_SERVICE);
    kill(stray, SIGKILL);
    waitFor(stray, tovtest::kEndLimit);
    call("a call once the other reader had gone");
    tcsClientDestroy(client);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceProcessModes, ::testing::ValuesIn(tovtest::kServiceModes),
                         [](const auto& info) { return tovtest::serviceModeName(info.param); });

// Services killed between writing their ready file's draft and linking it, ten times over, leave a
// draft each; the next service's start removes those before it, so none piles up. (51 were left after 51 kills,
// kept by later services and clean stops.)
TEST_F(ServiceProcessTest, ReadyFileDraftsOfKilledServicesAreRemovedByTheNextStart) {
    auto drafts = [&] {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename();
            if (name.rfind("k_ServiceReady.", 0) == 0) ++count;
        }
        return count;
    };
    for (int kill = 0; kill < 10; ++kill) {
        const pid_t dying = tovtest::spawn({"/usr/bin/env", "TOV_SIM_DIE_AT_READY_DRAFT=1", TOV_SERVICE_PROGRAM, pipes_,
                                            prefix_, sensors_},
                                           dir_ + "/dying.log");
        ASSERT_GT(dying, 0);
        EXPECT_EQ(waitFor(dying, tovtest::kEndLimit), 128) << contents(dir_ + "/dying.log");
    }
    // Each start removed the drafts before it: only the last one's is left.
    EXPECT_EQ(drafts(), 1u);
    ASSERT_NO_FATAL_FAILURE(startService("service.log"));
    // The new service's own draft goes just after its ready file is linked from it.
    EXPECT_TRUE(waitUntil([&] { return drafts() == 0; }, std::chrono::seconds(TOV_TEST_LIMIT_S / 5))) << drafts();
    EXPECT_EQ(stopService(), 0);
    EXPECT_EQ(drafts(), 0u);
}

// A client whose listener a loaded machine runs late: the service waits for the listener to open
// its event channel (and says so after 2 s), and the sensor's events reach the client then. (It gave
// up after 2 s, without a word, and the client waited for its sensor for ever.)
TEST_F(ServiceProcessTest, EventsWaitForAListenerThatOpensItsChannelLate) {
    tovClientTestSetPipeDirectory(pipes_.c_str());
    palTestSetIpcKeyPrefix(prefix_.c_str());
    startService("service.log");
    struct Held {
        Held() { tovClientTestHoldListener(true); }
        ~Held() { tovClientTestHoldListener(false); }
    } held;
    Ready ready;
    TcsHandle client = 0;
    ASSERT_EQ(tcsClientCreate(&client), TCS_RESULT_OK);
    ASSERT_EQ(tcsClientEventsAddCallback(client, onSystemEvent, &ready), TCS_RESULT_OK);
    const std::string waiting = "process " + std::to_string(getpid()) + " has not opened its event channel";
    EXPECT_TRUE(waitUntil([&] { return contents(dir_ + "/service.log").find(waiting) != std::string::npos; },
                          std::chrono::seconds(TOV_TEST_LIMIT_S / 5)))
        << contents(dir_ + "/service.log");
    tovClientTestHoldListener(false);
    EXPECT_TRUE(sensorReady(ready, "service.log"));
    EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
    EXPECT_EQ(stopService(), 0);
}

// The default sensor, never paired with this host, comes ready without a secure session, and the
// service refuses its captures: it says why in its log, and a framework's device gets the reason as
// its last error rather than a bare failure of the capture call.
TEST_F(ServiceProcessTest, UnpairedSensorsCapturesAreRefusedWithTheReason) {
    fs::remove(sensors_ + "/sensors");  // nothing listed: the default sensor, provisioned, unpaired
    tovClientTestSetPipeDirectory(pipes_.c_str());
    palTestSetIpcKeyPrefix(prefix_.c_str());
    startService("service.log");
    _PRINT_MSG_ = 0;
    _PRINT_RESULTS_ = 0;
    tfs_set_matcher_type(TFS_MATCHER_CAPTURE_ONLY);
    TfsDevice device{};
    ASSERT_EQ(tfs_dev_init(&device), 0);
    EXPECT_EQ(tfs_capture(&device, 1), TFS_ERROR);
    const AppLastError& error = device.group->context->lastError;
    char text[512];
    tcsErrorToStringEx(text, sizeof text, error);
    EXPECT_EQ(error.code, 372u) << text;
    const std::string reason = text;
    for (const char* said : {"No secure session established with secure sensor.", "sim00001", "not paired",
                             "sensor setowner -doinit", "restart the service"}) {
        EXPECT_NE(reason.find(said), std::string::npos) << said << " in " << reason;
    }
    tfs_dev_exit(&device);
    tfs_set_matcher_type(0);
    _PRINT_MSG_ = 1;
    _PRINT_RESULTS_ = 1;
    EXPECT_EQ(stopService(), 0);
    const std::string log = contents(dir_ + "/service.log");
    const size_t told = log.find("tcsFPService: captures on sensor ");
    ASSERT_NE(told, std::string::npos) << log;
    const std::string line = log.substr(told, log.find('\n', told) - told);
    EXPECT_NE(line.find("sim00001 are refused (17): it came ready without a secure session (372), as it is not "
                        "paired with this host; pair it with \"sensor setowner -doinit\", then restart this service"),
              std::string::npos)
        << log;
}

constexpr uint8_t kHello = 15, kGoodbye = 97;

// The raw side of a process the test plays itself: requests as the client library writes them, and
// the reply to one read from the process's output channel.
class RawProcess {
public:
    RawProcess(std::string pipes, uint32_t pid) : pipes_(std::move(pipes)), pid_(pid) {}
    ~RawProcess() {
        for (int fd : {output_, eventReader_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    std::string channel(const char* name) const { return pipes_ + name + std::to_string(pid_); }

    bool send(uint8_t function) const {
        std::vector<uint8_t> header(64, 0);
        std::memcpy(header.data(), &pid_, 4);
        const uint32_t thread = 1;
        std::memcpy(header.data() + 4, &thread, 4);
        header[8] = function;
        const int fd = ::open((pipes_ + "CH_REQUEST").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        const bool sent = write(fd, header.data(), header.size()) == ssize_t(header.size());
        ::close(fd);
        return sent;
    }

    // The result word of the reply to the function, once it comes within the limit; nullopt without.
    std::optional<uint32_t> reply(uint8_t function, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::vector<uint8_t> got;
        while (std::chrono::steady_clock::now() < end) {
            // Hello's answer comes on the FIFO made for it, as the library finds it: one opened by the
            // name before (the goodbye's, which the service removes after its answer) is given up.
            if (output_ >= 0 && function == kHello && got.empty() && !outputStillNamed()) {
                ::close(output_);
                output_ = -1;
            }
            if (output_ < 0) output_ = ::open(channel("CH_OUTPUT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            uint8_t chunk[64];
            const ssize_t n = output_ >= 0 ? read(output_, chunk, sizeof chunk) : -1;
            if (n > 0) got.insert(got.end(), chunk, chunk + n);
            if (got.size() >= 20) {
                if (got[8] != function) return std::nullopt;
                uint32_t result = 0;
                std::memcpy(&result, got.data() + 16, 4);
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    }

    // The request sent and its reply's result 0 within the limit.
    bool call(uint8_t function, std::chrono::seconds limit) {
        return send(function) && reply(function, limit) == std::optional<uint32_t>(0);
    }
    // Says hello, fills its event channel up (stopReadingEvents) and says goodbye: the bytes put in,
    // 0 when a step failed.
    size_t goodbyeWithEventsUnread(std::chrono::seconds limit) {
        if (!call(kHello, limit)) return 0;
        const size_t filled = stopReadingEvents();
        return filled != 0 && call(kGoodbye, limit) ? filled : 0;
    }

    // Opens the event channel for reading, as a listener does: the service's event writes go in.
    bool openEvents() {
        if (eventReader_ < 0) eventReader_ = ::open(channel("CH_EVENT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return eventReader_ >= 0;
    }

    // Opens the event channel and fills it up without reading: the service's next event write waits
    // until the test reads. The bytes put in.
    size_t stopReadingEvents() {
        eventReader_ = ::open(channel("CH_EVENT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = ::open(channel("CH_EVENT").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (eventReader_ < 0 || writer < 0) return 0;
        size_t filled = 0;
        const std::vector<uint8_t> junk(4096, 0xA5);
        // To the last byte: a pipe that refuses a page may still take an event.
        for (const size_t size : {junk.size(), size_t(1)}) {
            for (ssize_t n; (n = write(writer, junk.data(), size)) > 0;) filled += size_t(n);
        }
        ::close(writer);
        return filled;
    }
    // Reads the event channel again: the bytes put in, then what the service wrote (count bytes in all).
    std::vector<uint8_t> readEvents(size_t count, std::chrono::seconds limit) {
        std::vector<uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            uint8_t chunk[4096];
            const ssize_t n = read(eventReader_, chunk, sizeof chunk);
            if (n > 0) got.insert(got.end(), chunk, chunk + n);
            else std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    }

private:
    bool outputStillNamed() const {
        struct stat held {}, named {};
        return fstat(output_, &held) == 0 && stat(channel("CH_OUTPUT").c_str(), &named) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }

    std::string pipes_;
    uint32_t pid_;
    int output_ = -1;
    int eventReader_ = -1;
};

// A process that says goodbye and does not read its event channel (its listener stuck, or gone while
// the process goes on): the service writes its last event (31) once the process reads again, and
// meanwhile another process's hello is answered on channels made at once. (The request reader wrote
// the goodbye's last events itself, waiting up to 2 s an event for a reader, for as long as a reader
// that does not read holds the channel: every other process's request and hello waited with it.)
TEST_F(ServiceProcessTest, AGoodbyeWhoseEventsNobodyReadsHoldsUpNoOtherHello) {
    const auto limit = std::chrono::seconds(TOV_TEST_LIMIT_S / 5);
    startService("service.log");
    RawProcess first(pipes_, uint32_t(getpid()));
    const size_t filled = first.goodbyeWithEventsUnread(limit);
    ASSERT_GT(filled, 0u) << contents(dir_ + "/service.log");

    const pid_t other = fork();
    if (other == 0) {
        for (;;) pause();
    }
    ASSERT_GT(other, 0);
    struct Ends {
        pid_t pid;
        ~Ends() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } ends{other};
    RawProcess second(pipes_, uint32_t(other));
    ASSERT_TRUE(second.send(kHello));
    EXPECT_EQ(second.reply(kHello, limit), std::optional<uint32_t>(0))
        << "another process's hello waited for the goodbye's last events\n" << contents(dir_ + "/service.log");
    EXPECT_TRUE(fs::exists(first.channel("CH_EVENT"))) << "the goodbye's last event was not waited for";

    // The first process reads again: its last event comes, and its channels go.
    const std::vector<uint8_t> events = first.readEvents(filled + 40, limit);
    ASSERT_EQ(events.size(), filled + 40);
    uint32_t id = 0;
    std::memcpy(&id, events.data() + filled + 4, 4);
    EXPECT_EQ(id, 31u);
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(first.channel("CH_EVENT")); }, limit));
    EXPECT_FALSE(fs::exists(first.channel("CH_OUTPUT")));
}

// The same process says hello again (a device set up anew) after a goodbye whose last event it did
// not read: that event is dropped, and the hello is answered at once on channels of the same names
// made anew.
TEST_F(ServiceProcessTest, HelloAgainAfterAGoodbyeWhoseEventsNobodyReadsIsAnswered) {
    const auto limit = std::chrono::seconds(TOV_TEST_LIMIT_S / 5);
    startService("service.log");
    RawProcess before(pipes_, uint32_t(getpid()));
    ASSERT_GT(before.goodbyeWithEventsUnread(limit), 0u) << contents(dir_ + "/service.log");
    // The old event channel is still held open, full, and not read.
    ASSERT_TRUE(before.send(kHello));
    RawProcess again(pipes_, uint32_t(getpid()));
    EXPECT_EQ(again.reply(kHello, limit), std::optional<uint32_t>(0))
        << "the hello waited for the goodbye's last events\n" << contents(dir_ + "/service.log");
    EXPECT_TRUE(again.call(kGoodbye, limit));
}

// The same process says hello again while the reaper, holding back, removes the channels of its
// goodbye's record (its last events written): the hello is answered, and the channels it gets stay.
// (The reaper took the record up, then the hello found none to supersede and made channels of the
// same names, and the reaper removed those: the process's set-up failed.)
TEST_F(ServiceProcessTest, HelloAgainWhileTheReaperRemovesTheGoodbyesChannelsKeepsItsOwn) {
    const auto limit = std::chrono::seconds(TOV_TEST_LIMIT_S / 5);
    const std::string log = dir_ + "/service.log";
    startService("service.log", {{"TOV_SIM_LET_GO_LATE_MS", "1500"}});
    const std::string pid = std::to_string(getpid());
    RawProcess before(pipes_, uint32_t(getpid()));
    ASSERT_TRUE(before.call(kHello, limit)) << contents(log);
    ASSERT_TRUE(before.openEvents());
    ASSERT_TRUE(before.call(kGoodbye, limit)) << contents(log);
    ASSERT_TRUE(waitUntil([&] { return contents(log).find("channels of process " + pid + " go in") != std::string::npos; },
                          limit))
        << contents(log);
    RawProcess again(pipes_, uint32_t(getpid()));
    EXPECT_TRUE(again.call(kHello, limit)) << contents(log);
    ASSERT_TRUE(waitUntil([&] { return contents(log).find("channels of process " + pid + " are gone") != std::string::npos; },
                          limit))
        << contents(log);
    EXPECT_TRUE(fs::exists(again.channel("CH_EVENT"))) << contents(log);
    EXPECT_TRUE(fs::exists(again.channel("CH_OUTPUT"))) << contents(log);
    EXPECT_TRUE(again.call(kGoodbye, limit)) << contents(log);
}

}  // namespace
