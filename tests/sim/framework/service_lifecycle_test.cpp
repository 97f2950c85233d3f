// The service stand-in's life beside its clients: a client process killed in the middle of a flow
// never keeps the service from serving the next one, nor from stopping, and loses or doubles no
// user; a second service is refused while one runs, and one started while the previous one stops
// waits for it.
#include "apps/shared/calls.h"
#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "platform/memory.h"
#include "platform/test_seams.h"
#include "tcs/handle_map.h"
#include "tests/platform/thread_stacks.h"
#include "tests/sim/framework/processes.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <grp.h>
#include <sched.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tovtest::contents;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr const char* kSerial = "TOV00001";
constexpr const char* kApp = "LIFE";
constexpr uint32_t kMatcher = 1;
// Hang guards only: what the tests wait for comes at once where nothing is wedged.
constexpr auto kServedLimit = std::chrono::seconds(TOV_TEST_LIMIT_S / 4);
constexpr auto kStopLimit = tovtest::kEndLimit;

// Polls until the condition holds or the limit passed; the condition's last answer.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// --- The client process: this test binary run again with the flow to run in its environment ------------

struct ChildState {
    std::mutex lock;
    std::condition_variable changed;
    std::string sensor;
    bool captured = false;
    TcsResult captureStatus = 0;
};

TcsResult onSystem(void*, void* context, EventRecord* event) {
    auto* state = static_cast<ChildState*>(context);
    if (event->id == 3 && event->data != nullptr) {
        std::lock_guard<std::mutex> hold(state->lock);
        state->sensor.assign(static_cast<const char*>(event->data),
                             strnlen(static_cast<const char*>(event->data), event->dataSize));
        state->changed.notify_all();
    }
    return TCS_RESULT_OK;
}

TcsResult onProgress(void*, void*, EventRecord*) { return TCS_RESULT_OK; }

TcsResult onCapture(void* image, TcsResult status, void* context) {
    auto* state = static_cast<ChildState*>(context);
    if (image != nullptr && status == TCS_RESULT_OK) tcsHandleDestroy(TcsHandle(uintptr_t(image)));
    std::lock_guard<std::mutex> hold(state->lock);
    state->captured = true;
    state->captureStatus = status;
    state->changed.notify_all();
    return TCS_RESULT_OK;
}

// The bytes of a string that outlives the buffer.
SizedBuffer bytesOf(const std::string& text) {
    return SizedBuffer{uint32_t(text.size()), reinterpret_cast<const uint8_t*>(text.data())};
}
SizedBuffer bytesOf(std::string&&) = delete;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Runs by itself only as a child of the tests below: TOV_LIFECYCLE_FLOW names what it does.
//   seed      formats the database and enrolls user "seed", then ends in order;
//   enroll    enrolls users "u<n>", "u<n+1>", ... (n from TOV_LIFECYCLE_USER) one after the other;
//   verify, identify, capture   verifies "seed", identifies, or captures, again and again;
//   list      prints each user of the storage with the count of its templates, then ends in order;
//   hold      makes a call (get parameter) that the service is set to hold;
//   capture-wait   starts a capture and waits (to be killed);
//   capture-once   captures once and ends in order.
// Each flow's start and result is a line of its output.
TEST(ServiceLifecycleChild, Flow) {
    const char* flow = std::getenv("TOV_LIFECYCLE_FLOW");
    if (flow == nullptr) GTEST_SKIP() << "a client process of the ServiceLifecycle tests";
    const std::string dir = std::getenv("TOV_LIFECYCLE_DIR");
    const std::string what = flow;
    tovClientTestSetPipeDirectory((dir + "/").c_str());
    palTestSetIpcKeyPrefix((dir + "/k_").c_str());
    ChildState state;
    TcsHandle client = 0, sensor = 0, database = 0, app = 0;
    // A service that has not made this process's channels within the library's second (a loaded
    // machine) fails the create with 207; it answers the next hello on them, as a framework retries.
    TcsResult created = TCS_RESULT_FILE_OPEN_FAILED;
    for (int attempt = 0; attempt < 10 && created == TCS_RESULT_FILE_OPEN_FAILED; ++attempt) {
        created = tcsClientCreate(&client);
    }
    ASSERT_EQ(created, TCS_RESULT_OK);
    if (what == "hold") {
        say("holding");
        uint32_t value = 0;
        say("held " + std::to_string(tcsGetParam(client, 6, &value)));
        tcsClientDestroy(client);
        return;
    }
    ASSERT_EQ(tcsClientEventsAddCallback(client, onSystem, &state), TCS_RESULT_OK);
    {
        std::unique_lock<std::mutex> hold(state.lock);
        ASSERT_TRUE(state.changed.wait_for(hold, kServedLimit, [&] { return !state.sensor.empty(); }));
    }
    ASSERT_EQ(tcsSensorOpenA(client, state.sensor.c_str(), &sensor), TCS_RESULT_OK);
    if (what == "capture-wait" || what == "capture-once") {
        say("begin seed");
        const TcsResult started = tcsSensorGetFingerprintAsyncA(sensor, onCapture, &state, nullptr);
        say("capturing " + std::to_string(started));
        if (what == "capture-wait") {
            for (;;) pause();
        }
        if (started == TCS_RESULT_OK) {
            std::unique_lock<std::mutex> hold(state.lock);
            state.changed.wait(hold, [&] { return state.captured; });
        }
        say("capture " + std::to_string(started) + " " + std::to_string(state.captureStatus));
        EXPECT_EQ(tcsSensorClose(sensor), TCS_RESULT_OK);
        EXPECT_EQ(tcsClientDestroy(client), TCS_RESULT_OK);
        return;
    }
    const std::string url = "file://" + dir + "/life.db";
    if (what == "seed") {
        ASSERT_EQ(tcsDatabaseFormatDatabasePriv(client, url.c_str()), TCS_RESULT_OK);
    }
    ASSERT_EQ(tcsDatabaseOpenA(client, url.c_str(), &database), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseCreateAppStorage(database, kApp, 0, &app), TCS_RESULT_OK);
    say("served");
    const char secret[] = "secret";
    const TypedSizedBuffer entry{5, sizeof secret - 1, reinterpret_cast<const uint8_t*>(secret)};
    auto enroll = [&](const std::string& user) {
        say("begin " + user);
        const SizedBuffer id = bytesOf(user);
        const TcsResult r = tcsExEnrollUserEx(sensor, kMatcher, app, &id, 1, &entry, 1, onProgress, nullptr);
        say("enroll " + user + " " + std::to_string(r));
        return r;
    };
    if (what == "seed") {
        ASSERT_EQ(enroll("seed"), TCS_RESULT_OK);
    } else if (what == "list") {
        uint32_t count = 0;
        OwnedBuffer* users = nullptr;
        ASSERT_EQ(tcsExGetEnrolledUserList(sensor, app, &count, &users), TCS_RESULT_OK);
        for (uint32_t i = 0; i < count; ++i) {
            const std::string user(reinterpret_cast<char*>(users[i].data), users[i].length);
            const SizedBuffer id = bytesOf(user);
            uint32_t templates = 0;
            OwnedBuffer* list = nullptr;
            ASSERT_EQ(tcsExExportUserTemplates(sensor, app, &id, &templates, &list), TCS_RESULT_OK);
            tcsExFreeBufferList(list, templates);
            say("user " + user + " " + std::to_string(templates));
        }
        tcsExFreeBufferList(users, count);
        // Every user, also one without a template (which the list above leaves out).
        uint32_t all = 0;
        for (TcsHandle user = 0; (all == 0 ? tcsDatabaseOpenFirstUser(app, &user) : tcsDatabaseOpenNextUser(app, &user)) ==
                                 TCS_RESULT_OK;) {
            ++all;
            tcsDatabaseCloseUser(user);
        }
        say("users " + std::to_string(all));
    } else {
        const int first = std::atoi(std::getenv("TOV_LIFECYCLE_USER"));
        for (int i = 0;; ++i) {
            if (what == "enroll") {
                enroll("u" + std::to_string(first + i));
            } else if (what == "verify") {
                say("begin seed");
                const std::string seed = "seed";
                const SizedBuffer id = bytesOf(seed);
                say("verify " + std::to_string(tcsExVerifyUser(sensor, kMatcher, app, &id, 5, onProgress, nullptr)));
            } else if (what == "identify") {
                say("begin seed");
                say("identify " + std::to_string(tcsExIdentifyUser(sensor, kMatcher, app, 5, onProgress, nullptr)));
            } else {
                say("begin seed");
                {
                    std::lock_guard<std::mutex> hold(state.lock);
                    state.captured = false;
                }
                const TcsResult started = tcsSensorGetFingerprintAsyncA(sensor, onCapture, &state, nullptr);
                if (started == TCS_RESULT_OK) {
                    std::unique_lock<std::mutex> hold(state.lock);
                    state.changed.wait(hold, [&] { return state.captured; });
                }
                say("capture " + std::to_string(started) + " " + std::to_string(state.captureStatus));
            }
        }
    }
    tcsDatabaseCloseAppStorage(app);
    tcsDatabaseClose(database);
    tcsSensorClose(sensor);
    tcsClientDestroy(client);
}

