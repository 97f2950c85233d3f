// Capture output: the configuration sections a capture file starts with, in their order and with
// the calibration results in both their forms.
#include "platform/memory.h"
#include "platform/test_seams.h"
#include "tcs/imaging/capture_file.h"
#include "tcs/imaging/ids_internal.h"
#include "tcs/sensorctl/calibration/cal_results.h"
#include "tcs/sensorctl/calibration/calibration.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Capture output reads the settings (the calibration's and the capture file's): a file of the test's
// own, as without one it made the machine's "/etc/TovanticPersistentData".
struct OwnSettingsFile {
    // The process id in the name keeps test processes that run at once from sharing one settings
    // file.
    std::string path = ::testing::TempDir() + "/capture_output_settings_" + std::to_string(getpid());
    // The settings path is redirected for the object's lifetime; the destructor clears the
    // redirection before it deletes the file.
    OwnSettingsFile() { palTestSetSettingsPath(path.c_str()); }
    ~OwnSettingsFile() {
        palTestSetSettingsPath(nullptr);
        std::remove(path.c_str());
    }
};

// Each case gets its own calibration container holding two set results and a get-print status of
// 5, so the old-format readout has values other than zero to compare against the capture file.
struct Calibration {
    CalResultsContainer* c = nullptr;
    Calibration() {
        const uint32_t data[4] = {14, 18, 10, 0};
        EXPECT_EQ(calResultsContainerInit(1, reinterpret_cast<const uint8_t*>(data), nullptr, &c), 0u);
        EXPECT_EQ(calResultsSetByte(c, 1, CAL_ITEM_OFFSET, 0x33), 0u);
        EXPECT_EQ(calResultsSetByte(c, 6, CAL_ITEM_GAIN_PRI, 0x44), 0u);
        EXPECT_EQ(calResultsSetGetPrintStatus(c, 5), 0u);
    }
    // The container is uninitialised when the case's object goes out of scope, after its results
    // have been read back.
    ~Calibration() { calResultsContainerUnInit(c); }
};

