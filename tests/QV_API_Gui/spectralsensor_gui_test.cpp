// The spectral sensor panel on frames without GL, driving a spectral sensor on a pseudo-terminal:
// a sample's metrics and its clipboard texts exactly, one sample at a time, a failed sample shown
// with its reason, a running sample cancelled by a disconnection. The panel takes the finished
// sample's record while the command thread may still run, so this test also runs under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/PlotWidget.h"
#include "QV_API_Gui/SpectralSensorGui.h"
#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorController.h"
#include "support/SpectralSensorSimulator.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/RecordingClipboard.h"

using namespace Kelvara;
using qvtest::SpectralSensorSimulator;
using Fault = SpectralSensorSimulator::Fault;

namespace {

// The fifteen metric lines of the simulator's record, in the panel's order, as copied.
const char* const metricsCopy = "cct(Kelvin) ,5123.75\r\n"
                                "Lx(Illumination) ,1234.567\r\n"
                                "SP ,1.9375\r\n"
                                "CandleLight ,114.6921\r\n"
                                "R ratio ,33.1\r\n"
                                "G ratio ,41.2\r\n"
                                "B ratio ,25.7\r\n"
                                "u ,0.2101\r\n"
                                "u prime ,0.2139\r\n"
                                "v ,0.3211\r\n"
                                "v prime ,0.4817\r\n"
                                "CentroidWave(nm) ,548.125\r\n"
                                "DominantWave(nm) ,572.25\r\n"
                                "StartTestWave(nm) ,400\r\n"
                                "EndTestWave(nm) ,780\r\n";

// Fixture for the tests below. TEST_F builds a new one for each test, so the record, the injected
// faults and the clipboard texts never carry over from one test to the next.
class SpectralPanel : public qvtest::PanelTest<SpectralSensorGui, SpectralSensorSimulator> {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        // The record is set before a test connects, so samples taken later carry it. The first
        // intensity is replaced by 0.5, which a float holds exactly, so the first spectrum line
        // can be compared as the text "0,380,0.5".
        auto record = qvtest::SpectralRecordValues::distinct();
        record.Spect1nmData[0] = 0.5f;
        device.setRecord(record);
    }
    // Runs one sample to its end, whether it succeeds or fails, so callers check the outcome
    // themselves. The last frame is needed because the sample may end after the panel was drawn,
    // and shows() would then see the earlier state.
    void sample()
    {
        ASSERT_TRUE(click("Take Sample"));
        ASSERT_NE(panel->sampleStatus, nullptr) << panel->sampleError.text();
        ASSERT_TRUE(framesUntil([&] { return !panel->sampling(); }));
        gui.frame();
    }

    qvtest::RecordingClipboard clipboard;
};

TEST_F(SpectralPanel, BeforeTheFirstSampleOnlyTakeSampleIsShown)
{
    EXPECT_EQ(panel->friendlyName, "Spectral Illuminance Color Sensor");
    EXPECT_EQ(panel->className(), "SpectralSensorGui");
    EXPECT_TRUE(shows("Connect"));
    EXPECT_FALSE(shows("Take Sample"));
    connect();
    EXPECT_TRUE(shows("Take Sample"));
    for (const char* absent : {"Sampling...", "Sample Finished.", "Copy Metrics to Clipboard", "Copy Spectrum to Clipboard"})
        EXPECT_FALSE(shows(absent)) << absent;
}

TEST_F(SpectralPanel, ASampleShowsItsMetricsAndCopiesThemAndTheSpectrumExactly)
{
    connect();
    sample();
    ASSERT_TRUE(panel->sampleError.text().empty()) << panel->sampleError.text();
    EXPECT_TRUE(shows("Sample Finished."));
    // On screen the value has six decimals, while the copied text has the short form 5123.75.
    EXPECT_TRUE(shows("cct(Kelvin): 5123.750000"));
    EXPECT_TRUE(shows("EndTestWave(nm): 780.000000"));

    ASSERT_TRUE(click("Copy Metrics to Clipboard"));
    // The count shows that one click adds exactly one text, so back() is the text of that click.
    ASSERT_EQ(clipboard.texts().size(), 1u);
    EXPECT_EQ(clipboard.texts().back(), metricsCopy);

    ASSERT_TRUE(click("Copy Spectrum to Clipboard"));
    ASSERT_EQ(clipboard.texts().size(), 2u);
    const std::string spectrum = clipboard.texts().back();
    // One header line and 671 data lines, 380 nm to 1050 nm.
    EXPECT_EQ(spectrum.rfind("index,wavelength(nm),Intensity\r\n0,380,0.5\r\n1,381,0.2578125\r\n", 0), 0u) << spectrum.substr(0, 80);
    // 1050 - 380 + 1 = 671 data lines and the header make 672 newlines, which also requires the
    // last line to end with one.
    EXPECT_EQ(std::count(spectrum.begin(), spectrum.end(), '\n'), 672);
    // The leading line break makes this match a whole line, not the tail of a longer index.
    // 5.484375 is 702/128, exact in binary, so no rounding blurs the text.
    EXPECT_NE(spectrum.find("\r\n670,1050,5.484375\r\n"), std::string::npos);
    // The distance from the last match to the end equals the line's own length, so nothing follows
    // it.
    EXPECT_EQ(spectrum.size() - spectrum.rfind("670,1050,5.484375\r\n"), std::string("670,1050,5.484375\r\n").size());

    // The plot, with the heat map over the spectrum's own wavelengths: the fitted axis holds 380
    // to 1050 nm and nothing near 0.
    const PlotWidget::PlotFrame& plot = PlotWidget::LastPlot();
    // The lower limit must lie strictly between 300 and 380: some margin below the first
    // wavelength is accepted, but an axis stretched towards 0 fails.
    EXPECT_GT(plot.limits.x.min, 300);
    EXPECT_LT(plot.limits.x.min, 380);
    EXPECT_GT(plot.limits.x.max, 1050);
    EXPECT_EQ(PlotWidget::LastPlotLegend(),
              (std::vector<std::string>{"Intensity", "CentroidWave", "DominantWave", "CentreWave"}));
}

