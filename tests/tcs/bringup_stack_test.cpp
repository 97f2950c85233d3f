// Sensor bring-up end to end on the whole stack and the virtual sensor, calibration on: sensors
// paired by password (4.21) and by keys (4.40) come back calibrated with a validated power-up
// baseline, the pre-boot image is written after pairing, a paired sensor's own database, and sensor
// handles and databases that keep working when the sensor resets or the system resumes.
#include "sim_version.h"

#include "sim/usb/firmware.h"
#include "tcs/database/dss_interface.h"
#include "tcs/sensorctl/protocol/builtin_lists.h"
#include "tcs/sensorctl/init/device_init.h"
#include "tcs/sensorctl/init/housekeeping.h"
#include "tcs/sensorctl/protocol/sensor_commands.h"
#include "tests/tcs/stack_fixture.h"
#include "tests/tcs/test_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const char* text) { return Bytes(text, text + std::strlen(text)); }

// The sensors these tests bring up: family 1, provisioned, not paired yet.
struct Firmware {
    const char* what;
    uint8_t minor, usbVariant, variantByte, capabilities;
    bool keys;  // paired by keys, else by password
};
constexpr Firmware k421{"4.21, paired by password", 21, 3, 0, 0, false};
constexpr Firmware k440{"4.40, paired by keys", 40, 5, 5, 0x10, true};
constexpr Firmware kPlain{"4.40 without security", 40, 0, 1, 0, false};

class SensorBringUp : public StackFixture {
protected:
    // No lock step: a locked sensor refuses the pairing these tests make. Calibration is on.
    static constexpr uint32_t kStartFlags = kNoLockFastPoll;

    SensorBringUp() {
        folderName_ = "tcs_bringup";
        stateFolder_ = true;
    }

    void prepare(const Firmware& f) {
        spec_.serial = "BRING" + std::to_string(f.minor) + "V" + std::to_string(f.usbVariant);
        spec_.variant = f.usbVariant;
        simusb::Firmware firmware(spec_.serial, spec_.productId, f.usbVariant);
        firmware.stored("version") = simVersionRecord(f.minor, f.variantByte, f.capabilities, uint8_t(0x30 + f.minor));
        firmware.storedChanged();
        ASSERT_TRUE(firmware.save(stateDir_));
    }

    // Starts the stack and its client, then plugs the prepared sensor.
    void start() {
        startStack();
        plug(spec_);
    }

