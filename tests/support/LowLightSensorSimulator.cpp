/*
 * Answers 7-byte sensor requests that begin with HPB on a pseudo-terminal. handle skips noise,
 * waits for a whole request, logs it, and builds the reply from the stored payloads, bent by
 * whatever fault the schedule yields. The payloads, schedule and log share one mutex, so tests can
 * change or read them between replies.
 */
#include "support/LowLightSensorSimulator.h"

#include <algorithm>
#include <cstring>

namespace qvtest {

namespace {
constexpr size_t requestSize = 7;
}

LowLightSensorSimulator::LowLightSensorSimulator()
    : model(text11("LX-1330B")), serialNumber(text11("SN00042917")),
      sim(pty, [this](const Bytes& pending) { return handle(pending); })
{
    setLux(12.5f);
}

LowLightSensorSimulator::~LowLightSensorSimulator() { sim.stop(); }

Bytes LowLightSensorSimulator::text11(const std::string& text)
{
    // Always 11 bytes: "LX-1330B" gets three zeros behind it, while a longer text is cut and has
    // no closing zero.
    Bytes out(11, 0);
    std::copy_n(text.begin(), std::min<size_t>(11, text.size()), out.begin());
    return out;
}

void LowLightSensorSimulator::setModel(const std::string& text)
{
    std::lock_guard lock(mutex);
    model = text11(text);
}

void LowLightSensorSimulator::setSerialNumber(const std::string& text)
{
    std::lock_guard lock(mutex);
    serialNumber = text11(text);
}

void LowLightSensorSimulator::setLux(float lux)
{
    uint32_t bits;
    // Copies the float's bits, which then go out lowest byte first: 12.5 is 0x41480000 and is sent
    // as 00 00 48 41, followed by 0x5E.
    std::memcpy(&bits, &lux, 4);
    setLuxPayload({uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24), 0x5E});
}

void LowLightSensorSimulator::setLuxPayload(Bytes five)
{
    std::lock_guard lock(mutex);
    luxPayload = std::move(five);
}

void LowLightSensorSimulator::misbehave(Fault fault, int command, int times)
{
    std::lock_guard lock(mutex);
    // The schedule takes times before command, the reverse of this method's own order.
    faults.add(fault, times, command);
}

std::vector<Bytes> LowLightSensorSimulator::requests() const
{
    std::lock_guard lock(mutex);
    return log;
}

void LowLightSensorSimulator::clearRecords()
{
    {
        std::lock_guard lock(mutex);
        log.clear();
    }
    sim.clearReceived();
}

bool LowLightSensorSimulator::waitFor(const std::function<bool(const std::vector<Bytes>&)>& done,
                                      std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    // The condition runs with the mutex held, so it must use the log it is given; calling
    // requests() would lock the same mutex again.
    return recorded.wait_for(lock, timeout, [&] { return done(log); });
}

PtyReply LowLightSensorSimulator::handle(const Bytes& pending)
{
    PtyReply reply;
    if (pending.empty())
        return reply;
    const Bytes header{'H', 'P', 'B'};
    // Compares only the bytes present, so a lone "HP" is kept as a possible start, while "xHPB"
    // loses just its x.
    if (!std::equal(header.begin(), header.begin() + long(std::min<size_t>(3, pending.size())), pending.begin())) {
        reply.consumed = 1; // noise before a request
        return reply;
    }
    if (pending.size() < requestSize)
        return reply;
    reply.consumed = requestSize;
    const uint8_t code = pending[3];

    std::lock_guard lock(mutex);
    log.emplace_back(pending.begin(), pending.begin() + long(requestSize));
    // The lock is held until handle returns, so a woken waiter proceeds only once the reply is
    // built, though perhaps not yet written.
    recorded.notify_all();
    // Taken once per whole request, so noise does not use up a fault.
    const Fault fault = faults.take(code, Fault::None);

    // A model request gets the serial number and any other code gets the model.
    const uint8_t answered = fault == Fault::OtherReply ? (code == cmdModel ? cmdSerialNumber : cmdModel) : code;
    Bytes payload;
    if (answered == cmdModel)
        payload = model;
    else if (answered == cmdSerialNumber)
        payload = serialNumber;
    else if (answered == cmdIlluminance)
        payload = luxPayload;
    Bytes& out = reply.bytes;
    // An unknown code is answered with an empty payload. The length is fixed before the size
    // faults apply, so a model reply announces 11 bytes while 8 or 14 follow.
    out = {'H', 'P', 'B', answered, 0x00, uint8_t(payload.size())};
    if (fault == Fault::BadHeader)
        out[0] = 'Q';
    if (fault == Fault::ShortReply)
        payload.resize(payload.size() > 3 ? payload.size() - 3 : 0);
    if (fault == Fault::LongReply)
        payload.insert(payload.end(), {0xEE, 0xEE, 0xEE});
    out.insert(out.end(), payload.begin(), payload.end());

    // These faults are passed on in the reply for the pty side to act on; the bytes are filled in
    // regardless.
    switch (fault) {
    case Fault::Silence: reply.fault.kind = PtyMisbehaviour::Silence; break;
    case Fault::Garbage: reply.fault.kind = PtyMisbehaviour::Garbage; break;
    case Fault::Vanish: reply.fault.kind = PtyMisbehaviour::Vanish; break;
    default: break;
    }
    return reply;
}

} // namespace qvtest
