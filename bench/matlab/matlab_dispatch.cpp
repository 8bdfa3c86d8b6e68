// A trivial getter called through the bundle (key lookup, input unpacking, result array) against
// the same getter called directly (target: ratio <= 150) and through the bundle built without its
// handle checks, and the key lookup alone (target: median <= 100 ns).
#include <benchmark/benchmark.h>

#include <chrono>

#include "LatencyReport.h"
#include "QV_API/CommandPackages.h"
#include "QV_API_MATLABPackage/BundleCaller.h"

namespace {

using namespace qvtest;
constexpr const char* getterKey = "MF/Kelvara::Vector3D/IsZero#[bool]";
constexpr int batch = 1000; // calls per sample, so the clock's own cost does not count

template <class F>
std::vector<double> samplesUs(int count, F&& call)
{
    std::vector<double> samples;
    for (int s = 0; s < count; ++s) {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < batch; ++i)
            call();
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() / batch);
    }
    return samples;
}

// The whole pass: look the key up, unpack the handle, call, build the result array.
std::vector<double> getterSamples(const Bundle& bundle, std::vector<md::Array>& inputs)
{
    return samplesUs(200, [&] {
        auto fn = reinterpret_cast<qv::matlab::PassThrough>(bundle.find(getterKey));
        Outcome o;
        fn(&o, [](void* c, size_t n, md::Array* out) { static_cast<Outcome*>(c)->outputs.assign(out, out + n); }, 1,
           inputs.data(), [](void*, const char*, const char*) {});
        benchmark::DoNotOptimize(o);
    });
}

void BM_GetterThroughBundleVsDirect(benchmark::State& state)
{
    Bundle bundle;
    md::Array v = bundle.value("A/Kelvara::Vector3D", {});
    auto* direct = reinterpret_cast<Kelvara::Vector3D*>(field(v, "address"));
    std::vector<md::Array> inputs{v};
    // The same pass through the bundle built without its handle checks, for what they cost.
    Bundle bare(QV_TEST_BINARY_DIR "/matlab/BrantelControlInterface_WithoutBookkeeping.so");
    std::vector<md::Array> bareInputs{bare.value("A/Kelvara::Vector3D", {})};
    for (auto _ : state) {
        const auto through = getterSamples(bundle, inputs);
        const auto unchecked = getterSamples(bare, bareInputs);
        const auto directly = samplesUs(200, [&] { benchmark::DoNotOptimize(direct->IsZero()); });
        const double u50 = qvbench::percentile_us(unchecked, 0.5) * 1000;
        state.counters["unchecked_p50_ns"] = u50;
        std::printf("getter through the bundle without its handle checks: p50 %.1f ns\n", u50);
        // No target for the whole pass: the ratio shows what the boundary costs.
        const double b50 = qvbench::percentile_us(through, 0.5) * 1000, d50 = qvbench::percentile_us(directly, 0.5) * 1000;
        state.counters["bundle_p50_ns"] = b50;
        state.counters["direct_p50_ns"] = d50;
        state.counters["ratio_p50"] = b50 / d50;
        std::printf("getter through the bundle / direct: p50 %.1f / %.1f ns (ratio %.0f)\n", b50, d50, b50 / d50);
        const auto lookup = samplesUs(200, [&] { benchmark::DoNotOptimize(bundle.find(getterKey)); });
        state.counters["lookup_p50_ns"] = qvbench::percentile_us(lookup, 0.5) * 1000;
        std::printf("key lookup: p50 %.1f ns, target <= 100 ns\n", qvbench::percentile_us(lookup, 0.5) * 1000);
    }
    bundle.run("D/Kelvara::Vector3D", {v});
    bare.run("D/Kelvara::Vector3D", bareInputs);
}
BENCHMARK(BM_GetterThroughBundleVsDirect)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
