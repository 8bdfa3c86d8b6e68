#include "support/RoboClawSimulator.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "QV_API_Hardware/liftingcollumn_controller/RoboClaw_ComHandler.h"

namespace qvtest {

namespace {

using Kelvara::RoboClaw_ComHandler;

// Data bytes between command and CRC of every write command.
const std::map<uint8_t, size_t> writeLengths{
    {0, 1},   {1, 1},   {2, 1},   {3, 1},   {4, 1},   {5, 1},   {6, 1},   {7, 1},   {8, 1},   {9, 1},
    {10, 1},  {11, 1},  {12, 1},  {13, 1},  {20, 0},  {22, 4},  {23, 4},  {26, 1},  {27, 1},  {28, 16},
    {29, 16}, {32, 2},  {33, 2},  {34, 4},  {35, 4},  {36, 4},  {37, 8},  {38, 8},  {39, 8},  {40, 12},
    {41, 9},  {42, 9},  {43, 17}, {44, 13}, {45, 13}, {46, 21}, {50, 16}, {51, 25}, {52, 6},  {53, 6},
    {54, 12}, {57, 4},  {58, 4},  {61, 28}, {62, 28}, {65, 17}, {66, 17}, {67, 33}, {68, 4},  {69, 4},
    {74, 3},  {76, 2},  {80, 0},  {92, 1},  {93, 1},  {94, 4},  {95, 0},  {98, 2},  {133, 8}, {134, 8},
    {148, 1},
};

// Reply data bytes (before the CRC) of every read command; 21, the version, is zero-terminated.
const std::map<uint8_t, size_t> readLengths{
    {16, 5}, {17, 5}, {18, 5}, {19, 5}, {21, 0},  {24, 2},  {25, 2},  {30, 5},  {31, 5}, {47, 2}, {48, 4},
    {49, 4}, {55, 16}, {56, 16}, {59, 4}, {60, 4}, {63, 28}, {64, 28}, {75, 3}, {77, 2}, {78, 8}, {79, 8},
    {82, 2}, {83, 2}, {90, 4}, {91, 2}, {99, 2}, {135, 8}, {136, 8}, {149, 1},
};

// Appends the most significant byte first, as the wire format wants: 0x12345678 goes out as 12 34
// 56 78.
void put32(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

} // namespace

// The handler may run as soon as sim exists, so sim is declared after the state that handle()
// touches and is built after it.
RoboClawSimulator::RoboClawSimulator(uint8_t address)
    : address(address), sim(pty, [this](const Bytes& pending) { return handle(pending); })
{
}

RoboClawSimulator::~RoboClawSimulator() { sim.stop(); }

void RoboClawSimulator::setBuffers(uint8_t motor1, uint8_t motor2)
{
    std::lock_guard lock(mutex);
    buffer1 = motor1;
    buffer2 = motor2;
}

void RoboClawSimulator::setErrorWord(uint32_t word)
{
    std::lock_guard lock(mutex);
    errorWord = word;
}

void RoboClawSimulator::setEStop(bool on)
{
    std::lock_guard lock(mutex);
    advance();
    eStopped = on;
    errorWord = on ? (errorWord | 1u) : (errorWord & ~1u);
}

void RoboClawSimulator::setVersion(const std::string& text)
{
    std::lock_guard lock(mutex);
    version = text;
}

void RoboClawSimulator::setPinModes(uint8_t s3, uint8_t s4, uint8_t s5)
{
    std::lock_guard lock(mutex);
    pinModes[0] = s3;
    pinModes[1] = s4;
    pinModes[2] = s5;
}

void RoboClawSimulator::setCountsPerSecondPerDrive(double rate)
{
    std::lock_guard lock(mutex);
    // Settles the time passed so far at the old rate; without this the new rate would apply back
    // to the last step.
    advance();
    countsPerSecondPerDrive = rate;
}

// With an encoderOffset of 1000, limits of 900 and 1100 counts become travel limits of -100 and
// 100. Later count changes leave these stops where they are. low must not exceed high, because
// std::clamp needs ordered bounds.
void RoboClawSimulator::setEndStops(double low, double high)
{
    std::lock_guard lock(mutex);
    advance();
    // Limits are given as counts; travel is kept apart from the count the device may be told.
    lowStop = low - double(encoderOffset);
    highStop = high - double(encoderOffset);
    // A position outside the new stops moves to the nearer one at once, so the count can jump
    // here.
    position = std::clamp(position, lowStop, highStop);
}

void RoboClawSimulator::setEncoder(int32_t count)
{
    std::lock_guard lock(mutex);
    advance();
    setCount(count);
}

void RoboClawSimulator::setCount(int32_t count) { encoderOffset = int64_t(count) - int64_t(std::floor(position)); }

int32_t RoboClawSimulator::encoder()
{
    std::lock_guard lock(mutex);
    advance();
    return countNow();
}

int RoboClawSimulator::drive()
{
    std::lock_guard lock(mutex);
    return driveLevel;
}

// Entries queue up and the oldest one that matches is used first, so an endless entry hides later
// ones for the same command.
void RoboClawSimulator::misbehave(Fault fault, int times, int command, std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex);
    faults.push_back({fault, times, command, delay});
}

std::vector<RoboClawSimulator::Request> RoboClawSimulator::requests() const
{
    std::lock_guard lock(mutex);
    return log;
}

std::vector<RoboClawSimulator::Request> RoboClawSimulator::requestsFor(uint8_t command) const
{
    std::lock_guard lock(mutex);
    std::vector<Request> out;
    std::copy_if(log.begin(), log.end(), std::back_inserter(out), [&](const Request& r) { return r.command == command; });
    return out;
}

// The lock is released before the raw bytes are cleared, so the two records are not emptied in one
// atomic step.
void RoboClawSimulator::clearRecords()
{
    {
        std::lock_guard lock(mutex);
        log.clear();
    }
    sim.clearReceived();
}

bool RoboClawSimulator::waitFor(const std::function<bool(const std::vector<Request>&)>& done,
                                std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    // done runs with the mutex held, so it must judge by the list it is given; calling a locking
    // method such as encoder() from it would deadlock.
    return recorded.wait_for(lock, timeout, [&] { return done(log); });
}

bool RoboClawSimulator::waitForUnreadReply(std::chrono::milliseconds timeout)
{
    // The held slave shares its input queue with the port under test; poll only looks.
    pollfd p{pty.slaveFd(), POLLIN, 0};
    // The revents test keeps a mere hang-up or error on the descriptor from counting as a reply.
    return ::poll(&p, 1, int(timeout.count())) > 0 && (p.revents & POLLIN);
}

void RoboClawSimulator::advance()
{
    const auto now = std::chrono::steady_clock::now();
    const double dt = std::chrono::duration<double>(now - lastStep).count();
    lastStep = now;
    if (!eStopped)
        position = std::clamp(position + driveLevel * countsPerSecondPerDrive * dt, lowStop, highStop);
}

// floor keeps every count one unit of travel wide on both sides of zero; truncation would make the
// step around zero twice as wide.
int32_t RoboClawSimulator::countNow() const { return int32_t(int64_t(std::floor(position)) + encoderOffset); }

// Returns the first entry whose command matches or is negative. A positive times counts down and
// the entry goes at zero; other values stay for good. The draw counts even if the fault has no
// effect on the request, such as a Nak drawn by a read.
RoboClawSimulator::Fault RoboClawSimulator::takeFault(uint8_t command, std::chrono::milliseconds& delay)
{
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->command >= 0 && it->command != command)
            continue;
        // Fault and delay are copied out first because erase() below invalidates the iterator.
        const Fault fault = it->fault;
        delay = it->delay;
        if (it->times > 0 && --it->times == 0)
            faults.erase(it);
        return fault;
    }
    return Fault::None;
}

