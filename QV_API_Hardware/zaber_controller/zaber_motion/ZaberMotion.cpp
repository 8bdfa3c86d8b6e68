/*
 * Speaks a line-based text protocol to a chain of devices over a serial port or an in-memory link,
 * and converts between physical and native units. Axis, settings and storage handles build command
 * text and pass it to one shared ConnectionCore, which numbers it, writes it and matches the
 * reply. The requesting thread reads its own reply; a background thread reads while no request has
 * run for a while and delivers alerts. Locks nest in the order requestMutex, readMutex,
 * stateMutex. Unit conversion needs the axis type found by identify, so before that just native
 * units work.
 */
#include "QV_API_Hardware/zaber_controller/zaber_motion/ZaberMotion.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace zaber {
namespace motion {

namespace {

using Clock = std::chrono::steady_clock;

// Native speed is microsteps per 1.6384 ms tick scaled; acceleration a further 10000 finer.
constexpr double velocityScale = 1.6384;
// For a type with 0.000047625 mm per native unit, 100 mm/s² becomes 100 * 0.00016384 /
// 0.000047625, about 344 native, while a speed of 10 mm/s becomes 10 * 1.6384 / 0.000047625, about
// 344021.
constexpr double accelerationScale = 1.6384 / 10000.0;
// How long a broadcast gathers replies after the last one came in.
constexpr int broadcastQuiet_ms = 60;
// Pause between two status requests in waitIdle. Each poll is a full exchange on the wire, so a
// shorter pause takes line time from other requests.
constexpr int idlePoll_ms = 5;
// The longest single wait of a read, so a connection closed meanwhile is noticed soon.
constexpr int readSlice_ms = 50;
// Requests read what comes while they run; the connection's own thread reads once none has been
// made for this long (so a tracking loop's replies are never handed over between threads).
constexpr int idleBeforeReading_ms = 20;

// Setting names the firmware generations spell differently (older first).
constexpr std::pair<std::string_view, std::string_view> spellingPairs[] = {
    {"deviceid", "device.id"},
    {"peripheralid", "peripheral.id"},
};

// Guards the mode and the path below, and is held while a line is written so lines from several
// threads do not mix.
std::mutex logMutex;
LogOutputMode logMode = LogOutputMode::OFF;
std::string logPath;

bool isDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts plain digits that fit an int, so a sign, a blank or an empty word gives false. An
// overflowing number such as 99999999999 also gives false and leaves out unchanged.
bool toInt(std::string_view s, int& out)
{
    if (!isDigits(s))
        return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size();
}

// Splits at single or repeated blanks.
size_t splitWords(std::string_view line, std::string_view* words, size_t max, std::string_view& rest)
{
    // The words are views into the line, so they are valid just as long as its text. With max 2,
    // "a  b  c d" gives the words a and b and the rest "c d"; blanks inside the rest are kept as
    // they came.
    size_t n = 0;
    size_t pos = 0;
    while (n < max) {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        if (pos >= line.size())
            break;
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos)
            end = line.size();
        words[n++] = line.substr(pos, end - pos);
        pos = end;
    }
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    rest = pos < line.size() ? line.substr(pos) : std::string_view{};
    return n;
}

// Returns false so that a parser can report and leave in one statement; callers that do not want
// the text may pass null.
bool fail(std::string* error, const char* what)
{
    if (error)
        *error = what;
    return false;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A warning field is two characters, each a dash or a capital letter, so "--" and "WR" pass while
// "ok" or a longer word marks the line as malformed.
bool validWarning(std::string_view w)
{
    return w.size() == 2 && std::all_of(w.begin(), w.end(), [](char c) { return c == '-' || (c >= 'A' && c <= 'Z'); });
}

// Fractions are rounded to the nearest integer, halves away from zero: 209973.75 is sent as
// "209974" and 0.4 as "0".
std::string formatNumber(double value)
{
    // Native values are integers on the wire.
    const double rounded = std::round(value);
    char buffer[32];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(rounded));
    return std::string(buffer, ptr);
}

// Takes the first word alone, so a reply listing several values, such as "100 200", yields 100.
// The word must be a number to its last character; "12x" or empty data throws with the command
// named in the message.
double parseNumber(const std::string& data, const std::string& what)
{
    std::string_view words[1];
    std::string_view rest;
    if (splitWords(data, words, 1, rest) == 1) {
        const std::string first(words[0]);
        char* end = nullptr;
        const double v = std::strtod(first.c_str(), &end);
        if (end && *end == '\0' && !first.empty())
            return v;
    }
    throw MotionLibException("Invalid reply data for " + what + ": '" + data + "'");
}

enum class Quantity { Position, Velocity, Acceleration };

// Gives the quantity and, through wants, the axis type the unit belongs to. NATIVE has no case
// here and would throw, which is why the conversion functions return before coming this far.
Quantity quantityOf(Units unit, AxisType& wants)
{
    switch (unit) {
    case Units::LENGTH_MILLIMETRES: wants = AxisType::LINEAR; return Quantity::Position;
    case Units::VELOCITY_MILLIMETRES_PER_SECOND: wants = AxisType::LINEAR; return Quantity::Velocity;
    case Units::ACCELERATION_MILLIMETRES_PER_SECOND_SQUARED: wants = AxisType::LINEAR; return Quantity::Acceleration;
    case Units::ANGLE_DEGREES: wants = AxisType::ROTARY; return Quantity::Position;
    case Units::ANGULAR_VELOCITY_DEGREES_PER_SECOND: wants = AxisType::ROTARY; return Quantity::Velocity;
    case Units::ANGULAR_ACCELERATION_DEGREES_PER_SECOND_SQUARED: wants = AxisType::ROTARY; return Quantity::Acceleration;
    default: break;
    }
    throw MotionLibException("Unknown unit code " + std::to_string(int(unit)));
}

// Physical units per native unit.
double unitFactor(Units unit, const DeviceType* type)
{
    AxisType wants = AxisType::UNKNOWN;
    const Quantity q = quantityOf(unit, wants);
    if (!type)
        throw MotionLibException("Unit conversion is not available for this device type: it is not in the table");
    if (type->type != wants)
        throw MotionLibException("Unit " + std::to_string(int(unit)) + " does not fit device type " + type->name);
    // The factor is what a native value is multiplied by. With a resolution of 0.000047625 mm, one
    // native speed unit is 0.000047625 / 1.6384, about 0.000029 mm/s.
    switch (q) {
    case Quantity::Position: return type->resolution;
    case Quantity::Velocity: return type->resolution / velocityScale;
    case Quantity::Acceleration: return type->resolution / accelerationScale;
    }
    return 1;
}

} // namespace

