// The tag records a sensor's last capture command (get print, 0x02) carried, read from its log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// Whether the last get print among the commands carries a record of the tag; no get print at all
// is the test's failure.
inline bool lastGetPrintCarries(const std::vector<std::vector<uint8_t>>& commands, uint16_t tag) {
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
        const std::vector<uint8_t>& c = *it;
        if (c.empty() || c[0] != 0x02) continue;
        for (size_t at = 5; at + 4 <= c.size(); at += 4 + size_t(c[at + 2] | c[at + 3] << 8)) {
            if ((c[at] | c[at + 1] << 8) == tag) return true;
        }
        return false;
    }
    ADD_FAILURE() << "no capture command was sent";
    return false;
}
