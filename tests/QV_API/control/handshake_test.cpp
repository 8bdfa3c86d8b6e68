// The command handshake between the caller and a device's command thread: stepped and free runs,
// stop, refusal, re-runs, and what a running command does to disconnect, removal and destruction.
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

#include <gmock/gmock.h>

#include "ControlFixture.h"
#include "QV_API/CommandStatus_Internals.h"

using namespace Kelvara;
using namespace qvtest;

namespace {

using Mode = FakeCommandPackage::Mode;

// Drives commands on fake devices and checks what the caller sees while they start, run and end. A
// test fills in a package, add() gives a CommandStatus for it on a device, and the test then steps
// the command with initialize() and update(true), lets it run with runASync() or runFull(), or
// ends it with stop(). Pass counts on the device show how far the command loop got; the status
// tells whether it finished, was cancelled, succeeded or failed. After a stepped release the tests
// wait on the status before comparing counts, because the loop advances on its own thread.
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
    // Asking for step readiness is an error until update(true) has made this a stepped run; the
    // same call returns true inside the loop below.
    EXPECT_THROW(status->isUpdateStepReady(), std::runtime_error);

    for (int pass = 1; pass <= 3; ++pass) {
        status->update(true);
        EXPECT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
        EXPECT_EQ(deviceA.passes, pass);
        EXPECT_TRUE(status->isUpdateStepReady());
    }

    // The loop is waiting for a fourth release here. stop() has to wake it without letting that
    // pass run, so the count stays at 3 and the command ends as cancelled, not successful.
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_EQ(deviceA.passes, 3);
    EXPECT_TRUE(status->isFinished());
    EXPECT_TRUE(status->isCancelled());
    EXPECT_FALSE(status->isBusy());
    EXPECT_FALSE(status->isSuccessful());
}

// The start delay of 50 ms gives update(true) time to arrive while the loop is still on its way to
// its first wait. If waitUpdateReady() accepted a ready state from before the release, the count
// would be one short, 0 instead of 1 in the first round. With 100 passes configured the command is
// still unfinished after five, so it has to be stopped.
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

// One release has to carry the loop through all 50 passes. If the loop cleared the release signal
// on reaching its first pass start, an update(false) that came during the delay would be lost and
// runFull() would never see the end.
TEST_F(HandshakeTest, FreeRunEndsByItselfWithoutFurtherSignals)
{
    FakeCommandPackage package;
    package.passes = 50;
    package.startDelay_ms = 20; // update(false) lands before the first pass start
    CommandStatus* status = add(package, deviceA);

    EXPECT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_EQ(deviceA.passes, 50);
    EXPECT_FLOAT_EQ(status->stateInfo()->percentFinished, 1.0f);
    EXPECT_TRUE(status->isSuccessful());
    // A free run is not stepped.
    EXPECT_THROW(status->isUpdateStepReady(), std::runtime_error);
}

// There is no loop to step here: by the time runFull() returns, the work has been done exactly
// once and the status is no longer busy.
TEST_F(HandshakeTest, OneShotCommandFinishesInsideIssueOnTheCallersThread)
{
    FakeCommandPackage package;
    package.mode = Mode::OneShot;
    CommandStatus* status = add(package, deviceA);

    EXPECT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_EQ(deviceA.oneShots, 1);
    EXPECT_FALSE(status->isBusy());
    EXPECT_TRUE(status->isSuccessful());
}

// Same parked loop as in the stepped test, but stopped before its first release. The pass count of
// 0 proves that stop() is not taken for a release.
TEST_F(HandshakeTest, StopBeforeAnyUpdateEndsTheCommandCancelled)
{
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_EQ(deviceA.passes, 0);
    EXPECT_TRUE(status->isCancelled());
    EXPECT_FALSE(status->isSuccessful());
}

// Cancellation overrides an earlier success: runFull() returned true, yet after stop() the status
// is finished, cancelled and no longer successful. Code that needs the outcome has to read it
// before calling stop().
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

