// The lifting column against a simulated RoboClaw on a pseudo-terminal (the real, non-simulated
// path) and as a simulated column.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "support/BoundedWait.h"
#include "support/LogSearch.h"
#include "support/RoboClawSimulator.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::Bytes;
using qvtest::RoboClawSimulator;
using Fault = RoboClawSimulator::Fault;

namespace {

// Command bytes as they appear in the simulator's request log. The tests use them to pick out
// requests and to aim a fault at one kind of exchange.
constexpr uint8_t cmdForward = 0, cmdBackward = 1, cmdReadEnc = 16, cmdSetEnc = 22, cmdReadBuffers = 47,
                  cmdSetPins = 74, cmdGetPins = 75;

// A level of -1 counts messages of any level; otherwise the level must match exactly, so a warning
// is not found when asking for a lower level. The log's lock is held because command threads write
// to the same buffer.
size_t logCount(const std::string& text, int level = -1)
{
    auto singleton = ControlSingleton::GetInstance();
    std::lock_guard lock(singleton->logBufferMutex);
    return size_t(std::count_if(singleton->logMessages.begin(), singleton->logMessages.end(), [&](const LogRecord& r) {
        return r.message.find(text) != std::string::npos && (level < 0 || r.level == level);
    }));
}

// A stop counts as a drive request too, since it arrives as the forward command with level 0.
// Tests that compare levels must therefore set the last request apart.
bool isDrive(const RoboClawSimulator::Request& r) { return r.command == cmdForward || r.command == cmdBackward; }

// The `expected` flags of a controller's disconnect callbacks, in order (any thread).
class DisconnectCalls {
public:
    // The callback captures this object, so it is registered only once the mutex and the list
    // exist, and the destructor removes it again. As a local of a test the object is gone before
    // the fixture's TearDown, so a disconnection during TearDown is not recorded.
    explicit DisconnectCalls(DeviceController& controller) : controller(controller)
    {
        controller.setDisconnectCallback([this](bool expected) {
            std::lock_guard lock(mutex);
            flags.push_back(expected);
        });
    }
    ~DisconnectCalls() { controller.setDisconnectCallback(nullptr); }
    std::vector<bool> expectedFlags()
    {
        std::lock_guard lock(mutex);
        return flags;
    }

private:
    DeviceController& controller;
    std::mutex mutex;
    std::vector<bool> flags;
};

// Runs the controller's serial path against the simulator. SetUp wires everything together but
// does not connect, so that a test can first set end stops, error words or faults that should
// already be in place during initialization. Tests then call connect, add a command and either let
// it run freely or step it.
class RealColumn : public ::testing::Test {
protected:
    void SetUp() override
    {
        device.setVersion("USB Roboclaw 2x7a v4.1.34\n");
        // Starting modes that let a test tell the changed pin from the kept ones: initialization
        // must turn 0, 4, 5 into 1, 4, 5.
        device.setPinModes(0, 4, 5);
        // Fast enough to keep the tests short; stalls are judged against the device's own full speed.
        device.setCountsPerSecondPerDrive(20);
        controller.port = device.devicePath();
        controller.addDeviceInfo(&column);
        system.addDeviceController(&controller);
    }
    void connect()
    {
        system.initializeDevices();
        ASSERT_TRUE(controller.isConnected());
    }
    void TearDown() override { QV_BOUNDED(system.unInitialize()); }

    // Fills in the fixture's one movement package and submits it. Just these three fields are set,
    // so tracking flags and a velocity target that a test assigned beforehand stay in force.
    LiftingCollumnCommandStatus* move(float target, bool continuous, bool expectStall = false)
    {
        movement.disp_target = target;
        movement.continuous = continuous;
        movement.expectStall = expectStall;
        return column.addCommand(&movement);
    }
    // Runs the command one pass at a time until `done` holds or the command ends. Reading the
    // state record between passes, while the loop waits, is ordered by the status handshake.
    bool stepUntil(CommandStatus* status, const std::function<bool()>& done, std::chrono::seconds limit)
    {
        // The limit is checked between passes, while each wait inside a pass has its own bound.
        // The result is also true when the command ended before the condition held, so callers
        // that need the condition must check it again afterwards.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && !status->isFinished()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QV_BOUNDED(status->update(true));
            QV_BOUNDED(status->waitUpdateReadyOrFinished());
        }
        return true;
    }
    void finish(CommandStatus* status)
    {
        status->stop();
        // Stopping is only a request; the command's thread still has to end its pass and stop the
        // drive. Checks on the drive or the final status are meaningful after this wait.
        ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    }

    // Declared first and so destroyed last: the pseudo-terminal outlives the controller that has
    // it open.
    RoboClawSimulator device;
    ControlSystem system;
    LiftingCollumnController controller;
    LiftingCollumnDeviceInfo column;
    LiftingCollumnCommandMovementPackage movement;
};

