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

double streamSeconds(const std::vector<int>& orders, int dimension, const StreamRates& rates)
{
    const int largest = orders.back();
    double seconds = static_cast<double>(orderTarget(largest, dimension)) * rates.positionStep;
    for (int i = 3; i <= largest; ++i) {
        seconds += passSteps(largest, dimension, i) * passStepSeconds(rates, i);
    }
    for (const int n : orders) {
        seconds += orderTermsSeconds(n, dimension, rates);
    }
    return seconds;
}

}  // namespace magic_series
