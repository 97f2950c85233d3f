// A service that dies or answers late under a framework's driver: the C program linked with
// libtovkit.so and the service process in a sandbox where they meet at the fixed names. A killed
// service ends every call that waits on it, however soon a new one starts, and the device starts
// again on the new service; a hello answered late still sets the device up; a device set up again in
// the process after a failure works once the service is up.
#include "wrappers/fprint/tfs.h"

#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "platform/detail/processes.h"
#include "platform/test_seams.h"
#include "sim/framework/test_clock.h"
#include "tests/shell.h"
#include "tests/sim/framework/processes.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using tovtest::contents;
using tovtest::waitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSensors = "/tmp/tov-sim-usb";
constexpr const char* kSerial = "TOV00001";
// How long a program may run before it counts as hung: the test's own limit less the time to report.
constexpr std::chrono::seconds kHung{TOV_TEST_LIMIT_S - 20};
// How long a test waits for what must come.
constexpr std::chrono::seconds kHang{tovtest::kHangMs / 1000};

// Where the text's line `line` appears for the (index + 1)-th time; npos until it has.
size_t nthLine(const std::string& text, const std::string& line, size_t index) {
    size_t at = std::string::npos;
    for (size_t seen = 0, from = 0; seen <= index; ++seen, from = at + 1) {
        at = text.find(line + "\n", from);
        while (at != std::string::npos && at != 0 && text[at - 1] != '\n') at = text.find(line + "\n", at + 1);
        if (at == std::string::npos) return at;
    }
    return at;
}

class ServiceDeath : public ::testing::TestWithParam<tovtest::ServiceMode> {
protected:
    void SetUp() override {
        if (tovtest::parametrised()) mode_ = GetParam();
        dir_ = tovtest::scratchFolder("sd");
        ASSERT_FALSE(dir_.empty());
        sandbox_ = std::make_unique<tovtest::Sandbox>(dir_ + "/tmp",
                                                      std::vector<std::string>{TOV_SOURCE_DIR, TOV_BINARY_DIR});
        ASSERT_NO_FATAL_FAILURE(tovtest::requireSandbox(*sandbox_));
        if (IsSkipped()) return;
        fs::create_directories(outside(kSensors));
        std::ofstream(outside(std::string(kSensors) + "/sensors")) << kSerial << " 0001 0 1 4.30\n";
    }
    void TearDown() override {
        for (pid_t& program : programs_) stop(program, SIGKILL);
        stop(service_, SIGTERM);
        sandbox_.reset();
        fs::remove_all(dir_);
    }

    std::string outside(const std::string& path) const { return sandbox_->outside(path); }

    // The line that runs the program in namespaces of its own (Sandbox::unshared), or none where the
    // machine refuses them (the test is then failed or skipped, tovtest::requireUnshared).
    std::vector<std::string> unshared(const std::vector<std::string>& options, const std::vector<std::string>& program) {
        tovtest::requireUnshared(*sandbox_, options, dir_ + "/unshare.log");
        if (HasFatalFailure() || IsSkipped()) return {};
        return sandbox_->unshared(options, program);
    }

    // From here on the framework program's clock stands still but for its person's moves: a call
    // with a limit can end only by itself, never by its limit.
    void useTestClock() {
        ASSERT_EQ(testClockMake(outside(clock()).c_str()), 0);
        testClock_ = true;
    }
    static std::string clock() { return std::string(kSensors) + "/clock"; }
    // `syslog`: a file (in the sandbox's /tmp) that takes what the program logs, in place of the system log.
    std::vector<std::string> withEnvironment(std::vector<std::string> environment, bool still,
                                             const std::vector<std::string>& arguments,
                                             const std::string& syslog = "") const {
        std::vector<std::string> preloads;
        if (testClock_) preloads.push_back(TOV_SIM_CLOCK_PRELOAD);
        if (!syslog.empty()) {
            preloads.push_back(TOV_SIM_SYSLOG_PRELOAD);
            environment.push_back("TOV_SIM_SYSLOG=" + syslog);
        }
        if (!preloads.empty()) {
            for (const std::string& assignment : tovtest::preloading(preloads)) environment.push_back(assignment);
            environment.push_back(tovtest::asanOptions("verify_asan_link_order=0"));
        }
        if (testClock_) {
            environment.push_back("TOV_SIM_CLOCK=" + clock());
            if (still) environment.push_back("TOV_SIM_CLOCK_STILL=1");
        }
        if (environment.empty()) return arguments;
        std::vector<std::string> line{"/usr/bin/env"};
        line.insert(line.end(), environment.begin(), environment.end());
        line.insert(line.end(), arguments.begin(), arguments.end());
        return line;
    }

    void startService(const std::vector<std::string>& environment = {}) {
        // A killed service leaves its ready file: the test waits for the new one's.
        fs::remove(outside("/tmp/tcsSemKey_ServiceReady"));
        const std::string log = dir_ + "/service" + std::to_string(++services_) + ".log";
        service_ = sandbox_->spawn(withEnvironment(inMode(environment), false, {TOV_SERVICE_PROGRAM}), log);
        ASSERT_GT(service_, 0);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/tcsSemKey_ServiceReady")); }, kHung))
            << contents(log);
    }

    // The service started, once it says it is up: a ready file it keeps from before tells nothing.
    void startServiceUp(const std::vector<std::string>& environment) {
        const std::string log = dir_ + "/service" + std::to_string(++services_) + ".log";
        service_ = sandbox_->spawn(withEnvironment(inMode(environment), false, {TOV_SERVICE_PROGRAM}), log);
        ASSERT_GT(service_, 0);
        ASSERT_TRUE(waitUntil([&] { return contents(log).find("tcsFPService: ready (") != std::string::npos; }, kHung))
            << contents(log);
    }
    // Waits until the service's output holds the line (the hang limit at most).
    bool serviceSays(const std::string& line, size_t times = 1) const {
        return waitUntil([&] { return tovtest::occurrences(serviceLog(), line) >= times; }, kHang);
    }

    void killService() {
        kill(service_, SIGKILL);
        tovtest::waitFor(service_, tovtest::kEndLimit);
        service_ = 0;
        // What the killed virtual sensor left: the next ask is the new service's.
        fs::remove(outside(std::string(kSensors) + "/" + kSerial + ".waiting"));
    }

    // Kills the service and starts the next one at once, without waiting for it to be up: the moment
    // the killed one is reaped, as a supervisor does, or while it may still be ending (the new one
    // then waits for its claims to go with the killed one). What the killed one left stays where it
    // was until the new one clears it: its ready file, its request FIFO (kept and read again at once)
    // and its state segment, still mapped by the program and never saying stopped. A program given is
    // stopped meanwhile (as a loaded machine holds it back) and goes on once the new service is started,
    // or with pastOldReadyFile once the killed one's ready file is gone from its name.
    void restartAtOnce(bool reaped, const std::vector<std::string>& environment, pid_t program = 0,
                       bool pastOldReadyFile = false) {
        const std::string ready = outside("/tmp/tcsSemKey_ServiceReady");
        struct stat old {};
        const bool hadOld = pastOldReadyFile && lstat(ready.c_str(), &old) == 0;
        if (program > 0) kill(program, SIGSTOP);
        const pid_t killed = service_;
        kill(killed, SIGKILL);
        if (reaped) tovtest::waitFor(killed, tovtest::kEndLimit);
        fs::remove(outside(std::string(kSensors) + "/" + kSerial + ".waiting"));
        const std::string log = dir_ + "/service" + std::to_string(++services_) + ".log";
        service_ = sandbox_->spawn(withEnvironment(inMode(environment), false, {TOV_SERVICE_PROGRAM}), log);
        if (hadOld) {
            EXPECT_TRUE(waitUntil(
                [&] {
                    struct stat now {};
                    return lstat(ready.c_str(), &now) != 0 || now.st_ino != old.st_ino ||
                           now.st_ctim.tv_sec != old.st_ctim.tv_sec || now.st_ctim.tv_nsec != old.st_ctim.tv_nsec;
                },
                kHung))
                << "the new service left its predecessor's ready file\n" << serviceLog();
        }
        if (program > 0) kill(program, SIGCONT);
        ASSERT_GT(service_, 0);
        if (!reaped) tovtest::waitFor(killed, tovtest::kEndLimit);
    }
    // The service's environment in the test's mode.
    std::vector<std::string> inMode(std::vector<std::string> environment) const {
        for (const std::string& assignment : tovtest::serviceModeEnvironment(mode_)) environment.push_back(assignment);
        return environment;
    }
    std::string serviceLog() const { return contents(dir_ + "/service" + std::to_string(services_) + ".log"); }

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

    // The framework program with its steps; its output is read with said().
    size_t start(const std::vector<std::string>& steps) {
        std::vector<std::string> arguments{TOV_STEPS_PROGRAM, kSensors, kSerial};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        const std::string log = dir_ + "/steps" + std::to_string(programs_.size()) + ".log";
        std::vector<std::string> line = programPrefix_;
        for (const std::string& word : withEnvironment({}, true, arguments)) line.push_back(word);
        programs_.push_back(sandbox_->spawn(line, log));
        return programs_.size() - 1;
    }
    std::string said(size_t program) const {
        return contents(dir_ + "/steps" + std::to_string(program) + ".log");
    }
    int finish(size_t program) {
        const int status = tovtest::waitFor(programs_[program], kHung);
        if (status < 0) stop(programs_[program], SIGKILL);
        programs_[program] = 0;
        return status;
    }

