/*
 * Runs each device's commands on a thread kept in the device's slot, and ends them on disconnect,
 * destruction and process exit. A controller's issueCommand hands a loop to runCommandLoop or
 * startCommandThread, whose wrapper turns an escaped error or an unfinished return into a failed
 * command, so that waiters get an end. Stopping runs the other way: stopUnfinished marks the
 * command, the loop notices at its next check, and the thread is then joined. Two process-wide
 * registries, one of live devices and one of running watchdogs, let the exit functions reach
 * objects that callers own.
 */
#include "QV_API/DeviceController.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSystem.h"

namespace Kelvara {

// Every status ever added to the device (never shortened) and its command thread.
class DeviceInfo_Internal {
public:
    // Guards commandQueue, which one thread may list while another appends.
    std::mutex queueMutex;
    // Owns the statuses. The raw pointers handed out by commandList stay valid only while these
    // internals live.
    std::deque<std::shared_ptr<CommandStatus>> commandQueue;
    // Held while a command is bound to the device.
    std::mutex slotMutex;
    // Guards commandThread and joining; one thread joins, the others wait for that join.
    std::mutex threadMutex;
    std::condition_variable threadJoined;
    std::shared_ptr<std::thread> commandThread;
    bool joining = false;

    // Safe to call repeatedly: after the first join the thread is no longer joinable, so later
    // callers return at once. An empty slot and a call from the command thread itself also return
    // without joining.
    void join()
    {
        std::unique_lock lock(threadMutex);
        // Two threads must not join the same std::thread at once, so a later caller waits here and
        // then finds nothing left to join.
        threadJoined.wait(lock, [this] { return !joining; });
        std::shared_ptr<std::thread> thread = commandThread;
        if (!thread || !thread->joinable() || thread->get_id() == std::this_thread::get_id())
            return;
        joining = true;
        // Released while blocking, so that abandon() and other joiners can take the mutex and see
        // the joining flag.
        lock.unlock();
        thread->join();
        lock.lock();
        joining = false;
        lock.unlock();
        threadJoined.notify_all();
    }

