// A framework process against a service that answers at random: device set-up, captures, client
// calls of every kind and tear-down, round after round, until the service has made a given number of
// faults. No step may wait past the longest wait the library has, and the descriptors and memory in
// use come back to where they were. CI runs a fixed seed and count; for a longer run by hand:
//   TOV_SOAK_SEED=7 TOV_SOAK_FAULTS=100000 build-asan/tests/sim/service/test_soak --gtest_filter=Soak.*

#include "wrappers/fprint/tfs.h"

#include "apps/shared/calls.h"
#include "apps/shared/client.h"
#include "apps/shared/client_test_seams.h"
#include "apps/shared/detail/client_nodes.h"
#include "apps/shared/pipes.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/detail/processes.h"
#include "platform/test_seams.h"
#include "sim/service/service_faults.h"
#include "sim/service/service_standin.h"
#include "tcs/matching/templates.h"
#include "tests/hang_limit.h"
#include "tests/platform/descriptors.h"
#include "tests/platform/thread_stacks.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <malloc.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator keeps the count (its header is not installed with the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kSensorId = "USB-VID_138A-PID_0011-SOAK";
// The longest a step may take: the longest wait of the library and the wrapper (a device set-up
// waits a minute for its sensors), and some; scaled as the build scales the tests' waits.
constexpr std::chrono::seconds kHangLimit{tovtest::kHangMs / 1000 + 15};

uint32_t fromEnvironment(const char* name, uint32_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? uint32_t(std::strtoul(value, nullptr, 10)) : fallback;
}

size_t bytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

size_t bytesWaiting(const PalPipe* pipe) {
    int waiting = 0;
    if (pipe == nullptr || pipe->descriptor < 0 || ioctl(pipe->descriptor, FIONREAD, &waiting) != 0) return 0;
    return size_t(waiting);
}

// The transport and its listener as far as the library shows them. Read without the queue lock: a
// stalled thread may hold it, and a snapshot is all a report needs.
void dumpTransport() {
    const FPClientSystem& s = gClientSystem;
    size_t queued = 0;
    if (s.eventQueue.next != nullptr) {
        for (const PalListEntry* e = s.eventQueue.next; e != &s.eventQueue && queued < 100000; e = e->next) ++queued;
    }
    auto descriptor = [](const PalPipe* pipe) { return pipe != nullptr ? pipe->descriptor : -2; };
    std::fprintf(stderr,
                 "transport: clients %u, suspended %u, wait while suspended %u, listener %s (stop %u), handler %s "
                 "(stop %u), events queued %zu, suspend events taken %u\n"
                 "event FIFO %s: descriptor %d, %zu bytes waiting; output FIFO %s: descriptor %d, %zu bytes waiting\n",
                 s.clientCount, s.suspended, s.waitWhileSuspended, s.listener != 0 ? "running" : "none",
                 s.listenerStop, s.handler != 0 ? "running" : "none", s.handlerStop, queued,
                 tov::client::detail::suspendEventsTaken(), s.event.path, descriptor(s.event.pipe),
                 bytesWaiting(s.event.pipe), s.output.path, descriptor(s.output.pipe), bytesWaiting(s.output.pipe));
}

