// What SWIG does not see: the "V/" array operations of the classes and element types MATLAB makes
// arrays of, the override the headers do not declare, and the crash handler, which MATLAB may not
// call. A vector of class elements holds each element by pointer, so growing it never copies or
// moves one (a controller's devices point at it); elements the library uses are not overwritten,
// and a removed element or a deleted array the library still uses is held until it lets go.
#include "KeyTableClasses.h"

namespace qv::matlab {

namespace {

// Arrays of more than this many bytes are refused rather than attempted.
constexpr size_t maxArrayBytes = size_t(1) << 31;

// A class type is told apart by an ElementInfo id of 0, and this one test picks the storage
// layout, the conversions and the extra numeric operations below.
template <class E>
constexpr bool numeric = ElementInfo<E>::id != 0;

// The id goes into a container struct as its classID and into the array's record as elementId;
// containerArg compares both with it when the struct comes back.
template <class E>
constexpr int idOf()
{
    if constexpr (numeric<E>) return ElementInfo<E>::id;
    else return ClassInfo<E>::id;
}

template <class E>
const char* nameOf()
{
    if constexpr (numeric<E>) return ElementInfo<E>::name;
    else return ClassInfo<E>::name;
}

// Code that default-constructs an E sits behind this test in an if constexpr, so a type that fails
// it still compiles and reports an error at run time instead.
template <class E>
constexpr bool makeable = std::is_default_constructible_v<E> && !std::is_abstract_v<E>;

// Numbers are held in place; class elements by pointer.
template <class E>
using Vector = std::conditional_t<numeric<E>, std::vector<E>, std::vector<std::shared_ptr<E>>>;

// Hides the two layouts behind one E&. It checks no bounds, so the index must have passed
// checkedIndex.
template <class E>
E& at(Vector<E>& v, size_t i)
{
    if constexpr (numeric<E>) return v[i];
    else return *v[i];
}

// The shared record keeps the storage it owns alive for as long as the container is in use, even
// if the array leaves the bundle's table meanwhile.
struct Container {
    void* address;
    std::shared_ptr<ArrayRecord> record;
};

// Turns MATLAB's struct back into an array. The address is only looked up here, not followed,
// until a record confirms the element type and the layout, so a made-up or outdated struct ends in
// an error instead of a read through a bad pointer.
template <class E>
Container containerArg(const md::Array& input)
{
    md::StructArray s(input);
    void* address = reinterpret_cast<void*>(fieldU64(s, "address"));
    const uint64_t type = fieldU64(s, "addressType");
    if (int64_t(fieldU64(s, "classID")) != idOf<E>())
        throw mwCppInterfaceExceptionAccessViolation();
    // findArray also returns null for a view of a member whose object is gone, and drops that
    // entry.
    std::shared_ptr<ArrayRecord> record = findArray(address);
    // addressType 0 means a vector and containerStruct writes 1 for a fixed block. A mismatch must
    // be refused, because the address would otherwise be cast to the wrong layout.
    if (!record || record->elementId != idOf<E>() || record->vector != (type == 0))
        throw BundleError("UnknownArray: the container names no array of this bundle");
    return {address, std::move(record)};
}

// No array of a class without a default constructor is ever made, so none reaches these.
[[noreturn, maybe_unused]] void notMade(const char* name)
{
    throw BundleError(std::string("NotConstructible: ") + name + " has no default constructor");
}

// A vector is asked for its size because the record's count stays at the number it was created
// with, while append and removeLast change the vector. A fixed block keeps its count for life.
template <class E>
size_t sizeOf(const Container& c)
{
    if constexpr (!makeable<E>) notMade(nameOf<E>());
    else return c.record->vector ? static_cast<Vector<E>*>(c.address)->size() : c.record->count;
}

// Indices start at 0: an array of 3 takes 0 to 2. The sign is tested before the cast to unsigned,
// so -1 is reported as -1 and not as a huge number.
template <class E>
size_t checkedIndex(const Container& c, const md::Array& index)
{
    const int64_t i = scalarI64(index);
    const size_t n = sizeOf<E>(c);
    if (i < 0 || uint64_t(i) >= n)
        throw BundleError("IndexOutOfRange: index " + std::to_string(i) + " of an array of " + std::to_string(n));
    return size_t(i);
}

template <class E>
E& element(const Container& c, size_t i)
{
    if constexpr (makeable<E>)
        return c.record->vector ? at<E>(*static_cast<Vector<E>*>(c.address), i) : static_cast<E*>(c.address)[i];
    else
        notMade(nameOf<E>());
}

// The reference stays valid only while the container's record holds the vector, so keep the
// Container in scope for as long as it is used.
template <class E>
Vector<E>& vectorOf(const Container& c)
{
    if (!c.record->vector)
        throw BundleError("FixedBlock: a fixed block cannot grow or shrink");
    if constexpr (makeable<E>)
        return *static_cast<Vector<E>*>(c.address);
    else
        notMade(nameOf<E>());
}

// Multiplies the dimensions: {3, 4} gives 12, a 0 among them gives 0, and an empty list gives 1,
// which createBySize has to correct itself.
size_t elementCount(const md::ArrayDimensions& dims, size_t elementBytes)
{
    size_t n = 1;
    for (size_t d : dims) {
        // Dividing the maximum by d tests the product before it is formed; the test for 0 keeps
        // that division defined.
        if (d != 0 && n > std::numeric_limits<size_t>::max() / d)
            throw BundleError("DimensionOverflow: the dimensions' product overflows");
        n *= d;
    }
    // Dividing the limit avoids a second overflow. With 4-byte elements up to 536870912 pass,
    // which is exactly 2 GiB.
    if (n > maxArrayBytes / elementBytes)
        throw BundleError("ArrayTooLarge: the array would exceed 2 GiB");
    return n;
}

// The record stores this function as a plain pointer, which lets the runtime ask whether elements
// are in use without knowing E. It walks the vector at the time of the call, so appended and
// removed elements are accounted for. Numbers give an empty list.
template <class E>
std::vector<void*> elementBases(const ArrayRecord& record)
{
    std::vector<void*> bases;
    if constexpr (!numeric<E> && makeable<E>) {
        if (record.vector) {
            for (const std::shared_ptr<E>& e : *static_cast<Vector<E>*>(record.storage.get()))
                bases.push_back(categoryBase(e.get()));
        } else {
            E* first = static_cast<E*>(record.storage.get());
            for (size_t i = 0; i < record.count; ++i)
                bases.push_back(categoryBase(first + i));
        }
    }
    return bases;
}

// A new class element: held by pointer; a controller or control system is followed by the
// ownership checks while it lives.
template <class E, class... From>
std::shared_ptr<E> newElement(const From&... from)
{
    auto e = std::make_shared<E>(from...);
    // The weak pointer does not prolong the element's life; it tells the ownership checks when the
    // address may no longer be followed. noteOwned ignores the other categories.
    noteOwned(categoryOf<E>(), categoryBase(e.get()), std::weak_ptr<const void>(e));
    return e;
}

// A new array the bundle owns: a vector of n elements or a fixed block of n.
template <class E>
md::Array makeArray(bool vector, size_t n, const E* from)
{
    // The record is filled in first but entered in the table last, so if an element's constructor
    // throws, the elements already made are freed and no entry is left behind.
    ArrayRecord record;
    record.elementId = idOf<E>();
    record.vector = vector;
    record.owned = true;
    record.count = n;
    if constexpr (!numeric<E>) {
        record.category = categoryOf<E>();
        record.elementBases = &elementBases<E>;
    }
    void* address;
    if (vector) {
        auto v = std::make_shared<Vector<E>>();
        // Without source data the numbers start at zero.
        if constexpr (numeric<E>) {
            if (from)
                v->assign(from, from + n);
            else
                v->resize(n);
        } else if constexpr (makeable<E>) {
            v->reserve(n);
            for (size_t i = 0; i < n; ++i)
                v->push_back(newElement<E>());
        }
        // This is the address of the vector object, not of its data, so it still names the array
        // after growth has moved the data. It must be read before the move below empties v.
        address = v.get();
        record.storage = std::move(v);
    } else {
        // The trailing parentheses zero the numbers. For n = 0 the block still has one element,
        // which the recorded count of 0 keeps out of reach.
        std::shared_ptr<E[]> block(new E[n ? n : 1]());
        if constexpr (numeric<E>) {
            if (from)
                std::copy(from, from + n, block.get());
        } else {
            // The elements of a block die together, so each is noted at its own address but with
            // the life of the whole block.
            for (size_t i = 0; i < n; ++i)
                noteOwned(categoryOf<E>(), categoryBase(&block[i]), std::weak_ptr<const void>(std::shared_ptr<const void>(block)));
        }
        address = block.get();
        record.storage = std::move(block);
    }
    recordArray(address, std::move(record));
    return containerStruct(address, vector, n, idOf<E>());
}

// A class element's handle lives while the element does: for a vector, until it is removed or
// the vector freed; for a fixed block, while the block lives.
template <class E>
md::Array elementValue(const Container& c, size_t i)
{
    E& value = element<E>(c, i);
    // Floats go out as double and the other numbers as int64, so a char arrives as its code: 'A'
    // as 65.
    if constexpr (std::is_same_v<E, float>) {
        return factory().createScalar<double>(value);
    } else if constexpr (numeric<E>) {
        return factory().createScalar<int64_t>(int64_t(value));
    } else {
        std::weak_ptr<const void> watched;
        // Watching the element's own shared pointer means that growing the vector leaves handles
        // valid, and that a removed element's handle stays live while the bundle holds the element
        // for the library.
        if (c.record->vector)
            watched = (*static_cast<Vector<E>*>(c.address))[i];
        else
            watched = std::shared_ptr<const void>(c.record->storage);
        LifePtr life = watching(std::move(watched));
        // Replacing matters when the address was used before: an entry left by an earlier object
        // or a released handle gives way to this element's life.
        noteHandle(&value, ClassInfo<E>::id, life, true);
        // With the span noted, a pointer to a base part or member inside the element is later
        // given the element's life by noteBorrowed.
        noteSpan(&value, sizeof(E), life);
        return objectStruct(&value, ClassInfo<E>::id);
    }
}

template <class E>
void assignElement(E& target, const md::Array& value)
{
    if constexpr (std::is_same_v<E, float>) {
        target = valueArg<float>(value);
    } else if constexpr (numeric<E>) {
        const int64_t v = scalarI64(value);
        // The check comes before the narrowing cast: 300 for an unsigned char is refused instead
        // of being stored as 44.
        checkIntRange(v, std::numeric_limits<E>::min(), std::numeric_limits<E>::max(), ElementInfo<E>::name);
        target = E(v);
    } else if constexpr (assignAllowed<E>) {
        const E& from = Arg<const E&>(value).get();
        // The refusal comes before the assignment, so an element the library uses keeps its old
        // value.
        refuseIfInUse(categoryOf<E>(), categoryBase(&target));
        // Assigning into the existing object keeps its address, so handles already given out for
        // it remain valid and show the new value.
        target = from;
    } else {
        throw BundleError(std::string("CopyRefused: a ") + ClassInfo<E>::name + " cannot be copied into another");
    }
}

// Runs before the inputs are indexed, since in holds just count arrays.
void expectCount(size_t count, size_t lo, size_t hi)
{
    if (count < lo || count > hi)
        throwNotMatching();
}

// One set of entry points per element type, all with the same signature. The work runs in a lambda
// passed to guard together with err, so failures are thrown; results leave through out, with a
// count of 0 where there are none.
template <class E>
struct Ops {
    static void createBySize(void* ctx, OutputFn out, size_t count, md::Array* in, ErrorFn err)
    {
        guard(ctx, err, [&] {
            expectCount(count, 1, 1);
            if constexpr (makeable<E>) {
                md::ArrayDimensions dims;
                // Unsigned dimensions are taken as they are. Signed ones are checked first,
                // because -1 cast to size_t would become the largest value.
                if (in[0].getType() == md::ArrayType::UINT64) {
                    md::TypedArray<uint64_t> d(in[0]);
                    dims.assign(d.begin(), d.end());
                } else {
                    md::TypedArray<int64_t> d(in[0]);
                    for (int64_t v : d) {
                        if (v < 0)
                            throw BundleError("DimensionOverflow: a dimension is negative");
                        dims.push_back(size_t(v));
                    }
                }
                const size_t n = elementCount(dims, sizeof(E));
                // Up to one dimension makes a vector and more make a fixed block: {5} is a vector
                // of 5, {2, 3} a block of 6. An empty list must give an empty vector, hence the 0
                // in place of the product 1.
                md::Array result = makeArray<E>(dims.size() <= 1, dims.empty() ? 0 : n, nullptr);
                out(ctx, 1, &result);
            } else {
                throw BundleError(std::string("NotConstructible: ") + nameOf<E>() + " has no default constructor");
            }
        });
    }

