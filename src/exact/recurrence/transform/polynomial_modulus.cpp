// Products and squares modulo a fixed polynomial by the transforms of number_transform.h, Barrett's way.
#include "exact/recurrence/transform/polynomial_modulus.h"

#include "exact/recurrence/transform/split_transform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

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

// Steps over the values shorter than this stay on the calling thread: handing them out would cost more.
constexpr std::size_t shortestSharedStep = 4096;
constexpr std::size_t valueGrain = 8;  // a cache line, and a whole vector of either backend

// work(from, to) over [0, count), shared out on m's threads.
template <class Work> void onThreads(const PolynomialModulus& m, std::size_t count, const Work& work)
{
    if (m.threads == nullptr || m.threads->count() == 1 || count < shortestSharedStep) {
        work(std::size_t{0}, count);
        return;
    }
    m.threads->run([&](int part) {
        const IndexRange range = partOf(count, part, m.threads->count(), valueGrain);
        if (range.from < range.to) {
            work(range.from, range.to);
        }
    });
}

void clear(const PolynomialModulus& m, std::uint64_t* values, std::size_t from, std::size_t to)
{
    if (to > from) {
        onThreads(m, to - from, [&](std::size_t a, std::size_t b) {
            std::memset(values + from + a, 0, (b - a) * sizeof *values);
        });
    }
}

void forward(const PolynomialModulus& m, std::uint64_t* values, int bits, std::size_t node)
{
    forwardOnThreads(*m.kernel, m.tables, m.threads, values, bits, node);
}

void inverse(const PolynomialModulus& m, std::uint64_t* values, int bits)
{
    inverseOnThreads(*m.kernel, m.tables, m.threads, values, bits, 1);
}

void fixedForm(const PolynomialModulus& m, std::uint64_t* values, std::size_t count, std::uint64_t scale)
{
    onThreads(m, count, [&](std::size_t a, std::size_t b) { m.kernel->fixedForm(m.tables, values + a, b - a, scale); });
}

void multiply(
    const PolynomialModulus& m, std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* f, std::size_t count)
{
    onThreads(m, count, [&](std::size_t from, std::size_t to) {
        m.kernel->multiply(m.tables, out + from, a + from, f + from, to - from);
    });
}

void multiplySubtract(const PolynomialModulus& m,
                      std::uint64_t* out,
                      const std::uint64_t* a,
                      const std::uint64_t* f,
                      const std::uint64_t* b,
                      const std::uint64_t* g)
{
    onThreads(m, lengthOf(m.bits), [&](std::size_t from, std::size_t to) {
        m.kernel->multiplySubtract(m.tables, out + from, a + from, f + from, b + from, g + from, to - from);
    });
}

// out <- in for arrays that do not overlap.
void copyApart(const PolynomialModulus& m, std::uint64_t* out, const std::uint64_t* in, std::size_t count)
{
    onThreads(m, count, [&](std::size_t a, std::size_t b) { std::copy(in + a, in + b, out + a); });
}

// out <- in reversed, for arrays that do not overlap; or, where out is in, reversed in place.
void reverseInto(const PolynomialModulus& m, std::uint64_t* out, const std::uint64_t* in, std::size_t count)
{
    if (out == in) {
        onThreads(m, count / 2, [&](std::size_t a, std::size_t b) {
            for (std::size_t j = a; j < b; ++j) {
                std::swap(out[j], out[count - 1 - j]);
            }
        });
        return;
    }
    onThreads(m, count, [&](std::size_t a, std::size_t b) {
        for (std::size_t j = a; j < b; ++j) {
            out[j] = in[count - 1 - j];
        }
    });
}

Words& taken(Words& words, std::size_t count)
{
    if (!words) {
        words = allocateWords(count);
    }
    return words;
}

