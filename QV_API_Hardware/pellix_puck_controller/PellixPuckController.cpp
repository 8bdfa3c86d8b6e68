/*
 * Drives LED pucks over one serial port each and turns their text replies into checked numbers.
 * init validates the devices, then startPuck gives each a handler, sets up its port and questions
 * it. Later issueCommand hands a package and its state record to SendLEDCommand, which sets the
 * pattern, reads the sensor and fills the record. SendCommandString writes a request and
 * readResponse collects its reply; `pending` links the two, so a handler deals with one request at
 * a time. Failures travel as exceptions, and a lost port also disconnects the controller.
 */
#include "QV_API_Hardware/pellix_puck_controller/PellixPuckController.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSingleton.h"

namespace Kelvara {

namespace {

constexpr int puckBaud = 115200;
// Largest reply timing taken from the settings store: a minute.
constexpr int longestSetting_MS = 60000;

void pause()
{
    if (PellixPuck_COM_Delay_MS > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(PellixPuck_COM_Delay_MS));
}

// The command as messages show it: without its carriage return.
std::string shown(const std::string& command)
{
    return !command.empty() && command.back() == '\r' ? command.substr(0, command.size() - 1) : command;
}

// Commas removed, split at every single space (two in a row give an empty token).
std::vector<std::string> tokens(const std::string& reply)
{
    // With the commas gone, "GRXYZ 0 1.5, 2.5, 3.5" gives five tokens, the numbers at 2, 3 and 4.
    std::string text;
    for (char c : reply)
        if (c != ',')
            text.push_back(c);
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t space = text.find(' ', start);
        // The last piece is added even when it is empty, so there is at least one token and
        // parts[0] exists for an empty reply too.
        out.push_back(text.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos)
            return out;
        start = space + 1;
    }
}

// The command's word, which a reply to it begins with: "GRL" for "GRL\r".
std::string commandWord(const std::string& command)
{
    // When neither a space nor a carriage return is found, the whole text is taken, so "GSN" and
    // "GSN\r" give the same word.
    return command.substr(0, command.find_first_of(" \r"));
}

// The index counts the command's word as 0: for the reply "GSN 1234", index 1 gives "1234".
std::string token(const std::string& reply, size_t index, const std::string& command, LoggerPtr log)
{
    const std::vector<std::string> parts = tokens(reply);
    if (index >= parts.size())
        throwLoggerError(log, "Pellix puck command {}: reply '{}' has {} tokens, token {} is needed", shown(command),
                         reply, parts.size(), index);
    // A reply naming another command (a late one) is not this command's answer.
    if (parts[0] != commandWord(command))
        throwLoggerError(log, "Pellix puck command {}: reply '{}' answers another command", shown(command), reply);
    return parts[index];
}

LoggerPtr orDefault(const LoggerPtr& log) { return log ? log : defaultLogger(); }

// A stored value of 0, below 0 or above a minute is replaced with a warning instead of failing
// init. The upper bound also keeps startPuck's conversion to microseconds within uint32_t: 60000
// ms is 60,000,000 us.
int timingSetting(const char* key, int fallback)
{
    const int value = ControlSingleton::GetInstance()->GetAppSetting<int>(key, fallback);
    if (value > 0 && value <= longestSetting_MS)
        return value;
    defaultLogger()->warn("Setting {} = {} is outside 1..{} ms; {} ms is used", key, value, longestSetting_MS, fallback);
    return fallback;
}

} // namespace

std::string PellixPuckComHandler::className() { return staticClassName(); }
std::string PellixPuckComHandler::staticClassName() { return "PellixPuckComHandler"; }

void PellixPuckComHandler::SendCommandString(std::string command)
{
    // Stored before anything can fail, because readResponse is not passed the command and names it
    // in its messages from here.
    pending = command;
    // A late reply to an earlier request must not be taken for this one's.
    discardInput();
    // The text and its zero byte in one write: the bytes writeString sends, one call fewer.
    std::vector<uint8_t> bytes(command.begin(), command.end());
    bytes.push_back(0);
    try {
        writeN(bytes);
    } catch (const std::exception& error) {
        throwLoggerError(orDefault(logger), "Pellix puck command {}: writing failed: {}", shown(command), error.what());
    }
    flush();
}

