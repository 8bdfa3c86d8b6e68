#include "QV_API/NetworkTopicManager.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <set>
#include <type_traits>

#include <mosquittopp.h>
#include <spdlog/spdlog.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/FieldDescription.h"
#include "QV_API/Logging.h"
#include "QV_API/Runtime.h"

namespace Kelvara {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int keepAlive_s = 60;
constexpr int qos = 2;
// Bounds on waiting for the broker's CONNACK: the caller of initialize waits longer than
// the network thread does on a reconnect attempt, which delays shut-down by at most that.
constexpr milliseconds connectTimeout{5000};
constexpr milliseconds reconnectTimeout{1000};
constexpr milliseconds firstReconnectDelay{100};
constexpr milliseconds maxReconnectDelay{5000};
const std::string topicListTopic = "Kelvara/TopicList/get";

LoggerPtr mqttLogger() { return createGetLogger("MQTT"); }

// A failure of the client on a command or network thread: logged, never thrown.
void logClientError(int rc, int errorNumber)
{
    mqttLogger()->error("{},{}", mosqpp::strerror(rc), errorNumber);
    printBoostStackTrace();
}

// '+', '#' and NUL would make a subscription match other topics or cut the topic short.
bool usableTopic(const std::string& topic)
{
    return !topic.empty() && topic.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

void initLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mosqpp::lib_init(); });
}

} // namespace

class MosClient : public mosqpp::mosquittopp {
public:
    NetworkTopicManager* manager;
    // The broker's CONNACK code, -1 until it arrives. Touched only by the thread running loop().
    int connackCode = -1;

    explicit MosClient(NetworkTopicManager* owner) : mosquittopp(nullptr, true), manager(owner) {}

    void on_connect(int rc) override { connackCode = rc; }

    void on_message(const struct mosquitto_message* message) override
    {
        std::lock_guard lock(manager->topicMutex);
        const std::string topic = message->topic;
        if (topic == topicListTopic)
            manager->refreshTopicList();
        auto served = manager->cachedTopicMessages.find(topic);
        if (served != manager->cachedTopicMessages.end())
            manager->publishTopicMessage(topic + "/response", served->second);
        manager->receivedTopicMessages[topic] =
            std::string(static_cast<const char*>(message->payload), static_cast<size_t>(std::max(message->payloadlen, 0)));
        manager->contentChanged();
    }
};

struct NetworkTopicManager::Internals {
    // One connect, reconnect or disconnect at a time; taken before topicMutex, never after.
    std::mutex connectMutex;
    // The fields below are guarded by topicMutex.
    bool connected = false;
    std::string host;
    int port = 0;
    Clock::time_point nextReconnect;
    milliseconds reconnectDelay = firstReconnectDelay;
    // Unusable topics already reported, so a command loop does not log one on every pass.
    std::set<std::string> refusedTopics;
    // Guarded by connectMutex.
    std::function<void()> connectionWake;
};

namespace {

struct ConnectFailure {
    std::string text;
    int errorNumber = 0;
};

// Connects a new client and waits for the broker's answer. Runs without topicMutex: the client
// is not shared yet, and the non-blocking TCP connect keeps the wait bounded.
std::shared_ptr<MosClient> openClient(NetworkTopicManager* manager, const std::string& host, int port,
                                      milliseconds timeout, ConnectFailure& failure)
{
    initLibraryOnce();
    auto client = std::make_shared<MosClient>(manager);
    errno = 0;
    int rc = client->connect_async(host.c_str(), port, keepAlive_s);
    if (rc == MOSQ_ERR_SUCCESS) {
        // Requests and replies are a few bytes each: without this, Nagle's algorithm and delayed
        // ACKs hold every QoS 2 step back by tens of milliseconds.
        const int on = 1;
        setsockopt(client->socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    const auto deadline = Clock::now() + timeout;
    while (rc == MOSQ_ERR_SUCCESS && client->connackCode < 0) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            failure = {"No answer from the broker", ETIMEDOUT};
            return nullptr;
        }
        rc = client->loop(static_cast<int>(std::min(left, milliseconds(50)).count()), 1);
    }
    const int errorNumber = errno;
    if (client->connackCode > 0) {
        failure = {mosqpp::connack_string(client->connackCode), errorNumber};
        return nullptr;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        failure = {mosqpp::strerror(rc), errorNumber};
        return nullptr;
    }
    return client;
}

} // namespace