    // Starts, waits for the sensor to be ready and opens it.
    void startAndOpen() {
        start();
        ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) == 1; }));
        ASSERT_EQ(tcsSensorOpenA(client_, last(TCS_SYSTEM_EVENT_SENSOR_READY).name.c_str(), &sensor_), TCS_RESULT_OK);
    }

    // Pairs the open sensor; the synchronous call resets it and waits until it is ready again.
    TcsResult pair(const Firmware& f) {
        if (f.keys) return tcsSensorSetOwnerWithKeys(sensor_, nullptr, nullptr, nullptr, nullptr, nullptr);
        const SizedBuffer password{6, reinterpret_cast<const uint8_t*>("secret")};
        return tcsSensorSetOwner(sensor_, &password);
    }

    // Resets the sensor from the bus side (it leaves and comes back under a new device file) and
    // waits until it is ready again.
    void resetAndWaitReady() {
        const size_t readyBefore = countOf(TCS_SYSTEM_EVENT_SENSOR_READY);
        const size_t removedBefore = countOf(TCS_SYSTEM_EVENT_SENSOR_REMOVED);
        ASSERT_TRUE(simusb::reset(id_));
        ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_REMOVED) > removedBefore; }));
        ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) > readyBefore; }));
        EXPECT_EQ(last(TCS_SYSTEM_EVENT_SENSOR_REMOVED).status, TCS_RESULT_OK) << "it left, its start-up did not fail";
    }

    // A handle of sensor control on the client's side of it; it binds to a device still initialising.
    ScsSensor* openControlHandle(const std::string& name) {
        void* record = nullptr;
        if (tcsSafeClientHandleFetch(client_, &record) != TCS_RESULT_OK || record == nullptr) return nullptr;
        ScsSensor* handle = nullptr;
        EXPECT_EQ(scsSensorOpen(static_cast<ClientRecord*>(record)->sensorControlClient, name.c_str(), &handle),
                  TCS_RESULT_OK);
        return handle;
    }

    // Creates the client (with an extra system-event callback when given), plugs the prepared
    // sensor and opens a handle of sensor control on it while it is still initialising.
    ScsSensor* plugAndOpenWhileArriving(TcsResult (*extra)(void*, void*, EventRecord*) = nullptr) {
        EXPECT_EQ(tcsClientCreateSys(stack_, &client_), TCS_RESULT_OK);
        EXPECT_EQ(tcsClientEventsAddCallback(client_, recordEvent, this), TCS_RESULT_OK);
        if (extra != nullptr) {
            EXPECT_EQ(tcsClientEventsAddCallback(client_, extra, nullptr), TCS_RESULT_OK);
        }
        id_ = simusb::plug(spec_);
        if (id_ == 0 || !waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_ARRIVING) == 1; })) return nullptr;
        return openControlHandle(last(TCS_SYSTEM_EVENT_SENSOR_ARRIVING).name);
    }

    // The same with the device's steps held from its arrival, until the holder made here goes.
    struct InitHold {
        ~InitHold() { scsTestHoldDeviceInit(0); }
    };
    ScsSensor* plugAndOpenHeld() {
        return plugAndOpenWhileArriving([](void*, void*, EventRecord* event) -> TcsResult {
            if (event->id == TCS_SYSTEM_EVENT_SENSOR_ARRIVING) scsTestHoldDeviceInit(1);
            return TCS_RESULT_OK;
        });
    }

    // The service thread's readings of the clock are counted while one of these lives.
    struct CountedClockReads {
        explicit CountedClockReads(uint64_t thread) { palTestCountClockReadsOf(thread); }
        ~CountedClockReads() { palTestCountClockReadsOf(0); }
    };
    // On a standing test clock: moves it 2 ms each time the counted thread has looked at it twice,
    // until `done` (false at the hang limit). The stack sees time pass as fast as it runs, and none
    // while this thread waits for a core.
    bool stepClockUntil(const std::function<bool()>& done) {
        uint64_t looks = palTestClockReadsCounted();
        return waitFor([&] {
            if (done()) return true;
            if (palTestClockReadsCounted() >= looks + 2) {
                palTestAdvanceClock(2);
                looks = palTestClockReadsCounted();
            }
            return false;
        });
    }

    // A paired 4.40 sensor with a freshly formatted store: its database URL, empty on failure.
    std::string pairedSensorStore() {
        prepare(k440);
        startAndOpen();
        if (::testing::Test::HasFatalFailure() || pair(k440) != TCS_RESULT_OK) return {};
        const std::string url = "sensor://" + last(TCS_SYSTEM_EVENT_SENSOR_READY).name;
        return tcsDatabaseFormatDatabaseA(client_, url.c_str()) == TCS_RESULT_OK ? url : std::string();
    }

    // A user with blob 1 = data in a new or existing app storage of the database.
    void addUser(TcsHandle database, const char* appName, const Bytes& data) {
        TcsHandle app = 0, user = 0;
        ASSERT_EQ(tcsDatabaseCreateAppStorage(database, appName, 0, &app), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseCreateUser(app, &user), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseSetUserData(user, 1, data.data(), uint32_t(data.size())), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseCloseUser(user), TCS_RESULT_OK);
        ASSERT_EQ(tcsDatabaseCloseAppStorage(app), TCS_RESULT_OK);
    }
    // Blob 1 of every user of an app storage, in the database's order.
    std::vector<Bytes> usersData(TcsHandle database, const char* appName) {
        std::vector<Bytes> out;
        TcsHandle app = 0, user = 0;
        EXPECT_EQ(tcsDatabaseCreateAppStorage(database, appName, 0, &app), TCS_RESULT_OK);
        for (TcsResult r = tcsDatabaseOpenFirstUser(app, &user); r == TCS_RESULT_OK;
             r = tcsDatabaseOpenNextUser(app, &user)) {
            uint8_t* bytes = nullptr;
            uint32_t length = 0;
            if (tcsDatabaseGetUserData(user, 1, &bytes, &length) == TCS_RESULT_OK) out.emplace_back(bytes, bytes + length);
            tcsBufferFree(bytes);
            tcsDatabaseCloseUser(user);
        }
        tcsDatabaseCloseAppStorage(app);
        return out;
    }

    bool versionAnswers() {
        char text[80] = {};
        return tcsSensorGetVersionA(sensor_, text) == TCS_RESULT_OK && text[0] != '\0';
    }

    simusb::SensorSpec spec_;
};

