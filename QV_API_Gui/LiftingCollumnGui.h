// The device panel of one lifting column: connects the column through the connection panel, starts
// a position-tracking command at the column's current count, moves its target in encoder counts or
// millimetres, homes it against the lower limit (zeroing the encoder there) and stops it.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>
#include <vector>

#include "QV_API_Gui/PanelSupport.h"
#include "QV_API_Gui/StandardWindow.h"

namespace QV_API_EXPORT Kelvara {

class CommandStatus;
class DeviceCommandPackage;
class DeviceInfo;
class LiftingCollumnCommandMovementPackage;
class LiftingCollumnDeviceInfo;

class LiftingCollumnGui : public SingleControllerHardwareGui {
public:
    // The column (a LiftingCollumnDeviceInfo), created anew for each connection.
    std::shared_ptr<DeviceInfo> columnDevice;
    // The package of the current or last tracking command.
    std::shared_ptr<LiftingCollumnCommandMovementPackage> trackingPackage;
    // The tracking command while the panel follows it (owned by the device).
    CommandStatus* trackingStatus = nullptr;
    bool detailedLogging = false;
    // A homing run is under way.
    bool homingActive = false;
    // Why tracking did not start, failed or did not restart after homing, shown in red; empty when
    // nothing failed.
    PanelSupport::Failure commandError;

    std::string className() override;
    ~LiftingCollumnGui() override;
    // Opens the window large enough for its rows.
    WindowExtent leastFirstSize() override;
    void Gui(const std::string& label) override;
    void Initialize() override;
    void UnInitialize() override;
    void setupDevices() override;
    void onConnected() override;
    // Stops and forgets the tracking command and takes the column out of its controller.
    void Disconnect() override;
    // A tracking command that failed says why; homing: finishes it once the column has stalled
    // at the lower limit, and ends it when the tracking command has ended or the controller is gone.
    void commandPass() override;

    // Reads the encoder and starts tracking at that count; refused (commandError set) when the
    // encoder cannot be read.
    bool startTracking();
    void stopTracking();
    // Drives the column down until it stalls at the lower limit.
    void startHoming();

private:
    LiftingCollumnDeviceInfo* column();
    void drawContent();
    void drawTrackingControls();
    void completeHoming();
    // Clears the homing state and the expected stall, so a later stall is reported again.
    void endHoming();
    // Runs a one-shot command to its end; false when it did not succeed, with commandError "`what`:"
    // and the reason its status keeps (`otherwise` when it keeps none).
    bool runOneShot(const std::shared_ptr<DeviceCommandPackage>& package, CommandStatus*& status, const char* what,
                    const std::string& otherwise);
    // What failed (a text of the panel, translated as shown) and why, into commandError and the log.
    void fail(const char* what, const std::string& why);
    // The end of the tracking command has been taken (its failure shown once).
    bool trackingEndTaken = false;
    // Packages of the commands added to the current device: its statuses refer to them.
    std::vector<std::shared_ptr<DeviceCommandPackage>> submittedPackages;
    // The rows and homing edit the tracking package's update in one frame.
    PanelSupport::FrameUpdates updates;
};

} // namespace Kelvara
