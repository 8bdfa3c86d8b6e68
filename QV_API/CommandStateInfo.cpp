/*
 * Publishes a command's state record in two ways: as text answers stored in the topic manager, and
 * as field-by-field copies into another record. Both walk visitFields. The command's pre-update
 * step triggers the topic answers, and CommandStatus makes the copies under its mutex, for its
 * published record and for snapshots.
 */
#include "QV_API/CommandStateInfo.h"

#include <typeinfo>

#include <fmt/format.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/NetworkTopicManager.h"

namespace Kelvara {

namespace {

// Serves one record's fields for one pass; the topic text is reused across fields.
class FieldServer : public FieldVisitor {
public:
    FieldServer(std::shared_ptr<NetworkTopicManager> manager, std::string prefix)
        : manager(std::move(manager)), topic(std::move(prefix)), prefixLength(topic.size())
    {
    }

    void visit(const FieldRef& field) override
    {
        if (field.flags & Field_NotServed)
            return;
        field.withValue([&](auto& value) { serveValue(field, value); });
    }

private:
    void serve(std::string_view name, const std::string& text)
    {
        // Cuts the text back to the prefix, dropping the previous field's name. For alias "axis1"
        // the result is like "Kelvara/axis1/MovementStateInfo/currentPos/get".
        topic.resize(prefixLength);
        topic += name;
        topic += "/get";
        manager->storeCachedTopicMessage(topic, text);
    }

    static std::string text(float value) { return fmt::format("{:.6f}", value); }
    static std::string text(double value) { return fmt::format("{:.6f}", value); }
    static std::string text(bool value) { return value ? "1" : "0"; }
    static std::string text(const std::string& value) { return value; }
    // Catches the remaining types, as the overloads above win on an exact match. A float 1.5 gives
    // "1.500000" and true gives "1", while a uint8_t 65 comes out here as "65".
    template <typename T> static std::string text(T value) { return fmt::format("{}", value); }

    template <typename T> void serveValue(const FieldRef& field, T& value)
    {
        if constexpr (std::is_same_v<T, EnumView>) {
            serve(field.name, text(value.get()));
        } else if constexpr (std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<uint8_t>>) {
            // Without a pattern, a two-element list "temps" whose firstElement is 1 is served as
            // "temps[1]" and "temps[2]". An empty list stores nothing.
            const std::string pattern = field.elementPattern ? field.elementPattern : std::string(field.name) + "[{}]";
            for (size_t i = 0; i < value.size(); ++i)
                serve(fmt::format(fmt::runtime(pattern), field.firstElement + static_cast<int>(i)), text(value[i]));
        } else {
            serve(field.name, text(value));
        }
    }

    std::shared_ptr<NetworkTopicManager> manager;
    std::string topic;
    // Must stay declared after topic: members initialise in declaration order, and the constructor
    // measures topic because prefix has already been moved from.
    size_t prefixLength;
};

} // namespace

std::string CommandStateInfo::className() { return staticClassName(); }
std::string CommandStateInfo::staticClassName() { return "CommandStateInfo"; }
CommandStateInfo::~CommandStateInfo() = default;

void CommandStateInfo::visitFields(FieldVisitor& v) { v.field("percentFinished", percentFinished); }

void CommandStateInfo::cacheOnNetwork(CommandStatus* status)
{
    if (!status)
        return;
    // Held as a shared pointer and passed on to the server, so the manager outlives the whole
    // walk.
    auto manager = ControlSingleton::GetInstance()->topicManager;
    if (!manager)
        return;
    FieldServer server(std::move(manager), "Kelvara/" + status->alias + "/" + className() + "/");
    visitFields(server);
}

void CommandStateInfo::copyFieldsFrom(CommandStateInfo& other)
{
    // Compares run-time classes. The plan belongs to the receiving record, so the long-lived
    // published record reuses it, while a new snapshot record has to work it out again.
    const std::type_info& type = typeid(*this);
    if (type == typeid(other))
        copyPlan.copy(*this, other, type);
    else
        copySharedFields(*this, other, Field_Default);
}

std::string MovementStateInfo::className() { return staticClassName(); }
std::string MovementStateInfo::staticClassName() { return "MovementStateInfo"; }

// A member left out here is neither served nor copied, so snapshots would show its default value.
void MovementStateInfo::visitFields(FieldVisitor& v)
{
    CommandStateInfo::visitFields(v);
    v.field("referencePos", referencePos);
    v.field("currentTargetPos", currentTargetPos);
    v.field("currentPos", currentPos);
    v.field("currentTargetVel", currentTargetVel);
    v.field("currentVel", currentVel);
    v.field("currentTargetAcc", currentTargetAcc);
    v.field("currentAcc", currentAcc);
    v.field("signedDir", signedDir);
    v.field("homing", homing);
    v.field("isHomed", isHomed);
}

} // namespace Kelvara