    // Lines that begin so, in this order, among the program's output.
    void expectSaid(const std::vector<std::string>& lines, size_t program) const {
        tovtest::expectLinesInOrder(said(program), lines, "\nthe service said:\n" + serviceLog());
    }
    // Waits until the program's output holds a line that begins so `times` times, or the program ended
    // (the hang limit at most).
    bool says(size_t program, const std::string& line, size_t times = 1) const {
        return waitUntil(
            [&] {
                return tovtest::occurrences("\n" + said(program), "\n" + line) >= times || tovtest::ended(programs_[program]);
            },
            kHang);
    }
    // The person at the sensor swipes the finger once.
    void swipe(int finger) const {
        const std::string path = outside(std::string(kSensors) + "/" + kSerial + ".swipe");
        std::ofstream(path + ".new") << finger << " 0\n";
        fs::rename(path + ".new", path);
    }

    static bool sleeping(pid_t process) { return tovtest::mainThreadSleeps(process); }
    static size_t threads(pid_t process) { return tovtest::threadCount(process); }

    std::string dir_;
    std::unique_ptr<tovtest::Sandbox> sandbox_;
    pid_t service_ = 0;
    int services_ = 0;
    std::vector<pid_t> programs_;
    bool testClock_ = false;
    tovtest::ServiceMode mode_ = tovtest::ServiceMode::Full;
    // What the framework program is started under (start()).
    std::vector<std::string> programPrefix_;

    void restartOverSegmentsWithItsFifoHeld(const std::vector<std::string>& environment);
    void restartBesideAChildThatHoldsItsFifo(bool anotherUser);
    // When the service is started again in helloWaitsBesideAnotherTakenForTheService (the script's $6).
    enum class LateRestart { BeforeItEnds = 0, AfterItEnds = 1, Never = 2 };
    void helloWaitsBesideAnotherTakenForTheService(LateRestart restart);
    // Who makes the process's output segment: "" the service, else TOV_SIM_OUTPUT_MAKER's choice.
    void helperOfTheServiceEnds(const std::string& segmentMaker);
    size_t startAsAnotherUser(const std::vector<std::string>& steps);
};

// The service killed (SIGKILL: no stopped state, no last events) while a capture, a verify, an
// identify and an enrollment each wait for a swipe nobody makes: each call ends with -1, on a clock
// that stands still (so not at its limit), and the restart road (exit, wait, init) reaches the new
// service, where the device captures, enrolls and verifies again.
TEST_P(ServiceDeath, EveryWaitingCallEndsWhenTheServiceIsKilledAndTheDeviceStartsAgain) {
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::vector<std::string> calls{"capture", "verify", "identify", "enroll"};
    std::vector<std::string> steps{"wait", "type=3", "init"};
    std::vector<std::string> expected{"wait: 0", "type: 0", "init: 0"};
    for (size_t round = 0; round < calls.size(); ++round) {
        const std::string n = std::to_string(round);
        if (round == 1) {
            // Type 1 for the rest, with a record to verify and identify against.
            steps.insert(steps.end(), {"type=1", "init", "enroll=0"});
            expected.insert(expected.end(), {"type: 0", "init: 0", "enroll 0: 1"});
        }
        // Nobody stands at the sensor: the call waits for a swipe until the service dies.
        steps.insert(steps.end(), {"serial=NOBODY01", "touch=/tmp/calling" + n, "once=" + calls[round] + ",4",
                                   "await=/tmp/restarted" + n, "exit", "wait", "init",
                                   "serial=" + std::string(kSerial)});
        expected.insert(expected.end(), {"once " + calls[round] + ",4: -1", "await: ok", "exit", "wait: 0", "init: 0"});
        if (round == 0) {
            steps.insert(steps.end(), {"once=capture,4", "exit"});
            expected.insert(expected.end(), {"once capture,4: 1", "exit"});
        }
    }
    steps.insert(steps.end(), {"verify=0,0", "exit"});
    expected.insert(expected.end(), {"verify 0,0: 1", "exit"});

    const size_t program = start(steps);
    const std::string asks = outside(std::string(kSensors) + "/" + kSerial + ".waiting");
    for (size_t round = 0; round < calls.size(); ++round) {
        SCOPED_TRACE(calls[round]);
        const std::string n = std::to_string(round);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/calling" + n)); }, kHung)) << said(program);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(asks); }, kHung)) << said(program);
        killService();
        const std::string ended = "once " + calls[round] + ",4: ";
        ASSERT_TRUE(waitUntil([&] { return said(program).find(ended) != std::string::npos; }, kHung))
            << "still waiting after the service was killed:\n" << said(program);
        const std::string text = said(program);
        EXPECT_NE(text.find(ended + "-1"), std::string::npos) << text;
        // Not at its limit: on the program's clock no time passed.
        EXPECT_NE(text.find(" s, 0.0 s on the clock)", text.find(ended)), std::string::npos) << text;
        ASSERT_NO_FATAL_FAILURE(startService());
        std::ofstream(outside("/tmp/restarted" + n)).flush();
    }
    EXPECT_EQ(finish(program), 0) << said(program);
    expectSaid(expected, program);
}

// A service killed under a waiting call and started again at once, in twelve rounds: each call ends
// with -1 on a clock that stands still (not at its limit), and the program then walks the restart road
// as a framework does after a -1, with nobody waiting for the new service on its behalf: exit, wait,
// init, then a capture or a verify on the new service. The new service is started at once while the
// killed one may still be ending, or the moment it is reaped, with the program held back meanwhile or
// not; it answers each process's first hello late, or takes seconds before it makes anything, the
// killed one's ready file, FIFO and segments left where they were meanwhile. (The wait took the
// killed service's ready file for the new one's and ended at once; the set-up then wrote to a FIFO
// nobody read yet and failed after a second, or the library took the new service for the old one
// and a call waited for ever.)
TEST_P(ServiceDeath, ACallWaitingOnAServiceRestartedAtOnceEndsAndTheRoadSetsTheDeviceUpOnTheNewOne) {
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    ASSERT_NO_FATAL_FAILURE(startService());
    // Capture asks for type 3, the others for type 1 and a record; each set-up takes the next call's.
    const std::vector<std::string> calls{"verify", "capture", "identify", "enroll"};
    auto typeOf = [](const std::string& call) { return std::string(call == "capture" ? "3" : "1"); };
    struct Restart {
        const char* what;
        bool reaped;
        bool heldBack;
        std::vector<std::string> environment;
    };
    const std::vector<Restart> restarts{
        {"at once", false, false, {}},
        {"once reaped", true, false, {}},
        {"once reaped, the program held back", true, true, {}},
        {"at once, hello answered late", false, false, {"TOV_SIM_HELLO_LATE_MS=1500"}},
        {"once reaped, up 3 s later", true, false, {"TOV_SIM_START_LATE_MS=3000"}},
        {"at once, up 3 s later, the program held back", false, true, {"TOV_SIM_START_LATE_MS=3000"}},
    };
    constexpr size_t kRounds = 12;
    std::vector<std::string> steps{"wait", "type=1", "init", "enroll=0"};
    std::vector<std::string> expected{"wait: 0", "type: 0", "init: 0", "enroll 0: 1"};
    for (size_t round = 0; round < kRounds; ++round) {
        const std::string n = std::to_string(round), call = calls[round % calls.size()];
        const std::string next = typeOf(calls[(round + 1) % calls.size()]);
        // The device works on the new service: a capture, or a verify against the record.
        const std::string works = next == "3" ? "once=capture,4" : "verify=0,0";
        steps.insert(steps.end(), {"serial=NOBODY01", "touch=/tmp/calling" + n, "once=" + call + ",4", "exit",
                                   "wait", "type=" + next, "init", "serial=" + std::string(kSerial), works});
        expected.insert(expected.end(), {"once " + call + ",4: -1", "exit", "wait: 0", "type: 0", "init: 0",
                                         next == "3" ? "once capture,4: 1" : "verify 0,0: 1"});
    }
    steps.push_back("exit");
    expected.push_back("exit");

    const size_t program = start(steps);
    const std::string asks = outside(std::string(kSensors) + "/" + kSerial + ".waiting");
    for (size_t round = 0; round < kRounds; ++round) {
        const std::string n = std::to_string(round), call = calls[round % calls.size()];
        const Restart& restart = restarts[round % restarts.size()];
        SCOPED_TRACE(call + " in round " + n + ", the new service started " + restart.what);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/calling" + n)); }, kHung)) << said(program);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(asks); }, kHung)) << said(program);
        // Where this round's call began, its own "touch" line, taken before the restart: the program may
        // walk on into the next round while the killed service is still ending (seconds on a loaded
        // machine), and the last "touch" was then the next round's.
        size_t from = std::string::npos;
        ASSERT_TRUE(waitUntil([&] { return (from = nthLine(said(program), "touch", round)) != std::string::npos; },
                              kHung))
            << said(program);
        // A service that removes its predecessor's ready file as it starts (the full stand-in) makes a
        // set-up fail (-1) where the program's wait counted that file just before: the file must open
        // at the set-up, and a framework walks the road again. The program is held back past that
        // removal here, so that each road here is walked once.
        const bool pastOldReadyFile = mode_ == tovtest::ServiceMode::Full;
        ASSERT_NO_FATAL_FAILURE(restartAtOnce(restart.reaped, restart.environment,
                                              restart.heldBack || pastOldReadyFile ? programs_[program] : 0,
                                              pastOldReadyFile));
        const std::string ended = "once " + call + ",4: ";
        ASSERT_TRUE(waitUntil([&] { return said(program).find(ended, from) != std::string::npos; }, kHung))
            << "still waiting after the service was killed and started again:\n" << said(program);
        const std::string text = said(program);
        EXPECT_NE(text.find(ended + "-1", from), std::string::npos) << text;
        EXPECT_NE(text.find(" s, 0.0 s on the clock)", text.find(ended, from)), std::string::npos) << text;
        // The road, walked by the program alone: the next round begins once the device worked again.
        const size_t roadFrom = text.find(ended, from);
        const std::string worked = calls[(round + 1) % calls.size()] == "capture" ? "once capture,4: " : "verify 0,0: ";
        auto walked = [&] { return said(program).find(worked, roadFrom) != std::string::npos; };
        ASSERT_TRUE(waitUntil([&] { return walked() || tovtest::ended(programs_[program]); }, kHung))
            << said(program) << serviceLog();
        const std::string road = said(program).substr(roadFrom);
        ASSERT_NE(road.find("init: 0"), std::string::npos) << road << serviceLog();
    }
    EXPECT_EQ(finish(program), 0) << said(program);
    expectSaid(expected, program);
}

