// The KTR view window: how pointer, wheel and Shift move the camera rig (a table of frame
// sequences), and the window itself in the control window under Xvfb, made through the window
// registry as its panel makes it, picking what is under a click and showing the image upright.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <regex>

#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/KTRViewGui.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "support/Screenshot.h"
#include "support/XvfbServer.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"

using namespace Kelvara;
using Access = controlGuiInterfaceAccess;

namespace {

// The values serve as indices into the `down` and `clicked` arrays, so they must stay 0 and 1.
enum Button { Left = 0, Right = 1 };

// One frame of pointer state.
struct Frame {
    // The helpers below fill the first members by position, so the order of mouse, hovered and
    // pressed matters.
    glm::vec2 mouse;
    bool hovered;
    int pressed = -1; // button pressed this frame
    bool down[2] = {false, false};
    float wheel = 0;
    bool shift = false;
};

// The frame in which the button goes down: it is both pressed and down, and the replay does not
// yet count it as dragging.
Frame press(glm::vec2 at, Button b, bool shift = false)
{
    Frame f{at, true, b};
    f.down[b] = true;
    f.shift = shift;
    return f;
}
// A later frame with the button still down. Without a press in the same frame the replay treats it
// as a drag.
Frame hold(glm::vec2 at, Button b, bool hovered = true, bool shift = false)
{
    Frame f{at, hovered};
    f.down[b] = true;
    f.shift = shift;
    return f;
}
Frame up(glm::vec2 at, bool hovered = true) { return Frame{at, hovered}; }
Frame wheel(float steps, bool hovered = true)
{
    Frame f{{10, 10}, hovered};
    f.wheel = steps;
    return f;
}

glm::mat4 turned(float radians) { return glm::rotate(glm::mat4(1.0f), radians, glm::vec3(0, 1, 0)); }
glm::mat4 moved(glm::vec3 v) { return glm::translate(glm::mat4(1.0f), v); }

} // namespace

