// CPU time per second of wall time of the idle control window under a private Xvfb with Mesa
// (llvmpipe), pumped as the GUI program pumps it (update(), then 16 ms of sleep): with nothing
// open, with a simulated lifting column panel connected but idle, and with the motorized KTR panel
// and its view open, connected to a Z and an X stage on the device-chain emulator, the axes at rest
// (goal: at most 5% of a core; the emulator's thread counts too). The yardstick is a bare
// window of the same size on the same GLFW and interface context that waits for events (with the
// same one-second timeout) and draws an empty interface frame each time it wakes. Process CPU
// time, so llvmpipe's threads and the runtime's count too. Goal: ratio <= 1.5.
#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <thread>

#include "FrameCpuTime.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/DeviceController.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/KTRViewGui.h"
#include "QV_API_Gui/LiftingCollumnGui.h"
#include "QV_API_Gui/MotorizedKTRGui.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "support/Pty.h"
#include "support/XvfbServer.h"
#include "support/ZaberEmulator.h"

using namespace Kelvara;
using Access = controlGuiInterfaceAccess;
using Clock = std::chrono::steady_clock;

namespace {

using qvbench::cpuSeconds;

// Share of one core used by `loop` (run repeatedly) over `seconds` of wall time: by the whole
// process, or (`drawing`) by this thread and llvmpipe's alone.
template <typename Loop> double coreShare(double seconds, Loop loop, bool drawing = false)
{
    auto now = [drawing] { return drawing ? qvbench::drawingCpuSeconds() : cpuSeconds(); };
    const double cpu = now();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end)
        loop();
    return (now() - cpu) / std::chrono::duration<double>(Clock::now() - start).count();
}

void pump(controlGuiInterface& gui)
{
    gui.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
}

void bare(controlGuiInterface& gui)
{
    glfwWaitEventsTimeout(1.0);
    Access::emptyFrame(gui);
}

