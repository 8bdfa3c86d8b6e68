// The plot widget drawing 1000 readings (read with a stride from their records, axes fitted every
// frame, as the low-light panel plots them) against the interface library's own PlotLines over the
// same readings at the same size, in frames without GL; and an untouched plot taking pan and zoom
// against the same plot without inputs. Only the drawing calls are timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LatencyReport.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/PlotWidget.h"
#include "QV_API_Gui/StandardWindow.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace Plot = Kelvara::PlotWidget;

class TimedWindow : public Kelvara::StandardWindow {
public:
    std::function<void()> content;
    std::vector<double>* times_us = nullptr;
    void Gui(const std::string& label) override
    {
        if (windowBegin(label)) {
            const auto start = Clock::now();
            content();
            times_us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        windowEnd();
    }
};

struct Reading {
    float lux;
    float seconds;
};

std::vector<Reading> readings()
{
    std::vector<Reading> result;
    for (int i = 0; i < 1000; ++i)
        result.push_back({static_cast<float>(20 + 5 * std::sin(i * 0.05) + 0.5 * std::sin(i * 1.7)), i / 60.0f});
    return result;
}

const ImVec2 plotSize(560, 300);

// Frames without GL in which `measured` and `baseline` each draw in a window of their own (so
// neither is left out as hidden), the pointer away from both; their drawing times side by side.
void compare(benchmark::State& state, const std::string& measuredName, std::function<void()> measured,
             const std::string& baselineName, std::function<void()> baseline, double targetRatio,
             const std::string& ratioName)
{
    Kelvara::GuiFrameHarness gui;
    gui.setFrameGap({});
    gui.pointer(-1000, -1000, false);
    std::vector<double> measured_us, baseline_us;
    auto add = [&](const std::string& name, std::vector<double>& times, std::function<void()> content) {
        auto window = std::make_shared<TimedWindow>();
        window->friendlyName = name;
        window->times_us = &times;
        window->content = std::move(content);
        gui.objects().InstantiateGui(window);
        gui.objects().windows.push_back(window);
        window->uniqueGUIId = gui.objects().nextGUIId++;
    };
    add(measuredName, measured_us, std::move(measured));
    add(baselineName, baseline_us, std::move(baseline));
    for (int i = 0; i < 20; ++i)
        gui.frame();
    measured_us.clear();
    baseline_us.clear();
    for (auto _ : state)
        gui.frame();
    if (measured_us.size() != baseline_us.size() || measured_us.empty()) {
        state.SkipWithError("a plot was not drawn in every frame");
        return;
    }
    qvbench::reportLatencyRatio(state, measuredName, measured_us, baselineName, baseline_us, targetRatio, ratioName);
}

void plotReadings(const std::vector<Reading>& shown, int flags)
{
    if (Plot::BeginPlot("Lux", "time (s)", "lux", plotSize, flags)) {
        Plot::PlotLine("Lux", &shown[0].seconds, &shown[0].lux, int(shown.size()), sizeof(Reading));
        Plot::EndPlot();
    }
}

void BM_PlotWidgetOverPlotLines(benchmark::State& state)
{
    const std::vector<Reading> shown = readings();
    compare(
        state, "plot_widget",
        [&] {
            Plot::SetNextAxesToFit();
            plotReadings(shown, Plot::PlotFlags_None);
        },
        "imgui_plotlines", [&] { Plot::ReferencePlotLines("Lux", &shown[0].lux, 1000, plotSize, sizeof(Reading)); }, 1.5,
        "ratio");
}

BENCHMARK(BM_PlotWidgetOverPlotLines)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// What pan and zoom add to a frame in which the plot is not touched: the plot as it is drawn
// (taking pan, zoom and double clicks) against the same plot without inputs.
void BM_UntouchedPlotWithInputsOverWithout(benchmark::State& state)
{
    const std::vector<Reading> shown = readings();
    compare(
        state, "with_inputs", [&] { plotReadings(shown, Plot::PlotFlags_None); }, "without_inputs",
        [&] { plotReadings(shown, Plot::PlotFlags_NoInputs); }, 0, "inputs_ratio");
}

BENCHMARK(BM_UntouchedPlotWithInputsOverWithout)->Iterations(3000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
