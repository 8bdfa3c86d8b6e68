// The per-axis controls that motion panels repeat for every axis: the motion settings and
// measured state of one axis, a numeric entry that commits on Enter beside a slider, and the Home
// checkbox with the STOP button. They keep no state: they edit the caller's package and read the
// caller's state record, on the GUI thread, inside the caller's window.
#pragma once

#include "QV_API/Export.h"

#include <unordered_map>

namespace QV_API_EXPORT Kelvara {

class MovementStateInfo;
class ZaberAxisInfo;
class ZaberCommandSetAxisMovement;

// Velocity and acceleration targets of the package, each kept within the axis's limits, and the
// state's position, velocity and acceleration in millimetres (units 0) or degrees (units 1).
void linearMotionSettingsGui(ZaberCommandSetAxisMovement* package, const MovementStateInfo* state, const ZaberAxisInfo* axis,
                             int id);

// An entry field and a slider on *value. A typed value is taken only on Enter, and then kept within
// [min, max]; the entry store holds the field's value under `id` and follows *value every frame.
// Answers whether the slider changed the value this frame.
bool rawDraggerGuiEntry(std::unordered_map<int, float>& entries, const char* label, float* value, float min, float max,
                        int id);

// The Home checkbox on the package's doNativeHome, and STOP, which sets the package's target to the
// position the axis last reported (the running command goes on).
void AxisCommandButtons(ZaberCommandSetAxisMovement* package, const MovementStateInfo* state);

} // namespace Kelvara
