// The virtual sensor as libusb-0.1 shows it: enumeration, identity, re-enumeration, firmware answers,
// faults and persisted state.
#include "sim/usb/firmware.h"
#include "sim/usb/sim_usb.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>
#include <usb.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

// Pairs a libusb bus with one of its devices; both pointers point into libusb's own lists as the
// last scan left them.
struct Found {
    struct usb_bus* bus = nullptr;
    struct usb_device* device = nullptr;
};

// Sensors of our vendor currently listed by libusb, in bus order.
std::vector<Found> listSensors() {
    std::vector<Found> out;
    // Walks every bus and each device on it, so the result follows libusb's list order and is
    // empty when no bus or no matching device is listed.
    for (struct usb_bus* b = usb_get_busses(); b != nullptr; b = b->next) {
        for (struct usb_device* d = b->devices; d != nullptr; d = d->next) {
            if (d->descriptor.idVendor == TOV_USB_VENDOR_ID) out.push_back({b, d});
        }
    }
    return out;
}

// Buses are found before devices because usb_find_devices only scans the buses the last
// usb_find_busses call listed.
void rescan() {
    usb_find_busses();
    usb_find_devices();
}

// Writes the request to endpoint 1 and reads the reply from 0x81, 500 ms each; the write's count
// is checked non-fatally so the read still runs after a short write.
std::vector<uint8_t> exchange(usb_dev_handle* h, std::vector<uint8_t> request, int room = 64) {
    EXPECT_EQ(usb_bulk_write(h, 1, reinterpret_cast<const char*>(request.data()), int(request.size()), 500),
              int(request.size()));
    std::vector<uint8_t> reply(size_t(room), 0);
    const int got = usb_bulk_read(h, 0x81, reinterpret_cast<char*>(reply.data()), room, 500);
    // A negative result such as -ETIMEDOUT becomes an empty vector, so a failed read and an empty
    // reply compare the same.
    reply.resize(got > 0 ? size_t(got) : 0);
    return reply;
}

class VirtualSensor : public ::testing::Test {
protected:
    // Resets the simulator before libusb scans, so the lists start with no sensor from an earlier
    // test.
    void SetUp() override {
        simusb::resetAll();
        usb_init();
        rescan();
    }
    // The rescan after the reset lets libusb drop the removed devices; the count then checks that
    // every handle the test opened was closed.
    void TearDown() override {
        simusb::resetAll();
        rescan();
        EXPECT_EQ(simusb::openHandleCount(), 0);
    }
};

TEST_F(VirtualSensor, PluggedSensorAppearsAfterTheNextScanWithItsIdentity) {
    simusb::SensorSpec identity;
    identity.serial = "SN-1234";
    identity.productId = 0x0012;
    identity.variant = 5;
    const simusb::SensorId id = simusb::plug(identity);
    ASSERT_NE(id, 0);
    // Plugging alone changes nothing libusb shows; the sensor only appears once usb_find_devices
    // has run.
    EXPECT_TRUE(listSensors().empty()) << "libusb shows a device only after usb_find_devices";
    // usb_find_devices returns the number of changes since the last scan: 1 for the arrival, then
    // 0 when nothing moved.
    EXPECT_EQ(usb_find_devices(), 1);
    EXPECT_EQ(usb_find_devices(), 0) << "no change, no count";

    auto sensors = listSensors();
    ASSERT_EQ(sensors.size(), 1u);
    struct usb_device* d = sensors[0].device;
    EXPECT_STREQ(sensors[0].bus->dirname, "001");
    EXPECT_EQ(d->filename, simusb::deviceFileName(id));
    EXPECT_EQ(d->descriptor.idProduct, 0x0012);
    EXPECT_EQ(d->descriptor.bDeviceSubClass, 0x15);
    ASSERT_EQ(d->descriptor.bNumConfigurations, 1);
    const usb_interface_descriptor& alt = d->config[0].interface[0].altsetting[0];
    ASSERT_EQ(alt.bNumEndpoints, 3);
    EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x01);
    EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x81);
    EXPECT_EQ(alt.endpoint[2].bEndpointAddress, 0x82);

    usb_dev_handle* h = usb_open(d);
    ASSERT_NE(h, nullptr);
    char serial[256];
    // The returned count excludes the terminator: "SN-1234" gives 7.
    EXPECT_EQ(usb_get_string_simple(h, d->descriptor.iSerialNumber, serial, sizeof serial), 7);
    EXPECT_STREQ(serial, "SN-1234");
    uint8_t descriptor[18];
    // A USB device descriptor is 18 bytes; byte 5 is bDeviceSubClass and bytes 8 and 9 are
    // idVendor, low byte first.
    ASSERT_EQ(usb_get_descriptor(h, USB_DT_DEVICE, 0, descriptor, sizeof descriptor), 18);
    EXPECT_EQ(descriptor[5], 0x15);
    EXPECT_EQ(descriptor[8] | (descriptor[9] << 8), TOV_USB_VENDOR_ID);
    // Configuration, interface 0 and alternate setting 0 are each accepted with 0 before the
    // handle is closed.
    EXPECT_EQ(usb_set_configuration(h, d->config[0].bConfigurationValue), 0);
    EXPECT_EQ(usb_claim_interface(h, 0), 0);
    EXPECT_EQ(usb_set_altinterface(h, 0), 0);
    EXPECT_EQ(usb_close(h), 0);

    // While the first sensor is plugged, a second plug with the same serial is refused with id 0.
    EXPECT_EQ(simusb::plug(identity), 0) << "one serial, one sensor";
}

