/*
 * Draws line plots, sets of vertical lines and heat maps inside an ImGui window, with panning,
 * zooming, a legend and a pointer readout. BeginPlot reserves the frame and turns mouse input into
 * new axis limits, the Plot calls record pointers to the caller's data, and EndPlot fits the axes,
 * lays out the frame and draws. The data is therefore read in EndPlot and must live until then.
 * One shared Context holds the open plot, its items and, by ImGui ID, the limits and colours that
 * persist between frames. Data points go through an AxisMap to pixels and are clipped to the data
 * area before reaching the draw list.
 */
#define IMGUI_DEFINE_MATH_OPERATORS
#include "QV_API_Gui/PlotWidget.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace Kelvara::PlotWidget {

namespace {

constexpr float defaultWidth = 400;
constexpr float defaultHeight = 300;
constexpr float lineWeight = 1.0f;
// Plots not drawn for this many frames are forgotten (and fit again when they come back).
constexpr int forgetAfterFrames = 3600;
// One polyline or heat-map batch stays well below the 16-bit index limit of a draw command.
constexpr int maxPointsPerPolyline = 8000;
// A full batch of 4000 cells takes 16000 vertices and 24000 indices.
constexpr int maxCellsPerBatch = 4000;

// A qualitative palette for lines (matplotlib's "tab10").
constexpr ImU32 palette[] = {
    IM_COL32(31, 119, 180, 255), IM_COL32(255, 127, 14, 255), IM_COL32(44, 160, 44, 255),
    IM_COL32(214, 39, 40, 255),  IM_COL32(148, 103, 189, 255), IM_COL32(140, 86, 75, 255),
    IM_COL32(227, 119, 194, 255), IM_COL32(127, 127, 127, 255), IM_COL32(188, 189, 34, 255),
    IM_COL32(23, 190, 207, 255),
};

// Anchors of the perceptually uniform "viridis" map, evenly spaced.
constexpr float heatAnchors[][3] = {{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};

// Decides how an Item's pointers are read: Line uses xs and ys, InfLines uses xs alone, and
// Heatmap keeps its cell values in xs.
enum class Kind { Line, InfLines, Heatmap };

// An item as the caller handed it over; read when the plot ends.
struct Item {
    Kind kind = Kind::Line;
    // The element type behind the untyped pointers. Every cast back from void must follow this
    // flag; heat maps are always float and leave it false.
    bool isDouble = false;
    // Borrowed, not copied: the caller's array has to stay valid and in place until EndPlot has
    // drawn it.
    const void* xs = nullptr;
    const void* ys = nullptr;
    // Number of points or lines; for a heat map the number of cells, rows times columns.
    int count = 0;
    // Distance in bytes, not elements, from one value to the next.
    int stride = 0;
    int rows = 0;
    // Colour scale of a heat map. Equal ends, as in the default 0 and 0, mean the scale is taken
    // from the data.
    double scaleMin = 0, scaleMax = 0;
    PlotPoint boundsMin, boundsMax;
    // The label is kept as an offset into Context::labels, because a pointer would dangle when
    // that string grows and moves.
    size_t labelAt = 0, labelLength = 0;
    bool inLegend = false;
    ImU32 colour = 0;
};

// What a plot remembers from frame to frame, found again by its ImGui ID.
struct PlotState {
    PlotLimits limits;
    // Stays false until a fit has met some finite data. Until then BeginPlot asks for a fit every
    // frame and the mouse can't pan or zoom.
    bool fitted = false;
    int lastFrame = 0;
    // Where the data was drawn last frame: pan and zoom read the pointer against it.
    ImRect area;
    // Set by a click on the data area and kept while the button is held, so a drag goes on when
    // the pointer leaves the area.
    bool panning = false;
    // A fit requested while the plot was hidden, carried out when it is next shown.
    bool fitPending = false;
    // Each item's colour, given when it first appears, so it keeps it whatever else is drawn.
    std::unordered_map<ImGuiID, int> colours;
    // The palette index for the next label not seen before. It keeps growing; GetColormapColor
    // wraps it.
    int nextColour = 0;
};

// Everything the plot functions share. The upper part outlives a plot, the rest describes the plot
// that is open or was last opened.
struct Context {
    ImGuiContext* imgui = nullptr;
    std::vector<ImGuiContext*> hooked; // contexts that tell us when they shut down
    int lastSweep = 0;
    std::unordered_map<ImGuiID, PlotState> states;
    // A request for whichever plot begins next; BeginPlot takes it and clears it.
    bool fitNext = false;

    bool open = false;
    // Tells a nested BeginPlot, which is in the same frame, from a plot that an exception left
    // open in an earlier one.
    int openFrame = 0;
    ImGuiID id = 0;
    // Points into the states map. Its entries don't move when others are added, so the pointer
    // holds until the entry is erased.
    PlotState* state = nullptr; // of the open plot
    // Kept after EndPlot so that GetPlotDrawList still has a window to answer with.
    ImGuiWindow* window = nullptr;
    ImRect frame;
    bool hovered = false;
    bool fitThisFrame = false;
    std::string title, xLabel, yLabel;
    // Emptied by the next BeginPlot and not by EndPlot, which lets LastPlotLegend read the labels
    // afterwards.
    std::vector<Item> items;
    std::string labels; // the items' labels, one after another
    // Scratch space for one line at a time; it must be cleared before each line, because runsOf
    // appends.
    PixelRuns runs;
    PlotFrame last;
};

// Drops all that belongs to one ImGui context and adopts another, or none. The hooked list stays,
// since the other contexts still carry their hooks.
void reset(Context& c, ImGuiContext* imgui)
{
    c.states.clear();
    c.open = false;
    c.fitNext = false;
    c.window = nullptr;
    c.state = nullptr;
    c.items.clear();
    c.labels.clear();
    c.last = PlotFrame{};
    c.imgui = imgui;
    c.lastSweep = 0;
}

// One interface context at a time: the plots of a context are forgotten when it shuts down.
Context& context()
{
    // Never destroyed: a context may shut down (and call back here) during the process's exit.
    static Context& c = *new Context;
    ImGuiContext* current = ImGui::GetCurrentContext();
    if (!current)
        throw std::logic_error("Plot drawn outside an interface frame.");
    // Switching contexts forgets the limits and colours of all plots, so a program that alternates
    // between two contexts starts afresh at each switch.
    if (current != c.imgui)
        reset(c, current);
    // The hook is added once per context, however often the program switches back to it.
    if (std::find(c.hooked.begin(), c.hooked.end(), current) == c.hooked.end()) {
        c.hooked.push_back(current);
        ImGuiContextHook hook;
        hook.Type = ImGuiContextHookType_Shutdown;
        hook.UserData = &c;
        hook.Callback = [](ImGuiContext* context, ImGuiContextHook* self) {
            Context& plots = *static_cast<Context*>(self->UserData);
            // Forget the address: a later context may be allocated at the same place and would
            // otherwise go without a hook.
            std::erase(plots.hooked, context);
            // A context that isn't the current owner of the plots may shut down without disturbing
            // them.
            if (plots.imgui == context)
                reset(plots, nullptr);
        };
        ImGui::AddContextHook(current, &hook);
    }
    return c;
}

// Gives the shared state to calls that need an open plot, and throws with the caller's name when
// there is none.
Context& openPlot(const char* what)
{
    Context& c = context();
    if (!c.open)
        throw std::logic_error(std::string(what) + " called outside BeginPlot/EndPlot.");
    return c;
}

// Steps through interleaved data, such as one member of an array of structs. The index is widened
// before multiplying, because 100 million items of 24 bytes give an offset of 2.4 billion, too
// large for an int.
template <typename T> T valueAt(const T* base, int i, int stride)
{
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + static_cast<ptrdiff_t>(i) * stride);
}

std::string_view labelOf(const Context& c, const Item& item)
{
    return std::string_view(c.labels).substr(item.labelAt, item.labelLength);
}

// Appends an item and files its label. The text from "##" on is hidden but still counts for the
// colour, so "a##1" and "a##2" both show "a" in colours of their own, while two items with the
// same full text share one. The returned reference holds until the next item is added.
Item& addItem(Context& c, Kind kind, const char* label, bool usesColour)
{
    Item& item = c.items.emplace_back();
    item.kind = kind;
    const char* text = label ? label : "";
    const char* shownEnd = ImGui::FindRenderedTextEnd(text);
    item.labelAt = c.labels.size();
    item.labelLength = static_cast<size_t>(shownEnd - text);
    c.labels.append(text, item.labelLength);
    // An empty or null label, or one that starts with "##", gets no legend entry.
    item.inLegend = shownEnd != text;
    if (usesColour) {
        PlotState& state = *c.state;
        // A known label keeps its first colour; only a new one uses up nextColour.
        const auto [entry, fresh] = state.colours.try_emplace(ImHashStr(text), state.nextColour);
        if (fresh)
            ++state.nextColour;
        item.colour = GetColormapColor(entry->second);
    } else {
        // A heat map has no single colour, so its legend swatch shows the middle of the map and
        // the line colours aren't advanced.
        item.colour = SampleHeatmapColor(0.5);
    }
    return item;
}

// A null pointer is accepted when there is nothing to read, which lets callers pass an empty
// container's data as it is.
void checkData(const char* what, const void* data, int count)
{
    if (count > 0 && !data)
        throw std::invalid_argument(std::string(what) + ": no data given for " + std::to_string(count) + " values.");
}

template <typename T> void addLine(const char* label, const T* xs, const T* ys, int count, int stride)
{
    Context& c = openPlot("PlotLine");
    // Checked before the item is added, so a rejected call leaves the plot's items as they were.
    checkData("PlotLine", xs, count);
    checkData("PlotLine", ys, count);
    Item& item = addItem(c, Kind::Line, label, true);
    item.isDouble = std::is_same_v<T, double>;
    item.xs = xs;
    item.ys = ys;
    // A negative count becomes an empty line, which still has its legend entry and colour.
    item.count = std::max(count, 0);
    item.stride = stride;
}

template <typename T> void addInfLines(const char* label, const T* xs, int count, int stride)
{
    Context& c = openPlot("PlotInfLines");
    checkData("PlotInfLines", xs, count);
    Item& item = addItem(c, Kind::InfLines, label, true);
    item.isDouble = std::is_same_v<T, double>;
    item.xs = xs;
    item.count = std::max(count, 0);
    item.stride = stride;
}

// Widens the extents by the line's points. A point counts only if both coordinates are finite, so
// an x whose y is NaN doesn't stretch the axis.
template <typename T> void fitLine(const Item& item, Extent& x, Extent& y)
{
    const T* xs = static_cast<const T*>(item.xs);
    const T* ys = static_cast<const T*>(item.ys);
    double xMin = INFINITY, xMax = -INFINITY, yMin = INFINITY, yMax = -INFINITY;
    for (int i = 0; i < item.count; ++i) {
        const double vx = valueAt(xs, i, item.stride), vy = valueAt(ys, i, item.stride);
        if (std::isfinite(vx) && std::isfinite(vy)) {
            xMin = std::min(xMin, vx);
            xMax = std::max(xMax, vx);
            yMin = std::min(yMin, vy);
            yMax = std::max(yMax, vy);
        }
    }
    // False if no finite point was found, as the ends then still stand at plus and minus infinity.
    if (xMin <= xMax) {
        x.add(xMin);
        x.add(xMax);
        y.add(yMin);
        y.add(yMax);
    }
}

// Vertical lines widen x alone, because they cross the whole height whatever the y range.
// Extent::add skips values that aren't finite.
template <typename T> void fitInfLines(const Item& item, Extent& x)
{
    for (int i = 0; i < item.count; ++i)
        x.add(valueAt(static_cast<const T*>(item.xs), i, item.stride));
}

// Gathers the extents of all items and sets both axis ranges. Each axis is judged by itself: with
// nothing but vertical lines y stays empty, and fitRange then returns the current y range.
void fitItems(const Context& c, PlotState& state)
{
    Extent x, y;
    for (const Item& item : c.items) {
        switch (item.kind) {
        case Kind::Line:
            item.isDouble ? fitLine<double>(item, x, y) : fitLine<float>(item, x, y);
            break;
        case Kind::InfLines:
            item.isDouble ? fitInfLines<double>(item, x) : fitInfLines<float>(item, x);
            break;
        case Kind::Heatmap:
            x.add(item.boundsMin.x);
            x.add(item.boundsMax.x);
            y.add(item.boundsMin.y);
            y.add(item.boundsMax.y);
            break;
        }
    }
    // Without data the limits stay, and a plot never fitted remains so and tries again in the next
    // frame.
    if (x.empty && y.empty)
        return;
    state.limits.x = fitRange(x, state.limits.x);
    state.limits.y = fitRange(y, state.limits.y);
    state.fitted = true;
}

// Maps a line to pixels, clips it to the rectangle and appends the visible parts to `out` as runs:
// points end to end, with one length per run. For A and B inside, C outside and D inside, the
// first run is A, B and the exit point on the edge, of length 3; the second is the entry point and
// D, of length 2.
template <typename T>
void runsOf(const T* xs, const T* ys, int count, int stride, const AxisMap& mx, const AxisMap& my, ImVec2 min,
            ImVec2 max, PixelRuns& out)
{
    out.points.reserve(out.points.size() + static_cast<size_t>(std::max(count, 0)));
    // Starts at the current end, so runs already in `out` are kept.
    size_t runStart = out.points.size();
    // Whether the last point taken is the previous data point itself, so the next segment goes on.
    bool open = false;
    // Closes the run. One point alone makes no line and is taken out again, which keeps the
    // lengths in step with the points.
    auto endRun = [&] {
        const size_t n = out.points.size() - runStart;
        if (n >= 2)
            out.lengths.push_back(static_cast<int>(n));
        else
            out.points.resize(runStart);
        runStart = out.points.size();
        open = false;
    };
    // toPixel with its division taken out of the loop.
    const double xScale = (mx.pixelMax - mx.pixelMin) / mx.range.span(), yScale = (my.pixelMax - my.pixelMin) / my.range.span();
    // The edges count as inside, which matches the outside codes in clipSegment.
    auto inside = [&](double x, double y) { return x >= min.x && x <= max.x && y >= min.y && y <= max.y; };
    bool havePrevious = false, previousInside = false;
    double px = 0, py = 0;
    for (int i = 0; i < count; ++i) {
        const double qx = mx.pixelMin + (static_cast<double>(valueAt(xs, i, stride)) - mx.range.min) * xScale;
        const double qy = my.pixelMin + (static_cast<double>(valueAt(ys, i, stride)) - my.range.min) * yScale;
        // A NaN or infinite value leaves a gap: neither the segment to it nor the one from it is
        // drawn.
        if (!std::isfinite(qx) || !std::isfinite(qy)) {
            endRun();
            havePrevious = false;
            continue;
        }
        const bool qInside = inside(qx, qy);
        if (havePrevious && open && qInside) {
            // The common case: on from a point inside to another one.
            out.points.emplace_back(static_cast<float>(qx), static_cast<float>(qy));
        } else if (havePrevious) {
            // Copies, because clipSegment moves the ends while the true position of this point is
            // needed for the next segment.
            double ax = px, ay = py, bx = qx, by = qy;
            if ((previousInside && qInside) || clipSegment(ax, ay, bx, by, min, max)) {
                if (!open) {
                    endRun();
                    out.points.emplace_back(static_cast<float>(ax), static_cast<float>(ay));
                }
                // A segment that only touches the edge adds no point of its own.
                const ImVec2 b(static_cast<float>(bx), static_cast<float>(by));
                // Compared as floats, the precision that is stored. A segment touching just a
                // corner gives two equal ends, and the single point left is dropped by endRun.
                if (open || b.x != out.points.back().x || b.y != out.points.back().y)
                    out.points.push_back(b);
                open = true;
                // The segment was cut at the edge, so its last point isn't the data point. The
                // line must start a new run if it comes back in, or it would be joined along the
                // wrong path.
                if (bx != qx || by != qy)
                    endRun();
            } else if (open) {
                endRun();
            }
        }
        havePrevious = true;
        previousInside = qInside;
        // The unclipped position is kept, so that the next segment has its true slope.
        px = qx;
        py = qy;
    }
    endRun();
}

// Draws each run as one or more polylines. `at` is the index of the run's first point, found by
// adding up the lengths before it.
void drawRuns(ImDrawList& list, const PixelRuns& runs, ImU32 colour)
{
    size_t at = 0;
    for (int length : runs.lengths) {
        // Long runs go in pieces that share their end points.
        for (int done = 0; done < length - 1; done += maxPointsPerPolyline - 1) {
            // A run of 20000 points is drawn from 0, 7999 and 15998 with 8000, 8000 and 4002
            // points. Stepping by one less than the maximum repeats the joint, without which there
            // would be a gap.
            const int n = std::min(maxPointsPerPolyline, length - done);
            list.AddPolyline(&runs.points[at + static_cast<size_t>(done)], n, colour, 0, lineWeight);
        }
        at += static_cast<size_t>(length);
    }
}

// Draws each value as a line over the full height. Values that are not finite or lie outside the
// area are skipped.
template <typename T>
void drawInfLines(ImDrawList& list, const Item& item, const AxisMap& mx, ImVec2 min, ImVec2 max)
{
    for (int i = 0; i < item.count; ++i) {
        const double px = mx.toPixel(valueAt(static_cast<const T*>(item.xs), i, item.stride));
        if (!std::isfinite(px) || px < min.x || px > max.x)
            continue;
        const ImVec2 ends[] = {ImVec2(static_cast<float>(px), min.y), ImVec2(static_cast<float>(px), max.y)};
        list.AddPolyline(ends, 2, item.colour, 0, lineWeight);
    }
}

// Draws each cell as a filled rectangle cut to the data area. Values are stored row by row, with
// row 0 at the upper bound of y.
void drawHeatmap(ImDrawList& list, const Item& item, const AxisMap& mx, const AxisMap& my, ImVec2 min, ImVec2 max)
{
    const auto* values = static_cast<const float*>(item.xs);
    // The column count is derived from the cell count. An empty heat map has zero rows, and the
    // guard avoids an integer division by zero.
    const int rows = item.rows, cols = item.count / std::max(item.rows, 1);
    const int cells = rows * cols;
    double lo = item.scaleMin, hi = item.scaleMax;
    // Cells that aren't finite don't affect a scale taken from the data.
    if (lo == hi) {
        Extent e;
        for (int i = 0; i < cells; ++i)
            e.add(values[i]);
        lo = e.min;
        hi = e.max;
    }
    // With no cells these divide by zero as doubles, which is harmless because the loop below then
    // doesn't run.
    const double cellWidth = (item.boundsMax.x - item.boundsMin.x) / cols;
    const double cellHeight = (item.boundsMax.y - item.boundsMin.y) / rows;
    for (int batch = 0; batch < cells; batch += maxCellsPerBatch) {
        const int n = std::min(maxCellsPerBatch, cells - batch);
        // Room is reserved for the whole batch, and skipped cells are handed back after it. The
        // two must balance: with 100 of 4000 cells skipped, 600 indices and 400 vertices are
        // returned.
        list.PrimReserve(6 * n, 4 * n);
        int drawn = 0;
        for (int i = batch; i < batch + n; ++i) {
            const double v = values[i];
            if (!std::isfinite(v))
                continue;
            // With 5 columns, cell 7 is in row 1, column 2.
            const int r = i / cols, col = i % cols;
            const double x0 = mx.toPixel(item.boundsMin.x + col * cellWidth);
            const double x1 = mx.toPixel(item.boundsMin.x + (col + 1) * cellWidth);
            // Rows go down from the upper bound: with y from 0 to 2 and two rows, row 0 covers 2
            // to 1.
            const double y0 = my.toPixel(item.boundsMax.y - r * cellHeight);
            const double y1 = my.toPixel(item.boundsMax.y - (r + 1) * cellHeight);
            // Taking the smaller and larger of each pair copes with bounds given in reverse and
            // with the y axis running up the screen.
            const float left = static_cast<float>(std::max<double>(std::min(x0, x1), min.x));
            const float right = static_cast<float>(std::min<double>(std::max(x0, x1), max.x));
            const float top = static_cast<float>(std::max<double>(std::min(y0, y1), min.y));
            const float bottom = static_cast<float>(std::min<double>(std::max(y0, y1), max.y));
            // Cells wholly outside end up with their edges crossed. The negated test also drops a
            // cell whose edges are NaN.
            if (!(left < right) || !(top < bottom))
                continue;
            // Equal values throughout would divide by zero, so they take the middle colour. Values
            // beyond a given scale get the end colours, because SampleHeatmapColor clamps.
            const double t = hi > lo ? (v - lo) / (hi - lo) : 0.5;
            list.PrimRect(ImVec2(left, top), ImVec2(right, bottom), SampleHeatmapColor(t));
            ++drawn;
        }
        list.PrimUnreserve(6 * (n - drawn), 4 * (n - drawn));
    }
}

// Text turned a quarter to the left, read from the bottom up; `pos` is its bottom-left corner.
void addTextVertical(ImDrawList& list, ImVec2 pos, ImU32 colour, const char* text, const char* end)
{
    ImFont* font = ImGui::GetFont();
    const float scale = ImGui::GetFontSize() / font->FontSize;
    float pen = 0;
    while (text < end) {
        unsigned int c = 0;
        const int bytes = ImTextCharFromUtf8(&c, text, end);
        // Moves on by at least one byte, so the loop ends even if a character can't be decoded.
        text += bytes > 0 ? bytes : 1;
        const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
        if (!glyph)
            continue;
        if (glyph->Visible) {
            const float x0 = pen + glyph->X0 * scale, x1 = pen + glyph->X1 * scale;
            const float y0 = glyph->Y0 * scale, y1 = glyph->Y1 * scale;
            // The glyph is drawn from the font atlas, which has to be the draw list's current
            // texture.
            list.PrimReserve(6, 4);
            // The glyph's x runs up the screen and its y runs to the right. Its top-left corner
            // lands at the bottom left, and the texture corners follow in the same order.
            list.PrimQuadUV(ImVec2(pos.x + y0, pos.y - x0), ImVec2(pos.x + y0, pos.y - x1),
                            ImVec2(pos.x + y1, pos.y - x1), ImVec2(pos.x + y1, pos.y - x0), ImVec2(glyph->U0, glyph->V0),
                            ImVec2(glyph->U1, glyph->V0), ImVec2(glyph->U1, glyph->V1), ImVec2(glyph->U0, glyph->V1),
                            colour);
        }
        // Blank characters such as spaces draw nothing but still move the pen.
        pen += glyph->AdvanceX * scale;
    }
}

// Measures the labels exactly as EndPlot will print them, to reserve their column or spacing; it
// is 0 without ticks.
float widestTickLabel(const Ticks& ticks)
{
    float widest = 0;
    for (int i = 0; i < ticks.count; ++i)
        widest = std::max(widest, ImGui::CalcTextSize(tickLabel(ticks.at(i), ticks.step).c_str()).x);
    return widest;
}

// The legend's entries in rows across the plot, above the data: a swatch and the label each, as
// many to a row as fit, each row centred.
struct LegendRow {
    // The range may include items without a legend entry, which drawLegend has to skip again.
    size_t first = 0, end = 0; // indices into the items
    float width = 0;
};
struct LegendLayout {
    std::vector<LegendRow> rows;
    float height = 0;
};

// Used for both layout and drawing, so that the rows measured are the rows drawn.
float legendEntryWidth(const Context& c, const Item& item, float swatch, float pad)
{
    const std::string_view label = labelOf(c, item);
    return swatch + pad + ImGui::CalcTextSize(label.data(), label.data() + label.size()).x;
}

// Fills rows greedily in item order. At a width of 200 with a gap of 12, two entries of 80 take
// 172; a third would make 264 and opens a new row. An entry wider than the plot gets a row to
// itself.
LegendLayout layoutLegend(const Context& c, float width, float pad)
{
    LegendLayout layout;
    const float fontSize = ImGui::GetFontSize(), swatch = fontSize * 0.6f, gap = pad * 3;
    LegendRow row;
    bool rowEmpty = true;
    for (size_t i = 0; i < c.items.size(); ++i) {
        if (!c.items[i].inLegend)
            continue;
        const float entry = legendEntryWidth(c, c.items[i], swatch, pad);
        if (!rowEmpty && row.width + gap + entry > width) {
            layout.rows.push_back(row);
            rowEmpty = true;
        }
        if (rowEmpty) {
            row = LegendRow{i, i + 1, entry};
            rowEmpty = false;
        } else {
            row.end = i + 1;
            row.width += gap + entry;
        }
    }
    if (!rowEmpty)
        layout.rows.push_back(row);
    // Without entries the height stays 0 and the data area starts right under the title.
    if (!layout.rows.empty())
        layout.height = fontSize * static_cast<float>(layout.rows.size()) + pad;
    return layout;
}

void drawLegend(ImDrawList& list, const Context& c, const LegendLayout& layout, float left, float right, float top,
                float pad)
{
    const float fontSize = ImGui::GetFontSize(), swatch = fontSize * 0.6f, gap = pad * 3;
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    float y = top;
    for (const LegendRow& row : layout.rows) {
        // A row too wide to centre starts at the left edge, so the cut falls on its right end.
        float x = std::max(left, (left + right - row.width) / 2);
        for (size_t i = row.first; i < row.end; ++i) {
            const Item& item = c.items[i];
            if (!item.inLegend)
                continue;
            const float inset = (fontSize - swatch) / 2;
            list.AddRectFilled(ImVec2(x, y + inset), ImVec2(x + swatch, y + inset + swatch), item.colour);
            const std::string_view label = labelOf(c, item);
            list.AddText(ImVec2(x + swatch + pad, y), text, label.data(), label.data() + label.size());
            x += legendEntryWidth(c, item, swatch, pad) + gap;
        }
        y += fontSize;
    }
}

} // namespace

