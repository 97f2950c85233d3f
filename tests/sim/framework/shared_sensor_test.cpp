// One sensor, two framework processes: a call that is refused because the other process captures
// leaves that capture going; and a device set up again in one process after tfs_dev_exit. Real
// programs (framework_steps, linked with libtovkit.so) against the service stand-in, in a sandbox.
#include "sim/framework/test_clock.h"
#include "tests/sim/framework/processes.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/mman.h>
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
// A program that has not ended by then counts as hung (the suite's own limit less time to report).
constexpr std::chrono::seconds kHung{TOV_TEST_LIMIT_S - 20};

class SharedSensor : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("sh");
        ASSERT_FALSE(dir_.empty());
        sandbox_ = std::make_unique<tovtest::Sandbox>(dir_ + "/tmp",
                                                      std::vector<std::string>{TOV_SOURCE_DIR, TOV_BINARY_DIR});
        ASSERT_NO_FATAL_FAILURE(tovtest::requireSandbox(*sandbox_));
        if (IsSkipped()) return;
        fs::create_directories(outside(kSensors));
        std::ofstream(outside(std::string(kSensors) + "/sensors")) << kSerial << " 0001 0 1 4.30\n";
        ASSERT_EQ(testClockMake(outside(kClock).c_str()), 0);
    }
    void TearDown() override {
        if (clock_ != nullptr) munmap(clock_, sizeof(TestClock));
        for (pid_t& program : programs_) stop(program, SIGKILL);
        stop(service_, SIGTERM);
        sandbox_.reset();
        fs::remove_all(dir_);
    }

    std::string outside(const std::string& path) const { return sandbox_->outside(path); }

    static int stop(pid_t& process, int signal) {
        if (process <= 0) return 0;
        kill(process, signal);
        int status = tovtest::waitFor(process, tovtest::kEndLimit);
        if (status < 0) {
            kill(process, SIGKILL);
            tovtest::waitFor(process, tovtest::kEndLimit);
        }
        process = 0;
        return status;
    }

    // A framework program on the test clock: it stands but for the moves, so its limits count the
    // person's time only. The service keeps real time: its waits are the sensor's work, and a move
    // of seconds timed out a command still out to the sensor (a finger-state poll gave 34 under
    // load, and the capture of the process that waited ended with 501).
    static std::vector<std::string> clocked(const std::vector<std::string>& arguments) {
        return tovtest::onStillClock(arguments, TOV_SIM_CLOCK_PRELOAD, kClock);
    }

    void startService() {
        service_ = tovtest::startReadyService(*sandbox_, TOV_SERVICE_PROGRAM, dir_ + "/service.log", kHung);
        ASSERT_GT(service_, 0) << serviceLog();
    }
    std::string serviceLog() const { return contents(dir_ + "/service.log"); }

    // A framework program with its steps, on the still test clock; its output is read with said().
    size_t start(const std::vector<std::string>& steps) {
        std::vector<std::string> arguments{TOV_STEPS_PROGRAM, kSensors, kSerial};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        const std::string log = dir_ + "/steps" + std::to_string(programs_.size()) + ".log";
        programs_.push_back(sandbox_->spawn(clocked(arguments), log));
        return programs_.size() - 1;
    }
    std::string said(size_t program) const { return contents(dir_ + "/steps" + std::to_string(program) + ".log"); }
    bool hasSaid(size_t program, const std::string& line) const {
        return ("\n" + said(program)).find("\n" + line) != std::string::npos;
    }
    int finish(size_t program, std::chrono::seconds limit = kHung) {
        const int status = tovtest::waitFor(programs_[program], limit);
        if (status < 0) stop(programs_[program], SIGKILL);
        programs_[program] = 0;
        return status;
    }

    // Lines that begin so, in this order, among the program's output (the service's output beside
    // it on a failure: whether the capture ended badly there or the program's side failed).
    void expectSaid(const std::vector<std::string>& lines, size_t program) const {
        tovtest::expectLinesInOrder(said(program), lines, "\nthe service said:\n" + serviceLog());
    }

    // The person's time passing, for every program on the test clock.
    void passTime(std::chrono::seconds time) {
        if (clock_ == nullptr) clock_ = testClockMap(outside(kClock).c_str());
        ASSERT_NE(clock_, nullptr);
        testClockMove(clock_, std::chrono::milliseconds(time).count());
    }

    std::string sensorFile(const char* suffix) const { return outside(std::string(kSensors) + "/" + kSerial + suffix); }

    // The person swipes: the swipe file written whole; true once the sensor took it up, false when
    // it forgot it (no capture asked for it).
    bool swipe(int finger, int take) {
        const std::string path = sensorFile(".swipe");
        std::ofstream(path + ".new") << finger << ' ' << take << '\n';
        fs::rename(path + ".new", path);
        if (!waitUntil([&] { return !fs::exists(path); }, kHung)) return false;
        return serviceLog().find("no capture asks for a swipe") == std::string::npos;
    }

    std::string dir_;
    std::unique_ptr<tovtest::Sandbox> sandbox_;
    pid_t service_ = 0;
    std::vector<pid_t> programs_;
    TestClock* clock_ = nullptr;
};

