// The bundle's key table: the pass-through of every key and the conversions between MATLAB data
// arrays and the library's types. The generated registration (from BrantelControl.i) names each
// member through a typed address; the templates here derive its key text, its input count and its
// conversions from that address's type, so the keys always match the headers.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QV_API_MATLABPackage/PassThrough.h"

namespace Kelvara {
class ApiCommandPackage;
class CommandStatus;
class CommandStatusControlMethods;
class CompositeFrameBase;
class ControlSystem;
class controlGuiInterface;
class DeviceController;
class DeviceInfo;
class ZaberAxisInfo;
} // namespace Kelvara

namespace qv::matlab {

namespace md = ::matlab::data;

// Classes and enumerations MATLAB knows: specialised by the generated table (an enumeration with
// `values`, its enumerators, and `names`, their names).
template <class T> struct ClassInfo { static constexpr int id = 0; static constexpr const char* name = nullptr; };
// A null name marks an enumeration the table does not know; isEnum is then false and members using
// it are skipped.
template <class T> struct EnumInfo { static constexpr const char* name = nullptr; };

// The bundle's own errors. Each reaches the error callback with its identifier and text.
struct BundleError : std::runtime_error {
    using std::runtime_error::runtime_error;
    // Virtual so that guarded, which catches by reference to this type, reports the identifier of
    // the actual error.
    virtual const char* identifier() const noexcept { return "mwCppInterfaceException"; }
};
// A struct naming an object of a class that does not fit the parameter.
struct mwCppInterfaceExceptionAccessViolation : BundleError {
    mwCppInterfaceExceptionAccessViolation() : BundleError("AccessViolation") {}
};
struct FunctionTypeError : BundleError {
    using BundleError::BundleError;
    const char* identifier() const noexcept override { return "mwCppInterfaceExceptionForFunctionType"; }
};

// Element types of the "V/" arrays and their class IDs (beside the classes' own).
enum ElementId : int { CharId = 1001, FloatId = 1002, IntId = 1003, UnsignedCharId = 1004 };
// Added to a class ID to give the ID of its shared pointer type: class 12 goes out with
// sharedPtrClassID 2012.
constexpr int sharedPtrIdOffset = 2000;
// Classes MATLAB knows by name only (internals, serial handlers, the motion library's objects):
// readable as addresses, never passed back.
constexpr int opaqueClassId = 3000;
// An id of 0 means that E is not numeric, and much of the code branches on that. The Matlab type
// is the element type of whole arrays; single values cross as int64 or double instead.
template <class E> struct ElementInfo { static constexpr int id = 0; };
template <> struct ElementInfo<char> { static constexpr int id = CharId; static constexpr const char* name = "char"; using Matlab = int8_t; };
template <> struct ElementInfo<float> { static constexpr int id = FloatId; static constexpr const char* name = "float"; using Matlab = float; };
template <> struct ElementInfo<int> { static constexpr int id = IntId; static constexpr const char* name = "int"; using Matlab = int32_t; };
template <> struct ElementInfo<unsigned char> { static constexpr int id = UnsignedCharId; static constexpr const char* name = "unsigned char"; using Matlab = uint8_t; };

// ---- lifetimes and ownership (Bundle.cpp) ----

// What an object is to the library, which decides whether the library still uses it and the order
// in which the bundle releases what it holds when it is unloaded (this order).
enum class Category : uint8_t { Package, Device, Axis, Controller, Rig, ControlSystem, Window, Other };

template <class C>
constexpr Category categoryOf()
{
    if constexpr (std::is_base_of_v<Kelvara::ApiCommandPackage, C>) return Category::Package;
    else if constexpr (std::is_base_of_v<Kelvara::DeviceInfo, C>) return Category::Device;
    else if constexpr (std::is_base_of_v<Kelvara::ZaberAxisInfo, C>) return Category::Axis;
    else if constexpr (std::is_base_of_v<Kelvara::DeviceController, C>) return Category::Controller;
    else if constexpr (std::is_base_of_v<Kelvara::CompositeFrameBase, C>) return Category::Rig;
    else if constexpr (std::is_base_of_v<Kelvara::ControlSystem, C>) return Category::ControlSystem;
    else if constexpr (std::is_base_of_v<Kelvara::controlGuiInterface, C>) return Category::Window;
    else return Category::Other;
}

// The object as the base class of its category (what the ownership checks look at).
template <class C>
void* categoryBase(C* object)
{
    constexpr Category c = categoryOf<C>();
    if constexpr (c == Category::Package) return static_cast<Kelvara::ApiCommandPackage*>(object);
    else if constexpr (c == Category::Device) return static_cast<Kelvara::DeviceInfo*>(object);
    else if constexpr (c == Category::Axis) return static_cast<Kelvara::ZaberAxisInfo*>(object);
    else if constexpr (c == Category::Controller) return static_cast<Kelvara::DeviceController*>(object);
    else if constexpr (c == Category::Rig) return static_cast<Kelvara::CompositeFrameBase*>(object);
    else if constexpr (c == Category::ControlSystem) return static_cast<Kelvara::ControlSystem*>(object);
    else return const_cast<std::remove_cv_t<C>*>(object);
}

// How long the object behind a handle lives: while what it watches lives (an object the bundle or
// the library holds by shared pointer, or the shared part of a status), while the object it lies
// in or was reached through lives, and while the registry it was found in still lists it.
struct Life {
    std::weak_ptr<const void> watched;
    bool watches = false;
    std::shared_ptr<const Life> within;
    bool (*listed)(const void* registry, const void* object) = nullptr;
    const void* registry = nullptr;
    const void* object = nullptr;
    bool live() const;
};
using LifePtr = std::shared_ptr<const Life>;
LifePtr watching(std::weak_ptr<const void> watched);

// What the bundle keeps for MATLAB: shared pointers it made, by the address of the heap-held
// shared pointer it handed out (the object's handle lives while the object does: the bundle's
// hold, or another holder's). Nothing else is ever freed through a handle.
struct KeptPointer {
    std::shared_ptr<void> object; // shares ownership with the heap shared pointer
    std::unique_ptr<void, void (*)(void*)> heap;
    int classId;
    size_t size; // bytes of the object from its address (its members' handles lie within)
    Category category;
    void* base; // the object as its category's base class
    uint64_t serial = 0;
};

// A growable vector or a fixed block of elements: the bundle's own ("V/.../createBySize",
// "createByData") or a view of a data member (never freed, never resized through a view).
// Class elements of a vector are held by pointer, so a vector grows without copying one.
struct ArrayRecord {
    int elementId = 0;
    bool vector = false;
    bool owned = false;
    size_t count = 0;              // fixed blocks
    std::shared_ptr<void> storage; // owned arrays: the vector or the block
    LifePtr life;                  // views: the object whose member it is
    Category category = Category::Other;
    // Class arrays: each element as its category's base class.
    std::vector<void*> (*elementBases)(const ArrayRecord&) = nullptr;
    uint64_t serial = 0;
};

struct Upcast {
    int target;
    // Applied first to last, each taking the result of the one before, from the object's own class
    // up to the target.
    std::vector<void* (*)(void*)> steps;
};

struct ClassRecord {
    std::string name;
    std::vector<Upcast> ancestors;
    Category category = Category::Other;
};

class Registry;
void throwNotMatching();
md::ArrayFactory& factory();
const ClassRecord* classRecord(int id);
bool derivesFrom(int classId, int ancestorId);
void* upcastTo(void* address, int fromId, int toId);
void keep(void* heapPtr, KeptPointer kept);
std::shared_ptr<void> keptObject(void* heapPtr, int* classId);
// "D/": true when the handle named a shared pointer the bundle keeps (released now, or once the
// library no longer uses the object).
bool releaseKept(void* heapPtr, int classId);
void recordArray(void* address, ArrayRecord record);
// A copy of the record (null when unknown), so it stays valid whatever happens to the table.
std::shared_ptr<ArrayRecord> findArray(void* address);
bool freeArray(void* address);
// Whether the library still uses an object of the category (given as its category's base).
bool objectInUse(Category category, void* base);
// Holds what MATLAB released (an element, given as its category's base, or a whole array) until
// the library no longer uses it.
void holdUntilUnused(std::shared_ptr<void> owner, Category category, void* base, std::shared_ptr<ArrayRecord> array);
// A controller or control system the bundle made (alive while `life` is): the ownership checks
// follow only pointers to these.
void noteOwned(Category category, void* base, std::weak_ptr<const void> life);
// Releases what is held and no longer used (after a call that may have let something go; held
// packages only when statuses may have gone with what was freed).
void releaseUnused(bool packagesToo = false);
extern std::atomic<int> heldPending; // held objects that a call (not only a release) may let go
bool functionNameKnown(const std::string& name);

// Handles handed to MATLAB, by address and class, and how long their objects live.
void noteHandle(const void* address, int classId, LifePtr life, bool replace);
void noteSpan(const void* address, size_t size, LifePtr life);
LifePtr handleLife(const md::Array& input);
// Where a pointer result came from: the handle it was reached through, if any, and that handle's
// object as its category's base class.
struct Source {
    const md::Array* input = nullptr;
    Category category = Category::Other;
    const void* object = nullptr;
};
// Notes a pointer the library handed out through `source` (`status`: the same object, when it is a
// command status, which lives as long as its shared part).
void noteBorrowed(const void* address, int classId, const void* base, Kelvara::CommandStatus* status, const Source& source);
// A command was added for `package` (status null: look for it among the devices `owner` reaches).
void tiePackage(Kelvara::ApiCommandPackage* package, Kelvara::CommandStatus* status, Category ownerCategory,
                void* ownerBase);
// `object` is in use while the object of `user` lives.
void tieTo(void* object, const md::Array& user);

// ---- struct fields ----

md::StructArray objectStruct(const void* address, int classId);
md::StructArray keptStruct(const void* address, int classId, const void* heapPtr, int sharedPtrClassId);
md::StructArray containerStruct(const void* address, bool vector, size_t count, int elementId);
uint64_t fieldU64(const md::StructArray& s, const char* name);
int64_t scalarI64(const md::Array& a);
double scalarDouble(const md::Array& a);
std::string textOf(const md::Array& a);
md::Array textArray(const std::string& text);
bool hasField(const md::StructArray& s, const char* name);

// The object a struct names, converted to class `target` (null for a null address). A handle that
// the bundle never handed out, or whose object is gone, is an error.
void* objectPointer(const md::Array& input, int target);

// ---- tags and key texts ----

template <class T> struct IsSharedPtr : std::false_type {};
template <class T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type { using element = T; };

// const is removed first, so const C and C count as the same class.
template <class T> constexpr bool isClass = ClassInfo<std::remove_cv_t<T>>::id != 0;
template <class T> constexpr bool isEnum = std::is_enum_v<T> && EnumInfo<T>::name != nullptr;

template <class T>
std::string baseTag()
{
    using U = std::remove_cv_t<T>;
    // Strips const, so C* and const C* produce the same tag. Two overloads that differ only in
    // that would collide, and add would throw. The shared_ptr prefix is fixed text and does not
    // depend on the standard library in use.
    if constexpr (std::is_void_v<U>) return "void";
    else if constexpr (std::is_same_v<U, bool>) return "bool";
    else if constexpr (std::is_same_v<U, int>) return "int";
    else if constexpr (std::is_same_v<U, float>) return "float";
    else if constexpr (std::is_same_v<U, std::string>) return "std::string";
    else if constexpr (std::is_same_v<U, std::function<void(bool)>>) return "std::function<void(bool)>";
    else if constexpr (IsSharedPtr<U>::value) return "std::__1::shared_ptr<" + baseTag<typename IsSharedPtr<U>::element>() + ">";
    else if constexpr (isEnum<U>) return EnumInfo<U>::name;
    else if constexpr (isClass<U>) return ClassInfo<U>::name;
    else return "?"; // only in the texts of skipped members
}

template <class T>
std::string tag()
{
    // The const reference has to be tested before the plain one, which would match it too. An int
    // gives "[int]", a const std::string& gives "[std::string]ConstRef" and a pointer to class C
    // gives C's name in brackets followed by "Ptr".
    if constexpr (std::is_pointer_v<T>) return "[" + baseTag<std::remove_pointer_t<T>>() + "]Ptr";
    else if constexpr (std::is_lvalue_reference_v<T> && std::is_const_v<std::remove_reference_t<T>>)
        return "[" + baseTag<std::remove_reference_t<T>>() + "]ConstRef";
    else if constexpr (std::is_lvalue_reference_v<T>) return "[" + baseTag<std::remove_reference_t<T>>() + "]Ref";
    else return "[" + baseTag<T>() + "]";
}

template <class... A>
std::string argTags()
{
    if constexpr (sizeof...(A) == 0) return "";
    else {
        // The text is empty only before the first tag, which therefore gets "@" while the rest get
        // ",": int and const std::string& become "@[int],[std::string]ConstRef". The comma fold
        // runs from left to right, so the order is that of the parameters.
        std::string out;
        ((out += (out.empty() ? "@" : ",") + tag<A>()), ...);
        return out;
    }
}

// ---- which types cross, and how ----

// std::atomic members (and the library's copyable atomics) cross as their value.
template <class T, class = void> struct AtomicValue { static constexpr bool value = false; };
// Having a value_type is not enough, as std::string and std::vector have one too; the type must
// also be or derive from std::atomic of it.
template <class T>
struct AtomicValue<T, std::void_t<typename T::value_type>> {
    static constexpr bool value = std::is_base_of_v<std::atomic<typename T::value_type>, T>;
    using type = typename T::value_type;
};

template <class T> struct IsVectorType : std::false_type {};
template <class E> struct IsVectorType<std::vector<E>> : std::true_type {};

// A class whose objects MATLAB only sees the address of.
template <class U>
constexpr bool isOpaque = std::is_class_v<U> && ClassInfo<U>::id == 0 && !IsSharedPtr<U>::value &&
                          !IsVectorType<U>::value && !AtomicValue<U>::value && !std::is_same_v<U, std::string> &&
                          !std::is_same_v<U, std::function<void(bool)>>;

// These cross as a scalar or as text and carry no handle. Other arithmetic types such as double
// are not among them, so functions that use those are skipped.
template <class U>
constexpr bool valueType = std::is_same_v<U, bool> || std::is_same_v<U, int> || std::is_same_v<U, float> ||
                           std::is_same_v<U, std::string> || isEnum<U>;

template <class T>
constexpr bool sharedPtrOfClass()
{
    // Needs if constexpr, because the element type does not exist when T is no shared pointer and
    // naming it would not compile.
    if constexpr (IsSharedPtr<T>::value) return isClass<typename IsSharedPtr<T>::element>;
    else return false;
}

// An argument type the bundle can convert.
template <class A>
constexpr bool argSupported()
{
    using U = std::remove_cv_t<std::remove_reference_t<A>>;
    // Values and shared pointers may come by value or by const reference but not by plain
    // reference: the callee would write into Arg's temporary copy and MATLAB would never see the
    // change. Pointers have to point to a known class, so int* is refused.
    if constexpr (std::is_pointer_v<A>) return isClass<std::remove_pointer_t<A>>;
    else if constexpr (std::is_rvalue_reference_v<A>) return false;
    else if constexpr (valueType<U>) return !std::is_lvalue_reference_v<A> || std::is_const_v<std::remove_reference_t<A>>;
    else if constexpr (std::is_same_v<U, std::function<void(bool)>>) return true;
    else if constexpr (sharedPtrOfClass<U>()) return !std::is_lvalue_reference_v<A> || std::is_const_v<std::remove_reference_t<A>>;
    else return isClass<U>;
}

template <class R>
constexpr bool resultSupported()
{
    using U = std::remove_cv_t<std::remove_reference_t<R>>;
    // An object returned by value is moved or copied into a shared pointer the bundle keeps, hence
    // the demand for a copy constructor. References and pointers are handed out as addresses and
    // need none.
    if constexpr (std::is_void_v<R>) return true;
    else if constexpr (std::is_pointer_v<R>) return isClass<std::remove_pointer_t<R>>;
    else if constexpr (valueType<U>) return true;
    else if constexpr (sharedPtrOfClass<U>()) return true;
    else if constexpr (isClass<U>) return std::is_reference_v<R> || std::is_copy_constructible_v<U>;
    else return false;
}

void checkIntRange(int64_t value, int64_t lo, int64_t hi, const char* what);
[[noreturn]] void throwNoEnumerator(int64_t value, const char* enumeration);

template <class U>
U valueArg(const md::Array& input)
{
    if constexpr (std::is_same_v<U, bool>) {
        const int64_t v = scalarI64(input);
        checkIntRange(v, 0, 1, "bool");
        return v != 0;
    } else if constexpr (std::is_same_v<U, int>) {
        const int64_t v = scalarI64(input);
        checkIntRange(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "int");
        return static_cast<int>(v);
    } else if constexpr (std::is_same_v<U, float>) {
        const double v = scalarDouble(input);
        if (std::isfinite(v) && std::fabs(v) > double(std::numeric_limits<float>::max()))
            throw BundleError("ValueOutOfRange: the value does not fit float");
        return static_cast<float>(v);
    } else if constexpr (std::is_same_v<U, std::string>) {
        return textOf(input);
    } else {
        // Only the enumerators: any other number would reach the library as a value it never names.
        const int64_t v = scalarI64(input);
        for (U e : EnumInfo<U>::values)
            if (static_cast<int64_t>(e) == v)
                return e;
        throwNoEnumerator(v, EnumInfo<U>::name);
    }
}

template <class T>
std::shared_ptr<T> sharedArg(const md::Array& input)
{
    md::StructArray s(input);
    // A null address stands for an empty shared pointer, which the callee receives as such; no
    // other field is read then.
    if (fieldU64(s, "address") == 0)
        return nullptr;
    if (!hasField(s, "sharedPtrAddress"))
        throw BundleError("NotASharedPointer: the object is not held by a shared pointer of this bundle");
    int classId = 0;
    // Serves only as a key for the lookup. What is converted below is the object and class from
    // the table, not the address and classID in the struct.
    void* heap = reinterpret_cast<void*>(fieldU64(s, "sharedPtrAddress"));
    std::shared_ptr<void> object = keptObject(heap, &classId);
    if (!object)
        throw BundleError("NotASharedPointer: the object is not held by a shared pointer of this bundle");
    void* converted = upcastTo(object.get(), classId, ClassInfo<T>::id);
    if (!converted)
        throw mwCppInterfaceExceptionAccessViolation();
    // The aliasing constructor points at the base part but shares the ownership of the whole
    // object, so the callee may keep its copy after MATLAB has released the handle.
    return std::shared_ptr<T>(object, static_cast<T*>(converted));
}

std::function<void(bool)> functionArg(const md::Array& input);

// Holds one converted argument for the duration of the call. A null pointer is refused unless the
// function takes null (NullPasses: it checks for null itself, or null has a meaning).
template <class A, bool NullPasses = false>
struct Arg {
    using U = std::remove_cv_t<std::remove_reference_t<A>>;
    static constexpr bool pointer = std::is_pointer_v<A>;
    static constexpr bool byValue = valueType<U> || IsSharedPtr<U>::value || std::is_same_v<U, std::function<void(bool)>>;
    using Stored = std::conditional_t<pointer, A, std::conditional_t<byValue, U, U*>>;
    // The value itself for types that cross by value, otherwise a pointer to the caller's object.
    // References given out by get() lead here or to that object, so the Arg has to outlive the
    // call.
    Stored held;

