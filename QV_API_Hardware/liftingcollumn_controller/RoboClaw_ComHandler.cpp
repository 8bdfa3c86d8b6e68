/*
 * Turns motor-controller calls into packet-serial exchanges over the inherited serial port and
 * turns the replies back into numbers. Setters build address, command and big-endian data and hand
 * them to write_n, which adds a checksum and waits for a one-byte acknowledgement. Getters send
 * only address and command through request, which checks the reply's checksum before the wrappers
 * above it split the bytes into values. Every exchange holds exchangeMutex from discarding stale
 * input to the last byte read, because the port and the running crc member are shared. A failed
 * exchange's reason is kept per thread for failureReason.
 */
#include "QV_API_Hardware/liftingcollumn_controller/RoboClaw_ComHandler.h"

#include <array>
#include <mutex>
#include <stdexcept>

namespace Kelvara {

namespace {

// Total tries, not extra ones. A wrong answer byte, a bad checksum or an unterminated version text
// uses up a try; a timeout or port error ends the call at once.
constexpr int maxAttempts = 3;
// A write counts as accepted only when the single answer byte equals this value; anything else
// leads to another try.
constexpr uint8_t acknowledgement = 0xFF;
// Counts the terminating zero, so the text itself has at most 47 characters. The buffer given to
// ReadVersion must hold this many bytes.
constexpr size_t maxVersionLength = 48;

// Command numbers of the packet-serial protocol.
enum Command : uint8_t {
    // The values go out unchanged as the second byte of a packet, so they are written explicitly:
    // the numbering has gaps, for example from 13 to 16 and from 69 to 74.
    M1FORWARD = 0, M1BACKWARD = 1, SETMINMB = 2, SETMAXMB = 3, M2FORWARD = 4, M2BACKWARD = 5,
    M17BIT = 6, M27BIT = 7, MIXEDFORWARD = 8, MIXEDBACKWARD = 9, MIXEDRIGHT = 10, MIXEDLEFT = 11,
    MIXEDFB = 12, MIXEDLR = 13, GETM1ENC = 16, GETM2ENC = 17, GETM1SPEED = 18, GETM2SPEED = 19,
    RESETENC = 20, GETVERSION = 21, SETM1ENCCOUNT = 22, SETM2ENCCOUNT = 23, GETMBATT = 24,
    GETLBATT = 25, SETMINLB = 26, SETMAXLB = 27, SETM1PID = 28, SETM2PID = 29, GETM1ISPEED = 30,
    GETM2ISPEED = 31, M1DUTY = 32, M2DUTY = 33, MIXEDDUTY = 34, M1SPEED = 35, M2SPEED = 36,
    MIXEDSPEED = 37, M1SPEEDACCEL = 38, M2SPEEDACCEL = 39, MIXEDSPEEDACCEL = 40, M1SPEEDDIST = 41,
    M2SPEEDDIST = 42, MIXEDSPEEDDIST = 43, M1SPEEDACCELDIST = 44, M2SPEEDACCELDIST = 45,
    MIXEDSPEEDACCELDIST = 46, GETBUFFERS = 47, GETPWMS = 48, GETCURRENTS = 49, MIXEDSPEED2ACCEL = 50,
    MIXEDSPEED2ACCELDIST = 51, M1DUTYACCEL = 52, M2DUTYACCEL = 53, MIXEDDUTYACCEL = 54,
    READM1PID = 55, READM2PID = 56, SETMAINVOLTAGES = 57, SETLOGICVOLTAGES = 58,
    GETMINMAXMAINVOLTAGES = 59, GETMINMAXLOGICVOLTAGES = 60, SETM1POSPID = 61, SETM2POSPID = 62,
    READM1POSPID = 63, READM2POSPID = 64, M1SPEEDACCELDECCELPOS = 65, M2SPEEDACCELDECCELPOS = 66,
    MIXEDSPEEDACCELDECCELPOS = 67, SETM1DEFAULTACCEL = 68, SETM2DEFAULTACCEL = 69,
    SETPINFUNCTIONS = 74, GETPINFUNCTIONS = 75, SETDEADBAND = 76, GETDEADBAND = 77, GETENCODERS = 78,
    GETISPEEDS = 79, RESTOREDEFAULTS = 80, GETTEMP = 82, GETTEMP2 = 83, GETERROR = 90,
    GETENCODERMODE = 91, SETM1ENCODERMODE = 92, SETM2ENCODERMODE = 93, WRITENVM = 94, READNVM = 95,
    SETCONFIG = 98, GETCONFIG = 99, SETM1MAXCURRENT = 133, SETM2MAXCURRENT = 134,
    GETM1MAXCURRENT = 135, GETM2MAXCURRENT = 136, SETPWMMODE = 148, GETPWMMODE = 149,
};

// Address, command and big-endian data of one write command.
class Packet {
public:
    // Address and command come first because the checksum in write_n runs over the bytes in
    // sending order. The checksum itself is not part of a Packet.
    Packet(uint8_t address, uint8_t command) : bytes{address, command} {}
    // Returning the packet itself lets calls be chained in wire order. A temporary Packet lives
    // until the end of the full expression, so its bytes stay valid throughout the write_n call
    // they are passed to.
    Packet& u8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    // High byte first: 0x1234 is appended as 0x12, 0x34. u32 builds on this, so 1000 becomes 00 00
    // 03 E8.
    Packet& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    Packet& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    std::vector<uint8_t> bytes;
};

// The inverse of the Packet writers: the bytes 00 00 03 E8 give 1000. The caller guarantees that
// offset + size lies within data, and a size above 4 would shift the leading bytes out of the
// result.
uint32_t bigEndian(const std::vector<uint8_t>& data, size_t offset, size_t size)
{
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value = (value << 8) | data[offset + i];
    return value;
}

// Gains travel as fixed point: the value times `scale`, truncated to 32 bits.
uint32_t fixedPoint(float value, float scale) { return uint32_t(int64_t(value * scale)); }

// Ties one bit of the status word to a short name and a readable text. Both strings carry their
// own trailing separator, which getErrorCodeString relies on when it joins them.
struct ErrorBit {
    int bit;
    const char* name;
    const char* text;
};

// Ordered by bit, which is also the order of the joined output. Bits 12 to 15 have no entry and
// are therefore passed over. Names must end in one space and texts in two separator characters,
// because exactly that much is cut from the end of the joined strings.
constexpr std::array<ErrorBit, 20> errorBits{{
    {0, "ERROR_ESTOP ", "Error: E-stop active; "},
    {1, "ERROR_TEMP ", "Error: Temperature Sensor 1 >=100c; "},
    {2, "ERROR_TEMP2 ", "Error: Temperature Sensor 2 >=100C (available only on some models); "},
    {3, "ERROR_MBATHIGH ", "Error: Main Battery Over Voltage; "},
    {4, "ERROR_LBATHIGH ", "Error: Logic Battery High Voltage; "},
    {5, "ERROR_LBATLOW ", "Error: Logic Battery Low Voltage; "},
    {6, "ERROR_FAULTM1 ", "Error: Motor 1 Driver Fault (only on some models); "},
    {7, "ERROR_FAULTM2 ", "Error: Motor 2 Driver Fault (only on some models); "},
    {8, "ERROR_SPEED1 ", "Error: Motor 1 Speed Error Limit; "},
    {9, "ERROR_SPEED2 ", "Error: Motor 2 Speed Error Limit; "},
    {10, "ERROR_POS1 ", "Error: Motor 1 Position Error Limit; "},
    {11, "ERROR_POS2 ", "Error: Motor 2 Position Error Limit; "},
    {16, "WARN_OVERCURRENTM1 ", "Warning: Motor 1 Current Limited; "},
    {17, "WARN_OVERCURRENTM2 ", "Warning: Motor 2 Current Limited; "},
    {18, "WARN_MBATHIGH ", "Warning: Main Battery Voltage High; "},
    {19, "WARN_MBATLOW ", "Warning: Main Battery Low Voltage; "},
    {20, "WARN_TEMP ", "Warning: Temperature Sensor 1 >=85C; "},
    {21, "WARN_TEMP2 ", "Warning: Temperature Sensor 2 >=85C (available only on some models); "},
    {22, "WARN_S4 ", "Warning: Motor 1 Home/Limit Signal; "},
    {23, "WARN_S5 ", "Warning: Motor 2 Home/Limit Signal; "},
}};

} // namespace

std::string RoboClaw_ComHandler::className() { return staticClassName(); }
std::string RoboClaw_ComHandler::staticClassName() { return "RoboClaw_ComHandler"; }
RoboClaw_ComHandler::~RoboClaw_ComHandler() = default;

// Must come before the first byte of an exchange, since the running checksum otherwise continues
// from the previous one.
void RoboClaw_ComHandler::crc_clear() { crc = 0; }

// Works in one byte, most significant bit first, with polynomial 0x1021. Starting from 0, the byte
// 0x01 shifts up to 0x8000 after seven rounds and the eighth yields 0x1021. The parameter hides
// the member of the same name, so this step leaves the running checksum alone.
uint16_t RoboClaw_ComHandler::crc16Step(uint16_t crc, uint8_t data)
{
    crc ^= uint16_t(data) << 8;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    return crc;
}

// Computes the checksum of a complete byte sequence from a start value of 0 without touching the
// running crc member. It gives the same result as crc_clear followed by crc_update on each byte;
// an empty sequence gives 0.
uint16_t RoboClaw_ComHandler::crc16(const std::vector<uint8_t>& bytes)
{
    uint16_t value = 0;
    for (uint8_t b : bytes)
        value = crc16Step(value, b);
    return value;
}

// The running checksum has no lock of its own; the exchanges in this class call this while holding
// exchangeMutex.
void RoboClaw_ComHandler::crc_update(uint8_t data) { crc = crc16Step(crc, data); }

uint16_t RoboClaw_ComHandler::crc_get() { return crc; }

namespace {
// One text per thread, so a caller reads the reason of its own exchange even when another thread
// has used the port in between. It is cleared at the start of each exchange.
thread_local std::string lastFailure;

// A timeout or port error thrown by the serial handler (which has logged it).
std::string exchangeError(const RoboClaw_ComHandler& handler)
{
    return handler.portGone() ? "the port is gone" : "no reply";
}
} // namespace

// Meaningful only right after a call on the same thread has reported failure, because the next
// exchange on that thread replaces the text.
std::string RoboClaw_ComHandler::failureReason() { return lastFailure; }

// Sends one command, given without its checksum, and returns true once the device acknowledges it.
// That means accepted, not that a movement has finished. False does not prove the command had no
// effect, as the device may have acted on it and only the answer was lost.
bool RoboClaw_ComHandler::write_n(const std::vector<uint8_t>& bytes)
{
    // Held across all tries, so no other exchange can slip between a packet and its answer. The
    // locked methods here do not call one another.
    std::lock_guard lock(exchangeMutex);
    lastFailure.clear();
    try {
        // Only an answer with the wrong value is tried again. Timeouts and port errors are thrown
        // out of the loop, so a silent device costs one timeout rather than three.
        for (int attempt = 0; attempt < maxAttempts; ++attempt) {
            // A late reply to an earlier request must not pass for this one's answer.
            discardInput();
            crc_clear();
            // A fresh copy per try; appending the checksum to a packet kept across tries would add
            // it a second time.
            std::vector<uint8_t> packet = bytes;
            for (uint8_t b : bytes)
                crc_update(b);
            // The checksum covers address, command and data and follows them high byte first.
            // SetEncM1(128, 1000) thus sends 80 16 00 00 03 E8 and then these two bytes.
            packet.push_back(uint8_t(crc >> 8));
            packet.push_back(uint8_t(crc));
            writeN(packet);
            std::vector<uint8_t> answer;
            readN(readTimeout_US, answer, 1, true);
            if (answer[0] == acknowledgement)
                return true;
            lastFailure = "not acknowledged";
        }
    } catch (const std::runtime_error&) {
        // The serial handler has logged the timeout or port error.
        lastFailure = exchangeError(*this);
    }
    return false;
}

// One read exchange: fills data with count bytes and returns whether the checksum matched. A
// timeout or port error is recorded and thrown on, so callers can tell silence from a damaged
// reply. After a mismatch data holds the unverified bytes and must not be used.
bool RoboClaw_ComHandler::request(uint8_t address, uint8_t command, size_t count, std::vector<uint8_t>& data)
{
    std::lock_guard lock(exchangeMutex);
    lastFailure.clear();
    // Bytes left from an earlier exchange would shift this reply, so that values and checksum
    // would be taken from the wrong positions.
    discardInput();
    crc_clear();
    // The reply's checksum also covers the two request bytes, although the device does not send
    // them back. Without them here no reply would match.
    crc_update(address);
    crc_update(command);
    std::vector<uint8_t> head{address, command};
    std::vector<uint8_t> reply;
    try {
        writeN(head);
        // The two extra bytes are the checksum: an encoder read with four value bytes and one
        // status byte waits for seven bytes in all.
        readN(readTimeout_US, reply, count + 2, true);
    } catch (const std::runtime_error&) {
        lastFailure = exchangeError(*this);
        throw;
    }
    for (size_t i = 0; i < count; ++i)
        crc_update(reply[i]);
    // Drops the checksum, so callers index data from 0 to count - 1.
    data.assign(reply.begin(), reply.begin() + long(count));
    const bool match = uint16_t((reply[count] << 8) | reply[count + 1]) == crc_get();
    if (!match)
        lastFailure = "the reply's checksum did not match";
    return match;
}

// Repeats a read whose checksum did not match; an exception from request leaves at once. The lock
// is taken anew for each try, so another thread's complete exchange may come in between.
bool RoboClaw_ComHandler::requestRetried(uint8_t address, uint8_t command, size_t count, std::vector<uint8_t>& data)
{
    for (int attempt = 0; attempt < maxAttempts; ++attempt)
        if (request(address, command, count, data))
            return true;
    return false;
}

// Reads a row of 32-bit values in one reply, one for each entry of outputs. It makes a single try
// and reports timeouts as false instead of throwing. On failure no output is written.
bool RoboClaw_ComHandler::read_n(uint8_t address, uint8_t command, std::initializer_list<uint32_t*> outputs)
{
    std::vector<uint8_t> data;
    try {
        if (!request(address, command, outputs.size() * 4, data))
            return false;
    } catch (const std::runtime_error&) {
        return false;
    }
    size_t offset = 0;
    // The offset advances for a null entry too, so a caller can skip a value without misaligning
    // those after it.
    for (uint32_t* out : outputs) {
        if (out)
            *out = bigEndian(data, offset, 4);
        offset += 4;
    }
    return true;
}

// Common base of Read1, Read2, Read4 and Read4_1: reads one value of size bytes, followed by a
// status byte when status is not null. It returns 0 on failure, which looks like a genuine 0, so
// callers that must tell them apart have to pass valid. With passTimeout set, a timeout or port
// error reaches the caller as an exception.
uint32_t RoboClaw_ComHandler::readValue(uint8_t address, uint8_t command, size_t size, uint8_t* status,
                                        bool* valid, bool passTimeout)
{
    // Set before the exchange so that it is already false if an exception passes through.
    if (valid)
        *valid = false;
    // The expected length has to match the reply exactly, otherwise the checksum is looked for at
    // the wrong place. With size 4 and a status byte, count is 5.
    const size_t count = size + (status ? 1 : 0);
    std::vector<uint8_t> data;
    bool ok = false;
    if (passTimeout) {
        ok = requestRetried(address, command, count, data);
    } else {
        try {
            ok = requestRetried(address, command, count, data);
        } catch (const std::runtime_error&) {
            ok = false;
        }
    }
    if (!ok)
        return 0;
    // The status byte follows the value, so its index equals the value's size.
    if (status)
        *status = data[size];
    if (valid)
        *valid = true;
    return bigEndian(data, 0, size);
}

// The one reader of this group that lets timeouts and port errors through as std::runtime_error;
// Read2, Read4 and Read4_1 turn them into an invalid result.
uint8_t RoboClaw_ComHandler::Read1(uint8_t address, uint8_t command, bool* valid)
{
    return uint8_t(readValue(address, command, 1, nullptr, valid, true));
}

uint16_t RoboClaw_ComHandler::Read2(uint8_t address, uint8_t command, bool* valid)
{
    return uint16_t(readValue(address, command, 2, nullptr, valid, false));
}

uint32_t RoboClaw_ComHandler::Read4(uint8_t address, uint8_t command, bool* valid)
{
    return readValue(address, command, 4, nullptr, valid, false);
}

// Reads a value followed by a status byte. The caller's status is written only on success, and
// either pointer may be null.
uint32_t RoboClaw_ComHandler::Read4_1(uint8_t address, uint8_t command, uint8_t* status, bool* valid)
{
    // The reply contains the status byte whether or not the caller wants it. Passing the caller's
    // null pointer on would shorten the expected reply by one byte and make its checksum fail,
    // hence the local.
    uint8_t statusByte = 0;
    bool ok = false;
    const uint32_t value = readValue(address, command, 4, &statusByte, &ok, false);
    if (valid)
        *valid = ok;
    if (status && ok)
        *status = statusByte;
    return value;
}

// Commands whose fields are all single bytes are written as plain lists; those with wider fields
// go through Packet for the byte order. The result is that of write_n.
bool RoboClaw_ComHandler::ForwardM1(uint8_t address, uint8_t speed) { return write_n({address, M1FORWARD, speed}); }
bool RoboClaw_ComHandler::BackwardM1(uint8_t address, uint8_t speed) { return write_n({address, M1BACKWARD, speed}); }
bool RoboClaw_ComHandler::SetMinVoltageMainBattery(uint8_t address, uint8_t voltage)
{
    return write_n({address, SETMINMB, voltage});
}
bool RoboClaw_ComHandler::SetMaxVoltageMainBattery(uint8_t address, uint8_t voltage)
{
    return write_n({address, SETMAXMB, voltage});
}
bool RoboClaw_ComHandler::ForwardM2(uint8_t address, uint8_t speed) { return write_n({address, M2FORWARD, speed}); }
bool RoboClaw_ComHandler::BackwardM2(uint8_t address, uint8_t speed) { return write_n({address, M2BACKWARD, speed}); }
bool RoboClaw_ComHandler::ForwardBackwardM1(uint8_t address, uint8_t speed) { return write_n({address, M17BIT, speed}); }
bool RoboClaw_ComHandler::ForwardBackwardM2(uint8_t address, uint8_t speed) { return write_n({address, M27BIT, speed}); }
bool RoboClaw_ComHandler::ForwardMixed(uint8_t address, uint8_t speed) { return write_n({address, MIXEDFORWARD, speed}); }
bool RoboClaw_ComHandler::BackwardMixed(uint8_t address, uint8_t speed) { return write_n({address, MIXEDBACKWARD, speed}); }
bool RoboClaw_ComHandler::TurnRightMixed(uint8_t address, uint8_t speed) { return write_n({address, MIXEDRIGHT, speed}); }
bool RoboClaw_ComHandler::TurnLeftMixed(uint8_t address, uint8_t speed) { return write_n({address, MIXEDLEFT, speed}); }
bool RoboClaw_ComHandler::ForwardBackwardMixed(uint8_t address, uint8_t speed) { return write_n({address, MIXEDFB, speed}); }
bool RoboClaw_ComHandler::LeftRightMixed(uint8_t address, uint8_t speed) { return write_n({address, MIXEDLR, speed}); }

// Maps a signed level to the two one-directional commands, as these carry no sign: 30 sends
// M1FORWARD with 30, -30 sends M1BACKWARD with 30. Zero goes out as forward 0. Only the low eight
// bits of the magnitude are sent, so the caller has to limit the level first.
bool RoboClaw_ComHandler::ForwardBackwardDutyM1(uint8_t address, int duty)
{
    if (duty >= 0)
        return ForwardM1(address, uint8_t(duty));
    // Negating in 64 bits avoids the overflow that negating the smallest int would cause.
    return BackwardM1(address, uint8_t(-int64_t(duty)));
}

// The count comes back as the raw 32-bit pattern, so a count below zero appears as a large
// unsigned number until the caller converts it to a signed type. Failure returns 0, which is also
// a possible position; check valid before acting on it.
uint32_t RoboClaw_ComHandler::ReadEncM1(uint8_t address, uint8_t* status, bool* valid)
{
    return Read4_1(address, GETM1ENC, status, valid);
}
uint32_t RoboClaw_ComHandler::ReadEncM2(uint8_t address, uint8_t* status, bool* valid)
{
    return Read4_1(address, GETM2ENC, status, valid);
}
uint32_t RoboClaw_ComHandler::ReadSpeedM1(uint8_t address, uint8_t* status, bool* valid)
{
    return Read4_1(address, GETM1SPEED, status, valid);
}
uint32_t RoboClaw_ComHandler::ReadSpeedM2(uint8_t address, uint8_t* status, bool* valid)
{
    return Read4_1(address, GETM2SPEED, status, valid);
}
bool RoboClaw_ComHandler::ResetEncoders(uint8_t address) { return write_n({address, RESETENC}); }

// Reads a zero-terminated text of unknown length into version, which must have room for
// maxVersionLength bytes. Timeouts and port errors are thrown to the caller. When it returns
// false, version may hold a partial or unterminated text.
bool RoboClaw_ComHandler::ReadVersion(uint8_t address, char* version)
{
    std::lock_guard lock(exchangeMutex);
    lastFailure.clear();
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        discardInput();
        crc_clear();
        crc_update(address);
        crc_update(GETVERSION);
        std::vector<uint8_t> head{address, GETVERSION};
        writeN(head);
        // The length is known only once the zero arrives, so the bytes are read singly; asking for
        // the full 48 would wait for bytes that a shorter text never delivers.
        for (size_t i = 0; i < maxVersionLength; ++i) {
            const uint8_t byte = read(readTimeout_US);
            version[i] = char(byte);
            // Runs before the test for zero because the terminator is part of the checksummed
            // data.
            crc_update(byte);
            if (byte == 0) {
                std::vector<uint8_t> check;
                readN(readTimeout_US, check, 2, true);
                // A complete text decides the call either way; a wrong checksum here is not tried
                // again.
                return uint16_t((check[0] << 8) | check[1]) == crc_get();
            }
        }
    }
    // Reached when none of the tries found a zero within the first 48 bytes.
    return false;
}

