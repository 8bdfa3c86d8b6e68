// The PZW rig (deprecated, offered to the bindings): a camera mount raised by the lifting column
// (y), moved along z by a Zaber linear stage (device address 1) and turned about the vertical axis
// by a Zaber rotary stage (address 2). Positions are kept in a mechanical-origin frame, with a
// home frame and a chart-centre frame offset from it. Millimetres and degrees.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API/CommandPackages.h"
#include "QV_API_Hardware/Composite_Control/CompositeFrameBase.h"

namespace QV_API_EXPORT Kelvara {

class PZWFraming;

#ifndef SWIG
class PZWFramingInternals : public CompositeFrameBaseInternals {
public:
    std::shared_ptr<LiftingCollumnController> liftingController;
    std::shared_ptr<zaberController> zaberCont;
    std::shared_ptr<ZaberAxisInfo> zaberLinearAxis;
    std::shared_ptr<ZaberAxisInfo> zaberRotaryAxis;
    std::shared_ptr<LiftingCollumnDeviceInfo> liftingDevice;
    std::shared_ptr<ZaberDeviceInfo> zaberLinearDevice;
    std::shared_ptr<ZaberDeviceInfo> zaberRotaryDevice;

    // Disconnects the controllers first, so no command of the rig outlives them.
    ~PZWFramingInternals() override;
    virtual void initialize(PZWFraming* rig);
};
#else
class PZWFramingInternals;
#endif

class PZWFraming : public CompositeFrameBase {
public:
    // Chart centre relative to the mechanical origin ("Vector B").
    Vector3D chartCenter__MechanicalOriginFrame{0, 1157.1f, 491};
    // Home position of the table relative to the mechanical origin ("Vector A").
    Vector3D home__MechanicalOriginFrame{0, 904.8f, 1978};
    Vector3D camera_MountBaseFrame{0, 24.1f, -152.4f};
    // Mount position and rotation (degrees) after the last successful move.
    Vector3D mountBase_MechanicalOriginFrame{0, 0, 0};
    float mountBase_Omega_MechanicalOriginFrame = 0;
    // Camera position after the last successful move.
    Vector3D camera_MechanicalOriginFrame{0, 0, 0};
    // Not updated by any operation.
    Vector3D camera_ChartCenterFrame{0, 0, 0};
    std::string zaberPort;
    std::string liftingColumnPort;
    std::shared_ptr<PZWFramingInternals> internals;

    std::string className() override;
    ~PZWFraming() override;
    static std::string staticClassName();

    // Creates, registers and connects the rig's two controllers in `system` (required). A rig is
    // initialised once: a second call is refused.
    void initialize(ControlSystem* system);

    Vector3D targetMountHomeFrame_To_MechanicaOriginFrame(Vector3D h);
    Vector3D mechanicalOriginFrame_To_HomeFrame(Vector3D m);
    Vector3D chartCenterFrame_To_MechanicalOriginFrame(Vector3D q);
    // Rotation about the vertical axis by the mount's omega, then translation by its position.
    Vector3D mountBaseFrame_To_MechanicalOriginFrame(Vector3D v);

    // The column to -h.y, the linear stage to -h.z, the rotary stage to omega (h.x is not used).
    // A non-finite or unreachable target is refused before any axis moves; a move that does not
    // succeed raises and leaves the recorded positions as they were.
    void mountBase_Go_HomeFrame(const Vector3D& h, float omega);
    void mountBase_Go_MechanicalOriginFrame(const Vector3D& m, float omega);
    void mountBase_Go_ChartCenterFrame(const Vector3D& q, float omega);
    // The column drives up to its end stop (its encoder set to 0 before and after), both stages home.
    void mountBase_GoTo_Home();

private:
    void requireConnected(const std::string& what);
};

} // namespace Kelvara
