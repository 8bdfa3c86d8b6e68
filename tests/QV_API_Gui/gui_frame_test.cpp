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

// GoogleTest builds a new fixture, and so a new harness, for each test: open windows, pointer and
// debug switches do not carry over. The translator comes from ControlSingleton instead, so the
// tests that change the language set English again before they end.
class GuiFrame : public ::testing::Test {
protected:
    // Before the harness: the registry's windows write to it until the harness is gone.
    std::vector<std::string> journal;
    GuiFrameHarness gui;

    // One frame is drawn up front because tests such as MenuBarHoldsTheMenusInOrder read
    // gui.items() or the style before drawing anything themselves.
    void SetUp() override { gui.frame(); }

    // Opens a menu of the menu bar and answers the items of its popup.
    std::vector<GuiItem> openMenu(const std::string& menu)
    {
        // EXPECT, not ASSERT: the ASSERT macros return without a value and do not compile in a
        // function that answers one. After a failed click the caller still gets whatever items are
        // drawn.
        EXPECT_TRUE(gui.click(menu, "Main")) << menu;
        std::vector<GuiItem> items;
        // The popup is recognised by exclusion: whatever belongs neither to the main window nor to
        // the debug tools counts as its content. With another window open, that window's items are
        // answered too, so callers that compare the whole list do so before opening one.
        for (const GuiItem& item : gui.items())
            if (item.window != "Main" && item.window != "Debug Tools")
                items.push_back(item);
        return items;
    }

    // Keeps the order of the items, so comparing the result with a list checks order and number as
    // well as the names.
    static std::vector<std::string> labels(const std::vector<GuiItem>& items)
    {
        std::vector<std::string> result;
        for (const auto& item : items)
            result.push_back(item.label);
        return result;
    }

    static std::array<float, 4> colour(const std::string& slot) { return styleColour(slot).value(); }
};

// Dividing by 255.0f keeps the division in floating point; in integers 20 / 255 would be 0 instead
// of about 0.078. The colours are compared exactly, without a tolerance.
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

    // Each comparison also shows that the menu opened before it has closed: openMenu would answer
    // the items of both popups otherwise.
    EXPECT_EQ(labels(openMenu("View")), (std::vector<std::string>{"Toggle Light/Dark", "Console"}));
    EXPECT_EQ(labels(openMenu("Connections")), (std::vector<std::string>{"MQTT"}));
    EXPECT_EQ(labels(openMenu("Help")), (std::vector<std::string>{"About", "Support"}));
    const auto devices = openMenu("Devices");
    EXPECT_EQ(labels(devices),
              (std::vector<std::string>{"New KinoFlo", "New LED LightBox/LightPanel", "New Lifting Collumn",
                                        "New Spectral Illuminance Color Sensor", "New Low Light Illuminance Sensor",
                                        "New Motorized KTR", "New Zaber Controller"}));
}

TEST_F(GuiFrame, FileExitAsksToEnd)
{
    openMenu("File");
    // Opening the menu must not ask to end by itself; the request has to come from the Exit item.
    EXPECT_FALSE(gui.exitRequested());
    ASSERT_TRUE(gui.click("Exit"));
    EXPECT_TRUE(gui.exitRequested());
}