MotionLibException::MotionLibException(const std::string& message) : std::runtime_error(message) {}
std::string MotionLibException::getMessage() const { return what(); }

void Library::setLogOutput(LogOutputMode mode, const std::string& path)
{
    std::lock_guard lock(logMutex);
    logMode = mode;
    logPath = path;
}

// In file mode the file is opened, appended to and closed for each line, so a new path takes
// effect with the next line. readOnce calls this while holding the connection's stateMutex, so
// logging must not call back into a connection.
void Library::log(const std::string& line)
{
    std::lock_guard lock(logMutex);
    if (logMode == LogOutputMode::FILE && !logPath.empty()) {
        std::ofstream out(logPath, std::ios::app);
        out << line << '\n';
    } else if (logMode == LogOutputMode::STDOUT) {
        std::fprintf(stdout, "%s\n", line.c_str());
    } else if (logMode == LogOutputMode::STDERR) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// The callback is dropped after use, which makes a second call do nothing.
void AlertSubscription::unsubscribe()
{
    if (cancel)
        cancel();
    cancel = nullptr;
}

// Reads one line into out and returns false with a reason in error otherwise. A reply is "@address
// axis [id] OK|RJ BUSY|IDLE warning data", an alert is "!address axis status warning [data]" and
// an info line is "#address axis [id] text". A failure in a later field leaves out partly filled,
// so use it just after true.
bool parseMessage(std::string_view line, Message& out, std::string* error)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.empty())
        return fail(error, "empty line");
    const char kind = line[0];
    if (kind != '@' && kind != '#' && kind != '!')
        return fail(error, "unknown message kind");
    // A checksum is a colon and two hex digits at the end. It covers the text between the kind
    // character and the colon, which is why the body drops four characters: one in front and three
    // behind.
    if (line.size() >= 4 && line[line.size() - 3] == ':' && isHex(line[line.size() - 2]) &&
        isHex(line[line.size() - 1])) {
        const unsigned sent = unsigned(std::stoul(std::string(line.substr(line.size() - 2)), nullptr, 16));
        const std::string_view body = line.substr(1, line.size() - 4);
        // Free text of an info line may end in something that looks like a checksum, so there a
        // mismatch means the characters belong to the text. In a reply or an alert it means
        // damage, and the line is refused.
        if (messageChecksum(body) == sent)
            line.remove_suffix(3);
        else if (kind != '#')
            return fail(error, "checksum mismatch");
    }
    out = Message{};
    out.kind = kind;
    std::string_view w[6];
    std::string_view rest;
    // An info line is split into at most three words so its text stays whole in rest. The six
    // words of the other kinds cover a reply up to its warning flag: address, axis, id, flag,
    // status, warning.
    const size_t n = splitWords(line.substr(1), w, kind == '#' ? 3 : 6, rest);
    if (n < 2 || !toInt(w[0], out.address) || !toInt(w[1], out.axis))
        return fail(error, "truncated or malformed address");
    size_t i = 2;
    if (kind == '#') {
        // Info text follows address, axis and an optional id.
        std::string data;
        if (n >= 3 && toInt(w[2], out.id)) {
            data = std::string(rest);
        } else if (n >= 3) {
            data = std::string(w[2]);
            if (!rest.empty())
                data += ' ' + std::string(rest);
        }
        out.data = std::move(data);
        return true;
    }
    // The id is optional and is recognised by its digits, since the flag that follows otherwise is
    // OK or RJ. Without one, out.id keeps its default, and handleLine then reports a reply that
    // carries no id.
    if (kind == '@' && n > i && isDigits(w[i])) {
        if (!toInt(w[i], out.id))
            return fail(error, "bad message id");
        ++i;
    }
    if (kind == '@') {
        // Flag, status and warning must all be present before they are indexed; an alert has no
        // flag and needs just two words.
        if (n < i + 3)
            return fail(error, "truncated reply");
        if (w[i] == "OK")
            out.rejected = false;
        else if (w[i] == "RJ")
            out.rejected = true;
        else
            return fail(error, "unknown reply flag");
        ++i;
    } else if (n < i + 2) {
        return fail(error, "truncated alert");
    }
    if (w[i] == "BUSY")
        out.busy = true;
    else if (w[i] != "IDLE")
        return fail(error, "unknown status flag");
    ++i;
    if (!validWarning(w[i]))
        return fail(error, "unknown warning flag");
    out.warning = std::string(w[i]);
    ++i;
    // What is left of the words, then the rest of the line.
    std::string data;
    // A reply with an id has used all six words here, so its data is rest alone. Without an id, or
    // for an alert, the first data words are still in w and are joined again with single blanks.
    for (; i < n; ++i) {
        if (!data.empty())
            data += ' ';
        data += w[i];
    }
    if (!rest.empty()) {
        if (!data.empty())
            data += ' ';
        data += rest;
    }
    // An alert may end after its warning, but a reply has to carry data.
    if (kind == '@' && data.empty())
        return fail(error, "truncated reply: no data");
    out.data = std::move(data);
    return true;
}

// Two's complement of the byte sum, so body and checksum add up to 0 modulo 256. For "01" the sum
// is 48 + 49 = 97 and the result 159 (9F). The outer mask turns 256 into 0 when the sum is a
// multiple of 256.
unsigned messageChecksum(std::string_view body)
{
    unsigned sum = 0;
    for (char c : body)
        sum += static_cast<unsigned char>(c);
    return (256 - (sum & 0xFF)) & 0xFF;
}

// Works in both directions and returns an empty view for a name with one spelling, which
// settingRequest takes as the sign that no second try is possible. The views point to constants
// and stay valid.
std::string_view otherSpelling(std::string_view name)
{
    for (const auto& [older, newer] : spellingPairs) {
        if (name == older)
            return newer;
        if (name == newer)
            return older;
    }
    return {};
}

double convertFromNative(double value, Units unit, const DeviceType* type)
{
    // Native values pass through before the type is looked at, so they work for a device that is
    // not in the table or not yet identified.
    if (unit == Units::NATIVE)
        return value;
    return value * unitFactor(unit, type);
}

// The result keeps its fraction and is rounded when it is formatted: 10 mm at 0.000047625 mm per
// unit is 209973.75 here and "209974" on the wire.
double convertToNative(double value, Units unit, const DeviceType* type)
{
    if (unit == Units::NATIVE)
        return value;
    return value / unitFactor(unit, type);
}

