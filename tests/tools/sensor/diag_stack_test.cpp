// The diagnostic layer over the whole stack and the virtual sensor: start-up with one client, the
// sensor opened by its id string, a representative call of each family, bad handles, and a clean
// shut-down.
#include "platform/crypto/crypto.h"
#include "platform/test_seams.h"
#include "platform/usb_test_seams.h"
#include "sim/usb/firmware.h"
#include "sim/usb/sim_usb.h"
#include "tcs/core.h"
#include "tcs/handle_map.h"
#include "tcs/sensorctl/calibration/cal_results.h"
#include "tcs/sensorctl/engine/scs_internal.h"
#include "tcs/sensorctl/protocol/print_defaults.h"
#include "tcs/sensorctl/protocol/tag_records.h"
#include "tests/hang_limit.h"
#include "tests/tcs/sim_version.h"
#include "tools/sensor/cli/sensor_tool.h"
#include "tools/sensor/diag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Skip LOCK: a locked sensor refuses the ownership changes these tests make. Calibration is on.
constexpr uint32_t kStartFlags = 0x00100000u;

// Collects the id string of each sensor-ready event in arrival order. The event callback and the
// test thread polling in waitFor both touch ids, so every read and write holds lock. SetUp opens
// the newest id, and readyCount compares sizes before and after a reset.
struct Ready {
    std::mutex lock;
    std::vector<std::string> ids;
};

// Event callback given to tcsTestInitialize and tcsTestUninitialize with &ready_ as context. Every
// event other than SENSOR_READY is ignored, as is a ready event without data; for the rest, data
// is read as a NUL-terminated id. It always answers TCS_RESULT_OK, so it never reports a failure
// back to the stack.
TcsResult recordReady(void*, void* context, EventRecord* event) {
    // The null check comes first because building a std::string from a null pointer is undefined.
    if (event->id != TCS_SYSTEM_EVENT_SENSOR_READY || event->data == nullptr) return TCS_RESULT_OK;
    auto* ready = static_cast<Ready*>(context);
    std::lock_guard<std::mutex> hold(ready->lock);
    // The id is copied into a std::string, so the event's buffer need not outlive the callback.
    ready->ids.emplace_back(static_cast<const char*>(event->data));
    return TCS_RESULT_OK;
}

// A 4.<minor> sensor whose patch revision byte reads 0x2A.
Bytes version(uint8_t minor) {
    // Only byte 15 of the record from simVersionRecord is overwritten. SetUp saves the record for
    // minor 40, which ConfigurationDataRecord reads back as 40.
    Bytes v = simVersionRecord(minor, 1, 0);
    v[15] = 0x2A;
    return v;
}

// Polls condition every 2 ms until it holds or the deadline has passed, and returns false on
// time-out. The condition is tested before the deadline, so a condition already true returns true
// at once, even with ms 0. With ms 100, a false condition is tried about 50 times before false
// comes back.
bool waitFor(const std::function<bool()>& condition, int ms = tovtest::kHangMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Each test gets its own virtual bus, settings file and state directory, a firmware saved as 4.40,
// a started stack with one client, a plugged sensor announced as ready, and an open handle.
// TearDown undoes these in reverse and skips any step whose resource is zero or null.
class DiagStack : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts from an empty virtual bus, so hooks, stored state and command logs from an
        // earlier test cannot leak into this one.
        simusb::resetAll();
        // TearDown sets the poll interval back to 0.
        palTestSetUsbPollInterval(5);
        palTestSetUsbWorkerStopTimeout(0);
        // The process id in the base name keeps test processes that run at the same time from
        // sharing files.
        base_ = ::testing::TempDir() + "/diag_stack_" + std::to_string(getpid());
        settings_ = base_ + "_settings";
        stateDir_ = base_ + "_state";
        // Wipes and recreates the state directory, so state left behind by a crashed run does not
        // reach this sensor. A failing shell command aborts the set-up.
        ASSERT_EQ(std::system(("rm -rf " + stateDir_ + " && mkdir -p " + stateDir_).c_str()), 0);
        // The settings path is set before the stack is started; TearDown resets it to null before
        // deleting the file.
        palTestSetSettingsPath(settings_.c_str());
        simusb::setStateDirectory(stateDir_);

        // The firmware is saved into the state directory before the sensor with the same spec is
        // plugged, so that sensor reports version 4.40.
        simusb::Firmware firmware(spec_.serial, spec_.productId, spec_.variant);
        firmware.stored("version") = version(40);
        firmware.storedChanged();
        ASSERT_TRUE(firmware.save(stateDir_));

        const uint32_t values[3] = {0, 0, 0};
        // Bit 0 (no service thread) is asked for and overruled: the tool always has the thread.
        ASSERT_EQ(tcsTestInitialize(&context_, kStartFlags | 1u, values, recordReady, &ready_), TCS_RESULT_OK);
        ASSERT_NE(context_, nullptr);
        id_ = simusb::plug(spec_);
        ASSERT_NE(id_, 0);
        // The id string is only known once the stack announces the sensor, so the open below must
        // wait for the first ready event. If none comes within the hang limit, set-up fails.
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> hold(ready_.lock);
            return !ready_.ids.empty();
        }));
        {
            std::lock_guard<std::mutex> hold(ready_.lock);
            // Reads the newest id under the lock, because the callback may still be appending.
            name_ = ready_.ids.back();
        }
        // Opened without a sensor callback; TearDown closes the handle only when it is nonzero.
        ASSERT_EQ(tcsTestSensorOpen(context_, &sensor_, name_.c_str(), nullptr, nullptr), TCS_RESULT_OK);
        ASSERT_NE(sensor_, 0u);
    }

    // Close comes before uninitialise, and both come before unplug: the reverse of SetUp.
    // CallsOnASensorThatLeftTheBus unplugs the sensor itself and sets id_ to 0, so the unplug here
    // is skipped for it.
    void TearDown() override {
        if (sensor_ != 0) {
            EXPECT_EQ(tcsTestSensorClose(sensor_, nullptr, nullptr), TCS_RESULT_OK);
        }
        if (context_ != nullptr) {
            // Passes the same callback and context as tcsTestInitialize. FrameQueries shows that a
            // null callback is answered with 40 and leaves the stack up.
            EXPECT_EQ(tcsTestUninitialize(context_, recordReady, &ready_), TCS_RESULT_OK);
        }
        if (id_ != 0) simusb::unplug(id_);
        // After resetAll, the seams are restored and the settings file and state directory are
        // deleted.
        simusb::resetAll();
        palTestSetUsbPollInterval(0);
        palTestSetSettingsPath(nullptr);
        std::remove(settings_.c_str());
        std::system(("rm -rf " + stateDir_).c_str());
    }

    // Number of ready events so far. Tests read it before a reset and compare afterwards, because
    // a sensor that comes back announces itself again.
    size_t readyCount() {
        std::lock_guard<std::mutex> hold(ready_.lock);
        return ready_.ids.size();
    }

    // True when any logged command for this sensor starts with code; empty entries are skipped.
    // The log accumulates, so tests clear it before the call they check.
    bool sent(uint8_t code) {
        for (const auto& c : simusb::commandLog(id_)) {
            if (!c.empty() && c[0] == code) return true;
        }
        return false;
    }

    // Writes bytes to a file named after base_ and name, replacing any file of the same name, and
    // returns its path. For empty bytes the file is created empty.
    std::string writeFile(const std::string& name, const Bytes& bytes) {
        const std::string path = base_ + "_" + name;
        FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        return path;
    }

    // A patch the virtual sensor accepts: {u16 2, u16 256, SHA-256 of the body and padding, body}.
    static Bytes signedPatch(uint32_t patchIds, uint8_t revision, bool damaged) {
        // The body is 'TPAT', patchIds in little-endian order, the revision and three fixed bytes:
        // 12 bytes in all. With patchIds 0x10 the id bytes are 0x10, 0, 0, 0, and the whole image
        // is 4 + 256 + 12 = 272 bytes.
        Bytes body = {'T', 'P', 'A', 'T', uint8_t(patchIds), uint8_t(patchIds >> 8), uint8_t(patchIds >> 16),
                      uint8_t(patchIds >> 24), revision, 0x90, 0x91, 0x92};
        // The two little-endian u16 fields: 2 as the bytes 2, 0 and 256 as the bytes 0, 1.
        Bytes image = {2, 0, 0, 1};
        Bytes signature(256, 0);
        // The digest of the body fills the front of the 256-byte field; the rest stays zero.
        palCryptoDigest(body.data(), uint32_t(body.size()), signature.data(), 0);
        // Flipping every bit of the first byte makes the digest disagree with the body, and the
        // download then fails.
        if (damaged) signature[0] ^= 0xFF;
        image.insert(image.end(), signature.begin(), signature.end());
        image.insert(image.end(), body.begin(), body.end());
        return image;
    }

    // The paths built in SetUp, plus name_, the id the stack announced for the sensor.
    std::string base_, settings_, stateDir_, name_;
    simusb::SensorSpec spec_{"DIAG0001"};
    // Zero id_, zero sensor_ and null context_ mean no sensor plugged, no handle open and no
    // stack; TearDown skips the matching step.
    simusb::SensorId id_ = 0;
    TcsTestContext* context_ = nullptr;
    TcsHandle sensor_ = 0;
    Ready ready_;
};

