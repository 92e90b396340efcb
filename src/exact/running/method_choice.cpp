#include "exact/running/method_choice.h"

#include <cstddef>

#include "common/hypercube.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/stream_cost.h"
#include "exact/running/run_plan.h"

namespace magic_series {

namespace {

// Each group of the stream is one stream over the orders that have it: the passes of the largest of them, and the
// terms of each. The groups of the orders grow with the order, so the first `count` orders cost the passes of the
// last of them for each of its groups, and each order's terms for each of its own.
std::vector<double> streamPrefixSeconds(const std::vector<int>& orders, int dimension)
{
    StreamCosts costs{typicalRates, dimension, {}, {}, 1, {}};
    std::vector<double> prefix(orders.size() + 1, 0.0);
    double terms = 0;
    for (std::size_t k = 0; k < orders.size(); ++k) {
        const int n = orders[k];
        const double groups = static_cast<double>(groupCount(planOrder(n, dimension)));
        const double own = streamSeconds(costs, {n});
        const double orderTerms = orderTermsSeconds(n, dimension, typicalRates(n));
        terms += groups * orderTerms;
        prefix[k + 1] = terms + groups * (own - orderTerms);
    }
    return prefix;
}

double recurrenceOrderSeconds(int n, int dimension)
{
    StreamCosts costs{typicalRates, dimension, {}, {}, 1, {}};
    const OrderPlan plan = planOrder(n, dimension, CountMethod::recurrence);
    return recurrenceGroupSeconds(costs, plan) * static_cast<double>(groupCount(plan));
}

}  // namespace

bool withinStream(int n, int dimension)
{
    return dimension <= largestDimension() && n <= largestOrder(dimension);
}

std::vector<CountMethod> chooseMethods(const std::vector<int>& orders, int dimension, MethodChoice choice)
{
    if (choice != MethodChoice::automatic || orders.empty()) {
        return std::vector<CountMethod>(
            orders.size(), choice == MethodChoice::recurrence ? CountMethod::recurrence : CountMethod::stream);
    }
    // The orders the stream reaches, and the rest, which only the recurrence counts.
    std::size_t reached = 0;
    while (reached < orders.size() && withinStream(orders[reached], dimension)) {
        ++reached;
    }
    const std::vector<double> stream =
        streamPrefixSeconds(std::vector<int>(orders.begin(), orders.begin() + static_cast<long>(reached)), dimension);
    double recurrence = 0;
    for (std::size_t k = reached; k < orders.size(); ++k) {
        recurrence += recurrenceOrderSeconds(orders[k], dimension);
    }
    // The stream for the first `split` orders, the recurrence for the rest; ties go to the stream.
    std::size_t best = reached;
    double bestSeconds = stream.back() + recurrence;
    for (std::size_t split = reached; split-- > 0;) {
        recurrence += recurrenceOrderSeconds(orders[split], dimension);
        if (stream[split] + recurrence < bestSeconds) {
            best = split;
            bestSeconds = stream[split] + recurrence;
        }
    }
    std::vector<CountMethod> methods(orders.size(), CountMethod::stream);
    for (std::size_t k = best; k < orders.size(); ++k) {
        methods[k] = CountMethod::recurrence;
    }
    return methods;
}

double streamCpuSeconds(const std::vector<int>& orders, int dimension)
{
    return orders.empty() ? 0.0 : streamPrefixSeconds(orders, dimension).back();
}

double recurrenceCpuSeconds(const std::vector<int>& orders, int dimension)
{
    double seconds = 0;
    for (const int n : orders) {
        seconds += recurrenceOrderSeconds(n, dimension);
    }
    return seconds;
}

}  // namespace magic_series
