// Device controllers and their devices. A controller drives one piece of hardware and carries one
// or more devices; each device runs one command at a time, on a command thread of its own when the
// command needs a loop. The caller owns controllers and devices; a device owns every status added
// to it and its command thread, and joins that thread when it is destroyed. They may be freed in
// any order (a binding's garbage collector): a device leaves its controller's list, a controller
// ends its devices' commands, lets them go and leaves its control system's registry.
#pragma once

#include "QV_API/Export.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef SWIG
#include <mutex>
#include <thread>
#endif

#include "QV_API/CommandPackages.h"
#include "QV_API/Logging.h"

namespace QV_API_EXPORT Kelvara {

class CommandStatus;
class ControlSystem;
class DeviceController;
class DeviceInfo_Internal;
class DeviceController_Internal;

#ifndef SWIG
// The time step of every simulated device family: simulators advance by it, and a pass of a
// simulated controller's command loop lasts at least one step, so a simulated command follows
// its simulator instead of spinning between its steps.
constexpr float simulationStep_s = 0.01f;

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
#ifndef SWIG
    // A copy shares the original's command queue and thread slot.
    DeviceInfo(const DeviceInfo& other);
    DeviceInfo& operator=(const DeviceInfo& other) = default;
#endif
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
    // Runs a driver's command loop on the device's command thread (call it from issueCommand, on
    // the caller's thread; it marks the status busy and returns true). Each pass:
    //   pre-update step: a ready update package is applied, parameters and state are exchanged
    //     with the network, and the loop waits for the caller's release;
    //   a command that was stopped (or marked failed) ends here;
    //   pass() runs one step of the driver and says Continue, Done or Failed;
    //   the state record is published for readers (stateSnapshot) and the post-update step wakes
    //     every waiter;
    //   on a simulated controller, the rest of one simulation step is waited (unless stopped).
    // After the last pass, however the loop ended, onEnd (optional: stop a drive) runs once on the
    // command thread; then the command is finished exactly once: Done leaves it successful unless
    // it was stopped; Failed, a failed flag, or an error raised by pass or onEnd (logged) leave it
    // failed. Drivers never call the finish step themselves.
    bool runCommandLoop(CommandStatus* status, std::function<PassResult()> pass, std::function<void()> onEnd = {});
    // Starts a hand-written loop on the device's command thread (for loops runCommandLoop cannot
    // express): marks the status busy, stores the thread in the device's slot and returns true. An
    // error that leaves `loop` is logged and ends the command failed; a loop that returns without
    // finishing its command leaves it failed too.
    bool startCommandThread(CommandStatus* status, std::function<void()> loop);
    // Joins the device's command thread, unless called from that thread (caller's thread).
    void joinCommandThread();
    // Stops the active command if it has not finished and waits for its end. A finished command is
    // left as it ended. From that command's own thread it only stops it: waiting would never end.
    void stopActiveCommand();
    // Every status ever added to the device, in order.
    std::vector<CommandStatus*> commandList();
    void queueCommand(std::shared_ptr<CommandStatus> status);
    // Held while a command is bound to the device (CommandStatus::initialize), so commands started
    // from several threads take the device one at a time.
    std::unique_lock<std::mutex> lockCommandSlot();
#endif

protected:
    std::shared_ptr<DeviceInfo_Internal> internal;
    DeviceController* controller = nullptr;
    ControlSystem* system = nullptr;
#ifndef SWIG
    CopyableAtomic<bool> connected{false};
#endif
#ifndef SWIG
    // Set by the caller (a panel, every frame) while the device's command thread reads them.
    CopyableAtomic<bool> loggingEnabled{true};
    CopyableAtomic<int> loggingLevel{0};
#endif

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
    // Starts a command (caller's thread, inside CommandStatus::initialize). The contract every
    // driver keeps:
    //   - a looping command runs through DeviceInfo::runCommandLoop (a driver supplies one pass);
    //   - a one-shot command is done here, fills its state record and calls the finish step once;
    //   - a command it cannot start with this package or in this state is refused with
    //     refuseCommand(status, reason): initialize raises the reason to the caller;
    //   - a one-shot command that ran and failed ends with failCommand(status, reason), which
    //     returns false: initialize returns false and the status keeps the reason;
    //   - any error raised here reaches the caller and ends the command failed with its text.
    // Packages a driver does not handle go to this base, which runs the delay and synchronise
    // commands and refuses anything else.
    virtual bool issueCommand(CommandStatus* command);
    virtual bool checkCommandPackage(int deviceId, DeviceCommandPackage* package);
    // Disconnects once, from any thread: the first caller takes the controller from connected to
    // disconnected, stops the port watchdog, stops and awaits the devices' unfinished commands
    // (finished ones keep their result), runs deInit, calls the disconnect callback and logs. A
    // second caller meanwhile waits for the first to end, except on a thread the first waits for
    // (the watchdog, a command of this controller), where it returns at once. Families close their
    // hardware in deInit; an override calls this base.
    virtual void disconnect(bool expected = false);
    static std::string staticClassName();
#ifndef SWIG
    // Refuses a command in issueCommand: logs `reason` on the controller's logger and leaves the
    // command failed, not busy and finished; initialize then raises `reason` (std::runtime_error)
    // to its caller. Returns false, so `return refuseCommand(...)` ends issueCommand.
    bool refuseCommand(CommandStatus* status, const std::string& reason);
    // Fails a command with `reason`: logs it and keeps it with the status (the first reason given
    // wins), marks the command failed, and ends it when no command thread runs it (a one-shot
    // command inside issueCommand, where `return failCommand(...)` makes initialize return false).
    // Called from the command's loop, it leaves the ending to the loop: a runCommandLoop pass
    // returns PassResult::Failed, a hand-written loop's next preLoopCommandCheck ends it. A
    // finished command is left as it ended. Returns false.
    bool failCommand(CommandStatus* status, const std::string& reason);
#endif

