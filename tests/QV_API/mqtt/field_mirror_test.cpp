// Every described field of the core's and the lifting column's packages and records, through a
// peer on a real broker: parameters are served on "/get" and taken from "/set", record fields are
// served in their fixed text form, and fields kept off the network have no topic.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "QV_API/ControlSingleton.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API/QV_API.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnCommands.h"
#include "support/BoundedWait.h"
#include "support/MosquittoBroker.h"
#include "support/MqttPeer.h"

using namespace Kelvara;
using namespace std::chrono_literals;
using Values = std::vector<std::pair<std::string, std::string>>;

namespace {

// The same text is published by the peer, compared with fieldText() and expected back as the
// answer, so each value must already be in the form that fieldText() writes.
const Values kMovementValues = {{"acc_target", "4.25"}, {"disp_absolute", "0"}, {"disp_target", "2.5"},
                                {"vel_target", "-3"},   {"trackDisp", "0"},     {"trackVel", "0"},
                                {"trackAcc", "0"},      {"units", "1"}};

// The values with a decimal point all differ, so two fields mixed up would be noticed. They are
// also exact in binary, so formatting them brings no rounding.
const Values kMovementStateValues = {
    {"percentFinished", "0.5"},  {"referencePos", "1.5"}, {"currentTargetPos", "2.5"}, {"currentPos", "-3.5"},
    {"currentTargetVel", "4.5"}, {"currentVel", "5.5"},   {"currentTargetAcc", "6.5"}, {"currentAcc", "7.5"},
    {"signedDir", "-1"},         {"homing", "1"},         {"isHomed", "1"}};

// Members are built in the order declared and destroyed in reverse, so the runtime exists before
// the broker and outlives it, and the broker is still running throughout TearDown().
class FieldMirrorTest : public ::testing::Test {
public:
    ControlSystem system; // starts the runtime and its network thread
    qvtest::MosquittoBroker broker;
    std::shared_ptr<NetworkTopicManager> manager;
    std::unique_ptr<qvtest::MqttPeer> peer;

    void SetUp() override
    {
        networkMQTTConnect("127.0.0.1", broker.port());
        manager = ControlSingleton::GetInstance()->topicManager;
        peer = std::make_unique<qvtest::MqttPeer>(broker.port());
    }

    void TearDown() override
    {
        // The peer leaves first, while the broker is still there, and then the runtime
        // disconnects.
        peer.reset();
        networkMQTTDisconnect();
    }

    // Topics served under `prefix`, by field name.
    std::set<std::string> servedFields(const std::string& prefix)
    {
        // Cuts the prefix and the last four characters, the length of "/get" or "/set", from each
        // topic: with the prefix "Kelvara/a/R/", the topic "Kelvara/a/R/units/get" gives "units".
        // A field with both topics appears once, because this is a set.
        std::set<std::string> fields;
        // The network thread works on the same manager, so the cache is walked under its mutex.
        std::lock_guard lock(manager->topicMutex);
        for (const auto& [topic, value] : manager->cachedTopicMessages)
            if (topic.rfind(prefix, 0) == 0 && topic.size() > prefix.size() + 4)
                fields.insert(topic.substr(prefix.size(), topic.size() - prefix.size() - 4));
        return fields;
    }

    std::string ask(const std::string& served)
    {
        // Subscribing comes before the request, so the response cannot arrive unheard. A missing
        // answer becomes a visible text that equals none of the expected values.
        peer->subscribe(served + "/response");
        return peer->request(served, "?", served + "/response").value_or("<no answer>");
    }