// The first finite value sets both ends; NaN and infinities are ignored and leave an empty extent
// empty.
void Extent::add(double value)
{
    if (!std::isfinite(value))
        return;
    if (empty) {
        min = max = value;
        empty = false;
    } else {
        min = std::min(min, value);
        max = std::max(max, value);
    }
}

// Adds a margin of 5% on each side: 0 to 10 becomes -0.5 to 10.5. A single value gets a tenth of
// itself each way, so 20 becomes 18 to 22, and a lone 0 becomes -0.5 to 0.5.
PlotRange fitRange(const Extent& extent, const PlotRange& current)
{
    if (extent.empty)
        return current;
    const double span = extent.max - extent.min;
    PlotRange range;
    if (span > 0) {
        range = {extent.min - span * 0.05, extent.max + span * 0.05};
    } else {
        const double half = extent.min != 0 ? std::abs(extent.min) * 0.1 : 0.5;
        range = {extent.min - half, extent.max + half};
    }
    // Huge data can make the span overflow to infinity; the current range is then kept.
    const double shown = range.span();
    return std::isfinite(shown) && shown > 0 ? range : current;
}

// Multiplies from the first tick instead of adding step after step, so rounding errors don't build
// up along the axis.
double Ticks::at(int i) const
{
    const double value = first + step * i;
    // Keep a tick at zero from showing as -1e-17.
    return std::abs(value) < step * 1e-9 ? 0.0 : value;
}

