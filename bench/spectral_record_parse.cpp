// Parsing the spectral sensor's measurement record: the 2 bytes before it and the 2912-byte
// record, as they arrive after the read command's acknowledgement. A 115200-baud link delivers
// about four records a second, so parsing must never be what limits a measurement.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorCommands.h"
#include "support/SpectralSensorSimulator.h"

namespace {

qvtest::Bytes reply()
{
    qvtest::Bytes bytes{0xAB, 0xCD};
    const qvtest::Bytes record = qvtest::SpectralRecordValues::distinct().encode();
    bytes.insert(bytes.end(), record.begin(), record.end());
    return bytes;
}

void BM_ParseRecord(benchmark::State& state)
{
    const qvtest::Bytes bytes = reply();
    Kelvara::SpectralSensor_SpecDataInfo record;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kelvara::parseSpectralRecord(bytes.data() + 2, bytes.size() - 2, record));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}

// What the driver does with each record: parse, range check, and copy into the state record.
void BM_ParseCheckAndStore(benchmark::State& state)
{
    const qvtest::Bytes bytes = reply();
    Kelvara::SpectralSensor_SpecDataInfo record;
    Kelvara::SpectralSensorUpdateStateInfo stateInfo;
    for (auto _ : state) {
        Kelvara::parseSpectralRecord(bytes.data() + 2, bytes.size() - 2, record);
        benchmark::DoNotOptimize(Kelvara::spectralRecordFault(record));
        stateInfo.takeRecord(record);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_ParseRecord);
BENCHMARK(BM_ParseCheckAndStore);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::printf("goal: parsing >= 1e6 records/s; the link delivers about 4 records/s\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
