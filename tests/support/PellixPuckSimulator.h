// A Pellix puck on a pseudo-terminal: it takes commands ending in a zero byte, answers each with
// a line that begins with the command's word and ends in a carriage return ("GRL 123.25"; "SSR n"
// gets no answer), and records every command as it
// arrived (with its carriage return, without its zero byte). Replies can be set per command, and
// a command's next replies can misbehave with the pty toolkit's faults.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/Pty.h"

namespace qvtest {

class PellixPuckSimulator {
public:
    explicit PellixPuckSimulator(const std::string& linkName = "");
    ~PellixPuckSimulator();
    PellixPuckSimulator(const PellixPuckSimulator&) = delete;
    PellixPuckSimulator& operator=(const PellixPuckSimulator&) = delete;

    std::string devicePath() const { return pty.devicePath(); }
    const std::string& linkFolder() const { return pty.linkFolder(); }
    void vanish() { pty.vanish(); }

    // The reply text (without its carriage return) to a command word ("GRXYZ", "SAP", ...).
    void setReply(const std::string& word, const std::string& text);
    // The next `times` replies to `word` misbehave (-1: all of them).
    void misbehave(const std::string& word, PtyFault fault, int times = 1);

    std::vector<std::string> commands() const;
    Bytes received() const { return sim.received(); }
    bool waitForCommands(size_t n, std::chrono::milliseconds timeout);
    // Waits until bytes wait unread on the port of the code under test (a late reply has landed).
    bool waitForUnreadReply(std::chrono::milliseconds timeout) const;
    void clear();

private:
    PtyReply handle(const Bytes& pending);

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;
    std::map<std::string, Bytes> replies;
    struct Fault {
        PtyFault fault;
        int times;
    };
    std::map<std::string, Fault> faults;

    PtyPair pty;
    PtySimulator sim; // last: its thread stops before the state above goes
};

} // namespace qvtest
