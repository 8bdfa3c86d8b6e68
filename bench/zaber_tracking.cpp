// Exchanges per second that a Zaber axis's tracking loop carries against the device-chain
// emulator, next to the bare request/reply exchanges per second of the same lines on the same kind
// of pty; the ratio says what share of the bare rate the tracking loop carries. Both are measured
// over the same stretch of time (alternately pass by pass when the caller steps the loop, side by
// side when it runs freely), so a machine busy with other work slows both alike.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
#include "support/Pty.h"
#include "support/ZaberEmulator.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::ZaberEmulator;

namespace {

using Clock = std::chrono::steady_clock;

// The lines a holding axis's pass sends (is it busy, where is it), with raw descriptor I/O on an
// emulator of its own.
class BareExchange {
public:
    BareExchange() : chain({ZaberEmulator::linearDevice(1)}), fd(qvtest::openRaw(chain.devicePath(), O_RDWR)) {}
    ~BareExchange() { ::close(fd); }
    bool run(const std::string& line)
    {
        if (!qvtest::writeAll(fd, qvtest::Bytes(line.begin(), line.end())))
            return false;
        // Whole replies as the layer reads them: what has arrived, in one read, until a line end.
        char chunk[512];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                return false;
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            if (std::memchr(chunk, '\n', size_t(n)))
                return true;
        }
    }

private:
    ZaberEmulator chain;
    const int fd;
};

const std::string passLines[] = {"/1 1 5 \n", "/1 1 6 get pos\n"};

// A linear axis holding its position in a continuous command: each pass asks busy and position.
struct HoldingAxis {
    ZaberEmulator chain{{ZaberEmulator::linearDevice(1)}, "ttyZaberBench"};
    ControlSystem system;
    zaberController controller;
    ZaberDeviceInfo device;
    ZaberAxisInfo axis;
    ZaberCommandSetAxisMovement hold;
    CommandStatus* status = nullptr;

    HoldingAxis()
    {
        const std::string folder = chain.linkFolder();
        setSerialPortLister([folder] { return qvtest::listFolder(folder); });
        device.setEnableCommandLogging(false);
        device.AddAxisInfo(&axis);
        controller.port = chain.devicePath();
        controller.addDeviceInfo(&device);
        system.addDeviceController(&controller);
        system.initializeDevices();
        system.muteConsole();
        hold.continuous = true;
        hold.disp_target = 0;
        hold.vel_target = 10;
        hold.acc_target = 20;
        status = device.addCommand(&hold);
        status->initialize();
        chain.clearRecords();
    }
    ~HoldingAxis()
    {
        status->stop();
        status->waitFinished();
        system.unInitialize();
        system.unMuteConsole();
        setSerialPortLister(nullptr);
    }
};

// The caller steps the loop, one update(true) per pass: the handshake's round trip counts too.
void BM_SteppedTrackingVsBareExchanges(benchmark::State& state)
{
    HoldingAxis rig;
    BareExchange bare;
    Clock::duration passTime{};
    Clock::duration bareTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        rig.status->update(true);
        rig.status->waitUpdateReady();
        const auto t1 = Clock::now();
        for (const std::string& line : passLines)
            if (!bare.run(line))
                state.SkipWithError("bare exchange failed");
        passTime += t1 - t0;
        bareTime += Clock::now() - t1;
    }
    const double passes = double(state.iterations());
    const double exchangesPerPass = double(rig.chain.requests().size()) / passes;
    const double passesPerSecond = passes / std::chrono::duration<double>(passTime).count();
    const double bareRate = passes * std::size(passLines) / std::chrono::duration<double>(bareTime).count();
    state.counters["passes_per_s"] = passesPerSecond;
    state.counters["exchanges_per_pass"] = exchangesPerPass;
    state.counters["bare_exchanges_per_s"] = bareRate;
    state.counters["ratio_exchanges_to_bare"] = passesPerSecond * exchangesPerPass / bareRate;
}

// The loop runs freely, as runASync leaves it; bare exchanges run on this thread meanwhile.
void BM_FreeTrackingVsBareExchanges(benchmark::State& state)
{
    HoldingAxis rig;
    BareExchange bare;
    rig.status->update(false);
    rig.chain.clearRecords();
    const uint64_t passesBefore = rig.device.internals->sampleCount;
    const auto start = Clock::now();
    size_t bareExchanges = 0;
    for (auto _ : state) {
        for (const std::string& line : passLines)
            if (!bare.run(line))
                state.SkipWithError("bare exchange failed");
        bareExchanges += std::size(passLines);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double tracked = double(rig.chain.requests().size()) / seconds;
    const double bareRate = double(bareExchanges) / seconds;
    state.counters["passes_per_s"] = double(rig.device.internals->sampleCount - passesBefore) / seconds;
    state.counters["tracking_exchanges_per_s"] = tracked;
    state.counters["bare_exchanges_per_s"] = bareRate;
    state.counters["ratio_exchanges_to_bare"] = tracked / bareRate;
}

} // namespace

BENCHMARK(BM_SteppedTrackingVsBareExchanges)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreeTrackingVsBareExchanges)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
