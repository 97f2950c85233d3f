// tfs_dev_exit from another thread while a call of the framework waits for a swipe: a C program linked
// with libtovkit.so and the service process, in a sandbox where they meet at the fixed names.
#include "tests/sim/framework/processes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
// How long a framework program may run before it counts as hung: the test's own limit less the
// time to report it.
constexpr std::chrono::seconds kHung{TOV_TEST_LIMIT_S - 20};

class DeviceExit : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tovexitXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        sandbox_ = std::make_unique<tovtest::Sandbox>(dir_ + "/tmp",
                                                      std::vector<std::string>{TOV_SOURCE_DIR, TOV_BINARY_DIR});
        ASSERT_TRUE(sandbox_->ready()) << "no mount and IPC namespaces to be had";
        fs::create_directories(sandbox_->outside(kSensors));
        std::ofstream(sandbox_->outside(std::string(kSensors) + "/sensors")) << "TOV00001 0001 0 1 4.30\n";
        const std::string log = dir_ + "/service.log";
        service_ = sandbox_->spawn({TOV_SERVICE_PROGRAM}, log);
        ASSERT_GT(service_, 0);
        const std::string ready = sandbox_->outside("/tmp/tcsSemKey_ServiceReady");
        const auto end = std::chrono::steady_clock::now() + kHung;
        while (!fs::exists(ready) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(ready)) << contents(log);
    }
    void TearDown() override {
        stop(program_);
        stop(service_);
        sandbox_.reset();
        fs::remove_all(dir_);
    }

    static void stop(pid_t& process) {
        if (process <= 0) return;
        kill(process, SIGTERM);
        if (tovtest::waitFor(process, tovtest::kEndLimit) < 0) {
            kill(process, SIGKILL);
            tovtest::waitFor(process, tovtest::kEndLimit);
        }
        process = 0;
    }

    // Runs the framework program's steps to their end: its exit status, 128 when a signal ended it.
    int run(const std::vector<std::string>& steps) {
        std::vector<std::string> arguments{TOV_STEPS_PROGRAM, kSensors, "TOV00001"};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        program_ = sandbox_->spawn(arguments, dir_ + "/steps.log");
        const int status = tovtest::waitFor(program_, kHung);
        if (status < 0) stop(program_);
        program_ = 0;
        return status;
    }
    std::string said() const { return contents(dir_ + "/steps.log"); }

    std::string dir_;
    std::unique_ptr<tovtest::Sandbox> sandbox_;
    pid_t service_ = 0;
    pid_t program_ = 0;
};

// Each waiting call is ended with -1 and the device is released under it without a crash; the
// device is set up again afterwards and works (a swipe-less call ends the same way). The sanitizer
// builds' checks end the program with an error when freed memory is used or anything leaked.
TEST_F(DeviceExit, ExitFromAnotherThreadEndsTheWaitingCallWithMinusOne) {
    struct Road {
        const char* type;
        std::vector<const char*> calls;
    };
    for (const Road& road : {Road{"type=1", {"verify", "enroll", "identify"}}, Road{"type=3", {"capture"}}}) {
        std::vector<std::string> steps{"wait", road.type};
        for (const char* call : road.calls) {
            steps.push_back("init");
            steps.push_back(std::string("exit-while=") + call);
        }
        steps.push_back("init");
        steps.push_back("exit");
        SCOPED_TRACE(road.type);
        ASSERT_EQ(run(steps), 0) << said();
        const std::string text = said();
        for (const char* call : road.calls) {
            EXPECT_NE(text.find(std::string("exit while ") + call + ": -1 (asked)"), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("init: -1"), std::string::npos) << text;
    }
}

}  // namespace
