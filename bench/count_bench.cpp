// The whole computation behind the report, from the order bounds to order 25's count: the plain one-row sweep on
// an ordinary heap block against the program's own sweep on its large-page block.
#include <benchmark/benchmark.h>

#include "counting/count_table.h"
#include "counting/reference_sweep.h"
#include "counting/table_memory.h"

namespace {

using namespace magic_series;

using SweepFunction = void (*)(CountTable&, const OrderBounds&, int);

struct Variant {
    SweepFunction sweep;
    CountTable* (*allocate)();
    void (*release)(CountTable*);
};

CountTable* allocatePlainTable()
{
    return new CountTable;
}

void releasePlainTable(CountTable* table)
{
    delete table;
}

const Variant reference{referenceSweepLevel, allocatePlainTable, releasePlainTable};
const Variant production{sweepLevel, allocateCountTable, releaseCountTable};

double countAllOrders(CountTable& table, SweepFunction sweep)
{
    OrderBounds bounds;
    computeOrderBounds(bounds);
    seedFirstLevel(table, bounds);
    double lastCount = 0.0;
    for (int j = 2; j <= maxOrder; ++j) {
        sweep(table, bounds, j);
        lastCount = seriesCount(table, bounds, j);
    }
    return lastCount;
}

// As the program runs: a new block each time, so the kernel's first touch of every page is included.
void BM_FreshTable(benchmark::State& state, const Variant& variant)
{
    for (auto _ : state) {
        CountTable* table = variant.allocate();
        benchmark::DoNotOptimize(countAllOrders(*table, variant.sweep));
        variant.release(table);
    }
}
BENCHMARK_CAPTURE(BM_FreshTable, reference, reference)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FreshTable, production, production)->Unit(benchmark::kMillisecond);

// The sweep alone, on a block whose pages are already mapped.
void BM_ReusedTable(benchmark::State& state, const Variant& variant)
{
    CountTable* table = variant.allocate();
    for (auto _ : state) {
        benchmark::DoNotOptimize(countAllOrders(*table, variant.sweep));
    }
    variant.release(table);
}
BENCHMARK_CAPTURE(BM_ReusedTable, reference, reference)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReusedTable, production, production)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
