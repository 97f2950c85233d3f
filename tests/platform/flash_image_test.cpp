// Flash image file backend: the erased 4 MiB image, range checks, erases, commits and separate copies.
#include "platform/flash_image.h"
#include "tests/scratch.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// The image is 0x400000 bytes (4 MiB), so its last byte is 0x3FFFFF; every range case below is
// measured against this size.
constexpr uint32_t kSize = 0x400000;

// Opening at the end lets tellg give the file size. A failed open gives -1, which is clamped to 0,
// so the result is empty rather than a huge allocation. Callers index the result directly, so they
// rely on the file already being a full image.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> content(size_t(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(content.data()), std::streamsize(content.size()));
    return content;
}

// Each test gets its own scratch folder. Every handle that open() returns is kept in open_ until
// close(), so TearDown can uninit whatever a test left open before the folder is removed.
class FlashImage : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tovtest::scratchFolder("flash");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // Handles are uninitialised before the folder goes, because uninit writes pending changes
        // back to the files inside it.
        for (void* f : open_) palFssFileDBUninit(f);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    void* open(const std::string& hostPath) {
        void* f = nullptr;
        EXPECT_EQ(palFssFileDBInit(nullptr, ("file://" + hostPath).c_str(), &f), TCS_RESULT_OK);
        if (f != nullptr) open_.push_back(f);
        return f;
    }
    // The handle leaves open_ first, so TearDown does not uninit it a second time.
    void close(void* f) {
        std::erase(open_, f);
        EXPECT_EQ(palFssFileDBUninit(f), TCS_RESULT_OK);
    }
    std::string dir_;
    std::vector<void*> open_;
};

TEST_F(FlashImage, NewFileBecomesAFullyErasedImageOnFirstUse) {
    const std::string p = path("new.img");
    void* f = open(p);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);  // created, not yet loaded

    uint8_t byte = 0;
    // Any address inside the image would do. This first read is what fills the empty file with
    // 0xFF to the full size.
    ASSERT_EQ(palFssReadFileDB(f, 0x123456, 1, &byte), TCS_RESULT_OK);
    EXPECT_EQ(byte, 0xFF);
    std::vector<uint8_t> content = readFile(p);
    ASSERT_EQ(content.size(), kSize);
    EXPECT_EQ(std::count(content.begin(), content.end(), 0xFF), kSize);

    uint32_t capacity = 0, storeSize = 0;
    EXPECT_EQ(palFssGetFileDBSize(f, &capacity, &storeSize), TCS_RESULT_OK);
    EXPECT_EQ(capacity, kSize);
    EXPECT_EQ(storeSize, kSize);
    // The store size pointer is optional; a null capacity pointer is refused even when the store
    // size pointer is given.
    EXPECT_EQ(palFssGetFileDBSize(f, &capacity, nullptr), TCS_RESULT_OK);
    EXPECT_EQ(palFssGetFileDBSize(f, nullptr, &storeSize), TCS_RESULT_BAD_PARAM);
}

// The cases imply the rule that address + length must not pass kSize, computed without 32-bit
// wrap. For example, 0xFFFFFFFF + 2 wraps to 1 in 32 bits, which a plain end check would accept. A
// zero length is allowed up to address kSize but refused at address 0.
TEST_F(FlashImage, RangesOutsideTheImageAreRefusedWithoutWrapping) {
    void* f = open(path("range.img"));
    struct Case { uint32_t address; uint16_t length; TcsResult expected; };
    for (auto [address, length, expected] : std::initializer_list<Case>{
             {0x3FFFFF, 1, TCS_RESULT_OK},
             {0x3FFFFF, 2, TCS_RESULT_BAD_PARAM},
             {0x3F0000, 0xFFFF, TCS_RESULT_OK},
             {0x3F0002, 0xFFFF, TCS_RESULT_BAD_PARAM},
             {0, 0, TCS_RESULT_BAD_PARAM},  // 0 + 0 - 1 was always refused
             {5, 0, TCS_RESULT_OK},
             {0x400000, 0, TCS_RESULT_OK},
             {0x400001, 0, TCS_RESULT_BAD_PARAM},
             // These wrapped to small ends in 32 bits and were let through.
             {0xFFFFFFFF, 2, TCS_RESULT_BAD_PARAM},
             {0xFFFFF000, 0x1001, TCS_RESULT_BAD_PARAM},
             {0xFFFFFFFF, 0, TCS_RESULT_BAD_PARAM},
         }) {
        SCOPED_TRACE(testing::Message() << std::hex << address << " + " << length);
        // One spare byte keeps data() pointing at real storage even when the length is 0.
        std::vector<uint8_t> buffer(length + 1, 0x5A);
        EXPECT_EQ(palFssReadFileDB(f, address, length, buffer.data()), expected);
        EXPECT_EQ(palFssWriteFileDB(f, address, length, buffer.data()), expected);
        // With the commit flag at 0, the underscore write applies the same range checks as the
        // plain write.
        EXPECT_EQ(_palFssWriteFileDB(f, address, length, buffer.data(), 0), expected);
    }
}

