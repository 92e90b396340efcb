#include "exact/running/run_plan.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <tuple>
#include <utility>

#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/residue_stream.h"
#include "exact/running/machine_limits.h"

namespace magic_series {

namespace {

// What a stream loses on several threads against its work shared out exactly: stages that are not quite equal,
// and each block handed on from core to core, which weighs more the fewer passes a stage has. Fitted to one
// group of orders 200, 300 and 500 on two threads here (1.27, 1.13 and 1.01 times half the time on one).
double stageLoss(int largestOrder, int stages)
{
    const double passesPerStage = static_cast<double>(largestOrder) / stages;
    return 1.03 + 7.0 / passesPerStage + 2000.0 / (passesPerStage * passesPerStage);
}

}  // namespace

std::vector<StreamPiece>
cutPieces(const std::vector<OrderProgress>& orders, int share, int shares, std::size_t streamBytes, int streamThreads)
{
    std::vector<StreamPiece> pieces;
    long groups = 0;
    for (const OrderProgress& order : orders) {
        groups = std::max(groups, groupCount(order.plan));
    }
    // The orders that lack each of the stream's groups, whether as one of their own or as their witness.
    std::map<long, std::vector<std::size_t>> needing;
    for (long group = share; group < groups; group += shares) {
        for (std::size_t index = 0; index < orders.size(); ++index) {
            const OrderProgress& order = orders[index];
            if (group < groupCount(order.plan) && !order.known[static_cast<std::size_t>(group)]) {
                if (groupMethod(order.plan, group) == CountMethod::recurrence) {
                    // A piece of its own: the recurrence shares nothing.
                    pieces.push_back({{index}, methodGroup(order.plan, group), true});
                } else {
                    needing[methodGroup(order.plan, group)].push_back(index);
                }
            }
        }
    }
    for (auto& [group, indices] : needing) {
        std::sort(indices.begin(), indices.end());
        std::size_t end = indices.size();
        while (end > 0) {
            std::size_t bytes = streamBufferBytes(
                orders[indices[end - 1]].plan.order, orders[indices[end - 1]].plan.dimension, streamThreads);
            std::size_t begin = end;
            const auto orderBytes = [&](std::size_t at) {
                return streamOrderBytes(orders[indices[at]].plan.order, orders[indices[at]].plan.dimension);
            };
            while (begin > 0 && (begin == end || bytes + orderBytes(begin - 1) <= streamBytes)) {
                bytes += orderBytes(--begin);
            }
            pieces.push_back({std::vector<std::size_t>(indices.begin() + static_cast<long>(begin),
                                                       indices.begin() + static_cast<long>(end)),
                              group});
            end = begin;
        }
    }
    std::stable_sort(pieces.begin(), pieces.end(), [](const StreamPiece& a, const StreamPiece& b) {
        return a.orderIndices.front() != b.orderIndices.front() ? a.orderIndices.front() < b.orderIndices.front()
                                                                : a.group < b.group;
    });
    return pieces;
}

CountMethod pieceMethod(const StreamPiece& piece)
{
    return piece.recurrence ? CountMethod::recurrence : CountMethod::stream;
}

long pieceGroup(const OrderPlan& plan, const StreamPiece& piece)
{
    return planGroup(plan, pieceMethod(piece), piece.group);
}

std::vector<int> pieceOrders(const std::vector<OrderProgress>& orders, const StreamPiece& piece)
{
    std::vector<int> ns;
    for (const std::size_t index : piece.orderIndices) {
        ns.push_back(orders[index].plan.order);
    }
    return ns;
}

std::size_t pieceBytes(const std::vector<OrderProgress>& orders, const StreamPiece& piece, int streamThreads)
{
    if (piece.recurrence) {
        return recurrenceBytes(orders[piece.orderIndices.front()].plan.order);
    }
    std::size_t bytes = streamBufferBytes(
        orders[piece.orderIndices.back()].plan.order, orders[piece.orderIndices.back()].plan.dimension, streamThreads);
    for (const std::size_t index : piece.orderIndices) {
        bytes += streamOrderBytes(orders[index].plan.order, orders[index].plan.dimension);
    }
    return bytes;
}

namespace {

// The cost at `order` in `byOrder`, worked out by `cost` the first time it is asked for.
template <typename Cost> double remembered(std::vector<double>& byOrder, int order, const Cost& cost)
{
    if (byOrder.size() <= static_cast<std::size_t>(order)) {
        byOrder.resize(static_cast<std::size_t>(order) + 1, -1.0);
    }
    double& seconds = byOrder[static_cast<std::size_t>(order)];
    if (seconds < 0) {
        seconds = cost();
    }
    return seconds;
}

}  // namespace

double recurrenceGroupSeconds(StreamCosts& costs, const OrderPlan& plan)
{
    return recurrencePrimesPerGroup * costs.recurrenceScale * remembered(costs.recurrencePrimeSeconds, plan.order, [&] {
               return costs.recurrenceTimedOrder > 0
                          ? kernelShapedPrimeSeconds(plan.order, plan.dimension, costs.recurrenceTimedOrder)
                          : recurrencePrimeSeconds(plan.order, plan.dimension);
           });
}

int recurrenceThreadsAPrime(int n, int threads, std::size_t memoryBytes)
{
    const std::size_t workers = static_cast<std::size_t>(std::max(threads, 1));
    const int fewest = recurrenceThreadsFor(n, memoryBytes / workers, static_cast<int>(workers));
    if (fewest == 1) {
        return 1;
    }
    // As many as leave no worker idle among the primes the memory holds at once.
    const std::size_t atOnce = std::max<std::size_t>(1, memoryBytes / recurrenceBytes(n));
    return std::max(fewest, static_cast<int>(std::max<std::size_t>(1, workers / atOnce)));
}

namespace {

// A group of the recurrence on its piece's team: the threads that share its primes come from the teams that its room
// keeps waiting, so that it holds the one team for its CPU time.
double recurrenceOnTeam(double alone, int n, int threads, std::size_t memoryBytes)
{
    return recurrenceThreadsAPrime(n, threads, memoryBytes) > 1 ? alone * recurrenceSharingLoss : alone;
}

// A stream whose largest order is `largest`, of `blocks` blocks and `alone` seconds on one thread, on `threads`
// threads.
double onThreads(double alone, int largest, long blocks, int threads)
{
    const int stages = std::clamp(threads, 1, mostStreamThreads(largest));
    if (stages == 1) {
        return alone;
    }
    // Each stage's share, and the pipeline filling at the start: the last stage begins stages - 1 blocks late.
    const double blockSeconds = alone / static_cast<double>(blocks);
    return alone / stages * stageLoss(largest, stages) + blockSeconds * (stages - 1) / stages;
}

// The passes of a stream whose largest order is `largest`, without its orders' terms.
double passesAlone(StreamCosts& costs, int largest)
{
    return remembered(costs.passSeconds, largest, [&] {
        return streamSeconds(std::vector<int>{largest}, costs.dimension, costs.rates(largest)) -
               orderTermsSeconds(largest, costs.dimension, costs.rates(largest));
    });
}

double termsAlone(StreamCosts& costs, int n)
{
    return remembered(costs.termsSeconds, n, [&] { return orderTermsSeconds(n, costs.dimension, costs.rates(n)); });
}

}  // namespace

double streamSeconds(StreamCosts& costs, const std::vector<int>& orders)
{
    double seconds = passesAlone(costs, orders.back());
    for (const int n : orders) {
        seconds += termsAlone(costs, n);
    }
    return seconds;
}

double streamSecondsOnThreads(StreamCosts& costs, const std::vector<int>& orders, int threads)
{
    return onThreads(
        streamSeconds(costs, orders), orders.back(), streamBlocks(orders.back(), costs.dimension), threads);
}

namespace {

// The plan with `streamThreads` threads a stream: the teams take the pieces in turn, each the next one as soon as
// it is free.
RunPlan planWith(const std::vector<OrderProgress>& orders,
                 int threads,
                 std::size_t memoryBytes,
                 int share,
                 int shares,
                 int streamThreads,
                 StreamCosts& costs)
{
    RunPlan plan;
    plan.streamThreads = streamThreads;
    plan.teams = std::max(1, threads / streamThreads);
    plan.streamBytes = std::max<std::size_t>(1, memoryBytes / static_cast<std::size_t>(plan.teams));
    plan.pieces = cutPieces(orders, share, shares, plan.streamBytes, streamThreads);
    plan.orderSeconds.assign(orders.size(), 0.0);
    std::priority_queue<double, std::vector<double>, std::greater<>> teamsFree;
    for (int team = 0; team < plan.teams; ++team) {
        teamsFree.push(0.0);
    }
    for (const StreamPiece& piece : plan.pieces) {
        const std::vector<int> ns = pieceOrders(orders, piece);
        // The recurrence's group on one thread of its team.
        const bool recurrence = piece.recurrence;
        const double seconds =
            recurrence ? recurrenceOnTeam(recurrenceGroupSeconds(costs, orders[piece.orderIndices.front()].plan),
                                          ns.front(),
                                          threads,
                                          memoryBytes)
                       : streamSecondsOnThreads(costs, ns, streamThreads);
        const double start = teamsFree.top();
        teamsFree.pop();
        teamsFree.push(start + seconds);
        plan.pieceSeconds.push_back(seconds);
        plan.cpuSeconds += recurrence ? seconds : streamSeconds(costs, ns);
        plan.seconds = std::max(plan.seconds, start + seconds);
        if (recurrence) {
            double& known = plan.orderSeconds[piece.orderIndices.front()];
            known = std::max(known, start + seconds);
            continue;
        }
        // A stream's blocks take about the same time each, and order n is known once the stream has passed its
        // last window.
        const double blocks = static_cast<double>(streamBlocks(ns.back(), costs.dimension));
        for (std::size_t k = 0; k < ns.size(); ++k) {
            double& known = plan.orderSeconds[piece.orderIndices[k]];
            known =
                std::max(known, start + seconds * static_cast<double>(streamBlocks(ns[k], costs.dimension)) / blocks);
        }
    }
    return plan;
}

}  // namespace

namespace {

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

// An order's own groups, without its witness: the plan's last group among its groups, if witnessed.
long ownGroups(const OrderPlan& plan)
{
    return groupCount(plan) - (plan.witnessed ? 1 : 0);
}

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
                               onThreads(alone, largest.order, sums.streamBlocks[last], streamThreads),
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

// What planWith comes to, from the table's sums (which must be usable): the same pieces, in the same order, taken
// by the teams in turn.
PlanTotals summarize(TableSums& sums,
                     const std::vector<OrderProgress>& orders,
                     int threads,
                     std::size_t memoryBytes,
                     int share,
                     int shares,
                     int streamThreads,
                     StreamCosts& costs)
{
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

PlanTotals summaryOf(const std::vector<OrderProgress>& orders, const RunPlan& plan)
{
    double threadSeconds = 0;
    for (const double seconds : plan.pieceSeconds) {
        threadSeconds += seconds * plan.streamThreads;
    }
    return {
        plan.streamThreads, plan.seconds, plan.cpuSeconds, threadSeconds, mostBatches(plan), peakBytes(orders, plan)};
}

// The threads a stream that planRun tries: every number up to 16, then a quarter more each time, and the most.
std::vector<int> streamThreadsToTry(int mostUseful)
{
    std::vector<int> tried;
    for (int k = 1; k <= mostUseful; k = k == mostUseful ? k + 1 : std::min(mostUseful, std::max(k + 1, k * 5 / 4))) {
        tried.push_back(k);
    }
    return tried;
}

// The plan of a share as planRun chooses it, summed up: from the table's sums where they are usable.
PlanTotals bestPlan(TableSums& sums,
                    const std::vector<OrderProgress>& orders,
                    int threads,
                    std::size_t memoryBytes,
                    int share,
                    int shares,
                    StreamCosts& costs)
{
    if (!sums.usable) {
        return summaryOf(orders, planRun(orders, threads, memoryBytes, share, shares, 0, costs));
    }
    PlanTotals best;
    for (const int k : streamThreadsToTry(std::min(sums.mostUseful, threads))) {
        const PlanTotals candidate = summarize(sums, orders, threads, memoryBytes, share, shares, k, costs);
        if (k == 1 || candidate.seconds < best.seconds * 0.99) {
            best = candidate;
        }
    }
    return best;
}

}  // namespace

RunPlan planRun(const std::vector<OrderProgress>& orders,
                int threads,
                std::size_t memoryBytes,
                int share,
                int shares,
                int streamThreads,
                StreamCosts& costs)
{
    if (streamThreads > 0) {
        return planWith(orders, threads, memoryBytes, share, shares, streamThreads, costs);
    }
    // The threads a stream chosen by the plans' sums where the table allows, and only that plan made in full.
    TableSums sums = tableSums(orders, costs);
    if (sums.usable) {
        const PlanTotals best = bestPlan(sums, orders, threads, memoryBytes, share, shares, costs);
        return planWith(orders, threads, memoryBytes, share, shares, best.streamThreads, costs);
    }
    RunPlan best;
    for (const int k : streamThreadsToTry(std::min(sums.mostUseful, threads))) {
        RunPlan candidate = planWith(orders, threads, memoryBytes, share, shares, k, costs);
        if (k == 1 || candidate.seconds < best.seconds * 0.99) {
            best = std::move(candidate);
        }
    }
    return best;
}

PlanTotals planTotals(const std::vector<OrderProgress>& orders,
                      int threads,
                      std::size_t memoryBytes,
                      int share,
                      int shares,
                      int streamThreads,
                      StreamCosts& costs)
{
    TableSums sums = tableSums(orders, costs);
    if (streamThreads == 0) {
        return bestPlan(sums, orders, threads, memoryBytes, share, shares, costs);
    }
    return sums.usable ? summarize(sums, orders, threads, memoryBytes, share, shares, streamThreads, costs)
                       : summaryOf(orders, planWith(orders, threads, memoryBytes, share, shares, streamThreads, costs));
}

// The most streams of one group of primes, each a batch of orders.
long mostBatches(const RunPlan& plan)
{
    std::map<long, long> batches;
    long most = 0;
    for (const StreamPiece& piece : plan.pieces) {
        if (!piece.recurrence) {
            most = std::max(most, ++batches[piece.group]);
        }
    }
    return most;
}

// The working space of the streams at work at once, as many as there are teams, each as large as the largest.
std::size_t peakBytes(const std::vector<OrderProgress>& orders, const RunPlan& plan)
{
    std::size_t largest = 0;
    for (const StreamPiece& piece : plan.pieces) {
        largest = std::max(largest, pieceBytes(orders, piece, plan.streamThreads));
    }
    return largest * std::min<std::size_t>(static_cast<std::size_t>(plan.teams), plan.pieces.size());
}

TaskAdvice adviseTasks(
    const std::vector<OrderProgress>& orders, long groups, int cpus, StreamCosts& costs, std::size_t memoryPerCpu)
{
    TaskAdvice tasks;
    tasks.cpusPerTask = cpus;
    TableSums sums = tableSums(orders, costs);
    std::size_t budget = 0;  // what each task's streams may take
    if (memoryPerCpu > 0) {
        tasks.mem = memoryPerCpu * static_cast<std::size_t>(cpus);
        tasks.memory = leftForStreams(tasks.mem) >> 20 << 20;
        budget = tasks.memory;
    } else {
        // The memory each task's plan takes with the default of a task that may have all it wants, and what --mem
        // gives that much to the streams; every task asks for the same.
        const MemoryLimits unbounded;
        std::size_t most = 0;
        for (long group = 0; group < groups; ++group) {
            most = std::max(most,
                            bestPlan(sums,
                                     orders,
                                     cpus,
                                     defaultMemoryBudget(cpus, unbounded),
                                     static_cast<int>(group),
                                     static_cast<int>(groups),
                                     costs)
                                .peakBytes);
        }
        // Rounded up as Slurm's --mem takes it, to whole MiB, or whole GiB from 10 GiB on.
        const std::size_t mebibytes = (memoryToAskFor(most) + (std::size_t{1} << 20) - 1) >> 20;
        tasks.mem = mebibytes >= 10240 ? (mebibytes + 1023) / 1024 << 30 : mebibytes << 20;
        MemoryLimits task;
        task.controlGroup = tasks.mem;
        budget = defaultMemoryBudget(cpus, task);
    }
    for (const OrderProgress& order : orders) {
        if (order.plan.method == CountMethod::recurrence) {
            tasks.recurrenceThreads =
                std::max(tasks.recurrenceThreads, recurrenceThreadsAPrime(order.plan.order, cpus, budget));
        }
    }
    // What each task then plans, in just that memory.
    for (long group = 0; group < groups; ++group) {
        const PlanTotals plan =
            bestPlan(sums, orders, cpus, budget, static_cast<int>(group), static_cast<int>(groups), costs);
        tasks.taskSeconds.push_back(plan.seconds);
        tasks.cpuSeconds += plan.cpuSeconds;
        tasks.batches = std::max(tasks.batches, plan.batches);
    }
    return tasks;
}

}  // namespace magic_series
