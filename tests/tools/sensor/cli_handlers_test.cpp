// Command handlers in-process over the virtual sensor, through Execute as a script line runs them
// (the sensor stays open from command to command), and the print output files' formats.
#include "tests/tools/sensor/tool_session.h"

#include "platform/test_seams.h"
#include "tcs/core.h"
#include "tcs/handle_map.h"
#include "tcs/imaging/ids.h"
#include "platform/usb_test_seams.h"
#include "sim/usb/sim_usb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readText(FILE* file) {
    std::string text;
    rewind(file);
    for (int c; (c = fgetc(file)) != EOF;) text += char(c);
    return text;
}

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(tool_.start("cli_handlers"));
        id_ = simusb::plug();
    }
    void TearDown() override { tool_.stop(); }

    int run(std::initializer_list<const char*> words, std::string* output) { return tool_.run(words, output); }

    ToolSession tool_;
    simusb::SensorId id_ = 0;
};

TEST_F(Handlers, OutputFilesOfOtpRawCommandAndMemory) {
    std::string out;
    ASSERT_EQ(run({"getver"}, &out), 1) << out;
    EXPECT_EQ(out.rfind("Sensor Version ", 0), 0u) << out;
    ASSERT_NE(g_hSensor, 0u);

    // The version command as a raw command from a file; its reply begins with status 0.
    std::ofstream("cmd.bin", std::ios::binary).put(0x01);
    ASSERT_EQ(run({"send", "cmd.bin", "rep.bin", "38"}, &out), 1) << out;
    // Sensor control reports the protocol as 4; the reply's status is read all the same.
    EXPECT_EQ(out, "Command succeeded.\nReply written to <rep.bin> file.\n");
    const std::vector<uint8_t> reply = readFile("rep.bin");
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply[0], 0);
    EXPECT_EQ(reply[1], 0);

    // OTP is read under the test patch; the file holds what the sensor's OTP holds.
    ASSERT_EQ(run({"read_otp"}, &out), 1) << out;
    EXPECT_EQ(out, "\n OTP read SUCCESS  \n");
    EXPECT_EQ(readFile("otp.bin"), simusb::storedState(id_, "otp"));

    // The detailed version: the reply decoded field by field.
    ASSERT_EQ(run({"getver", "-V"}, &out), 1) << out;
    EXPECT_EQ(out.rfind("buildtime        = 0x", 0), 0u) << out;
    EXPECT_NE(out.find("\nvmajor           = 4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nserial_number[6] = 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("\n                   phase:"), std::string::npos) << out;
    ASSERT_EQ(run({"getstartinfo"}, &out), 1) << out;
    EXPECT_EQ(out, "Get start info success values are\n\tStart Type: RESET(0)\tReset Type: POWERON(0)\t"
                   "Start Status: 0x00000000\n");

    // Memory: a poke read back by peek and by readram (host-order words); a length below 4 gives
    // an empty file.
    ASSERT_EQ(run({"poke", "0x20001000", "0x11223344"}, &out), 1) << out;
    EXPECT_EQ(out, "Poke was successful\n");
    ASSERT_EQ(run({"poke", "0x20001000", "0xA0", "0xF0", "1"}, &out), 1) << out;
    ASSERT_EQ(run({"peek", "0x20001000"}, &out), 1) << out;
    EXPECT_EQ(out, "0x112233e0\n") << "the old bits under the mask kept, the value ORed in";
    ASSERT_EQ(run({"readram", "ram.bin", "8", "0x20001000"}, &out), 1) << out;
    EXPECT_EQ(readFile("ram.bin"), (std::vector<uint8_t>{0xE0, 0x33, 0x22, 0x11, 0, 0, 0, 0}));
    ASSERT_EQ(run({"readram", "empty.bin", "2"}, &out), 1) << out;
    EXPECT_TRUE(readFile("empty.bin").empty());
    EXPECT_EQ(run({"readram"}, &out), 0);
    EXPECT_EQ(out, "Usage: readram output-file [length [baseaddr]]\n");
}

// The lock handler locks the sensor's security state; the sensor holds it until it loses power.
TEST_F(Handlers, LockLocksTheSensor) {
    std::string out;
    ASSERT_EQ(run({"lock"}, &out), 1) << out;
    EXPECT_EQ(out, "Sensor locking  SUCCEEDED \n");
    EXPECT_EQ(simusb::transientState(id_, "locked"), std::vector<uint8_t>{1});
    simusb::setCommandHook(0x1B, [](std::span<const uint8_t>) { return simusb::Reply{0x0401, {}}; });
    EXPECT_EQ(run({"lock"}, &out), 0);
    simusb::setCommandHook(0x1B, nullptr);
    EXPECT_EQ(out, "FAILED to lock sensor \n");
}

TEST_F(Handlers, ArgumentFailuresPrintTheirLines) {
    struct Case {
        std::initializer_list<const char*> words;
        const char* output;
    };
    for (const Case& c : {Case{{"poke", "0x10"}, "Error: Too few input arguments.\n"},
                          Case{{"setspimode"}, "Please Enter value of the master clock divider\n"},
                          Case{{"woesetup"}, "Please Enter Path to a WOE configuration file\n"},
                          Case{{"decomm"}, "This command is currently disabled \n"},
                          Case{{"gpio", "alt"}, "GPIO alt must be followed by a hex value\n"},
                          Case{{"gpio", "dout", "zz"}, "invalid hex value for GPIO dout zz\n"},
                          Case{{"send", "missing.bin"}, "Open file <missing.bin> failed\n"},
                          Case{{"get_auth_data"}, "Open file <./auth_data.bin> failed\n"},
                          Case{{"set_prod_opts", "-bogus"}, "Unrecognized option -bogus.\n"},
                          Case{{"spiflashwrite", "-page"}, "-page must be followed by a value\n"},
                          Case{{"spibulkread", "-loop", "x"}, "invalid loop count x\n"},
                          Case{{"cal"}, ""}}) {
        std::string out;
        EXPECT_EQ(run(c.words, &out), 0) << *c.words.begin();
        EXPECT_EQ(out, c.output) << *c.words.begin();
    }
}

bool exists(const char* path) { return access(path, F_OK) == 0; }

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// "getprint": the time-slot registers dumped one a line (up to the first read the sensor refuses),
// the dump removed when not asked for, a capture-file capture that writes no print files, a capture
// with the line length of a configuration file, and the failures that write nothing.
TEST_F(Handlers, GetPrintFilesByItsWords) {
    std::string out;
    ASSERT_EQ(run({"poke", "0x30042804", "0x12345678"}, &out), 1) << out;
    ASSERT_EQ(run({"getprint", "16", "dumpcfg"}, &out), 1) << out;
    const std::vector<std::string> dump = lines("Timeslot.cfg");
    ASSERT_EQ(dump.size(), 352u) << "0x30042800 up to 0x30042D80";
    EXPECT_EQ(dump[0], "0x00000000");
    EXPECT_EQ(dump[1], "0x12345678");
    const size_t lineLength = readFile("FingerPrint.bin").size() / 16;
    ASSERT_GT(lineLength, 8u);

    // The third read refused: the dump ends before it, and the capture still succeeds.
    auto reads = std::make_shared<int>(0);
    simusb::setCommandHook(0x07, [reads](std::span<const uint8_t>) {
        return ++*reads <= 2 ? simusb::Reply{0, {0x44, 0x33, 0x22, 0x11}} : simusb::Reply{0x0406, {}};
    });
    const int dumped = run({"getprint", "16", "DUMPCFG"}, &out);
    simusb::setCommandHook(0x07, nullptr);
    EXPECT_EQ(dumped, 1) << out;
    EXPECT_EQ(lines("Timeslot.cfg"), (std::vector<std::string>{"0x11223344", "0x11223344"}));

    ASSERT_EQ(run({"getprint", "16"}, &out), 1) << out;
    EXPECT_FALSE(exists("Timeslot.cfg")) << "a dump left from before is removed";

    std::remove("FingerPrint.csv");
    std::remove("FingerPrint.bin");
    ASSERT_EQ(run({"getprint", "16", "qcf"}, &out), 1) << out;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(exists("FingerPrint.csv"));
    EXPECT_FALSE(exists("FingerPrint.bin"));

    std::ofstream("short.cfg") << "FlexID = 14\nLineLength = 100 // shorter lines than the default\n";
    ASSERT_EQ(run({"getprint", "16", "short.cfg"}, &out), 1) << out;
    EXPECT_EQ(readFile("FingerPrint.bin").size(), 16u * 100u);
    EXPECT_EQ(lines("FingerPrint.csv").size(), 16u);

    // A configuration without a line length: the capture is refused and nothing is written.
    std::ofstream("nolength.cfg") << "FlexID = 14\n";
    std::remove("FingerPrint.bin");
    struct Case {
        std::initializer_list<const char*> words;
        const char* output;
    };
    for (const Case& c : {Case{{"getprint", "16", "nolength.cfg"}, "getPrint failed with status - TCS_RESULT_BAD_PARAM\n"},
                          Case{{"getprint", "16", "missing.cfg"}, "ERROR: Invalid configuration file - missing.cfg\n"}}) {
        EXPECT_EQ(run(c.words, &out), 0);
        EXPECT_EQ(out, c.output);
    }
    EXPECT_FALSE(exists("FingerPrint.bin"));
    EXPECT_EQ(run({"getprint", "16", "a.cfg", "b.cfg"}, &out), 0);
    EXPECT_NE(out.find("getprint [numlines] [config file] [dumpcfg] [qcf] [enc]"), std::string::npos) << "the usage";

    // Output files that cannot be opened (folders of their names) are named and the capture succeeds.
    std::remove("FingerPrint.csv");
    ASSERT_EQ(mkdir("FingerPrint.csv", 0700), 0);
    ASSERT_EQ(mkdir("Timeslot.cfg", 0700), 0);
    EXPECT_EQ(run({"getprint", "16", "dumpcfg"}, &out), 1);
    EXPECT_EQ(out, "Open file c:\\FingerPrint.csv failed \nOpen file c:\\Timeslot.cfg failed\n");
    EXPECT_EQ(readFile("FingerPrint.bin").size(), 16 * lineLength);
}

// A capture returns once its request has left image acquisition's work list: the next capture of a
// script, asked for at once, found the old request there and was refused as busy.
TEST_F(Handlers, CapturesOneAfterTheOther) {
    std::string out;
    ASSERT_EQ(run({"getver"}, &out), 1) << out;
    void* record = nullptr;
    ASSERT_EQ(tcsSafeSensorHandleFetch(g_hSensor, &record), TCS_RESULT_OK);
    IdsSubsystem* imaging = idsGetSubsystem(static_cast<SensorRecord*>(record)->imagingSensor);
    TcsTestRawLine lines[4];
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(tcsTestGetRawScanlines(g_hSensor, 4, lines, 0, TCS_TEST_DEFAULT_CONFIG, 0), TCS_RESULT_OK) << i;
        ASSERT_EQ(idsIsGetPrintTaskInWorkList(imaging), 0u) << i;
    }
    ASSERT_EQ(run({"getprint", "4"}, &out), 1) << out;
}

