// A framework's road as its driver meets it: a C program linked with libtovkit.so and the service
// process, both in a sandbox where they meet at the fixed names ("/tmp/", "/tmp/tcsSemKey_", the
// default sensor folder): the service stopped and started again under an initialised device, a
// second initialisation, record lengths, fingers presented to the virtual sensor, the default sensor
// after the tool paired it, and captures in a row.
#include "sim/framework/test_clock.h"
#include "tests/sim/framework/processes.h"
#include "tests/shell.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovtest::contents;
using tovtest::preloaded;
using tovtest::waitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSensors = "/tmp/tov-sim-usb";
const std::string kClock = std::string(kSensors) + "/clock";
// How long a framework program may run before it counts as hung: the test's own limit less the
// time to report it. A road's time depends on the build (a coverage build renders each new
// synthetic finger in seconds), which no wait of a test may race.
constexpr std::chrono::seconds kHung{TOV_TEST_LIMIT_S - 20};

class FrameworkRoad : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("fw");
        ASSERT_FALSE(dir_.empty());
        sandbox_ = std::make_unique<tovtest::Sandbox>(dir_ + "/tmp",
                                                      std::vector<std::string>{TOV_SOURCE_DIR, TOV_BINARY_DIR});
        ASSERT_NO_FATAL_FAILURE(tovtest::requireSandbox(*sandbox_));
        if (IsSkipped()) return;
    }
    void TearDown() override {
        for (pid_t& program : programs_) stop(program, SIGKILL);
        stopService();
        sandbox_.reset();
        fs::remove_all(dir_);
    }

    // A path inside the sandbox, as the test sees it.
    std::string outside(const std::string& path) const { return sandbox_->outside(path); }

    // The sensors the service lists (none: it lists the default one).
    void listSensors(const std::string& lines) {
        fs::create_directories(outside(kSensors));
        std::ofstream(outside(std::string(kSensors) + "/sensors")) << lines;
    }

    // On the test clock (useTestClock first) the service keeps the real time but for the wall clock's
    // steps.
    void startService(bool onTheTestClock = false) {
        const std::string log = dir_ + "/service" + std::to_string(++services_) + ".log";
        const std::string ready = outside("/tmp/tcsSemKey_ServiceReady");
        // A killed service leaves its ready file: the test waits for the new one's.
        fs::remove(ready);
        std::vector<std::string> program{TOV_SERVICE_PROGRAM};
        if (!tovtest::serviceModeEnvironment(mode_).empty()) {
            program = tovtest::serviceModeEnvironment(mode_);
            program.insert(program.begin(), "/usr/bin/env");
            program.push_back(TOV_SERVICE_PROGRAM);
        }
        if (onTheTestClock) {
            program.insert(program.begin(), std::string("TOV_SIM_CLOCK=") + kClock);
            program = preloaded(TOV_SIM_CLOCK_PRELOAD, program);
        }
        service_ = sandbox_->spawn(program, log);
        ASSERT_GT(service_, 0);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(ready); }, kHung)) << contents(log);
    }

    int stopService(int signal = SIGTERM) {
        const int status = stop(service_, signal);
        service_ = 0;
        return status;
    }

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

    // From here on the framework programs run on a test clock that runs at real pace but stands
    // from the ask of each call of a late person to its end but for the person's moves, so that
    // the library's limits count the person's time and not how long the machine takes to render a
    // swipe or to see each step. The service keeps the real time: its waits are the sensor's work, and seen by commands
    // still out, a person's step of seconds timed them out (on the paired sensor the late reply to
    // one then broke its secure session, and the stack took it for a malfunction and removed it).
    void useTestClock() {
        fs::create_directories(outside(kSensors));
        ASSERT_EQ(testClockMake(outside(kClock).c_str()), 0);
        testClock_ = true;
    }
    std::vector<std::string> clocked(const std::vector<std::string>& arguments) const {
        if (!testClock_) return arguments;
        std::vector<std::string> line{std::string("TOV_SIM_CLOCK=") + kClock, "TOV_SIM_CLOCK_PACED=1"};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return preloaded(TOV_SIM_CLOCK_PRELOAD, line);
    }

    // The sensor paired by the tool, as a user runs it on the virtual sensor: the bus preloaded, in
    // the same folders (with no service running: each runs the sensor).
    void pairSensor() {
        const std::string toolLog = dir_ + "/setowner.log";
        ASSERT_EQ(tovtest::pairDefaultSensor(*sandbox_, TOV_SENSOR_TOOL, TOV_SIM_USB_PRELOAD, toolLog), 0)
            << contents(toolLog);
    }

    std::string serviceLog() const { return contents(dir_ + "/service" + std::to_string(services_) + ".log"); }

    // The framework program with its steps; its output is read with said().
    pid_t start(const std::vector<std::string>& steps, const std::string& serial = "TOV00001") {
        std::vector<std::string> arguments{TOV_STEPS_PROGRAM, kSensors, serial};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        const std::string log = dir_ + "/steps" + std::to_string(programs_.size()) + ".log";
        programs_.push_back(sandbox_->spawn(clocked(arguments), log));
        return programs_.back();
    }
    std::string said(size_t program = 0) const { return contents(dir_ + "/steps" + std::to_string(program) + ".log"); }

    // Runs the steps to their end: the exit status (-1 when they did not end in time).
    int run(const std::vector<std::string>& steps, const std::string& serial = "TOV00001",
            std::chrono::seconds limit = kHung) {
        start(steps, serial);
        return finish(programs_.size() - 1, limit);
    }
    int finish(size_t program, std::chrono::seconds limit = kHung) {
        const int status = tovtest::waitFor(programs_[program], limit);
        if (status < 0) stop(programs_[program], SIGKILL);
        programs_[program] = 0;
        return status;
    }

    // Lines that begin so, in this order, among the program's output.
    void expectSaid(const std::vector<std::string>& lines, size_t program = 0) const {
        const std::string text = "\n" + said(program);
        size_t at = 0;
        for (const std::string& line : lines) {
            const size_t found = text.find("\n" + line, at);
            EXPECT_NE(found, std::string::npos) << "\"" << line << "\" (in order) in:\n" << text;
            if (found != std::string::npos) at = found + line.size();
        }
    }

    std::string dir_;
    std::unique_ptr<tovtest::Sandbox> sandbox_;
    pid_t service_ = 0;
    int services_ = 0;
    std::vector<pid_t> programs_;
    bool testClock_ = false;
    tovtest::ServiceMode mode_ = tovtest::ServiceMode::Full;
};

