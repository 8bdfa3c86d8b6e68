// The command handshake between the caller and a device's command thread: stepped and free runs,
// stop, refusal, re-runs, and what a running command does to disconnect, removal and destruction.
#include <functional>
#include <memory>
#include <stdexcept>

#include "ControlFixture.h"
#include "QV_API/CommandStatus_Internals.h"

using namespace Kelvara;
using namespace qvtest;

namespace {

using Mode = FakeCommandPackage::Mode;

class HandshakeTest : public ControlFixture {};

TEST_F(HandshakeTest, SteppedContinuousRunPassesOncePerUpdateAndEndsCancelledOnStop)
{
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);

    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    // The loop announced its first pass and waits for the caller.
    EXPECT_EQ(deviceA.passes, 0);
    EXPECT_TRUE(status->isBusy());
    // Until the first update the run does not count as stepped, so the query raises here and
    // answers only inside the loop below.
    EXPECT_THROW(status->isUpdateStepReady(), std::runtime_error);

    for (int pass = 1; pass <= 3; ++pass) {
        // Each update(true) releases one pass, and the wait returns once that pass has run. After
        // round three the count is 3, and the later stop adds none.
        status->update(true);
        EXPECT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
        EXPECT_EQ(deviceA.passes, pass);
        EXPECT_TRUE(status->isUpdateStepReady());
    }

    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_EQ(deviceA.passes, 3);
    EXPECT_TRUE(status->isFinished());
    EXPECT_TRUE(status->isCancelled());
    EXPECT_FALSE(status->isBusy());
    EXPECT_FALSE(status->isSuccessful());
}

// With the 50 ms start delay, update(true) comes before the loop announces that it is ready for
// its first pass. If the wait took that announcement for the end of pass 1, the count would read 0
// instead of 1.
TEST_F(HandshakeTest, WaitAfterSteppedReleaseNeverReturnsBeforeTheReleasedPassRan)
{
    // The release comes before the loop reaches its first pass start.
    FakeCommandPackage package;
    package.passes = 100;
    package.startDelay_ms = 50;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    for (int pass = 1; pass <= 5; ++pass) {
        status->update(true);
        ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
        EXPECT_EQ(deviceA.passes, pass);
    }
    status->stop();
    QV_BOUNDED(status->waitFinished());
}

TEST_F(HandshakeTest, FreeRunEndsByItselfWithoutFurtherSignals)
{
    FakeCommandPackage package;
    package.passes = 50;
    package.startDelay_ms = 20; // update(false) lands before the first pass start
    CommandStatus* status = add(package, deviceA);

    // A single release has to carry the loop through all 50 passes, even though it is given before
    // the loop first looks for it.
    EXPECT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_EQ(deviceA.passes, 50);
    EXPECT_FLOAT_EQ(status->stateInfo()->percentFinished, 1.0f);
    EXPECT_TRUE(status->isSuccessful());
    // A free run is not stepped.
    EXPECT_THROW(status->isUpdateStepReady(), std::runtime_error);
}

TEST_F(HandshakeTest, OneShotCommandFinishesInsideIssueOnTheCallersThread)
{
    FakeCommandPackage package;
    package.mode = Mode::OneShot;
    CommandStatus* status = add(package, deviceA);

    // runFull must also return for a command that has already ended while being issued and needs
    // no release.
    EXPECT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_EQ(deviceA.oneShots, 1);
    EXPECT_FALSE(status->isBusy());
    EXPECT_TRUE(status->isSuccessful());
}

TEST_F(HandshakeTest, StopBeforeAnyUpdateEndsTheCommandCancelled)
{
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    // The loop is waiting at the start of its first pass. The stop has to wake it without letting
    // that pass run, so the count stays 0.
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_EQ(deviceA.passes, 0);
    EXPECT_TRUE(status->isCancelled());
    EXPECT_FALSE(status->isSuccessful());
}

// A late stop overrides the outcome: runFull returned true, yet isSuccessful() is false
// afterwards. A caller that needs the result has to read it before calling stop.
TEST_F(HandshakeTest, StopOnAFinishedCommandMarksItCancelled)
{
    FakeCommandPackage package;
    package.mode = Mode::OneShot;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));

    status->stop();
    EXPECT_TRUE(status->isFinished());
    EXPECT_TRUE(status->isCancelled());
    EXPECT_FALSE(status->isSuccessful());
}

