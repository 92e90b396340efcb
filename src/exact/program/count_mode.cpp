// Counting: the state folder read, the work shared among workers (and the processes of an MPI launch), each count
// printed as soon as it is proven.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "common/whole_lines.h"
#include "exact/approximate/approximate_count.h"
#include "exact/program/modes.h"
#include "exact/program/output.h"
#include "exact/program/progress_line.h"
#include "exact/running/count_orders.h"
#include "exact/running/machine_limits.h"
#include "exact/running/method_choice.h"
#include "exact/running/out_of_memory.h"
#include "exact/running/stop_signals.h"
#include "exact/storage/method_rates_file.h"
#include "exact/storage/state_folder.h"
#include "exact/storage/stream_save.h"

namespace magic_series {

namespace {

// Plans the orders, by the methods the folder holds where it holds any, takes what it holds, and makes it ready for
// what this run will write there (nothing, when every group of its share is known: then a folder it can only read
// will do).
void readStateFolder(std::vector<OrderProgress>& orders,
                     CountSettings& settings,
                     StateFolder& folder,
                     const OrderRequest& request,
                     const MethodRates& rates)
{
    const std::string& path = request.stateFolder;
    const int dimension = request.dimension;
    StateFolderContents contents;
    const bool exists = stateFolderExists(path);
    if (exists) {
        contents = listStateFolder(path, dimension);
    }
    orders = startOrders(request, exists ? &contents : nullptr, rates);
    if (exists) {
        for (OrderProgress& order : orders) {
            readFinishedGroups(path, contents, order);
        }
        checkOtherStateFiles(path, contents, orders, dimension);
        removeFinishedStreamSaves(path, contents.names, [&](int order, long group, CountMethod method) {
            return holdsGroup(path, contents, order, group, method);
        });
    }
    bool writes = false;
    for (const OrderProgress& order : orders) {
        for (std::size_t group = 0; group < order.known.size(); ++group) {
            writes = writes || (!order.known[group] && static_cast<int>(group) % settings.shares == settings.share);
        }
    }
    if (writes) {
        folder = prepareStateFolder(path, settings.share + 1, settings.shares, dimension);
        folder.names = std::move(contents.names);
        settings.stateFolder = &folder;
    }
}

// The line that says why counting stopped, or "" when it finished.
std::string failureLine(const CountResult& result,
                        const std::vector<OrderProgress>& orders,
                        int writeError,
                        const std::string& stateFolder)
{
    // The error number comes in as an argument because errno may have changed since the write
    // failed. An unproven count leaves the switch, as its line needs the progress of the order
    // that failed.
    switch (result.outcome) {
    case CountOutcome::finished:
        return "";
    case CountOutcome::interrupted: {
        std::string line = std::string("stopped by ") + stopSignalName() + ": the streams at work are saved in " +
                           shownArgument(stateFolder);
        // Two unsaved streams read ", but A; B".
        for (std::size_t k = 0; k < result.unsaved.size(); ++k) {
            line += (k == 0 ? ", but " : "; ") + result.unsaved[k];
        }
        return line + "; run the same command again to go on";
    }
    case CountOutcome::stopped:
        return std::string("cannot write the counts: ") + std::strerror(writeError);
    case CountOutcome::outOfMemory:
        return "not enough memory to count order " + std::to_string(result.failedOrder);
    case CountOutcome::stateFailed:
    case CountOutcome::stoppedElsewhere:
        return result.error;
    case CountOutcome::unproven:
        break;
    }
    for (const OrderProgress& order : orders) {
        if (order.plan.order == result.failedOrder) {
            return unprovenLine(order, result.wrongGroup);
        }
    }
    return "";
}

// The rates this run chooses its methods by: the recorded ones, or this machine's, timed now and recorded in the
// state folder for the runs and shares that follow (unless it cannot be written to: a run that has to write there
// then fails on its own).
MethodRates ratesToChooseBy(const OrderRequest& request, const CountSettings& settings)
{
    MethodRates rates;
    if (!choiceWorthTiming(request.orders, request.dimension, request.method) || recordedRates(request, rates)) {
        return rates;
    }
    rates = timeMethodRates(request.orders, request.dimension, settings.memoryBytes);
    if (request.stateFolder.empty()) {
        return rates;
    }
    StateFolder folder;
    try {
        folder = prepareStateFolder(request.stateFolder, settings.share + 1, settings.shares, request.dimension);
    } catch (const FileError&) {
        return rates;
    }
    return recordMethodRates(folder, rates);
}

}  // namespace

namespace {

// The groups of the plan that the folder holds, as a fraction of them all.
double groupsHeld(const std::string& folder, const StateFolderContents& contents, const OrderPlan& plan)
{
    long held = 0;
    for (long group = 0; group < groupCount(plan); ++group) {
        held += holdsGroup(folder, contents, plan.order, methodGroup(plan, group), groupMethod(plan, group)) ? 1 : 0;
    }
    return static_cast<double>(held) / static_cast<double>(std::max(1L, groupCount(plan)));
}

}  // namespace

bool recordedRates(const OrderRequest& request, MethodRates& rates)
{
    return choiceWorthTiming(request.orders, request.dimension, request.method) && !request.stateFolder.empty() &&
           stateFolderExists(request.stateFolder) && readMethodRates(request.stateFolder, rates);
}

std::vector<OrderProgress>
startOrders(const OrderRequest& request, const StateFolderContents* contents, const MethodRates& rates)
{
    // The stream's batches weighed in the memory --memory gives: the same for every share that is given it, as the
    // machine's own limits need not be.
    std::vector<CountMethod> methods = chooseMethods(
        request.orders, request.dimension, request.method, rates, static_cast<std::size_t>(request.memory.value_or(0)));
    std::vector<OrderProgress> orders;
    for (std::size_t k = 0; k < request.orders.size(); ++k) {
        const int n = request.orders[k];
        OrderProgress order = startOrder(n, request.dimension, methods[k]);
        if (request.method == MethodChoice::automatic && contents != nullptr) {
            // The plan of whichever method the folder holds more of, each plan's witness counted with it: a folder
            // whose groups prove a count by the other method is joined and gone on with by that method.
            const CountMethod other = otherMethod(methods[k]);
            if (other == CountMethod::recurrence || withinStream(n, request.dimension)) {
                OrderProgress byOther = startOrder(n, request.dimension, other);
                if (groupsHeld(request.stateFolder, *contents, byOther.plan) >
                    groupsHeld(request.stateFolder, *contents, order.plan)) {
                    order = std::move(byOther);
                }
            }
        }
        orders.push_back(std::move(order));
    }
    return orders;
}

void keepProductBlocksIfOnlyRecurrence(const std::vector<OrderProgress>& orders)
{
    // One order by the stream is enough to leave the blocks alone; an empty list passes the loop
    // and keeps them.
    for (const OrderProgress& order : orders) {
        if (order.plan.method != CountMethod::recurrence) {
            return;
        }
    }
    keepLargeBlocksForReuse();
}

std::string oneMethodNote(const std::vector<OrderProgress>& orders)
{
    std::string note;
    for (const CountMethod method : {CountMethod::stream, CountMethod::recurrence}) {
        std::vector<long> alone;
        for (const OrderProgress& order : orders) {
            if (order.plan.method == method && !order.plan.witnessed) {
                alone.push_back(order.plan.order);
            }
        }
        if (alone.empty()) {
            continue;
        }
        const bool one = alone.size() == 1;
        note += std::string(note.empty() ? "" : "; ") + (one ? "the count of order " : "the counts of orders ") +
                ranges(alone, ", ") + (one ? " is" : " are") + " proven by the " + methodName(method) +
                " alone, for the " + methodName(otherMethod(method)) + " would cost more than 15 % of " +
                (one ? "its" : "their") + " count there";
    }
    return note;
}

std::string unprovenLine(const OrderProgress& order, long wrongGroup)
{
    const std::string start = "order " + std::to_string(order.plan.order) + ": ";
    if (wrongGroup < 0) {
        return start + "its groups of primes disagree, and no single group explains it; its count is not printed";
    }
    const std::string& source = order.sources[static_cast<std::size_t>(wrongGroup)];
    const std::string from = source.empty() ? "worked out by this run" : "from " + source;
    if (groupMethod(order.plan, wrongGroup) != order.plan.method) {
        // Either the other method's group is wrong, or an error common to every prime of the order's own method.
        return start + "the " + methodName(order.plan.method) + "'s groups agree on a count that its " +
               methodName(groupMethod(order.plan, wrongGroup)) + "'s group " + std::to_string(wrongGroup) + " (" +
               from + ") does not: one of the two methods is wrong; its count is not printed";
    }
    return start + "its group " + std::to_string(wrongGroup) + " (" + from +
           ") is wrong: the other groups agree without it; its count is not printed";
}

namespace {

// How the workers share the work: share K of --part K/N, or this process's of an MPI launch.
CountSettings countSettings(const OrderRequest& request, const ProcessGroup& processes, int threads)
{
    CountSettings settings;
    settings.threads = threads;
    settings.memoryBytes = memoryBudget(request.memory.value_or(0), threads);
    if (request.share) {
        settings.share = request.share->part - 1;
        settings.shares = request.share->parts;
    } else if (processes.size > 1) {
        settings.share = processes.rank;
        settings.shares = processes.size;
    }
    settings.handsBackCounts = !request.share && processes.rank == 0;
    return settings;
}

// Plans the orders by the rates the first process chooses for all (so that they all plan the same), takes what the
// state folder holds and readies it, and opens --output: 0, or the status the run ends with, `error` saying why.
int prepareCount(const OrderRequest& request,
                 const ProcessGroup& processes,
                 CountSettings& settings,
                 StateFolder& folder,
                 std::vector<OrderProgress>& orders,
                 std::string& error)
{
    const bool speaks = processes.rank == 0;
    int status = 0;
    MethodRates rates;
    if (speaks) {
        try {
            rates = ratesToChooseBy(request, settings);
        } catch (const FileError& failure) {
            status = 1;
            error = failure.what();
        }
    }
    rates = firstProcessRates(processes, rates);
    if (request.stateFolder.empty()) {
        orders = startOrders(request, nullptr, rates);
    } else if (status == 0) {
        try {
            readStateFolder(orders, settings, folder, request, rates);
        } catch (const FileError& failure) {
            status = 1;
            error = failure.what();
        }
    }
    if (status == 0 && speaks && !request.outputFile.empty() && !openOutputFile(request.outputFile, error)) {
        status = 1;
    }
    keepProductBlocksIfOnlyRecurrence(orders);
    return agreeBeforeCounting(processes, status, error);
}

// With a state folder: a stop saves the streams, and they are saved every --save-every (30 min by default). Notes
// and saves blank out the progress line first.
void watchStopsAndSaves(const OrderRequest& request, bool speaks, CountSettings& settings, ProgressLine& progress)
{
    if (!request.stateFolder.empty()) {
        // The stop signals have been caught since the program started: one that came while the run started up stops
        // it now, before any stream begins.
        settings.stopRequest = &stopRequest();
        settings.saveEverySeconds = static_cast<double>(request.saveEvery.value_or(30 * 60));
    }
    settings.note = [&progress](const std::string& line) {
        eraseProgress(progress);
        complain("note: " + line);
    };
    if (!request.stateFolder.empty() && speaks) {
        settings.saved = [&progress] {
            logProgressAtSave(progress);
        };
    }
}

// Why a proven count was not printed: a write that failed, or leading digits that are not the expansion's.
struct PrintFailure {
    int writeError = 0;
    std::string expansionError;
};

// Prints a proven count: false, `failure` saying why, where it cannot be printed.
bool printProvenCount(int order, int dimension, const mpz_class& count, PrintFailure& failure)
{
    // Above order 50 a proven count is also held against the expansion at its centre, which shares nothing with the
    // residues: a fault they share (of the arithmetic, of the primes) would pass their proof.
    int held = 0;
    if (order > 50 && !leadingDigitsAgree(order, dimension, count, held)) {
        failure.expansionError = "order " + std::to_string(order) + ": its residues agree, but the first " +
                                 std::to_string(held) +
                                 " digits of their count are not the expansion's; its count is not printed";
        return false;
    }
    if (!writeWholeLines(std::to_string(order) + " " + count.get_str() + "\n")) {
        failure.writeError = errno;
        return false;
    }
    return true;
}

// Says how the count ended, once all the processes agree on it, and finishes --output: the program's status.
int endCount(const OrderRequest& request,
             const ProcessGroup& processes,
             const CountSettings& settings,
             const std::vector<OrderProgress>& orders,
             const CountResult& result,
             const PrintFailure& failure)
{
    const bool speaks = processes.rank == 0;
    if (result.outcome == CountOutcome::interrupted && speaks && isatty(STDERR_FILENO) &&
        std::string(stopSignalName()) == "SIGINT") {
        std::fputc('\n', stderr);  // past the ^C the terminal echoed: the stop's line stands on its own
    }
    std::string error = failure.expansionError.empty()
                            ? failureLine(result, orders, failure.writeError, request.stateFolder)
                            : failure.expansionError;
    if (const std::string note = oneMethodNote(orders); error.empty() && settings.handsBackCounts && !note.empty()) {
        complain("note: " + note);
    }
    if (error.empty() && speaks && !request.outputFile.empty()) {
        finishOutputFile(error);
    }
    const bool stoppedByOthers = result.outcome == CountOutcome::stoppedElsewhere && !speaks;
    const int failedStatus = result.outcome == CountOutcome::interrupted ? stoppedToGoOnStatus : 1;
    const int status = agreeAfterCounting(processes, error.empty() || stoppedByOthers ? 0 : failedStatus, error);
    if (speaks && status != 0) {
        complain(error);
    }
    return status;
}

}  // namespace

int countOrdersMode(const OrderRequest& request, const ProcessGroup& processes, int threads)
{
    const bool speaks = processes.rank == 0;  // under mpirun, only the first process talks
    CountSettings settings = countSettings(request, processes, threads);
    StateFolder folder;
    std::vector<OrderProgress> orders;
    std::string error;
    if (const int status = prepareCount(request, processes, settings, folder, orders, error); status != 0) {
        if (speaks) {
            complain(error);
        }
        leaveProcessGroup(processes);
        return status;
    }
    ProgressLine progress = progressOnTerminal(speaks ? static_cast<double>(request.progressEvery.value_or(0)) : 0);
    progress.terminal = progress.terminal && speaks;
    watchStopsAndSaves(request, speaks, settings, progress);
    PrintFailure failure;
    const auto printCount = [&](int order, const mpz_class& count) {
        eraseProgress(progress);
        return printProvenCount(order, request.dimension, count, failure);
    };
    const auto onProgress = [&](int order, double orderFraction, double runFraction) {
        showProgress(progress, order, orderFraction, orders.size() > 1 ? runFraction : -1.0);
    };
    const CountResult result = countOrders(orders, settings, printCount, onProgress, groupExchange(processes, orders));
    eraseProgress(progress);
    const int status = endCount(request, processes, settings, orders, result, failure);
    leaveProcessGroup(processes);
    return status;
}

}  // namespace magic_series
