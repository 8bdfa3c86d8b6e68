#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSystem.h"

namespace Kelvara {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int baudRate = 115200;
constexpr uint64_t drainTimeout_US = 100000;
constexpr uint8_t emptyQueue = 128;
constexpr float positionGain = 2.2f;
constexpr float stallSpeedFraction = 0.1f;
constexpr float stallTime_s = 5.0f;
constexpr float filterRate = 10.0f; // 1 / time constant of the speed filter
constexpr float trackingKp = 20.0f;
// The longest a simulated pass waits for the simulator's next step.
constexpr auto simPassLimit = std::chrono::milliseconds(20);
// Invalid encoder reads in a row after which a movement fails.
constexpr int maxInvalidEncoderReads = 3;

float seconds(Clock::duration d) { return std::chrono::duration<float>(d).count(); }

// The parts after the first "v" of a version text, split at ".": up to three leading decimal
// numbers, 0 for a part that is missing or does not start with a digit.
void parseVersion(const std::string& text, int (&parts)[3])
{
    const size_t v = text.find('v');
    size_t pos = v + 1;
    for (int& part : parts) {
        part = 0;
        if (pos > text.size())
            continue;
        part = int(std::strtol(text.c_str() + pos, nullptr, 10));
        const size_t dot = text.find('.', pos);
        pos = dot == std::string::npos ? text.size() + 1 : dot + 1;
    }
}

// The column's filtered speed and how long it has stayed below the stall speed.
class StallWatch {
public:
    StallWatch(float fullSpeed, float initialSpeed, Clock::time_point now)
        : fullSpeed(fullSpeed), filtSpeed(initialSpeed), last(now), stallStart(now)
    {
    }

    // One count measured at `now`, `delta` counts from the previous one. A first-order filter
    // with a gain of at most 1, so slow passes follow the speed instead of overshooting it.
    void update(int32_t delta, Clock::time_point now)
    {
        const float dt = seconds(now - last);
        last = now;
        if (dt > 0)
            filtSpeed += (float(delta) / dt - filtSpeed) * std::min(dt * filterRate, 1.0f);
        if (std::fabs(filtSpeed) / fullSpeed < stallSpeedFraction) {
            if (!slow) {
                slow = true;
                stallStart = now;
            }
        } else {
            slow = false;
        }
    }
    bool atStallSpeed() const { return slow; }
    float secondsAtStallSpeed() const { return seconds(last - stallStart); }
    bool stalled() const { return slow && secondsAtStallSpeed() > stallTime_s; }

private:
    float fullSpeed;
    float filtSpeed;
    Clock::time_point last;
    Clock::time_point stallStart;
    bool slow = false;
};

} // namespace

std::string LiftingCollumnDeviceInfo::className() { return staticClassName(); }
std::string LiftingCollumnDeviceInfo::staticClassName() { return "LiftingCollumnDeviceInfo"; }
LiftingCollumnDeviceInfo::~LiftingCollumnDeviceInfo() = default;

LiftingCollumnCommandStatus* LiftingCollumnDeviceInfo::addCommand(DeviceCommandPackage* package)
{
    return dynamic_cast<LiftingCollumnCommandStatus*>(addCommandGeneric(package));
}

PheonixMecanoActuator::PheonixMecanoActuator()
{
    encoderDeadZone = 100;
    countsPerMM = 100.0f;
}
std::string PheonixMecanoActuator::className() { return staticClassName(); }
std::string PheonixMecanoActuator::staticClassName() { return "PheonixMecanoActuator"; }

std::string LiftingCollumnController::className() { return staticClassName(); }
std::string LiftingCollumnController::staticClassName() { return "LiftingCollumnController"; }

LiftingCollumnController::~LiftingCollumnController()
{
    // Its tracking loops call into it and its simulation: they end while both are whole.
    endDeviceCommands();
    if (motionSim)
        motionSim->stop();
}

