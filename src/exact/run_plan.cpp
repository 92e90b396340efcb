#include "exact/run_plan.h"

#include <algorithm>
#include <functional>
#include <queue>

#include "exact/residue_stream.h"

namespace magic_series {

namespace {

// What a stream loses on several threads against its work shared out exactly: stages that are not quite equal, and
// blocks handed on.
constexpr double stageLoss = 1.05;

// The streams of the share, lowest orders first: for each of its groups, the orders that need it and lack it, cut
// into batches from the largest order down, each batch as large as `streamBytes` allows (one order at least).
std::vector<StreamPiece>
cutPieces(const std::vector<OrderProgress>& orders, int share, int shares, std::size_t streamBytes, int streamThreads)
{
    std::vector<StreamPiece> pieces;
    long groups = 0;
    for (const OrderProgress& order : orders) {
        groups = std::max(groups, groupCount(order.plan));
    }
    for (long group = share; group < groups; group += shares) {
        std::vector<std::size_t> needing;
        for (std::size_t index = 0; index < orders.size(); ++index) {
            const OrderProgress& order = orders[index];
            if (group < groupCount(order.plan) && !order.known[static_cast<std::size_t>(group)]) {
                needing.push_back(index);
            }
        }
        std::size_t end = needing.size();
        while (end > 0) {
            std::size_t bytes = streamBufferBytes(orders[needing[end - 1]].plan.order, streamThreads);
            std::size_t begin = end;
            while (begin > 0 &&
                   (begin == end || bytes + streamOrderBytes(orders[needing[begin - 1]].plan.order) <= streamBytes)) {
                bytes += streamOrderBytes(orders[needing[--begin]].plan.order);
            }
            pieces.push_back({std::vector<std::size_t>(needing.begin() + static_cast<long>(begin),
                                                       needing.begin() + static_cast<long>(end)),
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

std::vector<int> pieceOrders(const std::vector<OrderProgress>& orders, const StreamPiece& piece)
{
    std::vector<int> ns;
    for (const std::size_t index : piece.orderIndices) {
        ns.push_back(orders[index].plan.order);
    }
    return ns;
}

// The plan with `streamThreads` threads a stream: the teams take the pieces in turn, each the next one as soon as
// it is free.
RunPlan planWith(const std::vector<OrderProgress>& orders,
                 int threads,
                 std::size_t memoryBytes,
                 int share,
                 int shares,
                 int streamThreads,
                 const RatesFor& rates)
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
        const StreamRates pieceRates = rates(ns.back());
        const double seconds = streamSecondsOnThreads(ns, streamThreads, pieceRates);
        const double start = teamsFree.top();
        teamsFree.pop();
        teamsFree.push(start + seconds);
        plan.pieceSeconds.push_back(seconds);
        plan.cpuSeconds += streamSeconds(ns, pieceRates);
        plan.seconds = std::max(plan.seconds, start + seconds);
        // A stream's blocks take about the same time each, and order n is known once the stream has passed its
        // last window.
        const double blocks = static_cast<double>(streamBlocks(ns.back()));
        for (std::size_t k = 0; k < ns.size(); ++k) {
            double& known = plan.orderSeconds[piece.orderIndices[k]];
            known = std::max(known, start + seconds * static_cast<double>(streamBlocks(ns[k])) / blocks);
        }
    }
    return plan;
}

}  // namespace

double streamSecondsOnThreads(const std::vector<int>& orders, int threads, const StreamRates& rates)
{
    const int stages = std::clamp(threads, 1, mostStreamThreads(orders.back()));
    const double alone = streamSeconds(orders, rates);
    if (stages == 1) {
        return alone;
    }
    // Each stage's share, and the pipeline filling at the start: the last stage begins stages - 1 blocks late.
    const double blockSeconds = alone / static_cast<double>(streamBlocks(orders.back()));
    return alone / stages * stageLoss + blockSeconds * (stages - 1) / stages;
}

RunPlan planRun(const std::vector<OrderProgress>& orders,
                int threads,
                std::size_t memoryBytes,
                int share,
                int shares,
                int streamThreads,
                const RatesFor& rates)
{
    if (streamThreads > 0) {
        return planWith(orders, threads, memoryBytes, share, shares, streamThreads, rates);
    }
    int mostUseful = 1;
    for (const OrderProgress& order : orders) {
        mostUseful = std::max(mostUseful, mostStreamThreads(order.plan.order));
    }
    mostUseful = std::min(mostUseful, threads);
    // Every number of threads up to 16, then a quarter more each time, and the most.
    RunPlan best = planWith(orders, threads, memoryBytes, share, shares, 1, rates);
    for (int k = 2; k <= mostUseful; k = k == mostUseful ? k + 1 : std::min(mostUseful, std::max(k + 1, k * 5 / 4))) {
        RunPlan candidate = planWith(orders, threads, memoryBytes, share, shares, k, rates);
        if (candidate.seconds < best.seconds * 0.99) {
            best = std::move(candidate);
        }
    }
    return best;
}

}  // namespace magic_series
