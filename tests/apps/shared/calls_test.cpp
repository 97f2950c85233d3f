// Client calls: request records byte for byte, replies unpacked, outputs only on success.

#include "tests/apps/shared/fixture.h"

#include "apps/shared/calls.h"
#include "platform/memory.h"
#include "tcs/handle_map.h"
#include "tcs/matching/templates.h"

#include <functional>

namespace tov::client::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Each expected record builds its padding and its fixed areas from these zero bytes, such as the 4
// trailing zeros after an open request's id or a 32768-byte data area.
Bytes zeros(size_t count) { return Bytes(count, 0); }

// Builds a fixed-size string field of `size` bytes, 260 by default. Only the characters are
// copied, so the terminator comes from the zero fill. For example, text("/d") is 2 bytes followed
// by 258 zeros.
Bytes text(const char* value, size_t size = 260) {
    Bytes out(size, 0);
    std::memcpy(out.data(), value, std::strlen(value));
    return out;
}

// Joins the parts in the order given. The expected request and reply payloads are written as such
// joins of words and areas.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Builds a 4-byte word with append32. Expected records then encode their words the same way that
// helper does.
Bytes u32(uint32_t value) {
    Bytes out;
    append32(out, value);
    return out;
}

Bytes u64(uint64_t value) {
    Bytes out;
    append64(out, value);
    return out;
}

// Only the address of this function matters here: the add-callback request carries it as a 64-bit
// word.
TcsResult noteEvent(void*, void*, EventRecord*) { return TCS_RESULT_OK; }
// Only the address matters here as well: the capture request carries it as a 64-bit word next to
// the context.
TcsResult noteCompletion(void*, TcsResult, void*) { return TCS_RESULT_OK; }

// Gives each test a live client and a request log that starts empty.
class CallsTest : public ServiceTest {
protected:
    // Requests are cleared after the client is made, so any request sent while creating it does
    // not count toward onlyRequest.
    void SetUp() override {
        ServiceTest::SetUp();
        client_ = createClient();
        service_->clearRequests();
    }

    // The one request the call sent (fails the test when it sent none or several).
    sim::service::Request onlyRequest() {
        // This is a copy of the log taken at this moment. A later clearRequests does not change
        // it.
        auto sent = service_->requests();
        EXPECT_EQ(sent.size(), 1u);
        // With nothing sent, it returns an empty Request instead of reading front() of an empty
        // vector. The EXPECT above has already marked the failure.
        return sent.empty() ? sim::service::Request{} : sent.front();
    }

    // This holds 0 until SetUp stores the created client.
    TcsHandle client_ = 0;
};

