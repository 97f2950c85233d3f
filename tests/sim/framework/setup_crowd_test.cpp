// Eight framework processes at a time set up and enroll on one service whose sensor is slow now and
// then (its descriptor reads held for 8-14 s, which holds the service thread in the open that reads
// them): set-ups time out and release their clients while their opens wait, some are given up by their
// framework (tfs_dev_exit during tfs_dev_init) and some processes are killed, at moments drawn from a
// fixed seed. After each round a process alone sets up: the service never died and serves every later
// process. (A client destroyed while its sensor's open waited was freed under the open: the service
// crashed, or its thread hung on a freed mutex and every set-up after gave -1.) Two rounds in the
// suite; TOV_KILL_TRIALS=full runs twenty, some minutes, as a soak to run under the address sanitizer
// on a busy machine.
#include "tests/sim/framework/processes.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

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
constexpr const char* kSerial = "TOV00001";
constexpr int kCrowd = 8;
// Hang guard only: a process alone is served within moments where nothing is wedged.
constexpr std::chrono::seconds kHung{TOV_TEST_LIMIT_S / 4};

int rounds() {
    const char* wanted = std::getenv("TOV_KILL_TRIALS");
    return wanted != nullptr && std::strcmp(wanted, "full") == 0 ? 20 : 2;
}

