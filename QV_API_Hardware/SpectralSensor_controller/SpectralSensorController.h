// The spectral sensor: a spectral illuminance and colour sensor on a serial port at 115200 baud,
// or a simulated one. A controller carries exactly one sensor. Each command sets the integration
// time, starts one sample, polls until it is ready and reads the measurement record into the
// command's state record.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>
#include <vector>

#include "QV_API_Hardware/HardwareDeviceController.h"
#include "QV_API_Hardware/SerialComHandler.h"
#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorCommands.h"

namespace QV_API_EXPORT Kelvara {

// The sensor's serial link; the controller drives the protocol through the inherited reads and writes.
class SpectralSensorComHandler : public SerialComHandler {
public:
    std::string className() override;
    static std::string staticClassName();
};

class SpectralSensorDeviceInfo : public DeviceInfo {
public:
    std::string className() override;
    static std::string staticClassName();
    // Adds the package as a command of this device; null when the status is of another type.
    SpectralSensorCommandStatus* addCommand(DeviceCommandPackage* package);
};

class SpectralSensorController : public HardwareDeviceController {
public:
    // Created by init on a controller that is not simulated.
    std::shared_ptr<SpectralSensorComHandler> hopoComs;

    std::string className() override;
    static std::string staticClassName();
    // Ends the measurement threads while the controller is whole.
    ~SpectralSensorController() override;
    // Opens the port, checks that the sensor answers and starts the port watchdog.
    bool init() override;
    // Closes the port.
    bool deInit() override;
    bool issueCommand(CommandStatus* status) override;

#ifndef SWIG
private:
    // The one pass of a measurement (device command thread).
    PassResult measure(CommandStatus* status, SpectralSensorCommand_Update* package,
                       SpectralSensorUpdateStateInfo* state);
    void exchange(SpectralSensorCommand_Update* package, SpectralSensor_SpecDataInfo& record, CommandStatus* status,
                  bool& stopped);
    // Sends a command and reads its acknowledgement: true when the second byte repeats the command code.
    bool acknowledged(std::vector<uint8_t> bytes);
    // Sends a command; a wrong acknowledgement is the error `failure`.
    void command(std::vector<uint8_t> bytes, const char* failure);
    // The two bytes that are not kept, then the record into `bytes`; false when a block times out
    // (unless that throws).
    bool readRecord(std::vector<uint8_t>& bytes, bool throwOnTimeout);
    // Reads until a second passes without a byte; false when the sensor never falls silent.
    bool drain();
    void closePortQuietly();
#endif
};

} // namespace Kelvara
