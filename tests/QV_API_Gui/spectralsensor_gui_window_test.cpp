// The spectral sensor panel in the real control window (GLFW, OpenGL, a private Xvfb with Mesa),
// opened from the Devices menu and driving a spectral sensor on a pseudo-terminal: connect,
// sample, a failed sample, and a port that vanishes. Each state is written as PNG into
// <build>/screenshots, named after the panel, for a person to look at. (Closing a pseudo-terminal
// under a running simulator is not thread-clean, so the vanished port is tested here rather than in
// the test that runs under ThreadSanitizer.)
#include <gtest/gtest.h>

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
        panel = openPanel<SpectralSensorGui>("New Spectral Illuminance Color Sensor", 1200, 1150);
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
        ASSERT_NE(panel->sampleStatus, nullptr) << panel->sampleError;
        ASSERT_TRUE(framesUntil([&] { return !panel->sampling(); }));
        gui.update();
    }

    SpectralSensorSimulator device;
    qvtest::PortList ports;
    std::shared_ptr<SpectralSensorGui> panel;
};

TEST_F(SpectralSensorWindow, ConnectsSamplesFailsAndLosesItsPort)
{
    const std::string saved = Access::objects(gui)->savedText();
    EXPECT_NE(saved.find("\"polymorphic_name\": \"Kelvara::SpectralSensorGui\""), std::string::npos) << saved;
    shot("spectral_sensor_not_connected");
    connect();
    shot("spectral_sensor_connected");

    sample();
    ASSERT_TRUE(panel->sampleError.empty()) << panel->sampleError;
    EXPECT_TRUE(shows("Sample Finished."));
    EXPECT_EQ(PlotWidget::LastPlotLegend(),
              (std::vector<std::string>{"Intensity", "CentroidWave", "DominantWave", "CentreWave"}));
    shot("spectral_sensor_sample");

    device.misbehave(SpectralSensorSimulator::Fault::WrongAck, SpectralSensorSimulator::cmdStartSample, 1);
    sample();
    EXPECT_NE(panel->sampleError.find("Start Single Sample Serial Command Failed."), std::string::npos)
        << panel->sampleError;
    EXPECT_TRUE(shows(panel->sampleError));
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
    EXPECT_FALSE(panel->sampleError.empty());
    EXPECT_TRUE(shows(panel->sampleError));
    EXPECT_FALSE(shows("Take Sample"));
    shot("spectral_sensor_port_vanished");
}

} // namespace
