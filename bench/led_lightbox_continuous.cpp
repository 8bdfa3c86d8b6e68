// Lines per second that a continuous LED setting carries to a box sink with pacing off, next to
// bare writes of the same line with its zero byte on the same pty. Each iteration times a batch of
// each, one after the other, so a busy machine slows both alike; the ratio is the setting's rate
// over the bare one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
#include "support/LedLightBoxSink.h"
#include "support/Pty.h"

using namespace std::chrono_literals;
using namespace Kelvara;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t batch = 200;

// Polls the sink's count instead of being woken for every frame, which would take the CPU from
// the writers being measured.
bool waitForFrames(const qvtest::LedLightBoxSink& sink, size_t n)
{
    const auto end = Clock::now() + 10s;
    while (sink.frameCount() < n) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

void BM_ContinuousLinesVsBareWrites(benchmark::State& state)
{
    ControlSingleton::GetInstance();
    qvtest::LedLightBoxSink sink("tty.usbserial-BENCH");
    const std::string folder = sink.linkFolder();
    setSerialPortLister([folder] { return qvtest::listFolder(folder); });
    {
        ControlSystem system;
        LedLightBoxController controller;
        LedLightBoxDevice_High_LUX_LED_Box_Mixed_Info box;
        box.setEnableCommandLogging(false);
        controller.port = sink.devicePath();
        controller.continuousLinePeriod_MS = 0;
        controller.addDeviceInfo(&box);
        system.addDeviceController(&controller);
        system.initializeDevices();
        system.muteConsole();

        const int bare = qvtest::openRaw(sink.devicePath(), O_WRONLY);

        std::vector<std::unique_ptr<LedLightBoxCommand_Lighting>> packages;
        double settingSeconds = 0, bareSeconds = 0;
        for (auto _ : state) {
            packages.push_back(std::make_unique<LedLightBoxCommand_Lighting>());
            LedLightBoxCommand_Lighting& package = *packages.back();
            package.continuous = true;
            package.dimmerIntensityPercent = 0.5f;
            package.colorTemperaturePerc = 0.5f;
            const std::string line = LedLightBoxComHandler::lightingLine(box, package);
            // The line and its zero byte, written at once: the least a program can do per line.
            qvtest::Bytes bytes(line.begin(), line.end());
            bytes.push_back(0);

            const size_t mark = sink.frameCount();
            CommandStatus* status = box.addCommand(&package);
            status->runASync();
            waitForFrames(sink, mark + 1);
            const auto t0 = Clock::now();
            waitForFrames(sink, mark + 1 + batch);
            const auto t1 = Clock::now();
            status->stop();
            status->waitFinished();

            sink.clear();
            const auto t2 = Clock::now();
            for (size_t i = 0; i < batch; ++i) {
                qvtest::writeAll(bare, bytes);
            }
            if (!waitForFrames(sink, batch))
                state.SkipWithError("bare lines did not arrive");
            const auto t3 = Clock::now();
            sink.clear();
            settingSeconds += std::chrono::duration<double>(t1 - t0).count();
            bareSeconds += std::chrono::duration<double>(t3 - t2).count();
        }
        ::close(bare);
        const double lines = double(state.iterations() * batch);
        state.counters["setting_lines_per_s"] = lines / settingSeconds;
        state.counters["bare_lines_per_s"] = lines / bareSeconds;
        state.counters["ratio"] = bareSeconds / settingSeconds;
        std::printf("continuous setting / bare writes: %.0f / %.0f lines per s, ratio %.2f (target >= 0.8)\n",
                    lines / settingSeconds, lines / bareSeconds, bareSeconds / settingSeconds);
        system.unInitialize();
        system.unMuteConsole();
    }
    setSerialPortLister(nullptr);
}
// At least 2 s of wall time, so the rates do not jump from run to run.
BENCHMARK(BM_ContinuousLinesVsBareWrites)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
