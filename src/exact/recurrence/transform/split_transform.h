// A transform of one prime on several threads: its top levels pass over the whole array, each thread taking a range
// of the columns of every block, until the blocks are many enough to share out evenly; then each thread works out
// whole blocks, each a sub-transform of its own node, as one thread would. The butterflies and their order within
// each value's path are those of one thread, so the values are the same, word for word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "exact/recurrence/transform/number_transform.h"
#include "exact/recurrence/transform/transform_threads.h"

namespace magic_series {

// The node's 2^bits values, forward and back, on `threads` (null, or one thread: the kernel's own transform).
void forwardOnThreads(const TransformKernel& kernel,
                      const TransformTables& tables,
                      TransformThreads* threads,
                      std::uint64_t* values,
                      int bits,
                      std::size_t node);
void inverseOnThreads(const TransformKernel& kernel,
                      const TransformTables& tables,
                      TransformThreads* threads,
                      std::uint64_t* values,
                      int bits,
                      std::size_t node);

// The same in its two halves, for products that work on each block between the transforms (polynomial_modulus.cpp):
// the blocks' bits for `threads` threads (2^bits / 2^blockBits blocks, 8 a thread at least, of 2^6 values at least);
// the top levels from the node's 2^bits values down to its blocks, forward, or from them up, inverse; and work(b)
// for each block b from 0 to `blocks` - 1, the threads taking them in turn.
inline constexpr int shortestBlockBits = 6;
int sharedBlockBits(int bits, int threads);
void forwardTopOnThreads(const TransformKernel& kernel,
                         const TransformTables& tables,
                         TransformThreads& threads,
                         std::uint64_t* values,
                         int bits,
                         std::size_t node,
                         int blockBits);
void inverseTopOnThreads(const TransformKernel& kernel,
                         const TransformTables& tables,
                         TransformThreads& threads,
                         std::uint64_t* values,
                         int bits,
                         std::size_t node,
                         int blockBits);

// The two steps of a product that sweep the whole array, each made one sweep with the copies beside it, the values
// the same: `to` <- the top levels, down to the blocks, of the halves' transforms (nodes 2 and 3) of from's first
// `count` values (at most half of 2^bits; `from` may be `to`), both halves the same polynomial, where those levels
// of a half are one sweep (halvesInOneSweep); and the inverse's top levels with out <- the first `count` values.
bool halvesInOneSweep(int bits, int blockBits);
void forwardHalvesTopOnThreads(const TransformKernel& kernel,
                               const TransformTables& tables,
                               TransformThreads& threads,
                               std::uint64_t* to,
                               const std::uint64_t* from,
                               std::size_t count,
                               int bits,
                               int blockBits);
void inverseTopIntoOnThreads(const TransformKernel& kernel,
                             const TransformTables& tables,
                             TransformThreads& threads,
                             std::uint64_t* values,
                             int bits,
                             std::size_t node,
                             int blockBits,
                             std::uint64_t* out,
                             std::size_t count);

// Whether the top levels above the blocks are one more than a sweep takes, so that the lowest of them, which joins
// each block to its sibling, is better done in the block phase, by the thread that took both siblings; and that
// level, the inverse's, on the 2 * 2^blockBits values of the siblings' parent node `pairNode`.
bool blocksInPairs(int bits, int blockBits);
void inversePairLevel(const TransformKernel& kernel,
                      const TransformTables& tables,
                      std::uint64_t* values,
                      int blockBits,
                      std::size_t pairNode);

template <class Work> void blocksOnThreads(TransformThreads& threads, std::size_t blocks, const Work& work)
{
    std::atomic<std::size_t> next{0};
    threads.run([&](int) {
        for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
            work(b);
        }
    });
}

}  // namespace magic_series
