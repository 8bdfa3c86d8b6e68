/*
 * Draws the ImGui controls of one axis and writes what the user enters straight into the caller's
 * command package or float. Nothing here sends a command: the caller acts on the changed values
 * after the call. Positions, velocities and accelerations are read from the state passed in, so
 * each frame shows what the caller last put there. The functions must run inside an ImGui frame
 * with valid pointers, and they record their widgets through GuiCompat under the label or text
 * shown.
 */
#include "QV_API_Gui/AxisWidgets.h"

#include <imgui.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <string>

#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Hardware/zaber_controller/ZaberCommands.h"

namespace Kelvara {

using GenericUtilities::translate_string_with_context;

namespace {

// A line of text, recorded under its own text so tests can read what was shown.
template <typename... Args> void textLine(fmt::format_string<Args...> format, Args&&... args)
{
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    GuiCompat::TextUnformatted(text);
    GuiCompat::recordLastItem(text.c_str());
}

// Passes the open state on to the record as well as to the caller, which draws the section's
// contents only when this returns true.
bool header(const char* label)
{
    const bool open = ImGui::CollapsingHeader(label);
    GuiCompat::recordLastItem(label, open);
    return open;
}

} // namespace

// Edits vel_target and acc_target within the axis's limits; the state is only read. Units other
// than degrees are labelled "mm" in the settings section, while the state section prints its rows
// only for millimeters or degrees.
void linearMotionSettingsGui(ZaberCommandSetAxisMovement* package, const MovementStateInfo* state, const ZaberAxisInfo* axis,
                             int id)
{
    const int units = static_cast<int>(package->units);
    const bool degrees = units == MovementCommandPackage::Units_Degrees;
    const char* unit = degrees ? "deg" : "mm";
    const char* quantity = translate_string_with_context("motion", degrees ? "angle" : "position");
    const char* velocityText = "velocity (Measured, Position Derived)";
    const char* accelerationText = "acceleration (Measured, Velocity Derived)";

    // Keeps equal labels of several axes apart, so each axis needs its own id. The PopID at the
    // end must be reached on every path, or later widgets would inherit this scope.
    ImGui::PushID(id);
    if (header(translate_string_with_context("motion", "Motion Settings"))) {
        const char* velocityLabel = translate_string_with_context("motion", velocityText);
        const char* accelerationLabel = translate_string_with_context("motion", accelerationText);
        // The axis's own limits: a target outside them would be refused by the stage.
        // Rows known by their untranslated texts, so a refusal outlasts a change of language.
        const ImGuiID velocityRow = GuiCompat::numberRow(velocityText);
        const ImGuiID accelerationRow = GuiCompat::numberRow(accelerationText);
        GuiCompat::SetNextNumberFieldWidth(100, axis->minVelLimit, axis->maxVelLimit);
        GuiCompat::DragNumber(velocityLabel, &package->vel_target, 0.05f, axis->minVelLimit, axis->maxVelLimit,
                              ImGuiSliderFlags_AlwaysClamp, velocityRow);
        GuiCompat::recordLastItem(velocityLabel);
        ImGui::SameLine();
        GuiCompat::SetNextNumberFieldWidth(100, axis->minAccLimit, axis->maxAccLimit);
        GuiCompat::DragNumber(accelerationLabel, &package->acc_target, 0.05f, axis->minAccLimit, axis->maxAccLimit,
                              ImGuiSliderFlags_AlwaysClamp, accelerationRow);
        GuiCompat::recordLastItem(accelerationLabel);
        // Drawn after both fields: a line between them would break the row that SameLine joins.
        GuiCompat::refusalLine(velocityRow, velocityLabel);
        GuiCompat::refusalLine(accelerationRow, accelerationLabel);
        textLine("{} {}: {:f}", quantity, unit, state->currentPos);
    }
    if (header(translate_string_with_context("motion", "Motion State"))) {
        if (units == MovementCommandPackage::Units_Millimeters || degrees) {
            const char* velocity = translate_string_with_context(
                "motion", degrees ? "angular velocity (Measured, Position Derived)" : velocityText);
            const char* acceleration = translate_string_with_context(
                "motion", degrees ? "angular acceleration (Measured, Velocity Derived)" : accelerationText);
            textLine("{} {}: {:f}", quantity, unit, state->currentPos);
            textLine("{} {}/s: {:f}", velocity, unit, state->currentVel);
            textLine("{} {}/s^2: {:f}", acceleration, unit, state->currentAcc);
        }
    }
    ImGui::PopID();
}

// Draws a number field and a slider for the same value. The map keeps one float per id, created on
// first use, so rows sharing a map need distinct ids.
bool rawDraggerGuiEntry(std::unordered_map<int, float>& entries, const char* label, float* value, float min, float max,
                        int id)
{
    // Both fields of the row share its refusal, shown below it.
    const ImGuiID row = GuiCompat::numberRow(label);
    // Scopes the number field only. The slider comes after PopID, so its label must be unique
    // within the caller's scope.
    ImGui::PushID(id);
    GuiCompat::SetNextNumberFieldWidth(75, min, max);
    // Overwritten every frame, so the field shows the live value whenever it is not being edited.
    float& entry = entries[id] = *value;
    // The typed number reaches *value only when the field reports it; the slider below then
    // already draws with it.
    if (GuiCompat::InputNumber("", &entry, 0.0f, 0.0f, min, max, ImGuiInputTextFlags_EnterReturnsTrue, row))
        *value = entry;
    GuiCompat::recordLastItem(fmt::format("{}##entry", label).c_str());
    ImGui::SameLine();
    ImGui::PopID();
    ImGui::SetNextItemWidth(400);
    const bool changed = GuiCompat::SliderNumber(label, value, min, max, ImGuiSliderFlags_AlwaysClamp, row);
    GuiCompat::recordLastItem(label);
    GuiCompat::refusalLine(row, label);
    return changed;
}

void AxisCommandButtons(ZaberCommandSetAxisMovement* package, const MovementStateInfo* state)
{
    GuiCompat::Checkbox(translate_string_with_context("axis_commands", "Home"), &package->doNativeHome);
    const char* stop = translate_string_with_context("axis_commands", "STOP");
    // 100 by 40 at the least, and as large as its text needs at the window's font.
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 text = ImGui::CalcTextSize(stop);
    // With a padding of 4, a text 80 wide needs 88 and gets 100, while one 120 wide gets 128. A
    // press copies the position last read into the target.
    if (ImGui::Button(stop, ImVec2(std::max(100.0f, text.x + 2 * padding.x), std::max(40.0f, text.y + 2 * padding.y))))
        package->disp_target = state->currentPos;
    GuiCompat::recordLastItem(stop);
}

} // namespace Kelvara