// Each row pairs one client call with the exact payload it must send and a canned reply, then
// checks what the call unpacked from that reply.
TEST_F(CallsTest, RequestsAreSentByteForByteAndRepliesUnpacked) {
    const uint64_t sensor = 0x1122334455667788ull;
    const uint64_t user = 0x0A0B0C0D0E0F1011ull;
    char version[80] = {};
    TcsHandle handle = 0;
    uint32_t value = 0;
    DeviceInfoRecord info{};
    SensorUidRecord uid{};
    uint8_t* data = nullptr;
    uint32_t dataLength = 0;
    LedConfigRecord led{};
    uint8_t pba = 0;
    const uint8_t payload[5] = {1, 2, 3, 4, 5};
    const uint8_t key[3] = {0xAA, 0xBB, 0xCC};
    // The function address is widened to 64 bits, because that is how the request must carry it.
    const uint64_t callback = uint64_t(reinterpret_cast<uintptr_t>(&noteEvent));
    const uint64_t completion = uint64_t(reinterpret_cast<uintptr_t>(&noteCompletion));
    // This value is passed as the user pointer and must appear unchanged as a 64-bit word in the
    // request.
    const uint64_t context = 0xC0FFEE;

    // `function` is the service function id that the reply is registered under and that the
    // request header must name. `check` is null when the call has no outputs to verify.
    struct Case {
        const char* name;
        uint8_t function;
        std::function<TcsResult()> call;
        Bytes request;
        Bytes reply;
        std::function<void()> check;
    };
    // The bytes 1..48 are all distinct, so the memcmp would catch a copy that is shifted or cut
    // short.
    Bytes deviceInfo(48);
    for (size_t i = 0; i < deviceInfo.size(); ++i) deviceInfo[i] = uint8_t(i + 1);
    // Five bytes of user data still travel in a full 32768-byte area. The rest of the area is
    // zeros.
    Bytes written = zeros(32768);
    std::memcpy(written.data(), payload, sizeof(payload));
    // The reply carries a whole area, but its length word says 2. Only bytes 9 and 8 may reach the
    // caller.
    Bytes stored = zeros(32768);
    stored[0] = 9;
    stored[1] = 8;

    // Every reply starts with a status word of 0. Some calls then expect an extra word before
    // their outputs, for example status, 0, then a 64-bit handle for sensor open.
    std::vector<Case> cases = {
        {"client callback add", 3,
         [&] { return tcsClientEventsAddCallback(client_, noteEvent, reinterpret_cast<void*>(context)); },
         cat({u64(client_), u64(callback), u64(context)}), u32(0), nullptr},
        {"version", 5, [&] { return tcsSensorGetVersionA(sensor, version); }, u64(sensor),
         cat({u32(0), text("04.40", 80)}), [&] { EXPECT_STREQ(version, "04.40"); }},
        {"sensor open", 7, [&] { return tcsSensorOpenA(client_, "usb-0001", &handle); },
         cat({u64(client_), text("usb-0001"), zeros(4)}), cat({u32(0), u32(0), u64(0x5151)}),
         [&] { EXPECT_EQ(handle, 0x5151u); }},
        {"image size", 11, [&] { return tcsSensorGetReconstructedImageMaxSize(sensor, &value); }, u64(sensor),
         cat({u32(0), u32(90000)}), [&] { EXPECT_EQ(value, 90000u); }},
        {"capture", 12,
         [&] { return tcsSensorGetFingerprintAsyncA(sensor, noteCompletion, reinterpret_cast<void*>(context), "/d"); },
         cat({u64(sensor), u64(completion), u64(context), text("/d"), zeros(4)}), u32(0), nullptr},
        {"create app storage", 23, [&] { return tcsDatabaseCreateAppStorage(0x77, "FEATURES", 3, &handle); },
         cat({u64(0x77), text("FEATURES"), u32(3)}), cat({u32(0), u32(0), u64(0x99)}),
         [&] { EXPECT_EQ(handle, 0x99u); }},
        {"set user data", 28, [&] { return tcsDatabaseSetUserData(user, 6, payload, sizeof(payload)); },
         cat({u64(user), u32(6), u32(5), written}), u32(0), nullptr},
        {"get user data", 29, [&] { return tcsDatabaseGetUserData(user, 6, &data, &dataLength); },
         cat({u64(user), u32(6), zeros(4)}), cat({u32(0), u32(2), stored}),
         [&] {
             // ASSERT leaves the check early on a wrong length, before data is indexed. The call
             // allocated the buffer, and it is released here with palRealFree.
             ASSERT_EQ(dataLength, 2u);
             EXPECT_EQ(data[0], 9);
             EXPECT_EQ(data[1], 8);
             palRealFree(data);
         }},
        {"set parameter", 50, [&] { return tcsSetParam(client_, 15, 100000); },
         cat({u64(client_), u32(15), u32(100000)}), u32(0), nullptr},
        {"get parameter", 51, [&] { return tcsGetParam(client_, 7, &value); }, cat({u64(client_), u32(7), zeros(4)}),
         cat({u32(0), u32(31)}), [&] { EXPECT_EQ(value, 31u); }},
        {"device info", 53, [&] { return tcsSensorGetDeviceInfo(sensor, &info); }, u64(sensor),
         cat({u32(0), deviceInfo}), [&] { EXPECT_EQ(std::memcmp(&info, deviceInfo.data(), 48), 0); }},
        {"symmetric key", 54, [&] { return tcsSetSymmetricKey(sensor, 1, 2, 3, key, sizeof(key)); },
         cat({u64(sensor), u32(1), u32(2), u32(3), Bytes{0xAA, 0xBB, 0xCC}, zeros(61), u32(3)}), u32(0), nullptr},
        {"LED config", 70,
         [&] {
             // The record is filled inside the call, just before it is sent. Only 2 of its bytes
             // are valid, and the request must show the size word 2, those bytes, and 22 zeros.
             led = LedConfigRecord{};
             led.size = 2;
             led.bytes[0] = 0x10;
             led.bytes[1] = 0x20;
             return tcsSensorLEDConfig(sensor, 26, &led);
         },
         cat({u64(sensor), u32(26), u32(2), Bytes{0x10, 0x20}, zeros(22)}), u32(0), nullptr},
        {"LED idle", 74, [&] { return tcsSensorLEDIdle(sensor); }, cat({u64(sensor), u32(28), zeros(28)}), u32(0),
         nullptr},
        {"LED enable", 76, [&] { return tcsSensorLEDEnable(1); }, u32(1), u32(0), nullptr},
        {"remove finger", 88,
         [&] {
             // The id is the 5 payload bytes. The request carries its length word 5, then the full
             // padded area, then the trailing 7.
             SizedBuffer id{sizeof(payload), payload};
             return tcsExRemoveUserFinger(sensor, 0x66, &id, 7);
         },
         cat({u64(sensor), u64(0x66), u32(5), written, u32(7)}), u32(0), nullptr},
        {"UID", 91, [&] { return tcsSensorGetUID(sensor, &uid); }, u64(sensor),
         cat({u32(0), Bytes{0x34, 0x12, 0x78, 0x56}, Bytes(16, 0xEE)}),
         [&] {
             // The reply bytes 34 12 and 78 56 give 0x1234 and 0x5678. Each of the two leading
             // fields takes two bytes, low byte first. The remaining 16 bytes fill uid.
             EXPECT_EQ(uid.first, 0x1234);
             EXPECT_EQ(uid.second, 0x5678);
             EXPECT_EQ(uid.uid[15], 0xEE);
         }},
        {"privileged transaction", 93, [&] { return tcsSensorStartPrivilegedTransaction(sensor); },
         cat({u64(sensor), u32(1), zeros(4)}), u32(0), nullptr},
        {"PBA flag get", 99, [&] { return tcsSensorGetPbaFlag(sensor, 3, &pba); }, cat({u64(sensor), Bytes{3}, zeros(7)}),
         cat({u32(0), Bytes{0x5A, 0, 0, 0}}), [&] { EXPECT_EQ(pba, 0x5A); }},
    };
    // Each case starts from an empty log and a reply registered only for its function. The reply
    // is cleared at the end, so it cannot answer a later case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->clearRequests();
        sim::service::CannedReply reply;
        reply.payload = c.reply;
        service_->setReply(c.function, reply);
        // An ASSERT here ends the whole test at the first failing case, since it returns from the
        // test body.
        ASSERT_EQ(c.call(), TCS_RESULT_OK);
        sim::service::Request sent = onlyRequest();
        EXPECT_EQ(sent.function, c.function);
        // The header must carry the caller's process and thread ids.
        EXPECT_EQ(sent.process, uint32_t(getpid()));
        EXPECT_EQ(sent.thread, uint32_t(palCurrentThreadId()));
        EXPECT_TRUE(sent.headerReservedZero);
        EXPECT_EQ(sent.payload, c.request);
        if (c.check) c.check();
        service_->clearReply(c.function);
    }
}