// Picks the smallest step of 1, 2 or 5 times a power of ten that gives no more than maxCount
// ticks. For 0 to 10 and 5 ticks the magnitude is 1: step 1 gives 11 ticks, step 2 gives 6, and
// step 5 gives 3, at 0, 5 and 10.
Ticks niceTicks(const PlotRange& range, int maxCount)
{
    Ticks ticks;
    const double span = range.span();
    // Written as a negation so that a NaN span is refused too.
    if (!(span > 0) || !std::isfinite(span) || maxCount < 1)
        return ticks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(span / maxCount)));
    for (double multiple : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0}) {
        ticks.step = multiple * magnitude;
        // A tick a rounding error outside the range still counts.
        ticks.first = std::ceil(range.min / ticks.step - 1e-9) * ticks.step;
        ticks.count = static_cast<int>(std::floor((range.max - ticks.first) / ticks.step + 1e-9)) + 1;
        if (ticks.count <= maxCount)
            break;
    }
    // There may be no tick at all: 6 to 9 with room for one ends at step 5, whose first multiple,
    // 10, is already outside.
    ticks.count = std::clamp(ticks.count, 0, maxCount);
    return ticks;
}

namespace {
int decimalsFor(double step)
{
    if (!(step > 0) || !std::isfinite(step))
        return 0;
    // A step of 0.05 needs 2 decimals, and 20 needs none. The small addition keeps a step a
    // rounding error below a power of ten from gaining a decimal.
    return std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 12);
}
} // namespace

