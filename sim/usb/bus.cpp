// Virtual sensor: the control interface over the emulated bus (plug, unplug, reset, faults, log, state).
#include "sim/usb/bus.h"
#include "sim/usb/finger.h"

#include <cstdio>

namespace simusb {
namespace detail {

// Created on first use and never destroyed, so the bus can still be reached from code that runs
// during static destruction.
Bus& bus() {
    static Bus* const instance = new Bus;
    return *instance;
}

// Copies the shared pointers, so each sensor stays alive for the caller even if it is later
// unplugged and erased from the map.
std::vector<std::shared_ptr<Sensor>> pluggedSensors() {
    std::vector<std::shared_ptr<Sensor>> out;
    for (auto& [id, sensor] : bus().sensors) out.push_back(sensor);
    return out;
}

}  // namespace detail

using namespace detail;

namespace {

// Gives null for an id that is not plugged. Every caller shown here holds the bus mutex around the
// lookup.
std::shared_ptr<Sensor> find(SensorId id) {
    auto it = bus().sensors.find(id);
    return it == bus().sensors.end() ? nullptr : it->second;
}

// Device numbers 2-127 per bus (1 is the root hub), handed out in turn and never two at once.
int nextDevnum(int busNumber) {
    // The counter starts at 0 for a new bus number and is moved into 2..127 below.
    Bus& b = bus();
    int& next = b.nextDevnum[busNumber];
    // 126 tries visit each of the numbers 2..127 once. For example, next = 127 hands out 127 and
    // leaves 128, so the following call wraps to 2. When all are taken the result is 0, which plug
    // treats as a full bus.
    for (int tries = 0; tries < 126; ++tries) {
        if (next < 2 || next > 127) next = 2;
        int candidate = next++;
        bool used = false;
        for (auto& [id, sensor] : b.sensors) {
            // Only sensors on the same bus number count, so two buses may share a device number.
            if (sensor->identity.bus == busNumber && sensor->devnum == candidate) used = true;
        }
        if (!used) return candidate;
    }
    return 0;
}

void saveIfChanged(Sensor& sensor) {
    // Writes only when the stored state changed and a state directory is set. A failed write is
    // reported on stderr but does not fail the command that caused it.
    if (sensor.firmware.takeStoredDirty() && !bus().stateDirectory.empty()) {
        if (!sensor.firmware.save(bus().stateDirectory)) {
            std::fprintf(stderr, "virtual sensor: cannot write state of %s to %s\n", sensor.identity.serial.c_str(),
                         bus().stateDirectory.c_str());
        }
    }
}

// The sensor leaves the bus as it was: what was in flight is lost, open handles go stale.
void disconnect(Sensor& sensor) {
    // Bumping the generation is what marks handles opened before the disconnect as stale. The
    // cleared queues drop replies and fingerprint data still in flight.
    ++sensor.generation;
    sensor.replies.clear();
    sensor.fingerprintOffset = 0;
    sensor.resetAfterReply = false;
    sensor.firmware.powerCycle();
}

}  // namespace

namespace detail {
// Used by usb_reset as well as by the control interface.
bool resetSensor(Sensor& sensor) {
    // An unplugged sensor cannot be reset.
    if (!sensor.plugged) return false;
    disconnect(sensor);
    // A new number only once the old one is released, like a hub re-enumerating the port.
    if (!sensor.keepAddressOnReset) {
        // Zeroed first so the scan in nextDevnum does not count the sensor's own old number as
        // taken. The number it gets is still the next one in turn, not necessarily the old one.
        sensor.devnum = 0;
        sensor.devnum = nextDevnum(sensor.identity.bus);
    }
    // Wakes threads waiting on the bus so they see the new generation and device number.
    bus().changed.notify_all();
    return true;
}

// Persists stored state after each command, so a later unplug or crash keeps what the command
// wrote.
void afterCommand(Sensor& sensor) { saveIfChanged(sensor); }
}  // namespace detail

// Returns 0 on failure: a duplicate non-empty serial, a bus outside 1..127, or no free device
// number. nextId advances only on success, so a failed plug uses up no id.
SensorId plug(const SensorSpec& identity) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    if (!identity.serial.empty()) {
        for (auto& [id, sensor] : b.sensors) {
            if (sensor->identity.serial == identity.serial) return 0;
        }
    }
    if (identity.bus < 1 || identity.bus > 127) return 0;
    auto sensor = std::make_shared<Sensor>(b.nextId, identity);
    sensor->devnum = nextDevnum(identity.bus);
    if (sensor->devnum == 0) return 0;
    // Stored state is loaded before the sensor joins the map, so no one sees it without its saved
    // state.
    sensor->firmware.load(b.stateDirectory);
    b.sensors[sensor->id] = sensor;
    ++b.nextId;
    b.changed.notify_all();
    return sensor->id;
}

