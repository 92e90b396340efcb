// Timing the stream's loops on this processor: the passes alone amid a stream, for the benchmarks, and the rates a
// plan weighs streams by, for --estimate.
#pragma once

#include "exact/residue/stream_cost.h"

namespace magic_series {

// Passes 3 to `largestOrder` over `blocks` blocks amid a stream of that order (every pass at work), on values that
// mean nothing, after one block more to fill the caches: for timing the passes alone. Each block's passes go in runs
// of `passesPerRun` (0: one run of them all), as a table of orders cuts them where its orders end. The steps done
// (coefficients times passes) and the seconds they took; no steps when the memory cannot be had.
struct PassesTimed {
    double steps = 0;
    double seconds = 0;
};
PassesTimed timePasses(int largestOrder, long blocks, int passesPerRun = 0);

// This processor's rates for a stream of `largestOrder`, measured on the calling thread in about `seconds` of its CPU
// time: the passes of a few blocks amid such a stream, each run timed on its own, then the binomial steps and window
// products of an order of a few hundred. The rates are in CPU time, which a loaded machine does not inflate;
// `cpuShare` gets the part of the wall-clock time the thread had a CPU, 1 on a quiet machine. False when the memory
// for it cannot be had.
bool measureStreamRates(int largestOrder, double seconds, StreamRates& rates, double& cpuShare);

// The largest order an estimate times the stream at: its ring (some 64 MB a thread) is far beyond the caches there,
// so larger orders run at the rates its passes show, scaled by the typical ones, where timing a stream of order 10000
// would take gigabytes a thread and seconds to fill them.
inline constexpr int mostTimedStreamOrder = 2000;

}  // namespace magic_series
