/*
 * Runs a ControlInterfaceApp for a caller that owns the loop: open creates the app, each update
 * runs one iteration, and the update that finds it finished destroys it. The null or set `app`
 * pointer is the one record of whether a window is open, and all functions here go by it. The
 * controlGuiInterfaceAccess functions forward to the same app through openApp, which throws when
 * there is none; isOpen and objects answer for a closed window instead.
 */
#include "QV_API_Gui/controlGuiInterface.h"

#include <spdlog/spdlog.h>

#include "QV_API_Gui/ControlInterfaceApp.h"

namespace Kelvara {

class controlGuiInterfaceInternals {
public:
    // Null before open and again once update has returned false.
    std::shared_ptr<ControlInterfaceApp> app;
};

controlGuiInterface::controlGuiInterface()
    : internals(std::make_shared<controlGuiInterfaceInternals>())
{
}

controlGuiInterface::~controlGuiInterface() = default;

void controlGuiInterface::open(int argc, char** argv)
{
    // Refused only while an app exists; after update has returned false, open can be called again.
    if (internals->app)
        throw std::runtime_error("This control window is already open.");
    // A binding may pass no argument list at all.
    if (!argv)
        argc = 0;
    // The pointer is assigned only after construction succeeds, so an app whose constructor throws
    // leaves the interface closed. noUserLoadMode is read here and therefore needs its value
    // before open.
    internals->app = std::make_shared<ControlInterfaceApp>(argc, argv, noUserLoadMode);
}

bool controlGuiInterface::update()
{
    // Calling update before open, or again after the end, is no error and just returns false, so a
    // plain "while update" loop ends by itself.
    if (!internals->app)
        return false;
    if (internals->app->iterate())
        return true;
    // The app is destroyed in the same call that reports the end, so a reference obtained from
    // openApp must not be kept across update.
    internals->app.reset();
    return false;
}

} // namespace Kelvara

// Test access to the open window.
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/ImGuiCompat.h"

namespace Kelvara {

namespace {
ControlInterfaceApp& openApp(controlGuiInterface& gui, const std::shared_ptr<controlGuiInterfaceInternals>& internals)
{
    (void)gui;
    if (!internals->app)
        throw std::runtime_error("The control window is not open.");
    return *internals->app;
}
} // namespace

bool controlGuiInterfaceAccess::isOpen(controlGuiInterface& gui) { return static_cast<bool>(gui.internals->app); }

std::shared_ptr<ControlInterfaceObjects> controlGuiInterfaceAccess::objects(controlGuiInterface& gui)
{
    // A closed window gives null here, not an exception, so callers have to test the result.
    return gui.internals->app ? gui.internals->app->objects() : nullptr;
}

void controlGuiInterfaceAccess::pointer(controlGuiInterface& gui, float x, float y, bool down)
{
    openApp(gui, gui.internals).injectPointer(x, y, down);
}

void controlGuiInterfaceAccess::stopPointer(controlGuiInterface& gui) { openApp(gui, gui.internals).stopInjecting(); }

void controlGuiInterfaceAccess::wheel(controlGuiInterface& gui, float steps) { openApp(gui, gui.internals).injectWheel(steps); }

void controlGuiInterfaceAccess::key(controlGuiInterface& gui, int glfwKey, int glfwAction)
{
    openApp(gui, gui.internals).keyEvent(glfwKey, glfwAction);
}

void controlGuiInterfaceAccess::type(controlGuiInterface& gui, const std::string& text)
{
    openApp(gui, gui.internals).injectText(text);
}

void controlGuiInterfaceAccess::press(controlGuiInterface& gui, int glfwKey, bool ctrl)
{
    openApp(gui, gui.internals).injectKeyPress(glfwKey, ctrl);
}

void controlGuiInterfaceAccess::requestClose(controlGuiInterface& gui) { openApp(gui, gui.internals).requestClose(); }

void controlGuiInterfaceAccess::resize(controlGuiInterface& gui, int width, int height)
{
    openApp(gui, gui.internals).resize(width, height);
}

std::optional<GuiItem> controlGuiInterfaceAccess::item(controlGuiInterface& gui, const std::string& label,
                                                       const std::string& window)
{
    // Called for its check alone: with no open window this throws, and the caller does not get an
    // answer from items recorded earlier.
    openApp(gui, gui.internals);
    // The first match in recording order wins. An empty `window` accepts the label in any window,
    // so a label used in two windows needs the window's name to reach the second.
    for (const auto& r : GuiCompat::recordedItems())
        if (r.label == label && (window.empty() || r.window == window))
            return GuiItem{r.window, r.label, r.min.x, r.min.y, r.max.x, r.max.y, r.checked, r.enabled};
    // Also the answer for an item that exists but was not recorded, such as one drawn without a
    // GuiCompat call.
    return std::nullopt;
}

bool controlGuiInterfaceAccess::darkTheme(controlGuiInterface& gui) { return openApp(gui, gui.internals).darkTheme(); }

void controlGuiInterfaceAccess::captureNextFrame(controlGuiInterface& gui)
{
    openApp(gui, gui.internals).captureNextFrame();
}

ImageData controlGuiInterfaceAccess::capturedFrame(controlGuiInterface& gui)
{
    return openApp(gui, gui.internals).capturedFrame();
}

void controlGuiInterfaceAccess::emptyFrame(controlGuiInterface& gui) { openApp(gui, gui.internals).emptyFrame(); }

void controlGuiInterfaceAccess::forceNextFrame(controlGuiInterface& gui) { openApp(gui, gui.internals).noteInput(true); }

uint64_t controlGuiInterfaceAccess::framesBuilt(controlGuiInterface& gui) { return openApp(gui, gui.internals).framesBuilt(); }

uint64_t controlGuiInterfaceAccess::framesShown(controlGuiInterface& gui) { return openApp(gui, gui.internals).framesShown(); }

bool controlGuiInterfaceAccess::fontHasGlyph(controlGuiInterface& gui, unsigned codePoint)
{
    // Again only the check, made before GetIO, which needs a live ImGui context.
    openApp(gui, gui.internals);
    // Looks at the first loaded font alone; with no font loaded the answer is false.
    ImFont* font = ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
    // The range test comes before the cast because a 16-bit ImWchar would cut a larger value down:
    // 0x1F600 would be looked up as 0xF600. The NoFallback lookup returns null for a missing
    // glyph, where FindGlyph would return the substitute one.
    return font && codePoint <= 0xFFFF && font->FindGlyphNoFallback(static_cast<ImWchar>(codePoint)) != nullptr;
}

} // namespace Kelvara