// A busy device refuses the second command without ending it. That differs from the failed starts
// in RefusalTest, which leave the status finished: here the waiting status stays unfinished and
// can be run as soon as the first command has ended.
TEST_F(HandshakeTest, SecondCommandIsRefusedWhileTheFirstRuns)
{
    FakeCommandPackage first;
    first.continuous = true;
    FakeCommandPackage second;
    CommandStatus* running = add(first, deviceA);
    CommandStatus* waiting = add(second, deviceA);
    ASSERT_TRUE(QV_BOUNDED(running->initialize()));

    EXPECT_THROW(waiting->initialize(), std::runtime_error);
    // The refused attempt must not replace the active command, or the device would lose track of
    // the loop that is still running.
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
    // Ten passes prove that the loop is really running freely, so its release signal is set when
    // stop() arrives.
    QV_WAIT_UNTIL(deviceA.passes >= 10);
    status->stop();
    QV_BOUNDED(status->waitFinished());
    // Read after waitFinished(), when the loop no longer adds to the count. The device's counter
    // carries on across runs, so the re-run is measured against this value: if 12 passes ran
    // before, one stepped release must give 13. An inherited release signal would let the loop run
    // past that.
    const int before = deviceA.passes;

    // The free run left its release signal set; the re-run must not inherit it.
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    EXPECT_FALSE(status->isFinished());
    status->update(true);
    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    EXPECT_EQ(deviceA.passes, before + 1);

    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
}

// Two releases are needed because the failure is reported during pass 1 but acted on at the loop's
// next check, which waits for a release like any other pass start. The command then counts as
// failed and not as cancelled, since nobody stopped it.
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
    // The two waits differ on an ended command: waitUpdateReady() returns false because no further
    // pass will come, while waitUpdateReadyOrFinished() returns true because the end is one of the
    // things it waits for.
    EXPECT_FALSE(QV_BOUNDED(status->waitUpdateReady()));
    EXPECT_TRUE(QV_BOUNDED(status->waitUpdateReadyOrFinished()));
}

// An exception thrown in pass 2 of 10 happens on the command thread, so it can't travel up the
// caller's stack. The caller learns of it through the false result of runFull(), and the text of
// the error goes to the log.
TEST_F(HandshakeTest, ErrorOnTheCommandThreadIsLoggedAndFinishesTheCommandFailed)
{
    FakeCommandPackage package;
    package.mode = Mode::ThrowAtPass;
    package.atPass = 2;
    package.passes = 10;
    CommandStatus* status = add(package, deviceA);

    EXPECT_FALSE(QV_BOUNDED(status->runFull()));
    EXPECT_TRUE(status->isFinished());
    EXPECT_FALSE(status->isBusy());
    EXPECT_TRUE(logged("Fake fault at pass 2", "FakeController_0", spdlog::level::err));
    EXPECT_TRUE(logged("Command " + status->alias + " ended by an error: Fake fault at pass 2"));
    // The device takes the next command.
    FakeCommandPackage next;
    next.mode = Mode::OneShot;
    EXPECT_TRUE(QV_BOUNDED(add(next, deviceA)->runFull()));
}

// Two threads wait on the same status for different things. The wake-up caused by a finished pass
// must satisfy waitUpdateReady() here and leave the other thread inside waitFinished() until
// stop() ends the command.
TEST_F(HandshakeTest, UpdateWakesEveryWaiterAndEachRetestsItsOwnCondition)
{
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    // Atomic because the waiter thread writes it while this thread may be reading it.
    std::atomic<bool> finishedSeen{false};
    std::thread finishWaiter([&] {
        QV_BOUNDED(status->waitFinished());
        finishedSeen = true;
    });
    status->update(true);
    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    EXPECT_EQ(deviceA.passes, 1);
    EXPECT_FALSE(finishedSeen);
    status->stop();
    // The join has to follow stop(), since the waiter returns when the command finishes. It also
    // has to come before the end of the test, as the lambda holds references to locals.
    finishWaiter.join();
    EXPECT_TRUE(finishedSeen);
}

// Every way a command can fail to start: it ends failed, not busy and finished, keeps why, and
// leaves its device free for the next command, for disconnect and for removal. A refusal and an
// error raised while it starts reach the caller with that reason; the others return false.
struct RefusalCase {
    const char* name;
    // A factory instead of a finished package: googletest copies the parameter values, which a
    // unique_ptr member would not allow, and this way the package is built inside the test that
    // uses it.
    std::function<std::unique_ptr<DeviceCommandPackage>()> makePackage;
    bool raises;
    // Part of the reason the status keeps (and raises).
    const char* reason;
};

