// The sensor program run as a user runs it: the built binary over the virtual sensor (preloaded in
// place of libusb), taking and resetting ownership with "-doinit" on a 4.21 sensor (password) and a
// 4.40 sensor (keys), and the gate that refuses every other command line.
#include "sim/usb/firmware.h"
#include "sim/usb/sim_usb.h"
#include "tests/tcs/sim_version.h"
#include "tests/hang_limit.h"
#include "tests/shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tool's README with every run of blanks and line breaks made one blank, as it is read.
std::string readmeText() {
    std::string text = slurp(std::string(TOV_SOURCE_DIR) + "/tools/sensor/README.md");
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank || (!out.empty() && out.back() != ' ')) out.push_back(blank ? ' ' : c);
    }
    return out;
}

class SensorProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "/cli_e2e_" + std::to_string(getpid());
        ASSERT_EQ(std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_ + "/state").c_str()), 0);
        settings_ = dir_ + "/settings";
        std::ofstream(settings_).flush();
        // The stack keeps its settings in one fixed file; where the machine allows a private mount
        // namespace (as root, or through a user namespace), each run gets this test's own file in its
        // place. Where the machine has none, it is made in an overlay of /etc whose changes stay in the
        // test's folder: made in /etc itself it outlived the test.
        for (const char* command : {"unshare --mount", "unshare --user --map-root-user --mount"}) {
            if (std::system((std::string(command) + " true >/dev/null 2>&1").c_str()) == 0) {
                unshare_ = command;
                break;
            }
        }
    }

    // The overlay leaves a folder no one may read in its work folder.
    void TearDown() override { std::system(("chmod -R u+rwx " + dir_ + " 2>/dev/null; rm -rf " + dir_).c_str()); }

    // Calibration runs as it does for a user: at every initialisation that reads the power-up
    // baseline (the first one on 4.21, the one after pairing on 4.40 too).
    void prepare(const std::string& serial, uint8_t minor, uint8_t usbVariant, uint8_t variantByte,
                 uint8_t capabilities) {
        simusb::SensorSpec identity;
        identity.serial = serial;
        identity.variant = usbVariant;
        simusb::Firmware firmware(identity.serial, identity.productId, usbVariant);
        // A serial of its own per run, so that runs never share a settings section.
        firmware.stored("version") = simVersionRecord(minor, variantByte, capabilities, uint8_t(0x40 + getpid() % 64));
        firmware.storedChanged();
        ASSERT_TRUE(firmware.save(dir_ + "/state"));
        char line[64];
        std::snprintf(line, sizeof line, "%s %04x %d 1\n", serial.c_str(), identity.productId, usbVariant);
        std::ofstream(dir_ + "/state/sensors") << line;
    }

    // Runs the program with the words given; returns its exit status, its output (standard error
    // too) in *output. The state folder and the time limit may be given (by default the hang limit).
    int run(const std::string& words, std::string* output, std::string state = {},
            int seconds = tovtest::kHangMs / 1000) {
        if (state.empty()) state = dir_ + "/state";
        // In a sanitizer build the preloaded library comes before the sanitizer's runtime, which
        // then has to be told that this order is intended.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string asanOptions = std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                                        "verify_asan_link_order=0";
        std::string env = "TOV_SIM_USB_STATE=" + tovtest::shellQuoted(state);
        for (const std::string& assignment : tovtest::preloading(TOV_SIM_USB_PRELOAD_LIB))
            env += " " + tovtest::shellQuoted(assignment);
        env += " ASAN_OPTIONS=" + asanOptions;
        const std::string program = tovtest::shellQuoted(TOV_SENSOR_PROGRAM) + " " + words;
        std::string command;
        if (!unshare_.empty()) {
            const std::string upper = tovtest::shellQuoted(dir_ + "/etc-upper");
            const std::string work = tovtest::shellQuoted(dir_ + "/etc-work");
            command = unshare_ + " sh -c " +
                      tovtest::shellQuoted("mkdir -p " + upper + " " + work +
                                           " && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + upper +
                                           ",workdir=" + work + " /etc && : >>/etc/TovanticPersistentData && mount --bind " +
                                           tovtest::shellQuoted(settings_) + " /etc/TovanticPersistentData && exec env " +
                                           env + " " + program);
        } else {
            command = "env " + env + " " + program;
        }
        command = "cd " + tovtest::shellQuoted(dir_) + " && timeout " + std::to_string(seconds) + " " + command +
                  " </dev/null >" +
                  tovtest::shellQuoted(dir_ + "/out.txt") + " 2>&1";
        const int raw = std::system(command.c_str());
        *output = slurp(dir_ + "/out.txt");
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    std::vector<uint8_t> storedOwnership(const std::string& serial) {
        simusb::Firmware firmware(serial, simusb::SensorSpec{}.productId, 0);
        if (!firmware.load(dir_ + "/state")) return {};
        return firmware.stored("ownership");
    }

    // The virtual sensor's ownership counters {total, left}, as a sensor that was paired before.
    void setCycles(const std::string& serial, uint8_t total, uint8_t left) {
        simusb::Firmware firmware(serial, simusb::SensorSpec{}.productId, 0);
        ASSERT_TRUE(firmware.load(dir_ + "/state"));
        firmware.stored("ownership.cycles") = {total, 0, left, 0};
        firmware.storedChanged();
        ASSERT_TRUE(firmware.save(dir_ + "/state"));
    }

    std::string dir_;
    std::string settings_;
    std::string unshare_;  // the command that makes a private mount namespace, empty without one
};

