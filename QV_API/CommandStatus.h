// The caller's handle on one command of one device: start, step, update, stop and wait for it,
// and read its outcome and state record. The device owns the status (statuses are handed out as
// plain pointers valid while the device lives); the handshake with the device's command thread
// lives in CommandStatus_Internals.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#ifndef SWIG
#include <atomic>
#endif

namespace QV_API_EXPORT Kelvara {

class CommandStateInfo;
class CommandStatus_Internals;
class ControlSystem;
class DeviceCommandPackage;
class DeviceController;
class DeviceInfo;

class CommandStatusControlMethods {
public:
    virtual std::string className();
    // Starts the command, waits for its end and returns isSuccessful(); false when refused. Raises
    // what initialize raises.
    virtual bool runFull() = 0;
    // Starts the command and lets it run freely; false when refused.
    virtual bool runASync() = 0;
    // Makes this the device's active command and issues it; false when the controller refuses it
    // or it fails before its first pass. Parameters the package refuses (invalidParameters), and
    // an error raised while the command starts, end it failed and finished and are raised to the
    // caller (std::runtime_error).
    virtual bool initialize() = 0;
    // Releases the command loop for one pass (stepped) or until the command ends.
    virtual bool update(bool stepped = false) = 0;
    // Waits until the loop announces a pass start; false when the command ended without one.
    // Every wait returns at once on a status that was never started.
    virtual bool waitUpdateReady() = 0;
    virtual bool waitUpdateReadyOrFinished() = 0;
    virtual void waitFinished() = 0;
    // Cancels the command and releases a waiting loop; works in any state.
    virtual void stop() = 0;
    virtual bool isBusy() = 0;
    // Whether the loop waits for the next update(true); only for a stepped command.
    virtual bool isUpdateStepReady() = 0;
    virtual bool isFinished() = 0;
    virtual bool isCancelled() = 0;
    // Finished, not cancelled and not failed.
    virtual bool isSuccessful() = 0;
    static std::string staticClassName();
};

class CommandStatus : public CommandStatusControlMethods {
public:
    CommandStatus();
    std::string className() override;
    bool runFull() override;
    bool runASync() override;
    bool initialize() override;
    bool update(bool stepped = false) override;
    bool waitUpdateReady() override;
    bool waitUpdateReadyOrFinished() override;
    void waitFinished() override;
    void stop() override;
    bool isBusy() override;
    bool isUpdateStepReady() override;
    bool isFinished() override;
    bool isCancelled() override;
    bool isSuccessful() override;
    virtual ~CommandStatus();
    static std::string staticClassName();

    int apiId();
    int deviceApiId();
    CommandStateInfo* stateInfo();
    DeviceCommandPackage* commandPackage();
    ControlSystem* controlSystem();
    DeviceInfo* deviceInfo();
    DeviceController* deviceController();

#ifndef SWIG
    // A consistent copy of the state record for readers on other threads (the window, bindings):
    // the record as it was published (when the command starts, at the end of each pass and when
    // it ends), copied under the status's lock. Null when the command has no state record.
    std::shared_ptr<CommandStateInfo> stateSnapshot();
    // The status owns its package from now on (bindings, whose host language would otherwise free
    // a package that a command still uses).
    void adoptPackage();
#endif

    // The device's alias, "_commandId_" and the command number.
    std::string alias;
    std::shared_ptr<CommandStatus> nextCommand;
    std::shared_ptr<CommandStatus> prevCommand;
    DeviceCommandPackage* commandPackage_ = nullptr;
    std::shared_ptr<CommandStatus_Internals> internals;
#ifndef SWIG
    // Set by the driver when it starts a looping command; cleared by the finish step.
    std::atomic<bool> busy{false};
    std::atomic<bool> cancelled{false};
    // Set by the driver to report failure; the next loop check then finishes the command.
    std::atomic<bool> failed{false};
#endif

protected:
    std::shared_ptr<CommandStateInfo> stateInfo_;
#ifndef SWIG
    // What readers copy (guarded by the status mutex), and the adopted package.
    std::shared_ptr<CommandStateInfo> publishedState_;
    std::shared_ptr<DeviceCommandPackage> adoptedPackage_;
#endif
    bool autoAdvance = true;
#ifndef SWIG
    std::atomic<bool> finished{false};
    // The loop has reached the start of a pass and waits (or has waited) for the caller's signal.
    std::atomic<bool> preUpdateWaiting{false};
#endif
    int apiCommandId = -1;
    int apiDeviceId = -1;
    ControlSystem* system = nullptr;
    DeviceInfo* device = nullptr;

    friend class ControlSystem;
    friend class CommandStatus_Internals;
    friend class DeviceInfo;
};

} // namespace Kelvara
