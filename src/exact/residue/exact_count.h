// Exact counts of magic series, as big integers, for orders far beyond the report's: of the squares, and of the
// hypercubes of every dimension (common/hypercube.h), whose series are counted the same way with n^D in place of n^2.
//
// An order's count is worked out modulo groups of word-size primes. The groups are independent of one another,
// so they can be shared among threads, and their residues are joined into the count at the end. One group more
// is taken than the count needs, so that the joined count proves itself: a wrong group cannot go unnoticed.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/hypercube.h"
#include "exact/residue/count_methods.h"

namespace magic_series {

// Positions in the stream and the targets they run to: n(n^D - n)/2, which passes 2^32 from order 2049 on in the
// squares, and far sooner in higher dimensions.
using Position = std::int64_t;
static_assert(sizeof(Position) == 8, "positions pass 2^32 above order 2048");

// How fast a machine runs each method against the typical rates (stream_cost.h, recurrence_count.h): its seconds over
// theirs. The two cross at different orders on different processors, so the program chooses by these.
struct MethodRates {
    double stream = 1;
    double recurrence = 1;
};

struct OrderPlan {
    int order;
    int dimension;    // of the hypercube whose series are counted: 2 for the squares
    Position target;  // n(n^D - n)/2: the count is the coefficient of q^target
    // Whole groups of primes, as many as it takes for the product of all of them but any one group to exceed
    // seriesBound(order).
    std::vector<Residue> primes;
    CountMethod method = CountMethod::stream;
    // Whether the last group is the other method's group 0, in place of one of this method's beyond the bound: an
    // error that one method makes alike for every prime then cannot be proven, for the other method's group would
    // not agree with it.
    bool witnessed = false;
};

// The residues of one order, group by group, as far as they are known.
struct OrderProgress {
    OrderPlan plan{};
    std::vector<Residue> residues{};     // one for each of the plan's primes
    std::vector<std::uint8_t> known{};   // for each group: 1 once its residues are in
    std::vector<std::string> sources{};  // for each group known from elsewhere: where from, as a line names it
};

// The plan of order n in dimension D, with no group known yet.
OrderProgress startOrder(int n, int dimension, CountMethod method = CountMethod::stream);

// Miller-Rabin with the bases 2, 7 and 61, which decide every odd number below 4,759,123,141.
bool isPrime(std::uint32_t candidate);

// The `count` largest primes below 2^31, descending: every order's primes are the first of these.
std::vector<std::uint32_t> largestPrimes(std::size_t count);

// Subtracting 1, 2, ..., n from the sorted numbers of a series of order n and dimension D leaves a partition of
// n(n^D - n)/2 into at most n parts, each at most n^D - n: the count is the coefficient of q^orderTarget(n, D) in
// the Gaussian binomial [n^D choose n]_q.
// -1 where they do not fit 63 bits (n^D beyond 2^62, or the target beyond 2^63): no stream reaches such an order.
Position orderTarget(int n, int dimension);
Position largestPart(int n, int dimension);

// C(n^D, n), the number of all n-element sets of integers from 1 to n^D: no count of order n exceeds it.
mpz_class seriesBound(int n, int dimension);

// The `count` largest primes c * 2^30 + 1 below 2^50, descending: the recurrence's groups are the first of these.
std::vector<Residue> recurrencePrimes(std::size_t count);

// The primes and sizes for order n in dimension D, 0 <= n <= largestCountedOrder(D), by either method (the stream
// only where orderTarget fits), the last group the other method's where witnessCounts says it may be.
OrderPlan planOrder(int n, int dimension, CountMethod method = CountMethod::stream);

// The plan of one method alone: the groups that method's files may hold for order n, whatever counts the order.
OrderPlan singleMethodPlan(int n, int dimension, CountMethod method = CountMethod::stream);

// Whether the other method's group 0 takes part in the proof of order n counted by `method`: where that method reaches
// the order, and that one group costs, at the typical rates, at most 15 % of what `method` spends on the order
// (for the stream, what the order adds to a table that ends with it) or 20 ms of one core. Depends on n, D and the
// method alone, so that every run, share and join plans the same groups.
bool witnessCounts(int n, int dimension, CountMethod method);

// The plan's groups: its method's, from 0, then the witness, if any.
long groupCount(const OrderPlan& plan);
CountMethod groupMethod(const OrderPlan& plan, long group);
// The group's number among its method's, as its files name it, and the plan's group of a method's group (-1: none).
long methodGroup(const OrderPlan& plan, long group);
long planGroup(const OrderPlan& plan, CountMethod method, long group);
int groupSize(const OrderPlan& plan, long group);

// Group `group` of a plan: its primes are plan.primes[first ... first + size - 1].
struct PrimeGroup {
    std::size_t first;
    int size;
};
PrimeGroup primeGroup(const OrderPlan& plan, long group);

// The count modulo each prime of group `group`, written to the same places of `residues`, on `threads` threads (the
// recurrence's on one). Calls blockDone after each block of work, which must not throw. Its working space is taken and
// given back within the call; false when it cannot be had.
bool countGroup(const OrderPlan& plan,
                long group,
                std::vector<Residue>& residues,
                const std::function<void()>& blockDone,
                int threads = 1);

// The number below the product of the plan's primes that has these residues, by the Chinese remainder theorem;
// with `leftOut` a group's number, from every prime but that group's.
mpz_class joinResidues(const OrderPlan& plan, const std::vector<Residue>& residues, long leftOut = -1);

// What an order's residues prove. Any one group of primes left out, the others still determine a count up to
// seriesBound, so the joined number lies above the bound whenever a single group is wrong; it is then not a
// count, and the group without which the others agree is the wrong one.
struct ProvenCount {
    bool proven = false;
    mpz_class count;       // when proven
    long wrongGroup = -1;  // when not: the one group that explains it, or -1 when no single group does
};
ProvenCount proveCount(const OrderPlan& plan, const std::vector<Residue>& residues);

// All of the above on the calling thread: the number of n-element sets of distinct integers from 1 to n^D with
// sum n(n^D+1)/2. Throws std::bad_alloc when a group's working space cannot be had, std::logic_error if the
// residues do not prove a count.
mpz_class exactSeriesCount(int n, int dimension, CountMethod method = CountMethod::stream);

}  // namespace magic_series
