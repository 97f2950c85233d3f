// Image records: creation rules, packed form, BMP output and the bounds kept on foreign records.
#include "tcs/core.h"
#include "tcs/handle_map.h"
#include "tcs/tcs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Fixture for every image test: SetUp builds the handle tables, keep records each handle a test
// makes, and TearDown destroys those handles before the tables are torn down, so no test cleans up
// on its own.
class ImageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(tcsSafeHandlesInitialize(), TCS_RESULT_OK); }
    // The map frees only its nodes: the images go through their handles first.
    void TearDown() override {
        for (TcsHandle handle : handles_) tcsHandleDestroy(handle);
        tcsSafeHandlesUnInitialize();
        _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_IMAGE, nullptr);  // other suites expect the default
    }

    // Returns its argument so a create can be wrapped in one expression; 0 is not recorded, which
    // covers a create that failed or a case that made nothing, so TearDown never destroys a handle
    // that was never made.
    TcsHandle keep(TcsHandle handle) {
        if (handle != 0) handles_.push_back(handle);
        return handle;
    }

    // Pixel values count up from 1 and wrap past 255 in uint8_t, so a 3 x 5 image holds 1 to 15
    // and each byte tells its position; EXPECT rather than ASSERT lets the test go on, and a
    // failed create yields 0, which keep skips.
    TcsHandle make(uint32_t rows, uint32_t columns, uint32_t quality = 0) {
        // The product is taken in size_t so rows times columns cannot wrap in 32 bits before the
        // vector is sized.
        std::vector<uint8_t> pixels(size_t(rows) * columns);
        std::iota(pixels.begin(), pixels.end(), uint8_t(1));
        TcsHandle handle = 0;
        EXPECT_EQ(tcsImageCreate(&handle, pixels.data(), uint32_t(pixels.size()), rows, columns, quality),
                  TCS_RESULT_OK);
        return keep(handle);
    }

    // Gives tests the raw record behind a handle, so they can set fields the API only reads; the
    // fetch result is not checked, and object starts at nullptr so a fetch that fills nothing
    // gives a null record.
    static ImageRecord* record(TcsHandle handle) {
        void* object = nullptr;
        tcsSafeImageHandleFetch(handle, &object);
        return static_cast<ImageRecord*>(object);
    }

    // The buffer is sized from tcsImageGetDataSize and the copy is skipped for an empty image, so
    // a zero size never reaches tcsImageGetData.
    static std::vector<uint8_t> pixelsOf(TcsHandle handle) {
        std::vector<uint8_t> data(tcsImageGetDataSize(handle));
        if (!data.empty()) tcsImageGetData(handle, data.data(), uint32_t(data.size()));
        return data;
    }

    // memcpy reads the four bytes at any alignment, in host byte order.
    static uint32_t u32At(const std::vector<uint8_t>& bytes, size_t at) {
        uint32_t value;
        std::memcpy(&value, bytes.data() + at, 4);
        return value;
    }

private:
    // Every nonzero handle a test created; TearDown destroys each one.
    std::vector<TcsHandle> handles_;
};

// Each case starts from a valid 2 x 2 call with 4 bytes and changes one argument, so the expected
// code belongs to that argument; of the quality words, 0x08000000 and 0x40000000 are refused while
// 0x80000000 and 0x04000001 are accepted.
TEST_F(ImageTest, CreateChecksItsArgumentsInOrder) {
    uint8_t pixels[4] = {1, 2, 3, 4};
    TcsHandle handle = 0;
    struct Case {
        TcsHandle* out;
        const uint8_t* pixels;
        uint32_t size, rows, columns, quality;
        TcsResult expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {nullptr, pixels, 4, 2, 2, 0, TCS_RESULT_NULL_POINTER},
             {&handle, pixels, 4, 0, 2, 0, TCS_RESULT_BAD_PARAM},
             {&handle, nullptr, 4, 2, 2, 0, TCS_RESULT_NULL_POINTER},
             {&handle, pixels, 0, 2, 2, 0, TCS_RESULT_BAD_PARAM},
             {&handle, pixels, 4, 2, 2, 0x08000000, TCS_RESULT_BAD_PARAM},
             {&handle, pixels, 4, 2, 2, 0x40000000, TCS_RESULT_BAD_PARAM},
             {&handle, pixels, 4, 2, 2, 0x80000000, TCS_RESULT_OK},
             {&handle, pixels, 4, 2, 2, 0x04000001, TCS_RESULT_OK},
         }) {
        // Reset before each call so a refused case leaves 0, which keep ignores; without it the
        // previous case's handle would be recorded again and destroyed twice.
        handle = 0;
        // The message prints size, rows and the quality word in hex to tell the failing case
        // apart.
        EXPECT_EQ(tcsImageCreate(c.out, c.pixels, c.size, c.rows, c.columns, c.quality), c.expected)
            << c.size << " " << c.rows << " " << std::hex << c.quality;
        keep(handle);
    }
}