// Runs by itself only as the first process of a pid namespace of its own, which
// ServiceLifecycle.ADeadClientsPidGivenToAnotherProcessIsNotTakenForIt makes (TOV_PID_REUSE_DIR names
// its folder): the service and the client processes run in that namespace, where the next pid can be
// chosen (ns_last_pid), so that a killed client's pid goes at once to the next process started. The
// service is stopped (SIGSTOP) from the kill until that process has the pid: it never sees the pid
// free. The pid goes first to an unrelated process, then to a framework process that says hello.
TEST(ServiceLifecycleChild, PidHandedOn) {
    const char* folder = std::getenv("TOV_PID_REUSE_DIR");
    if (folder == nullptr) GTEST_SKIP() << "the pid namespace of a ServiceLifecycle test";
    ASSERT_EQ(getpid(), 1) << "not the first process of a pid namespace";
    const std::string dir = folder;
    unsetenv("TOV_PID_REUSE_DIR");
    const std::string waiting = dir + "/sensors/" + kSerial + ".waiting";
    const std::string swipe = dir + "/sensors/" + kSerial + ".swipe";
    auto log = [&](const std::string& name) { return tovtest::contents(dir + "/" + name + ".log"); };
    auto said = [&](const std::string& name, const std::string& line) { return log(name).find(line) != std::string::npos; };
    const pid_t service =
        tovtest::spawn({TOV_SERVICE_PROGRAM, dir + "/", dir + "/k_", dir + "/sensors"}, dir + "/service.log");
    ASSERT_TRUE(waitUntil([&] { return said("service", "tcsFPService: ready") || tovtest::ended(service); }, kServedLimit));
    ASSERT_TRUE(said("service", "tcsFPService: ready")) << log("service");
    auto client = [&](const std::string& flow, const std::string& name) {
        setenv("TOV_LIFECYCLE_FLOW", flow.c_str(), 1);
        setenv("TOV_LIFECYCLE_DIR", dir.c_str(), 1);
        const pid_t child =
            tovtest::spawn({"/proc/self/exe", "--gtest_filter=ServiceLifecycleChild.Flow"}, dir + "/" + name + ".log");
        unsetenv("TOV_LIFECYCLE_FLOW");
        return child;
    };
    // The next process started gets the pid: the namespace's last pid is set just before it starts.
    auto startWithPid = [&](pid_t pid, const std::function<pid_t()>& start) {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << pid - 1 << std::flush;
        if (!last) return pid_t(-2);
        return start();
    };
    for (const bool framework : {false, true}) {
        SCOPED_TRACE(framework ? "a framework process got the pid" : "an unrelated process got the pid");
        const std::string deadName = framework ? "dead2" : "dead1";
        const pid_t dead = client("capture-wait", deadName);
        ASSERT_TRUE(waitUntil([&] { return (said(deadName, "capturing 0") && fs::exists(waiting)) || tovtest::ended(dead); },
                              kServedLimit));
        ASSERT_TRUE(said(deadName, "capturing 0")) << log(deadName) << log("service");
        ASSERT_TRUE(tovtest::stopWhole(service));
        kill(dead, SIGKILL);
        EXPECT_NE(tovtest::waitFor(dead, kServedLimit), -1);
        const std::string nextName = framework ? "heir" : "next";
        const pid_t heir = startWithPid(dead, [&] {
            return framework ? client("capture-once", nextName) : tovtest::spawn({"/bin/sleep", "600"}, dir + "/sleep.log");
        });
        kill(service, SIGCONT);
        ASSERT_EQ(heir, dead) << "the pid was not handed on (-2: ns_last_pid could not be written)";
        const pid_t next = framework ? heir : client("capture-once", nextName);
        // The next capture is not refused for the dead one's, and asks for a swipe.
        ASSERT_TRUE(waitUntil([&] { return said(nextName, "capturing ") || tovtest::ended(next); }, kServedLimit))
            << log(nextName) << log("service");
        ASSERT_TRUE(said(nextName, "capturing 0")) << log(nextName) << log("service");
        ASSERT_TRUE(waitUntil([&] { return fs::exists(waiting) && !fs::exists(swipe); }, kServedLimit));
        std::ofstream(swipe + ".new") << "0 3\n";
        fs::rename(swipe + ".new", swipe);
        EXPECT_EQ(tovtest::waitFor(next, kServedLimit), 0) << log(nextName) << log("service");
        EXPECT_TRUE(said(nextName, "capture 0 0")) << log(nextName) << log("service");
        EXPECT_TRUE(said("service", "tcsFPService: process " + std::to_string(dead) + " ended without goodbye"))
            << log("service");
        if (!framework) {
            kill(heir, SIGKILL);
            tovtest::waitFor(heir, kServedLimit);
        }
    }
    kill(service, SIGTERM);
    EXPECT_EQ(tovtest::waitFor(service, kServedLimit), 0) << log("service");
}

