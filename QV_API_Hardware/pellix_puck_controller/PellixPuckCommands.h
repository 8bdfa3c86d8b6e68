// The Pellix puck's command: set the LED pattern and read the colour sensor into a
// PellixPuckUpdateStateInfo (through a PellixPuckCommandStatus). It runs to completion on the
// caller's thread; `continuous` has no effect on it.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStateInfo.h"
#include "QV_API/CommandStatus.h"

namespace QV_API_EXPORT Kelvara {

enum PellixPuck_LEDPatterns : int {
    PellixPuck_LEDPatterns_Continuous_Red = 16,
    PellixPuck_LEDPatterns_Continuous_Yellow = 17,
    PellixPuck_LEDPatterns_Continuous_Green = 18,
    PellixPuck_LEDPatterns_Continuous_Blue = 19,
    PellixPuck_LEDPatterns_Continuous_Magenta = 20,
    PellixPuck_LEDPatterns_Flashing_Red = 21,
    PellixPuck_LEDPatterns_Flashing_Yellow = 22,
    PellixPuck_LEDPatterns_Flashing_Green = 23,
    PellixPuck_LEDPatterns_Flashing_Blue = 24,
    PellixPuck_LEDPatterns_Flashing_Magenta = 25,
    PellixPuck_LEDPatterns_Spin_Red = 26,
    PellixPuck_LEDPatterns_Spin_Yellow = 27,
    PellixPuck_LEDPatterns_Spin_Green = 28,
    PellixPuck_LEDPatterns_Spin_Blue = 29,
    PellixPuck_LEDPatterns_Spin_Magenta = 30,
    PellixPuck_LEDPatterns_RainbowCycle = 31,
};

#ifndef SWIG
// Pause in milliseconds after each exchange with a puck; 0: none.
inline constexpr int PellixPuck_COM_Delay_MS = 0;
#endif

// The puck's readings, 0 until the command has run. Only the base record's fields are served on
// the network.
class PellixPuckUpdateStateInfo : public CommandStateInfo {
public:
    float sensor_GRXYZ_X = 0; // tristimulus values read from the puck
    float sensor_GRXYZ_Y = 0;
    float sensor_GRXYZ_Z = 0;
    float sensor_x_normalized = 0; // X, Y, Z each divided by X + Y + Z
    float sensor_y_normalized = 0;
    float sensor_z_normalized = 0;
    float sensor_u_prime = 0; // CIE 1976 u' and v'
    float sensor_v_prime = 0;
    float sensor_cct = 0;        // correlated colour temperature read from the puck
    float sensor_lightlevel = 0; // light level read from the puck

    std::string className() override;
    static std::string staticClassName();
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

class PellixPuckCommandStatus : public CommandStatus {
public:
    std::string className() override;
    static std::string staticClassName();
    // The state record, or null when there is none or it is of another type.
    PellixPuckUpdateStateInfo* stateInfo();
};

class PellixPuckCommand_Update : public DeviceCommandPackage {
public:
    PellixPuck_LEDPatterns ledPattern = PellixPuck_LEDPatterns_Continuous_Green;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<CommandStateInfo> createCommandStateInfo() override;
    std::shared_ptr<CommandStatus> createCommandStatus() override;
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
    // A pattern outside 16..31 is refused before anything is written.
    std::string invalidParameters() override;
#ifndef SWIG
    // ledPattern is exchanged with the network as an int but not passed through the update
    // package (the command has no loop to take one).
    void visitFields(FieldVisitor& v) override;
#endif
};

} // namespace Kelvara
