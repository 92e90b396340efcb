// The order bounds and the level-by-level sweep of the count table.
#include "counting/count_table.h"

#include <array>
#include <cstddef>
#include <utility>

#include "common/kernel_choice.h"
#include "counting/skewed_steps.h"

namespace magic_series {
namespace {

// The most rows of one level computed side by side, each with its own running count.
constexpr int widestGroup = 24;

// Level j's limits on the largest element of a j-element set with sum s: no such set has it below lo or above hi.
struct ColumnLimits {
    int lo;
    int hi;
};

ColumnLimits columnLimits(int s, int j)
{
    const int minSumBefore = (j - 1) * j / 2;  // least sum of j-1 distinct positive integers
    const int ceilingOfMean = (s + minSumBefore - 1) / j + 1;
    return {j > ceilingOfMean ? j : ceilingOfMean, s - minSumBefore < maxElement ? s - minSumBefore : maxElement};
}

// Carries row s's running count across columns kFrom to kTo. Ascending k, one rounded addition at a time: this
// order fixes the rounding of the large counts.
double sweepSpan(CountTable& table, int s, int kFrom, int kTo, double count)
{
    double* row = table.cells[s];
    for (int k = kFrom; k <= kTo; ++k) {
        count += table.cells[s - k][k - 1];  // sets whose largest element is exactly k
        row[k] = count;
    }
    return count;
}

// Past hi no set gains a larger element: the row's full count stands in every remaining column.
void fillRowEnd(CountTable& table, int s, int kFrom, double count, Kernel kernel)
{
    double* cells = &table.cells[s][kFrom];
    const int length = maxElement + 1 - kFrom;
    if (kernel == Kernel::avx512) {
        fillCellsByOctets(cells, length, count);
    } else if (kernel == Kernel::avx2) {
        fillCellsByQuads(cells, length, count);
    } else {
        for (int k = 0; k < length; ++k) {
            cells[k] = count;
        }
    }
}

void sweepRow(CountTable& table, int s, int j, Kernel kernel)
{
    const ColumnLimits limits = columnLimits(s, j);
    const double count = sweepSpan(table, s, limits.lo, limits.hi, 0.0);
    fillRowEnd(table, s, limits.hi + 1, count, kernel);
}

// Rows sBottom to sBottom + width - 1 go together, each with its own count, row sBottom + i at column kFrom + i + t
// at step t: each row a column ahead of the row below it. Then at each step every row reads the same row of the
// table, sBottom - kFrom - t, at consecutive columns, while each addition still waits only for its own row's
// previous one (skewed_steps.h says where the next step reads and writes).

// One step of each row, alone: for the steps left over after the kernel's blocks.
template <int width> void skewedStep(SkewedSpan& span, double (&counts)[width])
{
    for (int i = 0; i < width; ++i) {
        counts[i] += span.read[i];
        span.written[i * SkewedSpan::rowAndColumn] = counts[i];
    }
    span.read -= SkewedSpan::stepBack;
    span.written += 1;
}

// The widest blocks of steps the kernel has for this width first, then pairs, then single steps.
template <int width>
void sweepSpanSkewed(CountTable& table, int sBottom, int kFrom, int steps, double (&counts)[width], Kernel kernel)
{
    SkewedSpan span{&table.cells[sBottom - kFrom][kFrom - 1], &table.cells[sBottom][kFrom]};
    int t = 0;
    if constexpr (width % 8 == 0) {
        if (kernel == Kernel::avx512) {
            t += skewedStepOctets<width / 8>(span, steps - t, counts);
        }
    }
    if constexpr (width % 4 == 0) {
        if (kernel == Kernel::avx2 || (kernel == Kernel::avx512 && width % 8 != 0)) {
            t += skewedStepQuads<width / 4>(span, steps - t, counts);
        }
    }
    if constexpr (width % 2 == 0) {
        t += skewedStepPairs<width / 2>(span, steps - t, counts);
    }
    for (; t < steps; ++t) {
        skewedStep(span, counts);
    }
}

// Each row takes exactly the additions of sweepRow, in the same order: alone up to the first column of its skewed
// span, in step with the others through columns that all rows share, and alone again after. What a row of the
// group reads of another lies below that row's lo (groupWidth), so the rows may go in any order among themselves.
template <int width> void sweepRowGroup(CountTable& table, int sTop, int j, Kernel kernel)
{
    const int sBottom = sTop - width + 1;
    ColumnLimits limits[width];  // of row sBottom + i
    int sharedFrom = 0;
    int sharedTo = maxElement;
    for (int i = 0; i < width; ++i) {
        limits[i] = columnLimits(sBottom + i, j);
        sharedFrom = limits[i].lo > sharedFrom ? limits[i].lo : sharedFrom;
        sharedTo = limits[i].hi < sharedTo ? limits[i].hi : sharedTo;
    }
    // Row sBottom + i goes in step through columns sharedFrom + i to sharedFrom + i + steps - 1.
    const int steps = sharedTo - sharedFrom + 1 - (width - 1);
    if (steps <= 0) {
        for (int i = width - 1; i >= 0; --i) {
            sweepRow(table, sBottom + i, j, kernel);
        }
        return;
    }
    double counts[width];
    for (int i = 0; i < width; ++i) {
        counts[i] = sweepSpan(table, sBottom + i, limits[i].lo, sharedFrom + i - 1, 0.0);
    }
    sweepSpanSkewed<width>(table, sBottom, sharedFrom, steps, counts, kernel);
    for (int i = 0; i < width; ++i) {
        const double count = sweepSpan(table, sBottom + i, sharedFrom + i + steps, limits[i].hi, counts[i]);
        fillRowEnd(table, sBottom + i, limits[i].hi + 1, count, kernel);
    }
}

// How many rows from sTop down (at most widestGroup, and not below sBottom) can be swept together. Row s reads row
// s - k at column k - 1 for k >= lo(s). A row of the group lower by k < width has level j in its columns from its
// own lo on, so a group is sound while no k < width reaches such a column: while every row has lo >= width - 1.
// lo grows with s, so the group's lowest row decides.
int groupWidth(int sTop, int sBottom, int j)
{
    int width = widestGroup;
    while (width > 1 && (sTop - width + 1 < sBottom || columnLimits(sTop - width + 1, j).lo < width - 1)) {
        --width;
    }
    return width;
}

using GroupSweep = void (*)(CountTable&, int, int, Kernel);

template <std::size_t... widths>
constexpr std::array<GroupSweep, sizeof...(widths) + 1> groupSweepsUpTo(std::index_sequence<widths...>)
{
    return {nullptr, &sweepRowGroup<static_cast<int>(widths) + 1>...};
}

// groupSweeps[w] sweeps a group of w rows.
constexpr auto groupSweeps = groupSweepsUpTo(std::make_index_sequence<widestGroup>{});

}  // namespace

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
    const Kernel kernel = activeKernel();
    // Rows run downward: each row reads only lower rows, which must still hold level j-1 where it reads them.
    for (int s = bounds.rowTop[j]; s >= bounds.rowBottom[j];) {
        const int width = groupWidth(s, bounds.rowBottom[j], j);
        groupSweeps[width](table, s, j, kernel);
        s -= width;
    }
}

double seriesCount(const CountTable& table, const OrderBounds& bounds, int j)
{
    return table.cells[bounds.magic[j]][j * j];
}

}  // namespace magic_series
