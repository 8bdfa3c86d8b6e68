// The spectral sensor controller against a simulated sensor on a pseudo-terminal (the real path),
// as a simulated controller, and mirrored to a peer on a real MQTT broker.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API/Runtime.h"
#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorController.h"
#include "support/BoundedWait.h"
#include "support/LogSearch.h"
#include "support/MosquittoBroker.h"
#include "support/MqttPeer.h"
#include "support/SensorRig.h"
#include "support/SpectralSensorSimulator.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::Bytes;
using qvtest::logCount;
using qvtest::SpectralRecordValues;
using Sensor = qvtest::SpectralSensorSimulator;
using Fault = Sensor::Fault;

namespace {

// Compared whole against the exception text when the limit is broken locally, and searched for in
// the log when a peer's value breaks it. The limit is inclusive: 999999 is refused and 1000000 is
// measured.
const char* const refusal = "integralTime_US must be greater than or equal to 1000000 microseconds (1s)";

// Every field of a state record against the values the sensor sent.
void expectRecord(SpectralSensorUpdateStateInfo& s, const SpectralRecordValues& v)
{
    EXPECT_EQ(s.iType, v.iType);
    EXPECT_EQ(s.iVer, int(v.iVer));
    EXPECT_EQ(s.Mark, v.Mark);
    // Pairing each name with both values lets one loop check them all and still name the field
    // that differs. The comparison is exact, so a value has to survive the transfer bit for bit,
    // and a NaN would fail even against itself.
    const std::pair<const char*, std::pair<float, float>> floats[] = {
        {"fLx", {s.fLx, v.fLx}},
        {"fEfc", {s.fEfc, v.fEfc}},
        {"cct", {s.cct, v.cct}},
        {"duv", {s.duv, v.duv}},
        {"x", {s.x, v.x}},
        {"y", {s.y, v.y}},
        {"u", {s.u, v.u}},
        {"v", {s.v, v.v}},
        {"u2", {s.u2, v.u2}},
        {"v2", {s.v2, v.v2}},
        {"Ra", {s.Ra, v.Ra}},
        {"fSP", {s.fSP, v.fSP}},
        {"DominantWave", {s.DominantWave, v.DominantWave}},
        {"Purity", {s.Purity, v.Purity}},
        {"HlafWidth", {s.HlafWidth, v.HlafWidth}},
        {"PeakWave", {s.PeakWave, v.PeakWave}},
        {"CentreWave", {s.CentreWave, v.CentreWave}},
        {"CentroidWave", {s.CentroidWave, v.CentroidWave}},
        {"fRraito", {s.fRraito, v.fRraito}},
        {"fGraito", {s.fGraito, v.fGraito}},
        {"fBraito", {s.fBraito, v.fBraito}},
        {"IntegTime0", {s.IntegTime0, v.IntegTime0}},
        {"VPeak", {s.VPeak, v.VPeak}},
        {"VDark", {s.VDark, v.VDark}},
        {"VDarkDAC", {s.VDarkDAC, v.VDarkDAC}},
        {"StartTestWave", {s.StartTestWave, v.StartTestWave}},
        {"EndTestWave", {s.EndTestWave, v.EndTestWave}},
    };
    for (const auto& [name, pair] : floats)
        EXPECT_EQ(pair.first, pair.second) << name;
    // The size is asserted before indexing because reading past the end of a vector is undefined.
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(s.Ri.size(), 15u);
    for (size_t i = 0; i < 15; ++i)
        EXPECT_EQ(s.Ri[i], v.Ri[i]) << "Ri_" << i + 1;
    EXPECT_EQ(s.TestDate, v.TestDate);
    EXPECT_EQ(s.TestTime, v.TestTime);
    ASSERT_EQ(s.Spect1nmData.size(), 671u);
    // ASSERT stops at the first wrong point, so a spectrum shifted by one sample gives one failure
    // instead of hundreds.
    for (size_t i = 0; i < 671; ++i)
        ASSERT_EQ(s.Spect1nmData[i], v.Spect1nmData[i]) << "Spect1nmData[" << i << "]";
    // The index is the wavelength cut to a whole number, minus 380: 400.7 becomes 400 and then
    // index 20. With 671 points the last index, 670, belongs to 1050. This holds only for
    // wavelengths inside that span; a start of 379.5 would give -1.
    EXPECT_EQ(s.StartTestWaveIdx, int(v.StartTestWave) - 380);
    EXPECT_EQ(s.EndTestWaveIdx, int(v.EndTestWave) - 380);
}

// The controller, device, control system and simulated sensor come from the rig, as do connect()
// and expectLostOnce(). A test sets up the sensor's behaviour, queues a command and then runs its
// status.
class RealSpectral : public qvtest::SensorRig<SpectralSensorController, SpectralSensorDeviceInfo, Sensor> {
protected:
    // Only queues the command; nothing is measured until the caller runs the returned status. Each
    // call reuses the one package, so a test that needs a second command declares its own.
    SpectralSensorCommandStatus* measure(int integralTime_US = 1000000)
    {
        package.integralTime_US = integralTime_US;
        return device.addCommand(&package);
    }

