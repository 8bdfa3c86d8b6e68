// Runtime start-up, from the first GetInstance to a ready runtime. Start-up happens once per
// process, so every sample runs in a fresh child process with a fresh application-data folder.
#include "QV_API/ControlSingleton.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

// Seconds the child took to start the runtime, or a negative value when it failed.
double startInChild()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    char home[] = "/tmp/qv_bench_start_XXXXXX";
    if (!::mkdtemp(home))
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("HOME", home, 1);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO);
        const auto begin = std::chrono::steady_clock::now();
        double seconds = -1;
        try {
            Kelvara::ControlSingleton::GetInstance();
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        } catch (...) {
        }
        (void)!::write(fds[1], &seconds, sizeof seconds);
        ::_exit(0);
    }
    ::close(fds[1]);
    double seconds = -1;
    if (pid < 0 || ::read(fds[0], &seconds, sizeof seconds) != sizeof seconds)
        seconds = -1;
    ::close(fds[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return seconds;
}

void BM_RuntimeStartUp(benchmark::State& state)
{
    for (auto _ : state) {
        const double seconds = startInChild();
        if (seconds < 0) {
            state.SkipWithError("start-up failed in the child");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

BENCHMARK(BM_RuntimeStartUp)->UseManualTime()->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
