// The spectral sensor panel in the real control window (GLFW, OpenGL, a private Xvfb with Mesa),
// opened from the Devices menu and driving a spectral sensor on a pseudo-terminal: connect,
// sample, a failed sample, and a port that vanishes. Each state is written as PNG into
// <build>/screenshots, named after the panel, for a person to look at. (Closing a pseudo-terminal
// under a running simulator is not thread-clean, so the vanished port is tested here rather than in
// the test that runs under ThreadSanitizer.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/PlotWidget.h"
#include "QV_API_Gui/SpectralSensorGui.h"
#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorController.h"
#include "support/SpectralSensorSimulator.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/WindowTestSupport.h"

using namespace Kelvara;
using qvtest::SpectralSensorSimulator;

namespace {

class SpectralSensorWindow : public qvtest::ControlWindowTest {
protected:
    void SetUp() override
    {
        ports.set({device.devicePath()});
        panel = openPanel<SpectralSensorGui>("New Spectral Illuminance Color Sensor", 1200, windowHeight);
        ASSERT_TRUE(panel);
    }
    void connect()
    {
        ASSERT_TRUE(click("Connect"));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    }
    void sample()
    {
        ASSERT_TRUE(click("Take Sample"));
        ASSERT_NE(panel->sampleStatus, nullptr) << panel->sampleError.text();
        ASSERT_TRUE(framesUntil([&] { return !panel->sampling(); }));
        gui.update();
    }

