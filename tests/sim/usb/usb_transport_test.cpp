// USB transport and plug and play against the virtual sensor: scans and notifications, replay,
// request and reply, fingerprint reads, cancel, close, the dispatcher and the pre-boot image file.
#include "platform/pnp.h"
#include "platform/test_seams.h"
#include "platform/usb_test_seams.h"
#include "platform/usb_transport.h"
#include "sim/usb/sim_usb.h"
#include "tests/hang_limit.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A failure limit only: what it waits for takes milliseconds, but a loaded machine may not run the
// test's thread for seconds.
bool waitFor(const std::function<bool()>& condition, int ms = tovtest::kHangMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Note {
    std::string name;  // "" for no name
    uint32_t action;
    uint32_t detection;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Note> notes;

    static void callback(void* context, const PnpNotification* n) {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard lock(self->mutex);
        self->notes.push_back({n->deviceName != nullptr ? std::string(n->deviceName, n->nameLength) : std::string(),
                               n->action, n->detectionType});
    }
    std::vector<Note> snapshot() {
        std::lock_guard lock(mutex);
        return notes;
    }
    size_t count() { return snapshot().size(); }
};

std::string nameFor(uint16_t product, const std::string& suffix) {
    char name[128];
    std::snprintf(name, sizeof name, "usb#Vid_%04x#Pid_%04x#%s", TOV_USB_VENDOR_ID, product, suffix.c_str());
    return name;
}

const std::string kDefaultName = nameFor(TOV_USB_PID_DEFAULT, "SIM00001");

uint32_t code(uint32_t function) { return PAL_SENSOR_CONTROL_CODE(function); }

// A transfer descriptor with its own buffer and completion event.
struct Transfer {
    std::vector<uint8_t> buffer;
    TransferDescriptor descriptor{};
    PalEvent* done = palEventAlloc(1, 0, nullptr);

    explicit Transfer(size_t room) : buffer(room, 0xAB) { reset(room); }
    explicit Transfer(std::vector<uint8_t> bytes) : buffer(std::move(bytes)) { reset(buffer.size()); }
    ~Transfer() { palEventFree(done); }
    void reset(size_t length) {
        descriptor.data = buffer.data();
        descriptor.length = uint32_t(length);
        descriptor.status = 0xFF;
        descriptor.completionEvent = done;
        palEventReset(done);
    }
    bool wait(uint32_t ms = tovtest::kHangMs) { return palEventWaitFor(done, ms) == TCS_RESULT_OK; }
    std::vector<uint8_t> data() const { return {buffer.begin(), buffer.begin() + descriptor.length}; }
};

class UsbTransport : public ::testing::Test {
protected:
    void SetUp() override {
        simusb::resetAll();
        palTestSetUsbPollInterval(10);
        palTestSetUsbWorkerStopTimeout(0);
        wake_ = palEventAlloc(0, 0, nullptr);
    }
    void TearDown() override {
        if (sensor_ != nullptr) {
            EXPECT_EQ(palSensorClose(nullptr, sensor_), TCS_RESULT_OK);
        }
        if (pnp_ != nullptr) {
            EXPECT_EQ(palPnpSubsystemShutdown(pnp_), TCS_RESULT_OK);
        }
        EXPECT_EQ(simusb::openHandleCount(), 0);
        palEventFree(wake_);
        simusb::resetAll();
        palTestSetUsbPollInterval(0);
        palTestSetUsbWorkerStopTimeout(0);
        palTestSetUsbReplyOverdue(0);
    }

    // Starts plug and play and waits for its initial scan (which sets the wake event).
    void start() {
        ASSERT_EQ(palPnpSubsystemStartup(&pnp_, reinterpret_cast<uint64_t>(wake_), 0, nullptr), TCS_RESULT_OK);
        ASSERT_EQ(palPnpAddCallback(pnp_, Recorder::callback, &live_), TCS_RESULT_OK);
        ASSERT_EQ(palEventWaitFor(wake_, tovtest::kHangMs), TCS_RESULT_OK);
    }
    // Plugs one sensor after the start, so that its arrival is a live one, and waits for it.
    void startWith(const simusb::SensorSpec& identity = {}) {
        start();
        sensorId_ = simusb::plug(identity);
        ASSERT_NE(sensorId_, 0);
        ASSERT_TRUE(waitFor([&] { return live_.count() >= 1; }));
    }
    void open(const std::string& name = kDefaultName) {
        ASSERT_EQ(palSensorOpen(pnp_, name.c_str(), &sensor_), TCS_RESULT_OK);
    }
    TcsResult send(uint32_t function, void* in = nullptr, uint32_t inSize = 0, void* out = nullptr,
                   uint32_t outSize = 0) {
        uint32_t returned = 0;
        return palUsbDeviceIoControl(sensor_->device, code(function), in, inSize, out, outSize, &returned);
    }
    TcsResult queue(uint32_t function, Transfer& t) { return send(function, &t.descriptor, sizeof t.descriptor); }
    void exchange(Transfer& request, Transfer& reply) {
        ASSERT_EQ(queue(0x812, reply), TCS_RESULT_OK);
        ASSERT_EQ(queue(0x810, request), TCS_RESULT_OK);
    }

    // Queues the two buffers of a capture with streaming on, waits until the worker reads for the
    // first, and cancels: both come back cancelled and empty, and streaming is off. The read is held
    // on a stalled endpoint, so however slow the machine it is still under way until the test lets it
    // go on (letReadGoOn, once the data it is to meet has been sent), and a cancel that waited for it
    // would never return.
    void cancelDuringARead(Transfer& reading, Transfer& queued) {
        simusb::stallEndpoint(sensorId_, 0x82, true);
        ASSERT_EQ(send(0x824), TCS_RESULT_OK);
        ASSERT_EQ(queue(0x816, reading), TCS_RESULT_OK);
        ASSERT_EQ(queue(0x816, queued), TCS_RESULT_OK);
        ASSERT_TRUE(waitFor([&] { return simusb::readsWaiting(sensorId_, 0x82) == 1; }));
        std::atomic<bool> returned{false};
        std::thread cancelling([&] {
            EXPECT_EQ(send(0x817), TCS_RESULT_OK);
            returned = true;
        });
        const bool atOnce = waitFor([&] { return returned.load(); });
        if (!atOnce) letReadGoOn();
        cancelling.join();
        ASSERT_TRUE(atOnce) << "the cancel waited for the read under way";
        for (Transfer* t : {&reading, &queued}) {
            EXPECT_EQ(t->descriptor.status, uint32_t(PAL_TRANSFER_CANCELLED));
            EXPECT_EQ(t->descriptor.length, 0u);
        }
    }
    void letReadGoOn() { simusb::stallEndpoint(sensorId_, 0x82, false); }
    std::vector<simusb::ReadRecord> fingerprintReads() {
        std::vector<simusb::ReadRecord> reads;
        for (const simusb::ReadRecord& r : simusb::readLog(sensorId_)) {
            if (r.endpoint == 0x82) reads.push_back(r);
        }
        return reads;
    }
    // Whether a fingerprint read after the first `before` has come back with data.
    bool readReturnedData(size_t before) {
        const auto reads = fingerprintReads();
        return std::any_of(reads.begin() + std::min(before, reads.size()), reads.end(),
                           [](const simusb::ReadRecord& r) { return r.result > 0; });
    }
    // A request and its reply, as a capture's command goes out.
    void sendCommand() {
        Transfer request(std::vector<uint8_t>{0x7E}), reply(64);
        exchange(request, reply);
        ASSERT_TRUE(reply.wait());
    }
    // Transfers of the sensor on 0x82, each a pattern of its own; all their bytes in order.
    std::vector<uint8_t> pushPattern(const std::vector<size_t>& sizes) {
        std::vector<uint8_t> sent;
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::vector<uint8_t> part(sizes[i]);
            for (size_t j = 0; j < part.size(); ++j) part[j] = uint8_t(i + 1 + j * 13);
            simusb::pushFingerprintData(sensorId_, part);
            sent.insert(sent.end(), part.begin(), part.end());
        }
        return sent;
    }
    // What the buffers received, in order, each done with its expected length.
    static std::vector<uint8_t> received(const std::vector<std::unique_ptr<Transfer>>& buffers,
                                         const std::vector<uint32_t>& lengths) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < buffers.size(); ++i) {
            EXPECT_TRUE(buffers[i]->wait()) << i;
            EXPECT_EQ(buffers[i]->descriptor.status, uint32_t(PAL_TRANSFER_DONE)) << i;
            EXPECT_EQ(buffers[i]->descriptor.length, lengths[i]) << i;
            const std::vector<uint8_t> got = buffers[i]->data();
            bytes.insert(bytes.end(), got.begin(), got.end());
        }
        return bytes;
    }

    PalEvent* wake_ = nullptr;
    PnpContext* pnp_ = nullptr;
    Recorder live_;
    simusb::SensorId sensorId_ = 0;
    PalSensorHandle* sensor_ = nullptr;
};

