// Secure part of sensor control: the secure channel (handshake, records, session), protected data
// slots, the maker's keys, the secure chip's session key, fingerprint encryption and signing.
//
// Secure channel to the sensor: record encryption of requests and replies, session state and close.
#pragma once

#include "tcs/sensorctl/engine/scs_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

// May replace *buffer (freeing the old one) and change the lengths; does nothing outside a session.
TcsResult scsSSLEncrypt(ScsSensorDevice* device, uint8_t** buffer, uint32_t* length, uint32_t* expectedReplyLength);
// Decrypts in place and updates *length; does nothing outside a session. A reply that does not
// unwrap ends the session, and the device is reported malfunctioning (reset and set up anew), unless
// the caller switched the device's alerts off for the call.
TcsResult scsSSLDecrypt(ScsSensorDevice* device, uint8_t* buffer, uint32_t* length);
// A command of the session, or its reply, was lost on the wire: the channel is no longer in step with
// the sensor, so the session ends as for a reply that does not unwrap. Nothing outside a session.
TcsResult scsSSLChannelLost(ScsSensorDevice* device);
TcsResult scsSSLCloseSession(ScsSensorDevice* device, uint32_t sendAlert);
// 1 while the device is in a secure session.
uint32_t scsSSLIsInSession(ScsSensorDevice* device);
uint32_t scsSSLGetSessionKeyLength(ScsSensorDevice* device);

#ifdef __cplusplus
}
#endif
