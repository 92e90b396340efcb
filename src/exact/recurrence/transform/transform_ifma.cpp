// The transforms on AVX-512 IFMA: eight residues a vector, below 4p between the forward transform's levels and
// below 2p between the inverse's. A butterfly's product by its node's root is Shoup's, three 52-bit multiplies with
// the root's precomputed quotient (Harvey's lazy butterflies); the pointwise products are Montgomery's, so that a
// multiplier needs no quotients of its own. The last four levels of each 16 values run in two registers.
#include "exact/recurrence/transform/number_transform.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

// GCC 12's AVX-512 headers start some intrinsics (unpack, minimum, broadcast) from a value left undefined on
// purpose, which its own warnings then take for a mistake.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>

#include "exact/recurrence/transform/depth_first.h"

namespace magic_series {

namespace {

#define IFMA [[gnu::target("avx512f,avx512dq,avx512vl,avx512ifma")]]
#define IFMA_INLINE [[gnu::target("avx512f,avx512dq,avx512vl,avx512ifma"), gnu::always_inline]] inline
// Kept from GCC's interprocedural analysis, as the AVX2 levels are (transform_avx2.cpp).
#define IFMA_LEVELS [[gnu::target("avx512f,avx512dq,avx512vl,avx512ifma"), gnu::noipa]]

constexpr std::uint64_t mask52 = (std::uint64_t{1} << 52) - 1;

// p^-1 modulo 2^52, by Newton's iteration (each step doubles the bits that are right; p is its own inverse mod 8).
std::uint64_t inverseModulo52(std::uint64_t p)
{
    std::uint64_t x = p;
    for (int step = 0; step < 5; ++step) {
        x *= 2 - p * x;
    }
    return x & mask52;
}

// 2^52 modulo p, Montgomery's R.
std::uint64_t montgomeryRadix(std::uint64_t p)
{
    return (std::uint64_t{1} << 52) % p;
}

struct Constants {
    __m512i p;
    __m512i twoP;
    __m512i minusP;  // 2^52 - p: a product by it is minus the product by p, modulo 2^52
    __m512i mask;
    __m512i pInverse;
};

IFMA_INLINE Constants constantsOf(std::uint64_t prime)
{
    return {_mm512_set1_epi64(static_cast<long long>(prime)),
            _mm512_set1_epi64(static_cast<long long>(2 * prime)),
            _mm512_set1_epi64(static_cast<long long>((std::uint64_t{1} << 52) - prime)),
            _mm512_set1_epi64(static_cast<long long>(mask52)),
            _mm512_set1_epi64(static_cast<long long>(inverseModulo52(prime)))};
}

IFMA_INLINE __m512i load(const std::uint64_t* from)
{
    return _mm512_load_si512(from);
}

IFMA_INLINE void store(std::uint64_t* to, __m512i value)
{
    _mm512_store_si512(to, value);
}

// x - 2p where x >= 2p, else x: the difference wraps to above x where x < 2p.
IFMA_INLINE __m512i belowTwoP(__m512i x, const Constants& c)
{
    return _mm512_min_epu64(x, _mm512_sub_epi64(x, c.twoP));
}

// w t modulo p, in [0, 2p), for t < 2^52 and w < p with its quotient floor(w 2^52 / p).
IFMA_INLINE __m512i shoupProduct(__m512i t, __m512i w, __m512i quotient, const Constants& c)
{
    const __m512i zero = _mm512_setzero_si512();
    const __m512i q = _mm512_madd52hi_epu64(zero, quotient, t);
    const __m512i product = _mm512_madd52lo_epu64(zero, w, t);
    return _mm512_and_si512(_mm512_madd52lo_epu64(product, q, c.minusP), c.mask);
}

// a f / 2^52 modulo p, as hi - (m p)_hi, in (-p, p) before the p the callers add: a < 4p, f < p.
IFMA_INLINE __m512i montgomeryDifference(__m512i a, __m512i f, const Constants& c)
{
    const __m512i zero = _mm512_setzero_si512();
    const __m512i low = _mm512_madd52lo_epu64(zero, a, f);
    const __m512i high = _mm512_madd52hi_epu64(zero, a, f);
    const __m512i m = _mm512_madd52lo_epu64(zero, low, c.pInverse);
    return _mm512_sub_epi64(high, _mm512_madd52hi_epu64(zero, m, c.p));
}

// Cooley-Tukey (forward): x + s y, x - s y, for x, y in [0, 4p); x is brought below 2p first.
IFMA_INLINE void forwardButterfly(__m512i& x, __m512i& y, __m512i s, __m512i quotient, const Constants& c)
{
    const __m512i low = belowTwoP(x, c);
    const __m512i t = shoupProduct(y, s, quotient, c);
    x = _mm512_add_epi64(low, t);
    y = _mm512_sub_epi64(_mm512_add_epi64(low, c.twoP), t);
}

// Gentleman-Sande (inverse): x + y, (x - y) s, for x, y in [0, 2p).
IFMA_INLINE void inverseButterfly(__m512i& x, __m512i& y, __m512i s, __m512i quotient, const Constants& c)
{
    const __m512i sum = belowTwoP(_mm512_add_epi64(x, y), c);
    y = shoupProduct(_mm512_sub_epi64(_mm512_add_epi64(x, c.twoP), y), s, quotient, c);
    x = sum;
}

IFMA_INLINE __m512i broadcast(const std::uint64_t* from)
{
    return _mm512_set1_epi64(static_cast<long long>(*from));
}

// The nodes' roots of the four levels in registers of one block of 16 values, each in the lanes where the shuffles
// leave that node's pairs.
struct RegisterRoots {
    __m512i s8, q8, s4, q4, s2, q2, s1, q1;
};

// Two roots, each in four lanes; four, each in two.
IFMA_INLINE __m512i two(const std::uint64_t* from)
{
    return _mm512_permutexvar_epi64(_mm512_set_epi64(1, 1, 1, 1, 0, 0, 0, 0),
                                    _mm512_broadcast_i64x2(_mm_load_si128(reinterpret_cast<const __m128i*>(from))));
}

IFMA_INLINE __m512i four(const std::uint64_t* from)
{
    return _mm512_permutexvar_epi64(_mm512_set_epi64(3, 3, 2, 2, 1, 1, 0, 0),
                                    _mm512_broadcast_i64x4(_mm256_load_si256(reinterpret_cast<const __m256i*>(from))));
}

IFMA_INLINE RegisterRoots registerRoots(const std::uint64_t* roots, const std::uint64_t* quotients, std::size_t node)
{
    return {broadcast(roots + node),
            broadcast(quotients + node),
            two(roots + 2 * node),
            two(quotients + 2 * node),
            four(roots + 4 * node),
            four(quotients + 4 * node),
            load(roots + 8 * node),
            load(quotients + 8 * node)};
}

// A node's root, of the forward or the inverse transform, with its quotient, in every lane.
struct Root {
    __m512i s, q;
};

template <bool inverse> IFMA_INLINE Root rootOf(const TransformTables& t, std::size_t node)
{
    return inverse ? Root{broadcast(t.inverse.get() + node), broadcast(t.inverseQuotients.get() + node)}
                   : Root{broadcast(t.forward.get() + node), broadcast(t.forwardQuotients.get() + node)};
}

template <bool inverse> IFMA_INLINE void butterfly(__m512i& x, __m512i& y, const Root& r, const Constants& c)
{
    if constexpr (inverse) {
        inverseButterfly(x, y, r.s, r.q, c);
    } else {
        forwardButterfly(x, y, r.s, r.q, c);
    }
}

struct Ifma {
    static constexpr std::size_t inCacheLength = std::size_t{1} << 16;
    static constexpr std::size_t registerLength = 16;

