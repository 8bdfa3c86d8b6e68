// The low-light sensor panel on frames without GL, driving a low-light sensor on a pseudo-terminal:
// one reading per frame through the stepped continuous command, stopping, a failed run shown with
// its reason, and the counts, plot and clipboard text of a run. The panel reads each reading while
// the command thread runs, so this test also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/LowLightSensorGui.h"
#include "QV_API_Gui/PlotWidget.h"
#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorController.h"
#include "support/LowLightSensorSimulator.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/RecordingClipboard.h"

using namespace Kelvara;
using qvtest::LowLightSensorSimulator;
using Fault = LowLightSensorSimulator::Fault;

namespace {

// Each test gets a panel and a simulated sensor of its own from the shared panel fixture, and
// starts not connected: connect() comes first wherever the sampling controls are needed. Frames
// drive everything else, so a test changes the simulator or clicks, draws frames until the panel
// has caught up, and then reads the panel's fields and the text it shows.
class LowLightPanel : public qvtest::PanelTest<LowLightSensorGui, LowLightSensorSimulator> {
protected:
    // Counts the recorded requests whose fourth byte is the illuminance command. The size is
    // tested first, so a shorter request adds 0 instead of being read past its end.
    size_t illuminanceRequests()
    {
        size_t n = 0;
        for (const auto& request : device.requests())
            n += request.size() > 3 && request[3] == LowLightSensorSimulator::cmdIlluminance;
        return n;
    }

