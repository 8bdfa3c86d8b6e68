// A RoboClaw motor controller on a pseudo-terminal that speaks packet serial for real: it checks
// each write's CRC, answers reads with data plus CRC and writes with the 0xFF acknowledgement,
// keeps a motor-1 encoder that follows the commanded drive between two end stops, and records
// every request. On request it misbehaves: 0x00 instead of the acknowledgement, a corrupt CRC,
// silence, a late reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "support/Pty.h"

namespace qvtest {

class RoboClawSimulator {
public:
    struct Request {
        uint8_t address = 0;
        uint8_t command = 0;
        Bytes data;        // the bytes between command and CRC
        bool crcOk = true; // reads carry no CRC and count as good
    };

    enum class Fault {
        None,
        Nak,        // a write is answered 0x00 and not carried out
        CorruptCrc, // a read's reply carries a wrong CRC
        Silence,    // no reply
        Late,       // the reply after `delay`
    };

    explicit RoboClawSimulator(uint8_t address = 128);
    ~RoboClawSimulator();
    RoboClawSimulator(const RoboClawSimulator&) = delete;
    RoboClawSimulator& operator=(const RoboClawSimulator&) = delete;

    std::string devicePath() const { return pty.devicePath(); }
    // The port vanishes, as a USB adapter pulled out: reads and writes on it fail from now on (the
    // simulator stops answering first, so no reply races the closing).
    void vanish()
    {
        sim.stop();
        pty.vanish();
    }

    // Device state.
    void setBuffers(uint8_t motor1, uint8_t motor2 = 128);
    void setErrorWord(uint32_t word);
    // An E-stop: bit 0 of the error word, and the motor holds still whatever it is told, until
    // released.
    void setEStop(bool on);
    void setVersion(const std::string& text);
    void setPinModes(uint8_t s3, uint8_t s4, uint8_t s5);
    // Encoder counts per second for each unit of drive (the drive byte, up to 127).
    void setCountsPerSecondPerDrive(double rate);
    // Travel limits in encoder counts as they stand now; the count freezes at them.
    void setEndStops(double low, double high);
    void setEncoder(int32_t count);
    int32_t encoder();
    // Signed drive level of motor 1 last commanded (BackwardM1 negative).
    int drive();

    // The next `times` requests for `command` (any command when -1) misbehave; -1 times: always.
    void misbehave(Fault fault, int times = 1, int command = -1,
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    std::vector<Request> requests() const;
    std::vector<Request> requestsFor(uint8_t command) const;
    // Raw bytes as received, in order.
    Bytes received() const { return sim.received(); }
    void clearRecords();
    // Waits until `done` (called under the record lock with the requests so far) holds.
    bool waitFor(const std::function<bool(const std::vector<Request>&)>& done, std::chrono::milliseconds timeout);
    // Waits until bytes wait unread on the port of the code under test (a late reply has landed).
    bool waitForUnreadReply(std::chrono::milliseconds timeout);

private:
    struct Misbehaviour {
        Fault fault;
        int times;
        int command;
        std::chrono::milliseconds delay;
    };

    PtyReply handle(const Bytes& pending);
    // Carries out a request and returns its reply data (without CRC); under the lock.
    Bytes answer(uint8_t command, const Bytes& data);
    void advance();
    void setCount(int32_t count);
    int32_t countNow() const;
    Fault takeFault(uint8_t command, std::chrono::milliseconds& delay);

    const uint8_t address;
    mutable std::mutex mutex;
    std::condition_variable recorded;
    std::vector<Request> log;
    std::vector<Misbehaviour> faults;

    uint8_t buffer1 = 128;
    uint8_t buffer2 = 128;
    uint32_t errorWord = 0;
    std::string version = "USB Roboclaw 2x7a v4.1.34\n";
    uint8_t pinModes[3] = {0, 0, 0};
    double countsPerSecondPerDrive = 1.7371;
    double position = 0; // travel in counts from the start, held within the end stops
    double lowStop = -std::numeric_limits<double>::infinity();
    double highStop = std::numeric_limits<double>::infinity();
    int64_t encoderOffset = 0;
    int driveLevel = 0;
    bool eStopped = false;
    std::chrono::steady_clock::time_point lastStep = std::chrono::steady_clock::now();

    PtyPair pty;
    PtySimulator sim; // last: its thread stops before the state above goes
};

} // namespace qvtest
