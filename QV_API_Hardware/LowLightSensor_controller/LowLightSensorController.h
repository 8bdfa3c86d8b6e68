// The low-light sensor: an illuminance sensor on a serial port at 115200 baud, or a simulated one.
// A controller carries exactly one sensor. Requests are seven bytes starting with "HPB"; replies
// a six-byte header starting with "HPB", then the command's payload.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <memory>
#include <string>

#include "QV_API_Hardware/HardwareDeviceController.h"
#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorCommands.h"
#include "QV_API_Hardware/SerialComHandler.h"

namespace QV_API_EXPORT Kelvara {

class LowLightSensorComHandler : public SerialComHandler {
public:
    std::string className() override;
    static std::string staticClassName();
};

// Writes the three header bytes of a request.
void sendReadHeader(LowLightSensorComHandler* com);
// Reads a reply's six-byte header within a second; a timeout or a header not starting with "HPB"
// raises. True otherwise.
bool readResponseHeader(LowLightSensorComHandler* com);

class LowLightSensorDeviceInfo : public DeviceInfo {
public:
    std::string className() override;
    static std::string staticClassName();
    // Adds the package as a command of this device; null when the status is of another type.
    LowLightSensorCommandStatus* addCommand(DeviceCommandPackage* package);
};

class LowLightSensorController : public HardwareDeviceController {
public:
    // Created by init on a controller that is not simulated.
    std::shared_ptr<LowLightSensorComHandler> hopoComs;

    std::string className() override;
    static std::string staticClassName();
    // Ends the reading threads while the controller is whole.
    ~LowLightSensorController() override;
    // Opens the port, reads the model and serial number and starts the port watchdog.
    bool init() override;
    // Closes the port.
    bool deInit() override;
    bool issueCommand(CommandStatus* status) override;

#ifndef SWIG
private:
    // A text read (model or serial number): its 11 bytes up to the first zero.
    std::string readText(uint8_t code);
    // One illuminance reading, the request repeated once after a bad or short reply.
    float readLux();
    // One reading into `state`; any finite value is a reading (a negative one is warned about once
    // per command, through `negativeWarned`). A failed exchange fails `status` with its error.
    PassResult readingPass(CommandStatus* status, DeviceCommandPackage* package, LowLightSensorUpdateStateInfo* state,
                           bool& negativeWarned);
    bool linkGone();
    void closePortQuietly();
#endif
};

} // namespace Kelvara
