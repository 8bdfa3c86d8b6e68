// Pellix pucks against puck simulators on pseudo-terminals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/pellix_puck_controller/PellixPuckController.h"
#include "support/LogSearch.h"
#include "support/BoundedWait.h"
#include "support/PellixPuckSimulator.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::loggedContaining;
using qvtest::Bytes;
using qvtest::PellixPuckSimulator;
using qvtest::PtyFault;
using qvtest::PtyMisbehaviour;

namespace {

// Drives a real controller and control system over pseudo-terminals and checks the bytes each
// simulated puck received, the records and errors that come back, and the log. Most tests add
// pucks, connect, optionally script a reply or a fault for one command word, then run a reading to
// its end. Connecting discards the start-up traffic, so later byte comparisons cover the readings
// alone. Parameterized suites vary reply text, faults, timing and update rate on the same fixture.
// This helper builds the expected wire bytes, closing each command with a zero byte.
Bytes commandBytes(std::initializer_list<std::string> commands)
{
    Bytes bytes;
    for (const std::string& c : commands) {
        bytes.insert(bytes.end(), c.begin(), c.end());
        bytes.push_back(0);
    }
    return bytes;
}

// The traffic of a puck whose updateRateMS was left at its default. The three queries carry a
// carriage return before the zero byte, while SSR goes out without one.
const Bytes startUp = commandBytes({"GSN\r", "GFB\r", "GFV\r", "SSR 20"});

// One controller with pucks on simulators; the watchdog lists every simulator's folder. Reply
// timing is short, through the settings store, so silent pucks fail quickly.
class Pucks : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto runtime = ControlSingleton::GetInstance();
        runtime->SetAppSetting<int>(pellixPuckFirstByteSetting, 300);
        runtime->SetAppSetting<int>(pellixPuckByteGapSetting, 100);
        // The lister captures this and walks sims on every call, so it must not outlive the
        // fixture, and sims must not change while the watchdog may call it.
        setSerialPortLister([this] {
            std::vector<std::string> all;
            for (const auto& sim : sims) {
                auto listed = qvtest::listFolder(sim->linkFolder());
                all.insert(all.end(), listed.begin(), listed.end());
            }
            return all;
        });
    }
    void TearDown() override
    {
        // Shutting down comes first, while the simulators and the lister still exist. Only then is
        // the lister, which points into this fixture, removed.
        QV_BOUNDED(system.unInitialize());
        setSerialPortLister(nullptr);
    }
    // Adds n pucks (before connect; the lister reads the list while the watchdog runs).
    void addPucks(size_t n)
    {
        // The same index ties a simulator to its device info. The controller is handed a raw
        // pointer, and holding each device through unique_ptr keeps that address valid when the
        // vector grows.
        for (size_t i = 0; i < n; ++i) {
            sims.push_back(std::make_unique<PellixPuckSimulator>("tty.usbserial-PUCK" + std::to_string(i)));
            devices.push_back(std::make_unique<PellixPuckDeviceInfo>());
            devices.back()->port = sims.back()->devicePath();
            devices.back()->alias = "puck" + std::to_string(i);
            controller.addDeviceInfo(devices.back().get());
        }
        system.addDeviceController(&controller);
    }
    void connect()
    {
        QV_BOUNDED(system.initializeDevices());
        ASSERT_TRUE(controller.isConnected());
        // Start-up sends four commands. Clearing before the fourth has arrived could leave SSR in
        // the record and shift every later comparison, so each simulator is waited for first.
        for (auto& sim : sims)
            ASSERT_TRUE(sim->waitForCommands(4, qvtest::kDeadline));
        for (auto& sim : sims)
            sim->clear();
    }
    // One reading with `pattern`; the status (its record read after the end).
    PellixPuckCommandStatus* read(size_t puck, PellixPuck_LEDPatterns pattern = PellixPuck_LEDPatterns_Continuous_Green)
    {
        // The device receives only the address of the package, so the fixture keeps every package
        // until it is destroyed, well after the caller has run the returned status.
        packages.push_back(std::make_unique<PellixPuckCommand_Update>());
        packages.back()->ledPattern = pattern;
        return devices[puck]->addCommand(packages.back().get());
    }

    // Members are destroyed in reverse order, so the controller and system go before the packages,
    // devices and simulators whose addresses they were given.
    std::vector<std::unique_ptr<PellixPuckSimulator>> sims;
    std::vector<std::unique_ptr<PellixPuckDeviceInfo>> devices;
    std::vector<std::unique_ptr<PellixPuckCommand_Update>> packages;
    ControlSystem system;
    PellixPuckController controller;
};

