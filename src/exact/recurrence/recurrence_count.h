// The second way of counting, whose cost grows with the order alone: the count of order n and dimension D modulo
// one prime, from the linear recurrence of the partitions into parts of at most n and the Gaussian binomials of
// the numerator, with fast polynomial arithmetic (NTL) modulo that recurrence's polynomial.
//
// a(n) = [q^T] prod_i (1 - q^(m+i)) / prod_i (1 - q^i), i = 1 .. n, m = n^D - n, T = n*m/2. The numerator is
// sum_t (-1)^t q^(t*m + t(t+1)/2) G_t(q), G_t = [n choose t]_q; the partitions c(x) into parts of at most n follow
// the recurrence whose polynomial is P(z) = prod_i (1 - z^i), of degree d = n(n+1)/2, so that c(x) is the
// coefficient of z^(d-1) in z^(x+d-1) mod P, and each term's sum over its binomial is that coefficient of
// z^(y_t) G_t(z) mod P. The terms are joined by Horner, one product modulo P for each t, and the exponent, which may
// pass 64 bits, enters only one power at the end.
#pragma once

#include <cstdint>

namespace magic_series {

// The primes the recurrence takes lie below this bound (2^60 where the polynomial library keeps 60-bit residues).
std::uint64_t recurrencePrimeBound();

// The number of magic series of order n and dimension D modulo `prime`, a prime below recurrencePrimeBound(). A
// prime with p - 1 divisible by a large power of two (such as 27 * 2^26 + 1) lets the products be single transforms.
std::uint64_t recurrenceCountModulo(int n, int dimension, std::uint64_t prime);

}  // namespace magic_series
