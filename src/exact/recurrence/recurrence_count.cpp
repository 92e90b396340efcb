#include "exact/recurrence/recurrence_count.h"

#include <NTL/ZZ.h>
#include <NTL/lzz_pX.h>

#include <cstddef>
#include <vector>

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

// [n choose t]_q from [n choose t-1]_q: times (1 - q^(n-t+1)), then divided, exactly, by (1 - q^t).
void stepBinomial(std::vector<std::uint64_t>& g, int n, int t, const Modulus& modulus)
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

zz_pX polynomialOf(const std::vector<std::uint64_t>& coefficients)
{
    zz_pX f;
    f.SetLength(static_cast<long>(coefficients.size()));
    for (std::size_t j = 0; j < coefficients.size(); ++j) {
        f[static_cast<long>(j)] = static_cast<long>(coefficients[j]);
    }
    f.normalize();
    return f;
}

// q / z modulo P, where P(0) = 1: q less q(0) P has no constant term, and the same residue.
void divideByZ(zz_pX& q, const zz_pX& P)
{
    const zz_p constant = NTL::coeff(q, 0);
    if (!NTL::IsZero(constant)) {
        q -= constant * P;
    }
    NTL::RightShift(q, q, 1);
}

}  // namespace

std::uint64_t recurrencePrimeBound()
{
    return std::uint64_t{1} << NTL_SP_NBITS;
}

std::uint64_t recurrenceCountModulo(int n, int dimension, std::uint64_t prime)
{
    if (n <= 1) {
        return 1 % prime;  // the empty set, and {1}
    }
    NTL::zz_pPush context;
    std::uint64_t twos = 0;
    for (std::uint64_t q = prime - 1; q % 2 == 0; q /= 2) {
        ++twos;
    }
    const long d = static_cast<long>(n) * (n + 1) / 2;
    if (static_cast<long>(twos) >= transformBits(d) && twos <= NTL_FFTMaxRoot) {
        zz_p::UserFFTInit(static_cast<long>(prime));
    } else {
        zz_p::init(static_cast<long>(prime));
    }
    const Modulus modulus{prime};

    // m = n^D - n, T = n m / 2, and the largest t whose term is there: x_t = T - t m - t(t+1)/2 >= 0.
    const ZZ all = NTL::power(ZZ(n), dimension);
    const ZZ m = all - n;
    const ZZ target = ZZ(n) * m / 2;
    const auto start = [&](long t) {
        return target - ZZ(t) * m - ZZ(t * (t + 1) / 2);
    };
    long largestT = 0;
    while (largestT + 1 <= n && start(largestT + 1) >= 0) {
        ++largestT;
    }

    // P(z) = prod (1 - z^i), of degree d, and its modulus for products.
    std::vector<std::uint64_t> p(static_cast<std::size_t>(d) + 1, 0);
    p[0] = 1;
    long degree = 0;
    for (long i = 1; i <= n; ++i) {
        degree += i;
        for (long x = degree; x >= i; --x) {
            p[static_cast<std::size_t>(x)] =
                modulus.subtract(p[static_cast<std::size_t>(x)], p[static_cast<std::size_t>(x - i)]);
        }
    }
    const zz_pX P = polynomialOf(p);
    const NTL::zz_pXModulus byP(P);

    // Horner from t = 0 up: H <- z^(y_(t-1) - y_t) H + (-1)^t G_t, with y_(t-1) - y_t = m + n + 1 - t. The power
    // for t = 1 is worked out once; each next is the one before over z.
    std::vector<std::uint64_t> binomial = {1};
    zz_pX H = polynomialOf(binomial);
    zz_pX step;
    if (largestT >= 1) {
        NTL::PowerXMod(step, m + n, byP);
    }
    for (long t = 1; t <= largestT; ++t) {
        if (t > 1) {
            divideByZ(step, P);
        }
        stepBinomial(binomial, n, static_cast<int>(t), modulus);
        NTL::MulMod(H, H, step, byP);
        const zz_pX term = polynomialOf(binomial);
        if (t % 2 == 0) {
            H += term;
        } else {
            H -= term;
        }
    }
    // The sum is z^(y_T) H, y_T = x_T + d - 1 - T(n - T); its count is the coefficient of z^(d-1) modulo P.
    const ZZ lastPower = start(largestT) + (d - 1) - ZZ(largestT * (n - largestT));
    zz_pX power;
    NTL::PowerXMod(power, lastPower, byP);
    NTL::MulMod(H, H, power, byP);
    return static_cast<std::uint64_t>(NTL::rep(NTL::coeff(H, d - 1)));
}

}  // namespace magic_series