// Negative counts are sent as two's complement, so -1 travels as FF FF FF FF.
bool RoboClaw_ComHandler::SetEncM1(uint8_t address, int value)
{
    return write_n(Packet(address, SETM1ENCCOUNT).u32(uint32_t(value)).bytes);
}
bool RoboClaw_ComHandler::SetEncM2(uint8_t address, int value)
{
    return write_n(Packet(address, SETM2ENCCOUNT).u32(uint32_t(value)).bytes);
}
uint16_t RoboClaw_ComHandler::ReadMainBatteryVoltage(uint8_t address, bool* valid) { return Read2(address, GETMBATT, valid); }
uint16_t RoboClaw_ComHandler::ReadLogicBatteryVoltage(uint8_t address, bool* valid) { return Read2(address, GETLBATT, valid); }
bool RoboClaw_ComHandler::SetMinVoltageLogicBattery(uint8_t address, uint8_t voltage)
{
    return write_n({address, SETMINLB, voltage});
}
bool RoboClaw_ComHandler::SetMaxVoltageLogicBattery(uint8_t address, uint8_t voltage)
{
    return write_n({address, SETMAXLB, voltage});
}

bool RoboClaw_ComHandler::SetM1VelocityPID(uint8_t address, float kp, float ki, float kd, uint32_t qpps)
{
    return write_n(Packet(address, SETM1PID).u32(fixedPoint(kd, 65536)).u32(fixedPoint(kp, 65536))
                       .u32(fixedPoint(ki, 65536)).u32(qpps).bytes);
}
bool RoboClaw_ComHandler::SetM2VelocityPID(uint8_t address, float kp, float ki, float kd, uint32_t qpps)
{
    return write_n(Packet(address, SETM2PID).u32(fixedPoint(kd, 65536)).u32(fixedPoint(kp, 65536))
                       .u32(fixedPoint(ki, 65536)).u32(qpps).bytes);
}

