// The motion-library layer on its own: reply parsing, unit conversions, and requests, replies and
// alerts on an in-memory link whose far end is a scripted peer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QV_API_Hardware/zaber_controller/zaber_motion/ZaberMotion.h"
#include "support/BoundedWait.h"

using namespace std::chrono_literals;
using namespace zaber::motion;

namespace {

// The far end of an in-memory link: answers each request line through `answer` (no reply when
// it returns ""), records the lines and can send unsolicited bytes.
class Peer {
public:
    using Answer = std::function<std::string(const std::string& line)>;

    Peer() : ends(makeMemoryTransportPair())
    {
        // The thread starts in the body, once every member that run() uses (the transport ends,
        // the mutex, the answer and the stop flag) has been constructed.
        thread = std::thread([this] { run(); });
    }
    ~Peer()
    {
        // run() looks at this flag only between reads, so the join below waits for the current
        // read and for any answer still being worked out. Without the join, destroying a running
        // std::thread would end the whole test program.
        stopping = true;
        thread.join();
    }
    std::shared_ptr<Transport> near() { return ends.first; }
    // Can be called between requests. run() copies the answer for each line, so a line already
    // being answered finishes with the old function and the next line gets the new one.
    void setAnswer(Answer a)
    {
        std::lock_guard lock(mutex);
        answer = std::move(a);
    }
    // Bypasses the answer function, so a test can send an alert that no request asked for. The
    // bytes do not show up in lines(), which holds only what the peer has received.
    void send(const std::string& bytes) { ends.second->write(bytes); }
    // Returns a copy made under the lock, so the caller can walk through it while the peer's
    // thread goes on adding lines.
    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex);
        return received;
    }

private:
    void run()
    {
        std::string buffer;
        char chunk[256];
        while (!stopping) {
            const int n = ends.second->read(chunk, sizeof chunk, 10);
            // A negative count ends the thread, and from then on the peer answers nothing. A count
            // of zero just goes round again, which gives the loop a chance to see the stop flag.
            if (n < 0)
                return;
            buffer.append(chunk, size_t(std::max(n, 0)));
            // Reads need not match lines. If the buffer holds "/1 1 5 get pos\n/1 1 6 ho", the
            // first request is handled now and "/1 1 6 ho" stays until a later read brings its
            // end.
            for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                Answer a;
                {
                    // The line is recorded before its answer goes out, so a test that has its
                    // reply also finds the request in lines(). The answer is copied here but
                    // called after the lock is released: one that sleeps does not hold up
                    // setAnswer() or lines().
                    std::lock_guard lock(mutex);
                    received.push_back(line);
                    a = answer;
                }
                const std::string reply = a ? a(line) : "";
                if (!reply.empty())
                    ends.second->write(reply);
            }
        }
    }

    std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> ends;
    std::mutex mutex;
    Answer answer;
    std::vector<std::string> received;
    // Set by the thread that destroys the peer and read by the peer's own thread, hence atomic.
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// "/1 2 17 get pos" -> {"1", "2", "17", "get pos"}
struct Request {
    int address = 0, axis = 0;
    std::string id, command;
};
// sscanf stops at the first field that does not match, and the fields after it keep their empty or
// zero defaults. A line that ends after the id, such as "/0 0 5", therefore gives an empty
// command, which is how the detection tests recognise the opening broadcast.
Request parseRequest(const std::string& line)
{
    Request r;
    char cmd[128] = {};
    char id[8] = {};
    // The widths are one less than the buffers, leaving room for the terminating zero. The blank
    // before the last field skips the separator, and the field then runs to the end of the line,
    // so a command of several words stays whole.
    std::sscanf(line.c_str(), "/%d %d %7s %127[^\n]", &r.address, &r.axis, id, cmd);
    r.id = id;
    r.command = cmd;
    return r;
}
// Echoes the request's address, axis and id before the body, since the id ties a reply to its
// request. The line "/3 2 17 get pos" with the body "OK BUSY -- 4321" gives "@03 2 17 OK BUSY --
// 4321" and a line end.
std::string replyTo(const std::string& line, const std::string& body)
{
    const Request r = parseRequest(line);
    char head[32];
    std::snprintf(head, sizeof head, "@%02d %d %s ", r.address, r.axis, r.id.c_str());
    return head + body + "\r\n";
}

