// An LED light box (or panel, or flickering box) on a pseudo-terminal: it never answers, and
// records every decoded setting exactly as it arrived: a line with its "#\r\n" and zero byte, or
// a 22-byte packet framed by 0x02 and 0x03. Anything else (lines run into each other, a zero byte
// on its own, a broken packet) is recorded as malformed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/Pty.h"

namespace qvtest {

class LedLightBoxSink {
public:
    // With a link name the port is a link in a folder of its own (for the port watchdog).
    explicit LedLightBoxSink(const std::string& linkName = "");
    ~LedLightBoxSink();
    LedLightBoxSink(const LedLightBoxSink&) = delete;
    LedLightBoxSink& operator=(const LedLightBoxSink&) = delete;

    std::string devicePath() const { return pty.devicePath(); }
    const std::string& linkFolder() const { return pty.linkFolder(); }
    // The port vanishes: writes on it fail from now on and its link is gone.
    void vanish() { pty.vanish(); }

    std::vector<Bytes> frames() const;
    size_t frameCount() const;
    std::vector<std::string> malformed() const;
    // Waits until at least n frames have been decoded.
    bool waitForFrames(size_t n, std::chrono::milliseconds timeout);
    void clear();

private:
    PtyReply handle(const Bytes& pending);
    void record(Bytes frame);
    void reject(const std::string& why);

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> decoded;
    std::vector<std::string> bad;

    PtyPair pty;
    PtySimulator sim; // last: its thread stops before the records go
};

// The text of a line frame without its zero byte ("" for a packet).
std::string lineText(const Bytes& frame);

} // namespace qvtest
