// Cost of one library error (throwLoggerError: the error line, the stack trace taken, named and
// logged, every log flushed, the throw and its catch), raised on a fresh thread and on a thread that
// already raised one, next to throwing and catching a plain std::runtime_error the same way. Then
// the figure that matters for device commands (each on a thread of its own): how much resident
// memory each fresh thread that raised an error leaves behind.
#include "QV_API/ControlSingleton.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/Logging.h"
#include "TimeRatios.h"
#include "support/ResidentMemory.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

void raisePlain()
{
    try {
        throw std::runtime_error("bench error");
    } catch (const std::runtime_error& e) {
        benchmark::DoNotOptimize(e.what());
    }
}

void raiseLibrary()
{
    try {
        Kelvara::throwLoggerError(Kelvara::createGetLogger("BenchErrors"), "bench error {}", 1);
    } catch (const std::runtime_error& e) {
        benchmark::DoNotOptimize(e.what());
    }
}

void onFreshThread(void (*raise)())
{
    std::thread(raise).join();
}

struct Silenced {
    Silenced() { GenericUtilities::ConsoleSilencer::Push(); }
    ~Silenced() { GenericUtilities::ConsoleSilencer::Pop(); }
};

void BM_PlainError(benchmark::State& state)
{
    for (auto _ : state)
        raisePlain();
}

void BM_LibraryErrorRepeated(benchmark::State& state)
{
    Silenced quiet;
    raiseLibrary(); // this thread has raised one already
    for (auto _ : state)
        raiseLibrary();
}

void BM_PlainErrorFreshThread(benchmark::State& state)
{
    for (auto _ : state)
        onFreshThread(raisePlain);
}

void BM_LibraryErrorFreshThread(benchmark::State& state)
{
    Silenced quiet;
    for (auto _ : state)
        onFreshThread(raiseLibrary);
}

BENCHMARK(BM_PlainError);
BENCHMARK(BM_LibraryErrorRepeated);
BENCHMARK(BM_PlainErrorFreshThread)->UseRealTime();
BENCHMARK(BM_LibraryErrorFreshThread)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    using qvtest::residentKiB;
    {
        qvbench::TimeRatios runs(argc, argv);
        std::printf("library error / plain std::runtime_error, thread that raised before: %.0f\n",
                    runs.ratio("BM_LibraryErrorRepeated", "BM_PlainError"));
        std::printf("library error / plain std::runtime_error, each on a fresh thread: %.1f\n",
                    runs.ratio("BM_LibraryErrorFreshThread/real_time", "BM_PlainErrorFreshThread/real_time"));

        // The buffer of log records fills up to its cap first, so it does not count as growth.
        constexpr int threads = 200;
        long before = 0, after = 0;
        {
            Silenced quiet;
            for (size_t i = 0; i < Kelvara::ControlSingleton::maxLogMessages / 8 + 1; ++i)
                raiseLibrary();
            onFreshThread(raiseLibrary);
            before = residentKiB();
            for (int i = 0; i < threads; ++i)
                onFreshThread(raiseLibrary);
            after = residentKiB();
        }
        std::printf("resident memory growth per fresh thread that raised an error: %.1f kB over %d threads "
                    "(goal < 100 kB)\n",
                    double(after - before) / threads, threads);
    }
    return 0;
}
