// Shared pieces of the MQTT mirror tests: counting log records, and a network pump that drives
// a topic manager the way the runtime's network thread does.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "QV_API/NetworkTopicManager.h"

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

} // namespace qvtest
