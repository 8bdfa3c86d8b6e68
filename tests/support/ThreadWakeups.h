// How often a thread of this process was switched in: the kernel's context-switch counts of the
// thread that carries a given name (/proc/self/task/<tid>/comm and status). A thread that sleeps
// without waking keeps both counts unchanged.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qvtest {

// The kernel id of the first thread of this process named `name`; nothing when none is.
inline std::optional<long> threadIdNamed(const std::string& name)
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return std::nullopt;
    std::optional<long> found;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text == name) {
            found = std::stol(entry->d_name);
            break;
        }
    }
    closedir(tasks);
    return found;
}

// Voluntary plus involuntary context switches of thread `tid` so far; nothing once it has ended.
inline std::optional<uint64_t> contextSwitches(long tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    if (!status)
        return std::nullopt;
    uint64_t total = 0;
    bool seen = false;
    for (std::string line; std::getline(status, line);) {
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
            if (line.rfind(key, 0) == 0) {
                total += std::stoull(line.substr(std::string(key).size()));
                seen = true;
            }
    }
    return seen ? std::optional<uint64_t>(total) : std::nullopt;
}

} // namespace qvtest
