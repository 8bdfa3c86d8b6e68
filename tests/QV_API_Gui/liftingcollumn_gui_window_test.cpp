// The lifting column panel in the real control window (GLFW, OpenGL, a private Xvfb with Mesa)
// driving a RoboClaw on a pseudo-terminal, opened from the Devices menu. Each state is written as
// PNG into <build>/screenshots for a person to look at.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/LiftingCollumnGui.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "support/BoundedWait.h"
#include "support/RoboClawSimulator.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/NumberFieldTable.h"
#include "tests/QV_API_Gui/WindowTestSupport.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::RoboClawSimulator;

namespace {

constexpr uint8_t cmdReadEnc = 16;

class LiftingColumnWindow : public qvtest::ControlWindowTest {
protected:
    void SetUp() override
    {
        qvtest::prepareHomableColumn(device);
        ports.set({device.devicePath()});
        // Room for every row of the panel at the window's font size.
        panel = openPanel<LiftingCollumnGui>("New Lifting Collumn", 1200, 780);
        ASSERT_TRUE(panel);
    }

    float targetCounts()
    {
        return static_cast<LiftingCollumnCommandMovementPackage*>(panel->trackingPackage->prepareUpdatePackage())
            ->disp_target;
    }
    void connect()
    {
        ASSERT_TRUE(click("Connect"));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    }

    RoboClawSimulator device;
    qvtest::PortList ports;
    std::shared_ptr<LiftingCollumnGui> panel;
};

TEST_F(LiftingColumnWindow, ConnectsTracksHomesAndStops)
{
    // Opened from the Devices menu and saved as a device window under its own class name.
    const std::string saved = Access::objects(gui)->savedText();
    EXPECT_NE(saved.find("\"polymorphic_name\": \"Kelvara::LiftingCollumnGui\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"cereal_class_version\": 0"), std::string::npos) << saved;
    shot("lifting_collumn_not_connected");
    connect();
    shot("lifting_collumn_connected_idle");

    ASSERT_TRUE(click("Start Tracking"));
    ASSERT_NE(panel->trackingStatus, nullptr) << panel->commandError.text();
    // The middle of the millimetre slider: about 245 mm.
    ASSERT_TRUE(click("Target Y Height (mm)", "", 200));
    const float target = targetCounts();
    EXPECT_NEAR(target, 5000, 500);
    ASSERT_TRUE(framesUntil([&] { return std::abs(device.encoder() - target) < 20; }));
    shot("lifting_collumn_tracking");

    ASSERT_TRUE(click("Home (Lower to Limit)"));
    ASSERT_TRUE(panel->homingActive);
    ASSERT_TRUE(framesUntil([&] { return device.encoder() < 2000; }));
    shot("lifting_collumn_homing");
    ASSERT_TRUE(framesUntil([&] { return !panel->homingActive; }));
    EXPECT_EQ(device.encoder(), 0);
    EXPECT_FLOAT_EQ(targetCounts(), 0);
    shot("lifting_collumn_tracking_at_zero");

    ASSERT_TRUE(click("Stop Tracking"));
    EXPECT_EQ(panel->trackingStatus, nullptr);
    EXPECT_EQ(device.drive(), 0);
    EXPECT_TRUE(Access::item(gui, "Start Tracking", label()));
}

// Typed as a person types it, frame by frame at the program's pace: the column goes there.
TEST_F(LiftingColumnWindow, ATypedTargetIsTracked)
{
    connect();
    ASSERT_TRUE(click("Start Tracking"));
    ASSERT_NE(panel->trackingStatus, nullptr) << panel->commandError.text();
    ASSERT_TRUE(typeInto("Target Y Height (Encoder Counts)##entry", "3000"));
    EXPECT_FLOAT_EQ(targetCounts(), 3000);
    ASSERT_TRUE(framesUntil([&] { return std::abs(device.encoder() - 3000) < 20; }));
}

// Closing the pseudo-terminal under a running simulator is not thread-clean, so this case lives
// here rather than in the test that runs under ThreadSanitizer.
TEST_F(LiftingColumnWindow, APortGoneAtStartRefusesTrackingAndDisconnects)
{
    connect();
    device.vanish();
    ASSERT_TRUE(QV_BOUNDED(click("Start Tracking")));
    EXPECT_EQ(panel->trackingStatus, nullptr);
    EXPECT_FALSE(panel->controller->isConnected());
    EXPECT_EQ(panel->columnDevice->deviceController(), nullptr);
    gui.update();
    // The reason stays in view beside the connection panel.
    EXPECT_EQ(panel->commandError.text(), "Tracking not started: " + qvtest::lastCommandFailure(*panel->columnDevice));
    EXPECT_TRUE(Access::item(gui, panel->commandError.text(), label()));
    EXPECT_FALSE(Access::item(gui, "Start Tracking", label()));
}

TEST_F(LiftingColumnWindow, AFailedEncoderReadIsShownAndStartsNothing)
{
    connect();
    device.misbehave(RoboClawSimulator::Fault::CorruptCrc, 3, cmdReadEnc);
    ASSERT_TRUE(click("Start Tracking"));
    EXPECT_EQ(panel->trackingStatus, nullptr);
    EXPECT_EQ(panel->commandError.text(), "Tracking not started: " + qvtest::lastCommandFailure(*panel->columnDevice));
    EXPECT_TRUE(Access::item(gui, panel->commandError.text(), label()));
    shot("lifting_collumn_failed_encoder_read");
}

class LiftingColumnNumberFields : public qvtest::NumberFieldTable<LiftingColumnWindow> {};

// Both target rows while tracking, in counts and in millimetres.
TEST_F(LiftingColumnNumberFields, EveryRowTakesEveryEntry)
{
    connect();
    ASSERT_TRUE(click("Start Tracking"));
    ASSERT_NE(panel->trackingStatus, nullptr) << panel->commandError.text();
    auto* column = dynamic_cast<LiftingCollumnDeviceInfo*>(panel->columnDevice.get());
    ASSERT_NE(column, nullptr);
    const float countsPerMM = column->countsPerMM;
    auto fixed = [](float v) { return [v] { return v; }; };
    const std::string counts = "Target Y Height (Encoder Counts)", mm = "Target Y Height (mm)";
    auto inCounts = [this] { return targetCounts(); };
    auto inMM = [this, countsPerMM] { return targetCounts() / countsPerMM; };
    for (const qvtest::NumberFieldCase& field : {
             qvtest::NumberFieldCase{"counts entry", counts + "##entry", "", counts, true, false, inCounts, fixed(0),
                                     fixed(10000)},
             qvtest::NumberFieldCase{"counts slider", counts, "", counts, true, false, inCounts, fixed(0), fixed(10000)},
             qvtest::NumberFieldCase{"mm entry", mm + "##entry", "", mm, true, false, inMM, fixed(0),
                                     fixed(10000 / countsPerMM)},
             qvtest::NumberFieldCase{"mm slider", mm, "", mm, true, false, inMM, fixed(0), fixed(10000 / countsPerMM)},
         })
        typeEveryEntry(field);
    ASSERT_TRUE(typeIntoByCtrlClick(mm + "##entry", ""));
    EXPECT_TRUE(shows(mm + ": not a number; the value is kept"));
    refusalInEveryLanguage(
        [] {
            using GenericUtilities::translate_string_with_context;
            return std::string(translate_string_with_context("lifting", "Target Y Height")) + " ("
                + translate_string_with_context("lifting", "mm") + ")";
        },
        "lifting_collumn_number_refused");
}

} // namespace
