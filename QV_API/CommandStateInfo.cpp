#include "QV_API/CommandStateInfo.h"

#include <fmt/format.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/NetworkTopicManager.h"

namespace Kelvara {

namespace {

std::string floatText(float value) { return fmt::format("{:.6f}", value); }
std::string boolText(bool value) { return value ? "1" : "0"; }

} // namespace

std::string CommandStateInfo::className() { return staticClassName(); }
std::string CommandStateInfo::staticClassName() { return "CommandStateInfo"; }
CommandStateInfo::~CommandStateInfo() = default;

std::string CommandStateInfo::topicPrefix(CommandStatus* status)
{
    return "Kelvara/" + status->alias + "/" + className() + "/";
}

void CommandStateInfo::serveField(const std::string& prefix, const char* field, const std::string& value)
{
    ControlSingleton::GetInstance()->topicManager->storeCachedTopicMessage(prefix + field + "/get", value);
}

void CommandStateInfo::cacheOnNetwork(CommandStatus* status)
{
    if (!status)
        return;
    serveField(topicPrefix(status), "percentFinished", floatText(percentFinished));
}

std::string MovementStateInfo::className() { return staticClassName(); }
std::string MovementStateInfo::staticClassName() { return "MovementStateInfo"; }

void MovementStateInfo::cacheOnNetwork(CommandStatus* status)
{
    if (!status)
        return;
    CommandStateInfo::cacheOnNetwork(status);
    const std::string prefix = topicPrefix(status);
    serveField(prefix, "referencePos", floatText(referencePos));
    serveField(prefix, "currentTargetPos", floatText(currentTargetPos));
    serveField(prefix, "currentPos", floatText(currentPos));
    serveField(prefix, "currentTargetVel", floatText(currentTargetVel));
    serveField(prefix, "currentVel", floatText(currentVel));
    serveField(prefix, "currentTargetAcc", floatText(currentTargetAcc));
    serveField(prefix, "currentAcc", floatText(currentAcc));
    serveField(prefix, "signedDir", std::to_string(signedDir));
    serveField(prefix, "homing", boolText(homing));
    serveField(prefix, "isHomed", boolText(isHomed));
}

} // namespace Kelvara
