// The device panel of one LED light box or light panel on a serial port: the box type, chosen
// before connecting (it also sets the port's baud rate), the driver and information links, Start,
// then the dimmer, colour temperature, high-power and flicker rows, which a continuous lighting
// command takes through its update package every frame.
#pragma once

#include "QV_API/Export.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QV_API_Gui/StandardWindow.h"

namespace QV_API_EXPORT Kelvara {

class CommandStatus;
class DeviceInfo;
class LedLightBoxCommand_Lighting;
class LedLightBoxDeviceInfo;

class LedLightboxGui : public SingleControllerHardwareGui {
public:
    // One entry of the box-type combo: the model's display name, the baud rate its port runs at
    // and how its device is made.
    struct BoxType {
        std::string name;
        int baudRate = 0;
        bool flickering = false;
        std::function<std::shared_ptr<LedLightBoxDeviceInfo>()> create;
    };
    static const std::vector<BoxType>& boxTypes();
    // The download page of the Silicon Labs CP210x USB-to-UART bridge drivers.
    static constexpr const char* driversUrl = "https://www.silabs.com/developers/usb-to-uart-bridge-vcp-drivers";
    // The light sources' information sheets: no address is known yet, so the link says so.
    static constexpr const char* informationSheetsUrl = "";

    // The box (one of the six model classes), created by Start.
    std::shared_ptr<DeviceInfo> boxDevice;
    // The continuous lighting command and its status (owned by the device).
    std::shared_ptr<LedLightBoxCommand_Lighting> lightingPackage;
    CommandStatus* lightingStatus = nullptr;
    // The chosen entry of boxTypes(), this panel's own.
    int boxTypeSelIdx = 0;
    // Why Start, the lighting command or a link failed, shown in red; empty when nothing failed.
    std::string commandError;

    std::string className() override;
    ~LedLightboxGui() override;
    WindowExtent leastFirstSize() override;
    void Gui(const std::string& label) override;
    void Initialize() override;
    // Sets the port's baud rate for the chosen box type, just before the controller opens it.
    void setupDevices() override;
    // Stops and forgets the lighting command and takes the box out of its controller.
    void Disconnect() override;
    // A lighting command that ended by itself lets its box go, saying why, so Start is offered
    // again.
    void commandPass() override;

    // Creates the box of the chosen type and starts its lighting command; false, with
    // commandError set, when either fails.
    bool start();

private:
    void drawContent();
    void drawLinks();
    void drawControls();
    void releaseBox();
    void fail(const std::string& what);
};

} // namespace Kelvara