// Pairing resets the sensor; it comes back secure, calibrated and holding a validated power-up
// baseline, and the handle opened before the pairing works on it again once reattached. There is
// no pre-boot image file, which does not stop the initialisation.
TEST_F(SensorBringUp, PairedSensorsComeBackCalibratedHoldingAValidatedBaseline) {
    for (const Firmware& f : {k421, k440}) {
        SCOPED_TRACE(f.what);
        prepare(f);
        startAndOpen();
        EXPECT_EQ(last(TCS_SYSTEM_EVENT_SENSOR_READY).status, TCS_RESULT_READY_NO_SECURE_SESSION) << "not paired yet";
        ASSERT_EQ(pair(f), TCS_RESULT_OK);
        EXPECT_EQ(last(TCS_SYSTEM_EVENT_SENSOR_READY).status, TCS_RESULT_OK);
        EXPECT_EQ(countOf(TCS_SYSTEM_EVENT_SENSOR_FAILED), 0u);
        EXPECT_EQ(last(TCS_SYSTEM_EVENT_SENSOR_REMOVED).status, TCS_RESULT_OK) << "the pairing's reset is no failure";
        EXPECT_FALSE(versionAnswers()) << "the device the handle was opened on is gone";
        ASSERT_EQ(tcsSensorReattach(sensor_), TCS_RESULT_OK);
        EXPECT_TRUE(versionAnswers());
        ScsSensorDevice* d = device();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->calibrated, 1u);
        ASSERT_NE(d->baselineInfo, nullptr);
        const ScsBaseLineImage& line = static_cast<ScsBaseLineInfo*>(d->baselineInfo)->images[0];
        ASSERT_NE(line.pixels, nullptr);
        EXPECT_EQ(line.width, 8u + 200 + 64) << "one processed line of flex 14";
        EXPECT_NE(d->baselineVariance, 0u);
        EXPECT_EQ(d->preBootImageLoaded, 0u);
        stop();
    }
}

// A command out to a paired sensor while the wall clock is set 1 ms back and then an hour on, as a
// date command or a time service sets it: the command runs its true time and takes its reply, and the
// sensor stays paired and usable. (With the ticks on the wall clock the service thread found the
// command 49.7 days old at its next look and gave up on it, and the reply that came later broke the
// secure session.) The clock stands while the reply is held, so that no time passes for the command
// however slowly the machine runs the test, and each setting is seen by the service thread's wait.
TEST_F(SensorBringUp, CommandOutToAPairedSensorRunsItsTrueTimeWhenTheWallClockIsSet) {
    TestClock clock;
    prepare(k440);
    startAndOpen();
    ASSERT_EQ(pair(k440), TCS_RESULT_OK);
    ASSERT_EQ(tcsSensorReattach(sensor_), TCS_RESULT_OK);
    ScsSensor* control = openControlHandle(readyName());
    ASSERT_NE(control, nullptr);
    char text[80] = {};
    ASSERT_EQ(scsSensorGetVersion(control, text), TCS_RESULT_OK);
    const size_t removed = countOf(TCS_SYSTEM_EVENT_SENSOR_REMOVED);
    const size_t failed = countOf(TCS_SYSTEM_EVENT_SENSOR_FAILED);
    const size_t sent = simusb::commandLog(id_).size();
    clock.setPace(0);
    simusb::stallEndpoint(id_, 0x81, true);
    std::future<TcsResult> command = std::async(std::launch::async, [control] {
        char version[80] = {};
        return scsSensorGetVersion(control, version);
    });
    ASSERT_TRUE(waitFor([&] { return simusb::commandLog(id_).size() > sent; }));
    palTestCountClockReadsOf(stack_->thread);
    for (int64_t step : {int64_t(-1), int64_t(3600000)}) {
        const uint64_t looks = palTestClockReadsCounted();
        palTestStepWallClock(step);
        EXPECT_TRUE(waitFor([&] { return palTestClockReadsCounted() >= looks + 2; })) << step;
    }
    palTestCountClockReadsOf(0);
    simusb::stallEndpoint(id_, 0x81, false);
    clock.setPace(1);
    EXPECT_EQ(command.get(), TCS_RESULT_OK);
    EXPECT_EQ(scsSensorGetVersion(control, text), TCS_RESULT_OK) << "the secure session holds";
    EXPECT_EQ(countOf(TCS_SYSTEM_EVENT_SENSOR_REMOVED), removed);
    EXPECT_EQ(countOf(TCS_SYSTEM_EVENT_SENSOR_FAILED), failed);
    EXPECT_EQ(scsSensorClose(control), TCS_RESULT_OK);
    stop();  // on the test clock still
}

