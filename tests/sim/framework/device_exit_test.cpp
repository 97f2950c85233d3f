// A framework's program with more than one thread on its device, and sensors plugged as it captures: C
// programs linked with libtovkit.so and the service process, in a sandbox where they meet at the fixed
// names. tfs_dev_exit from another thread while a call waits (and from the call's own thread after it),
// tfs_dev_exit during tfs_dev_init, a second call on a busy device, a sensor plugged as a capture starts
// or ends, a child forked while the device captures, the library unloaded right after its last release
// (and loaded again); and other programs' set-ups meanwhile.
#include "sim/framework/test_clock.h"
#include "tests/sim/framework/processes.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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
constexpr const char* kSerial = "TOV00001";
const std::string kClock = std::string(kSensors) + "/clock";
// How long a framework program may run before it counts as hung: the test's own limit less the
// time to report it.
constexpr std::chrono::seconds kHung{TOV_TEST_LIMIT_S - 20};

class DeviceExit : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("exit");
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
        for (pid_t& program : programs_) stop(program);
        stop(service_);
        sandbox_.reset();
        fs::remove_all(dir_);
    }

    std::string outside(const std::string& path) const { return sandbox_->outside(path); }

    void startService(const std::vector<std::string>& environment = {}) {
        service_ = tovtest::startReadyService(*sandbox_, TOV_SERVICE_PROGRAM, dir_ + "/service.log", kHung, environment);
        ASSERT_GT(service_, 0) << contents(dir_ + "/service.log");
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

    // A framework program with its steps; on the test clock, which stands still, its limits are
    // never reached by themselves: a wait that does not end otherwise hangs it.
    size_t start(const std::vector<std::string>& steps, bool stillClock = false) {
        std::vector<std::string> arguments{TOV_STEPS_PROGRAM, kSensors, kSerial};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        if (stillClock) arguments = tovtest::onStillClock(arguments, TOV_SIM_CLOCK_PRELOAD, kClock);
        return startProgram(arguments);
    }
    size_t startProgram(const std::vector<std::string>& arguments) {
        programs_.push_back(sandbox_->spawn(arguments, dir_ + "/steps" + std::to_string(programs_.size()) + ".log"));
        return programs_.size() - 1;
    }
    // Its exit status, 128 when a signal ended it; -1 when it hung (it is then stopped).
    int finish(size_t program) {
        const int status = tovtest::waitFor(programs_[program], kHung);
        if (status < 0) stop(programs_[program]);
        programs_[program] = 0;
        return status;
    }
    int run(const std::vector<std::string>& steps) { return finish(start(steps)); }
    std::string said(size_t program = 0) const {
        return contents(dir_ + "/steps" + std::to_string(program) + ".log");
    }
    bool hasSaid(size_t program, const std::string& line) const {
        return ("\n" + said(program)).find("\n" + line) != std::string::npos;
    }
    // Lines that begin so, in this order, among the program's output.
    void expectSaid(const std::vector<std::string>& lines, size_t program) const {
        tovtest::expectLinesInOrder(said(program), lines, "\nthe service said:\n" + contents(dir_ + "/service.log"));
    }

    std::string dir_;
    std::unique_ptr<tovtest::Sandbox> sandbox_;
    pid_t service_ = 0;
    std::vector<pid_t> programs_;
};

// Each waiting call is ended with -1 and the device is released under it without a crash; the
// device is set up again afterwards and works (a swipe-less call ends the same way). The sanitizer
// builds' checks end the program with an error when freed memory is used or anything leaked.
TEST_F(DeviceExit, ExitFromAnotherThreadEndsTheWaitingCallWithMinusOne) {
    ASSERT_NO_FATAL_FAILURE(startService());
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
        programs_.clear();
        ASSERT_EQ(run(steps), 0) << said();
        const std::string text = said();
        for (const char* call : road.calls) {
            EXPECT_NE(text.find(std::string("exit while ") + call + ": -1 (asked)"), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("init: -1"), std::string::npos) << text;
    }
}

