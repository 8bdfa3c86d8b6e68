#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorController.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>

#include "QV_API/CommandStatus.h"

namespace Kelvara {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int baudRate = 115200;
constexpr uint8_t prefix = 0x8C;
constexpr uint8_t cmdIdentify = 0x00, cmdSetIntegralTime = 0x01, cmdPoll = 0x03, cmdStartSample = 0x0E,
                  cmdReadMeasurement = 0x13;
constexpr int minIntegralTime_US = 1000000;
constexpr const char* integralTimeRefusal = "integralTime_US must be greater than or equal to 1000000 microseconds (1s)";
// How long a sample may take beyond its integration time before the sensor counts as stuck.
constexpr auto readyMargin = std::chrono::seconds(2);
// The drains of init end on a second of silence; a sensor that keeps talking is given this long.
constexpr auto drainLimit = std::chrono::seconds(3);
constexpr uint64_t drainQuiet_US = 1000000;
// The record arrives in the blocks the sensor sends it in, each within one read timeout.
constexpr size_t recordBlocks[] = {10, 2, 24, 164, 20, 2692};

} // namespace

std::string SpectralSensorComHandler::className() { return staticClassName(); }
std::string SpectralSensorComHandler::staticClassName() { return "SpectralSensorComHandler"; }

std::string SpectralSensorDeviceInfo::className() { return staticClassName(); }
std::string SpectralSensorDeviceInfo::staticClassName() { return "SpectralSensorDeviceInfo"; }
SpectralSensorCommandStatus* SpectralSensorDeviceInfo::addCommand(DeviceCommandPackage* package)
{
    return dynamic_cast<SpectralSensorCommandStatus*>(addCommandGeneric(package));
}

std::string SpectralSensorController::className() { return staticClassName(); }
std::string SpectralSensorController::staticClassName() { return "SpectralSensorController"; }

SpectralSensorController::~SpectralSensorController() { endDeviceCommands(); }

bool SpectralSensorController::init()
{
    if (!DeviceController::init())
        return false;
    auto log = getLogger();
    const size_t devices = deviceList().size();
    if (devices >= 2)
        throwLoggerError(log, "Only 1 device supported on a SpectralSensorController. {} devices attached.", devices);
    bool result = devices == 1;
    // Said here, so the caller's "Failed To Initialize" names the cause.
    if (devices == 0)
        log->error("No sensor attached to the {}: add one device before init.", alias);
    if (isSimulated()) {
        log->info("Initialized in simulated mode.");
        return true;
    }

    // A failed start leaves the port to deInit, which the control system runs after it.
    hopoComs = std::make_shared<SpectralSensorComHandler>();
    result = hopoComs->setupSerial(log, port, baudRate) && result;
    if (result) {
        if (!drain())
            throwLoggerError(log, "The spectral sensor on {} does not fall silent", port);
        std::vector<uint8_t> identify{prefix, cmdIdentify};
        hopoComs->writeN(identify);
        hopoComs->flush();
        const uint8_t first = hopoComs->read(hopoComs->readTimeout_US);
        const uint8_t second = hopoComs->read(hopoComs->readTimeout_US);
        log->info("{},{}", first, second);
        std::vector<uint8_t> unused;
        hopoComs->readN(hopoComs->readTimeout_US, unused, 10, true);
        hopoComs->readN(hopoComs->readTimeout_US, unused, 4, true);
        if (!drain())
            throwLoggerError(log, "The spectral sensor on {} does not fall silent", port);
    }
    if (result)
        setupPortPollingThread(watchDogThread, port);
    return result;
}

bool SpectralSensorController::drain()
{
    const auto end = Clock::now() + drainLimit;
    std::vector<uint8_t> dropped;
    while (hopoComs->readN(drainQuiet_US, dropped, 1, false)) {
        dropped.clear();
        if (Clock::now() > end)
            return false;
    }
    return true;
}

void SpectralSensorController::closePortQuietly()
{
    try {
        hopoComs->closeSerial();
    } catch (const std::exception&) {
        // Nothing more can be done about a port that does not close.
    }
}

bool SpectralSensorController::deInit()
{
    DeviceController::deInit();
    if (hopoComs)
        closePortQuietly();
    return true;
}

bool SpectralSensorController::issueCommand(CommandStatus* status)
{
    auto* package = dynamic_cast<SpectralSensorCommand_Update*>(status->commandPackage());
    if (!package)
        return DeviceController::issueCommand(status);
    DeviceInfo* info = getDeviceInfoFromDeviceId(status->deviceApiId());
    auto* device = dynamic_cast<SpectralSensorDeviceInfo*>(info);
    if (!device)
        return refuseCommand(status, (info ? info->alias : std::string("the device")) + " is not a SpectralSensorDeviceInfo");
    // Raised to the caller; the status ends failed on the way out.
    if (package->integralTime_US < minIntegralTime_US)
        throwLoggerError(getLogger(), "{}", integralTimeRefusal);
    auto* state = dynamic_cast<SpectralSensorUpdateStateInfo*>(status->stateInfo());
    if (!state)
        return refuseCommand(status, "a measurement needs a SpectralSensorUpdateStateInfo");
    if (!isSimulated() && !hopoComs)
        return refuseCommand(status, "the spectral sensor is not connected");
    return device->runCommandLoop(status, [this, status, package, state] { return measure(status, package, state); });
}