// A set-up on a killed service's objects, while another process named as the service runs whose
// descriptors the framework cannot read (another folder's service, not dumpable; the framework without
// the right to trace it): that one is the only process taken to be maybe the service at the set-up's
// first look, and ends while hello waits. The service is restarted late, before that end (running in
// this IPC namespace, its names claimed and nothing of it made yet, it may be the one to answer) or a
// second after it (nothing that may be the service runs meanwhile, and hello's request has been read
// by nobody): either way hello goes on and is answered. (The other one's end was taken for the
// service's: init -1 at once, as met in loaded CI runs beside another test's service.) Where the guess
// was the service after all and none is started, the set-up ends at hello's limit, not before: there the
// program runs on the test's clock, which moves only as the test moves it. All of it runs in a pid
// namespace with a /proc of its own, so that no other test's service is seen; the services without
// capabilities, so that the framework may read the descriptors of the one coming up.
void ServiceDeath::helloWaitsBesideAnotherTakenForTheService(LateRestart restart) {
    static const char* const kScript = R"(set -u
service=$1 steps=$2 sensors=$3 serial=$4 after=$6
start_late() {
    $capless env "$@" TOV_SIM_START_LATE_MS=3000 "$service" >/tmp/late.log 2>&1 &
    late=$!
}
if [ "$5" = 1 ]; then
    capless="/usr/bin/setpriv --bounding-set=-all --inh-caps=-all"
    untraced="/usr/bin/setpriv --bounding-set=-sys_ptrace --inh-caps=-sys_ptrace"
else
    capless="" untraced=""
fi
shift 6
mkdir -p /tmp/other
$capless env TOV_SIM_NOT_DUMPABLE=1 TOV_SIM_START_LATE_MS=3600000 "$service" /tmp/other/ /tmp/other/key_ /tmp/other \
    >/tmp/other.log 2>&1 &
other=$!
$capless env "$@" "$service" >/tmp/first.log 2>&1 &
first=$!
# Each wait ends too where what it waits for ended, so that a failure tells rather than hangs.
until { [ -e /tmp/tcsSemKey_ServiceReady ] && [ -e /tmp/other/key_ServiceLock ]; } ||
      ! kill -0 $first 2>/dev/null || ! kill -0 $other 2>/dev/null; do
    sleep 0.02
done
kill -KILL $first
wait $first
[ "$after" = 0 ] && start_late "$@"
# The program's own environment (its clock), where the test gives one.
( [ -e /tmp/program.env ] && . /tmp/program.env
  exec $untraced "$steps" "$sensors" "$serial" wait type=3 init exit ) >/tmp/steps.log 2>&1 &
program=$!
# The set-up attached the state segment: its first look at every process comes next, before hello.
until grep -q /SYSV /proc/$program/maps 2>/dev/null || ! kill -0 $program 2>/dev/null; do sleep 0.01; done
sleep 0.2
kill -KILL $other
wait $other
: >/tmp/other-ended
if [ "$after" = 1 ]; then
    sleep 1
    start_late "$@"
fi
wait $program
echo "program: $?"
if [ "$after" != 2 ]; then
    kill -TERM $late
    wait $late
fi
)";
    std::vector<std::string> command{"/bin/sh", "-c", kScript, "sh", TOV_SERVICE_PROGRAM, TOV_STEPS_PROGRAM,
                                     kSensors, kSerial, geteuid() == 0 ? "1" : "0", std::to_string(int(restart))};
    for (const std::string& assignment : inMode({})) command.push_back(assignment);
    const std::vector<std::string> line = unshared({"--pid", "--fork", "--kill-child", "--mount-proc"}, command);
    if (line.empty()) return;
    if (restart == LateRestart::Never) {
        ASSERT_NO_FATAL_FAILURE(useTestClock());
        std::ofstream environment(outside("/tmp/program.env"));
        for (const std::string& assignment : withEnvironment({}, true, {"-"})) {
            const size_t equals = assignment.find('=');
            if (equals == std::string::npos) continue;
            environment << "export " << assignment.substr(0, equals) << "='" << assignment.substr(equals + 1) << "'\n";
        }
    }
    const std::string log = dir_ + "/script.log";
    programs_.push_back(sandbox_->spawn(line, log));
    ASSERT_GT(programs_.back(), 0);
    const std::string steps = outside("/tmp/steps.log");
    if (restart == LateRestart::Never) {
        ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/other-ended")); }, kHang)) << contents(log);
        TestClock* moved = testClockMap(outside(clock()).c_str());
        ASSERT_NE(moved, nullptr);
        std::this_thread::sleep_for(2s);
        testClockMove(moved, 29000);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(contents(steps).find("init: "), std::string::npos) << "hello gave up before its limit:\n"
                                                                     << contents(steps);
        testClockMove(moved, 2000);
        munmap(moved, sizeof(TestClock));
    }
    EXPECT_EQ(finish(programs_.size() - 1), 0)
        << contents(log) << contents(steps) << contents(outside("/tmp/late.log")) << contents(outside("/tmp/other.log"));
    EXPECT_NE(contents(log).find("program: 0\n"), std::string::npos) << contents(log);
    const char* const init = restart == LateRestart::Never ? "init: -1" : "init: 0";
    tovtest::expectLinesInOrder(contents(steps), {"wait: 0", "type: 0", init, "exit"});
}

TEST_P(ServiceDeath, AHelloWaitingForAServiceComingUpGoesOnWhenAnotherProcessTakenForItEnds) {
    helloWaitsBesideAnotherTakenForTheService(LateRestart::BeforeItEnds);
}

TEST_P(ServiceDeath, AHelloWaitingForAReaderGoesOnWhenAnotherProcessTakenForTheServiceEndsBeforeItsRestart) {
    helloWaitsBesideAnotherTakenForTheService(LateRestart::AfterItEnds);
}

TEST_F(ServiceDeath, AHelloWaitingForAReaderEndsWhenNoServiceComesAfterTheProcessTakenForItEnded) {
    mode_ = tovtest::ServiceMode::ContractOnly;
    helloWaitsBesideAnotherTakenForTheService(LateRestart::Never);
}

// The System V segments in the sandbox: "<shmid> <bytes>" a line, as ipcs lists them there.
std::set<std::string> segmentsIn(const tovtest::Sandbox& sandbox, const std::string& log) {
    const pid_t ipcs = sandbox.spawn({"/usr/bin/ipcs", "-m"}, log);
    std::set<std::string> segments;
    if (ipcs <= 0 || tovtest::waitFor(ipcs, tovtest::kEndLimit) != 0) return segments;
    std::istringstream lines(contents(log));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string key, id, owner, mode, bytes;
        if (words >> key >> id >> owner >> mode >> bytes && key.rfind("0x", 0) == 0) segments.insert(id + " " + bytes);
    }
    return segments;
}

// A service that keeps only the contract, killed under a waiting call and started again at once: the
// new one attaches the segments the killed one left (the state word's included, whose maker has
// ended) and reads the same request FIFO, which another process (a supervisor's, say) holds open
// across the restart. The call ends with -1 on a clock that stands still, and the road (exit, wait,
// init) sets the device up on the new service, where it captures. (Known by the state segment's maker
// and by nobody reading the FIFO, the new service was taken for the old one and the call waited on.)
void ServiceDeath::restartOverSegmentsWithItsFifoHeld(const std::vector<std::string>& environment) {
    mode_ = tovtest::ServiceMode::ContractOnly;
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    ASSERT_NO_FATAL_FAILURE(startService(environment));
    // The request channel's segment and the state word, before any process's channels are made.
    const std::set<std::string> before = segmentsIn(*sandbox_, dir_ + "/ipcs-before.log");
    const size_t program =
        start({"wait", "type=3", "init", "serial=NOBODY01", "touch=/tmp/calling", "once=capture,4",
               "await=/tmp/restarted", "exit", "wait", "init", "serial=" + std::string(kSerial), "once=capture,4",
               "exit"});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/calling")); }, kHung)) << said(program);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(outside(std::string(kSensors) + "/" + kSerial + ".waiting")); },
                          kHung))
        << said(program);
    const pid_t holder = sandbox_->spawn({"/bin/sh", "-c", "exec 3<>/tmp/CH_REQUEST; exec sleep 1000"},
                                         dir_ + "/holder.log");
    ASSERT_GT(holder, 0);
    programs_.push_back(holder);
    ASSERT_TRUE(waitUntil([&] { return contents("/proc/" + std::to_string(holder) + "/comm") == "sleep\n"; }, kHung));
    ASSERT_NO_FATAL_FAILURE(restartAtOnce(true, environment));
    const std::string ended = "once capture,4: ";
    ASSERT_TRUE(waitUntil([&] { return said(program).find(ended) != std::string::npos; }, kHung))
        << "still waiting after the service was killed and started again:\n" << said(program);
    EXPECT_NE(said(program).find(ended + "-1"), std::string::npos) << said(program);
    EXPECT_NE(said(program).find(" s, 0.0 s on the clock)"), std::string::npos) << said(program);
    std::ofstream(outside("/tmp/restarted")).flush();
    EXPECT_EQ(finish(program), 0) << said(program) << serviceLog();
    expectSaid({"wait: 0", "init: 0", "once capture,4: -1", "await: ok", "exit", "wait: 0", "init: 0",
                "once capture,4: 1", "exit"},
               program);
    // The new service attached what the killed one left: no segment was made anew.
    const std::set<std::string> after = segmentsIn(*sandbox_, dir_ + "/ipcs-after.log");
    EXPECT_FALSE(before.empty());
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()))
        << "before: " << ::testing::PrintToString(before) << "\nafter: " << ::testing::PrintToString(after);
}