// Fails the run (abort, with the step named) when a step takes longer than any wait should, after
// writing out what explains the stall. The step's time is counted in the watchdog's own ticks, each
// at most a tick's worth however late it woke: a machine too loaded to wake it on time slows the
// count rather than failing a step that the scheduler held back.
class Watchdog {
public:
    explicit Watchdog(std::function<void()> explain = {}) : explain_(std::move(explain)), thread_([this] { watch(); }) {}
    ~Watchdog() {
        done_ = true;
        thread_.join();
    }
    void step(const char* name) {
        name_ = name;
        steps_ += 1;
    }

private:
    static constexpr auto kTick = std::chrono::milliseconds(100);
    void watch() {
        uint64_t seen = steps_.load();
        std::chrono::milliseconds still{0};
        while (!done_) {
            std::this_thread::sleep_for(kTick);
            const uint64_t now = steps_.load();
            if (now != seen) {
                seen = now;
                still = std::chrono::milliseconds(0);
                continue;
            }
            still += kTick;
            if (still > kHangLimit) {
                std::fprintf(stderr, "no progress for %lld s in step %s\n",
                             static_cast<long long>(kHangLimit.count()), name_.load());
                reportListener();
                tovtest::printThreadStacksOf(getpid());
                dumpTransport();
                if (explain_) explain_();
                std::fflush(stderr);
                std::abort();
            }
        }
    }
    // The listener's part of what explains a stall: its state as the events left it.
    static void reportListener() {
        uint32_t buffered = 0;
        bool inStep = true;
        tov::client::detail::listenerState(&buffered, &inStep);
        // Read without the queue's lock: the stalled thread may be the one holding it.
        const bool queued = gClientSystem.eventQueue.next != nullptr && !palListIsEmpty(&gClientSystem.eventQueue);
        std::fprintf(stderr,
                     "listener: %u bytes buffered, %s; events queued: %s; suspended %u, waiting while "
                     "suspended %u, suspend and resume events taken %u, clients %u\n",
                     buffered, inStep ? "in step" : "out of step", queued ? "yes" : "no",
                     tovFlagGet(&gClientSystem.suspended), tovFlagGet(&gClientSystem.waitWhileSuspended),
                     tov::client::detail::suspendEventsTaken(), gClientSystem.clientCount);
    }

    std::function<void()> explain_;
    std::atomic<bool> done_{false};
    std::atomic<const char*> name_{"start"};
    std::atomic<uint64_t> steps_{0};
    std::thread thread_;
};

// An image-ready event hands its callback the image, which the callback then owns.
TcsResult countEvent(void*, void* context, EventRecord* event) {
    if (event != nullptr && event->id == TCS_SENSOR_EVENT_IMAGE_READY && event->status == TCS_RESULT_OK) {
        tcsHandleDestroy(TcsHandle(reinterpret_cast<uintptr_t>(event->data)));
    }
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return TCS_RESULT_OK;
}

// A completion owns the image it is handed.
TcsResult takeCompletion(void* image, TcsResult, void* context) {
    if (image != nullptr) tcsHandleDestroy(TcsHandle(reinterpret_cast<uintptr_t>(image)));
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return TCS_RESULT_OK;
}