uint32_t RoboClaw_ComHandler::ReadISpeedM1(uint8_t address, uint8_t* status, bool* valid)
{
    return Read4_1(address, GETM1ISPEED, status, valid);
}
uint32_t RoboClaw_ComHandler::ReadISpeedM2(uint8_t address, uint8_t* status, bool* valid)
{
    return Read4_1(address, GETM2ISPEED, status, valid);
}
// The duty is a 16-bit field here, unlike the one-byte speed of ForwardM1 and BackwardM1, so
// values for the two kinds of command are not interchangeable.
bool RoboClaw_ComHandler::DutyM1(uint8_t address, uint16_t duty) { return write_n(Packet(address, M1DUTY).u16(duty).bytes); }
bool RoboClaw_ComHandler::DutyM2(uint8_t address, uint16_t duty) { return write_n(Packet(address, M2DUTY).u16(duty).bytes); }
bool RoboClaw_ComHandler::DutyM1M2(uint8_t address, uint16_t duty1, uint16_t duty2)
{
    return write_n(Packet(address, MIXEDDUTY).u16(duty1).u16(duty2).bytes);
}
bool RoboClaw_ComHandler::SpeedM1(uint8_t address, uint32_t speed) { return write_n(Packet(address, M1SPEED).u32(speed).bytes); }
bool RoboClaw_ComHandler::SpeedM2(uint8_t address, uint32_t speed) { return write_n(Packet(address, M2SPEED).u32(speed).bytes); }
bool RoboClaw_ComHandler::SpeedM1M2(uint8_t address, uint32_t speed1, uint32_t speed2)
{
    return write_n(Packet(address, MIXEDSPEED).u32(speed1).u32(speed2).bytes);
}
// Acceleration goes before speed on the wire. The duty commands with acceleration use the reverse
// order.
bool RoboClaw_ComHandler::SpeedAccelM1(uint8_t address, uint32_t accel, uint32_t speed)
{
    return write_n(Packet(address, M1SPEEDACCEL).u32(accel).u32(speed).bytes);
}
bool RoboClaw_ComHandler::SpeedAccelM2(uint8_t address, uint32_t accel, uint32_t speed)
{
    return write_n(Packet(address, M2SPEEDACCEL).u32(accel).u32(speed).bytes);
}
bool RoboClaw_ComHandler::SpeedAccelM1M2(uint8_t address, uint32_t accel, uint32_t speed1, uint32_t speed2)
{
    return write_n(Packet(address, MIXEDSPEEDACCEL).u32(accel).u32(speed1).u32(speed2).bytes);
}
// The buffer argument is a single byte at the very end. The packet is 2 + 4 + 4 + 1 = 11 bytes
// long, or 13 with the checksum.
bool RoboClaw_ComHandler::SpeedDistanceM1(uint8_t address, uint32_t speed, uint32_t distance, uint8_t buffer)
{
    return write_n(Packet(address, M1SPEEDDIST).u32(speed).u32(distance).u8(buffer).bytes);
}
bool RoboClaw_ComHandler::SpeedDistanceM2(uint8_t address, uint32_t speed, uint32_t distance, uint8_t buffer)
{
    return write_n(Packet(address, M2SPEEDDIST).u32(speed).u32(distance).u8(buffer).bytes);
}
bool RoboClaw_ComHandler::SpeedDistanceM1M2(uint8_t address, uint32_t speed1, uint32_t distance1, uint32_t speed2,
                                            uint32_t distance2, uint8_t buffer)
{
    return write_n(
        Packet(address, MIXEDSPEEDDIST).u32(speed1).u32(distance1).u32(speed2).u32(distance2).u8(buffer).bytes);
}
bool RoboClaw_ComHandler::SpeedAccelDistanceM1(uint8_t address, uint32_t accel, uint32_t speed, uint32_t distance,
                                               uint8_t buffer)
{
    return write_n(Packet(address, M1SPEEDACCELDIST).u32(accel).u32(speed).u32(distance).u8(buffer).bytes);
}
bool RoboClaw_ComHandler::SpeedAccelDistanceM2(uint8_t address, uint32_t accel, uint32_t speed, uint32_t distance,
                                               uint8_t buffer)
{
    return write_n(Packet(address, M2SPEEDACCELDIST).u32(accel).u32(speed).u32(distance).u8(buffer).bytes);
}
bool RoboClaw_ComHandler::SpeedAccelDistanceM1M2(uint8_t address, uint32_t accel, uint32_t speed1, uint32_t distance1,
                                                 uint32_t speed2, uint32_t distance2, uint8_t buffer)
{
    // One acceleration serves both motors, followed by speed and distance for motor 1 and then for
    // motor 2.
    return write_n(Packet(address, MIXEDSPEEDACCELDIST)
                       .u32(accel)
                       .u32(speed1)
                       .u32(distance1)
                       .u32(speed2)
                       .u32(distance2)
                       .u8(buffer)
                       .bytes);
}

