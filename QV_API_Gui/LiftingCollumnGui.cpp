#include "QV_API_Gui/LiftingCollumnGui.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "QV_API/CommandStatus.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"

namespace Kelvara {

using GenericUtilities::translate_string_with_context;

namespace {

const bool registered = [] {
    ControlInterfaceObjects::registerWindowClass<LiftingCollumnGui>("LiftingCollumnGui");
    return true;
}();

// Below the lower limit, so the column drives down until it stalls there.
constexpr float homingTarget = -1000;
constexpr float maxTarget = 10000;

const char* lifting(const char* text) { return translate_string_with_context("lifting", text); }
const char* action(const char* text) { return translate_string_with_context("lifting_actions", text); }

// A line of text, recorded under its own text so tests can read what was shown.
void textLine(const std::string& text)
{
    GuiCompat::TextUnformatted(text);
    GuiCompat::recordLastItem(text.c_str());
}

// A note, wrapped at the window's edge.
void note(const char* text)
{
    ImGui::TextWrapped("%s", text);
    GuiCompat::recordLastItem(text);
}

// A drag field with an empty label under `id` beside a slider, both on *value; recorded as
// "<slider label>##entry" and "<slider label>".
void targetRow(int id, const std::string& sliderLabel, float* value, float max, bool enabled)
{
    // Both fields of the row share its refusal, shown below it; known by `id`, so a refusal
    // outlasts a change of language.
    const ImGuiID row = GuiCompat::numberRow(("##targetRow" + std::to_string(id)).c_str());
    ImGui::PushID(id);
    // Both rows' fields as wide as the counts need, so their sliders line up.
    GuiCompat::SetNextNumberFieldWidth(75, 0, maxTarget);
    GuiCompat::DragNumber("", value, 0.005f, 0, max, 0, row);
    GuiCompat::recordLastItem((sliderLabel + "##entry").c_str(), false, enabled);
    ImGui::PopID();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(400);
    GuiCompat::SliderNumber(sliderLabel.c_str(), value, 0, max, 0, row);
    GuiCompat::recordLastItem(sliderLabel.c_str(), false, enabled);
    GuiCompat::refusalLine(row, sliderLabel.c_str());
}

} // namespace

std::string LiftingCollumnGui::className() { return "LiftingCollumnGui"; }

LiftingCollumnGui::~LiftingCollumnGui()
{
    // The controller holds the column: it leaves the controller before either goes, and it goes
    // before the packages its commands refer to.
    try {
        if (columnDevice)
            if (DeviceController* owner = columnDevice->deviceController())
                owner->removeDeviceInfo(columnDevice.get());
    } catch (const std::exception&) {
        // Logged by the controller; the window goes regardless.
    }
    trackingStatus = nullptr;
    columnDevice.reset();
}

void LiftingCollumnGui::Initialize()
{
    SingleControllerHardwareGui::Initialize();
    friendlyName = "Lifting Collumn Controller";
    controller = std::make_shared<LiftingCollumnController>();
    if (owner && owner->simulateDevices)
        controller->setSimulated(true);
    pollSerialPorts();
}

void LiftingCollumnGui::UnInitialize() { SingleControllerHardwareGui::UnInitialize(); }

void LiftingCollumnGui::setupDevices()
{
    if (columnDevice)
        if (DeviceController* previous = columnDevice->deviceController())
            previous->removeDeviceInfo(columnDevice.get());
    // The old column goes with its statuses before the packages they refer to.
    columnDevice = std::make_shared<LiftingCollumnDeviceInfo>();
    commandError.clear();
    submittedPackages.clear();
    if (trackingPackage)
        submittedPackages.push_back(trackingPackage);
    controller->addDeviceInfo(columnDevice.get());
}

void LiftingCollumnGui::onConnected() {}

void LiftingCollumnGui::Disconnect()
{
    if (trackingStatus) {
        trackingStatus->stop();
        trackingStatus->waitFinished();
        trackingStatus = nullptr;
    }
    endHoming();
    if (columnDevice)
        if (DeviceController* owner = columnDevice->deviceController())
            owner->removeDeviceInfo(columnDevice.get());
}

LiftingCollumnDeviceInfo* LiftingCollumnGui::column()
{
    return dynamic_cast<LiftingCollumnDeviceInfo*>(columnDevice.get());
}

void LiftingCollumnGui::fail(const char* what, const std::string& why)
{
    commandError.set("lifting", what, why);
    getLogger()->error("{}", commandError.untranslated());
}

bool LiftingCollumnGui::runOneShot(const std::shared_ptr<DeviceCommandPackage>& package, CommandStatus*& status,
                                   const char* what, const std::string& otherwise)
{
    try {
        submittedPackages.push_back(package);
        status = column()->addCommand(package.get());
        if (status && status->runFull())
            return true;
        fail(what, PanelSupport::failureReason(status, otherwise));
    } catch (const std::exception& error) {
        fail(what, error.what());
    }
    return false;
}

bool LiftingCollumnGui::startTracking()
{
    if (!column() || trackingStatus)
        return false;
    commandError.clear();
    CommandStatus* read = nullptr;
    // A failed read leaves no count to start from: tracking any other target would drive the
    // column somewhere nobody asked for.
    if (!runOneShot(std::make_shared<LiftingCollumnCommandGetEncoderPos>(), read, "Tracking not started",
                    "the encoder could not be read"))
        return false;
    auto state = std::dynamic_pointer_cast<MovementStateInfo>(read->stateSnapshot());
    if (!state || !std::isfinite(state->currentPos)) {
        fail("Tracking not started", "the encoder could not be read");
        return false;
    }

    auto package = std::make_shared<LiftingCollumnCommandMovementPackage>();
    package->continuous = true;
    package->disp_absolute = true;
    package->disp_target = state->currentPos;
    trackingPackage = package;
    submittedPackages.push_back(package);
    try {
        CommandStatus* status = column()->addCommand(package.get());
        if (status && status->runASync()) {
            trackingStatus = status;
            trackingEndTaken = false;
            return true;
        }
        fail("Tracking not started", PanelSupport::failureReason(status, "the column refused the command"));
    } catch (const std::exception& error) {
        fail("Tracking not started", error.what());
    }
    return false;
}

void LiftingCollumnGui::stopTracking()
{
    if (!trackingStatus)
        return;
    trackingStatus->stop();
    trackingStatus->waitFinished();
    trackingStatus = nullptr;
    endHoming();
}

void LiftingCollumnGui::startHoming()
{
    if (!trackingPackage || !trackingStatus || homingActive)
        return;
    auto* update = updates.take(trackingPackage);
    update->disp_target = homingTarget;
    update->expectStall = true;
    homingActive = true;
}

void LiftingCollumnGui::endHoming()
{
    homingActive = false;
    if (!trackingPackage)
        return;
    auto* update = updates.take(trackingPackage);
    if (!update->expectStall)
        return;
    update->expectStall = false;
}

void LiftingCollumnGui::commandPass()
{
    // A tracking command that failed on its own says why, once; its controls stay.
    if (trackingStatus && !trackingEndTaken && trackingStatus->isFinished()) {
        trackingEndTaken = true;
        if (trackingStatus->failed)
            fail("Tracking ended", PanelSupport::failureReason(trackingStatus, "no reason was given"));
    }
    if (!homingActive)
        return;
    if (!controller || !controller->isConnected() || !trackingStatus || trackingStatus->isFinished()) {
        endHoming();
        return;
    }
    // Only a stall of the homing run itself: a record published before the homing target reached
    // the command may still carry the stall of a column that rested somewhere.
    auto state = std::dynamic_pointer_cast<LiftingCollumnMovementStateInfo>(trackingStatus->stateSnapshot());
    if (state && state->isStalled && std::fabs(state->currentTargetPos - homingTarget) < 1)
        completeHoming();
}

void LiftingCollumnGui::completeHoming()
{
    trackingStatus->stop();
    trackingStatus->waitFinished();
    endHoming();

    // The lower limit is the new zero, and the restarted command tracks it.
    auto zero = std::make_shared<LiftingCollumnCommandSetEncoderPos>();
    zero->counts = 0;
    trackingPackage->disp_target = float(zero->counts);
    trackingPackage->expectStall = false;
    // Handed over with the frame's other edits, to the restarted command.
    updates.take(trackingPackage)->disp_target = float(zero->counts);
    CommandStatus* zeroing = nullptr;
    if (!runOneShot(zero, zeroing, "Homing not finished", "the encoder could not be set to 0")) {
        // Not restarted at a zero that was never set: Start reads the count again.
        trackingStatus = nullptr;
        return;
    }
    try {
        trackingEndTaken = false;
        if (trackingStatus->runASync())
            return;
        fail("Tracking did not restart after homing",
             PanelSupport::failureReason(trackingStatus, "the column refused the command"));
    } catch (const std::exception& error) {
        fail("Tracking did not restart after homing", error.what());
    }
    trackingStatus = nullptr;
}

WindowExtent LiftingCollumnGui::leastFirstSize()
{
    // Wide enough for a target row with its label, tall enough for the rows shown while
    // tracking, so the window need not grow when the column connects.
    const ImGuiStyle& style = ImGui::GetStyle();
    char widest[32];
    std::snprintf(widest, sizeof widest, "%.3f", maxTarget);
    const float field = std::max(75.0f, ImGui::CalcTextSize(widest).x + 2 * style.FramePadding.x);
    float label = 0;
    for (const char* unit : {"Encoder Counts", "mm"})
        label = std::max(label, ImGui::CalcTextSize(fmt::format("{} ({})", lifting("Target Y Height"), lifting(unit)).c_str()).x);
    const float width = field + style.ItemSpacing.x + 400 + style.ItemInnerSpacing.x + label + 2 * style.WindowPadding.x
        + style.ScrollbarSize;
    const float height = 16 * ImGui::GetFrameHeightWithSpacing() + 2 * style.WindowPadding.y;
    return {width, height};
}

void LiftingCollumnGui::Gui(const std::string& label)
{
    if (windowBegin(label)) {
        windowBoundCheckPre();
        drawContent();
        windowBoundCheckPost();
    }
    ImGui::End();
    // What homing and the rows edited this frame, once.
    updates.handOver();
}

void LiftingCollumnGui::drawContent()
{
    note(lifting("NOTE: Ensure that the lifting collumn is on and the center green light is lit."));
    note(lifting("If the RED E-Stop light is on - the control box needs to be reset (turn off - wait - and then "
                 "turn on again)"));
    note(lifting("NOTE: Connecting may delay several seconds - please be wait up to a minute"));
    note(lifting("Read the above instructions before connecting"));
    connectionGui();
    // Also once a failure has cost the connection, so the user sees why.
    if (!commandError.empty())
        PanelSupport::errorLine(commandError.text());
    if (!controller || !controller->isConnected())
        return;
    if (columnDevice && !trackingStatus && GuiCompat::Button(action("Start Tracking")))
        startTracking();
    if (columnDevice && trackingPackage && trackingStatus)
        drawTrackingControls();
}

void LiftingCollumnGui::drawTrackingControls()
{
    LiftingCollumnDeviceInfo* device = column();
    auto* update = updates.take(trackingPackage);
    const float countsPerMM = device->countsPerMM;

    const bool enabled = !homingActive;
    if (!enabled)
        ImGui::BeginDisabled();
    targetRow(0, fmt::format("{} ({})", lifting("Target Y Height"), lifting("Encoder Counts")), &update->disp_target,
              maxTarget, enabled);
    float target_mm = update->disp_target / countsPerMM;
    targetRow(1, fmt::format("{} ({})", lifting("Target Y Height"), lifting("mm")), &target_mm, maxTarget / countsPerMM,
              enabled);
    if (!enabled)
        ImGui::EndDisabled();
    update->disp_target = target_mm * countsPerMM;

    // The command thread writes the record while it runs: read the copy it published.
    auto state = std::dynamic_pointer_cast<LiftingCollumnMovementStateInfo>(trackingStatus->stateSnapshot());
    const float pos = state ? state->currentPos : 0;
    textLine(fmt::format("{}: {:f}, ({:f} {})", lifting("Pos"), pos, pos / countsPerMM, lifting("mm")));
    if (homingActive)
        textLine(lifting("Homing... Please Wait"));

    if (trackingStatus->isBusy()) {
        if (GuiCompat::Button(action("Stop Tracking"))) {
            stopTracking();
            return;
        }
        if (!homingActive)
            ImGui::SameLine();
    }
    if (!homingActive && GuiCompat::Button(action("Home (Lower to Limit)")))
        startHoming();

    device->setEnableCommandLogging(detailedLogging);
    GuiCompat::Checkbox(lifting("Enable Detailed Logging"), &detailedLogging);
    device->setCommandLoggingLevel(detailedLogging ? 1 : 0);
}

} // namespace Kelvara
