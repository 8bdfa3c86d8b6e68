/*
 * Plays a serial device on the master end of a raw pseudo-terminal, on a thread of its own. run()
 * collects input in `pending`, nextReply() cuts whole requests off it and chooses the answer, from
 * either a handler or a script, and deliver() writes that answer with its fault applied. The
 * simulator's mutex guards the script, input, records and faults, but is released while a reply is
 * written, so tests can inspect or change them meanwhile. One condition variable signals both
 * progress and the request to stop.
 */
#include "support/Pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace qvtest {

namespace {
// Bounds each poll in the simulator's loop, and so how long a stop goes unnoticed while the line
// is idle.
constexpr auto pollSlice = std::chrono::milliseconds(10);

// Without raw mode the terminal would echo input, hold it back until a newline and translate
// carriage returns, so the bytes would not arrive exactly as sent.
void makeRaw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        throw std::system_error(errno, std::generic_category(), "tcgetattr");
    cfmakeraw(&tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        throw std::system_error(errno, std::generic_category(), "tcsetattr");
}
} // namespace

PtyPair::PtyPair(const std::string& linkName)
{
    int m = -1;
    int s = -1;
    char name[256] = {};
    if (openpty(&m, &s, name, nullptr, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    master = m;
    heldSlave = s;
    slave = name;
    makeRaw(s);
    // With a non-blocking master, a full buffer gives EAGAIN, which lets writeAll() keep its
    // timeout instead of hanging in write().
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    if (!linkName.empty()) {
        char templ[] = "/tmp/qv_pty_XXXXXX";
        if (!mkdtemp(templ))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        folder = templ;
        link = folder + "/" + linkName;
        std::filesystem::create_symlink(slave, link);
    }
}

PtyPair::~PtyPair()
{
    vanish();
    if (heldSlave >= 0)
        ::close(heldSlave);
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

std::string PtyPair::devicePath() const { return link.empty() ? slave : link; }

void PtyPair::vanish()
{
    // The exchange hands the descriptor to one caller only, so the simulator's thread, a test and
    // the destructor may each call this without closing it twice.
    const int m = master.exchange(-1);
    if (m >= 0)
        ::close(m);
    removeLink();
}

void PtyPair::removeLink()
{
    if (!link.empty()) {
        // The error code keeps a link that is already gone from throwing. The stored path stays,
        // so devicePath() still names the missing port.
        std::error_code ec;
        std::filesystem::remove(link, ec);
    }
}

std::vector<std::string> listFolder(const std::string& folder)
{
    std::vector<std::string> paths;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list. The sort is needed because directory
    // order is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

int openRaw(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_NOCTTY);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    makeRaw(fd);
    return fd;
}

// A partial write moves `done` forward and the loop sends the rest. Empty input succeeds at once,
// and a descriptor of -1, as after vanish(), makes a write fail and returns false.
bool writeAll(int fd, const Bytes& bytes, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t done = 0;
    while (done < bytes.size()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // Waits for room in short slices so that the deadline is checked again.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(pollSlice.count()));
        } else {
            return false;
        }
    }
    return true;
}

// Appends to `out` and keeps what arrived even on failure: with 2 bytes already in it, n of 4 and
// 3 received, it ends with 5 bytes and the result is false.
bool readExact(int fd, Bytes& out, size_t n, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t got = 0;
    const size_t start = out.size();
    out.resize(start + n);
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            break;
        pollfd p{fd, POLLIN, 0};
        // The cast rounds down, so with 0.4 ms left poll would get 0 and give up early; the added
        // millisecond prevents that.
        const int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        const ssize_t k = ::read(fd, out.data() + start + got, n - got);
        if (k > 0)
            got += static_cast<size_t>(k);
        else if (!(k < 0 && (errno == EAGAIN || errno == EINTR)))
            break;
    }
    out.resize(start + got);
    return got == n;
}

void drain(int fd)
{
    uint8_t buf[256];
    pollfd p{fd, POLLIN, 0};
    // The zero timeout means that read is only called when input is waiting, so a blocking
    // descriptor does not hang here.
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) && ::read(fd, buf, sizeof buf) > 0) {
    }
}

