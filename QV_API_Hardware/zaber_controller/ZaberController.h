// Zaber linear and rotary stages: a chain of devices on one serial port driven through the
// motion-library layer (zaber_motion/), or simulated. The controller discovers the devices, matches
// the caller's device descriptions to them by address, reads each axis's travel limits and probes
// its usable acceleration range; movement commands run as target-tracking loops on the device
// command thread; storage keys are read and written as one-shot commands. The caller owns the
// devices and their axis descriptions; the controller owns the connection and the simulators.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifndef SWIG
#include <chrono>
#include "QV_API_Hardware/zaber_controller/zaber_motion/ZaberMotion.h"
#endif

#include "QV_API_Hardware/HardwareDeviceController.h"
#include "QV_API_Hardware/zaber_controller/ZaberCommands.h"
#include "QV_API_Hardware/zaber_controller/ZaberMotionSim.h"

#ifdef SWIG
namespace zaber { namespace motion { namespace ascii { class Connection; class Device; } } }
#endif

namespace QV_API_EXPORT Kelvara {

class zaberController;

// Tracking memory of one device, kept from command to command.
class ZaberDeviceInfoInternal {
public:
    float lastPosition = 0;
    float velocity = 0;
    float previousVelocity = 0;
    float acceleration = 0;
#ifndef SWIG
    // Steady clock: a clock set back or forward would give negative or huge time steps.
    std::chrono::steady_clock::time_point lastSampleTime{};
#endif
    uint64_t sampleCount = 0;
};

class ZaberDeviceInfo : public DeviceInfo {
public:
    // Address of the device on the chain.
    int zaberDeviceAddress = 1;
    std::shared_ptr<ZaberDeviceInfoInternal> internals;
    // The simulated device (simulated controller only).
    std::shared_ptr<ZaberMotionSim> motionSim;
    // The matched device in the controller's detected list; set by init.
    zaber::motion::ascii::Device* zaberDevice = nullptr;
    // Axis descriptions added with AddAxisInfo, in order (not owned).
    std::vector<ZaberAxisInfo*> axisInfos;
    // Next apiAxisIdx handed out by init; each init counts from 0.
    int nextAxisIdx = 0;
    // The last axis position read by init.
    float initialPosition = 0;

    ZaberDeviceInfo();
    std::string className() override;
    ~ZaberDeviceInfo() override;
    static std::string staticClassName();
    // Prepares a movement package to start where the axis is.
    DeviceCommandPackage* initializeCommand(DeviceCommandPackage* commandPackage) override;
    void AddAxisInfo(ZaberAxisInfo* axisInfo);
    CommandStatus* addCommand(DeviceCommandPackage* package);
};

#ifndef SWIG
class ZaberControllerInternals {
public:
    std::vector<zaber::motion::ascii::Device> detectedDevices;
    zaberController* controller = nullptr;
    zaber::motion::AlertSubscription alertSubscription;
    void zaberAlertCallback(const zaber::motion::AlertEvent& alert);
};
#else
class ZaberControllerInternals;
#endif

class zaberController : public HardwareDeviceController {
public:
    std::shared_ptr<zaber::motion::ascii::Connection> mConnection;
    std::shared_ptr<ZaberControllerInternals> internals;

    zaberController();
    std::string className() override;
    ~zaberController() override;
    bool init() override;
    bool deInit() override;
    bool issueCommand(CommandStatus* status) override;
    bool checkCommandPackage(int deviceApiId, DeviceCommandPackage* package) override;
    static std::string staticClassName();

    // The devices on the port (address, and a default axis description that says whether axis 1
    // is rotary); the port is closed again. Empty when the port or the detection fails.
    std::vector<std::pair<int, ZaberAxisInfo>> preConnect();

    bool GetStorageKey(int deviceApiId, float* out);
    bool SetStorageKey(int deviceApiId, float value);
    bool StartTrackingCommand(int deviceApiId, int axisIdx);

    ZaberDeviceInfo* GetDeviceInfoFromZaberDeviceAddress(int address);
#ifndef SWIG
    zaber::motion::ascii::Device* GetZaberDeviceFromZaberDeviceAddress(int address);
    zaber::motion::ascii::Device* GetZaberDeviceFromSerialNumber(int serialNumber);

private:
    struct Tracking;
    bool connectDevices();
    void describeAxis(ZaberDeviceInfo* device, ZaberAxisInfo* axis);
    PassResult trackingPass(ZaberDeviceInfo* device, Tracking& run);
    // Stops the axis and waits until it reports idle, within the time it needs to brake; an axis
    // that does not rest by then fails the command.
    void bringToRest(ZaberDeviceInfo* device, Tracking& run);
    void closeConnection();
    // The connection's port has gone: the controller disconnects (once).
    bool linkGone();
#endif
};

} // namespace Kelvara
