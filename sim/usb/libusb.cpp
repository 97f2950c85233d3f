// Virtual sensor: the libusb-0.1 functions over the emulated bus, with the real usb.h types.
#include "sim/usb/bus.h"

#include <usb.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

using simusb::ReadFault;
using simusb::ReadStep;
using simusb::WriteFault;
using namespace simusb::detail;

// libusb-0.1 leaves this type opaque, so it is defined here. The shared_ptr keeps the Sensor alive
// for as long as the handle exists, even after the sensor is unplugged. The generation is fixed at
// open, so once the sensor re-enumerates, live() treats the handle as stale.
struct usb_dev_handle {
    std::shared_ptr<Sensor> sensor;  // null for a root hub
    uint32_t generation = 0;
    struct usb_device* device = nullptr;
    int configuration = 0;
};

// The bus list the stack walks. In the code here, only usb_find_busses appends to it, and nothing
// removes from it.
struct usb_bus* usb_busses = nullptr;

namespace {

constexpr uint16_t kRootHubVendor = 0x1D6B;
constexpr uint16_t kRootHubProduct = 0x0002;
constexpr int kRootHubDevnum = 1;
// A request goes out on endpoint 1. Its reply comes back on 0x81, and fingerprint transfers come
// back on 0x82.
constexpr uint8_t kRequestOut = 0x01;
constexpr uint8_t kReplyIn = 0x81;
constexpr uint8_t kFingerprintIn = 0x82;
// The sensor's configuration descriptor is 9 + 9 + 3 × 7 = 39 bytes long. usb_get_descriptor
// overwrites the length with what it actually builds, which is 18 for the hub.
constexpr size_t kConfigTotalLength = 9 + 9 + 3 * 7;

// What libusb shows of one device: the usb_device the stack walks, with the descriptors it
// points at. `dev` comes first so the pointer handed out converts back.
struct ViewDevice {
    struct usb_device dev;
    usb_config_descriptor config;
    usb_interface interface;
    usb_interface_descriptor altsetting;
    usb_endpoint_descriptor endpoints[3];
    simusb::SensorId sensor;  // 0 for the root hub
    // The sensor's generation at enumeration. usb_find_devices and usb_open compare it with the
    // sensor's current one, and a mismatch means the device has re-enumerated since this view was
    // made.
    uint32_t generation;
};

// `bus` comes first so that a usb_bus pointer from the list converts back through viewBus.
// `number` is also written into dirname and location.
struct ViewBus {
    usb_bus bus;
    int number;
};

// Per thread, as errno is: transfers fail on several threads at once.
thread_local const char* gLastError = "no error";

// Records the message for usb_strerror and sets errno. It returns the negated code, e.g. -ENODEV,
// as libusb-0.1 reports errors.
int fail(int error, const char* what) {
    gLastError = what;
    errno = error;
    return -error;
}

// These casts hold only for pointers this file produced from a ViewBus or ViewDevice, since each
// object's first member is the libusb struct.
ViewBus* viewBus(usb_bus* b) { return reinterpret_cast<ViewBus*>(b); }
ViewDevice* viewDevice(struct usb_device* d) { return reinterpret_cast<ViewDevice*>(d); }

// The subclass byte puts TOV_USB_SUBCLASS_HIGH in the high nibble and only the low nibble of the
// variant in the low one. The serial string index 3 is advertised only when the sensor has a
// serial; stringFor answers indexes 1 to 3.
void fillDescriptor(usb_device_descriptor& d, uint16_t vendor, uint16_t product, uint8_t variant, bool hasSerial,
                    bool hub) {
    d.bLength = USB_DT_DEVICE_SIZE;
    d.bDescriptorType = USB_DT_DEVICE;
    d.bcdUSB = 0x0200;
    d.bDeviceClass = hub ? USB_CLASS_HUB : USB_CLASS_VENDOR_SPEC;
    d.bDeviceSubClass = hub ? 0 : uint8_t((TOV_USB_SUBCLASS_HIGH << 4) | (variant & 0x0F));
    d.bDeviceProtocol = 0;
    d.bMaxPacketSize0 = 64;
    d.idVendor = vendor;
    d.idProduct = product;
    d.bcdDevice = 0x0100;
    d.iManufacturer = 1;
    d.iProduct = 2;
    d.iSerialNumber = hasSerial ? 3 : 0;
    d.bNumConfigurations = 1;
}

// Each view is heap-allocated here and deleted by usb_find_devices once its sensor is gone. The
// filename is the device number zero-padded to three digits, so devnum 5 gives "005". The hub gets
// device number 1 and advertises no endpoints.
ViewDevice* makeViewDevice(usb_bus* owner, const Sensor* sensor) {
    auto* v = new ViewDevice{};
    const bool hub = sensor == nullptr;
    const int devnum = hub ? kRootHubDevnum : sensor->devnum;
    std::snprintf(v->dev.filename, sizeof v->dev.filename, "%03d", devnum);
    v->dev.bus = owner;
    v->dev.devnum = uint8_t(devnum);
    if (hub) {
        fillDescriptor(v->dev.descriptor, kRootHubVendor, kRootHubProduct, 0, false, true);
    } else {
        fillDescriptor(v->dev.descriptor, sensor->identity.vendorId, sensor->identity.productId, sensor->identity.variant,
                       !sensor->identity.serial.empty(), false);
    }
    // usb_get_descriptor lists the endpoints in this array order, and all three are bulk endpoints
    // with 64-byte packets.
    const uint8_t addresses[3] = {kRequestOut, kReplyIn, kFingerprintIn};
    for (int i = 0; i < 3; ++i) {
        usb_endpoint_descriptor& e = v->endpoints[i];
        e.bLength = USB_DT_ENDPOINT_SIZE;
        e.bDescriptorType = USB_DT_ENDPOINT;
        e.bEndpointAddress = addresses[i];
        e.bmAttributes = USB_ENDPOINT_TYPE_BULK;
        e.wMaxPacketSize = 64;
    }
    v->altsetting.bLength = USB_DT_INTERFACE_SIZE;
    v->altsetting.bDescriptorType = USB_DT_INTERFACE;
    v->altsetting.bNumEndpoints = hub ? 0 : 3;
    v->altsetting.bInterfaceClass = hub ? USB_CLASS_HUB : USB_CLASS_VENDOR_SPEC;
    v->altsetting.endpoint = hub ? nullptr : v->endpoints;
    v->interface.altsetting = &v->altsetting;
    v->interface.num_altsetting = 1;
    v->config.bLength = USB_DT_CONFIG_SIZE;
    v->config.bDescriptorType = USB_DT_CONFIG;
    v->config.wTotalLength = uint16_t(kConfigTotalLength);
    v->config.bNumInterfaces = 1;
    v->config.bConfigurationValue = 1;
    v->config.bmAttributes = 0x80;
    v->config.MaxPower = 50;
    v->config.interface = &v->interface;
    v->dev.config = &v->config;
    // Records the sensor's id and generation as they are now, so that later enumeration and
    // opening can detect that the sensor has since gone or restarted.
    v->sensor = hub ? 0 : sensor->id;
    v->generation = hub ? 0 : sensor->generation;
    return v;
}

// Walks to the tail on every append, so list order is enumeration order. The node's own links are
// cleared first, so a stale next or prev never leaks into the list.
template <typename T>
void appendTail(T*& head, T* node) {
    node->next = nullptr;
    node->prev = nullptr;
    if (head == nullptr) {
        head = node;
        return;
    }
    T* tail = head;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = node;
    node->prev = tail;
}

// Moves the head when the node is first in the list. The node keeps its own links, so
// usb_find_devices saves `next` before unlinking.
template <typename T>
void unlink(T*& head, T* node) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        head = node->next;
    }
    if (node->next != nullptr) node->next->prev = node->prev;
}

