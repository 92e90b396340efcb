// The top passes of a transform shared out by columns, and its sub-transforms by blocks.
#include "exact/recurrence/transform/split_transform.h"

namespace magic_series {

namespace {

// Blocks no shorter than this are left to the sub-transforms: the backends' last levels work in registers on 16
// values, and a pass's columns are split in multiples of 8.
constexpr int shortestBlockBits = 6;
// Eight blocks a thread at least, so that threads of unequal speed (a busy machine) end close together.
constexpr std::size_t blocksPerThread = 8;
constexpr std::size_t columnGrain = 8;

// The passes above the sub-transforms: each of one or two levels, from the top down, and the blocks they leave.
struct TopPasses {
    int levels[64] = {};
    int count = 0;
    int blockBits = 0;  // the sub-transforms' bits
};

TopPasses topPasses(int bits, int threads)
{
    TopPasses passes;
    passes.blockBits = bits;
    const auto blocks = [&] {
        return std::size_t{1} << (bits - passes.blockBits);
    };
    while (blocks() < blocksPerThread * static_cast<std::size_t>(threads) &&
           passes.blockBits - 2 >= shortestBlockBits) {
        passes.levels[passes.count++] = 2;
        passes.blockBits -= 2;
    }
    if (blocks() < blocksPerThread * static_cast<std::size_t>(threads) && passes.blockBits - 1 >= shortestBlockBits) {
        passes.levels[passes.count++] = 1;
        passes.blockBits -= 1;
    }
    return passes;
}

// One pass over the blocks of `length` values at `node` on, every thread taking its columns of each block.
template <class Pass> void passOnThreads(TransformThreads& threads, std::size_t length, int levels, const Pass& pass)
{
    const std::size_t columns = length >> levels;
    threads.run([&](int part) {
        const IndexRange range = partOf(columns, part, threads.count(), columnGrain);
        if (range.from < range.to) {
            pass(range.from, range.to);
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
    std::size_t length = std::size_t{1} << bits;
    std::size_t blocks = 1;
    std::size_t first = node;
    for (int k = 0; k < passes.count; ++k) {
        const int levels = passes.levels[k];
        passOnThreads(*threads, length, levels, [&](std::size_t from, std::size_t to) {
            kernel.forwardPass(tables, values, length, blocks, first, levels, from, to);
        });
        length >>= levels;
        blocks <<= levels;
        first <<= levels;
    }
    threads->run([&](int part) {
        for (std::size_t b = static_cast<std::size_t>(part); b < blocks;
             b += static_cast<std::size_t>(threads->count())) {
            kernel.forward(tables, values + b * length, passes.blockBits, first + b);
        }
    });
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
    std::size_t length = std::size_t{1} << passes.blockBits;
    std::size_t blocks = std::size_t{1} << (bits - passes.blockBits);
    std::size_t first = node << (bits - passes.blockBits);
    threads->run([&](int part) {
        for (std::size_t b = static_cast<std::size_t>(part); b < blocks;
             b += static_cast<std::size_t>(threads->count())) {
            kernel.inverse(tables, values + b * length, passes.blockBits, first + b);
        }
    });
    for (int k = passes.count - 1; k >= 0; --k) {
        const int levels = passes.levels[k];
        length <<= levels;
        blocks >>= levels;
        first >>= levels;
        passOnThreads(*threads, length, levels, [&](std::size_t from, std::size_t to) {
            kernel.inversePass(tables, values, length, blocks, first, levels, from, to);
        });
    }
}

}  // namespace magic_series
