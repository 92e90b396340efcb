// The program's own operator new, and GMP's allocation functions, for magic-series-exact.
#include "exact/running/out_of_memory.h"

#include <gmp.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>

namespace magic_series {

namespace {

// Memory from operator new and delete, and from GMP once endRunsOutOfMemoryWithOneLine has been
// called, comes from the C heap here. When an ordinary new or a GMP allocation gets no block, the
// process ends at once with one line on stderr and the status held here, 1 until
// setOutOfMemoryStatus changes it; no std::bad_alloc is thrown. The nothrow forms return null
// instead, so code that can go on with less memory must use those.
std::atomic<int> outOfMemoryStatus{1};

[[noreturn]] void outOfMemory()
{
    // Nothing from here on allocates, and _Exit runs no destructors or atexit handlers, so this
    // works on any thread with the heap exhausted.
    static const char line[] = "magic-series-exact: not enough memory\n";
    (void)!write(STDERR_FILENO, line, sizeof line - 1);
    std::_Exit(outOfMemoryStatus.load());
}

void* allocateOrEnd(std::size_t size)
{
    // malloc(0) may return null, which would be taken for exhaustion.
    void* const block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        outOfMemory();
    }
    return block;
}

void* alignedOrNull(std::size_t size, std::align_val_t alignment)
{
    const auto align = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc asks: 100 bytes at
    // 64 become 163 / 64 * 64 = 128, and 0 bytes become 64.
    return std::aligned_alloc(align, (std::max<std::size_t>(size, 1) + align - 1) / align * align);
}

void* reallocateForGmp(void* block, std::size_t, std::size_t size)
{
    void* const moved = std::realloc(block, size);
    if (moved == nullptr) {
        outOfMemory();
    }
    return moved;
}

void freeForGmp(void* block, std::size_t)
{
    std::free(block);
}

}  // namespace

void setOutOfMemoryStatus(int status)
{
    outOfMemoryStatus = status;
}

void giveMemoryBackWhole()
{
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD) && defined(M_ARENA_MAX)
    // Setting the threshold also stops glibc from raising it as blocks are freed, so large blocks
    // keep their own mappings and go back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_ARENA_MAX, 1);
#endif
}

void keepLargeBlocksForReuse()
{
#if defined(__GLIBC__) && defined(M_MMAP_MAX) && defined(M_TRIM_THRESHOLD)
    // With no mappings allowed, large blocks come from the heap too, whatever threshold
    // giveMemoryBackWhole set, and freed ones stay there for reuse.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
}

void endRunsOutOfMemoryWithOneLine()
{
    // GMP allocates through its own function pointers, which replacing operator new does not
    // reach.
    mp_set_memory_functions(allocateOrEnd, reallocateForGmp, freeForGmp);
}

}  // namespace magic_series

void* operator new(std::size_t size)
{
    return magic_series::allocateOrEnd(size);
}

void* operator new[](std::size_t size)
{
    return magic_series::allocateOrEnd(size);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
    void* const block = magic_series::alignedOrNull(size, alignment);
    if (block == nullptr) {
        magic_series::outOfMemory();
    }
    return block;
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return operator new(size, alignment);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size == 0 ? 1 : size);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return magic_series::alignedOrNull(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return magic_series::alignedOrNull(size, alignment);
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete[](void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::align_val_t) noexcept
{
    // Blocks from aligned_alloc are released by plain free, so the alignment is not needed.
    std::free(block);
}

void operator delete[](void* block, std::align_val_t) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t, std::align_val_t) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::size_t, std::align_val_t) noexcept
{
    std::free(block);
}
