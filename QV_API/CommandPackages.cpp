/*
 * Implements the command packages, whose parameters pass between a caller, the running command and
 * the network. The visitor calls in visitFields drive copying, network exchange and the
 * finite-value check, so a parameter left out there takes part in none of them. An edit goes from
 * prepareUpdatePackage to the caller, is copied by markUpdatePackageReady, and reaches the running
 * values when the command thread calls applyPendingUpdatePackage. One mutex and a ready flag order
 * these steps. The factories let code holding a base pointer create the matching family types.
 */
#include "QV_API/CommandPackages.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/Logging.h"
#include "QV_API/NetworkTopicManager.h"

namespace Kelvara {

namespace {

// Exchanges one package's parameters with their topics for one pass.
class ParameterSync : public FieldVisitor {
public:
    ParameterSync(CommandStatus* status, std::string className) : status(status), className(std::move(className)) {}

    void visit(const FieldRef& field) override
    {
        if (field.flags & Field_NotServed)
            return;
        field.withValue([&](auto& value) { sync(field.name, value); });
    }

private:
    // The branch is chosen at compile time from the field's type. A type in neither list compiles
    // to an empty body, so a parameter of a new numeric type stays off the network, without an
    // error, until it is added here.
    template <typename T> void sync(const char* name, T& value)
    {
        if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, int> ||
                      std::is_same_v<T, bool>) {
            syncNetParam(&value, name, status, className);
        } else if constexpr (std::is_same_v<T, EnumView> || std::is_same_v<T, unsigned> || std::is_same_v<T, uint8_t>) {
            // Through an int; written only on a change, as callers may read the running package.
            int wide = 0;
            if constexpr (std::is_same_v<T, EnumView>)
                wide = value.get();
            else
                wide = static_cast<int>(value);
            const int before = wide;
            syncNetParam(&wide, name, status, className);
            if (wide == before)
                return;
            // The sign is tested before the cast because a negative int turns into a large
            // unsigned value. For a uint8_t, 255 is stored, while 256 and -1 are logged and the
            // old value stays.
            if constexpr (std::is_same_v<T, EnumView>)
                value.set(wide);
            else if (wide >= 0 && static_cast<unsigned>(wide) <= std::numeric_limits<T>::max())
                value = static_cast<T>(wide);
            else
                defaultLogger()->warn("Ignored {} for {} of {}: out of range", wide, name, status->alias);
        }
        // Texts and lists have no network form.
    }

    CommandStatus* status;
    std::string className;
};

} // namespace

ApiCommandPackage::ApiCommandPackage() = default;
ApiCommandPackage::~ApiCommandPackage() = default;
// Being virtual, className names the object's real class even through a base pointer;
// syncFromNetwork passes that name on, so a family class without its own override would exchange
// its parameters under its parent's name.
std::string ApiCommandPackage::className() { return staticClassName(); }
std::string ApiCommandPackage::staticClassName() { return "ApiCommandPackage"; }

std::shared_ptr<CommandStateInfo> ApiCommandPackage::createCommandStateInfo()
{
    return std::make_shared<CommandStateInfo>();
}

std::shared_ptr<CommandStatus> ApiCommandPackage::createCommandStatus() { return std::make_shared<CommandStatus>(); }

DeviceCommandPackage::DeviceCommandPackage() = default;
DeviceCommandPackage::~DeviceCommandPackage() = default;
std::string DeviceCommandPackage::className() { return staticClassName(); }
std::string DeviceCommandPackage::staticClassName() { return "DeviceCommandPackage"; }

std::shared_ptr<DeviceCommandPackage> DeviceCommandPackage::createSharedPtr()
{
    return std::make_shared<DeviceCommandPackage>();
}

void DeviceCommandPackage::visitFields(FieldVisitor& v) { v.field("continuous", continuous, Field_NotServed); }

// A null source leaves this package unchanged. No lock is taken here because prepareUpdatePackage,
// markUpdatePackageReady and applyPendingUpdatePackage call it with updateMutex held, and a
// std::mutex cannot be locked twice by one thread; an override must not lock it either.
void DeviceCommandPackage::cloneFrom(DeviceCommandPackage* other)
{
    if (other)
        copySharedFields(*this, *other, Field_NotCloned);
}

void DeviceCommandPackage::syncFromNetwork(CommandStatus* status)
{
    if (!status)
        return;
    // A value taken from the network is written under the lock under which the caller copies this
    // package into its update package.
    std::lock_guard lock(*updateMutex);
    ParameterSync sync(status, className());
    visitFields(sync);
}

// Reasons are joined in visitFields order: a movement with an infinite acc_target and a NaN
// vel_target gives "acc_target is not finite (inf); vel_target is not finite (nan)". Integers,
// bools and texts are not examined.
std::string DeviceCommandPackage::invalidParameters()
{
    std::string reason;
    forEachField(*this, [&](const FieldRef& field) {
        field.withValue([&](auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_floating_point_v<T>) {
                if (!std::isfinite(value))
                    reason += fmt::format("{}{} is not finite ({})", reason.empty() ? "" : "; ", field.name, value);
            }
        });
    });
    return reason;
}
void DeviceCommandPackage::copyFromStateInfo(CommandStateInfo*) {}

DeviceCommandPackage* DeviceCommandPackage::prepareUpdatePackage()
{
    std::lock_guard lock(*updateMutex);
    // A pending update keeps its edits; a package marked ready without one gets a fresh copy.
    if (!updatePackage) {
        updatePackage = createSharedPtr();
        updatePackage->cloneFrom(this);
    } else if (!updatePackageReady) {
        // Edits not yet marked ready are overwritten here: set vel_target to 5, call prepare again
        // without marking, and it is back at the running value.
        updatePackage->cloneFrom(this);
    }
    return updatePackage.get();
}

