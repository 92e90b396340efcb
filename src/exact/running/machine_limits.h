// What this process may use of the machine: how many CPUs, and how much working space for its streams.
#pragma once

#include <cstddef>
#include <string>

namespace magic_series {

// The most worker threads a run takes (--threads).
inline constexpr int mostThreads = 4096;

// The CPUs this process may run on: its affinity mask, which taskset, Slurm's task plugins and cgroup cpusets set.
int availableCpus();

// What bounds the memory of this process, each 0 when there is no such bound or it cannot be read.
struct MemoryLimits {
    std::size_t physical = 0;      // the machine's memory, shared with whatever else runs there
    std::size_t addressSpace = 0;  // ulimit -v, which counts the rings' second mappings and the threads' stacks too
    // The memory limit of its control group and of every group above it, in cgroup version 2 (memory.max) or version 1
    // (memory.limit_in_bytes), which batch schedulers set from a job's memory (Slurm's --mem): the job's own.
    std::size_t controlGroup = 0;
};
MemoryLimits memoryLimits();

// The worker threads of a run by default: one for each of `cpus`, as far as the address space holds their stacks
// (ulimit -v): beside the half that the streams may take and the `mapped` bytes the process holds already. One at
// least.
int defaultThreads(int cpus, const MemoryLimits& limits, std::size_t mapped);

// The same for this process: its CPUs, its limits and what it has mapped.
int defaultThreads();

// The working space the streams of `threads` workers take at once by default: 768 MiB a worker, and no more than half
// of the machine's memory or address space, nor a control group's limit less what the rest of the process and the
// pages of the files it writes need (64 MiB and an eighth of the limit).
std::size_t defaultMemoryBudget(int threads, const MemoryLimits& limits);

// What a control-group limit (Slurm's --mem) leaves the streams: the limit less what the rest of the process and the
// pages of the files it writes need (64 MiB and an eighth of the limit).
std::size_t leftForStreams(std::size_t limit);

// The least control-group limit (Slurm's --mem) that leaves the streams `bytes` by default.
std::size_t memoryToAskFor(std::size_t bytes);

// The most working space the streams of `threads` workers take at once: `asked` (--memory) when it is not 0, else the
// default for this process.
std::size_t memoryBudget(std::size_t asked, int threads);

// The tightest control-group memory limit of a process, from its /proc/PID/cgroup and /proc/PID/mountinfo, the
// groups' files read under `root` (the real ones under "/"). 0 when there is none.
std::size_t cgroupMemoryLimit(const std::string& cgroupText, const std::string& mountInfoText, const std::string& root);

}  // namespace magic_series