// The sensor behind a handle while the handle is current, else null.
Sensor* live(usb_dev_handle* handle) {
    if (handle == nullptr || !handle->sensor) return nullptr;
    Sensor* s = handle->sensor.get();
    return s->plugged && s->generation == handle->generation ? s : nullptr;
}

Clock::time_point deadlineFor(int timeout) {
    // libusb-0.1 takes 0 (or less) as no limit.
    return timeout <= 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout);
}

// Blocks while the endpoint is stalled; false when the handle went stale meanwhile.
bool waitWhileStalled(std::unique_lock<std::mutex>& lock, usb_dev_handle* handle, uint8_t endpoint) {
    Sensor* s = live(handle);
    while (s != nullptr && s->stalled.count(endpoint) != 0) {
        bus().changed.wait(lock);
        s = live(handle);
    }
    return s != nullptr;
}

// Waits out a transfer's time-out; an unplug or reset ends it early with -ENODEV.
int waitTimeout(std::unique_lock<std::mutex>& lock, usb_dev_handle* handle, int timeout) {
    const auto deadline = deadlineFor(timeout);
    while (live(handle) != nullptr) {
        if (bus().changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            return fail(ETIMEDOUT, "transfer timed out");
        }
    }
    return fail(ENODEV, "no such device");
}

