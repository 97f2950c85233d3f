// Enroll templates and match results: the packed byte form, round trips, profiles and accessors.
#include "platform/memory.h"
#include "tcs/handle_map.h"
#include "tcs/matching/templates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Each test gets a fresh handle table with the template cleanups registered. TearDown shuts the
// table down first and only then clears the cleanup callbacks for both enroll-template and
// match-result handles, so the next test starts with none of them left.
class TemplateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(tcsSafeHandlesInitialize(), TCS_RESULT_OK);
        _tcsTemplateRegisterCleanups();
    }
    void TearDown() override {
        tcsSafeHandlesUnInitialize();
        _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_ENROLL_TEMPLATE, nullptr);
        _tcsSafeHandleSetCleanup(TCS_HANDLE_TYPE_MATCH_RESULTS, nullptr);
    }
};

// Reads a little-endian 32-bit word at a byte offset. For example, bytes 3B 00 00 00 give 59.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Joins two little-endian words into 64 bits, the word at `at` being the low half.
uint64_t u64(const std::vector<uint8_t>& b, size_t at) { return u32(b, at) | uint64_t(u32(b, at + 4)) << 32; }

// Builds a profile whose first four bytes hold its own size as a little-endian word, followed by
// `fill`. Only the low byte is written, so this works for sizes under 256. For example,
// profileOf(20, 0x99) gives 14 00 00 00 and then sixteen 0x99 bytes.
std::vector<uint8_t> profileOf(uint32_t size, uint8_t fill) {
    std::vector<uint8_t> p(size, fill);
    p[0] = uint8_t(size);
    p[1] = p[2] = p[3] = 0;
    return p;
}

// The first call, with a null buffer, only reports the size. The second call fills a buffer
// pre-set to 0xEE, so any byte the packer fails to write shows up as 0xEE in the comparisons.
std::vector<uint8_t> pack(uint64_t handle) {
    uint32_t size = 0;
    EXPECT_EQ(tcsTemplatePack(handle, nullptr, &size), TCS_RESULT_OK);
    std::vector<uint8_t> out(size, 0xEE);
    EXPECT_EQ(tcsTemplatePack(handle, out.data(), &size), TCS_RESULT_OK);
    return out;
}

// The packed form is a 4-byte length, a 52-byte header and then the data. The length covers the
// header and data but not itself: 52 + 5 = 57, and 4 + 57 = 61 bytes in total.
TEST_F(TemplateTest, CreateFillsTheHeader) {
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    uint64_t h = 0;
    ASSERT_EQ(tcsTemplateCreate(&h, data, 5), TCS_RESULT_OK);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(tcsTemplateGetDataSize(h), 5u);
    EXPECT_EQ(tcsTemplateGetType(h), 1u);
    std::vector<uint8_t> packed = pack(h);
    ASSERT_EQ(packed.size(), 56u + 5);
    // L, then the header as it lies in the record.
    EXPECT_EQ(u32(packed, 0), 52u + 5);
    EXPECT_EQ(std::memcmp(&packed[4], "TTML", 4), 0);
    EXPECT_EQ(u32(packed, 8), 5u);        // data size
    EXPECT_EQ(u32(packed, 12), 1u);       // type
    // The version is a little-endian 16-bit field at offset 24.
    EXPECT_EQ(packed[24] | packed[25] << 8, 1);  // version
    EXPECT_EQ(u64(packed, 32), 0u);       // no blob
    EXPECT_EQ(u64(packed, 48), 0u);       // no profile
    EXPECT_EQ(std::memcmp(&packed[56], data, 5), 0);
    EXPECT_EQ(tcsHandleDestroy(h), TCS_RESULT_OK);
}