PtyReply RoboClawSimulator::handle(const Bytes& pending)
{
    PtyReply reply;
    if (pending.empty())
        return reply;
    std::lock_guard lock(mutex);
    if (pending[0] != address) {
        // Not a packet start for this device: dropped, as the device would.
        reply.consumed = 1;
        return reply;
    }
    // The address alone is not enough to choose a length, so nothing is marked as consumed yet.
    if (pending.size() < 2)
        return reply;
    const uint8_t command = pending[1];
    Request request{pending[0], command, {}, true};

    const auto write = writeLengths.find(command);
    const bool isRead = readLengths.count(command) != 0;
    if (write != writeLengths.end()) {
        // Address and command, the data, then two CRC bytes: SetEncM1 with 4 data bytes makes 8. A
        // shorter buffer is left unconsumed until the rest arrives.
        const size_t total = 2 + write->second + 2;
        if (pending.size() < total)
            return reply;
        reply.consumed = total;
        request.data.assign(pending.begin() + 2, pending.begin() + 2 + long(write->second));
        const uint16_t sent = uint16_t((pending[total - 2] << 8) | pending[total - 1]);
        request.crcOk = sent == RoboClaw_ComHandler::crc16(Bytes(pending.begin(), pending.begin() + long(total - 2)));
    } else {
        // Reads and unknown commands take just address and command. Data bytes after an unknown
        // command are then examined as possible packet starts.
        reply.consumed = 2;
    }
    // Logged before the checks below, so bad packets and unknown commands show up in requests()
    // too. Waiters woken here get the mutex only after handle() returns, when the request has
    // already been carried out.
    log.push_back(request);
    recorded.notify_all();
    if (!request.crcOk || (write == writeLengths.end() && !isRead))
        return reply; // a bad packet or an unknown command goes unanswered

    std::chrono::milliseconds delay{0};
    // Drawn after the checks above, so an unanswered bad packet does not use up a fault.
    const Fault fault = takeFault(command, delay);
    if (fault == Fault::Nak && !isRead) {
        reply.bytes = {0x00};
        return reply;
    }
    // Runs before Silence and Late are looked at: those requests still take effect, and only their
    // reply is lost or delayed.
    reply.bytes = answer(command, request.data);
    if (isRead) {
        // The reply's CRC covers the request's address and command too.
        uint16_t crc = RoboClaw_ComHandler::crc16Step(RoboClaw_ComHandler::crc16Step(0, address), command);
        for (uint8_t b : reply.bytes)
            crc = RoboClaw_ComHandler::crc16Step(crc, b);
        // XOR with a nonzero value changes the CRC whatever it was, so the corrupted one cannot
        // match by chance.
        if (fault == Fault::CorruptCrc)
            crc ^= 0x5A5A;
        reply.bytes.push_back(uint8_t(crc >> 8));
        reply.bytes.push_back(uint8_t(crc));
    } else {
        reply.bytes = {0xFF};
    }
    if (fault == Fault::Silence)
        reply.fault.kind = PtyMisbehaviour::Silence;
    if (fault == Fault::Late) {
        reply.fault.kind = PtyMisbehaviour::Late;
        reply.fault.delay = delay;
    }
    return reply;
}

