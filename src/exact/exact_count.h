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

// The largest order counted. A group in progress holds 32 bytes for each of T + 1 coefficients,
// T = n*n*(n-1)/2: 127 MiB at order 200, 411 MiB at order 300.
inline constexpr int maxExactOrder = 300;

// Primes in one group, carried side by side through the computation.
inline constexpr int primesPerGroup = 8;

// One coefficient's residues modulo each prime of a group.
struct alignas(32) Residues {
    std::uint32_t lane[primesPerGroup];
};

// Working space for countGroup, grown as needed and reused from one call to the next.
using CoefficientSpace = std::vector<Residues>;

struct OrderPlan {
    int order;
    long target;                        // n*n*(n-1)/2: the count is the coefficient of q^target
    std::vector<std::uint32_t> primes;  // whole groups; their product exceeds every possible count
};

// The primes and sizes for order n, 0 <= n <= maxExactOrder.
OrderPlan planOrder(int n);

long groupCount(const OrderPlan& plan);

// The steps that countGroup reports, for showing progress.
long blocksPerGroup(const OrderPlan& plan);

// The count modulo each prime of group `group`, written to residues[group * primesPerGroup ...]. Calls blockDone
// after each block of work. Throws std::bad_alloc when the working space cannot be had.
void countGroup(const OrderPlan& plan,
                long group,
                CoefficientSpace& space,
                std::vector<std::uint32_t>& residues,
                const std::function<void()>& blockDone);

// The count from its residues modulo every prime of the plan.
mpz_class joinResidues(const OrderPlan& plan, const std::vector<std::uint32_t>& residues);

// All of the above on the calling thread: the number of n-element sets of distinct integers from 1 to n*n with
// sum n(n*n+1)/2.
mpz_class exactSeriesCount(int n);

}  // namespace magic_series
