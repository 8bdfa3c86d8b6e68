/*
 * Plays the sensor's end of a pseudo-terminal: sim hands the unread bytes to handle(), which takes
 * one request off the front, logs it, wakes waitFor(), picks any queued fault and builds the
 * answer. The test's side sets the record, the busy polls and the faults, which handle() reads
 * under the same mutex. A start command loads pollsLeft from busyPolls, the polls after it count
 * that down, and the read command sends the record bytes that encode() laid out beforehand.
 */
#include "support/SpectralSensorSimulator.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace qvtest {

namespace {

constexpr uint8_t prefix = 0x8C;
constexpr size_t recordSize = 2912;

// Request lengths by command code; other codes are taken as two bytes.
const std::map<uint8_t, size_t> requestLengths{{0x00, 2}, {0x01, 6}, {0x03, 2}, {0x0E, 3}, {0x13, 2}};

// Relies on the caller's zero-filled buffer for padding: "SPIC-300N" in a width of 10 leaves one
// zero byte after its nine characters.
void putText(Bytes& out, size_t offset, size_t width, const std::string& text)
{
    std::copy_n(text.begin(), std::min(width, text.size()), out.begin() + long(offset));
}

// Writes the low byte first whatever the host's byte order: 1.0f is 0x3F800000 and goes out as 00
// 00 80 3F.
void putFloat(Bytes& out, size_t offset, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i)
        out[offset + size_t(i)] = uint8_t(bits >> (8 * i));
}

} // namespace

SpectralRecordValues SpectralRecordValues::distinct()
{
    SpectralRecordValues r;
    r.iType = "SPIC-300N";
    r.iVer = 0x0203;
    r.Mark = "bench unit 0007";
    r.fLx = 1234.567f;
    r.fEfc = 114.6921f;
    r.cct = 5123.75f;
    r.duv = 0.00312f;
    r.x = 0.3452f;
    r.y = 0.3517f;
    r.u = 0.2101f;
    r.v = 0.3211f;
    r.u2 = 0.2139f;
    r.v2 = 0.4817f;
    r.unkept = 777.125f;
    r.Ra = 95.3125f;
    for (int i = 0; i < 15; ++i)
        r.Ri[i] = 80.5f + 1.0625f * float(i);
    r.fSP = 1.9375f;
    r.DominantWave = 572.25f;
    r.Purity = 3.4375f;
    r.HlafWidth = 112.625f;
    r.PeakWave = 451.5f;
    r.CentreWave = 560.75f;
    r.CentroidWave = 548.125f;
    r.fRraito = 33.1f;
    r.fGraito = 41.2f;
    r.fBraito = 25.7f;
    r.IntegTime0 = 100.5f;
    r.VPeak = 48000.25f;
    r.VDark = 1203.5f;
    r.VDarkDAC = 2047.75f;
    r.TestDate = "2026-12-18";
    r.TestTime = "02:13:04";
    // A step of 1/128 is exact in a float, so the spectrum climbs from 0.25 to 5.484375 with no
    // rounding.
    for (int i = 0; i < 671; ++i)
        r.Spect1nmData[i] = 0.25f + 0.0078125f * float(i);
    r.StartTestWave = 400.0f;
    r.EndTestWave = 780.0f;
    return r;
}

// `at` walks the floats in array order, so the order inside head and tail is the record's layout:
// 12 floats from 36 to 84, the 15 of Ri to 144, 14 more to 200. The two texts end at 220, the 671
// samples at 2904 and the last two floats at 2912, which is recordSize.
Bytes SpectralRecordValues::encode() const
{
    Bytes out(recordSize, 0);
    putText(out, 0, 10, iType);
    out[10] = uint8_t(iVer);
    out[11] = uint8_t(iVer >> 8);
    putText(out, 12, 24, Mark);
    const float head[] = {fLx, fEfc, cct, duv, x, y, u, v, u2, v2, unkept, Ra};
    size_t at = 36;
    for (float f : head) {
        putFloat(out, at, f);
        at += 4;
    }
    for (float f : Ri) {
        putFloat(out, at, f);
        at += 4;
    }
    const float tail[] = {fSP,     DominantWave, Purity,  HlafWidth,  PeakWave, CentreWave, CentroidWave,
                          fRraito, fGraito,      fBraito, IntegTime0, VPeak,    VDark,      VDarkDAC};
    for (float f : tail) {
        putFloat(out, at, f);
        at += 4;
    }
    putText(out, 200, 11, TestDate);
    putText(out, 211, 9, TestTime);
    for (size_t i = 0; i < 671; ++i)
        putFloat(out, 220 + 4 * i, Spect1nmData[i]);
    putFloat(out, 2904, StartTestWave);
    putFloat(out, 2908, EndTestWave);
    return out;
}

// The record is encoded before sim exists, since handle() may be called from sim's thread as soon
// as that is built.
SpectralSensorSimulator::SpectralSensorSimulator()
    : record(SpectralRecordValues::distinct().encode()), sim(pty, [this](const Bytes& pending) { return handle(pending); })
{
}

