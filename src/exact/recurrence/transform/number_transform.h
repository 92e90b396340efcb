// Number-theoretic transforms modulo one prime p < 2^50 with p - 1 divisible by a large power of two, written for
// the vector units that run them fast: AVX-512 IFMA (52-bit integer products) and AVX2 (double-precision FMA), each
// compiled for its own instructions and chosen at run time (common/kernel_choice.h). The recurrence's products
// modulo its polynomial are built on them (polynomial_modulus.h); NTL stays the portable path.
//
// Arrays hold residues in the backend's own form (IFMA: integers in [0, 2p); AVX2: doubles within 1.5p of zero, kept as
// their bits), so that nothing is converted in the transforms' loops; fromResidues and toResidues cross the edge.
// A forward transform takes coefficients in natural order and leaves its values in an order of its own, which the
// pointwise products do not mind and the inverse transform undoes; the inverse leaves 2^bits times the coefficients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "common/kernel_choice.h"

namespace magic_series {

// Transforms take primes below this bound: four times the prime must fit 52 bits (IFMA's products, a double's
// mantissa), so that values may run lazily up to 4p between reductions.
inline constexpr std::uint64_t transformPrimeBound = std::uint64_t{1} << 50;

// The shortest transform (bits) a backend takes: its last levels run in registers on 16 values.
inline constexpr int shortestTransformBits = 4;

// Arrays of 64-bit words on cache-line boundaries, for aligned vector loads, zeroed. Those of a megabyte and more
// are mappings of their own, given back whole when freed: a count's arrays of some N words each, taken anew for each
// prime, then never leave the heap in pieces that the next prime's do not fit (251 MB at order 1000 after five
// primes from the heap, against 113 MB for one).
struct FreeWords {
    std::size_t mappedBytes = 0;  // 0: from the heap
    void operator()(std::uint64_t* words) const;
};
using Words = std::unique_ptr<std::uint64_t[], FreeWords>;
Words allocateWords(std::size_t count);

// The roots of unity of one prime for every length up to 2^largestBits, one a node of the transform's tree: node 1
// is the whole array, nodes 2k and 2k + 1 the halves of node k. A transform splits x^(2h) - r, the node's part, into
// x^h - s and x^h + s by one butterfly with the node's s (to the power -1 in `inverse`): the same root for every pair
// of the node, and the same tree for every length. In the backend's form, with the precomputed quotients of Shoup's
// products beside them where the backend uses them.
struct TransformTables {
    std::uint64_t prime = 0;
    int largestBits = 0;
    Words forward;
    Words forwardQuotients;
    Words inverse;
    Words inverseQuotients;
};

// One backend. `fixedForm` turns transform values into the form of a multiplier that is used again and again,
// times `scale` (the inverse's 1/2^bits is folded in there); `multiply` and `multiplySubtract` take one or two such
// multipliers: out = a * f, out = a * f - b * g, value by value. `out` may be any of the inputs.
struct TransformKernel {
    const char* name;  // "ifma" or "avx2"
    void (*makeTables)(std::uint64_t prime, int largestBits, TransformTables& tables);
    // The 2^bits values of the tree's node `node` (1: the whole array), forward and back.
    void (*forward)(const TransformTables& tables, std::uint64_t* values, int bits, std::size_t node);
    void (*inverse)(const TransformTables& tables, std::uint64_t* values, int bits, std::size_t node);
    // One pass of `levels` (1 or 2) levels over `blocks` consecutive blocks of `length` values, nodes node, node + 1,
    // ...: in each block only the butterflies of the columns j from `from` to `to` (below length / 2^levels, multiples
    // of 8), so that threads share a pass of the transform's top levels (split_transform.h). Forward and inverse.
    using Pass = void (*)(const TransformTables& tables,
                          std::uint64_t* values,
                          std::size_t length,
                          std::size_t blocks,
                          std::size_t node,
                          int levels,
                          std::size_t from,
                          std::size_t to);
    Pass forwardPass;
    Pass inversePass;
    void (*fixedForm)(const TransformTables& tables, std::uint64_t* values, std::size_t count, std::uint64_t scale);
    void (*multiply)(const TransformTables& tables,
                     std::uint64_t* out,
                     const std::uint64_t* a,
                     const std::uint64_t* f,
                     std::size_t count);
    void (*multiplySubtract)(const TransformTables& tables,
                             std::uint64_t* out,
                             const std::uint64_t* a,
                             const std::uint64_t* f,
                             const std::uint64_t* b,
                             const std::uint64_t* g,
                             std::size_t count);
    // Residues below the prime into the backend's form, and back (fully reduced).
    void (*fromResidues)(const TransformTables& tables, std::uint64_t* out, const std::uint64_t* in, std::size_t count);
    void (*toResidues)(const TransformTables& tables, std::uint64_t* out, const std::uint64_t* in, std::size_t count);
    // values <- values + residues, or values - residues, for residues below the prime: a term added to a sum.
    void (*addResidues)(const TransformTables& tables,
                        std::uint64_t* values,
                        const std::uint64_t* residues,
                        std::size_t count,
                        bool subtract);
};

// The transform of `kernel`: IFMA for avx512 (the AVX2 one where an AVX-512 processor lacks IFMA), double-precision
// FMA for avx2; null for portable (NTL's products).
const TransformKernel* transformKernel(Kernel kernel);

// Whether `prime` suits transforms of 2^bits values: below transformPrimeBound, 2^bits dividing p - 1.
bool transformTakes(std::uint64_t prime, int bits);

// Products of two 64-bit words whole, as GCC and Clang give them.
__extension__ typedef unsigned __int128 WideWord;

// Scalar arithmetic modulo p < 2^63, for the tables and constants.
std::uint64_t mulModulo(std::uint64_t a, std::uint64_t b, std::uint64_t p);
std::uint64_t powerModulo(std::uint64_t base, std::uint64_t exponent, std::uint64_t p);

// A primitive 2^bits-th root of unity modulo `prime` (transformTakes(prime, bits)).
std::uint64_t rootOfUnity(std::uint64_t prime, int bits);

// The nodes' roots of TransformTables, as residues, at 1 .. 2^largestBits - 1.
void rootTables(std::uint64_t prime, int largestBits, std::uint64_t* forward, std::uint64_t* inverse);

// Products by a factor fixed for many of them, modulo p < 2^63: Shoup's precomputed quotient.
struct ShoupFactor {
    std::uint64_t factor;
    std::uint64_t quotient;
    std::uint64_t p;
    ShoupFactor(std::uint64_t f, std::uint64_t prime)
        : factor(f), quotient(static_cast<std::uint64_t>((static_cast<WideWord>(f) << 64) / prime)), p(prime)
    {
    }
    std::uint64_t times(std::uint64_t x) const
    {
        const auto q = static_cast<std::uint64_t>((static_cast<WideWord>(quotient) * x) >> 64);
        const std::uint64_t r = factor * x - q * p;
        return r >= p ? r - p : r;
    }
};

}  // namespace magic_series
