// The resident memory, heap, descriptors and threads of this process, for tests and benchmarks
// of what an operation keeps.
#pragma once

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qvtest {

// VmRSS in KiB, or -1 when /proc does not tell.
inline long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Bytes allocated and not yet freed through malloc, over all its arenas: unlike VmRSS it does not
// move with pages the allocator keeps or returns.
inline long heapInUseBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return long(info.uordblks + info.hblkhd);
}

// Entries of /proc/self/fd and /proc/self/task.
inline int procEntries(const char* folder)
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}
inline int openDescriptors() { return procEntries("/proc/self/fd"); }
inline int liveThreads() { return procEntries("/proc/self/task"); }

} // namespace qvtest
