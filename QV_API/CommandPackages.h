// Command packages: what a caller fills in to describe one action of one device. A package is
// also the factory of its command's status and state record, so a driver family's package yields
// its family's types. The caller owns its packages and keeps them alive while their commands exist.
// A package's parameters are described once, in visitFields (see FieldDescription.h): cloneFrom,
// syncFromNetwork and invalidParameters are driven from it, so a family package overrides
// className, staticClassName, its factories and visitFields, and nothing else.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#ifndef SWIG
#include <atomic>
#include <condition_variable>
#include <mutex>
#endif

#include "QV_API/CommandStateInfo.h"

namespace QV_API_EXPORT Kelvara {

class CommandStatus;

#ifndef SWIG
// An atomic that copies by value, so flags shared with a command thread keep their classes copyable.
template <typename T>
class CopyableAtomic : public std::atomic<T> {
public:
    CopyableAtomic(T value = T{}) : std::atomic<T>(value) {}
    CopyableAtomic(const CopyableAtomic& other) : std::atomic<T>(other.load()) {}
    CopyableAtomic& operator=(const CopyableAtomic& other)
    {
        this->store(other.load());
        return *this;
    }
    using std::atomic<T>::operator=;
};
#endif

class ApiCommandPackage {
public:
    // User definable unique alias for this command package.
    std::string alias;

    ApiCommandPackage();
    virtual std::string className();
    virtual ~ApiCommandPackage();
    virtual std::shared_ptr<CommandStateInfo> createCommandStateInfo();
    virtual std::shared_ptr<CommandStatus> createCommandStatus();
    static std::string staticClassName();

    // The package has been added as a command; a package (or a copy of it) can be added once.
    bool isSubmitted() const { return submitted; }

protected:
    bool submitted = false;
    friend class ControlSystem;
};

class DeviceCommandPackage : public ApiCommandPackage {
public:
    // true: the command runs until stopped; false: it ends once its target is reached.
    bool continuous = false;

    DeviceCommandPackage();
    std::string className() override;
    ~DeviceCommandPackage() override;
    // A new default package of the same class (the update package is made with it).
    virtual std::shared_ptr<DeviceCommandPackage> createSharedPtr();
    // Copies the parameters of `other` into this package: the described fields both have (all of
    // them for a package of the same class), except those marked Field_NotCloned.
    virtual void cloneFrom(DeviceCommandPackage* other);
    // Exchanges the parameters of the running command with their network topics through
    // syncNetParam, each under its field name and className(), except those marked
    // Field_NotServed. Texts and lists are not exchanged. A command loop leaves out a pass's
    // exchange when neither the served fields nor the mirror have changed since the last one, so an
    // override must depend on nothing else.
    virtual void syncFromNetwork(CommandStatus* status);
    virtual void copyFromStateInfo(CommandStateInfo* other);
    // The copy the caller edits while the command runs. While an update is pending it is returned
    // with its edits; otherwise it is refreshed from this package first.
    virtual DeviceCommandPackage* prepareUpdatePackage();
    static std::string staticClassName();
    // Why these parameters cannot be run, or "" when they can: every non-finite float or double
    // parameter is named. A command with a reason ends failed at its start and the reason is
    // raised to its caller; an update package with a reason is not applied.
    virtual std::string invalidParameters();
#ifndef SWIG
    // Names each parameter, base class first. `continuous` is passed by cloneFrom but not served.
    virtual void visitFields(FieldVisitor& v);
#endif

