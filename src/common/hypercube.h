// Magic series of hypercubes. A hypercube of dimension D and order n holds the numbers 1 to n^D, and each of its
// lines (rows, columns, pillars, diagonals) is a set of n distinct numbers from 1 to n^D summing to n(n^D + 1)/2: a
// magic series of dimension D and order n. Dimension 2 is the magic square's and the default; 3 the magic cube's.
// What the programs that count and list them share.
#pragma once

#include <cstdint>

namespace magic_series {

// The magic square's dimension: what the programs count and list without --dimension.
inline constexpr int squareDimension = 2;

// n^D, the largest number of a series of order n and dimension D; -1 when it passes 2^62.
std::int64_t largestNumber(int order, int dimension);

// n(n^D + 1)/2: what every series of order n and dimension D sums to (for largestNumber not -1).
std::int64_t magicSum(int order, int dimension);

// log2 C(n^D, n): the bits of the number of all n-element sets of 1 .. n^D, within far less than a thousandth of a
// bit.
double log2AllSets(int order, int dimension);

// The largest order counted in dimension D. In the squares 10000, whose stream would take decades of CPU time; in
// every other dimension the largest whose stream costs no more (n passes over n(n^D - n)/2 positions, for each of
// log2 C(n^D, n) / 248 + 2 groups of primes), and never above 10000, as a stream holds some 20n^2 bytes. 0 for a
// dimension beyond largestDimension().
int largestOrder(int dimension);

// The largest dimension counted: the last whose order 2 costs no more than the squares' largest order.
int largestDimension();

// The largest order counted in any dimension (in the squares' it is also the largest there). A stream of order n
// holds about 20*n*n bytes (500 MiB at order 5000, 2 GiB at 10000), shared by the threads that work on it, and its
// time grows as n^5 in the squares: order 10000 would take some 580,000 CPU-hours. Other dimensions stop where
// their streams cost as much (largestOrder).
inline constexpr int maxExactOrder = 10000;

// The largest order counted in dimension D by either method: the stream's largest (largestOrder), or, where the
// recurrence reaches further, the largest order up to 10000 whose count takes no more primes than order 10000 of the
// squares (log2 C(n^D, n) up to some 147,000 bits), which costs it no more. 0
// beyond largestCountedDimension(), 1000, where n^D passes 2^1000 already at order 2.
int largestCountedOrder(int dimension);
int largestCountedDimension();

}  // namespace magic_series
