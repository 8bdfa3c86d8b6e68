/*
 * Turns an FBX file held in memory into the plain mesh, material, texture and scene structs that
 * the 3D view takes. An importer comes by name from the table, and openData must succeed before
 * its accessors have anything to give; until then counts are 0 and lookups come back empty.
 * openData lets assimp parse the bytes, then flattens the node tree and lists the diffuse
 * textures. Meshes, materials and pixels are converted only when asked for, out of the scene
 * assimp keeps. Ids are positions in assimp's arrays or in the lists built here.
 */
#include "QV_API_Gui/KTRModelImport.h"

#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <stb_image.h>

#include <cstring>

namespace Kelvara::KTR3DRendering {

SceneImporter::~SceneImporter() = default;

// Registering a name a second time replaces its factory.
void ImporterManager::registerImporter(const std::string& name, Factory factory) { factories[name] = std::move(factory); }

std::unique_ptr<SceneImporter> ImporterManager::loadAndInstantiate(const std::string& name) const
{
    auto it = factories.find(name);
    // An entry can hold an empty std::function, and calling that would throw, so it is treated
    // like an unknown name.
    if (it == factories.end() || !it->second)
        return nullptr;
    return it->second();
}

ImporterManager& ImporterManager::global()
{
    // Built on the first call with the assimp factory already in it, then shared by the whole
    // process. The language makes this initialisation thread-safe; later registerImporter calls
    // take no lock.
    static ImporterManager manager = [] {
        ImporterManager m;
        m.registerImporter("FbxImporter", makeAssimpImporter);
        return m;
    }();
    return manager;
}

std::optional<ImageData2D> decodeImageFile(const uint8_t* data, std::size_t size)
{
    // stb takes the length as an int, so a larger buffer is refused before the cast below could
    // change its value.
    if (!data || size == 0 || size > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    int w = 0, h = 0, channels = 0;
    // The final 4 makes stb expand to RGBA whatever the file holds; channels receives the file's
    // own count and must not be used to size the buffer.
    stbi_uc* pixels = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4);
    if (!pixels)
        return std::nullopt;
    ImageData2D image;
    image.size = {w, h};
    image.format = PixelFormat::RGBA8Unorm;
    image.pixels.resize(static_cast<std::size_t>(w) * h * 4);
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    // stb delivers the top row first while ImageData2D starts at the bottom, so the rows are
    // mirrored: with h = 3, row 0 goes to 2, row 1 stays and row 2 goes to 0.
    for (int y = 0; y < h; ++y)
        std::memcpy(image.pixels.data() + row * (h - 1 - y), pixels + row * y, row);
    stbi_image_free(pixels);
    return image;
}

namespace {

glm::mat4 toGlm(const aiMatrix4x4& m)
{
    // assimp's matrices are row-major, glm's column-major.
    glm::mat4 r;
    // Indices swap because glm takes the column first: the x translation in m[0][3] lands in
    // r[3][0].
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col)
            r[col][row] = m[row][col];
    return r;
}

SamplerWrapping wrapping(aiTextureMapMode mode)
{
    switch (mode) {
    case aiTextureMapMode_Clamp:
        return SamplerWrapping::ClampToEdge;
    case aiTextureMapMode_Mirror:
        return SamplerWrapping::MirroredRepeat;
    // Wrap, and modes with no counterpart here such as decal, repeat.
    default:
        return SamplerWrapping::Repeat;
    }
}

// scene_ points into memory owned by the importer member, so it stays valid as long as this object
// and is not deleted here.
class AssimpImporter : public SceneImporter {
public:
    bool openData(const uint8_t* data, std::size_t size) override
    {
        // Triangulate splits larger polygons, and SortByPType splits meshes of mixed primitives,
        // so that mesh() can pick one primitive type for a whole mesh. The "fbx" hint stands in
        // for the file extension that a memory buffer lacks.
        scene_ = importer.ReadFileFromMemory(data, size, aiProcess_Triangulate | aiProcess_SortByPType, "fbx");
        if (!scene_)
            return false;
        collectNodes(scene_->mRootNode, -1);
        collectTextures();
        return true;
    }

    long textureCount() override { return static_cast<long>(textures.size()); }
    std::optional<TextureData> texture(long id) override
    {
        if (id < 0 || id >= textureCount())
            return std::nullopt;
        return textures[id].data;
    }
    std::string textureName(long id) override { return id >= 0 && id < textureCount() ? textures[id].path : ""; }

