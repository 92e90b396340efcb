// The top levels of a transform shared out by chunks of columns, and its sub-transforms by blocks.
//
// Below the top k levels the array falls into 2^k blocks of W = 2^bits / 2^k values. Every butterfly of those levels
// pairs values whose positions agree modulo W, so the values at the positions of one range of columns modulo W (2^k
// rows of it, one in each block) go through all k levels apart from the others: a thread takes such a chunk, small
// enough to stay in its caches, through up to four levels at once (the rows of more would share too few sets of the
// caches), so that the array is swept once for each four top levels, where one thread's depth-first order
// (depth_first.h) sweeps it once for each two levels above the caches.
#include "exact/recurrence/transform/split_transform.h"

#include <algorithm>
#include <atomic>

namespace magic_series {

namespace {

// Eight blocks a thread at least, taken in turn as threads come free, so that threads slowed by a busy machine do
// not hold up the others long.
constexpr std::size_t blocksPerThread = 8;
constexpr std::size_t columnGrain = 8;
// A chunk's rows of 64 values at least, for the prefetchers.
constexpr std::size_t shortestRow = 64;
// A chunk's values: its 2^k rows together a quarter of a megabyte, within a core's second-level cache.
constexpr std::size_t chunkWords = std::size_t{1} << 16;

// The top levels, in passes of one or two from the top down, and the blocks' bits below them.
struct TopPasses {
    int levels[64] = {};
    int count = 0;
    int blockBits = 0;
};

TopPasses passesDownTo(int bits, int blockBits)
{
    TopPasses passes;
    passes.blockBits = blockBits;
    int left = bits - blockBits;
    for (; left >= 2; left -= 2) {
        passes.levels[passes.count++] = 2;
    }
    if (left == 1) {
        passes.levels[passes.count++] = 1;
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

// The top passes in groups of at most four levels, each group a sweep of its own over the array: a chunk's 2^k rows
// lie 2^bits / 2^k values apart, a power of two, so that they share the sets of the caches, which hold 16 lines a set
// (the second level's; the first level's 12) and no more rows than that.
constexpr int mostLevelsASweep = 4;

template <bool inverse>
void topLevelsOnThreads(const TransformKernel& kernel,
                        const TransformTables& tables,
                        TransformThreads& threads,
                        std::uint64_t* values,
                        int bits,
                        std::size_t node,
                        const TopPasses& passes,
                        std::uint64_t* out = nullptr,
                        std::size_t outCount = 0)
{
    // The groups, from the top down: passes [first, last) of each.
    int groupStart[64];
    int groups = 0;
    for (int k = 0, levels = mostLevelsASweep; k < passes.count; ++k) {
        if (levels + passes.levels[k] > mostLevelsASweep) {
            groupStart[groups++] = k;
            levels = 0;
        }
        levels += passes.levels[k];
    }
    groupStart[groups] = passes.count;
    for (int step = 0; step < groups; ++step) {
        const int g = inverse ? groups - 1 - step : step;
        TopPasses group;
        int startBits = bits;
        for (int k = 0; k < groupStart[g]; ++k) {
            startBits -= passes.levels[k];
        }
        group.blockBits = startBits;
        for (int k = groupStart[g]; k < groupStart[g + 1]; ++k) {
            group.levels[group.count++] = passes.levels[k];
            group.blockBits -= passes.levels[k];
        }
        // Each block above the group apart, in chunks of columns modulo the group's blocks.
        const std::size_t above = std::size_t{1} << (bits - startBits);
        const std::size_t columnsModulo = std::size_t{1} << group.blockBits;
        const std::size_t width =
            std::min(columnsModulo, std::max(shortestRow, chunkWords >> (startBits - group.blockBits)));
        const std::size_t chunks = columnsModulo / width;
        std::atomic<std::size_t> next{0};
        threads.run([&](int) {
            for (std::size_t item; (item = next.fetch_add(1, std::memory_order_relaxed)) < above * chunks;) {
                const std::size_t b = item / chunks;
                const std::size_t from = item % chunks * width;
                chunkThroughTopLevels<inverse>(kernel,
                                               tables,
                                               values + (b << startBits),
                                               startBits,
                                               (node << (bits - startBits)) + b,
                                               group,
                                               from,
                                               from + width);
                if (out != nullptr && step == groups - 1) {
                    // The chunk's values are final: out takes its part of the first outCount while they are cached.
                    const std::size_t blockStart = b << startBits;
                    for (std::size_t row = 0; row < std::size_t{1} << (startBits - group.blockBits); ++row) {
                        const std::size_t at = blockStart + row * columnsModulo + from;
                        if (at < outCount) {
                            std::copy(values + at, values + std::min(at + width, outCount), out + at);
                        }
                    }
                }
            }
        });
    }
}

// Whether the top passes from 2^bits values down to blocks of 2^blockBits are a single group, one sweep.
bool oneSweep(int bits, int blockBits)
{
    return bits - blockBits <= mostLevelsASweep;
}

template <bool inverse>
void blockTransformsOnThreads(const TransformKernel& kernel,
                              const TransformTables& tables,
                              TransformThreads& threads,
                              std::uint64_t* values,
                              int bits,
                              std::size_t node,
                              int blockBits)
{
    const std::size_t length = std::size_t{1} << blockBits;
    const std::size_t first = node << (bits - blockBits);
    blocksOnThreads(threads, std::size_t{1} << (bits - blockBits), [&](std::size_t b) {
        if constexpr (inverse) {
            kernel.inverse(tables, values + b * length, blockBits, first + b);
        } else {
            kernel.forward(tables, values + b * length, blockBits, first + b);
        }
    });
}

}  // namespace

int sharedBlockBits(int bits, int threads)
{
    const std::size_t enough = blocksPerThread * static_cast<std::size_t>(std::max(threads, 1));
    int blockBits = bits;
    while ((std::size_t{1} << (bits - blockBits)) < enough && blockBits - 1 >= shortestBlockBits) {
        --blockBits;
    }
    return blockBits;
}

void forwardTopOnThreads(const TransformKernel& kernel,
                         const TransformTables& tables,
                         TransformThreads& threads,
                         std::uint64_t* values,
                         int bits,
                         std::size_t node,
                         int blockBits)
{
    topLevelsOnThreads<false>(kernel, tables, threads, values, bits, node, passesDownTo(bits, blockBits));
}

void inverseTopOnThreads(const TransformKernel& kernel,
                         const TransformTables& tables,
                         TransformThreads& threads,
                         std::uint64_t* values,
                         int bits,
                         std::size_t node,
                         int blockBits)
{
    topLevelsOnThreads<true>(kernel, tables, threads, values, bits, node, passesDownTo(bits, blockBits));
}

bool halvesInOneSweep(int bits, int blockBits)
{
    return oneSweep(bits - 1, blockBits);
}

void forwardHalvesTopOnThreads(const TransformKernel& kernel,
                               const TransformTables& tables,
                               TransformThreads& threads,
                               std::uint64_t* to,
                               const std::uint64_t* from,
                               std::size_t count,
                               int bits,
                               int blockBits)
{
    const int halfBits = bits - 1;
    const std::size_t half = std::size_t{1} << halfBits;
    const TopPasses group = passesDownTo(halfBits, blockBits);
    const std::size_t columnsModulo = std::size_t{1} << blockBits;
    const std::size_t rows = std::size_t{1} << (halfBits - blockBits);
    // Both halves' chunks at once, each half's half the room of one.
    const std::size_t width = std::min(columnsModulo, std::max(shortestRow, (chunkWords / 2) / rows));
    const std::size_t chunks = columnsModulo / width;
    std::atomic<std::size_t> next{0};
    threads.run([&](int) {
        for (std::size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
            const std::size_t column = c * width;
            // The rows first, each read once: from's values below count, zeros above; the upper half the same.
            // Where from is to, a row is read before it is written, by this thread alone.
            for (std::size_t row = 0; row < rows; ++row) {
                const std::size_t at = row * columnsModulo + column;
                const std::size_t kept = at >= count ? 0 : std::min(width, count - at);
                if (from != to) {
                    std::copy(from + at, from + at + kept, to + at);
                }
                std::fill(to + at + kept, to + at + width, std::uint64_t{0});
                std::copy(to + at, to + at + width, to + half + at);
            }
            chunkThroughTopLevels<false>(kernel, tables, to, halfBits, 2, group, column, column + width);
            chunkThroughTopLevels<false>(kernel, tables, to + half, halfBits, 3, group, column, column + width);
        }
    });
}

bool blocksInPairs(int bits, int blockBits)
{
    return bits - blockBits == mostLevelsASweep + 1;
}

void inversePairLevel(const TransformKernel& kernel,
                      const TransformTables& tables,
                      std::uint64_t* values,
                      int blockBits,
                      std::size_t pairNode)
{
    const std::size_t length = std::size_t{1} << blockBits;
    kernel.inversePass(tables, values, 2 * length, 1, pairNode, 1, 0, length);
}

void inverseTopIntoOnThreads(const TransformKernel& kernel,
                             const TransformTables& tables,
                             TransformThreads& threads,
                             std::uint64_t* values,
                             int bits,
                             std::size_t node,
                             int blockBits,
                             std::uint64_t* out,
                             std::size_t count)
{
    topLevelsOnThreads<true>(kernel, tables, threads, values, bits, node, passesDownTo(bits, blockBits), out, count);
}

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
    const int blockBits = sharedBlockBits(bits, threads->count());
    forwardTopOnThreads(kernel, tables, *threads, values, bits, node, blockBits);
    blockTransformsOnThreads<false>(kernel, tables, *threads, values, bits, node, blockBits);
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
    const int blockBits = sharedBlockBits(bits, threads->count());
    blockTransformsOnThreads<true>(kernel, tables, *threads, values, bits, node, blockBits);
    inverseTopOnThreads(kernel, tables, *threads, values, bits, node, blockBits);
}

}  // namespace magic_series
