#include "QV_API_Hardware/SerialComHandler.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace Kelvara {

namespace asio = boost::asio;
using boost::system::error_code;

class SerialComBase_Internals {
public:
    // Declared first so that the port and the timer are destroyed before it.
    asio::io_context ioContext{1};
    std::shared_ptr<asio::serial_port> serialPort;
    std::shared_ptr<asio::steady_timer> readTimer;

    // Outcome of the current read, raised by readN once the context has run dry, so that no
    // exception leaves a completion handler with operations still pending.
    bool readComplete = false;
    bool readFailed = false;
    bool timerFailed = false;
    error_code timerError;
    // Set by a read or write that found the port gone; read by controllers on other threads.
    std::atomic<bool> gone{false};

    // Runs the pending operations on the calling thread, then readies the context for the next call.
    void runAll()
    {
        ioContext.run();
        ioContext.restart();
    }
};

namespace {
bool isCancellation(const error_code& ec)
{
    return ec == asio::error::operation_aborted || ec == boost::system::errc::operation_canceled;
}

// Errors after which the port will not work again: the device or the pty's far end went away.
bool meansPortGone(const error_code& ec)
{
    if (ec == asio::error::eof || ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe)
        return true;
    if (ec.category() != boost::system::system_category())
        return false;
    switch (ec.value()) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EBADF:
        return true;
    default:
        return false;
    }
}
// In a read's completion handler: true when the read brought no data (cancelled by its timer, or
// failed, which is recorded and ends the wait).
bool readEndedWithoutData(SerialComHandler& handler, const error_code& ec)
{
    if (isCancellation(ec))
        return true;
    if (!ec)
        return false;
    auto& in = *handler.internals;
    handler.lastError = ec.message();
    if (meansPortGone(ec))
        in.gone = true;
    in.readFailed = true;
    in.readTimer->cancel();
    return true;
}
} // namespace

SerialComBase::SerialComBase() : internals(std::make_shared<SerialComBase_Internals>()) {}
SerialComBase::~SerialComBase() = default;
std::string SerialComBase::className() { return staticClassName(); }
std::string SerialComBase::staticClassName() { return "SerialComBase"; }

bool SerialComBase::setupSerial(LoggerPtr logger, std::string port, int baud)
{
    auto& in = *internals;
    if (in.serialPort && in.serialPort->is_open())
        throwLoggerError(logger, "error : port is already opened...");

    in.serialPort = std::make_shared<asio::serial_port>(in.ioContext);
    in.gone = false;
    error_code ec;
    in.serialPort->open(port, ec);
    if (ec)
        throwLoggerError(logger, "error : port_->open() failed...com_port_name={}, e= {}", port, ec.message());
    // Reopened once, as the drivers have always done; a failure shows in the first option below.
    in.serialPort->close(ec);
    in.serialPort->open(port, ec);

    in.serialPort->set_option(asio::serial_port_base::baud_rate(static_cast<unsigned>(baud)));
    in.serialPort->set_option(asio::serial_port_base::character_size(8));
    in.serialPort->set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one));
    in.serialPort->set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none));
    in.serialPort->set_option(asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none));
    // Writes wait for room themselves, with a deadline (SerialComHandler::writeN).
    const int fd = in.serialPort->native_handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

bool SerialComBase::closeSerial()
{
    if (internals->serialPort)
        internals->serialPort->close();
    return true;
}

SerialComHandler::SerialComHandler()
{
    internals->readTimer = std::make_shared<asio::steady_timer>(internals->ioContext);
}

SerialComHandler::~SerialComHandler() = default;
std::string SerialComHandler::className() { return staticClassName(); }
std::string SerialComHandler::staticClassName() { return "SerialComHandler"; }

namespace {
// Raises for a port that is not open and clears the outcome of the previous read.
void prepareRead(SerialComHandler& handler)
{
    auto& in = *handler.internals;
    if (!in.serialPort || !in.serialPort->is_open()) {
        handler.lastError = "port is not open";
        throwLoggerError(defaultLogger(), "Serial Read. Error: = {}", handler.lastError);
    }
    in.readComplete = false;
    in.readFailed = false;
    in.timerFailed = false;
}

// Runs the read already started until it completes, fails or its timeout passes (which cancels it
// and sets timedOut), then raises a failure of the read or of its timer.
void runBoundedRead(SerialComHandler& handler, uint64_t timeout_US)
{
    auto& in = *handler.internals;
    in.readTimer->expires_after(std::chrono::microseconds(timeout_US));
    in.readTimer->async_wait([&handler](const error_code& ec) {
        auto& in = *handler.internals;
        if (isCancellation(ec) || in.readComplete || in.readFailed)
            return;
        error_code ignored;
        in.serialPort->cancel(ignored);
        if (ec) {
            in.timerFailed = true;
            in.timerError = ec;
            return;
        }
        handler.timedOut = true;
        handler.lastError = ec.to_string();
    });
    in.runAll();

    if (in.readFailed)
        throwLoggerError(defaultLogger(), "Serial Read. Error: = {}", handler.lastError);
    if (in.timerFailed)
        throwLoggerError(defaultLogger(), "Serial Read Timeout Handler. Error: = {},{}", in.timerError.to_string(),
                         in.timerError.value());
}
} // namespace

