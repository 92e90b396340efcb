#include "exact/residue/stream_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "exact/residue/exact_count.h"

namespace magic_series {

namespace {

// Coefficients in a page of memory, which the ring's length is a multiple of.
Position pageCoefficients()
{
    const long page = sysconf(_SC_PAGESIZE);
    return std::max<Position>(1, page / static_cast<Position>(sizeof(GroupValues)));
}

}  // namespace

Ring::~Ring()
{
    if (values != nullptr) {
        munmap(values, 2 * bytes);
    }
}

long leadBlocks(int stages)
{
    return stages > 1 ? 2L * stages : 0;
}

Position ringLength(int largestOrder, int dimension, int stages)
{
    const Position history = std::min(historyLength(largestOrder), orderTarget(largestOrder, dimension) + 1);
    const Position wanted = history + (leadBlocks(stages) + 1) * blockLength;
    const Position page = pageCoefficients();
    return (wanted + page - 1) / page * page;
}

// The second view is made by mremap, which maps the pages of a shared mapping a second time when asked to move none
// of them; a file of its own would be subject to file-size limits (ulimit -f).
bool mapRing(Ring& ring, Position length)
{
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(GroupValues);
    void* const area = mmap(nullptr, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) {
        return false;
    }
    char* const first = static_cast<char*>(area);
    const bool mapped =
        mmap(first, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == first &&
        mremap(first, 0, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, first + bytes) == first + bytes;
    if (!mapped) {
        munmap(area, 2 * bytes);
        return false;
    }
    std::memset(first, 0, bytes);
    ring.values = static_cast<GroupValues*>(area);
    ring.length = length;
    ring.bytes = bytes;
    return true;
}

BinomialRooms::BinomialRooms(Position count)
{
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(GroupValues);
    values = static_cast<GroupValues*>(std::aligned_alloc(alignof(GroupValues), bytes));
    if (values != nullptr) {
        std::memset(static_cast<void*>(values), 0, bytes);
    }
}

BinomialRooms::~BinomialRooms()
{
    std::free(values);
}

}  // namespace magic_series