// The status goes first, two bytes little-endian, so 0x0405 becomes 05 04 ahead of the payload. A
// `whole` reply is sent as its payload alone.
std::vector<uint8_t> encodeReply(const simusb::Reply& reply) {
    std::vector<uint8_t> bytes;
    if (!reply.whole) {
        bytes.push_back(uint8_t(reply.status));
        bytes.push_back(uint8_t(reply.status >> 8));
    }
    bytes.insert(bytes.end(), reply.payload.begin(), reply.payload.end());
    return bytes;
}

// Every request is logged raw. A test hook registered for the code answers in place of the
// firmware. Whatever happens afterwards, the whole size is returned, as for a completed write.
int runCommand(Sensor& s, const char* bytes, int size) {
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes);
    std::vector<uint8_t> request(begin, begin + size);
    s.log.push_back(request);
    simusb::Reply reply;
    // An empty request has no code to look up, so it goes to the firmware, which answers
    // kStatusShortCommand.
    auto hook = request.empty() ? bus().hooks.end() : bus().hooks.find(request[0]);
    if (hook != bus().hooks.end()) {
        reply = hook->second(request);
    } else {
        reply = s.firmware.handle(request);
    }
    afterCommand(s);
    if (s.firmware.powerLost()) {
        // The power failed in the middle of the request: no answer, and the sensor comes back.
        resetSensor(s);
        return size;
    }
    // The reset request is taken before the drop check so it never carries over to a later
    // command.
    const bool resetting = s.firmware.takeResetRequest();
    // A dropped reply is never queued. If the dropped command asked for a reset, the reset happens
    // at once, because no reply read will ever trigger it.
    if (s.dropCount > 0) {
        --s.dropCount;
        if (resetting) {
            s.firmware.markCommandedReset();
            resetSensor(s);
            return size;
        }
    } else {
        // The reset waits until readReply has handed out the last queued answer.
        s.resetAfterReply = s.resetAfterReply || resetting;
        // A reply with a 20 ms delay, plus a scripted extra 100 ms while delayCount lasts, becomes
        // ready 120 ms from now.
        auto ready = Clock::now() + std::chrono::milliseconds(reply.delayMs);
        if (s.delayCount > 0) {
            --s.delayCount;
            ready += std::chrono::milliseconds(s.delayMs);
        }
        s.replies.push_back({encodeReply(reply), ready});
    }
    if (!s.firmware.fingerprintTransfers().empty() || !s.replies.empty()) bus().changed.notify_all();
    return size;
}

