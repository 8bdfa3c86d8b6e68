// CPU time of control-window frames with the low-light panel open, connected in simulation, against
// an empty interface frame on the same window and GL context, under a private Xvfb with Mesa.
// Process CPU time, so llvmpipe's rendering threads and the sensor's command thread count too.
// Goal: at most 1.5 times the empty frame for the panel showing 1000 readings. The window draws
// only when its picture changed, so three figures are shown:
// - a finished run of 1000 readings, frames as the program runs them (the picture holds still);
// - the same frames drawn and shown every time (what software GL costs to draw the panel);
// - a live run, one new reading a frame, so every frame is drawn.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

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

// Process CPU per update, and the share of updates that drew a frame.
template <typename Frame> qvbench::PacedFrames measure(Kelvara::controlGuiInterface& gui, int frames, Frame frame)
{
    return qvbench::pacedFrames(frames, frame, [&] { return Access::framesShown(gui); });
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
    for (int i = 0; i < 1000; ++i)
        panel->samples.push_back({float(20 + 5 * std::sin(i * 0.05) + 0.5 * std::sin(i * 1.7)), i / 60.0f});
    for (int i = 0; i < 5; ++i)
        gui.update();

    const qvbench::PacedFrames finished = measure(gui, frames, [&] { gui.update(); });
    const qvbench::PacedFrames empty = measure(gui, frames, [&] { Access::emptyFrame(gui); });
    const qvbench::PacedFrames redrawn = measure(gui, frames, [&] {
        Access::forceNextFrame(gui);
        gui.update();
    });

    panel->samples.clear();
    if (!press(gui, "Begin Sampling", label)) {
        std::printf("sampling did not start\n");
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (panel->samples.size() < 1000 && std::chrono::steady_clock::now() < deadline)
        gui.update();
    if (panel->samples.size() < 1000) {
        std::printf("the live run took %zu readings in 120 s\n", panel->samples.size());
        return 1;
    }
    const qvbench::PacedFrames live = measure(gui, frames, [&] { gui.update(); });
    press(gui, "Stop Sampling", label);

    std::printf("empty interface frame: %.1f us CPU\n", empty.us);
    std::printf("finished run of 1000 readings, frames as the program runs them: %.1f us CPU, %.0f%% of them drawn\n",
                finished.us, 100 * finished.drawnShare);
    std::printf("ratio panel/empty: %.2f (goal <= 1.5)\n", finished.us / empty.us);
    std::printf("the same frames drawn every time: %.1f us CPU, ratio %.2f\n", redrawn.us, redrawn.us / empty.us);
    std::printf("live run, a new reading a frame: %.1f us CPU, %.0f%% of them drawn, ratio %.2f\n", live.us,
                100 * live.drawnShare, live.us / empty.us);
    return 0;
}
