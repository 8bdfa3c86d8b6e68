// Counts messages in the runtime's in-memory log buffer, where every logger's messages land.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>

#include "QV_API/ControlSingleton.h"

namespace qvtest {

// Messages containing `text`, at `level` (spdlog's numbering; -1: any level).
inline size_t logCount(const std::string& text, int level = -1)
{
    auto singleton = Kelvara::ControlSingleton::GetInstance();
    std::lock_guard lock(singleton->logBufferMutex);
    return size_t(std::count_if(singleton->logMessages.begin(), singleton->logMessages.end(), [&](const auto& r) {
        return r.message.find(text) != std::string::npos && (level < 0 || r.level == level);
    }));
}

} // namespace qvtest