PassResult SpectralSensorController::measure(CommandStatus* status, SpectralSensorCommand_Update* package,
                                             SpectralSensorUpdateStateInfo* state)
{
    // The parameters are exchanged again once the command is released: a peer's "/set" made while
    // the command waited for its release is taken for this measurement.
    package->syncFromNetwork(status);
    // Checked again after the pre-update step, which takes a peer's "/set" and update packages.
    if (package->integralTime_US < minIntegralTime_US)
        throwLoggerError(getLogger(), "{}", integralTimeRefusal);
    if (isSimulated()) {
        state->iType = "simulated data.";
        return PassResult::Done;
    }

    SpectralSensor_SpecDataInfo record;
    bool stopped = false;
    try {
        exchange(package, record, status, stopped);
    } catch (...) {
        // A lost port fails every later exchange too: the controller disconnects (this command
        // is only stopped by it, as it runs on this thread).
        if (hopoComs->portGone()) {
            disconnect(false);
            throw;
        }
        // What is still on its way (a late or partial record) is let in and dropped, so the next
        // measurement's acknowledgements are its own.
        if (!drain())
            getLogger()->warn("The spectral sensor on {} does not fall silent after a failed measurement", port);
        throw;
    }
    if (stopped)
        return PassResult::Done;
    const std::string fault = spectralRecordFault(record);
    if (!fault.empty())
        throwLoggerError(getLogger(), "Spectral record refused: {}", fault);
    // Values beyond their textbook range are the sensor's measurement: kept, and said once.
    if (const std::string odd = spectralRecordOddities(record); !odd.empty())
        getLogger()->warn("Spectral record kept with values outside their usual range: {}", odd);
    // The core serves the record once more as the command ends: peers see the measurement.
    state->takeRecord(record);
    return PassResult::Done;
}

bool SpectralSensorController::acknowledged(std::vector<uint8_t> bytes)
{
    const uint8_t code = bytes[1];
    hopoComs->writeN(bytes);
    hopoComs->flush();
    std::vector<uint8_t> ack;
    hopoComs->readN(hopoComs->readTimeout_US, ack, 2, true);
    return ack[1] == code;
}

void SpectralSensorController::command(std::vector<uint8_t> bytes, const char* failure)
{
    if (!acknowledged(std::move(bytes)))
        throwLoggerError(getLogger(), "{}", failure);
}

bool SpectralSensorController::readRecord(std::vector<uint8_t>& bytes, bool throwOnTimeout)
{
    std::vector<uint8_t> unkept;
    if (!hopoComs->readN(hopoComs->readTimeout_US, unkept, 2, throwOnTimeout))
        return false;
    bytes.reserve(spectralRecordSize);
    for (size_t block : recordBlocks)
        if (!hopoComs->readN(hopoComs->readTimeout_US, bytes, block, throwOnTimeout))
            return false;
    return true;
}

void SpectralSensorController::exchange(SpectralSensorCommand_Update* package, SpectralSensor_SpecDataInfo& record,
                                        CommandStatus* status, bool& stopped)
{
    // Bytes of an earlier exchange that came after it ended are not this one's answers.
    hopoComs->discardInput();
    const auto time_US = uint32_t(package->integralTime_US);
    command({prefix, cmdSetIntegralTime, uint8_t(time_US), uint8_t(time_US >> 8), uint8_t(time_US >> 16),
             uint8_t(time_US >> 24)},
            "Set Integral Time Serial Command Failed.");
    command({prefix, cmdStartSample, 0x01}, "Start Single Sample Serial Command Failed.");

    // Polled back to back until ready, within the integration time and a margin, or until stopped.
    const auto deadline = Clock::now() + std::chrono::microseconds(time_US) + readyMargin;
    for (;;) {
        command({prefix, cmdPoll}, "Poll Command Failed.");
        std::vector<uint8_t> state;
        hopoComs->readN(hopoComs->readTimeout_US, state, 7, true);
        if (state[0] != 1 && state[1] == 1)
            break;
        if (status->cancelled) {
            stopped = true;
            return;
        }
        if (Clock::now() > deadline)
            throwLoggerError(getLogger(), "Spectral Sensor Not Ready Within {} ms.",
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::microseconds(time_US) + readyMargin)
                                 .count());
    }

    const bool readAcknowledged = acknowledged({prefix, cmdReadMeasurement});
    std::vector<uint8_t> bytes;
    if (!readAcknowledged) {
        // The sensor may still send its record, even late: it is waited for as after a right
        // acknowledgement, so the drain that follows the failure takes what is still on its way.
        readRecord(bytes, false);
        throwLoggerError(getLogger(), "{}", "Read Test Command Failed.");
    }
    readRecord(bytes, true);
    parseSpectralRecord(bytes.data(), bytes.size(), record);
}

} // namespace Kelvara
