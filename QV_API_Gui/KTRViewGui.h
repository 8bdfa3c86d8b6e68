// "KTR View (Beta)": the KTR stand's 3D model in a window. Shows the renderer's offscreen image
// on a square canvas, logs the scene point under a click, orbits (right drag), pans (Shift +
// right drag) and dollies (wheel) the camera rig; "Reset View" puts the rig back. Never saved.
#pragma once

#include "QV_API/Export.h"

#include <glm/glm.hpp>

#include <memory>
#include <string>

#include "QV_API_Gui/KTR3DRendering.h"
#include "QV_API_Gui/StandardWindow.h"

namespace QV_API_EXPORT Kelvara {

class MotorizedKTRGui;

// What the canvas saw of the pointer in one frame.
struct KTRViewInput {
    glm::vec2 mouse{0.0f};
    bool hovered = false;
    bool clicked[2] = {false, false};  // left, right: pressed this frame
    bool down[2] = {false, false};
    bool dragging[2] = {false, false}; // past the drag threshold
    float wheel = 0.0f;
    bool leftShift = false;
};

// The interaction state every view window shares: the last click on a canvas, the scene point
// picked there, and the drag offsets ([0] left, [1] right, [2] wheel in x).
struct KTRViewInteraction {
    glm::vec2 mouseBegin{0.0f};
    glm::vec3 mouseSceneBeginLoc{0.0f};
    glm::vec2 deltaDragDist[3] = {glm::vec2(0.0f), glm::vec2(0.0f), glm::vec2(0.0f)};
    // A drag moves the view only when its button went down on a canvas.
    bool dragFromCanvas[2] = {false, false};

    // Notes a click on the canvas (before the offsets of the same frame).
    void clickedOnCanvas(const KTRViewInput& input);
    // The drag offsets of this frame. A released button ends its drag wherever the pointer is.
    void updateDragOffsets(const KTRViewInput& input);
    // Turns the rig about its own Y axis by 0.01 rad per pixel of vertical right-drag offset, or
    // with left Shift pans it by 0.1 mm per pixel, then dollies 10 mm per wheel step.
    void moveCameraRig(KTR3DRendering::SceneObject& rig, bool leftShift) const;

    static KTRViewInteraction& shared();
};

class KTRViewGui : public StandardWindow {
public:
    // The panel whose model is shown (not owned); null when the view was opened on its own.
    MotorizedKTRGui* panel = nullptr;
    // The model drawn: the panel's, or one the view builds for itself on its first frame.
    std::shared_ptr<KTR3DRendering::RenderingManager> renderer;

    ~KTRViewGui() override;
    void Initialize() override;
    // Opens the window taller than wide: the square image with the button row below it.
    void PreGui(const std::string& label) override;
    // Opens beside its panel.
    const StandardWindow* openedBeside() override;
    void Gui(const std::string& label) override;

private:
    bool ensureRenderer();
    std::string modelError;
};

} // namespace Kelvara
