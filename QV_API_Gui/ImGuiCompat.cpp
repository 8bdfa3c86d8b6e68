#include "QV_API_Gui/ImGuiCompat.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "QV_API/GenericUtilities/GenericUtilities.h"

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

namespace {
// What the window laid out, with its padding, title bar and the room of a vertical scroll bar it
// shows or will show.
ImVec2 neededSize(const ImGuiWindow& window, float heightLimit)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 content(std::max(window.ContentSizeIdeal.x, window.ContentSize.x),
                         std::max(window.ContentSizeIdeal.y, window.ContentSize.y));
    ImVec2 size(content.x + 2 * style.WindowPadding.x,
                content.y + 2 * style.WindowPadding.y + window.TitleBarHeight() + window.MenuBarHeight());
    if (size.y > heightLimit || window.ScrollbarY)
        size.x += style.ScrollbarSize;
    return size;
}

// Moved on by a title bar's height while it would lie exactly on one of `others`, and made smaller
// where the work area ends rather than pushed out of it.
void avoidOthers(ImVec2& pos, ImVec2& size, const std::vector<std::string>& others)
{
    const float step = ImGui::GetFrameHeight();
    const float least = 200;
    for (size_t round = 0; round <= others.size(); ++round) {
        bool onAnother = false;
        for (const std::string& name : others) {
            const ImGuiWindow* other = ImGui::FindWindowByName(name.c_str());
            if (other && other->WasActive && std::abs(other->Pos.x - pos.x) < 1 && std::abs(other->Pos.y - pos.y) < 1)
                onAnother = true;
        }
        if (!onAnother)
            return;
        pos.x += step;
        pos.y += step;
        const ImVec2 end(mainWorkPos.x + mainWorkSize.x, mainWorkPos.y + mainWorkSize.y);
        size.x = std::max(std::min(size.x, end.x - pos.x), least);
        size.y = std::max(std::min(size.y, end.y - pos.y), least);
        pos.x = std::min(pos.x, std::max(mainWorkPos.x, end.x - size.x));
        pos.y = std::min(pos.y, std::max(mainWorkPos.y, end.y - size.y));
    }
}
} // namespace

void fitWindowToContent(const std::string& label, const WindowFit& fit, FitMemory& memory)
{
    ImGuiWindow* window = ImGui::FindWindowByName(label.c_str());
    if (!window || window->Collapsed)
        return;
    const ImVec2 content = window->ContentSizeIdeal;
    const ImVec2 current = window->SizeFull;
    const ImVec2 needed = neededSize(*window, mainWorkSize.y);
    ImVec2 size = current;
    if (fit.settling) {
        // Grown only: wrapped text keeps its width, and content still to come keeps its room.
        size.x = std::max({needed.x, fit.least.x, current.x});
        size.y = std::max({needed.y, fit.least.y, current.y});
    } else {
        // Content that grew while the window kept its size, or less than the window grew: rows
        // laid out at a share of the window's width follow it and settle. Content that grows as
        // much as the window does (a row laid out at its whole width) never grows it on.
        auto grown = [](float content, float lastContent, float size, float lastSize) {
            const float contentGrowth = content - lastContent, sizeGrowth = size - lastSize;
            return contentGrowth > 0.5f && (std::abs(sizeGrowth) < 0.5f || contentGrowth < sizeGrowth - 0.5f);
        };
        // A pixel more than measured, so a rounded measure never leaves a scroll bar behind.
        if (needed.x > current.x + 0.5f && grown(content.x, memory.content.x, current.x, memory.size.x))
            size.x = std::ceil(needed.x) + 1;
        if (needed.y > current.y + 0.5f && grown(content.y, memory.content.y, current.y, memory.size.y))
            size.y = std::ceil(needed.y) + 1;
    }
    memory.content = content;
    size.x = std::min(size.x, mainWorkSize.x);
    size.y = std::min(size.y, mainWorkSize.y);
    const bool grows = size.x != current.x || size.y != current.y;
    memory.size = size;
    if (!fit.settling && !grows)
        return;
    ImVec2 pos = window->Pos;
    if (const ImGuiWindow* anchor = fit.besideLabel.empty() ? nullptr : ImGui::FindWindowByName(fit.besideLabel.c_str()))
        pos = besideWindow(*anchor, size);
    pos.x = std::max(mainWorkPos.x, std::min(pos.x, mainWorkPos.x + mainWorkSize.x - size.x));
    pos.y = std::max(mainWorkPos.y, std::min(pos.y, mainWorkPos.y + mainWorkSize.y - size.y));
    if (fit.settling)
        avoidOthers(pos, size, fit.others);
    memory.size = size;
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
}

