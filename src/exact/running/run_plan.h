// How a run's work is cut: for each group of primes of its share, the streams of the orders that lack the group,
// in batches that fit the memory; and how many threads each stream gets, so that every worker is busy whether the
// run has two streams or three hundred.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "exact/residue/exact_count.h"
#include "exact/residue/stream_cost.h"

namespace magic_series {

// One stream: group `group` of the stream's primes for the orders at these places of the list, ascending; or, for an
// order, its group `group` of the recurrence's primes alone. Each order's plan has the group as one of its own or as
// its witness (pieceGroup).
struct StreamPiece {
    std::vector<std::size_t> orderIndices;
    long group;  // among its method's groups, as its files name it
    CountMethod method = CountMethod::stream;
};
CountMethod pieceMethod(const StreamPiece& piece);
// The group of `plan` that the piece works out.
long pieceGroup(const OrderPlan& plan, const StreamPiece& piece);

// The rates that a stream whose largest order is `largestOrder` runs at.
using RatesFor = std::function<StreamRates(int largestOrder)>;

// The seconds of streams at such rates, each part worked out once: a plan weighs the same streams many times.
struct StreamCosts {
    RatesFor rates = {};
    int dimension = 2;  // of the orders' hypercubes
    // By order, below 0 until worked out: a stream's passes, by its largest order, and an order's terms.
    std::vector<double> passSeconds = {};
    std::vector<double> termsSeconds = {};
    // This machine's products modulo the recurrence's polynomial against the typical ones of recurrence_count.h.
    double recurrenceScale = 1;
    std::vector<double> recurrencePrimeSeconds = {};  // by order, below 0 until worked out: at the typical rate
    // Where the scale was timed at this order (an estimate's), the recurrence's orders go by the shape of this
    // run's kernel from it (kernelShapedPrimeSeconds); 0: by NTL's, as every machine plans alike.
    int recurrenceTimedOrder = 0;
};

// A stream of these orders (ascending) on one thread, and on `threads` threads: its stages work at once, one block
// behind the other, a few per cent slower than the slowest alone.
double streamSeconds(StreamCosts& costs, const std::vector<int>& orders);
double streamSecondsOnThreads(StreamCosts& costs, const std::vector<int>& orders, int threads);

struct RunPlan {
    int streamThreads = 1;             // the stages of each stream, each on a thread
    int teams = 1;                     // streams worked on at once: the workers over streamThreads
    std::size_t streamBytes = 0;       // the most working space one stream may take
    std::vector<StreamPiece> pieces;   // in the order the teams take them: lowest orders first
    std::vector<double> pieceSeconds;  // each piece's time on its team's threads
    double cpuSeconds = 0;             // every piece on one thread
    double seconds = 0;                // the whole run, the teams taking the pieces in turn
    std::vector<double> orderSeconds;  // when each order is known, from the start of the run
};

// What a plan is asked for: `orders` (only their groups that are not known and fall in share `share` of `shares`)
// on `threads` workers whose streams together may take `memoryBytes`, with `streamThreads` threads a stream, or,
// when that is 0, with as many as make the run end soonest (the fewer of two that end within 1 % of each other).
struct PlanRequest {
    const std::vector<OrderProgress>& orders;
    int threads = 1;
    std::size_t memoryBytes = 0;
    int share = 0;
    int shares = 1;
    int streamThreads = 0;
};

// The plan, its times at the rates of `costs`.
RunPlan planRun(const PlanRequest& request, StreamCosts& costs);

// What planRun's plan comes to, without its pieces: worked out from sums over the table where no order has a group
// yet (as before any work), which takes time in the plan's pieces rather than in its orders; else from the plan.
struct PlanTotals {
    int streamThreads = 1;
    double seconds = 0;
    double cpuSeconds = 0;
    double threadSeconds = 0;   // each piece's time on its team's threads, all its threads counted
    long batches = 0;           // mostBatches
    std::size_t peakBytes = 0;  // peakBytes
};
PlanTotals planTotals(const PlanRequest& request, StreamCosts& costs);

// For each group of share `share` of `shares`, the streams of the orders that lack it, lowest orders first, cut into
// batches from the largest order down, each batch as large as `streamBytes` allows (one order at least) for
// streams of `streamThreads` threads.
std::vector<StreamPiece>
cutPieces(const std::vector<OrderProgress>& orders, int share, int shares, std::size_t streamBytes, int streamThreads);

// The seconds of a group of the recurrence's primes for one order, on one thread.
double recurrenceGroupSeconds(StreamCosts& costs, const OrderPlan& plan);

// The threads that share each prime of the recurrence at order n, where `threads` workers share `memoryBytes`: one
// where a worker's part of the memory holds a prime (the cheapest: a prime alone on each), else the fewest among
// which it does, or more where then the primes that fit the memory at once would leave workers idle (all the workers
// at most), each piece waiting for room as any other. One under NTL's products.
int recurrenceThreadsAPrime(int n, int threads, std::size_t memoryBytes);

// The CPU time of a prime shared by several threads against one thread's (docs/speed-and-memory.md).
inline constexpr double recurrenceSharingLoss = 1.1;

// The orders of a piece, and the working space of its stream (or of its recurrence).
std::vector<int> pieceOrders(const std::vector<OrderProgress>& orders, const StreamPiece& piece);
std::size_t pieceBytes(const std::vector<OrderProgress>& orders, const StreamPiece& piece, int streamThreads);

// The most streams of one group of primes in the plan, each a batch of orders (the recurrence's pieces are none).
long mostBatches(const RunPlan& plan);

// The working space of the plan's streams at work at once, as many as there are teams, each as large as the largest.
std::size_t peakBytes(const std::vector<OrderProgress>& orders, const RunPlan& plan);

// Batch tasks of `cpus` CPUs each, one for each share of the work, one group of primes each (--part K/G for K from 1
// to `groups`), each run with the program's defaults in the memory a batch scheduler gives it (Slurm's --mem, a
// control group's limit): the memory to ask for, which holds the plan a task with all the memory it wants makes, and
// what each task then plans in just that memory.
//
// With `memoryPerCpu` above 0, the tasks take all of the memory of their CPUs instead (nodes of 4 GiB a CPU, say): they
// ask for that much, and run with --memory `memory`, what that leaves the streams.
struct TaskAdvice {
    int cpusPerTask = 1;
    std::size_t mem = 0;              // what to ask for: whole MiB, or whole GiB from 10 GiB on
    std::size_t memory = 0;           // with memoryPerCpu: the program's --memory, whole MiB; else 0
    std::vector<double> taskSeconds;  // each share's
    double cpuSeconds = 0;            // all of them
    long batches = 0;                 // the most of any share
    int recurrenceThreads = 1;        // the most threads that share a prime of the recurrence in a task
};
TaskAdvice adviseTasks(
    const std::vector<OrderProgress>& orders, long groups, int cpus, StreamCosts& costs, std::size_t memoryPerCpu = 0);

}  // namespace magic_series
