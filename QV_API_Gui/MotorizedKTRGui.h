// The device panel of the motorized KTR stand: up to five Zaber axes on one port (Z, a manual or
// motorized X slider with an optional Y stage, or a two-axis gimbal instead of the slider), each
// tracking its target from connection on. Before connecting the user picks the axes and their
// device addresses; once connected every axis has a target row, the chart centre is shown and
// targeted in camera coordinates, and the 3D model of the stand follows the axes in the
// "KTR View (Beta)" window the panel opens and closes with itself.
#pragma once

#include "QV_API/Export.h"

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

#include "QV_API/CommandPackages.h"
#include "QV_API_Gui/KTR3DRendering.h"
#include "QV_API_Gui/PanelSupport.h"
#include "QV_API_Gui/StandardWindow.h"
#include "QV_API_Gui/ZaberConfigBase.h"

namespace QV_API_EXPORT Kelvara {

class KTRFraming;
class KTRViewGui;
class ZaberAxisInfo;
class ZaberCommandSetAxisMovement;

// Slots, always in this order: 0 Z, 1 X, 2 Y, 3 gimbal X (yaw), 4 gimbal Y (roll).
class KTRConfigHelper : public ZaberConfigBase {
public:
    static constexpr int slotCount = 5;
    static const char* const slotNames[slotCount];

    bool zAxisEnabled = true;
    bool motorizedXEnabled = true;
    bool manualXEnabled = false;
    bool yAxisEnabled = false;
    bool gimbalEnabled = false;
    int zDeviceId = 1;
    int xDeviceId = 2;
    int yDeviceId = 3;
    int yawDeviceId = 2;
    int rollDeviceId = 3;
    std::array<std::pair<std::shared_ptr<ZaberDeviceInfo>, std::shared_ptr<ZaberAxisInfo>>, slotCount> deviceAxes;
    std::array<std::shared_ptr<ZaberCommandSetAxisMovement>, slotCount> movementPackages;
    // Owned by the devices.
    std::array<CommandStatus*, slotCount> commandStatuses{};
    // 0 "Manual X Slider", 1 "Motorized X Slider", 2 "Gimbal".
    int xSliderMode = 0;
    glm::vec3 chartCenterHomeScenePos{-58.0731f, 267.2f, 608.18f};
    glm::vec3 mountPointScenePos{110.0f, 268.8f, -486.1f};
    glm::vec3 chartCenterOffset{0.0f};

    // Whether the slot is configured (a Y stage only rides on the motorized X slider).
    bool slotEnabled(int slot) const;
    int deviceId(int slot) const;
    // Throws when two configured slots share a device address: both would command one device.
    void checkAddresses() const;

    void createDevices() override;
    void createCommandPackages() override;
    std::vector<CommandStatus*> allCommandStatus() override;
    std::vector<ZaberDeviceInfo*> allDevices() override;
};

class MotorizedKTRGui : public SingleControllerHardwareGui {
public:
    std::shared_ptr<KTRFraming> framing;
    KTRConfigHelper config;
    // Shared with the view window, which may outlive the panel by a frame.
    std::shared_ptr<KTR3DRendering::RenderingManager> renderer;
    std::shared_ptr<KTRViewGui> viewWindow;
    Vector3D chartCenterTarget{0, 0, 0};
    std::unordered_map<int, float> entryValues;
    // Why the model could not be built; the panel works without its view then.
    std::string modelError;
    // Why the chain was lost or an axis could not be stopped, shown in red.
    std::string commandError;

    ~MotorizedKTRGui() override;
    WindowExtent leastFirstSize() override;
    void Gui(const std::string& label) override;
    void Initialize() override;
    void UnInitialize() override;
    void setupDevices() override;
    void onConnected() override;
    void Disconnect() override;
    // Homing bookkeeping, also while the panel is collapsed.
    void commandPass() override;

    void solveScenePartConfiguration();
    void adjustKTRFramingComposite();
    void UpdateChildVisibility(KTR3DRendering::CustomSceneObject& part, bool visible);

    // Sets every running axis homing, except those that already report home.
    void homeAllAxes();
    // The CSV text of all axis states, each line ending in "\r\n".
    std::string stateCsv();
    // The chart centre in camera coordinates for Zaber positions (x, y, z).
    Vector3D toCameraFrame(Vector3D zaber);
    Vector3D toZaber(Vector3D camera);

private:
    void drawConfiguration();
    void drawConnected();
    void drawAxis(int slot);
    void drawChartCenter();
    void drawHandles();
    void placeModel();
    void releaseRetired();
    // Devices and packages of the last connection, kept until the next one replaces them.
    std::vector<std::shared_ptr<ZaberDeviceInfo>> retiredDevices;
    std::vector<std::shared_ptr<ZaberCommandSetAxisMovement>> retiredPackages;
    // The axis rows and the chart-centre rows edit the same packages in one frame.
    PanelSupport::FrameUpdates updates;
};

} // namespace Kelvara
