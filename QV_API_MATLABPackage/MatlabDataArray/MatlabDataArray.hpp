// Stand-in for MATLAB's data-array library (MATLAB is not installed here): the few types the
// bundle and its tests pass across the plug-in boundary, implemented once in a shared library so
// both sides share the arrays' representation. Numeric arrays, char arrays and struct arrays only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// Arrays are thin handles: an Array holds only a shared pointer to an ArrayImpl, and copying the
// handle shares that storage. ArrayFactory turns a C++ element type into an ArrayType tag through
// TypeOf and passes raw bytes to makeNumeric, then wraps the resulting Array in a TypedArray.
// Reads go the other way: TypedArray asks rawData for the storage under its own tag and casts the
// pointer back to T. ArrayImpl is only declared here, so code using this header never depends on
// its layout.
#define MDA_API __attribute__((visibility("default")))

namespace matlab {

// Default visibility exports the type information too, so a handler in one shared library can
// catch by type what another one threw.
class MDA_API Exception : public std::exception {
public:
    ~Exception() override;
};

namespace data {

enum class ArrayType { UNKNOWN, LOGICAL, CHAR, DOUBLE, SINGLE, INT8, UINT8, INT16, UINT16, INT32, UINT32, INT64, UINT64, STRUCT };
using ArrayDimensions = std::vector<size_t>;

// The data exceptions carry their text.
class MDA_API DataException : public matlab::Exception {
    std::string text_;

public:
    explicit DataException(std::string text);
    const char* what() const noexcept override;
};
class MDA_API InvalidArrayTypeException : public DataException { using DataException::DataException; };
class MDA_API InvalidFieldNameException : public DataException { using DataException::DataException; };
class MDA_API IndexOutOfBoundsException : public DataException { using DataException::DataException; };
class MDA_API InvalidDimensionsException : public DataException { using DataException::DataException; };

struct ArrayImpl;

class MDA_API Array {
public:
    Array();
    ArrayType getType() const;
    ArrayDimensions getDimensions() const;
    size_t getNumberOfElements() const;
    bool isEmpty() const { return getNumberOfElements() == 0; }

protected:
    explicit Array(std::shared_ptr<ArrayImpl> impl);
    const void* rawData(ArrayType type) const;
    void* rawData(ArrayType type);
    std::shared_ptr<ArrayImpl> impl_;
    friend class ArrayFactory;
    // StructArray needs friendship because protected access alone would not let it reach impl_ in
    // a plain Array, such as a field value.
    friend class StructArray;
};

// Left undefined on purpose of the mapping: an element type without a specialization below fails
// to compile. UNKNOWN and STRUCT have none, so no TypedArray can view a struct array.
template <typename T> struct TypeOf;
template <> struct TypeOf<bool> { static constexpr ArrayType value = ArrayType::LOGICAL; };
template <> struct TypeOf<char16_t> { static constexpr ArrayType value = ArrayType::CHAR; };
template <> struct TypeOf<double> { static constexpr ArrayType value = ArrayType::DOUBLE; };
template <> struct TypeOf<float> { static constexpr ArrayType value = ArrayType::SINGLE; };
template <> struct TypeOf<int8_t> { static constexpr ArrayType value = ArrayType::INT8; };
template <> struct TypeOf<uint8_t> { static constexpr ArrayType value = ArrayType::UINT8; };
template <> struct TypeOf<int16_t> { static constexpr ArrayType value = ArrayType::INT16; };
template <> struct TypeOf<uint16_t> { static constexpr ArrayType value = ArrayType::UINT16; };
template <> struct TypeOf<int32_t> { static constexpr ArrayType value = ArrayType::INT32; };
template <> struct TypeOf<uint32_t> { static constexpr ArrayType value = ArrayType::UINT32; };
template <> struct TypeOf<int64_t> { static constexpr ArrayType value = ArrayType::INT64; };
template <> struct TypeOf<uint64_t> { static constexpr ArrayType value = ArrayType::UINT64; };

// A view of an array of element type T; made from an Array of another type it throws.
template <typename T>
class TypedArray : public Array {
public:
    // The returned pointer is dropped; the call is there for its type check, so a mismatch shows
    // at construction rather than at the first read.
    TypedArray(const Array& other) : Array(other) { rawData(TypeOf<T>::value); }
    const T* begin() const { return static_cast<const T*>(rawData(TypeOf<T>::value)); }
    const T* end() const { return begin() + getNumberOfElements(); }
    // Returns a copy of the element, so assigning to the result cannot change the array.
    T operator[](size_t index) const
    {
        checkIndex(index);
        return begin()[index];
    }

private:
    void checkIndex(size_t index) const
    {
        // With 3 elements, index 2 passes and 3 throws. A negative argument converts to a huge
        // size_t and is rejected too, as is any index into an empty array.
        if (index >= getNumberOfElements())
            throw IndexOutOfBoundsException("Index out of bounds");
    }
};

class MDA_API StructArray : public Array {
public:
    StructArray(const Array& other);
    std::vector<std::string> getFieldNames() const;
    bool hasField(const std::string& name) const;
    Array getField(size_t index, const std::string& name) const;
    void setField(size_t index, const std::string& name, Array value);
};

class MDA_API ArrayFactory {
public:
    template <typename T>
    TypedArray<T> createScalar(T value)
    {
        return TypedArray<T>(makeNumeric(TypeOf<T>::value, {1, 1}, &value, sizeof(T)));
    }
    template <typename T>
    TypedArray<T> createArray(ArrayDimensions dims, const T* first, const T* last)
    {
        // The range must be contiguous, with last not before first, or the size_t cast wraps. For
        // 2 by 3 doubles given 4 values, 32 bytes are copied and the last 2 elements stay zero.
        return TypedArray<T>(makeNumeric(TypeOf<T>::value, std::move(dims), first, sizeof(T) * size_t(last - first)));
    }
    template <typename T>
    TypedArray<T> createArray(ArrayDimensions dims)
    {
        return TypedArray<T>(makeNumeric(TypeOf<T>::value, std::move(dims), nullptr, 0));
    }
    StructArray createStructArray(ArrayDimensions dims, std::vector<std::string> fieldNames);

private:
    // Element count from dims; `bytes` of `data` fill the start, the rest is zero.
    Array makeNumeric(ArrayType type, ArrayDimensions dims, const void* data, size_t bytes);
};

} // namespace data
} // namespace matlab