// Stage types as the built-in table has them.
const DeviceType linearType{30342, "LSM-linear-150", AxisType::LINEAR, 0.047625e-3};
// The last field is the travel per microstep, in degrees here and in millimetres for the linear
// type: 1536000 * 0.000234375 = 360 degrees and 1000000 * 0.000047625 = 47.625 mm, the position
// figures in the conversion test.
const DeviceType rotaryType{30211, "RSW-rotary", AxisType::ROTARY, 0.000234375};

// Handed to the connection as its device type lookup. The pointers lead to namespace-scope
// constants, so they stay valid for the whole run; an id that neither type has gives null.
const DeviceType* lookUp(int id)
{
    for (const DeviceType* t : {&linearType, &rotaryType})
        if (t->id == id)
            return t;
    return nullptr;
}

} // namespace

TEST(ZaberReplyParsing, WellFormedLinesGiveTheirFields)
{
    // An id of -1 stands for a line that carries none. Info lines have no status or warning flag,
    // so their warning is expected empty and all the text after the id is data.
    struct Case {
        const char* line;
        char kind;
        int address, axis, id;
        bool rejected, busy;
        const char* warning;
        const char* data;
    } cases[] = {
        {"@01 0 OK IDLE -- 0", '@', 1, 0, -1, false, false, "--", "0"},
        {"@02 1 17 OK BUSY WR 1234 5678\r", '@', 2, 1, 17, false, true, "WR", "1234 5678"},
        {"@03 2 5 RJ IDLE -- BADDATA", '@', 3, 2, 5, true, false, "--", "BADDATA"},
        {"!01 1 IDLE --", '!', 1, 1, -1, false, false, "--", ""},
        {"!04 2 BUSY FZ 12", '!', 4, 2, -1, false, true, "FZ", "12"},
        {"#01 0 9 cmd info text", '#', 1, 0, 9, false, false, "", "cmd info text"},
        // With the device's comm.checksum on: the checksum is checked and taken off.
        {"@01 0 1 OK IDLE -- 30341:71", '@', 1, 0, 1, false, false, "--", "30341"},
        {"!01 1 IDLE --:96\r", '!', 1, 1, -1, false, false, "--", ""},
        // An info text that merely ends like a checksum stays text.
        {"#01 0 9 at 12:30", '#', 1, 0, 9, false, false, "", "at 12:30"},
    };
    for (const Case& c : cases) {
        Message m;
        std::string error;
        // Stops the test at a line that does not parse, because the field checks below would then
        // compare a message that was not filled in.
        ASSERT_TRUE(parseMessage(c.line, m, &error)) << c.line << ": " << error;
        EXPECT_EQ(m.kind, c.kind) << c.line;
        EXPECT_EQ(m.address, c.address) << c.line;
        EXPECT_EQ(m.axis, c.axis) << c.line;
        EXPECT_EQ(m.id, c.id) << c.line;
        EXPECT_EQ(m.rejected, c.rejected) << c.line;
        EXPECT_EQ(m.busy, c.busy) << c.line;
        EXPECT_EQ(m.warning, c.warning) << c.line;
        EXPECT_EQ(m.data, c.data) << c.line;
    }
}

