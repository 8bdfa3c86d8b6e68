// For the tests and benchmarks: calls the bundle the way MATLAB does: dlopen, cppGetPassThrough(key),
// then the pass-through with an output and an error callback. Records what each call handed back.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "QV_API_MATLABPackage/PassThrough.h"

namespace qvtest {

namespace md = matlab::data;

// The macro must expand to a string literal, since it is joined to the path by literal
// concatenation.
inline std::string bundlePath() { return QV_TEST_BINARY_DIR "/matlab/BrantelControlInterface.so"; }

// Collects what one call reports through its two callbacks. Errors are stored rather than thrown,
// so a test can examine an expected refusal.
struct Outcome {
    std::vector<md::Array> outputs;
    std::vector<std::pair<std::string, std::string>> errors; // identifier, message
    bool ok() const { return errors.empty(); }
    const md::Array& out() const
    {
        if (outputs.size() != 1)
            throw std::runtime_error("expected one output, got " + std::to_string(outputs.size()));
        return outputs[0];
    }
};

class Bundle {
public:
    explicit Bundle(const std::string& path = bundlePath())
    {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            throw std::runtime_error(dlerror());
        get_ = reinterpret_cast<void* (*)(const char*)>(dlsym(handle_, "cppGetPassThrough"));
        if (!get_)
            throw std::runtime_error("no cppGetPassThrough");
    }
    Bundle(const Bundle&) = delete;
    // Left loaded: the library's objects may outlive the test's last call.
    ~Bundle() = default;

    // Unloads the bundle as MATLAB does when it lets go of the package (the library with it,
    // when nothing else holds it). No call may follow.
    int unload()
    {
        const int rc = dlclose(handle_);
        handle_ = nullptr;
        get_ = nullptr;
        return rc;
    }

    // Null for an unknown key, which lets a test check for absence; call() throws in that case.
    void* find(const char* key) const { return get_(key); }

    Outcome call(const std::string& key, std::vector<md::Array> inputs) const
    {
        auto fn = reinterpret_cast<qv::matlab::PassThrough>(find(key.c_str()));
        if (!fn)
            throw std::runtime_error("no pass-through for " + key);
        Outcome outcome;
        // The outcome is a local, so both callbacks have to run before the pass-through returns.
        // The inputs are passed by value because the bundle takes a mutable array.
        fn(&outcome, &Bundle::onOutput, inputs.size(), inputs.data(), &Bundle::onError);
        return outcome;
    }

    // One output, no error; otherwise the test fails with what was reported.
    md::Array value(const std::string& key, std::vector<md::Array> inputs) const
    {
        // Errors are examined before the output count, so a failed call is reported with its key
        // and message and not merely as a missing output.
        Outcome o = call(key, std::move(inputs));
        if (!o.ok())
            throw std::runtime_error(key + ": " + o.errors[0].first + " " + o.errors[0].second);
        return o.out();
    }

    // Outputs are ignored here, so it suits calls that return nothing.
    void run(const std::string& key, std::vector<md::Array> inputs) const
    {
        Outcome o = call(key, std::move(inputs));
        if (!o.ok())
            throw std::runtime_error(key + ": " + o.errors[0].first + " " + o.errors[0].second);
    }

private:
    static void onOutput(void* context, size_t count, md::Array* outputs)
    {
        auto* o = static_cast<Outcome*>(context);
        // The bundle passes a pointer to a local array, so the outputs are copied while the
        // callback runs. A second report would replace the first.
        o->outputs.assign(outputs, outputs + count);
    }
    static void onError(void* context, const char* identifier, const char* message)
    {
        // The texts are copied, since the message belongs to an exception that ends with its
        // handler.
        static_cast<Outcome*>(context)->errors.emplace_back(identifier, message);
    }

    void* handle_;
    void* (*get_)(const char*);
};

inline md::ArrayFactory& factory()
{
    static md::ArrayFactory f;
    return f;
}
// The bundle reads bool, int and enumeration arguments as int64 and float ones as double, so i64
// and dbl must be used accordingly.
inline md::Array i64(int64_t v) { return factory().createScalar<int64_t>(v); }
inline md::Array dbl(double v) { return factory().createScalar<double>(v); }
inline md::Array text(const std::string& s)
{
    const auto* p = reinterpret_cast<const int8_t*>(s.data());
    return factory().createArray<int8_t>({1, s.size()}, p, p + s.size());
}
inline int64_t asI64(const md::Array& a) { return md::TypedArray<int64_t>(a)[0]; }
inline double asDouble(const md::Array& a) { return md::TypedArray<double>(a)[0]; }
inline std::string asText(const md::Array& a)
{
    md::TypedArray<int8_t> t(a);
    return std::string(t.begin(), t.end());
}
// Accepts both integer types found in handle structs. Unlike the bundle's fieldU64 it lets
// negatives through: an int64 of -1 comes back as 18446744073709551615.
inline uint64_t field(const md::Array& s, const char* name)
{
    md::Array f = md::StructArray(s).getField(0, name);
    if (f.getType() == md::ArrayType::UINT64)
        return md::TypedArray<uint64_t>(f)[0];
    return uint64_t(md::TypedArray<int64_t>(f)[0]);
}
// A handle struct as MATLAB would hand it back, with any address and class.
inline md::Array handle(uint64_t address, int64_t classId)
{
    md::StructArray s = factory().createStructArray({1, 1}, {"address", "classID"});
    s.setField(0, "address", factory().createScalar<uint64_t>(address));
    s.setField(0, "classID", factory().createScalar<int64_t>(classId));
    return s;
}
// Nothing is kept by making this, so a test can offer a shared pointer address the bundle has
// never handed out. The added 2000 matches the bundle's offset: class 5 gives 2005.
inline md::Array keptHandle(uint64_t address, int64_t classId, uint64_t sharedPtrAddress)
{
    md::StructArray s = factory().createStructArray({1, 1}, {"address", "classID", "sharedPtrAddress", "sharedPtrClassID"});
    s.setField(0, "address", factory().createScalar<uint64_t>(address));
    s.setField(0, "classID", factory().createScalar<int64_t>(classId));
    s.setField(0, "sharedPtrAddress", factory().createScalar<uint64_t>(sharedPtrAddress));
    s.setField(0, "sharedPtrClassID", factory().createScalar<int64_t>(classId + 2000));
    return s;
}

} // namespace qvtest