// --- The tests ----------------------------------------------------------------------------------------

class ServiceLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("life");
        ASSERT_FALSE(dir_.empty());
        sensors_ = dir_ + "/sensors";
        fs::create_directories(sensors_);
        std::ofstream(sensors_ + "/sensors") << kSerial << " 0001 0 1 4.30\n";
    }
    void TearDown() override {
        for (pid_t child : {child_, service_}) {
            if (child > 0) {
                kill(child, SIGKILL);
                tovtest::waitFor(child, tovtest::kEndLimit);
            }
        }
        tovClientTestSetPipeDirectory(nullptr);
        palTestSetIpcKeyPrefix(nullptr);
        if (!HasFailure()) fs::remove_all(dir_);
    }

    std::string pipes() const { return dir_ + "/"; }
    std::string prefix() const { return dir_ + "/k_"; }
    std::string readyFile() const { return prefix() + "ServiceReady"; }

    pid_t spawnService(const std::string& log, const std::string& pipeFolder, const std::string& keyPrefix) {
        return tovtest::spawn({TOV_SERVICE_PROGRAM, pipeFolder, keyPrefix, sensors_}, dir_ + "/" + log);
    }
    void startService(const std::string& log) {
        service_ = spawnService(log, pipes(), prefix());
        ASSERT_GT(service_, 0);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(readyFile()); }, std::chrono::seconds(TOV_TEST_LIMIT_S - 20)))
            << contents(dir_ + "/" + log);
    }
    int stopService() {
        kill(service_, SIGTERM);
        const int status = tovtest::waitFor(service_, kStopLimit);
        service_ = 0;
        return status;
    }

    // A client process running the flow, its output in "<name>.log".
    pid_t spawnClient(const std::string& flow, const std::string& name, int firstUser = 0) {
        setenv("TOV_LIFECYCLE_FLOW", flow.c_str(), 1);
        setenv("TOV_LIFECYCLE_DIR", dir_.c_str(), 1);
        setenv("TOV_LIFECYCLE_USER", std::to_string(firstUser).c_str(), 1);
        const pid_t child = tovtest::spawn(
            {"/proc/self/exe", "--gtest_filter=ServiceLifecycleChild.Flow"}, dir_ + "/" + name + ".log");
        unsetenv("TOV_LIFECYCLE_FLOW");
        return child;
    }
    std::string output(const std::string& name) { return contents(dir_ + "/" + name + ".log"); }

    // Kills the running client and reaps it. Left unreaped (a slow exit on a loaded machine), it
    // stayed a process to the service for the rest of the test, and its call with it.
    void killClient() {
        ::kill(child_, SIGKILL);
        EXPECT_NE(tovtest::waitFor(child_, kServedLimit), -1) << "a killed client did not end";
        child_ = 0;
    }

    // Why a client was not served: its output and the service's, and the service's threads (where a
    // debugger can attach).
    std::string unserved(const std::string& name) {
        tovtest::printThreadStacksOf(service_);
        return "client not served: " + output(name) + contents(dir_ + "/service.log");
    }

    // The person at the sensor: swipes what the client's running flow needs at each ask, until
    // `stop(ask, swiped)` says so (asks counted from 0; swiped once the swipe was taken) or, while
    // no ask comes, `over()`. False when an ask did not come within the limit. A user's enrollment
    // swipes takes 0 to 2 of its finger, the other flows takes 3 to 5.
    template <class Stop, class Over = bool (*)()>
    bool swipeUntil(const std::string& name, bool enrolling, Stop stop, Over over = [] { return false; }) {
        const std::string waiting = sensors_ + "/" + kSerial + ".waiting";
        const std::string swipe = sensors_ + "/" + kSerial + ".swipe";
        std::map<std::string, int> takes;
        for (int ask = 0;; ++ask) {
            if (!waitUntil([&] { return over() || (fs::exists(waiting) && !fs::exists(swipe)); }, kServedLimit)) {
                return false;
            }
            if (over() || stop(ask, false)) return true;
            // The finger of the user whose flow asks: "u<n>" swipes finger n, "seed" finger 0.
            const std::string log = output(name);
            const size_t at = log.rfind("begin ");
            const std::string user = at == std::string::npos ? "seed" : log.substr(at + 6, log.find('\n', at) - at - 6);
            const int finger = user == "seed" ? 0 : std::atoi(user.c_str() + 1);
            const int take = takes[user]++ % 3 + (enrolling ? 0 : 3);
            std::ofstream(swipe + ".new") << finger << ' ' << take << '\n';
            fs::rename(swipe + ".new", swipe);
            if (!waitUntil([&] { return !fs::exists(swipe); }, kServedLimit)) return false;
            if (stop(ask, true)) return true;
        }
    }

    // Formats the database and enrolls "seed" (finger 0) in a client that ends in order.
    void seed() {
        child_ = spawnClient("seed", "seed");
        ASSERT_TRUE(swipeUntil("seed", true, [](int, bool) { return false; },
                               [&] { return output("seed").find("enroll seed ") != std::string::npos; }))
            << output("seed");
        EXPECT_EQ(tovtest::waitFor(child_, kServedLimit), 0) << output("seed");
        child_ = 0;
        EXPECT_NE(output("seed").find("enroll seed 0"), std::string::npos) << output("seed");
    }

    // The users of the storage with their templates in the order listed, and the count of all users.
    std::vector<std::pair<std::string, int>> users(int* all) {
        child_ = spawnClient("list", "list");
        EXPECT_EQ(tovtest::waitFor(child_, kServedLimit), 0) << output("list");
        child_ = 0;
        std::vector<std::pair<std::string, int>> found;
        std::istringstream lines(output("list"));
        for (std::string word; lines >> word;) {
            if (word == "user") {
                std::string user;
                int templates = 0;
                lines >> user >> templates;
                found.emplace_back(user, templates);
            } else if (word == "users") {
                lines >> *all;
            }
        }
        return found;
    }

    std::string dir_, sensors_;
    pid_t service_ = 0;
    pid_t child_ = 0;
};