TEST(ZaberReplyParsing, MalformedLinesAreRefused)
{
    const char* lines[] = {
        "",                         // nothing
        "garbage",                  // no kind
        "@01",                      // truncated after the address
        "@01 1 5 OK",               // truncated after the flag
        "@01 1 5 OK IDLE --",       // no data
        "@01 1 5 XX IDLE -- 0",     // unknown reply flag
        "@01 1 5 OK MAYBE -- 0",    // unknown status
        "@01 1 5 OK IDLE w 0",      // malformed warning flag
        "@x1 1 OK IDLE -- 0",       // address not a number
        "!01 1 IDLE",               // alert without its warning flag
        "@01 0 1 OK IDLE -- 30341:72", // checksum that does not match
        "!01 1 IDLE --:97",            // alert whose checksum does not match
    };
    // Each line gets a fresh Message and is checked with EXPECT, so one wrongly accepted line does
    // not hide the ones after it.
    for (const char* line : lines) {
        Message m;
        EXPECT_FALSE(parseMessage(line, m)) << "'" << line << "'";
    }
}

TEST(ZaberReplyParsing, ChecksumIsTheTwosComplementOfTheBodysSum)
{
    // The characters add up to 1167, which is 143 modulo 256, and 256 - 143 = 113 = 0x71. The body
    // leaves out the leading '@' and the ':' before the checksum; this is the same value as in the
    // parsing test's "30341:71".
    EXPECT_EQ(messageChecksum("01 0 1 OK IDLE -- 30341"), 0x71u);
    // An empty body sums to 0, and its complement has to come out as 0 rather than 256, so the
    // result must be reduced to one byte.
    EXPECT_EQ(messageChecksum(""), 0u);
    // Body and checksum sum to 0 modulo 256.
    const std::string body = "02 1 7 OK BUSY -- 123456";
    unsigned sum = messageChecksum(body);
    for (char c : body)
        sum += static_cast<unsigned char>(c);
    EXPECT_EQ(sum % 256, 0u);
}

// Native speed and acceleration as the protocol defines them: a speed value v is v / 1.6384
// microsteps per second, an acceleration value a is 10000 * a / 1.6384 microsteps per second².
TEST(ZaberUnits, ConversionsBothWaysForLinearAndRotaryTypes)
{
    // For the linear type, a native speed of 1.6384 * 100000 is 100000 microsteps per second,
    // times 0.000047625 mm is 4.7625 mm/s. A native acceleration of 1.6384 * 10 is 10000 * 10 =
    // 100000 microsteps per second², which gives the same 4.7625.
    const DeviceType* linear = &linearType;
    const DeviceType* rotary = &rotaryType;
    struct Case {
        const DeviceType* type;
        Units unit;
        double native, value;
    } cases[] = {
        {linear, Units::LENGTH_MILLIMETRES, 1000000, 47.625},
        {linear, Units::VELOCITY_MILLIMETRES_PER_SECOND, 1.6384 * 100000, 4.7625},
        {linear, Units::ACCELERATION_MILLIMETRES_PER_SECOND_SQUARED, 1.6384 * 10, 4.7625},
        {rotary, Units::ANGLE_DEGREES, 1536000, 360},
        {rotary, Units::ANGULAR_VELOCITY_DEGREES_PER_SECOND, 1.6384 * 1536000, 360},
        {rotary, Units::ANGULAR_ACCELERATION_DEGREES_PER_SECOND_SQUARED, 1.6384 * 153.6, 360},
        {linear, Units::NATIVE, 42, 42},
    };
    for (const Case& c : cases) {
        // The tolerance grows with values above 1 and stays absolute below that: 360 may be off by
        // 3.6e-7, a value of 0.5 by 1e-9.
        EXPECT_NEAR(convertFromNative(c.native, c.unit, c.type), c.value, 1e-9 * std::max(1.0, c.value))
            << c.type->name << " unit " << int(c.unit);
        EXPECT_NEAR(convertToNative(c.value, c.unit, c.type), c.native, 1e-6 * std::max(1.0, c.native))
            << c.type->name << " unit " << int(c.unit);
    }
}