// Checks the stack's start-up state and the argument checks of the frame calls. The failing calls
// must leave everything as it was, since TearDown later closes sensor_ and uninitialises the same
// stack.
TEST_F(DiagStack, FrameQueries) {
    EXPECT_NE(context_->stack->thread, 0u) << "a service thread despite start flag bit 0";
    // Checks only that bit 0 is cleared and bit 27 is set in the stack's stored flags.
    EXPECT_EQ(context_->stack->flags & 0x08000001u, 0x08000000u);
    TcsHandle client = 0;
    ASSERT_EQ(tcsTestGetClientHandle(context_, &client), TCS_RESULT_OK);
    EXPECT_EQ(client, context_->client);
    // A null out pointer is answered with 13, as is the null handle pointer of the open below.
    EXPECT_EQ(tcsTestGetClientHandle(context_, nullptr), 13u);
    EXPECT_EQ(tcsTestIsSensorInitialized(sensor_), TCS_RESULT_OK);
    EXPECT_EQ(tcsTestSensorOpen(context_, nullptr, name_.c_str(), nullptr, nullptr), 13u);
    TcsHandle other = 0;
    // A null id is answered with 40. The uninitialise with no callback also gets 40, and the stack
    // stays up.
    EXPECT_EQ(tcsTestSensorOpen(context_, &other, nullptr, nullptr, nullptr), 40u);
    EXPECT_EQ(tcsTestUninitialize(context_, nullptr, nullptr), 40u);
    // 260 bytes of room; the id comes back equal to the string the ready event carried.
    char id[260] = {};
    ASSERT_EQ(tcsTestSensorGetId(sensor_, id, sizeof id), TCS_RESULT_OK);
    EXPECT_EQ(std::string(id), name_);
    EXPECT_EQ(tcsTestDisableResetRecovery(context_, 1), TCS_RESULT_OK);
    EXPECT_EQ(tcsTestDisableResetRecovery(context_, 0), TCS_RESULT_OK);
    // A second open with a sensor callback, closed with it again.
    auto callback = [](void*, void*, EventRecord*) -> TcsResult { return TCS_RESULT_OK; };
    int marker = 0;
    // The same id opens a second time to a distinct handle, which is closed with the same callback
    // and context pair it was opened with.
    ASSERT_EQ(tcsTestSensorOpen(context_, &other, name_.c_str(), callback, &marker), TCS_RESULT_OK);
    EXPECT_NE(other, sensor_);
    EXPECT_EQ(tcsTestSensorClose(other, callback, &marker), TCS_RESULT_OK);
}

TEST_F(DiagStack, VersionStartInfoAndIdentity) {
    char text[80] = {};
    // The version text comes back non-empty; a null buffer is answered with 40.
    ASSERT_EQ(tcsTestGetVersion(sensor_, text), TCS_RESULT_OK);
    EXPECT_NE(text[0], '\0');
    EXPECT_EQ(tcsTestGetVersion(sensor_, nullptr), 40u);
    // Seeded with 9s, but only the result and command 0x19 going out are checked.
    TcsTestStartInfo start{9, 9, 9};
    EXPECT_EQ(tcsTestSensorGetStartInfo(sensor_, &start), TCS_RESULT_OK);
    EXPECT_TRUE(sent(0x19));
    uint32_t family = 99;
    EXPECT_EQ(tcsTestSensorGetProductFamily(sensor_, &family), TCS_RESULT_OK);
    // The family is at most 2; TestPatchKindWithoutARow takes one branch for 1 or 2 and another
    // for the rest.
    EXPECT_LE(family, 2u);
    uint8_t level = 0;
    ASSERT_EQ(tcsTestSensorIsPatched(sensor_, &level), TCS_RESULT_OK);
    uint32_t transport = 0;
    EXPECT_EQ(tcsTestSensorGetTransport(sensor_, &transport), TCS_RESULT_OK);
}

TEST_F(DiagStack, RawCommandAndItsStatus) {
    // The hook makes command 0x00 answer with status 0 and then 0x0404. The noop returns
    // TCS_RESULT_OK only for 0 and 54 for the other, and the command goes out both times.
    for (uint16_t status : {uint16_t(0), uint16_t(0x0404)}) {
        SCOPED_TRACE(status);
        simusb::setCommandHook(0x00, [status](std::span<const uint8_t>) { return simusb::Reply{status, {}}; });
        simusb::clearCommandLog(id_);
        EXPECT_EQ(tcsTestNoop(sensor_), status == 0 ? TCS_RESULT_OK : 54u);
        EXPECT_TRUE(sent(0x00));
    }
    // Clearing the hook lets the virtual sensor answer 0x00 on its own again.
    simusb::setCommandHook(0x00, nullptr);
    uint8_t command[3] = {0x00, 1, 2};
    uint8_t reply[8] = {};
    uint32_t length = sizeof reply;
    // A null command or a null reply length is answered with 40.
    EXPECT_EQ(tcsTestSensorSendCommand(sensor_, nullptr, 1, reply, &length), 40u);
    EXPECT_EQ(tcsTestSensorSendCommand(sensor_, command, 3, reply, nullptr), 40u);
}

TEST_F(DiagStack, PeekAndPoke) {
    simusb::clearCommandLog(id_);
    uint32_t value = 0;
    // Poke goes out as command 0x08 and peek as 0x07; the value read back is not compared.
    EXPECT_EQ(tcsTestPoke(sensor_, 0x30042000, 4, 0x1234), TCS_RESULT_OK);
    EXPECT_TRUE(sent(0x08));
    EXPECT_EQ(tcsTestPeek(sensor_, 0x30042000, 4, &value), TCS_RESULT_OK);
    EXPECT_TRUE(sent(0x07));
    // A null out pointer is answered with 40.
    EXPECT_EQ(tcsTestPeek(sensor_, 0, 4, nullptr), 40u);
}

TEST_F(DiagStack, SpiAndFlashInformation) {
    uint8_t part[40] = {};
    // Both calls are made before either result is asserted, so a failing info query does not stop
    // the capacity query from running.
    const TcsResult info = tcsTestGetFlashMemoryInfo(sensor_, part);
    uint64_t capacity = 0;
    const TcsResult size = tcsTestGetFlashCapacity(sensor_, &capacity);
    ASSERT_EQ(info, TCS_RESULT_OK);
    EXPECT_NE(part[0], 0) << "the part's name";
    ASSERT_EQ(size, TCS_RESULT_OK);
    EXPECT_GT(capacity, 0u);
    // A chunked read shorter than one chunk reads nothing and still reports the length asked for.
    uint8_t command[4] = {0x03, 0, 0, 0};
    uint8_t out[300] = {};
    uint32_t length = 0;
    simusb::clearCommandLog(id_);
    // Length starts at 0, which shows that the call writes the requested length back.
    EXPECT_EQ(tcsTestSensorSPIBulkRead(sensor_, 0, command, 200, out, &length, 2), TCS_RESULT_OK);
    EXPECT_EQ(length, 200u);
    EXPECT_FALSE(sent(0x0B)) << "nothing to read";
    // 300 bytes: one chunk of 256, the address moved on by it, the length asked for reported.
    EXPECT_EQ(tcsTestSensorSPIBulkRead(sensor_, 0, command, 300, out, &length, 2), TCS_RESULT_OK);
    EXPECT_EQ(length, 300u);
    EXPECT_TRUE(sent(0x0B));
    EXPECT_EQ(command[2], 1) << "address advanced to 0x100";
    // A null command is answered with 40, as is an SPI transfer with a null command.
    EXPECT_EQ(tcsTestSensorSPIBulkRead(sensor_, 0, nullptr, 300, out, &length, 2), 40u);
    uint8_t reply[8] = {};
    EXPECT_EQ(tcsTestSensorSPITrans(sensor_, 4, nullptr, reply), 40u);
}

// Downloads a good and a damaged signed patch behind a patch-file header, then a missing file,
// then the patch path with patch management switched off.
TEST_F(DiagStack, PatchFileDownloadGoodAndDamaged) {
    // The header text names firmware 4.*.*.* and phase 1, then a NUL and 0x1A; the signed image
    // follows right after 0x1A.
    const Bytes header = {'F', 'i', 'r', 'm', 'w', 'a', 'r', 'e', 'V', 'e', 'r', 's', 'i', 'o', 'n', ' ', '=', ' ',
                          '4', '.', '*', '.', '*', '.', '*', '\n', 'P', 'h', 'a', 's', 'e', ' ', '=', ' ', '1', 0, 0x1A};
    // what labels the trace, damaged flips the signature, and accepted is the expected outcome.
    struct Case {
        const char* what;
        bool damaged;
        bool accepted;
    };
    for (const Case& c : {Case{"good", false, true}, Case{"damaged signature", true, false}}) {
        SCOPED_TRACE(c.what);
        Bytes file = header;
        const Bytes image = signedPatch(1, 3, c.damaged);
        file.insert(file.end(), image.begin(), image.end());
        const std::string path = writeFile("patch.bin", file);
        simusb::clearCommandLog(id_);
        const TcsResult result = tcsTestDownloadPatch(sensor_, path.c_str());
        // Command 0x06 goes out even for the damaged signature: the refusal comes back from the
        // sensor, not from a check before sending.
        EXPECT_TRUE(sent(0x06)) << "the patch went to the sensor " << result;
        if (c.accepted) {
            EXPECT_EQ(result, TCS_RESULT_OK);
        } else {
            EXPECT_NE(result, TCS_RESULT_OK);
        }
        std::remove(path.c_str());
    }
    // A missing patch file is answered with 207.
    EXPECT_EQ(tcsTestDownloadPatch(sensor_, (base_ + "_missing").c_str()), 207u);
    // The switch is back as it was after each download; while it is set, patch commands stay home.
    uint32_t old = 7;
    // Switching management off reports the old setting 0; old is seeded with 7 so that an
    // untouched value would show.
    ASSERT_EQ(tcsTestDisablePatchManagement(sensor_, 1, &old), TCS_RESULT_OK);
    EXPECT_EQ(old, 0u);
    Bytes file = header;
    const Bytes image = signedPatch(1, 3, false);
    file.insert(file.end(), image.begin(), image.end());
    const std::string path = writeFile("patch.bin", file);
    simusb::clearCommandLog(id_);
    // With management off, DoPatch_V4 succeeds without sending 0x06. Switching management on again
    // reports 1, which shows the call left the switch as it found it.
    EXPECT_EQ(tcsTestDoPatch_V4(sensor_, path.c_str(), 1, 0), TCS_RESULT_OK);
    EXPECT_FALSE(sent(0x06));
    ASSERT_EQ(tcsTestDisablePatchManagement(sensor_, 0, &old), TCS_RESULT_OK);
    EXPECT_EQ(old, 1u);
    std::remove(path.c_str());
}

