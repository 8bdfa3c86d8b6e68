// A test function of the bindings, built into the core library.
#pragma once

#include "QV_API/Export.h"

namespace QV_API_EXPORT Kelvara {

// The product a * b.
int basicFunc(int a, int b);

} // namespace Kelvara
