#include "exact/residue/passes.h"

#include "common/kernel_choice.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace magic_series {

Position passLag(int i)
{
    return static_cast<Position>(i) * (i - 1) / 2;
}

Position finalLag(int n)
{
    return n >= 3 ? passLag(n) : 0;
}

Position historyLength(int largestOrder)
{
    return passLag(std::max(largestOrder, 2) + 1);
}

namespace {

// The steps from `from` up to `to` where every pass of a run works, two steps at once: pass i + r reads
// i + r >= 3 coefficients back, so neither step reads what the other writes. Returns the first step left over.
// As one vector of twice the lanes, copied in and out whole, for the compiler to vectorise as it can (the portable
// kernel; AVX2 and AVX-512 have their own below, where it did badly). Like every loop of the passes, left out of
// the address sanitizer's checks: instrumented, its values' scopes would be marked on a stack that the uninstrumented
// passes never clear, and a later function there would be told of a use after scope.
struct CompilersVectors {
    template <int lanes, int count>
    [[gnu::always_inline]] [[gnu::no_sanitize_address]] static Position twoStepsAtOnce(Residues<lanes>* c,
                                                                                       Position base,
                                                                                       const Position* back,
                                                                                       Position from,
                                                                                       Position to,
                                                                                       const Residues<lanes>& primes)
    {
        Residues<2 * lanes> twoPrimes;
        std::copy_n(primes.lane, lanes, twoPrimes.lane);
        std::copy_n(primes.lane, lanes, twoPrimes.lane + lanes);
        Position x = from;
        for (; x + 1 < to; x += 2) {
            Residues<lanes>* const at = c + (x - base);
            Residues<2 * lanes> value[count + 1];
#pragma GCC unroll 16
            for (int r = 0; r <= count; ++r) {
                std::memcpy(&value[r], at - back[r], sizeof value[r]);
            }
#pragma GCC unroll 16
            for (int r = 0; r < count; ++r) {
                const Residues<2 * lanes> sum = addedModulo(value[r], value[r + 1], twoPrimes);
                std::memcpy(at - back[r], &sum, sizeof sum);
            }
        }
        return x;
    }
};

#if defined(__x86_64__) && defined(__GNUC__)
// The same steps with AVX2, one coefficient's eight residues a register, two registers a step pair. Left to itself
// the compiler splits the pair's 64 bytes into 16-byte pieces and passes them through the stack, at five times the
// cycles; here each pass loads the next pass's two values, adds, and stores, all in registers.
struct Avx2Vectors {
    // (a + b) mod p lane by lane, as addModulo: the smaller of the sum and the sum less p.
    [[gnu::target("avx2")]] [[gnu::always_inline]] [[gnu::no_sanitize_address]] static __m256i
    added(__m256i a, __m256i b, __m256i p)
    {
        const __m256i sum = _mm256_add_epi32(a, b);
        return _mm256_min_epu32(sum, _mm256_sub_epi32(sum, p));
    }

    template <int lanes, int count>
    [[gnu::target("avx2")]] [[gnu::no_sanitize_address]] static Position twoStepsAtOnce(Residues<lanes>* c,
                                                                                        Position base,
                                                                                        const Position* back,
                                                                                        Position from,
                                                                                        Position to,
                                                                                        const Residues<lanes>& primes)
    {
        static_assert(sizeof(Residues<lanes>) == sizeof(__m256i), "one coefficient a register");
        const __m256i p = _mm256_load_si256(reinterpret_cast<const __m256i*>(primes.lane));
        Position x = from;
        for (; x + 1 < to; x += 2) {
            __m256i* const at = reinterpret_cast<__m256i*>(c + (x - base));
            __m256i first = _mm256_load_si256(at - back[0]);
            __m256i second = _mm256_load_si256(at - back[0] + 1);
#pragma GCC unroll 16
            for (int r = 0; r < count; ++r) {
                const __m256i nextFirst = _mm256_load_si256(at - back[r + 1]);
                const __m256i nextSecond = _mm256_load_si256(at - back[r + 1] + 1);
                _mm256_store_si256(at - back[r], added(first, nextFirst, p));
                _mm256_store_si256(at - back[r] + 1, added(second, nextSecond, p));
                first = nextFirst;
                second = nextSecond;
            }
        }
        return x;
    }
};

// The same steps with AVX-512, both coefficients of a step pair in one register. The compiler's own vectors did this
// well for runs of eight passes, but a run of one went one lane at a time through the stack, at twelve times these
// cycles, and runs of two and three took half as long again: a table of orders cuts its blocks' passes into such
// short runs wherever its orders end, and ran three times as long as with AVX2.
struct Avx512Vectors {
    static constexpr __mmask16 allLanes = 0xffff;

