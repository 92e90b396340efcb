// The count modulo one prime, step by step: the binomial rows, Horner's sum by products modulo P (NTL's, or the
// transforms of the kernel this run has), the powers at each end, and the state a save holds between steps.
#include "exact/recurrence/recurrence_count.h"

#include <NTL/ZZ.h>
#include <NTL/lzz_pX.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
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
    // The windows' starts fall as t grows: the last at or above 0, by halving, as a table's plans ask for thousands.
    long high = n;
    while (e.lastTerm < high) {
        const long middle = e.lastTerm + (high - e.lastTerm + 1) / 2;
        if (e.start(middle) >= 0) {
            e.lastTerm = middle;
        } else {
            high = middle - 1;
        }
    }
    return e;
}

long degreeOf(int n)
{
    return static_cast<long>(n) * (n + 1) / 2;
}

// The exponent of the last power, z^(y_T - T(T-1)/2) with y_T = x_T + d - 1 - T(n - T), T the last term.
ZZ lastPowerExponent(const Exponents& e, int n, long d)
{
    return e.start(e.lastTerm) + (d - 1) - ZZ(e.lastTerm * (n - e.lastTerm)) - ZZ(e.lastTerm * (e.lastTerm - 1) / 2);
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
    const ZZ lastPower = lastPowerExponent(e, n, d);
    // A power of z costs a square modulo P (some 1.5 products by a multiplier) for each bit beyond those of d: the
    // powers below z^d are the polynomials themselves.
    const double degreeBits = std::log2(static_cast<double>(d));
    const auto power = [&](const ZZ& exponent) {
        return 1.5 * std::max(0.0, static_cast<double>(NTL::NumBits(NTL::abs(exponent))) - degreeBits);
    };
    // One product a term, the two powers, and the last product, an ordinary one.
    return static_cast<double>(e.lastTerm) + (e.lastTerm >= 1 ? power(e.m + n) : 0.0) + power(lastPower) + 1.6;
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
    residue = steps.finish(lastPowerExponent(e, n, d));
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
