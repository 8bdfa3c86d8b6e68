// The serial-port watchdog of HardwareDeviceController, with a lister over a folder of pty links.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <thread>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API_Hardware/serial/LogBuffer.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/HardwareDeviceController.h"
#include "QV_API_Hardware/SerialComHandler.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "support/BoundedWait.h"
#include "support/Pty.h"

using namespace std::chrono_literals;
using qvtest::logged;
using namespace Kelvara;
using qvtest::PtyPair;
using qvtest::PtySimulator;

namespace {

// A serial controller: a continuous command writes a byte and reads its echo on every pass.
class EchoController : public HardwareDeviceController {
public:
    SerialComHandler serial;

    // The watchdog has to end while this is still a whole EchoController: once this body is done,
    // serial is destroyed and the overrides no longer apply.
    ~EchoController() override { stopPortPollingThread(watchDogThread); }

    // Without a port the test starts the watchdog itself.
    bool init() override
    {
        if (!HardwareDeviceController::init())
            return false;
        if (!port.empty()) {
            // The port is opened before the watchdog starts, so a setup that throws leaves no
            // thread behind.
            serial.setupSerial(getLogger(), port, 115200);
            setupPortPollingThread(watchDogThread, port);
        }
        return true;
    }
    bool deInit() override
    {
        serial.closeSerial();
        return HardwareDeviceController::deInit();
    }
    bool issueCommand(CommandStatus* status) override
    {
        DeviceInfo* device = getDeviceInfoFromDeviceId(status->deviceApiId());
        // The lambda keeps the raw device and status pointers, so both must outlive the command.
        return device->startCommandThread(status, [this, device, status] {
            while (device->preLoopCommandCheck(true)) {
                serial.write(0x42);
                // Allows one second for the echo, so a silent peer cannot hold up a pass for good.
                if (serial.read(1000000) != 0x42)
                    throwLoggerError(getLogger(), "no echo");
                status->internals->driverCommandPostUpdate();
            }
        });
    }
    // Hands out the pointer by reference, so a test can let setupPortPollingThread replace it and
    // then look at the new thread.
    std::shared_ptr<std::thread>& watchdog() { return watchDogThread; }
};

// Replaces the system's port list with the folder holding the pty's link, so removing that link
// looks to the watchdog like an unplugged device.
class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ControlSingleton::GetInstance();
        const std::string folder = pty.linkFolder();
        // The folder name is captured by value because the lister is called after SetUp has
        // returned.
        setSerialPortLister([folder] { return qvtest::listFolder(folder); });
    }
    // The lister is global; left in place, it would feed later tests the listing of a folder that
    // belongs to this one.
    void TearDown() override { setSerialPortLister(nullptr); }

    // The part from the dot on, ".usbserial-7741", is what the watchdog looks for and what its log
    // messages show.
    PtyPair pty{"tty.usbserial-7741"};
};

