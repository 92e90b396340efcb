// The costs the plans of a run weigh pieces by, shared by the plan piece by piece (run_plan.cpp) and the summed plan
// of a table (table_sums.cpp). Within the running layer only.
#pragma once

#include <cstddef>

#include "exact/running/run_plan.h"

namespace magic_series {

// A group of the recurrence on its piece's team: the threads that share its primes come from the teams that its room
// keeps waiting, so that it holds the one team for its CPU time.
double recurrenceOnTeam(double alone, int n, int threads, std::size_t memoryBytes);

// A stream whose largest order is `largest`, of `blocks` blocks and `alone` seconds on one thread, on `threads`
// threads.
double streamOnThreads(double alone, int largest, long blocks, int threads);

// The passes of a stream whose largest order is `largest`, without its orders' terms, and an order's terms.
double passesAlone(StreamCosts& costs, int largest);
double termsAlone(StreamCosts& costs, int n);

}  // namespace magic_series