std::string tickLabel(double value, double step)
{
    char text[64];
    // Very large values and very fine steps use the short form. The rest have at most 8 whole
    // digits and 12 decimals, which fit the buffer.
    if (std::abs(value) >= 1e7 || (step < 1e-6 && value != 0))
        std::snprintf(text, sizeof text, "%g", value);
    else
        std::snprintf(text, sizeof text, "%.*f", decimalsFor(step), value);
    return text;
}

std::string readoutText(const PlotPoint& point, const PlotLimits& limits, ImVec2 areaSize)
{
    // As many decimals as one pixel can tell apart: a span of 10 over 500 pixels is 0.02 per pixel
    // and shows 2. The width is taken as at least 1 to avoid dividing by zero.
    const int dx = decimalsFor(limits.x.span() / std::max(areaSize.x, 1.0f));
    const int dy = decimalsFor(limits.y.span() / std::max(areaSize.y, 1.0f));
    char text[128];
    std::snprintf(text, sizeof text, "x = %.*f, y = %.*f", dx, point.x, dy, point.y);
    return text;
}

// Cuts the segment to the rectangle by moving its ends in place. It returns false if no part is
// inside, and the ends may have been moved by then.
bool clipSegment(double& ax, double& ay, double& bx, double& by, ImVec2 min, ImVec2 max)
{
    // One bit per edge, so a point beyond a corner carries two: left of and above the area is 5.
    enum { Left = 1, Right = 2, Top = 4, Bottom = 8 };
    auto code = [&](double x, double y) {
        return (x < min.x ? Left : x > max.x ? Right : 0) | (y < min.y ? Top : y > max.y ? Bottom : 0);
    };
    // Where p-q crosses u = edge, as v. Measured from the end nearer the edge, so that a far end
    // (a value mapped millions of pixels away) costs no precision.
    auto cross = [](double edge, double pu, double pv, double qu, double qv) {
        if (std::abs(qu - edge) < std::abs(pu - edge)) {
            std::swap(pu, qu);
            std::swap(pv, qv);
        }
        // If both ends have the same u there is no slope to follow, and dividing would fail.
        return qu == pu ? pv : pv + (qv - pv) * ((edge - pu) / (qu - pu));
    };
    int ca = code(ax, ay), cb = code(bx, by);
    // Cohen-Sutherland: move an outside end onto an edge it lies beyond, until both are inside.
    for (int step = 0; step < 8; ++step) {
        if (!(ca | cb))
            return true;
        // Both ends lie beyond the same edge, so nothing between them can be inside.
        if (ca & cb)
            return false;
        const bool moveA = ca != 0;
        const int c = moveA ? ca : cb;
        double x, y;
        if (c & Left) {
            // The coordinate is set to the edge itself, not computed, so this bit is certain to
            // clear when the code is taken again.
            x = min.x;
            y = cross(min.x, ax, ay, bx, by);
        } else if (c & Right) {
            x = max.x;
            y = cross(max.x, ax, ay, bx, by);
        } else if (c & Top) {
            y = min.y;
            // For the horizontal edges the axes change places: y is the coordinate that meets the
            // edge and x the one wanted.
            x = cross(min.y, ay, ax, by, bx);
        } else {
            y = max.y;
            x = cross(max.y, ay, ax, by, bx);
        }
        if (moveA) {
            ax = x;
            ay = y;
            ca = code(ax, ay);
        } else {
            bx = x;
            by = y;
            cb = code(bx, by);
        }
    }
    // Ends that haven't settled after eight moves, as rounding might cause, count as a miss.
    return false;
}