// Each flow's client process is killed at moments drawn from a fixed seed: at a swipe's ask before
// the person swipes, once the swipe was taken (the flow between two captures, or comparing), or a
// little later. The next client is served every time, the users are those enrolled to the end (an
// enrollment killed after it filed its template may be there too), each once with its one template,
// the seed's print still verifies and identifies, and SIGTERM stops the service after the last kill.
TEST_F(ServiceLifecycle, ClientKilledDuringAFlowNeverWedgesTheServiceNorLosesOrDoublesAUser) {
    startService("service.log");
    seed();
    std::mt19937 random(20261212);
    std::vector<std::string> enrolled{"seed"}, attempted{"seed"};
    int trial = 0;
    for (const std::string flow : {"enroll", "verify", "identify", "capture"}) {
        for (int kill = 0; kill < 10; ++kill, ++trial) {
            const std::string name = flow + std::to_string(kill);
            SCOPED_TRACE(name);
            const int firstUser = 1 + 10 * trial;
            // The ask to stop at (an enrollment asks three times), and when at that ask.
            const int atAsk = std::uniform_int_distribution<int>(0, flow == "enroll" ? 4 : 2)(random);
            const int when = std::uniform_int_distribution<int>(0, 2)(random);
            const int laterMs = std::uniform_int_distribution<int>(1, 200)(random);
            child_ = spawnClient(flow, name, firstUser);
            ASSERT_GT(child_, 0);
            // Served: the client made its client, opened the sensor and its storage. A client that
            // ended before ends the wait.
            auto served = [&] { return output(name).find("served\n") != std::string::npos; };
            ASSERT_TRUE(waitUntil([&] { return served() || tovtest::ended(child_); }, kServedLimit) && served())
                << unserved(name);
            ASSERT_TRUE(swipeUntil(name, flow == "enroll", [&](int ask, bool swiped) {
                if (ask != atAsk || swiped != (when != 0)) return false;
                if (when == 2) std::this_thread::sleep_for(std::chrono::milliseconds(laterMs));
                return true;
            })) << unserved(name);
            killClient();
            std::istringstream lines(output(name));
            for (std::string line; std::getline(lines, line);) {
                // The seed's print, swiped again, still verifies and identifies.
                if (line.rfind("verify ", 0) == 0 || line.rfind("identify ", 0) == 0) {
                    EXPECT_EQ(line.substr(line.find(' ') + 1), "0") << line;
                }
                if (line.rfind("begin u", 0) == 0) attempted.push_back(line.substr(6));
                if (line.rfind("enroll u", 0) == 0 && line.size() > 2 && line.substr(line.size() - 2) == " 0") {
                    enrolled.push_back(line.substr(7, line.size() - 9));
                }
            }
        }
    }
    int all = 0;
    const std::vector<std::pair<std::string, int>> stored = users(&all);
    auto times = [&](const std::string& user) {
        return std::count_if(stored.begin(), stored.end(), [&](const auto& s) { return s.first == user; });
    };
    for (const std::string& user : enrolled) EXPECT_EQ(times(user), 1) << user << " lost or doubled";
    for (const auto& [user, templates] : stored) {
        EXPECT_NE(std::find(attempted.begin(), attempted.end(), user), attempted.end()) << user;
        EXPECT_EQ(times(user), 1) << user << " doubled";
        EXPECT_EQ(templates, 1) << user;
    }
    EXPECT_EQ(all, int(stored.size())) << "a user without a template was left";

    // A client killed while its capture waits for a finger: SIGTERM stops the service all the same,
    // whether or not its reaping has begun.
    child_ = spawnClient("capture", "reaped");
    ASSERT_TRUE(waitUntil([&] { return output("reaped").find("served\n") != std::string::npos; }, kServedLimit));
    ASSERT_TRUE(swipeUntil("reaped", false, [](int, bool) { return true; })) << output("reaped");
    killClient();
    EXPECT_EQ(stopService(), 0) << contents(dir_ + "/service.log");
    EXPECT_NE(contents(dir_ + "/service.log").find("tcsFPService: stopped"), std::string::npos);
}

