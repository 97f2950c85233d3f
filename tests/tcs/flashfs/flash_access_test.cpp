// Flash access against the virtual sensor: part identification, page read and program, erase and
// bulk read.
#include "flash_fixture.h"

#include "tcs/sensorctl/init/housekeeping.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using xtfstest::Bytes;
using xtfstest::FlashTest;

// Answers JEDEC id and RES from a scripted part in place of the virtual sensor's own.
void scriptPart(Bytes jedec, uint8_t res) {
    simusb::setCommandHook(0x0B, [jedec, res](std::span<const uint8_t> request) {
        simusb::Reply reply;
        Bytes mosi(request.begin() + 35, request.end());
        reply.payload.assign(mosi.size(), 0xFF);
        if (!mosi.empty() && mosi[0] == 0x9F) {
            for (size_t i = 1; i < mosi.size() && i <= 3; ++i) reply.payload[i] = jedec[i - 1];
        } else if (!mosi.empty() && mosi[0] == 0xAB && mosi.size() >= 5) {
            reply.payload[4] = res;
        }
        return reply;
    });
}

TEST_F(FlashTest, IdentifiesThePartByJedecIdOrResSignature) {
    struct Case { Bytes jedec; uint8_t res; uint32_t capacity, block, unit; uint8_t opcode; };
    for (const Case& c : std::initializer_list<Case>{
             {{0xEF, 0x40, 0x14}, 0x00, 1u << 20, 0x10000, 0x1000, 0x20},  // W25Q80B
             {{0x01, 0x02, 0x15}, 0x00, 2u << 20, 0x10000, 0x1000, 0x20},  // unknown: generic row
             {{0xFF, 0xFF, 0xFF}, 0x12, 512u << 10, 0x10000, 0x10000, 0xD8},  // RES 0x12: M25P40
             {{0x20, 0x20, 0x10}, 0x00, 64u << 10, 0x8000, 0x8000, 0xD8},  // M25P05-A
         }) {
        scriptPart(c.jedec, c.res);
        FlashPartInfo row{};
        ASSERT_EQ(GetFlashMemoryInfo(handle_, &row), 0u);
        EXPECT_EQ(row.capacity, c.capacity);
        EXPECT_EQ(row.blockSize, c.block);
        EXPECT_EQ(row.eraseUnit, c.unit);
        EXPECT_EQ(row.eraseOpcode, c.opcode);
    }
    scriptPart({0x00, 0x00, 0x00}, 0x77);
    FlashPartInfo row{};
    EXPECT_EQ(GetFlashMemoryInfo(handle_, &row), 83u) << "unknown RES signature";
    uint32_t capacity = 0;
    EXPECT_EQ(xtfsGetFlashInfo(handle_, &capacity), 83u);
    EXPECT_EQ(device_->storageInfo, nullptr) << "no context for an unidentified part";
}

TEST_F(FlashTest, FlashInfoMakesTheContextOnce) {
    EXPECT_EQ(xtfsGetFlashInfo(handle_, nullptr), 17u);
    EXPECT_EQ(xtfsGetFlashSectorSize(handle_, nullptr), 17u);
    uint32_t capacity = 0, block = 0;
    ASSERT_EQ(xtfsGetFlashInfo(handle_, &capacity), 0u);
    EXPECT_EQ(capacity, 1u << 20);
    ASSERT_EQ(xtfsGetFlashSectorSize(handle_, &block), 0u);
    EXPECT_EQ(block, 0x10000u);
    XtfsStorageInfo* record = info();
    ASSERT_NE(record, nullptr);
    uint32_t second = 0;
    std::memcpy(&second, reinterpret_cast<const uint8_t*>(record) + 4, 4);
    EXPECT_EQ(second, 0x10000u) << "second word: first sector size";
    simusb::clearCommandLog(sensor_);
    ASSERT_EQ(xtfsGetFlashInfo(handle_, &capacity), 0u);
    EXPECT_TRUE(spiOpcodes().empty()) << "identified once";
    EXPECT_EQ(GetStorageInfo(nullptr), nullptr);
}

