/*
 * Ties the low-light sensor's command to its own state record and status types. The command's
 * factory methods create both, the controller writes each reading into the record's lx, and
 * callers read it back through the status's typed stateInfo.
 */
#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorCommands.h"

namespace Kelvara {

std::string LowLightSensorUpdateStateInfo::className() { return staticClassName(); }
std::string LowLightSensorUpdateStateInfo::staticClassName() { return "LowLightSensorUpdateStateInfo"; }
void LowLightSensorUpdateStateInfo::visitFields(FieldVisitor& v)
{
    CommandStateInfo::visitFields(v);
    // Added after the base fields and marked as not served.
    v.field("lx", lx, Field_NotServed);
}

std::string LowLightSensorCommandStatus::className() { return staticClassName(); }
std::string LowLightSensorCommandStatus::staticClassName() { return "LowLightSensorCommandStatus"; }
LowLightSensorUpdateStateInfo* LowLightSensorCommandStatus::stateInfo()
{
    return dynamic_cast<LowLightSensorUpdateStateInfo*>(CommandStatus::stateInfo());
}

std::string LowLightSensorCommand_Update::className() { return staticClassName(); }
std::string LowLightSensorCommand_Update::staticClassName() { return "LowLightSensorCommand_Update"; }
std::shared_ptr<CommandStateInfo> LowLightSensorCommand_Update::createCommandStateInfo()
{
    // The controller refuses a reading whose state record is not of this type.
    return std::make_shared<LowLightSensorUpdateStateInfo>();
}
std::shared_ptr<CommandStatus> LowLightSensorCommand_Update::createCommandStatus()
{
    // The device's addCommand casts to this type and would return null for a plain CommandStatus.
    return std::make_shared<LowLightSensorCommandStatus>();
}
std::shared_ptr<DeviceCommandPackage> LowLightSensorCommand_Update::createSharedPtr()
{
    // A fresh package with default settings; this one's continuous flag is not carried over.
    return std::make_shared<LowLightSensorCommand_Update>();
}
void LowLightSensorCommand_Update::syncFromNetwork(CommandStatus*) {}

} // namespace Kelvara