// --- Scans and notifications ---------------------------------------------------------------------

TEST_F(UsbTransport, SensorPluggedAtRunTimeIsAnnouncedThenItsRemoval) {
    start();
    simusb::SensorSpec other;
    other.vendorId = 0x1234;  // another maker's device is never announced
    other.serial = "OTHER";
    simusb::plug(other);
    palEventWaitFor(wake_, 0);
    const simusb::SensorId id = simusb::plug();
    ASSERT_TRUE(waitFor([&] { return live_.count() == 1; }));
    EXPECT_EQ(palEventWaitFor(wake_, tovtest::kHangMs), TCS_RESULT_OK)
        << "a scan that saw a change sets the wake event";
    Note arrival = live_.snapshot()[0];
    EXPECT_EQ(arrival.name, kDefaultName);
    EXPECT_EQ(arrival.action, uint32_t(PAL_PNP_ACTION_ARRIVAL));
    EXPECT_EQ(arrival.detection, uint32_t(PAL_PNP_DETECTION_LIVE));

    simusb::unplug(id);
    ASSERT_TRUE(waitFor([&] { return live_.count() == 2; }));
    Note removal = live_.snapshot()[1];
    EXPECT_EQ(removal.name, kDefaultName);
    EXPECT_EQ(removal.action, uint32_t(PAL_PNP_ACTION_REMOVAL));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(live_.count(), 2u) << "scans without a change report nothing";
}

// A port reset, by the facade's reset (360: the sensor has left the bus) or by the hardware reset (26
// however it went): the sensor comes back as a new device under the same name. The handle the reset
// was made through is stale (its requests fail), and the name opens the sensor again.
TEST_F(UsbTransport, ResetIsARemovalAndArrivalUnderTheSameName) {
    startWith();
    EXPECT_EQ(palSensorReset(nullptr), TCS_RESULT_BAD_PARAM);
    struct Case {
        const char* what;
        TcsResult (*reset)(PalSensorHandle*);
        TcsResult result;
    };
    size_t seen = live_.count();
    for (const Case& c : {Case{"reset", palSensorReset, TCS_RESULT_SENSOR_REMOVED},
                          Case{"hardware reset", palSensorHWReset, TCS_RESULT_SENSOR_SEND_FAILED}}) {
        SCOPED_TRACE(c.what);
        open();
        const std::string file = simusb::deviceFileName(sensorId_);
        EXPECT_EQ(c.reset(sensor_), c.result);
        EXPECT_NE(simusb::deviceFileName(sensorId_), file);
        ASSERT_TRUE(waitFor([&] { return live_.count() == seen + 2; }));
        auto notes = live_.snapshot();
        EXPECT_EQ(notes[seen].action, uint32_t(PAL_PNP_ACTION_REMOVAL));
        EXPECT_EQ(notes[seen + 1].action, uint32_t(PAL_PNP_ACTION_ARRIVAL));
        EXPECT_EQ(notes[seen].name, kDefaultName);
        EXPECT_EQ(notes[seen + 1].name, kDefaultName);
        seen += 2;
        Transfer request(std::vector<uint8_t>{0x7E}), reply(64);
        exchange(request, reply);
        ASSERT_TRUE(reply.wait());
        EXPECT_EQ(request.descriptor.status, uint32_t(PAL_TRANSFER_ERROR)) << "the handle is stale";
        ASSERT_EQ(palSensorClose(nullptr, sensor_), TCS_RESULT_OK);
        sensor_ = nullptr;
    }
    open();
    Transfer request(std::vector<uint8_t>{0x7E}), reply(64);
    exchange(request, reply);
    ASSERT_TRUE(reply.wait());
    EXPECT_EQ(reply.data(), (std::vector<uint8_t>{0x01, 0x04}));
}

TEST_F(UsbTransport, SensorsWithoutSerialAreNamedAfterTheBusAndOpenedByFileName) {
    start();
    simusb::SensorSpec identity;
    identity.serial.clear();
    simusb::plug(identity);
    simusb::plug(identity);
    ASSERT_TRUE(waitFor([&] { return live_.count() == 2; }));
    auto notes = live_.snapshot();
    EXPECT_EQ(notes[0].name, nameFor(TOV_USB_PID_DEFAULT, "001"));
    EXPECT_EQ(notes[1].name, notes[0].name);
    open(notes[0].name);
    EXPECT_EQ(send(0x826), TCS_RESULT_OK);
}

// --- Replay --------------------------------------------------------------------------------------

