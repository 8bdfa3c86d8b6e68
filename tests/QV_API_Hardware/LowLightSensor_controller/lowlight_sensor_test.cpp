// The low-light sensor controller against a simulated sensor on a pseudo-terminal (the real path)
// and as a simulated controller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorController.h"
#include "support/BoundedWait.h"
#include "support/LogSearch.h"
#include "support/LowLightSensorSimulator.h"
#include "support/SensorRig.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::Bytes;
using qvtest::logCount;
using Sensor = qvtest::LowLightSensorSimulator;
using Fault = Sensor::Fault;

namespace {

// Drives the low-light controller through initialization, single readings, stepped sampling, bad
// replies and a lost port. A real-path test scripts the simulated sensor, brings the controller
// up, adds a command through the fixture and runs it either whole with runFull() or step by step
// with initialize(), update() and waitUpdateReady(). Results are read from the command's state,
// the log and the sensor's request list. That list starts at initialization, so request counts on
// a connected sensor include the two identification requests. The last test runs the same command
// type on a simulated controller, which has no port.
constexpr int warnLevel = 3;

// Only the fourth byte differs between requests. Tests compare all seven bytes, so a change in the
// fixed part fails them too.
Bytes request(uint8_t code) { return {'H', 'P', 'B', code, 0x01, 0x00, 0x01}; }

class RealLowLight : public qvtest::SensorRig<LowLightSensorController, LowLightSensorDeviceInfo, Sensor> {
protected:
    // Hands the device the address of the fixture's package, so the package has to outlive the
    // command. A test that needs a second command brings its own package. With continuous set, the
    // command takes one reading per update instead of ending after the first.
    LowLightSensorCommandStatus* reading(bool continuous = false)
    {
        package.continuous = continuous;
        return device.addCommand(&package);
    }

