// The KTR stand's 3D view under a private Xvfb with Mesa (llvmpipe): offscreen frames per second
// of the full stand against frames of the same image with every part and marker hidden (clear
// only), the cost of the view's per-frame check when nothing changed (the image is then not drawn
// again), and the time to import all fifteen models (package entries cached) against one frame.
// Each frame ends with a one-pixel depth read, so the GPU work is inside the timing.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>

#include "QV_API/ControlSingleton.h"
#include "QV_API/Logging.h"
#include "QV_API_Gui/KTR3DRendering.h"
#include "QV_API_Gui/OffscreenGlContext.h"
#include "support/XvfbServer.h"

using namespace Kelvara;
using namespace Kelvara::KTR3DRendering;
using Clock = std::chrono::steady_clock;

namespace {

template <typename F> double secondsPer(int runs, F f)
{
    f();
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i)
        f();
    return std::chrono::duration<double>(Clock::now() - start).count() / runs;
}

void setAllVisible(RenderingManager& m, bool visible)
{
    for (const auto& e : RenderingManager::partTable())
        (m.*e.part).visible = visible;
    for (auto* axes : {&m.chartCenterHomeAxes, &m.chartCenterOffsetAxes, &m.chartCenterTargetAxes, &m.mountPointAxes})
        (*axes)->show = visible;
}

} // namespace

int main()
{
    qvtest::XvfbServer xvfb;
    OffscreenGlContext context;
    auto runtime = ControlSingleton::GetInstance(); // opens the resource package
    defaultLogger()->set_level(spdlog::level::warn); // depthAt logs every read

    RenderingManager manager;
    manager.init(nullptr, nullptr);
    const int frames = 200;
    auto frame = [&] {
        manager.RenderToFrameBuffer();
        (void)manager.depthAt({0.5f, 0.5f});
    };
    const double full = secondsPer(frames, frame);
    setAllVisible(manager, false);
    const double empty = secondsPer(frames, frame);
    setAllVisible(manager, true);

    // The view asks every frame; with nothing changed it only compares the scene with the last image.
    manager.renderIfChanged();
    const double unchanged = secondsPer(frames, [&] { (void)manager.renderIfChanged(); });

    const int imports = 10;
    const double import = secondsPer(imports, [&] {
        RenderingManager fresh;
        fresh.buildScene();
        for (const auto& e : RenderingManager::partTable())
            fresh.LoadFBX(partModelPath(e.letters), fresh.*e.part);
    });

    std::printf("offscreen 1024x1024 frame, full stand: %.2f ms (%.1f frames/s)\n", full * 1e3, 1 / full);
    std::printf("offscreen 1024x1024 frame, clear only: %.2f ms (%.1f frames/s)\n", empty * 1e3, 1 / empty);
    std::printf("ratio full/clear: %.2f\n", full / empty);
    std::printf("unchanged scene, check only (what an idle view costs a frame): %.3f ms; ratio check/full frame: %.4f\n",
                unchanged * 1e3, unchanged / full);
    std::printf("import of the fifteen models: %.2f ms; ratio import/full frame: %.2f\n", import * 1e3, import / full);
    return 0;
}
