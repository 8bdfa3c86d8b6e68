// Adding and running a command through the bundle (a package made, added, run to its end and
// dropped), with the ownership bookkeeping against the same bundle built without it, both loaded
// in this process (target: at most 10 % more). Each command adds topics that the library serves
// on every later pass, so a command costs more the more came before: the two are measured in
// pairs taken in alternating order, and the ratio is the median of the pairs' ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "LatencyReport.h"
#include "QV_API_MATLABPackage/BundleCaller.h"

namespace {

using namespace qvtest;
constexpr int perSample = 5; // commands per sample

// One bundle's control system with a dummy controller and device, ready for commands.
struct Bench {
    Bundle b;
    md::Array system, controller, device;

    explicit Bench(const std::string& path) : b(path)
    {
        system = b.value("A/Kelvara::ControlSystem", {});
        controller = b.value("A/Kelvara::DummyController", {});
        device = b.value("A/Kelvara::DummyDeviceInfo", {});
        b.run("MF/Kelvara::DeviceController/addDeviceInfo@[Kelvara::DeviceInfo]Ptr#[void]", {controller, device});
        b.run("MF/Kelvara::ControlSystem/addDeviceController@[Kelvara::DeviceController]Ptr#[void]", {system, controller});
        b.run("MF/Kelvara::ControlSystem/initializeController@[Kelvara::DeviceController]Ptr#[void]", {system, controller});
        b.run("MF/Kelvara::ControlSystem/muteConsole#[void]", {system});
    }

    // Microseconds per command.
    double sample()
    {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < perSample; ++i) {
            md::Array package = b.value("A/Kelvara::TimeDelayDeviceCommand", {});
            b.run("DM/?set/Kelvara::TimeDelayDeviceCommand/time_s", {package, dbl(0)});
            md::Array status = b.value("MF/Kelvara::ControlSystem/addDeviceCommand@[Kelvara::DeviceInfo]Ptr,"
                                       "[Kelvara::DeviceCommandPackage]Ptr#[Kelvara::CommandStatus]Ptr",
                                       {system, device, package});
            benchmark::DoNotOptimize(b.value("MF/Kelvara::CommandStatus/runFull#[bool]", {status}));
            b.run("D/Kelvara::TimeDelayDeviceCommand", {package});
        }
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() / perSample;
    }
};

void BM_AddAndRunWithAndWithoutBookkeeping(benchmark::State& state)
{
    Bench with(bundlePath());
    Bench without(QV_TEST_BINARY_DIR "/matlab/BrantelControlInterface_WithoutBookkeeping.so");
    with.sample();
    without.sample();
    for (auto _ : state) {
        std::vector<double> kept, bare, ratios;
        for (int pair = 0; pair < 80; ++pair) {
            double k, b;
            if (pair % 2 == 0) {
                k = with.sample();
                b = without.sample();
            } else {
                b = without.sample();
                k = with.sample();
            }
            kept.push_back(k);
            bare.push_back(b);
            ratios.push_back(k / b);
        }
        qvbench::reportLatencyRatio(state, "with_bookkeeping", kept, "without", bare, 0);
        const double median = qvbench::percentile_us(ratios, 0.5);
        state.counters["pair_ratio_p50"] = median;
        std::printf("median ratio of %zu pairs: %.3f, target <= 1.10\n", ratios.size(), median);
    }
}
BENCHMARK(BM_AddAndRunWithAndWithoutBookkeeping)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
