/*
 * Counts matching records in the runtime's log buffer while holding its mutex, and drives a topic
 * manager on a thread that runs from construction until the destructor stops and joins it.
 */
#include "MqttTestUtil.h"

#include <chrono>
#include <mutex>

#include "QV_API/ControlSingleton.h"

namespace qvtest {

int countLogged(const std::string& loggerName, int level, const std::string& part)
{
    auto runtime = Kelvara::ControlSingleton::GetInstance();
    std::lock_guard lock(runtime->logBufferMutex);
    int count = 0;
    for (const auto& record : runtime->logMessages)
        if (record.loggerName == loggerName && record.level == level && record.message.find(part) != std::string::npos)
            ++count;
    return count;
}

// thread_ is declared last, so manager_ and stop_ are ready before the loop reads them.
NetworkPump::NetworkPump(std::shared_ptr<Kelvara::NetworkTopicManager> manager)
    : manager_(std::move(manager)), thread_([this] {
          while (!stop_) {
              manager_->update();
              // The short sleep keeps the loop from spinning when the wait returns false at once.
              if (!manager_->waitForTraffic(1000))
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
      })
{
}

NetworkPump::~NetworkPump()
{
    // The loop sees the flag only after its current wait returns, so the join may take that long.
    stop_ = true;
    thread_.join();
}

} // namespace qvtest
