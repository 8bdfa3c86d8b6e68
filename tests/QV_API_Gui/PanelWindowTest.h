// A device panel in the real control window (GLFW, OpenGL, a private Xvfb with Mesa): the window
// opened at a given size, the panel opened from the Devices menu, clicks on the items the frame
// recorded, frames until a condition holds, and screenshots written as PNG into
// <build>/screenshots for a person to look at.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "support/BoundedWait.h"
#include "support/Screenshot.h"
#include "support/XvfbServer.h"

namespace qvtest {

template <typename Panel> class PanelWindowTest : public ::testing::Test {
protected:
    using Access = Kelvara::controlGuiInterfaceAccess;

    static inline std::unique_ptr<XvfbServer> xvfb;
    // Tall enough for a panel's every row at the window's font size.
    static void SetUpTestSuite() { xvfb = std::make_unique<XvfbServer>(1280, 1100); }
    static void TearDownTestSuite() { xvfb.reset(); }

    // Opens the window at width x height, then one panel from the Devices menu's `menuItem`.
    void openPanel(const std::string& menuItem, int width, int height)
    {
        gui.noUserLoadMode = true;
        gui.open(0, nullptr);
        Access::resize(gui, width, height);
        ASSERT_TRUE(framesUntil([&] {
            Access::captureNextFrame(gui);
            gui.update();
            return Access::capturedFrame(gui).width == width;
        }));
        ASSERT_TRUE(click("Devices", "Main"));
        ASSERT_TRUE(click(menuItem));
        gui.update();
        auto windows = Access::objects(gui)->windows;
        ASSERT_EQ(windows.size(), 1u);
        panel = std::dynamic_pointer_cast<Panel>(windows.back());
        ASSERT_TRUE(panel);
        for (int i = 0; i < 3; ++i)
            gui.update();
    }
    void TearDown() override
    {
        if (Access::isOpen(gui)) {
            Access::requestClose(gui);
            QV_BOUNDED(gui.update());
        }
    }

    std::string label() const { return Kelvara::ControlInterfaceObjects::windowLabel(*panel); }
    Kelvara::GuiItem waitForItem(const std::string& item, const std::string& window)
    {
        for (int i = 0; i < 20; ++i) {
            if (auto found = Access::item(gui, item, window))
                return *found;
            gui.update();
        }
        throw std::runtime_error("item not drawn: " + item);
    }
    // For click: an item of any window (a combo's entries are drawn in a popup window of its own).
    static constexpr const char* anyWindow = "*";
    // Hover, press and release `x` pixels right of the item's left edge (its centre when
    // negative), in the panel unless another window is named.
    bool click(const std::string& item, const std::string& window = "", float x = -1)
    {
        const std::string in = window == anyWindow ? "" : window.empty() && panel ? label() : window;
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

    Kelvara::controlGuiInterface gui;
    std::shared_ptr<Panel> panel;
};

} // namespace qvtest
