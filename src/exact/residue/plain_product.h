// The plain evaluation of the product behind the exact counts: one coefficient after another, two passes per
// factor. It shares nothing with the table sweep or with the residue method, so the tests hold both against it,
// and the benchmarks time the residue method against it. The programs do not use it.
#pragma once

#include <gmpxx.h>

#include <cstdint>

namespace magic_series {

// The number of n-element sets of distinct integers from 1 to n^D with sum n(n^D+1)/2: of magic series of order n
// of a hypercube of dimension D (of a square, where D = 2), as a GMP integer per coefficient.
mpz_class plainProductCount(int n, int dimension = 2);

// The same modulo `modulus` (below 2^32), in 64-bit integers: 8 bytes for each of n(n^D - n)/2 + 1 coefficients,
// and so orders far beyond what the big integers reach.
std::uint64_t plainProductResidue(int n, int dimension, std::uint64_t modulus);

}  // namespace magic_series
