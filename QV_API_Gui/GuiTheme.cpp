/*
 * Writes one of two looks into the current ImGui style and draws the language choices. Colours sit
 * in tables keyed by slot name, and each name is resolved to an index of the ImGui version in use,
 * so the tables need no change where a slot is renamed or absent. Both looks write the same sizes
 * first; the dark one then applies its table to the existing colours, while the light one starts
 * from ImGui's own light colours and overrides a few. styleColour() reads back through the same
 * name lookup. Setting a look needs a current interface context.
 */
#include "QV_API_Gui/GuiTheme.h"

#include <imgui.h>

#include <cstring>
#include <map>

#include "QV_API/ControlSingleton.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/GenericUtilities/InternationalTranslator.h"
#include "QV_API_Gui/ImGuiCompat.h"

namespace Kelvara {

namespace {

// The slot is a key for colourSlotIndex() and points to a string literal, so nothing has to be
// freed.
struct SlotColour {
    const char* slot;
    ImVec4 colour;
};

// Scales 0..255 channels to the 0..1 floats ImGui stores, without clamping. An alpha of 128 gives
// 128 / 255, about 0.502; the float divisor prevents integer division, which would turn every
// value below 255 into 0.
ImVec4 rgb255(int r, int g, int b, int a = 255)
{
    return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
}

// Dark theme by slot name; TabSelectedOverline, TabDimmedSelectedOverline and TextLink keep the
// colours they have.
const std::vector<SlotColour>& darkColours()
{
    // Built on the first call and shared afterwards. The order of entries has no effect, since
    // each is written by name.
    static const std::vector<SlotColour> table = {
        {"Text", rgb255(255, 255, 255)},
        {"TextDisabled", rgb255(70, 81, 115)},
        {"WindowBg", rgb255(20, 22, 26)},
        {"ChildBg", rgb255(20, 22, 26)},
        {"PopupBg", rgb255(20, 22, 26)},
        {"Border", rgb255(40, 43, 49)},
        {"BorderShadow", rgb255(20, 22, 26)},
        {"FrameBg", rgb255(30, 34, 38)},
        {"FrameBgHovered", rgb255(40, 43, 49)},
        {"FrameBgActive", ImVec4(0.132171f, 0.106486f, 0.60515f, 1)},
        {"TitleBg", rgb255(12, 14, 18)},
        {"TitleBgActive", rgb255(12, 14, 18)},
        {"TitleBgCollapsed", rgb255(20, 22, 26)},
        {"MenuBarBg", rgb255(25, 27, 31)},
        {"ScrollbarBg", rgb255(12, 14, 18)},
        {"ScrollbarGrab", rgb255(30, 34, 38)},
        {"ScrollbarGrabHovered", rgb255(40, 43, 49)},
        {"ScrollbarGrabActive", rgb255(30, 34, 38)},
        {"CheckMark", ImVec4(0.214592f, 0.23915f, 1, 1)},
        {"SliderGrab", ImVec4(0.240343f, 0.264097f, 1, 1)},
        {"SliderGrabActive", ImVec4(0.200851f, 0.227803f, 0.995708f, 1)},
        {"Button", rgb255(30, 34, 38)},
        {"ButtonHovered", ImVec4(0.114937f, 0.090295f, 0.553648f, 1)},
        {"ButtonActive", ImVec4(0.106895f, 0.080753f, 0.587983f, 1)},
        {"Header", rgb255(30, 34, 38)},
        {"HeaderHovered", ImVec4(0.087939f, 0.06178f, 0.553648f, 1)},
        {"HeaderActive", ImVec4(0.128435f, 0.103465f, 0.587983f, 1)},
        {"Separator", rgb255(40, 47, 64)},
        {"SeparatorHovered", rgb255(40, 47, 64)},
        {"SeparatorActive", rgb255(40, 47, 64)},
        {"ResizeGrip", rgb255(30, 34, 38)},
        {"ResizeGripHovered", ImVec4(0.078454f, 0.05106f, 0.566524f, 1)},
        {"ResizeGripActive", ImVec4(0.092534f, 0.065612f, 0.587983f, 1)},
        {"TabHovered", rgb255(30, 34, 38)},
        {"Tab", rgb255(12, 14, 18)},
        {"TabSelected", rgb255(25, 27, 31)},
        {"TabDimmed", rgb255(12, 14, 18)},
        {"TabDimmedSelected", rgb255(20, 22, 26)},
        {"DockingPreview", ImVec4(0.206438f, 0.206433f, 0.206433f, 1)},
        {"DockingEmptyBg", ImVec4(0.206438f, 0.206433f, 0.206433f, 1)},
        {"PlotLines", rgb255(133, 153, 179)},
        {"PlotLinesHovered", ImVec4(0.158798f, 0.924184f, 1, 1)},
        {"PlotHistogram", ImVec4(0.206009f, 0.21287f, 1, 1)},
        {"PlotHistogramHovered", ImVec4(0.171674f, 0.178795f, 1, 1)},
        {"TableHeaderBg", rgb255(12, 14, 18)},
        {"TableBorderStrong", rgb255(12, 14, 18)},
        {"TableBorderLight", rgb255(0, 0, 0)},
        {"TableRowBg", rgb255(30, 34, 38)},
        {"TableRowBgAlt", rgb255(25, 27, 31)},
        {"TextSelectedBg", ImVec4(0.070844f, 0.047413f, 0.502146f, 1)},
        {"DragDropTarget", ImVec4(0.16309f, 0.18928f, 1, 1)},
        {"NavHighlight", ImVec4(0.145923f, 0.172631f, 1, 1)},
        {"NavWindowingHighlight", ImVec4(0.141631f, 0.168466f, 1, 1)},
        {"NavWindowingDimBg", rgb255(50, 45, 139, 128)},
        {"ModalWindowDimBg", rgb255(50, 45, 139, 128)},
    };
    return table;
}

// The light slots that the newer library derives differently from this one.
const std::vector<SlotColour>& lightDerivedColours()
{
    // Only these slots depart from StyleColorsLight; the others keep the library's light value.
    static const std::vector<SlotColour> table = {
        {"Tab", ImVec4(0.76f, 0.80f, 0.84f, 0.93f)},
        {"TabSelected", ImVec4(0.60f, 0.73f, 0.88f, 1.00f)},
        {"TabDimmed", ImVec4(0.92f, 0.93f, 0.94f, 0.99f)},
        {"TabDimmedSelected", ImVec4(0.74f, 0.82f, 0.91f, 1.00f)},
        {"DockingPreview", ImVec4(0.26f, 0.59f, 0.98f, 0.22f)},
        {"TabHovered", ImVec4(0.26f, 0.59f, 0.98f, 0.80f)},
        {"NavHighlight", ImVec4(0.26f, 0.59f, 0.98f, 0.80f)},
        {"TabSelectedOverline", ImVec4(0.26f, 0.59f, 0.98f, 1.00f)},
        {"TextLink", ImVec4(0.26f, 0.59f, 0.98f, 1.00f)},
        {"TabDimmedSelectedOverline", ImVec4(0.26f, 0.59f, 1.00f, 1.00f)},
    };
    return table;
}

// Shared by both looks, so switching between them changes colours but not layout. The values are
// absolute: applying them twice does not add up, but it overwrites any scaling done to these
// fields before, so scaling must come afterwards. Style fields not listed here keep their current
// value.
void writeSizes(ImGuiStyle& s)
{
    s.Alpha = 1;
    // Disabled widgets and menu items are dimmed, so that they do not look live.
    s.DisabledAlpha = 0.5f;
    // GuiCompat::fitWindowToContent adds this padding on both sides, so a window becomes 24 wider
    // than its content.
    s.WindowPadding = ImVec2(12, 12);
    s.WindowRounding = 0;
    s.WindowBorderSize = 0;
    s.WindowMinSize = ImVec2(20, 20);
    s.WindowTitleAlign = ImVec2(0.5f, 0.5f);
    // With no direction set, the title bar shows no collapse button.
    s.WindowMenuButtonPosition = ImGuiDir_None;
    s.ChildRounding = 0;
    s.ChildBorderSize = 1;
    s.PopupRounding = 0;
    s.PopupBorderSize = 1;
    // Frame height is the font size plus twice the vertical padding: a 13 pixel font gives 25,
    // which is also the step by which placeNewWindow cascades windows.
    s.FramePadding = ImVec2(6, 6);
    s.FrameRounding = 0;
    s.FrameBorderSize = 0;
    // The horizontal part also serves as the gap between a window and the one GuiCompat places
    // beside it.
    s.ItemSpacing = ImVec2(12, 6);
    s.ItemInnerSpacing = ImVec2(6, 3);
    s.CellPadding = ImVec2(12, 6);
    s.IndentSpacing = 20;
    s.ColumnsMinSpacing = 6;
    s.ScrollbarSize = 12;
    s.ScrollbarRounding = 0;
    s.GrabMinSize = 12;
    s.GrabRounding = 0;
    s.TabRounding = 0;
    s.TabBorderSize = 0;
    s.TabMinWidthForCloseButton = 0;
    s.ColorButtonPosition = ImGuiDir_Right;
    s.ButtonTextAlign = ImVec2(0.5f, 0.5f);
    s.SelectableTextAlign = ImVec2(0, 0);
}

// Slots the table does not name are left as they are, so the result depends on the colours already
// in the style.
void writeColours(ImGuiStyle& s, const std::vector<SlotColour>& table)
{
    for (const SlotColour& entry : table) {
        const int index = colourSlotIndex(entry.slot);
        // A negative index marks a slot this ImGui lacks; writing to it would land outside the
        // array.
        if (index >= 0)
            s.Colors[index] = entry.colour;
    }
}

} // namespace

// A position in this list is not an index into Colors: TabHovered stands before Tab here, while
// ImGui 1.86 has them the other way round. Go through colourSlotIndex(), which knows only names
// listed here; a colour table entry with a name missing from this list is silently skipped.
const std::vector<std::string>& colourSlotNames()
{
    static const std::vector<std::string> names = {
        "Text", "TextDisabled", "WindowBg", "ChildBg", "PopupBg", "Border", "BorderShadow", "FrameBg",
        "FrameBgHovered", "FrameBgActive", "TitleBg", "TitleBgActive", "TitleBgCollapsed", "MenuBarBg",
        "ScrollbarBg", "ScrollbarGrab", "ScrollbarGrabHovered", "ScrollbarGrabActive", "CheckMark",
        "SliderGrab", "SliderGrabActive", "Button", "ButtonHovered", "ButtonActive", "Header",
        "HeaderHovered", "HeaderActive", "Separator", "SeparatorHovered", "SeparatorActive", "ResizeGrip",
        "ResizeGripHovered", "ResizeGripActive", "TabHovered", "Tab", "TabSelected", "TabSelectedOverline",
        "TabDimmed", "TabDimmedSelected", "TabDimmedSelectedOverline", "DockingPreview", "DockingEmptyBg",
        "PlotLines", "PlotLinesHovered", "PlotHistogram", "PlotHistogramHovered", "TableHeaderBg",
        "TableBorderStrong", "TableBorderLight", "TableRowBg", "TableRowBgAlt", "TextLink", "TextSelectedBg",
        "DragDropTarget", "NavHighlight", "NavWindowingHighlight", "NavWindowingDimBg", "ModalWindowDimBg"};
    return names;
}

// Looks the name up in a map built once, on the first call. "TabSelected" is translated to
// "TabActive", found among the names ImGui reports, and stored under "TabSelected". Asking for
// "TabActive" itself gives -1, because only the newer names are keys.
int colourSlotIndex(const std::string& slotName)
{
    static const std::map<std::string, int> indices = [] {
        static const std::map<std::string, std::string> renamed = {
            {"TabSelected", "TabActive"}, {"TabDimmed", "TabUnfocused"}, {"TabDimmedSelected", "TabUnfocusedActive"}};
        std::map<std::string, int> byOldName;
        // Asking ImGui for its names keeps the indices right if its enum is reordered, and needs
        // no interface context.
        for (int i = 0; i < ImGuiCol_COUNT; ++i)
            byOldName[ImGui::GetStyleColorName(i)] = i;
        std::map<std::string, int> result;
        for (const std::string& name : colourSlotNames()) {
            auto r = renamed.find(name);
            auto found = byOldName.find(r == renamed.end() ? name : r->second);
            // Names without a counterpart get no entry, which the final lookup turns into -1.
            if (found != byOldName.end())
                result[name] = found->second;
        }
        return result;
    }();
    auto found = indices.find(slotName);
    return found == indices.end() ? -1 : found->second;
}

std::optional<std::array<float, 4>> styleColour(const std::string& slotName)
{
    const int index = colourSlotIndex(slotName);
    // GetStyle() must not be called without a context, so that case is answered like an absent
    // slot.
    if (index < 0 || !ImGui::GetCurrentContext())
        return std::nullopt;
    const ImVec4& c = ImGui::GetStyle().Colors[index];
    // Returned by value in the order red, green, blue, alpha, so a later change of theme does not
    // alter it.
    return std::array<float, 4>{c.x, c.y, c.z, c.w};
}

void SetUIStyle_Dark()
{
    ImGuiStyle& style = ImGui::GetStyle();
    writeSizes(style);
    writeColours(style, darkColours());
}

void SetUIStyle_Light()
{
    ImGuiStyle& style = ImGui::GetStyle();
    writeSizes(style);
    // The library's light colours into a scratch style, so that its sizes do not touch ours.
    ImGuiStyle light;
    // Given a style, the function fills that one instead of the current style.
    ImGui::StyleColorsLight(&light);
    // Replaces every colour slot, so it has to come before the overrides below, which it would
    // otherwise wipe out.
    std::memcpy(style.Colors, light.Colors, sizeof(style.Colors));
    writeColours(style, lightDerivedColours());
}

void languageImguiMenu()
{
    auto translator = ControlSingleton::GetInstance()->translator;
    // Without a translator the menu simply stays empty.
    if (!translator)
        return;
    // Read once before the loop, so choosing a language does not move the check mark among the
    // items still to be drawn in this frame.
    const auto current = translator->getCurrentLocale();
    for (const auto locale : translator->getSupportedLocales()) {
        // Kept in a local because the next line passes a pointer into it.
        const std::string name = GenericUtilities::InternationalTranslator::localeToStringFull(locale);
        const char* label = GenericUtilities::translate_string_with_context("language_selection", name.c_str());
        // The GuiCompat wrapper also records the item, with the current locale marked as checked.
        // It is recorded under the translated label, so a lookup by label has to use the text
        // shown in the active language.
        if (GuiCompat::MenuItem(label, locale == current, true))
            translator->setTranslationCode(locale);
    }
}

} // namespace Kelvara