TEST_F(SpectralPanel, AFurtherSampleIsNotOfferedWhileOneRuns)
{
    connect();
    // With no count given, the poll fault lasts, which keeps the sample running for the whole
    // test.
    device.misbehave(Fault::NeverReady, SpectralSensorSimulator::cmdPoll);
    ASSERT_TRUE(click("Take Sample"));
    CommandStatus* running = panel->sampleStatus;
    ASSERT_NE(running, nullptr);
    gui.frame();
    EXPECT_TRUE(shows("Sampling..."));
    EXPECT_FALSE(gui.item("Take Sample", label())->enabled);
    // The first attempt goes through the disabled button, the second calls the method directly and
    // so bypasses the button. Both must leave the same status object in place and report no error.
    ASSERT_TRUE(click("Take Sample"));
    panel->takeSample();
    EXPECT_EQ(panel->sampleStatus, running);
    EXPECT_TRUE(panel->sampleError.text().empty()) << panel->sampleError.text();
    // Waiting for a third poll gives a wrongly started second sample time to reach the device
    // before the start commands are counted.
    ASSERT_TRUE(framesUntil([&] { return device.requestsFor(SpectralSensorSimulator::cmdPoll).size() > 2; }));
    EXPECT_EQ(device.requestsFor(SpectralSensorSimulator::cmdStartSample).size(), 1u);

    // Disconnecting cancels it, and says so.
    ASSERT_TRUE(click("Disconnect"));
    // Unlike a sample that fails, a cancelled one leaves no status behind, only the error text.
    EXPECT_EQ(panel->sampleStatus, nullptr);
    EXPECT_EQ(panel->sensorDevice->deviceController(), nullptr);
    EXPECT_EQ(panel->sampleError.text().rfind("Sample cancelled", 0), 0u) << panel->sampleError.text();
    gui.frame();
    EXPECT_TRUE(shows(panel->sampleError.text()));
}

struct SampleFault {
    const char* name;
    Fault fault;
    int command;
    const char* reason; // in the text shown
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SampleFault. Without it, a failure message would print the parameter as raw bytes.
void PrintTo(const SampleFault& c, std::ostream* os) { *os << c.name; }

// SpectralPanel is already a test fixture, so only the parameter interface is added. TestWithParam
// would bring in a second testing::Test base.
class SpectralPanelFault : public SpectralPanel, public ::testing::WithParamInterface<SampleFault> {};

TEST_P(SpectralPanelFault, AFailedSampleSaysWhyAndShowsNoMetrics)
{
    const SampleFault& c = GetParam();
    connect();
    // The count of 1 limits the fault to one start command, so the second sample below can succeed
    // on the same connection.
    device.misbehave(c.fault, c.command, 1);
    sample();
    EXPECT_FALSE(panel->sampleStatus->isSuccessful());
    EXPECT_EQ(panel->sampleError.text().rfind("Sample failed: ", 0), 0u) << panel->sampleError.text();
    EXPECT_NE(panel->sampleError.text().find(c.reason), std::string::npos) << panel->sampleError.text();
    EXPECT_TRUE(shows(panel->sampleError.text()));
    EXPECT_FALSE(shows("Sample Finished."));
    // Guards against drawing an empty record, whose zero would look like a measured value.
    EXPECT_FALSE(shows("cct(Kelvin): 0.000000"));
    EXPECT_FALSE(shows("Copy Metrics to Clipboard"));

    // The next sample succeeds and the failure goes.
    sample();
    EXPECT_TRUE(panel->sampleError.text().empty()) << panel->sampleError.text();
    EXPECT_TRUE(shows("Sample Finished."));
}

// The lambda turns each name into the end of the test's name, as in
// Gui/SpectralPanelFault.AFailedSampleSaysWhyAndShowsNoMetrics/NoReply. Names must therefore be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Gui, SpectralPanelFault,
    ::testing::Values(SampleFault{"WrongAcknowledgement", Fault::WrongAck, SpectralSensorSimulator::cmdStartSample,
                                  "Start Single Sample Serial Command Failed."},
                      SampleFault{"NoReply", Fault::Silence, SpectralSensorSimulator::cmdStartSample, "Timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