// After pairing, initialisation writes the pre-boot image file of the sensor's type into the image
// partition (what the file leaves of the partition erased); on the RSA-secured 4.40 the block it
// shares is erased first and the sensor rewrites its protected-memory sector, and the raw
// partition is put back after it.
TEST_F(SensorBringUp, PairingWritesThePreBootImageFromTheImageFolder) {
    Bytes image(3000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
    std::ofstream(dir_ + "/images/OemUsbTFS643.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    prepare(k440);
    startAndOpen();
    ASSERT_EQ(pair(k440), TCS_RESULT_OK);
    ASSERT_EQ(tcsSensorReattach(sensor_), TCS_RESULT_OK);
    ASSERT_NE(device(), nullptr);
    EXPECT_EQ(device()->preBootImageLoaded, 1u);
    const Bytes flash = simusb::storedState(id_, "flash");
    ASSERT_EQ(flash.size(), 1u << 20);
    constexpr size_t kImageBase = 8192, kImageSize = 0x4E000;
    EXPECT_EQ(Bytes(flash.begin() + kImageBase, flash.begin() + kImageBase + image.size()), image);
    EXPECT_TRUE(std::all_of(flash.begin() + kImageBase + image.size(), flash.begin() + kImageBase + kImageSize,
                            [](uint8_t b) { return b == 0xFF; }))
        << "the rest of the partition erased, not what the buffer held";
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 6), (Bytes{'T', 'O', 'V', 'P', 'M', 0}));
    EXPECT_EQ(Bytes(flash.begin() + 4096, flash.begin() + 4099), (Bytes{'E', 'A', 'T'})) << "raw partition kept";
    uint32_t version = 0;
    EXPECT_EQ(tcsSensorGetEFIImageVersion(sensor_, &version), TCS_RESULT_OK);
}

// Erasing the pre-boot image partition (one block of 0xFF written with erase) loses the image written
// at pairing; the next verification against the host's file finds it broken and writes the file's
// image again.
TEST_F(SensorBringUp, ErasedPreBootImageIsWrittenAgainByTheVerification) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Reading the whole partition back over the secure channel takes minutes under the thread
    // sanitizer and most of the time limit under the address sanitizer's debug build; the normal
    // build runs it, and the calls run on the caller's thread only.
    GTEST_SKIP() << "single-threaded flash work, too slow under the sanitizers";
#endif
    Bytes image(3000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
    std::ofstream(dir_ + "/images/OemUsbTFS643.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    prepare(k440);
    startAndOpen();
    ASSERT_EQ(pair(k440), TCS_RESULT_OK);
    ASSERT_EQ(tcsSensorReattach(sensor_), TCS_RESULT_OK);
    constexpr size_t kImageBase = 8192;
    auto written = [&] {
        const Bytes flash = simusb::storedState(id_, "flash");
        return Bytes(flash.begin() + kImageBase, flash.begin() + kImageBase + image.size());
    };
    ASSERT_EQ(written(), image);
    ASSERT_EQ(tcsSensorEraseEFIImage(sensor_), TCS_RESULT_OK);
    const Bytes erased = written();
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](uint8_t b) { return b == 0xFF; }));
    uint32_t reason = 0;
    EXPECT_EQ(tcsVerifyAndUpdateEFI(sensor_, nullptr), TCS_RESULT_NULL_POINTER);
    ASSERT_EQ(tcsVerifyAndUpdateEFI(sensor_, &reason), TCS_RESULT_OK);
    EXPECT_EQ(reason, 1u) << "the stored header no longer checks";
    EXPECT_EQ(written(), image);
}

