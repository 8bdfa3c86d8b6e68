// A small driver family for tests of the control core: it keeps the issueCommand contract the
// real drivers keep, with behaviour scripted per package (one-shot, looping, continuous, movement,
// refusal, failure or an error mid-run) and per controller (init refused or raising half-way).
// Its loops run through DeviceInfo::runCommandLoop and its refusals through refuseCommand; the
// modes that exercise the raw handshake (rawLoop, a start delay, loops that ignore a stop, starts
// that go wrong) keep a hand-written loop.
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <string>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStateInfo.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/DeviceController.h"
#include "QV_API_Hardware/HardwareDeviceController.h"

namespace qvtest {

class FakeDeviceInfo : public Kelvara::DeviceInfo {
public:
    std::string className() override { return "FakeDeviceInfo"; }
    // Loop passes run on this device (command thread), and one-shot commands done.
    std::atomic<int> passes{0};
    std::atomic<int> oneShots{0};
};

class FakeCommandPackage : public Kelvara::DeviceCommandPackage {
public:
    enum class Mode {
        OneShot,       // done inside issueCommand on the caller's thread
        Looping,       // a loop on the command thread; ends after `passes` unless continuous
        Refuse,        // refused by issueCommand (failed, false)
        ThrowOnIssue,  // issueCommand raises on the caller's thread
        FailOnIssue,   // a one-shot command whose exchange fails (failCommand, false)
        FailAtPass,    // the loop fails (failCommand) at pass `atPass`
        ThrowAtPass,   // the loop raises at pass `atPass`
        FailBeforeFirstPass,  // the loop fails before it reaches its first pass
        ThrowBeforeFirstPass, // the loop raises before it reaches its first pass
        DisconnectAtPass,     // the loop disconnects its controller at pass `atPass`, as on a lost port
        RefuseAfterStart,     // issueCommand starts the loop, then refuses the command anyway
        ThrowAfterStart,      // issueCommand starts the loop, then raises
        ReturnUnfinished,     // the loop passes one check and returns without finishing its command
    };
    Mode mode = Mode::Looping;
    int passes = 3;
    int atPass = 1;
    // Loops pass preLoopCommandCheck with this flag.
    bool checkCancelled = true;
    // The loop starts this late, so a test can act before the loop reaches its first pass.
    int startDelay_ms = 0;
    // A hand-written preLoopCommandCheck loop instead of runCommandLoop.
    bool rawLoop = false;

    std::string className() override { return "FakeCommandPackage"; }
    std::shared_ptr<Kelvara::DeviceCommandPackage> createSharedPtr() override
    {
        return std::make_shared<FakeCommandPackage>();
    }
    void cloneFrom(Kelvara::DeviceCommandPackage* other) override;
};

// Moves the state's currentPos by `step_mm` per pass towards disp_target; ends there unless continuous.
class FakeMovementPackage : public Kelvara::MovementCommandPackage {
public:
    float step_mm = 1.0f;
    // The pass that brings currentPos to this position writes the record and then fails
    // (failCommand), or raises with `raiseAtFailure`.
    float failAt_mm = std::numeric_limits<float>::quiet_NaN();
    bool raiseAtFailure = false;
    // However the movement ends, the axis comes to rest this far on in its direction, as the drive's
    // end step records.
    float coast_mm = 0.0f;
    std::string className() override { return "FakeMovementPackage"; }
    std::shared_ptr<Kelvara::DeviceCommandPackage> createSharedPtr() override
    {
        return std::make_shared<FakeMovementPackage>();
    }
};

class FakeController : public Kelvara::DeviceController {
public:
    // CatchAndReturnFalse: a raised error is caught, a second error logged, and init returns false.
    enum class InitScript { Succeed, ReturnFalse, ThrowHalfway, CatchAndReturnFalse };
    InitScript initScript = InitScript::Succeed;
    // init opens this "port" before its check; deInit must close it even after a half-done init.
    std::atomic<bool> portOpen{false};
    std::atomic<int> initCalls{0};
    std::atomic<int> deInitCalls{0};

    // Its loops call into the controller, so they end before its own part is gone.
    ~FakeController() override { endDeviceCommands(); }
    std::string className() override { return "FakeController"; }
    bool init() override;
    bool deInit() override;
    bool issueCommand(Kelvara::CommandStatus* status) override;

    // One pass of a looping package; `pass` counts from 1.
    Kelvara::PassResult loopPass(FakeDeviceInfo* device, Kelvara::CommandStatus* status, FakeCommandPackage* package,
                                 int pass);

private:
    void runRawLoop(FakeDeviceInfo* device, Kelvara::CommandStatus* status, FakeCommandPackage* package);
    Kelvara::PassResult movementPass(FakeDeviceInfo* device, Kelvara::CommandStatus* status,
                                     FakeMovementPackage* package);
};

// A second controller class, for numbering per class.
class OtherFakeController : public FakeController {
public:
    std::string className() override { return "OtherFakeController"; }
};

// A fake serial controller whose port watchdog watches `port` through the serial-port lister the
// test installs (Kelvara::setSerialPortLister); it runs FakeCommandPackage loops like FakeController.
class FakeHardwareController : public Kelvara::HardwareDeviceController {
public:
    std::atomic<int> deInitCalls{0};
    // deInit takes this long, so a second disconnect has time to overlap it.
    int deInitDelay_ms = 0;
    // Whether deInit ever ran while another deInit was running.
    std::atomic<bool> overlappingDeInit{false};

    std::string className() override { return "FakeHardwareController"; }
    bool init() override;
    bool deInit() override;
    bool issueCommand(Kelvara::CommandStatus* status) override;

private:
    std::atomic<int> deInitsRunning{0};
};

} // namespace qvtest