// tfs_dev_exit from another thread while a capture waits to write its request, nobody reading the
// service's request FIFO (a service between two opens of it: here one that closed it while a file the
// test makes is there): the capture returns, with -1, while nobody reads yet, on a clock that stands
// still (so not at a bound of either). The release's own requests wait for the service's reading, as a
// blocking write would, and go once it reads again: the release returns, and the program sets the
// device up anew and captures. (The release returned at
// its 10 s bound with the capture still inside the library, where it waited for as long as nobody read:
// a framework that unloads the library after its release unloaded it under the call.)
TEST_F(DeviceExit, ExitFromAnotherThreadEndsACaptureWaitingToWriteItsRequest) {
    ASSERT_NO_FATAL_FAILURE(startService({"TOV_SIM_CLOSE_REQUESTS=/tmp/closed"}));
    const size_t program = start({"wait", "type=3", "init", "touch=/tmp/set", "await=/tmp/closing",
                                  "exit-during=capture,/tmp/exit,/tmp/returned", "await=/tmp/reading", "wait", "init",
                                  "capture=1", "exit"},
                                 true);
    const std::string service = dir_ + "/service.log";
    auto serviceSaid = [&](const std::string& line) { return tovtest::occurrences(contents(service), line); };
    const std::chrono::seconds hang{tovtest::kHangMs / 1000};
    ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/set")) || tovtest::ended(programs_[program]); }, hang))
        << said(program);
    std::ofstream(outside("/tmp/closed")).flush();
    ASSERT_TRUE(waitUntil([&] { return serviceSaid("its request FIFO is closed") == 1; }, hang)) << contents(service);
    std::ofstream(outside("/tmp/closing")).flush();
    // The capture's request is on its way: its event, set before the request goes, came while the FIFO
    // is closed. A moment later it waits for a reader (the release ends it however soon it comes).
    ASSERT_TRUE(waitUntil([&] { return serviceSaid("a request's event came while its request FIFO is closed") > 0; },
                          hang))
        << said(program) << contents(service);
    std::this_thread::sleep_for(500ms);
    std::ofstream(outside("/tmp/exit")).flush();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/returned")); }, hang))
        << "the capture did not return while nobody read:\n" << said(program);
    // Its requests wait for the service's reading meanwhile (they gave up at once, sending nothing).
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(said(program).find("exit during capture: released"), std::string::npos)
        << "the release returned while nobody read its requests:\n" << said(program);
    fs::remove(outside("/tmp/closed"));
    ASSERT_TRUE(waitUntil([&] { return serviceSaid("its request FIFO is read again") == 1; }, hang)) << contents(service);
    ASSERT_TRUE(waitUntil([&] { return hasSaid(program, "exit during capture: released"); }, hang))
        << "the release did not return once the service read again:\n" << said(program);
    std::ofstream(outside("/tmp/reading")).flush();
    EXPECT_EQ(finish(program), 0) << said(program);
    expectSaid({"init: 0", "touch", "await: ok", "exit during capture: released, the call had returned",
                "exit during capture: -1", "await: ok", "wait: 0", "init: 0", "capture 1: 1 ", "exit"},
               program);
}

