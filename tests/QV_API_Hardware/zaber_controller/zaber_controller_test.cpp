// The Zaber controller against a device-chain emulator on a pseudo-terminal (the real path), and
// simulated. Commands are asserted as the lines the devices received; native values are microsteps
// (0.047625 µm on the linear stage) and the protocol's speed (x1.6384) and acceleration
// (x1.6384/10000) scales.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/GenericUtilities/ZipResourceManager.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "QV_API_Hardware/zaber_controller/ZaberDeviceTypes.h"
#include "support/LogSearch.h"
#include "support/BoundedWait.h"
#include "support/ZaberEmulator.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::ZaberEmulator;
using Fault = ZaberEmulator::Fault;

namespace {

// Keeps the order of the lines. rfind with position 0 tries a match at the very start and nowhere
// else, so a prefix further inside a line does not count. An empty prefix matches every line and
// gives the whole list back.
std::vector<std::string> startingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0)
            out.push_back(l);
    return out;
}

// Runs a movement one pass, then freely to its end, and gives the direction it reported after the
// first pass and at the end.
std::pair<int, int> directionAtFirstPassAndEnd(CommandStatus* status)
{
    // {0, 0} stands for a command that did not initialise. The callers expect 1 or -1, so such a
    // command shows up as a wrong direction in both places.
    if (!QV_BOUNDED(status->initialize()))
        return {0, 0};
    QV_BOUNDED(status->update(true));
    QV_BOUNDED(status->waitUpdateReadyOrFinished());
    // The snapshot is a temporary that lives until the end of this statement, so the direction is
    // copied out here. A pointer to the state kept for later would dangle.
    const int first = As_MovementStateInfo(status->stateSnapshot().get())->signedDir;
    status->update(false);
    QV_BOUNDED(status->waitFinished());
    return {first, As_MovementStateInfo(status->stateSnapshot().get())->signedDir};
}

// A linear stage (0 to 15 mm, takes accelerations 7 to 40 mm/s²) at address 1 and a rotary one at 2.
std::vector<ZaberEmulator::DeviceConfig> standardChain()
{
    // The range 7 to 40 makes the acceleration probe of the init visible: its first tries, from 5
    // mm/s² up, are refused until 7.
    auto linear = ZaberEmulator::linearDevice(1, 15);
    linear.axes[0].accelLow = 7;
    linear.axes[0].accelHigh = 40;
    return {linear, ZaberEmulator::rotaryDevice(2)};
}

class ZaberChain : public ::testing::Test {
protected:
    // The chain is a parameter so that a derived fixture could bring other devices. SetUp still
    // describes one axis at address 1 and one at address 2, so another chain must have both.
    explicit ZaberChain(std::vector<ZaberEmulator::DeviceConfig> devices = standardChain())
        : chain(std::move(devices), "ttyZaber")
    {
    }
    // Describes the chain to the controller but does not connect. The tests can therefore still
    // add a device, place an axis or watch the init itself before they call connect() or
    // initializeDevices().
    void SetUp() override
    {
        const std::string folder = chain.linkFolder();
        // The folder is captured by value because the lister is kept beyond this function, where
        // the local string is gone.
        setSerialPortLister([folder] { return qvtest::listFolder(folder); });
        controller.port = chain.devicePath();
        linear.alias = "linear";
        linear.zaberDeviceAddress = 1;
        linear.AddAxisInfo(&linearAxis);
        rotary.alias = "rotary";
        rotary.zaberDeviceAddress = 2;
        rotary.AddAxisInfo(&rotaryAxis);
        controller.addDeviceInfo(&linear);
        controller.addDeviceInfo(&rotary);
        system.addDeviceController(&controller);
    }
    void TearDown() override
    {
        // The system is shut down first, while the chain still answers and the lister still names
        // its port. The lister is set through a free function, so without the reset it would reach
        // into the next test.
        QV_BOUNDED(system.unInitialize());
        setSerialPortLister(nullptr);
    }
    // Connects and then forgets the requests of the init, so that a test's first recorded line is
    // its own. A failed ASSERT_TRUE leaves this function and not the calling test, as GoogleTest
    // assertions do.
    void connect()
    {
        QV_BOUNDED(system.initializeDevices());
        ASSERT_TRUE(controller.isConnected());
        chain.clearRecords();
    }
    CommandStatus* move(ZaberDeviceInfo& device, ZaberCommandSetAxisMovement& package, float target, float vel = 10,
                        float acc = 20)
    {
        package.disp_target = target;
        package.vel_target = vel;
        package.acc_target = acc;
        // The package is handed over by its address, and some tests go on changing it while the
        // command runs. Callers keep it alive until the command has ended. Adding starts nothing;
        // runASync() or runFull() does.
        return device.addCommand(&package);
    }

    // Members are destroyed in reverse order, so the emulator goes last, after the system and the
    // controller that talk to its port. The packages, axes and devices go before the controller
    // they were registered with, which is why TearDown shuts the system down beforehand.
    ZaberEmulator chain;
    ControlSystem system;
    zaberController controller;
    ZaberDeviceInfo linear, rotary;
    ZaberAxisInfo linearAxis, rotaryAxis;
    ZaberCommandSetAxisMovement linearMove, rotaryMove;
};

TEST_F(ZaberChain, PreConnectListsTheDevicesWithTheirKindAndClosesThePort)
{
    // Runs without any init: preConnect() opens the port by itself and gives pairs of address and
    // axis description, in the order of the addresses.
    const auto found = controller.preConnect();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first, 1);
    EXPECT_FALSE(found[0].second.isRadial);
    EXPECT_EQ(found[1].first, 2);
    EXPECT_TRUE(found[1].second.isRadial);
    // The connection object is still there after preConnect(), so the closed port is shown by a
    // request on it throwing.
    EXPECT_THROW(controller.mConnection->genericCommand("", 1), zaber::motion::MotionLibException);
}

