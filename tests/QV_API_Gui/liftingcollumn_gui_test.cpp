// The axis widgets and the lifting column panel on frames without GL: entries committed on Enter
// and kept within their bounds, the motion settings clamped to the axis's limits, and the panel
// driving a RoboClaw on a pseudo-terminal (tracking, homing, also while collapsed, a failed
// encoder read). The panel reads the running command's state while the command thread writes it,
// so this test also runs under ThreadSanitizer.
#include <gtest/gtest.h>
#include <GLFW/glfw3.h> // key codes only

#include <cmath>
#include <functional>
#include <unordered_map>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/AxisWidgets.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/LiftingCollumnGui.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "QV_API_Hardware/zaber_controller/ZaberCommands.h"
#include "support/BoundedWait.h"
#include "support/LogSearch.h"
#include "support/RoboClawSimulator.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::RoboClawSimulator;
using Fault = RoboClawSimulator::Fault;
using qvtest::openWindow;

namespace {

// Request codes used to sort the simulator's recorded requests: forward and backward together
// count as drives, set-encoder shows the zeroing after homing, and read-encoder is the request the
// fault cases spoil.
constexpr uint8_t cmdForward = 0, cmdBackward = 1, cmdReadEnc = 16, cmdSetEnc = 22;

// A window whose content the test draws.
class WidgetWindow : public StandardWindow {
public:
    std::function<void()> draw;
    void Gui(const std::string& label) override
    {
        // The end call below runs even when begin returns false, so begin and end stay paired;
        // just the content is skipped. An unset draw function is allowed and leaves the window
        // empty.
        if (windowBegin(label) && draw)
            draw();
        windowEnd();
    }
};

// Presses the pointer `x` pixels right of the item's left edge (a labelled item's rectangle holds
// its label too), moves it by dx in a few steps and releases it.
void drag(GuiFrameHarness& gui, const GuiItem& item, float x, float dx = 0)
{
    const float y = item.centreY();
    // From here x is a window coordinate, no longer an offset into the item.
    x += item.minX;
    // The pointer rests on the item for a frame before the button goes down, so the press lands on
    // something already hovered.
    gui.pointer(x, y, false);
    gui.frame();
    gui.pointer(x, y, true);
    gui.frame();
    // With dx of 0 the loop is skipped and the drag is a plain click. With dx of 2000 the pointer
    // passes 500, 1000, 1500 and 2000 pixels, one frame each, so the widget sees a movement
    // instead of one jump.
    for (int step = 1; step <= 4 && dx != 0; ++step) {
        gui.pointer(x + dx * step / 4, y, true);
        gui.frame();
    }
    // Released where the last step ended; a different place would add one more movement to the
    // drag.
    gui.pointer(x + dx, y, false);
    gui.frame();
    gui.frame();
}

// The middle of a slider of width 400.
constexpr float sliderMiddle = 200;

// One slider with its entry field, bounded to 0 to 300. The draw function works on the fixture's
// own members, so a test can change the value between frames and see what the widget makes of it.
class EntryWidget : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto w = std::make_shared<WidgetWindow>();
        w->friendlyName = "Entry";
        w->draw = [this] {
            // The 7 is the key under which the widget keeps this field's number in the map; the
            // tests read it back with entries.at(7).
            if (rawDraggerGuiEntry(entries, "Value", &value, 0, 300, 7))
                ++sliderChanges;
        };
        window = openWindow(gui, w);
    }
    std::string label() const { return ControlInterfaceObjects::windowLabel(*window); }

    GuiFrameHarness gui;
    std::shared_ptr<WidgetWindow> window;
    std::unordered_map<int, float> entries;
    // Inside the bounds and unlike any result of a committed entry below, so a value still at 100
    // means nothing was taken.
    float value = 100;
    int sliderChanges = 0;
};

