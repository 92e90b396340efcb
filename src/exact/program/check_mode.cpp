// --check: a published table read, its orders worked out modulo primes drawn at random in shared streams, and each
// line whose count disagrees named.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/durations.h"
#include "common/hypercube.h"
#include "common/messages.h"
#include "common/whole_lines.h"
#include "exact/approximate/approximate_count.h"
#include "exact/program/check_table.h"
#include "exact/program/modes.h"
#include "exact/program/output.h"
#include "exact/program/progress_line.h"
#include "exact/residue/stream_cost.h"
#include "exact/running/count_orders.h"
#include "exact/running/machine_limits.h"
#include "exact/running/method_choice.h"
#include "exact/running/out_of_memory.h"
#include "exact/running/run_plan.h"

namespace magic_series {

namespace {

// A table of every order to the largest holds some 210 MB of digits; anything much longer is not a table.
constexpr std::size_t longestTable = std::size_t{512} << 20;

// All of a file, or of standard input for "-". False, with errno, when it cannot be read; EFBIG when it is longer
// than a table can be.
bool readWholeFile(const std::string& path, std::string& text)
{
    const int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[1 << 16];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            if (fd != STDIN_FILENO) {
                close(fd);
            }
            errno = error;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > longestTable) {
            if (fd != STDIN_FILENO) {
                close(fd);
            }
            errno = EFBIG;
            return false;
        }
    }
    if (fd != STDIN_FILENO) {
        close(fd);
    }
    return true;
}

// The small orders of a table, which tell one dimension from another at once.
constexpr int tellingOrder = 20;
constexpr int tellingDimensions = 20;

// The dimension other than `checked` from 1 to 20 whose counts are every line of the table from order 2 to 20 (a
// line at least; orders 0 and 1 have count 1 in every dimension), or 0 where none is. A dimension is left at its
// first line that differs, most of them at order 2, so this takes about one dimension's small orders.
int likelyDimension(const Table& table, int checked)
{
    for (int dimension = 1; dimension <= tellingDimensions; ++dimension) {
        int agreeing = 0;
        bool differs = dimension == checked;
        for (const TableLine& line : table.lines) {
            if (differs || line.order > std::min(tellingOrder, largestCountedOrder(dimension))) {
                break;
            }
            if (line.order >= 2) {
                differs = line.count != exactSeriesCount(line.order, dimension, CountMethod::recurrence);
                agreeing += differs ? 0 : 1;
            }
        }
        if (!differs && agreeing > 0) {
            return dimension;
        }
    }
    return 0;
}

// "the right one: magic-series-exact --dimension 3 199, about 2 min here": the command that prints the true count
// of an order, and how long it takes on `threads` workers by the plan a count follows, at the typical rates.
std::string rightCountHint(const OrderPlan& checked, int threads, std::size_t memoryBytes)
{
    const int n = checked.order;
    const std::vector<OrderProgress> order = {startOrder(n, checked.dimension, checked.method)};
    StreamCosts costs{.rates = typicalRates,
                      .dimension = checked.dimension,
                      .passSeconds = {},
                      .termsSeconds = {},
                      .recurrenceScale = 1,
                      .recurrencePrimeSeconds = {}};
    const double seconds = planRun({.orders = order, .threads = threads, .memoryBytes = memoryBytes}, costs).seconds;
    return "the right one: magic-series-exact " +
           (checked.dimension == squareDimension ? "" : "--dimension " + std::to_string(checked.dimension) + " ") +
           std::to_string(n) + ", " +
           (seconds < 1 ? std::string("in under a second") : "about " + measuredDurationText(seconds)) + " here";
}

// The table to check, and its dimension: the one its first line names, else the request's.
struct CheckedTable {
    Table table;
    int dimension = 0;
    bool dimensionNamed = false;  // by the table's first line
};

