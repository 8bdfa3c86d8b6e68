// Field description of packages and state records. Each class names its fields once, in
// visitFields, base class first:
//
//     void LiftingCollumnMovementStateInfo::visitFields(FieldVisitor& v)
//     {
//         MovementStateInfo::visitFields(v);
//         v.field("isStalled", isStalled, Field_NotServed);
//     }
//
// Copying (cloneFrom, copyFieldsFrom), the network mirror (syncFromNetwork, cacheOnNetwork) and
// the parameter check (invalidParameters) are driven from that list, so a new family's package or
// record is its field list plus className and factories.
//
// Generic access by name, for panels and bindings:
//     for (const FieldRef& f : describeFields(record)) ...   // names, kinds and flags, in order
//     if (auto f = findField(record, "currentPos")) { float* p = f->as<float>(); ... }
//     f->withValue([](auto& value) { ... });               // typed access without a switch
//     fieldText(record, "isHomed") / setFieldText(record, "units", "1")  // as text
// A FieldRef points into the object it was taken from and is valid while that object lives.
#pragma once

#include "QV_API/Export.h"

#ifndef SWIG

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace QV_API_EXPORT Kelvara {

enum FieldFlags : unsigned {
    Field_Default = 0,
    // No network topic: neither served nor taken from "/set".
    Field_NotServed = 1u << 0,
    // Not passed by cloneFrom, so not through the update package either.
    Field_NotCloned = 1u << 1,
};

enum class FieldKind { Float, Double, Int, Unsigned, Byte, Bool, String, Enum, FloatList, ByteList };

// An enum member seen as an int.
class EnumView {
public:
    EnumView() = default;
    template <typename E> explicit EnumView(E& value)
        : ptr_(&value)
        , get_([](const void* p) { return static_cast<int>(*static_cast<const E*>(p)); })
        , set_([](void* p, int v) { *static_cast<E*>(p) = static_cast<E>(v); })
    {
    }
    int get() const { return get_(ptr_); }
    void set(int value) const { set_(ptr_, value); }

private:
    void* ptr_ = nullptr;
    int (*get_)(const void*) = nullptr;
    void (*set_)(void*, int) = nullptr;
};

// One described field of one object: its name, kind, flags and where its value lives.
class FieldRef {
public:
    const char* name = "";
    FieldKind kind = FieldKind::Int;
    unsigned flags = Field_Default;
    void* ptr = nullptr;
    EnumView enumView; // kind Enum only
    // Lists: each element is served as its own topic, named by this pattern with the element's
    // number (counted from firstElement); none gives "<name>[{}]" from 0.
    const char* elementPattern = nullptr;
    int firstElement = 0;

    // The value as T when the field is of that kind (int for an enum is not offered: use enumView).
    template <typename T> T* as() const { return kindOf<T>() == kind ? static_cast<T*>(ptr) : nullptr; }

    // Calls f with the typed value (an EnumView for an enum) and returns its result.
    template <typename F> decltype(auto) withValue(F&& f) const
    {
        switch (kind) {
        case FieldKind::Float: return f(*static_cast<float*>(ptr));
        case FieldKind::Double: return f(*static_cast<double*>(ptr));
        case FieldKind::Int: return f(*static_cast<int*>(ptr));
        case FieldKind::Unsigned: return f(*static_cast<unsigned*>(ptr));
        case FieldKind::Byte: return f(*static_cast<uint8_t*>(ptr));
        case FieldKind::Bool: return f(*static_cast<bool*>(ptr));
        case FieldKind::String: return f(*static_cast<std::string*>(ptr));
        case FieldKind::FloatList: return f(*static_cast<std::vector<float>*>(ptr));
        case FieldKind::ByteList: return f(*static_cast<std::vector<uint8_t>*>(ptr));
        case FieldKind::Enum: break;
        }
        EnumView view = enumView;
        return f(view);
    }

    template <typename T> static constexpr FieldKind kindOf()
    {
        if constexpr (std::is_same_v<T, float>) return FieldKind::Float;
        else if constexpr (std::is_same_v<T, double>) return FieldKind::Double;
        else if constexpr (std::is_same_v<T, int>) return FieldKind::Int;
        else if constexpr (std::is_same_v<T, unsigned>) return FieldKind::Unsigned;
        else if constexpr (std::is_same_v<T, uint8_t>) return FieldKind::Byte;
        else if constexpr (std::is_same_v<T, bool>) return FieldKind::Bool;
        else if constexpr (std::is_same_v<T, std::string>) return FieldKind::String;
        else if constexpr (std::is_same_v<T, std::vector<float>>) return FieldKind::FloatList;
        else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return FieldKind::ByteList;
        else return FieldKind::Enum;
    }
};

// Receives each field a visitFields names. Classes describe their fields with field(); a visitor
// implements visit().
class FieldVisitor {
public:
    virtual ~FieldVisitor() = default;
    virtual void visit(const FieldRef& field) = 0;

    void field(const char* name, float& v, unsigned flags = Field_Default) { plain(name, v, flags); }
    void field(const char* name, double& v, unsigned flags = Field_Default) { plain(name, v, flags); }
    void field(const char* name, int& v, unsigned flags = Field_Default) { plain(name, v, flags); }
    void field(const char* name, unsigned& v, unsigned flags = Field_Default) { plain(name, v, flags); }
    void field(const char* name, uint8_t& v, unsigned flags = Field_Default) { plain(name, v, flags); }
    void field(const char* name, bool& v, unsigned flags = Field_Default) { plain(name, v, flags); }
    void field(const char* name, std::string& v, unsigned flags = Field_Default) { plain(name, v, flags); }
    void field(const char* name, std::vector<uint8_t>& v, unsigned flags = Field_Default) { plain(name, v, flags); }
    // A list served one topic per element, for example ("Ri", Ri, Field_Default, "Ri_{}", 1).
    void field(const char* name, std::vector<float>& v, unsigned flags = Field_Default,
               const char* elementPattern = nullptr, int firstElement = 0)
    {
        FieldRef ref = make(name, v, flags);
        ref.elementPattern = elementPattern;
        ref.firstElement = firstElement;
        visit(ref);
    }
    template <typename E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
    void field(const char* name, E& v, unsigned flags = Field_Default)
    {
        FieldRef ref;
        ref.name = name;
        ref.kind = FieldKind::Enum;
        ref.flags = flags;
        ref.ptr = &v;
        ref.enumView = EnumView(v);
        visit(ref);
    }

private:
    template <typename T> static FieldRef make(const char* name, T& v, unsigned flags)
    {
        FieldRef ref;
        ref.name = name;
        ref.kind = FieldRef::kindOf<T>();
        ref.flags = flags;
        ref.ptr = &v;
        return ref;
    }
    template <typename T> void plain(const char* name, T& v, unsigned flags) { visit(make(name, v, flags)); }
};

// Calls f(const FieldRef&) for each field of `object` (anything with visitFields).
template <typename Described, typename F> void forEachField(Described& object, F&& f)
{
    struct Adapter : FieldVisitor {
        F& f;
        explicit Adapter(F& f) : f(f) {}
        void visit(const FieldRef& field) override { f(field); }
    } adapter(f);
    object.visitFields(adapter);
}

template <typename Described> std::vector<FieldRef> describeFields(Described& object)
{
    std::vector<FieldRef> fields;
    forEachField(object, [&](const FieldRef& field) { fields.push_back(field); });
    return fields;
}

template <typename Described> std::optional<FieldRef> findField(Described& object, const std::string& name)
{
    std::optional<FieldRef> found;
    forEachField(object, [&](const FieldRef& field) {
        if (!found && name == field.name)
            found = field;
    });
    return found;
}

// Reads the whole text, surrounding blanks aside, as one value of T (float, double, int,
// unsigned, byte or bool): no trailing text, no NaN or infinity, nothing out of range; a bool is
// 0, 1, true or false in any case. False, and `value` unchanged, otherwise. The MQTT mirror reads
// "/set" values with it too.
template <typename T> bool parseValueText(std::string_view text, T& value);

// A value as text: floats with six significant digits, ints in decimal, bools as 0 or 1, enums as
// their int, lists as their elements separated by spaces.
std::string fieldValueText(const FieldRef& field);
// Sets a value from text in the same form; false (and the value unchanged) when the text is not
// one, or is a non-finite number.
bool setFieldValueText(const FieldRef& field, const std::string& text);

template <typename Described> std::optional<std::string> fieldText(Described& object, const std::string& name)
{
    if (auto field = findField(object, name))
        return fieldValueText(*field);
    return std::nullopt;
}

template <typename Described> bool setFieldText(Described& object, const std::string& name, const std::string& text)
{
    auto field = findField(object, name);
    return field && setFieldValueText(*field, text);
}

// Copies into `to` the fields it shares with `from`: the leading fields of both lists that match
// in name and kind (all of them for objects of one class; the common base's for others). Fields
// carrying any of `skipFlags` are matched but not copied.
template <typename Described> void copySharedFields(Described& to, Described& from, unsigned skipFlags)
{
    if (&to == &from)
        return;
    const std::vector<FieldRef> source = describeFields(from);
    size_t index = 0;
    bool matching = true;
    forEachField(to, [&](const FieldRef& field) {
        if (!matching || index >= source.size() || source[index].kind != field.kind ||
            std::string_view(source[index].name) != field.name) {
            matching = false;
            return;
        }
        const FieldRef& other = source[index++];
        if (field.flags & skipFlags)
            return;
        if (field.kind == FieldKind::Enum)
            field.enumView.set(other.enumView.get());
        else
            field.withValue([&](auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (!std::is_same_v<T, EnumView>)
                    value = *static_cast<T*>(other.ptr);
            });
    });
}

// Pairs of fields of two objects of one class, worked out once, for a copy that does no lookup,
// string work or allocation per call (strings and lists aside, which assign).
class FieldCopyPlan {
public:
    FieldCopyPlan() = default;
    // A copy plans afresh: its pointers would be the source's.
    FieldCopyPlan(const FieldCopyPlan&) {}
    FieldCopyPlan& operator=(const FieldCopyPlan&) { return *this; }

    // Copies every field of `from` into `to`, both of the dynamic type `type`.
    template <typename Described> void copy(Described& to, Described& from, const std::type_info& type)
    {
        if (&from != source_ || !type_ || *type_ != type) {
            plan(to, from);
            source_ = &from;
            type_ = &type;
        }
        run();
    }

private:
    struct Pair {
        FieldKind kind;
        void* to;
        void* from;
        EnumView toEnum;
        EnumView fromEnum;
    };
    template <typename Described> void plan(Described& to, Described& from)
    {
        pairs_.clear();
        const std::vector<FieldRef> source = describeFields(from);
        size_t index = 0;
        forEachField(to, [&](const FieldRef& field) {
            if (index < source.size() && source[index].kind == field.kind) {
                pairs_.push_back({field.kind, field.ptr, source[index].ptr, field.enumView, source[index].enumView});
                ++index;
            }
        });
        // Kept for as long as the copy is made again, so no more than it needs.
        pairs_.shrink_to_fit();
    }
    void run();

    std::vector<Pair> pairs_;
    const void* source_ = nullptr;
    const std::type_info* type_ = nullptr;
};

} // namespace Kelvara

#endif
