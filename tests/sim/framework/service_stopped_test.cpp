// tfs_dev_exit while the service is stopped (SIGSTOP), calls while its state word says stopped and
// after it is taken back, and a set-up before a successor takes back the word its predecessor left: a C
// program linked with libtovkit.so and the service process, in a sandbox where they meet at the fixed
// names.
#include "sim/framework/test_clock.h"
#include "tests/sim/framework/processes.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovtest::contents;
using tovtest::waitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSensors = "/tmp/tov-sim-usb";
constexpr const char* kSerial = "TOV00001";
const std::string kClock = std::string(kSensors) + "/clock";
// While this file is there, the service's state word says stopped (5).
constexpr const char* kStoppedWord = "/tmp/stopped-word";
constexpr std::chrono::seconds kHung{TOV_TEST_LIMIT_S - 20};
constexpr std::chrono::seconds kHang{tovtest::kHangMs / 1000};

class ServiceStopped : public ::testing::TestWithParam<tovtest::ServiceMode> {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("stop");
        ASSERT_FALSE(dir_.empty());
        sandbox_ = std::make_unique<tovtest::Sandbox>(dir_ + "/tmp",
                                                      std::vector<std::string>{TOV_SOURCE_DIR, TOV_BINARY_DIR});
        ASSERT_NO_FATAL_FAILURE(tovtest::requireSandbox(*sandbox_));
        if (IsSkipped()) return;
        fs::create_directories(sandbox_->outside(kSensors));
        std::ofstream(sandbox_->outside(std::string(kSensors) + "/sensors")) << kSerial << " 0001 0 1 4.30\n";
        ASSERT_EQ(testClockMake(sandbox_->outside(kClock).c_str()), 0);
        std::vector<std::string> line{"/usr/bin/env", std::string("TOV_SIM_STOPPED_WHILE=") + kStoppedWord};
        for (const std::string& assignment : tovtest::serviceModeEnvironment(GetParam())) line.push_back(assignment);
        for (const std::string& assignment : choices()) line.push_back(assignment);
        line.push_back(TOV_SERVICE_PROGRAM);
        service_ = sandbox_->spawn(line, dir_ + "/service.log");
        ASSERT_GT(service_, 0);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(sandbox_->outside("/tmp/tcsSemKey_ServiceReady")); }, kHung))
            << contents(dir_ + "/service.log");
    }
    void TearDown() override {
        if (service_ > 0) kill(service_, SIGCONT);
        stop(program_);
        stop(service_);
        sandbox_.reset();
        fs::remove_all(dir_);
    }

    // The service's further choices, beside its mode's.
    virtual std::vector<std::string> choices() const { return {}; }

    static void stop(pid_t& process) {
        if (process <= 0) return;
        kill(process, SIGTERM);
        if (tovtest::waitFor(process, tovtest::kEndLimit) < 0) {
            kill(process, SIGKILL);
            tovtest::waitFor(process, tovtest::kEndLimit);
        }
        process = 0;
    }

    bool appears(const char* path, std::chrono::milliseconds limit) {
        return waitUntil([&] { return fs::exists(sandbox_->outside(path)); }, limit);
    }
    void make(const char* path) { std::ofstream(sandbox_->outside(path)) << "1"; }
    std::string said() const { return contents(dir_ + "/steps.log"); }
    std::string serviceSaid() const { return contents(dir_ + "/service.log"); }

    // The framework program with its steps, on a clock that stands still but for the test's moves: a
    // wait that needs its limit to pass never ends.
    void startSteps(const std::vector<std::string>& steps) {
        std::vector<std::string> arguments{TOV_STEPS_PROGRAM, kSensors, kSerial};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        program_ = sandbox_->spawn(tovtest::onStillClock(arguments, TOV_SIM_CLOCK_PRELOAD, kClock), dir_ + "/steps.log");
        ASSERT_GT(program_, 0);
    }
    // Waits until the program's output holds a line that begins so `times` times, or the program ended
    // (the hang limit at most).
    bool says(const std::string& line, size_t times = 1) const {
        return waitUntil(
            [&] { return tovtest::occurrences("\n" + said(), "\n" + line) >= times || tovtest::ended(program_); }, kHang);
    }
    // The state word set to stopped, or back to running, once the service has said it did so.
    bool setWord(bool stopped) {
        if (stopped) {
            make(kStoppedWord);
        } else {
            fs::remove(sandbox_->outside(kStoppedWord));
        }
        const std::string line = stopped ? "its state word says stopped (5)" : "its state word says running (0) again";
        return waitUntil([&] { return serviceSaid().find(line) != std::string::npos; }, kHang);
    }
    // The program run with its steps: once its capture asks for a swipe, the state word says stopped
    // until the program has done what it does meanwhile (its "touch" step), then running again, and the
    // program goes on from its await of "/tmp/running".
    void takeTheWordBackUnder(const std::vector<std::string>& steps) {
        ASSERT_NO_FATAL_FAILURE(startSteps(steps));
        ASSERT_TRUE(asks()) << said();
        ASSERT_TRUE(setWord(true)) << serviceSaid();
        ASSERT_TRUE(says("touch")) << said();
        ASSERT_TRUE(setWord(false)) << serviceSaid();
        make("/tmp/running");
    }
    // The person swipes for the program's `nth` capture once the library waits for the swipe (the
    // capture the word ended may still ask in the service before, and take a swipe made then), unless
    // the capture gave its result first.
    void swipeForCapture(size_t nth) {
        // The output from the end of the capture before.
        auto since = [&] {
            const std::string text = said();
            size_t from = 0;
            for (size_t capture = 1; capture < nth && from != std::string::npos; ++capture) {
                from = text.find("alone capture: ", from);
                if (from != std::string::npos) ++from;
            }
            return from == std::string::npos ? std::string() : text.substr(from);
        };
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string text = since();
                return text.find("Waiting for finger swipe") != std::string::npos ||
                       text.find("alone capture: ") != std::string::npos || tovtest::ended(program_);
            },
            kHang))
            << "capture " << nth << " never waited for the swipe:\n" << said() << "\nthe service said:\n" << serviceSaid();
        if (since().find("alone capture: ") != std::string::npos) return;
        const std::string swipe = sandbox_->outside(std::string(kSensors) + "/" + kSerial + ".swipe");
        std::ofstream(swipe + ".new") << "4 0\n";
        fs::rename(swipe + ".new", swipe);
        ASSERT_TRUE(says("alone capture: ", nth)) << said();
    }
    // The program's end, its last step its `exits`-th "exit" (the hang limit at most).
    void finishSteps(size_t exits) {
        ASSERT_TRUE(says("exit", exits)) << said() << "\nthe service said:\n" << serviceSaid();
        EXPECT_EQ(tovtest::waitFor(program_, kHung), 0) << said();
        program_ = 0;
    }
    // The device released while the word says stopped; once it is taken back, the same process waits
    // for the service, sets the device up again and captures.
    void releaseWhileStoppedAndSetUpAgain() {
        ASSERT_NO_FATAL_FAILURE(takeTheWordBackUnder({"wait", "type=3", "init", "alone=capture", "exit",
                                                      "touch=/tmp/released", "await=/tmp/running", "wait", "init",
                                                      "alone=capture", "exit"}));
        ASSERT_NO_FATAL_FAILURE(swipeForCapture(2));
        ASSERT_NO_FATAL_FAILURE(finishSteps(2));
        expectSaid({"wait: 0", "type: 0", "init: 0", "alone capture: -1", "exit", "touch", "await: ok", "wait: 0",
                    "init: 0", "alone capture: 1", "exit"});
    }
    bool asks() const {
        return waitUntil([&] { return fs::exists(sandbox_->outside(std::string(kSensors) + "/" + kSerial + ".waiting")); },
                         kHang);
    }
    void expectSaid(const std::vector<std::string>& lines) const {
        tovtest::expectLinesInOrder(said(), lines, "\nthe service said:\n" + serviceSaid());
    }

    std::string dir_;
    std::unique_ptr<tovtest::Sandbox> sandbox_;
    pid_t service_ = 0;
    pid_t program_ = 0;
};

