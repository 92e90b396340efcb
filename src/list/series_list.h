// The magic series themselves: every series of an order, in ascending lexicographic order, and series drawn
// uniformly at random from all those of an order.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

namespace magic_series {

// The largest order whose series are listed (order 10 has some 10^11 lines), and the largest that is drawn from,
// as far as the exact counts go.
inline constexpr int maxListedOrder = 10;
inline constexpr int maxDrawnOrder = 10000;

// n(n*n + 1)/2: what every series of order n sums to.
std::int64_t seriesSum(int n);

// How many series order n has (1 <= n <= maxListedOrder), by counting the subsets of 1 .. n*n by size and sum.
std::uint64_t countSeries(int n);

// Hands every series of order n to `write`, in ascending lexicographic order (compared number by number), as text:
// lines of n numbers in ascending order separated by one blank, many whole lines at a time. Stops, returning false,
// when `write` returns false.
bool listSeries(int n, const std::function<bool(std::string_view lines)>& write);

// One series of order n drawn uniformly from all of them: n - 1 distinct numbers drawn uniformly from 1 .. n*n,
// completed by the number the sum still needs, and drawn again unless that number is in 1 .. n*n and not among
// them. Ascending.
std::vector<std::int64_t> drawSeries(int n, std::mt19937_64& random);

}  // namespace magic_series