// Replays each list of frames against a fresh state and a fresh rig, without a window, and
// compares the rig's final matrix.
TEST(KtrViewInteraction, PointerWheelAndShiftMoveTheRig)
{
    // The two points differ by 50 px in y alone, from which the expected turns and pans follow.
    const glm::vec2 a(100, 100), below(100, 150);
    struct Case {
        const char* what;
        std::vector<Frame> frames;
        glm::mat4 rig;
    };
    // The press frame moves nothing. Each held frame then adds 50 px x 0.01 = 0.5 rad, so three
    // give 1.5; with Shift it is 50 px x 0.1 = 5 mm, so two give 10. Outside the canvas the last
    // offset is kept: at (900, 900) the rig still turns 0.5 rad a frame, not the 8 rad that 800 px
    // would give. The wheel row ends with a frame of no steps to show that a step acts once.
    const std::vector<Case> cases = {
        {"right drag 50 px down turns 0.5 rad a frame while held", {press(a, Right), hold(below, Right), hold(below, Right), hold(below, Right)}, turned(1.5f)},
        {"with left Shift it pans 5 mm a frame along the rig's Y", {press(a, Right, true), hold(below, Right, true, true), hold(below, Right, true, true)}, moved({0, 10, 0})},
        {"a horizontal drag does not turn", {press(a, Right), hold({160, 100}, Right), hold({160, 100}, Right)}, glm::mat4(1.0f)},
        {"releasing over the canvas stops it", {press(a, Right), hold(below, Right), up(below), up(below)}, turned(0.5f)},
        {"held outside the canvas it keeps turning", {press(a, Right), hold(below, Right), hold({900, 900}, Right, false), hold({900, 900}, Right, false)}, turned(1.5f)},
        {"released outside the canvas it stops", {press(a, Right), hold(below, Right), up({900, 900}, false), up({900, 900}, false)}, turned(0.5f)},
        {"a left drag only picks", {press(a, Left), hold(below, Left), hold(below, Left)}, glm::mat4(1.0f)},
        {"a drag that began off the canvas moves nothing", {hold(below, Right), hold(below, Right)}, glm::mat4(1.0f)},
        {"a wheel step dollies 10 mm along the rig's Z", {wheel(1), wheel(0)}, moved({0, 0, 10})},
        {"the wheel outside the canvas does nothing", {wheel(3, false)}, glm::mat4(1.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KTRViewInteraction state;
        KTR3DRendering::SceneObject rig;
        for (const Frame& f : c.frames) {
            KTRViewInput input;
            input.mouse = f.mouse;
            input.hovered = f.hovered;
            for (int b = 0; b < 2; ++b) {
                input.clicked[b] = f.pressed == b;
                input.down[b] = f.down[b];
                // False in the press frame itself, so a drag starts one frame after its click.
                input.dragging[b] = f.down[b] && f.pressed != b;
            }
            input.wheel = f.wheel;
            // A press counts only over the canvas. It has to be handled before the offsets, which
            // are measured from where the click began.
            if (input.hovered && (input.clicked[0] || input.clicked[1]))
                state.clickedOnCanvas(input);
            state.updateDragOffsets(input);
            state.moveCameraRig(rig, f.shift);
        }
        // glm stores matrices by column, so the first index is the column. The tolerance absorbs
        // rounding from turns added up frame by frame.
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 4; ++row)
                EXPECT_NEAR(rig.transformation()[col][row], c.rig[col][row], 1e-4f) << col << "," << row;
    }
}

// The X server is shared by the suite; each test opens a control window of its own.
class KtrViewWindow : public ::testing::Test {
protected:
    static inline std::unique_ptr<qvtest::XvfbServer> xvfb;
    static void SetUpTestSuite() { xvfb = std::make_unique<qvtest::XvfbServer>(); }
    static void TearDownTestSuite() { xvfb.reset(); }

    static GuiItem waitForItem(controlGuiInterface& gui, const std::string& label, const std::string& window = "")
    {
        // Looks before it draws, so an item that is already there costs no frame. The limit turns
        // a missing item into an error instead of an endless loop.
        for (int i = 0; i < 20; ++i) {
            if (auto item = Access::item(gui, label, window))
                return *item;
            gui.update();
        }
        throw std::runtime_error("item not drawn: " + label);
    }
    // Hover, press and release each get a frame of their own, because the window takes in the
    // pointer's state once per update.
    static void clickAt(controlGuiInterface& gui, float x, float y)
    {
        Access::pointer(gui, x, y, false);
        gui.update();
        Access::pointer(gui, x, y, true);
        gui.update();
        Access::pointer(gui, x, y, false);
        gui.update();
    }
};

TEST_F(KtrViewWindow, PicksWhatIsUnderAClickAndShowsTheImageUpright)
{
    controlGuiInterface gui;
    gui.open(0, nullptr);
    ASSERT_TRUE(gui.update());
    auto objects = Access::objects(gui);
    objects->createNewGui<KTRViewGui>();
    waitForItem(gui, "canvas");
    // A new window settles at its size within its first frames.
    for (int i = 0; i < 3; ++i)
        gui.update();
    // Looked up again after the settling frames, as the first position may have changed; the
    // clicks and probes below are computed from it.
    const GuiItem canvas = waitForItem(gui, "canvas");
    ASSERT_EQ(objects->windows.size(), 1u);
    auto view = std::dynamic_pointer_cast<KTRViewGui>(objects->windows[0]);
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->persist);
    EXPECT_EQ(view->friendlyName, "KTR View (Beta)");
    ASSERT_TRUE(view->renderer);

    // The canvas is checked to be square, which is why this one width scales both x and y from
    // here on.
    const float w = canvas.maxX - canvas.minX;
    ASSERT_NEAR(canvas.maxY - canvas.minY, w, 0.5f);
    // A click on the base, in front of the camera mount.
    const glm::vec2 at(0.5f, 0.3f);
    clickAt(gui, canvas.minX + at.x * w, canvas.minY + at.y * w);
    const auto depths = qvtest::logMessagesContaining("Depth: ");
    const auto points = qvtest::logMessagesContaining("SceneLoc: ");
    // The click spans three frames but must pick once, so exactly one line of each kind is
    // expected.
    ASSERT_EQ(depths.size(), 1u);
    ASSERT_EQ(points.size(), 1u);
    std::smatch m;
    // The three captured numbers are the position within the canvas, x and y from 0 to 1, and the
    // depth found there.
    ASSERT_TRUE(std::regex_search(depths[0], m, std::regex("Depth: ([^,]+),([^,]+),(.+)"))) << depths[0];
    EXPECT_NEAR(std::stof(m[1]), at.x, 0.01f);
    EXPECT_NEAR(std::stof(m[2]), at.y, 0.01f);
    EXPECT_LT(std::stof(m[3]), 1.0f);
    ASSERT_TRUE(std::regex_search(points[0], m, std::regex("SceneLoc: ([^,]+),([^,]+),(.+)"))) << points[0];
    EXPECT_NEAR(std::stof(m[2]), 0.0f, 3.0f) << points[0]; // the base's top
    EXPECT_NEAR(std::stof(m[1]), 0.0f, 200.0f) << points[0];
    // The picked point is also kept in the interaction state that is reached through shared().
    EXPECT_NEAR(KTRViewInteraction::shared().mouseSceneBeginLoc.y, 0.0f, 3.0f);
    // A left click does not move the view.
    EXPECT_EQ(view->renderer->cameraRig.transformation(), glm::mat4(1.0f));

    // Upright: the shown pixel matches the image's pixel at the same place from the top (upside
    // down, this place would show the green manual slider carriage).
    Access::pointer(gui, 5, 5, false);
    // The capture has to be requested before the update that draws the frame.
    Access::captureNextFrame(gui);
    gui.update();
    const ImageData frame = Access::capturedFrame(gui);
    EXPECT_FALSE(qvtest::writeScreenshot(frame, "ktr_view_window").empty());
    const ImageData image = view->renderer->readImage();
    const glm::vec2 probe(0.6f, 0.2f);
    const uint32_t shown = qvtest::pixelAt(frame, static_cast<int>(canvas.minX + probe.x * w), static_cast<int>(canvas.minY + probe.y * w));
    const uint32_t drawn = qvtest::pixelAt(image, static_cast<int>(probe.x * 1024), static_cast<int>(probe.y * 1024));
    // The same column mirrored from top to bottom: 0.2 x 1024 is row 204, and its mirror, 0.8 x
    // 1024, is row 819.
    const uint32_t flipped = qvtest::pixelAt(image, static_cast<int>(probe.x * 1024), static_cast<int>((1 - probe.y) * 1024));
    // Compares the three low bytes one by one and ignores the fourth. A difference of up to 6 is
    // allowed because the image is scaled to the canvas when shown.
    auto close = [](uint32_t p, uint32_t q) {
        for (int s = 0; s < 24; s += 8)
            if (std::abs(static_cast<int>((p >> s) & 0xFF) - static_cast<int>((q >> s) & 0xFF)) > 6)
                return false;
        return true;
    };
    // Guards the next check: if both places had the same colour, an upside-down image would pass
    // as well.
    ASSERT_FALSE(close(drawn, flipped)) << std::hex << drawn << " " << flipped;
    EXPECT_TRUE(close(shown, drawn)) << std::hex << shown << " " << drawn;

    // Closing the view drops it.
    view->isOpen = false;
    // The window leaves the list during this update. The local `view` still holds the object
    // itself.
    gui.update();
    EXPECT_TRUE(objects->windows.empty());
    Access::requestClose(gui);
    // Once closing is requested, update returns false, the signal for a main loop to end.
    EXPECT_FALSE(gui.update());
}