// One client call of each kind, with arguments of the soak's own: the service answers at random, so
// only what the library does with the answer matters (outputs released, nothing read past).
class ClientCalls {
public:
    ClientCalls() {
        const uint8_t pixels[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        tcsImageCreate(&image_, pixels, sizeof(pixels), 3, 4, 0);
        const uint8_t features[8] = {8, 7, 6, 5, 4, 3, 2, 1};
        tcsTemplateCreate(&template_, features, sizeof(features));
        add("client callback", [this](TcsHandle client) {
            if (tcsClientEventsAddCallback(client, countEvent, &events_) == TCS_RESULT_OK) {
                tcsClientEventsRemoveCallback(client, countEvent, &events_);
            }
        });
        add("sensor", [this](TcsHandle client) {
            TcsHandle sensor = 0;
            if (tcsSensorOpenA(client, kSensorId, &sensor) != TCS_RESULT_OK) return;
            if (tcsSensorEventsAddCallback(sensor, countEvent, &events_) == TCS_RESULT_OK) {
                tcsSensorGetFingerprintAsyncA(sensor, takeCompletion, &events_, nullptr);
                tcsSensorEventsRemoveCallback(sensor, countEvent, &events_);
            }
            tcsSensorAbortFingerprint(sensor);
            tcsSensorClose(sensor);
        });
        add("sensor queries", [](TcsHandle) {
            char version[80];
            uint32_t value = 0;
            DeviceInfoRecord info;
            SensorUidRecord uid;
            uint32_t policies[2];
            uint8_t flag = 0;
            tcsSensorGetVersionA(kSensor, version);
            tcsSensorGetReconstructedImageMaxSize(kSensor, &value);
            tcsSensorGetDeviceInfo(kSensor, &info);
            tcsSensorGetUID(kSensor, &uid);
            tcsSensorGetPowerPolicies(kSensor, policies);
            tcsSensorGetSelectiveSuspendTimeout(kSensor, &value);
            tcsSensorIsPowerPolicyEnabled(kSensor, 0, &value);
            tcsSensorGetPbaFlag(kSensor, 1, &flag);
            tcsSensorGetEFIImageVersion(kSensor, &value);
            tcsSensorIsLEDEnabled(&value);
        });
        add("sensor settings", [](TcsHandle client) {
            const uint8_t key[16] = {};
            const uint32_t policies[2] = {1, 2};
            LedConfigRecord led{};
            tcsSetSymmetricKey(client, 1, 2, 3, key, sizeof(key));
            tcsResetSymmetricKey(client, 1);
            tcsSensorSetPowerPolicies(kSensor, policies);
            tcsSensorSetPowerState(kSensor, 1);
            tcsSensorSetSelectiveSuspendTimeout(kSensor, 500);
            tcsSensorEnablePowerPolicy(kSensor, 0, 1);
            tcsSensorLEDConfig(kSensor, 1, &led);
            tcsSensorLEDGetConfig(kSensor, 1, &led);
            tcsSensorLEDSwipeAccepted(kSensor);
            tcsSensorSetPbaFlag(kSensor, 1, 1);
            tcsSensorSetCapturePurpose(kSensor, 2);
            tcsSensorStartTTAHandling(kSensor);
            tcsSensorStopTTAHandling(kSensor);
            tcsSensorStartPrivilegedTransaction(kSensor);
            tcsSensorStopPrivilegedTransaction(kSensor);
            tcsMatcherSetAccuracy(client, 2);
            uint32_t value = 0;
            tcsGetParam(client, 15, &value);
        });
        add("firmware image", [](TcsHandle) {
            static const Bytes image(262144, 0xE1);
            tcsSensorProgramEFIImage(kSensor, image.data(), uint32_t(image.size()), 1);
            tcsSensorEraseEFIImage(kSensor);
        });
        add("database", [](TcsHandle client) {
            TcsHandle database = 0, storage = 0, user = 0, templ = 0, data = 0;
            tcsDatabaseOpenA(client, "file:///tmp/soak.db", &database);
            tcsDatabaseCreateAppStorage(database, "soak", 0, &storage);
            tcsDatabaseCreateUser(storage, &user);
            tcsDatabaseOpenFirstUser(storage, &user);
            tcsDatabaseOpenNextUser(storage, &user);
            tcsDatabaseCreateTemplate(user, &templ);
            tcsDatabaseOpenFirstTemplate(user, &templ);
            tcsDatabaseOpenNextTemplate(user, &templ);
            tcsDatabaseCreateStorage(storage, &data);
            tcsDatabaseOpenFirstStorage(storage, &data);
            tcsDatabaseOpenNextStorage(storage, &data);
            uint32_t count = 0;
            tcsDatabaseGetUserCount(storage, &count);
            tcsDatabaseCloseStorage(data);
            tcsDatabaseDeleteStorage(data);
            tcsDatabaseCloseTemplate(templ);
            tcsDatabaseDeleteTemplate(templ);
            tcsDatabaseCloseUser(user);
            tcsDatabaseDeleteUser(user);
            tcsDatabaseCloseAppStorage(storage);
            tcsDatabaseDeleteAppStorage(storage);
            tcsDatabaseEraseDatabase(client, database);
            tcsDatabaseClose(database);
            tcsDatabaseFormatDatabasePriv(client, "file:///tmp/soak.db");
        });
        add("data", [](TcsHandle) {
            const Bytes bytes(1000, 0xDA);
            using Set = TcsResult (*)(TcsHandle, uint32_t, const uint8_t*, uint32_t);
            using Get = TcsResult (*)(TcsHandle, uint32_t, uint8_t**, uint32_t*);
            using Delete = TcsResult (*)(TcsHandle, uint32_t);
            struct Kind {
                Set set;
                Get get;
                Delete erase;
            };
            for (const Kind& kind : {Kind{tcsDatabaseSetUserData, tcsDatabaseGetUserData, tcsDatabaseDeleteUserData},
                                     Kind{tcsDatabaseSetTemplateData, tcsDatabaseGetTemplateData,
                                          tcsDatabaseDeleteTemplateData},
                                     Kind{tcsDatabaseSetStorageData, tcsDatabaseGetStorageData,
                                          tcsDatabaseDeleteStorageData}}) {
                kind.set(0x71, 3, bytes.data(), uint32_t(bytes.size()));
                uint8_t* out = nullptr;
                uint32_t length = 0;
                if (kind.get(0x71, 3, &out, &length) == TCS_RESULT_OK) palRealFree(out);
                kind.erase(0x71, 3);
            }
        });
        add("templates", [this](TcsHandle) {
            TcsHandle back = 0;
            if (tcsDatabaseExGetTemplateData(0x71, kSensor, &back) == TCS_RESULT_OK) {
                // What packing reads of it must lie within what was unpacked.
                uint32_t size = 0;
                if (tcsTemplatePack(back, nullptr, &size) == TCS_RESULT_OK) {
                    Bytes packed(size);
                    tcsTemplatePack(back, packed.data(), &size);
                }
                tcsHandleDestroy(back);
            }
            tcsDatabaseExSetTemplateData(0x71, kSensor, template_);
        });
        add("lists", [](TcsHandle) {
            const SizedBuffer id{3, reinterpret_cast<const uint8_t*>("bob")};
            uint32_t count = 0;
            OwnedBuffer* list = nullptr;
            if (tcsExGetEnrolledUserList(kSensor, 0x61, &count, &list) == TCS_RESULT_OK) {
                tcsExFreeBufferList(list, count);
            }
            list = nullptr;
            if (tcsExExportUserTemplates(kSensor, 0x61, &id, &count, &list) == TCS_RESULT_OK) {
                tcsExFreeBufferList(list, count);
            }
            tcsExRemoveUserFinger(kSensor, 0x61, &id, 2);
        });
        add("authentication data", [](TcsHandle) {
            const SizedBuffer first{2, reinterpret_cast<const uint8_t*>("ab")};
            const TypedSizedBuffer second{1, 2, reinterpret_cast<const uint8_t*>("cd")};
            uint8_t* out = nullptr;
            uint32_t length = 0;
            if (tcsExEnrollAuthData(kSensor, &first, &second, 1, &first, &out, &length) == TCS_RESULT_OK) {
                palRealFree(out);
            }
            out = nullptr;
            if (tcsExGetAuthToken(kSensor, &first, &second, 1, &first, &first, &out, &length) == TCS_RESULT_OK) {
                palRealFree(out);
            }
            out = nullptr;
            if (tcsExShareAuthData(kSensor, 0x99, &first, &second, &first, &first, &out, &length) ==
                TCS_RESULT_OK) {
                palRealFree(out);
            }
        });
        add("enrollment", [this](TcsHandle) {
            const SizedBuffer id{3, reinterpret_cast<const uint8_t*>("bob")};
            tcsExEnrollUser(kSensor, 0, 0x61, &id, 1, nullptr, 0, countEvent, &events_);
            tcsCancelExOperation(kSensor);
            tcsExEnrollTemplate(kSensor, 0x61, &id, 1, nullptr, template_);
        });
        add("image calls", [this](TcsHandle) {
            const SizedBuffer id{3, reinterpret_cast<const uint8_t*>("bob")};
            uint32_t count = 0;
            IdentifiedUser* users = nullptr;
            if (tcsExIdentifyImage(kSensor, 0, 0x61, 0, image_, &count, &users) == TCS_RESULT_OK) {
                tcsExFreeIdentifiedUsers(users, count);
            }
            tcsExVerifyImage(kSensor, 0, 0x61, 0, &id, image_);
        });
    }
    ~ClientCalls() {
        tcsHandleDestroy(image_);
        tcsHandleDestroy(template_);
    }

    // Identify and verify wait for their outcome's event, polling five times a second: once a round.
    void identifyAndVerify() {
        const SizedBuffer id{3, reinterpret_cast<const uint8_t*>("bob")};
        tcsExIdentifyUser(kSensor, 0, 0x61, 0, countEvent, &events_);
        tcsExVerifyUser(kSensor, 0, 0x61, &id, 0, countEvent, &events_);
    }

    size_t size() const { return calls_.size(); }
    const char* name(size_t index) const { return names_[index]; }
    void run(size_t index, TcsHandle client) { calls_[index](client); }

private:
    static constexpr TcsHandle kSensor = 0x51;
    void add(const char* name, std::function<void(TcsHandle)> call) {
        names_.push_back(name);
        calls_.push_back(std::move(call));
    }
    std::vector<const char*> names_;
    std::vector<std::function<void(TcsHandle)>> calls_;
    std::atomic<int> events_{0};
    TcsHandle image_ = 0;
    TcsHandle template_ = 0;
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        _PRINT_MSG_ = 0;
        _PRINT_RESULTS_ = 0;
        directory_ = tovtest::scratchRoot() + "/s/";
        mkdir(directory_.c_str(), 0700);
        palTestSetIpcKeyPrefix((directory_ + "k_").c_str());
        tovClientTestSetPipeDirectory(directory_.c_str());
        tovClientTestSetWaits(0, 20);
        // Replies and events cut short are given up soon, so that many of them fit in a run.
        tovClientTestSetStallMs(20);
        // An identification a fault lost is given up soon, not after the library's minute.
        tovClientTestSetOutcomeWaitMs(5000);
        sim::service::Config config;
        config.pipeDirectory = directory_;
        config.keyFilePrefix = directory_ + "k_";
        config.announceSwipe = true;
        config.announceSensor = kSensorId;
        service_ = sim::service::ServiceStandIn::start(config);
        ASSERT_NE(service_, nullptr);
        readyFile_ = directory_ + "k_ServiceReady";
        std::ofstream(readyFile_) << pal::detail::ownIdentity() << "\n";
    }

