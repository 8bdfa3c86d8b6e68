/*
 * Loads one FBX model for each part of a jointed machine, hangs the parts in a scene tree and
 * draws them with OpenGL into a square offscreen image. RenderingManager::init creates the
 * framebuffer, builds the tree, then runs LoadFBX per part, which uploads meshes and textures and
 * attaches drawables to nodes. Those drawables join one shared group that the camera walks, and
 * each passes its mesh to a shared Phong shader or its own line shader. renderIfChanged redraws
 * when the scene's numbers differ from the last drawn ones, while depthAt, unproject and readImage
 * read results back. GL calls need a current context throughout.
 */
#include "QV_API_Gui/KTR3DRendering.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "QV_API/ControlSingleton.h"
#include "QV_API/GenericUtilities/ZipResourceManager.h"
#include "QV_API/Logging.h"

namespace Kelvara::KTR3DRendering {

namespace {

// At 4 bytes a float this gives a 48-byte stride. GlMesh::compile writes its values and sets its
// attribute pointers by this layout, so a new attribute means changing the count, the insert list
// and the sizes table together.
constexpr int vertexFloats = 12; // position 3, normal 3, texture coordinates 2, colour 4

// Compiles both stages, links them and returns a program the caller must delete. Any failure
// throws std::runtime_error with the driver's log, after deleting the GL objects made so far.
unsigned compileProgram(const char* vertex, const char* fragment)
{
    auto stage = [](GLenum type, const char* source) {
        const GLuint shader = glCreateShader(type);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        GLint ok = 0;
        glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            // Zero-filled, so the text ends properly even if the driver writes nothing. Logs
            // beyond 1023 characters are cut.
            char log[1024] = {};
            glGetShaderInfoLog(shader, sizeof log, nullptr, log);
            glDeleteShader(shader);
            throw std::runtime_error(std::string("shader compilation failed: ") + log);
        }
        return shader;
    };
    const GLuint vs = stage(GL_VERTEX_SHADER, vertex);
    GLuint fs = 0;
    // The vertex shader already exists here, so a failing fragment stage must delete it before the
    // exception travels on.
    try {
        fs = stage(GL_FRAGMENT_SHADER, fragment);
    } catch (...) {
        glDeleteShader(vs);
        throw;
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    // Locations have to be bound before linking to take effect. They match the attribute indices 0
    // to 3 that GlMesh::compile enables, which lets one vertex layout serve both programs. A name
    // the program lacks, such as "color" in the Phong shader, is ignored by GL.
    glBindAttribLocation(program, 0, "position");
    glBindAttribLocation(program, 1, "normal");
    glBindAttribLocation(program, 2, "textureCoordinates");
    glBindAttribLocation(program, 3, "color");
    glLinkProgram(program);
    // The program keeps attached shaders alive, so deleting them now just marks them to go
    // together with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[1024] = {};
        glGetProgramInfoLog(program, sizeof log, nullptr, log);
        glDeleteProgram(program);
        throw std::runtime_error(std::string("shader link failed: ") + log);
    }
    return program;
}

// Positions and normals leave this stage in camera space, so transformationMatrix must already
// include the camera's inverse placement, with the projection applied separately at the end.
const char* phongVertex = R"(#version 330 core
in vec3 position;
in vec3 normal;
in vec2 textureCoordinates;
uniform mat4 transformationMatrix;
uniform mat3 normalMatrix;
uniform mat4 projectionMatrix;
out vec3 viewPosition;
out vec3 viewNormal;
out vec2 uv;
void main() {
    vec4 p = transformationMatrix * vec4(position, 1.0);
    viewPosition = p.xyz;
    viewNormal = normalMatrix * normal;
    uv = textureCoordinates;
    gl_Position = projectionMatrix * p;
})";

// Lights in camera space, where the eye is at the origin and normalize(-viewPosition) points
// towards the viewer. A light with w of 0 is a direction, otherwise a point. The highlight is
// skipped when lambert is 0, so faces turned from the light get no specular spot. Alpha comes from
// the diffuse colour or texture alone.
const char* phongFragment = R"(#version 330 core
in vec3 viewPosition;
in vec3 viewNormal;
in vec2 uv;
uniform vec4 ambientColor;
uniform vec4 diffuseColor;
uniform vec4 specularColor;
uniform float shininess;
uniform vec4 lightPosition;
uniform bool textured;
uniform sampler2D diffuseTexture;
out vec4 fragmentColor;
void main() {
    vec4 diffuse = textured ? texture(diffuseTexture, uv) : diffuseColor;
    vec3 n = normalize(viewNormal);
    vec3 l = lightPosition.w == 0.0 ? normalize(lightPosition.xyz) : normalize(lightPosition.xyz - viewPosition);
    float lambert = max(dot(n, l), 0.0);
    vec3 colour = ambientColor.rgb + diffuse.rgb * lambert;
    if (lambert > 0.0) {
        vec3 r = reflect(-l, n);
        colour += specularColor.rgb * pow(max(dot(r, normalize(-viewPosition)), 0.0), shininess);
    }
    fragmentColor = vec4(colour, diffuse.a);
})";