TEST_F(GuiFrame, ToggleSwitchesThemesAndBack)
{
    EXPECT_EQ(colour("WindowBg"), rgba255(20, 22, 26));
    EXPECT_EQ(colour("TextDisabled"), rgba255(70, 81, 115));
    // Remembered rather than spelled out: the test asks only that the second toggle brings back
    // the same colour, whatever it was.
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
    // Each slot is compared by name, so a failure tells which colour the light theme did not set.
    for (const auto& [slot, value] : light)
        EXPECT_EQ(colour(slot), value) << slot;

    // Going back is checked separately because a slot that only the light theme sets would keep
    // its light value. WindowBg, for example, goes from 20/255 to 0.94 and must return to 20/255.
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
    // One key event and the state expected after it. The steps build on each other, so their order
    // matters.
    struct Step {
        int key;
        int action;
        bool shown;
    };
    // F10 and F11 flip the same switch. F10 pressed shows the tools; its repeat and release change
    // nothing; F11 hides them; F9 does nothing; F11 shows them again and F10 hides them. Holding a
    // key down therefore cannot make the tools flicker.
    const Step steps[] = {
        {GLFW_KEY_F10, GLFW_PRESS, true},   {GLFW_KEY_F10, GLFW_REPEAT, true}, {GLFW_KEY_F10, GLFW_RELEASE, true},
        {GLFW_KEY_F11, GLFW_PRESS, false},  {GLFW_KEY_F9, GLFW_PRESS, false},  {GLFW_KEY_F11, GLFW_PRESS, true},
        {GLFW_KEY_F10, GLFW_PRESS, false},
    };
    for (const Step& step : steps) {
        gui.key(step.key, step.action);
        // The key only changes the flags; the items looked up below exist once a frame has drawn
        // them.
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
    // The fallback is false, so true can only come from a stored setting.
    EXPECT_TRUE(ControlSingleton::GetInstance()->GetAppSetting<bool>("GRAPHICS_DEBUGGING_ENABLED", false));
    // Exactly one message: the setting is saved when the box changes, not again in each of the
    // frames a click takes.
    EXPECT_EQ(qvtest::logMessagesContaining("Graphics debugging setting saved: true").size(), 1u);
}

TEST_F(GuiFrame, LanguageMenuListsTheSevenLanguagesAndSwitches)
{
    auto translator = ControlSingleton::GetInstance()->translator;
    ASSERT_TRUE(translator);
    const auto items = openMenu("Language");
    ASSERT_EQ(items.size(), 7u);
    std::vector<std::string> expected;
    // The expected names follow the order of getSupportedLocales, which is what lets items[3]
    // below stand for the locale at index 3.
    for (auto locale : translator->getSupportedLocales())
        expected.push_back(GenericUtilities::InternationalTranslator::localeToStringFull(locale));
    EXPECT_EQ(labels(items), expected);
    // Exactly one entry is ticked, the first, which is English, the language in force when the
    // test starts.
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(items[i].checked, i == 0) << items[i].label;

    // The current one again: nothing changes.
    ASSERT_TRUE(gui.click(items[0].label));
    EXPECT_EQ(translator->getCurrentLocale(), GenericUtilities::InternationalTranslator::English);

    openMenu("Language");
    ASSERT_TRUE(gui.click(items[3].label));
    EXPECT_EQ(translator->getCurrentLocale(), translator->getSupportedLocales()[3]);
    // The translator is shared through ControlSingleton, and the other tests find menus by their
    // English labels.
    translator->setTranslationCode(GenericUtilities::InternationalTranslator::English);
}

TEST_F(GuiFrame, ClosedWindowsLeaveAtTheNextPassAndTakeWhatTheyOwn)
{
    auto& objects = gui.objects();
    // Registers a window by hand. The journal is set before InstantiateGui so that the window's
    // init entry is recorded, which is how "late: init" gets there. Ids count up from 0, and the
    // label joins name and id: the first window is drawn as "view###0".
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
    // The raw pointer does not keep the view alive; the local `view` does that until the test
    // ends. The panel stands after the view, so a single pass from front to back would already
    // have gone by the view when the panel closes it.
    panel->onUnInitialize = [v = view.get()](qvtest::RecordingWindow&) { v->isOpen = false; };
    // A window that opens another while it is drawn.
    bool spawned = false;
    // Runs in every frame `other` is drawn, so the flag limits it to one new window. The window
    // list grows while the registry is walking through it, and the walk has to cope with that.
    other->onGui = [&](qvtest::RecordingWindow&) {
        if (!spawned) {
            spawned = true;
            make("late");
        }
    };
    // Drops the init entries of the first three windows, leaving the journal with what one frame
    // does.
    journal.clear();
    gui.frame();
    // The late window is initialised in this frame but has no gui entry: it is first drawn in the
    // next one.
    EXPECT_EQ(journal, (std::vector<std::string>{"view: gui view###0", "panel: gui panel###1", "other: gui other###2",
                                                 "late: init"}));

    // Closed while drawn: still drawn this frame, gone at the start of the next.
    panel->onGui = [](qvtest::RecordingWindow& w) { w.isOpen = false; };
    journal.clear();
    gui.frame();
    // All four are still registered, the panel included, although it closed itself during this
    // frame.
    EXPECT_EQ(objects.windows.size(), 4u);
    journal.clear();
    gui.frame();
    // Both windows leave in the same frame, the view right after the panel that closed it, and
    // before anything is drawn. The remaining two are then drawn as usual.
    EXPECT_EQ(journal, (std::vector<std::string>{"panel: uninit", "view: uninit", "other: gui other###2",
                                                 "late: gui late###3"}));
    ASSERT_EQ(objects.windows.size(), 2u);
    // Removal keeps the order of those that stay: `other` moves from index 2 to index 0.
    EXPECT_EQ(objects.windows[0], other);
}

TEST_F(GuiFrame, MissingLogoIsReportedOnceAndFramesGoOn)
{
    gui.useLogo("no-such-logo.png");
    EXPECT_THROW(gui.frame(), std::runtime_error);
    for (int i = 0; i < 5; ++i)
        EXPECT_NO_THROW(gui.frame());
    // Still one message after six frames: a failed load is neither thrown nor logged again.
    EXPECT_EQ(qvtest::logMessagesContaining("no-such-logo.png").size(), 1u);
    EXPECT_TRUE(gui.item("File", "Main").has_value());
}

TEST_F(GuiFrame, ThrowErrorButtonLeavesTheFrameAndTheNextFrameWorks)
{
    gui.key(GLFW_KEY_F10, GLFW_PRESS);
    gui.frame();
    // The button acts on release, in the click's last frame.
    EXPECT_THROW(gui.click("Throw Error", "Debug Tools"), std::runtime_error);
    // The exception left the drawing code before the frame's normal end, so the frame has to be
    // closed during recovery; a new one could not begin otherwise.
    EXPECT_FALSE(gui.withinFrame());
    // Moves the pointer off the button with nothing held, so the next frame cannot press it again.
    gui.pointer(0, 0, false);
    EXPECT_NO_THROW(gui.frame());
    EXPECT_TRUE(gui.item("Throw Error", "Debug Tools").has_value());
    EXPECT_EQ(qvtest::logMessagesContaining("Test Error").size(), 1u);
}

// Makes its own harness in the test body, since GuiFrame takes no parameter.
class AbandonedFrame : public ::testing::TestWithParam<GuiScope> {};

TEST_P(AbandonedFrame, IsRecoveredSoThatTheNextFramesWork)
{
    GuiFrameHarness gui;
    gui.frame();
    gui.throwInside(GetParam());
    EXPECT_THROW(gui.frame(), std::runtime_error);
    // Shows that the named scope was really open at the throw; without this, an error raised
    // elsewhere in the frame would pass as well.
    EXPECT_TRUE(gui.scopeEntered());
    EXPECT_FALSE(gui.withinFrame());
    // Several frames, because something left open by the abandoned one need not show in the first
    // frame after it. They also show that one throwInside call is used up by one throw.
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_THROW(gui.frame());
    // The same scope again, then the menus still answer.
    gui.throwInside(GetParam());
    // A second throw in the same scope shows that recovering once does not use up the ability to
    // recover.
    EXPECT_THROW(gui.frame(), std::runtime_error);
    gui.frame();
    ASSERT_TRUE(gui.click("File", "Main"));
    ASSERT_TRUE(gui.click("Exit"));
    EXPECT_TRUE(gui.exitRequested());
}

// No name generator is given, so GoogleTest numbers the cases by position: Window is 0 and
// StyleStack is 12. A scope inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(EveryScope, AbandonedFrame,
                         ::testing::Values(GuiScope::Window, GuiScope::Child, GuiScope::TabBar, GuiScope::Combo,
                                           GuiScope::Tree, GuiScope::MenuBar, GuiScope::Menu, GuiScope::Popup,
                                           GuiScope::DrawChannels, GuiScope::Font, GuiScope::Group, GuiScope::Table,
                                           GuiScope::StyleStack));