// Reads the table to check: nothing where it cannot be checked, the reason said.
std::optional<CheckedTable> readCheckedTable(const OrderRequest& request, const std::string& name)
{
    std::string text;
    if (!readWholeFile(request.checkFile, text)) {
        complain("cannot read " + name + ": " +
                 (errno == EFBIG ? "it is longer than 512 MiB, more than any table of counts" : std::strerror(errno)));
        return std::nullopt;
    }
    // Some editors put a byte-order mark before the first line of a file they save as UTF-8.
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.compare(0, byteOrderMark.size(), byteOrderMark) == 0) {
        text.erase(0, byteOrderMark.size());
    }
    // The table's own first line may name its dimension: taken where --dimension is not given, held to it where it is.
    const int named = tableDimension(text);
    if (named != 0 &&
        (named > largestCountedDimension() || (request.givenDimension && named != *request.givenDimension))) {
        complain(name + " line 1: dimension " + std::to_string(named) +
                 (named > largestCountedDimension()
                      ? " is not one from 1 to " + std::to_string(largestCountedDimension())
                      : ", where --dimension " + std::to_string(request.dimension) + " is given"));
        return std::nullopt;
    }
    const int dimension = named != 0 ? named : request.dimension;
    Table table = readTable(text, name, dimension);
    if (!table.error.empty()) {
        complain(table.error);
        return std::nullopt;
    }
    return CheckedTable{.table = std::move(table), .dimension = dimension, .dimensionNamed = named != 0};
}

// Each order checked by the method asked for, or the cheaper; nothing, the reason said, where the stream is asked
// for an order beyond it.
std::optional<std::vector<CountMethod>>
checkingMethods(const OrderRequest& request, const Table& table, int dimension, int threads, const std::string& name)
{
    std::vector<int> tableOrders;
    for (const TableLine& line : table.lines) {
        tableOrders.push_back(line.order);
    }
    const std::size_t memory = static_cast<std::size_t>(request.memory.value_or(0));
    const std::vector<CountMethod> methods =
        chooseMethods(tableOrders,
                      dimension,
                      request.method,
                      choiceWorthTiming(tableOrders, dimension, request.method)
                          ? timeMethodRates(tableOrders, dimension, memoryBudget(memory, threads))
                          : MethodRates{},
                      memory);
    for (std::size_t k = 0; k < methods.size(); ++k) {
        if (methods[k] == CountMethod::stream && !withinStream(tableOrders[k], dimension)) {
            complain(name + " line " + std::to_string(table.lines[k].lineNumber) + ": order " +
                     std::to_string(tableOrders[k]) + " is beyond the stream in dimension " +
                     std::to_string(dimension) + ": check it with --method recurrence or auto");
            return std::nullopt;
        }
    }
    return methods;
}

// The table's orders, each planned for its two groups of primes drawn at random (each method's drawn once): both of
// its method, or, where the other method's group costs little, one of each. `witnessed` gets how many are of both.
std::vector<OrderProgress>
checkedOrders(const Table& table, int dimension, const std::vector<CountMethod>& methods, long& witnessed)
{
    const std::vector<Residue> methodPrimes[] = {randomPrimes(CountMethod::stream),
                                                 randomPrimes(CountMethod::recurrence)};
    std::vector<OrderProgress> orders;
    witnessed = 0;
    for (std::size_t k = 0; k < table.lines.size(); ++k) {
        const TableLine& line = table.lines[k];
        const std::vector<Residue>& primes = methodPrimes[methods[k] == CountMethod::stream ? 0 : 1];
        OrderProgress order;
        order.plan = {.order = line.order,
                      .dimension = dimension,
                      .target = orderTarget(line.order, dimension),
                      .primes = primes,
                      .method = methods[k]};
        // A fault of one method, common to all its primes, then cannot pass a line that the same fault wrote.
        if (witnessCounts(line.order, dimension, methods[k])) {
            const std::vector<Residue>& other = methodPrimes[methods[k] == CountMethod::stream ? 1 : 0];
            order.plan.primes.resize(primes.size() / checkGroups);
            order.plan.primes.insert(
                order.plan.primes.end(), other.begin(), other.begin() + static_cast<long>(other.size() / checkGroups));
            order.plan.witnessed = true;
            ++witnessed;
        }
        order.residues.resize(order.plan.primes.size());
        order.known.resize(checkGroups);
        order.sources.resize(checkGroups);
        orders.push_back(std::move(order));
    }
    return orders;
}