// The reply reports failure and still carries output bytes. None of them may reach the caller.
TEST_F(CallsTest, ServiceFailureLeavesOutputsEmpty) {
    // The service answers with a failure but fills the output fields all the same.
    sim::service::CannedReply failed;
    // This has the same layout as a successful open reply, but with a failure status. The 0x4242
    // handle must not be copied out, and the preset 1 must come back as 0.
    failed.payload = cat({u32(TCS_RESULT_SENSOR_NOT_FOUND), u32(0), u64(0x4242)});
    service_->setReply(7, failed);
    TcsHandle sensor = 0x1;
    EXPECT_EQ(tcsSensorOpenA(client_, "x", &sensor), TCS_RESULT_SENSOR_NOT_FOUND);
    EXPECT_EQ(sensor, 0u);

    failed.payload = cat({u32(TCS_RESULT_BAD_PARAM), u32(77)});
    service_->setReply(51, failed);
    // The value is preset to 5 to show that the call writes 0 on failure instead of leaving the
    // old value.
    uint32_t value = 5;
    EXPECT_EQ(tcsGetParam(client_, 1, &value), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(value, 0u);

    failed.payload = cat({u32(TCS_RESULT_ERROR), text("99.99", 80)});
    service_->setReply(5, failed);
    // The version buffer behaves differently from the handle and value: on failure it is left as
    // the caller had it.
    char version[80] = "untouched";
    EXPECT_EQ(tcsSensorGetVersionA(0x2, version), TCS_RESULT_ERROR);
    EXPECT_STREQ(version, "untouched");

    failed.payload = cat({u32(TCS_RESULT_ERROR), Bytes(48, 0x77)});
    service_->setReply(53, failed);
    DeviceInfoRecord info;
    // The 0x33 fill differs from both the reply's 0x77 and zero. A zero flashSize therefore shows
    // that the call zeroed the record.
    std::memset(&info, 0x33, sizeof(info));
    EXPECT_EQ(tcsSensorGetDeviceInfo(0x2, &info), TCS_RESULT_ERROR);
    EXPECT_EQ(info.flashSize, 0u);
}

// When the transfer itself fails, its result becomes the call's result instead of a TCS code.
TEST_F(CallsTest, TransferFailureIsTheCallsResult) {
    service_->setState(TOV_SERVICE_STATE_STOPPED);
    TcsHandle sensor = 0x1;
    uint32_t value = 5;
    EXPECT_EQ(tcsSensorOpenA(client_, "x", &sensor), TOV_RESULT_SERVICE_STOPPED);
    EXPECT_EQ(tcsGetParam(client_, 1, &value), TOV_RESULT_SERVICE_STOPPED);
    EXPECT_EQ(tcsSensorAbortFingerprint(0x3), TOV_RESULT_SERVICE_STOPPED);
    // Parameter 13 lives in the library and answers even now.
    EXPECT_EQ(tcsSetParam(client_, 13, 1), TCS_RESULT_OK);
    EXPECT_EQ(tcsGetParam(client_, 13, &value), TCS_RESULT_OK);
    EXPECT_EQ(value, 1u);
    // Nothing reached the log while the service was stopped. This includes the three calls that
    // failed.
    EXPECT_TRUE(service_->requests().empty());
    // Parameter 13 is put back to 0, so the value held in the library does not carry into other
    // tests.
    EXPECT_EQ(tcsSetParam(client_, 13, 0), TCS_RESULT_OK);
    // The service is returned to state 0 before the test ends.
    service_->setState(0);
}

TEST_F(CallsTest, ArgumentsRefusedBeforeAnythingIsSent) {
    // One byte over a 32768-byte area. The same array also serves as a 65-byte key and, with a
    // length of 262145, as an EFI image. That last case must be refused on its length alone.
    uint8_t big[32769] = {};
    TcsHandle handle = 0;
    uint32_t value = 0;
    char version[80];
    LedConfigRecord led{};
    // 25 is one over the 24 bytes that an LED record may carry.
    led.size = 25;
    struct Case {
        const char* name;
        std::function<TcsResult()> call;
        TcsResult expected;
    };
    // Each row gives the numeric result the call must return. Every row is refused on the client
    // side.
    std::vector<Case> cases = {
        {"user data one byte over the area", [&] { return tcsDatabaseSetUserData(1, 1, big, 32769); }, 17},
        {"null user data", [&] { return tcsDatabaseSetUserData(1, 1, nullptr, 4); }, 40},
        {"accuracy level 4", [&] { return tcsMatcherSetAccuracy(client_, 4); }, 17},
        {"accuracy without client", [&] { return tcsMatcherSetAccuracy(0, 1); }, 16},
        {"null sensor", [&] { return tcsSensorClose(0); }, 14},
        {"open without client", [&] { return tcsSensorOpenA(0, "x", &handle); }, 16},
        {"open without id", [&] { return tcsSensorOpenA(client_, nullptr, &handle); }, 17},
        {"open without out handle", [&] { return tcsSensorOpenA(client_, "x", nullptr); }, 13},
        {"version without buffer", [&] { return tcsSensorGetVersionA(1, nullptr); }, 202},
        {"null out value", [&] { return tcsGetParam(client_, 1, nullptr); }, 13},
        {"key over 64 bytes", [&] { return tcsSetSymmetricKey(client_, 0, 0, 0, big, 65); }, 17},
        {"symmetric key without client", [&] { return tcsSetSymmetricKey(0, 0, 0, 0, big, 1); }, 16},
        {"TTA without sensor", [&] { return tcsSensorStartTTAHandling(0); }, 4},
        {"LED record over 24 bytes", [&] { return tcsSensorLEDConfig(1, 1, &led); }, 17},
        {"EFI image over its area", [&] { return tcsSensorProgramEFIImage(1, big, 262145, 0); }, 17},
        {"cancel without sensor", [&] { return tcsCancelExOperation(0); }, 54},
        {"navigation", [&] { return tcsSensorNavigationStart(1); }, 6},
        {"navigation without sensor", [&] { return tcsSensorNavigationStart(0); }, 14},
        {"callback add without callback", [&] { return tcsClientEventsAddCallback(client_, nullptr, nullptr); }, 40},
        {"sensor id over 259 characters", [&] { return tcsSensorOpenA(client_, std::string(260, 'a').c_str(), &handle); }, 17},
        {"database format without URL", [&] { return tcsDatabaseFormatDatabasePriv(client_, nullptr); }, 17},
        {"user count without out value", [&] { return tcsDatabaseGetUserCount(1, nullptr); }, 13},
        {"version wide without buffer", [&] { return tcsSensorGetVersionW(1, nullptr); }, 202},
    };
    (void)value;
    (void)version;
    // EXPECT is used instead of ASSERT, so every row is tried and reported by name.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
    // No row may have sent a request, not even the ones refused with a later code.
    EXPECT_TRUE(service_->requests().empty());
}

// 32768 bytes is the largest amount accepted, the limit being one area.
TEST_F(CallsTest, DataOfExactlyOneAreaIsSent) {
    std::vector<uint8_t> full(32768, 0x5C);
    EXPECT_EQ(tcsDatabaseSetUserData(1, 2, full.data(), uint32_t(full.size())), TCS_RESULT_OK);
    sim::service::Request sent = onlyRequest();
    // The payload is 8 bytes for the user, 4 for index 2, 4 for the length, and 32768 of data,
    // which makes 32784. There is no trailing pad after the data.
    ASSERT_EQ(sent.payload.size(), 32784u);
    // The length word follows the 64-bit user and the 32-bit index.
    EXPECT_EQ(read32(sent.payload, 12), 32768u);
    EXPECT_EQ(sent.payload.back(), 0x5C);
}

TEST_F(CallsTest, AccuracyLevelsBecomeParameter15) {
    // Levels 1, 2 and 3 become the values 10000, 100000 and 1000000. Level 4 is refused earlier in
    // this file.
    for (auto [level, rate] : std::initializer_list<std::pair<uint32_t, uint32_t>>{{1, 10000}, {2, 100000}, {3, 1000000}}) {
        service_->clearRequests();
        EXPECT_EQ(tcsMatcherSetAccuracy(client_, level), TCS_RESULT_OK);
        sim::service::Request sent = onlyRequest();
        // The level is sent as an ordinary set-parameter request (function 50): parameter 15 at
        // offset 8, after the client, and the value at 12.
        EXPECT_EQ(sent.function, 50);
        EXPECT_EQ(read32(sent.payload, 8), 15u);
        EXPECT_EQ(read32(sent.payload, 12), rate) << level;
    }
}

// The reply's size word is 0, yet 12 bytes are copied: byte 11 takes 0x61 and byte 12 keeps its 0.
TEST_F(CallsTest, LedConfigReadOfSizeZeroCopiesTwelveBytes) {
    sim::service::CannedReply reply;
    reply.payload = cat({u32(0), u32(0), Bytes(24, 0x61)});
    service_->setReply(71, reply);
    LedConfigRecord record{};
    std::memset(record.bytes, 0, sizeof(record.bytes));
    EXPECT_EQ(tcsSensorLEDGetConfig(1, 4, &record), TCS_RESULT_OK);
    EXPECT_EQ(record.bytes[11], 0x61);
    EXPECT_EQ(record.bytes[12], 0);
    // The request carries the sensor, index 4, the size word 0, and 24 zero bytes.
    EXPECT_EQ(onlyRequest().payload, cat({u64(1), u32(4), u32(0), zeros(24)}));
}

TEST_F(CallsTest, ExportOfAUserWithoutTemplatesIsOneTransfer) {
    sim::service::CannedReply count;
    count.payload = cat({u32(0), u32(0)});
    service_->setReply(95, count);
    SizedBuffer id{3, reinterpret_cast<const uint8_t*>("bob")};
    uint32_t found = 9;
    // This is a non-null marker that is never dereferenced. It shows that the call writes nullptr
    // when there is nothing to export.
    OwnedBuffer* list = reinterpret_cast<OwnedBuffer*>(1);
    EXPECT_EQ(tcsExExportUserTemplates(1, 2, &id, &found, &list), TCS_RESULT_OK);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(list, nullptr);
    sim::service::Request sent = onlyRequest();
    EXPECT_EQ(sent.function, 95);
    // The payload size is the same as for any id. The 3-byte id does not shorten the request.
    EXPECT_EQ(sent.payload.size(), 32792u);
}

// The count comes from function 90 and the entries from function 89. Each entry is a length word
// followed by a 32768-byte area, and only `length` bytes of it are returned.
TEST_F(CallsTest, TwoCallListsAreUnpackedAndBounded) {
    Bytes entries = cat({u32(0), u32(2)});
    for (const char* name : {"ann", "bo"}) {
        Bytes area = zeros(32768);
        std::memcpy(area.data(), name, std::strlen(name));
        entries = cat({entries, u32(uint32_t(std::strlen(name))), area});
    }
    sim::service::CannedReply count;
    count.payload = cat({u32(0), u32(2)});
    service_->setReply(90, count);
    sim::service::CannedReply list;
    list.payload = entries;
    service_->setReply(89, list);
    uint32_t found = 0;
    OwnedBuffer* users = nullptr;
    ASSERT_EQ(tcsExGetEnrolledUserList(1, 2, &found, &users), TCS_RESULT_OK);
    ASSERT_EQ(found, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(users[0].data), users[0].length), "ann");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(users[1].data), users[1].length), "bo");
    // The list is freed with the count it was returned with.
    tcsExFreeBufferList(users, found);

    // A second count above the first would read past the buffer made for the first.
    count.payload = cat({u32(0), u32(1)});
    service_->setReply(90, count);
    // The count reply says 1, but the entry reply claims 2.
    list.payload = cat({u32(0), u32(2), u32(1), zeros(32768)});
    service_->setReply(89, list);
    users = nullptr;
    EXPECT_EQ(tcsExGetEnrolledUserList(1, 2, &found, &users), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(users, nullptr);
}

