// In-process matchers: opening per client, the matcher's id string, the argument checks of each
// operation and the release of result handles when a match fails.
#include "apps/shared/inproc_matchers.h"

#include "sim/swipe/grey_image.h"
#include "tests/apps/shared/fixture.h"
#include "tests/print_set.h"
#include "wrappers/fprint/tfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace {

using tov::client::testing::ServiceTest;

// Adds an image helper to ServiceTest; the tests below also use its createClient and requestsOf.
class InprocMatcherTest : public ServiceTest {
protected:
    // ASSERT macros cannot be used in a function that returns a value. A failed load or create is
    // therefore only recorded, and the handle comes back as 0, so later calls get a null image
    // rather than the test stopping here.
    uint64_t fingerImage(const char* name = "101_1.tif") {
        swipe_model::GreyImage image;
        EXPECT_TRUE(swipe_model::loadTiff(tovtest::fvcPath(name), image));
        uint64_t handle = 0;
        // The pixel buffer is passed with its byte count, then height before width; swapping them
        // would describe the image transposed.
        EXPECT_EQ(tcsImageCreate(&handle, image.pixels.data(), uint32_t(image.pixels.size()), image.height,
                                 image.width, 0),
                  TCS_RESULT_OK);
        return handle;
    }
};

// Matcher slots belong to each client: a second open of an id already open on one client fails,
// while another client may still open it.
TEST_F(InprocMatcherTest, OneMatcherOfAnIdPerClient) {
    TcsHandle first = createClient();
    TcsHandle second = createClient();
    TcsHandle a = 0, b = 0, c = 0;
    ASSERT_EQ(tcsMatcherOpen(first, 1, &a), TCS_RESULT_OK);
    EXPECT_EQ(tcsMatcherGetID(a), 1u);
    EXPECT_EQ(tcsMatcherOpen(first, 1, &b), TCS_RESULT_INVALID);
    EXPECT_EQ(tcsMatcherOpen(first, 0, &b), TCS_RESULT_INVALID);  // 0 is matcher 1
    // A refused open leaves the output at 0, so b is still free for the second client's open
    // below.
    EXPECT_EQ(b, 0u);
    ASSERT_EQ(tcsMatcherOpen(second, 0, &b), TCS_RESULT_OK);
    EXPECT_EQ(tcsMatcherGetID(b), 1u);
    // Each of these ids is refused with code 300 and the output left at 0; c is reset every round
    // so a value left from an earlier round could not pass the check.
    for (uint32_t id : {3u, 5u, 256u, 259u}) {
        c = 0;
        EXPECT_EQ(tcsMatcherOpen(first, id, &c), 300u) << id;
        EXPECT_EQ(c, 0u) << id;
    }
    // A client handle of 0 and a null output pointer are both caught before any slot is taken.
    EXPECT_EQ(tcsMatcherOpen(0, 1, &c), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsMatcherOpen(first, 1, nullptr), TCS_RESULT_NULL_POINTER);

    // Closed, the id may be opened again; a closed handle is unknown.
    ASSERT_EQ(tcsMatcherClose(a), TCS_RESULT_OK);
    // Closing forgets the handle: a second close is refused, and GetID on it returns 0 rather than
    // the old id.
    EXPECT_EQ(tcsMatcherClose(a), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsMatcherGetID(a), 0u);
    // Reopening id 1 on the same client now succeeds, which shows that close frees the client's
    // slot.
    ASSERT_EQ(tcsMatcherOpen(first, 1, &a), TCS_RESULT_OK);
    EXPECT_EQ(tcsMatcherClose(a), TCS_RESULT_OK);
    EXPECT_EQ(tcsMatcherClose(b), TCS_RESULT_OK);
}

// Opening a matcher makes exactly one GET_PARAM request, whose payload holds the client handle in
// bytes 0 to 7 and parameter number 15 in bytes 8 to 11.
TEST_F(InprocMatcherTest, NewMatcherReadsTheClientsFalseAcceptanceRate) {
    TcsHandle client = createClient();
    ASSERT_EQ(tcsSetParam(client, 15, 12345), TCS_RESULT_OK);
    // Only requests made after this point are counted, so the setParam call above does not affect
    // the check.
    const size_t before = requestsOf(TOV_FN_GET_PARAM).size();
    TcsHandle matcher = 0;
    ASSERT_EQ(tcsMatcherOpen(client, 1, &matcher), TCS_RESULT_OK);
    auto reads = requestsOf(TOV_FN_GET_PARAM);
    ASSERT_EQ(reads.size(), before + 1);
    EXPECT_EQ(tov::client::testing::read64(reads.back().payload, 0), client);
    EXPECT_EQ(tov::client::testing::read32(reads.back().payload, 8), 15u);
    tcsMatcherClose(matcher);
}