// The count of each order, on `threads` workers in the memory asked for, with the progress line.
CountResult countCheckedOrders(std::vector<OrderProgress>& orders, const OrderRequest& request, int threads)
{
    keepProductBlocksIfOnlyRecurrence(orders);
    CountSettings settings;
    settings.threads = threads;
    settings.handsBackCounts = false;
    settings.memoryBytes = memoryBudget(request.memory.value_or(0), threads);
    ProgressLine progress = progressOnTerminal(static_cast<double>(request.progressEvery.value_or(0)));
    const CountResult result = countOrders(
        orders,
        settings,
        [](int, const mpz_class&) { return true; },
        [&](int order, double orderFraction, double runFraction) {
            showProgress(progress, order, orderFraction, orders.size() > 1 ? runFraction : -1.0);
        });
    eraseProgress(progress);
    return result;
}

// What the check found: a line for each wrong line of the table.
struct CheckFindings {
    std::string report;
    long wrong = 0;
    long byExpansion = 0;  // lines whose leading digits were held against the expansion
};

// Whether the line agrees with the residues of its order's own method alone, where its witness's disagree.
bool ownMethodAgrees(const TableLine& line, const OrderProgress& order, int dimension)
{
    const OrderPlan& plan = order.plan;
    if (!plan.witnessed) {
        return false;
    }
    const auto own = static_cast<long>(primeGroup(plan, groupCount(plan) - 1).first);
    return countAgrees(line.order,
                       dimension,
                       line.count,
                       {plan.primes.begin(), plan.primes.begin() + own},
                       {order.residues.begin(), order.residues.begin() + own});
}

CheckFindings wrongLines(
    const Table& table, const std::vector<OrderProgress>& orders, int dimension, std::size_t memoryBytes, int threads)
{
    CheckFindings findings;
    for (std::size_t k = 0; k < orders.size(); ++k) {
        const TableLine& line = table.lines[k];
        const std::string wrongLine = "line " + std::to_string(line.lineNumber) + ": the count of order " +
                                      std::to_string(line.order) + " is wrong";
        int held = 0;
        const OrderPlan& plan = orders[k].plan;
        if (!countAgrees(line.order, dimension, line.count, plan.primes, orders[k].residues)) {
            // Where only the witness disagrees, the line may have been written by a fault of the method that agrees.
            findings.report +=
                wrongLine +
                (ownMethodAgrees(line, orders[k], dimension)
                     ? std::string(": the ") + methodName(plan.method) + "'s primes pass it, the " +
                           methodName(otherMethod(plan.method)) + "'s do not: one of the two is wrong here"
                     : "") +
                "; " + rightCountHint(plan, threads, memoryBytes) + "\n";
            ++findings.wrong;
        } else if (!leadingDigitsAgree(line.order, dimension, line.count, held)) {
            // Residues that agree and leading digits that do not: a fault the residues share (of the arithmetic
            // or of the primes), which the expansion, sharing nothing with them, shows.
            findings.report += wrongLine + ": its residues agree, but its first " + std::to_string(held) +
                               " digits are not the expansion's\n";
            ++findings.wrong;
        }
        findings.byExpansion += held > 0 ? 1 : 0;
    }
    return findings;
}

