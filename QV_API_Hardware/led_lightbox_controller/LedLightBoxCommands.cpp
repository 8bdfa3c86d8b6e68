/*
 * Names, creates and lists the fields of the LED lighting packages, with the panel package taking
 * its field list from the box package.
 */
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxCommands.h"

namespace Kelvara {

std::string LedLightBoxCommand_Lighting::className() { return staticClassName(); }
std::string LedLightBoxCommand_Lighting::staticClassName() { return "LedLightBoxCommand_Lighting"; }
std::shared_ptr<DeviceCommandPackage> LedLightBoxCommand_Lighting::createSharedPtr()
{
    // Holds the default values, not a copy of this package's.
    return std::make_shared<LedLightBoxCommand_Lighting>();
}

void LedLightBoxCommand_Lighting::visitFields(FieldVisitor& v)
{
    // The base's fields come first; without this call they would be missing from the visit.
    DeviceCommandPackage::visitFields(v);
    v.field("dimmerIntensityPercent", dimmerIntensityPercent);
    v.field("colorTemperaturePerc", colorTemperaturePerc);
    v.field("highLowSetting", highLowSetting);
    v.field("flickerFrequencyHz", flickerFrequencyHz, Field_NotCloned);
    v.field("flickerDutyCyclePercent", flickerDutyCyclePercent, Field_NotCloned);
}

std::string LedLightPanelCommand_SetLighting::className() { return staticClassName(); }
std::string LedLightPanelCommand_SetLighting::staticClassName() { return "LedLightPanelCommand_SetLighting"; }
std::shared_ptr<DeviceCommandPackage> LedLightPanelCommand_SetLighting::createSharedPtr()
{
    // Overridden so that a panel package does not come back as the box class.
    return std::make_shared<LedLightPanelCommand_SetLighting>();
}

} // namespace Kelvara