// `size` is the caller's buffer and `cap` is the limit a Short step may impose. Only when
// truncating may a reply larger than `size` be cut instead of failing with -EOVERFLOW.
int readReply(std::unique_lock<std::mutex>& lock, usb_dev_handle* handle, char* out, int size, size_t cap,
              bool truncating, int timeout) {
    const auto deadline = deadlineFor(timeout);
    for (;;) {
        Sensor* s = live(handle);
        if (s == nullptr) return fail(ENODEV, "no such device");
        auto wakeAt = deadline;
        if (!s->replies.empty()) {
            const PendingReply& front = s->replies.front();
            // A reply ready by the deadline is read even when this thread got the bus back late
            // (another thread's slow command held it), as the wire would have delivered it.
            if (front.readyAt <= Clock::now() && front.readyAt <= deadline) {
                std::vector<uint8_t> bytes = std::move(s->replies.front().bytes);
                s->replies.pop_front();
                if (!truncating && bytes.size() > size_t(size)) return fail(EOVERFLOW, "reply larger than the read");
                const size_t n = std::min(cap, bytes.size());
                if (n != 0) std::memcpy(out, bytes.data(), n);  // an empty reply has no data pointer
                if (s->resetAfterReply && s->replies.empty()) {
                    // The reset command's answer is out: the sensor restarts and re-enumerates.
                    s->resetAfterReply = false;
                    s->firmware.markCommandedReset();
                    resetSensor(*s);
                }
                return int(n);
            }
            // The wait ends at whichever comes first, the deadline or the front reply's ready
            // time, so a delayed reply is picked up without anyone calling notify.
            wakeAt = std::min(wakeAt, front.readyAt);
        }
        if (Clock::now() >= deadline) return fail(ETIMEDOUT, "transfer timed out");
        bus().changed.wait_until(lock, wakeAt);
    }
}

// One transfer can span several reads, and the sensor's fingerprintOffset marks how far into the
// front transfer has been read. For example, a 300-byte transfer read with a 256-byte cap returns
// 256 bytes and then 44, and it is popped when the offset reaches 300.
int readFingerprint(std::unique_lock<std::mutex>& lock, usb_dev_handle* handle, char* out, size_t cap,
                    int timeout) {
    const auto deadline = deadlineFor(timeout);
    for (;;) {
        Sensor* s = live(handle);
        if (s == nullptr) return fail(ENODEV, "no such device");
        auto& transfers = s->firmware.fingerprintTransfers();
        if (!transfers.empty()) {
            const std::vector<uint8_t>& front = transfers.front();
            const size_t n = std::min(cap, front.size() - s->fingerprintOffset);
            if (n != 0) std::memcpy(out, front.data() + s->fingerprintOffset, n);
            s->fingerprintOffset += n;
            if (s->fingerprintOffset == front.size()) {
                transfers.pop_front();
                s->fingerprintOffset = 0;
            }
            return int(n);
        }
        // Data that came while this thread waited for the bus is read, however late it got it back.
        if (Clock::now() >= deadline) return fail(ETIMEDOUT, "transfer timed out");
        bus().changed.wait_until(lock, deadline);
    }
}

// A zero length means the string does not exist. That is the case for every index on the hub, and
// for index 3 when the serial is empty; both callers turn it into -EPIPE.
size_t stringFor(const Sensor* s, int index, std::string& text) {
    if (s == nullptr) return 0;
    switch (index) {
        case 1: text = "Tovantic"; break;
        case 2: text = "Swipe fingerprint sensor"; break;
        case 3: text = s->identity.serial; break;
        default: return 0;
    }
    return text.size();
}

}  // namespace