// A paired sensor's database is encrypted under a key only the sensor can unwrap; it opens with
// the virtual sensor doing the unwrapping. Reset, the sensor comes back under a new device record:
// a database opened again on it joins the open store and binds its sensor to the new device.
TEST_F(SensorBringUp, PairedSensorsDatabaseOpensAndKeepsWorkingAcrossAReset) {
    const std::string url = pairedSensorStore();
    ASSERT_FALSE(url.empty());
    TcsHandle first = 0;
    ASSERT_EQ(tcsDatabaseOpenA(client_, url.c_str(), &first), TCS_RESULT_OK);
    const Bytes secret(80, 0xA7);
    addUser(first, "APP", secret);
    const Bytes flash = simusb::storedState(id_, "flash");
    EXPECT_EQ(std::search(flash.begin(), flash.end(), secret.begin(), secret.end()), flash.end())
        << "never on the flash in plain";

    resetAndWaitReady();
    TcsHandle second = 0;
    ASSERT_EQ(tcsDatabaseOpenA(client_, url.c_str(), &second), TCS_RESULT_OK);
    EXPECT_EQ(usersData(second, "APP"), std::vector<Bytes>{secret});
    EXPECT_EQ(usersData(first, "APP"), std::vector<Bytes>{secret}) << "the first database shares the store";
    // Written after the reset, read back through the other database.
    addUser(second, "NEW", Bytes(secret.begin(), secret.begin() + 16));
    EXPECT_EQ(usersData(first, "NEW").size(), 1u);
    EXPECT_EQ(tcsDatabaseClose(second), TCS_RESULT_OK);
    EXPECT_EQ(tcsDatabaseClose(first), TCS_RESULT_OK);
}

// Databases on one sensor store closed in the order they were opened: the store's sensor stays with
// a database still open, so a database opened later joins the store (and, after a reset, binds the
// sensor to the new device), every close succeeds and what each database wrote is kept.
TEST_F(SensorBringUp, SharedSensorStoreKeepsEverythingWhateverTheClosingOrder) {
    const std::string url = pairedSensorStore();
    ASSERT_FALSE(url.empty());
    TcsHandle a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(tcsDatabaseOpenA(client_, url.c_str(), &a), TCS_RESULT_OK);
    ASSERT_EQ(tcsDatabaseOpenA(client_, url.c_str(), &b), TCS_RESULT_OK);
    addUser(a, "APP", bytesOf("by a"));
    EXPECT_EQ(tcsDatabaseClose(a), TCS_RESULT_OK);

    resetAndWaitReady();
    ASSERT_EQ(tcsDatabaseOpenA(client_, url.c_str(), &c), TCS_RESULT_OK);
    addUser(b, "APP", bytesOf("by b"));
    addUser(c, "APP", bytesOf("by c"));
    EXPECT_EQ(usersData(b, "APP").size(), 3u) << "one store";
    EXPECT_EQ(tcsDatabaseClose(b), TCS_RESULT_OK);
    EXPECT_EQ(tcsDatabaseClose(c), TCS_RESULT_OK);

    ASSERT_EQ(tcsDatabaseOpenA(client_, url.c_str(), &d), TCS_RESULT_OK);
    std::vector<Bytes> kept = usersData(d, "APP");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<Bytes>{bytesOf("by a"), bytesOf("by b"), bytesOf("by c")}));
    EXPECT_EQ(tcsDatabaseClose(d), TCS_RESULT_OK);
}