// Indexing data needs no length check, because handle() passes a write on only with the full
// length from writeLengths.
Bytes RoboClawSimulator::answer(uint8_t command, const Bytes& data)
{
    // Comes first so that a new drive level or count starts from now and reads report the present
    // position.
    advance();
    Bytes out;
    switch (command) {
    case 0: // ForwardM1
        driveLevel = data[0];
        break;
    case 1: // BackwardM1
        driveLevel = -int(data[0]);
        break;
    case 22: // SetEncM1
        setCount(int32_t(uint32_t(data[0] << 24) | uint32_t(data[1] << 16) | uint32_t(data[2] << 8) | data[3]));
        break;
    case 16: // ReadEncM1: count, then status (bit 1: moving backwards)
        put32(out, uint32_t(countNow()));
        out.push_back(driveLevel < 0 ? 0x02 : 0x00);
        break;
    case 78: // ReadEncoders: motor 1, then motor 2 (not fitted)
        put32(out, uint32_t(countNow()));
        put32(out, 0);
        break;
    case 18: // ReadSpeedM1
        // Derived from the commanded drive, so it stays nonzero even when the motor stands at an
        // end stop. Drive -64 at 1.7371 gives -111 after truncation.
        put32(out, uint32_t(int32_t(driveLevel * countsPerSecondPerDrive)));
        out.push_back(driveLevel < 0 ? 0x01 : 0x00);
        break;
    case 21: // ReadVersion
        out.assign(version.begin(), version.end());
        out.push_back(0);
        break;
    case 47: // ReadBuffers
        out = {buffer1, buffer2};
        break;
    case 74: // SetPinFunctions
        std::copy(data.begin(), data.end(), pinModes);
        break;
    case 75: // GetPinFunctions
        out.assign(pinModes, pinModes + 3);
        break;
    case 90: // ReadError
        put32(out, errorWord);
        break;
    default: {
        // Reads without a model return zeros of the listed length, so command 49 yields 4 zero
        // bytes. Writes without a model return nothing here and are acknowledged without effect.
        const auto read = readLengths.find(command);
        if (read != readLengths.end())
            out.assign(read->second, 0);
    }
    }
    return out;
}

} // namespace qvtest
