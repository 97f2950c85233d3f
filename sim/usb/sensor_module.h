// Virtual sensor: the sensor module (the "flex") the sensor carries. Stored "module" {u16 flex id,
// little-endian} names it; without it the sensor carries flex 14. The module decides what the
// sensor's resting lines name as their flex, the time-slot area of its configuration reply, and the
// kind of its wake-on-event detector.
#pragma once

#include "sim/usb/firmware.h"

#include <cstdint>
#include <vector>

namespace simusb {

struct SensorModule {
    uint16_t flexId;
    uint16_t key;     // the darkest pixel's position past the line header names the module
    uint8_t woeType;  // 1: the detector reports its trigger per threshold; 2: it measures its own
};

// The module of the sensor (flex 14 for a stored flex id this stand-in does not model).
const SensorModule& sensorModule(Firmware& firmware);

// The 600 words of the module's time-slot area, every sample 8 bits wide, as the swipe model lays
// them out.
const std::vector<uint32_t>& moduleTimeslotWords(const SensorModule& module);

}  // namespace simusb
