/*
 * Turns each Zaber stage found on a port into one axis that tracks a target, and draws the
 * controls for it. setupDevices builds the axis objects and onConnected starts their commands.
 * After that commandPass, homeAllAxes and the rows edit one per-frame update per package, which
 * Gui hands over once at the end of the frame. Measured values come from published snapshots. The
 * free functions hold the per-axis steps and know nothing of ZaberGui, only of ZaberConfigBase or
 * single axes. Disconnect stops the commands and moves the axes to `retired`, which the next
 * setupDevices or the destructor empties.
 */
#include "QV_API_Gui/ZaberGui.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/AxisWidgets.h"
#include "QV_API_Gui/Clipboard.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"

namespace Kelvara {

namespace {

// The lambda runs while the statics of this source are initialised; the bool exists only to give
// that call a place to run.
const bool registered = [] {
    ControlInterfaceObjects::registerWindowClass<ZaberGui>("ZaberGui");
    return true;
}();

constexpr const char* homeAllLabel = "Home All Axis";
constexpr const char* copyLabel = "Copy State To Clipboard (CSV)";


std::shared_ptr<MovementStateInfo> stateOf(CommandStatus* status) { return zaberAxisState(status); }

void redLine(const std::string& text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
    // The text goes through "%s" because an error message may itself contain a percent sign, which
    // TextWrapped would read as a format.
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
    // PopStyleColor submits no item, so the last item is still the text just drawn.
    GuiCompat::recordLastItem(text.c_str());
}

} // namespace

std::pair<float, float> zaberTravel(const ZaberAxisInfo& axis)
{
    // minmax yields references into `axis`; the return type copies the values out. Limits stored
    // as 50 and -10 come back as -10, 50.
    return std::minmax(axis.minPosLimit, axis.maxPosLimit);
}

float zaberHomingEndTarget(float reportedPos, const ZaberAxisInfo& axis)
{
    // A linear stage is where it reports; so is a rotary one inside its travel.
    if (!axis.isRadial || !std::isfinite(reportedPos))
        return reportedPos;
    // The cases below run from the simplest on: already inside the travel, no usable travel,
    // reachable by whole turns, and not reachable at all.
    const auto [low, high] = zaberTravel(axis);
    if (reportedPos >= low && reportedPos <= high)
        return reportedPos;
    // Written as a negation so that a NaN limit, which fails every comparison, also lands here
    // along with equal limits.
    if (!(high > low)) {
        // No travel known: the angle within half a turn either side of 0.
        float angle = std::fmod(reportedPos, 360.0f);
        if (angle >= 180)
            angle -= 360;
        else if (angle < -180)
            angle += 360;
        // The result lies from -180 up to but not including 180: 270 becomes -90, -200 becomes
        // 160, and 180 itself becomes -180.
        return angle;
    }
    // A whole turn leaves the angle unchanged: the one from the low end of the travel.
    float angle = low + std::fmod(reportedPos - low, 360.0f);
    // fmod keeps the sign of its first argument, so a position below the travel leaves a negative
    // remainder. With travel 0 to 360, -90 gives -90 here and one added turn makes it 270.
    if (angle < low)
        angle += 360;
    // With travel -180 to 180, a reported 270 has become -90 and is returned here. With travel 0
    // to 90, 460 has become 100 and falls through: it is 10 past the high end and 260 short of the
    // low end a turn on, so the target is 90. A reported 300 is 210 past and 60 short, so it gives
    // 0.
    if (angle <= high)
        return angle;
    // A travel shorter than a turn that no turn reaches: its nearer end, across the gap.
    return angle - high <= low + 360 - angle ? high : low;
}

std::shared_ptr<MovementStateInfo> zaberAxisState(CommandStatus* status)
{
    // The command thread writes the live record; the snapshot is the one it last published.
    auto state = status ? std::dynamic_pointer_cast<MovementStateInfo>(status->stateSnapshot()) : nullptr;
    // A null status, no snapshot yet and a record of another type all end in a fresh default
    // record. Callers can use the result without a null check, but cannot tell such a record from
    // a measured one.
    return state ? state : std::make_shared<MovementStateInfo>();
}

void zaberHomingPass(CommandStatus* status, ZaberCommandSetAxisMovement& update, const ZaberAxisInfo& axis)
{
    // Leaves before `status` is touched, so an axis with no home request costs no snapshot.
    if (!update.doNativeHome)
        return;
    // A command that has ended homes nothing: its request is dropped.
    if (status->isFinished()) {
        update.doNativeHome = false;
        return;
    }
    auto state = zaberAxisState(status);
    if (!state->isHomed)
        return;
    // Request and target change together. If only the flag were cleared, the target from before
    // the homing run would stand again and the axis would be told to go back to it.
    update.doNativeHome = false;
    update.disp_target = zaberHomingEndTarget(state->currentPos, axis);
}

void zaberHomeAxis(CommandStatus* status, ZaberCommandSetAxisMovement& update)
{
    // An axis already at home is not sent there again.
    if (status->isFinished() || zaberAxisState(status)->isHomed)
        return;
    update.doNativeHome = true;
}

void zaberAxisRows(ZaberCommandSetAxisMovement& update, const MovementStateInfo& state, const ZaberAxisInfo& axis,
                   std::unordered_map<int, float>& entries, int id, ZaberRowLabels labels)
{
    // Taken before the buttons are drawn, since they may change the flag; comparing the two values
    // is how a home request cleared in this very frame is noticed.
    const bool wasHoming = update.doNativeHome;
    AxisCommandButtons(&update, &state);
    // Home cleared by hand: the target stays where the run has brought the axis.
    if (wasHoming && !update.doNativeHome)
        update.disp_target = zaberHomingEndTarget(state.currentPos, axis);

    const auto [low, high] = zaberTravel(axis);
    if (update.doNativeHome) {
        // The live position while the axis homes.
        float shown = state.currentPos;
        // The dragger gets a local copy of the position, so whatever it writes is dropped and
        // disp_target stays untouched during the run.
        ImGui::BeginDisabled();
        rawDraggerGuiEntry(entries, labels.shown, &shown, low, high, id);
        ImGui::EndDisabled();
    } else {
        rawDraggerGuiEntry(entries, labels.target, &update.disp_target, low, high, id);
    }
    linearMotionSettingsGui(&update, &state, &axis, id);
}

// The column order here has to match the argument order in zaberStateCsvLine; change both
// together.
const char* const zaberStateCsvHeader = "zaber device ID, pos, vel, acc, target pos, target vel, target acc\r\n";

std::string zaberStateCsvLine(int deviceId, CommandStatus* status)
{
    // All six values come from this one snapshot, so a line does not mix two published records.
    // Before the first record it shows the default values.
    auto s = zaberAxisState(status);
    return fmt::format("{},{},{},{},{},{},{}\r\n", deviceId, s->currentPos, s->currentVel, s->currentAcc,
                       s->currentTargetPos, s->currentTargetVel, s->currentTargetAcc);
}

std::string zaberReleaseAxes(ZaberConfigBase& config, const std::vector<ZaberCommandSetAxisMovement*>& packages,
                             const std::function<void(const std::string&)>& failed)
{
    std::string last;
    // Both lists are indexed by the same slot: the catch block below reads devices[i] for a status
    // at i, so allDevices must return at least as many entries as allCommandStatus, with null for
    // an empty slot.
    const std::vector<CommandStatus*> statuses = config.allCommandStatus();
    const std::vector<ZaberDeviceInfo*> devices = config.allDevices();
    // Reports every failure at once but remembers only the latest, which becomes the return value.
    auto fail = [&](const std::string& what) {
        last = what;
        failed(what);
    };
    for (size_t i = 0; i < statuses.size(); ++i) {
        // The try sits inside the loop so that one axis that fails to stop does not leave the
        // following ones running.
        try {
            if (statuses[i]) {
                statuses[i]->stop();
                statuses[i]->waitFinished();
            }
            // `packages` may be shorter than the status list, hence the bounds test before the
            // null test.
            if (i < packages.size() && packages[i])
                packages[i]->doNativeHome = false;
        } catch (const std::exception& error) {
            fail(fmt::format("{} could not be stopped: {}", devices[i] ? devices[i]->alias : "axis", error.what()));
        }
    }
    // A second loop, begun only after every command has been asked to stop and waited for, so no
    // device is taken away while another axis's command is still to be stopped.
    for (ZaberDeviceInfo* device : devices) {
        if (!device)
            continue;
        try {
            // A device without a controller has nothing to be removed from and is passed over.
            if (DeviceController* owner = device->deviceController())
                owner->removeDeviceInfo(device);
        } catch (const std::exception& error) {
            fail(fmt::format("{} could not be removed: {}", device->alias, error.what()));
        }
    }
    return last;
}

std::string zaberDisconnectAxes(bool connectionLost, const std::string& port, ZaberConfigBase& config,
                                const std::vector<ZaberCommandSetAxisMovement*>& packages,
                                const std::function<void(const std::string&)>& failed)
{
    std::string error = connectionLost ? fmt::format("Connection lost: {}", port) : std::string();
    if (!error.empty())
        failed(error);
    // A release failure replaces the lost-connection text in the answer, although both have gone
    // to `failed`. If the port is lost and Axis_2 then cannot be stopped, the caller gets the line
    // about Axis_2.
    if (std::string failure = zaberReleaseAxes(config, packages, failed); !failure.empty())
        error = failure;
    return error;
}

CommandStatus* zaberStartTracking(ZaberDeviceInfo& device, const ZaberAxisInfo& limits,
                                  ZaberCommandSetAxisMovement& package)
{
    package.vel_target = (limits.minVelLimit + limits.maxVelLimit) / 2;
    package.acc_target = (limits.minAccLimit + limits.maxAccLimit) / 2;
    // The speed and acceleration targets are already set at this point; limits of 0 and 10 give 5.
    // The package is passed by address, so the caller must keep it alive for as long as the device
    // holds the status.
    device.initializeCommand(&package);
    CommandStatus* status = device.addCommand(&package);
    // A missing status and a refused start both throw, so a caller that gets a pointer back has a
    // started command.
    if (!status || !status->runASync())
        throw std::runtime_error(fmt::format("{}: tracking did not start: {}", device.alias,
                                             PanelSupport::failureReason(status, "the stage refused the command")));
    return status;
}

std::string zaberTrackingEndedText(const std::string& axisName, CommandStatus* status)
{
    // Only tells failure from a plain end; whether the command has ended at all is for the caller
    // to check first, as drawAxis does with isFinished.
    if (status->failed)
        return fmt::format("{}: tracking failed: {}; reconnect to resume", axisName,
                           PanelSupport::failureReason(status, "no reason was given"));
    return fmt::format("{}: tracking has ended; reconnect to resume", axisName);
}

void ZaberGuiConfig::createDevices() {}
void ZaberGuiConfig::createCommandPackages() {}

std::vector<CommandStatus*> ZaberGuiConfig::allCommandStatus()
{
    std::vector<CommandStatus*> statuses;
    // An axis whose tracking has not started adds a null, which keeps slot i the same axis here
    // and in allDevices.
    for (const ZaberAxisControlObjectSet& axis : axes)
        statuses.push_back(axis.axisStatus);
    return statuses;
}

std::vector<ZaberDeviceInfo*> ZaberGuiConfig::allDevices()
{
    std::vector<ZaberDeviceInfo*> devices;
    // The pointers are borrowed: they hold only while `axes`, or a copy of its entries, keeps the
    // devices.
    for (const ZaberAxisControlObjectSet& axis : axes)
        devices.push_back(axis.axisDevice.get());
    return devices;
}

ZaberGuiConfig::~ZaberGuiConfig() = default;

ZaberGui::~ZaberGui()
{
    // An exception leaving a destructor would terminate the program. Axes still connected join the
    // retired ones, so both take the same way out.
    try {
        retired.insert(retired.end(), config.axes.begin(), config.axes.end());
        config.axes.clear();
        releaseRetired();
    } catch (const std::exception&) {
        // Logged by the controller; the window goes regardless.
    }
}

void ZaberGui::releaseRetired()
{
    for (ZaberAxisControlObjectSet& axis : retired) {
        // An entry already handled has no device any more, so a pass repeated after an exception
        // skips it.
        if (axis.axisDevice)
            if (DeviceController* owner = axis.axisDevice->deviceController())
                owner->removeDeviceInfo(axis.axisDevice.get());
        // The status belongs to the device, so the pointer is cleared before the device goes.
        // axisPackage and axisInfo stay in the entry meanwhile, because the device was given their
        // raw addresses.
        axis.axisStatus = nullptr;
        axis.axisDevice.reset();
    }
    // Only now are the packages and axis descriptions let go.
    retired.clear();
}

// The cast is unchecked and relies on Initialize having put a zaberController into `controller`.
zaberController* ZaberGui::zaber() { return static_cast<zaberController*>(controller.get()); }

void ZaberGui::Initialize()
{
    SingleControllerHardwareGui::Initialize();
    friendlyName = "General Zaber Controller";
    controller = std::make_shared<zaberController>();
    // Set here because setupDevices later asks isSimulated to decide whether to search the port at
    // all.
    if (owner && owner->simulateDevices)
        controller->setSimulated(true);
    pollSerialPorts();
}

void ZaberGui::UnInitialize() { SingleControllerHardwareGui::UnInitialize(); }

void ZaberGui::setupDevices()
{
    // The axes of the last connection go now, devices before the packages they hold.
    retired.insert(retired.end(), config.axes.begin(), config.axes.end());
    // Entries share their objects, so the copies in config.axes must go first; otherwise resetting
    // the device in releaseRetired would not destroy it.
    config.axes.clear();
    releaseRetired();
    commandError.clear();

    // A simulated controller has no chain to ask: it simulates one linear stage at address 1.
    std::vector<std::pair<int, ZaberAxisInfo>> found;
    if (controller->isSimulated())
        found.emplace_back(1, ZaberAxisInfo{});
    else
        found = zaber()->preConnect();
    // Connected to nothing would look like success.
    if (found.empty())
        throw std::runtime_error(fmt::format("No Zaber device found on {}", controller->port));

    for (const auto& [address, description] : found) {
        ZaberAxisControlObjectSet axis;
        axis.axisDevice = std::make_shared<ZaberDeviceInfo>();
        axis.axisDevice->zaberDeviceAddress = address;
        axis.axisDevice->alias = fmt::format("Axis_{}", address);
        axis.zaberDeviceId = address;
        // Kept on the heap because the device receives its raw address on the next line; the local
        // `description` ends with this function.
        axis.axisInfo = std::make_shared<ZaberAxisInfo>(description);
        axis.axisDevice->AddAxisInfo(axis.axisInfo.get());
        // The controller too gets a plain pointer, which is why releaseRetired calls
        // removeDeviceInfo before dropping the device.
        controller->addDeviceInfo(axis.axisDevice.get());
        axis.axisPackage = std::make_shared<ZaberCommandSetAxisMovement>();
        axis.axisPackage->continuous = true;
        axis.axisPackage->units =
            axis.axisInfo->isRadial ? MovementCommandPackage::Units_Degrees : MovementCommandPackage::Units_Millimeters;
        config.axes.push_back(axis);
    }
}

void ZaberGui::onConnected()
{
    // A refused axis throws out of this loop, and the axes after it keep a null axisStatus. The
    // passes, the CSV and drawContent all test for that.
    for (ZaberAxisControlObjectSet& axis : config.axes)
        axis.axisStatus = zaberStartTracking(*axis.axisDevice, *axis.axisInfo, *axis.axisPackage);
}

void ZaberGui::Disconnect()
{
    // Built in the order of config.axes, so that entry i belongs to the same slot as
    // allCommandStatus's entry i.
    std::vector<ZaberCommandSetAxisMovement*> packages;
    for (ZaberAxisControlObjectSet& axis : config.axes)
        packages.push_back(axis.axisPackage.get());
    if (std::string error = zaberDisconnectAxes(takeConnectionLoss(), controller->port, config, packages,
                                                [this](const std::string& what) { getLogger()->error("{}", what); });
        !error.empty())
        commandError = error;
    // Edits not yet handed over are dropped with the connection, so they do not reach packages
    // whose commands have just been stopped.
    updates.clear();
    // Kept until the next connection: a device still holds its statuses and they their packages.
    retired.insert(retired.end(), config.axes.begin(), config.axes.end());
    config.axes.clear();
}

void ZaberGui::commandPass()
{
    for (ZaberAxisControlObjectSet& axis : config.axes)
        if (axis.axisStatus && axis.axisPackage)
            zaberHomingPass(axis.axisStatus, *updates.take(axis.axisPackage), *axis.axisInfo);
}

void ZaberGui::homeAllAxes()
{
    // Only this frame's updates are marked; the requests reach the packages when Gui calls
    // handOver.
    for (ZaberAxisControlObjectSet& axis : config.axes)
        if (axis.axisStatus && axis.axisPackage)
            zaberHomeAxis(axis.axisStatus, *updates.take(axis.axisPackage));
}

std::string ZaberGui::stateCsv()
{
    // With no axis running the result is the header line alone.
    std::string text = zaberStateCsvHeader;
    for (const ZaberAxisControlObjectSet& axis : config.axes)
        if (axis.axisStatus)
            text += zaberStateCsvLine(axis.zaberDeviceId, axis.axisStatus);
    return text;
}

WindowExtent ZaberGui::leastFirstSize()
{
    // Wide enough for a target row with its label, tall enough for two axes, so the window need
    // not grow when the chain connects.
    const ImGuiStyle& style = ImGui::GetStyle();
    // Measured with the current font. Both rotary labels are included because the kind of axis is
    // not known before connecting.
    const float label = std::max(ImGui::CalcTextSize("Target degrees").x, ImGui::CalcTextSize("Angle degrees").x);
    const float width = 100 + style.ItemSpacing.x + 400 + style.ItemInnerSpacing.x + label + 2 * style.WindowPadding.x
        + style.ScrollbarSize;
    const float height = 18 * ImGui::GetFrameHeightWithSpacing() + 2 * 40 + 2 * style.WindowPadding.y;
    return {width, height};
}

void ZaberGui::Gui(const std::string& label)
{
    if (windowBegin(label)) {
        windowBoundCheckPre();
        drawContent();
        windowBoundCheckPost();
    }
    // Outside the condition, since ImGui wants an End for each Begin whatever Begin returned.
    // handOver is outside as well, because commandPass edits updates while the window is collapsed
    // too.
    ImGui::End();
    // What the homing pass and the rows edited this frame, once.
    updates.handOver();
}

void ZaberGui::drawContent()
{
    connectionGui();
    // Also once the connection has gone, so the user sees why.
    if (!commandError.empty())
        redLine(commandError);
    if (!controller || !controller->isConnected())
        return;

    // The click is only noted here and acted on after the row is drawn: SameLine must directly
    // follow the button it continues.
    const bool homeAll = GuiCompat::Button(homeAllLabel);
    ImGui::SameLine();
    if (GuiCompat::Button(copyLabel))
        copyToClipboard(stateCsv());
    if (homeAll)
        homeAllAxes();

    for (size_t i = 0; i < config.axes.size(); ++i) {
        ZaberAxisControlObjectSet& axis = config.axes[i];
        // Every axis uses the same labels and row id 1, so without its own ID scope the widgets of
        // two axes would collide in ImGui.
        ImGui::PushID(int(i) + 1);
        // drawAxis dereferences the status without a check of its own.
        if (axis.axisStatus)
            drawAxis(axis);
        ImGui::PopID();
    }
}

void ZaberGui::drawAxis(ZaberAxisControlObjectSet& axis)
{
    const std::string& alias = axis.axisDevice->alias;
    GuiCompat::SeparatorText(alias.c_str());
    GuiCompat::recordLastItem(alias.c_str());
    // The line is added above the rows and does not replace them, so the last published state
    // stays readable.
    if (axis.axisStatus->isFinished())
        redLine(zaberTrackingEndedText(alias, axis.axisStatus));

    const auto state = stateOf(axis.axisStatus);
    const bool rotary = axis.axisInfo->isRadial;
    zaberAxisRows(*updates.take(axis.axisPackage), *state, *axis.axisInfo, entryValues, 1,
                  {rotary ? "Angle degrees" : "Pos mm", rotary ? "Target degrees" : "Target mm"});
}

} // namespace Kelvara
