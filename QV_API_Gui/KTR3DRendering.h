// The 3D model of the KTR stand: fifteen parts as a kinematic tree, five marker objects, Phong
// shading (coloured and textured), vertex-coloured axis markers, and an offscreen 1024 x 1024
// image with a depth buffer for picking. GUI thread only, with the GL context current.
#pragma once

#include "QV_API/Export.h"

#include <glm/glm.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/KTRModelImport.h"
#include "QV_API_Gui/KTRSceneGraph.h"

namespace QV_API_EXPORT Kelvara {

class MotorizedKTRGui;

namespace KTR3DRendering {

// GL objects; made on the GL thread, released with their owner.
class GlMesh {
public:
    GlMesh() = default;
    ~GlMesh();
    GlMesh(GlMesh&& other) noexcept;
    GlMesh& operator=(GlMesh&& other) noexcept;
    GlMesh(const GlMesh&) = delete;
    GlMesh& operator=(const GlMesh&) = delete;
    // Flat normals are generated for triangles that have none.
    static GlMesh compile(const MeshData& data);
    void draw() const;
    // Bounds of the positions in the mesh's own coordinates.
    glm::vec3 boundsMin{0.0f};
    glm::vec3 boundsMax{0.0f};
    bool hasNormals = false;

private:
    void release();
    unsigned vao = 0, vbo = 0;
    int count = 0;
    unsigned primitive = 0;
};

class GlTexture2D {
public:
    GlTexture2D() = default;
    ~GlTexture2D();
    GlTexture2D(GlTexture2D&& other) noexcept;
    GlTexture2D& operator=(GlTexture2D&& other) noexcept;
    GlTexture2D(const GlTexture2D&) = delete;
    GlTexture2D& operator=(const GlTexture2D&) = delete;
    static GlTexture2D upload(const TextureData& sampler, const ImageData2D& image);
    unsigned id() const { return id_; }

private:
    unsigned id_ = 0;
};

class PhongShader {
public:
    explicit PhongShader(bool textured);
    ~PhongShader();
    PhongShader(const PhongShader&) = delete;
    PhongShader& operator=(const PhongShader&) = delete;
    glm::vec4 ambientColor{0.0f, 0.0f, 0.0f, 1.0f};
    glm::vec4 specularColor{1.0f};
    float shininess = 80.0f;
    const bool textured;
    // Compiles on first use (a GL context must be current).
    void draw(const GlMesh& mesh, const glm::mat4& transformation, const glm::mat4& projection, const glm::vec4& lightPosition,
              const glm::vec4& diffuseColor, const GlTexture2D* texture);

private:
    unsigned program = 0;
};

class VertexColorShader {
public:
    VertexColorShader() = default;
    ~VertexColorShader();
    VertexColorShader(const VertexColorShader&) = delete;
    VertexColorShader& operator=(const VertexColorShader&) = delete;
    void draw(const GlMesh& mesh, const glm::mat4& transformationProjection);

private:
    unsigned program = 0;
};

class ColoredDrawable : public Drawable {
public:
    ColoredDrawable(SceneObject& object, PhongShader& shader, GlMesh& mesh, const glm::vec4& color, DrawableGroup& group);
    ~ColoredDrawable() override;
    void draw(const glm::mat4& transformationMatrix, Camera& camera) override;
    PhongShader& shader;
    GlMesh& mesh;
    glm::vec4 color;
};

class TexturedDrawable : public Drawable {
public:
    TexturedDrawable(SceneObject& object, PhongShader& shader, GlMesh& mesh, GlTexture2D& texture, DrawableGroup& group);
    ~TexturedDrawable() override;
    void draw(const glm::mat4& transformationMatrix, Camera& camera) override;
    PhongShader& shader;
    GlMesh& mesh;
    GlTexture2D& texture;
};

// Three unit axes in red, green and blue; its mesh is made on first draw.
class AxisDrawable : public Drawable {
public:
    AxisDrawable(SceneObject& object, DrawableGroup* group);
    ~AxisDrawable() override;
    void draw(const glm::mat4& transformationMatrix, Camera& camera) override;
    bool show = true;
    std::optional<GlMesh> mesh;
    VertexColorShader shader;
};

// Where the panel has the chart centre and the camera mount in the model when every axis is at 0.
struct StandPlacement {
    glm::vec3 chartCenterHomeScenePos{-58.0731f, 267.2f, 608.18f};
    glm::vec3 mountPointScenePos{110.0f, 268.8f, -486.1f};
};

class RenderingManager {
public:
    static constexpr int imageSize = 1024;

