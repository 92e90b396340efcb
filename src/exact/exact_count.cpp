// Subtracting 1, 2, ..., n from the sorted elements of a magic series of order n leaves a partition of
// T = n*n*(n-1)/2 into at most n parts, each at most m = n*n - n; the count is the coefficient of q^T in
//
//     product over i = 1..n of (1 - q^(m+i)) / (1 - q^i).
//
// The numerator expands as the sum over t of (-1)^t q^(t*m + t(t+1)/2) [n choose t]_q, so the count is
//
//     sum over t of (-1)^t sum over j of b_t(j) P(top_t - j),     top_t = T - t*m - t(t+1)/2,
//
// where b_t are the coefficients of the Gaussian binomial [n choose t]_q (degree t(n-t)) and P(x) counts the
// partitions of x into parts of at most n. Only the t with top_t >= 0 count, about n/2 of them, and their
// windows of P are disjoint and lie lower as t grows.
//
// P comes from n passes c[x] += c[x - i], run block by block as a stream: pass i lags behind the block, so every
// value it reads is final for pass i and not yet touched by pass i+1, and a sliding buffer of about n*n/2
// coefficients holds all that is still needed. Each final value of P is used by at most one window at once and
// then dropped, so memory grows as n*n, not as T.
//
// All of it runs modulo primes just below 2^31, eight primes side by side as one short vector of residues. The
// residues are joined by the Chinese remainder theorem. The answer is at most C(n*n, n), the number of all
// n-element sets, and the primes are taken so that even without any one group of them their product exceeds
// that bound: the true count is then the only number below the bound that agrees with any such set of groups,
// so residues with one wrong group join to a number above it.
#include "exact/exact_count.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace magic_series {