TEST_F(UsbTransport, LateCallbackGetsPresentDevicesReplayed) {
    startWith();
    simusb::SensorSpec second;
    second.serial = "SIM00002";
    simusb::plug(second);
    ASSERT_TRUE(waitFor([&] { return live_.count() == 2; }));
    EXPECT_EQ(palPnpSubsystemService(pnp_, nullptr), TCS_RESULT_OK);  // the early callback's own replay
    EXPECT_EQ(palPnpGetDeviceCount(pnp_), 2u);
    Recorder late;
    ASSERT_EQ(palPnpAddCallback(pnp_, Recorder::callback, &late), TCS_RESULT_OK);
    EXPECT_EQ(late.count(), 0u) << "replay waits for the service step";
    EXPECT_EQ(palPnpSubsystemService(pnp_, nullptr), TCS_RESULT_OK);
    auto notes = late.snapshot();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].name, kDefaultName);
    EXPECT_EQ(notes[1].name, nameFor(TOV_USB_PID_DEFAULT, "SIM00002"));
    for (const Note& n : notes) {
        EXPECT_EQ(n.action, uint32_t(PAL_PNP_ACTION_ARRIVAL));
        EXPECT_EQ(n.detection, uint32_t(PAL_PNP_DETECTION_REPLAYED));
    }
    EXPECT_EQ(palPnpSubsystemService(pnp_, nullptr), TCS_RESULT_OK);
    EXPECT_EQ(late.count(), 2u) << "replayed once";
    // Every replay counts the devices it reports, once per callback replayed to.
    EXPECT_EQ(palPnpGetDeviceCount(pnp_), 4u);

    EXPECT_EQ(palPnpPrepareForResume(pnp_), TCS_RESULT_OK);
    EXPECT_EQ(palPnpSubsystemService(pnp_, nullptr), TCS_RESULT_OK);
    EXPECT_EQ(late.count(), 4u) << "a resume replays again";
    EXPECT_EQ(palPnpGetDeviceCount(pnp_), 4u) << "counted afresh from zero";
}

// Start-up returns after the initial scan: a callback registered straight away never takes a
// sensor that was on the bus at start-up for a live arrival, and the replay counts it.
TEST_F(UsbTransport, SensorPresentAtStartupIsReplayedNotLive) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NE(simusb::plug(), 0);
        ASSERT_EQ(palPnpSubsystemStartup(&pnp_, reinterpret_cast<uint64_t>(wake_), 0, nullptr), TCS_RESULT_OK);
        Recorder early;
        ASSERT_EQ(palPnpAddCallback(pnp_, Recorder::callback, &early), TCS_RESULT_OK);
        EXPECT_EQ(palPnpSubsystemService(pnp_, nullptr), TCS_RESULT_OK);
        auto notes = early.snapshot();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].name, kDefaultName);
        EXPECT_EQ(notes[0].detection, uint32_t(PAL_PNP_DETECTION_REPLAYED));
        EXPECT_EQ(palPnpGetDeviceCount(pnp_), 1u);
        EXPECT_EQ(palPnpRemoveCallback(pnp_, Recorder::callback, &early), TCS_RESULT_OK);
        EXPECT_EQ(palPnpSubsystemShutdown(pnp_), TCS_RESULT_OK);
        pnp_ = nullptr;
        simusb::resetAll();
    }
}

TEST_F(UsbTransport, LateCallbackWithNoSensorGetsOneActionThree) {
    start();
    Recorder late;
    ASSERT_EQ(palPnpAddCallback(pnp_, Recorder::callback, &late), TCS_RESULT_OK);
    palPnpSubsystemService(pnp_, nullptr);
    palPnpSubsystemService(pnp_, nullptr);
    auto notes = late.snapshot();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].action, uint32_t(PAL_PNP_ACTION_NO_DEVICE));
    EXPECT_EQ(notes[0].name, "");
    EXPECT_EQ(palPnpGetDeviceCount(pnp_), 0u);

    EXPECT_EQ(palPnpRemoveCallback(pnp_, Recorder::callback, &late), TCS_RESULT_OK);
    EXPECT_EQ(palPnpRemoveCallback(pnp_, Recorder::callback, &late), TCS_RESULT_OK) << "absent is no error";
}

TEST_F(UsbTransport, AvailableDeviceList) {
    start();
    const char* name = "usb#Vid_2e7b#Pid_0001#ABC";
    EXPECT_EQ(palPnpAddToAvailableDeviceList(pnp_, name, 11), TCS_RESULT_OK);
    EXPECT_EQ(palPnpAddToAvailableDeviceList(pnp_, name, 22), TCS_RESULT_OK);
    EXPECT_EQ(palPnpAddToAvailableDeviceList(pnp_, "usb#Vid_2e7b#Pid_0001#XYZ", 33), TCS_RESULT_OK);
    uint64_t reference = 0;
    EXPECT_EQ(palPnpGetSensorDeviceFromAvailableDeviceList(pnp_, "USB#VID_2E7B#PID_0001#abc", &reference),
              TCS_RESULT_OK);
    EXPECT_EQ(reference, 11u) << "listed once, first reference kept; letter case ignored";
    EXPECT_EQ(palPnpIsInAvailableDeviceList(pnp_, "usb#Vid_2e7b#Pid_0001#ABCD"), 0u) << "longer name";
    EXPECT_EQ(palPnpGetSensorDeviceFromAvailableDeviceList(pnp_, "nothing", &reference), TCS_RESULT_NO_MORE_ENTRIES);
    EXPECT_EQ(palPnpGetSensorDeviceFromAvailableDeviceList(pnp_, name, nullptr), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palPnpAddToAvailableDeviceList(pnp_, nullptr, 1), TCS_RESULT_NULL_POINTER);

    EXPECT_EQ(palPnpMarkAsStillAvailable(pnp_, name), TCS_RESULT_OK);
    Recorder detached;
    PnpCallbackEntry entry{};
    entry.callback = Recorder::callback;
    entry.context = &detached;
    EXPECT_EQ(palPnpDetachDevicesFromAvailableDeviceList(pnp_, &entry), TCS_RESULT_OK);
    auto notes = detached.snapshot();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].name, "usb#Vid_2e7b#Pid_0001#XYZ");
    EXPECT_EQ(notes[0].action, uint32_t(PAL_PNP_ACTION_REMOVAL));
    EXPECT_EQ(notes[0].detection, uint32_t(PAL_PNP_DETECTION_REPLAYED));
    EXPECT_EQ(palPnpIsInAvailableDeviceList(pnp_, "usb#Vid_2e7b#Pid_0001#XYZ"), 1u) << "entries stay listed";

    EXPECT_EQ(palPnpResetStillAvailableFlag(pnp_), TCS_RESULT_OK);
    EXPECT_EQ(palPnpDetachDevicesFromAvailableDeviceList(pnp_, &entry), TCS_RESULT_OK);
    EXPECT_EQ(detached.count(), 3u);
    EXPECT_EQ(palPnpRemoveFromAvailableDeviceList(pnp_, name), TCS_RESULT_OK);
    EXPECT_EQ(palPnpIsInAvailableDeviceList(pnp_, name), 0u);
    EXPECT_EQ(palPnpCleanAvailableDeviceList(pnp_), TCS_RESULT_OK);
    EXPECT_EQ(palPnpIsInAvailableDeviceList(pnp_, "usb"), 0u);
}

