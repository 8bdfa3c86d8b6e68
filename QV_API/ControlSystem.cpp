/*
 * Keeps a registry of controllers held as raw pointers, hands out the numbers of devices,
 * controllers and commands, and turns a command package into a status queued on a device. A
 * controller is registered first, then initialised, which numbers its devices and runs its init();
 * after that its devices accept commands. The three public add calls check the package and end in
 * addDeviceCommand_Id, which finds the controller and the device by number. Registry and counters
 * share one recursive mutex, while loops over controllers mostly work on a copy, so driver code
 * such as init() runs after the lock is released.
 */
#include "QV_API/ControlSystem.h"

#include <algorithm>
#include <csignal>
#include <mutex>
#include <unordered_map>

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/RuntimeInternal.h"
#include "QV_API/DeviceController.h"
#include "QV_API/Runtime.h"

namespace Kelvara {

// Registry and counters of one control system.
class ControlSystem_Internals {
public:
    // Commands may be added from several threads; recursive since the lookups nest.
    std::recursive_mutex mutex;
    ControlSystem* owner = nullptr;
    // Packages the control system created (the delay commands); never shortened.
    std::vector<std::shared_ptr<ApiCommandPackage>> ownedPackages;
    // Runs across all devices of this control system. It is advanced after a package has delivered
    // its status, so a refused add uses up no number.
    int nextCommandNumber = 0;
    // Per controller class, the number the next controller of that class receives.
    std::unordered_map<std::string, int> controllerCounters;
    // Shared by initializeController and addLateDevice: two devices initialised with their
    // controller get 0 and 1, one added late then gets 2.
    int nextDeviceNumber = 0;
    // Registration order decides the order of initialisation and which entry wins when a lookup by
    // alias matches several.
    std::vector<DeviceController*> controllers;
    // muteConsole was called last (not unMuteConsole): a controller's logger, new with every
    // initialisation, takes this state.
    bool consoleMuted = false;