// Process B waits for its person in a capture, verify or enrollment; process A, set up meanwhile,
// calls on the same sensor, is refused as busy (-1) and goes (tfs_dev_exit). B's call goes on: the
// sensor still asks for its swipe, and its person, 20 s late, is captured, verified or enrolled.
// (A's sensor closing, or its capture ending, told the sensor that nobody asked any more: B's
// person's swipe was forgotten, its verify gave -1 at its 60 s limit and its capture never returned.)
TEST_F(SharedSensor, RefusedCallLeavesTheCaptureOfAnotherProcessGoing) {
    struct Case {
        const char* name;
        int bType;
        const char* bCall;
        const char* bGives;
        int aType;
        const char* aCall;
    };
    ASSERT_NO_FATAL_FAILURE(startService());
    for (const Case& c : {Case{"capture vs capture", 3, "capture", "alone capture: 1 ", 3, "capture"},
                          Case{"verify vs capture", 1, "verify", "alone verify: 1 ", 3, "capture"},
                          Case{"enroll vs identify", 1, "enroll", "alone enroll: 3 ", 1, "identify"},
                          Case{"identify vs enroll", 1, "identify", "alone identify: 1 ", 1, "enroll"}}) {
        SCOPED_TRACE(c.name);
        const std::string call = c.bCall;
        // B has a record of its finger to verify or identify it by.
        std::vector<std::string> bSteps{"wait", "type=" + std::to_string(c.bType), "init"};
        if (call == "verify" || call == "identify") bSteps.push_back("enroll=0");
        bSteps.insert(bSteps.end(), {"touch=/tmp/b-ready", "alone=" + call, "exit"});
        fs::remove(outside("/tmp/b-ready"));
        const size_t b = start(bSteps);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/b-ready")); }, kHung)) << said(b);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(sensorFile(".waiting")); }, kHung)) << said(b);

        const size_t a = start({"wait", "type=" + std::to_string(c.aType), "init", std::string("alone=") + c.aCall,
                                "exit"});
        EXPECT_EQ(finish(a), 0) << said(a);
        expectSaid({"init: 0", std::string("alone ") + c.aCall + ": -1 ", "exit"}, a);

        EXPECT_TRUE(fs::exists(sensorFile(".waiting"))) << "the sensor no longer asks for B's swipe";
        passTime(20s);
        EXPECT_TRUE(swipe(0, 3)) << serviceLog();
        EXPECT_EQ(finish(b, HasFailure() ? 30s : kHung), 0) << said(b);
        expectSaid({"init: 0", c.bGives, "exit"}, b);
        if (HasFailure()) break;
    }
}

// A device set up again after tfs_clean_handles and tfs_dev_exit (the road after a service restart)
// starts clean: its first capture keeps its image, and an enrollment given up halfway before the exit
// neither leaks its swipe images (the sanitizer build's leak check fails the program) nor reaches the
// next enrollment. (The record kept its last image handle, which the next session's first image took
// over, so keeping that image destroyed it: the capture gave 1 with a 0 x 0 image.)
TEST_F(SharedSensor, DeviceSetUpAgainAfterExitStartsClean) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const size_t program = start({"wait", "type=3", "init", "capture=1", "exit", "init", "capture=2", "exit", "type=1",
                                  "init", "enroll-part=0,2", "exit", "init", "enroll=1", "verify=1,0", "exit"});
    EXPECT_EQ(finish(program), 0) << said(program);
    expectSaid({"init: 0", "capture 1: 1 (image ", "exit", "init: 0", "capture 2: 1 (image ", "exit", "init: 0",
                "enroll part 0,2: 3", "exit", "init: 0", "enroll 1: 1", "verify 1,0: 1", "exit"},
               program);
    EXPECT_EQ(said(program).find("(image 0 x 0)"), std::string::npos) << said(program);
}

// Two processes start a capture on a paired sensor at the same moment: the service holds the first's
// start until the second's has come, then runs the two in turn. The second is refused, the sensor being
// busy, while the first still waits for its person, who is then asked for the swipe and captured. (To
// word the refusal the service asked the sensor's security info, whose read of the sensor's flash on
// the stack's service thread waited 30 s for its buffers as the first capture started: the refusal
// came after 5 s, and the first capture gave -1 after 30 s without ever asking for a swipe.)
TEST_F(SharedSensor, CapturesStartedAtOnceRefuseOneAtOnceAndCaptureTheOther) {
    // A sensor secured by certificates, paired by the tool as a user pairs it.
    std::ofstream(outside(std::string(kSensors) + "/sensors")) << kSerial << " 0001 5 1\n";
    const std::string toolLog = dir_ + "/setowner.log";
    ASSERT_EQ(tovtest::pairDefaultSensor(*sandbox_, TOV_SENSOR_TOOL, TOV_SIM_USB_PRELOAD, toolLog), 0)
        << contents(toolLog);
    service_ = tovtest::startReadyService(*sandbox_, TOV_SERVICE_PROGRAM, dir_ + "/service.log", kHung,
                                          {"TOV_SIM_CALLS_MEET=12 2"});
    ASSERT_GT(service_, 0) << serviceLog();

    const size_t first = start({"wait", "type=3", "init", "alone=capture", "exit"});
    const std::string held = "call 12 of process " + std::to_string(programs_[first]) + " waits";
    ASSERT_TRUE(waitUntil([&] { return serviceLog().find(held) != std::string::npos; }, kHung))
        << said(first) << serviceLog();
    const size_t second = start({"wait", "type=3", "init", "alone=capture", "exit"});
    EXPECT_EQ(finish(second), 0) << said(second);
    expectSaid({"init: 0", "alone capture: -1 ", "exit"}, second);

    ASSERT_TRUE(waitUntil([&] { return fs::exists(sensorFile(".waiting")) || hasSaid(first, "alone capture: "); },
                          kHung))
        << said(first) << serviceLog();
    ASSERT_TRUE(fs::exists(sensorFile(".waiting"))) << said(first) << serviceLog();
    EXPECT_TRUE(swipe(2, 0)) << serviceLog();
    EXPECT_EQ(finish(first), 0) << said(first);
    expectSaid({"init: 0", "alone capture: 1 ", "exit"}, first);
}

}  // namespace
