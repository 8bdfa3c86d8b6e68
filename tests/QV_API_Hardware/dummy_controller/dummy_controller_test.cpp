// The simulated mover: how it closes in on its target, its progress, and targets changed while
// it runs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>
#include <cstdio>
#include <optional>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStateInfo.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/dummy_controller/DummyController.h"
#include "QV_API_Hardware/dummy_controller/LoopBackComController.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "support/BoundedWait.h"

using namespace std::chrono_literals;
using namespace Kelvara;

namespace {

// SetUp registers the device with the controller before the controller joins the system and
// initialization runs. TearDown uninitializes the system while all members still exist; they are
// then destroyed in reverse order, packages first and the system last.
class DummyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device.setEnableCommandLogging(false);
        controller.addDeviceInfo(&device);
        system.addDeviceController(&controller);
        system.initializeDevices();
    }
    void TearDown() override { QV_BOUNDED(system.unInitialize()); }

    // Adds a movement to `target` (the package is kept for the test's lifetime).
    CommandStatus* movement(float target, bool continuous = false)
    {
        auto package = std::make_shared<MovementCommandPackage>();
        package->disp_target = target;
        package->continuous = continuous;
        // addCommand gets a raw pointer, so this list holds the shared owner. Without it the
        // package would be freed when the helper returns, while the command could still read it.
        packages.push_back(package);
        return device.addCommand(package.get());
    }

    // Runs a non-continuous movement one pass at a time; returns the number of passes.
    int stepToEnd(CommandStatus* status, const std::function<void(MovementStateInfo*)>& afterPass = nullptr)
    {
        EXPECT_TRUE(QV_BOUNDED(status->initialize()));
        // A movement that starts on its target finishes here without a pass, so the loop is
        // skipped and 0 is returned. Otherwise the command now stands waiting, and a pass runs
        // when update is called.
        QV_BOUNDED(status->waitUpdateReadyOrFinished());
        int passes = 0;
        while (!status->isFinished()) {
            status->update(true);
            QV_BOUNDED(status->waitUpdateReadyOrFinished());
            ++passes;
            if (afterPass)
                afterPass(As_MovementStateInfo(status->stateInfo()));
        }
        return passes;
    }

    // Steps a continuous movement n passes.
    void step(CommandStatus* status, int n)
    {
        for (int i = 0; i < n; ++i) {
            status->update(true);
            // Waits for readiness alone, because a continuous movement does not finish by itself;
            // a movement that can end needs stepToEnd.
            QV_BOUNDED(status->waitUpdateReady());
        }
    }

    ControlSystem system;
    DummyController controller;
    DummyDeviceInfo device;
    std::vector<std::shared_ptr<MovementCommandPackage>> packages;
};

// Each pass covers 1 percent of what is left, so after n passes 10 x 0.99^n remains. After 458
// passes that is about 0.1002, after 459 about 0.0992, which is the first value below 0.1. The
// movement therefore ends at about 9.901 and never lands exactly on 10, and its progress stops
// near 0.99 rather than at 1.
TEST_F(DummyTest, MovementClosesOnePercentPerPass)
{
    float lastPercent = 0;
    CommandStatus* status = movement(10);
    const int passes = stepToEnd(status, [&](MovementStateInfo* state) {
        EXPECT_GE(state->percentFinished, lastPercent);
        lastPercent = state->percentFinished;
    });
    EXPECT_EQ(passes, 459);
    EXPECT_TRUE(status->isSuccessful());
    auto* state = As_MovementStateInfo(status->stateInfo());
    EXPECT_NEAR(state->currentPos, 9.901f, 0.001f);
    EXPECT_FLOAT_EQ(state->currentTargetPos, 10);
    EXPECT_NEAR(state->percentFinished, 0.99f, 0.001f);
    EXPECT_EQ(status->alias, device.alias + "_commandId_0");
}

// The start at 0 is only 0.05 away, inside the 0.1 within which a movement counts as arrived.
TEST_F(DummyTest, MovementAlreadyOnTargetMakesNoPass)
{
    CommandStatus* status = movement(0.05f);
    EXPECT_EQ(stepToEnd(status), 0);
    EXPECT_TRUE(status->isSuccessful());
}

