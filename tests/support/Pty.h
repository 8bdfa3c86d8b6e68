// Pseudo-terminal toolkit for serial tests: a raw pty pair whose slave the code under test opens,
// and a simulator thread on the master that answers requests with exact bytes, records what it
// received and misbehaves on request. Every wait is bounded; the simulator stops with its object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// A raw pty pair. One slave descriptor stays open for the pair's lifetime, so the master never
// sees a hang-up while the code under test closes and reopens the port.
class PtyPair {
public:
    // With a link name, the device path is a symlink of that name in a fresh temporary folder
    // (for the port watchdog, whose lister lists that folder).
    explicit PtyPair(const std::string& linkName = "");
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // The path the code under test opens: the link when there is one, else the slave name.
    std::string devicePath() const;
    const std::string& slaveName() const { return slave; }
    const std::string& linkFolder() const { return folder; }
    int masterFd() const { return master.load(); }
    int slaveFd() const { return heldSlave; }

    // The port vanishes: the master closes (reads on the slave fail) and the link is removed.
    void vanish();
    void removeLink();

private:
    std::atomic<int> master{-1};
    int heldSlave = -1;
    std::string slave;
    std::string folder;
    std::string link;
};

// The paths in `folder`, sorted: a serial-port lister over a folder of pty links.
std::vector<std::string> listFolder(const std::string& folder);

// Bounded raw I/O on a pty descriptor (master or slave). Writes all bytes unless the reader
// leaves them unread past `timeout`.
// Opens `path` (a pty end a simulator serves) as a raw terminal, for bare exchanges to compare
// with; raises when it cannot. `flags` as for open(2); O_NOCTTY is added.
int openRaw(const std::string& path, int flags);
bool writeAll(int fd, const Bytes& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Reads exactly n bytes within `timeout` (for the whole read); false on timeout or error.
bool readExact(int fd, Bytes& out, size_t n, std::chrono::milliseconds timeout);
// Discards whatever is waiting on `fd`.
void drain(int fd);

enum class PtyMisbehaviour {
    None,
    Silence, // no reply
    Garbage, // the reply's length in 0xA5 bytes (or `garbage` when given)
    Pieces,  // the reply in pieces of `pieceSize`, `delay` apart
    Late,    // the whole reply after `delay`
    Held,    // the first `pieceSize` bytes at once, the rest after `delay`
    Vanish,  // the port vanishes instead of replying
};

struct PtyFault {
    PtyMisbehaviour kind = PtyMisbehaviour::None;
    std::chrono::milliseconds delay{0};
    size_t pieceSize = 1;
    Bytes garbage;
};

// What a request handler makes of the pending input.
struct PtyReply {
    size_t consumed = 0; // leading bytes that formed a whole request; 0: wait for more input
    Bytes bytes;         // the reply
    PtyFault fault;      // misbehaviour for this reply only
};
using PtyRequestHandler = std::function<PtyReply(const Bytes& pending)>;

class PtySimulator {
public:
    // Answers through `handler`, or, without one, through the script of `expect` entries.
    explicit PtySimulator(PtyPair& pty, PtyRequestHandler handler = nullptr);
    ~PtySimulator();
    PtySimulator(const PtySimulator&) = delete;
    PtySimulator& operator=(const PtySimulator&) = delete;

    // Handlers for common peers.
    static PtyRequestHandler echo();   // every byte straight back (a loop-back plug)
    static PtyRequestHandler silent(); // swallows everything

    // Script: the next request must be exactly `request`; it is answered with `reply`.
    // Input that does not match is recorded in unexpected() and dropped.
    void expect(Bytes request, Bytes reply, PtyFault fault = {});
    // Waits until every scripted entry has been answered.
    bool waitScriptDone(std::chrono::milliseconds timeout);

    // Applied to every reply from now on (None clears it), or to the next reply only.
    void setFault(PtyFault fault);
    void injectFault(PtyFault fault);

    // Unsolicited bytes to the port.
    void send(const Bytes& bytes);

    Bytes received() const;
    // Waits until at least n bytes have been received in total.
    bool waitForReceived(size_t n, std::chrono::milliseconds timeout);
    std::vector<std::string> unexpected() const;
    void clearReceived();

    // Stops the thread (also done by the destructor).
    void stop();

private:
    struct ScriptEntry {
        Bytes request;
        Bytes reply;
        PtyFault fault;
    };
    void run();
    bool nextReply(PtyReply& reply);
    void deliver(const PtyReply& reply);
    bool pause(std::chrono::milliseconds delay);

    PtyPair& pty;
    PtyRequestHandler handler;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<ScriptEntry> script;
    Bytes pending;
    Bytes all;
    std::vector<std::string> mismatches;
    PtyFault persistentFault;
    PtyFault nextFault;
    bool nextFaultSet = false;
    bool stopping = false;
    std::thread thread;
};

// Hex text of bytes ("01 a5 ff"), for assertion messages.
std::string hex(const Bytes& bytes);

} // namespace qvtest