    explicit Arg(const md::Array& input) : held(convert(input)) {}

    static Stored convert(const md::Array& input)
    {
        if constexpr (pointer) {
            using C = std::remove_cv_t<std::remove_pointer_t<A>>;
            auto* p = static_cast<A>(objectPointer(input, ClassInfo<C>::id));
            if (!p && !NullPasses)
                throw BundleError("NullArgument: the library would follow this pointer; a null address is refused");
            return p;
        } else if constexpr (valueType<U>) {
            return valueArg<U>(input);
        } else if constexpr (IsSharedPtr<U>::value) {
            return sharedArg<typename IsSharedPtr<U>::element>(input);
        } else if constexpr (std::is_same_v<U, std::function<void(bool)>>) {
            return functionArg(input);
        } else {
            auto* p = static_cast<U*>(objectPointer(input, ClassInfo<U>::id));
            if (!p)
                throw BundleError("NullArgument: an object is required here, not a null address");
            return p;
        }
    }

    A get()
    {
        // A by-value parameter is moved out, so get() is to be called once. A const reference
        // refers to the stored value, and a class passed by value is copied from the caller's
        // object.
        if constexpr (pointer) return held;
        else if constexpr (byValue) {
            if constexpr (std::is_lvalue_reference_v<A>) return held;
            else return std::move(held);
        } else return *held;
    }
};

// Shared pointers handed to MATLAB are held on the heap so their address can name them.
template <class T>
md::Array keepShared(std::shared_ptr<T> sp, size_t size = sizeof(std::remove_cv_t<T>))
{
    using U = std::remove_cv_t<T>;
    const int id = ClassInfo<U>::id;
    if (!sp)
        return objectStruct(nullptr, id);
    auto* heap = new std::shared_ptr<T>(sp);
    const void* address = sp.get();
    U* object = const_cast<U*>(sp.get());
    keep(heap, KeptPointer{std::const_pointer_cast<U>(sp),
                           std::unique_ptr<void, void (*)(void*)>(heap, [](void* p) { delete static_cast<std::shared_ptr<T>*>(p); }),
                           id, size, categoryOf<U>(), categoryBase(object)});
    return keptStruct(address, id, heap, id + sharedPtrIdOffset);
}

template <class C>
Source sourceOf(const md::Array& input, C* object)
{
    return Source{&input, categoryOf<C>(), categoryBase(object)};
}

// A pointer the library handed out: not MATLAB's to free, and valid while its owner lives.
template <class C>
md::Array borrowedStruct(C* object, const Source& source)
{
    using U = std::remove_cv_t<C>;
    const int id = ClassInfo<U>::id;
    if (!object)
        return objectStruct(nullptr, id);
    U* p = const_cast<U*>(object);
    Kelvara::CommandStatus* status = nullptr;
    if constexpr (std::is_base_of_v<Kelvara::CommandStatus, U>)
        status = p;
    noteBorrowed(p, id, categoryBase(p), status, source);
    return objectStruct(p, id);
}

template <class R, class F>
void produce(void* context, OutputFn output, F&& call, const Source& source = {})
{
    using U = std::remove_cv_t<std::remove_reference_t<R>>;
    if constexpr (std::is_void_v<R>) {
        call();
        output(context, 0, nullptr);
        return;
    } else {
        md::Array result;
        if constexpr (std::is_pointer_v<R>) {
            result = borrowedStruct(call(), source);
        } else if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, int> || isEnum<U>) {
            result = factory().createScalar<int64_t>(static_cast<int64_t>(call()));
        } else if constexpr (std::is_same_v<U, float>) {
            result = factory().createScalar<double>(call());
        } else if constexpr (std::is_same_v<U, std::string>) {
            result = textArray(call());
        } else if constexpr (IsSharedPtr<U>::value) {
            result = keepShared(call());
        } else if constexpr (std::is_reference_v<R>) {
            result = borrowedStruct(&call(), source);
        } else {
            result = keepShared(std::make_shared<U>(call()), sizeof(U));
        }
        output(context, 1, &result);
    }
}

