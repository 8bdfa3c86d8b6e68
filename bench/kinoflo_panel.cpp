// The Kino Flo panel with three lights running continuously on the simulated DMX USB PRO (the DMX
// line modelled: a universe holds it about 22.7 ms, so about 44 universes per second is the
// wire's limit), in the control window under a private Xvfb with Mesa, paced as the GUI program
// paces it (16 ms between frames). Reports the process CPU time per frame (so the lights'
// command threads count too) against an empty interface frame (the goal: at most 1.5 times), the
// window without the panel and the same panel connected without lights (what the lights cost);
// the share of frames drawn (the window draws only when its picture changed) and the same frames
// drawn every time; and the universes per second the lights reach against the wire's limit.

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "FrameCpuTime.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/DeviceController.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/KinoFloGui.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"
#include "support/SimulatedDmxWidget.h"
#include "support/XvfbServer.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using Access = controlGuiInterfaceAccess;

namespace {

constexpr double wireLimitPerSecond = 1.0 / 0.0227;
constexpr auto framePause = 16ms;

} // namespace

int main()
{
    qvtest::XvfbServer xvfb;
    auto widget = std::make_shared<qvtest::SimulatedDmxWidget>();
    widget->setWireTime(22700us);
    d2xx::setD2xxBackend(widget);
    setSerialPortLister([] { return std::vector<std::string>{"/dev/tty.usbserial-DMX"}; });
    {
        controlGuiInterface gui;
        gui.noUserLoadMode = true;
        gui.open(0, nullptr);
        const int frames = 300;
        const double empty = qvbench::perFrameMicroseconds(frames, [&] { Access::emptyFrame(gui); }, framePause);
        const double window = qvbench::perFrameMicroseconds(frames, [&] { gui.update(); }, framePause);

        // Connected as the connection panel connects it, then three lights at their addresses.
        auto panel = Access::objects(gui)->createNewGui<KinoFloControllerGui>();
        panel->controller->port = panel->availablePorts.at(0);
        panel->controlSystem->addDeviceController(panel->controller.get());
        panel->controlSystem->initializeController(panel->controller.get());
        panel->controlSystem->muteConsole();
        const double noLights = qvbench::perFrameMicroseconds(frames, [&] { gui.update(); }, framePause);
        for (int i = 0; i < 3; ++i) {
            auto light = panel->addLight();
            light->dmxAddr = 1 + 10 * i;
            light->rgb[i] = 1.0f;
            light->dmcct[0] = 1.0f;
            if (!panel->connectLight(*light)) {
                std::fprintf(stderr, "light not connected: %s\n", light->error.c_str());
                return 1;
            }
            light->device->setEnableCommandLogging(false);
        }
        const size_t before = widget->universeCount();
        const auto start = std::chrono::steady_clock::now();
        const qvbench::PacedFrames lights = qvbench::pacedFrames(
            frames, [&] { gui.update(); }, [&] { return Access::framesShown(gui); }, framePause);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = double(widget->universeCount() - before) / seconds;
        const double redrawn = qvbench::perFrameMicroseconds(frames, [&] {
            Access::forceNextFrame(gui);
            gui.update();
        }, framePause);

        std::printf("empty interface frame: %.1f us CPU\n", empty);
        std::printf("control window frame without the panel: %.1f us CPU\n", window);
        std::printf("frame with the panel connected, no lights: %.1f us CPU\n", noLights);
        std::printf("frame with three Kino Flo lights running: %.1f us CPU, %.0f%% of them drawn\n", lights.us,
                    100 * lights.drawnShare);
        std::printf("ratio three lights/empty interface frame: %.2f (target <= 1.5)\n", lights.us / empty);
        std::printf("ratio three lights/window without the panel: %.2f\n", lights.us / window);
        std::printf("ratio three lights/panel without lights: %.2f\n", lights.us / noLights);
        std::printf("the same frames drawn every time: %.1f us CPU, ratio to the empty frame %.2f\n", redrawn,
                    redrawn / empty);
        std::printf("universes per second: %.1f (%.1f per light)\n", rate, rate / 3);
        std::printf("ratio to the wire's %.1f per second: %.2f (target >= 0.9)\n", wireLimitPerSecond,
                    rate / wireLimitPerSecond);
        panel->isOpen = false;
        gui.update();
    }
    setSerialPortLister(nullptr);
    d2xx::setD2xxBackend(nullptr);
    return 0;
}
