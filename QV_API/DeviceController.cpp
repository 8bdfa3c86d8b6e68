#include "QV_API/DeviceController.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include <spdlog/spdlog.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSystem.h"

namespace Kelvara {

// Every status ever added to the device (never shortened) and its command thread.
class DeviceInfo_Internal {
public:
    std::deque<std::shared_ptr<CommandStatus>> commandQueue;
    std::shared_ptr<std::thread> commandThread;
};

namespace {

// The command that the calling thread runs, when it is a device command thread.
thread_local CommandStatus* commandOfThisThread = nullptr;

LoggerPtr loggerOrDefault(const std::string& name) { return name.empty() ? defaultLogger() : createGetLogger(name); }

// The delay's sleep ends early when the command is stopped.
void sleepUnlessStopped(CommandStatus* status, float time_s)
{
    if (!(time_s > 0))
        return;
    CommandStatus_Internals& handshake = *status->internals;
    std::unique_lock lock(handshake.mutex);
    handshake.notification.wait_for(lock, std::chrono::duration<float>(time_s),
                                    [status] { return status->cancelled.load(); });
}

} // namespace

DeviceInfo::DeviceInfo() : internal(std::make_shared<DeviceInfo_Internal>()) {}

DeviceInfo::~DeviceInfo()
{
    // Copies share the internals; the last one stops the command so the join cannot wait on a
    // loop that waits for a caller's signal.
    if (internal.use_count() != 1)
        return;
    if (CommandStatus* command = activeCommand; command && !command->isFinished())
        command->stop();
    joinCommandThread();
}

std::string DeviceInfo::className() { return staticClassName(); }
std::string DeviceInfo::staticClassName() { return "DeviceInfo"; }

DeviceCommandPackage* DeviceInfo::initializeCommand(DeviceCommandPackage*)
{
    throwLoggerError(controller ? controller->getLogger() : defaultLogger(), "initializeCommand not yet implemented for {}",
                     className());
}

DeviceController* DeviceInfo::deviceController() { return controller; }
ControlSystem* DeviceInfo::controlSystem() { return system; }
bool DeviceInfo::isConnected() const { return connected; }
void DeviceInfo::setEnableCommandLogging(bool enable) { loggingEnabled = enable; }
bool DeviceInfo::commandLoggingEnabled() const { return loggingEnabled; }
void DeviceInfo::setCommandLoggingLevel(int level) { loggingLevel = level; }
int DeviceInfo::commandLoggingLevel() const { return loggingLevel; }

bool DeviceInfo::preLoopCommandCheck(bool checkCancelled)
{
    CommandStatus* command = activeCommand;
    if (!command)
        return false;
    command->internals->driverCommandPreUpdate();
    if (!command->busy)
        return false;
    if ((checkCancelled && command->cancelled) || command->failed) {
        command->internals->driverCommandFinished();
        return false;
    }
    return true;
}

CommandStatus* DeviceInfo::addCommandGeneric(DeviceCommandPackage* package)
{
    if (!system)
        throwLoggerError(controller ? controller->getLogger() : defaultLogger(),
                         "Cannot add a command for device {}: it belongs to no control system", alias);
    return system->addDeviceCommandDevId(apiDeviceId, package);
}

bool DeviceInfo::startCommandThread(CommandStatus* status, std::function<void()> loop)
{
    const std::string logName = controller ? controller->loggerName() : std::string();
    status->busy = true;
    joinCommandThread();
    internal->commandThread = std::make_shared<std::thread>([status, logName, loop = std::move(loop)] {
        commandOfThisThread = status;
        bool raised = true;
        try {
            loop();
            raised = false;
        } catch (const std::exception& error) {
            // Errors of throwLoggerError were logged with their trace already; this names the command.
            loggerOrDefault(logName)->error("Command {} ended by an error: {}", status->alias, error.what());
        } catch (...) {
            loggerOrDefault(logName)->error("Command {} ended by an unknown error", status->alias);
        }
        // A loop that returned without finishing its command would leave every waiter waiting.
        if (raised || !status->isFinished())
            status->internals->finishOnce(raised);
    });
    return true;
}

bool DeviceInfo::runCommandLoop(CommandStatus* status, std::function<PassResult()> pass, std::function<void()> onEnd)
{
    return startCommandThread(status, [status, pass = std::move(pass), onEnd = std::move(onEnd)] {
        CommandStatus_Internals& handshake = *status->internals;
        PassResult result = PassResult::Continue;
        bool ended = false;
        auto end = [&] {
            if (!ended) {
                ended = true;
                if (onEnd)
                    onEnd();
            }
        };
        try {
            while (result == PassResult::Continue) {
                handshake.driverCommandPreUpdate();
                if (!status->busy || status->cancelled || status->failed)
                    break;
                result = pass();
                status->publishState();
                handshake.driverCommandPostUpdate();
            }
            end();
        } catch (...) {
            try {
                end();
            } catch (...) {
            }
            throw;
        }
        status->publishState();
        handshake.finishOnce(result == PassResult::Failed || status->failed);
    });
}

void DeviceInfo::joinCommandThread()
{
    std::shared_ptr<std::thread> thread = internal->commandThread;
    if (thread && thread->joinable() && thread->get_id() != std::this_thread::get_id())
        thread->join();
}

void DeviceInfo::stopActiveCommand()
{
    CommandStatus* command = activeCommand;
    if (!command)
        return;
    command->stop();
    if (command != commandOfThisThread)
        command->waitFinished();
}

std::vector<CommandStatus*> DeviceInfo::commandList()
{
    std::vector<CommandStatus*> list;
    for (const auto& status : internal->commandQueue)
        list.push_back(status.get());
    return list;
}

void DeviceInfo::queueCommand(std::shared_ptr<CommandStatus> status) { internal->commandQueue.push_back(std::move(status)); }

DeviceController::DeviceController() = default;

DeviceController::~DeviceController()
{
    if (watchDogThread && watchDogThread->joinable()) {
        watchDogEnabled = false;
        if (watchDogThread->get_id() != std::this_thread::get_id())
            watchDogThread->join();
    }
    if (connected) {
        try {
            // The derived class is gone: use the logger fetched while it was alive.
            throwLoggerError(logger ? logger : getLogger(),
                             "Device Controller Destroyed before it was disconnected.  disconnect the controller first.");
        } catch (...) {
        }
    }
}

std::string DeviceController::className() { return staticClassName(); }
std::string DeviceController::staticClassName() { return "DeviceController"; }
bool DeviceController::init() { return true; }

bool DeviceController::deInit()
{
    initialized = false;
    return true;
}

bool DeviceController::checkCommandPackage(int, DeviceCommandPackage*) { return true; }

bool DeviceController::issueCommand(CommandStatus* command)
{
    LoggerPtr log = getLogger();
    log->info("DeviceController::issueCommand Command Alias: {}", command->alias);
    DeviceInfo* device = getDeviceInfoFromDeviceId(command->deviceApiId());
    DeviceCommandPackage* package = command->commandPackage();

    if (auto* delayPackage = dynamic_cast<TimeDelayDeviceCommand*>(package)) {
        const float time_s = delayPackage->time_s;
        return device->startCommandThread(command, [command, time_s] {
            command->internals->driverCommandPreUpdate();
            sleepUnlessStopped(command, time_s);
            command->internals->driverCommandFinished();
        });
    }

    if (auto* sync = dynamic_cast<SynchronizeDeviceCommand*>(package)) {
        if (sync->numDevices < 1) {
            log->error("Synchronise command {} refused: numDevices is {}, at least 1 is needed", command->alias,
                       sync->numDevices);
            command->failed = true;
            command->busy = false;
            return false;
        }
        auto mutex = sync->synchronizationMutex;
        auto notification = sync->synchronizationNotification;
        auto rendezvous = sync->rendezvous;
        const int needed = sync->numDevices;
        unsigned round = 0;
        {
            std::lock_guard lock(*mutex);
            if (rendezvous->arrived < needed) {
                ++rendezvous->arrived;
            } else {
                rendezvous->arrived = 1;
                ++rendezvous->round;
            }
            round = rendezvous->round;
            sync->deviceWaitCounter = rendezvous->arrived;
        }
        notification->notify_all();
        const int deviceId = device->apiDeviceId;
        const std::string logName = loggerName();
        return device->startCommandThread(command, [=] {
            command->internals->driverCommandPreUpdate();
            command->internals->setStopWaker([mutex, notification] {
                std::lock_guard lock(*mutex);
                notification->notify_all();
            });
            bool met = false;
            {
                std::unique_lock lock(*mutex);
                auto roundMet = [&] { return rendezvous->round != round || rendezvous->arrived >= needed; };
                notification->wait(lock, [&] { return roundMet() || command->cancelled; });
                met = roundMet();
                // A stopped participant withdraws, so a re-run is not counted twice.
                if (!met)
                    --rendezvous->arrived;
            }
            command->internals->setStopWaker(nullptr);
            if (met)
                createGetLogger(logName)->info("sync isFinished DeviceId: {}", deviceId);
            command->internals->driverCommandFinished();
        });
    }

    // Nothing here runs it: refused, so no wait on it is left without an end.
    log->error("DeviceController::issueCommand: {} is not handled by {}; command {} refused",
               package ? package->className() : std::string("no package"), alias, command->alias);
    command->failed = true;
    command->busy = false;
    return false;
}

bool DeviceController::refuseCommand(CommandStatus* status, const std::string& reason)
{
    getLogger()->error("Command {} refused: {}", status ? status->alias : std::string("(none)"), reason);
    if (status)
        status->internals->finishOnce(true);
    return false;
}

void stopAllDeviceCommands() {}

void DeviceController::disconnect(bool expected)
{
    connected = false;
    for (DeviceInfo* device : std::vector<DeviceInfo*>(mDeviceInfoList))
        device->stopActiveCommand();
    deInit();
    if (disconnectCallback)
        disconnectCallback(expected);
    if (expected)
        getLogger()->info("Hardware Disconnected (expected)");
    else
        getLogger()->error("Hardware Disconnect. (un-expected)");
}

DeviceInfo* DeviceController::getDeviceInfoFromDeviceId(int apiDeviceId)
{
    for (DeviceInfo* device : mDeviceInfoList)
        if (device->apiDeviceId == apiDeviceId)
            return device;
    throwLoggerError(getLogger(), "Could Not Find Device Info Matching API DeviceId: {}", apiDeviceId);
}

void DeviceController::addDeviceInfo(DeviceInfo* dev)
{
    if (!dev)
        throwLoggerError(getLogger(), "Cannot add a null device to controller {}", alias);
    mDeviceInfoList.push_back(dev);
    dev->controller = this;
    dev->system = controlSystem;
}

void DeviceController::removeDeviceInfo(DeviceInfo* dev)
{
    // A device this controller does not hold is left alone.
    if (!dev || std::find(mDeviceInfoList.begin(), mDeviceInfoList.end(), dev) == mDeviceInfoList.end())
        return;
    dev->stopActiveCommand();
    std::erase(mDeviceInfoList, dev);
}

void DeviceController::setDisconnectCallback(std::function<void(bool)> callback) { disconnectCallback = std::move(callback); }
bool DeviceController::isConnected() { return connected; }
int DeviceController::apiId() { return apiUniqueId; }

void DeviceController::setSimulated(bool simulatedFlag)
{
    if (initialized)
        throwLoggerError(getLogger(), "Cannot set simulated flag on already initialized controller");
    simulated = simulatedFlag;
}

bool DeviceController::isSimulated() { return simulated; }
bool DeviceController::isInitialized() { return initialized; }
std::vector<DeviceInfo*> DeviceController::deviceList() { return mDeviceInfoList; }

} // namespace Kelvara