// Unlit: takes one combined matrix, since without lighting no camera-space position is needed.
const char* vertexColorVertex = R"(#version 330 core
in vec3 position;
in vec4 color;
uniform mat4 transformationProjectionMatrix;
out vec4 vertexColor;
void main() {
    vertexColor = color;
    gl_Position = transformationProjectionMatrix * vec4(position, 1.0);
})";

const char* vertexColorFragment = R"(#version 330 core
in vec4 vertexColor;
out vec4 fragmentColor;
void main() { fragmentColor = vertexColor; })";

// Looks the location up by name on every call. A name the linked program does not use gives -1,
// which the glUniform calls silently ignore, so a misspelt name shows up as a missing effect and
// not as an error.
GLint uniform(unsigned program, const char* name) { return glGetUniformLocation(program, name); }

// Gives each unit axis two vertices, origin and tip, coloured by the axis vector itself: x (1,0,0)
// becomes red, y green and z blue, with alpha 1. The markers scale this unit mesh to size.
MeshData axisMesh()
{
    MeshData data;
    data.primitive = MeshPrimitive::Lines;
    const glm::vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (const glm::vec3& a : axes) {
        data.positions.push_back(glm::vec3(0.0f));
        data.positions.push_back(a);
        data.colors.push_back(glm::vec4(a, 1.0f));
        data.colors.push_back(glm::vec4(a, 1.0f));
    }
    return data;
}

void warning(const char* text, long index, const std::string& name)
{
    std::cerr << text << " " << index << " " << name << std::endl;
}

GLint glFilter(SamplerFilter f) { return f == SamplerFilter::Nearest ? GL_NEAREST : GL_LINEAR; }

// Combines the filter within a level (f) with the one between levels (m). Linear with Nearest, for
// example, gives GL_LINEAR_MIPMAP_NEAREST: smooth inside the one closest level. Base ignores the
// mipmaps. Magnification uses glFilter directly because GL accepts no mipmap modes there.
GLint glMinFilter(SamplerFilter f, SamplerMipmap m)
{
    switch (m) {
    case SamplerMipmap::Base:
        return glFilter(f);
    case SamplerMipmap::Nearest:
        return f == SamplerFilter::Nearest ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_NEAREST;
    default:
        return f == SamplerFilter::Nearest ? GL_NEAREST_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_LINEAR;
    }
}

GLint glWrap(SamplerWrapping w)
{
    switch (w) {
    case SamplerWrapping::ClampToEdge:
        return GL_CLAMP_TO_EDGE;
    case SamplerWrapping::MirroredRepeat:
        return GL_MIRRORED_REPEAT;
    default:
        return GL_REPEAT;
    }
}

} // namespace

// --- GL objects ----------------------------------------------------------------------------

GlMesh::~GlMesh() { release(); }

// Zeroing the handles makes a second call harmless and turns draw into a no-op. Move assignment
// relies on this before it takes over another mesh's handles.
void GlMesh::release()
{
    if (vbo)
        glDeleteBuffers(1, &vbo);
    if (vao)
        glDeleteVertexArrays(1, &vao);
    vao = vbo = 0;
}

// Delegates to move assignment, which calls release first, so the handles must hold zero from
// their declarations before this body runs.
GlMesh::GlMesh(GlMesh&& o) noexcept { *this = std::move(o); }

GlMesh& GlMesh::operator=(GlMesh&& o) noexcept
{
    if (this != &o) {
        // Frees this mesh's own buffers first. The swaps then leave o with zero handles, so its
        // destructor deletes nothing and the buffers have a single owner.
        release();
        std::swap(vao, o.vao);
        std::swap(vbo, o.vbo);
        count = o.count;
        primitive = o.primitive;
        boundsMin = o.boundsMin;
        boundsMax = o.boundsMax;
        hasNormals = o.hasNormals;
    }
    return *this;
}

