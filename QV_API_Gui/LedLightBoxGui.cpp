#include "QV_API_Gui/LedLightBoxGui.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Gui/PanelSupport.h"
#include "QV_API_Gui/SystemOpener.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"

namespace Kelvara {

using GenericUtilities::translate_string_with_context;

namespace {

const bool registered = [] {
    ControlInterfaceObjects::registerWindowClass<LedLightboxGui>("LedLightboxGui");
    return true;
}();

const char* lightbox(const char* text) { return translate_string_with_context("lightbox", text); }

template <typename Box> LedLightboxGui::BoxType boxType(int baudRate = 38400)
{
    return {Box::friendlyName(), baudRate, std::is_same_v<Box, LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info>,
            [] { return std::make_shared<Box>(); }};
}

// A value row: a slider and beside it a field with its step buttons, both on *value, which is
// then kept within [low, high]; a typed value that is not a number leaves the value as it was.
struct ValueRow {
    const char* label;
    const char* input;
    float low, high, step, fastStep;
};
constexpr ValueRow dimmerRow{"Dimmer %", "##DimmerInput", 0, 1, 0.001f, 0.1f};
constexpr ValueRow colourRow{"Color Temperature", "##ColorTempInput", 0, 1, 0.001f, 0.1f};
constexpr ValueRow frequencyRow{"Frequency (Hz)", "##FreqInput", 10, 65000, 0.001f, 1};
constexpr ValueRow dutyRow{"Duty Cycle %", "##DutyInput", 0, 1, 0.001f, 0.1f};
constexpr ValueRow valueRows[] = {dimmerRow, colourRow, frequencyRow, dutyRow};

// The rows' common widths: the field at least 150 and wide enough for the largest value beside
// its two step buttons, the widest translated label; so the rows line up.
struct RowWidths {
    float field = 0;
    float label = 0;
};
RowWidths rowWidths()
{
    const ImGuiStyle& style = ImGui::GetStyle();
    RowWidths widths;
    const float buttons = 2 * (ImGui::GetFrameHeight() + style.ItemInnerSpacing.x);
    for (const ValueRow& row : valueRows) {
        char largest[32];
        std::snprintf(largest, sizeof largest, "%.3f", row.high);
        widths.field = std::max(widths.field, ImGui::CalcTextSize(largest).x + 2 * style.FramePadding.x + buttons);
        widths.label = std::max(widths.label, ImGui::CalcTextSize(lightbox(row.label)).x);
    }
    widths.field = std::max(widths.field, 150.0f);
    return widths;
}

// Wide enough for a readable slider.
float leastSliderWidth() { return ImGui::GetFontSize() * 12; }

void valueRow(const ValueRow& row, float* value, const RowWidths& widths)
{
    const ImGuiStyle& style = ImGui::GetStyle();
    float edit = *value;
    const char* label = lightbox(row.label);
    // The slider takes what the label and the field leave of the line.
    const float slider = ImGui::GetContentRegionAvail().x - widths.label - widths.field - style.ItemInnerSpacing.x
        - style.ItemSpacing.x;
    // Known by its input's hidden label, so a refusal outlasts a change of language.
    const ImGuiID refusals = GuiCompat::numberRow(row.input);
    ImGui::SetNextItemWidth(std::max(slider, leastSliderWidth()));
    GuiCompat::SliderNumber(label, &edit, row.low, row.high, 0, refusals);
    GuiCompat::recordLastItem(label);
    ImGui::SameLine(0, style.ItemSpacing.x + widths.label - ImGui::CalcTextSize(label).x);
    ImGui::SetNextItemWidth(widths.field);
    GuiCompat::InputNumber(row.input, &edit, row.step, row.fastStep, row.low, row.high, 0, refusals);
    GuiCompat::recordLastItem(row.input);
    GuiCompat::refusalLine(refusals, label);
    if (std::isfinite(edit))
        *value = std::clamp(edit, row.low, row.high);
}

} // namespace

const std::vector<LedLightboxGui::BoxType>& LedLightboxGui::boxTypes()
{
    static const std::vector<BoxType> types = {
        boxType<LedLightBoxDevice_High_LUX_LED_Box_Mixed_Info>(),
        boxType<LedLightBoxDevice_High_LUX_LED_Box_Single_Info>(),
        boxType<LedLightBoxDevice_Standard_LED_Box_Mixed_Info>(),
        boxType<LedLightBoxDevice_Standard_LED_Box_Single_Info>(),
        // Its binary packets run at 115200 baud.
        boxType<LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info>(115200),
        boxType<LedLightPanel_Single_Info>(),
    };
    return types;
}

std::string LedLightboxGui::className() { return "LedLightboxGui"; }

LedLightboxGui::~LedLightboxGui()
{
    // The box leaves its controller before either goes, and goes before the package its command
    // refers to.
    try {
        releaseBox();
    } catch (const std::exception&) {
        // Logged by the core; the window goes regardless.
    }
}

void LedLightboxGui::Initialize()
{
    SingleControllerHardwareGui::Initialize();
    friendlyName = "Light Boxes and Light Panels";
    controller = std::make_shared<LedLightBoxController>();
    if (owner && owner->simulateDevices)
        controller->setSimulated(true);
    pollSerialPorts();
}

void LedLightboxGui::setupDevices()
{
    commandError.clear();
    boxTypeSelIdx = std::clamp(boxTypeSelIdx, 0, int(boxTypes().size()) - 1);
    // Set for every type, so a panel that ran the flickering box before opens a standard one
    // at its own rate.
    static_cast<LedLightBoxController&>(*controller).baudRate = boxTypes()[boxTypeSelIdx].baudRate;
}

void LedLightboxGui::releaseBox()
{
    PanelSupport::stopCommand(lightingStatus);
    PanelSupport::releaseDevice(boxDevice);
}

void LedLightboxGui::Disconnect()
{
    SingleControllerHardwareGui::Disconnect();
    if (takeConnectionLoss())
        fail(fmt::format("Connection lost: {}", controller->port));
    try {
        releaseBox();
    } catch (const std::exception& e) {
        fail(fmt::format("The box was not released cleanly: {}", e.what()));
    }
}

void LedLightboxGui::fail(const std::string& what)
{
    commandError = what;
    getLogger()->error("{}", what);
}

void LedLightboxGui::commandPass()
{
    // A command stopped by a disconnection is the disconnection's to clean up.
    if (!lightingStatus || !lightingStatus->isFinished() || !controller || !controller->isConnected())
        return;
    // Taken before the box, and with it the status, goes.
    const bool failed = lightingStatus->failed;
    const bool stopped = lightingStatus->isCancelled();
    const std::string why = PanelSupport::failureReason(lightingStatus, "no reason was given");
    try {
        releaseBox();
    } catch (const std::exception& e) {
        fail(fmt::format("The box was not released cleanly: {}", e.what()));
        return;
    }
    if (failed)
        fail(fmt::format("The lighting command failed: {}; press Start to start it again", why));
    else if (!stopped)
        fail("The lighting command ended; press Start to start it again");
}

bool LedLightboxGui::start()
{
    if (boxDevice || !controller || !controller->isConnected())
        return false;
    commandError.clear();
    boxTypeSelIdx = std::clamp(boxTypeSelIdx, 0, int(boxTypes().size()) - 1);
    try {
        std::shared_ptr<LedLightBoxDeviceInfo> box = boxTypes()[boxTypeSelIdx].create();
        if (!controlSystem)
            throw std::runtime_error("the window has no control system");
        // Added after the controller was initialised: numbered by the control system, so two
        // boxes never resolve to one device.
        controlSystem->addLateDevice(controller.get(), box.get());
        boxDevice = box;
        // The box of any earlier package is gone, and with it the statuses that referred to it.
        auto package = std::make_shared<LedLightBoxCommand_Lighting>();
        package->continuous = true;
        lightingPackage = package;
        CommandStatus* status = box->addCommandGeneric(package.get());
        if (!status || !status->runASync())
            throw std::runtime_error(PanelSupport::failureReason(status, "the box refused the lighting command"));
        lightingStatus = status;
        return true;
    } catch (const std::exception& e) {
        fail(fmt::format("Lighting not started: {}", e.what()));
    }
    try {
        releaseBox();
    } catch (const std::exception&) {
        // Logged by the core.
    }
    return false;
}

WindowExtent LedLightboxGui::leastFirstSize()
{
    // Wide enough for the longest box type beside its label, tall enough for the flicker rows.
    const ImGuiStyle& style = ImGui::GetStyle();
    float widest = 0;
    for (const BoxType& type : boxTypes())
        widest = std::max(widest, ImGui::CalcTextSize(type.name.c_str()).x);
    const float combo = widest + 2 * style.FramePadding.x + ImGui::GetFrameHeight() + style.ItemInnerSpacing.x
        + ImGui::CalcTextSize("Box Type").x;
    const RowWidths widths = rowWidths();
    const float row = leastSliderWidth() + style.ItemInnerSpacing.x + widths.label + style.ItemSpacing.x + widths.field;
    const float width = std::max(combo, row) + 2 * style.WindowPadding.x + style.ScrollbarSize;
    const float height = 14 * ImGui::GetFrameHeightWithSpacing() + 2 * style.WindowPadding.y;
    return {width, height};
}

void LedLightboxGui::Gui(const std::string& label)
{
    PanelSupport::drawWindow(*this, label, [this] { drawContent(); });
}

void LedLightboxGui::drawLinks()
{
    // Readable on the dark and on the light theme.
    const ImVec4 linkColour(0.26f, 0.59f, 0.98f, 1.0f);
    const auto link = [this, &linkColour](const char* text, const char* url) {
        const bool known = url[0] != '\0';
        if (!known)
            ImGui::BeginDisabled();
        ImGui::PushStyleColor(ImGuiCol_Text, linkColour);
        ImGui::TextUnformatted(text);
        ImGui::PopStyleColor();
        GuiCompat::recordLastItem(text, false, known);
        if (known && ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
            ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max, ImGui::GetColorU32(linkColour));
        }
        if (known && ImGui::IsItemClicked()) {
            std::string why;
            if (!openFileOrUrl(url, why))
                fail(fmt::format("Unable to open {}: {}", url, why));
        }
        if (!known)
            ImGui::EndDisabled();
    };
    link(translate_string_with_context("lightbox_links", "Drivers"), driversUrl);
    ImGui::SameLine();
    link(translate_string_with_context("lightbox_links", "Supplimentary Information Sheets"), informationSheetsUrl);
}