    // With the container alone it adds a default element; with a second input it adds a copy of
    // that, and the original stays separate from the array.
    static void append(void* ctx, OutputFn out, size_t count, md::Array* in, ErrorFn err)
    {
        guard(ctx, err, [&] {
            expectCount(count, 1, 2);
            Container c = containerArg<E>(in[0]);
            auto& v = vectorOf<E>(c);
            // The limit is tested before anything is added, with >= because one more element is
            // about to go in.
            if (v.size() >= maxArrayBytes / sizeof(E))
                throw BundleError("ArrayTooLarge: the array would exceed 2 GiB");
            if (count == 2) {
                if constexpr (numeric<E>) {
                    // The value is converted in a local first, so an input out of range leaves the
                    // vector unchanged.
                    E value{};
                    assignElement(value, in[1]);
                    v.push_back(value);
                } else if constexpr (copyAllowed<E>) {
                    v.push_back(newElement<E>(Arg<const E&>(in[1]).get()));
                } else {
                    throw BundleError(std::string("CopyRefused: a ") + nameOf<E>() + " cannot be copied");
                }
            } else if constexpr (numeric<E>) {
                v.emplace_back();
            } else if constexpr (makeable<E>) {
                v.push_back(newElement<E>());
            } else {
                throw BundleError(std::string("NotConstructible: a ") + nameOf<E>() + " cannot be made");
            }
            out(ctx, 0, nullptr);
        });
    }