TEST(CaptureOutput, ConfigurationSectionsInTheirOrder) {
    OwnSettingsFile settings;
    struct Case {
        const char* name;
        uint8_t generation;  // byte 8 of the sensor's version block
        std::vector<uint32_t> kinds;
    };
    // The two lists share their first nine kinds; the older sensor then has 18 and 19 where the
    // newer one has 12.
    const std::vector<Case> cases = {
        // The calibration blob (kind 26) has no decoder and comes back as a raw section (0).
        {"older sensor: two baseline images", 4, {1, 8, 27, 9, 4, 5, 6, 7, 0, 11, 18, 19, 28, 21}},
        {"newer sensor: the processed baseline", 5, {1, 8, 27, 9, 4, 5, 6, 7, 0, 11, 12, 28, 21}},
    };
    for (const Case& c : cases) {
        Calibration calibration;
        // Only byte 8 of the 28-byte version block is set; a value below 5 takes the two-image
        // branch further down.
        uint8_t version[28] = {};
        version[8] = c.generation;
        // The reply and table are 8 and 4 words, 32 and 16 bytes, each filled with its own
        // pattern.
        std::vector<uint32_t> reply(8, 0x11111111u), table(4, 0x22222222u);
        uint8_t param[6] = {1, 2, 3, 4, 5, 6};
        // The first image is 40 by 12, 480 bytes of 7; the processed one is 30 by 4, 120 bytes of
        // 9.
        std::vector<uint8_t> first(40 * 12, 7), processed(30 * 4, 9);
        ScsBaseLineInfo baseline{};
        // images[1] stays zeroed, which becomes the flag-0 second image for the older sensor.
        baseline.images[0] = {1, 40, 12, 0, first.data()};
        baseline.images[2] = {1, 30, 4, 0, processed.data()};
        ScsPrintConfigurationData cfg{};
        cfg.flexId = 14;
        cfg.version = reinterpret_cast<ScsFwVersion*>(version);
        cfg.configReply = reinterpret_cast<uint8_t*>(reply.data());
        // Lengths are given in bytes, so a word count is multiplied by 4.
        cfg.configReplyLength = uint32_t(reply.size() * 4);
        cfg.printParam = param;
        cfg.printParamLength = sizeof param;
        cfg.tsTable = reinterpret_cast<const uint8_t*>(table.data());
        cfg.tsTableLength = uint32_t(table.size() * 4);
        // 40 matches the width given to images[0].
        cfg.printCommand[0] = 40;
        cfg.baseline = &baseline;
        cfg.calResults = calibration.c;

        // The path has no extension; the created file is path + ".qcf", which is the name removed
        // at the end of the case.
        const std::string path = ::testing::TempDir() + "/ids_save_config" + std::to_string(getpid());
        QcfFile* file = nullptr;
        ASSERT_EQ(fclQcfCreateA(&file, path.c_str()), 0u);
        ASSERT_EQ(idsSaveDataToQcf(&cfg, nullptr, 0, file), 0u) << c.name;
        // The file is closed before the iterator reopens it by path.
        ASSERT_EQ(fclQcfClose(file), 0u);

        std::vector<uint32_t> kinds;
        QcfIterator* it = nullptr;
        for (TcsResult r = fclQcfIteratorGetFirstA(&it, path.c_str()); r == 0; r = fclQcfIteratorMoveToNext(it)) {
            QcfSection s;
            ASSERT_EQ(fclQcfIteratorGetData(it, &s), 0u);
            kinds.push_back(s.kind);
        }
        // The iterator is closed only if opening it produced one.
        if (it != nullptr) fclQcfIteratorClose(it);
        EXPECT_EQ(kinds, c.kinds) << c.name;

        ASSERT_EQ(fclQcfOpenA(&file, path.c_str()), 0u);
        // The old form of the results: one (block index, word) pair per block in force.
        CalOldFormatRecord old{};
        // This call allocates old.words, which is released with palRealFree once the pairs are
        // compared.
        ASSERT_EQ(calResultsGetResultsInOldFormat(calibration.c, &old), 0u);
        QcfSection s{};
        s.kind = QCF_KIND_CAL_RESULTS;
        ASSERT_EQ(fclQcfReadSection(file, &s), 0u) << c.name;
        // first is 1 exactly when usesDefaults is 1; any other value gives 0.
        EXPECT_EQ(s.u.calResults.first, old.usesDefaults == 1 ? 1u : 0u);
        EXPECT_EQ(s.u.calResults.second, old.getPrintStatus);
        ASSERT_EQ(s.u.calResults.count, old.count) << c.name;
        for (uint32_t i = 0; i < old.count; ++i) {
            // The pairs are interleaved: for count 2, the layout is index 0, word 0, index 1, word
            // 1.
            EXPECT_EQ(s.u.calResults.pairs[2 * i], i);
            EXPECT_EQ(s.u.calResults.pairs[2 * i + 1], old.words[i]) << c.name << " block " << i;
        }
        palRealFree(old.words);
        if (c.generation < 5) {
            // Rows of the baseline cut to 320 bytes; the missing second plane is zeros with flag 0.
            s = QcfSection{};
            s.kind = QCF_KIND_BASELINE_IMAGE_1;
            ASSERT_EQ(fclQcfReadSection(file, &s), 0u);
            EXPECT_EQ(s.u.baselineImage.flag, 1u);
            // The image is 20 rows of 320 bytes, 6400 in all. Each 40-byte source row sits at the
            // start of its row with zeros after it, and rows 12 to 19 are zero.
            ASSERT_EQ(uint32_t(s.u.baselineImage.first) * s.u.baselineImage.second, 20u * 320u);
            EXPECT_EQ(s.u.baselineImage.data[0], 7);
            EXPECT_EQ(s.u.baselineImage.data[39], 7);
            EXPECT_EQ(s.u.baselineImage.data[40], 0);
            // Row 11 starts at 3520 and still holds image bytes; row 12 starts at 3840 and is
            // padding.
            EXPECT_EQ(s.u.baselineImage.data[11 * 320], 7);
            EXPECT_EQ(s.u.baselineImage.data[12 * 320], 0);
            s = QcfSection{};
            s.kind = QCF_KIND_BASELINE_IMAGE_2;
            ASSERT_EQ(fclQcfReadSection(file, &s), 0u);
            EXPECT_EQ(s.u.baselineImage.flag, 0u);
        } else {
            s = QcfSection{};
            s.kind = QCF_KIND_BASELINE_FIRST;
            ASSERT_EQ(fclQcfReadSection(file, &s), 0u);
            // first and second come out as 4 and 30, the reverse of the 30 and 4 order in
            // images[2]'s initialiser.
            EXPECT_EQ(s.u.baseline.first, 4u);
            EXPECT_EQ(s.u.baseline.second, 30u);
            // Index 119 is the last of the 30 × 4 = 120 processed bytes.
            EXPECT_EQ(s.u.baseline.data[119], 9);
        }
        fclQcfClose(file);
        std::remove((path + ".qcf").c_str());
    }
}

