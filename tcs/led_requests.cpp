// LED requests: handle checks, then the request forwarded to sensor control unchanged.
#include "tcs/led_requests.h"

#include "tcs/core.h"
#include "tcs/handle_map.h"

namespace {

// Runs fn with sensor control's handle behind a sensor handle, the record held and in use for the
// request (a close meanwhile waits for it to end), or gives the validation's failure. The record was
// read unheld: a close on another thread freed it, and sensor control's handle with its LED state,
// while a request played its pattern.
template <typename Fn>
TcsResult withSensor(TcsHandle handle, Fn fn) {
    // SensorInUse validates the handle and holds its record until the end of this function, so any
    // failure is returned before fn runs.
    const SensorInUse sensor(handle);
    if (sensor.result() != TCS_RESULT_OK) return sensor.result();
    // fn runs while sensor is still in scope, so the hold covers the whole sensor-control call,
    // not just the handle lookup.
    return fn(sensor->sensorControlSensor);
}

// Every event-playing entry point comes through here. The named ones pass a fixed SCS_LED_* event;
// tcsSensorLEDSetEvent passes the caller's value on with no range check.
TcsResult playEvent(TcsHandle handle, uint32_t event) {
    return withSensor(handle, [&](ScsSensor* sensor) { return scsSensorLEDSetEvent(sensor, event); });
}

}  // namespace

extern "C" {

TcsResult tcsSensorLEDReadyForSwipe(TcsHandle sensor) { return playEvent(sensor, SCS_LED_READY); }
TcsResult tcsSensorLEDEnrollmentSwipeAccepted(TcsHandle sensor) { return playEvent(sensor, SCS_LED_ENROLL_ACCEPTED); }
TcsResult tcsSensorLEDEnrollmentSwipeRejected(TcsHandle sensor) { return playEvent(sensor, SCS_LED_ENROLL_REJECTED); }
TcsResult tcsSensorLEDSwipeAccepted(TcsHandle sensor) { return playEvent(sensor, SCS_LED_SWIPE_ACCEPTED); }
TcsResult tcsSensorLEDSwipeRejected(TcsHandle sensor) { return playEvent(sensor, SCS_LED_SWIPE_REJECTED); }
TcsResult tcsSensorLEDIdle(TcsHandle sensor) { return playEvent(sensor, SCS_LED_IDLE); }
TcsResult tcsSensorLEDSetEvent(TcsHandle sensor, uint32_t event) { return playEvent(sensor, event); }

TcsResult tcsSensorLEDSetIndicatorBrightness(TcsHandle handle, uint32_t percent) {
    return withSensor(handle, [&](ScsSensor* sensor) { return scsSensorLEDSetIndicatorBrightness(sensor, percent); });
}

TcsResult tcsSensorLEDGetIndicatorBrightness(TcsHandle handle, uint32_t* outPercent) {
    // The output pointer is checked before the handle, so a null pointer gives
    // TCS_RESULT_NULL_POINTER even for an invalid handle. The other pointer-taking calls below
    // keep the same order.
    if (outPercent == nullptr) return TCS_RESULT_NULL_POINTER;
    return withSensor(handle, [&](ScsSensor* sensor) { return scsSensorLEDGetIndicatorBrightness(sensor, outPercent); });
}

TcsResult tcsSensorLEDSetIndicatorOverride(TcsHandle handle, const ScsLedOverride* values) {
    if (values == nullptr) return TCS_RESULT_NULL_POINTER;
    return withSensor(handle, [&](ScsSensor* sensor) {
        const TcsResult result = scsSensorLEDSetIndicatorOverrideConfig(sensor, values);
        // The indicator event is played only after the override configuration was accepted. A
        // failed configuration returns its own result without playing the event.
        return result != TCS_RESULT_OK ? result : scsSensorLEDSetEvent(sensor, SCS_LED_INDICATOR);
    });
}

TcsResult tcsSensorLEDGetIndicatorOverride(TcsHandle handle, ScsLedOverride* out) {
    if (out == nullptr) return TCS_RESULT_NULL_POINTER;
    return withSensor(handle, [&](ScsSensor* sensor) { return scsSensorLEDGetIndicatorOverride(sensor, out); });
}

TcsResult tcsSensorLEDSetIndicatorStatus(TcsHandle handle, int32_t status) {
    return withSensor(handle, [&](ScsSensor* sensor) {
        // Status 0 plays the idle event; any other value, negative ones included, starts the
        // indicator. The result of scsSensorLEDSetIndicatorStatus is not checked; only the event's
        // result is returned.
        if (status == 0) return scsSensorLEDSetEvent(sensor, SCS_LED_IDLE);
        scsSensorLEDSetIndicatorStatus(sensor);
        return scsSensorLEDSetEvent(sensor, SCS_LED_INDICATOR);
    });
}

TcsResult tcsSensorLEDGetIndicatorStatus(TcsHandle handle, uint32_t* outRunning) {
    if (outRunning == nullptr) return TCS_RESULT_NULL_POINTER;
    return withSensor(handle, [&](ScsSensor* sensor) { return scsSensorLEDGetIndicatorStatus(sensor, outRunning); });
}

TcsResult tcsSensorLEDGetConfig(TcsHandle handle, uint32_t event, ScsLedConfigValues* out) {
    if (out == nullptr) return TCS_RESULT_NULL_POINTER;
    // Reading and writing share scsSensorLEDConfig: the last argument is 0 here and 1 in
    // tcsSensorLEDConfig below.
    return withSensor(handle, [&](ScsSensor* sensor) { return scsSensorLEDConfig(sensor, event, out, 0); });
}

TcsResult tcsSensorLEDConfig(TcsHandle handle, uint32_t event, ScsLedConfigValues* values) {
    if (values == nullptr) return TCS_RESULT_NULL_POINTER;
    return withSensor(handle, [&](ScsSensor* sensor) { return scsSensorLEDConfig(sensor, event, values, 1); });
}

TcsResult tcsSensorSaveLEDConfig(TcsHandle handle) {
    return withSensor(handle, [](ScsSensor* sensor) { return scsSensorSaveLEDConfig(sensor); });
}

TcsResult tcsSensorLoadDefaultLEDConfig(TcsHandle handle) {
    return withSensor(handle, [](ScsSensor* sensor) { return scsSensorLoadDefaultLEDConfig(sensor); });
}

// The global enable takes no sensor handle, so it skips validation and the record hold and goes
// straight to sensor control.
TcsResult tcsSensorLEDEnable(uint32_t on) { return scsSensorLEDEnable(on); }

TcsResult tcsSensorIsLEDEnabled(uint32_t* outEnabled) {
    // Only the null check is done here; sensor control fills the flag.
    if (outEnabled == nullptr) return TCS_RESULT_NULL_POINTER;
    return scsSensorIsLEDEnabled(outEnabled);
}

}  // extern "C"