TEST(ZaberUnits, UnknownTypesAndMismatchedUnitsAreErrors)
{
    // Without a type there is no microstep size to scale by. The next two lines fail for another
    // reason: the type is known, but the unit measures the other kind of motion. Native values
    // need no scaling, so the last line works without a type.
    EXPECT_THROW(convertFromNative(1, Units::LENGTH_MILLIMETRES, nullptr), MotionLibException);
    EXPECT_THROW(convertToNative(1, Units::ANGLE_DEGREES, &linearType), MotionLibException);
    EXPECT_THROW(convertFromNative(1, Units::VELOCITY_MILLIMETRES_PER_SECOND, &rotaryType), MotionLibException);
    EXPECT_EQ(convertFromNative(7, Units::NATIVE, nullptr), 7);
}

class ZaberLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        connection = ascii::Connection::openTransport(peer.near());
        // Long enough for a loaded machine; the late-reply test answers after it.
        connection->setDefaultRequestTimeout(1000);
    }
    // Closes the connection while the peer still exists; members are destroyed only after
    // TearDown, the connection pointer before the peer.
    void TearDown() override { connection->close(); }

    Peer peer;
    std::shared_ptr<ascii::Connection> connection;
};

TEST_F(ZaberLink, RequestsCarryAddressAxisAndIdAndTakeTheirReply)
{
    peer.setAnswer([](const std::string& line) { return replyTo(line, "OK BUSY -- 4321"); });
    Message m = connection->genericCommand("get pos", 3, 2);
    EXPECT_EQ(m.address, 3);
    EXPECT_EQ(m.data, "4321");
    EXPECT_TRUE(m.busy);
    connection->genericCommand("home", 3, 1);
    const auto lines = peer.lines();
    // The count guards the indexing below. Exactly two lines also shows that opening the
    // connection sent nothing of its own.
    ASSERT_EQ(lines.size(), 2u);
    const Request first = parseRequest(lines[0]), second = parseRequest(lines[1]);
    EXPECT_EQ(first.command, "get pos");
    EXPECT_EQ(first.axis, 2);
    EXPECT_EQ(second.command, "home");
    EXPECT_NE(first.id, second.id);
}

TEST_F(ZaberLink, EveryFaultyReplyIsAnErrorOfItsOwnRequest)
{
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> answer;
    } cases[] = {
        {"silence", [](const std::string&) { return std::string(); }},
        {"rejection", [](const std::string& l) { return replyTo(l, "RJ IDLE -- BADCOMMAND"); }},
        {"wrong address",
         [](const std::string& l) {
             // Only the address is altered, "@01" becoming "@09". The id still matches the
             // request, so the connection has to compare the address as well to refuse this reply.
             std::string r = replyTo(l, "OK IDLE -- 0");
             return r.replace(0, 3, "@09");
         }},
        {"truncated", [](const std::string& l) { return replyTo(l, "OK"); }},
        {"unknown flag", [](const std::string& l) { return replyTo(l, "OK WHAT -- 0"); }},
        {"noise", [](const std::string&) { return std::string("\x01\xfe~~\r\n"); }},
        {"no id", [](const std::string&) { return std::string("@01 1 OK IDLE -- 0\r\n"); }},
    };
    for (const Case& c : cases) {
        peer.setAnswer(c.answer);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(connection->genericCommand("get pos", 1, 1), MotionLibException) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(5s)) << c.what;
        // The next request, answered properly, gets its own reply and nothing left over.
        peer.setAnswer([](const std::string& l) { return replyTo(l, "OK IDLE -- 77"); });
        // The value 77 appears in none of the faulty answers, so a reply left over from the failed
        // request would show up here as different data.
        EXPECT_EQ(connection->genericCommand("get pos", 1, 1).data, "77") << "after " << c.what;
    }
}

