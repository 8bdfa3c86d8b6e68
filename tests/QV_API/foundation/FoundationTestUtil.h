// Small helpers of the runtime's tests: reading the in-memory log buffer and files, bounded waits.
#pragma once

#include "QV_API/ControlSingleton.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace foundation_test {

// Returns copies, so the caller can go through them after the lock is released. An empty name
// selects the records of all loggers.
inline std::vector<Kelvara::LogRecord> records(const std::string& loggerName = {})
{
    auto runtime = Kelvara::ControlSingleton::GetInstance();
    // Other threads may log meanwhile, and the buffer must not change during the loop.
    std::lock_guard lock(runtime->logBufferMutex);
    std::vector<Kelvara::LogRecord> result;
    for (const auto& record : runtime->logMessages)
        if (loggerName.empty() || record.loggerName == loggerName)
            result.push_back(record);
    return result;
}

// Counts exact matches only, each comparison adding 0 or 1. A message that merely contains the
// text does not count.
inline size_t countRecords(const std::string& loggerName, const std::string& message)
{
    size_t n = 0;
    for (const auto& record : records(loggerName))
        n += record.message == message;
    return n;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders first and replaces old content.
inline void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Polls `condition` until it holds or `timeout` passes; the result says which.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Checked after the condition, so the condition is tried at least once even with a timeout
        // of zero.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::filesystem::path defaultLogFolder()
{
    return Kelvara::ControlSingleton::appDataDir() / "QV_API_Logs";
}

// The process id keeps processes apart: logger General in process 4711 gives
// QV_API_LOG_General.4711.log.
inline std::string logFileName(const std::string& logger)
{
    return "QV_API_LOG_" + logger + "." + std::to_string(::getpid()) + ".log";
}

} // namespace foundation_test