// The image fits the window (square, with "Reset View" below it in view), and the wheel over it
// dollies the camera without scrolling the window.
TEST_F(KtrViewWindow, TheImageFitsTheWindowAndTheWheelMovesOnlyTheCamera)
{
    controlGuiInterface gui;
    gui.open(0, nullptr);
    ASSERT_TRUE(gui.update());
    auto objects = Access::objects(gui);
    auto view = objects->createNewGui<KTRViewGui>();
    const GuiItem canvas = waitForItem(gui, "canvas");
    for (int i = 0; i < 3; ++i)
        gui.update();
    const GuiItem reset = waitForItem(gui, "Reset View");
    // Position and size are read after the settling frames, so the edges compared below are the
    // final ones.
    const float left = view->windowPos[0], top = view->windowPos[1];
    const float right = left + view->windowSize[0], bottom = top + view->windowSize[1];
    EXPECT_NEAR(canvas.maxX - canvas.minX, canvas.maxY - canvas.minY, 0.5f);
    EXPECT_GT(canvas.maxX - canvas.minX, 100.0f);
    EXPECT_LE(canvas.maxX, right);
    // The button must start at or below the image's lower edge, so the two do not overlap.
    EXPECT_LE(canvas.maxY, reset.minY);
    EXPECT_GE(reset.minX, left);
    EXPECT_LE(reset.maxY, bottom) << "Reset View is below the window's edge";

    // The pointer rests on the canvas for one frame before the wheel turns, since the wheel acts
    // only while the canvas is hovered.
    Access::pointer(gui, canvas.centreX(), canvas.centreY(), false);
    gui.update();
    Access::wheel(gui, 2);
    gui.update();
    // A further frame without wheel input shows that the steps are not applied again: 2 steps of
    // 10 mm stay at 20.
    gui.update();
    EXPECT_EQ(view->renderer->cameraRig.transformation(), glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 20)));
    const GuiItem after = waitForItem(gui, "Reset View");
    // A scrolled window would have shifted the button and the canvas alike, so both must keep
    // their exact position.
    EXPECT_EQ(after.minY, reset.minY) << "the window scrolled";
    EXPECT_EQ(waitForItem(gui, "canvas").minY, canvas.minY);

    // Reset View puts the rig back.
    clickAt(gui, after.centreX(), after.centreY());
    // The identity again, so the 20 mm from the wheel are gone.
    EXPECT_EQ(view->renderer->cameraRig.transformation(), glm::mat4(1.0f));
    Access::captureNextFrame(gui);
    gui.update();
    EXPECT_FALSE(qvtest::writeScreenshot(Access::capturedFrame(gui), "ktr_view_fitted").empty());
}