    SpectralSensorSimulator device;
    qvtest::PortList ports;
    std::shared_ptr<SpectralSensorGui> panel;
    int windowHeight = 1150;
};

TEST_F(SpectralSensorWindow, ConnectsSamplesFailsAndLosesItsPort)
{
    const std::string saved = Access::objects(gui)->savedText();
    EXPECT_NE(saved.find("\"polymorphic_name\": \"Kelvara::SpectralSensorGui\""), std::string::npos) << saved;
    shot("spectral_sensor_not_connected");
    connect();
    shot("spectral_sensor_connected");

    sample();
    ASSERT_TRUE(panel->sampleError.text().empty()) << panel->sampleError.text();
    EXPECT_TRUE(shows("Sample Finished."));
    EXPECT_EQ(PlotWidget::LastPlotLegend(),
              (std::vector<std::string>{"Intensity", "CentroidWave", "DominantWave", "CentreWave"}));
    shot("spectral_sensor_sample");

    device.misbehave(SpectralSensorSimulator::Fault::WrongAck, SpectralSensorSimulator::cmdStartSample, 1);
    sample();
    EXPECT_NE(panel->sampleError.text().find("Start Single Sample Serial Command Failed."), std::string::npos)
        << panel->sampleError.text();
    EXPECT_TRUE(shows(panel->sampleError.text()));
    EXPECT_FALSE(shows("Sample Finished."));
    shot("spectral_sensor_failed_sample");

    // The port goes while a sample runs: the sample fails, the panel disconnects and says why.
    device.misbehave(SpectralSensorSimulator::Fault::NeverReady, SpectralSensorSimulator::cmdPoll);
    ASSERT_TRUE(click("Take Sample"));
    ASSERT_TRUE(panel->sampling());
    device.vanish();
    ports.set({});
    ASSERT_TRUE(framesUntil([&] { return !panel->controller->isConnected() && !panel->sampleStatus; }));
    gui.update();
    EXPECT_EQ(panel->sensorDevice->deviceController(), nullptr);
    EXPECT_FALSE(panel->sampleError.text().empty());
    EXPECT_TRUE(shows(panel->sampleError.text()));
    EXPECT_FALSE(shows("Take Sample"));
    shot("spectral_sensor_port_vanished");
}

// The main window lower than the panel with a sample, so the panel scrolls.
class SpectralPlotWindow : public SpectralSensorWindow {
protected:
    SpectralPlotWindow() { windowHeight = 760; }
    void pointerAt(float x, float y, bool down)
    {
        Access::pointer(gui, x, y, down);
        gui.update();
    }
};

float brightest(const SpectralSensorUpdateStateInfo& record)
{
    return *std::max_element(record.Spect1nmData.begin(), record.Spect1nmData.end());
}

// The spectrum's plot at the program's pace, as a person uses it: a drag pans it, the wheel over
// it zooms it and leaves the panel where it is, a double click fits it again, and a sample ten
// times brighter than the one before is shown whole.
TEST_F(SpectralPlotWindow, ThePlotPansZoomsFitsAndShowsANewSampleWhole)
{
    connect();
    sample();
    ASSERT_TRUE(panel->sampleRecord) << panel->sampleError.text();
    const float first = brightest(*panel->sampleRecord);
    // The plot lies below the fold: the panel is scrolled to its end with the wheel over the
    // metrics.
    ASSERT_TRUE(Access::window(gui, label())->scrollbarY);
    pointerAt(600, 400, false);
    for (int i = 0; i < 4; ++i) {
        Access::wheel(gui, -5);
        gui.update();
    }
    gui.update();
    const PlotWidget::PlotFrame fitted = PlotWidget::LastPlot();
    EXPECT_GE(fitted.limits.y.max, first);
    ASSERT_GT(Access::window(gui, label())->scrollY, 0);
    ASSERT_LT(fitted.areaMax.y, 700);
    const float x = std::floor((fitted.areaMin.x + fitted.areaMax.x) / 2);
    const float y = std::floor((fitted.areaMin.y + fitted.areaMax.y) / 2);

    pointerAt(x, y, false);
    pointerAt(x, y, true);
    for (int step = 1; step <= 3; ++step)
        pointerAt(x + 40 * step, y + 20 * step, true);
    pointerAt(x + 120, y + 60, false);
    const PlotWidget::PlotLimits panned = PlotWidget::LastPlot().limits;
    EXPECT_LT(panned.x.max, fitted.limits.x.max);
    EXPECT_GT(panned.y.min, fitted.limits.y.min);
    EXPECT_NEAR(panned.x.span(), fitted.limits.x.span(), 1e-6 * fitted.limits.x.span());

    const float scrolled = Access::window(gui, label())->scrollY;
    pointerAt(x, y, false);
    Access::wheel(gui, 3);
    gui.update();
    gui.update();
    EXPECT_NEAR(PlotWidget::LastPlot().limits.x.span(), panned.x.span() * 0.729, 1e-6 * panned.x.span());
    EXPECT_EQ(Access::window(gui, label())->scrollY, scrolled);
    shot("spectral_sensor_plot_zoomed");

    for (bool down : {true, false, true, false})
        pointerAt(x, y, down);
    EXPECT_DOUBLE_EQ(PlotWidget::LastPlot().limits.y.max, fitted.limits.y.max);
    EXPECT_DOUBLE_EQ(PlotWidget::LastPlot().limits.x.min, fitted.limits.x.min);

    auto brighter = qvtest::SpectralRecordValues::distinct();
    for (float& value : brighter.Spect1nmData)
        value *= 10;
    device.setRecord(brighter);
    // Back up to "Take Sample".
    pointerAt(600, 300, false);
    for (int i = 0; i < 4; ++i) {
        Access::wheel(gui, 5);
        gui.update();
    }
    ASSERT_EQ(Access::window(gui, label())->scrollY, 0);
    const CommandStatus* before = panel->sampleStatus;
    sample();
    ASSERT_NE(panel->sampleStatus, before);
    ASSERT_TRUE(panel->sampleRecord) << panel->sampleError.text();
    EXPECT_FLOAT_EQ(brightest(*panel->sampleRecord), 10 * first);
    gui.update();
    EXPECT_GE(PlotWidget::LastPlot().limits.y.max, 10 * first);
    shot("spectral_sensor_plot_brighter_sample");
}

} // namespace