bool RoboClaw_ComHandler::ReadBuffers(uint8_t address, uint8_t& depth1, uint8_t& depth2)
{
    return readPair8(address, GETBUFFERS, depth1, depth2);
}

// The pair is read as unsigned halves and then reinterpreted as signed: 0xFF9C becomes -100. The
// outputs keep their old values on failure.
bool RoboClaw_ComHandler::ReadPWMs(uint8_t address, int16_t& pwm1, int16_t& pwm2)
{
    uint16_t first = 0, second = 0;
    if (!readPair16(address, GETPWMS, first, second))
        return false;
    pwm1 = int16_t(first);
    pwm2 = int16_t(second);
    return true;
}

bool RoboClaw_ComHandler::ReadCurrents(uint8_t address, int16_t& current1, int16_t& current2)
{
    uint16_t first = 0, second = 0;
    if (!readPair16(address, GETCURRENTS, first, second))
        return false;
    current1 = int16_t(first);
    current2 = int16_t(second);
    return true;
}

bool RoboClaw_ComHandler::SpeedAccelM1M2_2(uint8_t address, uint32_t accel1, uint32_t speed1, uint32_t accel2,
                                           uint32_t speed2)
{
    return write_n(Packet(address, MIXEDSPEED2ACCEL).u32(accel1).u32(speed1).u32(accel2).u32(speed2).bytes);
}
bool RoboClaw_ComHandler::SpeedAccelDistanceM1M2_2(uint8_t address, uint32_t accel1, uint32_t speed1,
                                                   uint32_t distance1, uint32_t accel2, uint32_t speed2,
                                                   uint32_t distance2, uint8_t buffer)
{
    // Here each motor has its own acceleration, so the fields come in two groups of three, motor 1
    // first.
    return write_n(Packet(address, MIXEDSPEED2ACCELDIST)
                       .u32(accel1)
                       .u32(speed1)
                       .u32(distance1)
                       .u32(accel2)
                       .u32(speed2)
                       .u32(distance2)
                       .u8(buffer)
                       .bytes);
}
// Duty comes first and is 16 bits wide, then the 32-bit acceleration; exchanging them would shift
// every following byte.
bool RoboClaw_ComHandler::DutyAccelM1(uint8_t address, uint16_t duty, uint32_t accel)
{
    return write_n(Packet(address, M1DUTYACCEL).u16(duty).u32(accel).bytes);
}
bool RoboClaw_ComHandler::DutyAccelM2(uint8_t address, uint16_t duty, uint32_t accel)
{
    return write_n(Packet(address, M2DUTYACCEL).u16(duty).u32(accel).bytes);
}
bool RoboClaw_ComHandler::DutyAccelM1M2(uint8_t address, uint16_t duty1, uint32_t accel1, uint16_t duty2,
                                        uint32_t accel2)
{
    return write_n(Packet(address, MIXEDDUTYACCEL).u16(duty1).u32(accel1).u16(duty2).u32(accel2).bytes);
}

