// Virtual sensor firmware: captures (get print with its tag records, counted lines on 0x82, the
// configuration reply), stop print, get configuration and finger status.
#include "sim/usb/afe_drift.h"
#include "sim/usb/finger.h"
#include "sim/usb/analog_model.h"
#include "sim/usb/fields.h"
#include "sim/usb/firmware.h"
#include "sim/usb/fp_buffering.h"
#include "sim/usb/fp_encryption.h"
#include "sim/usb/print_signature.h"
#include "sim/usb/sensor_module.h"
#include "sim/usb/wake_on_event.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace simusb {
namespace {

constexpr uint16_t kTagSecurity = 6;
constexpr uint16_t kSecurityLength = 106;
constexpr uint16_t kTagConfigReply = 23;
constexpr uint16_t kTagWakeOnEvent = 7;
constexpr uint8_t kFingerPresent = 2;
constexpr size_t kConfigReplyLength = 2400;
constexpr uint64_t kMaxCaptureBytes = 16u << 20;

// {u16 length of what follows, the 2400-byte configuration}. The configuration is the time-slot
// area of the module the sensor carries (sensor_module.h: sampling entries, the control word and the
// bank words), unless a test stored a configuration of its own as "configReply" (2400 bytes: a
// module whose scan lines it will send).
std::vector<uint8_t> configurationReply(Firmware& fw) {
    const std::vector<uint32_t>& moduleWords = moduleTimeslotWords(sensorModule(fw));
    std::vector<uint8_t> out(2 + kConfigReplyLength, 0);
    putU16(out, 0, uint16_t(kConfigReplyLength));
    const std::vector<uint8_t>& own = fw.stored("configReply");
    if (own.size() == kConfigReplyLength) {
        std::copy(own.begin(), own.end(), out.begin() + 2);
    } else {
        for (size_t w = 0; w < moduleWords.size() && 4 * w + 4 <= kConfigReplyLength; ++w) {
            putU32(out, 2 + 4 * w, moduleWords[w]);
        }
    }
    return out;
}

// The darkest pixel of a line names the sensor's flex: the host reads its position past the 8-byte
// line header as the key of its flex table (10 for flex 14, 19 for flex 19).
constexpr uint8_t kFlexMarker = 0x60;

// Lines of a resting sensor: a scan-line header (samples as wide as the time-slot area says, the
// sensor time 10 ticks a line), then mid-grey with a little fixed texture, so consecutive lines
// differ, and the flex marker.
constexpr uint32_t kLineHeader = 8;
constexpr uint16_t kTicksPerLine = 10;

std::vector<uint8_t> scanLines(uint32_t lineLength, uint32_t lines, int levelShift, uint32_t markerColumn) {
    std::vector<uint8_t> out(size_t(lineLength) * lines);
    for (uint32_t line = 0; line < lines; ++line) {
        uint8_t* at = out.data() + size_t(line) * lineLength;
        const uint16_t time = uint16_t(line * kTicksPerLine);
        const uint8_t header[kLineHeader] = {1, 1, uint8_t(time), uint8_t(time >> 8), 0, 0, 0, 0};
        std::memcpy(at, header, std::min(lineLength, kLineHeader));
        for (uint32_t col = kLineHeader; col < lineLength; ++col) {
            const int level = col == markerColumn ? kFlexMarker : 0x70 + int(line * 3 + col * 5) % 32;
            at[col] = uint8_t(std::clamp(level + levelShift, 0, 255));
        }
    }
    return out;
}

// {u16 line length, u16 lines (0: until stopped), tag records {u16 tag, u16 length, data}}.
void getPrint(Firmware& fw, std::span<const uint8_t> request, Reply& reply) {
    const uint16_t lineLength = getU16(request, 1);
    const uint16_t lines = getU16(request, 3);
    bool wantsConfiguration = false;
    bool watches = false;  // a wake-on-event record: the sensor watches for the finger itself
    size_t security = 0;  // offset of the security record, 0 for none
    size_t at = 5;
    while (at < request.size()) {
        if (request.size() - at < 4 || request.size() - at - 4 < getU16(request, at + 2)) {
            reply.status = kStatusShortCommand;  // a record runs past the request
            return;
        }
        if (getU16(request, at) == kTagConfigReply) wantsConfiguration = true;
        if (getU16(request, at) == kTagWakeOnEvent) watches = true;
        if (getU16(request, at) == kTagSecurity && getU16(request, at + 2) == kSecurityLength) security = at;
        at += 4 + getU16(request, at + 2);
    }
    if (lineLength == 0 || uint64_t(lineLength) * lines > kMaxCaptureBytes) {
        reply.status = kStatusBadParameter;
        return;
    }
    if (fw.transient("capturing").size() != 0) {
        reply.status = kStatusBusy;
        return;
    }
    // A capture that hands over a key sends its data AES-CBC encrypted under it (cut to the size
    // the code names).
    std::optional<FpCipher> cipher;
    if (security != 0) {
        cipher = fpCipherOf(request.subspan(security, 4 + kSecurityLength));
        if (!cipher) {
            reply.status = kStatusBadParameter;
            return;
        }
    }
    afeRegisterWrites(fw, request.subspan(5));
    if (wantsConfiguration) reply.payload = configurationReply(fw);
    if (lines == 0) {
        // Read until stopped: what it sends later (the swipe, the buffered frame) goes under the
        // one chain, as the host decrypts delivery after delivery.
        fw.transient("capturing") = {1};
        fpStreamCipherSet(fw, cipher ? &*cipher : nullptr);
        fpBufferingStart(fw, lineLength, request.subspan(5));
        fingerCaptureStarted(fw, watches);
        return;
    }
    // A calibration sweep's records make the analog front end answer the sweep; any other capture
    // scans a resting sensor.
    const bool woeDead = fw.stored("woeDetectorDead") == std::vector<uint8_t>{1};
    const SensorModule& module = sensorModule(fw);
    std::vector<uint8_t> swept =
        analogModelCapture(lineLength, lines, request.subspan(5), afeDrift(fw), woeDead, module.woeType);
    std::vector<uint8_t> data = !swept.empty() ? std::move(swept)
                                               : scanLines(lineLength, lines, afeLevelShift(fw), kLineHeader + module.key);
    signPrint(fw, security != 0 ? request.subspan(security, 4 + kSecurityLength) : std::span<const uint8_t>(), lineLength,
              data);
    if (cipher) fpEncrypt(*cipher, data);
    fw.sendFingerprintData(std::move(data));
}

void stopPrint(Firmware& fw, std::span<const uint8_t>, Reply&) {
    fw.transient("capturing").clear();
    fpBufferingStop(fw);
    fpStreamCipherSet(fw, nullptr);
    fingerCaptureStopped(fw);
}

void getConfiguration(Firmware& fw, std::span<const uint8_t>, Reply& reply) { reply.payload = configurationReply(fw); }

// {u8 finger state, u8 flags, 3 reserved}: a finger while a person's finger is on the sensor; else
// stored "fingerState" {state, flags}, a test's fault (a finger resting that never swipes), or none.
void getFingerStatus(Firmware& fw, std::span<const uint8_t>, Reply& reply) {
    if (wakeOnEventFingerStatus(fw, reply.payload)) return;
    reply.payload.assign(5, 0);
    if (fw.finger().on) {
        reply.payload[0] = kFingerPresent;
        fingerReported(fw);
        return;
    }
    const std::vector<uint8_t>& finger = fw.stored("fingerState");
    for (size_t i = 0; i < finger.size() && i < 2; ++i) reply.payload[i] = finger[i];
}

constexpr CommandEntry kCommands[] = {
    {0x02, 5, getPrint}, {0x04, 1, stopPrint}, {0x15, 1, getConfiguration},
    {0x17, 1, getFingerStatus},
};

}  // namespace

extern const CommandModule kCaptureModule = {"capture", kCommands};

}  // namespace simusb
