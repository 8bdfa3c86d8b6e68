/*
 * Simulates one axis by stepping position and velocity towards a target under speed, acceleration
 * and travel limits. A background task repeats the step until stopped, while other threads change
 * the target and limits through atomics that each step reads once at its start.
 */
#include "QV_API_Hardware/zaber_controller/ZaberMotionSim.h"

#include <algorithm>
#include <cmath>

namespace Kelvara {

namespace {
constexpr float restTolerance = 1e-4f;
}

void ZaberMotionSim::simThread(float dt)
{
    beat.run(dt, [this, dt] { integrate(dt); });
}

void ZaberMotionSim::integrate(float dt)
{
    // Written this way round, the test also turns away NaN.
    if (!(dt > 0))
        return;
    const float a = std::fabs(acceleration.load());
    const float vMax = std::fabs(maxVelocity.load());
    const float goal = target.load();
    float pos = position.load();
    float vel = velocity.load();
    const float err = goal - pos;
    // The fastest speed from which the axis, slowing by a * dt a step, still stops at the target.
    const float stopping = a * (-dt / 2 + std::sqrt(dt * dt / 4 + 2.0f * std::fabs(err) / std::max(a, 1e-9f)));
    const float wanted = std::copysign(std::min(vMax, stopping), err);
    // With a = 20 and dt = 0.1 the speed changes by at most 2 in a step.
    vel += std::clamp(wanted - vel, -a * dt, a * dt);
    pos += vel * dt;
    // Arriving slowly enough to stop within a step or two: at rest on the target.
    const bool crossed = (goal - pos) * err <= 0;
    if ((crossed || std::fabs(goal - pos) <= restTolerance) && std::fabs(vel) <= 2.0f * a * dt + restTolerance) {
        pos = goal;
        vel = 0;
    }
    // Keeps the range valid for clamp when the limits are given in reverse.
    const float lo = minPosition.load(), hi = std::max(lo, maxPosition.load());
    if (pos < lo || pos > hi) {
        pos = std::clamp(pos, lo, hi);
        vel = 0;
    }
    position = pos;
    velocity = vel;
}

bool ZaberMotionSim::settled() const
{
    return std::fabs(target.load() - position.load()) <= restTolerance && std::fabs(velocity.load()) <= restTolerance;
}

void ZaberMotionSim::brake()
{
    const float a = std::fabs(acceleration.load());
    const float v = velocity.load();
    const float p = position.load();
    // Braking distance v² / 2a with the sign of v: p = 5, v = 10, a = 20 gives 7.5.
    target = a > 0 ? p + v * std::fabs(v) / (2 * a) : p;
}

void ZaberMotionSim::start(float dt)
{
    // The former task must end before simTask is replaced.
    stop();
    stopRequested = false;
    beat.reset();
    simTask = std::async(std::launch::async, [this, dt] { simThread(dt); });
}

void ZaberMotionSim::stop()
{
    stopRequested = true;
    beat.stop();
    if (simTask.valid())
        simTask.wait();
}

} // namespace Kelvara