// Found by googletest through argument-dependent lookup. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ControlFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedCommandIsEndedAndNeverWedgesItsDevice)
{
    std::unique_ptr<DeviceCommandPackage> package = GetParam().makePackage();
    CommandStatus* status = add(*package, deviceA);

    if (GetParam().raises) {
        // A try block is used instead of EXPECT_THROW because the message has to be compared too.
        // ADD_FAILURE is reached when initialize() returns normally, which a raising case must not
        // do.
        try {
            QV_BOUNDED(status->initialize());
            ADD_FAILURE() << "initialize did not raise";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(GetParam().reason));
        }
    } else {
        EXPECT_FALSE(QV_BOUNDED(status->initialize()));
    }
    EXPECT_TRUE(status->isFinished());
    EXPECT_FALSE(status->isBusy());
    EXPECT_FALSE(status->isSuccessful());
    EXPECT_THAT(status->internals->failureReason(), ::testing::HasSubstr(GetParam().reason));
    // Both waits have to return for a command that never got going; a caller that waits without
    // checking the start result would otherwise hang.
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(QV_BOUNDED(status->waitUpdateReadyOrFinished()));

    FakeCommandPackage next;
    next.mode = Mode::OneShot;
    CommandStatus* good = add(next, deviceA);
    EXPECT_TRUE(QV_BOUNDED(good->runFull()));
    // The reason belongs to the status that failed: a later command on the same device starts with
    // none.
    EXPECT_EQ(good->internals->failureReason(), "");

    // Puts the device into the state right after a refusal once more, so that removal and then
    // disconnect are tried with a refused command as the latest one. Neither may wait for a loop
    // that doesn't exist. One device is left in the list after the removal.
    FakeCommandPackage again;
    again.mode = Mode::Refuse;
    CommandStatus* refused = add(again, deviceA);
    EXPECT_THROW(QV_BOUNDED(refused->runASync()), std::runtime_error);
    QV_BOUNDED(controller.removeDeviceInfo(&deviceA));
    EXPECT_EQ(controller.deviceList().size(), 1u);
    QV_BOUNDED(controller.disconnect(true));
    EXPECT_FALSE(controller.isConnected());
}

// Works for package types that have the fake's mode and continuous members. The cases that need
// other packages build them in their own lambdas.
template <typename Package> std::unique_ptr<DeviceCommandPackage> fake(Mode mode, bool continuous = false)
{
    auto package = std::make_unique<Package>();
    package->mode = mode;
    package->continuous = continuous;
    return package;
}

