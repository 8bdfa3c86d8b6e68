// Cost of one library error (throwLoggerError: the error line, the stack trace taken, named and
// logged, every log flushed, the throw and its catch), raised on a fresh thread and on a thread that
// already raised one, next to throwing and catching a plain std::runtime_error the same way. Then
// the figure that matters for device commands (each on a thread of its own): how much resident
// memory each fresh thread that raised an error leaves behind.
#include "QV_API/ControlSingleton.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/Logging.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            ns[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Logs of the run go to a throw-away application-data folder.
    char home[] = "/tmp/qv_bench_home_XXXXXX";
    if (::mkdtemp(home))
        ::setenv("HOME", home, 1);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* measured, const char* baseline) {
        const double m = reporter.ns[measured], b = reporter.ns[baseline];
        return m > 0 && b > 0 ? m / b : 0.0;
    };
    std::printf("library error / plain std::runtime_error, thread that raised before: %.0f\n",
                ratio("BM_LibraryErrorRepeated", "BM_PlainError"));
    std::printf("library error / plain std::runtime_error, each on a fresh thread: %.1f\n",
                ratio("BM_LibraryErrorFreshThread/real_time", "BM_PlainErrorFreshThread/real_time"));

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
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
