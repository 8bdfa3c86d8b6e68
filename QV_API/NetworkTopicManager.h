// The MQTT mirror of running commands: served "/get" topics answered on "/response", "/set"
// values taken once into command parameters, and the topic list "Kelvara/TopicList/get".
// One instance, held by the runtime singleton; its network thread calls update().
#pragma once

#include "QV_API/Export.h"

#include <map>
#include <memory>

#ifndef SWIG
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#endif
#include <mutex>
#include <string>
#include <vector>

namespace QV_API_EXPORT Kelvara {

class CommandStatus;
class MosClient; // mosqpp::mosquittopp subclass, defined in the .cpp

class NetworkTopicManager {
public:
    std::shared_ptr<MosClient> client;
    std::map<std::string, std::string> receivedTopicMessages;
    std::map<std::string, std::string> cachedTopicMessages;
    std::recursive_mutex topicMutex;
    // The topics of the list as it was last rebuilt; read it through listedTopics(), which
    // rebuilds a list that new topics have made stale.
    std::vector<std::string> topicList;
    bool initialized = false;

    NetworkTopicManager();
    virtual ~NetworkTopicManager();

    // (Re)connects to the broker and waits a bounded time for its answer; a refused or failed
    // connection throws std::runtime_error. The TCP connect runs without holding topicMutex,
    // so do not call this while holding it.
    bool initialize(const std::string& host, int port);
    bool deInitialize();
    // One pass of the client's network loop; false when not connected. After a lost connection
    // it reconnects with back-off and subscribes every known topic again.
    bool update();
    // Waits up to `timeout_us` for the client's socket to become readable, so the network
    // thread answers a request as soon as it arrives; false at once when there is no socket.
    bool waitForTraffic(int timeout_us);
#ifndef SWIG
    // When update() next has work without traffic: now while connected, the next reconnect
    // attempt while a lost connection waits for it, and never (time_point::max) while no
    // connection is asked for. The network thread sleeps until then or until woken.
    std::chrono::steady_clock::time_point nextPassDue();
    // `wake` is called (without topicMutex held) once a connection has been made, so a network
    // thread sleeping for want of one goes on at once; empty to stop.
    void setConnectionWake(std::function<void()> wake);
#endif

    // True while the client holds a connection the broker accepted.
    bool isConnected();

    std::string getLatestTopicMessage(const std::string& topic, const std::string& defaultValue);
    void setRecievedTopicMessage(const std::string& topic, const std::string& value);
    void storeCachedTopicMessage(const std::string& topic, const std::string& value);
    void publishTopicMessage(const std::string& topic, const std::string& payload);
    void updateTopicList();

#ifndef SWIG
    // A copy of the topic list, rebuilt first when topics were added or removed since. A new topic
    // only marks the list stale: rebuilding it, and the text served on "Kelvara/TopicList/get",
    // costs as much as there are topics, so it is done when the list is asked for (by a peer, by
    // a reader of that topic or through this call), not for every topic a command adds.
    std::vector<std::string> listedTopics();
    // Rebuilds the list (and its served text) when it is stale.
    void refreshTopicList();
    // Forgets every topic of the command of that alias ("Kelvara/<alias>/..."), unsubscribing
    // them: called once its status is gone, so a device that ran many commands leaves nothing of
    // them behind.
    void forgetCommandTopics(const std::string& commandAlias);

    // Grows whenever the topic tables or the connection change (a message arrives, a value is
    // stored or set anew, a topic is added, the connection is made or dropped), so a command loop
    // can tell that an exchange it did before would have the same outcome now. Writes to the
    // tables go through the methods above, which keep it.
    uint64_t contentVersion() const { return version.load(std::memory_order_acquire); }
    void contentChanged();
    // The changes the calling thread has made, to any manager: beside contentVersion, tells a
    // command loop whether anyone else changed the mirror while it exchanged with it.
    static uint64_t changesOnThisThread();

    // Connection state and reconnect schedule, defined in the .cpp.
    struct Internals;
    std::unique_ptr<Internals> internals;

private:
    std::atomic<uint64_t> version{0};
    // Topics were added or removed since the list was last rebuilt (guarded by topicMutex).
    bool topicListStale = false;
    // topicMutex is held.
    void markTopicListStale();
#endif
};

// Takes a new value for a command parameter from "<topic>/set" (once) and serves its current
// value on "<topic>/get", where topic is "Kelvara/<status alias>/<className>/<name>".
// Instantiated for float, double, int and bool.
template <typename T>
QV_API_EXPORT void syncNetParam(T* param, const std::string& name, CommandStatus* status, const std::string& className);

} // namespace Kelvara

namespace QV_API_EXPORT GenericUtilities {
// Text of a value as a default-formatted output stream writes it (bool as 1/0).
template <typename T> QV_API_EXPORT std::string toString(T value);
} // namespace GenericUtilities
