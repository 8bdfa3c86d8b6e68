// Why a command failed, as the panels show it in the real control window (GLFW, OpenGL, a private
// Xvfb with Mesa) at the program's pace: each panel whose command can be made to fail on its
// simulated device is driven through its widgets until it fails, and then shows the reason the
// command's status keeps, not a warning its controller logged before; in English, German and
// Russian, with a picture of each in <build>/screenshots.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Gui/KinoFloGui.h"
#include "QV_API_Gui/LiftingCollumnGui.h"
#include "QV_API_Gui/LowLightSensorGui.h"
#include "QV_API_Gui/MotorizedKTRGui.h"
#include "QV_API_Gui/SpectralSensorGui.h"
#include "QV_API_Gui/ZaberGui.h"
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"
#include "support/LogSearch.h"
#include "support/LowLightSensorSimulator.h"
#include "support/RoboClawSimulator.h"
#include "support/SimulatedDmxWidget.h"
#include "support/SpectralSensorSimulator.h"
#include "support/ZaberEmulator.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/WindowTestSupport.h"

using namespace Kelvara;
using GenericUtilities::translate_string_with_context;

namespace {

class FailureReason;

struct FailureCase {
    const char* name; // of the pictures
    // Opens the panel, connects its device, starts its command through the widgets and makes it
    // fail.
    std::function<void(FailureReason&)> provoke;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Public: each case drives the panel through the fixture.
class FailureReason : public qvtest::ControlWindowTest, public ::testing::WithParamInterface<FailureCase> {
public:
    using ControlWindowTest::click;
    using ControlWindowTest::framesUntil;

    void TearDown() override
    {
        ControlWindowTest::TearDown();
        d2xx::setD2xxBackend(nullptr);
    }

