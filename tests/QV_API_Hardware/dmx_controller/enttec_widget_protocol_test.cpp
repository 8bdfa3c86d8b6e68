// The widget messages byte for byte against the simulated widget, the RDM discovery message, the
// receipt under each reply fault, and the D2XX layer's blocking, handle checks and bus-less start.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <vector>

#include "QV_API_Hardware/dmx_controller/EnttecProWidget.h"
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"
#include "support/BoundedWait.h"
#include "support/SimulatedDmxWidget.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using namespace Kelvara::d2xx;
using Bytes = std::vector<uint8_t>;
using Fault = qvtest::SimulatedDmxWidget::ReplyFault;
using Clock = std::chrono::steady_clock;

namespace {

// Gives each test a simulated widget on the bus and a link that works on an already open handle,
// so the protocol is tested without the controller, its scan or its handshake.
class OpenWidget : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before FT_Open, since the D2XX calls go to whichever back end is set at the
        // time.
        setD2xxBackend(widget);
        ASSERT_EQ(FT_Open(0, &handle), FT_OK);
        // The read timeout of 1000 ms decides how late a receipt can notice its deadline, and the
        // time limits in the tests below count on it.
        ASSERT_EQ(FT_SetTimeouts(handle, 1000, 1000), FT_OK);
        link.handle = handle;
    }
    void TearDown() override
    {
        // The handle is null if opening failed in SetUp, after which TearDown still runs, or if
        // the test closed it itself.
        if (handle)
            FT_Close(handle);
        setD2xxBackend(nullptr);
    }
    std::shared_ptr<qvtest::SimulatedDmxWidget> widget = std::make_shared<qvtest::SimulatedDmxWidget>();
    FT_HANDLE handle = nullptr;
    EnttecProWidget link;
};

// The header is the start byte 0x7E, the label and the data length, low byte first. A universe of
// 512 bytes, 0x0200, therefore shows 0x00, 0x02.
struct FrameCase {
    const char* name;
    uint8_t label;
    Bytes data;
    Bytes header; // the first bytes the widget must see
};
std::ostream& operator<<(std::ostream& os, const FrameCase& c) { return os << c.name; }

class Frames : public OpenWidget, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, ReachTheWidgetExactly)
{
    const FrameCase& c = GetParam();
    ASSERT_TRUE(link.send(c.label, c.data.data(), c.data.size()));
    const Bytes wire = widget->bytesWrittenTo(0);
    // Five bytes are added to the data: four of header and the end byte 0xE7.
    ASSERT_EQ(wire.size(), c.data.size() + 5);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), c.header);
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.end() - 1), c.data);
    EXPECT_EQ(wire.back(), 0xE7);
    // frame must build exactly what send writes, so its result can stand for the bytes on the
    // wire.
    EXPECT_EQ(EnttecProWidget::frame(c.label, c.data.data(), c.data.size()), wire);
}

// Builds 512 zero bytes and sets the given index and value pairs. Indexes are not checked and must
// lie between 0 and 511.
Bytes universeWith(std::initializer_list<std::pair<int, uint8_t>> slots)
{
    Bytes u(512, 0);
    for (auto [at, value] : slots)
        u[size_t(at)] = value;
    return u;
}

