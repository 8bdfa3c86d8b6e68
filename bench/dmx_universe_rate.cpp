// Universes per second that continuous RGB settings bring to the simulated DMX USB PRO: one
// fixture with nothing pacing it (what the driver, the turn-taking lock and the D2XX layer carry),
// then with the widget's DMX line modelled (a full universe holds the line about 22.7 ms, so about
// 44 universes per second is the wire's limit), for one fixture and for three taking turns. The
// ratio compares each rate with that wire limit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/dmx_controller/EntTecController.h"
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"
#include "support/SimulatedDmxWidget.h"

using namespace std::chrono_literals;
using namespace Kelvara;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto universeWireTime = 22700us;
constexpr double wireLimitPerSecond = 1.0 / 0.0227;

struct Rig {
    std::shared_ptr<qvtest::SimulatedDmxWidget> widget = std::make_shared<qvtest::SimulatedDmxWidget>();
    ControlSystem system;
    EntTecController controller;
    std::vector<std::unique_ptr<DMXDeviceInfo>> lights;
    std::vector<std::unique_ptr<DMXDeviceCommand_RGBColor8Bit>> colours;
    std::vector<CommandStatus*> runs;

    Rig(int fixtures, std::chrono::microseconds wireTime)
    {
        widget->setWireTime(wireTime);
        d2xx::setD2xxBackend(widget);
        for (int i = 0; i < fixtures; ++i) {
            lights.push_back(std::make_unique<DMXDeviceInfo>());
            lights.back()->DMXBaseAddress = 1 + 6 * i;
            lights.back()->setEnableCommandLogging(false);
            controller.addDeviceInfo(lights.back().get());
        }
        system.addDeviceController(&controller);
        system.initializeController(&controller);
        system.muteConsole();
        for (auto& light : lights) {
            colours.push_back(std::make_unique<DMXDeviceCommand_RGBColor8Bit>());
            colours.back()->continuous = true;
            colours.back()->red = 1.0f;
            runs.push_back(system.addDeviceCommand(light.get(), colours.back().get()));
            runs.back()->runASync();
        }
    }
    ~Rig()
    {
        for (CommandStatus* run : runs) {
            run->stop();
            run->waitFinished();
        }
        system.unInitialize();
        system.unMuteConsole();
        d2xx::setD2xxBackend(nullptr);
    }
};

// Each iteration waits for the next `batch` universes to reach the widget.
void measure(benchmark::State& state, int fixtures, std::chrono::microseconds wireTime, size_t batch)
{
    Rig rig(fixtures, wireTime);
    rig.widget->waitForUniverses(size_t(fixtures), 10s);
    const size_t first = rig.widget->universeCount();
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!rig.widget->waitForUniverses(rig.widget->universeCount() + batch, 10s))
            state.SkipWithError("universes stopped arriving");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = double(rig.widget->universeCount() - first) / seconds;
    state.counters["universes_per_s"] = rate;
    state.counters["per_fixture_per_s"] = rate / fixtures;
    state.counters["ratio_to_wire_limit"] = rate / wireLimitPerSecond;
}

void BM_OneFixtureNoPacing(benchmark::State& state) { measure(state, 1, 0us, 100); }
void BM_OneFixtureWireTime(benchmark::State& state) { measure(state, 1, universeWireTime, 1); }
void BM_ThreeFixturesWireTime(benchmark::State& state) { measure(state, 3, universeWireTime, 1); }

} // namespace

BENCHMARK(BM_OneFixtureNoPacing)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OneFixtureWireTime)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ThreeFixturesWireTime)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
