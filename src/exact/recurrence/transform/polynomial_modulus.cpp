// Products and squares modulo a fixed polynomial by the transforms of number_transform.h, Barrett's way.
#include "exact/recurrence/transform/polynomial_modulus.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace magic_series {

namespace {

std::size_t lengthOf(int bits)
{
    return std::size_t{1} << bits;
}

int bitsFor(std::size_t values)
{
    int bits = shortestTransformBits;
    while (lengthOf(bits) < values) {
        ++bits;
    }
    return bits;
}

// 1 / 2^bits modulo p, for p - 1 divisible by 2^bits: 2^bits (p - (p - 1)/2^bits) = p (2^bits - 1) + 1.
std::uint64_t inverseLength(std::uint64_t prime, int bits)
{
    return prime - (prime - 1) / lengthOf(bits);
}

void clear(std::uint64_t* values, std::size_t from, std::size_t to)
{
    if (to > from) {
        std::memset(values + from, 0, (to - from) * sizeof *values);
    }
}

// `to` <- the transform of `count` values of `from` (backend's form), at 2^bits values.
// Where the values fill at most the lower half, the first level (the root's, 1) makes both halves the lower one: it
// is copied instead, and each half transformed as its own node, 2 and 3.
void transformInto(
    const PolynomialModulus& m, std::uint64_t* to, const std::uint64_t* from, std::size_t count, int bits)
{
    const std::size_t half = lengthOf(bits) / 2;
    if (to != from) {
        std::copy_n(from, count, to);
    }
    if (count > half || bits == shortestTransformBits) {
        clear(to, count, lengthOf(bits));
        m.kernel->forward(m.tables, to, bits, 1);
        return;
    }
    clear(to, count, half);
    std::copy_n(to, half, to + half);
    m.kernel->forward(m.tables, to, bits - 1, 2);
    m.kernel->forward(m.tables, to + half, bits - 1, 3);
}

// The same, of residues.
void transformResidues(
    const PolynomialModulus& m, std::uint64_t* to, const std::uint64_t* residues, std::size_t count, int bits)
{
    m.kernel->fromResidues(m.tables, to, residues, count);
    transformInto(m, to, to, count, bits);
}

// (z^d P(1/z))^-1 modulo z^d by Newton's iteration, g <- g - g (f g - 1), the bits right doubling each step.
Words reversedInverseOf(PolynomialModulus& m)
{
    const std::uint64_t p = m.tables.prime;
    const auto d = static_cast<std::size_t>(m.degree);
    Words f = allocateWords(d);
    for (std::size_t j = 0; j < d; ++j) {
        f[j] = m.residues[d - j];
    }
    Words g = allocateWords(d);
    g[0] = powerModulo(f[0], p - 2, p);
    std::uint64_t* const a = m.first.get();
    std::uint64_t* const b = m.second.get();
    for (std::size_t k = 1; k < d;) {
        const std::size_t next = std::min(2 * k, d);
        const int bits = bitsFor(next + k - 1);
        transformResidues(m, a, f.get(), next, bits);
        transformResidues(m, b, g.get(), k, bits);
        m.kernel->fixedForm(m.tables, b, lengthOf(bits), inverseLength(p, bits));
        m.kernel->multiply(m.tables, a, a, b, lengthOf(bits));
        m.kernel->inverse(m.tables, a, bits);
        // f g is 1 below z^k; its terms from z^k to z^next, times g, are what g lacks there.
        std::memmove(a, a + k, (next - k) * sizeof *a);
        transformInto(m, a, a, next - k, bits);
        m.kernel->multiply(m.tables, a, a, b, lengthOf(bits));
        m.kernel->inverse(m.tables, a, bits);
        m.kernel->toResidues(m.tables, g.get() + k, a, next - k);
        for (std::size_t j = k; j < next; ++j) {
            g[j] = g[j] == 0 ? 0 : p - g[j];
        }
        k = next;
    }
    return g;
}

}  // namespace

int productBits(long degree)
{
    return bitsFor(static_cast<std::size_t>(2 * std::max(degree, 1L) - 1));
}

void prepareModulus(PolynomialModulus& m,
                    const TransformKernel& kernel,
                    std::uint64_t prime,
                    std::span<const std::uint64_t> coefficients)
{
    m.kernel = &kernel;
    m.degree = static_cast<long>(coefficients.size()) - 1;
    m.bits = productBits(m.degree);
    if (m.degree < 1 || !transformTakes(prime, m.bits)) {
        throw std::logic_error("a modulus of the transforms needs a degree of at least 1 and a prime they take");
    }
    m.residues = allocateWords(coefficients.size());
    std::copy(coefficients.begin(), coefficients.end(), m.residues.get());
    const std::size_t n = lengthOf(m.bits);
    if (m.tables.prime != prime || m.tables.largestBits < m.bits) {
        m.tables = {};
        kernel.makeTables(prime, m.bits, m.tables);
    }
    m.first = allocateWords(n);
    m.second = allocateWords(n);
    m.modulus = allocateWords(n);
    m.reversedInverse = allocateWords(n);
    const std::uint64_t scale = inverseLength(prime, m.bits);
    const Words inverse = reversedInverseOf(m);
    transformResidues(m, m.reversedInverse.get(), inverse.get(), static_cast<std::size_t>(m.degree), m.bits);
    kernel.fixedForm(m.tables, m.reversedInverse.get(), n, scale);
    transformResidues(m, m.modulus.get(), coefficients.data(), coefficients.size(), m.bits);
    kernel.fixedForm(m.tables, m.modulus.get(), n, scale);
}

