#include "QV_API_Hardware/dummy_controller/LoopBackComController.h"

#include <spdlog/spdlog.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/dummy_controller/CommunicationCommandPackage.h"
#include "QV_API_Hardware/dummy_controller/IssueLoop.h"

namespace Kelvara {

namespace {
constexpr int loopBackBaud = 115200;
// Per byte. Short enough that a stop or a disconnect is not held up for long by a silent line.
constexpr uint64_t loopBackReadTimeout_US = 10000000;
const std::string loopBackText =
    "SKDFJHSKDJFHKSJDHVBFHBJDHBFVJHDBFVHDBFJVBDFVHDBFJVHBDJFHBVJDHBFVJDHBFVHDBFJVBHDJFHVBDLFJBHVLDJBFHVJLDBFHVLDJBVFLJDBFHVLJDBFHVLDJBVFHLDFBHV";
} // namespace

std::string LoopBackComDeviceInfo::className() { return staticClassName(); }
std::string LoopBackComDeviceInfo::staticClassName() { return "LoopBackComDeviceInfo"; }

CommandStatus* LoopBackComDeviceInfo::addCommand(DeviceCommandPackage* package)
{
    return addCommandGeneric(package);
}

std::string LoopBackComController::className() { return staticClassName(); }
std::string LoopBackComController::staticClassName() { return "LoopBackComController"; }
LoopBackComController::~LoopBackComController() = default;

bool LoopBackComController::init()
{
    if (!DeviceController::init())
        return false;
    serialCom = std::make_shared<SerialComHandler>();
    return serialCom->setupSerial(getLogger(), port, loopBackBaud);
}

bool LoopBackComController::issueCommand(CommandStatus* status)
{
    if (!dynamic_cast<CommunicationCommandPackage*>(status->commandPackage()))
        return DeviceController::issueCommand(status);
    return issueLoop(status, [&] { return beginCommunication(status->deviceApiId()); });
}

bool LoopBackComController::beginCommunication(int deviceNumber)
{
    auto* device = dynamic_cast<LoopBackComDeviceInfo*>(getDeviceInfoFromDeviceId(deviceNumber));
    if (!device || !device->activeCommand || !serialCom)
        return false;
    CommandStatus* status = device->activeCommand;
    return device->startCommandThread(status, [this, device, status] { loopBackTest(device, status); });
}

void LoopBackComController::loopBackTest(LoopBackComDeviceInfo* device, CommandStatus* status)
{
    DeviceCommandPackage* package = status->commandPackage();
    uint8_t counter = 0;
    while (package->continuous) {
        if (!device->preLoopCommandCheck(true))
            return;
        ++counter;
        if (serialCom->write(counter) != 1)
            throwLoggerError(getLogger(), "COM ERROR");
        if (serialCom->read(loopBackReadTimeout_US) != counter)
            throwLoggerError(getLogger(), "COM ERROR");
        serialCom->writeString(loopBackText);
        std::string answer;
        serialCom->readString(loopBackReadTimeout_US, answer);
        if (answer != loopBackText)
            throwLoggerError(getLogger(), "COM ERROR");
        if (device->commandLoggingEnabled())
            getLogger()->info("test {}", static_cast<int>(counter));
        status->internals->driverCommandPostUpdate();
    }
    status->internals->driverCommandFinished();
}

} // namespace Kelvara
