// The packet-serial handler byte for byte against a simulated RoboClaw on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "QV_API_Hardware/liftingcollumn_controller/RoboClaw_ComHandler.h"
#include "support/RoboClawSimulator.h"

using namespace std::chrono_literals;
using Kelvara::RoboClaw_ComHandler;
using qvtest::Bytes;
using qvtest::RoboClawSimulator;
using Fault = RoboClawSimulator::Fault;

namespace {

// 0x80, the first byte of the packets spelled out in the tests below.
constexpr uint8_t address = 128;

// Reads keep the default timeout (1 s), which holds on a loaded machine; the silent cases wait
// for it once.
class RoboClawProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        handler.setupSerial(Kelvara::createGetLogger("roboclaw_test"), device.devicePath(), 115200);
    }
    void TearDown() override { handler.closeSerial(); }

    // Declared before the handler, so the simulated device exists when SetUp asks for its path and
    // is destroyed only after the handler.
    RoboClawSimulator device{address};
    RoboClaw_ComHandler handler;
};

// 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits. The one-shot
// function and the byte-by-byte members must agree on it.
TEST(RoboClawCrc, IsCrc16Xmodem)
{
    const std::string check = "123456789";
    EXPECT_EQ(RoboClaw_ComHandler::crc16(Bytes(check.begin(), check.end())), 0x31C3);
    RoboClaw_ComHandler h;
    // Starts the running value afresh; the updates build on whatever was there before.
    h.crc_clear();
    for (char c : check)
        h.crc_update(uint8_t(c));
    EXPECT_EQ(h.crc_get(), 0x31C3);
}

TEST_F(RoboClawProtocol, WriteCommandIsFramedWithAddressAndCrc)
{
    EXPECT_TRUE(handler.ForwardM1(address, 64));
    // 64 is 0x40, and the last two bytes are the CRC of 80 00 40, high byte first.
    EXPECT_EQ(qvtest::hex(device.received()), "80 00 40 73 9e");
    EXPECT_EQ(device.drive(), 64);
}

TEST_F(RoboClawProtocol, VelocityPidSendsFixedPointGainsInDpiOrder)
{
    ASSERT_TRUE(handler.SetM1VelocityPID(address, 20.0f, 0.5f, 0.0f, 1000));
    const auto sent = device.requestsFor(28);
    // An assertion rather than an expectation, since sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    // D = 0 comes first, then P = 20 x 65536 = 0x140000, then I = 0.5 x 65536 = 0x8000, and last
    // 1000 = 0x3E8 without scaling.
    EXPECT_EQ(qvtest::hex(sent[0].data), "00 00 00 00 00 14 00 00 00 00 80 00 00 00 03 e8");
}

TEST_F(RoboClawProtocol, ReadCommandSendsAddressAndCommandOnly)
{
    device.setEncoder(-5);
    // Neither this nor the flag starts at its expected result, so both have to be written by the
    // read.
    uint8_t status = 0xAA;
    bool valid = false;
    const uint32_t count = handler.ReadEncM1(address, &status, &valid);
    // Two bytes and no CRC: command 16 is 0x10.
    EXPECT_EQ(qvtest::hex(device.received()), "80 10");
    EXPECT_TRUE(valid);
    EXPECT_EQ(int32_t(count), -5);
    EXPECT_EQ(status, 0);
}

// The sign selects the command and only the magnitude is sent: -30 becomes command 1 with 30. Zero
// counts as forward, command 0.
TEST_F(RoboClawProtocol, DutyOfEitherSignPicksForwardOrBackward)
{
    ASSERT_TRUE(handler.ForwardBackwardDutyM1(address, -30));
    ASSERT_TRUE(handler.ForwardBackwardDutyM1(address, 0));
    const auto sent = device.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].command, 1);
    EXPECT_EQ(sent[0].data, Bytes{30});
    EXPECT_EQ(sent[1].command, 0);
    EXPECT_EQ(sent[1].data, Bytes{0});
}

