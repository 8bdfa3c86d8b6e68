// A simulated Zaber device (one axis), integrated every `dt` seconds on a thread of its own. The
// tracking loop writes target, maxVelocity and acceleration while the simulation thread writes
// position and velocity: each is an atomic value.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>

#ifndef SWIG
#include <atomic>
#include <chrono>
#include <future>

#include "QV_API/SimulationSteps.h"
#endif

namespace QV_API_EXPORT Kelvara {

class ZaberMotionSim {
public:
#ifndef SWIG
    std::atomic<float> position{0};
    std::atomic<float> velocity{0};
    // Magnitudes: a negative value given counts by its size.
    std::atomic<float> acceleration{0};
    std::atomic<float> target{0};
    std::atomic<float> homePosition{0};
    std::atomic<float> maxPosition{100};
    std::atomic<float> minPosition{0};
    std::atomic<float> maxVelocity{50};
    std::future<void> simTask;
    std::atomic<bool> stopRequested{false};
#endif

    // Until stopped: integrate(dt), then wait dt.
    void simThread(float dt);
    // Moves towards target at most maxVelocity fast, speeding up and braking at acceleration, so
    // the axis comes to rest on the target.
    void integrate(float dt);
    // Starts simThread on a thread of its own / stops it and waits for it.
    void start(float dt);
    void stop();
    // At rest on its target.
    bool settled() const;
    // Slows down at its acceleration and comes to rest where that takes it (a stop).
    void brake();
#ifndef SWIG
    // Waits until the next step has been taken (or `limit` has passed).
    void waitStep(std::chrono::milliseconds limit) { beat.waitStep(limit); }

private:
    SimulationSteps beat;
#endif
};

} // namespace Kelvara