bool clickItem(controlGuiInterface& gui, const std::string& label, const std::string& window = "")
{
    for (int i = 0; i < 30; ++i) {
        if (auto item = Access::item(gui, label, window)) {
            Access::pointer(gui, item->centreX(), item->centreY(), false);
            gui.update();
            Access::pointer(gui, item->centreX(), item->centreY(), true);
            gui.update();
            Access::pointer(gui, item->centreX(), item->centreY(), false);
            gui.update();
            // The pointer leaves the window, as a user's would.
            Access::pointer(gui, 790, 590, false);
            gui.update();
            Access::stopPointer(gui);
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
    setSerialPortLister([] { return std::vector<std::string>{}; });
    controlGuiInterface gui;
    gui.noUserLoadMode = true;
    gui.open(0, nullptr);
    for (int i = 0; i < 30; ++i)
        pump(gui);

    const double seconds = 5;
    const double yardstick = coreShare(seconds, [&] { bare(gui); });
    const double sleeping = coreShare(seconds, [&] { std::this_thread::sleep_for(std::chrono::milliseconds(16)); });
    const uint64_t built0 = Access::framesBuilt(gui), shown0 = Access::framesShown(gui);
    const double empty = coreShare(seconds, [&] { pump(gui); });
    const uint64_t built1 = Access::framesBuilt(gui), shown1 = Access::framesShown(gui);

    auto objects = Access::objects(gui);
    objects->simulateDevices = true;
    auto panel = objects->createNewGui<LiftingCollumnGui>();
    for (int i = 0; i < 10; ++i)
        pump(gui);
    const auto& ports = panel->availablePorts;
    const auto simulated = std::find(ports.begin(), ports.end(), SingleControllerHardwareGui::simulatedPort);
    if (simulated == ports.end()) {
        std::printf("the panel offers no simulated connection\n");
        return 1;
    }
    panel->selectedPortIdx = int(simulated - ports.begin());
    if (!clickItem(gui, "Connect") || !panel->controller->isConnected()) {
        std::printf("the panel did not connect\n");
        return 1;
    }
    for (int i = 0; i < 30; ++i)
        pump(gui);
    const uint64_t built2 = Access::framesBuilt(gui), shown2 = Access::framesShown(gui);
    const double panelIdle = coreShare(seconds, [&] { pump(gui); });
    const uint64_t built3 = Access::framesBuilt(gui), shown3 = Access::framesShown(gui);

    panel->isOpen = false;
    for (int i = 0; i < 10; ++i)
        pump(gui);

    // The KTR panel and its view, both axes tracking a target they have reached: simulated (each
    // axis's loop paced by its simulation's 10 ms step), then on the device-chain emulator, which
    // answers at once, so its loops run as fast as the pseudo-terminal lets them.
    Access::resize(gui, 1400, 1000);
    for (int i = 0; i < 10; ++i)
        pump(gui);
    struct KtrIdle {
        double process = 0, drawing = 0, built = 0, shown = 0;
    };
    auto ktrIdle = [&](bool simulated) -> std::optional<KtrIdle> {
        objects->simulateDevices = simulated;
        auto ktr = objects->createNewGui<MotorizedKTRGui>();
        if (!ktr->viewWindow) {
            std::printf("the KTR panel has no view: %s\n", ktr->modelError.c_str());
            return std::nullopt;
        }
        ktr->config.xSliderMode = 1;
        for (int i = 0; i < 10; ++i)
            pump(gui);
        const auto& ports = ktr->availablePorts;
        if (simulated)
            ktr->selectedPortIdx =
                int(std::find(ports.begin(), ports.end(), SingleControllerHardwareGui::simulatedPort) - ports.begin());
        if (!clickItem(gui, "Connect", ControlInterfaceObjects::windowLabel(*ktr)) || !ktr->controller->isConnected()) {
            std::printf("the KTR panel did not connect: %s\n", ktr->statusText.c_str());
            return std::nullopt;
        }
        for (ZaberDeviceInfo* device : ktr->config.allDevices())
            if (device)
                device->setEnableCommandLogging(false);
        // At rest: every axis on its target.
        for (int i = 0; i < 200; ++i)
            pump(gui);
        KtrIdle idle;
        const uint64_t built = Access::framesBuilt(gui), shown = Access::framesShown(gui);
        idle.process = coreShare(seconds, [&] { pump(gui); });
        idle.built = double(Access::framesBuilt(gui) - built) / seconds;
        idle.shown = double(Access::framesShown(gui) - shown) / seconds;
        idle.drawing = coreShare(seconds, [&] { pump(gui); }, true);
        ktr->isOpen = false;
        for (int i = 0; i < 10; ++i)
            pump(gui);
        return idle;
    };
    const auto ktrSimulated = ktrIdle(true);
    qvtest::ZaberEmulator chain({qvtest::ZaberEmulator::linearDevice(1, 150), qvtest::ZaberEmulator::linearDevice(2, 100)},
                                "ttyKTRIdle");
    const std::string folder = chain.linkFolder();
    setSerialPortLister([folder] { return qvtest::listFolder(folder); });
    const auto ktrEmulated = ktrIdle(false);
    if (!ktrSimulated || !ktrEmulated)
        return 1;

    std::printf("bare window waiting for events (1 s timeout): %.3f%% of a core\n", yardstick * 100);
    std::printf("the pump's own 16 ms sleeps without update(): %.3f%% of a core\n", sleeping * 100);
    std::printf("idle control window, nothing open: %.3f%% of a core, %.1f frames built/s, %.1f shown/s; ratio %.2f (goal <= 1.5)\n",
                empty * 100, (built1 - built0) / seconds, (shown1 - shown0) / seconds, empty / yardstick);
    std::printf("idle control window, lifting column panel connected (simulated): %.3f%% of a core, %.1f frames built/s, "
                "%.1f shown/s; ratio %.2f (goal <= 1.5)\n",
                panelIdle * 100, (built3 - built2) / seconds, (shown3 - shown2) / seconds, panelIdle / yardstick);
    for (const auto& [what, idle] : {std::pair{"simulated", *ktrSimulated}, std::pair{"on the emulator", *ktrEmulated}})
        std::printf("idle control window, KTR panel and its view, Z and X connected (%s), at rest: %.3f%% of a core "
                    "(goal <= 5%%), of which drawing (this thread and llvmpipe's) %.3f%%; %.1f frames built/s, "
                    "%.1f shown/s; ratio %.2f to the bare window\n",
                    what, idle.process * 100, idle.drawing * 100, idle.built, idle.shown, idle.process / yardstick);
    Access::requestClose(gui);
    gui.update();
    setSerialPortLister(nullptr);
    return 0;
}
