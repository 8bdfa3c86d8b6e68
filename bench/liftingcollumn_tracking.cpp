// Tracking passes of the lifting column per second against the simulated RoboClaw, next to the
// packet exchanges per second the same kind of pty carries with bare reads and writes. The two are
// timed alternately, pass by pass, so a machine busy with other work slows both alike, and the
// ratio says what share of the bare exchange rate the tracking loop carries.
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

using Clock = std::chrono::steady_clock;

// ReadEncM1 with raw descriptor I/O on a simulator of its own: 2 request bytes, 7 reply bytes.
class BareExchange {
public:
    BareExchange() : fd(::open(device.devicePath().c_str(), O_RDWR | O_NOCTTY))
    {
        if (fd < 0)
            throw std::runtime_error("cannot open the simulator's pty");
        termios raw{};
        ::tcgetattr(fd, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
    }
    ~BareExchange() { ::close(fd); }
    bool run()
    {
        qvtest::Bytes reply;
        return qvtest::writeAll(fd, request) && qvtest::readExact(fd, reply, 7, 1000ms);
    }

private:
    qvtest::RoboClawSimulator device;
    const int fd;
    const qvtest::Bytes request{128, 16};
};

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
    BareExchange bare;

    // Holding position 0 from 0: each pass reads the buffers and the encoder and sends the drive.
    LiftingCollumnCommandMovementPackage hold;
    hold.continuous = true;
    hold.disp_target = 0;
    CommandStatus* status = column.addCommand(&hold);
    status->initialize();
    device.clearRecords();

    constexpr int exchangesPerPass = 3;
    Clock::duration passTime{};
    Clock::duration bareTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        status->update(true);
        status->waitUpdateReady();
        const auto t1 = Clock::now();
        for (int i = 0; i < exchangesPerPass; ++i)
            if (!bare.run())
                state.SkipWithError("bare exchange failed");
        passTime += t1 - t0;
        bareTime += Clock::now() - t1;
    }
    const double passes = double(state.iterations());
    const double measuredPerPass = double(device.requests().size()) / passes;
    status->stop();
    status->waitFinished();
    system.unInitialize();
    system.unMuteConsole();

    const double passesPerSecond = passes / std::chrono::duration<double>(passTime).count();
    const double bareRate = passes * exchangesPerPass / std::chrono::duration<double>(bareTime).count();
    state.counters["passes_per_s"] = passesPerSecond;
    state.counters["exchanges_per_pass"] = measuredPerPass;
    state.counters["bare_exchanges_per_s"] = bareRate;
    state.counters["ratio_passes_to_bare"] = passesPerSecond / bareRate;
    state.counters["ratio_exchanges_to_bare"] = passesPerSecond * measuredPerPass / bareRate;
}

} // namespace

BENCHMARK(BM_TrackingPassesVsBareExchanges)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