// "bulk" fails with a line that names the file it could not open or read; a reply file that cannot
// be written fails after the sizes; a command that asks for no data sends nothing for lack of a
// buffer; print files that cannot be opened do not fail it.
TEST_F(Handlers, BulkFailuresAndPrintFiles) {
    std::string out;
    std::ofstream("empty.bin");
    std::ofstream("capture.bin", std::ios::binary).write("\x02\xc8\x00\x0a\x00", 5);
    std::ofstream("version.bin", std::ios::binary).put(0x01);
    ASSERT_EQ(mkdir("replies", 0700), 0);
    struct Case {
        std::initializer_list<const char*> words;
        const char* output;
    };
    for (const Case& c : {Case{{"bulk", "missing.bin"}, "Open file <missing.bin> failed\n"},
                          Case{{"bulk"}, "Open file <./command.bin> failed\n"},
                          Case{{"bulk", "empty.bin"}, "Read file <empty.bin> failed\n"},
                          Case{{"bulk", "capture.bin", "replies"},
                               "NumLines = 10, LineLength = 200\nOpen file <replies> failed\n"},
                          Case{{"bulk", "version.bin", "rep.bin"}, "NumLines = 0, LineLength = 0\n"}}) {
        EXPECT_EQ(run(c.words, &out), 0) << *(c.words.begin() + 1);
        EXPECT_EQ(out, c.output);
    }
    EXPECT_FALSE(exists("rep.bin"));

    ASSERT_EQ(mkdir("FingerPrint.csv", 0700), 0);
    EXPECT_EQ(run({"bulk", "capture.bin", "rep.bin"}, &out), 1);
    EXPECT_EQ(out, "NumLines = 10, LineLength = 200\nCommand succeeded.\nReply written to <rep.bin> file.\n"
                   "Fingerprint written to <./FingerPrint.bin> file.\nOpen file c:\\HarlokPrint.csv failed \n");
    EXPECT_EQ(readFile("FingerPrint.bin").size(), 2000u);
}

