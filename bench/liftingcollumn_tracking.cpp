// Exchanges per second that the lifting column's tracking loop carries against the simulated
// RoboClaw, next to the packet exchanges per second the same kind of pty carries with bare reads
// and writes; the ratio says what share of the bare rate the tracking loop carries. Both are
// measured over the same stretch of time (alternately pass by pass when the caller steps the loop,
// side by side when it runs freely), so a machine busy with other work slows both alike.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
#include "support/Pty.h"
#include "support/RoboClawSimulator.h"

using namespace std::chrono_literals;
using namespace Kelvara;

namespace {

using Clock = std::chrono::steady_clock;

// ReadEncM1 with raw descriptor I/O on a simulator of its own: 2 request bytes, 7 reply bytes.
class BareExchange {
public:
    BareExchange() : fd(qvtest::openRaw(device.devicePath(), O_RDWR)) {}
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

// A column holding position 0 from 0: each pass reads the buffers and the encoder and sends the
// drive.
struct HoldingColumn {
    qvtest::RoboClawSimulator device;
    ControlSystem system;
    LiftingCollumnController controller;
    LiftingCollumnDeviceInfo column;
    LiftingCollumnCommandMovementPackage hold;
    CommandStatus* status = nullptr;

    HoldingColumn()
    {
        column.setEnableCommandLogging(false);
        controller.port = device.devicePath();
        controller.addDeviceInfo(&column);
        system.addDeviceController(&controller);
        system.initializeDevices();
        system.muteConsole();
        hold.continuous = true;
        hold.disp_target = 0;
        status = column.addCommand(&hold);
        status->initialize();
        device.clearRecords();
    }
    ~HoldingColumn()
    {
        status->stop();
        status->waitFinished();
        system.unInitialize();
        system.unMuteConsole();
    }
};

// The caller steps the loop, one update(true) per pass: the handshake's round trip counts too.
void BM_SteppedTrackingVsBareExchanges(benchmark::State& state)
{
    HoldingColumn rig;
    qvtest::RoboClawSimulator& device = rig.device;
    CommandStatus* status = rig.status;
    BareExchange bare;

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

    const double passesPerSecond = passes / std::chrono::duration<double>(passTime).count();
    const double bareRate = passes * exchangesPerPass / std::chrono::duration<double>(bareTime).count();
    state.counters["passes_per_s"] = passesPerSecond;
    state.counters["exchanges_per_pass"] = measuredPerPass;
    state.counters["bare_exchanges_per_s"] = bareRate;
    state.counters["ratio_passes_to_bare"] = passesPerSecond / bareRate;
    state.counters["ratio_exchanges_to_bare"] = passesPerSecond * measuredPerPass / bareRate;
}

// The loop runs freely, as runASync leaves it; bare exchanges run on this thread meanwhile.
void BM_FreeTrackingVsBareExchanges(benchmark::State& state)
{
    HoldingColumn rig;
    BareExchange bare;
    rig.status->update(false);
    rig.device.clearRecords();
    const auto start = Clock::now();
    for (auto _ : state)
        if (!bare.run())
            state.SkipWithError("bare exchange failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double tracked = double(rig.device.requests().size()) / seconds;
    const double bareRate = double(state.iterations()) / seconds;
    state.counters["tracking_exchanges_per_s"] = tracked;
    state.counters["bare_exchanges_per_s"] = bareRate;
    state.counters["ratio_exchanges_to_bare"] = tracked / bareRate;
}

} // namespace

BENCHMARK(BM_SteppedTrackingVsBareExchanges)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreeTrackingVsBareExchanges)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
