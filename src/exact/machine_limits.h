// What this process may use of the machine: how many CPUs, and how much working space for its streams.
#pragma once

#include <cstddef>

#include "exact/order_arguments.h"

namespace magic_series {

// The CPUs this process may run on: its affinity mask, which taskset, Slurm's task plugins and cgroup cpusets set.
int availableCpus();

// The most working space the streams of `threads` workers take at once: --memory, or by default 768 MiB a worker,
// and no more than half of the machine's memory in all.
std::size_t memoryBudget(const OrderRequest& request, int threads);

}  // namespace magic_series
