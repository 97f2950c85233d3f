// Names under which the tool prints result codes; codes without a row print as "Unknown 0x..".
#include "tools/sensor/cli/sensor_tool.h"

#include "tcs/result.h"

#include <stdio.h>

int SensorValToString(char* out, uint32_t outSize, uint32_t value, const SensorValueName* table, uint32_t rows) {
    for (uint32_t i = 0; table != nullptr && i < rows; ++i) {
        if (table[i].value == value) return snprintf(out, outSize, "%s", table[i].name);
    }
    return snprintf(out, outSize, "Unknown 0x%02X", value);
}

const char* SensorResultStatus(uint32_t code) {
    // One buffer for the process: each call overwrites the previous text.
    static char text[128];
    // The stack's own table: search order is table order (11 stands before 10).
    SensorValueName copy[sizeof gTcsResultNames / sizeof gTcsResultNames[0]];
    for (size_t i = 0; i < sizeof copy / sizeof copy[0]; ++i) {
        copy[i] = SensorValueName{gTcsResultNames[i].code, gTcsResultNames[i].name};
    }
    SensorValToString(text, sizeof text, code, copy, uint32_t(sizeof copy / sizeof copy[0]));
    return text;
}

void SensorPrintStatus(TcsResult result) {
    // The codes the stack uses without a name in the table say what they mean in words.
    struct Unnamed {
        TcsResult code;
        const char* meaning;
    };
    static const Unnamed kUnnamed[] = {
        {TCS_RESULT_NOT_SUPPORTED, "not supported by this sensor's firmware or this build"},
        {TCS_RESULT_SENSOR_INITIALIZING, "the sensor is still initialising"},
        {TCS_RESULT_READY_NO_SECURE_SESSION, "the sensor is ready without a secure session"},
        {TCS_RESULT_OUT_OF_OTP_OWNERSHIP, "out of OTP ownership: the sensor allows no more pairings"},
        {TCS_RESULT_RESET_READY_NO_SECURE_SESSION, "the sensor was reset and came back without a secure session"},
        {TCS_RESULT_FOUND_ONLY_FAILED_DEVICE, "the sensor failed to come up"},
    };
    printf("\tStatus - %s", SensorResultStatus(result));
    for (const Unnamed& u : kUnnamed) {
        if (u.code == result) printf(" (%s)", u.meaning);
    }
    printf("\n");
    if (result == TCS_RESULT_FOUND_ONLY_FAILED_DEVICE) SensorPrintStartValues();
}
