// The 3D view with GL under a private Xvfb with Mesa: model import through a test importer in the
// name table, the stand's own models through assimp, the offscreen image, depth picking, and a
// screenshot of the stand for a person to look at (<build>/screenshots/ktr_stand.png).
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <functional>
#include <regex>

#include "QV_API_Gui/KTR3DRendering.h"
#include "QV_API_Gui/OffscreenGlContext.h"
#include "support/Screenshot.h"
#include "support/XvfbServer.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"

using namespace Kelvara;
using namespace Kelvara::KTR3DRendering;

namespace {

// A scene file described in memory; the importer hands it out like a parsed file.
struct FakeFile {
    // By default the file opens, yet default scene 0 has no data behind it. The case "a default
    // scene that does not load" rests on exactly this.
    bool opens = true;
    // In these lists an empty optional is an entry that the importer counts but fails to deliver,
    // as opposed to an index past the end.
    std::vector<std::optional<TextureData>> textures;
    std::vector<std::optional<ImageData2D>> images;
    std::vector<std::optional<PhongMaterialData>> materials;
    std::vector<std::optional<MeshData>> meshes;
    long defaultScene = 0;
    std::optional<SceneData> scene;
};

// An index outside the list gives the same empty answer as an entry that fails to load, so id 3 or
// -4 in a list of one yields nullopt instead of reading past it. The size is cast to long so that
// the comparison stays signed.
template <typename T> std::optional<T> entry(const std::vector<std::optional<T>>& v, long i)
{
    return i >= 0 && i < static_cast<long>(v.size()) ? v[i] : std::nullopt;
}

// Answers the loader's questions from its own copy of a FakeFile. The names are the kind plus the
// id, which is how the expected warnings come to end in "image0" or "mesh1".
class FakeImporter : public SceneImporter {
public:
    explicit FakeImporter(FakeFile file) : file(std::move(file)) {}
    // The bytes passed in are ignored, but the loader still has to find them: the path must name
    // an entry of the package even in these tests.
    bool openData(const uint8_t*, std::size_t) override { return file.opens; }
    long textureCount() override { return static_cast<long>(file.textures.size()); }
    std::optional<TextureData> texture(long id) override { return entry(file.textures, id); }
    std::string textureName(long id) override { return "texture" + std::to_string(id); }
    std::optional<ImageData2D> image2D(long id, long) override { return entry(file.images, id); }
    std::string image2DName(long id) override { return "image" + std::to_string(id); }
    long materialCount() override { return static_cast<long>(file.materials.size()); }
    std::optional<PhongMaterialData> material(long id) override { return entry(file.materials, id); }
    std::string materialName(long id) override { return "material" + std::to_string(id); }
    long meshCount() override { return static_cast<long>(file.meshes.size()); }
    std::optional<MeshData> mesh(long id, long) override { return entry(file.meshes, id); }
    std::string meshName(long id) override { return "mesh" + std::to_string(id); }
    // A value of -1 says that the file has no default scene, which sends the loader down the path
    // that shows the first mesh alone.
    long defaultScene() override { return file.defaultScene; }
    std::optional<SceneData> scene(long) override { return file.scene; }
    std::string sceneName(long) override { return "scene"; }

private:
    FakeFile file;
};

// Only positions and texture coordinates are filled in; `z` tells two triangles of one file apart.
MeshData triangle(float z = 0)
{
    MeshData m;
    m.positions = {{0, 0, z}, {100, 0, z}, {0, 100, z}};
    m.texCoords = {{0, 0}, {1, 0}, {0, 1}};
    return m;
}

ImageData2D image(bool compressed)
{
    ImageData2D i;
    i.size = {2, 2};
    i.compressed = compressed;
    // 2 x 2 pixels of four bytes each make 16 bytes. The compressed variant carries the same
    // bytes, so the flag alone decides the outcome.
    i.pixels.assign(16, 200);
    return i;
}

// Objects 0..n-1, all roots unless `parents` says otherwise, each showing mesh i with material m.
SceneData scene(std::vector<std::pair<long, long>> parents, std::vector<std::pair<long, std::pair<long, long>>> meshes)
{
    SceneData s;
    // Object ids and parent ids must lie below this bound. With three parent entries it is 3, so
    // an object 99 or a parent 42 is out of range.
    s.mappingBound = static_cast<long>(parents.size());
    s.parents = std::move(parents);
    // Each entry is (object, (mesh, material)), with -1 as the material for none. An object may
    // appear more than once.
    s.meshesMaterials = std::move(meshes);
    return s;
}

enum class Kind { Colored, Textured };

// One X server serves the whole suite, while each test gets a GL context of its own. The managers
// are locals of the test bodies, so they are destroyed before TearDown drops the context.
class KtrView : public ::testing::Test {
protected:
    static inline std::unique_ptr<qvtest::XvfbServer> xvfb;
    static void SetUpTestSuite() { xvfb = std::make_unique<qvtest::XvfbServer>(); }
    static void TearDownTestSuite() { xvfb.reset(); }
    void SetUp() override { context = std::make_unique<OffscreenGlContext>(); }
    void TearDown() override { context.reset(); }