const std::vector<std::string> kOpen = {"wait", "type=1", "init"};

std::vector<std::string> steps(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The road's tests that run against both modes of the service.
class FrameworkRoadModes : public FrameworkRoad, public ::testing::WithParamInterface<tovtest::ServiceMode> {
protected:
    void SetUp() override {
        mode_ = GetParam();
        FrameworkRoad::SetUp();
    }
};

// A service stopped in order (or killed) under an initialised device: exit, wait and init again
// reach the new service, and the device enrolls and verifies there.
TEST_P(FrameworkRoadModes, DeviceStartsAgainOnANewServiceAfterTheOldOneStoppedOrWasKilled) {
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        listSensors("TOV00001 0001 0 1 4.30\n");
        startService();
        fs::remove(outside("/tmp/enrolled"));
        fs::remove(outside("/tmp/restarted"));
        const size_t program = programs_.size();
        start(steps(kOpen, {"enroll=0", "touch=/tmp/enrolled", "await=/tmp/restarted", "exit", "wait", "init",
                            "enroll=1", "verify=1,1", "exit"}));
        ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/enrolled")); }, tovtest::kHangLimit))
            << said(program);
        stopService(signal);
        startService();
        std::ofstream(outside("/tmp/restarted")).flush();
        EXPECT_EQ(finish(program), 0) << said(program);
        expectSaid({"init: 0", "enroll 0: 1", "await: ok", "exit", "wait: 0", "init: 0", "enroll 1: 1",
                    "verify 1,1: 1", "exit"},
                   program);
        stopService();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FrameworkRoadModes, ::testing::ValuesIn(tovtest::kServiceModes),
                         [](const auto& info) { return tovtest::serviceModeName(info.param); });

// A second tfs_dev_init on an initialised device is refused and leaves the device as it was, working
// (the sanitizer build's leak check ends the program with an error when anything leaked).
TEST_F(FrameworkRoad, SecondInitIsRefusedAndTheDeviceGoesOnWorking) {
    listSensors("TOV00001 0001 0 1 4.30\n");
    startService();
    EXPECT_EQ(run(steps(kOpen, {"init", "enroll=0", "verify=0,0", "exit", "init", "exit"})), 0) << said();
    expectSaid({"init: 0", "init: -1", "enroll 0: 1", "verify 0,0: 1", "exit", "init: 0", "exit"});
}

// Record lengths a stored print cannot have, a count beyond the ten an identification compares,
// and a record whose header disagrees with its length: refused at once, with no swipe asked for.
TEST_F(FrameworkRoad, RecordLengthsAreCheckedBeforeAnythingIsRead) {
    listSensors("TOV00001 0001 0 1 4.30\n");
    startService();
    EXPECT_EQ(run(steps(kOpen, {"enroll=0", "verify-length=max", "verify-length=-5", "verify-length=53",
                                "verify-length=40000", "identify-length=max", "identify-length=0",
                                "identify-count=11", "verify=0,0", "garble=0", "verify=0,0", "exit"})),
              0)
        << said();
    expectSaid({"enroll 0: 1", "verify length max: -1", "verify length -5: -1", "verify length 53: -1",
                "verify length 40000: -1", "identify length max: -1", "identify length 0: -1",
                "identify count 11: -1", "verify 0,0: 1", "garble 0", "verify 0,0: -1"});
}

// The framework program that loads libtovkit.so with dlopen (make demo's third road): alice, bob
// and carol enroll by swipes, alice's finger verifies and another does not, carol is identified
// among the three; a capturing device reads three images back. The service leaves nothing behind.
TEST_F(FrameworkRoad, FrameworkProgramWalksItsRoadsAndTheServiceLeavesNothingBehind) {
    listSensors("TOV00001 0001 0 1 4.30\n");
    startService();
    struct Road {
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
    };
    for (const Road& road : {Road{{TOV_TOVKIT_LIBRARY, kSensors, "TOV00001"},
                                  {"tfs_wait_for_service: 0", "tfs_dev_init: 0", "  swipe 1: more swipes\n",
                                   "  swipe 2: more swipes\n", "  swipe 3: success (image ", "enroll alice: ENROLLED",
                                   "verify alice with her own finger: MATCH",
                                   "verify alice with another finger: NO MATCH", "identify among 3 users: carol",
                                   "tfs_dev_exit: device released"}},
                             Road{{"--capture-only", TOV_TOVKIT_LIBRARY, kSensors, "TOV00001"},
                                  {"tfs_dev_init: 0", "  swipe of synthetic finger 2: success (image "}}}) {
        std::vector<std::string> arguments{TOV_FRAMEWORK_PROGRAM};
        arguments.insert(arguments.end(), road.arguments.begin(), road.arguments.end());
        const std::string log = dir_ + "/steps" + std::to_string(programs_.size()) + ".log";
        programs_.push_back(sandbox_->spawn(arguments, log));
        EXPECT_EQ(finish(programs_.size() - 1), 0) << said(programs_.size() - 1);
        expectSaid(road.lines, programs_.size() - 1);
    }
    EXPECT_EQ(stopService(), 0);
    // Ready file, FIFOs, key files of the segments, semaphores and events: all gone. The mount points
    // of a checkout kept in /tmp are the sandbox's own.
    std::vector<std::string> left;
    std::vector<std::string> own = sandbox_->keptNames();
    own.insert(own.end(), {"tov-sim-usb", "TovanticPersistentData"});
    for (const auto& entry : fs::directory_iterator(outside("/tmp"))) {
        const std::string name = entry.path().filename();
        if (std::find(own.begin(), own.end(), name) == own.end()) left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

// The person at the virtual sensor: a finger presented while no capture asks is forgotten, and the
// next presentation is not held up by it; a file that names no finger is refused and left where it
// is; each with a line in the service's log. A finger presented to one of two sensors is swiped over
// that one while the group's capture asks both.
TEST_F(FrameworkRoad, FingersAreSwipedOnlyWhileACaptureAsksAndBadSwipeFilesAreRefused) {
    // No finger rests on TOV00001, so its capture waits while TOV00002's is swiped.
    listSensors("TOV00001 0001 0 1 4.30 0\nTOV00002 0001 0 1 4.30\n");
    startService();
    const std::string swipe = outside(std::string(kSensors) + "/TOV00002.swipe");
    std::ofstream(swipe) << "3 0\n";
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(swipe); }, tovtest::kHangLimit));
    EXPECT_NE(serviceLog().find("virtual sensor TOV00002: no capture asks for a swipe: finger 3"), std::string::npos)
        << serviceLog();

    auto refusals = [&] {
        const std::string log = serviceLog();
        size_t count = 0;
        for (size_t at = log.find("refused"); at != std::string::npos; at = log.find("refused", at + 1)) ++count;
        return count;
    };
    size_t refused = 0;
    for (const char* bad : {"-1 0\n", "abc\n", "", "2 0 7\n", "2 x\n"}) {
        SCOPED_TRACE(bad);
        std::ofstream(swipe) << bad;
        ASSERT_TRUE(waitUntil([&] { return refusals() > refused; }, tovtest::kHangLimit)) << serviceLog();
        refused = refusals();
        EXPECT_TRUE(fs::exists(swipe));
        fs::remove(swipe);
        // Gone before the next one is written, so that each is a file of its own.
        std::this_thread::sleep_for(50ms);
    }
    // A person slow to write the file: it is read once it holds a finger. (Taken for one that names
    // none while it was empty, it was removed and the capture waited without end.)
    EXPECT_EQ(run({"wait", "type=3", "init", "capture=1", "slow-capture=2", "exit"}, "TOV00002"), 0) << said();
    expectSaid({"init: 0", "capture 1: 1", "slow capture 2: 1"});
}

