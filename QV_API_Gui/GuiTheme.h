// The two looks of the control window and its Language menu. All run on the GUI thread inside a
// frame (the themes also outside one) and write the current interface style.
#pragma once

#include "QV_API/Export.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace QV_API_EXPORT Kelvara {

void SetUIStyle_Dark();
void SetUIStyle_Light();
// The items of the Language menu, between its begin and end.
void languageImguiMenu();

// Colour slots are named as in the newer interface library (58 slots); the older one in use maps
// them by name (a few under other names) and lacks some.
const std::vector<std::string>& colourSlotNames();
// The current style's colour of a slot by its newer name; empty for a slot this version lacks.
std::optional<std::array<float, 4>> styleColour(const std::string& slotName);
// The older library's index for a newer slot name, or -1.
int colourSlotIndex(const std::string& slotName);

} // namespace Kelvara
