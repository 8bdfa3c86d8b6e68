// The Zaber panel driving two tracking stages on the device-chain emulator, under a private Xvfb
// with Mesa:
// - CPU time of a control-window frame with the panel against an empty interface frame (and
//   against the control window without the panel): the drawing thread's and llvmpipe's rendering
//   threads', so the stage loops' and the emulator's own threads do not count. The same window
//   before it connects shows what its area costs without the axes' rows. The window draws only
//   when its picture changed: the share of frames drawn and the same frames drawn every time are
//   shown too;
// - tracking passes per second per axis while the panel draws at the GUI program's pace (a frame,
//   then 16 ms), against the same axes while nothing draws, in alternating stretches so that a
//   machine busy with other work slows both alike; the same two stages tracking without any
//   window are shown beside them.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QV_API/ControlSystem.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/ZaberGui.h"
#include "QV_API_Gui/controlGuiInterface.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "support/Pty.h"
#include "support/XvfbServer.h"
#include "support/ZaberEmulator.h"
#include "FrameCpuTime.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using Access = controlGuiInterfaceAccess;
using qvtest::ZaberEmulator;
using Clock = std::chrono::steady_clock;
using qvbench::FrameCost;
using qvbench::perFrame;

namespace {

constexpr auto measureTime = 1s;
constexpr int rounds = 6;

std::vector<ZaberEmulator::DeviceConfig> twoStages()
{
    return {ZaberEmulator::linearDevice(1, 20), ZaberEmulator::linearDevice(2, 20)};
}

// Passes per second of each device's tracking loop over the stretch, while `during` runs.
template <typename During>
std::vector<double> passesPerSecond(const std::vector<ZaberDeviceInfo*>& devices, During during)
{
    std::vector<uint64_t> before;
    for (ZaberDeviceInfo* device : devices)
        before.push_back(device->internals->sampleCount);
    const auto start = Clock::now();
    during(start + measureTime);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> rates;
    for (size_t i = 0; i < devices.size(); ++i)
        rates.push_back(double(devices[i]->internals->sampleCount - before[i]) / seconds);
    return rates;
}

double mean(const std::vector<double>& values)
{
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0 : sum / double(values.size());
}

// The two stages holding their positions in continuous commands, without a window.
std::vector<double> trackingAlone()
{
    ZaberEmulator chain(twoStages(), "ttyZaberBench");
    const std::string folder = chain.linkFolder();
    setSerialPortLister([folder] { return qvtest::listFolder(folder); });
    ControlSystem system;
    zaberController controller;
    ZaberDeviceInfo devices[2];
    ZaberAxisInfo axes[2];
    ZaberCommandSetAxisMovement holds[2];
    controller.port = chain.devicePath();
    for (int i = 0; i < 2; ++i) {
        devices[i].zaberDeviceAddress = i + 1;
        devices[i].setEnableCommandLogging(false);
        devices[i].AddAxisInfo(&axes[i]);
        controller.addDeviceInfo(&devices[i]);
    }
    system.addDeviceController(&controller);
    system.initializeDevices();
    system.muteConsole();
    std::vector<CommandStatus*> statuses;
    for (int i = 0; i < 2; ++i) {
        holds[i].continuous = true;
        holds[i].vel_target = (axes[i].minVelLimit + axes[i].maxVelLimit) / 2;
        holds[i].acc_target = (axes[i].minAccLimit + axes[i].maxAccLimit) / 2;
        devices[i].initializeCommand(&holds[i]);
        statuses.push_back(devices[i].addCommand(&holds[i]));
        statuses.back()->runASync();
    }
    std::this_thread::sleep_for(200ms);
    const auto rates = passesPerSecond({&devices[0], &devices[1]}, [](Clock::time_point end) {
        std::this_thread::sleep_until(end);
    });
    for (CommandStatus* status : statuses) {
        status->stop();
        status->waitFinished();
    }
    system.unInitialize();
    system.unMuteConsole();
    setSerialPortLister(nullptr);
    return rates;
}

bool click(controlGuiInterface& gui, const std::string& label, const std::string& window)
{
    gui.update();
    const auto item = Access::item(gui, label, window);
    if (!item)
        return false;
    for (bool down : {false, true, false}) {
        Access::pointer(gui, item->centreX(), item->centreY(), down);
        gui.update();
    }
    return true;
}

} // namespace