TEST_F(RealColumn, InitReadsVersionAndErrorsAndSetsPinS3)
{
    // Bits 0 and 10 give the word 0x401, and both must be named in the log, in bit order. It is
    // set before connecting because the errors are read during initialization.
    device.setErrorWord((1u << 0) | (1u << 10));
    connect();
    EXPECT_EQ(logCount("Version: USB Roboclaw 2x7a v4.1.34"), 1u);
    EXPECT_EQ(logCount("Parsed version: major=4, minor=1, patch=34"), 1u);
    EXPECT_EQ(logCount("Error Codes on RoboClaw: ERROR_ESTOP ERROR_POS1"), 1u);
    EXPECT_EQ(logCount("Error Description: Error: E-stop active; Error: Motor 1 Position Error Limit"), 1u);
    const auto pins = device.requestsFor(cmdSetPins);
    ASSERT_EQ(pins.size(), 1u);
    // The request carries the modes of all three pins, so the two that are not meant to change
    // have to be sent back as they were read.
    EXPECT_EQ(pins[0].data, (Bytes{1, 4, 5}));
}

struct InitFailureCase {
    const char* name;
    Fault fault;
    uint8_t command; // the exchange that misbehaves; 0: the port does not exist
};
void PrintTo(const InitFailureCase& c, std::ostream* os) { *os << c.name; }

class RealColumnInitFailure : public RealColumn, public ::testing::WithParamInterface<InitFailureCase> {};

// Whichever step fails, initialization must throw and leave no pin modes written. That matters
// most when the modes cannot be read: a write carries all three of them and would replace the
// other two with unknown values.
TEST_P(RealColumnInitFailure, LeavesTheControllerDisconnected)
{
    const InitFailureCase& c = GetParam();
    if (c.command == 0)
        controller.port = "/nonexistent/tty.roboclaw";
    else
        device.misbehave(c.fault, -1, c.command);
    EXPECT_THROW(system.initializeDevices(), std::runtime_error);
    EXPECT_FALSE(controller.isConnected());
    EXPECT_TRUE(device.requestsFor(cmdSetPins).empty());
}

