// What initialising a controller again keeps: 10,000 init/disconnect cycles of a dummy controller,
// 1,000 failed inits of a light box on a port that does not exist, and a long session of every
// family that opens a real port (or socket) against its simulator: 1,000 cycles of
// initializeController, disconnect(true) (fewer for a family whose init waits seconds for its
// port to fall silent), without and with one short command between; the simulators forget what
// they recorded after every cycle. Each reports the growth of open descriptors, threads, resident
// memory and the heap in use over the run, and the time per attempt (the whole program runs for
// about a quarter of an hour). Every attempt numbers the controller anew (a new logger name);
// nothing may grow with their count but what a command keeps by design (its status stays with
// its device).
#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Hardware/dummy_controller/DummyController.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
#include "TimeRatios.h"
#include "support/BoundedWait.h"
#include "support/ReconnectSessions.h"
#include "support/ResidentMemory.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <string>

namespace {

using namespace Kelvara;
using qvtest::liveThreads;
using qvtest::openDescriptors;

struct Silenced {
    Silenced() { GenericUtilities::ConsoleSilencer::Push(); }
    ~Silenced() { GenericUtilities::ConsoleSilencer::Pop(); }
};

ControlSystem& system()
{
    static ControlSystem* instance = new ControlSystem(); // lives to the end of the process
    return *instance;
}

// Growth over the timed attempts, after a first round has opened what stays for the run (and the
// first error has paid for its stack trace's symbols).
// The in-memory log buffer fills up to its bound during the run (a few records per attempt), so
// the growth over the second half of the attempts is reported too: what stays per attempt.
class Growth {
public:
    Growth() : descriptors(openDescriptors()), threads(liveThreads()), resident_KiB(qvtest::residentKiB()) {}
    void halfway()
    {
        halfway_KiB = qvtest::residentKiB();
        halfwayHeap_B = qvtest::heapInUseBytes();
    }
    void report(benchmark::State& state) const
    {
        // A thread told to end may take a moment to leave.
        qvtest::waitUntil([&] { return liveThreads() <= threads; }, std::chrono::seconds(2));
        state.counters["descriptors_growth"] = double(openDescriptors() - descriptors);
        state.counters["threads_growth"] = double(liveThreads() - threads);
        state.counters["resident_growth_MiB"] = double(qvtest::residentKiB() - resident_KiB) / 1024.0;
        state.counters["second_half_growth_MiB"] = double(qvtest::residentKiB() - halfway_KiB) / 1024.0;
        const double secondHalf = double(state.iterations() - state.iterations() / 2);
        state.counters["second_half_KiB_per_cycle"] = double(qvtest::residentKiB() - halfway_KiB) / secondHalf;
        // What stays allocated, free of the allocator's page keeping.
        state.counters["second_half_heap_B_per_cycle"] = double(qvtest::heapInUseBytes() - halfwayHeap_B) / secondHalf;
    }

private:
    int descriptors;
    int threads;
    long resident_KiB;
    long halfway_KiB = 0;
    long halfwayHeap_B = 0;
};

// Runs `once` for every iteration, noting the growth halfway.
template <typename Once> void measure(benchmark::State& state, Once once)
{
    for (int i = 0; i < 10; ++i)
        once();
    Growth growth;
    const auto half = state.max_iterations / 2;
    benchmark::IterationCount done = 0;
    for (auto _ : state) {
        once();
        if (++done == half)
            growth.halfway();
    }
    growth.report(state);
}

void BM_InitDisconnectCycles(benchmark::State& state)
{
    Silenced quiet;
    DummyController controller;
    DummyDeviceInfo device;
    controller.addDeviceInfo(&device);
    system().addDeviceController(&controller);
    system().muteConsole();
    auto once = [&] {
        system().initializeController(&controller);
        controller.disconnect(true);
    };
    measure(state, once);
    system().removeDeviceController(&controller);
}

void BM_FailedInits(benchmark::State& state)
{
    Silenced quiet;
    LedLightBoxController controller;
    controller.port = "/nonexistent/tty.usbserial-BENCH";
    LedLightBoxDevice_Standard_LED_Box_Single_Info device;
    controller.addDeviceInfo(&device);
    auto once = [&] {
        system().addDeviceController(&controller);
        system().muteConsole();
        try {
            system().initializeController(&controller);
        } catch (const std::runtime_error&) {
        }
    };
    measure(state, once);
}

// The in-memory log buffer filled to its bound first: what it holds then stays about the same.
void fillLogBuffer()
{
    auto log = createGetLogger("Bench");
    for (size_t i = 0; i < ControlSingleton::maxLogMessages; ++i)
        log->info("filler {}", i);
}

// A long session of one family; state.range(0) is 1 when each cycle sends the family's command.
void BM_ReconnectSession(benchmark::State& state, const qvtest::ReconnectFamily& family)
{
    Silenced quiet;
    system().muteConsole();
    fillLogBuffer();
    auto session = family.make(system());
    const bool withCommand = state.range(0) == 1;
    std::string why;
    auto once = [&] {
        if (!qvtest::reconnectCycles(system(), *session, 1, withCommand, why))
            state.SkipWithError(why.c_str());
        session->forgetRecords();
    };
    measure(state, once);
}

BENCHMARK(BM_InitDisconnectCycles)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FailedInits)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // 1,000 cycles of every family, or as many as its init's fixed waits allow in two minutes.
    constexpr int mostCycles = 1000;
    constexpr int budget_ms = 120000;
    for (const qvtest::ReconnectFamily& family : qvtest::reconnectFamilies())
        benchmark::RegisterBenchmark((std::string("BM_ReconnectSession/") + family.name).c_str(), BM_ReconnectSession,
                                     family)
            ->ArgName("command")
            ->Arg(0)
            ->Arg(1)
            ->Iterations(qvtest::cyclesWithin(family, budget_ms, mostCycles))
            ->Unit(benchmark::kMillisecond);
    qvbench::TimeRatios run(argc, argv);
    return 0;
}
