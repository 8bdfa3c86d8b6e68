// The runtime's network thread: asleep without a connection (no wake-ups at all), awake and
// answering as soon as a connection is made, asleep again once it is dropped, and stopped
// promptly by the runtime's clean-up.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "QV_API/ControlSingleton.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API/Runtime.h"
#include "support/BoundedWait.h"
#include "support/MosquittoBroker.h"
#include "support/MqttPeer.h"
#include "support/ThreadWakeups.h"

using namespace std::chrono_literals;
using Kelvara::ControlSingleton;

namespace {

// Context switches of the network thread over `period`.
uint64_t wakeupsOver(long tid, std::chrono::milliseconds period)
{
    const auto before = qvtest::contextSwitches(tid);
    std::this_thread::sleep_for(period);
    const auto after = qvtest::contextSwitches(tid);
    if (!before || !after)
        throw std::runtime_error("the network thread has gone");
    return *after - *before;
}

// The thread settles into its wait within a few milliseconds of a change.
void settle() { std::this_thread::sleep_for(50ms); }

} // namespace

TEST(NetworkThread, SleepsWithoutABrokerAndWakesForAConnection)
{
    auto runtime = ControlSingleton::GetInstance();
    // The thread names itself once it runs, which may be after the runtime has started it.
    std::optional<long> tid;
    qvtest::waitUntil([&] { return (tid = qvtest::threadIdNamed("qv-network")).has_value(); });
    ASSERT_TRUE(tid) << "no thread named qv-network";
    settle();
    EXPECT_EQ(wakeupsOver(*tid, 500ms), 0u);

    qvtest::MosquittoBroker broker;
    auto manager = runtime->topicManager;
    manager->storeCachedTopicMessage("Kelvara/test/get", "served");
    Kelvara::networkMQTTConnect("127.0.0.1", broker.port());
    {
        // Answered by the thread that was asleep until the connection was made.
        qvtest::MqttPeer peer(broker.port());
        peer.subscribe("Kelvara/test/get/response");
        EXPECT_EQ(peer.request("Kelvara/test/get", "?", "Kelvara/test/get/response"), std::optional<std::string>("served"));
    }

    Kelvara::networkMQTTDisconnect();
    settle();
    EXPECT_EQ(wakeupsOver(*tid, 300ms), 0u);

    // A connection lost to a broker that went away is retried: the thread wakes for the
    // attempts, with growing pauses, rather than on a fixed short period.
    Kelvara::networkMQTTConnect("127.0.0.1", broker.port());
    broker.kill();
    ASSERT_TRUE(qvtest::waitUntil([&] { return !manager->isConnected(); }, 10s));
    settle();
    EXPECT_LT(wakeupsOver(*tid, 1000ms), 40u);
    broker.start();
    ASSERT_TRUE(qvtest::waitUntil([&] { return manager->isConnected(); }, 20s));
    Kelvara::networkMQTTDisconnect();

    // The clean-up ends the sleeping thread at once.
    settle();
    const auto start = std::chrono::steady_clock::now();
    runtime->Cleanup();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(qvtest::contextSwitches(*tid));
}
