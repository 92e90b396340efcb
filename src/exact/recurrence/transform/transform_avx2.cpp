// The transforms on AVX2 with FMA: four residues a vector as doubles within 1.5p of zero, p < 2^50. A product a b
// modulo p is exact in doubles: h = fl(a b) and the FMA's remainder l = a b - h carry it whole, q = round(h / p) is the
// quotient within one, and h - q p + l, worked out by another FMA, lies within p of zero. Sums are brought back near
// zero by their own rounded quotient. The last three levels of each 8 values run in two registers, and every level's
// butterflies of a node share its root.
#include "exact/recurrence/transform/number_transform.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "exact/recurrence/transform/depth_first.h"

namespace magic_series {

namespace {

#define AVX2 [[gnu::target("avx2,fma")]]
#define AVX2_INLINE [[gnu::target("avx2,fma"), gnu::always_inline]] inline
// The levels' loops are called through the driver of depth_first.h and kept from GCC's interprocedural analysis:
// GCC 12 at -O1 and above dropped the call of the inverse's register levels from the driver as if it did nothing.
#define AVX2_LEVELS [[gnu::target("avx2,fma"), gnu::noipa]]

struct Constants {
    __m256d p;
    __m256d pInverse;
};

AVX2_INLINE Constants constantsOf(std::uint64_t prime)
{
    return {_mm256_set1_pd(static_cast<double>(prime)), _mm256_set1_pd(1.0 / static_cast<double>(prime))};
}

AVX2_INLINE __m256d load(const std::uint64_t* from)
{
    return _mm256_load_pd(reinterpret_cast<const double*>(from));
}

AVX2_INLINE void store(std::uint64_t* to, __m256d value)
{
    _mm256_store_pd(reinterpret_cast<double*>(to), value);
}

AVX2_INLINE __m256d nearest(__m256d x)
{
    return _mm256_round_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// x less the nearest multiple of p: within p/2 of zero, for |x| < 2^51.
AVX2_INLINE __m256d reduced(__m256d x, const Constants& c)
{
    return _mm256_fnmadd_pd(nearest(_mm256_mul_pd(x, c.pInverse)), c.p, x);
}

// a b modulo p, within p of zero, for |a b| < p^2.
AVX2_INLINE __m256d product(__m256d a, __m256d b, const Constants& c)
{
    const __m256d high = _mm256_mul_pd(a, b);
    const __m256d low = _mm256_fmsub_pd(a, b, high);
    const __m256d quotient = nearest(_mm256_mul_pd(high, c.pInverse));
    return _mm256_add_pd(_mm256_fnmadd_pd(quotient, c.p, high), low);
}

// Cooley-Tukey (forward): x + s y, x - s y, for x and y within 1.5p of zero, as they leave it; the roots lie within
// p/2 of zero, and x is brought there first.
AVX2_INLINE void forwardButterfly(__m256d& x, __m256d& y, __m256d s, const Constants& c)
{
    const __m256d low = reduced(x, c);
    const __m256d t = product(y, s, c);
    x = _mm256_add_pd(low, t);
    y = _mm256_sub_pd(low, t);
}

// Gentleman-Sande (inverse): x + y, (x - y) s.
AVX2_INLINE void inverseButterfly(__m256d& x, __m256d& y, __m256d s, const Constants& c)
{
    const __m256d sum = reduced(_mm256_add_pd(x, y), c);
    y = product(_mm256_sub_pd(x, y), s, c);
    x = sum;
}

AVX2_INLINE __m256d broadcast(const std::uint64_t* from)
{
    return _mm256_broadcast_sd(reinterpret_cast<const double*>(from));
}

template <bool inverse> AVX2_INLINE __m256d rootOf(const TransformTables& t, std::size_t node)
{
    return broadcast((inverse ? t.inverse.get() : t.forward.get()) + node);
}

template <bool inverse> AVX2_INLINE void butterfly(__m256d& x, __m256d& y, __m256d s, const Constants& c)
{
    if constexpr (inverse) {
        inverseButterfly(x, y, s, c);
    } else {
        forwardButterfly(x, y, s, c);
    }
}

struct Avx2 {
    static constexpr std::size_t inCacheLength = std::size_t{1} << 16;
    static constexpr std::size_t registerLength = 8;

    // One level of `blocks` blocks, each its node's: the pairs j, j + length/2, for j from `from` to `to` (a part of
    // the pass that one of several threads takes).
    template <bool inverse>
    AVX2_LEVELS static void levelColumns(const TransformTables& t,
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
            const __m256d s = rootOf<inverse>(t, node + b);
            for (std::size_t j = from; j < to; j += 4) {
                __m256d u = load(x + j);
                __m256d v = load(x + h + j);
                butterfly<inverse>(u, v, s, c);
                store(x + j, u);
                store(x + h + j, v);
            }
        }
    }

    // A node's level and its two children's in one sweep: the quarters' values j, j + n/4, j + n/2, j + 3n/4, for j
    // from `from` to `to`.
    template <bool inverse>
    AVX2_LEVELS static void twoLevelColumns(const TransformTables& t,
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
            const __m256d s = rootOf<inverse>(t, k);
            const __m256d low = rootOf<inverse>(t, 2 * k);
            const __m256d high = rootOf<inverse>(t, 2 * k + 1);
            for (std::size_t j = from; j < to; j += 4) {
                __m256d x0 = load(x + j);
                __m256d x1 = load(x + quarter + j);
                __m256d x2 = load(x + 2 * quarter + j);
                __m256d x3 = load(x + 3 * quarter + j);
                if constexpr (inverse) {
                    butterfly<inverse>(x0, x1, low, c);
                    butterfly<inverse>(x2, x3, high, c);
                }
                butterfly<inverse>(x0, x2, s, c);
                butterfly<inverse>(x1, x3, s, c);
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

    // Levels h = 4, 2, 1 of blocks of 8 values, x and y being the values 0-3 and 4-7; each level's roots in the
    // lanes of its nodes' pairs.
    AVX2_LEVELS static void
    forwardRegisters(const TransformTables& t, std::uint64_t* a, std::size_t blocks, std::size_t node)
    {
        const Constants c = constantsOf(t.prime);
        const std::uint64_t* roots = t.forward.get();
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint64_t* block = a + 8 * b;
            const std::size_t k = node + b;
            __m256d x = load(block);
            __m256d y = load(block + 4);
            forwardButterfly(x, y, broadcast(roots + k), c);
            __m256d u = _mm256_permute2f128_pd(x, y, 0x20);  // x0 x1 y0 y1
            __m256d v = _mm256_permute2f128_pd(x, y, 0x31);  // x2 x3 y2 y3
            const __m256d pair = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(roots + 2 * k));
            forwardButterfly(u, v, _mm256_permute4x64_pd(pair, 0x50), c);
            x = _mm256_unpacklo_pd(u, v);
            y = _mm256_unpackhi_pd(u, v);
            forwardButterfly(x, y, load(roots + 4 * k), c);
            store(block, x);
            store(block + 4, y);
        }
    }

    AVX2_LEVELS static void
    inverseRegisters(const TransformTables& t, std::uint64_t* a, std::size_t blocks, std::size_t node)
    {
        const Constants c = constantsOf(t.prime);
        const std::uint64_t* roots = t.inverse.get();
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint64_t* block = a + 8 * b;
            const std::size_t k = node + b;
            __m256d x = load(block);
            __m256d y = load(block + 4);
            inverseButterfly(x, y, load(roots + 4 * k), c);
            __m256d u = _mm256_unpacklo_pd(x, y);
            __m256d v = _mm256_unpackhi_pd(x, y);
            const __m256d pair = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(roots + 2 * k));
            inverseButterfly(u, v, _mm256_permute4x64_pd(pair, 0x50), c);
            x = _mm256_permute2f128_pd(u, v, 0x20);
            y = _mm256_permute2f128_pd(u, v, 0x31);
            inverseButterfly(x, y, broadcast(roots + k), c);
            store(block, x);
            store(block + 4, y);
        }
    }
};