TEST_F(ZaberLink, ALateReplyIsNeverTakenForTheNextRequest)
{
    // The first reply comes after the request has timed out, just before the next one's.
    std::atomic<int> count{0};
    peer.setAnswer([&](const std::string& l) {
        // The first request gives up after 1000 ms while the peer sleeps for 1300. The second is
        // sent meanwhile and waits unread, so the old reply and its own arrive back to back, about
        // 300 ms into its own 1000 ms. Matching by arrival order would return "1".
        if (count++ == 0) {
            std::this_thread::sleep_for(1300ms);
            return replyTo(l, "OK IDLE -- 1");
        }
        return replyTo(l, "OK IDLE -- 2");
    });
    EXPECT_THROW(connection->genericCommand("get pos", 1, 1), MotionLibException);
    EXPECT_EQ(connection->genericCommand("get pos", 1, 1).data, "2");
}

TEST_F(ZaberLink, AlertsReachSubscribersWhileRequestsRun)
{
    // The callback may run on a thread other than the test's, so every use of the vector takes
    // this lock.
    std::mutex mutex;
    std::vector<AlertEvent> alerts;
    AlertSubscription sub = connection->getAlertEvent().subscribe([&](const AlertEvent& e) {
        std::lock_guard lock(mutex);
        alerts.push_back(e);
    });
    // Each reply is preceded by an alert of another device.
    peer.setAnswer([](const std::string& l) { return "!02 1 IDLE --\r\n" + replyTo(l, "OK IDLE -- 5"); });
    // Each of the 20 replies brings one alert ahead of it. With the single alert sent afterwards
    // that makes the 21 waited for below.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(connection->genericCommand("get pos", 1, 1).data, "5");
    peer.send("!03 2 BUSY FZ\r\n");
    QV_WAIT_UNTIL([&] {
        std::lock_guard lock(mutex);
        return alerts.size() == 21;
    }());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(alerts.back().deviceAddress, 3);
        EXPECT_EQ(alerts.back().axisNumber, 2);
        EXPECT_EQ(alerts.back().status, "BUSY");
        EXPECT_EQ(alerts.back().warningFlag, "FZ");
    }
    sub.unsubscribe();
    peer.send("!02 1 IDLE --\r\n");
    // The unsolicited alert and the one ahead of this reply both precede the reply in the stream.
    // Once the reply has been taken, the connection has read past two alerts, and the count must
    // still be 21.
    EXPECT_EQ(connection->genericCommand("get pos", 1, 1).data, "5");
    std::lock_guard lock(mutex);
    EXPECT_EQ(alerts.size(), 21u); // none after unsubscribing
}

TEST_F(ZaberLink, ALinkThatGoesFailsTheWaitingRequestAtOnceAndEveryLaterOne)
{
    // Far longer than the 5 s limit below, so a prompt failure points to the lost link and not to
    // an expired timeout.
    connection->setDefaultRequestTimeout(20000);
    peer.setAnswer([this](const std::string&) {
        // Closes the connection's own end from the peer's thread, while the request is waiting for
        // its reply.
        peer.near()->close();
        return std::string();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(QV_BOUNDED(connection->genericCommand("get pos", 1, 1)), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(5s));
    EXPECT_THROW(connection->genericCommand("get pos", 1, 1), MotionLibException);
}

TEST_F(ZaberLink, DetectionListsEveryDeviceThatAnswersAndIdentifiesThem)
{
    peer.setAnswer([](const std::string& line) {
        const Request r = parseRequest(line);
        // Address 0 reaches every device, so this one request gets two replies with the same id.
        // They come in the order 2, 1, yet the test expects address 1 first: detection has to sort
        // them.
        if (r.address == 0) {
            char both[96];
            std::snprintf(both, sizeof both, "@02 0 %s OK IDLE -- 0\r\n@01 0 %s OK IDLE -- 0\r\n", r.id.c_str(),
                          r.id.c_str());
            return std::string(both);
        }
        const bool rotary = r.address == 2;
        if (r.command == "get deviceid")
            return replyTo(line, rotary ? "OK IDLE -- 30211" : "OK IDLE -- 30342");
        if (r.command == "get system.serial")
            return replyTo(line, "OK IDLE -- " + std::to_string(500 + r.address));
        if (r.command == "get version")
            return replyTo(line, "OK IDLE -- 7.38");
        if (r.command == "get version.build")
            return replyTo(line, "OK IDLE -- 99");
        // One axis per device makes getAxis(2) an error below. A peripheral id of 0 names no
        // separate stage, so the axis type comes from the device id.
        if (r.command == "get system.axiscount" || r.command == "get peripheralid")
            return replyTo(line, r.command == "get peripheralid" ? "OK IDLE -- 0" : "OK IDLE -- 1");
        return replyTo(line, "RJ IDLE -- BADCOMMAND");
    });
    connection->setDeviceTypeLookup(lookUp);
    const auto devices = connection->detectDevices(true);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].getDeviceAddress(), 1);
    EXPECT_EQ(devices[0].getSerialNumber(), 501);
    EXPECT_EQ(devices[0].getAxis(1).getAxisType(), AxisType::LINEAR);
    EXPECT_EQ(devices[1].getAxis(1).getAxisType(), AxisType::ROTARY);
    // Put together from two answers, "7.38" for the version and "99" for the build.
    EXPECT_EQ(devices[1].getFirmwareVersion().toString(), "7.38.99");
    EXPECT_THROW(devices[1].getAxis(2), MotionLibException);
    EXPECT_EQ(parseRequest(peer.lines().front()).command, "");
}