// Lines that the sensor kept while the host slept come back after the swipe and go in front of what
// was streamed: in the debug image (in memory or in its file, behind the 1078-byte header) and in
// the capture file's raw data.
TEST(CaptureOutput, PrependedLinesGoInFrontOfTheStreamedOnes) {
    OwnSettingsFile settings;
    // The streamed data is two 4-byte lines of 1; the kept data is a line of 2s followed by a line
    // of 3s.
    const std::vector<uint8_t> streamed(8, 1), kept = {2, 2, 2, 2, 3, 3, 3, 3};
    const std::vector<uint8_t> expected = {2, 2, 2, 2, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};

    GetPrintContext memory{};
    std::vector<uint8_t> area(20, 0);
    memory.bmpMemory = area.data();
    memory.bmpCapacity = uint32_t(area.size());
    // With a width of 4, 8 bytes make two lines.
    memory.bmpWidth = 4;
    // A null buffer and a null context are both refused with 40 before anything is written.
    EXPECT_EQ(idsFPFilePrependBMP(&memory, nullptr, 4), 40u);
    EXPECT_EQ(idsFPFilePrependBMP(nullptr, kept.data(), 4), 40u);
    ASSERT_EQ(idsFPFileStreamBMP(&memory, streamed.data(), uint32_t(streamed.size())), 0u);
    ASSERT_EQ(idsFPFilePrependBMP(&memory, kept.data(), uint32_t(kept.size())), 0u);
    EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + 16), expected);
    EXPECT_EQ(memory.bmpUsed, 16u);
    // The count is 3 because one streamed call of 8 bytes counts once, while the 8 prepended bytes
    // count as 8 / 4 = 2 lines.
    EXPECT_EQ(memory.bmpLines, 3u) << "one streamed call and two prepended lines";
    // The 20-byte area has 4 bytes free after 16 are used, so 8 more do not fit. The call returns
    // 2 and, as the next line checks, leaves the area unchanged.
    EXPECT_EQ(idsFPFilePrependBMP(&memory, kept.data(), uint32_t(kept.size())), 2u) << "no room left";
    EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + 16), expected);

    const std::string bmpPath = ::testing::TempDir() + "/ids_prepend" + std::to_string(getpid()) + ".bmp";
    GetPrintContext file{};
    file.bmpWidth = 4;
    file.bmpFile = std::fopen(bmpPath.c_str(), "w+b");
    ASSERT_NE(file.bmpFile, nullptr);
    // The 1078-byte header goes in first, so image data starts at offset 1078 and the prepend must
    // insert after it.
    const std::vector<uint8_t> header(1078, 0xEE);
    ASSERT_EQ(std::fwrite(header.data(), 1, header.size(), file.bmpFile), header.size());
    ASSERT_EQ(idsFPFileStreamBMP(&file, streamed.data(), uint32_t(streamed.size())), 0u);
    ASSERT_EQ(idsFPFilePrependBMP(&file, kept.data(), uint32_t(kept.size())), 0u);
    ASSERT_EQ(idsFPFileStreamBMP(&file, streamed.data(), 4), 0u) << "streaming goes on at the end";
    // The stream is flushed before seeking back, so the read sees everything written.
    std::fflush(file.bmpFile);
    std::fseek(file.bmpFile, 0, SEEK_SET);
    // 1078 header bytes plus 8 kept, 8 streamed and 4 more streamed bytes.
    std::vector<uint8_t> written(1078 + 20, 0);
    ASSERT_EQ(std::fread(written.data(), 1, written.size(), file.bmpFile), written.size());
    std::fclose(file.bmpFile);
    std::remove(bmpPath.c_str());
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 1078), header);
    std::vector<uint8_t> body = expected;
    body.insert(body.end(), 4, 1);
    EXPECT_EQ(std::vector<uint8_t>(written.begin() + 1078, written.end()), body);
    // The count is 4: two stream calls plus two prepended lines.
    EXPECT_EQ(file.bmpLines, 4u);

    // The capture file: none open is no failure; an open one gets the data at the front.
    GetPrintContext capture{};
    EXPECT_EQ(idsFPFilePrependQcf(&capture, kept.data(), uint32_t(kept.size())), 0u);
    // A null buffer is refused even though no capture file is open.
    EXPECT_EQ(idsFPFilePrependQcf(&capture, nullptr, 4), 40u);
    const std::string qcfPath = ::testing::TempDir() + "/ids_prepend" + std::to_string(getpid());
    ASSERT_EQ(fclQcfCreateA(&capture.qcf, qcfPath.c_str()), 0u);
    uint8_t version[28] = {};
    version[8] = 5;
    ScsPrintConfigurationData cfg{};
    cfg.flexId = 14;
    cfg.version = reinterpret_cast<ScsFwVersion*>(version);
    cfg.printCommand[0] = 4;  // line length
    ASSERT_EQ(idsSaveDataToQcf(&cfg, nullptr, 0, capture.qcf), 0u);
    ASSERT_EQ(idsFPFileStreamQcf(&capture, streamed.data(), uint32_t(streamed.size()), 0), 0u);
    ASSERT_EQ(idsFPFilePrependQcf(&capture, kept.data(), uint32_t(kept.size())), 0u);
    // qcfBytes counts the 8 streamed bytes and the 8 prepended ones.
    EXPECT_EQ(capture.qcfBytes, 16u);
    // Closing before reopening is what lets the raw section be read back.
    ASSERT_EQ(fclQcfClose(capture.qcf), 0u);
    QcfFile* opened = nullptr;
    ASSERT_EQ(fclQcfOpenA(&opened, qcfPath.c_str()), 0u);
    QcfSection raw{};
    raw.kind = QCF_KIND_RAW_FP_DATA;
    ASSERT_EQ(fclQcfReadSection(opened, &raw), 0u);
    ASSERT_EQ(raw.u.raw.dataLength, 16u);
    EXPECT_EQ(std::vector<uint8_t>(raw.u.raw.data, raw.u.raw.data + 16), expected);
    fclQcfClose(opened);
    std::remove((qcfPath + ".qcf").c_str());
}

