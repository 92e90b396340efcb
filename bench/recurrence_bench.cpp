// The recurrence's cost for one 60-bit prime against the stream's for one group of eight 31-bit primes (248 bits),
// at the same orders: per bit of the bound, the recurrence costs its time times 248 / 60 against the stream's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/hypercube.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/exact_count.h"

namespace {

using namespace magic_series;

// 27 * 2^26 + 1: p - 1 holds the transforms of every order benchmarked.
constexpr std::uint64_t transformPrime = 27 * (std::uint64_t{1} << 26) + 1;

void BM_RecurrenceOnePrime(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int dimension = static_cast<int>(state.range(1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(recurrenceCountModulo(n, dimension, transformPrime));
    }
}
BENCHMARK(BM_RecurrenceOnePrime)
    ->Args({150, 2})
    ->Args({300, 2})
    ->Args({50, 3})
    ->Args({100, 3})
    ->Unit(benchmark::kMillisecond);

void BM_StreamOneGroup(benchmark::State& state)
{
    const OrderPlan plan = planOrder(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<std::uint32_t> residues(plan.primes.size());
    for (auto _ : state) {
        countGroup(
            plan, 0, residues, [] {}, 1);
        benchmark::DoNotOptimize(residues.data());
    }
}
BENCHMARK(BM_StreamOneGroup)
    ->Args({150, 2})
    ->Args({300, 2})
    ->Args({50, 3})
    ->Args({100, 3})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