TEST_F(ServiceDeath, ACallOnAContractServiceRestartedOverItsSegmentsWithItsFifoHeldEndsAndTheRoadGoesOn) {
    restartOverSegmentsWithItsFifoHeld({});
}

// The same where the service's descriptors cannot be read: the service made itself not dumpable, and the
// framework process runs without the right to trace it (a hardened unit, a container's default set of
// capabilities). Which process holds the FIFO cannot be told then, which is no "it does not": the
// process that made the channels of hello is held all the same, and its end ends the call. (Taken for
// "does not hold the FIFO", no process was held, and the call waited for good.)
TEST_F(ServiceDeath, ACallOnAServiceWhoseDescriptorsCannotBeReadEndsWhenItIsRestartedOverItsSegments) {
    programPrefix_ = {"/usr/bin/setpriv", "--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace"};
    restartOverSegmentsWithItsFifoHeld({"TOV_SIM_NOT_DUMPABLE=1"});
}

// The same where the service attaches each process's segment without mapping it: no attach tells which
// process answered hello, and the process that made the channels, or the look, is held in its place.
TEST_F(ServiceDeath, ACallOnAServiceThatDoesNotMapTheProcesssSegmentsEndsWhenItIsRestartedOverThem) {
    restartOverSegmentsWithItsFifoHeld({"TOV_SIM_UNMAPPED=1"});
}

// The service started in a time namespace of its own, with its boot time moved on (as a restored or
// migrated container's): the start time it writes into its ready file reads differently here, and the
// file still counts while its process runs. (The wait never found it ready, and gave 54.)
TEST_F(ServiceDeath, AServiceInATimeNamespaceOfItsOwnIsFoundReady) {
    const std::string ready = outside("/tmp/tcsSemKey_ServiceReady");
    const std::string log = dir_ + "/service" + std::to_string(++services_) + ".log";
    const std::vector<std::string> line = unshared({"--time", "--boottime", "1000000"}, {TOV_SERVICE_PROGRAM});
    if (line.empty()) return;
    service_ = sandbox_->spawn(line, log);
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(ready); }, kHung)) << contents(log);
    std::istringstream named(contents(ready));
    long long pid = 0;
    uint64_t written = 0;
    ASSERT_TRUE(named >> pid >> written) << contents(ready);
    ASSERT_NE(pal::detail::processStartTime(pid_t(pid)), written) << "the service's start time reads alike here";
    const size_t program = start({"wait", "type=3", "init", "exit"});
    EXPECT_EQ(finish(program), 0) << said(program) << serviceLog();
    expectSaid({"wait: 0", "type: 0", "init: 0", "exit"}, program);
}

// A framework process in another pid namespace than the service is not one the service can serve: it
// knows, answers and reaps its clients by pid, which there names another process (here the service's
// namespace's first, so that the set-up went through and the service took that process's life for this
// one's). Its set-up fails at once, saying why in the system log, never waiting on a clock that stands
// still.
TEST_F(ServiceDeath, ASetUpInAnotherPidNamespaceThanTheServiceFailsAtOnceAndSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    ASSERT_NO_FATAL_FAILURE(startService());
    // Preloaded only into the program: an unshare with the sanitizer's runtime loaded could not stop its
    // threads for the leak check once the namespace's first process had ended.
    const std::vector<std::string> line = unshared(
        {"--pid", "--fork"},
        withEnvironment({}, true, {TOV_STEPS_PROGRAM, kSensors, kSerial, "wait", "type=3", "init"}, "/tmp/syslog"));
    if (line.empty()) return;
    const std::string log = dir_ + "/steps0.log";
    programs_.push_back(sandbox_->spawn(line, log));
    EXPECT_EQ(finish(0), 0) << said(0) << serviceLog();
    expectSaid({"wait: 0", "type: 0", "init: -1"}, 0);
    tovtest::expectLinesInOrder(contents(outside("/tmp/syslog")),
                                {"Tovantic_tfs_dev_init: Entry",
                                 "Tovantic_tfs_dev_init: The service process runs in another pid namespace than this "
                                 "process: it knows its clients by their pid, which names another process there. Run "
                                 "the framework and the service in one pid namespace",
                                 "Tovantic_tfs_dev_init: ClientCreate failure"});
}

// A service in a pid namespace of its own (a container that shares /tmp and IPC with the host, with a
// /proc of its own) is found
// and its ready file counts, whatever it holds; the set-up then fails at once and says why, as the
// service would know this process by a pid that names another process there, or none. (Its ready file
// named a process that ended, as seen here: the wait gave 54 after some 26 s, and the set-up -1 without
// a word of the namespace.)
TEST_P(ServiceDeath, AServiceInAPidNamespaceOfItsOwnIsFoundAndTheSetUpFailsAtOnceSayingWhy) {
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    fs::remove(outside("/tmp/tcsSemKey_ServiceReady"));
    // With a /proc of its own, as a container's: what it reads of itself there names another process here.
    const std::vector<std::string> line = unshared({"--pid", "--fork", "--kill-child", "--mount-proc"},
                                                   withEnvironment(inMode({}), false, {TOV_SERVICE_PROGRAM}));
    if (line.empty()) return;
    const std::string log = dir_ + "/service" + std::to_string(++services_) + ".log";
    service_ = sandbox_->spawn(line, log);
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/tcsSemKey_ServiceReady")); }, kHung)) << contents(log);
    programs_.push_back(sandbox_->spawn(
        withEnvironment({}, true, {TOV_STEPS_PROGRAM, kSensors, kSerial, "wait", "type=3", "init"}, "/tmp/syslog"),
        dir_ + "/steps0.log"));
    EXPECT_EQ(finish(0), 0) << said(0) << serviceLog();
    // At once: on the program's clock, which stands still, hello's limit never passes.
    expectSaid({"wait: 0", "type: 0", "init: -1"}, 0);
    tovtest::expectLinesInOrder(contents(outside("/tmp/syslog")),
                                {"Tovantic_tfs_dev_init: Entry",
                                 "Tovantic_tfs_dev_init: The service process runs in another pid namespace than this "
                                 "process",
                                 "Tovantic_tfs_dev_init: ClientCreate failure"});
    // Stopped as a service is: unshare, which waits for it, leaves SIGTERM to it.
    std::istringstream children(contents("/proc/" + std::to_string(service_) + "/task/" + std::to_string(service_) +
                                         "/children"));
    pid_t child = 0;
    if (children >> child) kill(child, SIGTERM);
    EXPECT_EQ(tovtest::waitFor(service_, tovtest::kEndLimit), 0) << serviceLog();
    service_ = 0;
}

// The other way round: the framework process in a pid namespace of its own with a /proc of its own,
// where no process named as the service is seen. Its set-up fails at once and says why (the service's
// state segment was made outside this namespace). (It gave -1 without a word of the namespace.)
TEST_F(ServiceDeath, AFrameworkWithAProcOfItsOwnFailsItsSetUpAtOnceSayingWhy) {
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::vector<std::string> line = unshared(
        {"--pid", "--fork", "--mount-proc"},
        withEnvironment({}, true, {TOV_STEPS_PROGRAM, kSensors, kSerial, "type=3", "init"}, "/tmp/syslog"));
    if (line.empty()) return;
    programs_.push_back(sandbox_->spawn(line, dir_ + "/steps0.log"));
    EXPECT_EQ(finish(0), 0) << said(0) << serviceLog();
    expectSaid({"type: 0", "init: -1"}, 0);
    tovtest::expectLinesInOrder(contents(outside("/tmp/syslog")),
                                {"Tovantic_tfs_dev_init: Entry",
                                 "Tovantic_tfs_dev_init: The service process runs in another pid namespace than this "
                                 "process",
                                 "Tovantic_tfs_dev_init: ClientCreate failure"});
}

// A ready file holding two numbers of the service's own meaning (its pid and the time, its pid and a
// count, two small numbers, a year and a month) counts as any ready file does: the wait ends and the
// device is set up. (Read as a killed service's "<pid> <start time>", each was waited past: 54.)
TEST_F(ServiceDeath, AReadyFileOfTheServicesOwnMeaningCounts) {
    mode_ = tovtest::ServiceMode::ContractOnly;
    size_t program = 0;
    for (const char* text : {"%p %t", "%p 1", "2 1", "2026 12"}) {
        SCOPED_TRACE(text);
        ASSERT_NO_FATAL_FAILURE(startService({std::string("TOV_SIM_READY_TEXT=") + text}));
        program = start({"wait", "type=3", "init", "exit"});
        EXPECT_EQ(finish(program), 0) << said(program) << serviceLog();
        expectSaid({"wait: 0", "type: 0", "init: 0", "exit"}, program);
        EXPECT_EQ(stop(service_, SIGTERM), 0);
    }
}