// Undoes the scaling of the velocity setters: a raw 98304 gives 1.5. All four outputs stay
// unchanged on failure.
bool RoboClaw_ComHandler::readVelocityPID(uint8_t address, uint8_t command, float& kp, float& ki, float& kd,
                                          uint32_t& qpps)
{
    uint32_t p = 0, i = 0, d = 0;
    // Replies list P, I, D, whereas the setters send D, P, I. qpps needs no scaling and is filled
    // in directly.
    if (!read_n(address, command, {&p, &i, &d, &qpps}))
        return false;
    kp = float(p) / 65536;
    ki = float(i) / 65536;
    kd = float(d) / 65536;
    return true;
}
bool RoboClaw_ComHandler::ReadM1VelocityPID(uint8_t address, float& kp, float& ki, float& kd, uint32_t& qpps)
{
    return readVelocityPID(address, READM1PID, kp, ki, kd, qpps);
}
bool RoboClaw_ComHandler::ReadM2VelocityPID(uint8_t address, float& kp, float& ki, float& kd, uint32_t& qpps)
{
    return readVelocityPID(address, READM2PID, kp, ki, kd, qpps);
}

bool RoboClaw_ComHandler::SetMainVoltages(uint8_t address, uint16_t min, uint16_t max)
{
    return write_n(Packet(address, SETMAINVOLTAGES).u16(min).u16(max).bytes);
}
bool RoboClaw_ComHandler::SetLogicVoltages(uint8_t address, uint16_t min, uint16_t max)
{
    return write_n(Packet(address, SETLOGICVOLTAGES).u16(min).u16(max).bytes);
}
bool RoboClaw_ComHandler::ReadMinMaxMainVoltages(uint8_t address, uint16_t& min, uint16_t& max)
{
    return readPair16(address, GETMINMAXMAINVOLTAGES, min, max);
}
bool RoboClaw_ComHandler::ReadMinMaxLogicVoltages(uint8_t address, uint16_t& min, uint16_t& max)
{
    return readPair16(address, GETMINMAXLOGICVOLTAGES, min, max);
}

