// Virtual sensor: the person's finger, from its arrival through its detection and its lines to its
// lifting.
#include "sim/usb/finger.h"

#include <utility>

namespace simusb {
namespace {

void liftWhenDone(Firmware::Finger& finger) {
    if (finger.sent && finger.seen) finger = Firmware::Finger{};
}

// The lines follow the detection, and only while a capture reads: one that watches for the finger
// itself (its wake-on-event record) sends them as the finger comes, and one that starts on a sensor
// the finger woke sends them at its start.
void sendWhenDue(Firmware& fw, bool starting = false) {
    Firmware::Finger& finger = fw.finger();
    if (!finger.on || finger.sent || fw.transient("capturing").empty()) return;
    if (!finger.seen && fw.transient("captureWatches").empty() && !(starting && finger.woke)) return;
    fw.sendFingerprintData(std::exchange(finger.lines, {}));
    finger.sent = true;
    liftWhenDone(finger);
}

}  // namespace

void fingerPresented(Firmware& fw, std::vector<uint8_t> lines) {
    fw.finger() = Firmware::Finger{true, false, false, false, std::move(lines)};
    sendWhenDue(fw);
}

void fingerReported(Firmware& fw) {
    if (!fw.finger().on) return;
    fw.finger().seen = true;
    sendWhenDue(fw);
    liftWhenDone(fw.finger());
}

void fingerWokeTheSensor(Firmware& fw) {
    if (fw.finger().on) fw.finger().woke = true;
}

void fingerCaptureStarted(Firmware& fw, bool watches) {
    if (watches) fw.transient("captureWatches") = {1};
    sendWhenDue(fw, true);
}

void fingerCaptureStopped(Firmware& fw) {
    fw.transient("captureWatches").clear();
    // A swipe the capture got without asking for the finger has passed once the capture ends.
    if (fw.finger().sent) fw.finger() = Firmware::Finger{};
}

}  // namespace simusb
