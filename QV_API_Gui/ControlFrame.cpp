/*
 * Builds the main window's part of an interface frame: the faded logo, then the menu bar, then the
 * registry's windows and the optional content hook. The menu entries that open windows are data,
 * pairing translation keys with a creator, and go through one helper that asks the registry for
 * the new window. Key events and the theme toggle change state that later drawing reads.
 * applyStartupStyle has to run before the first toggle, because the toggle rebuilds the style from
 * the sizes and scale it stored. Drawing needs an interface frame already begun.
 */
#include "QV_API_Gui/ControlFrame.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Gui/GuiTheme.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Gui/KinoFloGui.h"
#include "QV_API_Gui/LedLightBoxGui.h"
#include "QV_API_Gui/LiftingCollumnGui.h"
#include "QV_API_Gui/LowLightSensorGui.h"
#include "QV_API_Gui/MotorizedKTRGui.h"
#include "QV_API_Gui/SpectralSensorGui.h"
#include "QV_API_Gui/UtilityWindows.h"
#include "QV_API_Gui/ZaberGui.h"

namespace Kelvara {

using GenericUtilities::translate_string_with_context;

namespace {

struct MenuWindowItem {
    const char* context;
    const char* text;
    ControlFrame::WindowCreator create;
};

void windowItem(ControlInterfaceObjects& objects, const MenuWindowItem& item)
{
    // Translated on each call, since the item holds just the keys; a label is therefore not fixed
    // when the static tables are built.
    const char* label = translate_string_with_context(item.context, item.text);
    // An empty creator greys the item out, and the second test keeps an empty std::function from
    // being called, which would throw std::bad_function_call.
    if (GuiCompat::MenuItem(label, false, static_cast<bool>(item.create)) && item.create)
        item.create(objects);
}

// Turns a window class into a runtime value, so the tables can hold different classes under one
// function type. The lambda captures nothing; the registry arrives with the click.
template <typename Window> ControlFrame::WindowCreator creator()
{
    return [](ControlInterfaceObjects& objects) { objects.createNewGui<Window>(); };
}

// Each device panel's window class fills its item; the empty ones are not built yet.
const std::vector<MenuWindowItem>& deviceItems()
{
    static const std::vector<MenuWindowItem> items = {
        {"devices_menu", "New KinoFlo", creator<KinoFloControllerGui>()},
        {"devices_menu", "New LED LightBox/LightPanel", creator<LedLightboxGui>()},
        {"devices_menu", "New Lifting Collumn", creator<LiftingCollumnGui>()},
        {"devices_menu", "New Spectral Illuminance Color Sensor", creator<SpectralSensorGui>()},
        {"devices_menu", "New Low Light Illuminance Sensor", creator<LowLightSensorGui>()},
        {"devices_menu", "New Motorized KTR", creator<MotorizedKTRGui>()},
        {"devices_menu", "New Zaber Controller", creator<ZaberGui>()},
    };
    return items;
}

const MenuWindowItem consoleItem{"view_menu", "Console", creator<ConsoleWindow>()};
const MenuWindowItem mqttItem{"connections_menu", "MQTT", creator<ConnectionWindow>()};
const MenuWindowItem aboutItem{"help_menu", "About", creator<AboutWindow>()};
const MenuWindowItem supportItem{"help_menu", "Support", creator<SupportWindow>()};

} // namespace

namespace {
bool redrawRequested = false;
}

void requestRedraw() { redrawRequested = true; }

// Reads and clears in one step, so a request counts for one frame. The flag is a plain bool
// without locking, hence the GUI thread rule.
bool takeRedrawRequest() { return std::exchange(redrawRequested, false); }

void QV_API_Gui_DeviceMenuA(ControlInterfaceObjects* objects)
{
    for (const MenuWindowItem& item : deviceItems())
        windowItem(*objects, item);
}

void QV_API_Gui_DeviceMenuB(ControlInterfaceObjects*) {}

// Inside the initializer the moved name is the parameter, which hides the member of the same name.
ControlFrame::ControlFrame(std::shared_ptr<ControlInterfaceObjects> objects)
    : objects(std::move(objects))
{
}

void ControlFrame::keyEvent(int key, int action)
{
    // On press only: a held key repeats.
    if (action == GLFW_PRESS && (key == GLFW_KEY_F10 || key == GLFW_KEY_F11)) {
        // Each flag is inverted on its own: if one was already on and the other off, the key swaps
        // them rather than aligning them.
        objects->showDebugTools = !objects->showDebugTools;
        objects->showStyleEditor = !objects->showStyleEditor;
    }
}

void ControlFrame::applyStartupStyle(float scale)
{
    styleScale = scale;
    SetUIStyle_Dark();
    // Copied before scaling, because ScaleAllSizes multiplies in place and toggleTheme needs the
    // sizes from before it.
    unscaledStyle = ImGui::GetStyle();
    ImGui::GetStyle().ScaleAllSizes(scale);
}

void ControlFrame::toggleTheme()
{
    darkTheme = !darkTheme;
    // Back to the unscaled sizes with the colours in force, so that slots a theme does not write
    // keep their colours and the scale is applied once.
    ImGuiStyle& style = ImGui::GetStyle();
    ImGuiStyle next = unscaledStyle;
    std::copy(std::begin(style.Colors), std::end(style.Colors), std::begin(next.Colors));
    style = next;
    if (darkTheme)
        SetUIStyle_Dark();
    else
        SetUIStyle_Light();
    // With a scale of 1.5, a size of 8 becomes 12 at startup. A toggle goes back to 8 and reaches
    // 12 again; scaling the live style instead would give 18.
    style.ScaleAllSizes(styleScale);
}

void ControlFrame::draw(ImVec2 windowSize, ImVec2 framebufferSize, float dpi)
{
    GuiCompat::beginRecording();
    // Both branches push, so the single PopFont at the end is balanced with or without a main
    // font.
    if (mainFont)
        ImGui::PushFont(mainFont);
    else
        ImGui::PushFont(ImGui::GetFont());
    step("Font pushed, setting up main window");

    // The 50 is taken off in window pixels before dividing: a 1600 by 1250 window at dpi 2 gives
    // 800 by 600.
    const ImVec2 mainSize(windowSize.x / dpi, (windowSize.y - 50) / dpi);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(mainSize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove
        | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_MenuBar
        | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavFocus;
    const bool open = ImGui::Begin(translate_string_with_context("main_window", "Main"), nullptr, flags);
    // Begin has already read the zero padding; popping here lets the registry's windows, begun
    // later, keep their own.
    ImGui::PopStyleVar();
    // Stand-in for the dock space: new windows are placed in this window's work area, which
    // starts below its menu bar (where the content does), so they never cover the menus.
    const ImVec2 mainPos = ImGui::GetWindowPos(), workPos = ImGui::GetCursorScreenPos();
    // The height runs from the content start to the window's bottom edge: a window at y 0, 600
    // high, with content from 30, leaves 570.
    GuiCompat::setMainWorkArea(workPos, ImVec2(mainSize.x, mainPos.y + mainSize.y - workPos.y));

    drawLogo(framebufferSize, dpi);

    if (open) {
        menuBar();
        objects->gui();
        if (contentHook)
            contentHook();
    }
    // End is due even when Begin returned false, so it stays outside the condition.
    ImGui::End();
    ImGui::PopFont();
}

void ControlFrame::drawLogo(ImVec2 framebufferSize, float dpi)
{
    // A logo that cannot be had is reported once; later frames go on without it.
    if (logoFailed)
        return;
    imageAssetEntry logo;
    try {
        logo = objects->getImageAsset(logoPath);
    } catch (...) {
        // Set before rethrowing, so the next frame skips the lookup. The exception leaves draw
        // with its window and font still pushed; the caller has to close them, as the application
        // does with recoverAbandonedFrame.
        logoFailed = true;
        throw;
    }
    const ImVec2 cursor = ImGui::GetCursorPos();
    // Centres the 100 by 100 image by stepping back half its size: a framebuffer 1600 wide at dpi
    // 2 puts its left edge at 1600 / 2 / 2 - 50 = 350.
    ImGui::SetCursorPos(ImVec2(framebufferSize.x / dpi / 2 - 50, framebufferSize.y / dpi / 2 - 50));
    step("Binding background logo texture to unit 0");
    step("Rendering background logo image");
    if (logo.texture)
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(logo.texture->id)), ImVec2(100, 100),
                     ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 0.2f), ImVec4(0, 0, 0, 0));
    else
        ImGui::Dummy(ImVec2(100, 100));
    // Puts the cursor back so the logo takes no room in the layout and later content is drawn over
    // it.
    ImGui::SetCursorPos(cursor);
    step("Background logo rendered");
}