    [[gnu::target("avx512f")]] [[gnu::always_inline]] [[gnu::no_sanitize_address]] static __m512i
    added(__m512i a, __m512i b, __m512i p)
    {
        // Masked with every lane on, which is the plain minimum: GCC 12's unmasked form starts from an undefined
        // vector and warns of it as uninitialised.
        const __m512i sum = _mm512_add_epi32(a, b);
        return _mm512_mask_min_epu32(sum, allLanes, sum, _mm512_sub_epi32(sum, p));
    }

    template <int lanes, int count>
    [[gnu::target("avx512f")]] [[gnu::no_sanitize_address]] static Position
    twoStepsAtOnce(Residues<lanes>* c,
                   Position base,
                   const Position* back,
                   Position from,
                   Position to,
                   const Residues<lanes>& primes)
    {
        static_assert(2 * sizeof(Residues<lanes>) == sizeof(__m512i), "two coefficients a register");
        Residues<2 * lanes> twoPrimes;
        std::copy_n(primes.lane, lanes, twoPrimes.lane);
        std::copy_n(primes.lane, lanes, twoPrimes.lane + lanes);
        const __m512i p = _mm512_load_si512(twoPrimes.lane);
        Position x = from;
        for (; x + 1 < to; x += 2) {
            Residues<lanes>* const at = c + (x - base);
            __m512i value = _mm512_loadu_si512(at - back[0]);
#pragma GCC unroll 16
            for (int r = 0; r < count; ++r) {
                const __m512i next = _mm512_loadu_si512(at - back[r + 1]);
                _mm512_storeu_si512(at - back[r], added(value, next, p));
                value = next;
            }
        }
        return x;
    }
};
#endif

// Passes i to i + count - 1 over one block, on values that hold position x at c[x - base]. At step x, pass i + r
// works on y_r = x - back[r], back[r] = passLag(i + r) - passLag(i), in order of r, reading c[y_r - i - r], which is
// y_(r+1): so c[y_r] has just had pass i + r - 1 at this step, and c[y_(r+1)] had pass i + r at an earlier step
// and gets pass i + r + 1 right after, exactly as in pass-after-pass order. Each step loads count + 1 values and
// stores count, instead of two loads and a store per pass. Steps where some pass of the run falls outside its
// window (at the stream's two ends) check each pass.
template <int lanes, int count, class VectorSteps>
[[gnu::no_sanitize_address]] void runFusedPasses(
    Residues<lanes>* c, Position base, int i, Position blockStart, Position target, const Residues<lanes>& primes)
{
    Position back[count + 1];
    Position lower[count];  // pass i + r works at the steps lower[r] <= x < upper[r]
    Position upper[count];
    for (int r = 0; r < count; ++r) {
        back[r] = passLag(i + r) - passLag(i);
        lower[r] = std::max(blockStart - passLag(i), i + r + back[r]);
        upper[r] = std::min(blockStart + blockLength - passLag(i), target + 1 + back[r]);
    }
    back[count] = passLag(i + count) - passLag(i);
    const auto checkedSteps = [&](Position from, Position to) {
        for (Position x = from; x < to; ++x) {
            for (int r = 0; r < count; ++r) {
                if (x >= lower[r] && x < upper[r]) {
                    Residues<lanes>& value = c[x - back[r] - base];
                    value = addedModulo(value, c[x - back[r + 1] - base], primes);
                }
            }
        }
    };
    // lower and upper grow with r: every pass works at the steps from lower[count - 1] up to upper[0].
    const Position allFrom = lower[count - 1];
    const Position allTo = std::max(allFrom, upper[0]);
    checkedSteps(lower[0], std::min(allFrom, upper[count - 1]));
    const Position x = VectorSteps::template twoStepsAtOnce<lanes, count>(c, base, back, allFrom, allTo, primes);
    checkedSteps(x, upper[count - 1]);
}

// Passes `first` to `last` over one block: in fused runs of eight while there are eight, then one run of the rest.
// Under AddressSanitizer, the rest goes in runs of four, two and one: runs of the other lengths are checked there
// through its slow path, which made the sanitized tests seven times as slow.
template <int lanes, class VectorSteps>
[[gnu::no_sanitize_address]] void runPasses(Residues<lanes>* c,
                                            Position base,
                                            int first,
                                            int last,
                                            Position blockStart,
                                            Position target,
                                            const Residues<lanes>& primes)
{
    int i = first;
    for (; i + fusedPasses - 1 <= last; i += fusedPasses) {
        runFusedPasses<lanes, fusedPasses, VectorSteps>(c, base, i, blockStart, target, primes);
    }
    static_assert(fusedPasses == 8, "a run of each shorter length below");
#if defined(__SANITIZE_ADDRESS__)
    for (const int length : {4, 2, 1}) {
        if (i + length - 1 <= last) {
            length == 4   ? runFusedPasses<lanes, 4, VectorSteps>(c, base, i, blockStart, target, primes)
            : length == 2 ? runFusedPasses<lanes, 2, VectorSteps>(c, base, i, blockStart, target, primes)
                          : runFusedPasses<lanes, 1, VectorSteps>(c, base, i, blockStart, target, primes);
            i += length;
        }
    }
#else
    switch (last - i + 1) {
    case 7:
        runFusedPasses<lanes, 7, VectorSteps>(c, base, i, blockStart, target, primes);
        break;
    case 6:
        runFusedPasses<lanes, 6, VectorSteps>(c, base, i, blockStart, target, primes);
        break;
    case 5:
        runFusedPasses<lanes, 5, VectorSteps>(c, base, i, blockStart, target, primes);
        break;
    case 4:
        runFusedPasses<lanes, 4, VectorSteps>(c, base, i, blockStart, target, primes);
        break;
    case 3:
        runFusedPasses<lanes, 3, VectorSteps>(c, base, i, blockStart, target, primes);
        break;
    case 2:
        runFusedPasses<lanes, 2, VectorSteps>(c, base, i, blockStart, target, primes);
        break;
    case 1:
        runFusedPasses<lanes, 1, VectorSteps>(c, base, i, blockStart, target, primes);
        break;
    default:
        break;
    }
#endif
}

}  // namespace