// A second service over the same pipe folder or the same key files, or both, is refused with the
// reason and touches nothing of the first, which goes on serving.
TEST_F(ServiceLifecycle, SecondServiceIsRefusedAndTheFirstStillServes) {
    startService("first.log");
    const pid_t first = service_;
    const std::string other = dir_ + "/other";
    fs::create_directories(other);
    struct Case {
        const char* name;
        std::string pipeFolder, keyPrefix;
    };
    for (const Case& c : {Case{"same names", pipes(), prefix()}, Case{"same pipes", pipes(), other + "/k_"},
                          Case{"same key files", other + "/", prefix()}}) {
        SCOPED_TRACE(c.name);
        const std::string log = std::string("second ") + c.name + ".log";
        const pid_t second = spawnService(log, c.pipeFolder, c.keyPrefix);
        const int status = tovtest::waitFor(second, kServedLimit);
        EXPECT_EQ(status, 1);
        if (status < 0) {
            kill(second, SIGKILL);
            tovtest::waitFor(second, tovtest::kEndLimit);
        }
        const std::string said = contents(dir_ + "/" + log);
        EXPECT_NE(said.find("tcsFPService: not started: another service (pid " + std::to_string(first) +
                            ") runs with pipes in " + c.pipeFolder + " and key files " + c.keyPrefix + "*; stop it first"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("ready"), std::string::npos) << said;
        EXPECT_TRUE(fs::is_empty(other)) << "the refused service left something of its own";
    }
    EXPECT_TRUE(fs::exists(readyFile()));
    seed();  // the first one serves: a client enrolls through it
    EXPECT_EQ(stopService(), 0);
}

// A service started while the previous one stops waits until that one has removed what it made,
// then starts and serves over a channel of its own. The previous one is held in the middle of its
// stop (SIGSTOP); where it had already removed its channel by then, only the end is checked.
TEST_F(ServiceLifecycle, ServiceStartedWhileThePreviousOneStopsWaitsForIt) {
    startService("first.log");
    const pid_t first = service_;
    kill(first, SIGTERM);
    // The ready file goes once the service has said it stops.
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(readyFile()); }, kStopLimit));
    kill(first, SIGSTOP);
    // Held before it removed its channel: it still stops, whatever it has done of that already.
    int status = 0;
    const pid_t ended = waitpid(first, &status, WNOHANG);
    const bool held = ended == 0 && fs::exists(pipes() + "CH_REQUEST");
    service_ = spawnService("second.log", pipes(), prefix());
    if (held) {
        const std::string said = "tcsFPService: the service (pid " + std::to_string(first) + ") with pipes in " +
                                 pipes() + " and key files " + prefix() + "* is stopping; waiting for it to end";
        ASSERT_TRUE(waitUntil([&] {
            const std::string log = contents(dir_ + "/second.log");
            return log.find(said) != std::string::npos || log.find("ready") != std::string::npos;
        }, kServedLimit)) << contents(dir_ + "/second.log");
        EXPECT_NE(contents(dir_ + "/second.log").find(said), std::string::npos) << contents(dir_ + "/second.log");
        EXPECT_FALSE(fs::exists(readyFile()));
    }
    kill(first, SIGCONT);
    const int firstStatus = ended == first ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128)
                                           : tovtest::waitFor(first, kStopLimit);
    EXPECT_EQ(firstStatus, 0) << contents(dir_ + "/first.log");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(readyFile()); }, kServedLimit)) << contents(dir_ + "/second.log");
    EXPECT_TRUE(fs::exists(pipes() + "CH_REQUEST"));
    seed();  // the second one serves over its own channel, which the first left alone
    EXPECT_EQ(stopService(), 0);
    for (const char* name : {"CH_REQUEST", "k_ServiceReady", "k_ServiceLock", "tcsFPService.lock"}) {
        EXPECT_FALSE(fs::exists(dir_ + "/" + name)) << name;
    }
}

// Whether the process has the file open.
bool hasOpen(pid_t process, const std::string& path) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable) == path) return true;
    }
    return false;
}

// A copy of the process's own descriptor of the file, -1 when none can be had: the lock it holds on
// the file stays held through the copy once the process is gone, as it does while a killed process
// has yet to close its files.
int descriptorCopy(pid_t process, const std::string& path) {
    const int pidfd = int(syscall(SYS_pidfd_open, process, 0));
    if (pidfd < 0) return -1;
    int copy = -1;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable) != path) continue;
        copy = int(syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry.path().filename().c_str()), 0));
        break;
    }
    ::close(pidfd);
    return copy;
}

