// CPU time of control-window frames under Xvfb with Mesa: of the whole process, or of the
// drawing thread and llvmpipe's rendering threads alone (so device loops and emulator threads do
// not count).
#pragma once

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qvbench {

inline double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// The mean CPU time of `frames` frames after 20 to warm up, in microseconds; `pause` after each
// frame stands for the GUI program's pace.
template <typename Frame>
double perFrameMicroseconds(int frames, Frame frame, std::chrono::microseconds pause = std::chrono::microseconds(0))
{
    for (int i = 0; i < 20; ++i)
        frame();
    const double start = cpuSeconds();
    for (int i = 0; i < frames; ++i) {
        frame();
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    return (cpuSeconds() - start) / frames * 1e6;
}

// Frames with the share of them that the window drew and showed: it draws only when its picture
// changed. `framesShown` returns the window's count of frames shown.
struct PacedFrames {
    double us = 0;
    double drawnShare = 0;
};

template <typename Frame, typename Shown>
PacedFrames pacedFrames(int frames, Frame frame, Shown framesShown,
                        std::chrono::microseconds pause = std::chrono::microseconds(0))
{
    const auto before = framesShown();
    const double us = perFrameMicroseconds(frames, frame, pause);
    return {us, double(framesShown() - before) / (frames + 20)};
}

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
