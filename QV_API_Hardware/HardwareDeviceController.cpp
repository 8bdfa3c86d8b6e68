#include "QV_API_Hardware/HardwareDeviceController.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "QV_API_Hardware/SerialPortList.h"

namespace Kelvara {

namespace {
constexpr auto portPollPeriod = std::chrono::milliseconds(200);
}

HardwareDeviceController::HardwareDeviceController()
{
    watchDogWaker = [this] {
        // Under the mutex, so the watchdog cannot miss the wake-up between its test and its wait.
        { std::lock_guard lock(portPollingMutex); }
        portPollingThreadExit.notify_all();
    };
}

HardwareDeviceController::~HardwareDeviceController()
{
    stopPortPollingThread(watchDogThread);
    watchDogWaker = nullptr;
}

std::string HardwareDeviceController::className() { return staticClassName(); }
std::string HardwareDeviceController::staticClassName() { return "HardwareDeviceController"; }

void HardwareDeviceController::stopPortPollingThread(std::shared_ptr<std::thread>& holder)
{
    {
        // Cleared under the mutex so the watchdog cannot miss the wake-up between test and wait.
        std::lock_guard lock(portPollingMutex);
        watchDogEnabled = false;
    }
    portPollingThreadExit.notify_all();
    if (holder && holder->joinable()) {
        // A disconnect callback may restart or drop the watchdog from the watchdog itself.
        if (holder->get_id() == std::this_thread::get_id())
            holder->detach();
        else
            holder->join();
    }
    holder.reset();
}

void HardwareDeviceController::setupPortPollingThread(std::shared_ptr<std::thread>& holder, std::string portStringMatch)
{
    setupPortPollingThreadForPorts(holder, {std::move(portStringMatch)});
}

void HardwareDeviceController::setupPortPollingThreadForPorts(std::shared_ptr<std::thread>& holder,
                                                              std::vector<std::string> portStringMatches)
{
    if (holder)
        stopPortPollingThread(holder);
    watchDogEnabled = true;
    // Looked up here, on the owner's thread: the name comes from a virtual call.
    LoggerPtr log = getLogger();
    holder = std::make_shared<std::thread>(
        [this, log, matches = std::move(portStringMatches)] { portPollingLoop(log, matches); });
}

void HardwareDeviceController::portPollingLoop(LoggerPtr log, std::vector<std::string> portStringMatches)
{
    if (!enterWatchDogThread())
        return; // the process is exiting
    struct Leave {
        HardwareDeviceController* controller;
        ~Leave() { controller->leaveWatchDogThread(); }
    } leave{this};
    std::vector<std::string> matches;
    for (const auto& port : portStringMatches) {
        matches.push_back(portMatchText(port));
        log->info("Starting to Monitor Port: {}", matches.back());
    }
    while (watchDogEnabled) {
        const std::vector<std::string> ports = pollSystemSerialPorts();
        const bool found = std::all_of(matches.begin(), matches.end(), [&](const std::string& match) {
            return std::any_of(ports.begin(), ports.end(),
                               [&](const std::string& path) { return path.find(match) != std::string::npos; });
        });
        if (found) {
            std::unique_lock lock(portPollingMutex);
            portPollingThreadExit.wait_for(lock, portPollPeriod, [this] { return !watchDogEnabled; });
            continue;
        }
        watchDogEnabled = false;
        log->info("Port Polling Thread Watchdog Disconnect. No Matches Found, current portList:");
        for (const auto& path : ports)
            log->info("{}", path);
        // A controller already disconnected gets no second, unexpected disconnection (and a
        // controller being destroyed no virtual call).
        if (isConnected())
            disconnect(false);
        return;
    }
    for (const auto& match : matches)
        log->info("Port Monitoring Finished: {}", match);
}

} // namespace Kelvara