// The hot loops of a group, compiled once for each kernel (common/kernel_choice.h): each with every loop
// inlined into it (flatten), so that each is the loop compiled for one vector width, and kept apart from the stream's
// bookkeeping (noinline), which would otherwise crowd the loops out of their registers. The passes work on the ring
// alone, whose bounds the address sanitizer cannot see (it is the program's own mapping), so they are not
// instrumented: checking each access there cost a hundredfold and could find nothing.
#define GROUP_KERNEL(kernelNamespace, TARGET, VectorSteps)                                                             \
    namespace kernelNamespace {                                                                                        \
    TARGET [[gnu::flatten]] [[gnu::noinline]] [[gnu::no_sanitize_address]] void passes(GroupValues* c,                 \
                                                                                       Position base,                  \
                                                                                       int first,                      \
                                                                                       int last,                       \
                                                                                       Position blockStart,            \
                                                                                       Position target,                \
                                                                                       const GroupValues& primes)      \
    {                                                                                                                  \
        runPasses<primesPerGroup, VectorSteps>(c, base, first, last, blockStart, target, primes);                      \
    }                                                                                                                  \
    TARGET [[gnu::noinline]] void                                                                                      \
    startBlock(GroupValues* c, Position blockStart, Position length, const GroupValues& primes)                        \
    {                                                                                                                  \
        startPartitions(c, blockStart, length, primes);                                                                \
    }                                                                                                                  \
    TARGET [[gnu::flatten]] [[gnu::noinline]] void startTerms(                                                         \
        NumeratorTerms<primesPerGroup>& terms, int n, int dimension, GroupValues* room, const GroupValues& primes)     \
    {                                                                                                                  \
        terms = startNumerator(n, dimension, room, primes);                                                            \
    }                                                                                                                  \
    TARGET [[gnu::flatten]] [[gnu::noinline]] void consume(NumeratorTerms<primesPerGroup>& terms,                      \
                                                           const GroupValues* p,                                       \
                                                           Position base,                                              \
                                                           Position from,                                              \
                                                           Position to,                                                \
                                                           const GroupValues& primes)                                  \
    {                                                                                                                  \
        consumePartitions(terms, p, base, from, to, primes);                                                           \
    }                                                                                                                  \
    constexpr GroupKernel kernel{passes, startBlock, startTerms, consume};                                             \
    }

