// The control window for real: GLFW, OpenGL and the interface library under a private Xvfb with
// Mesa. Frames are written as PNG into <build>/screenshots for a person to look at.
#include <gtest/gtest.h>
#include <GLFW/glfw3.h> // key codes only
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "QV_API_Gui/GuiLayoutFile.h"
#include "QV_API/Logging.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/UtilityWindows.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "support/BoundedWait.h"
#include "support/MosquittoBroker.h"
#include "support/Screenshot.h"
#include "support/XvfbServer.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"

// Drives the real control window frame by frame: pointer and key input is injected through the
// testing access, update() builds a frame, and the outcome is read from drawn items, captured
// pixels, the log or files in the application data directory. Input counts from the next update(),
// so a step is injected first and a frame run after it. The tests share one X server and the
// control singleton with its settings and translator, while a test that opens a window makes its
// own interface object. Since a process may hold one open window, it must have closed before
// another opens. One test instead starts the GUI program as a child process and judges it by exit
// code and output.
extern char** environ;

using namespace Kelvara;
using Access = controlGuiInterfaceAccess;

namespace {

// Answers the raw bytes. A file that cannot be opened gives an empty string just as an empty file
// does, so callers look for expected text rather than rely on an error.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds what is common to the window tests. The helpers are static and take the interface as an
// argument, so a test with several interface objects chooses which one is driven.
class GuiWindow : public ::testing::Test {
protected:
    // Static because the suite's set-up and tear-down are static: the server starts before the
    // first test and goes after the last. The test that runs the GUI program also asks it for the
    // display name to hand to the child.
    static inline std::unique_ptr<qvtest::XvfbServer> xvfb;
    static void SetUpTestSuite() { xvfb = std::make_unique<qvtest::XvfbServer>(); }
    static void TearDownTestSuite() { xvfb.reset(); }

    static std::filesystem::path appData() { return ControlSingleton::appDataDir(); }

    // Frames until the item is drawn (a menu's items appear once it is open).
    static GuiItem waitForItem(controlGuiInterface& gui, const std::string& label, const std::string& window = "")
    {
        // At most 20 looks, each followed by a frame when it fails. An item already in the last
        // frame costs no extra frame, and one that never appears ends in an exception, which the
        // test framework reports as a failure instead of letting the test hang.
        for (int i = 0; i < 20; ++i) {
            if (auto item = Access::item(gui, label, window))
                return *item;
            gui.update();
        }
        throw std::runtime_error("item not drawn: " + label);
    }

    // Hover, press, release; answers what the releasing frame's update() answered.
    static bool click(controlGuiInterface& gui, const std::string& label, const std::string& window = "")
    {
        // Three frames for one click, since the interface sees only the pointer state current at
        // an update(): hover, press, release. The answer is that of the third frame, so a click
        // that ends the loop, such as Exit, answers false; the answers of the first two frames are
        // dropped.
        GuiItem item = waitForItem(gui, label, window);
        Access::pointer(gui, item.centreX(), item.centreY(), false);
        gui.update();
        // Looked up again because the hover frame may have laid the item out elsewhere, and the
        // press has to land on its present centre.
        item = waitForItem(gui, label, window);
        Access::pointer(gui, item.centreX(), item.centreY(), true);
        gui.update();
        Access::pointer(gui, item.centreX(), item.centreY(), false);
        return gui.update();
    }

    static ImageData capture(controlGuiInterface& gui, const std::string& name)
    {
        // The request has to precede the frame it is meant for; the picture is fetched once that
        // update() has drawn it.
        Access::captureNextFrame(gui);
        gui.update();
        ImageData image = Access::capturedFrame(gui);
        // An empty answer means that no picture was written. This is an EXPECT, so the image is
        // still returned and the caller's pixel checks go on.
        EXPECT_FALSE(qvtest::writeScreenshot(image, name).empty());
        return image;
    }
};

// Picks one 8-bit channel out of a packed colour: for 0x191B1F, shift 16 gives 0x19 (25) and shift
// 0 gives 0x1F (31).
int channel(uint32_t rgb, int shift) { return static_cast<int>((rgb >> shift) & 0xFF); }

} // namespace

