/*
 * Plays the device's side of a UDP protocol on the loopback interface. One thread polls the main
 * socket and a wake pipe, and handle() records each datagram, stores the value of a set datagram,
 * or answers a confirmation request from the stored values. A queued fault changes that answer or
 * puts it in pending_, from where the same thread sends it when it is due. The mutex guards what
 * the tests and the thread share, and it is released while a datagram is sent.
 */
#include "support/Ulc2Peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace qvtest {

namespace {

// Port 0 lets the kernel choose a free port, and getsockname reads back which one it was. The
// caller owns the returned descriptor.
int boundLoopbackSocket(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("Ulc2Peer: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("Ulc2Peer: cannot bind to 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace

// An empty result also steers handle(): a code missing from this table is taken as a set code, and
// its value is stored.
std::optional<uint8_t> Ulc2Peer::setCodeFor(uint8_t confirmCode)
{
    // The device's own table, kept apart from the controller's on purpose.
    static const std::pair<uint8_t, uint8_t> table[] = {
        {0xE1, 0xDF}, {0xDE, 0xDC}, {0xBA, 0xBB}, {0xD6, 0xD7}, {0xCA, 0xCB}, {0xC2, 0xC3}, {0xDA, 0xDB},
        {0xB6, 0xB7}, {0xBE, 0xBF}, {0xC6, 0xC7}, {0xD2, 0xD3}, {0xCE, 0xCF}, {0xD8, 0xD9},
    };
    for (const auto& [confirm, set] : table)
        if (confirm == confirmCode)
            return set;
    return std::nullopt;
}

Ulc2Peer::Ulc2Peer()
{
    fd_ = boundLoopbackSocket(port_);
    int otherPort = 0;
    otherFd_ = boundLoopbackSocket(otherPort);
    if (::pipe2(wakeFd_, O_CLOEXEC) != 0)
        throw std::runtime_error("Ulc2Peer: no pipe");
    // Started last, because run() uses both sockets and the pipe at once.
    thread_ = std::thread([this] { run(); });
}

// The flag is set before the wake byte is written, so the woken thread sees it; without the byte a
// poll with no timeout would not return. The descriptors are closed after the join, when run() no
// longer uses them.
Ulc2Peer::~Ulc2Peer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const char wake = 0;
    (void)!::write(wakeFd_[1], &wake, 1);
    thread_.join();
    for (int fd : {fd_, otherFd_, wakeFd_[0], wakeFd_[1]})
        ::close(fd);
}

// Adds to the faults still queued. Set datagrams, malformed ones and requests during silence do
// not use any up.
void Ulc2Peer::misbehave(std::vector<Fault> faults)
{
    std::lock_guard lock(mutex_);
    faults_.insert(faults_.end(), faults.begin(), faults.end());
}

// Answers already waiting keep the time they were given.
void Ulc2Peer::setLateDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    lateDelay_ = delay;
}

// While silent, datagrams are still recorded, but set values are not stored and queued faults stay
// queued.
void Ulc2Peer::setSilent(bool silent)
{
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

std::vector<Ulc2Peer::Datagram> Ulc2Peer::received()
{
    std::lock_guard lock(mutex_);
    return received_;
}

void Ulc2Peer::clearReceived()
{
    std::lock_guard lock(mutex_);
    received_.clear();
}

// Channels count from 1 here, as handle() stores them, while the datagram counts from 0.
std::optional<uint32_t> Ulc2Peer::value(int channel, uint8_t setCode)
{
    std::lock_guard lock(mutex_);
    auto found = values_.find({channel, setCode});
    if (found == values_.end())
        return std::nullopt;
    return found->second;
}

// Counts what has arrived since the last clearReceived().
bool Ulc2Peer::waitReceived(size_t count, std::chrono::milliseconds deadline)
{
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, deadline, [&] { return received_.size() >= count; });
}

void Ulc2Peer::sendNow(int fd, const Datagram& bytes, const sockaddr_in& to)
{
    (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void Ulc2Peer::run()
{
    using Clock = std::chrono::steady_clock;
    for (;;) {
        // With nothing pending, -1 makes poll wait without limit.
        int timeout_ms = -1;
        std::vector<Pending> due;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            const auto now = Clock::now();
            // Answers not yet due move to the front, so the due ones form one block at the end
            // that can be copied and erased.
            auto split = std::partition(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.due > now; });
            due.assign(split, pending_.end());
            pending_.erase(split, pending_.end());
            for (const Pending& p : pending_) {
                // Rounded up: 0.4 ms left gives 1 ms, where rounding down would give 0 and spin
                // until the answer is due.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.due - now).count();
                timeout_ms = timeout_ms < 0 ? int(left) : std::min(timeout_ms, int(left));
            }
        }
        for (const Pending& p : due)
            sendNow(fd_, p.bytes, p.to);
        // Sending took time, so the pending list and the stop flag are looked at afresh before
        // waiting.
        if (!due.empty())
            continue;

        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        // Everything queued is taken before polling again (a set datagram comes with its request).
        for (;;) {
            uint8_t buffer[256];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &size);
            // MSG_DONTWAIT makes an empty queue return -1, which ends the inner loop instead of
            // blocking.
            if (n < 0)
                break;
            handle(Datagram(buffer, buffer + n), from);
        }
    }
}

