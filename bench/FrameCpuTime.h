// Process CPU time per control-window frame, for the frame benchmarks (llvmpipe's rendering
// threads count too).
#pragma once

#include <time.h>

namespace qvbench {

inline double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// The mean CPU time of `frames` frames after 20 to warm up, in microseconds.
template <typename Frame> double perFrameMicroseconds(int frames, Frame frame)
{
    for (int i = 0; i < 20; ++i)
        frame();
    const double start = cpuSeconds();
    for (int i = 0; i < frames; ++i)
        frame();
    return (cpuSeconds() - start) / frames * 1e6;
}

} // namespace qvbench
