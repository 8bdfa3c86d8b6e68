// The plot widget: its mapping of data to pixels (fitting, ticks, clipping, gaps at values that are
// not finite) on its own, and the geometry it puts on a window's draw list in frames without GL.
// Also the clipboard the panels copy to, and its replacement in tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "QV_API_Gui/Clipboard.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/PanelSupport.h"
#include "QV_API_Gui/PlotWidget.h"
#include "QV_API_Gui/StandardWindow.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "support/Screenshot.h"
#include "support/XvfbServer.h"
#include "tests/QV_API_Gui/RecordingClipboard.h"

using namespace Kelvara;
namespace Plot = Kelvara::PlotWidget;

namespace {

// Not-a-number is unequal even to itself, so it appears in the tables as input and not among the
// expected values.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A pixel position that compares exactly, so whole lists of runs can be checked with one
// EXPECT_EQ. The mappings in the tables are chosen to give whole pixels.
struct P {
    float x, y;
    bool operator==(const P&) const = default;
};
// GoogleTest uses this to print the points when two lists of runs differ.
std::ostream& operator<<(std::ostream& out, const P& p) { return out << "(" << p.x << ", " << p.y << ")"; }

// Cuts the flat list of points into its runs by their lengths: lengths {2, 2} over four points
// give points 0 and 1, then points 2 and 3.
std::vector<std::vector<P>> runsOf(const Plot::PixelRuns& runs)
{
    std::vector<std::vector<P>> result;
    size_t at = 0;
    for (int length : runs.lengths) {
        auto& run = result.emplace_back();
        for (int i = 0; i < length; ++i, ++at)
            run.push_back({runs.points[at].x, runs.points[at].y});
    }
    // The lengths must add up to the number of points; a point left over would belong to no run.
    EXPECT_EQ(at, runs.points.size());
    return result;
}

} // namespace

// Area from (100, 50) to (300, 250); data 0..10 on both axes, y upwards.
TEST(PlotMapping, LineRunsMapClipAndBreak)
{
    // Twenty pixels a unit on both axes. The y axis is given its bottom pixel first, since pixels
    // count downwards: 0 maps to 250 and 10 to 50.
    const Plot::AxisMap x{{0, 10}, 100, 300};
    const Plot::AxisMap y{{0, 10}, 250, 50};
    const ImVec2 min(100, 50), max(300, 250);
    struct Case {
        const char* name;
        std::vector<double> xs, ys;
        std::vector<std::vector<P>> runs;
    };
    // Cuts are found on the segment itself. In the case that leaves at the top, the line from (0,
    // 5) to (5, 15) reaches 10 at x = 2.5, which is pixel (150, 50), and comes back in at x = 7.5,
    // pixel (250, 50). The part outside separates two runs. A point with no finite neighbour has
    // no segment, so it gives no run at all.
    const std::vector<Case> cases{
        {"inside", {0, 5, 10}, {0, 5, 10}, {{{100, 250}, {200, 150}, {300, 50}}}},
        {"empty", {}, {}, {}},
        {"one point", {5}, {5}, {}},
        {"not-a-number breaks the line", {1, 2, notANumber, 4, 5}, {1, 2, 3, 4, 5},
         {{{120, 230}, {140, 210}}, {{180, 170}, {200, 150}}}},
        {"infinity breaks it too", {1, 2, 3, 4}, {1, inf, 3, 4}, {{{160, 190}, {180, 170}}}},
        {"points left alone draw nothing", {1, 2, 3, 4, 5}, {1, notANumber, 3, notANumber, 5}, {}},
        {"leaves at the top and comes back", {0, 5, 10}, {5, 15, 5}, {{{100, 150}, {150, 50}}, {{250, 50}, {300, 150}}}},
        {"outside entirely", {0, 10}, {20, 20}, {}},
        {"crosses the whole area", {-10, 20}, {5, 5}, {{{100, 150}, {300, 150}}}},
        {"from outside into a corner", {-5, 0, 5}, {-5, 0, 5}, {{{100, 250}, {200, 150}}}},
        {"huge values are clipped, not overflowed", {5, 1e300}, {5, 1e300}, {{{200, 150}, {300, 50}}}},
    };
    for (const Case& c : cases) {
        Plot::PixelRuns runs;
        Plot::lineRuns(c.xs.data(), c.ys.data(), static_cast<int>(c.xs.size()), sizeof(double), x, y, min, max, runs);
        EXPECT_EQ(runsOf(runs), c.runs) << c.name;
    }
}

TEST(PlotMapping, LineRunsReadWithAStrideFromRecords)
{
    struct Reading {
        float lux;
        float seconds;
        int extra;
    };
    const std::vector<Reading> readings{{1, 0, -1}, {2, 5, -1}, {3, 10, -1}};
    const Plot::AxisMap x{{0, 10}, 0, 100};
    const Plot::AxisMap y{{0, 4}, 40, 0};
    Plot::PixelRuns runs;
    Plot::lineRuns(&readings[0].seconds, &readings[0].lux, 3, sizeof(Reading), x, y, ImVec2(0, 0), ImVec2(100, 40), runs);
    EXPECT_EQ(runsOf(runs), (std::vector<std::vector<P>>{{{0, 30}, {50, 20}, {100, 10}}}));
}

// The range {-3, 7} passed to fitRange is the one to keep when no finite value was added.
// Otherwise 5% of the span is added at both ends: 0..10 becomes -0.5..10.5. A single value has no
// span, so it gets a tenth of its size on both sides (-2 gives -2.2..-1.8), and zero gets 0.5.
TEST(PlotMapping, FittingLeavesRoomAndSkipsWhatIsNotFinite)
{
    struct Case {
        const char* name;
        std::vector<double> values;
        double min, max;
    };
    const std::vector<Case> cases{
        {"nothing keeps the range", {}, -3, 7},
        {"only not-a-number", {notANumber, inf, -inf}, -3, 7},
        {"five percent on both sides", {0, 10, notANumber}, -0.5, 10.5},
        {"negative", {-20, -10}, -20.5, -9.5},
        {"one value", {5}, 4.5, 5.5},
        {"one value at zero", {0, 0}, -0.5, 0.5},
        {"one negative value", {-2}, -2.2, -1.8},
    };
    for (const Case& c : cases) {
        Plot::Extent extent;
        for (double v : c.values)
            extent.add(v);
        const Plot::PlotRange range = Plot::fitRange(extent, {-3, 7});
        EXPECT_DOUBLE_EQ(range.min, c.min) << c.name;
        EXPECT_DOUBLE_EQ(range.max, c.max) << c.name;
    }
}

