// tfs_dev_exit while the service is stopped (SIGSTOP): a C program linked with libtovkit.so and the
// service process, in a sandbox where they meet at the fixed names.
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
constexpr std::chrono::seconds kHung{TOV_TEST_LIMIT_S - 20};

class ServiceStopped : public ::testing::TestWithParam<tovtest::ServiceMode> {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("stop");
        ASSERT_FALSE(dir_.empty());
        sandbox_ = std::make_unique<tovtest::Sandbox>(dir_ + "/tmp",
                                                      std::vector<std::string>{TOV_SOURCE_DIR, TOV_BINARY_DIR});
        ASSERT_TRUE(sandbox_->ready()) << "no mount and IPC namespaces to be had";
        fs::create_directories(sandbox_->outside(kSensors));
        std::ofstream(sandbox_->outside(std::string(kSensors) + "/sensors")) << "TOV00001 0001 0 1 4.30\n";
        std::vector<std::string> line{"/usr/bin/env"};
        for (const std::string& assignment : tovtest::serviceModeEnvironment(GetParam())) line.push_back(assignment);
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

INSTANTIATE_TEST_SUITE_P(Modes, ServiceStopped, ::testing::ValuesIn(tovtest::kServiceModes),
                         [](const auto& info) { return tovtest::serviceModeName(info.param); });

}  // namespace
