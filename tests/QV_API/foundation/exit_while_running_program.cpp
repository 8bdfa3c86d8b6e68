// Ends the process while a device command loops, the way an interpreter exits with a command
// still running: its objects are never destroyed, and the command thread keeps logging until the
// exit hook stops it. Usage: exit_while_running_program return|exit|exit-on-other-thread
#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/DeviceController.h"
#include "QV_API/Logging.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace Kelvara;

namespace {

std::atomic<int> passes{0};

// Every pass asks for its logger again, as the drivers do.
class ChattyController : public DeviceController {
public:
    std::string className() override { return "ChattyController"; }
    bool init() override { return true; }
    bool deInit() override { return true; }
    bool issueCommand(CommandStatus* status) override
    {
        DeviceInfo* device = getDeviceInfoFromDeviceId(status->deviceApiId());
        return device->runCommandLoop(status, [this] {
            // No pause: the loop is always between two logger requests when the process ends.
            getLogger()->debug("pass {}", ++passes);
            return PassResult::Continue;
        });
    }
};

} // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "return";
    auto* system = new ControlSystem();
    auto* controller = new ChattyController();
    auto* device = new DeviceInfo();
    auto* package = new DeviceCommandPackage();
    package->continuous = true;
    system->addDeviceController(controller);
    controller->addDeviceInfo(device);
    system->initializeDevices();
    CommandStatus* status = device->addCommandGeneric(package);
    if (!status || !status->runASync()) {
        std::fprintf(stderr, "the command did not start\n");
        return 3;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (passes < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (passes < 20) {
        std::fprintf(stderr, "the command did not loop\n");
        return 4;
    }
    std::printf("exiting while the command loops\n");
    std::fflush(stdout);
    if (std::strcmp(mode, "exit") == 0)
        std::exit(0);
    if (std::strcmp(mode, "exit-on-other-thread") == 0)
        std::thread([] { std::exit(0); }).join();
    return 0;
}
