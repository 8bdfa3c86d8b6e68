// The simulated lifting column: a drive level moves the travel (held between two limits) and an
// unlimited encoder count. A simulated controller steps it on a thread of its own (start/stop);
// the tracking loop writes the drive level meanwhile, so the shared fields are atomic.
#pragma once

#include "QV_API/Export.h"

#ifndef SWIG
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "QV_API/SimulationSteps.h"
#endif

namespace QV_API_EXPORT Kelvara {

class SimpleLiftingMotionSim {
public:
#ifndef SWIG
    std::atomic<float> displacement{0};     // kept within [minDisplacement, maxDisplacement]
    std::atomic<float> displacementRate{0}; // travel per second of the last step
    std::atomic<float> dutyCycle{0};        // signed drive level written by the controller
    std::atomic<float> encoderCount{0};     // not limited by the travel
    float maxDisplacement = 100;
    float minDisplacement = 0;
    // The simulation thread, joined by stop(): a plain thread, so nothing of it outlives the sim.
    std::thread simTask;
    std::atomic<bool> stopRequested{false};
    // Each step is logged (at debug level) only while the column's detailed logging is on.
    std::atomic<bool> detailedLogging{false};
#endif

    SimpleLiftingMotionSim() = default;
    // Stops and joins the simulation thread.
    ~SimpleLiftingMotionSim();

    // Starts simThread(dt) on simTask; a running thread is stopped first.
    void start(float dt);
    // Ends the simulation thread and waits for it; safe to call again or from several threads.
    void stop();
    bool running();

    // Steps the column every dt seconds until stopRequested.
    void simThread(float dt);
#ifndef SWIG
    // Waits until the next step has been taken (or `limit` has passed).
    void waitStep(std::chrono::milliseconds limit) { beat.waitStep(limit); }
#endif
    // One step of dt seconds.
    void integrate(float dt);

private:
#ifndef SWIG
    std::mutex threadMutex; // start and stop may come from the caller's and a command thread
    SimulationSteps beat;
#endif
};

} // namespace Kelvara
