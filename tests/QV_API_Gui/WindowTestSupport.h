// The fixture of the tests that drive a device panel in the real control window (GLFW, OpenGL, a
// private Xvfb with Mesa): open the window, open the panel from the Devices menu, click its items,
// frame until something holds, and write the window as PNG into <build>/screenshots.
#pragma once

#include <gtest/gtest.h>

#include <GLFW/glfw3.h> // key codes only

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "support/BoundedWait.h"
#include "support/Screenshot.h"
#include "support/XvfbServer.h"

namespace qvtest {

// The control window as the GUI program drives it: each frame starts at least one program frame
// (16 ms) after the one before ended, while the command threads run on.
class PacedControlWindow : public Kelvara::controlGuiInterface {
public:
    bool update()
    {
        std::this_thread::sleep_until(lastEnd + std::chrono::milliseconds(16));
        const auto start = std::chrono::steady_clock::now();
        const bool open = controlGuiInterface::update();
        lastEnd = std::chrono::steady_clock::now();
        longest = std::max(longest, lastEnd - start);
        return open;
    }
    // The longest update since the last call: as long as the window stood still.
    std::chrono::steady_clock::duration takeLongestUpdate() { return std::exchange(longest, {}); }

private:
    std::chrono::steady_clock::time_point lastEnd;
    std::chrono::steady_clock::duration longest{};
};

class ControlWindowTest : public ::testing::Test {
protected:
    using Access = Kelvara::controlGuiInterfaceAccess;

    // A window of its own size may be larger than the default screen.
    static inline std::unique_ptr<XvfbServer> xvfb;
    static void SetUpTestSuite() { xvfb = std::make_unique<XvfbServer>(1600, 1200); }
    static void TearDownTestSuite() { xvfb.reset(); }

    void TearDown() override
    {
        if (Access::isOpen(gui)) {
            Access::requestClose(gui);
            QV_BOUNDED(gui.update());
        }
    }

    // Opens the window at the given size and the panel of `menuItem` from the Devices menu (with
    // the windows it opens itself, drawn before it: `windowCount` in all); a simulated panel when
    // Debug Tools › Simulated Devices is switched on first (F10, the checkbox, F11).
    template <typename Panel>
    std::shared_ptr<Panel> openPanel(const std::string& menuItem, int width, int height, size_t windowCount = 1,
                                     bool simulated = false)
    {
        gui.noUserLoadMode = true;
        gui.open(0, nullptr);
        Access::resize(gui, width, height);
        const bool sized = framesUntil([&] {
            Access::captureNextFrame(gui);
            gui.update();
            return Access::capturedFrame(gui).width == width;
        });
        EXPECT_TRUE(sized);
        if (simulated) {
            Access::key(gui, GLFW_KEY_F10, GLFW_PRESS);
            gui.update();
            EXPECT_TRUE(click("Simulated Devices.", "Debug Tools"));
            Access::key(gui, GLFW_KEY_F11, GLFW_PRESS);
            gui.update();
            EXPECT_TRUE(Access::objects(gui)->simulateDevices);
        }
        EXPECT_TRUE(click("Devices", "Main"));
        EXPECT_TRUE(click(menuItem, ""));
        gui.update();
        auto windows = Access::objects(gui)->windows;
        EXPECT_EQ(windows.size(), windowCount);
        auto panel = windows.empty() ? nullptr : std::dynamic_pointer_cast<Panel>(windows.back());
        if (panel) {
            panelLabel = Kelvara::ControlInterfaceObjects::windowLabel(*panel);
            for (int i = 0; i < 3; ++i)
                gui.update();
        }
        return panel;
    }

