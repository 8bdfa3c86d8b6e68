// The PZW rig: its frame conversions on their own, and its moves and homing against the RoboClaw
// simulator (the column) and the Zaber chain emulator (a linear stage at 1, a rotary one at 2).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "QV_API_Hardware/Composite_Control/PZWFraming.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "ColumnRigFixture.h"

using namespace Kelvara;
using framingtest::moveTargets_mm;
using qvtest::ZaberEmulator;

namespace {

constexpr float nan_ = std::numeric_limits<float>::quiet_NaN();
// Turns the rotary stage's microsteps into degrees: 30 degrees are 128000 steps.
constexpr double rotaryDegreesPerStep = 0.000234375;

void expectNear(const Vector3D& got, const Vector3D& want, float tol = 1e-3f)
{
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

enum class Conversion { HomeToOrigin, OriginToHome, ChartToOrigin, MountToOrigin };

// `mount` and `omega` are where the mount stands, in millimetres and degrees, before `in` is
// converted. `tol` is wider than the helper's default because coordinates near 2000 leave a float
// steps of about 0.0001.
struct ConversionCase {
    const char* name;
    Conversion conversion;
    Vector3D mount;
    float omega;
    Vector3D in;
    Vector3D out;
    float tol = 2e-3f;
};
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

Vector3D convert(PZWFraming& rig, Conversion c, Vector3D v)
{
    switch (c) {
    case Conversion::HomeToOrigin: return rig.targetMountHomeFrame_To_MechanicaOriginFrame(v);
    case Conversion::OriginToHome: return rig.mechanicalOriginFrame_To_HomeFrame(v);
    case Conversion::ChartToOrigin: return rig.chartCenterFrame_To_MechanicalOriginFrame(v);
    case Conversion::MountToOrigin: return rig.mountBaseFrame_To_MechanicalOriginFrame(v);
    }
    return {};
}

class PzwConversions : public ::testing::TestWithParam<ConversionCase> {};

// The conversions work on a rig that was not initialised; the mount's pose is simply assigned.
// Home points are also converted back, starting from the expected output.
TEST_P(PzwConversions, GiveTheRigsNumbers)
{
    const ConversionCase& c = GetParam();
    PZWFraming rig;
    rig.mountBase_MechanicalOriginFrame = c.mount;
    rig.mountBase_Omega_MechanicalOriginFrame = c.omega;
    expectNear(convert(rig, c.conversion, c.in), c.out, c.tol);
    if (c.conversion == Conversion::HomeToOrigin)
        expectNear(rig.mechanicalOriginFrame_To_HomeFrame(c.out), c.in, 2e-3f);
}

// Home points are shifted by (0, 904.8, 1978) and chart points by (0, 1157.1, 491). Mount points
// are turned about Y and then shifted by the mount's position: at 90 degrees Z -152.4 becomes X
// -152.4, and at 0 degrees Y 24.1 on a mount at 20 becomes 44.1.
INSTANTIATE_TEST_SUITE_P(
    Worked, PzwConversions,
    ::testing::Values(
        ConversionCase{"HomePointToOrigin", Conversion::HomeToOrigin, {}, 0, {0, -100, -50}, {0, 804.8f, 1928}},
        ConversionCase{"OriginToHome", Conversion::OriginToHome, {}, 0, {0, 904.8f, 1978}, {0, 0, 0}},
        ConversionCase{"ChartCentreToOrigin", Conversion::ChartToOrigin, {}, 0, {1, 2, 3}, {1, 1159.1f, 494}},
        ConversionCase{"CameraTurnedNinetyDegrees", Conversion::MountToOrigin, {}, 90, {0, 24.1f, -152.4f},
                       {-152.4f, 24.1f, 0}, 5e-3f}, // "about": the rig's degree factor is rounded
        ConversionCase{"CameraOnAMovedMount", Conversion::MountToOrigin, {10, 20, 30}, 0, {0, 24.1f, -152.4f},
                       {10, 44.1f, -122.4f}}),
    [](const auto& info) { return std::string(info.param.name); });

// Chains two conversions, which leaves the difference of their shifts: 1157.1 - 904.8 = 252.3 and
// 491 - 1978 = -1487.
TEST(PzwChartCentre, IsChartCentreMinusHomeInTheHomeFrame)
{
    PZWFraming rig;
    expectNear(rig.mechanicalOriginFrame_To_HomeFrame(rig.chartCenterFrame_To_MechanicalOriginFrame({0, 0, 0})),
               {0, 252.3f, -1487}, 2e-3f);
}

TEST(PzwWithoutSystem, RefusesNonFiniteValuesAndAMissingControlSystem)
{
    PZWFraming rig;
    EXPECT_EQ(rig.className(), "PZWFraming");
    for (Conversion c : {Conversion::HomeToOrigin, Conversion::OriginToHome, Conversion::ChartToOrigin,
                         Conversion::MountToOrigin})
        EXPECT_THROW(convert(rig, c, {0, nan_, 0}), std::runtime_error);
    // The angle is checked as well as the vector: here the point is finite and only the mount's
    // rotation is not.
    rig.mountBase_Omega_MechanicalOriginFrame = nan_;
    EXPECT_THROW(rig.mountBaseFrame_To_MechanicalOriginFrame({0, 0, 0}), std::runtime_error);
    // This rig refuses a null control system outright and leaves `internals` null, so homing has
    // nothing to drive and throws too.
    EXPECT_THROW(rig.initialize(nullptr), std::runtime_error);
    EXPECT_EQ(rig.internals, nullptr);
    EXPECT_THROW(rig.mountBase_GoTo_Home(), std::runtime_error);
}

class PzwRig : public framingtest::ColumnAndStages {
protected:
    PzwRig() : ColumnAndStages({ZaberEmulator::linearDevice(1, 150), ZaberEmulator::rotaryDevice(2)}) {}
    // The records are cleared last, so the tests count only the commands and drives they cause,
    // not those of the initialisation.
    void connect()
    {
        rig.zaberPort = chain.devicePath();
        rig.liftingColumnPort = roboClaw.devicePath();
        QV_RIG(rig.initialize(&system));
        ASSERT_TRUE(rig.internals->liftingController->isConnected());
        ASSERT_TRUE(rig.internals->zaberCont->isConnected());
        // The rotary move carries no speed and runs at the axis's lowest: 1 deg/s would take long.
        rig.internals->zaberRotaryAxis->minVelLimit = 30;
        chain.clearRecords();
        roboClaw.clearRecords();
    }
    PZWFraming rig;
};

TEST_F(PzwRig, InitializeRegistersBothControllersOnceAndNamesTheLinearAxis)
{
    connect();
    EXPECT_EQ(system.controllers().size(), 2u);
    EXPECT_EQ(rig.internals->zaberLinearAxis->alias, "Y Axis");
    // In encoder counts, about a quarter of a millimetre at 20.389 counts per mm. The column
    // tolerances in the move test rest on it.
    EXPECT_EQ(rig.internals->liftingDevice->encoderDeadZone, 5);
    EXPECT_THROW(rig.initialize(&system), std::runtime_error);
    EXPECT_EQ(system.controllers().size(), 2u);
    EXPECT_TRUE(rig.internals->zaberCont->isConnected());
}

// Each input drives one axis: home Z -50 is 50 mm on the linear stage, home Y -100 is 100 mm on
// the column, and the angle goes to the rotary stage.
TEST_F(PzwRig, AMoveInTheHomeFrameDrivesAllThreeAxesAndRecordsMountAndCamera)
{
    connect();
    QV_RIG(rig.mountBase_Go_HomeFrame({0, -100, -50}, 30));
    const auto linear = moveTargets_mm(chain.commands(1));
    const auto rotary = moveTargets_mm(chain.commands(2), rotaryDegreesPerStep);
    ASSERT_EQ(linear.size(), 1u);
    ASSERT_EQ(rotary.size(), 1u);
    EXPECT_NEAR(linear[0], 50, 1e-3);
    EXPECT_NEAR(rotary[0], 30, 1e-3);
    // 100 mm x 20.389 counts per mm, within the dead zone of 5 counts.
    const int32_t column = roboClaw.encoder();
    EXPECT_NEAR(column, 2038.9, 5);
    // The column may creep a count or two between its last reading and the stop.
    expectNear(rig.mountBase_MechanicalOriginFrame, {0, 904.8f - float(column) / 20.389f, 1928}, 0.15f);
    // The target itself gets a wider tolerance, as the dead zone of 5 counts alone is 0.245 mm.
    expectNear(rig.mountBase_MechanicalOriginFrame, {0, 804.8f, 1928}, 0.3f);
    EXPECT_NEAR(rig.mountBase_Omega_MechanicalOriginFrame, 30, 1e-3);
    // The camera is checked against the recorded mount, not the target, so the column's error
    // drops out. At 30 degrees its -152.4 mm arm gives X -152.4 x 0.5 = -76.2 and Z -152.4 x 0.866
    // = -131.982.
    const Vector3D& m = rig.mountBase_MechanicalOriginFrame;
    expectNear(rig.camera_MechanicalOriginFrame, {m.x - 76.2f, m.y + 24.1f, m.z - 131.982f}, 5e-3f);
}

TEST_F(PzwRig, TargetsThatAreNotFiniteOrOutOfReachAreRefusedBeforeAnyAxisMoves)
{
    connect();
    // The linear stage would have to go to 200 mm of its 150, then to -10; the third case turns
    // too far, and the last two hold a NaN height and a NaN angle. Where the column's own target
    // is reachable, it must still stay put.
    const struct {
        Vector3D h;
        float omega;
    } refused[] = {{{0, -10, -200}, 0}, {{0, -10, 10}, 0}, {{0, -10, -5}, 400}, {{0, nan_, -5}, 0}, {{0, -10, -5}, nan_}};
    for (const auto& r : refused)
        EXPECT_THROW(QV_RIG(rig.mountBase_Go_HomeFrame(r.h, r.omega)), std::runtime_error) << r.h.z << " " << r.omega;
    expectNothingMoved({1, 2});
    expectNear(rig.mountBase_MechanicalOriginFrame, {0, 0, 0}, 0);
}

TEST_F(PzwRig, AFailedMoveRaisesAndLeavesTheRecordedPositions)
{
    connect();
    // Only the rotary stage rejects its move. The mount's position and angle are recorded together
    // or not at all, whatever the other axes did.
    chain.misbehave(ZaberEmulator::Fault::Reject, -1, "move", 2);
    EXPECT_THROW(QV_RIG(rig.mountBase_Go_HomeFrame({0, -10, -5}, 10)), std::runtime_error);
    expectNear(rig.mountBase_MechanicalOriginFrame, {0, 0, 0}, 0);
    EXPECT_EQ(rig.mountBase_Omega_MechanicalOriginFrame, 0);
}

TEST_F(PzwRig, HomeDrivesTheColumnToItsUpperEndStopAndHomesBothStages)
{
    connect();
    // Both stages start away from 0, so that ending at 0 proves a real homing.
    chain.setPosition(1, 1, 40);
    chain.setPosition(2, 1, 20);
    // The upper stop is 400 counts up and the lower one far out of reach, so only a drive upwards
    // can end on a stop.
    roboClaw.setEndStops(-1e9, 400);
    QV_RIG(rig.mountBase_GoTo_Home());
    // The encoder is zeroed twice. A final reading of 0 instead of about 400 shows that the second
    // time came after the drive to the stop.
    EXPECT_EQ(encoderSets(), (std::vector<int32_t>{0, 0}));
    EXPECT_GT(roboClaw.requestsFor(framingtest::cmdForward).size(), 0u);
    EXPECT_EQ(roboClaw.encoder(), 0);
    for (int address : {1, 2}) {
        const auto commands = chain.commands(address);
        EXPECT_NE(std::find(commands.begin(), commands.end(), "home"), commands.end()) << address;
        EXPECT_NEAR(chain.position(address), 0, 1e-6);
    }
}

} // namespace