TEST_F(ZaberChain, InitDetectsStopsEnablesAlertsReadsLimitsAndProbesAcceleration)
{
    // Initialises directly and not through connect(), which would clear the very records that are
    // compared below.
    QV_BOUNDED(system.initializeDevices());
    ASSERT_TRUE(controller.isConnected());
    const std::vector<std::string> device = chain.commands(1, 0);
    const std::vector<std::string> axis = chain.commands(1, 1);
    // Identification, then the broadcast stop, the wait for idle and alerts on.
    const std::vector<std::string> deviceLines{"get deviceid", "get system.serial",   "get version",
                                               "get version.build", "get system.axiscount", "", "set comm.alert 1"};
    EXPECT_EQ(device, deviceLines);
    // Address 0 is the broadcast. The empty prefix lets every line through, so the whole broadcast
    // traffic must be one empty request and one stop, in this order.
    EXPECT_EQ(startingWith(chain.commands(0), ""), (std::vector<std::string>{"", "stop"}));
    // Limits and position in microsteps; acceleration probed upwards from 5 mm/s² (17 native)
    // in 0.5 steps until 7 (24) is taken, then downwards from 7 + 1 + 30 = 38 (131), taken at once.
    const std::vector<std::string> axisLines{"get peripheralid", "get limit.min",  "get limit.max",  "get pos",
                                             "set accel 17",     "set accel 19",   "set accel 21",   "set accel 22",
                                             "set accel 24",     "set accel 131"};
    // Worked for the first try: 5 mm/s² / 0.000047625 mm * 1.6384 / 10000 = 17.2, sent as 17. The
    // tries 5.5, 6, 6.5 and 7 give 19, 21, 22 and 24 in the same way.
    EXPECT_EQ(axis, axisLines);
    EXPECT_FLOAT_EQ(linearAxis.minPosLimit, 0);
    EXPECT_NEAR(linearAxis.maxPosLimit, 15, 1e-4);
    // The limits are what the probe settled on, not the device's own range of 7 to 40. The lower
    // one is the first accepted value plus 1, so 8. The upper one is 8 + 30 = 38, accepted at the
    // first try, so 40 is not looked for.
    EXPECT_FLOAT_EQ(linearAxis.minAccLimit, 8);
    EXPECT_FLOAT_EQ(linearAxis.maxAccLimit, 38);
    EXPECT_NEAR(rotaryAxis.minPosLimit, -180, 1e-3);
    EXPECT_NEAR(rotaryAxis.maxPosLimit, 180, 1e-3);
    EXPECT_TRUE(chain.alertsOn(1) && chain.alertsOn(2));
    // The axis was given no name, so it gets one from the device's alias and its zero-based index.
    EXPECT_EQ(linearAxis.alias, "linear_axis_0");
    EXPECT_EQ(controller.GetDeviceInfoFromZaberDeviceAddress(2), &rotary);
    EXPECT_EQ(controller.GetZaberDeviceFromSerialNumber(1001), linear.zaberDevice);
    // An address without a description gives null and no exception, so callers of the lookup have
    // to check.
    EXPECT_EQ(controller.GetDeviceInfoFromZaberDeviceAddress(7), nullptr);
    EXPECT_TRUE(qvtest::loggedContaining("Finished Zaber Initializations"));
}

TEST_F(ZaberChain, ASecondInitAfterADisconnectionReadsTheSameAxesAndMoves)
{
    connect();
    QV_BOUNDED(controller.disconnect(true));
    ASSERT_FALSE(controller.isConnected());
    ASSERT_EQ(controller.preConnect().size(), 2u); // a disconnected controller may look again
    QV_BOUNDED(system.initializeController(&controller));
    ASSERT_TRUE(controller.isConnected());
    // The second init must fill the same axis description again. The index stays 0, as after a
    // first init, and the limits are read anew.
    EXPECT_EQ(linearAxis.apiAxisIdx, 0);
    EXPECT_NEAR(linearAxis.maxPosLimit, 15, 1e-4);
    EXPECT_EQ(controller.preConnect().size(), 0u); // not while connected: it would take the port
    CommandStatus* status = move(linear, linearMove, 2);
    EXPECT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_NEAR(chain.position(1), 2, 1e-3);
}

TEST_F(ZaberChain, MissingDeviceFailsInitWithItsAddressAndAlias)
{
    ZaberDeviceInfo third;
    third.alias = "third";
    third.zaberDeviceAddress = 3;
    // The chain has devices at addresses 1 and 2, so this description cannot be matched. It has to
    // be added before the init, which compares the descriptions with what it detected.
    controller.addDeviceInfo(&third);
    try {
        QV_BOUNDED(system.initializeDevices());
        // FAIL() returns from the test, so the wait at the end is reached only through the catch
        // block.
        FAIL() << "init succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Could Not Find Zaber Device at address 3 specified for zaber device info third"),
                  std::string::npos)
            << e.what();
    }
    // The exception may arrive before the connection is down, so the state is waited for and not
    // checked at once.
    QV_WAIT_UNTIL(!controller.isConnected());
}

TEST_F(ZaberChain, AnAxisDescriptionBelongsToOneDevice)
{
    ZaberDeviceInfo other;
    other.alias = "other";
    // SetUp has already given linearAxis to the device "linear". The logged text names the device
    // that was refused the axis, here "other", and not the one that owns it.
    EXPECT_THROW(other.AddAxisInfo(&linearAxis), std::runtime_error);
    EXPECT_TRUE(qvtest::loggedContaining("Already Submitted to [other]"));
}

TEST_F(ZaberChain, AMoveBeyondTheLimitGoesToTheLimitWithClampedSpeedAndAcceleration)
{
    connect();
    // Two of the three values are out of range. The target 20 becomes 15 and the acceleration 100
    // becomes 38, while 30 mm/s goes out as asked.
    CommandStatus* status = move(linear, linearMove, 20, 30, 100);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isSuccessful());
    auto* state = As_MovementStateInfo(status->stateInfo());
    EXPECT_NEAR(state->currentTargetPos, 15, 1e-4);
    EXPECT_NEAR(state->currentPos, 15, 1e-3);
    EXPECT_NEAR(state->percentFinished, 1.0f, 1e-3);
    // 15 mm = 314961 microsteps; 30 mm/s = 1032063 native; 100 mm/s² clamped to 38 = 131 native.
    const auto axis = chain.commands(1, 1);
    // Checked with an assertion that ends the test, because the next lines index the first three
    // requests.
    ASSERT_GE(axis.size(), 3u);
    // The position is read before anything is sent: the start of the move is known before the axis
    // leaves it.
    EXPECT_EQ(axis[0], "get pos");
    EXPECT_EQ(axis[1], "set accel 131");
    // Worked: 15 / 0.000047625 = 314960.6, rounded to 314961, and 30 / 0.000047625 * 1.6384 =
    // 1032063.
    EXPECT_EQ(axis[2], "move abs 314961 1032063 131");
    // Nothing re-issued: the targets never changed.
    EXPECT_EQ(startingWith(axis, "move abs").size(), 1u);
    EXPECT_NEAR(chain.position(1), 15, 1e-3);
}

TEST_F(ZaberChain, ATargetUpdatedDuringAMoveIsReissuedClamped)
{
    connect();
    linearMove.continuous = true;
    // 2 mm at 1 mm/s takes at least two seconds, which leaves time for the update to arrive while
    // the axis is moving.
    CommandStatus* status = move(linear, linearMove, 2, 1, 20);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    status->update(false);
    // The package to fill comes back as its base type, hence the cast. The fields are written
    // first and markUpdatePackageReady() comes last, because from then on a pass may take the
    // package.
    auto* update = dynamic_cast<ZaberCommandSetAxisMovement*>(linearMove.prepareUpdatePackage());
    ASSERT_NE(update, nullptr);
    update->disp_target = 99;
    update->vel_target = 2;
    linearMove.markUpdatePackageReady();
    // 15 mm, 2 mm/s (68804 native), the axis's acceleration setting (20 mm/s² = 69 native).
    EXPECT_TRUE(chain.waitFor([](const std::vector<ZaberEmulator::Request>& log) {
        return std::any_of(log.begin(), log.end(),
                           [](const auto& r) { return r.command == "move abs 314961 68804 69"; });
    })) << ::testing::PrintToString(chain.commands(1, 1));
    status->stop();
    QV_BOUNDED(status->waitFinished());
    // The command was ended by the stop, and a stopped move does not count as successful even
    // though its update was carried out.
    EXPECT_FALSE(status->isSuccessful());
}

