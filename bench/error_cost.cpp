// Cost of one library error (throwLoggerError: the error line, the stack trace taken, named and
// logged, every log flushed, the throw and its catch), raised on a fresh thread and on a thread that
// already raised one, next to throwing and catching a plain std::runtime_error the same way. Then
// the figure that matters for device commands (each on a thread of its own): how much resident
// memory each fresh thread that raised an error leaves behind. Last, what the first error of a
// process costs against a later one (the stack-trace symbolizer reads debug information then), in
// fresh processes: this program, a Python interpreter importing the module, and a helper that
// loads the MATLAB bundle with dlopen; and the size on disk of what the build ships.
#include "QV_API/BindingSelfTests.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/Logging.h"
#include "FirstErrorCost.h"
#include "TimeRatios.h"
#include "support/ResidentMemory.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// The Python child: the same two errors through the extension module, as a script would meet them.
constexpr const char* pythonChild = R"(
import sys, time
sys.path.insert(0, sys.argv[1])
import _QV_API_PythonPackage as qv
def resident_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
qv.logLocation(0)  # starts the runtime
figures = []
for _ in range(2):
    before, begin = resident_kib(), time.perf_counter()
    try:
        qv.printTestErrorThrowMessage()
    except RuntimeError:
        pass
    figures += [resident_kib() - before, (time.perf_counter() - begin) * 1e6]
print(sys.argv[2], *("%.0f" % f for f in figures), flush=True)
)";

struct ErrorCost {
    double firstKiB = 0, firstUs = 0, laterKiB = 0, laterUs = 0;
};

// Runs `command` with HOME in a fresh folder and reads its figure line; false when it gave none.
bool runChild(const std::string& command, ErrorCost& cost)
{
    char home[] = "/tmp/qv_bench_first_error_XXXXXX";
    if (!::mkdtemp(home))
        return false;
    bool found = false;
    if (FILE* child = ::popen(("HOME='" + std::string(home) + "' " + command + " 2>/dev/null").c_str(), "r")) {
        char line[4096];
        const std::string marker = std::string(qvbench::firstErrorMarker) + " ";
        while (std::fgets(line, sizeof line, child))
            if (std::string(line).rfind(marker, 0) == 0)
                found = std::sscanf(line + marker.size(), "%lf %lf %lf %lf", &cost.firstKiB, &cost.firstUs,
                                    &cost.laterKiB, &cost.laterUs) == 4;
        ::pclose(child);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return found;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void reportFirstError(const char* where, const std::string& command)
{
    constexpr int samples = 7;
    std::vector<double> firstKiB, firstUs, laterKiB, laterUs, extraKiB, extraUs;
    for (int i = 0; i < samples; ++i) {
        ErrorCost cost;
        if (!runChild(command, cost)) {
            std::printf("first error against a later one, %s: the child gave no figures\n", where);
            return;
        }
        firstKiB.push_back(cost.firstKiB);
        firstUs.push_back(cost.firstUs);
        laterKiB.push_back(cost.laterKiB);
        laterUs.push_back(cost.laterUs);
        extraKiB.push_back(cost.firstKiB - cost.laterKiB);
        extraUs.push_back(cost.firstUs - cost.laterUs);
    }
    std::printf("first error against a later one, %s (median of %d processes): first +%.1f MB %.1f ms, "
                "later +%.1f MB %.2f ms; the first costs +%.1f MB and %.1f ms more (goal <= 20 MB, 50 ms)\n",
                where, samples, median(firstKiB) / 1024, median(firstUs) / 1000, median(laterKiB) / 1024,
                median(laterUs) / 1000, median(extraKiB) / 1024, median(extraUs) / 1000);
}

void reportSizesOnDisk()
{
    namespace fs = std::filesystem;
    const fs::path build = QV_BENCH_BINARY_DIR;
    std::error_code ec;
    uintmax_t flavours = 0;
    for (const char* flavour : {"NATIVE", "MATLAB", "PYTHON", "JAVASCRIPT"}) {
        const auto size = fs::file_size(build / "lib" / (std::string("libQV_API_Library_") + flavour + ".so"), ec);
        flavours += ec ? 0 : size;
    }
    const auto bundle = fs::file_size(build / "matlab" / "BrantelControlInterface.so", ec);
    const auto module = fs::file_size(build / "python" / "_QV_API_PythonPackage.so", ec);
    std::printf("on disk: the four library flavours %.1f MB, the MATLAB bundle %.1f MB, the Python module %.1f MB\n",
                double(flavours) / 1e6, double(bundle) / 1e6, double(module) / 1e6);
}

} // namespace

int main(int argc, char** argv)
{
    using qvtest::residentKiB;
    if (argc == 2 && std::string(argv[1]) == "--first-error-child") {
        // Standard output carries the library's console lines too; the figure line has its marker.
        Kelvara::logLocation(0); // starts the runtime
        qvbench::printFirstAndLaterErrorCost(stdout, [] {
            try {
                Kelvara::printTestErrorThrowMessage();
            } catch (const std::runtime_error&) {
            }
        });
        return 0;
    }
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
    const std::string quotedSelf = "'" + std::filesystem::canonical("/proc/self/exe").string() + "'";
    reportFirstError("native program", quotedSelf + " --first-error-child");
    reportFirstError("Python", std::string("'") + QV_BENCH_PYTHON + "' -c '" + pythonChild + "' '" +
                                   QV_BENCH_BINARY_DIR "/python' " + qvbench::firstErrorMarker);
    reportFirstError("MATLAB bundle", std::string("'") + QV_BENCH_MATLAB_HELPER + "'");
    reportSizesOnDisk();
    return 0;
}