// "against 16 primes", or, where the recurrence checked some orders, "against 16 primes (10 of 60 bits by the
// recurrence for orders 900 to 1000)"; where the other method's group took part, the primes of each, and which
// orders both methods checked.
std::string primesCheckedAgainst(const std::vector<OrderProgress>& orders, long witnessed, long byExpansion)
{
    long byRecurrence = 0;
    std::set<Residue> streamPrimes;
    std::set<Residue> recurrencePrimes;
    for (const OrderProgress& order : orders) {
        bool recurrence = false;
        for (long group = 0; group < groupCount(order.plan); ++group) {
            const PrimeGroup place = primeGroup(order.plan, group);
            const bool byStream = groupMethod(order.plan, group) == CountMethod::stream;
            recurrence = recurrence || !byStream;
            (byStream ? streamPrimes : recurrencePrimes)
                .insert(order.plan.primes.begin() + static_cast<long>(place.first),
                        order.plan.primes.begin() + static_cast<long>(place.first) + place.size);
        }
        byRecurrence += recurrence ? 1 : 0;
    }
    std::string against = std::to_string(streamPrimes.size()) + " primes";
    if (witnessed > 0) {
        against = std::to_string(streamPrimes.size() + recurrencePrimes.size()) + " primes, " +
                  (witnessed == static_cast<long>(orders.size())
                       ? std::string("each by both methods")
                       : std::to_string(witnessed) + " by both methods (the rest by one: the other would cost too "
                                                     "much there)");
    } else if (byRecurrence == static_cast<long>(orders.size())) {
        against = std::to_string(recurrencePrimes.size()) + " primes of 60 bits, by the recurrence";
    } else if (byRecurrence > 0) {
        against += " (" + std::to_string(recurrencePrimes.size()) + " primes of 60 bits by the recurrence for " +
                   counted(byRecurrence, "order", "orders") + ")";
    }
    if (byExpansion > 0) {
        against += ", and the leading digits of " + std::to_string(byExpansion) + " against the expansion";
    }
    return against;
}

// A table of another dimension fails at nearly every line: its small orders tell which. "" where that is not so.
std::string otherDimensionHint(const CheckedTable& checked, long wrong)
{
    if (checked.dimensionNamed || wrong * 2 <= static_cast<long>(checked.table.lines.size())) {
        return "";
    }
    const int likely = likelyDimension(checked.table, checked.dimension);
    return likely == 0 ? ""
                       : "these look like the counts of dimension " + std::to_string(likely) + ": try --dimension " +
                             std::to_string(likely) + "\n";
}

}  // namespace

int checkMode(const OrderRequest& request, int threads)
{
    const std::string name = request.checkFile == "-" ? "standard input" : shownArgument(request.checkFile);
    setOutOfMemoryStatus(3);
    const std::optional<CheckedTable> checked = readCheckedTable(request, name);
    if (!checked) {
        return 3;
    }
    const Table& table = checked->table;
    const int dimension = checked->dimension;
    // Only now that the table is read: a table that cannot be checked leaves the output file as it was.
    std::string error;
    if (!request.outputFile.empty() && !openOutputFile(request.outputFile, error)) {
        complain(error);
        return 1;
    }
    const std::optional<std::vector<CountMethod>> methods = checkingMethods(request, table, dimension, threads, name);
    if (!methods) {
        return 3;
    }
    long witnessed = 0;
    std::vector<OrderProgress> orders = checkedOrders(table, dimension, *methods, witnessed);
    const CountResult result = countCheckedOrders(orders, request, threads);
    if (result.outcome == CountOutcome::outOfMemory) {
        complain("not enough memory to check order " + std::to_string(result.failedOrder));
        return 3;
    }
    CheckFindings findings =
        wrongLines(table, orders, dimension, memoryBudget(request.memory.value_or(0), threads), threads);
    findings.report += "checked " + counted(static_cast<long>(orders.size()), "order", "orders") + " against " +
                       primesCheckedAgainst(orders, witnessed, findings.byExpansion) + ": " +
                       (findings.wrong == 0 ? "all agree" : counted(findings.wrong, "is wrong", "are wrong")) + "\n" +
                       otherDimensionHint(*checked, findings.wrong);
    if (!writeWholeLines(findings.report)) {
        complain(std::string("cannot write the result: ") + std::strerror(errno));
        return 1;
    }
    if (!request.outputFile.empty() && !finishOutputFile(error)) {
        complain(error);
        return 1;
    }
    return findings.wrong == 0 ? 0 : 1;
}

}  // namespace magic_series