// Two waits apply: one for the first byte, then the byte gap, which starts anew with each piece. A
// slow but steady reply is therefore limited by its length, not by a total time.
std::string PellixPuckComHandler::readResponse()
{
    const LoggerPtr log = orDefault(logger);
    std::string reply;
    std::vector<uint8_t> piece;
    // What has arrived within `timeout_US`; false when nothing did. A port error names the command.
    auto next = [&](uint32_t timeout_US) {
        piece.clear();
        try {
            // The extra byte leaves room for a reply of full length and its carriage return in one
            // piece.
            return readSome(timeout_US, piece, pellixPuckMaxReplyBytes + 1) > 0;
        } catch (const std::exception& error) {
            throwLoggerError(log, "Pellix puck command {}: reading the reply failed: {}", shown(pending), error.what());
        }
    };
    if (!next(firstByteTimeout_US))
        throwLoggerError(log, "Pellix puck command {}: no reply within {} ms", shown(pending), firstByteTimeout_US / 1000);
    // The first byte is kept whatever it is; a carriage return there is the whole reply.
    reply.push_back(char(piece[0]));
    // The caller then gets "\r" itself, not an empty text. token() rejects it for having too few
    // tokens when a value is wanted, while SetAlarmPattern accepts it because it ignores what
    // replies say.
    if (piece[0] == '\r')
        return reply;
    // Byte 0 of the first piece is already in the reply; later pieces are read from 0.
    size_t at = 1;
    for (;;) {
        for (; at < piece.size(); ++at) {
            if (piece[at] == '\r')
                return reply; // anything behind it is dropped before the next request anyway
            // Tested after the carriage return, so 256 bytes followed by one are accepted, while a
            // 257th byte of text fails.
            if (reply.size() >= pellixPuckMaxReplyBytes)
                throwLoggerError(log, "Pellix puck command {}: reply longer than {} bytes without a carriage return",
                                 shown(pending), pellixPuckMaxReplyBytes);
            reply.push_back(char(piece[at]));
        }
        if (!next(byteGapTimeout_US))
            throwLoggerError(log, "Pellix puck command {}: reply stopped after '{}' ({} ms without a byte)",
                             shown(pending), reply, byteGapTimeout_US / 1000);
        at = 0;
    }
}

std::string PellixPuckComHandler::exchange(const std::string& command)
{
    SendCommandString(command);
    std::string reply = readResponse();
    pause();
    return reply;
}

// Being static, it has no handler's logger at hand and reports through the default one.
float PellixPuckComHandler::replyNumber(const std::string& reply, size_t index, const std::string& command)
{
    const std::string text = token(reply, index, command, defaultLogger());
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a leftover ERANGE
    // would make a good number fail below.
    errno = 0;
    const double value = std::strtod(begin, &end);
    // Only a token that is a number as a whole: "56zz00" is not 56.
    if (end == begin || *end != '\0')
        throwLoggerError(defaultLogger(), "Pellix puck command {}: token {} of reply '{}' is not a number",
                         shown(command), index, reply);
    // Tested as a float because that is what the record stores: 1e39 fits a double but not a
    // float. The words "nan" and "inf", which strtod accepts, are turned down by the same test.
    const float number = static_cast<float>(value);
    if (errno == ERANGE || !std::isfinite(number))
        throwLoggerError(defaultLogger(), "Pellix puck command {}: token {} of reply '{}' is not a finite number",
                         shown(command), index, reply);
    return number;
}

// For X = Y = Z = 1 the sum is 3 and d is 19, so x, y and z are each 0.333, u' is 4/19 = 0.211 and
// v' is 9/19 = 0.474.
bool PellixPuckComHandler::deriveChromaticity(PellixPuckUpdateStateInfo& r)
{
    const float x = r.sensor_GRXYZ_X, y = r.sensor_GRXYZ_Y, z = r.sensor_GRXYZ_Z;
    const float sum = x + y + z;
    const float d = x + 15.0f * y + 3.0f * z;
    // Divided first and tested afterwards: 0/0 gives NaN in floating point, which the check below
    // finds. One result that is not finite sets all five fields to 0, so they are never filled in
    // part.
    const float derived[] = {x / sum, y / sum, z / sum, 4.0f * x / d, 9.0f * y / d};
    // Darkness (0 0 0) has no chromaticity: the fields stay 0, never NaN.
    const bool computable = std::all_of(std::begin(derived), std::end(derived), [](float v) { return std::isfinite(v); });
    r.sensor_x_normalized = computable ? derived[0] : 0.0f;
    r.sensor_y_normalized = computable ? derived[1] : 0.0f;
    r.sensor_z_normalized = computable ? derived[2] : 0.0f;
    r.sensor_u_prime = computable ? derived[3] : 0.0f;
    r.sensor_v_prime = computable ? derived[4] : 0.0f;
    return computable;
}

