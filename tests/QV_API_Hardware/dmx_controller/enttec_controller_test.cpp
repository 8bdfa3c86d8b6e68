// The Enttec controller against the simulated widget: the scan, the parameter handshake and its
// faults, the universes sent for RGB, HSL and Kino Flo settings, refusals, failed sends, the
// personality command, simulation and closing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "QV_API/CommandStatus_Internals.h"
#include "DmxFixture.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using dmxtest::logCount;
using Fault = qvtest::SimulatedDmxWidget::ReplyFault;
using WriteFault = qvtest::SimulatedDmxWidget::WriteFault;
using Clock = std::chrono::steady_clock;
using Slots = std::array<uint8_t, 6>;

namespace {

using Enttec = dmxtest::WidgetFixture<>;

// One bus layout and the outcome expected from it. The position of an entry in devices is the
// index the controller sees, so opened can be compared directly with ftdiDevIndx.
struct ScanCase {
    const char* name;
    std::vector<qvtest::SimulatedDmxWidget::Device> devices;
    int opened; // index opened, -1 for none
};
std::ostream& operator<<(std::ostream& os, const ScanCase& c) { return os << c.name; }

class Scan : public Enttec, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(Scan, OpensTheWidgetOrNothing)
{
    const ScanCase& c = GetParam();
    widget->setDevices(c.devices);
    fixture(1);
    // Twice: a second init scans from the first device again.
    for (int round = 0; round < 2; ++round) {
        // The log keeps lines from earlier rounds, so the count is taken before connect() and only
        // an increase counts as this round's message.
        const size_t notFound = logCount("Unable to Open D2XX Device: no DMX USB PRO found");
        const bool connected = connect();
        EXPECT_EQ(connected, c.opened >= 0);
        for (int i = 0; i < int(c.devices.size()); ++i) {
            // openCount adds up over both rounds: the opened widget stands at 1 after the first
            // and 2 after the second. The other devices must stay at 0, so opening a device just
            // to look at it would fail here.
            EXPECT_EQ(widget->openCount(i), i == c.opened ? round + 1 : 0) << "device " << i;
            // A device that is not a widget may belong to other equipment, so the scan has to
            // reject it by its description without sending it a probe.
            if (!c.devices[size_t(i)].isWidget) {
                EXPECT_TRUE(widget->bytesWrittenTo(i).empty()) << "wrote to device " << i;
            }
        }
        if (connected) {
            EXPECT_EQ(controller.ftdiDevIndx, c.opened);
            QV_BOUNDED(system.unInitialize());
            // Closing must bring the index back to 0. In the WidgetSecond case it stood at 1, and
            // a second scan starting there would skip the first device.
            EXPECT_EQ(controller.ftdiDevIndx, 0);
            // The controller is registered with the system again on both branches, so that the
            // next round's connect() has a controller to bring up.
            system.addDeviceController(&controller);
        } else {
            EXPECT_GT(logCount("Unable to Open D2XX Device: no DMX USB PRO found"), notFound);
            system.addDeviceController(&controller);
        }
    }
}

using D = qvtest::SimulatedDmxWidget::Device;
// The last case pins exact comparison: "DMX USB PRO Mk2" begins with the wanted description, so a
// prefix or substring match would open it, while the expected index is -1.
INSTANTIATE_TEST_SUITE_P(
    Devices, Scan,
    ::testing::Values(ScanCase{"WidgetFirst", {D{"DMX USB PRO", "EN1", true}}, 0},
                      ScanCase{"WidgetSecond", {D{"FT232R USB UART", "A1", false}, D{"DMX USB PRO", "EN1", true}}, 1},
                      ScanCase{"OnlyAnUnrelatedDevice", {D{"FT232R USB UART", "A1", false}}, -1},
                      ScanCase{"NoDevice", {}, -1},
                      ScanCase{"DescriptionMustMatchWhole", {D{"DMX USB PRO Mk2", "EN2", false}}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Enttec, HandshakeReadsTheWidgetParameters)
{
    // The first two bytes are the firmware version, low byte first: 0x44 is 68 and 0x01 is the
    // major number, which gives the 1.68 expected in the log. The last byte, 40, is reported
    // unchanged as the refresh rate.
    widget->setWidgetParameters({0x44, 0x01, 9, 1, 40});
    fixture(1);
    const std::vector<const char*> lines{"PRO isConnected Succesfully", "FIRMWARE VERSION: 1.68",
                                         "BREAK TIME: 196 micro sec ", "MAB TIME: 10 micro sec",
                                         "SEND REFRESH RATE: 40 packets/sec"};
    std::vector<size_t> before;
    for (const char* line : lines)
        before.push_back(logCount(line));
    ASSERT_TRUE(connect());
    EXPECT_EQ(controller.widgetParameters(), (std::array<uint8_t, 5>{0x44, 0x01, 9, 1, 40}));
    // Exactly one new line per value is expected, so a handshake that ran twice in one connect
    // would fail as well as one that logged nothing.
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(logCount(lines[i]), before[i] + 1) << lines[i];
    const auto sent = widget->messages();
    ASSERT_FALSE(sent.empty());
    // The parameter request has to be the first message on the wire. Its two data bytes are the
    // requested user configuration size, low byte first, so zeros ask for no user data.
    EXPECT_EQ(sent.front().label, 3);
    EXPECT_EQ(sent.front().data, (std::vector<uint8_t>{0, 0}));
}

// A way of spoiling the parameter reply, and whether the open is still expected to succeed in
// spite of it.
struct HandshakeFault {
    Fault fault;
    bool connects;
};
std::ostream& operator<<(std::ostream& os, const HandshakeFault& c) { return os << "fault " << int(c.fault); }

class Handshake : public Enttec, public ::testing::WithParamInterface<HandshakeFault> {};

TEST_P(Handshake, AFaultyReplyFailsTheOpenWithinItsDeadlineAndClosesThePort)
{
    // Label 3 is the parameter request, so the fault hits the handshake that connect() performs.
    // It has to be set before connect() runs.
    widget->setReplyFault(3, GetParam().fault);
    widget->setLateBy(10000ms);
    fixture(1);
    const size_t timeouts = logCount("Packet timeout.");
    const auto start = Clock::now();
    EXPECT_EQ(connect(), GetParam().connects);
    // 2 s for the reply, then at most one read timeout for the receipt to notice it was cancelled;
    // well short of the late reply (loose for a loaded machine).
    EXPECT_LT(Clock::now() - start, qvtest::scaledForThisRun(7000ms));
    if (!GetParam().connects) {
        // All the failing faults end in the same single timeout line. A malformed or foreign
        // packet is therefore not reported as an error of its own: the wait goes on until the
        // deadline passes without a valid reply.
        EXPECT_EQ(logCount("Packet timeout."), timeouts + 1);
        // The port was opened before the handshake began, so the failure path has to close it
        // again or the handle would leak.
        EXPECT_EQ(widget->openHandles(), 0);
    }
}

// Noise ahead of the start byte is the one fault that is survived, because the receiver can skip
// bytes until a packet begins. The others leave no valid reply to accept in time.
INSTANTIATE_TEST_SUITE_P(Faults, Handshake,
                         ::testing::Values(HandshakeFault{Fault::NoiseBeforeStart, true},
                                           HandshakeFault{Fault::ForeignLabel, false},
                                           HandshakeFault{Fault::LengthOverLimit, false},
                                           HandshakeFault{Fault::BadEndByte, false},
                                           HandshakeFault{Fault::ShortPayload, false},
                                           HandshakeFault{Fault::TruncatedData, false},
                                           HandshakeFault{Fault::Silence, false},
                                           HandshakeFault{Fault::LateReply, false}));

TEST_F(Enttec, AWidgetThatTakesNoWritesIsClosedAgain)
{
    // Set before connect(), so that the parameter request itself is what fails. FailedSend sets
    // the same fault after connecting to reach the universe write instead.
    widget->setWriteFault(WriteFault::Error);
    fixture(1);
    EXPECT_FALSE(connect());
    // The request was tried twice, then the port closed.
    EXPECT_EQ(widget->openHandles(), 0);
}

// A package for one fixture and the six slots the widget must then hold at its address.
struct ColourCase {
    const char* name;
    // Used directly as an index into the 512 bytes, with no subtraction of one, because index 0
    // holds the start code and the first usable slot is 1.
    int address;
    // A factory rather than a finished package, so each test builds its own object when it runs
    // and no state is shared through the parameter table.
    std::function<std::shared_ptr<DMXDeviceCommandLightingPackage>()> make;
    Slots slots;
};
std::ostream& operator<<(std::ostream& os, const ColourCase& c) { return os << c.name; }

std::shared_ptr<DMXDeviceCommandLightingPackage> rgb(float r, float g, float b)
{
    auto p = std::make_shared<DMXDeviceCommand_RGBColor8Bit>();
    p->red = r;
    p->green = g;
    p->blue = b;
    return p;
}
std::shared_ptr<DMXDeviceCommandLightingPackage> hsl(float h, float s, float l)
{
    auto p = std::make_shared<DMXDeviceCommand_HSLColor8Bit>();
    p->h = h;
    p->s = s;
    p->l = l;
    return p;
}
// The arguments stand in the order of the slots they fill: kino(1.0, 0.1, 0.9, 0.3, 0.6, 0.8) is
// expected as 255, 25, 229, 76, 153, 204.
std::shared_ptr<DMXDeviceCommandLightingPackage> kino(float dimmer, float cct, float gm, float r, float g, float b)
{
    auto p = std::make_shared<KinoFloDeviceCommand_RGBColor8Bit>();
    p->dimmer = dimmer;
    p->cct = cct;
    p->greenMagenta = gm;
    p->red = r;
    p->green = g;
    p->blue = b;
    return p;
}

class Colour : public Enttec, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(Colour, OneShotSendsTheWholeUniverseWithTheFixtureSlots)
{
    const ColourCase& c = GetParam();
    DMXDeviceInfo& light = fixture<KinoFloDeviceInfo>(c.address);
    ASSERT_TRUE(connect());
    auto package = c.make();
    // The system is handed a raw pointer, so the local shared_ptr must keep the package alive
    // until the command has finished.
    CommandStatus* status = system.addDeviceCommand(&light, package.get());
    EXPECT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_TRUE(status->isFinished());
    const auto sent = widget->messagesWithLabel(6);
    // One-shot means exactly one universe message (label 6). A repeat would fail here even if its
    // contents were right.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].data.size(), 512u);
    std::vector<uint8_t> expected(512, 0);
    // The start code counts among the 512 bytes, so address 506 is the highest that fits: it fills
    // indices 506 to 511.
    std::copy(c.slots.begin(), c.slots.end(), expected.begin() + c.address);
    // Comparing the whole universe also proves that the slots outside the fixture stayed at zero.
    EXPECT_EQ(sent[0].data, expected);
    EXPECT_EQ(controller.universe()[0], 0) << "start code";
}

// Values scale by 255 and the fraction is dropped: 0.5 gives 127.5 and is sent as 127, 0.25 gives
// 63. Finite values out of range are clamped, so 1.2 becomes 255 and -0.3 becomes 0. For HSL,
// lightness goes to the first slot, hue to the fifth and saturation to the sixth: hsl(0.25, 1.0,
// 0.5) ends as 127, 127, 0, 0, 63, 255.
INSTANTIATE_TEST_SUITE_P(
    Settings, Colour,
    ::testing::Values(ColourCase{"RgbAtTen", 10, [] { return rgb(0.5f, 1.0f, 0.0f); }, {127, 127, 0, 127, 255, 0}},
                      ColourCase{"RgbAtFirstSlot", 1, [] { return rgb(0.2f, 0.4f, 0.6f); }, {127, 127, 0, 51, 102, 153}},
                      ColourCase{"RgbAtLastAddress", 506, [] { return rgb(1.0f, 1.0f, 1.0f); }, {127, 127, 0, 255, 255, 255}},
                      ColourCase{"RgbClampedToTheRange", 40, [] { return rgb(1.2f, -0.3f, 0.25f); }, {127, 127, 0, 255, 0, 63}},
                      ColourCase{"HslDefaults", 7, [] { return std::make_shared<DMXDeviceCommand_HSLColor8Bit>(); }, {255, 127, 0, 0, 0, 127}},
                      ColourCase{"HslAt300", 300, [] { return hsl(0.25f, 1.0f, 0.5f); }, {127, 127, 0, 0, 63, 255}},
                      ColourCase{"KinoFloDefaultsWithRed", 100, [] { return kino(0, 0.5f, 0, 1.0f, 0, 0); }, {0, 127, 0, 255, 0, 0}},
                      ColourCase{"KinoFloAllSlots", 250, [] { return kino(1.0f, 0.1f, 0.9f, 0.3f, 0.6f, 0.8f); }, {255, 25, 229, 76, 153, 204}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    int address;
    // Only red varies; green and blue are valid in each case, so a refusal has to reject the whole
    // colour because of one bad component.
    float red;
};
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class Refusal : public Enttec, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, WritesNothing)
{
    DMXDeviceInfo& light = fixture(GetParam().address);
    ASSERT_TRUE(connect());
    // Both modes are tried on the same connection, as a continuous command must refuse at its
    // start too and not keep retrying.
    for (bool continuous : {false, true}) {
        auto package = rgb(GetParam().red, 1.0f, 1.0f);
        package->continuous = continuous;
        CommandStatus* status = system.addDeviceCommand(&light, package.get());
        // Refused as the command starts, and raised to the caller.
        EXPECT_THROW(QV_BOUNDED(status->runFull()), std::runtime_error);
        // The exception must not leave the status pending, or code waiting for the command to
        // finish would hang.
        EXPECT_TRUE(status->isFinished());
        EXPECT_FALSE(status->isSuccessful());
    }
    EXPECT_TRUE(widget->messagesWithLabel(6).empty());
    // The stored universe must be untouched as well. If the valid green and blue had been written
    // before the refusal, a later send would transmit them.
    EXPECT_EQ(controller.universe(), (std::array<uint8_t, 512>{}));
    // Nor do direct calls.
    EXPECT_FALSE(controller.SetColorRGB(light.apiDeviceId, GetParam().red, 1.0f, 1.0f));
    EXPECT_TRUE(widget->messagesWithLabel(6).empty());
}

// Address 507 is the first that does not fit: six slots would reach index 512, one past the end.
// Infinity is refused, unlike 1.2 in the Colour cases, which is clamped.
INSTANTIATE_TEST_SUITE_P(Inputs, Refusal,
                         ::testing::Values(RefusalCase{"AddressZeroIsTheStartCode", 0, 0.5f},
                                           RefusalCase{"AddressNegative", -3, 0.5f},
                                           RefusalCase{"AddressTooHighForSixSlots", 507, 0.5f},
                                           RefusalCase{"AddressPastTheUniverse", 600, 0.5f},
                                           RefusalCase{"NotANumber", 10, std::numeric_limits<float>::quiet_NaN()},
                                           RefusalCase{"Infinite", 10, std::numeric_limits<float>::infinity()}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SendFailure {
    WriteFault fault;
    bool continuous;
};
std::ostream& operator<<(std::ostream& os, const SendFailure& c)
{
    return os << "write fault " << int(c.fault) << (c.continuous ? " continuous" : " one-shot");
}

class FailedSend : public Enttec, public ::testing::WithParamInterface<SendFailure> {};

TEST_P(FailedSend, FailsTheCommandWithinTheWriteTimeout)
{
    DMXDeviceInfo& light = fixture(10);
    ASSERT_TRUE(connect());
    // Set after connect(), so the handshake succeeds and the first write to meet the fault is the
    // universe.
    widget->setWriteFault(GetParam().fault);
    auto package = rgb(1, 0, 0);
    package->continuous = GetParam().continuous;
    CommandStatus* status = system.addDeviceCommand(&light, package.get());
    const size_t failures = logCount("Sending the universe to the DMX USB PRO failed");
    const auto start = Clock::now();
    // A failed write makes runFull() return false, whereas the bad input in Refusal makes it
    // throw. Callers have to handle both.
    EXPECT_FALSE(QV_BOUNDED(status->runFull()));
    EXPECT_LT(Clock::now() - start, qvtest::scaledForThisRun(3000ms));
    EXPECT_TRUE(status->isFinished());
    // The check asks for more lines, not for exactly one, so the number of failed attempts is left
    // open.
    EXPECT_GT(logCount("Sending the universe to the DMX USB PRO failed"), failures);
    // Continuous or not, the status keeps the driver's own reason.
    EXPECT_EQ(status->internals->failureReason(), "DMXDeviceCommand_RGBColor8Bit was not written");
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedSend,
                         ::testing::Values(SendFailure{WriteFault::Error, false}, SendFailure{WriteFault::Error, true},
                                           SendFailure{WriteFault::Stall, false}, SendFailure{WriteFault::Stall, true}));

// A running command takes new values through its update package, each of its class's fields.
struct UpdateCase {
    const char* name;
    std::function<std::shared_ptr<DMXDeviceCommandLightingPackage>()> make;
    // Receives the update package through its base class and casts it down, which relies on the
    // update having the same class as the running package.
    std::function<void(DeviceCommandPackage*)> change;
    Slots slots;
};
std::ostream& operator<<(std::ostream& os, const UpdateCase& c) { return os << c.name; }

class Update : public Enttec, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(Update, ReachesTheUniverse)
{
    const int address = 20;
    DMXDeviceInfo& light = fixture(address);
    ASSERT_TRUE(connect());
    auto package = GetParam().make();
    package->continuous = true;
    CommandStatus* status = system.addDeviceCommand(&light, package.get());
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // Waiting for the first universe proves the command is already running with its initial
    // values, so the change below arrives as an update and not as part of the start.
    ASSERT_TRUE(widget->waitForUniverses(1, qvtest::kDeadline));
    // The order matters: the fields are filled in first and the package is marked ready
    // afterwards, so the running command cannot pick up a half-written set of values.
    GetParam().change(package->prepareUpdatePackage());
    package->markUpdatePackageReady();
    // Works on a copy of the universe and cuts out the fixture's six slots, so each poll compares
    // one snapshot.
    auto slotsNow = [&] {
        const auto u = controller.universe();
        Slots s;
        std::copy_n(u.begin() + address, 6, s.begin());
        return s;
    };
    // The running command takes the update in its own time, so the test polls for the result
    // instead of checking once.
    QV_WAIT_UNTIL(slotsNow() == GetParam().slots);
    QV_BOUNDED(status->stop());
    // stop() is followed by a wait, so the command has ended before the last universe is read and
    // before the package goes out of scope.
    QV_BOUNDED(status->waitFinished());
    // The widget received that universe too.
    const auto last = widget->universes().back();
    EXPECT_TRUE(std::equal(GetParam().slots.begin(), GetParam().slots.end(), last.begin() + address));
}

// Fields that a change leaves alone are expected to stay at 0, such as green in the Rgb case. In
// the Hsl case 0.2, 0.6 and 0.4 become 51, 153 and 102 in the lightness, hue and saturation slots.
INSTANTIATE_TEST_SUITE_P(
    Packages, Update,
    ::testing::Values(
        UpdateCase{"Rgb", [] { return rgb(0, 0, 0); },
                   [](DeviceCommandPackage* p) {
                       auto* u = dynamic_cast<DMXDeviceCommand_RGBColor8Bit*>(p);
                       u->red = 1.0f;
                       u->blue = 0.2f;
                   },
                   {127, 127, 0, 255, 0, 51}},
        UpdateCase{"Hsl", [] { return hsl(0, 0, 0); },
                   [](DeviceCommandPackage* p) {
                       auto* u = dynamic_cast<DMXDeviceCommand_HSLColor8Bit*>(p);
                       u->h = 0.6f;
                       u->s = 0.4f;
                       u->l = 0.2f;
                   },
                   {51, 127, 0, 0, 153, 102}},
        UpdateCase{"KinoFlo", [] { return kino(0, 0, 0, 0, 0, 0); },
                   [](DeviceCommandPackage* p) {
                       auto* u = dynamic_cast<KinoFloDeviceCommand_RGBColor8Bit*>(p);
                       u->dimmer = 1.0f;
                       u->cct = 0.2f;
                       u->greenMagenta = 0.4f;
                       u->green = 1.0f;
                   },
                   {255, 51, 102, 0, 255, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Enttec, PersonalityBroadcastsTheDiscoveryButReportsThatNothingWasSet)
{
    widget->setSerialNumber(0x12345678);
    DMXDeviceInfo& light = fixture<KinoFloDeviceInfo>(1);
    ASSERT_TRUE(connect());
    const size_t said = logCount("Setting KinoFlo Personality");
    // The loop value doubles as the expected RDM transaction number, which starts at 0 for a new
    // controller and rises by one with each command.
    for (uint8_t transaction : {0, 1}) {
        DMXDeviceCommand_SetPersonality personality;
        personality.personalityIndex = KinoFlo_P3_RGB_8b_6;
        CommandStatus* status = system.addDeviceCommand(&light, &personality);
        // The discovery goes out, yet the command reports failure, since sending it does not set a
        // personality on the fixture.
        EXPECT_FALSE(QV_BOUNDED(status->runFull()));
        EXPECT_TRUE(status->isFinished());
        const auto discovery = widget->messagesWithLabel(11);
        ASSERT_EQ(discovery.size(), size_t(transaction + 1));
        const auto& rdm = discovery.back().data;
        // An RDM discovery request of this kind has a 24-byte header, 12 bytes of search range and
        // a 2-byte checksum, 38 in all.
        ASSERT_EQ(rdm.size(), 38u);
        // Bytes 9 to 14 are the RDM source UID: two manufacturer bytes, then the widget's serial
        // number with the high byte first, so 0x12345678 appears as 12 34 56 78. Byte 15 is the
        // transaction number.
        EXPECT_EQ(std::vector<uint8_t>(rdm.begin() + 9, rdm.begin() + 15),
                  (std::vector<uint8_t>{0x45, 0x4E, 0x12, 0x34, 0x56, 0x78}));
        EXPECT_EQ(rdm[15], transaction);
    }
    // The serial number (label 10) is asked for again by the second command, not remembered from
    // the first.
    EXPECT_EQ(widget->messagesWithLabel(10).size(), 2u);
    EXPECT_EQ(logCount("Setting KinoFlo Personality"), said + 2);
}

TEST_F(Enttec, PersonalityWithoutSerialNumberFailsWithinItsDeadline)
{
    widget->setReplyFault(10, Fault::Silence);
    DMXDeviceInfo& light = fixture(1);
    ASSERT_TRUE(connect());
    const auto start = Clock::now();
    EXPECT_FALSE(QV_BOUNDED(controller.SetDMXPersonality(light.apiDeviceId, 3)));
    EXPECT_LT(Clock::now() - start, qvtest::scaledForThisRun(4000ms));
    // The serial number is part of the source UID, so without it no discovery may be sent.
    EXPECT_TRUE(widget->messagesWithLabel(11).empty());
}

TEST_F(Enttec, SimulatedControllerOpensNothingAndKeepsTheUniverseToItself)
{
    widget->setDevices({});
    // Has to come before connect(), which then succeeds although the device list is empty.
    controller.setSimulated(true);
    DMXDeviceInfo& light = fixture(10);
    ASSERT_TRUE(connect());
    auto package = rgb(0.5f, 1.0f, 0.0f);
    CommandStatus* status = system.addDeviceCommand(&light, package.get());
    EXPECT_TRUE(QV_BOUNDED(status->runFull()));
    const auto u = controller.universe();
    // The same six values as the RgbAtTen case: simulation fills the universe just as a real send
    // does, and leaves out the transfer.
    EXPECT_EQ(Slots({u[10], u[11], u[12], u[13], u[14], u[15]}), (Slots{127, 127, 0, 127, 255, 0}));
    // Personality: nothing is open, so nothing is set and nothing reports it was.
    EXPECT_FALSE(controller.SetDMXPersonality(light.apiDeviceId, 3));
    EXPECT_EQ(widget->openCount(0), 0);
    EXPECT_TRUE(widget->messages().empty());
}

TEST_F(Enttec, AClosedControllerWritesNothing)
{
    DMXDeviceInfo& light = fixture(10);
    ASSERT_TRUE(connect());
    QV_BOUNDED(system.unInitialize());
    EXPECT_FALSE(controller.isOpen());
    // After closing, direct calls answer with false instead of throwing, and the checks below
    // confirm that nothing reached the port.
    EXPECT_FALSE(controller.SetColorRGB(light.apiDeviceId, 1, 1, 1));
    EXPECT_FALSE(controller.SetDMXPersonality(light.apiDeviceId, 3));
    EXPECT_TRUE(widget->messagesWithLabel(6).empty());
    EXPECT_TRUE(widget->messagesWithLabel(10).empty());
    system.addDeviceController(&controller);
}

TEST(EnttecLifetime, DestroyingTheControllerClosesTheWidget)
{
    auto widget = std::make_shared<qvtest::SimulatedDmxWidget>();
    d2xx::setD2xxBackend(widget);
    {
        EntTecController controller;
        // init() is called directly, with no ControlSystem involved, so the destructor at the end
        // of the inner scope is what has to close the handle.
        ASSERT_TRUE(controller.init());
        EXPECT_EQ(widget->openHandles(), 1);
    }
    EXPECT_EQ(widget->openHandles(), 0);
    // The backend is global, so it is cleared to keep this widget from being found by tests that
    // run later.
    d2xx::setD2xxBackend(nullptr);
}

TEST(EnttecLifetime, WithoutAUsbBusInitSaysNoWidgetWasFound)
{
    d2xx::setD2xxBackend(nullptr);
    EntTecController controller;
    // Called directly, init() throws when the scan finds nothing. The Scan tests see the same
    // condition through connect() as a false result and a log line.
    try {
        QV_BOUNDED(controller.init());
        FAIL() << "init succeeded without a widget";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to Open D2XX Device: no DMX USB PRO found");
    }
    EXPECT_FALSE(controller.isOpen());
}

TEST(BareDmxController, FailsEveryColourCommand)
{
    ControlSystem system;
    dmxController controller;
    DMXDeviceInfo light;
    light.DMXBaseAddress = 1;
    controller.addDeviceInfo(&light);
    system.addDeviceController(&controller);
    QV_BOUNDED(system.initializeController(&controller));
    // The base controller connects without a widget, so the failures below come from the commands
    // themselves and not from a missing connection.
    ASSERT_TRUE(controller.isConnected());
    DMXDeviceCommand_RGBColor8Bit red;
    DMXDeviceCommand_HSLColor8Bit hue;
    DMXDeviceCommand_SetPersonality personality;
    // The list type is spelled out because the three pointers have different types and a plain
    // braced list could not deduce a common one. The packages live outside the loop and so outlast
    // their commands.
    for (DeviceCommandPackage* package : std::initializer_list<DeviceCommandPackage*>{&red, &hue, &personality}) {
        CommandStatus* status = system.addDeviceCommand(&light, package);
        EXPECT_FALSE(QV_BOUNDED(status->runFull())) << package->className();
        EXPECT_TRUE(status->isFinished());
    }
    // Shuts the system down while the controller, light and packages it was given as pointers
    // still exist.
    QV_BOUNDED(system.unInitialize());
}

} // namespace