struct EntryCase {
    const char* name;
    const char* typed;
    bool enter;    // Enter pressed; otherwise the focus moves to the slider
    float expected;
};
// Lets GoogleTest print a failing case by its name instead of as raw bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class EntryCases : public EntryWidget, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryCases, TakesATypedValueOnlyOnEnterAndWithinTheBounds)
{
    const EntryCase& c = GetParam();
    // ImGui hides the part after ## but counts it in the item's identity, which tells the field
    // from the slider called "Value". Typing then replaces the old text: 123.5 comes back as
    // 123.5, not joined to the 100.
    ASSERT_TRUE(gui.click("Value##entry", label()));
    gui.type(c.typed);
    gui.frame();
    // Typing alone changes nothing.
    EXPECT_FLOAT_EQ(value, 100);
    if (c.enter) {
        gui.press(GLFW_KEY_ENTER);
        gui.frame();
    } else {
        // Focus goes elsewhere: a click on the window's empty space below the items.
        const GuiItem slider = *gui.item("Value", label());
        // Press and release fall in separate frames, so the interface sees both. The point is 30
        // pixels below the slider, where the click takes the focus without moving anything.
        gui.pointer(slider.minX + 5, slider.maxY + 30, true);
        gui.frame();
        gui.pointer(slider.minX + 5, slider.maxY + 30, false);
        gui.frame();
    }
    gui.frame();
    EXPECT_FLOAT_EQ(value, c.expected);
    // The field's stored number must match as well: after typing 500 both it and the value are
    // 300, and after a lost focus both are back at 100.
    EXPECT_FLOAT_EQ(entries.at(7), c.expected);
    // The widget's return value stands for slider moves. A committed entry changes the value
    // without being reported through it.
    EXPECT_EQ(sliderChanges, 0);
}

INSTANTIATE_TEST_SUITE_P(Gui, EntryCases,
                         ::testing::Values(EntryCase{"AboveIsLowered", "500", true, 300},
                                           EntryCase{"BelowIsRaised", "-20", true, 0},
                                           EntryCase{"InsideIsTaken", "123.5", true, 123.5f},
                                           EntryCase{"FocusLossTakesNothing", "250", false, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntryWidget, TheSliderReportsItsChangeAndTheFieldFollowsTheValue)
{
    // A click 200 pixels into a 400 pixel slider is half of 0 to 300, so about 150; the tolerance
    // of 15 leaves room for the slider's padding and grab. Press and release span several frames
    // but must count as one change.
    drag(gui, *gui.item("Value", label()), sliderMiddle);
    EXPECT_EQ(sliderChanges, 1);
    EXPECT_NEAR(value, 150, 15);
    EXPECT_FLOAT_EQ(entries.at(7), value);
    // Changed from outside the widget: the field has to pick up the new value on the next frame,
    // not keep the one from the click.
    value = 42;
    gui.frame();
    EXPECT_FLOAT_EQ(entries.at(7), 42);
}

// The settings and the command buttons drawn on one package, state and axis. The widgets get
// pointers to the fixture's members, so a test sets an input directly and reads the outcome from
// the package.
class AxisWidgets : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto w = std::make_shared<WidgetWindow>();
        w->friendlyName = "Axis";
        w->draw = [this] {
            linearMotionSettingsGui(&package, &state, &axis, 3);
            AxisCommandButtons(&package, &state);
        };
        window = openWindow(gui, w);
    }
    std::string label() const { return ControlInterfaceObjects::windowLabel(*window); }
    bool shows(const std::string& text) { return gui.item(text, label()).has_value(); }

    GuiFrameHarness gui;
    std::shared_ptr<WidgetWindow> window;
    ZaberCommandSetAxisMovement package;
    MovementStateInfo state;
    ZaberAxisInfo axis;
};

