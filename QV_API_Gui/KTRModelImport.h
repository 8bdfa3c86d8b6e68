// Scene files as the 3D view reads them: the importer interface, the name -> importer table
// (the system asks for importers by plugin name), and the assimp importer behind "FbxImporter".
#pragma once

#include "QV_API/Export.h"

#include <glm/glm.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QV_API_EXPORT Kelvara {
namespace KTR3DRendering {

enum class SamplerFilter { Nearest, Linear };
enum class SamplerMipmap { Base, Nearest, Linear };
enum class SamplerWrapping { Repeat, ClampToEdge, MirroredRepeat };

struct TextureData {
    bool twoDimensional = true;
    long image = 0;
    SamplerFilter magnificationFilter = SamplerFilter::Linear;
    SamplerFilter minificationFilter = SamplerFilter::Linear;
    SamplerMipmap mipmapFilter = SamplerMipmap::Linear;
    SamplerWrapping wrappingX = SamplerWrapping::Repeat;
    SamplerWrapping wrappingY = SamplerWrapping::Repeat;
};

enum class PixelFormat { RGBA8Unorm, RGB8Unorm };

struct ImageData2D {
    glm::ivec2 size{0, 0};
    PixelFormat format = PixelFormat::RGBA8Unorm;
    // Still in a block-compressed GPU format that the view does not upload.
    bool compressed = false;
    // Rows from the bottom, tightly packed.
    std::vector<uint8_t> pixels;
};

struct PhongMaterialData {
    glm::vec4 diffuseColor{1.0f};
    std::optional<long> diffuseTexture;
};

enum class MeshPrimitive { Triangles, Lines };

struct MeshData {
    MeshPrimitive primitive = MeshPrimitive::Triangles;
    std::vector<glm::vec3> positions;
    std::vector<glm::vec3> normals;  // empty: none
    std::vector<glm::vec2> texCoords; // empty: none
    std::vector<glm::vec4> colors;    // empty: none
    std::vector<uint32_t> indices;    // empty: not indexed
};

// One scene: objects 0..mappingBound-1 with their parent (-1: a root), transformation and
// (mesh, material) pairs (material -1: none).
struct SceneData {
    bool threeDimensional = true;
    bool hasParentField = true;
    bool hasMeshField = true;
    long mappingBound = 0;
    std::vector<std::pair<long, long>> parents;
    std::vector<std::pair<long, glm::mat4>> transformations;
    std::vector<std::pair<long, std::pair<long, long>>> meshesMaterials;
};

class SceneImporter {
public:
    virtual ~SceneImporter();
    virtual bool openData(const uint8_t* data, std::size_t size) = 0;
    virtual long textureCount() = 0;
    virtual std::optional<TextureData> texture(long id) = 0;
    virtual std::string textureName(long id) = 0;
    virtual std::optional<ImageData2D> image2D(long id, long level) = 0;
    virtual std::string image2DName(long id) = 0;
    virtual long materialCount() = 0;
    virtual std::optional<PhongMaterialData> material(long id) = 0;
    virtual std::string materialName(long id) = 0;
    virtual long meshCount() = 0;
    virtual std::optional<MeshData> mesh(long id, long level) = 0;
    virtual std::string meshName(long id) = 0;
    // -1: the file has no default scene.
    virtual long defaultScene() = 0;
    virtual std::optional<SceneData> scene(long id) = 0;
    virtual std::string sceneName(long id) = 0;
};

// Importers by plugin name. The process-wide table answers "FbxImporter" with assimp; tests give
// a rendering manager a table of their own.
class ImporterManager {
public:
    using Factory = std::function<std::unique_ptr<SceneImporter>()>;
    void registerImporter(const std::string& name, Factory factory);
    // Null when no importer answers to the name.
    std::unique_ptr<SceneImporter> loadAndInstantiate(const std::string& name) const;
    static ImporterManager& global();

private:
    std::map<std::string, Factory> factories;
};

// The assimp importer: FBX (ASCII; assimp reads binary too) and whatever else assimp detects.
std::unique_ptr<SceneImporter> makeAssimpImporter();

// An embedded image kept as file bytes (PNG or JPEG), decoded to RGBA8 rows from the bottom;
// nothing when the bytes are no image stb can read.
std::optional<ImageData2D> decodeImageFile(const uint8_t* data, std::size_t size);

} // namespace KTR3DRendering
} // namespace Kelvara