// A calibration through the tool leaves its status in the sensor's calibration results, which the
// diagnostic layer gives in the old form (one word a block, the uses-defaults flag, the status).
TEST_F(Handlers, CalibrationStatusReachesTheResults) {
    std::string out;
    ASSERT_EQ(run({"cal", "1"}, &out), 1) << out;
    EXPECT_EQ(out, "Sensor is calibrated\n");
    uint32_t* words = nullptr;
    uint32_t count = 0, usesDefaults = 9, status = 9;
    ASSERT_EQ(tcsTestGetCalStatusResults(g_hSensor, &words, &count, &usesDefaults, &status), TCS_RESULT_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(usesDefaults, 0u);
    EXPECT_GE(count, 6u) << "every block the calibration swept";
    EXPECT_EQ(tcsTestFreeCalStatusResults(words), TCS_RESULT_OK);
}

// A script keeps the sensor open from line to line; a successful reset re-opens it under a new
// handle once it is back, so the lines after it still reach it.
TEST_F(Handlers, ScriptReopensTheSensorAfterAReset) {
    gScriptCommand = 0;
    std::ofstream("run.bat") << "sensor getver -doinit\nrem the sensor leaves the bus and comes back\n"
                                "sensor Reset 5\nsensor getver\n";
    std::string w0 = "sensor", w1 = "script", w2 = "run.bat";
    char* argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
    ::testing::internal::CaptureStdout();
    const int result = SensorRunScript(3, argv);
    fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 1) << out;
    EXPECT_NE(out.find("sensor Reset 5 \nSensor Reset\nsensor getver \nSensor Version "), std::string::npos) << out;
    EXPECT_NE(g_hSensor, 0u) << "still open: the script's own command closes it";
}