TEST_F(InprocMatcherTest, IdStringNeedsRoomForItsTerminator) {
    TcsHandle client = createClient();
    TcsHandle matcher = 0;
    ASSERT_EQ(tcsMatcherOpen(client, 1, &matcher), TCS_RESULT_OK);
    EXPECT_EQ(tcsMatcherGetIDStringSize(matcher), 40u);
    char id[64];
    ASSERT_EQ(tcsMatcherGetIDStringA(matcher, id, sizeof id), TCS_RESULT_OK);
    const uint32_t length = uint32_t(strlen(id));
    ASSERT_GT(length, 0u);
    char exact[64];
    // The size must count the terminator: with a length L, L is refused and L + 1 fits.
    EXPECT_EQ(tcsMatcherGetIDStringA(matcher, exact, length), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsMatcherGetIDStringA(matcher, exact, length + 1), TCS_RESULT_OK);
    EXPECT_STREQ(exact, id);
    uint16_t wide[64];
    EXPECT_EQ(tcsMatcherGetIDStringW(matcher, wide, length), TCS_RESULT_BAD_PARAM);
    ASSERT_EQ(tcsMatcherGetIDStringW(matcher, wide, length + 1), TCS_RESULT_OK);
    // The wide form widens each byte as unsigned into 16 bits, terminator at index length
    // included.
    for (uint32_t i = 0; i <= length; ++i) EXPECT_EQ(wide[i], uint16_t(uint8_t(id[i]))) << i;
    EXPECT_EQ(tcsMatcherGetIDStringA(matcher, nullptr, 64), TCS_RESULT_NULL_POINTER);
    // ~0ull stands for an unknown handle: the string getters report NULL_HANDLE_POINTER, while the
    // size and template-type getters return 0.
    EXPECT_EQ(tcsMatcherGetIDStringA(~0ull, id, 64), TCS_RESULT_NULL_HANDLE_POINTER);
    EXPECT_EQ(tcsMatcherGetIDStringW(~0ull, wide, 64), TCS_RESULT_NULL_HANDLE_POINTER);
    EXPECT_EQ(tcsMatcherGetIDStringSize(~0ull), 0u);
    EXPECT_EQ(tcsMatcherGetTemplateType(~0ull), 0u);
    tcsMatcherClose(matcher);
}

TEST_F(InprocMatcherTest, DestroyingTheClientClosesItsMatchers) {
    // calloc zeroes the TFS_CONTEXT_SIZE block before ClientCreate fills it in; its fields are
    // checked right after.
    auto* context = static_cast<AppContext*>(calloc(1, TFS_CONTEXT_SIZE));
    ASSERT_EQ(ClientCreate(context, nullptr), TCS_RESULT_OK);
    EXPECT_EQ(context->signature, TFS_CONTEXT_SIGNATURE);
    EXPECT_EQ(context->captureTimeoutMs, 60000u);
    TcsHandle one = 0, four = 0;
    ASSERT_EQ(tcsMatcherOpen(context->client, 1, &one), TCS_RESULT_OK);
    ASSERT_EQ(tcsMatcherOpen(context->client, 4, &four), TCS_RESULT_OK);
    // Destroying the client closes every matcher it opened, so both handles report id 0 afterwards
    // and the context's client is 0.
    ASSERT_EQ(ClientDestroy(context, nullptr), TCS_RESULT_OK);
    EXPECT_EQ(context->client, 0u);
    EXPECT_EQ(tcsMatcherGetID(one), 0u);
    EXPECT_EQ(tcsMatcherGetID(four), 0u);
    // With the client already 0, a second destroy fails and leaves last-error text, made of the
    // message and the source file name. That text must be freed with clearAppLastError before the
    // context itself is freed.
    EXPECT_EQ(ClientDestroy(context, nullptr), TCS_RESULT_NULL_CLIENT_HANDLE);
    ASSERT_NE(context->lastError.text, nullptr);
    EXPECT_EQ(std::string(context->lastError.text).rfind("Client handle is null - messages.cpp(", 0), 0u);
    clearAppLastError(&context->lastError);
    free(context);
}

