// The recurrence's transforms and its products modulo a polynomial, held against NTL's on random polynomials, for the
// backend of the kernel this run has (MAGIC_SERIES_KERNEL; the portable kernel has none, and NTL's own products).
#include <gtest/gtest.h>

#include <NTL/lzz_pX.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "common/kernel_choice.h"
#include "exact/recurrence/transform/number_transform.h"
#include "exact/recurrence/transform/polynomial_modulus.h"
#include "exact/recurrence/transform/split_transform.h"
#include "exact/recurrence/transform/transform_threads.h"

namespace magic_series {
namespace {

// The largest prime c * 2^30 + 1 below 2^50, and a small one whose p - 1 holds 2^30 all the same.
const std::uint64_t transformPrimes[] = {1125845146009601, 3221225473};

const TransformKernel* kernelOrSkip()
{
    return transformKernel(activeKernel());
}

std::vector<std::uint64_t> randomResidues(std::size_t count, std::uint64_t prime, std::mt19937_64& random)
{
    std::vector<std::uint64_t> values(count);
    for (std::uint64_t& value : values) {
        value = random() % prime;
    }
    return values;
}

NTL::zz_pX polynomialOf(const std::vector<std::uint64_t>& coefficients)
{
    NTL::zz_pX f;
    f.SetLength(static_cast<long>(coefficients.size()));
    for (std::size_t j = 0; j < coefficients.size(); ++j) {
        f[static_cast<long>(j)] = static_cast<long>(coefficients[j]);
    }
    f.normalize();
    return f;
}

// The d coefficients of f, below z^d.
std::vector<std::uint64_t> coefficientsOf(const NTL::zz_pX& f, std::size_t d)
{
    std::vector<std::uint64_t> values(d, 0);
    for (long j = 0; j <= NTL::deg(f) && j < static_cast<long>(d); ++j) {
        values[static_cast<std::size_t>(j)] = static_cast<std::uint64_t>(NTL::rep(f[j]));
    }
    return values;
}

std::vector<std::uint64_t>
residuesOf(const TransformKernel& kernel, const TransformTables& tables, const std::uint64_t* values, std::size_t count)
{
    std::vector<std::uint64_t> residues(count);
    kernel.toResidues(tables, residues.data(), values, count);
    return residues;
}

// Products of two polynomials of lengths a and b by one transform of each and an inverse, against NTL's: the
// shortest transform, every length around the one that stays in the caches (2^16) and the first that sweeps two
// levels at once (2^18 and up), and lengths that fill their transform to the last value or barely past half.
TEST(NumberTransform, ProductsAgreeWithNtl)
{
    const TransformKernel* kernel = kernelOrSkip();
    if (kernel == nullptr) {
        GTEST_SKIP() << "the portable kernel multiplies by NTL alone";
    }
    struct Lengths {
        std::size_t a, b;
    };
    const Lengths cases[] = {{1, 1},
                             {3, 5},
                             {8, 9},
                             {16, 1},
                             {100, 157},
                             {2048, 2049},
                             {2049, 2048},
                             {4096, 4097},
                             {8191, 8194},
                             {16384, 16385},
                             {32768, 32769},
                             {65537, 65536},
                             {100003, 70001},
                             {262145, 262144}};
    std::mt19937_64 random(42);
    for (const std::uint64_t prime : transformPrimes) {
        NTL::zz_pPush context(static_cast<long>(prime));
        TransformTables tables;
        kernel->makeTables(prime, 20, tables);
        for (const Lengths& lengths : cases) {
            const std::vector<std::uint64_t> a = randomResidues(lengths.a, prime, random);
            const std::vector<std::uint64_t> b = randomResidues(lengths.b, prime, random);
            int bits = shortestTransformBits;
            while ((std::size_t{1} << bits) < lengths.a + lengths.b - 1) {
                ++bits;
            }
            const std::size_t n = std::size_t{1} << bits;
            Words x = allocateWords(n);
            Words y = allocateWords(n);
            kernel->fromResidues(tables, x.get(), a.data(), a.size());
            kernel->fromResidues(tables, y.get(), b.data(), b.size());
            kernel->forward(tables, x.get(), bits, 1);
            kernel->forward(tables, y.get(), bits, 1);
            kernel->fixedForm(tables, y.get(), n, prime - (prime - 1) / n);
            kernel->multiply(tables, x.get(), x.get(), y.get(), n);
            kernel->inverse(tables, x.get(), bits, 1);
            const std::size_t count = lengths.a + lengths.b - 1;
            EXPECT_EQ(residuesOf(*kernel, tables, x.get(), count),
                      coefficientsOf(polynomialOf(a) * polynomialOf(b), count))
                << "lengths " << lengths.a << " and " << lengths.b << ", prime " << prime;
        }
    }
}

// A transform shared by 2, 3 or 4 threads leaves the very words one thread leaves, forward and back: at lengths that
// split their top levels down to the shortest blocks (2^7) and far past the caches (2^20), odd and even numbers of
// levels above the blocks, and at the nodes 2 and 3 that a half-filled product transforms on their own.
TEST(NumberTransform, ThreadsLeaveTheWordsOfOne)
{
    const TransformKernel* kernel = kernelOrSkip();
    if (kernel == nullptr) {
        GTEST_SKIP() << "the portable kernel multiplies by NTL alone";
    }
    struct Case {
        int bits;
        std::size_t node;
    };
    const Case cases[] = {
        {4, 1}, {7, 1}, {8, 1}, {9, 1}, {12, 1}, {16, 1}, {17, 1}, {18, 1}, {20, 1}, {11, 2}, {19, 3}};
    std::mt19937_64 random(11);
    const std::uint64_t prime = transformPrimes[0];
    TransformTables tables;
    kernel->makeTables(prime, 21, tables);
    for (const int threadCount : {2, 3, 4}) {
        TransformThreads threads(threadCount);
        ASSERT_EQ(threads.count(), threadCount);
        for (const Case& c : cases) {
            const std::size_t n = std::size_t{1} << c.bits;
            const std::vector<std::uint64_t> residues = randomResidues(n, prime, random);
            Words alone = allocateWords(n);
            Words shared = allocateWords(n);
            kernel->fromResidues(tables, alone.get(), residues.data(), n);
            kernel->fromResidues(tables, shared.get(), residues.data(), n);
            kernel->forward(tables, alone.get(), c.bits, c.node);
            forwardOnThreads(*kernel, tables, &threads, shared.get(), c.bits, c.node);
            EXPECT_TRUE(std::equal(alone.get(), alone.get() + n, shared.get()))
                << "forward, 2^" << c.bits << " values at node " << c.node << ", " << threadCount << " threads";
            kernel->inverse(tables, alone.get(), c.bits, c.node);
            inverseOnThreads(*kernel, tables, &threads, shared.get(), c.bits, c.node);
            EXPECT_TRUE(std::equal(alone.get(), alone.get() + n, shared.get()))
                << "inverse, 2^" << c.bits << " values at node " << c.node << ", " << threadCount << " threads";
        }
    }
}

// P's leading coefficient 1 or -1, as the recurrence's is.
std::vector<std::uint64_t> randomModulus(std::size_t d, std::uint64_t prime, std::mt19937_64& random)
{
    std::vector<std::uint64_t> p = randomResidues(d + 1, prime, random);
    p[d] = d % 2 == 0 ? 1 : prime - 1;
    return p;
}

// a b, a^2, a z and z^e modulo P against NTL's MulMod, SqrMod, MulByXMod and PowerXMod, at degrees from 1 to that
// of order 400 (80,200), powers and not, and at the recurrence's own P of order 300, on 1 to 4 threads.
TEST(NumberTransform, ProductsModuloAPolynomialAgreeWithNtl)
{
    const TransformKernel* kernel = kernelOrSkip();
    if (kernel == nullptr) {
        GTEST_SKIP() << "the portable kernel multiplies by NTL alone";
    }
    std::mt19937_64 random(7);
    const std::size_t degrees[] = {1, 2, 3, 7, 8, 9, 100, 1000, 2048, 4097, 12345, 45150, 80200};
    for (const std::uint64_t prime : transformPrimes) {
        NTL::zz_pPush context(static_cast<long>(prime));
        std::vector<std::vector<std::uint64_t>> moduli;
        for (const std::size_t d : degrees) {
            moduli.push_back(randomModulus(d, prime, random));
        }
        // prod (1 - z^i), i = 1 .. 300
        std::vector<std::uint64_t> recurrence(45150 + 1, 0);
        recurrence[0] = 1;
        for (std::size_t i = 1, degree = 0; i <= 300; ++i) {
            degree += i;
            for (std::size_t x = degree; x >= i; --x) {
                recurrence[x] = (recurrence[x] + prime - recurrence[x - i]) % prime;
            }
        }
        moduli.push_back(recurrence);
        for (std::size_t k = 0; k < moduli.size(); ++k) {
            const std::vector<std::uint64_t>& coefficients = moduli[k];
            const std::size_t d = coefficients.size() - 1;
            // The products on 1 to 4 threads in turn.
            TransformThreads threads(static_cast<int>(1 + k % 4));
            PolynomialModulus m;
            m.threads = &threads;
            prepareModulus(m, *kernel, prime, coefficients);
            const NTL::zz_pXModulus byP(polynomialOf(coefficients));
            const std::vector<std::uint64_t> a = randomResidues(d, prime, random);
            const std::vector<std::uint64_t> b = randomResidues(d, prime, random);
            Words values = allocateWords(d);
            Words multiplierValues = allocateWords(d);
            kernel->fromResidues(m.tables, multiplierValues.get(), b.data(), d);
            PolynomialMultiplier multiplier;
            prepareMultiplier(m, multiplierValues.get(), multiplier);

            kernel->fromResidues(m.tables, values.get(), a.data(), d);
            multiplyModulo(m, multiplier, values.get());
            NTL::zz_pX expected;
            NTL::MulMod(expected, polynomialOf(a), polynomialOf(b), byP);
            EXPECT_EQ(residuesOf(*kernel, m.tables, values.get(), d), coefficientsOf(expected, d))
                << "a b mod P of degree " << d << ", prime " << prime;
            // Again on the result, as the recurrence's steps go.
            multiplyModulo(m, multiplier, values.get());
            NTL::MulMod(expected, expected, polynomialOf(b), byP);
            EXPECT_EQ(residuesOf(*kernel, m.tables, values.get(), d), coefficientsOf(expected, d))
                << "a b^2 mod P of degree " << d << ", prime " << prime;

            kernel->fromResidues(m.tables, values.get(), a.data(), d);
            squareModulo(m, values.get());
            NTL::SqrMod(expected, polynomialOf(a), byP);
            EXPECT_EQ(residuesOf(*kernel, m.tables, values.get(), d), coefficientsOf(expected, d))
                << "a^2 mod P of degree " << d << ", prime " << prime;

            kernel->fromResidues(m.tables, values.get(), a.data(), d);
            timesZModulo(m, values.get());
            NTL::MulByXMod(expected, polynomialOf(a), byP);
            EXPECT_EQ(residuesOf(*kernel, m.tables, values.get(), d), coefficientsOf(expected, d))
                << "a z mod P of degree " << d << ", prime " << prime;

            for (const long exponent : {0L, static_cast<long>(d) - 1, static_cast<long>(d), 12345678901L}) {
                std::vector<bool> bits;
                for (long bit = NTL::NumBits(exponent) - 1; bit >= 0; --bit) {
                    bits.push_back(((exponent >> bit) & 1) != 0);
                }
                powerOfZModulo(m, bits, values.get());
                NTL::PowerXMod(expected, exponent, byP);
                EXPECT_EQ(residuesOf(*kernel, m.tables, values.get(), d), coefficientsOf(expected, d))
                    << "z^" << exponent << " mod P of degree " << d << ", prime " << prime << ", " << threads.count()
                    << " threads";
            }
        }
    }
}

}  // namespace
}  // namespace magic_series