TEST_F(ZaberChain, EveryMoveReportsItsDirectionFromItsFirstPassToItsEnd)
{
    // The axis is placed before connecting, so the init already reads 5 mm as its position.
    chain.setPosition(1, 1, 5);
    connect();
    // The cases build on each other: 5 to 8 is up, 8 to 2 down, 2 to 0 by homing down, 0 to 3 up.
    // Changing the order or a target changes the expected directions after it.
    struct Case {
        const char* what;
        float target;
        bool home;
        int direction;
    } cases[] = {{"up", 8, false, 1}, {"down", 2, false, -1}, {"home from above", 0, true, -1}, {"up again", 3, false, 1}};
    for (const Case& c : cases) {
        ZaberCommandSetAxisMovement package;
        package.doNativeHome = c.home;
        // The helper waits for the end of the move, so the package of this round outlives its
        // command and the next case starts from a resting axis.
        const auto [first, last] = directionAtFirstPassAndEnd(move(linear, package, c.target, 10, 20));
        EXPECT_EQ(first, c.direction) << c.what;
        EXPECT_EQ(last, c.direction) << c.what;
    }
}

TEST_F(ZaberChain, HomingSendsHomeOnceAndEndsAtZero)
{
    chain.setPosition(1, 1, 5);
    connect();
    linearMove.doNativeHome = true;
    // The target 3 must leave no trace: with doNativeHome set the axis gets "home" and no move
    // line.
    CommandStatus* status = move(linear, linearMove, 3, 20, 20);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isSuccessful());
    const auto axis = chain.commands(1, 1);
    // The command goes through many passes while the axis is homing, and a repeated pass must not
    // send "home" again.
    EXPECT_EQ(std::count(axis.begin(), axis.end(), "home"), 1);
    EXPECT_TRUE(startingWith(axis, "move").empty());
    EXPECT_TRUE(As_MovementStateInfo(status->stateInfo())->isHomed);
}

TEST_F(ZaberChain, SecondAxisDescriptionDrivesTheDevicesSecondAxis)
{
    // Rebuilt on a two-axis device: the second description reads and moves axis 2.
    auto twoAxes = ZaberEmulator::linearDevice(1, 15);
    // The second axis gets a different upper limit, 8 instead of 15, so that a mix-up of the two
    // axes shows in the limits and in the clamped target.
    ZaberEmulator::AxisConfig second;
    second.limitMax = 8;
    twoAxes.axes.push_back(second);
    ZaberEmulator twoAxisChain({twoAxes}, "ttyTwoAxes");
    const std::string folder = twoAxisChain.linkFolder();
    // Replaces the lister that SetUp installed. TearDown takes this one back as well.
    setSerialPortLister([folder] { return qvtest::listFolder(folder); });
    ControlSystem ownSystem;
    zaberController own;
    own.port = twoAxisChain.devicePath();
    // No address is set here; the default reaches the emulated device at address 1.
    ZaberDeviceInfo device;
    device.alias = "stage";
    ZaberAxisInfo first, next;
    device.AddAxisInfo(&first);
    device.AddAxisInfo(&next);
    own.addDeviceInfo(&device);
    ownSystem.addDeviceController(&own);
    QV_BOUNDED(ownSystem.initializeDevices());
    EXPECT_EQ(first.apiAxisIdx, 0);
    // apiAxisIdx counts from 0 in the order the descriptions were added, while zaberAxisId in a
    // package counts from 1. The description with index 1 is therefore the device's axis 2.
    EXPECT_EQ(next.apiAxisIdx, 1);
    EXPECT_EQ(first.alias, "stage_axis_0");
    EXPECT_EQ(next.alias, "stage_axis_1");
    EXPECT_NEAR(first.maxPosLimit, 15, 1e-4);
    EXPECT_NEAR(next.maxPosLimit, 8, 1e-4);

    ZaberCommandSetAxisMovement package;
    package.zaberAxisId = 2;
    // The target 20 is clamped to the limit of the second axis: 8 / 0.000047625 = 167979
    // microsteps. With the limit of the first axis it would be 314961.
    CommandStatus* status = move(device, package, 20, 10, 20);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isSuccessful());
    EXPECT_EQ(startingWith(twoAxisChain.commands(1, 2), "move abs 167979").size(), 1u); // 8 mm
    EXPECT_TRUE(startingWith(twoAxisChain.commands(1, 1), "move").empty());

    ZaberCommandSetAxisMovement beyond;
    beyond.zaberAxisId = 3;
    // Adding a command for an axis that does not exist is accepted; the refusal comes as an
    // exception from the start. The command must then count as finished and must not stay busy.
    CommandStatus* refused = device.addCommand(&beyond);
    EXPECT_THROW(QV_BOUNDED(refused->runASync()), std::runtime_error);
    EXPECT_TRUE(refused->isFinished());
    EXPECT_FALSE(refused->isBusy());
    // Shut down by hand because the descriptions and packages were declared after the system and
    // are destroyed before it.
    QV_BOUNDED(ownSystem.unInitialize());
}

TEST_F(ZaberChain, TwoDevicesOnOneConnectionMoveAtOnce)
{
    connect();
    CommandStatus* a = move(linear, linearMove, 3, 20, 20);
    CommandStatus* b = move(rotary, rotaryMove, -30, 60, 50);
    ASSERT_TRUE(QV_BOUNDED(a->runASync()));
    // The second start must go through while the first axis may still be moving: each device runs
    // its own command, although both share one serial connection.
    ASSERT_TRUE(QV_BOUNDED(b->runASync()));
    // Both busy together: the second started while the first ran.
    EXPECT_FALSE(a->isFinished() && b->isFinished());
    QV_BOUNDED(a->waitFinished());
    QV_BOUNDED(b->waitFinished());
    EXPECT_TRUE(a->isSuccessful());
    EXPECT_TRUE(b->isSuccessful());
    EXPECT_NEAR(chain.position(1), 3, 1e-3);
    EXPECT_NEAR(chain.position(2), -30, 1e-3);
    EXPECT_NEAR(As_MovementStateInfo(b->stateInfo())->currentPos, -30, 1e-3);
    // The rotary axis starts at 0 and goes to -30, so its direction is negative while the linear
    // one moves up.
    EXPECT_EQ(As_MovementStateInfo(b->stateInfo())->signedDir, -1);
}