    // Loads `file` through "FbxImporter" of a table of this test onto part A.
    void load(RenderingManager& manager, FakeFile file)
    {
        // The lambda keeps its own copy of the file, so the argument may go out of scope. A test
        // that loads in a loop registers this name again each time and relies on the newest
        // registration being used.
        table.registerImporter("FbxImporter", [file] { return std::make_unique<FakeImporter>(file); });
        // The manager holds a plain pointer. The table is a member of the fixture and so outlives
        // the managers of the test bodies.
        manager.importerManager = &table;
        manager.buildScene();
        manager.LoadFBX("KTR/KTR_KIN_TREE_A.fbx", manager.partA);
    }

    // Keeps the order of the manager's list, so callers can compare by index. Drawables of other
    // classes are passed over, and a textured one reports a zero colour as a placeholder because
    // it has none to compare.
    static std::vector<std::pair<Kind, glm::vec4>> modelDrawables(RenderingManager& manager)
    {
        std::vector<std::pair<Kind, glm::vec4>> found;
        for (std::size_t i = 0; i < manager.drawables.size(); ++i) {
            Drawable& d = manager.drawables[i];
            if (auto* c = dynamic_cast<ColoredDrawable*>(&d))
                found.push_back({Kind::Colored, c->color});
            else if (dynamic_cast<TexturedDrawable*>(&d))
                found.push_back({Kind::Textured, glm::vec4(0)});
        }
        return found;
    }

    // Model nodes hung directly under the part (the other children are parts).
    static std::size_t modelRoots(const SceneObject& part)
    {
        std::size_t n = 0;
        for (const SceneObject* child : part.children())
            n += dynamic_cast<const CustomSceneObject*>(child) ? 0 : 1;
        // Nodes deeper in the model are not counted: three objects of which two hang from the
        // first give 1.
        return n;
    }

    std::unique_ptr<OffscreenGlContext> context;
    ImporterManager table;
};

} // namespace

