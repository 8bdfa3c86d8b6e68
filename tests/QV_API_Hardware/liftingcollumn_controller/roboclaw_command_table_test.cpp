// Every packet-serial command of the RoboClaw handler: the method call, the exact request bytes a
// device receives, and the outputs taken from its reply. The peer expects one exact frame per case
// and fails on anything unexpected or left over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>

#include "QV_API/Logging.h"
#include "QV_API_Hardware/liftingcollumn_controller/RoboClaw_ComHandler.h"
#include "support/Pty.h"

using namespace std::chrono_literals;
using Kelvara::RoboClaw_ComHandler;
using qvtest::Bytes;
using qvtest::hex;

namespace {

// The lambdas pass this address to the handler and the expected requests start with it, so both
// sides of a case agree on the device.
constexpr uint8_t A = 0x80; // device address
using H = RoboClaw_ComHandler;

// High byte first: be16(0x1234) gives 12 34. A negative value is cast to unsigned by the caller,
// so uint16_t(-300) is 0xFED4 and gives FE D4.
Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
// Same order as be16, for four bytes: be32(uint32_t(-5)) gives FF FF FF FB. The casts keep the low
// eight bits of each shift, which a brace list would otherwise refuse as narrowing.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Joins fields in the order given, which is their order on the wire. An element written as {1} is
// a single byte of value 1, so one-byte fields can stand next to be16 and be32 results.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Appends the checksum high byte first. It comes from the handler's own crc16, so the table proves
// where the CRC stands and what it covers, not the algorithm; RoboClawCrc in the protocol test
// checks that against a fixed value.
Bytes withCrc(Bytes bytes)
{
    // Computed before the two pushes, because the CRC does not cover itself.
    const uint16_t crc = H::crc16(bytes);
    bytes.push_back(uint8_t(crc >> 8));
    bytes.push_back(uint8_t(crc));
    return bytes;
}

// Distinct 32-bit values, so a field sent in the wrong place shows.
constexpr uint32_t v1 = 0x01020304, v2 = 0x05060708, v3 = 0x090A0B0C, v4 = 0x0D0E0F10, v5 = 0x11121314,
                   v6 = 0x15161718, v7 = 0x191A1B1C, v8 = 0x1D1E1F20;

// One row of the table. W and R fill it in, and the parameterised test turns it into the full
// frame and reply, so CRCs and the write acknowledgement are not stored here.
struct CommandCase {
    // Also becomes the last part of the test's name, so gtest needs it to be unique and made of
    // letters, digits and underscores.
    std::string name;
    Bytes request; // address, command and data, without the CRC
    // Decides two things in the test: whether the request gets a CRC, and whether the reply is one
    // acknowledgement byte or data with a CRC.
    bool isRead;
    Bytes replyData;                   // a read's reply before its CRC
    std::function<bool(H&)> call;      // the call under test; checks its outputs, returns its result
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Without it a failing case would be printed as a dump of the object's bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// A write: the request framed with its CRC, acknowledged with 0xFF.
CommandCase W(std::string name, uint8_t command, Bytes data, std::function<bool(H&)> call)
{
    // The reply data stays empty because the test supplies the same acknowledgement for every
    // write. For ForwardM1 the request stored here is 80 00 5A, and the test adds the CRC.
    return {std::move(name), cat({{A, command}, data}), false, {}, std::move(call)};
}
// A read: address and command only; the reply's CRC covers them and the reply data.
CommandCase R(std::string name, uint8_t command, Bytes reply, std::function<bool(H&)> call)
{
    // The request is complete with these two bytes: unlike a write, a read is sent without a CRC.
    return {std::move(name), {A, command}, true, std::move(reply), std::move(call)};
}

// Builds the rows. Commands with the same signature and data layout share a list of name, number
// and member pointer and a loop that makes their lambdas; the others get a row each. The call's
// arguments follow the handler's parameters while the expected bytes follow the wire, so the two
// orders are written down independently. A new command needs one more row or list entry.
std::vector<CommandCase> commandTable()
{
    std::vector<CommandCase> t;
    // One-byte writes, commands 0 to 13 and the others that carry a single byte.
    using OneByte = bool (H::*)(uint8_t, uint8_t);
    // The element type fixes the signature, so a handler method whose parameters change stops this
    // list from compiling.
    const std::vector<std::tuple<const char*, uint8_t, OneByte>> oneByte{
        {"ForwardM1", 0, &H::ForwardM1},
        {"BackwardM1", 1, &H::BackwardM1},
        {"SetMinVoltageMainBattery", 2, &H::SetMinVoltageMainBattery},
        {"SetMaxVoltageMainBattery", 3, &H::SetMaxVoltageMainBattery},
        {"ForwardM2", 4, &H::ForwardM2},
        {"BackwardM2", 5, &H::BackwardM2},
        {"ForwardBackwardM1", 6, &H::ForwardBackwardM1},
        {"ForwardBackwardM2", 7, &H::ForwardBackwardM2},
        {"ForwardMixed", 8, &H::ForwardMixed},
        {"BackwardMixed", 9, &H::BackwardMixed},
        {"TurnRightMixed", 10, &H::TurnRightMixed},
        {"TurnLeftMixed", 11, &H::TurnLeftMixed},
        {"ForwardBackwardMixed", 12, &H::ForwardBackwardMixed},
        {"LeftRightMixed", 13, &H::LeftRightMixed},
        {"SetMinVoltageLogicBattery", 26, &H::SetMinVoltageLogicBattery},
        {"SetMaxVoltageLogicBattery", 27, &H::SetMaxVoltageLogicBattery},
        {"SetM1EncoderMode", 92, &H::SetM1EncoderMode},
        {"SetM2EncoderMode", 93, &H::SetM2EncoderMode},
        {"SetPWMMode", 148, &H::SetPWMMode},
    };
    // The number and the method come from the same list entry, so a method that sends its
    // neighbour's command number fails. The init capture copies the member pointer, since the
    // lambda runs long after the loop variables are gone.
    for (const auto& [name, command, method] : oneByte)
        t.push_back(W(name, command, {0x5A}, [method = method](H& h) { return (h.*method)(A, 0x5A); }));

    // Writes without data.
    t.push_back(W("ResetEncoders", 20, {}, [](H& h) { return h.ResetEncoders(A); }));
    // With no data the frame is just address, command and CRC: 80 50 and two checksum bytes.
    t.push_back(W("RestoreDefaults", 80, {}, [](H& h) { return h.RestoreDefaults(A); }));
    // Listed as a write although its name says read: the request carries a CRC and the device
    // answers with the one-byte acknowledgement, not with data.
    t.push_back(W("ReadNVM", 95, {}, [](H& h) { return h.ReadNVM(A); }));
    // The caller passes only the address; the handler has to add these four data bytes itself.
    t.push_back(W("WriteNVM", 94, {0xE2, 0x2E, 0xAB, 0x7A}, [](H& h) { return h.WriteNVM(A); }));

    // 16- and 32-bit writes.
    t.push_back(W("SetEncM1", 22, be32(uint32_t(-1234)), [](H& h) { return h.SetEncM1(A, -1234); }));
    // v1 is below the largest int, so the cast keeps its value and the same four bytes are
    // expected.
    t.push_back(W("SetEncM2", 23, be32(v1), [](H& h) { return h.SetEncM2(A, int(v1)); }));
    t.push_back(W("DutyM1", 32, be16(0x1234), [](H& h) { return h.DutyM1(A, 0x1234); }));
    t.push_back(W("DutyM2", 33, be16(0x1234), [](H& h) { return h.DutyM2(A, 0x1234); }));
    // Two different values, so exchanged motors would show: the data is 12 34 56 78.
    t.push_back(W("DutyM1M2", 34, cat({be16(0x1234), be16(0x5678)}), [](H& h) { return h.DutyM1M2(A, 0x1234, 0x5678); }));
    t.push_back(W("SpeedM1", 35, be32(v1), [](H& h) { return h.SpeedM1(A, v1); }));
    t.push_back(W("SpeedM2", 36, be32(v1), [](H& h) { return h.SpeedM2(A, v1); }));
    t.push_back(W("SpeedM1M2", 37, cat({be32(v1), be32(v2)}), [](H& h) { return h.SpeedM1M2(A, v1, v2); }));
    t.push_back(W("SpeedAccelM1", 38, cat({be32(v1), be32(v2)}), [](H& h) { return h.SpeedAccelM1(A, v1, v2); }));
    t.push_back(W("SpeedAccelM2", 39, cat({be32(v1), be32(v2)}), [](H& h) { return h.SpeedAccelM2(A, v1, v2); }));
    t.push_back(W("SpeedAccelM1M2", 40, cat({be32(v1), be32(v2), be32(v3)}),
                  [](H& h) { return h.SpeedAccelM1M2(A, v1, v2, v3); }));
    // The last argument travels as one byte, not as a 32-bit field, so the data is 4 + 4 + 1 = 9
    // bytes.
    t.push_back(W("SpeedDistanceM1", 41, cat({be32(v1), be32(v2), {1}}),
                  [](H& h) { return h.SpeedDistanceM1(A, v1, v2, 1); }));
    t.push_back(W("SpeedDistanceM2", 42, cat({be32(v1), be32(v2), {1}}),
                  [](H& h) { return h.SpeedDistanceM2(A, v1, v2, 1); }));
    // Four 32-bit fields and the final byte make 17 data bytes.
    t.push_back(W("SpeedDistanceM1M2", 43, cat({be32(v1), be32(v2), be32(v3), be32(v4), {1}}),
                  [](H& h) { return h.SpeedDistanceM1M2(A, v1, v2, v3, v4, 1); }));
    t.push_back(W("SpeedAccelDistanceM1", 44, cat({be32(v1), be32(v2), be32(v3), {1}}),
                  [](H& h) { return h.SpeedAccelDistanceM1(A, v1, v2, v3, 1); }));
    t.push_back(W("SpeedAccelDistanceM2", 45, cat({be32(v1), be32(v2), be32(v3), {1}}),
                  [](H& h) { return h.SpeedAccelDistanceM2(A, v1, v2, v3, 1); }));
    t.push_back(W("SpeedAccelDistanceM1M2", 46, cat({be32(v1), be32(v2), be32(v3), be32(v4), be32(v5), {1}}),
                  [](H& h) { return h.SpeedAccelDistanceM1M2(A, v1, v2, v3, v4, v5, 1); }));
    t.push_back(W("SpeedAccelM1M2_2", 50, cat({be32(v1), be32(v2), be32(v3), be32(v4)}),
                  [](H& h) { return h.SpeedAccelM1M2_2(A, v1, v2, v3, v4); }));
    t.push_back(W("SpeedAccelDistanceM1M2_2", 51,
                  cat({be32(v1), be32(v2), be32(v3), be32(v4), be32(v5), be32(v6), {1}}),
                  [](H& h) { return h.SpeedAccelDistanceM1M2_2(A, v1, v2, v3, v4, v5, v6, 1); }));
    // Fields of mixed width: two bytes, then four, giving 12 34 01 02 03 04. Widening the first
    // one to 32 bits would shift the rest.
    t.push_back(W("DutyAccelM1", 52, cat({be16(0x1234), be32(v1)}), [](H& h) { return h.DutyAccelM1(A, 0x1234, v1); }));
    t.push_back(W("DutyAccelM2", 53, cat({be16(0x1234), be32(v1)}), [](H& h) { return h.DutyAccelM2(A, 0x1234, v1); }));
    // The fields alternate between 16 and 32 bits, in the order of the parameters, for 12 data
    // bytes in all.
    t.push_back(W("DutyAccelM1M2", 54, cat({be16(0x1234), be32(v1), be16(0x5678), be32(v2)}),
                  [](H& h) { return h.DutyAccelM1M2(A, 0x1234, v1, 0x5678, v2); }));
    t.push_back(W("SetMainVoltages", 57, cat({be16(0x0102), be16(0x0304)}),
                  [](H& h) { return h.SetMainVoltages(A, 0x0102, 0x0304); }));
    t.push_back(W("SetLogicVoltages", 58, cat({be16(0x0102), be16(0x0304)}),
                  [](H& h) { return h.SetLogicVoltages(A, 0x0102, 0x0304); }));
    t.push_back(W("SpeedAccelDeccelPositionM1", 65, cat({be32(v1), be32(v2), be32(v3), be32(v4), {1}}),
                  [](H& h) { return h.SpeedAccelDeccelPositionM1(A, v1, v2, v3, v4, 1); }));
    t.push_back(W("SpeedAccelDeccelPositionM2", 66, cat({be32(v1), be32(v2), be32(v3), be32(v4), {1}}),
                  [](H& h) { return h.SpeedAccelDeccelPositionM2(A, v1, v2, v3, v4, 1); }));
    // The longest request of the table: 8 x 4 + 1 = 33 data bytes, or 37 with address, command and
    // CRC. All eight values differ, so any two fields exchanged would show.
    t.push_back(W("SpeedAccelDeccelPositionM1M2", 67,
                  cat({be32(v1), be32(v2), be32(v3), be32(v4), be32(v5), be32(v6), be32(v7), be32(v8), {1}}),
                  [](H& h) { return h.SpeedAccelDeccelPositionM1M2(A, v1, v2, v3, v4, v5, v6, v7, v8, 1); }));
    t.push_back(W("SetM1DefaultAccel", 68, be32(v1), [](H& h) { return h.SetM1DefaultAccel(A, v1); }));
    t.push_back(W("SetM2DefaultAccel", 69, be32(v1), [](H& h) { return h.SetM2DefaultAccel(A, v1); }));
    t.push_back(W("SetPinFunctions", 74, {1, 4, 5}, [](H& h) { return h.SetPinFunctions(A, 1, 4, 5); }));
    t.push_back(W("SetDeadBand", 76, {3, 7}, [](H& h) { return h.SetDeadBand(A, 3, 7); }));
    // The two bytes differ and the top bit is set, so swapped bytes or a value cut to 15 bits
    // would show; 80 01 is expected.
    t.push_back(W("SetConfig", 98, be16(0x8001), [](H& h) { return h.SetConfig(A, 0x8001); }));
    // The method takes one value but the command has two 32-bit fields, so the handler must fill
    // the second with zero. Leaving it out would make the frame four bytes short.
    t.push_back(W("SetM1MaxCurrent", 133, cat({be32(v1), be32(0)}), [](H& h) { return h.SetM1MaxCurrent(A, v1); }));
    t.push_back(W("SetM2MaxCurrent", 134, cat({be32(v1), be32(0)}), [](H& h) { return h.SetM2MaxCurrent(A, v1); }));

    // Gains travel as fixed point in the order D, P, I: x65536 for velocity, x1024 for position.
    const Bytes velocityGains = cat({be32(0x00020000), be32(0x00018000), be32(0x00004000), be32(1000)});
    // The arguments are P = 1.5, I = 0.25, D = 2.0, while D is sent first: 2.0 x 65536 = 0x20000,
    // 1.5 x 65536 = 0x18000, 0.25 x 65536 = 0x4000. These gains are exact in binary, so rounding
    // plays no part. The final 1000 is sent unscaled.
    t.push_back(W("SetM1VelocityPID", 28, velocityGains, [](H& h) { return h.SetM1VelocityPID(A, 1.5f, 0.25f, 2.0f, 1000); }));
    t.push_back(W("SetM2VelocityPID", 29, velocityGains, [](H& h) { return h.SetM2VelocityPID(A, 1.5f, 0.25f, 2.0f, 1000); }));
    // The same gains at the smaller scale: 2.0 x 1024 = 0x800, 1.5 x 1024 = 0x600, 0.25 x 1024 =
    // 0x100. The four integers after them are not scaled and differ, so their order is checked
    // too.
    const Bytes positionGains = cat({be32(0x800), be32(0x600), be32(0x100), be32(10), be32(20), be32(30), be32(40)});
    t.push_back(W("SetM1PositionPID", 61, positionGains,
                  [](H& h) { return h.SetM1PositionPID(A, 1.5f, 0.25f, 2.0f, 10, 20, 30, 40); }));
    t.push_back(W("SetM2PositionPID", 62, positionGains,
                  [](H& h) { return h.SetM2PositionPID(A, 1.5f, 0.25f, 2.0f, 10, 20, 30, 40); }));

    // Reads of a 32-bit value and a status byte.
    using ValueStatus = uint32_t (H::*)(uint8_t, uint8_t*, bool*);
    const std::vector<std::tuple<const char*, uint8_t, ValueStatus>> valueStatus{
        {"ReadEncM1", 16, &H::ReadEncM1},       {"ReadEncM2", 17, &H::ReadEncM2},
        {"ReadSpeedM1", 18, &H::ReadSpeedM1},   {"ReadSpeedM2", 19, &H::ReadSpeedM2},
        {"ReadISpeedM1", 30, &H::ReadISpeedM1}, {"ReadISpeedM2", 31, &H::ReadISpeedM2},
    };
    // The reply data is FF FF FF FB 02: four value bytes, then the status.
    for (const auto& [name, command, method] : valueStatus)
        t.push_back(R(name, command, cat({be32(uint32_t(-5)), {0x02}}), [method = method](H& h) {
            // Starts at a value other than the expected 2, so a status that is not written fails
            // the check.
            uint8_t status = 0;
            bool valid = false;
            // The method returns the count as unsigned; the cast brings back the sign, so
            // 0xFFFFFFFB compares as -5.
            EXPECT_EQ(int32_t((h.*method)(A, &status, &valid)), -5);
            EXPECT_EQ(status, 0x02);
            // The return value is taken by the count, so validity comes through the pointer and
            // serves as the result of the call.
            return valid;
        }));

    // 16-bit values returned with their validity.
    using Value16 = uint16_t (H::*)(uint8_t, bool*);
    // The list is a temporary, which the range-based for keeps alive until the loop ends.
    for (const auto& [name, command, method] : std::vector<std::tuple<const char*, uint8_t, Value16>>{
             {"ReadMainBatteryVoltage", 24, &H::ReadMainBatteryVoltage},
             {"ReadLogicBatteryVoltage", 25, &H::ReadLogicBatteryVoltage}})
        t.push_back(R(name, command, be16(0x0123), [method = method](H& h) {
            // Starts false, so only the handler can make the case pass.
            bool valid = false;
            EXPECT_EQ((h.*method)(A, &valid), 0x0123);
            return valid;
        }));

    // Pairs: the high half goes to the first output.
    using Pair8 = bool (H::*)(uint8_t, uint8_t&, uint8_t&);
    for (const auto& [name, command, method] : std::vector<std::tuple<const char*, uint8_t, Pair8>>{
             {"ReadBuffers", 47, &H::ReadBuffers}, {"GetDeadBand", 77, &H::GetDeadBand},
             {"ReadEncoderModes", 91, &H::ReadEncoderModes}})
        t.push_back(R(name, command, {0x12, 0x34}, [method = method](H& h) {
            // Both start at zero, which is neither expected value, so an output left unwritten
            // fails as surely as swapped ones.
            uint8_t first = 0, second = 0;
            const bool ok = (h.*method)(A, first, second);
            EXPECT_EQ(first, 0x12);
            EXPECT_EQ(second, 0x34);
            return ok;
        }));
    using Pair16s = bool (H::*)(uint8_t, int16_t&, int16_t&);
    // A negative first value checks the sign: the bytes FE D4 must come out as -300, not as 65236.
    // The second value is positive and different, so an exchange shows as well.
    for (const auto& [name, command, method] : std::vector<std::tuple<const char*, uint8_t, Pair16s>>{
             {"ReadPWMs", 48, &H::ReadPWMs}, {"ReadCurrents", 49, &H::ReadCurrents}})
        t.push_back(R(name, command, cat({be16(uint16_t(-300)), be16(0x0456)}), [method = method](H& h) {
            int16_t first = 0, second = 0;
            const bool ok = (h.*method)(A, first, second);
            EXPECT_EQ(first, -300);
            EXPECT_EQ(second, 0x0456);
            return ok;
        }));
    using Pair16 = bool (H::*)(uint8_t, uint16_t&, uint16_t&);
    for (const auto& [name, command, method] : std::vector<std::tuple<const char*, uint8_t, Pair16>>{
             {"ReadMinMaxMainVoltages", 59, &H::ReadMinMaxMainVoltages},
             {"ReadMinMaxLogicVoltages", 60, &H::ReadMinMaxLogicVoltages}})
        t.push_back(R(name, command, cat({be16(0x0102), be16(0x0304)}), [method = method](H& h) {
            uint16_t first = 0, second = 0;
            const bool ok = (h.*method)(A, first, second);
            EXPECT_EQ(first, 0x0102);
            EXPECT_EQ(second, 0x0304);
            return ok;
        }));

    // Velocity PID: P, I, D (each /65536) and qpps.
    using VelocityRead = bool (H::*)(uint8_t, float&, float&, float&, uint32_t&);
    // The reply order differs from the order of SetM1VelocityPID, which sends D first. Reading it
    // with the write's layout would put 0.25 into d instead of 2.0.
    for (const auto& [name, command, method] : std::vector<std::tuple<const char*, uint8_t, VelocityRead>>{
             {"ReadM1VelocityPID", 55, &H::ReadM1VelocityPID}, {"ReadM2VelocityPID", 56, &H::ReadM2VelocityPID}})
        t.push_back(R(name, command, cat({be32(0x00018000), be32(0x00004000), be32(0x00020000), be32(1000)}),
                      [method = method](H& h) {
                          float p = 0, i = 0, d = 0;
                          uint32_t qpps = 0;
                          const bool ok = (h.*method)(A, p, i, d, qpps);
                          // 0x18000 is 98304, and 98304 / 65536 = 1.5.
                          EXPECT_FLOAT_EQ(p, 1.5f);
                          EXPECT_FLOAT_EQ(i, 0.25f);
                          EXPECT_FLOAT_EQ(d, 2.0f);
                          EXPECT_EQ(qpps, 1000u);
                          return ok;
                      }));
    // Position PID: P, I, D (each /1024) and four integers.
    using PositionRead = bool (H::*)(uint8_t, float&, float&, float&, uint32_t&, uint32_t&, uint32_t&, uint32_t&);
    // Seven 32-bit fields, 28 data bytes. The gains are divided by 1024, so 0x600 = 1536 gives
    // 1.5; dividing by the velocity scale would give about 0.023.
    for (const auto& [name, command, method] : std::vector<std::tuple<const char*, uint8_t, PositionRead>>{
             {"ReadM1PositionPID", 63, &H::ReadM1PositionPID}, {"ReadM2PositionPID", 64, &H::ReadM2PositionPID}})
        t.push_back(R(name, command,
                      cat({be32(0x600), be32(0x100), be32(0x800), be32(10), be32(20), be32(30), be32(40)}),
                      [method = method](H& h) {
                          float p = 0, i = 0, d = 0;
                          // The reply holds 10, 20, 30 and 40 in this order, so any two exchanged
                          // outputs are noticed.
                          uint32_t kiMax = 0, deadzone = 0, min = 0, max = 0;
                          const bool ok = (h.*method)(A, p, i, d, kiMax, deadzone, min, max);
                          EXPECT_FLOAT_EQ(p, 1.5f);
                          EXPECT_FLOAT_EQ(i, 0.25f);
                          EXPECT_FLOAT_EQ(d, 2.0f);
                          EXPECT_EQ(kiMax, 10u);
                          EXPECT_EQ(deadzone, 20u);
                          EXPECT_EQ(min, 30u);
                          EXPECT_EQ(max, 40u);
                          return ok;
                      }));

    using Pair32 = bool (H::*)(uint8_t, uint32_t&, uint32_t&);
    // Both values are unsigned 32-bit and come back through references, with the bool as the only
    // sign of validity.
    for (const auto& [name, command, method] : std::vector<std::tuple<const char*, uint8_t, Pair32>>{
             {"ReadEncoders", 78, &H::ReadEncoders}, {"ReadISpeeds", 79, &H::ReadISpeeds}})
        t.push_back(R(name, command, cat({be32(v1), be32(v2)}), [method = method](H& h) {
            uint32_t first = 0, second = 0;
            const bool ok = (h.*method)(A, first, second);
            EXPECT_EQ(first, v1);
            EXPECT_EQ(second, v2);
            return ok;
        }));
    using MaxCurrent = bool (H::*)(uint8_t, uint32_t&);
    // The reply has eight data bytes but the method hands out only the first four. It must still
    // read the second value, because the CRC comes after it and covers it.
    for (const auto& [name, command, method] : std::vector<std::tuple<const char*, uint8_t, MaxCurrent>>{
             {"ReadM1MaxCurrent", 135, &H::ReadM1MaxCurrent}, {"ReadM2MaxCurrent", 136, &H::ReadM2MaxCurrent}})
        t.push_back(R(name, command, cat({be32(v1), be32(v2)}), [method = method](H& h) {
            uint32_t max = 0;
            const bool ok = (h.*method)(A, max);
            EXPECT_EQ(max, v1);
            return ok;
        }));

    using Temperature = bool (H::*)(uint8_t, uint16_t&);
    // GetConfig stands with the temperatures because it has the same signature and the same
    // two-byte reply.
    for (const auto& [name, command, method] : std::vector<std::tuple<const char*, uint8_t, Temperature>>{
             {"ReadTemp", 82, &H::ReadTemp}, {"ReadTemp2", 83, &H::ReadTemp2}, {"GetConfig", 99, &H::GetConfig}})
        t.push_back(R(name, command, be16(0x0321), [method = method](H& h) {
            uint16_t value = 0;
            const bool ok = (h.*method)(A, value);
            EXPECT_EQ(value, 0x0321);
            return ok;
        }));

    // The three low bytes all differ, so a wrong byte order changes the word. As the word itself
    // is the return value, the lambda returns the validity flag.
    t.push_back(R("ReadError", 90, be32(0x00C00401), [](H& h) {
        bool valid = false;
        EXPECT_EQ(h.ReadError(A, &valid), 0x00C00401u);
        return valid;
    }));
    // The same three bytes that SetPinFunctions sends with command 74, now read back into separate
    // outputs.
    t.push_back(R("GetPinFunctions", 75, {1, 4, 5}, [](H& h) {
        uint8_t s3 = 0, s4 = 0, s5 = 0;
        const bool ok = h.GetPinFunctions(A, s3, s4, s5);
        EXPECT_EQ(s3, 1);
        EXPECT_EQ(s4, 4);
        EXPECT_EQ(s5, 5);
        return ok;
    }));
    // The shortest reply data of the table: one byte, followed by the two CRC bytes.
    t.push_back(R("GetPWMMode", 149, {1}, [](H& h) {
        uint8_t mode = 0;
        const bool ok = h.GetPWMMode(A, mode);
        EXPECT_EQ(mode, 1);
        return ok;
    }));
    // 26 characters including the newline, which belongs to the text and must reach the caller.
    const std::string version = "USB Roboclaw 2x7a v4.1.34\n";
    Bytes versionReply(version.begin(), version.end());
    // The terminating zero is part of the reply data, so the CRC covers it too.
    versionReply.push_back(0);
    // The lambda takes its own copy of the text, because the local string is gone once the table
    // has been returned.
    t.push_back(R("ReadVersion", 21, versionReply, [version](H& h) {
        // The 26 characters and their zero need 27 of these 48 bytes.
        char text[48] = {};
        const bool ok = h.ReadVersion(A, text);
        EXPECT_STREQ(text, version.c_str());
        return ok;
    }));
    return t;
}

// gtest makes a new object for each case, so every command gets its own terminal pair, peer and
// open handler, and nothing left over from one case can reach the next.
class RoboClawCommandTable : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override { handler.setupSerial(Kelvara::createGetLogger("roboclaw_table"), pty.devicePath(), 115200); }
    void TearDown() override
    {
        // The peer is stopped before the handler closes its port, so it is no longer serving the
        // line when that end goes away.
        sim.stop();
        handler.closeSerial();
    }

