/*
 * Holds the steps the framing rigs share, so that they refuse bad targets, run commands and talk
 * to the operator in the same way. Checks raise before a rig queues its moves; commands are then
 * started, awaited and judged by their final status, and a failure leaves as an exception logged
 * on the default logger. The setup helpers fill shared pointers that the rig's internals own, and
 * teardown swallows errors because destructors call it.
 */
#include "QV_API_Hardware/Composite_Control/FramingSupport.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/Composite_Control/CompositeFrameBase.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"

namespace Kelvara::framing {

void requireFinite(const std::string& what, const Vector3D& v)
{
    // NaN makes every ordered comparison false, so a later test such as "target < 0" would let it
    // through; it has to be caught here.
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
    // The two limits are sorted first, so an axis that reports them in reverse order is handled
    // too.
    const float lo = std::min(axis.minPosLimit, axis.maxPosLimit);
    const float hi = std::max(axis.minPosLimit, axis.maxPosLimit);
    // Limits are read as floats from the device: allow their rounding.
    const float slack = 1e-4f * std::max(1.0f, std::max(std::fabs(lo), std::fabs(hi)));
    // With limits 0 and 500 the slack is 0.05, so 500.04 passes and 500.06 is refused. The negated
    // form also refuses a NaN target.
    if (!(target >= lo - slack && target <= hi + slack))
        throwLoggerError(defaultLogger(), "{}: target {} is outside the axis travel [{},{}]; nothing moved", what,
                         target, lo, hi);
}

void requireSucceeded(const std::string& what, const std::vector<CommandStatus*>& statuses)
{
    // The first status that failed is the one named in the error; later ones are not looked at.
    for (CommandStatus* status : statuses)
        if (!status->isSuccessful())
            throwLoggerError(defaultLogger(), "{}: command {} did not succeed; the frame position is not updated",
                             what, status->alias);
}

void start(const std::string& what, CommandStatus* status)
{
    if (!status->runASync())
        throwLoggerError(defaultLogger(), "{}: command {} was refused", what, status->alias);
}

void startTogether(const std::string& what, const std::vector<CommandStatus*>& statuses)
{
    for (size_t i = 0; i < statuses.size(); ++i) {
        try {
            start(what, statuses[i]);
        } catch (...) {
            // Only the commands before i were started. If the first is refused, there is nothing
            // to stop.
            for (size_t j = 0; j < i; ++j) {
                statuses[j]->stop();
                statuses[j]->waitFinished();
            }
            throw;
        }
    }
}

void runTogether(const std::string& what, const std::vector<CommandStatus*>& statuses)
{
    startTogether(what, statuses);
    // All statuses are awaited before any is judged, so a failure on one axis is raised only after
    // the others have ended.
    for (CommandStatus* status : statuses)
        status->waitFinished();
    requireSucceeded(what, statuses);
}

void runToEnd(const std::string& what, CommandStatus* status)
{
    // The return value is not used; success is read from the status, as it is for commands started
    // together.
    status->runFull();
    requireSucceeded(what, {status});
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
    // The device is handed a raw pointer, so the shared pointer given back through axis must be
    // held by the rig.
    device->AddAxisInfo(axis.get());
}

void registerAndConnect(ControlSystem* system, DeviceController* controller, std::initializer_list<DeviceInfo*> devices)
{
    system->addDeviceController(controller);
    // Devices are added before the controller is initialised, so that they are part of it when it
    // connects.
    for (DeviceInfo* device : devices)
        controller->addDeviceInfo(device);
    system->initializeController(controller);
}

void disconnectQuietly(std::initializer_list<DeviceController*> controllers)
{
    for (DeviceController* c : controllers) {
        try {
            // A pointer is null when initialisation failed before that controller was made. The
            // try sits inside the loop, so an error from one controller does not keep the next one
            // connected.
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
    // The package must outlive this call because the device's status goes on pointing at it.
    auto set = kept.keep(std::make_shared<LiftingCollumnCommandSetEncoderPos>());
    set->counts = counts;
    runToEnd(what, column.addCommand(set.get()));
}

void ConsoleDialogue::say(const std::string& text) { defaultLogger()->info("{}", text); }

std::string ConsoleDialogue::readLine()
{
    std::string line;
    if (!std::getline(std::cin, line))
        throwLoggerError(defaultLogger(), "{}: standard input ended; calibration aborted, nothing stored", rig);
    // Input with Windows line ends can leave a carriage return: "12.5\r" becomes "12.5".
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
        // strtof stops at the first character it cannot use. Trailing blanks are skipped, so "12.5
        // " is taken, while "12.5 mm" stops at the "m" and is refused. "1e50" overflows to
        // infinity and fails the finite test below.
        while (end && *end && std::isspace(static_cast<unsigned char>(*end)))
            ++end;
        std::string why;
        if (end == begin || (end && *end))
            why = "not a number";
        else if (!std::isfinite(value))
            why = "not a finite number";
        else
            why = accept(value);
        // accept sees finite values only, and its empty answer ends the loop; any other text
        // becomes the logged reason.
        if (why.empty())
            return value;
        defaultLogger()->warn("{}: answer '{}' refused ({}); asking again", rig, answer, why);
    }
}

} // namespace Kelvara::framing