// Each row describes a file, loads it into a fresh manager and checks what ended up in the scene.
// Faulty entries cost only themselves: the load goes on with a warning.
TEST_F(KtrView, ImportBuildsWhatTheFileHolds)
{
    const glm::vec4 red(1, 0, 0, 1), white(1.0f);
    TextureData texture;
    texture.image = 0;
    struct Case {
        const char* what;
        std::function<FakeFile()> file;
        // Expected in the order in which the manager lists them, since the comparison goes by
        // index.
        std::vector<std::pair<Kind, glm::vec4>> drawables;
        std::vector<std::string> warnings;
        // Model nodes expected directly under part A. It is 0 when there is no scene, as the mesh
        // then hangs on the part itself without a node between.
        std::size_t partChildren;
    };
    const std::vector<Case> cases = {
        {"no scene: the first mesh in white on the part",
         [] { FakeFile f; f.meshes = {triangle(), triangle(5)}; f.defaultScene = -1; return f; },
         {{Kind::Colored, white}}, {}, 0},
        {"uncompressed image: textured",
         [&] { FakeFile f; f.textures = {texture}; f.images = {image(false)}; f.materials = {PhongMaterialData{red, 0}};
               // Root object 0 shows mesh 0 with material 0, whose texture 0 leads to image 0.
               // With this whole chain intact the drawable is textured and the red goes unused.
               f.meshes = {triangle()}; f.scene = scene({{0, -1}}, {{0, {0, 0}}}); return f; },
         {{Kind::Textured, glm::vec4(0)}}, {}, 1},
        {"compressed image: the material's colour after one warning",
         [&] { FakeFile f; f.textures = {texture}; f.images = {image(true)}; f.materials = {PhongMaterialData{red, 0}};
               // The chain is the same as in the row above and breaks only at the image, so the
               // material's red shows instead.
               f.meshes = {triangle()}; f.scene = scene({{0, -1}}, {{0, {0, 0}}}); return f; },
         {{Kind::Colored, red}}, {"Cannot load image 0 image0"}, 1},
        {"second of three meshes fails: the third is still drawn",
         [] { FakeFile f; f.meshes = {triangle(), std::nullopt, triangle(9)};
              // Objects 1 and 2 are children of object 0, so the part gets one node although three
              // objects exist. Material -1 gives white.
              f.scene = scene({{0, -1}, {1, 0}, {2, 0}}, {{0, {0, -1}}, {1, {1, -1}}, {2, {2, -1}}}); return f; },
         {{Kind::Colored, white}, {Kind::Colored, white}}, {"Cannot load mesh 1 mesh1"}, 1},
        {"indices out of range are skipped, not followed",
         [] { FakeFile f; f.materials = {PhongMaterialData{glm::vec4(0, 1, 0, 1), 7}}; f.meshes = {triangle()};
              // Object 0 is drawn twice: material 5 does not exist, which gives white, and
              // material 0 names the missing texture 7, which leaves its green. Mesh 3 and object
              // -4 draw nothing. Object 1 has the bad parent 42 and goes directly under the part,
              // next to object 0, hence 2 children.
              f.scene = scene({{0, -1}, {1, 42}, {99, 0}}, {{0, {0, 5}}, {1, {3, 0}}, {0, {0, 0}}, {-4, {0, 0}}}); return f; },
         {{Kind::Colored, white}, {Kind::Colored, glm::vec4(0, 1, 0, 1)}},
         {"Cannot load object 99", "Cannot load parent 42"}, 2},
        {"a texture that is not 2D and a missing material",
         [&] { TextureData cube = texture; cube.twoDimensional = false; FakeFile f; f.textures = {cube};
               // The texture is refused for not being 2D and the material is absent, so both
               // warnings appear and the mesh falls back to white.
               f.materials = {std::nullopt}; f.meshes = {triangle()}; f.scene = scene({{0, -1}}, {{0, {0, 0}}}); return f; },
         {{Kind::Colored, white}}, {"Cannot load texture 0 texture0", "Cannot load material 0 material0"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenderingManager manager;
        // Only the load is captured, so the text searched below holds its warnings and no output
        // from the drawing that follows.
        testing::internal::CaptureStderr();
        load(manager, c.file());
        const std::string err = testing::internal::GetCapturedStderr();
        const auto found = modelDrawables(manager);
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(found.size(), c.drawables.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].first, c.drawables[i].first) << i;
            EXPECT_EQ(found[i].second, c.drawables[i].second) << i;
        }
        // Each warning is looked up as a part of the output. Further warnings that a row does not
        // list would not fail it.
        for (const std::string& w : c.warnings)
            EXPECT_NE(err.find(w), std::string::npos) << err;
        EXPECT_EQ(modelRoots(manager.partA), c.partChildren);
        // One loaded file makes one entry, whatever was skipped within it.
        EXPECT_EQ(manager.resources.size(), 1u);
        manager.RenderToFrameBuffer(); // every drawable can be drawn
    }
}

