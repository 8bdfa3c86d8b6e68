// The fixture of the tests that drive a device panel in the real control window (GLFW, OpenGL, a
// private Xvfb with Mesa): open the window, open the panel from the Devices menu, click its items,
// frame until something holds, and write the window as PNG into <build>/screenshots.
#pragma once

#include <gtest/gtest.h>

#include <GLFW/glfw3.h> // key codes only

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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
        const bool open = controlGuiInterface::update();
        lastEnd = std::chrono::steady_clock::now();
        return open;
    }

private:
    std::chrono::steady_clock::time_point lastEnd;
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

    Kelvara::GuiItem waitForItem(const std::string& item, const std::string& window)
    {
        for (int i = 0; i < 20; ++i) {
            if (auto found = Access::item(gui, item, window))
                return *found;
            gui.update();
        }
        throw std::runtime_error("item not drawn: " + item);
    }
    bool shows(const std::string& item) { return Access::item(gui, item, panelLabel).has_value(); }
    std::string label() const { return panelLabel; }
    std::string windowOf(const std::string& window) const
    {
        return window == anyWindow ? "" : window.empty() ? panelLabel : window;
    }
    // For click: an item of any window (a combo's entries are drawn in a popup window of its own).
    static constexpr const char* anyWindow = "*";
    // Hover, press and release `x` pixels right of the item's left edge (its centre when negative),
    // in the panel unless another window is named.
    bool click(const std::string& item, const std::string& window = "", float x = -1)
    {
        const std::string in = windowOf(window);
        // Hover first: an item may move once the frame before has settled.
        Kelvara::GuiItem target = waitForItem(item, in);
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
    // only so), selects what it holds, types `text` and presses Enter, as a person does.
    bool typeInto(const std::string& item, const std::string& text, const std::string& window = "", float x = 10)
    {
        const Kelvara::GuiItem target = waitForItem(item, windowOf(window));
        const float px = target.minX + x, py = target.centreY();
        Access::pointer(gui, px, py, false);
        gui.update();
        for (int i = 0; i < 2; ++i) {
            Access::pointer(gui, px, py, true);
            gui.update();
            Access::pointer(gui, px, py, false);
            gui.update();
        }
        Access::press(gui, GLFW_KEY_A, true);
        gui.update();
        Access::type(gui, text);
        gui.update();
        Access::press(gui, GLFW_KEY_ENTER);
        gui.update();
        Access::pointer(gui, 790, 590, false);
        return gui.update();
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

    PacedControlWindow gui;
    // The window label of the panel opened.
    std::string panelLabel;
};

} // namespace qvtest
