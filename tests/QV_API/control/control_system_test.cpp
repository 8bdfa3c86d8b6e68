// The control system's registry: numbering and naming across controllers and failed
// initialisations, the messages of its failure tables, null arguments, console muting.
#include <functional>
#include <ostream>
#include <stdexcept>

#include "ControlFixture.h"
#include "QV_API/CommandStatus_Internals.h"

using namespace Kelvara;
using namespace qvtest;

namespace {

// Numbers come from one counter for the whole system, taken controller by controller in the order
// registered and device by device in the order added: first's a and b get 0 and 1, second's named
// and c get 2 and 3, other's d gets 4. An own alias does not spare a number, so c is called
// FakeDeviceInfo_3 although named shows no number.
TEST(ControlSystemNaming, DevicesAndControllersAreNumberedAndNamedAcrossTheSystem)
{
    ControlSystem system;
    FakeController first, second;
    OtherFakeController other;
    FakeDeviceInfo a, b, named, c, d;
    named.alias = "camera_lift";
    first.addDeviceInfo(&a);
    first.addDeviceInfo(&b);
    second.addDeviceInfo(&named);
    second.addDeviceInfo(&c);
    other.addDeviceInfo(&d);
    // The casts give the braced list one element type; pointers to two different classes would not
    // deduce. The order of the list is the order of registration, which the numbers below depend
    // on.
    for (DeviceController* controller : {(DeviceController*)&first, (DeviceController*)&second, (DeviceController*)&other})
        system.addDeviceController(controller);
    system.initializeDevices();

    EXPECT_EQ(a.alias, "FakeDeviceInfo_0");
    EXPECT_EQ(b.alias, "FakeDeviceInfo_1");
    EXPECT_EQ(named.alias, "camera_lift");
    EXPECT_EQ(named.apiDeviceId, 2);
    EXPECT_EQ(c.alias, "FakeDeviceInfo_3");
    EXPECT_EQ(d.apiDeviceId, 4);
    // A controller without alias takes the bare class name; numbers run per class.
    EXPECT_EQ(first.alias, "FakeController");
    EXPECT_EQ(second.alias, "FakeController");
    // The id of a controller counts within its class, so first and other may both be 0; it
    // identifies a controller only together with the class name.
    EXPECT_EQ(first.apiId(), 0);
    EXPECT_EQ(second.apiId(), 1);
    EXPECT_EQ(other.apiId(), 0);
    // The logger name joins class and number, which keeps the records of first and second apart
    // although their aliases are equal.
    EXPECT_EQ(second.loggerName(), "FakeController_1");
    // Two controllers carry this alias; the lookup returns the one registered first.
    EXPECT_EQ(system.getControllerFromAlias("FakeController"), &first);
    EXPECT_EQ(system.getControllerFromAlias("OtherFakeController"), &other);
    // A failed lookup returns null here, while adding a command by an unknown alias raises an
    // error (see UnknownAlias below).
    EXPECT_EQ(system.getControllerFromAlias("nobody"), nullptr);
    EXPECT_EQ(system.getDeviceFromAlias("camera_lift"), &named);
    EXPECT_EQ(system.getDeviceFromAlias("FakeDeviceInfo_9"), nullptr);
    EXPECT_TRUE(first.isConnected() && a.isConnected() && d.isConnected());

    // Commands are numbered across all devices in the order added.
    FakeCommandPackage p0, p1, p2;
    // The command's alias is the device's alias, "_commandId_" and the command's number. The 3
    // belongs to the device, the 0 to the command.
    EXPECT_EQ(system.addDeviceCommand(&c, &p0)->alias, "FakeDeviceInfo_3_commandId_0");
    EXPECT_EQ(system.addDeviceCommandAlias("camera_lift", &p1)->alias, "camera_lift_commandId_1");
    // Device number 0 is a. This is the third command of the system but the first of that device,
    // so it is numbered 2 and yet stands alone in a's command list.
    CommandStatus* third = system.addDeviceCommandDevId(0, &p2);
    EXPECT_EQ(third->alias, "FakeDeviceInfo_0_commandId_2");
    EXPECT_EQ(third->apiId(), 2);
    EXPECT_EQ(third->deviceApiId(), 0);
    EXPECT_EQ(third->deviceInfo(), &a);
    EXPECT_EQ(third->deviceController(), &first);
    EXPECT_EQ(third->controlSystem(), &system);
    EXPECT_EQ(third->commandPackage(), &p2);
    EXPECT_EQ(a.commandList(), std::vector<CommandStatus*>{third});
    EXPECT_TRUE(logged("Command FakeDeviceInfo_0_commandId_2 Added.", "ControlSystem", spdlog::level::info));

    // Uninitialising disconnects the controllers but keeps them registered, hence still three in
    // the registry.
    system.unInitialize();
    EXPECT_FALSE(first.isConnected() || second.isConnected() || other.isConnected());
    EXPECT_EQ(system.controllers().size(), 3u);
}

// A controller whose init refuses or raises half-way: closed again, out of the registry, its
// numbers consumed; initialised again it receives fresh ones. The caller's error names the first
// error the driver met.
struct FailedInitCase {
    // Becomes the last part of the test's name through the generator below, so it must be unique
    // and made of letters, digits and underscores.
    const char* name;
    FakeController::InitScript script;
    // The whole text, compared character for character with both the exception and the log record.
    const char* error;
};
// GoogleTest finds this overload through the namespace of FailedInitCase, so it has to stay beside
// the struct; without it a failing case is shown as raw bytes.
void PrintTo(const FailedInitCase& c, std::ostream* os) { *os << c.name; }

// Does not build on ControlFixture, because that fixture's SetUp would already have initialised a
// controller and used up the first numbers.
class FailedInitTest : public ::testing::TestWithParam<FailedInitCase> {};

// Follows the counters through a failure: the failed attempt uses up device numbers 0 and 1 and
// controller number 0, good then gets device 2 and controller 1, and the second attempt of bad
// gets devices 3 and 4 and controller 2.
TEST_P(FailedInitTest, FailedControllerIsClosedRemovedAndReported)
{
    ControlSystem system;
    FakeController good, bad;
    FakeDeviceInfo a, b, c;
    // The port appears in the expected texts of the two cases where the driver itself meets an
    // error.
    bad.port = "/dev/fake0";
    bad.initScript = GetParam().script;
    bad.addDeviceInfo(&a);
    bad.addDeviceInfo(&b);
    good.addDeviceInfo(&c);
    // The failing controller must be registered first: initializeDevices works in that order, and
    // only so can the test show that good was not reached.
    system.addDeviceController(&bad);
    system.addDeviceController(&good);

    const std::string expected = GetParam().error;
    try {
        system.initializeDevices();
        // Reached only when nothing was thrown. FAIL records the failure and returns from the
        // test; it does not throw, so the catch below cannot swallow it.
        FAIL() << "initialisation did not report the failure";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), expected);
    }
    // The logger's name already holds the number 0, so the controller was numbered before its init
    // failed.
    EXPECT_TRUE(logged(expected, "FakeController_0", spdlog::level::err));
    EXPECT_FALSE(bad.portOpen);
    // Exactly one call: the clean-up after the failure must neither be left out nor run twice,
    // whichever way init failed.
    EXPECT_EQ(bad.deInitCalls, 1);
    EXPECT_FALSE(bad.isConnected());
    EXPECT_FALSE(bad.isInitialized());
    EXPECT_FALSE(a.isConnected() || b.isConnected());
    EXPECT_EQ(system.controllers(), std::vector<DeviceController*>{&good});
    // The error ended the call there: the later controller is untouched.
    EXPECT_FALSE(good.isConnected());

    // The single-controller call picks up where initializeDevices stopped. Device number 2 shows
    // that the numbers of a and b are not handed out again.
    system.initializeController(&good);
    EXPECT_EQ(c.apiDeviceId, 2);
    EXPECT_EQ(good.apiId(), 1);

    bad.initScript = FakeController::InitScript::Succeed;
    // The failure took bad out of the registry, and initializeController refuses an unregistered
    // controller, so it has to be added again first.
    system.addDeviceController(&bad);
    system.initializeController(&bad);
    EXPECT_EQ(a.apiDeviceId, 3);
    EXPECT_EQ(b.apiDeviceId, 4);
    EXPECT_EQ(a.alias, "FakeDeviceInfo_0"); // an alias once given is kept
    EXPECT_EQ(bad.apiId(), 2);
    EXPECT_TRUE(bad.isConnected() && a.isConnected());
    system.unInitialize();
}