// A service that reads its request FIFO with a plain open and opens it again at its end, two seconds
// after: the wait and the set-up never open the FIFO's writing end to look (closed, that was an end of
// file to the service, whose reopening then left nobody reading for the set-up right after the wait),
// and a set-up made while the service opens it again (after the last framework process's end) waits
// for it as a blocking open would. (The set-up gave -1 at once, or after a second's opening.)
TEST_F(ServiceDeath, AServiceThatOpensItsFifoAgainAtItsEndIsWaitedForAndNeverDisturbed) {
    mode_ = tovtest::ServiceMode::ContractOnly;
    ASSERT_NO_FATAL_FAILURE(
        startService({"TOV_SIM_REQUEST_OPEN=plain", "TOV_SIM_REOPEN_PAUSE_MS=2000"}));
    const size_t program = start({"wait", "type=3", "init", "exit", "wait", "init", "exit", "wait", "init", "exit"});
    EXPECT_EQ(finish(program), 0) << said(program) << serviceLog();
    expectSaid({"wait: 0", "type: 0", "init: 0", "exit", "wait: 0", "init: 0", "exit", "wait: 0", "init: 0", "exit"},
               program);
}

// A service that makes its objects as the channels' contract gives them (for every user) serves a root
// framework process and another user's side by side: a root process's set-up leaves the objects as the
// service made them. (Narrowed by the first root client, the other user's next set-up found no channel
// it could open: 410 after 52 s.)
TEST_F(ServiceDeath, AnotherUsersFrameworkIsServedBesideARootOne) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's process needs root to start";
    mode_ = tovtest::ServiceMode::ContractOnly;
    // Another user reaches the sandbox's /tmp, and the program and library copied where it may read them.
    fs::permissions(outside("/tmp"), fs::perms::all | fs::perms::sticky_bit);
    const std::string bin = outside("/tmp/bin");
    fs::create_directories(bin);
    fs::copy_file(TOV_STEPS_PROGRAM, bin + "/framework_steps");
    fs::copy_file(TOV_TOVKIT_LIBRARY, bin + "/" + fs::path(TOV_TOVKIT_LIBRARY).filename().string());
    fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    ASSERT_NO_FATAL_FAILURE(startService({"TOV_SIM_EVERYONE=1"}));
    auto asNobody = [&](const std::vector<std::string>& steps) {
        std::vector<std::string> line{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      "/usr/bin/env", "LD_LIBRARY_PATH=/tmp/bin", "/tmp/bin/framework_steps",
                                      kSensors, kSerial};
        line.insert(line.end(), steps.begin(), steps.end());
        programs_.push_back(sandbox_->spawn(line, dir_ + "/steps" + std::to_string(programs_.size()) + ".log"));
        return programs_.size() - 1;
    };
    const size_t first = asNobody({"wait", "type=3", "init", "exit"});
    EXPECT_EQ(finish(first), 0) << said(first) << serviceLog();
    expectSaid({"wait: 0", "type: 0", "init: 0", "exit"}, first);
    const size_t root = start({"wait", "type=3", "init", "touch=/tmp/rootset", "await=/tmp/rootgo", "exit"});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/rootset")); }, kHung)) << said(root);
    const size_t again = asNobody({"wait", "type=3", "init", "exit"});
    EXPECT_EQ(finish(again), 0) << said(again) << serviceLog();
    expectSaid({"wait: 0", "type: 0", "init: 0", "exit"}, again);
    std::ofstream(outside("/tmp/rootgo")).flush();
    EXPECT_EQ(finish(root), 0) << said(root);
    expectSaid({"wait: 0", "type: 0", "init: 0", "touch", "await: ok", "exit"}, root);
}

// A child of the service, named as the service, holds the request FIFO open across the service's kill
// and its successor's start at once: a call waiting on the successor ends when that one is killed too,
// the successor being known by the channels it made for the process's hello and the FIFOs it holds.
// (The earliest started of the two that hold the FIFO, the child, was taken for the successor, and the
// call waited until the device was released.)
void ServiceDeath::restartBesideAChildThatHoldsItsFifo(bool anotherUser) {
    mode_ = tovtest::ServiceMode::ContractOnly;
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    // Another user's framework is served by objects made for every user.
    const std::vector<std::string> environment =
        anotherUser ? std::vector<std::string>{"TOV_SIM_EVERYONE=1"} : std::vector<std::string>{};
    std::vector<std::string> first = environment;
    first.push_back("TOV_SIM_CHILD_HOLDS_FIFO=1");
    ASSERT_NO_FATAL_FAILURE(startService(first));
    const std::vector<std::string> steps{"wait", "type=3", "init", "serial=NOBODY01", "touch=/tmp/calling0",
                                        "once=capture,4", "exit", "wait", "init", "touch=/tmp/calling1",
                                        "once=capture,4", "exit"};
    const size_t program = anotherUser ? startAsAnotherUser(steps) : start(steps);
    const std::string asks = outside(std::string(kSensors) + "/" + kSerial + ".waiting");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "the first service" : "its successor");
        const std::string calling = outside("/tmp/calling" + std::to_string(round));
        ASSERT_TRUE(waitUntil([&] { return fs::exists(calling); }, kHung)) << said(program) << serviceLog();
        ASSERT_TRUE(waitUntil([&] { return fs::exists(asks); }, kHung)) << said(program) << serviceLog();
        size_t from = std::string::npos;
        ASSERT_TRUE(waitUntil([&] { return (from = nthLine(said(program), "touch", size_t(round))) != std::string::npos; },
                              kHung))
            << said(program);
        if (round == 0) {
            ASSERT_NO_FATAL_FAILURE(restartAtOnce(true, environment));
        } else {
            killService();
        }
        const std::string ended = "once capture,4: ";
        ASSERT_TRUE(waitUntil([&] { return said(program).find(ended, from) != std::string::npos; }, kHang))
            << "still waiting after the service was killed:\n" << said(program);
        EXPECT_NE(said(program).find(ended + "-1", from), std::string::npos) << said(program);
        EXPECT_NE(said(program).find(" s, 0.0 s on the clock)", from), std::string::npos) << said(program);
    }
    EXPECT_EQ(finish(program), 0) << said(program);
    expectSaid({"wait: 0", "init: 0", "once capture,4: -1", "exit", "wait: 0", "init: 0", "once capture,4: -1", "exit"},
               program);
}

TEST_F(ServiceDeath, ACallOnAServiceRestartedBesideAChildThatHoldsItsFifoEndsWhenItIsKilled) {
    restartBesideAChildThatHoldsItsFifo(false);
}

// The same for another user's framework beside a root service that makes its objects for every user:
// no process named as the service shows that user its descriptors, and the process's output segment
// that hello finds is the killed service's, which that user could not remove as it tore down and the
// successor attached. The successor, which answered this set-up's hello, is held all the same, and its
// kill ends the capture at once, on a clock that stands still. (None was held: the capture waited on
// after the kill, where a root framework's ended at once.)
TEST_F(ServiceDeath, AnotherUsersCallOnAServiceRestartedBesideAChildThatHoldsItsFifoEndsWhenItIsKilled) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's process needs root to start";
    restartBesideAChildThatHoldsItsFifo(true);
}

// The framework program run as another user (nobody), from copies of it, the library and the clock's
// preload where that user may read them, in the sandbox's /tmp opened to every user.
size_t ServiceDeath::startAsAnotherUser(const std::vector<std::string>& steps) {
    fs::permissions(outside("/tmp"), fs::perms::all | fs::perms::sticky_bit);
    const std::string bin = outside("/tmp/bin");
    fs::create_directories(bin);
    for (const std::string file : {TOV_STEPS_PROGRAM, TOV_TOVKIT_LIBRARY, TOV_SIM_CLOCK_PRELOAD}) {
        fs::copy_file(file, bin + "/" + fs::path(file).filename().string(), fs::copy_options::overwrite_existing);
    }
    fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> line{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env"};
    if (testClock_) {
        fs::permissions(outside(clock()), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::group_write | fs::perms::others_read |
                                              fs::perms::others_write);
        const std::string preload = "/tmp/bin/" + fs::path(TOV_SIM_CLOCK_PRELOAD).filename().string();
        for (const std::string& assignment : tovtest::preloading(preload)) line.push_back(assignment);
        line.insert(line.end(), {tovtest::asanOptions("verify_asan_link_order=0"), "TOV_SIM_CLOCK=" + clock(),
                                 "TOV_SIM_CLOCK_STILL=1"});
    } else {
        line.push_back("LD_LIBRARY_PATH=/tmp/bin");
    }
    line.insert(line.end(), {"/tmp/bin/framework_steps", kSensors, kSerial});
    line.insert(line.end(), steps.begin(), steps.end());
    programs_.push_back(sandbox_->spawn(line, dir_ + "/steps" + std::to_string(programs_.size()) + ".log"));
    return programs_.size() - 1;
}

// Where no process of the service is held surely (a framework without the right to trace beside a
// service that is not dumpable: its descriptors cannot be read), a pause in the service's reading is no
// end of it: the service closes its request FIFO for 3 s while a capture waits for a swipe, nothing
// being sent meanwhile, and then serves on. The person swipes after the pause: the capture takes the
// swipe, and the program releases the device and sets it up again. (Nobody reading for 2 s was taken
// for the service's end: the capture gave -1 2.2 s into the pause, and the same process's set-up after
// it went unanswered.)
TEST_F(ServiceDeath, ACaptureTakesItsSwipeAfterAPauseInTheServicesReadingWhereNoProcessIsHeldSurely) {
    programPrefix_ = {"/usr/bin/setpriv", "--bounding-set=-sys_ptrace", "--inh-caps=-sys_ptrace"};
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    ASSERT_NO_FATAL_FAILURE(startService({"TOV_SIM_NOT_DUMPABLE=1", "TOV_SIM_CLOSE_REQUESTS=/tmp/closed 3000"}));
    const size_t program = start({"wait", "type=3", "init", "alone=capture", "exit", "wait", "init", "capture=2", "exit"});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(outside(std::string(kSensors) + "/" + kSerial + ".waiting")); }, kHang))
        << said(program) << serviceLog();
    std::ofstream(outside("/tmp/closed")).flush();
    ASSERT_TRUE(serviceSays("its request FIFO is closed")) << serviceLog();
    ASSERT_TRUE(serviceSays("its request FIFO is read again")) << serviceLog();
    EXPECT_EQ(said(program).find("alone capture: "), std::string::npos) << "the pause ended the capture:\n"
                                                                        << said(program);
    swipe(4);
    ASSERT_TRUE(says(program, "alone capture: ")) << said(program);
    ASSERT_TRUE(says(program, "exit", 2)) << said(program) << "\nthe service said:\n" << serviceLog();
    EXPECT_EQ(finish(program), 0) << said(program);
    expectSaid({"wait: 0", "type: 0", "init: 0", "alone capture: 1", "exit", "wait: 0", "init: 0", "capture 2: 1 ",
                "exit"},
               program);
}

