// Virtual sensor: the modules this stand-in can carry.
#include "sim/usb/sensor_module.h"

#include "sim/swipe/swipe_model.h"
#include "sim/usb/fields.h"

#include <map>
#include <mutex>

namespace simusb {
namespace {

// Flex 14's detector reports a trigger per threshold it is swept through; flex 19's (wake on event
// of type 2) finds its own gain and threshold and reports them with its noise.
constexpr SensorModule kModules[] = {
    {14, 10, 1},
    {19, 19, 2},
};

}  // namespace

const SensorModule& sensorModule(Firmware& fw) {
    const std::vector<uint8_t>& stored = fw.stored("module");
    const uint16_t flexId = stored.size() >= 2 ? getU16(stored, 0) : 14;
    for (const SensorModule& m : kModules) {
        if (m.flexId == flexId) return m;
    }
    return kModules[0];
}

const std::vector<uint32_t>& moduleTimeslotWords(const SensorModule& module) {
    static std::mutex lock;
    static std::map<uint16_t, std::vector<uint32_t>> words;
    std::lock_guard<std::mutex> hold(lock);
    auto found = words.find(module.flexId);
    if (found == words.end()) {
        swipe_model::SwipeConfig config;
        config.flexId = module.flexId;
        found = words.emplace(module.flexId, swipe_model::SwipeModel(swipe_model::GreyImage{}, config).timeslotWords())
                    .first;
    }
    return found->second;
}

}  // namespace simusb