    // A member rather than a local of measure(), because the command keeps using it after being
    // queued: a value set by a peer is later read back from here.
    SpectralSensorCommand_Update package;
};

TEST_F(RealSpectral, InitIdentifiesTheSensorAndLogsItsFirstTwoBytes)
{
    connect();
    // The whole request log is compared, so initialisation may send the identify command once and
    // nothing else.
    EXPECT_EQ(sensor.requests(), (std::vector<Bytes>{{0x8C, 0x00}}));
    EXPECT_EQ(logCount("17,34"), 1u);
}

struct IntegrationCase {
    int integralTime_US;
    // The complete frame: 0x8C, 0x01, then the time as four bytes, lowest first. 1000000 is
    // 0x000F4240 and goes out as 40 42 0F 00; 2500000 is 0x002625A0 and goes out as A0 25 26 00.
    Bytes request;
};
// GoogleTest finds this overload by argument type and prints the time in a failure instead of the
// raw bytes of the struct.
void PrintTo(const IntegrationCase& c, std::ostream* os) { *os << c.integralTime_US << " us"; }

class RealSpectralMeasurement : public RealSpectral, public ::testing::WithParamInterface<IntegrationCase> {};

TEST_P(RealSpectralMeasurement, SendsTheCommandsAndParsesTheRecord)
{
    connect();
    // Three busy answers make four polls in the expected log: three that find the sensor measuring
    // and a fourth that finds it ready.
    sensor.setBusyPolls(3);
    SpectralRecordValues values = SpectralRecordValues::distinct();
    // 87.0625 is 87 + 1/16, which a float holds exactly.
    values.fLx = 87.0625f;
    sensor.setRecord(values);
    auto* status = measure(GetParam().integralTime_US);
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_TRUE(status->isSuccessful());

    // The log runs from connect() onwards, so it opens with the identify request. Then come the
    // integration time, the start, the polls and, only after the ready answer, the read.
    const std::vector<Bytes> expected = {{0x8C, 0x00}, GetParam().request, {0x8C, 0x0E, 0x01}, {0x8C, 0x03},
                                         {0x8C, 0x03},  {0x8C, 0x03},      {0x8C, 0x03},       {0x8C, 0x13}};
    EXPECT_EQ(sensor.requests(), expected);
    expectRecord(*status->stateInfo(), values);
}

INSTANTIATE_TEST_SUITE_P(Times, RealSpectralMeasurement,
                         ::testing::Values(IntegrationCase{1000000, {0x8C, 0x01, 0x40, 0x42, 0x0F, 0x00}},
                                           IntegrationCase{2500000, {0x8C, 0x01, 0xA0, 0x25, 0x26, 0x00}}));

TEST_F(RealSpectral, ABelowLimitIntegrationTimeIsRefusedBeforeAnythingIsSent)
{
    connect();
    auto* status = measure(999999);
    // Caught by hand because EXPECT_THROW would check the type but not the text. This refusal
    // leaves runFull() as an exception, while a sensor fault makes it return false.
    try {
        QV_BOUNDED(status->runFull());
        ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), refusal);
    }
    EXPECT_TRUE(status->isFinished()) << "a refused command does not wedge its device";
    EXPECT_FALSE(status->isSuccessful());
    EXPECT_TRUE(sensor.requestsFor(Sensor::cmdSetIntegralTime).empty());

    // The device takes the next command.
    SpectralSensorCommand_Update again;
    // Also shows that the default integration time of a fresh package is at or above the limit.
    EXPECT_TRUE(QV_BOUNDED(device.addCommand(&again)->runFull()));
}