namespace {

// One coefficient's residues modulo each prime of a group, side by side: a group of eight fills an AVX2 register.
template <int lanes> struct alignas(4 * lanes) Residues {
    std::uint32_t lane[lanes];
};

// On x86-64 Linux the inner loops are compiled for AVX-512, for AVX2 and for the x86-64 baseline, and the loader
// picks the version the processor can run. Not under ThreadSanitizer, whose runtime is not ready when the loader
// makes that choice.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define VECTOR_CLONES [[gnu::target_clones("avx512f", "avx2", "default")]]
#else
#define VECTOR_CLONES
#endif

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

namespace {

// (a + b) mod p and (a - b) mod p for residues a, b below p < 2^31: of the result and the result corrected by p,
// the right one is the smaller, since a wrong correction wraps around to above 2^31. One vector minimum.
std::uint32_t addModulo(std::uint32_t a, std::uint32_t b, std::uint32_t p)
{
    const std::uint32_t sum = a + b;
    return std::min(sum, sum - p);
}

std::uint32_t subtractModulo(std::uint32_t a, std::uint32_t b, std::uint32_t p)
{
    const std::uint32_t difference = a - b;
    return std::min(difference, difference + p);
}

// Each step of these loops reads what a step at most a few before it wrote: a division by (1 - q^a) reads a steps
// back, pass i reads i >= 3 steps back. A vector holding more coefficients than that would compute several steps
// from values not yet written; GCC 12's run-time checks let such loops through. This ends a step, so that a
// vector never holds more than one coefficient's lanes. A group's 32 bytes are half the widest vector, so its
// passes, reading at least three coefficients back, need no such end; divisions do.
inline void endOfStep()
{
#if defined(__GNUC__)
    asm volatile("" ::: "memory");
#endif
}

// Lane by lane, as values: the compiler makes each of these a vector operation without asking whether its
// operands overlap.
template <int lanes>
Residues<lanes> addedModulo(const Residues<lanes>& a, const Residues<lanes>& b, const Residues<lanes>& primes)
{
    Residues<lanes> sum;
    for (int l = 0; l < lanes; ++l) {
        sum.lane[l] = addModulo(a.lane[l], b.lane[l], primes.lane[l]);
    }
    return sum;
}

template <int lanes>
void addResidues(Residues<lanes>& target, const Residues<lanes>& source, const Residues<lanes>& primes)
{
    target = addedModulo(target, source, primes);
}

template <int lanes>
void subtractResidues(Residues<lanes>& target, const Residues<lanes>& source, const Residues<lanes>& primes)
{
    Residues<lanes> difference;
    for (int l = 0; l < lanes; ++l) {
        difference.lane[l] = subtractModulo(target.lane[l], source.lane[l], primes.lane[l]);
    }
    target = difference;
}

// c[x] -= c[x - a] for x from `last` down to a: times (1 - q^a), in place.
template <int lanes> void multiplyByOneMinusPower(Residues<lanes>* c, long a, long last, const Residues<lanes>& primes)
{
    for (long x = last; x >= a; --x) {
        subtractResidues(c[x], c[x - a], primes);
    }
}

// c[x] += c[x - a] for x from a up to `last`: divided by (1 - q^a), in place, as a power series.
template <int lanes> void divideByOneMinusPower(Residues<lanes>* c, long a, long last, const Residues<lanes>& primes)
{
    for (long x = a; x <= last; ++x) {
        addResidues(c[x], c[x - a], primes);
        endOfStep();
    }
}

// The coefficients of [n choose t]_q, stepped from one t to the next. They are symmetric, b(j) = b(degree - j), so
// only b(0) .. b(degree / 2) are kept: half the room. Both steps compute each coefficient from lower ones only, so
// that half of the next t needs no more than the lower half of this one. The division by (1 - q^a) is exact, so
// the power series stops where the kept half does.
template <int lanes> struct GaussianBinomial {
    int n;
    int t;
    Residues<lanes>* b;  // b[j], j = 0 .. t(n-t) / 2

    long degree() const
    {
        return static_cast<long>(t) * (n - t);
    }
};

// [n choose t+1] = [n choose t] (1 - q^(n-t)) / (1 - q^(t+1)), for t + 1 <= n / 2, where the degree grows: the
// new half starts from the old coefficients above the old half, b(j) = b(degree - j).
template <int lanes> void stepUp(GaussianBinomial<lanes>& g, const Residues<lanes>& primes)
{
    const long degree = g.degree();
    const long half = degree / 2;
    const long newHalf = static_cast<long>(g.t + 1) * (g.n - g.t - 1) / 2;
    for (long j = half + 1; j <= newHalf; ++j) {
        g.b[j] = j <= degree ? g.b[degree - j] : Residues<lanes>{};
    }
    multiplyByOneMinusPower(g.b, g.n - g.t, newHalf, primes);
    divideByOneMinusPower(g.b, g.t + 1, newHalf, primes);
    ++g.t;
}

// [n choose t-1] = [n choose t] (1 - q^t) / (1 - q^(n-t+1)), for t <= n / 2, where the degree shrinks.
template <int lanes> void stepDown(GaussianBinomial<lanes>& g, const Residues<lanes>& primes)
{
    const long newHalf = static_cast<long>(g.t - 1) * (g.n - g.t + 1) / 2;
    multiplyByOneMinusPower(g.b, g.t, newHalf, primes);
    divideByOneMinusPower(g.b, g.n - g.t + 1, newHalf, primes);
    --g.t;
}

// Products of two residues summed per lane, kept below p*p by one correction per step: p*p < 2^62 leaves room.
template <int lanes> struct ProductSum {
    std::int64_t lane[lanes] = {};
};

// sum += b[k * step] * p[k] for k from 0 to count - 1.
template <int lanes>
void addProducts(ProductSum<lanes>& sum,
                 const Residues<lanes>* b,
                 long step,
                 const Residues<lanes>* p,
                 long count,
                 const Residues<lanes>& primes)
{
    std::int64_t squares[lanes];
    for (int l = 0; l < lanes; ++l) {
        squares[l] = static_cast<std::int64_t>(primes.lane[l]) * primes.lane[l];
    }
    for (long k = 0; k < count; ++k) {
        const Residues<lanes>& coefficient = b[k * step];
        const Residues<lanes>& partitions = p[k];
        for (int l = 0; l < lanes; ++l) {
            const std::int64_t next = sum.lane[l] + static_cast<std::int64_t>(coefficient.lane[l]) * partitions.lane[l];
            sum.lane[l] = next >= squares[l] ? next - squares[l] : next;
        }
    }
}

// sum += b(top - x) P[x] for x from `from` to `to`, with P[x] at p[x - base], b the binomial's coefficients: those
// above its kept half, b(j) = b(degree - j), read upwards, the others downwards.
template <int lanes>
void addWindowProducts(ProductSum<lanes>& sum,
                       const GaussianBinomial<lanes>& binomial,
                       long top,
                       const Residues<lanes>* p,
                       long base,
                       long from,
                       long to,
                       const Residues<lanes>& primes)
{
    const long bottom = top - binomial.degree();
    const long upperHalfTo = std::min(to, top - binomial.degree() / 2 - 1);  // where top - x > degree / 2
    if (from <= upperHalfTo) {
        addProducts(sum, binomial.b + (from - bottom), 1, p + (from - base), upperHalfTo - from + 1, primes);
    }
    const long lowerHalfFrom = std::max(from, upperHalfTo + 1);
    if (lowerHalfFrom <= to) {
        addProducts(
            sum, binomial.b + (top - lowerHalfFrom), -1, p + (lowerHalfFrom - base), to - lowerHalfFrom + 1, primes);
    }
}

// Pass i lags i(i-1)/2 behind the block: then c[x - i] has had pass i and not yet pass i+1, and c[x] has had pass
// i-1, exactly as in pass-after-pass order.
long passLag(int i)
{
    return static_cast<long>(i) * (i - 1) / 2;
}

// 256 KiB of coefficients: a block and its passes' lag stay in the second-level cache.
constexpr long blockLength = 8192;

// Passes run in runs of this many: each value is then brought from the second-level cache once a run instead of
// once a pass.
constexpr int fusedPasses = 8;

// Passes i to i + count - 1 over one block, on a buffer that holds x from `base` on. At step x, pass i + r works on
// y_r = x - back[r], back[r] = passLag(i + r) - passLag(i), in order of r, reading c[y_r - i - r], which is
// y_(r+1): so c[y_r] has just had pass i + r - 1 at this step, and c[y_(r+1)] had pass i + r at an earlier step
// and gets pass i + r + 1 right after, exactly as in pass-after-pass order. Each step loads count + 1 values and
// stores count, instead of two loads and a store per pass. Steps where some pass of the run falls outside its
// window (at the stream's two ends) check each pass.
template <int lanes, int count>
void runFusedPasses(Residues<lanes>* c, long base, int i, long blockStart, long target, const Residues<lanes>& primes)
{
    long back[count + 1];
    long lower[count];  // pass i + r works at the steps lower[r] <= x < upper[r]
    long upper[count];
    for (int r = 0; r < count; ++r) {
        back[r] = passLag(i + r) - passLag(i);
        lower[r] = std::max(blockStart - passLag(i), i + r + back[r]);
        upper[r] = std::min(blockStart + blockLength - passLag(i), target + 1 + back[r]);
    }
    back[count] = passLag(i + count) - passLag(i);
    const auto checkedSteps = [&](long from, long to) {
        for (long x = from; x < to; ++x) {
            for (int r = 0; r < count; ++r) {
                if (x >= lower[r] && x < upper[r]) {
                    Residues<lanes>& value = c[x - back[r] - base];
                    value = addedModulo(value, c[x - back[r + 1] - base], primes);
                }
            }
        }
    };
    // lower and upper grow with r: every pass works at the steps from lower[count - 1] up to upper[0].
    const long allFrom = lower[count - 1];
    const long allTo = std::max(allFrom, upper[0]);
    checkedSteps(lower[0], std::min(allFrom, upper[count - 1]));
    for (long x = allFrom; x < allTo; ++x) {
        Residues<lanes>* const at = c + (x - base);
        Residues<lanes> value[count + 1];
#pragma GCC unroll 16
        for (int r = 0; r <= count; ++r) {
            value[r] = at[-back[r]];
        }
#pragma GCC unroll 16
        for (int r = 0; r < count; ++r) {
            at[-back[r]] = addedModulo(value[r], value[r + 1], primes);
        }
    }
    checkedSteps(allTo, upper[count - 1]);
}

// Passes `first` to `last` over one block: in fused runs of eight while there are eight, then one run of the rest.
// Under AddressSanitizer, the rest goes in runs of four, two and one: runs of the other lengths are checked there
// through its slow path, which made the sanitized tests seven times as slow.
template <int lanes>
void runPasses(
    Residues<lanes>* c, long base, int first, int last, long blockStart, long target, const Residues<lanes>& primes)
{
    int i = first;
    for (; i + fusedPasses - 1 <= last; i += fusedPasses) {
        runFusedPasses<lanes, fusedPasses>(c, base, i, blockStart, target, primes);
    }
    static_assert(fusedPasses == 8, "a run of each shorter length below");
#if defined(__SANITIZE_ADDRESS__)
    for (const int length : {4, 2, 1}) {
        if (i + length - 1 <= last) {
            length == 4   ? runFusedPasses<lanes, 4>(c, base, i, blockStart, target, primes)
            : length == 2 ? runFusedPasses<lanes, 2>(c, base, i, blockStart, target, primes)
                          : runFusedPasses<lanes, 1>(c, base, i, blockStart, target, primes);
            i += length;
        }
    }
#else
    switch (last - i + 1) {
    case 7:
        runFusedPasses<lanes, 7>(c, base, i, blockStart, target, primes);
        break;
    case 6:
        runFusedPasses<lanes, 6>(c, base, i, blockStart, target, primes);
        break;
    case 5:
        runFusedPasses<lanes, 5>(c, base, i, blockStart, target, primes);
        break;
    case 4:
        runFusedPasses<lanes, 4>(c, base, i, blockStart, target, primes);
        break;
    case 3:
        runFusedPasses<lanes, 3>(c, base, i, blockStart, target, primes);
        break;
    case 2:
        runFusedPasses<lanes, 2>(c, base, i, blockStart, target, primes);
        break;
    case 1:
        runFusedPasses<lanes, 1>(c, base, i, blockStart, target, primes);
        break;
    default:
        break;
    }
#endif
}

// The numerator's terms in the order the stream meets them: t from the largest down to 0, each over its window
// top_t - t(n-t) .. top_t of P.
template <int lanes> struct NumeratorTerms {
    long largestPart;  // m
    long target;
    GaussianBinomial<lanes> binomial;
    ProductSum<lanes> sum;
    Residues<lanes> total{};  // the signed sum of the finished terms

    long top() const
    {
        const long t = binomial.t;
        return target - t * largestPart - t * (t + 1) / 2;
    }
};

// The largest t whose term has a window: top_t >= 0.
long largestTerm(int n, long target)
{
    const long largestPart = static_cast<long>(n) * n - n;
    long largestT = 0;
    while (largestT < n && target - (largestT + 1) * largestPart - (largestT + 1) * (largestT + 2) / 2 >= 0) {
        ++largestT;
    }
    return largestT;
}

// Room for the kept half of every [n choose t] with t up to largestTerm.
long binomialRoom(int n, long target)
{
    const long largestT = largestTerm(n, target);
    long room = 1;
    for (long t = 0; t <= largestT; ++t) {
        room = std::max(room, t * (n - t) / 2 + 1);
    }
    return room;
}

template <int lanes>
NumeratorTerms<lanes> startNumerator(int n, long target, Residues<lanes>* room, const Residues<lanes>& primes)
{
    NumeratorTerms<lanes> terms{static_cast<long>(n) * n - n, target, {n, 0, room}, {}, {}};
    std::fill_n(room[0].lane, lanes, 1u);
    const long largestT = largestTerm(n, target);
    while (terms.binomial.t < largestT) {
        stepUp(terms.binomial, primes);
    }
    return terms;
}

// Takes in the final values P[from .. to] (at p[x - base]), finishing every term whose window they complete.
template <int lanes>
void consumePartitions(NumeratorTerms<lanes>& terms,
                       const Residues<lanes>* p,
                       long base,
                       long from,
                       long to,
                       const Residues<lanes>& primes)
{
    while (terms.binomial.t >= 0 && from <= to) {
        const long top = terms.top();
        const long bottom = top - terms.binomial.degree();
        const long windowFrom = std::max(from, bottom);
        const long windowTo = std::min(to, top);
        if (windowFrom <= windowTo) {
            addWindowProducts(terms.sum, terms.binomial, top, p, base, windowFrom, windowTo, primes);
        }
        if (top > to) {
            return;  // this term's window goes on past these values
        }
        Residues<lanes> term;
        for (int l = 0; l < lanes; ++l) {
            term.lane[l] = static_cast<std::uint32_t>(terms.sum.lane[l] % primes.lane[l]);
        }
        if (terms.binomial.t % 2 == 0) {
            addResidues(terms.total, term, primes);
        } else {
            subtractResidues(terms.total, term, primes);
        }
        terms.sum = {};
        from = std::max(from, top + 1);
        if (terms.binomial.t == 0) {
            terms.binomial.t = -1;  // all terms done
            return;
        }
        stepDown(terms.binomial, primes);
    }
}

// A group's working space, taken from the system directly, so that running short of it is an answer (the group is
// tried again alone, or its order declared out of memory) rather than an exception. Zeroed.
template <int lanes> struct WorkingSpace {
    Residues<lanes>* values = nullptr;

    explicit WorkingSpace(long count)
    {
        const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(Residues<lanes>);
        values = static_cast<Residues<lanes>*>(std::aligned_alloc(alignof(Residues<lanes>), bytes));
        if (values != nullptr) {
            std::memset(static_cast<void*>(values), 0, bytes);
        }
    }
    ~WorkingSpace()
    {
        std::free(values);
    }
    WorkingSpace(const WorkingSpace&) = delete;
    WorkingSpace& operator=(const WorkingSpace&) = delete;
};

// Values at or below blockStart - finalLag(n) have had passes 1 to n: they are P for order n. The first two passes
// are in closed form and lag not at all.
long finalLag(int n)
{
    return n >= 3 ? passLag(n) : 0;
}

// One order of a stream: its terms take in the values of P as pass `order` makes them final.
template <int lanes> struct StreamOrder {
    int order;
    long target;
    NumeratorTerms<lanes> terms;

    bool done() const
    {
        return terms.binomial.t < 0;
    }
    // Whether the values made final in the block from blockStart reach the window of the order's next term.
    bool needsBlock(long blockStart) const
    {
        return !done() && blockStart + blockLength - finalLag(order) - 1 >= terms.top() - terms.binomial.degree();
    }
};

// The count of each of `orders` (ascending) modulo a group's primes, all in one stream that runs the passes of the
// largest and stops after pass n wherever order n needs the values that pass made final; false when the working
// space cannot be had. orderDone(k, counts) is called as soon as the k-th order's counts are known, blockDone
// after each block of the stream; either stops the stream by returning false.
template <int lanes>
StreamEnd countOrdersModulo(const std::vector<int>& orders,
                            const Residues<lanes>& primes,
                            const std::function<bool(std::size_t, const Residues<lanes>&)>& orderDone,
                            const std::function<bool()>& blockDone)
{
    // The buffer holds x from `base` on. A block needs passLag(n + 1) values below it; when it reaches the buffer's
    // end, those values move to the front. Beside it, room for each order's Gaussian binomial coefficients.
    const int largest = orders.back();
    const long target = orderTarget(largest);
    const long history = passLag(std::max(largest, 2) + 1);
    const long bufferLength = 2 * history + blockLength;
    long length = bufferLength;
    for (const int n : orders) {
        length += binomialRoom(n, orderTarget(n));
    }
    const WorkingSpace<lanes> space(length);
    if (space.values == nullptr) {
        return StreamEnd::outOfMemory;
    }
    Residues<lanes>* const buffer = space.values;
    std::vector<StreamOrder<lanes>> streamOrders;
    streamOrders.reserve(orders.size());
    Residues<lanes>* room = space.values + bufferLength;
    for (const int n : orders) {
        streamOrders.push_back({n, orderTarget(n), startNumerator(n, orderTarget(n), room, primes)});
        room += binomialRoom(n, orderTarget(n));
    }
    std::size_t ordersDone = 0;
    long base = 0;
    for (long blockStart = 0; ordersDone < orders.size(); blockStart += blockLength) {
        if (blockStart + blockLength > base + bufferLength) {
            const long newBase = blockStart - history;
            std::memmove(buffer,
                         buffer + (newBase - base),
                         static_cast<std::size_t>(base + bufferLength - newBase) * sizeof(Residues<lanes>));
            base = newBase;
        }
        // The first two passes in closed form: there are x/2 + 1 partitions of x into ones and twos (for n < 2
        // only x = 0 is ever read, and it holds 1). One division per block, then a step up at every even x.
        Residues<lanes> ones;
        std::fill_n(ones.lane, lanes, 1u);
        Residues<lanes> partitions;
        for (int l = 0; l < lanes; ++l) {
            partitions.lane[l] = static_cast<std::uint32_t>((blockStart / 2) % primes.lane[l]);  // blockStart is even
        }
        const long initialisedTo = std::min(blockStart + blockLength, target + 1);
        for (long x = blockStart; x < initialisedTo; ++x) {
            if (x % 2 == 0) {
                addResidues(partitions, ones, primes);
            }
            buffer[x - base] = partitions;
        }
        int passesDone = 2;
        for (std::size_t k = 0; k < streamOrders.size(); ++k) {
            StreamOrder<lanes>& streamOrder = streamOrders[k];
            if (!streamOrder.needsBlock(blockStart)) {
                continue;
            }
            if (streamOrder.order > passesDone) {
                runPasses(buffer, base, passesDone + 1, streamOrder.order, blockStart, target, primes);
                passesDone = streamOrder.order;
            }
            const long lag = finalLag(streamOrder.order);
            const long finalFrom = std::max(0L, blockStart - lag);
            const long finalTo = std::min(streamOrder.target, blockStart + blockLength - lag - 1);
            consumePartitions(streamOrder.terms, buffer, base, finalFrom, finalTo, primes);
            if (streamOrder.done()) {
                ++ordersDone;
                if (!orderDone(k, streamOrder.terms.total)) {
                    return StreamEnd::stopped;
                }
            }
        }
        if (passesDone < largest) {
            runPasses(buffer, base, passesDone + 1, largest, blockStart, target, primes);
        }
        if (!blockDone()) {
            return StreamEnd::stopped;
        }
    }
    return StreamEnd::finished;
}

// The work of a group: every loop of it is inlined into this function (flatten), so each of its clones is the whole
// work compiled for one vector width, the one the loader picks.
VECTOR_CLONES [[gnu::flatten]] StreamEnd
countEightPrimes(const std::vector<int>& orders,
                 const Residues<primesPerGroup>& primes,
                 const std::function<bool(std::size_t, const Residues<primesPerGroup>&)>& orderDone,
                 const std::function<bool()>& blockDone)
{
    return countOrdersModulo(orders, primes, orderDone, blockDone);
}

}  // namespace

std::vector<std::uint32_t> largestPrimes(std::size_t count)
{
    std::vector<std::uint32_t> primes;
    for (std::uint32_t candidate = primeCeiling - 1; primes.size() < count; candidate -= 2) {
        if (isPrime(candidate)) {
            primes.push_back(candidate);
        }
    }
    return primes;
}

long orderTarget(int n)
{
    return static_cast<long>(n) * n * (n - 1) / 2;
}

mpz_class seriesBound(int n)
{
    mpz_class bound;
    mpz_bin_uiui(bound.get_mpz_t(), static_cast<unsigned long>(n) * n, static_cast<unsigned long>(n));
    return bound;
}

OrderPlan planOrder(int n)
{
    // Whole groups of the largest primes below 2^31. The first group has the largest primes, so the others exceed
    // the bound without any one group once they do without the first. About 31 bits a prime, so a first guess
    // seldom needs to grow.
    const mpz_class bound = seriesBound(n);
    const std::size_t guess = (mpz_sizeinbase(bound.get_mpz_t(), 2) / 30 / primesPerGroup + 2) * primesPerGroup;
    std::vector<std::uint32_t> candidates = largestPrimes(guess);
    mpz_class productBeyondFirstGroup = 1;
    std::size_t taken = primesPerGroup;
    while (productBeyondFirstGroup <= bound || taken % primesPerGroup != 0) {
        if (taken == candidates.size()) {
            candidates = largestPrimes(candidates.size() + primesPerGroup);
        }
        productBeyondFirstGroup *= candidates[taken];
        ++taken;
    }
    candidates.resize(taken);
    return {n, orderTarget(n), std::move(candidates)};
}

OrderProgress startOrder(int n)
{
    OrderProgress order{planOrder(n), {}, {}, {}};
    order.residues.resize(order.plan.primes.size());
    order.known.resize(static_cast<std::size_t>(groupCount(order.plan)));
    order.sources.resize(order.known.size());
    return order;
}

long groupCount(const OrderPlan& plan)
{
    return static_cast<long>(plan.primes.size()) / primesPerGroup;
}

PrimeGroup primeGroup(const OrderPlan&, long group)
{
    return {static_cast<std::size_t>(group) * primesPerGroup, primesPerGroup};
}

long blocksPerGroup(const OrderPlan& plan)
{
    return (plan.target + finalLag(plan.order)) / blockLength + 1;
}

std::size_t streamBufferBytes(int largestOrder)
{
    return static_cast<std::size_t>(2 * passLag(std::max(largestOrder, 2) + 1) + blockLength) *
           sizeof(Residues<primesPerGroup>);
}

std::size_t streamOrderBytes(int n)
{
    return static_cast<std::size_t>(binomialRoom(n, orderTarget(n))) * sizeof(Residues<primesPerGroup>);
}

StreamEnd countModuloPrimes(const std::vector<int>& orders,
                            const GroupResidues& primes,
                            const std::function<bool(std::size_t, const GroupResidues&)>& orderDone,
                            const std::function<bool()>& blockDone)
{
    Residues<primesPerGroup> lanes;
    std::copy(primes.begin(), primes.end(), lanes.lane);
    return countEightPrimes(
        orders,
        lanes,
        [&](std::size_t index, const Residues<primesPerGroup>& counts) {
            GroupResidues residues;
            std::copy_n(counts.lane, primesPerGroup, residues.begin());
            return orderDone(index, residues);
        },
        blockDone);
}

bool countGroup(const OrderPlan& plan,
                long group,
                std::vector<std::uint32_t>& residues,
                const std::function<void()>& blockDone)
{
    const PrimeGroup place = primeGroup(plan, group);
    GroupResidues primes;
    std::copy_n(plan.primes.begin() + static_cast<long>(place.first), primesPerGroup, primes.begin());
    const StreamEnd end = countModuloPrimes(
        {plan.order},
        primes,
        [&](std::size_t, const GroupResidues& counts) {
            std::copy(counts.begin(), counts.end(), residues.begin() + static_cast<long>(place.first));
            return true;
        },
        [&] {
            blockDone();
            return true;
        });
    return end == StreamEnd::finished;
}

mpz_class joinResidues(const OrderPlan& plan, const std::vector<std::uint32_t>& residues, long leftOut)
{
    mpz_class value = 0;
    mpz_class modulus = 1;
    for (std::size_t j = 0; j < plan.primes.size(); ++j) {
        if (static_cast<long>(j / primesPerGroup) == leftOut) {
            continue;
        }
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

ProvenCount proveCount(const OrderPlan& plan, const std::vector<std::uint32_t>& residues)
{
    const mpz_class bound = seriesBound(plan.order);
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

mpz_class exactSeriesCount(int n)
{
    const OrderPlan plan = planOrder(n);
    std::vector<std::uint32_t> residues(plan.primes.size());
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
