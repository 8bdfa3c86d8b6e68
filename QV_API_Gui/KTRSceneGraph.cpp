/*
 * Keeps the tree of scene objects, the groups of things to draw, and the math that takes an image
 * position back to a scene point. Links run both ways, parent to child and group to drawable, and
 * each destructor undoes its side so that no pointer is left dangling. Transformations are stored
 * relative to the parent and multiplied up the tree on demand, so moving an object moves
 * everything below it. A camera turns these products into camera space for drawing, and
 * unprojectPoint goes the opposite way.
 */
#include "QV_API_Gui/KTRSceneGraph.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Kelvara::KTR3DRendering {

Feature::~Feature() = default;

Drawable::Drawable(SceneObject& object, DrawableGroup* group)
    : Feature(object)
{
    if (group)
        group->add(*this);
}

Drawable::~Drawable()
{
    if (group_)
        group_->remove(*this);
}

DrawableGroup::~DrawableGroup()
{
    for (Drawable* d : items)
        d->group_ = nullptr;
}

void DrawableGroup::add(Drawable& drawable)
{
    // Leaving the old group first keeps a drawable in one group at a time; adding it again to the
    // same group moves it to the end of the drawing order.
    if (drawable.group_)
        drawable.group_->remove(drawable);
    drawable.group_ = this;
    items.push_back(&drawable);
}

void DrawableGroup::remove(Drawable& drawable)
{
    items.erase(std::remove(items.begin(), items.end(), &drawable), items.end());
    drawable.group_ = nullptr;
}

SceneObject::SceneObject(SceneObject* parent) { setParent(parent); }

SceneObject::~SceneObject()
{
    // Features go first, while the object they refer to is still intact.
    features_.clear();
    // Owned children erase themselves from children_ as they die, so that list must still exist
    // here. Those left in it afterwards are owned elsewhere and are only detached.
    auto owned = std::move(owned_);
    owned.clear();
    for (SceneObject* child : children_)
        child->parent_ = nullptr;
    children_.clear();
    if (parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        parent_ = nullptr;
    }
}

SceneObject& SceneObject::addChild()
{
    // The constructor already links the child into children_; this adds the ownership.
    owned_.push_back(std::make_unique<SceneObject>(this));
    return *owned_.back();
}

// Removes only the parent's link to this object; parent_ is left for setParent to overwrite.
void SceneObject::unlink()
{
    if (!parent_)
        return;
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
}

SceneObject& SceneObject::setParent(SceneObject* parent)
{
    if (parent == parent_)
        return *this;
    // Both refusals, here and for an owned child below, come before anything changes, so the tree
    // is as it was when setParent throws.
    for (SceneObject* p = parent; p; p = p->parent_)
        if (p == this)
            throw std::logic_error("a scene object cannot become its own ancestor");
    std::unique_ptr<SceneObject> ownership;
    if (parent_) {
        auto& owned = parent_->owned_;
        auto it = std::find_if(owned.begin(), owned.end(), [this](const auto& o) { return o.get() == this; });
        if (it != owned.end()) {
            if (!parent)
                throw std::logic_error("an owned scene object cannot be left without a parent");
            // Held locally while the object changes lists; erasing the entry with the pointer
            // still in it would destroy this object in the middle of the call.
            ownership = std::move(*it);
            owned.erase(it);
        }
    }
    unlink();
    parent_ = parent;
    if (parent_) {
        parent_->children_.push_back(this);
        if (ownership)
            parent_->owned_.push_back(std::move(ownership));
    }
    return *this;
}

SceneObject& SceneObject::setParentKeepTransformation(SceneObject* parent)
{
    // Both matrices are taken before the move, because setParent changes what
    // absoluteTransformation walks through. The new local matrix then solves parentAbsolute *
    // local = absolute.
    const glm::mat4 absolute = absoluteTransformation();
    const glm::mat4 parentAbsolute = parent ? parent->absoluteTransformation() : glm::mat4(1.0f);
    setParent(parent);
    transformation_ = glm::inverse(parentAbsolute) * absolute;
    return *this;
}

SceneObject& SceneObject::setTransformation(const glm::mat4& m)
{
    transformation_ = m;
    return *this;
}

