// The device panel of the low-light illuminance sensor: connects it through the connection panel,
// runs a sampling run that takes one reading per frame through the sensor's stepped continuous
// command, shows the latest illuminance and the counts, plots the last 1000 readings and copies
// the whole run to the clipboard as comma-separated text.
#pragma once

#include "QV_API/Export.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "QV_API_Gui/PanelSupport.h"

namespace QV_API_EXPORT Kelvara {

class CommandStatus;
class DeviceInfo;
class LowLightSensorCommand_Update;

class LowLightSensorGui : public SingleDevicePanel {
public:
    // One reading of a run.
    struct sampleData {
        float lux = 0;
        // From runStart to the frame that took the reading.
        float seconds = 0;
    };
    // Readings plotted: the last ones of the run.
    static constexpr size_t shownSampleLimit = 1000;

    // The sensor (a LowLightSensorDeviceInfo), created anew for each connection.
    std::shared_ptr<DeviceInfo> sensorDevice;
    // The package of the current or last run.
    std::shared_ptr<LowLightSensorCommand_Update> samplingPackage;
    // The current or last run (owned by the device).
    CommandStatus* samplingStatus = nullptr;
    // Readings of the current or last run, oldest first.
    std::vector<sampleData> samples;
    std::chrono::steady_clock::time_point runStart{};
    // Why the last run did not start or ended by a failure, shown in red; empty when nothing failed.
    PanelSupport::Failure samplingError;

    std::string className() override;
    ~LowLightSensorGui() override;
    WindowExtent leastFirstSize() override;
    void Initialize() override;
    void setupDevices() override;
    void onConnected() override;
    // Stops the run, waits for it and takes the sensor out of its controller; the readings stay.
    void Disconnect() override;
    // Takes at most one reading per frame and starts the next, also while the window is collapsed.
    void commandPass() override;

    void beginSampling();
    // Asks the run to end; it finishes at its next step.
    void stopSampling();
    // The clipboard text of the whole run.
    std::string metricsText() const;

protected:
    void drawContent() override;
    // A failure into samplingError.
    void takeOutcome() override;

private:
    void drawReadings();
    // The user ended the run: its cancelled end is a normal one.
    bool stopRequested = false;
};

} // namespace Kelvara