// The service is stopped just before the device is released: the release's requests are never
// answered, and tfs_dev_exit still ends, within its bound (a minute here is generous: its own
// requests have 5 s on its ticks, and the transport's threads end at once). The service goes on;
// the device, set up again in the same process, captures, and is released as usual.
TEST_P(ServiceStopped, DeviceExitEndsWhileTheServiceIsStoppedAndTheDeviceStartsAgain) {
    program_ = sandbox_->spawn({TOV_STEPS_PROGRAM, kSensors, "TOV00001", "wait", "type=3", "init", "capture=1",
                                "touch=/tmp/stop-me", "await=/tmp/stopped", "exit", "touch=/tmp/exited",
                                "await=/tmp/resumed", "init", "capture=2", "exit"},
                               dir_ + "/steps.log");
    ASSERT_GT(program_, 0);
    ASSERT_TRUE(appears("/tmp/stop-me", kHung)) << said();
    ASSERT_TRUE(tovtest::stopWhole(service_));
    make("/tmp/stopped");
    const bool exited = appears("/tmp/exited", tovtest::kHangLimit);
    EXPECT_TRUE(exited) << "tfs_dev_exit waited for the stopped service\n" << said();
    ASSERT_EQ(kill(service_, SIGCONT), 0);
    make("/tmp/resumed");
    const int status = tovtest::waitFor(program_, kHung);
    if (status < 0) stop(program_);
    program_ = 0;
    EXPECT_EQ(status, 0) << said();
    const std::string text = said();
    size_t at = 0;
    for (const char* line : {"init: 0", "capture 1: 1 (image ", "exit", "init: 0", "capture 2: 1 (image ", "exit"}) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << text << contents(dir_ + "/service.log");
        at += 1;
    }
}