    // Compares addresses and takes no lock itself, so the caller must hold the mutex for the
    // answer to stay true while it acts on it.
    bool isRegistered(DeviceController* controller) const
    {
        return std::find(controllers.begin(), controllers.end(), controller) != controllers.end();
    }
};

namespace {

// What to call before a command can be added for a device not yet numbered.
std::string initialiseFirst(DeviceInfo* device)
{
    // Null for a device that was not added to a controller yet; the advice then has to start with
    // that step.
    DeviceController* controller = device->deviceController();
    if (!controller)
        return "Add it to a controller of this control system, then call initializeDevices or initializeController";
    // An alias the user did not set stays empty until initialisation, so the class name stands in
    // for it.
    return fmt::format("Call initializeDevices, or initializeController for its controller {}, first",
                       controller->alias.empty() ? controller->className() : controller->alias);
}

} // namespace

std::string CommandCallbacks::className() { return staticClassName(); }
std::string CommandCallbacks::staticClassName() { return "CommandCallbacks"; }
CommandCallbacks::~CommandCallbacks() = default;
// Empty bodies rather than pure virtuals, so a derived class overrides just the notification it
// wants.
void CommandCallbacks::onCommandFinished(CommandStatus*, DeviceInfo*) {}
void CommandCallbacks::onCommandUpdate(CommandStatus*, DeviceInfo*) {}

ControlSystem::ControlSystem()
{
    controlSystem = this;
    // Starts the runtime before anything else here relies on it. A start-up that fails throws, and
    // then no control system comes into being.
    ControlSingleton::GetInstance();
    installCrashHandler();
    // The other methods use this pointer without a null test, so it has to exist by the time the
    // constructor returns.
    internals = std::make_shared<ControlSystem_Internals>();
    internals->owner = this;
}

// Since the constructor ends in an error, no object is completed and the destructor, which needs
// internals, does not run for it.
ControlSystem::ControlSystem(ControlSystem&)
{
    ControlSingleton::GetInstance();
    throwLoggerError(defaultLogger(), "NOT IMPLEMENTED");
}

ControlSystem::~ControlSystem()
{
    // Freed while controllers are registered (a binding's garbage collector): they, their devices
    // and their commands are let go, so none points back here.
    {
        // Held while the links are cut and released before the runtime's clean-up, which therefore
        // does not run under the registry lock.
        std::lock_guard lock(internals->mutex);
        for (DeviceController* controller : internals->controllers) {
            // A controller added to another control system in the meantime points there, and that
            // link must survive.
            if (controller->controlSystem == this)
                controller->controlSystem = nullptr;
            // Devices still waiting for a number, or numbered by another control system, do not
            // point here and are skipped with their commands.
            for (DeviceInfo* device : controller->deviceList()) {
                if (device->system != this)
                    continue;
                device->system = nullptr;
                for (CommandStatus* status : device->commandList())
                    status->system = nullptr;
            }
        }
        internals->controllers.clear();
    }
    // A destructor is noexcept by default, so an exception leaving it would end the process;
    // whatever the clean-up raises is dropped.
    try {
        // Read under the runtime's lock: the exit hook may be releasing it at the same moment.
        if (auto singleton = Internal::currentInstance())
            singleton->Cleanup();
    } catch (...) {
    }
}

std::string ControlSystem::className() { return staticClassName(); }
std::string ControlSystem::staticClassName() { return "ControlSystem"; }

void ControlSystem::addDeviceController(DeviceController* controller)
{
    if (!controller)
        throwLoggerError(getLogger(), "Cannot add a null controller");
    std::lock_guard lock(internals->mutex);
    // Adding a controller twice keeps its first position, so it is initialised once per pass and
    // not refused as already initialised on a second entry.
    if (!internals->isRegistered(controller))
        internals->controllers.push_back(controller);
    // Gives only the back link. Device numbers are left to initializeController.
    controller->controlSystem = this;
}

void ControlSystem::removeDeviceController(DeviceController* controller)
{
    if (!controller)
        return;
    std::lock_guard lock(internals->mutex);
    // The count returned tells whether the controller was registered here; if it was not, its link
    // is left as it is.
    const auto erased = std::erase(internals->controllers, controller);
    if (erased > 0 && controller->controlSystem == this)
        controller->controlSystem = nullptr;
}

// Works on the address alone and leaves the controller's own link untouched, so a caller that
// keeps the controller alive clears controlSystem itself, as initializeController does.
void ControlSystem::forgetController(DeviceController* controller)
{
    std::lock_guard lock(internals->mutex);
    std::erase(internals->controllers, controller);
}

void ControlSystem::initializeDevices()
{
    getLogger()->info("Initializing Controllers and Devices..");
    // A copy: a controller that fails leaves the registry.
    const std::vector<DeviceController*> registered = controllers();
    // Refused at the first initialised controller; those still waiting (added since, or
    // disconnected) are named with the call that initialises each alone.
    std::vector<std::string> waiting;
    // Collected before the first init(), so the list describes the state at the time of the call.
    for (DeviceController* controller : registered)
        if (!controller->isConnected())
            waiting.push_back(controller->alias.empty() ? controller->className() : controller->alias);
    // With A connected and B waiting, in that order, A's turn raises and names B, and B is not
    // started. With all connected the list is empty and initializeController refuses the first one
    // itself.
    for (DeviceController* controller : registered) {
        if (controller->isConnected() && !waiting.empty())
            throwLoggerError(getLogger(),
                             "Controller {} Already Initialized. Controllers not yet initialized ({}): call "
                             "initializeController for each instead of initializeDevices.",
                             controller->alias, fmt::join(waiting, ", "));
        // A failure throws out of the loop: controllers before it stay initialised, those after it
        // are not attempted. Another initializeDevices would then stop at the first connected one,
        // so the rest need initializeController.
        initializeController(controller);
    }
    getLogger()->info("Initialization isFinished.");
}

void ControlSystem::initializeController(DeviceController* controller)
{
    if (!controller)
        throwLoggerError(getLogger(), "Cannot initialize a null controller");
    if (controller->isConnected())
        throwLoggerError(getLogger(), "Controller {} Already Initialized.", controller->alias);
    // One copy serves the numbering, the success path and the rollback, so all three treat the
    // same devices even if init() changes the controller's list.
    const std::vector<DeviceInfo*> devices = controller->deviceList();
    bool muted = false;
    {
        // Covers the registry check and the numbering only. Holding it through init() would block
        // other threads from adding commands while a slow driver starts.
        std::lock_guard lock(internals->mutex);
        // Only a registered controller is let go of when this control system is destroyed; any
        // other would keep pointing here, and no command could be added for its devices.
        if (!internals->isRegistered(controller))
            throwLoggerError(getLogger(),
                             "Controller {} is not registered with this control system: add it with "
                             "addDeviceController before initializeController",
                             controller->alias.empty() ? controller->className() : controller->alias);
        controller->controlSystem = this;
        muted = internals->consoleMuted;
        // Numbers are consumed here whether or not init succeeds, and never reused.
        for (DeviceInfo* device : devices) {
            // If devices 0 and 1 belong to an init that fails, a second attempt numbers them 2 and
            // 3.
            device->apiDeviceId = internals->nextDeviceNumber++;
            device->system = this;
            // A device without alias of class X that receives number 3 becomes "X_3". The name is
            // kept on a later attempt, so its suffix can then differ from the id.
            if (device->alias.empty())
                device->alias = device->className() + "_" + std::to_string(device->apiDeviceId);
        }
        const std::string controllerClass = controller->className();
        // The map creates a missing entry as 0, so the first controller of each class gets 0 and
        // the second of the same class gets 1.
        controller->apiUniqueId = internals->controllerCounters[controllerClass]++;
        // Carries no number: two unnamed controllers of one class share the alias, and
        // getControllerFromAlias returns the one registered first.
        if (controller->alias.empty())
            controller->alias = controllerClass;
    }
    // Binds the logger under the numbered name while the derived class is alive.
    LoggerPtr controllerLogger = controller->getLogger();
    // Set before init() runs, so its messages below error level are already held back.
    if (muted)
        controllerLogger->set_level(spdlog::level::err);

    bool ok = false;
    // The first error the driver met travels with the failure, so the caller sees why: a driver
    // that catches its own error (no reply, a refused command) and returns false has logged it.
    std::string why;
    std::string raised;
    {
        // Limited to init(), so an error logged by deInit() during the rollback cannot take the
        // place of the cause.
        FirstErrorOnThread firstError;
        // Exceptions are turned into text here instead of passing through, because the rollback
        // below must run for them as well as for a plain false.
        try {
            ok = controller->init();
        } catch (const std::exception& error) {
            raised = error.what();
        } catch (...) {
            raised = "an unknown error";
        }
        why = firstError.text();
    }
    if (!raised.empty())
        controllerLogger->error("init() of {} raised: {}", controller->alias, raised);
    // Joins both sources without repeating one: "no reply" logged and "timeout" raised give "no
    // reply (init raised: timeout)", while two equal texts appear once.
    if (why.empty())
        why = raised;
    else if (!raised.empty() && raised != why)
        why += fmt::format(" (init raised: {})", raised);
    // The connected flags are set after init() has returned true, so a failed start does not pass
    // through a connected state here.
    if (ok) {
        controller->connected = true;
        for (DeviceInfo* device : devices)
            device->connected = true;
        controller->initialized = true;
        return;
    }

    // Whatever init left open is closed again.
    try {
        // Guarded separately, since an exception here would skip the rest of the rollback and hide
        // the original reason.
        controller->deInit();
    } catch (const std::exception& error) {
        controllerLogger->error("deInit() after a failed init of {} raised: {}", controller->alias, error.what());
    } catch (...) {
        controllerLogger->error("deInit() after a failed init of {} raised an unknown error", controller->alias);
    }
    // Written after deInit(), so the outcome is the same whatever init() or deInit() left in these
    // flags.
    controller->connected = false;
    controller->initialized = false;
    // A watchdog init started before it failed would otherwise outlive the failure.
    controller->stopWatchDog();
    // The devices keep their number and alias but no longer refer to this control system.
    for (DeviceInfo* device : devices) {
        device->connected = false;
        device->system = nullptr;
    }
    // Out of the registry, so nothing may point back here once this control system is gone.
    forgetController(controller);
    controller->controlSystem = nullptr;
    if (why.empty())
        why = fmt::format("init() of {} returned false and logged no error", controller->alias);
    // Thrown last, when the rollback is complete. To try again, the caller must first register the
    // controller with addDeviceController.
    throwLoggerError(controllerLogger, "Failed To Initialize: {}", why);
}

void ControlSystem::unInitialize()
{
    // Iterates over a copy, so the registry lock is not held while a controller disconnects.
    for (DeviceController* controller : controllers())
        if (controller->isConnected())
            controller->disconnect(true);
}

// Call it with the mutex held through to the queueing; otherwise two threads could both find the
// same package unsubmitted and add it twice.
void ControlSystem::packagePreCheck(DeviceCommandPackage* package)
{
    if (!package)
        throwLoggerError(getLogger(), "Cannot add a command without a package");
    // The flag is set after the status is queued, so a package whose add was refused can be used
    // again.
    if (package->submitted)
        throwLoggerError(getLogger(), "Command Already Added, Create a new command to add another.");
}

CommandStatus* ControlSystem::addDeviceCommandDevId(int deviceId, DeviceCommandPackage* package)
{
    // Taken again inside addDeviceCommand_Id, which works because the mutex is recursive.
    std::lock_guard lock(internals->mutex);
    packagePreCheck(package);
    return addDeviceCommand_Id(deviceId, package);
}

CommandStatus* ControlSystem::addDeviceCommandAlias(std::string deviceAlias, DeviceCommandPackage* package)
{
    std::lock_guard lock(internals->mutex);
    packagePreCheck(package);
    return addDeviceCommand_Alias(deviceAlias, package);
}

CommandStatus* ControlSystem::addDeviceCommand(DeviceInfo* device, DeviceCommandPackage* package)
{
    std::lock_guard lock(internals->mutex);
    packagePreCheck(package);
    if (!device)
        throwLoggerError(getLogger(), "Cannot add a command for a null device");
    // Caught here because the number is all that is passed on, and the message can still name the
    // device.
    if (device->apiDeviceId < 0)
        throwLoggerError(getLogger(), "Cannot add a command for device {}: it is not initialized yet. {}",
                         device->alias.empty() ? device->className() : device->alias, initialiseFirst(device));
    return addDeviceCommand_Id(device->apiDeviceId, package);
}

CommandStatus* ControlSystem::addDeviceCommand_Alias(std::string deviceAlias, DeviceCommandPackage* package)
{
    // Gives -1 both for an unknown alias and for a device without a number; the loop below tells
    // the two apart for the message.
    const int deviceId = getDeviceIdFromAlias(deviceAlias);
    if (deviceId >= 0)
        return addDeviceCommand_Id(deviceId, package);
    // A device of that alias whose controller was not initialised has no number yet.
    for (DeviceController* controller : controllers())
        for (DeviceInfo* device : controller->deviceList())
            if (device->alias == deviceAlias && !controller->isConnected())
                throwLoggerError(getLogger(), "Could Not Find Device With Alias: \"{}\" (it is not initialized yet. {})",
                                 deviceAlias, initialiseFirst(device));
    throwLoggerError(getLogger(), "Could Not Find Device With Alias: \"{}\"", deviceAlias);
}

CommandStatus* ControlSystem::addDeviceCommand_Id(int deviceId, DeviceCommandPackage* package)
{
    std::lock_guard lock(internals->mutex);
    if (!package)
        throwLoggerError(getLogger(), "Cannot add a command without a package");
    // -1 is the number of every device not numbered yet, not a device's id.
    DeviceController* controller = deviceId >= 0 ? getControllerFromDeviceId(deviceId) : nullptr;
    // Everything in this branch only selects the error text; no command is created.
    if (!controller) {
        // Devices are numbered when their controller is initialised.
        std::string waiting;
        // Builds a comma-separated list, for example "A, B" for two waiting controllers.
        for (DeviceController* registered : controllers())
            if (!registered->isConnected())
                waiting += (waiting.empty() ? "" : ", ") + registered->alias;
        if (waiting.empty())
            throwLoggerError(getLogger(), "Unable To Resolve controller: no device of this control system has id {}",
                             deviceId);
        throwLoggerError(getLogger(),
                         "Unable To Resolve controller: no device of this control system has id {}; devices of "
                         "controllers not yet initialized ({}) have no id until initializeDevices or "
                         "initializeController numbers them",
                         deviceId, waiting);
    }
    // Reached when the controller was initialised once, so its devices have numbers, but is
    // disconnected now.
    if (!controller->isConnected())
        throwLoggerError(getLogger(), "Cannot Add Device Command To Device on Disconnected Controller");
    DeviceInfo* device = getDeviceFromDeviceId(deviceId);
    if (!device)
        throwLoggerError(getLogger(), "Unable To Resolve deviceInfo");
    // Created after the checks on the device, so a refused command leaves no status behind.
    std::shared_ptr<CommandStatus> status = package->createCommandStatus();
    if (!status)
        throwLoggerError(getLogger(), "{} created no command status", package->className());

    status->apiCommandId = internals->nextCommandNumber++;
    // Command 5 on a device called "stage" is named "stage_commandId_5".
    status->alias = device->alias + "_commandId_" + std::to_string(status->apiCommandId);
    status->commandPackage_ = package;
    status->apiDeviceId = deviceId;
    status->autoAdvance = true;
    status->stateInfo_ = package->createCommandStateInfo();
    status->device = device;
    status->system = this;
    // Comes after the fields are filled in, because from here on other code can reach the status
    // through the device.
    device->queueCommand(status);
    package->submitted = true;
    getLogger()->info("Command {} Added.", status->alias);
    // The raw pointer outlives the local shared pointer because the device's queue holds the
    // status.
    return status.get();
}

// The status is given a raw package pointer, so the package needs an owner that outlasts this
// call; ownedPackages is that owner, and keeps it even if the add is refused.
CommandStatus* ControlSystem::delay(std::string deviceAlias, float time_s)
{
    auto package = std::make_shared<TimeDelayDeviceCommand>();
    {
        std::lock_guard lock(internals->mutex);
        internals->ownedPackages.push_back(package);
    }
    package->time_s = time_s;
    return addDeviceCommandAlias(deviceAlias, package.get());
}

// Selects by pointer, which still tells apart two devices that share an alias.
CommandStatus* ControlSystem::delay(DeviceInfo* devInfo, float time_s)
{
    auto package = std::make_shared<TimeDelayDeviceCommand>();
    {
        std::lock_guard lock(internals->mutex);
        internals->ownedPackages.push_back(package);
    }
    package->time_s = time_s;
    return addDeviceCommand(devInfo, package.get());
}

// A snapshot grouped by controller in registry order, including devices that have no number yet.
std::vector<DeviceInfo*> ControlSystem::getAllDevices()
{
    std::vector<DeviceInfo*> devices;
    for (DeviceController* controller : controllers()) {
        const std::vector<DeviceInfo*> own = controller->deviceList();
        devices.insert(devices.end(), own.begin(), own.end());
    }
    return devices;
}

// Returns the first match, so with duplicate aliases the later device cannot be reached by name.
DeviceInfo* ControlSystem::getDeviceFromAlias(std::string deviceAlias)
{
    for (DeviceInfo* device : getAllDevices())
        if (device->alias == deviceAlias)
            return device;
    return nullptr;
}

int ControlSystem::getDeviceIdFromAlias(std::string deviceAlias)
{
    DeviceInfo* device = getDeviceFromAlias(deviceAlias);
    return device ? device->apiDeviceId : -1;
}

DeviceController* ControlSystem::getControllerFromAlias(std::string controllerAlias)
{
    for (DeviceController* controller : controllers())
        if (controller->alias == controllerAlias)
            return controller;
    return nullptr;
}

// A negative id would match the first unnumbered device, so callers must rule it out beforehand.
DeviceController* ControlSystem::getControllerFromDeviceId(int deviceId)
{
    for (DeviceController* controller : controllers())
        for (DeviceInfo* device : controller->deviceList())
            if (device->apiDeviceId == deviceId)
                return controller;
    return nullptr;
}

DeviceInfo* ControlSystem::getDeviceFromDeviceId(int deviceId)
{
    for (DeviceInfo* device : getAllDevices())
        if (device->apiDeviceId == deviceId)
            return device;
    return nullptr;
}

namespace {

// Refuses a list with a null entry before any command of it starts.
void checkCommandList(ControlSystem& system, const std::vector<CommandStatus*>& commandList)
{
    if (std::find(commandList.begin(), commandList.end(), nullptr) != commandList.end())
        throwLoggerError(system.getLogger(), "Command list holds a null command status");
}

} // namespace

void ControlSystem::runFullCommandListSeq(std::vector<CommandStatus*> commandList)
{
    // Checked for the whole list up front, so a null in third place does not leave two commands
    // already run.
    checkCommandList(*this, commandList);
    // Each command starts after runFull() of the one before has returned; an exception ends the
    // sequence there.
    for (CommandStatus* status : commandList)
        status->runFull();
}

void ControlSystem::runFullCommandListParallel(std::vector<CommandStatus*> commandList)
{
    // Starts the whole list before the first wait, which is what sets this apart from the
    // sequential variant.
    runASyncCommandList(commandList);
    waitFinishedCommandList(commandList);
}

void ControlSystem::runASyncCommandList(std::vector<CommandStatus*> commandList)
{
    checkCommandList(*this, commandList);
    for (CommandStatus* status : commandList)
        status->runASync();
}

void ControlSystem::waitFinishedCommandList(std::vector<CommandStatus*> commandList)
{
    checkCommandList(*this, commandList);
    // Waits in list order. A command that finishes early does no harm, its wait just comes later.
    for (CommandStatus* status : commandList)
        status->waitFinished();
}

void ControlSystem::setCommandCallback(std::shared_ptr<CommandCallbacks> callbackObj)
{
    // Replaces an earlier object and shares ownership of the new one; passing null releases the
    // stored object.
    mCallbackObj = std::move(callbackObj);
    getLogger()->info("Callback Object Installed.");
}

void ControlSystem::muteConsole()
{
    {
        std::lock_guard lock(internals->mutex);
        // Stored before the controllers are visited: one numbered later reads the flag in
        // initializeController, one already registered is reached by the loop below.
        internals->consoleMuted = true;
    }
    // At this level warnings are hidden too; errors and critical messages still pass.
    getLogger()->set_level(spdlog::level::err);
    for (DeviceController* controller : controllers())
        controller->getLogger()->set_level(spdlog::level::err);
}

void ControlSystem::unMuteConsole()
{
    {
        std::lock_guard lock(internals->mutex);
        internals->consoleMuted = false;
    }
    // Sets info whatever the level was before muting, so a logger that was on debug does not
    // return to it.
    getLogger()->set_level(spdlog::level::info);
    for (DeviceController* controller : controllers())
        controller->getLogger()->set_level(spdlog::level::info);
}

int ControlSystem::addLateDevice(DeviceController* controller, DeviceInfo* device)
{
    if (!device || !controller)
        throwLoggerError(getLogger(), "Cannot add a null device or add to a null controller");
    {
        // Released before addDeviceInfo, so the controller's own code is not run under the
        // registry lock.
        std::lock_guard lock(internals->mutex);
        if (!internals->isRegistered(controller))
            throwLoggerError(getLogger(), "Controller {} is not a controller of this control system", controller->alias);
        // A device added earlier than that belongs in the controller's list beforehand, where
        // initializeController numbers it; numbering it here as well would give it two numbers in
        // turn.
        if (!controller->isConnected())
            throwLoggerError(getLogger(), "Device {} cannot be added before controller {} is initialized", device->alias,
                             controller->alias);
        // Numbered before it joins the controller's list, where command threads look devices up.
        device->apiDeviceId = internals->nextDeviceNumber++;
        device->system = this;
        if (device->alias.empty())
            device->alias = device->className() + "_" + std::to_string(device->apiDeviceId);
        device->connected = true;
    }
    // The last step, since it makes the finished device visible through the controller's list.
    controller->addDeviceInfo(device);
    return device->apiDeviceId;
}

std::vector<DeviceController*> ControlSystem::controllers()
{
    // Returning a copy lets callers loop while entries are added or erased, as happens when an
    // init fails inside initializeDevices. The copy does not keep the controllers alive.
    std::lock_guard lock(internals->mutex);
    return internals->controllers;
}

} // namespace Kelvara