TEST_F(FlashTest, PageProgramClearsBitsAndReadsBack) {
    seed(0x3000, Bytes(256, 0xF0));
    Bytes page(256);
    for (int i = 0; i < 256; ++i) page[i] = uint8_t(i);
    ASSERT_EQ(PageProgramRaw(handle_, 0x3000, page.data()), 0u);
    Bytes back(256);
    ASSERT_EQ(PageReadRaw(handle_, 0x3000, back.data()), 0u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(back[i], uint8_t(i & 0xF0)) << i;
    EXPECT_EQ(spiOpcodes(), (std::vector<uint8_t>{0x06, 0x02, 0x05, 0x03}));
    EXPECT_EQ(PageReadRaw(handle_, 0, nullptr), 17u);
}

TEST_F(FlashTest, WritesWithinOnePageOnly) {
    const Bytes ten(10, 0x00);
    EXPECT_EQ(xtfsWriteRawDataToPage(handle_, 250, ten.data(), 10), 17u) << "crosses the page end";
    EXPECT_EQ(xtfsWriteRawDataToPage(handle_, 246, ten.data(), 10), 0u);
    const Bytes f = flash();
    EXPECT_EQ(f[245], 0xFF);
    EXPECT_EQ(f[246], 0x00);
    EXPECT_EQ(f[255], 0x00);
    EXPECT_EQ(f[256], 0xFF);
}

TEST_F(FlashTest, WriteRawDataToFlashSpansPages) {
    Bytes data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    ASSERT_EQ(xtfsWriteRawDataToFlash(handle_, 0x10080, data.data(), uint32_t(data.size())), 0u);
    const Bytes f = flash();
    EXPECT_EQ(Bytes(f.begin() + 0x10080, f.begin() + 0x10080 + 600), data);
    EXPECT_EQ(f[0x1007F], 0xFF);
    EXPECT_EQ(f[0x10080 + 600], 0xFF);
    EXPECT_EQ(xtfsWriteRawDataToFlash(handle_, 0, nullptr, 4), 17u);
}

TEST_F(FlashTest, SectorAndChipErase) {
    seed(0x20000, Bytes(0x20000, 0x00));
    ASSERT_EQ(SectorErase(handle_, 0x20000), 0u);
    Bytes f = flash();
    EXPECT_EQ(f[0x20000], 0xFF);
    EXPECT_EQ(f[0x2FFFF], 0xFF);
    EXPECT_EQ(f[0x30000], 0x00) << "one 64 KiB block";
    ASSERT_EQ(UnitErase(handle_, 0x31000), 0u);
    f = flash();
    EXPECT_EQ(f[0x31000], 0xFF);
    EXPECT_EQ(f[0x30FFF], 0x00) << "one 4 KiB unit";
    EXPECT_EQ(f[0x32000], 0x00);
    ASSERT_EQ(xtfsBulkErase(handle_), 0u);
    EXPECT_TRUE(IsBlankBuffer(flash().data(), 1u << 20));
}

TEST_F(FlashTest, BulkReadAnyLength) {
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ 0x5A);
    seed(0x40010, data);
    Bytes out(1000, 0);
    ASSERT_EQ(BulkRead(handle_, 0x40010, out.data(), 1000, 0), 0u);
    EXPECT_EQ(out, data);
    EXPECT_EQ(BulkRead(handle_, 0, nullptr, 64, 0), 17u);
}

TEST(FlashBlank, PagesAndBuffers) {
    Bytes page(256, 0xFF);
    EXPECT_EQ(IsBlankPage(page.data()), 1u);
    page[255] = 0xFE;
    EXPECT_EQ(IsBlankPage(page.data()), 0u);
    EXPECT_EQ(IsBlankBuffer(page.data(), 255), 1u);
    EXPECT_EQ(IsBlankBuffer(page.data(), 0), 1u);
}

}  // namespace

