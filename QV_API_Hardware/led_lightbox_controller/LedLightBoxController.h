// LED light boxes and light panels on a serial port. One controller serves one port; each box or
// panel is a device whose class names its model and fixes its dimmer range and capabilities. The
// devices never answer: boxes and panels take one ASCII line per setting, the flickering
// ultra-high-illumination box a 22-byte binary packet.
//
// The line's device token is ledLightBoxDeviceToken, "QVAPI00001": ten upper-case letters and
// digits as the line layout requires, the same for every model. The boxes do not answer and
// nothing read back depends on it; it names this library as the sender, so a line captured on
// the wire is recognised. Change it here should a box insist on a token of its own.
//
// The flickering box's packet carries full scale (1F40, 8000) in each of its four value groups
// and 0xC2 in byte 20 whatever the dimmer: the rule by which byte 20 follows the groups is not
// known, so the dimmer level is not carried until it is. A setting for that box is therefore
// logged as not applied (a warning naming the level asked for), never as applied.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#ifndef SWIG
#include <mutex>
#endif

#include "QV_API/CommandStatus.h"
#include "QV_API_Hardware/HardwareDeviceController.h"
#include "QV_API_Hardware/SerialComHandler.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxCommands.h"

namespace QV_API_EXPORT Kelvara {

#ifndef SWIG
inline constexpr const char* ledLightBoxDeviceToken = "QVAPI00001";
#endif

// One model of box or panel. The controller carries only devices of the model classes below.
class LedLightBoxDeviceInfo : public DeviceInfo {
public:
    int maxDimmerIntegerHigh = 1000; // device level of a full dimmer in high-power mode
    int maxDimmerIntegerLow = 1000;  // device level of a full dimmer otherwise
    bool highLowCapable = false;     // the model has a high-power mode
    bool mixedCapable = false;       // the model mixes two colour temperatures
    bool isPanel = false;            // panel line layout

    std::string className() override;
    static std::string staticClassName();
};

class LedLightBoxDevice_Standard_LED_Box_Single_Info : public LedLightBoxDeviceInfo {
public:
    LedLightBoxDevice_Standard_LED_Box_Single_Info();
    std::string className() override;
    static std::string staticClassName();
    static std::string friendlyName();
    CommandStatus* addCommand(DeviceCommandPackage* package);
};

class LedLightBoxDevice_Standard_LED_Box_Mixed_Info : public LedLightBoxDeviceInfo {
public:
    LedLightBoxDevice_Standard_LED_Box_Mixed_Info();
    std::string className() override;
    static std::string staticClassName();
    static std::string friendlyName();
    CommandStatus* addCommand(DeviceCommandPackage* package);
};

class LedLightBoxDevice_High_LUX_LED_Box_Single_Info : public LedLightBoxDeviceInfo {
public:
    LedLightBoxDevice_High_LUX_LED_Box_Single_Info();
    std::string className() override;
    static std::string staticClassName();
    static std::string friendlyName();
    CommandStatus* addCommand(DeviceCommandPackage* package);
};

class LedLightBoxDevice_High_LUX_LED_Box_Mixed_Info : public LedLightBoxDeviceInfo {
public:
    LedLightBoxDevice_High_LUX_LED_Box_Mixed_Info();
    std::string className() override;
    static std::string staticClassName();
    static std::string friendlyName();
    CommandStatus* addCommand(DeviceCommandPackage* package);
};

// Told apart by its class: it takes the binary packet at 115200 baud.
class LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info : public LedLightBoxDeviceInfo {
public:
    LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info();
    std::string className() override;
    static std::string staticClassName();
    static std::string friendlyName();
    CommandStatus* addCommand(DeviceCommandPackage* package);
};

class LedLightPanel_Single_Info : public LedLightBoxDeviceInfo {
public:
    LedLightPanel_Single_Info();
    std::string className() override;
    static std::string staticClassName();
    static std::string friendlyName();
    CommandStatus* addCommand(DeviceCommandPackage* package);
};

// The port's handler. Every device of the controller writes through it, from its own command
// thread, so each line (text and its zero byte) or packet is written whole under one lock.
class LedLightBoxComHandler : public SerialComHandler {
public:
    std::string className() override;
    static std::string staticClassName();
    // Writes one setting for `device`; reads no reply. A box or panel clamps a dimmer or colour
    // mix outside 0..1; a value that is not finite, or a flickering box's dimmer outside 0..1, is
    // reported through throwLoggerError and nothing is written.
    void SendLightingCommand(LedLightBoxDeviceInfo* device, LedLightBoxCommand_Lighting* package);

#ifndef SWIG
    // The line for a box or panel, without its zero byte.
    static std::string lightingLine(const LedLightBoxDeviceInfo& device, const LedLightBoxCommand_Lighting& package);
    // The flickering box's 22-byte packet.
    static std::vector<uint8_t> flickeringPacket();
    // The flickering box's level for a dimmer: 0..8000 (computed, not sent; see above).
    static int flickeringLevel(float dimmer);

private:
    // What a line or packet is made of. A continuous setting writes the same bytes pass after
    // pass, so they are kept and made again only when one of these changes.
    struct SettingKey {
        bool flickering = false;
        int maxDimmerIntegerHigh = 0;
        int maxDimmerIntegerLow = 0;
        bool highLowCapable = false;
        bool mixedCapable = false;
        bool isPanel = false;
        float dimmerIntensityPercent = 0;
        float colorTemperaturePerc = 0;
        bool highLowSetting = false;
        bool operator==(const SettingKey&) const = default;
    };

    std::mutex writeMutex;
    // The bytes of the last setting written and what they were made of (guarded by writeMutex).
    bool haveLastSetting = false;
    SettingKey lastSetting;
    std::vector<uint8_t> lastSettingBytes;
#endif
};

class LedLightBoxControllerBase : public HardwareDeviceController {
public:
    // The port's handler, created by init of a controller that is not simulated.
    std::shared_ptr<LedLightBoxComHandler> lightBoxComs;
    // The flickering box needs 115200, set before init.
    int baudRate = 38400;
    // Pause after each line of a continuous setting; 0 writes as fast as the port takes them.
    int continuousLinePeriod_MS = 100;

    std::string className() override;
    static std::string staticClassName();
    // Its command loops call into it: they end while it is whole.
    ~LedLightBoxControllerBase() override;
    bool init() override;
    bool deInit() override;
    bool issueCommand(CommandStatus* status) override;

private:
#ifndef SWIG
    // Writes one setting. For the flickering box a level not carried is logged when it differs
    // from `lastUnappliedLevel`, which then takes it.
    void send(LedLightBoxDeviceInfo* device, LedLightBoxCommand_Lighting* package, int& lastUnappliedLevel);
#endif
};

class LedLightBoxController : public LedLightBoxControllerBase {
public:
    // Declared by the controller the callers create and left empty: the base's handler is in use.
    std::shared_ptr<LedLightBoxComHandler> lightBoxComs;

    LedLightBoxController();
    std::string className() override;
    static std::string staticClassName();
    bool init() override;
    bool deInit() override;
    bool issueCommand(CommandStatus* status) override;
};

} // namespace Kelvara