    // An item by its label; where a panel repeats its labels row after row, the first one drawn
    // after the item labelled `after` (a row's separator).
    struct ItemRef {
        std::string label;
        std::string after;
        ItemRef(const char* label) : label(label) {}
        ItemRef(std::string label) : label(std::move(label)) {}
        ItemRef(std::string label, std::string after) : label(std::move(label)), after(std::move(after)) {}
    };
    Kelvara::GuiItem waitForItem(const ItemRef& item, const std::string& window)
    {
        for (int i = 0; i < 20; ++i) {
            auto found = item.after.empty() ? Access::item(gui, item.label, window) : itemAfter(item, window);
            if (found)
                return *found;
            gui.update();
        }
        throw std::runtime_error("item not drawn: " + item.label + (item.after.empty() ? "" : " after " + item.after));
    }
    // The first item labelled `item.label` drawn in `window` after the first one labelled
    // `item.after`.
    std::optional<Kelvara::GuiItem> itemAfter(const ItemRef& item, const std::string& window)
    {
        bool past = false;
        for (const Kelvara::GuiItem& drawn : Access::itemsOf(gui, window)) {
            if (past && drawn.label == item.label)
                return drawn;
            past = past || drawn.label == item.after;
        }
        return std::nullopt;
    }
    // The item, with its window scrolled by the wheel until the item is inside it (a window cut to
    // the screen shows its lower rows only so).
    Kelvara::GuiItem revealItem(const ItemRef& item, const std::string& window)
    {
        Kelvara::GuiItem found = waitForItem(item, window);
        const Kelvara::StandardWindow* holder = nullptr;
        for (const auto& w : Access::objects(gui)->windows)
            if (Kelvara::ControlInterfaceObjects::windowLabel(*w) == found.window)
                holder = w.get();
        if (!holder)
            return found;
        // Below the title bar, above the bottom edge's scroll bar and resize grip.
        const float top = holder->windowPos[1] + ImGuiTitleHeight;
        const float bottom = holder->windowPos[1] + holder->windowSize[1] - 20;
        for (int i = 0; i < 40 && (found.maxY > bottom || found.minY < top); ++i) {
            Access::pointer(gui, holder->windowPos[0] + holder->windowSize[0] / 2, (top + bottom) / 2, false);
            gui.update();
            Access::wheel(gui, found.maxY > bottom ? -1.0f : 1.0f);
            gui.update();
            gui.update();
            const float was = found.minY;
            found = waitForItem(item, window);
            // At the end of the window's scrolling.
            if (found.minY == was)
                break;
        }
        return found;
    }
    bool shows(const std::string& item) { return Access::item(gui, item, panelLabel).has_value(); }
    std::string label() const { return panelLabel; }
    std::string windowOf(const std::string& window) const
    {
        return window == anyWindow ? "" : window.empty() ? panelLabel : window;
    }
    // The title bar of a window at the control window's font.
    static constexpr float ImGuiTitleHeight = 40;
    // For click: an item of any window (a combo's entries are drawn in a popup window of its own).
    static constexpr const char* anyWindow = "*";
    // Hover, press and release `x` pixels right of the item's left edge (its centre when negative),
    // in the panel unless another window is named.
    bool click(const ItemRef& item, const std::string& window = "", float x = -1)
    {
        const std::string in = windowOf(window);
        // Hover first: an item may move once the frame before has settled.
        Kelvara::GuiItem target = revealItem(item, in);
        Access::pointer(gui, x < 0 ? target.centreX() : target.minX + x, target.centreY(), false);
        gui.update();
        target = waitForItem(item, in);
        const float px = x < 0 ? target.centreX() : target.minX + x;
        Access::pointer(gui, px, target.centreY(), false);
        gui.update();
        Access::pointer(gui, px, target.centreY(), true);
        gui.update();
        Access::pointer(gui, px, target.centreY(), false);
        gui.update();
        // Off the panel, so nothing stays hovered in the pictures.
        Access::pointer(gui, 790, 590, false);
        return gui.update();
    }
    // Double-clicks into the field `x` pixels right of its left edge (a drag field takes typed text
    // only so), selects what it holds, types `text` (nothing: the field is emptied) and presses
    // Enter, as a person does.
    bool typeInto(const ItemRef& item, const std::string& text, const std::string& window = "", float x = 10)
    {
        return enterText(revealItem(item, windowOf(window)), text, x, false);
    }
    // The same into a slider or a drag field after a Ctrl-click, which needs no double-click timed
    // within the interface's limit on a loaded machine.
    bool typeIntoByCtrlClick(const ItemRef& item, const std::string& text, const std::string& window = "", float x = 10)
    {
        return enterText(revealItem(item, windowOf(window)), text, x, true);
    }
    // Presses on the item `fromX` pixels right of its left edge, moves to `toX` a few pixels a frame
    // with the button held, and releases there.
    bool drag(const ItemRef& item, float fromX, float toX, const std::string& window = "")
    {
        const Kelvara::GuiItem target = revealItem(item, windowOf(window));
        const float y = target.centreY();
        Access::pointer(gui, target.minX + fromX, y, false);
        gui.update();
        const int steps = 8;
        for (int i = 0; i <= steps; ++i) {
            Access::pointer(gui, target.minX + fromX + (toX - fromX) * float(i) / steps, y, true);
            gui.update();
        }
        Access::pointer(gui, target.minX + toX, y, false);
        gui.update();
        Access::pointer(gui, 790, 590, false);
        return gui.update();
    }
    // Chooses a language in the menu bar's language menu, as a person does; `language` is its
    // English name ("German").
    bool chooseLanguage(const std::string& language)
    {
        using GenericUtilities::translate_string_with_context;
        // The main window's title is in the language chosen too.
        const std::string mainWindow = translate_string_with_context("main_window", "Main");
        return click(std::string(translate_string_with_context("language_selection", "Language")), mainWindow)
            && click(std::string(translate_string_with_context("language_selection", language.c_str())), anyWindow);
    }
    bool framesUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return waitUntil(
            [&] {
                gui.update();
                return done();
            },
            scaledForThisRun(limit));
    }
    void shot(const std::string& name)
    {
        gui.update();
        Access::captureNextFrame(gui);
        gui.update();
        EXPECT_FALSE(writeScreenshot(Access::capturedFrame(gui), name).empty());
    }

    bool enterText(const Kelvara::GuiItem& target, const std::string& text, float x, bool ctrlClick)
    {
        const float px = target.minX + x, py = target.centreY();
        Access::pointer(gui, px, py, false);
        gui.update();
        for (int i = 0; i < (ctrlClick ? 1 : 2); ++i) {
            if (ctrlClick)
                Access::press(gui, GLFW_KEY_LEFT_CONTROL, true);
            Access::pointer(gui, px, py, true);
            gui.update();
            Access::pointer(gui, px, py, false);
            gui.update();
        }
        Access::press(gui, GLFW_KEY_A, true);
        gui.update();
        Access::press(gui, GLFW_KEY_BACKSPACE);
        gui.update();
        Access::type(gui, text);
        gui.update();
        Access::press(gui, GLFW_KEY_ENTER);
        gui.update();
        Access::pointer(gui, 790, 590, false);
        return gui.update();
    }

    PacedControlWindow gui;
    // The window label of the panel opened.
    std::string panelLabel;
};

} // namespace qvtest
