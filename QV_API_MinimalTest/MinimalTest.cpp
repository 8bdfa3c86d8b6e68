#include "QV_API_MinimalTest/MinimalTest.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/Logging.h"
#include "QV_API_Hardware/dummy_controller/DummyController.h"
#include "QV_API_Process/basic_process/basic_process.h"

using namespace Kelvara;

std::shared_ptr<DummyController> AddDummyController(ControlSystem* system)
{
    auto controller = std::make_shared<DummyController>();
    system->addDeviceController(controller.get());
    return controller;
}

namespace {

int moveDummy(const AddControllerFunction& addController)
{
    // The runtime first: it makes "General" the default logger, so this line reaches the log files.
    defaultLogger();
    spdlog::info("Starting Minimal Test...");
    basicFunc(1, 2);

    auto system = std::make_shared<ControlSystem>();
    auto controller = addController(system.get());
    auto device = std::make_shared<DummyDeviceInfo>();
    device->alias = "dummy_moving_device";
    controller->addDeviceInfo(device.get());
    system->initializeDevices();

    auto package = std::make_shared<MovementCommandPackage>();
    CommandStatus* status = device->addCommand(package.get());
    package->disp_target = 30.0f;

    int result = 0;
    if (status->runASync()) {
        // The target falls while the device follows it.
        while (!status->isFinished()) {
            As_MovementCommandPackage(package->prepareUpdatePackage())->disp_target -= 1.0f;
            package->markUpdatePackageReady();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (status->failed) {
            spdlog::error("Minimal Test command {} failed", status->alias);
            result = 1;
        }
    } else {
        // The controller has marked the command failed and finished: there is nothing to steer.
        spdlog::error("Minimal Test command {} was refused", status->alias);
        result = 1;
    }
    system->unInitialize();
    if (result == 0)
        spdlog::info("Minimal Test App isFinished");

    device.reset();
    package.reset();
    controller.reset();
    system.reset();
    return result;
}

} // namespace

int runMinimalTest(const AddControllerFunction& addController)
{
    try {
        return moveDummy(addController);
    } catch (const std::exception& e) {
        // The library's error path has logged its errors with their traces already, but a start-up
        // that failed before any logger existed has not (nor has an allocation that failed): the
        // program always names what stopped it.
        spdlog::error("Minimal Test stopped by an error: {}", e.what());
        return 2;
    } catch (...) {
        spdlog::error("Minimal Test stopped by an error of unknown type");
        return 2;
    }
}
