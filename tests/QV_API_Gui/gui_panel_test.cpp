// The connection panel of a device panel on frames without GL: a lifting column panel connecting
// to a simulated column and to a RoboClaw on a pseudo-terminal, failing connects rolled back, a
// port that vanishes under a connected panel, two panels and one port, closing a connected panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "QV_API/ControlSystem.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/StandardWindow.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "support/BoundedWait.h"
#include "support/RoboClawSimulator.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"

using namespace Kelvara;

namespace {

// A lifting column whose port is watched, as the families with a port watchdog do.
class WatchedColumnController : public LiftingCollumnController {
public:
    bool init() override
    {
        if (!LiftingCollumnController::init())
            return false;
        if (!isSimulated())
            setupPortPollingThread(watchDogThread, port);
        return true;
    }
};

// A lifting column panel as a family would write one: one column device, no commands.
class ColumnPanel : public SingleControllerHardwareGui {
public:
    std::string name = "Column";
    LiftingCollumnDeviceInfo column;
    bool failSetup = false;
    // A collapsed window draws none of its content.
    bool collapsed = false;
    std::vector<std::thread::id> disconnectThreads;

    ~ColumnPanel() override
    {
        // The controller holds the device: it goes first.
        if (controller)
            controller->setDisconnectCallback(nullptr);
        controller.reset();
    }
    void Initialize() override
    {
        SingleControllerHardwareGui::Initialize();
        friendlyName = name;
        controller = std::make_shared<WatchedColumnController>();
        if (owner->simulateDevices)
            controller->setSimulated(true);
        pollSerialPorts();
    }
    void setupDevices() override
    {
        controller->addDeviceInfo(&column);
        if (failSetup)
            throw std::runtime_error("no column today");
    }
    void Disconnect() override
    {
        disconnectThreads.push_back(std::this_thread::get_id());
        if (holdsColumn())
            controller->removeDeviceInfo(&column);
    }
    bool holdsColumn()
    {
        const auto devices = controller->deviceList();
        return std::find(devices.begin(), devices.end(), &column) != devices.end();
    }
    void Gui(const std::string& label) override
    {
        if (windowBegin(label) && !collapsed) {
            windowBoundCheckPre();
            connectionGui();
            windowBoundCheckPost();
        }
        windowEnd();
    }
};

using qvtest::PortList;

class Panel : public ::testing::Test {
protected:
    void SetUp() override
    {
        device.setVersion("USB Roboclaw 2x7a v4.1.34\n");
        device.setPinModes(0, 4, 5);
        ports.set({device.devicePath()});
        gui.frame();
    }
    std::shared_ptr<ColumnPanel> open(const std::string& name, bool simulate = false)
    {
        gui.objects().simulateDevices = simulate;
        auto window = std::make_shared<ColumnPanel>();
        window->name = name;
        return qvtest::openWindow(gui, window);
    }
    std::string windowOf(const ColumnPanel& panel) { return ControlInterfaceObjects::windowLabel(panel); }
    bool click(const ColumnPanel& panel, const std::string& label) { return gui.click(label, windowOf(panel)); }
    std::vector<DeviceController*> registered() { return gui.objects().controlSystem->controllers(); }

