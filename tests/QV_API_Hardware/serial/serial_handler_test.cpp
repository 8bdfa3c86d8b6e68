// SerialComHandler against a pty peer: the exact bytes it writes, reads bounded as a whole,
// and the errors of a port that is gone.
#include <gtest/gtest.h>

#include <poll.h>

#include <future>
#include <stdexcept>

#include "QV_API/ControlSingleton.h"
#include "QV_API_Hardware/serial/LogBuffer.h"
#include "QV_API_Hardware/SerialComHandler.h"
#include "support/BoundedWait.h"
#include "support/Pty.h"

using namespace std::chrono_literals;
using qvtest::logged;
using Kelvara::SerialComHandler;
using qvtest::Bytes;
using qvtest::PtyFault;
using qvtest::PtyMisbehaviour;
using qvtest::PtyPair;
using qvtest::PtySimulator;

namespace {

constexpr uint64_t oneSecond_US = 1000000;

// Returns the text of a std::runtime_error thrown by f, or "" when f returns normally, so a
// comparison with expected text also fails when nothing was thrown. Exceptions of other types pass
// through to the test framework.
std::string errorText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

PtyFault fault(PtyMisbehaviour kind, std::chrono::milliseconds delay = 0ms, size_t pieceSize = 1)
{
    PtyFault f;
    f.kind = kind;
    f.delay = delay;
    f.pieceSize = pieceSize;
    return f;
}

class SerialHandlerTest : public ::testing::Test {
protected:
    // A failed ASSERT in here makes googletest skip the test body, so the tests can rely on an
    // open port.
    void SetUp() override
    {
        Kelvara::ControlSingleton::GetInstance();
        ASSERT_TRUE(handler.setupSerial(Kelvara::defaultLogger(), pty.devicePath(), 115200));
    }
    // Runs before the members are destroyed, so the peer stops while the pty and the handler still
    // exist.
    void TearDown() override { sim.stop(); }

    // Sends `request` and returns the handler's readN of n bytes after it.
    bool ask(const Bytes& request, Bytes& out, uint64_t n, uint64_t timeout_US, bool throwOnTimeout = false)
    {
        // writeN gets a modifiable copy, which leaves the caller's request as it was.
        Bytes copy = request;
        handler.writeN(copy);
        return handler.readN(timeout_US, out, n, throwOnTimeout);
    }