// Both replies are waited for but not interpreted: silence from the puck throws, while any reply
// text passes. For green the second command is "SAP 0 5 18\r". The pattern's range is not tested
// here; the package's invalidParameters does that.
void PellixPuckComHandler::SetAlarmPattern(PellixPuck_LEDPatterns pattern)
{
    exchange("SAP 0 1 14\r");
    exchange(fmt::format("SAP 0 5 {}\r", static_cast<int>(pattern)));
}

void PellixPuckComHandler::SendLEDCommand(PellixPuckDeviceInfo*, PellixPuckCommand_Update* package,
                                          PellixPuckUpdateStateInfo* record)
{
    if (!package || !record)
        throwLoggerError(orDefault(logger), "Pellix puck: a reading needs a package and a state record");
    // Comes before the readings, so when one of them fails the puck may already show the new
    // pattern although the record is unchanged.
    SetAlarmPattern(package->ledPattern);
    // Read whole before the record is touched, so a failed reading leaves it as it was.
    PellixPuckUpdateStateInfo reading;
    const std::string xyz = exchange("GRXYZ\r");
    // X, Y and Z come from a single reply and so belong to the same answer. They start at token 2,
    // whereas GRCCT and GRL have their number at token 1.
    reading.sensor_GRXYZ_X = replyNumber(xyz, 2, "GRXYZ");
    reading.sensor_GRXYZ_Y = replyNumber(xyz, 3, "GRXYZ");
    reading.sensor_GRXYZ_Z = replyNumber(xyz, 4, "GRXYZ");
    reading.sensor_cct = replyNumber(exchange("GRCCT\r"), 1, "GRCCT");
    reading.sensor_lightlevel = replyNumber(exchange("GRL\r"), 1, "GRL");
    // Only a warning, since a dark sensor is a valid reading: the command still succeeds with X,
    // Y, Z, CCT and light level filled in.
    if (!deriveChromaticity(reading))
        orDefault(logger)->warn("Pellix puck: chromaticity of X {} Y {} Z {} is not computable; left at 0",
                                reading.sensor_GRXYZ_X, reading.sensor_GRXYZ_Y, reading.sensor_GRXYZ_Z);
    // Copied field by field because assigning the whole object would also overwrite the base
    // class's part of the record with that of the blank `reading`. A sensor field added later
    // needs its own line here.
    record->sensor_GRXYZ_X = reading.sensor_GRXYZ_X;
    record->sensor_GRXYZ_Y = reading.sensor_GRXYZ_Y;
    record->sensor_GRXYZ_Z = reading.sensor_GRXYZ_Z;
    record->sensor_x_normalized = reading.sensor_x_normalized;
    record->sensor_y_normalized = reading.sensor_y_normalized;
    record->sensor_z_normalized = reading.sensor_z_normalized;
    record->sensor_u_prime = reading.sensor_u_prime;
    record->sensor_v_prime = reading.sensor_v_prime;
    record->sensor_cct = reading.sensor_cct;
    record->sensor_lightlevel = reading.sensor_lightlevel;
}

std::string PellixPuckDeviceInfo::className() { return staticClassName(); }
std::string PellixPuckDeviceInfo::staticClassName() { return "PellixPuckDeviceInfo"; }
PellixPuckCommandStatus* PellixPuckDeviceInfo::addCommand(DeviceCommandPackage* package)
{
    return dynamic_cast<PellixPuckCommandStatus*>(addCommandGeneric(package));
}

std::string PellixPuckController::className() { return staticClassName(); }
std::string PellixPuckController::staticClassName() { return "PellixPuckController"; }
// Called at this level because, once the base destructors run, virtual calls no longer reach this
// class's overrides.
PellixPuckController::~PellixPuckController() { endDeviceCommands(); }

void PellixPuckController::startPuck(PellixPuckDeviceInfo* device, int firstByte_MS, int byteGap_MS)
{
    auto log = getLogger();
    // Stored on the device before the port is set up, so that closePorts can find the handler if a
    // later step throws.
    device->puckComs = std::make_shared<PellixPuckComHandler>();
    PellixPuckComHandler& coms = *device->puckComs;
    coms.logger = log;
    coms.firstByteTimeout_US = uint32_t(firstByte_MS) * 1000u;
    coms.byteGapTimeout_US = uint32_t(byteGap_MS) * 1000u;
    if (!coms.setupSerial(log, device->port, puckBaud))
        throwLoggerError(log, "device: {} port {} could not be set up", device->alias, device->port);

    // These queries also prove that a puck is there: no answer, or an answer to another command,
    // throws and fails init.
    log->info("device: {} Serial Number is: {}", device->alias, token(coms.exchange("GSN\r"), 1, "GSN", log));
    log->info("device: {} Firmware Build Number is: {}", device->alias, token(coms.exchange("GFB\r"), 2, "GFB", log));
    log->info("device: {} Firmware Revision Number is: {}", device->alias,
              token(coms.exchange("GFV\r"), 1, "GFV", log));
    // No carriage return and no reply: the puck takes the rate silently (checked in init).
    coms.SendCommandString(fmt::format("SSR {}", static_cast<int>(device->updateRateMS)));
    pause();
}

