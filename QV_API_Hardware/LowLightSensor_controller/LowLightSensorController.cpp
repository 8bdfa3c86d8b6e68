#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorController.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"

namespace Kelvara {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int baudRate = 115200;
constexpr uint8_t cmdModel = 0x01, cmdSerialNumber = 0x02, cmdIlluminance = 0x0D;
constexpr size_t headerSize = 6, textSize = 11, illuminanceSize = 5;
constexpr uint64_t replyTimeout_US = 1000000;
constexpr int attempts = 2;
// Before a repeated request, the rest of the bad reply is let in and dropped.
constexpr uint64_t retryQuiet_US = 20000;
constexpr auto retryDrainLimit = std::chrono::milliseconds(500);

void sendRequest(LowLightSensorComHandler* com, uint8_t code)
{
    // Whatever a previous reply left behind (a byte beyond its payload) goes first, without a
    // wait: a late straggler shows as a bad header, which is retried.
    com->discardInput();
    // The header and the rest in one write: the bytes on the wire are the same.
    std::vector<uint8_t> request{'H', 'P', 'B', code, 0x01, 0x00, 0x01};
    com->writeN(request);
}

// A reply starts "HPB" and names the request it answers in its fourth byte: a reply to another
// request (a late one) is not this one's answer.
void checkHeader(const std::vector<uint8_t>& reply, uint8_t code)
{
    if (reply[0] != 'H' || reply[1] != 'P' || reply[2] != 'B')
        throwLoggerError(defaultLogger(), "Low Light Sensor COM Error");
    if (reply[3] != code)
        throwLoggerError(defaultLogger(), "Low Light Sensor COM Error: the reply answers request 0x{:02X}, not 0x{:02X}",
                         reply[3], code);
}

// A reply's payload: the six-byte header is read within a second and checked, then the payload
// within another. A reply that has arrived whole is taken in one read; nothing beyond it is read.
// `headerFailed` tells which of the two a raised error ended.
std::vector<uint8_t> readReply(LowLightSensorComHandler* com, uint8_t code, size_t payloadSize, bool& headerFailed)
{
    headerFailed = true;
    const auto headerDeadline = Clock::now() + std::chrono::microseconds(replyTimeout_US);
    std::vector<uint8_t> reply;
    com->readSome(replyTimeout_US, reply, headerSize + payloadSize);
    if (reply.size() < headerSize) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(headerDeadline - Clock::now()).count();
        com->readN(static_cast<uint64_t>(std::max<int64_t>(left, 0)), reply, headerSize - reply.size(), true);
    }
    checkHeader(reply, code);
    headerFailed = false;
    if (reply.size() < headerSize + payloadSize)
        com->readN(replyTimeout_US, reply, headerSize + payloadSize - reply.size(), true);
    reply.erase(reply.begin(), reply.begin() + headerSize);
    return reply;
}

float f32le(const uint8_t* p)
{
    const uint32_t bits = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void dropUntilQuiet(LowLightSensorComHandler* com, uint64_t quiet_US, Clock::duration limit)
{
    const auto end = Clock::now() + limit;
    std::vector<uint8_t> dropped;
    while (Clock::now() < end && com->readN(quiet_US, dropped, 1, false))
        dropped.clear();
    com->discardInput();
}

} // namespace

std::string LowLightSensorComHandler::className() { return staticClassName(); }
std::string LowLightSensorComHandler::staticClassName() { return "LowLightSensorComHandler"; }

void sendReadHeader(LowLightSensorComHandler* com)
{
    // One write: the bytes on the wire are the same, and each write is a round through the port.
    std::vector<uint8_t> header{'H', 'P', 'B'};
    com->writeN(header);
}

bool readResponseHeader(LowLightSensorComHandler* com)
{
    std::vector<uint8_t> header;
    com->readN(replyTimeout_US, header, headerSize, true);
    if (header[0] != 'H' || header[1] != 'P' || header[2] != 'B')
        throwLoggerError(defaultLogger(), "Low Light Sensor COM Error");
    return true;
}

std::string LowLightSensorDeviceInfo::className() { return staticClassName(); }
std::string LowLightSensorDeviceInfo::staticClassName() { return "LowLightSensorDeviceInfo"; }
LowLightSensorCommandStatus* LowLightSensorDeviceInfo::addCommand(DeviceCommandPackage* package)
{
    return dynamic_cast<LowLightSensorCommandStatus*>(addCommandGeneric(package));
}

std::string LowLightSensorController::className() { return staticClassName(); }
std::string LowLightSensorController::staticClassName() { return "LowLightSensorController"; }

LowLightSensorController::~LowLightSensorController() { endDeviceCommands(); }

