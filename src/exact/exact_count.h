// Exact counts of magic series, as big integers, for orders far beyond the report's.
//
// An order's count is worked out modulo groups of word-size primes. The groups are independent of one another,
// so they can be shared among threads, and their residues are joined into the count at the end.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace magic_series {

// The largest order counted. A group in progress holds about n*n coefficients of 32 bytes: some 32 MiB at order
// 1000, 128 MiB at order 2000.
inline constexpr int maxExactOrder = 2000;

// Primes in one group, carried side by side through the computation. An order whose primes make an odd number of
// such groups ends in two half groups instead of one whole one, so that two workers finish it together.
inline constexpr int primesPerGroup = 8;
inline constexpr int halfGroup = primesPerGroup / 2;

struct OrderPlan {
    int order;
    long target;                        // n*n*(n-1)/2: the count is the coefficient of q^target
    std::vector<std::uint32_t> primes;  // a multiple of primesPerGroup; their product exceeds every possible count
};

// The residues of one order, group by group, as far as they are known.
struct OrderProgress {
    OrderPlan plan;
    std::vector<std::uint32_t> residues;  // one for each of the plan's primes
    std::vector<std::uint8_t> known;      // for each group: 1 once its residues are in
};

// Order n's plan, with no group known yet.
OrderProgress startOrder(int n);

// The `count` largest primes below 2^31, descending: every order's primes are the first of these.
std::vector<std::uint32_t> largestPrimes(std::size_t count);

// The primes and sizes for order n, 0 <= n <= maxExactOrder.
OrderPlan planOrder(int n);

long groupCount(const OrderPlan& plan);

// Group `group` of a plan: its primes are plan.primes[first ... first + size - 1].
struct PrimeGroup {
    std::size_t first;
    int size;
};
PrimeGroup primeGroup(const OrderPlan& plan, long group);

// The steps that countGroup reports, for showing progress.
long blocksPerGroup(const OrderPlan& plan);

// The count modulo each prime of group `group`, written to the same places of `residues`. Calls blockDone
// after each block of work. Its working space is taken and given back within the call; throws std::bad_alloc when
// it cannot be had.
void countGroup(const OrderPlan& plan,
                long group,
                std::vector<std::uint32_t>& residues,
                const std::function<void()>& blockDone);

// The count from its residues modulo every prime of the plan.
mpz_class joinResidues(const OrderPlan& plan, const std::vector<std::uint32_t>& residues);

// All of the above on the calling thread: the number of n-element sets of distinct integers from 1 to n*n with
// sum n(n*n+1)/2.
mpz_class exactSeriesCount(int n);

}  // namespace magic_series
