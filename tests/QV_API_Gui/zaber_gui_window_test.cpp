// The Zaber panel in the real control window (GLFW, OpenGL, a private Xvfb with Mesa), opened from
// the Devices menu, driving a chain of a linear and a rotary stage on the device-chain emulator:
// connect, move, home all, the CSV copy and a port that vanishes. Each state is written as PNG
// into <build>/screenshots for a person to look at.
#include <gtest/gtest.h>

#include <cmath>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/Clipboard.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/ZaberGui.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "support/Pty.h"
#include "support/ZaberEmulator.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/NumberFieldTable.h"
#include "tests/QV_API_Gui/WindowTestSupport.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::ZaberEmulator;

namespace {

// A linear stage (0 to 20 mm) at address 1 standing at 6 mm, a rotary one at 2 standing at 40°.
std::vector<ZaberEmulator::DeviceConfig> linearAndRotary()
{
    auto linear = ZaberEmulator::linearDevice(1, 20);
    linear.axes[0].position = 6;
    auto rotary = ZaberEmulator::rotaryDevice(2);
    rotary.axes[0].position = 40;
    return {linear, rotary};
}

class ZaberWindow : public qvtest::ControlWindowTest {
protected:
    explicit ZaberWindow(std::vector<ZaberEmulator::DeviceConfig> devices = linearAndRotary())
        : chain(std::move(devices), "ttyZaberWindow")
    {
    }

    void SetUp() override
    {
        const std::string folder = chain.linkFolder();
        setSerialPortLister([folder] { return qvtest::listFolder(folder); });
        // Room for both axes of the panel at the window's font size.
        panel = openPanel<ZaberGui>("New Zaber Controller", 1200, 1150);
        ASSERT_TRUE(panel);
    }
    void TearDown() override
    {
        ControlWindowTest::TearDown();
        setSerialPortLister(nullptr);
    }
    // The picture with the pointer off the panel, so nothing in it is hovered.
    void picture(const std::string& name)
    {
        Access::pointer(gui, 1190, 1140, false);
        shot(name);
    }
    ZaberCommandSetAxisMovement* update(size_t axis)
    {
        return static_cast<ZaberCommandSetAxisMovement*>(panel->config.axes.at(axis).axisPackage->prepareUpdatePackage());
    }
    void connect()
    {
        ASSERT_TRUE(click("Connect"));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
        ASSERT_EQ(panel->config.axes.size(), 2u);
    }