bool RoboClaw_ComHandler::SetM1PositionPID(uint8_t address, float kp, float ki, float kd, uint32_t kiMax,
                                           uint32_t deadzone, uint32_t min, uint32_t max)
{
    return write_n(Packet(address, SETM1POSPID).u32(fixedPoint(kd, 1024)).u32(fixedPoint(kp, 1024))
                       .u32(fixedPoint(ki, 1024)).u32(kiMax).u32(deadzone).u32(min).u32(max).bytes);
}
bool RoboClaw_ComHandler::SetM2PositionPID(uint8_t address, float kp, float ki, float kd, uint32_t kiMax,
                                           uint32_t deadzone, uint32_t min, uint32_t max)
{
    return write_n(Packet(address, SETM2POSPID).u32(fixedPoint(kd, 1024)).u32(fixedPoint(kp, 1024))
                       .u32(fixedPoint(ki, 1024)).u32(kiMax).u32(deadzone).u32(min).u32(max).bytes);
}

// Reads seven values, 28 bytes plus checksum, in one try. Only the gains pass through raw locals
// for scaling; the limits are written straight to the caller's variables, and only after the
// checksum has matched.
bool RoboClaw_ComHandler::readPositionPID(uint8_t address, uint8_t command, float& kp, float& ki, float& kd,
                                          uint32_t& kiMax, uint32_t& deadzone, uint32_t& min, uint32_t& max)
{
    uint32_t p = 0, i = 0, d = 0;
    if (!read_n(address, command, {&p, &i, &d, &kiMax, &deadzone, &min, &max}))
        return false;
    kp = float(p) / 1024;
    ki = float(i) / 1024;
    kd = float(d) / 1024;
    return true;
}
bool RoboClaw_ComHandler::ReadM1PositionPID(uint8_t address, float& kp, float& ki, float& kd, uint32_t& kiMax,
                                            uint32_t& deadzone, uint32_t& min, uint32_t& max)
{
    return readPositionPID(address, READM1POSPID, kp, ki, kd, kiMax, deadzone, min, max);
}
bool RoboClaw_ComHandler::ReadM2PositionPID(uint8_t address, float& kp, float& ki, float& kd, uint32_t& kiMax,
                                            uint32_t& deadzone, uint32_t& min, uint32_t& max)
{
    return readPositionPID(address, READM2POSPID, kp, ki, kd, kiMax, deadzone, min, max);
}