// The state word says stopped while a capture waits, and running again a moment later, the service
// serving all along: the capture under way ends (-1, the library's 500) and a call made while the word
// holds gives 500 at once; once it is taken back, calls go to the service again (a refusal of its own)
// and the device captures, and is then released, set up again and captures, on a clock that stands
// still. (The capture made once the word was taken back gave -1 at once: the capture that the word had
// ended in the library still ran in the service.)
TEST_P(ServiceStopped, AStoppedWordTakenBackStopsOnlyTheCallsMadeWhileItHolds) {
    ASSERT_NO_FATAL_FAILURE(takeTheWordBackUnder({"wait", "type=3", "init", "alone=capture", "firmware=1024",
                                                  "touch=/tmp/refused", "await=/tmp/running", "firmware=1024",
                                                  "alone=capture", "exit", "wait", "init", "alone=capture", "exit"}));
    ASSERT_NO_FATAL_FAILURE(swipeForCapture(2));
    ASSERT_NO_FATAL_FAILURE(swipeForCapture(3));
    ASSERT_NO_FATAL_FAILURE(finishSteps(2));
    expectSaid({"wait: 0", "type: 0", "init: 0", "alone capture: -1", "firmware 1024: 500", "touch", "await: ok",
                "firmware 1024: 14", "alone capture: 1", "exit", "wait: 0", "init: 0", "alone capture: 1", "exit"});
}

// The device released while the state word says stopped: the release sends the service nothing (every
// call gives 500), and the service, which went on, still counts the process as a client. Once the word
// is taken back, the same process waits for the service, sets the device up again and captures, on a
// clock that stands still. (Set up again, the process said hello to a service that answered it on the
// channels it had made for the process the first time, which the release had removed: the set-up waited
// for hello's answer to its 30 s limit.)
TEST_P(ServiceStopped, AProcessReleasedWhileTheWordSaysStoppedSetsUpAgainOnceItIsTakenBack) {
    releaseWhileStoppedAndSetUpAgain();
}

// The same, beside a service that renews the process's output FIFO at its hello: it closes the writer it
// kept only once the process reads the FIFO again, and answers on a new one. Hello's reader sees the FIFO
// end before the answer, and the set-up goes on to it. (The end gave 209: the set-up failed at once, and
// the service's answer was lost; seen now and then where the service's thread ran late.)
class ServiceStoppedRenewingTheWriter : public ServiceStopped {
protected:
    std::vector<std::string> choices() const override { return {"TOV_SIM_RENEWS_WRITER_AT_HELLO=1"}; }
};

