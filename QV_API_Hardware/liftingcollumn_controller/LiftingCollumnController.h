// The lifting column: a motorised vertical column whose motor 1 is driven by a RoboClaw on a
// serial port at 115200 baud, or a simulated column. Movement commands run as a target-tracking
// loop on the device command thread (position or velocity target, stall detection); reading and
// setting the encoder count are one-shot commands. Positions are encoder counts throughout.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API_Hardware/HardwareDeviceController.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnCommands.h"
#include "QV_API_Hardware/liftingcollumn_controller/RoboClaw_ComHandler.h"
#include "QV_API_Hardware/liftingcollumn_controller/SimpleLiftingMotionSim.h"

namespace QV_API_EXPORT Kelvara {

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

#ifndef SWIG
struct LiftingCollumnTracking;
#endif

class LiftingCollumnController : public HardwareDeviceController {
public:
    std::shared_ptr<RoboClaw_ComHandler> roboClawComs; // created by init on a real controller
    std::shared_ptr<SimpleLiftingMotionSim> motionSim;  // created by init on a simulated one

    std::string className() override;
    // Stops the simulation thread, so a controller destroyed without a disconnect leaves none.
    ~LiftingCollumnController() override;
    bool init() override;
    // Stops the simulation and closes the port.
    bool deInit() override;
    bool issueCommand(CommandStatus* status) override;
    static std::string staticClassName();

private:
    // Opens the port and sets up every device (real controller).
    bool connectRoboClaw();
    void closePortQuietly();
    bool StartTrackingCommand(int deviceApiId);
    bool ReadEncoderPosition(int deviceApiId);
    bool SetEncoderPosition(int deviceApiId, int counts);
#ifndef SWIG
    // One pass of a movement command's tracking loop (device command thread).
    PassResult trackingPass(LiftingCollumnDeviceInfo* device, LiftingCollumnTracking& run);
    // Sets the drive level: a signed duty, 0 stops.
    bool drive(LiftingCollumnDeviceInfo* device, float duty);
    // Fails a command whose exchange failed (false, reason kept); a link found gone disconnects the
    // controller too.
    bool refuseOnLink(CommandStatus* status, const std::string& what);
    // The RoboClaw's port is gone: every later exchange would fail as well.
    bool linkGone();
    // The RoboClaw's error word as read now, with the names of its bits.
    std::string errorWordText(LiftingCollumnDeviceInfo* device);
#endif
};

} // namespace Kelvara