struct FaultCase {
    const char* name;
    Fault fault;
    // The request byte at which the sensor misbehaves; requests before it are answered normally,
    // so the measurement gets exactly that far.
    uint8_t command;
    const char* message;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class RealSpectralFault : public RealSpectral, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RealSpectralFault, EndsTheMeasurementFailedWithinItsDeadline)
{
    const FaultCase& c = GetParam();
    connect();
    sensor.misbehave(c.fault, c.command);
    auto* status = measure();
    // A marker written before the run. If it is still there afterwards and iType is still empty,
    // the failed measurement wrote neither field, not even in part.
    status->stateInfo()->fLx = 42.0f;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(QV_BOUNDED(status->runFull()));
    // Integration time, margin and one read timeout, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(8s));
    EXPECT_TRUE(status->isFinished());
    // A fault has to be told apart from a stop: both finish the command, but only a stop marks it
    // cancelled.
    EXPECT_FALSE(status->isCancelled());
    EXPECT_GE(logCount(c.message), 1u) << c.message;
    EXPECT_EQ(status->stateInfo()->fLx, 42.0f) << "the record keeps what it held";
    EXPECT_TRUE(status->stateInfo()->iType.empty());
}

// Missing or short replies end in the read timeout, whichever command they follow, while a wrong
// acknowledgement is reported with the name of the command that got it. The 3000 ms in the last
// case goes with the default integration time of 1000000 us.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealSpectralFault,
    ::testing::Values(FaultCase{"SilentOnIntegrationTime", Fault::Silence, Sensor::cmdSetIntegralTime, "Serial Read Timeout"},
                      FaultCase{"WrongAckOnIntegrationTime", Fault::WrongAck, Sensor::cmdSetIntegralTime,
                                "Set Integral Time Serial Command Failed."},
                      FaultCase{"WrongAckOnStart", Fault::WrongAck, Sensor::cmdStartSample,
                                "Start Single Sample Serial Command Failed."},
                      FaultCase{"WrongAckOnPoll", Fault::WrongAck, Sensor::cmdPoll, "Poll Command Failed."},
                      FaultCase{"GarbageOnPoll", Fault::Garbage, Sensor::cmdPoll, "Poll Command Failed."},
                      FaultCase{"ShortPollStatus", Fault::ShortReply, Sensor::cmdPoll, "Serial Read Timeout"},
                      FaultCase{"WrongAckOnRead", Fault::WrongAck, Sensor::cmdReadMeasurement, "Read Test Command Failed."},
                      FaultCase{"ShortRecord", Fault::ShortReply, Sensor::cmdReadMeasurement, "Serial Read Timeout"},
                      FaultCase{"NeverReady", Fault::NeverReady, Sensor::cmdPoll, "Spectral Sensor Not Ready Within 3000 ms."}),
    [](const auto& info) { return std::string(info.param.name); });

