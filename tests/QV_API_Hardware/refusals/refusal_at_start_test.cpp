// A command refused as it starts, in every family: the caller of runASync gets the reason as
// std::runtime_error, the status ends failed and finished and keeps the reason, and the device
// takes its next command. Real peers where the family has one on loopback, simulation elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorController.h"
#include "QV_API_Hardware/dmx_controller/EntTecController.h"
#include "QV_API_Hardware/dummy_controller/DummyController.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
#include "QV_API_Hardware/metaphase_led_controller/ULC2Controller.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "support/BoundedWait.h"
#include "support/Ulc2Peer.h"

using namespace Kelvara;
using namespace qvtest;

namespace {

// One control system with the controllers, devices, packages and peers a row makes; everything
// lives until the rig is gone, and its controllers are disconnected first.
class Rig {
public:
    // Declared before `kept`, so it is destroyed after it: the destructor body runs first, then
    // the kept objects are released, and the control system goes last.
    ControlSystem system;

    ~Rig()
    {
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // whole test process. It is dropped here, and the kept objects are still released
        // afterwards.
        try {
            system.unInitialize();
        } catch (...) {
        }
    }
    // The list holds shared_ptr<void>, which remembers the deleter of the original type, so
    // objects of unrelated classes are still destroyed as what they are. The returned reference
    // stays valid while the rig lives: growth of the list moves the pointers, not the objects.
    template <typename T> T& keep(std::shared_ptr<T> object)
    {
        kept.push_back(object);
        return *object;
    }
    template <typename T> T& make() { return keep(std::make_shared<T>()); }
    // Registers and initialises a controller with its devices.
    void connect(DeviceController& controller, std::initializer_list<DeviceInfo*> devices)
    {
        // Devices are attached before the controller is initialised, so initializeController runs
        // with the full list. Only raw pointers are passed on; the callers take both controller
        // and devices from make(), which ties their lifetime to the rig.
        for (DeviceInfo* device : devices)
            controller.addDeviceInfo(device);
        system.addDeviceController(&controller);
        QV_BOUNDED(system.initializeController(&controller));
    }

private:
    // Released in reverse order: packages, then devices, then controllers and peers.
    struct Reversed {
        std::vector<std::shared_ptr<void>> objects;
        // The standard does not fix the order in which a vector destroys its elements, so they are
        // popped one by one from the back. For a ULC2 row that made peer, controller, channel and
        // package in that order, the package goes first and the peer last.
        ~Reversed()
        {
            while (!objects.empty())
                objects.pop_back();
        }
        void push_back(std::shared_ptr<void> object) { objects.push_back(std::move(object)); }
    } kept;
};

// What a row's builder hands to the test: the command to start and the device it was added to. The
// device belongs to the rig, so the pair must not be used after the rig is gone.
struct Refused {
    DeviceInfo* device;
    CommandStatus* status;
};

struct RefusalRow {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // characters that GoogleTest accepts there: letters and digits, no spaces or dashes.
    const char* name;
    // Builds the rig and adds the command that its controller refuses at the start.
    std::function<Refused(Rig&)> refused;
    // Matched as a substring of both the exception text and the kept failure reason, so a row may
    // leave out the parts it does not want to pin down.
    const char* reason;
    // The next command the same device takes (a zero delay when null), on a rig that may have to be
    // made whole first.
    std::function<CommandStatus*(Rig&, DeviceInfo&)> next;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing row would be shown as a
// dump of the struct's bytes, as it has no stream operator.
void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class RefusalAtStart : public ::testing::TestWithParam<RefusalRow> {};

// The row builds its rig and adds the command outside the try block, so only a refusal raised by
// runASync counts; an exception while adding fails the test. The status is then examined, and a
// second command on the same device shows that the refusal did not leave it occupied.
TEST_P(RefusalAtStart, RaisesItsReasonEndsFailedAndLeavesTheDeviceFree)
{
    Rig rig;
    const Refused refused = GetParam().refused(rig);
    CommandStatus* status = refused.status;
    try {
        QV_BOUNDED(status->runASync());
        // Reached only when runASync returns normally. It records the failure without leaving the
        // test, so the state checks below still report what the status holds. An exception of
        // another type is not caught here and fails the test as well.
        ADD_FAILURE() << "runASync did not raise";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr(GetParam().reason));
    }
    EXPECT_TRUE(status->isFinished());
    EXPECT_FALSE(status->isBusy());
    EXPECT_TRUE(status->failed.load());
    EXPECT_FALSE(status->isSuccessful());
    EXPECT_THAT(status->internals->failureReason(), ::testing::HasSubstr(GetParam().reason));

