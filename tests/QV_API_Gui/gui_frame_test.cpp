// Frames of the control window on an interface context without GL, driven by injected pointer and
// keys: the menus, the debug switch keys, the themes, the Language menu, the per-frame pass of the
// registry, and recovery from an error thrown inside every kind of scope.
#include <gtest/gtest.h>
#include <GLFW/glfw3.h> // key codes only

#include "QV_API/GenericUtilities/InternationalTranslator.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/GuiTheme.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"

using namespace Kelvara;

namespace {

class GuiFrame : public ::testing::Test {
protected:
    // Before the harness: the registry's windows write to it until the harness is gone.
    std::vector<std::string> journal;
    GuiFrameHarness gui;

    void SetUp() override { gui.frame(); }

    // Opens a menu of the menu bar and answers the items of its popup.
    std::vector<GuiItem> openMenu(const std::string& menu)
    {
        EXPECT_TRUE(gui.click(menu, "Main")) << menu;
        std::vector<GuiItem> items;
        for (const GuiItem& item : gui.items())
            if (item.window != "Main" && item.window != "Debug Tools")
                items.push_back(item);
        return items;
    }

    static std::vector<std::string> labels(const std::vector<GuiItem>& items)
    {
        std::vector<std::string> result;
        for (const auto& item : items)
            result.push_back(item.label);
        return result;
    }

    static std::array<float, 4> colour(const std::string& slot) { return styleColour(slot).value(); }
};

std::array<float, 4> rgba255(int r, int g, int b, int a = 255)
{
    return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
}

} // namespace

TEST_F(GuiFrame, MenuBarHoldsTheMenusInOrder)
{
    std::vector<std::string> menus;
    for (const GuiItem& item : gui.items())
        if (item.window == "Main")
            menus.push_back(item.label);
    EXPECT_EQ(menus, (std::vector<std::string>{"File", "View", "Devices", "Connections", "Help", "Language"}));

    EXPECT_EQ(labels(openMenu("View")), (std::vector<std::string>{"Toggle Light/Dark", "Console"}));
    EXPECT_EQ(labels(openMenu("Connections")), (std::vector<std::string>{"MQTT"}));
    EXPECT_EQ(labels(openMenu("Help")), (std::vector<std::string>{"About", "Support"}));
    const auto devices = openMenu("Devices");
    EXPECT_EQ(labels(devices),
              (std::vector<std::string>{"New KinoFlo", "New LED LightBox/LightPanel", "New Lifting Collumn",
                                        "New Spectral Illuminance Color Sensor", "New Low Light Illuminance Sensor",
                                        "New Motorized KTR", "New KTR View (Beta)", "New Zaber Controller"}));
}

TEST_F(GuiFrame, FileExitAsksToEnd)
{
    openMenu("File");
    EXPECT_FALSE(gui.exitRequested());
    ASSERT_TRUE(gui.click("Exit"));
    EXPECT_TRUE(gui.exitRequested());
}

TEST_F(GuiFrame, ToggleSwitchesThemesAndBack)
{
    EXPECT_EQ(colour("WindowBg"), rgba255(20, 22, 26));
    EXPECT_EQ(colour("TextDisabled"), rgba255(70, 81, 115));
    const auto darkOverline = colour("TabSelected");

    openMenu("View");
    ASSERT_TRUE(gui.click("Toggle Light/Dark"));
    EXPECT_FALSE(gui.darkTheme());
    const std::pair<const char*, std::array<float, 4>> light[] = {
        {"Text", {0, 0, 0, 1}},
        {"WindowBg", {0.94f, 0.94f, 0.94f, 1}},
        {"Button", {0.26f, 0.59f, 0.98f, 0.40f}},
        {"Tab", {0.76f, 0.80f, 0.84f, 0.93f}},
        {"TabSelected", {0.60f, 0.73f, 0.88f, 1.00f}},
        {"TabDimmed", {0.92f, 0.93f, 0.94f, 0.99f}},
        {"TabDimmedSelected", {0.74f, 0.82f, 0.91f, 1.00f}},
        {"TabHovered", {0.26f, 0.59f, 0.98f, 0.80f}},
        {"NavHighlight", {0.26f, 0.59f, 0.98f, 0.80f}},
    };
    for (const auto& [slot, value] : light)
        EXPECT_EQ(colour(slot), value) << slot;

    openMenu("View");
    ASSERT_TRUE(gui.click("Toggle Light/Dark"));
    EXPECT_TRUE(gui.darkTheme());
    EXPECT_EQ(colour("WindowBg"), rgba255(20, 22, 26));
    EXPECT_EQ(colour("MenuBarBg"), rgba255(25, 27, 31));
    EXPECT_EQ(colour("TabSelected"), darkOverline);
    EXPECT_EQ(colour("NavWindowingDimBg"), rgba255(50, 45, 139, 128));
}

