// Packages and state records: defaults, the update-package cycle of a running command, and the
// network mirror of parameters and states (served through the topic manager, no broker needed).
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "ControlFixture.h"
#include "QV_API/NetworkTopicManager.h"

using namespace Kelvara;
using namespace qvtest;

namespace {

std::string served(const std::string& topic)
{
    auto manager = ControlSingleton::GetInstance()->topicManager;
    std::lock_guard lock(manager->topicMutex);
    auto found = manager->cachedTopicMessages.find(topic);
    return found == manager->cachedTopicMessages.end() ? "<not served>" : found->second;
}

TEST(Packages, DefaultsFactoriesAndDownCasts)
{
    MovementCommandPackage movement;
    EXPECT_EQ(movement.disp_target, 0);
    EXPECT_EQ(movement.vel_target, 0);
    EXPECT_EQ(movement.acc_target, 0);
    EXPECT_TRUE(movement.disp_absolute && movement.trackDisp && movement.trackVel && movement.trackAcc);
    EXPECT_EQ(movement.units, MovementCommandPackage::Units_Millimeters);
    EXPECT_FLOAT_EQ(TimeDelayDeviceCommand().time_s, 5.0f);
    EXPECT_EQ(SynchronizeDeviceCommand().numDevices, 0);

    EXPECT_EQ(movement.createCommandStateInfo()->className(), "MovementStateInfo");
    EXPECT_EQ(movement.createSharedPtr()->className(), "MovementCommandPackage");
    EXPECT_EQ(MonitorCommandPackage().createSharedPtr()->className(), "MonitorCommandPackage");
    EXPECT_EQ(TimeDelayDeviceCommand().createSharedPtr()->className(), "DeviceCommandPackage");
    EXPECT_EQ(TimeDelayDeviceCommand().createCommandStateInfo()->className(), "CommandStateInfo");
    EXPECT_EQ(movement.createCommandStatus()->className(), "CommandStatus");

    TimeDelayDeviceCommand delay;
    FakeMovementPackage family;
    EXPECT_EQ(As_MovementCommandPackage(&delay), nullptr);
    EXPECT_EQ(As_MovementCommandPackage(&family), &family);
    EXPECT_EQ(As_MovementCommandPackage(nullptr), nullptr);
    CommandStateInfo plain;
    MovementStateInfo state;
    EXPECT_EQ(As_MovementStateInfo(&plain), nullptr);
    EXPECT_EQ(As_MovementStateInfo(&state), &state);
    EXPECT_EQ(As_MovementStateInfo(nullptr), nullptr);

    EXPECT_TRUE(Vector3D(0, 0, 0).IsZero());
    EXPECT_FALSE(Vector3D(0, 0, 1e-9f).IsZero());
    EXPECT_FALSE(Vector3D(std::numeric_limits<float>::quiet_NaN(), 0, 0).IsZero());
}

TEST(Packages, UpdatePackageIsRefreshedUnlessPending)
{
    MovementCommandPackage running;
    running.vel_target = 3;
    DeviceCommandPackage* update = running.prepareUpdatePackage();
    As_MovementCommandPackage(update)->vel_target = 7;
    // Prepared again without marking: the running values come back over the edits.
    EXPECT_EQ(running.prepareUpdatePackage(), update);
    EXPECT_FLOAT_EQ(As_MovementCommandPackage(update)->vel_target, 3);

    As_MovementCommandPackage(update)->vel_target = 7;
    running.markUpdatePackageReady();
    // Pending: the edits are kept and can be added to.
    EXPECT_FLOAT_EQ(As_MovementCommandPackage(running.prepareUpdatePackage())->vel_target, 7);
    As_MovementCommandPackage(update)->disp_target = 2;
    running.applyPendingUpdatePackage();
    EXPECT_FALSE(running.isUpdatePackageReady());
    EXPECT_FLOAT_EQ(running.vel_target, 7);
    EXPECT_FLOAT_EQ(running.disp_target, 2);
}

class RunningMovementTest : public ControlFixture {
public:
    FakeMovementPackage package;
    CommandStatus* status = nullptr;
    MovementStateInfo* state = nullptr;

    void SetUp() override
    {
        ControlFixture::SetUp();
        package.continuous = true;
        package.disp_target = 10;
        status = add(package, deviceA);
        state = As_MovementStateInfo(status->stateInfo());
        ASSERT_NE(state, nullptr);
        ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    }

    void step()
    {
        status->update(true);
        ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    }