    static void removeLast(void* ctx, OutputFn out, size_t count, md::Array* in, ErrorFn err)
    {
        guard(ctx, err, [&] {
            expectCount(count, 1, 1);
            Container c = containerArg<E>(in[0]);
            auto& v = vectorOf<E>(c);
            if (v.empty())
                throw BundleError("EmptyArray: nothing to remove");
            if constexpr (numeric<E>) {
                v.pop_back();
            } else {
                // Moving the pointer out first means pop_back destroys an empty slot, and the
                // element is still alive for the check on its use.
                std::shared_ptr<E> last = std::move(v.back());
                v.pop_back();
                void* base = categoryBase(last.get());
                if (objectInUse(categoryOf<E>(), base))
                    holdUntilUnused(std::move(last), categoryOf<E>(), base, nullptr);
                // Does nothing if the element was handed over above; otherwise the element is
                // destroyed here, before releaseUnused looks for held objects that this has set
                // free.
                last.reset();
                // Held packages are looked at only after a device, since its statuses, which they
                // wait for, may have gone with it.
                releaseUnused(categoryOf<E>() == Category::Device);
            }
            out(ctx, 0, nullptr);
        });
    }

    // A number comes back as a copy, a class element as a handle to the element in place, so
    // changes made through the handle show in the array.
    static void getElem(void* ctx, OutputFn out, size_t count, md::Array* in, ErrorFn err)
    {
        guard(ctx, err, [&] {
            expectCount(count, 2, 2);
            Container c = containerArg<E>(in[0]);
            md::Array result = elementValue<E>(c, checkedIndex<E>(c, in[1]));
            out(ctx, 1, &result);
        });
    }

