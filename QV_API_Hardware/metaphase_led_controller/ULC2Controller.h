// The Metaphase ULC2 LED controller: two LED channels driven over UDP. init writes each channel's
// drive mode, output switch and limits; a command package then sets the DC current, the strobe
// timing or the voltage once, on the device command thread. Every setting is confirmed: a set
// datagram, a confirmation request and the device's echo of the value, up to 3 tries of 1000 ms.
// Exchanges of one controller take turns on its one socket, which is connected to the device so
// that datagrams from other senders never reach it. No simulated mode, no port watchdog.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API_Hardware/HardwareDeviceController.h"
#include "QV_API_Hardware/metaphase_led_controller/ULC2Commands.h"

namespace QV_API_EXPORT Kelvara {

// Limits written by init (milliamps, microseconds, volts).
struct ULC2_DC_Mode {
    int maxMilliAmpsDCMode = 200;
};

struct ULC2_STROBE_Mode {
    int strobeMilliAmpsLimit = 1000;
    int strobePulseWidthMaxLimitMicroSec = 200;
    int strobeTriggerPeriodLimitMicroSec = 1000;
};

struct ULC2_VOLTAGE_Mode {
    int voltagelimitVolts = 3;
};

// One channel of a ULC2.
class ExoLight2DeviceInfo : public DeviceInfo {
public:
    // Channel of the ULC2 the light hangs on, 1 or 2.
    int channel = 1;
    // Written by init.
    ExoLightDriveMode driveMode = ExoLightDriveMode_DC;
    // Stored, not sent.
    bool triggerControlsDC = false;
    // Rising edge (true) or falling edge (false); stored, not sent.
    bool triggerPolarity = false;
    // Stored, not sent.
    ExoLightTriggerType triggerType = TriggerType_Internal;
    // Output switch written by init.
    bool outputEnabled = false;
    ULC2_DC_Mode modeDCSettings;
    ULC2_STROBE_Mode modeStrobeSettings;
    ULC2_VOLTAGE_Mode modeVoltageSettings;

    std::string className() override;
    static std::string staticClassName();
};

#ifndef SWIG
struct ULC2_BoostInternals;
#endif

class ULC2Controller : public HardwareDeviceController {
public:
    // Made by init: the socket and the device's endpoint.
    std::shared_ptr<ULC2_BoostInternals> boostInternals;
    // Address of the device, in dotted form.
    std::string ipAddress = "192.168.1.10";
    // UDP port of the device to which datagrams are sent.
    int localUdpPort = 5000;

    std::string className() override;
    // Ends the devices' commands first: their threads exchange datagrams through this controller.
    ~ULC2Controller() override;
    bool init() override;
    // Closes the socket (the base's part first).
    bool deInit() override;
    bool issueCommand(CommandStatus* status) override;
    static std::string staticClassName();

private:
    void closeSocket();
};

// One confirmed setting on `channel` (1 or 2): up to 3 tries of 1000 ms each. True once the
// device echoed `value`; false when the calling command was stopped first. A channel or value out
// of range, a controller without a socket, or 3 failed tries raise an error on the controller's
// logger.
bool sendCommand(ULC2Controller* controller, int channel, int setCode, int confirmCode, int value);

} // namespace Kelvara
