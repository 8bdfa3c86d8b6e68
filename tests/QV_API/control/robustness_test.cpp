// What no caller may do to the core: crash it, hang it or rewrite a result. Commands from many
// threads, disconnects that overlap, objects freed in any order, shut-down, waits on statuses that
// never started, and the driver contract of runCommandLoop and refuseCommand.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ControlFixture.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API_Hardware/SerialPortList.h"

using namespace Kelvara;
using namespace qvtest;
using namespace std::chrono_literals;

namespace {

using Mode = FakeCommandPackage::Mode;

// A driver written against the contract: one pass supplied per test, the drive stop counted.
class ContractController : public DeviceController {
public:
    // Called with the pass number, which counts from 1 for each command. Left empty, it makes
    // issueCommand refuse the command instead of starting a loop.
    std::function<PassResult(int pass)> pass;
    std::function<void()> onEnd;
    // Atomic because the stop may run on another thread than the test that reads the count.
    std::atomic<int> ends{0};

    std::string className() override { return "ContractController"; }
    // Hands the command to the device's loop with two callbacks, one per pass and one for the end.
    // Both capture this, so the controller has to outlive the command. The result of the loop, or
    // of the refusal, goes back to the caller as it is.
    bool issueCommand(CommandStatus* status) override
    {
        DeviceInfo* device = getDeviceInfoFromDeviceId(status->deviceApiId());
        if (!pass)
            return refuseCommand(status, "no pass scripted");
        // The counter lives on the heap because the callback outlasts this call when the loop runs
        // elsewhere, and because copies of a std::function must share one count. Each command gets
        // a new counter, so a second command on the same controller starts again at pass 1.
        auto count = std::make_shared<int>(0);
        return device->runCommandLoop(
            status, [this, count] { return pass(++*count); },
            [this] {
                // Counted before onEnd runs, so a stop that throws still counts as one.
                ++ends;
                if (onEnd)
                    onEnd();
            });
    }
};

using ContractTest = ControlFixtureOf<ContractController>;

// One way for a loop to end: the script for its passes and its stop, and what the status and the
// log must show afterwards.
struct LoopCase {
    const char* name;
    std::function<PassResult(int)> pass;
    std::function<void()> onEnd;
    bool successful;
    // With null the log is not checked at all; it does not assert that nothing was logged.
    const char* loggedError; // on the controller's logger, or null
    // A format string: {alias} is replaced by the alias of the command under test, which is known
    // only once the command has been added.
    const char* reason;      // what the status keeps ("" when it succeeded)
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class LoopEndingTest : public ContractTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(LoopEndingTest, CommandIsFinishedOnceAndTheDriveStoppedOnce)
{
    // The script is set before the command is started, since the loop calls through the
    // controller's member at each pass and does not keep a copy of its own.
    controller.pass = GetParam().pass;
    controller.onEnd = GetParam().onEnd;
    CommandStatus* status = add(newPackage(), deviceA);

    EXPECT_EQ(QV_BOUNDED(status->runFull()), GetParam().successful);
    EXPECT_TRUE(status->isFinished());
    EXPECT_FALSE(status->isBusy());
    EXPECT_FALSE(status->isCancelled());
    // Checked before the second command further down, whose own stop raises the count to 2.
    EXPECT_EQ(controller.ends, 1);
    if (GetParam().loggedError) {
        EXPECT_TRUE(logged(GetParam().loggedError, "ContractController_0", spdlog::level::err));
    }
    // The expected text comes from a table, so fmt::runtime is needed to pass a format string that
    // is not a compile-time constant. Reasons without {alias} come out unchanged, because fmt
    // ignores an unused named argument, and the empty one stays empty.
    EXPECT_EQ(status->internals->failureReason(),
              fmt::format(fmt::runtime(GetParam().reason), fmt::arg("alias", status->alias)));
    // The device takes its next command.
    controller.pass = [](int) { return PassResult::Done; };
    // The case whose stop throws would otherwise make this next command fail as well.
    controller.onEnd = nullptr;
    EXPECT_TRUE(QV_BOUNDED(add(newPackage(), deviceA)->runFull()));
}

INSTANTIATE_TEST_SUITE_P(
    Control, LoopEndingTest,
    ::testing::Values(
        LoopCase{"DoneAfterThreePasses", [](int pass) { return pass < 3 ? PassResult::Continue : PassResult::Done; },
                 nullptr, true, nullptr, ""},
        LoopCase{"FailedPass", [](int pass) { return pass < 2 ? PassResult::Continue : PassResult::Failed; }, nullptr,
                 false, nullptr, "Command {alias} failed (no reason was given)"},
        // The driver said why only in the log: its thread's first error is the reason.
        LoopCase{"FailedPassThatLoggedWhy",
                 [](int pass) {
                     // Pass 1 continues and pass 2 logs two errors before failing. The expected
                     // reason is the first, so a later "stopping" must not replace the cause.
                     if (pass < 2)
                         return PassResult::Continue;
                     createGetLogger("ContractController_0")->error("motor current above its limit");
                     createGetLogger("ContractController_0")->error("stopping");
                     return PassResult::Failed;
                 },
                 nullptr, false, "motor current above its limit", "motor current above its limit"},
        LoopCase{"ErrorInAPass",
                 [](int pass) -> PassResult {
                     // Thrown on the second pass, so the error comes out of a loop already under
                     // way. The test expects runFull to return false here, not to pass the
                     // exception on.
                     if (pass == 2)
                         throwLoggerError(createGetLogger("ContractController_0"), "encoder read failed");
                     return PassResult::Continue;
                 },
                 nullptr, false, "encoder read failed", "encoder read failed"},
        LoopCase{"ErrorWhileStoppingTheDrive", [](int) { return PassResult::Done; },
                 [] { throwLoggerError(createGetLogger("ContractController_0"), "brake did not engage"); }, false,
                 "brake did not engage", "brake did not engage"}),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

TEST_F(ContractTest, StoppedLoopEndsCancelledWithItsDriveStopped)
{
    // This script never returns Done or Failed, so the stop is what ends the loop. The device's
    // pass counter serves as a sign of progress for the test thread.
    controller.pass = [this](int) {
        ++deviceA.passes;
        return PassResult::Continue;
    };
    FakeCommandPackage& package = newPackage();
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // Waiting for three passes makes sure that the stop meets a running loop and not a command
    // that is still starting.
    QV_WAIT_UNTIL(deviceA.passes >= 3);
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
    EXPECT_FALSE(status->isSuccessful());
    EXPECT_EQ(controller.ends, 1);
}

TEST_F(ContractTest, RefusalIsLoggedRaisedAndLeavesTheCommandFinishedAndFailed)
{
    // No pass is scripted, so issueCommand takes its refusal branch. Unlike a failed pass, which
    // makes runFull return false, a refusal reaches the caller as an exception.
    CommandStatus* status = add(newPackage(), deviceA);
    EXPECT_THROW(QV_BOUNDED(status->runFull()), std::runtime_error);
    EXPECT_TRUE(status->isFinished());
    EXPECT_FALSE(status->isBusy());
    EXPECT_FALSE(status->isSuccessful());
    EXPECT_TRUE(logged("Command " + status->alias + " refused: no pass scripted", "ContractController_0",
                       spdlog::level::err));
    // The loop was never entered, so there is no drive to stop and the end callback must not run.
    EXPECT_EQ(controller.ends, 0);
}

class RobustnessTest : public ControlFixture {};

TEST_F(RobustnessTest, LoopThatReturnsWithoutFinishingIsReportedFailed)
{
    FakeCommandPackage& package = newPackage();
    package.mode = Mode::ReturnUnfinished;
    CommandStatus* status = add(package, deviceA);
    // The driver returned without raising anything, so the caller gets false and not an exception.
    EXPECT_FALSE(QV_BOUNDED(status->runFull()));
    EXPECT_TRUE(status->isFinished());
    EXPECT_FALSE(status->isSuccessful());
    EXPECT_TRUE(logged("Command " + status->alias + " ended its loop without finishing", "FakeController_0"));
}

TEST_F(RobustnessTest, PackageWithInvalidParametersIsRefused)
{
    // Two packages, one for each way of starting, indexed by the bool of the loop: packages[0]
    // goes through initialize and packages[1] through runFull.
    struct NonFinitePackage : FakeCommandPackage {
        std::string invalidParameters() override { return "the target is not finite"; }
    } packages[2];
    // Started either way, the command ends failed and finished and its caller learns why.
    for (bool full : {false, true}) {
        CommandStatus* status = add(packages[full], deviceA);
        try {
            full ? QV_BOUNDED(status->runFull()) : QV_BOUNDED(status->initialize());
            // Reached when the start returned normally. It records a failure without throwing, so
            // the state checks below still run.
            ADD_FAILURE() << "not raised";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "the target is not finite");
        }
        EXPECT_TRUE(status->isFinished());
        EXPECT_FALSE(status->isSuccessful());
        EXPECT_FALSE(status->isBusy());
        // No pass ran, which shows that the parameters were refused before the device was asked to
        // move.
        EXPECT_EQ(deviceA.passes, 0);
        EXPECT_TRUE(logged("Command " + status->alias + " refused: the target is not finite", "FakeController_0",
                           spdlog::level::err));
    }
    // The device is free for the next command.
    FakeCommandPackage good;
    EXPECT_TRUE(QV_BOUNDED(add(good, deviceA)->runFull()));
}

TEST_F(RobustnessTest, WaitsOnAStatusThatNeverStartedReturnAtOnce)
{
    FakeCommandPackage& package = newPackage();
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    // Nothing is running that could ever end this wait, so it has to notice that the command has
    // not started. The package is continuous, so starting it by mistake would not end the wait
    // either.
    QV_BOUNDED(status->waitFinished());
    // False says that no update came, while the two calls after it return true because there is
    // nothing to wait for.
    EXPECT_FALSE(QV_BOUNDED(status->waitUpdateReady()));
    EXPECT_TRUE(QV_BOUNDED(status->waitUpdateReadyOrFinished()));
    EXPECT_TRUE(QV_BOUNDED(status->update(false)));
    QV_BOUNDED(system.waitFinishedCommandList({status}));
    // Returning from a wait must not mark the command as finished, or it could be mistaken for one
    // that ran.
    EXPECT_FALSE(status->isFinished());
    // ... and nothing of that keeps it from running afterwards.
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
}

// A shut-down stops what still runs and leaves what ended as it ended.
struct ShutdownCase {
    const char* name;
    // Takes the fixture as an argument because the cases are built outside any test, before a
    // fixture object exists. Each case reaches the system, controller or devices through it.
    std::function<void(ControlFixture&)> shutDown;
};

void PrintTo(const ShutdownCase& c, std::ostream* os) { *os << c.name; }

class ShutdownTest : public ControlFixture, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownTest, FinishedCommandKeepsItsResultAndARunningOneIsStopped)
{
    FakeCommandPackage& done = newPackage();
    done.passes = 2;
    CommandStatus* finished = add(done, deviceA);
    ASSERT_TRUE(QV_BOUNDED(finished->runFull()));
    // On the other device, because a device runs one command at a time and this one has to be
    // running beside the finished one's record.
    FakeCommandPackage& endless = newPackage();
    endless.continuous = true;
    CommandStatus* running = add(endless, deviceB);
    ASSERT_TRUE(QV_BOUNDED(running->runASync()));

