// --estimate: what counting the orders asked for would take, worked out from this processor's rates, timed on a few
// blocks of a stream, and from the plan the count itself would follow. Nothing is counted.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exact/machine_limits.h"
#include "exact/modes.h"
#include "exact/output.h"
#include "exact/residue_stream.h"
#include "exact/run_plan.h"
#include "exact/stream_cost.h"
#include "exact/worker_thread.h"

namespace magic_series {

namespace {

// About this long timing the stream, on every thread at once.
constexpr double measuringSeconds = 1.5;

struct Measurement {
    int largestOrder;
    StreamRates rates;
    bool measured = false;
    WorkerThread thread;
};

void* measureEntry(void* argument)
{
    auto* const measurement = static_cast<Measurement*>(argument);
    measurement->measured = measureStreamRates(measurement->largestOrder, measuringSeconds, measurement->rates);
    return nullptr;
}

// The rates of `threads` threads timing a stream of `largestOrder` side by side, as a run's workers share the
// caches and the memory, averaged; as many threads as the memory budget holds streams. False when not even one
// stream's memory can be had.
bool measureRates(int largestOrder, int threads, std::size_t memoryBytes, StreamRates& rates)
{
    const std::size_t streamBytes = streamBufferBytes(largestOrder, 1);
    const auto side = static_cast<std::size_t>(std::clamp<std::size_t>(
        memoryBytes / std::max<std::size_t>(streamBytes, 1), 1, static_cast<std::size_t>(threads)));
    std::vector<Measurement> measurements(side, Measurement{largestOrder, {}, false, {}});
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
    for (const Measurement& measurement : measurements) {
        if (!measurement.measured) {
            continue;
        }
        if (measured++ == 0) {
            rates = measurement.rates;
            continue;
        }
        for (std::size_t k = 0; k < rates.passStep.size(); ++k) {
            rates.passStep[k] += measurement.rates.passStep[k];
        }
        rates.product += measurement.rates.product;
        rates.binomialStep += measurement.rates.binomialStep;
    }
    for (double& step : rates.passStep) {
        step /= std::max(measured, 1);
    }
    rates.product /= std::max(measured, 1);
    rates.binomialStep /= std::max(measured, 1);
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

// "3 h 12 min", "12 min", "40 s", "5.2 days".
std::string duration(double value)
{
    char text[48];
    if (value >= 4 * 86400.0) {
        std::snprintf(text, sizeof text, "%.1f days", value / 86400.0);
    } else if (value >= 3600.0) {
        std::snprintf(
            text, sizeof text, "%ld h %ld min", static_cast<long>(value) / 3600, static_cast<long>(value) % 3600 / 60);
    } else if (value >= 60.0) {
        std::snprintf(text, sizeof text, "%ld min", std::lround(value / 60.0));
    } else {
        std::snprintf(text, sizeof text, "%.1f s", value);
    }
    return text;
}

std::string hours(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, seconds >= 36000 ? "%.0f" : "%.1f", seconds / 3600);
    return text;
}

// "512M", "3G": a size as --mem takes it, rounded up.
std::string slurmSize(std::size_t bytes)
{
    const std::size_t mebibytes = (bytes + (std::size_t{1} << 20) - 1) >> 20;
    return mebibytes >= 10240 ? std::to_string((mebibytes + 1023) / 1024) + "G" : std::to_string(mebibytes) + "M";
}

// The most streams of one group of primes, each a batch of orders.
long mostBatches(const RunPlan& plan)
{
    std::vector<long> batches;
    for (const StreamPiece& piece : plan.pieces) {
        const auto group = static_cast<std::size_t>(piece.group);
        batches.resize(std::max(batches.size(), group + 1), 0);
        ++batches[group];
    }
    return batches.empty() ? 0 : *std::max_element(batches.begin(), batches.end());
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

// Each share of the whole work one group of primes (--part K/G), as array tasks of `cpus` CPUs each on a cluster
// of `clusterCpus`, each task's streams one after the other on all its CPUs, in 768 MiB a CPU: how long until the
// last task ends, the tasks taken in turn, and what one task takes.
struct ClusterRun {
    int cpusPerTask = 1;
    int tasksAtOnce = 1;
    double seconds = 0;
    double cpuSeconds = 0;
    double longestTask = 0;
    std::size_t taskBytes = 0;
};

ClusterRun
clusterRun(const std::vector<OrderProgress>& orders, long groups, int cpus, int clusterCpus, StreamCosts& costs)
{
    ClusterRun run;
    run.cpusPerTask = cpus;
    run.tasksAtOnce = std::max(1, clusterCpus / cpus);
    const std::size_t taskMemory = (std::size_t{768} << 20) * static_cast<std::size_t>(cpus);
    std::vector<double> slotsFree(static_cast<std::size_t>(run.tasksAtOnce), 0.0);
    for (long group = 0; group < groups; ++group) {
        double taskSeconds = 0;
        for (const StreamPiece& piece :
             cutPieces(orders, static_cast<int>(group), static_cast<int>(groups), taskMemory, cpus)) {
            const std::vector<int> ns = pieceOrders(orders, piece);
            taskSeconds += streamSecondsOnThreads(costs, ns, cpus);
            run.cpuSeconds += streamSeconds(costs, ns);
            run.taskBytes = std::max(run.taskBytes, pieceBytes(orders, piece, cpus));
        }
        const auto earliest = std::min_element(slotsFree.begin(), slotsFree.end());
        *earliest += taskSeconds;
        run.seconds = std::max(run.seconds, *earliest);
        run.longestTask = std::max(run.longestTask, taskSeconds);
    }
    return run;
}

// The CPUs a task should ask for on a cluster of `clusterCpus` (1, 2, 3, 4, 6, 8, 12, 16, ...): the fewest that
// end the run within 5 % of the soonest.
ClusterRun bestClusterRun(const std::vector<OrderProgress>& orders, long groups, int clusterCpus, StreamCosts& costs)
{
    int mostUseful = 1;
    for (const OrderProgress& order : orders) {
        mostUseful = std::max(mostUseful, mostStreamThreads(order.plan.order));
    }
    std::vector<ClusterRun> runs;
    for (int power = 1; power <= std::min(mostUseful, clusterCpus); power *= 2) {
        runs.push_back(clusterRun(orders, groups, power, clusterCpus, costs));
        if (power >= 2 && power * 3 / 2 <= std::min(mostUseful, clusterCpus)) {
            runs.push_back(clusterRun(orders, groups, power * 3 / 2, clusterCpus, costs));
        }
    }
    double soonest = runs.front().seconds;
    for (const ClusterRun& run : runs) {
        soonest = std::min(soonest, run.seconds);
    }
    for (const ClusterRun& run : runs) {
        if (run.seconds <= soonest * 1.05) {
            return run;
        }
    }
    return runs.front();
}

}  // namespace

int estimateMode(const OrderRequest& request, int threads)
{
    std::vector<OrderProgress> orders;
    for (const int n : request.orders) {
        orders.push_back(startOrder(n));
    }
    const int largest = request.orders.back();
    const std::size_t memoryBytes = memoryBudget(request, threads);
    StreamRates measured;
    if (!measureRates(largest, threads, memoryBytes, measured)) {
        complain("not enough memory to time a stream of order " + std::to_string(largest));
        return 1;
    }
    StreamCosts costs{ratesFrom(measured, largest), {}, {}};
    const int share = request.parts > 0 ? request.part - 1 : 0;
    const int shares = request.parts > 0 ? request.parts : 1;
    const RunPlan plan = planRun(orders, threads, memoryBytes, share, shares, 0, costs);

    std::vector<long> groupsInRun(orders.size(), 0);
    for (const StreamPiece& piece : plan.pieces) {
        for (const std::size_t index : piece.orderIndices) {
            ++groupsInRun[index];
        }
    }

    std::string text = "# order groups cpu-seconds wall-seconds bytes-per-worker\n";
    double printedBy = 0;
    for (std::size_t index = 0; index < orders.size(); ++index) {
        const int n = orders[index].plan.order;
        const int stages = std::clamp(plan.streamThreads, 1, mostStreamThreads(n));
        const double alone = static_cast<double>(groupsInRun[index]) * streamSeconds(costs, {n});
        printedBy = std::max(printedBy, plan.orderSeconds[index]);  // counts are printed in ascending order
        const std::size_t perWorker =
            (streamBufferBytes(n, stages) + streamOrderBytes(n)) / static_cast<std::size_t>(stages);
        text += std::to_string(n) + " " + std::to_string(groupsInRun[index]) + " " + seconds(alone) + " " +
                seconds(printedBy) + " " + std::to_string(perWorker) + "\n";
    }
    if (orders.size() > 1) {
        text += "# table: " + counted(mostBatches(plan), "batch", "batches") + ", " + seconds(plan.cpuSeconds) +
                " cpu-seconds, " + seconds(plan.seconds) + " wall-seconds, " + std::to_string(peakBytes(orders, plan)) +
                " bytes\n";
    }
    text += "# on this machine: " + counted(threads, "thread", "threads") + ", " +
            counted(plan.streamThreads, "thread", "threads") + " a stream; about " + duration(plan.seconds) + "\n";
    if (mostBatches(plan) > 1) {
        // Batches repeat the passes of their largest orders: what the memory for a stream of every order saves.
        std::size_t wholeBytes = streamBufferBytes(largest, threads);
        for (const int n : request.orders) {
            wholeBytes += streamOrderBytes(n);
        }
        const RunPlan whole =
            planRun(orders, threads, wholeBytes * static_cast<std::size_t>(threads), share, shares, 0, costs);
        text += "# in one batch, with --memory " + slurmSize(peakBytes(orders, whole)) + ": about " +
                duration(whole.seconds) + " (" + hours(whole.cpuSeconds) + " CPU-hours)\n";
    }

    long groups = 0;
    for (const OrderProgress& order : orders) {
        groups = std::max(groups, groupCount(order.plan));
    }
    text += "# shares: " + std::to_string(groups) + ", one group of primes each: --part K/" + std::to_string(groups) +
            " for K from 1 to " + std::to_string(groups) + "\n";
    for (const int clusterCpus : {64, 256, 1024}) {
        const ClusterRun run = bestClusterRun(orders, groups, clusterCpus, costs);
        text += "# on " + std::to_string(clusterCpus) + " CPUs: sbatch --array=1-" + std::to_string(groups) +
                " --cpus-per-task=" + std::to_string(run.cpusPerTask) +
                " --mem=" + slurmSize(run.taskBytes + (std::size_t{64} << 20)) + " shares.sh; " +
                counted(std::min<long>(run.tasksAtOnce, groups), "task", "tasks") + " at a time, each at most " +
                duration(run.longestTask) + ", all in about " + duration(run.seconds) + " (" + hours(run.cpuSeconds) +
                " CPU-hours)\n";
    }
    if (!writeWhole(text)) {
        complain(std::string("cannot write the estimate: ") + std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace magic_series