TEST_F(TemplateTest, CreateRefusals) {
    const uint8_t data[1] = {7};
    uint64_t h = 99;
    EXPECT_EQ(tcsTemplateCreate(nullptr, data, 1), TCS_RESULT_NULL_HANDLE_POINTER);
    EXPECT_EQ(tcsTemplateCreate(&h, nullptr, 1), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsTemplateCreate(&h, data, 0), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(h, 0u);
    EnrollTemplate* t = nullptr;
    EXPECT_EQ(_tcsTemplateCreate(&t, data, 0), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(_tcsTemplateDestroy(nullptr), TCS_RESULT_INVALID_HANDLE);
}

TEST_F(TemplateTest, PackedLayoutWithProfileAndBlob) {
    std::vector<uint8_t> data(7);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x40 + i);
    // With 7 data bytes L is 59. Any section placed after the record starts at 4 + L = 63 in the
    // packed bytes.
    const uint32_t L = 52 + 7;

    // Only a profile of 20 bytes: the ASP section starts right behind the record.
    uint64_t h = 0;
    ASSERT_EQ(tcsTemplateCreate(&h, data.data(), 7), TCS_RESULT_OK);
    std::vector<uint8_t> profile = profileOf(20, 0x99);
    ASSERT_EQ(tcsTemplateSetASPProfile(h, profile.data(), 20), TCS_RESULT_OK);
    std::vector<uint8_t> packed = pack(h);
    // The profile section is its own 4-byte size word followed by the 20 profile bytes, hence the
    // 24.
    ASSERT_EQ(packed.size(), 56u + 7 + 24);
    EXPECT_EQ(u64(packed, 32), 0u);
    // Offset 48 holds the section's absolute position in the packed bytes, not a position relative
    // to the header.
    EXPECT_EQ(u64(packed, 48), 4u + L);
    EXPECT_EQ(u32(packed, 4 + L), 20u);
    EXPECT_EQ(std::vector<uint8_t>(packed.begin() + 8 + L, packed.end()), profile);

    // A blob of 10 bytes and a profile of 20: blob at 4 + L, profile at 18 + L.
    EnrollTemplate* record = nullptr;
    void* object = nullptr;
    ASSERT_EQ(tcsSafeEnrollTemplateHandleFetch(h, &object), TCS_RESULT_OK);
    record = static_cast<EnrollTemplate*>(object);
    record->blob = static_cast<uint8_t*>(palRealMalloc(10));
    for (int i = 0; i < 10; ++i) record->blob[i] = uint8_t(0xB0 + i);
    record->blobSize = 10;
    packed = pack(h);
    // The blob section, a size word plus 10 bytes, takes 14 bytes and comes first. That pushes the
    // profile section from 4 + L to 18 + L.
    ASSERT_EQ(packed.size(), 56u + 7 + 14 + 24);
    EXPECT_EQ(u64(packed, 32), 4u + L);
    // Offset 40 holds the blob's length; offset 32 holds where its section starts.
    EXPECT_EQ(u32(packed, 40), 10u);
    EXPECT_EQ(u64(packed, 48), 18u + L);
    EXPECT_EQ(u32(packed, 4 + L), 10u);
    EXPECT_EQ(packed[8 + L], 0xB0);
    EXPECT_EQ(u32(packed, 18 + L), 20u);

    uint64_t back = 0;
    ASSERT_EQ(tcsTemplateUnPack(packed.data(), &back), TCS_RESULT_OK);
    ASSERT_NE(back, 0u);
    // Unpacking and repacking must give exactly the same bytes, blob and profile included.
    EXPECT_EQ(pack(back), packed);
    ASSERT_EQ(tcsSafeEnrollTemplateHandleFetch(back, &object), TCS_RESULT_OK);
    auto* copy = static_cast<EnrollTemplate*>(object);
    // The header is byte-packed: read its pointers into locals before comparing.
    uint8_t* copiedBlob = copy->blob;
    uint8_t* originalBlob = record->blob;
    ASSERT_NE(copiedBlob, nullptr);
    EXPECT_EQ(uint32_t(copy->blobSize), 10u);
    EXPECT_EQ(std::memcmp(copiedBlob, originalBlob, 10), 0);
    std::vector<uint8_t> got(20);
    EXPECT_EQ(tcsTemplateGetASPProfile(back, got.data(), 20), TCS_RESULT_OK);
    EXPECT_EQ(got, profile);
    tcsHandleDestroy(back);
    tcsHandleDestroy(h);
}

// A packed form from another process whose profile section disagrees with the profile's own size
// word is refused: packing or cloning the template would copy by that word, past the profile.
TEST_F(TemplateTest, UnpackRefusesAProfileWhoseOwnSizeDisagrees) {
    const uint8_t data[3] = {1, 2, 3};
    uint64_t h = 0;
    ASSERT_EQ(tcsTemplateCreate(&h, data, 3), TCS_RESULT_OK);
    std::vector<uint8_t> profile = profileOf(20, 0x55);
    ASSERT_EQ(tcsTemplateSetASPProfile(h, profile.data(), 20), TCS_RESULT_OK);
    const std::vector<uint8_t> packed = pack(h);
    // Every case overwrites the same two words: the section's size word at `at` and the profile's
    // own size word right behind it.
    const uint32_t at = u32(packed, 48);  // the profile's section: its size, then the profile
    struct Case {
        const char* name;
        uint32_t sectionSize;
        uint32_t ownSize;
    };
    for (const Case& c : {Case{"own word larger than the section", 20, 4096},
                          Case{"own word smaller than the section", 20, 12},
                          Case{"a section too short for the word", 2, 2},
                          Case{"an empty section", 0, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = packed;
        std::memcpy(bad.data() + at, &c.sectionSize, 4);
        std::memcpy(bad.data() + at + 4, &c.ownSize, 4);
        uint64_t back = 7;
        // Each refusal also zeroes the output handle, which was preset to 7 to show that it gets
        // written.
        EXPECT_EQ(tcsTemplateUnPack(bad.data(), &back), TCS_RESULT_BAD_PARAM);
        EXPECT_EQ(back, 0u);
    }
    tcsHandleDestroy(h);
}

// The cipher fields read as an image's are: the blob is the IV, the word after it the padding.
TEST_F(TemplateTest, CipherFieldsOfAnEncryptedTemplate) {
    const uint8_t data[3] = {1, 2, 3};
    uint64_t h = 0;
    ASSERT_EQ(tcsTemplateCreate(&h, data, 3), TCS_RESULT_OK);
    // The IV pointer is preset to something non-null, so the getter is seen writing a null when
    // the template has no blob.
    void* iv = &h;
    uint32_t length = 99, padding = 99;
    ASSERT_EQ(tcsCryptoTemplateGetIV(h, &iv, &length), TCS_RESULT_OK);
    EXPECT_EQ(iv, nullptr);
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(tcsCryptoTemplateGetPaddingSize(h, &padding), TCS_RESULT_OK);
    EXPECT_EQ(padding, 0u);

    void* object = nullptr;
    ASSERT_EQ(tcsSafeEnrollTemplateHandleFetch(h, &object), TCS_RESULT_OK);
    auto* record = static_cast<EnrollTemplate*>(object);
    auto* blob = static_cast<uint8_t*>(palRealMalloc(16));
    std::memset(blob, 0x1F, 16);
    record->blob = blob;
    record->blobSize = 16;
    // The padding getter returns this header field unchanged; the 11 has no meaning of its own.
    record->reserved = 11;
    ASSERT_EQ(tcsCryptoTemplateGetIV(h, &iv, &length), TCS_RESULT_OK);
    EXPECT_EQ(iv, blob);
    EXPECT_EQ(length, 16u);
    ASSERT_EQ(tcsCryptoTemplateGetPaddingSize(h, &padding), TCS_RESULT_OK);
    EXPECT_EQ(padding, 11u);

    EXPECT_EQ(tcsCryptoTemplateGetIV(h, nullptr, &length), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsCryptoTemplateGetIV(h, &iv, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsCryptoTemplateGetPaddingSize(h, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsHandleDestroy(h), TCS_RESULT_OK);
    // Once the handle is destroyed, both cipher getters report BAD_PARAM rather than
    // INVALID_HANDLE.
    EXPECT_EQ(tcsCryptoTemplateGetIV(h, &iv, &length), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsCryptoTemplateGetPaddingSize(h, &padding), TCS_RESULT_BAD_PARAM);
}

TEST_F(TemplateTest, PackWithNullBufferOnlySizesAndUnknownHandlesAreRefused) {
    const uint8_t data[3] = {1, 2, 3};
    uint64_t h = 0;
    ASSERT_EQ(tcsTemplateCreate(&h, data, 3), TCS_RESULT_OK);
    uint32_t size = 0;
    EXPECT_EQ(tcsTemplatePack(h, nullptr, &size), TCS_RESULT_OK);
    // 56 bytes of length and header plus 3 data bytes make 59.
    EXPECT_EQ(size, 59u);
    EXPECT_EQ(tcsTemplatePack(h, nullptr, nullptr), TCS_RESULT_NULL_POINTER);
    // For an unknown handle, sizing-only packing reports NULL_POINTER, not INVALID_HANDLE.
    EXPECT_EQ(tcsTemplatePack(h + 1000, nullptr, &size), TCS_RESULT_NULL_POINTER);
    uint64_t out = 5;
    EXPECT_EQ(tcsTemplateUnPack(nullptr, &out), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsTemplateUnPack(data, nullptr), TCS_RESULT_NULL_HANDLE_POINTER);
    // A length shorter than a header is not something the packer writes.
    const uint8_t shortRecord[8] = {10, 0, 0, 0};
    EXPECT_EQ(tcsTemplateUnPack(shortRecord, &out), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(out, 0u);
    tcsHandleDestroy(h);
}

TEST_F(TemplateTest, ProfileRulesAndSetters) {
    const uint8_t data[4] = {9, 9, 9, 9};
    uint64_t h = 0;
    ASSERT_EQ(tcsTemplateCreate(&h, data, 4), TCS_RESULT_OK);
    // A 12-byte profile is accepted. The cases below show that a 4-byte profile, or one whose own
    // size word (13) disagrees with the size passed (12), is refused.
    std::vector<uint8_t> good = profileOf(12, 0x11);
    ASSERT_EQ(tcsTemplateSetASPProfile(h, good.data(), 12), TCS_RESULT_OK);
    struct Case {
        std::vector<uint8_t> profile;
        uint32_t size;
        TcsResult expected;
    };
    std::vector<uint8_t> wrongSize = profileOf(12, 0x22);
    wrongSize[0] = 13;
    for (const Case& c : std::vector<Case>{{profileOf(4, 0), 4, TCS_RESULT_BAD_PARAM},
                                           {wrongSize, 12, TCS_RESULT_BAD_PARAM}}) {
        EXPECT_EQ(tcsTemplateSetASPProfile(h, c.profile.data(), c.size), c.expected);
    }
    EXPECT_EQ(tcsTemplateSetASPProfile(h, nullptr, 12), TCS_RESULT_NULL_POINTER);
    // The refused profiles left the old one.
    EXPECT_EQ(tcsTemplateGetASPProfileSize(h), 12u);
    std::vector<uint8_t> got(12);
    // A buffer one byte smaller than the stored 12-byte profile is refused, not filled partly.
    EXPECT_EQ(tcsTemplateGetASPProfile(h, got.data(), 11), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsTemplateGetASPProfile(h, got.data(), 12), TCS_RESULT_OK);
    EXPECT_EQ(got, good);

    // A user ID of 0 is refused, while finger 0 is accepted.
    EXPECT_EQ(tcsTemplateSetUserID(h, 0), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsTemplateSetUserID(h, 77), TCS_RESULT_OK);
    EXPECT_EQ(tcsTemplateSetFinger(h, 0), TCS_RESULT_OK);
    EXPECT_EQ(tcsTemplateSetFinger(h, 3), TCS_RESULT_OK);
    // The features setter accepts the value as given; no range is checked here for 41.
    EXPECT_EQ(tcsTemplateSetFeatures(h, 41), TCS_RESULT_OK);
    EXPECT_EQ(tcsTemplateGetUserID(h), 77u);
    EXPECT_EQ(tcsTemplateGetFinger(h), 3u);
    EXPECT_EQ(tcsTemplateGetFeatures(h), 41u);

    uint8_t buffer[8] = {};
    EXPECT_EQ(tcsTemplateGetData(h, buffer, 4), TCS_RESULT_OK);
    EXPECT_EQ(buffer[3], 9);
    EXPECT_EQ(tcsTemplateGetData(h, buffer, 0), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsTemplateGetData(h, buffer, 5), TCS_RESULT_BAD_PARAM);  // beyond the data
    EXPECT_EQ(tcsTemplateGetData(h, nullptr, 4), TCS_RESULT_NULL_POINTER);

    // An unknown handle: 4 for operations, 0 for getters.
    const uint64_t unknown = h + 1000;
    EXPECT_EQ(tcsTemplateSetFinger(unknown, 1), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(tcsTemplateGetData(unknown, buffer, 1), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(tcsTemplateGetDataSize(unknown), 0u);
    EXPECT_EQ(tcsTemplateGetASPProfile(unknown, got.data(), 12), TCS_RESULT_INVALID_HANDLE);
    tcsHandleDestroy(h);
}

// Cloning copies the data, user ID, finger and profile. It resets the type to 1 and the features
// to 0, whatever the source held.
TEST_F(TemplateTest, CloneCopiesDataProfileAndIdentityOnly) {
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    EnrollTemplate* t = nullptr;
    ASSERT_EQ(_tcsTemplateCreate(&t, data, 6), TCS_RESULT_OK);
    t->templateType = 5;
    t->userId = 8;
    t->finger = 2;
    t->features = 30;
    std::vector<uint8_t> profile = profileOf(16, 0x5A);
    ASSERT_EQ(_tcsTemplateSetASPProfile(t, profile.data(), 16), TCS_RESULT_OK);
    EnrollTemplate* c = nullptr;
    ASSERT_EQ(_tcsTemplateClone(t, &c), TCS_RESULT_OK);
    EXPECT_EQ(uint32_t(c->templateType), 1u);
    EXPECT_EQ(uint32_t(c->userId), 8u);
    EXPECT_EQ(uint32_t(c->finger), 2u);
    EXPECT_EQ(uint32_t(c->features), 0u);
    EXPECT_EQ(_tcsTemplateGetASPProfileSize(c), 16u);
    uint8_t* copiedProfile = c->aspProfile;
    uint8_t* originalProfile = t->aspProfile;
    // The clone's profile lives in its own buffer, so destroying either template leaves the
    // other's profile intact.
    EXPECT_NE(copiedProfile, originalProfile);
    EXPECT_EQ(std::memcmp(c->data, data, 6), 0);
    _tcsTemplateDestroy(c);
    _tcsTemplateDestroy(t);
    // A null source is refused as INVALID_HANDLE, and the output is set to null rather than left
    // as the previous clone's pointer.
    EXPECT_EQ(_tcsTemplateClone(nullptr, &c), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(c, nullptr);
}

TEST_F(TemplateTest, MatchResultHandleOwnsItsExtraData) {
    auto* r = static_cast<MatchResult*>(palRealMalloc(sizeof(MatchResult)));
    *r = MatchResult{3, 1500, 12, 4, 1, 1, static_cast<uint8_t*>(palRealMalloc(1024)), 1024, {}};
    uint64_t h = 0;
    // The handle takes over the result and its extra buffer; the test never frees either itself.
    ASSERT_EQ(tcsSafeMatchResultsHandleCreate(r, &h), TCS_RESULT_OK);
    EXPECT_EQ(tcsMatchResultsGetIndex(h), 3u);
    EXPECT_EQ(tcsMatchResultsGetScore(h), 1500u);
    EXPECT_EQ(tcsMatchResultsGetUserID(h), 12u);
    EXPECT_EQ(tcsMatchResultsGetFinger(h), 4u);
    EXPECT_EQ(tcsMatchResultsGetStatus(h), 1u);
    EXPECT_EQ(tcsMatchResultsGetEnrollUpdate(h), 1u);
    EXPECT_EQ(tcsMatchResultsDestroyHandle(h), TCS_RESULT_OK);  // LeakSanitizer checks the buffer went too
    // After destruction, the score getter for the stale handle gives 0 rather than an error code.
    EXPECT_EQ(tcsMatchResultsGetScore(h), 0u);
}

}  // namespace