// Captures in a row through the service, each swiped when it asks: none loses its swipe. (A
// watcher that took a swipe file caught between its making and its writing for one naming no finger
// removed it, and the capture then waited its 60 s.)
TEST_F(FrameworkRoad, CapturesInARowLoseNoSwipe) {
    listSensors("TOV00001 0001 0 1 4.30\n");
    startService();
    EXPECT_EQ(run(steps(kOpen, {"enroll-many=10", "exit"})), 0) << said();
    expectSaid({"init: 0", "enroll-many 10: enrolled 10, "});
    EXPECT_NE(said().find(", lost 0, "), std::string::npos) << said();
}

// The default sensor (nothing listed: SIM00001, a 4.40 secured by certificates) in the default
// folder, as a user meets it. Unpaired it comes up without a secure session, and with it without
// the module that the stack reads the images by: each capture is refused at once, so a framework's
// enrollment gives -1 without asking for a swipe, not after its 60 s wait. Once the tool has paired
// it in the same folder, with the same settings file, the service opens its secure link and the
// framework program walks its road there: enroll, verify (match and no match), identify. (The paired
// sensor sent its swipes plain while the host, which asks a sensor in a secure session for encrypted
// data, decrypted them into noise; the enrollment then waited until it was killed.)
TEST_F(FrameworkRoad, DefaultSensorRefusesCapturesUnpairedAndWalksTheRoadOnceTheToolPairedIt) {
    startService();
    EXPECT_EQ(run(steps(kOpen, {"once=enroll,0", "once=verify,0", "once=identify,0", "exit", "type=3", "init",
                                "once=capture,0", "exit"}),
                  "SIM00001"),
              0)
        << said();
    expectSaid({"init: 0", "once enroll,0: -1 (asked 0, ", "once verify,0: -1 (asked 0, ",
                "once identify,0: -1 (asked 0, ", "exit", "init: 0", "once capture,0: -1 (asked 0, ", "exit"});
    // Refused, not given up on: the library waits 60 s for a swipe that never comes.
    const std::string unpaired = said();
    for (size_t at = unpaired.find("(asked 0, "); at != std::string::npos; at = unpaired.find("(asked 0, ", at + 1)) {
        EXPECT_LT(std::atof(unpaired.c_str() + at + 10), 30.0) << unpaired;
    }
    stopService();

    ASSERT_NO_FATAL_FAILURE(pairSensor());

    startService();
    const std::string log = dir_ + "/steps" + std::to_string(programs_.size()) + ".log";
    programs_.push_back(sandbox_->spawn({TOV_FRAMEWORK_PROGRAM, TOV_TOVKIT_LIBRARY, kSensors, "SIM00001"}, log));
    EXPECT_EQ(finish(programs_.size() - 1), 0) << said(programs_.size() - 1) << serviceLog();
    expectSaid({"tfs_dev_init: 0", "enroll alice: ENROLLED", "verify alice with her own finger: MATCH",
                "verify alice with another finger: NO MATCH", "enroll bob: ENROLLED", "enroll carol: ENROLLED",
                "identify among 3 users: carol", "tfs_dev_exit: device released"},
               programs_.size() - 1);
}