TEST_F(InprocMatcherTest, OperationsCheckTheirHandles) {
    // Skips the test when the print-set images are absent.
    TOV_REQUIRE_PRINT_SET();
    TcsHandle client = createClient();
    TcsHandle matcher = 0;
    ASSERT_EQ(tcsMatcherOpen(client, 1, &matcher), TCS_RESULT_OK);
    uint64_t image = fingerImage();
    uint64_t templ = 0;
    ASSERT_EQ(tcsMatcherExtractTemplate(matcher, image, &templ), TCS_RESULT_OK);
    EXPECT_GT(tcsTemplateGetDataSize(templ), 0u);

    uint64_t out = 0;
    uint32_t value = 0;
    uint32_t number = 1;
    uint64_t results[2] = {};
    // Unknown handles are reported differently by each operation: extract and match give
    // NULL_POINTER, while CheckImageQuality and AddImageToTemplate give INVALID_HANDLE.
    EXPECT_EQ(tcsMatcherExtractTemplate(~0ull, image, &out), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsMatcherExtractTemplate(matcher, ~0ull, &out), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsMatcherExtractTemplate(matcher, image, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsMatcherMatchTemplates(matcher, templ, templ, nullptr), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsMatcherMatchTemplates(matcher, templ, image, &out), TCS_RESULT_NULL_POINTER);
    // A template count of 0, or an image handle in the template list, is refused as BAD_PARAM.
    EXPECT_EQ(tcsMatcherMatchImageToTemplates(matcher, image, &templ, 0, 1, &out), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsMatcherMatchImageToTemplates(matcher, image, &image, 1, 1, &out), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsMatcherMatchImageToTemplates(~0ull, image, &templ, 1, 1, &out), TCS_RESULT_NULL_POINTER);
    number = 0;
    EXPECT_EQ(tcsMatcherMatchImageToTemplatesEx(matcher, image, &templ, 1, &number, results), TCS_RESULT_BAD_PARAM);
    number = 1;
    EXPECT_EQ(tcsMatcherMatchImageToTemplatesEx(matcher, image, &image, 1, &number, results), TCS_RESULT_BAD_PARAM);
    EXPECT_EQ(tcsMatcherMatchImageToTemplatesEx(matcher, image, &templ, 1, nullptr, results), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsMatcherCheckImageQuality(~0ull, image, &value), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(tcsMatcherCheckImageQuality(matcher, ~0ull, &value), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(tcsMatcherCheckImageQuality(matcher, image, nullptr), TCS_RESULT_NULL_POINTER);
    // notTemplate holds an image handle and is passed where a template handle is expected.
    uint64_t notTemplate = image;
    EXPECT_EQ(tcsMatcherAddImageToTemplate(matcher, image, &value, &notTemplate), TCS_RESULT_INVALID_HANDLE);
    EXPECT_EQ(tcsMatcherAddImageToTemplate(matcher, image, nullptr, &notTemplate), TCS_RESULT_NULL_POINTER);

    // The image matched against its own template gives a result handle.
    ASSERT_EQ(tcsMatcherMatchImageToTemplates(matcher, image, &templ, 1, 1, &out), TCS_RESULT_OK);
    EXPECT_NE(out, 0u);
    // A result handle has its own destroy call and must be released before the template and image
    // it refers to.
    EXPECT_EQ(tcsMatchResultsDestroyHandle(out), TCS_RESULT_OK);

    tcsHandleDestroy(templ);
    tcsHandleDestroy(image);
    tcsMatcherClose(matcher);
}

TEST_F(InprocMatcherTest, FailedExtendedMatchReleasesEveryResult) {
    TOV_REQUIRE_PRINT_SET();
    TcsHandle client = createClient();
    TcsHandle matcher = 0;
    // Matcher 1 has no extended match: the call fails after the results were made.
    ASSERT_EQ(tcsMatcherOpen(client, 1, &matcher), TCS_RESULT_OK);
    uint64_t image = fingerImage();
    uint64_t templ = 0;
    ASSERT_EQ(tcsMatcherExtractTemplate(matcher, image, &templ), TCS_RESULT_OK);
    // The same template appears twice, so two results are made before the failure.
    uint64_t templates[2] = {templ, templ};
    // Nonzero markers make the zeroing of released slots visible and show that slots past the
    // count are left untouched.
    uint64_t results[3] = {11, 12, 13};
    // Asks for 5 results while only 2 templates exist, so the count written back shows how the
    // request is capped.
    uint32_t number = 5;
    // Code 307 is returned; each result made before the failure is released and its slot set to 0.
    EXPECT_EQ(tcsMatcherMatchImageToTemplatesEx(matcher, image, templates, 2, &number, results), 307u);
    EXPECT_EQ(number, 2u);  // capped at the template count
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(results[1], 0u);
    EXPECT_EQ(results[2], 13u);  // beyond the cap: untouched
    tcsHandleDestroy(templ);
    tcsHandleDestroy(image);
    tcsMatcherClose(matcher);
}

}  // namespace