    LowLightSensorCommand_Update package;
};

TEST_F(RealLowLight, InitReadsModelAndSerialNumber)
{
    // Eleven bytes without a zero byte are an eleven-character text.
    sensor.setModel("LX1330B-ABC");
    // Both texts are set before connect(), because initialization is what reads them.
    sensor.setSerialNumber("SN42");
    connect();
    // The whole list is compared, so order counts as well: model first, then serial number, and
    // nothing else.
    EXPECT_EQ(sensor.requests(), (std::vector<Bytes>{request(0x01), request(0x02)}));
    EXPECT_EQ(logCount("Model Is: LX1330B-ABC\nSerial Number is SN42"), 1u);
}

struct InitFailureCase {
    const char* name;
    Fault fault;
    // Request code whose reply is spoiled; other requests are answered normally, so a case can let
    // the model pass and fail on the serial number.
    uint8_t command;
    const char* message;
};
void PrintTo(const InitFailureCase& c, std::ostream* os) { *os << c.name; }

class RealLowLightInitFailure : public RealLowLight, public ::testing::WithParamInterface<InitFailureCase> {};

// Initialization is called directly here because the exception is the expected outcome. The fault
// has to be in place first, since the first request goes out during that call.
TEST_P(RealLowLightInitFailure, LeavesTheControllerDisconnected)
{
    const InitFailureCase& c = GetParam();
    sensor.misbehave(c.fault, c.command);
    controller.addDeviceInfo(&device);
    EXPECT_THROW(QV_BOUNDED(system.initializeDevices()), std::runtime_error);
    EXPECT_FALSE(controller.isConnected());
    EXPECT_GE(logCount(c.message), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealLowLightInitFailure,
    ::testing::Values(InitFailureCase{"SilentModel", Fault::Silence, Sensor::cmdModel, "Serial Read Timeout"},
                      InitFailureCase{"WrongHeaderOnSerialNumber", Fault::BadHeader, Sensor::cmdSerialNumber,
                                      "Low Light Sensor COM Error"},
                      InitFailureCase{"ShortModel", Fault::ShortReply, Sensor::cmdModel, "Serial Read Timeout"},
                      InitFailureCase{"SerialNumberAnsweredWithTheModel", Fault::OtherReply, Sensor::cmdSerialNumber,
                                      "the reply answers request 0x01, not 0x02"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LuxCase {
    // Four bytes of float, lowest byte first, then a fifth byte that must not affect the value.
    // For example 00 00 C8 42 is 0x42C80000, which is 100.0.
    Bytes payload;
    float lux;
};
void PrintTo(const LuxCase& c, std::ostream* os) { *os << c.lux << " lx"; }

class RealLowLightLux : public RealLowLight, public ::testing::WithParamInterface<LuxCase> {};

TEST_P(RealLowLightLux, OneReadingIsALittleEndianFloat)
{
    connect();
    sensor.setLuxPayload(GetParam().payload);
    auto* status = reading();
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    // Exact comparison is right here: the payload holds the bit pattern of the expected float, and
    // no arithmetic should touch it.
    EXPECT_EQ(status->stateInfo()->lx, GetParam().lux);
    EXPECT_EQ(sensor.requests().back(), request(0x0D));
    // Two requests from initialization plus one for the reading.
    EXPECT_EQ(sensor.requests().size(), 3u) << "one reading, one request";
}

INSTANTIATE_TEST_SUITE_P(Payloads, RealLowLightLux,
                         ::testing::Values(LuxCase{{0x00, 0x00, 0x80, 0x3F, 0x00}, 1.0f},
                                           LuxCase{{0x00, 0x00, 0xC8, 0x42, 0xFF}, 100.0f},
                                           LuxCase{{0xCD, 0xCC, 0x4C, 0x3D, 0x17}, 0.05f},
                                           LuxCase{{0x00, 0x00, 0x00, 0x00, 0x00}, 0.0f}));

TEST_F(RealLowLight, SteppedSamplingTakesOneReadingPerStep)
{
    connect();
    auto* status = reading(true);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    const float values[] = {3.5f, 0.25f, 1234.0f};
    for (float lux : values) {
        // The value has to be set before update(), which triggers the request, and the state may
        // be read only after waitUpdateReady() reports the sample.
        sensor.setLux(lux);
        ASSERT_TRUE(QV_BOUNDED(status->update(true)));
        ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
        EXPECT_EQ(status->stateInfo()->lx, lux);
    }
    // Two identification requests plus three samples make five. A command that sampled on its own
    // between steps would exceed that.
    EXPECT_EQ(sensor.requests().size(), 2u + std::size(values)) << "one request per step";
    status->stop();
    ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    // Stopping a series counts as cancelled, not as failed.
    EXPECT_TRUE(status->isCancelled());
    EXPECT_FALSE(status->failed);
}

class RealLowLightRetry : public RealLowLight, public ::testing::WithParamInterface<Fault> {};

TEST_P(RealLowLightRetry, AWrongHeaderIsRetriedOnceAfterTheInputIsDrained)
{
    connect();
    sensor.setLux(7.25f);
    // The last argument limits the fault to one reply, so the repeated request gets a good answer.
    sensor.misbehave(GetParam(), Sensor::cmdIlluminance, 1);
    auto* status = reading();
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_EQ(status->stateInfo()->lx, 7.25f) << "the bad reply's payload was not taken for the next reply";
    // Two from initialization, the request with the bad reply, and its repeat.
    EXPECT_EQ(sensor.requests().size(), 4u);
    EXPECT_EQ(logCount("Low Light Sensor COM Error"), 1u);
}

// A header starting wrong, and the model's reply to a lux request (once read as 1.23e-11 lx).
INSTANTIATE_TEST_SUITE_P(Cases, RealLowLightRetry, ::testing::Values(Fault::BadHeader, Fault::OtherReply),
                         [](const auto& info) { return info.param == Fault::BadHeader ? "BadHeader" : "OtherReply"; });

struct FaultCase {
    const char* name;
    Fault fault;
    const char* warning; // carried by "COM Error: {}"
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RealLowLightFault : public RealLowLight, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RealLowLightFault, TwoBadRepliesFailTheReadingInTime)
{
    const FaultCase& c = GetParam();
    connect();
    // With -1 the fault does not wear off, so the repeat fails as well.
    sensor.misbehave(c.fault, Sensor::cmdIlluminance, -1);
    auto* status = reading(true);
    // A marker value no reply carries; finding it afterwards shows that the failed reading wrote
    // nothing to the state.
    status->stateInfo()->lx = 42.0f;
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    const auto start = std::chrono::steady_clock::now();
    // The results of these two calls are left unchecked; the outcome is judged below from
    // isFinished() and failed.
    QV_BOUNDED(status->update(true));
    QV_BOUNDED(status->waitFinished());
    // Two read timeouts at most, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(6s));
    EXPECT_TRUE(status->isFinished());
    EXPECT_TRUE(status->failed);
    // The count is restricted to warnLevel, so the same text logged at another level does not
    // satisfy it.
    EXPECT_EQ(logCount(std::string("COM Error: ") + c.warning, warnLevel), 1u);
    EXPECT_EQ(status->stateInfo()->lx, 42.0f) << "no value is reported";
    EXPECT_EQ(sensor.requests().size(), 4u) << "the request and one repeat";
    EXPECT_TRUE(controller.isConnected()) << "a bad reply is not a lost link";
}

// Complete silence is reported as exhausted header retries, while a reply that breaks off is
// reported as a read timeout. Both still cost the request and one repeat.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealLowLightFault,
    ::testing::Values(FaultCase{"WrongHeader", Fault::BadHeader, "LowLightSensor - Out of response header Retries"},
                      FaultCase{"ReplyToAnotherRequest", Fault::OtherReply,
                                "LowLightSensor - Out of response header Retries"},
                      FaultCase{"Garbage", Fault::Garbage, "LowLightSensor - Out of response header Retries"},
                      FaultCase{"Silence", Fault::Silence, "LowLightSensor - Out of response header Retries"},
                      FaultCase{"ShortReply", Fault::ShortReply, "Serial Read Timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealLowLight, ALongReplyStillReadsAndLeavesNothingForTheNext)
{
    connect();
    sensor.setLux(5.0f);
    // Only the first reply is too long. Surplus bytes left in the input would stand in front of
    // the second reply and spoil its header.
    sensor.misbehave(Fault::LongReply, Sensor::cmdIlluminance, 1);
    auto* status = reading(true);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    for (float lux : {5.0f, 6.0f}) {
        ASSERT_TRUE(QV_BOUNDED(status->update(true)));
        ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
        EXPECT_EQ(status->stateInfo()->lx, lux);
        // Takes effect in the next pass: the first expects 5 and the second 6, so a stale value
        // cannot pass for the second reading.
        sensor.setLux(6.0f);
    }
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_FALSE(status->failed);
}

struct BadLuxCase {
    const char* name;
    float lux;
};
void PrintTo(const BadLuxCase& c, std::ostream* os) { *os << c.name; }

class RealLowLightBadLux : public RealLowLight, public ::testing::WithParamInterface<BadLuxCase> {};

// The reply itself is well formed, so this exercises the check on the decoded value and not the
// header retry.
TEST_P(RealLowLightBadLux, IsAFailedSample)
{
    connect();
    sensor.setLux(GetParam().lux);
    auto* status = reading();
    // Marker that must survive, since a non-finite value may not reach the state.
    status->stateInfo()->lx = 42.0f;
    EXPECT_FALSE(QV_BOUNDED(status->runFull()));
    EXPECT_EQ(status->stateInfo()->lx, 42.0f);
    EXPECT_EQ(logCount("COM Error: Low Light Sensor reading is not a finite number", warnLevel), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealLowLightBadLux,
                         ::testing::Values(BadLuxCase{"NaN", std::numeric_limits<float>::quiet_NaN()},
                                           BadLuxCase{"Infinite", std::numeric_limits<float>::infinity()},
                                           BadLuxCase{"NegativeInfinite", -std::numeric_limits<float>::infinity()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealLowLight, ADarkOffsetBelowZeroIsKeptAndTheSeriesGoesOn)
{
    connect();
    auto* status = reading(true);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    // Negative but finite values are delivered like others, unlike NaN or infinity, which end the
    // command. The positive value at the end shows that the series continues after them.
    for (float lux : {0.01f, -0.02f, -0.03f, 0.5f}) {
        sensor.setLux(lux);
        ASSERT_TRUE(QV_BOUNDED(status->update(true)));
        ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
        EXPECT_EQ(status->stateInfo()->lx, lux);
    }
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_FALSE(status->failed);
    EXPECT_EQ(logCount("Low Light Sensor reading below 0: -0.02 lx (kept)", warnLevel), 1u) << "said once";
}

TEST_F(RealLowLight, AVanishedPortFailsTheReadingAndDisconnectsOnce)
{
    connect();
    // The port goes away on the illuminance request, so the loss is met by a command in progress.
    sensor.misbehave(Fault::Vanish, Sensor::cmdIlluminance, 1);
    auto* status = reading();
    EXPECT_FALSE(QV_BOUNDED(status->runFull()));
    expectLostOnce();
}

// No command is running, so the loss has to be noticed without a failing request to reveal it.
TEST_F(RealLowLight, TheWatchdogDisconnectsWhenThePortGoes)
{
    connect();
    sensor.vanish();
    expectLostOnce();
}

TEST_F(RealLowLight, WithoutADeviceInitFailsWithoutAsking)
{
    // No device was added. The refusal must come before any traffic, hence the empty request list
    // below.
    EXPECT_THROW(QV_BOUNDED(system.initializeDevices()), std::runtime_error);
    EXPECT_FALSE(controller.isConnected());
    EXPECT_TRUE(sensor.requests().empty());
}

class LowLightDevices : public ::testing::TestWithParam<bool> {};

// Runs with both values of the parameter, so the device limit holds in simulated mode as well.
TEST_P(LowLightDevices, TwoDevicesAreRefusedWithTheirCount)
{
    qvtest::expectTwoDevicesRefused<LowLightSensorController, LowLightSensorDeviceInfo>(
        GetParam(), "Only 1 device supported on a LowLightSensorController. 2 devices attached.");
}

INSTANTIATE_TEST_SUITE_P(SimulatedOrNot, LowLightDevices, ::testing::Bool());

TEST(SimulatedLowLight, ReadingsLeaveLxAtZeroAndFinishNormally)
{
    ControlSystem system;
    LowLightSensorController controller;
    LowLightSensorDeviceInfo device;
    // Must precede initializeDevices(), which decides there whether a port is opened.
    controller.setSimulated(true);
    controller.addDeviceInfo(&device);
    system.addDeviceController(&controller);
    system.initializeDevices();
    EXPECT_EQ(logCount("Initialized in simulated mode."), 1u);
    EXPECT_FALSE(controller.hopoComs);

    LowLightSensorCommand_Update once;
    auto* single = device.addCommand(&once);
    ASSERT_TRUE(QV_BOUNDED(single->runFull()));
    // Nothing is measured in simulated mode, so lx keeps its zero, in a single reading and in a
    // series alike.
    EXPECT_EQ(single->stateInfo()->lx, 0.0f);

    LowLightSensorCommand_Update series;
    series.continuous = true;
    auto* stepped = device.addCommand(&series);
    ASSERT_TRUE(QV_BOUNDED(stepped->initialize()));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(QV_BOUNDED(stepped->update(true)));
        ASSERT_TRUE(QV_BOUNDED(stepped->waitUpdateReady()));
    }
    stepped->stop();
    QV_BOUNDED(stepped->waitFinished());
    EXPECT_EQ(stepped->stateInfo()->lx, 0.0f);
    EXPECT_FALSE(stepped->failed);
    // Called while controller, device and both packages are still in scope; they are destroyed
    // only when the test returns.
    QV_BOUNDED(system.unInitialize());
}

} // namespace
