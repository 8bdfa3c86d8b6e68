// Tests a serial link whose transmit and receive lines are joined: a continuous communication
// command writes a counter byte and a fixed text again and again and checks both come back.
#pragma once

#include <memory>
#include <string>

#include "QV_API/DeviceController.h"
#include "QV_API_Hardware/SerialComHandler.h"

namespace Kelvara {

class CommandStatus;

class LoopBackComDeviceInfo : public DeviceInfo {
public:
    std::string className() override;
    static std::string staticClassName();
    CommandStatus* addCommand(DeviceCommandPackage* package);
};

// Opens `port` (the base class's field) at 115200 baud in init and keeps it open from then on.
class LoopBackComController : public DeviceController {
public:
    std::shared_ptr<SerialComHandler> serialCom;

    std::string className() override;
    ~LoopBackComController() override;
    bool init() override;
    // Communication packages run the loop-back test; anything else goes to the base.
    bool issueCommand(CommandStatus* status) override;
    static std::string staticClassName();

    bool beginCommunication(int deviceNumber);

private:
    // Runs on the device command thread.
    void loopBackTest(LoopBackComDeviceInfo* device, CommandStatus* status);
};

} // namespace Kelvara
