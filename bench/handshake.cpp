// The command handshake's own cost. A stepped pass round trip (update(true), then waitUpdateReady)
// on a looping command whose driver does nothing, next to two bare hand-offs between two threads
// measured in the same run: a condition-variable ping-pong (target: p50 and p99 ratios at most 2)
// and the fastest hand-off there is, an atomic flag both threads spin on (the floor: what the
// handshake's sleeping waits cost beyond it). Free-running passes
// per second of a movement command with its MovementStateInfo mirrored to an idle topic manager and
// published for readers at every pass (target: at least 300,000), alone and with a reader thread
// taking a stateSnapshot() every 100 us all the while (far more often than any window redraws).
// Last, what waiting costs when nobody answers soon: the process's CPU share while a stepped
// command waits for a caller who has stopped stepping, and while a caller steps a command whose
// passes take 5 ms (a dummy device that pauses in every pass), each after a stretch of fast
// stepping that taught both sides to expect quick answers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "LatencyReport.h"
#include "QV_API/QV_API.h"
#include "QV_API_Hardware/dummy_controller/DummyController.h"
#include "support/FakeDrivers.h"

using namespace Kelvara;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

// One thread hands a turn to the other and waits for it back: the least a handshake can cost.
std::vector<double> barePingPong(size_t roundTrips)
{
    std::mutex mutex;
    std::condition_variable turnChanged;
    bool workerTurn = false;
    bool done = false;
    std::thread worker([&] {
        std::unique_lock lock(mutex);
        while (true) {
            turnChanged.wait(lock, [&] { return workerTurn || done; });
            if (done)
                return;
            workerTurn = false;
            lock.unlock();
            turnChanged.notify_all();
            lock.lock();
        }
    });
    std::vector<double> samples;
    samples.reserve(roundTrips);
    for (size_t i = 0; i < roundTrips; ++i) {
        const auto start = Clock::now();
        {
            std::lock_guard lock(mutex);
            workerTurn = true;
        }
        turnChanged.notify_all();
        std::unique_lock lock(mutex);
        turnChanged.wait(lock, [&] { return !workerTurn; });
        samples.push_back(micros(Clock::now() - start));
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    turnChanged.notify_all();
    worker.join();
    return samples;
}

// The same ping-pong on an atomic flag both threads spin on: no sleep, no wake-up, the least a
// hand-off between two threads can cost (each thread keeps a core busy while it waits).
std::vector<double> spinPingPong(size_t roundTrips)
{
    // 0: the caller's turn, 1: the worker's, 2: done.
    std::atomic<int> turn{0};
    std::thread worker([&] {
        for (;;) {
            int seen;
            while ((seen = turn.load(std::memory_order_acquire)) == 0)
                ;
            if (seen == 2)
                return;
            turn.store(0, std::memory_order_release);
        }
    });
    std::vector<double> samples;
    samples.reserve(roundTrips);
    for (size_t i = 0; i < roundTrips; ++i) {
        const auto start = Clock::now();
        turn.store(1, std::memory_order_release);
        while (turn.load(std::memory_order_acquire) != 0)
            ;
        samples.push_back(micros(Clock::now() - start));
    }
    turn.store(2, std::memory_order_release);
    worker.join();
    return samples;
}

struct Bench {
    ControlSystem system;
    qvtest::FakeController controller;
    qvtest::FakeDeviceInfo device;

    Bench()
    {
        controller.addDeviceInfo(&device);
        system.addDeviceController(&controller);
        system.initializeDevices();
        system.muteConsole();
    }
    ~Bench() { system.unInitialize(); }
};

void BM_SteppedPassRoundTripVsBarePingPong(benchmark::State& state)
{
    Bench bench;
    qvtest::FakeCommandPackage package;
    package.continuous = true;
    CommandStatus* status = bench.system.addDeviceCommand(&bench.device, &package);
    status->initialize();

    std::vector<double> stepped;
    for (auto _ : state) {
        const auto start = Clock::now();
        status->update(true);
        status->waitUpdateReady();
        stepped.push_back(micros(Clock::now() - start));
    }
    status->stop();
    status->waitFinished();

    const std::vector<double> bare = barePingPong(stepped.size());
    qvbench::reportLatencyRatio(state, "stepped", stepped, "bare", bare, 2.0);
    // Against the fastest hand-off: reported with no target (spinning costs a core per thread).
    const std::vector<double> spin = spinPingPong(stepped.size());
    qvbench::reportLatencyRatio(state, "stepped", stepped, "spin", spin, 0, "ratio_spin");
}
BENCHMARK(BM_SteppedPassRoundTripVsBarePingPong)->Iterations(20000)->UseRealTime();

void BM_FreeRunningMovementPasses(benchmark::State& state)
{
    const bool withReader = state.range(0) != 0;
    Bench bench;
    qvtest::FakeMovementPackage package;
    package.continuous = true;
    package.disp_target = 1e9f;
    CommandStatus* status = bench.system.addDeviceCommand(&bench.device, &package);
    status->runASync();

    std::atomic<bool> reading{withReader};
    std::atomic<long> snapshots{0};
    std::thread reader([&] {
        while (reading) {
            benchmark::DoNotOptimize(status->stateSnapshot());
            ++snapshots;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });

    const int before = bench.device.passes;
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpuSeconds = processCpuSeconds() - cpuStart;
    const int passes = bench.device.passes - before;
    reading = false;
    reader.join();
    status->stop();
    status->waitFinished();
    state.counters["passes_per_s"] = passes / seconds;
    // What the passes cost in CPU time, which a machine busy with other work disturbs far less.
    state.counters["passes_per_cpu_s"] = passes / cpuSeconds;
    if (withReader)
        state.counters["snapshots_per_s"] = snapshots / seconds;
}
BENCHMARK(BM_FreeRunningMovementPasses)->ArgName("reader")->Arg(0)->Arg(1)->Iterations(10)->UseRealTime();

// A continuous dummy movement, stepped fast for a while.
struct SteppedDummy {
    ControlSystem system;
    DummyController controller;
    DummyDeviceInfo device;
    MovementCommandPackage package;
    CommandStatus* status = nullptr;

    SteppedDummy()
    {
        device.setEnableCommandLogging(false);
        controller.addDeviceInfo(&device);
        system.addDeviceController(&controller);
        system.muteConsole();
        system.initializeController(&controller);
        package.continuous = true;
        package.disp_target = 1e6f;
        status = system.addDeviceCommand(&device, &package);
        status->initialize();
        for (int i = 0; i < 2000; ++i)
            step();
    }
    ~SteppedDummy()
    {
        status->stop();
        status->waitFinished();
        controller.disconnect(true);
    }
    void step()
    {
        status->update(true);
        status->waitUpdateReady();
    }
};

// The process's CPU time over a stretch, as a share of one core.
template <typename During> double cpuShare(During during)
{
    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    during();
    return (processCpuSeconds() - cpuStart) / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_IdleSteppedCommandCpu(benchmark::State& state)
{
    SteppedDummy rig;
    double share = 0;
    for (auto _ : state)
        share = cpuShare([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    state.counters["cpu_share_of_a_core"] = share;
}
BENCHMARK(BM_IdleSteppedCommandCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CallerWaitingOnSlowPassesCpu(benchmark::State& state)
{
    SteppedDummy rig;
    rig.device.updateDelayTime_S = 0.005f;
    double share = 0;
    for (auto _ : state)
        share = cpuShare([&] {
            for (int i = 0; i < 200; ++i)
                rig.step();
        });
    state.counters["cpu_share_of_a_core"] = share;
}
BENCHMARK(BM_CallerWaitingOnSlowPassesCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
