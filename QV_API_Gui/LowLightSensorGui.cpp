/*
 * Runs one stepped continuous command on a lux sensor and collects its published states as timed
 * readings. beginSampling adds the command and releases its first step; commandPass then takes a
 * reading when a step is ready and releases the next one. How a run ended is judged in
 * takeOutcome, with outcomeTaken keeping it to one time and stopRequested telling a wanted end
 * from a cancelled one. The drawing methods read the status and the readings and change a run only
 * through the buttons.
 */
#include "QV_API_Gui/LowLightSensorGui.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "QV_API/CommandStatus.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Gui/Clipboard.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Gui/PlotWidget.h"
#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorController.h"

namespace Kelvara {

using GenericUtilities::translate_string_with_context;
using PanelSupport::errorLine;
using PanelSupport::textLine;

namespace {

// Registration is a side effect of initialising this constant, so it happens while static objects
// are set up; nothing here reads the value.
const bool registered = [] {
    ControlInterfaceObjects::registerWindowClass<LowLightSensorGui>("LowLightSensorGui");
    return true;
}();

const char* lowlight(const char* text) { return translate_string_with_context("lowlight", text); }
const char* plotText(const char* text) { return translate_string_with_context("lowlight_plot", text); }

} // namespace

std::string LowLightSensorGui::className() { return "LowLightSensorGui"; }

LowLightSensorGui::~LowLightSensorGui() { closeForDestruction(sensorDevice); }

void LowLightSensorGui::Initialize()
{
    initializeWith("Low Light Illuminance Sensor", std::make_shared<LowLightSensorController>());
}

void LowLightSensorGui::setupDevices()
{
    // The status belongs to the old device, so the pointer is dropped before the device is
    // replaced.
    samplingStatus = nullptr;
    samplingError.clear();
    replaceDevice(sensorDevice, std::make_shared<LowLightSensorDeviceInfo>());
}

void LowLightSensorGui::onConnected() {}

void LowLightSensorGui::Disconnect() { disconnectCommand(samplingStatus, sensorDevice); }

void LowLightSensorGui::beginSampling()
{
    auto* device = dynamic_cast<LowLightSensorDeviceInfo*>(sensorDevice.get());
    // Only a run that is still going blocks a new one; a finished status is simply replaced.
    if (!device || (samplingStatus && !samplingStatus->isFinished()))
        return;
    samplingStatus = nullptr;
    samplingError.clear();
    // Both flags must be cleared for the new run: commandPass ignores a run whose outcome is
    // taken, and an old stop request would pass off a cancelled run as a normal end.
    outcomeTaken = false;
    stopRequested = false;
    samplingPackage = std::make_shared<LowLightSensorCommand_Update>();
    samplingPackage->continuous = true;
    commandStarting(samplingPackage);
    samples.clear();
    // The clock starts before the command is added, so the time of the first reading includes the
    // start-up of the command.
    runStart = std::chrono::steady_clock::now();
    try {
        CommandStatus* status = device->addCommand(samplingPackage.get());
        // A missing status is turned into an exception so that it shares the failure path below.
        if (!status)
            throw std::runtime_error("the sensor took no command");
        // Stored before the first step, so the handler below can still stop the command when
        // initialize or update throws.
        samplingStatus = status;
        // One reading per step: each frame takes the reading and releases the next. A refused
        // run ends failed; the next pass shows why.
        if (status->initialize())
            status->update(true);
    } catch (const std::exception& error) {
        fail(samplingError, "lowlight", "Sampling not started", error.what());
        // The pointer is about to be forgotten, so a command that is still going is stopped first.
        if (samplingStatus && !samplingStatus->isFinished())
            samplingStatus->stop();
        samplingStatus = nullptr;
        outcomeTaken = true;
    }
}

void LowLightSensorGui::stopSampling()
{
    if (!samplingStatus)
        return;
    // Set before the stop, so that takeOutcome accepts the cancelled end. The pointer stays, since
    // commandPass still has to see the run finish.
    stopRequested = true;
    try {
        samplingStatus->stop();
    } catch (const std::exception& error) {
        fail(samplingError, "lowlight", "Sampling not stopped", error.what());
    }
}

void LowLightSensorGui::commandPass()
{
    if (!samplingStatus || outcomeTaken)
        return;
    try {
        takeEndOf(samplingStatus);
        // The outcome may have been taken just above, and such a run gets no further step. Without
        // a ready step the frame leaves the run alone.
        if (outcomeTaken || !samplingStatus->isUpdateStepReady())
            return;
        // The copy the command published at the end of its last pass: the thread may be writing
        // the record itself.
        auto state = std::dynamic_pointer_cast<LowLightSensorUpdateStateInfo>(samplingStatus->stateSnapshot());
        // A step without a record of this type adds no reading, but the next step is still
        // released below, so the run does not stall.
        if (state) {
            const std::chrono::duration<float> since = std::chrono::steady_clock::now() - runStart;
            samples.push_back({state->lx, since.count()});
        }
        samplingStatus->update(true);
    } catch (const std::exception& error) {
        fail(samplingError, "lowlight", "Sampling failed", error.what());
        // The stop may throw as well; the failure that led here is already recorded and stays the
        // one shown.
        try {
            samplingStatus->stop();
        } catch (const std::exception&) {
        }
        outcomeTaken = true;
    }
}

void LowLightSensorGui::takeOutcome()
{
    outcomeTaken = true;
    // A requested stop is silent only if the run did not also fail: stopping a run that has failed
    // still shows the failure.
    if (samplingStatus->isSuccessful() || (stopRequested && !samplingStatus->failed))
        return;
    takeFailure(samplingError, "lowlight", samplingStatus, "Sampling failed", "Sampling cancelled");
}

std::string LowLightSensorGui::metricsText() const
{
    // A reading of 1.5 lux taken after 0.25 s becomes the row "1.500000,0.250000".
    std::string text = std::string(lowlight("Lux,Time(s)")) + "\r\n";
    // 24 characters per reading is only an estimate; longer rows make the string grow and lose
    // nothing.
    text.reserve(text.size() + samples.size() * 24);
    for (const sampleData& sample : samples)
        text += std::to_string(sample.lux) + "," + std::to_string(sample.seconds) + "\r\n";
    return text;
}

WindowExtent LowLightSensorGui::leastFirstSize()
{
    // Room for the counts and the plot below them, so the window need not grow once sampling.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = 560 + 2 * style.WindowPadding.x + style.ScrollbarSize;
    const float height = 10 * ImGui::GetFrameHeightWithSpacing() + 300 + 2 * style.WindowPadding.y;
    return {width, height};
}

void LowLightSensorGui::drawContent()
{
    connectionGui();
    // Also once a failure has cost the connection, so the user sees why.
    if (!samplingError.empty())
        errorLine(samplingError.text());
    if (!controller || !controller->isConnected() || !sensorDevice) {
        PanelSupport::noteLine("Attach USB to the sensor portion or the display portion of the Low Light Sensor");
        return;
    }

    // There are three cases: a busy run offers Stop, no run or a finished one offers Begin, and a
    // run that is unfinished but not busy offers neither button.
    const bool running = samplingStatus && !samplingStatus->isFinished();
    if (running && samplingStatus->isBusy()) {
        if (GuiCompat::Button(lowlight("Stop Sampling")))
            stopSampling();
    } else if (!running && GuiCompat::Button(lowlight("Begin Sampling"))) {
        beginSampling();
    }

    if (samplingStatus) {
        if (!samplingStatus->isFinished())
            textLine(lowlight("Sampling..."));
        else if (samplingError.empty())
            textLine(lowlight("Sample Finished."));
    }
    if (!samples.empty())
        drawReadings();
}

void LowLightSensorGui::drawReadings()
{
    // Needs at least one reading, which drawContent checks. With 2500 readings 1000 are shown and
    // the plot starts at index 1500; with 40 it starts at index 0.
    const size_t shown = std::min(samples.size(), shownSampleLimit);
    textLine(fmt::format("{}: {:f}", lowlight("Current Lux(Illumination)"), samples.back().lux));
    textLine(fmt::format("{}: {}", lowlight("Sample Count"), samples.size()));
    textLine(fmt::format("{}: {}", lowlight("Shown Sample Count"), shown));

    namespace Plot = PlotWidget;
    Plot::SetNextAxesToFit();
    if (Plot::BeginPlot(plotText("Lux"))) {
        // Read straight from the records, one sampleData apart.
        const sampleData& first = samples[samples.size() - shown];
        // The stride is the size of a whole record, so both pointers step from one reading to the
        // next in the same vector.
        Plot::PlotLine(plotText("Lux"), &first.seconds, &first.lux, int(shown), int(sizeof(sampleData)));
        Plot::EndPlot();
    }
    if (GuiCompat::Button(lowlight("Copy Metrics to Clipboard")))
        copyToClipboard(metricsText());
}

} // namespace Kelvara
