#include "QV_API_Hardware/SerialComHandler.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

namespace Kelvara {

namespace asio = boost::asio;
using boost::system::error_code;

class SerialComBase_Internals {
public:
    // Declared first so that the port is destroyed before it.
    asio::io_context ioContext{1};
    std::shared_ptr<asio::serial_port> serialPort;
    // Set by a read or write that found the port gone; read by controllers on other threads.
    std::atomic<bool> gone{false};
};

namespace {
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

SerialComHandler::SerialComHandler() = default;

SerialComHandler::~SerialComHandler() = default;
std::string SerialComHandler::className() { return staticClassName(); }
std::string SerialComHandler::staticClassName() { return "SerialComHandler"; }

namespace {
using Clock = std::chrono::steady_clock;

// Raises for a port that is not open.
void prepareRead(SerialComHandler& handler)
{
    auto& in = *handler.internals;
    if (!in.serialPort || !in.serialPort->is_open()) {
        handler.lastError = "port is not open";
        throwLoggerError(defaultLogger(), "Serial Read. Error: = {}", handler.lastError);
    }
}

Clock::time_point deadlineAfter(uint64_t timeout_US)
{
    // Beyond any run of the program, and clear of the clock's overflow.
    constexpr uint64_t longest_US = uint64_t(1) << 50;
    return Clock::now() + std::chrono::microseconds(std::min(timeout_US, longest_US));
}

// Waits for input until the deadline; true when there is some, or a hang-up or error that the
// read after it reports.
bool waitForInput(int fd, Clock::time_point deadline, bool& hungUp)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return false;
    const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(left_ns / 1000000000), static_cast<long>(left_ns % 1000000000)};
    pollfd input{fd, POLLIN, 0};
    const int ready = ::ppoll(&input, 1, &wait, nullptr);
    if (ready > 0 && (input.revents & (POLLERR | POLLHUP | POLLNVAL)))
        hungUp = true;
    return ready != 0;
}

// Reads up to `want` bytes into `buffer` straight from the descriptor, until all of them (`all`)
// or some have arrived, or the deadline passes. `all`: the bytes already there are taken at once
// and the thread waits only when there are none; otherwise (the first piece of a reply, which
// follows a request) it waits first, saving a read that would find nothing. Returns how many
// arrived. A failed read (the end of the file, an I/O error) is recorded, marks a port that has
// gone, and is raised.
size_t readBounded(SerialComHandler& handler, uint8_t* buffer, size_t want, bool all, Clock::time_point deadline)
{
    auto& in = *handler.internals;
    const int fd = in.serialPort->native_handle();
    size_t got = 0;
    bool hungUp = false;
    if (!all && !waitForInput(fd, deadline, hungUp))
        return 0;
    while (got < want) {
        const ssize_t n = ::read(fd, buffer + got, want - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            if (!all)
                break;
            continue;
        }
        const int err = n < 0 ? errno : 0;
        if (err == EINTR)
            continue;
        const bool nothingYet = err == EAGAIN || err == EWOULDBLOCK;
        if (n == 0 || !nothingYet || hungUp) {
            error_code failure(asio::error::eof);
            // A hang-up that still leaves nothing to read is the far end gone.
            if (n < 0)
                failure = error_code(nothingYet ? EIO : err, boost::system::system_category());
            handler.lastError = failure.message();
            if (meansPortGone(failure))
                in.gone = true;
            throwLoggerError(defaultLogger(), "Serial Read. Error: = {}", handler.lastError);
        }
        if (!waitForInput(fd, deadline, hungUp))
            break;
    }
    return got;
}
} // namespace

bool SerialComHandler::readN(uint64_t timeout_US, std::vector<uint8_t>& out, uint64_t n, bool throwOnTimeout)
{
    timedOut = false;
    receivedBytes.clear();
    readBuffer.clear();
    if (n == 0)
        return true;
    prepareRead(*this);
    const auto deadline = deadlineAfter(timeout_US);
    bytesRequested = static_cast<int32_t>(n);
    readBuffer.resize(n);
    const size_t got = readBounded(*this, readBuffer.data(), n, true, deadline);
    receivedBytes.assign(readBuffer.begin(), readBuffer.begin() + static_cast<long>(got));
    if (got == n) {
        out.insert(out.end(), receivedBytes.begin(), receivedBytes.end());
        return true;
    }
    timedOut = true;
    // The text a timed-out read has always reported.
    lastError = error_code().to_string();
    if (throwOnTimeout)
        throwLoggerError(defaultLogger(), "Serial Read Timeout. Error: = {}", lastError);
    return false;
}

uint64_t SerialComHandler::readSome(uint64_t timeout_US, std::vector<uint8_t>& out, uint64_t max)
{
    timedOut = false;
    if (max == 0)
        return 0;
    prepareRead(*this);
    const auto deadline = deadlineAfter(timeout_US);
    readBuffer.resize(max);
    const size_t got = readBounded(*this, readBuffer.data(), max, false, deadline);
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
