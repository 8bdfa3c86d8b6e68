/*
 * Converts points between the rig's frames with fixed offsets and drives its column and two stages
 * as one motion. The mechanical-origin and chart-centre moves are converted into a home-frame
 * move, which checks the target, issues a command per axis, waits for them and then records the
 * pose the axes report. The mount-base conversion reads that recorded pose, so its result changes
 * with each successful move. Moves and homing need both controllers connected, so initialize comes
 * first; homing leaves the recorded pose untouched.
 */
#include "QV_API_Hardware/Composite_Control/PZWFraming.h"

#include <spdlog/spdlog.h>

#include <Eigen/Geometry>

#include "QV_API/CommandStateInfo.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/Composite_Control/FramingSupport.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"

namespace Kelvara {

namespace {

// The rig has always used this rounded factor; positions it recorded depend on it.
constexpr float radiansPerDegree = 0.017453f;
// Both limits apply to positioning moves of the linear stage only; the column and rotary packages
// keep their own defaults.
constexpr float linearVelocity = 100;
constexpr float linearAcceleration = 350;
// In encoder counts. The column is expected to stall at its end stop on the way, not to arrive
// here.
constexpr float columnHomingTarget = 100000;

Vector3D plus(const Vector3D& a, const Vector3D& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vector3D minus(const Vector3D& a, const Vector3D& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

} // namespace

PZWFramingInternals::~PZWFramingInternals()
{
    framing::disconnectQuietly({liftingController.get(), zaberCont.get()});
}

void PZWFramingInternals::initialize(PZWFraming* rig)
{
    framing::makeColumn(rig->liftingColumnPort, liftingController, liftingDevice);
    zaberCont = std::make_shared<zaberController>();
    zaberCont->port = rig->zaberPort;
    // Both stages share one controller and port and are told apart by their addresses, 1 and 2.
    framing::makeZaberDevice(1, "Y Axis", zaberLinearDevice, zaberLinearAxis);
    framing::makeZaberDevice(2, "", zaberRotaryDevice, zaberRotaryAxis);
    framing::registerAndConnect(rig->system, liftingController.get(), {liftingDevice.get()});
    framing::registerAndConnect(rig->system, zaberCont.get(), {zaberLinearDevice.get(), zaberRotaryDevice.get()});
}

std::string PZWFraming::className() { return staticClassName(); }
PZWFraming::~PZWFraming() = default;
std::string PZWFraming::staticClassName() { return "PZWFraming"; }

void PZWFraming::initialize(ControlSystem* controlSystem)
{
    framing::initializeOnce(*this, internals, controlSystem, true);
}

Vector3D PZWFraming::targetMountHomeFrame_To_MechanicaOriginFrame(Vector3D h)
{
    framing::requireFinite("PZWFraming::targetMountHomeFrame_To_MechanicaOriginFrame", h);
    // Home-frame {0, 100, -500} becomes {0, 1004.8, 1478} with the default offset.
    return plus(h, home__MechanicalOriginFrame);
}

Vector3D PZWFraming::mechanicalOriginFrame_To_HomeFrame(Vector3D m)
{
    framing::requireFinite("PZWFraming::mechanicalOriginFrame_To_HomeFrame", m);
    return minus(m, home__MechanicalOriginFrame);
}

Vector3D PZWFraming::chartCenterFrame_To_MechanicalOriginFrame(Vector3D q)
{
    framing::requireFinite("PZWFraming::chartCenterFrame_To_MechanicalOriginFrame", q);
    return plus(q, chartCenter__MechanicalOriginFrame);
}

Vector3D PZWFraming::mountBaseFrame_To_MechanicalOriginFrame(Vector3D v)
{
    const std::string what = "PZWFraming::mountBaseFrame_To_MechanicalOriginFrame";
    framing::requireFinite(what, v);
    const Vector3D& t = mountBase_MechanicalOriginFrame;
    // The recorded pose is a public field that callers can overwrite, so it is checked as well as
    // the argument.
    framing::requireFinite(what + " (mount position)", t);
    framing::requireFinite(what + " (mount rotation)", mountBase_Omega_MechanicalOriginFrame);
    // The rightmost factor acts first: the point turns about the mount's own origin and is then
    // shifted. At 90 degrees the default camera offset {0, 24.1, -152.4} turns to about {-152.4,
    // 24.1, 0} before the mount position is added.
    const Eigen::Affine3f transform =
        Eigen::Translation3f(t.x, t.y, t.z) *
        Eigen::AngleAxisf(mountBase_Omega_MechanicalOriginFrame * radiansPerDegree, Eigen::Vector3f::UnitY());
    const Eigen::Vector3f out = transform * Eigen::Vector3f(v.x, v.y, v.z);
    return {out.x(), out.y(), out.z()};
}

void PZWFraming::requireConnected(const std::string& what)
{
    // The null test must come first: before initialize there are no controllers to ask.
    if (!internals || !internals->liftingController->isConnected() || !internals->zaberCont->isConnected())
        throwLoggerError(defaultLogger(), "{}: the rig's column and stages are not connected", what);
}

void PZWFraming::mountBase_Go_HomeFrame(const Vector3D& h, float omega)
{
    const std::string what = "PZWFraming move";
    framing::requireFinite(what, h);
    framing::requireFinite(what + " omega", omega);
    requireConnected(what);
    const float countsPerMM = internals->liftingDevice->countsPerMM;
    // Both stages are checked before any command is issued, so a bad rotary angle cannot leave the
    // linear stage already moving.
    framing::requireReach(what + " (linear stage)", -h.z, *internals->zaberLinearAxis);
    framing::requireReach(what + " (rotary stage)", omega, *internals->zaberRotaryAxis);

    auto column = internals->keep(std::make_shared<LiftingCollumnCommandMovementPackage>());
    // The column takes encoder counts and runs against the home frame's y: at 100 counts per mm,
    // h.y = 250 gives -25000.
    column->disp_target = -h.y * countsPerMM;
    column->expectStall = true;
    // A finite h.y can still overflow once multiplied by countsPerMM.
    framing::requireFinite(what + " (column counts)", column->disp_target);
    auto linear = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    linear->disp_target = -h.z;
    linear->vel_target = linearVelocity;
    linear->acc_target = linearAcceleration;
    auto rotary = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    rotary->disp_target = omega;
    rotary->units = MovementCommandPackage::Units_Degrees;

    // All three commands are issued before any wait, so the axes move together.
    CommandStatus* c = internals->liftingDevice->addCommand(column.get());
    CommandStatus* l = internals->zaberLinearDevice->addCommand(linear.get());
    CommandStatus* r = internals->zaberRotaryDevice->addCommand(rotary.get());
    framing::RigMotion motion(what);
    motion.start("the column", c);
    motion.start("the linear stage", l);
    motion.start("the rotary stage", r);
    motion.await();

    // The pose comes from the reported positions, not the targets, so a column that stalls short
    // is recorded where it stands.
    const float columnPos = As_MovementStateInfo(c->stateInfo())->currentPos;
    const float linearPos = As_MovementStateInfo(l->stateInfo())->currentPos;
    // Undoes the sign and scale of the targets: -25000 counts at 100 per mm is y = 250 again,
    // stored as 1154.8 with the default offset. The rig has no x axis, so x stays at the home
    // offset.
    mountBase_MechanicalOriginFrame =
        targetMountHomeFrame_To_MechanicaOriginFrame({0, -columnPos / countsPerMM, -linearPos});
    mountBase_Omega_MechanicalOriginFrame = As_MovementStateInfo(r->stateInfo())->currentPos;
    // Must come last, because the conversion reads the position and rotation just stored.
    camera_MechanicalOriginFrame = mountBaseFrame_To_MechanicalOriginFrame(camera_MountBaseFrame);
}

void PZWFraming::mountBase_Go_MechanicalOriginFrame(const Vector3D& m, float omega)
{
    mountBase_Go_HomeFrame(mechanicalOriginFrame_To_HomeFrame(m), omega);
}

void PZWFraming::mountBase_Go_ChartCenterFrame(const Vector3D& q, float omega)
{
    // With the default offsets, q = {0, 0, 1000} is {0, 1157.1, 1491} from the mechanical origin
    // and {0, 252.3, -487} from home, which sends the linear stage to 487. Omega passes through
    // unchanged.
    mountBase_Go_HomeFrame(mechanicalOriginFrame_To_HomeFrame(chartCenterFrame_To_MechanicalOriginFrame(q)), omega);
}

void PZWFraming::mountBase_GoTo_Home()
{
    const std::string what = "PZWFraming home";
    requireConnected(what);
    // Zeroing first makes the homing target relative to where the column stands now, whatever its
    // encoder read before.
    framing::setColumnEncoder(what, *internals, *internals->liftingDevice, 0);
    auto column = internals->keep(std::make_shared<LiftingCollumnCommandMovementPackage>());
    column->disp_target = columnHomingTarget;
    column->expectStall = true;
    auto linear = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    linear->doNativeHome = true;
    auto rotary = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    rotary->doNativeHome = true;
    rotary->units = MovementCommandPackage::Units_Degrees;

    CommandStatus* c = internals->liftingDevice->addCommand(column.get());
    framing::RigMotion motion(what);
    motion.start("the column", c);
    motion.start("the linear stage", internals->zaberLinearDevice->addCommand(linear.get()));
    motion.start("the rotary stage", internals->zaberRotaryDevice->addCommand(rotary.get()));
    // Waits for the column alone, so its encoder can be zeroed while the stages may still be
    // homing.
    motion.await(c);
    // The column's new zero is its end stop, set only when it got there.
    framing::setColumnEncoder(what, *internals, *internals->liftingDevice, 0);
    // Waits for the rest of the motion, so the call does not return with a stage still homing.
    motion.await();
}

} // namespace Kelvara
