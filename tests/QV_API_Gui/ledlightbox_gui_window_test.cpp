// The LED light box panel in the real control window, opened from the Devices menu, driving a
// box on a pseudo-terminal: the type chosen, connected, started, a dimmer set on its slider and
// the line the box receives; then the flickering box with its flicker rows. Each state is a
// screenshot named after the panel.
#include <gtest/gtest.h>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/LedLightBoxGui.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
#include "support/LedLightBoxSink.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/NumberFieldTable.h"
#include "tests/QV_API_Gui/PanelWindowTest.h"

using namespace Kelvara;

namespace {

// Runs the LedLightboxGui panel against a sink that records the frames sent to it. SetUp puts the
// sink's path in the port list and then opens the panel. Each test goes through choose and
// connectAndStart in that order, then compares the panel's rows and its lighting package with what
// the sink has recorded.
class LedLightBoxWindow : public qvtest::PanelWindowTest<LedLightboxGui> {
protected:
    void SetUp() override
    {
        ports.set({sink.devicePath()});
        openPanel("New LED LightBox/LightPanel", 1200, 780);
    }
    void choose(int type)
    {
        ASSERT_TRUE(click("Box Type"));
        ASSERT_TRUE(click(LedLightboxGui::boxTypes()[type].name, anyWindow));
        ASSERT_EQ(panel->boxTypeSelIdx, type);
    }
    void connectAndStart()
    {
        ASSERT_TRUE(click("Connect"));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
        ASSERT_TRUE(click("Start"));
        ASSERT_NE(panel->lightingStatus, nullptr) << panel->commandError;
    }
    float dimmer()
    {
        // The cast is unchecked: it holds as long as lightingPackage hands out
        // LedLightBoxCommand_Lighting packages.
        return static_cast<LedLightBoxCommand_Lighting*>(panel->lightingPackage->prepareUpdatePackage())
            ->dimmerIntensityPercent;
    }