// The step is the smallest round one that stays within maxCount. For 0..10 a step of 2 needs six
// ticks, so with five allowed the step becomes 5. For 360..800 a step of 50 needs nine, so with
// eight allowed it becomes 100. A range with no width or no finite end has no ticks.
TEST(PlotMapping, TicksAndTheirLabels)
{
    struct Case {
        double min, max;
        int maxCount;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases{
        {0, 10, 5, {"0", "5", "10"}},
        {0, 10, 6, {"0", "2", "4", "6", "8", "10"}},
        {360, 800, 8, {"400", "500", "600", "700", "800"}},
        {360, 800, 9, {"400", "450", "500", "550", "600", "650", "700", "750", "800"}},
        {-0.5, 10.5, 5, {"0", "5", "10"}},
        {-0.3, 0.3, 7, {"-0.3", "-0.2", "-0.1", "0.0", "0.1", "0.2", "0.3"}},
        {0.001, 0.0012, 5, {"0.00100", "0.00105", "0.00110", "0.00115", "0.00120"}},
        {1, 1, 5, {}},
        {0, inf, 5, {}},
    };
    for (const Case& c : cases) {
        const Plot::Ticks ticks = Plot::niceTicks({c.min, c.max}, c.maxCount);
        std::vector<std::string> labels;
        // The step sets the number of decimals, so the labels of one axis agree: a step of 0.00005
        // gives five decimals for 0.001 as well, and zero among tenths reads "0.0" without a sign.
        for (int i = 0; i < ticks.count; ++i)
            labels.push_back(Plot::tickLabel(ticks.at(i), ticks.step));
        EXPECT_EQ(labels, c.labels) << c.min << ".." << c.max;
    }
}

// The decimals follow from the value of one pixel: 0.5 needs one decimal, 0.002 / 300 (about
// 0.0000067) needs six, and 10 or 1 a pixel needs none.
TEST(PlotMapping, ReadoutResolvesOnePixel)
{
    // 400 nm over 800 pixels: half a nanometre a pixel; 0.002 lux over 300 pixels.
    EXPECT_EQ(Plot::readoutText({542.25, 0.0012345}, {{380, 780}, {0, 0.002}}, ImVec2(800, 300)),
              "x = 542.2, y = 0.001234");
    EXPECT_EQ(Plot::readoutText({3, 40}, {{0, 1000}, {0, 100}}, ImVec2(100, 100)), "x = 3, y = 40");
}

namespace {

// A window whose content is drawn by the test.
class PlotWindow : public StandardWindow {
public:
    // Run inside the window in every frame until it is replaced, so whatever it captures by
    // reference must still exist at the next frame.
    std::function<void()> content;
    // windowEnd() is called even if windowBegin() returned false, as the two must stay paired. An
    // empty `content` is passed over, since calling it would throw; the fixture draws its first
    // frames that way.
    void Gui(const std::string& label) override
    {
        if (windowBegin(label) && content)
            content();
        windowEnd();
    }
};

struct Triangle {
    ImVec2 a, b, c;
};

// What one plot drew: the triangles of a colour in the commands clipped to its data area, in the
// order they were drawn.
struct Drawn {
    Plot::PlotFrame plot;
    std::vector<Triangle> triangles;
    // Each vertex once, though triangles share them.
    std::vector<ImVec2> vertices() const
    {
        // Two triangles that form a quad list six corners, of which two are repeated. Dropping the
        // repeats leaves four, so that centreNear() averages them with equal weight and is not
        // pulled towards the shared corners. Shared corners are copies of one vertex, so exact
        // comparison finds them.
        std::vector<ImVec2> result;
        for (const Triangle& t : triangles)
            for (const ImVec2& v : {t.a, t.b, t.c})
                if (std::none_of(result.begin(), result.end(), [&](const ImVec2& o) { return o.x == v.x && o.y == v.y; }))
                    result.push_back(v);
        return result;
    }
};

// Puts a PlotWindow into an interface without GL and looks at what a plot left on its draw list.
// frame() draws one plot and notes where its commands are, and drawn() then picks out the
// triangles of one colour. Tests that need several plots or a deliberate mistake set the window's
// content themselves and call gui.frame(); drawn() does not follow those frames.
class PlotFrames : public ::testing::Test {
protected:
    GuiFrameHarness gui;
    std::shared_ptr<PlotWindow> window = std::make_shared<PlotWindow>();
    // Set by frame() and owned by the interface, which fills it anew in the next frame. drawn()
    // has to be called before that.
    ImDrawList* list = nullptr;
    // Index of the command that was current when the items had been given and the plot was not yet
    // ended; drawn() starts looking there.
    int firstCommand = 0;
    // Names the plot that frame() draws. The plot keeps its axes under this name, so a new title
    // gives a plot that has not been fitted yet.
    std::string title = "Test plot";

    void SetUp() override
    {
        window->friendlyName = "Plot test";
        gui.objects().InstantiateGui(window);
        gui.objects().windows.push_back(window);
        window->uniqueGUIId = gui.objects().nextGUIId++;
        // Two frames without content, so that the first plot of a test meets a window that has
        // been shown before.
        gui.frame();
        gui.frame();
    }

    // One frame with the plot's items given by `items`; the commands it drew are kept.
    void frame(const std::function<void()>& items, bool fit = false, int flags = Plot::PlotFlags_None)
    {
        // `items` is copied because this function stays in the window after frame() has returned
        // and may be run again by a later gui.frame().
        window->content = [&, items, fit, flags] {
            // The request applies to the next plot begun, so it has to come before BeginPlot().
            if (fit)
                Plot::SetNextAxesToFit();
            ASSERT_TRUE(Plot::BeginPlot(title.c_str(), "x axis", "y axis", ImVec2(-1, 0), flags));
            items();
            list = Plot::GetPlotDrawList();
            // Taken before EndPlot(), so that commands added while the plot is being finished lie
            // after this index and are searched too.
            firstCommand = list->CmdBuffer.Size - 1;
            Plot::EndPlot();
        };
        gui.frame();
    }

    // The triangles of the last frame's items in `rgb` (alpha left aside): those of the first
    // commands clipped to the data area (the legend follows in commands of its own).
    Drawn drawn(ImU32 colour) const
    {
        Drawn result{Plot::LastPlot(), {}};
        const ImVec4 area(result.plot.areaMin.x, result.plot.areaMin.y, result.plot.areaMax.x, result.plot.areaMax.y);
        // Alpha is the top byte of the packed colour. Without it, vertices of one colour match
        // whatever their opacity.
        const ImU32 rgb = colour & 0x00FFFFFFu;
        bool inItems = false;
        for (int i = firstCommand; i < list->CmdBuffer.Size; ++i) {
            const ImDrawCmd& cmd = list->CmdBuffer[i];
            // The clip rectangle tells the plot's data from its frame, labels and legend. Commands
            // before the first match are passed over, and the first different one after it ends
            // the search, so a later command with the same rectangle is not taken in.
            if (cmd.ClipRect.x != area.x || cmd.ClipRect.y != area.y || cmd.ClipRect.z != area.z || cmd.ClipRect.w != area.w) {
                if (inItems)
                    break;
                continue;
            }
            inItems = true;
            for (unsigned k = 0; k + 2 < cmd.ElemCount; k += 3) {
                const ImDrawVert* v[3];
                bool match = true;
                for (int j = 0; j < 3; ++j) {
                    // An index counts from the command's own first vertex, so VtxOffset has to be
                    // added before the shared vertex buffer is read.
                    v[j] = &list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + k + j)])];
                    match = match && (v[j]->col & 0x00FFFFFFu) == rgb;
                }
                // Taken when all three corners have the colour; a triangle that blends into
                // another colour is left out.
                if (match)
                    result.triangles.push_back({v[0]->pos, v[1]->pos, v[2]->pos});
            }
        }
        return result;
    }

    // These rebuild the plot's mapping from its reported limits and area, so that a test can work
    // out where a value should appear.
    static Plot::AxisMap xMap(const Plot::PlotFrame& p) { return {p.limits.x, p.areaMin.x, p.areaMax.x}; }
    // Runs from the bottom edge to the top one, because larger values lie higher while pixels
    // count downwards.
    static Plot::AxisMap yMap(const Plot::PlotFrame& p) { return {p.limits.y, p.areaMax.y, p.areaMin.y}; }
};