TEST_F(UsbTransport, StartupAndArgumentChecks) {
    EXPECT_EQ(palPnpSubsystemStartup(nullptr, 0, 0, nullptr), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palUsbSubsystemShutdown(), TCS_RESULT_INVALID_HANDLE);
    UsbDevice* device = nullptr;
    EXPECT_EQ(palUsbDeviceOpen(kDefaultName.c_str(), &device), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palUsbGetDeviceCount(), 0u);
    start();
    EXPECT_EQ(palUsbSubsystemStartup(pnp_), TCS_RESULT_INVALID) << "already started";
    EXPECT_EQ(palPnpAddCallback(pnp_, nullptr, nullptr), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palPnpAddCallback(nullptr, Recorder::callback, nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palPnpSendSensorDetachedEvent(nullptr, "x"), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palPnpSendSensorDetachedEvent(pnp_, "gone"), TCS_RESULT_OK);
    ASSERT_EQ(live_.count(), 1u);
    EXPECT_EQ(live_.snapshot()[0].action, uint32_t(PAL_PNP_ACTION_REMOVAL));

    EXPECT_EQ(palUsbDeviceOpen(nullptr, &device), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(palUsbDeviceOpen("usb#nothing", &device), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palUsbDeviceOpen(std::string(4097, 'u').c_str(), &device), TCS_RESULT_BAD_PARAM);
    PalSensorHandle* handle = reinterpret_cast<PalSensorHandle*>(1);
    EXPECT_EQ(palSensorOpen(nullptr, kDefaultName.c_str(), &handle), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palSensorOpen(pnp_, "usb#nothing", &handle), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(palSensorClose(nullptr, nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palPnpGetDeviceName(nullptr), nullptr);
    EXPECT_EQ(palPnpGetDeviceAction(nullptr), 0u);
}

// --- Dispatcher ----------------------------------------------------------------------------------

TEST_F(UsbTransport, DispatcherAnswersPerFunction) {
    startWith();
    open();
    struct Case {
        uint32_t function;
        uint32_t inSize;
        uint32_t outSize;
        TcsResult result;
        int64_t outValue;  // -1: not written
    };
    for (const Case& c : std::initializer_list<Case>{
             {0x800, 0, 4, TCS_RESULT_INVALID, 0x10000},
             {0x800, 0, 3, TCS_RESULT_BAD_PARAM, -1},
             {0x806, 4, 0, TCS_RESULT_INVALID, -1},
             {0x806, 3, 0, TCS_RESULT_BAD_PARAM, -1},
             {0x807, 0, 0, TCS_RESULT_INVALID, -1},
             {0x818, 0, 4, TCS_RESULT_INVALID, 0},
             {0x81A, 0, 2, TCS_RESULT_BAD_PARAM, -1},
             {0x819, 4, 0, TCS_RESULT_INVALID, -1},
             {0x81B, 0, 0, TCS_RESULT_BAD_PARAM, -1},
             {0x810, 7, 0, TCS_RESULT_BAD_PARAM, -1},
             {0x811, 0, 0, TCS_RESULT_OK, -1},
             {0x813, 0, 0, TCS_RESULT_OK, -1},
             {0x815, 0, 0, TCS_RESULT_OK, -1},
             {0x820, 0, 22, TCS_RESULT_INVALID, -1},
             {0x821, 0, 0, TCS_RESULT_NOT_IMPLEMENTED, -1},
             {0x823, 4, 0, TCS_RESULT_NOT_IMPLEMENTED, -1},
             {0x826, 0, 0, TCS_RESULT_OK, -1},
             {0x827, 0, 0, TCS_RESULT_OK, -1},
             {0x829, 0, 4, TCS_RESULT_OK, 5000},
             {0x829, 0, 8, TCS_RESULT_INVALID, -1},
         }) {
        uint8_t in[8] = {}, out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(send(c.function, in, c.inSize, out, c.outSize), c.result) << std::hex << c.function;
        uint32_t value;
        std::memcpy(&value, out, 4);
        if (c.outValue >= 0) {
            EXPECT_EQ(value, uint32_t(c.outValue)) << std::hex << c.function;
        } else {
            EXPECT_EQ(value, 0xEEEEEEEEu) << std::hex << c.function;
        }
    }
    EXPECT_EQ(palUsbDeviceIoControl(sensor_->device, 0x1234, nullptr, 0, nullptr, 0, nullptr),
              TCS_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(palSensorSend(sensor_, code(0x827), nullptr, 0, nullptr, 0, nullptr, nullptr), TCS_RESULT_OK);
    EXPECT_EQ(palSensorSend(sensor_, code(0x800), nullptr, 0, nullptr, 0, nullptr, nullptr),
              TCS_RESULT_SENSOR_SEND_FAILED);
    uint32_t flags = 7;
    EXPECT_EQ(palDriverGetDbgFlags(sensor_, &flags), TCS_RESULT_SENSOR_SEND_FAILED);
    EXPECT_EQ(palDriverSetDbgSystems(sensor_, 1), TCS_RESULT_SENSOR_SEND_FAILED);
    uint64_t notADevice[32] = {};
    EXPECT_EQ(palUsbDeviceIoControl(reinterpret_cast<UsbDevice*>(notADevice), code(0x827), nullptr, 0, nullptr, 0,
                                    nullptr),
              TCS_RESULT_INVALID_HANDLE);
}

TEST_F(UsbTransport, DeviceInformationCarriesIdsAndSubclassNibbles) {
    simusb::SensorSpec identity;
    identity.productId = 0x0029;
    identity.variant = 5;
    startWith(identity);
    open(nameFor(0x0029, "SIM00001"));
    uint8_t info[32] = {};
    uint32_t returned = 0;
    ASSERT_EQ(palSensorSend(sensor_, code(0x820), nullptr, 0, info, sizeof info, &returned, nullptr), TCS_RESULT_OK);
    EXPECT_EQ(returned, 23u);
    const uint8_t expected[23] = {4, 0, 0, 0, 5, 0, 0, 0, 118, 0, 0, 0, 0, 0, 0, 0, 0x29, 0x00,
                                  uint8_t(TOV_USB_VENDOR_ID & 0xFF), uint8_t(TOV_USB_VENDOR_ID >> 8), 1, 5, 1};
    EXPECT_EQ(std::vector<uint8_t>(info, info + 23), std::vector<uint8_t>(expected, expected + 23));
}

TEST_F(UsbTransport, PipeTimeouts) {
    startWith();
    open();
    uint32_t reply = 0, request = 0, fingerprint = 0;
    EXPECT_EQ(palSensorGetPipeTimeouts(sensor_, &reply, &request), TCS_RESULT_OK);
    EXPECT_EQ(palSensorGetPipeTimeout(sensor_, 2, &fingerprint), TCS_RESULT_OK);
    EXPECT_EQ(request, 500u);
    EXPECT_EQ(reply, 1500u);
    EXPECT_EQ(fingerprint, 100u);
    EXPECT_EQ(palSensorSetPipeTimeout(sensor_, 1, 90000), TCS_RESULT_OK);
    EXPECT_EQ(palSensorGetPipeTimeouts(sensor_, &reply, nullptr), TCS_RESULT_OK);
    EXPECT_EQ(reply, 90000u);
    EXPECT_EQ(palSensorSetPipeTimeout(sensor_, 3, 1), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palSensorGetPipeTimeout(sensor_, 0, nullptr), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palSensorGetPipeTimeouts(sensor_, nullptr, nullptr), TCS_RESULT_INVALID);
    EXPECT_EQ(palSensorEnable(nullptr), TCS_RESULT_BAD_PARAM);
}

// --- Requests and replies ------------------------------------------------------------------------

TEST_F(UsbTransport, RequestAndReplyRoundTrip) {
    startWith();
    open();
    simusb::setCommandHook(0x42, [](std::span<const uint8_t> request) {
        simusb::Reply reply;
        reply.payload.assign(request.begin(), request.end());
        return reply;
    });
    Transfer request(std::vector<uint8_t>{0x42, 1, 2, 3}), reply(64);
    exchange(request, reply);
    ASSERT_TRUE(reply.wait());
    EXPECT_EQ(request.descriptor.status, uint32_t(PAL_TRANSFER_DONE));
    EXPECT_EQ(reply.descriptor.status, uint32_t(PAL_TRANSFER_DONE));
    EXPECT_EQ(reply.data(), (std::vector<uint8_t>{0, 0, 0x42, 1, 2, 3}));

    Transfer unknown(std::vector<uint8_t>{0x7E}), answer(64);
    exchange(unknown, answer);
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.data(), (std::vector<uint8_t>{0x01, 0x04}));
    EXPECT_EQ(simusb::commandLog(sensorId_).size(), 2u);
}

TEST_F(UsbTransport, DroppedDelayedAndShortReplies) {
    startWith();
    open();
    ASSERT_EQ(palSensorSetPipeTimeout(sensor_, PAL_USB_PIPE_REPLY_READ, 150), TCS_RESULT_OK);
    struct Case {
        const char* what;
        std::function<void()> fault;
        uint32_t status;
        std::vector<uint8_t> data;
        int timeouts;  // reads that timed out, where the count is known
    };
    auto timedOut = [&] {
        const auto reads = simusb::readLog(sensorId_);
        return int(std::count_if(reads.begin(), reads.end(), [](const simusb::ReadRecord& r) {
            return r.endpoint == 0x81 && r.result == -ETIMEDOUT;
        }));
    };
    for (const Case& c : std::initializer_list<Case>{
             // Given up after four of its reads' time-outs.
             {"dropped", [&] { simusb::dropReplies(sensorId_); }, PAL_TRANSFER_ERROR, {}, 4},
             {"delayed within the time-out", [&] { simusb::delayReplies(sensorId_, 40); }, PAL_TRANSFER_DONE,
              {0x01, 0x04}, 0},
             {"short", [&] { simusb::scriptReads(sensorId_, 0x81, {{simusb::ReadFault::Short, 1}}); },
              PAL_TRANSFER_DONE, {0x01}, 0},
             // Late enough to miss its first read: the request's reply is still read, in its turn,
             // not left on the pipe for the next request's read.
             {"delayed past the time-out", [&] { simusb::delayReplies(sensorId_, 400); }, PAL_TRANSFER_DONE,
              {0x01, 0x04}, -1},
             // Scripted failures leave the pending reply where it is, so they come last.
             {"empty", [&] { simusb::scriptReads(sensorId_, 0x81, {{simusb::ReadFault::Empty}}); },
              PAL_TRANSFER_ERROR, {}, 0},
             {"read error", [&] { simusb::scriptReads(sensorId_, 0x81, {{simusb::ReadFault::Error}}); },
              PAL_TRANSFER_ERROR, {}, 0},
         }) {
        const int before = timedOut();
        c.fault();
        Transfer request(std::vector<uint8_t>{0x7E}), reply(64);
        exchange(request, reply);
        ASSERT_TRUE(reply.wait()) << c.what;
        EXPECT_EQ(request.descriptor.status, uint32_t(PAL_TRANSFER_DONE)) << c.what;
        EXPECT_EQ(reply.descriptor.status, c.status) << c.what;
        EXPECT_EQ(reply.data(), c.data) << c.what;
        if (c.timeouts >= 0) {
            EXPECT_EQ(timedOut() - before, c.timeouts) << c.what;
        }
    }
}

// Under a long time-out (a long command's) a reply the sensor does not send is given up its overdue
// time after the first read's time-out, not after four time-outs.
TEST_F(UsbTransport, ReplyUnderALongTimeOutIsGivenUpItsOverdueTimeAfterTheFirst) {
    startWith();
    open();
    palTestSetUsbReplyOverdue(100);
    ASSERT_EQ(palSensorSetPipeTimeout(sensor_, PAL_USB_PIPE_REPLY_READ, 300), TCS_RESULT_OK);
    simusb::dropReplies(sensorId_);
    Transfer request(std::vector<uint8_t>{0x7E}), reply(64);
    exchange(request, reply);
    ASSERT_TRUE(reply.wait());
    palTestSetUsbReplyOverdue(0);
    EXPECT_EQ(reply.descriptor.status, uint32_t(PAL_TRANSFER_ERROR));
    const auto reads = simusb::readLog(sensorId_);
    const auto timedOut = std::count_if(reads.begin(), reads.end(), [](const simusb::ReadRecord& r) {
        return r.endpoint == 0x81 && r.result == -ETIMEDOUT;
    });
    // The second read, if the first left any of the overdue time, is the last.
    EXPECT_GE(timedOut, 1);
    EXPECT_LE(timedOut, 2);
}

TEST_F(UsbTransport, FailedWriteFailsItsReplyAndLaterRequestsStillGoOut) {
    startWith();
    open();
    simusb::stallEndpoint(sensorId_, 0x01, true);
    Transfer q1(std::vector<uint8_t>{0x71}), r1(64), q2(std::vector<uint8_t>{0x72}), r2(64);
    exchange(q1, r1);
    exchange(q2, r2);
    simusb::failWrites(sensorId_, simusb::WriteFault::Error);
    simusb::stallEndpoint(sensorId_, 0x01, false);
    ASSERT_TRUE(r1.wait());
    EXPECT_EQ(q1.descriptor.status, uint32_t(PAL_TRANSFER_ERROR));
    EXPECT_EQ(r1.descriptor.status, uint32_t(PAL_TRANSFER_ERROR));
    EXPECT_EQ(r1.descriptor.length, 0u);

    Transfer q3(std::vector<uint8_t>{0x73}), r3(64);
    exchange(q3, r3);
    ASSERT_TRUE(r3.wait());
    ASSERT_TRUE(r2.wait());
    EXPECT_EQ(r2.descriptor.status, uint32_t(PAL_TRANSFER_DONE));
    EXPECT_EQ(r3.descriptor.status, uint32_t(PAL_TRANSFER_DONE));
    auto log = simusb::commandLog(sensorId_);
    ASSERT_EQ(log.size(), 2u) << "the failed request never reached the firmware";
    EXPECT_EQ(log[0][0], 0x72);
    EXPECT_EQ(log[1][0], 0x73);

    simusb::failWrites(sensorId_, simusb::WriteFault::Partial);
    Transfer partial(std::vector<uint8_t>{0x74, 0, 0, 0}), r4(64);
    exchange(partial, r4);
    ASSERT_TRUE(r4.wait());
    EXPECT_EQ(partial.descriptor.status, uint32_t(PAL_TRANSFER_ERROR)) << "a write counts only when whole";
    EXPECT_EQ(r4.descriptor.status, uint32_t(PAL_TRANSFER_ERROR));
}

// --- Fingerprint data ----------------------------------------------------------------------------

TEST_F(UsbTransport, FingerprintDescriptorIsFilledInChunksAndEndsOnShortRead) {
    startWith();
    open();
    ASSERT_EQ(send(0x824), TCS_RESULT_OK);
    std::vector<uint8_t> swipe(40000);
    for (size_t i = 0; i < swipe.size(); ++i) swipe[i] = uint8_t(i * 7);
    simusb::pushFingerprintData(sensorId_, swipe);
    Transfer full(40000);
    ASSERT_EQ(queue(0x816, full), TCS_RESULT_OK);
    ASSERT_TRUE(full.wait());
    EXPECT_EQ(full.descriptor.status, uint32_t(PAL_TRANSFER_DONE));
    EXPECT_EQ(full.data(), swipe);
    auto reads = simusb::readLog(sensorId_);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].asked, 16384);
    EXPECT_EQ(reads[1].asked, 16384);
    EXPECT_EQ(reads[2].asked, 7232);

    // The second read comes back with 1000 bytes: the descriptor ends there.
    simusb::pushFingerprintData(sensorId_, std::vector<uint8_t>(16384, 1));
    simusb::pushFingerprintData(sensorId_, std::vector<uint8_t>(1000, 2));
    Transfer shortened(40000);
    ASSERT_EQ(queue(0x816, shortened), TCS_RESULT_OK);
    ASSERT_TRUE(shortened.wait());
    EXPECT_EQ(shortened.descriptor.status, uint32_t(PAL_TRANSFER_DONE));
    EXPECT_EQ(shortened.descriptor.length, 17384u);
}

TEST_F(UsbTransport, FingerprintEmptyReadsRetryOnceThenFail) {
    startWith();
    open();
    ASSERT_EQ(send(0x824), TCS_RESULT_OK);
    // One empty read is retried.
    simusb::scriptReads(sensorId_, 0x82, {{simusb::ReadFault::Empty}});
    simusb::pushFingerprintData(sensorId_, std::vector<uint8_t>(100, 9));
    Transfer retried(100);
    ASSERT_EQ(queue(0x816, retried), TCS_RESULT_OK);
    ASSERT_TRUE(retried.wait());
    EXPECT_EQ(retried.descriptor.status, uint32_t(PAL_TRANSFER_DONE));
    EXPECT_EQ(retried.descriptor.length, 100u);

    // Two in a row: transfer error, nothing delivered; the next descriptor waits for a wake-up.
    simusb::scriptReads(sensorId_, 0x82, {{simusb::ReadFault::Empty}, {simusb::ReadFault::Timeout}});
    Transfer failed(100), next(100);
    ASSERT_EQ(queue(0x816, failed), TCS_RESULT_OK);
    ASSERT_TRUE(failed.wait());
    EXPECT_EQ(failed.descriptor.status, uint32_t(PAL_TRANSFER_ERROR));
    EXPECT_EQ(failed.descriptor.length, 0u);

    // Data already read, then nothing: what came is delivered.
    simusb::pushFingerprintData(sensorId_, std::vector<uint8_t>(16384, 3));
    simusb::scriptReads(sensorId_, 0x82, {{simusb::ReadFault::Short, 16384}, {simusb::ReadFault::Empty}});
    Transfer partial(40000);
    ASSERT_EQ(queue(0x816, partial), TCS_RESULT_OK);
    ASSERT_TRUE(partial.wait());
    EXPECT_EQ(partial.descriptor.status, uint32_t(PAL_TRANSFER_DONE));
    EXPECT_EQ(partial.descriptor.length, 16384u);
}

// A read that fails after part of a buffer came is the transfer's failure, not its end: the buffer
// comes back as a transfer error with the part it holds (as done it looked like the sensor's short
// last buffer). A read that fails at once is retried only after the read's time-out, so a gone
// sensor's buffers do not fail as fast as they are posted.
TEST_F(UsbTransport, FingerprintReadFailures) {
    startWith();
    open();
    ASSERT_EQ(send(0x824), TCS_RESULT_OK);
    struct Case {
        const char* what;
        simusb::ReadFault fault;
        uint32_t status;
    };
    for (const Case& c : std::initializer_list<Case>{{"an error", simusb::ReadFault::Error, PAL_TRANSFER_ERROR},
                                                     {"a time-out", simusb::ReadFault::Timeout, PAL_TRANSFER_DONE}}) {
        SCOPED_TRACE(c.what);
        simusb::pushFingerprintData(sensorId_, std::vector<uint8_t>(40000, 5));
        simusb::scriptReads(sensorId_, 0x82, {{simusb::ReadFault::Pass, 16384}, {c.fault}});
        Transfer partial(40000);
        ASSERT_EQ(queue(0x816, partial), TCS_RESULT_OK);
        ASSERT_TRUE(partial.wait());
        EXPECT_EQ(partial.descriptor.status, c.status);
        EXPECT_EQ(partial.descriptor.length, 16384u);
        // What is left of the sensor's transfer.
        Transfer rest(40000);
        ASSERT_EQ(queue(0x816, rest), TCS_RESULT_OK);
        ASSERT_TRUE(rest.wait());
        EXPECT_EQ(rest.descriptor.length, 40000u - 16384u);
    }

    // Every read fails at once: the retry waits the read's time-out, and a cancel ends that wait.
    ASSERT_EQ(palSensorSetPipeTimeout(sensor_, PAL_USB_PIPE_FINGERPRINT_READ, 60000), TCS_RESULT_OK);
    simusb::scriptReads(sensorId_, 0x82, {{simusb::ReadFault::Error}});
    const size_t readsBefore = fingerprintReads().size();
    Transfer failing(1000);
    ASSERT_EQ(queue(0x816, failing), TCS_RESULT_OK);
    ASSERT_TRUE(waitFor([&] { return fingerprintReads().size() == readsBefore + 1; }));
    EXPECT_FALSE(failing.wait(50)) << "retried at once";
    ASSERT_EQ(send(0x817), TCS_RESULT_OK);
    EXPECT_EQ(failing.descriptor.status, uint32_t(PAL_TRANSFER_CANCELLED));
    ASSERT_EQ(palSensorSetPipeTimeout(sensor_, PAL_USB_PIPE_FINGERPRINT_READ, 100), TCS_RESULT_OK);
}

// A cancel completes every buffer, the one being filled included, without waiting for the read the
// worker is in, and that read's data never lands in the cancelled buffer (its owner may have freed
// it). What the read brings once a new capture has queued its buffers and sent its command may be
// that capture's lines: they go to its buffers, in order, none lost.
TEST_F(UsbTransport, CancelReturnsAtOnceAndItsPendingReadLosesNoLine) {
    startWith();
    open();
    ASSERT_EQ(palSensorSetPipeTimeout(sensor_, PAL_USB_PIPE_FINGERPRINT_READ, 1500), TCS_RESULT_OK);
    struct Case {
        const char* what;
        uint32_t cancelled;            // the buffer the read was made for
        std::vector<size_t> pushes;    // the next capture's transfers, sent while that read waits
        std::vector<uint32_t> next;    // the next capture's buffers
        std::vector<uint32_t> lengths; // what each of them gets
    };
    const Case cases[] = {
        {"a transfer the read took whole", 1000, {600, 300}, {1000, 1000}, {600, 300}},
        {"more than the next buffer holds", 1000, {600}, {250, 250, 250}, {250, 250, 100}},
        {"a transfer longer than the read", 1000, {3000}, {2500, 1000}, {2500, 500}},
        {"a read of a whole chunk", 40000, {20000, 10}, {40000, 40000}, {20000, 10}},
    };
    // Streaming on before the command, or only once the swipe is on its way (a capture that waits for
    // the finger first).
    for (const Case& c : cases) {
        for (const bool streamingFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (streamingFirst ? ", streaming first" : ", streaming last"));
            const size_t readsBefore = fingerprintReads().size();
            Transfer reading(c.cancelled), queued(1000);
            cancelDuringARead(reading, queued);

            // The next capture: its buffers, its command; then the sensor answers.
            std::vector<std::unique_ptr<Transfer>> next;
            for (uint32_t size : c.next) {
                next.push_back(std::make_unique<Transfer>(size));
                ASSERT_EQ(queue(0x816, *next.back()), TCS_RESULT_OK);
            }
            if (streamingFirst) {
                ASSERT_EQ(send(0x824), TCS_RESULT_OK);
            }
            sendCommand();
            const std::vector<uint8_t> sent = pushPattern(c.pushes);
            letReadGoOn();
            // The read the cancel left has come back with the first of them.
            ASSERT_TRUE(waitFor([&] { return readReturnedData(readsBefore); }));
            if (!streamingFirst) {
                ASSERT_EQ(send(0x824), TCS_RESULT_OK);
            }
            EXPECT_EQ(fingerprintReads()[readsBefore].asked, int(std::min<uint32_t>(c.cancelled, 16384)))
                << "the data came through the cancelled read";
            EXPECT_EQ(reading.buffer, std::vector<uint8_t>(c.cancelled, 0xAB)) << "the cancelled buffer was written";
            EXPECT_EQ(received(next, c.lengths), sent) << "every byte, in order";
            ASSERT_EQ(send(0x817), TCS_RESULT_OK);
        }
    }
}

// What the read a cancel overtook brings before a new capture asked for data (a buffer queued, then
// its command) is the cancelled capture's tail, the sensor's last lines after its stop: it reaches no
// later buffer, however soon the next capture comes. Nor do bytes kept for a new capture that is
// cancelled in turn before a buffer of its own takes them.
TEST_F(UsbTransport, LateLinesOfACancelledReadReachNoLaterBuffer) {
    startWith();
    open();
    ASSERT_EQ(palSensorSetPipeTimeout(sensor_, PAL_USB_PIPE_FINGERPRINT_READ, 1500), TCS_RESULT_OK);
    struct Case {
        const char* what;
        bool buffer;   // a buffer queued after the cancel (streaming stays off)
        bool command;  // a request after that
    };
    for (const Case& c : std::initializer_list<Case>{{"nothing since the cancel", false, false},
                                                     {"a request, no buffer", false, true},
                                                     {"a buffer, no request", true, false},
                                                     {"kept for a capture cancelled in turn", true, true}}) {
        SCOPED_TRACE(c.what);
        const size_t readsBefore = fingerprintReads().size();
        Transfer reading(1000), queued(1000), between(1000);
        cancelDuringARead(reading, queued);
        if (c.buffer) {
            ASSERT_EQ(queue(0x816, between), TCS_RESULT_OK);
        }
        if (c.command) sendCommand();
        pushPattern({544});
        letReadGoOn();
        ASSERT_TRUE(waitFor([&] { return readReturnedData(readsBefore); }));
        ASSERT_EQ(send(0x817), TCS_RESULT_OK);
        EXPECT_EQ(between.buffer, std::vector<uint8_t>(1000, 0xAB)) << "streaming was off";

        // The next capture gets its own lines and nothing before them.
        std::vector<std::unique_ptr<Transfer>> next;
        next.push_back(std::make_unique<Transfer>(1000));
        ASSERT_EQ(queue(0x816, *next.back()), TCS_RESULT_OK);
        ASSERT_EQ(send(0x824), TCS_RESULT_OK);
        sendCommand();
        const std::vector<uint8_t> sent = pushPattern({700});
        EXPECT_EQ(received(next, {700}), sent);
        ASSERT_EQ(send(0x817), TCS_RESULT_OK);
    }
}

// The next capture may queue its buffer and turn streaming on before its command goes out. What the
// read a cancel overtook brings in that gap is still the cancelled capture's: it is dropped, and the
// buffer, now being filled, gets only the lines that follow the command.
TEST_F(UsbTransport, LateLinesBeforeTheNextCommandAreDroppedWhileItsBufferStreams) {
    startWith();
    open();
    ASSERT_EQ(palSensorSetPipeTimeout(sensor_, PAL_USB_PIPE_FINGERPRINT_READ, 1500), TCS_RESULT_OK);
    const size_t readsBefore = fingerprintReads().size();
    Transfer reading(1000), queued(1000);
    cancelDuringARead(reading, queued);

    std::vector<std::unique_ptr<Transfer>> next;
    next.push_back(std::make_unique<Transfer>(1000));
    ASSERT_EQ(queue(0x816, *next.back()), TCS_RESULT_OK);
    ASSERT_EQ(send(0x824), TCS_RESULT_OK);
    pushPattern({544});
    letReadGoOn();
    ASSERT_TRUE(waitFor([&] { return readReturnedData(readsBefore); }));
    // The worker has settled the late bytes once it reads again, for the streaming buffer.
    ASSERT_TRUE(waitFor([&] { return simusb::readsWaiting(sensorId_, 0x82) == 1; }));
    sendCommand();
    const std::vector<uint8_t> sent = pushPattern({700});
    EXPECT_EQ(received(next, {700}), sent);
    ASSERT_EQ(send(0x817), TCS_RESULT_OK);
}

// --- Close -----------------------------------------------------------------------------------------

TEST_F(UsbTransport, CloseWaitsForAWorkerInsideItsTransfer) {
    startWith();
    open();
    palTestSetUsbWorkerStopTimeout(10);
    ASSERT_EQ(palSensorSetPipeTimeout(sensor_, PAL_USB_PIPE_REPLY_READ, 400), TCS_RESULT_OK);
    simusb::delayReplies(sensorId_, 150);
    Transfer request(std::vector<uint8_t>{0x7E}), reply(64);
    exchange(request, reply);
    ASSERT_TRUE(waitFor([&] { return simusb::commandLog(sensorId_).size() == 1; }));
    const auto start = Clock::now();
    ASSERT_EQ(palSensorClose(nullptr, sensor_), TCS_RESULT_OK);
    sensor_ = nullptr;
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100)) << "close outlasted the stop time-out";
    EXPECT_EQ(reply.descriptor.status, uint32_t(PAL_TRANSFER_DONE)) << "the worker finished its read first";
    EXPECT_EQ(reply.data(), (std::vector<uint8_t>{0x01, 0x04}));
}

