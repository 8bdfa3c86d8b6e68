// How long a command's topics live, through a peer on a real broker: a command that has ended is
// still served (its status lives while its device does) and listed, also in a list that a later
// command's topics made stale; once the device, and with it the status, is gone, its topics are
// forgotten and unsubscribed, and the list no longer names them.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QV_API/ControlSingleton.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API/Runtime.h"
#include "QV_API/control/ControlFixture.h"
#include "support/MosquittoBroker.h"
#include "support/MqttPeer.h"

using namespace Kelvara;
using namespace std::chrono_literals;

namespace {

class CommandTopicsTest : public qvtest::ControlFixture {
public:
    qvtest::MosquittoBroker broker;
    std::shared_ptr<NetworkTopicManager> manager;
    std::unique_ptr<qvtest::MqttPeer> peer;

    void SetUp() override
    {
        ControlFixture::SetUp();
        networkMQTTConnect("127.0.0.1", broker.port());
        manager = ControlSingleton::GetInstance()->topicManager;
        peer = std::make_unique<qvtest::MqttPeer>(broker.port());
        peer->subscribe("Kelvara/TopicList/get/response");
    }

    void TearDown() override
    {
        peer.reset();
        networkMQTTDisconnect();
        ControlFixture::TearDown();
    }

    std::vector<std::string> listAskedByThePeer()
    {
        std::vector<std::string> lines;
        std::istringstream text(
            peer->request("Kelvara/TopicList/get", "", "Kelvara/TopicList/get/response").value_or(""));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

    static size_t countUnder(const std::vector<std::string>& topics, const std::string& prefix)
    {
        return std::count_if(topics.begin(), topics.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    }

    size_t topicsUnder(const std::string& prefix)
    {
        std::lock_guard lock(manager->topicMutex);
        size_t n = 0;
        for (const auto* table : {&manager->receivedTopicMessages, &manager->cachedTopicMessages})
            for (const auto& entry : *table)
                n += entry.first.rfind(prefix, 0) == 0;
        return n;
    }
};

TEST_F(CommandTopicsTest, EndedCommandsAreServedUntilTheirDeviceIsGone)
{
    qvtest::FakeController controller;
    auto device = std::make_unique<qvtest::FakeDeviceInfo>();
    device->alias = "lift";
    controller.addDeviceInfo(device.get());
    system.addDeviceController(&controller);
    system.initializeController(&controller);

    qvtest::FakeMovementPackage first, second;
    first.disp_target = 3.0f;
    CommandStatus* ended = system.addDeviceCommand(device.get(), &first);
    ASSERT_TRUE(QV_BOUNDED(ended->runFull()));
    const std::string endedPrefix = "Kelvara/" + ended->alias + "/";
    const std::string position = endedPrefix + "MovementStateInfo/currentPos/get";
    const std::vector<std::string> firstList = listAskedByThePeer();
    EXPECT_EQ(countUnder(firstList, position), 2u) << "a served topic is listed twice";

    // A later command's topics make the list stale; asked again, it names both commands.
    second.disp_target = 1.0f;
    CommandStatus* later = system.addDeviceCommand(device.get(), &second);
    ASSERT_TRUE(QV_BOUNDED(later->runFull()));
    const std::string laterPrefix = "Kelvara/" + later->alias + "/";
    const std::vector<std::string> bothLists = listAskedByThePeer();
    EXPECT_EQ(countUnder(bothLists, endedPrefix), countUnder(firstList, endedPrefix));
    EXPECT_EQ(countUnder(bothLists, laterPrefix), countUnder(firstList, endedPrefix));
    EXPECT_EQ(manager->listedTopics(), bothLists);
    peer->subscribe(position + "/response");
    EXPECT_TRUE(peer->request(position, "?", position + "/response").has_value()) << "the ended command is served";

    // The device leaves its controller and is freed: its statuses go, and their topics with them.
    controller.removeDeviceInfo(device.get());
    device.reset();
    EXPECT_EQ(topicsUnder(endedPrefix), 0u);
    EXPECT_EQ(topicsUnder(laterPrefix), 0u);
    const std::vector<std::string> afterList = listAskedByThePeer();
    EXPECT_EQ(countUnder(afterList, endedPrefix) + countUnder(afterList, laterPrefix), 0u);
    EXPECT_EQ(afterList.size(), firstList.size() - countUnder(firstList, endedPrefix));
    EXPECT_EQ(peer->request(position, "?", position + "/response", 300ms), std::nullopt);
    QV_BOUNDED(controller.disconnect(true));
}

} // namespace