// A sensor that leaves the bus unbinds its handles; reattaching while it is away changes nothing,
// once it is back (reset, or unplugged and plugged again) the handle works on it again.
TEST_F(SensorBringUp, ReattachBindsTheHandleToTheSensorThatCameBack) {
    prepare(kPlain);
    startAndOpen();
    EXPECT_TRUE(versionAnswers());
    resetAndWaitReady();
    EXPECT_FALSE(versionAnswers());
    ASSERT_EQ(tcsSensorReattach(sensor_), TCS_RESULT_OK);
    EXPECT_TRUE(versionAnswers());

    ASSERT_TRUE(simusb::unplug(id_));
    ASSERT_TRUE(waitFor([&] { return device() == nullptr; }));
    EXPECT_EQ(tcsSensorReattach(sensor_), TCS_RESULT_OK) << "nothing to bind to yet";
    EXPECT_EQ(device(), nullptr);
    const size_t ready = countOf(TCS_SYSTEM_EVENT_SENSOR_READY);
    id_ = simusb::plug(spec_);
    ASSERT_NE(id_, 0);
    ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) > ready; }));
    ASSERT_EQ(tcsSensorReattach(sensor_), TCS_RESULT_OK);
    EXPECT_TRUE(versionAnswers());
    EXPECT_EQ(tcsSensorReattach(0), TCS_RESULT_NULL_SENSOR_HANDLE);
}

// A suspend unbinds the handles from the device it keeps; after the resume the device initialises
// again and the handles work on it without anyone reattaching them. (A handle of sensor control's:
// the core's own suspend step would first ask every open core sensor for its version.)
TEST_F(SensorBringUp, ResumeRecoveryBindsTheHandlesAgain) {
    prepare(kPlain);
    start();
    ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) == 1; }));
    ScsSensor* handle = openControlHandle(last(TCS_SYSTEM_EVENT_SENSOR_READY).name);
    ASSERT_NE(handle, nullptr);
    ScsSensorDevice* before = __atomic_load_n(&handle->device, __ATOMIC_ACQUIRE);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(tcsPrepareForSuspend(stack_), TCS_RESULT_OK);
    EXPECT_EQ(__atomic_load_n(&handle->device, __ATOMIC_ACQUIRE), nullptr);
    const size_t ready = countOf(TCS_SYSTEM_EVENT_SENSOR_READY);
    ASSERT_EQ(tcsPrepareForResume(stack_), TCS_RESULT_OK);
    ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) > ready; }));
    EXPECT_EQ(countOf(TCS_SYSTEM_EVENT_SENSOR_READY_AGAIN), 0u) << "a resume, not a recovery";
    EXPECT_EQ(__atomic_load_n(&handle->device, __ATOMIC_ACQUIRE), before) << "the device kept across the suspend";
    char text[80] = {};
    EXPECT_EQ(scsSensorGetVersion(handle, text), TCS_RESULT_OK);
    EXPECT_EQ(scsSensorClose(handle), TCS_RESULT_OK);
}

// The same with a sensor the core has open: the suspend asks it for its version before handing over
// to sensor control, and after the resume the core's handle works on the device again by itself.
TEST_F(SensorBringUp, CoreSensorOpenAcrossSuspendAndResume) {
    prepare(kPlain);
    startAndOpen();
    EXPECT_TRUE(versionAnswers());
    ScsSensorDevice* before = device();
    ASSERT_NE(before, nullptr);
    simusb::clearCommandLog(id_);
    ASSERT_EQ(tcsPrepareForSuspend(stack_), TCS_RESULT_OK);
    const auto log = simusb::commandLog(id_);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const Bytes& c) { return !c.empty() && c[0] == 0x01; }))
        << "asked for its version";
    EXPECT_EQ(device(), nullptr);
    const size_t ready = countOf(TCS_SYSTEM_EVENT_SENSOR_READY);
    ASSERT_EQ(tcsPrepareForResume(stack_), TCS_RESULT_OK);
    ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) > ready; }));
    EXPECT_EQ(device(), before);
    EXPECT_TRUE(versionAnswers());
}

