// The order bounds and the level-by-level sweep of the count table.
#include "counting/count_table.h"

namespace magic_series {

void computeOrderBounds(OrderBounds& bounds)
{
    bounds.magic[maxOrder] = maxSum;
    bounds.rowTop[maxOrder] = maxSum;
    bounds.rowBottom[maxOrder] = maxSum;
    for (int i = maxOrder - 1; i >= 1; --i) {
        bounds.magic[i] = i * (i * i + 1) / 2;
        // Level i+1 reads rows s - k of level i with k at least about s/(i+1): keep the rows it can reach.
        bounds.rowTop[i] = i * (2 * bounds.rowTop[i + 1] - i + 1) / (2 * i + 2);
        // The lowest row level i+1 reads, but never below the least sum of i distinct integers; and the
        // window must still reach down to order i's own answer.
        const int leastSum = i * (i + 1) / 2;
        const int reachedFromAbove = bounds.rowBottom[i + 1] - maxElement;
        const int bottom = leastSum > reachedFromAbove ? leastSum : reachedFromAbove;
        bounds.rowBottom[i] = bottom < bounds.magic[i] ? bottom : bounds.magic[i];
    }
}

void seedFirstLevel(CountTable& table, const OrderBounds& bounds)
{
    for (int s = bounds.rowTop[1]; s >= 1; --s) {
        for (int k = s; k <= maxElement; ++k) {
            table.cells[s][k] = 1.0;
        }
    }
}

void sweepLevel(CountTable& table, const OrderBounds& bounds, int j)
{
    const int minSumBefore = (j - 1) * j / 2;  // least sum of j-1 distinct positive integers
    // Rows run downward: each row reads only lower rows, which must still hold level j-1.
    for (int s = bounds.rowTop[j]; s >= bounds.rowBottom[j]; --s) {
        const int ceilingOfMean = (s + minSumBefore - 1) / j + 1;
        const int lo = j > ceilingOfMean ? j : ceilingOfMean;
        const int hi = s - minSumBefore < maxElement ? s - minSumBefore : maxElement;
        double* row = table.cells[s];
        // Ascending k, one rounded addition at a time: this order fixes the rounding of the large counts.
        double count = 0.0;
        for (int k = lo; k <= hi; ++k) {
            count += table.cells[s - k][k - 1];  // sets whose largest element is exactly k
            row[k] = count;
        }
        for (int k = hi + 1; k <= maxElement; ++k) {
            row[k] = count;
        }
    }
}

double seriesCount(const CountTable& table, const OrderBounds& bounds, int j)
{
    return table.cells[bounds.magic[j]][j * j];
}

}  // namespace magic_series