bool LiftingCollumnController::init()
{
    if (!DeviceController::init())
        return false;
    if (isSimulated()) {
        motionSim = std::make_shared<SimpleLiftingMotionSim>();
        motionSim->start(simulationStep_s);
        return true;
    }

    roboClawComs = std::make_shared<RoboClaw_ComHandler>();
    // A failed start leaves no port open behind it.
    bool ok = false;
    try {
        ok = connectRoboClaw();
    } catch (...) {
        closePortQuietly();
        throw;
    }
    if (!ok)
        closePortQuietly();
    return ok;
}

bool LiftingCollumnController::connectRoboClaw()
{
    auto log = getLogger();
    log->info("Please wait while Lifting collumn connects - this may take a few seconds.");
    const bool opened = roboClawComs->setupSerial(log, port, baudRate);
    if (opened) {
        std::vector<uint8_t> discarded;
        roboClawComs->readAll(drainTimeout_US, discarded);
    }
    bool ok = opened;
    for (DeviceInfo* info : deviceList()) {
        auto* device = dynamic_cast<LiftingCollumnDeviceInfo*>(info);
        if (!device) {
            log->error("Device {} is not a LiftingCollumnDeviceInfo", info->alias);
            ok = false;
            continue;
        }
        const auto address = uint8_t(device->roboClawAddress);

        char version[256] = {};
        roboClawComs->ReadVersion(address, version);
        const std::string text(version);
        log->info("Version: {}", text);
        if (text.find('v') != std::string::npos) {
            int parts[3];
            parseVersion(text, parts);
            log->info("Parsed version: major={}, minor={}, patch={}", parts[0], parts[1], parts[2]);
        }

        bool valid = false;
        uint32_t errorWord = roboClawComs->ReadError(address, &valid);
        if (!valid)
            errorWord = 0;
        std::string names, texts;
        RoboClaw_ComHandler::getErrorCodeString(errorWord, names, texts);
        if (!names.empty()) {
            log->error("Error Codes on RoboClaw: {}", names);
            log->error("Error Description: {}", texts);
        }

        // S3 to mode 1; S4 and S5 keep their modes, so without them nothing is written.
        uint8_t s3 = 0, s4 = 0, s5 = 0;
        const bool pinsRead = roboClawComs->GetPinFunctions(address, s3, s4, s5);
        const bool pinsSet = pinsRead && roboClawComs->SetPinFunctions(address, 1, s4, s5);
        ok = ok && pinsSet;
    }
    return ok;
}

void LiftingCollumnController::closePortQuietly()
{
    try {
        roboClawComs->closeSerial();
    } catch (const std::exception&) {
        // Nothing more can be done about a port that does not close.
    }
}

bool LiftingCollumnController::deInit()
{
    if (!DeviceController::deInit())
        return false;
    if (motionSim)
        motionSim->stop();
    if (!isSimulated() && roboClawComs) {
        try {
            roboClawComs->closeSerial();
        } catch (const std::exception&) {
            throwLoggerError(getLogger(), "Unable To Properly Close Serial Port");
        }
    }
    return true;
}

bool LiftingCollumnController::linkGone() { return !isSimulated() && roboClawComs && roboClawComs->portGone(); }

bool LiftingCollumnController::refuseOnLink(CommandStatus* status, const std::string& what)
{
    failCommand(status, what + ": " + RoboClaw_ComHandler::failureReason());
    // Ended first: the disconnection then finds this command finished and need not wait for it.
    if (linkGone())
        disconnect(false);
    return false;
}