// Expands the mesh into one interleaved vertex per drawn corner and uploads it, so draw needs no
// index buffer. Expanding also lets a shared position carry a different flat normal in each
// triangle. Optional arrays whose length differs from the positions are ignored as a whole and
// replaced by defaults.
GlMesh GlMesh::compile(const MeshData& data)
{
    const std::size_t n = data.positions.size();
    // Indices that point outside the vertices are dropped with their primitive.
    const std::size_t corners = data.primitive == MeshPrimitive::Lines ? 2 : 3;
    std::vector<uint32_t> order;
    if (data.indices.empty()) {
        for (uint32_t i = 0; i + corners <= n; i += 1)
            order.push_back(i);
        order.resize(order.size() - order.size() % corners);
    } else {
        // Steps by whole primitives, so leftover indices at the end are dropped too. With 4
        // vertices and triangle indices 0,1,2,0,2,9 the second triangle fails because 9 is
        // outside, leaving order as 0,1,2 and a count of 3.
        for (std::size_t i = 0; i + corners <= data.indices.size(); i += corners) {
            bool inside = true;
            for (std::size_t c = 0; c < corners; ++c)
                inside = inside && data.indices[i + c] < n;
            if (inside)
                order.insert(order.end(), data.indices.begin() + i, data.indices.begin() + i + corners);
        }
    }
    const bool normals = data.normals.size() == n;
    // Triangles without usable normals get one computed per face. Lines have no face, so theirs
    // stay zero and hasNormals is false.
    const bool flat = !normals && data.primitive == MeshPrimitive::Triangles;
    std::vector<float> vertices;
    vertices.reserve(order.size() * vertexFloats);
    GlMesh mesh;
    mesh.hasNormals = normals || flat;
    // Starting from an inverted infinite box lets the first position set both corners. With no
    // positions the box collapses to the origin instead of staying infinite. The bounds cover
    // every position, including ones no index refers to.
    mesh.boundsMin = glm::vec3(n ? INFINITY : 0.0f);
    mesh.boundsMax = glm::vec3(n ? -INFINITY : 0.0f);
    for (const glm::vec3& p : data.positions) {
        mesh.boundsMin = glm::min(mesh.boundsMin, p);
        mesh.boundsMax = glm::max(mesh.boundsMax, p);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        const uint32_t v = order[i];
        glm::vec3 normal(0.0f);
        if (normals)
            normal = data.normals[v];
        else if (flat) {
            // Finds the first corner of the triangle holding corner i: for i = 4, 4 - 1 = 3, so
            // corners 3, 4 and 5 define the plane. The normal follows the winding order b - a, c -
            // a.
            const std::size_t first = i - i % 3;
            const glm::vec3 a = data.positions[order[first]], b = data.positions[order[first + 1]], c = data.positions[order[first + 2]];
            const glm::vec3 cross = glm::cross(b - a, c - a);
            const float length = glm::length(cross);
            // A triangle with no area has a zero cross product, and dividing by its length would
            // give NaN, so it gets an upward normal instead.
            normal = length > 0 ? cross / length : glm::vec3(0, 1, 0);
        }
        // Without texture coordinates every corner samples (0,0), and without colours the vertices
        // are white.
        const glm::vec2 uv = data.texCoords.size() == n ? data.texCoords[v] : glm::vec2(0.0f);
        const glm::vec4 colour = data.colors.size() == n ? data.colors[v] : glm::vec4(1.0f);
        const glm::vec3& p = data.positions[v];
        vertices.insert(vertices.end(), {p.x, p.y, p.z, normal.x, normal.y, normal.z, uv.x, uv.y, colour.r, colour.g, colour.b, colour.a});
    }
    mesh.count = static_cast<int>(order.size());
    mesh.primitive = data.primitive == MeshPrimitive::Lines ? GL_LINES : GL_TRIANGLES;
    glGenVertexArrays(1, &mesh.vao);
    glGenBuffers(1, &mesh.vbo);
    glBindVertexArray(mesh.vao);
    glBindBuffer(GL_ARRAY_BUFFER, mesh.vbo);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(float)), vertices.data(), GL_STATIC_DRAW);
    const GLsizei stride = vertexFloats * sizeof(float);
    const int sizes[4] = {3, 3, 2, 4};
    // Counted in floats and turned into bytes at the call: the attributes start at 0, 3, 6 and 8
    // floats, that is bytes 0, 12, 24 and 32 of each 48-byte vertex.
    std::size_t offset = 0;
    for (GLuint a = 0; a < 4; ++a) {
        glEnableVertexAttribArray(a);
        glVertexAttribPointer(a, sizes[a], GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(offset * sizeof(float)));
        offset += sizes[a];
    }
    // The vertex array is unbound first. It has already recorded the buffer through the attribute
    // pointers, so releasing GL_ARRAY_BUFFER afterwards does not affect it.
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return mesh;
}

void GlMesh::draw() const
{
    // Covers moved-from meshes, whose handle is zero, and meshes left with no complete primitive.
    if (!vao || count == 0)
        return;
    glBindVertexArray(vao);
    glDrawArrays(primitive, 0, count);
    glBindVertexArray(0);
}

GlTexture2D::~GlTexture2D()
{
    if (id_)
        glDeleteTextures(1, &id_);
}

GlTexture2D::GlTexture2D(GlTexture2D&& o) noexcept { std::swap(id_, o.id_); }

// Swaps instead of deleting, so this object's former texture lives on in o until o is destroyed or
// reassigned.
GlTexture2D& GlTexture2D::operator=(GlTexture2D&& o) noexcept
{
    std::swap(id_, o.id_);
    return *this;
}

