// The interface part of one frame of the control window, apart from the window system and GL:
// the full-window main window with its faded logo, the menu bar and every window of the registry,
// and the F10/F11 switch. The application frame wraps it with GL; tests drive it without GL.
// Internal to the library.
#pragma once

#include <imgui.h>

#include <functional>
#include <memory>
#include <string>

#include "QV_API_Gui/ControlInterfaceObjects.h"

#define QV_API_GUI_APPNAME "Brantel Tolvane"

namespace Kelvara {

class ControlFrame {
public:
    explicit ControlFrame(std::shared_ptr<ControlInterfaceObjects> objects);

    std::shared_ptr<ControlInterfaceObjects> objects;
    bool darkTheme = true;
    ImFont* mainFont = nullptr;
    // The dark theme, then every style size scaled by `scale` (the theme toggle keeps the scale
    // without compounding the sizes that the themes do not write).
    void applyStartupStyle(float scale);
    // GL check steps of the frame; null without GL.
    std::function<void(const char*)> checkStep;
    // File › Exit: ask the windowing layer to end with code 0.
    std::function<void()> requestExit;
    // Run inside the main window after the registry's windows (the test harness uses it).
    std::function<void()> contentHook;
    // The resource entry of the faded logo.
    std::string logoPath = "product-icon.png";

    // From pushing the main font to popping it. `windowSize` and `framebufferSize` in pixels.
    void draw(ImVec2 windowSize, ImVec2 framebufferSize, float dpi);
    // Keys as the window system reports them (GLFW key codes and actions).
    void keyEvent(int key, int action);

    // One more window of a class, from a menu. Empty until the class exists: the item is shown
    // disabled then.
    using WindowCreator = std::function<void(ControlInterfaceObjects&)>;

private:
    void menuBar();
    void drawLogo(ImVec2 framebufferSize, float dpi);
    void step(const char* text)
    {
        if (checkStep)
            checkStep(text);
    }
    void toggleTheme();
    bool logoFailed = false;
    float styleScale = 1.0f;
    ImGuiStyle unscaledStyle;
};

// A window whose picture changed while its draw commands stayed the same (an image drawn anew, an
// animation) asks for the frame to be shown and another to follow. GUI thread.
void requestRedraw();
// Whether a redraw was asked for since the last call; clears the request.
bool takeRedrawRequest();

// Items of the Devices menu, drawn while it is open: A, then B (B adds nothing).
void QV_API_Gui_DeviceMenuA(ControlInterfaceObjects* objects);
void QV_API_Gui_DeviceMenuB(ControlInterfaceObjects* objects);

} // namespace Kelvara
