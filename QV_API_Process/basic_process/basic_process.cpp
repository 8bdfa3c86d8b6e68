/*
 * Multiplies two ints; the product must fit in int.
 */
#include "QV_API_Process/basic_process/basic_process.h"

namespace Kelvara {

int basicFunc(int a, int b) { return a * b; }

} // namespace Kelvara
