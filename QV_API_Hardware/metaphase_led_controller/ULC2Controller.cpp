/*
 * Turns lighting settings into datagram exchanges with a ULC2 over one connected UDP socket. Setup
 * at init and each command package are first checked and converted to values on the caller's
 * thread, so bad input is refused before a datagram leaves. Every value then goes through
 * sendCommand, which repeats oneTry until the device echoes it, the running command is stopped or
 * the tries run out. init must have built the shared socket state before a command can send;
 * closing takes the same mutex as an exchange and so waits for a try in progress.
 */
#include "QV_API_Hardware/metaphase_led_controller/ULC2Controller.h"

#include <sys/time.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API_Hardware/metaphase_led_controller/ULC2Protocol.h"

namespace Kelvara {

namespace asio = boost::asio;
using asio::ip::udp;

// Socket state of one init. Callers hold it through a shared_ptr, so an exchange under way keeps
// the mutex and the closed socket object alive even when init replaces the controller's pointer.
struct ULC2_BoostInternals {
    // Declared before the socket so that it is destroyed after it: an asio socket needs its
    // context until it is gone. The context is never run, because sends and receives are direct
    // system calls on the native handle.
    asio::io_context ioContext{1};
    std::shared_ptr<udp::socket> socket;
    udp::endpoint endpoint;
    // One exchange at a time: both channels share the socket, and a confirmation is only known
    // by its channel, code and value.
    std::mutex exchangeMutex;
    // The socket's receive timeout as last set (guarded by exchangeMutex).
    std::chrono::milliseconds receiveTimeout{0};
};

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Budget of one try, counted from the moment the exchange mutex is held. With maxTries = 3, a
// silent device costs about 3 s per setting, plus any waits for the mutex.
constexpr auto tryTimeout = 1000ms;
constexpr int maxTries = 3;
// How often a wait looks whether its command was stopped.
constexpr auto stopCheckPeriod = 20ms;
// Highest limits init sends.
constexpr int maxDCLimit_mA = 4000;
// init lowers larger configured limits to these caps instead of refusing them. All of them lie far
// below the 24-bit maximum of 16777215, so a capped limit fits a datagram.
constexpr int maxStrobePeriodLimit_US = 60000;
constexpr int maxStrobeWidthLimit_US = 60000;
constexpr int maxStrobeLimit_mA = 40000;
constexpr int maxVoltageLimit_V = 50;
// Strobe minimums: a smaller value is raised to them with a warning.
constexpr int minStrobe_mA = 100;
// The minimums are applied before the configured limits are compared, so a limit below its minimum
// refuses every strobe command: with a width limit of 1, a width of 1 becomes 2 and is out of
// range.
constexpr int minStrobeWidth_US = 2;
constexpr int minStrobePeriod_US = 20;
constexpr int minStrobeDelay_US = 6;

// Failed: no confirmation came; Mismatched: one came, confirming another value.
enum class TryOutcome { Confirmed, Failed, Mismatched, Stopped };

// The command running on this thread has been stopped (never true outside a command thread).
bool commandStopped()
{
    // A null status means no command runs on this thread, for instance when init is called
    // directly; such a caller waits for a confirmation or an error and cannot be stopped.
    CommandStatus* status = CommandStatus_Internals::commandOfThisThread();
    return status && status->isCancelled();
}

// An exchange error is reported like every other error, but it only ends its try.
void reportExchangeError(const LoggerPtr& log, const std::string& text)
{
    // throwLoggerError is called for its report; catching the exception here lets sendCommand go
    // on to its next try. The text is passed as an argument of "{}", so braces inside it are not
    // read as format fields.
    try {
        throwLoggerError(log, "{}", text);
    } catch (const std::runtime_error&) {
    }
}

// Datagrams left from earlier exchanges (late or repeated confirmations) must not answer this one.
void drainQueued(int fd)
{
    // The contents are thrown away, so a datagram cut to 64 bytes does no harm. The loop is
    // bounded at 4096 reads so that a sender filling the queue as fast as it is emptied cannot
    // hold the exchange here.
    uint8_t buffer[64];
    for (int i = 0; i < 4096; ++i) {
        if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0)
            continue;
        // A pending error of an earlier send (no listener) is taken with the queue.
        if (errno == EINTR || errno == ECONNREFUSED)
            continue;
        // Normally EAGAIN: the queue is empty and the exchange can start.
        return;
    }
}