// A file with no version key before its 0x1A byte: CreatePatchCmd_V4 copies all 6 bytes behind
// command byte 6, 7 bytes in all.
TEST_F(DiagStack, CommandBlobOfAPatchFile) {
    const Bytes file = {'x', 0, 0x1A, 5, 6, 7};
    const std::string path = writeFile("blob.bin", file);
    // Reading the version caches the record the blob's signing rule needs.
    char text[80] = {};
    ASSERT_EQ(tcsTestGetVersion(sensor_, text), TCS_RESULT_OK);
    uint8_t* blob = nullptr;
    uint16_t length = 0;
    ASSERT_EQ(tcsTestCreatePatchCmd_V4(sensor_, path.c_str(), &blob, &length), TCS_RESULT_OK);
    // A header without the version key is not a header: the whole file follows the command byte.
    EXPECT_EQ(Bytes(blob, blob + length), (Bytes{6, 'x', 0, 0x1A, 5, 6, 7}));
    // The blob from the call is released with palRealFree.
    palRealFree(blob);
    // A missing file gives 219 here, unlike the 207 from tcsTestDownloadPatch. Handle 0 gives 14
    // and a null out pointer gives 40.
    EXPECT_EQ(tcsTestCreatePatchCmd_V4(sensor_, (base_ + "_missing").c_str(), &blob, &length), 219u);
    EXPECT_EQ(tcsTestCreatePatchCmd_V4(0, path.c_str(), &blob, &length), 14u);
    EXPECT_EQ(tcsTestCreatePatchCmd_V4(sensor_, path.c_str(), nullptr, &length), 40u);
    std::remove(path.c_str());
}

TEST_F(DiagStack, ResetAndWait) {
    // An id that matches no ready sensor: nothing is sent.
    simusb::clearCommandLog(id_);
    // The unknown id returns TCS_RESULT_OK, and command 0x05 is not sent.
    EXPECT_EQ(tcsTestResetAndWait(context_, "usb#no-such-sensor"), TCS_RESULT_OK);
    EXPECT_FALSE(sent(0x05));
    // A null id is answered with 40.
    EXPECT_EQ(tcsTestResetAndWait(context_, nullptr), 40u);
    // The sensor resets, leaves the bus and comes back ready: the wait ends with it.
    const size_t before = readyCount();
    // The call returns only once the sensor is back, so the ready count is already higher when it
    // does and no waitFor is needed.
    EXPECT_EQ(tcsTestResetAndWait(context_, name_.c_str()), TCS_RESULT_OK);
    EXPECT_GT(readyCount(), before) << "back and ready";
}

// Drives the reset-wait handler by hand with a record of its own. The event only fires for a ready
// event that follows a removal, and status then becomes 0.
TEST_F(DiagStack, ResetEventsHandlerWaitsForRemovalThenReady) {
    TcsTestResetWait wait{};
    // Seeded with 99, so the 0 checked below must come from the handler.
    wait.status = 99;
    wait.event = palEventAlloc(0, 0, nullptr);
    EventRecord ready{TCS_SYSTEM_EVENT_SENSOR_READY, 0, 0, nullptr};
    EventRecord removed{TCS_SYSTEM_EVENT_SENSOR_REMOVED, 0, 0, nullptr};
    EXPECT_EQ(tcsTestResetEventsHandler(nullptr, &wait, &ready), TCS_RESULT_OK);
    // A zero time-out makes the wait return at once: 34 while the event is unset, TCS_RESULT_OK
    // once it is set.
    EXPECT_EQ(palEventWaitFor(wait.event, 0), 34u) << "ready before a removal does not count";
    tcsTestResetEventsHandler(nullptr, &wait, &removed);
    tcsTestResetEventsHandler(nullptr, &wait, &ready);
    EXPECT_EQ(palEventWaitFor(wait.event, 0), TCS_RESULT_OK);
    EXPECT_EQ(wait.status, 0u);
    // The event allocated above is freed here, after the last wait on it.
    palEventFree(wait.event);
}

// Five getters with one signature go through the same checks, followed by the certificate and
// secure-channel calls on a sensor that is not secured.
TEST_F(DiagStack, SecurityState) {
    struct Getter {
        const char* what;
        TcsResult (*call)(TcsHandle, uint32_t*);
    };
    const Getter getters[] = {{"RSA", tcsTestSensorIsRsaSecured},
                              {"AES", tcsTestSensorIsAesSecured},
                              {"secured", tcsTestSensorGetSecurityStatus},
                              {"session", tcsTestIsInSecureSession},
                              {"match on chip", tcsTestIsSelkinMatchOnChip}};
    for (const Getter& g : getters) {
        SCOPED_TRACE(g.what);
        // Seeded with 77, so the 0 checked next must have been written by the call.
        uint32_t value = 77;
        EXPECT_EQ(g.call(sensor_, &value), TCS_RESULT_OK);
        EXPECT_EQ(value, 0u) << "a plain sensor";
        // For every getter, a null out pointer gives 40 and handle 0 gives 14.
        EXPECT_EQ(g.call(sensor_, nullptr), 40u);
        EXPECT_EQ(g.call(0, &value), 14u);
    }
    // Not RSA-secured: accepted without a check and without a command.
    uint8_t certificate[16] = {}, signature[256] = {};
    simusb::clearCommandLog(id_);
    // With zeroed certificate and signature buffers on a plain sensor, nothing is sent and the
    // result is TCS_RESULT_OK.
    EXPECT_EQ(tcsTestSensorValidateCertificate(sensor_, sizeof certificate, certificate, signature), TCS_RESULT_OK);
    EXPECT_TRUE(simusb::commandLog(id_).empty());
    // Not an RSA-capable firmware (4.40 is, but this one is not RSA-secured): no flag changes.
    uint8_t secret[32] = {};
    // A 31-byte secret and a null secret both give 17.
    EXPECT_EQ(tcsTestSecureCommunication(sensor_, secret, 31), 17u);
    EXPECT_EQ(tcsTestSecureCommunication(sensor_, nullptr, 32), 17u);
}

TEST_F(DiagStack, CalibrationAndLedQueries) {
    uint64_t results = 0;
    // The size query with a null buffer may give 40, but the check accepts that only when the
    // results handle is 0.
    EXPECT_EQ(tcsTestSensorGetCalibrationResultsHandle(sensor_, &results), TCS_RESULT_OK);
    uint32_t size = 0;
    const TcsResult calData = tcsTestGetCalData(sensor_, nullptr, &size);
    EXPECT_TRUE(calData == TCS_RESULT_OK || (results == 0 && calData == 40u)) << calData;
    EXPECT_EQ(tcsTestGetCalData(sensor_, nullptr, nullptr), 40u);
    // The LED pattern and index 26 are only checked for acceptance; a null pattern gives 40.
    TcsTestLedPattern pattern{0, 32, 100, 1, {0, 0, 0}};
    EXPECT_EQ(tcsTestSensorLEDConfig(sensor_, 26, &pattern), TCS_RESULT_OK);
    EXPECT_EQ(tcsTestSensorLEDConfig(sensor_, 26, nullptr), 40u);
    EXPECT_EQ(tcsTestSensorLEDSwipeAcceptAndReject(sensor_, 0), TCS_RESULT_OK);
    EXPECT_EQ(tcsTestSensorLEDIdle(sensor_), TCS_RESULT_OK);
    uint32_t timeout = 0;
    // The selective-suspend time-out round-trips: 700 is set and 700 is read back.
    EXPECT_EQ(tcsTestSetSelectiveSuspendTimeout(sensor_, 700), TCS_RESULT_OK);
    EXPECT_EQ(tcsTestGetSelectiveSuspendTimeout(sensor_, &timeout), TCS_RESULT_OK);
    EXPECT_EQ(timeout, 700u);
    // Seeded with 0x55: with no finger on the sensor, the call succeeds without writing the state.
    uint8_t finger = 0x55;
    EXPECT_EQ(tcsTestSensorGetFingerState(sensor_, &finger), TCS_RESULT_OK);
    EXPECT_EQ(finger, 0x55) << "no finger: left as it was";
}

// Parses a configuration file made of text key lines, then 0x1A, then a binary parameter blob, and
// reads its fields by index.
TEST_F(DiagStack, PrintConfigurationFile) {
    Bytes file;
    // Keys match without regard to case and as prefixes, text after // is dropped, and an unknown
    // key is ignored.
    const std::string textPart =
        "FirmwareVersion = 4.40.1.2\nflexid = 7 // any case\nFlexIDx = 9\nSOClock=48\nLineLength = 200 // comment\n"
        "Unknown = 5\n";
    file.assign(textPart.begin(), textPart.end());
    // 0x1A ends the text part; the six bytes after it become the parameter blob.
    file.push_back(0x1A);
    file.insert(file.end(), {5, 0, 2, 0, 0xAB, 0xCD});
    const std::string path = writeFile("config.txt", file);
    PrintConfiguration* config = nullptr;
    ASSERT_EQ(tcsTestLoadPrintConfigFromFile(sensor_, path.c_str(), &config), TCS_RESULT_OK);
    ASSERT_NE(config, nullptr);
    struct Field {
        uint32_t index, value;
    };
    // The later "FlexIDx" line also begins with the name and so wins.
    for (const Field& f : {Field{0, 4}, Field{1, 40}, Field{2, 1}, Field{3, 2}, Field{4, 9}, Field{5, 48},
                           Field{8, 200}}) {
        // Indexes 0 to 3 hold the version parts 4, 40, 1, 2. Index 4 holds the flex id, 9 from the
        // later FlexIDx line; index 5 holds SOClock 48 and index 8 the line length 200.
        uint32_t value = 0;
        ASSERT_EQ(tcsTestGetUint32DataFromPrintConfig(sensor_, config, f.index, &value), TCS_RESULT_OK);
        EXPECT_EQ(value, f.value) << f.index;
    }
    const uint8_t* blob = nullptr;
    uint32_t blobLength = 0;
    ASSERT_EQ(tcsTestGetPrintParamBlobFromPrintConfig(sensor_, config, &blob, &blobLength), TCS_RESULT_OK);
    // The blob is the bytes after 0x1A, unchanged.
    EXPECT_EQ(Bytes(blob, blob + blobLength), (Bytes{5, 0, 2, 0, 0xAB, 0xCD}));
    uint32_t value = 0;
    // Index 13 is answered with 17, and setting a field on a null configuration with 40.
    EXPECT_EQ(tcsTestGetUint32DataFromPrintConfig(sensor_, config, 13, &value), 17u);
    EXPECT_EQ(tcsTestSetUint32DataToPrintConfig(sensor_, nullptr, 4, 1), 40u);
    EXPECT_EQ(tcsTestFreePrintConfig(sensor_, &config), TCS_RESULT_OK);
    // The configuration is freed before the missing-file load, which gives 207.
    EXPECT_EQ(tcsTestLoadPrintConfigFromFile(sensor_, (base_ + "_missing").c_str(), &config), 207u);
    std::remove(path.c_str());

    // Without a file: the default line length, version parts 255.
    ASSERT_EQ(tcsTestLoadPrintConfigFromFile(sensor_, nullptr, &config), TCS_RESULT_OK);
    // The default line length is whatever tcsTestGetPreconfScanlineLength reports for this sensor.
    uint16_t defaultLength = 0;
    ASSERT_EQ(tcsTestGetPreconfScanlineLength(sensor_, &defaultLength), TCS_RESULT_OK);
    ASSERT_EQ(tcsTestGetUint32DataFromPrintConfig(sensor_, config, 8, &value), TCS_RESULT_OK);
    EXPECT_EQ(value, defaultLength);
    ASSERT_EQ(tcsTestGetUint32DataFromPrintConfig(sensor_, config, 0, &value), TCS_RESULT_OK);
    EXPECT_EQ(value, 255u);
    EXPECT_EQ(tcsTestFreePrintConfig(sensor_, &config), TCS_RESULT_OK);
}

