#include "QV_API_Gui/KTRViewGui.h"

#include <GLFW/glfw3.h> // key codes only
#include <imgui.h>
#include <imgui_internal.h> // SetItemUsingMouseWheel
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "QV_API/Logging.h"
#include "QV_API_Gui/ControlFrame.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Gui/MotorizedKTRGui.h"

namespace Kelvara {

void KTRViewInteraction::clickedOnCanvas(const KTRViewInput& input)
{
    mouseBegin = input.mouse;
    for (int b = 0; b < 2; ++b)
        if (input.clicked[b])
            dragFromCanvas[b] = true;
}

void KTRViewInteraction::updateDragOffsets(const KTRViewInput& input)
{
    for (int b = 0; b < 2; ++b) {
        if (!input.down[b]) {
            // Released, over the canvas or not: the view stops.
            dragFromCanvas[b] = false;
            deltaDragDist[b] = glm::vec2(0.0f);
        } else if (input.hovered && input.dragging[b] && dragFromCanvas[b]) {
            deltaDragDist[b] = input.mouse - mouseBegin;
        }
        // Held outside the canvas: the last offset stays.
    }
    deltaDragDist[2].x = input.hovered ? input.wheel : 0.0f;
}

void KTRViewInteraction::moveCameraRig(KTR3DRendering::SceneObject& rig, bool leftShift) const
{
    const glm::vec2 right = deltaDragDist[1];
    if (leftShift)
        rig.translateLocal(glm::vec3(0.1f * right.x, 0.1f * right.y, 0.0f));
    else
        rig.rotateLocal(0.01f * right.y, glm::vec3(0, 1, 0));
    rig.translateLocal(glm::vec3(0.0f, 0.0f, 10.0f * deltaDragDist[2].x));
}

KTRViewInteraction& KTRViewInteraction::shared()
{
    static KTRViewInteraction state;
    return state;
}

KTRViewGui::~KTRViewGui() = default;

void KTRViewGui::Initialize()
{
    StandardWindow::Initialize();
    friendlyName = "KTR View (Beta)";
    persist = false;
}

bool KTRViewGui::ensureRenderer()
{
    if (renderer)
        return true;
    if (!modelError.empty())
        return false;
    auto own = std::make_shared<KTR3DRendering::RenderingManager>();
    try {
        own->init(owner, panel);
    } catch (const std::exception& e) {
        // Already logged by the loader; shown here instead of failing every frame.
        modelError = e.what();
        return false;
    }
    renderer = std::move(own);
    return true;
}

void KTRViewGui::PreGui(const std::string& label)
{
    const bool firstRun = guiFirstRun;
    StandardWindow::PreGui(label);
    if (firstRun) {
        const ImVec2 work = ImGui::GetMainViewport()->WorkSize;
        const float width = std::min(520.0f, work.x * 0.8f);
        ImGui::SetNextWindowSize(ImVec2(width, std::min(width + 4 * ImGui::GetFrameHeightWithSpacing(), work.y * 0.85f)),
                                 ImGuiCond_FirstUseEver);
    }
}

const StandardWindow* KTRViewGui::openedBeside() { return panel; }

void KTRViewGui::Gui(const std::string& label)
{
    if (ImGui::Begin(label.c_str(), &isOpen, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        windowBoundCheckPre();
        if (!ensureRenderer()) {
            GuiCompat::TextUnformatted(modelError);
        } else {
            KTR3DRendering::RenderingManager& r = *renderer;
            KTRViewInteraction& state = KTRViewInteraction::shared();
            // The square canvas fits the content region with the button row below it, so the
            // window never scrolls and "Reset View" stays in view.
            const ImVec2 room = ImGui::GetContentRegionAvail();
            const float buttonRow = ImGui::GetFrameHeightWithSpacing();
            const float w = std::max(1.0f, std::floor(std::min(room.x, room.y - buttonRow)));
            // The image is drawn again only when what it shows changed; a new image is shown at once.
            if (r.renderIfChanged())
                requestRedraw();

            const ImVec2 p0 = ImGui::GetCursorScreenPos();
            ImGui::InvisibleButton("canvas", ImVec2(w, w), ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
            // The wheel over the canvas moves the camera, not the window.
            ImGui::SetItemUsingMouseWheel();
            GuiCompat::recordLastItem("canvas");
            KTRViewInput input;
            input.hovered = ImGui::IsItemHovered();
            ImGui::SetCursorScreenPos(p0);
            // Upright, so that what is picked is what the user sees under the pointer.
            GuiCompat::ImageUpright(r.colorTexture(), ImVec2(w, w));

            const ImGuiIO& io = ImGui::GetIO();
            input.mouse = {io.MousePos.x, io.MousePos.y};
            for (int b = 0; b < 2; ++b) {
                input.clicked[b] = ImGui::IsMouseClicked(b);
                input.down[b] = ImGui::IsMouseDown(b);
                input.dragging[b] = ImGui::IsMouseDragging(b);
            }
            input.wheel = io.MouseWheel;
            input.leftShift = ImGui::IsKeyDown(GLFW_KEY_LEFT_SHIFT);

            if (input.hovered && (input.clicked[0] || input.clicked[1])) {
                state.clickedOnCanvas(input);
                const glm::vec2 position = (state.mouseBegin - glm::vec2(p0.x, p0.y)) / glm::vec2(w, w);
                const float depth = r.depthAt(position);
                const glm::vec3 point = r.unproject(position, depth);
                defaultLogger()->info("Depth: {},{},{}", position.x, position.y, depth);
                defaultLogger()->info("SceneLoc: {},{},{}", point.x, point.y, point.z);
                state.mouseSceneBeginLoc = point;
            }
            state.updateDragOffsets(input);

            if (GuiCompat::Button("Reset View"))
                r.cameraRig.resetTransformation();
            state.moveCameraRig(r.cameraRig, input.leftShift);
        }
    }
    ImGui::End();
}

} // namespace Kelvara
