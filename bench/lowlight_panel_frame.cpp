// CPU time of one control-window frame with the low-light panel open, connected in simulation and
// showing a run of 1000 readings (counts, plot fitted every frame, copy button), against an empty
// interface frame on the same window and GL context, under a private Xvfb with Mesa. Process CPU
// time, so llvmpipe's rendering threads count too. Goal: at most 1.5 times the empty frame. The
// same frame before the run's readings arrive is shown too: the difference is the plot's share.
#include <cmath>
#include <cstdio>

#include "FrameCpuTime.h"
#include "QV_API/DeviceController.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/LowLightSensorGui.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "support/XvfbServer.h"

namespace {

using Access = Kelvara::controlGuiInterfaceAccess;

// Presses the panel's item with the pointer.
bool press(Kelvara::controlGuiInterface& gui, const std::string& item, const std::string& window)
{
    for (int i = 0; i < 20; ++i) {
        if (auto found = Access::item(gui, item, window)) {
            for (bool down : {false, true, false}) {
                Access::pointer(gui, found->centreX(), found->centreY(), down);
                gui.update();
            }
            Access::pointer(gui, 5, 5, false);
            return true;
        }
        gui.update();
    }
    return false;
}

} // namespace

int main()
{
    qvtest::XvfbServer xvfb;
    Kelvara::controlGuiInterface gui;
    gui.noUserLoadMode = true;
    gui.open(0, nullptr);
    Access::resize(gui, 1200, 800);
    auto objects = Access::objects(gui);
    objects->simulateDevices = true;
    auto panel = objects->createNewGui<Kelvara::LowLightSensorGui>();
    for (int i = 0; i < 5; ++i)
        gui.update();
    const std::string label = Kelvara::ControlInterfaceObjects::windowLabel(*panel);
    if (!press(gui, "Connect", label) || !panel->controller->isConnected()) {
        std::printf("the panel did not connect in simulation\n");
        return 1;
    }
    const int frames = 600;
    const double idle = qvbench::perFrameMicroseconds(frames, [&] { gui.update(); });
    std::printf("frame with the low-light panel, no readings: %.1f us CPU\n", idle);
    for (int i = 0; i < 1000; ++i)
        panel->samples.push_back({float(20 + 5 * std::sin(i * 0.05) + 0.5 * std::sin(i * 1.7)), i / 60.0f});
    for (int i = 0; i < 5; ++i)
        gui.update();

    const double full = qvbench::perFrameMicroseconds(frames, [&] { gui.update(); });
    const double empty = qvbench::perFrameMicroseconds(frames, [&] { Access::emptyFrame(gui); });
    const double full2 = qvbench::perFrameMicroseconds(frames, [&] { gui.update(); });
    std::printf("frame with the low-light panel showing 1000 readings: %.1f us CPU (second run %.1f us)\n", full, full2);
    std::printf("empty interface frame: %.1f us CPU\n", empty);
    std::printf("ratio panel/empty: %.2f (goal <= 1.5)\n", (full + full2) / 2 / empty);
    return 0;
}