// Throws std::invalid_argument before creating anything in GL, so a rejected image leaks no
// texture. LoadFBX catches exactly that type and carries on without the texture.
GlTexture2D GlTexture2D::upload(const TextureData& sampler, const ImageData2D& image)
{
    // Any format other than RGB8Unorm is treated as four bytes per pixel, in the size check as
    // well as in the upload.
    const int channels = image.format == PixelFormat::RGB8Unorm ? 3 : 4;
    // The width is widened to size_t before multiplying, so large dimensions do not overflow int.
    // Without this check glTexImage2D would read past the end of the pixel buffer.
    if (image.size.x <= 0 || image.size.y <= 0
        || image.pixels.size() < static_cast<std::size_t>(image.size.x) * image.size.y * channels)
        throw std::invalid_argument("image data smaller than its size");
    GlTexture2D texture;
    glGenTextures(1, &texture.id_);
    glBindTexture(GL_TEXTURE_2D, texture.id_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, glFilter(sampler.magnificationFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, glMinFilter(sampler.minificationFilter, sampler.mipmapFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, glWrap(sampler.wrappingX));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, glWrap(sampler.wrappingY));
    // Number of levels down to 1x1: a 512x256 image has log2(512) + 1 = 10, so the highest level
    // is 9.
    const int levels = static_cast<int>(std::floor(std::log2(std::max(image.size.x, image.size.y)))) + 1;
    // Level 0 uploaded, the others generated: plain OpenGL 3.3, no immutable storage needed.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels - 1);
    // Rows are read as tightly packed. A 5-pixel RGB row is 15 bytes, and with the default
    // alignment of 4 GL would expect 16 and skew the picture. The default is put back after the
    // upload.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, channels == 3 ? GL_RGB8 : GL_RGBA8, image.size.x, image.size.y, 0,
                 channels == 3 ? GL_RGB : GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

// --- shaders -------------------------------------------------------------------------------

PhongShader::PhongShader(bool textured)
    : textured(textured)
{
}

PhongShader::~PhongShader()
{
    if (program)
        glDeleteProgram(program);
}

// Sets every uniform on each call, so one shader object can serve many drawables with different
// colours and textures. Colours and shininess come from the object's fields, the rest from the
// caller.
void PhongShader::draw(const GlMesh& mesh, const glm::mat4& transformation, const glm::mat4& projection,
                       const glm::vec4& lightPosition, const glm::vec4& diffuseColor, const GlTexture2D* texture)
{
    // Compiled at the first draw, so the shader object can be constructed before a GL context
    // exists.
    if (!program)
        program = compileProgram(phongVertex, phongFragment);
    glUseProgram(program);
    // The inverse transpose keeps normals perpendicular to surfaces under uneven scaling, where
    // the plain matrix would tilt them. The fragment shader normalises the length afterwards.
    const glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(transformation)));
    glUniformMatrix4fv(uniform(program, "transformationMatrix"), 1, GL_FALSE, glm::value_ptr(transformation));
    glUniformMatrix3fv(uniform(program, "normalMatrix"), 1, GL_FALSE, glm::value_ptr(normalMatrix));
    glUniformMatrix4fv(uniform(program, "projectionMatrix"), 1, GL_FALSE, glm::value_ptr(projection));
    glUniform4fv(uniform(program, "lightPosition"), 1, glm::value_ptr(lightPosition));
    glUniform4fv(uniform(program, "ambientColor"), 1, glm::value_ptr(ambientColor));
    glUniform4fv(uniform(program, "specularColor"), 1, glm::value_ptr(specularColor));
    glUniform4fv(uniform(program, "diffuseColor"), 1, glm::value_ptr(diffuseColor));
    glUniform1f(uniform(program, "shininess"), shininess);
    // Needs both the shader's flag and a texture; otherwise diffuseColor is used.
    const bool useTexture = textured && texture;
    glUniform1i(uniform(program, "textured"), useTexture ? 1 : 0);
    // The sampler is given texture unit 0, the same unit activated and bound on the next lines.
    glUniform1i(uniform(program, "diffuseTexture"), 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, useTexture ? texture->id() : 0);
    mesh.draw();
    glBindTexture(GL_TEXTURE_2D, 0);
    glUseProgram(0);
}

VertexColorShader::~VertexColorShader()
{
    if (program)
        glDeleteProgram(program);
}

// Expects projection times camera-space transformation in one matrix. It compiles on first use, as
// PhongShader does.
void VertexColorShader::draw(const GlMesh& mesh, const glm::mat4& transformationProjection)
{
    if (!program)
        program = compileProgram(vertexColorVertex, vertexColorFragment);
    glUseProgram(program);
    glUniformMatrix4fv(uniform(program, "transformationProjectionMatrix"), 1, GL_FALSE, glm::value_ptr(transformationProjection));
    mesh.draw();
    glUseProgram(0);
}

// --- drawables -----------------------------------------------------------------------------

namespace {
// With w = 0 this is a direction, and its length drops out when the shader normalises it. It is
// applied in camera space, so the light stays fixed relative to the viewer when the camera moves.
const glm::vec4 lightPosition(-30.0f, 10.0f, 30.0f, 0.0f);
}

ColoredDrawable::ColoredDrawable(SceneObject& object, PhongShader& shader, GlMesh& mesh, const glm::vec4& color, DrawableGroup& group)
    : Drawable(object, &group), shader(shader), mesh(mesh), color(color)
{
}
ColoredDrawable::~ColoredDrawable() = default;

// Hidden parts are skipped here at draw time and stay in the group. sceneSignature records the
// same partVisible result, so switching a part on or off causes a redraw.
void ColoredDrawable::draw(const glm::mat4& transformationMatrix, Camera& camera)
{
    if (!partVisible(object()))
        return;
    shader.draw(mesh, transformationMatrix, camera.projectionMatrix, lightPosition, color, nullptr);
}

TexturedDrawable::TexturedDrawable(SceneObject& object, PhongShader& shader, GlMesh& mesh, GlTexture2D& texture, DrawableGroup& group)
    : Drawable(object, &group), shader(shader), mesh(mesh), texture(texture)
{
}
TexturedDrawable::~TexturedDrawable() = default;

