// Virtual sensor: bus set-up of the preloadable build, from TOV_SIM_USB_STATE.
//
// Under LD_PRELOAD nothing can call the control interface, so the preloaded bus reads its sensors
// from the state directory named by TOV_SIM_USB_STATE: the file "sensors" there lists one sensor per
// line, "<serial> [<product id, hex> [<variant> [<bus> [<firmware major.minor>]]]]" ('#' starts a
// comment). Without a sensor listed there the default sensor is listed (listDefaultSensor, which the
// service stand-in uses too), so that this run and the next find the same sensor. Each sensor keeps
// its state in "<serial>.state" beside it; a listed sensor without a stored version comes up as a new
// sensor of the kind its line names. A directory named by the variable that does not exist is said
// on standard error, and no sensor is plugged; the default directory is made. The variable belongs
// to this stand-in only; the stack itself reads no environment. The static library used by tests
// ignores it.
#include "sim/usb/bus.h"
#include "sim/usb/firmware.h"
#include "sim/usb/outside.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace simusb::detail {

// A new sensor of a listed kind: family-1 ROM firmware of the version given, provisioned and without
// an owner. A 4.40 or 4.60 sensor of variant 5 is secured by certificates (the variant also in its
// version record's variant byte, capability bit 0x10); another 4.40 or 4.60 sensor has no secure
// variant (byte 1: a byte 0 asks the host to wait for the variant); older firmware has no variant byte.
std::vector<uint8_t> newSensorVersion(const std::string& serial, uint8_t variant, uint8_t major, uint8_t minor) {
    const bool certificates = variant == 5;
    const bool variantByte = major == 4 && (minor == 40 || minor == 60);
    std::vector<uint8_t> v(36, 0);
    v[0] = 1;
    v[4] = 17;
    v[8] = major;
    v[9] = minor;
    v[10] = 1;
    v[11] = 4;
    v[13] = 1;
    v[14] = 0x80;
    for (size_t i = 0; i < 6 && i < serial.size(); ++i) v[16 + i] = uint8_t(serial[serial.size() - 1 - i]);
    if (variantByte) {
        v[22] = certificates ? 5 : 1;
        v[23] = certificates ? 0x10 : 0;
    }
    return v;
}

// The default sensor: the one a user pairs with a bare "setowner -doinit", firmware 4.40 secured by
// certificates.
std::vector<uint8_t> defaultVersion(const std::string& serial) { return newSensorVersion(serial, 5, 4, 40); }

}  // namespace simusb::detail

namespace simusb {

bool listDefaultSensor(const std::string& directory) {
    const std::string listPath = directory + "/sensors";
    std::ifstream existing(listPath);
    std::string line;
    while (existing && std::getline(existing, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        if (line.find_first_not_of(" \t\r") != std::string::npos) return false;
    }
    SensorSpec identity;
    identity.variant = 5;
    // Its version is stored before anything plugs it: the bus reads it at arrival.
    Firmware firmware(identity.serial, identity.productId, identity.variant);
    if (!firmware.load(directory)) {
        firmware.stored("version") = detail::defaultVersion(identity.serial);
        if (!firmware.save(directory)) return false;
    }
    std::ofstream out(listPath, std::ios::app);
    char product[8];
    std::snprintf(product, sizeof product, "%04x", identity.productId);
    out << "# serial, product id (hex), variant, bus\n"
        << identity.serial << ' ' << product << ' ' << int(identity.variant) << ' ' << identity.bus << '\n';
    return static_cast<bool>(out);
}

}  // namespace simusb

namespace simusb::detail {

void configureFromEnvironment() {
#ifdef TOV_SIM_USB_PRELOAD
    const char* directory = std::getenv("TOV_SIM_USB_STATE");
    struct stat folder {};
    if (directory != nullptr && *directory != '\0') {
        // Made here, a mistyped folder held a fresh unpaired sensor, and one that could not be made
        // none: the program waited for a sensor that would never come.
        if (::stat(directory, &folder) != 0 || !S_ISDIR(folder.st_mode)) {
            std::fprintf(stderr,
                         "virtual sensor: the state folder \"%s\" (TOV_SIM_USB_STATE) does not exist: no sensor "
                         "is plugged\n",
                         directory);
            return;
        }
    } else {
        directory = "/tmp/tov-sim-usb";
        ::mkdir(directory, 0777);
    }
    setStateDirectory(directory);
    listDefaultSensor(directory);
    const std::string listPath = std::string(directory) + "/sensors";
    std::ifstream list(listPath);
    std::string line;
    while (list && std::getline(list, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        SensorSpec identity;
        if (!(fields >> identity.serial)) continue;
        std::string product;
        int variant = 0, busNumber = 1;
        if (fields >> product) identity.productId = uint16_t(std::strtoul(product.c_str(), nullptr, 16));
        if (fields >> variant) identity.variant = uint8_t(variant & 0x0F);
        if (fields >> busNumber) identity.bus = busNumber;
        // Its version is stored before it is plugged: the bus reads it at arrival.
        std::string version;
        unsigned major = 4, minor = 40;
        if (fields >> version && std::sscanf(version.c_str(), "%u.%u", &major, &minor) != 2) {
            std::fprintf(stderr, "virtual sensor: %s/sensors: firmware \"%s\" of %s is not major.minor\n", directory,
                         version.c_str(), identity.serial.c_str());
            major = 0;
        }
        Firmware firmware(identity.serial, identity.productId, identity.variant);
        const bool stored = firmware.load(directory) && !firmware.stored("version").empty();
        if (!stored && major != 0 && (!version.empty() || identity.variant == 5)) {
            firmware.stored("version") =
                newSensorVersion(identity.serial, identity.variant, uint8_t(major), uint8_t(minor));
            firmware.save(directory);
        }
        plug(identity);
    }
#endif
}

}  // namespace simusb::detail
