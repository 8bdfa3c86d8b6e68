// The LED light box panel on frames without GL, driving a box on a pseudo-terminal: the type
// chosen per panel and the port's baud rate following it, the rows each type shows, typed values
// kept within their ranges, the lines the box receives, and two panels whose boxes stay apart.
// The lighting command runs while the panel edits it, so this test also runs under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/LedLightBoxGui.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
#include "support/BoundedWait.h"
#include "support/LedLightBoxSink.h"
#include "tests/QV_API_Gui/FieldTyping.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"

using namespace std::chrono_literals;
using namespace Kelvara;

namespace {

// The line a box receives: its values after the device token, then the fixed tail.
std::string line(const std::string& values)
{
    return std::string("$QDN_CMD:") + ledLightBoxDeviceToken + ":" + values + "nnn:nnnn:nnnn:nnnn:nnnn:#\r\n";
}

class LedPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ports.set({sink.devicePath()});
        gui.frame();
        panel = open();
    }
    void TearDown() override
    {
        for (auto& window : gui.objects().windows)
            window->isOpen = false;
        QV_BOUNDED(gui.frame());
    }
    std::shared_ptr<LedLightboxGui> open()
    {
        auto opened = gui.objects().createNewGui<LedLightboxGui>();
        gui.frame();
        gui.frame();
        return opened;
    }
    static std::string label(const LedLightboxGui& p) { return ControlInterfaceObjects::windowLabel(p); }
    bool click(const std::string& item, const LedLightboxGui& p) { return gui.click(item, label(p)); }
    bool click(const std::string& item) { return click(item, *panel); }
    bool shows(const std::string& item) { return gui.item(item, label(*panel)).has_value(); }
    void choose(int type, LedLightboxGui& p)
    {
        // Offered again from the frame after a disconnection.
        gui.frame();
        ASSERT_TRUE(click("Box Type", p));
        // The entries are drawn in the combo's own popup window.
        ASSERT_TRUE(gui.click(LedLightboxGui::boxTypes()[type].name));
        ASSERT_EQ(p.boxTypeSelIdx, type);
    }
    void connectAndStart(LedLightboxGui& p)
    {
        gui.frame();
        ASSERT_TRUE(click("Connect", p));
        ASSERT_TRUE(p.controller->isConnected()) << p.statusText;
        // The status line appears above the buttons on the next frame.
        gui.frame();
        ASSERT_TRUE(click("Start", p));
        ASSERT_NE(p.lightingStatus, nullptr) << p.commandError;
        gui.frame();
    }
    void type(const std::string& field, const std::string& text, const LedLightboxGui& p)
    {
        const auto item = gui.item(field, label(p));
        ASSERT_TRUE(item) << field;
        qvtest::retype(gui, *item, 30, text);
    }
    void type(const std::string& field, const std::string& text) { type(field, text, *panel); }
    LedLightBoxCommand_Lighting* update(LedLightboxGui& p)
    {
        return static_cast<LedLightBoxCommand_Lighting*>(p.lightingPackage->prepareUpdatePackage());
    }
    // Frames until the box has received `text` as its last line.
    bool lastLineIs(qvtest::LedLightBoxSink& box, const std::string& text)
    {
        return qvtest::waitUntil([&] {
            gui.frame();
            const auto frames = box.frames();
            return !frames.empty() && qvtest::lineText(frames.back()) == text;
        });
    }

    qvtest::LedLightBoxSink sink{"tty.usbserial-LEDBOX"};
    qvtest::PortList ports;
    // Room for two panels side by side.
    GuiFrameHarness gui{1920, 1080};
    std::shared_ptr<LedLightboxGui> panel;
};

