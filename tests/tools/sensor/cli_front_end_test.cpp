// The sensor program's front end without a sensor: the option scan, the command table, the failures
// Execute reports before it opens a sensor, the gate, and the result-code names.
#include "tools/sensor/cli/sensor_tool.h"

#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/test_seams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// A mutable argument vector, as main() gets one.
struct Argv {
    // Copies every word into storage first and only then takes pointers in a second pass, so no
    // later emplace_back can move a string buffer under a pointer already taken; the trailing
    // nullptr matches the argv[argc] == nullptr that main() receives.
    explicit Argv(std::initializer_list<const char*> words) {
        for (const char* w : words) storage.emplace_back(w);
        for (auto& s : storage) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    // The terminating nullptr is not counted: for {"sensor", "getver"} pointers holds three
    // entries and argc is 2.
    int argc() const { return int(pointers.size()) - 1; }
    // The pointers reach into storage's own writable buffers, so the code under test may change
    // the words in place, as FindFunction does when it lowercases a command word.
    char** argv() { return pointers.data(); }
    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

// Resets the tool's global state before and after every test, so flags and values one scan sets
// (gNoWait, gFlexId and the rest) cannot carry into the next test.
class FrontEnd : public ::testing::Test {
protected:
    void SetUp() override { SensorResetToolState(); }
    void TearDown() override { SensorResetToolState(); }

    // Runs body with standard output captured; stdout is flushed before reading back so that text
    // still held in the C stdio buffer is part of the result.
    static std::string captured(const std::function<void()>& body) {
        ::testing::internal::CaptureStdout();
        body();
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(FrontEnd, OptionScanLowersTheCountAndSetsTheGlobals) {
    // One row gives the words, the count the scan must return, and the value every scanned global
    // must hold afterwards; mode is compared as a whole word.
    struct Case {
        std::initializer_list<const char*> words;
        int count;
        uint32_t mode;
        uint32_t noWait, printTime, internalCfg, doInit, spiSecure;
        uint32_t swipeSpeed, soClock, flexId;
    };
    const Case cases[] = {
        {{"sensor", "setowner", "-doinit"}, 2, 0x00300000, 0, 0, 0, 1, 0, 0, 0, 0},
        {{"sensor", "SETOWNER", "-DoInit", "pw"}, 3, 0x00300000, 0, 0, 0, 1, 0, 0, 0, 0},
        {{"sensor", "resetowner", "-doinit", "nowait", "-time"}, 2, 0x00300000, 1, 1, 0, 1, 0, 0, 0, 0},
        {{"sensor", "getprint", "-internalcfg", "-sec"}, 2, 0x80300000, 0, 0, 1, 0, 1, 0, 0, 0},
        {{"sensor", "x", "-nossl", "-nocal", "-lock"}, 2, 0x84200100, 0, 0, 0, 0, 0, 0, 0, 0},
        // Values: decimal, hexadecimal and octal, as "%i" reads them; options anywhere after the word.
        {{"sensor", "-swipespeed", "15", "x", "-soclock", "0x15", "-flexid", "016"}, 2, 0x80300000, 0, 0, 0, 0, 0,
         15, 21, 14},
        // A flex id in hexadecimal; 0 is no flex id.
        {{"sensor", "getprint", "-flexid", "0x13", "-soclock", "0"}, 2, 0x80300000, 0, 0, 0, 0, 0, 0, 0, 19},
        {{"sensor", "peek", "0x100", "2"}, 4, 0x80300000, 0, 0, 0, 0, 0, 0, 0, 0},
        // A value option with nothing after it, or an option word, keeps its value and counts once.
        {{"sensor", "getprint", "-swipespeed"}, 2, 0x80300000, 0, 0, 0, 0, 0, 0, 0, 0},
        {{"sensor", "getprint", "-flexid", "-time"}, 2, 0x80300000, 0, 1, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from reset globals, since a scan only sets what it sees and the
        // previous case's flags would otherwise remain.
        SensorResetToolState();
        Argv args(c.words);
        // Cases are told apart in failures by their command word.
        SCOPED_TRACE(args.storage[1]);
        // The count is argc minus the option words and their values: "sensor resetowner -doinit
        // nowait -time" drops three of five words to give 2, while "peek 0x100 2" keeps all 4
        // because positional words are not options; the eight words of the "-swipespeed 15 x
        // -soclock 0x15 -flexid 016" case lose six and leave 2, storing 15, 21 and octal 016 = 14.
        EXPECT_EQ(SensorScanOptions(args.argc(), args.argv()), c.count);
        EXPECT_EQ(gMode, c.mode);
        EXPECT_EQ(gNoWait, c.noWait);
        EXPECT_EQ(gPrintTime, c.printTime);
        EXPECT_EQ(gUseInternalCfg, c.internalCfg);
        EXPECT_EQ(gDoInit, c.doInit);
        EXPECT_EQ(gIsSPIsecure, c.spiSecure);
        EXPECT_EQ(gSwipeSpeed, c.swipeSpeed);
        EXPECT_EQ(gSoClock, c.soClock);
        EXPECT_EQ(gFlexId, c.flexId);
    }
}

// A value option given a value it cannot take is refused with a line that names both; the scan stops there (-1) and Execute fails before it starts the stack.
TEST_F(FrontEnd, ValueOptionsRefuseWhatTheyCannotTake) {
    // Each row holds the words and the exact text the refusal must print, nothing more.
    struct Case {
        std::initializer_list<const char*> words;
        const char* output;
    };
    for (const Case& c : {
             Case{{"sensor", "getprint", "-SoClock", "abc"}, "ERROR: invalid value 'abc' for '-SoClock'.\n"},
             Case{{"sensor", "getprint", "-soclock", "-5"}, "ERROR: invalid value '-5' for '-soclock'.\n"},
             Case{{"sensor", "getprint", "-swipespeed", "08"}, "ERROR: invalid value '08' for '-swipespeed'.\n"},
             Case{{"sensor", "getprint", "-swipespeed", "5x"}, "ERROR: invalid value '5x' for '-swipespeed'.\n"},
             Case{{"sensor", "getprint", "-swipespeed", "4294967296"},
                  "ERROR: invalid value '4294967296' for '-swipespeed'.\n"},
             Case{{"sensor", "setowner", "-doinit", "-flexid", "99999999999999999999"},
                  "ERROR: invalid value '99999999999999999999' for '-flexid'.\n"},
             Case{{"sensor", "getprint", "-flexid", "15"},
                  "ERROR: invalid value '15' for '-flexid': no sensor module has that flex id.\n"},
             Case{{"sensor", "getprint", "-flexid", "65550"},
                  "ERROR: invalid value '65550' for '-flexid': no sensor module has that flex id.\n"},
             // A clock or speed that no print configuration names: the sensor could not capture
             // with it and failed to come up.
             Case{{"sensor", "setowner", "-doinit", "-soclock", "1"},
                  "ERROR: invalid value '1' for '-soclock': no print configuration has that clock.\n"},
             Case{{"sensor", "setowner", "-doinit", "-swipespeed", "1000000"},
                  "ERROR: invalid value '1000000' for '-swipespeed': no print configuration has that swipe speed.\n"},
             Case{{"sensor", "setowner", "-doinit", "-swipespeed", "0x12"},
                  "ERROR: invalid value '0x12' for '-swipespeed': no print configuration has that swipe speed.\n"},
         }) {
        SensorResetToolState();
        Argv args(c.words);
        // Cases are told apart by their last word, which is the refused value.
        SCOPED_TRACE(args.storage[args.storage.size() - 1]);
        int count = 0;
        // count starts at 0 so a scan that never ran cannot pass as -1.
        std::string out = captured([&] { count = SensorScanOptions(args.argc(), args.argv()); });
        // Under "%i" rules "08" fails because a leading 0 means octal and 8 is no octal digit;
        // "4294967296" is 2^32, one past what a uint32_t holds; "0x12" parses as 18 but is refused
        // because no print configuration has that speed.
        EXPECT_EQ(count, -1);
        EXPECT_EQ(out, c.output);
        // A refused value is never stored: even "-flexid 15", a well-formed number, leaves the
        // flex id at 0.
        EXPECT_EQ(gFlexId, 0u);
        // Reset again, because the scan above already set other globals such as gDoInit that
        // Execute must see unset.
        SensorResetToolState();
        int result = -1;
        out = captured([&] { result = Execute(args.argc(), args.argv()); });
        // Execute returns 0, prints only the scan's refusal line and leaves g_hSensor at 0,
        // showing that no sensor handle was opened.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, c.output) << "nothing after the refusal";
        EXPECT_EQ(g_hSensor, 0u);
    }
}

TEST_F(FrontEnd, CommandTableLookup) {
    // Every row is found under its own name, first row first.
    for (int i = 0; i < kFunctionCount; ++i) {
        // FindFunction lowercases the word it is given, so it gets a writable copy rather than the
        // table's own name.
        std::string word = FunctionList[i].name;
        // A name that appeared in two rows would have to resolve to the earlier one.
        EXPECT_EQ(FindFunction(word.data()), &FunctionList[i]) << word;
    }
    struct Case {
        const char* word;
        SensorHandler handler;
        const char* lowered;
    };
    // Lookup ignores case ("RES" finds SensorReset) but matches the whole word: "setowner " with a
    // trailing space finds no row, and "write_otp" has none either.
    for (const Case& c : {Case{"GetVer", SensorGetVersion, "getver"}, Case{"RES", SensorReset, "res"},
                          Case{"Calibrate", SensorCalibrate, "calibrate"}, Case{"flashInfo", SensorGetFlashInfo, "flashinfo"},
                          Case{"SetOwner", SensorSetOwner, "setowner"}, Case{"resetowner", SensorResetOwner, "resetowner"},
                          Case{"write_otp", nullptr, "write_otp"}, Case{"setowner ", nullptr, "setowner "}}) {
        std::string word = c.word;
        const SensorCommand* row = FindFunction(word.data());
        EXPECT_EQ(row != nullptr ? row->handler : nullptr, c.handler) << c.word;
        // The word is lowercased in place even when no row matches it.
        EXPECT_EQ(word, c.lowered);
    }
}

TEST_F(FrontEnd, ExecuteFailsBeforeOpeningASensor) {
    struct Case {
        std::initializer_list<const char*> words;
        const char* output;
    };
    // "sensor -doinit -time" leaves no command word once its options are removed, so only the
    // usage text is printed; unknown commands are reported in lowercase, as 'BoGuS' becomes
    // 'bogus'; "-v" after getver and "-5" after resetowner are accepted, so only the following
    // word is reported as unknown.
    for (const Case& c :
         {Case{{"sensor", "getprint", "-internalcfg"}, "ERROR: '-internalcfg' can't be specified without '-doinit' option.\n"},
          Case{{"sensor", "-doinit", "-time"}, "Usage: "},
          Case{{"sensor", "BoGuS", "-doinit"}, "ERROR: unknown command 'bogus'\n"},
          Case{{"sensor", "write_otp"}, "ERROR: unknown command 'write_otp'\n"},
          // Options no one reads; a command that reads a word beginning with '-' knows it, and
          // "-5" is a value, not an option.
          Case{{"sensor", "setowner", "-doinit", "--help"}, "ERROR: unknown option '--help'\nUsage: "},
          Case{{"sensor", "resetowner", "-doinit", "-5", "-bogus"}, "ERROR: unknown option '-bogus'\nUsage: "},
          Case{{"sensor", "getver", "-v", "-x"}, "ERROR: unknown option '-x'\nUsage: "}}) {
        SensorResetToolState();
        Argv args(c.words);
        int result = -1;
        // find rather than equality is used because a usage text may follow the error line.
        const std::string out = captured([&] { result = Execute(args.argc(), args.argv()); });
        EXPECT_EQ(result, 0);
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
        // Every one of these failures happens with g_hSensor still 0, that is, before a sensor is
        // opened.
        EXPECT_EQ(g_hSensor, 0u);
    }
}

TEST_F(FrontEnd, GateAdmitsOnlySetOwnerAndResetOwnerWithDoInit) {
    struct Case {
        std::initializer_list<const char*> words;
        const char* output;
    };
    // With no words at all the usage text is printed; each other row is refused with "Request
    // failed", including setowner without -doinit and commands other than setowner and resetowner
    // given -doinit.
    for (const Case& c : {Case{{"sensor"}, "Provides batch-level communications"},
                          Case{{"sensor", "setowner"}, "Request failed\n"},
                          Case{{"sensor", "getver", "-doinit"}, "Request failed\n"},
                          Case{{"sensor", "setowner", "nowait", "-doinit"}, "Request failed\n"},
                          Case{{"sensor", "script", "-doinit"}, "Request failed\n"}}) {
        SensorResetToolState();
        gNoWait = 1;  // the refusal's prompt would read standard input
        Argv args(c.words);
        int status = -1;
        const std::string out = captured([&] { status = SensorMain(args.argc(), args.argv()); });
        // SensorMain returns 1 in every one of these cases, refusal and usage alike.
        EXPECT_EQ(status, 1);
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
        // No case reaches the line that reports the execution time.
        EXPECT_EQ(out.find("Execution time"), std::string::npos);
    }
}

TEST_F(FrontEnd, UsageTextLinesArePaddedAndEndWithTheVersion) {
    const std::string out = captured([] { usage(); });
    EXPECT_EQ(out.rfind("Provides batch-level communications with the Harlok and Dunmo parts ", 0), 0u);
    // "setowner [pwd]" is 14 characters, padded with spaces to 72 columns before its newline.
    EXPECT_NE(out.find("\nsetowner [pwd]" + std::string(72 - 14, ' ') + "\n"), std::string::npos);
    EXPECT_NE(out.find("If \"ha_key\" is specified HA keys will be read from ./ha_priv_blob.bin and ./ha_pub_mod.bin"),
              std::string::npos);
    EXPECT_NE(out.find("\nSensor.exe V1.15 built "), std::string::npos);
}

TEST_F(FrontEnd, StartupOptionListHoldsTheValuesGiven) {
    struct Case {
        uint32_t swipeSpeed, soClock, flexId;
        std::vector<uint32_t> ids;
    };
    // Every list begins with entries 4 and 5 and ends with 0; the second case adds one entry for
    // its nonzero flex id, and the third adds three entries for its nonzero speed, clock and flex
    // id.
    for (const Case& c : {Case{0, 0, 0, {4, 5, 0}}, Case{0, 0, 7, {4, 5, 3, 0}}, Case{3, 9, 7, {4, 5, 1, 2, 3, 0}}}) {
        gSwipeSpeed = c.swipeSpeed;
        gSoClock = c.soClock;
        gFlexId = c.flexId;
        StartupOption* list = SensorBuildStartupOptions();
        ASSERT_NE(list, nullptr);
        std::vector<uint32_t> ids;
        // Only as many entries as the case expects are read, the 0 terminator included.
        for (size_t i = 0; i < c.ids.size(); ++i) ids.push_back(list[i].id);
        EXPECT_EQ(ids, c.ids);
        // The first two entries carry the two key callbacks as their values.
        EXPECT_EQ(list[0].value, reinterpret_cast<void*>(&SignDataByHAPrivKey));
        EXPECT_EQ(list[1].value, reinterpret_cast<void*>(&GetSensorPubKey));
        if (c.flexId != 0) {
            // The flex id entry sits just before the terminator and points at gFlexId itself.
            EXPECT_EQ(list[c.ids.size() - 2].value, &gFlexId);
        }
        EXPECT_EQ(list[c.ids.size() - 1].value, nullptr);
        // The caller owns the list and releases it here with palRealFree.
        palRealFree(list);
    }
}

TEST_F(FrontEnd, KeyCallbacksReadThePerSensorSection) {
    // The settings file name includes the process id, so concurrent test runs do not share one
    // store.
    const std::string settings = ::testing::TempDir() + "/cli_keys_" + std::to_string(getpid());
    // Points the persistent store at this file for the rest of the test.
    palTestSetSettingsPath(settings.c_str());
    const uint8_t id[6] = {0x01, 0xAB, 0x02, 0xCD, 0x03, 0xEF};
    char section[260];
    // The section ends with the six id bytes as twelve uppercase hexadecimal digits: {0x01, 0xAB,
    // ...} gives "01AB02CD03EF".
    SensorKeySection(id, section);
    EXPECT_STREQ(section, "SOFTWARE\\Tovantic\\sensor.exe\\01AB02CD03EF");

    const uint8_t modulus[4] = {0xC0, 0x01, 0x02, 0x03};
    ASSERT_EQ(palSetPersistentDataBinaryValue(section, "SPrivMod", modulus, 4), TCS_RESULT_OK);
    uint8_t out[4] = {};
    // GetSensorPubKey copies the bytes stored under "SPrivMod" in the sensor's own section.
    EXPECT_EQ(GetSensorPubKey(id, 6, out, 4), TCS_RESULT_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(modulus, modulus + 4));
    // A null id or a null output buffer gives TCS_RESULT_NULL_POINTER.
    EXPECT_EQ(GetSensorPubKey(nullptr, 6, out, 4), TCS_RESULT_NULL_POINTER);
    EXPECT_EQ(GetSensorPubKey(id, 6, nullptr, 4), TCS_RESULT_NULL_POINTER);

    // No host key stored: the store's one-byte default is no key blob, and signing fails.
    uint8_t signature[256];
    uint32_t length = sizeof signature;
    const uint8_t hash[32] = {};
    EXPECT_NE(SignDataByHAPrivKey(id, 6, hash, 32, 3, signature, &length), TCS_RESULT_OK);
    // A stored key of length 0 is refused before any signing.
    ASSERT_EQ(palSetPersistentDataBinaryValue(section, "HAPrivKey", modulus, 0), TCS_RESULT_OK);
    // A stored key of zero length gives TCS_RESULT_BAD_PARAM.
    EXPECT_EQ(SignDataByHAPrivKey(id, 6, hash, 32, 3, signature, &length), TCS_RESULT_BAD_PARAM);
    // A null id is reported as a null pointer even though a key is now stored.
    EXPECT_EQ(SignDataByHAPrivKey(nullptr, 6, hash, 32, 3, signature, &length), TCS_RESULT_NULL_POINTER);

    // Restores the default settings path and deletes the file, so later tests do not read these
    // keys.
    palTestSetSettingsPath(nullptr);
    std::remove(settings.c_str());
}

TEST(SensorResultNames, KnownAndUnknownCodes) {
    struct Case {
        uint32_t code;
        const char* name;
    };
    // Codes are sparse: 81, 221 and 372 have no name and print as "Unknown 0x" with uppercase
    // hexadecimal, 81 giving 0x51 and 372 giving 0x174.
    for (auto [code, name] : std::initializer_list<Case>{{0, "TCS_RESULT_OK"},
                                                         {5, "TCS_RESULT_BUFFER_TOO_SMALL"},
                                                         {10, "TCS_RESULT_SENSOR_WRITE_TIMEOUT"},
                                                         {11, "TCS_RESULT_SENSOR_READ_TIMEOUT"},
                                                         {51, "TCS_RESULT_SENSOR_NO_ECNRYPT"},
                                                         {80, "TCS_RESULT_INVALID_DATABASE_SPEC"},
                                                         {81, "Unknown 0x51"},
                                                         {200, "TCS_RESULT_SENSOR_NOT_COMPLETELY_OPEN"},
                                                         {220, "TCS_RESULT_INVALID_FILE_FORMAT"},
                                                         {221, "Unknown 0xDD"},
                                                         {307, "TCS_RESULT_MATCHER_MATCH_IMAGE_FAILED"},
                                                         {370, "TCS_RESULT_SENSOR_CMD_DENIED"},
                                                         {372, "Unknown 0x174"},
                                                         {7, "TCS_RESULT_INVALID"}}) {
        EXPECT_STREQ(SensorResultStatus(code), name) << code;
    }
}

// The status line after a failure names the result; the codes without a name say what they mean.
TEST(SensorResultNames, StatusLineAfterAFailure) {
    struct Case {
        TcsResult code;
        const char* line;
    };
    for (auto [code, line] : std::initializer_list<Case>{
             {370, "\tStatus - TCS_RESULT_SENSOR_CMD_DENIED\n"},
             {384, "\tStatus - Unknown 0x180 (the sensor was reset and came back without a secure session)\n"},
             {358, "\tStatus - Unknown 0x166 (the sensor is still initialising)\n"},
             {999, "\tStatus - Unknown 0x3E7\n"}}) {
        ::testing::internal::CaptureStdout();
        // Prints a tab, "Status - " and the name; 384 (0x180) and 358 (0x166) get an explanation
        // in parentheses, while 999 gets only the unknown form.
        SensorPrintStatus(code);
        fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), line) << code;
    }
}

TEST(SensorResultNames, OneBufferAndTheGeneralLookup) {
    // Each call overwrites the text of the last: two names in one argument list print alike.
    const char* first = SensorResultStatus(0);
    const char* second = SensorResultStatus(34);
    // Both calls return the same shared buffer, so the first result now reads as the second.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "TCS_RESULT_TIMEOUT");

    // Value 7 appears twice, and the first row is the one used.
    const SensorValueName table[] = {{7, "SEVEN"}, {7, "LATER SEVEN"}};
    char out[8];
    // The return value is the length of the text, 5 for "SEVEN".
    EXPECT_EQ(SensorValToString(out, sizeof out, 7, table, 2), 5);
    EXPECT_STREQ(out, "SEVEN");
    // No rows: the unknown form, cut to the buffer as snprintf cuts.
    EXPECT_EQ(SensorValToString(out, sizeof out, 7, table, 0), 12);
    EXPECT_STREQ(out, "Unknown");
    EXPECT_EQ(SensorValToString(out, sizeof out, 0x1234, nullptr, 0), 14);
    EXPECT_STREQ(out, "Unknown");
}

}  // namespace