namespace {
thread_local uint64_t changesOfThisThread = 0;
} // namespace

void NetworkTopicManager::contentChanged()
{
    version.fetch_add(1, std::memory_order_acq_rel);
    ++changesOfThisThread;
}

uint64_t NetworkTopicManager::changesOnThisThread() { return changesOfThisThread; }

NetworkTopicManager::NetworkTopicManager() : internals(std::make_unique<Internals>()) {}

NetworkTopicManager::~NetworkTopicManager()
{
    if (client)
        client->disconnect();
}

// Installs a connected client and subscribes every topic known so far, including those first
// used while there was no connection. Called under topicMutex.
static void adoptClient(NetworkTopicManager& m, std::shared_ptr<MosClient> fresh)
{
    m.client = std::move(fresh);
    m.internals->connected = true;
    m.contentChanged();
    m.internals->reconnectDelay = firstReconnectDelay;
    for (const auto& entry : m.receivedTopicMessages) {
        const int rc = m.client->subscribe(nullptr, entry.first.c_str(), qos);
        if (rc != MOSQ_ERR_SUCCESS)
            logClientError(rc, errno);
    }
}

// Disconnects and forgets every topic. Called under connectMutex and topicMutex.
static void dropConnection(NetworkTopicManager& m)
{
    // The list names the topics known until now, and is kept until the next rebuild.
    m.refreshTopicList();
    if (m.client) {
        m.client->disconnect();
        m.client.reset();
    }
    m.internals->connected = false;
    m.receivedTopicMessages.clear();
    m.cachedTopicMessages.clear();
    m.initialized = false;
    m.contentChanged();
}

bool NetworkTopicManager::initialize(const std::string& host, int port)
{
    std::lock_guard connectLock(internals->connectMutex);
    {
        std::lock_guard lock(topicMutex);
        if (initialized)
            dropConnection(*this);
    }
    ConnectFailure failure;
    auto fresh = openClient(this, host, port, connectTimeout, failure);
    if (!fresh)
        throwLoggerError(mqttLogger(), "{},{}", failure.text, failure.errorNumber);

    {
        std::lock_guard lock(topicMutex);
        internals->host = host;
        internals->port = port;
        adoptClient(*this, std::move(fresh));
        initialized = true;
    }
    // Under connectMutex, so the wake is never called after it was taken away.
    if (internals->connectionWake)
        internals->connectionWake();
    return true;
}

void NetworkTopicManager::setConnectionWake(std::function<void()> wake)
{
    std::lock_guard connectLock(internals->connectMutex);
    internals->connectionWake = std::move(wake);
}

bool NetworkTopicManager::deInitialize()
{
    std::lock_guard connectLock(internals->connectMutex);
    std::lock_guard lock(topicMutex);
    dropConnection(*this);
    return true;
}

bool NetworkTopicManager::update()
{
    {
        std::lock_guard lock(topicMutex);
        if (!initialized)
            return false;
        if (internals->connected) {
            const int rc = client->loop(0, 1);
            if (rc == MOSQ_ERR_SUCCESS)
                return true;
            // Reported once per lost connection; the passes that follow try to reconnect.
            logClientError(rc, errno);
            internals->connected = false;
            contentChanged();
            internals->reconnectDelay = firstReconnectDelay;
            internals->nextReconnect = Clock::now() + firstReconnectDelay;
            return false;
        }
        if (Clock::now() < internals->nextReconnect)
            return false;
    }

    // A caller's initialize or deInitialize in progress decides the connection instead.
    std::unique_lock connectLock(internals->connectMutex, std::try_to_lock);
    if (!connectLock)
        return false;
    std::string host;
    int port = 0;
    {
        std::lock_guard lock(topicMutex);
        if (!initialized || internals->connected)
            return internals->connected;
        host = internals->host;
        port = internals->port;
    }
    ConnectFailure failure;
    auto fresh = openClient(this, host, port, reconnectTimeout, failure);

    std::lock_guard lock(topicMutex);
    if (!fresh) {
        mqttLogger()->debug("Reconnecting to {}:{} failed: {},{}", host, port, failure.text, failure.errorNumber);
        internals->reconnectDelay = std::min(internals->reconnectDelay * 2, maxReconnectDelay);
        internals->nextReconnect = Clock::now() + internals->reconnectDelay;
        return false;
    }
    adoptClient(*this, std::move(fresh));
    mqttLogger()->info("Reconnected to the broker at {}:{}", host, port);
    return true;
}