namespace {

using xtfstest::FlashTest;

TEST_F(FlashTest, SecuredSensorOutsideASessionIdentifiesThroughTheFlashPatch) {
    device_->aesSecured = 1;
    uint32_t capacity = 0;
    ASSERT_EQ(xtfsGetFlashInfo(handle_, &capacity), 0u);
    EXPECT_EQ(capacity, 1u << 20);
    EXPECT_TRUE(spiOpcodes().empty()) << "no plain transaction";
    bool bulk = false;
    for (const auto& request : simusb::commandLog(sensor_)) {
        // Fast read: u32 command length 1, then the command byte after the 115-byte header.
        if (request.size() == 116 && request[0] == 0x1F && request[1] == 1 && request[115] == 0x9F) bulk = true;
    }
    EXPECT_TRUE(bulk);
    device_->aesSecured = 0;
}

}  // namespace

namespace {

using xtfstest::Bytes;
using xtfstest::FlashTest;

// A capture on the fingerprint pipe as image acquisition runs one: its buffer, posted again each time
// it is handed over until it has taken so many deliveries, and what each brought. Everything here
// runs on the test's thread, which is the one that pumps the service step.
struct Capture {
    ScsSensor* handle = nullptr;
    size_t wanted = 1;
    Bytes buffer = Bytes(256, 0xEE);
    std::vector<Bytes> taken;
    std::vector<TcsResult> statuses;