    // While this object lives, copies land in it and not in the interface's clipboard, so a test
    // can read back exactly what the panel copied.
    qvtest::RecordingClipboard clipboard;
};

TEST_F(LowLightPanel, NotConnectedShowsTheNoteAndTheConnectionPanelOnly)
{
    EXPECT_EQ(panel->friendlyName, "Low Light Illuminance Sensor");
    EXPECT_EQ(panel->className(), "LowLightSensorGui");
    EXPECT_TRUE(shows("Attach USB to the sensor portion or the display portion of the Low Light Sensor"));
    EXPECT_FALSE(shows("Begin Sampling"));
    connect();
    EXPECT_TRUE(shows("Begin Sampling"));
    EXPECT_FALSE(shows("Attach USB to the sensor portion or the display portion of the Low Light Sensor"));
}

TEST_F(LowLightPanel, ARunTakesOneReadingPerStepUntilStopped)
{
    connect();
    ASSERT_TRUE(click("Begin Sampling"));
    ASSERT_NE(panel->samplingStatus, nullptr) << panel->samplingError.text();
    ASSERT_TRUE(framesUntil([&] { return panel->samples.size() >= 5; }));
    EXPECT_TRUE(shows("Stop Sampling"));
    EXPECT_FALSE(shows("Begin Sampling"));
    EXPECT_TRUE(shows("Sampling..."));
    // The sensor is asked once per reading taken (and once for the step in flight).
    EXPECT_LE(illuminanceRequests(), panel->samples.size() + 1);
    // The readings taken so far keep their old value. That is why the last reading is awaited here
    // while the first one is still expected to be 12.5 further down.
    device.setLux(100);
    ASSERT_TRUE(framesUntil([&] { return panel->samples.back().lux == 100; }));
    // Draws the text once more now that the list is known to end in 100. The count is compared
    // with the list as it stands after this frame, so a reading must be added before the text is
    // drawn.
    gui.frame();
    EXPECT_TRUE(shows("Current Lux(Illumination): 100.000000"));
    EXPECT_TRUE(shows(fmt::format("Sample Count: {}", panel->samples.size())));
    EXPECT_FLOAT_EQ(panel->samples.front().lux, 12.5f);
    for (size_t i = 1; i < panel->samples.size(); ++i)
        EXPECT_GE(panel->samples[i].seconds, panel->samples[i - 1].seconds);

    ASSERT_TRUE(click("Stop Sampling"));
    // The click asks for the stop, but a step in flight may still deliver its reading. The count
    // to hold on to is therefore taken after the command has finished and one more frame has
    // passed.
    ASSERT_TRUE(framesUntil([&] { return panel->samplingStatus->isFinished(); }));
    gui.frame();
    const size_t kept = panel->samples.size();
    EXPECT_GE(kept, 5u);
    EXPECT_TRUE(shows("Sample Finished."));
    EXPECT_TRUE(shows("Begin Sampling"));
    EXPECT_TRUE(panel->samplingError.text().empty()) << panel->samplingError.text();
    gui.frame();
    EXPECT_EQ(panel->samples.size(), kept);

    // A new run starts over.
    ASSERT_TRUE(click("Begin Sampling"));
    // The list may already hold a new reading after the click, so it is compared with the old
    // count, which is at least 5, and not with zero.
    EXPECT_LT(panel->samples.size(), kept);
    ASSERT_TRUE(framesUntil([&] { return !panel->samples.empty(); }));
}

TEST_F(LowLightPanel, AFailedRunSaysWhyAndKeepsItsReadings)
{
    connect();
    ASSERT_TRUE(click("Begin Sampling"));
    ASSERT_TRUE(framesUntil([&] { return panel->samples.size() >= 2; }));
    // The fault is set after two good readings, so that the run has something to keep when it
    // fails.
    device.misbehave(Fault::BadHeader, LowLightSensorSimulator::cmdIlluminance, -1);
    ASSERT_TRUE(framesUntil([&] { return panel->samplingStatus->isFinished(); }));
    gui.frame();
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a test for the prefix.
    EXPECT_EQ(panel->samplingError.text().rfind("Sampling failed: ", 0), 0u) << panel->samplingError.text();
    EXPECT_NE(panel->samplingError.text().find("LowLightSensor - Out of response header Retries"), std::string::npos)
        << panel->samplingError.text();
    EXPECT_TRUE(shows(panel->samplingError.text()));
    EXPECT_FALSE(shows("Sample Finished."));
    EXPECT_TRUE(shows("Begin Sampling"));
    EXPECT_GE(panel->samples.size(), 2u);
}

// One list of readings with what the panel must make of it. The plot covers the last `shown`
// readings, while the copy holds the whole list, so `first` comes from the start of the list even
// when the plot has left that part out.
struct ShownCase {
    const char* name;
    std::vector<LowLightSensorGui::sampleData> samples;
    size_t shown;
    // Lines of the copy after the header, at the start and at the end.
    std::vector<std::string> first, last;
};
// GoogleTest finds this by the argument's type and prints the case's name in place of its bytes.
void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

// Reading i has i / 4 lux at i / 100 seconds, so a line of the copy tells its index: the last of
// 1500 is i = 1499, which gives 374.75 lux at 14.99 s.
std::vector<LowLightSensorGui::sampleData> run(int n)
{
    std::vector<LowLightSensorGui::sampleData> samples;
    for (int i = 0; i < n; ++i)
        samples.push_back({float(i) / 4, float(i) / 100});
    return samples;
}

class LowLightShown : public LowLightPanel, public ::testing::WithParamInterface<ShownCase> {};

TEST_P(LowLightShown, CountsPlotAndCopy)
{
    const ShownCase& c = GetParam();
    connect();
    // The readings are put in directly and no run is started, so the list is still the given one
    // when the frame draws it.
    panel->samples = c.samples;
    gui.frame();
    EXPECT_TRUE(shows(fmt::format("Sample Count: {}", c.samples.size())));
    EXPECT_TRUE(shows(fmt::format("Shown Sample Count: {}", c.shown)));
    EXPECT_TRUE(shows(fmt::format("Current Lux(Illumination): {:f}", c.samples.back().lux)));
    // Fitted to the readings shown: the last ones.
    const PlotWidget::PlotLimits& limits = PlotWidget::LastPlot().limits;
    // With 1500 readings and 1000 shown this is index 500, at 5 s. The lower limit must then lie
    // above 5 - 0.1 * 9.99 - 0.5 = 3.501, which a plot fitted to the whole list from 0 s would
    // miss. The extra 0.5 leaves room for a single reading, whose span is zero.
    const float firstShown = c.samples[c.samples.size() - c.shown].seconds;
    EXPECT_LE(limits.x.min, firstShown);
    EXPECT_GT(limits.x.min, firstShown - 0.1 * (c.samples.back().seconds - firstShown) - 0.5);

    ASSERT_TRUE(click("Copy Metrics to Clipboard"));
    ASSERT_EQ(clipboard.texts().size(), 1u);
    const std::string& text = clipboard.texts().back();
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        // Stops the test here, because adding 2 to npos would wrap round to 1 and the loop would
        // start over without end.
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), c.samples.size() + 1);
    EXPECT_EQ(lines.front(), "Lux,Time(s)");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + long(c.first.size())), c.first);
    EXPECT_EQ(std::vector<std::string>(lines.end() - long(c.last.size()), lines.end()), c.last);
}

INSTANTIATE_TEST_SUITE_P(
    Gui, LowLightShown,
    ::testing::Values(ShownCase{"OneReading", {{12.5f, 0.25f}}, 1, {"12.500000,0.250000"}, {"12.500000,0.250000"}},
                      ShownCase{"AThousandAndAHalf", run(1500), 1000, {"0.000000,0.000000", "0.250000,0.010000"},
                                {"374.750000,14.990000"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