TEST_P(ServiceStoppedRenewingTheWriter, AProcessReleasedWhileTheWordSaysStoppedSetsUpAgainOnAFifoEndedBeforeHello) {
    ASSERT_NO_FATAL_FAILURE(releaseWhileStoppedAndSetUpAgain());
    EXPECT_NE(serviceSaid().find("is opened anew for its hello"), std::string::npos) << serviceSaid();
}

// A service that keeps its request channel and state word at a clean stop (System V objects outlive
// their maker), its word saying stopped, and its ready file; its successor attaches them (or makes them
// anew) and takes the word back only once it serves, after its stack is up.
class ServiceKeepingItsObjects : public ServiceStopped {
protected:
    std::vector<std::string> choices() const override {
        return {"TOV_SIM_KEEP_OBJECTS=1", "TOV_SIM_KEEP_READY_FILE=1"};
    }
    std::string successorSaid() const { return contents(dir_ + "/successor.log"); }
};

// The service stops in order and its successor starts over what it kept, its word still saying stopped
// until it serves (here until the test lets it, once the set-up's request has come). A framework process
// whose wait returns meanwhile sets the device up: its hello waits for the successor and is answered once
// it serves, and the device captures, is released, set up again and captures, on a clock that stands
// still. (Hello was refused on the word the predecessor left: tfs_dev_init gave -1 at once.)
TEST_P(ServiceKeepingItsObjects, ASetUpBeforeTheSuccessorTakesTheStoppedWordBackIsAnsweredAndCaptures) {
    stop(service_);
    std::vector<std::string> line{"/usr/bin/env", "TOV_SIM_SERVES_WHEN=/tmp/serve"};
    for (const std::string& assignment : tovtest::serviceModeEnvironment(GetParam())) line.push_back(assignment);
    for (const std::string& assignment : choices()) line.push_back(assignment);
    line.push_back(TOV_SERVICE_PROGRAM);
    service_ = sandbox_->spawn(line, dir_ + "/successor.log");
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(waitUntil([&] { return successorSaid().find("tcsFPService: ready") != std::string::npos; }, kHung))
        << successorSaid();
    ASSERT_NO_FATAL_FAILURE(startSteps({"wait", "type=3", "init", "capture=1", "exit", "wait", "init", "capture=2",
                                        "exit"}));
    ASSERT_TRUE(waitUntil(
        [&] {
            return successorSaid().find("a request's event came before it serves") != std::string::npos ||
                   said().find("init: ") != std::string::npos || tovtest::ended(program_);
        },
        kHang))
        << said() << "\nthe successor said:\n" << successorSaid();
    EXPECT_EQ(said().find("init: "), std::string::npos) << "the set-up ended before the successor served:\n" << said();
    make("/tmp/serve");
    ASSERT_TRUE(says("exit", 2)) << said() << "\nthe successor said:\n" << successorSaid();
    EXPECT_EQ(tovtest::waitFor(program_, kHung), 0) << said();
    program_ = 0;
    tovtest::expectLinesInOrder(said(), {"wait: 0", "type: 0", "init: 0", "capture 1: 1 ", "exit", "wait: 0", "init: 0",
                                         "capture 2: 1 ", "exit"},
                                "\nthe successor said:\n" + successorSaid());
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceStopped, ::testing::ValuesIn(tovtest::kServiceModes),
                         [](const auto& info) { return tovtest::serviceModeName(info.param); });
INSTANTIATE_TEST_SUITE_P(Modes, ServiceStoppedRenewingTheWriter, ::testing::ValuesIn(tovtest::kServiceModes),
                         [](const auto& info) { return tovtest::serviceModeName(info.param); });
INSTANTIATE_TEST_SUITE_P(Modes, ServiceKeepingItsObjects, ::testing::ValuesIn(tovtest::kServiceModes),
                         [](const auto& info) { return tovtest::serviceModeName(info.param); });

}  // namespace