// A framework process that lives on releases its device from another thread while its capture waits for
// a swipe and the service pauses in its reading for a second (it closes its request FIFO): the release's
// requests (the sensor's close, the client's destroy, goodbye) wait for the service to read again, as a
// blocking write would, and go. Another framework process then sets up and captures on the sensor.
// (The release's requests gave up at the first look that found nobody reading: the release returned
// having sent nothing, the first process's client and its capture stayed armed at the service, and the
// other process's capture gave -1 at once, until the first process ended.)
TEST_F(DeviceExit, AReleaseDuringAPauseInTheServicesReadingLetsAnotherProcessCapture) {
    ASSERT_NO_FATAL_FAILURE(startService({"TOV_SIM_CLOSE_REQUESTS=/tmp/closed 1000"}));
    const size_t first = start({"wait", "type=3", "init", "exit-during=capture,/tmp/exit", "await=/tmp/done"}, true);
    const std::string service = dir_ + "/service.log";
    auto serviceSaid = [&](const std::string& line) { return tovtest::occurrences(contents(service), line); };
    const std::chrono::seconds hang{tovtest::kHangMs / 1000};
    const std::string waiting = outside(std::string(kSensors) + "/" + kSerial + ".waiting");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(waiting) || tovtest::ended(programs_[first]); }, hang))
        << said(first);
    std::ofstream(outside("/tmp/closed")).flush();
    ASSERT_TRUE(waitUntil([&] { return serviceSaid("its request FIFO is closed") == 1; }, hang)) << contents(service);
    std::ofstream(outside("/tmp/exit")).flush();
    ASSERT_TRUE(waitUntil([&] { return hasSaid(first, "exit during capture: "); }, hang)) << said(first);
    EXPECT_EQ(serviceSaid("its request FIFO is read again"), 1u) << "the release returned during the pause:\n"
                                                                 << said(first) << contents(service);
    const size_t second = start({"wait", "type=3", "init", "capture=2", "exit"});
    EXPECT_EQ(finish(second), 0) << said(second);
    expectSaid({"wait: 0", "type: 0", "init: 0", "capture 2: 1 ", "exit"}, second);
    std::ofstream(outside("/tmp/done")).flush();
    EXPECT_EQ(finish(first), 0) << said(first);
    expectSaid({"init: 0", "exit during capture: released, the call had returned", "exit during capture: -1"}, first);
}

// The README's way to end a call, and then what a framework does after any failure: the call's own
// thread, handed -1, releases the device too while the other thread's release still waits for it to
// leave. The device is released once and the program goes on with it. (It ended with SIGSEGV in the
// second release, on the group the first had freed.)
TEST_F(DeviceExit, ExitFromTheWaitingCallsThreadTooReleasesTheDeviceOnce) {
    ASSERT_NO_FATAL_FAILURE(startService());
    struct Road {
        const char* type;
        const char* call;
    };
    for (const Road& road : {Road{"type=3", "capture"}, Road{"type=1", "verify"}}) {
        SCOPED_TRACE(road.call);
        programs_.clear();
        const size_t program = start({"wait", road.type, "init", std::string("exit-both-while=") + road.call, "init",
                                      std::string("exit-both-while=") + road.call, "init", "exit"});
        ASSERT_EQ(finish(program), 0) << said(program);
        const std::string both = std::string("exit both while ") + road.call + ": -1 (asked)";
        expectSaid({"init: 0", both, "init: 0", both, "init: 0", "exit"}, program);
    }
}

