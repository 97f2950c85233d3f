// Framework processes killed early in their operations on the paired default sensor, whose commands
// travel in a secure session: the service's clean-up of a dead process's call cancels commands on
// their way to the sensor (a capture being set up, a finger poll), and the session stays in step with
// the sensor. The sensor is never removed, and every next process is served on it. The kills fall
// 0-2 s into each operation, at moments drawn from a fixed seed: the long count (forty kills on the
// enrollment road, twenty on each of the others) in the normal build, a part of it under the sanitizers,
// whose processes are several times slower; TOV_KILL_TRIALS=full or =part chooses.
#include "tests/sim/framework/processes.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovtest::contents;
using tovtest::waitUntil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSensors = "/tmp/tov-sim-usb";
constexpr const char* kSerial = "SIM00001";
// Hang guard only: a process is served, and an operation begins, within moments where nothing is wedged.
constexpr std::chrono::seconds kHung{TOV_TEST_LIMIT_S / 4};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kFullByDefault = false;
#else
constexpr bool kFullByDefault = true;
#endif

// Kills of one road: the long count or a part of it (TOV_KILL_TRIALS, else the build's default).
int trials(int full, int part) {
    const char* wanted = std::getenv("TOV_KILL_TRIALS");
    if (wanted != nullptr && std::strcmp(wanted, "full") == 0) return full;
    if (wanted != nullptr && std::strcmp(wanted, "part") == 0) return part;
    return kFullByDefault ? full : part;
}

// How many times the service said it lost the sensor.
size_t removals(const std::string& log) {
    size_t count = 0;
    for (size_t at = log.find(" removed ("); at != std::string::npos; at = log.find(" removed (", at + 1)) ++count;
    return count;
}

