/*
 * Plays device drivers whose behaviour is scripted by the package they are given. issueCommand
 * reads the package and either settles the command before it returns or starts a loop on the
 * device's command thread. Looping packages advance through loopPass, whichever of the two loop
 * forms calls it, while movements advance through movementPass, which keeps the position in the
 * status's state. Atomic counters on device and controller let a test follow passes and init or
 * deInit calls while a loop runs.
 */
#include "FakeDrivers.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/Logging.h"

#include <spdlog/spdlog.h>

namespace qvtest {

using namespace Kelvara;

void FakeCommandPackage::cloneFrom(DeviceCommandPackage* other)
{
    DeviceCommandPackage::cloneFrom(other);
    // A source of another type makes the cast null, and the script fields then keep their present
    // values.
    if (auto* fake = dynamic_cast<FakeCommandPackage*>(other)) {
        mode = fake->mode;
        passes = fake->passes;
        atPass = fake->atPass;
        checkCancelled = fake->checkCancelled;
        startDelay_ms = fake->startDelay_ms;
        rawLoop = fake->rawLoop;
    }
}

bool FakeController::init()
{
    // Counted before the base class decides, so an init it refuses is counted too.
    ++initCalls;
    if (!DeviceController::init())
        return false;
    // Set ahead of the script, so the failing scripts leave the port open until deInit clears it.
    portOpen = true;
    switch (initScript) {
    case InitScript::Succeed:
        return true;
    case InitScript::ReturnFalse:
        return false;
    case InitScript::ThrowHalfway:
        // This call leaves by an exception, so control does not run on into the next case.
        throwLoggerError(getLogger(), "Fake port {} did not answer", port);
    case InitScript::CatchAndReturnFalse:
        try {
            throwLoggerError(getLogger(), "Fake port {} did not answer", port);
        } catch (const std::runtime_error&) {
            getLogger()->error("Fake port {} given up", port);
        }
        return false;
    }
    return false;
}

bool FakeController::deInit()
{
    ++deInitCalls;
    portOpen = false;
    return DeviceController::deInit();
}

bool FakeController::issueCommand(CommandStatus* status)
{
    auto* device = dynamic_cast<FakeDeviceInfo*>(getDeviceInfoFromDeviceId(status->deviceApiId()));
    if (auto* movement = dynamic_cast<FakeMovementPackage*>(status->commandPackage())) {
        return device->runCommandLoop(
            status, [this, device, status, movement] { return movementPass(device, status, movement); },
            [status, movement] {
                // Uses the direction of the last pass: at rest at 5 mm with signedDir -1 and a
                // coast of 0.5, the record ends at 4.5. If the last pass found nothing left to
                // travel, signedDir is 0 and no coast is added.
                auto* state = As_MovementStateInfo(status->stateInfo());
                state->currentPos += movement->coast_mm * float(state->signedDir);
            });
    }
    auto* package = dynamic_cast<FakeCommandPackage*>(status->commandPackage());
    if (!package || !device)
        return DeviceController::issueCommand(status);
    switch (package->mode) {
    case FakeCommandPackage::Mode::OneShot:
        ++device->oneShots;
        // Set before the finish call, so the record is already complete when the command is
        // reported finished.
        status->stateInfo()->percentFinished = 1.0f;
        status->internals->driverCommandFinished();
        return true;
    case FakeCommandPackage::Mode::Refuse:
        return refuseCommand(status, "the fake device says no");
    case FakeCommandPackage::Mode::FailOnIssue:
        // A failed exchange still counts as a one-shot, whereas Refuse leaves the counter alone.
        ++device->oneShots;
        return failCommand(status, "the fake exchange failed");
    case FakeCommandPackage::Mode::ThrowOnIssue:
        throwLoggerError(getLogger(), "Fake refusal of {}", status->alias);
    case FakeCommandPackage::Mode::FailBeforeFirstPass:
        return device->startCommandThread(status, [status] { status->failed = true; });
    case FakeCommandPackage::Mode::ThrowBeforeFirstPass:
        return device->startCommandThread(status, [] { throw std::runtime_error("Fake port vanished"); });
    case FakeCommandPackage::Mode::ReturnUnfinished:
        return device->startCommandThread(status, [device] { device->preLoopCommandCheck(); });
    default:
        break;
    }
    // The raw loop is needed for a sleep before the first check, for passing checkCancelled on,
    // and for modes where issueCommand acts after the start. A startDelay_ms of 50 alone selects
    // it, even with rawLoop false.
    const bool raw = package->rawLoop || package->startDelay_ms > 0 || !package->checkCancelled ||
                     package->mode == FakeCommandPackage::Mode::RefuseAfterStart ||
                     package->mode == FakeCommandPackage::Mode::ThrowAfterStart;
    if (!raw) {
        // Shared, so that copies of the pass function advance one count; the increment before use
        // makes the first pass 1, as atPass expects.
        auto pass = std::make_shared<int>(0);
        return device->runCommandLoop(status, [this, device, status, package, pass] {
            return loopPass(device, status, package, ++*pass);
        });
    }
    device->startCommandThread(status, [this, device, status, package] { runRawLoop(device, status, package); });
    if (package->mode == FakeCommandPackage::Mode::RefuseAfterStart) {
        status->failed = true;
        return false;
    }
    if (package->mode == FakeCommandPackage::Mode::ThrowAfterStart)
        throwLoggerError(getLogger(), "Fake fault after starting {}", status->alias);
    return true;
}

PassResult FakeController::loopPass(FakeDeviceInfo* device, CommandStatus* status, FakeCommandPackage* package, int pass)
{
    // Counted first, so a pass that fails or raises is included: a failure at pass 2 leaves two
    // more on the counter.
    ++device->passes;
    if (package->mode == FakeCommandPackage::Mode::FailAtPass && pass == package->atPass) {
        failCommand(status, fmt::format("fake drive stalled at pass {}", pass));
        return PassResult::Failed;
    }
    if (package->mode == FakeCommandPackage::Mode::ThrowAtPass && pass == package->atPass)
        throwLoggerError(getLogger(), "Fake fault at pass {}", pass);
    // The pass carries on after disconnecting and returns its usual result; it does not end the
    // loop by itself.
    if (package->mode == FakeCommandPackage::Mode::DisconnectAtPass && pass == package->atPass)
        disconnect(false);
    // A continuous loop has no end to measure against, and the test on passes avoids a division by
    // zero. Pass 1 of 4 gives 0.25.
    if (!package->continuous && package->passes > 0)
        status->stateInfo()->percentFinished = static_cast<float>(pass) / package->passes;
    // With passes at 0 the loop still runs once, since pass 1 already satisfies the comparison.
    return !package->continuous && pass >= package->passes ? PassResult::Done : PassResult::Continue;
}

void FakeController::runRawLoop(FakeDeviceInfo* device, CommandStatus* status, FakeCommandPackage* package)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(package->startDelay_ms));
    int pass = 0;
    while (device->preLoopCommandCheck(package->checkCancelled)) {
        const PassResult result = loopPass(device, status, package, ++pass);
        // A failed pass does not return here: its update is still posted, and the next
        // preLoopCommandCheck decides whether the loop goes on.
        if (result == PassResult::Failed)
            status->failed = true;
        status->internals->driverCommandPostUpdate();
        if (result == PassResult::Done) {
            status->internals->driverCommandFinished();
            return;
        }
    }
}

