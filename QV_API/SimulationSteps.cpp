#include "QV_API/SimulationSteps.h"

namespace Kelvara {

void SimulationSteps::run(float dt, const std::function<void()>& step)
{
    const auto period = std::chrono::duration<float>(dt);
    while (!stopRequested) {
        step();
        std::unique_lock lock(mutex);
        ++steps;
        stepped.notify_all();
        stepped.wait_for(lock, period, [this] { return stopRequested.load(); });
    }
}

void SimulationSteps::stop()
{
    {
        std::lock_guard lock(mutex);
        stopRequested = true;
    }
    stepped.notify_all();
}

void SimulationSteps::reset() { stopRequested = false; }

void SimulationSteps::waitStep(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex);
    const uint64_t seen = steps;
    stepped.wait_for(lock, limit, [&] { return steps != seen || stopRequested.load(); });
}

uint64_t SimulationSteps::count()
{
    std::lock_guard lock(mutex);
    return steps;
}

} // namespace Kelvara
