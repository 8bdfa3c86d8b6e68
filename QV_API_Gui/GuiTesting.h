// What tests and benchmarks need to drive the control window without a test engine: a frame
// harness with an interface context but no GL, and access to an open window (injected pointer
// and keys, the items drawn with their rectangles, a captured frame). Not for programs.
#pragma once

#include "QV_API/Export.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/controlGuiInterface.h"

namespace QV_API_EXPORT Kelvara {

// An item drawn in the last frame, in window coordinates.
struct GuiItem {
    std::string window;
    std::string label;
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool checked = false;
    bool enabled = true;
    float centreX() const { return (minX + maxX) / 2; }
    float centreY() const { return (minY + maxY) / 2; }
};

// A window of the last frame: its rectangle (as an item labelled with its name), the size of what
// it laid out (its content, without padding) and whether it showed scroll bars.
struct GuiWindowState {
    GuiItem rect;
    float contentWidth = 0, contentHeight = 0;
    bool scrollbarX = false, scrollbarY = false;
    float scrollX = 0, scrollY = 0;
};

// The scopes a frame can be abandoned in.
enum class GuiScope { Window, Child, TabBar, Combo, Tree, MenuBar, Menu, Popup, DrawChannels, Font, Group, Table, StyleStack };

class GuiFrameHarness {
public:
    // An interface context (default font, the control window's theme and frame), no GL.
    explicit GuiFrameHarness(float width = 1280, float height = 720);
    ~GuiFrameHarness();
    GuiFrameHarness(const GuiFrameHarness&) = delete;
    GuiFrameHarness& operator=(const GuiFrameHarness&) = delete;

    // One frame; an error of the frame is thrown after the frame has been recovered. A frame starts
    // no sooner than the frame gap after the end of the one before, as the GUI program paces them.
    void frame();
    // The program's own gap (16 ms) unless set; benchmarks of a frame set none.
    void setFrameGap(std::chrono::microseconds gap);
    void pointer(float x, float y, bool down);
    // Wheel steps (vertical, up positive) in the next frame, at the pointer.
    void wheel(float steps);
    void key(int glfwKey, int glfwAction);
    // Text typed into the focused field during the next frame.
    void type(const std::string& text);
    // A key of the interface (GLFW_KEY_ENTER, GLFW_KEY_TAB, ...) held down for the next frame only.
    void press(int glfwKey);
    // Presses in one frame and releases in the next, at the centre of the item.
    bool click(const std::string& label, const std::string& window = "");
    std::optional<GuiItem> item(const std::string& label, const std::string& window = "") const;
    std::vector<GuiItem> items() const;
    // The highest alpha of what the last frame drew inside the item's rectangle (text, frames):
    // the style's alpha for a live item, times the disabled alpha for a disabled one. Negative
    // when nothing was drawn there.
    float drawnAlpha(const GuiItem& item) const;
    // The rectangle of a window of the last frame (position and size), if it was drawn.
    std::optional<GuiItem> windowRect(const std::string& window) const;
    std::optional<GuiWindowState> windowState(const std::string& window) const;
    // The next frame opens `scope` inside the main window and throws from inside it.
    void throwInside(GuiScope scope);
    // Whether the last frame that was to throw had entered its scope.
    bool scopeEntered() const;
    bool withinFrame() const;
    bool darkTheme() const;
    bool exitRequested() const;
    // The faded logo's resource entry.
    void useLogo(const std::string& path);
    ControlInterfaceObjects& objects();

private:
    void keepDrawing();
    struct State;
    std::unique_ptr<State> state;
};

// The glyph ranges of the control window's merged font: pairs of first and last code point.
std::vector<std::pair<unsigned, unsigned>> controlWindowGlyphRanges();

// Access to an open control window.
struct controlGuiInterfaceAccess {
    static bool isOpen(controlGuiInterface& gui);
    static std::shared_ptr<ControlInterfaceObjects> objects(controlGuiInterface& gui);
    static void pointer(controlGuiInterface& gui, float x, float y, bool down);
    static void stopPointer(controlGuiInterface& gui);
    // Wheel steps (vertical) in the next frame, at the pointer.
    static void wheel(controlGuiInterface& gui, float steps);
    static void key(controlGuiInterface& gui, int glfwKey, int glfwAction);
    // Text typed into the focused field in the next frame.
    static void type(controlGuiInterface& gui, const std::string& text);
    // An interface key (GLFW_KEY_ENTER, GLFW_KEY_A with ctrl, ...) held down for the next frame only.
    static void press(controlGuiInterface& gui, int glfwKey, bool ctrl = false);
    static void requestClose(controlGuiInterface& gui);
    static void resize(controlGuiInterface& gui, int width, int height);
    static std::optional<GuiItem> item(controlGuiInterface& gui, const std::string& label, const std::string& window = "");
    // Every item of the last frame drawn in `window` (or in its child regions).
    static std::vector<GuiItem> itemsOf(controlGuiInterface& gui, const std::string& window);
    static std::optional<GuiWindowState> window(controlGuiInterface& gui, const std::string& label);
    static bool darkTheme(controlGuiInterface& gui);
    static void captureNextFrame(controlGuiInterface& gui);
    static ImageData capturedFrame(controlGuiInterface& gui);
    static void emptyFrame(controlGuiInterface& gui);
    // The next update builds and shows a frame even if nothing changed (benchmarks of a frame).
    static void forceNextFrame(controlGuiInterface& gui);
    // Frames built (the interface's pass run) and shown (drawn and swapped) since the window opened.
    static uint64_t framesBuilt(controlGuiInterface& gui);
    static uint64_t framesShown(controlGuiInterface& gui);
    // Whether the window's merged font has a glyph of its own for the code point.
    static bool fontHasGlyph(controlGuiInterface& gui, unsigned codePoint);
};

} // namespace Kelvara