// `to` <- the transform of `count` values of `from` (backend's form), at 2^bits values.
// Where the values fill at most the lower half, the first level (the root's, 1) makes both halves the lower one: it
// is copied instead, and each half transformed as its own node, 2 and 3.
void transformInto(
    const PolynomialModulus& m, std::uint64_t* to, const std::uint64_t* from, std::size_t count, int bits)
{
    const std::size_t half = lengthOf(bits) / 2;
    if (to != from) {
        copyApart(m, to, from, count);
    }
    if (count > half || bits == shortestTransformBits) {
        clear(m, to, count, lengthOf(bits));
        forward(m, to, bits, 1);
        return;
    }
    clear(m, to, count, half);
    copyApart(m, to + half, to, half);
    forward(m, to, bits - 1, 2);
    forward(m, to + half, bits - 1, 3);
}

// The same, of residues.
void transformResidues(
    const PolynomialModulus& m, std::uint64_t* to, const std::uint64_t* residues, std::size_t count, int bits)
{
    fromResiduesOnThreads(m, to, residues, count);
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
    std::uint64_t* const a = taken(m.first, lengthOf(m.bits)).get();
    std::uint64_t* const b = taken(m.second, lengthOf(m.bits)).get();
    for (std::size_t k = 1; k < d;) {
        const std::size_t next = std::min(2 * k, d);
        const int bits = bitsFor(next + k - 1);
        transformResidues(m, a, f.get(), next, bits);
        transformResidues(m, b, g.get(), k, bits);
        fixedForm(m, b, lengthOf(bits), inverseLength(p, bits));
        multiply(m, a, a, b, lengthOf(bits));
        inverse(m, a, bits);
        // f g is 1 below z^k; its terms from z^k to z^next, times g, are what g lacks there.
        std::memmove(a, a + k, (next - k) * sizeof *a);
        transformInto(m, a, a, next - k, bits);
        multiply(m, a, a, b, lengthOf(bits));
        inverse(m, a, bits);
        m.kernel->toResidues(m.tables, g.get() + k, a, next - k);
        for (std::size_t j = k; j < next; ++j) {
            g[j] = g[j] == 0 ? 0 : p - g[j];
        }
        k = next;
    }
    return g;
}

// The reversed inverse's transform, worked out again where keepProductsOnly let it go.
const std::uint64_t* reversedInverseTransform(PolynomialModulus& m)
{
    if (!m.reversedInverse) {
        m.reversedInverse = allocateWords(lengthOf(m.bits));
        transformInto(
            m, m.reversedInverse.get(), m.reversedInverseResidues.get(), static_cast<std::size_t>(m.degree), m.bits);
        fixedForm(m, m.reversedInverse.get(), lengthOf(m.bits), inverseLength(m.tables.prime, m.bits));
    }
    return m.reversedInverse.get();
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
    m.first.reset();
    m.second.reset();
    m.third.reset();
    m.reversedInverse.reset();
    m.reversedInverseResidues = reversedInverseOf(m);
    kernel.fromResidues(
        m.tables, m.reversedInverseResidues.get(), m.reversedInverseResidues.get(), static_cast<std::size_t>(m.degree));
    m.modulus = allocateWords(n);
    transformResidues(m, m.modulus.get(), coefficients.data(), coefficients.size(), m.bits);
    fixedForm(m, m.modulus.get(), n, inverseLength(prime, m.bits));
}

void prepareMultiplier(PolynomialModulus& m, const std::uint64_t* b, PolynomialMultiplier& multiplier)
{
    const auto d = static_cast<std::size_t>(m.degree);
    const std::size_t n = lengthOf(m.bits);
    const std::uint64_t scale = inverseLength(m.tables.prime, m.bits);
    // The squares' room gives way to the multiplier's arrays, so that a modulus and a multiplier being prepared
    // hold no more than the products do.
    m.second.reset();
    m.third.reset();
    const std::uint64_t* const reversedInverse = reversedInverseTransform(m);
    taken(multiplier.transform, n);
    taken(multiplier.quotientTransform, n);
    // The reverse of floor(b z^d / P) is b's reverse times P's reversed inverse, modulo z^d.
    std::uint64_t* const a = taken(m.first, n).get();
    reverseInto(m, a, b, d);
    transformInto(m, a, a, d, m.bits);
    multiply(m, a, a, reversedInverse, n);
    inverse(m, a, m.bits);
    reverseInto(m, a, a, d);
    transformInto(m, multiplier.quotientTransform.get(), a, d, m.bits);
    fixedForm(m, multiplier.quotientTransform.get(), n, scale);
    transformInto(m, multiplier.transform.get(), b, d, m.bits);
    fixedForm(m, multiplier.transform.get(), n, scale);
}