TEST_F(DiagStack, ConfigurationDataRecord) {
    char text[80] = {};
    ASSERT_EQ(tcsTestGetVersion(sensor_, text), TCS_RESULT_OK);
    ScsPrintConfigurationData* record = nullptr;
    ASSERT_EQ(tcsTestSensorGetConfigData(sensor_, &record), TCS_RESULT_OK);
    ASSERT_NE(record, nullptr);
    uint32_t value = 0;
    // Index 8 of the record holds the minor version, 40 from the record SetUp saved. Blob 0 holds
    // the six bytes "012345".
    ASSERT_EQ(tcsTestGetUint32DataFromConfigData(record, 8, &value), TCS_RESULT_OK);
    EXPECT_EQ(value, 40u) << "minor version";
    const uint8_t* serial = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(tcsTestGetBlobDataFromConfigData(record, 0, &serial, &length), TCS_RESULT_OK);
    ASSERT_EQ(length, 6u);
    EXPECT_EQ(std::memcmp(serial, "012345", 6), 0);
    // Freeing the record sets the caller's pointer to null.
    EXPECT_EQ(tcsTestSensorFreeConfigData(&record), TCS_RESULT_OK);
    EXPECT_EQ(record, nullptr);
}

// A handle offset from the open one: every call returns TCS_RESULT_OK, leaves its out pointer null
// and sends nothing.
TEST_F(DiagStack, UnknownHandleDoesNothing) {
    const TcsHandle unknown = sensor_ + 1000;
    simusb::clearCommandLog(id_);
    uint32_t value = 0;
    char text[80] = {};
    uint32_t* array = nullptr;
    ScsHarlokData data{};
    PrintConfiguration* config = nullptr;
    uint8_t* command = nullptr;
    uint16_t length = 0;
    struct Case {
        const char* what;
        TcsResult result;
    };
    // Each call runs while this array is built, in the listed order; the loop below only checks
    // the stored results.
    const Case cases[] = {
        {"version", tcsTestGetVersion(unknown, text)},
        {"peek", tcsTestPeek(unknown, 0, 4, &value)},
        {"poke", tcsTestPoke(unknown, 0, 4, 1)},
        {"reset", tcsTestReset(unknown, 0)},
        {"noop", tcsTestNoop(unknown)},
        {"initialised", tcsTestIsSensorInitialized(unknown)},
        {"RSA", tcsTestSensorIsRsaSecured(unknown, &value)},
        {"unload patch", tcsTestSensorUnloadPatch(unknown)},
        {"WOE enter", tcsTestWOEEnter(unknown, 1)},
        {"resume", tcsTestResumeSelectiveSuspend(unknown)},
        {"session key", tcsTestRSEstablishSessionKey(unknown)},
        {"streaming", tcsTestStartRawStreaming(unknown, 1, nullptr, nullptr, nullptr)},
        {"calibration results", tcsTestGetCalStatusResults(unknown, &array, &value, &value, &value)},
        {"device record", tcsTestSensorGetHarlokConfigData(unknown, &data)},
        {"built-in configuration", tcsTestGetPrintConfig(unknown, 1, 2, 3, 4, &config)},
        {"patch command", tcsTestCreatePatchCmd(unknown, "x", &command, &length)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, TCS_RESULT_OK) << c.what;
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(command, nullptr);
    // The log was cleared before the calls, so an empty log means no call reached the sensor.
    EXPECT_TRUE(simusb::commandLog(id_).empty()) << "nothing sent";
}

}  // namespace

namespace {

// The virtual sensor's flex module has no reconstructor, so image acquisition refuses the capture
// before it starts: the refusal comes back as it is, with no image and nothing left queued.
TEST_F(DiagStack, RefusedCaptureHandsOutNoImage) {
    // Seeded with 77, so a 0 after the call shows the image was cleared on refusal.
    TcsHandle image = 77;
    const TcsResult result = tcsTestSensorGetFingerprint(sensor_, &image, nullptr, nullptr, 0, 150);
    EXPECT_NE(result, TCS_RESULT_OK);
    EXPECT_EQ(image, 0u);
    char text[80] = {};
    EXPECT_EQ(tcsTestGetVersion(sensor_, text), TCS_RESULT_OK) << "the sensor is usable afterwards";
    // Handle 0 gives 14, a null image pointer gives 13, and the async form with null arguments
    // gives 40.
    EXPECT_EQ(tcsTestGetPrintByConfig(0, &image, nullptr, nullptr, 0, 10), 14u);
    EXPECT_EQ(tcsTestGetPrintByConfig(sensor_, nullptr, nullptr, nullptr, 0, 10), 13u);
    EXPECT_EQ(tcsTestGetPrintByConfigAsync(sensor_, nullptr, nullptr, 0, nullptr, nullptr), 40u);
}

// Saves four bytes to a capture file that also holds the sensor's configuration.
TEST_F(DiagStack, CaptureFileWithTheSensorsConfiguration) {
    const std::string path = base_ + "_capture";
    const uint8_t data[4] = {1, 2, 3, 4};
    // A zero length and a null path both give 40.
    EXPECT_EQ(tcsTestSaveDataToQcf(sensor_, path.c_str(), 0, data), 40u);
    EXPECT_EQ(tcsTestSaveDataToQcf(sensor_, nullptr, 4, data), 40u);
    ASSERT_EQ(tcsTestSaveDataToQcf(sensor_, path.c_str(), sizeof data, data), TCS_RESULT_OK);
    // The file is opened under the path plus .qcf, the name the call writes.
    FILE* file = std::fopen((path + ".qcf").c_str(), "rb");
    ASSERT_NE(file, nullptr) << "the extension is added";
    std::fseek(file, 0, SEEK_END);
    // Seeking to the end and reading the position gives the size, which must exceed the 4 data
    // bytes.
    EXPECT_GT(std::ftell(file), long(sizeof data));
    std::fclose(file);
    std::remove((path + ".qcf").c_str());
}

}  // namespace

namespace {

// The test-patch bracket with a patch file: the file's patch goes first, then the command, then
// the run-time patch comes back whatever the command answered.
TEST_F(DiagStack, OtpReadInsideTheTestPatchBracket) {
    // The header names 4.40.*.* and phase 10; a NUL and 0x1A follow before the signed image for
    // patch id 0x10.
    const std::string header = "FirmwareVersion = 4.40.*.*\nPhase = 10\n";
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), {0x00, 0x1A});
    const Bytes image = signedPatch(0x10, 4, false);
    file.insert(file.end(), image.begin(), image.end());
    const std::string path = writeFile("otp_patch.bin", file);
    struct Case {
        uint16_t status;
        TcsResult result;
    };
    // Status 0 gives TCS_RESULT_OK and the payload. Status 0x0404 gives 54 and zeroed data, which
    // is not compared.
    for (const Case& c : {Case{0, TCS_RESULT_OK}, Case{0x0404, 54}}) {
        SCOPED_TRACE(c.status);
        Bytes payload(128);
        // Each byte is i * 3 cut to 8 bits, so byte 100 holds 44 (300 - 256).
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 3);
        // The hook captures c and payload by value, so it stays valid after this iteration ends.
        simusb::setCommandHook(0x22, [c, payload](std::span<const uint8_t>) {
            return simusb::Reply{c.status, c.status == 0 ? payload : Bytes(128, 0)};
        });
        simusb::clearCommandLog(id_);
        uint8_t otp[128] = {};
        EXPECT_EQ(tcsTestSensorOtpRead(sensor_, otp, path.c_str()), c.result);
        const auto log = simusb::commandLog(id_);
        // The file's patch, the command, then the run-time patch again.
        std::vector<uint8_t> codes;
        // Empty entries map to 0, which cannot be mistaken for 0x06 or 0x22.
        for (const auto& command : log) codes.push_back(command.empty() ? 0 : command[0]);
        const auto first = std::find(codes.begin(), codes.end(), uint8_t(0x06));
        const auto otpAt = std::find(codes.begin(), codes.end(), uint8_t(0x22));
        ASSERT_NE(first, codes.end());
        ASSERT_NE(otpAt, codes.end());
        // The first 0x06 must precede the first 0x22, and another 0x06 must come after it. The
        // search from otpAt starts at the 0x22 itself, which cannot match.
        EXPECT_LT(first, otpAt);
        EXPECT_NE(std::find(otpAt, codes.end(), uint8_t(0x06)), codes.end()) << "run-time patch restored";
        if (c.status == 0) {
            EXPECT_EQ(Bytes(otp, otp + 128), payload);
        }
    }
    simusb::setCommandHook(0x22, nullptr);
    uint8_t otp[128];
    // A null buffer gives 40; the ReadEx and WriteEx calls give 44, and provisioning gives 17.
    EXPECT_EQ(tcsTestSensorOtpRead(sensor_, nullptr, path.c_str()), 40u);
    EXPECT_EQ(tcsTestSensorOtpReadEx(sensor_, 2, 1, otp, nullptr), 44u);
    uint8_t data[2048] = {};
    EXPECT_EQ(tcsTestSensorOtpWriteEx(sensor_, 0, 1, 11, data, nullptr, nullptr, nullptr, nullptr, nullptr), 44u);
    EXPECT_EQ(tcsTestSensorProvision(sensor_, 51, otp, nullptr), 17u);
    std::remove(path.c_str());
}

