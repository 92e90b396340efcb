// Deliberately the simplest form of the level sweep, sharing no code with the fast one.
#include "counting/reference_sweep.h"

namespace magic_series {

void referenceSweepLevel(CountTable& table, const OrderBounds& bounds, int j)
{
    const int minSumBefore = (j - 1) * j / 2;  // least sum of j-1 distinct positive integers
    // Rows run downward: each row reads only lower rows, which must still hold level j-1.
    for (int s = bounds.rowTop[j]; s >= bounds.rowBottom[j]; --s) {
        const int ceilingOfMean = (s + minSumBefore - 1) / j + 1;
        const int lo = j > ceilingOfMean ? j : ceilingOfMean;
        const int hi = s - minSumBefore < maxElement ? s - minSumBefore : maxElement;
        double* row = table.cells[s];
        // Ascending k, one rounded addition at a time.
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

}  // namespace magic_series