    // One level of `blocks` blocks, each its node's: the pairs j, j + length/2, for j from `from` to `to` (a part of
    // the pass that one of several threads takes).
    template <bool inverse>
    IFMA_LEVELS static void levelColumns(const TransformTables& t,
                                         std::uint64_t* a,
                                         std::size_t length,
                                         std::size_t blocks,
                                         std::size_t node,
                                         std::size_t from,
                                         std::size_t to)
    {
        const Constants c = constantsOf(t.prime);
        const std::size_t h = length / 2;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint64_t* x = a + b * length;
            const Root r = rootOf<inverse>(t, node + b);
            for (std::size_t j = from; j < to; j += 8) {
                __m512i u = load(x + j);
                __m512i v = load(x + h + j);
                butterfly<inverse>(u, v, r, c);
                store(x + j, u);
                store(x + h + j, v);
            }
        }
    }

    // A node's level and its two children's in one sweep: the quarters' values j, j + n/4, j + n/2, j + 3n/4, for j
    // from `from` to `to`.
    template <bool inverse>
    IFMA_LEVELS static void twoLevelColumns(const TransformTables& t,
                                            std::uint64_t* a,
                                            std::size_t length,
                                            std::size_t blocks,
                                            std::size_t node,
                                            std::size_t from,
                                            std::size_t to)
    {
        const Constants c = constantsOf(t.prime);
        const std::size_t quarter = length / 4;
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint64_t* x = a + b * length;
            const std::size_t k = node + b;
            const Root r = rootOf<inverse>(t, k);
            const Root low = rootOf<inverse>(t, 2 * k);
            const Root high = rootOf<inverse>(t, 2 * k + 1);
            for (std::size_t j = from; j < to; j += 8) {
                __m512i x0 = load(x + j);
                __m512i x1 = load(x + quarter + j);
                __m512i x2 = load(x + 2 * quarter + j);
                __m512i x3 = load(x + 3 * quarter + j);
                if constexpr (inverse) {
                    butterfly<inverse>(x0, x1, low, c);
                    butterfly<inverse>(x2, x3, high, c);
                }
                butterfly<inverse>(x0, x2, r, c);
                butterfly<inverse>(x1, x3, r, c);
                if constexpr (!inverse) {
                    butterfly<inverse>(x0, x1, low, c);
                    butterfly<inverse>(x2, x3, high, c);
                }
                store(x + j, x0);
                store(x + quarter + j, x1);
                store(x + 2 * quarter + j, x2);
                store(x + 3 * quarter + j, x3);
            }
        }
    }