bool LiftingCollumnController::issueCommand(CommandStatus* status)
{
    DeviceInfo* info = getDeviceInfoFromDeviceId(status->deviceApiId());
    auto* device = dynamic_cast<LiftingCollumnDeviceInfo*>(info);
    if (!device)
        return refuseCommand(status, info->alias + " is not a LiftingCollumnDeviceInfo");
    DeviceCommandPackage* package = status->commandPackage();

    if (!isSimulated()) {
        if (!roboClawComs)
            return refuseCommand(status, "the RoboClaw is not connected");
        uint8_t motor1 = 0, motor2 = 0;
        if (!roboClawComs->ReadBuffers(uint8_t(device->roboClawAddress), motor1, motor2))
            return refuseOnLink(status, "reading the RoboClaw's buffers failed");
        if (motor1 != emptyQueue) {
            const std::string reason = motor1 == 0 ? fmt::format("still busy executing last command {}", motor1)
                                                   : fmt::format("commands in Queue: {}", motor1);
            refuseCommand(status, reason);
            throw std::runtime_error(reason);
        }
    }

    if (As_MovementCommandPackage(package))
        return StartTrackingCommand(device->apiDeviceId);
    if (dynamic_cast<LiftingCollumnCommandGetEncoderPos*>(package)) {
        if (!ReadEncoderPosition(device->apiDeviceId))
            return refuseOnLink(status, "reading the encoder failed");
        status->internals->driverCommandFinished();
        return true;
    }
    if (auto* set = dynamic_cast<LiftingCollumnCommandSetEncoderPos*>(package)) {
        if (!SetEncoderPosition(device->apiDeviceId, set->counts))
            return refuseOnLink(status, "setting the encoder failed");
        status->internals->driverCommandFinished();
        return true;
    }
    return DeviceController::issueCommand(status);
}

// What a movement's tracking loop keeps from one pass to the next, looked up once at its start.
struct LiftingCollumnTracking {
    LiftingCollumnTracking(CommandStatus* status, LoggerPtr log, float fullSpeed, int32_t startCount)
        : status(status),
          log(std::move(log)),
          state(As_MovementStateInfo(status->stateInfo())),
          liftingState(dynamic_cast<LiftingCollumnMovementStateInfo*>(state)),
          package(As_MovementCommandPackage(status->commandPackage())),
          liftingPackage(dynamic_cast<LiftingCollumnCommandMovementPackage*>(package)),
          fullSpeed(fullSpeed),
          watch(fullSpeed, initialSpeed(), Clock::now()),
          prevCount(startCount),
          expectingStall(liftingPackage && liftingPackage->expectStall)
    {
    }
    // The speed the watch starts from: full speed towards the target.
    float initialSpeed() const { return fullSpeed * (package->disp_target > state->currentPos ? 1.0f : -1.0f); }
    CommandStatus* status;
    LoggerPtr log;
    MovementStateInfo* state;
    LiftingCollumnMovementStateInfo* liftingState;
    MovementCommandPackage* package;
    LiftingCollumnCommandMovementPackage* liftingPackage;
    float fullSpeed;
    StallWatch watch;
    int32_t prevCount;
    // The package asked for an expected stall at the last pass.
    bool expectingStall;
    int invalidReads = 0;
    bool allInvalidWereSilent = true;
    // The link was lost and the controller disconnected: nothing more is sent.
    bool linkLost = false;
};

bool LiftingCollumnController::StartTrackingCommand(int deviceApiId)
{
    auto* device = dynamic_cast<LiftingCollumnDeviceInfo*>(getDeviceInfoFromDeviceId(deviceApiId));
    CommandStatus* status = device ? device->activeCommand.load() : nullptr;
    if (!status)
        return false;
    auto* state = As_MovementStateInfo(status->stateInfo());
    auto* package = As_MovementCommandPackage(status->commandPackage());
    if (!state || !package)
        return refuseCommand(status, "a movement needs a movement state record");

    int32_t start = 0;
    if (isSimulated()) {
        start = int32_t(motionSim->encoderCount);
    } else {
        const auto address = uint8_t(device->roboClawAddress);
        bool valid = false;
        start = int32_t(roboClawComs->ReadEncM1(address, nullptr, &valid));
        // Without a start count neither progress nor speed can be measured.
        if (!valid)
            return refuseOnLink(status, "reading the start count failed");
        roboClawComs->SetM1VelocityPID(address, trackingKp, 0.0f, 0.0f, uint32_t(device->QPSS));
    }
    state->referencePos = float(start);
    state->currentPos = float(start);
    getLogger()->info("StartTargetTracking: {}", int(package->disp_target));
    device->currentState = LiftingCollumnDeviceInfo::STATE_MOVING_TO_TARGET_POS;

    // Counts per second at full drive.
    const float fullSpeed = float(device->maxDutyCycle) * device->mm_s_p_duty * device->countsPerMM;
    auto run = std::make_shared<LiftingCollumnTracking>(status, getLogger(), fullSpeed, start);
    return device->runCommandLoop(
        status, [this, device, run] { return trackingPass(device, *run); },
        [this, device, run] {
            // However the loop ended, the column does not keep driving.
            if (!run->linkLost)
                drive(device, 0);
        });
}

