// The serial ports present on the machine, as the paths a program opens. The port watchdog and
// the connection panel use the list; tests replace the lister with one over a folder of pty links.
#pragma once

#include "QV_API/Export.h"

#include <string>
#include <vector>

#ifndef SWIG
#include <functional>
#endif

namespace QV_API_EXPORT Kelvara {

// The serial device paths present, in the order the system lists them (through the current lister).
std::vector<std::string> pollSystemSerialPorts();

#ifndef SWIG
using SerialPortLister = std::function<std::vector<std::string>()>;

// Replaces the lister used by pollSystemSerialPorts; an empty one restores the system's.
// Returns the previous lister.
SerialPortLister setSerialPortLister(SerialPortLister lister);

// The system's own list (libserialport on Linux).
std::vector<std::string> listSystemSerialPorts();

// What the watchdog looks for in the listed paths: the last path component from its last dot on
// (so /dev/tty.x and /dev/cu.x match each other), or the whole path when that component has no dot.
std::string portMatchText(const std::string& portPath);
#endif

} // namespace Kelvara