    template <bool inverse>
    static void
    level(const TransformTables& t, std::uint64_t* a, std::size_t length, std::size_t blocks, std::size_t node)
    {
        levelColumns<inverse>(t, a, length, blocks, node, 0, length / 2);
    }
    template <bool inverse>
    static void
    twoLevels(const TransformTables& t, std::uint64_t* a, std::size_t length, std::size_t blocks, std::size_t node)
    {
        twoLevelColumns<inverse>(t, a, length, blocks, node, 0, length / 4);
    }

    static constexpr auto forwardLevel = level<false>;
    static constexpr auto inverseLevel = level<true>;
    static constexpr auto forwardTwoLevels = twoLevels<false>;
    static constexpr auto inverseTwoLevels = twoLevels<true>;

    // Levels h = 8, 4, 2, 1 of blocks of 16 values: x and y are the values 0-7 and 8-15; the shuffles bring each
    // level's pairs into the same lanes of two registers, and the values are stored in the order the last level
    // leaves them, which the inverse takes up.
    IFMA_LEVELS static void
    forwardRegisters(const TransformTables& t, std::uint64_t* a, std::size_t blocks, std::size_t node)
    {
        const Constants c = constantsOf(t.prime);
        const __m512i firstHalves = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
        const __m512i secondHalves = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint64_t* block = a + 16 * b;
            const RegisterRoots r = registerRoots(t.forward.get(), t.forwardQuotients.get(), node + b);
            __m512i x = load(block);
            __m512i y = load(block + 8);
            forwardButterfly(x, y, r.s8, r.q8, c);
            __m512i u = _mm512_shuffle_i64x2(x, y, 0x44);  // x0-3 y0-3
            __m512i v = _mm512_shuffle_i64x2(x, y, 0xee);  // x4-7 y4-7
            forwardButterfly(u, v, r.s4, r.q4, c);
            x = _mm512_permutex2var_epi64(u, firstHalves, v);   // u0 u1 v0 v1 u4 u5 v4 v5
            y = _mm512_permutex2var_epi64(u, secondHalves, v);  // u2 u3 v2 v3 u6 u7 v6 v7
            forwardButterfly(x, y, r.s2, r.q2, c);
            u = _mm512_unpacklo_epi64(x, y);
            v = _mm512_unpackhi_epi64(x, y);
            forwardButterfly(u, v, r.s1, r.q1, c);
            store(block, u);
            store(block + 8, v);
        }
    }

    IFMA_LEVELS static void
    inverseRegisters(const TransformTables& t, std::uint64_t* a, std::size_t blocks, std::size_t node)
    {
        const Constants c = constantsOf(t.prime);
        const __m512i firstHalves = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
        const __m512i secondHalves = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint64_t* block = a + 16 * b;
            const RegisterRoots r = registerRoots(t.inverse.get(), t.inverseQuotients.get(), node + b);
            __m512i u = load(block);
            __m512i v = load(block + 8);
            inverseButterfly(u, v, r.s1, r.q1, c);
            __m512i x = _mm512_unpacklo_epi64(u, v);
            __m512i y = _mm512_unpackhi_epi64(u, v);
            inverseButterfly(x, y, r.s2, r.q2, c);
            u = _mm512_permutex2var_epi64(x, firstHalves, y);
            v = _mm512_permutex2var_epi64(x, secondHalves, y);
            inverseButterfly(u, v, r.s4, r.q4, c);
            x = _mm512_shuffle_i64x2(u, v, 0x44);
            y = _mm512_shuffle_i64x2(u, v, 0xee);
            inverseButterfly(x, y, r.s8, r.q8, c);
            store(block, x);
            store(block + 8, y);
        }
    }
};

