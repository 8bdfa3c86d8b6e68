// CPU time per second of wall time of a simulated lifting column running a continuous tracking
// command (the whole process: command thread, simulator thread, runtime threads), for a column
// holding its position and for one on its way to a far target. Goal: at most 5% of a core.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"

using namespace Kelvara;

namespace {

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Share of one core used while `seconds` of wall time pass.
double coreShareOver(double seconds)
{
    const double cpu = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (cpuSeconds() - cpu) / wall;
}

} // namespace

int main()
{
    ControlSystem system;
    LiftingCollumnController controller;
    controller.setSimulated(true);
    LiftingCollumnDeviceInfo column;
    column.setEnableCommandLogging(false);
    controller.addDeviceInfo(&column);
    system.addDeviceController(&controller);
    system.initializeDevices();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double idle = coreShareOver(2);

    for (const float target : {0.0f, 1e6f}) {
        LiftingCollumnCommandMovementPackage tracking;
        tracking.continuous = true;
        tracking.disp_target = target;
        CommandStatus* status = column.addCommand(&tracking);
        if (!status || !status->runASync()) {
            std::printf("tracking did not start\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double share = coreShareOver(3);
        std::printf("simulated tracking command (%s): %.2f%% of a core (goal <= 5%%)\n",
                    target == 0 ? "holding its position" : "moving", share * 100);
        status->stop();
        status->waitFinished();
    }
    std::printf("connected simulated column without a command: %.2f%% of a core\n", idle * 100);
    system.unInitialize();
    return 0;
}
