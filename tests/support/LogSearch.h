// Searches the runtime's in-memory log buffer, where every logger's messages land.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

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

// Messages containing `text`, in order.
inline std::vector<std::string> logMessagesContaining(const std::string& text)
{
    auto singleton = Kelvara::ControlSingleton::GetInstance();
    std::lock_guard lock(singleton->logBufferMutex);
    std::vector<std::string> found;
    for (const auto& record : singleton->logMessages)
        if (record.message.find(text) != std::string::npos)
            found.push_back(record.message);
    return found;
}

inline bool loggedContaining(const std::string& text) { return logCount(text) > 0; }

} // namespace qvtest