    // Publishes until the manager has the value: its subscription may reach the broker late.
    void setFromPeer(const std::string& topic, const std::string& value)
    {
        // The inner wait gives each message 200 ms to arrive, then the outer one publishes again
        // until its own time runs out.
        const bool arrived = qvtest::waitUntil([&] {
            peer->publish(topic, value);
            return qvtest::waitUntil([&] { return manager->getLatestTopicMessage(topic, "") == value; }, 200ms);
        });
        // A failed assertion leaves only this helper; the calling test carries on and reports
        // further mismatches.
        ASSERT_TRUE(arrived) << topic;
    }
};

TEST_F(FieldMirrorTest, PackageParametersAreServedAndTakenFromThePeer)
{
    struct Case {
        const char* name;
        std::function<std::shared_ptr<DeviceCommandPackage>()> make;
        Values values; // the served parameters, with a value other than the default
    };
    // The two packages with empty lists must serve no parameter at all.
    const std::vector<Case> cases = {
        {"MovementCommandPackage", [] { return std::make_shared<MovementCommandPackage>(); }, kMovementValues},
        {"LiftingCollumnCommandMovementPackage", [] { return std::make_shared<LiftingCollumnCommandMovementPackage>(); },
         kMovementValues},
        {"LiftingCollumnCommandSetEncoderPos", [] { return std::make_shared<LiftingCollumnCommandSetEncoderPos>(); }, {}},
        {"TimeDelayDeviceCommand", [] { return std::make_shared<TimeDelayDeviceCommand>(); }, {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CommandStatus status;
        // The alias is part of the topic, so each row gets its own prefix and does not see topics
        // cached for another.
        status.alias = std::string("mirror_") + row.name;
        // The package is synchronised three times: the first call puts its topics up, the second
        // takes over what the peer has set, and the third serves the new values.
        auto package = row.make();
        package->syncFromNetwork(&status);
        const std::string prefix = "Kelvara/" + status.alias + "/" + row.name + "/";

        std::set<std::string> expected;
        for (const auto& [field, value] : row.values)
            expected.insert(field);
        // The sets must be equal, so a field served without being listed fails just as a missing
        // one does.
        EXPECT_EQ(servedFields(prefix), expected);

        for (const auto& [field, value] : row.values)
            setFromPeer(prefix + field + "/set", value);
        package->syncFromNetwork(&status);
        // Checks the package's own fields first, before the answers over the network are compared.
        for (const auto& [field, value] : row.values)
            EXPECT_EQ(fieldText(*package, field), value) << field;
        package->syncFromNetwork(&status);
        for (const auto& [field, value] : row.values)
            EXPECT_EQ(ask(prefix + field + "/get"), value) << field;
    }
}

TEST_F(FieldMirrorTest, RecordFieldsAreServedInTheirTextForm)
{
    struct Case {
        const char* name;
        std::function<std::shared_ptr<CommandStateInfo>()> make;
        Values values;
        std::set<std::string> notServed;
    };
    // Extends the movement record's values by isStalled, which is set on the record but must not
    // get a topic.
    Values lifting = kMovementStateValues;
    lifting.emplace_back("isStalled", "1");
    const std::vector<Case> cases = {
        {"CommandStateInfo", [] { return std::make_shared<CommandStateInfo>(); }, {{"percentFinished", "0.25"}}, {}},
        {"MovementStateInfo", [] { return std::make_shared<MovementStateInfo>(); }, kMovementStateValues, {}},
        {"LiftingCollumnMovementStateInfo", [] { return std::make_shared<LiftingCollumnMovementStateInfo>(); }, lifting,
         {"isStalled"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CommandStatus status;
        status.alias = std::string("mirror_") + row.name;
        auto record = row.make();
        // The fields are filled before the record is cached, since the topics are to carry these
        // values.
        for (const auto& [field, value] : row.values)
            ASSERT_TRUE(setFieldText(*record, field, value)) << field;
        record->cacheOnNetwork(&status);
        const std::string prefix = "Kelvara/" + status.alias + "/" + row.name + "/";

        std::set<std::string> expected;
        for (const auto& [field, value] : row.values)
            if (!row.notServed.count(field))
                expected.insert(field);
        EXPECT_EQ(servedFields(prefix), expected);
        for (const auto& [field, value] : row.values) {
            // A field kept off the network has no topic to ask, and its absence was already
            // checked by the comparison of the sets.
            if (row.notServed.count(field))
                continue;
            // A decimal point in the listed text marks a float, which is served with six decimals:
            // "-3.5" is expected as "-3.500000", while "1" stays "1". A float added to the lists
            // therefore has to be written with a point.
            const bool isFloat = value.find('.') != std::string::npos;
            EXPECT_EQ(ask(prefix + field + "/get"), isFloat ? fmt::format("{:.6f}", std::stof(value)) : value) << field;
        }
    }
}

} // namespace