bool RoboClaw_ComHandler::SpeedAccelDeccelPositionM1(uint8_t address, uint32_t accel, uint32_t speed,
                                                     uint32_t deccel, uint32_t position, uint8_t buffer)
{
    return write_n(
        Packet(address, M1SPEEDACCELDECCELPOS).u32(accel).u32(speed).u32(deccel).u32(position).u8(buffer).bytes);
}
bool RoboClaw_ComHandler::SpeedAccelDeccelPositionM2(uint8_t address, uint32_t accel, uint32_t speed,
                                                     uint32_t deccel, uint32_t position, uint8_t buffer)
{
    return write_n(
        Packet(address, M2SPEEDACCELDECCELPOS).u32(accel).u32(speed).u32(deccel).u32(position).u8(buffer).bytes);
}
bool RoboClaw_ComHandler::SpeedAccelDeccelPositionM1M2(uint8_t address, uint32_t accel1, uint32_t speed1,
                                                       uint32_t deccel1, uint32_t position1, uint32_t accel2,
                                                       uint32_t speed2, uint32_t deccel2, uint32_t position2,
                                                       uint8_t buffer)
{
    // Four values for motor 1, then the same four for motor 2, then the buffer byte: 35 bytes
    // before the checksum.
    return write_n(Packet(address, MIXEDSPEEDACCELDECCELPOS)
                       .u32(accel1)
                       .u32(speed1)
                       .u32(deccel1)
                       .u32(position1)
                       .u32(accel2)
                       .u32(speed2)
                       .u32(deccel2)
                       .u32(position2)
                       .u8(buffer)
                       .bytes);
}
bool RoboClaw_ComHandler::SetM1DefaultAccel(uint8_t address, uint32_t accel)
{
    return write_n(Packet(address, SETM1DEFAULTACCEL).u32(accel).bytes);
}
bool RoboClaw_ComHandler::SetM2DefaultAccel(uint8_t address, uint32_t accel)
{
    return write_n(Packet(address, SETM2DEFAULTACCEL).u32(accel).bytes);
}
bool RoboClaw_ComHandler::SetPinFunctions(uint8_t address, uint8_t s3mode, uint8_t s4mode, uint8_t s5mode)
{
    return write_n({address, SETPINFUNCTIONS, s3mode, s4mode, s5mode});
}

// Three bytes fit neither the pair readers nor read_n, so this calls requestRetried directly. A
// timeout or port error therefore reaches the caller as an exception, while a persistent checksum
// mismatch returns false.
bool RoboClaw_ComHandler::GetPinFunctions(uint8_t address, uint8_t& s3mode, uint8_t& s4mode, uint8_t& s5mode)
{
    std::vector<uint8_t> data;
    if (!requestRetried(address, GETPINFUNCTIONS, 3, data))
        return false;
    s3mode = data[0];
    s4mode = data[1];
    s5mode = data[2];
    return true;
}

bool RoboClaw_ComHandler::SetDeadBand(uint8_t address, uint8_t min, uint8_t max)
{
    return write_n({address, SETDEADBAND, min, max});
}
bool RoboClaw_ComHandler::GetDeadBand(uint8_t address, uint8_t& min, uint8_t& max)
{
    return readPair8(address, GETDEADBAND, min, max);
}
// Both counts come from the same reply, so they belong to one exchange, which two separate encoder
// reads could not ensure. A single try is made.
bool RoboClaw_ComHandler::ReadEncoders(uint8_t address, uint32_t& enc1, uint32_t& enc2)
{
    return read_n(address, GETENCODERS, {&enc1, &enc2});
}
bool RoboClaw_ComHandler::ReadISpeeds(uint8_t address, uint32_t& ispeed1, uint32_t& ispeed2)
{
    return read_n(address, GETISPEEDS, {&ispeed1, &ispeed2});
}
bool RoboClaw_ComHandler::RestoreDefaults(uint8_t address) { return write_n({address, RESTOREDEFAULTS}); }