// Runs one pass-through: errors of every kind go to the error callback, none leave.
void guarded(void* context, ErrorFn error, void (*body)(void*, void*), void* state);

template <class F>
void guard(void* context, ErrorFn error, F&& body)
{
    // A lambda without captures becomes the plain function pointer guarded expects and recovers
    // the body's type from the state pointer. The body must be passed as a temporary, since F*
    // cannot be formed when F is a reference.
    guarded(context, error, [](void* state, void*) { (*static_cast<F*>(state))(); }, &body);
}

template <bool NullPasses, class... A, class F, size_t... I>
decltype(auto) applyArgs(md::Array* inputs, F&& call, std::index_sequence<I...>)
{
    // Braced initialisation converts the inputs in order.
    std::tuple<Arg<A, NullPasses>...> args{Arg<A, NullPasses>(inputs[I])...};
    return call(std::get<I>(args).get()...);
}

template <bool NullPasses, class... A, class F>
decltype(auto) withArgs(md::Array* inputs, F&& call)
{
    return applyArgs<NullPasses, A...>(inputs, std::forward<F>(call), std::index_sequence_for<A...>{});
}

template <class C>
C& selfArg(const md::Array& input)
{
    // objectPointer has moved the address to the C part already, so a method of a base class also
    // works on a handle of a derived one.
    auto* self = static_cast<C*>(objectPointer(input, ClassInfo<C>::id));
    if (!self)
        throw BundleError("NullArgument: the object is a null address");
    return *self;
}