    std::optional<ImageData2D> image2D(long id, long level) override
    {
        if (level != 0 || id < 0 || id >= static_cast<long>(images.size()))
            return std::nullopt;
        const aiTexture* embedded = scene_->GetEmbeddedTexture(images[id].c_str());
        if (!embedded)
            return std::nullopt; // a file outside the model: not in the package
        // Height 0 is assimp's mark for an image kept as file bytes; mWidth is then the byte
        // count, not a width in pixels.
        if (embedded->mHeight == 0)
            return decodeImageFile(reinterpret_cast<const uint8_t*>(embedded->pcData), embedded->mWidth);
        ImageData2D image;
        image.size = {static_cast<int>(embedded->mWidth), static_cast<int>(embedded->mHeight)};
        image.pixels.resize(static_cast<std::size_t>(embedded->mWidth) * embedded->mHeight * 4);
        // Raw texels are flipped to rows from the bottom as well: in an image 2 wide and 3 high,
        // texel x = 1, y = 0 is written at byte (2 * 2 + 1) * 4 = 20. Channels are copied by name
        // because aiTexel does not store them in RGBA order.
        for (unsigned y = 0; y < embedded->mHeight; ++y)
            for (unsigned x = 0; x < embedded->mWidth; ++x) {
                const aiTexel& t = embedded->pcData[y * embedded->mWidth + x];
                uint8_t* p = &image.pixels[((embedded->mHeight - 1 - y) * embedded->mWidth + x) * 4];
                p[0] = t.r, p[1] = t.g, p[2] = t.b, p[3] = t.a;
            }
        return image;
    }
    std::string image2DName(long id) override { return id >= 0 && id < static_cast<long>(images.size()) ? images[id] : ""; }

    long materialCount() override { return scene_ ? static_cast<long>(scene_->mNumMaterials) : 0; }
    std::optional<PhongMaterialData> material(long id) override
    {
        if (id < 0 || id >= materialCount() || !scene_->mMaterials[id])
            return std::nullopt;
        const aiMaterial* m = scene_->mMaterials[id];
        PhongMaterialData data;
        aiColor4D colour;
        // When the material has no diffuse colour, the white default stays.
        if (m->Get(AI_MATKEY_COLOR_DIFFUSE, colour) == AI_SUCCESS)
            data.diffuseColor = {colour.r, colour.g, colour.b, colour.a};
        // Texture ids differ from material ids, since materials without a diffuse texture get no
        // entry, so the entry is found by its stored material. collectTextures adds at most one
        // per material.
        for (std::size_t t = 0; t < textures.size(); ++t)
            if (textures[t].material == id)
                data.diffuseTexture = static_cast<long>(t);
        return data;
    }
    std::string materialName(long id) override
    {
        return id >= 0 && id < materialCount() && scene_->mMaterials[id] ? scene_->mMaterials[id]->GetName().C_Str() : "";
    }

    long meshCount() override { return scene_ ? static_cast<long>(scene_->mNumMeshes) : 0; }
    std::optional<MeshData> mesh(long id, long level) override
    {
        if (level != 0 || id < 0 || id >= meshCount() || !scene_->mMeshes[id])
            return std::nullopt;
        const aiMesh* m = scene_->mMeshes[id];
        // Meshes made only of points have no MeshPrimitive and are refused.
        if (!(m->mPrimitiveTypes & (aiPrimitiveType_TRIANGLE | aiPrimitiveType_LINE)))
            return std::nullopt;
        MeshData data;
        const bool lines = !(m->mPrimitiveTypes & aiPrimitiveType_TRIANGLE);
        data.primitive = lines ? MeshPrimitive::Lines : MeshPrimitive::Triangles;
        // The optional arrays are filled for all vertices or left empty, so a non-empty one runs
        // parallel to positions. Only the first texture coordinate and colour sets are read.
        for (unsigned v = 0; v < m->mNumVertices; ++v) {
            data.positions.emplace_back(m->mVertices[v].x, m->mVertices[v].y, m->mVertices[v].z);
            if (m->HasNormals())
                data.normals.emplace_back(m->mNormals[v].x, m->mNormals[v].y, m->mNormals[v].z);
            if (m->HasTextureCoords(0))
                data.texCoords.emplace_back(m->mTextureCoords[0][v].x, m->mTextureCoords[0][v].y);
            if (m->HasVertexColors(0))
                data.colors.emplace_back(m->mColors[0][v].r, m->mColors[0][v].g, m->mColors[0][v].b, m->mColors[0][v].a);
        }
        const unsigned corners = lines ? 2 : 3;
        // Faces with another number of corners are skipped, which keeps the flat index list in
        // whole groups of 2 or 3: two triangles give 6 indices.
        for (unsigned f = 0; f < m->mNumFaces; ++f)
            if (m->mFaces[f].mNumIndices == corners)
                data.indices.insert(data.indices.end(), m->mFaces[f].mIndices, m->mFaces[f].mIndices + corners);
        return data;
    }
    std::string meshName(long id) override
    {
        return id >= 0 && id < meshCount() && scene_->mMeshes[id] ? scene_->mMeshes[id]->mName.C_Str() : "";
    }

