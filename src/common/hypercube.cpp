#include "common/hypercube.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace magic_series {

namespace {

constexpr int largestSquareOrder = maxExactOrder;
constexpr std::int64_t mostNumbers = std::int64_t{1} << 62;

// The steps of the passes of a stream of order n and dimension D, for all its groups of primes.
double streamCost(int n, int dimension)
{
    const double all = static_cast<double>(largestNumber(n, dimension));
    const double positions = n * (all - n) / 2;
    const double groups = log2AllSets(n, dimension) / 248 + 2;
    return groups * n * positions;
}

}  // namespace

// A sum of n logarithms, each good to a unit in its last place: exact enough where n^D is far beyond n, unlike a
// difference of logarithms of the gamma function.
double log2AllSets(int order, int dimension)
{
    // log2((N - n + i)/i) = log2 N + log2(1 - (n - i)/N) - log2 i, N = n^D, which holds however large N is. The
    // factors 1 - (n - i)/N and i are multiplied a block at a time and one logarithm taken of each product, as exact
    // as each factor's: a table of thousands of orders takes as many of these sums.
    constexpr int block = 16;  // 16 factors i below 2^31, or 1 - (n - i)/N above 2^-31, stay within a double's range
    const double log2All = dimension * std::log2(static_cast<double>(std::max(order, 1)));
    const double all = std::exp2(std::min(log2All, 1000.0));
    double sum = 0;
    for (int first = 1; first <= order; first += block) {
        const int last = std::min(order, first + (block - 1));
        double near = 1;
        double parts = 1;
        for (int i = first; i <= last; ++i) {
            near *= 1 - (order - i) / all;
            parts *= i;
        }
        sum += (last - first + 1) * log2All + std::log2(near) - std::log2(parts);
    }
    return sum;
}

std::int64_t largestNumber(int order, int dimension)
{
    std::int64_t power = 1;
    for (int d = 0; d < dimension; ++d) {
        if (order != 0 && power > mostNumbers / order) {
            return -1;
        }
        power *= order;
    }
    return power;
}

std::int64_t magicSum(int order, int dimension)
{
    const std::int64_t all = largestNumber(order, dimension);
    return order % 2 == 0 ? order / 2 * (all + 1) : (all + 1) / 2 * order;
}

int largestOrder(int dimension)
{
    // Worked out once a dimension: the cost grows with the order, so the largest within the budget is found by halves.
    static int known[64] = {};
    if (dimension < 1 || dimension >= 64) {
        return 0;
    }
    if (known[dimension] == 0) {
        const double budget = streamCost(largestSquareOrder, squareDimension);
        const auto within = [&](int n) {
            return largestNumber(n, dimension) >= 0 && streamCost(n, dimension) <= budget;
        };
        int low = 1;
        int high = largestSquareOrder;
        while (low < high) {
            const int middle = (low + high + 1) / 2;
            if (within(middle)) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        known[dimension] = low;
    }
    return known[dimension];
}

int largestDimension()
{
    int dimension = 1;
    while (largestOrder(dimension + 1) >= 2) {
        ++dimension;
    }
    return dimension;
}

int largestCountedDimension()
{
    return 1000;
}

int largestCountedOrder(int dimension)
{
    static std::mutex mutex;
    static std::vector<int> known;
    if (dimension < 1 || dimension > largestCountedDimension()) {
        return 0;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    known.resize(static_cast<std::size_t>(largestCountedDimension()) + 1, -1);
    int& largest = known[static_cast<std::size_t>(dimension)];
    if (largest < 0) {
        // The bits of the bound grow with the order: the largest within the squares' is found by halves.
        const double most = log2AllSets(maxExactOrder, 2);
        int low = 1;
        int high = maxExactOrder;
        while (low < high) {
            const int middle = (low + high + 1) / 2;
            if (log2AllSets(middle, dimension) <= most) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        largest = std::max(low, dimension <= largestDimension() ? largestOrder(dimension) : 0);
    }
    return largest;
}

}  // namespace magic_series
