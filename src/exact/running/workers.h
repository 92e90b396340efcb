// The worker threads of a run, and the pieces of its share they work out (run_plan.h), one after another.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "exact/residue/worker_thread.h"
#include "exact/running/shared_state.h"

namespace magic_series {

// The pieces of this run's share, and each order's part in them.
void planPieces(SharedState& state);

// The worker threads, joined however the run ends.
struct Workers {
    SharedState& state;
    std::vector<WorkerThread> threads{};

    // Starts `count` workers (fewer where threads cannot be had).
    void start(int count);
    // Waits for every worker to end, and gives back its stack.
    void join();
    ~Workers();
};

// The order's pieces that are not done, worked out on this thread with no worker left. False if memory ran out for
// one of them.
bool runPiecesAlone(SharedState& state, std::size_t index, const std::function<void()>& onBlock);

}  // namespace magic_series
