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

// aligned_alloc wants a whole number of alignments; the last large page is then the table's alone.
constexpr std::size_t blockSize = (sizeof(CountTable) + largePageSize - 1) / largePageSize * largePageSize;

// Only advice: where it is refused or unknown, the table simply stays on small pages.
void adviseLargePages([[maybe_unused]] void* block)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(block, blockSize, MADV_HUGEPAGE);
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