TEST_F(UsbTransport, CloseKeepsTheDeviceWhenAWorkerWillNotEnd) {
    startWith();
    open();
    palTestSetUsbWorkerStopTimeout(10);
    for (uint32_t pipe = 0; pipe < 3; ++pipe) palSensorSetPipeTimeout(sensor_, pipe, 20);
    simusb::stallEndpoint(sensorId_, 0x81, true);  // a transfer that ignores its time-out
    Transfer request(std::vector<uint8_t>{0x7E}), reply(64);
    exchange(request, reply);
    ASSERT_TRUE(waitFor([&] { return simusb::commandLog(sensorId_).size() == 1; }));
    EXPECT_EQ(palSensorClose(nullptr, sensor_), TCS_RESULT_TIMEOUT);
    EXPECT_EQ(send(0x827), TCS_RESULT_OK) << "the device is still whole";
    simusb::stallEndpoint(sensorId_, 0x81, false);
    ASSERT_TRUE(reply.wait());
    EXPECT_EQ(palSensorClose(nullptr, sensor_), TCS_RESULT_OK) << "a later close finishes it";
    sensor_ = nullptr;
}

TEST_F(UsbTransport, CloseCancelsWhatIsStillQueued) {
    startWith();
    open();
    Transfer event(64), fingerprint(64);
    ASSERT_EQ(queue(0x814, event), TCS_RESULT_OK);
    ASSERT_EQ(queue(0x816, fingerprint), TCS_RESULT_OK);  // streaming is off: never served
    EXPECT_EQ(event.descriptor.status, uint32_t(PAL_TRANSFER_PENDING));
    ASSERT_EQ(palSensorClose(nullptr, sensor_), TCS_RESULT_OK);
    sensor_ = nullptr;
    EXPECT_EQ(event.descriptor.status, uint32_t(PAL_TRANSFER_CANCELLED));
    EXPECT_EQ(fingerprint.descriptor.status, uint32_t(PAL_TRANSFER_CANCELLED));
}