struct ProgressCase {
    const char* name;
    float from;
    float to;
};

// GoogleTest finds PrintTo by the argument's type, so it has to stay in the same namespace as the
// struct. Without it a failure would show the case as raw bytes.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.from << " to " << c.to; }

class DummyProgressTest : public DummyTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(DummyProgressTest, StaysWithinZeroAndOne)
{
    // The device starts at 0, so other starting points are reached by a real movement first. That
    // one stops just short, so "from 10" really begins at about 9.9.
    if (GetParam().from != 0) {
        ASSERT_TRUE(QV_BOUNDED(movement(GetParam().from)->runFull()));
    }
    float lastPercent = 0;
    stepToEnd(movement(GetParam().to), [&](MovementStateInfo* state) {
        ASSERT_FALSE(std::isnan(state->percentFinished));
        EXPECT_GE(state->percentFinished, lastPercent);
        EXPECT_LE(state->percentFinished, 1.0f);
        lastPercent = state->percentFinished;
    });
    // Stopping within 0.1 of the target leaves at most about 2 percent of the shortest distance
    // here (0.1 of 4.9), so 0.95 is passed in each case. It also proves that the callback ran,
    // since lastPercent starts at 0.
    EXPECT_GT(lastPercent, 0.95f);
}

INSTANTIATE_TEST_SUITE_P(Moves, DummyProgressTest,
                         ::testing::Values(ProgressCase{"Forward", 0, 10}, ProgressCase{"Backward", 10, 5},
                                           ProgressCase{"BackToZero", 10, 0}, ProgressCase{"Negative", 0, -10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DummyTest, SteppedContinuousMovementFollowsUpdatedTarget)
{
    CommandStatus* status = movement(5, true);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    auto* package = As_MovementCommandPackage(status->commandPackage());
    auto* state = As_MovementStateInfo(status->stateInfo());
    // After 600 passes 5 x 0.99^600, about 0.012, is left, well inside the tolerance. The 800
    // passes below shrink the distance of about 8 to -3 to under 0.01.
    step(status, 600);
    EXPECT_NEAR(state->currentPos, 5, 0.1f);
    EXPECT_FALSE(status->isFinished()) << "a continuous movement runs until stopped";

    // The new target goes into the update package, not the one in use, and takes effect only once
    // it is marked ready. All changes belong before that mark.
    As_MovementCommandPackage(package->prepareUpdatePackage())->disp_target = -3;
    package->markUpdatePackageReady();
    step(status, 800);
    EXPECT_FLOAT_EQ(state->currentTargetPos, -3);
    EXPECT_NEAR(state->currentPos, -3, 0.1f);
    EXPECT_FALSE(status->isFinished());

    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
}

// The position of the newest "sim update" line: the running command's own report, read without
// touching the state record it is writing.
std::optional<float> lastLoggedPosition(const std::string& alias, float target)
{
    const std::string head = "sim update " + alias + ", currentPos: ";
    auto singleton = ControlSingleton::GetInstance();
    std::lock_guard lock(singleton->logBufferMutex);
    // Searches from the newest message backwards under the log's lock, since the command's thread
    // may be logging meanwhile. rfind with position 0 tests for a prefix only.
    for (auto it = singleton->logMessages.rbegin(); it != singleton->logMessages.rend(); ++it) {
        if (it->message.rfind(head, 0) != 0)
            continue;
        float pos = 0;
        float loggedTarget = 0;
        // The newest matching line decides. If it still names the old target the result is empty,
        // so a position reported before the update took effect is not mistaken for progress
        // towards the new one. The exact comparison suits targets such as 7 that survive printing
        // unchanged.
        if (std::sscanf(it->message.c_str() + head.size(), "%f, targetPos: %f", &pos, &loggedTarget) == 2 &&
            loggedTarget == target)
            return pos;
        return std::nullopt;
    }
    return std::nullopt;
}

TEST_F(DummyTest, FreeRunningContinuousMovementFollowsUpdatedTarget)
{
    // lastLoggedPosition depends on the command's log lines, which the fixture switches off.
    device.setEnableCommandLogging(true);
    device.updateDelayTime_S = 0.001f;
    CommandStatus* status = movement(2, true);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    auto* package = As_MovementCommandPackage(status->commandPackage());
    As_MovementCommandPackage(package->prepareUpdatePackage())->disp_target = 7;
    package->markUpdatePackageReady();
    ASSERT_TRUE(qvtest::waitUntil([&] {
        const auto pos = lastLoggedPosition(status->alias, 7);
        return pos && std::fabs(*pos - 7) < 0.2f;
    }, 30s));
    EXPECT_FALSE(status->isFinished());
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_FALSE(status->isSuccessful());
    // The state record may be read directly here because the command has finished and no longer
    // writes it.
    EXPECT_NEAR(As_MovementStateInfo(status->stateInfo())->currentPos, 7, 0.2f);
}

// Targets at the ends of the float range: the distance between them overflows a float, which once
// turned the position into NaN for good, after which every move reported success.
TEST_F(DummyTest, ExtremeTargetsKeepThePositionFinite)
{
    double previous = 0;
    // After 100 passes about 37 percent of the distance is left, so the first target brings the
    // position to about -2.2e38. From there to 3.4e38 is about 5.6e38, beyond the float maximum of
    // about 3.4e38. The last target, 10, checks that an ordinary move still works from so far out.
    for (float target : {-3.4e38f, 3.4e38f, 10.0f}) {
        // A hundred passes bring the position far enough out for the next distance to overflow.
        CommandStatus* status = movement(target, true);
        ASSERT_TRUE(QV_BOUNDED(status->initialize())) << target;
        step(status, 100);
        auto* state = As_MovementStateInfo(status->stateInfo());
        EXPECT_TRUE(std::isfinite(state->currentPos)) << target;
        EXPECT_TRUE(std::isfinite(state->percentFinished)) << target;
        // The distances are taken in double, as the same subtraction in float could overflow in
        // the test itself.
        EXPECT_LT(std::fabs(double(target) - state->currentPos), std::fabs(double(target) - previous))
            << "closing in on " << target;
        previous = state->currentPos;
        status->stop();
        QV_BOUNDED(status->waitFinished());
    }
}

TEST_F(DummyTest, PackageItDoesNotKnowIsRefused)
{
    MonitorCommandPackage monitor;
    CommandStatus* status = device.addCommand(&monitor);
    // The package is accepted by addCommand and refused only when the command is started. The
    // refusal must also leave the command failed and not busy, so that nobody waits for it.
    EXPECT_THROW(status->runASync(), std::runtime_error);
    EXPECT_TRUE(status->failed);
    EXPECT_FALSE(status->isBusy());
}

TEST(DummyControllerTest, MovementForADeviceThatIsNotADummyIsRefused)
{
    ControlSystem system;
    DummyController controller;
    DeviceInfo plain;
    controller.addDeviceInfo(&plain);
    system.addDeviceController(&controller);
    system.initializeDevices();
    MovementCommandPackage package;
    CommandStatus* status = system.addDeviceCommandDevId(plain.apiDeviceId, &package);
    EXPECT_THROW(status->runASync(), std::runtime_error);
    EXPECT_TRUE(status->failed);
    EXPECT_FALSE(status->isBusy());
    system.unInitialize();
}

// A family device not yet in a control system refuses a command with an error, never a crash.
TEST(FamilyDeviceAddCommand, OutsideAControlSystemIsAClearError)
{
    MovementCommandPackage package;
    DummyDeviceInfo dummy;
    LoopBackComDeviceInfo loopBack;
    LiftingCollumnDeviceInfo column;
    // All three devices are offered the same package. It must still count as not submitted at the
    // end, so a refused package stays free to be used elsewhere.
    const std::vector<std::function<void()>> adds{[&] { dummy.addCommand(&package); },
                                                  [&] { loopBack.addCommand(&package); },
                                                  [&] { column.addCommand(&package); }};
    for (const auto& add : adds) {
        try {
            add();
            ADD_FAILURE() << "the command was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("belongs to no control system"), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(package.isSubmitted());
}

} // namespace
