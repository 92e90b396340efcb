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
#include "exact/running/plan_costs.h"
#include "exact/running/table_sums.h"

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
                    pieces.push_back({{index}, methodGroup(order.plan, group), CountMethod::recurrence});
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
    return piece.method;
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
    if (piece.method == CountMethod::recurrence) {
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

double recurrenceOnTeam(double alone, int n, int threads, std::size_t memoryBytes)
{
    return recurrenceThreadsAPrime(n, threads, memoryBytes) > 1 ? alone * recurrenceSharingLoss : alone;
}

double streamOnThreads(double alone, int largest, long blocks, int threads)
{
    const int stages = std::clamp(threads, 1, mostStreamThreads(largest));
    if (stages == 1) {
        return alone;
    }
    // Each stage's share, and the pipeline filling at the start: the last stage begins stages - 1 blocks late.
    const double blockSeconds = alone / static_cast<double>(blocks);
    return alone / stages * stageLoss(largest, stages) + blockSeconds * (stages - 1) / stages;
}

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
    return streamOnThreads(
        streamSeconds(costs, orders), orders.back(), streamBlocks(orders.back(), costs.dimension), threads);
}

namespace {

// The plan with request.streamThreads (above 0) threads a stream: the teams take the pieces in turn, each the next
// one as soon as it is free.
RunPlan planWith(const PlanRequest& request, StreamCosts& costs)
{
    const auto& [orders, threads, memoryBytes, share, shares, streamThreads] = request;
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
        const bool recurrence = piece.method == CountMethod::recurrence;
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
PlanTotals bestPlan(TableSums& sums, const PlanRequest& request, StreamCosts& costs)
{
    PlanRequest each = request;
    each.streamThreads = 0;
    if (!sums.usable) {
        return summaryOf(request.orders, planRun(each, costs));
    }
    PlanTotals best;
    for (const int k : streamThreadsToTry(std::min(sums.mostUseful, request.threads))) {
        each.streamThreads = k;
        const PlanTotals candidate = summarize(sums, each, costs);
        if (k == 1 || candidate.seconds < best.seconds * 0.99) {
            best = candidate;
        }
    }
    return best;
}

}  // namespace

RunPlan planRun(const PlanRequest& request, StreamCosts& costs)
{
    if (request.streamThreads > 0) {
        return planWith(request, costs);
    }
    // The threads a stream chosen by the plans' sums where the table allows, and only that plan made in full.
    TableSums sums = tableSums(request.orders, costs);
    PlanRequest each = request;
    if (sums.usable) {
        each.streamThreads = bestPlan(sums, request, costs).streamThreads;
        return planWith(each, costs);
    }
    RunPlan best;
    for (const int k : streamThreadsToTry(std::min(sums.mostUseful, request.threads))) {
        each.streamThreads = k;
        RunPlan candidate = planWith(each, costs);
        if (k == 1 || candidate.seconds < best.seconds * 0.99) {
            best = std::move(candidate);
        }
    }
    return best;
}

PlanTotals planTotals(const PlanRequest& request, StreamCosts& costs)
{
    TableSums sums = tableSums(request.orders, costs);
    if (request.streamThreads == 0) {
        return bestPlan(sums, request, costs);
    }
    return sums.usable ? summarize(sums, request, costs) : summaryOf(request.orders, planWith(request, costs));
}

// The most streams of one group of primes, each a batch of orders.
long mostBatches(const RunPlan& plan)
{
    std::map<long, long> batches;
    long most = 0;
    for (const StreamPiece& piece : plan.pieces) {
        if (piece.method == CountMethod::stream) {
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
                                     {.orders = orders,
                                      .threads = cpus,
                                      .memoryBytes = defaultMemoryBudget(cpus, unbounded),
                                      .share = static_cast<int>(group),
                                      .shares = static_cast<int>(groups)},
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
        const PlanTotals plan = bestPlan(sums,
                                         {.orders = orders,
                                          .threads = cpus,
                                          .memoryBytes = budget,
                                          .share = static_cast<int>(group),
                                          .shares = static_cast<int>(groups)},
                                         costs);
        tasks.taskSeconds.push_back(plan.seconds);
        tasks.cpuSeconds += plan.cpuSeconds;
        tasks.batches = std::max(tasks.batches, plan.batches);
    }
    return tasks;
}

}  // namespace magic_series
