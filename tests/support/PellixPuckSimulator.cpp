/*
 * Answers a text command protocol on a pseudo-terminal, from a table of replies that tests can
 * change while it runs. The PtySimulator thread passes its unanswered input to handle(), which
 * cuts off one command, logs it and picks the reply and any fault; the simulator then writes the
 * result. The log, replies and faults share this class's own mutex, which is separate from the
 * simulator's.
 */
#include "support/PellixPuckSimulator.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <thread>

namespace qvtest {

namespace {
Bytes line(const std::string& text)
{
    Bytes bytes(text.begin(), text.end());
    bytes.push_back('\r');
    return bytes;
}
} // namespace

// The replies are in place before the simulator's thread starts.
PellixPuckSimulator::PellixPuckSimulator(const std::string& linkName)
    : replies{
          {"GSN", line("GSN PX0042")},    {"GFB", line("GFB build 117")}, {"GFV", line("GFV 2.3")},
          {"SAP", line("SAP OK")},         {"GRXYZ", line("GRXYZ 0 10.5 20.25 30.0")},
          {"GRCCT", line("GRCCT 6504.5")}, {"GRL", line("GRL 123.25")},
      },
      pty(linkName), sim(pty, [this](const Bytes& pending) { return handle(pending); })
{
}

// Joins the simulator's thread before any member that handle() uses is destroyed.
PellixPuckSimulator::~PellixPuckSimulator() { sim.stop(); }

void PellixPuckSimulator::setReply(const std::string& word, const std::string& text)
{
    std::lock_guard lock(mutex);
    replies[word] = line(text);
}

// Replaces an earlier fault for the same word, along with whatever was left of its count.
void PellixPuckSimulator::misbehave(const std::string& word, PtyFault fault, int times)
{
    std::lock_guard lock(mutex);
    faults[word] = {std::move(fault), times};
}

// Runs on the simulator's thread with the simulator's mutex already held, so the lock order is the
// simulator's mutex first, then this one.
PtyReply PellixPuckSimulator::handle(const Bytes& pending)
{
    PtyReply reply;
    const auto zero = std::find(pending.begin(), pending.end(), uint8_t(0));
    // Without a zero byte the command is incomplete: consumed stays 0 and the simulator keeps the
    // bytes until more arrive.
    if (zero == pending.end())
        return reply;
    // For "GRL", a carriage return and a zero byte, the zero is at index 4, so 5 bytes are
    // consumed, the log gets "GRL" with its carriage return, and the word is "GRL".
    reply.consumed = static_cast<size_t>(zero - pending.begin()) + 1;
    const std::string command(pending.begin(), zero);
    const std::string word = command.substr(0, command.find_first_of(" \r"));
    {
        std::lock_guard lock(mutex);
        log.push_back(command);
        // An SSR command is logged but leaves the reply empty, and a fault set for it is not
        // applied.
        if (word != "SSR") {
            auto known = replies.find(word);
            reply.bytes = known != replies.end() ? known->second : line("ERR");
            auto fault = faults.find(word);
            // A count of 1 drops to 0 and the fault is then passed over; -1 is not decremented, so
            // it lasts.
            if (fault != faults.end() && fault->second.times != 0) {
                reply.fault = fault->second.fault;
                if (fault->second.times > 0)
                    --fault->second.times;
            }
        }
    }
    changed.notify_all();
    return reply;
}

std::vector<std::string> PellixPuckSimulator::commands() const
{
    std::lock_guard lock(mutex);
    return log;
}

bool PellixPuckSimulator::waitForCommands(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return log.size() >= n; });
}

// Unread input belongs to the terminal, not to one descriptor, so the held slave descriptor can
// count it without consuming it. No condition variable signals this, hence the polling.
bool PellixPuckSimulator::waitForUnreadReply(std::chrono::milliseconds timeout) const
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int waiting = 0;
        if (::ioctl(pty.slaveFd(), FIONREAD, &waiting) == 0 && waiting > 0)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PellixPuckSimulator::clear()
{
    {
        std::lock_guard lock(mutex);
        log.clear();
    }
    // Called after this mutex is released: handle() takes the two in the opposite order, and
    // holding both here could deadlock.
    sim.clearReceived();
}

} // namespace qvtest
