// The two commands every controller runs through the base issueCommand: delay and synchronise.
#include <chrono>

#include "ControlFixture.h"

using namespace Kelvara;
using namespace qvtest;
using namespace std::chrono_literals;

namespace {

class DelayTest : public ControlFixture {};

// The bound of 450 ms leaves 50 ms of tolerance below the requested 500 ms. steady_clock is used
// because changes of the system time do not move it.
TEST_F(DelayTest, HalfASecondDelayWaitsAndSucceeds)
{
    CommandStatus* status = system.delay(&deviceA, 0.5f);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_TRUE(logged("DeviceController::issueCommand Command Alias: " + status->alias, "FakeController_0"));
}

TEST_F(DelayTest, ZeroAndNegativeDelaysFinishAtOnce)
{
    for (float time_s : {0.0f, -2.0f}) {
        // Adds by alias, which covers the other overload. The second round can use the same device
        // because runFull has ended the first command.
        CommandStatus* status = system.delay("FakeDeviceInfo_1", time_s);
        // Far below the 5 s default, so no sleep of that kind slipped in.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(QV_BOUNDED(status->runFull()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(3s));
    }
}

TEST_F(DelayTest, StopEndsTheSleepEarlyAndCancelled)
{
    // Ten minutes is far more than the test would wait, so a prompt return from waitFinished is
    // owed to the stop.
    CommandStatus* status = system.delay(&deviceA, 600.0f);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
    EXPECT_FALSE(status->isSuccessful());
}

// The update is a plain base package, so it can change continuous but has no field for the delay
// time. The change takes two steps: the package is marked ready, then applied.
TEST_F(DelayTest, UpdatePackageOfADelayCarriesOnlyTheBaseFields)
{
    TimeDelayDeviceCommand delay;
    delay.time_s = 2.0f;
    DeviceCommandPackage* update = delay.prepareUpdatePackage();
    EXPECT_EQ(update->className(), "DeviceCommandPackage");
    update->continuous = true;
    delay.markUpdatePackageReady();
    delay.applyPendingUpdatePackage();
    EXPECT_TRUE(delay.continuous);
    EXPECT_FLOAT_EQ(delay.time_s, 2.0f);
}

class SynchronizeTest : public ControlFixture {
public:
    // Two packages are needed because a package can be added to one device only, once.
    SynchronizeDeviceCommand first;
    SynchronizeDeviceCommand second;

    // Starts `early`, which waits for `late`; both then end successfully.
    static void meet(CommandStatus* early, CommandStatus* late)
    {
        // A failed ASSERT_TRUE returns from meet alone, and the calling test goes on.
        ASSERT_TRUE(QV_BOUNDED(early->runASync()));
        EXPECT_FALSE(early->isFinished());
        ASSERT_TRUE(QV_BOUNDED(late->runASync()));
        QV_BOUNDED(early->waitFinished());
        QV_BOUNDED(late->waitFinished());
        EXPECT_TRUE(early->isSuccessful() && late->isSuccessful());
    }

    void SetUp() override
    {
        ControlFixture::SetUp();
        // Set before the copy, so both packages ask for two participants.
        first.numDevices = 2;
        second = first; // a copy shares the rendezvous
    }
};

TEST_F(SynchronizeTest, ParticipantsEndTogetherOnceAllHaveArrived)
{
    CommandStatus* a = add(first, deviceA);
    CommandStatus* b = add(second, deviceB);
    meet(a, b);
    // Each package keeps the count at its own arrival: a came first and reads 1, b came second and
    // reads 2, which completes the two.
    EXPECT_EQ(first.deviceWaitCounter, 1);
    EXPECT_EQ(second.deviceWaitCounter, 2);
    EXPECT_TRUE(logged("sync isFinished DeviceId: 0", "FakeController_0"));
    EXPECT_TRUE(logged("sync isFinished DeviceId: 1", "FakeController_0"));

    // The same participants meet again.
    meet(b, a);
}

TEST_F(SynchronizeTest, StoppedParticipantEndsAndWithdrawsItsArrival)
{
    CommandStatus* a = add(first, deviceA);
    CommandStatus* b = add(second, deviceB);
    // a arrives as one of two and waits, so the stop catches it in the middle of the rendezvous.
    ASSERT_TRUE(QV_BOUNDED(a->runASync()));
    a->stop();
    QV_BOUNDED(a->waitFinished());
    EXPECT_TRUE(a->isCancelled());

    // Had the stopped arrival stayed counted, the re-run would pass alone and b would wait for ever.
    meet(a, b);
}

TEST_F(SynchronizeTest, SingleParticipantPassesAlone)
{
    SynchronizeDeviceCommand alone;
    alone.numDevices = 1;
    EXPECT_TRUE(QV_BOUNDED(add(alone, deviceA)->runFull()));
}

} // namespace