TEST_F(CallsTest, AuthenticationDataRequestsAndTheirByteString) {
    const uint8_t one[2] = {0x11, 0x12}, two[3] = {0x21, 0x22, 0x23}, three[1] = {0x31}, four[2] = {0x41, 0x42};
    SizedBuffer first{2, one}, third{1, three}, fourth{2, four};
    TypedSizedBuffer second{7, 3, two};
    sim::service::CannedReply reply;
    // All three functions get the same reply: status, a length of 3, then D1 D2 D3 padded out to
    // one area.
    reply.payload = cat({u32(0), u32(3), Bytes{0xD1, 0xD2, 0xD3}, zeros(32765)});
    for (uint8_t function : {uint8_t(85), uint8_t(86), uint8_t(92)}) {
        service_->setReply(function, reply);
    }
    struct Case {
        uint8_t function;
        std::function<TcsResult(uint8_t**, uint32_t*)> call;
        size_t size;
        // (offset, expected u32) pairs of the record's length and kind words
        std::vector<std::pair<size_t, uint32_t>> words;
    };
    // For function 85, the payload is 8 for the handle, then first's length at 8 and its area,
    // then second's kind 7 at 32780 and length 3 at 32784 with its area, 9 at 65556, and third's
    // length at 65560. Its area ends at 98332, and 4 zero bytes bring the total to 98336. Function
    // 92 shifts everything by 8 for the 0x99 handle and adds fourth.
    std::vector<Case> cases = {
        {85, [&](uint8_t** d, uint32_t* n) { return tcsExEnrollAuthData(0x51, &first, &second, 9, &third, d, n); },
         98336, {{8, 2}, {32780, 7}, {32784, 3}, {65556, 9}, {65560, 1}}},
        {86,
         [&](uint8_t** d, uint32_t* n) { return tcsExGetAuthToken(0x51, &first, &second, 9, &third, &fourth, d, n); },
         131104, {{8, 2}, {32780, 7}, {65560, 1}, {98332, 2}}},
        {92,
         [&](uint8_t** d, uint32_t* n) {
             return tcsExShareAuthData(0x51, 0x99, &first, &second, &third, &fourth, d, n);
         },
         131112, {{16, 2}, {32788, 7}, {32792, 3}, {65564, 1}, {98336, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.function));
        service_->clearRequests();
        uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(c.call(&data, &length), TCS_RESULT_OK);
        sim::service::Request sent = onlyRequest();
        EXPECT_EQ(sent.function, c.function);
        ASSERT_EQ(sent.payload.size(), c.size);
        // Every one of these requests starts with the 0x51 handle as a 64-bit word.
        EXPECT_EQ(read64(sent.payload, 0), 0x51u);
        for (auto [offset, word] : c.words) EXPECT_EQ(read32(sent.payload, offset), word) << offset;
        ASSERT_EQ(length, 3u);
        EXPECT_EQ(Bytes(data, data + 3), (Bytes{0xD1, 0xD2, 0xD3}));
        // The returned bytes are allocated by the call and released here.
        palRealFree(data);
    }
}

TEST_F(CallsTest, ImageRequestsCarryThePackedImage) {
    uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    TcsHandle image = 0;
    // The pixels form a 2 by 3 image of 6 bytes.
    ASSERT_EQ(tcsImageCreate(&image, pixels, sizeof(pixels), 2, 3, 0), TCS_RESULT_OK);
    uint32_t packedSize = 0;
    // A null buffer only reports the packed size. That size is used below to check the request
    // lengths.
    ASSERT_EQ(tcsImagePack(image, nullptr, &packedSize), TCS_RESULT_OK);

    IdentifiedUser user{1, 3, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>("eve")), 4, 0, nullptr};
    Bytes packedUser(TOV_PACKED_IDENTIFIED_USER_SIZE);
    // The user is packed into the layout the reply must carry for function 103.
    ASSERT_EQ(tcsIdentifiedUserEventPackUnpack(&user, packedUser.data(), 1), TCS_RESULT_OK);
    sim::service::CannedReply identified;
    identified.payload = cat({u32(1), u32(0), packedUser});  // count first, then the result
    service_->setReply(103, identified);
    uint32_t count = 0;
    IdentifiedUser* users = nullptr;
    ASSERT_EQ(tcsExIdentifyImage(0x51, 2, 0x61, 4, image, &count, &users), TCS_RESULT_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(users[0].area1), users[0].length1), "eve");
    EXPECT_EQ(users[0].value, 4u);
    tcsExFreeIdentifiedUsers(users, count);
    sim::service::Request sent = onlyRequest();
    // The identify request is a 32-byte head, the packed image, and 7 more bytes. In the head, the
    // size word at 28 must equal packedSize, and the marker TIMG sits at 36.
    ASSERT_EQ(sent.payload.size(), 32u + packedSize + 7);
    EXPECT_EQ(read32(sent.payload, 8), 2u);
    EXPECT_EQ(read64(sent.payload, 16), 0x61u);
    EXPECT_EQ(read32(sent.payload, 24), 4u);
    EXPECT_EQ(read32(sent.payload, 28), packedSize);
    EXPECT_EQ(std::memcmp(sent.payload.data() + 36, "TIMG", 4), 0);

    service_->clearRequests();
    SizedBuffer id{3, reinterpret_cast<const uint8_t*>("eve")};
    EXPECT_EQ(tcsExVerifyImage(0x51, 2, 0x61, 4, &id, image), TCS_RESULT_OK);
    sent = onlyRequest();
    // Verify adds the id between the head and the image. Its length 3 is at 28 and its bytes start
    // at 32. The image size word moves to 32800 and the marker to 32808.
    ASSERT_EQ(sent.payload.size(), 32804u + packedSize + 3);
    EXPECT_EQ(read32(sent.payload, 28), 3u);
    EXPECT_EQ(sent.payload[32], 'e');
    EXPECT_EQ(read32(sent.payload, 32800), packedSize);
    EXPECT_EQ(std::memcmp(sent.payload.data() + 32808, "TIMG", 4), 0);

    // A count the reply cannot hold is refused, not read past.
    identified.payload = cat({u32(2), u32(0), packedUser});
    service_->setReply(103, identified);
    EXPECT_EQ(tcsExIdentifyImage(0x51, 2, 0x61, 4, image, &count, &users), TCS_RESULT_BAD_PARAM);
    // The image handle is destroyed here, so the test does not leak it.
    EXPECT_EQ(tcsHandleDestroy(image), TCS_RESULT_OK);
}

