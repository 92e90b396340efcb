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