TEST_F(Pucks, StartUpExchangeRunsPerPuckInDeviceOrderAndLogsTheReplies)
{
    addPucks(2);
    // The fraction is dropped, not rounded: 35.9 is expected to go out as SSR 35.
    devices[1]->updateRateMS = 35.9f;
    sims[1]->setReply("GSN", "GSN PX0099");
    QV_BOUNDED(system.initializeDevices());
    ASSERT_TRUE(controller.isConnected());
    // Waiting for the last puck alone is enough because pucks are started in device order, so the
    // first has had its four commands by then.
    ASSERT_TRUE(sims[1]->waitForCommands(4, qvtest::kDeadline));
    EXPECT_EQ(sims[0]->received(), startUp);
    EXPECT_EQ(sims[1]->received(), commandBytes({"GSN\r", "GFB\r", "GFV\r", "SSR 35"}));
    EXPECT_TRUE(loggedContaining("device: puck0 Serial Number is: PX0042"));
    EXPECT_TRUE(loggedContaining("device: puck1 Serial Number is: PX0099"));
    EXPECT_TRUE(loggedContaining("device: puck0 Firmware Build Number is: 117"));
    EXPECT_TRUE(loggedContaining("device: puck0 Firmware Revision Number is: 2.3"));
    // Each puck needs a serial connection of its own; a shared one would mix up their replies.
    EXPECT_NE(devices[0]->puckComs, devices[1]->puckComs);
}

TEST_F(Pucks, ReadingSetsThePatternAndFillsTheRecord)
{
    addPucks(1);
    connect();
    auto* status = read(0, PellixPuck_LEDPatterns_Spin_Blue);
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    // One reading is five commands: two SAP commands for the pattern, with the pattern number last
    // in the second (29 for spinning blue), then the three sensor queries.
    EXPECT_EQ(sims[0]->received(), commandBytes({"SAP 0 1 14\r", "SAP 0 5 29\r", "GRXYZ\r", "GRCCT\r", "GRL\r"}));
    PellixPuckUpdateStateInfo* r = status->stateInfo();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->sensor_GRXYZ_X, 10.5f);
    EXPECT_EQ(r->sensor_GRXYZ_Y, 20.25f);
    EXPECT_EQ(r->sensor_GRXYZ_Z, 30.0f);
    EXPECT_EQ(r->sensor_cct, 6504.5f);
    EXPECT_EQ(r->sensor_lightlevel, 123.25f);
    // Normalized x is X / (X + Y + Z), here 10.5 / 60.75, about 0.173. v' is 9Y / (X + 15Y + 3Z),
    // here 182.25 / 404.25, about 0.451.
    EXPECT_FLOAT_EQ(r->sensor_x_normalized, 10.5f / 60.75f);
    EXPECT_FLOAT_EQ(r->sensor_v_prime, 9 * 20.25f / (10.5f + 15 * 20.25f + 90.0f));

    // The default pattern is continuous green.
    PellixPuckCommand_Update plain;
    ASSERT_TRUE(QV_BOUNDED(devices[0]->addCommand(&plain)->runFull()));
    // The first reading took indexes 0 to 4, so index 5 is the second reading's first SAP command
    // and index 6 the one that carries the pattern.
    EXPECT_EQ(sims[0]->commands()[6], "SAP 0 5 18\r");
}

