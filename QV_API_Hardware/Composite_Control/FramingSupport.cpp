/*
 * Supplies the checks, the supervised motion, the controller setup and the console questions that
 * the rigs build on. The checks raise before a rig starts its commands. A RigMotion holds the
 * commands started for one operation, polls them together and, on a failure or an early exit,
 * stops and awaits those still running. Commands and devices are passed as raw pointers, so the
 * rig's internals must keep the objects alive throughout.
 */
#include "QV_API_Hardware/Composite_Control/FramingSupport.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/Composite_Control/CompositeFrameBase.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"

namespace Kelvara::framing {

void requireFinite(const std::string& what, const Vector3D& v)
{
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
        throwLoggerError(defaultLogger(), "{}: [{},{},{}] is not a finite position; nothing moved", what, v.x, v.y,
                         v.z);
}

void requireFinite(const std::string& what, float value)
{
    if (!std::isfinite(value))
        throwLoggerError(defaultLogger(), "{}: {} is not a finite value; nothing moved", what, value);
}

void requireReach(const std::string& what, float target, const PhysicalAxisControlInfo& axis)
{
    // The two limits may come in either order, so they are sorted before the comparison.
    const float lo = std::min(axis.minPosLimit, axis.maxPosLimit);
    const float hi = std::max(axis.minPosLimit, axis.maxPosLimit);
    // Limits are read as floats from the device: allow their rounding.
    const float slack = 1e-4f * std::max(1.0f, std::max(std::fabs(lo), std::fabs(hi)));
    // For a travel of [0,500] the slack is 0.05: a target of 500.04 passes and 500.06 is refused.
    // Written as a negated range test so that a NaN target is refused as well.
    if (!(target >= lo - slack && target <= hi + slack))
        throwLoggerError(defaultLogger(), "{}: target {} is outside the axis travel [{},{}]; nothing moved", what,
                         target, lo, hi);
}

namespace {
// How often a rig looks over the commands it awaits: a failure is acted on well within 0.2 s.
constexpr auto watchPeriod = std::chrono::milliseconds(10);
} // namespace

std::string endingOf(CommandStatus* status)
{
    // The recorded reason takes precedence over a cancellation, and a bare "failed" is left for a
    // command with neither. Meaningful only once the command has ended.
    const std::string reason = status->internals->failureReason();
    std::string ending = !reason.empty() ? "failed: " + reason : status->isCancelled() ? "was stopped" : "failed";
    DeviceController* controller = status->deviceController();
    if (!controller || !controller->isConnected())
        ending += "; its controller is disconnected";
    return ending;
}

RigMotion::RigMotion(std::string what) : what(std::move(what)) {}

// Two passes: the first asks the axes to stop, the second waits. Waiting inside the first loop
// would let the later axes run on while an earlier one comes to rest.
RigMotion::~RigMotion()
{
    // Finished commands keep their result; only what still runs is stopped.
    for (const Axis& a : axes)
        a.status->internals->stopUnfinished();
    for (const Axis& a : axes)
        a.status->waitFinished();
}

void RigMotion::start(const std::string& axis, CommandStatus* status)
{
    // An error raised here leaves through the destructor, which stops the others. A refusal raises
    // from runASync with its reason; a command that failed as it started returns false, keeping why.
    if (!status->runASync())
        throwLoggerError(defaultLogger(), "{}: {} (command {}) {}", what, axis, status->alias, endingOf(status));
    // Recorded only after a successful start, so a command that failed to start is not among those
    // the destructor stops and awaits.
    axes.push_back({axis, status});
}

void RigMotion::await(CommandStatus* until)
{
    for (;;) {
        CommandStatus* running = nullptr;
        // The scan goes on past a running axis, so a failure further down the list is seen in the
        // same pass. The first unfinished command is remembered merely as something to sleep on.
        for (const Axis& a : axes) {
            if (!a.status->isFinished()) {
                running = running ? running : a.status;
                continue;
            }
            if (!a.status->isSuccessful())
                stopAllBecause(a);
        }
        if (!running || (until && until->isFinished()))
            return;
        // Sleeps on one command for at most the watch period, then looks at them all again.
        // Waiting for it to finish would hide the failure of another axis until then.
        running->internals->waitFinishedFor(watchPeriod);
    }
}

void RigMotion::stopAllBecause(const Axis& failed)
{
    // A copy, because the caller passes a reference into axes, and axes is cleared before the name
    // is used in the message.
    const Axis culprit = failed;
    std::string stopped;
    for (const Axis& a : axes) {
        // A command that had already finished is left out of the list, so the error names the axes
        // that this call really stopped.
        if (a.status != culprit.status && a.status->internals->stopUnfinished())
            stopped += (stopped.empty() ? "" : ", ") + a.name;
    }
    for (const Axis& a : axes)
        a.status->waitFinished();
    const std::string ending = endingOf(culprit.status);
    // With the list empty, the destructor that runs as the error leaves has nothing to stop or
    // await a second time.
    axes.clear();
    if (stopped.empty())
        throwLoggerError(defaultLogger(), "{}: {} {}", what, culprit.name, ending);
    throwLoggerError(defaultLogger(), "{}: {} {}; stopped {} with it", what, culprit.name, ending, stopped);
}

void runToEnd(const std::string& what, const std::string& axis, CommandStatus* status)
{
    RigMotion motion(what);
    motion.start(axis, status);
    motion.await();
}

void makeColumn(const std::string& port, std::shared_ptr<LiftingCollumnController>& controller,
                std::shared_ptr<LiftingCollumnDeviceInfo>& device)
{
    controller = std::make_shared<LiftingCollumnController>();
    controller->port = port;
    device = std::make_shared<LiftingCollumnDeviceInfo>();
    device->encoderDeadZone = 5;
}

void makeZaberDevice(int address, const std::string& axisAlias, std::shared_ptr<ZaberDeviceInfo>& device,
                     std::shared_ptr<ZaberAxisInfo>& axis)
{
    axis = std::make_shared<ZaberAxisInfo>();
    axis->alias = axisAlias;
    device = std::make_shared<ZaberDeviceInfo>();
    device->zaberDeviceAddress = address;
    // The device receives a raw pointer; ownership stays with the shared pointer handed back
    // through axis, which the rig must hold.
    device->AddAxisInfo(axis.get());
}

void registerAndConnect(ControlSystem* system, DeviceController* controller, std::initializer_list<DeviceInfo*> devices)
{
    system->addDeviceController(controller);
    // Devices are attached before the connection is made, because the travel limits that
    // requireReach relies on are read at connection.
    for (DeviceInfo* device : devices)
        controller->addDeviceInfo(device);
    system->initializeController(controller);
}

void disconnectQuietly(std::initializer_list<DeviceController*> controllers)
{
    for (DeviceController* c : controllers) {
        // The try sits inside the loop so that one failing disconnection does not keep the next
        // controller from its turn. Nothing may escape, since the callers are destructors and an
        // exception leaving one ends the program.
        try {
            if (c && c->isConnected())
                c->disconnect(true);
        } catch (...) {
            // The disconnection has logged its error.
        }
    }
}

void setColumnEncoder(const std::string& what, CompositeFrameBaseInternals& kept, LiftingCollumnDeviceInfo& column,
                      int counts)
{
    // Blocks until the count is set, under a RigMotion of its own, so it can be called while
    // another motion is still in progress.
    auto set = kept.keep(std::make_shared<LiftingCollumnCommandSetEncoderPos>());
    set->counts = counts;
    runToEnd(what, "the column", column.addCommand(set.get()));
}

void ConsoleDialogue::say(const std::string& text) { defaultLogger()->info("{}", text); }

std::string ConsoleDialogue::readLine()
{
    std::string line;
    if (!std::getline(std::cin, line))
        throwLoggerError(defaultLogger(), "{}: standard input ended; calibration aborted, nothing stored", rig);
    // Input with CRLF line endings leaves the carriage return on the line after getline.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string ConsoleDialogue::ask(const std::string& prompt)
{
    say(prompt);
    return readLine();
}

float ConsoleDialogue::askNumber(const std::string& prompt, const std::function<std::string(float)>& accept)
{
    for (;;) {
        const std::string answer = ask(prompt);
        const char* begin = answer.c_str();
        char* end = nullptr;
        const float value = std::strtof(begin, &end);
        // Trailing white space is skipped, so "12.5 " is read as 12.5 while "12mm" stops at the m
        // and is refused. The cast matters because isspace is undefined for negative char values.
        while (end && *end && std::isspace(static_cast<unsigned char>(*end)))
            ++end;
        std::string why;
        if (end == begin || (end && *end))
            why = "not a number";
        else if (!std::isfinite(value))
            why = "not a finite number";
        else
            why = accept(value);
        if (why.empty())
            return value;
        defaultLogger()->warn("{}: answer '{}' refused ({}); asking again", rig, answer, why);
    }
}

} // namespace Kelvara::framing
