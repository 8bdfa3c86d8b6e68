// CPU time of control-window frames under Xvfb with Mesa: the drawing thread's and llvmpipe's
// rendering threads', so device loops and emulator threads do not count.
#pragma once

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qvbench {

inline double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// CPU time of this thread and of Mesa's rendering threads ("llvmpipe-N").
inline double drawingCpuSeconds()
{
    double seconds = threadCpuSeconds();
    static const double tick = double(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.rfind("llvmpipe", 0) != 0)
            continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // utime and stime are the 12th and 13th fields after the command's closing parenthesis.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 0; i < 11; ++i)
            fields >> field;
        double utime = 0, stime = 0;
        fields >> utime >> stime;
        seconds += (utime + stime) / tick;
    }
    return seconds;
}

struct FrameCost {
    double drawing_us = 0; // this thread and llvmpipe's
    double thread_us = 0;  // this thread alone
};

template <typename Frame> FrameCost perFrame(int frames, Frame frame)
{
    for (int i = 0; i < 20; ++i)
        frame();
    const double start = drawingCpuSeconds();
    const double startThread = threadCpuSeconds();
    for (int i = 0; i < frames; ++i)
        frame();
    return {(drawingCpuSeconds() - start) / frames * 1e6, (threadCpuSeconds() - startThread) / frames * 1e6};
}

} // namespace qvbench