    // The order matters: sim is built on pty, and destruction goes in reverse, so the handler goes
    // first and the pty last.
    PtyPair pty;
    PtySimulator sim{pty};
    SerialComHandler handler;
};

// One call on the handler and the complete byte sequence it must put on the wire.
struct WriteCase {
    const char* name;
    std::function<void(SerialComHandler&)> write;
    Bytes wire;
};

// googletest finds this by argument type and prints the case's name in failure messages instead of
// the object's raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class SerialWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SerialWriteTest, PutsExactBytesOnTheWire)
{
    PtyPair pty;
    SerialComHandler handler;
    ASSERT_TRUE(handler.setupSerial(Kelvara::defaultLogger(), pty.devicePath(), 115200));
    PtySimulator sim(pty, PtySimulator::silent());
    GetParam().write(handler);
    // Two waits pin the length from both sides. For writeUInt16 two bytes must arrive, and then a
    // third must stay away for 50 ms.
    ASSERT_TRUE(sim.waitForReceived(GetParam().wire.size(), qvtest::kDeadline)) << qvtest::hex(sim.received());
    EXPECT_FALSE(sim.waitForReceived(GetParam().wire.size() + 1, 50ms));
    EXPECT_EQ(qvtest::hex(sim.received()), qvtest::hex(GetParam().wire));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SerialWriteTest,
    ::testing::Values(WriteCase{"UInt16LowByteFirst", [](SerialComHandler& h) { h.writeUInt16(0x1234); }, {0x34, 0x12}},
                      WriteCase{"UInt8", [](SerialComHandler& h) { h.writeUInt8(0x7F); }, {0x7F}},
                      WriteCase{"StringZeroTerminated", [](SerialComHandler& h) { h.writeString("ab"); }, {0x61, 0x62, 0x00}},
                      WriteCase{"EmptyStringIsOneZero", [](SerialComHandler& h) { h.writeString(""); }, {0x00}},
                      WriteCase{"WriteN",
                                [](SerialComHandler& h) {
                                    // The 0 in the middle shows that writeN goes by length and not
                                    // by a terminator. With the single byte from write, five bytes
                                    // reach the wire.
                                    Bytes b{1, 2, 0, 255};
                                    EXPECT_EQ(h.writeN(b), 4u);
                                    EXPECT_EQ(h.write(9), 1u);
                                },
                                {1, 2, 0, 255, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialHandlerTest, ReadGathersAReplyArrivingInPieces)
{
    // Pieces of two split the reply into "xy" and, 50 ms later, "z", so one readN has to join two
    // arrivals. The 0xEE already in out shows that the result is appended.
    sim.expect({0x10}, {'x', 'y', 'z'}, fault(PtyMisbehaviour::Pieces, 50ms, 2));
    Bytes out{0xEE};
    ASSERT_TRUE(ask({0x10}, out, 3, oneSecond_US));
    EXPECT_EQ(out, (Bytes{0xEE, 'x', 'y', 'z'}));
}

TEST_F(SerialHandlerTest, ShortReplyTimesOutAndLeavesOutputUntouched)
{
    // Two bytes come where three are wanted, so the read runs its full 200 ms. The 7 in out must
    // stay alone: a partial result is not handed over.
    sim.expect({0x11}, {1, 2});
    Bytes out{7};
    EXPECT_FALSE(ask({0x11}, out, 3, 200000));
    EXPECT_TRUE(handler.timedOut);
    EXPECT_EQ(out, Bytes{7});

    // The same short reply, now with an exception asked for. It also shows that the first read
    // used up its two bytes: left waiting, they would make four with these and satisfy a read of
    // three.
    sim.expect({0x12}, {1, 2});
    const std::string error = errorText([&] { ask({0x12}, out, 3, 200000, true); });
    // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
    EXPECT_EQ(error.rfind("Serial Read Timeout. Error: = ", 0), 0u) << error;
    EXPECT_EQ(out, Bytes{7});
    EXPECT_TRUE(logged("Serial Read Timeout. Error: = "));
}

TEST_F(SerialHandlerTest, TimeoutBoundsTheWholeReadWhileBytesTrickleIn)
{
    // Ten bytes 60 ms apart take over half a second; a 150 ms read must not wait for them.
    sim.expect({0x13}, Bytes(10, 0x55), fault(PtyMisbehaviour::Pieces, 60ms, 1));
    Bytes out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ask({0x13}, out, 10, 150000));
    // The limit lies between the 150 ms timeout and the roughly 540 ms of the trickle. A timer
    // restarted by each byte would never expire, as the gaps of 60 ms are shorter than 150 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(450ms));
    EXPECT_TRUE(out.empty());
}

TEST_F(SerialHandlerTest, ReadEndsWhenTheDeadlineFallsInAStream)
{
    // The deadline falls while a long reply streams in, so the timer often completes with a read
    // completion already queued behind it; that read must not be restarted (nothing would bound it).
    const Bytes reply(48 * 1024, 0x5A);
    // Whether the timer and a read completion coincide depends on timing, so one round proves
    // little.
    for (int round = 0; round < 60; ++round) {
        sim.expect({0x14}, reply, fault(PtyMisbehaviour::Pieces, 0ms, 512));
        Bytes out;
        // Asking for 96 KiB of a 48 KiB reply means that only the 3 ms timeout can end the read.
        // It runs on its own thread so that a hang can be noticed here.
        auto done = std::async(std::launch::async, [&] { return ask({0x14}, out, 2 * reply.size(), 3000); });
        // A future from std::async waits for its task when destroyed, so leaving the test with a
        // read still hanging would block as well.
        if (done.wait_for(5s) != std::future_status::ready) {
            pty.vanish(); // lets the hung read fail so the test can end
            FAIL() << "read hung in round " << round;
        }
        EXPECT_FALSE(done.get());
        // The rest of the reply, so the peer can finish writing it.
        ASSERT_TRUE(qvtest::waitUntil([&] {
            qvtest::drain(pty.slaveFd());
            return sim.waitScriptDone(1ms);
        }));
        // Takes what was written between the last drain and the end of the script, so that it does
        // not run into the next round.
        qvtest::drain(pty.slaveFd());
    }
}

TEST_F(SerialHandlerTest, DiscardInputDropsWhatWaitsWithoutWaiting)
{
    sim.send({1, 2, 3});
    pollfd waiting{pty.slaveFd(), POLLIN, 0};
    // Waits until input has reached the port. Discarding earlier would drop nothing, and the bytes
    // would turn up in the read below.
    ASSERT_GT(::poll(&waiting, 1, 5000), 0);
    handler.discardInput();
    Bytes out;
    EXPECT_FALSE(handler.readN(100000, out, 1, false));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(handler.portGone()) << "a quiet port is not a gone one";
}

TEST_F(SerialHandlerTest, ReadsTakeWhatHasArrivedAndNothingBeyondIt)
{
    sim.send({1, 2, 3, 4, 5});
    pollfd waiting{pty.slaveFd(), POLLIN, 0};
    ASSERT_GT(::poll(&waiting, 1, 5000), 0);
    Bytes out{0xEE};
    // Five bytes are waiting and at most three are taken; the other two must still be there for
    // the readN that follows.
    EXPECT_EQ(handler.readSome(oneSecond_US, out, 3), 3u);
    EXPECT_EQ(out, (Bytes{0xEE, 1, 2, 3}));
    EXPECT_TRUE(handler.readN(oneSecond_US, out, 2, true));
    EXPECT_EQ(out, (Bytes{0xEE, 1, 2, 3, 4, 5}));

    // With nothing left, readSome reports 0 and sets timedOut instead of throwing, and out keeps
    // its six bytes.
    EXPECT_EQ(handler.readSome(50000, out, 8), 0u);
    EXPECT_TRUE(handler.timedOut);
    EXPECT_EQ(out.size(), 6u);
    EXPECT_FALSE(handler.portGone());
}

TEST_F(SerialHandlerTest, ReadOnAClosedPortIsRefused)
{
    handler.closeSerial();
    Bytes out;
    // Passing false for throwOnTimeout silences timeouts only; a closed port throws all the same.
    for (const auto& read : std::vector<std::function<void()>>{[&] { handler.readN(oneSecond_US, out, 1, false); },
                                                               [&] { handler.readSome(oneSecond_US, out, 1); }})
        EXPECT_EQ(errorText(read), "Serial Read. Error: = port is not open");
}

TEST_F(SerialHandlerTest, ZeroByteReadSucceedsAtOnce)
{
    Bytes out{1};
    // The peer sends nothing, so a read that waited for even one byte would use up its second and
    // throw.
    EXPECT_TRUE(handler.readN(oneSecond_US, out, 0, true));
    EXPECT_EQ(out, Bytes{1});
}

TEST_F(SerialHandlerTest, ReadAllDrainsUntilOneTimeout)
{
    Bytes out;
    // readAll is not told how many bytes to expect, so running out of time is its normal end. On a
    // quiet line the result is 0 and not an error.
    EXPECT_EQ(handler.readAll(50000, out), 0u);
    sim.expect({0x15}, {1, 2, 3, 4, 5});
    Bytes request{0x15};
    handler.writeN(request);
    EXPECT_EQ(handler.readAll(200000, out), 5u);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(SerialHandlerTest, ReadStringStopsAtZeroAndAppends)
{
    // The zero ends the string and is not stored: "pre-" becomes "pre-ab".
    sim.expect({0x16}, {'a', 'b', 0});
    handler.write(0x16);
    std::string text = "pre-";
    EXPECT_TRUE(handler.readString(oneSecond_US, text));
    EXPECT_EQ(text, "pre-ab");

    // No zero follows, so the read times out, and readString throws without being asked to.
    sim.expect({0x17}, {'a', 'b'});
    handler.write(0x17);
    const std::string error = errorText([&] { handler.readString(200000, text); });
    EXPECT_EQ(error.rfind("Serial Read Timeout. Error: = ", 0), 0u) << error;

    // With a length of 3 the zero is ordinary data, and the text is replaced instead of extended.
    // The expected string needs its explicit length too, or it would end at the zero.
    sim.expect({0x18}, {'q', 0, 'r'});
    handler.write(0x18);
    EXPECT_TRUE(handler.readString(oneSecond_US, text, 3));
    EXPECT_EQ(text, std::string("q\0r", 3));
}

TEST_F(SerialHandlerTest, ZeroByteReadsAsFalse)
{
    // Two zeros, one for each overload of read.
    sim.expect({0x19}, {0, 0});
    handler.write(0x19);
    uint8_t byte = 42;
    // The result follows the value of the byte, so false does not mean that nothing came; byte
    // changing from 42 to 0 shows that one was read.
    EXPECT_FALSE(handler.read(oneSecond_US, byte));
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(handler.read(oneSecond_US), 0);
    EXPECT_TRUE(sim.unexpected().empty());
}

TEST_F(SerialHandlerTest, SecondSetupIsRefusedAndKeepsThePort)
{
    const std::string error = errorText([&] { handler.setupSerial(Kelvara::defaultLogger(), pty.devicePath(), 9600); });
    EXPECT_EQ(error, "error : port is already opened...");
    // An exchange after the refusal shows that the first connection still works.
    sim.expect({0x1A}, {0x1B});
    Bytes out;
    EXPECT_TRUE(ask({0x1A}, out, 1, oneSecond_US));
    EXPECT_EQ(out, Bytes{0x1B});
}

TEST_F(SerialHandlerTest, CloseThenSetupAgain)
{
    EXPECT_TRUE(handler.closeSerial());
    ASSERT_TRUE(handler.setupSerial(Kelvara::defaultLogger(), pty.devicePath(), 115200));
    // A full exchange, since a successful setup alone would not show that the reopened port
    // carries data both ways.
    sim.expect({0x1C}, {0x1D});
    Bytes out;
    EXPECT_TRUE(ask({0x1C}, out, 1, oneSecond_US));
}

TEST(SerialSetupTest, MissingPortIsReportedWithItsPath)
{
    Kelvara::ControlSingleton::GetInstance();
    SerialComHandler handler;
    const std::string error =
        errorText([&] { handler.setupSerial(Kelvara::defaultLogger(), "/nonexistent/tty.none", 115200); });
    EXPECT_EQ(error, "error : port_->open() failed...com_port_name=/nonexistent/tty.none, e= No such file or directory");
}

TEST_F(SerialHandlerTest, VanishedPortFailsReadsAndWrites)
{
    // The request byte sets off the loss of the port. The read has five seconds and does not throw
    // on timeout, so the error can only come from the port.
    sim.expect({0x1E}, {}, fault(PtyMisbehaviour::Vanish));
    Bytes out;
    const std::string readError = errorText([&] { ask({0x1E}, out, 1, 5 * oneSecond_US); });
    EXPECT_EQ(readError.rfind("Serial Read. Error: = ", 0), 0u) << readError;
    EXPECT_FALSE(handler.timedOut);
    EXPECT_TRUE(handler.portGone()) << "told apart from a timeout";
    EXPECT_TRUE(logged("Serial Read. Error: = "));

    const std::string writeError = errorText([&] { handler.writeString("gone"); });
    EXPECT_EQ(writeError.rfind("Error Writing To Data on Serial Port ", 0), 0u) << writeError;
}

TEST(SerialStalledPeerTest, WriteToAPeerThatNeverReadsFailsWithinItsDeadline)
{
    Kelvara::ControlSingleton::GetInstance();
    PtyPair pty; // nothing reads the far end, so the pty's buffer fills
    SerialComHandler handler;
    ASSERT_TRUE(handler.setupSerial(Kelvara::defaultLogger(), pty.devicePath(), 115200));
    Bytes chunk(4096, 0x55);
    std::string error;
    // Offers up to 4 MiB in 4 KiB chunks and stops at the first error, so the test need not know
    // the size of the pty's buffer. If no write fails, error stays empty and the comparison below
    // fails.
    for (int i = 0; i < 1024 && error.empty(); ++i)
        error = QV_BOUNDED(errorText([&] { handler.writeN(chunk); }));
    EXPECT_EQ(error, "Error Writing To Data on Serial Port the port took no data in time");
    EXPECT_FALSE(handler.portGone()) << "a stalled peer is not a vanished port";
}

} // namespace
