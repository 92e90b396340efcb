// One mid-size order, 60, counted exactly: by the residue method of magic-series-exact, on one thread and on two,
// and by the plain product with one GMP integer per coefficient. Then one group of primes of a large order, alone
// and with every smaller order in the same stream, on one thread and with its passes cut over two; and the passes
// alone, in cycles of the processor's clock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "common/hypercube.h"
#include "common/kernel_choice.h"
#include "exact/residue/exact_count.h"
#include "exact/residue/plain_product.h"
#include "exact/residue/residue_stream.h"
#include "exact/residue/stream_timing.h"
#include "exact/running/count_orders.h"

namespace {

using namespace magic_series;

constexpr int benchmarkOrder = 60;

void BM_ResidueMethod(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(exactSeriesCount(benchmarkOrder, squareDimension));
    }
}
BENCHMARK(BM_ResidueMethod)->Unit(benchmark::kMillisecond);

// As the program runs it, with the groups of primes shared between two worker threads.
void BM_ResidueMethodTwoThreads(benchmark::State& state)
{
    CountSettings settings;
    settings.threads = 2;
    for (auto _ : state) {
        std::vector<OrderProgress> orders = {startOrder(benchmarkOrder, squareDimension)};
        countOrders(
            orders,
            settings,
            [](int, const mpz_class& count) {
                benchmark::DoNotOptimize(count.get_mpz_t());
                return true;
            },
            [](int, double, double) {});
    }
}
BENCHMARK(BM_ResidueMethodTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// One group of primes of a large order, on one thread: the streamed passes and the numerator's windows.
void BM_OneGroup(benchmark::State& state)
{
    const OrderPlan plan = planOrder(static_cast<int>(state.range(0)), squareDimension);
    std::vector<Residue> residues(plan.primes.size());
    for (auto _ : state) {
        countGroup(
            plan, 0, residues, [] {}, static_cast<int>(state.range(1)));
        benchmark::DoNotOptimize(residues.data());
    }
}
BENCHMARK(BM_OneGroup)->Args({150, 1})->Args({300, 1})->Args({300, 2})->Unit(benchmark::kMillisecond)->UseRealTime();

// One group of primes of every order from 0 to a large one, on one thread, in one shared stream: against BM_OneGroup
// of the same largest order, the cost of handing each smaller order its values on the way.
void BM_TableGroup(benchmark::State& state)
{
    const OrderPlan largest = planOrder(static_cast<int>(state.range(0)), squareDimension);
    GroupResidues primes;
    std::copy_n(largest.primes.begin(), primesPerGroup, primes.begin());
    std::vector<int> orders;
    for (int n = 0; n <= largest.order; ++n) {
        orders.push_back(n);
    }
    std::vector<GroupResidues> residues(orders.size());
    for (auto _ : state) {
        countModuloPrimes(orders,
                          squareDimension,
                          primes,
                          1,
                          {[&](std::size_t k, const GroupResidues& counts) {
                               residues[k] = counts;
                               return true;
                           },
                           [] {
                               return true;
                           }});
        benchmark::DoNotOptimize(residues.data());
    }
}
BENCHMARK(BM_TableGroup)->Arg(150)->Arg(300)->Unit(benchmark::kMillisecond);

// One addition after another, each waiting for the one before: one cycle each, so the time per addition is the
// clock's period. Measured beside the passes, as this processor's clock changes with what else the machine does.
double secondsPerCycle()
{
    constexpr long additions = 1 << 22;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t value = 0;
    for (long k = 0; k < additions; ++k) {
        value += 1;
        asm volatile("" : "+r"(value));  // kept an addition a cycle, not summed up by the compiler
    }
    benchmark::DoNotOptimize(value);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / additions;
}

// The passes alone, over blocks amid a stream of an order, timed without the setting up: each step adds eight
// residues, so two steps are one vector of 16 additions. Three vector operations each (add, subtract, minimum),
// two of them a cycle: the limit is 1.5 cycles per 16 additions with AVX-512, 3 with AVX2 (two registers a vector).
// Once for each kernel (0 portable, 1 AVX2, 2 AVX-512) in one run, so that their ratios come from one machine's
// state; a kernel this processor cannot run is skipped. The third argument cuts each block's passes into runs of that
// many, as a table of orders does where its orders end (0: one run); the compiler's own AVX-512 vectors once went lane
// by lane for a run of one, which made a table of orders 0 to 200 three times as slow as with AVX2.
void BM_PassesInTheStream(benchmark::State& state)
{
    const auto kernel = static_cast<Kernel>(state.range(1));
    const std::vector<Kernel> runnable = kernelsThisProcessorRuns();
    if (std::find(runnable.begin(), runnable.end(), kernel) == runnable.end()) {
        state.SkipWithError("this processor cannot run the kernel");
        return;
    }
    const Kernel before = activeKernel();
    useKernel(kernel);
    state.SetLabel(kernelName(kernel));
    double steps = 0;
    double cycles = 0;
    for (auto _ : state) {
        const PassesTimed timed = timePasses(static_cast<int>(state.range(0)), 8, static_cast<int>(state.range(2)));
        state.SetIterationTime(timed.seconds);
        steps += timed.steps;
        cycles += timed.seconds / secondsPerCycle();
    }
    useKernel(before);
    state.counters["per16additions"] =
        benchmark::Counter(steps / 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cyclesPer16additions"] = cycles / (steps / 2);
}
BENCHMARK(BM_PassesInTheStream)
    ->ArgsProduct(
        {{300, 1000, 3000},
         {static_cast<int>(Kernel::portable), static_cast<int>(Kernel::avx2), static_cast<int>(Kernel::avx512)},
         {0}})
    ->ArgsProduct({{300}, {static_cast<int>(Kernel::avx2), static_cast<int>(Kernel::avx512)}, {1, 2, 3, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_PlainProduct(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainProductCount(benchmarkOrder));
    }
}
BENCHMARK(BM_PlainProduct)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