TEST_F(GuiFrame, NewWindowsOpenBelowTheMenuBar)
{
    float menuBottom = 0;
    for (const GuiItem& item : gui.items())
        if (item.window == "Main" && item.label == "File")
            menuBottom = item.maxY;
    // menuBottom stays 0 when no File item is found, and the position checks below would then hold
    // for nearly any window.
    ASSERT_GT(menuBottom, 0);
    // The loop runs over the list openMenu answered, its own copy, so the click may draw new
    // frames without disturbing it.
    for (const GuiItem& item : openMenu("View"))
        if (item.label == "Console") {
            ASSERT_TRUE(gui.click(item.label, item.window));
        }
    gui.frame();
    gui.frame();
    size_t consoleItems = 0;
    for (const GuiItem& item : gui.items()) {
        // With start position 0, rfind matches at the beginning of the name alone, so this is a
        // prefix test. It accepts the "###id" that follows the window's name and the names of
        // child regions.
        if (item.window.rfind("Console", 0) != 0)
            continue;
        ++consoleItems;
        EXPECT_GE(item.minY, menuBottom) << item.label;
    }
    // Without a count the loop would also pass when the console drew nothing at all.
    EXPECT_GT(consoleItems, 0u);
}

// Every Devices item opens a panel now, so each is enabled and drawn live in both themes (the
// disabled alpha is checked on the panels' rows that homing disables).
TEST_F(GuiFrame, DeviceItemsAreDrawnLiveInBothThemes)
{
    // The first round sees the dark theme and ends by toggling to light; the second ends by
    // toggling back.
    for (int theme = 0; theme < 2; ++theme) {
        SCOPED_TRACE(theme == 0 ? "dark" : "light");
        const auto items = openMenu("Devices");
        ASSERT_FALSE(items.empty());
        for (const GuiItem& item : items) {
            EXPECT_TRUE(item.enabled) << item.label;
            // A greyed-out item would be drawn with a lower alpha; the small tolerance allows for
            // rounding.
            EXPECT_NEAR(gui.drawnAlpha(item), 1.0f, 0.01f) << item.label;
        }
        openMenu("View");
        ASSERT_TRUE(gui.click("Toggle Light/Dark"));
    }
}