PtySimulator::PtySimulator(PtyPair& pty, PtyRequestHandler handler) : pty(pty), handler(std::move(handler))
{
    // Started in the body, when all members are initialised, since run() uses them at once.
    thread = std::thread([this] { run(); });
}

PtySimulator::~PtySimulator() { stop(); }

PtyRequestHandler PtySimulator::echo()
{
    return [](const Bytes& pending) { return PtyReply{pending.size(), pending, {}}; };
}

PtyRequestHandler PtySimulator::silent()
{
    return [](const Bytes& pending) {
        PtyReply reply;
        reply.consumed = pending.size();
        // An explicit Silence also keeps injected and persistent faults out, as those replace only
        // None.
        reply.fault.kind = PtyMisbehaviour::Silence;
        return reply;
    };
}

void PtySimulator::expect(Bytes request, Bytes reply, PtyFault fault)
{
    std::lock_guard lock(mutex);
    script.push_back({std::move(request), std::move(reply), std::move(fault)});
}

// True means the last reply has been delivered, not merely that its request was matched.
bool PtySimulator::waitScriptDone(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return script.empty(); });
}

void PtySimulator::setFault(PtyFault fault)
{
    std::lock_guard lock(mutex);
    persistentFault = std::move(fault);
}

void PtySimulator::injectFault(PtyFault fault)
{
    std::lock_guard lock(mutex);
    nextFault = std::move(fault);
    // The flag, not the fault's kind, marks an injection. Injecting None while the persistent
    // fault is Silence therefore lets one reply through intact.
    nextFaultSet = true;
}

// Writes on the caller's thread without the mutex, so these bytes can fall between the pieces of a
// reply being delivered.
void PtySimulator::send(const Bytes& bytes) { writeAll(pty.masterFd(), bytes); }

Bytes PtySimulator::received() const
{
    std::lock_guard lock(mutex);
    return all;
}

bool PtySimulator::waitForReceived(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return all.size() >= n; });
}

std::vector<std::string> PtySimulator::unexpected() const
{
    std::lock_guard lock(mutex);
    return mismatches;
}

// Restarts the count that waitForReceived() uses. Input still waiting to form a request is kept.
void PtySimulator::clearReceived()
{
    std::lock_guard lock(mutex);
    all.clear();
}

void PtySimulator::stop()
{
    {
        // Setting the flag under the mutex ensures that pause() cannot miss it between its check
        // and its wait. A second call finds nothing to join.
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable())
        thread.join();
}

// Returns true when the whole delay has passed and false when stopping, so that callers skip the
// rest of the reply. Other notifications do not shorten the delay.
bool PtySimulator::pause(std::chrono::milliseconds delay)
{
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, delay, [this] { return stopping; });
}

// Takes the next whole request off `pending` (mutex held) and says how to answer it.
bool PtySimulator::nextReply(PtyReply& reply)
{
    if (pending.empty())
        return false;
    if (handler) {
        // The handler runs with the mutex held, so it must not call methods of this simulator that
        // lock it.
        reply = handler(pending);
        if (reply.consumed == 0)
            return false;
    } else {
        if (script.empty()) {
            mismatches.push_back("unscripted: " + hex(pending));
            pending.clear();
            changed.notify_all();
            return false;
        }
        const ScriptEntry& next = script.front();
        // Compares only the bytes present. If 01 02 03 is expected, 01 02 matches so far and waits
        // for more, while 01 05 is recorded as a mismatch at once. Bytes beyond a full match stay
        // for the next entry.
        const size_t n = std::min(pending.size(), next.request.size());
        if (!std::equal(pending.begin(), pending.begin() + static_cast<long>(n), next.request.begin())) {
            mismatches.push_back("expected " + hex(next.request) + ", got " + hex(pending));
            pending.clear();
            changed.notify_all();
            return false;
        }
        if (pending.size() < next.request.size())
            return false;
        reply = {next.request.size(), next.reply, next.fault};
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(std::min(reply.consumed, pending.size())));
    // A fault that came with the reply wins, then the injected one, then the persistent one. An
    // injection that is passed over stays set for a later reply.
    if (reply.fault.kind == PtyMisbehaviour::None) {
        if (nextFaultSet) {
            reply.fault = nextFault;
            nextFaultSet = false;
        } else {
            reply.fault = persistentFault;
        }
    }
    return true;
}