    QV_BOUNDED(GetParam().shutDown(*this));
    // The finished command must stay successful: a shut-down that marked every command as
    // cancelled would rewrite a result its caller may already have read.
    EXPECT_TRUE(finished->isSuccessful());
    EXPECT_FALSE(finished->isCancelled());
    EXPECT_TRUE(running->isFinished());
    EXPECT_TRUE(running->isCancelled());
}

INSTANTIATE_TEST_SUITE_P(
    Control, ShutdownTest,
    ::testing::Values(ShutdownCase{"UnInitialize", [](ControlFixture& f) { f.system.unInitialize(); }},
                      ShutdownCase{"Disconnect", [](ControlFixture& f) { f.controller.disconnect(false); }},
                      ShutdownCase{"DeviceRemoval",
                                   [](ControlFixture& f) {
                                       // Both devices go, since the finished command belongs to
                                       // deviceA and the running one to deviceB.
                                       f.controller.removeDeviceInfo(&f.deviceA);
                                       f.controller.removeDeviceInfo(&f.deviceB);
                                   }},
                      ShutdownCase{"StopAllDeviceCommands", [](ControlFixture&) { stopAllDeviceCommands(); }}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

TEST(StopAllDeviceCommands, StopsEveryUnfinishedCommandOfEveryControlSystem)
{
    // Two systems with a controller and a device each, so that a stop confined to one system would
    // leave the other's command running.
    ControlSystem first, second;
    FakeController a, b;
    FakeDeviceInfo deviceA, deviceB;
    a.addDeviceInfo(&deviceA);
    b.addDeviceInfo(&deviceB);
    first.addDeviceController(&a);
    second.addDeviceController(&b);
    first.initializeDevices();
    second.initializeDevices();
    FakeCommandPackage endless;
    endless.continuous = true;
    CommandStatus* looping = first.addDeviceCommand(&deviceA, &endless);
    // A delay waits on time where the other command loops over passes, so both kinds of waiting
    // must react to the stop. Its 600 seconds are far from over when it is checked.
    CommandStatus* sleeping = second.delay(&deviceB, 600.0f);
    ASSERT_TRUE(QV_BOUNDED(looping->runASync()));
    ASSERT_TRUE(QV_BOUNDED(sleeping->runASync()));

    QV_BOUNDED(stopAllDeviceCommands());
    EXPECT_TRUE(looping->isFinished() && looping->isCancelled());
    EXPECT_TRUE(sleeping->isFinished() && sleeping->isCancelled());
    // Shut down explicitly while the package, devices and controllers still exist. Being declared
    // after the systems, these locals are destroyed before them.
    first.unInitialize();
    second.unInitialize();
}

TEST_F(RobustnessTest, UnreachableDelayWaitsUntilStoppedAndNaNIsRefused)
{
    // Times that strain a conversion to a clock's integer ticks: 3e9 s is about 95 years, and 1e30
    // s exceeds a signed 64-bit count even in whole seconds, whose limit is about 9.2e18. The
    // largest float and infinity follow.
    for (float time_s : {3e9f, 1e30f, std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()}) {
        CommandStatus* status = system.delay(&deviceA, time_s);
        ASSERT_TRUE(QV_BOUNDED(status->runASync()));
        // An overflowed deadline could lie in the past and end the delay at once; 200 ms gives
        // that time to show.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(status->isFinished()) << time_s;
        status->stop();
        QV_BOUNDED(status->waitFinished());
        EXPECT_TRUE(status->isCancelled());
        EXPECT_FALSE(status->isSuccessful());
    }
    // NaN compares false with every number, so no deadline can be derived from it. It is refused
    // with an exception, where infinity above is accepted as a wait without end.
    CommandStatus* nan = system.delay(&deviceA, std::nanf(""));
    EXPECT_THROW(QV_BOUNDED(nan->runFull()), std::runtime_error);
    EXPECT_TRUE(nan->isFinished());
    EXPECT_FALSE(nan->isSuccessful());
}

// Sixteen callers on one device: each gets its command run or a clear refusal, none crashes or
// hangs, and the device serves the next command afterwards.
class ManyCallersTest : public ControlFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ManyCallersTest, CommandsFromSixteenThreadsRunOrAreRefused)
{
    constexpr int callers = 16;
    // True adds all commands on the test thread, so the callers compete just in starting them.
    // False makes each caller add its own, so that changes to the device's command list compete
    // too.
    const bool addFirst = GetParam();
    std::vector<CommandStatus*> statuses(callers, nullptr);
    std::vector<FakeCommandPackage*> own;
    for (int i = 0; i < callers; ++i) {
        own.push_back(&newPackage());
        // Twenty passes keep the device occupied for a while, which makes it likelier that other
        // callers find it busy.
        own.back()->passes = 20;
        if (addFirst)
            statuses[i] = add(*own.back(), deviceA);
    }

    std::atomic<int> succeeded{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            // An exception leaving a thread's function ends the whole process, so the expected
            // refusal is caught here and turned into a count.
            try {
                CommandStatus* status = addFirst ? statuses[i] : system.addDeviceCommand(&deviceA, own[i]);
                if (status->runFull())
                    ++succeeded;
                else
                    ++other;
            } catch (const std::runtime_error& error) {
                // The full text is compared so that just the busy refusal counts as refused. Any
                // other runtime_error lands in other, which must stay 0.
                if (std::string(error.what()) ==
                    "Cannot Initialize command status: a previous command is still running on the device.")
                    ++refused;
                else
                    ++other;
            }
        });
    // Each refusal logs a stack trace, which takes a while on a loaded machine.
    bounded([&] { std::for_each(threads.begin(), threads.end(), [](std::thread& t) { t.join(); }); },
            "joining the callers", __FILE__, __LINE__, 8 * kDeadline);
    // How many succeed depends on timing: 1 run with 15 refusals is as valid as 3 with 13. What is
    // fixed is that somebody gets through and that the two counts add up to 16.
    EXPECT_GE(succeeded, 1);
    EXPECT_EQ(succeeded + refused, callers);
    EXPECT_EQ(other, 0);
    // Refused commands stay in the device's list as well, so it holds 16 whatever the split.
    // Checked before the next line adds a seventeenth.
    EXPECT_EQ(deviceA.commandList().size(), static_cast<size_t>(callers));
    EXPECT_TRUE(QV_BOUNDED(add(newPackage(), deviceA)->runFull()));
}

INSTANTIATE_TEST_SUITE_P(Control, ManyCallersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AddedOnOneThreadFirst" : "AddedByEachCaller"; });

// Builds the test's name from the order of destruction, so {2, 0, 1} becomes
// "DeviceSystemController". The indices must match the branches of the test: 0 the system, 1 the
// controller, 2 the device.
std::string orderName(const std::vector<int>& order)
{
    static const char* const names[] = {"System", "Controller", "Device"};
    std::string name;
    for (int which : order)
        name += names[which];
    return name;
}

// The three objects a binding's garbage collector may free in any order, with a command running.
class DestructionOrderTest : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(DestructionOrderTest, AnyOrderEndsTheCommandAndLeavesNoDanglingLink)
{
    // Held by pointers so that each object can be destroyed at a chosen moment and a null pointer
    // then tells the later checks that it is gone.
    auto system = std::make_unique<ControlSystem>();
    auto controller = std::make_unique<FakeController>();
    auto device = std::make_unique<FakeDeviceInfo>();
    // A second device that stays with the controller, so that removing the first can be told apart
    // from emptying the whole list. It outlives the other three objects in every order.
    auto spare = std::make_unique<FakeDeviceInfo>();
    controller->addDeviceInfo(device.get());
    controller->addDeviceInfo(spare.get());
    system->addDeviceController(controller.get());
    system->initializeDevices();
    // Declared outside the loop below, so the package outlives the command however early the other
    // objects go.
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = system->addDeviceCommand(device.get(), &package);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));