    long defaultScene() override { return scene_ && scene_->mRootNode ? 0 : -1; }
    std::optional<SceneData> scene(long id) override
    {
        if (id != 0 || defaultScene() != 0)
            return std::nullopt;
        return sceneData;
    }
    std::string sceneName(long id) override { return id == 0 && scene_ && scene_->mRootNode ? scene_->mRootNode->mName.C_Str() : ""; }

private:
    // Numbers the nodes depth first, with mappingBound as the counter, so a parent's id is always
    // lower than its children's. A root with children A and B, where A has a child A1, gives root
    // 0, A 1, A1 2, B 3, with parents -1, 0, 1, 0.
    void collectNodes(const aiNode* node, long parent)
    {
        if (!node)
            return;
        const long id = sceneData.mappingBound++;
        sceneData.parents.emplace_back(id, parent);
        sceneData.transformations.emplace_back(id, toGlm(node->mTransformation));
        // A node with several meshes yields one entry per mesh, all under the same object id.
        for (unsigned i = 0; i < node->mNumMeshes; ++i) {
            const unsigned mesh = node->mMeshes[i];
            const long material = mesh < scene_->mNumMeshes && scene_->mMeshes[mesh] ? scene_->mMeshes[mesh]->mMaterialIndex : -1;
            sceneData.meshesMaterials.push_back({id, {static_cast<long>(mesh), material}});
        }
        for (unsigned c = 0; c < node->mNumChildren; ++c)
            collectNodes(node->mChildren[c], id);
    }

    // Makes one texture per material that has a diffuse texture, but one image per distinct path.
    // Materials using paths a, b, a give three textures with images 0, 1, 0, so shared pixels keep
    // one id while each texture has its own wrapping.
    void collectTextures()
    {
        for (unsigned m = 0; m < scene_->mNumMaterials; ++m) {
            const aiMaterial* material = scene_->mMaterials[m];
            aiString path;
            // Preset because assimp leaves a mode untouched when the material does not state it;
            // such textures repeat.
            aiTextureMapMode modes[2] = {aiTextureMapMode_Wrap, aiTextureMapMode_Wrap};
            if (!material || material->GetTexture(aiTextureType_DIFFUSE, 0, &path, nullptr, nullptr, nullptr, nullptr, modes) != AI_SUCCESS)
                continue;
            TextureEntry entry;
            entry.material = m;
            entry.path = path.C_Str();
            entry.data.wrappingX = wrapping(modes[0]);
            entry.data.wrappingY = wrapping(modes[1]);
            long image = -1;
            for (std::size_t i = 0; i < images.size(); ++i)
                if (images[i] == entry.path)
                    image = static_cast<long>(i);
            if (image < 0) {
                image = static_cast<long>(images.size());
                images.push_back(entry.path);
            }
            entry.data.image = image;
            textures.push_back(entry);
        }
    }

    struct TextureEntry {
        long material = -1;
        std::string path;
        TextureData data;
    };
    Assimp::Importer importer;
    const aiScene* scene_ = nullptr;
    SceneData sceneData;
    std::vector<TextureEntry> textures;
    // Distinct texture paths; the position is the image id that TextureData::image refers to.
    std::vector<std::string> images;
};

} // namespace

std::unique_ptr<SceneImporter> makeAssimpImporter() { return std::make_unique<AssimpImporter>(); }

} // namespace Kelvara::KTR3DRendering