TEST_F(VirtualSensor, SensorWithoutSerialHasNoSerialIndex) {
    simusb::SensorSpec identity;
    identity.serial.clear();
    ASSERT_NE(simusb::plug(identity), 0);
    ASSERT_NE(simusb::plug(identity), 0) << "serial-less sensors may share a bus";
    rescan();
    auto sensors = listSensors();
    ASSERT_EQ(sensors.size(), 2u);
    EXPECT_EQ(sensors[0].device->descriptor.iSerialNumber, 0);
    // Without a serial, the two sensors are still told apart by their device file names.
    EXPECT_STRNE(sensors[0].device->filename, sensors[1].device->filename);
}

TEST_F(VirtualSensor, ResetReEnumeratesUnderNewFileNameWithSameSerial) {
    const simusb::SensorId id = simusb::plug();
    rescan();
    usb_dev_handle* h = usb_open(listSensors().at(0).device);
    ASSERT_NE(h, nullptr);
    const std::string before = simusb::deviceFileName(id);

    EXPECT_EQ(usb_reset(h), 0);
    char c = 0;
    // The handle opened before the reset fails with -ENODEV instead of reaching the re-enumerated
    // device.
    EXPECT_EQ(usb_bulk_write(h, 1, &c, 1, 100), -ENODEV) << "a handle from before the reset is stale";
    // 2 counts the removal of the old device file and the arrival of the new one.
    EXPECT_EQ(usb_find_devices(), 2) << "one device gone, one arrived";
    auto sensors = listSensors();
    ASSERT_EQ(sensors.size(), 1u);
    EXPECT_NE(std::string(sensors[0].device->filename), before);
    EXPECT_EQ(sensors[0].device->filename, simusb::deviceFileName(id));
    usb_dev_handle* again = usb_open(sensors[0].device);
    char serial[64];
    // Index 3 is read directly; the default spec's serial comes back.
    EXPECT_GT(usb_get_string_simple(again, 3, serial, sizeof serial), 0);
    EXPECT_STREQ(serial, "SIM00001");
    usb_close(again);
    usb_close(h);
}