// Each window opens showing everything it draws, inside the main window below the menu bar, and
// the next one cascades from it.
TEST_F(GuiFrame, NewWindowsShowTheirContentInsideTheMainWindow)
{
    const std::pair<const char*, const char*> windows[] = {
        {"Help", "About"}, {"Help", "Support"}, {"View", "Console"}, {"Connections", "MQTT"}, {"Devices", "New Lifting Collumn"},
    };
    float menuBottom = gui.item("File", "Main")->maxY;
    std::optional<GuiItem> previous;
    for (const auto& [menu, entry] : windows) {
        SCOPED_TRACE(entry);
        // The answer is not used: from the second round on it also holds items of the windows
        // opened before.
        openMenu(menu);
        ASSERT_TRUE(gui.click(entry));
        // A few frames let the new window reach its final size and place before it is measured.
        for (int i = 0; i < 4; ++i)
            gui.frame();
        // A new window is appended to the registry, so the last one is the window just opened.
        const auto& created = gui.objects().windows.back();
        const std::string label = ControlInterfaceObjects::windowLabel(*created);
        const auto rect = gui.windowRect(label);
        ASSERT_TRUE(rect);
        EXPECT_GE(rect->minY, menuBottom);
        EXPECT_GE(rect->minX, 0);
        EXPECT_LE(rect->maxX, 1280);
        EXPECT_LE(rect->maxY, 720);
        size_t drawn = 0;
        for (const GuiItem& item : gui.items()) {
            // Also the items of its child regions ("<window>/<child>").
            if (item.window.rfind(label, 0) != 0)
                continue;
            ++drawn;
            EXPECT_GE(item.minX, rect->minX) << item.label;
            EXPECT_LE(item.maxX, rect->maxX) << item.label;
            EXPECT_GE(item.minY, rect->minY) << item.label;
            EXPECT_LE(item.maxY, rect->maxY) << item.label;
        }
        EXPECT_GT(drawn, 0u);
        // Empty in the first round. Each later window must start strictly further right and
        // further down than the one before, so an exact overlap fails.
        if (previous) {
            EXPECT_GT(rect->minX, previous->minX);
            EXPECT_GT(rect->minY, previous->minY);
        }
        previous = rect;
    }
}

