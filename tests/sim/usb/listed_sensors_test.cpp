// Sensors plugged from a state folder's "sensors" file, as the service stand-in plugs them: a line's
// firmware field gives a sensor that has never run its version record.
#include "sim/usb/firmware.h"
#include "sim/usb/outside.h"
#include "sim/usb/sim_usb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The version's serial bytes are the serial's last six characters; a shorter serial gives all it has
// (its missing characters were read from before the string's start).
TEST(ListedSensors, FirmwareFieldGivesTheVersionWithTheSerialsBytes) {
    const std::string dir = ::testing::TempDir() + "/sim_listed_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    simusb::resetAll();
    simusb::setStateDirectory(dir);
    std::ofstream(dir + "/sensors") << "S1 0001 0 1 4.30\nLONGSERIAL9 0001 0 2 4.30\n";
    EXPECT_EQ(simusb::plugListedSensors(dir), 2);
    struct Case {
        const char* serial;
        std::string bytes;
    };
    for (const Case& c : {Case{"S1", std::string("S1\0\0\0\0", 6)}, Case{"LONGSERIAL9", "ERIAL9"}}) {
        SCOPED_TRACE(c.serial);
        simusb::Firmware firmware(c.serial, simusb::SensorSpec{}.productId, 0);
        ASSERT_TRUE(firmware.load(dir));
        const std::vector<uint8_t>& version = firmware.stored("version");
        ASSERT_EQ(version.size(), 36u);
        EXPECT_EQ(version[9], 30);
        EXPECT_EQ(std::string(version.begin() + 16, version.begin() + 22), c.bytes);
    }
    simusb::resetAll();
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