TEST_F(ZaberChain, StorageKeysAreWrittenAndRead)
{
    connect();
    ZaberCommandSetStorageKey set;
    set.key = "calz";
    set.number = 12.5f;
    CommandStatus* s = linear.addCommand(&set);
    ASSERT_TRUE(QV_BOUNDED(s->runFull()));
    // The key belongs to the device, so it is sent to axis 0. The number goes out in its short
    // form, 12.5. That value is exact in binary, which allows the strict comparison of the stored
    // double.
    EXPECT_EQ(chain.commands(1, 0), (std::vector<std::string>{"storage set calz 12.5"}));
    EXPECT_DOUBLE_EQ(chain.storedNumber(1, "calz"), 12.5);

    ZaberCommandGetStorageKey get;
    get.key = "calz";
    CommandStatus* g = linear.addCommand(&get);
    ASSERT_TRUE(QV_BOUNDED(g->runFull()));
    EXPECT_FLOAT_EQ(dynamic_cast<ZaberCommandStorageKeyStateInfo*>(g->stateInfo())->value, 12.5f);

    ZaberCommandGetStorageKey missing;
    missing.key = "nothing";
    CommandStatus* m = linear.addCommand(&missing);
    // A key the device does not have makes runFull() return false, without an exception, and
    // leaves the value at 0. A caller that looks at the value alone cannot tell this from a stored
    // 0.
    EXPECT_FALSE(QV_BOUNDED(m->runFull()));
    EXPECT_FLOAT_EQ(dynamic_cast<ZaberCommandStorageKeyStateInfo*>(m->stateInfo())->value, 0.0f);
}

