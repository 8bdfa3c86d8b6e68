// A low-light sensor on a pseudo-terminal: it answers the seven-byte "HPB" requests with a
// six-byte "HPB" header and the command's payload (model, serial number, illuminance) and records
// every request. On request it misbehaves per command: silence, garbage, a wrong header, a short
// or long reply, or a port that vanishes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/FaultSchedule.h"
#include "support/Pty.h"

namespace qvtest {

class LowLightSensorSimulator {
public:
    enum class Fault {
        None,
        Silence,    // no reply
        Garbage,    // the reply's length in 0xA5 bytes
        BadHeader,  // the header starts "QPB"
        ShortReply, // the payload without its last three bytes
        LongReply,  // three extra bytes after the payload
        Vanish,     // the port vanishes instead of replying
        OtherReply, // the reply to another request: the model's header and text
    };
    static constexpr uint8_t cmdModel = 0x01, cmdSerialNumber = 0x02, cmdIlluminance = 0x0D;

    LowLightSensorSimulator();
    ~LowLightSensorSimulator();
    LowLightSensorSimulator(const LowLightSensorSimulator&) = delete;
    LowLightSensorSimulator& operator=(const LowLightSensorSimulator&) = delete;

    // A link named "tty.lowlight" in a folder of its own (for the port watchdog's lister).
    std::string devicePath() const { return pty.devicePath(); }
    const std::string& linkFolder() const { return pty.linkFolder(); }
    // The port vanishes. The simulator stops first, so nothing writes on the closing descriptor.
    void vanish()
    {
        sim.stop();
        pty.vanish();
    }

    // Eleven payload bytes each (a shorter text is padded with zeros).
    void setModel(const std::string& text);
    void setSerialNumber(const std::string& text);
    // The illuminance payload: the float little-endian, then a fifth byte.
    void setLux(float lux);
    void setLuxPayload(Bytes five);
    // The next `times` requests for `command` (any when -1) misbehave; -1 times: always.
    void misbehave(Fault fault, int command, int times = 1);

    std::vector<Bytes> requests() const;
    Bytes received() const { return sim.received(); }
    // Forgets the requests and the bytes received (a long session would keep every one).
    void clearRecords();
    bool waitFor(const std::function<bool(const std::vector<Bytes>&)>& done, std::chrono::milliseconds timeout);

private:
    PtyReply handle(const Bytes& pending);
    static Bytes text11(const std::string& text);

    mutable std::mutex mutex;
    std::condition_variable recorded;
    std::vector<Bytes> log;
    FaultSchedule<Fault> faults;
    Bytes model;
    Bytes serialNumber;
    Bytes luxPayload;

    PtyPair pty{"tty.lowlight"};
    PtySimulator sim; // last: its thread stops before the state above goes
};

} // namespace qvtest
