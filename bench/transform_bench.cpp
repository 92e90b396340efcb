// One step of the recurrence, a product by its fixed multiplier modulo its polynomial of degree n(n+1)/2, by each
// kernel side by side: NTL on a prime just below 2^60 (as the recurrence took before the transforms of its own) and
// on one below 2^50 (the primes it takes now), the AVX2 transform and the IFMA one. A prime's time is a product's
// times the products a prime takes (recurrenceProducts); the counters give it, and per bit of the prime.
#include <benchmark/benchmark.h>

#include <NTL/lzz_pX.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/kernel_choice.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/recurrence/transform/polynomial_modulus.h"
#include "exact/recurrence/transform/split_transform.h"
#include "exact/recurrence/transform/transform_threads.h"

namespace {

using namespace magic_series;

constexpr std::uint64_t oldPrime = 1152921503432441857;  // 34359738333 * 2^25 + 1
constexpr std::uint64_t newPrime = 1125845146009601;     // 1048525 * 2^30 + 1

enum Backend { ntlOldPrime, ntlNewPrime, avx2, ifma };

void setCounters(benchmark::State& state, int n, std::uint64_t prime, double seconds)
{
    const double product = seconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double primeSeconds = recurrenceProducts(n, 2) * product;
    state.counters["prime_seconds"] = primeSeconds;
    state.counters["ns_per_bit"] = 1e9 * primeSeconds / std::log2(static_cast<double>(prime));
}

// The step by `backend` at order n, its transforms on `threads` threads.
void recurrenceStep(benchmark::State& state, Backend backend, int n, int threads)
{
    const long d = recurrenceDegree(n);
    const std::uint64_t prime = backend == ntlOldPrime ? oldPrime : newPrime;
    std::mt19937_64 random(1);
    std::vector<std::uint64_t> modulus(static_cast<std::size_t>(d) + 1);
    for (std::uint64_t& c : modulus) {
        c = random() % prime;
    }
    modulus.back() = 1;
    std::vector<std::uint64_t> a(static_cast<std::size_t>(d));
    std::vector<std::uint64_t> b(static_cast<std::size_t>(d));
    for (std::size_t j = 0; j < a.size(); ++j) {
        a[j] = random() % prime;
        b[j] = random() % prime;
    }
    if (backend == ntlOldPrime || backend == ntlNewPrime) {
        NTL::zz_pPush context;
        NTL::zz_p::UserFFTInit(static_cast<long>(prime));
        const auto polynomial = [](const std::vector<std::uint64_t>& c) {
            NTL::zz_pX f;
            f.SetLength(static_cast<long>(c.size()));
            for (std::size_t j = 0; j < c.size(); ++j) {
                f[static_cast<long>(j)] = static_cast<long>(c[j]);
            }
            f.normalize();
            return f;
        };
        const NTL::zz_pXModulus byModulus(polynomial(modulus));
        NTL::zz_pXMultiplier multiplier;
        NTL::build(multiplier, polynomial(b), byModulus);
        NTL::zz_pX sum = polynomial(a);
        NTL::MulMod(sum, sum, multiplier, byModulus);  // warm
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            NTL::MulMod(sum, sum, multiplier, byModulus);
        }
        setCounters(state, n, prime, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return;
    }
    const Kernel kernel = backend == ifma ? Kernel::avx512 : Kernel::avx2;
    const TransformKernel* transform = transformKernel(kernel);
    bool runs = false;
    for (const Kernel k : kernelsThisProcessorRuns()) {
        runs = runs || k == kernel;
    }
    if (transform == nullptr || !runs || (backend == ifma && !__builtin_cpu_supports("avx512ifma"))) {
        state.SkipWithError("this processor cannot run the kernel");
        return;
    }
    TransformThreads shared(threads);
    PolynomialModulus m;
    m.threads = &shared;
    prepareModulus(m, *transform, prime, modulus);
    Words values = allocateWords(a.size());
    transform->fromResidues(m.tables, values.get(), b.data(), b.size());
    PolynomialMultiplier multiplier;
    prepareMultiplier(m, values.get(), multiplier);
    transform->fromResidues(m.tables, values.get(), a.data(), a.size());
    multiplyModulo(m, multiplier, values.get());  // warm
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        multiplyModulo(m, multiplier, values.get());
        benchmark::DoNotOptimize(values.get());
    }
    setCounters(state, n, prime, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
void BM_RecurrenceStep(benchmark::State& state)
{
    recurrenceStep(state, static_cast<Backend>(state.range(0)), static_cast<int>(state.range(1)), 1);
}
BENCHMARK(BM_RecurrenceStep)
    ->ArgsProduct({{ntlOldPrime, ntlNewPrime, avx2, ifma},
                   {100, 200, 400, 600, 800, 1000, 1500, 2000, 3000, 4000, 5792}})
    ->ArgNames({"backend", "order"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

// The same step of the transforms of our own on several threads: the CPU time of all the process's threads a step
// (column CPU), against one thread's, is what sharing a prime costs; the time column is the wall time.
void BM_RecurrenceStepOnThreads(benchmark::State& state)
{
    recurrenceStep(state,
                   static_cast<Backend>(state.range(0)),
                   static_cast<int>(state.range(1)),
                   static_cast<int>(state.range(2)));
}
BENCHMARK(BM_RecurrenceStepOnThreads)
    ->ArgsProduct({{avx2, ifma}, {1000, 2000, 4000, 8000, 10000}, {1, 2, 4, 8, 16}})
    ->ArgNames({"backend", "order", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(2);

// A forward transform and its inverse at 2^bits values, by IFMA or AVX2: counter ns_per_butterfly is for one
// butterfly of one value pair (bits/2 of them a value, both ways), against about 2.25 cycles a vector of eight; on
// `threads` threads.
void BM_TransformBothWays(benchmark::State& state)
{
    const auto backend = static_cast<Backend>(state.range(0));
    const int bits = static_cast<int>(state.range(1));
    const TransformKernel* transform = transformKernel(backend == ifma ? Kernel::avx512 : Kernel::avx2);
    if (transform == nullptr || (backend == ifma && !__builtin_cpu_supports("avx512ifma")) ||
        !__builtin_cpu_supports("avx2")) {
        state.SkipWithError("this processor cannot run the kernel");
        return;
    }
    TransformTables tables;
    transform->makeTables(newPrime, bits, tables);
    const std::size_t n = std::size_t{1} << bits;
    Words values = allocateWords(n);
    std::vector<std::uint64_t> residues(n);
    std::mt19937_64 random(2);
    for (std::uint64_t& r : residues) {
        r = random() % newPrime;
    }
    transform->fromResidues(tables, values.get(), residues.data(), n);
    TransformThreads threads(static_cast<int>(state.range(2)));
    for (auto _ : state) {
        forwardOnThreads(*transform, tables, &threads, values.get(), bits, 1);
        inverseOnThreads(*transform, tables, &threads, values.get(), bits, 1);
        benchmark::DoNotOptimize(values.get());
    }
    state.counters["ns_per_butterfly"] = benchmark::Counter(
        static_cast<double>(n) * bits, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TransformBothWays)
    ->ArgsProduct({{avx2, ifma}, {12, 16, 20, 22, 24}, {1}})
    ->ArgNames({"backend", "bits", "threads"})
    ->Unit(benchmark::kMillisecond);
// On threads (split_transform.h): CPU time of the process's threads, and wall time.
BENCHMARK(BM_TransformBothWays)
    ->ArgsProduct({{avx2, ifma}, {20, 22, 24, 26}, {1, 2, 4, 16}})
    ->ArgNames({"backend", "bits", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