TEST_F(HandshakeTest, SecondCommandIsRefusedWhileTheFirstRuns)
{
    FakeCommandPackage first;
    first.continuous = true;
    FakeCommandPackage second;
    CommandStatus* running = add(first, deviceA);
    CommandStatus* waiting = add(second, deviceA);
    ASSERT_TRUE(QV_BOUNDED(running->initialize()));

    EXPECT_THROW(waiting->initialize(), std::runtime_error);
    // The refusal changes neither side: the device keeps its active command, and the refused one
    // is not marked finished, so the same status can run later. A command refused by the driver is
    // finished instead, as RefusalTest shows.
    EXPECT_EQ(deviceA.activeCommand, running);
    EXPECT_FALSE(waiting->isFinished());

    running->stop();
    QV_BOUNDED(running->waitFinished());
    EXPECT_TRUE(QV_BOUNDED(waiting->runFull()));
}

TEST_F(HandshakeTest, RerunOfAFinishedFreeRunWaitsForItsOwnRelease)
{
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    QV_WAIT_UNTIL(deviceA.passes >= 10);
    status->stop();
    QV_BOUNDED(status->waitFinished());
    // The counter belongs to the device and goes on across runs, so it is read after the first run
    // has ended and the later check is relative to it.
    const int before = deviceA.passes;

    // The free run left its release signal set; the re-run must not inherit it.
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    EXPECT_FALSE(status->isFinished());
    status->update(true);
    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    // With an inherited release the loop would run on freely, and the count would go past before +
    // 1.
    EXPECT_EQ(deviceA.passes, before + 1);

    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
}

TEST_F(HandshakeTest, FailureMidRunEndsTheCommandFailedAndReleasesEveryWait)
{
    FakeCommandPackage package;
    package.continuous = true;
    package.mode = Mode::FailAtPass;
    package.atPass = 1;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    status->update(true); // pass 1 reports the failure
    QV_BOUNDED(status->update(true)); // releases the check that finishes it
    QV_BOUNDED(status->waitFinished());
    EXPECT_FALSE(status->isSuccessful());
    EXPECT_FALSE(status->isCancelled());
    // Nothing waits for a pass of an ended command.
    EXPECT_TRUE(QV_BOUNDED(status->update(true)));
    // No step is ready once the command has ended, so this wait returns false, while the one that
    // also accepts the end returns true.
    EXPECT_FALSE(QV_BOUNDED(status->waitUpdateReady()));
    EXPECT_TRUE(QV_BOUNDED(status->waitUpdateReadyOrFinished()));
}

TEST_F(HandshakeTest, ErrorOnTheCommandThreadIsLoggedAndFinishesTheCommandFailed)
{
    FakeCommandPackage package;
    package.mode = Mode::ThrowAtPass;
    package.atPass = 2;
    package.passes = 10;
    CommandStatus* status = add(package, deviceA);

    // Pass 2 of 10 raises on the command thread, where the caller cannot catch it, so the error
    // reaches the caller as a false return.
    EXPECT_FALSE(QV_BOUNDED(status->runFull()));
    EXPECT_TRUE(status->isFinished());
    EXPECT_FALSE(status->isBusy());
    EXPECT_TRUE(logged("Fake fault at pass 2", "FakeController_0", spdlog::level::err));
    // A second record names the command, which the driver's own message does not.
    EXPECT_TRUE(logged("Command " + status->alias + " ended by an error: Fake fault at pass 2"));
    // The device takes the next command.
    FakeCommandPackage next;
    next.mode = Mode::OneShot;
    EXPECT_TRUE(QV_BOUNDED(add(next, deviceA)->runFull()));
}