void makeTables(std::uint64_t prime, int largestBits, TransformTables& t)
{
    const std::size_t length = std::size_t{1} << largestBits;
    t.prime = prime;
    t.largestBits = largestBits;
    t.forward = allocateWords(length);
    t.inverse = allocateWords(length);
    t.forwardQuotients = allocateWords(length);
    t.inverseQuotients = allocateWords(length);
    rootTables(prime, largestBits, t.forward.get(), t.inverse.get());
    for (std::size_t k = 1; k < length; ++k) {
        t.forwardQuotients[k] = static_cast<std::uint64_t>((static_cast<WideWord>(t.forward[k]) << 52) / prime);
        t.inverseQuotients[k] = static_cast<std::uint64_t>((static_cast<WideWord>(t.inverse[k]) << 52) / prime);
    }
}

// f scale 2^52 modulo p, in [0, p): Montgomery's form of f scale.
IFMA void fixedForm(const TransformTables& t, std::uint64_t* values, std::size_t count, std::uint64_t scale)
{
    const Constants c = constantsOf(t.prime);
    const std::uint64_t radix = montgomeryRadix(t.prime);
    const __m512i factor =
        _mm512_set1_epi64(static_cast<long long>(mulModulo(scale, mulModulo(radix, radix, t.prime), t.prime)));
    for (std::size_t k = 0; k < count; k += 8) {
        const __m512i r = _mm512_add_epi64(montgomeryDifference(load(values + k), factor, c), c.p);
        store(values + k, _mm512_min_epu64(r, _mm512_sub_epi64(r, c.p)));
    }
}

IFMA void multiply(
    const TransformTables& t, std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* f, std::size_t count)
{
    const Constants c = constantsOf(t.prime);
    for (std::size_t k = 0; k < count; k += 8) {
        store(out + k, _mm512_add_epi64(montgomeryDifference(load(a + k), load(f + k), c), c.p));
    }
}

IFMA void multiplySubtract(const TransformTables& t,
                           std::uint64_t* out,
                           const std::uint64_t* a,
                           const std::uint64_t* f,
                           const std::uint64_t* b,
                           const std::uint64_t* g,
                           std::size_t count)
{
    const Constants c = constantsOf(t.prime);
    for (std::size_t k = 0; k < count; k += 8) {
        const __m512i difference = _mm512_sub_epi64(montgomeryDifference(load(a + k), load(f + k), c),
                                                    montgomeryDifference(load(b + k), load(g + k), c));
        store(out + k, belowTwoP(_mm512_add_epi64(difference, c.twoP), c));
    }
}

void fromResidues(const TransformTables&, std::uint64_t* out, const std::uint64_t* in, std::size_t count)
{
    std::copy_n(in, count, out);
}

void toResidues(const TransformTables& t, std::uint64_t* out, const std::uint64_t* in, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        out[k] = in[k] >= t.prime ? in[k] - t.prime : in[k];
    }
}

// a + r < 3p, a + p - r < 3p: brought below 2p.
void addResidues(
    const TransformTables& t, std::uint64_t* values, const std::uint64_t* residues, std::size_t count, bool subtract)
{
    const std::uint64_t p = t.prime;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t sum = values[k] + (subtract ? p - residues[k] : residues[k]);
        values[k] = sum >= 2 * p ? sum - 2 * p : sum;
    }
}

constexpr TransformKernel kernel{"ifma",
                                 makeTables,
                                 forwardWhole<Ifma>,
                                 inverseWhole<Ifma>,
                                 columnsPass<Ifma, false>,
                                 columnsPass<Ifma, true>,
                                 fixedForm,
                                 multiply,
                                 multiplySubtract,
                                 fromResidues,
                                 toResidues,
                                 addResidues};

}  // namespace

const TransformKernel* ifmaTransformKernel()
{
    return &kernel;
}

}  // namespace magic_series

#endif