// Side matters: for an object turned 90 degrees about z, translate by (1, 0, 0) moves it along the
// parent's x, while translateLocal moves it along the parent's y.
SceneObject& SceneObject::transform(const glm::mat4& m) { return setTransformation(m * transformation_); }
SceneObject& SceneObject::transformLocal(const glm::mat4& m) { return setTransformation(transformation_ * m); }
SceneObject& SceneObject::translate(const glm::vec3& v) { return transform(glm::translate(glm::mat4(1.0f), v)); }
SceneObject& SceneObject::translateLocal(const glm::vec3& v) { return transformLocal(glm::translate(glm::mat4(1.0f), v)); }
SceneObject& SceneObject::rotate(float radians, const glm::vec3& axis)
{
    return transform(glm::rotate(glm::mat4(1.0f), radians, axis));
}
SceneObject& SceneObject::rotateLocal(float radians, const glm::vec3& axis)
{
    return transformLocal(glm::rotate(glm::mat4(1.0f), radians, axis));
}
SceneObject& SceneObject::scale(const glm::vec3& v) { return transform(glm::scale(glm::mat4(1.0f), v)); }

SceneObject& SceneObject::setTranslation(const glm::vec3& v)
{
    transformation_[3] = glm::vec4(v, transformation_[3][3]);
    return *this;
}

glm::mat4 SceneObject::absoluteTransformation() const
{
    glm::mat4 m = transformation_;
    // Each ancestor multiplies from the left, so the object's own matrix acts on a point first and
    // the root's last. Nothing is cached.
    for (const SceneObject* p = parent_; p; p = p->parent_)
        m = p->transformation_ * m;
    return m;
}

CustomSceneObject::~CustomSceneObject() = default;

const CustomSceneObject* owningPart(const SceneObject& object)
{
    for (const SceneObject* o = &object; o; o = o->parent())
        if (auto* part = dynamic_cast<const CustomSceneObject*>(o))
            return part;
    return nullptr;
}

bool partVisible(const SceneObject& object)
{
    // Only the nearest part counts: hiding a part does not hide another part linked below it.
    const CustomSceneObject* part = owningPart(object);
    return !part || part->visible;
}

Camera::~Camera() = default;

glm::mat4 Camera::cameraMatrix() const { return glm::inverse(object().absoluteTransformation()); }

void Camera::draw(DrawableGroup& group)
{
    // The view matrix is computed once for the whole group. Visibility is not checked here.
    const glm::mat4 view = cameraMatrix();
    for (std::size_t i = 0; i < group.size(); ++i)
        group[i].draw(view * group[i].object().absoluteTransformation(), *this);
}

glm::ivec2 imagePixel(glm::vec2 position, glm::ivec2 size)
{
    auto axis = [](float p, int extent) {
        const float scaled = std::isfinite(p) ? p * static_cast<float>(extent) : 0.0f;
        // Clamped as a float first, since casting an out-of-range float to int is undefined, then
        // to the last pixel: 1.0 with extent 1024 gives 1024, held at 1023. NaN and both
        // infinities give 0.
        return std::clamp(static_cast<int>(std::clamp(scaled, -1.0f, static_cast<float>(extent))), 0, extent - 1);
    };
    const int x = axis(position.x, size.x);
    const int y = axis(position.y, size.y);
    // Flips the row for GL: y = 0.25 of 1024 is row 256 from the top and 767 from the bottom.
    return {x, size.y - y - 1};
}

glm::vec3 unprojectPoint(glm::vec2 position, float depth, glm::ivec2 size, const glm::mat4& cameraAbsolute,
                         const glm::mat4& projection)
{
    const glm::ivec2 pixel = imagePixel(position, size);
    // Maps pixel and depth from window range to -1..1: column 512 of 1024 gives 0, and depth 0.5
    // gives 0.
    const glm::vec4 ndc(2.0f * static_cast<float>(pixel.x) / static_cast<float>(size.x) - 1.0f,
                        2.0f * static_cast<float>(pixel.y) / static_cast<float>(size.y) - 1.0f, 2.0f * depth - 1.0f, 1.0f);
    const glm::vec4 p = cameraAbsolute * glm::inverse(projection) * ndc;
    // Undoing a perspective projection leaves w different from 1, so the division is what yields
    // the actual point.
    return glm::vec3(p) / p.w;
}

} // namespace Kelvara::KTR3DRendering
