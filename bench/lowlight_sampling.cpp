// One stepped low-light sample (update, the reading on the command thread, the step's end) against
// the simulated sensor on a pty, next to a bare 7-byte request and its 11-byte reply written and
// read directly on the same pty. The ratio is what the driver and the handshake add.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "LatencyReport.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorController.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "support/LowLightSensorSimulator.h"
#include "support/Pty.h"

namespace {

using Clock = std::chrono::steady_clock;

double since_us(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

void BM_SteppedSampleOverBareExchange(benchmark::State& state)
{
    qvtest::LowLightSensorSimulator sensor;
    Kelvara::setSerialPortLister([folder = sensor.linkFolder()] { return qvtest::listFolder(folder); });
    Kelvara::ControlSystem system;
    system.muteConsole();
    Kelvara::LowLightSensorController controller;
    Kelvara::LowLightSensorDeviceInfo device;
    device.setEnableCommandLogging(false);
    controller.port = sensor.devicePath();
    controller.addDeviceInfo(&device);
    system.addDeviceController(&controller);
    system.initializeDevices();
    system.muteConsole();
    Kelvara::LowLightSensorCommand_Update package;
    package.continuous = true;
    auto* status = device.addCommand(&package);
    status->initialize();

    const int bareFd = qvtest::openRaw(sensor.devicePath(), O_RDWR);
    const qvtest::Bytes request{'H', 'P', 'B', 0x0D, 0x01, 0x00, 0x01};
    std::vector<double> sample_us, bare_us;
    for (auto _ : state) {
        auto t0 = Clock::now();
        status->update(true);
        const bool stepped = status->waitUpdateReady();
        sample_us.push_back(since_us(t0));

        t0 = Clock::now();
        qvtest::Bytes reply;
        const bool bare = qvtest::writeAll(bareFd, request) && qvtest::readExact(bareFd, reply, 11, std::chrono::seconds(1));
        bare_us.push_back(since_us(t0));
        if (!stepped || !bare) {
            state.SkipWithError("no reading");
            break;
        }
    }
    qvbench::reportLatencyRatio(state, "stepped_sample", sample_us, "bare_exchange", bare_us, 1.3);
    ::close(bareFd);
    status->stop();
    status->waitFinished();
    system.unInitialize();
    Kelvara::setSerialPortLister(nullptr);
}

// At least 2 s of wall time, so the p99 does not jump from run to run.
BENCHMARK(BM_SteppedSampleOverBareExchange)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
