// The general device panel for a chain of Zaber stages: every device found on the chosen port
// becomes one axis, each axis tracks its target from the moment of connection, and the panel
// gives every axis a target row, Home and STOP, its motion settings and its measured state.
// "Home All Axis" homes every axis; the CSV copy puts all axis states on the clipboard.
#pragma once

#include "QV_API/Export.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QV_API_Gui/PanelSupport.h"
#include "QV_API_Gui/StandardWindow.h"
#include "QV_API_Gui/ZaberConfigBase.h"

namespace QV_API_EXPORT Kelvara {

class MovementStateInfo;
class ZaberAxisInfo;
class ZaberCommandSetAxisMovement;
class zaberController;

// The objects of one axis; copies share them.
struct ZaberAxisControlObjectSet {
    std::shared_ptr<ZaberDeviceInfo> axisDevice;
    std::shared_ptr<ZaberAxisInfo> axisInfo;
    // The continuous tracking command's package.
    std::shared_ptr<ZaberCommandSetAxisMovement> axisPackage;
    // Owned by the device.
    CommandStatus* axisStatus = nullptr;
    int zaberDeviceId = 1;
};

// The discovered axes, in discovery order.
class ZaberGuiConfig : public ZaberConfigBase {
public:
    std::vector<ZaberAxisControlObjectSet> axes;

    // The axes are made by discovery: these two make nothing.
    void createDevices() override;
    void createCommandPackages() override;
    std::vector<CommandStatus*> allCommandStatus() override;
    std::vector<ZaberDeviceInfo*> allDevices() override;
    virtual ~ZaberGuiConfig();
};

// The travel of an axis's stage, its own limits low end first, for its target row and the end of
// a homing run (a rotary stage's travel need not be ±180: 0 to 360 is common).
std::pair<float, float> zaberTravel(const ZaberAxisInfo& axis);
// Where a homing run that has ended leaves the target: where the stage reports it is; a rotary
// stage's angle outside its travel is brought inside by whole turns (the nearer end when no turn
// does), a linear stage's position as it stands.
float zaberHomingEndTarget(float reportedPos, const ZaberAxisInfo& axis);

// What the Zaber-based panels do per axis, on the frame's update of its package (`update`):
// the state record as the command last published it (an empty one before the first);
std::shared_ptr<MovementStateInfo> zaberAxisState(CommandStatus* status);
// ends a homing run once the axis reports home, or drops the request of a command that has ended;
void zaberHomingPass(CommandStatus* status, ZaberCommandSetAxisMovement& update, const ZaberAxisInfo& axis);
// sets a running axis homing unless it already reports home;
void zaberHomeAxis(CommandStatus* status, ZaberCommandSetAxisMovement& update);
// the rows of one axis under ImGui ID `id`: Home and STOP, the target row over the stage's travel
// (while it homes, the live position, disabled), and its motion settings;
struct ZaberRowLabels {
    const char* shown;
    const char* target;
};
void zaberAxisRows(ZaberCommandSetAxisMovement& update, const MovementStateInfo& state, const ZaberAxisInfo& axis,
                   std::unordered_map<int, float>& entries, int id, ZaberRowLabels labels);
// the CSV header and one axis's line, each ending in "\r\n".
extern const char* const zaberStateCsvHeader;
std::string zaberStateCsvLine(int deviceId, CommandStatus* status);
// Stops and awaits every axis's command (each even when another fails), drops its home request
// (`packages` per slot, nulls allowed) and takes the devices out of their controller. Each failure
// goes to `failed` with what it was; the last one is answered ("" when none).
std::string zaberReleaseAxes(ZaberConfigBase& config, const std::vector<ZaberCommandSetAxisMovement*>& packages,
                             const std::function<void(const std::string&)>& failed);
// A panel's disconnection: "Connection lost: {port}" when `connectionLost`, then the release of its
// axes. Each goes to `failed`; the last one is answered ("" when none).
std::string zaberDisconnectAxes(bool connectionLost, const std::string& port, ZaberConfigBase& config,
                                const std::vector<ZaberCommandSetAxisMovement*>& packages,
                                const std::function<void(const std::string&)>& failed);
// Starts an axis's tracking command from where it stands, at the middle of its speed and
// acceleration limits. A refusal has been logged; the connect sequence gets
// "{alias}: tracking did not start: {reason}".
CommandStatus* zaberStartTracking(ZaberDeviceInfo& device, const ZaberAxisInfo& limits,
                                  ZaberCommandSetAxisMovement& package);
// The line of an axis whose tracking command has ended: why, when it failed.
std::string zaberTrackingEndedText(const std::string& axisName, CommandStatus* status);

class ZaberGui : public SingleControllerHardwareGui {
public:
    ZaberGuiConfig config;
    // Entry store of the target rows.
    std::unordered_map<int, float> entryValues;
    // Why the chain was lost or an axis could not be stopped, shown in red; empty when nothing
    // failed.
    std::string commandError;

    ~ZaberGui() override;
    // Opens the window large enough for two axis rows.
    WindowExtent leastFirstSize() override;
    void Gui(const std::string& label) override;
    void Initialize() override;
    void UnInitialize() override;
    // Discovers the devices on the port (one axis each) and makes their devices and packages.
    void setupDevices() override;
    // Starts one tracking command per axis at mid-range velocity and acceleration.
    void onConnected() override;
    // Stops and awaits every tracking command, takes the devices out of the controller and forgets
    // the axes.
    void Disconnect() override;
    // Homing: ends an axis's run once it reports home, and drops the request of a command that has
    // ended; also while the panel is collapsed.
    void commandPass() override;

    // Sets every running axis homing, except those that already report home.
    void homeAllAxes();
    // The CSV text of all axis states, each line ending in "\r\n".
    std::string stateCsv();

private:
    zaberController* zaber();
    void drawContent();
    void drawAxis(ZaberAxisControlObjectSet& axis);
    // Devices leave their controller and go before the packages their statuses refer to.
    void releaseRetired();
    // The axes of the last connection, kept until the next connection replaces them.
    std::vector<ZaberAxisControlObjectSet> retired;
    PanelSupport::FrameUpdates updates;
};

} // namespace Kelvara