namespace {
// The checks run in a fixed order: the handle must be live, then the endpoint valid, then the
// buffer valid, then any stall must clear, and only then is a scripted read step applied.
int bulkRead(std::unique_lock<std::mutex>& lock, usb_dev_handle* handle, uint8_t address, char* bytes, int size,
             int timeout) {
    if (live(handle) == nullptr) return fail(ENODEV, "no such device");
    if (address != kReplyIn && address != kFingerprintIn) return fail(EINVAL, "no such endpoint");
    if (size < 0 || (bytes == nullptr && size > 0)) return fail(EINVAL, "bad buffer");
    if (!waitWhileStalled(lock, handle, address)) return fail(ENODEV, "no such device");
    Sensor* s = live(handle);
    size_t cap = size_t(size);
    bool truncating = false;
    // Only a non-Pass step at the front is consumed here. A Pass step stays in place and counts
    // down below, by the bytes actually returned.
    auto& steps = s->readSteps[address];
    if (!steps.empty() && steps.front().kind != ReadFault::Pass) {
        const ReadStep step = steps.front();
        steps.pop_front();
        switch (step.kind) {
            case ReadFault::Pass: break;
            // Returns zero bytes and leaves any queued reply or fingerprint data for the next
            // read.
            case ReadFault::Empty: return 0;
            case ReadFault::Error: return fail(EIO, "read failed");
            case ReadFault::Timeout: return waitTimeout(lock, handle, timeout);
            case ReadFault::Short:
                // Setting truncating lets readReply copy the first bytes of a larger reply instead
                // of failing with -EOVERFLOW.
                cap = std::min(cap, size_t(step.bytes));
                truncating = true;
                break;
        }
    }
    const int result = address == kReplyIn ? readReply(lock, handle, bytes, size, cap, truncating, timeout)
                                           : readFingerprint(lock, handle, bytes, cap, timeout);
    // The read may have waited with the bus unlocked: the sensor or its script may have changed. A
    // pass-through step counts the bytes of every read that returns while it leads, also of one that
    // was waiting already when the step was scripted.
    Sensor* after = result > 0 ? live(handle) : nullptr;
    if (after != nullptr) {
        auto& left = after->readSteps[address];
        if (!left.empty() && left.front().kind == ReadFault::Pass) {
            // For example, a Pass step of 100 bytes followed by a 64-byte read leaves 36; the next
            // 64-byte read removes the step.
            if (left.front().bytes <= uint32_t(result)) left.pop_front();
            else left.front().bytes -= uint32_t(result);
        }
    }
    return result;
}
}  // namespace

