// The KTR rig: its frame conversions on their own, and its moves, homing and console calibration
// against the Zaber chain emulator on a pseudo-terminal (a Z stage at address 1, an X stage at 2).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/Composite_Control/KTRFraming.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "support/RoboClawSimulator.h"
#include "support/ZaberEmulator.h"
#include "FramingTestSupport.h"

using namespace Kelvara;
using qvtest::logMessagesContaining;
using framingtest::moveTargets_mm;
using framingtest::numberAfter;
using framingtest::ScriptedInput;
using qvtest::ZaberEmulator;

namespace {

constexpr float nan_ = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_ = std::numeric_limits<float>::infinity();

// Compares component by component within tol. A tolerance of 0 demands the exact value, which the
// tests use where a failed operation must leave a field untouched. A NaN component fails the check
// at any tolerance.
void expectNear(const Vector3D& got, const Vector3D& want, float tol = 1e-3f)
{
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

// ---- conversions ----

enum class Conversion { HomeToCamera, CameraToHome, ZaberToHome, HomeToZaber, ZaberToCamera };

struct ConversionCase {
    const char* name;
    float storedOffsetZ;
    Conversion conversion;
    Vector3D in;
    Vector3D out;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the name for a failing
// case instead of the bytes of the struct.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

// Gives both kinds of conversion one signature. The stage conversions are static and ignore the
// rig, while the camera ones depend on its calibration offset. ZaberToCamera chains two steps:
// stages (100, 0, 50) become home (100, 0, -50), then camera (-48.88, 99.3, 1070).
Vector3D convert(KTRFraming& rig, Conversion c, Vector3D v)
{
    switch (c) {
    case Conversion::HomeToCamera: return rig.homeFrame_To_cameraCenterFrame(v);
    case Conversion::CameraToHome: return rig.cameraCenterFrame_To_homeFrame(v);
    case Conversion::ZaberToHome: return KTR_ECOSYSTEM::zaber_To_HomeSpace(v);
    case Conversion::HomeToZaber: return KTR_ECOSYSTEM::homeSpace_To_Zaber(v);
    case Conversion::ZaberToCamera: return rig.homeFrame_To_cameraCenterFrame(KTR_ECOSYSTEM::zaber_To_HomeSpace(v));
    }
    // Reached only for a value outside the enumeration, since each named conversion returns from
    // the switch.
    return {};
}

// Pairs each single-step conversion with the one that undoes it. ZaberToCamera has no counterpart
// and comes back as itself, so callers must leave it out of a round trip, as the test below does.
Conversion inverse(Conversion c)
{
    switch (c) {
    case Conversion::HomeToCamera: return Conversion::CameraToHome;
    case Conversion::CameraToHome: return Conversion::HomeToCamera;
    case Conversion::ZaberToHome: return Conversion::HomeToZaber;
    case Conversion::HomeToZaber: return Conversion::ZaberToHome;
    default: return c;
    }
}

class KtrConversions : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(KtrConversions, GiveTheStandsNumbersAndComeBack)
{
    const ConversionCase& c = GetParam();
    KTRFraming rig;
    rig.initialize(nullptr);
    // Written straight into the field after initialize, because a rig without a control system has
    // no Z stage to read a stored offset from.
    rig.calibrationOffset.z = c.storedOffsetZ;
    expectNear(convert(rig, c.conversion, c.in), c.out);
    // The way back starts from the expected output, not from the computed one, so two errors that
    // cancel each other cannot pass.
    if (c.conversion != Conversion::ZaberToCamera)
        expectNear(convert(rig, inverse(c.conversion), c.out), c.in);
}

// Home to camera is x - 148.88, y + 99.3 and z + 1120 - offset, so an offset of -2.5 turns 1120
// into 1122.5. Between stages and home space only the sign of z changes.
INSTANTIATE_TEST_SUITE_P(
    Worked, KtrConversions,
    ::testing::Values(
        ConversionCase{"home origin in the camera frame", 0, Conversion::HomeToCamera, {0, 0, 0}, {-148.88f, 99.3f, 1120}},
        ConversionCase{"a camera-frame point at home", 0, Conversion::CameraToHome, {0, 99.3f, 1000}, {148.88f, 0, -120}},
        ConversionCase{"stage positions X 100 Z 50", 0, Conversion::ZaberToCamera, {100, 0, 50}, {-48.88f, 99.3f, 1070}},
        ConversionCase{"a stored offset of -2.5", -2.5f, Conversion::HomeToCamera, {0, 0, 0}, {-148.88f, 99.3f, 1122.5f}},
        ConversionCase{"stages to home space", 0, Conversion::ZaberToHome, {148.88f, 7, 120}, {148.88f, 7, -120}},
        ConversionCase{"home space to stages", 0, Conversion::HomeToZaber, {1, 2, -3}, {1, 2, 3}}),
    [](const auto& info) {
        // GoogleTest test names may hold only letters, digits and underscores, so "a stored offset
        // of -2.5" becomes a_stored_offset_of__2_5. Names must still differ from each other after
        // this replacement.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(KtrConversionsRefuse, NonFiniteValuesInEveryConversion)
{
    KTRFraming rig;
    rig.initialize(nullptr);
    // Puts one bad component on each axis in turn, y included although no stage moves it.
    // ZaberToCamera is left out because it is made of two conversions already in the list.
    for (Conversion c : {Conversion::HomeToCamera, Conversion::CameraToHome, Conversion::ZaberToHome,
                         Conversion::HomeToZaber})
        for (Vector3D bad : {Vector3D{nan_, 0, 0}, Vector3D{0, inf_, 0}, Vector3D{0, 0, -inf_}})
            EXPECT_THROW(convert(rig, c, bad), std::runtime_error) << int(c);
}

TEST(KtrWithoutSystem, ServesConversionsOnlyAndIsInitialisedOnce)
{
    KTRFraming rig;
    EXPECT_EQ(rig.className(), "KTRFraming");
    EXPECT_EQ(rig.zaberCont(), nullptr);
    rig.initialize(nullptr);
    EXPECT_EQ(rig.system, nullptr);
    EXPECT_EQ(rig.zaberCont(), nullptr);
    EXPECT_EQ(rig.zaberDevice1(), nullptr);
    EXPECT_EQ(rig.zaberDevice2(), nullptr);
    EXPECT_EQ(rig.zaberDevice1Axis(), nullptr);
    EXPECT_EQ(rig.zaberDevice2Axis(), nullptr);
    // Even an initialize without a system counts as the one allowed, so the second call is
    // refused.
    EXPECT_THROW(rig.initialize(nullptr), std::runtime_error);
    // Nothing to move without stages, and the position stays as it was.
    EXPECT_THROW(rig.chartCenterFrame_Go_CameraCenterFrame({0, 99.3f, 1000}), std::runtime_error);
    EXPECT_THROW(rig.Home(), std::runtime_error);
    expectNear(rig.chartCenterFrame_CameraCenterFrame, {0, 0, 0});
}

// ---- on the emulated chain ----

// The Z stage reaches 1200 mm (the calibration's check positions lie near 1000 mm), the X stage
// 300 mm; both home quickly.
std::vector<ZaberEmulator::DeviceConfig> ktrChain()
{
    auto z = ZaberEmulator::linearDevice(1, 1200);
    auto x = ZaberEmulator::linearDevice(2, 300);
    z.axes[0].speed = x.axes[0].speed = 200;
    return {z, x};
}

// Holds the emulated chain, the control system and the rig. SetUp only prepares the ports; a test
// calls connect() itself, so it can first store values on the emulator that initialize is to read.
class KtrRig : public ::testing::Test {
protected:
    KtrRig() : chain(ktrChain(), "ttyZaber") {}
    void SetUp() override
    {
        // The lambda keeps its own copy of the folder name. The lister is global to the process,
        // so TearDown has to reset it or the next test would search this chain's folder.
        const std::string folder = chain.linkFolder();
        setSerialPortLister([folder] { return qvtest::listFolder(folder); });
        rig.zaberPort = chain.devicePath();
    }
    void TearDown() override
    {
        QV_BOUNDED(system.unInitialize());
        setSerialPortLister(nullptr);
    }
    void connect()
    {
        QV_RIG(rig.initialize(&system));
        ASSERT_NE(rig.zaberCont(), nullptr);
        ASSERT_TRUE(rig.zaberCont()->isConnected());
        // Fast moves keep the tests short; the emulator moves at the commanded speed.
        rig.zaberDevice1Axis()->maxVelLimit = rig.zaberDevice2Axis()->maxVelLimit = 2000;
        rig.stageVelocity = 1000;
        // Comes last, so that what initialize sent does not count when a test looks at the
        // recorded commands.
        chain.clearRecords();
    }

    // The order of these members matters: they are destroyed from the bottom up, so the rig goes
    // while the control system it registered with still lives, and the emulator goes last.
    ZaberEmulator chain;
    ControlSystem system;
    KTRFraming rig;
};

TEST_F(KtrRig, InitializeRegistersTheStagesAndReadsTheStoredOffset)
{
    // Must precede connect(), since the offset is read from the Z stage during initialize.
    chain.storeNumber(1, "calz", -2.5);
    connect();
    EXPECT_EQ(rig.system, &system);
    EXPECT_EQ(rig.zaberDevice1()->zaberDeviceAddress, 1);
    EXPECT_EQ(rig.zaberDevice1()->alias, "Z axis");
    EXPECT_EQ(rig.zaberDevice2()->zaberDeviceAddress, 2);
    EXPECT_EQ(system.getDeviceFromAlias("Z axis"), rig.zaberDevice1());
    EXPECT_NEAR(rig.calibrationOffset.z, -2.5f, 1e-6);
    EXPECT_EQ(logMessagesContaining("calibration vector retrieved from ZAxis device: -2.5").size(), 1u);
    expectNear(rig.homeFrame_To_cameraCenterFrame({0, 0, 0}), {-148.88f, 99.3f, 1122.5f});
}

TEST_F(KtrRig, WithoutAStoredOffsetTheOffsetStaysZero)
{
    connect();
    expectNear(rig.calibrationOffset, {0, 0, 0}, 0);
    EXPECT_TRUE(logMessagesContaining("calibration vector retrieved").empty());
}

// One move and its expected effect. cameraFrame selects which of the rig's two move methods takes
// the target, and cameraPosition is the chart centre the rig should record afterwards, in the
// camera frame for both.
struct MoveCase {
    const char* name;
    bool cameraFrame;
    Vector3D target;
    double xStage_mm, zStage_mm;
    Vector3D cameraPosition;
};
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class KtrMoves : public KtrRig, public ::testing::WithParamInterface<MoveCase> {};

// A camera-frame target goes through home space to the stages: (0, 99.3, 1000) becomes home
// (148.88, 0, -120), hence X 148.88 and Z 120. In the home-frame case the target's y of 42 has no
// effect: the recorded y is 99.3, not 141.3.
TEST_P(KtrMoves, SendTheStagesToTheirPositionsAndRecordTheChartCentre)
{
    const MoveCase& c = GetParam();
    connect();
    if (c.cameraFrame)
        QV_RIG(rig.chartCenterFrame_Go_CameraCenterFrame(c.target));
    else
        QV_RIG(rig.chartCenterFrame_Go_ChartCenterHomeFrame(c.target));
    const auto x = moveTargets_mm(chain.commands(2));
    const auto z = moveTargets_mm(chain.commands(1));
    // Exactly one absolute move per stage, so a correction or a repeated command would fail here.
    ASSERT_EQ(x.size(), 1u);
    ASSERT_EQ(z.size(), 1u);
    EXPECT_NEAR(x[0], c.xStage_mm, 1e-3);
    EXPECT_NEAR(z[0], c.zStage_mm, 1e-3);
    EXPECT_NEAR(chain.position(2), c.xStage_mm, 1e-3);
    EXPECT_NEAR(chain.position(1), c.zStage_mm, 1e-3);
    expectNear(rig.chartCenterFrame_CameraCenterFrame, c.cameraPosition, 2e-3f);
}

INSTANTIATE_TEST_SUITE_P(
    Worked, KtrMoves,
    ::testing::Values(MoveCase{"CameraFramePoint", true, {0, 99.3f, 1000}, 148.88, 120, {0, 99.3f, 1000}},
                      MoveCase{"HomeFramePoint", false, {100, 42, -50}, 100, 50, {-48.88f, 99.3f, 1070}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KtrRig, TargetsThatAreNotFiniteOrOutOfReachAreRefusedBeforeAnyAxisMoves)
{
    connect();
    // Gives the rig a recorded position of its own, (-138.88, 99.3, 1110), so that an unchanged
    // value can be told from a reset one.
    QV_RIG(rig.chartCenterFrame_Go_ChartCenterHomeFrame({10, 0, -10}));
    const Vector3D before = rig.chartCenterFrame_CameraCenterFrame;
    chain.clearRecords();
    // The Z stage target is 1120 - z, giving -380 and 1320 mm for the first two; the X stage
    // target is x + 148.88, giving 648.88 mm for the third. In each of these the other stage's
    // target is within reach, so it must be held back as well.
    const Vector3D refused[] = {
        {0, 99.3f, 1500},   // Z stage below its travel
        {0, 99.3f, -200},   // Z stage beyond 1200 mm
        {500, 99.3f, 1000}, // X stage beyond 300 mm
        {nan_, 99.3f, 1000},
        {0, 99.3f, inf_},
    };
    for (const Vector3D& v : refused)
        EXPECT_THROW(QV_RIG(rig.chartCenterFrame_Go_CameraCenterFrame(v)), std::runtime_error) << v.x << " " << v.z;
    EXPECT_TRUE(moveTargets_mm(chain.commands(1)).empty());
    EXPECT_TRUE(moveTargets_mm(chain.commands(2)).empty());
    expectNear(rig.chartCenterFrame_CameraCenterFrame, before, 0);
}

// The fault hits commands that start with prefix. "move" makes the move itself fail, while "get
// pos" lets it be accepted and spoils the position reading that follows.
struct FaultCase {
    const char* name;
    ZaberEmulator::Fault fault;
    const char* prefix;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class KtrFailedMoves : public KtrRig, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(KtrFailedMoves, RaiseAndLeaveTheRecordedPosition)
{
    connect();
    QV_RIG(rig.chartCenterFrame_Go_ChartCenterHomeFrame({10, 0, -10}));
    const Vector3D before = rig.chartCenterFrame_CameraCenterFrame;
    // Only the Z stage at address 1 misbehaves; the X stage stays healthy, and the move as a whole
    // must still fail.
    chain.misbehave(GetParam().fault, -1, GetParam().prefix, 1);
    EXPECT_THROW(QV_RIG(rig.chartCenterFrame_Go_ChartCenterHomeFrame({20, 0, -30})), std::runtime_error);
    chain.clearFaults();
    expectNear(rig.chartCenterFrame_CameraCenterFrame, before, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, KtrFailedMoves,
                         ::testing::Values(FaultCase{"MoveRejected", ZaberEmulator::Fault::Reject, "move"},
                                           FaultCase{"PositionUnreadable", ZaberEmulator::Fault::Garbage, "get pos"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KtrRig, AStageFailingMidMoveStopsTheOtherAtOnceAndIsNamed)
{
    connect();
    // Both stages 100 mm out at 5 mm/s: 20 s on the way.
    rig.stageVelocity = 5;
    // The move blocks the test's own thread, so the fault has to come from another one. Waiting
    // until the X stage has passed 1 mm, about 0.2 s at 5 mm/s, puts the failure in the middle of
    // the travel.
    std::thread failure([&] {
        if (qvtest::waitUntil([&] { return chain.position(2) >= 1; }))
            chain.misbehave(ZaberEmulator::Fault::Reject, -1, "get pos", 1);
    });
    // The error is caught and kept rather than left to escape, because the thread must be joined
    // first: destroying a joinable std::thread ends the program.
    std::string error;
    try {
        QV_RIG(rig.chartCenterFrame_Go_ChartCenterHomeFrame({100, 0, -100}));
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    failure.join();
    EXPECT_NE(error.find("KTRFraming move: the Z stage failed: Device 1 rejected command 'get pos': BADDATA; stopped the "
                         "X stage with it"),
              std::string::npos)
        << error;
    // The X stage had its stop and rests far from its target.
    const auto x = chain.commands(2, 1);
    EXPECT_NE(std::find(x.begin(), x.end(), "stop"), x.end());
    // Read right after the move raised, so the rig must have waited for the X stage to come to
    // rest before reporting the failure.
    EXPECT_EQ(chain.motion(2).speed, 0);
    EXPECT_LT(chain.position(2), 80);
    chain.clearFaults();
}

TEST_F(KtrRig, HomeStandsTheZStageOffThenHomesBothStages)
{
    connect();
    // Takes both stages away from zero, X to 30 mm and Z to 40 mm, so that homing has something to
    // do.
    QV_RIG(rig.chartCenterFrame_Go_ChartCenterHomeFrame({30, 0, -40}));
    chain.clearRecords();
    QV_RIG(rig.Home());
    const auto z = chain.commands(1);
    const auto zMove = std::find_if(z.begin(), z.end(), [](const std::string& c) { return c.rfind("move abs", 0) == 0; });
    const auto zHome = std::find(z.begin(), z.end(), "home");
    ASSERT_NE(zMove, z.end());
    ASSERT_NE(zHome, z.end());
    // Both iterators point into the same command list, so their distance from its start gives the
    // order: the stand-off to 20 mm comes before the home. The X stage gets no such move.
    EXPECT_LT(zMove - z.begin(), zHome - z.begin());
    EXPECT_NEAR(moveTargets_mm(z)[0], 20, 1e-3);
    const auto x = chain.commands(2);
    EXPECT_NE(std::find(x.begin(), x.end(), "home"), x.end());
    EXPECT_TRUE(moveTargets_mm(x).empty());
    EXPECT_NEAR(chain.position(1), 0, 1e-6);
    EXPECT_NEAR(chain.position(2), 0, 1e-6);
    expectNear(rig.chartCenterFrame_CameraCenterFrame, {-148.88f, 99.3f, 1120});
}

// ---- calibration ----

struct CalibrationCase {
    const char* name;
    const char* input;
    bool stored;
    int refusedAnswers;
};
void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.name; }

class KtrCalibration : public KtrRig, public ::testing::WithParamInterface<CalibrationCase> {};

// A stored offset of 5 is in force before; a reading of 3.9 inches (99.06 mm) after the move to
// 114.3 mm gives an offset of 114.3 - 139.06 = -24.76, whatever the old offset was.
TEST_P(KtrCalibration, StoresTheOffsetOnlyWhenTheDialogueCompletes)
{
    const CalibrationCase& c = GetParam();
    chain.storeNumber(1, "calz", 5);
    connect();
    ScriptedInput input(c.input);
    if (c.stored) {
        // The reading of 99.06 mm plus 40 is the 139.06 subtracted from 114.3. The result must be
        // the same in three places: the returned vector, the rig's field and the number kept on
        // the Z stage.
        const Vector3D result = QV_RIG(rig.doCalibrationAndValidation());
        expectNear(result, {0, 0, -24.76f}, 2e-3f);
        expectNear(rig.calibrationOffset, result, 0);
        EXPECT_NEAR(chain.storedNumber(1, "calz"), -24.76, 2e-3);
        EXPECT_EQ(logMessagesContaining("calibration vector stored in Z axis device").size(), 1u);
        const auto verify = logMessagesContaining("Verify Micrometer to be ");
        ASSERT_EQ(verify.size(), 2u);
        // The two check positions lie 10 mm and 40 mm below the reading: 89.06 / 25.4 = 3.5063 and
        // 59.06 / 25.4 = 2.3252 inches.
        EXPECT_NEAR(numberAfter(verify[0], "to be "), 3.5063, 1e-4);
        EXPECT_NEAR(numberAfter(verify[1], "to be "), 2.3252, 1e-4);
        EXPECT_NEAR(numberAfter(logMessagesContaining("Micrometer reading in millimeters is :").at(0), ":"), 99.06, 1e-3);
        // The last check put the chart at the reading itself.
        EXPECT_NEAR(rig.chartCenterFrame_CameraCenterFrame.z, 99.06f, 2e-3f);
        // The stage target is 1120 - offset - z. With the new offset of -24.76 that is 1045.7 mm,
        // which also shows that the checks already move with the new offset.
        EXPECT_NEAR(chain.position(1), 1120 + 24.76 - 99.06, 2e-3);
    } else {
        EXPECT_THROW(QV_RIG(rig.doCalibrationAndValidation()), std::runtime_error);
        // A dialogue that breaks off must leave the old offset of 5 both on the device and in the
        // rig, or the two would disagree until the next initialize.
        EXPECT_EQ(chain.storedNumber(1, "calz"), 5);
        expectNear(rig.calibrationOffset, {0, 0, 5}, 0);
        EXPECT_TRUE(logMessagesContaining("calibration vector stored").empty());
    }
    EXPECT_EQ(logMessagesContaining("refused").size(), size_t(c.refusedAnswers));
    // The first prompt appears once in every case: a refused answer repeats its own question, not
    // the whole dialogue.
    EXPECT_EQ(logMessagesContaining("Use Alignment Block to flush micrometer and set dial to read 0 and press ENTER:").size(), 1u);
}

// A complete dialogue is two Enters, the reading and three more Enters, where text such as "ok"
// also passes for an Enter. The five refusals of the second case are "four", "-1", the empty line,
// "3.9x" and "1.5". The last case stops one Enter short, after the reading was accepted, and still
// stores nothing.
INSTANTIATE_TEST_SUITE_P(
    Dialogues, KtrCalibration,
    ::testing::Values(CalibrationCase{"GoodAnswers", "\n\n3.9\n\n\nok\n", true, 0},
                      CalibrationCase{"BadAnswersAskedAgain", "\n\nfour\n-1\n\n3.9x\n1.5\n3.9\n\n\n\n", true, 5},
                      // 1e30 inches would be stored as an offset of -2.54e+31 mm; 60 inches (1524 mm)
                      // gives one beyond the Z stage's 1200 mm of travel.
                      CalibrationCase{"ReadingsBeyondTheTravelAskedAgain", "\n\n1e30\n60\n3.9\n\n\n\n", true, 2},
                      CalibrationCase{"InputEndsBeforeTheReading", "\n\n", false, 0},
                      CalibrationCase{"InputEndsWhileBadAnswersAreAskedAgain", "\n\nnan\n", false, 1},
                      CalibrationCase{"InputEndsBeforeTheLastEnter", "\n\n3.9\n\n\n", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KtrRig, ACalibrationWhoseMoveFailsStoresNothing)
{
    chain.storeNumber(1, "calz", 5);
    connect();
    // The answers are complete, so the rejected move is the only thing that can make the
    // calibration fail.
    ScriptedInput input("\n\n3.9\n\n\n\n");
    chain.misbehave(ZaberEmulator::Fault::Reject, -1, "move", 1);
    EXPECT_THROW(QV_RIG(rig.doCalibrationAndValidation()), std::runtime_error);
    EXPECT_EQ(chain.storedNumber(1, "calz"), 5);
    expectNear(rig.calibrationOffset, {0, 0, 5}, 0);
}

// ---- beside other devices ----

TEST(KtrBeside, AnotherConnectedDeviceKeepsWorkingAndTheRigIsInitialisedOnce)
{
    ZaberEmulator chain(ktrChain(), "ttyZaber");
    const std::string folder = chain.linkFolder();
    setSerialPortLister([folder] { return qvtest::listFolder(folder); });
    qvtest::RoboClawSimulator roboClaw;
    roboClaw.setCountsPerSecondPerDrive(20);

    ControlSystem system;
    LiftingCollumnController columnController;
    LiftingCollumnDeviceInfo column;
    columnController.port = roboClaw.devicePath();
    columnController.addDeviceInfo(&column);
    system.addDeviceController(&columnController);
    // The column is connected before the rig exists, so the rig's own initialize must add its
    // controller without disturbing a connection already in use.
    QV_BOUNDED(system.initializeDevices());
    ASSERT_TRUE(columnController.isConnected());
    {
        // The inner scope destroys the rig while the control system still lives, which lets the
        // test see its controller leave the system's list.
        KTRFraming rig;
        rig.zaberPort = chain.devicePath();
        QV_RIG(rig.initialize(&system));
        EXPECT_TRUE(columnController.isConnected());
        EXPECT_THROW(rig.initialize(&system), std::runtime_error);
        ASSERT_TRUE(rig.zaberCont()->isConnected());
        rig.stageVelocity = 50;
        QV_RIG(rig.chartCenterFrame_Go_ChartCenterHomeFrame({5, 0, -5}));
        EXPECT_NEAR(chain.position(1), 5, 1e-3);
        const auto controllers = system.controllers();
        EXPECT_EQ(controllers.size(), 2u);
    }
    // The rig took its controller with it; the column still moves.
    EXPECT_EQ(system.controllers(), std::vector<DeviceController*>{&columnController});
    LiftingCollumnCommandMovementPackage move;
    // The target is in encoder counts here, not millimetres: 200 brings the encoder to about 200.
    move.disp_target = 200;
    EXPECT_TRUE(QV_BOUNDED(column.addCommand(&move)->runFull()));
    EXPECT_NEAR(roboClaw.encoder(), 200, 10);
    // Done by hand because this test has no fixture: the system shuts down while the controller
    // and both simulated devices still exist, and then the global lister is reset.
    QV_BOUNDED(system.unInitialize());
    setSerialPortLister(nullptr);
}

} // namespace
