#include "QV_API/ControlSingleton.h"
#include "QV_API/BuildConfig.h"
#include "QV_API/DeviceController.h"
#include "QV_API/Flavour.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/GenericUtilities/InternationalTranslator.h"
#include "QV_API/GenericUtilities/ZipResourceManager.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API/ResourcePassword.h"
#include "QV_API/RuntimeInternal.h"

#include <json/json.h>
#include <spdlog/details/registry.h>
#include <spdlog/spdlog.h>

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace Kelvara {

namespace {

// Declared before instancePtr and the exit hook, so both are gone before these are.
std::mutex instanceMutex;
std::condition_variable startFinished;
std::thread::id startingThread; // the thread running the start-up, if any
std::mutex cleanupMutex;
// Set when the exit hook begins; from then on no runtime is started again.
bool shutDownBegun = false;

// Default number of runs whose log files the default log folder keeps, this run included.
constexpr int defaultLogRunsKept = 20;

void stopThread(const std::shared_ptr<std::thread>& thread)
{
    if (!thread || !thread->joinable())
        return;
    if (thread->get_id() == std::this_thread::get_id())
        thread->detach(); // clean-up reached from that very thread
    else
        thread->join();
}

// Wakes the network thread. The mutex is passed through between the change and the notification,
// so a thread that has just found nothing to do cannot miss it and sleep on.
void wakeNetworkThread(ControlSingleton& runtime)
{
    { std::lock_guard lock(runtime.networkMutex); }
    runtime.networkWake.notify_all();
}

void stopNetworkThread(ControlSingleton& runtime)
{
    runtime.networkStop = true;
    wakeNetworkThread(runtime);
    stopThread(runtime.networkThread);
}

void stopStackTraceThread(ControlSingleton& runtime)
{
    {
        std::lock_guard lock(runtime.stackTraceMutex);
        runtime.stackTraceStop = true;
    }
    runtime.stackTraceReady.notify_all();
    stopThread(runtime.stackTraceThread);
}

} // namespace

std::shared_ptr<ControlSingleton> ControlSingleton::instancePtr;

namespace {
// Runs library_cleanup when the library is unloaded or the process exits, before instancePtr
// (defined just above in this file) is destroyed.
struct ExitHook {
    // The logging registry and the crash reporter's state are made first, so both outlive this
    // hook: threads still logging until the hook joins them need them.
    ExitHook()
    {
        spdlog::details::registry::instance();
        Internal::stopCrashReporter();
        // Likewise whatever the device registry keeps: the hook stops commands through it.
        stopAllDeviceCommands();
    }
    ~ExitHook() { library_cleanup(); }
} exitHook;
} // namespace

std::shared_ptr<ControlSingleton> Internal::currentInstance()
{
    std::lock_guard lock(instanceMutex);
    return ControlSingleton::instancePtr;
}

ControlSingleton::ControlSingleton() = default;

ControlSingleton::~ControlSingleton()
{
    // The manager may outlive the runtime in a holder's hands.
    if (topicManager)
        topicManager->setConnectionWake(nullptr);
    stopNetworkThread(*this);
    stopStackTraceThread(*this);
    if (translator && GenericUtilities::g_translator == translator.get())
        GenericUtilities::g_translator = nullptr;
}

std::shared_ptr<ControlSingleton> ControlSingleton::GetInstance()
{
    std::unique_lock lock(instanceMutex);
    const auto self = std::this_thread::get_id();
    // Another thread's start-up: wait for its end. Our own (a re-entrant call): go on.
    startFinished.wait(lock, [&] { return startingThread == std::thread::id() || startingThread == self; });
    if (instancePtr)
        return instancePtr;
    if (shutDownBegun) {
        // A late caller at process exit (a thread still logging): an idle runtime that never
        // starts and is never freed, so nothing it hands out dangles.
        static auto* retired = new std::shared_ptr<ControlSingleton>(new ControlSingleton());
        (*retired)->retired = true;
        return *retired;
    }

    std::shared_ptr<ControlSingleton> instance(new ControlSingleton());
    instancePtr = instance;
    startingThread = self;
    lock.unlock();
    try {
        instance->start();
    } catch (...) {
        instance->abortStart();
        lock.lock();
        instancePtr.reset();
        startingThread = std::thread::id();
        startFinished.notify_all();
        throw;
    }
    lock.lock();
    startingThread = std::thread::id();
    startFinished.notify_all();
    return instance;
}

void ControlSingleton::start()
{
    const std::string defaultLogFolder = (appDataDir() / "QV_API_Logs").string();
    addLogLocation(defaultLogFolder);
    combinedSink = createLoggerFileSink("Combined", defaultLogFolder);
    auto general = createGetLogger("General");
    previousDefaultLogger = spdlog::default_logger();
    spdlog::set_default_logger(general);
    try {
        removeOldRunLogs(defaultLogFolder);
    } catch (const std::exception& e) {
        // Old files staying is no reason to refuse to start.
        general->warn("Old log files not removed: {}", e.what());
    }

    resourceManager = std::make_shared<GenericUtilities::ZipResourceManager>();
    resourceManager->OpenZipFile(getRuntimeDependancyPath() + "resources.pak", QV_API_RESOURCE_PASSWORD);
    uint64_t size = 0;
    resourceManager->AccessResource("testText.txt", size);

    translator = std::make_shared<GenericUtilities::InternationalTranslator>();
    const uint8_t* table = resourceManager->AccessResource("internationalization/internationalization.json", size);
    translator->Initialize(table, static_cast<uint32_t>(size));
    GenericUtilities::g_translator = translator.get();

    topicManager = std::make_shared<NetworkTopicManager>();
    topicManager->setConnectionWake([this] { wakeNetworkThread(*this); });
    networkStop = false;
    networkThread = std::make_shared<std::thread>([this] { networkLoop(); });

    general->info("Initializing API (VERSION {})(COMMIT_HASH {})(BUILD_{})(BUILD_TYPE {})(DEVELOPMENT_TYPE {})",
        QV_API_VERSION_TEXT, QV_API_COMMIT_HASH, libraryFlavourWord(), QV_API_BUILD_TYPE_TEXT,
        QV_API_DEVELOPMENT_TYPE_TEXT);

    auto stackTraceLogger = createGetLogger("Stack Trace");
    {
        std::lock_guard lock(stackTraceMutex);
        stackTraceRunning = true;
    }
    stackTraceThread = std::make_shared<std::thread>([this, stackTraceLogger] { stackTraceLoop(stackTraceLogger); });
    // Known before anyone can reach that thread, so a trace raised on it is never handed to itself.
    stackTraceThreadId = stackTraceThread->get_id();
    Internal::startCrashReporter();
}

void ControlSingleton::abortStart()
{
    stopNetworkThread(*this);
    stopStackTraceThread(*this);
    if (translator && GenericUtilities::g_translator == translator.get())
        GenericUtilities::g_translator = nullptr;

    // The loggers of this attempt write to its files and buffer: the next start makes its own.
    std::lock_guard lock(loggerMutex);
    if (previousDefaultLogger && spdlog::default_logger() != previousDefaultLogger)
        spdlog::set_default_logger(previousDefaultLogger);
    for (const auto& entry : loggers)
        spdlog::drop(entry.first);
    loggers.clear();
}

void ControlSingleton::networkLoop()
{
    pthread_setname_np(pthread_self(), "qv-network");
    while (!networkStop) {
        {
            std::lock_guard lock(networkMutex);
            try {
                topicManager->update();
            } catch (...) {
                // The topic manager logs its own failures; this thread must not end.
            }
        }
        if (topicManager->waitForTraffic(1000))
            continue;
        // Without a connection there is nothing to poll: sleep until one is made, the next
        // reconnect attempt is due, or the runtime stops.
        std::unique_lock lock(networkMutex);
        if (topicManager->isConnected()) {
            // Connected a moment ago, or a client without a socket yet: a short pause.
            networkWake.wait_for(lock, std::chrono::milliseconds(1), [&] { return networkStop.load(); });
            continue;
        }
        auto woken = [&] { return networkStop || topicManager->isConnected(); };
        const auto next = topicManager->nextPassDue();
        if (next == std::chrono::steady_clock::time_point::max())
            networkWake.wait(lock, woken);
        else
            networkWake.wait_until(lock, next, woken);
    }
}

void ControlSingleton::Cleanup()
{
    std::lock_guard cleanupLock(cleanupMutex);
    stopNetworkThread(*this);

    if (translator) {
        try {
            translator->DeInitialize(appDataDir().string() + "/translation_dev.json");
        } catch (...) {
            // No home folder: nothing to write to.
        }
    }

    stopStackTraceThread(*this);

    std::lock_guard lock(loggerMutex);
    loggers.clear();
}

std::filesystem::path ControlSingleton::appDataDir()
{
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        int rc;
        while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
            buffer.resize(buffer.size() * 2);
        if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir)
            throw std::runtime_error("Cannot find the home folder: HOME is not set and the user database has no home for this user");
        home = found->pw_dir;
    }
    return std::filesystem::path(home) / "Library/Application Support" / "Brantel-Tolvane";
}

void ControlSingleton::removeOldRunLogs(const std::string& folder)
{
    int runsKept = defaultLogRunsKept;
    const Json::Value stored = loadSettings().get(logRunsKeptKey, Json::Value());
    if (stored.isInt())
        runsKept = stored.asInt();
    Internal::removeOldRunLogs(folder, runsKept, ::getpid());
}

void library_cleanup()
{
    {
        std::lock_guard lock(instanceMutex);
        shutDownBegun = true;
    }
    // Watchdogs and command threads log and reach the runtime: they end before it goes.
    try {
        stopAllWatchDogs();
        stopAllDeviceCommands();
    } catch (...) {
    }
    auto instance = Internal::currentInstance();
    if (!instance)
        return;
    instance->Cleanup();
    Internal::stopCrashReporter();
    std::lock_guard lock(instanceMutex);
    if (ControlSingleton::instancePtr == instance)
        ControlSingleton::instancePtr.reset();
}

} // namespace Kelvara