void TexturedDrawable::draw(const glm::mat4& transformationMatrix, Camera& camera)
{
    if (!partVisible(object()))
        return;
    // The white diffuse colour goes unused while the texture is active, since the shader takes the
    // texel in its place.
    shader.draw(mesh, transformationMatrix, camera.projectionMatrix, lightPosition, glm::vec4(1.0f), &texture);
}

AxisDrawable::AxisDrawable(SceneObject& object, DrawableGroup* group)
    : Drawable(object, group)
{
}
AxisDrawable::~AxisDrawable() = default;

void AxisDrawable::draw(const glm::mat4& transformationMatrix, Camera& camera)
{
    if (!show)
        return;
    // Built at the first visible draw, when a GL context is current, and kept for later frames.
    if (!mesh)
        mesh = GlMesh::compile(axisMesh());
    shader.draw(*mesh, camera.projectionMatrix * transformationMatrix);
}

// --- the manager ---------------------------------------------------------------------------

std::string partModelPath(const std::string& letters) { return "KTR/KTR_KIN_TREE_" + letters + ".fbx"; }

// Single description of the kinematic tree: letters, member and parent member, with nullptr for a
// part directly under the scene. N, for instance, hangs under K, J, DB, D, C, AB and A, so moving
// any of these carries it along. buildScene, init and partOf all read it, so a new part needs an
// entry here as well as in init's load list.
const std::vector<RenderingManager::PartEntry>& RenderingManager::partTable()
{
    using R = RenderingManager;
    static const std::vector<PartEntry> table = {
        {"A", &R::partA, nullptr},   {"AB", &R::partAB, &R::partA}, {"C", &R::partC, &R::partAB},
        {"O", &R::partO, &R::partAB}, {"P", &R::partP, &R::partO},   {"Q", &R::partQ, &R::partP},
        {"D", &R::partD, &R::partC},  {"DB", &R::partDB, &R::partD}, {"DC", &R::partDC, &R::partDB},
        {"G", &R::partG, &R::partAB}, {"H", &R::partH, &R::partG},   {"I", &R::partI, &R::partH},
        {"J", &R::partJ, &R::partDB}, {"K", &R::partK, &R::partJ},   {"N", &R::partN, &R::partK},
    };
    return table;
}

// Maps an object, which may be a node deep inside an imported model, to the letters of its part by
// comparing addresses. Gives an empty string if no part in the table owns it.
std::string RenderingManager::partOf(const SceneObject& object) const
{
    const CustomSceneObject* part = owningPart(object);
    for (const PartEntry& e : partTable())
        if (part == &(this->*e.part))
            return e.letters;
    return "";
}

RenderingManager::RenderingManager() = default;

RenderingManager::~RenderingManager()
{
    // chartCenterPoint hangs under part N, declared after it; the scene graph lets children it
    // does not own go without a parent, so the order of destruction is free.
    releaseTargets();
}

// Zeroed handles make repeated calls harmless. A zero framebuffer_ is also what rendering and
// readback test to see that there is no target.
void RenderingManager::releaseTargets()
{
    if (framebuffer_)
        glDeleteFramebuffers(1, &framebuffer_);
    if (depthBuffer_)
        glDeleteRenderbuffers(1, &depthBuffer_);
    if (colorTexture_)
        glDeleteTextures(1, &colorTexture_);
    framebuffer_ = depthBuffer_ = colorTexture_ = 0;
}

void RenderingManager::buildScene()
{
    // The tree is built once, so a repeated init does not scale and translate the markers a second
    // time.
    if (sceneBuilt)
        return;
    sceneBuilt = true;
    cameraRig.setParent(&scene);
    cameraObject.setParent(&scene);
    // Turns the camera's default view direction, -Z, onto (0,-1,-1), which is 45 degrees
    // downwards. The offset (0,1500,1500) lies exactly opposite to that direction.
    cameraObject.setTransformation(glm::mat4_cast(glm::quat(glm::vec3(0, 0, -1), glm::normalize(glm::vec3(0, -1, -1)))));
    cameraObject.translate(glm::vec3(0, 1500, 1500));
    // Moved under the rig after being placed, keeping its placement, so that turning the rig then
    // carries the camera with it.
    cameraObject.setParentKeepTransformation(&cameraRig);
    camera = &cameraObject.addFeature<Camera>();
    // The image is square whatever the window's shape: its own aspect, not the main window's.
    camera->viewport = {imageSize, imageSize};
    // The near and far planes at 100 and 10000 are in scene units and bound what is visible. They
    // also shape the depth values that depthAt returns, and unproject uses this same matrix to
    // reverse them.
    camera->projectionMatrix = glm::perspective(glm::radians(35.0f), 1.0f, 100.0f, 10000.0f);

    coloredShader.ambientColor = glm::vec4(glm::vec3(0x11 / 255.0f), 1.0f);
    coloredShader.specularColor = glm::vec4(1.0f);
    coloredShader.shininess = 80.0f;
    texturedShader.ambientColor = glm::vec4(glm::vec3(0x11 / 255.0f), 1.0f);
    texturedShader.specularColor = glm::vec4(glm::vec3(0x11 / 255.0f), 1.0f);
    texturedShader.shininess = 80.0f;

    // All parts are members that already exist, so they can be linked in any table order.
    for (const PartEntry& e : partTable())
        (this->*e.part).setParent(e.parent ? &(this->*e.parent) : &scene);

    const glm::vec3 hundred(100.0f);
    chartCenterHomeAxes = std::make_shared<AxisDrawable>(chartCenterHomeMarker, &drawables);
    chartCenterHomeMarker.setParent(&scene);
    chartCenterHomeMarker.scale(hundred).translate(placement.chartCenterHomeScenePos);
    // Hung under part N, this point follows the whole chain down to N, and the offset marker below
    // it moves along. The home marker hangs under the scene and stays put.
    chartCenterPoint.setParent(&partN);
    chartCenterPoint.translate(placement.chartCenterHomeScenePos);
    chartCenterOffsetAxes = std::make_shared<AxisDrawable>(chartCenterOffsetMarker, &drawables);
    chartCenterOffsetMarker.setParent(&chartCenterPoint);
    chartCenterOffsetMarker.scale(hundred);
    chartCenterTargetAxes = std::make_shared<AxisDrawable>(chartCenterTargetMarker, &drawables);
    chartCenterTargetMarker.setParent(&scene);
    chartCenterTargetMarker.scale(hundred).translate(chartCenterOffsetMarker.translation());
    mountPointAxes = std::make_shared<AxisDrawable>(mountPointMarker, &drawables);
    mountPointMarker.setParent(&scene);
    mountPointMarker.scale(hundred).translate(placement.mountPointScenePos);
}