TEST_F(VirtualSensor, FirmwareAnswersUnknownAndEmptyRequestsAndHooks) {
    simusb::plug();
    rescan();
    usb_dev_handle* h = usb_open(listSensors().at(0).device);
    ASSERT_NE(h, nullptr);
    // Without a hook, the reply is a two-byte status, low byte first: 0x0401 for an unknown
    // command, 0x0405 for an empty request.
    EXPECT_EQ(exchange(h, {0xEE, 1, 2}), (std::vector<uint8_t>{0x01, 0x04}));
    EXPECT_EQ(exchange(h, {}), (std::vector<uint8_t>{0x05, 0x04}));

    simusb::setCommandHook(0xEE, [](std::span<const uint8_t> request) {
        simusb::Reply reply;
        reply.status = 0x0412;
        reply.payload.assign(request.begin() + 1, request.end());
        return reply;
    });
    // The status 0x0412 goes out as 0x12, 0x04, followed by the request after its command byte: 7,
    // 8.
    EXPECT_EQ(exchange(h, {0xEE, 7, 8}), (std::vector<uint8_t>{0x12, 0x04, 7, 8}));
    std::vector<uint8_t> small(3);
    // The 5-byte request makes a 6-byte reply (2 status bytes plus 4 payload bytes), which does
    // not fit the 3-byte read.
    usb_bulk_write(h, 1, "\xEE\x01\x02\x03\x04", 5, 100);
    EXPECT_EQ(usb_bulk_read(h, 0x81, reinterpret_cast<char*>(small.data()), 3, 100), -EOVERFLOW)
        << "a reply larger than the read is an overflow, as on the wire";
    // A reply that is its payload alone may be empty: the read gets nothing, and fails nothing.
    simusb::setCommandHook(0xEF, [](std::span<const uint8_t>) {
        simusb::Reply reply;
        // A whole reply is sent without the status bytes; with no payload, the read returns 0
        // bytes.
        reply.whole = true;
        return reply;
    });
    ASSERT_EQ(usb_bulk_write(h, 1, "\xEF", 1, 100), 1);
    EXPECT_EQ(usb_bulk_read(h, 0x81, reinterpret_cast<char*>(small.data()), 3, 100), 0);
    usb_close(h);
}

TEST_F(VirtualSensor, BlockedReadWakesWithErrorOnUnplug) {
    const simusb::SensorId id = simusb::plug();
    rescan();
    usb_dev_handle* h = usb_open(listSensors().at(0).device);
    ASSERT_NE(h, nullptr);
    // The unplug runs on another thread 30 ms in, while this thread is already blocked on endpoint
    // 0x82.
    std::thread unplugger([id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        simusb::unplug(id);
    });
    const auto start = std::chrono::steady_clock::now();
    char buffer[64];
    // Far short of the read's own time-out, however late a loaded machine runs the unplug.
    EXPECT_EQ(usb_bulk_read(h, 0x82, buffer, sizeof buffer, 120000), -ENODEV);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    unplugger.join();
    usb_close(h);
}

// Data that reached an endpoint before a read's deadline is read, also when another thread's slow
// command held the bus until after it: the read's wait then ends late and says "timed out".
TEST_F(VirtualSensor, DataThatCameInTimeIsReadWhenTheBusWasHeldPastTheDeadline) {
    const simusb::SensorId id = simusb::plug();
    rescan();
    usb_dev_handle* reader = usb_open(listSensors().at(0).device);
    usb_dev_handle* other = usb_open(listSensors().at(0).device);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(other, nullptr);
    // The 0xE0 reply becomes ready 100 ms after the command, and its one payload byte plus two
    // status bytes make the 3 bytes read below.
    simusb::setCommandHook(0xE0, [](std::span<const uint8_t>) {
        simusb::Reply reply;
        reply.delayMs = 100;
        reply.payload = {7};
        return reply;
    });
    // The hook sleeps inside the command's handling for 700 ms, well past the reader's 300 ms
    // deadline.
    simusb::setCommandHook(0xE1, [](std::span<const uint8_t>) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the bus stays locked
        return simusb::Reply{};
    });
    // Once the read waits, the other handle's command takes the bus from before the reply is ready
    // (or the data pushed) until after the read's 300 ms.
    auto holdTheBus = [&](uint8_t endpoint, bool push) {
        // endpoint and push are copied because the lambda's parameters end when holdTheBus
        // returns; other and id live in the test body and outlive the joined thread.
        return std::thread([&, endpoint, push] {
            while (simusb::readsWaiting(id, endpoint) == 0) std::this_thread::yield();
            // The data is pushed before the slow command, so it reaches endpoint 0x82 before the
            // read's deadline.
            if (push) simusb::pushFingerprintData(id, std::vector<uint8_t>{9, 9});
            // The 5000 ms limit leaves room for the 700 ms hook.
            usb_bulk_write(other, 1, "\xE1", 1, 5000);
        });
    };
    char buffer[64];
    ASSERT_EQ(usb_bulk_write(reader, 1, "\xE0", 1, 500), 1);
    std::thread holder = holdTheBus(0x81, false);
    EXPECT_EQ(usb_bulk_read(reader, 0x81, buffer, sizeof buffer, 300), 3) << "the reply, ready at 100 ms";
    holder.join();
    // The other handle's 0xE1 reply is a default Reply, status only: 2 bytes.
    EXPECT_EQ(usb_bulk_read(other, 0x81, buffer, sizeof buffer, 500), 2);

    holder = holdTheBus(0x82, true);
    // The two bytes {9, 9} pushed before the bus was taken.
    EXPECT_EQ(usb_bulk_read(reader, 0x82, buffer, sizeof buffer, 300), 2) << "the data pushed in time";
    holder.join();
    EXPECT_EQ(usb_bulk_read(other, 0x81, buffer, sizeof buffer, 500), 2);
    usb_close(other);
    usb_close(reader);
}

