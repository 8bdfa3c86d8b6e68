// The DUZUD rig: places a chart relative to a camera with the lifting column (height, y) and one
// Zaber linear stage at device address 1 (distance, z). Calibrated once on the console against a
// range finder; the result (chartDisplacement_Ref and liftingCol_refPos) may be saved by the
// caller and set again after initialize to skip calibrating. Millimetres; the column in counts.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API/CommandPackages.h"
#include "QV_API_Hardware/Composite_Control/CompositeFrameBase.h"

namespace QV_API_EXPORT Kelvara {

class DUZUD_Framing;

#ifndef SWIG
class DUZUD_FramingInternals : public CompositeFrameBaseInternals {
public:
    std::shared_ptr<LiftingCollumnController> liftingController;
    std::shared_ptr<zaberController> zaberCont;
    std::shared_ptr<ZaberAxisInfo> zaberAxis;
    std::shared_ptr<LiftingCollumnDeviceInfo> liftingDevice;
    std::shared_ptr<ZaberDeviceInfo> zaberDevice;

    // Disconnects the controllers first, so no command of the rig outlives them.
    ~DUZUD_FramingInternals() override;
    virtual void initialize(DUZUD_Framing* rig);
};
#else
class DUZUD_FramingInternals;
#endif

class DUZUD_Framing : public CompositeFrameBase {
public:
    std::string zaberPort;
    std::string liftingColumnPort;
    std::shared_ptr<DUZUD_FramingInternals> internals;
    // Chart displacement at the reference position (set by the calibration).
    Vector3D chartDisplacement_Ref{0, 0, 0};
    // Column reference position in encoder counts (set by the calibration).
    float liftingCol_refPos = 0;
    // Displacement after the last successful go_Chart_YZ.
    Vector3D currentChartDisplacement{0, 0, 0};
    float stageVelocity = 20;
    float stageAcceleration = 25;

    std::string className() override;
    ~DUZUD_Framing() override;
    static std::string staticClassName();

    // Always required first: sets the reference and current displacement to (0, 0, 2020) and the
    // stage's speed and acceleration to 20 and 25, then creates, registers and connects the rig's
    // controllers in `system`. A rig is initialised once: a second call is refused.
    void initialize(ControlSystem* system);
    // Homes the stage and drives the column to its lower end stop, whose count becomes 0.
    void home();
    // Console calibration against a range finder. Stops without changing the reference when a
    // move fails or standard input ends.
    void calibrate();
    // The chart to displacement d (d.x is not used). A non-finite or unreachable target is refused
    // before any axis moves; a move that does not succeed raises and leaves
    // currentChartDisplacement as it was.
    void go_Chart_YZ(Vector3D d);

private:
    void requireConnected(const std::string& what);
};

} // namespace Kelvara
