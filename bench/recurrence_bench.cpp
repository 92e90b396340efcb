// The recurrence's cost for one prime of its groups, below 2^50, by the kernel this run has (MAGIC_SERIES_KERNEL),
// against the stream's for one group of eight primes below 2^31 (248 bits, some five of the recurrence's primes), at
// the same orders (BM_StreamOneGroup runs the passes of this run's kernel too). Where a whole prime takes too long to
// time, one product modulo the recurrence's polynomial is timed, and a prime's time is that times its products
// (counter prime_seconds): here by NTL, by every kernel in transform_bench.cpp.
#include <benchmark/benchmark.h>

#include <NTL/lzz_pX.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/exact_count.h"

namespace {

using namespace magic_series;

// The orders, squares and cubes, around those where the two methods cost the same under each kernel.
void ordersWhereTheMethodsCross(benchmark::internal::Benchmark* b)
{
    for (const int n : {100, 150, 200, 250, 300, 400, 500}) {
        b->Args({n, 2});
    }
    for (const int n : {10, 15, 20, 30, 40, 50, 100}) {
        b->Args({n, 3});
    }
}

void BM_RecurrenceOnePrime(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int dimension = static_cast<int>(state.range(1));
    const std::uint64_t prime = recurrencePrimes(1).front();
    for (auto _ : state) {
        benchmark::DoNotOptimize(recurrenceCountModulo(n, dimension, prime));
    }
    // For scaling a product's time (transform_bench.cpp) to a prime's where a whole prime takes too long.
    state.counters["products"] = recurrenceProducts(n, dimension);
}
BENCHMARK(BM_RecurrenceOnePrime)->Apply(ordersWhereTheMethodsCross)->Args({200, 3})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecurrenceOnePrime)
    ->Args({600, 2})
    ->Args({1000, 2})
    ->Args({300, 3})
    ->Args({2000, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One prime of the squares shared by `threads` threads (the transforms of our own; NTL's products run on one): CPU
// time of all the process's threads (column CPU) against one thread's, and the wall time. Run one at a time, each
// in a process of its own, for its peak resident size (/usr/bin/time -v) against recurrenceBytes (counter bytes).
void BM_RecurrenceOnePrimeOnThreads(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::uint64_t prime = recurrencePrimes(1).front();
    for (auto _ : state) {
        benchmark::DoNotOptimize(recurrenceCountModulo(n, 2, prime, static_cast<int>(state.range(1))));
    }
    state.counters["bytes"] = static_cast<double>(recurrenceBytes(n));
}
BENCHMARK(BM_RecurrenceOnePrimeOnThreads)
    ->ArgsProduct({{600, 1000, 2000, 3000, 4000}, {1, 4, 16}})
    ->ArgNames({"order", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// One product by a multiplier modulo a polynomial of degree n(n+1)/2, as the recurrence makes each of its terms, by
// NTL (transform_bench.cpp has every kernel's).
void BM_RecurrenceProduct(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    NTL::zz_pPush context;
    NTL::zz_p::UserFFTInit(static_cast<long>(recurrencePrimes(1).front()));
    const long d = recurrenceDegree(n);
    NTL::zz_pX modulus;
    NTL::random(modulus, d);
    NTL::SetCoeff(modulus, d, 1);
    const NTL::zz_pXModulus byModulus(modulus);
    NTL::zz_pX step;
    NTL::zz_pX sum;
    NTL::random(step, d);
    NTL::random(sum, d);
    NTL::zz_pXMultiplier multiplier;
    NTL::build(multiplier, step, byModulus);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        NTL::MulMod(sum, sum, multiplier, byModulus);
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.counters["prime_seconds"] = recurrenceProducts(n, 2) * spent.count() /
                                      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_RecurrenceProduct)->Arg(1000)->Arg(1500)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_StreamOneGroup(benchmark::State& state)
{
    const OrderPlan plan = planOrder(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<Residue> residues(plan.primes.size());
    for (auto _ : state) {
        countGroup(
            plan, 0, residues, [] {}, 1);
        benchmark::DoNotOptimize(residues.data());
    }
}
BENCHMARK(BM_StreamOneGroup)->Apply(ordersWhereTheMethodsCross)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
