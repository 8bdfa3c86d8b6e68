/*
 * Runs one libmosquitto client for a test and turns its asynchronous callbacks into blocking calls
 * with time limits. The library's network thread enters through the three static callbacks, which
 * record the CONNACK code, SUBACK ids and incoming messages under one mutex and then signal the
 * condition variable. The test's thread sends a request through the library and waits on that same
 * state, so an answer that comes before the wait begins is still found.
 */
#include "support/MqttPeer.h"

#include <mosquitto.h>

#include <stdexcept>

namespace qvtest {

namespace {

// The library must be initialised before its other calls are used, so the constructor keeps one
// instance as a function-local static, which C++ initialises once even when peers are built on
// several threads.
struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
};

void check(int rc, const char* what)
{
    if (rc != MOSQ_ERR_SUCCESS)
        throw std::runtime_error(std::string(what) + ": " + mosquitto_strerror(rc));
}

} // namespace

MqttPeer::MqttPeer(int port)
{
    static LibraryInit init;
    // A null id makes the library generate one, which needs the clean session asked for here. The
    // last argument comes back as `self` in each callback.
    client_ = mosquitto_new(nullptr, true, this);
    if (!client_)
        throw std::runtime_error("mosquitto_new failed");
    // The callbacks are in place before connecting, so no early answer from the broker is missed.
    mosquitto_connect_callback_set(client_, &MqttPeer::onConnect);
    mosquitto_subscribe_callback_set(client_, &MqttPeer::onSubscribe);
    mosquitto_message_callback_set(client_, &MqttPeer::onMessage);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    try {
        check(mosquitto_connect(client_, "127.0.0.1", port, 60), "peer connect");
        check(mosquitto_loop_start(client_), "peer loop");
        std::unique_lock lock(mutex_);
        // The code starts at -1, meaning no answer yet. A refusal such as 5 ends the wait at once
        // but still throws, as only 0 is acceptance.
        if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return connackCode_ >= 0; }) || connackCode_ != 0)
            throw std::runtime_error("peer not accepted by the broker");
    } catch (...) {
        // A constructor that throws gets no destructor call, so the client is released here.
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
        throw;
    }
}

MqttPeer::~MqttPeer()
{
    // Disconnecting first lets the network loop end; the unforced stop then joins its thread
    // before the client is destroyed.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
}

void MqttPeer::subscribe(const std::string& topic, int qos)
{
    int mid = 0;
    check(mosquitto_subscribe(client_, &mid, topic.c_str(), qos), "peer subscribe");
    std::unique_lock lock(mutex_);
    // The SUBACK may come before the lock is taken; its id stays in the set, so the first check
    // finds it.
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [&] { return acknowledged_.count(mid) > 0; }))
        throw std::runtime_error("no SUBACK for " + topic);
}

void MqttPeer::publish(const std::string& topic, const std::string& payload, int qos)
{
    // This returns once the library has taken the message, without waiting for delivery, even at
    // QoS 2.
    check(mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false),
          "peer publish");
}

std::optional<std::string> MqttPeer::waitFor(const std::string& topic, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The check runs once before any waiting, so a message queued earlier is taken at once.
    // Messages on other topics keep their place in the queue.
    changed_.wait_for(lock, timeout, [&] {
        for (auto it = messages_.begin(); it != messages_.end(); ++it) {
            if (it->first == topic) {
                found = std::move(it->second);
                messages_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<std::string> MqttPeer::request(const std::string& topic, const std::string& payload,
                                             const std::string& replyTopic, std::chrono::milliseconds timeout)
{
    // The reply topic must already be subscribed. A message still queued on it from before counts
    // as the reply.
    publish(topic, payload);
    return waitFor(replyTopic, timeout);
}

void MqttPeer::onConnect(mosquitto*, void* self, int rc)
{
    auto* peer = static_cast<MqttPeer*>(self);
    std::lock_guard lock(peer->mutex_);
    peer->connackCode_ = rc;
    peer->changed_.notify_all();
}

void MqttPeer::onSubscribe(mosquitto*, void* self, int mid, int, const int*)
{
    auto* peer = static_cast<MqttPeer*>(self);
    std::lock_guard lock(peer->mutex_);
    peer->acknowledged_.insert(mid);
    peer->changed_.notify_all();
}

void MqttPeer::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* peer = static_cast<MqttPeer*>(self);
    std::lock_guard lock(peer->mutex_);
    // The library frees the message after the callback returns, so topic and payload are copied.
    peer->messages_.emplace_back(message->topic,
                                 std::string(static_cast<const char*>(message->payload),
                                             static_cast<size_t>(message->payloadlen)));
    peer->changed_.notify_all();
}

} // namespace qvtest