TEST_F(LedPanel, ANewPanelOffersTheHighLuxMixedBoxAndTheLinks)
{
    EXPECT_EQ(panel->friendlyName, "Light Boxes and Light Panels");
    EXPECT_EQ(panel->className(), "LedLightboxGui");
    EXPECT_EQ(LedLightboxGui::boxTypes()[panel->boxTypeSelIdx].name, "LED Box High LUX Mixed (KMT-H-440Z)");
    EXPECT_TRUE(shows("NOTE: Serial Port Drivers may need to be installed on your system before use."));
    EXPECT_TRUE(gui.item("Drivers", label(*panel))->enabled);
    // No address is known for the sheets: shown, but not offered.
    EXPECT_FALSE(gui.item("Supplimentary Information Sheets", label(*panel))->enabled);
    EXPECT_TRUE(shows("Box Type"));
    EXPECT_FALSE(shows("Start"));
}

// The opener is started as a program with the address as its one argument: a stand-in opener
// on PATH records what it was given.
TEST_F(LedPanel, TheDriversLinkOpensItsAddressWithTheOpener)
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("qv_opener_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path record = folder / "opened";
    {
        std::ofstream opener(folder / "xdg-open");
        opener << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << record.string() << ".partial'\nmv '" << record.string()
               << ".partial' '" << record.string() << "'\n";
    }
    std::filesystem::permissions(folder / "xdg-open", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (folder.string() + ":" + path).c_str(), 1);
    ASSERT_TRUE(click("Drivers"));
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(qvtest::waitUntil([&] { return std::filesystem::exists(record); }));
    std::stringstream given;
    given << std::ifstream(record).rdbuf();
    EXPECT_EQ(given.str(), std::string(LedLightboxGui::driversUrl) + "|");
    EXPECT_TRUE(panel->commandError.empty()) << panel->commandError;
    std::filesystem::remove_all(folder);
}

