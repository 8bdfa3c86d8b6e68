// Universes per second that continuous RGB settings bring to the simulated DMX USB PRO: one
// fixture with nothing pacing it (what the driver, the turn-taking lock and the D2XX layer carry),
// then with the widget's DMX line modelled (a full universe holds the line about 22.7 ms, so about
// 44 universes per second is the wire's limit), for one fixture and for three taking turns. The
// ratio compares each rate with that wire limit.
//
// Then Kino Flo lights run as the Kino Flo panel runs them (each a continuous colour command on a
// fixture added to the connected interface, fed through its update package every 16 ms frame),
// 12 and 84 of them (84 fill a universe at six slots), on the wire-paced widget and on a
// simulated interface (the control window's simulated devices): the process's CPU time against
// the wall time (the goal for 84: at most 0.15 of a core, and no faster growth than the number of
// lights), with the universes per second reached.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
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
constexpr auto framePause = 16ms;

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Counts the colour writes, which a simulated controller makes without sending anything.
class CountingController : public EntTecController {
public:
    bool SetLighting(int deviceNumber, DeviceCommandPackage* package) override
    {
        ++writes;
        return EntTecController::SetLighting(deviceNumber, package);
    }
    std::atomic<uint64_t> writes{0};
};

// Plain RGB fixtures added before the interface is initialised, or (`asPanel`) Kino Flo lights
// added to the connected interface and fed every frame, as the panel does.
struct Rig {
    std::shared_ptr<qvtest::SimulatedDmxWidget> widget = std::make_shared<qvtest::SimulatedDmxWidget>();
    ControlSystem system;
    CountingController controller;
    std::vector<std::unique_ptr<DMXDeviceInfo>> lights;
    std::vector<std::unique_ptr<DMXDeviceCommand_RGBColor8Bit>> colours;
    std::vector<CommandStatus*> runs;
    std::thread frames;
    std::mutex frameMutex;
    std::condition_variable frameStop;
    bool stopping = false;

    Rig(int fixtures, std::chrono::microseconds wireTime, bool asPanel = false, bool simulated = false)
    {
        controller.setSimulated(simulated);
        widget->setWireTime(wireTime);
        d2xx::setD2xxBackend(widget);
        auto fixtureAt = [&](int i) {
            std::unique_ptr<DMXDeviceInfo> light;
            if (asPanel)
                light = std::make_unique<KinoFloDeviceInfo>();
            else
                light = std::make_unique<DMXDeviceInfo>();
            light->DMXBaseAddress = 1 + 6 * i;
            light->setEnableCommandLogging(false);
            return light;
        };
        if (!asPanel)
            for (int i = 0; i < fixtures; ++i) {
                lights.push_back(fixtureAt(i));
                controller.addDeviceInfo(lights.back().get());
            }
        system.addDeviceController(&controller);
        system.initializeController(&controller);
        system.muteConsole();
        for (int i = 0; i < fixtures; ++i) {
            if (asPanel) {
                lights.push_back(fixtureAt(i));
                lights.back()->numChannels = 5;
                system.addLateDevice(&controller, lights.back().get());
                colours.push_back(std::make_unique<KinoFloDeviceCommand_RGBColor8Bit>());
            } else {
                colours.push_back(std::make_unique<DMXDeviceCommand_RGBColor8Bit>());
            }
            colours.back()->continuous = true;
            colours.back()->red = 1.0f;
            runs.push_back(system.addDeviceCommand(lights[size_t(i)].get(), colours.back().get()));
            runs.back()->runASync();
        }
        if (asPanel)
            frames = std::thread([this] { feedEveryFrame(); });
    }
    ~Rig()
    {
        if (frames.joinable()) {
            {
                std::lock_guard lock(frameMutex);
                stopping = true;
            }
            frameStop.notify_all();
            frames.join();
        }
        for (CommandStatus* run : runs) {
            run->stop();
            run->waitFinished();
        }
        system.unInitialize();
        system.unMuteConsole();
        d2xx::setD2xxBackend(nullptr);
    }

    // The panel's frame: every light's values into its update package, marked ready.
    void feedEveryFrame()
    {
        std::unique_lock lock(frameMutex);
        float level = 0;
        while (!frameStop.wait_for(lock, framePause, [&] { return stopping; })) {
            level = level >= 1.0f ? 0.0f : level + 0.01f;
            for (auto& colour : colours) {
                auto* update = static_cast<KinoFloDeviceCommand_RGBColor8Bit*>(colour->prepareUpdatePackage());
                update->red = 1.0f;
                update->dimmer = level;
                colour->markUpdatePackageReady();
            }
        }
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
// Kino Flo lights as the panel runs them, on the wire-paced widget or (range 1) on a simulated
// interface; each iteration is one second of wall time.
void BM_KinoFloLightsAsThePanelRunsThem(benchmark::State& state)
{
    const int lights = int(state.range(0));
    const bool simulated = state.range(1) != 0;
    Rig rig(lights, universeWireTime, true, simulated);
    const auto ready = Clock::now() + 30s;
    while (rig.controller.writes < uint64_t(lights) && Clock::now() < ready)
        std::this_thread::sleep_for(10ms);
    if (rig.controller.writes < uint64_t(lights))
        state.SkipWithError("the lights did not all start");
    const uint64_t writes = rig.controller.writes;
    const size_t universes = rig.widget->universeCount();
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state)
        std::this_thread::sleep_for(1s);
    const double cpu = processCpuSeconds() - cpuStart;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double written = double(rig.controller.writes - writes);
    state.counters["cpu_share_of_a_core"] = cpu / seconds;
    state.counters["cpu_share_per_light"] = cpu / seconds / lights;
    state.counters["cpu_us_per_universe"] = written > 0 ? cpu / written * 1e6 : 0;
    // Each colour write makes one universe (a simulated interface sends none to the widget).
    state.counters["universes_per_s"] = written / seconds;
    state.counters["sent_to_widget_per_s"] = double(rig.widget->universeCount() - universes) / seconds;
    state.counters["ratio_to_wire_limit"] = written / seconds / wireLimitPerSecond;
}

} // namespace

BENCHMARK(BM_OneFixtureNoPacing)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OneFixtureWireTime)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ThreeFixturesWireTime)->UseRealTime()->MinTime(2.0);
// About 5 s of wall time each: 21 rounds of 12 lights, 3 of 84.
BENCHMARK(BM_KinoFloLightsAsThePanelRunsThem)
    ->ArgNames({"lights", "simulated"})
    ->ArgsProduct({{12, 84}, {0, 1}})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
