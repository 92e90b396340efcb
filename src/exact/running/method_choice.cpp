#include "exact/running/method_choice.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "common/hypercube.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/residue_stream.h"
#include "exact/residue/stream_cost.h"
#include "exact/residue/stream_timing.h"
#include "exact/running/run_plan.h"

namespace magic_series {

namespace {

// Below this many CPU seconds at the typical rates a run chooses by them.
constexpr double worthTimingSeconds = 60;

// The groups of an order's own method, the witness left out: the stream's group 0 that witnesses the recurrence's
// orders is a stream to the largest order, paid whichever split is chosen.
double ownGroups(int n, int dimension, CountMethod method)
{
    const OrderPlan plan = planOrder(n, dimension, method);
    return static_cast<double>(groupCount(plan) - (plan.witnessed ? 1 : 0));
}

// Each group of the stream is one stream over the orders that have it: the passes of the largest of them, and the
// terms of each; where `memoryBytes` is not 0, a stream of the orders that fit in it, batch after batch from the
// largest order down, as the run cuts them, each with the passes of its own largest. The groups of the orders grow
// with the order, so a batch costs the passes of its largest order for each of that order's groups, and each order
// its terms for each of its own.
std::vector<double>
streamPrefixSeconds(const std::vector<int>& orders, int dimension, double scale, std::size_t memoryBytes)
{
    StreamCosts costs{.rates = typicalRates, .dimension = dimension};
    std::vector<double> groups(orders.size());
    std::vector<double> passes(orders.size());
    std::vector<double> prefix(orders.size() + 1, 0.0);
    double terms = 0;
    for (std::size_t k = 0; k < orders.size(); ++k) {
        const int n = orders[k];
        groups[k] = ownGroups(n, dimension, CountMethod::stream);
        const double orderTerms = orderTermsSeconds(n, dimension, typicalRates(n));
        passes[k] = streamSeconds(costs, {n}) - orderTerms;
        terms += groups[k] * orderTerms;
        double batches = groups[k] * passes[k];
        if (memoryBytes > 0) {
            // The batches of the first k + 1 orders, from the largest down.
            batches = 0;
            for (std::size_t end = k + 1; end > 0;) {
                std::size_t bytes = streamBufferBytes(orders[end - 1], dimension, 1);
                std::size_t begin = end;
                while (begin > 0 &&
                       (begin == end || bytes + streamOrderBytes(orders[begin - 1], dimension) <= memoryBytes)) {
                    bytes += streamOrderBytes(orders[--begin], dimension);
                }
                batches += groups[end - 1] * passes[end - 1];
                end = begin;
            }
        }
        prefix[k + 1] = scale * (terms + batches);
    }
    return prefix;
}

double recurrenceOrderSeconds(int n, int dimension, double scale)
{
    StreamCosts costs{.rates = typicalRates, .dimension = dimension, .recurrenceScale = scale};
    const OrderPlan plan = planOrder(n, dimension, CountMethod::recurrence);
    return recurrenceGroupSeconds(costs, plan) * ownGroups(n, dimension, CountMethod::recurrence);
}

// The cheapest split: the orders from its index on go to the recurrence. With what it costs on one core.
std::pair<std::size_t, double>
cheapestSplit(const std::vector<int>& orders, int dimension, const MethodRates& rates, std::size_t memoryBytes = 0)
{
    // The orders the stream reaches, and the rest, which only the recurrence counts.
    std::size_t reached = 0;
    while (reached < orders.size() && withinStream(orders[reached], dimension)) {
        ++reached;
    }
    const std::vector<double> stream =
        streamPrefixSeconds(std::vector<int>(orders.begin(), orders.begin() + static_cast<long>(reached)),
                            dimension,
                            rates.stream,
                            memoryBytes);
    double recurrence = 0;
    for (std::size_t k = reached; k < orders.size(); ++k) {
        recurrence += recurrenceOrderSeconds(orders[k], dimension, rates.recurrence);
    }
    // The stream for the first `split` orders, the recurrence for the rest; ties go to the stream.
    std::size_t best = reached;
    double bestSeconds = stream.back() + recurrence;
    for (std::size_t split = reached; split-- > 0;) {
        recurrence += recurrenceOrderSeconds(orders[split], dimension, rates.recurrence);
        if (stream[split] + recurrence < bestSeconds) {
            best = split;
            bestSeconds = stream[split] + recurrence;
        }
    }
    return {best, bestSeconds};
}

}  // namespace

bool withinStream(int n, int dimension)
{
    return dimension <= largestDimension() && n <= largestOrder(dimension);
}

std::vector<CountMethod> chooseMethods(const std::vector<int>& orders,
                                       int dimension,
                                       MethodChoice choice,
                                       const MethodRates& rates,
                                       std::size_t memoryBytes)
{
    if (choice != MethodChoice::automatic || orders.empty()) {
        return std::vector<CountMethod>(
            orders.size(), choice == MethodChoice::recurrence ? CountMethod::recurrence : CountMethod::stream);
    }
    const std::size_t split = cheapestSplit(orders, dimension, rates, memoryBytes).first;
    std::vector<CountMethod> methods(orders.size(), CountMethod::stream);
    for (std::size_t k = split; k < orders.size(); ++k) {
        methods[k] = CountMethod::recurrence;
    }
    return methods;
}

bool choiceWorthTiming(const std::vector<int>& orders, int dimension, MethodChoice choice)
{
    return choice == MethodChoice::automatic && !orders.empty() && withinStream(orders.front(), dimension) &&
           cheapestSplit(orders, dimension, {}).second > worthTimingSeconds;
}

MethodRates timeMethodRates(const std::vector<int>& orders, int dimension, std::size_t memoryBytes)
{
    int largest = 0;
    for (const int n : orders) {
        largest = withinStream(n, dimension) ? n : largest;
    }
    const int timedProducts = std::min(orders.back(), mostTimedRecurrenceOrder);
    StreamRates measured;
    double cpuShare = 1;
    if (largest == 0 || streamBufferBytes(largest, squareDimension, 1) > memoryBytes ||
        recurrenceBytes(timedProducts) > memoryBytes || !measureStreamRates(largest, 1.0, measured, cpuShare)) {
        return {};
    }
    return methodRatesFrom(measured, largest, dimension, measureRecurrenceScale(timedProducts, 0.5));
}

MethodRates methodRatesFrom(const StreamRates& stream, int largestOrder, int dimension, double recurrenceScale)
{
    const MethodRates rates{streamSeconds({largestOrder}, dimension, stream) /
                                streamSeconds({largestOrder}, dimension, typicalRates(largestOrder)),
                            recurrenceScale};
    const bool useful =
        std::isfinite(rates.stream) && rates.stream > 0 && std::isfinite(rates.recurrence) && rates.recurrence > 0;
    return useful ? rates : MethodRates{};
}

}  // namespace magic_series
