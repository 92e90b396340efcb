/*
 * Takes default limits from the machine: a thread count from the CPUs this thread may run on, and
 * a memory budget scaled by threads.
 */
#include "exact/machine_limits.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace magic_series {

int availableCpus()
{
    // The kernel answers EINVAL when its CPU mask is larger than the set, so the set doubles until
    // it fits.
    for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* const set = CPU_ALLOC(cpus);
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const bool read = set != nullptr && sched_getaffinity(0, size, set) == 0;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        const bool tooSmall = !read && errno == EINVAL;
        CPU_FREE(set);
        if (read) {
            return std::clamp(count, 1, mostThreads);
        }
        if (!tooSmall) {
            break;
        }
    }
    // hardware_concurrency may return 0 when unknown; the clamp makes that 1.
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, mostThreads);
}

std::size_t memoryBudget(const OrderRequest& request, int threads)
{
    if (request.memory > 0) {
        return request.memory;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const std::size_t physical =
        pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize) : 0;
    const std::size_t perThread = std::size_t{768} << 20;
    const std::size_t wanted = perThread * static_cast<std::size_t>(threads);
    // Eight threads want 6 GiB, but get 4 GiB on a machine with 8.
    return physical > 0 ? std::min(wanted, physical / 2) : wanted;
}

}  // namespace magic_series