class SetUpCrowd : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("crowd");
        ASSERT_FALSE(dir_.empty());
        sandbox_ = std::make_unique<tovtest::Sandbox>(dir_ + "/tmp",
                                                      std::vector<std::string>{TOV_SOURCE_DIR, TOV_BINARY_DIR});
        ASSERT_NO_FATAL_FAILURE(tovtest::requireSandbox(*sandbox_));
        if (IsSkipped()) return;
        // A family-1 sensor without a secure variant: its captures work unpaired.
        fs::create_directories(outside(kSensors));
        std::ofstream(outside(kSensors) + "/sensors") << kSerial << " 0001 0 1 4.30\n";
        service_ = tovtest::startReadyService(*sandbox_, TOV_SERVICE_PROGRAM, dir_ + "/service.log", kHung);
        ASSERT_GT(service_, 0) << serviceLog();
    }
    void TearDown() override {
        std::remove(hold().c_str());
        for (Member& m : crowd_) end(m.pid);
        if (service_ > 0) {
            ::kill(service_, SIGTERM);
            EXPECT_EQ(tovtest::waitFor(service_, tovtest::kEndLimit), 0) << serviceLog();
        }
        sandbox_.reset();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    struct Member {
        pid_t pid = 0;
        std::string name;
        std::string giveUp;           // the framework's tfs_dev_exit once this file is there
        std::chrono::milliseconds at;  // when it is given up or killed, from the round's start
        enum { Runs, GivesUp, Killed } fate = Runs;
    };

    static void end(pid_t& process) {
        if (process <= 0) return;
        ::kill(process, SIGKILL);
        tovtest::waitFor(process, tovtest::kEndLimit);
        process = 0;
    }

    std::string outside(const std::string& path) const { return sandbox_->outside(path); }
    std::string serviceLog() const { return contents(dir_ + "/service.log"); }
    std::string output(const std::string& name) const { return contents(dir_ + "/" + name + ".log"); }
    std::string hold() const { return outside(std::string(kSensors) + "/" + kSerial + ".hold"); }

    pid_t spawnSteps(const std::vector<std::string>& steps, const std::string& name) {
        std::vector<std::string> line{TOV_STEPS_PROGRAM, kSensors, kSerial};
        line.insert(line.end(), steps.begin(), steps.end());
        return sandbox_->spawn(line, dir_ + "/" + name + ".log");
    }

    // A process alone, run to its end: its exit status (-1 for one that hung, which is killed).
    int runAlone(const std::vector<std::string>& steps, const std::string& name) {
        pid_t process = spawnSteps(steps, name);
        if (process <= 0) return -1;
        const int status = tovtest::waitFor(process, kHung);
        if (status < 0) end(process);
        return status;
    }

    // One round: the sensor slow from its start for 8-14 s, eight processes started within 2 s, each
    // given up 1-12 s into its set-up, killed 0-15 s after its start, or left to its end.
    void crowdRound(int round) {
        std::uniform_int_distribution<int> fate(0, 2), ms(0, 1000);
        const auto slowFor = std::chrono::milliseconds(8000 + 6 * ms(random_));
        crowd_.clear();
        for (int i = 0; i < kCrowd; ++i) {
            Member m;
            m.name = "round" + std::to_string(round) + "-" + std::to_string(i);
            m.giveUp = "/tmp/give-up-" + m.name;
            m.fate = static_cast<decltype(m.fate)>(fate(random_));
            m.at = std::chrono::milliseconds(m.fate == Member::GivesUp ? 1000 + 11 * ms(random_) : 15 * ms(random_));
            crowd_.push_back(m);
        }
        const auto start = std::chrono::steady_clock::now();
        std::ofstream(hold()).flush();
        for (int i = 0; i < kCrowd; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(2000 * i / kCrowd));
            Member& m = crowd_[size_t(i)];
            const std::string finger = std::to_string(1 + i);
            m.pid = spawnSteps({"wait", "type=1", "exit-when=" + m.giveUp, "init", "enroll=" + finger,
                                "verify=" + finger + ",0", "exit"},
                               m.name);
            ASSERT_GT(m.pid, 0);
        }
        // The moments in order: the sensor answering again, each give-up and each kill.
        bool held = true;
        for (;;) {
            auto next = held ? start + slowFor : std::chrono::steady_clock::time_point::max();
            Member* due = nullptr;
            for (Member& m : crowd_) {
                if (m.fate == Member::Runs || m.pid <= 0 || start + m.at >= next) continue;
                next = start + m.at;
                due = &m;
            }
            if (next == std::chrono::steady_clock::time_point::max()) break;
            std::this_thread::sleep_until(next);
            if (due == nullptr) {
                std::remove(hold().c_str());
                held = false;
            } else if (due->fate == Member::GivesUp) {
                std::ofstream(outside(due->giveUp)).flush();
                due->fate = Member::Runs;
            } else {
                end(due->pid);
            }
        }
        // The others end on their own: a set-up, an enrollment and a verification each end.
        for (Member& m : crowd_) {
            if (m.pid <= 0) continue;
            const int status = tovtest::waitFor(m.pid, kHung);
            EXPECT_GE(status, 0) << m.name << " never ended:\n" << output(m.name) << serviceLog();
            if (status < 0) end(m.pid);
            m.pid = 0;
        }
    }

    std::string dir_;
    std::unique_ptr<tovtest::Sandbox> sandbox_;
    pid_t service_ = 0;
    std::vector<Member> crowd_;
    std::mt19937 random_{20270111};
};

TEST_F(SetUpCrowd, EightProcessesSettingUpGivingUpAndKilledOnASlowServiceLeaveItServing) {
    const int count = rounds();
    for (int round = 0; round < count; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(crowdRound(round));
        ASSERT_FALSE(tovtest::ended(service_)) << serviceLog();
        // Alone, a process sets up on the service that went through it.
        const std::string name = "alone" + std::to_string(round);
        EXPECT_EQ(runAlone({"wait", "type=1", "init", "exit"}, name), 0) << output(name) << serviceLog();
        ASSERT_NE(output(name).find("init: 0\n"), std::string::npos) << output(name) << serviceLog();
    }
    std::printf("%d rounds of %d processes\n", count, kCrowd);
    // The last one walks the whole road.
    EXPECT_EQ(runAlone({"wait", "type=1", "init", "enroll=5", "verify=5,0", "exit"}, "last"), 0)
        << output("last") << serviceLog();
    EXPECT_NE(output("last").find("enroll 5: 1\n"), std::string::npos) << output("last");
    EXPECT_NE(output("last").find("verify 5,0: 1\n"), std::string::npos) << output("last");
}

}  // namespace
