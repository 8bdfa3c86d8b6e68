// A small scene graph of our own on glm: objects with a local transformation and a parent, the
// features they carry (drawables, a camera), drawable groups, and the picking math of the
// offscreen image. Plain C++; nothing here touches GL.
#pragma once

#include "QV_API/Export.h"

#include <glm/glm.hpp>

#include <memory>
#include <vector>

namespace QV_API_EXPORT Kelvara {
namespace KTR3DRendering {

class SceneObject;
class Camera;
class DrawableGroup;

// Something attached to an object. Features made with SceneObject::addFeature are owned by the
// object; others (the markers' axes) are owned by whoever made them and must not outlive it.
class Feature {
public:
    explicit Feature(SceneObject& object) : object_(&object) {}
    virtual ~Feature();
    Feature(const Feature&) = delete;
    Feature& operator=(const Feature&) = delete;
    SceneObject& object() const { return *object_; }

private:
    SceneObject* object_;
};

class Drawable : public Feature {
public:
    Drawable(SceneObject& object, DrawableGroup* group);
    ~Drawable() override;
    // transformationMatrix: the object in camera space.
    virtual void draw(const glm::mat4& transformationMatrix, Camera& camera) = 0;
    DrawableGroup* group() const { return group_; }

private:
    friend class DrawableGroup;
    DrawableGroup* group_ = nullptr;
};

// Drawables in insertion order; a drawable leaves its group when destroyed, and a group that goes
// first lets its drawables go.
class DrawableGroup {
public:
    DrawableGroup() = default;
    ~DrawableGroup();
    DrawableGroup(const DrawableGroup&) = delete;
    DrawableGroup& operator=(const DrawableGroup&) = delete;
    void add(Drawable& drawable);
    void remove(Drawable& drawable);
    std::size_t size() const { return items.size(); }
    Drawable& operator[](std::size_t i) const { return *items[i]; }

private:
    std::vector<Drawable*> items;
};

class SceneObject {
public:
    explicit SceneObject(SceneObject* parent = nullptr);
    // Destroys the children it owns and its own features; children it does not own are left
    // without a parent, so objects held by value can go in any order.
    virtual ~SceneObject();
    SceneObject(const SceneObject&) = delete;
    SceneObject& operator=(const SceneObject&) = delete;

    SceneObject* parent() const { return parent_; }
    const std::vector<SceneObject*>& children() const { return children_; }
    // A child owned by this object (ownership moves with setParent to another object).
    SceneObject& addChild();
    // Links under `parent` (null: no parent). An owned child moves its ownership along; it cannot
    // be left without a parent (std::logic_error), and an object cannot become its own ancestor.
    SceneObject& setParent(SceneObject* parent);
    SceneObject& setParentKeepTransformation(SceneObject* parent);

    const glm::mat4& transformation() const { return transformation_; }
    SceneObject& setTransformation(const glm::mat4& m);
    SceneObject& resetTransformation() { return setTransformation(glm::mat4(1.0f)); }
    // Applied after the current transformation (in the parent's frame).
    SceneObject& transform(const glm::mat4& m);
    // Applied before it (in the object's own frame).
    SceneObject& transformLocal(const glm::mat4& m);
    SceneObject& translate(const glm::vec3& v);
    SceneObject& translateLocal(const glm::vec3& v);
    SceneObject& rotate(float radians, const glm::vec3& axis);
    SceneObject& rotateLocal(float radians, const glm::vec3& axis);
    SceneObject& scale(const glm::vec3& v);
    // Replaces only the translation part.
    SceneObject& setTranslation(const glm::vec3& v);
    glm::vec3 translation() const { return glm::vec3(transformation_[3]); }
    glm::mat4 absoluteTransformation() const;

    template <typename T, typename... Args> T& addFeature(Args&&... args)
    {
        auto feature = std::make_unique<T>(*this, std::forward<Args>(args)...);
        T& ref = *feature;
        features_.push_back(std::move(feature));
        return ref;
    }
    const std::vector<std::unique_ptr<Feature>>& features() const { return features_; }

private:
    void unlink();
    SceneObject* parent_ = nullptr;
    std::vector<SceneObject*> children_;
    std::vector<std::unique_ptr<SceneObject>> owned_;
    std::vector<std::unique_ptr<Feature>> features_;
    glm::mat4 transformation_{1.0f};
};

// A part or marker of the stand: a scene object with a visibility flag that the model nodes
// below it follow.
class CustomSceneObject : public SceneObject {
public:
    using SceneObject::SceneObject;
    ~CustomSceneObject() override;
    bool visible = true;
};

// The first CustomSceneObject from `object` up (the object itself first); null when none.
const CustomSceneObject* owningPart(const SceneObject& object);
// Whether drawables on `object` are drawn: false when their part is hidden.
bool partVisible(const SceneObject& object);

class Camera : public Feature {
public:
    using Feature::Feature;
    ~Camera() override;
    glm::mat4 projectionMatrix{1.0f};
    glm::ivec2 viewport{1024, 1024};
    // The inverse of the object's absolute transformation.
    glm::mat4 cameraMatrix() const;
    // Draws every drawable of the group, in order.
    void draw(DrawableGroup& group);
};

// The pixel of an image of `size` under `position` (unit square, origin at the top left as on
// screen), its row counted from the bottom as GL stores it. Positions outside the unit square
// are held at the image's edge, so a read never leaves the image.
glm::ivec2 imagePixel(glm::vec2 position, glm::ivec2 size);
// The scene point under `position` at window depth `depth` (0..1), seen by a camera whose object
// has the absolute transformation `cameraAbsolute`.
glm::vec3 unprojectPoint(glm::vec2 position, float depth, glm::ivec2 size, const glm::mat4& cameraAbsolute,
                         const glm::mat4& projection);

} // namespace KTR3DRendering
} // namespace Kelvara
