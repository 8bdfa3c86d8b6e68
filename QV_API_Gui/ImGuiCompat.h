// What the control window needs of Dear ImGui beyond 1.86, in one place: placement of new windows
// in the main window's work area (there is no dock space), separator text, an upright GL image,
// recovery from an abandoned frame, and a record of each item's rectangle by window and label so
// tests find what to click. Internal to the library.
#pragma once

#include <imgui.h>

#include <map>
#include <string>
#include <vector>

namespace Kelvara::GuiCompat {

// The main window's work area, taken each frame by the application frame.
void setMainWorkArea(ImVec2 pos, ImVec2 size);
// For a window's first frame: the next window is placed inside the main window's work area.
void placeNewWindow(const std::string& label);
// How the next window is fitted to the content it laid out in the frame before.
struct WindowFit {
    // A new window settling: it takes its content's size, at least `least`, beside the window
    // `besideLabel` (right of it where it fits, else below it) once that one has been drawn, and
    // never exactly where one of the windows `others` lies.
    bool settling = false;
    ImVec2 least{0, 0};
    std::string besideLabel;
    std::vector<std::string> others;
};
// The content size seen at the last fit and the window's size then, kept by the window.
struct FitMemory {
    ImVec2 content{0, 0};
    ImVec2 size{0, 0};
};
// Every frame: a settling window as above; afterwards the window grows (never shrinks) when its
// content has grown beyond it while its own size stayed, so a size the user chose holds until
// what it shows grows. Always inside the main window's work area.
void fitWindowToContent(const std::string& label, const WindowFit& fit, FitMemory& memory);
// Begun with a horizontal scroll bar, a window would wrap text and lay out its rows at the width
// of what it drew the frame before, so content that grew once never narrows again: its work area
// is kept to the width it shows. Right after Begin.
void keepWorkAreaToVisibleWidth();
// The width of a combo that shows the widest of `entries` whole.
float comboWidth(const std::vector<std::string>& entries);
// The main window's work area: below its menu bar.
ImVec2 mainWorkAreaPos();
ImVec2 mainWorkAreaSize();

void SeparatorText(const char* text);
// A GL texture drawn upright (GL rows start at the bottom).
void ImageUpright(unsigned int texture, ImVec2 size, ImVec4 tint = ImVec4(1, 1, 1, 1));
// Text that is never read as a format.
void TextUnformatted(const std::string& text);
// The width for the next number field: `width`, or more when the window's font needs more to show
// the widest of `low` and `high` in the "%.3f" format.
void SetNextNumberFieldWidth(float width, float low, float high);

// Number fields. ImGui aborts on a slider whose bounds lie beyond ±FLT_MAX/2 (infinities and NaN
// included), and a field takes whatever is typed into it: a drag field or a slider after a
// double- or Ctrl-click, an input field. The fields below hand ImGui finite bounds and values only,
// keep a number they take within their range (an infinity, 1e39 among them, at the nearer end) and
// refuse a NaN or an entry that is no number (an emptied field): the value stays as it was before
// the typing began, and the field's row says so in red until it next takes a number.

// A bound ImGui takes: within ±FLT_MAX/2; a NaN bound is `other` (0 when that is NaN too).
float numberBound(float bound, float other);
// The row a field belongs to (its refusal is shown once per row): the ID of its label here.
ImGuiID numberRow(const char* rowLabel);
// The row's refusal in red, on a line of its own, while it stands.
void refusalLine(ImGuiID row, const char* rowLabel);
// ImGui's widgets on `value` with the "%.3f" format, watched as above; true when `value` changed.
bool SliderNumber(const char* label, float* value, float low, float high, ImGuiSliderFlags flags, ImGuiID row);
bool DragNumber(const char* label, float* value, float speed, float low, float high, ImGuiSliderFlags flags,
                ImGuiID row);
bool DragNumbers3(const char* label, float* values, float speed, float low, float high, ImGuiID row);
bool InputNumber(const char* label, float* value, float step, float fastStep, float low, float high,
                 ImGuiInputTextFlags flags, ImGuiID row);
bool InputInteger(const char* label, int* value, int step, int fastStep, int low, int high, ImGuiID row);
// ImGui's colour editor in float mode on three fractions (0 to 1), its three fields recorded as
// "<label>##0" to "<label>##2".
bool ColorEditFractions3(const char* label, float* rgb, ImGuiID row);

// Recorded items: rectangle, the window they were drawn in, and a checked state for items that
// have one. Cleared at the start of each frame.
struct ItemRecord {
    std::string window;
    std::string label;
    ImVec2 min;
    ImVec2 max;
    bool checked = false;
    bool enabled = true;
};
void beginRecording();
void recordLastItem(const char* label, bool checked = false, bool enabled = true);
const std::vector<ItemRecord>& recordedItems();

// Wrappers that draw and record.
bool BeginMenu(const char* label, bool enabled = true);
bool MenuItem(const char* label, bool selected = false, bool enabled = true);
bool Button(const char* label);
bool Checkbox(const char* label, bool* value);

// Ends a frame abandoned by an error: closes every open scope (windows, children, tab bars,
// combos, trees, menus, groups, split draw channels), pops pushed fonts, styles and ids, and
// ends the frame without drawing it. Nothing happens outside a frame.
void recoverAbandonedFrame();

} // namespace Kelvara::GuiCompat
