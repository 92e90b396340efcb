// Products modulo a fixed polynomial P of degree d by a transform of our own (number_transform.h): Barrett's
// reduction, with the transforms of P and of the inverse of its reverse kept, and of each fixed multiplier b both b
// and floor(b z^d / P) (Shoup's idea for polynomials), so that a product by b costs four transforms of length
// N >= 2d - 1 and a square six. Polynomials of degree below d are arrays of d values in the backend's form. Every
// array of some d values or more comes from allocateWords, so that memory running out is an exception
// (std::bad_alloc) the counting answers for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "exact/recurrence/transform/number_transform.h"

namespace magic_series {

struct PolynomialModulus {
    const TransformKernel* kernel = nullptr;
    TransformTables tables;
    long degree = 0;        // d
    int bits = 0;           // the transforms' length N = 2^bits
    Words residues;         // P's d + 1 coefficients, below the prime
    Words modulus;          // P's transform, as a fixed multiplier
    Words reversedInverse;  // that of (z^d P(1/z))^-1 modulo z^d
    Words first, second;    // the products' room, N values each
    Words third;            // and the squares', taken by the first square and kept until reset
};

struct PolynomialMultiplier {
    Words transform;          // of b
    Words quotientTransform;  // of floor(b z^d / P)
};

// The transform bits of products modulo a polynomial of degree d: 2d - 1 values at least.
int productBits(long degree);

// P from its d + 1 coefficients (below `prime`; the leading one invertible), for `kernel`'s transforms, which must
// take `prime` at productBits(d).
void prepareModulus(PolynomialModulus& m,
                    const TransformKernel& kernel,
                    std::uint64_t prime,
                    std::span<const std::uint64_t> coefficients);

// b, d values in the backend's form, as a multiplier.
void prepareMultiplier(PolynomialModulus& m, const std::uint64_t* b, PolynomialMultiplier& multiplier);

// a <- a b mod P, a <- a^2 mod P, a <- a z mod P, each on d values in the backend's form.
void multiplyModulo(PolynomialModulus& m, const PolynomialMultiplier& b, std::uint64_t* a);
void squareModulo(PolynomialModulus& m, std::uint64_t* a);
void timesZModulo(PolynomialModulus& m, std::uint64_t* a);

// a <- z^e mod P, e's bits given from the most significant on: squares only for the bits beyond those of d.
void powerOfZModulo(PolynomialModulus& m, const std::vector<bool>& exponentBits, std::uint64_t* a);

}  // namespace magic_series
