// Virtual sensor driven from outside the process that runs it (the service stand-in's sensors).
#pragma once

#include <string>

namespace simusb {

// Driven from outside the process (the service stand-in's sensors). plugListedSensors plugs the
// sensors listed in "<dir>/sensors", one a line: "<serial> [<product id, hex> [<variant> [<bus>
// [<firmware major.minor> [<finger state>]]]]]"; a sensor that has no stored version yet gets a ROM
// firmware of the version given; a sixth field 2 puts a finger on it that rests without ever swiping
// (a fault: its captures see a finger and get no lines). watchStateDirectory keeps following that
// file on a thread of its own (new lines are plugged, removed ones unplugged) and looks at
// "<dir>/<serial>.swipe", the person at that sensor, holding "<finger> [<take>]": while a capture on
// the sensor asks for a swipe (swipeAsked, until swipeNoLongerAsked or one swipe;
// "<dir>/<serial>.waiting" exists meanwhile), impression <take> of synthetic finger <finger> is
// rendered, then the finger comes to the sensor (presentFinger: detected, then its lines) and the
// file is removed; a finger not yet swiped when the ask ends is taken away. A file there while no
// capture asks is forgotten (removed), and one that names no finger is refused (left in place); each
// with a line on standard output. "<dir>/<serial>.brownout", whatever it holds, gives the sensor a
// brown-out (brownOut: it loses its secure session and what else it keeps until it loses power, and
// stays on the bus) and is removed, with a line on standard output. While "<dir>/<serial>.hold" is
// there the sensor is slow to answer: reads of its descriptors wait until the file goes
// (holdDescriptorReads), said on standard output when it comes, when it goes and when a read begins
// to wait. The sensor is named as the stack
// names it ("usb#Vid_xxxx#Pid_xxxx#<serial>"). stopWatching ends the thread and unplugs what it plugged.
int plugListedSensors(const std::string& directory);
// The default sensor of a state folder, the same for the tool under LD_PRELOAD and the service
// stand-in: when "<dir>/sensors" lists none, "SIM00001" is listed there, firmware 4.40 secured by
// certificates (variant 5), provisioned and unpaired (its version stored in "SIM00001.state" unless
// that holds a state already). False when a sensor was listed already or the files could not be made.
bool listDefaultSensor(const std::string& directory);
void watchStateDirectory(const std::string& directory);
void swipeAsked(const std::string& sensorName);
void swipeNoLongerAsked(const std::string& sensorName);
void stopWatching();

}  // namespace simusb