// Receives with SO_RCVTIMEO, one syscall a wait; the timeout is changed only when it must be.
void setReceiveTimeout(ULC2_BoostInternals& io, int fd, std::chrono::milliseconds timeout)
{
    // The cached value starts at 0, which is also the state of a new socket (no timeout), so the
    // first wait always sets one. Changing SO_RCVTIMEO elsewhere would make this comparison skip a
    // needed call.
    if (io.receiveTimeout == timeout)
        return;
    // Splits the milliseconds into whole seconds and the rest in microseconds: 20 ms gives 0 s and
    // 20000 us, 1500 ms gives 1 s and 500000 us.
    timeval limit{};
    limit.tv_sec = long(timeout.count() / 1000);
    limit.tv_usec = long(timeout.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    io.receiveTimeout = timeout;
}

// Waits in slices of at most 20 ms until a reply settles the try, the command is stopped or the
// deadline passes. Unrelated datagrams leave the deadline where it is, so a stream of them cannot
// prolong the try. The caller must hold exchangeMutex, since both the socket's queue and the
// cached timeout are shared.
TryOutcome awaitConfirmation(ULC2_BoostInternals& io, int fd, Clock::time_point deadline, const LoggerPtr& log,
                             int channel, uint8_t confirmCode, uint32_t value)
{
    // Larger than the 8-byte datagram on purpose: recv cuts off what does not fit, and with a
    // buffer of exactly 8 bytes an overlong datagram would look like one of the right size.
    uint8_t buffer[64];
    for (;;) {
        if (commandStopped())
            return TryOutcome::Stopped;
        // One clock reading serves both the deadline test and the remaining time, so the remainder
        // is positive here. Rounding up keeps it from becoming zero: 0.3 ms left gives a 1 ms
        // wait, 500 ms left gives the 20 ms slice.
        const auto now = Clock::now();
        if (now >= deadline)
            return TryOutcome::Failed;
        // At least 1 ms: a zero timeout would wait for ever.
        setReceiveTimeout(io, fd,
                          std::min(stopCheckPeriod, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
        if (size < 0) {
            // A slice that ran out or was interrupted by a signal is no failure; the loop looks
            // again at the stop flag and the deadline. Other errors, such as a refused port
            // reported by the kernel, end the try at once without using up its 1000 ms.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            reportExchangeError(log, "Error Recieving UPD Packet from ULC2.");
            return TryOutcome::Failed;
        }
        switch (ulc2ClassifyReply(buffer, size_t(size), channel, confirmCode, value)) {
        case ULC2Reply::Matches:
            return TryOutcome::Confirmed;
        case ULC2Reply::Mismatch:
            log->warn("ULC2 channel {} confirmed another value than {} (code 0x{:02X})", channel, value, confirmCode);
            return TryOutcome::Mismatched;
        case ULC2Reply::Unrelated:
            break;
        }
    }
}

// One complete exchange under the mutex: clear the queue, send the set and its confirmation
// request, wait for the echo. The mutex is released between tries, so the other channel can take
// its turn while this one is failing. A closed socket raises an error out of sendCommand instead
// of returning Failed, as trying again could not help.
TryOutcome oneTry(ULC2_BoostInternals& io, const LoggerPtr& log, int channel, uint8_t setCode, uint8_t confirmCode,
                  uint32_t value)
{
    std::lock_guard lock(io.exchangeMutex);
    if (!io.socket || !io.socket->is_open())
        throwLoggerError(log, "ULC2 socket is closed");
    // Taken after the lock, so time spent waiting for another exchange does not shorten this try.
    const auto deadline = Clock::now() + tryTimeout;
    const int fd = io.socket->native_handle();
    // Must come before the send: draining afterwards could discard the very confirmation being
    // awaited.
    drainQueued(fd);

    // Both datagrams in one call: the device is woken once, and the request still follows its set.
    ULC2Datagram set = ulc2Datagram(channel, setCode, value);
    // The request carries the same code that the reply is matched against. For channel 2 and a DC
    // current of 110 mA the set is 00 08 01 B7 00 00 00 6E and the request 00 08 01 B6 00 00 00
    // 00.
    ULC2Datagram request = ulc2Datagram(channel, confirmCode, 0);
    iovec parts[2] = {{set.data(), set.size()}, {request.data(), request.size()}};
    // Zeroed, so no destination is given and the kernel uses the connected peer. The headers only
    // point at parts, set and request, which must outlive the sendmmsg calls.
    mmsghdr messages[2] = {};
    for (int i = 0; i < 2; ++i) {
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg may accept one of the two messages; the loop then resumes at the first unsent one,
    // so the set is not sent twice within a try.
    int sent = 0;
    while (sent < 2) {
        const int n = ::sendmmsg(fd, messages + sent, unsigned(2 - sent), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += n;
    }
    if (sent == 0) {
        reportExchangeError(log, fmt::format("Error Sending (set) UPD Packet to ULC2. {}", std::strerror(errno)));
        return TryOutcome::Failed;
    }
    // The set has gone out, but without its request no echo can be expected. The try ends here,
    // and the next one sends both datagrams again.
    if (sent == 1) {
        reportExchangeError(log, "Error Sending (recieve) Confirmation UPD Packet to ULC2.");
        return TryOutcome::Failed;
    }
    return awaitConfirmation(io, fd, deadline, log, channel, confirmCode, value);
}

// One value ready to send. Settings are built and checked as a whole before the first goes out,
// and are sent in the order of their list.
struct Setting {
    uint8_t setCode;
    uint8_t confirmCode;
    int value;
    std::string logLine; // logged at info level before it is sent, when not empty
};

// A value that cannot be sent as it is, refused before anything of its command is sent.
void refuseNegativeOrWide(const LoggerPtr& log, const std::string& className, const char* field, long long value)
{
    // Negative values are refused rather than left to atLeast, which would quietly raise them: a
    // strobe current of -5 raises an error, while 0 becomes 100 with a warning.
    if (value < 0)
        throwLoggerError(log, "{} {} out of range (<0)", className, field);
    if (value > ULC2_MaxValue)
        throwLoggerError(log, "{} {} out of range (>{})", className, field, ULC2_MaxValue);
}

// Raised to `minimum` with a warning when below it.
int atLeast(const LoggerPtr& log, int value, int minimum, const char* warning)
{
    // The text is only known at run time, hence fmt::runtime below; it needs a single placeholder,
    // which receives the minimum.
    if (value >= minimum)
        return value;
    log->warn(fmt::runtime(warning), minimum);
    return minimum;
}

// Maps intensity 0.0 to 1.0 linearly onto 20 mA up to the channel's limit, dropping fractions.
// With a limit of 200, 0.5 gives 0.5 * 180 + 20 = 110 mA, 0.0 gives 20 and 1.0 gives 200. A limit
// below 20 mA refuses every intensity, because the result is never less than 20.
std::vector<Setting> dcSettings(const LoggerPtr& log, ExoLight2DeviceInfo& device, ExoLightCommand_SetDCLighting& package)
{
    const std::string name = package.className();
    const int limit_mA = device.modeDCSettings.maxMilliAmpsDCMode;
    const float intensity = package.intensityPercent;
    // Written as a negation so that NaN, for which every comparison is false, is refused together
    // with negative values.
    if (!(intensity >= 0.0f))
        throwLoggerError(log, "{} intensityPercent out of range (<0.0f)", name);
    const float product = intensity * float(double(limit_mA) - 20.0);
    // Tested before the conversion below, since converting a float too large for an int is
    // undefined behaviour.
    if (product >= float(ULC2_MaxValue))
        throwLoggerError(log, "{} intensityPercent out of range (>1.0f)", name);
    const int mA = product > 0.0f ? int(product) + 20 : 20;
    if (mA > limit_mA)
        throwLoggerError(log, "{} intensityPercent out of range (>1.0f)", name);
    return {{ULC2_SetDCCurrent, ULC2_ConfirmDCCurrent, mA,
             fmt::format("Setting (DC Mode) MilliAmps to {} for channel {}", mA, device.channel)}};
}

// Works in three steps per value: refuse what cannot be sent, raise what is too small, compare the
// result with the channel's limit. With the default limit of 1000 mA, a current of 40 is sent as
// 100 and 1500 is refused.
std::vector<Setting> strobeSettings(const LoggerPtr& log, ExoLight2DeviceInfo& device,
                                    ExoLightCommand_SetStrobeLighting& package)
{
    const std::string name = package.className();
    const ULC2_STROBE_Mode& limits = device.modeStrobeSettings;
    refuseNegativeOrWide(log, name, "strobeCurrentMilliAmps", package.strobeCurrentMilliAmps);
    refuseNegativeOrWide(log, name, "strobePulseWidthMicroSec", package.strobePulseWidthMicroSec);
    refuseNegativeOrWide(log, name, "strobeTriggerPeriodMicroSec", package.strobeTriggerPeriodMicroSec);
    refuseNegativeOrWide(log, name, "strobeTriggerDelayMicroSec", package.strobeTriggerDelayMicroSec);

    const int current = atLeast(log, package.strobeCurrentMilliAmps, minStrobe_mA,
                                "strobeCurrentMilliAmps too small, using {} milli amps");
    if (current > limits.strobeMilliAmpsLimit)
        throwLoggerError(log, "{} strobeCurrentPercent out of range (>1.0f)", name);
    const int width = atLeast(log, package.strobePulseWidthMicroSec, minStrobeWidth_US,
                              "strobePulseWidthMicroSec too small, using {} microseconds");
    if (width > limits.strobePulseWidthMaxLimitMicroSec)
        throwLoggerError(log, "{} strobePulseWidthMicroSec out of range (>{})", name,
                         limits.strobePulseWidthMaxLimitMicroSec);
    // The period is not held to strobeTriggerPeriodLimitMicroSec: the device applies that limit.
    const int period = atLeast(log, package.strobeTriggerPeriodMicroSec, minStrobePeriod_US,
                               "strobeTriggerPeriodMicroSec too small, using {} microseconds");
    const int delay = atLeast(log, package.strobeTriggerDelayMicroSec, minStrobeDelay_US,
                              "strobeTriggerDelayMicroSec too small, using {} microseconds");
    const int channel = device.channel;
    // Sent in this order, each confirmed before the next, so a command stopped after the pulse
    // width has sent neither period nor delay. The delay has an empty log line and goes out
    // without an info message.
    return {
        {ULC2_SetStrobeCurrent, ULC2_ConfirmStrobeCurrent, current,
         fmt::format("Setting (StrobeMode) strobeCurrent to {} for channel {}", current, channel)},
        {ULC2_SetStrobePulseWidth, ULC2_ConfirmStrobePulseWidth, width,
         fmt::format("Setting (StrobeMode) pulse width to {} for channel {}", width, channel)},
        {ULC2_SetStrobeTriggerPeriod, ULC2_ConfirmStrobeTriggerPeriod, period,
         fmt::format("Setting (StrobeMode) trigger period to {} for channel {}", period, channel)},
        {ULC2_SetStrobeTriggerDelay, ULC2_ConfirmStrobeTriggerDelay, delay, {}},
    };
}

// There is no minimum here: 0 V is accepted, and the upper bound is the channel's limit as init
// left it, at most 50 V.
std::vector<Setting> voltageSettings(const LoggerPtr& log, ExoLight2DeviceInfo& device,
                                     ExoLightCommand_SetVoltageLighting& package)
{
    const std::string name = package.className();
    const int limit_V = device.modeVoltageSettings.voltagelimitVolts;
    refuseNegativeOrWide(log, name, "voltage", package.voltage);
    if (package.voltage > limit_V)
        throwLoggerError(log, "{} voltage out of range (>{})", name, limit_V);
    return {{ULC2_SetVoltage, ULC2_ConfirmVoltage, package.voltage,
             fmt::format("Setting (VoltageMode) Volts to {} for channel {}", package.voltage, device.channel)}};
}

// Returns -1 for a number that is none of the three modes, which can arrive because an enum may
// hold other integers. checkSetup turns it into an error, so init never sends it.
int driveModeValue(ExoLightDriveMode mode)
{
    switch (mode) {
    case ExoLightDriveMode_DC:
        return ULC2_DriveModeDC;
    case ExoLightDriveMode_Strobe:
        return ULC2_DriveModeStrobe;
    case ExoLightDriveMode_Voltage:
        return ULC2_DriveModeVoltage;
    }
    return -1;
}

// Everything init would send for `device` is checked before anything is sent to any channel.
void checkSetup(const LoggerPtr& log, ExoLight2DeviceInfo& device)
{
    if (device.channel != 1 && device.channel != 2)
        throwLoggerError(log, "ULC2 only supports channel numbers 1 and 2");
    if (driveModeValue(device.driveMode) < 0)
        throwLoggerError(log, "{}: drive mode {} is not ExoLightDriveMode_DC, ExoLightDriveMode_Strobe or "
                              "ExoLightDriveMode_Voltage", device.alias, int(device.driveMode));
    const std::pair<const char*, int> limits[] = {
        {"maxMilliAmpsDCMode", device.modeDCSettings.maxMilliAmpsDCMode},
        {"strobeTriggerPeriodLimitMicroSec", device.modeStrobeSettings.strobeTriggerPeriodLimitMicroSec},
        {"strobePulseWidthMaxLimitMicroSec", device.modeStrobeSettings.strobePulseWidthMaxLimitMicroSec},
        {"strobeMilliAmpsLimit", device.modeStrobeSettings.strobeMilliAmpsLimit},
        {"voltagelimitVolts", device.modeVoltageSettings.voltagelimitVolts},
    };
    // Only the lower end is refused; 0 passes, and values that are too high are capped later by
    // init.
    for (const auto& [field, value] : limits)
        if (value < 0)
            throwLoggerError(log, "{}: {} out of range (<0): {}", device.alias, field, value);
}

} // namespace

// Sends one setting until it is confirmed. The result false means stopped and nothing else;
// failure is raised as an error, so callers can end quietly on false.
bool sendCommand(ULC2Controller* controller, int channel, int setCode, int confirmCode, int value)
{
    const LoggerPtr log = controller->getLogger();
    if (channel != 1 && channel != 2)
        throwLoggerError(log, "ULC2 only supports channel numbers 1 and 2");
    if (setCode < 0 || setCode > 0xFF || confirmCode < 0 || confirmCode > 0xFF)
        throwLoggerError(log, "ULC2 command codes are single bytes: {} / {}", setCode, confirmCode);
    // Must precede the cast to uint32_t in the loop, which would turn -1 into 4294967295.
    if (const std::string problem = ulc2ValueProblem(value); !problem.empty())
        throwLoggerError(log, "ULC2 setting 0x{:02X}: {}", setCode, problem);
    // Held for the whole setting: a disconnect meanwhile closes the socket, it does not free it.
    const std::shared_ptr<ULC2_BoostInternals> io = controller->boostInternals;
    if (!io)
        throwLoggerError(log, "ULC2 socket is closed");
    // Remembered across tries: if the first try gets a wrong echo and the next two get none, the
    // error still reports the mismatch.
    bool mismatched = false;
    for (int attempt = 0; attempt < maxTries; ++attempt) {
        switch (oneTry(*io, log, channel, uint8_t(setCode), uint8_t(confirmCode), uint32_t(value))) {
        case TryOutcome::Confirmed:
            return true;
        case TryOutcome::Stopped:
            return false;
        case TryOutcome::Mismatched:
            mismatched = true;
            break;
        case TryOutcome::Failed:
            break;
        }
        if (commandStopped())
            return false;
    }
    // A device that confirmed another value is told apart from one that never confirmed.
    if (mismatched)
        throwLoggerError(log, "Error Writing Setting.  mismatch in confirmation packet.");
    throwLoggerError(log, "no confirmation from {}:{} after {} tries", controller->ipAddress, controller->localUdpPort,
                     maxTries);
}

std::string ExoLight2DeviceInfo::className() { return staticClassName(); }
std::string ExoLight2DeviceInfo::staticClassName() { return "ExoLight2DeviceInfo"; }

std::string ULC2Controller::className() { return staticClassName(); }
std::string ULC2Controller::staticClassName() { return "ULC2Controller"; }

ULC2Controller::~ULC2Controller()
{
    // Closing the socket first would make the next try of a command still running raise the
    // closed-socket error.
    endDeviceCommands();
    closeSocket();
}

// Takes the mutex, so it may wait for a try in progress, about a second at most for each try that
// gets in ahead. Without it the descriptor could be closed, and its number reused, while recv is
// still using it. The internals stay in place: a later try finds the socket closed and raises an
// error, and a second call here changes nothing.
void ULC2Controller::closeSocket()
{
    if (!boostInternals)
        return;
    std::lock_guard lock(boostInternals->exchangeMutex);
    if (boostInternals->socket && boostInternals->socket->is_open()) {
        boost::system::error_code ignored;
        boostInternals->socket->close(ignored);
    }
}

// Runs in three stages: check every device and the address, replace the socket, then write the
// setup channel by channel. False comes from the base's init or from a stopped command; other
// failures are raised.
bool ULC2Controller::init()
{
    if (!DeviceController::init())
        return false;
    const LoggerPtr log = getLogger();
    std::vector<ExoLight2DeviceInfo*> devices;
    for (DeviceInfo* info : deviceList()) {
        auto* device = dynamic_cast<ExoLight2DeviceInfo*>(info);
        if (!device)
            throwLoggerError(log, "Device {} is not an ExoLight2DeviceInfo", info->alias);
        checkSetup(log, *device);
        devices.push_back(device);
    }
    boost::system::error_code error;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(ipAddress, error);
    if (error)
        throwLoggerError(log, "ULC2 ipAddress \"{}\" is not an IPv4 address: {}", ipAddress, error.message());
    if (localUdpPort < 1 || localUdpPort > 0xFFFF)
        throwLoggerError(log, "ULC2 localUdpPort {} is not a UDP port (1 to 65535)", localUdpPort);

    // Done only after the checks have passed, so a wrong address or limit leaves an earlier
    // connection as it was.
    closeSocket();
    auto io = std::make_shared<ULC2_BoostInternals>();
    io->socket = std::make_shared<udp::socket>(io->ioContext);
    io->socket->open(udp::v4(), error);
    if (error)
        throwLoggerError(log, "Error Opening UDP Socket: {}", error.message());
    // localUdpPort is the remote port here. The socket is not bound explicitly, so the kernel
    // picks the local port when it connects.
    io->endpoint = udp::endpoint(address, uint16_t(localUdpPort));
    // Connected, so the kernel passes on only datagrams from the device's address and port.
    io->socket->connect(io->endpoint, error);
    if (error) {
        io->socket->close(error);
        throwLoggerError(log, "Error Opening UDP Socket: {}", error.message());
    }
    // Published only once connected, and before the loop below, because sendCommand takes the
    // socket from this member.
    boostInternals = io;

    log->info("Initializing ULC2 Controller");
    for (ExoLight2DeviceInfo* device : devices) {
        const int channel = device->channel;
        // The device's own fields are lowered, so the caller sees what was sent.
        int& dcLimit = device->modeDCSettings.maxMilliAmpsDCMode;
        int& periodLimit = device->modeStrobeSettings.strobeTriggerPeriodLimitMicroSec;
        int& widthLimit = device->modeStrobeSettings.strobePulseWidthMaxLimitMicroSec;
        int& strobeLimit = device->modeStrobeSettings.strobeMilliAmpsLimit;
        int& voltageLimit = device->modeVoltageSettings.voltagelimitVolts;
        // The references write into the device record, so later commands are checked against the
        // capped limit: a configured 5000 mA becomes 4000, and full intensity then means 4000 mA.
        dcLimit = std::min(dcLimit, maxDCLimit_mA);
        periodLimit = std::min(periodLimit, maxStrobePeriodLimit_US);
        widthLimit = std::min(widthLimit, maxStrobeWidthLimit_US);
        strobeLimit = std::min(strobeLimit, maxStrobeLimit_mA);
        voltageLimit = std::min(voltageLimit, maxVoltageLimit_V);
        const Setting setup[] = {
            {ULC2_SetDriveMode, ULC2_ConfirmDriveMode, driveModeValue(device->driveMode), {}},
            {ULC2_SetOutputEnabled, ULC2_ConfirmOutputEnabled, device->outputEnabled ? 1 : 0, {}},
            {ULC2_SetDCCurrentLimit, ULC2_ConfirmDCCurrentLimit, dcLimit, {}},
            {ULC2_SetStrobeTriggerPeriodLimit, ULC2_ConfirmStrobeTriggerPeriodLimit, periodLimit, {}},
            {ULC2_SetStrobePulseWidthLimit, ULC2_ConfirmStrobePulseWidthLimit, widthLimit, {}},
            {ULC2_SetStrobeCurrentLimit, ULC2_ConfirmStrobeCurrentLimit, strobeLimit, {}},
            {ULC2_SetVoltageLimit, ULC2_ConfirmVoltageLimit, voltageLimit, {}},
        };
        for (const Setting& setting : setup)
            if (!sendCommand(this, channel, setting.setCode, setting.confirmCode, setting.value))
                return false;
    }
    return true;
}

bool ULC2Controller::deInit()
{
    // The result is kept so that the socket is closed even when the base reports failure.
    const bool ok = DeviceController::deInit();
    closeSocket();
    return ok;
}

// Checks and converts on the caller's thread and leaves only the sending to the device's command
// thread, so a bad value is raised directly to the caller. Packages other than the three lighting
// ones go to the base class.
bool ULC2Controller::issueCommand(CommandStatus* status)
{
    DeviceCommandPackage* package = status->commandPackage();
    auto* dc = dynamic_cast<ExoLightCommand_SetDCLighting*>(package);
    auto* strobe = dynamic_cast<ExoLightCommand_SetStrobeLighting*>(package);
    auto* voltage = dynamic_cast<ExoLightCommand_SetVoltageLighting*>(package);
    if (!dc && !strobe && !voltage)
        return DeviceController::issueCommand(status);

    DeviceInfo* info = getDeviceInfoFromDeviceId(status->deviceApiId());
    // Casting a null info gives null as well, so an unknown device id and a device of another type
    // are both refused here.
    auto* device = dynamic_cast<ExoLight2DeviceInfo*>(info);
    if (!device)
        return refuseCommand(status, fmt::format("{} is not an ExoLight2DeviceInfo", info ? info->alias : "the device"));
    const LoggerPtr log = getLogger();
    const std::string name = package->className();
    // Compares with the device record, not the hardware, so driveMode must still hold what init
    // sent; a new mode takes effect on the device only through another init.
    if (dc && device->driveMode != ExoLightDriveMode_DC)
        throwLoggerError(log, "Cannot send {} command, ULC2 not setup for ExoLightDriveMode_DC.", name);
    if (strobe && device->driveMode != ExoLightDriveMode_Strobe)
        throwLoggerError(log, "Cannot send {} command, ULC2 not setup for ExoLightDriveMode_ExoLightDriveMode_Strobe",
                         name);
    if (voltage && device->driveMode != ExoLightDriveMode_Voltage)
        throwLoggerError(log, "Cannot send {} command, ULC2 not setup for ExoLightDriveMode_Voltage.", name);

    // Every value is checked here, before the first datagram: a value outside its limits is raised
    // to the caller and nothing is sent.
    std::vector<Setting> settings = dc       ? dcSettings(log, *device, *dc)
                                    : strobe ? strobeSettings(log, *device, *strobe)
                                             : voltageSettings(log, *device, *voltage);
    // The lambda owns its settings, so later changes to the package do not affect what is sent.
    // device, status and the controller are plain pointers and must outlive the thread.
    return device->startCommandThread(status, [this, log, device, status, settings = std::move(settings)] {
        for (const Setting& setting : settings) {
            if (!setting.logLine.empty())
                log->info("{}", setting.logLine);
            // False: the command was stopped; it ends cancelled with what was confirmed so far.
            if (!sendCommand(this, device->channel, setting.setCode, setting.confirmCode, setting.value))
                break;
        }
        // Reached after the last confirmation and also after a stop, so both endings are reported
        // as finished by the driver.
        status->internals->driverCommandFinished();
    });
}

} // namespace Kelvara
