// CPU time of one control-window frame (main window, menu bar, faded logo) against an empty
// interface frame on the same window and GL context, under a private Xvfb with Mesa. Process CPU
// time, so llvmpipe's rendering threads count too. Every update is made to draw and show a frame
// (an idle window would skip them: bench_gui_idle measures that).
#include <time.h>

#include <cstdio>

#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "support/XvfbServer.h"

namespace {

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

template <typename Frame> double perFrameMicroseconds(int frames, Frame frame)
{
    for (int i = 0; i < 20; ++i)
        frame();
    const double start = cpuSeconds();
    for (int i = 0; i < frames; ++i)
        frame();
    return (cpuSeconds() - start) / frames * 1e6;
}

} // namespace

int main()
{
    qvtest::XvfbServer xvfb;
    Kelvara::controlGuiInterface gui;
    gui.noUserLoadMode = true;
    gui.open(0, nullptr);
    const int frames = 600;
    using Access = Kelvara::controlGuiInterfaceAccess;
    auto fullFrame = [&] {
        Access::forceNextFrame(gui);
        gui.update();
    };
    const double full = perFrameMicroseconds(frames, fullFrame);
    const double empty = perFrameMicroseconds(frames, [&] { Access::emptyFrame(gui); });
    const double full2 = perFrameMicroseconds(frames, fullFrame);
    std::printf("control window frame: %.1f us CPU (second run %.1f us)\n", full, full2);
    std::printf("empty interface frame: %.1f us CPU\n", empty);
    std::printf("ratio control/empty: %.2f (goal <= 2)\n", (full + full2) / 2 / empty);
    return 0;
}