TEST_F(ZaberChain, ARefusedStartLeavesTheCommandFailedAndNotBusy)
{
    connect();
    // Set after connect(), so that the init and the preparation of the move go through and the
    // move line itself is what the device refuses.
    chain.misbehave(Fault::Reject, 1, "move abs");
    CommandStatus* status = move(linear, linearMove, 5);
    try {
        QV_BOUNDED(status->runASync());
        FAIL() << "the refused move was not reported";
    } catch (const std::runtime_error& e) {
        // The searched text ends after "[0,15" because the upper limit comes from whole
        // microsteps, 314961 * 0.000047625 = 15.00002, and need not print as a plain 15.
        EXPECT_NE(std::string(e.what()).find("Zaber Move Command Failed (Linear).  Movement Values out of range.  "
                                             "zaber min/max displacement: [0,15"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(status->isFinished());
    EXPECT_FALSE(status->isBusy());
    EXPECT_FALSE(status->isSuccessful());
}

TEST_F(ZaberChain, EachFaultDuringAMoveEndsItFailedWithinItsDeadline)
{
    connect();
    // Each kind of bad answer gets a move of its own on the same connection, so a fault that left
    // the connection or the device unusable would also fail the rounds after it.
    const Fault faults[] = {Fault::Silence,   Fault::Reject,      Fault::Garbage,    Fault::WrongAddress,
                            Fault::Truncated, Fault::UnknownFlag, Fault::BadChecksum};
    for (const Fault fault : faults) {
        ZaberCommandSetAxisMovement package;
        package.continuous = true;
        CommandStatus* status = move(linear, package, 10, 1, 20);
        ASSERT_TRUE(QV_BOUNDED(status->runASync()));
        status->update(false);
        // The fault is set after the start, because the start also reads the position. This way it
        // hits a pass of the running move and not runASync().
        chain.misbehave(fault, 1, "get pos", 1);
        const auto start = std::chrono::steady_clock::now();
        QV_BOUNDED(status->waitFinished());
        // The enum value is printed as a number to tell which fault of the loop failed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(5s)) << int(fault);
        EXPECT_FALSE(status->isSuccessful()) << int(fault);
        EXPECT_FALSE(status->isBusy()) << int(fault);
        // One bad answer ends the command but not the connection. The next round depends on that,
        // as nothing here connects again.
        EXPECT_TRUE(controller.isConnected()) << int(fault);
    }
}

TEST_F(ZaberChain, AnAxisThatNeverComesToRestEndsItsStoppedMoveFailedWithinItsBrakingTime)
{
    connect();
    // Set after connect(), since the init itself waits for the axes to be idle.
    chain.setStuckBusy(1, true);
    // 10 mm/s braking at 20 mm/s²: half a second, and half a second more for the exchanges.
    CommandStatus* status = move(linear, linearMove, 1, 10, 20);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // More than 20 requests show that the passes go on asking. The command must not end while the
    // axis still reports that it is busy.
    EXPECT_TRUE(chain.waitFor([](const auto& log) { return log.size() > 20; }));
    EXPECT_FALSE(status->isFinished());
    const auto stopped = std::chrono::steady_clock::now();
    status->stop();
    QV_BOUNDED(status->waitFinished());
    const auto took = std::chrono::steady_clock::now() - stopped;
    EXPECT_FALSE(status->isSuccessful());
    // It waited for the axis as long as braking takes, and not for ever (a request may time out).
    EXPECT_GE(took, 900ms);
    // The time allowed for the wait is 10 / 20 + 0.5 = 1.00 s, the figure in the message below.
    // The bounds leave some room on both sides of it.
    EXPECT_LT(took, qvtest::scaledForThisRun(5s));
    EXPECT_TRUE(qvtest::loggedContaining("linear: the axis did not come to rest within 1.00 s of its stop"));
    // The reason kept with the command has the same text as the log, so a caller can learn it
    // without searching the log.
    EXPECT_EQ(status->internals->failureReason(), "linear: the axis did not come to rest within 1.00 s of its stop");
}

TEST_F(ZaberChain, APortThatVanishesWhileTheAxisBrakesEndsTheWait)
{
    connect();
    chain.setStuckBusy(1, true);
    // 50 mm/s at 10 mm/s²: the wait for rest may take its longest, 5 s.
    CommandStatus* status = move(linear, linearMove, 1, 50, 10);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    status->stop();
    // The port must go away during the wait for rest, so the test holds on until the device has
    // received the stop. Vanishing earlier would test a failed stop instead.
    ASSERT_TRUE(chain.waitFor(
        [](const auto& log) { return std::any_of(log.begin(), log.end(), [](const auto& r) { return r.command == "stop"; }); }));
    const auto vanished = std::chrono::steady_clock::now();
    chain.vanish();
    QV_BOUNDED(status->waitFinished());
    // Braking would allow 50 / 10 = 5 s and more, cut to 5 s. Ending within half of that shows
    // that the lost port ended the wait and not its time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - vanished, qvtest::scaledForThisRun(2500ms));
    EXPECT_FALSE(status->isSuccessful());
}

TEST_F(ZaberChain, AVanishedPortFailsTheMoveAndDisconnectsOnce)
{
    connect();
    std::mutex mutex;
    std::vector<bool> calls;
    // The callback can come from another thread than the test's, so the list is guarded by the
    // mutex here and wherever the test reads it.
    controller.setDisconnectCallback([&](bool expected) {
        std::lock_guard lock(mutex);
        calls.push_back(expected);
    });
    linearMove.continuous = true;
    CommandStatus* status = move(linear, linearMove, 10, 1, 20);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    status->update(false);
    chain.vanish();
    QV_BOUNDED(status->waitFinished());
    EXPECT_FALSE(status->isSuccessful());
    // The disconnection may still be on its way when the command has finished.
    QV_WAIT_UNTIL([&] {
        std::lock_guard lock(mutex);
        return !calls.empty();
    }());
    QV_WAIT_UNTIL(!controller.isConnected());
    std::lock_guard lock(mutex);
    // Exactly one entry, and false: the disconnection was not asked for. The list is compared
    // after the controller reports itself disconnected, so that a second call has had time to
    // show.
    EXPECT_EQ(calls, std::vector<bool>{false});
}

TEST_F(ZaberChain, StopDuringAMoveStopsTheAxisBeforeTheCommandEnds)
{
    connect();
    // 5 mm/s towards 15 mm, braking at 20 mm/s²: stopped near 1 mm, the axis rests within
    // 5² / (2 * 20) = 0.625 mm of where it was (and what it travelled while the stop went out).
    CommandStatus* status = move(linear, linearMove, 15, 5, 20);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // Stopping after 1 mm makes sure that the axis is really under way, and leaves 14 mm in which
    // a missed stop would be noticed.
    QV_WAIT_UNTIL(chain.position(1) >= 1.0);
    const double stoppedAt = chain.position(1);
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
    // The device had its stop, and came to rest, before the command ended.
    const ZaberEmulator::Motion m = chain.motion(1);
    // Read after the command has ended. A speed of 0 at this point means that the command waited
    // for the axis and did not just send the stop.
    EXPECT_EQ(m.speed, 0);
    const auto axis = chain.commands(1, 1);
    EXPECT_EQ(std::count(axis.begin(), axis.end(), "stop"), 1);
    EXPECT_EQ(axis.back(), "") << "the last request asks whether the axis is idle";
    // The emulator gives the rest point in microsteps of 0.047625 µm; the factor turns them into
    // millimetres.
    const double rest_mm = m.restPoint * 0.047625e-3;
    EXPECT_GE(rest_mm, stoppedAt);
    // Braking distance plus the way at 5 mm/s during the time allowed for the stop to go out:
    // 0.625 + 5 * 0.5 = 3.125 mm when the 500 ms are not stretched. From about 1 mm that ends well
    // before 15 mm, so a move that ran on would fail here.
    EXPECT_LE(rest_mm, stoppedAt + 0.625 + 5 * qvtest::scaledForThisRun(500ms).count() / 1000.0);
    EXPECT_NEAR(chain.position(1), rest_mm, 1e-3);
}

TEST_F(ZaberChain, CheckCommandPackageNamesWhatTheDeviceCannotRun)
{
    connect();
    // A fresh package has trackVel and trackAcc set and is in millimetres. Each edit therefore
    // switches off what its case is not about, so that the check gets as far as the reason it
    // names.
    struct Case {
        const char* what;
        std::function<void(ZaberCommandSetAxisMovement&)> edit;
        DeviceInfo* device;
        const char* error; // null: accepted
    } cases[] = {
        {"plain move", [](auto& p) { p.trackVel = p.trackAcc = false; }, &linear, nullptr},
        {"trackVel", [](auto& p) { p.trackAcc = false; }, &linear, "has trackVel set"},
        {"trackAcc", [](auto& p) { p.trackVel = false; }, &linear, "has trackAcc set"},
        {"degrees on linear",
         [](auto& p) {
             p.trackVel = p.trackAcc = false;
             p.units = MovementCommandPackage::Units_Degrees;
         },
         &linear, "Device: linear does not support Units_Degrees"},
        {"millimetres on rotary", [](auto& p) { p.trackVel = p.trackAcc = false; }, &rotary,
         "Device: rotary does not support Units_Millimeters"},
        {"axis 2 of a one-axis device",
         [](auto& p) {
             p.trackVel = p.trackAcc = false;
             p.zaberAxisId = 2;
         },
         &linear, "has no axis 2"},
    };
    for (const Case& c : cases) {
        ZaberCommandSetAxisMovement package;
        c.edit(package);
        if (!c.error) {
            // An accepted package gives true, while the refusals below come as exceptions whose
            // text names the reason.
            EXPECT_TRUE(controller.checkCommandPackage(c.device->apiDeviceId, &package)) << c.what;
            continue;
        }
        try {
            controller.checkCommandPackage(c.device->apiDeviceId, &package);
            // ADD_FAILURE() records the miss and lets the loop go on to the remaining cases, where
            // FAIL() would end the test.
            ADD_FAILURE() << c.what << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
        }
    }
    ZaberCommandGetStorageKey storage;
    // Storage commands pass the check on a real chain; the simulated controller refuses the same
    // packages. A package of a foreign type throws here too.
    EXPECT_TRUE(controller.checkCommandPackage(linear.apiDeviceId, &storage));
    TimeDelayDeviceCommand other;
    EXPECT_THROW(controller.checkCommandPackage(linear.apiDeviceId, &other), std::runtime_error);
}

// ---- chains of other kinds ----

// One device at address 1 with one axis on an emulator of its own.
struct OneDeviceChain {
    // The chain comes first so that it is destroyed last, after the controller that uses its port.
    ZaberEmulator chain;
    ControlSystem system;
    zaberController controller;
    ZaberDeviceInfo device;
    ZaberAxisInfo axis;

    // Sets everything up but leaves the init to the test, which can then catch and examine a
    // failing one. The device keeps its default address, matching configurations made for address
    // 1.
    explicit OneDeviceChain(const ZaberEmulator::DeviceConfig& config) : chain({config}, "ttyOneDevice")
    {
        const std::string folder = chain.linkFolder();
        setSerialPortLister([folder] { return qvtest::listFolder(folder); });
        controller.port = chain.devicePath();
        device.alias = "stage";
        device.AddAxisInfo(&axis);
        controller.addDeviceInfo(&device);
        system.addDeviceController(&controller);
    }
    ~OneDeviceChain()
    {
        // The same order as in the fixture: shut down while the chain is still there, then take
        // the lister back.
        system.unInitialize();
        setSerialPortLister(nullptr);
    }
};

// Replaces the whole file, so entries of an earlier test are gone. Nothing here removes it
// afterwards, so a test that depends on its content writes its own.
void writeUserTypes(const std::string& text)
{
    const std::filesystem::path path = ZaberDeviceTypes::userFilePath();
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement. The text is on file before
    // the caller goes on to read it.
    std::ofstream(path) << text;
}

TEST(ZaberChainKinds, ChainsOfEveryKindConnectAndMoveInMillimetres)
{
    // A stage only the user's types file knows: 0.1 µm per microstep.
    writeUserTypes(R"({"types": [{"id": 99001, "name": "user stage", "type": "linear", "microstep_size": 0.0001}]})");
    // The expected lines follow from the step size: 5 / 0.000047625 = 104987 for the built-in
    // stage and 5 / 0.0001 = 50000 for the one in the user's file.
    struct Case {
        const char* what;
        std::function<void(ZaberEmulator::DeviceConfig&)> edit;
        const char* moveLine; // 5 mm in the stage's microsteps
    } cases[] = {
        {"answering with checksums", [](auto& d) { d.checksums = true; }, "move abs 104987"},
        {"answering only the newer spelling", [](auto& d) { d.newerSpelling = true; }, "move abs 104987"},
        {"a stage from the user's types file",
         [](auto& d) {
             // The id leads the controller to the entry in the file, and the resolution makes the
             // emulator move by the same step. Both must agree with the text written above, or the
             // position check fails.
             d.deviceId = 99001;
             d.axes[0].resolution = 0.0001;
         },
         "move abs 50000"},
    };
    for (const Case& c : cases) {
        auto config = ZaberEmulator::linearDevice(1, 15);
        c.edit(config);
        // Each case has its own emulator and controller, gone at the end of the round, so nothing
        // of one kind of chain is carried into the next.
        OneDeviceChain rig(config);
        QV_BOUNDED(rig.system.initializeDevices());
        ASSERT_TRUE(rig.controller.isConnected()) << c.what;
        EXPECT_NEAR(rig.axis.maxPosLimit, 15, 1e-3) << c.what;
        ZaberCommandSetAxisMovement package;
        package.disp_target = 5;
        package.vel_target = 20;
        package.acc_target = 20;
        CommandStatus* status = rig.device.addCommand(&package);
        EXPECT_TRUE(QV_BOUNDED(status->runFull())) << c.what;
        EXPECT_NEAR(rig.chain.position(1), 5, 1e-3) << c.what;
        // The line is compared by its beginning because the speed and the acceleration follow the
        // target.
        EXPECT_EQ(startingWith(rig.chain.commands(1, 1), c.moveLine).size(), 1u)
            << c.what << ": " << ::testing::PrintToString(rig.chain.commands(1, 1));
    }
}

TEST(ZaberChainKinds, AStageOfUnknownTypeFailsInitNamingWhereToAddIt)
{
    auto config = ZaberEmulator::linearDevice(1, 15);
    // This id is in neither the built-in table nor the files written by these tests.
    config.deviceId = 4711;
    OneDeviceChain rig(config);
    try {
        QV_BOUNDED(rig.system.initializeDevices());
        FAIL() << "init succeeded";
    } catch (const std::runtime_error& e) {
        const std::string expected = "Zaber stage type unknown at address 1 axis 1 (device id 4711, peripheral id 0): add it to " +
                                     ZaberDeviceTypes::userFilePath();
        // The message has to give the ids and the path of the file, since with these the user can
        // add the missing entry.
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
    EXPECT_FALSE(rig.controller.isConnected());
    // Never an axis of unknown type with limits 0 and 0 that a move could be started on.
    EXPECT_TRUE(startingWith(rig.chain.commands(1, 1), "get limit").empty());
}

TEST(ZaberChainKinds, ABadTypesFileIsReportedOnceAndTheBuiltInTableServes)
{
    // The closing brace is missing, so the text is not valid JSON.
    writeUserTypes("{\"types\": [{\"id\": \"x\"}]");
    for (int round = 0; round < 2; ++round) {
        // Two complete inits each need the table. The linear stage is in the built-in one, so both
        // must succeed in spite of the unusable file.
        OneDeviceChain rig(ZaberEmulator::linearDevice(1, 15));
        QV_BOUNDED(rig.system.initializeDevices());
        EXPECT_TRUE(rig.controller.isConnected()) << "round " << round;
    }
    // One line in the log for the two rounds: the report must not be repeated with each
    // connection.
    EXPECT_EQ(qvtest::logCount("Zaber device types file " + ZaberDeviceTypes::userFilePath() + " ignored"), 1u);
}

// The emulator's native units checked against the protocol's public definition (not against the
// constants of the layer or the emulator): a speed value V moves V / 1.6384 microsteps per second,
// an acceleration value A is 10000 * A / 1.6384 microsteps per second².
TEST(ZaberEmulatorScales, SpeedAndAccelerationFollowTheProtocolDefinition)
{
    struct Case {
        const char* what;
        ZaberEmulator::DeviceConfig device;
        double speed, accel;       // as configured: mm/s (deg/s) and mm/s² (deg/s²)
        double speedSet, accelSet; // values then set on the wire (0: none)
    } cases[] = {
        {"linear as configured", ZaberEmulator::linearDevice(1, 150), 10, 20, 0, 0},
        {"rotary as configured", ZaberEmulator::rotaryDevice(1), 30, 100, 0, 0},
        {"linear as set", ZaberEmulator::linearDevice(1, 150), 10, 20, 50000, 100},
    };
    for (const Case& c : cases) {
        ZaberEmulator chain({c.device}, "ttyScales");
        // Talks to the emulator through the library directly, without the controller, so that a
        // wrong scale in the controller could not cancel out a wrong one in the emulator.
        auto connection = zaber::motion::ascii::Connection::openSerialPort(chain.devicePath());
        const double m = c.device.axes[0].resolution;
        auto number = [&](const std::string& command) {
            return std::stod(connection->genericCommand(command, 1, 1).data);
        };
        // Native values the definition gives for the configured speed and acceleration.
        EXPECT_NEAR(number("get maxspeed"), c.speed / m * 1.6384, 1) << c.what;
        // Worked for 20 mm/s² on the linear stage: 20 / 0.000047625 * 1.6384 / 10000 = 68.8,
        // answered as the whole number 69. The tolerance of 1 covers this rounding.
        EXPECT_NEAR(number("get accel"), c.accel / m * 1.6384 / 10000, 1) << c.what;
        if (c.speedSet > 0) {
            connection->genericCommand("set maxspeed " + std::to_string(int(c.speedSet)), 1, 1);
            connection->genericCommand("set accel " + std::to_string(int(c.accelSet)), 1, 1);
        }
        // Read back from the device and not taken from the case, so the distances below are worked
        // out from the rounded values it really holds.
        const double speedValue = number("get maxspeed"), accelValue = number("get accel");
        const double v = speedValue / 1.6384;           // microsteps per second
        const double a = 10000 * accelValue / 1.6384;   // microsteps per second²
        // The far limit is the target so that the axis is still running when the stop comes.
        connection->genericCommand("move abs " + std::to_string(std::llround(c.device.axes[0].limitMax / m)), 1, 1);
        // Compared straight after the answer to the move: the emulated axis has its full speed
        // from the start. The braking distance below relies on it, as 100 ms would not be enough
        // for every case to speed up.
        EXPECT_NEAR(chain.motion(1).speed, v, v * 1e-6) << c.what;
        std::this_thread::sleep_for(100ms);
        const auto before = std::chrono::steady_clock::now();
        connection->genericCommand("stop", 1, 1);
        const ZaberEmulator::Motion braking = chain.motion(1);
        // The clock was started before the stop was sent, so this is at least the time between the
        // arrival of the stop and the reading of the motion.
        const double late = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        // At rest v² / 2a beyond where the stop came in.
        const double distance = v * v / (2 * a);
        // For the values set on the wire: v = 50000 / 1.6384 = 30518, a = 10000 * 100 / 1.6384 =
        // 610352, so the distance is 30518² / (2 * 610352) = 763 microsteps.
        EXPECT_LE(braking.restPoint - braking.position, distance + 1) << c.what;
        // The position was read a little after the stop came in, so part of the braking way may
        // already be covered. At speed v that is at most v * late.
        EXPECT_GE(braking.restPoint - braking.position, distance - v * late - 1) << c.what;
        connection->close();
    }
}

TEST(ZaberDeviceTypeTable, FilesAreReadOnlyInTheirFormat)
{
    // An empty list is valid, a missing one is not. An id may appear once within a file, although
    // a user's entry may replace a built-in one with the same id.
    struct Case {
        const char* text;
        const char* error; // null: read
    } cases[] = {
        {R"({"types": [{"id": 1, "name": "a", "type": "rotary", "microstep_size": 0.5}]})", nullptr},
        {R"({"types": []})", nullptr},
        {"not json", "not valid JSON"},
        {R"({"kinds": []})", "no \"types\" list"},
        {R"({"types": [{"id": -3, "name": "a", "type": "linear", "microstep_size": 1}]})", "entry 0: \"id\""},
        {R"({"types": [{"id": 2, "name": "a", "type": "diagonal", "microstep_size": 1}]})", "entry 0: \"type\""},
        {R"({"types": [{"id": 2, "name": "a", "type": "linear", "microstep_size": 0}]})", "\"microstep_size\""},
        {R"({"types": [{"id": 2, "name": "a", "type": "linear", "microstep_size": 1},
                       {"id": 2, "name": "b", "type": "linear", "microstep_size": 1}]})", "entry 1: id 2 is given twice"},
    };
    for (const Case& c : cases) {
        std::vector<ZaberDeviceType> types;
        std::string error;
        // The result must be true exactly when the case names no error.
        EXPECT_EQ(ZaberDeviceTypes::parse(c.text, types, error), c.error == nullptr) << c.text;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        }
    }
    // The built-in table, with a user entry replacing one of its ids and adding another.
    writeUserTypes(R"({"types": [{"id": 30342, "name": "mine", "type": "linear", "microstep_size": 0.001},
                                 {"id": 99002, "name": "new", "type": "rotary", "microstep_size": 0.01}]})");
    // Fetched after the file was written, so the table has to reflect the file as it is now, even
    // if earlier tests used another one.
    auto table = ZaberDeviceTypes::current();
    ASSERT_NE(table->find(30211), nullptr);
    EXPECT_EQ(table->find(30211)->type, zaber::motion::AxisType::ROTARY);
    ASSERT_NE(table->find(30342), nullptr);
    EXPECT_EQ(table->find(30342)->name, "mine");
    // Compared exactly: the number of the file must arrive unchanged, without a detour through
    // float.
    EXPECT_EQ(table->find(30342)->resolution, 0.001);
    ASSERT_NE(table->find(99002), nullptr);
    EXPECT_EQ(table->find(4711), nullptr);
}

