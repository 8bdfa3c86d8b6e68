// LED light boxes and panels against a sink on a pseudo-terminal that records every line and
// packet as it arrived, and as a simulated controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
#include "support/LogSearch.h"
#include "support/BoundedWait.h"
#include "support/LedLightBoxSink.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::loggedContaining;
using qvtest::Bytes;
using qvtest::LedLightBoxSink;

namespace {

// Sends lighting settings through the LED light box driver and compares what arrives at a
// recording sink with the exact bytes expected. LightBoxBench joins sink, system and controller; a
// test connects its device models, queues packages as one-shot or continuous commands and then
// reads the sink's frames. Two value-parameterised suites cover the line layout of the models and
// their treatment of values out of range, while single tests cover running updates, two devices
// sharing a port and a port that disappears. SimulatedLightBox repeats the basics with no port at
// all.
std::string line(const std::string& values)
{
    // The fixed tail starts with "nnn" and no colon, so it completes the field that values leaves
    // open: "1000:1000:H" gives a last field of "Hnnn", while a panel's "0050:1000:" gives plain
    // "nnn".
    return std::string("$QDN_CMD:") + ledLightBoxDeviceToken + ":" + values + "nnn:nnnn:nnnn:nnnn:nnnn:#\r\n";
}

// The text lines end with a zero byte on the wire, which the string's own range does not include,
// so it is appended by hand. The flickering packet has none and is compared without this helper.
Bytes withZero(const std::string& text)
{
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// A controller with one device on a sink's port, its watchdog listing the sink's folder.
class LightBoxBench : public ::testing::Test {
protected:
    // The lister has to be in place before connect() initialises the system, as the watchdog would
    // otherwise look for the sink's port in the machine's real list. The folder is captured by
    // value.
    void SetUp() override
    {
        ControlSingleton::GetInstance();
        const std::string folder = sink.linkFolder();
        setSerialPortLister([folder] { return qvtest::listFolder(folder); });
        controller.port = sink.devicePath();
    }
    void TearDown() override
    {
        // The system goes down first; resetting the lister earlier would let a watchdog that is
        // still running miss the port.
        QV_BOUNDED(system.unInitialize());
        setSerialPortLister(nullptr);
    }
    // Call it once per test, with all devices together, since it also registers the controller and
    // initialises the system. The pointers stay owned by the caller.
    void connect(std::vector<LedLightBoxDeviceInfo*> devices)
    {
        for (auto* device : devices)
            controller.addDeviceInfo(device);
        system.addDeviceController(&controller);
        system.initializeDevices();
        ASSERT_TRUE(controller.isConnected());
    }
    // The watchdog keeps finding the port, so a lost port is noticed by the driver's own writes.
    void keepListingThePort()
    {
        // The path is copied now, so the lister goes on reporting it after the link is gone. Call
        // this before sink.vanish(), or the watchdog may be the first to notice the loss.
        const std::string path = sink.devicePath();
        setSerialPortLister([path] { return std::vector<std::string>{path}; });
    }
    // Runs a one-shot setting; the sink then holds its frame.
    void setOnce(LedLightBoxDeviceInfo& device, LedLightBoxCommand_Lighting& package)
    {
        package.continuous = false;
        // The setting is addressed by device id through the system; other tests use the device's
        // own addCommand(). runFull() returns once the command is over, so the package only has to
        // live through this call.
        CommandStatus* status = system.addDeviceCommandDevId(device.apiDeviceId, &package);
        ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    }

    // Declared first, the sink is destroyed last and outlasts the controller that writes to it.
    LedLightBoxSink sink{"tty.usbserial-LEDBOX"};
    ControlSystem system;
    LedLightBoxController controller;
};

struct LineCase {
    const char* name;
    // A factory instead of a device, so that each test run gets a fresh model and no state is
    // carried between cases.
    std::function<std::unique_ptr<LedLightBoxDeviceInfo>()> model;
    // Selects the package class independently of the model, which allows the case of a panel
    // package sent to a box.
    bool panelPackage;
    float dimmer;
    float colour;
    bool high;
    std::string values; // the line's fields after the token
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Turns a model type into the factory a table row stores; the result is converted to a pointer to
// the common base class.
template <typename Model> std::function<std::unique_ptr<LedLightBoxDeviceInfo>()> make()
{
    return [] { return std::make_unique<Model>(); };
}

class LightBoxLine : public LightBoxBench, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LightBoxLine, ReachesTheBoxByteForByte)
{
    const LineCase& c = GetParam();
    auto device = c.model();
    connect({device.get()});
    std::unique_ptr<LedLightBoxCommand_Lighting> package =
        c.panelPackage ? std::make_unique<LedLightPanelCommand_SetLighting>() : std::make_unique<LedLightBoxCommand_Lighting>();
    package->dimmerIntensityPercent = c.dimmer;
    package->colorTemperaturePerc = c.colour;
    package->highLowSetting = c.high;
    setOnce(*device, *package);
    ASSERT_TRUE(sink.waitForFrames(1, qvtest::kDeadline));
    // Comparing the whole list also proves that a one-shot setting is written exactly once.
    EXPECT_EQ(sink.frames(), std::vector<Bytes>{withZero(line(c.values))});
    EXPECT_TRUE(sink.malformed().empty());
}

using HighSingle = LedLightBoxDevice_High_LUX_LED_Box_Single_Info;
using HighMixed = LedLightBoxDevice_High_LUX_LED_Box_Mixed_Info;
using StdSingle = LedLightBoxDevice_Standard_LED_Box_Single_Info;
using StdMixed = LedLightBoxDevice_Standard_LED_Box_Mixed_Info;
using Panel = LedLightPanel_Single_Info;

INSTANTIATE_TEST_SUITE_P(
    Models, LightBoxLine,
    ::testing::Values(
        LineCase{"HighLuxMixedQuarterHalfHigh", make<HighMixed>(), false, 0.25f, 0.5f, true, "0050:2000:H"},
        LineCase{"HighLuxFullLowPower", make<HighSingle>(), false, 1.0f, 0.0f, false, "4000:4000:L"},
        LineCase{"HighLuxFullHighPower", make<HighSingle>(), false, 1.0f, 0.0f, true, "8000:8000:H"},
        // A model without a high-power mode always gets H and its one maximum.
        LineCase{"StandardSingleHalf", make<StdSingle>(), false, 0.5f, 0.3f, false, "1000:1000:H"},
        LineCase{"StandardMixedFullColour", make<StdMixed>(), false, 0.125f, 1.0f, false, "0099:0250:H"},
        LineCase{"StandardMixedZero", make<StdMixed>(), false, 0.0f, 0.0f, true, "0000:0000:H"},
        // A panel has no power letter and always carries the colour value.
        LineCase{"PanelFullHalfColour", make<Panel>(), true, 1.0f, 0.5f, true, "0050:1000:"},
        // The panel package on a box gives the box layout.
        LineCase{"PanelPackageOnABox", make<StdSingle>(), true, 1.0f, 0.5f, false, "2000:2000:H"}),
    [](const auto& info) { return std::string(info.param.name); });

// Declared ahead because the next test needs it, while the definition stands with the range tests.
Bytes flickeringPacket();

TEST_F(LightBoxBench, FlickeringBoxGetsItsPacketWithoutAZeroByteAndSaysTheLevelIsNotApplied)
{
    LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info box;
    box.alias = "flicker";
    connect({&box});
    LedLightBoxCommand_Lighting package;
    package.dimmerIntensityPercent = 0.5f;
    setOnce(box, package);
    ASSERT_TRUE(sink.waitForFrames(1, qvtest::kDeadline));
    EXPECT_EQ(sink.frames(), std::vector<Bytes>{flickeringPacket()});
    EXPECT_TRUE(sink.malformed().empty()) << "no zero byte follows the packet";
    // The packet is the same one the range test expects and takes no level as input. The driver
    // logs the level it leaves out instead: 0.5 of 8000 is 4000.
    EXPECT_TRUE(loggedContaining("flicker: dimmer level 4000 of 8000 not applied"));
}

// One model with one set of values, once and continuously: the bytes the box sees, or the error
// its caller gets with nothing written.
struct RangeCase {
    const char* name;
    std::function<std::unique_ptr<LedLightBoxDeviceInfo>()> model;
    float dimmer;
    float colour;
    bool high;
    // Left empty when error is set, and the other way round; the test decides by error which of
    // the two outcomes to expect.
    std::string values; // the line's fields after the token; "packet" for the flickering packet
    std::string error;  // the caller's error when the values are refused
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class LightBoxRange : public LightBoxBench, public ::testing::WithParamInterface<RangeCase> {};

// 22 bytes in all: one raw byte, three characters, four groups of four characters and two raw
// bytes. The digits and letters are character codes, not numbers.
Bytes flickeringPacket()
{
    Bytes packet{0x02, '0', '1', '1'};
    for (int i = 0; i < 4; ++i)
        packet.insert(packet.end(), {'1', 'F', '4', '0'});
    packet.insert(packet.end(), {0xC2, 0x03});
    return packet;
}

TEST_P(LightBoxRange, ClampsWhatTheModelClampsAndRaisesWhatItRefuses)
{
    const RangeCase& c = GetParam();
    auto device = c.model();
    connect({device.get()});
    const Bytes expected = c.values == "packet" ? flickeringPacket() : withZero(line(c.values));
    // Keeps the packages of both passes alive until the test ends, because commands are given only
    // a pointer to them.
    std::vector<std::unique_ptr<LedLightBoxCommand_Lighting>> packages;
    for (bool continuous : {false, true}) {
        SCOPED_TRACE(continuous ? "continuous" : "one-shot");
        // Each mode starts with an empty record, so frames of the one-shot pass cannot satisfy the
        // wait of the continuous one.
        sink.clear();
        packages.push_back(std::make_unique<LedLightBoxCommand_Lighting>());
        LedLightBoxCommand_Lighting& package = *packages.back();
        package.dimmerIntensityPercent = c.dimmer;
        package.colorTemperaturePerc = c.colour;
        package.highLowSetting = c.high;
        package.continuous = continuous;
        CommandStatus* status = system.addDeviceCommandDevId(device->apiDeviceId, &package);
        if (!c.error.empty()) {
            std::string raised;
            try {
                // In both modes the refusal is raised by the call that starts the command, so even
                // a continuous caller learns of it at once.
                QV_BOUNDED(continuous ? status->runASync() : status->runFull());
            } catch (const std::runtime_error& error) {
                raised = error.what();
            }
            // If nothing was raised the text is empty, the search finds nothing and the check
            // fails.
            EXPECT_NE(raised.find(c.error), std::string::npos) << raised;
            EXPECT_TRUE(status->isFinished());
            EXPECT_FALSE(status->isSuccessful());
            continue;
        }
        ASSERT_TRUE(QV_BOUNDED(continuous ? status->runASync() : status->runFull()));
        ASSERT_TRUE(sink.waitForFrames(1, qvtest::kDeadline));
        if (continuous) {
            // The command is ended before the frames are read, so the list no longer grows. A
            // continuous setting may have written many frames, hence the comparison of each one
            // with the same expected bytes.
            status->stop();
            QV_BOUNDED(status->waitFinished());
        }
        for (const Bytes& frame : sink.frames())
            EXPECT_EQ(frame, expected) << qvtest::lineText(frame);
    }
    if (c.error.empty())
        return;
    // Nothing of a refused setting was written: a good one afterwards is the only frame.
    sink.clear();
    LedLightBoxCommand_Lighting good;
    good.dimmerIntensityPercent = 0.5f;
    setOnce(*device, good);
    ASSERT_TRUE(sink.waitForFrames(1, qvtest::kDeadline));
    // Bytes of a refused setting that were still on their way would arrive ahead of the good frame
    // and raise the count above one.
    EXPECT_EQ(sink.frames().size(), 1u);
}

// NaN compares false with every limit, so clamping alone could let it through. Infinity is refused
// as well, whereas a huge finite value such as 1e30 is clamped to full scale.
const float nan_ = std::numeric_limits<float>::quiet_NaN();
const float inf_ = std::numeric_limits<float>::infinity();
using Flickering = LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info;

// Clamping is to 0..1 before scaling: dimmer -0.25 gives 0000, and 3.0 on a High LUX box set to
// low gives its low maximum of 4000. Colour is clamped separately, so -0.5 with dimmer 0.25 of
// 2000 gives 0000:0500. On a panel 1.5 for both gives 0099:1000.
INSTANTIATE_TEST_SUITE_P(
    Models, LightBoxRange,
    ::testing::Values(
        RangeCase{"StandardSingleBelow", make<StdSingle>(), -0.25f, 0.0f, false, "0000:0000:H", ""},
        RangeCase{"StandardSingleInside", make<StdSingle>(), 0.5f, 0.0f, false, "1000:1000:H", ""},
        // A sweep that ends a rounding step past full scale.
        RangeCase{"StandardSingleJustAbove", make<StdSingle>(), 1.0000001f, 0.0f, false, "2000:2000:H", ""},
        RangeCase{"StandardSingleNaN", make<StdSingle>(), nan_, 0.0f, false, "", "dimmerIntensityPercent is not finite"},
        RangeCase{"StandardMixedBelow", make<StdMixed>(), 0.25f, -0.5f, false, "0000:0500:H", ""},
        RangeCase{"StandardMixedFarAbove", make<StdMixed>(), 1e30f, 1.5f, false, "0099:2000:H", ""},
        RangeCase{"StandardMixedInfinite", make<StdMixed>(), 0.5f, inf_, false, "", "colorTemperaturePerc is not finite"},
        RangeCase{"HighLuxSingleBelowLow", make<HighSingle>(), -1.0f, 0.0f, false, "0000:0000:L", ""},
        RangeCase{"HighLuxSingleAboveHigh", make<HighSingle>(), 1.2f, 0.0f, true, "8000:8000:H", ""},
        RangeCase{"HighLuxMixedInside", make<HighMixed>(), 0.25f, 0.5f, true, "0050:2000:H", ""},
        RangeCase{"HighLuxMixedAboveLow", make<HighMixed>(), 3.0f, 7.0f, false, "0099:4000:L", ""},
        RangeCase{"HighLuxMixedNegativeInfinity", make<HighMixed>(), -inf_, 0.5f, false, "", "dimmerIntensityPercent is not finite"},
        RangeCase{"PanelBelow", make<Panel>(), -0.1f, -0.1f, false, "0000:0000:", ""},
        RangeCase{"PanelAbove", make<Panel>(), 1.5f, 1.5f, false, "0099:1000:", ""},
        RangeCase{"PanelNaNColour", make<Panel>(), 0.5f, nan_, false, "", "colorTemperaturePerc is not finite"},
        RangeCase{"FlickeringInside", make<Flickering>(), 0.5f, 0.0f, false, "packet", ""},
        // The flickering box refuses a dimmer outside 0..1, with the value in six decimals.
        RangeCase{"FlickeringBelow", make<Flickering>(), -0.1f, 0.0f, false, "",
                  "Dimming intensity percent out of range (0-1): -0.100000"},
        RangeCase{"FlickeringAbove", make<Flickering>(), 1.2f, 0.0f, false, "",
                  "Dimming intensity percent out of range (0-1): 1.200000"},
        RangeCase{"FlickeringNaN", make<Flickering>(), nan_, 0.0f, false, "", "dimmerIntensityPercent is not finite"}),
    [](const auto& info) { return std::string(info.param.name); });

// The range test looks for a part of the message only; this one requires the text to be complete,
// with no prefix or suffix added on its way to the caller.
TEST_F(LightBoxBench, FlickeringBoxErrorTextIsTheWholeError)
{
    Flickering box;
    connect({&box});
    LedLightBoxCommand_Lighting bad;
    bad.dimmerIntensityPercent = 1.5f;
    try {
        QV_BOUNDED(box.addCommand(&bad)->runFull());
        // Reached only when runFull() returns instead of throwing.
        ADD_FAILURE() << "not raised";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Dimming intensity percent out of range (0-1): 1.500000");
    }
    // The handler refuses it too when called directly, before writing.
    LedLightBoxComHandler& coms = *static_cast<LedLightBoxControllerBase&>(controller).lightBoxComs;
    EXPECT_THROW(coms.SendLightingCommand(&box, &bad), std::runtime_error);
    // Covers both refusals above, the one through the command and the one from the handler itself.
    EXPECT_TRUE(sink.frames().empty());
}

TEST_F(LightBoxBench, ContinuousSettingFollowsTheUpdatePackageAndKeepsBadUpdatesOut)
{
    StdSingle box;
    connect({&box});
    // With no pause between lines, the frames the test waits for come quickly.
    controller.continuousLinePeriod_MS = 0;
    LedLightBoxCommand_Lighting package;
    package.continuous = true;
    package.dimmerIntensityPercent = 0.25f;
    CommandStatus* status = box.addCommand(&package);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    ASSERT_TRUE(sink.waitForFrames(3, qvtest::kDeadline));

    // Hands one update to the running command: fill the prepared package, mark it ready, then wait
    // until the command has taken it. Without that wait the next update could replace this one
    // before it was looked at.
    auto update = [&](float dimmer) {
        auto* next = dynamic_cast<LedLightBoxCommand_Lighting*>(package.prepareUpdatePackage());
        ASSERT_NE(next, nullptr);
        next->dimmerIntensityPercent = dimmer;
        package.markUpdatePackageReady();
        QV_WAIT_UNTIL(!package.isUpdatePackageReady());
    };
    auto seen = [&](const Bytes& frame) {
        // The frames are fetched once into a local, so that the search result and end() belong to
        // the same list.
        const auto frames = sink.frames();
        return std::find(frames.begin(), frames.end(), frame) != frames.end();
    };
    update(std::numeric_limits<float>::quiet_NaN()); // not applied: the running values stay
    update(2.0f);                                     // clamped to full scale
    const Bytes clamped = withZero(line("2000:2000:H"));
    // Being taken does not yet mean being written. The test waits for the clamped line itself, as
    // the next update could otherwise supersede it before it reached the sink. The refused update
    // has no line of its own to wait for.
    QV_WAIT_UNTIL(seen(clamped));
    update(0.75f);
    const Bytes after = withZero(line("1500:1500:H"));
    QV_WAIT_UNTIL(seen(after));
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
    EXPECT_TRUE(loggedContaining("dimmerIntensityPercent is not finite"));

    // The starting level is 0.25 of 2000 = 500. Only the three valid levels may appear, so a line
    // built from the refused value would be caught here as a fourth kind.
    const Bytes before = withZero(line("0500:0500:H"));
    for (const Bytes& frame : sink.frames())
        EXPECT_TRUE(frame == before || frame == clamped || frame == after) << qvtest::lineText(frame);
    EXPECT_TRUE(sink.malformed().empty());
}

// Both commands write to the same port at the same time, and a line has to go out whole, zero byte
// included, before the other writer gets its turn. The two devices are of different models so that
// their lines can be told apart.
TEST_F(LightBoxBench, TwoContinuousDevicesOnOnePortNeverInterleave)
{
    StdSingle first;
    Panel second;
    connect({&first, &second});
    controller.continuousLinePeriod_MS = 0;
    LedLightBoxCommand_Lighting a;
    a.continuous = true;
    a.dimmerIntensityPercent = 1.0f;
    LedLightPanelCommand_SetLighting b;
    b.continuous = true;
    b.dimmerIntensityPercent = 0.5f;
    b.colorTemperaturePerc = 0.5f;
    CommandStatus* sa = first.addCommand(&a);
    CommandStatus* sb = second.addCommand(&b);
    const Bytes lineA = withZero(line("2000:2000:H")), lineB = withZero(line("0050:0500:"));
    size_t fromA = 0, fromB = 0, others = 0;
    // Recounts from zero on each call, because the sink's list only grows during this test. A
    // frame equal to neither line goes into others, which is where two lines mixed into one would
    // show if the sink still took them for a frame.
    auto count = [&] {
        fromA = fromB = others = 0;
        for (const Bytes& frame : sink.frames()) {
            fromA += frame == lineA;
            fromB += frame == lineB;
            others += frame != lineA && frame != lineB;
        }
    };
    ASSERT_TRUE(QV_BOUNDED(sa->runASync()));
    ASSERT_TRUE(QV_BOUNDED(sb->runASync()));
    // Both writers overlap for a while, however the machine schedules them.
    QV_WAIT_UNTIL((count(), fromA >= 300 && fromB >= 300));
    sa->stop();
    sb->stop();
    QV_BOUNDED(sa->waitFinished());
    QV_BOUNDED(sb->waitFinished());

    EXPECT_EQ(sink.malformed(), std::vector<std::string>{});
    // Counted once more after both commands have ended, to include the frames written since the
    // wait was satisfied.
    count();
    EXPECT_EQ(others, 0u);
}

TEST_F(LightBoxBench, VanishedPortFailsAOneShotSettingAndDisconnects)
{
    StdSingle box;
    box.alias = "box";
    connect({&box});
    // Has to precede vanish(), so that it is the refused write that is tested and not the
    // watchdog's search for the port.
    keepListingThePort();
    sink.vanish();
    // The kernel may still take a write or two while the pty hangs up; the first one refused
    // fails its command with the family's message.
    std::vector<std::unique_ptr<LedLightBoxCommand_Lighting>> packages;
    std::string error;
    CommandStatus* status = nullptr;
    ASSERT_TRUE(qvtest::waitUntil([&] {
        // A new package for each attempt, kept in the vector because the earlier commands were
        // given pointers to theirs. The loop ends at the first attempt that raises an error, so
        // status afterwards belongs to the failed command.
        packages.push_back(std::make_unique<LedLightBoxCommand_Lighting>());
        status = box.addCommand(packages.back().get());
        try {
            QV_BOUNDED(status->runFull());
        } catch (const std::runtime_error& raised) {
            error = raised.what();
        }
        return !error.empty();
    }));
    EXPECT_NE(error.find("box: lighting setting not written"), std::string::npos) << error;
    EXPECT_TRUE(status->isFinished());
    EXPECT_FALSE(status->isSuccessful());
    // The disconnect may come a little after the command's error, so it is waited for and not
    // checked at once.
    QV_WAIT_UNTIL(!controller.isConnected());
}

TEST_F(LightBoxBench, VanishedPortEndsAContinuousSettingFailedAndDisconnects)
{
    StdSingle box;
    connect({&box});
    LedLightBoxCommand_Lighting package;
    package.continuous = true;
    CommandStatus* status = box.addCommand(&package);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // One frame has to arrive first, to make sure that the port is lost under a command that is
    // already running.
    ASSERT_TRUE(sink.waitForFrames(1, qvtest::kDeadline));
    keepListingThePort();
    sink.vanish();
    // Unlike the one-shot case, the failure comes after runASync() has returned, so the caller
    // finds it in the status and not as an exception.
    QV_BOUNDED(status->waitFinished());
    EXPECT_FALSE(status->isSuccessful());
    QV_WAIT_UNTIL(!controller.isConnected());
}

class SimulatedLightBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The path does not exist, so a driver that tried to open it would fail to initialise.
        // Simulation has to be switched on before initializeDevices() for that reason.
        controller.port = "/nonexistent/tty.ledbox";
        controller.setSimulated(true);
        controller.addDeviceInfo(&box);
        system.addDeviceController(&controller);
        system.initializeDevices();
    }
    void TearDown() override { QV_BOUNDED(system.unInitialize()); }

    ControlSystem system;
    LedLightBoxController controller;
    HighMixed box;
};

TEST_F(SimulatedLightBox, OpensNothingAndRunsSettings)
{
    ASSERT_TRUE(controller.isConnected());
    // There is no communication handler in simulation, so code that uses it has to expect a null
    // pointer.
    EXPECT_EQ(controller.lightBoxComs, nullptr);
    LedLightBoxCommand_Lighting once;
    once.dimmerIntensityPercent = 0.5f;
    EXPECT_TRUE(QV_BOUNDED(box.addCommand(&once)->runFull()));

    LedLightBoxCommand_Lighting running;
    running.continuous = true;
    CommandStatus* status = box.addCommand(&running);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // Waits until the running command reports itself ready, so that stop() meets it at work and
    // not before its start.
    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    // Stopping cuts the simulated second-long pass short.
    const auto start = std::chrono::steady_clock::now();
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
    // The limit lies below the second a full pass takes, so waiting for the pass to end would
    // fail. It is scaled for slower runs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(900ms));
}

TEST(LightBoxModels, NamesAndRanges)
{
    // Expected values next to a pointer to the model they describe; the models are locals that
    // outlive the rows.
    struct Row {
        std::string className, friendly;
        int high, low;
        bool highLow, mixed, panel;
        LedLightBoxDeviceInfo* device;
    };
    StdSingle s;
    StdMixed sm;
    HighSingle h;
    HighMixed hm;
    LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info f;
    Panel p;
    // Models without a high/low mode carry the same maximum twice, so either setting gives the
    // same level. The panel is not marked as mixed although its line carries a colour value, so
    // isPanel has to be tested separately. The flickering box's 1000 is not the 8000 that its log
    // message counts against.
    const std::vector<Row> rows{
        {"LedLightBoxDevice_Standard_LED_Box_Single_Info", StdSingle::friendlyName(), 2000, 2000, false, false, false, &s},
        {"LedLightBoxDevice_Standard_LED_Box_Mixed_Info", StdMixed::friendlyName(), 2000, 2000, false, true, false, &sm},
        {"LedLightBoxDevice_High_LUX_LED_Box_Single_Info", HighSingle::friendlyName(), 8000, 4000, true, false, false, &h},
        {"LedLightBoxDevice_High_LUX_LED_Box_Mixed_Info", HighMixed::friendlyName(), 8000, 4000, true, true, false, &hm},
        {"LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info",
         LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info::friendlyName(), 1000, 1000, false, false, false, &f},
        {"LedLightPanel_Single_Info", Panel::friendlyName(), 1000, 1000, false, false, true, &p},
    };
    EXPECT_EQ(HighMixed::friendlyName(), "LED Box High LUX Mixed (KMT-H-440Z)");
    EXPECT_EQ(Panel::friendlyName(), "LED Light Panel Single (RZP-1, RZP-2, RZP-3, RZP-4, RZP-5, RZP-6, RZP-7)");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.className);
        EXPECT_EQ(r.device->className(), r.className);
        EXPECT_EQ(r.device->maxDimmerIntegerHigh, r.high);
        EXPECT_EQ(r.device->maxDimmerIntegerLow, r.low);
        EXPECT_EQ(r.device->highLowCapable, r.highLow);
        EXPECT_EQ(r.device->mixedCapable, r.mixed);
        EXPECT_EQ(r.device->isPanel, r.panel);
    }
}