// The wall clock set while each call waits for its person on the default sensor, paired: 1 ms back,
// then an hour on, as a date command or a time service sets a machine's clock, in the framework
// program and the service alike. The calls, the captures and the commands they send to the sensor
// run their true time: every call takes its swipe, in seconds on the clock the waits read, and the
// sensor stays usable for the next. (Waits measured on the wall clock took 1 ms back for 49.7 days
// gone: the call gave -1 at once, and a command out to the sensor timed out, whose late reply broke
// the secure session, so the stack dropped the sensor.)
TEST_F(FrameworkRoad, SettingTheWallClockEndsNoWaitAndThePairedSensorStaysUsable) {
    ASSERT_NO_FATAL_FAILURE(pairSensor());
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    startService(true);
    const int status = run(steps(kOpen, {"wall=-1,3600000", "once=enroll,4", "once=verify,4", "once=identify,4", "exit",
                                         "type=3", "init", "once=capture,4", "exit"}),
                           "SIM00001");
    EXPECT_EQ(status, 0) << said() << serviceLog();
    expectSaid({"init: 0", "wall: -1,3600000", "once enroll,4: 1 (asked 3, ", "once verify,4: 1 (asked 1, ",
                "once identify,4: 1 (asked 1, ", "exit", "init: 0", "once capture,4: 1 (asked 1, ", "exit"});
    const std::string text = said();
    const std::string onTheClock = " s on the clock)";
    for (size_t at = text.find(onTheClock); at != std::string::npos; at = text.find(onTheClock, at + 1)) {
        EXPECT_LT(std::atof(text.c_str() + text.rfind(", ", at) + 2), 60.0) << text;
    }
    EXPECT_EQ(text.find(" unplugged"), std::string::npos) << text << serviceLog();
}