// ---- transports ----

namespace {

// The descriptor is closed only once no read, wait or write uses it any more: closed under a
// thread still polling it, its number could be reused by another open and read from here. A
// close wakes those threads through `wake` instead.
class SerialTransport : public Transport {
public:
    // Takes over both descriptors; close releases them, at the latest from the destructor.
    SerialTransport(int fd, int wake) : fd(fd), wake(wake) {}
    ~SerialTransport() override { close(); }
    void write(const std::string& bytes) override
    {
        // Held for the whole text, so a command that goes out in several pieces is not mixed with
        // one from another thread.
        std::lock_guard lock(writeMutex);
        Use use(*this);
        if (!use)
            throw MotionLibException("Connection has been closed");
        size_t done = 0;
        // The limit covers the whole text, not each piece. A wait that ends after 20 ms without
        // room just goes round again until this time has passed.
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                throw MotionLibException(std::string("Cannot write to the serial port: ") + std::strerror(errno));
            if (Clock::now() > deadline)
                throw MotionLibException("Cannot write to the serial port: it does not take the bytes");
            if (waitFor(POLLOUT, 20) < 0)
                throw MotionLibException("Connection has been closed");
        }
    }
    // Returns the number of bytes, 0 when nothing came within the time, or -1 when the transport
    // is closed or the port has gone. ConnectionCore::readOnce relies on these three cases.
    int read(char* buffer, size_t capacity, int timeout_ms) override
    {
        Use use(*this);
        if (!use)
            return -1;
        // What is there already is taken without a wait (a reply often is, by the time it is read).
        ssize_t n = ::read(fd, buffer, capacity);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (timeout_ms <= 0)
                return 0;
            const int r = waitFor(POLLIN, timeout_ms);
            if (r <= 0)
                return r;
            n = ::read(fd, buffer, capacity);
        }
        if (n > 0)
            return int(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        return -1; // end of file or I/O error: the port has gone
    }
    bool waitReadable(int timeout_ms) override
    {
        // A closed or vanished port counts as readable, so the caller goes on to read and learns
        // of it there instead of waiting on.
        Use use(*this);
        return !use || waitFor(POLLIN, timeout_ms) != 0;
    }
    void close() override
    {
        // The flag stops new users, and the event then wakes those already polling. Nothing reads
        // the event, so it stays signalled and wakes all of them, however many there are. The
        // mutex is released during the wait so they can leave; a thread that still holds a Use
        // itself must not call this, as the count would not reach zero.
        std::unique_lock lock(useMutex);
        if (closing)
            return;
        closing = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
        unused.wait(lock, [&] { return users == 0; });
        ::close(fd);
        ::close(wake);
    }

private:
    // Holds the descriptors open for one read, wait or write; false once closing.
    class Use {
    public:
        explicit Use(SerialTransport& t) : t(t)
        {
            std::lock_guard lock(t.useMutex);
            // Tested and counted under one lock, so close either sees this user and waits for it
            // or has already turned it away.
            entered = !t.closing;
            if (entered)
                ++t.users;
        }
        ~Use()
        {
            if (!entered)
                return;
            std::lock_guard lock(t.useMutex);
            if (--t.users == 0)
                t.unused.notify_all();
        }
        explicit operator bool() const { return entered; }

    private:
        SerialTransport& t;
        bool entered;
    };

    // 1: the port is ready for `events`, 0: not within the time, -1: closed or the port has gone.
    int waitFor(short events, int timeout_ms)
    {
        // Polling the wake descriptor along with the port lets close end a wait at once, whatever
        // its timeout.
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(p, 2, timeout_ms);
        // An interrupting signal is treated like a wait without result: write tries again until
        // its deadline and read reports that nothing came.
        if (r < 0)
            return errno == EINTR ? 0 : -1;
        // POLLHUP is left out on purpose of the result: the wait then reports ready, and the
        // following read or write finds out whether bytes remain or the port has gone.
        if (p[1].revents != 0 || (p[0].revents & (POLLERR | POLLNVAL)))
            return -1;
        return r == 0 ? 0 : 1;
    }

    std::mutex writeMutex;
    std::mutex useMutex;
    std::condition_variable unused;
    int users = 0;
    bool closing = false;
    const int fd;
    const int wake;
};

speed_t baudConstant(int baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: break;
    }
    throw MotionLibException("Unsupported baud rate " + std::to_string(baud));
}

// Both ends of an in-memory link.
struct MemoryLink {
    // Guards both strings and the closed flag. Each end appends to the string named after the
    // other end and takes from its own.
    std::mutex mutex;
    std::condition_variable changed;
    std::string toB;
    std::string toA;
    bool closed = false;
};

class MemoryTransport : public Transport {
public:
    MemoryTransport(std::shared_ptr<MemoryLink> link, bool isA) : link(std::move(link)), isA(isA) {}
    ~MemoryTransport() override { close(); }
    void write(const std::string& bytes) override
    {
        std::lock_guard lock(link->mutex);
        if (link->closed)
            throw MotionLibException("Connection has been closed");
        (isA ? link->toB : link->toA) += bytes;
        // Both ends wait on the same condition, so waking one thread alone could pick the writer's
        // side and leave the reader asleep.
        link->changed.notify_all();
    }
    bool waitReadable(int timeout_ms) override
    {
        std::unique_lock lock(link->mutex);
        const std::string& in = isA ? link->toA : link->toB;
        return link->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                      [&] { return !in.empty() || link->closed; });
    }
    int read(char* buffer, size_t capacity, int timeout_ms) override
    {
        std::unique_lock lock(link->mutex);
        std::string& in = isA ? link->toA : link->toB;
        link->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !in.empty() || link->closed; });
        // Bytes are looked at before the closed flag, so what was written before a close can still
        // be read; -1 comes once the string is empty.
        if (in.empty())
            return link->closed ? -1 : 0;
        const size_t n = std::min(capacity, in.size());
        std::memcpy(buffer, in.data(), n);
        in.erase(0, n);
        return int(n);
    }
    void close() override
    {
        std::lock_guard lock(link->mutex);
        // One flag serves both directions: closing either end stops writing at both.
        link->closed = true;
        link->changed.notify_all();
    }

private:
    std::shared_ptr<MemoryLink> link;
    bool isA;
};

} // namespace