bool NetworkTopicManager::waitForTraffic(int timeout_us)
{
    std::shared_ptr<MosClient> current; // keeps the socket's owner alive while polling
    pollfd socketPoll{};
    {
        std::lock_guard lock(topicMutex);
        if (!initialized || !internals->connected || !client)
            return false;
        current = client;
        socketPoll.fd = current->socket();
        // Replies queued by on_message wait for the next pass: come back as soon as it can write.
        socketPoll.events = static_cast<short>(POLLIN | (current->want_write() ? POLLOUT : 0));
    }
    if (socketPoll.fd < 0)
        return false;
    const timespec timeout{timeout_us / 1000000, static_cast<long>(timeout_us % 1000000) * 1000};
    ppoll(&socketPoll, 1, &timeout, nullptr);
    return true;
}

std::chrono::steady_clock::time_point NetworkTopicManager::nextPassDue()
{
    std::lock_guard lock(topicMutex);
    if (!initialized)
        return Clock::time_point::max();
    return internals->connected ? Clock::now() : internals->nextReconnect;
}

bool NetworkTopicManager::isConnected()
{
    std::lock_guard lock(topicMutex);
    return initialized && internals->connected;
}

// Unusable topics are reported once and then ignored. Called under topicMutex.
static bool acceptTopic(NetworkTopicManager& m, const std::string& topic)
{
    if (usableTopic(topic))
        return true;
    if (m.internals->refusedTopics.insert(topic).second) {
        std::string shown = topic;
        std::replace(shown.begin(), shown.end(), '\0', '?');
        mqttLogger()->error("Topic \"{}\" is not mirrored: MQTT topics cannot contain '+', '#' or NUL "
                            "(check the command's alias)",
                            shown);
    }
    return false;
}

std::string NetworkTopicManager::getLatestTopicMessage(const std::string& topic, const std::string& defaultValue)
{
    std::lock_guard lock(topicMutex);
    if (topic == topicListTopic)
        refreshTopicList();
    auto found = receivedTopicMessages.find(topic);
    if (found != receivedTopicMessages.end())
        return found->second;
    if (!acceptTopic(*this, topic))
        return defaultValue;
    receivedTopicMessages[topic] = defaultValue;
    contentChanged();
    // A refusal here is not reported: the default value stands in.
    if (internals->connected)
        client->subscribe(nullptr, topic.c_str(), qos);
    markTopicListStale();
    return defaultValue;
}

void NetworkTopicManager::setRecievedTopicMessage(const std::string& topic, const std::string& value)
{
    std::lock_guard lock(topicMutex);
    auto [entry, added] = receivedTopicMessages.try_emplace(topic, value);
    if (!added && entry->second == value)
        return;
    entry->second = value;
    contentChanged();
}

void NetworkTopicManager::storeCachedTopicMessage(const std::string& topic, const std::string& value)
{
    std::lock_guard lock(topicMutex);
    const bool firstUse = !receivedTopicMessages.count(topic);
    if (firstUse) {
        if (!acceptTopic(*this, topic))
            return;
        if (internals->connected) {
            const int rc = client->subscribe(nullptr, topic.c_str(), qos);
            if (rc != MOSQ_ERR_SUCCESS)
                logClientError(rc, errno);
        }
    }
    // Stored only when it differs: a loop serving the same value on every pass leaves the tables,
    // and so contentVersion, as they were.
    bool changed = false;
    for (auto* table : {&receivedTopicMessages, &cachedTopicMessages}) {
        auto [entry, added] = table->try_emplace(topic, value);
        if (added || entry->second != value) {
            entry->second = value;
            changed = true;
        }
    }
    if (changed)
        contentChanged();
    if (firstUse && topic != topicListTopic)
        markTopicListStale();
}