// Call with a GL context current. The order matters: targets first, then the tree, then the
// models, because LoadFBX adds its nodes to parts that buildScene has linked.
void RenderingManager::init(ControlInterfaceObjects* registry_, MotorizedKTRGui* panel_)
{
    registry = registry_;
    panel = panel_;
    if (!framebuffer_) {
        glGenTextures(1, &colorTexture_);
        glBindTexture(GL_TEXTURE_2D, colorTexture_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, imageSize, imageSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        // The default maximum level is 1000, which would leave a texture with one level incomplete
        // for mipmap filters.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        // One level: sampled without mipmaps when the window shows it.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenRenderbuffers(1, &depthBuffer_);
        glBindRenderbuffer(GL_RENDERBUFFER, depthBuffer_);
        // A texture of its own is not needed for depth: depthAt reads it back through the
        // framebuffer.
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT32F, imageSize, imageSize);
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        glGenFramebuffers(1, &framebuffer_);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colorTexture_, 0);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depthBuffer_);
        const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            // Released before the error is raised, so framebuffer_ is zero again and a later init
            // would start over with new targets.
            releaseTargets();
            throwLoggerError(defaultLogger(), "The 3D view's offscreen framebuffer is incomplete ({:#x}).", status);
        }
    }
    buildScene();
    for (const char* letters : {"A", "AB", "C", "D", "DB", "DC", "O", "P", "Q", "J", "K", "N", "G", "H", "I"})
        for (const PartEntry& e : partTable())
            if (std::string(e.letters) == letters)
                LoadFBX(partModelPath(letters), this->*e.part);
}

