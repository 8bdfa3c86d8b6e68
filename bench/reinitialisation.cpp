// What initialising a controller again keeps: 10,000 init/disconnect cycles of a dummy controller
// and 1,000 failed inits of a light box on a port that does not exist, each reporting the growth of
// open descriptors and of resident memory over the run, and the time per attempt. Every attempt
// numbers the controller anew (a new logger name); nothing may grow with their count.
#include "QV_API/ControlSystem.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Hardware/dummy_controller/DummyController.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
#include "support/ResidentMemory.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>

namespace {

using namespace Kelvara;

int openDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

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
    Growth() : descriptors(openDescriptors()), resident_KiB(qvtest::residentKiB()) {}
    void halfway() { halfway_KiB = qvtest::residentKiB(); }
    void report(benchmark::State& state) const
    {
        state.counters["descriptors_growth"] = double(openDescriptors() - descriptors);
        state.counters["resident_growth_MiB"] = double(qvtest::residentKiB() - resident_KiB) / 1024.0;
        state.counters["second_half_growth_MiB"] = double(qvtest::residentKiB() - halfway_KiB) / 1024.0;
    }

private:
    int descriptors;
    long resident_KiB;
    long halfway_KiB = 0;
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

BENCHMARK(BM_InitDisconnectCycles)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FailedInits)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