PassResult FakeController::movementPass(FakeDeviceInfo* device, CommandStatus* status, FakeMovementPackage* package)
{
    auto* state = As_MovementStateInfo(status->stateInfo());
    ++device->passes;
    const float remaining = package->disp_target - state->currentPos;
    // Capped at the distance left, so the axis does not step past its target: from 0 to 2.5 with 1
    // mm steps it stops at 1, 2 and 2.5.
    const float step = std::fmin(std::fabs(remaining), package->step_mm);
    state->currentTargetPos = package->disp_target;
    state->signedDir = remaining > 0 ? 1 : (remaining < 0 ? -1 : 0);
    state->currentPos += remaining > 0 ? step : -step;
    // The default NaN equals nothing, so no failure is scripted unless a test sets one. The
    // position must be hit exactly: 1 mm steps from 0 trigger at 2 but pass over 1.5.
    if (state->currentPos == package->failAt_mm) {
        if (package->raiseAtFailure)
            throwLoggerError(getLogger(), "Fake drive fault at {} mm", state->currentPos);
        failCommand(status, fmt::format("fake drive stalled at {} mm", state->currentPos));
        return PassResult::Failed;
    }
    return !package->continuous && state->currentPos == package->disp_target ? PassResult::Done : PassResult::Continue;
}

bool FakeHardwareController::init()
{
    if (!HardwareDeviceController::init())
        return false;
    setupPortPollingThread(watchDogThread, port);
    return true;
}

bool FakeHardwareController::deInit()
{
    // fetch_add returns the count before this call, so a nonzero result means another deInit is
    // still inside. The flag is not reset here.
    if (deInitsRunning.fetch_add(1) != 0)
        overlappingDeInit = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(deInitDelay_ms));
    ++deInitCalls;
    deInitsRunning.fetch_sub(1);
    return HardwareDeviceController::deInit();
}

bool FakeHardwareController::issueCommand(CommandStatus* status)
{
    auto* device = dynamic_cast<FakeDeviceInfo*>(getDeviceInfoFromDeviceId(status->deviceApiId()));
    auto* package = dynamic_cast<FakeCommandPackage*>(status->commandPackage());
    if (!device || !package)
        return DeviceController::issueCommand(status);
    // Each pass asks to continue, so the package's mode, passes and atPass have no effect and the
    // end must come from outside the pass.
    return device->runCommandLoop(status, [device] {
        ++device->passes;
        return PassResult::Continue;
    });
}

} // namespace qvtest