    qvtest::LedLightBoxSink sink{"tty.usbserial-LEDBOX"};
    qvtest::PortList ports;
};

TEST_F(LedLightBoxWindow, AStandardBoxReceivesTheDimmerSetOnItsSlider)
{
    const std::string saved = Access::objects(gui)->savedText();
    EXPECT_NE(saved.find("\"polymorphic_name\": \"Kelvara::LedLightboxGui\""), std::string::npos) << saved;
    shot("ledlightbox_not_connected");
    choose(3);
    shot("ledlightbox_standard_single_chosen");
    connectAndStart();
    shot("ledlightbox_started");

    const auto row = waitForItem("Dimmer %", label());
    // Clicking a third of the row's width from its left edge sets a dimmer well above 0.1; the
    // exact value is read back rather than assumed.
    ASSERT_TRUE(click("Dimmer %", "", (row.maxX - row.minX) / 3));
    const float value = dimmer();
    EXPECT_GT(value, 0.1f);
    // The level is the dimmer times 2000, cut to an integer and padded to four digits: 0.25 gives
    // 500, expected as 0500 in both level fields.
    const std::string level = fmt::format("{:04d}", int(value * 2000));
    const std::string expected = std::string("$QDN_CMD:") + ledLightBoxDeviceToken + ":" + level + ":" + level
        + ":Hnnn:nnnn:nnnn:nnnn:nnnn:#\r\n";
    // Frames with an earlier level may come first, so the newest one is compared until it matches.
    EXPECT_TRUE(framesUntil([&] {
        const auto frames = sink.frames();
        return !frames.empty() && qvtest::lineText(frames.back()) == expected;
    })) << expected;
    EXPECT_TRUE(sink.malformed().empty());
    shot("ledlightbox_standard_single_lighting");
}

// The flickering box's rows, which say what reaches the box: full output, frequency and duty cycle
// kept but not sent; its type stays shown, greyed, while connected.
TEST_F(LedLightBoxWindow, TheFlickeringBoxShowsItsFlickerRowsAndTakesItsPackets)
{
    choose(4);
    connectAndStart();
    EXPECT_EQ(static_cast<LedLightBoxController&>(*panel->controller).baudRate, 115200);
    EXPECT_TRUE(Access::item(gui, "Frequency (Hz)", label()));
    EXPECT_FALSE(Access::item(gui, "Color Temperature", label()));
    EXPECT_TRUE(shows("This box runs at full output: the dimmer is kept but not sent."));
    EXPECT_TRUE(shows("Frequency and duty cycle are kept but not sent to the box."));
    const auto type = Access::item(gui, LedLightboxGui::boxTypes()[4].name, label());
    ASSERT_TRUE(type);
    EXPECT_FALSE(type->enabled);
    EXPECT_TRUE(framesUntil([&] { return sink.frameCount() > 0; }));
    EXPECT_EQ(sink.frames().back().size(), 22u);
    shot("ledlightbox_flickering_lighting");
}

// The box's port goes while it is lit: the panel says so in red and is back at the port list. A
// disconnection the user asked for is no loss.
TEST_F(LedLightBoxWindow, ALostPortIsSaidInRed)
{
    connectAndStart();
    ASSERT_TRUE(click("Disconnect"));
    EXPECT_TRUE(panel->commandError.empty()) << panel->commandError;
    connectAndStart();
    const std::string port = panel->controller->port;
    sink.vanish();
    ports.set({});
    ASSERT_TRUE(framesUntil([&] { return !panel->controller->isConnected() && !panel->boxDevice; }));
    gui.update();
    EXPECT_EQ(panel->commandError, "Connection lost: " + port);
    EXPECT_TRUE(shows(panel->commandError));
    EXPECT_TRUE(shows("Refresh"));
    shot("ledlightbox_port_lost");
}

class LedLightBoxNumberFields : public qvtest::NumberFieldTable<LedLightBoxWindow> {
protected:
    LedLightBoxCommand_Lighting& lighting()
    {
        return *static_cast<LedLightBoxCommand_Lighting*>(panel->lightingPackage->prepareUpdatePackage());
    }
    // A value row: its slider and its input field.
    void typeIntoRow(const char* slider, const char* input, float LedLightBoxCommand_Lighting::*value, float low,
                     float high)
    {
        auto held = [this, value] { return lighting().*value; };
        auto fixed = [](float v) { return [v] { return v; }; };
        typeEveryEntry({std::string(slider) + " slider", slider, "", slider, true, false, held, fixed(low), fixed(high)});
        typeEveryEntry({std::string(slider) + " field", input, "", slider, false, false, held, fixed(low), fixed(high)});
    }
};

TEST_F(LedLightBoxNumberFields, AStandardBoxsRowsTakeEveryEntry)
{
    choose(3);
    connectAndStart();
    typeIntoRow("Dimmer %", "##DimmerInput", &LedLightBoxCommand_Lighting::dimmerIntensityPercent, 0, 1);
    typeIntoRow("Color Temperature", "##ColorTempInput", &LedLightBoxCommand_Lighting::colorTemperaturePerc, 0, 1);
    ASSERT_TRUE(typeInto("##DimmerInput", ""));
    EXPECT_TRUE(shows("Dimmer %: not a number; the value is kept"));
    refusalInEveryLanguage([] { return std::string(GenericUtilities::translate_string_with_context("lightbox", "Dimmer %")); },
                           "ledlightbox_number_refused");
}

TEST_F(LedLightBoxNumberFields, TheFlickeringBoxsRowsTakeEveryEntry)
{
    choose(4);
    connectAndStart();
    typeIntoRow("Dimmer %", "##DimmerInput", &LedLightBoxCommand_Lighting::dimmerIntensityPercent, 0, 1);
    typeIntoRow("Frequency (Hz)", "##FreqInput", &LedLightBoxCommand_Lighting::flickerFrequencyHz, 10, 65000);
    typeIntoRow("Duty Cycle %", "##DutyInput", &LedLightBoxCommand_Lighting::flickerDutyCyclePercent, 0, 1);
}

} // namespace