void ControlFrame::menuBar()
{
    if (!ImGui::BeginMenuBar())
        return;
    ControlInterfaceObjects& reg = *objects;
    if (GuiCompat::BeginMenu(translate_string_with_context("file_menu", "File"))) {
        if (GuiCompat::MenuItem(translate_string_with_context("file_menu", "Exit")) && requestExit)
            requestExit();
        // EndMenu belongs inside the branch: it may be called only when BeginMenu returned true,
        // and the same holds for the menus below.
        ImGui::EndMenu();
    }
    if (GuiCompat::BeginMenu(translate_string_with_context("view_menu", "View"))) {
        if (GuiCompat::MenuItem(translate_string_with_context("view_menu", "Toggle Light/Dark")))
            toggleTheme();
        windowItem(reg, consoleItem);
        ImGui::EndMenu();
    }
    if (GuiCompat::BeginMenu(translate_string_with_context("devices_menu", "Devices"))) {
        QV_API_Gui_DeviceMenuA(&reg);
        QV_API_Gui_DeviceMenuB(&reg);
        ImGui::EndMenu();
    }
    if (GuiCompat::BeginMenu(translate_string_with_context("connections_menu", "Connections"))) {
        windowItem(reg, mqttItem);
        ImGui::EndMenu();
    }
    if (GuiCompat::BeginMenu(translate_string_with_context("help_menu", "Help"))) {
        windowItem(reg, aboutItem);
        windowItem(reg, supportItem);
        ImGui::EndMenu();
    }
    if (GuiCompat::BeginMenu(translate_string_with_context("language_selection", "Language"))) {
        languageImguiMenu();
        ImGui::EndMenu();
    }
    ImGui::EndMenuBar();
}

} // namespace Kelvara
