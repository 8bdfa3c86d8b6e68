// How the device panels lie in the real control window (GLFW, OpenGL, a private Xvfb with Mesa):
// each panel, simulated and brought to its fullest content as a person does it, shows what it holds
// in English, German and Russian (no horizontal scroll bar, nothing cut at its right edge, grown
// with its content) and again in English; panels opened one after the other never lie exactly on
// each other. Every state is written as PNG into <build>/screenshots for a person to look at.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "QV_API/ControlSingleton.h"
#include "QV_API/GenericUtilities/InternationalTranslator.h"
#include "QV_API_Gui/KinoFloGui.h"
#include "QV_API_Gui/LedLightBoxGui.h"
#include "QV_API_Gui/LowLightSensorGui.h"
#include "QV_API_Gui/MotorizedKTRGui.h"
#include "QV_API_Gui/SpectralSensorGui.h"
#include "QV_API_Gui/StandardWindow.h"
#include "QV_API_Gui/ZaberGui.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/WindowTestSupport.h"

using namespace Kelvara;

namespace {

class PanelLayout;

struct PanelCase {
    const char* name; // of the screenshots
    const char* menuItem;
    size_t windowCount; // the panel and the windows it opens itself
    // Brings the connected panel to its fullest content through its widgets.
    std::function<void(PanelLayout&)> fill;
};
void PrintTo(const PanelCase& c, std::ostream* os) { *os << c.name; }

// Public: each case's steps drive the panel through the fixture.
class PanelLayout : public qvtest::ControlWindowTest, public ::testing::WithParamInterface<PanelCase> {
public:
    using ControlWindowTest::click;
    using ControlWindowTest::framesUntil;
    using ControlWindowTest::anyWindow;
    using ControlWindowTest::label;
    using ControlWindowTest::shot;
    std::shared_ptr<StandardWindow> panel;

    void TearDown() override
    {
        GenericUtilities::g_translator->setTranslationCode(GenericUtilities::InternationalTranslator::English);
        ControlWindowTest::TearDown();
    }

    // The language chosen from the Language menu (by its English name), and the windows settled on
    // their new content.
    void chooseAndSettle(const std::string& language)
    {
        ASSERT_TRUE(chooseLanguage(language));
        for (int i = 0; i < 6; ++i)
            gui.update();
    }

    // The window shows what it holds: no horizontal scroll bar and every item inside its right
    // edge; no vertical scroll bar unless it already takes the main window's whole height.
    void expectShowsWhatItHolds(const std::string& window, const std::string& when)
    {
        SCOPED_TRACE(window + " in " + when);
        const auto state = Access::window(gui, window);
        ASSERT_TRUE(state);
        EXPECT_FALSE(state->scrollbarX) << "content " << state->contentWidth << " wide in a window "
                                        << state->rect.maxX - state->rect.minX << " wide";
        const auto main = Access::window(gui, mainLabel());
        ASSERT_TRUE(main);
        const float mainBottom = main->rect.maxY;
        if (state->rect.maxY < mainBottom - 2) {
            EXPECT_FALSE(state->scrollbarY) << "content " << state->contentHeight << " high in a window "
                                            << state->rect.maxY - state->rect.minY << " high";
        }
        for (const GuiItem& item : Access::itemsOf(gui, window))
            EXPECT_LE(item.maxX, state->rect.maxX + 0.5f) << "\"" << item.label << "\" is cut at the window's edge";
    }

    std::string mainLabel() const
    {
        const std::string code = ControlSingleton::GetInstance()->translator->translationCode;
        return code == "en" ? "Main" : source["contexts"]["main_window"]["Main"][code].get<std::string>();
    }

