// The top levels of a transform shared out by chunks of columns, and its sub-transforms by blocks.
//
// Below the top k levels the array falls into 2^k blocks of W = 2^bits / 2^k values. Every butterfly of those levels
// pairs values whose positions agree modulo W, so the values at the positions of one range of columns modulo W (2^k
// rows of it, one in each block) go through all k levels apart from the others: a thread takes such a chunk, small
// enough to stay in its caches, through every top level at once, and the array is swept once for them, where one
// thread's depth-first order (depth_first.h) sweeps it once for each two levels above the caches.
#include "exact/recurrence/transform/split_transform.h"

#include <algorithm>
#include <atomic>

namespace magic_series {

namespace {

// Blocks no shorter than this are left to the sub-transforms: the backends' last levels work in registers on 16
// values, and the columns are taken in multiples of 8.
constexpr int shortestBlockBits = 6;
// Eight blocks a thread at least, taken in turn as threads come free, so that threads slowed by a busy machine do
// not hold up the others long.
constexpr std::size_t blocksPerThread = 8;
constexpr std::size_t columnGrain = 8;
// A chunk's values: its 2^k rows together a quarter of a megabyte, within a core's second-level cache.
constexpr std::size_t chunkWords = std::size_t{1} << 15;

// The top levels, in passes of one or two from the top down, and the blocks' bits below them.
struct TopPasses {
    int levels[64] = {};
    int count = 0;
    int blockBits = 0;
};

TopPasses topPasses(int bits, int threads)
{
    TopPasses passes;
    passes.blockBits = bits;
    const std::size_t enough = blocksPerThread * static_cast<std::size_t>(threads);
    const auto blocks = [&] {
        return std::size_t{1} << (bits - passes.blockBits);
    };
    while (blocks() < enough && passes.blockBits - 2 >= shortestBlockBits) {
        passes.levels[passes.count++] = 2;
        passes.blockBits -= 2;
    }
    if (blocks() < enough && passes.blockBits - 1 >= shortestBlockBits) {
        passes.levels[passes.count++] = 1;
        passes.blockBits -= 1;
    }
    return passes;
}

// Where a pass of the top levels works: `blocks` blocks of `length` values, nodes `first` on.
struct PassPlace {
    std::size_t length, blocks, first;
};

// The columns [from, to) modulo W of the node's 2^bits values through the top passes, forward (from the top down) or
// inverse (from the blocks up).
template <bool inverse>
void chunkThroughTopLevels(const TransformKernel& kernel,
                           const TransformTables& tables,
                           std::uint64_t* values,
                           int bits,
                           std::size_t node,
                           const TopPasses& passes,
                           std::size_t from,
                           std::size_t to)
{
    const std::size_t columnsModulo = std::size_t{1} << passes.blockBits;
    PassPlace places[64];
    PassPlace place{std::size_t{1} << bits, 1, node};
    for (int k = 0; k < passes.count; ++k) {
        places[k] = place;
        place = {place.length >> passes.levels[k], place.blocks << passes.levels[k], place.first << passes.levels[k]};
    }
    for (int step = 0; step < passes.count; ++step) {
        const int k = inverse ? passes.count - 1 - step : step;
        const PassPlace& at = places[k];
        const int levels = passes.levels[k];
        // The pass's columns within each block that lie in [from, to) modulo W.
        for (std::size_t offset = 0; offset < at.length >> levels; offset += columnsModulo) {
            if constexpr (inverse) {
                kernel.inversePass(tables, values, at.length, at.blocks, at.first, levels, offset + from, offset + to);
            } else {
                kernel.forwardPass(tables, values, at.length, at.blocks, at.first, levels, offset + from, offset + to);
            }
        }
    }
}

template <bool inverse>
void topLevelsOnThreads(const TransformKernel& kernel,
                        const TransformTables& tables,
                        TransformThreads& threads,
                        std::uint64_t* values,
                        int bits,
                        std::size_t node,
                        const TopPasses& passes)
{
    const std::size_t columnsModulo = std::size_t{1} << passes.blockBits;
    const std::size_t width = std::min(columnsModulo, std::max(columnGrain, chunkWords >> (bits - passes.blockBits)));
    std::atomic<std::size_t> next{0};
    threads.run([&](int) {
        for (std::size_t from; (from = next.fetch_add(width, std::memory_order_relaxed)) < columnsModulo;) {
            chunkThroughTopLevels<inverse>(kernel, tables, values, bits, node, passes, from, from + width);
        }
    });
}

template <bool inverse>
void blocksOnThreads(const TransformKernel& kernel,
                     const TransformTables& tables,
                     TransformThreads& threads,
                     std::uint64_t* values,
                     int bits,
                     std::size_t node,
                     const TopPasses& passes)
{
    const std::size_t length = std::size_t{1} << passes.blockBits;
    const std::size_t blocks = std::size_t{1} << (bits - passes.blockBits);
    const std::size_t first = node << (bits - passes.blockBits);
    std::atomic<std::size_t> next{0};
    threads.run([&](int) {
        for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
            if constexpr (inverse) {
                kernel.inverse(tables, values + b * length, passes.blockBits, first + b);
            } else {
                kernel.forward(tables, values + b * length, passes.blockBits, first + b);
            }
        }
    });
}

}  // namespace

void forwardOnThreads(const TransformKernel& kernel,
                      const TransformTables& tables,
                      TransformThreads* threads,
                      std::uint64_t* values,
                      int bits,
                      std::size_t node)
{
    if (threads == nullptr || threads->count() == 1 || bits < shortestBlockBits + 1) {
        kernel.forward(tables, values, bits, node);
        return;
    }
    const TopPasses passes = topPasses(bits, threads->count());
    topLevelsOnThreads<false>(kernel, tables, *threads, values, bits, node, passes);
    blocksOnThreads<false>(kernel, tables, *threads, values, bits, node, passes);
}

void inverseOnThreads(const TransformKernel& kernel,
                      const TransformTables& tables,
                      TransformThreads* threads,
                      std::uint64_t* values,
                      int bits,
                      std::size_t node)
{
    if (threads == nullptr || threads->count() == 1 || bits < shortestBlockBits + 1) {
        kernel.inverse(tables, values, bits, node);
        return;
    }
    const TopPasses passes = topPasses(bits, threads->count());
    blocksOnThreads<true>(kernel, tables, *threads, values, bits, node, passes);
    topLevelsOnThreads<true>(kernel, tables, *threads, values, bits, node, passes);
}

}  // namespace magic_series
