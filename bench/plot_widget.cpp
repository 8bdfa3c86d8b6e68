// The plot widget drawing 1000 readings (read with a stride from their records, axes fitted every
// frame, as the low-light panel plots them) against the interface library's own PlotLines over the
// same readings at the same size, in frames without GL. Only the two drawing calls are timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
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

void BM_PlotWidgetOverPlotLines(benchmark::State& state)
{
    std::vector<Reading> readings;
    for (int i = 0; i < 1000; ++i)
        readings.push_back({static_cast<float>(20 + 5 * std::sin(i * 0.05) + 0.5 * std::sin(i * 1.7)), i / 60.0f});
    const ImVec2 size(560, 300);

    Kelvara::GuiFrameHarness gui;
    gui.setFrameGap({});
    std::vector<double> widget_us, reference_us;
    auto add = [&](const char* name, std::vector<double>& times, std::function<void()> content) {
        auto window = std::make_shared<TimedWindow>();
        window->friendlyName = name;
        window->times_us = &times;
        window->content = std::move(content);
        gui.objects().InstantiateGui(window);
        gui.objects().windows.push_back(window);
        window->uniqueGUIId = gui.objects().nextGUIId++;
    };
    // Each in a window of its own, so neither is left out as hidden.
    add("widget", widget_us, [&] {
        Plot::SetNextAxesToFit();
        if (Plot::BeginPlot("Lux", "time (s)", "lux", size)) {
            Plot::PlotLine("Lux", &readings[0].seconds, &readings[0].lux, 1000, sizeof(Reading));
            Plot::EndPlot();
        }
    });
    add("reference", reference_us, [&] { Plot::ReferencePlotLines("Lux", &readings[0].lux, 1000, size, sizeof(Reading)); });
    for (int i = 0; i < 20; ++i)
        gui.frame();
    widget_us.clear();
    reference_us.clear();
    for (auto _ : state)
        gui.frame();
    if (widget_us.size() != reference_us.size() || widget_us.empty()) {
        state.SkipWithError("a plot was not drawn in every frame");
        return;
    }
    qvbench::reportLatencyRatio(state, "plot_widget", widget_us, "imgui_plotlines", reference_us, 1.5);
}

BENCHMARK(BM_PlotWidgetOverPlotLines)->Iterations(3000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
