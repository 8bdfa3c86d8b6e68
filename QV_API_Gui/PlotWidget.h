// A small plot widget on the interface library's draw lists, for the device panels' charts: line
// series read with a stride straight from the caller's records, infinite vertical lines, heat maps,
// a legend, tick labels, a readout of the pointer's position, and axes fitted to the data on a
// plot's first frame, when asked, and on a double click. Used between BeginPlot and EndPlot, on the
// GUI thread:
//
//     if (PlotWidget::BeginPlot("Lux", "time (s)", "lux")) {
//         PlotWidget::PlotLine("Lux", &samples[0].seconds, &samples[0].lux, n, sizeof(sampleData));
//         PlotWidget::EndPlot();
//     }
//
// Items are drawn by EndPlot, once the axes are known: the data of every item must stay valid
// until EndPlot returns (labels are copied). Heat maps are drawn beneath lines.
#pragma once

#include "QV_API/Export.h"

#include <imgui/imgui.h>

#include <string>
#include <vector>

namespace QV_API_EXPORT Kelvara {
namespace PlotWidget {

struct PlotPoint {
    double x = 0;
    double y = 0;
};

struct PlotRange {
    double min = 0;
    double max = 1;
    double span() const { return max - min; }
};

struct PlotLimits {
    PlotRange x;
    PlotRange y;
};

enum PlotFlags {
    PlotFlags_None = 0,
    // The plot takes no pan, zoom or double click.
    PlotFlags_NoInputs = 1,
};

// Full width and the default height (300 pixels) unless a size is given; a negative width leaves
// that much room on the right. False when the plot is not visible: nothing else is called then.
// Dragging on the data pans it, the wheel over it zooms about the pointer (the window does not
// scroll), a double click fits the axes to the data.
bool BeginPlot(const char* title, const char* xLabel = nullptr, const char* yLabel = nullptr,
               const ImVec2& size = ImVec2(-1, 0), int flags = PlotFlags_None);
void EndPlot();
// The next plot begun fits its axes to its data.
void SetNextAxesToFit();

// A line through (xs[i], ys[i]); the i-th values lie i * stride bytes after the first ones. Points
// with a value that is not finite are left out and break the line.
void PlotLine(const char* label, const float* xs, const float* ys, int count, int stride = sizeof(float));
void PlotLine(const char* label, const double* xs, const double* ys, int count, int stride = sizeof(double));
// Vertical lines across the whole plot at xs, one legend entry for all of them.
void PlotInfLines(const char* label, const float* xs, int count, int stride = sizeof(float));
void PlotInfLines(const char* label, const double* xs, int count, int stride = sizeof(double));
// A heat map of rows x cols values (row-major, the first row on top) over the rectangle from
// boundsMin to boundsMax. Colours span scaleMin to scaleMax, or the values' own range when the two
// are equal. Cells whose value is not finite are left empty.
void PlotHeatmap(const char* label, const float* values, int rows, int cols, double scaleMin = 0, double scaleMax = 0,
                 PlotPoint boundsMin = {0, 0}, PlotPoint boundsMax = {1, 1});

// A label's text up to "##" is shown; a label that starts with "##" has no legend entry. Lines and
// vertical lines take the colours of the palette in the order they first appear in a plot, and each
// keeps its colour (by its whole label) whatever is drawn before it later. The legend lies above
// the data, outside it.

// What the last EndPlot drew, in screen pixels and plot coordinates.
struct PlotFrame {
    ImVec2 frameMin, frameMax; // the whole widget
    ImVec2 areaMin, areaMax;   // where the data is drawn
    ImVec2 legendMin, legendMax; // the legend's rows (empty without entries)
    PlotLimits limits;
    bool hovered = false; // the pointer is over the data area
    PlotPoint mouse;      // its position there
    std::string readout;  // the text shown for it
};
const PlotFrame& LastPlot();
// Legend entries of the last plot, in order.
std::vector<std::string> LastPlotLegend();
// The draw list the current (or last) plot draws into.
ImDrawList* GetPlotDrawList();
// The colour of the index-th line or vertical-line item of a plot.
ImU32 GetColormapColor(int index);
// The heat map colour at t in [0, 1] (clamped).
ImU32 SampleHeatmapColor(double t);

// The mapping behind the drawing, usable without an interface frame.

// Data to pixels along one axis: min maps to pixelMin, max to pixelMax (pixelMax < pixelMin on a
// y axis, where pixels grow downwards).
struct AxisMap {
    PlotRange range;
    double pixelMin = 0;
    double pixelMax = 1;
    double toPixel(double value) const { return pixelMin + (value - range.min) * (pixelMax - pixelMin) / range.span(); }
    double toValue(double pixel) const { return range.min + (pixel - pixelMin) * range.span() / (pixelMax - pixelMin); }
};

// Smallest and largest finite value seen.
struct Extent {
    double min = 0;
    double max = 0;
    bool empty = true;
    void add(double value);
};
// The range shown for data spanning `extent`: 5 % of room on both sides; a single value gets a
// range of its own around it. Answers `current` when the extent is empty.
PlotRange fitRange(const Extent& extent, const PlotRange& current);

// Ticks at steps of 1, 2 or 5 times a power of ten, no more than maxCount of them inside range.
struct Ticks {
    double first = 0;
    double step = 1;
    int count = 0;
    double at(int i) const;
};
Ticks niceTicks(const PlotRange& range, int maxCount);
// A tick's label with as many decimals as the step needs.
std::string tickLabel(double value, double step);
// The pointer's position as shown, with the decimals one pixel resolves.
std::string readoutText(const PlotPoint& point, const PlotLimits& limits, ImVec2 areaSize);

// Clips the segment a-b to the rectangle; false when nothing of it is inside.
bool clipSegment(double& ax, double& ay, double& bx, double& by, ImVec2 min, ImVec2 max);

// The visible pieces of a line in pixels: consecutive runs of points (each of two or more) that
// stay inside the rectangle. A point that is not finite ends a run; a segment leaving the
// rectangle ends at its edge.
struct PixelRuns {
    std::vector<ImVec2> points;
    std::vector<int> lengths;
    void clear()
    {
        points.clear();
        lengths.clear();
    }
};
void lineRuns(const float* xs, const float* ys, int count, int stride, const AxisMap& x, const AxisMap& y, ImVec2 min,
              ImVec2 max, PixelRuns& out);
void lineRuns(const double* xs, const double* ys, int count, int stride, const AxisMap& x, const AxisMap& y,
              ImVec2 min, ImVec2 max, PixelRuns& out);

// For benchmarks: the interface library's own PlotLines over the same values.
void ReferencePlotLines(const char* label, const float* values, int count, const ImVec2& size, int stride = sizeof(float));

} // namespace PlotWidget
} // namespace Kelvara