std::uint64_t bitsOf(double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double valueOf(std::uint64_t bits)
{
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The residue r as the double nearest zero among r and r - p.
double balanced(std::uint64_t residue, std::uint64_t prime)
{
    return residue > prime / 2 ? -static_cast<double>(prime - residue) : static_cast<double>(residue);
}

void makeTables(std::uint64_t prime, int largestBits, TransformTables& t)
{
    const std::size_t length = std::size_t{1} << largestBits;
    t.prime = prime;
    t.largestBits = largestBits;
    t.forward = allocateWords(length);
    t.inverse = allocateWords(length);
    rootTables(prime, largestBits, t.forward.get(), t.inverse.get());
    for (std::size_t k = 1; k < length; ++k) {
        t.forward[k] = bitsOf(balanced(t.forward[k], prime));
        t.inverse[k] = bitsOf(balanced(t.inverse[k], prime));
    }
}

AVX2 void fixedForm(const TransformTables& t, std::uint64_t* values, std::size_t count, std::uint64_t scale)
{
    const Constants c = constantsOf(t.prime);
    const __m256d factor = _mm256_set1_pd(balanced(scale % t.prime, t.prime));
    for (std::size_t k = 0; k < count; k += 4) {
        store(values + k, reduced(product(load(values + k), factor, c), c));
    }
}

AVX2 void multiply(
    const TransformTables& t, std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* f, std::size_t count)
{
    const Constants c = constantsOf(t.prime);
    for (std::size_t k = 0; k < count; k += 4) {
        store(out + k, product(load(a + k), load(f + k), c));
    }
}

AVX2 void multiplySubtract(const TransformTables& t,
                           std::uint64_t* out,
                           const std::uint64_t* a,
                           const std::uint64_t* f,
                           const std::uint64_t* b,
                           const std::uint64_t* g,
                           std::size_t count)
{
    const Constants c = constantsOf(t.prime);
    for (std::size_t k = 0; k < count; k += 4) {
        const __m256d difference =
            _mm256_sub_pd(product(load(a + k), load(f + k), c), product(load(b + k), load(g + k), c));
        store(out + k, reduced(difference, c));
    }
}

void fromResidues(const TransformTables&, std::uint64_t* out, const std::uint64_t* in, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        out[k] = bitsOf(static_cast<double>(in[k]));
    }
}

// v less the nearest multiple of p, then p more where that is below zero: the residue, exactly, as a double.
AVX2_INLINE double residueOf(double v, double p, double pInverse)
{
    const double r = v - p * std::nearbyint(v * pInverse);
    return r < 0 ? r + p : r;
}

AVX2 void toResidues(const TransformTables& t, std::uint64_t* out, const std::uint64_t* in, std::size_t count)
{
    const auto p = static_cast<double>(t.prime);
    const double pInverse = 1 / p;
    for (std::size_t k = 0; k < count; ++k) {
        out[k] = static_cast<std::uint64_t>(residueOf(valueOf(in[k]), p, pInverse));
    }
}

// Residues below 2^52 become doubles by their bits under those of 2^52, less 2^52.
AVX2 void addResidues(
    const TransformTables& t, std::uint64_t* values, const std::uint64_t* residues, std::size_t count, bool subtract)
{
    const Constants c = constantsOf(t.prime);
    const __m256i exponent = _mm256_set1_epi64x(0x4330000000000000);
    const __m256d twoTo52 = _mm256_set1_pd(4503599627370496.0);
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(residues + k));
        const __m256d term = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(r, exponent)), twoTo52);
        const __m256d v = _mm256_loadu_pd(reinterpret_cast<const double*>(values + k));
        _mm256_storeu_pd(reinterpret_cast<double*>(values + k),
                         reduced(subtract ? _mm256_sub_pd(v, term) : _mm256_add_pd(v, term), c));
    }
    const auto p = static_cast<double>(t.prime);
    for (; k < count; ++k) {
        const double term = static_cast<double>(residues[k]);
        values[k] = bitsOf(residueOf(valueOf(values[k]) + (subtract ? -term : term), p, 1 / p));
    }
}

constexpr TransformKernel kernel{"avx2",
                                 makeTables,
                                 forwardWhole<Avx2>,
                                 inverseWhole<Avx2>,
                                 columnsPass<Avx2, false>,
                                 columnsPass<Avx2, true>,
                                 fixedForm,
                                 multiply,
                                 multiplySubtract,
                                 fromResidues,
                                 toResidues,
                                 addResidues};

}  // namespace

const TransformKernel* avx2TransformKernel()
{
    return &kernel;
}

}  // namespace magic_series

#endif