    // The row's own command is built only now, after the refusal, so it may first repair the rig,
    // as the disconnected sensor's row does.
    CommandStatus* next = GetParam().next ? GetParam().next(rig, *refused.device)
                                          : rig.system.delay(refused.device, 0.0f);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(QV_BOUNDED(next->runFull()));
    // The second status must start with no reason of its own: the text of the refusal belongs to
    // the first command alone.
    EXPECT_EQ(next->internals->failureReason(), "");
}

// A ULC2 channel on a loopback peer in `mode`.
ExoLight2DeviceInfo& ulc2(Rig& rig, ExoLightDriveMode mode)
{
    // Made before the controller, because its port is needed to configure it and because reverse
    // release then keeps the peer alive until the controller is gone.
    Ulc2Peer& peer = rig.make<Ulc2Peer>();
    auto& controller = rig.make<ULC2Controller>();
    // Never the default private address: every datagram stays on loopback.
    controller.ipAddress = "127.0.0.1";
    controller.localUdpPort = peer.port();
    auto& channel = rig.make<ExoLight2DeviceInfo>();
    // Set before connect, so the mode is in place when the controller is initialised.
    channel.driveMode = mode;
    rig.connect(controller, {&channel});
    return channel;
}

template <typename Package> Package& package(Rig& rig) { return rig.make<Package>(); }

// Only queues the command; nothing is expected to be refused until the test starts the returned
// status. The package is passed by address, so it has to come from the rig to be alive when the
// command runs.
Refused add(DeviceInfo& device, Rig& rig, DeviceCommandPackage& package)
{
    return {&device, rig.system.addDeviceCommand(&device, &package)};
}

// The stage gets exactly one axis description, which is what the row asking for axis 3 relies on.
// Simulation is switched on before connect, so no real port is needed.
ZaberDeviceInfo& simulatedStage(Rig& rig)
{
    auto& controller = rig.make<zaberController>();
    controller.setSimulated(true);
    auto& stage = rig.make<ZaberDeviceInfo>();
    stage.AddAxisInfo(&rig.make<ZaberAxisInfo>());
    rig.connect(controller, {&stage});
    return stage;
}

DummyDeviceInfo& dummy(Rig& rig)
{
    auto& controller = rig.make<DummyController>();
    auto& device = rig.make<DummyDeviceInfo>();
    rig.connect(controller, {&device});
    return device;
}

// Returns the controller and gives the sensor through the reference, since the rows that
// disconnect need both.
SpectralSensorController& simulatedSpectral(Rig& rig, SpectralSensorDeviceInfo*& sensor)
{
    auto& controller = rig.make<SpectralSensorController>();
    controller.setSimulated(true);
    sensor = &rig.make<SpectralSensorDeviceInfo>();
    rig.connect(controller, {sensor});
    return controller;
}

INSTANTIATE_TEST_SUITE_P(
    Families, RefusalAtStart,
    ::testing::Values(
        RefusalRow{"Ulc2ValueOutsideItsLimits",
                   [](Rig& rig) {
                       ExoLight2DeviceInfo& channel = ulc2(rig, ExoLightDriveMode_DC);
                       auto& dc = package<ExoLightCommand_SetDCLighting>(rig);
                       // 1.2 lies above the limit of 1.0, while the follow-up command sends 0.5 to
                       // the same channel and must go through.
                       dc.intensityPercent = 1.2f;
                       return add(channel, rig, dc);
                   },
                   "ExoLightCommand_SetDCLighting intensityPercent out of range (>1.0f)",
                   [](Rig& rig, DeviceInfo& channel) {
                       auto& dc = package<ExoLightCommand_SetDCLighting>(rig);
                       dc.intensityPercent = 0.5f;
                       return rig.system.addDeviceCommand(&channel, &dc);
                   }},
        RefusalRow{"Ulc2CommandOfAnotherDriveMode",
                   [](Rig& rig) {
                       ExoLight2DeviceInfo& channel = ulc2(rig, ExoLightDriveMode_DC);
                       // The channel was set up for DC, so the package is refused for its kind,
                       // whatever values it carries.
                       return add(channel, rig, package<ExoLightCommand_SetVoltageLighting>(rig));
                   },
                   "ULC2 not setup for ExoLightDriveMode_Voltage", nullptr},
        RefusalRow{"ZaberAxisTheDeviceLacks",
                   [](Rig& rig) {
                       ZaberDeviceInfo& stage = simulatedStage(rig);
                       auto& move = package<ZaberCommandSetAxisMovement>(rig);
                       move.zaberAxisId = 3;
                       return add(stage, rig, move);
                   },
                   "has no axis 3 (it has 1 axis descriptions)", nullptr},
        RefusalRow{"ZaberStorageOnASimulatedDevice",
                   [](Rig& rig) {
                       ZaberDeviceInfo& stage = simulatedStage(rig);
                       auto& get = package<ZaberCommandGetStorageKey>(rig);
                       get.key = "calz";
                       return add(stage, rig, get);
                   },
                   "a simulated device has no device storage", nullptr},
        RefusalRow{"LedBoxValueTheModelRefuses",
                   [](Rig& rig) {
                       auto& controller = rig.make<LedLightBoxController>();
                       controller.setSimulated(true);
                       auto& box = rig.make<LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info>();
                       rig.connect(controller, {&box});
                       auto& lighting = package<LedLightBoxCommand_Lighting>(rig);
                       // 1.5 is exact in binary floating point, so with six decimals it prints as
                       // the 1.500000 expected in the reason.
                       lighting.dimmerIntensityPercent = 1.5f;
                       return add(box, rig, lighting);
                   },
                   "Dimming intensity percent out of range (0-1): 1.500000", nullptr},
        RefusalRow{"DmxLightOutsideTheUniverse",
                   [](Rig& rig) {
                       auto& controller = rig.make<EntTecController>();
                       controller.setSimulated(true);
                       auto& light = rig.make<DMXDeviceInfo>();
                       // One below the first valid address. The expected text stops before the
                       // upper limit, so the row does not depend on that number.
                       light.DMXBaseAddress = 0;
                       rig.connect(controller, {&light});
                       return add(light, rig, package<DMXDeviceCommand_RGBColor8Bit>(rig));
                   },
                   "DMX base address 0 of DMXDeviceInfo_0 is outside 1 to", nullptr},
        RefusalRow{"PackageOfAnotherFamily",
                   [](Rig& rig) {
                       DummyDeviceInfo& device = dummy(rig);
                       return add(device, rig, package<LedLightBoxCommand_Lighting>(rig));
                   },
                   "LedLightBoxCommand_Lighting is not handled by DummyController",
                   [](Rig& rig, DeviceInfo& device) {
                       // A package this controller does handle, so the same device is shown to do
                       // real work after the refusal and not just a delay.
                       auto& move = package<MovementCommandPackage>(rig);
                       move.disp_target = 0.001f;
                       return rig.system.addDeviceCommand(&device, &move);
                   }},
        RefusalRow{"TargetThatIsNotANumber",
                   [](Rig& rig) {
                       DummyDeviceInfo& device = dummy(rig);
                       auto& move = package<MovementCommandPackage>(rig);
                       // Comparisons such as greater or less are false for NaN, so a plain range
                       // check could let it pass; the reason expected here is the one about
                       // finiteness.
                       move.disp_target = std::nanf("");
                       return add(device, rig, move);
                   },
                   "disp_target is not finite", nullptr},
        RefusalRow{"SensorBelowItsShortestIntegration",
                   [](Rig& rig) {
                       SpectralSensorDeviceInfo* sensor = nullptr;
                       simulatedSpectral(rig, sensor);
                       auto& sample = package<SpectralSensorCommand_Update>(rig);
                       // 1000 microseconds is 1 ms, a thousandth of the shortest integration of
                       // 1000000.
                       sample.integralTime_US = 1000;
                       return add(*sensor, rig, sample);
                   },
                   "integralTime_US must be greater than or equal to 1000000 microseconds (1s)", nullptr},
        // Added while connected, started after the sensor was disconnected.
        RefusalRow{"DisconnectedSensor",
                   [](Rig& rig) {
                       SpectralSensorDeviceInfo* sensor = nullptr;
                       SpectralSensorController& controller = simulatedSpectral(rig, sensor);
                       // The order matters: the command is added while the sensor is connected, so
                       // the refusal comes from starting it and not from adding it.
                       Refused refused = add(*sensor, rig, package<SpectralSensorCommand_Update>(rig));
                       QV_BOUNDED(controller.disconnect(true));
                       return refused;
                   },
                   "controller SpectralSensorController is not connected: initialize it again (initializeController)",
                   [](Rig& rig, DeviceInfo& sensor) {
                       // The delay needs a connected controller, so it is initialised again first,
                       // as the reason text tells the user to do.
                       rig.system.initializeController(sensor.deviceController());
                       return rig.system.delay(&sensor, 0.0f);
                   }},
        // Added before the sensor was initialised again, which gave it a new number.
        RefusalRow{"SensorInitializedAgain",
                   [](Rig& rig) {
                       SpectralSensorDeviceInfo* sensor = nullptr;
                       SpectralSensorController& controller = simulatedSpectral(rig, sensor);
                       // The command is added under device number 0; the disconnect and second
                       // initialisation below make the sensor number 1, so the command no longer
                       // matches. The rig ends up connected, which is why the default delay is
                       // enough as the next command.
                       Refused refused = add(*sensor, rig, package<SpectralSensorCommand_Update>(rig));
                       QV_BOUNDED(controller.disconnect(true));
                       QV_BOUNDED(rig.system.initializeController(&controller));
                       return refused;
                   },
                   "was added for device number 0, which is number 1 since it was initialized again: add a new command",
                   nullptr}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

} // namespace