void DeviceCommandPackage::markUpdatePackageReady()
{
    std::lock_guard lock(*updateMutex);
    if (updatePackage) {
        if (!handedOverPackage)
            handedOverPackage = createSharedPtr();
        // Marking twice before a pass overwrites the first copy, so only the latest update is
        // applied.
        handedOverPackage->cloneFrom(updatePackage.get());
    }
    updatePackageReady = true;
}

void DeviceCommandPackage::applyPendingUpdatePackage()
{
    std::lock_guard lock(*updateMutex);
    if (!updatePackageReady)
        return;
    // Cleared before the check, so an invalid update is dropped with one warning instead of being
    // tried again at every pass.
    updatePackageReady = false;
    // Marked ready without a prepared update package: there is nothing to apply.
    if (!handedOverPackage)
        return;
    const std::string reason = handedOverPackage->invalidParameters();
    if (reason.empty())
        cloneFrom(handedOverPackage.get());
    else
        defaultLogger()->warn("Update of {} not applied: {}", alias.empty() ? className() : alias, reason);
}

void DeviceCommandPackage::releaseAppliedUpdate()
{
    std::lock_guard lock(*updateMutex);
    if (!updatePackageReady)
        handedOverPackage.reset();
}

// Reads the caller's editable package rather than the handed-over copy, and leaves the ready flag
// as it is.
void DeviceCommandPackage::copyFromUpdatePackage()
{
    // Marked ready without a prepared update package: there is nothing to apply.
    if (updatePackage)
        cloneFrom(updatePackage.get());
}

std::string MovementCommandPackage::className() { return staticClassName(); }
std::string MovementCommandPackage::staticClassName() { return "MovementCommandPackage"; }

// Must create the class of record the command really fills: stateSnapshot copies into a record
// made here, and only fields both records have are carried over.
std::shared_ptr<CommandStateInfo> MovementCommandPackage::createCommandStateInfo()
{
    return std::make_shared<MovementStateInfo>();
}

// Without this override the update package would be a plain DeviceCommandPackage, and cloning
// through it would lose the targets and carry only the continuous flag.
std::shared_ptr<DeviceCommandPackage> MovementCommandPackage::createSharedPtr()
{
    return std::make_shared<MovementCommandPackage>();
}

void MovementCommandPackage::visitFields(FieldVisitor& v)
{
    // Leaving out the base call would drop the continuous flag from cloning.
    DeviceCommandPackage::visitFields(v);
    // The order in which they are exchanged with the network.
    v.field("acc_target", acc_target);
    v.field("disp_absolute", disp_absolute);
    v.field("disp_target", disp_target);
    v.field("vel_target", vel_target);
    v.field("trackDisp", trackDisp);
    v.field("trackVel", trackVel);
    v.field("trackAcc", trackAcc);
    v.field("units", units);
}

std::string TimeDelayDeviceCommand::className() { return staticClassName(); }
std::string TimeDelayDeviceCommand::staticClassName() { return "TimeDelayDeviceCommand"; }

void TimeDelayDeviceCommand::visitFields(FieldVisitor& v)
{
    DeviceCommandPackage::visitFields(v);
    v.field("time_s", time_s, Field_NotServed | Field_NotCloned);
}

// Replaces the base check instead of extending it, since that one would refuse infinity. Any
// floating-point parameter added to this class needs its own test here.
std::string TimeDelayDeviceCommand::invalidParameters()
{
    return std::isnan(time_s) ? std::string("time_s is not a number") : std::string();
}

// Copying a package copies these pointers, which is how copies meet; two packages constructed
// separately get separate rendezvous and never release each other.
SynchronizeDeviceCommand::SynchronizeDeviceCommand()
    : synchronizationNotification(std::make_shared<std::condition_variable>())
    , synchronizationMutex(std::make_shared<std::mutex>())
    , rendezvous(std::make_shared<SynchronizeRendezvous>())
{
}

std::string SynchronizeDeviceCommand::className() { return staticClassName(); }
std::string SynchronizeDeviceCommand::staticClassName() { return "SynchronizeDeviceCommand"; }

void SynchronizeDeviceCommand::visitFields(FieldVisitor& v)
{
    DeviceCommandPackage::visitFields(v);
    v.field("numDevices", numDevices, Field_NotServed | Field_NotCloned);
}

std::string MonitorCommandPackage::className() { return staticClassName(); }
std::string MonitorCommandPackage::staticClassName() { return "MonitorCommandPackage"; }

std::shared_ptr<DeviceCommandPackage> MonitorCommandPackage::createSharedPtr()
{
    return std::make_shared<MonitorCommandPackage>();
}

Vector3D::Vector3D() = default;
Vector3D::Vector3D(float x, float y, float z) : x(x), y(y), z(z) {}
// Negative zero counts as zero, and a NaN component makes the result false.
bool Vector3D::IsZero() { return x == 0 && y == 0 && z == 0; }

MovementStateInfo* As_MovementStateInfo(CommandStateInfo* obj) { return dynamic_cast<MovementStateInfo*>(obj); }

MovementCommandPackage* As_MovementCommandPackage(DeviceCommandPackage* obj)
{
    return dynamic_cast<MovementCommandPackage*>(obj);
}

} // namespace Kelvara