bool unplug(SensorId id) {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    auto sensor = find(id);
    if (!sensor) return false;
    saveIfChanged(*sensor);
    disconnect(*sensor);
    // Cleared so a later resetSensor through a pointer someone still holds returns false.
    sensor->plugged = false;
    b.sensors.erase(id);
    b.changed.notify_all();
    return true;
}

bool reset(SensorId id) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    return sensor && resetSensor(*sensor);
}

void keepAddressOnReset(SensorId id, bool keep) {
    std::lock_guard lock(bus().mutex);
    if (auto sensor = find(id)) sensor->keepAddressOnReset = keep;
}

bool brownOut(SensorId id) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    if (!sensor) return false;
    // Unlike reset, only the firmware restarts. The generation, queued replies and device number
    // stay, so open handles keep working.
    sensor->firmware.powerCycle();
    bus().changed.notify_all();
    return true;
}

std::string busDirName(SensorId id) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    if (!sensor) return {};
    // Eight bytes hold "%03d" of any bus (1..127) or device number (0..127) plus the terminator.
    char name[8];
    std::snprintf(name, sizeof name, "%03d", sensor->identity.bus);
    return name;
}

std::string deviceFileName(SensorId id) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    if (!sensor) return {};
    char name[8];
    std::snprintf(name, sizeof name, "%03d", sensor->devnum);
    return name;
}

// Besides removing every sensor, this drops the command hooks and the state directory. Each
// sensor's state is saved before the directory is cleared. nextId and the per-bus device counters
// are kept.
void resetAll() {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    for (auto& [id, sensor] : b.sensors) {
        saveIfChanged(*sensor);
        disconnect(*sensor);
        sensor->plugged = false;
    }
    b.sensors.clear();
    b.hooks.clear();
    b.stateDirectory.clear();
    b.changed.notify_all();
}

int openHandleCount() {
    std::lock_guard lock(bus().mutex);
    return bus().openHandles;
}

void delayReplies(SensorId id, uint32_t ms, uint32_t count) {
    std::lock_guard lock(bus().mutex);
    if (auto sensor = find(id)) {
        sensor->delayMs = ms;
        sensor->delayCount = count;
    }
}

void dropReplies(SensorId id, uint32_t count) {
    std::lock_guard lock(bus().mutex);
    if (auto sensor = find(id)) sensor->dropCount = count;
}

void scriptReads(SensorId id, uint8_t endpoint, std::vector<ReadStep> steps) {
    std::lock_guard lock(bus().mutex);
    if (auto sensor = find(id)) {
        // Steps are keyed by the IN address, so passing 0x02 or 0x82 reaches the same queue. New
        // steps go after those already queued.
        auto& queue = sensor->readSteps[uint8_t(endpoint | 0x80)];
        queue.insert(queue.end(), steps.begin(), steps.end());
    }
}

void failWrites(SensorId id, WriteFault fault, uint32_t count) {
    std::lock_guard lock(bus().mutex);
    // Queues count copies of the fault after any already queued.
    if (auto sensor = find(id)) sensor->writeFaults.insert(sensor->writeFaults.end(), count, fault);
}

void cutPowerAfterFlashWrites(SensorId id, uint32_t writes) {
    std::lock_guard lock(bus().mutex);
    if (auto sensor = find(id)) sensor->firmware.cutPowerAfterFlashWrites(writes);
}