// ---- signatures ----

template <class F> struct Signature;
// The general template is left undefined, so a member function with another form, such as a
// noexcept or ref-qualified one, stops the build. Static methods use the plain function pointer
// form.
template <class R, class C, class... A> struct Signature<R (C::*)(A...)> {
    using Result = R; using Class = C; using Args = std::tuple<A...>;
};
template <class R, class C, class... A> struct Signature<R (C::*)(A...) const> {
    using Result = R; using Class = C; using Args = std::tuple<A...>;
};
template <class R, class... A> struct Signature<R (*)(A...)> {
    using Result = R; using Args = std::tuple<A...>;
};

template <class Tuple> struct AllArgs;
template <class... A> struct AllArgs<std::tuple<A...>> {
    // With no parameters the fold gives true and the count is 0, so such functions are registered
    // like the others.
    static constexpr bool supported = (argSupported<A>() && ...);
    static constexpr size_t count = sizeof...(A);
    static std::string tags() { return argTags<A...>(); }
};

// Copies that would share a control system's, controller's, status's, rig's or window's
// internals (their threads, ports and watchdogs) are refused.
template <class T>
constexpr bool copyAllowed = std::is_copy_constructible_v<T> && !std::is_abstract_v<T> &&
                             !std::is_base_of_v<Kelvara::ControlSystem, T> && !std::is_base_of_v<Kelvara::DeviceController, T> &&
                             !std::is_base_of_v<Kelvara::CommandStatusControlMethods, T> &&
                             !std::is_base_of_v<Kelvara::CompositeFrameBase, T> &&
                             !std::is_base_of_v<Kelvara::controlGuiInterface, T>;