// tfs_dev_exit from another thread while tfs_dev_init waits for its sensors (none is plugged, and the
// program's clock stands still, so the set-up's minute never passes by itself): the set-up ends with -1
// and releases what it made, and once a sensor is plugged the device is set up again and captures.
// (The exit freed the group and context under the set-up, which wrote into them and then released a
// null group.)
TEST_F(DeviceExit, ExitDuringTheSetUpEndsItAndTheDeviceSetsUpAgain) {
    // No sensor: no list can be read where it is looked for (an empty one gets a default sensor).
    const std::string list = outside(std::string(kSensors) + "/sensors");
    fs::remove(list);
    fs::create_directories(list);
    ASSERT_NO_FATAL_FAILURE(startService());
    const size_t program = start({"wait", "type=3", "exit-when=/tmp/go", "await=/tmp/setup", "init", "join-exit",
                                  "await=/tmp/plugged", "init", "capture=1", "exit"},
                                 true);
    ASSERT_TRUE(waitUntil([&] { return hasSaid(program, "exit when: waiting"); }, kHung)) << said(program);
    const size_t before = tovtest::threadCount(programs_[program]);
    std::ofstream(outside("/tmp/setup")).flush();
    // In the wait for sensors: the listener and events handler have started and the set-up sleeps
    // between its looks at the sensors.
    ASSERT_TRUE(waitUntil(
        [&] {
            return tovtest::threadCount(programs_[program]) >= before + 2 && tovtest::mainThreadSleeps(programs_[program]);
        },
        kHung))
        << said(program);
    std::ofstream(outside("/tmp/go")).flush();
    ASSERT_TRUE(waitUntil([&] { return hasSaid(program, "exit joined"); }, kHung))
        << "the set-up went on waiting:\n" << said(program);
    fs::remove_all(list);
    std::ofstream(list) << kSerial << " 0001 0 1 4.30\n";
    std::ofstream(outside("/tmp/plugged")).flush();
    EXPECT_EQ(finish(program), 0) << said(program);
    expectSaid({"exit when: waiting", "await: ok", "init: -1", "exit joined", "await: ok", "init: 0", "capture 1: 1 ",
                "exit"},
               program);
}

// Two threads of one program on one device: the second call (the same kind) is refused at once with
// -1 while the first waits for the swipe, and the sensor still asks for it. Another program sets up on
// the service meanwhile; the first call takes its person's swipe, the device captures on, and a third
// program sets up afterwards. (Both calls armed the sensor, took each other's ends, gave -1, and
// every other program's set-up failed after some 20 s.)
TEST_F(DeviceExit, ASecondCallOnABusyDeviceIsRefusedAndOtherProgramsSetUp) {
    ASSERT_NO_FATAL_FAILURE(startService());
    struct Road {
        const char* type;
        const char* call;
        const char* before;
        const char* first;
    };
    int round = 0;
    for (const Road& road : {Road{"type=3", "capture", "touch=/tmp/none", "1"},
                             Road{"type=1", "identify", "enroll=0", "1"}}) {
        SCOPED_TRACE(road.call);
        const std::string go = "/tmp/go" + std::to_string(round++);
        const size_t a = start({"wait", road.type, "init", road.before,
                                std::string("two-calls=") + road.call + ",0," + go, "capture=2", "exit"});
        const std::string second = std::string("two calls ") + road.call + ": second ";
        ASSERT_TRUE(waitUntil([&] { return hasSaid(a, second) || tovtest::ended(programs_[a]); }, kHung)) << said(a);
        expectSaid({second + "-1 "}, a);
        EXPECT_NE(said(a).find("still asked)"), std::string::npos) << "the refused call ended the first's:\n" << said(a);
        const size_t b = start({"wait", "type=3", "init", "exit"});
        EXPECT_EQ(finish(b), 0) << said(b);
        expectSaid({"init: 0", "exit"}, b);
        std::ofstream(outside(go)).flush();
        EXPECT_EQ(finish(a), 0) << said(a);
        expectSaid({std::string("two calls ") + road.call + ": first " + road.first, "capture 2: "}, a);
        const size_t c = start({"wait", "type=3", "init", "capture=3", "exit"});
        EXPECT_EQ(finish(c), 0) << said(c);
        expectSaid({"init: 0", "capture 3: 1 ", "exit"}, c);
        if (HasFailure()) break;
    }
}