TEST_F(GuiFrame, DebugKeysToggleOnPressOnly)
{
    struct Step {
        int key;
        int action;
        bool shown;
    };
    const Step steps[] = {
        {GLFW_KEY_F10, GLFW_PRESS, true},   {GLFW_KEY_F10, GLFW_REPEAT, true}, {GLFW_KEY_F10, GLFW_RELEASE, true},
        {GLFW_KEY_F11, GLFW_PRESS, false},  {GLFW_KEY_F9, GLFW_PRESS, false},  {GLFW_KEY_F11, GLFW_PRESS, true},
        {GLFW_KEY_F10, GLFW_PRESS, false},
    };
    for (const Step& step : steps) {
        gui.key(step.key, step.action);
        gui.frame();
        EXPECT_EQ(gui.objects().showDebugTools, step.shown) << step.key << "/" << step.action;
        EXPECT_EQ(gui.objects().showStyleEditor, step.shown);
        EXPECT_EQ(gui.item("Simulated Devices.", "Debug Tools").has_value(), step.shown);
        EXPECT_EQ(gui.item("Throw Error", "Debug Tools").has_value(), step.shown);
    }
}

TEST_F(GuiFrame, DebugToolsSwitchesAndSavesGraphicsDebugging)
{
    gui.key(GLFW_KEY_F10, GLFW_PRESS);
    gui.frame();
    ASSERT_TRUE(gui.click("Simulated Devices.", "Debug Tools"));
    EXPECT_TRUE(gui.objects().simulateDevices);
    ASSERT_TRUE(gui.click("OpenGL Debugging", "Debug Tools"));
    EXPECT_TRUE(gui.objects().glDebugging);
    EXPECT_TRUE(ControlSingleton::GetInstance()->GetAppSetting<bool>("GRAPHICS_DEBUGGING_ENABLED", false));
    EXPECT_EQ(qvtest::logMessagesContaining("Graphics debugging setting saved: true").size(), 1u);
}

TEST_F(GuiFrame, LanguageMenuListsTheSevenLanguagesAndSwitches)
{
    auto translator = ControlSingleton::GetInstance()->translator;
    ASSERT_TRUE(translator);
    const auto items = openMenu("Language");
    ASSERT_EQ(items.size(), 7u);
    std::vector<std::string> expected;
    for (auto locale : translator->getSupportedLocales())
        expected.push_back(GenericUtilities::InternationalTranslator::localeToStringFull(locale));
    EXPECT_EQ(labels(items), expected);
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(items[i].checked, i == 0) << items[i].label;

    // The current one again: nothing changes.
    ASSERT_TRUE(gui.click(items[0].label));
    EXPECT_EQ(translator->getCurrentLocale(), GenericUtilities::InternationalTranslator::English);

    openMenu("Language");
    ASSERT_TRUE(gui.click(items[3].label));
    EXPECT_EQ(translator->getCurrentLocale(), translator->getSupportedLocales()[3]);
    translator->setTranslationCode(GenericUtilities::InternationalTranslator::English);
}

