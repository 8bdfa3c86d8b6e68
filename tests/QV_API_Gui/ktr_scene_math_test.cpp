// The 3D view's math without GL: image pixels of picked positions, unprojection, the kinematic
// tree and the markers' placement, and the scene graph's ownership.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "QV_API_Gui/KTR3DRendering.h"

using namespace Kelvara::KTR3DRendering;

namespace {

void expectNear(glm::vec3 actual, glm::vec3 expected, float tolerance, const std::string& what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " component " << i;
}

} // namespace

TEST(KtrSceneMath, ImagePixelFlipsRowsAndStaysInside)
{
    struct Case {
        glm::vec2 position;
        glm::ivec2 pixel;
    };
    const Case cases[] = {
        {{0.0f, 0.0f}, {0, 1023}},        // top left as shown
        {{0.5f, 0.5f}, {512, 511}},       // centre
        {{0.9999f, 0.9999f}, {1023, 0}},  // bottom right
        {{1.0f, 1.0f}, {1023, 0}},        // the canvas's far edge stays in the image
        {{-0.25f, 1.5f}, {0, 0}},         // outside the canvas
        {{NAN, INFINITY}, {0, 1023}},
    };
    for (const Case& c : cases) {
        const glm::ivec2 p = imagePixel(c.position, {1024, 1024});
        EXPECT_EQ(p, c.pixel) << c.position.x << "," << c.position.y;
    }
}

TEST(KtrSceneMath, UnprojectReachesTheClipPlanesAlongTheRay)
{
    RenderingManager manager;
    manager.buildScene();
    const glm::vec3 eye(0, 1500, 1500);
    expectNear(glm::vec3(manager.cameraObject.absoluteTransformation()[3]), eye, 1e-3f, "camera position");
    struct Case {
        glm::vec2 position;
        float depth;
        float distanceAlongView;
    };
    const Case cases[] = {
        {{0.5f, 0.5f}, 1.0f, 10000.0f}, {{0.0f, 0.0f}, 1.0f, 10000.0f}, {{0.999f, 0.2f}, 1.0f, 10000.0f},
        {{0.5f, 0.5f}, 0.0f, 100.0f},   {{0.3f, 0.8f}, 0.0f, 100.0f},
    };
    const glm::vec3 view = glm::normalize(glm::vec3(0, -1, -1));
    for (const Case& c : cases) {
        const glm::vec3 p = manager.unproject(c.position, c.depth);
        EXPECT_NEAR(glm::dot(p - eye, view), c.distanceAlongView, c.distanceAlongView * 1e-3f) << c.position.x << "," << c.position.y;
    }
    // The image centre at the camera's focus depth lies on the line of sight through the origin.
    const glm::mat4 projection = manager.camera->projectionMatrix;
    const glm::vec4 clip = projection * manager.camera->cameraMatrix() * glm::vec4(0, 0, 0, 1);
    const float depth = (clip.z / clip.w + 1.0f) / 2.0f;
    expectNear(manager.unproject({0.5f, 0.5f}, depth), glm::vec3(0.0f), 5.0f, "origin");
}

TEST(KtrSceneMath, MarkersFollowTheChartAndStayAtHome)
{
    RenderingManager manager;
    manager.buildScene();
    const glm::vec3 home(-58.0731f, 267.2f, 608.18f);
    auto at = [](const SceneObject& o) { return glm::vec3(o.absoluteTransformation()[3]); };
    expectNear(at(manager.chartCenterOffsetMarker), home, 1e-3f, "offset marker");
    expectNear(at(manager.chartCenterHomeMarker), home, 1e-3f, "home marker");
    expectNear(at(manager.mountPointMarker), glm::vec3(110, 268.8f, -486.1f), 1e-3f, "mount point");
    // Drawn 100 times larger but placed at the point itself.
    EXPECT_NEAR(manager.chartCenterHomeMarker.absoluteTransformation()[0][0], 100.0f, 1e-4f);

    manager.partAB.setTranslation({0, 0, -10});
    expectNear(at(manager.chartCenterOffsetMarker), home - glm::vec3(0, 0, 10), 1e-3f, "offset marker after Z");
    expectNear(at(manager.chartCenterHomeMarker), home, 1e-3f, "home marker after Z");

    // Every axis moves the chart: X through D, Y through K.
    manager.partD.setTranslation({25, 0, 0});
    manager.partK.setTranslation({0, 7, 0});
    expectNear(at(manager.chartCenterOffsetMarker), home + glm::vec3(25, 7, -10), 1e-3f, "offset marker after X, Y");
}

TEST(KtrSceneMath, PartTreeMatchesTheStand)
{
    RenderingManager manager;
    manager.buildScene();
    const std::map<std::string, std::string> parents = {
        {"A", ""}, {"AB", "A"}, {"C", "AB"}, {"D", "C"}, {"DB", "D"}, {"DC", "DB"}, {"J", "DB"}, {"K", "J"},
        {"N", "K"}, {"G", "AB"}, {"H", "G"}, {"I", "H"}, {"O", "AB"}, {"P", "O"}, {"Q", "P"}};
    for (const auto& e : RenderingManager::partTable()) {
        const SceneObject* parent = (manager.*e.part).parent();
        ASSERT_NE(parent, nullptr) << e.letters;
        const std::string name = parent == &manager.scene ? "" : manager.partOf(*parent);
        EXPECT_EQ(name, parents.at(e.letters)) << e.letters;
    }
    // A hidden part hides the model nodes below it, down to the next part.
    SceneObject& node = manager.partAB.addChild().addChild();
    EXPECT_TRUE(partVisible(node));
    manager.partAB.visible = false;
    EXPECT_FALSE(partVisible(node));
    EXPECT_TRUE(partVisible(manager.partC));
    EXPECT_EQ(manager.partOf(node), "AB");
}

TEST(KtrSceneMath, ObjectsGoInAnyOrderAndOwnedNodesCannotDangle)
{
    auto parent = std::make_unique<SceneObject>();
    auto child = std::make_unique<SceneObject>(parent.get());
    SceneObject& owned = parent->addChild();
    SceneObject& grandchild = owned.addChild();
    EXPECT_THROW(grandchild.setParent(nullptr), std::logic_error);
    EXPECT_THROW(parent->setParent(&grandchild), std::logic_error);
    // Ownership moves with the node.
    grandchild.setParent(child.get());
    parent.reset(); // owned goes; the child held by value is let go
    EXPECT_EQ(child->parent(), nullptr);
    ASSERT_EQ(child->children().size(), 1u);
    EXPECT_EQ(child->children()[0], &grandchild);
    child.reset();
}

TEST(KtrSceneMath, KeepingTheTransformationWhenReparented)
{
    SceneObject root;
    SceneObject a(&root), b(&root);
    a.translate({10, 0, 0}).rotate(glm::radians(90.0f), {0, 1, 0});
    b.translate({0, 5, 0});
    const glm::mat4 before = a.absoluteTransformation();
    a.setParentKeepTransformation(&b);
    const glm::mat4 after = a.absoluteTransformation();
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            EXPECT_NEAR(after[c][r], before[c][r], 1e-4f);
}