TEST_F(HandshakeTest, UpdateWakesEveryWaiterAndEachRetestsItsOwnCondition)
{
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    // Written by the waiting thread and read by the test's thread, hence atomic.
    std::atomic<bool> finishedSeen{false};
    std::thread finishWaiter([&] {
        QV_BOUNDED(status->waitFinished());
        finishedSeen = true;
    });
    status->update(true);
    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    EXPECT_EQ(deviceA.passes, 1);
    // The update has woken the other waiter too. The flag is still false because that waiter found
    // the command unfinished and went on waiting.
    EXPECT_FALSE(finishedSeen);
    // Must come before the join, since the waiting thread returns only when the command finishes.
    status->stop();
    finishWaiter.join();
    EXPECT_TRUE(finishedSeen);
}

// Every way a command can fail to start: it ends failed, not busy and finished, and leaves its
// device free for the next command, for disconnect and for removal.
struct RefusalCase {
    const char* name;
    // A factory instead of a ready package, because gtest copies the rows and a unique_ptr cannot
    // be copied.
    std::function<std::unique_ptr<DeviceCommandPackage>()> makePackage;
    // True when the caller gets an exception, false when the call returns false.
    bool raises;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ControlFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Runs three rounds on one device: the refused command, a one-shot that must then succeed, and
// another refusal directly followed by removal and disconnect. A device still counted as busy
// would fail the second round or block the third.
TEST_P(RefusalTest, RefusedCommandIsEndedAndNeverWedgesItsDevice)
{
    std::unique_ptr<DeviceCommandPackage> package = GetParam().makePackage();
    CommandStatus* status = add(*package, deviceA);

    if (GetParam().raises)
        EXPECT_THROW(QV_BOUNDED(status->initialize()), std::runtime_error);
    else
        EXPECT_FALSE(QV_BOUNDED(status->initialize()));
    EXPECT_TRUE(status->isFinished());
    EXPECT_FALSE(status->isBusy());
    EXPECT_FALSE(status->isSuccessful());
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(QV_BOUNDED(status->waitUpdateReadyOrFinished()));

    FakeCommandPackage next;
    next.mode = Mode::OneShot;
    EXPECT_TRUE(QV_BOUNDED(add(next, deviceA)->runFull()));

    FakeCommandPackage again;
    // Uses a plain refusal or exception in place of the row's own package, chosen so that the
    // caller sees the same kind of outcome.
    again.mode = GetParam().raises ? Mode::ThrowOnIssue : Mode::Refuse;
    CommandStatus* refused = add(again, deviceA);
    if (GetParam().raises)
        EXPECT_THROW(QV_BOUNDED(refused->runASync()), std::runtime_error);
    else
        EXPECT_FALSE(QV_BOUNDED(refused->runASync()));
    QV_BOUNDED(controller.removeDeviceInfo(&deviceA));
    EXPECT_EQ(controller.deviceList().size(), 1u);
    QV_BOUNDED(controller.disconnect(true));
    EXPECT_FALSE(controller.isConnected());
}

// The fields are set while the concrete type is known; the caller gets a base pointer, so
// different package types fit the one factory type.
template <typename Package> std::unique_ptr<DeviceCommandPackage> fake(Mode mode, bool continuous = false)
{
    auto package = std::make_unique<Package>();
    package->mode = mode;
    package->continuous = continuous;
    return package;
}

// A row raises where the error reaches the caller while the command is being issued. An error in
// the loop before its first pass yields false instead. The last two rows use no fake package: one
// has a type that the base does not handle, the other a synchronise command whose numDevices is
// not set.
INSTANTIATE_TEST_SUITE_P(
    Control, RefusalTest,
    ::testing::Values(
        RefusalCase{"DriverRefuses", [] { return fake<FakeCommandPackage>(Mode::Refuse); }, false},
        RefusalCase{"DriverRaises", [] { return fake<FakeCommandPackage>(Mode::ThrowOnIssue); }, true},
        RefusalCase{"ContinuousLoopFailsBeforeItsFirstPass",
                    [] { return fake<FakeCommandPackage>(Mode::FailBeforeFirstPass, true); }, false},
        RefusalCase{"ContinuousLoopRaisesBeforeItsFirstPass",
                    [] { return fake<FakeCommandPackage>(Mode::ThrowBeforeFirstPass, true); }, false},
        RefusalCase{"DriverRefusesAfterStartingItsLoop", [] { return fake<FakeCommandPackage>(Mode::RefuseAfterStart); },
                    false},
        RefusalCase{"DriverRaisesAfterStartingItsLoop", [] { return fake<FakeCommandPackage>(Mode::ThrowAfterStart); },
                    true},
        RefusalCase{"BaseRefusesAnUnhandledPackage", [] { return std::make_unique<MonitorCommandPackage>(); }, false},
        RefusalCase{"SynchroniseWithoutParticipants", [] { return std::make_unique<SynchronizeDeviceCommand>(); }, false}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(HandshakeTest, DisconnectStopsAndAwaitsARunningCommandBeforeDeInit)
{
    bool callbackExpected = false;
    int callbacks = 0;
    // The callback refers to locals of this test, so it must not run after the body ends. The
    // disconnect below is the only one, because TearDown skips a controller that is no longer
    // connected.
    controller.setDisconnectCallback([&](bool expected) {
        callbackExpected = expected;
        ++callbacks;
        EXPECT_FALSE(controller.portOpen); // deInit ran before the callback
    });
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));

    QV_BOUNDED(controller.disconnect(true));
    EXPECT_TRUE(status->isFinished());
    // A continuous free run does not end by itself, so its end here comes from the disconnect.
    EXPECT_TRUE(status->isCancelled());
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(callbackExpected);
    EXPECT_EQ(controller.deInitCalls, 1);
    EXPECT_TRUE(logged("Hardware Disconnected (expected)", "FakeController_0", spdlog::level::info));
    EXPECT_FALSE(controller.isConnected());
    // Devices keep their own flag.
    EXPECT_TRUE(deviceA.isConnected());
}

TEST_F(HandshakeTest, UnexpectedDisconnectIsLoggedAsAnError)
{
    QV_BOUNDED(controller.disconnect(false));
    EXPECT_TRUE(logged("Hardware Disconnect. (un-expected)", "FakeController_0", spdlog::level::err));
}

// The disconnect is called from inside pass 2, on the thread that runs the command. Waiting there
// for the command to end would never return. The count stays at 2, so no further pass starts after
// it.
TEST_F(HandshakeTest, DisconnectFromTheCommandThreadItselfEndsTheCommandWithoutWaitingForItself)
{
    FakeCommandPackage package;
    package.continuous = true;
    package.mode = Mode::DisconnectAtPass;
    package.atPass = 2;
    CommandStatus* status = add(package, deviceA);

    EXPECT_FALSE(QV_BOUNDED(status->runFull()));
    EXPECT_TRUE(status->isCancelled());
    EXPECT_EQ(deviceA.passes, 2);
    EXPECT_FALSE(controller.isConnected());
    EXPECT_EQ(controller.deInitCalls, 1);
    EXPECT_TRUE(logged("Hardware Disconnect. (un-expected)", "FakeController_0", spdlog::level::err));
}

TEST_F(HandshakeTest, RemovingADeviceStopsItsCommandAndKeepsTheOtherDevice)
{
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    // The command is waiting for an update when its device is removed, so the removal has to stop
    // it, which shows as cancelled.
    QV_BOUNDED(controller.removeDeviceInfo(&deviceA));
    EXPECT_TRUE(status->isCancelled());
    EXPECT_EQ(controller.deviceList(), std::vector<DeviceInfo*>{&deviceB});
}

TEST_F(HandshakeTest, DestroyingADeviceStopsItsWaitingCommandBeforeJoining)
{
    FakeController own;
    // Held by pointer so that its destructor runs at the reset below, while the command is still
    // waiting.
    auto device = std::make_unique<FakeDeviceInfo>();
    own.addDeviceInfo(device.get());
    system.addDeviceController(&own);
    system.initializeController(&own);
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = system.addDeviceCommand(device.get(), &package);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    // The loop waits for a release; the destructor must give it one, and leaves `own`'s list.
    QV_BOUNDED(device.reset());
    EXPECT_TRUE(own.deviceList().empty());
    // TearDown covers just the fixture's controller. Left connected, this one would log an error
    // from its destructor.
    QV_BOUNDED(own.disconnect(true));
}

} // namespace