void SerialComHandler::startReadHandler(uint64_t count)
{
    bytesRequested = static_cast<int32_t>(count);
    readBuffer.resize(count);
    internals->serialPort->async_read_some(asio::buffer(readBuffer), [this](const error_code& ec, size_t k) {
        auto& in = *internals;
        if (readEndedWithoutData(*this, ec))
            return;
        receivedBytes.insert(receivedBytes.end(), readBuffer.begin(), readBuffer.begin() + static_cast<long>(k));
        if (static_cast<int64_t>(k) == bytesRequested) {
            // Every byte arrived: a timer expiry queued behind this completion does not count.
            in.readComplete = true;
            timedOut = false;
            in.readTimer->cancel();
        } else if (!timedOut) {
            // Once the timer has fired nothing would bound a restarted read.
            startReadHandler(static_cast<uint64_t>(bytesRequested) - k);
        }
    });
}

bool SerialComHandler::readN(uint64_t timeout_US, std::vector<uint8_t>& out, uint64_t n, bool throwOnTimeout)
{
    timedOut = false;
    receivedBytes.clear();
    readBuffer.clear();
    if (n == 0)
        return true;
    prepareRead(*this);
    startReadHandler(n);
    runBoundedRead(*this, timeout_US);
    if (!timedOut)
        out.insert(out.end(), receivedBytes.begin(), receivedBytes.end());
    else if (throwOnTimeout)
        throwLoggerError(defaultLogger(), "Serial Read Timeout. Error: = {}", lastError);
    return !timedOut;
}

uint64_t SerialComHandler::readSome(uint64_t timeout_US, std::vector<uint8_t>& out, uint64_t max)
{
    auto& in = *internals;
    timedOut = false;
    if (max == 0)
        return 0;
    prepareRead(*this);
    readBuffer.resize(max);
    size_t got = 0;
    in.serialPort->async_read_some(asio::buffer(readBuffer), [this, &got](const error_code& ec, size_t k) {
        auto& in = *internals;
        if (readEndedWithoutData(*this, ec))
            return;
        got = k;
        in.readComplete = true;
        in.readTimer->cancel();
    });
    runBoundedRead(*this, timeout_US);
    // Bytes that completed the read as the timer fired still count.
    timedOut = got == 0;
    out.insert(out.end(), readBuffer.begin(), readBuffer.begin() + static_cast<long>(got));
    return got;
}

uint64_t SerialComHandler::readAll(uint64_t timeout_US, std::vector<uint8_t>& out)
{
    uint64_t count = 0;
    while (readN(timeout_US, out, 1, false))
        ++count;
    return count;
}

bool SerialComHandler::read(uint64_t timeout_US, uint8_t& byte)
{
    std::vector<uint8_t> tmp;
    readN(timeout_US, tmp, 1, true);
    byte = tmp[0];
    return byte != 0;
}

uint8_t SerialComHandler::read(uint64_t timeout_US)
{
    uint8_t byte = 0;
    read(timeout_US, byte);
    return byte;
}

bool SerialComHandler::readString(uint64_t timeout_US, std::string& text)
{
    uint8_t byte = 0;
    while (read(timeout_US, byte))
        text.push_back(static_cast<char>(byte));
    return true;
}

bool SerialComHandler::readString(uint64_t timeout_US, std::string& text, uint64_t n)
{
    std::vector<uint8_t> tmp;
    readN(timeout_US, tmp, n, true);
    text.assign(tmp.begin(), tmp.end());
    return true;
}

uint64_t SerialComHandler::write(uint8_t byte)
{
    std::vector<uint8_t> one{byte};
    return writeN(one);
}

uint64_t SerialComHandler::writeN(std::vector<uint8_t>& bytes)
{
    auto& in = *internals;
    if (!in.serialPort || !in.serialPort->is_open())
        throwLoggerError(defaultLogger(), "Error Writing To Data on Serial Port {}", "port is not open");
    // Written straight to the descriptor (no reactor round per write), waiting for room with a
    // deadline: a device that stops draining its input fails the write instead of holding the
    // command thread for ever.
    const int fd = in.serialPort->native_handle();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1) +
                          std::chrono::milliseconds(bytes.size());
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        const int err = n < 0 ? errno : EIO;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            const error_code failure(err, boost::system::system_category());
            if (meansPortGone(failure))
                in.gone = true;
            throwLoggerError(defaultLogger(), "Error Writing To Data on Serial Port {}", failure.message());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd room{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&room, 1, static_cast<int>(left.count())) == 0)
            throwLoggerError(defaultLogger(), "Error Writing To Data on Serial Port {}", "the port took no data in time");
        if (room.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            in.gone = true;
            throwLoggerError(defaultLogger(), "Error Writing To Data on Serial Port {}", "the port has gone");
        }
    }
    return written;
}

void SerialComHandler::writeUInt8(uint8_t value) { write(value); }

void SerialComHandler::writeUInt16(uint16_t value)
{
    write(static_cast<uint8_t>(value & 0xFF));
    write(static_cast<uint8_t>(value >> 8));
}

void SerialComHandler::writeString(const std::string& text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    writeN(bytes);
    write(0);
}

void SerialComHandler::flush() {}

void SerialComHandler::discardInput()
{
    auto& in = *internals;
    // An error here (a port already gone) shows in the exchange that follows.
    if (in.serialPort && in.serialPort->is_open())
        ::tcflush(in.serialPort->native_handle(), TCIFLUSH);
}

bool SerialComHandler::portGone() const { return internals->gone; }

} // namespace Kelvara
