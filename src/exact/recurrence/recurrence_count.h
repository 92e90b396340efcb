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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace magic_series {

// The primes the recurrence takes lie below this bound (2^60 where the polynomial library keeps 60-bit residues).
std::uint64_t recurrencePrimeBound();

// The primes of the recurrence's groups: p = c * 2^30 + 1 below 2^50, which every kernel's products take (the
// transforms of our own, 2^27 values long at order 10000, and NTL's), so that groups counted on machines of different
// kernels join, and a save goes on under any kernel.
inline constexpr std::uint64_t recurrenceGroupPrimeBound = std::uint64_t{1} << 50;
inline constexpr int recurrenceGroupPrimeTwos = 30;

// The number of magic series of order n and dimension D modulo `prime`, a prime below recurrencePrimeBound(). A
// prime with p - 1 divisible by a large power of two (such as 27 * 2^26 + 1) lets the products be single transforms.
// `threads` share the transforms of our own (NTL's products, the portable kernel's, stay on one): the same residue
// on any number of them, the working space of one prime among them.
std::uint64_t recurrenceCountModulo(int n, int dimension, std::uint64_t prime, int threads = 1);

// Where a count modulo one prime stands between its steps: Horner's sum after its terms up to `term` (0: the start,
// before the first power). A save holds it; a count goes on from it with the same order, dimension and prime.
struct RecurrenceState {
    long term = 0;
    std::vector<std::uint64_t> sum;  // its coefficients, below the prime, fewer than n(n+1)/2
};

struct RecurrenceCallbacks {
    std::function<bool()> stepDone;  // after each step; false stops the count there, unsaved
    std::function<bool()> saveDue = {};
    // Given the state to save when saveDue says so; false stops the count after it.
    std::function<bool(const RecurrenceState&)> save = {};
};

enum class RecurrenceEnd { finished, stopped, stateRefused };

// The count modulo `prime` step by step, from `resume` where it is given (refused when it does not fit: a term
// beyond the last, a coefficient no residue has), on `threads` threads as recurrenceCountModulo. `residue` gets the
// count when it finishes. A state saved on some number of threads goes on on any other.
RecurrenceEnd recurrenceCount(int n,
                              int dimension,
                              std::uint64_t prime,
                              const RecurrenceCallbacks& callbacks,
                              const RecurrenceState* resume,
                              std::uint64_t& residue,
                              int threads = 1);

// The steps that recurrenceCount tells, for each prime: the first power, one a term, the last power.
long recurrenceSteps(int n, int dimension);

// What a count modulo one prime takes: products modulo the recurrence's polynomial (the powers' squarings among
// them), the polynomial's degree, and its working space in bytes, the transforms included, by the kernel this run
// has (common/kernel_choice.h): IFMA's or AVX2's transforms of our own, or NTL's for the portable one.
// The working space is one prime's whatever the threads that share it (recurrenceCount's `threads`).
double recurrenceProducts(int n, int dimension);
long recurrenceDegree(int n);
std::size_t recurrenceBytes(int n);

// Whether threads may share one prime under this run's kernel: its transforms of our own do, NTL's products (the
// portable kernel) do not, and run on one thread.
bool recurrenceSharesPrimes();

// The fewest threads, up to `most`, that hold one prime of order n within `bytesPerThread` each: 1 where one thread
// does, or where the kernel cannot share; `most` where even those are too few.
int recurrenceThreadsFor(int n, std::size_t bytesPerThread, int most);

// Seconds for one prime of the groups on one core at the typical rate, NTL's products on a two-core Intel Xeon,
// whatever kernel this run has: every machine of a campaign plans and chooses alike by it, and a kernel's own speed
// enters as this machine's scale of it (measureRecurrenceScale), which a campaign records. The transforms of our own
// take some 0.25 (IFMA) and 0.4 (AVX2) of it on a 15-core AMD EPYC (Zen 5).
double recurrencePrimeSeconds(int n, int dimension);

// The same as this run's kernel shapes it: its own products' typical rates from order n to `timedOrder`, where
// measureRecurrenceScale times this machine against NTL's, whose typical rate it gives there. NTL's products and
// the transforms of our own grow differently with the order (the transforms' lengths are powers of two), so an
// estimate of this machine's time at orders far from the one timed goes by this.
double kernelShapedPrimeSeconds(int n, int dimension, int timedOrder);

// This machine's time for a product modulo the polynomial of order n (from 20 to 800, to be quick), by the kernel
// this run has, over NTL's typical one of recurrencePrimeSeconds: timed for about `seconds` of CPU time, the products'
// blocks kept in the heap meanwhile as a run of the recurrence keeps them. Before a run decides how it keeps its
// blocks: the heap's settings are glibc's defaults again afterwards.
inline constexpr int mostTimedRecurrenceOrder = 800;
double measureRecurrenceScale(int n, double seconds);

}  // namespace magic_series