    // Declared first because the simulator is built on it; members are destroyed in reverse order,
    // so the pair outlives its user.
    qvtest::PtyPair pty;
    qvtest::PtySimulator sim{pty};
    RoboClaw_ComHandler handler;
};

// Builds the full frame and reply from the row, gives both to the peer, runs the call and then
// looks at the line from both sides: what the handler returned and what the peer received.
TEST_P(RoboClawCommandTable, SendsTheExactFrameAndReadsTheReply)
{
    const CommandCase& c = GetParam();
    // The stored request lacks its CRC, which is added for writes only: 80 00 5A grows by two
    // bytes, while 80 10 is sent as it stands.
    const Bytes frame = c.isRead ? c.request : withCrc(c.request);
    Bytes reply{0xFF};
    if (c.isRead) {
        // The reply's CRC covers the request's address and command as well.
        const Bytes checked = withCrc(cat({c.request, c.replyData}));
        // Drops the request's bytes again, as the device does not repeat them. For ReadEncM1 the
        // checked bytes are 80 10 FF FF FF FB 02 and the CRC, and the reply is the last seven of
        // them.
        reply.assign(checked.begin() + long(c.request.size()), checked.end());
    }
    // Must come before the call, which waits for the answer and would otherwise find a peer with
    // nothing to say.
    sim.expect(frame, reply);

    // This also runs the lambda's own checks of the outputs, which report separately from the
    // returned result.
    EXPECT_TRUE(c.call(handler));
    EXPECT_TRUE(sim.waitScriptDone(5s)) << "the frame never arrived";
    EXPECT_TRUE(sim.unexpected().empty()) << ::testing::PrintToString(sim.unexpected());
    // Compares everything the peer received, so a frame sent twice fails here even if its first
    // copy was answered properly.
    EXPECT_EQ(hex(sim.received()), hex(frame)) << "nothing more than the one frame";
}

// The last argument names each case after its row, so a failure shows the command instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Commands, RoboClawCommandTable, ::testing::ValuesIn(commandTable()),
                         [](const auto& info) { return info.param.name; });

} // namespace
