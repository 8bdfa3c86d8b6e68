// The topic manager against a real broker, with a libmosquitto peer on the other side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/common.h>

#include "MqttTestUtil.h"
#include "support/BoundedWait.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/NetworkTopicManager.h"
#include "support/MosquittoBroker.h"
#include "support/MqttPeer.h"

using namespace std::chrono_literals;
using Kelvara::NetworkTopicManager;
using qvtest::waitUntil;

namespace {

// Both levels are kept as plain ints for countLogged. The log outlives a single test, so most
// checks take the count before and after a step and compare the difference.
constexpr int errorLevel = spdlog::level::err;
constexpr int warnLevel = spdlog::level::warn;

// The members are declared in order of dependence: the pump holds the manager and the manager
// talks to the broker, so destruction in reverse order ends the pump first and the broker last.
class TopicManagerTest : public ::testing::Test {
protected:
    qvtest::MosquittoBroker broker;
    std::shared_ptr<NetworkTopicManager> manager = std::make_shared<NetworkTopicManager>();
    std::unique_ptr<qvtest::NetworkPump> pump;

    // A separate step rather than part of SetUp, because one test has to use topics before a
    // connection exists. The pump is created once initialize has returned true.
    void connect()
    {
        ASSERT_TRUE(manager->initialize("127.0.0.1", broker.port()));
        pump = std::make_unique<qvtest::NetworkPump>(manager);
    }
    // Stops the pump while the manager and broker still exist. Resetting a null pump does nothing,
    // so this also holds for a test that never connected.
    void TearDown() override { pump.reset(); }
};

TEST_F(TopicManagerTest, ServedTopicIsAnsweredOnResponseAndOthersAreNot)
{
    connect();
    manager->storeCachedTopicMessage("Kelvara/Dev_commandId_0/P/x/get", "0.5");
    // The read returns the default, and it also makes the topic known to the manager, which the
    // publish further down depends on.
    EXPECT_EQ(manager->getLatestTopicMessage("Kelvara/Dev_commandId_0/P/y/set", ""), "");

    qvtest::MqttPeer peer(broker.port());
    // The wildcard also covers the "/response" topics, so an unwanted answer to the "/set" topic
    // would reach this peer and be seen by the last check.
    peer.subscribe("Kelvara/#");
    EXPECT_EQ(peer.request("Kelvara/Dev_commandId_0/P/x/get", "?", "Kelvara/Dev_commandId_0/P/x/get/response"), "0.5");

    // A known but unserved topic takes the payload as its received value and answers nothing.
    peer.publish("Kelvara/Dev_commandId_0/P/y/set", "7");
    // The payload arrives through the broker at some later moment, hence the polling. The default
    // passed here differs from "7", so a match can only come from the peer.
    EXPECT_TRUE(waitUntil([&] { return manager->getLatestTopicMessage("Kelvara/Dev_commandId_0/P/y/set", "") == "7"; }));
    // Checked after the value has arrived, so the manager has already handled the message and the
    // silence isn't just a message still on its way.
    EXPECT_EQ(peer.waitFor("Kelvara/Dev_commandId_0/P/y/set/response", 300ms), std::nullopt);
}

TEST_F(TopicManagerTest, TopicListNamesServedTopicsTwiceAndNotItself)
{
    connect();
    manager->storeCachedTopicMessage("Kelvara/A/P/x/get", "1");
    manager->storeCachedTopicMessage("Kelvara/A/P/y/get", "2");
    // Called for its side effect: a topic that is only read enters the list too, but once, where a
    // served one enters twice.
    manager->getLatestTopicMessage("Kelvara/A/P/x/set", "");

    qvtest::MqttPeer peer(broker.port());
    // Subscribed before the request goes out, otherwise the answer could be published while nobody
    // listens.
    peer.subscribe("Kelvara/TopicList/get/response");
    const auto list = peer.request("Kelvara/TopicList/get", "", "Kelvara/TopicList/get/response");
    ASSERT_TRUE(list);
    std::vector<std::string> lines;
    std::istringstream in(*list);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Two served topics twice each plus one read topic gives five lines. The exact match also
    // proves that the list topic itself is absent.
    EXPECT_THAT(lines, ::testing::UnorderedElementsAre("Kelvara/A/P/x/get", "Kelvara/A/P/x/get", "Kelvara/A/P/y/get",
                                                       "Kelvara/A/P/y/get", "Kelvara/A/P/x/set"));
    std::lock_guard lock(manager->topicMutex);
    // Unlike the check above, this one compares order as well: the answer must list the topics
    // just as the manager holds them.
    EXPECT_EQ(manager->topicList, lines);
}

TEST_F(TopicManagerTest, TopicsUsedBeforeConnectingAreSubscribedOnConnect)
{
    // No client exists yet, so nothing can be subscribed at this point. The request below is
    // answered only if connecting catches up on topics already in use.
    manager->storeCachedTopicMessage("Kelvara/A/P/early/get", "early");
    connect();
    qvtest::MqttPeer peer(broker.port());
    peer.subscribe("Kelvara/A/P/early/get/response");
    EXPECT_EQ(peer.request("Kelvara/A/P/early/get", "?", "Kelvara/A/P/early/get/response"), "early");
}

TEST_F(TopicManagerTest, BrokerRestartIsSurvivedAndTopicsAreSubscribedAgain)
{
    connect();
    manager->storeCachedTopicMessage("Kelvara/A/P/x/get", "0");
    // A command loop keeps serving and reading while the broker goes away and comes back.
    std::atomic<bool> stop{false};
    // The lambda captures the manager and the stop flag by reference, so the thread has to be
    // joined before the test's locals go away.
    std::thread traffic([&] {
        for (int i = 0; !stop; ++i) {
            // The modulo keeps the served text between "0" and "999", digits only, which is what
            // the pattern further down accepts.
            manager->storeCachedTopicMessage("Kelvara/A/P/x/get", std::to_string(i % 1000));
            manager->getLatestTopicMessage("Kelvara/A/P/x/set", "");
            std::this_thread::sleep_for(1ms);
        }
    });
    const int errorsBefore = qvtest::countLogged("MQTT", errorLevel, "");

    broker.kill();
    EXPECT_TRUE(waitUntil([&] { return !manager->isConnected(); }));
    // Several failed reconnect attempts pass while the broker is away.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(qvtest::countLogged("MQTT", errorLevel, "") - errorsBefore, 1) << "the loss is reported once";

    broker.start();
    EXPECT_TRUE(waitUntil([&] { return manager->isConnected(); }));
    {
        qvtest::MqttPeer peer(broker.port());
        peer.subscribe("Kelvara/A/P/x/get/response");
        const auto answer = peer.request("Kelvara/A/P/x/get", "?", "Kelvara/A/P/x/get/response");
        ASSERT_TRUE(answer);
        // The traffic thread replaces the value about every millisecond, so only its form can be
        // checked, not a particular number.
        EXPECT_THAT(*answer, ::testing::MatchesRegex("[0-9]+"));
        peer.publish("Kelvara/A/P/x/set", "5");
        // The traffic thread reads this same topic all the time, so the check relies on a plain
        // read leaving the received value in place.
        EXPECT_TRUE(waitUntil([&] { return manager->getLatestTopicMessage("Kelvara/A/P/x/set", "") == "5"; }));
    }
    stop = true;
    traffic.join();
    EXPECT_EQ(qvtest::countLogged("MQTT", spdlog::level::info, "Reconnected"), 1);
}

TEST_F(TopicManagerTest, DeInitializeForgetsTopicsAndANewConnectionServesAgain)
{
    connect();
    manager->storeCachedTopicMessage("Kelvara/A/P/x/get", "1");
    EXPECT_TRUE(manager->deInitialize());
    EXPECT_FALSE(manager->isConnected());
    EXPECT_FALSE(manager->waitForTraffic(1000));
    {
        // The mutex is held just for this inner scope, because the maps and the flag are read
        // directly, and is released before the manager is used again.
        std::lock_guard lock(manager->topicMutex);
        EXPECT_TRUE(manager->receivedTopicMessages.empty());
        EXPECT_TRUE(manager->cachedTopicMessages.empty());
        EXPECT_FALSE(manager->initialized);
    }
    // The pump made by connect is still running on the same manager object, so the new connection
    // needs no second pump.
    ASSERT_TRUE(manager->initialize("127.0.0.1", broker.port()));
    // A different value from the first round, so the answer "2" can't be a leftover of the "1"
    // stored before deInitialize.
    manager->storeCachedTopicMessage("Kelvara/A/P/x/get", "2");
    qvtest::MqttPeer peer(broker.port());
    peer.subscribe("Kelvara/A/P/x/get/response");
    EXPECT_EQ(peer.request("Kelvara/A/P/x/get", "?", "Kelvara/A/P/x/get/response"), "2");
}

TEST(TopicManagerStandalone, DeInitializeWithoutClientSucceeds)
{
    NetworkTopicManager manager;
    // Uses a topic without any client, so that the final emptiness check follows real use of the
    // manager.
    manager.getLatestTopicMessage("Kelvara/A/P/x/set", "d");
    EXPECT_TRUE(manager.deInitialize());
    EXPECT_FALSE(manager.update());
    EXPECT_FALSE(manager.waitForTraffic(1000));
    EXPECT_TRUE(manager.receivedTopicMessages.empty());
}

// A connection the broker refuses, or that never reaches one, reaches the caller.
TEST(TopicManagerRefusal, RefusedConnectionThrowsAndLeavesTheManagerDisconnected)
{
    struct Case {
        const char* name;
        bool brokerRefuses; // false: nothing listens on the port
        const char* logged;
    };
    // The two cases fail at different stages: in the first no TCP connection comes about, in the
    // second the broker is reached and turns the client down.
    for (const Case& c : {Case{"nothing listening", false, "Connection refused,"},
                          Case{"anonymous refused", true, "not authorised"}}) {
        SCOPED_TRACE(c.name);
        // Declared outside the branch so that the refusing broker lives until the end of the
        // iteration; it stays null when nothing should listen.
        std::unique_ptr<qvtest::MosquittoBroker> broker;
        int port = 0;
        if (c.brokerRefuses) {
            broker = std::make_unique<qvtest::MosquittoBroker>(false);
            port = broker->port();
        } else {
            port = qvtest::MosquittoBroker::freePort();
        }
        NetworkTopicManager manager;
        const int before = qvtest::countLogged("MQTT", errorLevel, c.logged);
        EXPECT_THROW(manager.initialize("127.0.0.1", port), std::runtime_error);
        EXPECT_EQ(qvtest::countLogged("MQTT", errorLevel, c.logged) - before, 1);
        // After the throw the manager must behave like one that never connected: update and
        // waitForTraffic return false.
        EXPECT_FALSE(manager.initialized);
        EXPECT_FALSE(manager.isConnected());
        EXPECT_FALSE(manager.update());
        EXPECT_FALSE(manager.waitForTraffic(1000));
    }
}

// A listener that accepts TCP connections and never answers: a broker that hangs.
class SilentListener {
public:
    SilentListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address was zero-initialised, so bind gets port 0 and the system picks a free one,
        // which getsockname then reads back. With a listen backlog the kernel completes TCP
        // handshakes by itself, so clients connect although accept is never called.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(TopicManagerRefusal, HangingBrokerTimesOutWithoutBlockingTopicUse)
{
    SilentListener silent;
    auto manager = std::make_shared<NetworkTopicManager>();
    // Runs on its own thread because initialize blocks here. An exception it throws is kept in the
    // future and rethrown by get below.
    auto connecting = std::async(std::launch::async, [&] { return manager->initialize("127.0.0.1", silent.port()); });
    ASSERT_EQ(connecting.wait_for(200ms), std::future_status::timeout) << "should still wait for CONNACK";

    // Command loops keep going while the connect waits.
    auto used = std::async(std::launch::async, [&] {
        manager->storeCachedTopicMessage("Kelvara/A/P/x/get", "1");
        return manager->getLatestTopicMessage("Kelvara/A/P/x/get", "");
    });
    // One second is far less than the connect may take, so topic calls that waited for the connect
    // to end would miss this limit.
    ASSERT_EQ(used.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(used.get(), "1");

    ASSERT_EQ(connecting.wait_for(15s), std::future_status::ready);
    EXPECT_THROW(connecting.get(), std::runtime_error);
    EXPECT_FALSE(manager->isConnected());
}

TEST(ToString, WritesValuesAsADefaultStream)
{
    using GenericUtilities::toString;
    EXPECT_EQ(toString(0.5f), "0.5");
    // A default stream writes six significant digits, so 1234567 is rounded to 1.23457e+06.
    EXPECT_EQ(toString(1234567.0f), "1.23457e+06");
    EXPECT_EQ(toString(-3), "-3");
    EXPECT_EQ(toString(true), "1");
    EXPECT_EQ(toString(false), "0");
}

// syncNetParam on the runtime's topic manager: no broker needed to apply "/set" values.
class ParamSyncTest : public ::testing::Test {
protected:
    Kelvara::CommandStatus status;
    // This is the runtime's shared manager, so topics and values outlast a single test. The tests
    // use different parameter names or aliases to keep apart.
    std::shared_ptr<NetworkTopicManager> manager = Kelvara::ControlSingleton::GetInstance()->topicManager;
    void SetUp() override { status.alias = "Dev_commandId_3"; }
    std::string topic(const std::string& name) { return "Kelvara/Dev_commandId_3/Pkg/" + name; }

    // Plays one peer "/set" followed by one pass and returns the resulting value. The first read
    // makes the topic known, the second call stands in for the network delivery, and syncNetParam
    // works on the local copy.
    template <typename T> T sync(T value, const std::string& setText)
    {
        manager->getLatestTopicMessage(topic("p/set"), "");
        manager->setRecievedTopicMessage(topic("p/set"), setText);
        Kelvara::syncNetParam(&value, "p", &status, "Pkg");
        return value;
    }
};

TEST_F(ParamSyncTest, SetValuesAreParsedWholeOrRefused)
{
    struct FloatCase {
        const char* text;
        float expected;
        bool accepted;
    };
    // Surrounding blanks are accepted, trailing characters are not. 1e39 is a valid number but
    // exceeds the largest float, about 3.4e38. Refused texts leave the starting 1 unchanged and
    // log one warning.
    for (const FloatCase& c : {FloatCase{"12.5", 12.5f, true}, FloatCase{" -3e2 ", -300.f, true},
                               FloatCase{"abc", 1.f, false}, FloatCase{"12.5x", 1.f, false},
                               FloatCase{"nan", 1.f, false}, FloatCase{"inf", 1.f, false},
                               FloatCase{"1e39", 1.f, false}}) {
        SCOPED_TRACE(c.text);
        const int warnings = qvtest::countLogged("MQTT", warnLevel, "Ignored");
        EXPECT_EQ(sync(1.f, c.text), c.expected);
        EXPECT_EQ(qvtest::countLogged("MQTT", warnLevel, "Ignored") - warnings, c.accepted ? 0 : 1);
        // The "?" default isn't returned, so the topic is still known and its value has been
        // emptied rather than removed.
        EXPECT_EQ(manager->getLatestTopicMessage(topic("p/set"), "?"), "") << "a set value is taken once";
    }
    struct IntCase {
        const char* text;
        int expected;
    };
    // 2147483648 is one more than a 32-bit int can hold. Refused texts keep the starting 9, which
    // no accepted case yields.
    for (const IntCase& c : {IntCase{"42", 42}, IntCase{"-7", -7}, IntCase{"2147483648", 9}, IntCase{"12.5", 9},
                             IntCase{"0x10", 9}, IntCase{"", 9}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sync(9, c.text), c.expected);
    }
    struct BoolCase {
        const char* text;
        bool initial;
        bool expected;
    };
    // Accepted texts start from the opposite value, so the change is visible; "2" and "yes" must
    // leave the initial value alone.
    for (const BoolCase& c : {BoolCase{"1", false, true}, BoolCase{"0", true, false}, BoolCase{"true", false, true},
                              BoolCase{"false", true, false}, BoolCase{"2", true, true}, BoolCase{"yes", false, false},
                              BoolCase{"TRUE", false, true}, BoolCase{" False ", true, false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sync(c.initial, c.text), c.expected);
    }
}

TEST_F(ParamSyncTest, ServesTheValueBeforeTheSetIsApplied)
{
    float value = 2.5f;
    manager->getLatestTopicMessage(topic("v/set"), "");
    manager->setRecievedTopicMessage(topic("v/set"), "12.5");
    // The first pass stores 2.5 under "/get" and then applies 12.5. The second finds no new set
    // value and stores 12.5.
    Kelvara::syncNetParam(&value, "v", &status, "Pkg");
    EXPECT_EQ(value, 12.5f);
    EXPECT_EQ(manager->getLatestTopicMessage(topic("v/get"), ""), "2.5");
    Kelvara::syncNetParam(&value, "v", &status, "Pkg");
    EXPECT_EQ(manager->getLatestTopicMessage(topic("v/get"), ""), "12.5");
}

TEST_F(ParamSyncTest, AliasWithWildcardOrNulIsReportedOnceAndNotMirrored)
{
    // MQTT reserves + and # as wildcards and forbids NUL in topics. The explicit length 16 keeps
    // the text after the NUL, where a plain C string would end at "Dev".
    for (const std::string& alias : {std::string("Dev+_commandId_1"), std::string("Dev#_commandId_1"),
                                     std::string("Dev\0_commandId_1", 16)}) {
        status.alias = alias;
        const int before = qvtest::countLogged("MQTT", errorLevel, "cannot contain");
        float value = 1.f;
        EXPECT_NO_THROW(Kelvara::syncNetParam(&value, "v", &status, "Pkg"));
        EXPECT_NO_THROW(Kelvara::syncNetParam(&value, "v", &status, "Pkg"));
        // One report per unusable topic ("/set" and "/get"), not one per pass.
        EXPECT_EQ(qvtest::countLogged("MQTT", errorLevel, "cannot contain") - before, 2);
        std::lock_guard lock(manager->topicMutex);
        // The shared manager may hold topics of other tests, which use commandId_3, so the search
        // is for this test's id.
        for (const auto& entry : manager->receivedTopicMessages)
            EXPECT_EQ(entry.first.find("commandId_1"), std::string::npos) << entry.first;
    }
}

} // namespace