TEST_F(SensorProgram, GateRefusesEveryOtherCommandLine) {
    struct Case {
        const char* words;
        const char* expected;
    };
    for (const Case& c : {Case{"getver -doinit", "Request failed\n"}, Case{"setowner", "Request failed\n"},
                          Case{"setowner nowait", "Request failed\n"}, Case{"", "\nUsage: "}}) {
        SCOPED_TRACE(c.words);
        std::string output;
        EXPECT_EQ(run(c.words, &output), 1);
        EXPECT_NE(output.find(c.expected), std::string::npos) << output;
        EXPECT_EQ(output.find("Press <enter>") != std::string::npos, std::string(c.words).size() > 0);
    }
}

// An option neither the tool nor the command knows is refused with the usage line, before the sensor
// is opened: "--help" paired the sensor and reported success.
TEST_F(SensorProgram, UnknownOptionsAreRefusedWithTheUsageLine) {
    for (const char* words : {"setowner -doinit -bogus", "setowner -doinit --help", "resetowner -doinit nowait -Bogus"}) {
        SCOPED_TRACE(words);
        std::string output;
        EXPECT_EQ(run(words, &output), 1);
        const std::string option = std::string(words).substr(std::string(words).rfind(' ') + 1);
        EXPECT_EQ(output.rfind("ERROR: unknown option '" + option + "'\nUsage: ", 0), 0u) << output;
        EXPECT_NE(output.find("\nSensor.exe Command [parameter [...]] [-doinit"), std::string::npos) << output;
        EXPECT_EQ(output.find("SUCCESS"), std::string::npos) << output;
        EXPECT_EQ(storedOwnership("SIM00001"), std::vector<uint8_t>{}) << "the sensor was never opened";
    }
}

TEST_F(SensorProgram, PasswordOwnershipOn421TakenAndReset) {
    prepare("CLI421", 21, 3, 0, 0);
    std::string output;
    // Word 2 of these command lines is "-doinit" itself, which is what goes as the password (so
    // both runs must spell it alike).
    EXPECT_EQ(run("setowner -doinit pw", &output), 0) << output;
    EXPECT_NE(output.find("Set Sensor Owner SUCCESS"), std::string::npos) << output;
    EXPECT_EQ(storedOwnership("CLI421"), std::vector<uint8_t>{1});
    // Spelt otherwise, the password is wrong: the sensor refuses and the tool says so.
    run("resetowner -DOINIT pw", &output);
    EXPECT_NE(output.find("FAILED to Reset Sensor Owner"), std::string::npos) << output;
    EXPECT_EQ(output.find("Reset Sensor Owner SUCCESS"), std::string::npos) << output;
    EXPECT_EQ(storedOwnership("CLI421"), std::vector<uint8_t>{1});
    EXPECT_EQ(run("resetowner -doinit pw nowait -time", &output), 0) << output;
    EXPECT_NE(output.find("Reset Sensor Owner SUCCESS"), std::string::npos) << output;
    EXPECT_NE(output.find("Execution time: "), std::string::npos) << output;
    EXPECT_EQ(storedOwnership("CLI421"), std::vector<uint8_t>{0});
}