// A user enrolled by swipes of one synthetic finger, then verified by a swipe of each of a hundred
// other fingers: the user's own finger matches and none of the others is taken for it.
TEST_F(FrameworkRoad, HundredOtherFingersAreNotTakenForTheEnrolledUser) {
#if defined(__SANITIZE_ADDRESS__)
    // The normal build counts the hundred; under the address sanitizer, where this road is about
    // memory and takes minutes, a fifth of them walk it.
    constexpr int kImpostors = 20;
#else
    constexpr int kImpostors = 100;
#endif
    listSensors("TOV00001 0001 0 1 4.30\n");
    startService();
    std::vector<std::string> tail{"enroll=0", "verify=0,0"};
    for (int finger = 1; finger <= kImpostors; ++finger) tail.push_back("verify=" + std::to_string(finger) + ",0");
    tail.push_back("exit");
    // Its own limit, as ctest gives it, less the time to report it.
    ASSERT_EQ(run(steps(kOpen, tail), "TOV00001", std::chrono::seconds(TOV_HUNDRED_FINGERS_LIMIT_S - 20)), 0) << said();
    expectSaid({"init: 0", "enroll 0: 1", "verify 0,0: 1"});
    const std::string text = said();
    std::vector<std::string> taken, unread;
    for (int finger = 1; finger <= kImpostors; ++finger) {
        const std::string line = "\nverify " + std::to_string(finger) + ",0: ";
        const size_t at = text.find(line);
        const std::string result = at == std::string::npos ? "" : text.substr(at + line.size(), 2);
        if (result == "1\n") taken.push_back(std::to_string(finger));
        if (result != "0\n" && result != "1\n") unread.push_back(std::to_string(finger) + " (" + result + ")");
    }
    EXPECT_EQ(taken, std::vector<std::string>{});
    EXPECT_EQ(unread, std::vector<std::string>{}) << text << serviceLog();
}


// A person at the sensor who takes their time, on the framework program's test clock: a swipe 0, 3,
// 30 or 59 s after each ask is captured by every call of a framework's road (enroll, verify,
// identify, and capture on the capture-only road, which waits as long as its caller does: ten
// minutes here); a person who comes 61 s late, or never, ends enroll, verify and identify after
// their 60 s with -1. On the default sensor, paired, and on a listed sensor of each kind. (The ask
// ended two seconds after it began, whoever came later.)
struct Sensor {
    const char* name;
    const char* listed;  // the line that lists it; none: the default sensor
    bool paired;         // by the tool before the service starts
};

void PrintTo(const Sensor& sensor, std::ostream* out) { *out << sensor.name; }