std::shared_ptr<Transport> openSerialTransport(const std::string& port, int baudRate)
{
    // Checked before the port is opened, so an unsupported rate throws without a descriptor to
    // release.
    const speed_t speed = baudConstant(baudRate);
    // O_NONBLOCK keeps open from waiting for a carrier and makes read and write return at once,
    // which the poll-based waits depend on. O_NOCTTY keeps the port from becoming the process's
    // controlling terminal, and O_CLOEXEC keeps it out of started programs.
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw MotionLibException("Cannot open serial port '" + port + "': " + std::strerror(errno));
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        // Saved first, because closing the descriptor may overwrite errno. The same holds for the
        // event descriptor below.
        const int err = errno;
        ::close(fd);
        throw MotionLibException("Serial port '" + port + "' is not a terminal: " + std::strerror(err));
    }
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines, so a cable without them works; CREAD switches the
    // receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    ::tcsetattr(fd, TCSANOW, &tio);
    ::tcflush(fd, TCIOFLUSH);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int err = errno;
        ::close(fd);
        throw MotionLibException("Cannot open serial port '" + port + "': " + std::strerror(err));
    }
    return std::make_shared<SerialTransport>(fd, wake);
}

std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> makeMemoryTransportPair()
{
    // The link is shared, so its text and mutex live until both ends are gone.
    auto link = std::make_shared<MemoryLink>();
    return {std::make_shared<MemoryTransport>(link, true), std::make_shared<MemoryTransport>(link, false)};
}

// ---- connection ----

namespace detail {

// Shared through a pointer by the identities of one device, so what was learned about its names
// outlives a new identify. settingRequest takes the mutex for each look or update, but not while a
// request runs.
struct SettingSpellings {
    std::mutex mutex;
    // A name as asked for -> the spelling the device answered to.
    std::map<std::string, std::string, std::less<>> chosen;
    // The device answered to a newer (dotted) spelling last: tried first for the other names.
    bool newer = false;
};

// The Device, Axis and settings handles of one device point to the same identity. identify
// replaces its contents in place, so handles obtained earlier see the new types too.
struct DeviceIdentity {
    int address = 0;
    bool identified = false;
    int deviceId = 0;
    int serialNumber = 0;
    int axisCount = 1;
    ascii::FirmwareVersion firmware;
    std::string name;
    // Per axis (index 0 is axis 1): the peripheral id, and the type the lookup gave (UNKNOWN: none).
    std::vector<int> peripheralIds;
    std::vector<DeviceType> axisTypes;
    // Which spelling of a setting name the device answered to; kept across identifications.
    std::shared_ptr<SettingSpellings> spellings = std::make_shared<SettingSpellings>();

    // Axis numbers start at 1. Null means not identified, out of range or not in the type table,
    // and unit conversion then throws. The pointer refers into axisTypes and does not survive the
    // next identify.
    const DeviceType* typeOf(int axis) const
    {
        if (axis >= 1 && size_t(axis) <= axisTypes.size() && axisTypes[size_t(axis) - 1].type != AxisType::UNKNOWN)
            return &axisTypes[size_t(axis) - 1];
        return nullptr;
    }
};

class ConnectionCore : public AlertObservable, public std::enable_shared_from_this<ConnectionCore> {
public:
    explicit ConnectionCore(std::shared_ptr<Transport> transport) : transport(std::move(transport)) {}
    ~ConnectionCore() override { close(); }

    void start()
    {
        reader = std::thread([this] { readLoop(); });
    }

    // The flag is set and a waiting request failed before the transport is closed, so the request
    // reports the close and not a lost port. Closing the transport ends a wait of the reader
    // thread, which the join below needs. A second call returns at once.
    void close()
    {
        {
            std::lock_guard lock(stateMutex);
            if (closed)
                return;
            closed = true;
            failPendingLocked("Connection has been closed");
        }
        changed.notify_all();
        transport->close();
        // Outside stateMutex, because the reader has to take that lock to see the closed flag. A
        // close called from an alert handler runs on the reader thread itself, and a thread cannot
        // join itself.
        if (reader.joinable()) {
            if (reader.get_id() == std::this_thread::get_id())
                reader.detach();
            else
                reader.join();
        }
    }

    bool isGone()
    {
        std::lock_guard lock(stateMutex);
        return gone;
    }

    AlertSubscription subscribe(std::function<void(const AlertEvent&)> handler) override
    {
        std::lock_guard lock(alertMutex);
        // Keys count up and are not used again, so a late unsubscribe cannot remove a newer
        // handler. The weak pointer lets a subscription outlive the connection; cancelling it then
        // does nothing. Handlers run on the reader thread.
        const int key = ++lastSubscriber;
        subscribers[key] = std::move(handler);
        std::weak_ptr<ConnectionCore> self = weak_from_this();
        return AlertSubscription([self, key] {
            if (auto core = self.lock()) {
                std::lock_guard lock(core->alertMutex);
                core->subscribers.erase(key);
            }
        });
    }

    // One request to one device (address > 0), answered by one reply.
    Message request(int address, int axis, const std::string& command, bool checkErrors)
    {
        // exchange throws when there is no reply, so front is valid. With checkErrors false a
        // rejected reply is returned as it is, which settingRequest uses to tell BADCOMMAND from
        // other refusals.
        std::vector<Message> replies = exchange(address, axis, command, false);
        Message& reply = replies.front();
        if (checkErrors && reply.rejected)
            throw MotionLibException(rejection(address, command, reply.data));
        return reply;
    }

    // A request to every device (address 0): the replies that came in.
    std::vector<Message> broadcast(const std::string& command) { return exchange(0, 0, command, true); }

    static std::string rejection(int address, const std::string& command, const std::string& why)
    {
        return "Device " + std::to_string(address) + " rejected command '" + command + "': " + why;
    }

    // Atomic because it may be set while a request runs. The deadline is computed once per
    // request, so a new value counts from the next one.
    std::atomic<int> timeout_ms{1000};

    void setDeviceTypeLookup(DeviceTypeLookup lookup)
    {
        std::lock_guard lock(stateMutex);
        typeLookup = std::move(lookup);
    }
    // A copy of the entry for `id`; a type UNKNOWN when there is none.
    DeviceType deviceType(int id)
    {
        // The lookup is copied and then called without the lock, so a slow one does not hold up
        // the handling of replies.
        DeviceTypeLookup lookup;
        {
            std::lock_guard lock(stateMutex);
            lookup = typeLookup;
        }
        const DeviceType* found = lookup ? lookup(id) : nullptr;
        return found ? *found : DeviceType{};
    }

private:
    DeviceTypeLookup typeLookup;

