// Pellix pucks: puck-shaped LED lights with a colour sensor, each on a serial port of its own at
// 115200 baud. Commands are short ASCII texts, each written with a zero byte behind it; replies
// are lines ending in a carriage return. One controller serves any number of pucks; a reading
// (set the LED pattern, read XYZ, CCT and light level) runs to completion on the caller's thread.
//
// Reply timing comes from the settings store, read at each init: "PELLIX_PUCK_FIRST_BYTE_TIMEOUT_MS"
// (default 1000) bounds the wait for a reply's first byte, "PELLIX_PUCK_BYTE_GAP_MS" (default 100)
// the gap between its further bytes. A reply is at most pellixPuckMaxReplyBytes long.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QV_API_Hardware/HardwareDeviceController.h"
#include "QV_API_Hardware/SerialComHandler.h"
#include "QV_API_Hardware/pellix_puck_controller/PellixPuckCommands.h"

namespace QV_API_EXPORT Kelvara {

class PellixPuckDeviceInfo;

#ifndef SWIG
inline constexpr const char* pellixPuckFirstByteSetting = "PELLIX_PUCK_FIRST_BYTE_TIMEOUT_MS";
inline constexpr const char* pellixPuckByteGapSetting = "PELLIX_PUCK_BYTE_GAP_MS";
inline constexpr int pellixPuckFirstByteDefault_MS = 1000;
inline constexpr int pellixPuckByteGapDefault_MS = 100;
inline constexpr size_t pellixPuckMaxReplyBytes = 256;
// The update rates init sends ("SSR n", whole milliseconds): a rate outside fails init.
inline constexpr int pellixPuckMinUpdateRate_MS = 1;
inline constexpr int pellixPuckMaxUpdateRate_MS = 65535;
#endif

// One puck's port. Errors are raised through throwLoggerError on the logger given to the handler
// (the controller's), each naming the command they belong to.
class PellixPuckComHandler : public SerialComHandler {
public:
    // Wait for a reply's first byte, and for each further byte after the previous one.
    uint32_t firstByteTimeout_US = 1000000;
    uint32_t byteGapTimeout_US = 100000;

    std::string className() override;
    static std::string staticClassName();
    // Writes the text, then one zero byte, after dropping whatever waits unread.
    void SendCommandString(std::string command);
    // One reply line without its carriage return.
    std::string readResponse();
    void SetAlarmPattern(PellixPuck_LEDPatterns pattern);
    // Sets the package's pattern and fills the record with the sensor's readings.
    void SendLEDCommand(PellixPuckDeviceInfo* device, PellixPuckCommand_Update* package,
                        PellixPuckUpdateStateInfo* record);

#ifndef SWIG
    LoggerPtr logger;
    // Sends `command` and reads its reply; failures name `command`.
    std::string exchange(const std::string& command);
    // The number at `index` of a reply (commas removed, split at single spaces). The reply must
    // begin with the command's word, and the token must be a finite number as a whole.
    static float replyNumber(const std::string& reply, size_t index, const std::string& command);
    // Fills the derived chromaticity fields from X, Y and Z (single precision); false, with the
    // fields at 0, when they are not computable (darkness: X, Y and Z all 0).
    static bool deriveChromaticity(PellixPuckUpdateStateInfo& record);

private:
    std::string pending; // the command whose reply is awaited, for messages
#endif
};

class PellixPuckDeviceInfo : public DeviceInfo {
public:
    std::string port;          // this puck's serial port
    float updateRateMS = 20;   // sent to the puck at init, 1 to 65535 ms
    std::shared_ptr<PellixPuckComHandler> puckComs; // created by init

    std::string className() override;
    static std::string staticClassName();
    // Adds the package as a command of this device; null when the status is of another type.
    PellixPuckCommandStatus* addCommand(DeviceCommandPackage* package);
};

class PellixPuckController : public HardwareDeviceController {
public:
    std::string className() override;
    static std::string staticClassName();
    ~PellixPuckController() override;
    // Opens every puck's port and runs the start-up exchange; watches every puck's port.
    bool init() override;
    // Closes every puck's port.
    bool deInit() override;
    bool issueCommand(CommandStatus* status) override;

private:
#ifndef SWIG
    void startPuck(PellixPuckDeviceInfo* device, int firstByte_MS, int byteGap_MS);
    void closePorts();
#endif
};

} // namespace Kelvara
