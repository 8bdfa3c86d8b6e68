// A failing init of every family reaches its caller as "Failed To Initialize: " and the first
// cause the driver met (no reply, a refused command, a port that is not there), each against its
// real peer misbehaving.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/Composite_Control/KTRFraming.h"
#include "QV_API_Hardware/Composite_Control/PZWFraming.h"
#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorController.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorController.h"
#include "QV_API_Hardware/dummy_controller/LoopBackComController.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "QV_API_Hardware/metaphase_led_controller/ULC2Controller.h"
#include "QV_API_Hardware/pellix_puck_controller/PellixPuckController.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "support/BoundedWait.h"
#include "support/LowLightSensorSimulator.h"
#include "support/PellixPuckSimulator.h"
#include "support/Pty.h"
#include "support/RoboClawSimulator.h"
#include "support/SpectralSensorSimulator.h"
#include "support/Ulc2Peer.h"
#include "support/ZaberEmulator.h"

using namespace Kelvara;
using namespace qvtest;

namespace {

// Starts drivers against peers that stay silent, refuse or are missing, and checks the error text
// their caller receives. Each helper builds its own peer, system, controller and devices, runs one
// initialisation and returns the message as a string, so nothing is left over for the next case.
// Single controllers go through initError(), the composite rigs through their own initialize(),
// and both end in errorOf(). The table at the end pairs each helper with a piece of text that its
// message has to contain.
constexpr const char* gonePort = "/nonexistent/tty.usbserial-GONE";

// The text of the error `call` raised ("" for none).
std::string errorOf(const std::function<void()>& call)
{
    // Only runtime_error is turned into text; an exception of another type passes through and
    // fails the test. An initialisation that wrongly succeeds gives "", which then fails the
    // prefix check in NamesTheFirstCause.
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// Registers `controller` with `devices` and initialises it: the error raised.
std::string initError(ControlSystem& system, DeviceController& controller, std::initializer_list<DeviceInfo*> devices)
{
    // Devices are attached before the controller is handed to the system, so initializeDevices()
    // finds the controller complete.
    for (DeviceInfo* device : devices)
        controller.addDeviceInfo(device);
    system.addDeviceController(&controller);
    return errorOf([&] { QV_BOUNDED(system.initializeDevices()); });
}

// A controller with one device on `port`: the error its init raised.
template <class Controller, class Device> std::string oneDeviceInitError(const std::string& port)
{
    // The system is declared first and so outlives the controller and device registered with it.
    ControlSystem system;
    Controller controller;
    Device device;
    controller.port = port;
    return initError(system, controller, {&device});
}

// With portGone the simulator still runs but its path is not used, so the missing port is the only
// thing that can go wrong.
std::string lowLight(LowLightSensorSimulator::Fault fault, uint8_t command, bool portGone = false)
{
    LowLightSensorSimulator sensor;
    sensor.misbehave(fault, command);
    return oneDeviceInitError<LowLightSensorController, LowLightSensorDeviceInfo>(portGone ? gonePort
                                                                                         : sensor.devicePath());
}

std::string spectralSilent()
{
    SpectralSensorSimulator sensor;
    sensor.misbehave(SpectralSensorSimulator::Fault::Silence, SpectralSensorSimulator::cmdIdentify);
    return oneDeviceInitError<SpectralSensorController, SpectralSensorDeviceInfo>(sensor.devicePath());
}

std::string puckSilent()
{
    PellixPuckSimulator puck;
    PtyFault silence;
    silence.kind = PtyMisbehaviour::Silence;
    puck.misbehave("GSN", silence);
    ControlSystem system;
    PellixPuckController controller;
    PellixPuckDeviceInfo device;
    // The puck's port is a field of the device, not of the controller, which is why
    // oneDeviceInitError() does not fit here.
    device.port = puck.devicePath();
    return initError(system, controller, {&device});
}

std::string lightBoxPortGone()
{
    return oneDeviceInitError<LedLightBoxController, LedLightBoxDevice_Standard_LED_Box_Single_Info>(gonePort);
}

std::string columnSilent()
{
    RoboClawSimulator roboClaw;
    roboClaw.misbehave(RoboClawSimulator::Fault::Silence, -1);
    return oneDeviceInitError<LiftingCollumnController, LiftingCollumnDeviceInfo>(roboClaw.devicePath());
}

std::string zaber(ZaberEmulator::Fault fault)
{
    ZaberEmulator chain({ZaberEmulator::linearDevice(1)});
    chain.misbehave(fault, -1);
    // The lister replaces the process-wide list of serial ports, so that the emulator's link
    // folder is what gets listed. The folder name is captured by value, which keeps the lambda
    // independent of chain.
    setSerialPortLister([folder = chain.linkFolder()] { return listFolder(folder); });
    ControlSystem system;
    zaberController controller;
    ZaberDeviceInfo device;
    ZaberAxisInfo axis;
    device.zaberDeviceAddress = 1;
    device.AddAxisInfo(&axis);
    controller.port = chain.devicePath();
    // The message is stored first because the lister has to stay in place during the whole
    // initialisation and be reset before returning, or later cases would list this emulator's
    // folder.
    const std::string error = initError(system, controller, {&device});
    setSerialPortLister(nullptr);
    return error;
}

std::string ulc2Silent()
{
    Ulc2Peer peer;
    peer.setSilent(true);
    ControlSystem system;
    ULC2Controller controller;
    controller.ipAddress = "127.0.0.1";
    // The controller is pointed at the port the peer really got, so the silence comes from a live
    // peer and not from a wrong port.
    controller.localUdpPort = peer.port();
    ExoLight2DeviceInfo channel;
    return initError(system, controller, {&channel});
}

std::string loopBackPortGone()
{
    ControlSystem system;
    LoopBackComController controller;
    controller.port = gonePort;
    // No device is needed: the port is the controller's own, and opening it fails with an empty
    // device list too.
    return initError(system, controller, {});
}

std::string ktrSilentStages()
{
    ZaberEmulator chain({ZaberEmulator::linearDevice(1), ZaberEmulator::linearDevice(2)});
    chain.misbehave(ZaberEmulator::Fault::Silence, -1);
    ControlSystem system;
    KTRFraming rig;
    rig.zaberPort = chain.devicePath();
    // The rig is given the system and does its own setup, so initError() is bypassed and only the
    // time limit and the error capture are shared.
    return errorOf([&] { QV_BOUNDED(rig.initialize(&system)); });
}

std::string pzwColumnGone()
{
    // This chain is left to answer normally, so that the lifting column's port is the only fault
    // and has to be the cause reported.
    ZaberEmulator chain({ZaberEmulator::linearDevice(1), ZaberEmulator::rotaryDevice(2)});
    setSerialPortLister([folder = chain.linkFolder()] { return listFolder(folder); });
    ControlSystem system;
    PZWFraming rig;
    rig.zaberPort = chain.devicePath();
    rig.liftingColumnPort = gonePort;
    const std::string error = errorOf([&] { QV_BOUNDED(rig.initialize(&system)); });
    setSerialPortLister(nullptr);
    return error;
}

// One row of the table. failingInit runs inside the test body, so peers are created only when
// their case runs; cause is matched as a substring, since drivers may put more text around it.
struct InitCause {
    const char* name;
    std::function<std::string()> failingInit;
    const char* cause;
};
// GoogleTest picks this up by argument-dependent lookup and shows the case name instead of a dump
// of the struct's bytes.
void PrintTo(const InitCause& c, std::ostream* os) { *os << c.name; }

class FailingInit : public ::testing::TestWithParam<InitCause> {};

TEST_P(FailingInit, NamesTheFirstCause)
{
    const std::string error = GetParam().failingInit();
    // rfind() with position 0 can match only at the very start, so this is a prefix test: the
    // result is 0 when the text begins with the phrase and npos otherwise.
    EXPECT_EQ(error.rfind("Failed To Initialize: ", 0), 0u) << error;
    EXPECT_NE(error.find(GetParam().cause), std::string::npos) << error;
}

using LowFault = LowLightSensorSimulator::Fault;
// Rows whose cause is gonePort demand that the message names the path that could not be opened,
// not merely that opening failed. Helpers with parameters are wrapped in lambdas, the others are
// passed as they are. The name doubles as the test's suffix, so it has to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Families, FailingInit,
    ::testing::Values(
        InitCause{"LowLightSilent", [] { return lowLight(LowFault::Silence, LowLightSensorSimulator::cmdModel); },
                  "Serial Read Timeout"},
        InitCause{"LowLightBadHeader",
                  [] { return lowLight(LowFault::BadHeader, LowLightSensorSimulator::cmdSerialNumber); },
                  "Low Light Sensor COM Error"},
        InitCause{"LowLightPortGone", [] { return lowLight(LowFault::None, 0, true); }, gonePort},
        InitCause{"SpectralSilent", spectralSilent, "Serial Read Timeout"},
        InitCause{"PellixPuckSilent", puckSilent, "Pellix puck command GSN: no reply"},
        InitCause{"LedLightBoxPortGone", lightBoxPortGone, gonePort},
        InitCause{"LiftingColumnSilent", columnSilent, "Serial Read Timeout"},
        InitCause{"ZaberRefused", [] { return zaber(ZaberEmulator::Fault::Reject); }, "BADDATA"},
        InitCause{"ZaberSilent", [] { return zaber(ZaberEmulator::Fault::Silence); }, "has not responded"},
        InitCause{"Ulc2Silent", ulc2Silent, "mismatch in confirmation packet"},
        InitCause{"LoopBackPortGone", loopBackPortGone, gonePort},
        InitCause{"KtrRigSilentStages", ktrSilentStages, "has not responded"},
        InitCause{"PzwRigColumnGone", pzwColumnGone, gonePort}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
