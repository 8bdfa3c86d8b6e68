// CPU time of one control-window frame (main window, menu bar, faded logo) against an empty
// interface frame on the same window and GL context, under a private Xvfb with Mesa; then the same
// with every device panel open and idle (not connected; the KTR panel with its view). Process CPU
// time, so llvmpipe's rendering threads count too. Each is measured as the program runs it (an
// update every 16 ms: the window draws only when its picture changed, so the share of frames drawn
// is reported) and drawn every time (each update made to draw and show a frame).
#include <chrono>
#include <cstdio>

#include "FrameCpuTime.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/KinoFloGui.h"
#include "QV_API_Gui/LedLightBoxGui.h"
#include "QV_API_Gui/LiftingCollumnGui.h"
#include "QV_API_Gui/LowLightSensorGui.h"
#include "QV_API_Gui/MotorizedKTRGui.h"
#include "QV_API_Gui/SpectralSensorGui.h"
#include "QV_API_Gui/ZaberGui.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "support/XvfbServer.h"

using namespace std::chrono_literals;
using Access = Kelvara::controlGuiInterfaceAccess;

int main()
{
    qvtest::XvfbServer xvfb;
    // One port, so each panel draws its port combo and Connect as it would on a bench.
    Kelvara::setSerialPortLister([] { return std::vector<std::string>{"/dev/ttyUSB0"}; });
    {
        Kelvara::controlGuiInterface gui;
        gui.noUserLoadMode = true;
        gui.open(0, nullptr);
        const int frames = 300;
        const auto pause = 16ms;
        auto paced = [&] {
            return qvbench::pacedFrames(frames, [&] { gui.update(); }, [&] { return Access::framesShown(gui); }, pause);
        };
        auto forced = [&] {
            return qvbench::perFrameMicroseconds(frames, [&] {
                Access::forceNextFrame(gui);
                gui.update();
            });
        };
        const double empty = qvbench::perFrameMicroseconds(frames, [&] { Access::emptyFrame(gui); });
        const double window = forced();
        const qvbench::PacedFrames windowPaced = paced();

        auto objects = Access::objects(gui);
        objects->createNewGui<Kelvara::KinoFloControllerGui>();
        objects->createNewGui<Kelvara::LedLightboxGui>();
        objects->createNewGui<Kelvara::LiftingCollumnGui>();
        objects->createNewGui<Kelvara::SpectralSensorGui>();
        objects->createNewGui<Kelvara::LowLightSensorGui>();
        objects->createNewGui<Kelvara::MotorizedKTRGui>();
        objects->createNewGui<Kelvara::ZaberGui>();
        // Placed and settled before anything is measured.
        for (int i = 0; i < 30; ++i) {
            Access::forceNextFrame(gui);
            gui.update();
        }
        const double panels = forced();
        const qvbench::PacedFrames panelsPaced = paced();
        const double panels2 = forced();
        // Where a frame drawn every time goes: this thread (the interface and GL calls) against
        // llvmpipe's rendering threads.
        const qvbench::FrameCost split = qvbench::perFrame(frames, [&] {
            Access::forceNextFrame(gui);
            gui.update();
        });

        std::printf("empty interface frame: %.1f us CPU\n", empty);
        std::printf("control window frame, drawn every time: %.1f us CPU, ratio to empty %.2f\n", window, window / empty);
        std::printf("control window frame as the program runs it: %.1f us CPU, %.0f%% of them drawn\n", windowPaced.us,
                    100 * windowPaced.drawnShare);
        std::printf("every panel open and idle (%zu windows), drawn every time: %.1f us CPU (second run %.1f us), "
                    "ratio to empty %.2f, to the window alone %.2f\n",
                    objects->windows.size(), panels, panels2, (panels + panels2) / 2 / empty,
                    (panels + panels2) / 2 / window);
        std::printf("  of which this thread %.1f us, llvmpipe's threads %.1f us\n", split.thread_us,
                    split.drawing_us - split.thread_us);
        std::printf("every panel open and idle as the program runs it: %.1f us CPU, %.0f%% of them drawn, ratio to "
                    "empty %.2f, to the window alone %.2f\n",
                    panelsPaced.us, 100 * panelsPaced.drawnShare, panelsPaced.us / empty, panelsPaced.us / windowPaced.us);
        for (auto& window : objects->windows)
            window->isOpen = false;
        gui.update();
    }
    Kelvara::setSerialPortLister(nullptr);
    return 0;
}