void stallEndpoint(SensorId id, uint8_t endpoint, bool stalled) {
    std::lock_guard lock(bus().mutex);
    if (auto sensor = find(id)) {
        if (stalled) {
            sensor->stalled.insert(endpoint);
        } else {
            sensor->stalled.erase(endpoint);
        }
        bus().changed.notify_all();
    }
}

void holdDescriptorReads(SensorId id, bool held) {
    std::lock_guard lock(bus().mutex);
    if (auto sensor = find(id)) {
        sensor->descriptorsHeld = held;
        bus().changed.notify_all();
    }
}

int descriptorReadsWaiting(SensorId id) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    return sensor ? sensor->descriptorReadsWaiting : 0;
}

void pushFingerprintData(SensorId id, std::span<const uint8_t> data) {
    std::lock_guard lock(bus().mutex);
    if (auto sensor = find(id)) {
        sensor->firmware.sendFingerprintData(std::vector<uint8_t>(data.begin(), data.end()));
        bus().changed.notify_all();
    }
}

void presentFinger(SensorId id, std::span<const uint8_t> lines) {
    std::lock_guard lock(bus().mutex);
    if (auto sensor = find(id)) {
        fingerPresented(sensor->firmware, std::vector<uint8_t>(lines.begin(), lines.end()));
        bus().changed.notify_all();
    }
}

void liftFinger(SensorId id) {
    std::lock_guard lock(bus().mutex);
    // Resets the finger to its default state. Unlike presentFinger, no waiters are woken.
    if (auto sensor = find(id)) sensor->firmware.finger() = Firmware::Finger{};
}

bool fingerOn(SensorId id) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    return sensor && sensor->firmware.finger().on;
}

std::vector<std::vector<uint8_t>> commandLog(SensorId id) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    return sensor ? sensor->log : std::vector<std::vector<uint8_t>>{};
}

std::vector<std::vector<uint8_t>> sessionCommandLog(SensorId id) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    return sensor ? sensor->firmware.sessionLog() : std::vector<std::vector<uint8_t>>{};
}

void clearCommandLog(SensorId id) {
    std::lock_guard lock(bus().mutex);
    if (auto sensor = find(id)) {
        sensor->log.clear();
        // Clears both the bus-level log and the firmware's session log.
        sensor->firmware.sessionLog().clear();
    }
}

std::vector<ReadRecord> readLog(SensorId id) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    return sensor ? sensor->reads : std::vector<ReadRecord>{};
}

int readsWaiting(SensorId id, uint8_t endpoint) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    if (!sensor) return 0;
    auto it = sensor->readsWaiting.find(endpoint);
    return it == sensor->readsWaiting.end() ? 0 : it->second;
}

void setCommandHook(uint8_t code, CommandHook hook) {
    std::lock_guard lock(bus().mutex);
    // An empty hook removes the one set for that code.
    if (hook) {
        bus().hooks[code] = std::move(hook);
    } else {
        bus().hooks.erase(code);
    }
}

void setStateDirectory(const std::string& directory) {
    std::lock_guard lock(bus().mutex);
    bus().stateDirectory = directory;
}

std::vector<uint8_t> storedState(SensorId id, const std::string& name) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    return sensor ? sensor->firmware.stored(name) : std::vector<uint8_t>{};
}

std::vector<uint8_t> transientState(SensorId id, const std::string& name) {
    std::lock_guard lock(bus().mutex);
    auto sensor = find(id);
    return sensor ? sensor->firmware.transient(name) : std::vector<uint8_t>{};
}

void setStoredState(SensorId id, const std::string& name, std::vector<uint8_t> value) {
    std::lock_guard lock(bus().mutex);
    if (auto sensor = find(id)) {
        // Marking the change before saving makes saveIfChanged write it at once when a state
        // directory is set.
        sensor->firmware.stored(name) = std::move(value);
        sensor->firmware.storedChanged();
        saveIfChanged(*sensor);
    }
}

}  // namespace simusb
