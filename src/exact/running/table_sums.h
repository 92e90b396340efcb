// The summed planning of a table: what the many plans of one table share (its orders' runs, the sums of their terms
// and bytes, the recurrence's pieces), worked out once, so that a plan of a share takes time in its pieces rather
// than in its orders. Within the running layer only: run_plan.cpp plans by it where no order has a group yet.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "exact/running/run_plan.h"

namespace magic_series {

// A piece of a plan, as summarize weighs it.
struct WeighedPiece {
    std::size_t front;  // the place of its first order
    long group;         // among its method's groups
    double seconds;     // on its team
    double cpuSeconds;
    std::size_t bytes;
    bool recurrence;
};

// The orders that one stream takes, as runs of consecutive places of the orders a stream takes (TableSums::stream),
// ascending: one run where the orders that lack a group are the table's last, a few where an order among them has
// fewer groups of its own (its last being its witness) or is the recurrence's, the stream working out its witness.
struct Runs {
    std::vector<std::size_t> begins;  // each run's first place
    std::vector<std::size_t> ends;    // and the place after its last
    // Worked out once all runs are in: [r], the orders of the runs before run r, and their terms and bytes subtracted
    // from the sums of every stream order up to run r, so that those sums still serve within a run.
    std::vector<std::size_t> ranks;
    std::vector<double> termsLeftOut;
    std::vector<std::size_t> bytesLeftOut;
};

// What the many plans of one table share, worked out once. Where no order has a group yet (a plan made before any
// work, as an estimate's and its tasks' are), the orders that lack a group of a method are known from each order's
// number of groups: the stream orders that lack stream group g are those with more than g groups of their own,
// runs of the stream orders, and so are the recurrence orders; a batch's bytes and terms are differences of sums.
// A witness is the other method's group 0: a recurrence order's is one more order of the stream of group 0, a stream
// order's one more recurrence piece. A plan of a share then takes time in its pieces, not in the orders.
struct TableSums {
    bool usable = false;  // every order lacks every group, ascending
    long groups = 0;      // the most of any order
    int mostUseful = 1;   // the most threads a stream of any of the orders can use
    // The places of the orders that a stream takes, ascending: the stream orders, and the recurrence orders whose
    // witness the stream works out.
    std::vector<std::size_t> stream;
    std::vector<long> streamBlocks;
    std::vector<double> termsBefore;             // [k]: the seconds of the first k such orders' terms
    std::vector<std::size_t> bytesBefore;        // [k]: their own bytes
    std::vector<Runs> streamGroups;              // [g]: the orders that the stream's own group g takes
    std::vector<std::size_t> witnessedByStream;  // places among `stream` of the recurrence orders witnessed
    std::vector<std::size_t> recurrence;         // the places of the recurrence orders, ascending
    std::vector<long> recurrenceGroups;          // their own
    std::vector<long> recurrenceGroupsSoFar;     // the most of any up to each
    std::vector<double> recurrenceSeconds;       // of a group
    std::vector<std::size_t> recurrenceBytes;
    std::vector<std::size_t> witnessedByRecurrence;  // the places of the stream orders witnessed
    // Worked out as plans ask for them: by threads a stream, each stream order's buffer (0 until then); by shares and
    // share, the orders of the stream's group 0 where any recurrence order has it as its witness.
    std::map<int, std::vector<std::size_t>> bufferBytes;
    std::map<std::pair<int, int>, Runs> groupZero;
    // And by the bytes a stream may take and its threads, the batches of every stream order (batchCuts).
    Runs everyStreamOrder;
    std::map<std::pair<std::size_t, int>, std::vector<std::size_t>> cutsByBudget;
    // Room that one plan after another takes again.
    std::vector<WeighedPiece> pieces;
    std::vector<std::size_t> pieceRuns;
    std::vector<double> teamsFree;
    std::vector<long> batches;
};

TableSums tableSums(const std::vector<OrderProgress>& orders, StreamCosts& costs);

// What planWith comes to, from the table's sums (which must be usable): the same pieces, in the same order, taken
// by the teams in turn.
PlanTotals summarize(TableSums& sums, const PlanRequest& request, StreamCosts& costs);

}  // namespace magic_series