struct RecordCase {
    const char* name;
    // Changes a record that is otherwise valid, so the outcome depends on these edits alone.
    std::function<void(SpectralRecordValues&)> spoil;
    const char* logged; // the warning of a kept record, or the refusal
    bool kept;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RealSpectralRecord : public RealSpectral, public ::testing::WithParamInterface<RecordCase> {};

// Unusual but possible values are kept with a warning; a record that contradicts itself or holds
// no number fails the measurement and leaves the state empty.
TEST_P(RealSpectralRecord, KeepsAMeasurementAndRefusesWhatCannotBeOne)
{
    const RecordCase& c = GetParam();
    connect();
    SpectralRecordValues values = SpectralRecordValues::distinct();
    c.spoil(values);
    sensor.setRecord(values);
    auto* status = measure();
    EXPECT_EQ(QV_BOUNDED(status->runFull()), c.kept);
    // A kept record is warned about once; a refusal is logged where raised and where it ended.
    if (c.kept)
        EXPECT_EQ(logCount(c.logged), 1u) << c.logged;
    else
        EXPECT_GE(logCount(c.logged), 1u) << c.logged;
    if (!c.kept) {
        EXPECT_TRUE(status->stateInfo()->iType.empty()) << "nothing of the refused record is kept";
        EXPECT_TRUE(status->stateInfo()->Spect1nmData.empty());
        return;
    }
    SpectralSensorUpdateStateInfo& s = *status->stateInfo();
    // The odd values must come through as sent, not pulled into their usual range. Only the
    // indices are limited.
    EXPECT_EQ(s.x, values.x);
    EXPECT_EQ(s.Ri, std::vector<float>(std::begin(values.Ri), std::end(values.Ri)));
    EXPECT_EQ(s.StartTestWave, values.StartTestWave);
    // A start of 379.5 would work out as 379 - 380 = -1. The index has to stay within 0 to 670 so
    // that it can be used on Spect1nmData.
    EXPECT_GE(s.StartTestWaveIdx, 0);
    EXPECT_LE(s.EndTestWaveIdx, 670);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RealSpectralRecord,
    ::testing::Values(
        RecordCase{"OutOfTextbookValuesAreKept",
                   [](auto& v) {
                       v.x = 1.2f;
                       // A negative Ri is kept without being named in the expected warning, which
                       // lists only x and StartTestWave.
                       v.Ri[3] = -35.5f;
                       v.StartTestWave = 379.5f;
                   },
                   "Spectral record kept with values outside their usual range: x 1.2, StartTestWave 379.5", true},
        RecordCase{"StartAfterEndIsRefused",
                   [](auto& v) {
                       v.StartTestWave = 900.0f;
                       v.EndTestWave = 500.0f;
                   },
                   "Spectral record refused: StartTestWave 900 is beyond EndTestWave 500", false},
        RecordCase{"NotANumberIsRefused", [](auto& v) { v.x = std::numeric_limits<float>::quiet_NaN(); },
                   "Spectral record refused: x is nan", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The record the sensor sends after a measurement failed on the read command.
class RealSpectralStrayRecord : public RealSpectral, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RealSpectralStrayRecord, FailsOnlyItsOwnMeasurement)
{
    const FaultCase& c = GetParam();
    connect();
    // The last argument limits the fault to one occurrence, so the next measurement is answered
    // normally.
    sensor.misbehave(c.fault, c.command, 1);
    auto* failed = measure();
    EXPECT_FALSE(QV_BOUNDED(failed->runFull()));
    EXPECT_GE(logCount(c.message), 1u) << c.message;
    // A timeout or wrong acknowledgement fails the command but does not count as losing the port.
    EXPECT_TRUE(controller.isConnected());
    // The next measurement, started at once, gets its own answers and its own record.
    SpectralRecordValues values = SpectralRecordValues::distinct();
    // Set only after the first measurement has failed, so 777 can come only from the new record
    // and not from leftovers of the old one.
    values.fLx = 777.0f;
    sensor.setRecord(values);
    SpectralSensorCommand_Update next;
    auto* status = device.addCommand(&next);
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    EXPECT_EQ(status->stateInfo()->fLx, 777.0f);
    // Leftover bytes would be met first by the acknowledgement of the next command sent, which is
    // the integration time. No such failure means they were not taken for its answer.
    EXPECT_EQ(logCount("Set Integral Time Serial Command Failed."), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealSpectralStrayRecord,
    ::testing::Values(FaultCase{"Late", Fault::Late, Sensor::cmdReadMeasurement, "Serial Read Timeout"},
                      FaultCase{"AfterAWrongAck", Fault::WrongAck, Sensor::cmdReadMeasurement, "Read Test Command Failed."},
                      FaultCase{"LateAfterAWrongAck", Fault::WrongAckThenLate, Sensor::cmdReadMeasurement,
                                "Read Test Command Failed."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealSpectral, StopEndsTheWaitForAReadySensor)
{
    connect();
    sensor.misbehave(Fault::NeverReady, Sensor::cmdPoll);
    // 60 s of integration puts the sensor's own deadline far beyond the 5 s allowed below, so only
    // stop() can end the wait in time.
    auto* status = measure(60000000);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // Identify, integration time and start make three requests, so six mean that at least three
    // polls have gone out and the command is in its waiting loop.
    ASSERT_TRUE(sensor.waitFor([](const auto& log) { return log.size() >= 6; }, 10s));
    status->stop();
    ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }, 5s));
    EXPECT_TRUE(status->isCancelled());
    EXPECT_TRUE(sensor.requestsFor(Sensor::cmdReadMeasurement).empty());
}

TEST_F(RealSpectral, AVanishedPortFailsTheMeasurementAndDisconnectsOnce)
{
    connect();
    // The port goes while a command is using it, so both the failing command and the watchdog
    // could notice; the loss must still be handled once.
    sensor.misbehave(Fault::Vanish, Sensor::cmdPoll);
    auto* status = measure();
    EXPECT_FALSE(QV_BOUNDED(status->runFull()));
    expectLostOnce();
}

TEST_F(RealSpectral, TheWatchdogDisconnectsWhenThePortGoes)
{
    connect();
    // No command is running here, so the loss has to be noticed without any measurement touching
    // the port.
    sensor.vanish();
    expectLostOnce();
}

TEST_F(RealSpectral, ASilentSensorFailsInit)
{
    sensor.misbehave(Fault::Silence, Sensor::cmdIdentify);
    // Added by hand instead of through connect(), since initialisation is expected to throw.
    controller.addDeviceInfo(&device);
    EXPECT_THROW(QV_BOUNDED(system.initializeDevices()), std::runtime_error);
    EXPECT_FALSE(controller.isConnected());
    EXPECT_GE(logCount("Serial Read Timeout"), 1u);
}

TEST_F(RealSpectral, ASensorThatNeverFallsSilentFailsInit)
{
    std::atomic<bool> talking{true};
    std::thread chatter([&] {
        while (talking) {
            // One byte every 100 ms keeps the line busy without a pause. Waiting for silence
            // therefore needs a limit of its own, or initialisation would never return.
            sensor.send({0x55});
            std::this_thread::sleep_for(100ms);
        }
    });
    controller.addDeviceInfo(&device);
    const auto start = std::chrono::steady_clock::now();
    // Checks before the join must not be ASSERTs: returning early would destroy a thread that is
    // still joinable, which terminates the whole program.
    EXPECT_THROW(QV_BOUNDED(system.initializeDevices()), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(8s));
    talking = false;
    chatter.join();
    EXPECT_FALSE(controller.isConnected());
    EXPECT_GE(logCount("does not fall silent"), 1u);
    EXPECT_TRUE(sensor.requests().empty()) << "nothing is asked of a sensor that keeps talking";
}

TEST_F(RealSpectral, WithoutADeviceInitFails)
{
    // No device has been added. A real controller refuses this before touching the port, whereas a
    // simulated one connects.
    EXPECT_THROW(QV_BOUNDED(system.initializeDevices()), std::runtime_error);
    EXPECT_FALSE(controller.isConnected());
    EXPECT_TRUE(sensor.requests().empty()) << "the sensor is not asked";
}

// The parameter says whether the controller is simulated; the limit of one device holds in both
// modes.
class SpectralDevices : public ::testing::TestWithParam<bool> {};

TEST_P(SpectralDevices, TwoDevicesAreRefusedWithTheirCount)
{
    qvtest::expectTwoDevicesRefused<SpectralSensorController, SpectralSensorDeviceInfo>(
        GetParam(), "Only 1 device supported on a SpectralSensorController. 2 devices attached.");
}

INSTANTIATE_TEST_SUITE_P(SimulatedOrNot, SpectralDevices, ::testing::Bool());

class SimulatedSpectral : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller.setSimulated(true);
        system.addDeviceController(&controller);
    }
    // The system holds a pointer to the controller, and members are destroyed in reverse order,
    // controller before system. Uninitialising here ends that use while both still exist.
    void TearDown() override { QV_BOUNDED(system.unInitialize()); }

    ControlSystem system;
    SpectralSensorController controller;
    SpectralSensorDeviceInfo device;
};

TEST_F(SimulatedSpectral, MeasuresSimulatedDataWithoutAPort)
{
    controller.addDeviceInfo(&device);
    system.initializeDevices();
    EXPECT_EQ(logCount("Initialized in simulated mode."), 1u);
    EXPECT_FALSE(controller.hopoComs);
    SpectralSensorCommand_Update package;
    auto* status = device.addCommand(&package);
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    auto* state = status->stateInfo();
    EXPECT_EQ(state->iType, "simulated data.");
    EXPECT_EQ(state->fLx, 0.0f);
    EXPECT_EQ(state->iVer, 0);
    // Simulated data leaves both lists empty rather than filled with zeros, so code that reads
    // them has to check the size before indexing.
    EXPECT_TRUE(state->Ri.empty());
    EXPECT_TRUE(state->Spect1nmData.empty());
}

TEST_F(SimulatedSpectral, ConnectsWithoutADevice)
{
    system.initializeDevices();
    EXPECT_TRUE(controller.isConnected());
}

// A peer on the broker reads the measurement and cannot lower the integration time.
class MirroredSpectral : public RealSpectral {
protected:
    // The broker connection is made before the topic manager is fetched and before the controller
    // connects, so commands are added with mirroring already in place. TearDown undoes this in
    // reverse, with the peer going first.
    void SetUp() override
    {
        RealSpectral::SetUp();
        networkMQTTConnect("127.0.0.1", broker.port());
        manager = ControlSingleton::GetInstance()->topicManager;
        peer = std::make_unique<qvtest::MqttPeer>(broker.port());
        connect();
    }
    void TearDown() override
    {
        peer.reset();
        networkMQTTDisconnect();
        RealSpectral::TearDown();
    }
    std::string ask(const std::string& served)
    {
        // Subscribed before asking, because an ordinary MQTT message is not delivered to someone
        // who subscribes after it was sent.
        peer->subscribe(served + "/response");
        // A missing answer becomes a text that matches no expected value, so it shows up as a
        // plain mismatch.
        return peer->request(served, "?", served + "/response").value_or("<no answer>");
    }
    // Publishes until the manager has the value: its subscription may reach the broker late.
    void setFromPeer(const std::string& topic, const std::string& value)
    {
        // Called for its effect, not its result: asking for a topic makes the manager start to
        // follow it.
        manager->getLatestTopicMessage(topic, "");
        // Each round publishes again and then waits up to 200 ms for the value. A message sent
        // before the subscription took hold is lost, and the next round makes up for it.
        const bool arrived = qvtest::waitUntil([&] {
            peer->publish(topic, value);
            return qvtest::waitUntil([&] { return manager->getLatestTopicMessage(topic, "") == value; }, 200ms);
        });
        ASSERT_TRUE(arrived) << topic;
    }

