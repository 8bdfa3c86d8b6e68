#include "QV_API_Hardware/liftingcollumn_controller/SimpleLiftingMotionSim.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "QV_API/Logging.h"

namespace Kelvara {

SimpleLiftingMotionSim::~SimpleLiftingMotionSim() { stop(); }

void SimpleLiftingMotionSim::start(float dt)
{
    stop();
    std::lock_guard lock(threadMutex);
    stopRequested = false;
    beat.reset();
    simTask = std::thread([this, dt] { simThread(dt); });
}

void SimpleLiftingMotionSim::stop()
{
    std::lock_guard lock(threadMutex);
    stopRequested = true;
    beat.stop();
    if (simTask.joinable())
        simTask.join();
}

bool SimpleLiftingMotionSim::running()
{
    std::lock_guard lock(threadMutex);
    return simTask.joinable();
}

void SimpleLiftingMotionSim::simThread(float dt)
{
    // Without drive the column stands still: the thread sleeps until a pass waits for a step.
    beat.run(dt, [this, dt] { integrate(dt); }, [this] { return dutyCycle == 0.0f; });
}

void SimpleLiftingMotionSim::integrate(float dt)
{
    const float rate = 0.2f * dutyCycle;
    displacementRate = rate;
    displacement = std::clamp(displacement + rate * dt, minDisplacement, maxDisplacement);
    // An atomic add, so a count set by the controller meanwhile is not lost.
    encoderCount.fetch_add(rate * dt * 100);
    // A hundred lines a second: not for the Console or the log files unless asked for.
    if (detailedLogging)
        defaultLogger()->debug("lifting collumn sim: d: {}, d_p: {}, enc: {}", displacement.load(), rate,
                               encoderCount.load());
}

} // namespace Kelvara