    qvtest::RoboClawSimulator device;
    PortList ports;
    GuiFrameHarness gui;
};

TEST_F(Panel, SimulatedPanelConnectsDisconnectsAndConnectsAgain)
{
    auto panel = open("Sim", true);
    // A simulated panel never offers a real port, also after the switch is off again.
    const std::vector<std::string> simulatedOnly{"SIMULATED CONNECTION"};
    ASSERT_EQ(panel->availablePorts, simulatedOnly);
    gui.objects().simulateDevices = false;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(click(*panel, "Connect"));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
        gui.frame();
        EXPECT_EQ(panel->statusText, "Connected (simulated)");
        EXPECT_FALSE(panel->statusIsError);
        gui.frame();
        EXPECT_TRUE(gui.item("Connected (simulated)", windowOf(*panel)));
        ASSERT_TRUE(click(*panel, "Disconnect"));
        EXPECT_FALSE(panel->controller->isConnected());
        gui.frame();
        EXPECT_EQ(panel->disconnectThreads.size(), size_t(round + 1));
        EXPECT_FALSE(panel->holdsColumn());
        // The list refreshed after the disconnect offers the simulation only.
        EXPECT_EQ(panel->availablePorts, simulatedOnly);
        EXPECT_EQ(panel->selectedPortIdx, 0);
        EXPECT_TRUE(panel->statusText.empty());
        // Registered once, however often it connects.
        EXPECT_EQ(registered(), (std::vector<DeviceController*>{panel->controller.get()}));
    }
    ASSERT_TRUE(click(*panel, "Refresh"));
    EXPECT_EQ(panel->availablePorts, simulatedOnly);
}

TEST_F(Panel, RealPanelNeverOffersTheSimulatedEntry)
{
    auto panel = open("Real");
    ASSERT_EQ(panel->availablePorts, (std::vector<std::string>{device.devicePath()}));
    // Switched on after the panel was made: the panel stays real.
    gui.objects().simulateDevices = true;
    ASSERT_TRUE(click(*panel, "Refresh"));
    EXPECT_EQ(panel->availablePorts, (std::vector<std::string>{device.devicePath()}));
    EXPECT_FALSE(panel->controller->isSimulated());
    ASSERT_TRUE(click(*panel, "Connect"));
    ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    gui.frame();
    EXPECT_EQ(panel->statusText, "Connected to " + device.devicePath());
    ASSERT_TRUE(click(*panel, "Disconnect"));
    gui.frame();
    EXPECT_EQ(panel->availablePorts, (std::vector<std::string>{device.devicePath()}));
}

TEST_F(Panel, RealPortConnectsClaimsThePortAndDisconnects)
{
    auto panel = open("Column A");
    ASSERT_TRUE(click(*panel, "Connect"));
    ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    EXPECT_EQ(panel->controller->port, device.devicePath());
    gui.frame();
    EXPECT_EQ(gui.objects().portOwners[device.devicePath()], panel.get());
    EXPECT_TRUE(gui.item("Disconnect", windowOf(*panel)));
    EXPECT_FALSE(gui.item("Connect", windowOf(*panel)));

    ASSERT_TRUE(click(*panel, "Disconnect"));
    EXPECT_FALSE(panel->controller->isConnected());
    EXPECT_EQ(gui.objects().portOwners[device.devicePath()], nullptr);
    ASSERT_EQ(panel->disconnectThreads.size(), 1u);
    EXPECT_EQ(panel->disconnectThreads[0], std::this_thread::get_id());
    EXPECT_FALSE(qvtest::logMessagesContaining("doControllerDisconnect called").empty());
    gui.frame();
    EXPECT_TRUE(gui.item("Connect", windowOf(*panel)));
}

struct FailingConnect {
    const char* what;
    bool failSetup;
    bool badPort;
    const char* errorText;
};

class PanelFailingConnect : public Panel, public ::testing::WithParamInterface<FailingConnect> {};

TEST_P(PanelFailingConnect, IsRolledBackAndShownInRed)
{
    const FailingConnect& c = GetParam();
    if (c.badPort)
        ports.set({"/nonexistent/port"});
    auto panel = open("Failing");
    panel->failSetup = c.failSetup;
    ASSERT_TRUE(click(*panel, "Connect"));
    EXPECT_FALSE(panel->controller->isConnected());
    EXPECT_TRUE(panel->statusIsError);
    EXPECT_NE(panel->statusText.find(c.errorText), std::string::npos) << panel->statusText;
    EXPECT_FALSE(qvtest::logMessagesContaining("Error Connecting to Controller: " + panel->statusText).empty());
    // Nothing the attempt set up is left: the device is back with no controller.
    EXPECT_FALSE(panel->holdsColumn());
    EXPECT_TRUE(panel->controller->deviceList().empty());
    gui.frame();
    EXPECT_TRUE(gui.item("Connect", windowOf(*panel)));

    // The next attempt, without the fault, connects.
    ports.set({device.devicePath()});
    panel->availablePorts = {device.devicePath()};
    panel->failSetup = false;
    ASSERT_TRUE(click(*panel, "Connect"));
    EXPECT_TRUE(panel->controller->isConnected()) << panel->statusText;
    EXPECT_FALSE(panel->statusIsError);
}