// Stricter than copyAllowed, because replacing an existing object also needs an assignment
// operator, which for example a const member removes.
template <class T>
constexpr bool assignAllowed = std::is_copy_assignable_v<T> && copyAllowed<T>;

// Kept beside each key in order; the lookup itself does not use it. Count must stay last, since
// its value, 8, is the number of kinds before it.
enum class Kind { Destroy, Array, Method, StaticMethod, Constructor, Get, Set, Function, Count };

// The table under construction: each registration adds the keys its types allow and notes the
// ones they do not (`skipped`, for the count test).
class Registry {
public:
    template <class C, class... Bases> void cls();
    template <auto M, bool NullPasses = false> void method(const char* name);
    // A member of a base class offered as the named class's own (an override the headers do not
    // declare).
    template <class C, auto M> void methodAs(const char* name);
    template <auto M> void staticMethod(const char* name);
    template <auto F, bool NullPasses = false> void freeFunction(const char* name);
    template <class C, class... A> void constructor();
    template <auto D> void member(const char* name);
    template <auto F, bool NullPasses> void function(std::string prefix, const char* name, Kind kind);

    void add(std::string key, PassThrough fn, Kind kind);
    void skip(std::string what) { skipped.push_back(std::move(what)); }
    void addClass(int id, const char* name, Category category, std::vector<Upcast> direct);
    template <class E> void enumeration();