void PtySimulator::deliver(const PtyReply& reply)
{
    const int fd = pty.masterFd();
    const PtyFault& f = reply.fault;
    switch (f.kind) {
    case PtyMisbehaviour::None:
        writeAll(fd, reply.bytes);
        break;
    case PtyMisbehaviour::Silence:
        break;
    case PtyMisbehaviour::Garbage:
        // An empty reply still yields one garbage byte.
        writeAll(fd, f.garbage.empty() ? Bytes(std::max<size_t>(reply.bytes.size(), 1), 0xA5) : f.garbage);
        break;
    case PtyMisbehaviour::Late:
        if (pause(f.delay))
            writeAll(fd, reply.bytes);
        break;
    case PtyMisbehaviour::Held: {
        // With 5 bytes and a piece size of 2, 2 go now and 3 after the delay. A piece size of 5 or
        // more sends everything at once.
        const auto cut = reply.bytes.begin() + static_cast<long>(std::min(f.pieceSize, reply.bytes.size()));
        writeAll(fd, Bytes(reply.bytes.begin(), cut));
        if (cut != reply.bytes.end() && pause(f.delay))
            writeAll(fd, Bytes(cut, reply.bytes.end()));
        break;
    }
    case PtyMisbehaviour::Pieces: {
        // A step of 0 would never advance the loop. With a step of 2, 5 bytes go out as 2, 2 and
        // 1.
        const size_t step = std::max<size_t>(f.pieceSize, 1);
        for (size_t i = 0; i < reply.bytes.size(); i += step) {
            if (i > 0 && !pause(f.delay))
                break;
            const auto first = reply.bytes.begin() + static_cast<long>(i);
            writeAll(fd, Bytes(first, first + static_cast<long>(std::min(step, reply.bytes.size() - i))));
        }
        break;
    }
    case PtyMisbehaviour::Vanish:
        pty.vanish();
        break;
    }
}

void PtySimulator::run()
{
    uint8_t buf[512];
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
        }
        const int fd = pty.masterFd();
        // After the port has vanished the thread idles here until it is stopped.
        if (fd < 0) {
            pause(pollSlice);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(pollSlice.count())) <= 0 || !(p.revents & POLLIN))
            continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            continue;
        {
            std::lock_guard lock(mutex);
            pending.insert(pending.end(), buf, buf + n);
            all.insert(all.end(), buf, buf + n);
        }
        // One read may hold several requests, so they are answered in turn until none is complete.
        for (;;) {
            PtyReply reply;
            {
                std::lock_guard lock(mutex);
                if (!nextReply(reply))
                    break;
            }
            changed.notify_all();
            deliver(reply);
            {
                // A scripted entry counts as done once its reply is out.
                std::lock_guard lock(mutex);
                // expect() only appends, so the front is still the entry just answered.
                if (!handler && !script.empty())
                    script.pop_front();
            }
            changed.notify_all();
        }
        // Wakes waitForReceived() even when the new bytes completed no request.
        changed.notify_all();
    }
}

std::string hex(const Bytes& bytes)
{
    std::string text;
    // Room for two digits and the terminating zero.
    char cell[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, "%02x", bytes[i]);
        if (i)
            text += ' ';
        text += cell;
    }
    return text;
}

} // namespace qvtest
