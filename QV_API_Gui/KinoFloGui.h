// The device panel of Kino Flo DMX fixtures on an Enttec DMX USB PRO: connects the interface
// through the connection panel, then holds any number of lights in tabs, each with its own name
// (its device alias), DMX address and continuous colour command, fed with the light's values on
// every frame's command pass. Sets of lights go to and come from four preset files,
// "KinoFlo_Preset_<letter>.xml" (cereal JSON) in the application-data folder.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QV_API_Gui/StandardWindow.h"

namespace QV_API_EXPORT Kelvara {

class CommandStatus;
class DeviceController;
class DeviceInfo;
class KinoFloDeviceCommand_RGBColor8Bit;

// One light of the panel; always held by a shared pointer.
class KinoFloLightGui {
public:
    // What the light's tab asked for in this frame.
    enum class Action { None, Connect, Disconnect, Remove };

    // The panel's Enttec controller, which the light's fixture joins.
    std::shared_ptr<DeviceController> lightController;
    // The fixture (a KinoFloDeviceInfo) while the light is connected.
    std::shared_ptr<DeviceInfo> device;
    // The continuous colour command and its status (owned by the device).
    std::shared_ptr<KinoFloDeviceCommand_RGBColor8Bit> colorPackage;
    CommandStatus* colorStatus = nullptr;
    std::string friendlyName;
    char nameBuffer[256] = {};
    // Saved and loaded, not otherwise used.
    int guiid = 1;
    bool removeRequested = false;
    int dmxAddr = 10;
    // Red, green, blue; dimmer, green/magenta, colour temperature: fractions 0 to 1.
    float rgb[3] = {0, 0, 0};
    float dmcct[3] = {0, 0, 0};
    // The hidden part of the tab's label ("name###tabId"), unique within the panel, so tabs of
    // equal names, or a tab renamed, stay apart.
    int tabId = 0;
    // Why the light's last action failed, shown in red in its tab; empty when nothing failed.
    std::string error;

    ~KinoFloLightGui();
    void initFriendlyNameBuffer();
    // Creates the fixture (alias friendlyName, base address dmxAddr, 5 channels) on
    // lightController and has the control system number it.
    void BindDevice();
    // Starts the continuous colour command at the light's values.
    void RunCommand();
    // Draws the light's tab: name and address with Connect, or Disconnect and the colour editors;
    // the error in red; Remove.
    Action gui();
    // Hands the light's values to its running command through the update package.
    void CommandUpdateRoutine();
    // Stops the colour command and takes the fixture out of its controller.
    void Disconnect();
    template <class Archive> void serialize(Archive& archive, std::uint32_t version);
};

class KinoFloControllerGui : public SingleControllerHardwareGui {
public:
    // A fixture's six slots fit the universe from 1 to 506; slot 0 is the start code.
    static constexpr int fixtureSlots = 6;
    static constexpr int minDmxAddress = 1;
    static constexpr int maxDmxAddress = 506;
    // As many lights as one universe holds side by side (84); a preset with more is refused.
    static constexpr int maxLights = (maxDmxAddress - minDmxAddress + 1) / fixtureSlots;
    // The FTDI description of the interface, by which it is found over USB.
    static constexpr const char* interfaceDescription = "DMX USB PRO";
    // The name the preset files are kept under.
    static constexpr const char* presetName = "KinoFlo";

    std::vector<std::shared_ptr<KinoFloLightGui>> lights;
    // Why the last preset load or save failed, shown in red until the panel's next success.
    std::string presetError;

    std::string className() override;
    ~KinoFloControllerGui() override;
    WindowExtent leastFirstSize() override;
    void Gui(const std::string& label) override;
    void Initialize() override;
    // The interface connected: an earlier failure is no longer what the panel shows.
    void onConnected() override;
    // Disconnects every light and drops them all.
    void Disconnect() override;
    // Feeds every connected light's command; a command that ended by itself disconnects its
    // light, saying why.
    void commandPass() override;

    // A new unconnected light named "KinoFlo <n>", the first n from the count of lights on that
    // no light of the panel and no device of the control system is named; null once the panel
    // holds maxLights.
    std::shared_ptr<KinoFloLightGui> addLight();
    // Takes the typed name and the address and connects the light; false, with the light's error
    // set, when the name is refused or the fixture or its command cannot be started.
    bool connectLight(KinoFloLightGui& light);
    void disconnectLight(KinoFloLightGui& light);
    // Why `name` cannot be the alias of `light` (null: a light not in the panel): empty, holding
    // '/', '+' or '#' (it names MQTT topics), or the name of another light of the panel or of a
    // device of the control system; "" when it can.
    std::string nameProblem(const std::string& name, const KinoFloLightGui* light);
    // The lights to `path`; false, with presetError set, when the file cannot be written.
    bool savePreset(const std::string& path);
    // Replaces the lights by those of `path`, connected; false, with presetError set (saying what
    // is wrong, in words) and the current lights untouched, when the file cannot be read whole,
    // holds more lights than a universe or a light in it is refused.
    bool loadPreset(const std::string& path);
    // One line for each two connected lights that share slots of the universe.
    std::vector<std::string> overlapWarnings() const;
    // The tab of a light: its name and DMX address.
    static std::string tabText(const KinoFloLightGui& light);

protected:
    // The interfaces found over USB by their description, as the driver finds them: it needs no
    // serial port (with the kernel's FTDI serial driver unbound there is none). The driver opens
    // the first one listed, so that one is offered.
    std::vector<std::string> systemPorts() override;

private:
    void drawContent();
    void drawLights();
    void act(KinoFloLightGui& light, KinoFloLightGui::Action action);
    std::shared_ptr<KinoFloLightGui> newLight();
    int nextTabId = 0;
    // FTDI devices of the last listing whose description could not be read.
    int unreadableDevices = 0;
};

} // namespace Kelvara