void keepWorkAreaToVisibleWidth()
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float visible = window->Size.x - 2 * window->WindowPadding.x - window->ScrollbarSizes.x;
    window->WorkRect.Max.x = std::min(window->WorkRect.Max.x, window->WorkRect.Min.x + std::max(visible, 1.0f));
    window->ParentWorkRect.Max.x = window->WorkRect.Max.x;
}

float comboWidth(const std::vector<std::string>& entries)
{
    float widest = 0;
    for (const std::string& entry : entries)
        widest = std::max(widest, ImGui::CalcTextSize(entry.c_str(), nullptr, true).x);
    const ImGuiStyle& style = ImGui::GetStyle();
    return widest + 2 * style.FramePadding.x + ImGui::GetFrameHeight() + style.ItemInnerSpacing.x;
}

void SetNextNumberFieldWidth(float width, float low, float high)
{
    char widest[64];
    std::snprintf(widest, sizeof widest, "%.3f", std::fabs(low) > std::fabs(high) ? low : high);
    const float needed = ImGui::CalcTextSize(widest).x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::SetNextItemWidth(std::max(width, needed));
}

namespace {

// The field being typed into (one at a time) and its value when the typing began.
struct Typing {
    ImGuiID field = 0;
    double before = 0;
};
Typing typing;

// ImGui's own reading of a field's text: an optional "+", "*" or "/", then a number.
bool isNumberText(const char* text, bool integer)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '+' || *p == '*' || *p == '/')
        ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    char* end = nullptr;
    if (integer)
        (void)std::strtol(p, &end, 10);
    else
        (void)std::strtod(p, &end);
    return end != p;
}

// A widget's ID before it is drawn. ImGui::GetID would also keep an active widget alive, and a
// widget in a group (a field with step buttons) then fails to mark its edit.
ImGuiID idOf(const char* label) { return ImGui::GetCurrentWindow()->GetIDNoKeepAlive(label); }

void setRefused(ImGuiID row, bool refused)
{
    if (row)
        ImGui::GetStateStorage()->SetBool(row, refused);
}

// One widget of a row, watched while it is drawn: made just before it, kept just after it.
class NumberField {
public:
    // `id`: the widget's own; `textField`: an input field (typed into whenever active), else a drag
    // field or slider (typed into after a double- or Ctrl-click).
    NumberField(ImGuiID id, ImGuiID row, bool textField) : id(id), row(row), textField(textField) {}

    // `value` as the widget left it, `before` as it was before the widget.
    template <typename T> void keep(T& value, T before, T low, T high)
    {
        const bool typingNow = ImGui::GetActiveID() == id && (textField || ImGui::TempInputIsActive(id));
        if (typingNow && typing.field != id)
            typing = {id, double(before)};
        bool entered = false, refused = false;
        T restore = before;
        if (!typingNow && typing.field == id) {
            // Ended in this frame: by Enter, Escape (the widget puts its value back) or a click elsewhere.
            restore = T(typing.before);
            typing.field = 0;
            if (ImGui::IsKeyPressedMap(ImGuiKey_Enter, false) || ImGui::IsKeyPressedMap(ImGuiKey_KeyPadEnter, false)) {
                entered = true;
                const ImGuiInputTextState* text = ImGui::GetInputTextState(id);
                refused = text && !isNumberText(text->TextA.Data ? text->TextA.Data : "", std::is_integral_v<T>);
            }
        }
        if constexpr (std::is_floating_point_v<T>)
            refused = refused || std::isnan(value);
        if (refused) {
            value = restore;
            setRefused(row, true);
            return;
        }
        // Only what the widget changed: a value from elsewhere is shown as it stands.
        if (value != before || entered) {
            value = std::clamp(value, std::min(low, high), std::max(low, high));
            setRefused(row, false);
        }
    }

private:
    ImGuiID id;
    ImGuiID row;
    bool textField;
};

// What ImGui is handed to show: a finite value (a NaN from elsewhere shows as `low`).
float shownValue(float value, float low)
{
    return std::isnan(value) ? low : std::clamp(value, -FLT_MAX / 2, FLT_MAX / 2);
}
int shownValue(int value, int) { return value; }

// `draw` on a copy of `*value`, which takes what the field keeps of it; true when that changed it.
template <typename T, typename Draw>
bool watched(ImGuiID id, ImGuiID row, bool textField, T* value, T low, T high, Draw draw)
{
    NumberField field(id, row, textField);
    T edit = shownValue(*value, low);
    const T shown = edit;
    draw(&edit);
    field.keep(edit, shown, low, high);
    if (edit == shown)
        return false;
    *value = edit;
    return true;
}

} // namespace

float numberBound(float bound, float other)
{
    if (std::isnan(bound))
        bound = std::isnan(other) ? 0.0f : other;
    return std::clamp(bound, -FLT_MAX / 2, FLT_MAX / 2);
}