class PairedSensorKills : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("kill");
        ASSERT_FALSE(dir_.empty());
        sandbox_ = std::make_unique<tovtest::Sandbox>(dir_ + "/tmp",
                                                      std::vector<std::string>{TOV_SOURCE_DIR, TOV_BINARY_DIR});
        ASSERT_NO_FATAL_FAILURE(tovtest::requireSandbox(*sandbox_));
        if (IsSkipped()) return;
        const std::string toolLog = dir_ + "/setowner.log";
        ASSERT_EQ(tovtest::pairDefaultSensor(*sandbox_, TOV_SENSOR_TOOL, TOV_SIM_USB_PRELOAD, toolLog), 0)
            << contents(toolLog);
    }
    void TearDown() override {
        feeder_.stop();
        kill(child_);
        kill(service_);
        sandbox_.reset();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    static void kill(pid_t& process) {
        if (process <= 0) return;
        ::kill(process, SIGKILL);
        tovtest::waitFor(process, tovtest::kEndLimit);
        process = 0;
    }

    std::string outside(const std::string& path) const { return sandbox_->outside(path); }
    std::string serviceLog() const { return contents(dir_ + "/service.log"); }
    std::string output(const std::string& name) const { return contents(dir_ + "/" + name + ".log"); }

    // The service over the sandbox's default sensor folder and settings file (where the tool left the
    // host keys), with its pipes and key files at the names given (the defaults without).
    void startService(const std::vector<std::string>& names = {}) {
        std::vector<std::string> line{TOV_SERVICE_PROGRAM};
        line.insert(line.end(), names.begin(), names.end());
        const std::string prefix = names.size() > 1 ? names[1] : std::string("/tmp/tcsSemKey_");
        const std::string ready = outside(prefix + "ServiceReady");
        service_ = sandbox_->spawn(line, dir_ + "/service.log");
        ASSERT_GT(service_, 0);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(ready); }, kHung)) << serviceLog();
    }
    void stopService() {
        ::kill(service_, SIGTERM);
        EXPECT_EQ(tovtest::waitFor(service_, tovtest::kEndLimit), 0) << serviceLog();
        service_ = 0;
    }

    // Waits until the program's output holds the text, or the program ended; whether it holds it.
    bool awaitOutput(const std::string& name, const std::string& text) {
        waitUntil([&] { return output(name).find(text) != std::string::npos || tovtest::ended(child_); }, kHung);
        return output(name).find(text) != std::string::npos;
    }

    // Kills the running program at a moment of the seed 0-2 s from now, and reaps it.
    void killWithin2s() {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2000)(random_)));
        kill(child_);
        feeder_.stop();
    }

    // A process of the extended flows' client (ServiceLifecycleChild.Flow, this binary), its pipes and
    // key files at the sandbox's "/tmp/" and "/tmp/k_", its database in the sandbox's /tmp.
    void spawnClient(const std::string& flow, const std::string& name, int firstUser) {
        setenv("TOV_LIFECYCLE_FLOW", flow.c_str(), 1);
        setenv("TOV_LIFECYCLE_DIR", "/tmp", 1);
        setenv("TOV_LIFECYCLE_USER", std::to_string(firstUser).c_str(), 1);
        child_ = sandbox_->spawn({"/proc/self/exe", "--gtest_filter=ServiceLifecycleChild.Flow"},
                                 dir_ + "/" + name + ".log");
        unsetenv("TOV_LIFECYCLE_FLOW");
        ASSERT_GT(child_, 0);
    }

    // The service for the extended flows' clients, and "seed" enrolled there by swipes of finger 0.
    void startAndSeed() {
        ASSERT_NO_FATAL_FAILURE(startService({"/tmp/", "/tmp/k_"}));
        ASSERT_NO_FATAL_FAILURE(spawnClient("seed", "seed", 0));
        feeder_.feed(outside(kSensors), kSerial, 0);
        EXPECT_EQ(tovtest::waitFor(child_, kHung), 0) << output("seed") << serviceLog();
        child_ = 0;
        feeder_.stop();
        ASSERT_NE(output("seed").find("enroll seed 0"), std::string::npos) << output("seed") << serviceLog();
    }

    // A process is served, and its capture verifies the seed's finger.
    void verifySeed(const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(spawnClient("verify", name, 0));
        ASSERT_TRUE(awaitOutput(name, "served\n")) << output(name) << serviceLog();
        feeder_.feed(outside(kSensors), kSerial, 0);
        EXPECT_TRUE(awaitOutput(name, "verify 0\n")) << output(name) << serviceLog();
        kill(child_);
        feeder_.stop();
    }

    // The framework program with its steps (its person swipes at each ask).
    void spawnSteps(const std::vector<std::string>& steps, const std::string& name) {
        std::vector<std::string> line{TOV_STEPS_PROGRAM, kSensors, kSerial};
        line.insert(line.end(), steps.begin(), steps.end());
        child_ = sandbox_->spawn(line, dir_ + "/" + name + ".log");
        ASSERT_GT(child_, 0);
    }

    std::string dir_;
    std::unique_ptr<tovtest::Sandbox> sandbox_;
    pid_t service_ = 0;
    pid_t child_ = 0;
    tovtest::SwipeFeeder feeder_;
    std::mt19937 random_{20261213};
};

// The extended flows' road: "seed" enrolled, then processes that enroll, verify, identify and capture
// again and again, each killed 0-2 s after its operation began (swipes given at every ask meanwhile,
// so that a kill may fall in the set-up of a capture, in a capture, or between two). Each next process
// is served, the last one verifies the seed's finger, and the service never lost the sensor.
TEST_F(PairedSensorKills, ExtendedFlowsKilledEarlyKeepTheSensorsSecureSession) {
    ASSERT_NO_FATAL_FAILURE(startAndSeed());

    struct Road {
        const char* flow;
        int kills;
    };
    auto slowest = std::chrono::steady_clock::duration::zero();
    int trial = 0;
    for (const Road& road : {Road{"enroll", trials(40, 12)}, Road{"verify", trials(20, 4)},
                             Road{"identify", trials(20, 4)}, Road{"capture", trials(20, 4)}}) {
        for (int kill = 0; kill < road.kills; ++kill, ++trial) {
            const std::string name = road.flow + std::to_string(kill);
            SCOPED_TRACE(name);
            const int firstUser = 1 + 10 * trial;
            const auto spawned = std::chrono::steady_clock::now();
            ASSERT_NO_FATAL_FAILURE(spawnClient(road.flow, name, firstUser));
            ASSERT_TRUE(awaitOutput(name, "served\n")) << output(name) << serviceLog();
            slowest = std::max(slowest, std::chrono::steady_clock::now() - spawned);
            feeder_.feed(outside(kSensors), kSerial, std::string(road.flow) == "enroll" ? firstUser : 0);
            ASSERT_TRUE(awaitOutput(name, "begin ")) << output(name) << serviceLog();
            killWithin2s();
            ASSERT_EQ(removals(serviceLog()), 0u) << "the sensor was lost after the kill of " << name << ":\n"
                                                  << serviceLog();
        }
    }
    std::printf("%d processes killed; the slowest to be served took %.1f s\n", trial,
                std::chrono::duration<double>(slowest).count());
    // The next process's capture is served and the session carries it: the seed's finger verifies.
    ASSERT_NO_FATAL_FAILURE(verifySeed("last"));
    EXPECT_EQ(removals(serviceLog()), 0u) << serviceLog();
    stopService();
}