class LatePerson : public FrameworkRoad, public ::testing::WithParamInterface<Sensor> {};

TEST_P(LatePerson, IsCapturedByEveryCallAndOneWhoNeverComesEndsEachCallAtItsLimit) {
    const std::string listed = GetParam().listed;
    const std::string serial = listed.empty() ? "SIM00001" : listed.substr(0, listed.find(' '));
    if (!listed.empty()) listSensors(listed + "\n");
    if (GetParam().paired) {
        ASSERT_NO_FATAL_FAILURE(pairSensor());
    }
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    startService();

    // The steps, and what each call gives with the least time it took on the test clock: as long
    // as its person (three persons an enrollment), or its limit when nobody came in it (a call that
    // noticed its 60 s at 60.1 s, before a person 61 s late, is right).
    struct Call {
        std::string step, said;
        double least;
    };
    std::vector<Call> road{{"wait", "wait: 0", 0}, {"type=1", "type: 0", 0}, {"init", "init: 0", 0}};
    auto late = [&](const std::string& delay, const std::vector<std::string>& calls, const std::string& result) {
        road.push_back({"late=" + delay, "late: " + delay, 0});
        const double seconds = delay == "never" || result == "-1" ? 60 : std::atof(delay.c_str());
        for (const std::string& call : calls) {
            const bool enrollment = call == "enroll" && result == "1";
            road.push_back({"once=" + call + ",4",
                            "once " + call + ",4: " + result + " (asked " + (enrollment ? "3" : "1") + ", ",
                            enrollment ? 3 * seconds : seconds});
        }
    };
    const std::vector<std::string> delays{"0", "3", "30", "59"};
    for (const std::string& delay : delays) late(delay, {"enroll", "verify", "identify"}, "1");
    late("61", {"enroll", "verify", "identify"}, "-1");
    late("never", {"enroll", "verify", "identify"}, "-1");
    road.insert(road.end(), {{"exit", "exit", 0}, {"type=3", "type: 0", 0}, {"init", "init: 0", 0}});
    for (const std::string& delay : delays) late(delay, {"capture"}, "1");
    late("600", {"capture"}, "1");
    road.push_back({"exit", "exit", 0});

    std::vector<std::string> stepsOfTheRoad;
    for (const Call& call : road) stepsOfTheRoad.push_back(call.step);
    // A sensor that leaves the bus on the way is a fault of the stack or the stand-in: the road
    // stops there, with what each side said, rather than waiting out its limit for the sensor.
    const size_t program = programs_.size();
    start(stepsOfTheRoad, serial);
    int status = -1;
    const bool ended = waitUntil(
        [&] {
            status = tovtest::waitFor(programs_[program], std::chrono::milliseconds(0));
            return status >= 0 || said(program).find(" unplugged") != std::string::npos;
        },
        kHung);
    if (status < 0) stop(programs_[program], SIGKILL);
    programs_[program] = 0;
    ASSERT_EQ(said(program).find(" unplugged"), std::string::npos)
        << "the sensor left the bus:\n" << said(program) << serviceLog();
    EXPECT_TRUE(ended) << said() << serviceLog();
    EXPECT_EQ(status, 0) << said() << serviceLog();
    const std::string text = "\n" + said();
    size_t at = 0;
    for (const Call& call : road) {
        const size_t found = text.find("\n" + call.said, at);
        EXPECT_NE(found, std::string::npos) << "\"" << call.said << "\" (in order) in:" << text;
        if (found == std::string::npos) continue;
        at = found + call.said.size();
        if (call.step.rfind("once=", 0) != 0) continue;
        const size_t clock = text.find(" s, ", at);
        EXPECT_GE(std::atof(text.c_str() + clock + 4), call.least) << text.substr(found, text.find('\n', at) - found);
    }
    if (HasFailure()) ADD_FAILURE() << "what the service said:\n" << serviceLog();
}

INSTANTIATE_TEST_SUITE_P(Sensors, LatePerson,
                         ::testing::Values(Sensor{"DefaultPaired", "", true},
                                           Sensor{"Listed421", "TOV00421 0001 0 1 4.21", false},
                                           Sensor{"Listed430", "TOV00430 0001 0 1 4.30", false},
                                           Sensor{"ListedSecondFamily", "TOV00010 0010 0 1 4.30", false}),
                         [](const ::testing::TestParamInfo<Sensor>& info) { return std::string(info.param.name); });

}  // namespace