// The reply is the whole line sent for GRXYZ; the floats are the expected X, Y, Z, then normalized
// x, u' and v'.
struct ParseCase {
    const char* name;
    std::string reply;
    float x, y, z, xn, u, v;
};
// gtest finds this overload through the argument's type and prints the case name; without it a
// failing parameter appears as a dump of raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class PuckParsing : public Pucks, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(PuckParsing, XyzReplyGivesTheRecord)
{
    const ParseCase& c = GetParam();
    addPucks(1);
    connect();
    sims[0]->setReply("GRXYZ", c.reply);
    auto* status = read(0);
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    const PellixPuckUpdateStateInfo* r = status->stateInfo();
    EXPECT_EQ(r->sensor_GRXYZ_X, c.x);
    EXPECT_EQ(r->sensor_GRXYZ_Y, c.y);
    EXPECT_EQ(r->sensor_GRXYZ_Z, c.z);
    // The chromaticity values are quotients and may differ in the last bits, so they are compared
    // with a tolerance, whereas X, Y and Z must be exact.
    for (auto [got, want] : {std::pair{r->sensor_x_normalized, c.xn}, {r->sensor_u_prime, c.u}, {r->sensor_v_prime, c.v}})
        EXPECT_FLOAT_EQ(got, want);
    // Only the dark case expects an x of 0. There X + Y + Z is 0 and the division has no result,
    // so the warning must appear, and it must be absent for the other cases.
    EXPECT_EQ(loggedContaining("is not computable; left at 0"), c.xn == 0) << "warned only for darkness";
}