bool LiftingCollumnController::ReadEncoderPosition(int deviceApiId)
{
    auto* device = dynamic_cast<LiftingCollumnDeviceInfo*>(getDeviceInfoFromDeviceId(deviceApiId));
    CommandStatus* status = device ? device->activeCommand.load() : nullptr;
    auto* state = status ? As_MovementStateInfo(status->stateInfo()) : nullptr;
    if (!state)
        return false;
    if (isSimulated()) {
        state->currentPos = motionSim->encoderCount;
        return true;
    }
    bool valid = false;
    uint8_t statusByte = 0;
    const auto count = int32_t(roboClawComs->ReadEncM1(uint8_t(device->roboClawAddress), &statusByte, &valid));
    if (valid)
        state->currentPos = float(count);
    return valid;
}

bool LiftingCollumnController::SetEncoderPosition(int deviceApiId, int counts)
{
    auto* device = dynamic_cast<LiftingCollumnDeviceInfo*>(getDeviceInfoFromDeviceId(deviceApiId));
    if (!device)
        return false;
    bool result = true;
    if (isSimulated())
        motionSim->encoderCount = float(counts);
    else
        result = roboClawComs->SetEncM1(uint8_t(device->roboClawAddress), counts);
    getLogger()->info("Encoder Set to {}", counts);
    return result;
}

bool LiftingCollumnController::drive(LiftingCollumnDeviceInfo* device, float duty)
{
    if (isSimulated()) {
        motionSim->dutyCycle = duty;
        return true;
    }
    return roboClawComs->ForwardBackwardDutyM1(uint8_t(device->roboClawAddress), int(duty));
}

std::string LiftingCollumnController::errorWordText(LiftingCollumnDeviceInfo* device)
{
    if (isSimulated())
        return "a simulated column has no RoboClaw error word";
    bool valid = false;
    const uint32_t word = roboClawComs->ReadError(uint8_t(device->roboClawAddress), &valid);
    if (!valid)
        return "the RoboClaw error word could not be read (" + RoboClaw_ComHandler::failureReason() + ")";
    std::string names, texts;
    RoboClaw_ComHandler::getErrorCodeString(word, names, texts);
    if (names.empty())
        return fmt::format("RoboClaw error word 0x{:08X}: no error", word);
    return fmt::format("RoboClaw error word 0x{:08X}: {} ({})", word, names, texts);
}

