// Library-internal glue between the runtime singleton, logging and the crash handler.
#pragma once

#include "QV_API/Export.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "QV_API/ControlSingleton.h"

namespace QV_API_EXPORT Kelvara {
namespace QV_API_EXPORT Internal {

// The singleton as it stands (possibly still starting, possibly null), never starting one.
std::shared_ptr<ControlSingleton> currentInstance();

// "Function: {}, Address: {}, File: {}, Line: {}" for each non-null frame address (a return
// address, as Boost.Stacktrace captures them: the call before it is what is named).
std::vector<std::string> describeFrames(const void* const* frames, size_t count);
// Logs "Interrupt signal (N) received" on the default logger, when one exists.
void logSignal(int signum);
// Logs crash-trace lines on "Stack Trace" when that logger exists, else prints them.
void logCrashLines(const std::vector<std::string>& lines);

// Removes our log files ("QV_API_LOG_<name>.<pid>[.<n>].log") of all but the `runsKept` newest
// runs (this one counted) from `folder`. Files of `currentPid`, of processes still running, and
// files that are not ours stay.
void removeOldRunLogs(const std::string& folder, int runsKept, int currentPid);

// The crash reporter: a thread that describes and logs the frames a crash handler captured,
// so the handler itself only makes async-signal-safe calls. Started with the runtime and
// stopped when the runtime is released; both calls may be repeated.
void startCrashReporter();
void stopCrashReporter();

} // namespace Internal
} // namespace Kelvara