    void TearDown() override {
        service_.reset();
        unlink(readyFile_.c_str());
        tovClientTestSetStallMs(0);
        tovClientTestSetOutcomeWaitMs(0);
        tovClientTestSetWaits(0, 0);
        tovClientTestSetPipeDirectory(nullptr);
        palTestSetIpcKeyPrefix(nullptr);
        rmdir(directory_.c_str());
        tfs_set_matcher_type(0);
        _PRINT_MSG_ = 1;
        _PRINT_RESULTS_ = 1;
    }

    // A round of what a framework does: set-up, a capture, client calls, tear-down.
    void round(std::mt19937& pick, Watchdog& watchdog) {
        std::string steps;
        auto step = [&](const char* name) {
            watchdog.step(name);
            steps += std::string(name) + ", ";
        };
        TfsDevice device{};
        tfs_set_matcher_type(TFS_MATCHER_CAPTURE_ONLY);
        step("tfs_dev_init");
        if (tfs_dev_init(&device) == 0) {
            step("tfs_capture");
            // tfs_capture waits for a swipe without a limit, and a broken service can lose the swipe
            // for good (an event claiming exactly the bytes of the events written after it swallows
            // them whole): its user then ends the wait, as a framework's does, by releasing the device.
            std::atomic<bool> returned{false};
            std::thread user([&] {
                for (int i = 0; i < kCaptureCancelMs / 10 && !returned; ++i) palSleep(10);
                if (returned) return;
                capturesCancelled_ += 1;
                tfs_dev_exit(&device);
            });
            const int captured = tfs_capture(&device, 1);
            returned = true;
            user.join();
            if (captured == TFS_SUCCESS) tfs_free_img_data(tfs_get_img_data(&device));
            tfs_clean_handles(&device);
            step("tfs_dev_exit");
            tfs_dev_exit(&device);
        }
        TcsHandle client = 0;
        step("tcsClientCreate");
        if (tcsClientCreate(&client) == TCS_RESULT_OK) {
            for (int i = 0; i < 60; ++i) {
                const size_t which = pick() % calls_.size();
                step(calls_.name(which));
                calls_.run(which, client);
            }
            step("identify and verify");
            calls_.identifyAndVerify();
            step("tcsClientDestroy");
            tcsClientDestroy(client);
        }
        service_->clearRequests();  // the stand-in's log of them, which would only grow
        // Every client of the round is gone, and the transport with them.
        EXPECT_EQ(gClientSystem.clientCount, 0u) << steps;
    }