    const nlohmann::json source = qvtest::translationSource();
};

TEST_P(PanelLayout, ShowsWhatItHoldsInEveryLanguage)
{
    const PanelCase& c = GetParam();
    panel = openPanel<StandardWindow>(c.menuItem, 1600, 1200, c.windowCount, true);
    ASSERT_TRUE(panel);
    // At its opening width, before and after it has connected.
    expectShowsWhatItHolds(label(), "English, not connected");
    shot(std::string("layout_") + c.name + "_en_not_connected");
    c.fill(*this);
    for (int i = 0; i < 4; ++i)
        gui.update();
    const float openingWidth = Access::window(gui, label())->rect.maxX - Access::window(gui, label())->rect.minX;
    expectShowsWhatItHolds(label(), "English");
    shot(std::string("layout_") + c.name + "_en");
    for (const auto& [language, code] : {std::pair{"German", "de"}, std::pair{"Russian", "ru"}}) {
        chooseAndSettle(language);
        ASSERT_EQ(GenericUtilities::g_translator->translationCode, code);
        expectShowsWhatItHolds(label(), language);
        shot(std::string("layout_") + c.name + "_" + code);
    }
    chooseAndSettle("English");
    expectShowsWhatItHolds(label(), "English again");
    // Grown where another language needed more, never shrunk under the user.
    EXPECT_GE(Access::window(gui, label())->rect.maxX - Access::window(gui, label())->rect.minX, openingWidth - 0.5f);
}

void connect(PanelLayout& t)
{
    ASSERT_TRUE(t.click("Connect"));
    ASSERT_TRUE(std::dynamic_pointer_cast<SingleControllerHardwareGui>(t.panel)->controller->isConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Panels, PanelLayout,
    ::testing::Values(
        PanelCase{"kinoflo", "New KinoFlo", 1,
                  [](PanelLayout& t) {
                      connect(t);
                      ASSERT_TRUE(t.click("Add Light"));
                      ASSERT_TRUE(t.click("Connect##light"));
                  }},
        PanelCase{"ledlightbox", "New LED LightBox/LightPanel", 1,
                  [](PanelLayout& t) {
                      // The flickering box, which has the most rows.
                      ASSERT_TRUE(t.click("Box Type"));
                      ASSERT_TRUE(t.click(LedLightboxGui::boxTypes()[4].name, PanelLayout::anyWindow));
                      connect(t);
                      ASSERT_TRUE(t.click("Start"));
                  }},
        PanelCase{"liftingcollumn", "New Lifting Collumn", 1,
                  [](PanelLayout& t) {
                      connect(t);
                      ASSERT_TRUE(t.click("Start Tracking"));
                  }},
        PanelCase{"spectral", "New Spectral Illuminance Color Sensor", 1,
                  [](PanelLayout& t) {
                      connect(t);
                      ASSERT_TRUE(t.click("Take Sample"));
                      auto panel = std::dynamic_pointer_cast<SpectralSensorGui>(t.panel);
                      ASSERT_TRUE(t.framesUntil([&] { return !panel->sampling(); }));
                  }},
        PanelCase{"lowlight", "New Low Light Illuminance Sensor", 1,
                  [](PanelLayout& t) {
                      connect(t);
                      ASSERT_TRUE(t.click("Begin Sampling"));
                      auto panel = std::dynamic_pointer_cast<LowLightSensorGui>(t.panel);
                      ASSERT_TRUE(t.framesUntil([&] { return panel->samples.size() >= 5; }));
                  }},
        PanelCase{"motorized_ktr", "New Motorized KTR", 2,
                  [](PanelLayout& t) {
                      // Its widest configuration, the connection panel beside its rows.
                      ASSERT_TRUE(t.click("Motorized X Slider"));
                      ASSERT_TRUE(t.click("Linear Y Axis"));
                      t.expectShowsWhatItHolds(t.label(), "English, configured");
                      t.shot("layout_motorized_ktr_en_configured");
                      ASSERT_TRUE(t.click("Manual X Slider"));
                      connect(t);
                  }},
        PanelCase{"zaber", "New Zaber Controller", 1, [](PanelLayout& t) { connect(t); }}),
    [](const auto& info) { return std::string(info.param.name); });

// At the main window's own size, every panel opened from the Devices menu one after the other:
// none lies exactly on another, each inside the main window.
class OpeningPanels : public qvtest::ControlWindowTest {};

TEST_F(OpeningPanels, OneAfterTheOtherNeverLieOnEachOther)
{
    gui.noUserLoadMode = true;
    gui.open(0, nullptr);
    for (int i = 0; i < 3; ++i)
        gui.update();
    const char* items[] = {"New KinoFlo", "New LED LightBox/LightPanel", "New Zaber Controller", "New Zaber Controller",
                           "New Motorized KTR", "New Spectral Illuminance Color Sensor"};
    for (const char* item : items) {
        ASSERT_TRUE(click("Devices", "Main"));
        ASSERT_TRUE(click(item, anyWindow));
        for (int i = 0; i < 5; ++i)
            gui.update();
    }
    Access::captureNextFrame(gui);
    gui.update();
    const ImageData frame = Access::capturedFrame(gui);
    EXPECT_EQ(frame.width, 800);
    EXPECT_EQ(frame.height, 600);
    EXPECT_FALSE(qvtest::writeScreenshot(frame, "layout_panels_opened_one_after_the_other").empty());
    auto windows = Access::objects(gui)->windows;
    ASSERT_EQ(windows.size(), std::size(items) + 1); // with the KTR view
    std::vector<GuiItem> rects;
    for (const auto& window : windows) {
        const auto state = Access::window(gui, ControlInterfaceObjects::windowLabel(*window));
        ASSERT_TRUE(state) << window->friendlyName;
        EXPECT_GE(state->rect.minX, 0) << window->friendlyName;
        EXPECT_LE(state->rect.maxX, 800.5f) << window->friendlyName;
        EXPECT_LE(state->rect.maxY, 550.5f) << window->friendlyName;
        for (const GuiItem& other : rects)
            EXPECT_FALSE(std::abs(other.minX - state->rect.minX) < 1 && std::abs(other.minY - state->rect.minY) < 1)
                << window->friendlyName << " lies on " << other.label;
        rects.push_back(state->rect);
    }
}

} // namespace