    static void setElem(void* ctx, OutputFn out, size_t count, md::Array* in, ErrorFn err)
    {
        guard(ctx, err, [&] {
            expectCount(count, 3, 3);
            Container c = containerArg<E>(in[0]);
            assignElement(element<E>(c, checkedIndex<E>(c, in[1])), in[2]);
            out(ctx, 0, nullptr);
        });
    }

    // Refreshes the dimensions MATLAB holds: a struct made for 2 elements comes back with 3 after
    // one append. A fixed block cannot change size, so its struct is returned as it came.
    static void updateMDA(void* ctx, OutputFn out, size_t count, md::Array* in, ErrorFn err)
    {
        guard(ctx, err, [&] {
            expectCount(count, 1, 1);
            Container c = containerArg<E>(in[0]);
            md::Array result = c.record->vector ? containerStruct(c.address, true, sizeOf<E>(c), idOf<E>()) : in[0];
            out(ctx, 1, &result);
        });
    }

    static void destroy(void* ctx, OutputFn out, size_t count, md::Array* in, ErrorFn err)
    {
        guard(ctx, err, [&] {
            expectCount(count, 1, 1);
            Container c = containerArg<E>(in[0]);
            // Elements in use do not make this fail: freeArray then holds the whole array and
            // reports success. A second delete of the same container already fails in
            // containerArg, because the record is gone from the table.
            if (!freeArray(c.address))
                throw BundleError("NotOwned: the array belongs to an object, not to this bundle; nothing was freed");
            out(ctx, 0, nullptr);
        });
    }

