// Looks through the runtime's in-memory log buffer, where every logger's messages land.
#pragma once

#include <mutex>
#include <string>

#include "QV_API/ControlSingleton.h"

namespace qvtest {

// Whether a message starting with `text` has been logged.
inline bool logged(const std::string& text)
{
    auto singleton = Kelvara::ControlSingleton::GetInstance();
    std::lock_guard lock(singleton->logBufferMutex);
    for (const auto& record : singleton->logMessages)
        if (record.message.rfind(text, 0) == 0)
            return true;
    return false;
}

} // namespace qvtest
