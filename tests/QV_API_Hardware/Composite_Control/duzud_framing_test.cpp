// The DUZUD rig against the RoboClaw simulator (the column) and the Zaber chain emulator (the
// distance stage at address 1): placing the chart, homing and the range-finder calibration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API_Hardware/Composite_Control/DUZUD_Framing.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "ColumnRigFixture.h"
#include "support/BoundedWait.h"

using namespace Kelvara;
using qvtest::logMessagesContaining;
using framingtest::moveTargets_mm;
using framingtest::ScriptedInput;
using qvtest::ZaberEmulator;
using namespace std::chrono_literals;

namespace {

constexpr float nan_ = std::numeric_limits<float>::quiet_NaN();

void expectNear(const Vector3D& got, const Vector3D& want, float tol = 1e-3f)
{
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

class DuzudRig : public framingtest::ColumnAndStages {
protected:
    DuzudRig() : ColumnAndStages({ZaberEmulator::linearDevice(1, 600)}) {}
    void connect()
    {
        rig.zaberPort = chain.devicePath();
        rig.liftingColumnPort = roboClaw.devicePath();
        QV_RIG(rig.initialize(&system));
        ASSERT_TRUE(rig.internals->liftingController->isConnected());
        ASSERT_TRUE(rig.internals->zaberCont->isConnected());
        chain.clearRecords();
        roboClaw.clearRecords();
    }
    // Fast stage moves keep the tests short; the emulator moves at the commanded speed.
    void fastStage()
    {
        rig.internals->zaberAxis->maxVelLimit = 2000;
        rig.stageVelocity = 1000;
    }
    // The column stands on its lower end stop after homing.
    void columnEndStopBelow() { roboClaw.setEndStops(roboClaw.encoder() - 300, 1e9); }
    double lastStageTarget()
    {
        const auto targets = moveTargets_mm(chain.commands(1));
        return targets.empty() ? NAN : targets.back();
    }
    DUZUD_Framing rig;
};

TEST_F(DuzudRig, InitializeSetsTheReferenceAndSpeedsAndIsRefusedASecondTime)
{
    rig.chartDisplacement_Ref = {1, 2, 3};
    rig.stageVelocity = 5;
    connect();
    EXPECT_EQ(rig.className(), "DUZUD_Framing");
    expectNear(rig.chartDisplacement_Ref, {0, 0, 2020}, 0);
    expectNear(rig.currentChartDisplacement, {0, 0, 2020}, 0);
    EXPECT_EQ(rig.stageVelocity, 20);
    EXPECT_EQ(rig.stageAcceleration, 25);
    EXPECT_EQ(rig.internals->zaberAxis->alias, "Z Axis");
    EXPECT_THROW(rig.initialize(&system), std::runtime_error);
    EXPECT_TRUE(rig.internals->zaberCont->isConnected());
    EXPECT_EQ(system.controllers().size(), 2u);
}

TEST(DuzudWithoutSystem, InitializeNeedsAControlSystem)
{
    DUZUD_Framing rig;
    EXPECT_THROW(rig.initialize(nullptr), std::runtime_error);
    EXPECT_EQ(rig.internals, nullptr);
    EXPECT_THROW(rig.go_Chart_YZ({0, 0, 2000}), std::runtime_error);
}

TEST_F(DuzudRig, WithoutCalibrationAMoveUsesTheInitialReference)
{
    connect();
    fastStage();
    QV_RIG(rig.go_Chart_YZ({0, 30, 2000}));
    EXPECT_NEAR(lastStageTarget(), 20, 1e-3);
    EXPECT_NEAR(roboClaw.encoder(), 30 * 20.389, 5);
    expectNear(rig.currentChartDisplacement, {0, 30, 2000}, 0);
    EXPECT_EQ(logMessagesContaining("Current chart displacement: [0,30,2000]").size(), 1u);
}

TEST_F(DuzudRig, TargetsThatAreNotFiniteOrOutOfReachAreRefusedBeforeAnyAxisMoves)
{
    connect();
    // The stage before 0 and beyond 600 mm, the column below its end stop, a height that is no number.
    for (const Vector3D& d : {Vector3D{0, 0, 3000}, Vector3D{0, 0, 1000}, Vector3D{0, -100, 2000}, Vector3D{0, nan_, 2000}})
        EXPECT_THROW(QV_RIG(rig.go_Chart_YZ(d)), std::runtime_error) << d.z;
    expectNothingMoved({1});
    expectNear(rig.currentChartDisplacement, {0, 0, 2020}, 0);
}

TEST_F(DuzudRig, AFailedMoveRaisesAndKeepsTheCurrentDisplacement)
{
    connect();
    chain.misbehave(ZaberEmulator::Fault::Reject, -1, "move", 1);
    EXPECT_THROW(QV_RIG(rig.go_Chart_YZ({0, 5, 2000})), std::runtime_error);
    expectNear(rig.currentChartDisplacement, {0, 0, 2020}, 0);
}

TEST_F(DuzudRig, HomeHomesTheStageAndZeroesTheColumnOnItsLowerEndStop)
{
    connect();
    chain.setPosition(1, 1, 40);
    columnEndStopBelow();
    QV_RIG(rig.home());
    const auto stage = chain.commands(1);
    const auto home = std::find(stage.begin(), stage.end(), "home");
    ASSERT_NE(home, stage.end());
    // After the home, a move to 0.
    EXPECT_EQ(moveTargets_mm(std::vector<std::string>(home, stage.end())), std::vector<double>{0});
    // Zeroed before and after the drive down (the column also holds a count below 0 at 0 meanwhile).
    const auto sets = encoderSets();
    EXPECT_GE(sets.size(), 2u);
    EXPECT_EQ(std::count(sets.begin(), sets.end(), 0), std::ptrdiff_t(sets.size()));
    EXPECT_GT(roboClaw.requestsFor(framingtest::cmdBackward).size(), 0u);
    EXPECT_EQ(roboClaw.encoder(), 0);
}

// Why the device's last command failed, as its status keeps it.
std::string reasonKeptBy(DeviceInfo& device)
{
    CommandStatus* status = device.activeCommand;
    return status ? status->internals->failureReason() : "(no command)";
}

// The rig's move raised: its text, or empty when it did not raise.
std::string errorOf(const std::function<void()>& operation)
{
    try {
        operation();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

TEST_F(DuzudRig, AColumnFailureWhileHomingStopsTheStageItsHomeHadStarted)
{
    chain.setPosition(1, 1, 300); // 30 s from home at the stage's own speed
    connect();
    roboClaw.misbehave(qvtest::RoboClawSimulator::Fault::Nak, -1, framingtest::cmdSetEncoder);
    const std::string error = errorOf([&] { QV_RIG(rig.home()); });
    // Named with the reason the encoder command keeps, although it failed as it started.
    EXPECT_NE(error.find("DUZUD_Framing home: the column (command "), std::string::npos) << error;
    EXPECT_NE(error.find(") failed: " + reasonKeptBy(*rig.internals->liftingDevice)), std::string::npos) << error;
    EXPECT_EQ(reasonKeptBy(*rig.internals->liftingDevice).rfind("setting the encoder failed: ", 0), 0u);
    // The stage had its stop before the home ended, and rests where it braked, far from home.
    const auto stage = chain.commands(1, 1);
    const auto home = std::find(stage.begin(), stage.end(), "home");
    ASSERT_NE(home, stage.end());
    EXPECT_TRUE(std::find(home, stage.end(), "stop") != stage.end()) << ::testing::PrintToString(stage);
    // Within the first error's stack trace (its symbols are read then; slower under the
    // sanitizers) the stage travels a few tens of millimetres at its 10 mm/s.
    const double allowed_mm = 10.0 * qvtest::scaledForThisRun(std::chrono::seconds(5)).count() / 1000.0;
    EXPECT_GT(chain.motion(1).restPoint * 0.047625e-3, 300 - allowed_mm);
}

// Injects a failure from another thread once the column has travelled 500 counts, and tells when.
class FailureOnTheWay {
public:
    FailureOnTheWay(qvtest::RoboClawSimulator& column, std::function<void()> inject)
        : thread([this, &column, inject = std::move(inject)] {
              if (!qvtest::waitUntil([&] { return column.encoder() >= 500; }))
                  return;
              at = std::chrono::steady_clock::now();
              inject();
              injected = true;
          })
    {
    }
    ~FailureOnTheWay() { join(); }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    std::atomic<bool> injected{false};
    std::chrono::steady_clock::time_point at;

private:
    std::thread thread;
};

// The chart 200 mm up (4078 counts, 2.5 s of the column's travel) and the stage 100 mm out at
// 5 mm/s (20 s): a failure of either axis on the way leaves the other far from its target.
const Vector3D farAway{0, 200, 1920};
constexpr double stageTarget_mm = 100;
constexpr double columnTarget = 200 * 20.389;

struct ColumnFailureCase {
    const char* name;
    bool vanishes; // the port goes; otherwise the RoboClaw falls silent
    const char* cause;
};
void PrintTo(const ColumnFailureCase& c, std::ostream* os) { *os << c.name; }

class DuzudColumnFailure : public DuzudRig, public ::testing::WithParamInterface<ColumnFailureCase> {};

TEST_P(DuzudColumnFailure, StopsTheStageAtOnceAndNamesTheColumnAndWhy)
{
    const ColumnFailureCase& c = GetParam();
    connect();
    rig.stageVelocity = 5;
    FailureOnTheWay failure(roboClaw, [&] {
        if (c.vanishes)
            roboClaw.vanish();
        else
            roboClaw.misbehave(qvtest::RoboClawSimulator::Fault::Silence, -1);
    });
    const std::string error = errorOf([&] { QV_RIG(rig.go_Chart_YZ(farAway)); });
    failure.join();
    ASSERT_TRUE(failure.injected);
    EXPECT_NE(error.find(std::string("DUZUD_Framing move: the column failed: ") + c.cause), std::string::npos) << error;
    EXPECT_NE(error.find("its controller is disconnected; stopped the stage with it"), std::string::npos) << error;
    // The rig names the reason the column's status keeps: the column's own, not the disconnection's.
    EXPECT_EQ(reasonKeptBy(*rig.internals->liftingDevice), c.cause);

    // The stage had its stop and came to rest before the move raised, far from its target.
    const auto stage = chain.requests();
    const auto stop = std::find_if(stage.begin(), stage.end(), [](const auto& r) { return r.command == "stop"; });
    ASSERT_NE(stop, stage.end());
    if (c.vanishes) {
        EXPECT_LT(stop->at - failure.at, qvtest::scaledForThisRun(2s));
    }
    EXPECT_EQ(chain.motion(1).speed, 0);
    EXPECT_LT(chain.position(1), stageTarget_mm - 20);
    expectNear(rig.currentChartDisplacement, {0, 0, 2020}, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DuzudColumnFailure,
    ::testing::Values(ColumnFailureCase{"PortVanishes", true, "Lost the RoboClaw's port while tracking"},
                      ColumnFailureCase{"RoboClawFallsSilent", false, "Encoder read failed 3 times in a row: no reply"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StageFailureCase {
    const char* name;
    std::function<void(ZaberEmulator&)> inject;
    const char* cause;  // how the reason the stage's status keeps begins
    bool disconnects; // the stage's controller
};
void PrintTo(const StageFailureCase& c, std::ostream* os) { *os << c.name; }

class DuzudStageFailure : public DuzudRig, public ::testing::WithParamInterface<StageFailureCase> {};

TEST_P(DuzudStageFailure, StopsTheColumnAtOnceAndNamesTheStageAndWhy)
{
    const StageFailureCase& c = GetParam();
    connect();
    rig.stageVelocity = 5;
    FailureOnTheWay failure(roboClaw, [&] { c.inject(chain); });
    const std::string error = errorOf([&] { QV_RIG(rig.go_Chart_YZ(farAway)); });
    failure.join();
    ASSERT_TRUE(failure.injected);
    // The rig names the reason the stage's status keeps, the stage's own.
    const std::string reason = reasonKeptBy(*rig.internals->zaberDevice);
    EXPECT_EQ(reason.rfind(c.cause, 0), 0u) << reason;
    EXPECT_NE(error.find("DUZUD_Framing move: the stage failed: " + reason), std::string::npos) << error;
    EXPECT_NE(error.find("; stopped the column with it"), std::string::npos) << error;
    EXPECT_EQ(error.find("its controller is disconnected") != std::string::npos, c.disconnects) << error;
    // The column's drive is off, far below its target.
    EXPECT_EQ(roboClaw.drive(), 0);
    EXPECT_LT(roboClaw.encoder(), columnTarget - 1000);
    EXPECT_TRUE(rig.internals->liftingController->isConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DuzudStageFailure,
    ::testing::Values(StageFailureCase{"PositionRejected",
                                       [](ZaberEmulator& chain) { chain.misbehave(ZaberEmulator::Fault::Reject, -1, "get pos"); },
                                       "Device 1 rejected command 'get pos': BADDATA", false},
                      StageFailureCase{"PortVanishes", [](ZaberEmulator& chain) { chain.vanish(); }, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct CalibrationCase {
    const char* name;
    const char* input;
    bool completes;
    int refusedAnswers;
};
void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.name; }

class DuzudCalibration : public DuzudRig, public ::testing::WithParamInterface<CalibrationCase> {};

// Raise 50 mm, range 2000 mm, dot 10 mm above the chart centre: the reference is (0, 10, 2000) at
// 1019.45 counts; then the chart at (0, 60, 1500) puts the stage at 500 mm and the column at
// 2038.9 counts.
TEST_P(DuzudCalibration, TakesTheReferenceOnlyWhenEveryAnswerIsIn)
{
    const CalibrationCase& c = GetParam();
    connect();
    fastStage();
    columnEndStopBelow();
    ScriptedInput input(c.input);
    if (c.completes) {
        QV_RIG(rig.calibrate());
        EXPECT_NEAR(rig.liftingCol_refPos, 1019.45f, 1e-2);
        expectNear(rig.chartDisplacement_Ref, {0, 10, 2000});
        expectNear(rig.currentChartDisplacement, {0, 10, 2000});
        EXPECT_NEAR(roboClaw.encoder(), 1019.45, 5);
        EXPECT_EQ(logMessagesContaining("after initializing the frame to keep settings and not calibrate again.").size(), 1u);
        QV_RIG(rig.go_Chart_YZ({0, 60, 1500}));
        EXPECT_NEAR(lastStageTarget(), 500, 1e-3);
        EXPECT_NEAR(roboClaw.encoder(), 2038.9, 5);
        expectNear(rig.currentChartDisplacement, {0, 60, 1500}, 0);
    } else {
        EXPECT_THROW(QV_RIG(rig.calibrate()), std::runtime_error);
        EXPECT_EQ(rig.liftingCol_refPos, 0);
        expectNear(rig.chartDisplacement_Ref, {0, 0, 2020}, 0);
        expectNear(rig.currentChartDisplacement, {0, 0, 2020}, 0);
    }
    EXPECT_EQ(logMessagesContaining("refused").size(), size_t(c.refusedAnswers));
}

INSTANTIATE_TEST_SUITE_P(Dialogues, DuzudCalibration,
                         ::testing::Values(CalibrationCase{"GoodAnswers", "50\n2000\n10\n", true, 0},
                                           CalibrationCase{"BadAnswersAskedAgain", "-5\nfifty\n50\n0\n\n2000\nx\n10\n",
                                                           true, 5},
                                           // 1e30 mm is more counts than the column's encoder holds.
                                           CalibrationCase{"RaiseBeyondTheColumnAskedAgain", "1e30\n50\n2000\n10\n",
                                                           true, 1},
                                           CalibrationCase{"InputEndsBeforeTheRaise", "", false, 0},
                                           CalibrationCase{"InputEndsBeforeTheDotOffset", "50\n2000\n", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
