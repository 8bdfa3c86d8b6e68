// What publishing a state record costs the command thread, which copies it once per pass (up to
// about 200,000 passes a second, so a copy has about 5 us at the very most): copyFieldsFrom
// driven by the field description, next to the class's own copy assignment measured in the same
// run. Also a fresh record's first copy, which works out its pairs of fields (a reader's snapshot
// pays it once per snapshot).
#include <benchmark/benchmark.h>

#include "QV_API/QV_API.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnCommands.h"

using namespace Kelvara;

namespace {

template <typename Record> void fill(Record& record)
{
    record.percentFinished = 0.5f;
    record.currentPos = 12.5f;
    record.signedDir = -1;
    record.isHomed = true;
}

template <typename Record> void BM_CopyFieldsFrom(benchmark::State& state)
{
    Record source;
    Record published;
    fill(source);
    for (auto _ : state) {
        source.currentPos += 1.0f;
        published.copyFieldsFrom(source);
        benchmark::DoNotOptimize(published);
    }
}

template <typename Record> void BM_CopyAssignment(benchmark::State& state)
{
    Record source;
    Record published;
    fill(source);
    for (auto _ : state) {
        source.currentPos += 1.0f;
        published = source;
        benchmark::DoNotOptimize(published);
    }
}

template <typename Record> void BM_FirstCopyOfAFreshRecord(benchmark::State& state)
{
    Record source;
    fill(source);
    for (auto _ : state) {
        Record snapshot;
        snapshot.copyFieldsFrom(source);
        benchmark::DoNotOptimize(snapshot);
    }
}

} // namespace

BENCHMARK_TEMPLATE(BM_CopyFieldsFrom, MovementStateInfo);
BENCHMARK_TEMPLATE(BM_CopyAssignment, MovementStateInfo);
BENCHMARK_TEMPLATE(BM_CopyFieldsFrom, LiftingCollumnMovementStateInfo);
BENCHMARK_TEMPLATE(BM_CopyAssignment, LiftingCollumnMovementStateInfo);
BENCHMARK_TEMPLATE(BM_FirstCopyOfAFreshRecord, LiftingCollumnMovementStateInfo);

BENCHMARK_MAIN();
