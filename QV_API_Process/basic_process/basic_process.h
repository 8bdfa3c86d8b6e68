// A test function of the bindings, built into the core library.
#pragma once

namespace Kelvara {

// The product a * b.
int basicFunc(int a, int b);

} // namespace Kelvara
