// The table block on 2 MiB boundaries, advised for transparent huge pages where the system has them.
#include "counting/table_memory.h"

#include <cstddef>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace magic_series {

namespace {

// A large page on x86-64 Linux. With 4 KiB pages the kernel takes some 9,600 faults to hand out the table, and the
// sweep's reads, which jump a row back with every column, miss the address translation cache.
constexpr std::size_t largePageSize = std::size_t{2} << 20;

constexpr std::size_t wholeLargePages(std::size_t bytes)
{
    return (bytes + largePageSize - 1) / largePageSize * largePageSize;
}

// aligned_alloc wants a whole number of alignments; the last large page is then the table's alone.
constexpr std::size_t blockSize = wholeLargePages(sizeof(CountTable));

// No level but the last writes above the top of level 24's window, and the last writes the one row maxSum. The
// kernel clears a large page whole when it is first touched, so the pages above that window stay small: a few of
// them hold what the last level writes, in place of a whole cleared large page (some 0.2 ms of a 6.5 ms run).
constexpr int topOfLevelBeforeLast = (maxOrder - 1) * (2 * maxSum - maxOrder + 2) / (2 * maxOrder);
constexpr std::size_t rowBytes = sizeof(double) * (maxElement + 1);
constexpr std::size_t largePagesBytes = wholeLargePages((topOfLevelBeforeLast + 1) * rowBytes);

// Only advice: where it is refused or unknown, the table simply stays on small pages.
void adviseLargePages([[maybe_unused]] void* block)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(block, largePagesBytes, MADV_HUGEPAGE);
#endif
}

}  // namespace

CountTable* allocateCountTable()
{
    // Not the nothrow aligned operator new: it may throw and catch inside, and with too little memory left for the
    // exception the runtime terminates instead of returning null. aligned_alloc just returns null.
    void* block = std::aligned_alloc(largePageSize, blockSize);
    if (block == nullptr) {
        return nullptr;
    }
    adviseLargePages(block);
    return static_cast<CountTable*>(block);
}

void releaseCountTable(CountTable* table)
{
    std::free(table);
}

}  // namespace magic_series