ImGuiID numberRow(const char* rowLabel) { return idOf(rowLabel); }

void refusalLine(ImGuiID row, const char* rowLabel)
{
    if (!row || !ImGui::GetStateStorage()->GetBool(row))
        return;
    const std::string text = std::string(rowLabel) + ": "
        + GenericUtilities::translate_string_with_context("number_fields", "not a number; the value is kept");
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
    recordLastItem(text.c_str());
}

bool SliderNumber(const char* label, float* value, float low, float high, ImGuiSliderFlags flags, ImGuiID row)
{
    const float lo = numberBound(low, high), hi = numberBound(high, low);
    return watched(idOf(label), row, false, value, lo, hi,
                   [&](float* edit) { ImGui::SliderFloat(label, edit, lo, hi, "%.3f", flags); });
}

bool DragNumber(const char* label, float* value, float speed, float low, float high, ImGuiSliderFlags flags,
                ImGuiID row)
{
    const float lo = numberBound(low, high), hi = numberBound(high, low);
    return watched(idOf(label), row, false, value, lo, hi,
                   [&](float* edit) { ImGui::DragFloat(label, edit, speed, lo, hi, "%.3f", flags); });
}

bool DragNumbers3(const char* label, float* values, float speed, float low, float high, ImGuiID row)
{
    // Laid out as ImGui lays out its own three-part drag field, each part a field of its own,
    // recorded as "<label>##0" to "<label>##2".
    const ImGuiStyle& style = ImGui::GetStyle();
    bool changed = false;
    ImGui::BeginGroup();
    ImGui::PushID(label);
    ImGui::PushMultiItemsWidths(3, ImGui::CalcItemWidth());
    for (int i = 0; i < 3; ++i) {
        ImGui::PushID(i);
        if (i > 0)
            ImGui::SameLine(0, style.ItemInnerSpacing.x);
        changed |= DragNumber("", &values[i], speed, low, high, ImGuiSliderFlags_AlwaysClamp, row);
        recordLastItem((std::string(label) + "##" + std::to_string(i)).c_str());
        ImGui::PopID();
        ImGui::PopItemWidth();
    }
    ImGui::PopID();
    const char* shownEnd = ImGui::FindRenderedTextEnd(label);
    if (shownEnd != label) {
        ImGui::SameLine(0, style.ItemInnerSpacing.x);
        ImGui::TextEx(label, shownEnd);
    }
    ImGui::EndGroup();
    return changed;
}

bool InputNumber(const char* label, float* value, float step, float fastStep, float low, float high,
                 ImGuiInputTextFlags flags, ImGuiID row)
{
    const float lo = numberBound(low, high), hi = numberBound(high, low);
    return watched(idOf(label), row, true, value, lo, hi,
                   [&](float* edit) { ImGui::InputFloat(label, edit, step, fastStep, "%.3f", flags); });
}

bool ColorEditFractions3(const char* label, float* rgb, ImGuiID row)
{
    // The editor's fields, as ImGui 1.86 names and lays them out: "##X", "##Y", "##Z" under the
    // label, side by side left of the colour square.
    static const char* const parts[3] = {"##X", "##Y", "##Z"};
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float inputs = ImGui::CalcItemWidth() - (ImGui::GetFrameHeight() + style.ItemInnerSpacing.x);
    const float one = std::max(1.0f, std::floor((inputs - 2 * style.ItemInnerSpacing.x) / 3));
    std::vector<NumberField> fields;
    ImGui::PushID(label);
    for (const char* part : parts)
        fields.emplace_back(idOf(part), row, false);
    ImGui::PopID();
    float edit[3], shown[3];
    for (int i = 0; i < 3; ++i)
        edit[i] = shown[i] = shownValue(rgb[i], 0.0f);
    ImGui::ColorEdit3(label, edit, ImGuiColorEditFlags_Float);
    const ImVec2 end = ImGui::GetItemRectMax();
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
        fields[size_t(i)].keep(edit[i], shown[i], 0.0f, 1.0f);
        if (edit[i] != shown[i]) {
            rgb[i] = edit[i];
            changed = true;
        }
        const float x = start.x + float(i) * (one + style.ItemInnerSpacing.x);
        items.push_back({currentWindowName(), std::string(label) + "##" + std::to_string(i), ImVec2(x, start.y),
                         ImVec2(x + one, end.y)});
    }
    return changed;
}

bool InputInteger(const char* label, int* value, int step, int fastStep, int low, int high, ImGuiID row)
{
    return watched(idOf(label), row, true, value, low, high,
                   [&](int* edit) { ImGui::InputInt(label, edit, step, fastStep); });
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
