// Exported functions of the runtime: paths of the loaded library, the crash handler,
// the exit hook and the MQTT mirror's connection.
#pragma once

#include "QV_API/Export.h"

#include <string>

namespace QV_API_EXPORT Kelvara {

// File path of the loaded core library (prints "QV_API_Library Loaded from path = ..."), or "".
std::string getRuntimeLibraryPath();
// Folder of the loaded core library with a trailing separator, or "".
std::string getRuntimeDependancyPath();

#ifndef SWIG
// The crash handler installed by every ControlSystem for SIGINT, SIGTERM, SIGABRT and SIGSEGV.
void signalHandler(int signum);
// Installs signalHandler for SIGINT, SIGTERM, SIGABRT and SIGSEGV (every ControlSystem does).
void installCrashHandler();
// Exit hook: cleans up and releases the singleton when it exists.
void library_cleanup();

// Connect the topic manager of the runtime to a broker (throws std::runtime_error when refused),
// and disconnect it.
void networkMQTTConnect(std::string host, int port);
void networkMQTTDisconnect();
#endif

} // namespace Kelvara
