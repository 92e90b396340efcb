// What the workers of one run of countOrders share: the orders and the plan, each piece's progress, and what the
// workers tell the calling thread (groups finished, notes, saves, errors). Within the running layer only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exact/residue/exact_count.h"
#include "exact/running/count_orders.h"
#include "exact/running/run_plan.h"

namespace magic_series {

// A group of an order, finished.
struct FinishedGroup {
    std::size_t orderIndex;
    long group;
};

// How an order's part of this run is going.
struct OrderTally {
    std::vector<std::size_t> pieces;  // the places in SharedState::pieces of the streams it is in
    std::vector<long> blocksNeeded;   // in each of them
    long groupsLeft = 0;              // guarded by the mutex
};

struct SharedState {
    std::vector<OrderProgress>& orders;
    const CountSettings& settings;
    RunPlan plan{};
    std::vector<long> pieceBlocks{};  // each piece's length, that of its largest order
    std::vector<OrderTally> tallies{};
    std::unique_ptr<std::atomic<long>[]> blocksDone {
    };  // for each piece
    std::atomic<std::size_t> nextPiece{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex{};
    std::condition_variable changed{};
    // All guarded by the mutex.
    std::vector<std::uint8_t> piecesDone{};
    std::vector<FinishedGroup> finished{};  // groups finished and not yet told to the exchange
    bool memoryShort = false;               // a worker ran out of memory: the others stop taking pieces
    std::size_t bytesHeld = 0;              // the working space of the pieces at work
    int workersRunning = 0;
    std::string stateError{};
    std::vector<std::string> notes{};     // lines for CountSettings::note, not yet told
    int untoldSaves = 0;                  // saves made on schedule, not yet told to CountSettings::saved
    bool saveFailureTold = false;         // a save that could not be written has been told of
    std::vector<std::string> unsaved{};   // for CountResult::unsaved
    std::vector<std::size_t> deferred{};  // pieces whose streams another live run holds, to come back to
    bool locksUnsupportedTold = false;
    bool furtherSaveTold = false;
};

// Stops the run with `error`, the first such line kept.
void stopWithError(SharedState& state, const std::string& error);

// Whether the run has been asked to stop (CountSettings::stopRequest).
bool stopRequested(const SharedState& state);

// Takes in an order's group from a piece. False when the run stops. The group is written to the state folder with
// the others of its piece, once the piece has handed them all back.
bool finishGroup(SharedState& state, std::size_t orderIndex, long group, const std::vector<Residue>& counts);

}  // namespace magic_series