int main()
{
    const std::vector<double> alone = trackingAlone();

    qvtest::XvfbServer xvfb;
    ZaberEmulator chain(twoStages(), "ttyZaberBench");
    const std::string folder = chain.linkFolder();
    setSerialPortLister([folder] { return qvtest::listFolder(folder); });
    {
        controlGuiInterface gui;
        gui.noUserLoadMode = true;
        gui.open(0, nullptr);
        Access::resize(gui, 1200, 800);
        for (int i = 0; i < 10; ++i)
            gui.update();
        const int frames = 1000;
        const FrameCost windowOnly = perFrame(frames, [&] { gui.update(); });

        auto panel = Access::objects(gui)->createNewGui<ZaberGui>();
        const std::string label = ControlInterfaceObjects::windowLabel(*panel);
        for (int i = 0; i < 5; ++i)
            gui.update();
        // The same window before it connects: its area without the axes' rows.
        const FrameCost unconnected = perFrame(frames, [&] { gui.update(); });
        if (!click(gui, "Connect", label) || !panel->controller->isConnected() || panel->config.axes.size() != 2) {
            std::fprintf(stderr, "the panel did not connect to the emulated chain: %s\n", panel->statusText.c_str());
            return 1;
        }
        for (auto& axis : panel->config.axes)
            axis.axisDevice->setEnableCommandLogging(false);
        // The first axis's measured state open, as someone watching it would have it.
        click(gui, "Motion State", label);
        uint64_t shown = Access::framesShown(gui);
        const FrameCost full = perFrame(frames, [&] { gui.update(); });
        shown = Access::framesShown(gui) - shown;
        const FrameCost empty = perFrame(frames, [&] { Access::emptyFrame(gui); });
        const uint64_t shownBefore2 = Access::framesShown(gui);
        const FrameCost full2 = perFrame(frames, [&] { gui.update(); });
        shown += Access::framesShown(gui) - shownBefore2;
        const FrameCost redrawn = perFrame(frames, [&] {
            Access::forceNextFrame(gui);
            gui.update();
        });
        std::printf("frame with the Zaber panel driving two tracking axes: %.1f us CPU (second run %.1f us); "
                    "drawing thread alone %.1f us (%.1f us)\n",
                    full.drawing_us, full2.drawing_us, full.thread_us, full2.thread_us);
        std::printf("share of those frames drawn (the window draws when its picture changed): %.0f%%\n",
                    100.0 * double(shown) / (2 * (frames + 20)));
        std::printf("the same frames drawn every time: %.1f us CPU; drawing thread alone %.1f us; ratio to the "
                    "empty frame %.2f\n",
                    redrawn.drawing_us, redrawn.thread_us, redrawn.drawing_us / empty.drawing_us);
        std::printf("control window frame without the panel: %.1f us CPU; drawing thread alone %.1f us\n",
                    windowOnly.drawing_us, windowOnly.thread_us);
        std::printf("the panel before connecting: %.1f us CPU; drawing thread alone %.1f us\n",
                    unconnected.drawing_us, unconnected.thread_us);
        std::printf("empty interface frame: %.1f us CPU; drawing thread alone %.1f us\n", empty.drawing_us,
                    empty.thread_us);
        std::printf("ratio panel/empty: %.2f (goal <= 1.5); drawing thread alone %.2f\n",
                    (full.drawing_us + full2.drawing_us) / 2 / empty.drawing_us,
                    (full.thread_us + full2.thread_us) / 2 / empty.thread_us);
        std::printf("ratio panel/window without it: %.2f; drawing thread alone %.2f\n",
                    (full.drawing_us + full2.drawing_us) / 2 / windowOnly.drawing_us,
                    (full.thread_us + full2.thread_us) / 2 / windowOnly.thread_us);

        std::vector<double> drawing(2, 0.0), idle(2, 0.0);
        for (int round = 0; round < rounds; ++round) {
            const auto still = passesPerSecond(panel->config.allDevices(), [](Clock::time_point end) {
                std::this_thread::sleep_until(end);
            });
            const auto drawn = passesPerSecond(panel->config.allDevices(), [&](Clock::time_point end) {
                while (Clock::now() < end) {
                    gui.update();
                    std::this_thread::sleep_for(16ms);
                }
            });
            for (size_t i = 0; i < 2; ++i) {
                idle[i] += still[i] / rounds;
                drawing[i] += drawn[i] / rounds;
            }
        }
        std::printf("tracking passes per second per axis without a window: %.1f\n", mean(alone));
        std::printf("tracking passes per second per axis, panel open but not drawing: %.1f and %.1f\n", idle[0],
                    idle[1]);
        std::printf("tracking passes per second per axis, panel drawing every 16 ms: %.1f and %.1f\n", drawing[0],
                    drawing[1]);
        std::printf("ratio drawing/not drawing: %.2f (goal >= 0.9)\n", mean(drawing) / mean(idle));
    }
    setSerialPortLister(nullptr);
    return 0;
}
