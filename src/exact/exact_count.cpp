// Subtracting 1, 2, ..., n from the sorted elements of a magic series of order n leaves a partition of
// T = n*n*(n-1)/2 into at most n parts, each at most m = n*n - n; the count is the coefficient of q^T in
//
//     product over i = 1..n of (1 - q^(m+i)) / (1 - q^i).
//
// The denominator alone gives P(x), the partitions of x into parts of at most n, for every x up to T: n passes
// of c[x] += c[x-i]. The numerator's factors then act on only the few coefficients that can still reach q^T.
//
// All of it runs modulo primes just below 2^30, eight primes side by side: a coefficient is eight 32-bit residues,
// and each step of a pass is one short vector operation, however short the step i. The residues are joined by
// the Chinese remainder theorem. Enough primes are taken that their product exceeds C(n*n, n), the number of all
// n-element sets, which bounds the answer.
#include "exact/exact_count.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace magic_series {

namespace {

// Eight residues fill one AVX2 register, or two SSE2 ones.
constexpr int lanes = primesPerGroup;

// On x86-64 Linux the passes are compiled twice, for AVX2 and for the x86-64 baseline, and the loader picks the
// version the processor can run.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define VECTOR_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define VECTOR_CLONES
#endif

// Below 2^30, so that the sum of two residues is still a positive 32-bit signed integer.
constexpr std::uint32_t primeCeiling = std::uint32_t{1} << 30;

bool isPrime(std::uint32_t candidate)
{
    if (candidate % 2 == 0) {
        return candidate == 2;
    }
    for (std::uint32_t divisor = 3; divisor * divisor <= candidate; divisor += 2) {
        if (candidate % divisor == 0) {
            return false;
        }
    }
    return true;
}

mpz_class allSetsOfOrder(int n)
{
    mpz_class count;
    mpz_bin_uiui(count.get_mpz_t(), static_cast<unsigned long>(n) * n, static_cast<unsigned long>(n));
    return count;
}

// The largest primes below primeCeiling, descending, in groups of `lanes`, until their product exceeds `bound`.
std::vector<std::uint32_t> primesBeyond(const mpz_class& bound)
{
    std::vector<std::uint32_t> primes;
    mpz_class product = 1;
    for (std::uint32_t candidate = primeCeiling - 1; product <= bound || primes.size() % lanes != 0; candidate -= 2) {
        if (isPrime(candidate)) {
            primes.push_back(candidate);
            product *= candidate;
        }
    }
    return primes;
}

// Enough primes for every order, found once: each order takes as many of them as it needs.
const std::vector<std::uint32_t>& primesForEveryOrder()
{
    static const std::vector<std::uint32_t> primes = primesBeyond(allSetsOfOrder(maxExactOrder));
    return primes;
}

// (a + b) mod p and (a - b) mod p for residues a, b below p < 2^30: at most one correction by p, chosen by a sign
// that the compiler tests across a whole vector of residues at once.
std::uint32_t addModulo(std::uint32_t a, std::uint32_t b, std::uint32_t p)
{
    const std::int32_t sum = static_cast<std::int32_t>(a + b) - static_cast<std::int32_t>(p);
    return static_cast<std::uint32_t>(sum < 0 ? sum + static_cast<std::int32_t>(p) : sum);
}

std::uint32_t subtractModulo(std::uint32_t a, std::uint32_t b, std::uint32_t p)
{
    const std::int32_t difference = static_cast<std::int32_t>(a) - static_cast<std::int32_t>(b);
    return static_cast<std::uint32_t>(difference < 0 ? difference + static_cast<std::int32_t>(p) : difference);
}

void addResidues(Residues& __restrict target, const Residues& __restrict source, const Residues& primes)
{
    for (int j = 0; j < lanes; ++j) {
        target.lane[j] = addModulo(target.lane[j], source.lane[j], primes.lane[j]);
    }
}

void subtractResidues(Residues& __restrict target, const Residues& __restrict source, const Residues& primes)
{
    for (int j = 0; j < lanes; ++j) {
        target.lane[j] = subtractModulo(target.lane[j], source.lane[j], primes.lane[j]);
    }
}

// The denominator's passes run block by block so that a block stays in cache through all of them. Pass i works
// on a window lagging passLag(i) behind the block: then c[x - i] has had pass i and not yet pass i+1, and c[x]
// has had pass i-1, exactly as in pass-after-pass order.
long passLag(int i)
{
    return static_cast<long>(i) * (i - 1) / 2;
}

// 256 KiB of coefficients: a block and its passes' lag stay in the second-level cache.
constexpr long blockLength = 8192;

// Multiplies by (1 - q^(m+k)) for k = 1..n, but only at the x that can still reach q^T: after factor k, those are
// T minus the sums of the factors still to come, one window per number t of them taken.
void multiplyByNumerator(Residues* c, int n, long target, const Residues& primes)
{
    const long largestPart = static_cast<long>(n) * n - n;
    for (int k = 1; k <= n; ++k) {
        const long step = largestPart + k;
        // Windows run downward, each kept below the last, and x runs downward within them: x - step, always lower,
        // still holds its value from before factor k.
        long below = target;
        for (long t = 0; t <= n - k; ++t) {
            const long leastSum = t * k + t * (t + 1) / 2;     // t factors from k+1 up
            const long greatestSum = t * n - t * (t - 1) / 2;  // t factors from n down
            const long top = std::min(below, target - t * largestPart - leastSum);
            const long bottom = std::max(step, target - t * largestPart - greatestSum);
            for (long x = top; x >= bottom; --x) {
                subtractResidues(c[x], c[x - step], primes);
            }
            if (bottom <= step) {
                break;
            }
            below = bottom - 1;
        }
    }
}

// The count of order n modulo each of a group's primes (held in a Residues), computed in `c`, which holds
// T + 1 coefficients. `blockDone` is called after each block of the division.
VECTOR_CLONES Residues
countModulo(CoefficientSpace& c, int n, long target, const Residues& primes, const std::function<void()>& blockDone)
{
    // The first two passes in closed form: there are x/2 + 1 partitions of x into ones and twos, always below the
    // primes. (Orders 0 and 1 have the single coefficient c[0] = 1, which this also gives.)
    for (std::size_t x = 0; x < c.size(); ++x) {
        std::fill_n(c[x].lane, lanes, static_cast<std::uint32_t>(x / 2 + 1));
    }
    for (long blockStart = 0; blockStart - passLag(n) <= target; blockStart += blockLength) {
        for (int i = 3; i <= n; ++i) {  // c[x] += c[x - i], ascending x
            const long from = std::max<long>(i, blockStart - passLag(i));
            const long to = std::min<long>(target + 1, blockStart + blockLength - passLag(i));
            for (long x = from; x < to; ++x) {
                addResidues(c[x], c[x - i], primes);
            }
        }
        blockDone();
    }
    multiplyByNumerator(c.data(), n, target, primes);
    return c[static_cast<std::size_t>(target)];
}

}  // namespace

