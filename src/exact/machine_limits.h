// What this process may use of the machine: how many CPUs, and how much working space for its streams.
#pragma once

#include <cstddef>
#include <string>

#include "exact/order_arguments.h"

namespace magic_series {

// The CPUs this process may run on: its affinity mask, which taskset, Slurm's task plugins and cgroup cpusets set.
int availableCpus();

// The most working space the streams of `threads` workers take at once: --memory, or by default 768 MiB a worker,
// and no more than half of the memory this process may have (memoryLimit).
std::size_t memoryBudget(const OrderRequest& request, int threads);

// The memory this process may have: the tightest of the machine's physical memory, its address-space limit (ulimit
// -v), and the memory limit of its control group and of every group above it, in cgroup version 2 (memory.max) or
// version 1 (memory.limit_in_bytes), which batch schedulers set from a job's memory (Slurm's --mem). 0 when none can
// be read.
std::size_t memoryLimit();

// The tightest control-group memory limit of a process, from its /proc/PID/cgroup and /proc/PID/mountinfo, the
// groups' files read under `root` (the real ones under "/"). 0 when there is none.
std::size_t cgroupMemoryLimit(const std::string& cgroupText, const std::string& mountInfoText, const std::string& root);

}  // namespace magic_series