    struct Hash {
        using is_transparent = void;
        // With is_transparent and std::equal_to<> the table can be searched by string_view without
        // building a std::string. The standard guarantees that equal strings hash alike in both
        // forms.
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, PassThrough, Hash, std::equal_to<>> table;
    std::vector<std::pair<std::string, Kind>> order;
    std::vector<std::string> skipped;
    const char* currentClass = "";          // the class whose members are being registered
    std::vector<std::string> functionNames; // free functions, by which MATLAB names callbacks
    // Enumerations with their enumerators ("name=value"), for the interface description.
    std::vector<std::pair<std::string, std::vector<std::string>>> enumerations;
};

template <class From, class To>
void* upcastStep(void* p)
{
    // The void* must first become the type it really points to. With several bases the To part may
    // lie at an offset, say 16 bytes in, and a direct cast from void* would miss it.
    return static_cast<To*>(static_cast<From*>(p));
}

template <class C>
void destroyPass(void* context, OutputFn output, size_t count, md::Array* inputs, ErrorFn error);

template <class C>
void defaultConstruct(void* context, OutputFn output, size_t count, md::Array* inputs, ErrorFn error)
{
    // Answers the key without argument tags. The object is created already held by a shared
    // pointer, so the handle can also be used for shared pointer arguments.
    guard(context, error, [&] {
        if (count != 0)
            throwNotMatching();
        md::Array result = keepShared(std::make_shared<C>(), sizeof(C));
        output(context, 1, &result);
    });
}

template <class C, class... A>
void construct(void* context, OutputFn output, size_t count, md::Array* inputs, ErrorFn error)
{
    guard(context, error, [&] {
        if (count != sizeof...(A))
            throwNotMatching();
        md::Array result = keepShared(
            withArgs<false, A...>(inputs, [](auto&&... a) { return std::make_shared<C>(std::forward<decltype(a)>(a)...); }),
            sizeof(C));
        output(context, 1, &result);
    });
}

template <class C, class... Bases>
void Registry::cls()
{
    currentClass = ClassInfo<C>::name;
    addClass(ClassInfo<C>::id, ClassInfo<C>::name, categoryOf<C>(), {Upcast{ClassInfo<Bases>::id, {&upcastStep<C, Bases>}}...});
    add(std::string("D/") + ClassInfo<C>::name, &destroyPass<C>, Kind::Destroy);
    if constexpr (std::is_default_constructible_v<C> && !std::is_abstract_v<C>)
        add(std::string("A/") + ClassInfo<C>::name, &defaultConstruct<C>, Kind::Constructor);
    else
        skip(std::string("A/") + ClassInfo<C>::name + " (no default constructor)");
    if constexpr (copyAllowed<C>)
        add(std::string("A/") + ClassInfo<C>::name + argTags<const C&>(), &construct<C, const C&>, Kind::Constructor);
    else if constexpr (std::is_copy_constructible_v<C> && !std::is_abstract_v<C>)
        skip(std::string("A/") + ClassInfo<C>::name + argTags<const C&>() + " (refused: a copy would share internals)");
    else
        skip(std::string("A/") + ClassInfo<C>::name + argTags<const C&>() + " (not copyable)");
}

template <class C, class... A>
void Registry::constructor()
{
    // With no argument types the key equals the default constructor's from cls, and add would
    // throw for the duplicate. For a default-constructible class this is therefore called with
    // arguments only.
    const std::string key = std::string("A/") + ClassInfo<C>::name + argTags<A...>();
    if constexpr ((argSupported<A>() && ...))
        add(key, &construct<C, A...>, Kind::Constructor);
    else
        skip(key + " (argument type without a MATLAB form)");
}

template <class E>
void Registry::enumeration()
{
    std::vector<std::string> items;
    size_t i = 0;
    for (E e : EnumInfo<E>::values)
        items.push_back(std::string(EnumInfo<E>::names[i++]) + "=" + std::to_string(static_cast<int64_t>(e)));
    enumerations.emplace_back(EnumInfo<E>::name, std::move(items));
}

template <class Tuple> struct Invoke;
template <class... A> struct Invoke<std::tuple<A...>> {
    template <bool NullPasses, class F>
    static decltype(auto) run(md::Array* inputs, F&& call)
    {
        return withArgs<NullPasses, A...>(inputs, std::forward<F>(call));
    }
};

// ---- what a call leaves the library using ----

template <class T>
using PointeeOf = std::remove_cv_t<std::remove_pointer_t<std::decay_t<T>>>;

template <class T>
constexpr bool isPackagePointer()
{
    if constexpr (std::is_pointer_v<std::decay_t<T>>) return std::is_base_of_v<Kelvara::ApiCommandPackage, PointeeOf<T>>;
    else return false;
}

bool packageSubmitted(const Kelvara::ApiCommandPackage* package);

template <class A>
bool submittedNow(const A& arg)
{
    if constexpr (isPackagePointer<A>()) {
        const Kelvara::ApiCommandPackage* package = arg;
        return package && packageSubmitted(package);
    } else {
        return false;
    }
}

// After a call on `self` (of category SelfCat, its handle `selfInput`) with the converted
// arguments `args` that returned `result` (`before`: which packages were added before the call): a
// package added as a command is used while its status lives; an axis description added to a
// device, and a control system a rig was initialised with, while that device or rig lives.
template <Category SelfCat, class Result, class... A>
void noteUse(void* selfBase, const md::Array* selfInput, Result* result, const bool* before, A... args)
{
    size_t i = 0;
    auto one = [&](auto arg) {
        using T = decltype(arg);
        if constexpr (isPackagePointer<T>()) {
            Kelvara::ApiCommandPackage* package = arg;
            if (package && !before[i] && packageSubmitted(package)) {
                Kelvara::CommandStatus* status = nullptr;
                if constexpr (std::is_base_of_v<Kelvara::CommandStatus, std::remove_cv_t<Result>>)
                    status = result;
                tiePackage(package, status, SelfCat, selfBase);
            }
        } else if constexpr (std::is_pointer_v<T>) {
            constexpr Category argCat = categoryOf<PointeeOf<T>>();
            constexpr bool tied = (SelfCat == Category::Device && argCat == Category::Axis) ||
                                  (SelfCat == Category::Rig && argCat == Category::ControlSystem);
            if constexpr (tied)
                if (arg && selfInput)
                    tieTo(categoryBase(arg), *selfInput);
        }
        ++i;
    };
    (one(args), ...);
}

template <class... A>
constexpr bool anyTracked()
{
    return ((isPackagePointer<A>() || (std::is_pointer_v<A> && (categoryOf<PointeeOf<A>>() == Category::Axis ||
                                                                 categoryOf<PointeeOf<A>>() == Category::ControlSystem))) ||
            ...);
}

// Calls `call(args...)` and hands its result to MATLAB, noting what the call left in use.
template <class R, Category SelfCat, bool NullPasses, class... A, class F>
void callAndProduce(void* context, OutputFn output, md::Array* argInputs, void* selfBase, const md::Array* selfInput,
                    const Source& source, F&& call, std::tuple<A...>*)
{
    Invoke<std::tuple<A...>>::template run<NullPasses>(argInputs, [&](auto&&... a) {
        if constexpr (anyTracked<A...>()) {
            const bool before[] = {submittedNow(a)..., false};
            using U = std::remove_reference_t<R>;
            if constexpr (std::is_void_v<R>) {
                call(std::forward<decltype(a)>(a)...);
                noteUse<SelfCat, void>(selfBase, selfInput, nullptr, before, a...);
                output(context, 0, nullptr);
            } else if constexpr (std::is_pointer_v<U>) {
                U r = call(a...);
                noteUse<SelfCat, std::remove_pointer_t<U>>(selfBase, selfInput, r, before, a...);
                produce<R>(context, output, [&] { return r; }, source);
            } else {
                decltype(auto) r = call(a...);
                noteUse<SelfCat, void>(selfBase, selfInput, nullptr, before, a...);
                produce<R>(context, output, [&]() -> decltype(auto) { return static_cast<R>(r); }, source);
            }
        } else {
            produce<R>(context, output, [&]() -> decltype(auto) { return call(std::forward<decltype(a)>(a)...); }, source);
        }
        return 0;
    });
    if (heldPending.load(std::memory_order_relaxed) > 0)
        releaseUnused();
}

template <auto M, bool NullPasses>
void methodPass(void* context, OutputFn output, size_t count, md::Array* inputs, ErrorFn error)
{
    using S = Signature<decltype(M)>;
    using C = typename S::Class;
    guard(context, error, [&] {
        if (count != 1 + AllArgs<typename S::Args>::count)
            throwNotMatching();
        auto& self = selfArg<C>(inputs[0]);
        callAndProduce<typename S::Result, categoryOf<C>(), NullPasses>(
            context, output, inputs + 1, categoryBase(&self), &inputs[0], sourceOf(inputs[0], &self),
            [&](auto&&... a) -> decltype(auto) { return (self.*M)(std::forward<decltype(a)>(a)...); },
            static_cast<typename S::Args*>(nullptr));
    });
}

// The source of a free function's pointer result: its first argument, when that is an object.
template <class Tuple>
Source functionSource(md::Array* inputs)
{
    if constexpr (std::tuple_size_v<Tuple> > 0) {
        using First = std::remove_cv_t<std::remove_reference_t<std::tuple_element_t<0, Tuple>>>;
        if constexpr (std::is_pointer_v<First> && isClass<std::remove_pointer_t<First>>)
            return Source{&inputs[0], categoryOf<std::remove_cv_t<std::remove_pointer_t<First>>>(), nullptr};
        else if constexpr (IsSharedPtr<First>::value)
            return Source{&inputs[0], categoryOf<typename IsSharedPtr<First>::element>(), nullptr};
        else if constexpr (isClass<First>)
            return Source{&inputs[0], categoryOf<First>(), nullptr};
    }
    return Source{};
}

template <auto F, bool NullPasses>
void functionPass(void* context, OutputFn output, size_t count, md::Array* inputs, ErrorFn error)
{
    using S = Signature<decltype(F)>;
    guard(context, error, [&] {
        if (count != AllArgs<typename S::Args>::count)
            throwNotMatching();
        callAndProduce<typename S::Result, Category::Other, NullPasses>(
            context, output, inputs, nullptr, nullptr, functionSource<typename S::Args>(inputs),
            [&](auto&&... a) -> decltype(auto) { return F(std::forward<decltype(a)>(a)...); },
            static_cast<typename S::Args*>(nullptr));
    });
}

template <auto M, bool NullPasses>
void Registry::method(const char* name)
{
    using S = Signature<decltype(M)>;
    using A = AllArgs<typename S::Args>;
    const std::string key = std::string("MF/") + ClassInfo<typename S::Class>::name + "/" + name + A::tags() + "#" +
                            tag<typename S::Result>();
    if constexpr (A::supported && resultSupported<typename S::Result>())
        add(key, &methodPass<M, NullPasses>, Kind::Method);
    else
        skip(key + " (type without a MATLAB form)");
}

template <class C, auto M>
void methodAsPass(void* context, OutputFn output, size_t count, md::Array* inputs, ErrorFn error)
{
    using S = Signature<decltype(M)>;
    guard(context, error, [&] {
        if (count != 1 + AllArgs<typename S::Args>::count)
            throwNotMatching();
        C& self = selfArg<C>(inputs[0]);
        typename S::Class& base = self;
        callAndProduce<typename S::Result, categoryOf<C>(), false>(
            context, output, inputs + 1, categoryBase(&self), &inputs[0], sourceOf(inputs[0], &self),
            [&](auto&&... a) -> decltype(auto) { return (base.*M)(std::forward<decltype(a)>(a)...); },
            static_cast<typename S::Args*>(nullptr));
    });
}

template <class C, auto M>
void Registry::methodAs(const char* name)
{
    using S = Signature<decltype(M)>;
    using A = AllArgs<typename S::Args>;
    static_assert(std::is_base_of_v<typename S::Class, C>);
    static_assert(A::supported && resultSupported<typename S::Result>());
    add(std::string("MF/") + ClassInfo<C>::name + "/" + name + A::tags() + "#" + tag<typename S::Result>(), &methodAsPass<C, M>,
        Kind::Method);
}

template <auto F, bool NullPasses>
void Registry::function(std::string prefix, const char* name, Kind kind)
{
    using S = Signature<decltype(F)>;
    using A = AllArgs<typename S::Args>;
    const std::string key = prefix + name + A::tags() + "#" + tag<typename S::Result>();
    if constexpr (A::supported && resultSupported<typename S::Result>())
        add(key, &functionPass<F, NullPasses>, kind);
    else
        skip(key + " (type without a MATLAB form)");
}

// Static methods belong to the class whose registration is running.
template <auto F>
void Registry::staticMethod(const char* name)
{
    function<F, false>(std::string("MF/static/") + currentClass + "/", name, Kind::StaticMethod);
}

template <auto F, bool NullPasses>
void Registry::freeFunction(const char* name)
{
    functionNames.push_back(name);
    function<F, NullPasses>("F/", name, Kind::Function);
}

template <class D> struct MemberOf;
template <class T, class C> struct MemberOf<T C::*> {
    using Type = T;
    using Class = C;
};

template <class T> struct IsVector : std::false_type {};
template <class E> struct IsVector<std::vector<E>> : std::true_type { using element = E; };

// Element type of a vector or fixed-array member that crosses as a container (0 if none).
template <class T>
constexpr int containerElement()
{
    // A std::vector<float> gives 1002 and an int[4] gives 1003. A two-dimensional array, or
    // elements without an ElementInfo, give 0 and have no container form.
    if constexpr (IsVector<T>::value) return ElementInfo<typename IsVector<T>::element>::id;
    else if constexpr (std::is_array_v<T> && std::rank_v<T> == 1) return ElementInfo<std::remove_extent_t<T>>::id;
    else return 0;
}

template <class T>
constexpr bool memberReadable()
{
    using U = std::remove_cv_t<T>;
    // An atomic is judged by the type it holds. Pointers are readable if they point to any class,
    // even an unknown one, since only the address goes out.
    if constexpr (AtomicValue<U>::value) return memberReadable<typename AtomicValue<U>::type>();
    else if constexpr (std::is_pointer_v<U>) return std::is_class_v<std::remove_cv_t<std::remove_pointer_t<U>>>;
    else if constexpr (IsSharedPtr<U>::value) return std::is_class_v<typename IsSharedPtr<U>::element>;
    else return valueType<U> || isClass<U> || isOpaque<U> || containerElement<U>() != 0;
}

template <class T>
constexpr bool memberWritable()
{
    // Pointers, shared pointers and fixed arrays are never replaced as a whole. The numeric
    // elements of a fixed array can still be changed through its container and setElem.
    if constexpr (std::is_const_v<T> || std::is_pointer_v<T> || std::is_array_v<T> || IsSharedPtr<T>::value) return false;
    else if constexpr (AtomicValue<T>::value) return valueType<typename AtomicValue<T>::type>;
    else if constexpr (valueType<T>) return true;
    else if constexpr (IsVector<T>::value) return containerElement<T>() != 0;
    else return isClass<T> && assignAllowed<T>;
}

// A container a vector member is set from: a vector or fixed block of the same element type.
template <class E>
std::vector<E> containerCopy(const md::Array& input);

template <class C>
constexpr int classIdOf()
{
    return isClass<C> ? ClassInfo<C>::id : opaqueClassId;
}

template <class T>
md::Array readMember(T& field, const Source& source)
{
    using U = std::remove_cv_t<T>;
    if constexpr (AtomicValue<U>::value) {
        typename AtomicValue<U>::type value = field.load();
        return readMember(value, source);
    } else if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        if constexpr (isClass<P>)
            return borrowedStruct(field, source);
        else
            return objectStruct(field, opaqueClassId);
    } else if constexpr (IsSharedPtr<U>::value && !sharedPtrOfClass<U>()) {
        // Borrowed: its owner keeps it, so reading it leaves nothing behind to free.
        return objectStruct(field.get(), opaqueClassId);
    } else if constexpr (isOpaque<U>) {
        return objectStruct(&field, opaqueClassId);
    } else if constexpr (IsVector<U>::value) {
        using E = typename IsVector<U>::element;
        ArrayRecord view{};
        view.elementId = ElementInfo<E>::id;
        view.vector = true;
        view.life = handleLife(*source.input);
        recordArray(const_cast<U*>(&field), std::move(view));
        return containerStruct(&field, true, field.size(), ElementInfo<E>::id);
    } else if constexpr (std::is_array_v<U>) {
        using E = std::remove_extent_t<U>;
        ArrayRecord view{};
        view.elementId = ElementInfo<E>::id;
        view.count = std::extent_v<U>;
        view.life = handleLife(*source.input);
        recordArray(const_cast<E*>(&field[0]), std::move(view));
        return containerStruct(&field[0], false, std::extent_v<U>, ElementInfo<E>::id);
    } else if constexpr (IsSharedPtr<U>::value) {
        return keepShared(field);
    } else if constexpr (isClass<U>) {
        return borrowedStruct(&field, source);
    } else {
        md::Array out;
        produce<U>(&out, [](void* context, size_t, md::Array* outputs) { *static_cast<md::Array*>(context) = *outputs; },
                   [&] { return field; });
        return out;
    }
}

