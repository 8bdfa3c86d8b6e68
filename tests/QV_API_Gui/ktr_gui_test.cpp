// The motorized KTR panel on frames without GL (its 3D view then cannot be built and the panel
// says so), driving a KTR stand on the device-chain emulator: the configuration rows and their
// ids, the devices each mode creates, a shared address refused, the chart-centre rows, "Home All
// Axis", the CSV copy and the model following the axes. The rows read the running commands'
// state while the command threads write it, so this test also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/Clipboard.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/MotorizedKTRGui.h"
#include "QV_API_Gui/ZaberGui.h"
#include "QV_API_Hardware/Composite_Control/KTRFraming.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "support/BoundedWait.h"
#include "support/Pty.h"
#include "support/ZaberEmulator.h"
#include "tests/QV_API_Gui/FieldTyping.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"

using namespace Kelvara;
using qvtest::ZaberEmulator;

namespace {

// Z (0 to 150 mm) at 1, X (0 to 100 mm) at 2, yaw and roll at 3 and 4, Y at 5.
std::vector<ZaberEmulator::DeviceConfig> stand()
{
    return {ZaberEmulator::linearDevice(1, 150), ZaberEmulator::linearDevice(2, 100), ZaberEmulator::rotaryDevice(3),
            ZaberEmulator::rotaryDevice(4), ZaberEmulator::linearDevice(5, 50)};
}

class KTRPanel : public ::testing::Test {
protected:
    KTRPanel() : chain(stand(), "ttyKTRPanel") {}
    void SetUp() override
    {
        const std::string folder = chain.linkFolder();
        setSerialPortLister([folder] { return qvtest::listFolder(folder); });
        gui.frame();
        panel = qvtest::openWindow(gui, std::make_shared<MotorizedKTRGui>());
        gui.frame();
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
    bool framesUntil(const std::function<bool()>& done) { return qvtest::framesUntil(gui, done); }
    void connect()
    {
        gui.frame();
        ASSERT_TRUE(QV_BOUNDED(click("Connect")));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
        gui.frame();
        gui.frame();
    }
    ZaberCommandSetAxisMovement* update(int slot)
    {
        return static_cast<ZaberCommandSetAxisMovement*>(panel->config.movementPackages[slot]->prepareUpdatePackage());
    }
    std::shared_ptr<MovementStateInfo> state(int slot)
    {
        return std::dynamic_pointer_cast<MovementStateInfo>(panel->config.commandStatuses[slot]->stateSnapshot());
    }
    std::vector<std::string> aliases()
    {
        std::vector<std::string> names;
        for (ZaberDeviceInfo* d : panel->config.allDevices())
            names.push_back(d ? d->alias : "");
        return names;
    }

    ZaberEmulator chain;
    GuiFrameHarness gui;
    std::shared_ptr<MotorizedKTRGui> panel;
};

TEST_F(KTRPanel, WithoutGlThePanelWorksWithoutItsViewAndSaysSo)
{
    EXPECT_EQ(panel->friendlyName, "Motorized KTR Controller");
    EXPECT_FALSE(panel->modelError.empty());
    EXPECT_TRUE(shows(panel->modelError));
    EXPECT_FALSE(panel->viewWindow);
    EXPECT_TRUE(shows("Linear Motorized Z Axis"));
    EXPECT_FALSE(shows("Home All Axis"));
}

TEST_F(KTRPanel, DefaultsCreateOnlyTheZAxisAndShowTheManualSlider)
{
    connect();
    EXPECT_EQ(aliases(), (std::vector<std::string>{"zAxis_KTR", "", "", "", ""}));
    EXPECT_EQ(panel->config.allDevices()[0]->zaberDeviceAddress, 1);
    EXPECT_TRUE(panel->config.manualXEnabled);
    EXPECT_FALSE(panel->config.motorizedXEnabled);
    EXPECT_TRUE(panel->renderer->partG.visible);
    EXPECT_TRUE(panel->renderer->partI.visible);
    EXPECT_FALSE(panel->renderer->partC.visible);
    EXPECT_FALSE(panel->renderer->partDB.visible);
    EXPECT_FALSE(panel->renderer->partO.visible);
    // Starts where the axis stands, not towards 100 mm.
    EXPECT_FLOAT_EQ(update(0)->disp_target, 0);
    update(0)->disp_target = 30;
    panel->config.movementPackages[0]->markUpdatePackageReady();
    ASSERT_TRUE(framesUntil([&] { return std::abs(state(0)->currentPos - 30) < 0.01; }));
    // The model follows: part AB down by the Z position.
    gui.frame();
    EXPECT_NEAR(panel->renderer->partAB.translation().z, -30, 0.01);
    EXPECT_TRUE(shows("Z Target mm"));
    EXPECT_FALSE(shows("X Target mm") && gui.item("X Axis", label()));
}

struct IdCase {
    const char* name;
    int mode;
    bool y;
    int z, x, yId, yaw, roll;
    // Shown after one frame.
    int wantX, wantY, wantYaw, wantRoll;
};
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class KTRIds : public KTRPanel, public ::testing::WithParamInterface<IdCase> {};

TEST_P(KTRIds, IdsAreRaisedToStayStrictlyIncreasing)
{
    const IdCase& c = GetParam();
    panel->config.xSliderMode = c.mode;
    panel->config.yAxisEnabled = c.y;
    panel->config.zDeviceId = c.z;
    panel->config.xDeviceId = c.x;
    panel->config.yDeviceId = c.yId;
    panel->config.yawDeviceId = c.yaw;
    panel->config.rollDeviceId = c.roll;
    gui.frame();
    EXPECT_EQ(panel->config.xDeviceId, c.wantX);
    EXPECT_EQ(panel->config.yDeviceId, c.wantY);
    EXPECT_EQ(panel->config.yawDeviceId, c.wantYaw);
    EXPECT_EQ(panel->config.rollDeviceId, c.wantRoll);
}

INSTANTIATE_TEST_SUITE_P(
    Gui, KTRIds,
    ::testing::Values(IdCase{"MotorizedXBelowZ", 1, false, 4, 3, 3, 2, 3, 5, 3, 2, 3},
                      IdCase{"MotorizedXAndYBelow", 1, true, 4, 3, 2, 2, 3, 5, 6, 2, 3},
                      IdCase{"AlreadyIncreasingStays", 1, true, 1, 7, 9, 2, 3, 7, 9, 2, 3},
                      IdCase{"GimbalDefaults", 2, false, 1, 2, 3, 2, 3, 2, 3, 2, 3},
                      IdCase{"GimbalBelowZ", 2, false, 5, 2, 3, 1, 1, 2, 3, 6, 7},
                      // Manual slider: no X, Y or gimbal rows, nothing raised.
                      IdCase{"ManualRaisesNothing", 0, true, 9, 1, 1, 1, 1, 1, 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModeCase {
    const char* name;
    int mode;
    bool y;
    std::vector<std::string> aliases;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class KTRModes : public KTRPanel, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(KTRModes, EachModeCreatesItsAxes)
{
    const ModeCase& c = GetParam();
    panel->config.xSliderMode = 1;
    panel->config.yAxisEnabled = c.y;
    panel->config.yDeviceId = 5;
    gui.frame();
    panel->config.xSliderMode = c.mode;
    panel->config.yawDeviceId = 3;
    panel->config.rollDeviceId = 4;
    connect();
    EXPECT_EQ(aliases(), c.aliases);
    for (int slot = 3; slot < 5; ++slot) {
        if (!panel->config.commandStatuses[slot])
            continue;
        SCOPED_TRACE(slot);
        EXPECT_TRUE(panel->config.deviceAxes[slot].second->isRadial);
        EXPECT_EQ(update(slot)->units, MovementCommandPackage::Units_Degrees);
        EXPECT_FLOAT_EQ(update(slot)->disp_target, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gui, KTRModes,
    ::testing::Values(
        ModeCase{"MotorizedX", 1, false, {"zAxis_KTR", "xAxis_KTR", "", "", ""}},
        ModeCase{"MotorizedXWithY", 1, true, {"zAxis_KTR", "xAxis_KTR", "yAxis_KTR", "", ""}},
        ModeCase{"Gimbal", 2, false, {"zAxis_KTR", "", "", "xGimbalAxis_KTR", "yGimbalAxis_KTR"}},
        // The hidden Y flag creates no Y device under the gimbal: it would share roll's address.
        ModeCase{"GimbalWithHiddenYFlag", 2, true, {"zAxis_KTR", "", "", "xGimbalAxis_KTR", "yGimbalAxis_KTR"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KTRPanel, TwoSlotsOnOneAddressAreRefusedWithAMessage)
{
    panel->config.xSliderMode = 2;
    gui.frame();
    // Set behind the rows' back: the devices are checked before any is made.
    panel->config.yawDeviceId = 1;
    try {
        panel->setupDevices();
        ADD_FAILURE() << "a shared address was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "zAxis_KTR and xGimbalAxis_KTR share Zaber device address 1");
    }
    EXPECT_TRUE(panel->controller->deviceList().empty());
    EXPECT_EQ(aliases(), (std::vector<std::string>(5, "")));
}

TEST_F(KTRPanel, GimbalRowsAreInDegreesAndTheCsvListsEveryAxis)
{
    panel->config.xSliderMode = 2;
    gui.frame();
    panel->config.yawDeviceId = 3;
    panel->config.rollDeviceId = 4;
    connect();
    ASSERT_TRUE(shows("X Target Angle (Degrees)"));
    ASSERT_TRUE(shows("Y Target Angle (Degrees)"));
    // Each command publishes its first state a pass after it started: copied before that, an axis
    // would read as all zeros.
    ASSERT_TRUE(framesUntil([&] {
        for (int slot : {0, 3, 4})
            if (!state(slot) || state(slot)->currentTargetVel == 0)
                return false;
        return true;
    }));

    ASSERT_TRUE(click("Copy State To Clipboard (CSV)"));
    const std::string csv = Kelvara::clipboardText();
    EXPECT_EQ(csv, panel->stateCsv());
    const std::string header = "zaber device ID, pos, vel, acc, target pos, target vel, target acc\r\n";
    ASSERT_EQ(csv.rfind(header, 0), 0u) << csv;
    std::vector<std::string> lines;
    for (size_t at = header.size(); at < csv.size();) {
        const size_t end = csv.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << csv;
        lines.push_back(csv.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 3u) << csv;
    EXPECT_EQ(lines[0].substr(0, 2), "1,");
    EXPECT_EQ(lines[1].substr(0, 2), "3,");
    EXPECT_EQ(lines[2].substr(0, 2), "4,");
}

TEST_F(KTRPanel, HomeAllHomesTheAxesAwayFromHomeOnly)
{
    panel->config.xSliderMode = 1;
    gui.frame();
    connect();
    // X stays home; Z goes away from it.
    update(0)->disp_target = 20;
    panel->config.movementPackages[0]->markUpdatePackageReady();
    ASSERT_TRUE(framesUntil([&] { return state(1)->isHomed && state(0)->currentPos > 10; }));
    ASSERT_TRUE(click("Home All Axis"));
    EXPECT_TRUE(update(0)->doNativeHome);
    EXPECT_FALSE(update(1)->doNativeHome);
    gui.frame();
    EXPECT_TRUE(shows("Z Pos mm"));
    ASSERT_TRUE(framesUntil([&] { return !update(0)->doNativeHome; }));
    EXPECT_NEAR(chain.position(1), 0, 1e-6);
    EXPECT_FLOAT_EQ(update(0)->disp_target, 0);
    for (const auto& r : chain.requests())
        EXPECT_FALSE(r.address == 2 && r.command == "home");
}

TEST_F(KTRPanel, ChartCenterRowsConvertAndKeepUntouchedTargets)
{
    panel->config.xSliderMode = 1;
    gui.frame();
    connect();
    update(0)->disp_target = 12.345678f;
    update(1)->disp_target = 33.3333f;
    for (int slot : {0, 1})
        panel->config.movementPackages[slot]->markUpdatePackageReady();
    for (int i = 0; i < 5; ++i)
        gui.frame();
    // Untouched: the round trip leaves the targets as they were, bit for bit.
    EXPECT_EQ(update(0)->disp_target, 12.345678f);
    EXPECT_EQ(update(1)->disp_target, 33.3333f);
    const Vector3D c = panel->toCameraFrame(Vector3D(33.3333f, 0, 12.345678f));
    EXPECT_NEAR(panel->chartCenterTarget.x, c.x, 1e-3);
    EXPECT_NEAR(panel->chartCenterTarget.z, c.z, 1e-3);
    // No Y axis: the Y row's range is one point.
    EXPECT_NEAR(panel->chartCenterTarget.y, panel->framing->ChartCenterHome_CameraCenterFrame.y, 1e-3);
}

// Beside the typed entries: a marker position that is not a number, however it got there, gives the
// chart-centre rows no bounds ImGui would abort on, and the panel draws on.
TEST_F(KTRPanel, AMarkerPositionThatIsNoNumberLeavesEveryRowDrawn)
{
    panel->config.xSliderMode = 1;
    gui.frame();
    connect();
    panel->config.mountPointScenePos = glm::vec3(std::nanf(""), INFINITY, -INFINITY);
    panel->config.chartCenterOffset = glm::vec3(std::nanf(""));
    for (int i = 0; i < 5; ++i)
        gui.frame();
    EXPECT_TRUE(shows("X Target mm"));
    EXPECT_TRUE(shows("Chart Center Target (Camera Coordinates)"));
}

struct ChartZCase {
    const char* name;
    const char* typed;
    // Which end of the chart-centre Z range is committed, and so which end of the Z axis.
    bool upperEnd;
};
void PrintTo(const ChartZCase& c, std::ostream* os) { *os << c.name; }

class KTRChartZ : public KTRPanel, public ::testing::WithParamInterface<ChartZCase> {};

// The chart-centre Z row shares its label with the Z axis row above it: its field is the first
// one of that label below the chart-centre target's heading.
TEST_P(KTRChartZ, ATargetBeyondTheRangeCommitsTheNearerEnd)
{
    const ChartZCase& c = GetParam();
    connect();
    update(0)->disp_target = 40;
    panel->config.movementPackages[0]->markUpdatePackageReady();
    gui.frame();
    const float cameraBefore = panel->chartCenterTarget.z;

    std::optional<GuiItem> field;
    bool belowHeading = false;
    for (const GuiItem& item : gui.items()) {
        if (item.window != label())
            continue;
        belowHeading = belowHeading || item.label == "Chart Center Target (Camera Coordinates)";
        if (belowHeading && item.label == "Z Target mm##entry") {
            field = item;
            break;
        }
    }
    ASSERT_TRUE(field);
    ASSERT_NE(field->minY, gui.item("Z Target mm##entry", label())->minY) << "the axis row's field";
    qvtest::retype(gui, *field, 30, c.typed);

    // The Z axis maps reversed onto the chart-centre Z: its lower limit gives the upper end.
    const ZaberAxisInfo& axis = *panel->config.deviceAxes[0].second;
    const float axisEnd = c.upperEnd ? axis.minPosLimit : axis.maxPosLimit;
    const Vector3D lo = panel->toCameraFrame(Vector3D(0, 0, axis.minPosLimit));
    const Vector3D hi = panel->toCameraFrame(Vector3D(0, 0, axis.maxPosLimit));
    const float cameraEnd = c.upperEnd ? std::max(lo.z, hi.z) : std::min(lo.z, hi.z);
    EXPECT_NEAR(panel->chartCenterTarget.z, cameraEnd, 1e-3);
    EXPECT_NEAR(update(0)->disp_target, axisEnd, 1e-3);
    // The axis target moves by the same amount the other way.
    EXPECT_NEAR(update(0)->disp_target - 40, -(panel->chartCenterTarget.z - cameraBefore), 1e-3);
    ASSERT_TRUE(framesUntil([&] { return std::abs(state(0)->currentPos - axisEnd) < 0.01; }));
}

INSTANTIATE_TEST_SUITE_P(Gui, KTRChartZ,
                         ::testing::Values(ChartZCase{"AboveTheUpperEnd", "99999", true},
                                           ChartZCase{"BelowTheLowerEnd", "-99999", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