// Imports one model under the given part in stages: textures, materials and meshes, then nodes,
// their parents and transformations, and last the drawables. A single bad texture, material, mesh
// or link is reported and passed over, while a missing importer, unreadable data or an unusable
// scene goes to throwLoggerError.
void RenderingManager::LoadFBX(std::string path, SceneObject& part)
{
    uint64_t size = 0;
    const uint8_t* data = ControlSingleton::GetInstance()->resourceManager->AccessResource(path, size);
    std::unique_ptr<SceneImporter> importer = importerManager ? importerManager->loadAndInstantiate("FbxImporter") : nullptr;
    if (!importer)
        throwLoggerError(defaultLogger(), "Unable to load Fbx Importer.");
    if (!importer->openData(data, static_cast<std::size_t>(size)))
        throwLoggerError(defaultLogger(), "unable to open file datasize: {}", size);

    importFileResources record;
    for (long i = 0; i < importer->textureCount(); ++i) {
        // An empty slot is added before anything can fail, so positions in the list keep matching
        // the importer's texture numbers, which materials use to refer to them.
        record.textures.emplace_back();
        const std::optional<TextureData> texture = importer->texture(i);
        if (!texture || !texture->twoDimensional) {
            warning("Cannot load texture", i, importer->textureName(i));
            continue;
        }
        const std::optional<ImageData2D> image = importer->image2D(texture->image, 0);
        // upload works on plain 3- or 4-byte pixels, so compressed images are turned away here.
        if (!image || image->compressed) {
            warning("Cannot load image", texture->image, importer->image2DName(texture->image));
            continue;
        }
        try {
            record.textures.back() = GlTexture2D::upload(*texture, *image);
        } catch (const std::invalid_argument&) {
            warning("Cannot load image", texture->image, importer->image2DName(texture->image));
        }
    }

    std::vector<std::optional<PhongMaterialData>> materials;
    for (long i = 0; i < importer->materialCount(); ++i) {
        // Failed materials stay as empty entries for the same reason: meshes refer to them by
        // number.
        materials.push_back(importer->material(i));
        if (!materials.back())
            warning("Cannot load material", i, importer->materialName(i));
    }

    for (long i = 0; i < importer->meshCount(); ++i) {
        // Same slot rule as for textures: a mesh that fails to load leaves a gap and does not
        // shift later ones.
        record.meshes.emplace_back();
        const std::optional<MeshData> mesh = importer->mesh(i, 0);
        if (!mesh) {
            warning("Cannot load mesh", i, importer->meshName(i));
            continue;
        }
        record.meshes.back() = GlMesh::compile(*mesh);
    }

    const long sceneId = importer->defaultScene();
    // Without a default scene there are no nodes to build, so the first mesh, if it loaded, is
    // attached to the part itself in white.
    if (sceneId == -1) {
        resources.push_back(std::move(record));
        importFileResources& kept = resources.back();
        if (!kept.meshes.empty() && kept.meshes[0])
            part.addFeature<ColoredDrawable>(coloredShader, *kept.meshes[0], glm::vec4(1.0f), drawables);
        return;
    }

    // A scene that cannot be used is the file's error, reported to the caller; the host goes on.
    const std::optional<SceneData> scene = importer->scene(sceneId);
    // Parents and meshes are looked up by field below, so a scene without either is refused. A
    // negative bound would turn into a huge size for the node list.
    if (!scene || !scene->threeDimensional || !scene->hasParentField || !scene->hasMeshField || scene->mappingBound < 0)
        throwLoggerError(defaultLogger(), "Cannot load scene {} {}", sceneId, importer->sceneName(sceneId));

    const long bound = scene->mappingBound;
    // Object ids come from the file and are used as indices into nodes, so every one is checked
    // against the bound first.
    auto inRange = [bound](long object) { return object >= 0 && object < bound; };
    std::vector<SceneObject*> nodes(static_cast<std::size_t>(bound), nullptr);
    // The first pass creates all nodes directly under the part, because a child may be listed
    // before its parent. An id listed twice keeps its first node.
    for (const auto& [object, parent] : scene->parents) {
        if (!inRange(object)) {
            warning("Cannot load object", object, "");
            continue;
        }
        if (!nodes[object])
            nodes[object] = &part.addChild();
    }
    for (const auto& [object, parent] : scene->parents) {
        if (!inRange(object))
            continue;
        // A parent of -1 means the top level, which is the part. A node whose parent is out of
        // range or was not created also stays under the part, with a warning.
        SceneObject* target = &part;
        if (parent != -1) {
            if (!inRange(parent) || !nodes[parent]) {
                warning("Cannot load parent", parent, "");
                continue;
            }
            target = nodes[parent];
        }
        try {
            nodes[object]->setParent(target);
        } catch (const std::logic_error&) {
            warning("Cannot load parent", parent, ""); // a cycle: left under the part
        }
    }
    // Entries for ids without a node are ignored: nodes come from the parent list alone.
    for (const auto& [object, matrix] : scene->transformations)
        if (inRange(object) && nodes[object])
            nodes[object]->setTransformation(matrix);

    // The record is stored first, because the drawables below are given references to the meshes
    // and textures inside it. References into the local record's own slots would otherwise depend
    // on the move.
    resources.push_back(std::move(record));
    importFileResources& kept = resources.back();
    const long meshCount = static_cast<long>(kept.meshes.size());
    const long textureCount = static_cast<long>(kept.textures.size());
    const long materialCount = static_cast<long>(materials.size());
    // An object listed with several meshes gets one drawable for each of them.
    for (const auto& [object, meshMaterial] : scene->meshesMaterials) {
        const auto [meshId, materialId] = meshMaterial;
        if (!inRange(object) || !nodes[object] || meshId < 0 || meshId >= meshCount || !kept.meshes[meshId])
            continue;
        SceneObject& node = *nodes[object];
        GlMesh& mesh = *kept.meshes[meshId];
        // Null when the id is negative, out of range or belongs to a material that failed to load.
        // The mesh is then drawn in plain white.
        const PhongMaterialData* material = materialId >= 0 && materialId < materialCount && materials[materialId]
            ? &*materials[materialId] : nullptr;
        if (material) {
            // A material without a texture yields -1 and fails the range test, and a texture that
            // failed to load is an empty slot. Both cases fall back to the material's diffuse
            // colour.
            const long t = material->diffuseTexture.value_or(-1);
            if (t >= 0 && t < textureCount && kept.textures[t])
                node.addFeature<TexturedDrawable>(texturedShader, mesh, *kept.textures[t], drawables);
            else
                node.addFeature<ColoredDrawable>(coloredShader, mesh, material->diffuseColor, drawables);
        } else {
            node.addFeature<ColoredDrawable>(coloredShader, mesh, glm::vec4(1.0f), drawables);
        }
    }
}