bool PellixPuckController::init()
{
    if (!DeviceController::init())
        return false;
    const int firstByte_MS = timingSetting(pellixPuckFirstByteSetting, pellixPuckFirstByteDefault_MS);
    const int byteGap_MS = timingSetting(pellixPuckByteGapSetting, pellixPuckByteGapDefault_MS);
    std::vector<PellixPuckDeviceInfo*> pucks;
    for (DeviceInfo* info : deviceList()) {
        auto* device = dynamic_cast<PellixPuckDeviceInfo*>(info);
        if (!device)
            throwLoggerError(getLogger(), "Device {} is not a PellixPuckDeviceInfo", info->alias);
        // Checked before any port opens: the rate goes out as a whole number of milliseconds.
        const float rate = device->updateRateMS;
        // NaN would slip through the two comparisons, hence the finite test. The fraction is cut
        // off when the rate is sent, so 65535.5 is allowed and goes out as 65535, while 0.5 is
        // refused because it would become 0.
        if (!std::isfinite(rate) || rate < pellixPuckMinUpdateRate_MS || rate >= pellixPuckMaxUpdateRate_MS + 1.0f)
            throwLoggerError(getLogger(), "device: {} updateRateMS {} is outside {} to {} ms", device->alias, rate,
                             pellixPuckMinUpdateRate_MS, pellixPuckMaxUpdateRate_MS);
        pucks.push_back(device);
    }
    std::vector<std::string> ports;
    try {
        for (PellixPuckDeviceInfo* device : pucks) {
            startPuck(device, firstByte_MS, byteGap_MS);
            ports.push_back(device->port);
        }
    } catch (...) {
        // A failed start leaves no port open behind it.
        closePorts();
        // closePorts catches std::exception for each port, so the caller normally sees the error
        // that stopped the start.
        throw;
    }
    // Reached only when each puck has answered its start-up queries, so a failed start sets up no
    // polling.
    setupPortPollingThreadForPorts(watchDogThread, ports);
    return true;
}

// Also runs after a start that failed halfway, when some pucks may not have a handler yet. Each
// port has its own try block, so one that fails to close does not keep the others open.
void PellixPuckController::closePorts()
{
    for (DeviceInfo* info : deviceList()) {
        auto* device = dynamic_cast<PellixPuckDeviceInfo*>(info);
        if (!device || !device->puckComs)
            continue;
        try {
            device->puckComs->closeSerial();
        } catch (const std::exception& error) {
            getLogger()->warn("device: {} port did not close: {}", device->alias, error.what());
        }
    }
}

bool PellixPuckController::deInit()
{
    // The ports are closed whether this returns true or false; the result is only passed on.
    const bool result = DeviceController::deInit();
    closePorts();
    return result;
}

// Runs the whole reading before it returns. Packages of other types go to the base class, and a
// wrong record type or a missing handler is refused through the status instead of thrown.
bool PellixPuckController::issueCommand(CommandStatus* status)
{
    auto* package = dynamic_cast<PellixPuckCommand_Update*>(status->commandPackage());
    if (!package)
        return DeviceController::issueCommand(status);
    DeviceInfo* info = getDeviceInfoFromDeviceId(status->deviceApiId());
    auto* device = dynamic_cast<PellixPuckDeviceInfo*>(info);
    if (!device)
        return refuseCommand(status, info->alias + " is not a PellixPuckDeviceInfo");
    auto* record = dynamic_cast<PellixPuckUpdateStateInfo*>(status->stateInfo());
    if (!record)
        return refuseCommand(status, "a puck reading needs a PellixPuckUpdateStateInfo");
    if (!device->puckComs)
        return refuseCommand(status, device->alias + ": the puck's port is not open");
    try {
        device->puckComs->SendLEDCommand(device, package, record);
    } catch (const std::exception& error) {
        // Separates two failures: with the port still there, such as after a garbled reply, the
        // error is only passed on and the connection stays up; with the port gone, the command is
        // ended and the controller disconnected as well.
        if (device->puckComs->portGone()) {
            // Ended first: the disconnection waits for the controller's unfinished commands.
            refuseCommand(status, error.what());
            disconnect(false);
        }
        throw;
    }
    // Comes after SendLEDCommand has returned, so the command is not reported finished before its
    // record is filled.
    status->internals->driverCommandFinished();
    return true;
}

} // namespace Kelvara