void NetworkTopicManager::publishTopicMessage(const std::string& topic, const std::string& payload)
{
    std::lock_guard lock(topicMutex);
    // Without a connection there is nobody to tell; the reconnect does not replay it.
    if (!internals->connected)
        return;
    const int rc = client->publish(nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
    if (rc != MOSQ_ERR_SUCCESS)
        logClientError(rc, errno);
}

void NetworkTopicManager::updateTopicList()
{
    std::lock_guard lock(topicMutex);
    topicListStale = false;
    topicList.clear();
    std::string text;
    for (const auto* table : {&cachedTopicMessages, &receivedTopicMessages}) {
        for (const auto& entry : *table) {
            if (entry.first == topicListTopic)
                continue;
            text += entry.first + "\n";
            topicList.push_back(entry.first);
        }
    }
    storeCachedTopicMessage(topicListTopic, text);
}

void NetworkTopicManager::markTopicListStale()
{
    topicListStale = true;
    // The list's own topic is served (so subscribed) from the first topic on: a peer can ask for it.
    if (!receivedTopicMessages.count(topicListTopic))
        updateTopicList();
}

void NetworkTopicManager::refreshTopicList()
{
    std::lock_guard lock(topicMutex);
    if (topicListStale)
        updateTopicList();
}

std::vector<std::string> NetworkTopicManager::listedTopics()
{
    std::lock_guard lock(topicMutex);
    refreshTopicList();
    return topicList;
}

void NetworkTopicManager::forgetCommandTopics(const std::string& commandAlias)
{
    if (commandAlias.empty())
        return;
    const std::string prefix = "Kelvara/" + commandAlias + "/";
    std::lock_guard lock(topicMutex);
    bool removed = false;
    for (auto* table : {&receivedTopicMessages, &cachedTopicMessages}) {
        auto first = table->lower_bound(prefix);
        auto last = first;
        while (last != table->end() && last->first.compare(0, prefix.size(), prefix) == 0) {
            // Every served topic is a received one too, so each is unsubscribed once.
            if (table == &receivedTopicMessages && internals->connected)
                client->unsubscribe(nullptr, last->first.c_str());
            ++last;
        }
        if (first != last) {
            table->erase(first, last);
            removed = true;
        }
    }
    if (removed) {
        markTopicListStale();
        contentChanged();
    }
}

namespace {

const char* typeName(float*) { return "float"; }
const char* typeName(double*) { return "double"; }
const char* typeName(int*) { return "int"; }
const char* typeName(bool*) { return "bool"; }

} // namespace

template <typename T>
void syncNetParam(T* param, const std::string& name, CommandStatus* status, const std::string& className)
{
    if (!param || !status)
        return;
    auto manager = ControlSingleton::GetInstance()->topicManager;
    if (!manager)
        return;
    const std::string topic = "Kelvara/" + status->alias + "/" + className + "/" + name;
    // Held across read, serve and clear, so a value arriving in between is not wiped unseen.
    std::lock_guard lock(manager->topicMutex);
    const std::string setValue = manager->getLatestTopicMessage(topic + "/set", "");
    manager->storeCachedTopicMessage(topic + "/get", GenericUtilities::toString(*param));
    if (setValue.empty())
        return;
    T parsed{};
    if (parseValueText(setValue, parsed))
        *param = parsed;
    else
        mqttLogger()->warn("Ignored \"{}\" on {}/set: not a {} value", setValue.substr(0, 64), topic, typeName(param));
    manager->setRecievedTopicMessage(topic + "/set", "");
}

template void syncNetParam<float>(float*, const std::string&, CommandStatus*, const std::string&);
template void syncNetParam<double>(double*, const std::string&, CommandStatus*, const std::string&);
template void syncNetParam<int>(int*, const std::string&, CommandStatus*, const std::string&);
template void syncNetParam<bool>(bool*, const std::string&, CommandStatus*, const std::string&);

void networkMQTTConnect(std::string host, int port)
{
    // After the runtime's shut-down there is no topic manager to connect.
    auto manager = ControlSingleton::GetInstance()->topicManager;
    if (!manager)
        throw std::runtime_error("Cannot connect to the MQTT broker: the library has shut down");
    manager->initialize(host, port);
}

void networkMQTTDisconnect()
{
    if (auto manager = ControlSingleton::GetInstance()->topicManager)
        manager->deInitialize();
}

} // namespace Kelvara

namespace GenericUtilities {

// Same text as a default-formatted output stream (six significant digits, shorter of fixed and
// exponent notation), without building a stream and locale on every command-loop pass.
template <typename T> std::string toString(T value)
{
    if constexpr (std::is_same_v<T, bool>)
        return value ? "1" : "0";
    else if constexpr (std::is_floating_point_v<T>)
        return fmt::format("{:g}", value);
    else
        return fmt::format("{}", value);
}

template std::string toString<float>(float);
template std::string toString<double>(double);
template std::string toString<int>(int);
template std::string toString<bool>(bool);

} // namespace GenericUtilities