// A service killed (SIGKILL) and another started at once over the same names, again and again: each
// starts, and none takes the killed one for a service that runs. In every fourth round the killed
// one's lock is held on (a copy of its descriptor) until the next one is seen to wait at it, while
// the killed one is a zombie and once it is reaped: the next one waits for the lock rather than
// refuse to start. The last one serves a client and stops in order.
TEST_F(ServiceLifecycle, ServiceStartedRightAfterTheLastWasKilledStarts) {
    constexpr int kRounds = 24;
    const std::string lock = prefix() + "ServiceLock";
    bool copied = true;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string log = "service" + std::to_string(round) + ".log";
        auto said = [&](const char* line) { return contents(dir_ + "/" + log).find(line) != std::string::npos; };
        const pid_t killed = service_;
        int held = -1;
        if (killed > 0 && round % 4 == 0) {
            held = descriptorCopy(killed, lock);
            copied = copied && held >= 0;
        }
        if (killed > 0) kill(killed, SIGKILL);
        service_ = spawnService(log, pipes(), prefix());
        ASSERT_GT(service_, 0);
        if (held >= 0) {
            // The next one has come to the lock and waits there, whatever became of the killed one.
            ASSERT_TRUE(waitUntil([&] { return hasOpen(service_, lock) || tovtest::ended(service_); }, kServedLimit));
            EXPECT_FALSE(tovtest::ended(service_)) << contents(dir_ + "/" + log);
            EXPECT_NE(tovtest::waitFor(killed, kServedLimit), -1) << "a killed service did not end";
            EXPECT_FALSE(tovtest::ended(service_)) << contents(dir_ + "/" + log);
            EXPECT_FALSE(said("tcsFPService: ready"));
            ::close(held);
        } else if (killed > 0) {
            EXPECT_NE(tovtest::waitFor(killed, kServedLimit), -1) << "a killed service did not end";
        }
        ASSERT_TRUE(waitUntil([&] { return said("tcsFPService: ready") || tovtest::ended(service_); }, kServedLimit))
            << contents(dir_ + "/" + log);
        ASSERT_TRUE(said("tcsFPService: ready")) << contents(dir_ + "/" + log);
    }
    if (!copied) std::printf("no copy of a service's descriptor could be had (pidfd_getfd): only plain kills\n");
    kill(service_, SIGKILL);
    const pid_t killed = service_;
    fs::remove(readyFile());  // the killed one's: the next one makes it anew once it is up
    startService("last.log");
    EXPECT_NE(tovtest::waitFor(killed, kServedLimit), -1);
    seed();
    EXPECT_EQ(stopService(), 0) << contents(dir_ + "/last.log");
    for (const char* name : {"k_ServiceLock", "tcsFPService.lock"}) EXPECT_FALSE(fs::exists(dir_ + "/" + name)) << name;
}

// The ready file is never seen before it names the service: a set-up made the moment it appears
// finds a running service there. (Made at its name and written after, it was seen empty now and then,
// and the set-up of a framework that waited for it failed.) Each time the name appears, the watcher
// reads it at once, while the service goes on starting.
TEST_F(ServiceLifecycle, TheReadyFileNamesTheServiceFromTheMomentItAppears) {
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::atomic<bool> over{false};
    std::mutex seenLock;
    std::vector<std::string> seen;
    std::thread watcher([&] {
        alignas(inotify_event) char events[4096];
        while (!over) {
            pollfd ready{watch, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) continue;
            const ssize_t got = read(watch, events, sizeof(events));
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0 && std::string(event->name) == "k_ServiceReady") {
                    const std::string text = contents(readyFile());
                    std::lock_guard<std::mutex> hold(seenLock);
                    seen.push_back(text);
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    });
    constexpr size_t kStarts = 12;
    const auto seenCount = [&] {
        std::lock_guard<std::mutex> hold(seenLock);
        return seen.size();
    };
    for (size_t start = 0; start < kStarts; ++start) {
        startService("service.log");
        // Stopped only once the watcher has read what appeared (a stopping service removes it).
        EXPECT_TRUE(waitUntil([&] { return seenCount() > start; }, kServedLimit));
        EXPECT_EQ(stopService(), 0) << contents(dir_ + "/service.log");
        if (HasFailure()) break;
    }
    over = true;
    watcher.join();
    ::close(watch);
    ASSERT_EQ(seen.size(), kStarts);
    for (const std::string& text : seen) {
        EXPECT_TRUE(!text.empty() && text.back() == '\n') << "the ready file was seen holding \"" << text << "\"";
    }
}

// The service that stops removes its lock file while the next one waits for it: the lock the next
// one then gets is on a file no other service will open, so it takes the name anew rather than keep
// that lock, and a third service is refused. This test is the stopping service: it holds the file,
// says it stops, and removes it once the next one says it waits.
TEST_F(ServiceLifecycle, ALockFileRemovedByItsHolderIsTakenAnew) {
    const std::string lock = pipes() + "tcsFPService.lock";
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const std::string stopping = std::to_string(getpid()) + " stopping\n";
    ASSERT_EQ(write(held, stopping.data(), stopping.size()), ssize_t(stopping.size()));
    service_ = spawnService("second.log", pipes(), prefix());
    ASSERT_TRUE(waitUntil([&] { return contents(dir_ + "/second.log").find("is stopping; waiting") != std::string::npos; },
                          kServedLimit))
        << contents(dir_ + "/second.log");
    unlink(lock.c_str());
    ::close(held);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(readyFile()) || tovtest::ended(service_); }, kServedLimit));
    ASSERT_TRUE(fs::exists(readyFile())) << contents(dir_ + "/second.log");
    // The name is the service's file, and locked.
    EXPECT_EQ(contents(lock), std::to_string(service_) + " running\n");
    const int probe = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0) << "the service keeps a lock on a file without a name";
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    const pid_t third = spawnService("third.log", pipes(), dir_ + "/other_");
    EXPECT_EQ(tovtest::waitFor(third, kServedLimit), 1);
    EXPECT_NE(contents(dir_ + "/third.log").find("another service (pid " + std::to_string(service_) + ") runs"),
              std::string::npos)
        << contents(dir_ + "/third.log");
    EXPECT_EQ(stopService(), 0);
}

// A holder that has taken the lock and not yet written its text is read again rather than taken for a
// running service: a service started as the previous one marked itself stopping was refused. This
// test is that holder: it holds the file empty until the new service has opened it twice, then says
// it stops and goes.
TEST_F(ServiceLifecycle, AHolderYetToWriteItsTextIsReadAgain) {
    const std::string lock = pipes() + "tcsFPService.lock";
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, lock.c_str(), IN_OPEN), 0);
    service_ = spawnService("second.log", pipes(), prefix());
    int opens = 0;
    EXPECT_TRUE(waitUntil([&] {
        alignas(inotify_event) char events[1024];
        for (ssize_t got; (got = read(watch, events, sizeof(events))) > 0;) {
            for (ssize_t at = 0; at < got; ++opens) {
                at += ssize_t(sizeof(inotify_event) + reinterpret_cast<const inotify_event*>(events + at)->len);
            }
        }
        return opens >= 2 || tovtest::ended(service_);
    }, kServedLimit));
    ::close(watch);
    EXPECT_GE(opens, 2) << contents(dir_ + "/second.log");
    const std::string stopping = std::to_string(getpid()) + " stopping\n";
    ASSERT_EQ(write(held, stopping.data(), stopping.size()), ssize_t(stopping.size()));
    ASSERT_TRUE(waitUntil([&] {
        return contents(dir_ + "/second.log").find("is stopping; waiting") != std::string::npos || tovtest::ended(service_);
    }, kServedLimit));
    ASSERT_NE(contents(dir_ + "/second.log").find("is stopping; waiting"), std::string::npos) << contents(dir_ + "/second.log");
    unlink(lock.c_str());
    ::close(held);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(readyFile()) || tovtest::ended(service_); }, kServedLimit));
    EXPECT_TRUE(fs::exists(readyFile())) << contents(dir_ + "/second.log");
    EXPECT_EQ(stopService(), 0);
}

