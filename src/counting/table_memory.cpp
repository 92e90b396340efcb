// The table block on 2 MiB boundaries, advised for transparent huge pages where the system has them.
#include "counting/table_memory.h"

#include <cstddef>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace magic_series {

namespace {

// A large page on x86-64 Linux. With 4 KiB pages the kernel takes some 9,600 faults to hand out the table, and the
// sweep's reads, which jump a row back with every column, miss the address translation cache.
constexpr std::size_t largePageSize = std::size_t{2} << 20;

// Only advice: where it is refused or unknown, the table simply stays on small pages.
void adviseLargePages([[maybe_unused]] CountTable* table)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(table, sizeof(CountTable), MADV_HUGEPAGE);
#endif
}

}  // namespace

CountTable* allocateCountTable()
{
    void* block = ::operator new (sizeof(CountTable), std::align_val_t{largePageSize}, std::nothrow);
    if (block == nullptr) {
        return nullptr;
    }
    CountTable* table = static_cast<CountTable*>(block);
    adviseLargePages(table);
    return table;
}

void releaseCountTable(CountTable* table)
{
    ::operator delete (table, std::align_val_t{largePageSize});
}

}  // namespace magic_series