// A null pixel pointer with zero rows and columns is accepted: the size argument becomes room
// only, so the data size is 0 and the allocated size 100, with an ASP metrics block present and no
// IR block.
TEST_F(ImageTest, EmptyImageHasRoomButNoData) {
    TcsHandle handle = 0;
    ASSERT_EQ(tcsImageCreate(&handle, nullptr, 100, 0, 0, 0), TCS_RESULT_OK);
    keep(handle);
    EXPECT_EQ(tcsImageGetDataSize(handle), 0u);
    EXPECT_EQ(tcsImageGetAllocSize(handle), 100u);
    EXPECT_NE(tcsImageGetASPMetrics(handle), nullptr);
    EXPECT_EQ(tcsImageGetIRMetrics(handle), nullptr);
    EXPECT_EQ(std::memcmp(record(handle)->magic, "TIMG", 4), 0);
}

// Outcomes checked: quality 0x80000000 with second argument 0 gives 0; 0x40 with 1 gives 1; 0x1
// gives 0 with 1 and 1 with 0; handle 0 gives 0. The getter returns the word stored at create, and
// 0x80000000 for a handle it cannot find.
TEST_F(ImageTest, UsabilityFollowsTheQualityWord) {
    EXPECT_EQ(tcsImageCheckUsability(make(2, 2, 0x80000000), 0), 0u);
    EXPECT_EQ(tcsImageGetQuality(make(2, 2, 0x80000000)), 0x80000000u);
    EXPECT_EQ(tcsImageGetQuality(12345), 0x80000000u);  // unknown handle
    EXPECT_EQ(tcsImageCheckUsability(make(2, 2, 0x40), 1), 1u);  // tolerated by the strict check
    EXPECT_EQ(tcsImageCheckUsability(make(2, 2, 0x1), 1), 0u);
    EXPECT_EQ(tcsImageCheckUsability(make(2, 2, 0x1), 0), 1u);
    EXPECT_EQ(tcsImageCheckUsability(0, 0), 0u);
}

TEST_F(ImageTest, FlipsAndInvertTransformInPlace) {
    // A single row is its own vertical mirror, so the flip leaves the pixels as they were.
    TcsHandle one = make(1, 4);
    std::vector<uint8_t> before = pixelsOf(one);
    EXPECT_EQ(tcsImageFlipVertical(one), TCS_RESULT_OK);
    EXPECT_EQ(pixelsOf(one), before);

    // Pixels 1 to 12 in rows {1..4}, {5..8}, {9..12}: after the vertical flip the first row holds
    // 9 to 12, the old bytes 8 to 11, and a second flip restores the original.
    TcsHandle image = make(3, 4);
    before = pixelsOf(image);
    ASSERT_EQ(tcsImageFlipVertical(image), TCS_RESULT_OK);
    std::vector<uint8_t> flipped = pixelsOf(image);
    EXPECT_EQ(std::vector<uint8_t>(flipped.begin(), flipped.begin() + 4),
              std::vector<uint8_t>(before.begin() + 8, before.end()));
    ASSERT_EQ(tcsImageFlipVertical(image), TCS_RESULT_OK);
    EXPECT_EQ(pixelsOf(image), before);

    // The horizontal flip reverses each row: byte 0 takes the old byte 3 (value 4) and byte 4 the
    // old byte 7 (value 8).
    ASSERT_EQ(tcsImageFlipHorizontal(image), TCS_RESULT_OK);
    EXPECT_EQ(pixelsOf(image)[0], before[3]);
    EXPECT_EQ(pixelsOf(image)[4], before[7]);

    // Inversion runs on the already flipped image, so byte 0 becomes 255 - 4 = 251.
    ASSERT_EQ(tcsImageInvertGreyscale(image), TCS_RESULT_OK);
    EXPECT_EQ(pixelsOf(image)[0], 255 - before[3]);

    // Unknown handles give BAD_PARAM from the flips but NULL_POINTER from the inversion.
    EXPECT_EQ(tcsImageFlipVertical(999), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsImageFlipHorizontal(999), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsImageInvertGreyscale(999), TCS_RESULT_NULL_POINTER);
}