// The protocol-gated calls run on this stack's sensors, whose protocol sensor control reports as 4.
TEST_F(DiagStack, ProtocolGatedCalls) {
    // The protocol version must be 4 before the gated calls run.
    uint8_t protocol = 0;
    ASSERT_EQ(tcsTestGetCmdProtocolVersion(sensor_, &protocol), TCS_RESULT_OK);
    ASSERT_EQ(protocol, 4u);
    simusb::clearCommandLog(id_);
    EXPECT_EQ(tcsTestSensorUnloadPatch(sensor_), TCS_RESULT_OK);
    EXPECT_TRUE(sent(0x1A)) << "the unload went out: patch management was off for it";
    uint32_t flexId = 77, soClock = 77;
    // flexId and soClock are seeded with 77, but only the result is checked.
    EXPECT_EQ(tcsTestSensorGetDefaultConfigParams(sensor_, &flexId, &soClock, nullptr, nullptr), TCS_RESULT_OK);
    // The switch is back as it was.
    uint32_t old = 9;
    // Switching management on reports 0 as the old setting: the unload turned management off for
    // itself and back on again.
    ASSERT_EQ(tcsTestDisablePatchManagement(sensor_, 0, &old), TCS_RESULT_OK);
    EXPECT_EQ(old, 0u);
}

// A sensor that is not secured refuses an ownership reset, and is reset all the same.
TEST_F(DiagStack, OwnershipResetOfAPlainSensorIsRefused) {
    simusb::clearCommandLog(id_);
    // Counted before the call, so the wait below can see the sensor return after the reset.
    const size_t readyBefore = readyCount();
    // A plain sensor gives 370, yet command 0x05 still goes out; handle 0 gives 14.
    EXPECT_EQ(tcsTestSensorResetOwner(sensor_, nullptr), 370u);
    EXPECT_TRUE(sent(0x05));
    EXPECT_EQ(tcsTestSensorResetOwner(0, nullptr), 14u);
    // The refusal still resets the sensor: let it come back before the stack is taken down.
    EXPECT_TRUE(waitFor([&] { return readyCount() > readyBefore; }));
}

}  // namespace

namespace {

// A print signature of any kind but RSA is the device's cached signature of the last print, as the
// sensor repeats it: the first 32 bytes must match.
TEST_F(DiagStack, PrintSignatureCompareOfTheNonRsaKind) {
    // Reaches through the handle map to the sensor's device and writes its cached signature
    // directly, as the bytes 0x40 to 0x5F.
    void* record = nullptr;
    tcsSafeSensorHandleFetch(sensor_, &record);
    ASSERT_NE(record, nullptr);
    ScsSensorDevice* device = static_cast<SensorRecord*>(record)->sensorControlSensor->device;
    for (uint8_t i = 0; i < 32; ++i) device->lastFingerprintSignature[i] = uint8_t(0x40 + i);
    struct Case {
        const char* what;
        uint8_t flip;
        TcsResult result;
    };
    for (const Case& c : {Case{"same", 0, TCS_RESULT_OK}, Case{"one bit off", 1, 82}}) {
        SCOPED_TRACE(c.what);
        // The reply is two bytes followed by the 32 signature bytes, so index 33 is the last
        // signature byte. With flip 1 it becomes 0x5E instead of 0x5F, and the call gives 82.
        Bytes payload = {0, 0};
        for (uint8_t i = 0; i < 32; ++i) payload.push_back(uint8_t(0x40 + i));
        payload[2 + 31] ^= c.flip;
        // The hook answers command 0x03 with status 0 and that payload.
        simusb::setCommandHook(0x03, [payload](std::span<const uint8_t>) { return simusb::Reply{0, payload}; });
        EXPECT_EQ(tcsTestSensorVerifyFpSignature(sensor_), c.result);
    }
    simusb::setCommandHook(0x03, nullptr);
    // Handle 0 gives 14.
    EXPECT_EQ(tcsTestSensorVerifyFpSignature(0), 14u);
}

}  // namespace

namespace {

// The USB transport handles neither control request: both fail at once (never waiting for a
// completion that cannot come), or are refused up front on transport kind 1.
TEST_F(DiagStack, TransportControlRequestsFailAtOnce) {
    uint32_t kind = 0;
    ASSERT_EQ(tcsTestSensorGetTransport(sensor_, &kind), TCS_RESULT_OK);
    // Transport kind 1 refuses with TCS_RESULT_NOT_IMPLEMENTED; any other kind returns
    // TCS_RESULT_SENSOR_SEND_FAILED.
    const TcsResult expected = kind == 1 ? TCS_RESULT_NOT_IMPLEMENTED : TCS_RESULT_SENSOR_SEND_FAILED;
    EXPECT_EQ(tcsTestSetDriverBaudRate(sensor_, 115200), expected);
    uint16_t a = 0;
    // c is seeded with 5 to show that a failing IOCTL leaves the out length as it was.
    uint32_t b = 0, c = 5;
    EXPECT_EQ(tcsTestSendDriverIOCTL(sensor_, 0x10, &a, &b, &c), expected);
    EXPECT_EQ(c, 5u) << "untouched on failure";
    // A baud rate of 0 and a null first out pointer both give 40.
    EXPECT_EQ(tcsTestSetDriverBaudRate(sensor_, 0), 40u);
    EXPECT_EQ(tcsTestSendDriverIOCTL(sensor_, 0x10, nullptr, &b, &c), 40u);
}

// A test-patch kind that the built-in list lacks is no error: nothing is loaded and the flag says so.
TEST_F(DiagStack, TestPatchKindWithoutARow) {
    uint32_t family = 0;
    ASSERT_EQ(tcsTestSensorGetProductFamily(sensor_, &family), TCS_RESULT_OK);
    uint32_t loaded = 9;
    simusb::clearCommandLog(id_);
    // loaded is seeded with 9 so that a cleared flag shows. Command 0x06 must not go out when no
    // row matches.
    const TcsResult result = tcsTestSensorLoadPatch(sensor_, 0x40000000, 0, &loaded);
    if (family == 1 || family == 2) {
        EXPECT_EQ(result, TCS_RESULT_OK);
        EXPECT_EQ(loaded, 0u);
        EXPECT_FALSE(sent(0x06));
    } else {
        EXPECT_EQ(result, 17u) << "only the two families with test patches";
    }
}

}  // namespace

namespace {

// A request of no lines still goes to image acquisition (with an empty buffer) and ends with the
// status its callback reports; the caller's elements are not touched.
TEST_F(DiagStack, RawScanLinesOfNoLines) {
    TcsTestRawLine lines[1];
    // Every byte is set to 0xEE, so any write to the element would show as a changed length.
    std::memset(lines, 0xEE, sizeof lines);
    const auto start = Clock::now();
    // The result is not checked; only that the call returns within the hang limit.
    tcsTestGetRawScanlines(sensor_, 0, lines, 0, nullptr, 3);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(tovtest::kHangMs));
    EXPECT_EQ(lines[0].length, 0xEEEEEEEEu);
    // A null line array gives 40, and handle 0 gives 14.
    EXPECT_EQ(tcsTestGetRawScanlines(sensor_, 1, nullptr, 0, nullptr, 0), 40u);
    EXPECT_EQ(tcsTestGetRawScanlines(0, 1, lines, 0, nullptr, 0), 14u);
}

}  // namespace

namespace {

// A raw bulk transfer whose command the sensor refuses ends at once with 54, its buffer cancelled.
TEST_F(DiagStack, BulkTransferRefusedByTheSensor) {
    // Command 0x77 is always refused with status 0x0404.
    simusb::setCommandHook(0x77, [](std::span<const uint8_t>) { return simusb::Reply{0x0404, {}}; });
    const uint8_t command[2] = {0x77, 1};
    uint8_t reply[8] = {};
    uint32_t replyLength = sizeof reply;
    uint8_t data[256] = {};
    uint32_t count = 99;
    // A wait for the data would take ten minutes; the refusal ends the call well within a limit for a hang.
    const auto start = Clock::now();
    EXPECT_EQ(tcsTestGetPrintBulk(sensor_, command, sizeof command, 600000, reply, &replyLength, data, sizeof data,
                                  &count),
              54u);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(tovtest::kHangMs)) << "no wait for data after a refusal";
    // Seeded with 99; the refused transfer leaves the count as it was.
    EXPECT_EQ(count, 99u);
    simusb::setCommandHook(0x77, nullptr);
    // A null data buffer gives 40.
    EXPECT_EQ(tcsTestGetPrintBulk(sensor_, command, sizeof command, 10, reply, &replyLength, nullptr, 4, &count), 40u);
    // The sensor still answers afterwards.
    char text[80] = {};
    EXPECT_EQ(tcsTestGetVersion(sensor_, text), TCS_RESULT_OK);
}

}  // namespace

namespace {

// The configuration read-out: the get-print command's configuration reply, handed to the caller.
TEST_F(DiagStack, ConfigurationReadOut) {
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    simusb::clearCommandLog(id_);
    // The call hands back a buffer holding the reply, which is released with
    // tcsTestSensorFreeConfiguration. A null buffer pointer gives 40.
    ASSERT_EQ(tcsTestSensorGetConfiguration(sensor_, &buffer, &length), TCS_RESULT_OK);
    EXPECT_TRUE(sent(0x02)) << "a get-print command";
    EXPECT_GT(length, 0u);
    EXPECT_NE(buffer, nullptr);
    EXPECT_EQ(tcsTestSensorFreeConfiguration(buffer), TCS_RESULT_OK);
    EXPECT_EQ(tcsTestSensorGetConfiguration(sensor_, nullptr, &length), 40u);
}

}  // namespace

