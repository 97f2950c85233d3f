// Virtual sensor: the person's finger as the firmware reports it and sends its lines.
#include "sim/usb/finger.h"
#include "sim/usb/firmware.h"
#include "tests/sim/usb/request_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using simtest::put16;
using simtest::put32;

Bytes command(uint8_t code, const Bytes& fields = {}) {
    Bytes out{code};
    out.insert(out.end(), fields.begin(), fields.end());
    return out;
}

// A capture that reads until stopped, with a wake-on-event record (tag 7) when asked.
Bytes readUntilStopped(bool wakeOnEvent) {
    Bytes fields;
    put16(fields, 64);
    put16(fields, 0);
    if (wakeOnEvent) {
        put16(fields, 7);
        put16(fields, 4);
        put32(fields, 16);
    }
    return command(0x02, fields);
}

uint8_t fingerState(simusb::Firmware& fw) { return fw.handle(command(0x17)).payload.at(0); }
uint8_t wakeFlags(simusb::Firmware& fw) { return fw.handle(command(0x17)).payload.at(1); }

const Bytes kSwipe(3 * 64, 0x5A);

}  // namespace

// Whatever the order of finger, capture and detection, the lines go out only once the finger was
// detected during a capture, exactly once, and the finger is reported until then and not after.
TEST(SimFinger, LinesFollowTheDetectionWhileACaptureReads) {
    enum Step { Finger, Capture, Status, Stop, Wake, WatchingCapture };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t sentAfter;  // steps taken when the lines went out (0: never)
    };
    for (const Case& c : std::initializer_list<Case>{
             {"capture, finger, then the host asks", {Capture, Finger, Status, Status}, 3},
             {"finger before the capture, detected during it", {Finger, Capture, Status, Status}, 3},
             {"detected before the capture reads", {Finger, Status, Capture, Status}, 3},
             {"capture stopped before the detection", {Capture, Finger, Stop, Status, Capture, Status}, 5},
             {"woken before the capture starts", {Wake, Finger, Status, Capture, Stop, Status}, 4},
             {"woken while a capture reads", {Capture, Wake, Finger, Status, Status}, 5},
             {"a capture that watches itself", {WatchingCapture, Finger, Stop, Status}, 2},
             {"no capture ever reads", {Finger, Status, Status}, 0},
         }) {
        SCOPED_TRACE(c.name);
        simusb::Firmware fw("SIM00001", 0x0001, 0);
        size_t sentAt = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            switch (c.steps[i]) {
                case Finger: simusb::fingerPresented(fw, kSwipe); break;
                case Capture: ASSERT_EQ(fw.handle(readUntilStopped(false)).status, 0); break;
                case WatchingCapture: ASSERT_EQ(fw.handle(readUntilStopped(true)).status, 0); break;
                case Stop: fw.handle(command(0x04)); break;
                case Wake: {
                    Bytes setup(56, 0);
                    ASSERT_EQ(fw.handle(command(0x12, setup)).status, 0);
                    break;
                }
                case Status: {
                    const bool on = fw.finger().on;
                    const auto reply = fw.handle(command(0x17)).payload;
                    const bool reported = reply.at(0) == 2 || reply.at(1) == 0x10;
                    EXPECT_EQ(reported, on) << "step " << i;
                    break;
                }
            }
            if (sentAt == 0 && !fw.fingerprintTransfers().empty()) sentAt = i + 1;
        }
        EXPECT_EQ(sentAt, c.sentAfter);
        if (c.sentAfter != 0) {
            ASSERT_EQ(fw.fingerprintTransfers().size(), 1u);
            EXPECT_EQ(fw.fingerprintTransfers().front(), kSwipe);
            EXPECT_FALSE(fw.finger().on) << "lifted";
            EXPECT_EQ(fingerState(fw), 0);
        } else {
            EXPECT_TRUE(fw.finger().on);
            EXPECT_EQ(fingerState(fw), 2);
        }
    }
}

// Without a person nothing is reported; a test's resting finger (stored "fingerState") is reported
// whenever asked and sends nothing; a finger with no lines is detected once and lifts.
TEST(SimFinger, NoFingerARestingFingerAndAFingerWithNoLines) {
    simusb::Firmware fw("SIM00001", 0x0001, 0);
    ASSERT_EQ(fw.handle(readUntilStopped(false)).status, 0);
    EXPECT_EQ(fingerState(fw), 0);
    simusb::fingerPresented(fw, {});
    EXPECT_EQ(fingerState(fw), 2);
    EXPECT_EQ(fingerState(fw), 0);
    fw.stored("fingerState") = {2, 0};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fingerState(fw), 2);
    EXPECT_TRUE(fw.fingerprintTransfers().empty());
}

// A power cycle keeps a finger that has not swiped (the person is still there), unseen.
TEST(SimFinger, PowerCycleKeepsAFingerStillToSwipe) {
    simusb::Firmware fw("SIM00001", 0x0001, 0);
    simusb::fingerPresented(fw, kSwipe);
    EXPECT_EQ(wakeFlags(fw), 0);
    fw.powerCycle();
    ASSERT_TRUE(fw.finger().on);
    EXPECT_FALSE(fw.finger().seen);
    ASSERT_EQ(fw.handle(readUntilStopped(false)).status, 0);
    EXPECT_TRUE(fw.fingerprintTransfers().empty());
    EXPECT_EQ(fingerState(fw), 2);
    EXPECT_EQ(fw.fingerprintTransfers().size(), 1u);
}