// Stages connected from several script threads while the control window reads its own entries of
// the same resource package: every reader gets the one cached copy of each entry, whole.
TEST(ZaberDeviceTypeTable, TheBuiltInTableIsReadWhileOtherThreadsReadTheResourcePackage)
{
    auto& resources = *ControlSingleton::GetInstance()->resourceManager;
    const std::vector<std::string> windowEntries = {"product-icon.png", "Fonts/GoNotoSouthEastAsia.ttf",
                                                    "Fonts/LICENSE-fonts-noto-core.txt", "KTR/KTR_KIN_TREE_A.fbx",
                                                    "KTR/KTR_KIN_TREE_C.fbx", "KTR/KTR_KIN_TREE_D.fbx"};
    struct Read {
        const uint8_t* bytes = nullptr;
        uint64_t size = 0;
        std::string error;
        bool builtInKnown = false;
    };
    constexpr int connectors = 4;
    // Both lists have their full size before the threads start, and each thread writes its own
    // elements. They need no lock, and no element moves while a thread holds a reference to it.
    std::vector<Read> stageReads(connectors);
    std::vector<Read> windowReads(windowEntries.size());
    std::atomic<int> ready{0};
    // Holds every thread until all five, the four connectors and the window's, have arrived.
    // Otherwise the first could be done before the last one starts, and the reads would not
    // overlap.
    auto startTogether = [&] {
        ++ready;
        while (ready < connectors + 1)
            std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < connectors; ++i)
        threads.emplace_back([&, i] {
            startTogether();
            Read& r = stageReads[i];
            // Exceptions are kept as text and checked after the join. One that left a thread's
            // function would end the whole program.
            try {
                r.builtInKnown = ZaberDeviceTypes::current()->find(30211) != nullptr;
                r.bytes = resources.AccessResource(ZaberDeviceTypes::resourceEntry, r.size);
            } catch (const std::exception& e) {
                r.error = e.what();
            }
        });
    threads.emplace_back([&] {
        startTogether();
        for (size_t i = 0; i < windowEntries.size(); ++i) {
            try {
                windowReads[i].bytes = resources.AccessResource(windowEntries[i], windowReads[i].size);
            } catch (const std::exception& e) {
                windowReads[i].error = e.what();
            }
        }
    });
    for (std::thread& t : threads)
        t.join();

    // Read again once the threads are done. Every thread must have been given this very address,
    // which shows that there is one cached copy and not one for each reader.
    uint64_t size = 0;
    const uint8_t* table = resources.AccessResource(ZaberDeviceTypes::resourceEntry, size);
    std::vector<ZaberDeviceType> types;
    std::string error;
    // Parsing the bytes shows that the entry is complete; equal addresses alone would not tell.
    EXPECT_TRUE(ZaberDeviceTypes::parse(std::string(reinterpret_cast<const char*>(table), size), types, error)) << error;
    for (const Read& r : stageReads) {
        EXPECT_EQ(r.error, "");
        EXPECT_TRUE(r.builtInKnown);
        EXPECT_EQ(r.bytes, table);
        EXPECT_EQ(r.size, size);
    }
    for (size_t i = 0; i < windowEntries.size(); ++i) {
        EXPECT_EQ(windowReads[i].error, "") << windowEntries[i];
        EXPECT_GT(windowReads[i].size, 0u) << windowEntries[i];
        EXPECT_EQ(resources.AccessResource(windowEntries[i], size), windowReads[i].bytes) << windowEntries[i];
    }
}