TEST_F(AxisWidgets, DegreesShowAnglesAndAngularRates)
{
    package.units = MovementCommandPackage::Units_Degrees;
    state.currentPos = 12;
    gui.frame();
    // The state lines are absent until their sections are opened, which the two clicks below do.
    EXPECT_FALSE(shows("angle deg: 12.000000"));
    ASSERT_TRUE(gui.click("Motion Settings", label()));
    ASSERT_TRUE(gui.click("Motion State", label()));
    gui.frame();
    for (const char* line :
         {"angle deg: 12.000000", "angular velocity (Measured, Position Derived) deg/s: 0.000000",
          "angular acceleration (Measured, Velocity Derived) deg/s^2: 0.000000"})
        EXPECT_TRUE(shows(line)) << line;

    package.units = MovementCommandPackage::Units_Millimeters;
    // A change of units swaps the wording and leaves the number alone: the 12 shown as degrees is
    // now shown as 12 mm, without conversion.
    gui.frame();
    for (const char* line : {"position mm: 12.000000", "velocity (Measured, Position Derived) mm/s: 0.000000",
                             "acceleration (Measured, Velocity Derived) mm/s^2: 0.000000"})
        EXPECT_TRUE(shows(line)) << line;
}

// One drag and the limit it should end on. The member pointer picks which target is checked, so
// velocity and acceleration share the same test body.
struct ClampCase {
    const char* name;
    const char* field;
    float dx;
    float MovementCommandPackage::*target;
    float expected;
};
void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.name; }

class AxisClamp : public AxisWidgets, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(AxisClamp, SettingsStayWithinTheAxisLimits)
{
    const ClampCase& c = GetParam();
    // The velocity limits of the axis, not a fixed range.
    axis.minVelLimit = 2;
    // Both targets start at 5, strictly between their limits, so a drag either way has room to
    // move before it is stopped.
    axis.maxVelLimit = 20;
    package.vel_target = 5;
    package.acc_target = 5;
    ASSERT_TRUE(gui.click("Motion Settings", label()));
    const auto field = gui.item(c.field, label());
    ASSERT_TRUE(field);
    // 2000 pixels is meant to overshoot by far: the velocity goes from 5 to exactly 20 or exactly
    // 2, which shows the clamp and not the drag's speed.
    drag(gui, *field, 50, c.dx);
    EXPECT_FLOAT_EQ(package.*c.target, c.expected);
}

