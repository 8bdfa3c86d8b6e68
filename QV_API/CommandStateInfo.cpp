#include "QV_API/CommandStateInfo.h"

#include <fmt/format.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/NetworkTopicManager.h"

namespace Kelvara {

std::string CommandStateInfo::className() { return staticClassName(); }
std::string CommandStateInfo::staticClassName() { return "CommandStateInfo"; }
CommandStateInfo::~CommandStateInfo() = default;

CommandStateInfo::FieldServer::FieldServer(CommandStateInfo& record, CommandStatus* status)
    : manager(ControlSingleton::GetInstance()->topicManager)
    , topic("Kelvara/" + status->alias + "/" + record.className() + "/")
    , prefixLength(topic.size())
{
}

void CommandStateInfo::FieldServer::serveText(const char* field, const std::string& value)
{
    topic.resize(prefixLength);
    topic += field;
    topic += "/get";
    manager->storeCachedTopicMessage(topic, value);
}

void CommandStateInfo::FieldServer::serve(const char* field, float value) { serveText(field, fmt::format("{:.6f}", value)); }
void CommandStateInfo::FieldServer::serve(const char* field, int value) { serveText(field, std::to_string(value)); }
void CommandStateInfo::FieldServer::serve(const char* field, bool value) { serveText(field, value ? "1" : "0"); }

void CommandStateInfo::cacheOnNetwork(CommandStatus* status)
{
    if (!status)
        return;
    FieldServer(*this, status).serve("percentFinished", percentFinished);
}

void CommandStateInfo::copyFieldsFrom(CommandStateInfo& other) { percentFinished = other.percentFinished; }

void MovementStateInfo::copyFieldsFrom(CommandStateInfo& other)
{
    if (auto* movement = dynamic_cast<MovementStateInfo*>(&other))
        *this = *movement;
}

std::string MovementStateInfo::className() { return staticClassName(); }
std::string MovementStateInfo::staticClassName() { return "MovementStateInfo"; }

void MovementStateInfo::cacheOnNetwork(CommandStatus* status)
{
    if (!status)
        return;
    FieldServer server(*this, status);
    server.serve("percentFinished", percentFinished);
    server.serve("referencePos", referencePos);
    server.serve("currentTargetPos", currentTargetPos);
    server.serve("currentPos", currentPos);
    server.serve("currentTargetVel", currentTargetVel);
    server.serve("currentVel", currentVel);
    server.serve("currentTargetAcc", currentTargetAcc);
    server.serve("currentAcc", currentAcc);
    server.serve("signedDir", signedDir);
    server.serve("homing", homing);
    server.serve("isHomed", isHomed);
}

} // namespace Kelvara