TEST_F(GuiWindow, UpdateWithoutOpenAnswersFalse)
{
    // Never opened, so update() has no window to draw; it must answer false, as after a close,
    // instead of throwing. A caller's loop then ends at once.
    controlGuiInterface gui;
    EXPECT_FALSE(gui.update());
    EXPECT_FALSE(Access::isOpen(gui));
}

// One whole run from opening to Exit: a stale layout file is planted, the first picture is
// checked, the window is closed through the menu, and then the files left behind are read.
TEST_F(GuiWindow, FileExitClosesAndWritesBothFiles)
{
    // A layout entry of a window from an earlier run is not carried on.
    GuiLayoutFile::write(appData() / "guiLayout.ini", "[Window][Old panel###41]\nPos=5,5\nSize=300,300\nCollapsed=0\n\n");
    controlGuiInterface gui;
    gui.open(0, nullptr);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(gui.update());

    const ImageData image = capture(gui, "main_window_dark");
    ASSERT_EQ(image.width, 800);
    ASSERT_EQ(image.height, 600);
    // The menu bar in the dark theme's colour, right of the menus.
    const GuiItem language = waitForItem(gui, "Language", "Main");
    // x = 780 lies 20 pixels from the right edge of the 800 wide picture, and the height is taken
    // from a menu's own centre, so the check follows the bar if its height changes.
    EXPECT_EQ(qvtest::pixelAt(image, 780, static_cast<int>(language.centreY())), 0x191B1Fu);
    // The logo's ring, faded to a fifth over the black clear colour.
    const uint32_t ring = qvtest::pixelAt(image, 400 + 34, 300);
    EXPECT_GT(channel(ring, 0), channel(ring, 16)) << std::hex << ring;
    // A range instead of one value: a full channel of 255 faded to a fifth is 51, which leaves
    // room on both sides for blending at the ring's edge.
    EXPECT_GE(channel(ring, 0), 30);
    EXPECT_LE(channel(ring, 0), 60);
    // Away from logo and menus only the clear colour shows.
    EXPECT_EQ(qvtest::pixelAt(image, 20, 400), 0x000000u);

    ASSERT_TRUE(click(gui, "File", "Main"));
    // The frame in which Exit is released is already the one that answers false; no further
    // update() is needed to end the loop.
    EXPECT_FALSE(click(gui, "Exit"));
    EXPECT_FALSE(Access::isOpen(gui));
    // Asked twice because a closed window has to keep answering false, however often a loop calls
    // again.
    EXPECT_FALSE(gui.update());
    EXPECT_FALSE(gui.update());

    const std::string registry = readFile(appData() / "ControlInterfaceObjects.json");
    // No numbered window was opened in this run, so the saved counter is still 0. The files are
    // read after the close, when they have been written.
    EXPECT_NE(registry.find("\"nextGUIId\": 0"), std::string::npos) << registry;
    const std::string layout = readFile(appData() / "guiLayout.ini");
    EXPECT_NE(layout.find("[Window][Main]"), std::string::npos) << layout;
    // The planted entry belongs to a window that does not exist in this run; writing the layout
    // must drop it while keeping the entry of Main.
    EXPECT_EQ(layout.find("Old panel###41"), std::string::npos) << layout;
    // No temporary file may stay behind from the writing. The search covers the whole path, the
    // directory's name included.
    for (const auto& entry : std::filesystem::directory_iterator(appData()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// Two runs one after the other, each in its own scope, so the first interface is gone before the
// second opens. The first opens every listed window and leaves the files; the second clears them
// through the Support window.
TEST_F(GuiWindow, UtilityWindowsOpenFromTheMenusAndClearCachesLeavesNoFile)
{
    ControlSingleton::GetInstance()->SetAppSetting<bool>("GRAPHICS_DEBUGGING_ENABLED", false);
    {
        controlGuiInterface gui;
        gui.open(0, nullptr);
        ASSERT_TRUE(gui.update());
        // One row of the table: which menu to open, which entry to choose, what should then be
        // drawn, and the picture's name. An empty control, as for About, means that the picture
        // alone is taken and no item is looked up.
        struct Opening {
            const char* menu;
            const char* item;
            const char* control; // drawn by the window once it is open
            const char* shot;
        };
        for (const Opening& o : {Opening{"View", "Console", "Clear All", "console_window"},
                                 Opening{"Connections", "MQTT", "Connect", "connections_window"},
                                 Opening{"Help", "About", "", "about_window"},
                                 Opening{"Help", "Support", "Clear Caches and Exit", "support_window"}}) {
            SCOPED_TRACE(o.item);
            ASSERT_TRUE(click(gui, o.menu, "Main"));
            // The answer is not needed here: the entry exists only while its menu is open, so the
            // click's own waiting for the item already proves that the menu opened.
            click(gui, o.item);
            for (int i = 0; i < 3; ++i)
                gui.update();
            capture(gui, o.shot);
            if (*o.control) {
                EXPECT_TRUE(Access::item(gui, o.control));
            }
            // A new window opens over the menu bar: closed before the next menu is used.
            ASSERT_EQ(Access::objects(gui)->windows.size(), 1u);
            // Clearing the flag only marks the window; the update() that follows removes it from
            // the list.
            Access::objects(gui)->windows.back()->isOpen = false;
            gui.update();
        }
        // The layout and the registry have been written by now.
        Access::requestClose(gui);
        gui.update();
    }
    // Checked before the clearing run, since otherwise the later check that the files are absent
    // would pass even if they had never been written.
    ASSERT_TRUE(std::filesystem::exists(appData() / "guiLayout.ini"));
    ASSERT_TRUE(std::filesystem::exists(appData() / "ControlInterfaceObjects.json"));
    ASSERT_TRUE(std::filesystem::exists(appData() / "settings.json"));
    {
        controlGuiInterface gui;
        gui.open(0, nullptr);
        ASSERT_TRUE(gui.update());
        ASSERT_TRUE(click(gui, "Help", "Main"));
        click(gui, "Support");
        for (int i = 0; i < 3; ++i)
            gui.update();
        // The button ends the loop in the frame of its release, as Exit does.
        EXPECT_FALSE(click(gui, "Clear Caches and Exit"));
        EXPECT_FALSE(gui.update());
    }
    // Looked at after the interface has been destroyed, so neither the close nor the destructor
    // may write a file back once the caches have been cleared.
    for (const char* name : {"ControlInterfaceObjects.json", "guiLayout.ini", "settings.json"})
        EXPECT_FALSE(std::filesystem::exists(appData() / name)) << name;
    EXPECT_FALSE(qvtest::logMessagesContaining("clearing Interface Caches").empty());
}

TEST_F(GuiWindow, CloseButtonEndsTheLoop)
{
    controlGuiInterface gui;
    gui.open(0, nullptr);
    ASSERT_TRUE(gui.update());
    // Stands for the window's close button: the request itself changes nothing yet, and the next
    // update() acts on it and answers false.
    Access::requestClose(gui);
    EXPECT_FALSE(gui.update());
    EXPECT_FALSE(gui.update());
    // Closing this way saves the registry just as leaving through the menu does.
    EXPECT_TRUE(std::filesystem::exists(appData() / "ControlInterfaceObjects.json"));
}

// Follows the one open window through its life: a second object is refused, the holder itself may
// not open twice, a copy works on the same window, and after the close the refused object can
// open.
TEST_F(GuiWindow, OneWindowPerProcess)
{
    controlGuiInterface first;
    first.open(0, nullptr);
    controlGuiInterface second;
    try {
        second.open(0, nullptr);
        // Reached only if open() did not throw. FAIL records the failure and returns from the
        // test, so the handler below is not involved.
        FAIL() << "a second window opened";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("already open"), std::string::npos) << e.what();
    }
    EXPECT_THROW(first.open(0, nullptr), std::runtime_error);
    // The refused attempts must not have harmed the open window, nor left the second object half
    // open.
    EXPECT_TRUE(first.update());
    EXPECT_FALSE(second.update());

    // A copy shares the window.
    controlGuiInterface copy = first;
    EXPECT_TRUE(copy.update());
    // The request goes to one object and both see the end, because the copy holds no window of its
    // own.
    Access::requestClose(first);
    EXPECT_FALSE(first.update());
    EXPECT_FALSE(copy.update());

    // Once it has closed, another may open.
    second.open(0, nullptr);
    EXPECT_TRUE(second.update());
}

TEST_F(GuiWindow, OpenThatFailsLeavesNothingOpen)
{
    // Kept as a string of its own, since the pointer from getenv may no longer be valid after
    // setenv.
    const std::string display = getenv("DISPLAY");
    setenv("DISPLAY", ":65000", 1);
    controlGuiInterface gui;
    // The checks up to the restoring line are EXPECTs, so a failure here does not leave the rest
    // of the process with the wrong display.
    EXPECT_THROW(gui.open(0, nullptr), std::runtime_error);
    EXPECT_FALSE(gui.update());
    setenv("DISPLAY", display.c_str(), 1);
    // The same object opens after its failure: what the failed attempt had begun must have been
    // undone, or this would be refused as already open.
    gui.open(0, nullptr);
    EXPECT_TRUE(gui.update());
}

// The same saved file, read twice: normally the counter goes on from 5, in noUserLoadMode it
// starts at 0. In both cases no window is brought back.
TEST_F(GuiWindow, SavedCounterIsReadUnlessNoUserLoadMode)
{
    for (const bool noUserLoad : {false, true}) {
        SCOPED_TRACE(noUserLoad);
        // Written anew in each turn, because closing the window at the end of a turn saves the
        // registry over it.
        GuiLayoutFile::write(ControlInterfaceObjects::savedFilePath(),
                             R"({"value0": {"cereal_class_version": 0, "guiFirstRun": false, "nextGUIId": 5}, "value1": 0})");
        controlGuiInterface gui;
        // Set before open(), as it decides what open() loads.
        gui.noUserLoadMode = noUserLoad;
        gui.open(0, nullptr);
        ASSERT_TRUE(gui.update());
        EXPECT_EQ(Access::objects(gui)->nextGUIId, noUserLoad ? 0 : 5);
        EXPECT_TRUE(Access::objects(gui)->windows.empty());
        // The window has to be closed before the next turn may open one.
        Access::requestClose(gui);
        EXPECT_FALSE(gui.update());
    }
}

TEST_F(GuiWindow, DebugToolsAndLightThemeAreDrawn)
{
    controlGuiInterface gui;
    gui.open(0, nullptr);
    ASSERT_TRUE(gui.update());
    // F10 brings up the Debug Tools window; the wait below gives it the frames it needs to appear.
    Access::key(gui, GLFW_KEY_F10, GLFW_PRESS);
    ASSERT_TRUE(gui.update());
    waitForItem(gui, "Throw Error", "Debug Tools");
    gui.update();
    capture(gui, "debug_tools");
    // The icon is decoded once, however often it is asked for.
    auto objects = Access::objects(gui);
    // One entry exactly, so begin() is the icon's and no second image has been loaded.
    ASSERT_EQ(objects->imageAssets.size(), 1u);
    const auto texture = objects->imageAssets.begin()->second.texture;
    ASSERT_TRUE(texture);
    // Asking again by name must give the same texture; a different one would mean that the file
    // had been decoded and uploaded twice.
    EXPECT_EQ(objects->getImageAsset("product-icon.png").texture, texture);

    Access::key(gui, GLFW_KEY_F11, GLFW_PRESS);
    ASSERT_TRUE(click(gui, "View", "Main"));
    ASSERT_TRUE(click(gui, "Toggle Light/Dark"));
    EXPECT_FALSE(Access::darkTheme(gui));
    // A frame entirely in the new theme before the one that is captured, as the toggle happened in
    // the middle of a frame.
    gui.update();
    const ImageData light = capture(gui, "main_window_light");
    const GuiItem language = waitForItem(gui, "Language", "Main");
    // The light theme's menu bar (0.86 grey).
    EXPECT_EQ(qvtest::pixelAt(light, 780, static_cast<int>(language.centreY())), 0xDBDBDBu);
    ASSERT_TRUE(click(gui, "Language", "Main"));
    gui.update();
    capture(gui, "language_menu");
}

TEST_F(GuiWindow, GraphicsDebuggingLogsEveryStepOfAFrame)
{
    // Set before open(), which reads the setting and logs it; the next check looks for that line.
    ControlSingleton::GetInstance()->SetAppSetting<bool>("GRAPHICS_DEBUGGING_ENABLED", true);
    controlGuiInterface gui;
    gui.open(0, nullptr);
    EXPECT_EQ(qvtest::logMessagesContaining("GL_DEBUG: Graphics debugging loaded from settings: 1").size(), 1u);
    ASSERT_TRUE(gui.update());
    // The first frame is already behind, so the lines counted from here belong to one ordinary
    // frame. The log keeps the older lines, which makes this count the index of the first new one.
    const size_t before = qvtest::logMessagesContaining("GL_DEBUG: ").size();
    ASSERT_TRUE(gui.update());
    const auto lines = qvtest::logMessagesContaining("GL_DEBUG: ");
    // Fifteen lines for a frame, the start and end marks included. A step added to or taken from
    // the frame's logging changes this number.
    ASSERT_EQ(lines.size(), before + 15);
    EXPECT_EQ(lines[before], "GL_DEBUG: === FRAME START ===");
    EXPECT_EQ(lines.back(), "GL_DEBUG: === FRAME END ===");
    EXPECT_TRUE(qvtest::logMessagesContaining("GL_ERROR").empty());
}

// Runs the built program twice: on the suite's display, where it is closed from outside and must
// exit with 0, and on a display that does not answer, where it must exit with 1 and never report
// its end.
TEST_F(GuiWindow, GuiProgramRunsUntilTheWindowCloses)
{
    const std::string program = std::string(QV_TEST_BINARY_DIR) + "/QV_API_Dravik/QV_API_Dravik";
    // Starts the program, waits for it and answers its exit code; -1 stands for a failed start or
    // an end by signal. The text it printed is handed back through the last parameter.
    auto run = [&](const std::string& display, bool closeIt, std::string& output) {
        // The child's output is opened inside this directory, and the open would fail if it did
        // not exist.
        std::filesystem::create_directories(appData());
        const std::string logPath = (appData() / "dravik_output.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the order they were added: descriptor 1 becomes the log file, then 2
        // is made a copy of it, so both streams land in one file. Truncating keeps the first run's
        // text out of the second.
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> env;
        // The child's environment is this one without its DISPLAY entry. Adding the new value
        // beside the old would leave two, and which one counts would depend on the lookup.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("DISPLAY=", 0) != 0)
                env.push_back(*e);
        env.push_back("DISPLAY=" + display);
        std::vector<char*> envp;
        // Pointers are taken only once the list is complete: another push_back could move the
        // strings and leave them dangling. The closing null ends the array for posix_spawn.
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = program, arg1 = "--some-argument";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        // Without a child there is nothing to close or wait for.
        if (spawned != 0 || pid <= 0)
            return -1;
        if (closeIt) {
            // The window takes a while to appear, so closing by title is tried again until it
            // succeeds or a minute has passed.
            EXPECT_TRUE(qvtest::waitUntil([] { return qvtest::closeWindowByTitle("Brantel Tolvane"); }, std::chrono::seconds(60)));
        }
        int status = -1;
        // With WNOHANG, waitpid answers 0 while the child runs and its pid once it has ended, so
        // this polls without blocking.
        const bool ended = qvtest::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
        if (!ended) {
            // A child that outlives the minute is killed, and the blocking wait then collects it
            // so that no zombie remains. Its status is then an end by signal, which comes back as
            // -1.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended);
        output = readFile(logPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string output;
    EXPECT_EQ(run(xvfb->display(), true, output), 0) << output;
    EXPECT_NE(output.find("Starting GUI Test..."), std::string::npos) << output;
    EXPECT_NE(output.find("Test App isFinished"), std::string::npos) << output;

    EXPECT_EQ(run(":65000", false, output), 1) << output;
    EXPECT_EQ(output.find("Test App isFinished"), std::string::npos) << output;
}

// A window's drawing code calls update() itself, as code that waits inside a callback might. The
// inner call must answer true, since the window is still open, and must not start a second frame
// within the first.
TEST_F(GuiWindow, FrameStartedInsideAFrameDrawsNothing)
{
    controlGuiInterface gui;
    gui.open(0, nullptr);
    ASSERT_TRUE(gui.update());
    auto window = Access::objects(gui)->createNewGui<qvtest::RecordingWindow>();
    int nestedCalls = 0;
    bool nestedAnswer = false;
    window->onGui = [&](qvtest::RecordingWindow&) {
        // Only the first call nests. Should the inner frame draw after all, the count becomes 2
        // and the test fails instead of recursing without end.
        if (nestedCalls++ == 0)
            nestedAnswer = gui.update();
    };
    ASSERT_TRUE(gui.update());
    EXPECT_EQ(nestedCalls, 1); // the nested frame did not draw the window again
    EXPECT_TRUE(nestedAnswer);
}

TEST_F(GuiWindow, MergedFontHasTheGlyphsOfEveryScriptItCovers)
{
    controlGuiInterface gui;
    gui.open(0, nullptr);
    // Code points with the expected answer. The Latin, Cyrillic, Thai, Vietnamese, Chinese,
    // Japanese and Korean samples are covered; the Arabic 0x627 and Devanagari 0x905 are not,
    // which shows that a missing glyph is reported as missing and not hidden by a fallback.
    const std::pair<unsigned, bool> cases[] = {
        {'A', true},    {0xE9, true},   {0x416, true},  {0xE01, true},  {0x1EA1, true}, {0x4E2D, true},
        {0x3042, true}, {0x30A2, true}, {0xD55C, true}, {0x627, false}, {0x905, false},
    };
    for (const auto& [codePoint, expected] : cases)
        EXPECT_EQ(Access::fontHasGlyph(gui, codePoint), expected) << std::hex << codePoint;
}

namespace {

// Decodes UTF-8 into code points. The input is expected to be valid: the bytes are not checked,
// only the end of the text is respected.
std::vector<unsigned> codePoints(const std::string& text)
{
    std::vector<unsigned> result;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
        // otherwise four.
        const int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The mask drops the length bits of the lead byte, and each following byte adds six bits.
        // For E4 B8 AD the length is 3 and the mask 0x0F, so 4 becomes 0x138 and then 0x4E2D.
        unsigned cp = length == 1 ? c : c & (0xFF >> (length + 1));
        for (int k = 1; k < length && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        result.push_back(cp);
        i += length;
    }
    return result;
}

} // namespace

// Each language drawn for a person to look at (its menus, About and a panel), and every character
// of its translations has a glyph of its own in the window's font (Latin, Cyrillic, CJK).
TEST_F(GuiWindow, EveryLanguageIsDrawnWithTheGlyphsOfItsTexts)
{
    const nlohmann::json source = qvtest::translationSource();
    controlGuiInterface gui;
    gui.noUserLoadMode = true;
    gui.open(0, nullptr);
    // Room for the main window, About and a device panel side by side. The click that closes the
    // menu further down relies on this size.
    Access::resize(gui, 1280, 800);
    for (int i = 0; i < 3; ++i)
        gui.update();
    ASSERT_TRUE(click(gui, "Help", "Main"));
    click(gui, "About");
    ASSERT_TRUE(click(gui, "Devices", "Main"));
    click(gui, "New Lifting Collumn");
    for (int i = 0; i < 4; ++i)
        gui.update();
    auto translator = ControlSingleton::GetInstance()->translator;
    ASSERT_TRUE(translator);
    // The main window's (hidden) title is translated too.
    std::string languageMenu = "Language", devicesMenu = "Devices", mainWindow = "Main";
    for (const auto locale : translator->getSupportedLocales()) {
        const std::string code = GenericUtilities::InternationalTranslator::localeToString(locale);
        const std::string name = GenericUtilities::InternationalTranslator::localeToStringFull(locale);
        SCOPED_TRACE(code);
        ASSERT_TRUE(click(gui, languageMenu, mainWindow));
        // The entry is written in the language still in force, not the one being chosen. The
        // source is keyed by the English texts, so for English the name itself is the label.
        const std::string entry = translator->translationCode == "en"
            ? name
            : source["contexts"]["language_selection"][name][translator->translationCode].get<std::string>();
        click(gui, entry);
        ASSERT_EQ(translator->translationCode, code);
        if (code != "en") {
            languageMenu = source["contexts"]["language_selection"]["Language"][code];
            devicesMenu = source["contexts"]["devices_menu"]["Devices"][code];
            mainWindow = source["contexts"]["main_window"]["Main"][code];
            for (const auto& [context, texts] : source["contexts"].items())
                for (const auto& [text, translations] : texts.items())
                    for (unsigned cp : codePoints(translations[code].get<std::string>()))
                        if (cp > ' ') {
                            EXPECT_TRUE(Access::fontHasGlyph(gui, cp))
                                << std::hex << cp << " in " << translations[code].get<std::string>();
                        }
        }
        capture(gui, "language_" + code + "_windows");
        // Then the Devices menu open over the windows, so its items are in a picture too.
        const GuiItem devices = waitForItem(gui, devicesMenu, mainWindow);
        Access::pointer(gui, devices.centreX(), devices.centreY(), false);
        gui.update();
        Access::pointer(gui, devices.centreX(), devices.centreY(), true);
        gui.update();
        // The pointer stays on the menu after the release, which leaves the menu open for the
        // picture.
        Access::pointer(gui, devices.centreX(), devices.centreY(), false);
        for (int i = 0; i < 3; ++i)
            gui.update();
        capture(gui, "language_" + code);
        // Closed again: a click beside it.
        Access::pointer(gui, 1270, 790, true);
        gui.update();
        Access::pointer(gui, 1270, 790, false);
        gui.update();
    }
    // The translator belongs to the singleton and outlives this window; later tests look for
    // English labels.
    translator->setTranslationCode(GenericUtilities::InternationalTranslator::English);
}

// A broker that refuses the connection: the reason in red in the Connections window.
TEST_F(GuiWindow, RefusedMqttConnectionIsShownInTheConnectionsWindow)
{
    controlGuiInterface gui;
    gui.noUserLoadMode = true;
    gui.open(0, nullptr);
    gui.update();
    ASSERT_TRUE(click(gui, "Connections", "Main"));
    click(gui, "MQTT");
    for (int i = 0; i < 3; ++i)
        gui.update();
    // The newest window is last in the list. If it were of another type, the cast would give null
    // and the check below would stop the test.
    auto window = std::dynamic_pointer_cast<ConnectionWindow>(Access::objects(gui)->windows.back());
    ASSERT_TRUE(window);
    std::strcpy(window->brokerAddress, "127.0.0.1");
    // No broker is started here, so nothing answers on the port and the connection is refused.
    window->brokerPort = qvtest::MosquittoBroker::freePort();
    // On this thread, which holds the window's GL context; a refusal on loopback is immediate.
    click(gui, "Connect");
    gui.update();
    ASSERT_TRUE(window->statusIsError);
    ASSERT_FALSE(window->statusText.empty());
    // The error must be drawn as an item of this window, not merely stored in it.
    EXPECT_TRUE(Access::item(gui, window->statusText, ControlInterfaceObjects::windowLabel(*window)));
    // The button still reads Connect, so the window does not take itself for connected and another
    // try is possible.
    EXPECT_TRUE(Access::item(gui, "Connect", ControlInterfaceObjects::windowLabel(*window)));
    capture(gui, "connections_window_refused");
}

// With nothing changing, the window neither draws nor shows frames (apart from the idle
// interval's check); input, a window opened by code and a new log line in the Console are drawn
// at the next update.
TEST_F(GuiWindow, IdleWindowDrawsOnlyWhenSomethingChanged)
{
    controlGuiInterface gui;
    gui.noUserLoadMode = true;
    gui.open(0, nullptr);
    // Opening and first layout change the picture for some frames; the quiet measurement starts
    // after them.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(gui.update());
    // Frames built and shown over `n` updates with nothing changing, and the idle interval's
    // frames that may fall into that time (one a second, plus one at the start).
    auto quietUpdates = [&](int n) {
        const uint64_t built = Access::framesBuilt(gui), shown = Access::framesShown(gui);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i)
            gui.update();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        // Whole seconds are cut off and one added: 0.4 s allows one idle frame, 2.3 s allows
        // three. A slow machine thus gets a larger allowance instead of a failure.
        return std::tuple(Access::framesBuilt(gui) - built, Access::framesShown(gui) - shown, uint64_t(seconds.count()) + 1);
    };
    auto [built, shown, idleFrames] = quietUpdates(20);
    EXPECT_LE(built, idleFrames);
    // Stricter than the frames built: an idle check may build a frame, but with an unchanged
    // picture none may be shown.
    EXPECT_EQ(shown, 0u);

    // Hovering a menu changes the picture.
    const GuiItem file = waitForItem(gui, "File", "Main");
    // Read after the wait for the item, which may itself run frames.
    uint64_t before = Access::framesShown(gui);
    Access::pointer(gui, file.centreX(), file.centreY(), false);
    gui.update();
    EXPECT_GT(Access::framesShown(gui), before);

    // A window opened by code is drawn at the next update.
    Access::objects(gui)->createNewGui<ConsoleWindow>();
    before = Access::framesShown(gui);
    gui.update();
    EXPECT_GT(Access::framesShown(gui), before);
    // Parked in the lower right corner, away from the menus, with ten frames for the hover and the
    // new window to settle before quiet is measured again.
    Access::pointer(gui, 790, 590, false);
    for (int i = 0; i < 10; ++i)
        gui.update();
    std::tie(built, shown, idleFrames) = quietUpdates(20);
    EXPECT_LE(built, idleFrames);
    EXPECT_EQ(shown, 0u);

    // A new log line reaches the open Console within the next updates (it scrolls to it).
    before = Access::framesShown(gui);
    // Comes from outside the interface, with no input at all; the open Console alone has to notice
    // it and cause a frame.
    defaultLogger()->info("a line for the idle window");
    for (int i = 0; i < 3; ++i)
        gui.update();
    EXPECT_GT(Access::framesShown(gui), before);
    capture(gui, "idle_console_new_line");
    Access::requestClose(gui);
    EXPECT_FALSE(gui.update());
}