void prepareMultiplier(PolynomialModulus& m, const std::uint64_t* b, PolynomialMultiplier& multiplier)
{
    const auto d = static_cast<std::size_t>(m.degree);
    const std::size_t n = lengthOf(m.bits);
    const std::uint64_t scale = inverseLength(m.tables.prime, m.bits);
    if (!multiplier.transform) {
        multiplier.transform = allocateWords(n);
        multiplier.quotientTransform = allocateWords(n);
    }
    // The reverse of floor(b z^d / P) is b's reverse times P's reversed inverse, modulo z^d.
    std::uint64_t* const a = m.first.get();
    std::reverse_copy(b, b + d, a);
    transformInto(m, a, a, d, m.bits);
    m.kernel->multiply(m.tables, a, a, m.reversedInverse.get(), n);
    m.kernel->inverse(m.tables, a, m.bits);
    std::reverse(a, a + d);
    transformInto(m, multiplier.quotientTransform.get(), a, d, m.bits);
    m.kernel->fixedForm(m.tables, multiplier.quotientTransform.get(), n, scale);
    transformInto(m, multiplier.transform.get(), b, d, m.bits);
    m.kernel->fixedForm(m.tables, multiplier.transform.get(), n, scale);
}

void multiplyModulo(PolynomialModulus& m, const PolynomialMultiplier& b, std::uint64_t* a)
{
    const auto d = static_cast<std::size_t>(m.degree);
    const std::size_t n = lengthOf(m.bits);
    std::uint64_t* const x = m.first.get();
    std::uint64_t* const q = m.second.get();
    transformInto(m, x, a, d, m.bits);
    // The quotient a b / P is the part of a floor(b z^d / P) from z^d on.
    m.kernel->multiply(m.tables, q, x, b.quotientTransform.get(), n);
    m.kernel->inverse(m.tables, q, m.bits);
    std::memmove(q, q + d, (d - 1) * sizeof *q);
    transformInto(m, q, q, d - 1, m.bits);
    m.kernel->multiplySubtract(m.tables, x, x, b.transform.get(), q, m.modulus.get(), n);
    m.kernel->inverse(m.tables, x, m.bits);
    std::copy_n(x, d, a);
}

void squareModulo(PolynomialModulus& m, std::uint64_t* a)
{
    const auto d = static_cast<std::size_t>(m.degree);
    const std::size_t n = lengthOf(m.bits);
    std::uint64_t* const x = m.first.get();
    std::uint64_t* const fixed = m.second.get();
    if (!m.third) {
        m.third = allocateWords(n);
    }
    std::uint64_t* const q = m.third.get();
    transformInto(m, x, a, d, m.bits);
    std::copy_n(x, n, fixed);
    m.kernel->fixedForm(m.tables, fixed, n, inverseLength(m.tables.prime, m.bits));
    m.kernel->multiply(m.tables, q, x, fixed, n);
    m.kernel->inverse(m.tables, q, m.bits);
    // The reverse of the quotient a^2 / P is the reverse of a^2's terms z^d .. z^(2d-1), times P's reversed inverse,
    // modulo z^d. Those terms lie above d, so they are read before the low ones are written.
    for (std::size_t j = 0; j < d; ++j) {
        q[j] = q[2 * d - 1 - j];
    }
    q[0] = 0;  // z^(2d-1): a^2 has degree 2d - 2 at most
    transformInto(m, q, q, d, m.bits);
    m.kernel->multiply(m.tables, q, q, m.reversedInverse.get(), n);
    m.kernel->inverse(m.tables, q, m.bits);
    std::reverse(q, q + d);
    transformInto(m, q, q, d, m.bits);
    m.kernel->multiplySubtract(m.tables, x, x, fixed, q, m.modulus.get(), n);
    m.kernel->inverse(m.tables, x, m.bits);
    std::copy_n(x, d, a);
}

void timesZModulo(PolynomialModulus& m, std::uint64_t* a)
{
    const auto d = static_cast<std::size_t>(m.degree);
    const std::uint64_t p = m.tables.prime;
    if (!m.third) {
        m.third = allocateWords(lengthOf(m.bits));
    }
    std::uint64_t* const values = m.third.get();  // free between products
    m.kernel->toResidues(m.tables, values, a, d);
    // a z less its term z^d times P over P's leading coefficient.
    const std::uint64_t top = values[d - 1];
    const ShoupFactor factor(mulModulo(top, powerModulo(m.residues[d], p - 2, p), p), p);
    for (std::size_t j = d - 1; j >= 1; --j) {
        const std::uint64_t below = factor.times(m.residues[j]);
        values[j] = values[j - 1] >= below ? values[j - 1] - below : values[j - 1] + p - below;
    }
    values[0] = (p - factor.times(m.residues[0])) % p;
    m.kernel->fromResidues(m.tables, a, values, d);
}

void powerOfZModulo(PolynomialModulus& m, const std::vector<bool>& exponentBits, std::uint64_t* a)
{
    const auto d = static_cast<std::size_t>(m.degree);
    // The leading bits whose power of z lies below z^d: a term alone, not reduced.
    std::size_t exponent = 0;
    std::size_t next = 0;
    while (next < exponentBits.size() && 2 * exponent + (exponentBits[next] ? 1 : 0) < d) {
        exponent = 2 * exponent + (exponentBits[next] ? 1 : 0);
        ++next;
    }
    clear(a, 0, d);  // zero in every backend's form
    const std::uint64_t one = 1;
    m.kernel->fromResidues(m.tables, a + exponent, &one, 1);
    for (; next < exponentBits.size(); ++next) {
        squareModulo(m, a);
        if (exponentBits[next]) {
            timesZModulo(m, a);
        }
    }
}

}  // namespace magic_series
