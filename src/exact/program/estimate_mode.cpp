// --estimate: what counting the orders asked for would take, worked out from this processor's rates, timed on a few
// blocks of a stream, and from the plan the count itself would follow. Nothing is counted.
//
// The summary comes first, then a line for each order. Under --part a line says whether it is about the share or the
// whole work.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/durations.h"
#include "common/hypercube.h"
#include "common/messages.h"
#include "common/whole_lines.h"
#include "exact/program/modes.h"
#include "exact/program/output.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/residue_stream.h"
#include "exact/residue/stream_cost.h"
#include "exact/residue/stream_timing.h"
#include "exact/residue/worker_thread.h"
#include "exact/running/machine_limits.h"
#include "exact/running/method_choice.h"
#include "exact/running/run_plan.h"

namespace magic_series {

namespace {

// About this long timing the stream, in CPU time, on every thread at once.
constexpr double measuringSeconds = 1.5;

// Work that this machine does in less is not worth a cluster: the estimate says so instead of advising one.
constexpr double smallWork = 300;

// What the nodes of many HPC centres give a CPU (256 GiB for 64 cores).
constexpr std::size_t nodeMemoryPerCpu = std::size_t{4} << 30;

struct Measurement {
    int largestOrder;
    StreamRates rates;
    double cpuShare = 1;
    bool measured = false;
    WorkerThread thread;
};

void* measureEntry(void* argument)
{
    auto* const measurement = static_cast<Measurement*>(argument);
    measurement->measured =
        measureStreamRates(measurement->largestOrder, measuringSeconds, measurement->rates, measurement->cpuShare);
    return nullptr;
}

// The rates of `threads` threads timing a stream of `largestOrder` side by side, as a run's workers share the
// caches and the memory, averaged; as many threads as the memory budget holds streams. `cpuShare` gets the part of
// the time the threads had a CPU. False when not even one stream's memory can be had.
bool measureRates(int largestOrder, int threads, std::size_t memoryBytes, StreamRates& rates, double& cpuShare)
{
    const std::size_t streamBytes = streamBufferBytes(largestOrder, squareDimension, 1);
    const auto side = static_cast<std::size_t>(std::clamp<std::size_t>(
        memoryBytes / std::max<std::size_t>(streamBytes, 1), 1, static_cast<std::size_t>(threads)));
    std::vector<Measurement> measurements(side, Measurement{largestOrder, {}, 1, false, {}});
    std::size_t started = 0;
    for (; started + 1 < side; ++started) {
        if (!startWorkerThread(measurements[started].thread, measureEntry, &measurements[started])) {
            break;
        }
    }
    measureEntry(&measurements[started]);
    for (std::size_t t = 0; t < started; ++t) {
        joinWorkerThread(measurements[t].thread);
    }
    int measured = 0;
    cpuShare = 0;
    for (const Measurement& measurement : measurements) {
        if (!measurement.measured) {
            continue;
        }
        cpuShare += measurement.cpuShare;
        if (measured++ == 0) {
            rates = measurement.rates;
            continue;
        }
        for (std::size_t k = 0; k < rates.passStep.size(); ++k) {
            rates.passStep[k] += measurement.rates.passStep[k];
        }
        rates.product += measurement.rates.product;
        rates.binomialStep += measurement.rates.binomialStep;
        rates.positionStep += measurement.rates.positionStep;
    }
    const double count = std::max(measured, 1);
    for (double& step : rates.passStep) {
        step /= count;
    }
    rates.product /= count;
    rates.binomialStep /= count;
    rates.positionStep /= count;
    cpuShare = measured > 0 ? cpuShare / count : 1;
    return measured > 0;
}

// The rates measured for the largest order, carried over to streams of smaller ones as the typical rates change
// from one to the other.
RatesFor ratesFrom(const StreamRates& measured, int measuredOrder)
{
    return [measured, measuredOrder](int largestOrder) {
        const StreamRates typicalThere = typicalRates(largestOrder);
        const StreamRates typicalMeasured = typicalRates(measuredOrder);
        const double scale = typicalThere.passStep.front() / typicalMeasured.passStep.front();
        StreamRates rates = measured;
        for (std::size_t k = 0; k < rates.passes.size(); ++k) {
            rates.passes[k] = static_cast<int>(std::lround(static_cast<double>(rates.passes[k]) *
                                                           std::max(largestOrder, 1) / std::max(measuredOrder, 1)));
            rates.passStep[k] *= scale;
        }
        return rates;
    };
}

std::string seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// "512M", "3G": a size as --mem and --memory take it, rounded up.
std::string sizeText(std::size_t bytes)
{
    const std::size_t mebibytes = (bytes + (std::size_t{1} << 20) - 1) >> 20;
    return mebibytes >= 10240 ? std::to_string((mebibytes + 1023) / 1024) + "G" : std::to_string(mebibytes) + "M";
}

// The wall-clock time of a plan on `cpus` CPUs, which may be fewer than its threads: they then take turns.
double secondsOnCpus(const PlanTotals& plan, int cpus)
{
    return std::max(plan.seconds, plan.threadSeconds / std::max(cpus, 1));
}

// The tasks taken in turn on a cluster of `clusterCpus`: how long until the last ends.
double clusterSeconds(const TaskAdvice& tasks, int clusterCpus)
{
    std::vector<double> slotsFree(static_cast<std::size_t>(std::max(1, clusterCpus / tasks.cpusPerTask)), 0.0);
    double seconds = 0;
    for (const double taskSeconds : tasks.taskSeconds) {
        const auto earliest = std::min_element(slotsFree.begin(), slotsFree.end());
        *earliest += taskSeconds;
        seconds = std::max(seconds, *earliest);
    }
    return seconds;
}

struct Advising {
    const std::vector<OrderProgress>* orders = nullptr;
    long groups = 0;
    int cpus = 1;
    StreamCosts costs{};  // a copy of its own: what it remembers is worked out on its thread
    std::size_t memoryPerCpu = 0;
    TaskAdvice advice{};
    WorkerThread thread{};
};

void* adviseEntry(void* argument)
{
    auto* const advising = static_cast<Advising*>(argument);
    advising->advice =
        adviseTasks(*advising->orders, advising->groups, advising->cpus, advising->costs, advising->memoryPerCpu);
    return nullptr;
}

// The tasks of each of `sizes` not yet in `plans`, each size on a thread of its own: a table of thousands of orders
// weighs some twenty sizes, each in thousands of plans.
void adviseSizes(std::map<int, TaskAdvice>& plans,
                 const std::vector<int>& sizes,
                 const std::vector<OrderProgress>& orders,
                 long groups,
                 const StreamCosts& costs,
                 std::size_t memoryPerCpu)
{
    std::vector<Advising> work;
    work.reserve(sizes.size());  // the threads hold their places
    for (const int cpus : sizes) {
        if (plans.count(cpus) == 0) {
            work.push_back(
                {.orders = &orders, .groups = groups, .cpus = cpus, .costs = costs, .memoryPerCpu = memoryPerCpu});
        }
    }
    std::vector<bool> started(work.size(), false);
    for (std::size_t k = 0; k + 1 < work.size(); ++k) {
        started[k] = startWorkerThread(work[k].thread, adviseEntry, &work[k]);
    }
    for (std::size_t k = 0; k < work.size(); ++k) {
        if (!started[k]) {
            adviseEntry(&work[k]);  // the last, and any whose thread could not be had, here
        }
    }
    for (std::size_t k = 0; k < work.size(); ++k) {
        if (started[k]) {
            joinWorkerThread(work[k].thread);
        }
        plans.emplace(work[k].cpus, std::move(work[k].advice));
    }
}

// The CPUs a task should ask for on a cluster of `clusterCpus` (1, 2, 3, 4, 6, 8, 12, 16, ...): the fewest that end
// the run within 5 % of the soonest. Each size's task plans are worked out once, for every cluster; with
// `memoryPerCpu`, tasks that take all the memory of their CPUs (adviseTasks).
const TaskAdvice& bestTasks(std::map<int, TaskAdvice>& plans,
                            const std::vector<OrderProgress>& orders,
                            long groups,
                            int clusterCpus,
                            StreamCosts& costs,
                            std::size_t memoryPerCpu = 0)
{
    int mostUseful = 1;
    for (const OrderProgress& order : orders) {
        mostUseful = std::max(mostUseful, mostStreamThreads(order.plan.order));
    }
    std::vector<int> sizes;
    for (int power = 1; power <= std::min(mostUseful, clusterCpus); power *= 2) {
        sizes.push_back(power);
        if (power >= 2 && power * 3 / 2 <= std::min(mostUseful, clusterCpus)) {
            sizes.push_back(power * 3 / 2);
        }
    }
    adviseSizes(plans, sizes, orders, groups, costs, memoryPerCpu);
    double soonest = 0;
    for (const int cpus : sizes) {
        const double seconds = clusterSeconds(plans.at(cpus), clusterCpus);
        soonest = soonest == 0 ? seconds : std::min(soonest, seconds);
    }
    for (const int cpus : sizes) {
        if (clusterSeconds(plans.at(cpus), clusterCpus) <= soonest * 1.05) {
            return plans.at(cpus);
        }
    }
    return plans.at(1);
}

// "sbatch --array=1-159 --cpus-per-task=32 --mem=28G shares.sh (875M a CPU); 2 tasks at a time, each at most 14 min
// in 2 batches, all in about 17 h 15 min (805 CPU-hours)": `shares` tasks on a cluster of `clusterCpus`.
std::string clusterLine(const TaskAdvice& tasks, long shares, int clusterCpus)
{
    const long atOnce = std::min<long>(std::max(1, clusterCpus / tasks.cpusPerTask), shares);
    const std::size_t perCpu = tasks.mem / static_cast<std::size_t>(tasks.cpusPerTask);
    return "sbatch --array=1-" + std::to_string(shares) + " --cpus-per-task=" + std::to_string(tasks.cpusPerTask) +
           " --mem=" + sizeText(tasks.mem) + " shares.sh (" + sizeText(perCpu) + " a CPU" +
           (tasks.memory > 0 ? ", the program's line with --memory " + sizeText(tasks.memory) : "") +
           (tasks.recurrenceThreads > 1
                ? ", each prime of the recurrence on " + std::to_string(tasks.recurrenceThreads) + " threads"
                : "") +
           "); " + counted(atOnce, "task", "tasks") + " at a time, each at most " +
           measuredDurationText(*std::max_element(tasks.taskSeconds.begin(), tasks.taskSeconds.end())) +
           (tasks.batches > 1 ? " in " + counted(tasks.batches, "batch", "batches") : "") + ", all in about " +
           measuredDurationText(clusterSeconds(tasks, clusterCpus)) + " (" + cpuTimeText(tasks.cpuSeconds) + ")";
}

// The CPU time of the whole work on one thread with every order counted by `method`: `orders` themselves where
// they all are, else each planned anew by it.
double aloneCpuSeconds(const OrderRequest& request,
                       const std::vector<OrderProgress>& orders,
                       CountMethod method,
                       std::size_t memoryBytes,
                       StreamCosts& costs)
{
    if (std::all_of(
            orders.begin(), orders.end(), [&](const OrderProgress& order) { return order.plan.method == method; })) {
        return planTotals({.orders = orders, .memoryBytes = memoryBytes, .streamThreads = 1}, costs).cpuSeconds;
    }
    std::vector<OrderProgress> byMethod;
    for (const int n : request.orders) {
        byMethod.push_back(startOrder(n, request.dimension, method));
    }
    return planTotals({.orders = byMethod, .memoryBytes = memoryBytes, .streamThreads = 1}, costs).cpuSeconds;
}

// "orders 900 to 1000", "order 1000", "orders 5, 9 and 12": the orders that `method` counts.
std::string ordersCountedBy(const std::vector<OrderProgress>& orders, CountMethod method)
{
    std::vector<int> ns;
    for (const OrderProgress& order : orders) {
        if (order.plan.method == method) {
            ns.push_back(order.plan.order);
        }
    }
    if (ns.size() == 1) {
        return "order " + std::to_string(ns.front());
    }
    const bool run = ns.back() - ns.front() + 1 == static_cast<int>(ns.size());
    return "orders " + std::to_string(ns.front()) + (run ? " to " : " ... ") + std::to_string(ns.back());
}

}  // namespace

namespace {

// What the estimate goes by: this machine's rates, the orders' plans and the run's, and its time here.
struct Estimate {
    int threads = 1;
    int cpus = 1;
    std::size_t memoryBytes = 0;
    double cpuShare = 1;         // of each CPU the run would have, others being busy
    bool byThisMachine = false;  // the methods chosen at this machine's rates
    StreamCosts costs{};
    std::vector<OrderProgress> orders{};
    int share = 0;
    int shares = 1;
    RunPlan plan{};
    double hereSeconds = 0;
    double hereScale = 1;
    std::string ofShare{};  // "this share (--part K/N)" under --part, else ""
};

// Times this machine, plans the orders as a count here would, and works out the run's time here. False, said, when
// there is not the memory to time a stream.
bool planEstimate(const OrderRequest& request, int threads, Estimate& e)
{
    const int largest = request.orders.back();
    e.threads = threads;
    e.memoryBytes = memoryBudget(request.memory.value_or(0), threads);
    // Timed on as many threads at once as there are CPUs for them: more would only take turns.
    e.cpus = availableCpus();
    StreamRates measured;
    const int timed = std::min(largest, mostTimedStreamOrder);
    if (!measureRates(timed, std::min(threads, e.cpus), e.memoryBytes, measured, e.cpuShare)) {
        complain("not enough memory to time a stream of order " + std::to_string(timed));
        return false;
    }
    e.costs = StreamCosts{.rates = ratesFrom(measured, timed),
                          .dimension = request.dimension,
                          .recurrenceScale = measureRecurrenceScale(largest, 0.6),
                          .recurrenceTimedOrder = std::min(largest, mostTimedRecurrenceOrder)};
    // The methods as a count here would choose them.
    e.byThisMachine = choiceWorthTiming(request.orders, request.dimension, request.method);
    const MethodRates chooseBy =
        e.byThisMachine ? methodRatesFrom(measured, timed, request.dimension, e.costs.recurrenceScale) : MethodRates{};
    e.orders = startOrders(request, nullptr, chooseBy);
    e.share = request.share ? request.share->part - 1 : 0;
    e.shares = request.share ? request.share->parts : 1;
    e.plan = planRun(
        {.orders = e.orders, .threads = threads, .memoryBytes = e.memoryBytes, .share = e.share, .shares = e.shares},
        e.costs);
    // Here: its threads on the CPUs there are, each CPU only part of the time the run's own where others are busy.
    double threadSeconds = 0;
    for (const double pieceSeconds : e.plan.pieceSeconds) {
        threadSeconds += pieceSeconds * e.plan.streamThreads;
    }
    e.hereSeconds =
        secondsOnCpus({e.plan.streamThreads, e.plan.seconds, e.plan.cpuSeconds, threadSeconds}, e.cpus) / e.cpuShare;
    e.hereScale = e.plan.seconds > 0 ? e.hereSeconds / e.plan.seconds : 1;
    // Under --part, what is about the share says so, and what is about the whole work says so.
    if (request.share) {
        e.ofShare = "this share (--part " + std::to_string(request.share->part) + "/" +
                    std::to_string(request.share->parts) + ")";
    }
    return true;
}

// The run here: the table's line, this machine's, the primes threads share, and what one batch would take.
std::string machineLines(const OrderRequest& request, const Estimate& e)
{
    const RunPlan& plan = e.plan;
    const std::string of = e.ofShare.empty() ? "" : ", " + e.ofShare;
    std::string text;
    if (e.orders.size() > 1) {
        text += "# table" + of + ": " + counted(mostBatches(plan), "batch", "batches") + ", " +
                seconds(plan.cpuSeconds) + " cpu-seconds, " + seconds(e.hereSeconds) + " wall-seconds, " +
                std::to_string(peakBytes(e.orders, plan)) + " bytes\n";
    }
    text += "# on this machine" + of + ": " + counted(e.threads, "thread", "threads") +
            (e.threads > e.cpus ? " taking turns on " + counted(e.cpus, "CPU", "CPUs") : "") + ", " +
            counted(plan.streamThreads, "thread", "threads") + " a stream; about " +
            measuredDurationText(e.hereSeconds) + "\n";
    // The largest order whose primes of the recurrence threads share here.
    for (auto order = e.orders.rbegin(); order != e.orders.rend(); ++order) {
        const int n = order->plan.order;
        const int sharing =
            order->plan.method == CountMethod::recurrence ? recurrenceThreadsAPrime(n, e.threads, e.memoryBytes) : 1;
        if (sharing > 1) {
            text += "# order " + std::to_string(n) + ": each prime of the recurrence (" + sizeText(recurrenceBytes(n)) +
                    ") on " + std::to_string(sharing) + " threads, " + sizeText(recurrenceBytes(n) / sharing) +
                    " a thread within " + sizeText(e.memoryBytes) +
                    (request.memory.has_value() ? " (--memory)" : " (this machine's)") + ", for some " +
                    std::to_string(static_cast<int>(std::lround((recurrenceSharingLoss - 1) * 100))) +
                    " % more CPU time\n";
            break;
        }
    }
    if (mostBatches(plan) > 1) {
        // Batches repeat the passes of their largest orders: what the memory for a stream of every order saves.
        std::size_t wholeBytes = streamBufferBytes(request.orders.back(), request.dimension, e.threads);
        for (const int n : request.orders) {
            wholeBytes += streamOrderBytes(n, request.dimension);
        }
        StreamCosts costs = e.costs;
        const PlanTotals whole = planTotals({.orders = e.orders,
                                             .threads = e.threads,
                                             .memoryBytes = wholeBytes * static_cast<std::size_t>(e.threads),
                                             .share = e.share,
                                             .shares = e.shares},
                                            costs);
        text += "# in one batch, with --memory " + sizeText(whole.peakBytes) + ": about " +
                measuredDurationText(secondsOnCpus(whole, e.cpus) / e.cpuShare) + " (" + cpuTimeText(whole.cpuSeconds) +
                ")\n";
    }
    return text;
}

// Both methods over every order, on one core, and which counts which.
std::string methodsLine(const OrderRequest& request, const Estimate& e)
{
    const int largest = request.orders.back();
    StreamCosts costs = e.costs;
    const double recurrenceAlone = aloneCpuSeconds(request, e.orders, CountMethod::recurrence, e.memoryBytes, costs);
    const std::string streamAlone =
        withinStream(largest, request.dimension)
            ? cpuTimeText(aloneCpuSeconds(request, e.orders, CountMethod::stream, e.memoryBytes, costs))
            : "beyond its largest order, " +
                  std::to_string(request.dimension <= largestDimension() ? largestOrder(request.dimension) : 0);
    const auto countsAny = [&](CountMethod method) {
        return std::any_of(
            e.orders.begin(), e.orders.end(), [&](const OrderProgress& order) { return order.plan.method == method; });
    };
    const bool anyStream = countsAny(CountMethod::stream);
    const bool anyRecurrence = countsAny(CountMethod::recurrence);
    return "# methods, the whole work on one CPU: the stream " + streamAlone + ", the recurrence " +
           cpuTimeText(recurrenceAlone) + "; " +
           (anyStream && anyRecurrence
                ? "the stream counts " + ordersCountedBy(e.orders, CountMethod::stream) + ", the recurrence " +
                      ordersCountedBy(e.orders, CountMethod::recurrence)
                : std::string("the ") + (anyStream ? "stream" : "recurrence") + " counts every order") +
           (request.method != MethodChoice::automatic ? " (--method)"
            : e.byThisMachine                         ? " (auto: the cheaper at this machine's rates)"
                                                      : " (auto: the cheaper at the typical rates)") +
           "\n";
}

// The shares of the whole work and the clusters' lines, or that none is needed; under --part, the campaign asked for.
std::string clusterLines(const OrderRequest& request, const Estimate& e)
{
    long groups = 0;
    for (const OrderProgress& order : e.orders) {
        groups = std::max(groups, groupCount(order.plan));
    }
    StreamCosts costs = e.costs;
    const std::string whole = e.ofShare.empty() ? "" : ", the whole work";
    std::string text;
    if (e.hereSeconds < smallWork && !request.share) {
        text += "# on a cluster: none needed; this machine does it all in about " +
                measuredDurationText(e.hereSeconds) + "\n";
    } else {
        text += "# shares" + std::string(e.ofShare.empty() ? "" : " of the whole work") + ": " +
                std::to_string(groups) + ", one group of primes each: --part K/" + std::to_string(groups) +
                " for K from 1 to " + std::to_string(groups) + "\n";
        std::map<int, TaskAdvice> taskSizes;
        for (const int clusterCpus : {64, 256, 1024}) {
            text += "# on " + std::to_string(clusterCpus) + " CPUs" + whole + ": " +
                    clusterLine(bestTasks(taskSizes, e.orders, groups, clusterCpus, costs), groups, clusterCpus) + "\n";
        }
        // Nodes as HPC centres commonly have them, whose tasks may take 4 GiB a CPU: fewer batches, if any.
        constexpr int nodesCpus = 1024;
        std::map<int, TaskAdvice> nodeSizes;
        text +=
            "# on " + std::to_string(nodesCpus) + " CPUs of 4G each" + whole + ": " +
            clusterLine(bestTasks(nodeSizes, e.orders, groups, nodesCpus, costs, nodeMemoryPerCpu), groups, nodesCpus) +
            "\n";
    }
    if (request.share) {
        // The campaign of --part K/N as asked for: N tasks, on a cluster of middle size.
        constexpr int clusterCpus = 256;
        const int parts = request.share->parts;
        std::map<int, TaskAdvice> campaignSizes;
        text += "# the whole work in " + std::to_string(parts) + " shares (--part K/" + std::to_string(parts) +
                "), on " + std::to_string(clusterCpus) + " CPUs: " +
                clusterLine(bestTasks(campaignSizes, e.orders, parts, clusterCpus, costs), parts, clusterCpus) + "\n";
    }
    return text;
}

// A line for each order: its groups in this run, their CPU time, when its count is printed, a worker's bytes.
std::string orderLines(const OrderRequest& request, const Estimate& e)
{
    std::vector<long> groupsInRun(e.orders.size(), 0);
    for (const StreamPiece& piece : e.plan.pieces) {
        for (const std::size_t index : piece.orderIndices) {
            ++groupsInRun[index];
        }
    }
    std::string text;
    if (!e.ofShare.empty()) {
        text += "# the lines below are of " + e.ofShare + ": the groups of each order in it\n";
    }
    text += "# order groups cpu-seconds wall-seconds bytes-per-worker method\n";
    StreamCosts costs = e.costs;
    double printedBy = 0;
    for (std::size_t index = 0; index < e.orders.size(); ++index) {
        const OrderPlan& order = e.orders[index].plan;
        const int n = order.order;
        const int stages = std::clamp(e.plan.streamThreads, 1, mostStreamThreads(n));
        const bool recurrence = order.method == CountMethod::recurrence;
        const double alone = static_cast<double>(groupsInRun[index]) *
                             (recurrence ? recurrenceGroupSeconds(costs, order) : streamSeconds(costs, {n}));
        // Counts are printed in ascending order.
        printedBy = std::max(printedBy, e.plan.orderSeconds[index] * e.hereScale);
        const std::size_t perWorker =
            recurrence
                ? recurrenceBytes(n) / static_cast<std::size_t>(recurrenceThreadsAPrime(n, e.threads, e.memoryBytes))
                : (streamBufferBytes(n, request.dimension, stages) + streamOrderBytes(n, request.dimension)) /
                      static_cast<std::size_t>(stages);
        text += std::to_string(n) + " " + std::to_string(groupsInRun[index]) + " " + seconds(alone) + " " +
                seconds(printedBy) + " " + std::to_string(perWorker) + " " + methodName(order.method) + "\n";
    }
    return text;
}

}  // namespace

int estimateMode(const OrderRequest& request, int threads)
{
    Estimate estimate;
    if (!planEstimate(request, threads, estimate)) {
        return 1;
    }
    const std::string text = machineLines(request, estimate) + methodsLine(request, estimate) +
                             clusterLines(request, estimate) + orderLines(request, estimate);
    if (!writeWholeLines(text)) {
        complain(std::string("cannot write the estimate: ") + std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace magic_series