extern "C" {

// Reads the environment configuration once per process, however many times usb_init is called.
void usb_init(void) {
    static std::once_flag once;
    std::call_once(once, [] { configureFromEnvironment(); });
}

void usb_set_debug(int) {}

// Returns the message of the last fail() on the calling thread.
char* usb_strerror(void) { return const_cast<char*>(gLastError); }

// Bus 1 is always present, even with no sensor attached. The call returns only the number of buses
// newly added: with sensors on buses 1 and 3, the first call returns 2 and a repeat returns 0.
int usb_find_busses(void) {
    std::lock_guard lock(bus().mutex);
    std::set<int> wanted = {1};
    for (auto& [id, sensor] : bus().sensors) wanted.insert(sensor->identity.bus);
    for (usb_bus* b = usb_busses; b != nullptr; b = b->next) wanted.erase(viewBus(b)->number);
    for (int number : wanted) {
        auto* vb = new ViewBus{};
        vb->number = number;
        std::snprintf(vb->bus.dirname, sizeof vb->bus.dirname, "%03d", number);
        vb->bus.location = uint32_t(number);
        appendTail(usb_busses, &vb->bus);
    }
    return int(wanted.size());
}

// Each bus goes through three passes. First, views whose sensor is gone or re-enumerated are
// dropped. Second, a root hub is added if the bus has none. Third, each sensor on the bus that has
// no view for its current generation gets one. A sensor on a bus that usb_find_busses has not yet
// listed stays invisible.
int usb_find_devices(void) {
    std::lock_guard lock(bus().mutex);
    int changes = 0;
    for (usb_bus* b = usb_busses; b != nullptr; b = b->next) {
        const int number = viewBus(b)->number;
        bool hasHub = false;
        for (struct usb_device* d = b->devices; d != nullptr;) {
            struct usb_device* next = d->next;
            ViewDevice* v = viewDevice(d);
            bool present = v->sensor == 0;
            if (v->sensor != 0) {
                auto it = bus().sensors.find(v->sensor);
                present = it != bus().sensors.end() && it->second->generation == v->generation;
            }
            hasHub = hasHub || v->sensor == 0;
            if (!present) {
                unlink(b->devices, d);
                delete v;
                ++changes;
            }
            d = next;
        }
        if (!hasHub) {
            ViewDevice* hub = makeViewDevice(b, nullptr);
            appendTail(b->devices, &hub->dev);
            // root_dev is set only when the hub view is created, which is also the only time
            // hasHub is false.
            b->root_dev = &hub->dev;
            ++changes;
        }
        for (auto& [id, sensor] : bus().sensors) {
            if (sensor->identity.bus != number) continue;
            bool listed = false;
            for (struct usb_device* d = b->devices; d != nullptr; d = d->next) {
                ViewDevice* v = viewDevice(d);
                listed = listed || (v->sensor == id && v->generation == sensor->generation);
            }
            if (!listed) {
                appendTail(b->devices, &makeViewDevice(b, sensor.get())->dev);
                ++changes;
            }
        }
    }
    return changes;
}

struct usb_bus* usb_get_busses(void) { return usb_busses; }

// A hub view opens with a null sensor. A view whose sensor is gone or has a newer generation fails
// with -ENODEV, so a stale listing cannot reach the re-enumerated sensor.
usb_dev_handle* usb_open(struct usb_device* dev) {
    if (dev == nullptr) {
        fail(EINVAL, "no device");
        return nullptr;
    }
    std::lock_guard lock(bus().mutex);
    ViewDevice* v = viewDevice(dev);
    auto* handle = new usb_dev_handle;
    handle->device = dev;
    if (v->sensor != 0) {
        auto it = bus().sensors.find(v->sensor);
        if (it == bus().sensors.end() || it->second->generation != v->generation) {
            delete handle;
            fail(ENODEV, "no such device");
            return nullptr;
        }
        handle->sensor = it->second;
        handle->generation = v->generation;
    }
    ++bus().openHandles;
    return handle;
}

// Closing does not check live(), so a handle whose sensor has gone still closes and releases its
// sensor reference.
int usb_close(usb_dev_handle* handle) {
    if (handle == nullptr) return fail(EINVAL, "no handle");
    std::lock_guard lock(bus().mutex);
    --bus().openHandles;
    delete handle;
    return 0;
}

struct usb_device* usb_device(usb_dev_handle* handle) { return handle == nullptr ? nullptr : handle->device; }

// Only configuration 1 exists, matching bConfigurationValue in the view's descriptor.
int usb_set_configuration(usb_dev_handle* handle, int configuration) {
    std::lock_guard lock(bus().mutex);
    if (live(handle) == nullptr) return fail(ENODEV, "no such device");
    if (configuration != 1) return fail(EINVAL, "no such configuration");
    handle->configuration = configuration;
    return 0;
}

int usb_claim_interface(usb_dev_handle* handle, int interface) {
    std::lock_guard lock(bus().mutex);
    if (live(handle) == nullptr) return fail(ENODEV, "no such device");
    if (interface != 0) return fail(EINVAL, "no such interface");
    return 0;
}

int usb_release_interface(usb_dev_handle* handle, int interface) {
    std::lock_guard lock(bus().mutex);
    if (live(handle) == nullptr) return fail(ENODEV, "no such device");
    return interface == 0 ? 0 : fail(EINVAL, "no such interface");
}

int usb_set_altinterface(usb_dev_handle* handle, int alternate) {
    std::lock_guard lock(bus().mutex);
    if (live(handle) == nullptr) return fail(ENODEV, "no such device");
    return alternate == 0 ? 0 : fail(EINVAL, "no such alternate setting");
}

int usb_reset(usb_dev_handle* handle) {
    std::lock_guard lock(bus().mutex);
    Sensor* s = live(handle);
    if (s == nullptr) return fail(ENODEV, "no such device");
    resetSensor(*s);
    return 0;
}

// This only checks that the sensor is present. The stalled set is not touched, and neither is it
// by usb_clear_halt.
int usb_resetep(usb_dev_handle* handle, unsigned int) {
    std::lock_guard lock(bus().mutex);
    return live(handle) == nullptr ? fail(ENODEV, "no such device") : 0;
}

int usb_clear_halt(usb_dev_handle* handle, unsigned int) {
    std::lock_guard lock(bus().mutex);
    return live(handle) == nullptr ? fail(ENODEV, "no such device") : 0;
}

// Hub handles have no sensor, so they pass the presence checks. Reads held by holdDescriptorReads
// are counted while they wait, and the handle is checked again once they are released.
int usb_get_descriptor(usb_dev_handle* handle, unsigned char type, unsigned char index, void* buf, int size) {
    std::unique_lock lock(bus().mutex);
    if (handle == nullptr || (handle->sensor && live(handle) == nullptr)) return fail(ENODEV, "no such device");
    if (buf == nullptr || size < 0) return fail(EINVAL, "bad buffer");
    // A sensor slow to answer (holdDescriptorReads): the read waits, counted, until it is let go.
    for (Sensor* s = live(handle); s != nullptr && s->descriptorsHeld; s = live(handle)) {
        ++s->descriptorReadsWaiting;
        bus().changed.wait(lock);
        --s->descriptorReadsWaiting;
    }
    if (handle->sensor && live(handle) == nullptr) return fail(ENODEV, "no such device");
    uint8_t bytes[64] = {};
    size_t length = 0;
    const usb_device_descriptor& d = handle->device->descriptor;
    // The device descriptor is copied raw; on a little-endian host its multi-byte fields are
    // already in wire order.
    if (type == USB_DT_DEVICE && index == 0) {
        static_assert(sizeof(usb_device_descriptor) == USB_DT_DEVICE_SIZE);
        std::memcpy(bytes, &d, USB_DT_DEVICE_SIZE);  // little-endian host: already wire order
        length = USB_DT_DEVICE_SIZE;
    } else if (type == USB_DT_CONFIG && index == 0) {
        const ViewDevice* v = viewDevice(handle->device);
        const uint8_t config[9] = {USB_DT_CONFIG_SIZE, USB_DT_CONFIG, uint8_t(kConfigTotalLength), 0, 1, 1, 0, 0x80, 50};
        std::memcpy(bytes, config, 9);
        const uint8_t interface[9] = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, v->altsetting.bNumEndpoints,
                                      v->altsetting.bInterfaceClass, 0, 0, 0};
        std::memcpy(bytes + 9, interface, 9);
        length = 18;
        for (int i = 0; i < v->altsetting.bNumEndpoints; ++i) {
            const uint8_t ep[7] = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, v->endpoints[i].bEndpointAddress,
                                   USB_ENDPOINT_TYPE_BULK, 64, 0, 0};
            std::memcpy(bytes + length, ep, 7);
            length += 7;
        }
        // The total length is patched to what was actually built: 18 + 3 × 7 = 39 for a sensor and
        // 18 for the hub. The high byte stays 0.
        bytes[2] = uint8_t(length);
    } else {
        return fail(EPIPE, "no such descriptor");
    }
    // A short buffer gets the leading bytes, and the copied count is returned.
    const size_t n = std::min(length, size_t(size));
    std::memcpy(buf, bytes, n);
    return int(n);
}

