// Lines per second that the motion-library layer parses: replies with and without a message id,
// rejections, info lines and alerts, as the reader thread meets them.
#include <benchmark/benchmark.h>

#include <string>

#include "QV_API_Hardware/zaber_controller/zaber_motion/ZaberMotion.h"

namespace {

const std::string lines[] = {
    "@01 1 17 OK IDLE -- 314961\r",
    "@02 0 OK BUSY -- 0",
    "@01 1 42 RJ IDLE -- BADDATA\r",
    "!02 1 IDLE --\r",
    "#01 0 12 storage value 12.5\r",
    "@03 2 99 OK BUSY WR 1234 5678\r",
};

void BM_ParseReplyLines(benchmark::State& state)
{
    zaber::motion::Message m;
    size_t parsed = 0;
    for (auto _ : state) {
        for (const std::string& line : lines) {
            parsed += zaber::motion::parseMessage(line, m) ? 1 : 0;
            benchmark::DoNotOptimize(m);
        }
    }
    if (parsed != state.iterations() * std::size(lines))
        state.SkipWithError("a line did not parse");
    state.SetItemsProcessed(int64_t(state.iterations() * std::size(lines)));
}

} // namespace

BENCHMARK(BM_ParseReplyLines);

BENCHMARK_MAIN();
