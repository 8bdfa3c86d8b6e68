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

namespace Kelvara {

namespace {
constexpr float targetTolerance = 0.1f;
// Each pass leaves 99 % of the distance, so the approach slows down as it nears the target: from
// 10 units away it takes about 459 passes to come within 0.1.
constexpr double stepFraction = 0.01;

// 1 - |remaining| / |distance at the start|, kept within [0, 1]. A movement that starts on its
// target is complete while it stays there.
float progress(double remaining, double startDistance)
{
    if (startDistance <= 0)
        return std::fabs(remaining) <= targetTolerance ? 1.0f : 0.0f;
    return float(std::clamp(1.0 - std::fabs(remaining) / startDistance, 0.0, 1.0));
}

// Why a movement cannot run to `target`, at its start or when an update brings it.
std::string notFinite(float target) { return fmt::format("target {} is not a finite number", target); }
} // namespace

std::string DummyDeviceInfo::className() { return staticClassName(); }
std::string DummyDeviceInfo::staticClassName() { return "DummyDeviceInfo"; }
DummyDeviceInfo::~DummyDeviceInfo() = default;

CommandStatus* DummyDeviceInfo::addCommand(DeviceCommandPackage* package)
{
    return addCommandGeneric(package);
}

bool DummyDeviceInfo::startMotion(CommandStatus* status)
{
    auto* package = As_MovementCommandPackage(status->commandPackage());
    auto* state = As_MovementStateInfo(status->stateInfo());
    if (!std::isfinite(package->disp_target))
        return deviceController()->refuseCommand(status, notFinite(package->disp_target));
    currentState = STATE_MOVING_TO_TARGET_POS;
    // In double: the distance between two huge targets of opposite sign overflows a float.
    double error = double(package->disp_target) - double(currentPos);
    const double startDistance = std::fabs(error);
    if (startDistance <= targetTolerance && !package->continuous) {
        // Already there: ends without a single pass.
        currentState = STATE_IDLE;
        status->internals->driverCommandFinished();
        return true;
    }

    return runCommandLoop(status, [this, status, package, state, error, startDistance]() mutable {
        // Between the position and the previous target, so finite whenever both are.
        currentPos = float(double(currentPos) + stepFraction * error);
        // The pre-update step may have applied a new target.
        const float target = package->disp_target;
        if (!std::isfinite(target)) {
            deviceController()->failCommand(status, notFinite(target));
            return PassResult::Failed;
        }
        error = double(target) - double(currentPos);
        if (state) {
            state->percentFinished = progress(error, startDistance);
            state->currentPos = currentPos;
            state->currentTargetPos = target;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(1000 * updateDelayTime_S)));
        if (commandLoggingEnabled())
            deviceController()->getLogger()->info("sim update {}, currentPos: {}, targetPos: {}", status->alias,
                                                  currentPos, target);
        if (std::fabs(error) > targetTolerance || package->continuous)
            return PassResult::Continue;
        currentState = STATE_IDLE;
        return PassResult::Done;
    });
}

std::string DummyController::className() { return staticClassName(); }
std::string DummyController::staticClassName() { return "DummyController"; }
// Its loops call into it: they end while it is whole.
DummyController::~DummyController() { endDeviceCommands(); }

bool DummyController::init() { return DeviceController::init(); }

bool DummyController::issueCommand(CommandStatus* status)
{
    if (!As_MovementCommandPackage(status->commandPackage()))
        return DeviceController::issueCommand(status);
    // Only the device id is passed on and BeginMotion takes that device's activeCommand, so
    // `status` must already be the active one.
    return BeginMotion(status->deviceApiId());
}

bool DummyController::BeginMotion(int deviceNumber)
{
    DeviceInfo* info = getDeviceInfoFromDeviceId(deviceNumber);
    CommandStatus* status = info->activeCommand;
    if (!status)
        return false;
    auto* device = dynamic_cast<DummyDeviceInfo*>(info);
    if (!device)
        return refuseCommand(status, info->alias + " is not a DummyDeviceInfo");
    // Repeats the test in issueCommand because BeginMotion is public and can be called directly,
    // and startMotion relies on it.
    if (!As_MovementCommandPackage(status->commandPackage()))
        return refuseCommand(status, "a movement needs a MovementCommandPackage");
    return device->startMotion(status);
}

} // namespace Kelvara
