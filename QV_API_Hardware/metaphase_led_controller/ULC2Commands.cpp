/*
 * Gives the lighting packages their class names, lets a package make a new one of its own type,
 * and lists its fields to a visitor. The virtual className forwards to the static name, so code
 * holding a base pointer, such as the controller's error messages, gets the name of the actual
 * type. Field visits run from the base class outwards, because a package calls its parent's
 * visitFields before naming its own fields.
 */
#include "QV_API_Hardware/metaphase_led_controller/ULC2Commands.h"

#include "QV_API/FieldDescription.h"

namespace Kelvara {

std::string ExoLightCommand_SetLighting::className() { return staticClassName(); }
std::string ExoLightCommand_SetLighting::staticClassName() { return "ExoLightCommand_SetLighting"; }
std::shared_ptr<DeviceCommandPackage> ExoLightCommand_SetLighting::createSharedPtr()
{
    // The new package holds the default field values; nothing is copied from the object it is
    // called on.
    return std::make_shared<ExoLightCommand_SetLighting>();
}
void ExoLightCommand_SetLighting::visitFields(FieldVisitor& v)
{
    DeviceCommandPackage::visitFields(v);
    v.field("outputEnabled", outputEnabled, Field_NotServed);
}

std::string ExoLightCommand_SetDCLighting::className() { return staticClassName(); }
std::string ExoLightCommand_SetDCLighting::staticClassName() { return "ExoLightCommand_SetDCLighting"; }
std::shared_ptr<DeviceCommandPackage> ExoLightCommand_SetDCLighting::createSharedPtr()
{
    return std::make_shared<ExoLightCommand_SetDCLighting>();
}
void ExoLightCommand_SetDCLighting::visitFields(FieldVisitor& v)
{
    // Going through the parent puts the DeviceCommandPackage fields first, then outputEnabled,
    // then intensityPercent.
    ExoLightCommand_SetLighting::visitFields(v);
    v.field("intensityPercent", intensityPercent);
}

std::string ExoLightCommand_SetStrobeLighting::className() { return staticClassName(); }
std::string ExoLightCommand_SetStrobeLighting::staticClassName() { return "ExoLightCommand_SetStrobeLighting"; }
std::shared_ptr<DeviceCommandPackage> ExoLightCommand_SetStrobeLighting::createSharedPtr()
{
    return std::make_shared<ExoLightCommand_SetStrobeLighting>();
}
void ExoLightCommand_SetStrobeLighting::visitFields(FieldVisitor& v)
{
    ExoLightCommand_SetLighting::visitFields(v);
    // The quoted names are what the visitor receives, so renaming a member does not rename its
    // field.
    v.field("strobeCurrentMilliAmps", strobeCurrentMilliAmps);
    v.field("strobePulseWidthMicroSec", strobePulseWidthMicroSec);
    v.field("strobeTriggerPeriodMicroSec", strobeTriggerPeriodMicroSec);
    v.field("strobeTriggerDelayMicroSec", strobeTriggerDelayMicroSec);
}

std::string ExoLightCommand_SetVoltageLighting::className() { return staticClassName(); }
std::string ExoLightCommand_SetVoltageLighting::staticClassName() { return "ExoLightCommand_SetVoltageLighting"; }
std::shared_ptr<DeviceCommandPackage> ExoLightCommand_SetVoltageLighting::createSharedPtr()
{
    return std::make_shared<ExoLightCommand_SetVoltageLighting>();
}
void ExoLightCommand_SetVoltageLighting::visitFields(FieldVisitor& v)
{
    ExoLightCommand_SetLighting::visitFields(v);
    v.field("voltage", voltage);
}

} // namespace Kelvara
