#include "exact/recurrence/recurrence_count.h"

#include <NTL/ZZ.h>
#include <NTL/lzz_pX.h>

#include <time.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "common/kernel_choice.h"
#include "exact/recurrence/transform/number_transform.h"
#include "exact/recurrence/transform/polynomial_modulus.h"
#include "exact/recurrence/transform/transform_threads.h"

namespace magic_series {

namespace {

using NTL::ZZ;
using NTL::zz_p;
using NTL::zz_pX;

// The largest power of two a transform of the products needs: they reach degree 2d - 2.
long transformBits(long degree)
{
    long bits = 0;
    while ((1L << bits) < 2 * degree) {
        ++bits;
    }
    return bits;
}

// Residues below the prime, in 64 bits: the prime is below 2^60, so sums never wrap.
struct Modulus {
    std::uint64_t p;

    std::uint64_t add(std::uint64_t a, std::uint64_t b) const
    {
        return a + b >= p ? a + b - p : a + b;
    }
    std::uint64_t subtract(std::uint64_t a, std::uint64_t b) const
    {
        return a >= b ? a - b : a + p - b;
    }
};

// std::vector's room from malloc, and std::bad_alloc where there is none: a group's working space, which the counting
// answers for (exact/running/out_of_memory.h), where the program's operator new would end the run.
template <class T> struct WorkingSpace {
    using value_type = T;
    WorkingSpace() = default;
    template <class U> WorkingSpace(const WorkingSpace<U>&) noexcept {}
    T* allocate(std::size_t count)
    {
        void* const block = std::malloc(std::max<std::size_t>(count, 1) * sizeof(T));
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) noexcept
    {
        std::free(block);
    }
    friend bool operator==(const WorkingSpace&, const WorkingSpace&)
    {
        return true;
    }
};
using Coefficients = std::vector<std::uint64_t, WorkingSpace<std::uint64_t>>;

// [n choose t]_q from [n choose t-1]_q: times (1 - q^(n-t+1)), then divided, exactly, by (1 - q^t).
void stepBinomial(Coefficients& g, int n, int t, const Modulus& modulus)
{
    const std::size_t factor = static_cast<std::size_t>(n - t + 1);
    const std::size_t degree = g.size() - 1 + factor;
    g.resize(degree + 1, 0);
    for (std::size_t x = degree; x >= factor; --x) {
        g[x] = modulus.subtract(g[x], g[x - factor]);
    }
    const auto divisor = static_cast<std::size_t>(t);
    for (std::size_t x = divisor; x <= degree; ++x) {
        g[x] = modulus.add(g[x], g[x - divisor]);
    }
    g.resize(degree + 1 - divisor);
}

zz_pX polynomialOf(std::span<const std::uint64_t> coefficients)
{
    zz_pX f;
    f.SetLength(static_cast<long>(coefficients.size()));
    for (std::size_t j = 0; j < coefficients.size(); ++j) {
        f[static_cast<long>(j)] = static_cast<long>(coefficients[j]);
    }
    f.normalize();
    return f;
}

// m = n^D - n, the target T = n m / 2, and the last term whose window is there: x_t = T - t m - t(t+1)/2 >= 0.
struct Exponents {
    ZZ m;
    ZZ target;
    long lastTerm = 0;
    ZZ start(long t) const
    {
        return target - ZZ(t) * m - ZZ(t * (t + 1) / 2);
    }
};

Exponents exponentsOf(int n, int dimension)
{
    Exponents e;
    e.m = NTL::power(ZZ(n), dimension) - n;
    e.target = ZZ(n) * e.m / 2;
    while (e.lastTerm + 1 <= n && e.start(e.lastTerm + 1) >= 0) {
        ++e.lastTerm;
    }
    return e;
}

long degreeOf(int n)
{
    return static_cast<long>(n) * (n + 1) / 2;
}

}  // namespace

std::uint64_t recurrencePrimeBound()
{
    return std::uint64_t{1} << NTL_SP_NBITS;
}

long recurrenceDegree(int n)
{
    return degreeOf(n);
}

long recurrenceSteps(int n, int dimension)
{
    return n <= 1 ? 1 : exponentsOf(n, dimension).lastTerm + 2;
}

double recurrenceProducts(int n, int dimension)
{
    if (n <= 1) {
        return 0;
    }
    const Exponents e = exponentsOf(n, dimension);
    const long d = degreeOf(n);
    const ZZ lastPower =
        e.start(e.lastTerm) + (d - 1) - ZZ(e.lastTerm * (n - e.lastTerm)) - ZZ(e.lastTerm * (e.lastTerm - 1) / 2);
    // A power of z costs a square modulo P (some 1.5 products by a multiplier) for each bit beyond those of d: the
    // powers below z^d are the polynomials themselves.
    const double degreeBits = std::log2(static_cast<double>(d));
    const auto power = [&](const ZZ& exponent) {
        return 1.5 * std::max(0.0, static_cast<double>(NTL::NumBits(NTL::abs(exponent))) - degreeBits);
    };
    // One product a term, the two powers, and the last product, an ordinary one.
    return static_cast<double>(e.lastTerm) + (e.lastTerm >= 1 ? power(e.m + n) : 0.0) + power(lastPower) + 1.6;
}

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
    const long d = degreeOf(n);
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
    return recurrenceProducts(n, dimension) * libraryProductSeconds(degreeOf(n)) + binomialSeconds(n);
}

