/*
 * Splits the bytes a driver writes into light-box frames. handle sees the input still pending and
 * returns how much of it is used up; zero means a frame is incomplete and needs more bytes. Whole
 * frames go to record, which wakes waitForFrames, and everything else goes to reject. One mutex
 * guards both lists, since the simulator fills them while a test reads them.
 */
#include "support/LedLightBoxSink.h"

#include <algorithm>

namespace qvtest {

namespace {
constexpr uint8_t stx = 0x02, etx = 0x03;
constexpr size_t packetSize = 22;
// Longer than any line the driver writes: a line with no end is reported, not awaited.
constexpr size_t longestLine = 128;
const std::string lineEnd = "#\r\n";
} // namespace

LedLightBoxSink::LedLightBoxSink(const std::string& linkName)
    : pty(linkName), sim(pty, [this](const Bytes& pending) { return handle(pending); })
{
}

LedLightBoxSink::~LedLightBoxSink() { sim.stop(); }

PtyReply LedLightBoxSink::handle(const Bytes& pending)
{
    PtyReply reply;
    // Reading the front requires at least one pending byte.
    if (pending.front() == stx) {
        if (pending.size() < packetSize)
            return reply;
        // All 22 bytes go even if the packet is broken, so no search for a new start is made
        // inside it.
        reply.consumed = packetSize;
        Bytes packet(pending.begin(), pending.begin() + packetSize);
        if (packet.back() == etx)
            record(std::move(packet));
        else
            reject("packet without its closing 0x03: " + hex(packet));
        return reply;
    }
    if (pending.front() != '$') {
        // Dropped one at a time, so three stray bytes leave three entries.
        reply.consumed = 1;
        reject("stray byte " + hex(Bytes{pending.front()}));
        return reply;
    }
    // Only the head of the input can hold the next line.
    const std::string text(pending.begin(), pending.begin() + static_cast<long>(std::min(pending.size(), longestLine + 8)));
    const size_t end = text.find(lineEnd);
    if (end == std::string::npos) {
        // Up to 128 bytes may wait for an end; beyond that the whole examined head, at most 136
        // bytes, is discarded.
        if (text.size() > longestLine) {
            reply.consumed = text.size();
            reject("line without an end: " + text);
        }
        return reply;
    }
    const size_t zero = end + lineEnd.size();
    // For "$A#\r\n" the end is found at 2, so index 5 must have arrived before the line can be
    // judged.
    if (zero >= text.size())
        return reply; // its zero byte is still to come
    const std::string line = text.substr(0, zero);
    if (line.find('$', 1) != std::string::npos || pending[zero] != 0) {
        // The byte after the line stays pending: a '$' there can start the next line, while a zero
        // byte is then reported as stray.
        reply.consumed = zero;
        reject("line not followed by its zero byte or run into another: " + line);
        return reply;
    }
    reply.consumed = zero + 1;
    record(Bytes(pending.begin(), pending.begin() + static_cast<long>(zero + 1)));
    return reply;
}

void LedLightBoxSink::record(Bytes frame)
{
    {
        std::lock_guard lock(mutex);
        decoded.push_back(std::move(frame));
    }
    changed.notify_all();
}

void LedLightBoxSink::reject(const std::string& why)
{
    // Does not notify, because waitForFrames counts decoded frames only.
    std::lock_guard lock(mutex);
    bad.push_back(why);
}

std::vector<Bytes> LedLightBoxSink::frames() const
{
    std::lock_guard lock(mutex);
    return decoded;
}

size_t LedLightBoxSink::frameCount() const
{
    std::lock_guard lock(mutex);
    return decoded.size();
}

std::vector<std::string> LedLightBoxSink::malformed() const
{
    std::lock_guard lock(mutex);
    return bad;
}

bool LedLightBoxSink::waitForFrames(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    // Returns at once if n frames are already there; the count runs from the last clear, not from
    // this call.
    return changed.wait_for(lock, timeout, [&] { return decoded.size() >= n; });
}

void LedLightBoxSink::clear()
{
    {
        std::lock_guard lock(mutex);
        decoded.clear();
        bad.clear();
    }
    sim.clearReceived();
}

std::string lineText(const Bytes& frame)
{
    if (frame.empty() || frame.front() != '$')
        return "";
    // Cuts only the zero byte, so the text still ends in "#\r\n".
    return std::string(frame.begin(), frame.end() - 1);
}

} // namespace qvtest