// Writes go to an in-memory copy, and the file changes only on commit, on a write with the commit
// flag, or on close.
TEST_F(FlashImage, WritesReachTheFileOnlyOnCommitAndSurviveReopening) {
    const std::string p = path("persist.img");
    void* f = open(p);
    const uint8_t data[] = {0x00, 0x11, 0x22, 0x33};
    ASSERT_EQ(palFssWriteFileDB(f, 0x200000, sizeof data, data), TCS_RESULT_OK);
    // The file still holds the erased value at this offset until the commit.
    EXPECT_EQ(readFile(p)[0x200001], 0xFF);
    ASSERT_EQ(palFssCommitFileDB(f), TCS_RESULT_OK);
    EXPECT_EQ(readFile(p)[0x200001], 0x11);

    // A write with the commit flag set commits at once; close commits what is left.
    ASSERT_EQ(_palFssWriteFileDB(f, 10, 1, data + 3, 1), TCS_RESULT_OK);
    EXPECT_EQ(readFile(p)[10], 0x33);
    // This writes the last byte of the image. It stays pending until the close just below writes
    // it out.
    ASSERT_EQ(palFssWriteFileDB(f, kSize - 1, 1, data), TCS_RESULT_OK);
    close(f);
    EXPECT_EQ(readFile(p)[kSize - 1], 0x00);

    // A fresh handle loads its contents from the file, so the bytes committed earlier read back.
    f = open(p);
    uint8_t back[4] = {};
    ASSERT_EQ(palFssReadFileDB(f, 0x200000, sizeof back, back), TCS_RESULT_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(data, data + 4));
}

// The cases imply 64 KiB sectors. Erasing at 0x12345 with a count of 1 clears the whole sector
// 0x10000 to 0x1FFFF, while 0xFFFF and 0x20000 keep their zeros.
TEST_F(FlashImage, SectorEraseCoversWholeSectorsInsideTheImage) {
    void* f = open(path("erase.img"));
    std::vector<uint8_t> zeros(0xFFFF, 0);
    // This zeroes the start of the image in chunks of 0xFFFF, the largest 16-bit length. The
    // writes start at 0, 0xFFFF, 0x1FFFE, 0x2FFFD and 0x3FFFC, so every byte up to 0x4FFFA is
    // zero.
    for (uint32_t a = 0; a < 0x40000; a += 0xFFFF) ASSERT_EQ(palFssWriteFileDB(f, a, 0xFFFF, zeros.data()), 0u);
    auto at = [&](uint32_t address) {
        // The 0x5A seed means a failed read cannot pass for either 0x00 or 0xFF.
        uint8_t b = 0x5A;
        EXPECT_EQ(palFssReadFileDB(f, address, 1, &b), TCS_RESULT_OK);
        return b;
    };

    ASSERT_EQ(palFssSectorEraseFileDB(f, 0x12345, 1), TCS_RESULT_OK);
    EXPECT_EQ(at(0xFFFF), 0x00);
    EXPECT_EQ(at(0x10000), 0xFF);
    EXPECT_EQ(at(0x1FFFF), 0xFF);
    EXPECT_EQ(at(0x20000), 0x00);

    // A count of 0 is accepted and erases nothing.
    EXPECT_EQ(palFssSectorEraseFileDB(f, 0x20000, 0), TCS_RESULT_OK);
    EXPECT_EQ(at(0x20000), 0x00);
    // Beyond the image: refused, nothing erased.
    EXPECT_EQ(palFssSectorEraseFileDB(f, 0x3F0000, 2), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palFssSectorEraseFileDB(f, 0xFFFFFFFF, 1), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palFssSectorEraseFileDB(f, 0x30000, 0xFFFF), TCS_RESULT_BAD_PARAM);
    // The refused erase starting at 0x30000 left that sector's first byte zero, so a refused range
    // erases nothing at all.
    EXPECT_EQ(at(0x30000), 0x00);
    // The last sector, 0x3F0000 to 0x3FFFFF, ends exactly at kSize and is accepted.
    EXPECT_EQ(palFssSectorEraseFileDB(f, 0x3F0000, 1), TCS_RESULT_OK);

    // A bulk erase sets every byte back to 0xFF, including the zeros written above.
    ASSERT_EQ(palFssBulkEraseFileDB(f), TCS_RESULT_OK);
    EXPECT_EQ(at(0), 0xFF);
    EXPECT_EQ(at(0x3FFFF), 0xFF);
}

