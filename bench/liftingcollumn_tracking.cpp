// Tracking passes of the lifting column per second against the simulated RoboClaw, next to the
// packet exchanges per second the same kind of pty carries with bare reads and writes, measured in
// the same run, and the ratio of the two.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "support/RoboClawSimulator.h"

using namespace std::chrono_literals;
using namespace Kelvara;

namespace {

// ReadEncM1 with raw descriptor I/O: 2 request bytes, 7 reply bytes.
double bareExchangesPerSecond(int exchanges)
{
    qvtest::RoboClawSimulator device;
    const int fd = ::open(device.devicePath().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        throw std::runtime_error("cannot open the simulator's pty");
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    const qvtest::Bytes request{128, 16};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < exchanges; ++i) {
        qvtest::Bytes reply;
        if (!qvtest::writeAll(fd, request) || !qvtest::readExact(fd, reply, 7, 1000ms))
            throw std::runtime_error("bare exchange failed");
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return exchanges / seconds;
}

void BM_TrackingPassesVsBareExchanges(benchmark::State& state)
{
    qvtest::RoboClawSimulator device;
    ControlSystem system;
    LiftingCollumnController controller;
    LiftingCollumnDeviceInfo column;
    column.setEnableCommandLogging(false);
    controller.port = device.devicePath();
    controller.addDeviceInfo(&column);
    system.addDeviceController(&controller);
    system.initializeDevices();
    system.muteConsole();

    // Holding position 0 from 0: each pass reads the buffers and the encoder and sends the drive.
    LiftingCollumnCommandMovementPackage hold;
    hold.continuous = true;
    hold.disp_target = 0;
    CommandStatus* status = column.addCommand(&hold);
    status->initialize();
    device.clearRecords();

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        status->update(true);
        status->waitUpdateReady();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double passes = double(state.iterations());
    const double exchangesPerPass = double(device.requests().size()) / passes;
    status->stop();
    status->waitFinished();
    system.unInitialize();
    system.unMuteConsole();

    const double bare = bareExchangesPerSecond(2000);
    const double passesPerSecond = passes / seconds;
    state.counters["passes_per_s"] = passesPerSecond;
    state.counters["exchanges_per_pass"] = exchangesPerPass;
    state.counters["bare_exchanges_per_s"] = bare;
    state.counters["ratio_passes_to_bare"] = passesPerSecond / bare;
    state.counters["ratio_exchanges_to_bare"] = passesPerSecond * exchangesPerPass / bare;
}

} // namespace

BENCHMARK(BM_TrackingPassesVsBareExchanges)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
