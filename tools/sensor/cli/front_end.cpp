// Front end of the sensor program: the gate on the command line, the option scan, the command lookup
// and the opening and closing of the sensor around one command.
#include "tools/sensor/cli/sensor_tool.h"

#include "platform/clock.h"
#include "tcs/imaging/reconstruction/flex_info.h"
#include "tcs/sensorctl/protocol/builtin_lists.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

uint32_t gMode = kInitialMode;
uint32_t gNoWait = 0;
uint32_t gPrintTime = 0;
uint32_t gUseInternalCfg = 0;
uint32_t gDoInit = 0;
uint32_t gIsSPIsecure = 0;
uint32_t gSwipeSpeed = 0;
uint32_t gSoClock = 0;
uint32_t gFlexId = 0;
uint32_t gScriptCommand = 0;
TcsHandle g_hSensor = 0;

namespace {

bool isOptionWord(const char* word) {
    static const char* const kOptions[] = {"nowait", "-time",   "-internalcfg", "-doinit",  "-sec",   "-nossl",
                                           "-nocal", "-lock",   "-swipespeed",  "-soclock", "-flexid"};
    for (const char* option : kOptions) {
        if (strcasecmp(word, option) == 0) return true;
    }
    return false;
}

// A value option's word as "%i" reads it (decimal, 0x hexadecimal, 0 octal), but whole and within
// 32 bits: "%i" took "abc" as nothing at all and 99999999999999999999 as 0xFFFFFFFF.
bool readOptionValue(const char* word, uint32_t* out) {
    if (!isdigit(static_cast<unsigned char>(word[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(word, &end, 0);
    if (errno != 0 || end == word || *end != '\0' || value > 0xFFFFFFFFull) return false;
    *out = uint32_t(value);
    return true;
}

// A flex id the stack has a module for (0: none given). Any other kept the sensor from coming up,
// and the tool waited its 100 s for it and then blamed the hardware.
bool knownFlexId(uint32_t flexId) { return flexId == 0 || (flexId <= 0xFFFF && dliFindFlexInfo(int32_t(flexId)) != nullptr); }

// A word that reads as an option: '-' and a letter, or "--" ("-5" is a value).
bool optionLike(const char* word) {
    return word[0] == '-' && (word[1] == '-' || isalpha(static_cast<unsigned char>(word[1])));
}

bool rowReads(const SensorCommand& row, const char* word) {
    if (row.dashWords == nullptr) return false;
    if (strcmp(row.dashWords, "*") == 0) return true;
    const size_t length = strlen(word);
    for (const char* w = row.dashWords; *w != '\0';) {
        const size_t n = strcspn(w, " ");
        if (n == length && strncasecmp(w, word, n) == 0) return true;
        w += n;
        while (*w == ' ') ++w;
    }
    return false;
}

// The first word after the command that reads as an option neither the scan nor the handler knows.
// Such words were left to the handler, which never looked at them, and the command ran and
// reported success ("--help" paired the sensor).
const char* unknownOption(const SensorCommand& row, int argc, char** argv) {
    for (int i = 2 + row.freeWords; i < argc; ++i) {
        const char* word = argv[i];
        if (word != nullptr && optionLike(word) && !isOptionWord(word) && !rowReads(row, word)) return word;
    }
    return nullptr;
}

}  // namespace

void SensorResetToolState() {
    gMode = kInitialMode;
    gNoWait = gPrintTime = gUseInternalCfg = gDoInit = gIsSPIsecure = 0;
    gSwipeSpeed = gSoClock = gFlexId = 0;
    gScriptCommand = 0;
    g_hSensor = 0;
}

int SensorScanOptions(int argc, char** argv) {
    int count = argc;
    for (int i = argc - 1; i >= 1; --i) {
        const char* word = argv[i];
        if (word == nullptr) continue;
        uint32_t* value = nullptr;
        if (strcasecmp(word, "nowait") == 0) {
            gNoWait = 1;
        } else if (strcasecmp(word, "-time") == 0) {
            gPrintTime = 1;
        } else if (strcasecmp(word, "-internalcfg") == 0) {
            gUseInternalCfg = 1;
        } else if (strcasecmp(word, "-doinit") == 0) {
            gDoInit = 1;
            gMode &= 0x7FFFFFFFu;
        } else if (strcasecmp(word, "-sec") == 0) {
            gIsSPIsecure = 1;
        } else if (strcasecmp(word, "-nossl") == 0) {
            gMode |= 0x00000100u;
        } else if (strcasecmp(word, "-nocal") == 0) {
            gMode |= 0x04000000u;
        } else if (strcasecmp(word, "-lock") == 0) {
            gMode &= 0xFFEFFFFFu;
        } else if (strcasecmp(word, "-swipespeed") == 0) {
            value = &gSwipeSpeed;
        } else if (strcasecmp(word, "-soclock") == 0) {
            value = &gSoClock;
        } else if (strcasecmp(word, "-flexid") == 0) {
            value = &gFlexId;
        } else {
            continue;
        }
        --count;
        if (value == nullptr) continue;
        // Nothing after it, or an option word (counted on its own already): the value stays as it was,
        // as scripts that end a line with the bare option rely on.
        if (i + 1 >= argc || argv[i + 1] == nullptr || isOptionWord(argv[i + 1])) continue;
        uint32_t read = 0;
        if (!readOptionValue(argv[i + 1], &read)) {
            printf("ERROR: invalid value '%s' for '%s'.\n", argv[i + 1], word);
            return -1;
        }
        if (value == &gFlexId && !knownFlexId(read)) {
            printf("ERROR: invalid value '%s' for '%s': no sensor module has that flex id.\n", argv[i + 1], word);
            return -1;
        }
        // A clock or speed no print configuration names left the sensor without one: it failed to
        // come up at its next initialisation, and a pairing waited two minutes for its return.
        const bool named = value == &gSoClock   ? scslists::printSettingsNamed(harlokPrintConfigList, read, 0)
                           : value == &gSwipeSpeed ? scslists::printSettingsNamed(harlokPrintConfigList, 0, read)
                                                   : true;
        if (!named) {
            printf("ERROR: invalid value '%s' for '%s': no print configuration has that %s.\n", argv[i + 1], word,
                   value == &gSoClock ? "clock" : "swipe speed");
            return -1;
        }
        *value = read;
        --count;
    }
    return count;
}

void SensorPrintStartValues() {
    if (gFlexId == 0 && gSoClock == 0 && gSwipeSpeed == 0) return;
    printf("\tThe sensor was started with");
    if (gFlexId != 0) printf(" -flexid %u", gFlexId);
    if (gSoClock != 0) printf(" -soclock %u", gSoClock);
    if (gSwipeSpeed != 0) printf(" -swipespeed %u", gSwipeSpeed);
    printf(": a value this sensor cannot take keeps it from coming up.\n");
}

const SensorCommand* FindFunction(char* word) {
    for (char* c = word; *c != '\0'; ++c) *c = char(tolower(static_cast<unsigned char>(*c)));
    for (int i = 0; i < kFunctionCount; ++i) {
        if (strcmp(FunctionList[i].name, word) == 0) return &FunctionList[i];
    }
    return nullptr;
}

void wait() {
    if (gNoWait == 1) return;
    printf("Press <enter> to continue...\n");
    fflush(stdout);
    getchar();
}

int Execute(int argc, char** argv) {
    const int count = SensorScanOptions(argc, argv);
    if (count < 0) return 0;
    if (gUseInternalCfg != 0 && gDoInit == 0) {
        printf("ERROR: '-internalcfg' can't be specified without '-doinit' option.\n");
        return 0;
    }
    if (count < 2) {
        usage();
        return 0;
    }
    const SensorCommand* row = FindFunction(argv[1]);
    if (row == nullptr) {
        printf("ERROR: unknown command '%s'\n", argv[1]);
        return 0;
    }
    if (const char* unknown = unknownOption(*row, argc, argv)) {
        printf("ERROR: unknown option '%s'\n", unknown);
        usageSynopsis();
        return 0;
    }
    if (g_hSensor == 0) {
        g_hSensor = GetSensor(gMode);
        if (g_hSensor == 0) {
            printf("Open Sensor failed\n");
            return 0;
        }
    }
    fflush(stdout);
    const int succeeded = row->handler(count, argv);
    fflush(stdout);
    if (succeeded != 0 && gScriptCommand != 0 && strcmp(argv[1], "reset") == 0 && g_hSensor != 0) {
        UpdateSensor(&g_hSensor);
        return 1;
    }
    if (gScriptCommand == 0 && g_hSensor != 0) {
        DestroySensor();
        g_hSensor = 0;
    }
    return succeeded != 0 ? 1 : 0;
}

int SensorMain(int argc, char** argv) {
    gPrintTime = 0;
    const uint32_t start = palGetTickCount();
    if (argc < 2) {
        usage();
        return 1;
    }
    const bool admitted = (strcasecmp(argv[1], "setowner") == 0 || strcasecmp(argv[1], "resetowner") == 0) &&
                          argc >= 3 && strcasecmp(argv[2], "-doinit") == 0;
    if (!admitted) {
        printf("Request failed\n");
        wait();
        return 1;
    }
    const int status = Execute(argc, argv) != 0 ? 0 : 1;
    if (gPrintTime == 1) printf("Execution time: %d milliseconds\n", int32_t(palGetTickCount() - start));
    fflush(stdout);
    return status;
}
