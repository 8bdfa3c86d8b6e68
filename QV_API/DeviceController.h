// Device controllers and their devices. A controller drives one piece of hardware and carries one
// or more devices; each device runs one command at a time, on a command thread of its own when the
// command needs a loop. The caller owns controllers and devices; a device owns every status added
// to it and its command thread, and joins that thread when it is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef SWIG
#include <thread>
#endif

#include "QV_API/CommandPackages.h"
#include "QV_API/Logging.h"

namespace Kelvara {

class CommandStatus;
class ControlSystem;
class DeviceController;
class DeviceInfo_Internal;

#ifndef SWIG
// What one pass of a driver's command loop reports to DeviceInfo::runCommandLoop.
enum class PassResult {
    Continue, // run another pass
    Done,     // the command reached its own end: finished, successful unless stopped
    Failed,   // the command cannot go on: finished and failed
};
#endif

// The identity of a device.
class HardwareInfo {
public:
    // -1 until the control system numbers the device.
    int apiDeviceId = -1;
    // An empty alias becomes "<className>_<apiDeviceId>" at initialisation.
    std::string alias;
};

class DeviceInfo : public HardwareInfo {
public:
    // The command last initialised on the device.
#ifdef SWIG
    CommandStatus* activeCommand;
#else
    CopyableAtomic<CommandStatus*> activeCommand{nullptr};
#endif

    DeviceInfo();
    virtual std::string className();
    virtual ~DeviceInfo();
    // Prepares a package for this device; the base has no such preparation and raises.
    virtual DeviceCommandPackage* initializeCommand(DeviceCommandPackage* commandPackage);
    static std::string staticClassName();

    DeviceController* deviceController();
    ControlSystem* controlSystem();
    bool isConnected() const;
    void setEnableCommandLogging(bool enable);
    bool commandLoggingEnabled() const;
    void setCommandLoggingLevel(int level);
    int commandLoggingLevel() const;

    // The gate at the top of every loop pass (command thread): runs the pre-update step of the
    // active command, then false when the loop must end (not busy, cancelled or failed; a
    // cancelled or failed command has then been finished).
    bool preLoopCommandCheck(bool checkCancelled = true);

    // Adds a command for this device through its control system.
    CommandStatus* addCommandGeneric(DeviceCommandPackage* package);

#ifndef SWIG
    // The command loop every looping driver runs (from its issueCommand, caller's thread): marks the
    // status busy and starts the device's command thread, which repeats
    //   pre-update step (update package, network sync, the caller's release);
    //   end here when the command was stopped or marked failed;
    //   pass(); publish the state record for readers; post-update step;
    // until pass() returns Done or Failed. onEnd (optional) runs once on the command thread after
    // the last pass however the loop ended, before the command is finished (stop a drive). The
    // command is finished exactly once: Done leaves it successful unless it was stopped, Failed
    // and any error raised by pass or onEnd (logged) leave it failed. Returns true.
    bool runCommandLoop(CommandStatus* status, std::function<PassResult()> pass, std::function<void()> onEnd = {});
    // Starts the device's command thread for `status` (from a controller's issueCommand): marks
    // the status busy, stores the thread in the device's slot and returns true. An error that
    // leaves `loop` is logged, marks the command failed and finishes it once, so no driver needs
    // its own outermost catch.
    bool startCommandThread(CommandStatus* status, std::function<void()> loop);
    // Joins the command thread of the previous command, if any (caller's thread).
    void joinCommandThread();
    // Stops the active command, if any, and waits for its end. Called from that command's own
    // thread (a loop that found its hardware gone) it only stops it: the loop ends the command at
    // its next check, and waiting here would wait for ever.
    void stopActiveCommand();
    // Every status ever added to the device, in order.
    std::vector<CommandStatus*> commandList();
    void queueCommand(std::shared_ptr<CommandStatus> status);
#endif

protected:
    std::shared_ptr<DeviceInfo_Internal> internal;
    DeviceController* controller = nullptr;
    ControlSystem* system = nullptr;
#ifndef SWIG
    CopyableAtomic<bool> connected{false};
#endif
    bool loggingEnabled = true;
    int loggingLevel = 0;

    friend class DeviceController;
    friend class ControlSystem;
};

class DeviceController : public LoggerFunctionality {
public:
    std::string alias;
    // Where to connect, for serial hardware a device path.
    std::string port;

    DeviceController();
    std::string className() override;
    ~DeviceController() override;
    // Opens and checks the hardware. An override calls the base first.
    virtual bool init();
    // Closes the hardware; must tolerate a half-done init. An override calls the base as well.
    virtual bool deInit();
    // Starts a command (caller's thread, inside CommandStatus::initialize). Contract: a looping
    // command is started through DeviceInfo::startCommandThread; a one-shot command runs here and
    // finishes itself; a refused command is marked failed and not busy and false is returned.
    // Packages a driver does not handle go to this base, which runs the delay and synchronise
    // commands and refuses anything else.
    virtual bool issueCommand(CommandStatus* command);
    virtual bool checkCommandPackage(int deviceId, DeviceCommandPackage* package);
    // Stops and awaits the devices' active commands, de-initialises, calls the disconnect callback.
    virtual void disconnect(bool expected = false);
    static std::string staticClassName();
#ifndef SWIG
    // Refuses a command in issueCommand: logs `reason` on the controller's logger and leaves the
    // command failed, not busy and finished. Returns false, so `return refuseCommand(...)` ends
    // issueCommand.
    bool refuseCommand(CommandStatus* status, const std::string& reason);
#endif

    DeviceInfo* getDeviceInfoFromDeviceId(int apiDeviceId);
    void addDeviceInfo(DeviceInfo* dev);
    void removeDeviceInfo(DeviceInfo* dev);
    void setDisconnectCallback(std::function<void(bool)> callback);
    bool isConnected();
    int apiId();
    void setSimulated(bool simulated);
    bool isSimulated();
    bool isInitialized();
    std::vector<DeviceInfo*> deviceList();

protected:
    std::vector<DeviceInfo*> mDeviceInfoList;
    // Device poll period in seconds; nothing in the library reads it.
    float devicePollPeriodS = 0.1f;
#ifndef SWIG
    // The port watchdog of a HardwareDeviceController.
    std::shared_ptr<std::thread> watchDogThread;
    CopyableAtomic<bool> watchDogEnabled{false};
#endif
    int apiUniqueId = 0;
#ifndef SWIG
    // Written by the caller and by a watchdog thread that disconnects the controller.
    CopyableAtomic<bool> connected{false};
    CopyableAtomic<bool> initialized{false};
#endif
    bool simulated = false;
    std::function<void(bool)> disconnectCallback;

    friend class ControlSystem;
};

#ifndef SWIG
// Stops every unfinished command of every device in the process and joins the command threads
// (process exit, before the runtime is released).
void stopAllDeviceCommands();
#endif

} // namespace Kelvara
