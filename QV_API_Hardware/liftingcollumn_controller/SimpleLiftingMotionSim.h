// The simulated lifting column: a drive level moves the travel (held between two limits) and an
// unlimited encoder count. A simulated controller steps it on a thread of its own; the tracking
// loop writes the drive level, so the shared fields are atomic.
#pragma once

#ifndef SWIG
#include <atomic>
#include <future>
#endif

namespace Kelvara {

class SimpleLiftingMotionSim {
public:
#ifndef SWIG
    std::atomic<float> displacement{0};     // kept within [minDisplacement, maxDisplacement]
    std::atomic<float> displacementRate{0}; // travel per second of the last step
    std::atomic<float> dutyCycle{0};        // signed drive level written by the controller
    std::atomic<float> encoderCount{0};     // not limited by the travel
    float maxDisplacement = 100;
    float minDisplacement = 0;
    std::future<void> simTask;
    std::atomic<bool> stopRequested{false};
#endif

    // Steps the column every dt seconds until stopRequested.
    void simThread(float dt);
    // One step of dt seconds.
    void integrate(float dt);
};

} // namespace Kelvara