TEST(PrintFiles, LineRecordsAsTextAndBytes) {
    TcsTestRawLine lines[3] = {};
    lines[0].length = 3;
    lines[0].data[0] = 1;
    lines[0].data[1] = 22;
    lines[0].data[2] = 255;
    lines[1].length = 0;  // an empty record: an empty text line, no bytes
    lines[2].length = 1;
    lines[2].data[0] = 7;
    FILE* csv = tmpfile();
    FILE* bin = tmpfile();
    ASSERT_NE(csv, nullptr);
    ASSERT_NE(bin, nullptr);
    SensorWriteLineRecords(csv, bin, lines, 3);
    EXPECT_EQ(readText(csv), "001, 022, 255\n\n007\n");
    EXPECT_EQ(readText(bin), std::string("\x01\x16\xff\x07", 4));
    fclose(csv);
    fclose(bin);
}

TEST(PrintFiles, LongCaptureCutAtLineStarts) {
    struct Case {
        std::vector<uint8_t> data;
        uint32_t lineLength;
        const char* text;
    };
    const Case cases[] = {
        // No markers: plain lines of the line length.
        {{1, 2, 3, 4, 5, 6}, 3, "001, 002, 003\n004, 005, 006\n"},
        // A marker right after the line: the next line begins there.
        {{9, 9, 0x01, 0xFE, 8, 8}, 2, "009, 009\n001, 254\n008, 008\n"},
        // A marker inside the line: the next line begins at it, the bytes before it are dropped.
        {{5, 0x01, 0xFE, 6, 7, 8}, 3, "005, 001, 254\n001, 254, 006\n"},
    };
    for (const Case& c : cases) {
        FILE* csv = tmpfile();
        ASSERT_NE(csv, nullptr);
        SensorWriteBulkCsv(csv, c.data.data(), uint32_t(c.data.size()), c.lineLength);
        EXPECT_EQ(readText(csv), c.text);
        fclose(csv);
    }
}

TEST(OtpHelpers, SerialNumbersAndTaggedArea) {
    struct Case {
        const char* text;
        int result;
    };
    for (auto [text, result] : std::initializer_list<Case>{{"0123456789aB", 0},
                                                            {"0123456789ABC", 7},
                                                            {"0123456789AG", 7},
                                                            {"01234", 7},
                                                            {"", 7}}) {
        uint8_t serial[6] = {};
        EXPECT_EQ(ParseSerialNum(text, serial), result) << text;
        if (result != 0) continue;
        EXPECT_EQ(std::vector<uint8_t>(serial, serial + 6), (std::vector<uint8_t>{1, 0x23, 0x45, 0x67, 0x89, 0xAB}));
    }

    std::vector<uint8_t> area(2048, 0);
    uint32_t length = 99;
    EXPECT_EQ(FindDunmoOtpTaggedValue(area.data(), &length, 3), -1);
    EXPECT_EQ(length, 0u);
    // Blank words are skipped; an entry of tag 1, 6 bytes long (rounded up to 8), then tag 3.
    area[8] = 6;
    area[9] = 0x10;
    area[16] = 12;
    area[17] = 0x30;
    EXPECT_EQ(FindDunmoOtpTaggedValue(area.data(), &length, 3), 16);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(FindDunmoOtpTaggedValue(area.data(), &length, 8), -1);
    // A zero-length entry before the wanted tag: the area is corrupt.
    area[9] = 0x20;
    area[8] = 0;
    area[10] = 1;  // keeps the word non-blank
    EXPECT_EQ(FindDunmoOtpTaggedValue(area.data(), &length, 3), -2);
}

}  // namespace
