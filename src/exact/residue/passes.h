// The hot loops of the residue method: the passes c[x] += c[x - i] over one block of a stream, the first two passes
// in closed form, and the loops of the numerator's terms. Each is compiled for each kernel's vectors (on x86-64 for
// AVX-512, AVX2 and the baseline: common/kernel_choice.h says which runs) and kept apart from the stream's
// bookkeeping, which would otherwise crowd the loops out of their registers.
#pragma once

#include "exact/residue/exact_count.h"
#include "exact/residue/numerator_terms.h"
#include "exact/residue/residues.h"

namespace magic_series {

// One coefficient's residues modulo the primes of a group.
using GroupValues = Residues<primesPerGroup>;

// Pass i lags i(i-1)/2 behind the block: then c[x - i] has had pass i and not yet pass i+1, and c[x] has had pass
// i-1, exactly as in pass-after-pass order.
Position passLag(int i);

// Values at or below blockStart - finalLag(n) have had passes 1 to n: they are P for order n. The first two passes
// are in closed form and lag not at all.
Position finalLag(int n);

// What a block's passes read below it: pass i reaches passLag(i + 1) below the block.
Position historyLength(int largestOrder);

// 1 MiB of coefficients. A run of passes finds most of its values where the run before it left them, a block back;
// what it reaches below that was last touched a whole block earlier, and comes from memory at high orders. Longer
// blocks make that a smaller part: at order 3000 the last passes take a third less time than with blocks of 8192.
inline constexpr Position blockLength = 32768;

// Passes run in runs of this many: a step of a run loads each value once for two passes of it.
inline constexpr int fusedPasses = 8;

// Passes `first` to `last` over the block from `blockStart` of a stream that ends at `target`, on values that hold
// position x at c[x - base].
void runGroupPasses(GroupValues* c,
                    Position base,
                    int first,
                    int last,
                    Position blockStart,
                    Position target,
                    const GroupValues& primes);

// c[k] = P(blockStart + k) for partitions into ones and twos, k from 0 to length - 1; blockStart is even.
void startGroupBlock(GroupValues* c, Position blockStart, Position length, const GroupValues& primes);

// The terms of order n in dimension D, started in `room` (startNumerator), and their products with the final values
// P[from .. to] at p[x - base] (consumePartitions).
void startGroupNumerator(
    NumeratorTerms<primesPerGroup>& terms, int n, int dimension, GroupValues* room, const GroupValues& primes);
void consumeGroupPartitions(NumeratorTerms<primesPerGroup>& terms,
                            const GroupValues* p,
                            Position base,
                            Position from,
                            Position to,
                            const GroupValues& primes);

}  // namespace magic_series