// What a 4.21 sensor's refusals print, and the README says the same (it promised a password line
// for a bare pairing, which the stack refuses with 40 before the sensor is asked, and said nothing
// of what a wrong password's reset prints). A wrong reset changes nothing: a second one is refused
// alike, and the right spelling still undoes the pairing.
TEST_F(SensorProgram, ReadmeSaysWhatA421SensorsRefusalsPrint) {
    prepare("CLI421", 21, 3, 0, 0);
    const std::string readme = readmeText();
    struct Case {
        const char* words;
        int status;
        const char* failure;  // the failure line, then the status line
        const char* name;     // the status line's name, as the README quotes it
        std::vector<uint8_t> owner;  // the sensor's stored owner afterwards (none stored before a pairing)
    };
    const char* const set = "FAILED to Set Sensor Owner.  \n";
    const char* const reset = "FAILED to Reset Sensor Owner.  \n";
    for (const Case& c : {Case{"setowner -doinit", 1, set, "TCS_RESULT_NULL_POINTER", {}},
                          Case{"setowner -doinit x", 0, nullptr, nullptr, {1}},
                          Case{"resetowner -DOINIT x", 1, reset, "TCS_RESULT_SENSOR_BAD_PARAM", {1}},
                          Case{"resetowner -DOINIT x", 1, reset, "TCS_RESULT_SENSOR_BAD_PARAM", {1}},
                          Case{"resetowner -doinit", 1, reset, "TCS_RESULT_SENSOR_BAD_PARAM", {1}},
                          Case{"resetowner -doinit x", 0, nullptr, nullptr, {0}}}) {
        SCOPED_TRACE(c.words);
        std::string output;
        EXPECT_EQ(run(c.words, &output), c.status) << output;
        EXPECT_EQ(storedOwnership("CLI421"), c.owner);
        if (c.failure == nullptr) continue;
        EXPECT_NE(output.find(std::string(c.failure) + "\tStatus - " + c.name + "\n"), std::string::npos) << output;
        EXPECT_NE(readme.find(std::string("Status - ") + c.name), std::string::npos) << "README does not say it";
    }
    EXPECT_EQ(readme.find("sends an empty password, which a 4.21 sensor refuses"), std::string::npos);
}

TEST_F(SensorProgram, KeyOwnershipOn440TakenAndReset) {
    prepare("CLI440", 40, 5, 5, 0x10);
    std::string output;
    EXPECT_EQ(run("SETOWNER -DOINIT", &output), 0) << output;
    EXPECT_NE(output.find("Set Sensor Owner SUCCESS"), std::string::npos) << output;
    EXPECT_EQ(storedOwnership("CLI440"), std::vector<uint8_t>{2});
    EXPECT_EQ(run("resetowner -doinit -Time", &output), 0) << output;
    EXPECT_NE(output.find("Reset Sensor Owner SUCCESS"), std::string::npos) << output;
    EXPECT_NE(output.find("Execution time: "), std::string::npos) << "options are read in any case";
    EXPECT_EQ(storedOwnership("CLI440"), std::vector<uint8_t>{0});
}