    std::string topic(const std::string& className, const std::string& field)
    {
        return "Kelvara/" + status->alias + "/" + className + "/" + field;
    }
};

TEST_F(RunningMovementTest, UpdatePackageIsAppliedAtTheNextPassStart)
{
    step();
    EXPECT_FLOAT_EQ(state->currentPos, 1);

    // The loop waits at the start of pass 2, which it has already begun: pass 2 runs with the old
    // target, and the start of pass 3 applies the update.
    As_MovementCommandPackage(package.prepareUpdatePackage())->disp_target = -5;
    package.markUpdatePackageReady();
    step();
    EXPECT_FLOAT_EQ(state->currentPos, 2);
    EXPECT_FALSE(package.isUpdatePackageReady());
    EXPECT_FLOAT_EQ(package.disp_target, -5);
    step();
    EXPECT_FLOAT_EQ(state->currentPos, 1);
    EXPECT_EQ(state->signedDir, -1);

    // Marked ready without preparing: nothing changes, the flag is cleared.
    MovementCommandPackage fresh;
    fresh.disp_target = 4;
    fresh.markUpdatePackageReady();
    fresh.applyPendingUpdatePackage();
    EXPECT_FALSE(fresh.isUpdatePackageReady());
    EXPECT_FLOAT_EQ(fresh.disp_target, 4);
    status->stop();
    QV_BOUNDED(status->waitFinished());
}

// A package whose running copy can be held just after it has copied an update package, so the
// caller's next edit lands while the command thread is still applying the previous one.
class HeldApplyPackage : public FakeCommandPackage {
public:
    int value = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool holdNextApply = false; // guarded by mutex
    bool held = false;          // guarded by mutex

    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override { return std::make_shared<HeldApplyPackage>(); }
    void cloneFrom(DeviceCommandPackage* other) override
    {
        FakeCommandPackage::cloneFrom(other);
        if (auto* source = dynamic_cast<HeldApplyPackage*>(other))
            value = source->value;
        std::unique_lock lock(mutex);
        if (!holdNextApply)
            return;
        holdNextApply = false;
        held = true;
        changed.notify_all();
        changed.wait_for(lock, kDeadline, [&] { return !held; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
};

class UpdateHandOverTest : public ControlFixture {};

TEST_F(UpdateHandOverTest, UpdateMarkedWhileThePreviousOneIsAppliedIsNotLost)
{
    HeldApplyPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    static_cast<HeldApplyPackage*>(package.prepareUpdatePackage())->value = 1;
    package.markUpdatePackageReady();
    {
        std::lock_guard lock(package.mutex);
        package.holdNextApply = true;
    }
    status->update(true); // the next pass start applies value 1 and is held there
    {
        std::unique_lock lock(package.mutex);
        ASSERT_TRUE(package.changed.wait_for(lock, kDeadline, [&] { return package.held; }));
    }

    // The caller's next edit while that apply is under way. Unguarded, it completes at once and
    // the apply then clears its ready flag; guarded, it waits for the apply to end.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread caller([&] {
        static_cast<HeldApplyPackage*>(package.prepareUpdatePackage())->value = 2;
        package.markUpdatePackageReady();
        std::lock_guard lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    });
    {
        std::unique_lock lock(doneMutex);
        doneChanged.wait_for(lock, 100ms, [&] { return done; });
    }
    package.release();
    QV_BOUNDED(caller.join());

    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    status->update(true);
    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    EXPECT_EQ(package.value, 2);
    status->stop();
    QV_BOUNDED(status->waitFinished());
}

TEST_F(RunningMovementTest, ParametersAndStateAreServedAndSetValuesTakenOnce)
{
    // The first pass start has served the parameters and the state.
    EXPECT_EQ(served(topic("FakeMovementPackage", "disp_target/get")), "10");
    EXPECT_EQ(served(topic("FakeMovementPackage", "units/get")), "0");
    EXPECT_EQ(served(topic("MovementStateInfo", "currentPos/get")), "0.000000");
    EXPECT_EQ(served(topic("MovementStateInfo", "percentFinished/get")), "0.000000");

    auto manager = ControlSingleton::GetInstance()->topicManager;
    manager->setRecievedTopicMessage(topic("FakeMovementPackage", "vel_target") + "/set", "12.5");
    manager->setRecievedTopicMessage(topic("FakeMovementPackage", "trackVel") + "/set", "0");
    step();
    // Taken at this pass start; the served value is the one before it.
    EXPECT_FLOAT_EQ(package.vel_target, 12.5f);
    EXPECT_FALSE(package.trackVel);
    EXPECT_EQ(served(topic("FakeMovementPackage", "vel_target/get")), "0");
    EXPECT_EQ(manager->getLatestTopicMessage(topic("FakeMovementPackage", "vel_target") + "/set", "x"), "");
    EXPECT_EQ(served(topic("MovementStateInfo", "currentPos/get")), "1.000000");
    step();
    EXPECT_EQ(served(topic("FakeMovementPackage", "vel_target/get")), "12.5");
    EXPECT_FLOAT_EQ(package.vel_target, 12.5f);
    status->stop();
    QV_BOUNDED(status->waitFinished());
}

TEST(StateRecords, MovementRecordServesEveryFieldUnderItsOwnClassName)
{
    ControlSystem system; // starts the runtime
    CommandStatus status;
    status.alias = "stage_commandId_7";
    MovementStateInfo state;
    state.currentPos = 12.5f;
    state.isHomed = true;
    state.signedDir = -1;
    state.percentFinished = 0.5f;
    state.cacheOnNetwork(&status);

    const std::string prefix = "Kelvara/stage_commandId_7/MovementStateInfo/";
    EXPECT_EQ(served(prefix + "currentPos/get"), "12.500000");
    EXPECT_EQ(served(prefix + "isHomed/get"), "1");
    EXPECT_EQ(served(prefix + "homing/get"), "0");
    EXPECT_EQ(served(prefix + "signedDir/get"), "-1");
    EXPECT_EQ(served(prefix + "percentFinished/get"), "0.500000");
    for (const char* field : {"referencePos", "currentTargetPos", "currentTargetVel", "currentVel", "currentTargetAcc",
                              "currentAcc"})
        EXPECT_EQ(served(prefix + field + "/get"), "0.000000") << field;
}

} // namespace