// Sensors plugged while the device captures: one that the library counts just as tfs_capture starts is
// armed with the others, and the finger swiped on it is captured; one that comes as a capture ends
// gets no capture that nobody waits for. The program captures on with all three, and the next
// program sets up and captures. (The first capture waited for ever for an arming that could not come;
// after the second, the service's request thread stayed in the program's goodbye while the stack read
// the new sensor's flash, and the next program's set-up failed.)
TEST_F(DeviceExit, SensorsPluggedAsACaptureStartsOrEndsJoinTheGroupSoundly) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const size_t a = start({"wait", "type=3", "init", "plug-capture=TOV00002,1", "capture-plug=TOV00003,2", "capture=3",
                            "exit"});
    EXPECT_EQ(finish(a), 0) << said(a);
    expectSaid({"init: 0", "plug capture TOV00002: 1 ", "capture plug TOV00003: 1", "capture 3: 1 ", "exit"}, a);
    const size_t b = start({"wait", "type=3", "init", "capture=4", "exit"});
    EXPECT_EQ(finish(b), 0) << said(b);
    expectSaid({"init: 0", "capture 4: 1 ", "exit"}, b);
}

// A program forks, its device idle or capturing: the child releases the device it inherited, calls on
// it, or just exits (by exit(), as a framework's child leaves). Each child ends at once and sends the
// service nothing under its own pid (the service never hears of it), and the parent's device goes on:
// its capture under way takes its person's swipe, and so do the captures after. (The releasing child
// hung for ever in the tear-down of copies of the parent's threads and events, and a child's call went
// to the service under its pid and waited on the parent's replies.)
TEST_F(DeviceExit, AForkedChildReleasesCallsOrExitsAndTheParentsCaptureGoesOn) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const size_t program = start({"wait", "type=3", "init", "fork=release", "capture=1", "fork=call", "capture=2",
                                  "fork=exit", "fork-while=release", "fork-while=call", "fork-while=exit", "capture=3",
                                  "exit"});
    EXPECT_EQ(finish(program), 0) << said(program);
    const std::string captured = "fork while capture: 1";
    expectSaid({"init: 0", "forked child ", "fork release: child exited 0", "capture 1: 1 ", "forked child ",
                "fork call: child exited 0", "capture 2: 1 ", "forked child ", "fork exit: child exited 0",
                "forked child ", "fork release: child exited 0", captured, "forked child ", "fork call: child exited 0",
                captured, "forked child ", "fork exit: child exited 0", captured, "capture 3: 1 ", "exit"},
               program);
    const std::string text = said(program);
    const std::string service = contents(dir_ + "/service.log");
    size_t children = 0;
    for (size_t at = text.find("forked child "); at != std::string::npos; at = text.find("forked child ", at + 1)) {
        const std::string pid = std::to_string(std::atoi(text.c_str() + at + 13));
        const std::string did = text.substr(at, text.find('\n', at) - at);
        EXPECT_TRUE(did.find(": released") != std::string::npos || did.find(": exits") != std::string::npos ||
                    did.find(": capture -1") != std::string::npos)
            << did;
        EXPECT_EQ(service.find("process " + pid + " "), std::string::npos) << did << "\n" << service;
        ++children;
    }
    EXPECT_EQ(children, 6u) << text;
}

// A framework that loads the library for one use unloads it as soon as its last release has returned:
// while a sensor-ready callback takes two seconds, and while a request that gave up at its limit still
// has its rest to write to a stopped service. The release returns once the callback has and the rest
// is given up, no thread of the library is left, and the program unloads the library and ends. The
// service, let go on, drops the request left cut and serves the next program. (The ready thread, left
// to itself, and the rest's writer ran on in the unloaded library.)
TEST_F(DeviceExit, TheLibraryUnloadsRightAfterItsLastReleaseWithWorkInFlight) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const size_t ready = startProgram({TOV_UNLOAD_PROGRAM, TOV_TOVKIT_LIBRARY, "ready"});
    EXPECT_EQ(finish(ready), 0) << said(ready);
    expectSaid({"wait: 0", "create: 0", "callback: 0", "destroy: 0", "ready callback returned", "threads left: 0",
                "unloaded"},
               ready);

    const size_t rest = startProgram({TOV_UNLOAD_PROGRAM, TOV_TOVKIT_SEAMED, "rest", "/tmp/set", "/tmp/go"});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(outside("/tmp/set")) || tovtest::ended(programs_[rest]); }, kHung))
        << said(rest);
    ASSERT_TRUE(tovtest::stopWhole(service_));
    std::ofstream(outside("/tmp/go")).flush();
    const int status = finish(rest);
    kill(service_, SIGCONT);
    EXPECT_EQ(status, 0) << said(rest);
    expectSaid({"wait: 0", "create: 0", "firmware: 34", "destroy: ", "threads left: 0", "unloaded"}, rest);
    const size_t next = start({"wait", "type=3", "init", "capture=1", "exit"});
    EXPECT_EQ(finish(next), 0) << said(next);
    expectSaid({"init: 0", "capture 1: 1 ", "exit"}, next);
}