TEST_F(ZaberLink, IdsAreReadUnderEitherSpellingAndTheOneThatAnsweredIsKept)
{
    // A device of the newer firmware generation: the older spellings are unknown commands.
    peer.setAnswer([](const std::string& line) {
        const Request r = parseRequest(line);
        if (r.address == 0)
            return "@01 0 " + r.id + " OK IDLE -- 0\r\n";
        if (r.command == "get device.id")
            return replyTo(line, "OK IDLE -- 30342");
        if (r.command == "get peripheral.id")
            return replyTo(line, "OK IDLE -- 0");
        if (r.command == "get system.serial" || r.command == "get version.build" || r.command == "get system.axiscount")
            return replyTo(line, "OK IDLE -- 1");
        if (r.command == "get version")
            return replyTo(line, "OK IDLE -- 7.38");
        // Refuses "get deviceid", which makes the connection go on to "get device.id".
        return replyTo(line, "RJ IDLE -- BADCOMMAND");
    });
    connection->setDeviceTypeLookup(lookUp);
    auto devices = connection->detectDevices(true);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].getDeviceId(), 30342);
    EXPECT_EQ(devices[0].getAxis(1).getAxisType(), AxisType::LINEAR);
    // Asks the peer afresh on each call, so a later call also includes the requests made since.
    auto commands = [&] {
        std::vector<std::string> out;
        for (const std::string& line : peer.lines())
            out.push_back(parseRequest(line).command);
        return out;
    };
    // The older spelling first, then the other; the peripheral id in the spelling that answered.
    EXPECT_EQ(commands(), (std::vector<std::string>{"", "get deviceid", "get device.id", "get system.serial",
                                                    "get version", "get version.build", "get system.axiscount",
                                                    "get peripheral.id"}));
    // Identified again, the device is asked in its own spelling at once; so is a setting read by
    // its older name.
    const size_t before = peer.lines().size();
    devices[0].identify();
    EXPECT_EQ(devices[0].getSettings().get("deviceid"), 30342);
    const auto all = commands();
    // Skips the lines sent during detection and leaves those of identify() and the settings read.
    // The last expected entry is "get device.id" although the caller asked for "deviceid".
    const std::vector<std::string> again(all.begin() + long(before), all.end());
    EXPECT_EQ(again, (std::vector<std::string>{"get device.id", "get system.serial", "get version",
                                               "get version.build", "get system.axiscount", "get peripheral.id",
                                               "get device.id"}));
    // A setting neither spelling of which the device knows stays an error.
    EXPECT_THROW(devices[0].getSettings().get("system.nothing"), MotionLibException);
}