// The centre of the line's vertices near a pixel: a line's outline lies evenly around its points.
std::optional<ImVec2> centreNear(const std::vector<ImVec2>& vertices, ImVec2 at, float radius)
{
    // The radius has to reach the outline's corners on both sides of the line but not those of the
    // next point, or the mean would be shifted.
    ImVec2 sum(0, 0);
    int n = 0;
    for (const ImVec2& v : vertices)
        if (std::hypot(v.x - at.x, v.y - at.y) <= radius) {
            sum.x += v.x;
            sum.y += v.y;
            ++n;
        }
    // No vertex near the pixel means that nothing was drawn there. The caller must test for this
    // before it uses the centre.
    if (n == 0)
        return std::nullopt;
    return ImVec2(sum.x / n, sum.y / n);
}

// The margin allows for the thickness of the line: its points are clipped to the area, but its
// outline reaches a little beyond them.
void expectInside(const std::vector<ImVec2>& vertices, const Plot::PlotFrame& plot, float margin, const char* name)
{
    for (const ImVec2& v : vertices) {
        EXPECT_GE(v.x, plot.areaMin.x - margin) << name;
        EXPECT_LE(v.x, plot.areaMax.x + margin) << name;
        EXPECT_GE(v.y, plot.areaMin.y - margin) << name;
        EXPECT_LE(v.y, plot.areaMax.y + margin) << name;
    }
}

} // namespace