template <auto D>
void getPass(void* context, OutputFn output, size_t count, md::Array* inputs, ErrorFn error)
{
    using M = MemberOf<decltype(D)>;
    guard(context, error, [&] {
        if (count != 1)
            throwNotMatching();
        auto& self = selfArg<typename M::Class>(inputs[0]);
        md::Array out = readMember(self.*D, sourceOf(inputs[0], &self));
        output(context, 1, &out);
    });
}

// An object the library uses is not overwritten: a command thread may be reading it.
void refuseIfInUse(Category category, void* base);

template <auto D>
void setPass(void* context, OutputFn output, size_t count, md::Array* inputs, ErrorFn error)
{
    using M = MemberOf<decltype(D)>;
    using T = typename M::Type;
    guard(context, error, [&] {
        if (count != 2)
            throwNotMatching();
        auto& self = selfArg<typename M::Class>(inputs[0]);
        if constexpr (AtomicValue<T>::value) {
            (self.*D).store(Arg<typename AtomicValue<T>::type>(inputs[1]).get());
        } else if constexpr (IsVector<T>::value) {
            self.*D = containerCopy<typename IsVector<T>::element>(inputs[1]);
        } else {
            if constexpr (isClass<T>)
                refuseIfInUse(categoryOf<T>(), categoryBase(&(self.*D)));
            self.*D = Arg<const T&>(inputs[1]).get();
        }
        output(context, 0, nullptr);
    });
}