TEST_F(UsbTransport, UnplugWhileOpenFailsTransfersAndStillCloses) {
    startWith();
    open();
    simusb::unplug(sensorId_);
    Transfer request(std::vector<uint8_t>{0x7E}), reply(64);
    exchange(request, reply);
    ASSERT_TRUE(reply.wait());
    EXPECT_EQ(request.descriptor.status, uint32_t(PAL_TRANSFER_ERROR));
    EXPECT_EQ(reply.descriptor.status, uint32_t(PAL_TRANSFER_ERROR));
    ASSERT_TRUE(waitFor([&] { return live_.count() == 2; }));
}

// --- Pre-boot image file ---------------------------------------------------------------------------

TEST(UsbPreBootImage, ReadsTheWholeFileWhenItFits) {
    const auto directory = std::filesystem::path(tovtest::scratchPath("efi"));
    std::filesystem::create_directories(directory);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    uint8_t buffer[64];
    EXPECT_EQ(palGetEFIImage(buffer, sizeof buffer, 1), TCS_RESULT_FILE_OPEN_FAILED);
    {
        std::FILE* f = std::fopen("OemUsbTFS.img", "wb");
        std::fclose(f);
    }
    EXPECT_EQ(palGetEFIImage(buffer, sizeof buffer, 1), TCS_RESULT_FILE_READ_FAILED) << "nothing to read";
    {
        std::FILE* f = std::fopen("OemUsbTFS.img", "wb");
        for (int i = 0; i < 40; ++i) std::fputc(i, f);
        std::fclose(f);
    }
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(palGetEFIImage(buffer, 39, 1), TCS_RESULT_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], 0xEE) << "nothing read when it does not fit";
    EXPECT_EQ(palGetEFIImage(buffer, 40, 1), TCS_RESULT_OK);
    EXPECT_EQ(buffer[39], 39);
    EXPECT_EQ(buffer[40], 0xEE);
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(directory);
}