TEST_F(PlotFrames, LinesLandOnTheirPixelsOnTheFirstFrame)
{
    // A segment needs two finite neighbours. With the middle one of five points missing, 0-1 and
    // 3-4 remain: two segments through four points. A single point gives neither.
    struct Case {
        const char* name;
        std::vector<float> xs, ys;
        int segments;      // drawn, two triangles each
        int drawnPoints;   // the points the line passes through
    };
    const float n = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases{
        {"five points", {0, 1, 2, 3, 4}, {0, 4, 1, 3, 2}, 4, 5},
        {"a gap at not-a-number", {0, 1, 2, 3, 4}, {0, 4, n, 3, 2}, 2, 4},
        {"one point", {2}, {3}, 0, 0},
        {"empty", {}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        // A plot seen for the first time fits its axes to the data.
        title = c.name;
        // Without a legend, whose swatch has the line's colour.
        frame([&] { Plot::PlotLine("##line", c.xs.data(), c.ys.data(), static_cast<int>(c.xs.size())); });
        const Drawn line = drawn(Plot::GetColormapColor(0));
        const Plot::PlotFrame& plot = line.plot;
        EXPECT_EQ(line.triangles.size(), static_cast<size_t>(2 * c.segments)) << c.name;
        // The expected limits are worked out from the points with both coordinates finite. The
        // empty case adds none and falls back to 0..1, the axes of a plot without data.
        Plot::Extent ex, ey;
        for (size_t i = 0; i < c.xs.size(); ++i)
            if (std::isfinite(c.xs[i]) && std::isfinite(c.ys[i])) {
                ex.add(c.xs[i]);
                ey.add(c.ys[i]);
            }
        const Plot::PlotRange x = Plot::fitRange(ex, {0, 1}), y = Plot::fitRange(ey, {0, 1});
        EXPECT_DOUBLE_EQ(plot.limits.x.min, x.min) << c.name;
        EXPECT_DOUBLE_EQ(plot.limits.x.max, x.max) << c.name;
        EXPECT_DOUBLE_EQ(plot.limits.y.min, y.min) << c.name;
        EXPECT_DOUBLE_EQ(plot.limits.y.max, y.max) << c.name;
        const auto vertices = line.vertices();
        int found = 0;
        // Cases without segments are left out, since a lone point has a place in the plot but no
        // vertices to be found there.
        for (size_t i = 0; i < c.xs.size() && c.segments > 0; ++i) {
            if (!std::isfinite(c.ys[i]))
                continue;
            const ImVec2 at(static_cast<float>(xMap(plot).toPixel(c.xs[i])), static_cast<float>(yMap(plot).toPixel(c.ys[i])));
            const auto centre = centreNear(vertices, at, 3);
            ASSERT_TRUE(centre) << c.name << " point " << i;
            EXPECT_NEAR(centre->x, at.x, 0.01) << c.name << " point " << i;
            EXPECT_NEAR(centre->y, at.y, 0.01) << c.name << " point " << i;
            // Counted so that skipped points show up: the number found must match the table as
            // well as the positions.
            ++found;
        }
        EXPECT_EQ(found, c.drawnPoints) << c.name;
        expectInside(vertices, plot, 2, c.name);
    }
}

TEST_F(PlotFrames, DataBeyondTheFittedAxesIsClippedAtTheAreaEdges)
{
    std::vector<float> xs{0, 10}, ys{0, 10};
    // The first frame fits the axes to 0..10, which gives -0.5..10.5 both ways.
    frame([&] { Plot::PlotLine("line", xs.data(), ys.data(), 2); });
    const Plot::PlotLimits fitted = Plot::LastPlot().limits;

    // Later data reaches far beyond the axes, which stay as they were.
    xs = {-100, 5, 100, 5, 5};
    ys = {5, 5, 5, -1e30f, 5};
    const std::vector<float> marks{-50, 5, 50};
    frame([&] {
        Plot::PlotLine("line", xs.data(), ys.data(), 5);
        Plot::PlotInfLines("marks", marks.data(), 3);
    });
    const Drawn line = drawn(Plot::GetColormapColor(0));
    const Plot::PlotFrame& plot = line.plot;
    EXPECT_EQ(plot.limits.x.min, fitted.x.min);
    EXPECT_EQ(plot.limits.y.max, fitted.y.max);
    // Pieces: (-100,5)-(5,5)-(100,5) cut at both sides; (100,5)-(5,-1e30) passes outside;
    // (5,-1e30)-(5,5) comes in at the bottom.
    Plot::PixelRuns runs;
    Plot::lineRuns(xs.data(), ys.data(), 5, sizeof(float), xMap(plot), yMap(plot), plot.areaMin, plot.areaMax, runs);
    // The first run is left edge, (5, 5), right edge; the second goes from the bottom edge up to
    // (5, 5). Three and two points make three segments, hence the six triangles expected next.
    ASSERT_EQ(runs.lengths, (std::vector<int>{3, 2}));
    EXPECT_EQ(line.triangles.size(), 2u * 3u);
    expectInside(line.vertices(), plot, 1.6f, "line");
    const auto leftEdge = centreNear(line.vertices(), ImVec2(plot.areaMin.x, static_cast<float>(yMap(plot).toPixel(5))), 3);
    ASSERT_TRUE(leftEdge);
    EXPECT_NEAR(leftEdge->x, plot.areaMin.x, 0.01);

    // Of the vertical lines only the one inside is drawn, from the area's top to its bottom.
    const Drawn mark = drawn(Plot::GetColormapColor(1));
    // The marks at -50 and 50 lie outside -0.5..10.5. The one at 5 is a single segment, so two
    // triangles.
    EXPECT_EQ(mark.triangles.size(), 2u);
    const auto top = centreNear(mark.vertices(), ImVec2(static_cast<float>(xMap(plot).toPixel(5)), plot.areaMin.y), 3);
    const auto bottom = centreNear(mark.vertices(), ImVec2(static_cast<float>(xMap(plot).toPixel(5)), plot.areaMax.y), 3);
    ASSERT_TRUE(top && bottom);
    EXPECT_NEAR(top->y, plot.areaMin.y, 0.01);
    EXPECT_NEAR(bottom->y, plot.areaMax.y, 0.01);
}

// The first frame fits 0..10 to an upper limit of 10.5. New data up to 100 leaves that alone until
// a fit is asked for, which gives 100 + 5% = 105.
TEST_F(PlotFrames, AxesFitAgainOnlyWhenAsked)
{
    std::vector<float> xs{0, 10}, ys{0, 1};
    auto line = [&] { Plot::PlotLine("line", xs.data(), ys.data(), 2); };
    frame(line);
    EXPECT_DOUBLE_EQ(Plot::LastPlot().limits.x.max, 10.5);
    xs = {0, 100};
    frame(line);
    EXPECT_DOUBLE_EQ(Plot::LastPlot().limits.x.max, 10.5);
    frame(line, true);
    EXPECT_DOUBLE_EQ(Plot::LastPlot().limits.x.max, 105);
    EXPECT_DOUBLE_EQ(Plot::LastPlot().limits.y.max, 1.05);
}

TEST_F(PlotFrames, SpectrumWithMarkersAndHeatMap)
{
    std::vector<float> wavelength, intensity;
    // One sample a nanometre from 380 to 780, with the peak of exactly 1 at i = 180, which is 560
    // nm.
    for (int i = 0; i < 401; ++i) {
        wavelength.push_back(380.0f + i);
        intensity.push_back(static_cast<float>(std::exp(-std::pow((i - 180) / 60.0, 2))));
    }
    const float centroid = 560, dominant = 575, centre = 580;
    frame([&] {
        Plot::PlotLine("Intensity", wavelength.data(), intensity.data(), 401);
        Plot::PlotInfLines("CentroidWave", &centroid, 1);
        Plot::PlotInfLines("DominantWave", &dominant, 1);
        Plot::PlotInfLines("CentreWave", &centre, 1);
        // The wavelengths serve as the heat values. They rise from cell to cell, so the first cell
        // has the lowest colour of the map and the last the highest, which is how the two are told
        // apart below. The name begins with ## and is therefore missing from the legend.
        Plot::PlotHeatmap("##T", wavelength.data(), 1, 401, 0, 0, {380, 0}, {780, 1});
    });
    const Plot::PlotFrame& plot = Plot::LastPlot();
    EXPECT_EQ(Plot::LastPlotLegend(), (std::vector<std::string>{"Intensity", "CentroidWave", "DominantWave", "CentreWave"}));
    // The legend lies above the data, inside the plot.
    EXPECT_GT(plot.legendMax.y, plot.legendMin.y);
    EXPECT_LE(plot.legendMax.y, plot.areaMin.y);
    EXPECT_GE(plot.legendMin.y, plot.frameMin.y);
    // The span of 400 gets 20 on both sides. On the y axis the heat map's bounds supply 0 and 1,
    // which gives -0.05 and 1.05.
    EXPECT_DOUBLE_EQ(plot.limits.x.min, 360);
    EXPECT_DOUBLE_EQ(plot.limits.x.max, 800);
    EXPECT_DOUBLE_EQ(plot.limits.y.min, -0.05);
    EXPECT_DOUBLE_EQ(plot.limits.y.max, 1.05);

    // One cell a wavelength, from the first colour of the map to its last, beneath the line.
    const Drawn first = drawn(Plot::SampleHeatmapColor(0));
    const Drawn last = drawn(Plot::SampleHeatmapColor(1));
    ASSERT_EQ(first.triangles.size(), 2u);
    ASSERT_EQ(last.triangles.size(), 2u);
    // The area is 440 wide in data units, and 401 cells share 400 of them, so a cell is slightly
    // narrower than one nanometre.
    const float cellWidth = (plot.areaMax.x - plot.areaMin.x) / 440.0f * (400.0f / 401.0f);
    const float x380 = static_cast<float>(xMap(plot).toPixel(380)), x780 = static_cast<float>(xMap(plot).toPixel(780));
    const float y0 = static_cast<float>(yMap(plot).toPixel(0)), y1 = static_cast<float>(yMap(plot).toPixel(1));
    for (const ImVec2& v : first.vertices()) {
        EXPECT_TRUE(std::abs(v.x - x380) < 0.01 || std::abs(v.x - (x380 + cellWidth)) < 0.01) << v.x;
        EXPECT_TRUE(std::abs(v.y - y0) < 0.01 || std::abs(v.y - y1) < 0.01) << v.y;
    }
    for (const ImVec2& v : last.vertices())
        EXPECT_TRUE(std::abs(v.x - x780) < 0.01 || std::abs(v.x - (x780 - cellWidth)) < 0.01) << v.x;
    EXPECT_EQ(drawn(Plot::GetColormapColor(0)).triangles.size(), 2u * 400u);

    // The heat map lies beneath: its cells come before the line's segments in the draw list.
    int heatAt = -1, lineAt = -1;
    // Vertices stand in the buffer in the order they were drawn, so the first one of either colour
    // shows which item lies beneath.
    for (int i = 0; i < list->VtxBuffer.Size; ++i) {
        const ImU32 rgb = list->VtxBuffer[i].col & 0x00FFFFFFu;
        if (heatAt < 0 && rgb == (Plot::SampleHeatmapColor(0) & 0x00FFFFFFu))
            heatAt = i;
        if (lineAt < 0 && rgb == (Plot::GetColormapColor(0) & 0x00FFFFFFu))
            lineAt = i;
    }
    EXPECT_LT(heatAt, lineAt);
}

// As the plotting library it stands in for: a drag on the data pans it, the wheel zooms about the
// pointer, a double click fits again; a plot that takes no inputs stays where it is.
TEST_F(PlotFrames, DragPansTheWheelZoomsAndADoubleClickFits)
{
    const std::vector<float> xs{0, 10}, ys{0, 100};
    // Captured by reference in `line`, so changing it later applies to the frames that follow.
    int flags = Plot::PlotFlags_None;
    auto line = [&] { frame([&] { Plot::PlotLine("line", xs.data(), ys.data(), 2); }, false, flags); };
    line();
    line();
    const Plot::PlotFrame fitted = Plot::LastPlot();
    const ImVec2 size(fitted.areaMax.x - fitted.areaMin.x, fitted.areaMax.y - fitted.areaMin.y);
    // Whole pixels, as the interface takes the pointer. A third of the way across is off centre,
    // so a zoom about the middle of the plot would not pass for a zoom about the pointer.
    const ImVec2 at(std::floor(fitted.areaMin.x + size.x / 3), std::floor(fitted.areaMin.y + size.y / 2));
    // Hover, press, move and release take a frame apiece, so that the interface sees them as
    // separate changes.
    auto drag = [&](ImVec2 by) {
        gui.pointer(at.x, at.y, false);
        line();
        gui.pointer(at.x, at.y, true);
        line();
        gui.pointer(at.x + by.x, at.y + by.y, true);
        line();
        gui.pointer(at.x + by.x, at.y + by.y, false);
        line();
    };
    drag(ImVec2(40, 20));
    Plot::PlotLimits limits = Plot::LastPlot().limits;
    // The data follow the pointer: 40 pixels to the right lower both x limits by 40 pixels' worth
    // of the span. Moving 20 down raises the y limits, since pixels count downwards.
    EXPECT_NEAR(limits.x.min, fitted.limits.x.min - 40 * fitted.limits.x.span() / size.x, 1e-9);
    EXPECT_NEAR(limits.x.max, fitted.limits.x.max - 40 * fitted.limits.x.span() / size.x, 1e-9);
    EXPECT_NEAR(limits.y.min, fitted.limits.y.min + 20 * fitted.limits.y.span() / size.y, 1e-9);

    // The value under the pointer stays put while the span shrinks by a tenth a step.
    const Plot::PlotPoint under = Plot::LastPlot().mouse;
    // Two steps leave 0.9 * 0.9 = 0.81 of the span, and two steps back restore it.
    gui.wheel(2);
    line();
    EXPECT_NEAR(Plot::LastPlot().limits.x.span(), limits.x.span() * 0.81, 1e-9);
    EXPECT_NEAR(Plot::LastPlot().limits.y.span(), limits.y.span() * 0.81, 1e-9);
    EXPECT_NEAR(Plot::LastPlot().mouse.x, under.x, 1e-9);
    EXPECT_NEAR(Plot::LastPlot().mouse.y, under.y, 1e-9);
    gui.wheel(-2);
    line();
    EXPECT_NEAR(Plot::LastPlot().limits.x.span(), limits.x.span(), 1e-9);

    // A double click brings the data back in view.
    for (bool down : {true, false, true, false}) {
        gui.pointer(at.x, at.y, down);
        line();
    }
    EXPECT_DOUBLE_EQ(Plot::LastPlot().limits.x.min, fitted.limits.x.min);
    EXPECT_DOUBLE_EQ(Plot::LastPlot().limits.y.max, fitted.limits.y.max);

    // The same drag and wheel as before, now with inputs turned off; the limits must still be
    // those of the double click's fit.
    flags = Plot::PlotFlags_NoInputs;
    drag(ImVec2(40, 20));
    gui.wheel(2);
    line();
    EXPECT_DOUBLE_EQ(Plot::LastPlot().limits.x.min, fitted.limits.x.min);
    EXPECT_DOUBLE_EQ(Plot::LastPlot().limits.x.max, fitted.limits.x.max);
}

// The wheel over a plot in a window taller than the screen zooms the plot, not the window.
TEST_F(PlotFrames, TheWheelOverAPlotDoesNotScrollItsWindow)
{
    const std::vector<float> xs{0, 10}, ys{0, 100};
    window->content = [&] {
        if (Plot::BeginPlot("wheel", "x", "y")) {
            Plot::PlotLine("line", xs.data(), ys.data(), 2);
            Plot::EndPlot();
        }
        // Two thousand pixels high, so that the window has something to scroll. The scrollbar is
        // asserted below, because without it the test would pass whatever the wheel did.
        if (Plot::BeginPlot("tall", nullptr, nullptr, ImVec2(-1, 2000)))
            Plot::EndPlot();
    };
    for (int i = 0; i < 4; ++i)
        gui.frame();
    const std::string label = ControlInterfaceObjects::windowLabel(*window);
    ASSERT_TRUE(gui.windowState(label));
    ASSERT_TRUE(gui.windowState(label)->scrollbarY);
    // The first plot drawn is the one of interest; LastPlot() is the tall one.
    const auto rect = gui.windowState(label)->rect;
    // Halfway across and 200 pixels below the window's top, to be over the first plot.
    const ImVec2 at(std::floor((rect.minX + rect.maxX) / 2), std::floor(rect.minY + 200));
    gui.pointer(at.x, at.y, false);
    gui.frame();
    for (int i = 0; i < 3; ++i) {
        // Downwards, since a window that is already at its top could not scroll the other way and
        // the check would prove nothing.
        gui.wheel(-1);
        gui.frame();
    }
    EXPECT_EQ(gui.windowState(label)->scrollY, 0);
}

// A fit asked for while the plot is scrolled out of view (a new sample) is done once it is back.
TEST_F(PlotFrames, AFitAskedForOutOfViewIsDoneWhenThePlotComesBack)
{
    std::vector<float> xs{0, 10}, ys{0, 1};
    bool fit = false;
    window->content = [&] {
        // Sixty lines of text push the plot out of view at the bottom.
        for (int i = 0; i < 60; ++i)
            PanelSupport::textLine("line " + std::to_string(i));
        // Asks in one frame and clears the flag. If the request were repeated, the frames after
        // scrolling back would fit the plot even if the first request had been lost.
        if (std::exchange(fit, false))
            Plot::SetNextAxesToFit();
        if (Plot::BeginPlot("below")) {
            Plot::PlotLine("line", xs.data(), ys.data(), 2);
            Plot::EndPlot();
        }
    };
    const std::string label = ControlInterfaceObjects::windowLabel(*window);
    // The pointer is put near the window's top, away from the plot, because a wheel over the plot
    // would zoom it instead of scrolling the window.
    auto scroll = [&](float steps) {
        const auto rect = gui.windowRect(label);
        gui.pointer((rect->minX + rect->maxX) / 2, rect->minY + 80, false);
        gui.frame();
        for (int i = 0; i < 5; ++i) {
            gui.wheel(steps);
            gui.frame();
        }
        gui.frame();
    };
    for (int i = 0; i < 4; ++i)
        gui.frame();
    ASSERT_TRUE(gui.windowState(label)->scrollbarY);
    scroll(-20);
    ASSERT_GT(gui.windowState(label)->scrollY, 0);
    // The plot was first seen just now and fitted itself to 0..1.
    EXPECT_DOUBLE_EQ(Plot::LastPlot().limits.y.max, 1.05);
    scroll(20);
    ASSERT_EQ(gui.windowState(label)->scrollY, 0);
    ys = {0, 10};
    fit = true;
    gui.frame();
    // A second frame out of view without a new request, so the first one has to outlast it.
    gui.frame();
    scroll(-20);
    // 10 + 5% shows the fit to the new data; axes that had merely been kept would still end at
    // 1.05.
    EXPECT_DOUBLE_EQ(Plot::LastPlot().limits.y.max, 10.5);
}

// A series keeps the colour it was first drawn in when the series drawn before it go, and a new
// one takes a colour of its own.
TEST_F(PlotFrames, ASeriesKeepsItsColourWhateverIsDrawnBeforeIt)
{
    const std::vector<float> xs{0, 10}, ys{0, 1};
    const float mark = 5;
    frame([&] {
        Plot::PlotLine("first", xs.data(), ys.data(), 2);
        Plot::PlotInfLines("mark", &mark, 1);
    });
    EXPECT_EQ(drawn(Plot::GetColormapColor(1)).triangles.size(), 2u);
    // Drawn alone, the mark comes first in the frame but stays in colour 1, and nothing is drawn
    // in colour 0.
    frame([&] { Plot::PlotInfLines("mark", &mark, 1); });
    EXPECT_EQ(drawn(Plot::GetColormapColor(1)).triangles.size(), 2u);
    EXPECT_TRUE(drawn(Plot::GetColormapColor(0)).triangles.empty());
    // The new series gets colour 2 although colour 0 is not in use in this frame: colours go by
    // name in order of first appearance, not by position.
    frame([&] {
        Plot::PlotLine("second", xs.data(), ys.data(), 2);
        Plot::PlotInfLines("mark", &mark, 1);
    });
    EXPECT_EQ(drawn(Plot::GetColormapColor(1)).triangles.size(), 2u);
    EXPECT_EQ(drawn(Plot::GetColormapColor(2)).triangles.size(), 2u);
}

TEST_F(PlotFrames, PointerOverTheAreaIsReadOut)
{
    const std::vector<float> xs{0, 10}, ys{0, 100};
    frame([&] { Plot::PlotLine("line", xs.data(), ys.data(), 2); });
    EXPECT_FALSE(Plot::LastPlot().hovered);
    // A copy, because LastPlot() describes the newest plot and the next frame changes it.
    const Plot::PlotFrame before = Plot::LastPlot();
    // The interface takes the pointer at whole pixels.
    const ImVec2 at(std::floor((before.areaMin.x + before.areaMax.x) / 2), std::floor((before.areaMin.y + before.areaMax.y) / 2));
    gui.pointer(at.x, at.y, false);
    frame([&] { Plot::PlotLine("line", xs.data(), ys.data(), 2); });
    const Plot::PlotFrame& plot = Plot::LastPlot();
    ASSERT_TRUE(plot.hovered);
    EXPECT_DOUBLE_EQ(plot.mouse.x, xMap(plot).toValue(at.x));
    EXPECT_DOUBLE_EQ(plot.mouse.y, yMap(plot).toValue(at.y));
    // The middle of -0.5..10.5 is 5 and that of -5..105 is 50. The tolerance covers the rounding
    // to a whole pixel.
    EXPECT_NEAR(plot.mouse.x, 5, 0.05);
    EXPECT_NEAR(plot.mouse.y, 50, 0.5);
    EXPECT_EQ(plot.readout, Plot::readoutText(plot.mouse, plot.limits, ImVec2(plot.areaMax.x - plot.areaMin.x, plot.areaMax.y - plot.areaMin.y)));

    // Over the tick labels, outside the area: no readout.
    gui.pointer(before.frameMin.x + 2, at.y, false);
    frame([&] { Plot::PlotLine("line", xs.data(), ys.data(), 2); });
    EXPECT_FALSE(Plot::LastPlot().hovered);
    EXPECT_EQ(Plot::LastPlot().readout, "");
}

TEST_F(PlotFrames, MisuseIsAnErrorAndTheNextFrameDrawsAgain)
{
    const std::vector<float> xs{0, 1};
    // An item outside a plot and a plot begun inside another are errors of order, hence
    // logic_error. A null array with a count of 3 is a wrong argument, hence invalid_argument.
    window->content = [&] { Plot::PlotLine("line", xs.data(), xs.data(), 2); };
    EXPECT_THROW(gui.frame(), std::logic_error);
    window->content = [&] {
        if (Plot::BeginPlot("outer"))
            Plot::BeginPlot("inner");
    };
    EXPECT_THROW(gui.frame(), std::logic_error);
    window->content = [&] {
        if (Plot::BeginPlot("outer"))
            Plot::PlotLine("line", static_cast<const float*>(nullptr), nullptr, 3);
    };
    EXPECT_THROW(gui.frame(), std::invalid_argument);
    // The plot left open by the error is not in the way.
    frame([&] { Plot::PlotLine("line", xs.data(), xs.data(), 2); });
    // One segment, two triangles: the plots and the window left open by the exceptions have not
    // kept the next frame from drawing normally.
    EXPECT_EQ(drawn(Plot::GetColormapColor(0)).triangles.size(), 2u);
}

TEST_F(PlotFrames, PlotSmallerThanItsLabelsStillDraws)
{
    const std::vector<float> xs{0, 1, 2}, ys{2, 0, 1};
    const float mark = 1;
    window->content = [&] {
        // Twelve by ten pixels cannot hold the labels. The data area must still be at least one
        // pixel each way, so that the axes have some length to map to.
        if (Plot::BeginPlot("tiny", "x axis", "y axis", ImVec2(12, 10))) {
            Plot::PlotLine("line", xs.data(), ys.data(), 3);
            Plot::PlotInfLines("mark", &mark, 1);
            Plot::PlotHeatmap("heat", ys.data(), 1, 3);
            Plot::EndPlot();
        }
    };
    gui.frame();
    const Plot::PlotFrame& plot = Plot::LastPlot();
    EXPECT_GE(plot.areaMax.x - plot.areaMin.x, 1);
    EXPECT_GE(plot.areaMax.y - plot.areaMin.y, 1);
    EXPECT_EQ(Plot::LastPlotLegend(), (std::vector<std::string>{"line", "mark", "heat"}));
}

TEST(Clipboard, ReplacedInTestsAndThroughTheInterfaceOtherwise)
{
    // Without an interface context there is no clipboard to reach.
    EXPECT_THROW(copyToClipboard("x"), std::runtime_error);
    // Creating the harness brings the interface context that the call above lacked.
    GuiFrameHarness gui;
    copyToClipboard("index,wavelength(nm),Intensity\r\n0,380,0.5\r\n");
    EXPECT_EQ(clipboardText(), "index,wavelength(nm),Intensity\r\n0,380,0.5\r\n");
    {
        // The replacement lasts for this block. Its end brings the interface's clipboard back with
        // the text copied before, which the last check relies on.
        qvtest::RecordingClipboard recorded;
        copyToClipboard("12.500000,0.250000\r\n");
        copyToClipboard("second");
        EXPECT_EQ(recorded.texts(), (std::vector<std::string>{"12.500000,0.250000\r\n", "second"}));
        EXPECT_EQ(clipboardText(), "second");
    }
    // The interface's clipboard was not touched meanwhile.
    EXPECT_EQ(clipboardText(), "index,wavelength(nm),Intensity\r\n0,380,0.5\r\n");
}

// The control window for real under Xvfb: a spectrum as the spectral panel plots it, with the
// pointer over it, written to <build>/screenshots/plot_widget.png; and GLFW's clipboard.
TEST(PlotInWindow, SpectrumScreenshotAndTheSystemClipboard)
{
    using Access = controlGuiInterfaceAccess;
    // Declared before the interface, so that the display exists when the window opens and is taken
    // down after the window has gone.
    qvtest::XvfbServer xvfb;
    controlGuiInterface gui;
    gui.noUserLoadMode = true;
    gui.open(0, nullptr);
    Access::resize(gui, 1000, 700);
    auto window = std::make_shared<PlotWindow>();
    window->friendlyName = "Relative Intensity Spectrum";
    auto objects = Access::objects(gui);
    objects->InstantiateGui(window);
    objects->windows.push_back(window);
    window->uniqueGUIId = objects->nextGUIId++;

    std::vector<float> wavelength, intensity;
    // A large peak at i = 190 (570 nm) and a smaller one at i = 70 (450 nm).
    for (int i = 0; i < 401; ++i) {
        wavelength.push_back(380.0f + i);
        intensity.push_back(static_cast<float>(0.8 * std::exp(-std::pow((i - 190) / 45.0, 2)) +
                                               0.2 * std::exp(-std::pow((i - 70) / 20.0, 2))));
    }
    const float centroid = 548, dominant = 571, centre = 565;
    bool copied = false;
    window->content = [&] {
        if (Plot::BeginPlot("Relative Intensity Spectrum", "wavelength (nm)", "Intensity")) {
            Plot::PlotLine("Intensity", wavelength.data(), intensity.data(), 401);
            Plot::PlotInfLines("CentroidWave", &centroid, 1);
            Plot::PlotInfLines("DominantWave", &dominant, 1);
            Plot::PlotInfLines("CentreWave", &centre, 1);
            Plot::PlotHeatmap("##T", wavelength.data(), 1, 401, 0, 0, {380, 0}, {780, 0.1});
            Plot::EndPlot();
        }
        // Copied once and from within a frame; later frames leave the clipboard alone, so the text
        // read back has lasted through them.
        if (!copied) {
            copyToClipboard("index,wavelength(nm),Intensity\r\n0,380,0.5\r\n");
            copied = true;
        }
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(gui.update());
    EXPECT_EQ(clipboardText(), "index,wavelength(nm),Intensity\r\n0,380,0.5\r\n");

    ImageData image;
    // The new size may take some frames to arrive, so frames are captured until one is 1000 wide.
    // After 20 tries the assertion below ends the test instead of waiting on.
    for (int i = 0; i < 20 && image.width != 1000; ++i) {
        Access::captureNextFrame(gui);
        ASSERT_TRUE(gui.update());
        image = Access::capturedFrame(gui);
    }
    ASSERT_EQ(image.width, 1000);
    // Once the window has settled in the resized work area, the pointer over the plot.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(gui.update());
    // A copy, as the updates below draw the plot again.
    const Plot::PlotFrame plot = Plot::LastPlot();
    Access::pointer(gui, (plot.areaMin.x * 2 + plot.areaMax.x) / 3, (plot.areaMin.y + plot.areaMax.y) / 2, false);
    // One frame to take in the pointer's new place, and the next one is captured with the readout
    // in it.
    ASSERT_TRUE(gui.update());
    Access::captureNextFrame(gui);
    ASSERT_TRUE(gui.update());
    image = Access::capturedFrame(gui);
    EXPECT_FALSE(qvtest::writeScreenshot(image, "plot_widget").empty());
    EXPECT_TRUE(Plot::LastPlot().hovered);
    // The line's colour is on screen inside the data area (blended a little where it is smoothed).
    const Plot::PlotFrame& shown = Plot::LastPlot();
    const ImU32 colour = Plot::GetColormapColor(0);
    int linePixels = 0;
    for (int y = static_cast<int>(shown.areaMin.y); y < static_cast<int>(shown.areaMax.y); ++y)
        for (int x = static_cast<int>(shown.areaMin.x); x < static_cast<int>(shown.areaMax.x); ++x) {
            const uint32_t pixel = qvtest::pixelAt(image, x, y);
            bool near = true;
            // The two colours are packed in opposite orders: red is in bits 16 to 23 of the
            // screenshot's pixel and in the lowest byte of the interface's colour. Channel 0
            // therefore shifts by 16 and by 0, and channel 2 by 0 and by 16.
            for (int channel = 0; channel < 3; ++channel)
                near = near && std::abs(static_cast<int>(pixel >> (16 - 8 * channel) & 0xFF) -
                                        static_cast<int>(colour >> (8 * channel) & 0xFF)) <= 40;
            linePixels += near;
        }
    // Fifty matching pixels are asked for, so that a few stray ones of a similar colour do not
    // count as a line.
    const bool lineSeen = linePixels >= 50;
    EXPECT_TRUE(lineSeen) << linePixels;
    // The request is acted on in the update that follows, so the window gets one more.
    Access::requestClose(gui);
    gui.update();
}
