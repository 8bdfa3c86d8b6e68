// Private to the dummy and loop-back controllers.
#pragma once

#include <functional>

#include "QV_API/CommandStatus.h"

namespace Kelvara {

// Issues a looping command through `begin` under the issueCommand contract: the status is busy
// while it starts, and a refusal or an error leaves it failed and not busy.
inline bool issueLoop(CommandStatus* status, const std::function<bool()>& begin)
{
    status->busy = true;
    bool started = false;
    try {
        started = begin();
    } catch (...) {
        status->failed = true;
        status->busy = false;
        throw;
    }
    if (!started) {
        status->failed = true;
        status->busy = false;
    }
    return started;
}

} // namespace Kelvara