// Each handle has its own in-memory copy, so a write or bulk erase through one leaves the other
// unchanged, and each close commits only to its own file.
TEST_F(FlashImage, TwoOpenImagesKeepSeparateCopies) {
    const std::string pa = path("a.img"), pb = path("b.img");
    void* a = open(pa);
    void* b = open(pb);
    const uint8_t one = 0x01, two = 0x02;
    ASSERT_EQ(palFssWriteFileDB(a, 100, 1, &one), TCS_RESULT_OK);
    ASSERT_EQ(palFssWriteFileDB(b, 100, 1, &two), TCS_RESULT_OK);
    uint8_t got = 0;
    ASSERT_EQ(palFssReadFileDB(a, 100, 1, &got), TCS_RESULT_OK);
    EXPECT_EQ(got, 0x01);
    ASSERT_EQ(palFssBulkEraseFileDB(b), TCS_RESULT_OK);
    ASSERT_EQ(palFssReadFileDB(a, 100, 1, &got), TCS_RESULT_OK);
    EXPECT_EQ(got, 0x01);
    close(a);
    close(b);
    EXPECT_EQ(readFile(pa)[100], 0x01);
    // The write to b was wiped by the bulk erase before close, so b's file holds the erased value.
    EXPECT_EQ(readFile(pb)[100], 0xFF);
}

// A file that exists but is shorter than the image still opens. It is neither padded nor loaded,
// so every operation that needs the contents fails and the file keeps its length.
TEST_F(FlashImage, ShortFileIsRefusedByEveryOperationThatNeedsTheImage) {
    const std::string p = path("short.img");
    std::ofstream(p, std::ios::binary) << std::string(100, 'x');
    void* f = open(p);
    uint8_t byte = 0;
    EXPECT_EQ(palStorageInitReadWrite(f), TCS_RESULT_FILE_READ_FAILED);
    EXPECT_EQ(palFssReadFileDB(f, 0, 1, &byte), TCS_RESULT_FILE_READ_FAILED);
    EXPECT_EQ(palFssWriteFileDB(f, 0, 1, &byte), TCS_RESULT_FILE_READ_FAILED);
    EXPECT_EQ(palFssSectorEraseFileDB(f, 0, 1), TCS_RESULT_FILE_READ_FAILED);
    EXPECT_EQ(palFssBulkEraseFileDB(f), TCS_RESULT_FILE_READ_FAILED);
    EXPECT_EQ(palFssCommitFileDB(f), TCS_RESULT_FILE_READ_FAILED);
    close(f);
    EXPECT_EQ(readFile(p).size(), 100u);  // left as it was
}

TEST_F(FlashImage, CommitThatCannotWriteReports218) {
    // Reads of /dev/full give zeros (a complete image); every write fails for lack of space.
    if (access("/dev/full", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // The /dev/full device is opened in place of a regular file.
    void* f = open("/dev/full");
    ASSERT_NE(f, nullptr);
    const uint8_t value = 0x42;
    ASSERT_EQ(palFssWriteFileDB(f, 7, 1, &value), TCS_RESULT_OK);
    // Only the commit fails. The in-memory copy still holds the written value, as the read below
    // shows.
    EXPECT_EQ(palFssCommitFileDB(f), TCS_RESULT_FILE_WRITE_FAILED);
    uint8_t got = 0;
    ASSERT_EQ(palFssReadFileDB(f, 7, 1, &got), TCS_RESULT_OK);
    EXPECT_EQ(got, 0x42);
}

TEST_F(FlashImage, UrlsAndMissingContexts) {
    // The handle is seeded with a non-null value, so the test can see that a failed init sets it
    // to null.
    void* f = reinterpret_cast<void*>(1);
    EXPECT_EQ(palFssFileDBInit(nullptr, nullptr, &f), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(palFssFileDBInit(nullptr, path("bare.img").c_str(), &f), TCS_RESULT_BAD_DATABASE_NAME_FORMAT);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(palFssFileDBInit(nullptr, ("file:" + path("one.img")).c_str(), &f), TCS_RESULT_BAD_DATABASE_NAME_FORMAT);
    // Opening fails with FILE_OPEN_FAILED because the directory does not exist.
    EXPECT_EQ(palFssFileDBInit(nullptr, ("file://" + dir_ + "/no/such/dir.img").c_str(), &f),
              TCS_RESULT_FILE_OPEN_FAILED);
    EXPECT_EQ(f, nullptr);

    uint8_t byte = 0;
    uint32_t capacity = 0;
    // Every operation refuses a null handle with INVALID_HANDLE, including uninit itself.
    EXPECT_EQ(palFssGetFileDBSize(nullptr, &capacity, nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palStorageInitReadWrite(nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palFssReadFileDB(nullptr, 0, 1, &byte), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palFssWriteFileDB(nullptr, 0, 1, &byte), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(_palFssWriteFileDB(nullptr, 0, 1, &byte, 1), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palFssSectorEraseFileDB(nullptr, 0, 1), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palFssBulkEraseFileDB(nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palFssCommitFileDB(nullptr), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(palFssFileDBUninit(nullptr), TCS_RESULT_INVALID_HANDLE);
}

}  // namespace