    ZaberEmulator chain;
    std::shared_ptr<ZaberGui> panel;
};

TEST_F(ZaberWindow, ConnectsMovesHomesAllAndCopiesTheState)
{
    // Opened from the Devices menu and saved as a device window under its own class name.
    const std::string saved = Access::objects(gui)->savedText();
    EXPECT_NE(saved.find("\"polymorphic_name\": \"Kelvara::ZaberGui\""), std::string::npos) << saved;
    picture("zaber_not_connected");
    connect();
    gui.update();
    EXPECT_TRUE(shows("Axis_1"));
    EXPECT_TRUE(shows("Axis_2"));
    EXPECT_TRUE(shows("Target degrees"));
    EXPECT_EQ(panel->config.axes[1].axisPackage->units, MovementCommandPackage::Units_Degrees);
    picture("zaber_connected");

    // Three quarters along the linear row's slider: about 15 mm.
    ASSERT_TRUE(click("Target mm", "", 300));
    const float target = update(0)->disp_target;
    EXPECT_NEAR(target, 15, 1.5);
    ASSERT_TRUE(framesUntil([&] { return std::abs(chain.position(1) - target) < 0.01; }));
    // And the rotary row's middle: 0°.
    ASSERT_TRUE(click("Target degrees", "", 200));
    EXPECT_NEAR(update(1)->disp_target, 0, 10);
    ASSERT_TRUE(click("Motion State"));
    picture("zaber_moved");

    ASSERT_TRUE(click("Home All Axis"));
    EXPECT_TRUE(update(0)->doNativeHome);
    ASSERT_TRUE(framesUntil([&] { return chain.position(1) < target - 3; }));
    EXPECT_TRUE(shows("Pos mm"));
    picture("zaber_homing");
    ASSERT_TRUE(framesUntil([&] { return !update(0)->doNativeHome && !update(1)->doNativeHome; }));
    EXPECT_NEAR(chain.position(1), 0, 1e-6);
    EXPECT_NEAR(chain.position(2), 0, 1e-6);
    EXPECT_FLOAT_EQ(update(0)->disp_target, 0);
    EXPECT_FLOAT_EQ(update(1)->disp_target, 0);
    picture("zaber_homed");

    ASSERT_TRUE(click("Copy State To Clipboard (CSV)"));
    const std::string csv = Kelvara::clipboardText();
    EXPECT_EQ(csv, panel->stateCsv());
    EXPECT_EQ(csv.rfind("zaber device ID, pos, vel, acc, target pos, target vel, target acc\r\n1,0,", 0), 0u) << csv;
    EXPECT_NE(csv.find("\r\n2,0,"), std::string::npos) << csv;
}

// Pulling the adapter while the axes track: the panel lets go of the chain and is back at the port
// list without it. Closing the pseudo-terminal under a running emulator is not thread-clean, so
// this case lives here rather than in the test that runs under ThreadSanitizer.
TEST_F(ZaberWindow, AVanishedPortDisconnectsAndForgetsTheAxes)
{
    connect();
    chain.vanish();
    ASSERT_TRUE(framesUntil([&] { return !panel->controller->isConnected() && panel->config.axes.empty(); }));
    EXPECT_TRUE(panel->controller->deviceList().empty());
    gui.update();
    EXPECT_FALSE(shows("Home All Axis"));
    EXPECT_FALSE(shows("Axis_1"));
    // Said in red, and not taken for a disconnection the user asked for.
    EXPECT_EQ(panel->commandError, "Connection lost: " + chain.devicePath());
    EXPECT_TRUE(shows(panel->commandError));
    // The port list, refreshed without the vanished port.
    EXPECT_TRUE(panel->availablePorts.empty());
    EXPECT_FALSE(shows("Connect"));
    EXPECT_TRUE(shows("Refresh"));
    picture("zaber_port_vanished");
}

// A rotary stage whose travel is 0 to 360 degrees (at 2, standing at 300°) beside the linear one.
std::vector<ZaberEmulator::DeviceConfig> linearAndFullTurn()
{
    auto devices = linearAndRotary();
    devices[1].axes[0].limitMin = 0;
    devices[1].axes[0].limitMax = 360;
    devices[1].axes[0].position = 300;
    return devices;
}

class FullTurnZaberWindow : public ZaberWindow {
protected:
    FullTurnZaberWindow() : ZaberWindow(linearAndFullTurn()) {}
    std::shared_ptr<MovementStateInfo> state(size_t axis) { return zaberAxisState(panel->config.axes.at(axis).axisStatus); }
};

// Its row spans the stage's own travel, and a homing run ended by hand leaves it where it is,
// not half a turn away.
TEST_F(FullTurnZaberWindow, ARotaryStageUsesItsOwnTravel)
{
    connect();
    ASSERT_TRUE(framesUntil([&] { return panel->config.axes[1].axisStatus->stateSnapshot() != nullptr; }));
    ASSERT_TRUE(typeInto(ItemRef("Target degrees##entry", "Axis_2"), "250"));
    ASSERT_TRUE(framesUntil([&] { return std::abs(chain.position(2) - 250) < 0.01; }));
    picture("zaber_full_turn_at_250");

    ASSERT_TRUE(click(ItemRef("Home", "Axis_2")));
    ASSERT_TRUE(framesUntil([&] { return chain.position(2) < 200; }));
    ASSERT_TRUE(click(ItemRef("Home", "Axis_2")));
    ASSERT_TRUE(framesUntil([&] { return !state(1)->homing && chain.motion(2).speed == 0; }));
    EXPECT_GT(chain.position(2), 100);
    EXPECT_NEAR(state(1)->currentTargetPos, chain.position(2), 10);
}

class ZaberNumberFields : public qvtest::NumberFieldTable<ZaberWindow> {};

// Each axis's target row over its stage's travel and its motion settings.
TEST_F(ZaberNumberFields, EveryRowTakesEveryEntry)
{
    connect();
    ASSERT_TRUE(framesUntil([&] { return panel->config.axes[1].axisStatus->stateSnapshot() != nullptr; }));
    typeIntoZaberAxis("Axis_1", "Target mm", *panel->config.axes[0].axisInfo, [this] { return update(0); });
    typeIntoZaberAxis("Axis_2", "Target degrees", *panel->config.axes[1].axisInfo, [this] { return update(1); });
    // A refusal as the panel shows it.
    ASSERT_TRUE(typeInto(ItemRef("Target mm##entry", "Axis_1"), ""));
    EXPECT_TRUE(shows("Target mm: not a number; the value is kept"));
    refusalInEveryLanguage(untranslated("Target mm"), "zaber_number_refused");
}

} // namespace