TEST_F(CallsTest, TemplatesTravelPackedBothWays) {
    const uint8_t features[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    TcsHandle made = 0;
    ASSERT_EQ(tcsTemplateCreate(&made, features, sizeof(features)), TCS_RESULT_OK);
    uint32_t size = 0;
    // With a null buffer, the call only reports the packed size. The second call fills `packed`.
    ASSERT_EQ(tcsTemplatePack(made, nullptr, &size), TCS_RESULT_OK);
    Bytes packed(size);
    ASSERT_EQ(tcsTemplatePack(made, packed.data(), &size), TCS_RESULT_OK);

    EXPECT_EQ(tcsDatabaseExSetTemplateData(0x71, 0x51, made), TCS_RESULT_OK);
    Bytes area = zeros(32768);
    std::copy(packed.begin(), packed.end(), area.begin());
    // The set request is the two 64-bit handles, the size word, the packed template padded to one
    // area, and 4 zero bytes.
    EXPECT_EQ(onlyRequest().payload, cat({u64(0x71), u64(0x51), u32(size), area, zeros(4)}));

    sim::service::CannedReply reply;
    // The get reply is status, a 0 word, then the same area. The handle made from it must hold the
    // original 10 feature bytes.
    reply.payload = cat({u32(0), u32(0), area});
    service_->setReply(68, reply);
    TcsHandle back = 0;
    ASSERT_EQ(tcsDatabaseExGetTemplateData(0x71, 0x51, &back), TCS_RESULT_OK);
    ASSERT_NE(back, 0u);
    ASSERT_EQ(tcsTemplateGetDataSize(back), sizeof(features));
    uint8_t got[sizeof(features)];
    ASSERT_EQ(tcsTemplateGetData(back, got, sizeof(got)), TCS_RESULT_OK);
    EXPECT_EQ(std::memcmp(got, features, sizeof(got)), 0);

    // A blob offset that points past the reply is refused before anything is unpacked.
    Bytes bad = area;
    uint32_t offset = 32760;
    // The blob offset field of the packed template sits 4 bytes past the start of the area.
    std::memcpy(bad.data() + 4 + offsetof(EnrollTemplate, blob), &offset, 4);
    bad[offset + 1] = 0xFF;  // a blob of 65280 bytes
    reply.payload = cat({u32(0), u32(0), bad});
    service_->setReply(68, reply);
    TcsHandle none = 0;
    EXPECT_EQ(tcsDatabaseExGetTemplateData(0x71, 0x51, &none), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(none, 0u);
    // A zero database handle and a zero template are refused, each with its own result.
    EXPECT_EQ(tcsDatabaseExGetTemplateData(0, 0x51, &none), TCS_RESULT_INVALID_TEMPLATE_HANDLE);
    EXPECT_EQ(tcsDatabaseExSetTemplateData(0x71, 0x51, 0), TCS_RESULT_INVALID_HANDLE);
    // Both the template made here and the one read back are destroyed.
    tcsHandleDestroy(made);
    tcsHandleDestroy(back);
}

// Every length inside a reply is checked against the bytes that came: a word claiming more is
// refused, not answered with the zeros of the record it was read into, nor read past. A template's
// profile carries its own size word, which packing the template again copies by.
TEST_F(CallsTest, LengthsInsideRepliesAreCheckedAgainstTheBytesThatCame) {
    const uint8_t features[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    TcsHandle made = 0;
    ASSERT_EQ(tcsTemplateCreate(&made, features, sizeof(features)), TCS_RESULT_OK);
    Bytes profile(16, 0x33);
    // The profile's first word is its own size, 16. The other 12 bytes are 0x33.
    profile[0] = 16;
    profile[1] = profile[2] = profile[3] = 0;
    ASSERT_EQ(tcsTemplateSetASPProfile(made, profile.data(), 16), TCS_RESULT_OK);
    uint32_t size = 0;
    ASSERT_EQ(tcsTemplatePack(made, nullptr, &size), TCS_RESULT_OK);
    Bytes packed(size);
    ASSERT_EQ(tcsTemplatePack(made, packed.data(), &size), TCS_RESULT_OK);
    tcsHandleDestroy(made);
    // This is where the packed template's profile section starts. Its first word is the section
    // size and its second is the profile's own size word.
    const uint32_t profileAt = read32(packed, 4 + offsetof(EnrollTemplate, aspProfile));
    // The two words are rewritten in a copy of the good packed template, which is then wrapped as
    // a successful reply to function 68.
    auto withWords = [&](uint32_t sectionSize, uint32_t ownSize) {
        Bytes bad = packed;
        std::memcpy(bad.data() + profileAt, &sectionSize, 4);
        std::memcpy(bad.data() + profileAt + 4, &ownSize, 4);
        return cat({u32(0), u32(0), bad});
    };
    // Each helper also checks that a refused read leaves its output at 0 or null.
    auto getTemplate = [] {
        TcsHandle back = 0;
        TcsResult result = tcsDatabaseExGetTemplateData(0x71, 0x51, &back);
        EXPECT_EQ(back, 0u);
        tcsHandleDestroy(back);
        return result;
    };
    auto getData = [] {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        TcsResult result = tcsDatabaseGetUserData(0x41, 3, &data, &length);
        EXPECT_EQ(data, nullptr);
        palRealFree(data);
        return result;
    };
    auto getAuthData = [] {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        TcsResult result = tcsExEnrollAuthData(0x51, nullptr, nullptr, 0, nullptr, &data, &length);
        EXPECT_EQ(data, nullptr);
        palRealFree(data);
        return result;
    };
    auto listUsers = [] {
        uint32_t found = 0;
        OwnedBuffer* users = nullptr;
        TcsResult result = tcsExGetEnrolledUserList(0x51, 0x61, &found, &users);
        EXPECT_EQ(users, nullptr);
        tcsExFreeBufferList(users, found);
        return result;
    };
    auto exportTemplates = [] {
        SizedBuffer id{3, reinterpret_cast<const uint8_t*>("bob")};
        uint32_t found = 0;
        OwnedBuffer* list = nullptr;
        TcsResult result = tcsExExportUserTemplates(0x51, 0x61, &id, &found, &list);
        EXPECT_EQ(list, nullptr);
        tcsExFreeBufferList(list, found);
        return result;
    };
    // A count of 1 from functions 90 and 95 makes the list and export calls go on to their second
    // request, 89 and 96, where the bad entries are.
    sim::service::CannedReply one;
    one.payload = cat({u32(0), u32(1)});
    service_->setReply(90, one);
    service_->setReply(95, one);
    struct Case {
        const char* name;
        uint8_t function;
        Bytes reply;
        std::function<TcsResult()> call;
    };
    // Each reply is one short of, or well short of, what its words claim. For example, the auth
    // reply claims 40 bytes and carries 39, and the export entry claims 50 and carries 49.
    const Case cases[] = {
        {"template: profile word larger than its section", 68, withWords(16, 4096), getTemplate},
        {"template: profile section too short for its word", 68, withWords(2, 2), getTemplate},
        {"template: empty profile section", 68, withWords(0, 0), getTemplate},
        {"template: packed length beyond the reply", 68,
         cat({u32(0), u32(0), Bytes(packed.begin(), packed.begin() + 40)}), getTemplate},
        {"template: profile beyond the reply", 68,
         cat({u32(0), u32(0), Bytes(packed.begin(), packed.begin() + profileAt + 8)}), getTemplate},
        {"template: reply without the pad", 68, u32(0), getTemplate},
        {"data read: length beyond the reply", 29, cat({u32(0), u32(100), zeros(10)}), getData},
        {"data read: no length word", 29, u32(0), getData},
        {"authentication data: length beyond the reply", 85, cat({u32(0), u32(40), zeros(39)}), getAuthData},
        {"user list: entry beyond the reply", 89, cat({u32(0), u32(1), u32(50), zeros(10)}), listUsers},
        {"user list: entry without its length word", 89, cat({u32(0), u32(1), zeros(2)}), listUsers},
        {"export: entry beyond the reply", 96, cat({u32(0), u32(1), u32(7), u32(50), zeros(49)}),
         exportTemplates},
    };
    // Every row must come back as TCS_RESULT_BAD_PARAM.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::service::CannedReply reply;
        reply.payload = c.reply;
        service_->setReply(c.function, reply);
        EXPECT_EQ(c.call(), TCS_RESULT_BAD_PARAM);
    }
    // A reply whose words agree with what came passes, the last of each entry's area left out.
    sim::service::CannedReply fits;
    // A length of 3 with exactly 3 bytes and no area padding passes. The check is against the
    // claimed length, not the full area size.
    fits.payload = cat({u32(0), u32(1), u32(3), Bytes{'a', 'n', 'n'}});
    service_->setReply(89, fits);
    uint32_t found = 0;
    OwnedBuffer* users = nullptr;
    ASSERT_EQ(tcsExGetEnrolledUserList(0x51, 0x61, &found, &users), TCS_RESULT_OK);
    ASSERT_EQ(found, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(users[0].data), users[0].length), "ann");
    tcsExFreeBufferList(users, found);
    fits.payload = cat({u32(0), u32(0), packed});
    service_->setReply(68, fits);
    TcsHandle back = 0;
    ASSERT_EQ(tcsDatabaseExGetTemplateData(0x71, 0x51, &back), TCS_RESULT_OK);
    uint32_t again = 0;
    // Packing the read-back template again gives the original size. This shows the profile was
    // kept with its own size word intact.
    EXPECT_EQ(tcsTemplatePack(back, nullptr, &again), TCS_RESULT_OK);
    EXPECT_EQ(again, size);
    tcsHandleDestroy(back);
}

}  // namespace
}  // namespace tov::client::testing