// The serial number request has no data at all, so its frame is just the five framing bytes and
// its length field is zero.
INSTANTIATE_TEST_SUITE_P(
    Labels, Frames,
    ::testing::Values(FrameCase{"ParameterRequest", 3, {0, 0}, {0x7E, 3, 2, 0}},
                      FrameCase{"Universe", 6, universeWith({{1, 127}, {511, 9}}), {0x7E, 6, 0x00, 0x02}},
                      FrameCase{"SerialNumberRequest", 10, {}, {0x7E, 10, 0, 0}},
                      FrameCase{"RdmDiscovery", 11, Bytes(38, 0xAB), {0x7E, 11, 38, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RdmMessage, DiscoveryBroadcastCarriesTheWidgetUidBoundsAndChecksum)
{
    const Bytes bounds{0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The checksum is the sum of the 36 bytes before it, sent high byte first: they add up to
    // 3754, which is 0x0EAA. The length byte 0x24 counts those 36 bytes and leaves out the two of
    // the checksum, giving 38 in all.
    const Bytes expected{0xCC, 0x01, 0x24,                           // start codes, length 36
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,         // all devices
                         0x45, 0x4E, 0x12, 0x34, 0x56, 0x78,         // Enttec id, widget serial
                         0x00, 0x01, 0x00, 0x00, 0x00,               // transaction, port, count, sub-device
                         0x10, 0x00, 0x01, 0x0C,                     // discovery, DISC_UNIQUE_BRANCH, 12 bytes
                         0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                         0x0E, 0xAA};
    EXPECT_EQ(EnttecProWidget::rdmPacket(0xFFFFFFFFFFFFull, 0x454E12345678ull, 0, 1, 0, 0x10, 0x0001, bounds), expected);
}

TEST_F(OpenWidget, RdmLabelsCountTheTransactionNumberUp)
{
    const Bytes none;
    for (uint8_t label : {uint8_t(6), uint8_t(10), uint8_t(11), uint8_t(7), uint8_t(3), uint8_t(11)})
        link.send(label, none.data(), 0);
    // Six messages but a count of 3: the two with label 11 and the one with label 7 raise the
    // number, while 6, 10 and 3 leave it alone.
    EXPECT_EQ(link.rdmTransactionNumber, 3);
}

// For a failed receipt bytes is 0, so data that came in before the failure must not be handed to
// the caller.
struct ReceiveCase {
    Fault fault;
    bool received;
    size_t bytes; // data bytes received
};
std::ostream& operator<<(std::ostream& os, const ReceiveCase& c) { return os << "fault " << int(c.fault); }

class Receipt : public OpenWidget, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(Receipt, EndsAsTheReplyDeservesWithinItsDeadline)
{
    widget->setReplyFault(10, GetParam().fault);
    // The late reply arrives 3000 ms after the request, a second past the 2000 ms deadline given
    // to receive, so it must count as no reply.
    widget->setLateBy(3000ms);
    ASSERT_TRUE(link.send(10, nullptr, 0));
    Bytes data;
    const auto start = Clock::now();
    const bool ok = QV_BOUNDED(link.receive(10, data, Clock::now() + 2000ms));
    const auto took = Clock::now() - start;
    EXPECT_EQ(ok, GetParam().received);
    EXPECT_EQ(data.size(), GetParam().bytes);
    // The deadline, plus at most one read timeout that began before it.
    EXPECT_LT(took, qvtest::scaledForThisRun(3500ms));
}

// ShortPayload is received with 2 bytes instead of 4: receive checks the framing and label, and
// the caller has to check that enough data came.
INSTANTIATE_TEST_SUITE_P(Faults, Receipt,
                         ::testing::Values(ReceiveCase{Fault::None, true, 4}, ReceiveCase{Fault::NoiseBeforeStart, true, 4},
                                           ReceiveCase{Fault::ShortPayload, true, 2},
                                           ReceiveCase{Fault::ForeignLabel, false, 0},
                                           ReceiveCase{Fault::LengthOverLimit, false, 0},
                                           ReceiveCase{Fault::BadEndByte, false, 0},
                                           ReceiveCase{Fault::TruncatedData, false, 0},
                                           ReceiveCase{Fault::Silence, false, 0}, ReceiveCase{Fault::LateReply, false, 0}));

TEST_F(OpenWidget, ReadWaitsForBytesThatArriveWithinItsTimeout)
{
    widget->setReplyFault(10, Fault::LateReply);
    widget->setLateBy(200ms);
    ASSERT_TRUE(link.send(10, nullptr, 0));
    // A serial number reply is nine bytes long: the five of framing and four of data.
    uint8_t reply[9] = {};
    DWORD got = 0;
    // The reply comes after 200 ms, well inside the 1000 ms timeout, so a read that returned at
    // once with an empty buffer would fail here.
    EXPECT_EQ(FT_Read(handle, reply, sizeof reply, &got), FT_OK);
    EXPECT_EQ(got, 9u);
    EXPECT_EQ(reply[0], 0x7E);
    EXPECT_EQ(reply[8], 0xE7);
}

TEST_F(OpenWidget, ReadReturnsWhatCameWhenItsTimeoutPasses)
{
    ASSERT_EQ(FT_SetTimeouts(handle, 100, 100), FT_OK);
    ASSERT_TRUE(link.send(10, nullptr, 0));
    uint8_t reply[32] = {};
    DWORD got = 0;
    // The read asks for 32 bytes but only nine ever come. Running out of time still returns FT_OK,
    // so a caller must look at the count and not at the status alone.
    EXPECT_EQ(QV_BOUNDED(FT_Read(handle, reply, sizeof reply, &got)), FT_OK);
    EXPECT_EQ(got, 9u);
}

TEST_F(OpenWidget, AClosedOrNullHandleIsRefusedByEveryCall)
{
    ASSERT_EQ(FT_Close(handle), FT_OK);
    // The closed handle still has its old non-null value, so a mere null check would let it
    // through. Both kinds have to be refused by each call.
    for (FT_HANDLE bad : {handle, FT_HANDLE(nullptr)}) {
        uint8_t byte = 0;
        DWORD n = 0, version = 0;
        UCHAR latency = 0;
        EXPECT_EQ(FT_Write(bad, &byte, 1, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Read(bad, &byte, 1, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_GetDriverVersion(bad, &version), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_GetLatencyTimer(bad, &latency), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetTimeouts(bad, 1, 1), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Purge(bad, FT_PURGE_RX), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Close(bad), FT_INVALID_HANDLE);
    }
    // Cleared so that TearDown does not close the same handle again.
    handle = nullptr;
    EXPECT_EQ(widget->openHandles(), 0);
}

TEST(D2xxListing, GivesDescriptionsAndSerialsByIndexAndEndsPastTheLast)
{
    auto widget = std::make_shared<qvtest::SimulatedDmxWidget>();
    widget->setDevices({{"FT232R USB UART", "A1B2", false}, {"DMX USB PRO", "EN1234", true}});
    setD2xxBackend(widget);
    char text[64] = {};
    // The index travels in the pointer argument itself, which is why a number is cast to PVOID.
    // Nothing is read through it.
    EXPECT_EQ(FT_ListDevices(PVOID(uintptr_t(1)), text, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION), FT_OK);
    EXPECT_STREQ(text, "DMX USB PRO");
    EXPECT_EQ(FT_ListDevices(PVOID(uintptr_t(0)), text, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER), FT_OK);
    EXPECT_STREQ(text, "A1B2");
    // With two devices, index 2 is the first past the end. This status is how a caller that counts
    // upwards learns that the list is finished.
    EXPECT_EQ(FT_ListDevices(PVOID(uintptr_t(2)), text, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION), FT_DEVICE_NOT_FOUND);
    FT_HANDLE handle = nullptr;
    EXPECT_NE(FT_Open(2, &handle), FT_OK);
    EXPECT_EQ(handle, nullptr);
    setD2xxBackend(nullptr);
}

TEST(D2xxListing, WithoutAUsbBusTheRealBackEndListsNothing)
{
    // This machine has no USB bus (or no permission): libftdi's back end starts and finds nothing.
    setD2xxBackend(nullptr);
    char text[64] = {};
    // Bounded because the real back end has to start up first, and a start that hung would
    // otherwise block the whole run.
    EXPECT_EQ(QV_BOUNDED(FT_ListDevices(PVOID(uintptr_t(0)), text, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION)),
              FT_DEVICE_NOT_FOUND);
    FT_HANDLE handle = nullptr;
    EXPECT_NE(QV_BOUNDED(FT_Open(0, &handle)), FT_OK);
    EXPECT_EQ(handle, nullptr);
}

} // namespace