// The clone copies pixels, rows, columns and quality; swipe speed and ASP score, set straight on
// the source record, read back as 0 on the copy. A null out gives NULL_POINTER and an unknown
// source BAD_PARAM.
TEST_F(ImageTest, CloneCopiesPixelsSizeAndQualityOnly) {
    TcsHandle image = make(3, 5, 0x40);
    record(image)->swipeSpeed = 7;
    record(image)->aspScore = 9;
    TcsHandle copy = 0;
    ASSERT_EQ(tcsImageClone(image, &copy), TCS_RESULT_OK);
    keep(copy);
    EXPECT_NE(copy, image);
    EXPECT_EQ(pixelsOf(copy), pixelsOf(image));
    EXPECT_EQ(tcsImageGetRows(copy), 3u);
    EXPECT_EQ(tcsImageGetColumns(copy), 5u);
    EXPECT_EQ(tcsImageGetQuality(copy), 0x40u);
    EXPECT_EQ(tcsImageGetSwipeSpeed(copy), 0u);
    EXPECT_EQ(tcsImageGetAspScore(copy), 0u);
    EXPECT_EQ(tcsImageClone(image, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsImageClone(4242, &copy), TCS_RESULT_BAD_PARAM);
}

// A fresh 10 x 10 image packs to 4 + 179 + 4 bytes: its ASP block is present with size word 0.
TEST_F(ImageTest, PackedFreshImageIs187BytesAndUnpacksToTheSameImage) {
    TcsHandle image = make(10, 10, 0x40);
    uint32_t size = 0;
    // A null buffer only reports the needed size; the second call writes into a buffer of exactly
    // that size.
    ASSERT_EQ(tcsImagePack(image, nullptr, &size), TCS_RESULT_OK);
    EXPECT_EQ(size, 187u);
    std::vector<uint8_t> packed(size);
    ASSERT_EQ(tcsImagePack(image, packed.data(), &size), TCS_RESULT_OK);
    // The leading word counts the record bytes that follow, so they end at offset 182 and the ASP
    // size word sits at 4 + 179 = 183; pixel data starts at record offset 76.
    EXPECT_EQ(u32At(packed, 0), 179u);
    EXPECT_EQ(std::memcmp(packed.data() + 4, "TIMG", 4), 0);
    EXPECT_EQ(u32At(packed, 4 + 4), 10u);   // rows
    EXPECT_EQ(u32At(packed, 4 + 12), 100u);  // data size
    EXPECT_EQ(packed[4 + 76], 1);            // first pixel
    EXPECT_EQ(u32At(packed, 183), 0u);       // ASP size word

    TcsHandle copy = 0;
    // Unpacking makes a new handle with the same rows, columns, quality and pixels; the ASP block
    // comes back present and the IR block absent, as on the source.
    ASSERT_EQ(tcsImageUnPack(packed.data(), &copy), TCS_RESULT_OK);
    keep(copy);
    ASSERT_NE(copy, 0u);
    EXPECT_EQ(tcsImageGetRows(copy), 10u);
    EXPECT_EQ(tcsImageGetColumns(copy), 10u);
    EXPECT_EQ(tcsImageGetQuality(copy), 0x40u);
    EXPECT_EQ(pixelsOf(copy), pixelsOf(image));
    EXPECT_NE(tcsImageGetASPMetrics(copy), nullptr);
    EXPECT_EQ(tcsImageGetIRMetrics(copy), nullptr);
}

// The expected size adds the 2 x 3 = 6 pixel bytes, a 4-byte size word and 72 ASP bytes to the
// other parts; marker bytes at IR offset 5 and ASP offset 71 show both blocks survive pack and
// unpack.
TEST_F(ImageTest, PackCarriesIrMetricsAndFilledAspBlock) {
    TcsHandle image = make(2, 3);
    ImageRecord* r = record(image);
    // A fresh image has no IR block, so a zeroed one of TCS_IR_METRICS_SIZE bytes is attached
    // here.
    r->irMetrics = std::calloc(1, TCS_IR_METRICS_SIZE);
    static_cast<uint8_t*>(r->irMetrics)[5] = 0xAB;
    uint32_t aspSize = TCS_ASP_METRICS_SIZE;
    // The ASP block's first word is its size; a fresh image leaves it 0, and setting it to
    // TCS_ASP_METRICS_SIZE makes the pack carry the block's bytes after the word.
    std::memcpy(r->aspMetrics, &aspSize, 4);
    static_cast<uint8_t*>(r->aspMetrics)[71] = 0xCD;
    uint32_t size = 0;
    ASSERT_EQ(tcsImagePack(image, nullptr, &size), TCS_RESULT_OK);
    EXPECT_EQ(size, 4 + 6 + 79 + 228 + 4 + 72u);
    std::vector<uint8_t> packed(size);
    ASSERT_EQ(tcsImagePack(image, packed.data(), &size), TCS_RESULT_OK);
    TcsHandle copy = 0;
    ASSERT_EQ(tcsImageUnPack(packed.data(), &copy), TCS_RESULT_OK);
    keep(copy);
    ASSERT_NE(tcsImageGetIRMetrics(copy), nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(tcsImageGetIRMetrics(copy))[5], 0xAB);
    EXPECT_EQ(static_cast<uint8_t*>(tcsImageGetASPMetrics(copy))[71], 0xCD);
}

// Packed images come from another process: counts that exceed the bytes present are refused, and
// the allocated-size field is held to what was actually allocated.
TEST_F(ImageTest, UnpackRefusesCountsBeyondTheBytesPresent) {
    // A valid 4 x 4 packed image; each case below changes one 32-bit field of a copy.
    TcsHandle image = make(4, 4);
    uint32_t size = 0;
    tcsImagePack(image, nullptr, &size);
    std::vector<uint8_t> good(size);
    tcsImagePack(image, good.data(), &size);

    // Returns a copy of the good bytes with one host-order word overwritten at the given offset,
    // leaving good untouched for the next case.
    auto withU32 = [&](size_t at, uint32_t value) {
        std::vector<uint8_t> bytes = good;
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Leading count 20 is shorter than the record header; rows 1000 with 4 columns needs 4000
    // pixel bytes against 16; data size 17 is one past the 16 bytes present.
    for (const Case& c : std::vector<Case>{
             {"n below the header", withU32(0, 20)},
             {"rows x columns", withU32(4 + 4, 1000)},
             {"data size", withU32(4 + 12, 17)},
         }) {
        // Starts at 77 so the check below sees that a refused unpack writes 0 to the out handle.
        TcsHandle out = 77;
        EXPECT_EQ(tcsImageUnPack(c.bytes.data(), &out), TCS_RESULT_INVALID_FILE_FORMAT) << c.what;
        EXPECT_EQ(out, 0u) << c.what;
    }

    // An allocated size of 0x100000 is accepted but read back as the 16 bytes the record really
    // holds, and a 64-byte read is then refused with BAD_PARAM.
    std::vector<uint8_t> inflated = withU32(4 + 16, 0x100000);  // allocated size
    TcsHandle out = 0;
    ASSERT_EQ(tcsImageUnPack(inflated.data(), &out), TCS_RESULT_OK);
    keep(out);
    EXPECT_EQ(tcsImageGetAllocSize(out), 16u);
    std::vector<uint8_t> buffer(64);
    EXPECT_EQ(tcsImageGetData(out, buffer.data(), 64), TCS_RESULT_BAD_PARAM);

    // A null input and a null out handle give different codes.
    EXPECT_EQ(tcsImageUnPack(nullptr, &out), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsImageUnPack(good.data(), nullptr), TCS_RESULT_NULL_HANDLE_POINTER);
}

// Rows and columns of 100 on a 2 x 2 image claim 10000 bytes over 4 stored; every transform and
// both BMP paths answer BAD_PARAM, the file writer too, though its path names a missing folder.
TEST_F(ImageTest, TransformsRefuseDimensionsBeyondTheStorage) {
    TcsHandle image = make(2, 2);
    record(image)->rows = 100;
    record(image)->columns = 100;
    uint32_t size = 0;
    EXPECT_EQ(tcsImageFlipVertical(image), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsImageFlipHorizontal(image), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsImageInvertGreyscale(image), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsImageToBitmapBits(image, nullptr, &size), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(_tcsImage2bmp(record(image), "/nonexistent/x.bmp"), TCS_RESULT_BAD_PARAM);
}

// A 3 x 5 image: 1078 header bytes and three rows padded to 8 bytes.
TEST_F(ImageTest, BitmapOfThreeByFiveImageIs1102Bytes) {
    // 1078 is the 14-byte file header, the 40-byte info header and 256 four-byte palette entries;
    // 5 bytes per row pad to 8, so 1078 + 3 x 8 = 1102.
    TcsHandle image = make(3, 5);
    uint32_t size = 0;
    ASSERT_EQ(tcsImageToBitmapBits(image, nullptr, &size), TCS_RESULT_OK);
    EXPECT_EQ(size, 1102u);
    // Filled with 0xEE so zero padding bytes show the writer cleared them.
    std::vector<uint8_t> bmp(size, 0xEE);
    ASSERT_EQ(tcsImageToBitmapBits(image, bmp.data(), &size), TCS_RESULT_OK);
    // Header fields in order: magic, file size, reserved 0, data offset, info size, width 5,
    // height 3, one plane, 8 bits per pixel, no compression, image size 24.
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(u32At(bmp, 2), 1102u);
    EXPECT_EQ(u32At(bmp, 6), 0u);
    EXPECT_EQ(u32At(bmp, 10), 1078u);
    EXPECT_EQ(u32At(bmp, 14), 40u);
    EXPECT_EQ(u32At(bmp, 18), 5u);
    EXPECT_EQ(u32At(bmp, 22), 3u);
    EXPECT_EQ(bmp[26] | bmp[27] << 8, 1);
    EXPECT_EQ(bmp[28] | bmp[29] << 8, 8);
    EXPECT_EQ(u32At(bmp, 30), 0u);
    EXPECT_EQ(u32At(bmp, 34), 24u);
    EXPECT_EQ(u32At(bmp, 54 + 4 * 200), 0x00C8C8C8u);  // palette entry 200
    std::vector<uint8_t> pixels = pixelsOf(image);
    // Row r of the image lands at 1078 + 8r in the same top-to-bottom order, followed by three
    // zero bytes.
    for (int row = 0; row < 3; ++row) {
        const uint8_t* at = bmp.data() + 1078 + 8 * row;
        EXPECT_EQ(std::vector<uint8_t>(at, at + 5), std::vector<uint8_t>(pixels.begin() + 5 * row, pixels.begin() + 5 * row + 5));
        EXPECT_EQ(std::vector<uint8_t>(at + 5, at + 8), std::vector<uint8_t>(3, 0)) << row;
    }
    // An unknown handle gives NULL_HANDLE_POINTER; a null size out gives NULL_POINTER.
    EXPECT_EQ(tcsImageToBitmapBits(4242, nullptr, &size), TCS_RESULT_NULL_HANDLE_POINTER);
    EXPECT_EQ(tcsImageToBitmapBits(image, nullptr, nullptr), TCS_RESULT_NULL_POINTER);
}

// Rows are padded to a multiple of 4 bytes: none for a width that already is one (a padding of 4
// there would shear every row), 1 to 3 otherwise; the buffer, the file writers and the header agree.
TEST_F(ImageTest, BmpRowPaddingAtAndAroundMultiplesOfFour) {
    // The process id in the name keeps concurrent runs from sharing a file.
    const std::string path = ::testing::TempDir() + "/tcs_bmp_width_" + std::to_string(getpid()) + ".bmp";
    struct Case {
        uint32_t width;
        uint32_t padding;
    };
    // Padding is (4 - width % 4) % 4: width 5 gives 3, 6 gives 2, 7 gives 1, and 4, 8 and 12 give
    // 0, so width 6 has stride 8 and a 1078 + 24 = 1102 byte bitmap.
    for (auto [width, padding] : std::initializer_list<Case>{{4, 0}, {8, 0}, {12, 0}, {5, 3}, {6, 2}, {7, 1}}) {
        SCOPED_TRACE(width);
        const uint32_t rows = 3;
        TcsHandle image = make(rows, width);
        const uint32_t stride = width + padding;
        uint32_t size = 0;
        ASSERT_EQ(tcsImageToBitmapBits(image, nullptr, &size), TCS_RESULT_OK);
        ASSERT_EQ(size, 1078 + stride * rows);
        std::vector<uint8_t> bmp(size);
        ASSERT_EQ(tcsImageToBitmapBits(image, bmp.data(), &size), TCS_RESULT_OK);
        EXPECT_EQ(u32At(bmp, 2), size);
        // The image-size field counts padded rows, stride times rows.
        EXPECT_EQ(u32At(bmp, 34), stride * rows);
        const std::vector<uint8_t> pixels = pixelsOf(image);
        for (uint32_t row = 0; row < rows; ++row) {
            const uint8_t* at = bmp.data() + 1078 + stride * row;
            EXPECT_EQ(std::vector<uint8_t>(at, at + width),
                      std::vector<uint8_t>(pixels.begin() + width * row, pixels.begin() + width * (row + 1)))
                << row;
        }
        // Starts at 9, a value no case expects, so the check shows the padding was written.
        uint32_t filePadding = 9;
        // Only the header file is made here; the stream is closed at once and its padding out
        // compared with the buffer's.
        FILE* file = tcsInitBmpFile(path.c_str(), rows, width, 0, &filePadding);
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        EXPECT_EQ(filePadding, padding);
        // The whole file, header and padded rows, is written to the same path and must equal the
        // buffer form byte for byte.
        tcsFp2bmp(pixels.data(), uint32_t(pixels.size()), width, path.c_str());
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), bmp);
        std::remove(path.c_str());
    }
}

// Both file writers, from a pixel buffer and from an image handle, must produce the 1102-byte
// bitmap the buffer form gives for the same 3 x 5 pixels 1 to 15.
TEST_F(ImageTest, BmpFilesMatchTheBufferForm) {
    std::string dir = ::testing::TempDir();
    std::string fromPixels = dir + "/tcs_fp2bmp.bmp";
    std::string fromImage = dir + "/tcs_image2bmp.bmp";
    std::vector<uint8_t> pixels(15);
    std::iota(pixels.begin(), pixels.end(), uint8_t(1));
    tcsFp2bmp(pixels.data(), 15, 5, fromPixels.c_str());
    TcsHandle image = make(3, 5);
    tcsImage2bmp(image, fromImage.c_str());
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    // 1102 is the size worked out in BitmapOfThreeByFiveImageIs1102Bytes.
    std::vector<uint8_t> bmp(1102);
    uint32_t size = 0;
    ASSERT_EQ(tcsImageToBitmapBits(image, bmp.data(), &size), TCS_RESULT_OK);
    EXPECT_EQ(read(fromPixels), bmp);
    EXPECT_EQ(read(fromImage), bmp);
    std::remove(fromPixels.c_str());
    std::remove(fromImage.c_str());

    uint32_t padding = 9;
    // With the inverted flag set, 2 rows of width 6 pad by 2 and the file holds only the 1078-byte
    // header, its palette starting at white.
    FILE* inverted = tcsInitBmpFile(fromPixels.c_str(), 2, 6, 1, &padding);
    ASSERT_NE(inverted, nullptr);
    std::fclose(inverted);
    EXPECT_EQ(padding, 2u);
    std::vector<uint8_t> header = read(fromPixels);
    ASSERT_EQ(header.size(), 1078u);
    EXPECT_EQ(u32At(header, 54), 0x00FFFFFFu);  // inverted palette: entry 0 is white
    std::remove(fromPixels.c_str());
}

// The files the image writers open (tcsImage2bmp, tcsFp2bmp and the debug BMPs all start in
// tcsInitBmpFile) stay out of programs the process starts meanwhile, as its FIFOs do.
TEST_F(ImageTest, BmpFileIsClosedOnExec) {
    const std::string path = ::testing::TempDir() + "/tcs_bmp_cloexec_" + std::to_string(getpid()) + ".bmp";
    // A null padding out is accepted.
    FILE* file = tcsInitBmpFile(path.c_str(), 2, 4, 0, nullptr);
    ASSERT_NE(file, nullptr);
    // Flags are read before the file is closed and removed, and checked only after, so an ASSERT
    // failure cannot leave the file behind.
    const int flags = fcntl(fileno(file), F_GETFD);
    std::fclose(file);
    std::remove(path.c_str());
    ASSERT_NE(flags, -1);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

// The cipher fields of an image: none on an image the core makes, what the record holds otherwise;
// a packed image carries its padding size but not its IV, whose pointer is the sender's.
TEST_F(ImageTest, CipherIvAndPaddingOfAnImage) {
    // iv and length start non-null and 99 so the checks show the getters wrote them.
    TcsHandle image = make(4, 4);
    void* iv = reinterpret_cast<void*>(1);
    uint32_t length = 99, padding = 99;
    ASSERT_EQ(tcsCryptoImageGetIV(image, &iv, &length), TCS_RESULT_OK);
    EXPECT_EQ(iv, nullptr);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(tcsCryptoImageGetPaddingSize(image, &padding), TCS_RESULT_OK);
    EXPECT_EQ(padding, 0u);

    // The IV is sixteen bytes counting up from 0xA0 in a stack array; the getter hands back the
    // record's pointer itself.
    uint8_t vector[16];
    std::iota(std::begin(vector), std::end(vector), uint8_t(0xA0));
    ImageRecord* r = record(image);
    r->iv = vector;
    r->ivLength = sizeof vector;
    r->paddingSize = 12;
    ASSERT_EQ(tcsCryptoImageGetIV(image, &iv, &length), TCS_RESULT_OK);
    EXPECT_EQ(iv, vector);
    EXPECT_EQ(length, 16u);
    ASSERT_EQ(tcsCryptoImageGetPaddingSize(image, &padding), TCS_RESULT_OK);
    EXPECT_EQ(padding, 12u);

    uint32_t size = 0;
    ASSERT_EQ(tcsImagePack(image, nullptr, &size), TCS_RESULT_OK);
    std::vector<uint8_t> packed(size);
    ASSERT_EQ(tcsImagePack(image, packed.data(), &size), TCS_RESULT_OK);
    // Cleared after packing so the record no longer points at the stack array when the handle is
    // destroyed at teardown.
    r->iv = nullptr;
    TcsHandle copy = 0;
    ASSERT_EQ(tcsImageUnPack(packed.data(), &copy), TCS_RESULT_OK);
    keep(copy);
    // The unpacked copy has no IV and zero length but keeps the padding size 12.
    ASSERT_EQ(tcsCryptoImageGetIV(copy, &iv, &length), TCS_RESULT_OK);
    EXPECT_EQ(iv, nullptr);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(tcsCryptoImageGetPaddingSize(copy, &padding), TCS_RESULT_OK);
    EXPECT_EQ(padding, 12u);

    // Null outs are refused before the handle is looked at; an unknown handle gives 13.
    const TcsHandle unknown = 4242;
    EXPECT_EQ(tcsCryptoImageGetIV(unknown, nullptr, &length), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsCryptoImageGetIV(unknown, &iv, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsCryptoImageGetPaddingSize(unknown, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsCryptoImageGetIV(unknown, &iv, &length), TCS_RESULT_NULL_HANDLE_POINTER);
    EXPECT_EQ(tcsCryptoImageGetPaddingSize(unknown, &padding), TCS_RESULT_NULL_HANDLE_POINTER);
}

// The aggregate fills id 3, status 372, data size 9 (sizeof counts the terminator) and the data
// pointer; the getters read these back, and a null event gives 0 or nullptr.
TEST_F(ImageTest, EventGettersAndDataStrings) {
    char name[] = "SIM00001";
    EventRecord event{3, 372, sizeof(name), name};
    EXPECT_EQ(tcsEventGetId(&event), 3u);
    EXPECT_EQ(tcsEventGetStatus(&event), 372u);
    EXPECT_EQ(tcsEventGetDataSize(&event), 9u);
    EXPECT_EQ(tcsEventGetData(&event), name);
    EXPECT_EQ(tcsEventGetId(nullptr), 0u);
    EXPECT_EQ(tcsEventGetData(nullptr), nullptr);
    // The A and W forms return separate copies of the data as 8-bit and 16-bit strings, and both
    // go back through tcsEventFreeDataString.
    char* copy = tcsEventGetDataStringA(&event);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "SIM00001");
    uint16_t* wide = tcsEventGetDataStringW(&event);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide[0], 'S');
    EXPECT_EQ(wide[7], '1');
    EXPECT_EQ(tcsEventFreeDataString(copy), TCS_RESULT_OK);
    EXPECT_EQ(tcsEventFreeDataString(wide), TCS_RESULT_OK);
    // Freeing a null buffer succeeds; the matcher id reads 1.
    EXPECT_EQ(tcsBufferFree(nullptr), TCS_RESULT_OK);
    EXPECT_EQ(_tcsGetActualMatcherId(), 1u);
}

}  // namespace
