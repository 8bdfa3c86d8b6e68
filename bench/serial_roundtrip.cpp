// Request/reply round trips through SerialComHandler against a pty peer, next to bare write/read
// of the same bytes on the same pty. The ratio is the handler's cost over the bare exchange.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "QV_API_Hardware/SerialComHandler.h"
#include "support/Pty.h"

namespace {

using Clock = std::chrono::steady_clock;
const qvtest::Bytes request{0x80, 0x15, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
constexpr uint64_t timeout_US = 1000000;

// One pty with an echoing peer and both clients on its slave.
struct Rig {
    qvtest::PtyPair pty;
    qvtest::PtySimulator sim{pty, qvtest::PtySimulator::echo()};
    Kelvara::SerialComHandler handler;
    int bareFd = -1;

    Rig()
    {
        handler.setupSerial(Kelvara::defaultLogger(), pty.devicePath(), 115200);
        bareFd = qvtest::openRaw(pty.devicePath(), O_RDWR);
    }
    ~Rig() { ::close(bareFd); }

    bool handlerTrip()
    {
        qvtest::Bytes out = request;
        handler.writeN(out);
        out.clear();
        return handler.readN(timeout_US, out, request.size(), false);
    }
    bool bareTrip()
    {
        qvtest::Bytes out;
        return qvtest::writeAll(bareFd, request) &&
               qvtest::readExact(bareFd, out, request.size(), std::chrono::milliseconds(timeout_US / 1000));
    }
};

void BM_HandlerRoundTrip(benchmark::State& state)
{
    Rig rig;
    for (auto _ : state)
        if (!rig.handlerTrip())
            state.SkipWithError("no reply");
}

void BM_BareRoundTrip(benchmark::State& state)
{
    Rig rig;
    for (auto _ : state)
        if (!rig.bareTrip())
            state.SkipWithError("no reply");
}

// Both kinds interleaved on the same pty in the same run, so the ratio compares like with like.
void BM_HandlerOverBare(benchmark::State& state)
{
    Rig rig;
    Clock::duration handlerTime{};
    Clock::duration bareTime{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        const bool a = rig.handlerTrip();
        auto t1 = Clock::now();
        const bool b = rig.bareTrip();
        auto t2 = Clock::now();
        if (!a || !b)
            state.SkipWithError("no reply");
        handlerTime += t1 - t0;
        bareTime += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    const double handler_us = std::chrono::duration<double, std::micro>(handlerTime).count() / n;
    const double bare_us = std::chrono::duration<double, std::micro>(bareTime).count() / n;
    state.counters["handler_us"] = handler_us;
    state.counters["bare_us"] = bare_us;
    state.counters["ratio"] = handler_us / bare_us;
}

BENCHMARK(BM_HandlerRoundTrip);
BENCHMARK(BM_BareRoundTrip);
BENCHMARK(BM_HandlerOverBare);

} // namespace

BENCHMARK_MAIN();
