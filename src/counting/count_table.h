// Counts of sets of distinct positive integers by size, sum and largest element, carried level by level
// in one table of doubles so that a single block serves every order from 2 to 25.
#pragma once

namespace magic_series {

inline constexpr int maxOrder = 25;
inline constexpr int maxElement = maxOrder * maxOrder;          // 625
inline constexpr int maxSum = maxOrder * (maxElement + 1) / 2;  // 7825, the magic constant of order 25

// Cell (s, k), once level j has written it, holds the number of sets of j distinct integers from 1 to k
// whose sum is s. Row 0 and column 0 exist only so that indices match sums and elements.
struct CountTable {
    double cells[maxSum + 1][maxElement + 1];
};

// Per order i (slots 1 to maxOrder; slot 0 unused): the magic constant, and the highest and lowest
// sum rows that level i of the sweep computes.
struct OrderBounds {
    int magic[maxOrder + 1];
    int rowTop[maxOrder + 1];
    int rowBottom[maxOrder + 1];
};

// Fills every slot from 1 to maxOrder, working down from order 25's single row.
void computeOrderBounds(OrderBounds& bounds);

// Writes level 1: for each sum s up to rowTop[1], the one set {s}, counted in every column k >= s.
void seedFirstLevel(CountTable& table, const OrderBounds& bounds);

// Rewrites the table in place from level j-1 to level j (2 <= j <= maxOrder), rows rowTop[j] down to
// rowBottom[j]. Levels must run in ascending order with none skipped.
void sweepLevel(CountTable& table, const OrderBounds& bounds, int j);

// The number of magic series of order j. Valid only between sweepLevel(j) and sweepLevel(j + 1).
double seriesCount(const CountTable& table, const OrderBounds& bounds, int j);

}  // namespace magic_series
