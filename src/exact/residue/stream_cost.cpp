#include "exact/residue/stream_cost.h"

#include <algorithm>
#include <cstddef>

#include "exact/residue/numerator_terms.h"

namespace magic_series {

StreamRates typicalRates(int largestOrder)
{
    // A pass's step costs more the further back it reaches, and more in a longer stream, whose blocks keep less of
    // what they read in the caches: about 0.3 ns * (1 + n/8000) at the first passes, 40 % more at the last.
    const double first = 0.3e-9 * (1.0 + largestOrder / 8000.0);
    // A position costs some 3.4 ns beyond the passes (order 2 of dimensions 28 and 30: 2^28 and 2^30 positions
    // in 0.9 and 3.7 s a group).
    return {{0, std::max(largestOrder, 1)}, {first, 1.4 * first}, 2.0e-9, 0.65e-9, 3.4e-9};
}

double passStepSeconds(const StreamRates& rates, int pass)
{
    const std::vector<int>& at = rates.passes;
    if (pass <= at.front()) {
        return rates.passStep.front();
    }
    if (pass >= at.back()) {
        return rates.passStep.back();
    }
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(at.begin(), at.end(), pass) - at.begin());
    const double weight = static_cast<double>(pass - at[k - 1]) / (at[k] - at[k - 1]);
    return rates.passStep[k - 1] + weight * (rates.passStep[k] - rates.passStep[k - 1]);
}

double passSteps(int n, int dimension, int pass)
{
    return static_cast<double>(std::max<Position>(0, orderTarget(n, dimension) - pass + 1));
}

namespace {

// The sum of t(n-t) for t from 0 to `last`.
double sumOfDegrees(int n, int last)
{
    const double t = last;
    return n * t * (t + 1) / 2 - t * (t + 1) * (2 * t + 1) / 6;
}

}  // namespace

double windowProducts(int n, int dimension)
{
    const int last = largestTerm(n, dimension);
    return sumOfDegrees(n, last) + last + 1;  // t(n-t) + 1 values in each window
}

double binomialSteps(int n, int dimension)
{
    // Each step between t and t + 1 works through the kept half, about (t+1)(n-t-1)/2 coefficients, twice (a
    // multiplication and a division), up once and down once.
    const int last = largestTerm(n, dimension);
    return last > 0 ? 2.0 * sumOfDegrees(n, last) : 0.0;
}

double orderTermsSeconds(int n, int dimension, const StreamRates& rates)
{
    return windowProducts(n, dimension) * rates.product + binomialSteps(n, dimension) * rates.binomialStep;
}

namespace {

// The seconds of passes `first` to `last` of a stream to `target`, where a pass's step costs `a` + `b` * i: the sum
// of (target - i + 1)(a + b i) over them, in closed form, so that planning a long stream takes no longer than a short
// one. Passes beyond the target take no steps.
double passesSeconds(Position target, int first, int last, double a, double b)
{
    last = static_cast<int>(std::min<Position>(last, target));
    if (last < first) {
        return 0;
    }
    const double m = last - first + 1;
    const double s1 = (static_cast<double>(first) + last) * m / 2;  // the sum of i
    const auto squares = [](double k) {
        return k * (k + 1) * (2 * k + 1) / 6;
    };
    const double s2 = squares(last) - squares(first - 1.0);  // the sum of i^2
    const double c = static_cast<double>(target) + 1;
    return c * a * m + (c * b - a) * s1 - b * s2;
}

}  // namespace

double streamSeconds(const std::vector<int>& orders, int dimension, const StreamRates& rates)
{
    const int largest = orders.back();
    const Position target = orderTarget(largest, dimension);
    double seconds = static_cast<double>(target) * rates.positionStep;
    // Passes 3 to `largest`, whose step costs are linear between the rates' passes and flat beyond them.
    const std::vector<int>& at = rates.passes;
    const std::vector<double>& step = rates.passStep;
    int first = 3;
    if (first <= at.front()) {
        const int last = std::min(largest, at.front());
        seconds += passesSeconds(target, first, last, step.front(), 0);
        first = last + 1;
    }
    for (std::size_t k = 1; k < at.size() && first <= largest; ++k) {
        if (first >= at[k]) {
            continue;
        }
        const int last = std::min(largest, at[k] - 1);
        const double slope = (step[k] - step[k - 1]) / (at[k] - at[k - 1]);
        seconds += passesSeconds(target, first, last, step[k - 1] - slope * at[k - 1], slope);
        first = last + 1;
    }
    if (first <= largest) {
        seconds += passesSeconds(target, first, largest, step.back(), 0);
    }
    for (const int n : orders) {
        seconds += orderTermsSeconds(n, dimension, rates);
    }
    return seconds;
}

}  // namespace magic_series
