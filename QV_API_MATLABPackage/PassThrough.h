// The calling convention between MATLAB and the bundle: cppGetPassThrough(key) answers a
// pass-through, which MATLAB calls with its context, an output callback, the inputs and an error
// callback. Errors never leave a pass-through as exceptions: they go to the error callback.
#pragma once

#include <cstddef>

#include "QV_API_MATLABPackage/MatlabDataArray/MatlabDataArray.hpp"

namespace qv::matlab {

using OutputFn = void (*)(void* context, size_t count, ::matlab::data::Array* outputs);
using ErrorFn = void (*)(void* context, const char* identifier, const char* message);
using PassThrough = void (*)(void* context, OutputFn output, size_t count, ::matlab::data::Array* inputs, ErrorFn error);

} // namespace qv::matlab

extern "C" void* cppGetPassThrough(const char* key);