// temp is assigned in either case and becomes 0 on failure, so the return value has to be checked
// before using it.
bool RoboClaw_ComHandler::ReadTemp(uint8_t address, uint16_t& temp)
{
    bool valid = false;
    temp = Read2(address, GETTEMP, &valid);
    return valid;
}
bool RoboClaw_ComHandler::ReadTemp2(uint8_t address, uint16_t& temp)
{
    bool valid = false;
    temp = Read2(address, GETTEMP2, &valid);
    return valid;
}

// The word can be passed to getErrorCodeString. A failed read also returns 0, which would decode
// as no error at all; valid tells the two apart.
uint32_t RoboClaw_ComHandler::ReadError(uint8_t address, bool* valid) { return Read4(address, GETERROR, valid); }

bool RoboClaw_ComHandler::ReadEncoderModes(uint8_t address, uint8_t& m1mode, uint8_t& m2mode)
{
    return readPair8(address, GETENCODERMODE, m1mode, m2mode);
}
bool RoboClaw_ComHandler::SetM1EncoderMode(uint8_t address, uint8_t mode) { return write_n({address, SETM1ENCODERMODE, mode}); }
bool RoboClaw_ComHandler::SetM2EncoderMode(uint8_t address, uint8_t mode) { return write_n({address, SETM2ENCODERMODE, mode}); }
// The device takes this command only with its fixed key.
bool RoboClaw_ComHandler::WriteNVM(uint8_t address) { return write_n({address, WRITENVM, 0xE2, 0x2E, 0xAB, 0x7A}); }
// Sent through write_n despite its name: the device answers with an acknowledgement, not with
// data.
bool RoboClaw_ComHandler::ReadNVM(uint8_t address) { return write_n({address, READNVM}); }
bool RoboClaw_ComHandler::SetConfig(uint8_t address, uint16_t config) { return write_n(Packet(address, SETCONFIG).u16(config).bytes); }

// Goes through a local so that config keeps its old value when the read fails.
bool RoboClaw_ComHandler::GetConfig(uint8_t address, uint16_t& config)
{
    bool valid = false;
    const uint16_t value = Read2(address, GETCONFIG, &valid);
    if (valid)
        config = value;
    return valid;
}

// The command carries a second 32-bit field, sent as 0. The matching read returns two values as
// well.
bool RoboClaw_ComHandler::SetM1MaxCurrent(uint8_t address, uint32_t max)
{
    return write_n(Packet(address, SETM1MAXCURRENT).u32(max).u32(0).bytes);
}
bool RoboClaw_ComHandler::SetM2MaxCurrent(uint8_t address, uint32_t max)
{
    return write_n(Packet(address, SETM2MAXCURRENT).u32(max).u32(0).bytes);
}
bool RoboClaw_ComHandler::ReadM1MaxCurrent(uint8_t address, uint32_t& max)
{
    // The second value is requested and dropped, because leaving it out would put the checksum
    // four bytes too early.
    uint32_t unused = 0;
    return read_n(address, GETM1MAXCURRENT, {&max, &unused});
}
bool RoboClaw_ComHandler::ReadM2MaxCurrent(uint8_t address, uint32_t& max)
{
    uint32_t unused = 0;
    return read_n(address, GETM2MAXCURRENT, {&max, &unused});
}
bool RoboClaw_ComHandler::SetPWMMode(uint8_t address, uint8_t mode) { return write_n({address, SETPWMMODE, mode}); }

// Built on Read1, so a timeout or port error is thrown; false means that the checksum failed on
// every try. mode is changed only on success.
bool RoboClaw_ComHandler::GetPWMMode(uint8_t address, uint8_t& mode)
{
    bool valid = false;
    const uint8_t value = Read1(address, GETPWMMODE, &valid);
    if (valid)
        mode = value;
    return valid;
}

// Fetches two 16-bit values as one 32-bit read, the first in the upper half: 0x00640032 gives 100
// and 50. It inherits the retries of Read4, and both outputs stay untouched on failure.
bool RoboClaw_ComHandler::readPair16(uint8_t address, uint8_t command, uint16_t& first, uint16_t& second)
{
    bool valid = false;
    const uint32_t value = Read4(address, command, &valid);
    if (valid) {
        first = uint16_t(value >> 16);
        second = uint16_t(value);
    }
    return valid;
}

// The same split for two single bytes: 0x0A14 gives 10 and 20.
bool RoboClaw_ComHandler::readPair8(uint8_t address, uint8_t command, uint8_t& first, uint8_t& second)
{
    bool valid = false;
    const uint16_t value = Read2(address, command, &valid);
    if (valid) {
        first = uint8_t(value >> 8);
        second = uint8_t(value);
    }
    return valid;
}

// Decodes a status word into two parallel lists, names separated by spaces and texts by
// semicolons. A word with bits 0 and 16 set gives the names ERROR_ESTOP WARN_OVERCURRENTM1.
// Previous contents are discarded, bits without a table entry add nothing, and a word of 0 leaves
// both strings empty.
void RoboClaw_ComHandler::getErrorCodeString(uint32_t word, std::string& names, std::string& texts)
{
    names.clear();
    texts.clear();
    for (const ErrorBit& e : errorBits) {
        if (word & (1u << e.bit)) {
            names += e.name;
            texts += e.text;
        }
    }
    // Cuts the separator after the last entry. The checks are needed because pop_back on an empty
    // string is undefined and the size subtraction would wrap around.
    if (!names.empty())
        names.pop_back();
    if (texts.size() >= 2)
        texts.resize(texts.size() - 2);
}

} // namespace Kelvara