PassResult LiftingCollumnController::trackingPass(LiftingCollumnDeviceInfo* device, LiftingCollumnTracking& run)
{
    MovementStateInfo* state = run.state;
    MovementCommandPackage* package = run.package;
    const auto address = uint8_t(device->roboClawAddress);
    const float maxDuty = float(device->maxDutyCycle);
    const LoggerPtr& log = run.log;
    // Disconnected here, before the command ends: a caller woken by the failure finds the
    // controller closed, and another column losing the same link finds it claimed.
    auto loseLink = [&](const std::string& reason) {
        failCommand(run.status, reason);
        run.linkLost = true;
        disconnect(false);
        return PassResult::Failed;
    };

    const bool logDetail = device->commandLoggingEnabled() && device->commandLoggingLevel() >= 1;
    if (isSimulated()) {
        motionSim->detailedLogging = logDetail;
        // The simulation moves once per step: a pass between two steps would learn nothing.
        motionSim->waitStep(simPassLimit);
    }
    bool ok = true;
    if (!isSimulated()) {
        uint8_t motor1 = 0, motor2 = 0;
        ok = roboClawComs->ReadBuffers(address, motor1, motor2);
    }

    int32_t count = 0;
    bool valid = true;
    if (isSimulated())
        count = int32_t(motionSim->encoderCount);
    else
        count = int32_t(roboClawComs->ReadEncM1(address, nullptr, &valid));
    if (linkGone())
        return loseLink("Lost the RoboClaw's port while tracking");

    if (!valid) {
        // No count, no drive update: the motor keeps its last level for this pass.
        run.allInvalidWereSilent = run.allInvalidWereSilent && RoboClaw_ComHandler::failureReason() == "no reply";
        if (++run.invalidReads < maxInvalidEncoderReads)
            return PassResult::Continue;
        const std::string reason = fmt::format("Encoder read failed {} times in a row: {}", run.invalidReads,
                                               RoboClaw_ComHandler::failureReason());
        // A RoboClaw that stopped answering altogether is a lost link, not a bad reading.
        if (run.allInvalidWereSilent)
            return loseLink(reason);
        failCommand(run.status, reason);
        return PassResult::Failed;
    }
    run.invalidReads = 0;
    run.allInvalidWereSilent = true;

    int32_t settled = count;
    // A negative count is moved to 0 on the device; the next pass measures from there.
    if (!isSimulated() && count < 0 && roboClawComs->SetEncM1(address, 0))
        settled = 0;
    state->currentPos = float(settled);
    state->currentTargetPos = package->disp_target;

    // An expected stall is judged from when it was asked for: a column that rested before homing
    // has been slow for long, and would be taken as stalled at once.
    const bool expectStall = run.liftingPackage && run.liftingPackage->expectStall;
    if (expectStall && !run.expectingStall)
        run.watch = StallWatch(run.fullSpeed, run.initialSpeed(), Clock::now());
    run.expectingStall = expectStall;
    run.watch.update(count - run.prevCount, Clock::now());
    run.prevCount = settled;
    if (logDetail)
        log->info("atstallSpeed: {}, deltaT: {}", int(run.watch.atStallSpeed()), run.watch.secondsAtStallSpeed());

    bool done = false;
    bool stalledUnexpectedly = false;
    const bool stalled = run.watch.stalled();
    if (run.liftingState)
        run.liftingState->isStalled = stalled;
    if (stalled) {
        const bool expected = run.liftingPackage && run.liftingPackage->expectStall;
        if (!expected && logDetail)
            log->warn("stalled");
        if (!package->continuous) {
            done = true;
            stalledUnexpectedly = !expected;
        }
    }

    if (package->trackDisp) {
        const float err = package->disp_target - float(count);
        const float duty = std::clamp(positionGain * err, -maxDuty, maxDuty);
        ok = drive(device, duty) && ok;
        if (!package->continuous && std::fabs(err) < float(device->encoderDeadZone))
            done = true;
        const float span = state->currentTargetPos - state->referencePos;
        // A move that starts on its target is complete while it stays there.
        state->percentFinished = span != 0 ? (float(count) - state->referencePos) / span
                                           : (std::fabs(err) < float(device->encoderDeadZone) ? 1.0f : 0.0f);
    } else if (package->trackVel) {
        const float v = std::clamp(package->vel_target, -1.0f, 1.0f);
        if (isSimulated())
            motionSim->dutyCycle = v * maxDuty;
        else if (v > 0)
            ok = roboClawComs->ForwardM1(address, uint8_t(int(v * maxDuty))) && ok;
        else
            ok = roboClawComs->BackwardM1(address, uint8_t(int(-v * maxDuty))) && ok;
        if (!ok)
            return loseLink("Lost the RoboClaw while following a velocity");
    }
    if (linkGone())
        return loseLink("Lost the RoboClaw's port while tracking");
    // Named with what the RoboClaw reports now: an E-stop or an over-current stalls the column too.
    if (stalledUnexpectedly) {
        failCommand(run.status, fmt::format("Lifting column stalled at {} counts, short of its target {} counts; {}",
                                            count, package->disp_target, errorWordText(device)));
        return PassResult::Failed;
    }
    return done ? PassResult::Done : PassResult::Continue;
}

} // namespace Kelvara
