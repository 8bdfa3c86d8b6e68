// The bundle's runtime: the key table, the handles it keeps for MATLAB, the arrays it made, the
// struct conversions and the error routing, and its one export, cppGetPassThrough.
#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "QV_API_MATLABPackage/KeyTable.h"

namespace qv::matlab {

namespace {

// Guards kept() and arrays(), which change while MATLAB runs. classes() is read without it,
// because it is filled only while the registry is being built.
std::mutex& stateMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Indexed directly by class ID. IDs that no class uses leave entries with an empty name, which
// classRecord reports as unknown.
std::vector<ClassRecord>& classes()
{
    static std::vector<ClassRecord> table;
    return table;
}

// Keyed by the address of the heap-held shared pointer, not of the object, so one object may be
// kept under several handles.
std::unordered_map<void*, KeptPointer>& kept()
{
    static std::unordered_map<void*, KeptPointer> table;
    return table;
}

std::unordered_map<void*, ArrayRecord>& arrays()
{
    static std::unordered_map<void*, ArrayRecord> table;
    return table;
}

// Declared ahead of its definition because functionNameKnown needs it.
const Registry& registry();

} // namespace

void throwNotMatching()
{
    throw BundleError("NotMatchingFunction");
}

md::ArrayFactory& factory()
{
    static md::ArrayFactory f;
    return f;
}

void Registry::add(std::string key, PassThrough fn, Kind kind)
{
    // The key is copied into order first, because the emplace below may move it away even when it
    // finds a duplicate; the message therefore reads it back from order. The exception leaves
    // buildRegistry, and cppGetPassThrough then returns null for whatever key is asked.
    order.emplace_back(key, kind);
    if (!table.emplace(std::move(key), fn).second)
        throw std::logic_error("duplicate key " + order.back().first);
}

void Registry::addClass(int id, const char* name, std::vector<Upcast> direct)
{
    auto& table = classes();
    if (table.size() <= size_t(id))
        table.resize(size_t(id) + 1);
    // Every ancestor, each through the chain of direct bases that leads to it.
    std::vector<Upcast> all = direct;
    // Reads the finished ancestor lists of the direct bases, so a base must be registered before
    // its derived classes. If class 3 derives from 2 and 2 from 1, class 3 gets {2: 3 to 2}
    // directly and {1: 3 to 2, 2 to 1} from this loop. A base reached along two paths is listed
    // twice.
    for (const Upcast& base : direct)
        for (const Upcast& further : table[size_t(base.target)].ancestors) {
            Upcast chained{further.target, base.steps};
            chained.steps.insert(chained.steps.end(), further.steps.begin(), further.steps.end());
            all.push_back(std::move(chained));
        }
    // The record is replaced as a whole, so a second build after a failed one leaves no doubled
    // ancestors.
    table[size_t(id)] = ClassRecord{name, std::move(all)};
}

const ClassRecord* classRecord(int id)
{
    const auto& table = classes();
    if (id <= 0 || size_t(id) >= table.size() || table[size_t(id)].name.empty())
        return nullptr;
    return &table[size_t(id)];
}

void* upcastTo(void* address, int fromId, int toId)
{
    if (!classRecord(fromId))
        return nullptr;
    if (fromId == toId)
        return address;
    // Goes from a class to its bases only, never down. Each step is a typed cast that may shift
    // the address, so the steps must run in order. If a base is listed twice, the first path is
    // taken.
    for (const Upcast& up : classRecord(fromId)->ancestors)
        if (up.target == toId) {
            for (auto step : up.steps)
                address = step(address);
            return address;
        }
    return nullptr;
}

void keep(void* heapPtr, KeptPointer record)
{
    std::lock_guard lock(stateMutex());
    kept().insert_or_assign(heapPtr, std::move(record));
}

std::shared_ptr<void> keptObject(void* heapPtr, int* classId)
{
    // The address is only compared with the table's keys, never dereferenced, so a stale or
    // invented one simply finds nothing. The returned copy keeps the object alive even if its
    // handle is released during the call.
    std::lock_guard lock(stateMutex());
    auto found = kept().find(heapPtr);
    if (found == kept().end())
        return nullptr;
    *classId = found->second.classId;
    return found->second.object;
}

bool releaseKept(void* heapPtr, int classId)
{
    // Declared outside the locked block so that it is destroyed after the lock is gone. The
    // placeholder holds nothing and its deleter does nothing.
    KeptPointer released{nullptr, {nullptr, [](void*) {}}, 0, 0};
    {
        std::lock_guard lock(stateMutex());
        auto found = kept().find(heapPtr);
        if (found == kept().end())
            return false;
        // "D/" of a base class frees an object of a derived class too; of an unrelated one, never.
        const int recordedId = found->second.classId;
        bool related = recordedId == classId;
        if (!related && classRecord(recordedId))
            for (const Upcast& up : classRecord(recordedId)->ancestors)
                related = related || up.target == classId;
        if (!related)
            return false;
        released = std::move(found->second);
        kept().erase(found);
        // Views of its members go with the object when this was its last holder.
        if (released.size && released.object.use_count() == 2) {
            auto* begin = static_cast<char*>(released.object.get());
            std::erase_if(arrays(), [&](const auto& entry) {
                auto* at = static_cast<char*>(entry.first);
                return !entry.second.owned && at >= begin && at < begin + released.size;
            });
        }
    }
    // The object's destructor runs outside the lock: it may call back into the library.
    return true;
}

void recordArray(void* address, ArrayRecord record)
{
    std::lock_guard lock(stateMutex());
    // A view can share the address of an owned array, for example when it is the first member of a
    // block's first element. Replacing the owned record would destroy its storage and free the
    // elements still in use.
    auto found = arrays().find(address);
    if (found != arrays().end() && found->second.owned)
        return; // an array the bundle made keeps its record
    arrays().insert_or_assign(address, std::move(record));
}

ArrayRecord* findArray(void* address)
{
    std::lock_guard lock(stateMutex());
    auto found = arrays().find(address);
    // The pointer leads into the table. An unordered_map keeps its entries in place when it grows,
    // so it stays good until this entry is erased.
    return found == arrays().end() ? nullptr : &found->second;
}

bool freeArray(void* address)
{
    ArrayRecord released{0, false, false, 0};
    {
        std::lock_guard lock(stateMutex());
        auto found = arrays().find(address);
        // A view and an unknown address are both turned down, so memory inside a library object is
        // never freed from here.
        if (found == arrays().end() || !found->second.owned)
            return false;
        // Moved out so that the storage deleter, which runs the elements' destructors, is called
        // on return, after the lock has been released.
        released = std::move(found->second);
        arrays().erase(found);
    }
    return true;
}

bool functionNameKnown(const std::string& name)
{
    const auto& names = registry().functionNames;
    return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- structs and scalars ----

bool hasField(const md::StructArray& s, const char* name)
{
    return s.hasField(name);
}

uint64_t fieldU64(const md::StructArray& s, const char* name)
{
    if (s.getNumberOfElements() != 1)
        throw BundleError("InvalidHandle: a handle is one struct");
    md::Array field = s.getField(0, name);
    if (field.getType() == md::ArrayType::UINT64)
        return md::TypedArray<uint64_t>(field)[0];
    // A field that is not uint64 must be an int64 scalar, as the classID fields made here are. A
    // negative value is refused, because the cast would turn it into a huge address or ID.
    const int64_t v = scalarI64(field);
    if (v < 0)
        throw BundleError(std::string("InvalidHandle: negative ") + name);
    return uint64_t(v);
}

int64_t scalarI64(const md::Array& a)
{
    if (a.getNumberOfElements() != 1)
        throw BundleError("NotAScalar: a scalar is required");
    // TypedArray throws when the array holds another type, so a MATLAB double is not converted
    // silently; guarded reports the exception.
    return md::TypedArray<int64_t>(a)[0];
}

double scalarDouble(const md::Array& a)
{
    if (a.getNumberOfElements() != 1)
        throw BundleError("NotAScalar: a scalar is required");
    return md::TypedArray<double>(a)[0];
}

// Text crosses as int8 bytes with an explicit length, so bytes pass through unchanged and an
// embedded zero does not end the string.
std::string textOf(const md::Array& a)
{
    md::TypedArray<int8_t> chars(a);
    return std::string(chars.begin(), chars.end());
}

md::Array textArray(const std::string& text)
{
    const auto* first = reinterpret_cast<const int8_t*>(text.data());
    return factory().createArray<int8_t>({1, text.size()}, first, first + text.size());
}

void checkIntRange(int64_t value, int64_t lo, int64_t hi, const char* what)
{
    if (value < lo || value > hi)
        throw BundleError("ValueOutOfRange: " + std::to_string(value) + " does not fit " + what);
}

// Names an object the bundle does not keep. Without a sharedPtrAddress field the struct is refused
// by destroyPass and sharedArg, and the address is good only as long as its owner keeps the
// object.
md::StructArray objectStruct(const void* address, int classId)
{
    md::StructArray s = factory().createStructArray({1, 1}, {"address", "classID"});
    s.setField(0, "address", factory().createScalar<uint64_t>(reinterpret_cast<uint64_t>(address)));
    s.setField(0, "classID", factory().createScalar<int64_t>(classId));
    return s;
}

// The address serves method calls, while sharedPtrAddress is the key into kept() that release and
// shared pointer arguments look up.
md::StructArray keptStruct(const void* address, int classId, const void* heapPtr, int sharedPtrClassId)
{
    md::StructArray s = factory().createStructArray({1, 1}, {"address", "classID", "sharedPtrAddress", "sharedPtrClassID"});
    s.setField(0, "address", factory().createScalar<uint64_t>(reinterpret_cast<uint64_t>(address)));
    s.setField(0, "classID", factory().createScalar<int64_t>(classId));
    s.setField(0, "sharedPtrAddress", factory().createScalar<uint64_t>(reinterpret_cast<uint64_t>(heapPtr)));
    s.setField(0, "sharedPtrClassID", factory().createScalar<int64_t>(sharedPtrClassId));
    return s;
}

md::StructArray containerStruct(const void* address, bool vector, size_t count, int elementId)
{
    md::StructArray s = factory().createStructArray({1, 1}, {"address", "addressType", "dimensions", "classID"});
    s.setField(0, "address", factory().createScalar<uint64_t>(reinterpret_cast<uint64_t>(address)));
    // The same 0 and 1 that containerArg compares with the record's vector flag.
    s.setField(0, "addressType", factory().createScalar<int64_t>(vector ? 0 : 1));
    s.setField(0, "dimensions", factory().createScalar<uint64_t>(count));
    s.setField(0, "classID", factory().createScalar<int64_t>(elementId));
    return s;
}

void* objectPointer(const md::Array& input, int target)
{
    md::StructArray s(input);
    const uint64_t address = fieldU64(s, "address");
    const uint64_t classId = fieldU64(s, "classID");
    if (address == 0)
        return nullptr;
    // The range is tested before the narrowing to int: 4294967297 would otherwise become class 1.
    if (classId > uint64_t(std::numeric_limits<int>::max()) || !classRecord(int(classId)))
        throw BundleError("UnknownClassID: class ID " + std::to_string(classId) + " is not in the table");
    // A null address has been dealt with above, so null here can only mean that the target is
    // neither the class itself nor one of its bases.
    void* converted = upcastTo(reinterpret_cast<void*>(address), int(classId), target);
    if (!converted)
        throw mwCppInterfaceExceptionAccessViolation();
    return converted;
}

std::function<void(bool)> functionArg(const md::Array& input)
{
    // MATLAB names a library function ("clib.BrantelControl.Kelvara.basicFunc"); none of the
    // library's free functions has the form void(bool), so a known name never fits.
    std::string name = textOf(input);
    const std::string prefix = "clib.BrantelControl.";
    if (name.rfind(prefix, 0) == 0)
        name = name.substr(prefix.size());
    // Each pass removes one dot and adds none, so the loop ends: "Kelvara.basicFunc" becomes
    // "Kelvara::basicFunc", the form the names are registered in.
    for (size_t dot; (dot = name.find('.')) != std::string::npos;)
        name.replace(dot, 1, "::");
    throw FunctionTypeError(functionNameKnown(name) ? "NotMatchingFunction" : "FunctionNotFound");
}

template <class E>
std::vector<E> containerCopy(const md::Array& input)
{
    md::StructArray s(input);
    void* address = reinterpret_cast<void*>(fieldU64(s, "address"));
    if (int64_t(fieldU64(s, "classID")) != ElementInfo<E>::id)
        throw mwCppInterfaceExceptionAccessViolation();
    // The record decides between vector and fixed block, so the struct's addressType is not read.
    // The result is a copy, and the member set from it does not share storage with the source
    // array.
    ArrayRecord* record = findArray(address);
    if (!record || record->elementId != ElementInfo<E>::id)
        throw BundleError("UnknownArray: the container names no array of this bundle");
    if (record->vector)
        return *static_cast<std::vector<E>*>(address);
    const E* first = static_cast<const E*>(address);
    return std::vector<E>(first, first + record->count);
}
// KeyTable.h only declares the template, so each element type a vector member can be set from
// needs its instantiation here; a new one without it fails at link time.
template std::vector<char> containerCopy<char>(const md::Array&);
template std::vector<float> containerCopy<float>(const md::Array&);
template std::vector<int> containerCopy<int>(const md::Array&);
template std::vector<unsigned char> containerCopy<unsigned char>(const md::Array&);

void guarded(void* context, ErrorFn error, void (*body)(void*, void*), void* state)
{
    try {
        // The body arrives as a plain function pointer and a state pointer, which keeps the
        // handlers in one place instead of in each pass-through. The second argument is unused.
        body(state, nullptr);
    } catch (abi::__forced_unwind&) {
        throw; // a cancelled thread must finish unwinding
    } catch (const BundleError& e) {
        // Must come before std::exception, from which BundleError also derives, or its own
        // identifier would be lost.
        error(context, e.identifier(), e.what());
    } catch (const ::matlab::Exception& e) {
        error(context, "matlab::Exception", e.what());
    } catch (const std::exception& e) {
        error(context, "std::exception", e.what());
    } catch (...) {
        error(context, "...", "");
    }
}

namespace {

Registry buildRegistry()
{
    Registry r;
    registerGenerated(r);
    registerArrays(r);
    registerHandWritten(r);
    return r;
}

const Registry& registry()
{
    // Built once; a failure leaves it unbuilt and the next call tries again.
    static const Registry r = buildRegistry();
    return r;
}

} // namespace

// Gives other source files access to the table, whose own accessor has internal linkage.
const Registry& fullRegistry()
{
    return registry();
}

} // namespace qv::matlab

extern "C" __attribute__((visibility("default"))) void* cppGetPassThrough(const char* key)
{
    try {
        if (!key)
            return nullptr;
        // The first call builds the whole table. An exception from that must not cross the C
        // interface, so it ends as null, just like an unknown key.
        const auto& table = qv::matlab::fullRegistry().table;
        auto found = table.find(std::string_view(key));
        return found == table.end() ? nullptr : reinterpret_cast<void*>(found->second);
    } catch (...) {
        return nullptr;
    }
}
