// Command packages of the ULC2 LED controller's channels and the drive modes a channel can be set
// up for. Each package is one setting made once on the device command thread; they use the plain
// CommandStatus and CommandStateInfo.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API/CommandPackages.h"

namespace QV_API_EXPORT Kelvara {

// Fixed underlying types: a binding may store any int, and reading it back must stay defined.
enum ExoLightDriveMode : int { ExoLightDriveMode_DC = 0, ExoLightDriveMode_Strobe = 1, ExoLightDriveMode_Voltage = 2 };
enum ExoLightTriggerType : int { TriggerType_Internal = 0, TriggerType_External = 1 };

class ExoLightCommand_SetLighting : public DeviceCommandPackage {
public:
    // Not read by the controller: the output switch is written by init from the device.
    bool outputEnabled = true;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

class ExoLightCommand_SetDCLighting : public ExoLightCommand_SetLighting {
public:
    // Fraction of the range from 20 mA to the device's maxMilliAmpsDCMode.
    float intensityPercent = 0;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

class ExoLightCommand_SetStrobeLighting : public ExoLightCommand_SetLighting {
public:
    int strobeCurrentMilliAmps = 100;
    int strobePulseWidthMicroSec = 6;
    int strobeTriggerPeriodMicroSec = 1000;
    int strobeTriggerDelayMicroSec = 6;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

class ExoLightCommand_SetVoltageLighting : public ExoLightCommand_SetLighting {
public:
    // Output voltage in volts.
    int voltage = 3;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

} // namespace Kelvara
