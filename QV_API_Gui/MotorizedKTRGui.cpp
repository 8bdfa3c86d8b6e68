/*
 * Drives the Zaber axes of a chart stand over one port and moves a 3D model of the stand to the
 * positions they report. A slot number ties together an axis's device, package, status, name and
 * labels across parallel arrays. setupDevices builds devices and packages from the chosen
 * configuration, onConnected starts the tracking commands, and Disconnect retires both until the
 * next setup or the destructor releases them. While connected, homing, the axis rows and the
 * chart-centre rows edit shared per-package updates, which Gui hands over once at the end of the
 * frame.
 */
#include "QV_API_Gui/MotorizedKTRGui.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <glm/gtc/matrix_transform.hpp>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/AxisWidgets.h"
#include "QV_API_Gui/Clipboard.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Gui/KTRViewGui.h"
#include "QV_API_Gui/ZaberGui.h"
#include "QV_API_Hardware/Composite_Control/KTRFraming.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"

namespace Kelvara {

namespace {

// Registration happens while this constant is initialised; its value is not read here.
const bool registered = [] {
    ControlInterfaceObjects::registerWindowClass<MotorizedKTRGui>("MotorizedKTRGui");
    return true;
}();

// These numbers index the slot arrays, so names, ids and row labels must keep this order. The two
// gimbal slots must stay last, because device and package creation treat slots from yawSlot
// upwards as rotating axes.
constexpr int zSlot = 0, xSlot = 1, ySlot = 2, yawSlot = 3, rollSlot = 4;

std::shared_ptr<MovementStateInfo> stateOf(CommandStatus* status) { return zaberAxisState(status); }

void redLine(const std::string& text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
    // Printed through "%s", so a percent sign in an error message is shown as it stands.
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
    GuiCompat::recordLastItem(text.c_str());
}

// A line of text the tests can find.
void textLine(const std::string& text)
{
    GuiCompat::TextUnformatted(text);
    GuiCompat::recordLastItem(text.c_str());
}

// Zaber device addresses.
constexpr int lowestDeviceId = 1, highestDeviceId = 99;

// A device id field under its own ImGui ID, 100 pixels wide.
void deviceIdField(int id, const char* label, int* value)
{
    // Several fields carry the same label, so the number is what keeps their ImGui identities
    // apart.
    ImGui::PushID(id);
    // The width holds the − and + buttons too: at the window's font they alone fill 100.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float shown = ImGui::CalcTextSize("999").x + 2 * style.FramePadding.x;
    ImGui::SetNextItemWidth(std::max(100.0f, shown + 2 * (ImGui::GetFrameHeight() + style.ItemInnerSpacing.x)));
    const ImGuiID row = GuiCompat::numberRow(label);
    GuiCompat::InputInteger(label, value, 1, 100, lowestDeviceId, highestDeviceId, row);
    GuiCompat::recordLastItem(label);
    GuiCompat::refusalLine(row, label);
    ImGui::PopID();
}

// A marker's position in the model, within 10 m of its origin either way: the stand is about a
// metre across, and every conversion of the chart centre stays finite.
void scenePositionRow(float* position)
{
    constexpr float sceneLimit_mm = 10000;
    const char* label = "Scene Position mm";
    const ImGuiID row = GuiCompat::numberRow(label);
    // Edits three consecutive floats; the callers pass the address of a vector's x component.
    GuiCompat::DragNumbers3(label, position, 0.01f, -sceneLimit_mm, sceneLimit_mm, row);
    GuiCompat::recordLastItem(label);
    GuiCompat::refusalLine(row, label);
}

// Raised before it is drawn: the shown ids stay strictly increasing, up to the highest address
// (two slots left on it are refused when connecting).
void raiseAbove(int& id, int last)
{
    // After a last id of 4, an id of 2 becomes 5 and an id of 7 stays. After 99 the result is 99
    // again, which checkAddresses refuses if both slots are enabled.
    if (id <= last)
        id = std::min(last + 1, highestDeviceId);
}

struct SlotRows {
    const char* separator;
    ZaberRowLabels labels;
};
// Indexed by slot number, so the order is Z, X, Y, yaw, roll, and not the order in which the
// packages are handed over.
constexpr SlotRows slotRows[KTRConfigHelper::slotCount] = {
    {"Z Axis", {"Z Pos mm", "Z Target mm"}},
    {"X Axis", {"X Pos mm", "X Target mm"}},
    {"Y Axis", {"Y Pos mm", "Y Target mm"}},
    {"Gimbal X Axis", {"X Angle (Degrees)", "X Target Angle (Degrees)"}},
    {"Gimbal Y Axis", {"Y Angle (Degrees)", "Y Target Angle (Degrees)"}},
};
// The order in which the packages are handed over: X, Y, Z, then the gimbal.
constexpr int handOverOrder[KTRConfigHelper::slotCount] = {xSlot, ySlot, zSlot, yawSlot, rollSlot};

// Rotation of a gimbal part by `degrees` about `axis` through `pivot` (in the parent's frame).
glm::mat4 rotationAbout(const glm::vec3& pivot, float degrees, const glm::vec3& axis)
{
    // The product acts from right to left: the pivot is moved to the origin, the turn is made
    // there, and the pivot is moved back. The pivot itself therefore stays in place at any angle.
    glm::mat4 m = glm::translate(glm::mat4(1.0f), pivot);
    // glm takes radians, so 90 degrees goes in as about 1.5708.
    m = glm::rotate(m, degrees * float(M_PI) / 180.0f, axis);
    return glm::translate(m, -pivot);
}

} // namespace

// In slot order. The names become the device aliases and appear in the address error and in the
// text for an ended axis.
const char* const KTRConfigHelper::slotNames[slotCount] = {"zAxis_KTR", "xAxis_KTR", "yAxis_KTR", "xGimbalAxis_KTR",
                                                           "yGimbalAxis_KTR"};

bool KTRConfigHelper::slotEnabled(int slot) const
{
    switch (slot) {
    case zSlot:
        return zAxisEnabled;
    case xSlot:
        return motorizedXEnabled;
    case ySlot:
        // The Y stage rides on the motorized slider: its flag is kept while its checkbox is hidden,
        // and under the gimbal it would share roll's address.
        return yAxisEnabled && motorizedXEnabled;
    // Yaw and roll share one flag, so the gimbal's two axes are enabled or disabled together.
    default:
        return gimbalEnabled;
    }
}

int KTRConfigHelper::deviceId(int slot) const
{
    const int ids[slotCount] = {zDeviceId, xDeviceId, yDeviceId, yawDeviceId, rollDeviceId};
    return ids[slot];
}

void KTRConfigHelper::checkAddresses() const
{
    // Compares each pair once. Disabled slots may hold a duplicate address, as they get no device:
    // with Z and X both at 1 this throws while X is motorized, and passes while X is manual.
    for (int a = 0; a < slotCount; ++a)
        for (int b = a + 1; b < slotCount; ++b)
            if (slotEnabled(a) && slotEnabled(b) && deviceId(a) == deviceId(b))
                throw std::runtime_error(fmt::format("{} and {} share Zaber device address {}", slotNames[a],
                                                     slotNames[b], deviceId(a)));
}

void KTRConfigHelper::createDevices()
{
    for (int slot = 0; slot < slotCount; ++slot) {
        // A disabled slot is left as it was rather than cleared, which is why setupDevices tests
        // the flag as well as the pointer.
        if (!slotEnabled(slot))
            continue;
        auto device = std::make_shared<ZaberDeviceInfo>();
        device->zaberDeviceAddress = deviceId(slot);
        device->alias = slotNames[slot];
        auto axis = std::make_shared<ZaberAxisInfo>();
        // Only the gimbal's yaw and roll axes turn; the other three slots are linear.
        axis->isRadial = slot >= yawSlot;
        deviceAxes[slot] = {device, axis};
    }
}

void KTRConfigHelper::createCommandPackages()
{
    for (int slot = 0; slot < slotCount; ++slot) {
        // Goes by the device made earlier, so createDevices has to run first.
        if (!deviceAxes[slot].first)
            continue;
        auto package = std::make_shared<ZaberCommandSetAxisMovement>();
        package->continuous = true;
        if (slot >= yawSlot)
            package->units = MovementCommandPackage::Units_Degrees;
        movementPackages[slot] = package;
    }
}

std::vector<CommandStatus*> KTRConfigHelper::allCommandStatus()
{
    // Keeps the entries in slot order and includes unused slots, so a caller must expect null
    // pointers.
    return {commandStatuses.begin(), commandStatuses.end()};
}

std::vector<ZaberDeviceInfo*> KTRConfigHelper::allDevices()
{
    // One entry per slot, null where the slot has no device, so that an index here is still a slot
    // number.
    std::vector<ZaberDeviceInfo*> devices;
    for (const auto& slot : deviceAxes)
        devices.push_back(slot.first.get());
    return devices;
}

MotorizedKTRGui::~MotorizedKTRGui()
{
    try {
        // Devices still in use join the retired ones, so releaseRetired takes both kinds out of
        // their controller. The catch keeps any standard exception from leaving the destructor.
        for (auto& slot : config.deviceAxes)
            if (slot.first)
                retiredDevices.push_back(slot.first);
        releaseRetired();
    } catch (const std::exception&) {
        // Logged by the controller; the window goes regardless.
    }
}

void MotorizedKTRGui::releaseRetired()
{
    // Devices leave their controller and go before the packages their statuses refer to.
    for (auto& device : retiredDevices)
        if (DeviceController* owner = device->deviceController())
            owner->removeDeviceInfo(device.get());
    retiredDevices.clear();
    retiredPackages.clear();
}

void MotorizedKTRGui::Initialize()
{
    SingleControllerHardwareGui::Initialize();
    friendlyName = "Motorized KTR Controller";
    controller = std::make_shared<zaberController>();
    if (owner && owner->simulateDevices)
        controller->setSimulated(true);
    pollSerialPorts();
    renderer = std::make_shared<KTR3DRendering::RenderingManager>();
    // Set before init, and so also before the buildScene call that stands in when init fails.
    renderer->placement.chartCenterHomeScenePos = config.chartCenterHomeScenePos;
    renderer->placement.mountPointScenePos = config.mountPointScenePos;
    try {
        renderer->init(owner, this);
    } catch (const std::exception& error) {
        // The panel drives the stand without its view; the scene itself still places the markers.
        modelError = fmt::format("The 3D view is not available: {}", error.what());
        getLogger()->error("{}", modelError);
        // Needed even without a view, because solveScenePartConfiguration and placeModel work on
        // the renderer's parts regardless.
        renderer->buildScene();
    }
    framing = std::make_shared<KTRFraming>();
    framing->initialize(nullptr);
    // The view is made only when the model came up and there is an owner to create the window. It
    // holds a plain pointer back to this panel, which UnInitialize clears.
    if (modelError.empty() && owner) {
        viewWindow = owner->createNewGui<KTRViewGui>();
        viewWindow->friendlyName = "KTR View (Beta)";
        viewWindow->panel = this;
        viewWindow->renderer = renderer;
    }
}

void MotorizedKTRGui::UnInitialize()
{
    SingleControllerHardwareGui::UnInitialize();
    if (viewWindow) {
        // The view is told to close and loses its pointer to the panel, so a view that is still
        // around afterwards cannot reach a panel that has gone.
        viewWindow->isOpen = false;
        viewWindow->panel = nullptr;
    }
}

void MotorizedKTRGui::setupDevices()
{
    // Refused before anything is made: two axes would command one device.
    config.checkAddresses();
    // The last connection's devices leave the controller here, before new ones, possibly with the
    // same addresses, are added to it.
    releaseRetired();
    // An error from the last disconnect stays on show until this point, when a new setup with
    // valid addresses begins.
    commandError.clear();
    config.createDevices();
    for (int slot = 0; slot < KTRConfigHelper::slotCount; ++slot) {
        auto& [device, axis] = config.deviceAxes[slot];
        // The pointer alone is not enough, as createDevices does not clear the slots it skips.
        if (!device || !config.slotEnabled(slot))
            continue;
        // The axis is attached first, so the device enters the controller complete.
        device->AddAxisInfo(axis.get());
        controller->addDeviceInfo(device.get());
    }
    config.createCommandPackages();
}

void MotorizedKTRGui::onConnected()
{
    for (int slot = 0; slot < KTRConfigHelper::slotCount; ++slot) {
        auto& [device, axis] = config.deviceAxes[slot];
        ZaberCommandSetAxisMovement* package = config.movementPackages[slot].get();
        // A device without a controller was not added by setupDevices, so no command is started on
        // it.
        if (!device || !package || !device->deviceController())
            continue;
        package->disp_target = 100;
        package->continuous = true;
        // From here on a non-null status marks the slot as live: homing, the rows, the CSV text
        // and the model all go by it.
        config.commandStatuses[slot] = zaberStartTracking(*device, *axis, *package);
    }
}

void MotorizedKTRGui::Disconnect()
{
    // One pointer per slot, null for slots without a package, in the same order as the slots of
    // the configuration passed along with it.
    std::vector<ZaberCommandSetAxisMovement*> packages;
    for (auto& package : config.movementPackages)
        packages.push_back(package.get());
    // Failures come back as text. An empty result leaves commandError alone, so a message that is
    // already there survives a clean disconnect.
    if (std::string error = zaberDisconnectAxes(takeConnectionLoss(), controller->port, config, packages,
                                                [this](const std::string& what) { getLogger()->error("{}", what); });
        !error.empty())
        commandError = error;
    // A device still holds its statuses and they their packages: kept until the next connection.
    for (int slot = 0; slot < KTRConfigHelper::slotCount; ++slot) {
        if (config.deviceAxes[slot].first)
            retiredDevices.push_back(config.deviceAxes[slot].first);
        if (config.movementPackages[slot])
            retiredPackages.push_back(config.movementPackages[slot]);
        // The retired list now keeps the device alive, so the slot can let go of it. The status
        // pointer is cleared with it, because it belongs to that device.
        config.deviceAxes[slot].first.reset();
        config.commandStatuses[slot] = nullptr;
    }
    // Edits taken for the ended commands are dropped, as the hand-over at the end of Gui may still
    // follow in this frame.
    updates.clear();
}

void MotorizedKTRGui::commandPass()
{
    // Taken here in the order of their hand-over.
    for (int slot : handOverOrder)
        if (config.commandStatuses[slot] && config.movementPackages[slot])
            zaberHomingPass(config.commandStatuses[slot], *updates.take(config.movementPackages[slot]),
                            *config.deviceAxes[slot].second);
}

void MotorizedKTRGui::homeAllAxes()
{
    // Each live axis is given its update of this frame, so what homing sets there goes out
    // together with the frame's other edits. Slots without a status or a package are passed over.
    for (int slot = 0; slot < KTRConfigHelper::slotCount; ++slot)
        if (config.commandStatuses[slot] && config.movementPackages[slot])
            zaberHomeAxis(config.commandStatuses[slot], *updates.take(config.movementPackages[slot]));
}

std::string MotorizedKTRGui::stateCsv()
{
    // Only live slots add a line, so with no running axis the text is just the header.
    std::string text = zaberStateCsvHeader;
    for (int slot = 0; slot < KTRConfigHelper::slotCount; ++slot)
        if (config.deviceAxes[slot].first && config.commandStatuses[slot])
            text += zaberStateCsvLine(config.deviceId(slot), config.commandStatuses[slot]);
    return text;
}

namespace {
bool isFinite(const Vector3D& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
// Stands for "no such position". It passes through comparisons and drawing without an exception,
// and drawChartCenter tests for it with isfinite before it writes a target back.
const Vector3D noPosition{std::nanf(""), std::nanf(""), std::nanf("")};
} // namespace

// A position that is no number has no counterpart in the other frame (the framing refuses it, and a
// frame left by that error would end the program).
Vector3D MotorizedKTRGui::toCameraFrame(Vector3D zaber)
{
    if (!isFinite(zaber))
        return noPosition;
    // Goes from Zaber coordinates to home space and from there to the camera frame. The second
    // step relies on the chart-centre home position that adjustKTRFramingComposite stores in the
    // framing.
    return framing->homeFrame_To_cameraCenterFrame(KTR_ECOSYSTEM::zaber_To_HomeSpace(zaber));
}

Vector3D MotorizedKTRGui::toZaber(Vector3D camera)
{
    if (!isFinite(camera))
        return noPosition;
    // The same two steps as in toCameraFrame, undone in reverse order.
    return KTR_ECOSYSTEM::homeSpace_To_Zaber(framing->cameraCenterFrame_To_homeFrame(camera));
}

void MotorizedKTRGui::UpdateChildVisibility(KTR3DRendering::CustomSceneObject& part, bool visible)
{
    // Overwrites the flag of the part and of the parts reached below it, whatever they were set to
    // before.
    part.visible = visible;
    // Model nodes follow their part; only parts are descended into.
    for (KTR3DRendering::SceneObject* child : part.children())
        if (auto* childPart = dynamic_cast<KTR3DRendering::CustomSceneObject*>(child))
            UpdateChildVisibility(*childPart, visible);
}

void MotorizedKTRGui::solveScenePartConfiguration()
{
    KTR3DRendering::RenderingManager& r = *renderer;
    // The order counts wherever one of these parts lies below another: a call resets the parts
    // beneath it, so the later call for the inner part has the last word.
    UpdateChildVisibility(r.partAB, config.zAxisEnabled);
    UpdateChildVisibility(r.partC, config.motorizedXEnabled);
    UpdateChildVisibility(r.partO, config.gimbalEnabled);
    UpdateChildVisibility(r.partG, config.manualXEnabled);
    // Asks slotEnabled and not the checkbox flag, because that flag may still be set while X is
    // not motorized.
    UpdateChildVisibility(r.partJ, config.slotEnabled(ySlot));
}

void MotorizedKTRGui::adjustKTRFramingComposite()
{
    // The home position relative to the mount point, plus the offset: home (10, 20, 30), mount (1,
    // 2, 3) and offset (0, 0, 5) give (9, 18, 32). The mount marker is moved by placeModel at the
    // end of a frame, so an edit of the mount point counts from the next frame.
    const glm::vec3 c =
        renderer->chartCenterHomeMarker.translation() - renderer->mountPointMarker.translation() + config.chartCenterOffset;
    framing->ChartCenterHome_CameraCenterFrame = Vector3D(c.x, c.y, c.z);
}

WindowExtent MotorizedKTRGui::leastFirstSize()
{
    const ImGuiStyle& style = ImGui::GetStyle();
    // One of the longest axis labels sets the width; the rest is the entry field, the slider and
    // the spacing between them.
    const float label = ImGui::CalcTextSize("X Target Angle (Degrees)").x;
    const float width = 100 + style.ItemSpacing.x + 400 + style.ItemInnerSpacing.x + label + 2 * style.WindowPadding.x
        + style.ScrollbarSize;
    const float height = 24 * ImGui::GetFrameHeightWithSpacing() + 2 * style.WindowPadding.y;
    return {width, height};
}

void MotorizedKTRGui::Gui(const std::string& label)
{
    if (windowBegin(label)) {
        windowBoundCheckPre();
        if (!modelError.empty())
            redLine(modelError);
        const bool connected = controller && controller->isConnected();
        // Axes and addresses can be edited only while disconnected, so the configuration does not
        // change under running commands.
        if (!connected)
            drawConfiguration();
        solveScenePartConfiguration();
        connectionGui();
        // Also once the connection has gone, so the user sees why.
        if (!commandError.empty())
            redLine(commandError);
        // Asked again, as connectionGui may have opened or closed the connection since the first
        // check.
        if (controller && controller->isConnected())
            drawConnected();
        windowBoundCheckPost();
    }
    // ImGui wants End after Begin even when the window is collapsed, so this stays outside the
    // condition.
    ImGui::End();
    // The model follows the axes also while the panel is collapsed: the view shows it regardless.
    placeModel();
    // What the homing pass, the axis rows and the chart-centre rows edited this frame, once.
    updates.handOver();
}

void MotorizedKTRGui::drawConfiguration()
{
    GuiCompat::Checkbox("Linear Motorized Z Axis", &config.zAxisEnabled);
    // Without a Z axis the remaining rows are not drawn, and the other settings keep the values
    // they had.
    if (!config.zAxisEnabled)
        return;
    ImGui::SameLine();
    deviceIdField(10, "Zaber Device ID", &config.zDeviceId);
    // Carries the highest address so far down the rows. Setting Z to 4 while X is 2 and Y is 3
    // lifts X to 5 and then Y to 6 in the same frame.
    int last = config.zDeviceId;

    ImGui::RadioButton("Manual X Slider", &config.xSliderMode, 0);
    GuiCompat::recordLastItem("Manual X Slider");
    ImGui::RadioButton("Motorized X Slider", &config.xSliderMode, 1);
    GuiCompat::recordLastItem("Motorized X Slider");
    ImGui::RadioButton("Gimbal", &config.xSliderMode, 2);
    GuiCompat::recordLastItem("Gimbal");
    // All three flags come from the one radio value, so at most one kind of X stage is enabled at
    // a time.
    config.motorizedXEnabled = config.xSliderMode == 1;
    config.manualXEnabled = config.xSliderMode == 0;
    config.gimbalEnabled = config.xSliderMode == 2;

    if (config.motorizedXEnabled) {
        raiseAbove(config.xDeviceId, last);
        deviceIdField(12, "Zaber Device ID", &config.xDeviceId);
        last = config.xDeviceId;
        GuiCompat::Checkbox("Linear Y Axis", &config.yAxisEnabled);
        if (config.yAxisEnabled) {
            raiseAbove(config.yDeviceId, last);
            ImGui::SameLine();
            deviceIdField(13, "Zaber Device ID", &config.yDeviceId);
            last = config.yDeviceId;
        }
    }
    if (config.gimbalEnabled) {
        raiseAbove(config.yawDeviceId, last);
        deviceIdField(14, "Zaber Device ID (Yaw)", &config.yawDeviceId);
        last = config.yawDeviceId;
        // Raised only after the yaw field has been drawn, so a yaw address edited in this frame
        // already counts.
        raiseAbove(config.rollDeviceId, last);
        deviceIdField(15, "Zaber Device ID (Roll)", &config.rollDeviceId);
    }
}

void MotorizedKTRGui::drawConnected()
{
    // Must come before drawChartCenter, whose conversions use the framing set here.
    adjustKTRFramingComposite();
    const bool homeAll = GuiCompat::Button("Home All Axis");
    ImGui::SameLine();
    if (GuiCompat::Button("Copy State To Clipboard (CSV)"))
        copyToClipboard(stateCsv());
    if (homeAll)
        homeAllAxes();

    for (int slot = 0; slot < KTRConfigHelper::slotCount; ++slot) {
        // The slot number keeps widgets with equal labels apart between axes. Push and pop stay
        // outside the condition, so they balance for unused slots too.
        ImGui::PushID(slot + 1);
        if (config.commandStatuses[slot] && config.movementPackages[slot])
            drawAxis(slot);
        ImGui::PopID();
    }
    drawChartCenter();
    drawHandles();
}

void MotorizedKTRGui::drawAxis(int slot)
{
    const SlotRows& rows = slotRows[slot];
    GuiCompat::SeparatorText(rows.separator);
    GuiCompat::recordLastItem(rows.separator);
    CommandStatus* status = config.commandStatuses[slot];
    // An axis whose command has ended keeps its rows; the red line above them says why it ended.
    if (status->isFinished())
        redLine(zaberTrackingEndedText(KTRConfigHelper::slotNames[slot], status));
    zaberAxisRows(*updates.take(config.movementPackages[slot]), *stateOf(status), *config.deviceAxes[slot].second,
                  entryValues, slot + 1, rows.labels);
}

void MotorizedKTRGui::drawChartCenter()
{
    ImGui::Separator();
    textLine("Chart Center (Camera Coordinates)");
    Vector3D c{0, 0, 0};
    // Both the X and the Z axis must be running for a position to be worked out; otherwise the
    // line shows zeros.
    if (config.commandStatuses[zSlot] && config.commandStatuses[xSlot])
        c = toCameraFrame(Vector3D(stateOf(config.commandStatuses[xSlot])->currentPos, 0,
                                   stateOf(config.commandStatuses[zSlot])->currentPos));
    const std::string centre = fmt::format("{{{:f}}}{{{:f}}}{{{:f}}}", c.x, c.y, c.z);
    textLine(centre);

    ImGui::Separator();
    textLine("Chart Center Target (Camera Coordinates)");
    Vector3D t{0, 0, 0}, lo{0, 0, 0}, hi{0, 0, 0};
    // A null entry marks an axis without a command: its target and limits go into the conversion
    // as 0, and nothing is written back for it.
    ZaberCommandSetAxisMovement* rowUpdates[3] = {nullptr, nullptr, nullptr};
    // Maps the x, y and z components to their slots, since slot numbering starts with Z.
    const int slots[3] = {xSlot, ySlot, zSlot};
    float* tc[3] = {&t.x, &t.y, &t.z};
    float* loc[3] = {&lo.x, &lo.y, &lo.z};
    float* hic[3] = {&hi.x, &hi.y, &hi.z};
    for (int i = 0; i < 3; ++i) {
        const int slot = slots[i];
        if (!config.commandStatuses[slot] || !config.movementPackages[slot])
            continue;
        rowUpdates[i] = updates.take(config.movementPackages[slot]);
        *tc[i] = rowUpdates[i]->disp_target;
        *loc[i] = config.deviceAxes[slot].second->minPosLimit;
        *hic[i] = config.deviceAxes[slot].second->maxPosLimit;
    }
    // Worked out anew from the axis targets on each pass, so the axis targets remain the source
    // and this field follows them. placeModel uses it afterwards to place the target marker.
    chartCenterTarget = toCameraFrame(t);
    const Vector3D l = toCameraFrame(lo), h = toCameraFrame(hi);
    // Copied after the conversion, so a difference later on can only come from the rows below.
    const Vector3D before = chartCenterTarget;
    // The numbers 10 to 12 stay clear of the 1 to 5 that the axis rows use with the same
    // entryValues.
    rawDraggerGuiEntry(entryValues, "X Target mm", &chartCenterTarget.x, l.x, h.x, 10);
    rawDraggerGuiEntry(entryValues, "Y Target mm", &chartCenterTarget.y, l.y, h.y, 11);
    // The z conversion reverses the order of the limits.
    rawDraggerGuiEntry(entryValues, "Z Target mm", &chartCenterTarget.z, std::min(l.z, h.z), std::max(l.z, h.z), 12);

    // Only a changed row is written back, so an untouched target is not rounded through the frames.
    const Vector3D b = toZaber(chartCenterTarget);
    const float* after[3] = {&chartCenterTarget.x, &chartCenterTarget.y, &chartCenterTarget.z};
    const float* was[3] = {&before.x, &before.y, &before.z};
    const float back[3] = {b.x, b.y, b.z};
    // If only the X row was moved, the Y and Z targets keep their exact values. A result that is
    // not finite is dropped, so it does not reach an axis as a target.
    for (int i = 0; i < 3; ++i)
        if (rowUpdates[i] && *after[i] != *was[i] && std::isfinite(back[i]))
            rowUpdates[i]->disp_target = back[i];
}

void MotorizedKTRGui::drawHandles()
{
    KTR3DRendering::RenderingManager& r = *renderer;
    const bool open = ImGui::CollapsingHeader("Axis Handles");
    GuiCompat::recordLastItem("Axis Handles");
    if (!open)
        return;
    ImGui::Separator();
    textLine("Mount Point");
    GuiCompat::Checkbox("Show", &r.mountPointAxes->show);
    scenePositionRow(&config.mountPointScenePos.x);

    ImGui::Separator();
    // This group repeats the "Show" and position labels of the group above, so it needs an ID of
    // its own.
    ImGui::PushID(13);
    textLine("Chart Center Offset");
    GuiCompat::Checkbox("Show", &r.chartCenterOffsetAxes->show);
    scenePositionRow(&config.chartCenterOffset.x);
    ImGui::PopID();

    ImGui::Separator();
    GuiCompat::Checkbox("Show Chart Center Target", &r.chartCenterTargetAxes->show);
    ImGui::Separator();
    GuiCompat::Checkbox("Show Chart Center Home Position", &r.chartCenterHomeAxes->show);
}

void MotorizedKTRGui::placeModel()
{
    // Gui calls this on every frame, connected or not, so a missing renderer has to be tolerated.
    if (!renderer)
        return;
    KTR3DRendering::RenderingManager& r = *renderer;
    const glm::vec3 hundred(100.0f);
    r.mountPointMarker.setTranslation(config.mountPointScenePos);
    // The scale acts before the translation, so the marker is enlarged 100 times while the offset
    // itself is not.
    r.chartCenterOffsetMarker.setTransformation(glm::scale(glm::translate(glm::mat4(1.0f), config.chartCenterOffset), hundred));
    // The target is relative to the mount point, so the mount position is added back to get a
    // scene position.
    r.chartCenterTargetMarker.setTranslation(config.mountPointScenePos
                                             + glm::vec3(chartCenterTarget.x, chartCenterTarget.y, chartCenterTarget.z));
    // Parts follow the reported positions; unconfigured axes stay at 0.
    float pos[KTRConfigHelper::slotCount] = {0, 0, 0, 0, 0};
    for (int slot = 0; slot < KTRConfigHelper::slotCount; ++slot)
        if (config.commandStatuses[slot])
            pos[slot] = stateOf(config.commandStatuses[slot])->currentPos;
    // The model's z runs against the axis: a reported position of 50 moves the part to z = -50.
    r.partAB.setTranslation(glm::vec3(0, 0, -pos[zSlot]));
    r.partD.setTranslation(glm::vec3(pos[xSlot], 0, 0));
    r.partK.setTranslation(glm::vec3(0, pos[ySlot], 0));
    // The gimbal parts turn about fixed pivots, yaw about y and roll about z. At 0 degrees the
    // rotation changes nothing, so an unused gimbal rests in its modelled pose.
    r.partP.setTransformation(rotationAbout(glm::vec3(109.283f, 218.197f, 693.261f), pos[yawSlot], glm::vec3(0, 1, 0)));
    r.partQ.setTransformation(rotationAbout(glm::vec3(109.284f, 387.197f, 864.513f), pos[rollSlot], glm::vec3(0, 0, 1)));
}

} // namespace Kelvara