void keepProductsOnly(PolynomialModulus& m)
{
    m.third.reset();
    m.reversedInverse.reset();
}

std::uint64_t* productRoom(PolynomialModulus& m)
{
    return taken(m.first, lengthOf(m.bits)).get();
}

void toResiduesOnThreads(const PolynomialModulus& m, std::uint64_t* out, const std::uint64_t* in, std::size_t count)
{
    onThreads(m, count, [&](std::size_t a, std::size_t b) { m.kernel->toResidues(m.tables, out + a, in + a, b - a); });
}

void fromResiduesOnThreads(const PolynomialModulus& m, std::uint64_t* out, const std::uint64_t* in, std::size_t count)
{
    onThreads(
        m, count, [&](std::size_t a, std::size_t b) { m.kernel->fromResidues(m.tables, out + a, in + a, b - a); });
}

namespace {

// `to` <- the top levels of the transform of `count` values of `from`, at most half of 2^bits, down to the blocks of
// 2^blockBits: the halves' nodes 2 and 3, as transformInto; in one sweep with the copies where the levels allow.
void halfTransformToBlocks(
    const PolynomialModulus& m, std::uint64_t* to, const std::uint64_t* from, std::size_t count, int blockBits)
{
    if (halvesInOneSweep(m.bits, blockBits)) {
        forwardHalvesTopOnThreads(*m.kernel, m.tables, *m.threads, to, from, count, m.bits, blockBits);
        return;
    }
    const std::size_t half = lengthOf(m.bits) / 2;
    if (to != from) {
        copyApart(m, to, from, count);
    }
    clear(m, to, count, half);
    copyApart(m, to + half, to, half);
    forwardTopOnThreads(*m.kernel, m.tables, *m.threads, to, m.bits - 1, 2, blockBits);
    forwardTopOnThreads(*m.kernel, m.tables, *m.threads, to + half, m.bits - 1, 3, blockBits);
}

// The product of multiplyModulo on several threads: each block of a transform, once its top levels are done, taken
// by one thread through its own levels, the pointwise product and the inverse's levels of the block at once, while
// its values are in that thread's caches; the same values, word for word, as one thread's. Where the blocks go in
// pairs (blocksInPairs), a thread takes both siblings and then the inverse's level that joins them, so that the
// inverse's top levels left are one sweep.
void multiplyModuloOnThreads(PolynomialModulus& m, const PolynomialMultiplier& b, std::uint64_t* a)
{
    const auto d = static_cast<std::size_t>(m.degree);
    const std::size_t n = lengthOf(m.bits);
    std::uint64_t* const x = taken(m.first, n).get();
    std::uint64_t* const q = taken(m.second, n).get();
    const TransformKernel& kernel = *m.kernel;
    const int blockBits = sharedBlockBits(m.bits, m.threads->count());
    const std::size_t length = lengthOf(blockBits);
    const std::size_t blocks = n / length;
    const std::size_t firstNode = blocks;  // the blocks' nodes: 2^(bits - blockBits) on
    const bool pairs = blocksInPairs(m.bits, blockBits);
    const std::size_t together = pairs ? 2 : 1;
    const int topBlockBits = pairs ? blockBits + 1 : blockBits;  // where the inverse's top levels start
    const auto eachGroup = [&](std::uint64_t* values, const auto& block) {
        blocksOnThreads(*m.threads, blocks / together, [&](std::size_t g) {
            for (std::size_t k = g * together; k < (g + 1) * together; ++k) {
                block(k * length, firstNode + k);
            }
            if (pairs) {
                inversePairLevel(kernel, m.tables, values + g * 2 * length, blockBits, blocks / 2 + g);
            }
        });
    };
    halfTransformToBlocks(m, x, a, d, blockBits);
    eachGroup(q, [&](std::size_t at, std::size_t node) {
        kernel.forward(m.tables, x + at, blockBits, node);
        kernel.multiply(m.tables, q + at, x + at, b.quotientTransform.get() + at, length);
        kernel.inverse(m.tables, q + at, blockBits, node);
    });
    inverseTopOnThreads(kernel, m.tables, *m.threads, q, m.bits, 1, topBlockBits);
    // The quotient a b / P is the part of a floor(b z^d / P) from z^d on.
    copyApart(m, q, q + d, d - 1);
    halfTransformToBlocks(m, q, q, d - 1, blockBits);
    eachGroup(x, [&](std::size_t at, std::size_t node) {
        kernel.forward(m.tables, q + at, blockBits, node);
        kernel.multiplySubtract(m.tables, x + at, x + at, b.transform.get() + at, q + at, m.modulus.get() + at, length);
        kernel.inverse(m.tables, x + at, blockBits, node);
    });
    // a <- the product's d values, taken by the inverse's last sweep.
    inverseTopIntoOnThreads(kernel, m.tables, *m.threads, x, m.bits, 1, topBlockBits, a, d);
}

}  // namespace