// tfs_dev_exit from another thread while the set-up waits for hello's answer, which the service holds:
// the release ends that wait (hello's answer is dropped when it comes) and returns once the set-up is
// done with the device, well within its bound and while the service still holds hello; the set-up then
// returns, and the framework unloads the library. The service serves the next process. (The release returned at its 10 s bound with the set-up still inside
// the library, waiting for the answer, which a framework that unloads the library then unloaded under it.)
TEST_F(DeviceExit, AReleaseWhileHelloIsHeldEndsTheSetUpAndTheLibraryUnloads) {
    std::ofstream(outside("/tmp/hold")).flush();
    ASSERT_NO_FATAL_FAILURE(startService({"TOV_SIM_HOLD_CALL=15 /tmp/hold"}));
    const size_t setup = startProgram(tovtest::onStillClock({TOV_UNLOAD_PROGRAM, TOV_TOVKIT_LIBRARY, "setup", "/tmp/go"},
                                                            TOV_SIM_CLOCK_PRELOAD, kClock));
    const std::string service = dir_ + "/service.log";
    ASSERT_TRUE(waitUntil([&] { return contents(service).find("call 15 of process") != std::string::npos; },
                          std::chrono::seconds(tovtest::kHangMs / 1000)))
        << said(setup) << contents(service);
    std::ofstream(outside("/tmp/go")).flush();
    EXPECT_EQ(finish(setup), 0) << said(setup);
    expectSaid({"wait: 0", "released, the set-up returned", "init: -1", "threads left: 0", "unloaded"}, setup);
    fs::remove(outside("/tmp/hold"));
    const size_t next = start({"wait", "type=3", "init", "capture=1", "exit"});
    EXPECT_EQ(finish(next), 0) << said(next);
    expectSaid({"init: 0", "capture 1: 1 ", "exit"}, next);
}

