// The ULC2 controller against a UDP peer on 127.0.0.1: the datagrams init and each command send,
// the range checks made before anything is sent, and the confirmed setting under a misbehaving
// peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/metaphase_led_controller/ULC2Controller.h"
#include "support/BoundedWait.h"
#include "support/Ulc2Peer.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::Ulc2Peer;
using Datagram = Ulc2Peer::Datagram;
using Fault = Ulc2Peer::Fault;
using Clock = std::chrono::steady_clock;

namespace {

// Messages logged that start with `text`.
size_t logCount(const std::string& text)
{
    // An empty `text` is a prefix of each message, so "" counts the whole log. Callers whose table
    // rows hold "" for "no message" therefore have to skip the comparison for those rows. The log
    // is shared through the singleton and read under its own mutex.
    auto singleton = ControlSingleton::GetInstance();
    std::lock_guard lock(singleton->logBufferMutex);
    return size_t(std::count_if(singleton->logMessages.begin(), singleton->logMessages.end(),
                                [&](const LogRecord& r) { return r.message.rfind(text, 0) == 0; }));
}

// What the device must receive, written out here rather than taken from the controller's code.
Datagram datagram(int channel, uint8_t code, uint32_t value)
{
    // Eight bytes: the channel counted from 0 in byte 2, the code in byte 3 and the value as 24
    // bits, high byte first, in bytes 5 to 7. Channel 1, code 0xBB, value 4000 (0x0FA0) gives 00
    // 08 00 BB 00 00 0F A0. Bits above the 24th are dropped without notice, so callers must pass
    // values up to 0xFFFFFF.
    return {0x00, 0x08, uint8_t(channel - 1), code, 0x00, uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// A confirmed setting as the device sees it: the set datagram, then the request (value 0).
std::vector<Datagram> exchange(int channel, uint8_t setCode, uint8_t confirmCode, uint32_t value)
{
    return {datagram(channel, setCode, value), datagram(channel, confirmCode, 0)};
}

// Each tuple is set code, confirm code, value. The result keeps their order and holds two
// datagrams per tuple, so comparing it with what the peer received checks the order of the
// settings as well as their content.
std::vector<Datagram> exchanges(int channel, const std::vector<std::tuple<uint8_t, uint8_t, uint32_t>>& settings)
{
    std::vector<Datagram> all;
    for (const auto& [set, confirm, value] : settings)
        for (Datagram& d : exchange(channel, set, confirm, value))
            all.push_back(std::move(d));
    return all;
}

size_t countCode(const std::vector<Datagram>& received, uint8_t code)
{
    // The size is tested first because byte 3 may be read only if the datagram is long enough.
    // Datagrams of another length are left out of the count.
    return size_t(std::count_if(received.begin(), received.end(),
                                [&](const Datagram& d) { return d.size() == 8 && d[3] == code; }));
}

// Initialises `controller` alone in `system`; the error raised, or "" when it succeeded.
std::string initError(ControlSystem& system, ULC2Controller& controller)
{
    system.addDeviceController(&controller);
    // Only std::runtime_error is turned into text; any other exception leaves the function and
    // fails the test. Since callers search the result for an expected message, the "" of an
    // unexpected success fails their check too.
    try {
        QV_BOUNDED(system.initializeDevices());
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// Shared set-up: one peer, one control system, one controller and two channels that a test
// configures before connecting. Members are destroyed in reverse order, so the packages go first
// and the peer last. TearDown runs before any of that, which means the system is shut down while
// the controller, channels and packages it worked with still exist.
class Ulc2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Never the default private address: every datagram of these tests stays on loopback.
        controller.ipAddress = "127.0.0.1";
        // Despite its name, this is the port the controller sends to: the errors checked below
        // give it as the port of the device that did not confirm.
        controller.localUdpPort = peer.port();
    }
    // This also runs for tests that never initialise the fixture's own `system` because they build
    // one per row, so shutting down an unused system has to work.
    void TearDown() override { QV_BOUNDED(system.unInitialize()); }

    // Initialises the controller with `devices` and forgets what init sent.
    void connect(std::initializer_list<ExoLight2DeviceInfo*> devices)
    {
        // The order of `devices` is the order in which init writes the channels. Change drive mode
        // and output switch before calling this if init is meant to send them.
        for (ExoLight2DeviceInfo* d : devices)
            controller.addDeviceInfo(d);
        system.addDeviceController(&controller);
        QV_BOUNDED(system.initializeDevices());
        // A failed ASSERT leaves connect() but not the test that called it. The test would then
        // run on with the init datagrams still in the peer's list.
        ASSERT_TRUE(controller.isConnected());
        peer.clearReceived();
    }
    void connectVoltageChannel()
    {
        // The voltage limit stays at its default of 3 V, so the tests built on this channel use
        // values from 0 to 3 when they expect something to be sent.
        ch1.driveMode = ExoLightDriveMode_Voltage;
        connect({&ch1});
    }
    template <typename Package> Package& package()
    {
        // The deque shares ownership of each package, so the returned reference stays valid until
        // the fixture is destroyed, after TearDown. Commands get a bare pointer to the package,
        // and a local package could be gone while its command still runs.
        auto& kept = packages.emplace_back(std::make_shared<Package>());
        return static_cast<Package&>(*kept);
    }
    // Runs a package to its end on `device`; the error that refused it, if any.
    std::optional<std::string> run(ExoLight2DeviceInfo& device, DeviceCommandPackage& p, CommandStatus** out = nullptr)
    {
        CommandStatus* status = device.addCommandGeneric(&p);
        // Handed out before the command runs, so the caller can inspect the status even when
        // runFull() throws.
        if (out)
            *out = status;
        try {
            QV_BOUNDED(status->runFull());
        } catch (const std::runtime_error& error) {
            // A refusal has to reach the caller in two ways, as the exception and in the status. A
            // command that threw but still looked unfinished or successful fails here.
            EXPECT_TRUE(status->isFinished() && !status->isSuccessful());
            return std::string(error.what());
        }
        // Returning nothing means that no error was raised, not that the setting was confirmed. A
        // command that was sent but never confirmed also ends here, finished and failed, so
        // callers have to look at the status as well.
        EXPECT_TRUE(status->isFinished());
        return std::nullopt;
    }

    Ulc2Peer peer;
    ControlSystem system;
    ULC2Controller controller;
    ExoLight2DeviceInfo ch1, ch2;
    std::deque<std::shared_ptr<DeviceCommandPackage>> packages;
};

TEST_F(Ulc2, InitWritesModeSwitchAndLoweredLimitsPerChannelInDeviceOrder)
{
    ch1.driveMode = ExoLightDriveMode_DC;
    ch1.outputEnabled = true;
    // Above what init will send: 5000 is lowered to 4000, both in the datagram and in this field.
    ch1.modeDCSettings.maxMilliAmpsDCMode = 5000;
    ch2.channel = 2;
    ch2.driveMode = ExoLightDriveMode_Strobe;
    // All three limits are too high: 50000 mA is lowered to 40000, and the pulse width and trigger
    // period to 60000 each. 60001 checks the edge, one above the highest value sent.
    ch2.modeStrobeSettings = {50000, 60001, 70000};
    ch2.modeVoltageSettings.voltagelimitVolts = 80;
    // A second entry for channel 1, which `ch1` already uses. Init does not merge the two: it
    // writes seven settings for each entry in the order they were added, so the mode written last
    // for channel 1 is voltage.
    ExoLight2DeviceInfo voltageOnOne;
    voltageOnOne.driveMode = ExoLightDriveMode_Voltage;
    voltageOnOne.outputEnabled = true;

    for (ExoLight2DeviceInfo* d : {&ch1, &ch2, &voltageOnOne})
        controller.addDeviceInfo(d);
    system.addDeviceController(&controller);
    QV_BOUNDED(system.initializeDevices());
    ASSERT_TRUE(controller.isConnected());

    // Per channel the order is drive mode (3 DC, 4 strobe, 5 voltage), output switch, DC limit,
    // trigger period limit, pulse width limit, strobe current limit, voltage limit. Limits of
    // modes the channel does not use are written too. The confirm code is one below the set code
    // except for the first two settings, where it is two above.
    std::vector<Datagram> expected = exchanges(1, {{0xDF, 0xE1, 3}, {0xDC, 0xDE, 1}, {0xBB, 0xBA, 4000}, {0xD7, 0xD6, 1000},
                                                   {0xCB, 0xCA, 200}, {0xC3, 0xC2, 1000}, {0xDB, 0xDA, 3}});
    for (Datagram& d : exchanges(2, {{0xDF, 0xE1, 4}, {0xDC, 0xDE, 0}, {0xBB, 0xBA, 200}, {0xD7, 0xD6, 60000},
                                     {0xCB, 0xCA, 60000}, {0xC3, 0xC2, 40000}, {0xDB, 0xDA, 50}}))
        expected.push_back(std::move(d));
    for (Datagram& d : exchanges(1, {{0xDF, 0xE1, 5}, {0xDC, 0xDE, 1}, {0xBB, 0xBA, 200}, {0xD7, 0xD6, 1000},
                                     {0xCB, 0xCA, 200}, {0xC3, 0xC2, 1000}, {0xDB, 0xDA, 3}}))
        expected.push_back(std::move(d));
    EXPECT_EQ(peer.received(), expected);

    // The caller sees the values sent.
    EXPECT_EQ(ch1.modeDCSettings.maxMilliAmpsDCMode, 4000);
    EXPECT_EQ(ch2.modeStrobeSettings.strobeMilliAmpsLimit, 40000);
    EXPECT_EQ(ch2.modeStrobeSettings.strobePulseWidthMaxLimitMicroSec, 60000);
    EXPECT_EQ(ch2.modeStrobeSettings.strobeTriggerPeriodLimitMicroSec, 60000);
    EXPECT_EQ(ch2.modeVoltageSettings.voltagelimitVolts, 50);
    EXPECT_EQ(logCount("Initializing ULC2 Controller"), 1u);
}

TEST_F(Ulc2, InitRefusesWhatCannotBeSentBeforeSendingAnything)
{
    // `setUp` is a plain function pointer, so the lambdas in the table must not capture anything.
    // `error` is only a part of the expected message.
    struct Row {
        const char* what;
        void (*setUp)(ULC2Controller&, ExoLight2DeviceInfo&);
        const char* error;
    };
    const Row rows[] = {
        {"channel 3", [](ULC2Controller&, ExoLight2DeviceInfo& d) { d.channel = 3; },
         "ULC2 only supports channel numbers 1 and 2"},
        {"channel 0", [](ULC2Controller&, ExoLight2DeviceInfo& d) { d.channel = 0; },
         "ULC2 only supports channel numbers 1 and 2"},
        {"a negative DC limit", [](ULC2Controller&, ExoLight2DeviceInfo& d) { d.modeDCSettings.maxMilliAmpsDCMode = -1; },
         "maxMilliAmpsDCMode out of range (<0): -1"},
        {"a negative voltage limit",
         [](ULC2Controller&, ExoLight2DeviceInfo& d) { d.modeVoltageSettings.voltagelimitVolts = -3; },
         "voltagelimitVolts out of range (<0): -3"},
        {"an unknown drive mode", [](ULC2Controller&, ExoLight2DeviceInfo& d) { d.driveMode = ExoLightDriveMode(7); },
         "drive mode 7 is not"},
        {"an address that is no IPv4 address",
         [](ULC2Controller& c, ExoLight2DeviceInfo&) { c.ipAddress = "ulc2.local"; }, "is not an IPv4 address"},
        {"a port out of range", [](ULC2Controller& c, ExoLight2DeviceInfo&) { c.localUdpPort = 70000; },
         "localUdpPort 70000 is not a UDP port"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Peer, system and controller are new for each row, so neither a refused configuration nor
        // a received datagram can carry over into the next one.
        Ulc2Peer device;
        ControlSystem rowSystem;
        ULC2Controller rowController;
        rowController.ipAddress = "127.0.0.1";
        rowController.localUdpPort = device.port();
        // The valid channel is added before the bad one. If init checked each channel just before
        // writing it, this one would already have been sent when the bad one was refused, and the
        // peer's list would not be empty.
        ExoLight2DeviceInfo good, bad;
        good.channel = 2;
        row.setUp(rowController, bad);
        rowController.addDeviceInfo(&good);
        rowController.addDeviceInfo(&bad);
        const std::string error = initError(rowSystem, rowController);
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
        EXPECT_FALSE(rowController.isConnected());
        // Not even the first, valid channel was touched.
        EXPECT_TRUE(device.received().empty());
    }
}

TEST_F(Ulc2, DCCommandSendsTheCurrentForItsFractionOfTheRange)
{
    ch1.outputEnabled = true;
    connect({&ch1});
    struct Row {
        float intensity;
        int limit_mA;
        std::optional<uint32_t> sent_mA; // none: refused with `error`, nothing sent
        const char* error;
    };
    // The intensity spans the range from 20 mA to the limit: sent = 20 + intensity * (limit - 20).
    // For 0.5 and 200 that is 20 + 90 = 110, for 0.5 and 4000 it is 20 + 1990 = 2010, and 0.001
    // gives 20.18, sent as 20. 1e30 is there because the resulting current would not fit an int,
    // so it must be refused without relying on a converted value.
    const Row rows[] = {
        {0.5f, 200, 110, ""},
        {0.0f, 200, 20, ""},
        {1.0f, 200, 200, ""},
        {0.001f, 200, 20, ""},
        {0.5f, 4000, 2010, ""},
        {1.2f, 200, std::nullopt, "ExoLightCommand_SetDCLighting intensityPercent out of range (>1.0f)"},
        {1e30f, 200, std::nullopt, "ExoLightCommand_SetDCLighting intensityPercent out of range (>1.0f)"},
        {-0.1f, 200, std::nullopt, "ExoLightCommand_SetDCLighting intensityPercent out of range (<0.0f)"},
        // A limit below the 20 mA floor leaves no current to send.
        {0.5f, 10, std::nullopt, "ExoLightCommand_SetDCLighting intensityPercent out of range (>1.0f)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "intensity " << row.intensity << " limit " << row.limit_mA);
        peer.clearReceived();
        // Changed after init and without another init: the command reads the limit from the device
        // info when it runs.
        ch1.modeDCSettings.maxMilliAmpsDCMode = row.limit_mA;
        auto& dc = package<ExoLightCommand_SetDCLighting>();
        dc.intensityPercent = row.intensity;
        // Several rows expect the same text and the log keeps growing, so a new message shows only
        // as a rise over this count. For rows that are sent the text is "" and the count is not
        // used.
        const size_t errorsBefore = logCount(row.error);
        CommandStatus* status = nullptr;
        // A value outside its limits is refused as the command starts and raised to the caller.
        const std::optional<std::string> raised = run(ch1, dc, &status);
        if (row.sent_mA) {
            EXPECT_EQ(raised, std::nullopt);
            EXPECT_TRUE(status->isSuccessful());
            EXPECT_EQ(peer.received(), exchange(1, 0xB7, 0xB6, *row.sent_mA));
            EXPECT_EQ(peer.value(1, 0xB7), row.sent_mA);
            EXPECT_GE(logCount("Setting (DC Mode) MilliAmps to " + std::to_string(*row.sent_mA) + " for channel 1"), 1u);
        } else {
            EXPECT_EQ(raised, std::string(row.error));
            EXPECT_TRUE(status->failed.load());
            EXPECT_TRUE(peer.received().empty());
            EXPECT_GT(logCount(row.error), errorsBefore);
        }
    }
}

TEST_F(Ulc2, StrobeCommandRaisesSmallValuesToTheirMinimumsAndRefusesValuesAboveLimits)
{
    ch2.channel = 2;
    ch2.driveMode = ExoLightDriveMode_Strobe;
    connect({&ch2});
    struct Row {
        const char* what;
        int current, width, period, delay;
        std::vector<uint32_t> sent; // current, width, period, delay; empty: refused
        const char* message;        // the warning, or the error of a refusal ("" for none)
    };
    // Small values from 0 up are raised to 100 mA, 2 us, 20 us and 6 us, with a warning. Negative
    // ones are refused instead: a delay of 0 becomes 6, a delay of -1 is an error. Current and
    // width are held to the default limits of 1000 mA and 200 us, while the period only has to fit
    // 24 bits; 0x1000000 is the first value that does not.
    const Row rows[] = {
        {"defaults", 100, 6, 1000, 6, {100, 6, 1000, 6}, ""},
        {"small current", 50, 6, 1000, 6, {100, 6, 1000, 6}, "strobeCurrentMilliAmps too small, using 100 milli amps"},
        {"small width", 100, 1, 1000, 6, {100, 2, 1000, 6}, "strobePulseWidthMicroSec too small, using 2 microseconds"},
        {"small period", 100, 6, 10, 6, {100, 6, 20, 6}, "strobeTriggerPeriodMicroSec too small, using 20 microseconds"},
        {"small delay", 100, 6, 1000, 0, {100, 6, 1000, 6}, "strobeTriggerDelayMicroSec too small, using 6 microseconds"},
        {"period above its limit is the device's affair", 1000, 200, 5000, 7, {1000, 200, 5000, 7}, ""},
        {"width above its limit", 100, 250, 1000, 6, {},
         "ExoLightCommand_SetStrobeLighting strobePulseWidthMicroSec out of range (>200)"},
        {"current above its limit", 1001, 6, 1000, 6, {},
         "ExoLightCommand_SetStrobeLighting strobeCurrentPercent out of range (>1.0f)"},
        {"negative current", -5, 6, 1000, 6, {},
         "ExoLightCommand_SetStrobeLighting strobeCurrentMilliAmps out of range (<0)"},
        {"negative delay", 100, 6, 1000, -1, {},
         "ExoLightCommand_SetStrobeLighting strobeTriggerDelayMicroSec out of range (<0)"},
        {"period wider than the value field", 100, 6, 0x1000000, 6, {},
         "ExoLightCommand_SetStrobeLighting strobeTriggerPeriodMicroSec out of range (>16777215)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        peer.clearReceived();
        auto& strobe = package<ExoLightCommand_SetStrobeLighting>();
        strobe.strobeCurrentMilliAmps = row.current;
        strobe.strobePulseWidthMicroSec = row.width;
        strobe.strobeTriggerPeriodMicroSec = row.period;
        strobe.strobeTriggerDelayMicroSec = row.delay;
        // Rows without a message skip the count, because "" would match each line the command
        // logs.
        const size_t before = *row.message ? logCount(row.message) : 0;
        CommandStatus* status = nullptr;
        const std::optional<std::string> raised = run(ch2, strobe, &status);
        if (*row.message) {
            // Exactly one new message, whether it is a warning or the error of a refusal.
            EXPECT_EQ(logCount(row.message), before + 1);
        }
        if (row.sent.empty()) {
            EXPECT_EQ(raised, std::string(row.message));
            EXPECT_TRUE(status->failed.load());
            // All four values are checked before the first is sent. The negative delay shows this
            // best: it is the last of the four, yet the current before it was not sent either.
            EXPECT_TRUE(peer.received().empty());
            continue;
        }
        EXPECT_EQ(raised, std::nullopt);
        EXPECT_TRUE(status->isSuccessful());
        EXPECT_EQ(peer.received(), exchanges(2, {{0xBF, 0xBE, row.sent[0]}, {0xC7, 0xC6, row.sent[1]},
                                                 {0xD3, 0xD2, row.sent[2]}, {0xCF, 0xCE, row.sent[3]}}));
    }
}

TEST_F(Ulc2, VoltageCommandSendsVoltsUpToTheLimit)
{
    connectVoltageChannel();
    struct Row {
        int voltage;
        const char* error; // "" when sent
    };
    // Both ends of the range are allowed: 0 V is a valid setting rather than a missing one, and 3
    // V is the limit itself.
    const Row rows[] = {
        {3, ""},
        {0, ""},
        {4, "ExoLightCommand_SetVoltageLighting voltage out of range (>3)"},
        {-1, "ExoLightCommand_SetVoltageLighting voltage out of range (<0)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.voltage);
        peer.clearReceived();
        auto& voltage = package<ExoLightCommand_SetVoltageLighting>();
        voltage.voltage = row.voltage;
        const size_t before = logCount(row.error);
        CommandStatus* status = nullptr;
        const std::optional<std::string> raised = run(ch1, voltage, &status);
        if (*row.error) {
            EXPECT_EQ(raised, std::string(row.error));
            EXPECT_TRUE(status->failed.load());
            EXPECT_TRUE(peer.received().empty());
            EXPECT_GT(logCount(row.error), before);
        } else {
            EXPECT_EQ(raised, std::nullopt);
            EXPECT_TRUE(status->isSuccessful());
            EXPECT_EQ(peer.received(), exchange(1, 0xD9, 0xD8, uint32_t(row.voltage)));
        }
    }
}

TEST_F(Ulc2, CommandForAnotherDriveModeIsRefusedToTheCaller)
{
    connect({&ch1});
    struct Row {
        // The mode the channel is switched to, which is not the one the package needs.
        ExoLightDriveMode mode;
        std::shared_ptr<DeviceCommandPackage> package;
        const char* error;
    };
    const Row rows[] = {
        {ExoLightDriveMode_Strobe, std::make_shared<ExoLightCommand_SetDCLighting>(),
         "Cannot send ExoLightCommand_SetDCLighting command, ULC2 not setup for ExoLightDriveMode_DC."},
        {ExoLightDriveMode_DC, std::make_shared<ExoLightCommand_SetStrobeLighting>(),
         "Cannot send ExoLightCommand_SetStrobeLighting command, ULC2 not setup for "
         "ExoLightDriveMode_ExoLightDriveMode_Strobe"},
        {ExoLightDriveMode_DC, std::make_shared<ExoLightCommand_SetVoltageLighting>(),
         "Cannot send ExoLightCommand_SetVoltageLighting command, ULC2 not setup for ExoLightDriveMode_Voltage."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        // Set on the device info after init, without telling the device. The command compares its
        // own mode with this field when it starts, so no new connection is needed per row.
        ch1.driveMode = row.mode;
        // `rows` is destroyed when the test body ends, before TearDown. This second owner keeps
        // the package alive until the system is shut down.
        packages.push_back(row.package);
        CommandStatus* status = nullptr;
        EXPECT_EQ(run(ch1, *row.package, &status), std::string(row.error));
        EXPECT_TRUE(status->failed.load());
    }
    // One check covers all rows, since the peer's list is not cleared inside the loop.
    EXPECT_TRUE(peer.received().empty());
}

// One voltage setting against a peer that misbehaves on its first confirmation requests.
enum class Ending { Confirmed, NoConfirmation, Mismatch };

struct FaultCase {
    const char* name;
    // Used up one per confirmation request; once the list is empty the peer answers normally.
    std::vector<Fault> faults;
    Ending ending;
    // How many times the set datagram must arrive. It can be smaller than the number of faults
    // when a late answer ends the setting early.
    size_t tries;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Ulc2Faults : public Ulc2, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Ulc2Faults, SettingEndsAsItsConfirmationsSayWithinItsTries)
{
    const FaultCase& c = GetParam();
    connectVoltageChannel();
    peer.misbehave(c.faults);
    auto& voltage = package<ExoLightCommand_SetVoltageLighting>();
    voltage.voltage = 2;
    const bool confirmed = c.ending == Ending::Confirmed;
    const std::string none = "no confirmation from 127.0.0.1:" + std::to_string(peer.port()) + " after 3 tries";
    const char* const mismatch = "Error Writing Setting.  mismatch in confirmation packet.";
    const size_t mismatches = logCount(mismatch), nones = logCount(none);

    CommandStatus* status = nullptr;
    const auto start = Clock::now();
    // No exception is expected even in the cases that end unconfirmed. Once a command has started
    // sending, failure shows in its status; only values and modes refused at the start are raised
    // to the caller.
    EXPECT_EQ(run(ch1, voltage, &status), std::nullopt);
    const auto elapsed = Clock::now() - start;

    EXPECT_EQ(status->isSuccessful(), confirmed);
    EXPECT_EQ(status->failed.load(), !confirmed);
    const std::vector<Datagram> received = peer.received();
    // Each try repeats the whole exchange, set datagram and request, so both codes must occur
    // equally often.
    EXPECT_EQ(countCode(received, 0xD9), c.tries);
    EXPECT_EQ(countCode(received, 0xD8), c.tries);
    // A setting nobody confirmed says so, apart from one confirmed with another value.
    EXPECT_EQ(logCount(mismatch), mismatches + (c.ending == Ending::Mismatch ? 1 : 0));
    EXPECT_EQ(logCount(none), nones + (c.ending == Ending::NoConfirmation ? 1 : 0));
    // Each try ends by its own 1000 ms deadline (loose upper bound for a loaded machine).
    EXPECT_LT(elapsed, qvtest::scaledForThisRun(std::chrono::milliseconds(1000 * c.tries + 6000)));
}

INSTANTIATE_TEST_SUITE_P(
    Peer, Ulc2Faults,
    ::testing::Values(FaultCase{"Answered", {}, Ending::Confirmed, 1},
                      FaultCase{"OneDropped", {Fault::Drop}, Ending::Confirmed, 2},
                      FaultCase{"AllDropped", {Fault::Drop, Fault::Drop, Fault::Drop}, Ending::NoConfirmation, 3},
                      FaultCase{"OneLate", {Fault::Late}, Ending::Confirmed, 2},
                      // The first try's echo, 1300 ms late, arrives during the second try and holds
                      // the same value: that confirms it.
                      FaultCase{"AllLate", {Fault::Late, Fault::Late, Fault::Late}, Ending::Confirmed, 2},
                      FaultCase{"OneWrongEcho", {Fault::WrongEcho}, Ending::Confirmed, 2},
                      FaultCase{"AllWrongEcho", {Fault::WrongEcho, Fault::WrongEcho, Fault::WrongEcho}, Ending::Mismatch, 3},
                      FaultCase{"OneShort", {Fault::Short}, Ending::Confirmed, 2},
                      FaultCase{"AllShort", {Fault::Short, Fault::Short, Fault::Short}, Ending::NoConfirmation, 3},
                      // A datagram whose fixed bytes are wrong is no confirmation, whatever it echoes.
                      FaultCase{"OneWrongHeader", {Fault::WrongHeader}, Ending::Confirmed, 2},
                      FaultCase{"AllWrongHeader", {Fault::WrongHeader, Fault::WrongHeader, Fault::WrongHeader},
                                Ending::NoConfirmation, 3},
                      FaultCase{"OneFromOtherSender", {Fault::OtherSender}, Ending::Confirmed, 2},
                      FaultCase{"AllFromOtherSender", {Fault::OtherSender, Fault::OtherSender, Fault::OtherSender},
                                Ending::NoConfirmation, 3},
                      FaultCase{"LateDuplicate", {Fault::LateDuplicate}, Ending::Confirmed, 1}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(Ulc2, TimedOutTriesWaitTheirFullDeadline)
{
    connectVoltageChannel();
    peer.setSilent(true);
    const auto start = Clock::now();
    // Called directly rather than through a command, sendCommand raises the missing confirmation
    // to its caller.
    EXPECT_THROW(QV_BOUNDED(sendCommand(&controller, 1, 0xD9, 0xD8, 2)), std::runtime_error);
    // Three tries of 1000 ms each. Ending sooner would mean that a try gave up before its deadline
    // and could miss a slow but valid answer.
    EXPECT_GE(Clock::now() - start, 3000ms);
}

TEST_F(Ulc2, LateConfirmationOfAnEarlierTryNeverConfirmsALaterValue)
{
    connectVoltageChannel();
    // Value 2: the first answer comes 1300 ms late, during the next setting's first try.
    peer.setLateDelay(1300ms);
    peer.misbehave({Fault::Late});
    // The first try times out at 1000 ms and the second is answered at once, so this returns about
    // 300 ms before the late echo is due. That leaves the echo to arrive during the next setting.
    EXPECT_TRUE(QV_BOUNDED(sendCommand(&controller, 1, 0xD9, 0xD8, 2)));
    EXPECT_EQ(countCode(peer.received(), 0xD9), 2u);

    // Value 3 is never answered: only the stale echo of 2 arrives.
    peer.setSilent(true);
    const size_t mismatches = logCount("ULC2 channel 1 confirmed another value than 3");
    EXPECT_THROW(QV_BOUNDED(sendCommand(&controller, 1, 0xD9, 0xD8, 3)), std::runtime_error);
    // The stale echo is reported once, as a mismatch, in the try it arrives in. The other tries
    // hear nothing, and the setting as a whole still fails.
    EXPECT_EQ(logCount("ULC2 channel 1 confirmed another value than 3"), mismatches + 1);
}

TEST_F(Ulc2, ConfirmationsQueuedBeforeATryAreDiscarded)
{
    connectVoltageChannel();
    // The echo of 2 arrives twice; the second one waits in the socket for the next setting.
    peer.setLateDelay(50ms);
    peer.misbehave({Fault::LateDuplicate});
    EXPECT_TRUE(QV_BOUNDED(sendCommand(&controller, 1, 0xD9, 0xD8, 2)));
    std::this_thread::sleep_for(300ms); // the duplicate is on its way; nothing to wait on but time
    peer.clearReceived();
    EXPECT_TRUE(QV_BOUNDED(sendCommand(&controller, 1, 0xD9, 0xD8, 3)));
    // Read first, the duplicate would have failed a try and forced a second one.
    EXPECT_EQ(peer.received(), exchange(1, 0xD9, 0xD8, 3));
}

TEST_F(Ulc2, ExchangesOfBothChannelsTakeTurnsOnTheSocket)
{
    ch1.driveMode = ExoLightDriveMode_Strobe;
    ch2.channel = 2;
    ch2.driveMode = ExoLightDriveMode_Strobe;
    connect({&ch1, &ch2});
    for (int round = 0; round < 5; ++round) {
        CommandStatus* one = ch1.addCommandGeneric(&package<ExoLightCommand_SetStrobeLighting>());
        CommandStatus* two = ch2.addCommandGeneric(&package<ExoLightCommand_SetStrobeLighting>());
        // Both commands are started before either is waited for, so that their exchanges compete
        // for the one socket.
        QV_BOUNDED(one->runASync());
        QV_BOUNDED(two->runASync());
        QV_BOUNDED(one->waitFinished());
        QV_BOUNDED(two->waitFinished());
        EXPECT_TRUE(one->isSuccessful());
        EXPECT_TRUE(two->isSuccessful());
    }
    // Every request directly follows its own set datagram: no exchange was cut into by the other.
    const std::vector<Datagram> received = peer.received();
    // 5 rounds, 2 channels, 4 strobe settings and 2 datagrams per setting make 80. A retry would
    // add datagrams, so this also shows that each setting was confirmed at its first try.
    ASSERT_EQ(received.size(), 5u * 2 * 4 * 2);
    for (size_t i = 0; i < received.size(); i += 2) {
        EXPECT_EQ(received[i][2], received[i + 1][2]) << "datagram " << i;
        // For the four strobe settings the confirm code is the set code minus one, for example
        // 0xBF and 0xBE. This does not hold for the drive mode and output switch, which init
        // sends, so the check relies on connect() having cleared the list. The cast is needed
        // because the subtraction yields an int.
        EXPECT_EQ(uint8_t(received[i][3] - 1), received[i + 1][3]) << "datagram " << i;
    }
}

TEST_F(Ulc2, StoppedCommandEndsWithoutTryingAgain)
{
    connectVoltageChannel();
    peer.setSilent(true);
    CommandStatus* status = ch1.addCommandGeneric(&package<ExoLightCommand_SetVoltageLighting>());
    QV_BOUNDED(status->runASync());
    // Two datagrams mean that the set and its request are out and the first try is waiting for an
    // answer. Stopping earlier could end the command before it sent anything and would not test
    // the wait.
    ASSERT_TRUE(peer.waitReceived(2, qvtest::kDeadline));
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
    EXPECT_FALSE(status->isSuccessful());
    // Still the two datagrams of the first try: stopping ended the wait and no second try
    // followed.
    EXPECT_EQ(peer.received().size(), 2u);
}

TEST_F(Ulc2, SilentOrAbsentDeviceFailsInitAfterItsTries)
{
    struct Row {
        const char* what;
        bool listening;
        size_t driveModeTries; // set datagrams the peer sees; absent peers see none
    };
    for (const Row& row : {Row{"silent", true, 3}, Row{"nobody listening", false, 0}}) {
        SCOPED_TRACE(row.what);
        // Held in an optional so that the peer can be destroyed while the row goes on.
        std::optional<Ulc2Peer> device(std::in_place);
        device->setSilent(true);
        // Read before the reset, because the port is still needed for the controller and the
        // expected message after the peer is gone.
        const int port = device->port();
        if (!row.listening)
            device.reset();
        ControlSystem rowSystem;
        ULC2Controller rowController;
        rowController.ipAddress = "127.0.0.1";
        rowController.localUdpPort = port;
        ExoLight2DeviceInfo channel;
        rowController.addDeviceInfo(&channel);
        const std::string error = initError(rowSystem, rowController);
        // The same message is required in both rows. With nobody listening, the system may report
        // a refused datagram to the socket at once instead of leaving it to time out, and that has
        // to count as a try without an answer.
        EXPECT_NE(error.find("no confirmation from 127.0.0.1:" + std::to_string(port) + " after 3 tries"),
                  std::string::npos)
            << error;
        EXPECT_FALSE(rowController.isConnected());
        if (device) {
            // The drive mode is the first setting init writes, so its three tries are where init
            // gives up.
            EXPECT_EQ(countCode(device->received(), 0xDF), row.driveModeTries);
        }
    }
}

TEST_F(Ulc2, DisconnectClosesTheSocket)
{
    connect({&ch1});
    controller.disconnect(true);
    try {
        sendCommand(&controller, 1, 0xD9, 0xD8, 1);
        // Reached only if sendCommand returned. ADD_FAILURE records the failure without throwing,
        // so the handler below does not run for it.
        ADD_FAILURE() << "a setting went out after the disconnect";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "ULC2 socket is closed");
    }
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(Ulc2, SendCommandRefusesChannelsAndValuesItCannotSend)
{
    connect({&ch1});
    struct Row {
        int channel;
        int value;
        const char* error;
    };
    // The value field has 24 bits, so 16777215 (0xFFFFFF) is the highest value. Without the check,
    // 0x1000000 would lose its top bit and go out as 0, a valid setting that nobody asked for.
    const Row rows[] = {
        {3, 1, "ULC2 only supports channel numbers 1 and 2"},
        {1, -1, "ULC2 setting 0xD9: value -1 is outside 0 to 16777215"},
        {2, 0x1000000, "ULC2 setting 0xD9: value 16777216 is outside 0 to 16777215"},
    };
    for (const Row& row : rows) {
        try {
            sendCommand(&controller, row.channel, 0xD9, 0xD8, row.value);
            ADD_FAILURE() << row.error << ": not refused";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), row.error);
        }
    }
    EXPECT_TRUE(peer.received().empty());
}

} // namespace
