// Shared pieces of the MQTT mirror tests: counting log records, a network pump that drives a topic
// manager the way the runtime's network thread does, and the control fixture mirrored to a broker.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "QV_API/NetworkTopicManager.h"
#include "QV_API/Runtime.h"
#include "QV_API/control/ControlFixture.h"
#include "support/MosquittoBroker.h"
#include "support/MqttPeer.h"

namespace qvtest {

// Records logged on `loggerName` at `level` (spdlog's numbering) whose text contains `part`.
int countLogged(const std::string& loggerName, int level, const std::string& part);

// Runs update() and waitForTraffic() on its own thread until destroyed.
class NetworkPump {
public:
    explicit NetworkPump(std::shared_ptr<Kelvara::NetworkTopicManager> manager);
    ~NetworkPump();

private:
    std::shared_ptr<Kelvara::NetworkTopicManager> manager_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The control fixture with the runtime's mirror connected to a broker of its own on loopback.
class MirroredControlFixture : public ControlFixture {
public:
    MosquittoBroker broker;

    void SetUp() override
    {
        ControlFixture::SetUp();
        Kelvara::networkMQTTConnect("127.0.0.1", broker.port());
    }
    void TearDown() override
    {
        Kelvara::networkMQTTDisconnect();
        ControlFixture::TearDown();
    }
};

// What a peer gets back when it asks on a served topic.
inline std::string ask(MqttPeer& peer, const std::string& served)
{
    peer.subscribe(served + "/response");
    return peer.request(served, "?", served + "/response").value_or("<no answer>");
}

} // namespace qvtest