SpectralSensorSimulator::~SpectralSensorSimulator() { sim.stop(); }

void SpectralSensorSimulator::setRecord(const SpectralRecordValues& values) { setRecordBytes(values.encode()); }

void SpectralSensorSimulator::setRecordBytes(Bytes bytes)
{
    std::lock_guard lock(mutex);
    record = std::move(bytes);
}

// Takes effect at the next start command; a countdown already running keeps its value.
void SpectralSensorSimulator::setBusyPolls(int polls)
{
    std::lock_guard lock(mutex);
    busyPolls = polls;
}

void SpectralSensorSimulator::misbehave(Fault fault, int command, int times)
{
    std::lock_guard lock(mutex);
    faults.add(fault, times, command);
}

std::vector<Bytes> SpectralSensorSimulator::requests() const
{
    std::lock_guard lock(mutex);
    return log;
}

void SpectralSensorSimulator::clearRecords()
{
    {
        std::lock_guard lock(mutex);
        log.clear();
    }
    sim.clearReceived();
}

std::vector<Bytes> SpectralSensorSimulator::requestsFor(uint8_t command) const
{
    std::vector<Bytes> found;
    for (const Bytes& r : requests())
        if (r.size() >= 2 && r[1] == command)
            found.push_back(r);
    return found;
}

// `done` runs with the mutex held, so it must judge the log it is given; calling requests() from
// it would lock the same mutex twice.
bool SpectralSensorSimulator::waitFor(const std::function<bool(const std::vector<Bytes>&)>& done,
                                      std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return recorded.wait_for(lock, timeout, [&] { return done(log); });
}

PtyReply SpectralSensorSimulator::handle(const Bytes& pending)
{
    PtyReply reply;
    if (pending.empty())
        return reply;
    if (pending[0] != prefix) {
        reply.consumed = 1; // noise before a request
        return reply;
    }
    if (pending.size() < 2)
        return reply;
    const uint8_t code = pending[1];
    const auto known = requestLengths.find(code);
    const size_t length = known == requestLengths.end() ? 2 : known->second;
    if (pending.size() < length)
        return reply;
    reply.consumed = length;

    std::lock_guard lock(mutex);
    log.emplace_back(pending.begin(), pending.begin() + long(length));
    recorded.notify_all();
    // Taken only once the request is whole, so a partial one does not use up a fault's count.
    const Fault fault = faults.take(code, Fault::None);

    Bytes& out = reply.bytes;
    if (code == cmdIdentify) {
        out = {0x11, 0x22};
        for (int i = 0; i < 14; ++i)
            out.push_back(uint8_t(0x30 + i));
    } else {
        // The first byte means nothing to the driver, so it is never the code.
        const bool wrong = fault == Fault::WrongAck || fault == Fault::WrongAckThenLate;
        // Flipping every bit cannot give the code back: 0x03 becomes 0xFC.
        out = {0xE7, wrong ? uint8_t(code ^ 0xFF) : code};
    }
    if (code == cmdStartSample) {
        pollsLeft = busyPolls;
    } else if (code == cmdPoll) {
        // Alternates the two "in progress" forms: byte 0 at 1, or byte 1 not at 1.
        Bytes status{0, 1, 0, 0, 0, 0, 0};
        // With two busy polls the count goes 2, 1, 0: all zeros, then bytes 0 and 1 both at 1,
        // then the ready status.
        if (fault == Fault::NeverReady || pollsLeft > 0) {
            status = pollsLeft % 2 ? Bytes{1, 1, 0, 0, 0, 0, 0} : Bytes{0, 0, 0, 0, 0, 0, 0};
            if (pollsLeft > 0)
                --pollsLeft;
        }
        out.insert(out.end(), status.begin(), status.end());
    } else if (code == cmdReadMeasurement) {
        out.push_back(0xAB);
        out.push_back(0xCD);
        out.insert(out.end(), record.begin(), record.end());
    }

    switch (fault) {
    case Fault::Silence: reply.fault.kind = PtyMisbehaviour::Silence; break;
    case Fault::Garbage: reply.fault.kind = PtyMisbehaviour::Garbage; break;
    case Fault::Vanish: reply.fault.kind = PtyMisbehaviour::Vanish; break;
    case Fault::Late:
        reply.fault.kind = PtyMisbehaviour::Late;
        reply.fault.delay = std::chrono::milliseconds(1300);
        break;
    case Fault::WrongAckThenLate:
        reply.fault.kind = PtyMisbehaviour::Held;
        // Two bytes are the whole acknowledgement, so only what follows it is held back.
        reply.fault.pieceSize = 2;
        reply.fault.delay = std::chrono::milliseconds(1300);
        break;
    // A 9-byte poll reply loses three bytes and keeps 6; a 2-byte acknowledgement keeps 1.
    case Fault::ShortReply: out.resize(out.size() > 4 ? out.size() - 3 : 1); break;
    default: break;
    }
    return reply;
}

} // namespace qvtest
