// Tests a serial link whose transmit and receive lines are joined: a continuous communication
// command writes a counter byte and a fixed text again and again and checks both come back.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API/DeviceController.h"
#include "QV_API_Hardware/SerialComHandler.h"

namespace QV_API_EXPORT Kelvara {

class CommandStatus;

class LoopBackComDeviceInfo : public DeviceInfo {
public:
    std::string className() override;
    static std::string staticClassName();
    CommandStatus* addCommand(DeviceCommandPackage* package);
};

// Opens `port` (the base class's field) at 115200 baud in init and keeps it open until deInit.
class LoopBackComController : public DeviceController {
public:
    std::shared_ptr<SerialComHandler> serialCom;

    std::string className() override;
    ~LoopBackComController() override;
    bool init() override;
    // Closes the port, so a disconnected controller holds no descriptor and can be initialised again.
    bool deInit() override;
    // Communication packages run the loop-back test; anything else goes to the base.
    bool issueCommand(CommandStatus* status) override;
    static std::string staticClassName();

    bool beginCommunication(int deviceNumber);

private:
#ifndef SWIG
    // One pass of the loop-back test (device command thread): the counter byte and the text.
    PassResult loopBackPass(LoopBackComDeviceInfo* device, CommandStatus* status, uint8_t& counter);
#endif
};

} // namespace Kelvara
