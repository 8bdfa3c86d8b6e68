// A running movement command mirrored through the runtime's network thread to a peer on a real
// broker: the peer reads a state field and changes a parameter of the running command.
#include <string>

#include <gtest/gtest.h>

#include "QV_API/ControlSingleton.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API/Runtime.h"
#include "QV_API/control/ControlFixture.h"
#include "MqttTestUtil.h"

using namespace Kelvara;

namespace {

class MovementMirrorTest : public qvtest::ControlFixture {
public:
    qvtest::MosquittoBroker broker;
    qvtest::FakeMovementPackage package;
    CommandStatus* status = nullptr;
    std::shared_ptr<NetworkTopicManager> manager;

    void SetUp() override
    {
        ControlFixture::SetUp();
        networkMQTTConnect("127.0.0.1", broker.port());
        manager = ControlSingleton::GetInstance()->topicManager;
        package.continuous = true;
        package.disp_target = 10;
        status = add(package, deviceA);
        ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    }

    void TearDown() override
    {
        status->stop();
        QV_BOUNDED(status->waitFinished());
        networkMQTTDisconnect();
        ControlFixture::TearDown();
    }

    void step()
    {
        status->update(true);
        ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    }

    std::string topic(const std::string& className, const std::string& field)
    {
        return "Kelvara/" + status->alias + "/" + className + "/" + field;
    }
};

using qvtest::ask;

TEST_F(MovementMirrorTest, PeerReadsAStateField)
{
    step();
    qvtest::MqttPeer peer(broker.port());
    EXPECT_EQ(ask(peer, topic("MovementStateInfo", "currentPos/get")), "1.000000");
    step();
    EXPECT_EQ(ask(peer, topic("MovementStateInfo", "currentPos/get")), "2.000000");
}

TEST_F(MovementMirrorTest, PeerSetIsAppliedAtTheNextPassAndServedFromTheOneAfter)
{
    const std::string velocity = topic("FakeMovementPackage", "vel_target");
    qvtest::MqttPeer peer(broker.port());
    peer.publish(velocity + "/set", "12.5");
    QV_WAIT_UNTIL(manager->getLatestTopicMessage(velocity + "/set", "") == "12.5");

    step();
    EXPECT_FLOAT_EQ(package.vel_target, 12.5f);
    EXPECT_EQ(ask(peer, velocity + "/get"), "0") << "the pass that applies it serves the old value";
    EXPECT_EQ(manager->getLatestTopicMessage(velocity + "/set", "x"), "");
    step();
    EXPECT_EQ(ask(peer, velocity + "/get"), "12.5");
    EXPECT_FLOAT_EQ(package.vel_target, 12.5f) << "taken once";
}

TEST_F(MovementMirrorTest, BrokerRestartWhileTheCommandRunsFreely)
{
    status->update(false);
    broker.kill();
    QV_WAIT_UNTIL(!manager->isConnected());
    const int passes = deviceA.passes;
    QV_WAIT_UNTIL(deviceA.passes > passes + 100) << "the loop keeps running without a broker";

    broker.start();
    QV_WAIT_UNTIL(manager->isConnected());
    qvtest::MqttPeer peer(broker.port());
    // The manager subscribes its topics again after the connection is back; until the broker has
    // taken those subscriptions a request goes unheard, as it would for any peer.
    std::string answer;
    QV_WAIT_UNTIL((answer = ask(peer, topic("MovementStateInfo", "currentPos/get"))) != "<no answer>");
    EXPECT_EQ(answer, "10.000000");
    EXPECT_FALSE(status->isFinished());
}

} // namespace
