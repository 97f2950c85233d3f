// Virtual sensor driven from outside the process that runs it: the sensors listed in a state folder's
// "sensors" file are plugged (and, while the folder is watched, plugged and unplugged as the file
// changes), and a file "<serial>.swipe" there naming a synthetic finger is the person at that sensor:
// swiped over it while a capture asks for a swipe, forgotten when none does. A file "<serial>.brownout"
// gives that sensor a brown-out; while a file "<serial>.hold" is there, reads of its descriptors wait.
#include "sim/swipe/synthetic_swipes.h"
#include "sim/usb/outside.h"

#include "sim/usb/bus.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace simusb {
namespace {

// The swipe files are looked at often, as a person swipes soon after the sensor asks; the list less.
constexpr auto kSwipePeriod = std::chrono::milliseconds(10);
constexpr uint32_t kFollowEvery = 4;

struct Listed {
    SensorSpec identity;
    std::string firmware;  // "major.minor" or empty
    int finger = 0;        // 2: a finger rests on it and never swipes (a fault); 0: the person's finger only
};

std::vector<Listed> readList(const std::string& directory) {
    std::vector<Listed> out;
    std::ifstream list(directory + "/sensors");
    std::string line;
    while (list && std::getline(list, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        Listed entry;
        if (!(fields >> entry.identity.serial)) continue;
        std::string product;
        int variant = 0, busNumber = 1;
        if (fields >> product) entry.identity.productId = uint16_t(std::strtoul(product.c_str(), nullptr, 16));
        if (fields >> variant) entry.identity.variant = uint8_t(variant & 0x0F);
        if (fields >> busNumber) entry.identity.bus = busNumber;
        fields >> entry.firmware;
        if (int finger = 0; fields >> finger) entry.finger = finger;
        out.push_back(entry);
    }
    return out;
}

// A sensor that has never run gets the firmware its line names: a family-1 ROM firmware of that
// version without a secure variant, provisioned; with a sixth field 2, a finger that rests on it
// without ever swiping (its captures see a finger and get no lines).
void giveFirmware(SensorId id, const Listed& entry) {
    unsigned major = 0, minor = 0;
    if (entry.firmware.empty() || std::sscanf(entry.firmware.c_str(), "%u.%u", &major, &minor) != 2) return;
    if (!storedState(id, "version").empty()) return;
    std::vector<uint8_t> v(36, 0);
    v[0] = 1;
    v[4] = 17;
    v[8] = uint8_t(major);
    v[9] = uint8_t(minor);
    v[10] = 1;
    v[11] = 4;
    v[13] = 1;
    v[22] = 1;
    // The last six characters, or all of a shorter serial (indexed from six before its end, those
    // were read from before the string's start).
    const std::string& serial = entry.identity.serial;
    const size_t first = serial.size() > 6 ? serial.size() - 6 : 0;
    for (size_t i = first; i < serial.size(); ++i) v[16 + i - first] = uint8_t(serial[i]);
    setStoredState(id, "version", v);
    if (entry.finger != 0) setStoredState(id, "fingerState", {uint8_t(entry.finger), 0});
}

SensorId plugListed(const Listed& entry) {
    const SensorId id = plug(entry.identity);
    if (id == 0) return 0;
    if (entry.firmware.empty() || !storedState(id, "version").empty()) return id;
    // The version is read at arrival: the sensor comes back with it.
    giveFirmware(id, entry);
    unplug(id);
    return plug(entry.identity);
}

std::string stateFile(const std::string& directory, const std::string& serial, const char* suffix) {
    return directory + "/" + serial + suffix;
}

std::string contents(const std::string& path, bool* exists) {
    std::ifstream file(path);
    *exists = static_cast<bool>(file);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// "<finger> [<take>]", two numbers at most and nothing else; false for anything else.
bool parseSwipe(const std::string& text, int* finger, int* take) {
    std::istringstream fields(text);
    long f = -1, t = 0;
    if (!(fields >> f) || f < 0 || f > 1000000) return false;
    if (!(fields >> t)) {
        if (!fields.eof()) return false;
        t = 0;
    } else if (t < 0 || t > 1000000) {
        return false;
    }
    std::string rest;
    if (fields >> rest) return false;
    *finger = int(f);
    *take = int(t);
    return true;
}

// What the file said, for a log line: one line, control characters shown as '?'.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 40)) out.push_back(c == '\n' ? ' ' : std::isprint(static_cast<unsigned char>(c)) ? c : '?');
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

void say(const std::string& serial, const std::string& line) {
    std::printf("virtual sensor %s: %s\n", serial.c_str(), line.c_str());
    std::fflush(stdout);
}

// The serial in the stack's name of a sensor ("usb#Vid_xxxx#Pid_xxxx#<serial>"), upper-cased.
std::string serialOf(const std::string& sensorName) {
    std::string serial = sensorName.substr(sensorName.rfind('#') + 1);
    for (char& c : serial) c = char(std::toupper(static_cast<unsigned char>(c)));
    return serial;
}

struct Watcher {
    std::string directory;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex pluggedLock;
    std::map<std::string, SensorId> plugged;  // by serial: what the list plugged

    std::map<std::string, SensorId> pluggedNow() {
        std::lock_guard hold(pluggedLock);
        return plugged;
    }

    void follow() {
        std::vector<Listed> list = readList(directory);
        std::lock_guard hold(pluggedLock);
        for (const Listed& entry : list) {
            if (plugged.count(entry.identity.serial) == 0) {
                if (SensorId id = plugListed(entry)) plugged[entry.identity.serial] = id;
            }
        }
        for (auto it = plugged.begin(); it != plugged.end();) {
            bool listed = false;
            for (const Listed& entry : list) listed = listed || entry.identity.serial == it->first;
            if (listed) {
                ++it;
                continue;
            }
            unplug(it->second);
            it = plugged.erase(it);
        }
    }

    // The sensors a capture asks a swipe of now, by upper-case serial, each ask with its number:
    // a swipe taken up for one ask is swiped only while that ask still stands.
    std::mutex lock;
    std::map<std::string, uint64_t> asking;
    uint64_t asks = 0;
    std::map<std::string, std::string> refused;  // the file last refused, so it is said once
    std::map<std::string, std::string> seen;     // each file as the last look found it (watcher thread)
    std::set<std::string> presented;             // a finger presented since the last ask ended

    void liftFingerOf(const std::string& serial) {
        for (const auto& [listed, id] : pluggedNow()) {
            std::string upper = listed;
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            if (upper == serial) liftFinger(id);
        }
    }

    // Rendered swipes by finger and take: a person swipes a few fingers again and again.
    std::map<std::pair<int, int>, std::vector<uint8_t>> rendered;

    const std::vector<uint8_t>& render(int finger, int take) {
        auto key = std::make_pair(finger, take);
        auto found = rendered.find(key);
        if (found != rendered.end()) return found->second;
        if (rendered.size() >= 64) rendered.clear();
        return rendered[key] = synthswipe::swipe(finger, take);
    }

    void ask(const std::string& sensorName, bool asked) {
        const std::string serial = serialOf(sensorName);
        std::lock_guard hold(lock);
        const std::string waiting = stateFile(directory, serial, ".waiting");
        if (asked) {
            if (asking.count(serial) != 0) return;
            asking[serial] = ++asks;
            std::ofstream(waiting).flush();
        } else {
            // The person takes away a finger that is still on the sensor (the capture ended before
            // its lines were sent): a later capture asks anew.
            asking.erase(serial);
            if (presented.erase(serial) != 0) liftFingerOf(serial);
            unlink(waiting.c_str());
        }
    }

    // Each sensor's swipe file: swiped over it while a capture asks, else forgotten; refused when it
    // names no finger.
    void takeSwipes() {
        for (const auto& [serial, id] : pluggedNow()) {
            const std::string path = stateFile(directory, serial, ".swipe");
            bool exists = false;
            const std::string text = contents(path, &exists);
            std::string upper = serial;
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            int finger = 0, take = 0;
            if (!exists) {
                std::lock_guard hold(lock);
                refused.erase(upper);
                seen.erase(upper);
                continue;
            }
            // Read twice alike before it counts: a file caught between its making and its writing
            // is empty or cut short. (Taking such a file for one that names no finger, and removing
            // it, lost the swipe its writer then believed taken up.)
            if (auto last = seen.find(upper); last == seen.end() || last->second != text) {
                seen[upper] = text;
                continue;
            }
            seen.erase(upper);
            if (!parseSwipe(text, &finger, &take)) {
                std::lock_guard hold(lock);
                if (auto said = refused.find(upper); said == refused.end() || said->second != text) {
                    say(serial, "refused " + path + ": \"" + shown(text) + "\" names no finger (\"<finger> [<take>]\")");
                    refused[upper] = text;
                }
                continue;
            }
            uint64_t ask = 0;
            {
                std::lock_guard hold(lock);
                refused.erase(upper);
                if (auto a = asking.find(upper); a != asking.end()) ask = a->second;
            }
            // Said before the file goes: a person who sees it gone finds the line already there.
            if (ask == 0) {
                say(serial, "no capture asks for a swipe: finger " + std::to_string(finger) + " of " + path + " forgotten");
                unlink(path.c_str());
                continue;
            }
            const std::vector<uint8_t>& stream = render(finger, take);
            std::lock_guard hold(lock);
            auto a = asking.find(upper);
            if (a == asking.end() || a->second != ask) {
                say(serial, "the capture ended before the swipe: finger " + std::to_string(finger) + " forgotten");
                unlink(path.c_str());
                continue;
            }
            // One swipe an ask: the finger comes to the sensor, which detects it and sends its lines
            // while the capture reads; the file is gone once the finger is on the sensor.
            presentFinger(id, stream);
            presented.insert(upper);
            asking.erase(a);
            unlink(stateFile(directory, serial, ".waiting").c_str());
            unlink(path.c_str());
        }
    }

    // Each sensor's hold file: while it is there, reads of the sensor's descriptors wait (a sensor slow
    // to answer, whatever the reader's time); a read that begins to wait is said once.
    std::map<std::string, bool> holding;   // by serial (watcher thread)
    std::map<std::string, int> heldReads;  // reads found waiting at the last look
    void takeHolds() {
        for (const auto& [serial, id] : pluggedNow()) {
            const std::string path = stateFile(directory, serial, ".hold");
            const bool hold = access(path.c_str(), F_OK) == 0;
            if (hold != holding[serial]) {
                holding[serial] = hold;
                holdDescriptorReads(id, hold);
                say(serial, hold ? "holds the reads of its descriptors while " + path + " is there"
                                 : "answers the reads of its descriptors again");
            }
            const int waiting = descriptorReadsWaiting(id);
            if (waiting > heldReads[serial]) say(serial, "a read of its descriptors waits (" + path + ")");
            heldReads[serial] = waiting;
        }
    }

    // Each sensor's brown-out file: the sensor loses what it keeps until it loses power and stays on
    // the bus (a fault a test makes); the file goes once it happened and was said.
    void takeBrownOuts() {
        for (const auto& [serial, id] : pluggedNow()) {
            const std::string path = stateFile(directory, serial, ".brownout");
            if (access(path.c_str(), F_OK) != 0) continue;
            brownOut(id);
            say(serial, "brown-out: lost what it keeps until it loses power (its secure session with it)");
            unlink(path.c_str());
        }
    }
};
Watcher*& watcher() {
    static Watcher* instance = nullptr;
    return instance;
}

}  // namespace

int plugListedSensors(const std::string& directory) {
    int count = 0;
    for (const Listed& entry : readList(directory)) count += plugListed(entry) != 0 ? 1 : 0;
    return count;
}

void watchStateDirectory(const std::string& directory) {
    if (watcher() != nullptr) return;
    setStateDirectory(directory);
    auto* w = new Watcher;
    w->directory = directory;
    watcher() = w;
    w->follow();
    // What a service that was killed left: no capture asks now.
    for (const auto& [serial, id] : w->pluggedNow()) unlink(stateFile(directory, serial, ".waiting").c_str());
    w->thread = std::thread([w] {
        for (uint32_t pass = 1; !w->stop; ++pass) {
            std::this_thread::sleep_for(kSwipePeriod);
            if (pass % kFollowEvery == 0) w->follow();
            w->takeSwipes();
            w->takeBrownOuts();
            w->takeHolds();
        }
    });
}

void swipeAsked(const std::string& sensorName) {
    if (Watcher* w = watcher()) w->ask(sensorName, true);
}

void swipeNoLongerAsked(const std::string& sensorName) {
    if (Watcher* w = watcher()) w->ask(sensorName, false);
}

void stopWatching() {
    Watcher* w = watcher();
    if (w == nullptr) return;
    w->stop = true;
    w->thread.join();
    for (auto& [serial, id] : w->plugged) {
        unlink(stateFile(w->directory, serial, ".waiting").c_str());
        unplug(id);
    }
    delete w;
    watcher() = nullptr;
}

}  // namespace simusb
