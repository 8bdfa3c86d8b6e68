// Library-internal glue between the runtime singleton, logging and the crash handler.
#pragma once

#include <memory>

#include "QV_API/ControlSingleton.h"

namespace Kelvara::Internal {

// The singleton as it stands (possibly still starting, possibly null), never starting one.
// With `tryOnly` it gives up instead of waiting for the lock (crash handler).
std::shared_ptr<ControlSingleton> currentInstance(bool tryOnly = false);

// Prints "Stack Trace:" and logs the calling thread's stack. `fromCrash` (the crash handler)
// neither starts the runtime nor blocks on a lock the crashed thread may hold.
void printStackTrace(bool fromCrash);

} // namespace Kelvara::Internal