// ---- simulated ----

class SimulatedZaber : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the init, which must not look for a port here: there is no emulator in this
        // fixture.
        controller.setSimulated(true);
        // Set by hand since no device can report its kind. It gives the axis a range that reaches
        // below zero.
        rotaryAxis.isRadial = true;
        linear.AddAxisInfo(&linearAxis);
        rotary.AddAxisInfo(&rotaryAxis);
        controller.addDeviceInfo(&linear);
        controller.addDeviceInfo(&rotary);
        system.addDeviceController(&controller);
        QV_BOUNDED(system.initializeDevices());
    }
    void TearDown() override { QV_BOUNDED(system.unInitialize()); }

    ControlSystem system;
    zaberController controller;
    ZaberDeviceInfo linear, rotary;
    ZaberAxisInfo linearAxis, rotaryAxis;
};

TEST_F(SimulatedZaber, AxesGetTheSimulatedLimitsWithPositiveSpeedAndAccelerationFloors)
{
    // The lower limits of speed and acceleration are 1 and not 0, so clamping cannot produce a
    // move that makes no progress.
    struct Case {
        ZaberAxisInfo* axis;
        float minPos;
    } cases[] = {{&linearAxis, 0}, {&rotaryAxis, -1000}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.axis->minPosLimit, c.minPos);
        EXPECT_EQ(c.axis->maxPosLimit, 1000);
        EXPECT_EQ(c.axis->minVelLimit, 1);
        EXPECT_EQ(c.axis->maxVelLimit, 50);
        EXPECT_EQ(c.axis->minAccLimit, 1);
        EXPECT_EQ(c.axis->maxAccLimit, 50);
    }
    // The motion simulation must have the same range as the axis description, or the rotary axis
    // could not reach negative targets.
    EXPECT_EQ(rotary.motionSim->minPosition, -1000);
}

