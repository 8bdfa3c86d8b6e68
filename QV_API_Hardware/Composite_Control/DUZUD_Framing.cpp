/*
 * Places a chart in height and distance by driving a lifting column and a linear stage side by
 * side. Targets are worked out from a stored reference, chartDisplacement_Ref with
 * liftingCol_refPos, which calibrate sets and go_Chart_YZ reads. initialize must run first because
 * it builds and connects both controllers; home then gives the column count its zero, and
 * calibrate homes by itself before it measures. Moves run through framing::RigMotion, so a failing
 * axis stops the other, and go_Chart_YZ records the new displacement only after both have
 * succeeded.
 */
#include "QV_API_Hardware/Composite_Control/DUZUD_Framing.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <limits>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/Composite_Control/FramingSupport.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"

namespace Kelvara {

namespace {
// In encoder counts. home sets the encoder to 0 first, so this target lies 100000 counts below
// wherever the column stands, and the move is meant to end against the lower stop, not at the
// target.
constexpr float columnHomingTarget = -100000;
const Vector3D initialDisplacement{0, 0, 2020};
} // namespace

DUZUD_FramingInternals::~DUZUD_FramingInternals()
{
    // Also runs when initialize raises, because initializeOnce then drops the internals: a column
    // that connected before the stage failed to is disconnected here. A controller not yet created
    // is null and is skipped.
    framing::disconnectQuietly({liftingController.get(), zaberCont.get()});
}

void DUZUD_FramingInternals::initialize(DUZUD_Framing* rig)
{
    // liftingCol_refPos is not reset here. While it is 0 and the reference y is 0, the column
    // target is countsPerMM times d.y, so with a positive countsPerMM a negative d.y is refused by
    // go_Chart_YZ.
    rig->chartDisplacement_Ref = initialDisplacement;
    rig->currentChartDisplacement = initialDisplacement;
    rig->stageVelocity = 20;
    rig->stageAcceleration = 25;
    framing::makeColumn(rig->liftingColumnPort, liftingController, liftingDevice);
    zaberCont = std::make_shared<zaberController>();
    zaberCont->port = rig->zaberPort;
    framing::makeZaberDevice(1, "Z Axis", zaberDevice, zaberAxis);
    framing::registerAndConnect(rig->system, liftingController.get(), {liftingDevice.get()});
    framing::registerAndConnect(rig->system, zaberCont.get(), {zaberDevice.get()});
}

std::string DUZUD_Framing::className() { return staticClassName(); }
DUZUD_Framing::~DUZUD_Framing() = default;
std::string DUZUD_Framing::staticClassName() { return "DUZUD_Framing"; }

void DUZUD_Framing::initialize(ControlSystem* controlSystem)
{
    framing::initializeOnce(*this, internals, controlSystem, true);
}

void DUZUD_Framing::requireConnected(const std::string& what)
{
    // internals stays null until initialize, so it is tested before the controllers are
    // dereferenced.
    if (!internals || !internals->liftingController->isConnected() || !internals->zaberCont->isConnected())
        throwLoggerError(defaultLogger(), "{}: the rig's column and stage are not connected", what);
}

void DUZUD_Framing::home()
{
    const std::string what = "DUZUD_Framing home";
    requireConnected(what);
    auto stageHome = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    stageHome->doNativeHome = true;
    framing::RigMotion motion(what);
    motion.start("the stage", internals->zaberDevice->addCommand(stageHome.get()));
    // The stage is already homing. If setting the count raises, the destructor of motion stops the
    // stage before the error leaves home.
    framing::setColumnEncoder(what, *internals, *internals->liftingDevice, 0);
    auto down = internals->keep(std::make_shared<LiftingCollumnCommandMovementPackage>());
    down->disp_target = columnHomingTarget;
    down->expectStall = true;
    CommandStatus* column = internals->liftingDevice->addCommand(down.get());
    motion.start("the column", column);
    // Waits for the column while still watching the stage for failure. The count can then be
    // zeroed at the end stop without waiting for the stage, whose remaining homing the second
    // await covers.
    motion.await(column);
    framing::setColumnEncoder(what, *internals, *internals->liftingDevice, 0);
    motion.await();
    auto toZero = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    toZero->disp_target = 0;
    framing::runToEnd(what, "the stage", internals->zaberDevice->addCommand(toZero.get()));
}

void DUZUD_Framing::go_Chart_YZ(Vector3D d)
{
    const std::string what = "DUZUD_Framing move";
    framing::requireFinite(what, d);
    framing::requireFinite(what + " velocity", stageVelocity);
    framing::requireFinite(what + " acceleration", stageAcceleration);
    requireConnected(what);
    auto stageMove = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    stageMove->vel_target = stageVelocity;
    stageMove->acc_target = stageAcceleration;
    // A larger distance means a smaller stage target: with the reference z at 2020, d.z = 1500
    // gives 520 and d.z = 2020 gives 0.
    stageMove->disp_target = chartDisplacement_Ref.z - d.z;
    auto columnMove = internals->keep(std::make_shared<LiftingCollumnCommandMovementPackage>());
    // The height difference is turned into counts and added to the reference count. With 10 counts
    // per mm, a reference y of 5 and liftingCol_refPos 3000, d.y = 25 gives 10 * 20 + 3000 = 3200.
    columnMove->disp_target =
        internals->liftingDevice->countsPerMM * (d.y - chartDisplacement_Ref.y) + liftingCol_refPos;
    // Finite inputs can still overflow a float in the arithmetic above, so the results are checked
    // too before anything starts.
    framing::requireFinite(what + " (stage target)", stageMove->disp_target);
    framing::requireFinite(what + " (column counts)", columnMove->disp_target);
    framing::requireReach(what + " (stage)", stageMove->disp_target, *internals->zaberAxis);
    // Counts start at the lower end stop (homing) and the column holds them at 0 or above.
    if (columnMove->disp_target < 0)
        throwLoggerError(defaultLogger(), "{}: column target {} counts is below the lower end stop; nothing moved", what,
                         columnMove->disp_target);

    framing::RigMotion motion(what);
    motion.start("the column", internals->liftingDevice->addCommand(columnMove.get()));
    motion.start("the stage", internals->zaberDevice->addCommand(stageMove.get()));
    motion.await();
    currentChartDisplacement = d;
    defaultLogger()->info("Current chart displacement: [{},{},{}]", d.x, d.y, d.z);
}

void DUZUD_Framing::calibrate()
{
    requireConnected("DUZUD_Framing calibration");
    framing::ConsoleDialogue console("DUZUD_Framing");
    // Homing leaves the column at count 0 and the stage at 0. The raise below therefore converts
    // straight to an absolute count, and the range finder reading belongs to stage target 0.
    home();
    const float countsPerMM = internals->liftingDevice->countsPerMM;
    const float raise = console.askNumber(
        "DUZUD_Framing: Enter Initial Lifting Collumn Raise Amount in Millimeters (decimal) and press ENTER:",
        [countsPerMM](float mm) {
            // The column stands on its lower end stop: it can only be raised, and no further than
            // its encoder counts.
            if (!(mm >= 0))
                return std::string("the column can only be raised");
            // Widened to double so that a huge answer cannot overflow the product before it is
            // compared.
            if (!(double(countsPerMM) * mm <= double(std::numeric_limits<int32_t>::max())))
                return fmt::format("{} mm is beyond what the column's encoder can count", mm);
            return std::string();
        });
    auto lift = internals->keep(std::make_shared<LiftingCollumnCommandMovementPackage>());
    lift->disp_target = countsPerMM * raise;
    framing::runToEnd("DUZUD_Framing calibration", "the column", internals->liftingDevice->addCommand(lift.get()));
    // The reference is the commanded count, not one read back from the encoder.
    const float refPos = lift->disp_target;

    Vector3D ref = chartDisplacement_Ref;
    // A reading of 1800 makes 1800 the distance at stage target 0, so a later request for z = 1500
    // sends the stage to 300.
    ref.z = console.askNumber(
        "DUZUD_Framing: Enter Range Finder Distance Reading in Millimeters (decimal) and press ENTER:",
        [](float mm) { return mm > 0 ? std::string() : std::string("a distance must be above 0"); });
    // Askable in either sign. With an answer of 30, a later request for y = 0 puts the column 30 *
    // countsPerMM counts below refPos.
    ref.y = console.askNumber("DUZUD_Framing: Enter the vertical distance range finder dot is from the chart center in "
                              "Millimeters (decimal, if dot is above chart center, enter a positive number) and press "
                              "ENTER:",
                              [](float) { return std::string(); });

    // Taken only once every answer is in.
    liftingCol_refPos = refPos;
    chartDisplacement_Ref = ref;
    currentChartDisplacement = chartDisplacement_Ref;
    const Vector3D& c = currentChartDisplacement;
    defaultLogger()->info("DUZUD_Framing: You can set currentChartDisplacement and chartDisplacement_Ref to [{},{},{}] "
                          "and liftingCol_refPos to [{}] after initializing the frame to keep settings and not "
                          "calibrate again.",
                          c.x, c.y, c.z, liftingCol_refPos);
}

} // namespace Kelvara