TEST_F(GuiFrame, ClosedWindowsLeaveAtTheNextPassAndTakeWhatTheyOwn)
{
    auto& objects = gui.objects();
    auto make = [&](const std::string& name) {
        auto window = std::make_shared<qvtest::RecordingWindow>();
        window->friendlyName = name;
        window->journal = &journal;
        objects.InstantiateGui(window);
        objects.windows.push_back(window);
        window->uniqueGUIId = objects.nextGUIId++;
        return window;
    };
    // A view made by its panel stands before the panel; the panel closes it when it goes.
    auto view = make("view");
    auto panel = make("panel");
    auto other = make("other");
    panel->onUnInitialize = [v = view.get()](qvtest::RecordingWindow&) { v->isOpen = false; };
    // A window that opens another while it is drawn.
    bool spawned = false;
    other->onGui = [&](qvtest::RecordingWindow&) {
        if (!spawned) {
            spawned = true;
            make("late");
        }
    };
    journal.clear();
    gui.frame();
    EXPECT_EQ(journal, (std::vector<std::string>{"view: gui view###0", "panel: gui panel###1", "other: gui other###2",
                                                 "late: init"}));

    // Closed while drawn: still drawn this frame, gone at the start of the next.
    panel->onGui = [](qvtest::RecordingWindow& w) { w.isOpen = false; };
    journal.clear();
    gui.frame();
    EXPECT_EQ(objects.windows.size(), 4u);
    journal.clear();
    gui.frame();
    EXPECT_EQ(journal, (std::vector<std::string>{"panel: uninit", "view: uninit", "other: gui other###2",
                                                 "late: gui late###3"}));
    ASSERT_EQ(objects.windows.size(), 2u);
    EXPECT_EQ(objects.windows[0], other);
}

TEST_F(GuiFrame, MissingLogoIsReportedOnceAndFramesGoOn)
{
    gui.useLogo("no-such-logo.png");
    EXPECT_THROW(gui.frame(), std::runtime_error);
    for (int i = 0; i < 5; ++i)
        EXPECT_NO_THROW(gui.frame());
    EXPECT_EQ(qvtest::logMessagesContaining("no-such-logo.png").size(), 1u);
    EXPECT_TRUE(gui.item("File", "Main").has_value());
}

TEST_F(GuiFrame, ThrowErrorButtonLeavesTheFrameAndTheNextFrameWorks)
{
    gui.key(GLFW_KEY_F10, GLFW_PRESS);
    gui.frame();
    // The button acts on release, in the click's last frame.
    EXPECT_THROW(gui.click("Throw Error", "Debug Tools"), std::runtime_error);
    EXPECT_FALSE(gui.withinFrame());
    gui.pointer(0, 0, false);
    EXPECT_NO_THROW(gui.frame());
    EXPECT_TRUE(gui.item("Throw Error", "Debug Tools").has_value());
    EXPECT_EQ(qvtest::logMessagesContaining("Test Error").size(), 1u);
}

class AbandonedFrame : public ::testing::TestWithParam<GuiScope> {};

TEST_P(AbandonedFrame, IsRecoveredSoThatTheNextFramesWork)
{
    GuiFrameHarness gui;
    gui.frame();
    gui.throwInside(GetParam());
    EXPECT_THROW(gui.frame(), std::runtime_error);
    EXPECT_TRUE(gui.scopeEntered());
    EXPECT_FALSE(gui.withinFrame());
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_THROW(gui.frame());
    // The same scope again, then the menus still answer.
    gui.throwInside(GetParam());
    EXPECT_THROW(gui.frame(), std::runtime_error);
    gui.frame();
    ASSERT_TRUE(gui.click("File", "Main"));
    ASSERT_TRUE(gui.click("Exit"));
    EXPECT_TRUE(gui.exitRequested());
}

INSTANTIATE_TEST_SUITE_P(EveryScope, AbandonedFrame,
                         ::testing::Values(GuiScope::Window, GuiScope::Child, GuiScope::TabBar, GuiScope::Combo,
                                           GuiScope::Tree, GuiScope::MenuBar, GuiScope::Menu, GuiScope::Popup,
                                           GuiScope::DrawChannels, GuiScope::Font, GuiScope::Group, GuiScope::Table,
                                           GuiScope::StyleStack));