// A capture with a debug path that ends before its first line leaves neither an empty capture file
// nor a debug image of its header alone; one that got a line keeps both.
TEST(CaptureOutput, CaptureEndedBeforeItsFirstLineLeavesNoFiles) {
    OwnSettingsFile settings;
    const std::vector<uint8_t> line(8, 5);
    for (const bool gotLine : {false, true}) {
        SCOPED_TRACE(gotLine ? "a line came" : "no line came");
        // The "a" and "b" suffixes give the two cases separate paths.
        std::string path = ::testing::TempDir() + "/ids_close" + std::to_string(getpid()) + (gotLine ? "a" : "b");
        const std::string qcfPath = path + ".qcf", bmpPath = path + "raw.bmp";
        GetPrintContext c{};
        // c.path points into path's buffer, so path must outlive c.
        c.path = path.data();
        c.bmpWidth = 4;
        // As the capture's start leaves them: the configuration written, the image's header reserved.
        ASSERT_EQ(fclQcfCreateA(&c.qcf, c.path), 0u);
        uint8_t version[28] = {};
        version[8] = 5;
        ScsPrintConfigurationData cfg{};
        cfg.version = reinterpret_cast<ScsFwVersion*>(version);
        cfg.printCommand[0] = 4;
        ASSERT_EQ(idsSaveDataToQcf(&cfg, nullptr, 0, c.qcf), 0u);
        c.bmpFile = std::fopen(bmpPath.c_str(), "w+b");
        ASSERT_NE(c.bmpFile, nullptr);
        const std::vector<uint8_t> header(1078, 0);
        ASSERT_EQ(std::fwrite(header.data(), 1, header.size(), c.bmpFile), header.size());
        // One 8-byte line goes to each output, the same bytes in both.
        if (gotLine) {
            ASSERT_EQ(idsFPFileStreamQcf(&c, line.data(), uint32_t(line.size()), 0), 0u);
            ASSERT_EQ(idsFPFileStreamBMP(&c, line.data(), uint32_t(line.size())), 0u);
        }
        // Closing must clear both file fields, and it keeps or deletes the files depending on
        // whether any line arrived.
        EXPECT_EQ(idsFPFileClose(&c), 0u);
        EXPECT_EQ(c.qcf, nullptr);
        EXPECT_EQ(c.bmpFile, nullptr);
        EXPECT_EQ(access(qcfPath.c_str(), F_OK) == 0, gotLine);
        EXPECT_EQ(access(bmpPath.c_str(), F_OK) == 0, gotLine);
        // These removals clean up the kept files; when the close already deleted a file, the call
        // simply fails.
        std::remove(qcfPath.c_str());
        std::remove(bmpPath.c_str());
    }
}

}  // namespace