// In the first case there is no driver error to quote, so the message names the class and says
// that nothing was logged. The other two expect the same text, so the caller learns the driver's
// error in both.
INSTANTIATE_TEST_SUITE_P(
    Control, FailedInitTest,
    ::testing::Values(
        FailedInitCase{"ReturnFalse", FakeController::InitScript::ReturnFalse,
                       "Failed To Initialize: init() of FakeController returned false and logged no error"},
        FailedInitCase{"ThrowHalfway", FakeController::InitScript::ThrowHalfway,
                       "Failed To Initialize: Fake port /dev/fake0 did not answer"},
        FailedInitCase{"CatchAndReturnFalse", FakeController::InitScript::CatchAndReturnFalse,
                       "Failed To Initialize: Fake port /dev/fake0 did not answer"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each message of the failure tables, raised once: the text thrown, and the logger it is logged on.
struct FailureCase {
    const char* name;
    // Must end in a std::runtime_error. It receives the fixture as an argument because the cases
    // are built before any fixture exists; at the call, the fixture's two devices are initialised
    // as numbers 0 and 1.
    std::function<void(ControlFixture&)> trigger;
    std::string message;
    std::string loggerName;
};

// A std::function has no readable form, so a failing case is shown by its name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one ControlFixture already has.
class FailureTableTest : public ControlFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTableTest, RaisesAndLogsTheMessage)
{
    try {
        // An error raised by the trigger has to come out through QV_BOUNDED to reach the catch
        // below.
        QV_BOUNDED(GetParam().trigger(*this));
        FAIL() << "no error raised";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
    // Throwing is not enough: the same text must also be in the log at error level, on the logger
    // of the part that raised it.
    EXPECT_TRUE(logged(GetParam().message, GetParam().loggerName, spdlog::level::err));
}

// A controller with one device, added to the fixture's control system after its initialisation.
struct LateController {
    FakeController controller;
    FakeDeviceInfo lamp;
    // Registers the controller but does not initialise it, so lamp has no number yet. Both aliases
    // are set by hand since they appear word for word in the expected messages, and an unnumbered
    // device has no generated alias.
    explicit LateController(ControlFixture& f)
    {
        controller.alias = "late";
        lamp.alias = "lamp";
        controller.addDeviceInfo(&lamp);
        f.system.addDeviceController(&controller);
    }
};

// Adds a fresh package to deviceA. In a case that adds nothing else before it, the command is
// therefore number 0, which is where "command id: 0" and "FakeDeviceInfo_0_commandId_0" in the
// expected texts come from.
CommandStatus* addNew(ControlFixture& f, FakeCommandPackage::Mode mode = FakeCommandPackage::Mode::Looping,
                      bool continuous = false)
{
    // Taken from the fixture because the returned status goes on referring to its package; a local
    // one would be gone when this function returns.
    FakeCommandPackage& package = f.newPackage();
    package.mode = mode;
    package.continuous = continuous;
    return f.add(package, f.deviceA);
}

// Each case runs on a fixture of its own, so numbers in the expected texts start at 0 again. The
// last field tells which part must report: the control system, the controller by its numbered
// logger, or the "General" logger.
INSTANTIATE_TEST_SUITE_P(
    Control, FailureTableTest,
    ::testing::Values(
        FailureCase{"CopyOfAControlSystem", [](ControlFixture& f) { ControlSystem copy(f.system); },
                    "NOT IMPLEMENTED", "General"},
        FailureCase{"ControllerInitialisedTwice", [](ControlFixture& f) { f.system.initializeDevices(); },
                    "Controller FakeController Already Initialized.", "ControlSystem"},
        // Refused before anything is numbered or pointed here: a controller outside the registry
        // would keep pointing at a control system that is destroyed without letting it go.
        FailureCase{"UnregisteredController",
                    [](ControlFixture& f) {
                        FakeController stranger;
                        FakeDeviceInfo lamp;
                        stranger.addDeviceInfo(&lamp);
                        // The error is caught here first because stranger and lamp live only
                        // inside this lambda; once it leaves, their state can no longer be
                        // checked.
                        try {
                            f.system.initializeController(&stranger);
                        } catch (const std::runtime_error&) {
                            EXPECT_EQ(stranger.controlSystem, nullptr);
                            EXPECT_FALSE(stranger.isConnected());
                            // -1 marks a device without a number. The alias is still empty as
                            // well, because a generated name needs that number.
                            EXPECT_EQ(lamp.apiDeviceId, -1);
                            EXPECT_EQ(lamp.alias, "");
                            // Passes the same error on to the test, which would otherwise report
                            // that none was raised.
                            throw;
                        }
                    },
                    "Controller FakeController is not registered with this control system: add it with "
                    "addDeviceController before initializeController",
                    "ControlSystem"},
        FailureCase{"PackageAddedTwice",
                    [](ControlFixture& f) {
                        FakeCommandPackage& package = f.newPackage();
                        f.add(package, f.deviceA);
                        // The second add goes to another device on purpose: the refusal depends on
                        // the package, not on where it is added.
                        f.add(package, f.deviceB);
                    },
                    "Command Already Added, Create a new command to add another.", "ControlSystem"},
        FailureCase{"CopyOfAnAddedPackage",
                    [](ControlFixture& f) {
                        FakeCommandPackage& package = f.newPackage();
                        f.add(package, f.deviceA);
                        FakeCommandPackage& copy = f.newPackage();
                        // Assigning copies the mark that the package was added, so the copy is
                        // refused although it was itself never added.
                        copy = package;
                        f.add(copy, f.deviceA);
                    },
                    "Command Already Added, Create a new command to add another.", "ControlSystem"},
        FailureCase{"UnknownAlias",
                    [](ControlFixture& f) { f.system.addDeviceCommandAlias("no_such_device", &f.newPackage()); },
                    "Could Not Find Device With Alias: \"no_such_device\"", "ControlSystem"},
        FailureCase{"DelayForAnUnknownAlias", [](ControlFixture& f) { f.system.delay("no_such_device", 1.0f); },
                    "Could Not Find Device With Alias: \"no_such_device\"", "ControlSystem"},
        FailureCase{"UnknownDeviceNumber",
                    [](ControlFixture& f) { f.system.addDeviceCommandDevId(99, &f.newPackage()); },
                    "Unable To Resolve controller: no device of this control system has id 99", "ControlSystem"},
        // A controller added after the first initialisation: what to call is named.
        FailureCase{"CommandBeforeInitialisation",
                    [](ControlFixture& f) {
                        LateController late(f);
                        // The lambda's own device pointer is valid and its controller registered;
                        // the missing initialisation alone causes the refusal.
                        f.add(f.newPackage(), late.lamp);
                    },
                    "Cannot add a command for device lamp: it is not initialized yet. Call initializeDevices, or "
                    "initializeController for its controller late, first",
                    "ControlSystem"},
        FailureCase{"AliasBeforeInitialisation",
                    [](ControlFixture& f) {
                        LateController late(f);
                        // Compare UnknownAlias: here the alias does exist, on a controller that
                        // still waits, so the message goes on to say which call is missing.
                        f.system.addDeviceCommandAlias("lamp", &f.newPackage());
                    },
                    "Could Not Find Device With Alias: \"lamp\" (it is not initialized yet. Call initializeDevices, "
                    "or initializeController for its controller late, first)",
                    "ControlSystem"},
        FailureCase{"DeviceNumberWhileAControllerWaits",
                    [](ControlFixture& f) {
                        LateController late(f);
                        // -1 is the very value that lamp holds while unnumbered. A plain
                        // comparison of numbers would match it and give the command to a device
                        // that is not ready.
                        f.system.addDeviceCommandDevId(-1, &f.newPackage());
                    },
                    "Unable To Resolve controller: no device of this control system has id -1; devices of "
                    "controllers not yet initialized (late) have no id until initializeDevices or "
                    "initializeController numbers them",
                    "ControlSystem"},
        FailureCase{"InitializeDevicesWhileANewControllerWaits",
                    [](ControlFixture& f) {
                        LateController late(f);
                        // The call stops at the fixture's controller, which is already
                        // initialised, so it cannot serve to start the late one; the message names
                        // both.
                        f.system.initializeDevices();
                    },
                    "Controller FakeController Already Initialized. Controllers not yet initialized (late): call "
                    "initializeController for each instead of initializeDevices.",
                    "ControlSystem"},
        FailureCase{"DisconnectedController",
                    [](ControlFixture& f) {
                        // Disconnects the controller but leaves it registered, so the refusal is
                        // about the connection and not about an unknown device. TearDown then
                        // finds nothing to disconnect.
                        f.system.unInitialize();
                        addNew(f);
                    },
                    "Cannot Add Device Command To Device on Disconnected Controller", "ControlSystem"},
        FailureCase{"DeviceOfAnotherController",
                    [](ControlFixture& f) {
                        FakeController stranger;
                        // The number 0 is valid in the fixture's system, but stranger has no
                        // devices: the search covers the controller's own list only.
                        stranger.getDeviceInfoFromDeviceId(f.deviceA.apiDeviceId);
                    },
                    "Could Not Find Device Info Matching API DeviceId: 0", "FakeController_0"},
        FailureCase{"SimulatedFlagAfterInit", [](ControlFixture& f) { f.controller.setSimulated(true); },
                    "Cannot set simulated flag on already initialized controller", "FakeController_0"},
        FailureCase{"BaseInitializeCommand", [](ControlFixture& f) { f.deviceA.initializeCommand(nullptr); },
                    "initializeCommand not yet implemented for FakeDeviceInfo", "FakeController_0"},
        FailureCase{"PreviousCommandStillRunning",
                    [](ControlFixture& f) {
                        // Continuous, so it cannot end by itself before the next line tries to
                        // initialise a second command on the same device.
                        addNew(f, FakeCommandPackage::Mode::Looping, true)->initialize();
                        addNew(f)->initialize();
                    },
                    "Cannot Initialize command status: a previous command is still running on the device.", "General"},
        FailureCase{"StepQueryOfAFreeRun",
                    [](ControlFixture& f) {
                        CommandStatus* status = addNew(f, FakeCommandPackage::Mode::Looping, true);
                        // Starts the command without steps, so there is no step whose readiness
                        // could be asked for.
                        status->runASync();
                        status->isUpdateStepReady();
                    },
                    "Unsafe the call isUpdateStepReady() on non-stepped update command. command id: 0", "General"},
        FailureCase{"SecondFinish",
                    [](ControlFixture& f) {
                        CommandStatus* status = addNew(f, FakeCommandPackage::Mode::OneShot);
                        // Returns once the command has ended and its finished flag is set; the
                        // direct call below is then the second report of the same end.
                        status->runFull();
                        status->internals->driverCommandFinished();
                    },
                    "driverCommandFinished() called for command FakeDeviceInfo_0_commandId_0 when finished flag "
                    "already set. (check for redundant driverCommandFinished calls)",
                    "FakeController_0"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// In these tests SetUp has already given out device numbers 0 and 1 and controller number 0, so
// the next ones are 2 and 1.
class ControlSystemTest : public ControlFixture {};

// Both errors arise inside calls on the status. If one of them left the lock held, the calls that
// follow would block; those wrapped in QV_BOUNDED are there to show it.
TEST_F(ControlSystemTest, StatusStaysUsableAfterAnErrorRaisedUnderItsLock)
{
    FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    // The command is initialised but no step was requested, so the question itself is an error.
    EXPECT_THROW(status->isUpdateStepReady(), std::runtime_error);
    // Needed before the wait: a continuous command does not finish on its own.
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_THROW(status->internals->driverCommandFinished(), std::runtime_error);
    EXPECT_TRUE(status->isFinished());
    // The result is still that of the stop; the refused second finish has not overwritten it.
    EXPECT_TRUE(QV_BOUNDED(status->isCancelled()));
}

// After the refusals the test checks what they left behind: no command in the list, no device
// removed and a package that can still be added.
TEST_F(ControlSystemTest, NullArgumentsGetAClearError)
{
    FakeCommandPackage package;
    // Four ways to add a command, by pointer, number, alias and through the device, must all
    // refuse a missing package.
    EXPECT_THROW(system.addDeviceCommand(&deviceA, nullptr), std::runtime_error);
    EXPECT_THROW(system.addDeviceCommandDevId(0, nullptr), std::runtime_error);
    EXPECT_THROW(system.addDeviceCommandAlias("FakeDeviceInfo_0", nullptr), std::runtime_error);
    EXPECT_THROW(deviceA.addCommandGeneric(nullptr), std::runtime_error);
    EXPECT_TRUE(logged("Cannot add a command without a package", "ControlSystem", spdlog::level::err));
    EXPECT_TRUE(deviceA.commandList().empty());
    EXPECT_THROW(system.addDeviceCommand(nullptr, &package), std::runtime_error);
    // The cast selects the overload that takes a device; delay can also be called with an alias.
    EXPECT_THROW(system.delay(static_cast<DeviceInfo*>(nullptr), 1.0f), std::runtime_error);
    EXPECT_THROW(system.addDeviceController(nullptr), std::runtime_error);
    EXPECT_THROW(system.initializeController(nullptr), std::runtime_error);
    EXPECT_THROW(controller.addDeviceInfo(nullptr), std::runtime_error);
    // A list with one null entry, not an empty list.
    EXPECT_THROW(system.runFullCommandListSeq({nullptr}), std::runtime_error);
    EXPECT_THROW(system.waitFinishedCommandList({nullptr}), std::runtime_error);
    // Unlike adding, removing null is accepted silently, and both devices stay.
    controller.removeDeviceInfo(nullptr);
    EXPECT_EQ(controller.deviceList().size(), 2u);
    // A status that was never added to a device.
    std::shared_ptr<CommandStatus> loose = package.createCommandStatus();
    // It was made straight from the package, so it has no device to run on.
    EXPECT_THROW(loose->initialize(), std::runtime_error);
    // The package was not consumed by any of this.
    EXPECT_FALSE(package.isSubmitted());
    EXPECT_NE(add(package, deviceA), nullptr);
    // A device of no control system.
    FakeDeviceInfo orphan;
    EXPECT_THROW(orphan.addCommandGeneric(&package), std::runtime_error);
}

// Removing a device must not turn a command that already ended into a cancelled one; its result
// stays readable through the status.
TEST_F(ControlSystemTest, RemovedDeviceWhoseCommandEndedLongAgoLeavesTheListWithItsResult)
{
    FakeCommandPackage package;
    package.mode = FakeCommandPackage::Mode::OneShot;
    CommandStatus* status = add(package, deviceA);
    // The command has to be over before the removal, otherwise the removal would meet a running
    // command.
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    QV_BOUNDED(controller.removeDeviceInfo(&deviceA));
    EXPECT_FALSE(status->isCancelled());
    EXPECT_TRUE(status->isSuccessful());
    EXPECT_EQ(controller.deviceList(), std::vector<DeviceInfo*>{&deviceB});
}

TEST_F(ControlSystemTest, DeviceOfOneControllerIsRefusedTwiceAndByAnother)
{
    FakeController other;
    // Even its own controller refuses the device a second time, so the list cannot hold it twice.
    EXPECT_THROW(controller.addDeviceInfo(&deviceA), std::runtime_error);
    EXPECT_THROW(other.addDeviceInfo(&deviceA), std::runtime_error);
    EXPECT_TRUE(logged("Device FakeDeviceInfo_0 already belongs to controller FakeController"));
    EXPECT_EQ(controller.deviceList(), (std::vector<DeviceInfo*>{&deviceA, &deviceB}));
    EXPECT_TRUE(other.deviceList().empty());
    EXPECT_EQ(deviceA.deviceController(), &controller);

    // Once removed it is let go and may join another controller.
    QV_BOUNDED(controller.removeDeviceInfo(&deviceA));
    // The cleared pointer is what lets another controller accept the device on the next line.
    EXPECT_EQ(deviceA.deviceController(), nullptr);
    other.addDeviceInfo(&deviceA);
    EXPECT_EQ(deviceA.deviceController(), &other);
}

TEST_F(ControlSystemTest, SimulatedFlagIsAcceptedAgainAfterDeInit)
{
    // Setting the flag on an initialised controller is an error (see SimulatedFlagAfterInit), so
    // it has to be taken down first.
    QV_BOUNDED(controller.disconnect(true));
    controller.setSimulated(true);
    EXPECT_TRUE(controller.isSimulated());
}

TEST_F(ControlSystemTest, MutedConsoleStillLogsErrors)
{
    system.muteConsole();
    FakeCommandPackage package;
    add(package, deviceA);
    // logged searches a buffer that belongs to a singleton, so this check needs it free of the
    // same text from earlier on.
    EXPECT_FALSE(logged("Command FakeDeviceInfo_0_commandId_0 Added."));
    EXPECT_THROW(system.addDeviceCommandAlias("missing", &newPackage()), std::runtime_error);
    EXPECT_TRUE(logged("Could Not Find Device With Alias: \"missing\"", "ControlSystem", spdlog::level::err));
    QV_BOUNDED(controller.disconnect(true));
    EXPECT_FALSE(logged("Hardware Disconnected (expected)"));

    system.unMuteConsole();
    FakeCommandPackage another;
    // The controller is still registered after the disconnect, so it can be initialised again
    // without being added.
    system.initializeController(&controller);
    add(another, deviceA);
    // Command numbers go on through muting and a new initialisation: the unlogged command was 0,
    // this one is 1. The device keeps the alias it got first.
    EXPECT_TRUE(logged("Command FakeDeviceInfo_0_commandId_1 Added."));
}

// Every initialisation numbers a controller anew, so it logs through a new logger: one made while
// the console is muted is muted too, whether the controller was initialised again after a
// disconnect or a failed init, or registered only after muteConsole.
TEST_F(ControlSystemTest, MutedConsoleStaysMutedForControllersInitialisedLater)
{
    FakeController retried, late;
    FakeDeviceInfo retriedDevice, lateDevice;
    retried.addDeviceInfo(&retriedDevice);
    late.addDeviceInfo(&lateDevice);
    retried.initScript = FakeController::InitScript::ReturnFalse;
    system.addDeviceController(&retried);
    // Fails before the console is muted and uses up controller number 1. The fixture's controller
    // has 0, so its next initialisation gives 2, then retried gets 3 and late 4.
    EXPECT_THROW(system.initializeController(&retried), std::runtime_error);
    system.muteConsole();

    QV_BOUNDED(controller.disconnect(true));
    system.initializeController(&controller);
    retried.initScript = FakeController::InitScript::Succeed;
    system.addDeviceController(&retried);
    system.initializeController(&retried);
    system.addDeviceController(&late);
    system.initializeController(&late);
    const std::vector<DeviceController*> initialisedWhileMuted{&controller, &retried, &late};
    EXPECT_EQ(controller.loggerName(), "FakeController_2");
    // Each disconnect would log its message on that controller's own logger, which makes it a
    // probe for whether the logger is muted.
    for (DeviceController* c : initialisedWhileMuted)
        QV_BOUNDED(c->disconnect(true));
    for (const char* name : {"FakeController_2", "FakeController_3", "FakeController_4"})
        EXPECT_FALSE(logged("Hardware Disconnected (expected)", name)) << name;

    system.unMuteConsole();
    system.initializeController(&late);
    // The initialisation after unmuting gave late another logger, so its name is asked for
    // afterwards instead of being written out.
    QV_BOUNDED(late.disconnect(true));
    EXPECT_TRUE(logged("Hardware Disconnected (expected)", late.loggerName(), spdlog::level::info));
}

TEST_F(ControlSystemTest, CallbackObjectIsStoredAndNeverCalled)
{
    struct CountingCallbacks : CommandCallbacks {
        int calls = 0;
        void onCommandFinished(CommandStatus*, DeviceInfo*) override { ++calls; }
        void onCommandUpdate(CommandStatus*, DeviceInfo*) override { ++calls; }
    };
    // Held by shared pointer, so the test can still read the count while the system keeps the
    // object.
    auto callbacks = std::make_shared<CountingCallbacks>();
    system.setCommandCallback(callbacks);
    EXPECT_TRUE(logged("Callback Object Installed.", "ControlSystem", spdlog::level::info));
    EXPECT_EQ(system.mCallbackObj, callbacks);
    FakeCommandPackage package;
    // A complete run passes through updates and a finish, the two events the callbacks are named
    // for, so a count of zero means something.
    ASSERT_TRUE(QV_BOUNDED(add(package, deviceA)->runFull()));
    EXPECT_EQ(callbacks->calls, 0);
}

TEST_F(ControlSystemTest, ListHelpersRunEveryCommand)
{
    FakeCommandPackage a1, a2, b1;
    for (auto* package : {&a1, &a2, &b1})
        package->passes = 5;
    // Both commands use deviceA, which accepts one running command at a time, so they must run one
    // after the other: 5 and 5 passes make 10.
    std::vector<CommandStatus*> sequence{add(a1, deviceA), add(a2, deviceA)};
    QV_BOUNDED(system.runFullCommandListSeq(sequence));
    EXPECT_TRUE(sequence[0]->isSuccessful() && sequence[1]->isSuccessful());
    EXPECT_EQ(deviceA.passes, 10);

    FakeCommandPackage a3;
    // One command per device, so they may run together. a3 keeps its default number of passes,
    // which is why only deviceB's count is checked afterwards.
    std::vector<CommandStatus*> parallel{add(a3, deviceA), add(b1, deviceB)};
    QV_BOUNDED(system.runFullCommandListParallel(parallel));
    EXPECT_TRUE(parallel[0]->isSuccessful() && parallel[1]->isSuccessful());
    EXPECT_EQ(deviceB.passes, 5);
}

// Devices added after their controller was initialised (a window's lights, a box started later)
// take numbers from the same counter, so each command reaches its own device.
TEST_F(ControlSystemTest, LateDevicesAreNumberedFromTheSystemsCounter)
{
    FakeDeviceInfo late1, late2, named;
    named.alias = "key_light";
    // Returns the number given. The fixture's devices hold 0 and 1, so the first late device gets
    // 2.
    EXPECT_EQ(system.addLateDevice(&controller, &late1), 2);
    EXPECT_EQ(system.addLateDevice(&controller, &late2), 3);
    // A device with its own alias uses up a number too, but keeps its name.
    EXPECT_EQ(system.addLateDevice(&controller, &named), 4);
    EXPECT_EQ(controller.deviceList(), (std::vector<DeviceInfo*>{&deviceA, &deviceB, &late1, &late2, &named}));
    EXPECT_EQ(late1.alias, "FakeDeviceInfo_2");
    EXPECT_EQ(late2.alias, "FakeDeviceInfo_3");
    EXPECT_EQ(named.alias, "key_light");
    // A late device is connected as part of being added; its controller is not initialised again.
    EXPECT_TRUE(late2.isConnected());
    EXPECT_EQ(late2.controlSystem(), &system);
    EXPECT_EQ(late2.deviceController(), &controller);

    FakeCommandPackage& first = newPackage();
    FakeCommandPackage& second = newPackage();
    first.mode = second.mode = FakeCommandPackage::Mode::OneShot;
    EXPECT_EQ(system.addDeviceCommand(&late1, &first)->deviceInfo(), &late1);
    EXPECT_EQ(system.addDeviceCommandAlias("key_light", &second)->deviceInfo(), &named);
    // The late devices are locals, while the controller belongs to the fixture and is disconnected
    // in TearDown, after they are gone. They have to leave its list first.
    for (FakeDeviceInfo* device : {&late1, &late2, &named})
        QV_BOUNDED(controller.removeDeviceInfo(device));
}

// Covers the conditions in turn: a device and a controller are given, the controller is
// registered, and it is initialised.
TEST_F(ControlSystemTest, LateDeviceOfAnUnknownOrUninitialisedControllerIsRefused)
{
    FakeDeviceInfo device;
    device.alias = "early";
    EXPECT_THROW(system.addLateDevice(&controller, nullptr), std::runtime_error);
    EXPECT_THROW(system.addLateDevice(nullptr, &device), std::runtime_error);

    FakeController unregistered;
    unregistered.alias = "stranger";
    EXPECT_THROW(system.addLateDevice(&unregistered, &device), std::runtime_error);
    EXPECT_TRUE(logged("Controller stranger is not a controller of this control system", "ControlSystem",
                       spdlog::level::err));

    FakeController later;
    later.alias = "later";
    system.addDeviceController(&later);
    EXPECT_THROW(system.addLateDevice(&later, &device), std::runtime_error);
    EXPECT_TRUE(logged("Device early cannot be added before controller later is initialized", "ControlSystem",
                       spdlog::level::err));
    // A refused device is left as it was, without a number and in no list, so it could still be
    // added later.
    EXPECT_EQ(device.apiDeviceId, -1);
    EXPECT_TRUE(later.deviceList().empty());
    // later is destroyed at the end of this test, before the fixture's system, so it must leave
    // the registry now.
    system.removeDeviceController(&later);
}

// The system is declared outside the inner block so that it outlives the controller, which is
// destroyed at the closing brace while still connected. The destructor reports this in the log
// rather than by an exception.
TEST(ControllerDestruction, ConnectedControllerIsReportedAndDestroyed)
{
    ControlSystem system;
    {
        FakeController controller;
        system.addDeviceController(&controller);
        system.initializeController(&controller);
    }
    EXPECT_TRUE(logged("Device Controller Destroyed before it was disconnected.  disconnect the controller first.",
                       "FakeController_0", spdlog::level::err));
}

TEST(ControllerRegistry, RegisteredOnceAndLeavesWhenRemoved)
{
    ControlSystem system;
    FakeController kept;
    // On the heap so that the test can destroy it while the system is still in use.
    auto removed = std::make_unique<FakeController>();
    system.addDeviceController(&kept);
    system.addDeviceController(removed.get());
    // Adding again, as a panel does on every Connect, leaves one entry.
    system.addDeviceController(removed.get());
    EXPECT_EQ(system.controllers(), (std::vector<DeviceController*>{&kept, removed.get()}));

    system.removeDeviceController(removed.get());
    // Removing a controller that has already left, or null, changes nothing and raises no error.
    system.removeDeviceController(removed.get());
    system.removeDeviceController(nullptr);
    EXPECT_EQ(system.controllers(), (std::vector<DeviceController*>{&kept}));
    // The link is cut on both sides: the controller no longer points to the system either.
    EXPECT_EQ(removed->controlSystem, nullptr);
    // Freed after it left: the registry holds nothing of it, and a pass over the registry works.
    removed.reset();
    // Walks the whole registry; an entry left over from the freed controller would be used here.
    system.initializeDevices();
    EXPECT_TRUE(kept.isConnected());
    system.unInitialize();
}

} // namespace