TEST(LightBoxPackages, UpdatePackageCarriesTheSettingButNotTheFlicker)
{
    LedLightPanelCommand_SetLighting source;
    source.dimmerIntensityPercent = 0.3f;
    source.colorTemperaturePerc = 0.6f;
    source.highLowSetting = true;
    // 120 and 0.1 differ from the defaults 60 and 0.5 on purpose, so a copied flicker value could
    // not be mistaken for a default.
    source.flickerFrequencyHz = 120;
    source.flickerDutyCyclePercent = 0.1f;
    auto copy = source.createSharedPtr();
    EXPECT_EQ(copy->className(), "LedLightPanelCommand_SetLighting");
    // createSharedPtr() supplies a new package of the same class and cloneFrom() then fills it.
    // The values are copied and not calculated, so exact float comparison holds.
    copy->cloneFrom(&source);
    auto* lighting = dynamic_cast<LedLightBoxCommand_Lighting*>(copy.get());
    ASSERT_NE(lighting, nullptr);
    EXPECT_EQ(lighting->dimmerIntensityPercent, 0.3f);
    EXPECT_EQ(lighting->colorTemperaturePerc, 0.6f);
    EXPECT_TRUE(lighting->highLowSetting);
    EXPECT_EQ(lighting->flickerFrequencyHz, 60.0f);
    EXPECT_EQ(lighting->flickerDutyCyclePercent, 0.5f);
}

} // namespace
