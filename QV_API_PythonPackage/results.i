// A pointer the library returns is wrapped as the exposed class of the object it points to (the
// most derived one), not as the declared result type: a lifting column's status is a
// LiftingCollumnCommandStatus even when addDeviceCommand declares a CommandStatus*.

%{
#include <cstdlib>
#include <cxxabi.h>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace qv {

// The wrapped type of `type` when SWIG knows it as a class derived from `declared`, else null.
// Looked up once per pair; the interpreter lock guards the cache.
swig_type_info* derivedWrappedType(const std::type_info& type, swig_type_info* declared)
{
    static auto* found = new std::unordered_map<std::type_index, swig_type_info*>;
    swig_type_info* wrapped = nullptr;
    if (auto it = found->find(type); it != found->end()) {
        wrapped = it->second;
    } else {
        int status = 0;
        char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
        if (name && status == 0)
            wrapped = SWIG_TypeQuery((std::string(name) + " *").c_str());
        std::free(name);
        found->emplace(type, wrapped);
    }
    // A class SWIG knows to derive from the declared one is a wrapped class, not an opaque name.
    if (!wrapped || wrapped == declared || !SWIG_TypeCheckStruct(wrapped, declared))
        return nullptr;
    return wrapped;
}

// Whether SWIG wraps a class derived from `declared` (its cast list names more than itself).
bool hasWrappedSubclasses(swig_type_info* declared)
{
    for (swig_cast_info* cast = declared ? declared->cast : nullptr; cast; cast = cast->next)
        if (cast->type != declared)
            return true;
    return false;
}

// An object is read (its type) only when a wrapped subclass could be more than its declared class.
template <class T>
PyObject* newResultObj(T* object, swig_type_info* declared, int flags)
{
    if constexpr (std::is_polymorphic_v<T>) {
        if (object && hasWrappedSubclasses(declared)) {
            if (swig_type_info* own = derivedWrappedType(typeid(*object), declared))
                return SWIG_NewPointerObj(SWIG_as_voidptr(dynamic_cast<const void*>(object)), own, flags);
        }
    }
    return SWIG_NewPointerObj(SWIG_as_voidptr(object), declared, flags);
}

} // namespace qv
%}

%typemap(out, noblock=1) SWIGTYPE * {
    %set_output(qv::newResultObj($1, $descriptor, $owner | %newpointer_flags));
}
