// How a run's work is cut: for each group of primes of its share, the streams of the orders that lack the group,
// in batches that fit the memory; and how many threads each stream gets, so that every worker is busy whether the
// run has two streams or three hundred.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "exact/exact_count.h"
#include "exact/stream_cost.h"

namespace magic_series {

// One stream: group `group` of the orders at these places of the list, ascending.
struct StreamPiece {
    std::vector<std::size_t> orderIndices;
    long group;
};

// The rates that a stream whose largest order is `largestOrder` runs at.
using RatesFor = std::function<StreamRates(int largestOrder)>;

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

// The plan for `orders` (only their groups that are not known and fall in share `share` of `shares`) on `threads`
// workers whose streams together may take `memoryBytes`, with `streamThreads` threads a stream, or, when that is
// 0, with as many as make the run end soonest at `rates` (the fewer of two that end within 1 % of each other).
RunPlan planRun(const std::vector<OrderProgress>& orders,
                int threads,
                std::size_t memoryBytes,
                int share,
                int shares,
                int streamThreads,
                const RatesFor& rates);

// A stream of these orders on `threads` threads: its stages work at once, one block behind the other, a few per
// cent slower than the slowest alone.
double streamSecondsOnThreads(const std::vector<int>& orders, int threads, const StreamRates& rates);

}  // namespace magic_series
