#include "support/ReconnectSessions.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorController.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorController.h"
#include "QV_API_Hardware/dmx_controller/EntTecController.h"
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "QV_API_Hardware/metaphase_led_controller/ULC2Controller.h"
#include "QV_API_Hardware/pellix_puck_controller/PellixPuckController.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "support/LedLightBoxSink.h"
#include "support/LowLightSensorSimulator.h"
#include "support/PellixPuckSimulator.h"
#include "support/RoboClawSimulator.h"
#include "support/SimulatedDmxWidget.h"
#include "support/SpectralSensorSimulator.h"
#include "support/Ulc2Peer.h"
#include "support/ZaberEmulator.h"

namespace qvtest {

using namespace Kelvara;

namespace {

// Runs `package` (kept for the session: its status refers to it) on `device` to its end.
bool runToEnd(DeviceInfo& device, std::shared_ptr<DeviceCommandPackage> package,
              std::deque<std::shared_ptr<DeviceCommandPackage>>& kept, std::string& why)
{
    kept.push_back(package);
    CommandStatus* status = device.addCommandGeneric(package.get());
    if (status->runFull())
        return true;
    why = package->className() + " did not succeed";
    return false;
}

// A family's controller, registered in `system` by enter(); Registered<> below lets it go.
template <class Controller> class Session : public ReconnectSession {
public:
    explicit Session(ControlSystem& system) : system(system) {}
    DeviceController& controller() override { return ownController; }
    bool command(std::string&) override { return true; }
    void forgetRecords() override {}
    bool fallSilent() override { return false; }
    // Disconnects and unregisters the controller and lets go of the serial-port lister.
    void leave()
    {
        if (ownController.isConnected())
            ownController.disconnect(true);
        system.removeDeviceController(&ownController);
        if (listsPorts)
            setSerialPortLister(nullptr);
    }

protected:
    // The port watchdog lists the simulator's folder of links.
    void listFolderOf(const std::string& folder)
    {
        setSerialPortLister([folder] { return listFolder(folder); });
        listsPorts = true;
    }
    void enter(DeviceInfo& device)
    {
        ownController.addDeviceInfo(&device);
        system.addDeviceController(&ownController);
    }

    ControlSystem& system;
    std::deque<std::shared_ptr<DeviceCommandPackage>> packages;
    Controller ownController;

private:
    bool listsPorts = false;
};

class ZaberSession : public Session<zaberController> {
public:
    explicit ZaberSession(ControlSystem& system) : Session(system)
    {
        listFolderOf(chain.linkFolder());
        ownController.port = chain.devicePath();
        chain.storeNumber(1, "calz", 1.5);
        linear.zaberDeviceAddress = 1;
        linear.AddAxisInfo(&axis);
        enter(linear);
    }
    bool command(std::string& why) override
    {
        auto get = std::make_shared<ZaberCommandGetStorageKey>();
        get->key = "calz";
        return runToEnd(linear, get, packages, why);
    }
    void forgetRecords() override { chain.clearRecords(); }
    bool fallSilent() override
    {
        chain.misbehave(ZaberEmulator::Fault::Silence, -1);
        return true;
    }

private:
    ZaberEmulator chain{{ZaberEmulator::linearDevice(1)}, "ttyZaber"};
    ZaberDeviceInfo linear;
    ZaberAxisInfo axis;
};

// Every simulated device runs a simulation thread while connected.
class SimulatedZaberSession : public Session<zaberController> {
public:
    explicit SimulatedZaberSession(ControlSystem& system) : Session(system)
    {
        ownController.setSimulated(true);
        linear.AddAxisInfo(&axis);
        enter(linear);
    }

private:
    ZaberDeviceInfo linear;
    ZaberAxisInfo axis;
};

class ColumnSession : public Session<LiftingCollumnController> {
public:
    explicit ColumnSession(ControlSystem& system) : Session(system)
    {
        ownController.port = roboClaw.devicePath();
        enter(column);
    }
    bool command(std::string& why) override
    {
        return runToEnd(column, std::make_shared<LiftingCollumnCommandGetEncoderPos>(), packages, why);
    }
    void forgetRecords() override { roboClaw.clearRecords(); }
    bool fallSilent() override
    {
        roboClaw.misbehave(RoboClawSimulator::Fault::Silence, -1);
        return !ownController.isSimulated();
    }

private:
    RoboClawSimulator roboClaw;
    LiftingCollumnDeviceInfo column;
};

// A simulated column runs a simulation thread while connected.
class SimulatedColumnSession : public ColumnSession {
public:
    explicit SimulatedColumnSession(ControlSystem& system) : ColumnSession(system) { ownController.setSimulated(true); }
};

// Its one command, a measurement, integrates for a second at least: none is sent.
class SpectralSession : public Session<SpectralSensorController> {
public:
    explicit SpectralSession(ControlSystem& system) : Session(system)
    {
        listFolderOf(sensor.linkFolder());
        ownController.port = sensor.devicePath();
        enter(device);
    }
    void forgetRecords() override { sensor.clearRecords(); }
    bool fallSilent() override
    {
        sensor.misbehave(SpectralSensorSimulator::Fault::Silence, -1);
        return true;
    }

private:
    SpectralSensorSimulator sensor;
    SpectralSensorDeviceInfo device;
};

class LowLightSession : public Session<LowLightSensorController> {
public:
    explicit LowLightSession(ControlSystem& system) : Session(system)
    {
        listFolderOf(sensor.linkFolder());
        ownController.port = sensor.devicePath();
        enter(device);
    }
    bool command(std::string& why) override
    {
        return runToEnd(device, std::make_shared<LowLightSensorCommand_Update>(), packages, why);
    }
    void forgetRecords() override { sensor.clearRecords(); }
    bool fallSilent() override
    {
        sensor.misbehave(LowLightSensorSimulator::Fault::Silence, -1, -1);
        return true;
    }

private:
    LowLightSensorSimulator sensor;
    LowLightSensorDeviceInfo device;
};

class PuckSession : public Session<PellixPuckController> {
public:
    explicit PuckSession(ControlSystem& system) : Session(system)
    {
        // Short reply timing, as the family's own tests use.
        auto runtime = ControlSingleton::GetInstance();
        runtime->SetAppSetting<int>(pellixPuckFirstByteSetting, 300);
        runtime->SetAppSetting<int>(pellixPuckByteGapSetting, 100);
        listFolderOf(puck.linkFolder());
        device.port = puck.devicePath();
        enter(device);
    }
    bool command(std::string& why) override
    {
        return runToEnd(device, std::make_shared<PellixPuckCommand_Update>(), packages, why);
    }
    void forgetRecords() override { puck.clear(); }
    bool fallSilent() override
    {
        PtyFault silence;
        silence.kind = PtyMisbehaviour::Silence;
        puck.misbehave("GSN", silence, -1);
        return true;
    }

private:
    PellixPuckSimulator puck{"tty.usbserial-PUCK0"};
    PellixPuckDeviceInfo device;
};

class DmxSession : public Session<EntTecController> {
public:
    explicit DmxSession(ControlSystem& system) : Session(system)
    {
        d2xx::setD2xxBackend(widget);
        light.DMXBaseAddress = 1;
        enter(light);
    }
    ~DmxSession() override { d2xx::setD2xxBackend(nullptr); }
    bool command(std::string& why) override
    {
        auto red = std::make_shared<DMXDeviceCommand_RGBColor8Bit>();
        red->red = 1.0f;
        return runToEnd(light, red, packages, why);
    }
    void forgetRecords() override { widget->clearRecords(); }
    bool fallSilent() override
    {
        widget->setReplyFault(3, SimulatedDmxWidget::ReplyFault::Silence);
        return true;
    }

private:
    std::shared_ptr<SimulatedDmxWidget> widget = std::make_shared<SimulatedDmxWidget>();
    DMXDeviceInfo light;
};

class LightBoxSession : public Session<LedLightBoxController> {
public:
    explicit LightBoxSession(ControlSystem& system) : Session(system)
    {
        listFolderOf(sink.linkFolder());
        ownController.port = sink.devicePath();
        enter(box);
    }
    bool command(std::string& why) override
    {
        auto setting = std::make_shared<LedLightBoxCommand_Lighting>();
        setting->dimmerIntensityPercent = 0.5f;
        setting->continuous = false;
        return runToEnd(box, setting, packages, why);
    }
    void forgetRecords() override { sink.clear(); }

private:
    LedLightBoxSink sink{"tty.usbserial-LEDBOX"};
    LedLightBoxDevice_Standard_LED_Box_Single_Info box;
};

class Ulc2Session : public Session<ULC2Controller> {
public:
    explicit Ulc2Session(ControlSystem& system) : Session(system)
    {
        // Never the default private address: every datagram stays on loopback.
        ownController.ipAddress = "127.0.0.1";
        ownController.localUdpPort = peer.port();
        channel.outputEnabled = true;
        enter(channel);
    }
    bool command(std::string& why) override
    {
        auto dc = std::make_shared<ExoLightCommand_SetDCLighting>();
        dc->intensityPercent = 0.5f;
        return runToEnd(channel, dc, packages, why);
    }
    void forgetRecords() override { peer.clearReceived(); }
    bool fallSilent() override
    {
        peer.setSilent(true);
        return true;
    }

private:
    Ulc2Peer peer;
    ExoLight2DeviceInfo channel;
};

// Leaves before the family's simulator and devices go.
template <class S> class Registered final : public S {
public:
    using S::S;
    ~Registered() override { this->leave(); }
};

template <class S> ReconnectFamily family(const char* name, int minimumInit_ms = 0)
{
    return {name, [](ControlSystem& system) { return std::make_unique<Registered<S>>(system); }, minimumInit_ms};
}

} // namespace

const std::vector<ReconnectFamily>& reconnectFamilies()
{
    static const std::vector<ReconnectFamily> all{
        // Detection and the stop both go to every device and gather replies until 60 ms pass
        // without one.
        family<ZaberSession>("ZaberStages", 120),
        family<SimulatedZaberSession>("SimulatedZaberStages"),
        // The input is drained until 100 ms pass without a byte.
        family<ColumnSession>("LiftingColumn", 100),
        family<SimulatedColumnSession>("SimulatedLiftingColumn"),
        // Drained twice, each time until a second passes without a byte.
        family<SpectralSession>("SpectralSensor", 2000),
        family<LowLightSession>("LowLightSensor"),
        family<PuckSession>("PellixPuck"),
        family<DmxSession>("EnttecDmx"),
        family<LightBoxSession>("LedLightBox"),
        family<Ulc2Session>("Ulc2"),
    };
    return all;
}

bool reconnectCycles(ControlSystem& system, ReconnectSession& session, int cycles, bool withCommand, std::string& why)
{
    DeviceController& controller = session.controller();
    for (int i = 0; i < cycles; ++i) {
        try {
            system.initializeController(&controller);
            if (!controller.isConnected()) {
                why = "cycle " + std::to_string(i) + ": not connected after initialisation";
                return false;
            }
            if (withCommand && !session.command(why)) {
                why = "cycle " + std::to_string(i) + ": " + why;
                return false;
            }
        } catch (const std::exception& error) {
            why = "cycle " + std::to_string(i) + ": " + error.what();
            return false;
        }
        controller.disconnect(true);
    }
    return true;
}

bool failedInitCycles(ControlSystem& system, ReconnectSession& session, int cycles, std::string& why)
{
    DeviceController& controller = session.controller();
    for (int i = 0; i < cycles; ++i) {
        try {
            system.initializeController(&controller);
            why = "init " + std::to_string(i) + " of a silent device succeeded";
            return false;
        } catch (const std::exception& error) {
            if (std::string(error.what()).rfind("Failed To Initialize", 0) != 0) {
                why = "init " + std::to_string(i) + ": " + error.what();
                return false;
            }
        }
        // A controller whose init failed has left its control system.
        system.addDeviceController(&controller);
    }
    return true;
}

int cyclesWithin(const ReconnectFamily& family, int budget_ms, int most)
{
    return family.minimumInit_ms > 0 ? std::clamp(budget_ms / family.minimumInit_ms, 1, most) : most;
}

} // namespace qvtest