namespace {

// c[k] = P(blockStart + k) for partitions into ones and twos: one division, then a step up at every other k.
inline void startPartitions(GroupValues* c, Position blockStart, Position length, const GroupValues& primes)
{
    GroupValues partitions;
    for (int l = 0; l < primesPerGroup; ++l) {
        partitions.lane[l] = static_cast<std::uint32_t>((blockStart / 2) % primes.lane[l]);
    }
    GroupValues ones;
    std::fill_n(ones.lane, primesPerGroup, 1u);
    for (Position k = 0; k < length; ++k) {
        if (k % 2 == 0) {
            partitions = addedModulo(partitions, ones, primes);
        }
        c[k] = partitions;
    }
}

struct GroupKernel {
    void (*passes)(GroupValues*, Position, int, int, Position, Position, const GroupValues&);
    void (*startBlock)(GroupValues*, Position, Position, const GroupValues&);
    void (*startTerms)(NumeratorTerms<primesPerGroup>&, int, int, GroupValues*, const GroupValues&);
    void (*consume)(
        NumeratorTerms<primesPerGroup>&, const GroupValues*, Position, Position, Position, const GroupValues&);
};

GROUP_KERNEL(portable, , CompilersVectors)
#if defined(__x86_64__) && defined(__GNUC__)
GROUP_KERNEL(avx2, [[gnu::target("avx2")]], Avx2Vectors)
GROUP_KERNEL(avx512, [[gnu::target("avx512f")]], Avx512Vectors)
#endif

const GroupKernel& groupKernel()
{
#if defined(__x86_64__) && defined(__GNUC__)
    switch (activeKernel()) {
    case Kernel::avx512:
        return avx512::kernel;
    case Kernel::avx2:
        return avx2::kernel;
    case Kernel::portable:
        break;
    }
#endif
    return portable::kernel;
}

}  // namespace

void runGroupPasses(
    GroupValues* c, Position base, int first, int last, Position blockStart, Position target, const GroupValues& primes)
{
    groupKernel().passes(c, base, first, last, blockStart, target, primes);
}

void startGroupBlock(GroupValues* c, Position blockStart, Position length, const GroupValues& primes)
{
    groupKernel().startBlock(c, blockStart, length, primes);
}

void startGroupNumerator(
    NumeratorTerms<primesPerGroup>& terms, int n, int dimension, GroupValues* room, const GroupValues& primes)
{
    groupKernel().startTerms(terms, n, dimension, room, primes);
}

void consumeGroupPartitions(NumeratorTerms<primesPerGroup>& terms,
                            const GroupValues* p,
                            Position base,
                            Position from,
                            Position to,
                            const GroupValues& primes)
{
    groupKernel().consume(terms, p, base, from, to, primes);
}

}  // namespace magic_series