// These two overloads give callers the clipping that EndPlot uses, for float and double data.
void lineRuns(const float* xs, const float* ys, int count, int stride, const AxisMap& x, const AxisMap& y, ImVec2 min,
              ImVec2 max, PixelRuns& out)
{
    runsOf(xs, ys, count, stride, x, y, min, max, out);
}

void lineRuns(const double* xs, const double* ys, int count, int stride, const AxisMap& x, const AxisMap& y,
              ImVec2 min, ImVec2 max, PixelRuns& out)
{
    runsOf(xs, ys, count, stride, x, y, min, max, out);
}

ImU32 GetColormapColor(int index)
{
    constexpr int n = static_cast<int>(std::size(palette));
    // The second remainder brings negative indices into range: 12 gives entry 2 and -1 gives entry
    // 9.
    return palette[((index % n) + n) % n];
}

ImU32 SampleHeatmapColor(double t)
{
    constexpr int last = static_cast<int>(std::size(heatAnchors)) - 1;
    const double at = (std::isfinite(t) ? std::clamp(t, 0.0, 1.0) : 0.0) * last;
    // At t = 1 the position is 4. Holding the index at 3 with a fraction of 1 gives the last
    // anchor without reading past the table.
    const int i = std::min(static_cast<int>(at), last - 1);
    const double f = at - i;
    auto mix = [&](int channel) {
        return static_cast<int>(std::lround(heatAnchors[i][channel] + (heatAnchors[i + 1][channel] - heatAnchors[i][channel]) * f));
    };
    return IM_COL32(mix(0), mix(1), mix(2), 255);
}