    for (int which : GetParam()) {
        if (which == 0) {
            QV_BOUNDED(system.reset());
        } else if (which == 1) {
            QV_BOUNDED(controller.reset());
            // A device that still exists must have lost its link to the controller. If it went
            // earlier, both sides are null and the check has nothing to say.
            EXPECT_EQ(device ? device->deviceController() : nullptr, nullptr);
            if (system) {
                EXPECT_TRUE(system->controllers().empty());
            }
        } else {
            QV_BOUNDED(device.reset());
            if (controller) {
                EXPECT_EQ(controller->deviceList(), std::vector<DeviceInfo*>{spare.get()});
            }
        }
        if (device && system) {
            // The system reaches a device through its controller. In the order {1, 0, 2} the
            // lookup must give null after the first step although the device still exists; after
            // the second step the system is gone and the lookup is skipped.
            EXPECT_EQ(system->getDeviceFromAlias("FakeDeviceInfo_0"), controller ? device.get() : nullptr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Control, DestructionOrderTest,
                         ::testing::Values((std::vector<int>{0, 1, 2}), (std::vector<int>{0, 2, 1}),
                                           (std::vector<int>{1, 0, 2}), (std::vector<int>{1, 2, 0}),
                                           (std::vector<int>{2, 0, 1}), (std::vector<int>{2, 1, 0})),
                         [](const auto& info) { return orderName(info.param); });

// Readers on other threads see whole records, as the command thread published them.
TEST_F(RobustnessTest, SnapshotsOfAFreeRunningMoveAreConsistent)
{
    FakeMovementPackage move;
    move.continuous = true;
    // A target far out of reach, so the move keeps publishing new positions while the reader is at
    // work.
    move.disp_target = 1e9f;
    CommandStatus* status = add(move, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));

    std::atomic<bool> torn{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        // Starts below zero so that a first snapshot at position 0 does not count as a step
        // backwards.
        float last = -1;
        while (reads < 2000 && !status->isFinished()) {
            auto snapshot = std::dynamic_pointer_cast<MovementStateInfo>(status->stateSnapshot());
            if (!snapshot) {
                torn = true;
                return;
            }
            // Positions may not decrease from one snapshot to the next, and a record that shows
            // movement must also carry the target and direction of that move. Position 0 is exempt
            // from the second rule, since the first pass may not have filled in the record yet.
            if (snapshot->currentPos < last ||
                (snapshot->currentPos > 0 && (snapshot->currentTargetPos != 1e9f || snapshot->signedDir != 1)))
                torn = true;
            last = snapshot->currentPos;
            ++reads;
        }
    });
    // The stop comes after the 2000 reads, so that they all happen against a live writer.
    QV_WAIT_UNTIL(reads >= 2000);
    status->stop();
    reader.join();
    QV_BOUNDED(status->waitFinished());
    EXPECT_FALSE(torn);
    // The last pass is in the final record.
    auto last = std::dynamic_pointer_cast<MovementStateInfo>(status->stateSnapshot());
    // The move is expected to advance one unit per pass, so the final position equals the number
    // of passes. Read after the command has finished, when neither value changes any more.
    EXPECT_EQ(last->currentPos, static_cast<float>(deviceA.passes.load()));
}

TEST_F(RobustnessTest, SnapshotShowsAOneShotResultAndAFinishedMovesLastValues)
{
    FakeCommandPackage& oneShot = newPackage();
    oneShot.mode = Mode::OneShot;
    CommandStatus* single = add(oneShot, deviceA);
    // A snapshot can be taken before the command has started and then shows no progress.
    EXPECT_FLOAT_EQ(single->stateSnapshot()->percentFinished, 0.0f);
    ASSERT_TRUE(QV_BOUNDED(single->runFull()));
    EXPECT_FLOAT_EQ(single->stateSnapshot()->percentFinished, 1.0f);

    FakeMovementPackage move;
    move.disp_target = 7.0f;
    // On the other device, whose position the one-shot command has not touched. The move from 0 to
    // 7 goes upwards, hence the direction 1 below.
    CommandStatus* moving = add(move, deviceB);
    ASSERT_TRUE(QV_BOUNDED(moving->runFull()));
    auto last = std::dynamic_pointer_cast<MovementStateInfo>(moving->stateSnapshot());
    ASSERT_TRUE(last);
    EXPECT_FLOAT_EQ(last->currentPos, 7.0f);
    EXPECT_EQ(last->signedDir, 1);
}

// Once a later command of the device has started, an ended one no longer needs the copy of its
// record kept for readers (nothing writes the record any more): a reader on another thread still
// sees its last values, while the later command runs, and the caller keeps its result, record and
// package. Run again, the command publishes anew.
TEST_F(RobustnessTest, AnEndedCommandReadsAsItEndedWhileALaterOneRuns)
{
    FakeMovementPackage first;
    first.disp_target = 7.0f;
    CommandStatus* ended = add(first, deviceA);
    ASSERT_TRUE(QV_BOUNDED(ended->runFull()));
    // The address is kept to check later that the caller still sees the same record object, not
    // merely one with equal values.
    auto* record = As_MovementStateInfo(ended->stateInfo());

    FakeMovementPackage later;
    later.continuous = true;
    later.disp_target = 1e9f;
    CommandStatus* running = add(later, deviceA);
    std::atomic<bool> reading{true};
    std::atomic<int> wrong{0}, reads{0};
    std::thread reader([&] {
        while (reading) {
            auto snapshot = std::dynamic_pointer_cast<MovementStateInfo>(ended->stateSnapshot());
            // All four conditions belong to the finished move to 7. A position or target from the
            // later command, whose target is 1e9, would be counted as wrong.
            if (!snapshot || snapshot->currentPos != 7.0f || snapshot->signedDir != 1 ||
                snapshot->currentTargetPos != 7.0f)
                ++wrong;
            ++reads;
        }
    });
    // Started after the reader, so that reads can fall into the very moment when the device passes
    // from the ended command to the new one.
    ASSERT_TRUE(QV_BOUNDED(running->runASync()));
    // At one unit a pass the first move accounts for about 7 passes, so more than 20 shows that
    // the later command is really running.
    QV_WAIT_UNTIL(reads > 200 && deviceA.passes > 20);
    reading = false;
    reader.join();
    running->stop();
    QV_BOUNDED(running->waitFinished());
    // Compared after the reader has been joined, so the count is final.
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(ended->isSuccessful());
    EXPECT_EQ(ended->stateInfo(), record);
    EXPECT_EQ(ended->commandPackage(), &first);
    EXPECT_FLOAT_EQ(record->currentPos, 7.0f);

    // Run again, on from where its record stands: published anew.
    first.disp_target = record->currentPos + 3.0f;
    ASSERT_TRUE(QV_BOUNDED(ended->runFull()));
    // The new target is 7 + 3 = 10. A snapshot left over from the first run would still show 7, so
    // this tells a new publication from the old copy.
    auto again = std::dynamic_pointer_cast<MovementStateInfo>(ended->stateSnapshot());
    ASSERT_TRUE(again);
    EXPECT_FLOAT_EQ(again->currentPos, first.disp_target);
}

// A watchdog that finds its port gone and a caller that disconnects in the same instant: one
// disconnection, one deInit, and the caller returns only once the controller is closed.
class OverlappingDisconnectTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ControlSingleton::GetInstance();
        // The lister may be called from the watchdog's thread while the test changes the list, so
        // it returns a copy made under the lock.
        setSerialPortLister([this] {
            std::lock_guard lock(mutex);
            return ports;
        });
    }
    // The lister captures this fixture, so it has to be taken out before the fixture is destroyed.
    void TearDown() override { setSerialPortLister(nullptr); }
    void setPorts(std::vector<std::string> listed)
    {
        std::lock_guard lock(mutex);
        ports = std::move(listed);
    }

    std::mutex mutex;
    // Must contain the port given to the controller in the test, or the watchdog would find it
    // missing from the start.
    std::vector<std::string> ports{"/dev/ttyFAKE.usbserial-77"};
};

