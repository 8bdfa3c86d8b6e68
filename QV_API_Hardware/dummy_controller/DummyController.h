// A controller with no hardware: its devices simulate a mover that closes 1 % of the distance to
// the movement command's target on every pass, reporting progress like a motion driver does.
#pragma once

#include "QV_API/Export.h"

#include <string>

#include "QV_API/DeviceController.h"

namespace QV_API_EXPORT Kelvara {

class CommandStatus;

class DummyDeviceInfo : public DeviceInfo {
public:
    enum MotionState { STATE_IDLE = 0, STATE_MOVING_TO_TARGET_POS = 1 };

    // Pause after every simulation pass, in seconds.
    float updateDelayTime_S = 0;

    std::string className() override;
    ~DummyDeviceInfo() override;
    static std::string staticClassName();

    CommandStatus* addCommand(DeviceCommandPackage* package);

private:
    // Starts the simulation of `status` (caller's thread); the passes run on the command thread.
    bool startMotion(CommandStatus* status);

    MotionState currentState = STATE_IDLE;
    float currentPos = 0;

    friend class DummyController;
};

class DummyController : public DeviceController {
public:
    std::string className() override;
    ~DummyController() override;
    bool init() override;
    // Movement packages run the simulation; anything else goes to the base.
    bool issueCommand(CommandStatus* status) override;
    static std::string staticClassName();

    // Starts the simulation of the device's active command on its command thread.
    bool BeginMotion(int deviceNumber);
};

} // namespace Kelvara