    qvtest::MosquittoBroker broker;
    std::shared_ptr<NetworkTopicManager> manager;
    std::unique_ptr<qvtest::MqttPeer> peer;
};

TEST_F(MirroredSpectral, PeersSeeTheMeasurementAfterItEnds)
{
    const SpectralRecordValues values = SpectralRecordValues::distinct();
    // No record is set here, so the check relies on the simulator sending the values of distinct()
    // by default.
    auto* status = measure();
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    const std::string prefix = "Kelvara/" + status->alias + "/SpectralSensorUpdateStateInfo/";
    // Topics count Ri from 1 and the spectrum from 0, so Ri_15 is Ri[14] while Spect1nmData[670]
    // keeps its index. Floats are served with six decimals, and index 20 stands for a start
    // wavelength of 400.
    const std::pair<std::string, std::string> served[] = {
        {"iType", values.iType},
        {"iVer", "515"},
        {"fLx", fmt::format("{:.6f}", values.fLx)},
        {"Ri_1", fmt::format("{:.6f}", values.Ri[0])},
        {"Ri_15", fmt::format("{:.6f}", values.Ri[14])},
        {"Spect1nmData[0]", fmt::format("{:.6f}", values.Spect1nmData[0])},
        {"Spect1nmData[670]", fmt::format("{:.6f}", values.Spect1nmData[670])},
        {"TestTime", values.TestTime},
        {"StartTestWaveIdx", "20"},
    };
    for (const auto& [name, text] : served)
        EXPECT_EQ(ask(prefix + name + "/get"), text) << name;
}

TEST_F(MirroredSpectral, APeersSetBelowTheLimitIsRefused)
{
    auto* status = measure();
    // The queued value of 1000000 was valid, so the limit has to be checked on the value in force
    // when the command runs, not when it was added.
    setFromPeer("Kelvara/" + status->alias + "/SpectralSensorCommand_Update/integralTime_US/set", "500000");
    EXPECT_FALSE(QV_BOUNDED(status->runFull()));
    EXPECT_TRUE(status->isFinished());
    EXPECT_EQ(package.integralTime_US, 500000) << "taken from the peer";
    EXPECT_GE(logCount(refusal), 1u);
    EXPECT_TRUE(sensor.requestsFor(Sensor::cmdSetIntegralTime).empty()) << "nothing reached the sensor";
}

TEST_F(MirroredSpectral, APeersSetWhileTheCommandWaitsIsUsed)
{
    auto* status = measure();
    // Brings the command to the point where it waits for its caller, the window in which a peer
    // can still change the time.
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    // Both topics are offered (in the topic list) once the command waits for its release.
    const std::string topic = "Kelvara/" + status->alias + "/SpectralSensorCommand_Update/integralTime_US";
    auto listed = [&](const std::string& name) {
        // The mutex is taken anew for each look and released between them, so the manager can add
        // the topics while this test polls.
        std::lock_guard lock(manager->topicMutex);
        const auto list = manager->listedTopics();
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    QV_WAIT_UNTIL(listed(topic + "/get") && listed(topic + "/set"));
    EXPECT_EQ(ask(topic + "/get"), "1000000");
    setFromPeer(topic + "/set", "1500000");
    // Passing false lets the command run on to its end, which is why waitFinished() can follow
    // directly.
    ASSERT_TRUE(QV_BOUNDED(status->update(false)));
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isSuccessful());
    const auto sets = sensor.requestsFor(Sensor::cmdSetIntegralTime);
    ASSERT_EQ(sets.size(), 1u);
    // 1500000 is 0x0016E360, sent lowest byte first as 60 E3 16 00. The peer's value reached the
    // sensor, not the 1000000 first queued.
    EXPECT_EQ(sets[0], (Bytes{0x8C, 0x01, 0x60, 0xE3, 0x16, 0x00}));
    EXPECT_EQ(package.integralTime_US, 1500000);
}

TEST_F(MirroredSpectral, APeersSetAtTheLimitIsUsed)
{
    package.integralTime_US = 3000000;
    // Starts at 3000000 so that the peer's 1000000 is a real change; a frame with 40 42 0F 00 can
    // then come only from the peer.
    auto* status = device.addCommand(&package);
    setFromPeer("Kelvara/" + status->alias + "/SpectralSensorCommand_Update/integralTime_US/set", "1000000");
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    const auto sets = sensor.requestsFor(Sensor::cmdSetIntegralTime);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0], (Bytes{0x8C, 0x01, 0x40, 0x42, 0x0F, 0x00}));
}

} // namespace