int usb_get_descriptor_by_endpoint(usb_dev_handle* handle, int, unsigned char type, unsigned char index, void* buf,
                                   int size) {
    return usb_get_descriptor(handle, type, index, buf, size);
}

// The text is cut to buflen − 1 characters and NUL-terminated, so a 10-character string in a
// 4-byte buffer gives 3 characters and returns 3.
int usb_get_string_simple(usb_dev_handle* handle, int index, char* buf, size_t buflen) {
    std::lock_guard lock(bus().mutex);
    Sensor* s = live(handle);
    if (handle == nullptr || (handle->sensor && s == nullptr)) return fail(ENODEV, "no such device");
    if (buf == nullptr || buflen == 0) return fail(EINVAL, "bad buffer");
    std::string text;
    if (stringFor(s, index, text) == 0) return fail(EPIPE, "no such string");
    const size_t n = std::min(text.size(), buflen - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return int(n);
}

// Each character is widened by a zero high byte, and bLength is 2 + 2n, so 8 characters give 18
// bytes. The copy is cut at buflen with no terminator.
int usb_get_string(usb_dev_handle* handle, int index, int, char* buf, size_t buflen) {
    // UTF-16LE string descriptor, as the device would send it.
    std::lock_guard lock(bus().mutex);
    Sensor* s = live(handle);
    if (handle == nullptr || (handle->sensor && s == nullptr)) return fail(ENODEV, "no such device");
    if (buf == nullptr) return fail(EINVAL, "bad buffer");
    std::string text;
    if (stringFor(s, index, text) == 0) return fail(EPIPE, "no such string");
    std::vector<uint8_t> d = {uint8_t(2 + 2 * text.size()), USB_DT_STRING};
    for (char c : text) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    const size_t n = std::min(d.size(), buflen);
    std::memcpy(buf, d.data(), n);
    return int(n);
}

// The direction bit is masked off, so both 1 and 0x81 reach the request endpoint. Each write
// consumes one scripted fault. Partial reports half the size without running the command, so 9
// bytes reports 4.
int usb_bulk_write(usb_dev_handle* handle, int ep, const char* bytes, int size, int timeout) {
    std::unique_lock lock(bus().mutex);
    if (live(handle) == nullptr) return fail(ENODEV, "no such device");
    if ((ep & 0x7F) != kRequestOut) return fail(EINVAL, "no such endpoint");
    if (size < 0 || (bytes == nullptr && size > 0)) return fail(EINVAL, "bad buffer");
    if (!waitWhileStalled(lock, handle, kRequestOut)) return fail(ENODEV, "no such device");
    Sensor* s = live(handle);
    if (!s->writeFaults.empty()) {
        const WriteFault fault = s->writeFaults.front();
        s->writeFaults.pop_front();
        switch (fault) {
            case WriteFault::Timeout: return waitTimeout(lock, handle, timeout);
            case WriteFault::Error: return fail(EIO, "write failed");
            case WriteFault::Partial: return size / 2;
        }
    }
    return runCommand(*s, bytes, size);
}


// Forcing the IN bit makes ep 2 and 0x82 the same endpoint. The sensor reference is taken before
// the read, so the waiting count and the read log stay balanced even if the handle goes stale
// mid-wait. Every result is logged, errors included.
int usb_bulk_read(usb_dev_handle* handle, int ep, char* bytes, int size, int timeout) {
    std::unique_lock lock(bus().mutex);
    const uint8_t address = uint8_t(ep | 0x80);
    std::shared_ptr<Sensor> sensor = handle != nullptr ? handle->sensor : nullptr;
    if (sensor) ++sensor->readsWaiting[address];
    const int result = bulkRead(lock, handle, address, bytes, size, timeout);
    if (sensor) {
        --sensor->readsWaiting[address];
        sensor->reads.push_back({address, size, result});
    }
    return result;
}

// The sensor has no interrupt endpoints, so both interrupt calls fail with -EINVAL.
int usb_interrupt_write(usb_dev_handle*, int, const char*, int, int) { return fail(EINVAL, "no interrupt endpoint"); }

int usb_interrupt_read(usb_dev_handle*, int, char*, int, int) { return fail(EINVAL, "no interrupt endpoint"); }

// Control transfers are refused with -EPIPE.
int usb_control_msg(usb_dev_handle*, int, int, int, int, char*, int, int) {
    return fail(EPIPE, "control request not supported");
}

// No kernel driver is ever bound, so both calls answer -ENODATA.
int usb_get_driver_np(usb_dev_handle*, int, char*, unsigned int) { return fail(ENODATA, "no driver bound"); }

int usb_detach_kernel_driver_np(usb_dev_handle*, int) { return fail(ENODATA, "no driver bound"); }

}  // extern "C"