void Ulc2Peer::handle(const Datagram& bytes, const sockaddr_in& from)
{
    std::unique_lock lock(mutex_);
    received_.push_back(bytes);
    arrived_.notify_all();
    // Anything but eight bytes starting 00 08 is recorded and goes no further.
    if (bytes.size() != 8 || bytes[0] != 0x00 || bytes[1] != 0x08 || silent_)
        return;
    const int channel = bytes[2] + 1;
    const uint8_t code = bytes[3];
    // Three bytes, high byte first: 01 02 03 gives 66051.
    const uint32_t value = (uint32_t(bytes[5]) << 16) | (uint32_t(bytes[6]) << 8) | bytes[7];
    const std::optional<uint8_t> asked = setCodeFor(code);
    if (!asked) {
        values_[{channel, code}] = value;
        return;
    }

    auto held = values_.find({channel, *asked});
    // A setting that was never set is echoed as 0.
    uint32_t echo = held == values_.end() ? 0 : held->second;
    const bool faulty = !faults_.empty();
    // Drop merely fills the variable when no fault is queued; faulty decides whether it counts.
    const Fault fault = faulty ? faults_.front() : Fault::Drop;
    if (faulty)
        faults_.pop_front();
    // Stays within 24 bits: 0xFFFFFF wraps to 0.
    if (faulty && fault == Fault::WrongEcho)
        echo = (echo + 1) & 0xFFFFFF;
    Datagram answer{0x00, 0x08, bytes[2], code, 0x00, uint8_t(echo >> 16), uint8_t(echo >> 8), uint8_t(echo)};
    // Worked out while the lock is held, since setLateDelay() may change the delay.
    const auto later = std::chrono::steady_clock::now() + lateDelay_;
    lock.unlock();

    if (!faulty || fault == Fault::WrongEcho) {
        sendNow(fd_, answer, from);
    } else if (fault == Fault::Short) {
        answer.pop_back();
        sendNow(fd_, answer, from);
    } else if (fault == Fault::WrongHeader) {
        answer[1] = 0x09;
        sendNow(fd_, answer, from);
    } else if (fault == Fault::OtherSender) {
        sendNow(otherFd_, answer, from);
    } else if (fault != Fault::Drop) { // Late or LateDuplicate
        if (fault == Fault::LateDuplicate)
            sendNow(fd_, answer, from);
        std::lock_guard relock(mutex_);
        // No wake is needed: this runs on the polling thread, which works out its timeout again on
        // the next pass.
        pending_.push_back({later, answer, from});
    }
}

} // namespace qvtest