// A sensor whose secure session breaks (a brown-out: the sensor forgets the session and stays on the
// bus) is found out by the next command of a process's capture, which fails; the service reports the
// sensor removed, and without anybody replugging it the sensor is reset, comes back and is set up
// again: the next process is served, and its capture verifies the seed's finger in a new session.
TEST_F(PairedSensorKills, SensorWhoseSessionBrokeComesBackByItselfAndServesTheNextProcess) {
    ASSERT_NO_FATAL_FAILURE(startAndSeed());

    const std::string brownOut = outside(std::string(kSensors) + "/" + kSerial + ".brownout");
    std::ofstream(brownOut).flush();
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(brownOut); }, kHung)) << serviceLog();
    ASSERT_NO_FATAL_FAILURE(spawnClient("verify", "broken", 1));
    ASSERT_TRUE(awaitOutput("broken", "begin ")) << output("broken") << serviceLog();
    ASSERT_TRUE(waitUntil([&] { return removals(serviceLog()) == 1; }, kHung)) << serviceLog();
    kill(child_);
    ASSERT_NO_FATAL_FAILURE(verifySeed("next"));
    EXPECT_EQ(removals(serviceLog()), 1u) << serviceLog();
    stopService();
}

// The framework's road (libtovkit): programs killed 0-2 s into an enrollment, or into the
// verification that follows one, each next program's set-up finds the sensor ready, and the last one
// enrolls and verifies to its end.
TEST_F(PairedSensorKills, FrameworkRoadKilledEarlyKeepsTheSensorsSecureSession) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::vector<std::string> open = {"wait", "type=1", "init"};
    auto slowest = std::chrono::steady_clock::duration::zero();
    int trial = 0;
    for (const bool verifying : {false, true}) {
        for (int kill = 0; kill < trials(20, 4); ++kill, ++trial) {
            const std::string name = (verifying ? "verify" : "enroll") + std::to_string(kill);
            SCOPED_TRACE(name);
            const std::string finger = std::to_string(1 + trial % 9);
            std::vector<std::string> steps = open;
            steps.push_back("enroll=" + finger);
            if (verifying) steps.push_back("verify=" + finger + ",0");
            const auto spawned = std::chrono::steady_clock::now();
            ASSERT_NO_FATAL_FAILURE(spawnSteps(steps, name));
            ASSERT_TRUE(awaitOutput(name, "init: 0\n")) << output(name) << serviceLog();
            slowest = std::max(slowest, std::chrono::steady_clock::now() - spawned);
            if (verifying) {
                ASSERT_TRUE(awaitOutput(name, "enroll " + finger + ": 1\n")) << output(name) << serviceLog();
            }
            killWithin2s();
            ASSERT_EQ(removals(serviceLog()), 0u) << "the sensor was lost after the kill of " << name << ":\n"
                                                  << serviceLog();
        }
    }
    std::printf("%d programs killed; the slowest to set up took %.1f s\n", trial,
                std::chrono::duration<double>(slowest).count());
    ASSERT_NO_FATAL_FAILURE(spawnSteps({"wait", "type=1", "init", "enroll=5", "verify=5,0", "exit"}, "last"));
    EXPECT_EQ(tovtest::waitFor(child_, kHung), 0) << output("last") << serviceLog();
    child_ = 0;
    const std::string last = output("last");
    EXPECT_NE(last.find("enroll 5: 1\n"), std::string::npos) << last;
    EXPECT_NE(last.find("verify 5,0: 1\n"), std::string::npos) << last;
    EXPECT_EQ(removals(serviceLog()), 0u) << serviceLog();
    stopService();
}

}  // namespace