    // Numeric element types only.
    static void createByData(void* ctx, OutputFn out, size_t count, md::Array* in, ErrorFn err)
    {
        guard(ctx, err, [&] {
            expectCount(count, 1, 1);
            using M = typename ElementInfo<E>::Matlab;
            md::TypedArray<M> data(in[0]);
            const md::ArrayDimensions dims = data.getDimensions();
            const size_t n = elementCount(dims, sizeof(E));
            std::vector<E> values(data.begin(), data.end());
            // Data with at most one row becomes a vector and other shapes a fixed block: 1-by-5
            // can grow, 5-by-1 cannot, and an empty 0-by-0 gives an empty vector.
            const bool vector = dims.size() == 2 && dims[0] <= 1;
            md::Array result = makeArray<E>(vector, n, values.data());
            out(ctx, 1, &result);
        });
    }

    static void convert(void* ctx, OutputFn out, size_t count, md::Array* in, ErrorFn err)
    {
        guard(ctx, err, [&] {
            expectCount(count, 1, 1);
            using M = typename ElementInfo<E>::Matlab;
            Container c = containerArg<E>(in[0]);
            const size_t n = sizeOf<E>(c);
            const E* first = c.record->vector ? static_cast<Vector<E>*>(c.address)->data() : static_cast<E*>(c.address);
            std::vector<M> values(first, first + n);
            // The result is one row whatever shape the data had, since the record keeps just a
            // count: a block made from 2-by-3 data comes back as 1-by-6.
            md::Array result = factory().createArray<M>({1, n}, values.data(), values.data() + n);
            out(ctx, 1, &result);
        });
    }

