// The device panel of the spectral illuminance and colour sensor: connects it through the
// connection panel, takes one sample at a time and, for a sample that succeeded, shows its fifteen
// colour metrics, copies them or the spectrum to the clipboard and plots the relative intensity
// spectrum with its centroid, dominant and centre wavelengths.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>
#include <vector>

#include "QV_API_Gui/PanelSupport.h"

namespace QV_API_EXPORT Kelvara {

class CommandStatus;
class DeviceInfo;
class SpectralSensorCommand_Update;
class SpectralSensorUpdateStateInfo;

class SpectralSensorGui : public SingleDevicePanel {
public:
    // The sensor (a SpectralSensorDeviceInfo), created anew for each connection.
    std::shared_ptr<DeviceInfo> sensorDevice;
    // The package of the last sample.
    std::shared_ptr<SpectralSensorCommand_Update> samplePackage;
    // The last sample (owned by the device).
    CommandStatus* sampleStatus = nullptr;
    // The record of the last sample once it has succeeded (the copy the command published).
    std::shared_ptr<SpectralSensorUpdateStateInfo> sampleRecord;
    // 380 + i nm for each point of sampleRecord's spectrum.
    std::vector<float> wavelengths;
    // Why the last sample did not succeed, shown in red; empty when nothing failed.
    PanelSupport::Failure sampleError;

    std::string className() override;
    ~SpectralSensorGui() override;
    WindowExtent leastFirstSize() override;
    void Initialize() override;
    void setupDevices() override;
    void onConnected() override;
    // Stops and forgets a running sample and takes the sensor out of its controller.
    void Disconnect() override;
    // Takes the outcome of a sample that has ended.
    void commandPass() override;

    // Starts a new sample; refused while one runs.
    void takeSample();
    bool sampling();
    // The clipboard texts of the shown sample.
    std::string metricsText();
    std::string spectrumText();

protected:
    void drawContent() override;
    // Into sampleRecord or sampleError.
    void takeOutcome() override;

private:
    void drawSample();
    // The plot is fitted to the next spectrum it draws.
    bool fitPlot = false;
};

} // namespace Kelvara