OrderPlan planOrder(int n)
{
    // Whole groups from the front of the list, until their product exceeds every possible count.
    const std::vector<std::uint32_t>& all = primesForEveryOrder();
    const mpz_class bound = allSetsOfOrder(n);
    mpz_class product = 1;
    std::size_t taken = 0;
    while (product <= bound || taken % lanes != 0) {
        product *= all[taken];
        ++taken;
    }
    return {n, static_cast<long>(n) * n * (n - 1) / 2, {all.begin(), all.begin() + static_cast<long>(taken)}};
}

long groupCount(const OrderPlan& plan)
{
    return static_cast<long>(plan.primes.size()) / lanes;
}

long blocksPerGroup(const OrderPlan& plan)
{
    return (plan.target + passLag(plan.order)) / blockLength + 1;
}

void countGroup(const OrderPlan& plan,
                long group,
                CoefficientSpace& space,
                std::vector<std::uint32_t>& residues,
                const std::function<void()>& blockDone)
{
    space.resize(static_cast<std::size_t>(plan.target) + 1);
    Residues primes;
    std::copy_n(plan.primes.begin() + group * lanes, lanes, primes.lane);
    const Residues counts = countModulo(space, plan.order, plan.target, primes, blockDone);
    std::copy_n(counts.lane, lanes, residues.begin() + group * lanes);
}

mpz_class joinResidues(const OrderPlan& plan, const std::vector<std::uint32_t>& residues)
{
    mpz_class value = 0;
    mpz_class modulus = 1;
    for (std::size_t j = 0; j < plan.primes.size(); ++j) {
        // Garner's mixed-radix form: value stays below modulus, the product of the primes so far.
        const mpz_class p = plan.primes[j];
        mpz_class inverse;
        mpz_invert(inverse.get_mpz_t(), modulus.get_mpz_t(), p.get_mpz_t());
        mpz_class digit = (residues[j] - value) * inverse % p;
        if (digit < 0) {
            digit += p;
        }
        value += modulus * digit;
        modulus *= p;
    }
    return value;
}

mpz_class exactSeriesCount(int n)
{
    const OrderPlan plan = planOrder(n);
    CoefficientSpace space;
    std::vector<std::uint32_t> residues(plan.primes.size());
    for (long group = 0; group < groupCount(plan); ++group) {
        countGroup(plan, group, space, residues, [] {});
    }
    return joinResidues(plan, residues);
}

}  // namespace magic_series