namespace {

// Calibration starts from an unloaded patch, and its data can be read afterwards, whole or cut to
// the caller's room.
TEST_F(DiagStack, CalibrateThenReadTheCalibrationData) {
    simusb::clearCommandLog(id_);
    // The log was cleared, so its first entry is the first command of the calibration.
    ASSERT_EQ(tcsTestCalibrate(sensor_, 1), TCS_RESULT_OK);
    const auto log = simusb::commandLog(id_);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().at(0), 0x1A) << "the patch is unloaded first";
    EXPECT_TRUE(sent(0x02)) << "calibration captures";
    uint32_t size = 0;
    ASSERT_EQ(tcsTestGetCalData(sensor_, nullptr, &size), TCS_RESULT_OK);
    // A cut read can only be tried with more than one byte. For a size of 100, the whole read
    // reports 100, and the 99-byte read reports 99 and matches the first 99 bytes.
    if (size > 1) {
        Bytes whole(size), cut(size - 1);
        uint32_t wholeSize = size, cutSize = size - 1;
        ASSERT_EQ(tcsTestGetCalData(sensor_, whole.data(), &wholeSize), TCS_RESULT_OK);
        EXPECT_EQ(wholeSize, size);
        ASSERT_EQ(tcsTestGetCalData(sensor_, cut.data(), &cutSize), TCS_RESULT_OK);
        EXPECT_EQ(cutSize, size - 1);
        EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin()));
    }
    // Handle 0 gives 14.
    EXPECT_EQ(tcsTestCalibrate(0, 1), 14u);
}

}  // namespace

namespace {

// An encrypted SPI transfer carries the encryption record only on an AES-secured sensor: IV of
// four copies of command bytes 1-4, payload length cut to whole blocks, header length, write flag.
TEST_F(DiagStack, EncryptedSpiTransferRecord) {
    // The device is reached through the handle map so that its aesSecured flag can be set for one
    // call.
    void* record = nullptr;
    tcsSafeSensorHandleFetch(sensor_, &record);
    ASSERT_NE(record, nullptr);
    ScsSensorDevice* device = static_cast<SensorRecord*>(record)->sensorControlSensor->device;
    Bytes command(40, 0);
    command[0] = 0x02;  // page program
    // Bytes 1 to 4 are 1, 2, 3, 4; with AES on, the IV is these four bytes four times over.
    command[1] = 0x01, command[2] = 0x02, command[3] = 0x03, command[4] = 0x04;
    Bytes reply(40);
    struct Case {
        const char* what;
        uint32_t aes;
        Bytes iv;
        uint8_t flag, header;
        uint16_t payload;
    };
    Bytes copies;
    for (int i = 0; i < 4; ++i) copies.insert(copies.end(), {1, 2, 3, 4});
    // Plain sensor: no record, all fields zero. AES-secured: the payload of 40 - 4 = 36 bytes is
    // cut to whole 16-byte blocks, giving 32, with header 4 and flag 1.
    for (const Case& c : {Case{"plain sensor", 0, Bytes(16, 0), 0, 0, 0}, Case{"AES-secured", 1, copies, 1, 4, 32}}) {
        SCOPED_TRACE(c.what);
        device->aesSecured = c.aes;
        simusb::clearCommandLog(id_);
        tcsTestSensorSPITransEnc(sensor_, uint16_t(command.size()), command.data(), reply.data());
        // Cleared right after the call, before any assertion can return early, so the device is
        // never left marked AES-secured.
        device->aesSecured = 0;
        const auto log = simusb::commandLog(id_);
        auto spi = std::find_if(log.begin(), log.end(), [](const Bytes& r) { return !r.empty() && r[0] == 0x0B; });
        ASSERT_NE(spi, log.end());
        // The record sits in the 0x0B command: the IV at bytes 1 to 16, the payload length at 17
        // to 18 and the header length at 25 to 26, both little-endian, and the flag at 27.
        ASSERT_GE(spi->size(), 35u);
        EXPECT_EQ(Bytes(spi->begin() + 1, spi->begin() + 17), c.iv);
        EXPECT_EQ((*spi)[17] | (*spi)[18] << 8, c.payload) << "40 - 4 header bytes, whole blocks";
        EXPECT_EQ((*spi)[25] | (*spi)[26] << 8, c.header);
        EXPECT_EQ((*spi)[27], c.flag);
    }
}

}  // namespace

namespace {

// The engineering commands that no tool command reaches, each once against the virtual sensor:
// the test patch is loaded for the command, the command answered, and the run-time patch back.
TEST_F(DiagStack, TestPatchCommandsNoHandlerReaches) {
    // Stored values the virtual sensor answers with: the special GPIO state 0x5A, and an ECC
    // report read as the two words 3 and 1.
    simusb::setStoredState(id_, "gpioSpecial", {0x5A, 0, 0, 0});
    simusb::setStoredState(id_, "eccReport", {3, 0, 1, 0});
    struct Case {
        const char* name;
        std::function<TcsResult()> call;
        TcsResult result;
        int code;  // sent on the way (-1: not looked at)
        std::function<void()> check;
    };
    uint32_t word = 0;
    uint16_t a = 0, b = 0, c = 0, d = 0;
    uint8_t record[64] = {};
    uint8_t secret[32] = {};
    const Bytes programmed(64, 0x81);
    // Cases run in order inside the loop and depend on that order. The OTP write comes before the
    // read that expects its bytes, and the first SSK comes before the second, which gets 54.
    const Case cases[] = {
        {"noop", [&] { return tcsTestNoop(sensor_); }, TCS_RESULT_OK, 0x00, nullptr},
        {"rom checksum", [&] { return tcsTestSensorRomChecksum(sensor_, &word, nullptr); }, TCS_RESULT_OK, 0x21,
         [&] { EXPECT_NE(word, 0u); }},
        {"special gpio", [&] { return tcsTestGetSpecialGPIOState(sensor_, &word); }, TCS_RESULT_OK, 0x3D,
         [&] { EXPECT_EQ(word, 0x5Au); }},
        {"ecc report", [&] { return tcsTestSensorGetEccCorrectionInfo(sensor_, &a, &b); }, TCS_RESULT_OK, 0x30,
         [&] {
             EXPECT_EQ(a, 3u);
             EXPECT_EQ(b, 1u);
         }},
        {"otp write ex", [&] { return tcsTestSensorOtpWriteEx(sensor_, 1, 1, 2, programmed.data(), &a, &b, &c, &d, nullptr); },
         TCS_RESULT_OK, 0x3C,
         [&] {
             EXPECT_EQ(simusb::storedState(id_, "otp.bank1.record"), programmed);
             EXPECT_EQ(c, 64u) << "bytes changed";
         }},
        {"otp read ex", [&] { return tcsTestSensorOtpReadEx(sensor_, 1, 1, record, nullptr); }, TCS_RESULT_OK, 0x3B,
         [&] { EXPECT_EQ(Bytes(record, record + 64), programmed); }},
        {"module test passed", [&] { return tcsTestProgrammDunmoMTPassed(sensor_, nullptr); }, TCS_RESULT_OK, 0x59,
         [&] { EXPECT_EQ(simusb::storedState(id_, "mtPassed"), Bytes{1}); }},
        {"ssk", [&] { return tcsTestProgrammDunmoSSK(sensor_, nullptr); }, TCS_RESULT_OK, 0x55,
         [&] {
             const Bytes area = simusb::storedState(id_, "otp.bank0");
             ASSERT_EQ(area.size(), 2048u);
             uint32_t length = 0;
             EXPECT_EQ(FindDunmoOtpTaggedValue(area.data(), &length, 3), 0) << "the tool finds the SSK";
             EXPECT_EQ(length, 36u);
         }},
        // Programmed once: OTP takes no second SSK.
        {"ssk again", [&] { return tcsTestProgrammDunmoSSK(sensor_, nullptr); }, 54, 0x55, nullptr},
        {"quick ownership reset", [&] { return tcsTestSensorResetOwnerQuick(sensor_); }, TCS_RESULT_OK, 0x34,
         [&] { EXPECT_EQ(simusb::storedState(id_, "ownership"), Bytes{0}); }},
        // Only firmware 4.21 makes a test secret; 4.40 has no key-and-IV test patch.
        {"fake shared secret", [&] { return tcsTestGenFakeSharedSecret(sensor_, secret, 32, nullptr); }, 6, -1, nullptr},
        {"vck iv", [&] { return tcsTestSensorDownloadSetVCK_IV(sensor_, 1, nullptr); }, 77, -1, nullptr},
    };
    // Each case clears the log first, so sent checks only that case's commands.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        simusb::clearCommandLog(id_);
        EXPECT_EQ(k.call(), k.result);
        if (k.code >= 0) {
            EXPECT_TRUE(sent(uint8_t(k.code)));
        }
        if (k.check) k.check();
    }
    // Without the test patch the firmware does not know the commands.
    uint8_t command[1] = {0x21};
    uint8_t reply[6] = {};
    uint32_t length = sizeof reply;
    ASSERT_EQ(tcsTestSensorSendCommand(sensor_, command, 1, reply, &length), TCS_RESULT_OK);
    // The reply's first two bytes, read little-endian, carry status 0x0401 for command 0x21
    // without the test patch.
    EXPECT_EQ(reply[0] | reply[1] << 8, 0x0401);
}

// The other operations no tool command reaches, each once: LED events, selective suspend, SPI flash
// by address, the internal patch download and the ESD switch.
TEST_F(DiagStack, OperationsNoHandlerReaches) {
    // A flash of 1 << 20 = 1,048,576 zero bytes, with its first 512 bytes set to i * 3 cut to 8
    // bits.
    Bytes flash(1 << 20, 0x00);
    for (size_t i = 0; i < 512; ++i) flash[i] = uint8_t(i * 3);
    simusb::setStoredState(id_, "flash", flash);
    uint8_t read[512] = {};
    struct Case {
        const char* name;
        std::function<TcsResult()> call;
        int code;  // sent on the way (-1: not looked at)
        std::function<void()> check;
    };
    // Order matters: the SPI read checks the first 512 bytes before the sector erase sets the
    // first 0x10000 bytes to 0xFF.
    const Case cases[] = {
        {"led ready", [&] { return tcsTestSensorLEDReadyForSwipe(sensor_); }, -1, nullptr},
        {"led accepted", [&] { return tcsTestSensorLEDSwipeAccepted(sensor_); }, -1, nullptr},
        {"led rejected", [&] { return tcsTestSensorLEDSwipeRejected(sensor_); }, -1, nullptr},
        {"suspend off", [&] { return tcsTestDisableSelectiveSuspend(sensor_); }, -1, nullptr},
        {"suspend on", [&] { return tcsTestEnableSelectiveSuspend(sensor_); }, -1, nullptr},
        {"spi read", [&] { return tcsTestSensorSPIRead(sensor_, 0, 512, read); }, -1,
         [&] { EXPECT_TRUE(std::equal(read, read + 512, flash.begin())); }},
        {"sector erase", [&] { return tcsTestSensorSectorErase(sensor_, 0); }, 0x0B,
         [&] {
             const Bytes after = simusb::storedState(id_, "flash");
             ASSERT_GE(after.size(), 0x10000u);
             EXPECT_TRUE(std::all_of(after.begin(), after.begin() + 0x10000, [](uint8_t v) { return v == 0xFF; }));
         }},
        {"internal patch", [&] { return tcsTestDownloadInternalPatch(sensor_, 2, 0); }, 0x06,
         [&] { EXPECT_EQ(simusb::transientState(id_, "patch")[0], 2); }},
        {"esd recovery off", [&] { return tcsTestDisableESDRecovery(context_, 1); }, -1, nullptr},
    };
    // Every case must return TCS_RESULT_OK; a code of -1 skips the command check.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        simusb::clearCommandLog(id_);
        EXPECT_EQ(k.call(), TCS_RESULT_OK);
        if (k.code >= 0) {
            EXPECT_TRUE(sent(uint8_t(k.code)));
        }
        if (k.check) k.check();
    }
}

}  // namespace