// A suspend dropped by its caller while the sensor's version reply is still on its way: the late
// reply finds the round forsaken and leaves the dropped item alone, the suspend never reports, and
// the sensor keeps working.
TEST_F(SensorBringUp, SuspendDroppedWhileItsVersionRoundWaits) {
    prepare(kPlain);
    startAndOpen();
    EXPECT_TRUE(versionAnswers());
    simusb::clearCommandLog(id_);
    simusb::delayReplies(id_, 300);
    std::atomic<int> reports{0};
    auto onSuspended = [](void*, TcsResult, void* context) -> TcsResult {
        ++*static_cast<std::atomic<int>*>(context);
        return TCS_RESULT_OK;
    };
    ASSERT_EQ(tcsPrepareForSuspendAsync(stack_, onSuspended, &reports), TCS_RESULT_OK);
    ASSERT_TRUE(waitFor([&] {
        const auto log = simusb::commandLog(id_);
        return std::any_of(log.begin(), log.end(), [](const Bytes& c) { return !c.empty() && c[0] == 0x01; });
    }));
    const size_t reads = simusb::readLog(id_).size();
    ASSERT_EQ(tcsCancelOperation(2, client_, TCS_ITEM_PREPARE_SUSPEND), TCS_RESULT_OK);
    // The late reply is read, then handled before the reply to a command sent after it.
    ASSERT_TRUE(waitFor([&] {
        const auto log = simusb::readLog(id_);
        return std::any_of(log.begin() + std::ptrdiff_t(std::min(reads, log.size())), log.end(),
                           [](const simusb::ReadRecord& r) { return r.endpoint == 0x81 && r.result > 0; });
    }));
    char text[80] = {};
    EXPECT_EQ(scsSensorGetVersion(control(), text), TCS_RESULT_OK);
    EXPECT_EQ(reports.load(), 0);
    EXPECT_NE(device(), nullptr);
}

// A 4.21 sensor without security runs every printing step: while initialisation's calibration is
// under way a client's calibration is refused (46); the sensor ends up calibrated, holding a
// validated baseline and the wake-on-event entry that the lists give for it, and free to be
// calibrated again.
TEST_F(SensorBringUp, InitialisationCalibratesAndKeepsTheWakeOnEventEntry) {
    static const Bytes kBlock(56, 0x5C);
    // Static: a test that stops early leaves the stack holding the list until its tear-down.
    static ConfigDescriptor entry{};
    for (uint32_t word = 4; word <= 8; ++word) entry.words[word] = SCS_CFG_ANY;
    entry.words[SCS_PD_LENGTH] = uint32_t(kBlock.size());
    entry.data = kBlock.data();
    static const void* const list[] = {&entry, nullptr};
    TestClock clock;
    prepare({"4.21 without security", 21, 0, 0, 0, false});
    ASSERT_EQ(tcsStartupEx(&stack_, kStartFlags, nullptr), TCS_RESULT_OK);
    // The family's wake-on-event list, which ships empty, gets an entry for every device.
    ScsConfigEntry* woe = nullptr;
    for (ScsConfigGroup* group : stack_->sensorControl->configGroups) {
        for (uint32_t i = 0; group != nullptr && group->family == SCS_FAMILY_1 && i < group->count; ++i) {
            if (group->entries[i].kind == 4) woe = &group->entries[i];
        }
    }
    ASSERT_NE(woe, nullptr);
    const ScsConfigEntry shipped = *woe;
    woe->list = list;
    woe->owned = 0;
    // A handle of sensor control opens on a device that is still initialising. Its steps are held at
    // the sensor's first image until the request endpoint is stalled, so that the calibration after
    // them can send nothing and stays under way however long this thread waits for a core (on a
    // loaded machine it once ran to its end unseen). The image's read begins before its command is
    // sent: the endpoint is stalled only once that command reached the sensor (stalled before, the
    // command waited out its limit and the steps failed). The steps' wait for the image and the
    // calibration's for its command have limits, and the steps pause on the clock between tries: the
    // clock moves only while this thread waits for the steps to go on, and only as fast as the
    // service thread looks at it, so no limit passes while this thread or the bus is kept from a core.
    const InitHold hold;
    ScsSensor* handle = plugAndOpenHeld();
    ASSERT_NE(handle, nullptr);
    ScsSensorDevice* d = __atomic_load_n(&handle->device, __ATOMIC_ACQUIRE);
    ASSERT_NE(d, nullptr);
    auto printCommands = [&] {
        const auto log = simusb::commandLog(id_);
        return std::count_if(log.begin(), log.end(), [](const Bytes& c) { return !c.empty() && c[0] == 0x02; });
    };
    auto imagesRead = [&] {
        const auto log = simusb::readLog(id_);
        return std::count_if(log.begin(), log.end(),
                             [](const simusb::ReadRecord& r) { return r.endpoint == 0x82 && r.result > 0; });
    };
    const auto printsBefore = printCommands();
    simusb::stallEndpoint(id_, 0x82, true);
    clock.setPace(0);
    const CountedClockReads counted(stack_->thread);
    scsTestHoldDeviceInit(0);
    ASSERT_TRUE(stepClockUntil([&] { return printCommands() > printsBefore && simusb::readsWaiting(id_, 0x82) > 0; }));
    simusb::stallEndpoint(id_, 0x01, true);
    const auto imagesBefore = imagesRead();
    simusb::stallEndpoint(id_, 0x82, false);
    ASSERT_TRUE(waitFor([&] { return imagesRead() > imagesBefore; }));
    EXPECT_TRUE(stepClockUntil([&] { return __atomic_load_n(&d->captureModeByte, __ATOMIC_ACQUIRE) == 2; }))
        << "initialisation's calibration kind";
    EXPECT_EQ(scsSensorCalibrate(handle, 1), TCS_RESULT_SENSOR_BUSY);
    simusb::stallEndpoint(id_, 0x01, false);
    clock.setPace(1);

    ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) == 1; }));
    EXPECT_EQ(last(TCS_SYSTEM_EVENT_SENSOR_READY).status, TCS_RESULT_OK);
    EXPECT_EQ(__atomic_load_n(&d->captureModeByte, __ATOMIC_ACQUIRE), 0);
    EXPECT_EQ(d->calibrated, 1u);
    ASSERT_NE(d->baselineInfo, nullptr);
    EXPECT_NE(static_cast<ScsBaseLineInfo*>(d->baselineInfo)->images[0].pixels, nullptr);
    EXPECT_EQ(d->woeConfig, &entry);
    EXPECT_EQ(scsSensorCalibrate(handle, 1), TCS_RESULT_OK);
    EXPECT_EQ(scsSensorClose(handle), TCS_RESULT_OK);
    *woe = shipped;
    stop();  // on the test clock still
}