    DeviceInfo* getDeviceInfoFromDeviceId(int apiDeviceId);
    // A device belongs to one controller once: adding it twice, or while another holds it, is an error.
    void addDeviceInfo(DeviceInfo* dev);
    // Stops the device's unfinished command and waits for it, then the device leaves the list and
    // is let go (no controller), so it may be added to another one.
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
#ifndef SWIG
    // Wakes the watchdog's timed wait so stopping it takes no poll period (set by the class that
    // owns the wait).
    std::function<void()> watchDogWaker;
    // Marks the calling thread as this controller's watchdog (a disconnect from it never joins it)
    // and counts it as running until leaveWatchDogThread. False once the process is exiting: the
    // watchdog must not run.
    bool enterWatchDogThread();
    void leaveWatchDogThread();
    // Stops the watchdog: clears watchDogEnabled, wakes it and, unless called from it, joins it
    // and empties watchDogThread.
    void stopWatchDog();
    // Stops the devices' unfinished commands and joins their threads. The base destructor does it,
    // but only after a family's own part is gone: a family whose loops call into its controller
    // calls this from its own destructor.
    void endDeviceCommands();

private:
    void forgetDevice(DeviceInfo* dev);
    // Disconnect state and the device list's lock; shared by copies.
    std::shared_ptr<DeviceController_Internal> controllerInternal;
#endif

    friend class ControlSystem;
    friend class DeviceInfo;
#ifndef SWIG
    friend void stopAllWatchDogs();
#endif
};

#ifndef SWIG
// Stops every unfinished command of every live device in the process and joins their command
// threads (process exit, before the runtime is released). A loop that does not end within 10 s of
// being stopped is logged and left behind, so the exit itself never hangs.
void stopAllDeviceCommands();
// Stops every running port watchdog of the process and waits (at most 10 s) until each has ended;
// none starts afterwards (process exit, before what they read is destroyed).
void stopAllWatchDogs();
#endif

} // namespace Kelvara
