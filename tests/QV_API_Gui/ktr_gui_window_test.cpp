// The motorized KTR panel in the real control window (GLFW, OpenGL, a private Xvfb with Mesa),
// opened from the Devices menu with its "KTR View (Beta)" window, driving a KTR stand (Z, motorized
// X, Y) on the device-chain emulator: connect, move in chart coordinates, home, the markers, and
// the view closed with the panel. Each state is written as PNG into <build>/screenshots, the whole
// window and the 3D view's own image, for a person to look at.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <spdlog/fmt/fmt.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/KTRViewGui.h"
#include "QV_API_Gui/MotorizedKTRGui.h"
#include "QV_API_Gui/ZaberGui.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "QV_API_Hardware/Composite_Control/KTRFraming.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "support/Pty.h"
#include "support/Screenshot.h"
#include "support/ZaberEmulator.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/NumberFieldTable.h"
#include "tests/QV_API_Gui/WindowTestSupport.h"

using namespace Kelvara;
using qvtest::ZaberEmulator;

namespace {

// Z (0 to 150 mm), X (0 to 100 mm) and Y (0 to 50 mm) at 1, 2 and 3.
std::vector<ZaberEmulator::DeviceConfig> zxyStand()
{
    return {ZaberEmulator::linearDevice(1, 150), ZaberEmulator::linearDevice(2, 100), ZaberEmulator::linearDevice(3, 50)};
}

class KTRWindow : public qvtest::ControlWindowTest {
protected:
    explicit KTRWindow(std::vector<ZaberEmulator::DeviceConfig> devices = zxyStand())
        : chain(std::move(devices), "ttyKTRWindow")
    {
    }
    void SetUp() override
    {
        const std::string folder = chain.linkFolder();
        setSerialPortLister([folder] { return qvtest::listFolder(folder); });
        panel = openPanel<MotorizedKTRGui>("New Motorized KTR", 1500, 1150, 2);
        ASSERT_TRUE(panel);
        ASSERT_TRUE(panel->viewWindow) << panel->modelError;
        ASSERT_TRUE(panel->modelError.empty()) << panel->modelError;
    }
    void TearDown() override
    {
        ControlWindowTest::TearDown();
        setSerialPortLister(nullptr);
    }
    // The window with the pointer off both windows, and the view's own image.
    void picture(const std::string& name)
    {
        Access::pointer(gui, 1490, 1140, false);
        shot("motorized_ktr_" + name);
        EXPECT_FALSE(qvtest::writeScreenshot(panel->renderer->readImage(), "motorized_ktr_view_" + name).empty());
    }
    // The chart-centre rows share their labels with the axis rows above them: the n-th slider
    // below the chart-centre target's heading, pressed `x` pixels right of its left edge.
    void clickChartRow(int n, float x)
    {
        scrollPanel(-40);
        const GuiItem heading = waitForItem("Chart Center Target (Camera Coordinates)", panelLabel);
        const GuiItem axisRow = waitForItem("X Target mm", panelLabel);
        const float rowHeight = axisRow.maxY - axisRow.minY;
        const float y = heading.maxY + ImGuiSpacing + (n + 0.5f) * rowHeight + n * ImGuiSpacing;
        for (bool down : {false, true, false}) {
            Access::pointer(gui, axisRow.minX + x, y, down);
            gui.update();
        }
        Access::pointer(gui, 1490, 1140, false);
        gui.update();
    }
    static constexpr float ImGuiSpacing = 4;
    // Wheel steps over the panel (negative: down), for the rows below its fold.
    void scrollPanel(float steps)
    {
        // The middle of the panel, which opens at the window's top left.
        Access::pointer(gui, 600, 600, false);
        gui.update();
        Access::wheel(gui, steps);
        gui.update();
        gui.update();
    }
    // Frames built whether or not anything changed.
    void frames(int n)
    {
        for (int i = 0; i < n; ++i) {
            Access::forceNextFrame(gui);
            gui.update();
        }
    }
    // What the axis's command last published (its targets are those it was given).
    std::shared_ptr<MovementStateInfo> state(int slot) { return zaberAxisState(panel->config.commandStatuses[slot]); }
    // Motorized X with a Y stage, connected, every axis having published its first state.
    void connectZXY()
    {
        ASSERT_TRUE(click("Motorized X Slider"));
        ASSERT_TRUE(click("Linear Y Axis"));
        ASSERT_TRUE(click("Connect"));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
        ASSERT_TRUE(framesUntil([&] {
            for (int slot : {0, 1, 2})
                if (!panel->config.commandStatuses[slot] || !panel->config.commandStatuses[slot]->stateSnapshot())
                    return false;
            return true;
        }));
    }
    ZaberCommandSetAxisMovement* update(int slot)
    {
        return static_cast<ZaberCommandSetAxisMovement*>(panel->config.movementPackages[slot]->prepareUpdatePackage());
    }