void multiplyModulo(PolynomialModulus& m, const PolynomialMultiplier& b, std::uint64_t* a)
{
    const auto d = static_cast<std::size_t>(m.degree);
    const std::size_t n = lengthOf(m.bits);
    if (m.threads != nullptr && m.threads->count() > 1 && m.bits > shortestBlockBits + 1) {
        multiplyModuloOnThreads(m, b, a);
        return;
    }
    std::uint64_t* const x = taken(m.first, n).get();
    std::uint64_t* const q = taken(m.second, n).get();
    transformInto(m, x, a, d, m.bits);
    // The quotient a b / P is the part of a floor(b z^d / P) from z^d on.
    multiply(m, q, x, b.quotientTransform.get(), n);
    inverse(m, q, m.bits);
    copyApart(m, q, q + d, d - 1);  // the parts do not overlap: d - 1 < d
    transformInto(m, q, q, d - 1, m.bits);
    multiplySubtract(m, x, x, b.transform.get(), q, m.modulus.get());
    inverse(m, x, m.bits);
    copyApart(m, a, x, d);
}

void squareModulo(PolynomialModulus& m, std::uint64_t* a)
{
    const auto d = static_cast<std::size_t>(m.degree);
    const std::size_t n = lengthOf(m.bits);
    const std::uint64_t* const reversedInverse = reversedInverseTransform(m);
    std::uint64_t* const x = taken(m.first, n).get();
    std::uint64_t* const fixed = taken(m.second, n).get();
    std::uint64_t* const q = taken(m.third, n).get();
    transformInto(m, x, a, d, m.bits);
    copyApart(m, fixed, x, n);
    fixedForm(m, fixed, n, inverseLength(m.tables.prime, m.bits));
    multiply(m, q, x, fixed, n);
    inverse(m, q, m.bits);
    // The reverse of the quotient a^2 / P is the reverse of a^2's terms z^d .. z^(2d-1), times P's reversed inverse,
    // modulo z^d. Those terms lie above d, so they are read before the low ones are written.
    reverseInto(m, q, q + d, d);
    q[0] = 0;  // z^(2d-1): a^2 has degree 2d - 2 at most
    transformInto(m, q, q, d, m.bits);
    multiply(m, q, q, reversedInverse, n);
    inverse(m, q, m.bits);
    reverseInto(m, q, q, d);
    transformInto(m, q, q, d, m.bits);
    multiplySubtract(m, x, x, fixed, q, m.modulus.get());
    inverse(m, x, m.bits);
    copyApart(m, a, x, d);
}

void timesZModulo(PolynomialModulus& m, std::uint64_t* a)
{
    const auto d = static_cast<std::size_t>(m.degree);
    const std::uint64_t p = m.tables.prime;
    std::uint64_t* const values = productRoom(m);  // free between products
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
    clear(m, a, 0, d);  // zero in every backend's form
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
