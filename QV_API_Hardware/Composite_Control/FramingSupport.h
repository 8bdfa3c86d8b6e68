// Checks and the console dialogue the framing rigs share (internal to the library).
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "QV_API/CommandPackages.h"
#include "QV_API/Logging.h"

namespace Kelvara {

class CommandStatus;
class CompositeFrameBaseInternals;
class ControlSystem;
class DeviceController;
class DeviceInfo;
class LiftingCollumnController;
class LiftingCollumnDeviceInfo;
class PhysicalAxisControlInfo;
class ZaberAxisInfo;
class ZaberDeviceInfo;

namespace framing {

// Raises (logged on the default logger) when a component is not a finite number.
void requireFinite(const std::string& what, const Vector3D& v);
void requireFinite(const std::string& what, float value);
// Raises when `target` lies outside the axis's travel limits as read at connection.
void requireReach(const std::string& what, float target, const PhysicalAxisControlInfo& axis);
// The commands of one rig operation, moving together; `what` names the operation in errors and each
// axis is named as the rig calls it ("the column"). Awaiting them watches every one: as soon as one
// ends without success (it failed, was stopped, or lost its controller), the others are stopped
// and awaited, and the error names the axis and what happened to it. An operation that leaves early
// (an error of its own) stops and awaits whatever still runs.
class RigMotion {
public:
    explicit RigMotion(std::string what);
    ~RigMotion();
    RigMotion(const RigMotion&) = delete;
    RigMotion& operator=(const RigMotion&) = delete;
    // Starts the axis's command; a refusal or a failure at its start stops the others and raises
    // with its reason.
    void start(const std::string& axis, CommandStatus* status);
    // Waits until `status` (every command started, when null) has ended successfully.
    void await(CommandStatus* status = nullptr);

private:
    struct Axis {
        std::string name;
        CommandStatus* status;
    };
    // Stops every other command, awaits them all and raises naming `culprit`.
    [[noreturn]] void stopAllBecause(const Axis& culprit);
    std::string what;
    std::vector<Axis> axes;
};

// Runs one axis's command to its end and raises, naming the axis, unless it succeeded.
void runToEnd(const std::string& what, const std::string& axis, CommandStatus* status);

// Initialises a rig once: refuses a second call (its controllers are still registered), creates
// the internals and runs their initialize; when that fails nothing half-made stays, so the caller
// may try again.
template <typename Rig, typename Internals>
void initializeOnce(Rig& rig, std::shared_ptr<Internals>& internals, ControlSystem* system, bool systemRequired)
{
    if (internals)
        throwLoggerError(defaultLogger(), "{} Already Initialized.", rig.className());
    if (!system && systemRequired)
        throwLoggerError(defaultLogger(), "{}: initialize needs a control system", rig.className());
    rig.system = system;
    internals = std::make_shared<Internals>();
    if (!system)
        return;
    try {
        internals->initialize(&rig);
    } catch (...) {
        internals.reset();
        rig.system = nullptr;
        throw;
    }
}

// A lifting column controller on `port` with one device whose dead zone is 5 counts.
void makeColumn(const std::string& port, std::shared_ptr<LiftingCollumnController>& controller,
                std::shared_ptr<LiftingCollumnDeviceInfo>& device);
// A Zaber device at `address` with one axis description of its own.
void makeZaberDevice(int address, const std::string& axisAlias, std::shared_ptr<ZaberDeviceInfo>& device,
                     std::shared_ptr<ZaberAxisInfo>& axis);
// Registers the controller with its devices and connects it alone: other controllers of the
// caller's system may already be connected.
void registerAndConnect(ControlSystem* system, DeviceController* controller, std::initializer_list<DeviceInfo*> devices);
// Disconnects the connected ones; errors stay in the log (destructors).
void disconnectQuietly(std::initializer_list<DeviceController*> controllers);
// How a command that did not succeed ended: the failure reason its status keeps, a stop, a lost
// controller.
std::string endingOf(CommandStatus* status);
// Sets the column's encoder count and raises unless that succeeded; the package is kept.
void setColumnEncoder(const std::string& what, CompositeFrameBaseInternals& kept, LiftingCollumnDeviceInfo& column,
                      int counts);

// A dialogue on the console: prompts are logged at info on the default logger, answers are read
// from standard input one line each. The end of the input raises, so a calibration stops before it
// stores anything.
class ConsoleDialogue {
public:
    explicit ConsoleDialogue(std::string rigName) : rig(std::move(rigName)) {}
    void say(const std::string& text);
    // Logs the prompt and reads one line.
    std::string ask(const std::string& prompt);
    // Asks until the answer is a number that `accept` takes (it returns "" or why it refuses).
    float askNumber(const std::string& prompt, const std::function<std::string(float)>& accept);

private:
    std::string readLine();
    std::string rig;
};

} // namespace framing
} // namespace Kelvara