// A window that opens beside another one, drawn before it (as a panel's view is).
class BesideWindow : public StandardWindow {
public:
    // Not owned, so the other window must live as long as this one is drawn. Null for a window
    // that opens beside nothing.
    const StandardWindow* anchor = nullptr;
    const StandardWindow* openedBeside() override { return anchor; }
    void Gui(const std::string& label) override
    {
        windowBegin(label);
        windowEnd();
    }
};

// The size of the main window and where the second window is expected to land in it.
struct BesideCase {
    const char* name;
    float width, height;
    enum Side { Right, Below, Overlapping } side;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BesideCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.name; }

class OpensBeside : public ::testing::TestWithParam<BesideCase> {};

// Right of the other window where it fits, else below it, else as far right as the main window
// allows; always inside the main window.
TEST_P(OpensBeside, WhereItFits)
{
    const BesideCase& c = GetParam();
    GuiFrameHarness gui(c.width, c.height);
    gui.frame();
    auto beside = std::make_shared<BesideWindow>();
    auto anchor = std::make_shared<BesideWindow>();
    beside->anchor = anchor.get();
    // `beside` is registered first and therefore drawn first, at a time when the window it refers
    // to has not been drawn yet. The frames below give both time to settle.
    for (auto& window : {beside, anchor}) {
        gui.objects().InstantiateGui(window);
        window->uniqueGUIId = gui.objects().nextGUIId++;
        gui.objects().windows.push_back(window);
    }
    for (int i = 0; i < 6; ++i)
        gui.frame();
    const auto a = gui.windowRect(ControlInterfaceObjects::windowLabel(*anchor));
    const auto b = gui.windowRect(ControlInterfaceObjects::windowLabel(*beside));
    ASSERT_TRUE(a && b);
    // The comparisons are strict, so windows that merely touch do not overlap: with one ending at
    // x = 400 and the other starting at 400, 400 < 400 is false.
    const bool overlap = a->minX < b->maxX && b->minX < a->maxX && a->minY < b->maxY && b->minY < a->maxY;
    EXPECT_EQ(overlap, c.side == BesideCase::Overlapping);
    if (c.side == BesideCase::Right) {
        EXPECT_GE(b->minX, a->maxX);
    }
    if (c.side == BesideCase::Below) {
        EXPECT_GE(b->minY, a->maxY);
    }
    EXPECT_LE(b->maxX, c.width);
    EXPECT_LE(b->maxY, c.height);
    // Closed windows leave at the start of the next frame, so the registry lets go of both while
    // the pointer to the anchor is still valid.
    for (auto& window : {beside, anchor})
        window->isOpen = false;
    gui.frame();
}