    // Hands (a copy of) the prepared update package to the running command, which applies it at
    // its next pass.
    void markUpdatePackageReady();
    bool isUpdatePackageReady() const { return updatePackageReady; }
#ifndef SWIG
    // Command side of the hand-over: applies a pending update package (nothing when none was
    // prepared, or when its parameters are invalid: that is logged and the running values are
    // kept) and clears the flag. Called by the pre-update step.
    void applyPendingUpdatePackage();
    // Lets go of the hand-over copy once the command has ended, unless an update is still
    // pending (a run of the command again applies it). The caller's update package stays.
    void releaseAppliedUpdate();
#endif
    void copyFromUpdatePackage();

protected:
#ifndef SWIG
    // Written by the caller, read and cleared by the command thread.
    CopyableAtomic<bool> updatePackageReady{false};
    // Held while the update package is refreshed, marked or applied, so an update marked while the
    // previous one is applied is never cleared unapplied, and while the network's values are taken
    // into this package. Shared by copies, as the update package is.
    std::shared_ptr<std::mutex> updateMutex = std::make_shared<std::mutex>();
#endif
    std::shared_ptr<DeviceCommandPackage> updatePackage;
#ifndef SWIG
    // The update as it was marked ready: the command thread applies this copy, so the caller may go
    // on editing its update package while a pass applies the last one.
    std::shared_ptr<DeviceCommandPackage> handedOverPackage;
#endif
};

class MovementCommandPackage : public DeviceCommandPackage {
public:
    enum Units { Units_Millimeters = 0, Units_Degrees = 1 };

    float disp_target = 0;
    float vel_target = 0;
    float acc_target = 0;
    // true: the position is global to the device; false: relative to where the command starts.
    bool disp_absolute = true;
    bool trackDisp = true;
    bool trackVel = true;
    bool trackAcc = true;
    Units units = Units_Millimeters;

    std::string className() override;
    std::shared_ptr<CommandStateInfo> createCommandStateInfo() override;
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
    static std::string staticClassName();
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

// Waits time_s seconds on the device's command thread. Every controller runs it through the base
// DeviceController::issueCommand.
class TimeDelayDeviceCommand : public DeviceCommandPackage {
public:
    float time_s = 5.0f;

    std::string className() override;
    static std::string staticClassName();
#ifndef SWIG
    // time_s is neither served nor passed through the update package (which is a plain one).
    void visitFields(FieldVisitor& v) override;
#endif
    // Only a time that is not a number is refused: an infinite delay waits until it is stopped.
    std::string invalidParameters() override;
};

#ifndef SWIG
// What the copies of one synchronise package share, guarded by their shared mutex.
struct SynchronizeRendezvous {
    int arrived = 0;
    // Advances when an arrival opens a new round, so waiters of a finished round are released.
    unsigned round = 0;
};
#endif

// A rendezvous of devices. Each participating device runs its own copy of one package: set
// numDevices on the first package, copy it once per further device before adding any of them,
// and add one copy per device. Copies share the rendezvous (mutex, condition variable and arrival
// count), so each command ends once numDevices copies have arrived, or when it is stopped. A
// package with numDevices below 1 is refused. When a round is complete the next arrival opens a
// new one, so the same participants can meet again.
class SynchronizeDeviceCommand : public DeviceCommandPackage {
public:
    // The number of devices to synchronise.
    int numDevices = 0;
    // Arrivals counted when this copy arrived (the shared count lives in the rendezvous).
    int deviceWaitCounter = 0;
#ifndef SWIG
    std::shared_ptr<std::condition_variable> synchronizationNotification;
    // Guards deviceWaitCounter and the shared rendezvous.
    std::shared_ptr<std::mutex> synchronizationMutex;
    std::shared_ptr<SynchronizeRendezvous> rendezvous;
#endif

    SynchronizeDeviceCommand();
    std::string className() override;
    static std::string staticClassName();
#ifndef SWIG
    // numDevices is neither served nor cloned: the rendezvous is set up before the copies are made.
    void visitFields(FieldVisitor& v) override;
#endif
};

class MonitorCommandPackage : public DeviceCommandPackage {
public:
    std::string className() override;
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
    static std::string staticClassName();
};

// A position in millimetres.
class Vector3D {
public:
    float x = 0;
    float y = 0;
    float z = 0;

    Vector3D();
    Vector3D(float x, float y, float z);
    // Exactly zero in all three components (no tolerance).
    bool IsZero();
};

// Checked down-casts for the bindings: null for a null argument or one of another class.
MovementStateInfo* As_MovementStateInfo(CommandStateInfo* obj);
MovementCommandPackage* As_MovementCommandPackage(DeviceCommandPackage* obj);

} // namespace Kelvara
