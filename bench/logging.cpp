// Cost of one info message on a named logger of the library, with all its sinks (log file,
// combined file, console, in-memory buffer, flush at info), next to a bare spdlog logger with
// the same kinds of sinks (spdlog's ring buffer standing in for ours) in the same run.
#include "QV_API/ControlSingleton.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/Logging.h"
#include "TimeRatios.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>

namespace {

void logLoop(benchmark::State& state, const Kelvara::LoggerPtr& logger)
{
    // The console sink still formats and writes; only the terminal is spared.
    GenericUtilities::ConsoleSilencer::Push();
    int i = 0;
    for (auto _ : state)
        logger->info("benchmark message {}", ++i);
    GenericUtilities::ConsoleSilencer::Pop();
}

void BM_NamedLogger(benchmark::State& state)
{
    logLoop(state, Kelvara::createGetLogger("BenchNamed"));
}

void BM_BareSpdlogLogger(benchmark::State& state)
{
    static const Kelvara::LoggerPtr bare = [] {
        auto runtime = Kelvara::ControlSingleton::GetInstance();
        const auto file = std::filesystem::path(Kelvara::logLocation(0)) / "bench_bare.log";
        std::vector<Kelvara::SinkPtr> sinks{
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), 1048576, 10, true),
            runtime->combinedSink,
            std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic),
            std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(Kelvara::ControlSingleton::maxLogMessages),
        };
        auto logger = std::make_shared<spdlog::logger>("BenchBare", sinks.begin(), sinks.end());
        logger->set_pattern("[QV_API][THREAD: %t] %+", spdlog::pattern_time_type::local);
        logger->flush_on(spdlog::level::info);
        return logger;
    }();
    logLoop(state, bare);
}

BENCHMARK(BM_NamedLogger);
BENCHMARK(BM_BareSpdlogLogger);

} // namespace

int main(int argc, char** argv)
{
    qvbench::TimeRatios runs(argc, argv);
    if (const double ratio = runs.ratio("BM_NamedLogger", "BM_BareSpdlogLogger"); ratio > 0)
        std::printf("named logger / bare spdlog logger: %.3f (target <= 1.2)\n", ratio);
    return 0;
}
