// A chain of Zaber devices on a pseudo-terminal that speaks the ASCII protocol for real: each
// device has an address, axes of a linear or rotary type, travel limits, an accepted acceleration
// window, a device storage and positions that move over time at the commanded speed, reports
// BUSY while moving and sends "!" alerts when a move ends once "comm.alert" is on. It records every
// request and misbehaves on request (silence, RJ, garbage, malformed replies, a device that stays
// busy, a vanished port). Values given to it are in millimetres or degrees; on the wire it speaks
// native units (microsteps, and the protocol's speed and acceleration scales). A "stop" slows the
// axis down at its acceleration, so it comes to rest its braking distance further on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Pty.h"

namespace qvtest {

class ZaberEmulator {
public:
    struct AxisConfig {
        int peripheralId = 0;      // 0 on an integrated device
        double resolution = 0.047625e-3; // mm (or degrees) per microstep
        double limitMin = 0;       // mm or degrees
        double limitMax = 150;
        double accelLow = 0;       // accepted "accel" window, mm/s² or deg/s²
        double accelHigh = 1e9;
        double position = 0;
        double speed = 10;         // "maxspeed", mm/s or deg/s
        double accel = 20;
    };
    struct DeviceConfig {
        int address = 1;
        int deviceId = 30342;
        int serial = 1000;
        std::string version = "7.38";
        int build = 1234;
        std::vector<AxisConfig> axes{AxisConfig{}};
        // comm.checksum on: every reply and alert ends in ":" and its checksum.
        bool checksums = false;
        // The newer firmware generation: ids are "device.id" and "peripheral.id", and the older
        // spellings "deviceid" and "peripheralid" are unknown commands.
        bool newerSpelling = false;
    };
    // A linear and a rotary device the layer's unit table knows.
    static DeviceConfig linearDevice(int address, double limitMax_mm = 150);
    static DeviceConfig rotaryDevice(int address);

    struct Request {
        int address = 0;
        int axis = 0;
        int id = -1;
        std::string command;
        std::chrono::steady_clock::time_point at; // when it came in
    };

    enum class Fault {
        Silence,      // no reply
        Reject,       // "RJ ... BADDATA" instead of carrying it out
        Garbage,      // a line of noise
        WrongAddress, // the reply claims another device
        Truncated,    // the reply stops after its flag
        UnknownFlag,  // the reply flag is neither OK nor RJ
        BadChecksum,  // the reply ends in a checksum that does not match it
    };

    explicit ZaberEmulator(std::vector<DeviceConfig> devices, const std::string& linkName = "");
    ~ZaberEmulator();
    ZaberEmulator(const ZaberEmulator&) = delete;
    ZaberEmulator& operator=(const ZaberEmulator&) = delete;

    std::string devicePath() const { return pty.devicePath(); }
    const std::string& linkFolder() const { return pty.linkFolder(); }
    // The port vanishes, as a USB adapter pulled out (the emulator stops answering first, so no
    // write races the closing).
    void vanish();

    // The next `times` requests (-1: all) whose command starts with `commandPrefix` (and go to
    // `address`, 0 for any) misbehave.
    void misbehave(Fault fault, int times = 1, const std::string& commandPrefix = "", int address = 0);
    void clearFaults();
    // The device reports BUSY from now on and its moves never end.
    void setStuckBusy(int address, bool stuck);
    // An alert from a device axis, as a device sends it.
    void sendAlert(int address, int axis);

    // Position in mm or degrees now; the target of the last move.
    double position(int address, int axis = 1);
    // How an axis moves now, in native units: microsteps, microsteps per second (0 at rest) and
    // the point where the running move (or braking) ends.
    struct Motion {
        double position = 0;
        double speed = 0;
        double restPoint = 0;
    };
    Motion motion(int address, int axis = 1);
    void setPosition(int address, int axis, double value);
    double storedNumber(int address, const std::string& key);
    // A number the device holds under `key`, as if stored earlier.
    void storeNumber(int address, const std::string& key, double value);
    bool alertsOn(int address);

    std::vector<Request> requests() const;
    // The commands one device (and axis, -1 for any) received, in order.
    std::vector<std::string> commands(int address, int axis = -1) const;
    void clearRecords();
    bool waitFor(const std::function<bool(const std::vector<Request>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    struct Axis {
        AxisConfig config;
        double start = 0; // microsteps
        double target = 0;
        double speed = 0; // microsteps per second of the running move
        double decel = 0; // microsteps per second² a stop brakes with
        std::chrono::steady_clock::time_point since;
        bool moving = false;
    };
    struct Device {
        DeviceConfig config;
        std::vector<Axis> axes;
        bool alerts = false;
        bool checksums = false;
        bool stuckBusy = false;
        std::map<std::string, std::string> storage;
    };
    struct Misbehaviour {
        Fault fault;
        int times;
        std::string prefix;
        int address;
    };

    PtyReply handle(const Bytes& pending);
    std::string answer(Device& device, int axis, const std::string& idText, const std::string& command);
    std::string reply(const Device& device, int axis, const std::string& idText, bool ok, const std::string& data);
    // "<kind><body>", with the checksum when the device sends one, and the line end.
    static std::string line(char kind, const std::string& body, bool checksum);
    double positionNow(Axis& axis, std::chrono::steady_clock::time_point now);
    bool busy(Device& device, int axis, std::chrono::steady_clock::time_point now);
    bool takeFault(int address, const std::string& command, Fault& fault);
    Device* find(int address);
    void tick();
    // Stops answering and sending.
    void quiet();

    mutable std::mutex mutex;
    std::condition_variable recorded;
    std::vector<Device> devices;
    std::vector<Request> log;
    std::vector<Misbehaviour> faults;
    bool stopping = false;

    PtyPair pty;
    PtySimulator sim;
    std::thread ticker; // sends the end-of-move alerts
};

} // namespace qvtest