    TcsResult post() {
        return scsSensorPostFingerprintBuffer(handle, buffer.data(), uint32_t(buffer.size()), done, this);
    }
    static TcsResult done(void* context, TcsResult status, uint8_t* data, uint32_t length, void* partial) {
        auto* self = static_cast<Capture*>(context);
        if (partial != nullptr) return TCS_RESULT_OK;
        self->statuses.push_back(status);
        self->taken.emplace_back(data, data + length);
        if (status == TCS_RESULT_OK && self->taken.size() < self->wanted) self->post();
        return TCS_RESULT_OK;
    }
};

// While a capture holds the fingerprint pipe, a flash read, as a security info or a database on the
// sensor's flash makes from its own thread, is refused at once (46) and sends the sensor nothing; the
// capture goes on and takes its own lines. Once the capture let go of the pipe, the read goes through.
// It holds the pipe with its buffer posted before its get-print; streaming after it, with its buffer
// posted or between two (it took its filled buffer and has not posted it again); and with its filled
// buffer not yet handed back to it (the fingerprint phase moves filled buffers to the completed list
// and hands them over once it has let go of the queue's lock), while a counted-line capture streams.
// (The read posted its buffer behind the capture's: the capture's took the flash's bytes, the read
// waited its 30 s for its own, on the stack's service thread where the security info runs, and then
// cancelled the capture's buffers: the capture gave up without asking for a swipe. Between two of the
// capture's buffers, the read's command was refused during the capture, but its cancel ended the
// capture's streaming, so that the capture would post no more buffers, and the next read took the
// capture's lines for the flash's bytes. With its filled buffer not yet handed back, the read went
// through, and its cancel took away the buffer the capture had posted again (205).)
TEST_F(FlashTest, ReadWhileACaptureHoldsTheFingerprintPipeIsRefusedAtOnceAndLeavesTheCapturesBuffer) {
    Bytes stored(256);
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = uint8_t(i * 3);
    seed(0x40000, stored);
    const Bytes first(256, 0x11), second(256, 0x22);
    // The capture's buffer, filled by the transport, still on the pending list.
    auto filledNotTaken = [&] {
        ScsDescriptorQueue& queue = device_->queues[SCS_QUEUE_FP_BUFFER];
        scsLock(queue.lock);
        const bool filled = !palListIsEmpty(&queue.pending) &&
                            scsTransferStatus(PAL_LIST_RECORD(queue.pending.next, ScsDescriptor, links)->transfer) ==
                                PAL_TRANSFER_DONE;
        scsUnlock(queue.lock);
        return filled;
    };
    // What the fingerprint phase does first with a filled buffer.
    auto moveToCompleted = [&] {
        ScsDescriptorQueue& queue = device_->queues[SCS_QUEUE_FP_BUFFER];
        scsLock(queue.lock);
        PalListEntry* node = queue.pending.next;
        palListRemove(node);
        palListInsertTail(&queue.completed, node);
        scsUnlock(queue.lock);
    };
    enum class Held { Posted, StreamingPosted, StreamingBetween, FilledNotHandedBack };
    struct Hold {
        const char* what;
        Held how;
        std::vector<Bytes> lines;  // what the capture takes
    };
    const Hold holds[] = {
        {"its buffer posted, before its get-print", Held::Posted, {first}},
        {"streaming, its buffer posted", Held::StreamingPosted, {first}},
        {"streaming, between two of its buffers", Held::StreamingBetween, {first}},
        {"its filled buffer not yet handed back", Held::FilledNotHandedBack, {first, second}},
    };
    for (const Hold& hold : holds) {
        SCOPED_TRACE(hold.what);
        // The capture's get-print has turned the capture state on.
        const bool streaming = hold.how == Held::StreamingPosted || hold.how == Held::StreamingBetween;
        Capture capture;
        capture.handle = handle_;
        capture.wanted = hold.lines.size();
        if (hold.how == Held::StreamingBetween) {
            // The sensor streams the capture's lines, which wait for its next buffer.
            ASSERT_EQ(scsStartReadFingerprint(handle_), TCS_RESULT_OK);
            simusb::pushFingerprintData(sensor_, first);
        } else if (hold.how == Held::FilledNotHandedBack) {
            ASSERT_EQ(capture.post(), TCS_RESULT_OK);
            ASSERT_EQ(scsStartReadFingerprint(handle_), TCS_RESULT_OK);
            simusb::pushFingerprintData(sensor_, first);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tovtest::kHangMs);
            while (!filledNotTaken() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(filledNotTaken());
            moveToCompleted();
            simusb::pushFingerprintData(sensor_, second);
        } else {
            ASSERT_EQ(capture.post(), TCS_RESULT_OK);
        }
        if (streaming) device_->captureState = 1;  // as the capture's get-print leaves it
        simusb::clearCommandLog(sensor_);
        Bytes out(256, 0);
        EXPECT_EQ(BulkRead(handle_, 0x40000, out.data(), uint32_t(out.size()), 0), TCS_RESULT_SENSOR_BUSY);
        const uint8_t command = 0x0B;
        EXPECT_EQ(scsFastReadSPIFlash(handle_, 0x40000, 1, &command, 256, out.data()), TCS_RESULT_SENSOR_BUSY);
        EXPECT_EQ(out, Bytes(256, 0)) << "the read went through the capture's pipe";
        EXPECT_TRUE(simusb::commandLog(sensor_).empty()) << "the read sent the sensor its patch and command";
        ASSERT_EQ(device_->captureState, streaming ? 1u : 0u) << "the read ended the capture's streaming";

        // The capture's lines come into the capture's buffer.
        if (hold.how == Held::StreamingBetween) {
            ASSERT_EQ(capture.post(), TCS_RESULT_OK);
        } else if (hold.how != Held::FilledNotHandedBack) {
            ASSERT_EQ(scsStartReadFingerprint(handle_), TCS_RESULT_OK);
            simusb::pushFingerprintData(sensor_, first);
        }
        ASSERT_TRUE(pumpUntil([&] {
            scsProcessFpBuffersQueue(device_);
            return capture.taken.size() >= capture.wanted;
        }));
        EXPECT_EQ(capture.taken, hold.lines) << "the capture did not get its own lines";
        EXPECT_EQ(capture.statuses, std::vector<TcsResult>(capture.wanted, TCS_RESULT_OK))
            << "the read's cancel took the capture's buffer away (205)";

        // The capture ends (its buffers cancelled, the sensor stopped): the pipe is the read's.
        ASSERT_EQ(scsSensorCancelAllFingerprintBuffers(handle_), TCS_RESULT_OK);
        EXPECT_EQ(BulkRead(handle_, 0x40000, out.data(), uint32_t(out.size()), 0), TCS_RESULT_OK);
        EXPECT_EQ(out, stored);
    }
}

}  // namespace
