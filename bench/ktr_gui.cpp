// The motorized KTR panel under a private Xvfb with Mesa, driving a Z and a motorized X stage on
// the device-chain emulator: CPU time of a control-window frame with the panel and its "KTR View
// (Beta)" window open while both axes track targets that change every frame (so the model moves and
// the view draws its image again each frame), against a frame with the view window alone (its image
// is then not drawn again), and against the view window alone with its model moved every frame (so
// both draw the image each frame). Goal: ratio <= 1.3 against the latter. The same panel with the axes holding still shows
// what the per-frame placement of the model costs when nothing moves.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "QV_API/CommandStatus.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/KTRViewGui.h"
#include "QV_API_Gui/MotorizedKTRGui.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "FrameCpuTime.h"
#include "support/Pty.h"
#include "support/XvfbServer.h"
#include "support/ZaberEmulator.h"

using namespace Kelvara;
using Access = controlGuiInterfaceAccess;
using qvbench::perFrame;
using qvtest::ZaberEmulator;

int main()
{
    qvtest::XvfbServer xvfb;
    ZaberEmulator chain({ZaberEmulator::linearDevice(1, 150), ZaberEmulator::linearDevice(2, 100)}, "ttyKTRBench");
    const std::string folder = chain.linkFolder();
    setSerialPortLister([folder] { return qvtest::listFolder(folder); });
    {
        controlGuiInterface gui;
        gui.noUserLoadMode = true;
        gui.open(0, nullptr);
        Access::resize(gui, 1400, 1000);
        for (int i = 0; i < 10; ++i)
            gui.update();
        const int frames = 300;

        // The view window alone, with a model of its own that nothing moves.
        auto lone = Access::objects(gui)->createNewGui<KTRViewGui>();
        for (int i = 0; i < 10; ++i)
            gui.update();
        const auto viewAlone = perFrame(frames, [&] { gui.update(); });
        // The same window with its model moved every frame, so its image is drawn every frame.
        int nudge = 0;
        const auto viewRedrawn = perFrame(frames, [&] {
            lone->renderer->partAB.setTranslation(glm::vec3(0, 0, -20 - 10 * std::sin(nudge++ * 0.1f)));
            gui.update();
        });
        lone->isOpen = false;
        for (int i = 0; i < 5; ++i)
            gui.update();

        auto panel = Access::objects(gui)->createNewGui<MotorizedKTRGui>();
        if (!panel->viewWindow) {
            std::fprintf(stderr, "the panel has no view: %s\n", panel->modelError.c_str());
            return 1;
        }
        panel->config.xSliderMode = 1;
        for (int i = 0; i < 5; ++i)
            gui.update();
        const std::string label = ControlInterfaceObjects::windowLabel(*panel);
        const auto connect = Access::item(gui, "Connect", label);
        if (connect)
            for (bool down : {false, true, false}) {
                Access::pointer(gui, connect->centreX(), connect->centreY(), down);
                gui.update();
            }
        if (!panel->controller->isConnected()) {
            std::fprintf(stderr, "the panel did not connect: %s\n", panel->statusText.c_str());
            return 1;
        }
        Access::pointer(gui, 1390, 990, false);
        for (ZaberDeviceInfo* device : panel->config.allDevices())
            if (device)
                device->setEnableCommandLogging(false);

        // Targets that sweep back and forth: the axes track and the model moves every frame.
        int frame = 0;
        auto tracking = [&] {
            const float target = 20 + 10 * std::sin(frame++ * 0.1f);
            for (int slot : {0, 1}) {
                auto* update = static_cast<ZaberCommandSetAxisMovement*>(
                    panel->config.movementPackages[slot]->prepareUpdatePackage());
                update->disp_target = target;
                panel->config.movementPackages[slot]->markUpdatePackageReady();
            }
            gui.update();
        };
        const auto moving = perFrame(frames, tracking);
        const auto moving2 = perFrame(frames, tracking);
        const auto still = perFrame(frames, [&] { gui.update(); });

        const double panelUs = (moving.drawing_us + moving2.drawing_us) / 2;
        std::printf("frame with the panel and its view, axes tracking: %.1f us CPU (runs %.1f, %.1f); drawing thread "
                    "alone %.1f us\n",
                    panelUs, moving.drawing_us, moving2.drawing_us, (moving.thread_us + moving2.thread_us) / 2);
        std::printf("frame with the panel and its view, axes still: %.1f us CPU; drawing thread alone %.1f us\n",
                    still.drawing_us, still.thread_us);
        std::printf("frame with the view window alone: %.1f us CPU; drawing thread alone %.1f us\n",
                    viewAlone.drawing_us, viewAlone.thread_us);
        std::printf("frame with the view window alone, its model moved every frame: %.1f us CPU; drawing thread "
                    "alone %.1f us\n",
                    viewRedrawn.drawing_us, viewRedrawn.thread_us);
        std::printf("ratio panel tracking/view alone redrawing: %.2f (goal <= 1.3)\n", panelUs / viewRedrawn.drawing_us);
        std::printf("ratio panel tracking/view alone not redrawing: %.2f; panel still/view alone not redrawing: %.2f\n",
                    panelUs / viewAlone.drawing_us, still.drawing_us / viewAlone.drawing_us);
        panel->isOpen = false;
        for (int i = 0; i < 5; ++i)
            gui.update();
    }
    setSerialPortLister(nullptr);
    return 0;
}
