// The lifting column: a motorised vertical column whose motor 1 is driven by a RoboClaw on a
// serial port at 115200 baud, or a simulated column. Movement commands run as a target-tracking
// loop on the device command thread (position or velocity target, stall detection); reading and
// setting the encoder count are one-shot commands. Positions are encoder counts throughout.
#pragma once

#include <memory>
#include <string>

#ifndef SWIG
#endif

#include "QV_API_Hardware/HardwareDeviceController.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnCommands.h"
#include "QV_API_Hardware/liftingcollumn_controller/RoboClaw_ComHandler.h"
#include "QV_API_Hardware/liftingcollumn_controller/SimpleLiftingMotionSim.h"

namespace Kelvara {

class LiftingCollumnDeviceInfo : public DeviceInfo {
public:
    enum MotionState { STATE_IDLE = 0, STATE_MOVING_TO_TARGET_POS = 1 };

    int roboClawAddress = 128; // packet-serial address (sent as one byte)
    int QPSS = 1000;           // speed sent with the velocity PID when tracking starts
    int encoderDeadZone = 5;   // counts: a position target closer than this is reached
    float mm_s_p_duty = 0.0852f; // (millimetres per second) per duty-cycle unit
    int maxDutyCycle = 80;     // largest drive level sent (0 to 100)
    float countsPerMM = 20.389f;

    std::string className() override;
    ~LiftingCollumnDeviceInfo() override;
    static std::string staticClassName();

    // Adds the package as a command of this device; null when the status is of another type.
    LiftingCollumnCommandStatus* addCommand(DeviceCommandPackage* package);
    MotionState motionState() const { return currentState; }

private:
    // Set when tracking first starts; never set back.
    MotionState currentState = STATE_IDLE;
    friend class LiftingCollumnController;
};

// Deprecated alternative offered to the bindings; nothing in the system creates it.
class PheonixMecanoActuator : public LiftingCollumnDeviceInfo {
public:
    PheonixMecanoActuator();
    std::string className() override;
    static std::string staticClassName();
};

class LiftingCollumnController : public HardwareDeviceController {
public:
    std::shared_ptr<RoboClaw_ComHandler> roboClawComs; // created by init on a real controller
    std::shared_ptr<SimpleLiftingMotionSim> motionSim;  // created by init on a simulated one

    std::string className() override;
    // Joins a disconnection handed over by a tracking thread.
    ~LiftingCollumnController() override;
    bool init() override;
    bool deInit() override;
    bool issueCommand(CommandStatus* status) override;
    void disconnect(bool expected = false) override;
    static std::string staticClassName();

private:
    // Opens the port and sets up every device (real controller).
    bool connectRoboClaw();
    void closePortQuietly();
    bool StartTrackingCommand(int deviceApiId);
    bool ReadEncoderPosition(int deviceApiId);
    bool SetEncoderPosition(int deviceApiId, int counts);
#ifndef SWIG
    // The tracking loop of one movement command (device command thread).
    void trackTarget(LiftingCollumnDeviceInfo* device, CommandStatus* status);
    // Sets the drive level: a signed duty, 0 stops.
    bool drive(LiftingCollumnDeviceInfo* device, float duty);
#endif
};

} // namespace Kelvara
