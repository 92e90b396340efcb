// The summed planning of a table (table_sums.h): the runs of orders each of the stream's groups takes, the batches
// memory cuts them into, the recurrence's pieces and the witnesses, weighed and taken by the teams in turn.
#include "exact/running/table_sums.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/residue_stream.h"
#include "exact/running/plan_costs.h"

namespace magic_series {

namespace {

void addPlace(Runs& runs, std::size_t place)
{
    if (!runs.ends.empty() && runs.ends.back() == place) {
        ++runs.ends.back();
    } else {
        runs.begins.push_back(place);
        runs.ends.push_back(place + 1);
    }
}

// What the sums of every stream order leave out before each run: the orders between the runs.
void finishRuns(Runs& runs, const std::vector<double>& termsBefore, const std::vector<std::size_t>& bytesBefore)
{
    std::size_t rank = 0;
    double terms = 0;
    std::size_t bytes = 0;
    for (std::size_t r = 0; r < runs.begins.size(); ++r) {
        runs.ranks.push_back(rank);
        runs.termsLeftOut.push_back(termsBefore[runs.begins[r]] - terms);
        runs.bytesLeftOut.push_back(bytesBefore[runs.begins[r]] - bytes);
        rank += runs.ends[r] - runs.begins[r];
        terms += termsBefore[runs.ends[r]] - termsBefore[runs.begins[r]];
        bytes += bytesBefore[runs.ends[r]] - bytesBefore[runs.begins[r]];
    }
    runs.ranks.push_back(rank);
}

std::size_t runCount(const Runs& runs)
{
    return runs.ranks.empty() ? 0 : runs.ranks.back();
}

// The run that holds the order of rank `rank` among the runs', and that order's place.
std::size_t runOf(const Runs& runs, std::size_t rank)
{
    return runs.begins.size() == 1
               ? 0
               : static_cast<std::size_t>(std::upper_bound(runs.ranks.begin(), runs.ranks.end() - 1, rank) -
                                          runs.ranks.begin()) -
                     1;
}

std::size_t placeOf(const Runs& runs, std::size_t rank)
{
    const std::size_t r = runOf(runs, rank);
    return runs.begins[r] + (rank - runs.ranks[r]);
}

// The sum of `before`'s increments over the orders of ranks begin to end - 1: a difference of two sums within one
// run, as where every order lacking the group is taken.
template <typename Value>
Value runsSum(const Runs& runs,
              std::size_t begin,
              std::size_t end,
              const std::vector<Value>& before,
              const std::vector<Value>& leftOut)
{
    const std::size_t first = runOf(runs, begin);
    const std::size_t last = runOf(runs, end - 1);
    const std::size_t from = runs.begins[first] + (begin - runs.ranks[first]);
    const std::size_t to = runs.begins[last] + (end - 1 - runs.ranks[last]) + 1;
    if (first == last) {
        return before[to] - before[from];
    }
    return (before[to] - leftOut[last]) - (before[from] - leftOut[first]);
}

// An order's own groups, without its witness: the plan's last group among its groups, if witnessed.
long ownGroups(const OrderPlan& plan)
{
    return groupCount(plan) - (plan.witnessed ? 1 : 0);
}

}  // namespace

TableSums tableSums(const std::vector<OrderProgress>& orders, StreamCosts& costs)
{
    TableSums sums;
    sums.usable = true;
    sums.termsBefore.push_back(0);
    sums.bytesBefore.push_back(0);
    std::vector<long> streamOwn;  // by place among `stream`: the order's own stream groups (0 for a witness)
    for (std::size_t index = 0; index < orders.size(); ++index) {
        const OrderPlan& plan = orders[index].plan;
        sums.groups = std::max(sums.groups, groupCount(plan));
        sums.mostUseful = std::max(sums.mostUseful, mostStreamThreads(plan.order));
        const bool ascends = index == 0 || plan.order > orders[index - 1].plan.order;
        const bool noneKnown = std::none_of(
            orders[index].known.begin(), orders[index].known.end(), [](std::uint8_t known) { return known != 0; });
        sums.usable = sums.usable && ascends && noneKnown;
        const bool byStream = plan.method == CountMethod::stream;
        if (!byStream) {
            sums.recurrence.push_back(index);
            sums.recurrenceGroups.push_back(ownGroups(plan));
            sums.recurrenceGroupsSoFar.push_back(
                std::max(ownGroups(plan), sums.recurrenceGroupsSoFar.empty() ? 0 : sums.recurrenceGroupsSoFar.back()));
            sums.recurrenceSeconds.push_back(recurrenceGroupSeconds(costs, plan));
            sums.recurrenceBytes.push_back(recurrenceBytes(plan.order));
        } else if (plan.witnessed) {
            sums.witnessedByRecurrence.push_back(index);
        }
        if (byStream || plan.witnessed) {
            if (!byStream) {
                sums.witnessedByStream.push_back(sums.stream.size());
            }
            streamOwn.push_back(byStream ? ownGroups(plan) : 0);
            sums.stream.push_back(index);
            sums.streamBlocks.push_back(streamBlocks(plan.order, plan.dimension));
            sums.termsBefore.push_back(sums.termsBefore.back() + termsAlone(costs, plan.order));
            sums.bytesBefore.push_back(sums.bytesBefore.back() + streamOrderBytes(plan.order, plan.dimension));
        }
    }
    // Group g's runs begin where an order has more than g groups of its own and the one before it has not, and end
    // where it has not: along the table, the groups between one order's number and the next's.
    long before = 0;
    for (std::size_t place = 0; place <= streamOwn.size(); ++place) {
        const long own = place < streamOwn.size() ? streamOwn[place] : 0;
        if (static_cast<std::size_t>(own) > sums.streamGroups.size()) {
            sums.streamGroups.resize(static_cast<std::size_t>(own));
        }
        for (long g = before; g < own; ++g) {
            sums.streamGroups[static_cast<std::size_t>(g)].begins.push_back(place);
        }
        for (long g = own; g < before; ++g) {
            sums.streamGroups[static_cast<std::size_t>(g)].ends.push_back(place);
        }
        before = own;
    }
    for (Runs& runs : sums.streamGroups) {
        finishRuns(runs, sums.termsBefore, sums.bytesBefore);
    }
    if (!sums.stream.empty()) {
        sums.everyStreamOrder.begins.push_back(0);
        sums.everyStreamOrder.ends.push_back(sums.stream.size());
    }
    finishRuns(sums.everyStreamOrder, sums.termsBefore, sums.bytesBefore);
    return sums;
}

namespace {

// The orders of the stream's group 0 in share `share` of `shares`: its own, where the share has group 0, and the
// recurrence orders whose witness falls in the share.
const Runs& groupZeroRuns(TableSums& sums, const std::vector<OrderProgress>& orders, int share, int shares)
{
    const auto found = sums.groupZero.find({shares, share});
    if (found != sums.groupZero.end()) {
        return found->second;
    }
    Runs& runs = sums.groupZero[{shares, share}];
    const Runs* own = share == 0 && !sums.streamGroups.empty() ? &sums.streamGroups.front() : nullptr;
    std::size_t run = 0;
    const auto addOwnBefore = [&](std::size_t place) {
        for (; own != nullptr && run < own->begins.size() && own->begins[run] < place; ++run) {
            for (std::size_t at = own->begins[run]; at < own->ends[run]; ++at) {
                addPlace(runs, at);
            }
        }
    };
    for (const std::size_t place : sums.witnessedByStream) {
        if ((ownGroups(orders[sums.stream[place]].plan) - share) % shares == 0) {
            addOwnBefore(place);
            addPlace(runs, place);
        }
    }
    addOwnBefore(sums.stream.size());
    finishRuns(runs, sums.termsBefore, sums.bytesBefore);
    return runs;
}

// The buffer of a stream whose largest order is at place `last` of the stream orders, worked out once.
std::size_t bufferAt(TableSums& sums, const std::vector<OrderProgress>& orders, std::size_t last, int streamThreads)
{
    std::vector<std::size_t>& buffers = sums.bufferBytes[streamThreads];
    buffers.resize(sums.stream.size(), 0);
    std::size_t& buffer = buffers[last];
    if (buffer == 0) {
        const OrderPlan& largest = orders[sums.stream[last]].plan;
        buffer = streamBufferBytes(largest.order, largest.dimension, streamThreads);
    }
    return buffer;
}

// The first rank of a batch of the orders of `runs` that ends before rank `end`: as many orders as `streamBytes`
// holds beside the buffer, one at least.
std::size_t
batchBegin(const TableSums& sums, const Runs& runs, std::size_t end, std::size_t buffer, std::size_t streamBytes)
{
    const auto fits = [&](std::size_t begin) {
        return buffer + runsSum(runs, begin, end, sums.bytesBefore, runs.bytesLeftOut) <= streamBytes;
    };
    std::size_t low = 0;  // the first rank that fits lies in [low, end - 1]
    std::size_t high = end - 1;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (fits(middle)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// The first places of the batches of a stream of every stream order, from the largest down, each as many orders as
// `streamBytes` holds: a group that the table's last stream orders lack has these batches, the last one cut off at
// its first order, so that its shares take them from here.
const std::vector<std::size_t>&
batchCuts(TableSums& sums, const std::vector<OrderProgress>& orders, std::size_t streamBytes, int streamThreads)
{
    std::vector<std::size_t>& cuts = sums.cutsByBudget[{streamBytes, streamThreads}];
    if (cuts.empty()) {
        for (std::size_t end = sums.stream.size(); end > 0;) {
            end = batchBegin(
                sums, sums.everyStreamOrder, end, bufferAt(sums, orders, end - 1, streamThreads), streamBytes);
            cuts.push_back(end);
        }
    }
    return cuts;
}

// The batches of one of the stream's groups, the orders `runs` holds, from the largest order down, each as many
// orders as the memory holds, one at least.
void addBatches(TableSums& sums,
                const std::vector<OrderProgress>& orders,
                const Runs& runs,
                long group,
                std::size_t streamBytes,
                int streamThreads,
                StreamCosts& costs)
{
    const bool lastOrders = runs.begins.size() == 1 && runs.ends.front() == sums.stream.size();
    const std::vector<std::size_t>* cuts = lastOrders ? &batchCuts(sums, orders, streamBytes, streamThreads) : nullptr;
    std::size_t batch = 0;
    for (std::size_t end = runCount(runs); end > 0; ++batch) {
        const std::size_t last = placeOf(runs, end - 1);
        const OrderPlan& largest = orders[sums.stream[last]].plan;
        const std::size_t buffer = bufferAt(sums, orders, last, streamThreads);
        const std::size_t begin = cuts != nullptr ? std::max((*cuts)[batch], runs.begins.front()) - runs.begins.front()
                                                  : batchBegin(sums, runs, end, buffer, streamBytes);
        const double alone =
            passesAlone(costs, largest.order) + runsSum(runs, begin, end, sums.termsBefore, runs.termsLeftOut);
        sums.pieces.push_back({sums.stream[placeOf(runs, begin)],
                               group,
                               streamOnThreads(alone, largest.order, sums.streamBlocks[last], streamThreads),
                               alone,
                               buffer + runsSum(runs, begin, end, sums.bytesBefore, runs.bytesLeftOut),
                               false});
        end = begin;
    }
}

// Pieces in runs that are each in order, from the places `starts`, put in order by merging neighbouring runs.
template <typename Before>
void mergeRuns(std::vector<WeighedPiece>& pieces, std::vector<std::size_t>& starts, const Before& before)
{
    starts.push_back(pieces.size());
    while (starts.size() > 2) {
        const std::size_t runCount = starts.size() - 1;
        std::size_t kept = 0;
        for (std::size_t r = 0; r + 1 < runCount; r += 2) {
            std::inplace_merge(pieces.begin() + static_cast<long>(starts[r]),
                               pieces.begin() + static_cast<long>(starts[r + 1]),
                               pieces.begin() + static_cast<long>(starts[r + 2]),
                               before);
            starts[kept++] = starts[r];
        }
        if (runCount % 2 == 1) {
            starts[kept++] = starts[runCount - 1];
        }
        starts[kept++] = pieces.size();
        starts.resize(kept);
    }
}

// The pieces of share `share` of `shares`, in the order cutPieces leaves them, into sums.pieces.
void weighPieces(TableSums& sums, const PlanRequest& request, StreamCosts& costs)
{
    const auto& [orders, threads, memoryBytes, share, shares, streamThreads] = request;
    std::vector<WeighedPiece>& pieces = sums.pieces;
    pieces.clear();
    // Each method's pieces of one group come in order, the stream's batches from the largest order down: runs that
    // are merged rather than sorted, as a table of thousands of orders weighs hundreds of thousands of plans.
    std::vector<std::size_t>& runs = sums.pieceRuns;
    runs.clear();
    const auto batchesAdded = [&] {
        std::reverse(pieces.begin() + static_cast<long>(runs.back()), pieces.end());
    };
    const int teams = std::max(1, threads / streamThreads);
    const std::size_t streamBytes = std::max<std::size_t>(1, memoryBytes / static_cast<std::size_t>(teams));
    for (long group = share; group < sums.groups; group += shares) {
        // The recurrence orders with more than `group` groups of their own: from the first with so many on.
        const std::size_t first = static_cast<std::size_t>(
            std::upper_bound(sums.recurrenceGroupsSoFar.begin(), sums.recurrenceGroupsSoFar.end(), group) -
            sums.recurrenceGroupsSoFar.begin());
        runs.push_back(pieces.size());
        for (std::size_t k = first; k < sums.recurrence.size(); ++k) {
            if (sums.recurrenceGroups[k] > group) {
                const double seconds = recurrenceOnTeam(
                    sums.recurrenceSeconds[k], orders[sums.recurrence[k]].plan.order, threads, memoryBytes);
                pieces.push_back({sums.recurrence[k], group, seconds, seconds, sums.recurrenceBytes[k], true});
            }
        }
        const bool groupZero = group == 0 && !sums.witnessedByStream.empty();
        if (!groupZero && static_cast<std::size_t>(group) < sums.streamGroups.size()) {
            runs.push_back(pieces.size());
            addBatches(sums,
                       orders,
                       sums.streamGroups[static_cast<std::size_t>(group)],
                       group,
                       streamBytes,
                       streamThreads,
                       costs);
            batchesAdded();
        }
    }
    // The witnesses in the share: the recurrence's group 0 of stream orders, the stream's of recurrence orders.
    runs.push_back(pieces.size());
    for (const std::size_t index : sums.witnessedByRecurrence) {
        const OrderPlan& plan = orders[index].plan;
        if ((ownGroups(plan) - share) % shares == 0) {
            const double seconds =
                recurrenceOnTeam(recurrenceGroupSeconds(costs, plan), plan.order, threads, memoryBytes);
            pieces.push_back({index, 0, seconds, seconds, recurrenceBytes(plan.order), true});
        }
    }
    if (!sums.witnessedByStream.empty()) {
        runs.push_back(pieces.size());
        addBatches(sums, orders, groupZeroRuns(sums, orders, share, shares), 0, streamBytes, streamThreads, costs);
        batchesAdded();
    }
    // In the order cutPieces leaves them: by their first order and their group, a recurrence's piece before a batch
    // that begins with the same order (a stream order's witness before its group 0).
    mergeRuns(pieces, runs, [](const WeighedPiece& a, const WeighedPiece& b) {
        return std::tie(a.front, a.group, b.recurrence) < std::tie(b.front, b.group, a.recurrence);
    });
}

// The pieces weighed, taken by `teams` teams in turn, each the next as soon as it is free.
PlanTotals takeInTurn(TableSums& sums, int teams, int share, int shares, int streamThreads)
{
    const std::vector<WeighedPiece>& pieces = sums.pieces;
    PlanTotals summary;
    summary.streamThreads = streamThreads;
    // A heap of when each team is free, soonest first: of no more teams than there are pieces, as the others never
    // get one.
    std::vector<double>& teamsFree = sums.teamsFree;
    teamsFree.assign(std::min(static_cast<std::size_t>(teams), std::max<std::size_t>(pieces.size(), 1)), 0.0);
    // By group of the share, and the stream's group 0 last where the share does not have it.
    std::vector<long>& batches = sums.batches;
    const std::size_t shareGroups =
        static_cast<std::size_t>(std::max<long>(0, sums.groups - share + shares - 1) / shares);
    batches.assign(shareGroups + 1, 0);
    std::size_t largestPiece = 0;
    for (const WeighedPiece& piece : pieces) {
        std::pop_heap(teamsFree.begin(), teamsFree.end(), std::greater<>());
        const double start = teamsFree.back();
        teamsFree.back() = start + piece.seconds;
        std::push_heap(teamsFree.begin(), teamsFree.end(), std::greater<>());
        summary.cpuSeconds += piece.cpuSeconds;
        summary.threadSeconds += piece.seconds * streamThreads;
        summary.seconds = std::max(summary.seconds, start + piece.seconds);
        largestPiece = std::max(largestPiece, piece.bytes);
        if (!piece.recurrence) {
            const std::size_t slot = (piece.group - share) % shares == 0
                                         ? static_cast<std::size_t>((piece.group - share) / shares)
                                         : shareGroups;
            summary.batches = std::max(summary.batches, ++batches[slot]);
        }
    }
    summary.peakBytes = largestPiece * std::min<std::size_t>(static_cast<std::size_t>(teams), pieces.size());
    return summary;
}

}  // namespace

PlanTotals summarize(TableSums& sums, const PlanRequest& request, StreamCosts& costs)
{
    weighPieces(sums, request, costs);
    return takeInTurn(sums,
                      std::max(1, request.threads / request.streamThreads),
                      request.share,
                      request.shares,
                      request.streamThreads);
}

}  // namespace magic_series
