// The recognising flows on the whole stack with the virtual sensor: the time from a swipe to the
// verification's decision beyond what the sensor itself takes, and identification among 100 and 200
// users.
//
// The sensor's own time is kept out: the LED feature is off (its events sleep 100-150 ms in the
// caller), the finger is polled every millisecond, and the swipe is on the bus when the capture asks
// for it. "decision_ms" is the part after the image was delivered: quality check, search, match and
// payload.
//
// Run pinned to one core: taskset -c N build/bench/bench_ex_flows --benchmark_filter=SwipeToDecision
// While a capture's end waited for the fingerprint read then under way (its 100 ms time-out),
// swipe to decision took 128-134 ms (decision_ms 20-27) on the machine measured, loaded; with the
// cancel returning at once, 21.1-21.3 ms (decision_ms 13.7-15.2) in the same session.
#include "platform/settings.h"
#include "platform/test_seams.h"
#include "platform/usb_test_seams.h"
#include "sim/swipe/synthetic_swipes.h"
#include "sim/usb/sim_usb.h"
#include "tcs/core.h"
#include "tcs/database/dss_interface.h"
#include "tcs/flows/ex_recognition.h"
#include "tcs/handle_map.h"
#include "tcs/matching/matcher_client.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kStartFlags = 0x00100000u | 0x04000000u | TCS_START_FAST_POLL;
constexpr uint32_t kMinutiae = 1;

