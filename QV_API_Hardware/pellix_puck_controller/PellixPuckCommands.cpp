/*
 * Defines the puck's reading command together with the status and state record that belong to it.
 * The package creates both: the record receives the sensor values, and the status gives typed
 * access to it. invalidParameters judges the LED pattern before the base class judges the rest.
 */
#include "QV_API_Hardware/pellix_puck_controller/PellixPuckCommands.h"

#include <fmt/format.h>

namespace Kelvara {

std::string PellixPuckUpdateStateInfo::className() { return staticClassName(); }
std::string PellixPuckUpdateStateInfo::staticClassName() { return "PellixPuckUpdateStateInfo"; }
void PellixPuckUpdateStateInfo::visitFields(FieldVisitor& v)
{
    CommandStateInfo::visitFields(v);
    v.field("sensor_GRXYZ_X", sensor_GRXYZ_X, Field_NotServed);
    v.field("sensor_GRXYZ_Y", sensor_GRXYZ_Y, Field_NotServed);
    v.field("sensor_GRXYZ_Z", sensor_GRXYZ_Z, Field_NotServed);
    v.field("sensor_x_normalized", sensor_x_normalized, Field_NotServed);
    v.field("sensor_y_normalized", sensor_y_normalized, Field_NotServed);
    v.field("sensor_z_normalized", sensor_z_normalized, Field_NotServed);
    v.field("sensor_u_prime", sensor_u_prime, Field_NotServed);
    v.field("sensor_v_prime", sensor_v_prime, Field_NotServed);
    v.field("sensor_cct", sensor_cct, Field_NotServed);
    v.field("sensor_lightlevel", sensor_lightlevel, Field_NotServed);
}

std::string PellixPuckCommandStatus::className() { return staticClassName(); }
std::string PellixPuckCommandStatus::staticClassName() { return "PellixPuckCommandStatus"; }
PellixPuckUpdateStateInfo* PellixPuckCommandStatus::stateInfo()
{
    return dynamic_cast<PellixPuckUpdateStateInfo*>(CommandStatus::stateInfo());
}

std::string PellixPuckCommand_Update::className() { return staticClassName(); }
std::string PellixPuckCommand_Update::staticClassName() { return "PellixPuckCommand_Update"; }
std::shared_ptr<CommandStateInfo> PellixPuckCommand_Update::createCommandStateInfo()
{
    // The type made here must stay the one that stateInfo() and the controller's issueCommand cast
    // to; the controller refuses a command whose record is of another type.
    return std::make_shared<PellixPuckUpdateStateInfo>();
}
std::shared_ptr<CommandStatus> PellixPuckCommand_Update::createCommandStatus()
{
    return std::make_shared<PellixPuckCommandStatus>();
}
std::shared_ptr<DeviceCommandPackage> PellixPuckCommand_Update::createSharedPtr()
{
    // A new package with default values, so a pattern chosen here is not carried over and the
    // result starts at green.
    return std::make_shared<PellixPuckCommand_Update>();
}
void PellixPuckCommand_Update::visitFields(FieldVisitor& v)
{
    DeviceCommandPackage::visitFields(v);
    v.field("ledPattern", ledPattern, Field_NotCloned);
}
std::string PellixPuckCommand_Update::invalidParameters()
{
    // The enum can hold any int, so the number itself is tested. The patterns run without gaps, so
    // two bounds are enough: 15 and 32 are refused.
    const int pattern = static_cast<int>(ledPattern);
    if (pattern < PellixPuck_LEDPatterns_Continuous_Red || pattern > PellixPuck_LEDPatterns_RainbowCycle)
        return fmt::format("ledPattern {} is not an LED pattern (16-31)", pattern);
    // Asked last, so a bad pattern is reported ahead of anything the base class finds.
    return DeviceCommandPackage::invalidParameters();
}

} // namespace Kelvara