// Runs `act` in a child process as the user and group given, which then waits until `holdUntil` (a
// pipe's reading end) ends, if given, and runs `after`; its exit status is 0 when both returned true.
// `release` is the pipe's writing end, which the child closes.
pid_t asUser(uid_t uid, const std::function<bool()>& act, int holdUntil = -1, int release = -1,
             const std::function<bool()>& after = [] { return true; }) {
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (release >= 0) ::close(release);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
        const bool done = act();
        if (holdUntil >= 0) {
            char end;
            while (read(holdUntil, &end, 1) < 0 && errno == EINTR) {
            }
        }
        _exit(done && after() ? 0 : 1);
    }
    return child;
}

// Names another user puts where the service's lock files go, in a folder open to all with the sticky
// bit as /tmp is, each found by one of the checks of the service's own file: a file of theirs (the
// owner), a file of the service's user that others may write (the mode), both held locked with the
// text of a running service; a symbolic link to a file of the service's user (the type); a second
// name of such a file, which another user may make while that file is open to all (the link count).
// The service writes through none of them: it removes the name, says so, and starts with a lock file
// of its own. A service of an ordinary user, which may not remove another user's name there, does
// not start and says why; the name stays as it was.
TEST_F(ServiceLifecycle, NamesAnotherUserPutAtTheLockFilesAreNotWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "planting names as other users needs root";
    constexpr uid_t kOther = 65534, kThird = 65533;
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    const std::string shared = dir_ + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string victim = dir_ + "/victim";
    const std::string running = "999 running\n";
    enum class Plant { TheirFile, OpenFile, Symlink, HardLink };
    struct Case {
        const char* name;
        std::string path;
        Plant plant;
        const char* said;
    };
    for (const Case& c :
         {Case{"their file, locked", shared + "/tcsFPService.lock", Plant::TheirFile, "a file of user 65534"},
          Case{"a file others may write, locked by another user", shared + "/k_ServiceLock", Plant::OpenFile,
               "a file others may open (mode 0666)"},
          Case{"a symbolic link", shared + "/k_ServiceLock", Plant::Symlink, "a symbolic link of user 65534"},
          Case{"a second name of a file of the service's user", shared + "/tcsFPService.lock", Plant::HardLink,
               "a file with 2 names"}}) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream(victim) << "victim\n";
        }
        ASSERT_EQ(chmod(victim.c_str(), c.plant == Plant::HardLink ? 0666 : 0600), 0);
        if (c.plant == Plant::OpenFile) {
            std::ofstream(c.path).flush();
            ASSERT_EQ(chmod(c.path.c_str(), 0666), 0);
        }
        int hold[2], planted[2];
        ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(planted, O_CLOEXEC), 0);
        int lockedFile = -1;
        const pid_t planter = asUser(
            kOther,
            [&] {
                bool done = false;
                if (c.plant == Plant::TheirFile || c.plant == Plant::OpenFile) {
                    lockedFile = ::open(c.path.c_str(), O_RDWR | O_CREAT, 0600);
                    done = lockedFile >= 0 && flock(lockedFile, LOCK_EX) == 0 &&
                           write(lockedFile, running.data(), running.size()) == ssize_t(running.size());
                } else if (c.plant == Plant::Symlink) {
                    done = symlink(victim.c_str(), c.path.c_str()) == 0;
                } else {
                    done = link(victim.c_str(), c.path.c_str()) == 0;
                }
                return write(planted[1], done ? "1" : "0", 1) == 1 && done;
            },
            hold[0], hold[1],
            [&] {
                // Their file still holds their text, whatever the service did.
                if (lockedFile < 0) return true;
                char text[32] = {};
                return pread(lockedFile, text, sizeof text - 1, 0) == ssize_t(running.size()) && text == running;
            });
        ::close(hold[0]);
        ::close(planted[1]);
        char done = '0';
        ASSERT_EQ(read(planted[0], &done, 1), 1);
        ::close(planted[0]);
        ASSERT_EQ(done, '1') << "could not plant as user " << kOther;
        // Once linked, the file is closed to others again: only the second name remains of the plant.
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        service_ = spawnService("planted.log", shared + "/", shared + "/k_");
        const std::string log = dir_ + "/planted.log";
        ASSERT_TRUE(waitUntil([&] { return fs::exists(shared + "/k_ServiceReady") || tovtest::ended(service_); },
                              kServedLimit));
        EXPECT_TRUE(fs::exists(shared + "/k_ServiceReady")) << contents(log);
        EXPECT_NE(contents(log).find("tcsFPService: " + c.path + " was not this service's own (" + c.said +
                                     "): removed, and made anew"),
                  std::string::npos)
            << contents(log);
        EXPECT_EQ(contents(victim), "victim\n");
        struct stat status {};
        ASSERT_EQ(lstat(c.path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_nlink, 1u);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(contents(c.path), std::to_string(service_) + " running\n");
        EXPECT_EQ(stopService(), 0) << contents(log);
        ::close(hold[1]);
        EXPECT_EQ(tovtest::waitFor(planter, kServedLimit), 0) << "their file was written";
        fs::remove(victim);
    }

    // A service of user 65534 where user 65533 put a file: the sticky bit keeps it from removing it.
    const std::string sensors = dir_ + "/sensors-of-user";
    fs::create_directories(sensors);
    fs::copy_file(sensors_ + "/sensors", sensors + "/sensors");
    ASSERT_EQ(chown(sensors.c_str(), kOther, kOther), 0);
    const std::string path = shared + "/tcsFPService.lock";
    const pid_t planter = asUser(kThird, [&] {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        return fd >= 0 && write(fd, "planted\n", 8) == 8;
    });
    ASSERT_EQ(tovtest::waitFor(planter, kServedLimit), 0);
    service_ = tovtest::spawnWith({TOV_SERVICE_PROGRAM, shared + "/", shared + "/k_", sensors}, dir_ + "/user.log", [] {
        return setgroups(0, nullptr) == 0 && setresgid(kOther, kOther, kOther) == 0 && setresuid(kOther, kOther, kOther) == 0;
    });
    EXPECT_EQ(tovtest::waitFor(service_, kServedLimit), 1);
    service_ = 0;
    EXPECT_NE(contents(dir_ + "/user.log").find("tcsFPService: not started: " + path + " is not this service's own "
                                                "(a file of user 65533) and was not removed (Operation not permitted)"),
              std::string::npos)
        << contents(dir_ + "/user.log");
    EXPECT_EQ(contents(path), "planted\n");
    EXPECT_FALSE(fs::exists(shared + "/k_ServiceLock")) << "the refused service left its other lock file";
    fs::remove(path);
}

