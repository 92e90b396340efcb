// The magic series themselves, of the squares and of the hypercubes of every dimension (common/hypercube.h): every
// series of an order in ascending lexicographic order, or those holding given numbers, or a piece of that list; and
// series drawn uniformly at random from all those of an order.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace magic_series {

// The largest order whose series are listed: in the squares 10, with some 7.8*10^10 series (3.5 TB of text); in other
// dimensions the largest with no more series than that (6 for the cubes).
int largestListedOrder(int dimension);

// The largest order whose series are drawn at random: as far as magic-series-exact counts, while the sum of an
// order's n numbers, each up to n^D, stays within 63 bits (to order 7 in dimension 20, 4 in 30, 2 from 39 on).
int largestDrawnOrder(int dimension);

// How many series of order n and dimension D there are: the coefficient of the Gaussian binomial [n^D choose n]_q
// that counts them, worked out modulo 2^64, which is exact for every order listed.
std::uint64_t countSeries(int n, int dimension);

// A list: every series of order n and dimension D that holds each of `containing`, in ascending lexicographic order
// (compared number by number).
struct SeriesList {
    int order = 0;
    int dimension = 2;                       // the squares
    std::vector<std::int64_t> containing{};  // ascending, each once, from 1 to n^D
};

// The sets of k numbers from j to n^D that sum to s and hold every number of the list's `containing` from j on: from
// these a list is counted, and cut into pieces of equal length, without walking its numbers. Each is a sum of a few
// coefficients of Gaussian binomials, worked out modulo 2^64, which is exact wherever the sets number fewer than
// 2^64 (every list's do).
std::uint64_t setsBeyond(const SeriesList& list, std::int64_t j, int k, std::int64_t s);

// How many series the list holds.
std::uint64_t listLength(const SeriesList& list);

// Hands `count` series of `list`, from the `first`-th (from 0) on, to `write` as text: lines of n numbers in ascending
// order separated by one blank, many whole lines at a time. Stops, returning false, when `write` returns false.
bool listSeries(const SeriesList& list,
                std::uint64_t first,
                std::uint64_t count,
                const std::function<bool(std::string_view lines)>& write);

// A number drawn uniformly from 0 to bound - 1: the high 64 bits of the generator's next 64 bits times `bound`, drawn
// again while the low 64 bits fall below 2^64 mod bound, where the high ones would come up once too often (Lemire's
// method). Only multiplications of whole numbers, so a seed gives the same numbers with every compiler and library.
std::uint64_t uniformBelow(std::mt19937_64& random, std::uint64_t bound);

// One series of order n and dimension D drawn uniformly from all of them: n - 1 distinct numbers drawn uniformly from
// 1 .. n^D, completed by the number the sum still needs, and drawn again unless that number is in 1 .. n^D and not
// among them. Ascending. In dimension 1 the one series, 1 .. n, drawn from nothing.
std::vector<std::int64_t> drawSeries(int n, int dimension, std::mt19937_64& random);

}  // namespace magic_series
