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
#include "exact/recurrence/transform/transform_threads.h"

namespace magic_series {

struct PolynomialModulus {
    const TransformKernel* kernel = nullptr;
    TransformThreads* threads = nullptr;  // the threads its transforms and steps share; null: the caller's alone
    TransformTables tables;
    long degree = 0;  // d
    int bits = 0;     // the transforms' length N = 2^bits
    Words residues;   // P's d + 1 coefficients, below the prime
    Words modulus;    // P's transform, as a fixed multiplier
    // (z^d P(1/z))^-1 modulo z^d, its d coefficients in the backend's form, and its transform as a fixed multiplier,
    // worked out from them where the squares and the multipliers' preparation need it, and let go by
    // keepProductsOnly: the products by a multiplier, the most of a count, do without it.
    Words reversedInverseResidues;
    Words reversedInverse;
    Words first, second;  // the products' room, N values each, taken when first needed
    Words third;          // and the squares', taken by the first square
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

// b, d values in the backend's form, as a multiplier. The room of the squares is let go first: a multiplier's two
// arrays take its place.
void prepareMultiplier(PolynomialModulus& m, const std::uint64_t* b, PolynomialMultiplier& multiplier);

// Lets go of what only the squares and the preparation of multipliers use, until they are next needed: the room kept
// through the products by a multiplier is then P's transform and two arrays.
void keepProductsOnly(PolynomialModulus& m);

// The products' first array, N = 2^productBits(d) words: room for d residues between products.
std::uint64_t* productRoom(PolynomialModulus& m);

// out <- in's residues (toResidues), or in from residues (fromResidues), `count` values, on m's threads.
void toResiduesOnThreads(const PolynomialModulus& m, std::uint64_t* out, const std::uint64_t* in, std::size_t count);
void fromResiduesOnThreads(const PolynomialModulus& m, std::uint64_t* out, const std::uint64_t* in, std::size_t count);

// a <- a b mod P, a <- a^2 mod P, a <- a z mod P, each on d values in the backend's form.
void multiplyModulo(PolynomialModulus& m, const PolynomialMultiplier& b, std::uint64_t* a);
void squareModulo(PolynomialModulus& m, std::uint64_t* a);
void timesZModulo(PolynomialModulus& m, std::uint64_t* a);

// a <- z^e mod P, e's bits given from the most significant on: squares only for the bits beyond those of d.
void powerOfZModulo(PolynomialModulus& m, const std::vector<bool>& exponentBits, std::uint64_t* a);

}  // namespace magic_series