    // Descriptors and bytes in use once the stand-in has closed its side of the process's channels.
    // The fewest of a few counts: a descriptor another thread holds for a moment (a log line, a
    // FIFO being reopened) made the count before the faults one more than the count after them.
    std::pair<size_t, size_t> inUse() {
        // The stand-in lets a process go once it has answered its goodbye and written the end event,
        // which may wait 200 looks of 10 ms for a listener: on a loaded machine that outlasted the 5 s
        // this waited, and the stand-in's own descriptors for the process were counted as a leak.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
        while (service_->processCount() != 0 && std::chrono::steady_clock::now() < until) palSleep(10);
        size_t descriptors = tovtest::openDescriptors();
        openFiles_ = descriptorTargets();
        for (int i = 0; i < 5; ++i) {
            palSleep(20);
            const size_t now = tovtest::openDescriptors();
            if (now < descriptors) openFiles_ = descriptorTargets();
            descriptors = std::min(descriptors, now);
        }
        return {descriptors, bytesInUse()};
    }

    // What the process's descriptors are open on, sorted: a count that differs names its files.
    static std::vector<std::string> descriptorTargets() {
        std::vector<std::string> targets;
        if (DIR* folder = opendir("/proc/self/fd")) {
            while (dirent* entry = readdir(folder)) {
                if (entry->d_name[0] == '.') continue;
                char target[512] = {};
                const std::string link = std::string("/proc/self/fd/") + entry->d_name;
                if (readlink(link.c_str(), target, sizeof(target) - 1) > 0) targets.emplace_back(target);
            }
            closedir(folder);
        }
        std::sort(targets.begin(), targets.end());
        return targets;
    }