    // The one request that may be under way, guarded by stateMutex. A single request is done with
    // its first matching reply or an error; a broadcast collects replies and is ended by exchange.
    struct Pending {
        bool active = false;
        bool broadcast = false;
        int address = 0;
        int axis = 0;
        int id = -1;
        std::vector<Message> replies;
        std::string error;
        bool done = false;
        Clock::time_point lastReply;
    };

    std::vector<Message> exchange(int address, int axis, const std::string& command, bool toAll)
    {
        // One request on the wire at a time: the reply to it is the next reply with its id.
        std::lock_guard requestLock(requestMutex);
        // Runs from 0 to 99 and starts again, guarded by requestMutex. The id is how a late reply
        // to a request that timed out is told from the reply to this one.
        const int id = nextId;
        nextId = (nextId + 1) % 100;
        // For address 1, axis 0, id 5 and "get pos" the line is "/1 0 5 get pos"; an empty command
        // gives "/1 0 5", which asks for the status.
        std::string line;
        line.reserve(command.size() + 16);
        line += '/';
        line += std::to_string(address);
        line += ' ';
        line += std::to_string(axis);
        line += ' ';
        line += std::to_string(id);
        if (!command.empty()) {
            line += ' ';
            line += command;
        }
        line += '\n';
        {
            std::lock_guard lock(stateMutex);
            if (closed)
                throw MotionLibException("Connection has been closed");
            if (gone)
                throw MotionLibException("Connection has been closed: the port is gone");
            // Set up before the command is written, since handleLine drops a reply when no request
            // is registered.
            pending = Pending{};
            pending.active = true;
            pending.broadcast = toAll;
            pending.address = address;
            pending.axis = axis;
            pending.id = id;
        }
        // This thread reads its own reply, which saves handing each reply over from another thread.
        // The connection's thread, which may be reading what came in meanwhile, finishes that first.
        std::unique_lock readLock(readMutex);
        // Set while readMutex is held; the reader thread checks it under the same mutex before it
        // reads, so it leaves the reply to this thread.
        requestActive = true;
        try {
            transport->write(line);
        } catch (...) {
            // A port that has gone fails the write first: the read tells, for every later request.
            readOnce(0);
            endRequest(readLock);
            throw;
        }
        // For a broadcast this is the limit when no device answers. Otherwise it ends once no
        // reply has come for 60 ms: with replies after 20 and 35 ms it returns at about 95 ms
        // instead of waiting for the full 1000.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms.load());
        for (;;) {
            Clock::time_point until = deadline;
            {
                std::lock_guard lock(stateMutex);
                if (pending.done || closed)
                    break;
                if (toAll && !pending.replies.empty()) {
                    const auto quiet = pending.lastReply + std::chrono::milliseconds(broadcastQuiet_ms);
                    if (Clock::now() >= quiet)
                        break;
                    until = std::min(until, quiet);
                }
            }
            const auto now = Clock::now();
            if (now >= until && until == deadline)
                break;
            // In slices, so a connection closed meanwhile is noticed soon.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            // The time left was rounded up to whole milliseconds, so the last fraction is waited
            // for and not spent in a loop of zero-length reads. The lower bound covers a moment
            // that has already passed.
            readOnce(int(std::clamp<long long>(left, 0, readSlice_ms)));
        }
        // Taking the result and clearing the slot under one lock means a reply that comes from now
        // on finds no request and is dropped.
        Pending result;
        {
            std::lock_guard lock(stateMutex);
            result = std::move(pending);
            pending = Pending{};
        }
        endRequest(readLock);
        // An error comes first, so a close, a lost port or a damaged line is reported as such and
        // not as a timeout.
        if (!result.error.empty())
            throw MotionLibException(result.error);
        if (result.replies.empty())
            throw MotionLibException("Device has not responded in given timeout (" + std::to_string(timeout_ms.load()) +
                                     " ms) to '" + line.substr(0, line.size() - 1) + "'");
        return result.replies;
    }

    void endRequest(std::unique_lock<std::mutex>& readLock)
    {
        // Both values are set before readMutex is released, so the reader thread sees a finished
        // request and its end time together. It is not notified here; its own timed wait, at most
        // 50 ms long, notices.
        requestActive = false;
        {
            std::lock_guard lock(stateMutex);
            lastRequestEnd = Clock::now();
        }
        readLock.unlock();
    }

    void failPendingLocked(const std::string& why)
    {
        // The caller holds stateMutex. A request that already has its reply keeps it, and a first
        // error is not replaced by a later one.
        if (pending.active && !pending.done) {
            pending.error = why;
            pending.done = true;
        }
    }

    // One read of what has come (waiting up to `timeout_ms` for it), its whole lines handled; the
    // caller holds readMutex. False once the link is gone.
    bool readOnce(int timeout_ms)
    {
        const int n = transport->read(chunk, sizeof chunk, timeout_ms);
        if (n < 0) {
            {
                std::lock_guard lock(stateMutex);
                // A read also fails after a deliberate close, which must not be reported as a lost
                // port. The check on gone keeps the log to one entry.
                if (!closed && !gone) {
                    gone = true;
                    Library::log("zaber connection: the port is gone");
                }
                failPendingLocked("Connection has been closed: the port is gone");
            }
            changed.notify_all();
            return false;
        }
        if (n == 0)
            return true;
        // A read may end in the middle of a line, so the remainder stays in the buffer and is
        // completed by later reads, whichever thread makes them.
        lineBuffer.append(chunk, size_t(n));
        size_t start = 0;
        for (;;) {
            const size_t end = lineBuffer.find('\n', start);
            if (end == std::string::npos)
                break;
            // The line is a view into lineBuffer, so handleLine must not change that buffer; what
            // it keeps, it copies into a Message or an error text.
            handleLine(std::string_view(lineBuffer).substr(start, end - start));
            start = end + 1;
        }
        lineBuffer.erase(0, start);
        // A line that never ends is noise: it must not grow without bound.
        if (lineBuffer.size() > 4096)
            lineBuffer.clear();
        return true;
    }

