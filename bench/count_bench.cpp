// The whole computation behind the report, from the order bounds to order 25's count.
#include <benchmark/benchmark.h>

#include <memory>
#include <new>

#include "counting/count_table.h"

namespace {

using namespace magic_series;

double countAllOrders(CountTable& table)
{
    OrderBounds bounds;
    computeOrderBounds(bounds);
    seedFirstLevel(table, bounds);
    double lastCount = 0.0;
    for (int j = 2; j <= maxOrder; ++j) {
        sweepLevel(table, bounds, j);
        lastCount = seriesCount(table, bounds, j);
    }
    return lastCount;
}

// As the program runs: a new block each time, so the kernel's first touch of every page is included.
void BM_FreshTable(benchmark::State& state)
{
    for (auto _ : state) {
        std::unique_ptr<CountTable> table(new CountTable);
        benchmark::DoNotOptimize(countAllOrders(*table));
    }
}
BENCHMARK(BM_FreshTable)->Unit(benchmark::kMillisecond);

// The sweep alone, on a block whose pages are already mapped.
void BM_ReusedTable(benchmark::State& state)
{
    std::unique_ptr<CountTable> table(new CountTable);
    for (auto _ : state) {
        benchmark::DoNotOptimize(countAllOrders(*table));
    }
}
BENCHMARK(BM_ReusedTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
