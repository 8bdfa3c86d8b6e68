#include "QV_API/CommandPackages.h"

#include "QV_API/CommandStatus.h"
#include "QV_API/NetworkTopicManager.h"

namespace Kelvara {

ApiCommandPackage::ApiCommandPackage() = default;
ApiCommandPackage::~ApiCommandPackage() = default;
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

void DeviceCommandPackage::cloneFrom(DeviceCommandPackage* other)
{
    if (other)
        continuous = other->continuous;
}

void DeviceCommandPackage::syncFromNetwork(CommandStatus*) {}
std::string DeviceCommandPackage::invalidParameters() { return {}; }
void DeviceCommandPackage::copyFromStateInfo(CommandStateInfo*) {}

DeviceCommandPackage* DeviceCommandPackage::prepareUpdatePackage()
{
    std::lock_guard lock(*updateMutex);
    // A pending update keeps its edits; a package marked ready without one gets a fresh copy.
    if (!updatePackage) {
        updatePackage = createSharedPtr();
        updatePackage->cloneFrom(this);
    } else if (!updatePackageReady) {
        updatePackage->cloneFrom(this);
    }
    return updatePackage.get();
}

void DeviceCommandPackage::markUpdatePackageReady()
{
    std::lock_guard lock(*updateMutex);
    updatePackageReady = true;
}

void DeviceCommandPackage::applyPendingUpdatePackage()
{
    std::lock_guard lock(*updateMutex);
    if (!updatePackageReady)
        return;
    copyFromUpdatePackage();
    updatePackageReady = false;
}

void DeviceCommandPackage::copyFromUpdatePackage()
{
    // Marked ready without a prepared update package: there is nothing to apply.
    if (updatePackage)
        cloneFrom(updatePackage.get());
}

std::string MovementCommandPackage::className() { return staticClassName(); }
std::string MovementCommandPackage::staticClassName() { return "MovementCommandPackage"; }

std::shared_ptr<CommandStateInfo> MovementCommandPackage::createCommandStateInfo()
{
    return std::make_shared<MovementStateInfo>();
}

std::shared_ptr<DeviceCommandPackage> MovementCommandPackage::createSharedPtr()
{
    return std::make_shared<MovementCommandPackage>();
}

void MovementCommandPackage::cloneFrom(DeviceCommandPackage* other)
{
    DeviceCommandPackage::cloneFrom(other);
    auto* movement = dynamic_cast<MovementCommandPackage*>(other);
    if (!movement)
        return;
    acc_target = movement->acc_target;
    disp_absolute = movement->disp_absolute;
    disp_target = movement->disp_target;
    vel_target = movement->vel_target;
    trackDisp = movement->trackDisp;
    trackVel = movement->trackVel;
    trackAcc = movement->trackAcc;
    units = movement->units;
}

void MovementCommandPackage::syncFromNetwork(CommandStatus* status)
{
    const std::string name = className();
    syncNetParam(&acc_target, "acc_target", status, name);
    syncNetParam(&disp_absolute, "disp_absolute", status, name);
    syncNetParam(&disp_target, "disp_target", status, name);
    syncNetParam(&vel_target, "vel_target", status, name);
    syncNetParam(&trackDisp, "trackDisp", status, name);
    syncNetParam(&trackVel, "trackVel", status, name);
    syncNetParam(&trackAcc, "trackAcc", status, name);
    int unitsValue = units;
    syncNetParam(&unitsValue, "units", status, name);
    // Written only on a change: callers may read the running package meanwhile.
    if (unitsValue != units)
        units = static_cast<Units>(unitsValue);
}

std::string TimeDelayDeviceCommand::className() { return staticClassName(); }
std::string TimeDelayDeviceCommand::staticClassName() { return "TimeDelayDeviceCommand"; }

SynchronizeDeviceCommand::SynchronizeDeviceCommand()
    : synchronizationNotification(std::make_shared<std::condition_variable>())
    , synchronizationMutex(std::make_shared<std::mutex>())
    , rendezvous(std::make_shared<SynchronizeRendezvous>())
{
}

std::string SynchronizeDeviceCommand::className() { return staticClassName(); }
std::string SynchronizeDeviceCommand::staticClassName() { return "SynchronizeDeviceCommand"; }

std::string MonitorCommandPackage::className() { return staticClassName(); }
std::string MonitorCommandPackage::staticClassName() { return "MonitorCommandPackage"; }

std::shared_ptr<DeviceCommandPackage> MonitorCommandPackage::createSharedPtr()
{
    return std::make_shared<MonitorCommandPackage>();
}

Vector3D::Vector3D() = default;
Vector3D::Vector3D(float x, float y, float z) : x(x), y(y), z(z) {}
bool Vector3D::IsZero() { return x == 0 && y == 0 && z == 0; }

MovementStateInfo* As_MovementStateInfo(CommandStateInfo* obj) { return dynamic_cast<MovementStateInfo*>(obj); }

MovementCommandPackage* As_MovementCommandPackage(DeviceCommandPackage* obj)
{
    return dynamic_cast<MovementCommandPackage*>(obj);
}

} // namespace Kelvara