TEST_F(RoboClawProtocol, VersionPinsBuffersAndEncoderSet)
{
    device.setVersion("USB Roboclaw 2x15a v4.2.8\n");
    device.setPinModes(0, 4, 5);
    device.setBuffers(3);
    char version[48] = {};
    ASSERT_TRUE(handler.ReadVersion(address, version));
    EXPECT_STREQ(version, "USB Roboclaw 2x15a v4.2.8\n");
    // 9 is none of the expected modes, so an output that is not filled in fails.
    uint8_t s3 = 9, s4 = 9, s5 = 9;
    ASSERT_TRUE(handler.GetPinFunctions(address, s3, s4, s5));
    EXPECT_EQ(s3, 0);
    EXPECT_EQ(s4, 4);
    EXPECT_EQ(s5, 5);
    uint8_t m1 = 0, m2 = 0;
    ASSERT_TRUE(handler.ReadBuffers(address, m1, m2));
    EXPECT_EQ(m1, 3);
    // Only the first buffer was set above; 128 is what the simulator reports for the other one.
    EXPECT_EQ(m2, 128);
    ASSERT_TRUE(handler.SetEncM1(address, -1234));
    EXPECT_EQ(device.encoder(), -1234);
}

// One way for the device to misbehave, with the result the caller should see and the number of
// packets it should take.
struct MisbehaviourCase {
    const char* name;
    Fault fault;
    int times;      // -1: every request
    uint8_t command; // the command under test, and the one that misbehaves
    std::function<bool(RoboClaw_ComHandler&)> call;
    bool expectOk;
    // Counts the first packet too, so 1 means that nothing was resent.
    size_t expectRequests;
};

void PrintTo(const MisbehaviourCase& c, std::ostream* os) { *os << c.name; }

bool writeForward(RoboClaw_ComHandler& h) { return h.ForwardM1(address, 10); }
bool readError(RoboClaw_ComHandler& h)
{
    // Starts true, so a failed read passes as a failure only if the handler clears the flag.
    bool valid = true;
    h.ReadError(address, &valid);
    return valid;
}
bool readEncoders(RoboClaw_ComHandler& h)
{
    uint32_t a = 0, b = 0;
    return h.ReadEncoders(address, a, b);
}

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface instead of TestWithParam.
class RoboClawMisbehaviour : public RoboClawProtocol, public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(RoboClawMisbehaviour, RetriesAsTheProtocolSays)
{
    const MisbehaviourCase& c = GetParam();
    // Bound to the command under test, so the fault is not used up by another request.
    device.misbehave(c.fault, c.times, c.command);
    EXPECT_EQ(c.call(handler), c.expectOk);
    EXPECT_EQ(device.requestsFor(c.command).size(), c.expectRequests);
    // Every packet of a resent write is the same.
    const auto sent = device.requestsFor(c.command);
    // An empty list skips the loop, so front() is called only when there is a first packet.
    for (const auto& r : sent)
        EXPECT_EQ(r.data, sent.front().data);
}

