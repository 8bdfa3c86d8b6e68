// One "GRXYZ" exchange with a puck simulator through the puck's handler (drain, command with its
// zero byte, reply read to its carriage return), next to a bare write and read of the same bytes
// on a pty of its own. Both are timed alternately, so a busy machine slows both alike; the ratio
// is the handler's time over the bare one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "LatencyReport.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API_Hardware/pellix_puck_controller/PellixPuckController.h"
#include "support/Pty.h"
#include "support/PellixPuckSimulator.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

class BareExchange {
public:
    BareExchange() : fd(qvtest::openRaw(puck.devicePath(), O_RDWR)) {}
    ~BareExchange() { ::close(fd); }
    bool run()
    {
        if (!qvtest::writeAll(fd, request))
            return false;
        // Whatever has arrived, until the carriage return.
        uint8_t chunk[256];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                return false;
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            if (chunk[n - 1] == '\r')
                return true;
        }
    }

private:
    qvtest::PellixPuckSimulator puck;
    const int fd;
    const qvtest::Bytes request{'G', 'R', 'X', 'Y', 'Z', '\r', 0};
};

void BM_PuckExchangeVsBare(benchmark::State& state)
{
    Kelvara::ControlSingleton::GetInstance();
    qvtest::PellixPuckSimulator puck;
    Kelvara::PellixPuckComHandler handler;
    handler.setupSerial(Kelvara::defaultLogger(), puck.devicePath(), 115200);
    BareExchange bare;
    std::vector<double> handler_us, bare_us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        handler.exchange("GRXYZ\r");
        const auto t1 = Clock::now();
        if (!bare.run())
            state.SkipWithError("bare exchange failed");
        const auto t2 = Clock::now();
        handler_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    qvbench::reportLatencyRatio(state, "puck_GRXYZ", handler_us, "bare", bare_us, 1.3);
}
// At least 2 s of wall time, so the p99 does not jump from run to run.
BENCHMARK(BM_PuckExchangeVsBare)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