// A set-up after a service that attaches the state segment its predecessor made was killed and started
// again, beside a child of the killed one (named as the service) that holds the request FIFO: hello is
// answered 4 s late, and the child ends while hello waits. The set-up goes on to the successor's answer
// and the device is set up. (Past its first second, hello held the earliest started of the processes
// named as the service that hold the FIFO, the child, as a guess, and its end failed the set-up.)
TEST_F(ServiceDeath, ASetUpWhoseHelloIsAnsweredLateGoesOnWhenAChildHoldingTheFifoEnds) {
    mode_ = tovtest::ServiceMode::ContractOnly;
    ASSERT_NO_FATAL_FAILURE(startService({"TOV_SIM_CHILD_HOLDS_FIFO=1", "TOV_SIM_CHILD_ENDS_WHEN=/tmp/child-ends"}));
    killService();
    ASSERT_NO_FATAL_FAILURE(startService({"TOV_SIM_HELLO_LATE_MS=4000"}));
    // On the real clock: the guess came after hello's first second.
    const size_t program = start({"wait", "type=3", "init", "exit"});
    ASSERT_TRUE(serviceSays("the first hello of process ")) << said(program) << serviceLog();
    std::this_thread::sleep_for(2s);
    std::ofstream(outside("/tmp/child-ends")).flush();
    EXPECT_EQ(finish(program), 0) << said(program);
    expectSaid({"wait: 0", "type: 0", "init: 0", "exit"}, program);
}

// A helper of the service (named as it: a fork) attaches the process's output segment after the service
// made or attached it for hello and before the answer, and ends while a capture waits for a swipe: its
// end is not the service's, which still has the segment attached. The capture takes the swipe, made well
// after the helper's end, and the same process sets up again and captures. The segment's maker, where it
// is the service, is held surely; where it is not a process that runs, named as the service, holding the
// process's FIFOs, the helper, the segment's last attacher, is what is held, as a guess, whose end tells
// nothing while another process has the segment attached. (The last attacher was held surely as the
// process that answered hello: its end ended the transport, the capture gave -1 before the swipe, and
// the process's next set-up gave -1 at hello's limit. A framework meets that as a device taken from it
// whenever a helper of the service ends.)
void ServiceDeath::helperOfTheServiceEnds(const std::string& segmentMaker) {
    std::vector<std::string> environment{"TOV_SIM_ATTACHER_UNTIL=/tmp/attacher-ends"};
    if (!segmentMaker.empty()) environment.push_back("TOV_SIM_OUTPUT_MAKER=" + segmentMaker);
    ASSERT_NO_FATAL_FAILURE(startService(environment));
    const size_t program = start({"wait", "type=3", "init", "alone=capture", "exit", "wait", "init", "capture=2", "exit"});
    ASSERT_TRUE(serviceSays("attached an output segment before hello's answer")) << serviceLog();
    // The pid the service's first line that ends so names ("tcsFPService: process <pid> ...").
    const auto processSaid = [&](const std::string& what) {
        const std::string log = serviceLog();
        const size_t at = log.find(what);
        if (at == std::string::npos) return pid_t(0);
        const size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        const std::string head = "tcsFPService: process ";
        return log.compare(line, head.size(), head) == 0 ? pid_t(std::atoi(log.c_str() + line + head.size())) : 0;
    };
    const pid_t helper = processSaid("attached an output segment before hello's answer");
    ASSERT_GT(helper, 0) << serviceLog();
    // Not this test's child: gone, or a zombie its parent has yet to reap.
    const auto ended = [&](pid_t process) {
        const std::string stat = contents("/proc/" + std::to_string(process) + "/stat");
        const size_t state = stat.rfind(") ");
        return state == std::string::npos || stat[state + 2] == 'Z' || stat[state + 2] == 'X';
    };
    if (!segmentMaker.empty()) {
        // What the case is about: the segment's maker, as the set-up found it at hello's answer.
        const pid_t maker = processSaid("made the output segment of process");
        ASSERT_GT(maker, 0) << serviceLog();
        const std::string name = contents("/proc/" + std::to_string(maker) + "/comm");
        if (segmentMaker == "ended") {
            EXPECT_TRUE(ended(maker)) << "the segment's maker runs";
        }
        if (segmentMaker == "other-name") {
            EXPECT_EQ(name, "sh\n") << "the segment's maker";
        }
        if (segmentMaker == "holds-nothing") {
            EXPECT_EQ(name, "tcsFPService\n") << "the segment's maker";
            std::error_code error;
            for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(maker) + "/fd", error)) {
                const std::string target = fs::read_symlink(entry.path(), error).string();
                EXPECT_EQ(target.find("CH_"), std::string::npos) << "the segment's maker holds " << target;
            }
        }
    }
    const std::string waiting = outside(std::string(kSensors) + "/" + kSerial + ".waiting");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(waiting); }, kHang)) << said(program) << serviceLog();
    std::ofstream(outside("/tmp/attacher-ends")).flush();
    ASSERT_TRUE(waitUntil([&] { return ended(helper); }, kHang)) << serviceLog();
    // Time for the library's looks (a capture's listener looks every half second of quiet).
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(said(program).find("alone capture: "), std::string::npos) << "the helper's end ended the capture:\n"
                                                                        << said(program);
    swipe(4);
    ASSERT_TRUE(says(program, "alone capture: ")) << said(program) << serviceLog();
    EXPECT_EQ(finish(program), 0) << said(program) << serviceLog();
    expectSaid({"wait: 0", "type: 0", "init: 0", "alone capture: 1", "exit", "wait: 0", "init: 0", "capture 2: 1 ",
                "exit"},
               program);
}

TEST_P(ServiceDeath, AHelperOfTheServiceThatAttachedTheProcesssSegmentEndsAndTheCaptureGoesOn) {
    helperOfTheServiceEnds("");
}

// The segment made by a child of the service that ended before hello's answer.
TEST_P(ServiceDeath, AHelperHeldAsAGuessWhereTheSegmentsMakerEndedEndsAndTheCaptureGoesOn) {
    helperOfTheServiceEnds("ended");
}

// The segment made by a child of the service that runs on under another name.
TEST_P(ServiceDeath, AHelperHeldAsAGuessWhereTheSegmentsMakerIsNotNamedAsTheServiceEndsAndTheCaptureGoesOn) {
    helperOfTheServiceEnds("other-name");
}

// The segment made by a child of the service, named as it, that holds none of the process's FIFOs.
TEST_P(ServiceDeath, AHelperHeldAsAGuessWhereTheSegmentsMakerHoldsNoneOfItsFifosEndsAndTheCaptureGoesOn) {
    helperOfTheServiceEnds("holds-nothing");
}

// A service killed before a set-up (which then meets what the killed one left: its ready file, its
// request FIFO that nobody reads), which its supervisor starts again 15 s after the kill (an ordinary
// restart delay): the set-up's hello waits for the new service to read it, as a blocking open of the
// FIFO would, and the device is set up and captures. The program's clock stands still, so hello's own
// limit never passes. All of it runs in a pid namespace with a /proc of its own, so that no other test's
// service is seen. (No process named as the service running for 10 s was taken for the service's end:
// the set-up gave -1 10 s after the kill.)
TEST_F(ServiceDeath, ASetUpWhoseServiceIsRestartedLateByItsSupervisorGoesOnToItsAnswer) {
    static const char* const kScript = R"sh(set -u
supervisor=$1 service=$2
shift 2
TOV_SIM_SUPERVISOR_RESTART_MS=15000 "$supervisor" "$service" >/tmp/supervised.log 2>&1 &
supervising=$!
until [ -e /tmp/tcsSemKey_ServiceReady ] || ! kill -0 $supervising 2>/dev/null; do sleep 0.02; done
kill -KILL "$(sed -n 's/^tovsupervisor: started .* (pid \([0-9]*\)).*/\1/p' /tmp/supervised.log | head -n 1)"
until grep -q "it starts again in" /tmp/supervised.log || ! kill -0 $supervising 2>/dev/null; do sleep 0.02; done
"$@" >/tmp/steps.log 2>&1
echo "program: $?"
kill -TERM $supervising
wait $supervising
)sh";
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    std::vector<std::string> command{"/bin/sh", "-c", kScript, "sh", TOV_SUPERVISOR_PROGRAM, TOV_SERVICE_PROGRAM};
    for (const std::string& word :
         withEnvironment({}, true, {TOV_STEPS_PROGRAM, kSensors, kSerial, "type=3", "init", "capture=2", "exit"})) {
        command.push_back(word);
    }
    const std::vector<std::string> line = unshared({"--pid", "--fork", "--kill-child", "--mount-proc"}, command);
    if (line.empty()) return;
    const std::string log = dir_ + "/script.log";
    programs_.push_back(sandbox_->spawn(line, log));
    ASSERT_GT(programs_.back(), 0);
    const std::string steps = outside("/tmp/steps.log");
    const std::string supervised = outside("/tmp/supervised.log");
    EXPECT_EQ(finish(programs_.size() - 1), 0) << contents(log) << contents(steps) << contents(supervised);
    EXPECT_NE(contents(log).find("program: 0\n"), std::string::npos)
        << contents(log) << contents(steps) << contents(supervised);
    tovtest::expectLinesInOrder(contents(steps), {"type: 0", "init: 0", "capture 2: 1 ", "exit"});
    EXPECT_NE(contents(supervised).find("it starts again in 15000 ms"), std::string::npos)
        << contents(supervised);
}

