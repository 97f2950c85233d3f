// The sensor open in its 8-bit, 16-bit, synchronous and asynchronous forms, and the named LED
// events against the generic one, on the whole stack with the virtual sensor.
#include "tcs/led_requests.h"
#include "tests/tcs/stack_fixture.h"

#include <atomic>

namespace {

using Bytes = std::vector<uint8_t>;

struct Completion {
    std::atomic<int> calls{0};
    std::atomic<uint64_t> value{0};
    std::atomic<uint32_t> status{0xFFFF};
};

TcsResult onCompletion(void* value, TcsResult status, void* context) {
    auto* c = static_cast<Completion*>(context);
    c->value = uint64_t(uintptr_t(value));
    c->status = status;
    c->calls++;
    return TCS_RESULT_OK;
}

class SensorForms : public StackFixture {
protected:
    SensorForms() { folderName_ = "tcs_sensor_forms"; }

    void start() {
        answerVersion(plainVersionBlock());
        startStack();
        plug();
        openWhenReady();
    }
};

// Every form of the open gives what the synchronous 8-bit one gives: the ready sensor opens under a
// handle that names it, an unknown one fails with the same code (through the callback for the
// asynchronous forms), and a missing id is refused at once.
TEST_F(SensorForms, OpenFormsGiveTheSameResult) {
    start();
    struct Form {
        const char* what;
        std::function<TcsResult(const std::string& id, TcsHandle* out)> open;
    };
    auto async = [&](bool sixteen) {
        return [&, sixteen](const std::string& id, TcsHandle* out) {
            Completion done;
            const std::vector<uint16_t> w = wide(id);
            const TcsResult queued = sixteen ? tcsSensorOpenAsyncW(client_, w.data(), onCompletion, &done)
                                             : tcsSensorOpenAsyncA(client_, id.c_str(), onCompletion, &done);
            if (queued != TCS_RESULT_OK) return queued;
            EXPECT_TRUE(waitFor([&] { return done.calls.load() > 0; }));
            EXPECT_EQ(done.calls.load(), 1);
            *out = done.value;
            return TcsResult(done.status.load());
        };
    };
    const Form forms[] = {
        {"8-bit", [&](const std::string& id, TcsHandle* out) { return tcsSensorOpenA(client_, id.c_str(), out); }},
        {"16-bit", [&](const std::string& id, TcsHandle* out) { return tcsSensorOpenW(client_, wide(id).data(), out); }},
        {"8-bit, callback", async(false)},
        {"16-bit, callback", async(true)},
    };
    const std::string name = readyName();
    TcsHandle twin = 0;
    const TcsResult unknown = tcsSensorOpenA(client_, "usb#NOSUCH", &twin);
    ASSERT_NE(unknown, TCS_RESULT_OK);
    for (const Form& form : forms) {
        TcsHandle opened = 0;
        ASSERT_EQ(form.open(name, &opened), TCS_RESULT_OK) << form.what;
        ASSERT_NE(opened, 0u) << form.what;
        char id[300] = {};
        EXPECT_EQ(tcsSensorGetId(opened, id), TCS_RESULT_OK) << form.what;
        EXPECT_EQ(std::string(id), name) << form.what;
        EXPECT_EQ(tcsSensorClose(opened), TCS_RESULT_OK) << form.what;
        opened = 0;
        EXPECT_EQ(form.open("usb#NOSUCH", &opened), unknown) << form.what;
        EXPECT_EQ(opened, 0u) << form.what;
    }
    TcsHandle out = 0;
    EXPECT_EQ(tcsSensorOpenA(client_, nullptr, &out), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsSensorOpenW(client_, nullptr, &out), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsSensorOpenW(client_, wide(name).data(), nullptr), TCS_RESULT_NULL_HANDLE_POINTER);
    EXPECT_EQ(tcsSensorOpenAsyncW(client_, nullptr, onCompletion, nullptr), TCS_RESULT_BAD_PARAM);
}

// Each named LED event does what the generic call with its id does: the same LED command reaches
// the sensor where the event plays a pattern, and none for ready-for-swipe, which only arms the
// pattern of the next capture.
TEST_F(SensorForms, NamedLedEventsActAsTheGenericOne) {
    start();
    struct Case {
        const char* what;
        TcsResult (*named)(TcsHandle);
        uint32_t event;
    };
    const Case cases[] = {
        {"ready for swipe", tcsSensorLEDReadyForSwipe, 23},
        {"enrollment swipe accepted", tcsSensorLEDEnrollmentSwipeAccepted, 24},
        {"enrollment swipe rejected", tcsSensorLEDEnrollmentSwipeRejected, 25},
        {"swipe accepted", tcsSensorLEDSwipeAccepted, 26},
        {"swipe rejected", tcsSensorLEDSwipeRejected, 27},
        {"idle", tcsSensorLEDIdle, 28},
    };
    // The LED commands one call sends; they go out from the service thread after it returns.
    auto sent = [&](const std::function<TcsResult()>& call, bool playsPattern) {
        simusb::clearCommandLog(id_);
        EXPECT_EQ(call(), TCS_RESULT_OK);
        std::vector<Bytes> out;
        auto collect = [&] {
            out.clear();
            for (const Bytes& command : simusb::commandLog(id_)) {
                if (!command.empty() && (command[0] == 0x24 || command[0] == 0x2A)) out.push_back(command);
            }
            return !out.empty();
        };
        if (playsPattern) {
            EXPECT_TRUE(waitFor(collect));
        }
        collect();
        return out;
    };
    for (const Case& c : cases) {
        const bool playsPattern = c.event != 23;
        const std::vector<Bytes> named = sent([&] { return c.named(sensor_); }, playsPattern);
        const std::vector<Bytes> generic = sent([&] { return tcsSensorLEDSetEvent(sensor_, c.event); }, playsPattern);
        EXPECT_EQ(named.size(), playsPattern ? 1u : 0u) << c.what;
        EXPECT_EQ(named, generic) << c.what;
        EXPECT_EQ(c.named(sensor_ + 1000), TCS_RESULT_NULL_SENSOR_HANDLE) << c.what;
    }
}

}  // namespace