// The last argument turns the name field into the test's name. GoogleTest accepts only letters,
// digits and underscores there and needs each name to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, RealColumnInitFailure,
                         ::testing::Values(InitFailureCase{"PinModesUnreadable", Fault::CorruptCrc, cmdGetPins},
                                           InitFailureCase{"SilentVersion", Fault::Silence, 21},
                                           InitFailureCase{"MissingPort", Fault::None, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealColumn, TracksToAPositionWithoutRewritingTheEncoder)
{
    connect();
    auto* status = move(200, false);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    EXPECT_TRUE(status->isSuccessful());
    // The move may end up to 5 counts away from its target. Over 200 counts that is 2.5 percent,
    // which is why the progress below is allowed to differ from 1 by 0.03.
    EXPECT_LT(std::abs(device.encoder() - 200), 6);
    EXPECT_NEAR(status->stateInfo()->percentFinished, 1.0f, 0.03f);
    EXPECT_EQ(device.drive(), 0);
    // A count that never went negative is never written back, so no counts are lost.
    EXPECT_TRUE(device.requestsFor(cmdSetEnc).empty());
    EXPECT_EQ(column.motionState(), LiftingCollumnDeviceInfo::STATE_MOVING_TO_TARGET_POS);
}

// Start and target are both 0, so there is no distance to take a fraction of. Progress must then
// be exactly 1, not 0 or NaN.
TEST_F(RealColumn, MoveThatStartsOnItsTargetIsComplete)
{
    connect();
    auto* status = move(0, false);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    EXPECT_TRUE(status->isSuccessful());
    EXPECT_EQ(status->stateInfo()->percentFinished, 1.0f);
}

struct VelocityCase {
    float velocity;
    uint8_t command;
    uint8_t level;
};
void PrintTo(const VelocityCase& c, std::ostream* os) { *os << "vel_target " << c.velocity; }

class RealColumnVelocity : public RealColumn, public ::testing::WithParamInterface<VelocityCase> {};

TEST_P(RealColumnVelocity, SendsTheDriveLevelEveryPass)
{
    connect();
    movement.trackDisp = false;
    movement.trackVel = true;
    movement.vel_target = GetParam().velocity;
    auto* status = move(0, true);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // Waiting for five drive requests shows that the level is repeated from pass to pass and not
    // sent just once at the start.
    ASSERT_TRUE(device.waitFor([](const auto& log) { return std::count_if(log.begin(), log.end(), isDrive) >= 5; }, 10s));
    finish(status);
    EXPECT_TRUE(status->isCancelled());

    std::vector<RoboClawSimulator::Request> drives;
    for (const auto& r : device.requests())
        if (isDrive(r))
            drives.push_back(r);
    ASSERT_GE(drives.size(), 5u);
    // The loop leaves out the last request, which is the stop sent when the command ends and is
    // checked separately.
    for (size_t i = 0; i + 1 < drives.size(); ++i) {
        EXPECT_EQ(drives[i].command, GetParam().command);
        EXPECT_EQ(drives[i].data, Bytes{GetParam().level});
    }
    // The drive is stopped on the way out.
    EXPECT_EQ(drives.back().command, cmdForward);
    EXPECT_EQ(drives.back().data, Bytes{0});
}

INSTANTIATE_TEST_SUITE_P(Levels, RealColumnVelocity,
                         ::testing::Values(VelocityCase{-0.5f, cmdBackward, 40}, VelocityCase{0.25f, cmdForward, 20},
                                           // A fraction beyond full drive is held at full drive.
                                           VelocityCase{-2.0f, cmdBackward, 80}, VelocityCase{3.0f, cmdForward, 80}));

struct StallCase {
    const char* name;
    bool continuous;
    bool expectStall;
    bool endsSuccessfully; // for a move that ends by itself
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class RealColumnStall : public RealColumn, public ::testing::WithParamInterface<StallCase> {};

// The end stop at -40 lies far short of the target of -1000, so the column is bound to stall. The
// cases differ in what follows: a continuous command keeps running, an expected stall completes
// the move, and an unexpected one fails it.
TEST_P(RealColumnStall, AtTheLowerEndStop)
{
    const StallCase& c = GetParam();
    device.setEndStops(-40, 1e9);
    column.setCommandLoggingLevel(1);
    connect();
    auto* status = move(-1000, c.continuous, c.expectStall);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    ASSERT_TRUE(stepUntil(status, [&] { return status->stateInfo()->isStalled; }, 12s));
    // Needed as well as the check above, because stepUntil also returns true when the command
    // ends. For the moves that end by themselves it shows that the stall flag is still set
    // afterwards.
    EXPECT_TRUE(status->stateInfo()->isStalled);
    // Driven at the full level (-80) until the end stop.
    const auto backward = device.requestsFor(cmdBackward);
    ASSERT_FALSE(backward.empty());
    EXPECT_EQ(backward.front().data, Bytes{80});
    // Negative counts were moved to 0 on the device, which therefore reads 0 at the stop.
    const auto writes = device.requestsFor(cmdSetEnc);
    ASSERT_FALSE(writes.empty());
    for (const auto& w : writes)
        EXPECT_EQ(w.data, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(device.encoder(), 0);

    // A stall does not end a continuous command, so it has to be stopped here. The other cases
    // must finish without a stop and so may not count as cancelled.
    if (c.continuous) {
        EXPECT_FALSE(status->isFinished());
        finish(status);
    } else {
        ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
        EXPECT_EQ(status->isSuccessful(), c.endsSuccessfully);
        EXPECT_FALSE(status->isCancelled());
    }
    EXPECT_EQ(device.drive(), 0);
    // Level 3 is matched exactly. The warning must appear when the stall was not expected and must
    // be absent when it was.
    EXPECT_EQ(logCount("stalled", 3 /* warn */) > 0, !c.expectStall);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealColumnStall,
                         ::testing::Values(StallCase{"HomingKeepsRunning", true, true, false},
                                           StallCase{"ExpectedStallEndsTheMove", false, true, true},
                                           StallCase{"UnexpectedStallFailsTheMove", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One reason for a column to stop short of its target. The reported text must reflect the error
// word at the time of the stall, including an emergency stop raised during the move.
struct StallCauseCase {
    const char* name;
    double highEndStop;   // counts
    uint32_t errorWord;   // what the RoboClaw reports besides an E-stop
    bool eStopMidMove;    // raised once the column has travelled 200 counts
    const char* named;    // in the failure, after the position and the target
};
void PrintTo(const StallCauseCase& c, std::ostream* os) { *os << c.name; }

class RealColumnStallCause : public RealColumn, public ::testing::WithParamInterface<StallCauseCase> {};

TEST_P(RealColumnStallCause, AMoveThatStallsShortOfItsTargetFailsNamingWhereAndWhy)
{
    const StallCauseCase& c = GetParam();
    device.setEndStops(-1e9, c.highEndStop);
    device.setErrorWord(c.errorWord);
    connect();
    auto* status = move(5000, false);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    if (c.eStopMidMove) {
        // Raises the emergency stop only once the column is well under way, so that the stall
        // happens in motion and not at the start. In this case the end stops are out of reach and
        // cannot be the cause.
        ASSERT_TRUE(qvtest::waitUntil([&] { return device.encoder() >= 200; }));
        device.setEStop(true);
    }
    ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }, qvtest::scaledForThisRun(20s)));
    EXPECT_FALSE(status->isSuccessful());
    EXPECT_FALSE(status->isCancelled());
    EXPECT_TRUE(status->stateInfo()->isStalled);
    // The simulator's own count is used for the position, read after the command has finished. The
    // message must therefore name the count where the column really came to rest, to the exact
    // count.
    const std::string expected = "Lifting column stalled at " + std::to_string(device.encoder()) +
                                 " counts, short of its target 5000 counts; " + c.named;
    // Exactly one log line may carry the text, so the failure is neither lost nor reported twice.
    // The status is checked for it as a prefix, which allows more text to follow.
    EXPECT_EQ(qvtest::logMessagesContaining(expected).size(), 1u) << expected;
    // The status keeps the column's own reason, not a line logged on the way.
    EXPECT_EQ(status->internals->failureReason().rfind(expected, 0), 0u) << status->internals->failureReason();
    EXPECT_EQ(device.drive(), 0);
}

// The words are printed as eight hexadecimal digits: bit 0 from the emergency stop gives
// 0x00000001, and 1 shifted by 16 gives 0x00010000. A word of 0 is reported as "no error", which
// leaves the end stop as an unnamed cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealColumnStallCause,
    ::testing::Values(StallCauseCase{"AtAnEndStop", 300, 0, false, "RoboClaw error word 0x00000000: no error"},
                      StallCauseCase{"UnderAnEStop", 1e9, 0, true,
                                     "RoboClaw error word 0x00000001: ERROR_ESTOP (Error: E-stop active)"},
                      StallCauseCase{"CurrentLimited", 300, 1u << 16,  false,
                                     "RoboClaw error word 0x00010000: WARN_OVERCURRENTM1 (Warning: Motor 1 Current "
                                     "Limited)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealColumn, AColumnThatRestedIsNotTakenAsStalledWhenHomingBegins)
{
    device.setEndStops(-40, 1e9);
    connect();
    // Tracking where it stands: the column rests, and after a while counts as stalled.
    auto* status = move(0, true);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    ASSERT_TRUE(stepUntil(status, [&] { return status->stateInfo()->isStalled; }, 12s));
    ASSERT_TRUE(status->stateInfo()->isStalled);

    // Homing: the stall it expects is judged from then on, so the pass that takes it sees none.
    auto* update = static_cast<LiftingCollumnCommandMovementPackage*>(movement.prepareUpdatePackage());
    // prepareUpdatePackage returns the base type, so the cast is needed to reach the column's own
    // fields. Target and expectStall are both set before the package is marked ready, so the
    // running command takes them over together.
    update->disp_target = -1000;
    update->expectStall = true;
    movement.markUpdatePackageReady();
    // currentTargetPos shows which pass took over the new target. As the command is stepped, it
    // then stands still right after that pass, and the stall flag can be checked for this very
    // pass. A flag left over from the rest before would look as if homing had already reached the
    // end stop.
    ASSERT_TRUE(stepUntil(status, [&] { return status->stateInfo()->currentTargetPos == -1000; }, 5s));
    EXPECT_FALSE(status->stateInfo()->isStalled);
    // Until it stalls at the end stop.
    ASSERT_TRUE(stepUntil(status, [&] { return status->stateInfo()->isStalled; }, 12s));
    EXPECT_EQ(device.encoder(), 0);
    finish(status);
}

// With 250 ms between passes a gain of dt x 10 would be 2.5. In a first-order filter that
// multiplies the error by 1 - 2.5 = -1.5 on every pass, so an error of 1 becomes -1.5, then 2.25,
// and grows without end. The speed estimate would never come to rest and no stall would be seen.
TEST_F(RealColumn, SlowSteppingStillDetectsTheStall)
{
    // A pass every 250 ms: a filter gain of dt x 10 would overshoot and never settle.
    device.setEndStops(-10, 1e9);
    connect();
    auto* status = move(-1000, true, true);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    const auto start = std::chrono::steady_clock::now();
    while (!status->stateInfo()->isStalled && std::chrono::steady_clock::now() - start < 12s) {
        ASSERT_TRUE(QV_BOUNDED(status->update(true)));
        ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
        // The pause falls between two passes, while the command waits for its next update, so it
        // lengthens the time step that the command sees.
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(status->stateInfo()->isStalled);
    EXPECT_TRUE(std::isfinite(status->stateInfo()->currentPos));
    finish(status);
}

TEST_F(RealColumn, InvalidEncoderReadsSkipTheDriveThenFailTheMove)
{
    // End stops this far away rule out a stall, so the unreadable encoder is the only reason left
    // for the move to fail.
    device.setEndStops(-1e9, 1e9);
    connect();
    auto* status = move(100000, true);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    ASSERT_TRUE(device.waitFor([](const auto& log) { return std::count_if(log.begin(), log.end(), isDrive) >= 3; }, 10s));
    device.misbehave(Fault::CorruptCrc, -1, cmdReadEnc);
    // Taken after the fault is set, so the requests counted from here on are those sent while
    // encoder reads were failing. Drive commands themselves still work, which is why the final
    // stop can get through.
    const size_t mark = device.requests().size();
    ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    EXPECT_FALSE(status->isSuccessful());
    EXPECT_FALSE(status->isCancelled());

    const auto all = device.requests();
    std::vector<RoboClawSimulator::Request> drivesAfter;
    std::copy_if(all.begin() + long(mark), all.end(), std::back_inserter(drivesAfter), isDrive);
    // At most one drive update may have been in flight; then only the stop.
    ASSERT_GE(drivesAfter.size(), 1u);
    EXPECT_LE(drivesAfter.size(), 2u);
    EXPECT_EQ(drivesAfter.back().command, cmdForward);
    EXPECT_EQ(drivesAfter.back().data, Bytes{0});
    EXPECT_EQ(device.drive(), 0);
}

TEST_F(RealColumn, LostLinkWhileFollowingAVelocityDisconnects)
{
    std::atomic<int> callbacks{0};
    // Starts as true so that the later check proves the callback stored false. The flag is written
    // before the counter goes up, so a thread that sees the count of 1 also sees the flag.
    std::atomic<bool> expectedFlag{true};
    controller.setDisconnectCallback([&](bool expected) {
        expectedFlag = expected;
        ++callbacks;
    });
    connect();
    movement.trackDisp = false;
    movement.vel_target = 0.5f;
    auto* status = move(0, true);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // A positive velocity is sent as the forward command, so refusing that command hits the drive
    // request of a following pass.
    device.misbehave(Fault::Nak, -1, cmdForward);
    ASSERT_TRUE(qvtest::waitUntil([&] { return callbacks.load() == 1; }));
    EXPECT_FALSE(expectedFlag);
    // The callback runs on the tracking thread just before it ends the command.
    EXPECT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    EXPECT_FALSE(status->isSuccessful());
    EXPECT_FALSE(controller.isConnected());
}

// The RoboClaw's port vanishes (a USB adapter pulled out), or the RoboClaw falls silent during a
// move: the controller is disconnected once, with the callback, instead of failing every later
// command one by one.
enum class WhenLost { DuringAMove, DuringVelocityTracking, BeforeTheNextCommand, SilentDuringAMove };
// Says at which moment the link is lost. Three of the cases lose it under a running command, and
// one before a command is started.
struct LostPortCase {
    const char* name;
    WhenLost when;
};
void PrintTo(const LostPortCase& c, std::ostream* os) { *os << c.name; }

class RealColumnLostPort : public RealColumn, public ::testing::WithParamInterface<LostPortCase> {};

TEST_P(RealColumnLostPort, DisconnectsOnceWithTheCallback)
{
    DisconnectCalls calls(controller);
    device.setEndStops(-1e9, 1e9);
    connect();
    CommandStatus* status = nullptr;
    // Declared outside the branch because the status made from it is still used after the branch
    // has ended.
    LiftingCollumnCommandGetEncoderPos get;
    if (GetParam().when == WhenLost::BeforeTheNextCommand) {
        device.vanish();
        status = column.addCommand(&get);
        EXPECT_FALSE(QV_BOUNDED(status->runFull()));
    } else {
        movement.trackDisp = GetParam().when != WhenLost::DuringVelocityTracking;
        movement.trackVel = !movement.trackDisp;
        movement.vel_target = 0.5f;
        status = move(100000, true);
        ASSERT_TRUE(QV_BOUNDED(status->runASync()));
        // Three drive requests prove that the command is already tracking, so the loss falls into
        // the running loop and not into its start.
        ASSERT_TRUE(device.waitFor([](const auto& log) { return std::count_if(log.begin(), log.end(), isDrive) >= 3; }, 10s));
        if (GetParam().when == WhenLost::SilentDuringAMove)
            device.misbehave(Fault::Silence, -1);
        else
            device.vanish();
        ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    }
    EXPECT_FALSE(status->isSuccessful());
    // Checked as soon as the command has ended: whoever sees the failed command must already find
    // the controller disconnected.
    EXPECT_FALSE(controller.isConnected()) << "disconnected before the command ended";
    EXPECT_EQ(calls.expectedFlags(), std::vector<bool>{false});
    // Uninitializing is done in the test body while the callback is still being recorded. In
    // TearDown a second disconnection would go unnoticed.
    QV_BOUNDED(system.unInitialize());
    EXPECT_EQ(calls.expectedFlags(), std::vector<bool>{false}) << "a second disconnection";
}

INSTANTIATE_TEST_SUITE_P(Cases, RealColumnLostPort,
                         ::testing::Values(LostPortCase{"DuringAMove", WhenLost::DuringAMove},
                                           LostPortCase{"DuringVelocityTracking", WhenLost::DuringVelocityTracking},
                                           LostPortCase{"BeforeTheNextCommand", WhenLost::BeforeTheNextCommand},
                                           LostPortCase{"SilentDuringAMove", WhenLost::SilentDuringAMove}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealColumn, CallerDisconnectingAfterTheLostLinkFindsItDone)
{
    DisconnectCalls calls(controller);
    connect();
    movement.trackDisp = false;
    movement.vel_target = 0.5f;
    auto* status = move(0, true);
    // Set before the command starts, so the first forward drive request is refused and runFull
    // returns by itself with a failure.
    device.misbehave(Fault::Nak, -1, cmdForward);
    ASSERT_FALSE(QV_BOUNDED(status->runFull()));
    // The tracking thread disconnected the controller before it ended the command.
    EXPECT_FALSE(controller.isConnected());
    QV_BOUNDED(system.unInitialize());
    QV_BOUNDED(controller.disconnect(true));
    // Neither uninitializing nor the explicit disconnect may add an entry. The single false stands
    // for the unexpected loss; a true would mean that the caller's own disconnect had been
    // reported as well.
    EXPECT_EQ(calls.expectedFlags(), (std::vector<bool>{false})) << "a controller is disconnected once";
}

// Two columns of one controller share its link; their commands run on two threads at once.
class TwoColumns : public RealColumn {
protected:
    void SetUp() override
    {
        RealColumn::SetUp();
        device.setEndStops(-1e9, 1e9);
        // The second column has to be added before connect, so that it is initialized together
        // with the first.
        controller.addDeviceInfo(&second);
        connect();
        for (auto* package : {&up, &down}) {
            package->trackDisp = false;
            package->continuous = true;
        }
        // The columns drive in opposite directions, so their requests differ and a mixture of both
        // on the link would show. Each command has its own package.
        up.vel_target = 0.5f;
        down.vel_target = -0.5f;
        statuses = {column.addCommand(&up), second.addCommand(&down)};
    }
    void TearDown() override
    {
        // The base class uninitializes the system first, so no command uses the second column any
        // more. The column must then be removed by hand: it is destroyed before the base class's
        // controller, which would otherwise be left with a pointer to it.
        RealColumn::TearDown();
        controller.removeDeviceInfo(&second);
    }

    LiftingCollumnDeviceInfo second;
    LiftingCollumnCommandMovementPackage up, down;
    std::vector<CommandStatus*> statuses;
};

TEST_F(TwoColumns, TakeTurnsOnTheLinkExchangeByExchange)
{
    for (CommandStatus* status : statuses)
        ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // The 60 requests are counted for both columns together, enough for their exchanges to meet on
    // the link many times.
    ASSERT_TRUE(device.waitFor([](const auto& log) { return std::count_if(log.begin(), log.end(), isDrive) >= 60; }, 20s));

    EXPECT_TRUE(controller.isConnected());
    for (CommandStatus* status : statuses) {
        EXPECT_FALSE(status->isFinished()) << status->alias;
        finish(status);
        EXPECT_FALSE(status->failed) << status->alias;
    }
    // If the two threads wrote at the same time, their bytes would mix within a request and its
    // checksum would no longer match. One bad request is enough to show it.
    for (const auto& request : device.requests())
        EXPECT_TRUE(request.crcOk) << "command " << int(request.command);
}

TEST_F(TwoColumns, LosingTheSharedLinkDisconnectsOnce)
{
    DisconnectCalls calls(controller);
    for (CommandStatus* status : statuses)
        ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // No command is named, so both threads run into refusals at about the same time. Both commands
    // must fail, yet only one of the threads may bring about the disconnection and its callback.
    device.misbehave(Fault::Nak, -1);
    for (CommandStatus* status : statuses)
        ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    for (CommandStatus* status : statuses)
        EXPECT_FALSE(status->isSuccessful()) << status->alias;
    QV_BOUNDED(controller.disconnect(true));
    EXPECT_EQ(calls.expectedFlags(), (std::vector<bool>{false}));
}

TEST_F(RealColumn, EncoderSetAndGetAreSigned)
{
    connect();
    LiftingCollumnCommandSetEncoderPos set;
    set.counts = 0;
    // Moves the count away from 0 first; otherwise writing 0 would change nothing and could not be
    // told from a write that never arrived.
    device.setEncoder(555);
    ASSERT_TRUE(QV_BOUNDED(column.addCommand(&set)->runFull()));
    EXPECT_EQ(device.encoder(), 0);
    EXPECT_EQ(device.requestsFor(cmdSetEnc).back().data, (Bytes{0, 0, 0, 0}));

    LiftingCollumnCommandSetEncoderPos setNegative;
    // As a 32-bit two's complement value -1234 is 0xFFFFFB2E. Read back without its sign it would
    // be 4294966062, so the check below covers both directions.
    setNegative.counts = -1234;
    ASSERT_TRUE(QV_BOUNDED(column.addCommand(&setNegative)->runFull()));
    LiftingCollumnCommandGetEncoderPos get;
    auto* status = column.addCommand(&get);
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_EQ(status->stateInfo()->currentPos, -1234.0f);
    EXPECT_EQ(logCount("Encoder Set to -1234"), 1u);
}

TEST_F(RealColumn, EncoderCommandsFailOnABadExchange)
{
    connect();
    device.misbehave(Fault::Nak, -1, cmdSetEnc);
    LiftingCollumnCommandSetEncoderPos set;
    set.counts = 10;
    auto* setStatus = column.addCommand(&set);
    EXPECT_FALSE(QV_BOUNDED(setStatus->runFull()));
    EXPECT_TRUE(setStatus->isFinished());

    device.misbehave(Fault::CorruptCrc, -1, cmdReadEnc);
    LiftingCollumnCommandGetEncoderPos get;
    auto* getStatus = column.addCommand(&get);
    // A marker value: after the failed read it must still be there, which shows that no number
    // from a bad reply reaches the state record.
    getStatus->stateInfo()->currentPos = 42;
    EXPECT_FALSE(QV_BOUNDED(getStatus->runFull()));
    EXPECT_EQ(getStatus->stateInfo()->currentPos, 42.0f);
    EXPECT_EQ(logCount("reading the encoder failed: the reply's checksum did not match"), 1u) << "the reason is logged";
    EXPECT_TRUE(controller.isConnected()) << "a bad reading is not a lost link";
}

// What the RoboClaw answers when asked for its command buffer, and how the refusal looks to the
// caller. The text distinguishes an exception with exactly this message from a plain false.
struct BufferCase {
    const char* name;
    int motor1; // -1: the buffer read fails
    const char* refusal; // empty: refused without an error
};
void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class RealColumnBuffers : public RealColumn, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(RealColumnBuffers, ABusyRoboClawRefusesTheCommand)
{
    const BufferCase& c = GetParam();
    connect();
    // The fault or buffer value is set after connecting, so it meets the command and not the
    // initialization.
    if (c.motor1 < 0)
        device.misbehave(Fault::Silence, -1, cmdReadBuffers);
    else
        device.setBuffers(uint8_t(c.motor1));
    auto* status = move(100, false);
    // Drive requests are counted before and after the attempt. Equal counts prove that a refused
    // move sent nothing to the motor, not even a stop.
    const auto before = device.requests();
    const auto drivesBefore = std::count_if(before.begin(), before.end(), isDrive);
    // A refused command returns at once, after one buffer exchange.
    if (std::string(c.refusal).empty()) {
        EXPECT_FALSE(status->initialize());
    } else {
        try {
            status->initialize();
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.refusal);
        }
    }
    EXPECT_TRUE(status->failed);
    EXPECT_FALSE(status->isBusy());
    const auto after = device.requests();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), isDrive), drivesBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealColumnBuffers,
                         ::testing::Values(BufferCase{"StillBusy", 0, "still busy executing last command 0"},
                                           BufferCase{"Queued", 3, "commands in Queue: 3"},
                                           BufferCase{"BufferReadFails", -1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// At the full level of 80 one second gives 16 units and 1600 counts, so 100 counts to a unit.
// After 11 seconds the displacement would be 176 but is held at 100, while the encoder count is
// not limited and reaches 11 x 1600 = 17600.
TEST(SimpleLiftingMotionSim, FullDriveGainsSixteenUnitsAndSixteenHundredCountsPerSecond)
{
    SimpleLiftingMotionSim sim;
    sim.dutyCycle = 80;
    sim.integrate(1.0f);
    EXPECT_FLOAT_EQ(sim.displacement, 16.0f);
    EXPECT_FLOAT_EQ(sim.displacementRate, 16.0f);
    EXPECT_FLOAT_EQ(sim.encoderCount, 1600.0f);
    for (int i = 0; i < 10; ++i)
        sim.integrate(1.0f);
    EXPECT_FLOAT_EQ(sim.displacement, 100.0f);
    EXPECT_FLOAT_EQ(sim.encoderCount, 17600.0f);
}

class SimulatedColumn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before initialization, which then has to reach the connected state although no port
        // is given.
        controller.setSimulated(true);
        column.setEnableCommandLogging(false);
        controller.addDeviceInfo(&column);
        system.addDeviceController(&controller);
        system.initializeDevices();
        ASSERT_TRUE(controller.isConnected());
    }
    void TearDown() override { QV_BOUNDED(system.unInitialize()); }

    ControlSystem system;
    LiftingCollumnController controller;
    LiftingCollumnDeviceInfo column;
};

TEST_F(SimulatedColumn, EncoderCommandsAndTrackingOnTheSimulation)
{
    LiftingCollumnCommandSetEncoderPos set;
    set.counts = 50;
    ASSERT_TRUE(QV_BOUNDED(column.addCommand(&set)->runFull()));
    LiftingCollumnCommandGetEncoderPos get;
    auto* got = column.addCommand(&get);
    ASSERT_TRUE(QV_BOUNDED(got->runFull()));
    EXPECT_NEAR(got->stateInfo()->currentPos, 50.0f, 1.0f);

    LiftingCollumnCommandMovementPackage movement;
    movement.disp_target = 400;
    auto* status = column.addCommand(&movement);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    EXPECT_TRUE(status->isSuccessful());
    // The simulated move starts at the 50 counts set above and has to meet the same tolerance of
    // about 6 counts as the move on the serial path.
    EXPECT_NEAR(controller.motionSim->encoderCount, 400.0f, 6.0f);
    EXPECT_EQ(controller.motionSim->dutyCycle, 0.0f);
}

TEST_F(SimulatedColumn, VelocityDrivesTheSimulationAndDeInitStopsIt)
{
    LiftingCollumnCommandMovementPackage movement;
    movement.trackDisp = false;
    movement.vel_target = -0.5f;
    movement.continuous = true;
    auto* status = column.addCommand(&movement);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // Half of the full level of 80, negative for downwards: -0.5 x 80 = -40. The value has an
    // exact float form, so it can be compared directly.
    ASSERT_TRUE(qvtest::waitUntil([&] { return controller.motionSim->dutyCycle == -40.0f; }));
    const float before = controller.motionSim->encoderCount;
    ASSERT_TRUE(qvtest::waitUntil([&] { return controller.motionSim->encoderCount < before - 5; }));
    status->stop();
    ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    EXPECT_EQ(controller.motionSim->dutyCycle, 0.0f);

    // Taken before uninitializing, so that the same simulator can be asked afterwards whether it
    // still runs.
    auto sim = controller.motionSim;
    QV_BOUNDED(system.unInitialize());
    EXPECT_FALSE(sim->running());
}

// A simulated pass waits for the simulator's step, so the loop follows the simulation instead of
// spinning between its steps; the steps are logged (debug) only with detailed logging on.
TEST_F(SimulatedColumn, TrackingFollowsTheSimulationStepAndStepsAreLoggedOnlyInDetail)
{
    const auto debugLevel = spdlog::level::debug;
    // Both loggers are opened up to debug level. Otherwise the check for no step lines could pass
    // merely because the loggers had filtered them out.
    spdlog::default_logger()->set_level(debugLevel);
    controller.getLogger()->set_level(debugLevel);
    LiftingCollumnCommandMovementPackage movement;
    movement.continuous = true;
    movement.disp_target = 300;
    auto* status = column.addCommand(&movement);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    ASSERT_TRUE(qvtest::waitUntil([&] { return controller.motionSim->encoderCount > 100; }));
    EXPECT_EQ(qvtest::logCount("lifting collumn sim"), 0u);

    // Detailed logging: one "atstallSpeed" line a pass, one step line a simulator step.
    column.setEnableCommandLogging(true);
    column.setCommandLoggingLevel(1);
    ASSERT_TRUE(qvtest::waitUntil([&] { return qvtest::logCount("lifting collumn sim", debugLevel) >= 50; }));
    // Detailed logging is switched off before the command is stopped, and the lines are counted
    // only after it has finished, so neither number changes between the two counts.
    column.setEnableCommandLogging(false);
    status->stop();
    ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    const size_t steps = qvtest::logCount("lifting collumn sim", debugLevel);
    const size_t passes = qvtest::logCount("atstallSpeed");
    EXPECT_EQ(qvtest::logCount("lifting collumn sim", spdlog::level::info), 0u);
    EXPECT_GT(passes, 0u);
    // With a pass waiting for each step the two numbers stay close together, and 5 allows for
    // passes at the edges of the logged period. A loop that did not wait would log far more passes
    // than steps.
    EXPECT_LE(passes, steps + 5) << "passes ran between the simulator's steps";
}

} // namespace