// One stack with one virtual sensor that swipes the queued streams when a capture asks.
class Stack {
public:
    Stack() {
        char dir[] = "/tmp/bench_ex_flows_XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        dir_ = dir;
        simusb::resetAll();
        palTestSetUsbPollInterval(5);
        palTestSetUsbWorkerStopTimeout(0);
        palTestSetSettingsPath((dir_ + "/settings").c_str());
        palSetPersistentDataLongValue("SOFTWARE\\Tovantic\\LED", "enableLEDFeature", 0);
        palSetPersistentDataLongValue("SOFTWARE\\Tovantic\\tfs530", "fingerPollPeriod", 1);
        simusb::setCommandHook(0x01, [](std::span<const uint8_t>) {
            Bytes v(36, 0);
            v[0] = 1, v[4] = 17, v[8] = 4, v[9] = 30, v[10] = 1, v[11] = 4, v[13] = 1, v[22] = 1;
            for (int i = 0; i < 6; ++i) v[16 + size_t(i)] = uint8_t(0x41 + i);
            return simusb::Reply{0, v};
        });
        sim_ = simusb::plug();
        const std::vector<uint32_t> words = synthswipe::timeslotWords();
        Bytes reply(words.size() * 4);
        std::memcpy(reply.data(), words.data(), reply.size());
        simusb::setStoredState(sim_, "configReply", reply);
        static uint32_t flexId = 14;
        static const StartupOption options[] = {{3, &flexId}, {0, nullptr}};
        if (tcsStartupEx(&stack_, kStartFlags, options) != 0 || tcsClientCreateSys(stack_, &client_) != 0 ||
            tcsClientEventsAddCallback(client_, onSystemEvent, this) != 0) {
            std::abort();
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (readyName().empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (tcsSensorOpenA(client_, readyName().c_str(), &sensor_) != 0 ||
            tcsSensorEventsAddCallback(sensor_, onSensorEvent, this) != 0) {
            std::abort();
        }
        const std::string url = "file://" + dir_ + "/db.img";
        TcsHandle database = 0;
        if (tcsDatabaseFormatDatabaseA(client_, url.c_str()) != 0 || tcsDatabaseOpenA(client_, url.c_str(), &database) != 0 ||
            tcsDatabaseCreateAppStorage(database, "BENCH", 0, &app_) != 0) {
            std::abort();
        }
    }
    ~Stack() {
        tcsSensorEventsRemoveCallback(sensor_, onSensorEvent, this);
        tcsSensorClose(sensor_);
        tcsClientDestroy(client_);
        tcsShutdown(stack_);
        simusb::setCommandHook(0x01, nullptr);
        simusb::resetAll();
        palTestSetUsbPollInterval(0);
        palTestSetSettingsPath(nullptr);
        std::system(("rm -rf " + dir_).c_str());
    }

    void queue(const Bytes& stream) {
        std::lock_guard<std::mutex> hold(lock_);
        swipes_.push_back(stream);
    }
    TcsHandle capture(const Bytes& stream) {
        queue(stream);
        TcsHandle image = 0;
        if (tcsSensorGetFingerprint(sensor_, &image, nullptr) != 0) std::abort();
        return image;
    }
    // Files a template made from the images under a new user "u<index>".
    void enroll(int index, const std::vector<TcsHandle>& images) {
        TcsHandle matcher = 0, templ = 0;
        if (tcsMatcherOpen(client_, kMinutiae, &matcher) != 0) std::abort();
        uint32_t status = 0;
        for (TcsHandle image : images) tcsMatcherAddImageToTemplate(matcher, image, &status, &templ);
        tcsMatcherClose(matcher);
        if (status != MSS_ENROLL_STATUS_COMPLETE || templ == 0) std::abort();
        tcsTemplateSetFinger(templ, 1);
        const std::string id = "u" + std::to_string(index);
        const SizedBuffer userId{uint32_t(id.size()), reinterpret_cast<const uint8_t*>(id.data())};
        static const uint8_t payload[] = "payload";
        const EnrollmentDataEntry entries[] = {{5, sizeof payload, payload}};
        const TcsResult filed = tcsExEnrollTemplate(sensor_, app_, &userId, 1, entries, templ);
        if (filed != 0) {
            std::fprintf(stderr, "enrolling %s failed with %u\n", id.c_str(), filed);
            std::abort();
        }
        tcsHandleDestroy(templ);
    }
    void storePolicy(const std::vector<uint32_t>& order) {
        palSetPersistentDataBinaryValue("SOFTWARE\\Tovantic\\tfs530", "IterationPolicy",
                                        reinterpret_cast<const uint8_t*>(order.data()), uint32_t(order.size() * 4));
    }

    TcsHandle sensor() const { return sensor_; }
    TcsHandle app() const { return app_; }
    TcsHandle client() const { return client_; }

private:
    std::string readyName() {
        std::lock_guard<std::mutex> hold(lock_);
        return readyName_;
    }
    static TcsResult onSystemEvent(void*, void* context, EventRecord* event) {
        auto* self = static_cast<Stack*>(context);
        if (event->id == TCS_SYSTEM_EVENT_SENSOR_READY && event->data != nullptr) {
            std::lock_guard<std::mutex> hold(self->lock_);
            self->readyName_.assign(static_cast<const char*>(event->data),
                                    strnlen(static_cast<const char*>(event->data), event->dataSize));
        }
        return TCS_RESULT_OK;
    }
    static TcsResult onSensorEvent(void*, void* context, EventRecord* event) {
        auto* self = static_cast<Stack*>(context);
        std::lock_guard<std::mutex> hold(self->lock_);
        if (event->id == TCS_SENSOR_EVENT_SWIPE_NOW && !self->swipes_.empty()) {
            simusb::presentFinger(self->sim_, self->swipes_.front());
            self->swipes_.pop_front();
        }
        return TCS_RESULT_OK;
    }

    std::string dir_;
    simusb::SensorId sim_ = 0;
    CoreSubsystem* stack_ = nullptr;
    TcsHandle client_ = 0, sensor_ = 0, app_ = 0;
    std::mutex lock_;
    std::string readyName_;
    std::deque<Bytes> swipes_;
};

struct Decision {
    Clock::time_point imaged;
};
TcsResult onProgress(uint32_t, void* context, EventRecord* event) {
    if (event->id == TCS_EX_PROGRESS_IMAGE) static_cast<Decision*>(context)->imaged = Clock::now();
    return TCS_RESULT_OK;
}

double msSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A verification by swipe of the one enrolled user: the whole call, and the part after the image.
void BM_SwipeToDecision(benchmark::State& state) {
    Stack stack;
    std::vector<TcsHandle> images;
    for (int take = 0; take < 3; ++take) images.push_back(stack.capture(synthswipe::swipe(0, take)));
    stack.enroll(0, images);
    for (TcsHandle image : images) tcsHandleDestroy(image);
    const Bytes probe = synthswipe::swipe(0, 3);
    const SizedBuffer id{2, reinterpret_cast<const uint8_t*>("u0")};
    double decision = 0;
    for (auto _ : state) {
        // A user's next swipe comes long after the last decision.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stack.queue(probe);
        Decision d;
        const auto start = Clock::now();
        const TcsResult result = tcsExVerifyUser(stack.sensor(), kMinutiae, stack.app(), &id, 5, onProgress, &d);
        const auto end = Clock::now();
        if (result != TCS_RESULT_OK) {
            state.SkipWithError("no match");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        decision += msSince(d.imaged, end);
    }
    state.counters["decision_ms"] = benchmark::Counter(decision / double(state.iterations()));
}
BENCHMARK(BM_SwipeToDecision)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Identification of an image among N users (Arg 1), the matching one searched last (Arg 0 = 1) or
// nobody matching (Arg 0 = 0): every user's template is compared. 200 is the most an application
// storage holds (its folder in the flash file system has 200 entries), so 300 users cannot be asked.
void BM_IdentifyAmongUsers(benchmark::State& state) {
    const bool matching = state.range(0) == 1;
    const int users = int(state.range(1));
    Stack stack;
    // The last user is enrolled from swipes; the others from impressions of their own fingers.
    for (int u = 0; u < users - 1; ++u) {
        std::vector<TcsHandle> images;
        for (int take = 0; take < 3; ++take) {
            const swipe_model::GreyImage g = synthswipe::impression(1000 + u, take, 200, 360);
            TcsHandle image = 0;
            tcsImageCreate(&image, g.pixels.data(), uint32_t(g.pixels.size()), g.height, g.width, 0);
            images.push_back(image);
        }
        stack.enroll(u, images);
        for (TcsHandle image : images) tcsHandleDestroy(image);
    }
    std::vector<TcsHandle> images;
    for (int take = 0; take < 3; ++take) images.push_back(stack.capture(synthswipe::swipe(0, take)));
    stack.enroll(users - 1, images);
    for (TcsHandle image : images) tcsHandleDestroy(image);
    const TcsHandle probe = stack.capture(synthswipe::swipe(matching ? 0 : 1, 3));
    std::vector<uint32_t> order(static_cast<size_t>(users));
    for (int i = 0; i < users; ++i) order[size_t(i)] = uint32_t(i);
    for (auto _ : state) {
        state.PauseTiming();
        stack.storePolicy(order);  // the matching user is last again
        state.ResumeTiming();
        UserMatchList list{};
        const TcsResult result = tcsExIdentifyImage(stack.sensor(), kMinutiae, stack.app(), probe, 5, &list);
        tcsExUserMatchListFree(&list);
        if (result != (matching ? TCS_RESULT_OK : TCS_RESULT_USER_DOESNT_EXIST)) {
            state.SkipWithError(("wrong decision " + std::to_string(result)).c_str());
            break;
        }
    }
    tcsHandleDestroy(probe);
    state.counters["users"] = users;
}
BENCHMARK(BM_IdentifyAmongUsers)
    ->ArgNames({"matching", "users"})
    ->Args({1, 100})
    ->Args({0, 100})
    ->Args({1, 200})
    ->Args({0, 200})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