template <auto D>
void Registry::member(const char* name)
{
    using M = MemberOf<decltype(D)>;
    const std::string suffix = std::string(ClassInfo<typename M::Class>::name) + "/" + name;
    // Reading and writing are decided separately, so a const or pointer member can have a get key
    // while its set key is noted as skipped.
    if constexpr (memberReadable<typename M::Type>())
        add("DM/?get/" + suffix, &getPass<D>, Kind::Get);
    else
        skip("DM/?get/" + suffix + " (type without a MATLAB form)");
    if constexpr (memberWritable<typename M::Type>())
        add("DM/?set/" + suffix, &setPass<D>, Kind::Set);
    else
        skip("DM/?set/" + suffix + " (read-only)");
}

template <class C>
void destroyPass(void* context, OutputFn output, size_t count, md::Array* inputs, ErrorFn error)
{
    guard(context, error, [&] {
        if (count != 1)
            throwNotMatching();
        md::StructArray s(inputs[0]);
        // The field is looked for first, so a borrowed handle without it is refused before the
        // read. releaseKept drops only the bundle's hold: an object the library still shares lives
        // on, and a second delete of the same handle finds nothing.
        if (!hasField(s, "sharedPtrAddress") ||
            !releaseKept(reinterpret_cast<void*>(fieldU64(s, "sharedPtrAddress")), ClassInfo<C>::id))
            throw BundleError("NotOwned: the handle names no object this bundle keeps; nothing was freed");
        output(context, 0, nullptr);
    });
}

// Called once each by buildRegistry, all on the same Registry, so a key added by two of them
// counts as a duplicate.
void registerGenerated(Registry& r);
void registerArrays(Registry& r);
void registerHandWritten(Registry& r);

} // namespace qv::matlab