// A dead process's call that no cancel ends (the service holds it on purpose) keeps no other dead
// process from being reaped: a process killed while its capture waits for a finger is reaped beside
// it, and the next client's capture gets the sensor while the held call still runs. The reaper waited
// for the held call's end before it looked at the next dead process, and each later hello waited its
// 10 s for a pass that never ended. Once the call ends, the service stops in order.
TEST_F(ServiceLifecycle, ADeadProcessCallThatNoCancelEndsHoldsUpNoOtherReaping) {
    const std::string hold = dir_ + "/hold";
    std::ofstream(hold) << "held\n";
    setenv("TOV_SIM_HOLD_CALL", ("51 " + hold).c_str(), 1);
    startService("service.log");
    unsetenv("TOV_SIM_HOLD_CALL");
    const std::string serviceLog = dir_ + "/service.log";
    const pid_t held = spawnClient("hold", "held");
    ASSERT_TRUE(waitUntil([&] {
        return contents(serviceLog).find("call 51 of process " + std::to_string(held) + " is held") != std::string::npos;
    }, kServedLimit)) << output("held") << contents(serviceLog);
    const pid_t waiting = spawnClient("capture-wait", "waiting");
    ASSERT_TRUE(waitUntil([&] { return output("waiting").find("capturing 0") != std::string::npos || tovtest::ended(waiting); },
                          kServedLimit));
    ASSERT_NE(output("waiting").find("capturing 0"), std::string::npos) << output("waiting");
    for (const pid_t killed : {held, waiting}) {
        kill(killed, SIGKILL);
        EXPECT_NE(tovtest::waitFor(killed, kServedLimit), -1);
    }
    child_ = spawnClient("capture-once", "next");
    ASSERT_TRUE(waitUntil([&] { return output("next").find("capturing ") != std::string::npos || tovtest::ended(child_); },
                          kServedLimit)) << unserved("next");
    ASSERT_NE(output("next").find("capturing 0"), std::string::npos) << output("next") << contents(serviceLog);
    ASSERT_TRUE(swipeUntil("next", false, [](int, bool swiped) { return swiped; })) << unserved("next");
    EXPECT_EQ(tovtest::waitFor(child_, kServedLimit), 0) << output("next");
    child_ = 0;
    EXPECT_NE(output("next").find("capture 0 0"), std::string::npos) << output("next");
    for (const pid_t killed : {held, waiting}) {
        EXPECT_NE(contents(serviceLog).find("process " + std::to_string(killed) + " ended without goodbye"),
                  std::string::npos)
            << contents(serviceLog);
    }
    fs::remove(hold);
    EXPECT_EQ(stopService(), 0) << contents(serviceLog);
}

// A client killed while its capture waits for a finger, its pid given at once to another process: an
// unrelated one, then a framework process that says hello with it. The dead one is reaped all the
// same, the next capture gets the sensor, and the process with its pid is served as itself, on
// channels of its own. Run in a pid namespace of the test's own (as root, or in a user namespace),
// where the next pid can be chosen; skipped only where no such namespace can be had.
TEST_F(ServiceLifecycle, ADeadClientsPidGivenToAnotherProcessIsNotTakenForIt) {
    const std::string log = dir_ + "/namespace.log";
    const pid_t outer = fork();
    if (outer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        tovtest::outputTo(log);
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            const std::string asRoot = std::strerror(errno);
            if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) {
                std::printf("no pid namespace of its own could be had: %s (as root), %s (in a user namespace)\n",
                            asRoot.c_str(), std::strerror(errno));
                _exit(125);
            }
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        const pid_t first = fork();
        if (first == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                std::printf("no /proc of its own pid namespace could be mounted: %s\n", std::strerror(errno));
                _exit(125);
            }
            setenv("TOV_PID_REUSE_DIR", dir_.c_str(), 1);
            execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=ServiceLifecycleChild.PidHandedOn", nullptr);
            _exit(127);
        }
        int status = 0;
        if (first < 0 || waitpid(first, &status, 0) != first) _exit(126);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ASSERT_GT(outer, 0);
    const int status = tovtest::waitFor(outer, std::chrono::seconds(TOV_TEST_LIMIT_S - 20));
    if (status == -1) {
        kill(outer, SIGKILL);
        tovtest::waitFor(outer, kServedLimit);
    }
    if (status == 125) GTEST_SKIP() << contents(log);
    EXPECT_EQ(status, 0) << contents(log) << contents(dir_ + "/service.log");
}

}  // namespace