TEST_F(SimulatedZaber, AMoveRunsUntilItHasSettledOnItsTarget)
{
    ZaberCommandSetAxisMovement package;
    package.disp_target = 4;
    package.vel_target = 20;
    package.acc_target = 40;
    CommandStatus* status = linear.addCommand(&package);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // Stepped: the first pass sees the axis still at rest at its start and goes on.
    QV_BOUNDED(status->update(true));
    QV_BOUNDED(status->waitUpdateReadyOrFinished());
    EXPECT_FALSE(status->isFinished());
    status->update(false);
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isSuccessful());
    // The snapshot is held in a variable because the state pointer taken from it is used over
    // several lines.
    auto snapshot = status->stateSnapshot();
    auto* state = As_MovementStateInfo(snapshot.get());
    EXPECT_FLOAT_EQ(state->currentPos, 4);
    EXPECT_FLOAT_EQ(state->percentFinished, 1);
    EXPECT_FLOAT_EQ(linear.motionSim->position, 4);
}

TEST_F(SimulatedZaber, AMoveTowardsSmallerPositionsEndsToo)
{
    ZaberCommandSetAxisMovement package;
    package.disp_target = -3;
    package.vel_target = -20; // a magnitude: clamped into 1 to 50
    package.acc_target = 40;
    CommandStatus* status = rotary.addCommand(&package);
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_FLOAT_EQ(rotary.motionSim->position, -3);
    // The negative speed is clamped as it stands: -20 lies below the lower limit and becomes 1,
    // not 20. The move over 3 units therefore takes a little more than three seconds.
    EXPECT_EQ(As_MovementStateInfo(status->stateInfo())->currentTargetVel, 1);
}

TEST_F(SimulatedZaber, StopDuringAMoveBrakesTheSimulatedAxisToRest)
{
    ZaberCommandSetAxisMovement package;
    package.disp_target = 900;
    package.vel_target = 20;
    package.acc_target = 10;
    CommandStatus* status = linear.addCommand(&package);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // The full speed of 20 is reached after 20² / (2 * 10) = 20, so at 30 the axis has it and
    // needs its whole braking distance.
    QV_WAIT_UNTIL(linear.motionSim->position >= 30);
    const float stoppedAt = linear.motionSim->position;
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
    // At rest when the command ended, within its braking distance, 20² / (2 * 10) = 20, and what
    // it ran while stopping.
    EXPECT_TRUE(linear.motionSim->settled());
    EXPECT_GE(linear.motionSim->position, stoppedAt);
    // With an unstretched allowance the axis rests at most 20 + 10 = 30 beyond the stopping point,
    // so near 60. A move that was not stopped would go on to 900.
    EXPECT_LE(linear.motionSim->position, stoppedAt + 20 + 20 * qvtest::scaledForThisRun(500ms).count() / 1000.0);
}

TEST_F(SimulatedZaber, EveryMoveReportsItsDirectionFromItsFirstPassToItsEnd)
{
    // The cases of one device follow on each other: linear 0 to 4 to 1, rotary 0 to -3 to 2. The
    // two devices do not affect each other's start.
    struct Case {
        const char* what;
        ZaberDeviceInfo* device;
        float target;
        int direction;
    } cases[] = {{"linear up", &linear, 4, 1}, {"linear down", &linear, 1, -1}, {"rotary down", &rotary, -3, -1},
                 {"rotary up", &rotary, 2, 1}};
    for (const Case& c : cases) {
        ZaberCommandSetAxisMovement package;
        package.disp_target = c.target;
        package.vel_target = 20;
        package.acc_target = 40;
        const auto [first, last] = directionAtFirstPassAndEnd(c.device->addCommand(&package));
        EXPECT_EQ(first, c.direction) << c.what;
        EXPECT_EQ(last, c.direction) << c.what;
    }
}

TEST_F(SimulatedZaber, StorageCommandsAreRefused)
{
    ZaberCommandSetStorageKey set;
    set.key = "calz";
    ZaberCommandGetStorageKey get;
    get.key = "calz";
    // Adding the command is accepted; the start and the explicit check both refuse it. After the
    // refusal the command must not stay busy.
    for (DeviceCommandPackage* package : std::vector<DeviceCommandPackage*>{&set, &get}) {
        CommandStatus* status = linear.addCommand(package);
        EXPECT_THROW(QV_BOUNDED(status->runFull()), std::runtime_error) << package->className();
        EXPECT_FALSE(status->isBusy());
        EXPECT_THROW(controller.checkCommandPackage(linear.apiDeviceId, package), std::runtime_error);
    }
}

TEST(ZaberMotionSimStep, SpeedsUpBrakesAndRestsOnTheTarget)
{
    // Two seconds at an acceleration of 10 give exactly the speed 20, with 20 of the way to 100
    // covered. The whole way takes 2 s up, 3 s at full speed and 2 s of braking, which the 20 s
    // simulated afterwards cover.
    struct Case {
        const char* what;
        float acceleration, maxVelocity, target;
        float after2s_velocity; // magnitude
        float finalPosition;
    } cases[] = {
        {"no acceleration never moves", 0, 20, 100, 0, 0},
        {"reaches its speed and stops on the target", 10, 20, 100, 20, 100},
        {"a negative speed limit is a magnitude", 10, -20, 100, 20, 100},
        {"a negative acceleration is a magnitude", -10, 20, -100, 20, -100},
    };
    for (const Case& c : cases) {
        ZaberMotionSim sim;
        sim.minPosition = -1000;
        sim.maxPosition = 1000;
        sim.acceleration = c.acceleration;
        sim.maxVelocity = c.maxVelocity;
        sim.target = c.target;
        // Recorded from the third second on. Until then the axis has come no further than about
        // 20, so it cannot have passed its target.
        float peak = 0;
        for (int i = 0; i < 200; ++i)
            sim.integrate(0.01f);
        // One step of 0.01 s changes the speed by 0.1, so the tolerance is two steps.
        EXPECT_NEAR(std::fabs(sim.velocity), c.after2s_velocity, 0.2f) << c.what;
        for (int i = 0; i < 2000; ++i) {
            sim.integrate(0.01f);
            // The position is atomic, so its plain value is loaded before it is used with the
            // overloaded functions.
            peak = std::max(peak, std::fabs(sim.position.load()));
        }
        EXPECT_FLOAT_EQ(sim.position, c.finalPosition) << c.what;
        EXPECT_LE(peak, std::fabs(c.target) + 1e-3f) << c.what << ": overshot";
        // Without acceleration the axis stays at 0 while its target is 100. Resting away from the
        // target must not count as settled, or a move that cannot start would look finished.
        EXPECT_EQ(sim.settled(), c.acceleration != 0) << c.what;
    }
}

} // namespace