// The sizes single out one outcome each: 1280 is wide enough for both windows side by side and 900
// is not; 1100 is high enough for one below the other and 720 is not. A change to the size of an
// empty window can move these limits.
INSTANTIATE_TEST_SUITE_P(Gui, OpensBeside,
                         ::testing::Values(BesideCase{"Right", 1280, 720, BesideCase::Right},
                                           BesideCase{"Below", 900, 1100, BesideCase::Below},
                                           BesideCase{"NeitherFits", 900, 720, BesideCase::Overlapping}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every language of the menu changes the menu bar and a panel's labels, and no text falls back
// to an empty one.
TEST_F(GuiFrame, EveryLanguageTranslatesTheMenusAndAPanel)
{
    auto translator = ControlSingleton::GetInstance()->translator;
    ASSERT_TRUE(translator);
    const nlohmann::json source = qvtest::translationSource();
    // Looked up as context, then English text, then language code. The json is const, so [] cannot
    // add a missing key: each one used here must exist in the source.
    const auto& contexts = source["contexts"];
    openMenu("Devices");
    ASSERT_TRUE(gui.click("New Lifting Collumn"));
    gui.frame();
    const std::string panel = ControlInterfaceObjects::windowLabel(*gui.objects().windows.back());
    const std::pair<const char*, const char*> menus[] = {{"file_menu", "File"},         {"view_menu", "View"},
                                                         {"devices_menu", "Devices"},   {"connections_menu", "Connections"},
                                                         {"help_menu", "Help"},         {"language_selection", "Language"}};
    const std::pair<const char*, const char*> panelTexts[] = {
        {"connections_menu", "Connect"},
        {"common_buttons", "Refresh"},
        {"lifting", "Read the above instructions before connecting"},
    };
    // The labels on screen right now, needed to find the menu. Each round starts in the language
    // the round before chose, so both are replaced once the new language is in force.
    std::string languageMenu = "Language", mainWindow = "Main";
    for (const auto locale : translator->getSupportedLocales()) {
        const std::string code = GenericUtilities::InternationalTranslator::localeToString(locale);
        // English is already in force at the start, and its texts are the keys themselves, so the
        // check below that a translation differs from its key could not hold.
        if (code == "en")
            continue;
        SCOPED_TRACE(code);
        // The language's entry as the menu shows it in the language in force.
        const std::string name = GenericUtilities::InternationalTranslator::localeToStringFull(locale);
        EXPECT_TRUE(gui.click(languageMenu, mainWindow)) << languageMenu;
        // The code used is that of the language still in force, not of the one being chosen: with
        // German in force, the entry for Russian is read in German. English needs no lookup.
        const std::string shown = translator->getCurrentLocale() == GenericUtilities::InternationalTranslator::English
            ? name
            : contexts["language_selection"][name][translator->translationCode].get<std::string>();
        ASSERT_TRUE(gui.click(shown));
        gui.frame();
        // Everything below is looked up by this code, so going on in another language would only
        // add misleading failures.
        ASSERT_EQ(translator->translationCode, code);
        // The main window's (hidden) title is translated too.
        const std::string main = contexts["main_window"]["Main"][code];
        for (const auto& [context, text] : menus) {
            const std::string expected = contexts[context][text][code];
            EXPECT_TRUE(gui.item(expected, main)) << text << " as " << expected;
        }
        languageMenu = contexts["language_selection"]["Language"][code];
        mainWindow = main;
        for (const auto& [context, text] : panelTexts) {
            const std::string expected = contexts[context][text][code];
            // A translation that just repeats the English text would be found on the panel too and
            // prove nothing. The menu names above are not held to this.
            EXPECT_NE(expected, text);
            EXPECT_TRUE(gui.item(expected, panel)) << text << " as " << expected;
        }
        // Covers every item drawn in any window, not just the texts listed above.
        for (const GuiItem& item : gui.items())
            EXPECT_FALSE(item.label.empty()) << item.window;
    }
    translator->setTranslationCode(GenericUtilities::InternationalTranslator::English);
}