// Failures say why. A value option given a value it cannot take is refused at once, naming option
// and value (before, a flex id that does not fit waited 100 s for the sensor and blamed the
// hardware; "abc" passed unseen). A refused pairing names the stack's result
// after its line: with "-nossl" the sensor is paired but comes back from its reset without a secure
// session, and a paired sensor refuses a second pairing.
TEST_F(SensorProgram, FailuresSayWhy) {
    prepare("CLI440", 40, 5, 5, 0x10);
    struct Case {
        const char* words;
        const char* output;
    };
    for (const Case& c :
         {Case{"setowner -doinit -flexid 99999999999999999999", "ERROR: invalid value '99999999999999999999' for '-flexid'.\n"},
          Case{"setowner -doinit -flexid abc", "ERROR: invalid value 'abc' for '-flexid'.\n"},
          Case{"setowner -doinit -flexid 12345",
               "ERROR: invalid value '12345' for '-flexid': no sensor module has that flex id.\n"},
          Case{"resetowner -doinit -swipespeed 1e3 -nocal", "ERROR: invalid value '1e3' for '-swipespeed'.\n"},
          Case{"setowner -doinit -soclock 1", "ERROR: invalid value '1' for '-soclock': no print configuration has that clock.\n"},
          Case{"setowner -doinit -swipespeed 1000000",
               "ERROR: invalid value '1000000' for '-swipespeed': no print configuration has that swipe speed.\n"}}) {
        SCOPED_TRACE(c.words);
        std::string output;
        EXPECT_EQ(run(c.words, &output), 1);
        EXPECT_EQ(output, c.output);
    }
    EXPECT_EQ(storedOwnership("CLI440"), std::vector<uint8_t>{}) << "never reached";

    std::string output;
    EXPECT_EQ(run("setowner -doinit -nossl", &output), 1);
    EXPECT_NE(output.find("FAILED to Set Sensor Owner.  \n\tStatus - Unknown 0x180 (the sensor was reset and came "
                          "back without a secure session)\n\tThe sensor was paired before its reset and stays paired: "
                          "\"resetowner -doinit\" undoes the pairing.\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(storedOwnership("CLI440"), std::vector<uint8_t>{2});
    EXPECT_EQ(run("setowner -doinit", &output), 1);
    EXPECT_EQ(output, "FAILED to Set Sensor Owner.  \n\tStatus - TCS_RESULT_SENSOR_CMD_DENIED\n");
    EXPECT_EQ(run("resetowner -doinit", &output), 0) << output;
    EXPECT_EQ(storedOwnership("CLI440"), std::vector<uint8_t>{0});
}

// A flex id the stack has a module for, but not this sensor's: the unpaired sensor comes up without
// reaching its module's steps and is paired, then fails to come back from the pairing's reset. The
// tool says so as soon as that failure comes (it waited two minutes and reported a time-out), with
// the value it was started with, and that the failure left the sensor paired (it said only FAILED,
// and the next pairing was refused); a run without the value undoes the pairing.
TEST_F(SensorProgram, FlexIdTheSensorCannotTakeIsReportedWhenItFails) {
    prepare("CLI440", 40, 5, 5, 0x10);
    std::string output;
    EXPECT_EQ(run("setowner -doinit -flexid 19", &output), 1);
    EXPECT_NE(output.find("FAILED to Set Sensor Owner.  \n\tStatus - Unknown 0x201 (the sensor failed to come up)\n"
                          "\tThe sensor was started with -flexid 19: a value this sensor cannot take keeps it from "
                          "coming up.\n\tThe sensor was paired before its reset and stays paired: \"resetowner "
                          "-doinit\" without those start values undoes the pairing.\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(storedOwnership("CLI440"), std::vector<uint8_t>{2});
    EXPECT_EQ(run("setowner -doinit", &output), 1);
    EXPECT_EQ(output, "FAILED to Set Sensor Owner.  \n\tStatus - TCS_RESULT_SENSOR_CMD_DENIED\n");
    EXPECT_EQ(run("resetowner -doinit", &output), 0) << output;
    EXPECT_EQ(storedOwnership("CLI440"), std::vector<uint8_t>{0});
}

// The same flex id on a paired sensor: the stack finds it on the bus as it starts and brings it up
// as one that returns from a suspend, whose failed start-up raises no failure event, only a removal.
// The tool waited its 100 s for a sensor and then blamed the hardware; it says why as soon as the
// start-up fails, and the sensor, unharmed, is paired until a run without the flex id resets it.
TEST_F(SensorProgram, FlexIdAPairedSensorCannotTakeIsReportedWhenItFails) {
    prepare("CLI440", 40, 5, 5, 0x10);
    std::string output;
    EXPECT_EQ(run("setowner -doinit", &output), 0) << output;
    EXPECT_EQ(run("resetowner -doinit -flexid 19", &output), 1);
    EXPECT_NE(output.find("Sensor isn't ready for use: it failed to start.\n"
                          "\tStatus - Unknown 0x201 (the sensor failed to come up)\n"
                          "\tThe sensor was started with -flexid 19: a value this sensor cannot take keeps it from "
                          "coming up.\nOpen Sensor failed\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Sensor isn't detected"), std::string::npos) << output;
    EXPECT_NE(readmeText().find("Sensor isn't ready for use: it failed to start."), std::string::npos);
    EXPECT_EQ(storedOwnership("CLI440"), std::vector<uint8_t>{2});
    EXPECT_EQ(run("resetowner -doinit", &output), 0) << output;
    EXPECT_EQ(storedOwnership("CLI440"), std::vector<uint8_t>{0});
}

// A sensor allows a limited number of pairings: each reset of one spends an ownership cycle. With
// the last one left the sensor pairs and is reset; then both commands are refused, and the
// refusal says why (it printed "Unknown 0x17D" alone).
TEST_F(SensorProgram, LastOwnershipCycleSpentRefusesBothCommandsAndSaysWhy) {
    prepare("CLI440", 40, 5, 5, 0x10);
    setCycles("CLI440", 5, 1);
    std::string output;
    EXPECT_EQ(run("setowner -doinit", &output), 0) << output;
    EXPECT_EQ(run("resetowner -doinit", &output), 0) << output;
    EXPECT_EQ(storedOwnership("CLI440"), std::vector<uint8_t>{0});
    const char* const why = "\tStatus - Unknown 0x17D (out of OTP ownership: the sensor allows no more pairings)\n";
    EXPECT_EQ(run("setowner -doinit", &output), 1);
    EXPECT_NE(output.find(std::string("FAILED to Set Sensor Owner.  \n") + why), std::string::npos) << output;
    EXPECT_EQ(run("resetowner -doinit", &output), 1);
    EXPECT_NE(output.find(std::string("FAILED to Reset Sensor Owner.  \n") + why), std::string::npos) << output;
    EXPECT_EQ(storedOwnership("CLI440"), std::vector<uint8_t>{0});
}

// The README's example on a fresh state folder: the default virtual sensor is one a bare
// "setowner -doinit" pairs. An unpaired sensor has no secure session, so the pairing prints the
// secure-session warning first, and the README's causes of that warning say so.
TEST_F(SensorProgram, ReadmeExamplePairsTheDefaultSensor) {
    std::string output;
    EXPECT_EQ(run("setowner -doinit", &output), 0) << output;
    const std::string warning = "WARNING!\nSecure session is not established with sensor. \n";
    EXPECT_EQ(output.rfind(warning, 0), 0u) << output;
    const std::string readme = readmeText();
    const size_t causes = readme.find("Secure session is not established with sensor.");
    ASSERT_NE(causes, std::string::npos);
    EXPECT_NE(readme.find("not paired yet", causes), std::string::npos) << "the README's causes of the warning";
    EXPECT_NE(output.find("Set Sensor Owner SUCCESS"), std::string::npos) << output;
    EXPECT_NE(slurp(dir_ + "/state/sensors").find("SIM00001 0001 5 1"), std::string::npos);
    EXPECT_EQ(storedOwnership("SIM00001"), std::vector<uint8_t>{2});
    EXPECT_EQ(run("resetowner -doinit", &output), 0) << output;
    EXPECT_NE(output.find("Reset Sensor Owner SUCCESS"), std::string::npos) << output;
    EXPECT_EQ(storedOwnership("SIM00001"), std::vector<uint8_t>{0});
}

// The README's lines that read how many pairings a virtual sensor has left, run as printed on the
// sensor they name (the default one, here in the test's state folder): before the sensor has a state
// file, never paired, once paired (the value is then there but empty, and the lines read the next
// value's bytes as the count), and after a reset, which spends one.
TEST_F(SensorProgram, ReadmeLinesCountThePairingsLeft) {
    const std::string readme = slurp(std::string(TOV_SOURCE_DIR) + "/tools/sensor/README.md");
    const std::string first = "    python3 - /tmp/tov-sim-usb/SIM00001.state <<'EOF'\n";
    const size_t start = readme.find(first);
    ASSERT_NE(start, std::string::npos) << "the README's lines are not where they were";
    const size_t end = readme.find("\n    EOF\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string script;
    std::istringstream lines(readme.substr(start, end + 9 - start));
    for (std::string line; std::getline(lines, line);) script += (line.size() > 4 ? line.substr(4) : "") + "\n";
    const std::string named = "/tmp/tov-sim-usb/SIM00001.state";
    script.replace(script.find(named), named.size(), tovtest::shellQuoted(dir_ + "/state/SIM00001.state"));
    std::ofstream(dir_ + "/pairings_left.sh") << script;
    auto pairingsLeft = [&] {
        const std::string command = "sh " + tovtest::shellQuoted(dir_ + "/pairings_left.sh") + " >" +
                                    tovtest::shellQuoted(dir_ + "/left.txt") + " 2>&1";
        const int status = std::system(command.c_str());
        return slurp(dir_ + "/left.txt") + (status == 0 ? "" : "(failed)");
    };
    EXPECT_EQ(pairingsLeft(), "pairings left: 5 of 5\n") << "no state file";
    prepare("SIM00001", 40, 5, 5, 0x10);
    EXPECT_EQ(pairingsLeft(), "pairings left: 5 of 5\n") << "never paired";
    std::string output;
    ASSERT_EQ(run("setowner -doinit", &output), 0) << output;
    EXPECT_EQ(pairingsLeft(), "pairings left: 5 of 5\n") << "paired once";
    ASSERT_EQ(run("resetowner -doinit", &output), 0) << output;
    EXPECT_EQ(pairingsLeft(), "pairings left: 4 of 5\n") << "after a reset";
}

// The README's lines for the sensors file, one for each kind the tool pairs, as printed: a sensor
// listed without a state file comes up new, of its line's kind, pairs, is reset and pairs again; with
// its state file removed (the README's fresh sensor) it pairs as a new one. A listed sensor without a
// state file came up without its version record and never paired (0x180 at every try, while each
// reset spent a pairing), and a 4.21 line's firmware was not read.
TEST_F(SensorProgram, ReadmeSensorsLinesEachMakeASensorThatPairs) {
    std::istringstream readme(slurp(std::string(TOV_SOURCE_DIR) + "/tools/sensor/README.md"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("    SIM", 0) == 0) lines.push_back(line.substr(4));
    }
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        const std::string serial = line.substr(0, line.find(' '));
        ASSERT_EQ(std::system(("rm -rf " + dir_ + "/state && mkdir " + dir_ + "/state").c_str()), 0);
        std::ofstream(dir_ + "/state/sensors") << line << "\n";
        // The word after "-doinit" sends it as a 4.21 sensor's password; the others ignore it.
        std::string output;
        for (const char* words : {"setowner -doinit x", "resetowner -doinit x", "setowner -doinit x"}) {
            EXPECT_EQ(run(words, &output), 0) << words << "\n" << output;
        }
        EXPECT_NE(output.find("Set Sensor Owner SUCCESS"), std::string::npos) << output;
        EXPECT_EQ(run("setowner -doinit x", &output), 1);
        EXPECT_NE(output.find("TCS_RESULT_SENSOR_CMD_DENIED"), std::string::npos) << "paired: " << output;
        ASSERT_EQ(std::remove((dir_ + "/state/" + serial + ".state").c_str()), 0);
        EXPECT_EQ(run("setowner -doinit x", &output), 0) << "fresh again: " << output;
    }
}

// A state folder that does not exist: the virtual sensor says so at once on standard error and plugs
// no sensor (the tool, finding none, waits its 100 s, which the time limit cuts short); nothing is
// made there. (It said nothing, and the tool's "not detected" came after 100 s.)
TEST_F(SensorProgram, MissingStateFolderIsSaidAtOnce) {
    const std::string missing = dir_ + "/no such folder";
    std::string output;
    run("setowner -doinit", &output, missing, 10);
    EXPECT_NE(output.find("virtual sensor: the state folder \"" + missing +
                          "\" (TOV_SIM_USB_STATE) does not exist: no sensor is plugged\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Set Sensor Owner"), std::string::npos) << output;
    struct stat folder {};
    EXPECT_NE(stat(missing.c_str(), &folder), 0);
}

}  // namespace
