/*
 * Runs the spectral sensor's panel: a button press starts one asynchronous command, and later
 * frames draw its progress, its error or its finished record. takeSample clears the earlier result
 * and hands a package to the device; once the command has ended, takeOutcome turns its status into
 * a record with a matching wavelength axis, or into an error text. Drawing and the clipboard texts
 * read sampleRecord and wavelengths, which are therefore filled and cleared together. sampleStatus
 * points into the device, so it is dropped before the device is replaced.
 */
#include "QV_API_Gui/SpectralSensorGui.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "QV_API/CommandStatus.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Gui/Clipboard.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Gui/PlotWidget.h"
#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorController.h"

namespace Kelvara {

using GenericUtilities::translate_string_with_context;
using PanelSupport::errorLine;
using PanelSupport::textLine;

namespace {

// The initializer runs during static initialization, which registers the class by name without an
// explicit call; the bool merely gives the lambda something to initialize.
const bool registered = [] {
    ControlInterfaceObjects::registerWindowClass<SpectralSensorGui>("SpectralSensorGui");
    return true;
}();

const char* spectral(const char* text) { return translate_string_with_context("spectral", text); }
const char* plotText(const char* text) { return translate_string_with_context("spectral_plot", text); }

// A label paired with a pointer to a float member, so one table drives the panel, the clipboard
// text and the width estimate.
struct Metric {
    const char* label;
    float SpectralSensorUpdateStateInfo::*field;
};

// In display and clipboard order.
const Metric metrics[] = {
    {"cct(Kelvin)", &SpectralSensorUpdateStateInfo::cct},
    {"Lx(Illumination)", &SpectralSensorUpdateStateInfo::fLx},
    {"SP", &SpectralSensorUpdateStateInfo::fSP},
    {"CandleLight", &SpectralSensorUpdateStateInfo::fEfc},
    {"R ratio", &SpectralSensorUpdateStateInfo::fRraito},
    {"G ratio", &SpectralSensorUpdateStateInfo::fGraito},
    {"B ratio", &SpectralSensorUpdateStateInfo::fBraito},
    {"u", &SpectralSensorUpdateStateInfo::u},
    {"u prime", &SpectralSensorUpdateStateInfo::u2},
    {"v", &SpectralSensorUpdateStateInfo::v},
    {"v prime", &SpectralSensorUpdateStateInfo::v2},
    {"CentroidWave(nm)", &SpectralSensorUpdateStateInfo::CentroidWave},
    {"DominantWave(nm)", &SpectralSensorUpdateStateInfo::DominantWave},
    {"StartTestWave(nm)", &SpectralSensorUpdateStateInfo::StartTestWave},
    {"EndTestWave(nm)", &SpectralSensorUpdateStateInfo::EndTestWave},
};

// Fifteen metrics at three to a row fill five rows; leastFirstSize multiplies its column width by
// the same number.
constexpr int metricColumns = 3;

} // namespace

std::string SpectralSensorGui::className() { return "SpectralSensorGui"; }

// The sensor is passed on here because sensorDevice is already destroyed when the base destructor
// runs.
SpectralSensorGui::~SpectralSensorGui() { closeForDestruction(sensorDevice); }

void SpectralSensorGui::Initialize()
{
    initializeWith("Spectral Illuminance Color Sensor", std::make_shared<SpectralSensorController>());
}

// connect() calls this before it initializes the controller, so the sensor already exists by then.
// The status goes first, since it belongs to the device being replaced.
void SpectralSensorGui::setupDevices()
{
    sampleStatus = nullptr;
    outcomeTaken = false;
    sampleRecord.reset();
    wavelengths.clear();
    sampleError.clear();
    replaceDevice(sensorDevice, std::make_shared<SpectralSensorDeviceInfo>());
}

void SpectralSensorGui::onConnected() {}

void SpectralSensorGui::Disconnect() { disconnectCommand(sampleStatus, sensorDevice); }

// False without a status and also for a finished one whose outcome is not yet taken; drawContent
// then has neither a progress text nor a record to show.
bool SpectralSensorGui::sampling() { return sampleStatus && !sampleStatus->isFinished(); }

void SpectralSensorGui::takeSample()
{
    auto* device = dynamic_cast<SpectralSensorDeviceInfo*>(sensorDevice.get());
    // The running sample's package stays alive until it has finished, and the device takes no
    // new command before.
    if (!device || sampling())
        return;
    sampleStatus = nullptr;
    sampleRecord.reset();
    wavelengths.clear();
    sampleError.clear();
    outcomeTaken = false;
    samplePackage = std::make_shared<SpectralSensorCommand_Update>();
    commandStarting(samplePackage);
    try {
        // The device gets a raw pointer, so the samplePackage member has to keep the package alive
        // while the command runs.
        CommandStatus* status = device->addCommand(samplePackage.get());
        if (!status)
            throw std::runtime_error("the sensor took no command");
        // Stored before the start, so that the handler below can stop the command if runASync
        // throws.
        sampleStatus = status;
        // A refused sample ends failed; the next pass shows why.
        status->runASync();
    } catch (const std::exception& error) {
        fail(sampleError, "spectral", "Sample not started", error.what());
        if (sampleStatus && !sampleStatus->isFinished())
            sampleStatus->stop();
        sampleStatus = nullptr;
        // The error text is already set, so no outcome is left to take.
        outcomeTaken = true;
    }
}

void SpectralSensorGui::commandPass() { takeEndOf(sampleStatus); }

// Needs a non-null status that has ended. If the snapshot is null or of another type, sampleRecord
// stays null, wavelengths stays empty and fitPlot waits for the next record drawn.
void SpectralSensorGui::takeOutcome()
{
    outcomeTaken = true;
    if (sampleStatus->isSuccessful()) {
        // Read once the command is done, from the copy it published.
        sampleRecord = std::dynamic_pointer_cast<SpectralSensorUpdateStateInfo>(sampleStatus->stateSnapshot());
        wavelengths.clear();
        if (sampleRecord)
            for (size_t i = 0; i < sampleRecord->Spect1nmData.size(); ++i)
                wavelengths.push_back(float(spectrumFirstWave_nm + int(i)));
        // A new spectrum is shown whole, however it compares with the one before.
        fitPlot = true;
        return;
    }
    takeFailure(sampleError, "spectral", sampleStatus, "Sample failed", "Sample cancelled");
}

std::string SpectralSensorGui::metricsText()
{
    std::string text;
    if (!sampleRecord)
        return text;
    // "{}" writes the shortest text that gives the same float, while the panel's "{:f}" has six
    // decimals: 0.3127 here is 0.312700 there.
    for (const Metric& metric : metrics)
        text += fmt::format("{} ,{}\r\n", spectral(metric.label), (*sampleRecord).*metric.field);
    return text;
}

std::string SpectralSensorGui::spectrumText()
{
    std::string text;
    if (!sampleRecord)
        return text;
    // The line end is part of the translated text: a translation must keep it, or the first data
    // row joins the header.
    text = spectral("index,wavelength(nm),Intensity\r\n");
    // Indexing wavelengths by the spectrum's size relies on takeOutcome having stored one
    // wavelength per point; index 20 pairs with 400 nm.
    for (size_t i = 0; i < sampleRecord->Spect1nmData.size(); ++i)
        text += fmt::format("{},{},{}\r\n", i, wavelengths[i], sampleRecord->Spect1nmData[i]);
    return text;
}

WindowExtent SpectralSensorGui::leastFirstSize()
{
    // Room for the metrics and the plot below them, so the window need not grow after a sample.
    const ImGuiStyle& style = ImGui::GetStyle();
    float widest = 0;
    for (const Metric& metric : metrics)
        widest = std::max(widest, ImGui::CalcTextSize(fmt::format("{}: {:f}", spectral(metric.label), 10000.0f).c_str()).x);
    // With a widest text of 250 pixels and a cell padding of 4, the columns need 3 * (250 + 8) =
    // 774, which beats the floor of 720.
    const float width = std::max(720.0f, metricColumns * (widest + 2 * style.CellPadding.x))
        + 2 * style.WindowPadding.x + style.ScrollbarSize;
    // The 300 is the plot's default height, which drawSample uses by giving BeginPlot no size.
    const float height = 13 * ImGui::GetFrameHeightWithSpacing() + 300 + 2 * style.WindowPadding.y;
    return {width, height};
}

void SpectralSensorGui::drawContent()
{
    PanelSupport::noteLine("Note: If the device does not connect - disconnect and press and hold the center button to "
                           "change the device serial port mode");
    // A press of Connect or Disconnect takes effect inside this call, so the controller and sensor
    // are tested after it.
    connectionGui();
    // Also once a failure has cost the connection, so the user sees why.
    if (!sampleError.empty())
        errorLine(sampleError.text());
    if (!controller || !controller->isConnected() || !sensorDevice)
        return;

    // Read once, so that BeginDisabled and EndDisabled stay paired even if the sample finishes in
    // between.
    const bool running = sampling();
    if (running)
        ImGui::BeginDisabled();
    const bool pressed = ImGui::Button(spectral("Take Sample"));
    GuiCompat::recordLastItem(spectral("Take Sample"), false, !running);
    if (running)
        ImGui::EndDisabled();
    if (pressed && !running)
        takeSample();

    // Asked afresh, because takeSample may just have started a command and dropped the old record.
    if (sampling())
        textLine(spectral("Sampling..."));
    else if (sampleRecord)
        drawSample();
}

void SpectralSensorGui::drawSample()
{
    const SpectralSensorUpdateStateInfo& record = *sampleRecord;
    textLine(spectral("Sample Finished."));
    // Three to a row, in reading order, so the plot below fits the window.
    if (ImGui::BeginTable("metrics", metricColumns)) {
        for (const Metric& metric : metrics) {
            ImGui::TableNextColumn();
            textLine(fmt::format("{}: {:f}", spectral(metric.label), record.*metric.field));
        }
        ImGui::EndTable();
    }
    if (GuiCompat::Button(spectral("Copy Metrics to Clipboard")))
        copyToClipboard(metricsText());
    ImGui::SameLine();
    if (GuiCompat::Button(spectral("Copy Spectrum to Clipboard")))
        copyToClipboard(spectrumText());

    namespace Plot = PlotWidget;
    // The request is used up here, so the user's later pan and zoom are kept until another sample
    // succeeds.
    if (std::exchange(fitPlot, false))
        Plot::SetNextAxesToFit();
    if (!Plot::BeginPlot(plotText("Relative Intensity Spectrum"), plotText("wavelength (nm)"), plotText("Intensity")))
        return;
    // The shorter length bounds both arrays, and the test for zero keeps front() from being called
    // on an empty vector.
    const int points = int(std::min(wavelengths.size(), record.Spect1nmData.size()));
    if (points > 0) {
        // One cell per wavelength, centred on it, across the spectrum's own range.
        const double first = wavelengths.front() - 0.5, last = wavelengths[size_t(points) - 1] + 0.5;
        // The cell values are the wavelengths themselves, so colour follows position and not
        // intensity. With 401 points from 380 to 780 nm the strip spans 379.5 to 780.5, and 580 nm
        // takes the middle colour.
        Plot::PlotHeatmap("##T", wavelengths.data(), 1, points, 0, 0, {first, 0}, {last, 1});
        Plot::PlotLine(plotText("Intensity"), wavelengths.data(), record.Spect1nmData.data(), points);
    }
    // EndPlot reads through these addresses, so they point into the record, which outlives the
    // call, and not at temporaries. The three lines are added even when the spectrum is empty.
    Plot::PlotInfLines(plotText("CentroidWave"), &record.CentroidWave, 1);
    Plot::PlotInfLines(plotText("DominantWave"), &record.DominantWave, 1);
    Plot::PlotInfLines(plotText("CentreWave"), &record.CentreWave, 1);
    Plot::EndPlot();
}

} // namespace Kelvara