// A client's calibration under way when initialisation comes to its own: initialisation waits for
// it to end instead of overwriting its kind and starting a second calibration beside it.
TEST_F(SensorBringUp, InitialisationWaitsForAClientsCalibration) {
    prepare({"4.21 without security", 21, 0, 0, 0, false});
    ASSERT_EQ(tcsStartupEx(&stack_, kStartFlags, nullptr), TCS_RESULT_OK);
    // No step runs from the arrival until the client has claimed the sensor's calibration.
    const InitHold hold;
    ScsSensor* handle = plugAndOpenHeld();
    ASSERT_NE(handle, nullptr);
    ScsSensorDevice* d = __atomic_load_n(&handle->device, __ATOMIC_ACQUIRE);
    ASSERT_NE(d, nullptr);
    uint8_t none = 0;
    ASSERT_TRUE(__atomic_compare_exchange_n(&d->captureModeByte, &none, uint8_t(1), false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE));
    scsTestHoldDeviceInit(0);
    // Long enough for the steps to reach the calibration many times over.
    EXPECT_FALSE(waitFor([&] {
        return __atomic_load_n(&d->captureModeByte, __ATOMIC_ACQUIRE) != 1 ||
               countOf(TCS_SYSTEM_EVENT_SENSOR_READY) != 0;
    }, 5000)) << "the client's calibration kind stays, and the sensor is not ready meanwhile";

    __atomic_store_n(&d->captureModeByte, uint8_t(0), __ATOMIC_RELEASE);  // the client's calibration ends
    ASSERT_TRUE(waitFor([&] { return countOf(TCS_SYSTEM_EVENT_SENSOR_READY) == 1; }));
    EXPECT_EQ(last(TCS_SYSTEM_EVENT_SENSOR_READY).status, TCS_RESULT_OK);
    EXPECT_EQ(d->calibrated, 1u);
    EXPECT_EQ(__atomic_load_n(&d->captureModeByte, __ATOMIC_ACQUIRE), 0);
    EXPECT_EQ(scsSensorClose(handle), TCS_RESULT_OK);
}

}  // namespace
