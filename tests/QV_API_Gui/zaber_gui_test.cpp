// The Zaber panel on frames without GL, driving a chain of stages on the device-chain emulator:
// discovery into one axis per device, one tracking command per axis from connection on, the
// target rows, "Home All Axis", the CSV copy, homing also while collapsed, a failed start, a
// command that ends while homing, and the simulated chain. The rows read the running commands'
// state while the command threads write it, so this test also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/Clipboard.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/ZaberGui.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "support/BoundedWait.h"
#include "support/LogSearch.h"
#include "support/Pty.h"
#include "support/ZaberEmulator.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::ZaberEmulator;
using Fault = ZaberEmulator::Fault;

namespace {

struct HomingEndCase {
    const char* name;
    float reported;
    bool rotary;
    // The stage's travel.
    float low, high;
    float expected;
};
void PrintTo(const HomingEndCase& c, std::ostream* os) { *os << c.name; }

class HomingEnd : public ::testing::TestWithParam<HomingEndCase> {};

TEST_P(HomingEnd, TheTargetIsWhereTheAxisIsWithinItsTravel)
{
    const HomingEndCase& c = GetParam();
    ZaberAxisInfo axis;
    axis.isRadial = c.rotary;
    axis.minPosLimit = c.low;
    axis.maxPosLimit = c.high;
    EXPECT_FLOAT_EQ(zaberHomingEndTarget(c.reported, axis), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Gui, HomingEnd,
    ::testing::Values(HomingEndCase{"RotaryInside", 12.5f, true, -180, 180, 12.5f},
                      HomingEndCase{"RotaryAtZero", 0, true, -180, 180, 0},
                      HomingEndCase{"RotaryAboveByATurn", 370, true, -180, 180, 10},
                      HomingEndCase{"RotaryBelowByATurn", -350, true, -180, 180, 10},
                      HomingEndCase{"RotaryJustBelowHalfATurn", 179.5f, true, -180, 180, 179.5f},
                      // Both ends of a ±180 travel are where the stage is: neither is sent a turn.
                      HomingEndCase{"RotaryHalfATurnStays", 180, true, -180, 180, 180},
                      HomingEndCase{"RotaryMinusHalfATurnStays", -180, true, -180, 180, -180},
                      HomingEndCase{"RotaryManyTurns", 3 * 360 + 90, true, -180, 180, 90},
                      HomingEndCase{"RotaryManyTurnsBelow", -3 * 360 - 90, true, -180, 180, -90},
                      // A stage whose travel is 0 to 360 degrees keeps 250, and takes -10 as 350.
                      HomingEndCase{"FullTurnTravelKeeps250", 250, true, 0, 360, 250},
                      HomingEndCase{"FullTurnTravelTakesMinus10As350", -10, true, 0, 360, 350},
                      HomingEndCase{"FullTurnTravelAboveByATurn", 610, true, 0, 360, 250},
                      // A travel shorter than a turn that no turn reaches: the nearer end.
                      HomingEndCase{"ShortTravelNearerHighEnd", 100, true, -45, 45, 45},
                      HomingEndCase{"ShortTravelNearerLowEnd", 300, true, -45, 45, -45},
                      HomingEndCase{"ShortTravelReachedByATurn", 350, true, -45, 45, -10},
                      // A linear stage is where it reports, beyond its travel too.
                      HomingEndCase{"LinearBeyondHalfATurn", 250, false, 0, 300, 250},
                      HomingEndCase{"LinearNegative", -190, false, 0, 300, -190},
                      HomingEndCase{"LinearInside", 75, false, 0, 300, 75}),
    [](const auto& info) { return std::string(info.param.name); });

// A panel whose window can be collapsed: a collapsed window draws none of its content.
class CollapsibleZaberGui : public ZaberGui {
public:
    bool collapsed = false;
    void Gui(const std::string& label) override
    {
        if (!collapsed)
            return ZaberGui::Gui(label);
        windowBegin(label);
        windowEnd();
    }
};

// Two single-axis linear stages (0 to 20 mm) at addresses 1 and 2.
std::vector<ZaberEmulator::DeviceConfig> twoStages()
{
    return {ZaberEmulator::linearDevice(1, 20), ZaberEmulator::linearDevice(2, 20)};
}

class ZaberPanel : public ::testing::Test {
protected:
    explicit ZaberPanel(std::vector<ZaberEmulator::DeviceConfig> devices = twoStages())
        : chain(std::move(devices), "ttyZaberPanel")
    {
    }
    void SetUp() override
    {
        const std::string folder = chain.linkFolder();
        setSerialPortLister([folder] { return qvtest::listFolder(folder); });
        gui.frame();
        panel = qvtest::openWindow(gui, std::make_shared<CollapsibleZaberGui>());
    }
    void TearDown() override
    {
        panel->isOpen = false;
        QV_BOUNDED(gui.frame());
        setSerialPortLister(nullptr);
    }
    std::string label() const { return ControlInterfaceObjects::windowLabel(*panel); }
    bool click(const std::string& item) { return gui.click(item, label()); }
    bool shows(const std::string& item) { return gui.item(item, label()).has_value(); }
    // The panel's items with this label, in drawing order.
    std::vector<GuiItem> all(const std::string& item)
    {
        std::vector<GuiItem> found;
        for (const GuiItem& i : gui.items())
            if (i.label == item && i.window == label())
                found.push_back(i);
        return found;
    }
    bool framesUntil(const std::function<bool()>& done) { return qvtest::framesUntil(gui, done); }
    void connect()
    {
        gui.frame();
        ASSERT_TRUE(QV_BOUNDED(click("Connect")));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
        // The status line shows from the next frame on and moves the rows below it.
        gui.frame();
        gui.frame();
    }
    ZaberCommandSetAxisMovement* update(size_t axis)
    {
        return static_cast<ZaberCommandSetAxisMovement*>(panel->config.axes.at(axis).axisPackage->prepareUpdatePackage());
    }
    std::shared_ptr<MovementStateInfo> state(size_t axis)
    {
        return std::dynamic_pointer_cast<MovementStateInfo>(panel->config.axes.at(axis).axisStatus->stateSnapshot());
    }
    // Presses the pointer `x` pixels right of the item's left edge and releases it.
    void clickAt(const GuiItem& item, float x)
    {
        gui.pointer(item.minX + x, item.centreY(), false);
        gui.frame();
        gui.pointer(item.minX + x, item.centreY(), true);
        gui.frame();
        gui.pointer(item.minX + x, item.centreY(), false);
        gui.frame();
    }

    ZaberEmulator chain;
    GuiFrameHarness gui;
    std::shared_ptr<CollapsibleZaberGui> panel;
};

TEST_F(ZaberPanel, NotConnectedShowsTheConnectionPanelOnly)
{
    EXPECT_EQ(panel->friendlyName, "General Zaber Controller");
    EXPECT_EQ(panel->className(), "HardwareGui");
    EXPECT_TRUE(shows("Connect"));
    EXPECT_FALSE(shows("Home All Axis"));
    EXPECT_TRUE(panel->config.axes.empty());
}

TEST_F(ZaberPanel, TwoDevicesBecomeTwoAxesThatTrackFromConnectionOn)
{
    connect();
    ASSERT_EQ(panel->config.axes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const ZaberAxisControlObjectSet& axis = panel->config.axes[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(axis.zaberDeviceId, int(i) + 1);
        EXPECT_EQ(axis.axisDevice->zaberDeviceAddress, int(i) + 1);
        EXPECT_EQ(axis.axisDevice->alias, fmt::format("Axis_{}", i + 1));
        ASSERT_NE(axis.axisStatus, nullptr);
        EXPECT_TRUE(axis.axisStatus->isBusy());
        // The running package, read as the panel reads it.
        const ZaberCommandSetAxisMovement* package = update(i);
        EXPECT_TRUE(package->continuous);
        EXPECT_EQ(package->units, MovementCommandPackage::Units_Millimeters);
        // Mid-range: velocity limits 1 to 50, acceleration probed as 6 to 36.
        EXPECT_FLOAT_EQ(package->vel_target, 25.5f);
        EXPECT_FLOAT_EQ(package->acc_target, 21);
    }
    EXPECT_EQ(panel->config.allCommandStatus(),
              (std::vector<CommandStatus*>{panel->config.axes[0].axisStatus, panel->config.axes[1].axisStatus}));
    EXPECT_EQ(panel->config.allDevices(), (std::vector<ZaberDeviceInfo*>{panel->config.axes[0].axisDevice.get(),
                                                                         panel->config.axes[1].axisDevice.get()}));

    // The separators name the axes in discovery order.
    const auto axis1 = gui.item("Axis_1", label());
    const auto axis2 = gui.item("Axis_2", label());
    ASSERT_TRUE(axis1 && axis2);
    EXPECT_LT(axis1->minY, axis2->minY);
    ASSERT_EQ(all("Target mm").size(), 2u);
    EXPECT_LT(all("Target mm")[0].minY, axis2->minY);
    EXPECT_GT(all("Target mm")[1].minY, axis2->minY);

    // Each row drives its own axis only: the rows sit under their own IDs.
    clickAt(all("Target mm")[1], 300);
    const float target = update(1)->disp_target;
    EXPECT_NEAR(target, 15, 1.5);
    EXPECT_FLOAT_EQ(update(0)->disp_target, 0);
    ASSERT_TRUE(framesUntil([&] { return std::abs(chain.position(2) - target) < 0.01; }));
    EXPECT_NEAR(chain.position(1), 0, 1e-6);
    ASSERT_TRUE(framesUntil([&] { return std::abs(state(1)->currentPos - target) < 0.01; }));
    // At rest, so the copy and the state read after it agree (the estimates settle a pass later).
    ASSERT_TRUE(framesUntil([&] {
        auto s = state(1);
        return s->currentVel == 0 && s->currentAcc == 0;
    }));

    // The CSV copy: the header, then one line per axis starting with its device address.
    ASSERT_TRUE(click("Copy State To Clipboard (CSV)"));
    const std::string csv = Kelvara::clipboardText();
    EXPECT_EQ(csv, panel->stateCsv());
    const std::string header = "zaber device ID, pos, vel, acc, target pos, target vel, target acc\r\n";
    ASSERT_EQ(csv.rfind(header, 0), 0u) << csv;
    const size_t line1 = header.size();
    const size_t line2 = csv.find("\r\n", line1) + 2;
    EXPECT_EQ(csv.substr(line1, 2), "1,");
    EXPECT_EQ(csv.substr(line2, 2), "2,");
    EXPECT_EQ(csv.find("\r\n", line2) + 2, csv.size());
    // Axis 2's line carries what its state record holds, in the shortest form.
    auto s = state(1);
    EXPECT_NE(csv.find(fmt::format("\r\n2,{},", s->currentPos)), std::string::npos) << csv;
    EXPECT_NE(csv.find(fmt::format(",{},{},{}\r\n", s->currentTargetPos, s->currentTargetVel, s->currentTargetAcc),
                       line2),
              std::string::npos)
        << csv;
}

TEST_F(ZaberPanel, HomeAllHomesEveryAxisButOneAlreadyHome)
{
    chain.setPosition(2, 1, 5);
    connect();
    ASSERT_TRUE(framesUntil([&] { return state(1)->currentPos > 4.9f && state(0)->isHomed; }));
    ASSERT_TRUE(click("Home All Axis"));
    // Set on the axis away from home only, in the frame of the press.
    EXPECT_FALSE(update(0)->doNativeHome);
    EXPECT_TRUE(update(1)->doNativeHome);
    gui.frame();
    // While homing, the row shows the live position and cannot be edited.
    ASSERT_TRUE(shows("Pos mm"));
    EXPECT_EQ(all("Target mm").size(), 1u);
    EXPECT_NEAR(gui.drawnAlpha(*gui.item("Pos mm", label())), 0.5f, 0.01f);
    ASSERT_TRUE(chain.waitFor([](const auto& requests) {
        for (const auto& r : requests)
            if (r.address == 2 && r.command == "home")
                return true;
        return false;
    }));
    ASSERT_TRUE(framesUntil([&] { return !update(1)->doNativeHome; }));
    // Ended where the axis reports itself: at home.
    EXPECT_FLOAT_EQ(update(1)->disp_target, 0);
    EXPECT_NEAR(chain.position(2), 0, 1e-6);
    for (const auto& r : chain.requests())
        EXPECT_FALSE(r.address == 1 && r.command == "home");
    gui.frame();
    EXPECT_EQ(all("Target mm").size(), 2u);
}

TEST_F(ZaberPanel, HomingEndsWhileThePanelIsCollapsed)
{
    chain.setPosition(1, 1, 8);
    connect();
    ASSERT_TRUE(click("Home"));
    ASSERT_TRUE(update(0)->doNativeHome);
    panel->collapsed = true;
    ASSERT_TRUE(framesUntil([&] { return !update(0)->doNativeHome; }));
    EXPECT_FLOAT_EQ(update(0)->disp_target, 0);
    EXPECT_NEAR(chain.position(1), 0, 1e-6);
    // Still tracking: a new target moves the axis.
    update(0)->disp_target = 3;
    panel->config.axes[0].axisPackage->markUpdatePackageReady();
    ASSERT_TRUE(framesUntil([&] { return std::abs(chain.position(1) - 3) < 0.01; }));
}

TEST_F(ZaberPanel, HomeClearedByHandLeavesTheTargetWhereTheAxisIs)
{
    chain.setPosition(1, 1, 18);
    connect();
    ASSERT_TRUE(click("Home"));
    ASSERT_TRUE(framesUntil([&] { return state(0)->homing && state(0)->currentPos < 14; }));
    ASSERT_TRUE(click("Home"));
    EXPECT_FALSE(update(0)->doNativeHome);
    const float target = update(0)->disp_target;
    EXPECT_GT(target, 0);
    EXPECT_LT(target, 14);
    // The axis stays about there: no move back to where the run began.
    ASSERT_TRUE(framesUntil([&] { return !state(0)->homing && chain.motion(1).speed == 0; }));
    EXPECT_NEAR(chain.position(1), target, 1.0);
}

TEST_F(ZaberPanel, ACommandEndedWhileHomingDropsTheRequestAndSaysSo)
{
    chain.setPosition(1, 1, 18);
    connect();
    ASSERT_TRUE(click("Home"));
    ASSERT_TRUE(framesUntil([&] { return state(0)->homing; }));
    chain.misbehave(Fault::Reject, 1, "get pos", 1);
    ASSERT_TRUE(framesUntil([&] { return panel->config.axes[0].axisStatus->isFinished(); }));
    ASSERT_TRUE(framesUntil([&] { return !update(0)->doNativeHome; }));
    gui.frame();
    // Why, as the command's status keeps it.
    const std::string reason = panel->config.axes[0].axisStatus->internals->failureReason();
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(shows("Axis_1: tracking failed: " + reason + "; reconnect to resume")) << reason;
    EXPECT_TRUE(shows("Target mm"));
    // The other axis tracks on.
    EXPECT_FALSE(panel->config.axes[1].axisStatus->isFinished());
}

TEST_F(ZaberPanel, DisconnectStopsForgetsAndTheNextConnectionDiscoversAnew)
{
    chain.setPosition(1, 1, 8);
    connect();
    ZaberDeviceInfo* first = panel->config.axes[0].axisDevice.get();
    auto keptPackage = panel->config.axes[0].axisPackage;
    const std::vector<CommandStatus*> statuses = panel->config.allCommandStatus();
    update(0)->doNativeHome = true;
    panel->config.axes[0].axisPackage->markUpdatePackageReady();
    ASSERT_TRUE(framesUntil([&] { return state(0)->homing; }));
    ASSERT_TRUE(QV_BOUNDED(click("Disconnect")));
    // Seen on another thread (the bounded click's): handled on the GUI thread's next frame.
    gui.frame();
    EXPECT_FALSE(panel->controller->isConnected());
    EXPECT_TRUE(panel->config.axes.empty());
    EXPECT_TRUE(panel->controller->deviceList().empty());
    // Every command has ended and every axis was told to stop.
    for (CommandStatus* status : statuses)
        EXPECT_TRUE(status->isFinished());
    for (int address : {1, 2}) {
        const auto commands = chain.commands(address, 1);
        EXPECT_NE(std::find(commands.begin(), commands.end(), "stop"), commands.end()) << address;
    }
    EXPECT_FALSE(keptPackage->doNativeHome);
    EXPECT_TRUE(panel->commandError.empty()) << panel->commandError;
    gui.frame();
    EXPECT_FALSE(shows("Home All Axis"));

    connect();
    ASSERT_EQ(panel->config.axes.size(), 2u);
    EXPECT_NE(panel->config.axes[0].axisDevice.get(), first);
    EXPECT_TRUE(panel->config.axes[0].axisStatus->isBusy());
    // Started where the axis stands.
    EXPECT_NEAR(update(0)->disp_target, chain.position(1), 0.01);
}

TEST_F(ZaberPanel, AFailedStartIsShownInRedAndLeavesNothingConnected)
{
    chain.misbehave(Fault::Reject, 1, "move abs", 2);
    gui.frame();
    ASSERT_TRUE(QV_BOUNDED(click("Connect")));
    EXPECT_FALSE(panel->controller->isConnected());
    EXPECT_TRUE(panel->statusIsError);
    EXPECT_NE(panel->statusText.find("Zaber Move Command Failed (Linear)"), std::string::npos) << panel->statusText;
    EXPECT_FALSE(qvtest::logMessagesContaining("Error Connecting to Controller: Zaber Move Command Failed").empty());
    EXPECT_TRUE(panel->config.axes.empty());
    EXPECT_TRUE(panel->controller->deviceList().empty());
    EXPECT_TRUE(panel->commandError.empty()) << panel->commandError;
    gui.frame();
    EXPECT_TRUE(shows(panel->statusText));
    EXPECT_TRUE(shows("Connect"));
    // The first axis, started before, was stopped again.
    ASSERT_TRUE(qvtest::waitUntil([&] { return chain.motion(1).speed == 0; }));

    connect();
    EXPECT_EQ(panel->config.axes.size(), 2u);
}

class EmptyZaberPort : public ZaberPanel {
protected:
    EmptyZaberPort() : ZaberPanel({}) {}
};

TEST_F(EmptyZaberPort, APortWithoutDevicesDoesNotConnect)
{
    gui.frame();
    ASSERT_TRUE(QV_BOUNDED(click("Connect")));
    EXPECT_FALSE(panel->controller->isConnected());
    EXPECT_TRUE(panel->statusIsError);
    EXPECT_EQ(panel->statusText, "No Zaber device found on " + chain.devicePath());
    gui.frame();
    EXPECT_TRUE(shows(panel->statusText));
    EXPECT_FALSE(shows("Home All Axis"));
}

TEST(ZaberPanelSimulated, SimulatesOneLinearStage)
{
    GuiFrameHarness gui;
    gui.objects().simulateDevices = true;
    auto panel = qvtest::openWindow(gui, std::make_shared<ZaberGui>());
    const std::string label = ControlInterfaceObjects::windowLabel(*panel);
    ASSERT_TRUE(panel->controller->isSimulated());
    ASSERT_TRUE(gui.click("Connect", label));
    ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    gui.frame();
    EXPECT_EQ(panel->statusText, "Connected (simulated)");
    ASSERT_EQ(panel->config.axes.size(), 1u);
    EXPECT_EQ(panel->config.axes[0].axisDevice->alias, "Axis_1");
    auto* update =
        static_cast<ZaberCommandSetAxisMovement*>(panel->config.axes[0].axisPackage->prepareUpdatePackage());
    update->disp_target = 5;
    panel->config.axes[0].axisPackage->markUpdatePackageReady();
    ASSERT_TRUE(qvtest::framesUntil(
        gui, [&] { return std::abs(panel->config.axes[0].axisDevice->motionSim->position - 5) < 0.5; }));
    gui.frame();
    EXPECT_TRUE(gui.item("Axis_1", label));
    panel->isOpen = false;
    QV_BOUNDED(gui.frame());
}

} // namespace
