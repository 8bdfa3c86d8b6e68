// The motorized KTR test stand: two Zaber linear stages on one port, a Z stage (device address 1)
// that sets the chart's distance from the camera and an X stage (address 2) that moves it
// sideways. Converts between the stand's frames, homes, moves the chart centre in the
// chart-centre-home or camera-centre frame and calibrates the distance on the console, keeping the
// offset in the Z stage's device storage under "calz". Lengths are millimetres.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API/CommandPackages.h"
#include "QV_API_Hardware/Composite_Control/CompositeFrameBase.h"

namespace QV_API_EXPORT Kelvara {

class KTRFraming;

namespace KTR_ECOSYSTEM {
// Zaber axis positions to home-space coordinates: (x, y, -z). Refuses non-finite values.
Vector3D zaber_To_HomeSpace(Vector3D zaber);
// Home-space coordinates to Zaber axis positions: (x, y, -z). Refuses non-finite values.
Vector3D homeSpace_To_Zaber(Vector3D home);
} // namespace KTR_ECOSYSTEM

#ifndef SWIG
class KTRFramingInternals : public CompositeFrameBaseInternals {
public:
    std::shared_ptr<zaberController> zaberCont;
    std::shared_ptr<ZaberAxisInfo> zaberDevice1Axis;
    std::shared_ptr<ZaberAxisInfo> zaberDevice2Axis;
    std::shared_ptr<ZaberDeviceInfo> zaberDevice1;
    std::shared_ptr<ZaberDeviceInfo> zaberDevice2;

    // Disconnects the controller first, so no command of the rig outlives it.
    ~KTRFramingInternals() override;
    virtual void initialize(KTRFraming* rig);
};
#else
class KTRFramingInternals;
#endif

class KTRFraming : public CompositeFrameBase {
public:
    // Serial port of the Zaber chain; set before initialize.
    std::string zaberPort;
    std::shared_ptr<KTRFramingInternals> internals;
    // Chart-centre home position in the camera-centre frame.
    Vector3D ChartCenterHome_CameraCenterFrame{-148.88f, 99.3f, 1120.0f};
    // Subtracted from the chart-centre home position; the calibration sets its z.
    Vector3D calibrationOffset{0, 0, 0};
    // Chart centre relative to the camera centre after the last successful move.
    Vector3D chartCenterFrame_CameraCenterFrame{0, 0, 0};
    float stageVelocity = 20;     // mm/s
    float stageAcceleration = 20; // mm/s²

    std::string className() override;
    ~KTRFraming() override;
    static std::string staticClassName();

    // Creates, registers and connects the rig's controller and devices in `system` and reads the
    // stored calibration; with a null system the rig serves only its conversions. A rig is
    // initialised once: a second call is refused.
    void initialize(ControlSystem* system);

    // Null before initialize (and after initialize(nullptr)).
    zaberController* zaberCont();
    ZaberDeviceInfo* zaberDevice1();
    ZaberDeviceInfo* zaberDevice2();
    ZaberAxisInfo* zaberDevice1Axis();
    ZaberAxisInfo* zaberDevice2Axis();

    Vector3D homeFrame_To_cameraCenterFrame(Vector3D h);
    Vector3D cameraCenterFrame_To_homeFrame(Vector3D v);

    // Moves the chart centre to h (h.y is not used); the X stage to h.x, the Z stage to -h.z.
    // A non-finite or unreachable target is refused before any axis moves; a move that does not
    // succeed raises and leaves chartCenterFrame_CameraCenterFrame as it was.
    void chartCenterFrame_Go_ChartCenterHomeFrame(Vector3D h);
    void chartCenterFrame_Go_CameraCenterFrame(Vector3D v);
    // Z stage to 20 mm, then both stages home.
    void Home();
    // Console calibration against a micrometer; returns the new calibrationOffset and stores its z
    // under "calz". Stops without storing when a move fails or standard input ends.
    Vector3D doCalibrationAndValidation();

private:
    void requireConnected(const std::string& what);
    void updatePosition(float x2, float z1);
};

} // namespace Kelvara
