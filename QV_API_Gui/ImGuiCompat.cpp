#include "QV_API_Gui/ImGuiCompat.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Kelvara::GuiCompat {

namespace {
ImVec2 mainWorkPos{0, 0};
ImVec2 mainWorkSize{800, 600};
int placedCount = 0;
std::vector<ItemRecord> items;

std::string currentWindowName()
{
    ImGuiWindow* window = ImGui::GetCurrentWindowRead();
    return window ? window->Name : "";
}
} // namespace

void setMainWorkArea(ImVec2 pos, ImVec2 size)
{
    mainWorkPos = pos;
    mainWorkSize = size;
}

ImVec2 mainWorkAreaPos() { return mainWorkPos; }
ImVec2 mainWorkAreaSize() { return mainWorkSize; }

void placeNewWindow(const std::string& label)
{
    // Cascade new windows by a title bar's height so that they do not hide each other's titles.
    const float step = ImGui::GetFrameHeight();
    const float offset = step * static_cast<float>(placedCount++ % 8);
    // A first size at the font's scale, which the next frames grow to what the window drew; room
    // for content that comes later (a header opened, a panel connected).
    const float em = ImGui::GetFontSize();
    const ImVec2 size(std::min(std::max(600.0f, 28 * em), mainWorkSize.x * 0.8f),
                      std::min(std::max(450.0f, 12 * em), mainWorkSize.y * 0.8f));
    ImGui::SetNextWindowPos(ImVec2(mainWorkPos.x + offset, mainWorkPos.y + offset), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(size, ImGuiCond_FirstUseEver);
    (void)label;
}

namespace {
// Right of the anchor where the window fits there, else below it, else right of it as far as the
// work area allows.
ImVec2 besideWindow(const ImGuiWindow& anchor, ImVec2 size)
{
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const ImVec2 right(anchor.Pos.x + anchor.SizeFull.x + gap, anchor.Pos.y);
    if (right.x + size.x <= mainWorkPos.x + mainWorkSize.x)
        return right;
    const ImVec2 below(anchor.Pos.x, anchor.Pos.y + anchor.SizeFull.y + gap);
    if (below.y + size.y <= mainWorkPos.y + mainWorkSize.y)
        return below;
    return right;
}
} // namespace

void fitWindowToContent(const std::string& label, ImVec2 least, const std::string& besideLabel)
{
    ImGuiWindow* window = ImGui::FindWindowByName(label.c_str());
    if (!window || window->Collapsed)
        return;
    const ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 size(window->ContentSizeIdeal.x + 2 * style.WindowPadding.x,
                window->ContentSizeIdeal.y + 2 * style.WindowPadding.y + window->TitleBarHeight());
    // Room for the vertical scroll bar that appears when the height is cut to the work area.
    if (std::max(size.y, least.y) > mainWorkSize.y)
        size.x += style.ScrollbarSize;
    // Grown only: wrapped text keeps its width, and content still to come keeps its room.
    size.x = std::max({size.x, least.x, window->SizeFull.x});
    size.y = std::max({size.y, least.y, window->SizeFull.y});
    size.x = std::min(size.x, mainWorkSize.x);
    size.y = std::min(size.y, mainWorkSize.y);
    ImVec2 pos = window->Pos;
    if (const ImGuiWindow* anchor = besideLabel.empty() ? nullptr : ImGui::FindWindowByName(besideLabel.c_str()))
        pos = besideWindow(*anchor, size);
    pos.x = std::max(mainWorkPos.x, std::min(pos.x, mainWorkPos.x + mainWorkSize.x - size.x));
    pos.y = std::max(mainWorkPos.y, std::min(pos.y, mainWorkPos.y + mainWorkSize.y - size.y));
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
}

void SetNextNumberFieldWidth(float width, float low, float high)
{
    char widest[64];
    std::snprintf(widest, sizeof widest, "%.3f", std::fabs(low) > std::fabs(high) ? low : high);
    const float needed = ImGui::CalcTextSize(widest).x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::SetNextItemWidth(std::max(width, needed));
}

void SeparatorText(const char* text)
{
    ImGui::TextUnformatted(text);
    ImGui::Separator();
}

void ImageUpright(unsigned int texture, ImVec2 size, ImVec4 tint)
{
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture)), size, ImVec2(0, 1), ImVec2(1, 0), tint);
}

void TextUnformatted(const std::string& text)
{
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void beginRecording() { items.clear(); }

void recordLastItem(const char* label, bool checked, bool enabled)
{
    items.push_back({currentWindowName(), label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), checked, enabled});
}

const std::vector<ItemRecord>& recordedItems() { return items; }

bool BeginMenu(const char* label, bool enabled)
{
    // Once open, the menu's own window is current and the last item is no longer the menu's
    // entry: its rectangle is taken from the cursor and the label before the call.
    const std::string window = currentWindowName();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
    const ImGuiStyle& style = ImGui::GetStyle();
    const bool open = ImGui::BeginMenu(label, enabled);
    if (open)
        items.push_back({window, label, pos, ImVec2(pos.x + text.x + style.ItemSpacing.x, pos.y + text.y), false, enabled});
    else
        items.push_back({window, label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), false, enabled});
    return open;
}

bool MenuItem(const char* label, bool selected, bool enabled)
{
    const bool clicked = ImGui::MenuItem(label, nullptr, selected, enabled);
    recordLastItem(label, selected, enabled);
    return clicked;
}

bool Button(const char* label)
{
    const bool clicked = ImGui::Button(label);
    recordLastItem(label);
    return clicked;
}

bool Checkbox(const char* label, bool* value)
{
    const bool changed = ImGui::Checkbox(label, value);
    recordLastItem(label, *value);
    return changed;
}

void recoverAbandonedFrame()
{
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g || !g->WithinFrameScope)
        return;
    // Window by window, innermost first, down to the implicit fallback window: the library's own
    // recovery leaves pushed fonts, and ending a window with a font still pushed inside it fails.
    while (g->CurrentWindowStack.Size > 1) {
        ImGuiWindow* window = g->CurrentWindow;
        // Draw channels left split would outlive their scope.
        if (window->DrawList->_Splitter._Count > 1)
            window->DrawList->ChannelsMerge();
        ImGui::ErrorCheckEndWindowRecover(nullptr);
        const short fontsAtBegin = g->CurrentWindowStack.back().StackSizesOnBegin.SizeOfFontStack;
        while (g->FontStack.Size > fontsAtBegin)
            ImGui::PopFont();
        if (window->Flags & ImGuiWindowFlags_ChildWindow)
            ImGui::EndChild();
        else
            ImGui::End();
    }
    ImGui::ErrorCheckEndFrameRecover(nullptr);
    while (g->FontStack.Size > 0)
        ImGui::PopFont();
    ImGui::EndFrame();
}

} // namespace Kelvara::GuiCompat
