// The serial loop-back test against a pty: with a plug (a peer that echoes), without one, and with
// a line that answers wrongly.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API_Hardware/serial/LogBuffer.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/dummy_controller/CommunicationCommandPackage.h"
#include "QV_API_Hardware/dummy_controller/LoopBackComController.h"
#include "support/BoundedWait.h"
#include "support/Pty.h"

using namespace std::chrono_literals;
using qvtest::logged;
using namespace Kelvara;
using qvtest::PtyPair;
using qvtest::PtySimulator;

namespace {

// Drives a LoopBackComController over a pseudo-terminal whose far end is played by a PtySimulator,
// and checks both the bytes that crossed the wire and the state the command ends in. LoopBackTest
// owns the whole chain: start() sets up the peer and brings the system up, communicate() queues
// the fixture's package, and the test then runs the status it gets back. start() has to come
// first, because the device is registered with its controller there. Traffic is counted in passes
// of 140 bytes.
constexpr size_t bytesPerPass = 1 + 138 + 1; // counter, text, zero byte

class LoopBackTest : public ::testing::Test {
protected:
    // The peer exists before initializeDevices() opens the port. A failed assertion in here leaves
    // only this helper, not the test that called it.
    void start(qvtest::PtyRequestHandler peer)
    {
        sim = std::make_unique<PtySimulator>(pty, std::move(peer));
        // The port is the base class's field.
        static_cast<DeviceController&>(controller).port = pty.devicePath();
        device.setEnableCommandLogging(false);
        controller.addDeviceInfo(&device);
        system.addDeviceController(&controller);
        system.initializeDevices();
        ASSERT_TRUE(controller.isConnected());
    }
    void TearDown() override
    {
        // The driver shuts down while its peer is still there. sim is empty when a test never got
        // as far as start().
        QV_BOUNDED(system.unInitialize());
        if (sim)
            sim->stop();
    }

    CommandStatus* communicate(bool continuous)
    {
        package.continuous = continuous;
        return device.addCommand(&package);
    }

    // Destruction runs in reverse order, so sim goes before the pty it was built on.
    PtyPair pty;
    std::unique_ptr<PtySimulator> sim;
    ControlSystem system;
    LoopBackComController controller;
    LoopBackComDeviceInfo device;
    CommunicationCommandPackage package;
};

TEST_F(LoopBackTest, PlugRunsUntilStoppedAndTheCounterWraps)
{
    start(PtySimulator::echo());
    CommandStatus* status = communicate(true);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // 256 passes: the counter runs 1..255, then 0.
    ASSERT_TRUE(sim->waitForReceived(256 * bytesPerPass, 30s)) << sim->received().size() << " bytes";
    EXPECT_FALSE(status->isFinished());
    status->stop();
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->isCancelled());
    EXPECT_FALSE(status->failed);

    const qvtest::Bytes wire = sim->received();
    EXPECT_EQ(wire[0], 1);
    // The pass at index 254 is the 255th and carries 255; the next one, at offset 255 * 140 =
    // 35700, has wrapped to 0.
    EXPECT_EQ(wire[254 * bytesPerPass], 255);
    EXPECT_EQ(wire[255 * bytesPerPass], 0);
    EXPECT_EQ(std::string(wire.begin() + 1, wire.begin() + 5), "SKDF");
    EXPECT_EQ(wire[bytesPerPass - 1], 0) << "the text ends with a zero byte";
}

TEST_F(LoopBackTest, WrongAnswerFailsTheCommand)
{
    start([](const qvtest::Bytes& pending) {
        // Each byte goes back one higher, so the first counter byte 1 returns as 2. 255 would
        // return as 0, so no value can pass as its own echo.
        qvtest::PtyReply reply{pending.size(), pending, {}};
        for (auto& b : reply.bytes)
            ++b;
        return reply;
    });
    CommandStatus* status = communicate(true);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    QV_BOUNDED(status->waitFinished());
    EXPECT_TRUE(status->failed);
    EXPECT_TRUE(logged("COM ERROR"));
}

TEST_F(LoopBackTest, WithoutPlugTheReadTimesOut)
{
    start(PtySimulator::silent());
    CommandStatus* status = communicate(true);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // The counter byte's echo is awaited 10 s.
    qvtest::bounded([&] { status->waitFinished(); }, "waitFinished", __FILE__, __LINE__, 30s);
    EXPECT_TRUE(status->failed);
    EXPECT_TRUE(logged("Serial Read Timeout. Error: = "));
    // The text is held back until the counter byte has been echoed, so a silent line sees a single
    // byte.
    EXPECT_EQ(sim->received(), qvtest::Bytes{1});
}

TEST_F(LoopBackTest, VanishedPortDisconnectsOnceWithTheCallback)
{
    std::mutex mutex;
    std::vector<bool> calls;
    controller.setDisconnectCallback([&](bool expected) {
        std::lock_guard lock(mutex);
        calls.push_back(expected);
    });
    start(PtySimulator::echo());
    CommandStatus* status = communicate(true);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    ASSERT_TRUE(sim->waitForReceived(3 * bytesPerPass, 10s));
    pty.vanish();
    ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); }));
    EXPECT_TRUE(status->failed);
    EXPECT_FALSE(controller.isConnected()) << "disconnected before the command ended";
    // Shutting down before the comparison lets a second callback show up in calls, and it comes
    // before the lock because the callback takes the same mutex.
    QV_BOUNDED(system.unInitialize());
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, std::vector<bool>{false});
}

TEST_F(LoopBackTest, SingleShotPackageEndsWithoutTouchingThePort)
{
    start(PtySimulator::echo());
    CommandStatus* status = communicate(false);
    ASSERT_TRUE(QV_BOUNDED(status->runFull()));
    // runFull() has already returned, so the short wait only catches bytes still on their way.
    EXPECT_FALSE(sim->waitForReceived(1, 100ms));
}

TEST(LoopBackControllerTest, MissingPortFailsInitialisation)
{
    ControlSystem system;
    LoopBackComController controller;
    static_cast<DeviceController&>(controller).port = "/nonexistent/tty.loop";
    system.addDeviceController(&controller);
    EXPECT_THROW(system.initializeDevices(), std::runtime_error);
    EXPECT_FALSE(controller.isConnected());
    EXPECT_TRUE(logged("error : port_->open() failed...com_port_name=/nonexistent/tty.loop"));
}

} // namespace
