// Loading the bundle and making its first call (the key table is built then) against loading the
// MATLAB flavour of the library alone (target ratio <= 1.5). Each sample is a fresh process.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <filesystem>

#include "LatencyReport.h"
#include "QV_API_MATLABPackage/BundleCaller.h"

namespace {

std::string self; // this program, run again as the child of each sample

// Microseconds a fresh run of this program took for `what`, or a negative value when it failed.
double inChild(const char* what)
{
    char home[] = "/tmp/qv_bench_matlab_XXXXXX";
    if (!::mkdtemp(home))
        return -1;
    const std::string command = "HOME='" + std::string(home) + "' '" + self + "' --child " + what;
    double us = -1;
    if (FILE* child = ::popen(command.c_str(), "r")) {
        if (std::fscanf(child, "%lf", &us) != 1)
            us = -1;
        ::pclose(child);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return us;
}

bool loadLibrary()
{
    return dlopen(QV_TEST_BINARY_DIR "/lib/libQV_API_Library_MATLAB.so", RTLD_NOW | RTLD_LOCAL) != nullptr;
}

bool loadBundleAndCall()
{
    try {
        qvtest::Bundle bundle;
        return qvtest::asI64(bundle.value("F/Kelvara::basicFunc@[int],[int]#[int]", {qvtest::i64(6), qvtest::i64(7)})) == 42;
    } catch (...) {
        return false;
    }
}

void BM_BundleStartVsLibraryLoad(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<double> bundle, library;
        for (int i = 0; i < 15; ++i) {
            library.push_back(inChild("library"));
            bundle.push_back(inChild("bundle"));
            if (library.back() < 0 || bundle.back() < 0) {
                state.SkipWithError("loading failed in the child");
                return;
            }
        }
        qvbench::reportLatencyRatio(state, "bundle_first_call", bundle, "library_load", library, 1.5);
    }
}
BENCHMARK(BM_BundleStartVsLibraryLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--child") {
        // Standard output carries the figure only; what the library prints goes elsewhere.
        std::FILE* figure = fdopen(dup(STDOUT_FILENO), "w");
        std::freopen("/dev/null", "w", stdout);
        const auto begin = std::chrono::steady_clock::now();
        const bool ok = std::string(argv[2]) == "bundle" ? loadBundleAndCall() : loadLibrary();
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
        std::fprintf(figure, "%f\n", ok ? us : -1.0);
        std::fflush(figure);
        std::_Exit(0);
    }
    self = argv[0];
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