    std::vector<std::string> openFiles_;

    // The stand-in's side of a stall: the writes it could not make and the last requests it took.
    void explainStall() {
        std::fprintf(stderr, "service: %u client processes, %llu faults made, %llu replies and %llu events lost\n",
                     service_->processCount(), static_cast<unsigned long long>(service_->faultsMade()),
                     static_cast<unsigned long long>(service_->repliesLost()),
                     static_cast<unsigned long long>(service_->eventsLost()));
        const std::vector<sim::service::Request> taken = service_->requests();
        std::string last;
        for (size_t i = taken.size() > 20 ? taken.size() - 20 : 0; i < taken.size(); ++i) {
            last += std::to_string(taken[i].function) + "@" + std::to_string(taken[i].thread) + " ";
        }
        std::fprintf(stderr, "last requests (function@thread): %s\n", last.c_str());
    }

    static constexpr int kCaptureCancelMs = 30000;
    uint32_t capturesCancelled_ = 0;
    std::string directory_;
    std::string readyFile_;
    std::unique_ptr<sim::service::ServiceStandIn> service_;
    ClientCalls calls_;
};

TEST_F(Soak, AFrameworkSurvivesAServiceThatAnswersAtRandom) {
    const uint32_t seed = fromEnvironment("TOV_SOAK_SEED", 46);
    const uint32_t faults = fromEnvironment("TOV_SOAK_FAULTS", 2000);
    const uint32_t percent = fromEnvironment("TOV_SOAK_PERCENT", 25);
    std::mt19937 pick(seed);
    Watchdog watchdog([this] { explainStall(); });
    // Well-behaved rounds first: what is made once per process is made by then.
    for (int i = 0; i < 3; ++i) round(pick, watchdog);
    const auto before = inUse();
    const std::vector<std::string> filesBefore = openFiles_;

    service_->misbehave(seed, percent, percent);
    const auto start = std::chrono::steady_clock::now();
    uint32_t rounds = 0;
    while (service_->faultsMade() < faults) {
        round(pick, watchdog);
        ++rounds;
        if (rounds % 10 == 0) {  // a run by hand shows how far it is
            std::printf("%u rounds, %llu faults, %.0f s\n", rounds,
                        static_cast<unsigned long long>(service_->faultsMade()),
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            std::fflush(stdout);
        }
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t made = service_->faultsMade();
    service_->misbehave(0, 0, 0);
    for (int i = 0; i < 3; ++i) round(pick, watchdog);
    const auto after = inUse();
    std::printf("seed %u: %llu faults in %u rounds, %.1f s; descriptors %zu -> %zu, bytes in use %zu -> %zu; "
                "captures ended by their user %u\n",
                seed, static_cast<unsigned long long>(made), rounds, seconds, before.first, after.first, before.second,
                after.second, capturesCancelled_);
    if (after.first != before.first) {
        std::vector<std::string> more, fewer;
        std::set_difference(openFiles_.begin(), openFiles_.end(), filesBefore.begin(), filesBefore.end(),
                            std::back_inserter(more));
        std::set_difference(filesBefore.begin(), filesBefore.end(), openFiles_.begin(), openFiles_.end(),
                            std::back_inserter(fewer));
        std::string said;
        for (const auto& file : more) said += " +" + file;
        for (const auto& file : fewer) said += " -" + file;
        ADD_FAILURE() << "descriptors " << before.first << " -> " << after.first << " (stand-in's client processes "
                      << service_->processCount() << "):" << said;
    }
    // Bytes in use come back but for what caches keep (a few kilobytes); a leak per fault would be far more.
    EXPECT_LT(after.second, before.second + 64 * 1024);
}

// The misbehaving mode makes each of the faults a framework must outlive: an unconfirmed callback
// removal, a template whose profile's own size word runs past it, an unusable suspended state,
// replies and events whose lengths claim more than they carry, a stray end event, a good image whose
// record reads as a service event's header, and bytes trickling in behind an event that never ends.
TEST(FaultPlan, MakesEachFaultABrokenServiceCanMake) {
    sim::service::FaultPlan plan(46, 100, 100);
    const Bytes ok{0, 0, 0, 0};
    bool refusedRemoval = false, overlongProfile = false, unusableState = false, replyClaimsMore = false;
    bool eventClaimsMore = false, strayEnd = false, imageReadsAsServiceEvent = false, trickle = false;
    const Bytes profileRunsPast = sim::service::packedTemplateWithProfile(16, 4096);
    for (int i = 0; i < 2000; ++i) {
        sim::service::FaultyReply removal = plan.reply(4, ok);
        uint32_t result = 0;
        if (removal.payload.size() >= 4) std::memcpy(&result, removal.payload.data(), 4);
        refusedRemoval |= !removal.vanish && removal.lengthField == removal.payload.size() && result != 0;
        overlongProfile |= plan.reply(68, ok).payload == profileRunsPast;
        sim::service::FaultyReply state = plan.reply(52, Bytes{0, 0, 0, 0, 0, 0, 0, 0});
        unusableState |= state.payload == Bytes{0, 0, 0, 0, 7, 0, 0, 0};
        replyClaimsMore |= state.lengthField > state.payload.size();
        for (const sim::service::BadWrite& write : plan.eventsAhead({sim::service::EventTarget{false, 1, 2, 3}})) {
            const Bytes& event = write.bytes;
            trickle |= event.size() == 1 && write.pauseMs != 0;
            uint32_t id = 0, length = 0;
            if (event.size() < 40) continue;
            std::memcpy(&id, event.data() + 4, 4);
            std::memcpy(&length, event.data() + 8, 4);
            eventClaimsMore |= length > event.size() - 40;
            strayEnd |= id == 31;
            // Behind the header: the record's length word, then allocation size, quality, speed.
            uint32_t quality = 0;
            if (id == 5 && event.size() >= 40 + 4 + 24) std::memcpy(&quality, event.data() + 40 + 4 + 20, 4);
            imageReadsAsServiceEvent |= quality == 31 || quality == 34 || quality == 35;
        }
    }
    EXPECT_TRUE(refusedRemoval);
    EXPECT_TRUE(overlongProfile);
    EXPECT_TRUE(unusableState);
    EXPECT_TRUE(replyClaimsMore);
    EXPECT_TRUE(eventClaimsMore);
    EXPECT_TRUE(strayEnd);
    EXPECT_TRUE(imageReadsAsServiceEvent);
    EXPECT_TRUE(trickle);
    EXPECT_GT(plan.faults(), 0u);
}

}  // namespace
