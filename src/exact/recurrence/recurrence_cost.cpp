// What a count modulo one prime costs: its working space, how many threads share a prime where memory asks for it,
// its seconds at the typical rate (NTL's products on the Xeon) and as this run's kernel shapes them, and this
// machine's products timed against that rate.
#include <NTL/lzz_pX.h>

#include <time.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/kernel_choice.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/recurrence/transform/number_transform.h"
#include "exact/recurrence/transform/polynomial_modulus.h"

namespace magic_series {

using NTL::zz_p;
using NTL::zz_pX;

namespace {

// The transform of the kernel this run has, which takes the groups' primes (recurrenceGroupPrimeBound), or null
// where the products are NTL's.
const TransformKernel* groupTransform()
{
    return transformKernel(activeKernel());
}

}  // namespace

std::size_t recurrenceBytes(int n)
{
    const long d = recurrenceDegree(n);
    if (const TransformKernel* kernel = groupTransform()) {
        // Of N = 2^productBits(d) words each: the roots' tables (with their quotients for IFMA), and five at most
        // beside them (polynomial_modulus.h): through the products by the step, P's transform, the products' two
        // arrays and the step's two; through the powers, the squares' third and the reversed inverse's transform in
        // place of the step's two. And arrays of d words: P, its reversed inverse, K and a power's coefficients, and
        // the binomial row of some d/2. Then the program's own few megabytes. The threads that share a prime share
        // all of it (their stacks are a few pages each).
        const std::size_t n = std::size_t{1} << productBits(d);
        const std::size_t tables = std::string_view(kernel->name) == "ifma" ? 4 : 2;
        return (tables + 5) * n * sizeof(std::uint64_t) + 9 * static_cast<std::size_t>(d) / 2 * sizeof(std::uint64_t) +
               (std::size_t{8} << 20);
    }
    // P, K, a term and the products' room, each d words, and the modulus's and the multiplier's transforms:
    // about 32 words for each of P's d coefficients (the peak resident size of a count: 46 MB at order 600, 79 MB
    // at 800).
    return static_cast<std::size_t>(d) * 32 * sizeof(std::uint64_t) + (std::size_t{8} << 20);
}

bool recurrenceSharesPrimes()
{
    return groupTransform() != nullptr;
}

int recurrenceThreadsFor(int n, std::size_t bytesPerThread, int most)
{
    const std::size_t bytes = recurrenceBytes(n);
    if (!recurrenceSharesPrimes() || bytes <= bytesPerThread || most <= 1) {
        return 1;
    }
    const std::size_t threads =
        bytesPerThread == 0 ? static_cast<std::size_t>(most) : (bytes + bytesPerThread - 1) / bytesPerThread;
    return static_cast<int>(std::min(threads, static_cast<std::size_t>(most)));
}

namespace {

// Seconds of a product by a multiplier modulo P of degree d by NTL, as measured on the Xeon: 1.45e-8 d log2 d at
// d = 20,100 (order 200, 4.2 ms), rising as the transforms outgrow the caches to 2.4e-8 to 2.5e-8 d log2 d from
// d = 10^6 on (order 1500, 0.55 s; 3000, 2.4 s; 4000, 4.6 s).
double libraryProductSeconds(long d)
{
    const double degree = static_cast<double>(std::max(d, 2L));
    const double along = std::clamp(std::log(degree / 2e4) / std::log(1.1e6 / 2e4), 0.0, 1.0);
    return (1.45e-8 + along * (2.45e-8 - 1.45e-8)) * degree * std::log2(degree);
}

// By a transform of our own, four transforms of N = 2^productBits(d) values, as measured on the EPYC Zen 5 (one
// thread, medians) in seconds per N log2 N: IFMA 2.5e-10 up to N = 2^18 (order 400, 1.12 ms), rising as the
// transforms outgrow the caches to 4.45e-10 from 2^22 on (order 2000, 41 ms; 4000, 179 ms); AVX2 5.8e-10 up to 2^18
// (order 400, 2.8 ms), 7.2e-10 from 2^22 on (order 2000, 67 ms; 4000, 287 ms).
double transformProductSeconds(const TransformKernel& kernel, long d)
{
    const bool ifma = std::string_view(kernel.name) == "ifma";
    const int bits = productBits(d);
    const double inCaches = ifma ? 2.5e-10 : 5.8e-10;
    const double beyond = ifma ? 4.45e-10 : 7.2e-10;
    const double along = std::clamp((bits - 18) / 4.0, 0.0, 1.0);
    return (inCaches + along * (beyond - inCaches)) * std::ldexp(1.0, bits) * bits;
}

// The binomial rows: n^3/6 steps, two additions each, at about a nanosecond.
double binomialSeconds(int n)
{
    return 2e-9 * static_cast<double>(n) * n * n / 6;
}

// A product by the kernel this run has, at its typical rate.
double kernelProductSeconds(long d)
{
    const TransformKernel* kernel = groupTransform();
    return kernel != nullptr ? transformProductSeconds(*kernel, d) : libraryProductSeconds(d);
}

// While the products are timed, their blocks of some megabytes are kept in the heap from one product to the next, as
// a run of the recurrence alone keeps them (exact/running/out_of_memory.h), rather than mapped afresh each time: a
// quarter to a half of a product's time where the system clears every new page. Then as the program had them.
struct ProductBlocksKept {
    ProductBlocksKept()
    {
#if defined(__GLIBC__) && defined(M_MMAP_MAX) && defined(M_TRIM_THRESHOLD)
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
    }
    ~ProductBlocksKept()
    {
#if defined(__GLIBC__) && defined(M_MMAP_MAX) && defined(M_TRIM_THRESHOLD)
        mallopt(M_MMAP_MAX, 65536);  // glibc's defaults
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        malloc_trim(0);
#endif
    }
    ProductBlocksKept(const ProductBlocksKept&) = delete;
    ProductBlocksKept& operator=(const ProductBlocksKept&) = delete;
};

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

double recurrencePrimeSeconds(int n, int dimension)
{
    if (n <= 1) {
        return 1e-6;
    }
    return recurrenceProducts(n, dimension) * libraryProductSeconds(recurrenceDegree(n)) + binomialSeconds(n);
}

double kernelShapedPrimeSeconds(int n, int dimension, int timedOrder)
{
    if (n <= 1) {
        return 1e-6;
    }
    // A transform's roots and P's transforms, its reversed inverse's by Newton's iteration among them: some 90 ns for
    // each of the N values (0.09 s at order 1000).
    const long d = recurrenceDegree(n);
    const double modulusSeconds = groupTransform() != nullptr ? 9e-8 * std::ldexp(1.0, productBits(d)) : 0.0;
    const long timed = recurrenceDegree(std::clamp(timedOrder, 20, mostTimedRecurrenceOrder));
    // In NTL's typical seconds, as the scale a run times is of them: the kernel's at n over its at the timed order.
    const double toTypical = libraryProductSeconds(timed) / kernelProductSeconds(timed);
    return toTypical * (recurrenceProducts(n, dimension) * kernelProductSeconds(d) + modulusSeconds) +
           binomialSeconds(n);
}

double measureRecurrenceScale(int n, double seconds)
{
    n = std::clamp(n, 20, mostTimedRecurrenceOrder);
    const ProductBlocksKept kept;
    const long d = recurrenceDegree(n);
    // The median product: a busy machine's worst moments say little of a run's hours.
    std::vector<double> times;
    const auto timeProducts = [&](const auto& product) {
        const double start = threadCpuSeconds();
        for (double now = start; times.size() < 5 || now - start < seconds;) {
            product();
            const double then = now;
            now = threadCpuSeconds();
            times.push_back(now - then);
        }
        std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
        return times[times.size() / 2] / libraryProductSeconds(d);
    };
    if (const TransformKernel* kernel = groupTransform()) {
        const std::uint64_t prime = 1125845146009601;  // 1048525 * 2^30 + 1, the groups' first
        std::vector<std::uint64_t> p(static_cast<std::size_t>(d) + 1);
        std::uint64_t x = 1;
        for (std::uint64_t& c : p) {
            x = x * 6364136223846793005 + 1442695040888963407;
            c = (x >> 14) % prime;
        }
        p.back() = 1;
        PolynomialModulus m;
        prepareModulus(m, *kernel, prime, p);
        Words K = allocateWords(static_cast<std::size_t>(d));
        kernel->fromResidues(m.tables, K.get(), p.data(), static_cast<std::size_t>(d));
        PolynomialMultiplier step;
        prepareMultiplier(m, K.get(), step);
        return timeProducts([&] { multiplyModulo(m, step, K.get()); });
    }
    NTL::zz_pPush context;
    zz_p::UserFFTInit(static_cast<long>(1125845146009601));  // 1048525 * 2^30 + 1, as the counts take
    zz_pX P;
    NTL::random(P, d);
    NTL::SetCoeff(P, d, 1);
    NTL::SetCoeff(P, 0, 1);
    const NTL::zz_pXModulus byP(P);
    zz_pX step;
    zz_pX K;
    NTL::random(step, d);
    NTL::random(K, d);
    NTL::zz_pXMultiplier multiplier;
    NTL::build(multiplier, step, byP);
    return timeProducts([&] { NTL::MulMod(K, K, multiplier, byP); });
}

}  // namespace magic_series