// These name the draggable settings, although the words read like measurements: dragging them
// changes vel_target and acc_target.
constexpr const char* velocityField = "velocity (Measured, Position Derived)";
constexpr const char* accelerationField = "acceleration (Measured, Velocity Derived)";
// The velocity results are the limits the test sets on the axis. It sets none for acceleration, so
// 10 and 1 are what apply to an axis left at its defaults.
INSTANTIATE_TEST_SUITE_P(
    Gui, AxisClamp,
    ::testing::Values(ClampCase{"VelocityUp", velocityField, 2000, &MovementCommandPackage::vel_target, 20},
                      ClampCase{"VelocityDown", velocityField, -2000, &MovementCommandPackage::vel_target, 2},
                      ClampCase{"AccelerationUp", accelerationField, 2000, &MovementCommandPackage::acc_target, 10},
                      ClampCase{"AccelerationDown", accelerationField, -2000, &MovementCommandPackage::acc_target, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// STOP works by retargeting: the target of 80 is replaced by the reported 31.5, so the axis is no
// longer sent on to 80.
TEST_F(AxisWidgets, StopTargetsTheLastReportedPositionAndHomeIsTheCheckbox)
{
    package.disp_target = 80;
    state.currentPos = 31.5f;
    ASSERT_TRUE(gui.click("STOP", label()));
    EXPECT_FLOAT_EQ(package.disp_target, 31.5f);
    ASSERT_TRUE(gui.click("Home", label()));
    EXPECT_TRUE(package.doNativeHome);
}

// A panel whose window can be collapsed: a collapsed window draws none of its content.
class CollapsibleColumnGui : public LiftingCollumnGui {
public:
    bool collapsed = false;
    void Gui(const std::string& label) override
    {
        // While collapsed the base panel's Gui is not called at all, so work done in there stands
        // still. Homing has to be completed from somewhere else.
        if (!collapsed)
            return LiftingCollumnGui::Gui(label);
        windowBegin(label);
        windowEnd();
    }
};

// The lifting column panel connected to a simulated RoboClaw. The tests act through the panel's
// buttons and sliders, then compare the package the command works from with what the simulator
// recorded.
class ColumnPanel : public qvtest::PanelTest<CollapsibleColumnGui, RoboClawSimulator> {
protected:
    void SetUp() override
    {
        // The simulated column is made ready before the base fixture's set-up; the tests count on
        // it standing at 1500 counts.
        qvtest::prepareHomableColumn(device);
        PanelTest::SetUp();
    }
    LiftingCollumnCommandMovementPackage* update()
    {
        // The cast relies on the panel's tracking package holding this movement type. It can also
        // be called after a disconnection, since the panel keeps the package when the tracking
        // status is gone.
        return static_cast<LiftingCollumnCommandMovementPackage*>(panel->trackingPackage->prepareUpdatePackage());
    }
    // Homing is a tracking target below zero: at -1000 the column runs down until it stalls at its
    // lower limit, which is why the stall must be marked as expected. Tracking has to be running
    // already. A failed ASSERT leaves this helper, not the calling test.
    void home()
    {
        ASSERT_TRUE(click("Home (Lower to Limit)"));
        ASSERT_TRUE(panel->homingActive);
        EXPECT_FLOAT_EQ(update()->disp_target, -1000);
        EXPECT_TRUE(update()->expectStall);
    }
    // Counts requests in both directions since the records were last cleared; 0 means the motor
    // was never told to move.
    size_t drives() { return device.requestsFor(cmdForward).size() + device.requestsFor(cmdBackward).size(); }
};

// Two rows for one target, which the package holds in encoder counts; the millimetre row converts
// at 20.389 counts per mm.
const std::string countsSlider = "Target Y Height (Encoder Counts)";
const std::string mmSlider = "Target Y Height (mm)";

TEST_F(ColumnPanel, NotConnectedShowsTheNotesAndTheConnectionPanelOnly)
{
    EXPECT_EQ(panel->friendlyName, "Lifting Collumn Controller");
    EXPECT_EQ(panel->className(), "LiftingCollumnGui");
    EXPECT_TRUE(shows("Read the above instructions before connecting"));
    EXPECT_TRUE(shows("Connect"));
    EXPECT_FALSE(shows("Start Tracking"));
}

// One session from start to stop. The same continuous command serves tracking and homing, so the
// checks follow its package through each stage: 1500 at the start, about 5000 after the drag,
// -1000 while homing and 0 afterwards.
TEST_F(ColumnPanel, TracksToATargetHomesAndStops)
{
    connect();
    ASSERT_TRUE(click("Start Tracking"));
    ASSERT_NE(panel->trackingStatus, nullptr) << panel->commandError.text();
    // Started where the column stands.
    EXPECT_FLOAT_EQ(update()->disp_target, 1500);
    // A continuous command does not finish on reaching its target, so the drag and the homing
    // below can steer it by changing the package.
    EXPECT_TRUE(update()->continuous);
    gui.frame();
    EXPECT_FALSE(shows("Start Tracking"));

    // 100 mm on the millimetre row is 2038.9 counts.
    drag(gui, *gui.item(mmSlider, label()), sliderMiddle);
    const float target = update()->disp_target;
    // The rows span 10000 counts, so the middle is 5000, or about 245 mm, with 500 counts allowed
    // either way.
    EXPECT_NEAR(target, 10000.0f / 2, 10000.0f * 0.05f);
    ASSERT_TRUE(framesUntil([&] { return std::abs(device.encoder() - target) < 20; }));
    // The expected text is rebuilt from the simulator's encoder on each try, because the panel
    // shows its latest read, which can lag while the column moves.
    ASSERT_TRUE(framesUntil([&] { return shows(fmt::format("Pos: {:f}, ({:f} mm)", float(device.encoder()),
                                                           float(device.encoder()) / 20.389f)); }));

    home();
    gui.frame();
    EXPECT_TRUE(shows("Homing... Please Wait"));
    // Both rows are locked while homing, so a drag cannot replace the -1000 target halfway.
    EXPECT_FALSE(gui.item(countsSlider, label())->enabled);
    EXPECT_FALSE(gui.item(mmSlider, label())->enabled);
    // And they look it: drawn at the theme's disabled alpha.
    EXPECT_NEAR(gui.drawnAlpha(*gui.item(countsSlider, label())), 0.5f, 0.01f);
    EXPECT_NEAR(gui.drawnAlpha(*gui.item(mmSlider, label())), 0.5f, 0.01f);
    EXPECT_FALSE(shows("Home (Lower to Limit)"));
    ASSERT_TRUE(framesUntil([&] { return !panel->homingActive; }));
    EXPECT_TRUE(panel->commandError.text().empty()) << panel->commandError.text();
    // Zeroed at the lower limit, and tracking target 0 there.
    const auto zeroing = device.requestsFor(cmdSetEnc);
    ASSERT_FALSE(zeroing.empty());
    // Four zero bytes are the new encoder count, 0.
    EXPECT_EQ(zeroing.back().data, (qvtest::Bytes{0, 0, 0, 0}));
    EXPECT_EQ(device.encoder(), 0);
    ASSERT_NE(panel->trackingStatus, nullptr);
    EXPECT_TRUE(panel->trackingStatus->isBusy());
    // Left at -1000, the target would keep sending the column down against its limit; 0 holds it
    // where it was zeroed.
    EXPECT_FLOAT_EQ(update()->disp_target, 0);
    // The homing's expected stall ends with it: later stalls are reported again.
    EXPECT_FALSE(update()->expectStall);
    gui.frame();
    EXPECT_TRUE(gui.item(countsSlider, label())->enabled);
    EXPECT_NEAR(gui.drawnAlpha(*gui.item(countsSlider, label())), 1.0f, 0.01f);
    EXPECT_FALSE(shows("Homing... Please Wait"));

    ASSERT_TRUE(click("Stop Tracking"));
    EXPECT_EQ(panel->trackingStatus, nullptr);
    EXPECT_FALSE(panel->trackingPackage->expectStall);
    // Checked straight after the click, with no waiting: the motor must already be stopped when
    // Stop Tracking returns.
    EXPECT_EQ(device.drive(), 0);
    gui.frame();
    EXPECT_TRUE(shows("Start Tracking"));
}

TEST_F(ColumnPanel, HomingCompletesWhileThePanelIsCollapsed)
{
    connect();
    ASSERT_TRUE(click("Start Tracking"));
    ASSERT_NE(panel->trackingStatus, nullptr) << panel->commandError.text();
    home();
    // From here the panel's own drawing no longer runs, yet the zeroing, the end of homing and the
    // reset of the expected stall must still happen.
    panel->collapsed = true;
    ASSERT_TRUE(framesUntil([&] { return !panel->homingActive; }));
    EXPECT_EQ(device.encoder(), 0);
    ASSERT_NE(panel->trackingStatus, nullptr);
    EXPECT_TRUE(panel->trackingStatus->isBusy());
    EXPECT_FALSE(update()->expectStall);
}

// Disconnecting halfway through homing must clear the homing state too. A leftover expected stall
// in the kept package would hide a real one on the next connection.
TEST_F(ColumnPanel, HomingEndsWithTheConnection)
{
    connect();
    ASSERT_TRUE(click("Start Tracking"));
    home();
    ASSERT_TRUE(click("Disconnect"));
    EXPECT_FALSE(panel->homingActive);
    EXPECT_EQ(panel->trackingStatus, nullptr);
    // The device object is still there after the disconnection but has let go of its controller.
    EXPECT_EQ(panel->columnDevice->deviceController(), nullptr);
    EXPECT_FALSE(update()->expectStall);
    // The next connection starts afresh with a new column.
    DeviceInfo* previous = panel->columnDevice.get();
    connect();
    EXPECT_NE(panel->columnDevice.get(), previous);
    EXPECT_TRUE(shows("Start Tracking"));
}

TEST_F(ColumnPanel, DetailedLoggingReachesTheDevice)
{
    connect();
    ASSERT_TRUE(click("Start Tracking"));
    ASSERT_TRUE(click("Enable Detailed Logging"));
    gui.frame();
    EXPECT_TRUE(panel->columnDevice->commandLoggingEnabled());
    EXPECT_EQ(panel->columnDevice->commandLoggingLevel(), 1);
    // Polled, since the message comes from the running command and may take some frames to appear.
    ASSERT_TRUE(framesUntil([] { return !qvtest::logMessagesContaining("atstallSpeed").empty(); }));
    ASSERT_TRUE(click("Enable Detailed Logging"));
    // The same checkbox switches back: level 1 while ticked, 0 once cleared.
    EXPECT_EQ(panel->columnDevice->commandLoggingLevel(), 0);
}

// A way for the encoder read to fail. Corrupt replies must come three times to fail one read,
// while a single missing reply is enough.
struct ReadFault {
    const char* name;
    Fault fault;
    int times; // requests that misbehave: enough to fail one encoder read
    const char* reason; // in the reason the read's status keeps
};
void PrintTo(const ReadFault& c, std::ostream* os) { *os << c.name; }

class ColumnPanelReadFault : public ColumnPanel, public ::testing::WithParamInterface<ReadFault> {};

TEST_P(ColumnPanelReadFault, AFailedEncoderReadStartsNoTracking)
{
    connect();
    // Forgets the requests made while connecting, so the drive count below covers the failed start
    // alone.
    device.clearRecords();
    // Spoils encoder reads and leaves other requests alone. The count is used up by the one failed
    // read, so the second start further down gets a proper answer.
    device.misbehave(GetParam().fault, GetParam().times, cmdReadEnc);
    ASSERT_TRUE(click("Start Tracking"));
    EXPECT_EQ(panel->trackingStatus, nullptr);
    // Why the read failed, as its status keeps it.
    const std::string reason = qvtest::lastCommandFailure(*panel->columnDevice);
    EXPECT_NE(reason.find(GetParam().reason), std::string::npos) << reason;
    const std::string shown = "Tracking not started: " + reason;
    // The same sentence must reach the panel's error, the log and the window, with the read's own
    // reason in it.
    EXPECT_EQ(panel->commandError.text(), shown);
    EXPECT_FALSE(qvtest::logMessagesContaining(shown).empty());
    // Without a known position there is no sensible first target, so no motor command may go out.
    EXPECT_EQ(drives(), 0u);
    gui.frame();
    EXPECT_TRUE(shows(shown));
    EXPECT_TRUE(shows("Start Tracking"));
    EXPECT_FALSE(shows(countsSlider));

    // Once the encoder answers, tracking starts where the column stands.
    ASSERT_TRUE(click("Start Tracking"));
    ASSERT_NE(panel->trackingStatus, nullptr) << panel->commandError.text();
    // A successful start also clears the earlier error.
    EXPECT_TRUE(panel->commandError.text().empty());
    EXPECT_FLOAT_EQ(update()->disp_target, 1500);
}

INSTANTIATE_TEST_SUITE_P(Gui, ColumnPanelReadFault,
                         ::testing::Values(ReadFault{"CorruptReplies", Fault::CorruptCrc, 3, "checksum"},
                                           ReadFault{"NoReply", Fault::Silence, 1, "no reply"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
