// Subtracting 1, 2, ..., n from the sorted elements of a magic series of order n and dimension D (of a hypercube of
// n^D numbers; D = 2 for the squares) leaves a partition of T = n(n^D - n)/2 into at most n parts, each at most
// m = n^D - n; the count is the coefficient of q^T in
//
//     product over i = 1..n of (1 - q^(m+i)) / (1 - q^i),
//
// worked out by the stream of residue_stream.cpp modulo groups of primes just below 2^31, or by the recurrence of
// recurrence/recurrence_count.cpp modulo groups of primes just below 2^50. This file plans each
// order's primes and joins their residues by the Chinese remainder theorem. The answer is at most C(n^D, n), the
// number of all n-element sets, and the primes are taken so that even without any one group of them their product
// exceeds that bound: the true count is then the only number below the bound that agrees with any such set of
// groups, so residues with one wrong group join to a number above it.
#include "exact/residue/exact_count.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/hypercube.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/residue_stream.h"
#include "exact/residue/stream_cost.h"

namespace magic_series {

namespace {

// Below 2^31, so that the sum of two residues still fits 32 bits, and the sum of two products of two 63 bits.
constexpr std::uint32_t primeCeiling = std::uint32_t{1} << 31;

std::uint64_t powerModulo(std::uint64_t base, std::uint64_t exponent, std::uint64_t modulus)
{
    std::uint64_t result = 1;
    for (base %= modulus; exponent > 0; exponent >>= 1) {
        if (exponent & 1) {
            result = result * base % modulus;
        }
        base = base * base % modulus;
    }
    return result;
}

}  // namespace

bool isPrime(std::uint32_t candidate)
{
    if (candidate < 2 || candidate % 2 == 0) {
        return candidate == 2;
    }
    std::uint32_t odd = candidate - 1;
    int twos = 0;
    for (; odd % 2 == 0; odd /= 2) {
        ++twos;
    }
    for (const std::uint32_t base : {2u, 7u, 61u}) {
        if (base % candidate == 0) {
            continue;
        }
        std::uint64_t x = powerModulo(base, odd, candidate);
        bool witness = x != 1 && x != candidate - 1;
        for (int r = 1; r < twos && witness; ++r) {
            x = x * x % candidate;
            witness = x != candidate - 1;
        }
        if (witness) {
            return false;
        }
    }
    return true;
}

std::vector<std::uint32_t> largestPrimes(std::size_t count)
{
    // Found once for the whole run: a table's orders take the same primes again and again, and testing them anew for
    // each order made the start of a large table take seconds.
    static std::mutex mutex;
    static std::vector<std::uint32_t> found;
    const std::lock_guard<std::mutex> lock(mutex);
    for (std::uint32_t candidate = found.empty() ? primeCeiling - 1 : found.back() - 2; found.size() < count;
         candidate -= 2) {
        if (isPrime(candidate)) {
            found.push_back(candidate);
        }
    }
    return {found.begin(), found.begin() + static_cast<long>(count)};
}

std::vector<Residue> recurrencePrimes(std::size_t count)
{
    // The family every kernel's products take (recurrence_count.h). GMP's test is exact below 2^64.
    static std::mutex mutex;
    static std::vector<Residue> found;
    const std::lock_guard<std::mutex> lock(mutex);
    constexpr Residue step = Residue{1} << recurrenceGroupPrimeTwos;
    mpz_class candidate;
    for (Residue c = found.empty() ? (recurrenceGroupPrimeBound - 2) / step : (found.back() - 1) / step - 1;
         found.size() < count;
         --c) {
        const Residue p = c * step + 1;
        mpz_import(candidate.get_mpz_t(), 1, 1, sizeof p, 0, 0, &p);
        if (mpz_probab_prime_p(candidate.get_mpz_t(), 25) > 0) {
            found.push_back(p);
        }
    }
    return {found.begin(), found.begin() + static_cast<long>(count)};
}

Position largestPart(int n, int dimension)
{
    return largestNumber(n, dimension) < 0 ? -1 : largestNumber(n, dimension) - n;
}

Position orderTarget(int n, int dimension)
{
    // n(n^D - n)/2 = n^2 (n^(D-1) - 1)/2, halved where it divides: n^(D-1) - 1 is even for odd n.
    if (largestNumber(n, dimension) < 0) {
        return -1;
    }
    const Position rest = largestNumber(n, dimension) / std::max(n, 1) - 1;
    const Position half = n % 2 == 0 ? rest : rest / 2;
    const Position factor = n % 2 == 0 ? static_cast<Position>(n / 2) * n : static_cast<Position>(n) * n;
    return half > 0 && factor > std::numeric_limits<Position>::max() / half ? -1 : factor * half;
}

mpz_class seriesBound(int n, int dimension)
{
    mpz_class all;
    mpz_ui_pow_ui(all.get_mpz_t(), static_cast<unsigned long>(n), static_cast<unsigned long>(dimension));
    mpz_class bound;
    mpz_bin_ui(bound.get_mpz_t(), all.get_mpz_t(), static_cast<unsigned long>(n));
    return bound;
}

namespace {

// log2 of the product of a method's primes from..to - 1: a difference of sums of their logarithms, worked out once
// for the whole run, as a table plans its orders' groups again and again.
double primeBits(CountMethod method, std::size_t from, std::size_t to)
{
    static std::mutex mutex;
    static std::vector<double> before[std::size(countMethods)];  // by method, [k]: the first k primes'
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<double>& sums = before[static_cast<std::size_t>(method)];
    if (sums.empty()) {
        sums.push_back(0);
    }
    if (sums.size() <= to) {
        // Two groups beyond, as a table's next orders take a few more.
        const std::vector<Residue> primes =
            methodInfo(method).groupPrimes(to + 2 * static_cast<std::size_t>(methodInfo(method).groupSize));
        for (std::size_t k = sums.size() - 1; k < primes.size(); ++k) {
            sums.push_back(sums.back() + std::log2(static_cast<double>(primes[k])));
        }
    }
    return sums[to] - sums[from];
}

// log2 of seriesBound(n, D), worked out once for each order: both methods' plans of it, and the choice of its
// witness, weigh their primes against it.
double boundBits(int n, int dimension)
{
    static std::mutex mutex;
    static std::map<std::pair<int, int>, double> known;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = known.find({n, dimension});
    if (found != known.end()) {
        return found->second;
    }
    return known[{n, dimension}] = log2AllSets(n, dimension);
}

// Whether the product of a method's primes from..to - 1 and of `extra` exceeds seriesBound(n, D), the logarithms
// deciding where they are more than a hundredth of a bit apart and the product itself, exactly, where they are not.
bool primesExceed(CountMethod method,
                  std::size_t from,
                  std::size_t to,
                  const std::vector<Residue>& extra,
                  double log2Bound,
                  int n,
                  int dimension)
{
    double log2Product = primeBits(method, from, to);
    for (const Residue prime : extra) {
        log2Product += std::log2(static_cast<double>(prime));
    }
    if (std::abs(log2Product - log2Bound) > 0.01) {
        return log2Product > log2Bound;
    }
    std::vector<Residue> primes = methodInfo(method).groupPrimes(to);
    primes.erase(primes.begin(), primes.begin() + static_cast<long>(from));
    primes.insert(primes.end(), extra.begin(), extra.end());
    mpz_class product = 1;
    for (const Residue p : primes) {
        mpz_class prime;
        mpz_import(prime.get_mpz_t(), 1, 1, sizeof p, 0, 0, &p);
        product *= prime;
    }
    return product > seriesBound(n, dimension);
}

}  // namespace

OrderPlan singleMethodPlan(int n, int dimension, CountMethod method)
{
    // Whole groups of the largest primes below 2^31. The first group has the largest primes, so the others exceed
    // the bound without any one group once they do without the first. The bound's size in bits gives the number of
    // groups within one or two, and the logarithms settle it (the bound itself only where they are too close to
    // tell): a table of thousands of orders is planned in a moment.
    const double log2Bound = boundBits(n, dimension);
    const CountMethodInfo& info = methodInfo(method);
    const std::size_t size = static_cast<std::size_t>(info.groupSize);
    const double bitsPerPrime = info.bitsPerPrime;
    std::size_t groups = std::max<std::size_t>(2, static_cast<std::size_t>(log2Bound / bitsPerPrime / size) + 1);
    while (groups > 2 && primesExceed(method, size, (groups - 1) * size, {}, log2Bound, n, dimension)) {
        --groups;
    }
    while (!primesExceed(method, size, groups * size, {}, log2Bound, n, dimension)) {
        ++groups;
    }
    return {n, dimension, orderTarget(n, dimension), info.groupPrimes(groups * size), method};
}

bool witnessCounts(int n, int dimension, CountMethod method)
{
    constexpr double share = 0.15;   // of what the order costs by its own method
    constexpr double anyway = 0.02;  // seconds of one core, below which a witness costs nothing worth weighing
    const CountMethod other = otherMethod(method);
    if (!methodInfo(other).reaches(n, dimension)) {
        return false;
    }
    static std::mutex mutex;
    static std::map<std::tuple<int, int, CountMethod>, bool> decided;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = decided.find({n, dimension, method});
    if (found != decided.end()) {
        return found->second;
    }
    const double witness = methodInfo(other).groupSeconds(n, dimension, false);
    const double own = static_cast<double>(groupCount(singleMethodPlan(n, dimension, method))) *
                       methodInfo(method).groupSeconds(n, dimension, true);
    const bool counts = witness <= anyway || witness <= share * own;
    decided[{n, dimension, method}] = counts;
    return counts;
}

OrderPlan planOrder(int n, int dimension, CountMethod method)
{
    OrderPlan plan = singleMethodPlan(n, dimension, method);
    if (!witnessCounts(n, dimension, method)) {
        return plan;
    }
    // The fewest of the method's groups that exceed the bound without the witness, and, with it, without their
    // first (whose primes are the largest, so without any one of them): both hold from some number of groups on, and
    // all of the method's groups meet them.
    const CountMethod other = otherMethod(method);
    const std::size_t size = static_cast<std::size_t>(methodInfo(method).groupSize);
    const std::vector<Residue> witness =
        methodInfo(other).groupPrimes(static_cast<std::size_t>(methodInfo(other).groupSize));
    const double log2Bound = boundBits(n, dimension);
    const auto enough = [&](std::size_t groups) {
        return primesExceed(method, 0, groups * size, {}, log2Bound, n, dimension) &&
               primesExceed(method, size, groups * size, witness, log2Bound, n, dimension);
    };
    std::size_t fewest = 1;
    std::size_t most = plan.primes.size() / size;
    while (fewest < most) {
        const std::size_t middle = fewest + (most - fewest) / 2;
        if (enough(middle)) {
            most = middle;
        } else {
            fewest = middle + 1;
        }
    }
    plan.primes.resize(fewest * size);
    plan.primes.insert(plan.primes.end(), witness.begin(), witness.end());
    plan.witnessed = true;
    return plan;
}

OrderProgress startOrder(int n, int dimension, CountMethod method)
{
    OrderProgress order{.plan = planOrder(n, dimension, method)};
    order.residues.resize(order.plan.primes.size());
    order.known.resize(static_cast<std::size_t>(groupCount(order.plan)));
    order.sources.resize(order.known.size());
    return order;
}

long groupCount(const OrderPlan& plan)
{
    const std::size_t size = static_cast<std::size_t>(methodInfo(plan.method).groupSize);
    if (!plan.witnessed) {
        return static_cast<long>(plan.primes.size() / size);
    }
    const std::size_t witness = static_cast<std::size_t>(methodInfo(otherMethod(plan.method)).groupSize);
    return static_cast<long>((plan.primes.size() - witness) / size) + 1;
}

CountMethod groupMethod(const OrderPlan& plan, long group)
{
    return plan.witnessed && group == groupCount(plan) - 1 ? otherMethod(plan.method) : plan.method;
}

long methodGroup(const OrderPlan& plan, long group)
{
    return plan.witnessed && group == groupCount(plan) - 1 ? 0 : group;
}

long planGroup(const OrderPlan& plan, CountMethod method, long group)
{
    if (method != plan.method) {
        return plan.witnessed && group == 0 ? groupCount(plan) - 1 : -1;
    }
    return group < groupCount(plan) - (plan.witnessed ? 1 : 0) ? group : -1;
}

int groupSize(const OrderPlan& plan, long group)
{
    return methodInfo(groupMethod(plan, group)).groupSize;
}

PrimeGroup primeGroup(const OrderPlan& plan, long group)
{
    return {static_cast<std::size_t>(group) * static_cast<std::size_t>(methodInfo(plan.method).groupSize),
            groupSize(plan, group)};
}

bool countGroup(const OrderPlan& plan,
                long group,
                std::vector<Residue>& residues,
                const std::function<void()>& blockDone,
                int threads)
{
    const PrimeGroup place = primeGroup(plan, group);
    if (groupMethod(plan, group) == CountMethod::recurrence) {
        for (int l = 0; l < place.size; ++l) {
            const std::size_t j = place.first + static_cast<std::size_t>(l);
            residues[j] = recurrenceCountModulo(plan.order, plan.dimension, plan.primes[j]);
            blockDone();
        }
        return true;
    }
    GroupResidues primes;
    std::copy_n(plan.primes.begin() + static_cast<long>(place.first), primesPerGroup, primes.begin());
    const StreamEnd end = countModuloPrimes(
        {plan.order},
        plan.dimension,
        primes,
        threads,
        {[&](std::size_t, const GroupResidues& counts) {
             std::copy(counts.begin(), counts.end(), residues.begin() + static_cast<long>(place.first));
             return true;
         },
         [&] {
             blockDone();
             return true;
         }});
    return end == StreamEnd::finished;
}

mpz_class joinResidues(const OrderPlan& plan, const std::vector<Residue>& residues, long leftOut)
{
    mpz_class value = 0;
    mpz_class modulus = 1;
    for (std::size_t j = 0; j < plan.primes.size(); ++j) {
        if (leftOut >= 0 && j - primeGroup(plan, leftOut).first < static_cast<std::size_t>(groupSize(plan, leftOut))) {
            continue;
        }
        // Garner's mixed-radix form: value stays below modulus, the product of the primes so far.
        mpz_class p;
        mpz_class residue;
        mpz_import(p.get_mpz_t(), 1, 1, sizeof plan.primes[j], 0, 0, &plan.primes[j]);
        mpz_import(residue.get_mpz_t(), 1, 1, sizeof residues[j], 0, 0, &residues[j]);
        mpz_class inverse;
        mpz_invert(inverse.get_mpz_t(), modulus.get_mpz_t(), p.get_mpz_t());
        mpz_class digit = (residue - value) * inverse % p;
        if (digit < 0) {
            digit += p;
        }
        value += modulus * digit;
        modulus *= p;
    }
    return value;
}

ProvenCount proveCount(const OrderPlan& plan, const std::vector<Residue>& residues)
{
    const mpz_class bound = seriesBound(plan.order, plan.dimension);
    ProvenCount result;
    result.count = joinResidues(plan, residues);
    if (result.count <= bound) {
        result.proven = true;
        return result;
    }
    // Which group is wrong: left out, the others join to a count. Should two groups each do so, neither is named.
    long explaining = 0;
    for (long group = 0; group < groupCount(plan); ++group) {
        if (joinResidues(plan, residues, group) <= bound) {
            result.wrongGroup = group;
            ++explaining;
        }
    }
    if (explaining != 1) {
        result.wrongGroup = -1;
    }
    result.count = 0;
    return result;
}

mpz_class exactSeriesCount(int n, int dimension, CountMethod method)
{
    const OrderPlan plan = planOrder(n, dimension, method);
    std::vector<Residue> residues(plan.primes.size());
    for (long group = 0; group < groupCount(plan); ++group) {
        if (!countGroup(plan, group, residues, [] {})) {
            throw std::bad_alloc();
        }
    }
    const ProvenCount proven = proveCount(plan, residues);
    if (!proven.proven) {
        throw std::logic_error("the residues of order " + std::to_string(n) + " do not prove a count");
    }
    return proven.count;
}

}  // namespace magic_series
