// A spectral sensor on a pseudo-terminal: it answers the 0x8C commands with their acknowledgements,
// reports a sample ready after a set number of polls, sends the measurement record built from
// known field values, and records every request. On request it misbehaves per command: silence,
// garbage, a wrong acknowledgement, a short reply, a sample that never becomes ready, or a port
// that vanishes.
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

// The field values of one measurement record, written at the sensor's offsets by encode() (a
// layout of its own, independent of the library's parser).
struct SpectralRecordValues {
    std::string iType;
    uint16_t iVer = 0;
    std::string Mark;
    float fLx = 0, fEfc = 0, cct = 0, duv = 0, x = 0, y = 0, u = 0, v = 0, u2 = 0, v2 = 0;
    float unkept = 0; // the eleventh float, which the library skips
    float Ra = 0;
    float Ri[15] = {};
    float fSP = 0, DominantWave = 0, Purity = 0, HlafWidth = 0, PeakWave = 0, CentreWave = 0, CentroidWave = 0;
    float fRraito = 0, fGraito = 0, fBraito = 0, IntegTime0 = 0, VPeak = 0, VDark = 0, VDarkDAC = 0;
    std::string TestDate;
    std::string TestTime;
    float Spect1nmData[671] = {};
    float StartTestWave = 0;
    float EndTestWave = 0;

    // A plausible measurement in which every value differs from every other, so a field read from
    // another's place or in the wrong byte order shows.
    static SpectralRecordValues distinct();
    // The 2912 bytes. A text longer than its width is cut to the width, without a zero byte.
    Bytes encode() const;
};

class SpectralSensorSimulator {
public:
    enum class Fault {
        None,
        Silence,          // no reply
        Garbage,          // the reply's length in 0xA5 bytes
        WrongAck,         // the acknowledgement's second byte is not the command code
        ShortReply,       // the reply without its last bytes
        NeverReady,       // polls report a sample in progress (poll only)
        Vanish,           // the port vanishes instead of replying
        Late,             // the whole reply 1.3 s late
        WrongAckThenLate, // a wrong acknowledgement at once, the rest of the reply 1.3 s later
    };
    static constexpr uint8_t cmdIdentify = 0x00, cmdSetIntegralTime = 0x01, cmdPoll = 0x03, cmdStartSample = 0x0E,
                             cmdReadMeasurement = 0x13;

    SpectralSensorSimulator();
    ~SpectralSensorSimulator();
    SpectralSensorSimulator(const SpectralSensorSimulator&) = delete;
    SpectralSensorSimulator& operator=(const SpectralSensorSimulator&) = delete;

    // A link named "tty.spectral" in a folder of its own (for the port watchdog's lister).
    std::string devicePath() const { return pty.devicePath(); }
    const std::string& linkFolder() const { return pty.linkFolder(); }
    // The port vanishes. The simulator stops first, so nothing writes on the closing descriptor.
    void vanish()
    {
        sim.stop();
        pty.vanish();
    }
    // Unsolicited bytes, as a sensor that talks on its own.
    void send(const Bytes& bytes) { sim.send(bytes); }

    void setRecord(const SpectralRecordValues& values);
    void setRecordBytes(Bytes record);
    // Polls answered "in progress" after each start, before the sample is ready.
    void setBusyPolls(int polls);
    // The next `times` requests for `command` (any when -1) misbehave; -1 times: always.
    void misbehave(Fault fault, int command, int times = -1);

    // Whole requests as received, in order (bytes before a 0x8C prefix are counted in received()).
    std::vector<Bytes> requests() const;
    std::vector<Bytes> requestsFor(uint8_t command) const;
    Bytes received() const { return sim.received(); }
    // Forgets the requests and the bytes received (a long session would keep every one).
    void clearRecords();
    bool waitFor(const std::function<bool(const std::vector<Bytes>&)>& done, std::chrono::milliseconds timeout);

private:
    PtyReply handle(const Bytes& pending);

    mutable std::mutex mutex;
    std::condition_variable recorded;
    std::vector<Bytes> log;
    FaultSchedule<Fault> faults;
    Bytes record;
    int busyPolls = 2;
    int pollsLeft = 0;

    PtyPair pty{"tty.spectral"};
    PtySimulator sim; // last: its thread stops before the state above goes
};

} // namespace qvtest
