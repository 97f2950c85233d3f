// Virtual sensor: the person's finger. A presented finger is reported from the moment it is on the
// sensor until its lines have been sent and it was seen; its lines go out once a capture reads and the
// finger has been detected, as a real swipe follows its detection.
#pragma once

#include "sim/usb/firmware.h"

#include <vector>

namespace simusb {

// A finger comes to the sensor and will swipe `lines` (empty: it is detected and sends nothing).
void fingerPresented(Firmware& firmware, std::vector<uint8_t> lines);
// The finger status reported the finger: it is detected.
void fingerReported(Firmware& firmware);
// The finger woke the armed wake-on-event detector, which reported the wake: a capture that starts
// now sends its lines; one already reading waits for the finger status to detect it.
void fingerWokeTheSensor(Firmware& firmware);
// A capture that reads until stopped began (`watches`: it carries a wake-on-event record, so the
// sensor detects the finger itself) or was stopped.
void fingerCaptureStarted(Firmware& firmware, bool watches);
void fingerCaptureStopped(Firmware& firmware);

}  // namespace simusb
