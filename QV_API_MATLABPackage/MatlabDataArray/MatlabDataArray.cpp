/*
 * Stores typed arrays and struct arrays behind a shared ArrayImpl, which the Array handles read
 * and write through impl_. The factory methods validate the dimensions, fill a fresh ArrayImpl and
 * wrap it in a handle. Numeric data sits in a flat byte buffer reached through rawData, while
 * struct data sits in a flat vector of nested Arrays reached by index and field name. Bad types,
 * names, indexes and sizes are reported by throwing.
 */
#include "MatlabDataArray.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace matlab {

Exception::~Exception() = default;

namespace data {

namespace {

size_t elementSize(ArrayType type)
{
    switch (type) {
    case ArrayType::LOGICAL:
    case ArrayType::INT8:
    case ArrayType::UINT8: return 1;
    case ArrayType::CHAR:
    case ArrayType::INT16:
    case ArrayType::UINT16: return 2;
    case ArrayType::SINGLE:
    case ArrayType::INT32:
    case ArrayType::UINT32: return 4;
    case ArrayType::DOUBLE:
    case ArrayType::INT64:
    case ArrayType::UINT64: return 8;
    default: return 0;
    }
}

size_t countOf(const ArrayDimensions& dims)
{
    // Starting at 1 makes an empty dimension list count as one element; 2x3x4 goes 1, 2, 6, 24.
    size_t n = 1;
    for (size_t d : dims) {
        // The division tests for overflow before multiplying, and the d != 0 guard keeps a zero
        // dimension from dividing by zero.
        if (d != 0 && n > std::numeric_limits<size_t>::max() / d)
            throw InvalidDimensionsException("Array dimensions overflow");
        n *= d;
    }
    return n;
}

} // namespace

struct ArrayImpl {
    ArrayType type = ArrayType::UNKNOWN;
    ArrayDimensions dims{0, 0};
    std::vector<unsigned char> bytes;
    std::vector<std::string> fieldNames;
    std::vector<Array> fields; // element-major: element i, field j at i * fieldNames.size() + j
};

DataException::DataException(std::string text) : text_(std::move(text)) {}
const char* DataException::what() const noexcept { return text_.c_str(); }

// Even a default Array owns an ArrayImpl (UNKNOWN, 0x0), because the accessors dereference impl_
// without a null check.
Array::Array() : impl_(std::make_shared<ArrayImpl>()) {}
Array::Array(std::shared_ptr<ArrayImpl> impl) : impl_(std::move(impl)) {}
ArrayType Array::getType() const { return impl_->type; }
ArrayDimensions Array::getDimensions() const { return impl_->dims; }
size_t Array::getNumberOfElements() const { return countOf(impl_->dims); }

const void* Array::rawData(ArrayType type) const
{
    // The match is exact, with no conversion, since the caller will read the untyped bytes as this
    // type.
    if (impl_->type != type)
        throw InvalidArrayTypeException("Invalid array type");
    return impl_->bytes.data();
}

void* Array::rawData(ArrayType type)
{
    if (impl_->type != type)
        throw InvalidArrayTypeException("Invalid array type");
    return impl_->bytes.data();
}

StructArray::StructArray(const Array& other) : Array(other)
{
    if (impl_->type != ArrayType::STRUCT)
        throw InvalidArrayTypeException("Invalid array type");
}

std::vector<std::string> StructArray::getFieldNames() const { return impl_->fieldNames; }

bool StructArray::hasField(const std::string& name) const
{
    return std::find(impl_->fieldNames.begin(), impl_->fieldNames.end(), name) != impl_->fieldNames.end();
}

// Maps an element and field name to a position in fields. With fields a, b, c, element 2 and name
// b give 2 * 3 + 1 = 7. If a name is repeated, the first match wins.
static size_t fieldSlot(const ArrayImpl& impl, size_t index, const std::string& name)
{
    auto found = std::find(impl.fieldNames.begin(), impl.fieldNames.end(), name);
    if (found == impl.fieldNames.end())
        throw InvalidFieldNameException("Invalid field name: " + name);
    if (index >= countOf(impl.dims))
        throw IndexOutOfBoundsException("Index out of bounds");
    return index * impl.fieldNames.size() + size_t(found - impl.fieldNames.begin());
}

Array StructArray::getField(size_t index, const std::string& name) const
{
    return impl_->fields[fieldSlot(*impl_, index, name)];
}

void StructArray::setField(size_t index, const std::string& name, Array value)
{
    // Writes in place without cloning, so every handle on the same ArrayImpl sees the new value.
    impl_->fields[fieldSlot(*impl_, index, name)] = std::move(value);
}

StructArray ArrayFactory::createStructArray(ArrayDimensions dims, std::vector<std::string> fieldNames)
{
    auto impl = std::make_shared<ArrayImpl>();
    impl->type = ArrayType::STRUCT;
    const size_t n = countOf(dims);
    impl->dims = std::move(dims);
    // Must run before fieldNames is moved from, as its size sets the slot count. Each slot starts
    // as a default Array.
    impl->fields.resize(n * fieldNames.size());
    impl->fieldNames = std::move(fieldNames);
    return StructArray(Array(std::move(impl)));
}

Array ArrayFactory::makeNumeric(ArrayType type, ArrayDimensions dims, const void* data, size_t bytes)
{
    const size_t n = countOf(dims);
    const size_t size = elementSize(type);
    if (n > std::numeric_limits<size_t>::max() / size)
        throw InvalidDimensionsException("Array dimensions overflow");
    if (bytes > n * size)
        throw InvalidDimensionsException("More data than the dimensions hold");
    auto impl = std::make_shared<ArrayImpl>();
    impl->type = type;
    impl->dims = std::move(dims);
    // Zero-filling covers short input: a 2x3 DOUBLE takes 48 bytes, so 16 supplied bytes set two
    // elements and leave four at zero.
    impl->bytes.assign(n * size, 0);
    if (bytes)
        std::memcpy(impl->bytes.data(), data, bytes);
    return Array(std::move(impl));
}

} // namespace data
} // namespace matlab