struct TypeCase {
    const char* name;
    int type;
    int baudRate;
    bool colourRow, highPower, flickerRows;
    std::string dimmerQuarter; // the line's values for a dimmer of 0.25; "" for the packet
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class LedPanelType : public LedPanel, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(LedPanelType, TheTypeSetsTheBaudRateTheRowsAndTheLine)
{
    const TypeCase& c = GetParam();
    choose(c.type, *panel);
    connectAndStart(*panel);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(static_cast<LedLightBoxController&>(*panel->controller).baudRate, c.baudRate);
    EXPECT_EQ(panel->boxDevice->className(), LedLightboxGui::boxTypes()[c.type].create()->className());
    // Shown greyed while connected: the type cannot change, and the box in use stays named.
    ASSERT_TRUE(shows("Box Type"));
    EXPECT_FALSE(gui.item("Box Type", label(*panel))->enabled);
    EXPECT_TRUE(shows(LedLightboxGui::boxTypes()[c.type].name));
    EXPECT_TRUE(shows("Dimmer %"));
    EXPECT_EQ(shows("Color Temperature"), c.colourRow);
    EXPECT_EQ(shows("High Power Mode"), c.highPower);
    EXPECT_EQ(shows("Frequency (Hz)"), c.flickerRows);
    EXPECT_EQ(shows("Duty Cycle %"), c.flickerRows);

    type("##DimmerInput", "0.25");
    EXPECT_FLOAT_EQ(update(*panel)->dimmerIntensityPercent, 0.25f);
    if (c.dimmerQuarter.empty()) {
        ASSERT_TRUE(sink.waitForFrames(1, qvtest::kDeadline));
        EXPECT_EQ(sink.frames().back().size(), 22u);
    } else {
        EXPECT_TRUE(lastLineIs(sink, line(c.dimmerQuarter)));
    }
    EXPECT_TRUE(sink.malformed().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Gui, LedPanelType,
    ::testing::Values(TypeCase{"HighLuxMixed", 0, 38400, true, true, false, "0000:1000:L"},
                      TypeCase{"HighLuxSingle", 1, 38400, true, true, false, "1000:1000:L"},
                      TypeCase{"StandardMixed", 2, 38400, true, false, false, "0000:0500:H"},
                      TypeCase{"StandardSingle", 3, 38400, true, false, false, "0500:0500:H"},
                      TypeCase{"Flickering", 4, 115200, false, false, true, ""},
                      TypeCase{"Panel", 5, 38400, true, false, false, "0000:0250:"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ValueCase {
    const char* name;
    const char* field;
    const char* typed;
    float LedLightBoxCommand_Lighting::*value;
    float expected;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class LedPanelValue : public LedPanel, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(LedPanelValue, ATypedValueIsKeptWithinItsRange)
{
    const ValueCase& c = GetParam();
    choose(4, *panel);
    connectAndStart(*panel);
    if (HasFatalFailure())
        return;
    type(c.field, c.typed);
    EXPECT_FLOAT_EQ(update(*panel)->*c.value, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Gui, LedPanelValue,
    ::testing::Values(
        ValueCase{"FrequencyAbove", "##FreqInput", "70000", &LedLightBoxCommand_Lighting::flickerFrequencyHz, 65000},
        ValueCase{"FrequencyBelow", "##FreqInput", "5", &LedLightBoxCommand_Lighting::flickerFrequencyHz, 10},
        ValueCase{"FrequencyInside", "##FreqInput", "123.5", &LedLightBoxCommand_Lighting::flickerFrequencyHz, 123.5f},
        ValueCase{"DutyAbove", "##DutyInput", "1.5", &LedLightBoxCommand_Lighting::flickerDutyCyclePercent, 1},
        ValueCase{"DimmerBelow", "##DimmerInput", "-2", &LedLightBoxCommand_Lighting::dimmerIntensityPercent, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LedPanel, TwoPanelsKeepTheirOwnTypeAndTheirOwnBox)
{
    qvtest::LedLightBoxSink otherSink{"tty.usbserial-LEDBOX2"};
    ports.set({sink.devicePath(), otherSink.devicePath()});
    auto other = open();
    // Dragged by its title bar off the first panel, which it opened over.
    const auto rect = gui.windowRect(label(*other));
    ASSERT_TRUE(rect);
    const float x = rect->minX + 40, y = rect->minY + 6;
    gui.pointer(x, y, true);
    gui.frame();
    for (int step = 1; step <= 4; ++step) {
        gui.pointer(x + 900 * step / 4.0f, y, true);
        gui.frame();
    }
    gui.pointer(x + 900, y, false);
    gui.frame();
    gui.frame();
    choose(3, *other);
    // Each panel its own type.
    EXPECT_EQ(panel->boxTypeSelIdx, 0);
    connectAndStart(*panel);
    // The other panel's port is the second one.
    other->selectedPortIdx = 1;
    connectAndStart(*other);
    if (HasFatalFailure())
        return;
    ASSERT_NE(panel->boxDevice->apiDeviceId, other->boxDevice->apiDeviceId);
    EXPECT_EQ(panel->controlSystem->getDeviceFromAlias(other->boxDevice->alias), other->boxDevice.get());

    // Each box receives its own panel's setting.
    type("##DimmerInput", "1", *panel);
    type("##DimmerInput", "0.5", *other);
    EXPECT_TRUE(lastLineIs(sink, line("0000:4000:L")));
    EXPECT_TRUE(lastLineIs(otherSink, line("1000:1000:H")));

    // Disconnected, the panel chooses again and opens the port at the new type's rate.
    ASSERT_TRUE(click("Disconnect"));
    EXPECT_EQ(panel->boxDevice, nullptr);
    EXPECT_EQ(panel->lightingStatus, nullptr);
    choose(4, *panel);
    gui.frame();
    ASSERT_TRUE(click("Connect"));
    EXPECT_EQ(static_cast<LedLightBoxController&>(*panel->controller).baudRate, 115200);
    gui.frame();
    ASSERT_TRUE(click("Disconnect"));
    choose(2, *panel);
    gui.frame();
    ASSERT_TRUE(click("Connect"));
    EXPECT_EQ(static_cast<LedLightBoxController&>(*panel->controller).baudRate, 38400);
}

} // namespace