// The comma is skipped as a digit separator, so 1,234.5 reads as 1234.5 and the sum is 1236.5.
// Equal values of 1 give x = 1/3, and with the denominator 1 + 15 + 3 = 19, u' = 4/19 and v' =
// 9/19.
INSTANTIATE_TEST_SUITE_P(
    Replies, PuckParsing,
    ::testing::Values(ParseCase{"CommaInsideANumber", "GRXYZ 0 1,234.5 1 1", 1234.5f, 1, 1, 1234.5f / 1236.5f,
                                4 * 1234.5f / (1234.5f + 15 + 3), 9.0f / (1234.5f + 15 + 3)},
                      ParseCase{"EqualValues", "GRXYZ 0 1 1 1", 1, 1, 1, 1.0f / 3, 4.0f / 19, 9.0f / 19},
                      // Darkness is a reading: XYZ kept, chromaticity 0 with a warning, never NaN.
                      ParseCase{"DarkKeepsXyzAndLeavesChromaticityAtZero", "GRXYZ 0 0 0 0", 0, 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A case spoils one command of the reading, named by word, either through its timing or bytes
// (fault) or through a complete reply with bad content (reply). The message only has to occur
// somewhere in the exception text.
struct FaultCase {
    const char* name;
    const char* word;
    PtyFault fault;
    std::string reply; // "" keeps the simulator's
    const char* message;
    // What the next reading finds: Late: the whole late reply waits unread; Vanish: no port;
    // Pieces: pieces still arriving (no next reading).
    PtyMisbehaviour leftover = PtyMisbehaviour::None;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PuckFault : public Pucks, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PuckFault, EndsTheReadingFailedWithTheFamilysMessage)
{
    const FaultCase& c = GetParam();
    addPucks(1);
    connect();
    if (!c.reply.empty())
        sims[0]->setReply(c.word, c.reply);
    sims[0]->misbehave(c.word, c.fault);
    auto* status = read(0);
    // EXPECT_THROW could not look at the text, so the exception is caught by hand, and a run that
    // throws nothing is reported explicitly.
    try {
        QV_BOUNDED(status->runFull());
        ADD_FAILURE() << "the reading raised nothing";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_TRUE(status->isFinished());
    EXPECT_FALSE(status->isSuccessful());
    // The next reading on the same puck starts clean: a late reply left behind is dropped.
    if (c.leftover == PtyMisbehaviour::Late) {
        // The reading gives up after 300 ms but the reply comes at 1500 ms. Starting the next
        // reading before it has arrived would not show that stale bytes are dropped.
        ASSERT_TRUE(sims[0]->waitForUnreadReply(qvtest::kDeadline));
    }
    if (c.leftover == PtyMisbehaviour::None || c.leftover == PtyMisbehaviour::Late) {
        // Replaces any bad reply with a good one for the same word. GRXYZ needs its usual numbers
        // because X is checked below; for the other words a few numeric tokens are enough, and X
        // then comes from the simulator's own GRXYZ reply.
        sims[0]->setReply(c.word, c.word + std::string(c.word == std::string("GRXYZ") ? " 0 10.5 20.25 30.0" : " 1 2 3 4"));
        auto* next = read(0);
        ASSERT_TRUE(QV_BOUNDED(next->runFull()));
        EXPECT_EQ(next->stateInfo()->sensor_GRXYZ_X, 10.5f);
    }
}

PtyFault fault(PtyMisbehaviour kind, std::chrono::milliseconds delay = 0ms, Bytes garbage = {})
{
    PtyFault f;
    f.kind = kind;
    f.delay = delay;
    f.garbage = std::move(garbage);
    return f;
}

PtyFault pieces(std::chrono::milliseconds apart, size_t size)
{
    PtyFault f = fault(PtyMisbehaviour::Pieces, apart);
    f.pieceSize = size;
    return f;
}

// The limits come from SetUp: 300 ms to the first byte, 100 ms between bytes. Pieces of 4 bytes
// 400 ms apart therefore break off after 'GRXY'. Twenty garbage bytes stay under the 256-byte
// limit and end by the gap, while 400 exceed it. Tokens count from 0 with the command word, so
// 'GRXYZ 0 1 2' has tokens 0 to 3 and lacks token 4, which is Z. 1e39 fits a double but not a
// float, so the finite check has to cover the narrowed value.
INSTANTIATE_TEST_SUITE_P(
    Faults, PuckFault,
    ::testing::Values(
        FaultCase{"Silence", "GRXYZ", fault(PtyMisbehaviour::Silence), "", "Pellix puck command GRXYZ: no reply within 300 ms"},
        FaultCase{"LateBeyondTheFirstByteWait", "GRCCT", fault(PtyMisbehaviour::Late, 1500ms), "",
                  "Pellix puck command GRCCT: no reply within 300 ms", PtyMisbehaviour::Late},
        FaultCase{"GarbageWithoutAnEnd", "GRL", fault(PtyMisbehaviour::Garbage, 0ms, Bytes(20, 0xA5)), "",
                  "Pellix puck command GRL: reply stopped after"},
        FaultCase{"EndlessGarbage", "GRL", fault(PtyMisbehaviour::Garbage, 0ms, Bytes(400, 'x')), "",
                  "reply longer than 256 bytes"},
        FaultCase{"PiecesTooFarApart", "GRXYZ", pieces(400ms, 4), "", "Pellix puck command GRXYZ: reply stopped after 'GRXY'", PtyMisbehaviour::Pieces},
        FaultCase{"ShortReply", "GRXYZ", {}, "GRXYZ 0 1 2", "reply 'GRXYZ 0 1 2' has 4 tokens, token 4 is needed"},
        FaultCase{"NotANumber", "GRCCT", {}, "GRCCT warm",
                  "Pellix puck command GRCCT: token 1 of reply 'GRCCT warm' is not a number"},
        // A number only when the token parses whole.
        FaultCase{"NotWhollyANumber", "GRL", {}, "GRL 56zz00", "token 1 of reply 'GRL 56zz00' is not a number"},
        FaultCase{"TrailingText", "GRXYZ", {}, "GRXYZ 0 2x 3 4", "token 2 of reply 'GRXYZ 0 2x 3 4' is not a number"},
        FaultCase{"OutOfRange", "GRL", {}, "GRL 1e999", "token 1 of reply 'GRL 1e999' is not a finite number"},
        FaultCase{"BeyondSinglePrecision", "GRXYZ", {}, "GRXYZ 0 1e39 1 1", "is not a finite number"},
        FaultCase{"NotANumberSpelledOut", "GRCCT", {}, "GRCCT nan", "token 1 of reply 'GRCCT nan' is not a finite number"},
        FaultCase{"Infinite", "GRL", {}, "GRL -inf", "token 1 of reply 'GRL -inf' is not a finite number"},
        // A reply to another request never answers this one.
        FaultCase{"ReplyToAnotherCommand", "GRCCT", {}, "GRL 42.5",
                  "Pellix puck command GRCCT: reply 'GRL 42.5' answers another command"},
        FaultCase{"SilentPatternAcknowledgement", "SAP", fault(PtyMisbehaviour::Silence), "",
                  "Pellix puck command SAP 0 1 14: no reply within 300 ms"},
        FaultCase{"Vanish", "GRXYZ", fault(PtyMisbehaviour::Vanish), "", "Pellix puck command GRXYZ", PtyMisbehaviour::Vanish}),
    [](const auto& info) { return std::string(info.param.name); });

struct SlowCase {
    const char* name;
    PtyFault fault;
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class PuckSlowButFine : public Pucks, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(PuckSlowButFine, ReadingSucceeds)
{
    addPucks(1);
    connect();
    sims[0]->misbehave("GRXYZ", GetParam().fault);
    auto* status = read(0);
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_EQ(status->stateInfo()->sensor_GRXYZ_Z, 30.0f);
}

// Both delays stay within the limits: 60 ms is under the 300 ms first-byte wait, and pauses of 8
// ms are under the 100 ms gap.
INSTANTIATE_TEST_SUITE_P(Timing, PuckSlowButFine,
                         ::testing::Values(SlowCase{"FirstByteAfterManyMilliseconds", fault(PtyMisbehaviour::Late, 60ms)},
                                           SlowCase{"BytesSeveralMillisecondsApart", pieces(8ms, 3)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pucks, VanishedPortDisconnectsTheController)
{
    addPucks(1);
    connect();
    sims[0]->misbehave("GRXYZ", fault(PtyMisbehaviour::Vanish));
    EXPECT_THROW(QV_BOUNDED(read(0)->runFull()), std::runtime_error);
    // The failed reading and the disconnection are separate events, so the connection state is
    // polled rather than checked right after the throw.
    QV_WAIT_UNTIL(!controller.isConnected());
}

TEST_F(Pucks, WatchdogWatchesEveryPucksPort)
{
    addPucks(2);
    connect();
    std::this_thread::sleep_for(300ms); // the watchdog has looked at least once: both are there
    EXPECT_TRUE(controller.isConnected());
    // The second puck vanishes, not the first, since a watchdog that looked only at the first port
    // would miss it. No reading is running, so nothing but the watchdog can notice.
    sims[1]->vanish();
    QV_WAIT_UNTIL(!controller.isConnected());
}

TEST_F(Pucks, InitFailureLeavesNoPortOpenAndNamesTheCommand)
{
    addPucks(2);
    // GFV is the third start-up command of the second puck, so the failure comes when the first
    // puck is already open and set up and has to be undone.
    sims[1]->misbehave("GFV", fault(PtyMisbehaviour::Silence));
    try {
        QV_BOUNDED(system.initializeDevices());
        ADD_FAILURE() << "init raised nothing";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Pellix puck command GFV: no reply"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(controller.isConnected());
    // The first puck's port was closed again: opening it anew succeeds.
    SerialComHandler probe;
    EXPECT_TRUE(probe.setupSerial(defaultLogger(), sims[0]->devicePath(), 115200));
}

TEST_F(Pucks, PatternOutsideTheListIsRefusedBeforeAnythingIsWritten)
{
    addPucks(1);
    connect();
    auto* status = read(0, static_cast<PellixPuck_LEDPatterns>(99));
    EXPECT_THROW(QV_BOUNDED(status->runFull()), std::runtime_error);
    EXPECT_TRUE(status->isFinished());
    EXPECT_TRUE(loggedContaining("ledPattern 99 is not an LED pattern (16-31)"));
    ASSERT_TRUE(QV_BOUNDED(read(0)->runFull()));
    // The record was cleared by connect, so the first command in it belongs to the valid second
    // reading. Had the refused one written anything, that would stand here instead.
    EXPECT_EQ(sims[0]->commands().front(), "SAP 0 1 14\r");
}

struct RateCase {
    const char* name;
    float rate;
    std::string sent;  // the command that goes out, or "" when init refuses the rate
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class PuckUpdateRate : public Pucks, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PuckUpdateRate, IsCheckedBeforeItIsSent)
{
    const RateCase& c = GetParam();
    addPucks(1);
    devices[0]->updateRateMS = c.rate;
    // Refusal has to come before the first command, not just before SSR, hence the check below
    // that the puck received nothing at all.
    if (c.sent.empty()) {
        try {
            QV_BOUNDED(system.initializeDevices());
            ADD_FAILURE() << "init raised nothing";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("device: puck0 updateRateMS"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("is outside 1 to 65535 ms"), std::string::npos) << error.what();
        }
        EXPECT_FALSE(controller.isConnected());
        EXPECT_TRUE(sims[0]->received().empty()) << "nothing reached the puck";
        return;
    }
    QV_BOUNDED(system.initializeDevices());
    ASSERT_TRUE(controller.isConnected());
    ASSERT_TRUE(sims[0]->waitForCommands(4, qvtest::kDeadline));
    EXPECT_EQ(sims[0]->received(), commandBytes({"GSN\r", "GFB\r", "GFV\r", c.sent}));
}

// The check applies to the rate before its fraction is dropped or in a way that agrees with it:
// 65535.9 is accepted and sent as 65535, while 0.5 would become 0 and is refused. NaN compares
// false with both bounds, so a test for "too small or too large" alone would let it pass.
INSTANTIATE_TEST_SUITE_P(
    Rates, PuckUpdateRate,
    ::testing::Values(RateCase{"NotANumber", std::numeric_limits<float>::quiet_NaN(), ""},
                      RateCase{"Infinite", std::numeric_limits<float>::infinity(), ""},
                      RateCase{"BeyondTheCommand", 1e10f, ""},
                      RateCase{"Negative", -20.0f, ""},
                      RateCase{"BelowOneMillisecond", 0.5f, ""},
                      RateCase{"Fastest", 1.0f, "SSR 1"},
                      RateCase{"Slowest", 65535.9f, "SSR 65535"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stands outside the Pucks fixture, whose SetUp would store 300 and 100 in place of the defaults
// examined here.
TEST(PuckSettings, DefaultTimingIsStoredInTheSettingsFile)
{
    auto runtime = ControlSingleton::GetInstance();
    PellixPuckSimulator sim;
    ControlSystem system;
    PellixPuckController controller;
    PellixPuckDeviceInfo puck;
    puck.port = sim.devicePath();
    controller.addDeviceInfo(&puck);
    system.addDeviceController(&controller);
    setSerialPortLister([&] { return std::vector<std::string>{sim.devicePath()}; });
    QV_BOUNDED(system.initializeDevices());
    // The connection holds microseconds while the settings file holds milliseconds, so 1000 in the
    // file corresponds to 1000000 here, and 100 to 100000.
    EXPECT_EQ(puck.puckComs->firstByteTimeout_US, 1000000u);
    EXPECT_EQ(puck.puckComs->byteGapTimeout_US, 100000u);
    std::ifstream file(runtime->getSettingsFilePath());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("\"PELLIX_PUCK_FIRST_BYTE_TIMEOUT_MS\" : 1000"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\"PELLIX_PUCK_BYTE_GAP_MS\" : 100"), std::string::npos) << text.str();
    // The system, controller and lister all refer to locals of this test, so the system is shut
    // down and the lister removed before those go out of scope.
    QV_BOUNDED(system.unInitialize());
    setSerialPortLister(nullptr);
}

} // namespace