    ZaberEmulator chain;
    std::shared_ptr<MotorizedKTRGui> panel;
};

struct Rect {
    float x0, y0, x1, y1;
    explicit Rect(const StandardWindow& w)
        : x0(w.windowPos[0]), y0(w.windowPos[1]), x1(w.windowPos[0] + w.windowSize[0]), y1(w.windowPos[1] + w.windowSize[1])
    {
    }
    bool overlaps(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

TEST_F(KTRWindow, TheViewOpensBesideItsPanelAndStaysWhereTheUserMovesIt)
{
    frames(6);
    const Rect view(*panel->viewWindow), panelRect(*panel);
    EXPECT_FALSE(view.overlaps(panelRect)) << "view " << view.x0 << "," << view.y0 << "-" << view.x1 << "," << view.y1
                                           << " panel " << panelRect.x0 << "," << panelRect.y0 << "-" << panelRect.x1
                                           << "," << panelRect.y1;
    // To the right of the panel, inside the main window.
    EXPECT_GE(view.x0, panelRect.x1);
    EXPECT_LE(view.x1, 1500);
    EXPECT_LE(view.y1, 1150);
    shot("motorized_ktr_opened_with_view_beside");

    // Dragged by its title bar, it stays where it was put.
    const float x = view.x0 + 60, y = view.y0 + 8;
    for (float dy : {0.0f, 0.0f, 20.0f, 60.0f, 100.0f}) {
        Access::pointer(gui, x - dy, y + dy, true);
        frames(1);
    }
    Access::pointer(gui, x - 100, y + 100, false);
    frames(6);
    const Rect moved(*panel->viewWindow);
    EXPECT_NEAR(moved.x0, view.x0 - 100, 1);
    EXPECT_NEAR(moved.y0, view.y0 + 100, 1);
}

TEST_F(KTRWindow, ConnectsMovesInChartCoordinatesHomesAndClosesItsView)
{
    auto windows = Access::objects(gui)->windows;
    ASSERT_EQ(windows.size(), 2u);
    // The view comes first, so it is drawn before its panel.
    EXPECT_EQ(windows[0], panel->viewWindow);
    EXPECT_EQ(panel->viewWindow->friendlyName, "KTR View (Beta)");
    picture("not_connected");

    ASSERT_TRUE(click("Motorized X Slider"));
    ASSERT_TRUE(click("Linear Y Axis"));
    gui.update();
    EXPECT_EQ(panel->config.xDeviceId, 2);
    EXPECT_EQ(panel->config.yDeviceId, 3);
    EXPECT_TRUE(panel->renderer->partC.visible);
    EXPECT_TRUE(panel->renderer->partK.visible);
    EXPECT_FALSE(panel->renderer->partG.visible);
    picture("configured");

    // X and Y stand away from home and have not been homed since.
    chain.setPosition(2, 1, 40);
    chain.setPosition(3, 1, 5);
    ASSERT_TRUE(click("Connect"));
    ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    gui.update();
    EXPECT_TRUE(shows("Z Axis"));
    EXPECT_TRUE(shows("X Axis"));
    EXPECT_TRUE(shows("Y Axis"));
    picture("connected");

    ASSERT_TRUE(click("Home All Axis"));
    EXPECT_TRUE(update(1)->doNativeHome);
    ASSERT_TRUE(framesUntil([&] { return chain.position(2) < 30; }));
    picture("homing");
    ASSERT_TRUE(framesUntil([&] {
        return !update(0)->doNativeHome && !update(1)->doNativeHome && !update(2)->doNativeHome;
    }));
    EXPECT_NEAR(chain.position(2), 0, 1e-6);
    EXPECT_NEAR(chain.position(3), 0, 1e-6);
    picture("homed");

    // The chart-centre X row's far right end: the X stage goes to its far end.
    clickChartRow(0, 399);
    ASSERT_TRUE(framesUntil([&] { return chain.position(2) > 90; }));
    // And the chart-centre Y row, a third along.
    clickChartRow(1, 140);
    ASSERT_TRUE(framesUntil([&] { return chain.position(3) > 10; }));
    ASSERT_TRUE(framesUntil([&] { return chain.motion(2).speed == 0 && chain.motion(3).speed == 0; }));
    // The model follows what the axes' commands report, which is where the stages stood at their
    // last pass: the three axes share one port, so a pass of each may still be under way.
    EXPECT_TRUE(framesUntil([&] {
        return std::abs(panel->renderer->partD.translation().x - chain.position(2)) < 0.5
            && std::abs(panel->renderer->partK.translation().y - chain.position(3)) < 0.5;
    })) << panel->renderer->partD.translation().x << " " << chain.position(2) << ", "
        << panel->renderer->partK.translation().y << " " << chain.position(3);
    picture("moved");

    // The markers: hiding the mount point's axes changes the view's image.
    scrollPanel(-40);
    ASSERT_TRUE(click("Axis Handles"));
    scrollPanel(-40);
    ASSERT_TRUE(shows("Mount Point"));
    ASSERT_TRUE(click("Show"));
    EXPECT_FALSE(panel->renderer->mountPointAxes->show);
    picture("markers");

    // Closing the panel closes its view too.
    panel->isOpen = false;
    ASSERT_TRUE(framesUntil([&] { return Access::objects(gui)->windows.empty(); }));
}

// Z at 1 and a gimbal whose yaw stage turns 0 to 360 degrees (at 2) and whose roll stage turns
// ±180 (at 3).
std::vector<ZaberEmulator::DeviceConfig> gimbalStand()
{
    auto yaw = ZaberEmulator::rotaryDevice(2);
    yaw.axes[0].limitMin = 0;
    yaw.axes[0].limitMax = 360;
    return {ZaberEmulator::linearDevice(1, 150), yaw, ZaberEmulator::rotaryDevice(3)};
}

class GimbalKTRWindow : public KTRWindow {
protected:
    GimbalKTRWindow() : KTRWindow(gimbalStand()) {}
};

TEST_F(GimbalKTRWindow, EachGimbalRowSpansItsStagesOwnTravel)
{
    ASSERT_TRUE(click("Gimbal"));
    ASSERT_TRUE(click("Connect"));
    ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    ASSERT_TRUE(framesUntil([&] { return panel->config.commandStatuses[4] && state(4)->currentTargetPos == 0; }));
    ASSERT_TRUE(typeInto(ItemRef("X Target Angle (Degrees)##entry", "Gimbal X Axis"), "250"));
    ASSERT_TRUE(framesUntil([&] { return std::abs(chain.position(2) - 250) < 0.01; }));
    // The roll stage's travel ends at 180.
    ASSERT_TRUE(typeInto(ItemRef("Y Target Angle (Degrees)##entry", "Gimbal Y Axis"), "250"));
    ASSERT_TRUE(framesUntil([&] { return std::abs(chain.position(3) - 180) < 0.01; }));
    picture("gimbal_yaw_at_250");
}

// A connect that fails is said beside Connect and is no lost connection; pulling the adapter while
// the axes track is said in red, and not taken for a Disconnect the user asked for. Closing the
// pseudo-terminal under a running emulator is not thread-clean, so this case lives here.
TEST_F(KTRWindow, AFailedConnectAndAVanishedPortAreToldApart)
{
    chain.misbehave(ZaberEmulator::Fault::Reject, 1, "move abs", 1);
    ASSERT_TRUE(click("Connect"));
    ASSERT_FALSE(panel->controller->isConnected());
    EXPECT_TRUE(panel->statusIsError);
    EXPECT_TRUE(panel->commandError.empty()) << panel->commandError;
    EXPECT_TRUE(shows(panel->statusText));

    ASSERT_TRUE(click("Connect"));
    ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    EXPECT_TRUE(panel->commandError.empty()) << panel->commandError;
    chain.vanish();
    ASSERT_TRUE(framesUntil([&] { return !panel->controller->isConnected(); }));
    gui.update();
    EXPECT_EQ(panel->commandError, "Connection lost: " + chain.devicePath());
    EXPECT_TRUE(shows(panel->commandError));
    EXPECT_FALSE(shows("Z Axis"));
    picture("port_vanished");
}

// The rows of Z, X and Y at the program's pace while their commands run: what is typed, dragged and
// clicked reaches the axis. The chart-centre rows below them edit the same targets in the same
// frame, and must not take the rows' edits away.
TEST_F(KTRWindow, EveryAxisRowReachesItsAxisAtTheProgramsPace)
{
    connectZXY();
    struct Row {
        int slot;
        int address;
        const char* separator;
        const char* target;
        float typed[3];
        float far;
    };
    const Row rows[] = {
        {0, 1, "Z Axis", "Z Target mm", {12.5f, 40, 7.25f}, 140},
        {1, 2, "X Axis", "X Target mm", {33, 8.5f, 21}, 95},
        {2, 3, "Y Axis", "Y Target mm", {4.5f, 30, 11}, 48},
    };
    const char* velocity = "velocity (Measured, Position Derived)";
    const char* acceleration = "acceleration (Measured, Velocity Derived)";
    const auto reachesCommand = std::chrono::seconds(3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.separator);
        const ItemRef entry(std::string(row.target) + "##entry", row.separator);
        for (float typed : row.typed) {
            ASSERT_TRUE(typeInto(entry, fmt::format("{}", typed)));
            EXPECT_TRUE(framesUntil([&] { return state(row.slot)->currentTargetPos == typed; }, reachesCommand))
                << "typed " << typed << ", the axis was told " << state(row.slot)->currentTargetPos;
        }
        EXPECT_TRUE(framesUntil([&] { return std::abs(chain.position(row.address) - row.typed[2]) < 0.01; }));

        // The slider (400 pixels wide, its label beside it) dragged from a tenth to three fifths.
        const float width = 400;
        const ZaberAxisInfo& limits = *panel->config.deviceAxes[row.slot].second;
        ASSERT_TRUE(drag(ItemRef(row.target, row.separator), 0.1f * width, 0.6f * width));
        const float low = limits.minPosLimit + 0.5f * (limits.maxPosLimit - limits.minPosLimit);
        const float high = limits.minPosLimit + 0.7f * (limits.maxPosLimit - limits.minPosLimit);
        EXPECT_TRUE(framesUntil([&] {
            const float t = state(row.slot)->currentTargetPos;
            return t > low && t < high;
        }, reachesCommand)) << "dragged, the axis was told " << state(row.slot)->currentTargetPos;

        // Home: the axis goes to 0 and the run ends there.
        ASSERT_TRUE(click(ItemRef("Home", row.separator)));
        EXPECT_TRUE(framesUntil([&] { return state(row.slot)->homing; }, reachesCommand)) << "the Home tick was lost";
        EXPECT_TRUE(framesUntil([&] { return chain.position(row.address) == 0 && !state(row.slot)->homing; }));

        // STOP while the axis runs to its far end: it stays short of it, where STOP found it.
        ASSERT_TRUE(typeInto(entry, fmt::format("{}", row.far)));
        ASSERT_TRUE(framesUntil([&] { return chain.position(row.address) > 2; }));
        ASSERT_TRUE(click(ItemRef("STOP", row.separator)));
        EXPECT_TRUE(framesUntil([&] { return state(row.slot)->currentTargetPos < row.far - 1; }, reachesCommand))
            << "STOP was lost";
        EXPECT_TRUE(framesUntil([&] { return chain.motion(row.address).speed == 0; }));
        EXPECT_LT(chain.position(row.address), row.far - 1);

        // The motion settings.
        ASSERT_TRUE(click(ItemRef("Motion Settings", row.separator)));
        ASSERT_TRUE(typeIntoByCtrlClick(ItemRef(velocity, row.separator), "7.5"));
        EXPECT_TRUE(framesUntil([&] { return state(row.slot)->currentTargetVel == 7.5f; }, reachesCommand))
            << "velocity typed, the axis was told " << state(row.slot)->currentTargetVel;
        const float accel = (limits.minAccLimit + limits.maxAccLimit) / 2 + 1;
        ASSERT_TRUE(typeIntoByCtrlClick(ItemRef(acceleration, row.separator), fmt::format("{}", accel)));
        EXPECT_TRUE(framesUntil([&] { return state(row.slot)->currentTargetAcc == accel; }, reachesCommand))
            << "acceleration typed, the axis was told " << state(row.slot)->currentTargetAcc;
        ASSERT_TRUE(click(ItemRef("Motion Settings", row.separator)));
    }
    picture("every_row_driven");
}

class KTRNumberFields : public qvtest::NumberFieldTable<KTRWindow> {
protected:
    using Field = qvtest::NumberFieldCase;
    static std::function<float()> fixed(float v)
    {
        return [v] { return v; };
    }
    static std::function<float()> of(const int& v)
    {
        return [&v] { return float(v); };
    }
    static std::function<float()> of(const float& v)
    {
        return [&v] { return v; };
    }
    // An id is raised above the one before it, up to the highest address.
    static std::function<float()> above(const int& last)
    {
        return [&last] { return float(std::min(last + 1, 99)); };
    }
    // The chart-centre target's range on one of its rows (0 x, 1 y, 2 z), as the row has it.
    float chartEnd(int component, bool high)
    {
        Vector3D lo{0, 0, 0}, hi{0, 0, 0};
        const int slots[3] = {1, 2, 0};
        float* los[3] = {&lo.x, &lo.y, &lo.z};
        float* his[3] = {&hi.x, &hi.y, &hi.z};
        for (int i = 0; i < 3; ++i)
            if (const auto& axis = panel->config.deviceAxes[slots[i]].second; axis && panel->config.commandStatuses[slots[i]]) {
                *los[i] = axis->minPosLimit;
                *his[i] = axis->maxPosLimit;
            }
        const Vector3D l = panel->toCameraFrame(lo), h = panel->toCameraFrame(hi);
        const float ls[3] = {l.x, l.y, l.z}, hs[3] = {h.x, h.y, h.z};
        return high ? hs[component] : ls[component];
    }
};

// The device ids before connecting: Zaber's addresses 1 to 99, each above the one before it up to
// the highest address.
TEST_F(KTRNumberFields, TheDeviceIdsTakeEveryEntry)
{
    ASSERT_TRUE(click("Motorized X Slider"));
    ASSERT_TRUE(click("Linear Y Axis"));
    KTRConfigHelper& c = panel->config;
    const char* id = "Zaber Device ID";
    for (const Field& field : {
             Field{"Z id", id, "Linear Motorized Z Axis", id, false, true, of(c.zDeviceId), fixed(1), fixed(99)},
             Field{"X id", id, "Motorized X Slider", id, false, true, of(c.xDeviceId), above(c.zDeviceId), fixed(99)},
             Field{"Y id", id, "Linear Y Axis", id, false, true, of(c.yDeviceId), above(c.xDeviceId), fixed(99)},
         })
        typeEveryEntry(field);
    ASSERT_TRUE(click("Gimbal"));
    const char* yaw = "Zaber Device ID (Yaw)";
    const char* roll = "Zaber Device ID (Roll)";
    typeEveryEntry({"yaw id", yaw, "", yaw, false, true, of(c.yawDeviceId), above(c.zDeviceId), fixed(99)});
    typeEveryEntry({"roll id", roll, "", roll, false, true, of(c.rollDeviceId), above(c.yawDeviceId), fixed(99)});
}

// Connected: every axis row and its motion settings.
TEST_F(KTRNumberFields, TheAxisRowsTakeEveryEntry)
{
    connectZXY();
    const struct {
        int slot;
        const char* separator;
        const char* row;
    } axes[] = {{0, "Z Axis", "Z Target mm"}, {1, "X Axis", "X Target mm"}, {2, "Y Axis", "Y Target mm"}};
    for (const auto& a : axes)
        typeIntoZaberAxis(a.separator, a.row, *panel->config.deviceAxes[a.slot].second,
                          [this, slot = a.slot] { return update(slot); });
    picture("number_fields_axis_rows_typed");
}

// Connected: the chart-centre rows and the scene positions of the markers.
TEST_F(KTRNumberFields, TheChartCentreRowsAndScenePositionsTakeEveryEntry)
{
    connectZXY();
    const char* chart = "Chart Center Target (Camera Coordinates)";
    const char* chartRows[3] = {"X Target mm", "Y Target mm", "Z Target mm"};
    float* chartTarget[3] = {&panel->chartCenterTarget.x, &panel->chartCenterTarget.y, &panel->chartCenterTarget.z};
    for (int i = 0; i < 3; ++i) {
        auto low = [this, i] { return chartEnd(i, false); };
        auto high = [this, i] { return chartEnd(i, true); };
        typeEveryEntry({std::string("chart ") + chartRows[i] + " entry", std::string(chartRows[i]) + "##entry", chart,
                        chartRows[i], false, false, of(*chartTarget[i]), low, high});
        typeEveryEntry({std::string("chart ") + chartRows[i] + " slider", chartRows[i], chart, chartRows[i], true, false,
                        of(*chartTarget[i]), low, high});
    }

    ASSERT_TRUE(click("Axis Handles"));
    const char* scene = "Scene Position mm";
    // A product that is no number, typed as ImGui's fields allow: 0 times 1e39.
    ASSERT_EQ(panel->config.chartCenterOffset.x, 0);
    ASSERT_TRUE(typeIntoByCtrlClick(ItemRef(std::string(scene) + "##0", "Chart Center Offset"), "*1e39"));
    EXPECT_EQ(panel->config.chartCenterOffset.x, 0);
    EXPECT_TRUE(itemAfter(ItemRef(std::string(scene) + ": not a number; the value is kept", "Chart Center Offset"),
                          panelLabel));
    refusalInEveryLanguage(untranslated(scene), "motorized_ktr_number_refused");
    ASSERT_TRUE(typeIntoByCtrlClick(ItemRef(std::string(scene) + "##0", "Chart Center Offset"), "0"));
    for (int i = 0; i < 3; ++i) {
        const std::string part = std::string(scene) + "##" + std::to_string(i);
        typeEveryEntry({"mount point " + part, part, "Mount Point", scene, true, false,
                        of(panel->config.mountPointScenePos[i]), fixed(-10000), fixed(10000)});
        typeEveryEntry({"chart centre offset " + part, part, "Chart Center Offset", scene, true, false,
                        of(panel->config.chartCenterOffset[i]), fixed(-10000), fixed(10000)});
    }
    picture("number_fields_chart_rows_typed");

    // The program goes on to close as it should, and writes its window file.
    Access::requestClose(gui);
    QV_BOUNDED(gui.update());
    EXPECT_TRUE(std::filesystem::exists(ControlSingleton::appDataDir() / "ControlInterfaceObjects.json"));
}

} // namespace