INSTANTIATE_TEST_SUITE_P(Gui, PanelFailingConnect,
                         ::testing::Values(FailingConnect{"SetupThrows", true, false, "no column today"},
                                           FailingConnect{"PortMissing", false, true, "Failed To Initialize"}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Panel, VanishedPortIsHandedToTheGuiThreadAndRunsForACollapsedPanel)
{
    auto panel = open("Vanishing");
    ASSERT_TRUE(click(*panel, "Connect"));
    ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    panel->collapsed = true;
    gui.frame();

    // Unplugged: the port is no longer listed.
    ports.set({});
    // The disconnection is over once it has been logged, after its callback.
    ASSERT_TRUE(qvtest::waitUntil(
        [&] { return !qvtest::logMessagesContaining("Hardware Disconnect. (un-expected)").empty(); }));
    // The watchdog only recorded it.
    EXPECT_TRUE(panel->disconnectThreads.empty());
    gui.frame();
    ASSERT_EQ(panel->disconnectThreads.size(), 1u);
    EXPECT_EQ(panel->disconnectThreads[0], std::this_thread::get_id());
    EXPECT_FALSE(panel->holdsColumn());
    EXPECT_EQ(gui.objects().portOwners[device.devicePath()], nullptr);
    EXPECT_TRUE(panel->availablePorts.empty());
    gui.frame();
    EXPECT_EQ(panel->disconnectThreads.size(), 1u);
    panel->collapsed = false;
    gui.frame();
    EXPECT_FALSE(gui.item("Connect", windowOf(*panel)));
    EXPECT_FALSE(gui.item("Disconnect", windowOf(*panel)));
}

TEST_F(Panel, TwoPanelsCannotOpenOnePort)
{
    // B opens over A once A is connected.
    auto a = open("Column A");
    ASSERT_TRUE(click(*a, "Connect"));
    ASSERT_TRUE(a->controller->isConnected());
    auto b = open("Column B");

    // B's list names A beside the port.
    ASSERT_TRUE(click(*b, "Serial Port"));
    ASSERT_TRUE(gui.click(device.devicePath() + " (Column A)"));
    EXPECT_EQ(b->selectedPortIdx, 0);
    ASSERT_TRUE(click(*b, "Connect"));
    EXPECT_FALSE(b->controller->isConnected());
    EXPECT_TRUE(b->statusIsError);
    EXPECT_EQ(b->statusText, device.devicePath() + " is in use by Column A");
    EXPECT_EQ(gui.objects().portOwners[device.devicePath()], a.get());
    EXPECT_TRUE(a->controller->isConnected());
}

TEST_F(Panel, ClosingAConnectedPanelDisconnectsAndUnregistersIt)
{
    auto panel = open("Closing");
    ASSERT_TRUE(click(*panel, "Connect"));
    ASSERT_TRUE(panel->controller->isConnected());
    std::vector<bool> expectedFlags;
    DeviceController* controller = panel->controller.get();
    panel->isOpen = false;
    gui.frame();
    EXPECT_FALSE(controller->isConnected());
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(panel->disconnectThreads.size(), 1u);
    EXPECT_FALSE(qvtest::logMessagesContaining("Hardware Disconnected (expected)").empty());
    EXPECT_EQ(gui.objects().portOwners[device.devicePath()], nullptr);
    // The window and its controller can go; the control system keeps working without them.
    panel.reset();
    gui.frame();
    gui.objects().controlSystem->unInitialize();
}

} // namespace