    struct importFileResources {
        std::vector<std::optional<GlMesh>> meshes;
        std::vector<std::optional<GlTexture2D>> textures;
    };

    RenderingManager();
    virtual ~RenderingManager();
    RenderingManager(const RenderingManager&) = delete;
    RenderingManager& operator=(const RenderingManager&) = delete;

    MotorizedKTRGui* panel = nullptr;
    ControlInterfaceObjects* registry = nullptr;
    // The importer table LoadFBX asks for "FbxImporter".
    ImporterManager* importerManager = &ImporterManager::global();
    StandPlacement placement;
    PhongShader coloredShader{false};
    PhongShader texturedShader{true};
    std::vector<importFileResources> resources;
    SceneObject scene;
    SceneObject cameraRig;
    SceneObject cameraObject;
    CustomSceneObject chartCenterHomeMarker;
    CustomSceneObject chartCenterPoint;
    CustomSceneObject chartCenterOffsetMarker;
    CustomSceneObject chartCenterTargetMarker;
    CustomSceneObject mountPointMarker;
    std::shared_ptr<AxisDrawable> chartCenterOffsetAxes, chartCenterTargetAxes, mountPointAxes, chartCenterHomeAxes;
    CustomSceneObject partA, partAB, partC, partO, partP, partQ, partD, partDB, partDC, partG, partH, partI, partJ, partK, partN;
    Camera* camera = nullptr;
    DrawableGroup drawables;

    // Builds everything once: offscreen targets, camera, part tree, markers, then the fifteen
    // models. A model that fails throws; the tree and markers are complete by then.
    void init(ControlInterfaceObjects* registry, MotorizedKTRGui* panel);
    // The GL-free steps of init: camera, part tree and markers.
    void buildScene();
    void LoadFBX(std::string path, SceneObject& part);
    void RenderToFrameBuffer();
    // Draws the offscreen image again only when what it shows changed since the last draw (part
    // placement or visibility, markers, colours, the camera or the image's size); true when drawn.
    bool renderIfChanged();
    // Window depth (0..1) under a position of the image (unit square, origin top left).
    float depthAt(glm::vec2 position);
    glm::vec3 unproject(glm::vec2 position, float depth) const;
    // The offscreen framebuffer and its colour texture (0 before init).
    unsigned framebuffer() const { return framebuffer_; }
    unsigned colorTexture() const { return colorTexture_; }
    // The offscreen image, rows from the top.
    ImageData readImage();

    struct PartEntry {
        const char* letters;
        CustomSceneObject RenderingManager::*part;
        CustomSceneObject RenderingManager::*parent; // null: the scene root
    };
    // Parts in declaration order with their parents.
    static const std::vector<PartEntry>& partTable();
    // Letters of the part whose model a scene object belongs to ("" when none).
    std::string partOf(const SceneObject& object) const;

private:
    void releaseTargets();
    // Everything the image depends on, as numbers; compared with the one last drawn.
    std::vector<float> sceneSignature() const;
    std::vector<float> drawnSignature;
    unsigned colorTexture_ = 0, depthBuffer_ = 0, framebuffer_ = 0;
    bool sceneBuilt = false;
};

// The model entry of a part, "KTR/KTR_KIN_TREE_<letters>.fbx".
std::string partModelPath(const std::string& letters);

} // namespace KTR3DRendering
} // namespace Kelvara