void SetNextAxesToFit() { context().fitNext = true; }

namespace {

// A range the plot can show: finite, and wide enough for doubles to tell its ends apart.
bool showable(const PlotRange& range)
{
    // For values around a million, for example, the span must be more than 0.000001.
    const double span = range.span();
    return std::isfinite(range.min) && std::isfinite(range.max) && span > 0
        && span > 1e-12 * std::max(std::abs(range.min), std::abs(range.max));
}

// As the plotting library does it, on the area drawn last frame: a drag that starts on it pans,
// the wheel over it zooms about the pointer (and does not scroll the window), a double click fits.
void interact(Context& c, PlotState& state)
{
    bool hovered = false, held = false;
    // Makes the plot the active item on a click, which keeps `held` true during a drag and stops
    // the drag from moving the window.
    ImGui::ButtonBehavior(c.frame, c.id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
    c.hovered = hovered;
    if (hovered)
        ImGui::SetItemUsingMouseWheel();
    const ImGuiIO& io = ImGui::GetIO();
    const bool overArea = hovered && state.fitted && state.area.Contains(io.MousePos);
    // A press on the title, legend or tick labels is outside the area and starts no pan.
    if (overArea && ImGui::IsMouseClicked(0))
        state.panning = true;
    else if (!held)
        state.panning = false;
    if (overArea && ImGui::IsMouseDoubleClicked(0)) {
        // The second click has just started a pan; it is called off so the fit isn't shifted.
        // EndPlot does the fitting, when the items are known.
        state.panning = false;
        c.fitThisFrame = true;
        return;
    }
    const ImVec2 size = state.area.GetSize();
    const bool pans = state.panning && (io.MouseDelta.x != 0 || io.MouseDelta.y != 0);
    const bool zooms = overArea && io.MouseWheel != 0;
    if (!(pans || zooms) || size.x < 1 || size.y < 1)
        return;
    PlotLimits next = state.limits;
    if (pans) {
        // Turns pixels into axis units: with 0 to 10 over 500 pixels, a drag of 50 to the right
        // shifts the range to -1 to 9. The sign differs for y because screen y grows downwards.
        const double dx = io.MouseDelta.x * next.x.span() / size.x, dy = io.MouseDelta.y * next.y.span() / size.y;
        next.x = {next.x.min - dx, next.x.max - dx};
        next.y = {next.y.min + dy, next.y.max + dy};
    }
    if (zooms) {
        // A tenth closer per step up, as far back per step down.
        const double f = std::pow(0.9, static_cast<double>(io.MouseWheel));
        const AxisMap mx{next.x, state.area.Min.x, state.area.Max.x}, my{next.y, state.area.Max.y, state.area.Min.y};
        // Reads the value under the pointer from the limits already panned, so a drag and a wheel
        // step in one frame combine.
        const double px = mx.toValue(io.MousePos.x), py = my.toValue(io.MousePos.y);
        // Scaling the distances from the pointer keeps its value in place: 0 to 10 with the
        // pointer at 5 and a factor of 0.9 becomes 0.5 to 9.5.
        next.x = {px + (next.x.min - px) * f, px + (next.x.max - px) * f};
        next.y = {py + (next.y.min - py) * f, py + (next.y.max - py) * f};
    }
    // Both axes change or neither does, which stops zooming before the range collapses or
    // overflows.
    if (showable(next.x) && showable(next.y))
        state.limits = next;
}

} // namespace

// Opens a plot and returns true if it is in view. On false no plot is open, and the Plot calls and
// EndPlot would throw, so the caller must skip them.
bool BeginPlot(const char* title, const char* xLabel, const char* yLabel, const ImVec2& size, int flags)
{
    Context& c = context();
    if (c.open) {
        if (c.openFrame == ImGui::GetFrameCount())
            throw std::logic_error("BeginPlot called inside another plot.");
        c.open = false; // left open by an error in an earlier frame
    }
    // Taken before the visibility checks, so that a hidden plot's request doesn't pass to the next
    // plot.
    const bool fitAsked = std::exchange(c.fitNext, false);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const char* name = title ? title : "";
    const ImGuiID id = window->GetID(name);
    // A fit asked for while the plot is out of view (collapsed, scrolled away) waits for it.
    auto notShown = [&] {
        if (fitAsked)
            c.states[id].fitPending = true;
        return false;
    };
    if (window->SkipItems)
        return notShown();
    const ImVec2 frameSize = ImGui::CalcItemSize(size, defaultWidth, defaultHeight);
    const ImRect frame(window->DC.CursorPos, window->DC.CursorPos + frameSize);
    // The space is claimed before the visibility test, so the layout is the same when the plot is
    // scrolled out of view.
    ImGui::ItemSize(frame);
    if (!ImGui::ItemAdd(frame, id))
        return notShown();

    const int now = ImGui::GetFrameCount();
    // Runs at most once per forgetAfterFrames, and before the state below is looked up, as erasing
    // could leave that reference dangling.
    if (now - c.lastSweep > forgetAfterFrames) {
        std::erase_if(c.states, [now](const auto& entry) { return now - entry.second.lastFrame > forgetAfterFrames; });
        c.lastSweep = now;
    }
    PlotState& state = c.states[id];
    state.lastFrame = now;
    c.open = true;
    c.openFrame = now;
    c.id = id;
    c.state = &state;
    c.window = window;
    c.frame = frame;
    // Fits when asked now, when asked while hidden, or when no fit has yet found data.
    c.fitThisFrame = fitAsked || std::exchange(state.fitPending, false) || !state.fitted;
    // Without input the hover is still tested, so the readout keeps working.
    if (flags & PlotFlags_NoInputs)
        c.hovered = ImGui::ItemHoverable(frame, id);
    else
        interact(c, state);
    // Copied because EndPlot draws the texts later, when the caller's strings may be gone. The
    // part of the title from "##" on serves the ID alone.
    c.title.assign(name, ImGui::FindRenderedTextEnd(name));
    c.xLabel.assign(xLabel ? xLabel : "");
    c.yLabel.assign(yLabel ? yLabel : "");
    c.items.clear();
    c.labels.clear();
    return true;
}

void PlotLine(const char* label, const float* xs, const float* ys, int count, int stride)
{
    addLine(label, xs, ys, count, stride);
}

void PlotLine(const char* label, const double* xs, const double* ys, int count, int stride)
{
    addLine(label, xs, ys, count, stride);
}

void PlotInfLines(const char* label, const float* xs, int count, int stride) { addInfLines(label, xs, count, stride); }

void PlotInfLines(const char* label, const double* xs, int count, int stride)
{
    addInfLines(label, xs, count, stride);
}

void PlotHeatmap(const char* label, const float* values, int rows, int cols, double scaleMin, double scaleMax,
                 PlotPoint boundsMin, PlotPoint boundsMax)
{
    Context& c = openPlot("PlotHeatmap");
    // Multiplied in 64 bits: 50000 x 50000 is 2.5 billion and wouldn't fit the int used for cells.
    if (rows > 0 && cols > 0 && static_cast<long long>(rows) * cols > INT_MAX)
        throw std::invalid_argument("PlotHeatmap: " + std::to_string(rows) + " x " + std::to_string(cols) + " cells are too many.");
    // A zero or negative dimension makes an empty heat map, which needs no data.
    const int cells = rows > 0 && cols > 0 ? rows * cols : 0;
    checkData("PlotHeatmap", values, cells);
    Item& item = addItem(c, Kind::Heatmap, label, false);
    item.xs = values;
    item.rows = cells > 0 ? rows : 0;
    item.count = cells;
    item.scaleMin = scaleMin;
    item.scaleMax = scaleMax;
    item.boundsMin = boundsMin;
    item.boundsMax = boundsMax;
}

// Fits if asked, then lays out from the outside in. The legend's height and the bottom rows fix
// the vertical extent, that fixes the y ticks, their widest label fixes the left edge, and the
// remaining width fixes the x ticks. Drawing follows from back to front.
void EndPlot()
{
    Context& c = openPlot("EndPlot");
    // Closed first, so an exception further down doesn't leave the plot open.
    c.open = false;
    PlotState& state = c.states[c.id];
    // Has to precede the layout, because the ticks and both axis maps are built from the limits.
    if (c.fitThisFrame)
        fitItems(c, state);
    const PlotLimits& limits = state.limits;

    const ImGuiStyle& style = ImGui::GetStyle();
    const float fontSize = ImGui::GetFontSize();
    const float pad = std::round(fontSize * 0.3f);
    const float tickGap = std::round(fontSize * 0.2f);
    const ImRect& frame = c.frame;

    // Rows from the top: title, data area, tick labels, x label; columns from the left: y label,
    // tick labels, data area.
    const float legendTop = frame.Min.y + pad + (c.title.empty() ? 0 : fontSize + pad);
    const LegendLayout legend = layoutLegend(c, frame.GetWidth() - 2 * pad, pad);
    const float top = legendTop + legend.height;
    const float bottom = frame.Max.y - pad - (c.xLabel.empty() ? 0 : fontSize + pad * 0.5f) - fontSize - tickGap;
    const Ticks yTicks = niceTicks(limits.y, std::max(1, static_cast<int>((bottom - top) / (fontSize * 1.5f))));
    const float left = frame.Min.x + pad + (c.yLabel.empty() ? 0 : fontSize + pad * 0.5f) + widestTickLabel(yTicks) + tickGap;
    const float right = frame.Max.x - pad - fontSize;
    // At least one pixel each way, so a tiny frame still gives the axis maps a width to divide by.
    const ImVec2 areaMin(left, top), areaMax(std::max(left + 1, right), std::max(top + 1, bottom));
    const ImVec2 areaSize = areaMax - areaMin;
    // As many x ticks as their labels leave room for.
    const Ticks xGuess = niceTicks(limits.x, std::max(1, static_cast<int>(areaSize.x / (fontSize * 4))));
    // Label width depends on the step, and the step on the tick count. A first guess supplies
    // typical labels, and their width then sets the real spacing.
    const float xSpacing = std::max(widestTickLabel(xGuess) + fontSize * 1.5f, fontSize * 2.5f);
    const Ticks xTicks = niceTicks(limits.x, std::max(1, static_cast<int>(areaSize.x / xSpacing)));
    const AxisMap mx{limits.x, areaMin.x, areaMax.x};
    // Runs from the bottom edge to the top, so larger values are higher on the screen.
    const AxisMap my{limits.y, areaMax.y, areaMin.y};

    ImDrawList& list = *c.window->DrawList;
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    const ImU32 grid = ImGui::GetColorU32(ImGuiCol_Text, 0.15f);
    ImGui::RenderFrame(frame.Min, frame.Max, ImGui::GetColorU32(ImGuiCol_FrameBg), true, style.FrameRounding);
    list.AddRectFilled(areaMin, areaMax, ImGui::GetColorU32(ImGuiCol_WindowBg));
    for (int i = 0; i < xTicks.count; ++i) {
        const double value = xTicks.at(i);
        // Rounded to whole pixels so the grid lines are evenly sharp.
        const float px = std::round(static_cast<float>(mx.toPixel(value)));
        list.AddLine(ImVec2(px, areaMin.y), ImVec2(px, areaMax.y), grid);
        const std::string label = tickLabel(value, xTicks.step);
        const float width = ImGui::CalcTextSize(label.c_str()).x;
        list.AddText(ImVec2(px - width / 2, areaMax.y + tickGap), text, label.c_str());
    }
    for (int i = 0; i < yTicks.count; ++i) {
        const double value = yTicks.at(i);
        const float py = std::round(static_cast<float>(my.toPixel(value)));
        list.AddLine(ImVec2(areaMin.x, py), ImVec2(areaMax.x, py), grid);
        const std::string label = tickLabel(value, yTicks.step);
        const float width = ImGui::CalcTextSize(label.c_str()).x;
        list.AddText(ImVec2(areaMin.x - tickGap - width, py - fontSize / 2), text, label.c_str());
    }
    if (!c.title.empty()) {
        const float width = ImGui::CalcTextSize(c.title.c_str()).x;
        list.AddText(ImVec2((areaMin.x + areaMax.x - width) / 2, frame.Min.y + pad), text, c.title.c_str());
    }
    if (!c.xLabel.empty()) {
        const float width = ImGui::CalcTextSize(c.xLabel.c_str()).x;
        list.AddText(ImVec2((areaMin.x + areaMax.x - width) / 2, frame.Max.y - pad - fontSize), text, c.xLabel.c_str());
    }
    if (!c.yLabel.empty()) {
        // The text is turned, so its width is its height on screen; half of it below the middle is
        // where reading starts.
        const float height = ImGui::CalcTextSize(c.yLabel.c_str()).x;
        addTextVertical(list, ImVec2(frame.Min.x + pad, (areaMin.y + areaMax.y + height) / 2), text, c.yLabel.c_str(),
                        c.yLabel.c_str() + c.yLabel.size());
    }

    // The items, clipped to the data area: fills first, then lines in the order given.
    list.PushClipRect(areaMin, areaMax, true);
    for (const Item& item : c.items)
        if (item.kind == Kind::Heatmap)
            drawHeatmap(list, item, mx, my, areaMin, areaMax);
    for (const Item& item : c.items) {
        if (item.kind == Kind::Line) {
            c.runs.clear();
            if (item.isDouble)
                runsOf(static_cast<const double*>(item.xs), static_cast<const double*>(item.ys), item.count, item.stride,
                       mx, my, areaMin, areaMax, c.runs);
            else
                runsOf(static_cast<const float*>(item.xs), static_cast<const float*>(item.ys), item.count, item.stride,
                       mx, my, areaMin, areaMax, c.runs);
            drawRuns(list, c.runs, item.colour);
        } else if (item.kind == Kind::InfLines) {
            item.isDouble ? drawInfLines<double>(list, item, mx, areaMin, areaMax)
                          : drawInfLines<float>(list, item, mx, areaMin, areaMax);
        }
    }
    list.PopClipRect();
    list.AddRect(areaMin, areaMax, ImGui::GetColorU32(ImGuiCol_Border));
    // Outside the data, so it hides none of it; cut at the plot's own edges.
    list.PushClipRect(frame.Min, frame.Max, true);
    drawLegend(list, c, legend, frame.Min.x + pad, frame.Max.x - pad, legendTop, pad);
    list.PopClipRect();
    // The next BeginPlot reads the pointer against this area, since its own layout isn't known
    // until its EndPlot.
    state.area = ImRect(areaMin, areaMax);

    PlotFrame& last = c.last;
    last.frameMin = frame.Min;
    last.frameMax = frame.Max;
    last.areaMin = areaMin;
    last.areaMax = areaMax;
    last.legendMin = ImVec2(frame.Min.x + pad, legendTop);
    last.legendMax = ImVec2(frame.Max.x - pad, legendTop + legend.height);
    last.limits = limits;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    last.hovered = c.hovered && ImRect(areaMin, areaMax).Contains(mouse);
    last.readout.clear();
    if (last.hovered) {
        // Updated only while hovered; otherwise it keeps an older value, so check `hovered` before
        // using it.
        last.mouse = {mx.toValue(mouse.x), my.toValue(mouse.y)};
        last.readout = readoutText(last.mouse, limits, areaSize);
        const ImVec2 size = ImGui::CalcTextSize(last.readout.c_str());
        // Set in the bottom right corner and drawn last, so it lies on top of the data.
        const ImVec2 at = areaMax - size - ImVec2(pad, pad);
        list.AddRectFilled(at - ImVec2(pad / 2, 0), at + size + ImVec2(pad / 2, 0), ImGui::GetColorU32(ImGuiCol_PopupBg, 0.9f));
        list.AddText(at, text, last.readout.c_str());
    }
}

// Refers to shared state that the next EndPlot overwrites; copy what has to last longer.
const PlotFrame& LastPlot() { return context().last; }

// Lists the visible labels in the order the items were added. During an open plot it gives those
// added so far.
std::vector<std::string> LastPlotLegend()
{
    const Context& c = context();
    std::vector<std::string> result;
    for (const Item& item : c.items)
        if (item.inLegend)
            result.emplace_back(labelOf(c, item));
    return result;
}

ImDrawList* GetPlotDrawList()
{
    const Context& c = context();
    // Null until a plot has been shown in this context.
    return c.window ? c.window->DrawList : nullptr;
}

// Draws with ImGui's own line widget and not with the code above. FLT_MAX for both scale ends
// makes ImGui take the range from the data.
void ReferencePlotLines(const char* label, const float* values, int count, const ImVec2& size, int stride)
{
    ImGui::PlotLines(label, values, count, 0, nullptr, FLT_MAX, FLT_MAX, size, stride);
}

} // namespace Kelvara::PlotWidget