TEST_F(VirtualSensor, FingerprintPushesEndInShortReads) {
    const simusb::SensorId id = simusb::plug();
    rescan();
    usb_dev_handle* h = usb_open(listSensors().at(0).device);
    std::vector<uint8_t> first(100, 1), second(10, 2);
    simusb::pushFingerprintData(id, first);
    simusb::pushFingerprintData(id, second);
    char buffer[256];
    // The 100-byte push is read as 64 and then 36 bytes, and the 10-byte push comes separately, so
    // a read never joins two pushes.
    EXPECT_EQ(usb_bulk_read(h, 0x82, buffer, 64, 100), 64);
    EXPECT_EQ(usb_bulk_read(h, 0x82, buffer, 64, 100), 36) << "never past the end of one push";
    EXPECT_EQ(usb_bulk_read(h, 0x82, buffer, 64, 100), 10);
    // With both pushes used up, the read waits its 20 ms and times out.
    EXPECT_EQ(usb_bulk_read(h, 0x82, buffer, 64, 20), -ETIMEDOUT);
    // The scripted faults are used in order, one per read: first an empty read, then -EIO.
    simusb::scriptReads(id, 0x82, {{simusb::ReadFault::Empty}, {simusb::ReadFault::Error}});
    EXPECT_EQ(usb_bulk_read(h, 0x82, buffer, 64, 100), 0);
    EXPECT_EQ(usb_bulk_read(h, 0x82, buffer, 64, 100), -EIO);
    usb_close(h);
}

TEST_F(VirtualSensor, StoredStateOutlivesUnplugAndRun) {
    const auto directory = std::filesystem::path(tovtest::scratchPath("simusb-state"));
    std::filesystem::create_directories(directory);
    // The directory is set before the plug, so the sensor's stored state is written to a file
    // named after its serial.
    simusb::setStateDirectory(directory.string());
    simusb::SensorSpec identity;
    identity.serial = "KEEP1";
    simusb::SensorId id = simusb::plug(identity);
    simusb::setStoredState(id, "flash", {1, 2, 3, 0, 255});
    // An empty value is stored as well.
    simusb::setStoredState(id, "owner", {});
    EXPECT_TRUE(std::filesystem::exists(directory / "KEEP1.state"));
    simusb::unplug(id);

    // Plugging the same serial again reads the state written before the unplug.
    id = simusb::plug(identity);
    EXPECT_EQ(simusb::storedState(id, "flash"), (std::vector<uint8_t>{1, 2, 3, 0, 255}));

    // A later run: a fresh firmware object reads the same file.
    simusb::Firmware fresh("KEEP1", TOV_USB_PID_DEFAULT, 0);
    // load reads the file named after the serial in the given directory.
    ASSERT_TRUE(fresh.load(directory.string()));
    EXPECT_EQ(fresh.stored("flash").size(), 5u);

    // A damaged file is refused, not half read.
    std::FILE* f = std::fopen((directory / "BROKEN.state").c_str(), "wb");
    std::fputs("TOVSIMSTATE1\n\x05\x00\x00\x00ab", f);
    std::fclose(f);
    simusb::Firmware broken("BROKEN", TOV_USB_PID_DEFAULT, 0);
    // The damaged file makes load fail instead of returning partial state.
    EXPECT_FALSE(broken.load(directory.string()));
    // The simulator's sensors are cleared before the scratch directory and both state files are
    // removed.
    simusb::resetAll();
    std::filesystem::remove_all(directory);
}

}  // namespace