double kernelShapedPrimeSeconds(int n, int dimension, int timedOrder)
{
    if (n <= 1) {
        return 1e-6;
    }
    // A transform's roots and P's transforms, its reversed inverse's by Newton's iteration among them: some 90 ns for
    // each of the N values (0.09 s at order 1000).
    const long d = degreeOf(n);
    const double modulusSeconds = groupTransform() != nullptr ? 9e-8 * std::ldexp(1.0, productBits(d)) : 0.0;
    const long timed = degreeOf(std::clamp(timedOrder, 20, mostTimedRecurrenceOrder));
    // In NTL's typical seconds, as the scale a run times is of them: the kernel's at n over its at the timed order.
    const double toTypical = libraryProductSeconds(timed) / kernelProductSeconds(timed);
    return toTypical * (recurrenceProducts(n, dimension) * kernelProductSeconds(d) + modulusSeconds) +
           binomialSeconds(n);
}

double measureRecurrenceScale(int n, double seconds)
{
    n = std::clamp(n, 20, mostTimedRecurrenceOrder);
    const ProductBlocksKept kept;
    const long d = degreeOf(n);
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

std::uint64_t recurrenceCountModulo(int n, int dimension, std::uint64_t prime, int threads)
{
    std::uint64_t residue = 0;
    recurrenceCount(n,
                    dimension,
                    prime,
                    {[] {
                        return true;
                    }},
                    nullptr,
                    residue,
                    threads);
    return residue;
}

namespace {

// The exponents' bits, the most significant first.
std::vector<bool> bitsOf(const ZZ& exponent)
{
    std::vector<bool> bits;
    for (long bit = NTL::NumBits(exponent) - 1; bit >= 0; --bit) {
        bits.push_back(NTL::bit(exponent, bit) != 0);
    }
    return bits;
}

// The steps of a count by NTL's polynomials: the portable kernel's, and every prime the transforms do not take.
class LibrarySteps {
public:
    LibrarySteps(std::uint64_t prime, std::span<const std::uint64_t> p)
    {
        std::uint64_t twos = 0;
        for (std::uint64_t q = prime - 1; q % 2 == 0; q /= 2) {
            ++twos;
        }
        const long d = static_cast<long>(p.size()) - 1;
        if (static_cast<long>(twos) >= transformBits(d) && transformBits(d) <= NTL_FFTMaxRoot) {
            zz_p::UserFFTInit(static_cast<long>(prime));
        } else {
            zz_p::init(static_cast<long>(prime));
        }
        P_ = polynomialOf(p);
        byP_.reset(new NTL::zz_pXModulus(P_));
    }
    void start(std::span<const std::uint64_t> coefficients)
    {
        K_ = polynomialOf(coefficients);
    }
    void preparePower(const ZZ& exponent)
    {
        zz_pX S;
        NTL::PowerXMod(S, exponent, *byP_);
        NTL::build(step_, S, *byP_);
    }
    void step()
    {
        NTL::MulMod(K_, K_, step_, *byP_);
    }
    void addTerm(long shift, std::span<const std::uint64_t> binomial, bool subtract)
    {
        term_.SetLength(shift + static_cast<long>(binomial.size()));
        for (long j = 0; j < shift; ++j) {
            term_[j] = 0;
        }
        for (std::size_t j = 0; j < binomial.size(); ++j) {
            term_[shift + static_cast<long>(j)].LoopHole() = static_cast<long>(binomial[j]);
        }
        term_.normalize();
        if (subtract) {
            K_ -= term_;
        } else {
            K_ += term_;
        }
    }
    std::vector<std::uint64_t> sum() const
    {
        std::vector<std::uint64_t> coefficients(static_cast<std::size_t>(NTL::deg(K_) + 1));
        for (long j = 0; j <= NTL::deg(K_); ++j) {
            coefficients[static_cast<std::size_t>(j)] = static_cast<std::uint64_t>(NTL::rep(K_[j]));
        }
        return coefficients;
    }
    // The coefficient of z^(d-1) in z^e K; z's inverse modulo P, where e < 0, is -(P - 1)/z, since P(0) = 1.
    std::uint64_t finish(const ZZ& exponent)
    {
        zz_pX power;
        if (exponent >= 0) {
            NTL::PowerXMod(power, exponent, *byP_);
        } else {
            zz_pX inverse = P_;
            NTL::SetCoeff(inverse, 0, 0);
            NTL::RightShift(inverse, inverse, 1);
            NTL::negate(inverse, inverse);
            NTL::PowerMod(power, inverse, -exponent, *byP_);
        }
        NTL::MulMod(K_, K_, power, *byP_);
        return static_cast<std::uint64_t>(NTL::rep(NTL::coeff(K_, NTL::deg(P_) - 1)));
    }

private:
    NTL::zz_pPush context_;
    zz_pX P_;
    std::unique_ptr<NTL::zz_pXModulus> byP_;
    NTL::zz_pXMultiplier step_;
    zz_pX K_;
    zz_pX term_;
};

// The same steps by the transform of the kernel this run has, K in the transform's own arrays throughout, on
// `threads` threads kept for the whole count. Between products the room of the first product holds residues.
class TransformSteps {
public:
    TransformSteps(const TransformKernel& kernel, std::uint64_t prime, std::span<const std::uint64_t> p, int threads)
        : prime_(prime), d_(p.size() - 1), threads_(threads), K_(allocateWords(d_))
    {
        m_.threads = &threads_;
        prepareModulus(m_, kernel, prime, p);
    }
    void start(std::span<const std::uint64_t> coefficients)
    {
        std::uint64_t* const residues = productRoom(m_);
        std::fill_n(residues, d_, 0);
        std::copy(coefficients.begin(), coefficients.end(), residues);
        fromResiduesOnThreads(m_, K_.get(), residues, d_);
    }
    void preparePower(const ZZ& exponent)
    {
        Words power = allocateWords(d_);
        powerOfZModulo(m_, bitsOf(exponent), power.get());
        prepareMultiplier(m_, power.get(), step_);
        keepProductsOnly(m_);
    }
    void step()
    {
        multiplyModulo(m_, step_, K_.get());
    }
    void addTerm(long shift, std::span<const std::uint64_t> binomial, bool subtract)
    {
        m_.kernel->addResidues(m_.tables, K_.get() + shift, binomial.data(), binomial.size(), subtract);
    }
    std::vector<std::uint64_t> sum()
    {
        std::uint64_t* const residues = productRoom(m_);
        toResiduesOnThreads(m_, residues, K_.get(), d_);
        std::size_t length = d_;
        while (length > 0 && residues[length - 1] == 0) {
            --length;
        }
        return {residues, residues + length};
    }
    std::uint64_t finish(const ZZ& exponent)
    {
        step_ = {};  // the last power's transforms take the step's room
        Words scratch = allocateWords(d_);
        if (exponent >= 0) {
            powerOfZModulo(m_, bitsOf(exponent), scratch.get());
        } else {
            // z's inverse, -(P - 1)/z, to the power -e: a square for each bit, and a product by it where it is 1.
            std::uint64_t* const residues = productRoom(m_);
            for (std::size_t j = 0; j < d_; ++j) {
                residues[j] = m_.residues[j + 1] == 0 ? 0 : prime_ - m_.residues[j + 1];
            }
            fromResiduesOnThreads(m_, scratch.get(), residues, d_);
            PolynomialMultiplier inverse;
            prepareMultiplier(m_, scratch.get(), inverse);
            const std::vector<bool> bits = bitsOf(-exponent);
            for (std::size_t b = 1; b < bits.size(); ++b) {
                squareModulo(m_, scratch.get());
                if (bits[b]) {
                    multiplyModulo(m_, inverse, scratch.get());
                }
            }
        }
        PolynomialMultiplier power;
        prepareMultiplier(m_, scratch.get(), power);
        keepProductsOnly(m_);
        multiplyModulo(m_, power, K_.get());
        std::uint64_t residue = 0;
        m_.kernel->toResidues(m_.tables, &residue, K_.get() + d_ - 1, 1);
        return residue;
    }

private:
    std::uint64_t prime_;
    std::size_t d_;
    TransformThreads threads_;
    PolynomialModulus m_;
    PolynomialMultiplier step_;
    Words K_;
};

// Horner from t = 0 up: H <- z^(y_(t-1) - y_t) H + (-1)^t G_t, with y_(t-1) - y_t = m + n + 1 - t, that is
// S z^-(t-1) H for the one power S = z^(m+n). Kept as K = z^(t(t-1)/2) H, the step is always S:
//     K <- S K + (-1)^t z^(t(t-1)/2) G_t,
// a product by a multiplier whose transforms are worked out once, and the term a shift that stays below degree d
// (t(t-1)/2 + t(n-t) < d for every t). The sum is then z^(y_T - T(T-1)/2) K.
template <class Steps>
RecurrenceEnd runSteps(Steps& steps,
                       int n,
                       const Exponents& e,
                       const Modulus& modulus,
                       const RecurrenceCallbacks& callbacks,
                       const RecurrenceState* resume,
                       std::uint64_t& residue)
{
    const long d = degreeOf(n);
    const long firstTerm = resume != nullptr ? resume->term + 1 : 1;
    Coefficients binomial = {1};
    // Stepped to G_t, it reaches degree t(n + 1 - t) <= (n + 1)^2 / 4 before its division: some half of d.
    binomial.reserve(static_cast<std::size_t>(n + 1) * static_cast<std::size_t>(n + 1) / 4 + 1);
    for (long t = 1; t < firstTerm; ++t) {
        stepBinomial(binomial, n, static_cast<int>(t), modulus);
    }
    if (resume != nullptr) {
        steps.start(resume->sum);
    } else {
        steps.start(binomial);
    }
    // After each step: told, and saved when a save is due. False: stop.
    const auto stepDone = [&](long term) {
        if (!callbacks.stepDone()) {
            return false;
        }
        return !(callbacks.saveDue && callbacks.saveDue()) || callbacks.save(RecurrenceState{term, steps.sum()});
    };
    if (firstTerm <= e.lastTerm) {
        steps.preparePower(e.m + n);
    }
    if (!stepDone(firstTerm - 1)) {
        return RecurrenceEnd::stopped;
    }
    for (long t = firstTerm; t <= e.lastTerm; ++t) {
        stepBinomial(binomial, n, static_cast<int>(t), modulus);
        steps.step();
        steps.addTerm(t * (t - 1) / 2, binomial, t % 2 != 0);
        if (!stepDone(t)) {
            return RecurrenceEnd::stopped;
        }
    }
    Coefficients().swap(binomial);  // its room for the last power's
    // y_T = x_T + d - 1 - T(n - T).
    residue = steps.finish(e.start(e.lastTerm) + (d - 1) - ZZ(e.lastTerm * (n - e.lastTerm)) -
                           ZZ(e.lastTerm * (e.lastTerm - 1) / 2));
    callbacks.stepDone();  // told; the count is had all the same
    return RecurrenceEnd::finished;
}

}  // namespace

RecurrenceEnd recurrenceCount(int n,
                              int dimension,
                              std::uint64_t prime,
                              const RecurrenceCallbacks& callbacks,
                              const RecurrenceState* resume,
                              std::uint64_t& residue,
                              int threads)
{
    if (n <= 1) {
        residue = 1 % prime;  // the empty set, and {1}
        callbacks.stepDone();
        return RecurrenceEnd::finished;
    }
    const long d = degreeOf(n);
    const Modulus modulus{prime};
    const Exponents e = exponentsOf(n, dimension);
    if (resume != nullptr &&
        (resume->term < 0 || resume->term > e.lastTerm || resume->sum.size() > static_cast<std::size_t>(d) ||
         std::any_of(resume->sum.begin(), resume->sum.end(), [&](std::uint64_t c) { return c >= prime; }))) {
        return RecurrenceEnd::stateRefused;
    }

    // P(z) = prod (1 - z^i), of degree d.
    Coefficients p(static_cast<std::size_t>(d) + 1, 0);
    p[0] = 1;
    long degree = 0;
    for (long i = 1; i <= n; ++i) {
        degree += i;
        for (long x = degree; x >= i; --x) {
            p[static_cast<std::size_t>(x)] =
                modulus.subtract(p[static_cast<std::size_t>(x)], p[static_cast<std::size_t>(x - i)]);
        }
    }
    const TransformKernel* kernel = transformKernel(activeKernel());
    if (kernel != nullptr && transformTakes(prime, productBits(d))) {
        TransformSteps steps(*kernel, prime, p, threads);
        Coefficients().swap(p);  // the modulus keeps its own copy
        return runSteps(steps, n, e, modulus, callbacks, resume, residue);
    }
    LibrarySteps steps(prime, p);
    Coefficients().swap(p);
    return runSteps(steps, n, e, modulus, callbacks, resume, residue);
}

}  // namespace magic_series
