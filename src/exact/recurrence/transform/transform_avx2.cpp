// The transforms on AVX2 with FMA: four residues a vector as doubles in (-p, p), p < 2^50. A product a b modulo p is
// exact in doubles: h = fl(a b) and the FMA's remainder l = a b - h carry it whole, q = round(h / p) is the quotient
// within one, and h - q p + l, worked out by another FMA, lies within p of zero. Sums are brought back near zero by
// their own rounded quotient. The last three levels of each 8 values run in two registers.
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

// Gentleman-Sande (forward): x + y, (x - y) w; the roots lie within p/2 of zero.
AVX2_INLINE void forwardButterfly(__m256d& x, __m256d& y, __m256d w, const Constants& c)
{
    const __m256d sum = reduced(_mm256_add_pd(x, y), c);
    y = product(_mm256_sub_pd(x, y), w, c);
    x = sum;
}

// Cooley-Tukey (inverse): x + y w, x - y w.
AVX2_INLINE void inverseButterfly(__m256d& x, __m256d& y, __m256d w, const Constants& c)
{
    const __m256d t = product(y, w, c);
    const __m256d sum = reduced(_mm256_add_pd(x, t), c);
    y = reduced(_mm256_sub_pd(x, t), c);
    x = sum;
}

AVX2_INLINE void plainButterfly(__m256d& x, __m256d& y, const Constants& c)
{
    const __m256d sum = reduced(_mm256_add_pd(x, y), c);
    y = reduced(_mm256_sub_pd(x, y), c);
    x = sum;
}

struct Avx2 {
    static constexpr std::size_t inCacheLength = std::size_t{1} << 12;

    AVX2 static void forwardLevel(const TransformTables& t, std::uint64_t* a, std::size_t n, std::size_t h)
    {
        const Constants c = constantsOf(t.prime);
        const std::uint64_t* w = t.forward.get() + h;
        for (std::size_t block = 0; block < n; block += 2 * h) {
            std::uint64_t* x = a + block;
            for (std::size_t j = 0; j < h; j += 4) {
                __m256d u = load(x + j);
                __m256d v = load(x + h + j);
                forwardButterfly(u, v, load(w + j), c);
                store(x + j, u);
                store(x + h + j, v);
            }
        }
    }

    AVX2 static void inverseLevel(const TransformTables& t, std::uint64_t* a, std::size_t n, std::size_t h)
    {
        const Constants c = constantsOf(t.prime);
        const std::uint64_t* w = t.inverse.get() + h;
        for (std::size_t block = 0; block < n; block += 2 * h) {
            std::uint64_t* x = a + block;
            for (std::size_t j = 0; j < h; j += 4) {
                __m256d u = load(x + j);
                __m256d v = load(x + h + j);
                inverseButterfly(u, v, load(w + j), c);
                store(x + j, u);
                store(x + h + j, v);
            }
        }
    }

    AVX2 static void forwardTwoLevels(const TransformTables& t, std::uint64_t* a, std::size_t n)
    {
        const Constants c = constantsOf(t.prime);
        const std::size_t quarter = n / 4;
        const std::uint64_t* wHalf = t.forward.get() + n / 2;
        const std::uint64_t* wQuarter = t.forward.get() + quarter;
        for (std::size_t j = 0; j < quarter; j += 4) {
            __m256d x0 = load(a + j);
            __m256d x1 = load(a + quarter + j);
            __m256d x2 = load(a + 2 * quarter + j);
            __m256d x3 = load(a + 3 * quarter + j);
            forwardButterfly(x0, x2, load(wHalf + j), c);
            forwardButterfly(x1, x3, load(wHalf + quarter + j), c);
            const __m256d w = load(wQuarter + j);
            forwardButterfly(x0, x1, w, c);
            forwardButterfly(x2, x3, w, c);
            store(a + j, x0);
            store(a + quarter + j, x1);
            store(a + 2 * quarter + j, x2);
            store(a + 3 * quarter + j, x3);
        }
    }