namespace {

// The handle map's own start and end, outside a running stack: objects are found while the map is
// up, and nothing is found once it is gone; ending it twice is no error.
TEST(DiagHandleMap, InitialiseAndUninitialiseForward) {
    // Runs without a stack: ending the map before it exists is TCS_RESULT_OK.
    EXPECT_EQ(tcsTestSafeHandlesUnInitialize(), TCS_RESULT_OK) << "no map yet";
    ASSERT_EQ(tcsTestSafeHandlesInitialize(), TCS_RESULT_OK);
    int object = 0;
    uint64_t handle = 0;
    ASSERT_EQ(tcsSafeSensorHandleCreate(&object, &handle), TCS_RESULT_OK);
    void* found = nullptr;
    // The handle fetches the very object it was created for.
    EXPECT_EQ(tcsSafeSensorHandleFetch(handle, &found), TCS_RESULT_OK);
    EXPECT_EQ(found, &object);
    EXPECT_EQ(tcsTestSafeHandlesUnInitialize(), TCS_RESULT_OK);
    found = nullptr;
    // After the map is gone, the fetch gives 54 and leaves found null; ending the map again is
    // still TCS_RESULT_OK.
    EXPECT_EQ(tcsSafeSensorHandleFetch(handle, &found), 54u) << "the map is gone";
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(tcsTestSafeHandlesUnInitialize(), TCS_RESULT_OK);
}

// Records every event id the client callback sees, with no filter. has searches under the lock
// because events arrive from the stack while the test polls.
struct SystemEvents {
    std::mutex lock;
    std::vector<uint32_t> ids;
    bool has(uint32_t id) {
        std::lock_guard<std::mutex> hold(lock);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
};

// Client event callback that appends each event id and always returns TCS_RESULT_OK.
TcsResult recordSystemEvent(void*, void* context, EventRecord* event) {
    auto* events = static_cast<SystemEvents*>(context);
    std::lock_guard<std::mutex> hold(events->lock);
    events->ids.push_back(event->id);
    return TCS_RESULT_OK;
}

// Resuming from selective suspend hands the device back to sensor control's start-up: it is brought
// up again as a recovery (ready again, not a new sensor) and answers on the same handle.
TEST_F(DiagStack, ResumeFromSelectiveSuspendBringsTheSensorUpAgain) {
    ASSERT_EQ(tcsTestEnableSelectiveSuspend(sensor_), TCS_RESULT_OK);
    SystemEvents events;
    // events lives on this test's stack, so the callback is removed before the test ends.
    ASSERT_EQ(tcsClientEventsAddCallback(context_->client, recordSystemEvent, &events), TCS_RESULT_OK);
    const size_t before = readyCount();
    ASSERT_EQ(tcsTestResumeSelectiveSuspend(sensor_), TCS_RESULT_OK);
    EXPECT_TRUE(waitFor([&] { return events.has(TCS_SYSTEM_EVENT_SENSOR_READY_AGAIN); }));
    // recordReady counts only SENSOR_READY, so an unchanged count shows the sensor came back with
    // READY_AGAIN.
    EXPECT_EQ(readyCount(), before) << "the same sensor, not a new one";
    EXPECT_EQ(tcsClientEventsRemoveCallback(context_->client, recordSystemEvent, &events), TCS_RESULT_OK);
    char text[80] = {};
    EXPECT_EQ(tcsTestGetVersion(sensor_, text), TCS_RESULT_OK);
    EXPECT_EQ(tcsTestIsSensorInitialized(sensor_), TCS_RESULT_OK);
}

// The device's calibration results, copied for the caller, and its record as the old host kept it.
// A calibration stores its status in the results (0 after one that succeeded); the copy and the
// record carry whatever status the results hold.
TEST_F(DiagStack, CalibrationResultsAndDeviceRecord) {
    ASSERT_EQ(tcsTestCalibrate(sensor_, 1), TCS_RESULT_OK);
    uint32_t* array = nullptr;
    // Seeded with 9, so the zeros after a calibration must come from the call.
    uint32_t count = 0, usesDefaults = 9, status = 9;
    ASSERT_EQ(tcsTestGetCalStatusResults(sensor_, &array, &count, &usesDefaults, &status), TCS_RESULT_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(usesDefaults, 0u);
    EXPECT_GT(count, 0u);
    // The array is freed before the status is changed and the results are fetched again.
    EXPECT_EQ(tcsTestFreeCalStatusResults(array), TCS_RESULT_OK);

    void* record = nullptr;
    tcsSafeSensorHandleFetch(sensor_, &record);
    ASSERT_NE(record, nullptr);
    ScsSensorDevice* device = static_cast<SensorRecord*>(record)->sensorControlSensor->device;
    ASSERT_NE(device->calResults, nullptr);
    // Sets the get-print status in the device's results directly; the next copy and the device
    // record must both carry 0x1234.
    ASSERT_EQ(calResultsSetGetPrintStatus(static_cast<CalResultsContainer*>(device->calResults), 0x1234),
              TCS_RESULT_OK);
    ASSERT_EQ(tcsTestGetCalStatusResults(sensor_, &array, &count, &usesDefaults, &status), TCS_RESULT_OK);
    ASSERT_NE(array, nullptr);
    EXPECT_GT(count, 0u);
    EXPECT_EQ(status, 0x1234u);
    ScsHarlokData data{};
    ASSERT_EQ(tcsTestSensorGetHarlokConfigData(sensor_, &data), TCS_RESULT_OK);
    EXPECT_EQ(data.calCount, count);
    // calWords holds at most 255 words, so only the first min(count, 255) are compared.
    EXPECT_TRUE(std::equal(array, array + std::min<uint32_t>(count, 255), data.calWords)) << "the same results";
    EXPECT_EQ(data.calUsesDefaults, usesDefaults);
    EXPECT_EQ(data.calGetPrintStatus, status);
    EXPECT_EQ(tcsTestFreeCalStatusResults(array), TCS_RESULT_OK);
    EXPECT_EQ(tcsTestFreeCalStatusResults(nullptr), TCS_RESULT_OK);
    EXPECT_EQ(data.flexId, device->flexId);
    ASSERT_NE(device->fwVersion, nullptr);
    EXPECT_EQ(std::memcmp(data.version, device->fwVersion, std::min(sizeof data.version, sizeof(ScsFwVersion))), 0);
    EXPECT_EQ(data.configReplyLength, device->configReplyLength);
    if (data.configReplyLength != 0) {
        ASSERT_NE(data.configReply, nullptr);
        // The record's reply is a separate copy with the same bytes.
        EXPECT_NE(data.configReply, device->configReply) << "a copy of the device's reply";
        EXPECT_TRUE(std::equal(data.configReply, data.configReply + data.configReplyLength, device->configReply));
    }
    EXPECT_EQ(tcsTestSensorFreeHarlokConfigData(&data), TCS_RESULT_OK);
    // Freeing the record sets its reply pointer to null.
    EXPECT_EQ(data.configReply, nullptr);
}

// A built-in configuration found by the device's own settings, its parameter blob replaced.
TEST_F(DiagStack, BuiltInPrintConfigurationAndItsBlob) {
    void* record = nullptr;
    tcsSafeSensorHandleFetch(sensor_, &record);
    ASSERT_NE(record, nullptr);
    uint32_t settings[4] = {};
    // The device's own four settings select the built-in configuration.
    ASSERT_EQ(scsSensorGetConfigInfo(static_cast<SensorRecord*>(record)->sensorControlSensor, settings),
              TCS_RESULT_OK);
    PrintConfiguration* config = nullptr;
    ASSERT_EQ(tcsTestGetPrintConfig(sensor_, settings[0], settings[1], settings[2], settings[3], &config),
              TCS_RESULT_OK);
    ASSERT_NE(config, nullptr);
    const uint8_t blob[] = {0x17, 0, 2, 0, 0xAB, 0xCD};
    ASSERT_EQ(tcsTestSetPrintParamBlobToPrintConfig(sensor_, config, blob, sizeof blob), TCS_RESULT_OK);
    const uint8_t* read = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(tcsTestGetPrintParamBlobFromPrintConfig(sensor_, config, &read, &length), TCS_RESULT_OK);
    ASSERT_EQ(length, sizeof blob);
    // The blob read back is a copy at another address, holding the same six bytes.
    EXPECT_NE(read, blob) << "a copy";
    EXPECT_TRUE(std::equal(blob, blob + sizeof blob, read));
    EXPECT_EQ(tcsTestSetPrintParamBlobToPrintConfig(sensor_, SCS_PRINT_CONFIG_DEFAULT, blob, sizeof blob), 17u)
        << "the device's default is not the caller's to change";
    EXPECT_EQ(tcsTestFreePrintConfig(sensor_, &config), TCS_RESULT_OK);
    // Settings no built-in configuration has: none found, no error.
    EXPECT_EQ(tcsTestGetPrintConfig(sensor_, 0xFFFF, 1, 1, 1, &config), TCS_RESULT_OK);
    EXPECT_EQ(config, nullptr);
}

// A new session key with the secure chip: the security patch is loaded for the exchange and the
// run-time patch comes back, also when the chip refuses.
TEST_F(DiagStack, SessionKeyExchange) {
    // The patch in place before the exchange; it must be the same again after each exchange.
    const Bytes runPatch = simusb::transientState(id_, "patch");
    for (uint16_t status : {uint16_t(0), uint16_t(0x0406)}) {
        SCOPED_TRACE(status);
        // An empty hook lets the virtual sensor answer 0x28 itself; the other arm refuses it with
        // 0x0406.
        simusb::setCommandHook(0x28, status == 0 ? simusb::CommandHook()
                                                 : [](std::span<const uint8_t>) { return simusb::Reply{0x0406, {}}; });
        simusb::clearCommandLog(id_);
        const TcsResult result = tcsTestRSEstablishSessionKey(sensor_);
        EXPECT_TRUE(sent(0x28)) << "the key exchange";
        if (status == 0) {
            EXPECT_EQ(result, TCS_RESULT_OK);
        } else {
            EXPECT_NE(result, TCS_RESULT_OK);
        }
        EXPECT_EQ(simusb::transientState(id_, "patch"), runPatch) << "the run-time patch is back";
    }
    simusb::setCommandHook(0x28, nullptr);
}

// Shared between the test and the streaming callback; every field is read and written under lock.
struct Stream {
    std::mutex lock;
    int buffers = 0;
    int ends = 0;
    // Seeded with 99, so the end's status can be seen to have been written.
    TcsResult status = 99;
    Bytes first;  // the first 16 bytes of the first buffer
};

// Raw streaming: the lines go to the caller's callback buffer by buffer until it answers 1, then the
// callback hears the end with no buffer.
TEST_F(DiagStack, RawStreamingToTheCallback) {
    Stream stream;
    // An OK buffer is counted, its first 16 bytes are copied if it is the first, and 1 is returned
    // to stop the stream. Anything else, a null buffer or a failing status, counts as the end.
    auto callback = [](void* buffer, TcsResult status, void* context) -> TcsResult {
        auto* s = static_cast<Stream*>(context);
        std::lock_guard<std::mutex> hold(s->lock);
        if (buffer != nullptr && status == TCS_RESULT_OK) {
            if (s->buffers++ == 0) s->first.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + 16);
            return 1;
        }
        ++s->ends;
        s->status = status;
        return TCS_RESULT_OK;
    };
    uint16_t lineLength = 0;
    ASSERT_EQ(tcsTestGetPreconfScanlineLength(sensor_, &lineLength), TCS_RESULT_OK);
    // Eight lines of the preconfigured length, each byte i * 5 cut to 8 bits, so byte 60 holds 44.
    Bytes lines(8u * lineLength);
    for (size_t i = 0; i < lines.size(); ++i) lines[i] = uint8_t(i * 5);
    simusb::clearCommandLog(id_);
    ASSERT_EQ(tcsTestStartRawStreaming(sensor_, 8, nullptr, callback, &stream), TCS_RESULT_OK);
    // The stream reads until stopped: the lines come when a finger does.
    simusb::pushFingerprintData(id_, lines);
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> hold(stream.lock);
        return stream.ends > 0;
    }));
    // The lock is held for the remaining checks, so the callback cannot change the counts between
    // them.
    std::lock_guard<std::mutex> hold(stream.lock);
    EXPECT_TRUE(sent(0x02));
    EXPECT_EQ(stream.buffers, 1);
    EXPECT_EQ(stream.first, Bytes(lines.begin(), lines.begin() + 16)) << "the swipe's lines";
    EXPECT_EQ(stream.ends, 1);
    EXPECT_EQ(stream.status, TCS_RESULT_OK);
}