    // The connection's own thread: reads what comes while no request has been made for a while
    // (alerts, a vanished port) and delivers every alert, outside every lock of the connection.
    void readLoop()
    {
        for (;;) {
            std::vector<Message> toDeliver;
            {
                std::unique_lock lock(stateMutex);
                for (;;) {
                    if (closed || gone || !alerts.empty())
                        break;
                    // Before the first request lastRequestEnd is the clock's epoch, so an idle
                    // connection starts reading without this delay.
                    const auto readFrom = lastRequestEnd + std::chrono::milliseconds(idleBeforeReading_ms);
                    if (!requestActive && Clock::now() >= readFrom)
                        break;
                    // A request reads for itself; woken when it ends, or when it leaves an alert.
                    changed.wait_until(lock, requestActive ? Clock::now() + std::chrono::milliseconds(readSlice_ms)
                                                           : readFrom);
                }
                // Taken out under the lock and delivered after it is released, so a handler may
                // itself make requests on this connection.
                toDeliver.swap(alerts);
                // Alerts that are already queued are still delivered after a close; the thread
                // ends on a later round, when none are left.
                if (toDeliver.empty() && (closed || gone))
                    return;
            }
            for (const Message& alert : toDeliver)
                deliverAlert(alert);
            // The wait takes place without readMutex, so a request that starts meanwhile can begin
            // at once. After a delivery the loop goes round first, to look at the state again.
            if (!toDeliver.empty() || !transport->waitReadable(readSlice_ms))
                continue;
            std::lock_guard readLock(readMutex);
            // Checked again now that the mutex is held, because a request may have started during
            // the wait. The read does not wait, as that request may have taken the bytes already.
            if (!requestActive && !readOnce(0))
                return;
        }
    }

    void handleLine(std::string_view line)
    {
        while (!line.empty() && (line.back() == '\r' || line.front() == '\r'))
            line = line.back() == '\r' ? line.substr(0, line.size() - 1) : line.substr(1);
        if (line.empty())
            return;
        Message m;
        std::string error;
        const bool parsed = parseMessage(line, m, &error);
        // Alerts can come in between a command and its reply. They go into the queue for the
        // reader thread, so a handler does not run in the middle of someone's request.
        if (parsed && m.kind == '!') {
            {
                std::lock_guard lock(stateMutex);
                alerts.push_back(std::move(m));
            }
            changed.notify_all();
            return;
        }
        {
            std::lock_guard lock(stateMutex);
            if (!pending.active || pending.done) {
                // No request waits: a late reply to one that timed out, or noise.
                return;
            }
            if (!parsed) {
                // The damaged line may have been the awaited reply, so the request fails now
                // instead of running into its timeout.
                pending.error = "Invalid reply '" + std::string(line) + "': " + error;
                pending.done = true;
            } else if (m.kind == '#') {
                // Info lines belong to a request; this layer has no use for their text.
                return;
            } else if (m.id != pending.id) {
                if (m.id >= 0)
                    return; // a stale reply to an earlier request
                pending.error = "Invalid reply '" + std::string(line) + "': it carries no message id";
                pending.done = true;
            } else if (pending.broadcast) {
                // Not marked as done, because further devices may answer. The time noted here
                // starts the quiet period anew.
                pending.replies.push_back(std::move(m));
                pending.lastReply = Clock::now();
            } else if (m.address != pending.address || (pending.axis != 0 && m.axis != pending.axis)) {
                // The id fits but the sender does not. A request to axis 0 accepts a reply from
                // whichever axis is named, while a request to a given axis needs exactly that one.
                pending.error = "Invalid reply '" + std::string(line) + "': it is from device " +
                                std::to_string(m.address) + " axis " + std::to_string(m.axis) + ", the request went to " +
                                std::to_string(pending.address) + " axis " + std::to_string(pending.axis);
                pending.done = true;
            } else {
                pending.replies.push_back(std::move(m));
                pending.done = true;
            }
        }
        changed.notify_all();
    }

    void deliverAlert(const Message& m)
    {
        AlertEvent event{m.address, m.axis, m.busy ? "BUSY" : "IDLE", m.warning, m.data};
        // Copied so the handlers run without alertMutex and may subscribe or unsubscribe
        // themselves. A delivery already under way still calls its copy of a handler that is
        // removed meanwhile.
        std::vector<std::function<void(const AlertEvent&)>> handlers;
        {
            std::lock_guard lock(alertMutex);
            for (auto& [key, handler] : subscribers)
                handlers.push_back(handler);
        }
        for (auto& handler : handlers) {
            // Caught for each handler, so one that fails does not keep the alert from the others
            // or end the reader thread.
            try {
                handler(event);
            } catch (const std::exception& e) {
                Library::log(std::string("zaber alert handler failed: ") + e.what());
            }
        }
    }

    std::shared_ptr<Transport> transport;
    std::thread reader;
    // Held for a whole exchange, so requests from several threads take turns; it also guards
    // nextId.
    std::mutex requestMutex;
    // Held by whichever thread reads the transport; guards the line buffer and the read chunk.
    std::mutex readMutex;
    std::string lineBuffer;
    char chunk[512];
    // A request is reading its reply (set and cleared under readMutex; the connection's thread
    // also looks at it, as a hint, to know when to wait).
    std::atomic<bool> requestActive{false};
    // Guards pending, typeLookup, closed and gone as well as the two members noted below, and is
    // held briefly, not during I/O on the transport.
    std::mutex stateMutex;
    std::condition_variable changed;
    Pending pending;
    // When the last request ended, and the alerts read and not yet delivered (guarded by stateMutex).
    Clock::time_point lastRequestEnd{};
    std::vector<Message> alerts;
    int nextId = 0;
    // closed is set by close, gone by a read that found the port lost. Either one makes new
    // requests throw, each with its own message.
    bool closed = false;
    bool gone = false;
    // Guards the subscribers and their key counter. It is not held together with the other locks
    // of this class.
    std::mutex alertMutex;
    std::map<int, std::function<void(const AlertEvent&)>> subscribers;
    int lastSubscriber = 0;
};

} // namespace detail

