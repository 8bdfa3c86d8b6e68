#include "QV_API_Hardware/dummy_controller/LoopBackComController.h"

#include <spdlog/spdlog.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/dummy_controller/CommunicationCommandPackage.h"

namespace Kelvara {

namespace {
constexpr int loopBackBaud = 115200;
// Per byte, for the counter's echo and for each byte of the text alike (rather than 1000 s for the
// text): a stop or a disconnect waits for the read in progress, so a line that goes quiet
// mid-text holds them up 10 s at most.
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
// Its loops use its port: they end while it is whole.
LoopBackComController::~LoopBackComController() { endDeviceCommands(); }

bool LoopBackComController::init()
{
    if (!DeviceController::init())
        return false;
    serialCom = std::make_shared<SerialComHandler>();
    return serialCom->setupSerial(getLogger(), port, loopBackBaud);
}

bool LoopBackComController::deInit()
{
    const bool result = DeviceController::deInit();
    if (serialCom)
        serialCom->closeSerial();
    return result;
}

bool LoopBackComController::issueCommand(CommandStatus* status)
{
    if (!dynamic_cast<CommunicationCommandPackage*>(status->commandPackage()))
        return DeviceController::issueCommand(status);
    return beginCommunication(status->deviceApiId());
}

bool LoopBackComController::beginCommunication(int deviceNumber)
{
    DeviceInfo* info = getDeviceInfoFromDeviceId(deviceNumber);
    CommandStatus* status = info->activeCommand;
    if (!status)
        return false;
    auto* device = dynamic_cast<LoopBackComDeviceInfo*>(info);
    if (!device)
        return refuseCommand(status, info->alias + " is not a LoopBackComDeviceInfo");
    if (!serialCom)
        return refuseCommand(status, "the port is not open");
    return device->runCommandLoop(status, [this, device, status, counter = uint8_t(0)]() mutable {
        return loopBackPass(device, status, counter);
    });
}

PassResult LoopBackComController::loopBackPass(LoopBackComDeviceInfo* device, CommandStatus* status, uint8_t& counter)
{
    // A package that is not continuous ends without touching the port.
    if (!status->commandPackage()->continuous)
        return PassResult::Done;
    try {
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
    } catch (const std::runtime_error&) {
        // The port went away: the controller is disconnected before the command ends failed.
        if (serialCom->portGone())
            disconnect(false);
        throw;
    }
    if (device->commandLoggingEnabled())
        getLogger()->info("test {}", static_cast<int>(counter));
    return PassResult::Continue;
}

} // namespace Kelvara
