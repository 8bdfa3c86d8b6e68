// CPU time per second of wall time of the idle control window under a private Xvfb with Mesa
// (llvmpipe), pumped as the GUI program pumps it (update(), then 16 ms of sleep): with nothing
// open, and with a simulated lifting column panel connected but idle. The yardstick is a bare
// window of the same size on the same GLFW and interface context that waits for events (with the
// same one-second timeout) and draws an empty interface frame each time it wakes. Process CPU
// time, so llvmpipe's threads and the runtime's count too. Goal: ratio <= 1.5.
#include <GLFW/glfw3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "QV_API/CommandStatus.h"
#include "QV_API/DeviceController.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/LiftingCollumnGui.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "support/XvfbServer.h"

using namespace Kelvara;
using Access = controlGuiInterfaceAccess;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Share of one core used by `loop` (run repeatedly) over `seconds` of wall time.
template <typename Loop> double coreShare(double seconds, Loop loop)
{
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end)
        loop();
    return (cpuSeconds() - cpu) / std::chrono::duration<double>(Clock::now() - start).count();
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

bool clickItem(controlGuiInterface& gui, const std::string& label)
{
    for (int i = 0; i < 30; ++i) {
        if (auto item = Access::item(gui, label)) {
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

    std::printf("bare window waiting for events (1 s timeout): %.3f%% of a core\n", yardstick * 100);
    std::printf("the pump's own 16 ms sleeps without update(): %.3f%% of a core\n", sleeping * 100);
    std::printf("idle control window, nothing open: %.3f%% of a core, %.1f frames built/s, %.1f shown/s; ratio %.2f (goal <= 1.5)\n",
                empty * 100, (built1 - built0) / seconds, (shown1 - shown0) / seconds, empty / yardstick);
    std::printf("idle control window, lifting column panel connected (simulated): %.3f%% of a core, %.1f frames built/s, "
                "%.1f shown/s; ratio %.2f (goal <= 1.5)\n",
                panelIdle * 100, (built3 - built2) / seconds, (shown3 - shown2) / seconds, panelIdle / yardstick);
    Access::requestClose(gui);
    gui.update();
    return 0;
}