TEST_F(WatchdogTest, VanishedPortDisconnectsAndEndsTheRunningCommand)
{
    PtySimulator sim(pty, PtySimulator::echo());
    ControlSystem system;
    EchoController controller;
    controller.port = pty.devicePath();
    DeviceInfo device;
    system.addDeviceController(&controller);
    controller.addDeviceInfo(&device);

    // The callback runs on another thread, so the mutex guards both the vector and the thread id.
    std::mutex mutex;
    std::vector<bool> callbacks;
    std::thread::id callbackThread;
    controller.setDisconnectCallback([&](bool expected) {
        std::lock_guard lock(mutex);
        callbacks.push_back(expected);
        callbackThread = std::this_thread::get_id();
    });
    system.initializeDevices();
    ASSERT_TRUE(controller.isConnected());
    // The port may vanish only after monitoring has begun, or the test would not show the watchdog
    // noticing a loss.
    ASSERT_TRUE(qvtest::waitUntil([&] { return logged("Starting to Monitor Port: .usbserial-7741"); }));

    DeviceCommandPackage package;
    package.continuous = true;
    CommandStatus* status = system.addDeviceCommandDevId(device.apiDeviceId, &package);
    ASSERT_TRUE(QV_BOUNDED(status->runASync()));
    // Each pass writes one byte and waits for its echo, so a third byte means that two passes are
    // complete.
    ASSERT_TRUE(sim.waitForReceived(3, qvtest::kDeadline)) << "the command should be exchanging bytes";

    qvtest::PtyFault vanish;
    vanish.kind = qvtest::PtyMisbehaviour::Vanish;
    sim.injectFault(vanish);
    ASSERT_TRUE(qvtest::waitUntil([&] { return status->isFinished(); })) << "command left waiting";
    // The command and the disconnect finish on different threads, so the end of one says nothing
    // about the other and each gets its own wait.
    ASSERT_TRUE(qvtest::waitUntil([&] { return logged("Hardware Disconnect. (un-expected)"); }));
    EXPECT_FALSE(controller.isConnected());
    EXPECT_FALSE(status->isSuccessful());
    EXPECT_TRUE(logged("Port Polling Thread Watchdog Disconnect. No Matches Found, current portList:"));
    {
        std::lock_guard lock(mutex);
        // Compares the whole vector: exactly one call, marked as not expected.
        EXPECT_EQ(callbacks, std::vector<bool>{false});
        ASSERT_TRUE(controller.watchdog());
        // The id can still be read because the thread has not been joined; a joined std::thread
        // reports an empty id.
        EXPECT_EQ(callbackThread, controller.watchdog()->get_id()) << "disconnect runs on the watchdog thread";
    }
}

TEST_F(WatchdogTest, PortLostAfterAnExpectedDisconnectCausesNoSecondOne)
{
    ControlSystem system;
    EchoController controller;
    controller.port = pty.devicePath();
    system.addDeviceController(&controller);
    std::atomic<int> calls{0};
    controller.setDisconnectCallback([&](bool) { ++calls; });
    system.initializeDevices();
    QV_BOUNDED(controller.disconnect(true));
    // The disconnection itself ends the watchdog, so the port going later is nobody's business.
    EXPECT_TRUE(logged("Port Monitoring Finished: .usbserial-7741"));
    pty.removeLink();
    std::this_thread::sleep_for(600ms); // three watchdog periods
    EXPECT_FALSE(logged("Port Polling Thread Watchdog Disconnect. No Matches Found, current portList:"));
    // The one call is that of disconnect(true); losing the link must not add another.
    EXPECT_EQ(calls, 1);
}

// A lister that counts its calls, so a test can wait for the watchdog to have looked a few times.
struct CountingLister {
    // Storing the lister as a callback copies it, and the shared pointer lets all copies raise the
    // same counter. It also allows the const call operator to count.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    // Copied along with the lister, so it must be filled before setSerialPortLister is called.
    std::vector<std::string> ports;
    std::vector<std::string> operator()() const
    {
        ++*calls;
        return ports;
    }
};

// A watched path, the listing the watchdog gets to see, and whether the controller must stay
// connected.
struct MatchCase {
    const char* watched;
    std::vector<std::string> listed;
    bool keepsConnected;
};

void PrintTo(const MatchCase& c, std::ostream* os)
{
    *os << c.watched << " among";
    for (const auto& path : c.listed)
        *os << ' ' << path;
}

class WatchdogMatchTest : public ::testing::TestWithParam<MatchCase> {
protected:
    void TearDown() override { setSerialPortLister(nullptr); }
};

