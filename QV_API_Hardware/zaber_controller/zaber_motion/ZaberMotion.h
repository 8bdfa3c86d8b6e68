// Our stand-in for the stage vendor's motion library: the classes and operations the Zaber
// controller calls, speaking the vendor's ASCII protocol (115200 baud, "/addr axis id command"
// requests, "@" replies, "#" info lines, "!" alerts). One lock per connection lets one request out
// at a time, so devices sharing a connection are driven from several threads in turn; a request
// reads its own reply (and whatever comes with it), and the connection's own thread reads the lines
// that come while no request has been made for a while, and delivers every alert. Every request has a timeout and every failure
// throws MotionLibException. The byte transport is replaceable (serial port or in-memory pair).
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace QV_API_EXPORT zaber {
namespace motion {

// Unit codes as the controller passes them.
enum class Units : int {
    NATIVE = 0,
    LENGTH_MILLIMETRES = 3,
    VELOCITY_MILLIMETRES_PER_SECOND = 9,
    ACCELERATION_MILLIMETRES_PER_SECOND_SQUARED = 15,
    ANGLE_DEGREES = 19,
    ANGULAR_VELOCITY_DEGREES_PER_SECOND = 21,
    ANGULAR_ACCELERATION_DEGREES_PER_SECOND_SQUARED = 23,
};

enum class LogOutputMode : int { OFF = 0, STDOUT = 1, STDERR = 2, FILE = 3 };

class MotionLibException : public std::runtime_error {
public:
    explicit MotionLibException(const std::string& message);
    std::string getMessage() const;
};

class Library {
public:
    // Where the library writes its own log (mode FILE: `path`).
    static void setLogOutput(LogOutputMode mode, const std::string& path = "");
    static void log(const std::string& line);
};

// A device's unsolicited "!" message.
struct AlertEvent {
    int deviceAddress = 0;
    int axisNumber = 0;
    std::string status;      // "IDLE" or "BUSY"
    std::string warningFlag; // "--" when none
    std::string data;
};

// Minimal subscribe/unsubscribe event; handlers run on the connection's own thread.
class AlertSubscription {
public:
    AlertSubscription() = default;
    explicit AlertSubscription(std::function<void()> cancel) : cancel(std::move(cancel)) {}
    void unsubscribe();

private:
    std::function<void()> cancel;
};

class AlertObservable {
public:
    virtual ~AlertObservable() = default;
    virtual AlertSubscription subscribe(std::function<void(const AlertEvent&)> handler) = 0;
};

// One line from a device. Requests carry a message id, so replies name the request they answer.
struct Message {
    char kind = 0; // '@' reply, '#' info, '!' alert
    int address = 0;
    int axis = 0;
    int id = -1; // -1: none
    bool rejected = false;
    bool busy = false;
    std::string warning;
    std::string data;
};

// Parses one line (without its line end). False with `error` set for anything malformed: an
// unknown kind, missing fields, an unknown reply or status flag, a malformed warning flag, or a
// checksum (":" and two hex digits at the end, sent when the device's comm.checksum is on) that
// does not match the line. An info line whose ending does not check out keeps it as text.
bool parseMessage(std::string_view line, Message& out, std::string* error = nullptr);
// The checksum of a message body (the bytes after the kind character, before the ":"): the
// two's complement of their sum, modulo 256.
unsigned messageChecksum(std::string_view body);

// Bytes to and from the device chain.
class Transport {
public:
    virtual ~Transport() = default;
    // Throws MotionLibException when the bytes cannot be written.
    virtual void write(const std::string& bytes) = 0;
    // Up to `capacity` bytes within `timeout_ms` (0: only what is there): the count, 0 on timeout,
    // -1 once the link is gone.
    virtual int read(char* buffer, size_t capacity, int timeout_ms) = 0;
    // Waits up to `timeout_ms` until a read would not wait: bytes have come, or the link is gone.
    virtual bool waitReadable(int timeout_ms) = 0;
    // Safe while other threads read, wait or write: they return at once, and later calls fail.
    virtual void close() = 0;
};

std::shared_ptr<Transport> openSerialTransport(const std::string& port, int baudRate);
// Two connected ends: bytes written to one are read from the other. Closing either ends both.
std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> makeMemoryTransportPair();

enum class AxisType : int { UNKNOWN = 0, LINEAR = 1, ROTARY = 2 };

// A stage type: its motion kind and the size of one native unit (microstep) in millimetres
// (linear) or degrees (rotary).
struct DeviceType {
    int id = 0;
    std::string name;
    AxisType type = AxisType::UNKNOWN;
    double resolution = 0;
};
// Where a connection finds the type of a device id (integrated stage) or peripheral id: the entry,
// or null when it knows none. The entry is copied at once.
using DeviceTypeLookup = std::function<const DeviceType*(int id)>;
// Setting names spelled differently by firmware generations ("deviceid" and "device.id"): the
// other spelling of `name`, or empty when it has only one.
std::string_view otherSpelling(std::string_view name);
// Native value (microsteps, microsteps per 1.6384 ms, ...) to the unit and back. Throws for a unit
// that does not fit the type, and for an unknown type with any unit but NATIVE.
double convertFromNative(double value, Units unit, const DeviceType* type);
double convertToNative(double value, Units unit, const DeviceType* type);

class BaseConnection;

namespace detail {
class ConnectionCore;
struct DeviceIdentity;
} // namespace detail

namespace ascii {

class Axis;
class Device;

class FirmwareVersion {
public:
    int major = 0;
    int minor = 0;
    int build = 0;
    std::string toString() const;
};

class AxisSettings {
public:
    double get(const std::string& setting, Units unit = Units::NATIVE);
    void set(const std::string& setting, double value, Units unit = Units::NATIVE);

private:
    friend class Axis;
    std::shared_ptr<detail::ConnectionCore> core;
    std::shared_ptr<detail::DeviceIdentity> identity;
    int axis = 1;
};

class DeviceSettings {
public:
    double get(const std::string& setting, Units unit = Units::NATIVE);
    void set(const std::string& setting, double value, Units unit = Units::NATIVE);

private:
    friend class Device;
    std::shared_ptr<detail::ConnectionCore> core;
    std::shared_ptr<detail::DeviceIdentity> identity;
};

// Numbers kept in the device under text keys.
class DeviceStorage {
public:
    double getNumber(const std::string& key);
    void setNumber(const std::string& key, double value);

private:
    friend class Device;
    std::shared_ptr<detail::ConnectionCore> core;
    int address = 0;
};

class Axis {
public:
    int getAxisNumber() const { return axis; }
    AxisType getAxisType() const;
    // The peripheral id the axis reported at identification (0 on an integrated device).
    int getPeripheralId() const;
    AxisSettings getSettings() const;
    double getPosition(Units unit = Units::NATIVE);
    // Velocity 0: the axis's own speed; acceleration 0: its "accel" setting.
    void moveAbsolute(double position, Units unit = Units::NATIVE, bool waitUntilIdle = true, double velocity = 0,
                      Units velocityUnit = Units::NATIVE, double acceleration = 0,
                      Units accelerationUnit = Units::NATIVE);
    void home(bool waitUntilIdle = true);
    void stop(bool waitUntilIdle = true);
    bool isBusy();
    void waitUntilIdle();

private:
    friend class Device;
    std::shared_ptr<detail::ConnectionCore> core;
    std::shared_ptr<detail::DeviceIdentity> identity;
    int axis = 1;
};

class Device {
public:
    Device() = default;
    int getDeviceAddress() const;
    int getSerialNumber() const;
    int getDeviceId() const;
    int getAxisCount() const;
    FirmwareVersion getFirmwareVersion() const;
    std::string getName() const;
    std::string toString() const;
    // 1-based axis number.
    Axis getAxis(int axisNumber) const;
    DeviceSettings getSettings() const;
    DeviceStorage getStorage() const;
    // Reads id, serial number, firmware version, axis count and the axes' peripheral ids; the
    // connection's type lookup gives each axis its type.
    void identify();

private:
    friend class zaber::motion::BaseConnection;
    std::shared_ptr<detail::ConnectionCore> core;
    std::shared_ptr<detail::DeviceIdentity> identity;
};

} // namespace ascii

class BaseConnection {
public:
    virtual ~BaseConnection();
    // Every device on the chain in address order (identified when asked).
    std::vector<ascii::Device> detectDevices(bool identifyDevices = true);
    // Stops every device; with waitUntilIdle, returns once all report idle.
    void stopAll(bool waitUntilIdle = true);
    ascii::Device getDevice(int address);
    AlertObservable& getAlertEvent();
    void close();
    // The link has gone (read end of file or error): every request fails at once.
    bool isGone() const;
    // Where identification finds stage types; none set: every type is unknown.
    void setDeviceTypeLookup(DeviceTypeLookup lookup);
    void setDefaultRequestTimeout(int timeout_ms);
    int getDefaultRequestTimeout() const;
    // One raw command to one device and axis (0: the device); the reply, rejected or not.
    Message genericCommand(const std::string& command, int device, int axis = 0, bool checkErrors = true);

protected:
    explicit BaseConnection(std::shared_ptr<detail::ConnectionCore> core);
    std::shared_ptr<detail::ConnectionCore> core;
};

namespace ascii {

class Connection : public BaseConnection {
public:
    static std::shared_ptr<Connection> openSerialPort(const std::string& port, int baudRate = 115200,
                                                      bool direct = false);
    static std::shared_ptr<Connection> openTransport(std::shared_ptr<Transport> transport);

private:
    using BaseConnection::BaseConnection;
};

} // namespace ascii

} // namespace motion
} // namespace zaber
