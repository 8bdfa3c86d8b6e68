#pragma once

#include "QV_API/Export.h"

namespace QV_API_EXPORT Kelvara {

// The flavour word of the start-up line ("_NATIVE", "_MATLAB", "_PYTHON", "_JAVASCRIPT"),
// defined by the flavour file of each library so the core objects compile once.
const char* libraryFlavourWord();

} // namespace Kelvara