namespace {

double numberReply(detail::ConnectionCore& core, int address, int axis, const std::string& command)
{
    return parseNumber(core.request(address, axis, command, true).data, command);
}

bool isNewerSpelling(std::string_view name)
{
    return std::any_of(std::begin(spellingPairs), std::end(spellingPairs),
                       [&](const auto& pair) { return pair.second == name; });
}

// "<verb> <name>[ <value>]" to the device (axis 0) or an axis. A name that firmware generations
// spell differently goes out as the device answered to before (or as its generation spells the
// others); a BADCOMMAND tries the other spelling, and the one that answered is kept for the device.
Message settingRequest(detail::ConnectionCore& core, detail::DeviceIdentity& id, int axis, const std::string& verb,
                       const std::string& name, const std::string& value = "")
{
    auto command = [&](const std::string& spelled) { return verb + " " + spelled + (value.empty() ? "" : " " + value); };
    const std::string other(otherSpelling(name));
    // No second spelling, so the request goes out once and a refusal throws straight away.
    if (other.empty())
        return core.request(id.address, axis, command(name), true);
    detail::SettingSpellings& memory = *id.spellings;
    std::string used;
    {
        std::lock_guard lock(memory.mutex);
        const auto known = memory.chosen.find(name);
        // Example: once "device.id" has answered, newer is true. A first request for
        // "peripheralid" is then the older spelling of its pair, so "peripheral.id" is sent first
        // and a refused try is saved.
        used = known != memory.chosen.end() ? known->second : (isNewerSpelling(name) == memory.newer ? name : other);
    }
    // Sent without error checking so that BADCOMMAND can be seen here. Other refusals concern the
    // value or the state of the device, and another spelling would not help.
    Message reply = core.request(id.address, axis, command(used), false);
    if (reply.rejected && reply.data == "BADCOMMAND") {
        used = used == name ? other : name;
        reply = core.request(id.address, axis, command(used), false);
    }
    // Thrown before anything is stored, so a refusal does not change which spelling is tried next
    // time.
    if (reply.rejected)
        throw MotionLibException(detail::ConnectionCore::rejection(id.address, command(used), reply.data));
    std::lock_guard lock(memory.mutex);
    // Stored under both names, so asking by either one finds the spelling that worked.
    memory.chosen[name] = used;
    memory.chosen[other] = used;
    memory.newer = isNewerSpelling(used);
    return reply;
}

double settingNumber(detail::ConnectionCore& core, detail::DeviceIdentity& id, int axis, const std::string& name)
{
    return parseNumber(settingRequest(core, id, axis, "get", name).data, "get " + name);
}

void waitIdle(detail::ConnectionCore& core, int address, int axis)
{
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // An empty command returns the status, whose busy flag ends the loop. The deadline is looked
    // at after a busy answer, so an axis that has become idle is accepted even at the last moment.
    // A refused or unanswered status request throws.
    while (core.request(address, axis, "", true).busy) {
        if (Clock::now() > deadline)
            throw MotionLibException("Device " + std::to_string(address) + " did not become idle");
        std::this_thread::sleep_for(std::chrono::milliseconds(idlePoll_ms));
    }
}

} // namespace

namespace ascii {

std::string FirmwareVersion::toString() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
}

double AxisSettings::get(const std::string& setting, Units unit)
{
    const double native = settingNumber(*core, *identity, axis, setting);
    return convertFromNative(native, unit, identity->typeOf(axis));
}

void AxisSettings::set(const std::string& setting, double value, Units unit)
{
    // Converted before anything is sent, so a unit that does not fit the axis throws and leaves
    // the device unchanged.
    const double native = convertToNative(value, unit, identity->typeOf(axis));
    settingRequest(*core, *identity, axis, "set", setting, formatNumber(native));
}

double DeviceSettings::get(const std::string& setting, Units unit)
{
    const double native = settingNumber(*core, *identity, 0, setting);
    // A device setting goes to axis 0, which has no type of its own, so the type of axis 1 serves
    // for the conversion here and in set.
    return convertFromNative(native, unit, identity->typeOf(1));
}

void DeviceSettings::set(const std::string& setting, double value, Units unit)
{
    const double native = convertToNative(value, unit, identity->typeOf(1));
    settingRequest(*core, *identity, 0, "set", setting, formatNumber(native));
}

double DeviceStorage::getNumber(const std::string& key)
{
    return numberReply(*core, address, 0, "storage get " + key);
}

void DeviceStorage::setNumber(const std::string& key, double value)
{
    // Stored as text, so fractions survive.
    char text[64];
    // Nine significant digits are enough to bring a float back unchanged; formatNumber would round
    // 0.1 to 0.
    std::snprintf(text, sizeof text, "%.9g", value);
    core->request(address, 0, "storage set " + key + " " + text, true);
}

AxisType Axis::getAxisType() const
{
    const DeviceType* type = identity->typeOf(axis);
    return type ? type->type : AxisType::UNKNOWN;
}

int Axis::getPeripheralId() const
{
    // 0 stands for an axis without a peripheral, for a number out of range and for a device that
    // has not been identified.
    return axis >= 1 && size_t(axis) <= identity->peripheralIds.size() ? identity->peripheralIds[size_t(axis) - 1] : 0;
}

AxisSettings Axis::getSettings() const
{
    AxisSettings s;
    s.core = core;
    s.identity = identity;
    s.axis = axis;
    return s;
}

double Axis::getPosition(Units unit)
{
    return convertFromNative(settingNumber(*core, *identity, axis, "pos"), unit, identity->typeOf(axis));
}

void Axis::moveAbsolute(double position, Units unit, bool wait, double velocity, Units velocityUnit,
                        double acceleration, Units accelerationUnit)
{
    const DeviceType* type = identity->typeOf(axis);
    // 10 mm at 0.000047625 mm per unit gives "move abs 209974"; with 10 mm/s the text goes on with
    // "344021" and the acceleration read from the axis.
    std::string command = "move abs " + formatNumber(convertToNative(position, unit, type));
    // Zero means not given, for either value. With both at zero the short form is sent and no
    // setting has to be read.
    if (velocity != 0 || acceleration != 0) {
        // The command takes speed and acceleration together: a missing one is the axis's own.
        const double speed = velocity != 0 ? convertToNative(velocity, velocityUnit, type)
                                           : settingNumber(*core, *identity, axis, "maxspeed");
        const double accel = acceleration != 0 ? convertToNative(acceleration, accelerationUnit, type)
                                               : settingNumber(*core, *identity, axis, "accel");
        command += " " + formatNumber(speed) + " " + formatNumber(accel);
    }
    // The reply says that the command was accepted, not that the axis has arrived. Without wait
    // the caller has to poll isBusy or call waitUntilIdle.
    core->request(identity->address, axis, command, true);
    if (wait)
        waitIdle(*core, identity->address, axis);
}

void Axis::home(bool wait)
{
    core->request(identity->address, axis, "home", true);
    if (wait)
        waitIdle(*core, identity->address, axis);
}

void Axis::stop(bool wait)
{
    core->request(identity->address, axis, "stop", true);
    if (wait)
        waitIdle(*core, identity->address, axis);
}

bool Axis::isBusy() { return core->request(identity->address, axis, "", true).busy; }

void Axis::waitUntilIdle() { waitIdle(*core, identity->address, axis); }

int Device::getDeviceAddress() const { return identity->address; }
int Device::getSerialNumber() const { return identity->serialNumber; }
int Device::getDeviceId() const { return identity->deviceId; }
int Device::getAxisCount() const { return identity->axisCount; }
FirmwareVersion Device::getFirmwareVersion() const { return identity->firmware; }
std::string Device::getName() const { return identity->name; }