// Covers the failures that end a load. Unlike a bad mesh or texture, these throw, and the part
// must then look as if the load had not been tried.
TEST_F(KtrView, ImportErrorsAreThrownAndLeaveThePartEmpty)
{
    struct Case {
        const char* what;
        bool registerImporter;
        std::function<FakeFile()> file;
        std::string path;
        // Compared as a part of the exception's text, so a row may name just the beginning or the
        // path.
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no importer", false, [] { return FakeFile{}; }, "KTR/KTR_KIN_TREE_A.fbx", "Unable to load Fbx Importer."},
        {"data it cannot open", true, [] { FakeFile f; f.opens = false; return f; }, "KTR/KTR_KIN_TREE_A.fbx",
         "unable to open file datasize: "},
        {"a scene that is not 3D", true,
         [] { FakeFile f; f.meshes = {triangle()}; f.scene = scene({{0, -1}}, {{0, {0, -1}}}); f.scene->threeDimensional = false; return f; },
         "KTR/KTR_KIN_TREE_A.fbx", "Cannot load scene 0 scene"},
        {"a scene without the parent field", true,
         [] { FakeFile f; f.meshes = {triangle()}; f.scene = scene({{0, -1}}, {}); f.scene->hasParentField = false; return f; },
         "KTR/KTR_KIN_TREE_A.fbx", "Cannot load scene 0 scene"},
        {"a default scene that does not load", true, [] { FakeFile f; f.meshes = {triangle()}; return f; },
         "KTR/KTR_KIN_TREE_A.fbx", "Cannot load scene 0 scene"},
        {"an entry the package does not have", true, [] { return FakeFile{}; }, "KTR/none.fbx", "KTR/none.fbx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenderingManager manager;
        // A table for each case instead of the fixture's, because the "no importer" row needs one
        // in which nothing was registered.
        ImporterManager local;
        auto file = c.file();
        if (c.registerImporter)
            local.registerImporter("FbxImporter", [file] { return std::make_unique<FakeImporter>(file); });
        manager.importerManager = &local;
        manager.buildScene();
        try {
            manager.LoadFBX(c.path, manager.partA);
            // Reached only if LoadFBX returns normally. It records the failure without leaving the
            // loop, so the other rows still run.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Meshes may already have been read when the scene is refused, so these three checks make
        // sure that nodes, resources and drawables are all absent afterwards.
        EXPECT_EQ(modelRoots(manager.partA), 0u);
        EXPECT_TRUE(manager.resources.empty());
        EXPECT_EQ(modelDrawables(manager).size(), 0u);
    }
}

TEST_F(KtrView, EmbeddedImageFilesAreDecoded)
{
    // A 2 x 1 PNG: red, then blue.
    const uint8_t pixels[] = {255, 0, 0, 255, 0, 0, 255, 255};
    std::vector<uint8_t> png;
    // The writer hands over its output through a plain function pointer, so the lambda captures
    // nothing and reaches the buffer through `ctx`. Appending works however many pieces arrive.
    // The final 8 is the row stride, 2 pixels of 4 bytes.
    stbi_write_png_to_func([](void* ctx, void* data, int size) {
        auto* out = static_cast<std::vector<uint8_t>*>(ctx);
        out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }, &png, 2, 1, 4, pixels, 8);
    const auto decoded = decodeImageFile(png.data(), png.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size, glm::ivec2(2, 1));
    // PNG is lossless, so the bytes must match exactly. With a single row this checks channel and
    // column order but says nothing about the order of rows.
    EXPECT_EQ(std::vector<uint8_t>(decoded->pixels.begin(), decoded->pixels.end()), std::vector<uint8_t>(pixels, pixels + 8));
    // Begins like a PNG but breaks off within the signature; decoding must report this with an
    // empty result.
    const uint8_t garbage[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(decodeImageFile(garbage, sizeof garbage));
    EXPECT_FALSE(decodeImageFile(nullptr, 0));
}

// Loads the real models and checks known points of the stand through the depth buffer, first
// complete, then with the base alone, and finally where nothing is drawn.
TEST_F(KtrView, TheStandRendersAndTheCentrePicksTheZCarriage)
{
    // Declared before the manager, which is given a raw pointer to it, so that it is destroyed
    // after the manager.
    auto registry = std::make_unique<ControlInterfaceObjects>();
    RenderingManager manager;
    manager.init(registry.get(), nullptr);
    // Every part carries its model, lit with normals of its own.
    for (const auto& e : RenderingManager::partTable())
        EXPECT_GT(modelRoots(manager.*e.part), 0u) << e.letters;
    ASSERT_EQ(manager.resources.size(), 15u);
    for (const auto& r : manager.resources)
        for (const auto& m : r.meshes) {
            // An empty entry has to stop the test here, since the next line reads through it.
            ASSERT_TRUE(m);
            EXPECT_TRUE(m->hasNormals);
        }

    // Has to come before readImage and depthAt, which read what was drawn last.
    manager.RenderToFrameBuffer();
    const ImageData image = manager.readImage();
    EXPECT_FALSE(qvtest::writeScreenshot(image, "ktr_stand").empty());

    // The camera looks at the origin, where the Z carriage's top lies (y = 30).
    const float depth = manager.depthAt({0.5f, 0.5f});
    // A depth of 1 is the cleared background; anything less means that a surface was hit, and only
    // then is the unprojected point meaningful.
    ASSERT_LT(depth, 1.0f);
    const glm::vec3 point = manager.unproject({0.5f, 0.5f}, depth);
    EXPECT_NEAR(point.y, 30.0f, 3.0f);
    EXPECT_NEAR(point.x, 0.0f, 5.0f);
    EXPECT_NEAR(point.z, 30.0f, 8.0f);
    // Position 0.5 in an image of 1024 is column 512. Row 511 fits rows counted from the bottom,
    // 1023 - 512.
    EXPECT_FALSE(qvtest::logMessagesContaining("512,511").empty());

    // Hiding AB and everything below it leaves the base under the centre, and the markers.
    for (const auto& e : RenderingManager::partTable())
        if (std::string(e.letters) != "A")
            (manager.*e.part).visible = false;
    // The flags alone leave the old depths in place; the scene must be drawn again before it is
    // probed.
    manager.RenderToFrameBuffer();
    const float baseDepth = manager.depthAt({0.5f, 0.5f});
    // Depth grows with the distance from the camera, so the base seen past the removed parts must
    // give a larger value.
    EXPECT_GT(baseDepth, depth);
    EXPECT_NEAR(manager.unproject({0.5f, 0.5f}, baseDepth).y, 0.0f, 3.0f);
    const ImageData hidden = manager.readImage();
    EXPECT_FALSE(qvtest::writeScreenshot(hidden, "ktr_stand_base_only").empty());
    // The chart-centre home marker still draws its red X axis where the chart was.
    bool red = false;
    // Steps through the pixels four bytes at a time. The limits accept a slightly blended red but
    // not white, whose green and blue are high too.
    for (std::size_t i = 0; i + 3 < hidden.rgba.size(); i += 4)
        red = red || (hidden.rgba[i] > 200 && hidden.rgba[i + 1] < 40 && hidden.rgba[i + 2] < 40);
    EXPECT_TRUE(red);

    // Where nothing is drawn the depth is 1 and the point lies on the far plane.
    const glm::vec2 corner(0.0f, 0.0f);
    ASSERT_EQ(manager.depthAt(corner), 1.0f);
    const glm::vec3 far = manager.unproject(corner, 1.0f);
    // The camera stands at (0, 1500, 1500) and looks along (0, -1, -1). Projecting the point onto
    // that direction gives the distance to the far plane, 10000; the straight line to a corner of
    // the view would be longer.
    EXPECT_NEAR(glm::dot(far - glm::vec3(0, 1500, 1500), glm::normalize(glm::vec3(0, -1, -1))), 10000.0f, 10.0f);
}

// The image is drawn again only when what it shows changed: each change of the scene or the
// camera draws once; the next call with nothing changed draws nothing.
TEST_F(KtrView, TheImageIsDrawnAgainOnlyWhenTheSceneOrTheCameraChanged)
{
    auto registry = std::make_unique<ControlInterfaceObjects>();
    RenderingManager manager;
    manager.init(registry.get(), nullptr);
    // Nothing has been drawn since init, so the first call has to draw.
    ASSERT_TRUE(manager.renderIfChanged());
    EXPECT_FALSE(manager.renderIfChanged());
    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"a part hidden", [&] { manager.partC.visible = false; }},
        {"a part moved", [&] { manager.partAB.translate({0, 0, -10}); }},
        {"a marker hidden", [&] { manager.mountPointAxes->show = false; }},
        {"a marker moved", [&] { manager.chartCenterTargetMarker.setTranslation({10, 20, 30}); }},
        {"the camera rig turned", [&] { manager.cameraRig.rotateLocal(0.1f, {0, 1, 0}); }},
        {"the camera rig reset", [&] { manager.cameraRig.resetTransformation(); }},
        {"the projection", [&] { manager.camera->projectionMatrix[0][0] *= 1.1f; }},
    };
    // The rows run in order on one manager and their effects stay. The reset counts as a change
    // only because the row before it turned the rig.
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_TRUE(manager.renderIfChanged());
        EXPECT_FALSE(manager.renderIfChanged());
    }
    // Setting what is already there changes nothing.
    manager.partC.visible = false;
    // The rig has been in this state since the reset row; the projection row after it touched only
    // the camera.
    manager.cameraRig.resetTransformation();
    EXPECT_FALSE(manager.renderIfChanged());
    // What it drew is what RenderToFrameBuffer draws.
    const ImageData drawn = manager.readImage();
    // Draws whether or not something changed, which makes it the reference for the image read just
    // before.
    manager.RenderToFrameBuffer();
    EXPECT_EQ(manager.readImage().rgba, drawn.rgba);
}