    // Lets a loop that never ended go (process exit only).
    void abandon()
    {
        // A thread that someone is already joining is left to that join. After a detach joinable()
        // is false, so a later join() returns immediately and destroying the std::thread object
        // does not terminate the process.
        std::lock_guard lock(threadMutex);
        if (!joining && commandThread && commandThread->joinable())
            commandThread->detach();
    }
};

// State behind a controller's two locks: devicesMutex guards its device list, disconnectMutex
// guards the disconnecting flag and the moment connected is cleared.
class DeviceController_Internal {
public:
    std::mutex devicesMutex;
    std::mutex disconnectMutex;
    std::condition_variable disconnectEnded;
    // True from the moment one caller takes over the disconnect until its cleanup has run; later
    // callers wait for it to turn false.
    bool disconnecting = false;
};

namespace {

// The controller whose watchdog the calling thread is.
thread_local DeviceController* watchDogOfThisThread = nullptr;

// Every live device, for stopAllDeviceCommands.
std::mutex& liveDevicesMutex()
{
    static std::mutex mutex;
    return mutex;
}
// Callers hold liveDevicesMutex. Copies of a device have their own keys but map to the same
// internals, so one command thread can appear several times.
std::unordered_map<DeviceInfo*, std::shared_ptr<DeviceInfo_Internal>>& liveDevices()
{
    static auto* devices = new std::unordered_map<DeviceInfo*, std::shared_ptr<DeviceInfo_Internal>>();
    return *devices; // never destroyed: devices may outlive static destruction
}

// The controllers whose watchdog thread runs, for stopAllWatchDogs. Never destroyed: watchdogs
// may still run during static destruction.
struct RunningWatchDogs {
    std::mutex mutex;
    std::condition_variable left;
    std::unordered_set<DeviceController*> controllers;
    // Set once at process exit and not cleared again; from then on enterWatchDogThread refuses to
    // start a watchdog.
    bool exiting = false;
};
RunningWatchDogs& runningWatchDogs()
{
    static auto* running = new RunningWatchDogs();
    return *running;
}

// The entry holds a reference to the internals of its own, which the destructor's use_count test
// has to take into account.
void registerLiveDevice(DeviceInfo* device, std::shared_ptr<DeviceInfo_Internal> internal)
{
    std::lock_guard lock(liveDevicesMutex());
    liveDevices()[device] = std::move(internal);
}

// An empty name stands for a device that had no controller when its command started.
LoggerPtr loggerOrDefault(const std::string& name) { return name.empty() ? defaultLogger() : createGetLogger(name); }

} // namespace

DeviceInfo::DeviceInfo() : internal(std::make_shared<DeviceInfo_Internal>()) { registerLiveDevice(this, internal); }

DeviceInfo::DeviceInfo(const DeviceInfo& other)
    : HardwareInfo(other), activeCommand(other.activeCommand), internal(other.internal), controller(other.controller),
      system(other.system), connected(other.connected), loggingEnabled(other.loggingEnabled),
      loggingLevel(other.loggingLevel)
{
    registerLiveDevice(this, internal);
}

DeviceInfo::~DeviceInfo()
{
    {
        // The entry must go before use_count is read below. A device without copies has two
        // references while registered, its own member and the entry, and one after the erase. It
        // also keeps stopAllDeviceCommands from reading activeCommand of a device being destroyed.
        std::lock_guard lock(liveDevicesMutex());
        liveDevices().erase(this);
    }
    // Copies share the internals; the last one stops the command so the join cannot wait on a
    // loop that waits for a caller's signal.
    if (internal.use_count() == 1) {
        if (CommandStatus* command = activeCommand)
            command->internals->stopUnfinished();
        // The thread has to be joined before the internals go, because destroying a joinable
        // std::thread terminates the process.
        joinCommandThread();
    }
    // A device freed while registered (a binding's garbage collector) leaves its controller.
    if (controller)
        controller->forgetDevice(this);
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

// The pre-update step may wait for the caller, so the flags are tested after it and a stop made
// during that wait ends the loop in the same pass. With checkCancelled false a cancelled command
// carries on, and only a failed or no longer busy one ends.
bool DeviceInfo::preLoopCommandCheck(bool checkCancelled)
{
    // Read once into a local, so the whole check works on one command even if activeCommand
    // changes meanwhile.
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
    // The name is copied here, on the caller's thread, so the loop can log without touching the
    // controller.
    const std::string logName = controller ? controller->loggerName() : std::string();
    // Set before the thread exists, because a loop that finds its status not busy ends at its
    // first check.
    status->busy = true;
    // Waits for the previous command's thread. Replacing a std::thread that is still joinable
    // would terminate the process.
    joinCommandThread();
    auto thread = std::make_shared<std::thread>([status, logName, loop = std::move(loop)] {
        // Lives on this thread's stack and is registered by address, so the registration is
        // cleared at the end of the lambda while the object still exists.
        FirstErrorOnThread firstError;
        CommandStatus_Internals::setCommandOfThisThread(status, &firstError);
        // Starts true and is cleared only after loop() has returned, so both catch branches leave
        // it set without doing anything for it.
        bool raised = true;
        try {
            loop();
            raised = false;
        } catch (const std::exception& error) {
            // Errors of throwLoggerError were logged with their trace already; this names the command.
            loggerOrDefault(logName)->error("Command {} ended by an error: {}", status->alias, error.what());
            status->internals->keepFailureReason(error.what());
        } catch (...) {
            loggerOrDefault(logName)->error("Command {} ended by an unknown error", status->alias);
            status->internals->keepFailureReason("an unknown error");
        }
        // A loop that returned without finishing its command did not complete it.
        if (raised || !status->isFinished()) {
            if (!raised)
                loggerOrDefault(logName)->error("Command {} ended its loop without finishing", status->alias);
            // The argument true ends the command as failed. A loop that returned normally after
            // finishing its own command does not get here.
            status->internals->finishOnce(true);
        }
        CommandStatus_Internals::setCommandOfThisThread(nullptr);
    });
    // Locked only now: joinCommandThread above takes the same non-recursive mutex and would
    // deadlock if it were already held.
    std::lock_guard lock(internal->threadMutex);
    internal->commandThread = std::move(thread);
    return true;
}

bool DeviceInfo::runCommandLoop(CommandStatus* status, std::function<PassResult()> pass, std::function<void()> onEnd)
{
    const bool simulated = controller && controller->isSimulated();
    return startCommandThread(status, [status, simulated, pass = std::move(pass), onEnd = std::move(onEnd)] {
        CommandStatus_Internals& handshake = *status->internals;
        // A stop breaks out of the loop with this still at Continue, so the final finishOnce
        // reports failure only if the failed flag is set.
        PassResult result = PassResult::Continue;
        try {
            while (result == PassResult::Continue) {
                handshake.driverCommandPreUpdate();
                // Checked after the pre-update step, since a stop or failure may arrive while the
                // loop waits in there; pass() is then not run again.
                if (!status->busy || status->cancelled || status->failed)
                    break;
                // Taken after the pre-update step, so time spent waiting for the caller does not
                // count towards the simulation step.
                const auto passStart = std::chrono::steady_clock::now();
                result = pass();
                handshake.driverCommandPostUpdate();
                if (simulated && result == PassResult::Continue) {
                    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - passStart).count();
                    // Fills the pass up to one step of 0.01 s: a pass that took 0.004 s leaves
                    // 0.006 s to wait. The value is negative when the pass took longer than a
                    // step.
                    handshake.sleepUnlessStopped(simulationStep_s - spent);
                }
            }
        } catch (...) {
            // The drive is stopped however the loop ended; the error still ends the command.
            try {
                // An error from onEnd is swallowed here so that the loop's original error is the
                // one rethrown and kept as the failure reason.
                if (onEnd)
                    onEnd();
            } catch (...) {
            }
            // Goes to the wrapper in startCommandThread, which logs it and finishes the command as
            // failed.
            throw;
        }
        // Stands outside the try block: if onEnd throws here, it is not run a second time, and its
        // error goes straight to the wrapper.
        if (onEnd)
            onEnd();
        // Comes after onEnd, so whoever waits for the command finds the drive already stopped.
        handshake.finishOnce(result == PassResult::Failed || status->failed);
    });
}

void DeviceInfo::joinCommandThread() { internal->join(); }

// When stopUnfinished reports nothing to stop, there is nothing to wait for either. The command's
// thread is not joined here; that is left to joinCommandThread.
void DeviceInfo::stopActiveCommand()
{
    CommandStatus* command = activeCommand;
    if (!command || !command->internals->stopUnfinished())
        return;
    if (command != CommandStatus_Internals::commandOfThisThread())
        command->waitFinished();
}

std::vector<CommandStatus*> DeviceInfo::commandList()
{
    std::lock_guard lock(internal->queueMutex);
    std::vector<CommandStatus*> list;
    for (const auto& status : internal->commandQueue)
        list.push_back(status.get());
    return list;
}

void DeviceInfo::queueCommand(std::shared_ptr<CommandStatus> status)
{
    std::lock_guard lock(internal->queueMutex);
    internal->commandQueue.push_back(std::move(status));
}

// The caller owns the returned lock and keeps the slot until that lock is released or destroyed.
std::unique_lock<std::mutex> DeviceInfo::lockCommandSlot() { return std::unique_lock(internal->slotMutex); }

DeviceController::DeviceController() : controllerInternal(std::make_shared<DeviceController_Internal>()) {}

DeviceController::~DeviceController()
{
    // First, because the watchdog thread works with this controller and must have ended before its
    // members go.
    stopWatchDog();
    if (connected) {
        // Called for the log entry it writes; the exception is swallowed because one leaving a
        // destructor would terminate the process.
        try {
            // The derived class is gone: use the logger fetched while it was alive.
            throwLoggerError(logger ? logger : getLogger(),
                             "Device Controller Destroyed before it was disconnected.  disconnect the controller first.");
        } catch (...) {
        }
    }
    // Freed while registered (a binding's garbage collector): its devices' commands end here, the
    // devices are let go, and the control system forgets it.
    endDeviceCommands();
    // Without this, a device destroyed later would call forgetDevice on a controller that no
    // longer exists.
    for (DeviceInfo* device : deviceList())
        if (device->controller == this)
            device->controller = nullptr;
    if (controlSystem)
        controlSystem->forgetController(this);
}

std::string DeviceController::className() { return staticClassName(); }
std::string DeviceController::staticClassName() { return "DeviceController"; }
bool DeviceController::init() { return true; }

bool DeviceController::deInit()
{
    // Once this is cleared, setSimulated is accepted again.
    initialized = false;
    return true;
}

bool DeviceController::checkCommandPackage(int, DeviceCommandPackage*) { return true; }

bool DeviceController::issueCommand(CommandStatus* command)
{
    LoggerPtr log = getLogger();
    log->info("DeviceController::issueCommand Command Alias: {}", command->alias);
    // Raises if no device of this controller has the command's id, so device is not null below.
    DeviceInfo* device = getDeviceInfoFromDeviceId(command->deviceApiId());
    DeviceCommandPackage* package = command->commandPackage();

    if (auto* delayPackage = dynamic_cast<TimeDelayDeviceCommand*>(package)) {
        // Copied so that the loop need not read the package. The whole delay is one pass; a stop
        // cuts the sleep short.
        const float time_s = delayPackage->time_s;
        return device->runCommandLoop(command, [command, time_s] {
            command->internals->sleepUnlessStopped(time_s);
            return PassResult::Done;
        });
    }

    // Each participant is counted here on the caller's thread, then waits on its own command
    // thread until enough have arrived.
    if (auto* sync = dynamic_cast<SynchronizeDeviceCommand*>(package)) {
        if (sync->numDevices < 1) {
            return refuseCommand(command, fmt::format("numDevices is {}, at least 1 is needed", sync->numDevices));
        }
        auto mutex = sync->synchronizationMutex;
        auto notification = sync->synchronizationNotification;
        auto rendezvous = sync->rendezvous;
        const int needed = sync->numDevices;
        unsigned round = 0;
        {
            std::lock_guard lock(*mutex);
            // With needed = 3 and arrived at 0, three arrivals bring it to 3 in round 0 and
            // release everyone. A fourth finds 3, resets arrived to 1 and opens round 1. A slow
            // waiter from round 0 then sees arrived below 3, but its saved round differs, so it
            // still counts as met.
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
            // A stop must also wake the wait below. Taking the mutex before notifying closes the
            // gap between the waiter testing cancelled and going to sleep, in which the wake-up
            // would be lost.
            command->internals->setStopWaker([mutex, notification] {
                std::lock_guard lock(*mutex);
                notification->notify_all();
            });
            bool met = false;
            {
                std::unique_lock lock(*mutex);
                auto roundMet = [&] { return rendezvous->round != round || rendezvous->arrived >= needed; };
                notification->wait(lock, [&] { return roundMet() || command->cancelled; });
                // Evaluated again under the lock, because the wait also ends on a stop. If the
                // round was completed as well, it counts as met and the arrival is not withdrawn.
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
    return refuseCommand(command, fmt::format("{} is not handled by {}",
                                              package ? package->className() : std::string("no package"), alias));
}

// A null status is tolerated: the reason is logged under the name (none) and there is no command
// to end.
bool DeviceController::refuseCommand(CommandStatus* status, const std::string& reason)
{
    createGetLogger(loggerName())->error("Command {} refused: {}", status ? status->alias : std::string("(none)"), reason);
    if (status)
        status->internals->refuse(reason);
    return false;
}

// Unlike a refusal, this is for a command that has already run, possibly on its own thread; fail()
// marks it and keeps the reason.
bool DeviceController::failCommand(CommandStatus* status, const std::string& reason)
{
    createGetLogger(loggerName())->error("Command {} failed: {}", status ? status->alias : std::string("(none)"), reason);
    if (status)
        status->internals->fail(reason);
    return false;
}

void stopAllDeviceCommands()
{
    // Sharing the internals keeps the queues and thread slots alive after the registry lock is
    // released, even if a device is destroyed meanwhile.
    std::vector<std::pair<std::shared_ptr<DeviceInfo_Internal>, CommandStatus*>> running;
    {
        std::lock_guard lock(liveDevicesMutex());
        // Copies share internals, so each command thread is taken only once.
        std::unordered_set<DeviceInfo_Internal*> seen;
        for (auto& [device, internal] : liveDevices())
            if (seen.insert(internal.get()).second)
                running.emplace_back(internal, device->activeCommand.load());
    }
    // Each status is kept alive by its device's queue, which `running` shares.
    for (auto& [internal, command] : running)
        if (command)
            command->internals->stopUnfinished();
    // One deadline for all commands, which were all told to stop beforehand and wind down in
    // parallel. If the first takes 7 s to end, the second has 3 s left; past the deadline the wait
    // is 0 ms and merely tests whether the command has finished.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& [internal, command] : running) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The command running on the calling thread is not waited for, as that wait could not
        // succeed; join() skips that thread too.
        if (command && command != CommandStatus_Internals::commandOfThisThread() &&
            !command->internals->waitFinishedFor(std::max(left, std::chrono::milliseconds(0)))) {
            defaultLogger()->error("Command {} did not end within 10 s of being stopped; its thread is left behind",
                                   command->alias);
            internal->abandon();
            // Joining this thread would block the exit on the very loop that failed to end.
            continue;
        }
        internal->join();
    }
}

// An error from one device is swallowed so that the remaining ones are still stopped, and so that
// the destructor can call this without an exception escaping.
void DeviceController::endDeviceCommands()
{
    for (DeviceInfo* device : deviceList()) {
        try {
            device->stopActiveCommand();
            device->joinCommandThread();
        } catch (...) {
        }
    }
}

bool DeviceController::enterWatchDogThread()
{
    RunningWatchDogs& running = runningWatchDogs();
    // The exiting test and the insertion share one lock, so at exit a watchdog is either listed
    // and waited for, or refused here.
    std::lock_guard lock(running.mutex);
    if (running.exiting)
        return false;
    running.controllers.insert(this);
    watchDogOfThisThread = this;
    return true;
}

// Must be the counterpart of each successful enterWatchDogThread; a controller still listed makes
// stopAllWatchDogs wait its full 10 s.
void DeviceController::leaveWatchDogThread()
{
    RunningWatchDogs& running = runningWatchDogs();
    {
        std::lock_guard lock(running.mutex);
        running.controllers.erase(this);
    }
    running.left.notify_all();
}

void stopAllWatchDogs()
{
    RunningWatchDogs& running = runningWatchDogs();
    std::unique_lock lock(running.mutex);
    running.exiting = true;
    // A listed controller is alive: its destructor joins its watchdog, which leaves the list first.
    for (DeviceController* controller : running.controllers) {
        // Cleared before the waker runs, so that a watchdog woken from its timed wait finds the
        // flag down and ends.
        controller->watchDogEnabled = false;
        if (controller->watchDogWaker)
            controller->watchDogWaker();
    }
    // The wait releases the mutex, which lets each ending watchdog remove itself from the set in
    // leaveWatchDogThread.
    if (!running.left.wait_for(lock, std::chrono::seconds(10), [&] { return running.controllers.empty(); }))
        defaultLogger()->error("{} port watchdog(s) did not end within 10 s at exit", running.controllers.size());
}

// When the watchdog calls this itself, watchDogThread stays in place, so a later call from another
// thread, at the latest in the destructor, can join it.
void DeviceController::stopWatchDog()
{
    watchDogEnabled = false;
    if (watchDogWaker)
        watchDogWaker();
    // The watchdog itself ends its loop on the cleared flag; its thread is joined later.
    if (watchDogOfThisThread == this)
        return;
    if (watchDogThread && watchDogThread->joinable())
        watchDogThread->join();
    watchDogThread.reset();
}

void DeviceController::disconnect(bool expected)
{
    DeviceController_Internal& state = *controllerInternal;
    CommandStatus* ownCommand = CommandStatus_Internals::commandOfThisThread();
    // True on the watchdog or on a command thread of one of this controller's devices. The
    // disconnecting thread may be waiting for exactly these, so making them wait in turn would
    // deadlock.
    const bool onOwnThread = watchDogOfThisThread == this ||
                             (ownCommand && ownCommand->deviceInfo() && ownCommand->deviceInfo()->controller == this);
    {
        std::unique_lock lock(state.disconnectMutex);
        // The exchange lets one caller through. Doing it under disconnectMutex, together with
        // setting disconnecting, means a second caller cannot see the controller disconnected with
        // the flag not yet up.
        if (!connected.exchange(false)) {
            // Someone else disconnects: wait for its end, unless it waits for this very thread.
            if (!onOwnThread)
                state.disconnectEnded.wait(lock, [&] { return !state.disconnecting; });
            return;
        }
        state.disconnecting = true;
    }
    // Clears the flag on each way out, including an exception from deInit or the callback;
    // otherwise the waiting callers would block forever.
    struct EndOfDisconnect {
        DeviceController_Internal& state;
        ~EndOfDisconnect()
        {
            {
                std::lock_guard lock(state.disconnectMutex);
                state.disconnecting = false;
            }
            state.disconnectEnded.notify_all();
        }
    } endOfDisconnect{state};

    // Looked up, not cached in `logger`: this may run on the watchdog or a command thread.
    LoggerPtr log = createGetLogger(loggerName());
    // Ended before the commands, so the watchdog is not running while the hardware is closed,
    // unless it is the thread that disconnects.
    stopWatchDog();
    for (DeviceInfo* device : deviceList()) {
        // A command that a lost port or link ends has failed (stopped and failed in one step); its own
        // thread may have said why.
        if (CommandStatus* command = device->activeCommand; command && !expected) {
            // The first error recorded on a thread can be read only from that thread, so commands
            // other than the caller's own get the general reason.
            std::string reason = command == ownCommand ? CommandStatus_Internals::firstErrorOfThisCommandThread() : "";
            if (reason.empty())
                reason = fmt::format("controller {} was disconnected unexpectedly", alias);
            command->internals->stopUnfinished(reason);
        }
        device->stopActiveCommand();
    }
    // Runs after the commands have been stopped, because it closes the hardware their loops use.
    deInit();
    // Runs on the disconnecting thread before the other callers are released, so they return only
    // after the callback has.
    if (disconnectCallback)
        disconnectCallback(expected);
    if (expected)
        log->info("Hardware Disconnected (expected)");
    else
        log->error("Hardware Disconnect. (un-expected)");
}

DeviceInfo* DeviceController::getDeviceInfoFromDeviceId(int apiDeviceId)
{
    {
        // Command threads look their devices up while the caller adds or removes others.
        std::lock_guard lock(controllerInternal->devicesMutex);
        for (DeviceInfo* device : mDeviceInfoList)
            if (device->apiDeviceId == apiDeviceId)
                return device;
    }
    throwLoggerError(getLogger(), "Could Not Find Device Info Matching API DeviceId: {}", apiDeviceId);
}

// The checks come before the list or the device is changed, so a rejected device keeps its present
// controller.
void DeviceController::addDeviceInfo(DeviceInfo* dev)
{
    if (!dev)
        throwLoggerError(getLogger(), "Cannot add a null device to controller {}", alias);
    {
        std::lock_guard lock(controllerInternal->devicesMutex);
        if (std::find(mDeviceInfoList.begin(), mDeviceInfoList.end(), dev) != mDeviceInfoList.end())
            throwLoggerError(getLogger(), "Device {} was already added to controller {}", dev->alias, alias);
    }
    // A device runs one command at a time for one controller.
    if (dev->controller && dev->controller != this)
        throwLoggerError(getLogger(), "Device {} already belongs to controller {}", dev->alias, dev->controller->alias);
    {
        std::lock_guard lock(controllerInternal->devicesMutex);
        mDeviceInfoList.push_back(dev);
    }
    dev->controller = this;
    // Taken from the controller at this moment. While it is null, addCommandGeneric on the device
    // raises.
    dev->system = controlSystem;
}

void DeviceController::removeDeviceInfo(DeviceInfo* dev)
{
    // A device this controller does not hold is left alone.
    {
        std::lock_guard lock(controllerInternal->devicesMutex);
        if (!dev || std::find(mDeviceInfoList.begin(), mDeviceInfoList.end(), dev) == mDeviceInfoList.end())
            return;
    }
    // The device stays in the list until its command has ended, because a loop may still look it
    // up by id.
    dev->stopActiveCommand();
    forgetDevice(dev);
    // Let go, so the device may join another controller and never reaches back to this one.
    if (dev->controller == this)
        dev->controller = nullptr;
}

// Does nothing if the device is not listed. Only the pointer value is compared, which lets the
// device's destructor call this.
void DeviceController::forgetDevice(DeviceInfo* dev)
{
    std::lock_guard lock(controllerInternal->devicesMutex);
    std::erase(mDeviceInfoList, dev);
}

void DeviceController::setDisconnectCallback(std::function<void(bool)> callback) { disconnectCallback = std::move(callback); }
bool DeviceController::isConnected() { return connected; }
int DeviceController::apiId() { return apiUniqueId; }

void DeviceController::setSimulated(bool simulatedFlag)
{
    // The flag is fixed while initialized, since runCommandLoop reads it once at the start of each
    // command.
    if (initialized)
        throwLoggerError(getLogger(), "Cannot set simulated flag on already initialized controller");
    simulated = simulatedFlag;
}

bool DeviceController::isSimulated() { return simulated; }
bool DeviceController::isInitialized() { return initialized; }
std::vector<DeviceInfo*> DeviceController::deviceList()
{
    // Returns a copy made under the lock. Callers can then stop and join commands without holding
    // devicesMutex, which those command threads may need for their own lookups.
    std::lock_guard lock(controllerInternal->devicesMutex);
    return mDeviceInfoList;
}

} // namespace Kelvara