    // The panel of `menuItem` opened and connected to its device, on `port` alone; null when it
    // did not connect.
    template <typename Panel>
    std::shared_ptr<Panel> connected(const std::string& menuItem, const std::string& port, size_t windowCount = 1)
    {
        ports.set(port.empty() ? std::vector<std::string>{} : std::vector<std::string>{port});
        auto panel = openPanel<Panel>(menuItem, 1500, 1150, windowCount);
        if (!panel || !click("Connect") || !panel->controller->isConnected()) {
            ADD_FAILURE() << menuItem << " not connected" << (panel ? ": " + panel->statusText : "");
            return nullptr;
        }
        return panel;
    }
    // A device simulator, kept until the window has closed.
    template <typename Device, typename... Args> Device& device(Args&&... args)
    {
        auto made = std::make_shared<Device>(std::forward<Args>(args)...);
        devices.push_back(made);
        return *made;
    }
    qvtest::PortList ports;
    std::vector<std::shared_ptr<void>> devices;
    // The line the panel shows for the failure, in the language in force, and a text it must not
    // hold (a warning logged before the failure).
    std::function<std::string()> shownLine;
    std::string notShown;
};

TEST_P(FailureReason, IsTheReasonTheStatusKeepsInEveryLanguage)
{
    const FailureCase& c = GetParam();
    c.provoke(*this);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(shownLine);
    for (const char* language : {"English", "German", "Russian"}) {
        SCOPED_TRACE(language);
        ASSERT_TRUE(chooseLanguage(language));
        // Off every window, so nothing in the picture is hovered.
        Access::pointer(gui, 1499, 1149, false);
        for (int i = 0; i < 4; ++i)
            gui.update();
        const std::string line = shownLine();
        EXPECT_TRUE(shows(line)) << line;
        if (!notShown.empty()) {
            EXPECT_EQ(line.find(notShown), std::string::npos) << line;
        }
        shot(std::string("failure_reason_") + c.name + "_" + language);
    }
    ASSERT_TRUE(chooseLanguage("English"));
}

// The reason a status keeps, which must be there.
std::string keptReason(CommandStatus* status)
{
    EXPECT_TRUE(status);
    const std::string reason = status ? status->internals->failureReason() : std::string();
    EXPECT_FALSE(reason.empty());
    return reason;
}

constexpr int cmdReadEncoder = 16;

// A dark sensor reads slightly below zero (a warning, the reading kept), then stops answering.
void lowLightRun(FailureReason& t)
{
    using Sensor = qvtest::LowLightSensorSimulator;
    auto& sensor = t.device<Sensor>();
    auto panel = t.connected<LowLightSensorGui>("New Low Light Illuminance Sensor", sensor.devicePath());
    ASSERT_TRUE(panel);
    sensor.setLux(-0.02f);
    ASSERT_TRUE(t.click("Begin Sampling"));
    ASSERT_TRUE(t.framesUntil([&] { return !panel->samples.empty(); }));
    ASSERT_LT(panel->samples.back().lux, 0);
    ASSERT_FALSE(qvtest::logMessagesContaining("reading below 0").empty());
    sensor.misbehave(Sensor::Fault::Silence, Sensor::cmdIlluminance, -1);
    ASSERT_TRUE(t.framesUntil([&] { return panel->samplingStatus->isFinished(); }));
    const std::string reason = keptReason(panel->samplingStatus);
    EXPECT_NE(reason.find("COM Error"), std::string::npos) << reason;
    t.shownLine = [reason] { return std::string(translate_string_with_context("lowlight", "Sampling failed")) + ": " + reason; };
    t.notShown = "below 0";
}

// The sensor does not answer the start of a sample.
void spectralSample(FailureReason& t)
{
    using Sensor = qvtest::SpectralSensorSimulator;
    auto& sensor = t.device<Sensor>();
    auto panel = t.connected<SpectralSensorGui>("New Spectral Illuminance Color Sensor", sensor.devicePath());
    ASSERT_TRUE(panel);
    sensor.misbehave(Sensor::Fault::Silence, Sensor::cmdStartSample, 1);
    ASSERT_TRUE(t.click("Take Sample"));
    ASSERT_TRUE(t.framesUntil([&] { return panel->sampleStatus && !panel->sampling(); }));
    const std::string reason = keptReason(panel->sampleStatus);
    t.shownLine = [reason] { return std::string(translate_string_with_context("spectral", "Sample failed")) + ": " + reason; };
}

// The column tracks, then answers every encoder read with a corrupt checksum: tracking ends
// failed, its controls stay.
void liftingTracking(FailureReason& t)
{
    using Column = qvtest::RoboClawSimulator;
    auto& column = t.device<Column>();
    qvtest::prepareHomableColumn(column);
    auto panel = t.connected<LiftingCollumnGui>("New Lifting Collumn", column.devicePath());
    ASSERT_TRUE(panel);
    ASSERT_TRUE(t.click("Start Tracking"));
    ASSERT_TRUE(panel->trackingStatus) << panel->commandError.text();
    column.misbehave(Column::Fault::CorruptCrc, -1, cmdReadEncoder);
    ASSERT_TRUE(t.framesUntil([&] { return panel->trackingStatus && panel->trackingStatus->isFinished(); }));
    const std::string reason = keptReason(panel->trackingStatus);
    t.shownLine = [reason] { return std::string(translate_string_with_context("lifting", "Tracking ended")) + ": " + reason; };
}

// The stage refuses a position request: its tracking command ends failed.
template <typename Panel> void zaberTracking(FailureReason& t, const char* menuItem, size_t windowCount, const char* axis)
{
    using Chain = qvtest::ZaberEmulator;
    auto& chain = t.device<Chain>(std::vector<Chain::DeviceConfig>{Chain::linearDevice(1, 150)}, "ttyFailureReason");
    auto panel = t.connected<Panel>(menuItem, chain.devicePath(), windowCount);
    ASSERT_TRUE(panel);
    auto status = [&]() -> CommandStatus* {
        const auto statuses = panel->config.allCommandStatus();
        return statuses.empty() ? nullptr : statuses.front();
    };
    ASSERT_TRUE(status());
    chain.misbehave(Chain::Fault::Reject, 1, "get pos", 1);
    ASSERT_TRUE(t.framesUntil([&] { return status()->isFinished(); }));
    const std::string reason = keptReason(status());
    t.shownLine = [reason, axis] { return std::string(axis) + ": tracking failed: " + reason + "; reconnect to resume"; };
}

// Every universe the interface is sent fails: the light's colour command ends failed and the light
// is disconnected.
void kinoFloLight(FailureReason& t)
{
    auto widget = std::make_shared<qvtest::SimulatedDmxWidget>();
    t.devices.push_back(widget);
    d2xx::setD2xxBackend(widget);
    // Found over USB: no serial port is listed.
    auto panel = t.connected<KinoFloControllerGui>("New KinoFlo", "");
    ASSERT_TRUE(panel);
    ASSERT_TRUE(t.click("Add Light"));
    auto light = panel->lights.at(0);
    ASSERT_TRUE(t.click(KinoFloControllerGui::tabText(*light)));
    ASSERT_TRUE(t.click("Connect##light"));
    // Kept past the light's disconnection, with the statuses it owns.
    std::shared_ptr<DeviceInfo> fixture = light->device;
    ASSERT_TRUE(fixture) << light->error;
    widget->setWriteFault(qvtest::SimulatedDmxWidget::WriteFault::Error);
    ASSERT_TRUE(t.framesUntil([&] { return !light->device; }));
    const std::vector<CommandStatus*> commands = fixture->commandList();
    ASSERT_FALSE(commands.empty());
    const std::string reason = keptReason(commands.back());
    t.shownLine = [reason] { return "The colour command of KinoFlo 1 failed: " + reason + "; the light is disconnected"; };
}

INSTANTIATE_TEST_SUITE_P(
    Panels, FailureReason,
    ::testing::Values(FailureCase{"low_light", lowLightRun}, FailureCase{"spectral", spectralSample},
                      FailureCase{"lifting_collumn", liftingTracking},
                      FailureCase{"zaber",
                                  [](FailureReason& t) {
                                      zaberTracking<ZaberGui>(t, "New Zaber Controller", 1, "Axis_1");
                                  }},
                      FailureCase{"motorized_ktr",
                                  [](FailureReason& t) {
                                      zaberTracking<MotorizedKTRGui>(t, "New Motorized KTR", 2, "zAxis_KTR");
                                  }},
                      FailureCase{"kinoflo", kinoFloLight}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
