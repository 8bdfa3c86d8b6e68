// The beat of a device simulator: its thread takes a step every simulationStep_s and says so
// here; a simulated command pass waits for the next step, so it sees the simulation move and
// never spins between two steps. Shared by every family's simulator.
#pragma once

#include "QV_API/Export.h"

#ifndef SWIG
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace QV_API_EXPORT Kelvara {

class SimulationSteps {
public:
    // The simulator's thread: `step` every `dt` seconds until stop(). Returns when stopped.
    // While `atRest` says the simulation has nothing to move, the thread sleeps until a pass
    // waits for a step (or a second has passed, for a value set from outside a pass).
    void run(float dt, const std::function<void()>& step, const std::function<bool()>& atRest = {});
    // Ends run() at its next wait and wakes every waiter; run() may be started again afterwards.
    void stop();
    // Clears a stop, before run() is started again.
    void reset();
    bool stopping() const { return stopRequested; }
    // Waits until the next step has been taken, at most `limit`; at once once stopped.
    void waitStep(std::chrono::milliseconds limit);
    // Steps taken so far.
    uint64_t count();

private:
    std::mutex mutex;
    std::condition_variable stepped;
    uint64_t steps = 0;
    int waiting = 0; // passes in waitStep
    std::atomic<bool> stopRequested{false};
};

} // namespace Kelvara
#endif