bool LowLightSensorController::init()
{
    if (!DeviceController::init())
        return false;
    auto log = getLogger();
    const size_t devices = deviceList().size();
    if (devices >= 2)
        throwLoggerError(log, "Only 1 device supported on a LowLightSensorController. {} devices attached.", devices);
    bool result = devices == 1;
    // Said here, so the caller's "Failed To Initialize" names the cause.
    if (devices == 0)
        log->error("No sensor attached to the {}: add one device before init.", alias);
    if (isSimulated()) {
        log->info("Initialized in simulated mode.");
        return true;
    }

    // A failed start leaves the port to deInit, which the control system runs after it.
    hopoComs = std::make_shared<LowLightSensorComHandler>();
    result = hopoComs->setupSerial(log, port, baudRate) && result;
    if (result) {
        try {
            const std::string model = readText(cmdModel);
            const std::string serialNumber = readText(cmdSerialNumber);
            log->info("Model Is: {}\nSerial Number is {}", model, serialNumber);
        } catch (const std::exception&) {
            // Logged where it was raised.
            result = false;
        }
    }
    if (result)
        setupPortPollingThread(watchDogThread, port);
    return result;
}

std::string LowLightSensorController::readText(uint8_t code)
{
    sendRequest(hopoComs.get(), code);
    bool headerFailed = false;
    const std::vector<uint8_t> text = readReply(hopoComs.get(), code, textSize, headerFailed);
    const void* zero = std::memchr(text.data(), 0, text.size());
    const size_t length = zero ? size_t(static_cast<const uint8_t*>(zero) - text.data()) : text.size();
    return std::string(text.begin(), text.begin() + long(length));
}

void LowLightSensorController::closePortQuietly()
{
    try {
        hopoComs->closeSerial();
    } catch (const std::exception&) {
        // Nothing more can be done about a port that does not close.
    }
}

bool LowLightSensorController::deInit()
{
    DeviceController::deInit();
    if (hopoComs)
        closePortQuietly();
    return true;
}

bool LowLightSensorController::linkGone() { return !isSimulated() && hopoComs && hopoComs->portGone(); }

bool LowLightSensorController::issueCommand(CommandStatus* status)
{
    DeviceCommandPackage* package = status->commandPackage();
    if (!dynamic_cast<LowLightSensorCommand_Update*>(package))
        return DeviceController::issueCommand(status);
    DeviceInfo* info = getDeviceInfoFromDeviceId(status->deviceApiId());
    auto* device = dynamic_cast<LowLightSensorDeviceInfo*>(info);
    if (!device)
        return refuseCommand(status, (info ? info->alias : std::string("the device")) + " is not a LowLightSensorDeviceInfo");
    auto* state = dynamic_cast<LowLightSensorUpdateStateInfo*>(status->stateInfo());
    if (!state)
        return refuseCommand(status, "a reading needs a LowLightSensorUpdateStateInfo");
    if (!isSimulated() && !hopoComs)
        return refuseCommand(status, "the low-light sensor is not connected");
    auto negativeWarned = std::make_shared<bool>(false);
    return device->runCommandLoop(status, [this, status, package, state, negativeWarned] {
        return readingPass(status, package, state, *negativeWarned);
    });
}

PassResult LowLightSensorController::readingPass(CommandStatus* status, DeviceCommandPackage* package,
                                                 LowLightSensorUpdateStateInfo* state, bool& negativeWarned)
{
    if (!isSimulated()) {
        try {
            state->lx = readLux();
            // A dark offset reads slightly below zero: kept as the sensor gave it, said once.
            if (state->lx < 0 && !negativeWarned) {
                getLogger()->warn("Low Light Sensor reading below 0: {} lx (kept)", state->lx);
                negativeWarned = true;
            }
        } catch (const std::exception& error) {
            getLogger()->warn("COM Error: {}", error.what());
            // Kept before a disconnection names a cause of its own.
            status->internals->fail(fmt::format("COM Error: {}", error.what()));
            // Every later reading would fail as well.
            if (linkGone())
                disconnect(false);
            return PassResult::Failed;
        }
    }
    return package->continuous ? PassResult::Continue : PassResult::Done;
}

float LowLightSensorController::readLux()
{
    LowLightSensorComHandler* com = hopoComs.get();
    std::string lastError;
    bool headerFailed = false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            dropUntilQuiet(com, retryQuiet_US, retryDrainLimit);
        std::vector<uint8_t> payload;
        try {
            sendRequest(com, cmdIlluminance);
            payload = readReply(com, cmdIlluminance, illuminanceSize, headerFailed);
        } catch (const std::exception& error) {
            if (com->portGone())
                throw;
            lastError = error.what();
            continue;
        }
        const float lux = f32le(payload.data());
        if (!std::isfinite(lux))
            throw std::runtime_error(fmt::format("Low Light Sensor reading is not a finite number: {} lx", lux));
        return lux;
    }
    if (headerFailed)
        throw std::runtime_error("LowLightSensor - Out of response header Retries");
    throw std::runtime_error(lastError);
}

} // namespace Kelvara