    // Compares the structs without looking the arrays up, so it also answers for freed ones. The
    // dimensions are left out, so a struct from before an append still equals the refreshed one.
    static void isSameArray(void* ctx, OutputFn out, size_t count, md::Array* in, ErrorFn err)
    {
        guard(ctx, err, [&] {
            expectCount(count, 2, 2);
            md::StructArray a(in[0]), b(in[1]);
            const bool same = fieldU64(a, "address") == fieldU64(b, "address") &&
                              fieldU64(a, "classID") == fieldU64(b, "classID") &&
                              fieldU64(a, "addressType") == fieldU64(b, "addressType");
            md::Array result = factory().createScalar<int64_t>(same);
            out(ctx, 1, &result);
        });
    }
};

template <class E>
void addArrayOps(Registry& r, bool growable)
{
    const std::string prefix = std::string("V/") + nameOf<E>() + "/";
    r.add(prefix + "delete", &Ops<E>::destroy, Kind::Array);
    r.add(prefix + "createBySize", &Ops<E>::createBySize, Kind::Array);
    // Without these keys, a lookup of append or removeLast for the type finds nothing and returns
    // null.
    if (growable) {
        r.add(prefix + "append", &Ops<E>::append, Kind::Array);
        r.add(prefix + "removeLast", &Ops<E>::removeLast, Kind::Array);
    }
    r.add(prefix + "getElem", &Ops<E>::getElem, Kind::Array);
    r.add(prefix + "setElem", &Ops<E>::setElem, Kind::Array);
    r.add(prefix + "updateMDA", &Ops<E>::updateMDA, Kind::Array);
    // The test must be made at compile time: naming these operations instantiates them, and they
    // need the Matlab type that ElementInfo gives for numbers.
    if constexpr (numeric<E>) {
        r.add(prefix + "createByData", &Ops<E>::createByData, Kind::Array);
        r.add(prefix + "convert", &Ops<E>::convert, Kind::Array);
        r.add(prefix + "isSameArray", &Ops<E>::isSameArray, Kind::Array);
    }
}

// signalHandler would end MATLAB along with the library: it is refused.
void refuseSignalHandler(void* ctx, OutputFn, size_t count, md::Array*, ErrorFn err)
{
    // A wrong number of arguments gets the usual mismatch error; a matching call gets the refusal.
    // Neither reaches the library.
    guard(ctx, err, [&] {
        if (count != 1)
            throwNotMatching();
        throw BundleError("Refused: signalHandler is the library's crash handler and would end MATLAB");
    });
}

} // namespace

// Each type may be listed once, and its keys must not clash with those registered elsewhere:
// Registry::add throws on a duplicate, which leaves the whole key table unbuilt.
void registerArrays(Registry& r)
{
    using namespace Kelvara;
    addArrayOps<CommandStateInfo>(r, true);
    addArrayOps<ControlSystem>(r, false);
    addArrayOps<CommandStatus>(r, true);
    addArrayOps<DeviceCommandPackage>(r, true);
    addArrayOps<DeviceController>(r, true);
    addArrayOps<DeviceInfo>(r, true);
    addArrayOps<ZaberAxisInfo>(r, true);
    addArrayOps<TQTestObj>(r, true);
    addArrayOps<char>(r, true);
    addArrayOps<float>(r, true);
    addArrayOps<int>(r, true);
    addArrayOps<unsigned char>(r, true);
}

void registerHandWritten(Registry& r)
{
    // The status flags, atomics that SWIG is not shown.
    r.member<&Kelvara::CommandStatus::busy>("busy");
    r.member<&Kelvara::CommandStatus::cancelled>("cancelled");
    r.member<&Kelvara::CommandStatus::failed>("failed");
    // The light box controller's disconnect is the base controller's; its key names the family.
    r.methodAs<Kelvara::LedLightBoxControllerBase, static_cast<void (Kelvara::DeviceController::*)(bool)>(
                                                       &Kelvara::DeviceController::disconnect)>("disconnect");
    // The key carries the argument and return types, so it has to be built from the same tags as
    // the function's signature for a lookup to find it.
    r.add("F/Kelvara::signalHandler" + argTags<int>() + "#" + tag<void>(), &refuseSignalHandler, Kind::Function);
}

} // namespace qv::matlab