// The raises flag depends on how the start fails, not on whether a loop was already started:
// RefuseAfterStart yields false, ThrowAfterStart raises. Errors inside the loop before its first
// pass yield false as well, since they occur away from the caller. The last argument turns the
// case name into the test name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Control, RefusalTest,
    ::testing::Values(
        RefusalCase{"DriverRefuses", [] { return fake<FakeCommandPackage>(Mode::Refuse); }, true, "the fake device says no"},
        RefusalCase{"DriverFailsAOneShotCommand", [] { return fake<FakeCommandPackage>(Mode::FailOnIssue); }, false,
                    "the fake exchange failed"},
        RefusalCase{"DriverRaises", [] { return fake<FakeCommandPackage>(Mode::ThrowOnIssue); }, true, "Fake refusal of"},
        RefusalCase{"ContinuousLoopFailsBeforeItsFirstPass",
                    [] { return fake<FakeCommandPackage>(Mode::FailBeforeFirstPass, true); }, false,
                    "ended its loop without finishing"},
        RefusalCase{"ContinuousLoopRaisesBeforeItsFirstPass",
                    [] { return fake<FakeCommandPackage>(Mode::ThrowBeforeFirstPass, true); }, false,
                    "Fake port vanished"},
        RefusalCase{"DriverRefusesAfterStartingItsLoop", [] { return fake<FakeCommandPackage>(Mode::RefuseAfterStart); },
                    false, "was not started by FakeController (no reason was given)"},
        RefusalCase{"DriverRaisesAfterStartingItsLoop", [] { return fake<FakeCommandPackage>(Mode::ThrowAfterStart); },
                    true, "Fake fault after starting"},
        RefusalCase{"InvalidParameters",
                    [] {
                        // NaN makes every ordered comparison false, so a check written as "below
                        // minimum or above maximum" would let it through; the expected reason
                        // shows that finiteness is tested itself.
                        auto package = std::make_unique<FakeMovementPackage>();
                        package->disp_target = std::numeric_limits<float>::quiet_NaN();
                        return package;
                    },
                    true, "disp_target is not finite"},
        RefusalCase{"BaseRefusesAnUnhandledPackage", [] { return std::make_unique<MonitorCommandPackage>(); }, true,
                    "MonitorCommandPackage is not handled by FakeController"},
        RefusalCase{"SynchroniseWithoutParticipants", [] { return std::make_unique<SynchronizeDeviceCommand>(); }, true,
                    "numDevices is 0, at least 1 is needed"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// How a command that ran ended, and the reason its status keeps for it (empty: none).
struct EndingCase {
    const char* name;
    Mode mode;
    // Disconnect the controller from the caller's thread while the loop runs (0: no), expected or not.
    int disconnect;
    const char* reason;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class FailureReasonTest : public ControlFixture, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(FailureReasonTest, FailedCommandKeepsTheReasonItFailedAndARerunClearsIt)
{
    // The package is edited in place further down, after add(), and the re-run is expected to
    // follow the new settings.
    FakeCommandPackage& package = newPackage();
    package.mode = GetParam().mode;
    package.continuous = true;
    package.atPass = 2;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    if (GetParam().disconnect != 0) {
        QV_BOUNDED(status->waitUpdateReady());
        // The sign of disconnect chooses the kind: 1 passes true for an expected disconnect, -1
        // passes false for an unexpected one.
        QV_BOUNDED(controller.disconnect(GetParam().disconnect > 0));
    }
    QV_BOUNDED(status->waitFinished());
    EXPECT_FALSE(status->isSuccessful());
    // Not successful and failed are separate results. An expected disconnect ends the command
    // unsuccessfully but with failed unset, so the flag must be set exactly when the case names a
    // reason.
    EXPECT_EQ(status->failed.load(), *GetParam().reason != '\0');
    EXPECT_THAT(status->internals->failureReason(), ::testing::HasSubstr(GetParam().reason));
    // Every string contains the empty one, so the substring check above proves nothing for a case
    // without a reason; this compares exactly.
    if (*GetParam().reason == '\0') {
        EXPECT_EQ(status->internals->failureReason(), "");
    }

    // The same status run again, successfully: the old reason is gone.
    if (!controller.isConnected())
        return;
    package.mode = Mode::Looping;
    package.continuous = false;
    // Reached by the cases that left the controller connected. With the mode back to Looping and
    // continuous off, the loop ends by itself and nothing interrupts it at pass 2.
    EXPECT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_EQ(status->internals->failureReason(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Control, FailureReasonTest,
    ::testing::Values(EndingCase{"DriverFailsTheLoop", Mode::FailAtPass, 0, "fake drive stalled at pass 2"},
                      EndingCase{"ErrorReachesTheCommandThreadsTop", Mode::ThrowAtPass, 0, "Fake fault at pass 2"},
                      EndingCase{"UnexpectedDisconnectFromAnotherThread", Mode::Looping, -1,
                                 "controller FakeController was disconnected unexpectedly"},
                      EndingCase{"UnexpectedDisconnectFromTheCommandThread", Mode::DisconnectAtPass, 0,
                                 "controller FakeController was disconnected unexpectedly"},
                      EndingCase{"ExpectedDisconnectIsNoFailure", Mode::Looping, 1, ""}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// The loop is parked at its first wait, so both failCommand() calls arrive before it can react.
// The status stays unfinished until update(false) lets the loop reach its check, and later causes
// never overwrite the first.
TEST_F(HandshakeTest, FirstFailureReasonWins)
{
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    // A loop that runs is marked failed and ends at its next check.
    controller.failCommand(status, "the first cause");
    controller.failCommand(status, "what followed from it");
    EXPECT_FALSE(status->isFinished());
    status->update(false);
    QV_BOUNDED(status->waitFinished());
    EXPECT_EQ(status->internals->failureReason(), "the first cause");
    // A finished command is left as it ended.
    controller.failCommand(status, "too late");
    EXPECT_EQ(status->internals->failureReason(), "the first cause");
}

// The free-running command is never stopped by the test itself; disconnect() has to do that and
// return with the status finished and cancelled. The callback must run once, receive the expected
// flag and find the port already closed.
TEST_F(HandshakeTest, DisconnectStopsAndAwaitsARunningCommandBeforeDeInit)
{
    bool callbackExpected = false;
    int callbacks = 0;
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

// The disconnect comes from inside pass 2, on the thread that runs the loop. Waiting there for the
// command to finish would be a deadlock, so the command is marked cancelled and the loop ends
// after the pass returns, with no third pass and a single deInit.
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

// The command has been initialized but never released, so removal has to wake a waiting loop as
// well as cancel it. The other device must stay in the list.
TEST_F(HandshakeTest, RemovingADeviceStopsItsCommandAndKeepsTheOtherDevice)
{
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    QV_BOUNDED(controller.removeDeviceInfo(&deviceA));
    EXPECT_TRUE(status->isCancelled());
    EXPECT_EQ(controller.deviceList(), std::vector<DeviceInfo*>{&deviceB});
}

TEST_F(HandshakeTest, DestroyingADeviceStopsItsWaitingCommandBeforeJoining)
{
    // Declared before the device so that it outlives it: the device's destructor takes itself off
    // this controller's list. The unique_ptr lets the test choose the moment of destruction, and
    // status is not used after that.
    FakeController own;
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
    QV_BOUNDED(own.disconnect(true));
}

} // namespace
