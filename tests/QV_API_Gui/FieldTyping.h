// Typing into a text or number field of a window drawn by the frame harness.
#pragma once

#include <GLFW/glfw3.h> // key codes only

#include <string>

#include "QV_API_Gui/GuiTesting.h"

namespace qvtest {

// Clicks into the field `x` pixels right of its left edge (inside its text frame, right of a short
// text), goes to the end, erases up to 16 characters, types `text` and presses Enter.
inline void retype(Kelvara::GuiFrameHarness& gui, const Kelvara::GuiItem& field, float x, const std::string& text)
{
    gui.pointer(field.minX + x, field.centreY(), true);
    gui.frame();
    gui.pointer(field.minX + x, field.centreY(), false);
    gui.frame();
    // Each key down for one frame and up the next, so each counts as one press.
    for (int key : {GLFW_KEY_RIGHT, GLFW_KEY_BACKSPACE})
        for (int i = 0; i < 16; ++i) {
            gui.press(key);
            gui.frame();
            gui.frame();
        }
    gui.type(text);
    gui.frame();
    gui.press(GLFW_KEY_ENTER);
    gui.frame();
    gui.frame();
}

} // namespace qvtest
