// Process CPU time per control-window frame, for the frame benchmarks (llvmpipe's rendering
// threads count too).
#pragma once

#include <time.h>

#include <chrono>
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

} // namespace qvbench
