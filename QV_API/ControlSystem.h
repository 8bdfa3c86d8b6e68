// The entry point of the control model. A caller creates a control system, registers controllers
// (it does not own them), initialises them and adds command packages for their devices, receiving
// a command status for each. The control system numbers devices, controllers and commands, names
// those without alias and queues each status on its device. Creating one starts the process-wide
// runtime; destroying one runs the runtime's clean-up.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>
#include <vector>

#include "QV_API/Logging.h"

namespace QV_API_EXPORT Kelvara {

class CommandStatus;
class ControlSystem_Internals;
class DeviceCommandPackage;
class DeviceController;
class DeviceInfo;

// An interface a user may derive from; the library stores such an object and never calls it.
class CommandCallbacks {
public:
    virtual std::string className();
    virtual ~CommandCallbacks();
    virtual void onCommandFinished(CommandStatus* commandStatus, DeviceInfo* deviceInfo);
    virtual void onCommandUpdate(CommandStatus* commandStatus, DeviceInfo* deviceInfo);
    static std::string staticClassName();
};

class ControlSystem : public LoggerFunctionality {
public:
    ControlSystem();
    // Copying is refused with an error.
    ControlSystem(ControlSystem& other);
    std::string className() override;
    ~ControlSystem() override;
    // Initialises every registered controller, in registry order.
    virtual void initializeDevices();
    // Numbers and names a registered controller and its devices, then runs its init(); one not
    // registered here (addDeviceController) is refused before anything changes. A controller whose
    // init fails is de-initialised, disconnected and removed from the registry, then reported
    // ("Failed To Initialize: " and the first error the driver logged or raised during its init).
    virtual void initializeController(DeviceController* controller);
    // Disconnects every connected registered controller; they stay registered.
    virtual void unInitialize();
    static std::string staticClassName();

    // Registers a controller once; adding one that is already registered changes nothing.
    void addDeviceController(DeviceController* controller);
    // Takes a controller out of the registry (a window that owned it is closing); one that is not
    // registered is ignored. The controller is not disconnected here.
    void removeDeviceController(DeviceController* controller);
    // Adds a device to a controller of this control system after the controller was initialised
    // (devices are otherwise numbered only by initializeController): numbered first, from the
    // same counter, named "<className>_<number>" when it has no alias and connected, so command
    // threads of the controller never see it unnumbered; then added with addDeviceInfo. Raised for
    // a controller not registered here or not yet initialised. Returns the device's number.
    int addLateDevice(DeviceController* controller, DeviceInfo* device);
    // Each returns the queued status (owned by the device); a null package is an error. Commands
    // may be added from several threads.
    CommandStatus* addDeviceCommandDevId(int deviceId, DeviceCommandPackage* package);
    CommandStatus* addDeviceCommandAlias(std::string deviceAlias, DeviceCommandPackage* package);
    CommandStatus* addDeviceCommand(DeviceInfo* device, DeviceCommandPackage* package);
    // A delay of time_s seconds; the control system keeps the delay package.
    CommandStatus* delay(std::string deviceAlias, float time_s);
    CommandStatus* delay(DeviceInfo* devInfo, float time_s);
    DeviceInfo* getDeviceFromAlias(std::string deviceAlias);
    DeviceController* getControllerFromAlias(std::string controllerAlias);
    void runFullCommandListSeq(std::vector<CommandStatus*> commandList);
    void runFullCommandListParallel(std::vector<CommandStatus*> commandList);
    void runASyncCommandList(std::vector<CommandStatus*> commandList);
    void waitFinishedCommandList(std::vector<CommandStatus*> commandList);
    void setCommandCallback(std::shared_ptr<CommandCallbacks> callbackObj);
    // Lowers the control system's and the registered controllers' loggers to errors, and back. A
    // controller initialised while muted (a new number, so a new logger) is muted as well.
    void muteConsole();
    void unMuteConsole();
    // The registered controllers, in registry order.
    std::vector<DeviceController*> controllers();

#ifndef SWIG
    std::shared_ptr<ControlSystem_Internals> internals;
#endif
    std::shared_ptr<CommandCallbacks> mCallbackObj;

private:
    virtual CommandStatus* addDeviceCommand_Alias(std::string deviceAlias, DeviceCommandPackage* package);
    virtual CommandStatus* addDeviceCommand_Id(int deviceId, DeviceCommandPackage* package);
    void packagePreCheck(DeviceCommandPackage* package);
    int getDeviceIdFromAlias(std::string deviceAlias);
    DeviceController* getControllerFromDeviceId(int deviceId);
    DeviceInfo* getDeviceFromDeviceId(int deviceId);
    std::vector<DeviceInfo*> getAllDevices();
    // A controller being destroyed leaves the registry.
    void forgetController(DeviceController* controller);

    friend class DeviceController;
};

} // namespace Kelvara