std::string Device::toString() const
{
    std::string text = "Device " + std::to_string(identity->address);
    if (identity->identified)
        text += " SN: " + std::to_string(identity->serialNumber) + " (" + identity->name + ")";
    else
        text += " (Unknown)";
    return text;
}

Axis Device::getAxis(int axisNumber) const
{
    // The upper limit applies after identify; before that axisCount is merely its default of 1 and
    // says nothing about the device.
    if (axisNumber < 1 || (identity->identified && axisNumber > identity->axisCount))
        throw MotionLibException("Device " + std::to_string(identity->address) + " has no axis " +
                                 std::to_string(axisNumber));
    // The handle shares the core and keeps it in memory, but not open: once the connection is
    // closed, its requests throw.
    Axis a;
    a.core = core;
    a.identity = identity;
    a.axis = axisNumber;
    return a;
}

DeviceSettings Device::getSettings() const
{
    DeviceSettings s;
    s.core = core;
    s.identity = identity;
    return s;
}

DeviceStorage Device::getStorage() const
{
    DeviceStorage s;
    s.core = core;
    s.address = identity->address;
    return s;
}

void Device::identify()
{
    auto& c = *core;
    // Filled as a local object, so a request that fails on the way throws and leaves the earlier
    // identity as it was. The spellings are carried over so known names are not tried out again.
    detail::DeviceIdentity id;
    id.address = identity->address;
    id.spellings = identity->spellings;
    // Asked first, as it also settles the spelling generation that the peripheral ids below start
    // from.
    id.deviceId = int(settingNumber(c, id, 0, "deviceid"));
    id.serialNumber = int(settingNumber(c, id, 0, "system.serial"));
    // Read as text and split at the point: as a number, 7.1 and 7.10 would be the same version.
    const std::string version = settingRequest(c, id, 0, "get", "version").data;
    std::sscanf(version.c_str(), "%d.%d", &id.firmware.major, &id.firmware.minor);
    id.firmware.build = int(settingNumber(c, id, 0, "version.build"));
    id.axisCount = std::max(1, int(settingNumber(c, id, 0, "system.axiscount")));
    const DeviceType deviceType = c.deviceType(id.deviceId);
    id.name = deviceType.type != AxisType::UNKNOWN ? deviceType.name : "Unknown device " + std::to_string(id.deviceId);
    for (int axis = 1; axis <= id.axisCount; ++axis) {
        // An integrated device has no peripheral: its own id names the type.
        const int peripheral = int(settingNumber(c, id, axis, "peripheralid"));
        id.peripheralIds.push_back(peripheral);
        // A peripheral whose id is not in the table gets the type UNKNOWN and not the device's
        // own, so its conversions throw instead of using a wrong resolution.
        id.axisTypes.push_back(peripheral != 0 ? c.deviceType(peripheral) : deviceType);
    }
    id.identified = true;
    *identity = std::move(id);
}

} // namespace ascii

BaseConnection::BaseConnection(std::shared_ptr<detail::ConnectionCore> core) : core(std::move(core)) {}
// Closes even when device or axis handles still share the core, so the port does not stay open
// because of them.
BaseConnection::~BaseConnection() { core->close(); }

std::vector<ascii::Device> BaseConnection::detectDevices(bool identifyDevices)
{
    // The empty command makes the devices report their status, and their addresses are taken from
    // that. When none answers, the broadcast throws, so the list returned is not empty.
    std::vector<Message> replies = core->broadcast("");
    std::vector<int> addresses;
    for (const Message& m : replies)
        if (std::find(addresses.begin(), addresses.end(), m.address) == addresses.end())
            addresses.push_back(m.address);
    // Replies come in an order that may vary from call to call; sorting gives the same device
    // order each time.
    std::sort(addresses.begin(), addresses.end());
    std::vector<ascii::Device> devices;
    for (int address : addresses) {
        ascii::Device d = getDevice(address);
        if (identifyDevices)
            d.identify();
        devices.push_back(d);
    }
    return devices;
}

void BaseConnection::stopAll(bool waitUntilIdle)
{
    // Waiting covers the devices that answered, one after the other, each with its own time limit.
    // As in detectDevices, no answer at all throws.
    std::vector<Message> replies = core->broadcast("stop");
    if (!waitUntilIdle)
        return;
    for (const Message& m : replies)
        waitIdle(*core, m.address, 0);
}

ascii::Device BaseConnection::getDevice(int address)
{
    // Address 0 is the broadcast address and cannot stand for one device. No request is made here,
    // so a device that is not on the chain shows at the first command. Each call creates a new,
    // unidentified identity.
    if (address < 1 || address > 99)
        throw MotionLibException("Invalid device address " + std::to_string(address));
    ascii::Device d;
    d.core = core;
    d.identity = std::make_shared<detail::DeviceIdentity>();
    d.identity->address = address;
    return d;
}

AlertObservable& BaseConnection::getAlertEvent() { return *core; }
void BaseConnection::close() { core->close(); }
bool BaseConnection::isGone() const { return core->isGone(); }
void BaseConnection::setDeviceTypeLookup(DeviceTypeLookup lookup) { core->setDeviceTypeLookup(std::move(lookup)); }
// At least 1 ms, so a zero or negative value does not put the deadline at or before the start of
// the request.
void BaseConnection::setDefaultRequestTimeout(int timeout_ms) { core->timeout_ms = std::max(1, timeout_ms); }
int BaseConnection::getDefaultRequestTimeout() const { return core->timeout_ms; }

Message BaseConnection::genericCommand(const std::string& command, int device, int axis, bool checkErrors)
{
    return core->request(device, axis, command, checkErrors);
}

namespace ascii {

std::shared_ptr<Connection> Connection::openSerialPort(const std::string& port, int baudRate, bool)
{
    auto connection = openTransport(openSerialTransport(port, baudRate));
    Library::log("Opened serial port " + port);
    return connection;
}

std::shared_ptr<Connection> Connection::openTransport(std::shared_ptr<Transport> transport)
{
    if (!transport)
        throw MotionLibException("No transport");
    auto core = std::make_shared<detail::ConnectionCore>(std::move(transport));
    // The reader runs from here on, before the caller can subscribe; an alert that arrives earlier
    // than the first subscription is read and reaches no handler.
    core->start();
    return std::shared_ptr<Connection>(new Connection(core));
}

} // namespace ascii

} // namespace motion
} // namespace zaber