    AVX2 static void inverseTwoLevels(const TransformTables& t, std::uint64_t* a, std::size_t n)
    {
        const Constants c = constantsOf(t.prime);
        const std::size_t quarter = n / 4;
        const std::uint64_t* wHalf = t.inverse.get() + n / 2;
        const std::uint64_t* wQuarter = t.inverse.get() + quarter;
        for (std::size_t j = 0; j < quarter; j += 4) {
            __m256d x0 = load(a + j);
            __m256d x1 = load(a + quarter + j);
            __m256d x2 = load(a + 2 * quarter + j);
            __m256d x3 = load(a + 3 * quarter + j);
            const __m256d w = load(wQuarter + j);
            inverseButterfly(x0, x1, w, c);
            inverseButterfly(x2, x3, w, c);
            inverseButterfly(x0, x2, load(wHalf + j), c);
            inverseButterfly(x1, x3, load(wHalf + quarter + j), c);
            store(a + j, x0);
            store(a + quarter + j, x1);
            store(a + 2 * quarter + j, x2);
            store(a + 3 * quarter + j, x3);
        }
    }

    // Levels h = 4, 2, 1 of each 8 values, x and y being the values 0-3 and 4-7.
    AVX2 static void forwardRegisters(const TransformTables& t, std::uint64_t* a, std::size_t n)
    {
        const Constants c = constantsOf(t.prime);
        const __m256d w4 = load(t.forward.get() + 4);
        const __m256d w2 = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(t.forward.get() + 2));
        for (std::size_t k = 0; k < n; k += 8) {
            __m256d x = load(a + k);
            __m256d y = load(a + k + 4);
            forwardButterfly(x, y, w4, c);
            __m256d u = _mm256_permute2f128_pd(x, y, 0x20);  // x0 x1 y0 y1
            __m256d v = _mm256_permute2f128_pd(x, y, 0x31);  // x2 x3 y2 y3
            forwardButterfly(u, v, w2, c);
            x = _mm256_unpacklo_pd(u, v);
            y = _mm256_unpackhi_pd(u, v);
            plainButterfly(x, y, c);
            store(a + k, x);
            store(a + k + 4, y);
        }
    }

    AVX2 static void inverseRegisters(const TransformTables& t, std::uint64_t* a, std::size_t n)
    {
        const Constants c = constantsOf(t.prime);
        const __m256d w4 = load(t.inverse.get() + 4);
        const __m256d w2 = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(t.inverse.get() + 2));
        for (std::size_t k = 0; k < n; k += 8) {
            __m256d x = load(a + k);
            __m256d y = load(a + k + 4);
            plainButterfly(x, y, c);
            __m256d u = _mm256_unpacklo_pd(x, y);
            __m256d v = _mm256_unpackhi_pd(x, y);
            inverseButterfly(u, v, w2, c);
            x = _mm256_permute2f128_pd(u, v, 0x20);
            y = _mm256_permute2f128_pd(u, v, 0x31);
            inverseButterfly(x, y, w4, c);
            store(a + k, x);
            store(a + k + 4, y);
        }
    }

    static void forwardInCache(const TransformTables& t, std::uint64_t* a, std::size_t n)
    {
        for (std::size_t h = n / 2; h >= 8; h /= 2) {
            forwardLevel(t, a, n, h);
        }
        forwardRegisters(t, a, n);
    }

    static void inverseInCache(const TransformTables& t, std::uint64_t* a, std::size_t n)
    {
        inverseRegisters(t, a, n);
        for (std::size_t h = 8; h < n; h *= 2) {
            inverseLevel(t, a, n, h);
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

void forward(const TransformTables& t, std::uint64_t* values, int bits)
{
    forwardDepthFirst<Avx2>(t, values, std::size_t{1} << bits);
}

void inverse(const TransformTables& t, std::uint64_t* values, int bits)
{
    inverseDepthFirst<Avx2>(t, values, std::size_t{1} << bits);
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

void toResidues(const TransformTables& t, std::uint64_t* out, const std::uint64_t* in, std::size_t count)
{
    const auto prime = static_cast<std::int64_t>(t.prime);
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t value = std::llround(valueOf(in[k])) % prime;
        out[k] = static_cast<std::uint64_t>(value < 0 ? value + prime : value);
    }
}

constexpr TransformKernel kernel{
    makeTables, forward, inverse, fixedForm, multiply, multiplySubtract, fromResidues, toResidues};

}  // namespace

const TransformKernel* avx2TransformKernel()
{
    return &kernel;
}

}  // namespace magic_series

#endif
