/*
 * Moves a chart in X and Z with two Zaber stages on one controller and converts between stage
 * positions, the home frame and the camera centre frame. A camera frame target is turned into a
 * home frame one, then into stage targets that are checked, run together and read back to update
 * chartCenterFrame_CameraCenterFrame. calibrationOffset enters each camera frame conversion;
 * initialize loads its z from the Z stage's storage, and doCalibrationAndValidation measures it
 * and writes it back. Without a control system the frame conversions still work, but moves are
 * refused.
 */
#include "QV_API_Hardware/Composite_Control/KTRFraming.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "QV_API/CommandStateInfo.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/Composite_Control/FramingSupport.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"

namespace Kelvara {

namespace {

constexpr float mmPerInch = 25.4f;
constexpr float inchPerMm = 0.0393701f;
// Shown to the operator in the verification prompts; the code itself compares nothing with it.
constexpr float verifyTolerance_in = 0.005f;
// Ties the micrometer to the camera frame: where the micrometer reads m millimetres, the chart's
// camera frame z is taken to be m + 40.
constexpr float micrometerStandoff_mm = 40.0f;
constexpr float homingStandoff_mm = 20.0f;
const char* const calibrationKey = "calz";

float finalPosition(CommandStatus* status)
{
    auto* state = As_MovementStateInfo(status->stateInfo());
    // NaN stands for a position the command did not report. updatePosition then raises in its
    // finite check, so an unknown position is not stored.
    return state ? state->currentPos : NAN;
}

// The X stage's command, then the Z stage's, started and awaited together.
void moveTogether(const std::string& what, CommandStatus* x, CommandStatus* z)
{
    framing::RigMotion motion(what);
    motion.start("the X stage", x);
    motion.start("the Z stage", z);
    motion.await();
}

} // namespace

namespace KTR_ECOSYSTEM {
Vector3D zaber_To_HomeSpace(Vector3D zaber)
{
    framing::requireFinite("KTR_ECOSYSTEM::zaber_To_HomeSpace", zaber);
    // The Z stage counts opposite to the home frame: stage position 20 is home z -20. The same
    // sign change undoes itself in homeSpace_To_Zaber.
    return {zaber.x, zaber.y, -zaber.z};
}
Vector3D homeSpace_To_Zaber(Vector3D home)
{
    framing::requireFinite("KTR_ECOSYSTEM::homeSpace_To_Zaber", home);
    return {home.x, home.y, -home.z};
}
} // namespace KTR_ECOSYSTEM

KTRFramingInternals::~KTRFramingInternals() { framing::disconnectQuietly({zaberCont.get()}); }

void KTRFramingInternals::initialize(KTRFraming* rig)
{
    zaberCont = std::make_shared<zaberController>();
    zaberCont->port = rig->zaberPort;
    // Address 1 drives Z and address 2 drives X. The rest of the class relies on this pairing,
    // including the storage key, which lives on device 1.
    framing::makeZaberDevice(1, "Z axis", zaberDevice1, zaberDevice1Axis);
    zaberDevice1->alias = "Z axis";
    framing::makeZaberDevice(2, "", zaberDevice2, zaberDevice2Axis);
    framing::registerAndConnect(rig->system, zaberCont.get(), {zaberDevice1.get(), zaberDevice2.get()});
}

std::string KTRFraming::className() { return staticClassName(); }
KTRFraming::~KTRFraming() = default;
std::string KTRFraming::staticClassName() { return "KTRFraming"; }

void KTRFraming::initialize(ControlSystem* controlSystem)
{
    // A null system is accepted here. The internals then exist but hold no controller or devices,
    // so the accessors below return null and requireConnected refuses moves.
    framing::initializeOnce(*this, internals, controlSystem, false);
    if (!system)
        return;

    auto read = internals->keep(std::make_shared<ZaberCommandGetStorageKey>());
    read->key = calibrationKey;
    CommandStatus* status = internals->zaberDevice1->addCommand(read.get());
    status->runFull();
    // A read that ends without success is not an error: calibrationOffset keeps the value it had.
    // The same goes for a value that is missing or not finite.
    if (status->isSuccessful()) {
        auto* state = dynamic_cast<ZaberCommandStorageKeyStateInfo*>(status->stateInfo());
        const float value = state ? state->value : NAN;
        if (std::isfinite(value)) {
            defaultLogger()->info("calibration vector retrieved from ZAxis device: {}", value);
            calibrationOffset.z = value;
        }
    }
}

// Null before initialize and also after an initialize without a control system. The pointers stay
// owned by the internals, so callers must not delete them.
zaberController* KTRFraming::zaberCont() { return internals ? internals->zaberCont.get() : nullptr; }
ZaberDeviceInfo* KTRFraming::zaberDevice1() { return internals ? internals->zaberDevice1.get() : nullptr; }
ZaberDeviceInfo* KTRFraming::zaberDevice2() { return internals ? internals->zaberDevice2.get() : nullptr; }
ZaberAxisInfo* KTRFraming::zaberDevice1Axis() { return internals ? internals->zaberDevice1Axis.get() : nullptr; }
ZaberAxisInfo* KTRFraming::zaberDevice2Axis() { return internals ? internals->zaberDevice2Axis.get() : nullptr; }

Vector3D KTRFraming::homeFrame_To_cameraCenterFrame(Vector3D h)
{
    framing::requireFinite("KTRFraming::homeFrame_To_cameraCenterFrame", h);
    const Vector3D& c = ChartCenterHome_CameraCenterFrame;
    const Vector3D& o = calibrationOffset;
    // With a chart centre z of 100 and an offset z of 2, home z -30 becomes -30 + 98 = 68.
    // cameraCenterFrame_To_homeFrame subtracts the same 98, so the two must change together.
    return {h.x + (c.x - o.x), h.y + (c.y - o.y), h.z + (c.z - o.z)};
}

Vector3D KTRFraming::cameraCenterFrame_To_homeFrame(Vector3D v)
{
    framing::requireFinite("KTRFraming::cameraCenterFrame_To_homeFrame", v);
    const Vector3D& c = ChartCenterHome_CameraCenterFrame;
    const Vector3D& o = calibrationOffset;
    return {v.x - (c.x - o.x), v.y - (c.y - o.y), v.z - (c.z - o.z)};
}

void KTRFraming::requireConnected(const std::string& what)
{
    if (!zaberCont() || !zaberCont()->isConnected())
        throwLoggerError(defaultLogger(), "{}: the rig's stages are not connected (initialize with a control system)",
                         what);
}

// Takes the X position of device 2 and the Z position of device 1, with y fixed at 0 because no
// stage moves it. The result is expressed with the calibrationOffset in force at the time of the
// call.
void KTRFraming::updatePosition(float x2, float z1)
{
    chartCenterFrame_CameraCenterFrame = homeFrame_To_cameraCenterFrame(KTR_ECOSYSTEM::zaber_To_HomeSpace({x2, 0, z1}));
}

void KTRFraming::chartCenterFrame_Go_ChartCenterHomeFrame(Vector3D h)
{
    const std::string what = "KTRFraming move";
    framing::requireFinite(what, h);
    framing::requireFinite(what + " velocity", stageVelocity);
    framing::requireFinite(what + " acceleration", stageAcceleration);
    requireConnected(what);
    // The same sign change as homeSpace_To_Zaber: home z -50 asks for stage position 50. h.y must
    // be finite but is otherwise unused.
    const float z1 = -h.z;
    const float x2 = h.x;
    // Both targets are checked before either command is added, so an unreachable X cannot leave Z
    // moved on its own.
    framing::requireReach(what + " (Z stage)", z1, *internals->zaberDevice1Axis);
    framing::requireReach(what + " (X stage)", x2, *internals->zaberDevice2Axis);

    auto zMove = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    auto xMove = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    for (auto* p : {zMove.get(), xMove.get()}) {
        p->vel_target = stageVelocity;
        p->acc_target = stageAcceleration;
    }
    zMove->disp_target = z1;
    xMove->disp_target = x2;
    CommandStatus* z = internals->zaberDevice1->addCommand(zMove.get());
    CommandStatus* x = internals->zaberDevice2->addCommand(xMove.get());
    moveTogether(what, x, z);
    // Stores where the stages report they ended, not the requested target. When moveTogether
    // raises, this line is not reached and the stored position stays as it was.
    updatePosition(finalPosition(x), finalPosition(z));
}

void KTRFraming::chartCenterFrame_Go_CameraCenterFrame(Vector3D v)
{
    chartCenterFrame_Go_ChartCenterHomeFrame(cameraCenterFrame_To_homeFrame(v));
}

void KTRFraming::Home()
{
    const std::string what = "KTRFraming home";
    requireConnected(what);
    auto standoff = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    standoff->disp_target = homingStandoff_mm;
    standoff->vel_target = stageVelocity;
    standoff->acc_target = stageAcceleration;
    auto zHome = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    zHome->doNativeHome = true;
    auto xHome = internals->keep(std::make_shared<ZaberCommandSetAxisMovement>());
    xHome->doNativeHome = true;

    // The Z stage goes to position 20 alone and must arrive before either stage starts homing; a
    // failure here means that no homing begins.
    framing::runToEnd(what, "the Z stage", internals->zaberDevice1->addCommand(standoff.get()));
    CommandStatus* z = internals->zaberDevice1->addCommand(zHome.get());
    CommandStatus* x = internals->zaberDevice2->addCommand(xHome.get());
    moveTogether(what, x, z);
    updatePosition(finalPosition(x), finalPosition(z));
}

Vector3D KTRFraming::doCalibrationAndValidation()
{
    requireConnected("KTRFraming calibration");
    framing::ConsoleDialogue console("KTRFraming");
    const Vector3D previous = calibrationOffset;
    // The reading measures where the stage really is: an old offset would be counted twice.
    calibrationOffset = {0, 0, 0};
    try {
        Home();
        console.ask("Use Alignment Block to flush micrometer and set dial to read 0 and press ENTER:");
        console.ask("Extend Micrometer to read 4 inches and press ENTER:");
        chartCenterFrame_Go_CameraCenterFrame({0, 0, 114.3f});

        // Taken while the offset is zero, so this is the uncorrected camera frame z reported after
        // the move.
        const float chartZ = chartCenterFrame_CameraCenterFrame.z;
        const ZaberAxisInfo& zAxis = *internals->zaberDevice1Axis;
        const float travel = std::fabs(zAxis.maxPosLimit - zAxis.minPosLimit);
        const float r = console.askNumber("Enter Micrometer Reading in Inches (decimal) and press ENTER::", [&](float in) {
            const float mm = mmPerInch * in;
            // The last check asks the micrometer to read 40 mm less than this reading.
            if (!(mm > micrometerStandoff_mm))
                return fmt::format("a reading must be above {} inches", micrometerStandoff_mm / mmPerInch);
            // An offset larger than the Z stage's whole travel is no misalignment the rig can hold.
            const float offset = chartZ - (mm + micrometerStandoff_mm);
            // The negated comparison also refuses a NaN offset.
            if (!(std::fabs(offset) <= travel))
                return fmt::format("the offset it gives, {} mm, is beyond the Z stage's travel of {} mm", offset, travel);
            return std::string();
        });
        const float m = mmPerInch * r;
        defaultLogger()->info("Micrometer reading in millimeters is :{}", m);

        // The offset makes the present place read m + 40. A reading of 3 inches is 76.2 mm, so
        // with chartZ at 114.3 the offset is 114.3 - 116.2 = -1.9.
        calibrationOffset = {0, 0, chartZ - (m + micrometerStandoff_mm)};
        // Under the new offset this target is where the stage already stands, so the call mainly
        // brings the stored position into line with the offset.
        chartCenterFrame_Go_CameraCenterFrame({0, 0, m + micrometerStandoff_mm});
        // Ten millimetres less in z should show as ten less on the micrometer: after a 3 inch
        // reading the prompt asks for 66.2 mm, about 2.606 inches.
        chartCenterFrame_Go_CameraCenterFrame({0, 0, m + micrometerStandoff_mm - 10});
        // The operator judges the result: the answer is ignored and any line continues. Ending the
        // input is what aborts the calibration.
        console.ask(fmt::format("Verify Micrometer to be {} +/- {} inches and press ENTER", (m - 10) * inchPerMm,
                                verifyTolerance_in));
        // Now 40 mm below the calibrated place; after a 3 inch reading the prompt asks for 36.2
        // mm, about 1.425 inches.
        chartCenterFrame_Go_CameraCenterFrame({0, 0, m});
        console.ask(fmt::format("Verify Micrometer to be {} +/- {} inches and press ENTER", (m - 40) * inchPerMm,
                                verifyTolerance_in));
        const Vector3D& p = chartCenterFrame_CameraCenterFrame;
        const Vector3D& o = calibrationOffset;
        defaultLogger()->info("Reported chart center position is [{},{},{}]", p.x, p.y, p.z);
        defaultLogger()->info("Calibration Offset Vector is [{},{},{}] for later use", o.x, o.y, o.z);
        // Still inside the try block, so input that ends at this last prompt discards the new
        // offset as well.
        console.ask("Press ENTER to finish calibration");
    } catch (...) {
        // Nothing is stored: the rig keeps its old offset, and its position is expressed with it.
        const Vector3D used = calibrationOffset;
        calibrationOffset = previous;
        chartCenterFrame_CameraCenterFrame.x += used.x - previous.x;
        chartCenterFrame_CameraCenterFrame.y += used.y - previous.y;
        chartCenterFrame_CameraCenterFrame.z += used.z - previous.z;
        throw;
    }

    auto store = internals->keep(std::make_shared<ZaberCommandSetStorageKey>());
    store->key = calibrationKey;
    // Only z is written, since the calibration leaves x and y of the offset at 0. The key is the
    // one initialize reads, so a later initialize picks the value up.
    store->number = calibrationOffset.z;
    // When runFull returns false, the success line is not logged, yet the new offset stays in use
    // on this rig and is returned.
    if (internals->zaberDevice1->addCommand(store.get())->runFull())
        defaultLogger()->info("calibration vector stored in Z axis device");
    return calibrationOffset;
}

} // namespace Kelvara
