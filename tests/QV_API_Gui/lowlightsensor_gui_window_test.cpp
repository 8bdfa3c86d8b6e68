// The low-light sensor panel in the real control window (GLFW, OpenGL, a private Xvfb with Mesa),
// opened from the Devices menu and driving a low-light sensor on a pseudo-terminal: connect,
// sample, a failed run, and a port that vanishes. Each state is written as PNG into
// <build>/screenshots, named after the panel, for a person to look at. (Closing a pseudo-terminal
// under a running simulator is not thread-clean, so the vanished port is tested here rather than in
// the test that runs under ThreadSanitizer.)
#include <gtest/gtest.h>

#include <cmath>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/LowLightSensorGui.h"
#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorController.h"
#include "support/LowLightSensorSimulator.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/WindowTestSupport.h"

using namespace Kelvara;
using qvtest::LowLightSensorSimulator;

namespace {

class LowLightSensorWindow : public qvtest::ControlWindowTest {
protected:
    void SetUp() override
    {
        ports.set({device.devicePath()});
        panel = openPanel<LowLightSensorGui>("New Low Light Illuminance Sensor", 1200, 900);
        ASSERT_TRUE(panel);
    }
    void connect()
    {
        ASSERT_TRUE(click("Connect"));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    }
    // Readings that rise and fall, so the plot shows a curve.
    void sampleWave(size_t readings)
    {
        ASSERT_TRUE(framesUntil([&] {
            const size_t n = panel->samples.size();
            device.setLux(20 + 10 * float(std::sin(double(n) * 0.3)));
            return n >= readings;
        }));
    }

    LowLightSensorSimulator device;
    qvtest::PortList ports;
    std::shared_ptr<LowLightSensorGui> panel;
};

TEST_F(LowLightSensorWindow, ConnectsSamplesFailsAndLosesItsPort)
{
    const std::string saved = Access::objects(gui)->savedText();
    EXPECT_NE(saved.find("\"polymorphic_name\": \"Kelvara::LowLightSensorGui\""), std::string::npos) << saved;
    shot("low_light_sensor_not_connected");
    connect();
    shot("low_light_sensor_connected");

    ASSERT_TRUE(click("Begin Sampling"));
    ASSERT_NE(panel->samplingStatus, nullptr) << panel->samplingError.text();
    sampleWave(60);
    shot("low_light_sensor_sampling");
    ASSERT_TRUE(click("Stop Sampling"));
    ASSERT_TRUE(framesUntil([&] { return panel->samplingStatus->isFinished(); }));
    gui.update();
    EXPECT_TRUE(shows("Sample Finished."));
    shot("low_light_sensor_stopped");

    ASSERT_TRUE(click("Begin Sampling"));
    sampleWave(20);
    // Both tries of one reading.
    device.misbehave(LowLightSensorSimulator::Fault::BadHeader, LowLightSensorSimulator::cmdIlluminance, 2);
    ASSERT_TRUE(framesUntil([&] { return panel->samplingStatus->isFinished(); }));
    gui.update();
    EXPECT_NE(panel->samplingError.text().find("LowLightSensor - Out of response header Retries"), std::string::npos)
        << panel->samplingError.text();
    EXPECT_TRUE(shows(panel->samplingError.text()));
    shot("low_light_sensor_failed_run");

    // The port goes during a run: the run ends, the panel disconnects, the readings stay.
    ASSERT_TRUE(click("Begin Sampling"));
    sampleWave(10);
    device.vanish();
    ports.set({});
    ASSERT_TRUE(framesUntil([&] { return !panel->controller->isConnected() && !panel->samplingStatus; }));
    gui.update();
    EXPECT_EQ(panel->sensorDevice->deviceController(), nullptr);
    EXPECT_GE(panel->samples.size(), 10u);
    EXPECT_FALSE(panel->samplingError.text().empty());
    EXPECT_TRUE(shows(panel->samplingError.text()));
    EXPECT_TRUE(shows("Attach USB to the sensor portion or the display portion of the Low Light Sensor"));
    shot("low_light_sensor_port_vanished");
}

} // namespace
