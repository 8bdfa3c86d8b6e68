// The process-wide runtime: loggers and log folders, the in-memory log buffer, the resource
// package, the translator, the MQTT topic manager, the settings store and the runtime threads.
// Started on first use by GetInstance; internal to the library (not exposed to the bindings).
#pragma once

#include "QV_API/Export.h"

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QV_API/Logging.h"
#include "QV_API/Runtime.h"

namespace Json { class Value; }
namespace QV_API_EXPORT GenericUtilities {
class ZipResourceManager;
class InternationalTranslator;
} // namespace GenericUtilities

namespace QV_API_EXPORT Kelvara {

class NetworkTopicManager;

// One element of the in-memory log buffer.
struct LogRecord {
    std::string message;
    std::string loggerName;
    int level = 0; // spdlog::level::level_enum value
    std::chrono::system_clock::time_point time;
    size_t threadId = 0;
};

class ControlSingleton {
public:
    // The newest records the in-memory buffer keeps; older ones are dropped.
    static constexpr size_t maxLogMessages = 10000;

    // Logging state.
    std::vector<std::pair<std::string, LoggerPtr>> loggers;
    std::vector<std::string> logLocations;
    std::deque<LogRecord> logMessages;
    // Records ever appended to logMessages (under logBufferMutex): a reader that remembers it
    // takes only the records added since, even after old ones were dropped.
    uint64_t logMessagesAdded = 0;
    std::mutex logBufferMutex;
    std::recursive_mutex loggerMutex;

    std::shared_ptr<GenericUtilities::ZipResourceManager> resourceManager;
    std::shared_ptr<GenericUtilities::InternationalTranslator> translator;
    std::shared_ptr<NetworkTopicManager> topicManager;

    // Stack-trace hand-over.
    std::condition_variable stackTraceReady;
    std::condition_variable stackTraceDone;
    std::vector<std::string> stackTraceLines;
    std::mutex stackTraceMutex;

    SinkPtr combinedSink;
    std::mutex settingsMutex;

    std::shared_ptr<std::thread> stackTraceThread;
    std::atomic<bool> stackTraceStop{false};
    std::shared_ptr<std::thread> networkThread;
    std::condition_variable networkWake;
    std::mutex networkMutex;
    std::atomic<bool> networkStop{false};

    // Stack-trace thread state, guarded by stackTraceMutex: whether the thread takes hand-overs,
    // and the hand-overs submitted and logged so far (a caller waits for its own number).
    bool stackTraceRunning = false;
    uint64_t stackTraceSubmitted = 0;
    uint64_t stackTraceLogged = 0;
    std::atomic<std::thread::id> stackTraceThreadId{};

    // Set on the idle runtime handed to callers after the exit hook began: it starts nothing.
    bool retired = false;

    // Setting: how many runs' log files the default log folder keeps, this run included.
    static constexpr const char* logRunsKeptKey = "LOG_RUNS_KEPT";

    static std::shared_ptr<ControlSingleton> instancePtr;

    // The running singleton, started on the first call. A start-up that fails throws and leaves
    // no instance behind, so a later call starts again. Once the exit hook has begun, an idle
    // runtime (`retired`) that starts nothing.
    static std::shared_ptr<ControlSingleton> GetInstance();
    // Stops the network and stack-trace threads, writes "translation_dev.json", forgets loggers.
    void Cleanup();

    // HOME (or the user database's home) joined with "Library/Application Support/Brantel-Tolvane".
    static std::filesystem::path appDataDir();

    void addLogLocation(const std::string& folder);

    // Settings store ("settings.json"); T is bool, int, float, double or std::string.
    std::filesystem::path getSettingsFilePath();
    Json::Value loadSettings();
    void saveSettings(const Json::Value& value);
    template <typename T> T GetAppSetting(const std::string& key, T defaultValue);
    template <typename T> void SetAppSetting(const std::string& key, T value);

    // Hands captured stack-trace lines to the stack-trace thread and waits (bounded) until they
    // are logged. False when that thread did not log them (not running, this is that thread, or
    // no answer in time): the caller logs them itself.
    bool handOverStackTrace(const std::vector<std::string>& lines);

    ~ControlSingleton();

private:
    ControlSingleton();
    void start();
    // Removes the log files of runs older than the newest LOG_RUNS_KEPT from `folder`.
    void removeOldRunLogs(const std::string& folder);
    // Undoes a start-up that failed part-way: threads stopped, translator and loggers released.
    void abortStart();
    LoggerPtr previousDefaultLogger;
    void stackTraceLoop(LoggerPtr stackTraceLogger);
    void networkLoop();
    friend void printBoostStackTrace();
};

} // namespace Kelvara