void LedLightboxGui::drawContent()
{
    PanelSupport::noteLine(lightbox("NOTE: Serial Port Drivers may need to be installed on your system before use."));
    drawLinks();
    const std::vector<BoxType>& types = boxTypes();
    boxTypeSelIdx = std::clamp(boxTypeSelIdx, 0, int(types.size()) - 1);
    // Chosen before connecting; shown greyed while connected, so the box in use stays named.
    const bool choosing = !controller || !controller->isConnected();
    std::vector<std::string> names;
    for (const BoxType& type : types)
        names.push_back(type.name);
    if (!choosing)
        ImGui::BeginDisabled();
    ImGui::SetNextItemWidth(GuiCompat::comboWidth(names));
    if (ImGui::BeginCombo("Box Type", types[boxTypeSelIdx].name.c_str())) {
        for (int i = 0; i < int(types.size()); ++i) {
            const bool selected = i == boxTypeSelIdx;
            if (ImGui::Selectable(types[i].name.c_str(), selected) && choosing)
                boxTypeSelIdx = i;
            GuiCompat::recordLastItem(types[i].name.c_str());
            if (selected)
                ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    GuiCompat::recordLastItem("Box Type", false, choosing);
    // And under the type it shows.
    GuiCompat::recordLastItem(types[boxTypeSelIdx].name.c_str(), false, choosing);
    if (!choosing)
        ImGui::EndDisabled();
    connectionGui();
    // Also once a failure has cost the connection, so the user sees why.
    if (!commandError.empty())
        PanelSupport::errorLine(commandError);
    if (!controller || !controller->isConnected())
        return;
    if (!boxDevice && GuiCompat::Button(translate_string_with_context("common_buttons", "Start")))
        start();
    if (boxDevice && lightingPackage)
        drawControls();
}

void LedLightboxGui::drawControls()
{
    auto* box = static_cast<LedLightBoxDeviceInfo*>(boxDevice.get());
    auto* update = static_cast<LedLightBoxCommand_Lighting*>(lightingPackage->prepareUpdatePackage());
    const bool flickering = dynamic_cast<LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info*>(box) != nullptr;
    const RowWidths widths = rowWidths();
    valueRow(dimmerRow, &update->dimmerIntensityPercent, widths);
    // What the box is sent does not follow these rows yet: said where they are.
    if (flickering)
        PanelSupport::noteLine(lightbox("This box runs at full output: the dimmer is kept but not sent."));
    if (!flickering)
        valueRow(colourRow, &update->colorTemperaturePerc, widths);
    if (box->highLowCapable)
        GuiCompat::Checkbox(lightbox("High Power Mode"), &update->highLowSetting);
    if (flickering) {
        ImGui::Separator();
        ImGui::TextUnformatted(lightbox("Flicker Controls"));
        GuiCompat::recordLastItem(lightbox("Flicker Controls"));
        valueRow(frequencyRow, &update->flickerFrequencyHz, widths);
        valueRow(dutyRow, &update->flickerDutyCyclePercent, widths);
        PanelSupport::noteLine(lightbox("Frequency and duty cycle are kept but not sent to the box."));
    }
    lightingPackage->markUpdatePackageReady();
}

} // namespace Kelvara
