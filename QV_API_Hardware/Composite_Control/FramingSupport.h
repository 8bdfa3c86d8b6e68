// Checks and the console dialogue the framing rigs share (internal to the library).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "QV_API/CommandPackages.h"
#include "QV_API/Logging.h"

namespace Kelvara {

class CommandStatus;
class PhysicalAxisControlInfo;

namespace framing {

// Raises (logged on the default logger) when a component is not a finite number.
void requireFinite(const std::string& what, const Vector3D& v);
void requireFinite(const std::string& what, float value);
// Raises when `target` lies outside the axis's travel limits as read at connection.
void requireReach(const std::string& what, float target, const PhysicalAxisControlInfo& axis);
// Raises unless every status ended successfully; `what` names the operation.
void requireSucceeded(const std::string& what, const std::vector<CommandStatus*>& statuses);
// Starts a command and raises when the controller refuses it.
void start(const std::string& what, CommandStatus* status);
// Starts the commands in order, awaits them in order and raises unless all succeeded. When one is
// refused, those already started are stopped and awaited before the error leaves.
void runTogether(const std::string& what, const std::vector<CommandStatus*>& statuses);
// Runs a command to its end and raises unless it succeeded.
void runToEnd(const std::string& what, CommandStatus* status);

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
