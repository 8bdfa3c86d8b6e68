/*
 * Runs a simulator's step callback with a pause after each step, while one mutex and condition
 * variable connect the loop, the threads waiting for a step and stop().
 */
#include "QV_API/SimulationSteps.h"

namespace Kelvara {

void SimulationSteps::run(float dt, const std::function<void()>& step, const std::function<bool()>& atRest)
{
    const auto period = std::chrono::duration<float>(dt);
    const auto restCheck = std::chrono::seconds(1);
    while (!stopRequested) {
        step();
        std::unique_lock lock(mutex);
        ++steps;
        stepped.notify_all();
        stepped.wait_for(lock, period, [this] { return stopRequested.load(); });
        // atRest() is called with the mutex held, so it must not call waitStep(), count() or
        // stop().
        if (atRest && waiting == 0 && atRest())
            stepped.wait_for(lock, restCheck, [this] { return stopRequested || waiting > 0; });
    }
}

void SimulationSteps::stop()
{
    {
        // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing
        // its condition and falling asleep.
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
    ++waiting;
    stepped.notify_all(); // a simulator at rest steps again
    stepped.wait_for(lock, limit, [&] { return steps != seen || stopRequested.load(); });
    --waiting;
}

uint64_t SimulationSteps::count()
{
    std::lock_guard lock(mutex);
    return steps;
}

} // namespace Kelvara