// The service killed while a set-up waits for it to read the request FIFO (one that keeps it open, which
// closed it for a while; one that opens it at a request's event, which does not open it meanwhile): the
// set-up gives -1 at once, on a clock that stands still (so not at hello's 30 s). (It waited for a
// reader until hello's limit: the same kill while hello waits for its answer ended it at once.)
TEST_F(ServiceDeath, ASetUpWaitingForAReaderOfTheFifoEndsWhenTheServiceIsKilled) {
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    for (tovtest::ServiceMode mode : {tovtest::ServiceMode::Full, tovtest::ServiceMode::OpensOnEvent}) {
        SCOPED_TRACE(tovtest::serviceModeName(mode));
        mode_ = mode;
        ASSERT_NO_FATAL_FAILURE(startService({"TOV_SIM_CLOSE_REQUESTS=/tmp/closed"}));
        std::ofstream(outside("/tmp/closed")).flush();
        ASSERT_TRUE(serviceSays("its request FIFO is closed")) << serviceLog();
        const size_t program = start({"wait", "type=3", "init"});
        // Hello's event, set before its request goes.
        ASSERT_TRUE(serviceSays("a request's event came while its request FIFO is closed")) << said(program) << serviceLog();
        killService();
        ASSERT_TRUE(says(program, "init: ")) << "still waiting after the service was killed:\n" << said(program);
        EXPECT_EQ(finish(program), 0) << said(program);
        expectSaid({"wait: 0", "type: 0", "init: -1"}, program);
        fs::remove(outside("/tmp/closed"));
    }
}

// A framework process killed in the middle of writing a long request (a firmware image of 256 KiB, as
// long as the extended flows' requests) leaves it cut in the service's request FIFO: another framework
// process's requests behind it are answered, and the service goes on (a capture, goodbye). The cut is
// made certain: the service is stopped while the first process writes, so that the request fills the
// FIFO and waits there, and the process is killed in that write. (The second process's request was
// read as the rest of the cut one, and its call waited for ever.)
TEST_F(ServiceDeath, AProcessKilledWhileItWritesALongRequestCostsNoOtherProcessItsCall) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const size_t killed =
        start({"wait", "type=3", "init", "touch=/tmp/set0", "await=/tmp/go0", "firmware=262144", "exit"});
    const size_t next = start({"wait", "type=3", "init", "touch=/tmp/set1", "await=/tmp/go1", "firmware=262144",
                               "firmware=131072", "once=capture,4", "exit"});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/set0")) && fs::exists(outside("/tmp/set1")); }, kHung))
        << said(killed) << said(next);
    auto pending = [&] {
        const int fifo = ::open(outside("/tmp/CH_REQUEST").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int bytes = 0;
        if (fifo >= 0 && ioctl(fifo, FIONREAD, &bytes) != 0) bytes = 0;
        if (fifo >= 0) ::close(fifo);
        return bytes;
    };
    ASSERT_TRUE(tovtest::stopWhole(service_));
    std::ofstream(outside("/tmp/go0")).flush();
    const bool full = waitUntil([&] { return pending() >= 65536; }, tovtest::kHangLimit);
    stop(programs_[killed], SIGKILL);
    std::ofstream(outside("/tmp/go1")).flush();
    // The next process at its request, behind the cut one, before the service reads on.
    std::this_thread::sleep_for(200ms);
    kill(service_, SIGCONT);
    ASSERT_TRUE(full) << "the request never filled the FIFO:\n" << said(killed);
    const int ended = tovtest::waitFor(programs_[next], tovtest::kEndLimit);
    if (ended < 0) stop(programs_[next], SIGKILL);
    programs_[next] = 0;
    EXPECT_EQ(ended, 0) << "the next process's calls were not all answered:\n" << said(next) << serviceLog();
    expectSaid({"wait: 0", "type: 0", "init: 0", "touch", "await: ok", "firmware 262144: ", "firmware 131072: ",
                "once capture,4: 1", "exit"},
               next);
    EXPECT_NE(serviceLog().find("was cut short"), std::string::npos) << serviceLog();
}

// The service gone (killed, or stopped) while a set-up waits for its first sensor. It never sent the
// process an event, so no end of the event FIFO tells the process; the set-up still fails within
// seconds, on a clock that stands still (so not at the end of its minute).
TEST_P(ServiceDeath, ASetUpWaitingForSensorsEndsWhenTheServiceGoes) {
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
        // No sensor ever comes: no list can be read or made where it is looked for (an empty list
        // gets a default sensor).
        fs::remove(outside(std::string(kSensors) + "/sensors"));
        fs::create_directories(outside(std::string(kSensors) + "/sensors"));
        ASSERT_NO_FATAL_FAILURE(startService());
        fs::remove(outside("/tmp/setup"));
        const size_t program = start({"wait", "type=3", "await=/tmp/setup", "init"});
        ASSERT_TRUE(waitUntil([&] { return said(program).find("type: 0") != std::string::npos; }, kHung))
            << said(program);
        const size_t before = threads(programs_[program]);
        std::ofstream(outside("/tmp/setup")).flush();
        // In the wait for sensors: the listener and events handler have started (hello was answered)
        // and the set-up sleeps between its looks at the sensors, where its calls wait in a poll. (A
        // service killed before it answers hello is another matter: the hello waits for its reply.)
        ASSERT_TRUE(waitUntil(
            [&] { return threads(programs_[program]) >= before + 2 && sleeping(programs_[program]); },
            tovtest::kHangLimit))
            << said(program);
        if (signal == SIGKILL) {
            killService();
        } else {
            stop(service_, SIGTERM);
        }
        // Seconds on a loaded machine; the old set-up waited for its minute, which never passes here.
        const bool ended =
            waitUntil([&] { return said(program).find("init: ") != std::string::npos; }, tovtest::kHangLimit);
        if (!ended) stop(programs_[program], SIGKILL);
        ASSERT_TRUE(ended) << "still waiting after the service went:\n" << said(program);
        EXPECT_EQ(finish(program), 0) << said(program);
        expectSaid({"wait: 0", "type: 0", "await: ok", "init: -1"}, program);
    }
}