TEST_P(WatchdogMatchTest, DisconnectsOnlyWithoutAMatch)
{
    ControlSingleton::GetInstance();
    CountingLister lister;
    lister.ports = GetParam().listed;
    setSerialPortLister(lister);

    ControlSystem system;
    EchoController controller;
    system.addDeviceController(&controller);
    std::atomic<int> disconnects{0};
    // An expected disconnect adds 100 and an unexpected one adds 1, so a total of 1 means a single
    // unexpected one; 2, 100 or 101 would fail.
    controller.setDisconnectCallback([&](bool expected) { disconnects += expected ? 100 : 1; });
    system.initializeDevices();
    // The controller's port is empty, so init started no watchdog and this is the only one. It
    // needs no real device, as just the path text is compared.
    controller.setupPortPollingThread(controller.watchdog(), GetParam().watched);

    if (GetParam().keepsConnected) {
        // When the third listing is requested, two earlier ones have been judged without a
        // disconnect. Counting calls avoids guessing a sleep time.
        ASSERT_TRUE(qvtest::waitUntil([&] { return *lister.calls >= 3; }));
        EXPECT_TRUE(controller.isConnected());
        EXPECT_EQ(disconnects, 0);
        QV_BOUNDED(controller.disconnect(true));
    } else {
        ASSERT_TRUE(qvtest::waitUntil([&] { return disconnects.load() != 0; }));
        EXPECT_EQ(disconnects, 1);
        EXPECT_FALSE(controller.isConnected());
    }
}

// In the second case ".usbserial-1420" is found in "/dev/tty.usbserial-1420", so the cu and tty
// names of one device count as the same port. An empty listing counts as a lost port.
INSTANTIATE_TEST_SUITE_P(
    Listings, WatchdogMatchTest,
    ::testing::Values(MatchCase{"/dev/cu.usbserial-1420", {"/dev/cu.usbserial-1420"}, true},
                      MatchCase{"/dev/cu.usbserial-1420", {"/dev/ttyS0", "/dev/tty.usbserial-1420"}, true},
                      MatchCase{"/dev/cu.usbserial-1420", {"/dev/cu.usbserial-9999"}, false},
                      MatchCase{"/dev/cu.usbserial-1420", {}, false},
                      // No dot in the last component: the whole path is looked for.
                      MatchCase{"/dev/ttyUSB0", {"/dev/ttyS0", "/dev/ttyUSB0"}, true},
                      MatchCase{"/dev/ttyUSB0", {"/dev/ttyS0", "/dev/ttyUSB1"}, false}));

TEST(PortMatchTextTest, ExtensionOrWholePath)
{
    EXPECT_EQ(portMatchText("/dev/tty.usbserial-1420"), ".usbserial-1420");
    // The last dot decides, so only ".2" remains of "cu.usbmodem.2".
    EXPECT_EQ(portMatchText("/dev/cu.usbmodem.2"), ".2");
    EXPECT_EQ(portMatchText("/dev/ttyUSB0"), "/dev/ttyUSB0");
    // This dot belongs to a folder and not to the last component, so the whole path is kept.
    EXPECT_EQ(portMatchText("/tmp/x.y/ttyACM0"), "/tmp/x.y/ttyACM0");
}

TEST_F(WatchdogTest, RestartStopsTheOldWatchdogAndDestructionJoinsTheNew)
{
    auto controller = std::make_unique<EchoController>();
    controller->setupPortPollingThread(controller->watchdog(), pty.devicePath());
    // A second owner keeps the old thread object alive after the controller has replaced its
    // pointer, so its state can still be checked.
    const auto first = controller->watchdog();
    controller->setupPortPollingThread(controller->watchdog(), "/dev/tty.other-1");
    EXPECT_NE(controller->watchdog(), first);
    EXPECT_FALSE(first->joinable()) << "the old watchdog is joined before the new one starts";
    EXPECT_TRUE(logged("Port Monitoring Finished: .usbserial-7741"));
    // The second one watches a port that is not listed; it may already have ended by itself.
    controller.reset();
}

TEST(SerialPortListTest, SystemListerIsTheDefaultAgain)
{
    setSerialPortLister([] { return std::vector<std::string>{"/x/tty.fake"}; });
    EXPECT_EQ(pollSystemSerialPorts(), std::vector<std::string>{"/x/tty.fake"});
    setSerialPortLister(nullptr);
    // After nullptr, polling must give the same result as asking the system directly, whatever
    // ports the machine has.
    EXPECT_EQ(pollSystemSerialPorts(), listSystemSerialPorts());
}

} // namespace