// A framework that unloads the library between uses releases its device while its capture waits and
// the release reaches nothing of the service: its state word says stopped (the capture gave -1 as it
// turned), or it pauses in its reading for longer than the release's 5 s (on a clock that stands still
// but for the test's move past them). The process's client stays at the service with its capture armed.
// The library is unloaded, the service serves again, and the library, loaded anew, sets the device up:
// the set-up destroys the client left first, and the capture takes its person's swipe. (What was left
// went with the unloaded library: the set-up destroyed nothing, and every capture gave -1 at once until
// the process ended.)
TEST_F(DeviceExit, AClientLeftAtTheServiceIsDestroyedByTheSetUpOfTheLibraryLoadedAgain) {
    ASSERT_NO_FATAL_FAILURE(startService({"TOV_SIM_STOPPED_WHILE=/tmp/stopped", "TOV_SIM_CLOSE_REQUESTS=/tmp/closed"}));
    const std::string service = dir_ + "/service.log";
    auto serviceSaid = [&](const std::string& line) { return tovtest::occurrences(contents(service), line); };
    const std::chrono::seconds hang{tovtest::kHangMs / 1000};
    TestClock* clock = testClockMap(outside(kClock).c_str());
    ASSERT_NE(clock, nullptr);
    const std::unique_ptr<TestClock, void (*)(TestClock*)> unmapped(clock, [](TestClock* c) { munmap(c, sizeof(*c)); });
    struct Road {
        const char* name;
        const char* file;     // made to keep the release from the service, removed to let it serve again
        const char* made;     // what the service says once the file is there
        const char* removed;  // and once it is gone
    };
    for (const Road& road : {Road{"the word says stopped", "/tmp/stopped", "its state word says stopped (5)",
                                  "its state word says running (0) again"},
                             Road{"a pause in the service's reading", "/tmp/closed", "its request FIFO is closed",
                                  "its request FIFO is read again"}}) {
        SCOPED_TRACE(road.name);
        for (const char* path : {"/tmp/exit", "/tmp/released", "/tmp/go"}) fs::remove(outside(path));
        const size_t program = startProgram(tovtest::onStillClock(
            {TOV_UNLOAD_PROGRAM, TOV_TOVKIT_LIBRARY, "again", "/tmp/exit", "/tmp/released", "/tmp/go"},
            TOV_SIM_CLOCK_PRELOAD, kClock));
        auto ended = [&] { return tovtest::ended(programs_[program]); };
        ASSERT_TRUE(waitUntil([&] { return hasSaid(program, "Waiting for finger swipe") || ended(); }, hang))
            << said(program);
        const size_t made = serviceSaid(road.made), removed = serviceSaid(road.removed);
        std::ofstream(outside(road.file)).flush();
        ASSERT_TRUE(waitUntil([&] { return serviceSaid(road.made) > made; }, hang)) << contents(service);
        std::ofstream(outside("/tmp/exit")).flush();
        auto released = [&] { return fs::exists(outside("/tmp/released")) || ended(); };
        if (std::string(road.file) == "/tmp/closed") {
            // The release's requests wait for a reader; their 5 s pass at a move of the clock. Moved
            // until the release is done: the capture's own end may set a request's event before the
            // release has taken its time (moved once at the first such event, the release's 5 s could
            // begin after the move, on a clock that then stood for good).
            const std::string waits = "a request's event came while its request FIFO is closed";
            ASSERT_TRUE(waitUntil([&] { return serviceSaid(waits) > 0; }, hang)) << said(program) << contents(service);
            const auto giveUp = std::chrono::steady_clock::now() + hang;
            do {
                testClockMove(clock, 6000);
            } while (!waitUntil(released, std::chrono::seconds(1)) && std::chrono::steady_clock::now() < giveUp);
        }
        ASSERT_TRUE(waitUntil(released, hang)) << said(program) << contents(service);
        fs::remove(outside(road.file));
        ASSERT_TRUE(waitUntil([&] { return serviceSaid(road.removed) > removed; }, hang)) << contents(service);
        std::ofstream(outside("/tmp/go")).flush();
        // The person swipes once the capture of the library loaded anew waits for a swipe (the one left
        // at the service may ask meanwhile), unless the capture gave its result first.
        auto second = [&] {
            const std::string text = said(program);
            const size_t unloaded = text.find("unloaded");
            return unloaded == std::string::npos ? std::string() : text.substr(unloaded);
        };
        ASSERT_TRUE(waitUntil(
            [&] {
                const std::string text = second();
                return text.find("Waiting for finger swipe") != std::string::npos ||
                       text.find("capture: ") != std::string::npos || ended();
            },
            hang))
            << said(program) << contents(service);
        if (second().find("capture: ") == std::string::npos) {
            const std::string swipe = outside(std::string(kSensors) + "/" + kSerial + ".swipe");
            std::ofstream(swipe + ".new") << "1 0\n";
            fs::rename(swipe + ".new", swipe);
        }
        EXPECT_EQ(finish(program), 0) << said(program);
        expectSaid({"wait: 0", "init: 0", "capture: -1", "released", "threads left: 0", "unloaded", "wait: 0", "init: 0",
                    "capture: 1", "released", "threads left: 0", "unloaded"},
                   program);
    }
}

}  // namespace