TEST_P(OverlappingDisconnectTest, ControllerIsClosedOnceFromEitherSide)
{
    const bool watchdogFirst = GetParam();
    ControlSystem system;
    FakeHardwareController controller;
    controller.port = "/dev/ttyFAKE.usbserial-77";
    // A slow close holds the window open in which the second disconnect arrives, so that an
    // overlap has time to show.
    controller.deInitDelay_ms = 300;
    FakeDeviceInfo device;
    controller.addDeviceInfo(&device);
    system.addDeviceController(&controller);
    // The callback may run on the watchdog's thread or on the caller's, depending on which side
    // disconnects, so the vector needs a lock.
    std::mutex callbackMutex;
    std::vector<bool> callbacks;
    controller.setDisconnectCallback([&](bool expected) {
        std::lock_guard lock(callbackMutex);
        callbacks.push_back(expected);
    });
    system.initializeDevices();
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = system.addDeviceCommand(&device, &package);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));

    // An empty list is how the port disappears: from here on the watchdog can begin its own
    // disconnection at any moment.
    setPorts({});
    if (watchdogFirst) {
        // Once the controller reads as not connected, the watchdog has begun the disconnection,
        // and the call below arrives second. Without this wait the two sides race from the same
        // moment.
        ASSERT_TRUE(waitUntil([&] { return !controller.isConnected(); }));
    }
    QV_BOUNDED(controller.disconnect(true));
    // Closed by whichever side won, before the caller's disconnect returned.
    EXPECT_EQ(controller.deInitCalls, 1);
    EXPECT_FALSE(controller.overlappingDeInit);
    EXPECT_TRUE(status->isFinished());
    {
        std::lock_guard lock(callbackMutex);
        ASSERT_EQ(callbacks.size(), 1u);
        // The flag is certain just in this case: a vanished port is reported as not expected. In
        // the other case either side may win, so either value is acceptable.
        if (watchdogFirst) {
            EXPECT_FALSE(callbacks[0]);
        }
    }
    // The base stopped the watchdog; nothing of it is left running.
    QV_WAIT_UNTIL(logged("Port Monitoring Finished: .usbserial-77") ||
                  logged("Port Polling Thread Watchdog Disconnect. No Matches Found, current portList:"));
}

INSTANTIATE_TEST_SUITE_P(Control, OverlappingDisconnectTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WatchdogFirst" : "SameInstant"; });

} // namespace
