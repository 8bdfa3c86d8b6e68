// The lighting setting of LED light boxes and panels: a dimmer level, a colour-temperature mix
// and a high-power switch, written once or, with `continuous`, again on every pass of the
// device's command loop while the caller edits the update package. The command reports through a
// plain CommandStateInfo and a plain CommandStatus.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API/CommandPackages.h"

namespace QV_API_EXPORT Kelvara {

class LedLightBoxCommand_Lighting : public DeviceCommandPackage {
public:
    // Dimmer as a fraction 0..1 (despite the name, not a percentage). A box or panel clamps a
    // value outside (below 0 to off, above 1 to full scale); the flickering box refuses it.
    float dimmerIntensityPercent = 0;
    // Colour-temperature mix as a fraction 0..1, clamped like the dimmer.
    float colorTemperaturePerc = 0;
    // High-power mode requested.
    bool highLowSetting = false;
    // Kept and exchanged with the network, but carried by neither the line nor the packet.
    float flickerFrequencyHz = 60;
    float flickerDutyCyclePercent = 0.5f;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    // The flicker fields are served but not passed through the update package.
    void visitFields(FieldVisitor& v) override;
#endif
};

// The same setting for a light panel; whether the panel line layout is used depends on the
// device, not on this class.
class LedLightPanelCommand_SetLighting : public LedLightBoxCommand_Lighting {
public:
    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
};

} // namespace Kelvara
