// A ULC2 stand-in on 127.0.0.1 at an ephemeral UDP port. It keeps the value of every set datagram
// per channel and setting, answers each confirmation request with the value it holds, and records
// every datagram it receives. Faults queued with misbehave() apply to the next confirmation
// requests, one each, in order; requests after them are answered normally.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

class Ulc2Peer {
public:
    enum class Fault {
        Drop,          // no answer
        Late,          // the answer comes lateDelay after the request
        WrongEcho,     // the answer echoes the held value plus one
        Short,         // the answer lacks its last byte
        LateDuplicate, // the answer at once, and the same answer again lateDelay later
        OtherSender,   // the answer comes from another socket of the peer, never from its own
        WrongHeader,   // the answer with 0x09 for its second byte (not the datagram's fixed 0x08)
    };
    using Datagram = std::vector<uint8_t>;

    Ulc2Peer();
    ~Ulc2Peer();
    Ulc2Peer(const Ulc2Peer&) = delete;
    Ulc2Peer& operator=(const Ulc2Peer&) = delete;

    int port() const { return port_; }

    void misbehave(std::vector<Fault> faults);
    void setLateDelay(std::chrono::milliseconds delay);
    // Answers nothing at all from now on (a device that has gone quiet); false undoes it.
    void setSilent(bool silent);

    // Every datagram received so far, in order; clearReceived forgets them (not the held values).
    std::vector<Datagram> received();
    void clearReceived();
    // The value held for `channel` (1 or 2) and a set code, if one was set.
    std::optional<uint32_t> value(int channel, uint8_t setCode);
    // Waits until at least `count` datagrams have arrived; false after `deadline`.
    bool waitReceived(size_t count, std::chrono::milliseconds deadline);

    // The set code a confirmation code asks about, or none for a code the device does not know.
    static std::optional<uint8_t> setCodeFor(uint8_t confirmCode);

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        Datagram bytes;
        sockaddr_in to;
    };
    void run();
    void handle(const Datagram& bytes, const sockaddr_in& from);
    void sendNow(int fd, const Datagram& bytes, const sockaddr_in& to);

    int fd_ = -1;
    int otherFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Datagram> received_;
    std::map<std::pair<int, uint8_t>, uint32_t> values_;
    std::deque<Fault> faults_;
    std::vector<Pending> pending_;
    std::chrono::milliseconds lateDelay_{1300};
    bool silent_ = false;
    bool stopping_ = false;
};

} // namespace qvtest
