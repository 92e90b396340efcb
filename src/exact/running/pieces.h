// The two kinds of piece a run is cut into, each worked out on the calling worker's thread: a stream of one group of
// primes over many orders, and a group of one order by the recurrence. Each goes on from its save in the state
// folder where there is one, saves itself on schedule (save_schedule.h), marks its groups known as it finishes them,
// and writes them to the folder at its end.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

#include "exact/residue/residue_stream.h"
#include "exact/running/shared_state.h"

namespace magic_series {

// The stream's group `group` of the orders at `orderIndices`, counting its blocks in `blocksDone`.
StreamEnd runStream(SharedState& state,
                    const std::vector<std::size_t>& orderIndices,
                    long group,
                    std::atomic<long>& blocksDone,
                    const std::function<void()>& onBlock);

// Group `group` (the recurrence's own numbering) of the order at `orderIndex`, a prime after another, counting its
// steps in `blocksDone`.
StreamEnd runRecurrence(SharedState& state,
                        std::size_t orderIndex,
                        long group,
                        std::atomic<long>& blocksDone,
                        const std::function<void()>& onBlock);

}  // namespace magic_series