// A NAK or a bad CRC leads to at most three packets, and one fault followed by a good answer
// succeeds on the second. Silence ends the exchange after a single packet. ReadEncoders differs
// from ReadError: one bad CRC already makes it fail, without asking again.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoboClawMisbehaviour,
    ::testing::Values(MisbehaviourCase{"NakAlwaysSendsThreePackets", Fault::Nak, -1, 0, writeForward, false, 3},
                      MisbehaviourCase{"NakOnceIsResent", Fault::Nak, 1, 0, writeForward, true, 2},
                      MisbehaviourCase{"SilentWriteGivesUpAfterOneTimeout", Fault::Silence, 1, 0, writeForward,
                                       false, 1},
                      MisbehaviourCase{"BadCrcAlwaysAsksThreeTimes", Fault::CorruptCrc, -1, 90, readError, false, 3},
                      MisbehaviourCase{"BadCrcOnceAsksAgain", Fault::CorruptCrc, 1, 90, readError, true, 2},
                      MisbehaviourCase{"SilentReadGivesUpAfterOneTimeout", Fault::Silence, 1, 90, readError, false,
                                       1},
                      MisbehaviourCase{"ReadNDoesNotAskAgain", Fault::CorruptCrc, 1, 78, readEncoders, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoboClawProtocol, ReadNLeavesOutputsAloneOnBadCrc)
{
    device.setEncoder(77);
    device.misbehave(Fault::CorruptCrc, 1, 78);
    // Recognisable start values: after the rejected reply they must still be there, which shows
    // that nothing is stored before the CRC is checked.
    uint32_t enc1 = 0xDEAD, enc2 = 0xBEEF;
    EXPECT_FALSE(handler.ReadEncoders(address, enc1, enc2));
    EXPECT_EQ(enc1, 0xDEADu);
    EXPECT_EQ(enc2, 0xBEEFu);
    // The fault was set for one request only, so the same call now succeeds and overwrites the
    // start values.
    EXPECT_TRUE(handler.ReadEncoders(address, enc1, enc2));
    EXPECT_EQ(enc1, 77u);
}

TEST_F(RoboClawProtocol, TimeoutsThatReachTheCaller)
{
    // No command is named and the count is -1, so each of the calls below meets silence. These
    // three let the timeout out as an exception, whereas a silent ReadError reports it through its
    // validity flag.
    device.misbehave(Fault::Silence, -1);
    char version[48] = {};
    EXPECT_THROW(handler.ReadVersion(address, version), std::runtime_error);
    uint8_t s3 = 0, s4 = 0, s5 = 0;
    EXPECT_THROW(handler.GetPinFunctions(address, s3, s4, s5), std::runtime_error);
    uint8_t mode = 0;
    EXPECT_THROW(handler.GetPWMMode(address, mode), std::runtime_error);
}

TEST_F(RoboClawProtocol, LateReplyDoesNotShiftTheNextExchanges)
{
    device.setEncoder(1000);
    device.setBuffers(128, 7);
    // 1500 ms is longer than the 1 s read timeout, so the answer to command 16 arrives after the
    // handler has given up on it.
    device.misbehave(Fault::Late, 1, 16, 1500ms);
    bool valid = true;
    // The status pointer may be null; the caller then gets only the count and its validity.
    handler.ReadEncM1(address, nullptr, &valid);
    EXPECT_FALSE(valid);
    // Waits until the late bytes really lie unread on the line. Without this the next read could
    // run before they arrive and the test would prove nothing.
    ASSERT_TRUE(device.waitForUnreadReply(5s));

    uint8_t m1 = 0, m2 = 0;
    EXPECT_TRUE(handler.ReadBuffers(address, m1, m2));
    EXPECT_EQ(m2, 7);
    // One request is enough only if the stale bytes were dropped first; taken as the start of this
    // reply, they would have spoiled the buffer values.
    EXPECT_EQ(device.requestsFor(47).size(), 1u);
    EXPECT_TRUE(handler.ForwardM1(address, 5));
    EXPECT_EQ(device.requestsFor(0).size(), 1u);
}

struct ErrorWordCase {
    uint32_t word;
    const char* names;
    const char* texts;
};

void PrintTo(const ErrorWordCase& c, std::ostream* os) { *os << "word " << c.word; }

class RoboClawErrorWord : public ::testing::TestWithParam<ErrorWordCase> {};

TEST_P(RoboClawErrorWord, NamesAndDescriptionsWithoutTrailingSeparator)
{
    // Filled beforehand to show that the function replaces the strings instead of appending to
    // them, also when the word yields no names at all.
    std::string names = "stale", texts = "stale";
    RoboClaw_ComHandler::getErrorCodeString(GetParam().word, names, texts);
    EXPECT_EQ(names, GetParam().names);
    EXPECT_EQ(texts, GetParam().texts);
}

// Names are joined by a space and descriptions by a semicolon and a space, with nothing after the
// last. The third word sets bits 12 to 15 and 24 to 31, which have no name and add nothing.
INSTANTIATE_TEST_SUITE_P(
    Words, RoboClawErrorWord,
    ::testing::Values(ErrorWordCase{0, "", ""},
                      ErrorWordCase{(1u << 0) | (1u << 10), "ERROR_ESTOP ERROR_POS1",
                                    "Error: E-stop active; Error: Motor 1 Position Error Limit"},
                      ErrorWordCase{0xF000u | 0xFF000000u, "", ""},
                      ErrorWordCase{1u << 23, "WARN_S5", "Warning: Motor 2 Home/Limit Signal"}));

} // namespace
