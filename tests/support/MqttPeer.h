// A network peer of the topic mirror, written directly on libmosquitto: it publishes, subscribes
// and waits (bounded) for what arrives. Its own network thread runs the client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

struct mosquitto;
struct mosquitto_message;

namespace qvtest {

class MqttPeer {
public:
    // Connects to 127.0.0.1:port and returns once the broker accepted (throws otherwise).
    explicit MqttPeer(int port);
    ~MqttPeer();
    MqttPeer(const MqttPeer&) = delete;
    MqttPeer& operator=(const MqttPeer&) = delete;

    // Returns once the broker acknowledged the subscription (throws after a timeout).
    void subscribe(const std::string& topic, int qos = 2);
    void publish(const std::string& topic, const std::string& payload, int qos = 2);

    // Takes the oldest message received on `topic`; nothing when none arrives in time.
    std::optional<std::string> waitFor(const std::string& topic,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Publishes on `topic` and waits for a message on `replyTopic`.
    std::optional<std::string> request(const std::string& topic, const std::string& payload,
                                       const std::string& replyTopic,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onSubscribe(mosquitto*, void* self, int mid, int, const int*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);

    mosquitto* client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    int connackCode_ = -1;
    std::set<int> acknowledged_;
    std::deque<std::pair<std::string, std::string>> messages_;
};

} // namespace qvtest