// A service slow to answer a process's first hello (its channels made seconds after hello came, as a
// busy or paused service makes them): the set-up waits for them within hello's own limit and works,
// and so does the next one in the process. (The set-up gave up after about a second.)
TEST_P(ServiceDeath, AHelloAnsweredLateStillSetsTheDeviceUp) {
    for (int lateMs : {500, 1500, 4000}) {
        SCOPED_TRACE(lateMs);
        ASSERT_NO_FATAL_FAILURE(startService({"TOV_SIM_HELLO_LATE_MS=" + std::to_string(lateMs)}));
        const size_t program = start({"wait", "type=1", "init", "exit", "init", "exit"});
        EXPECT_EQ(finish(program), 0) << said(program);
        expectSaid({"wait: 0", "init: 0", "exit", "init: 0", "exit"}, program);
        EXPECT_EQ(stop(service_, SIGTERM), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceDeath, ::testing::ValuesIn(tovtest::kServiceModes),
                         [](const auto& info) { return tovtest::serviceModeName(info.param); });

// A device set up again in the same process after a set-up that failed for want of a service (no
// ready file; then a ready file left behind with nobody answering) works once the service is up.
TEST_F(ServiceDeath, DeviceSetUpAfterOneThatFoundNoServiceWorksOnceTheServiceIsUp) {
    const std::string folder = tovtest::scratchFolder("si");
    ASSERT_FALSE(folder.empty());
    const std::string pipes = folder + "/", prefix = folder + "/k_", sensors = folder + "/sensors";
    fs::create_directories(sensors);
    std::ofstream(sensors + "/sensors") << kSerial << " 0001 0 1 4.30\n";
    tovClientTestSetPipeDirectory(pipes.c_str());
    palTestSetIpcKeyPrefix(prefix.c_str());
    // A set-up that finds no service gives up after a few tries of the request channel.
    tovClientTestSetWaits(0, 4);
    _PRINT_MSG_ = 0;
    _PRINT_RESULTS_ = 0;
    tfs_set_matcher_type(TFS_MATCHER_NT);
    TfsDevice device{};
    EXPECT_EQ(tfs_dev_init(&device), -1);
    std::ofstream(prefix + "ServiceReady") << pal::detail::ownIdentity() << "\n";
    EXPECT_EQ(tfs_dev_init(&device), -1);
    EXPECT_EQ(device.group, nullptr);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    tovClientTestSetWaits(0, 0);

    fs::remove(prefix + "ServiceReady");
    pid_t service = tovtest::spawn({TOV_SERVICE_PROGRAM, pipes, prefix, sensors}, folder + "/service.log");
    ASSERT_GT(service, 0);
    EXPECT_TRUE(waitUntil([&] { return fs::exists(prefix + "ServiceReady"); }, kHung))
        << contents(folder + "/service.log");
    EXPECT_EQ(tfs_dev_init(&device), 0);
    EXPECT_NE(device.group, nullptr);
    tfs_dev_exit(&device);
    EXPECT_EQ(gClientSystem.clientCount, 0u);
    tfs_set_matcher_type(0);
    _PRINT_MSG_ = 1;
    _PRINT_RESULTS_ = 1;
    EXPECT_EQ(stop(service, SIGTERM), 0);
    tovClientTestSetPipeDirectory(nullptr);
    palTestSetIpcKeyPrefix(nullptr);
    fs::remove_all(folder);
}

// The openings of a file, by whatever process and through whatever name (an inotify watch on it). Its
// closings are watched too: two like events in a row that were not read yet are told as one.
class Openings {
public:
    explicit Openings(const std::string& path) : watch_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (watch_ >= 0 && inotify_add_watch(watch_, path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
            ::close(watch_);
            watch_ = -1;
        }
    }
    ~Openings() {
        if (watch_ >= 0) ::close(watch_);
    }
    Openings(const Openings&) = delete;
    Openings& operator=(const Openings&) = delete;

    bool watching() const { return watch_ >= 0; }
    // How many there were since the watch began.
    size_t count() {
        alignas(inotify_event) char events[4096];
        for (ssize_t got; (got = read(watch_, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if ((event->mask & IN_OPEN) != 0) ++opened_;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return opened_;
    }

private:
    int watch_;
    size_t opened_ = 0;
};

// The framework's wait ends at its first look where the ready file opens, whenever it was written: one
// a service keeps from its last start and only opens; one its supervisor made half a second before it
// started it; the service's own, written before the framework's wall clock was set forward. The wait
// opens the file once, and the device is set up. (Written before every process named as the service
// started, each was taken for a killed service's and waited past for 2000 looks, 24-28 s, opened at
// each.)
TEST_F(ServiceDeath, TheWaitCountsTheReadyFileOnceItOpensWhenEverItWasWritten) {
    ASSERT_NO_FATAL_FAILURE(useTestClock());
    const std::string ready = outside("/tmp/tcsSemKey_ServiceReady");
    struct Written {
        const char* when;
        std::vector<std::string> environment;
        bool lastStart;
        bool supervisor;
        int64_t wallStepMs;
    };
    const std::vector<Written> cases{
        {"at its last start", {"TOV_SIM_KEEP_READY_FILE=1"}, true, false, 0},
        {"by its supervisor before it started it", {"TOV_SIM_KEEP_READY_FILE=1"}, false, true, 0},
        {"before the wall clock was set an hour forward", {}, false, false, 3600 * 1000},
    };
    int round = 0;
    for (const Written& written : cases) {
        SCOPED_TRACE(written.when);
        const std::string n = std::to_string(round++);
        stop(service_, SIGTERM);
        fs::remove(ready);
        if (written.lastStart) {
            // That start makes it, and serves a set-up; the service is stopped and keeps it.
            ASSERT_NO_FATAL_FAILURE(startServiceUp(written.environment));
            const size_t last = start({"wait", "type=3", "init", "exit"});
            EXPECT_EQ(finish(last), 0) << said(last);
            stop(service_, SIGTERM);
            ASSERT_TRUE(fs::exists(ready));
        }
        if (written.supervisor) {
            std::ofstream(ready) << "1\n";
            std::this_thread::sleep_for(500ms);
        }
        ASSERT_NO_FATAL_FAILURE(startServiceUp(written.environment));
        if (written.wallStepMs != 0) {
            TestClock* clock = testClockMap(outside(this->clock()).c_str());
            ASSERT_NE(clock, nullptr);
            testClockStepWall(clock, written.wallStepMs);
            munmap(clock, sizeof(TestClock));
        }
        Openings openings(ready);
        ASSERT_TRUE(openings.watching());
        const size_t program =
            start({"wait", "touch=/tmp/waited" + n, "await=/tmp/counted" + n, "type=3", "init", "exit"});
        ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/waited" + n)) || tovtest::ended(programs_[program]); },
                              kHang))
            << said(program);
        EXPECT_LT(openings.count(), 10u) << "the wait looked at the ready file again and again";
        std::ofstream(outside("/tmp/counted" + n)).flush();
        EXPECT_EQ(finish(program), 0) << said(program);
        expectSaid({"wait: 0", "touch", "await: ok", "type: 0", "init: 0", "exit"}, program);
    }
}

// tfs_wait_for_service made before the service runs, the service then started a few seconds later and
// taking 3 s more to come up: while no service runs (the wait then looks for one, as pidof does), or
// while another folder's service runs already (pidof finds it, and only the ready file tells it is not
// this one); with no ready file, or with the one a killed service left. The device is set up on the new
// service. The ready file counts once it opens: where a process named as the service runs and a killed
// one's file is there, the wait ends on it, and the set-up then waits for the new service to read its
// hello (within hello's 30 s) and sets the device up on it. Otherwise the wait ends once the new service
// is up, never before it was started. Other tests' services run on the machine beside the sandbox's:
// one of them may end the wait on the killed one's file, as the other folder's does.
struct LateService {
    const char* what;
    bool otherRuns;
    bool killedLeft;
};

void PrintTo(const LateService& late, std::ostream* out) { *out << late.what; }

class ServiceFoundLate : public ::testing::TestWithParam<std::tuple<LateService, tovtest::ServiceMode>> {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("sl");
        ASSERT_FALSE(dir_.empty());
        sandbox_ = std::make_unique<tovtest::Sandbox>(dir_ + "/tmp",
                                                      std::vector<std::string>{TOV_SOURCE_DIR, TOV_BINARY_DIR});
        ASSERT_NO_FATAL_FAILURE(tovtest::requireSandbox(*sandbox_));
        if (IsSkipped()) return;
        for (const char* sensors : {kSensors, kOtherSensors}) {
            fs::create_directories(sandbox_->outside(sensors));
            std::ofstream(sandbox_->outside(std::string(sensors) + "/sensors")) << kSerial << " 0001 0 1 4.30\n";
        }
        fs::create_directories(sandbox_->outside("/tmp/other"));
    }
    void TearDown() override {
        for (pid_t& process : processes_) {
            kill(process, SIGTERM);
            if (tovtest::waitFor(process, tovtest::kEndLimit) < 0) {
                kill(process, SIGKILL);
                tovtest::waitFor(process, tovtest::kEndLimit);
            }
        }
        sandbox_.reset();
        fs::remove_all(dir_);
    }

    // The folder's service (the framework's names), or another folder's.
    pid_t startService(bool other, const std::string& log, const std::vector<std::string>& environment = {}) {
        std::vector<std::string> line{"/usr/bin/env"};
        line.insert(line.end(), environment.begin(), environment.end());
        for (const std::string& assignment : tovtest::serviceModeEnvironment(std::get<1>(GetParam()))) {
            line.push_back(assignment);
        }
        line.push_back(TOV_SERVICE_PROGRAM);
        if (other) line.insert(line.end(), {"/tmp/other/", "/tmp/other/k_", kOtherSensors});
        const pid_t service = sandbox_->spawn(line, dir_ + "/" + log);
        if (service > 0) processes_.push_back(service);
        return service;
    }
    bool readyIn(const std::string& readyFile) {
        return waitUntil([&] { return fs::exists(sandbox_->outside(readyFile)); }, kHung);
    }

    static constexpr const char* kOtherSensors = "/tmp/other-sensors";
    std::string dir_;
    std::unique_ptr<tovtest::Sandbox> sandbox_;
    std::vector<pid_t> processes_;
};

TEST_P(ServiceFoundLate, TheWaitEndsOnceTheFoldersOwnServiceIsUp) {
    const LateService& late = std::get<0>(GetParam());
    const bool guess = late.killedLeft;
    if (late.otherRuns) {
        ASSERT_GT(startService(true, "other.log"), 0);
        ASSERT_TRUE(readyIn("/tmp/other/k_ServiceReady")) << contents(dir_ + "/other.log");
    }
    if (late.killedLeft) {
        const pid_t killed = startService(false, "killed.log");
        ASSERT_GT(killed, 0);
        ASSERT_TRUE(readyIn("/tmp/tcsSemKey_ServiceReady")) << contents(dir_ + "/killed.log");
        kill(killed, SIGKILL);
        tovtest::waitFor(killed, tovtest::kEndLimit);
        processes_.erase(std::find(processes_.begin(), processes_.end(), killed));
        ASSERT_TRUE(fs::exists(sandbox_->outside("/tmp/tcsSemKey_ServiceReady")));
    }
    const pid_t program = sandbox_->spawn({TOV_STEPS_PROGRAM, kSensors, kSerial, "wait", "type=3", "init", "exit"},
                                          dir_ + "/steps.log");
    ASSERT_GT(program, 0);
    processes_.push_back(program);
    std::this_thread::sleep_for(guess ? 2s : 5s);
    // Looked at before the start: the wait may end as soon as the service is up.
    const bool early = contents(dir_ + "/steps.log").find("wait:") != std::string::npos;
    // Seconds before it makes anything: what a killed one left is there meanwhile.
    ASSERT_GT(startService(false, "service.log", {"TOV_SIM_START_LATE_MS=3000"}), 0);
    const int ended = tovtest::waitFor(program, kHung);
    processes_.erase(std::find(processes_.begin(), processes_.end(), program));
    EXPECT_EQ(ended, 0) << contents(dir_ + "/steps.log") << contents(dir_ + "/service.log");
    tovtest::expectLinesInOrder(contents(dir_ + "/steps.log"), {"wait: 0", "type: 0", "init: 0", "exit"});
    if (!guess) {
        EXPECT_FALSE(early) << "the wait ended before the folder's service was started";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Services, ServiceFoundLate,
    ::testing::Combine(::testing::Values(LateService{"NoneOfTheFolders", false, false},
                                         LateService{"AKilledOnesReadyFileLeft", false, true},
                                         LateService{"AnotherFoldersServiceRuns", true, false},
                                         LateService{"AnotherFoldersServiceRunsAndAKilledOnesReadyFileLeft", true, true}),
                       ::testing::ValuesIn(tovtest::kServiceModes)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).what) + tovtest::serviceModeName(std::get<1>(info.param));
    });

}  // namespace
