#include "QV_API_Hardware/dummy_controller/DummyController.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "QV_API/CommandStateInfo.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/dummy_controller/IssueLoop.h"

namespace Kelvara {

namespace {
constexpr float targetTolerance = 0.1f;
constexpr float stepFraction = 0.01f;

// 1 - |remaining| / |distance at the start|, kept within [0, 1]. A movement that starts on its
// target is complete while it stays there.
float progress(float remaining, float startDistance)
{
    if (startDistance <= 0)
        return std::fabs(remaining) <= targetTolerance ? 1.0f : 0.0f;
    return std::clamp(1.0f - std::fabs(remaining) / startDistance, 0.0f, 1.0f);
}
} // namespace

std::string DummyDeviceInfo::className() { return staticClassName(); }
std::string DummyDeviceInfo::staticClassName() { return "DummyDeviceInfo"; }
DummyDeviceInfo::~DummyDeviceInfo() = default;

CommandStatus* DummyDeviceInfo::addCommand(DeviceCommandPackage* package)
{
    return addCommandGeneric(package);
}

void DummyDeviceInfo::simulateMotion(CommandStatus* status)
{
    auto* package = As_MovementCommandPackage(status->commandPackage());
    auto* state = As_MovementStateInfo(status->stateInfo());
    currentState = STATE_MOVING_TO_TARGET_POS;
    float target = package->disp_target;
    float error = target - currentPos;
    const float startDistance = std::fabs(error);

    while (std::fabs(error) > targetTolerance || package->continuous) {
        if (!preLoopCommandCheck(true))
            return;
        currentPos += stepFraction * error;
        // The pre-update step may have applied a new target.
        target = package->disp_target;
        error = target - currentPos;
        if (state) {
            state->percentFinished = progress(error, startDistance);
            state->currentPos = currentPos;
            state->currentTargetPos = target;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(1000 * updateDelayTime_S)));
        if (commandLoggingEnabled())
            deviceController()->getLogger()->info("sim update {}, currentPos: {}, targetPos: {}", status->alias,
                                                  currentPos, target);
        status->internals->driverCommandPostUpdate();
    }
    currentState = STATE_IDLE;
    status->internals->driverCommandFinished();
}

std::string DummyController::className() { return staticClassName(); }
std::string DummyController::staticClassName() { return "DummyController"; }
DummyController::~DummyController() = default;

bool DummyController::init() { return DeviceController::init(); }

bool DummyController::issueCommand(CommandStatus* status)
{
    if (!As_MovementCommandPackage(status->commandPackage()))
        return DeviceController::issueCommand(status);
    return issueLoop(status, [&] { return BeginMotion(status->deviceApiId()); });
}

bool DummyController::BeginMotion(int deviceNumber)
{
    auto* device = dynamic_cast<DummyDeviceInfo*>(getDeviceInfoFromDeviceId(deviceNumber));
    if (!device || !device->activeCommand)
        return false;
    CommandStatus* status = device->activeCommand;
    if (!As_MovementCommandPackage(status->commandPackage()))
        return false;
    return device->startCommandThread(status, [device, status] { device->simulateMotion(status); });
}

} // namespace Kelvara