// Draws unconditionally once a target and camera exist; renderIfChanged decides whether that is
// needed. Viewport, clear colour, depth test and face culling are saved first and put back after
// drawing.
void RenderingManager::RenderToFrameBuffer()
{
    if (!framebuffer_ || !camera)
        return;
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    GLfloat clear[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    const GLboolean depthTest = glIsEnabled(GL_DEPTH_TEST);
    const GLboolean cull = glIsEnabled(GL_CULL_FACE);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, imageSize, imageSize);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_CULL_FACE);
    // Clearing depth obeys the depth mask, so with writes switched off the old depth values would
    // survive into this frame.
    glDepthMask(GL_TRUE);
    glClearColor(0.16f, 0.17f, 0.19f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    camera->draw(drawables);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The interface library draws after us with the state it found.
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    // Both tests were switched on above, so there is something to undo only if they were off
    // before.
    if (!depthTest)
        glDisable(GL_DEPTH_TEST);
    if (!cull)
        glDisable(GL_CULL_FACE);
}

// Flattens what the picture depends on into one list of floats. With a camera the fixed part is 2
// + 16 + 16 + 2 + 1 = 37 numbers; then an axis adds 18, a coloured drawable 21 and a textured one
// 17. Any new property that changes the picture has to be added here, or renderIfChanged will keep
// showing the old image.
std::vector<float> RenderingManager::sceneSignature() const
{
    std::vector<float> numbers;
    auto add = [&](const glm::mat4& m) {
        const float* p = glm::value_ptr(m);
        numbers.insert(numbers.end(), p, p + 16);
    };
    numbers.push_back(float(imageSize));
    // A newly created framebuffer has no picture yet, so a changed handle counts as a change.
    numbers.push_back(float(framebuffer_));
    if (camera) {
        add(camera->projectionMatrix);
        add(camera->cameraMatrix());
        numbers.push_back(float(camera->viewport.x));
        numbers.push_back(float(camera->viewport.y));
    }
    numbers.push_back(float(drawables.size()));
    for (std::size_t i = 0; i < drawables.size(); ++i) {
        const Drawable& d = drawables[i];
        numbers.push_back(partVisible(d.object()) ? 1.0f : 0.0f);
        // The absolute placement includes all ancestors, so moving a part also changes the numbers
        // of everything hanging below it.
        add(d.object().absoluteTransformation());
        if (auto* axes = dynamic_cast<const AxisDrawable*>(&d))
            numbers.push_back(axes->show ? 1.0f : 0.0f);
        else if (auto* colored = dynamic_cast<const ColoredDrawable*>(&d))
            numbers.insert(numbers.end(), {colored->color.r, colored->color.g, colored->color.b, colored->color.a});
    }
    return numbers;
}

// Returns true if a new picture was drawn. False means either that nothing changed or that the
// target or camera does not exist yet.
bool RenderingManager::renderIfChanged()
{
    if (!framebuffer_ || !camera)
        return false;
    // The lengths are compared first because std::equal is given just one end and would read past
    // a shorter stored list. Bitwise comparison also treats 0.0 and -0.0 as different, which costs
    // at most an extra draw.
    std::vector<float> now = sceneSignature();
    // Compared bit for bit: a NaN placement is the same placement as before.
    if (now.size() == drawnSignature.size()
        && std::equal(now.begin(), now.end(), drawnSignature.begin(),
                      [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }))
        return false;
    RenderToFrameBuffer();
    // Stored after drawing, so an exception during the draw leaves the old signature and the next
    // call tries again.
    drawnSignature = std::move(now);
    return true;
}

// Reads the depth of the last rendered image at the given position, so the result is as old as
// that image. It starts at 1, the far plane, which is what the caller gets when there is no
// framebuffer.
float RenderingManager::depthAt(glm::vec2 position)
{
    const glm::ivec2 pixel = imagePixel(position, {imageSize, imageSize});
    defaultLogger()->info("{},{}", pixel.x, pixel.y);
    float depth = 1.0f;
    if (!framebuffer_)
        return depth;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glReadPixels(pixel.x, pixel.y, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return depth;
}

// Turns an image position and a depth, such as one from depthAt, back into a scene point using the
// camera's current placement. That matches the picture only while the camera has not moved since
// it was drawn. Without a camera the projection is the identity.
glm::vec3 RenderingManager::unproject(glm::vec2 position, float depth) const
{
    return unprojectPoint(position, depth, {imageSize, imageSize}, cameraObject.absoluteTransformation(),
                          camera ? camera->projectionMatrix : glm::mat4(1.0f));
}

// Copies the last rendered picture to memory as RGBA, four bytes per pixel. The result is left as
// default-constructed when there is no framebuffer.
ImageData RenderingManager::readImage()
{
    ImageData image;
    if (!framebuffer_)
        return image;
    image.width = image.height = imageSize;
    std::vector<uint8_t> rows(static_cast<std::size_t>(imageSize) * imageSize * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, imageSize, imageSize, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    image.rgba.resize(rows.size());
    const std::size_t row = static_cast<std::size_t>(imageSize) * 4;
    // GL delivers the bottom row first, while the returned image starts at the top. Output row 0
    // is therefore taken from row imageSize - 1, and the last output row from row 0.
    for (int y = 0; y < imageSize; ++y)
        std::copy_n(rows.data() + row * (imageSize - 1 - y), row, image.rgba.data() + row * y);
    return image;
}

} // namespace Kelvara::KTR3DRendering
