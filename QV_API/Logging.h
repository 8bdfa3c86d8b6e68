// Named loggers, log folders and the log-and-throw error path of the library.
// spdlog stays out of this header: callers that need the logger's own API include
// <spdlog/spdlog.h> themselves.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>
#include <utility>

#ifndef SWIG
#include <fmt/core.h>
namespace spdlog {
class logger;
namespace sinks { class sink; }
} // namespace spdlog
#endif

namespace QV_API_EXPORT Kelvara {

class ControlSystem;

#ifndef SWIG
using LoggerPtr = std::shared_ptr<spdlog::logger>;
using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

// The registered logger of that name, created on first request with every log sink.
LoggerPtr createGetLogger(const std::string& name);
// The rotating log file of logger `name` in `folder` (created with its parents).
SinkPtr createLoggerFileSink(const std::string& name, const std::string& folder);
// The logging library's current default logger ("General" once the runtime has started).
LoggerPtr defaultLogger();

// While it lives, keeps the first error (level error or above) that any logger but the stack
// trace's logs on the calling thread: a controller's failed init names its cause with it. Only the
// innermost of nested ones on a thread keeps it.
class FirstErrorOnThread {
public:
    FirstErrorOnThread();
    ~FirstErrorOnThread();
    FirstErrorOnThread(const FirstErrorOnThread&) = delete;
    FirstErrorOnThread& operator=(const FirstErrorOnThread&) = delete;
    // The first error's text, or "" when none was logged.
    const std::string& text() const { return first_; }
    // Called by the log sinks for every message logged on this thread.
    static void note(int level, const std::string& loggerName, const std::string& message);

private:
    std::string first_;
    FirstErrorOnThread* outer_;
};

namespace detail {
// Steps after formatting: log at error level, stack trace, flush every logger, throw.
[[noreturn]] void logAndThrow(const LoggerPtr& logger, const std::string& message);
} // namespace detail

// Logs the message at error level on `logger`, prints and logs a stack trace, flushes every
// logger and sink, then throws std::runtime_error with the same text.
template <typename... Args>
[[noreturn]] void throwLoggerError(const LoggerPtr& logger, fmt::format_string<Args...> format, Args&&... args)
{
    detail::logAndThrow(logger, fmt::format(format, std::forward<Args>(args)...));
}
#endif

// Prints "Stack Trace:" and logs the calling thread's stack on "Stack Trace"; returns once logged.
void printBoostStackTrace();

// Adds a log folder for every existing and later logger (starts the runtime if needed).
void addLogPath(std::string logFilePath);
// The log folder at `index` (0: the default folder), or "" when out of range.
std::string logLocation(int index = 0);

// Base of every class that logs under its own name.
class LoggerFunctionality {
public:
#ifndef SWIG
    LoggerPtr logger;
#endif
    ControlSystem* controlSystem = nullptr;

    virtual std::string className();
    virtual ~LoggerFunctionality();
    static std::string staticClassName();

#ifndef SWIG
    // Looks the logger up again on every call and keeps it in `logger`.
    LoggerPtr getLogger();
#endif
    // A controller logs as "<className>_<apiId>", anything else as its class name.
    std::string loggerName();
};

} // namespace Kelvara