// The patch command through the protocol gate: this stack's protocol (reported as 4) passes, a
// sensor that speaks no known protocol gets 6 and no command.
TEST_F(DiagStack, PatchCommandNeedsTheCommandProtocol) {
    // A file with no version key: the blob is command byte 6 followed by the five file bytes.
    const std::string path = writeFile("gate.bin", {'x', 0, 0x1A, 5, 6});
    char text[80] = {};
    ASSERT_EQ(tcsTestGetVersion(sensor_, text), TCS_RESULT_OK);
    uint8_t* blob = nullptr;
    uint16_t length = 0;
    ASSERT_EQ(tcsTestCreatePatchCmd(sensor_, path.c_str(), &blob, &length), TCS_RESULT_OK);
    EXPECT_EQ(Bytes(blob, blob + length), (Bytes{6, 'x', 0, 0x1A, 5, 6}));
    palRealFree(blob);
    void* record = nullptr;
    tcsSafeSensorHandleFetch(sensor_, &record);
    ASSERT_NE(record, nullptr);
    ScsSensorDevice* device = static_cast<SensorRecord*>(record)->sensorControlSensor->device;
    const auto parser = device->replyParser;
    // Without a reply parser the call gives 6 and leaves blob null. The parser is put back at
    // once, so TearDown's close runs with it in place.
    device->replyParser = nullptr;
    blob = nullptr;
    EXPECT_EQ(tcsTestCreatePatchCmd(sensor_, path.c_str(), &blob, &length), 6u);
    device->replyParser = parser;
    EXPECT_EQ(blob, nullptr);
    std::remove(path.c_str());
}

// The sensor left the bus: its handle stays, and every call on it fails without touching the gone
// device.
TEST_F(DiagStack, CallsOnASensorThatLeftTheBus) {
    SystemEvents events;
    ASSERT_EQ(tcsClientEventsAddCallback(context_->client, recordSystemEvent, &events), TCS_RESULT_OK);
    // id_ is cleared after unplugging, so TearDown does not unplug a second time.
    ASSERT_TRUE(simusb::unplug(id_));
    id_ = 0;
    // The calls below must run only after the stack has seen the removal.
    ASSERT_TRUE(waitFor([&] { return events.has(TCS_SYSTEM_EVENT_SENSOR_REMOVED); }));
    EXPECT_EQ(tcsClientEventsRemoveCallback(context_->client, recordSystemEvent, &events), TCS_RESULT_OK);
    uint32_t* array = nullptr;
    uint32_t count = 0, b = 0, c = 0;
    ScsHarlokData data{};
    PrintConfiguration* config = nullptr;
    uint8_t kind = 0, signature[256] = {};
    // 358: no longer initialised; the two calls without that check fail on the device reference.
    struct Case {
        const char* what;
        TcsResult result, expected;
    };
    // The calls run while the array is built, all after the removal. Resume gives 40, session key
    // gives 16, and the rest give 358.
    const Case cases[] = {
        {"resume", tcsTestResumeSelectiveSuspend(sensor_), 40},
        {"session key", tcsTestRSEstablishSessionKey(sensor_), 16},
        {"streaming", tcsTestStartRawStreaming(sensor_, 1, nullptr, nullptr, nullptr), 358},
        {"calibration results", tcsTestGetCalStatusResults(sensor_, &array, &count, &b, &c), 358},
        {"device record", tcsTestSensorGetHarlokConfigData(sensor_, &data), 358},
        {"built-in configuration", tcsTestGetPrintConfig(sensor_, 1, 2, 3, 4, &config), 358},
        {"print signature", tcsTestSensorGetPrintSignature(sensor_, &kind, signature), 358},
    };
    for (const Case& k : cases) EXPECT_EQ(k.result, k.expected) << k.what;
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(config, nullptr);
}

// The bad arguments of these calls: nothing is sent.
TEST_F(DiagStack, ArgumentErrorsOfTheRemainingCalls) {
    // A streaming callback that accepts everything, used where a callback must be present.
    auto none = [](void*, TcsResult, void*) -> TcsResult { return TCS_RESULT_OK; };
    uint32_t* array = nullptr;
    uint32_t count = 0, b = 0, c = 0;
    ScsHarlokData data{};
    PrintConfiguration* config = nullptr;
    const uint8_t blob[2] = {1, 2};
    uint8_t* command = nullptr;
    uint16_t length = 0;
    simusb::clearCommandLog(id_);
    struct Case {
        const char* what;
        TcsResult result, expected;
    };
    // Each call runs during this array's construction, with the log just cleared. Resume of handle
    // 0 gives 4, unlike the 14 from the other handle-0 calls, and a missing streaming file gives
    // 207.
    const Case cases[] = {
        {"resume of handle 0", tcsTestResumeSelectiveSuspend(0), 4},
        {"session key of handle 0", tcsTestRSEstablishSessionKey(0), 14},
        {"streaming of handle 0", tcsTestStartRawStreaming(0, 1, nullptr, none, nullptr), 14},
        {"streaming with a missing file",
         tcsTestStartRawStreaming(sensor_, 1, (base_ + "_none").c_str(), none, nullptr), 207},
        {"results of handle 0", tcsTestGetCalStatusResults(0, &array, &count, &b, &c), 14},
        {"results without array", tcsTestGetCalStatusResults(sensor_, nullptr, &count, &b, &c), 40},
        {"results without count", tcsTestGetCalStatusResults(sensor_, &array, nullptr, &b, &c), 40},
        {"record of handle 0", tcsTestSensorGetHarlokConfigData(0, &data), 14},
        {"record without out", tcsTestSensorGetHarlokConfigData(sensor_, nullptr), 40},
        {"free no record", tcsTestSensorFreeHarlokConfigData(nullptr), 40},
        {"configuration of handle 0", tcsTestGetPrintConfig(0, 1, 2, 3, 4, &config), 14},
        {"configuration without out", tcsTestGetPrintConfig(sensor_, 1, 2, 3, 4, nullptr), 40},
        {"blob of handle 0", tcsTestSetPrintParamBlobToPrintConfig(0, config, blob, 2), 14},
        {"blob without configuration", tcsTestSetPrintParamBlobToPrintConfig(sensor_, nullptr, blob, 2), 40},
        {"patch command of handle 0", tcsTestCreatePatchCmd(0, "x", &command, &length), 14},
        {"patch command without out", tcsTestCreatePatchCmd(sensor_, "x", nullptr, &length), 40},
    };
    for (const Case& k : cases) EXPECT_EQ(k.result, k.expected) << k.what;
    // An empty log shows that none of the failing calls sent a command.
    EXPECT_TRUE(simusb::commandLog(id_).empty()) << "nothing sent";
}

}  // namespace