// The seam's folder holds every image, the sensor types' own and the generic one.
TEST(UsbPreBootImage, TheSeamsFolderTakesThePlaceOfTheSystemsFolders) {
    const auto directory = std::filesystem::path(tovtest::scratchPath("efi-seam"));
    std::filesystem::create_directories(directory);
    palTestSetEFIImageFolder(directory.c_str());
    struct Case {
        uint32_t type;
        const char* name;
    };
    for (const Case& c : std::initializer_list<Case>{{100, "OemUsbTFS641.img"}, {102, "OemUsbTFS643.img"},
                                                      {104, "OemUsbTFS645.img"}, {110, "OemUsbTFS646.img"},
                                                      {7, "OemUsbTFS.img"}}) {
        uint8_t buffer[8] = {};
        EXPECT_EQ(palGetEFIImage(buffer, sizeof buffer, c.type), TCS_RESULT_FILE_OPEN_FAILED) << c.name;
        {
            std::FILE* f = std::fopen((directory / c.name).c_str(), "wb");
            std::fputc(int(c.type), f);
            std::fclose(f);
        }
        EXPECT_EQ(palGetEFIImage(buffer, sizeof buffer, c.type), TCS_RESULT_OK) << c.name;
        EXPECT_EQ(buffer[0], uint8_t(c.type)) << c.name;
    }
    palTestSetEFIImageFolder(nullptr);
    std::filesystem::remove_all(directory);
}

}  // namespace
