// The memory a run may have, as batch schedulers limit it: control groups of both versions, mounted where a
// machine mounts them, with the limit set on a group above the process's own; the working space it takes by
// default within those limits; and the memory --estimate advises a cluster's tasks to ask for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/hypercube.h"
#include "exact/residue/exact_count.h"
#include "exact/running/machine_limits.h"
#include "exact/running/run_plan.h"

namespace magic_series {
namespace {

namespace fs = std::filesystem;

// A stand-in for the root of the file system, holding only the control groups' files the cases write.
struct FakeRoot {
    std::string path;
    FakeRoot()
    {
        char name[] = "/tmp/magic-series-cgroups-XXXXXX";
        path = mkdtemp(name);
    }
    ~FakeRoot()
    {
        fs::remove_all(path);
    }
    void write(const std::string& file, const std::string& text) const
    {
        fs::create_directories(fs::path(path + file).parent_path());
        std::ofstream(path + file) << text;
    }
};

const std::string hybridMounts = "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
                                 "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                                 "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

const std::string unifiedMounts = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(MemoryLimit, IsTheTightestOfTheProcesssGroupAndTheGroupsAboveIt)
{
    // Version 2, as Slurm's cgroup/v2 plugin makes it: the job's limit on the job's group, the task's group below
    // it without one of its own.
    {
        const FakeRoot root;
        const std::string job = "/sys/fs/cgroup/system.slice/slurmstepd.scope/job_7";
        root.write("/sys/fs/cgroup/memory.max", "max\n");
        root.write(job + "/memory.max", "314572800\n");
        root.write(job + "/step_batch/user/task_0/memory.max", "max\n");
        const std::string cgroup = "0::/system.slice/slurmstepd.scope/job_7/step_batch/user/task_0\n";
        EXPECT_EQ(cgroupMemoryLimit(cgroup, unifiedMounts, root.path), 314572800u);
        EXPECT_EQ(cgroupMemoryLimit("0::/\n", unifiedMounts, root.path), 0u) << "no limit anywhere";
    }
    // Version 1 beside an empty version 2 hierarchy, as on this kind of machine: the memory group's own limit, and
    // "no limit" written as a number near 2^63.
    {
        const FakeRoot root;
        root.write("/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
        root.write("/sys/fs/cgroup/memory/slurm/uid_0/job_9/memory.limit_in_bytes", "1073741824\n");
        root.write("/sys/fs/cgroup/memory/slurm/uid_0/job_9/step_0/memory.limit_in_bytes", "536870912\n");
        root.write("/sys/fs/cgroup/unified/memory.max", "max\n");
        const std::string cgroup = "9:cpu,cpuacct:/slurm/uid_0/job_9\n4:memory:/slurm/uid_0/job_9/step_0\n0::/\n";
        EXPECT_EQ(cgroupMemoryLimit(cgroup, hybridMounts, root.path), 536870912u);
        EXPECT_EQ(cgroupMemoryLimit("4:memory:/\n0::/\n", hybridMounts, root.path), 0u) << "no limit anywhere";
    }
}

// The default working space: 768 MiB a worker, at most half of the machine's memory and of the address space, and a
// control group's limit less 64 MiB and an eighth for the rest of the process and the pages of its saves.
TEST(MemoryLimit, TheDefaultBudgetKeepsWithinEachLimit)
{
    constexpr std::size_t MiB = std::size_t{1} << 20;
    const struct {
        int threads;
        MemoryLimits limits;
        std::size_t budget;
    } cases[] = {
        {2, {}, 1536 * MiB},
        {2, {24576 * MiB, 0, 0}, 1536 * MiB},
        {8, {4096 * MiB, 0, 0}, 2048 * MiB},
        {2, {24576 * MiB, 1024 * MiB, 0}, 512 * MiB},
        {2, {24576 * MiB, 0, 1024 * MiB}, 832 * MiB},
        {1, {24576 * MiB, 0, 4096 * MiB}, 768 * MiB},
        {1, {0, 0, 32 * MiB}, 1},
    };
    for (const auto& limited : cases) {
        EXPECT_EQ(defaultMemoryBudget(limited.threads, limited.limits), limited.budget)
            << limited.threads << " threads, " << limited.limits.physical << " physical, "
            << limited.limits.addressSpace << " address space, " << limited.limits.controlGroup << " control group";
    }
    for (const std::size_t bytes : {93 * MiB, 1000 * MiB + 1, 48 * 1024 * MiB}) {
        MemoryLimits asked;
        asked.controlGroup = memoryToAskFor(bytes);
        EXPECT_GE(defaultMemoryBudget(1 << 20, asked), bytes);
        asked.controlGroup -= 1;
        EXPECT_LT(defaultMemoryBudget(1 << 20, asked), bytes) << "more than the least that does";
    }
}

// Under ulimit -v, a run has no more workers than the address space holds the stacks of (4 MiB each), beside the half
// its streams may take and what the process has mapped already: with more, a worker's small allocations found the
// space taken by the others' stacks, and a count that fewer threads make failed. One worker at least; one a CPU
// where nothing limits the address space.
TEST(MemoryLimit, TheWorkersByDefaultAreAsManyAsTheAddressSpaceHoldsTheStacksOf)
{
    constexpr std::size_t MiB = std::size_t{1} << 20;
    const struct {
        int cpus;
        std::size_t addressSpace;
        std::size_t mapped;
        int threads;
    } cases[] = {
        {15, 0, 30 * MiB, 15},
        {15, 64 * MiB, 12 * MiB, 5},
        {15, 23 * MiB, 10 * MiB, 1},
        {2, 64 * MiB, 12 * MiB, 2},
        {4, 1024 * MiB, 12 * MiB, 4},
        {4, 16 * MiB, 20 * MiB, 1},
    };
    for (const auto& limited : cases) {
        MemoryLimits limits;
        limits.addressSpace = limited.addressSpace;
        EXPECT_EQ(defaultThreads(limited.cpus, limits, limited.mapped), limited.threads)
            << limited.cpus << " CPUs, " << (limited.addressSpace >> 20) << " MiB of address space, "
            << (limited.mapped >> 20) << " MiB mapped";
    }
}

// What --estimate advises the tasks of a cluster to ask for (Slurm's --mem) holds the plan of a task that may have all
// the memory it wants: in a control group with just that limit, each share of the table 0-700, run with the
// program's defaults, plans the batches and the time the advice states. (At half the limit, as the default once
// was, every share on one CPU plans two batches where the advice says one.)
// Each task's plan, which adviseTasks sums up from the table's sums without making it, is the plan planRun makes in
// full, within rounding: for the squares, and for a table of the cubes whose larger orders the recurrence counts.
TEST(MemoryLimit, TheMemoryAdvisedForATaskHoldsWhatItsDefaultsPlan)
{
    struct Table {
        int dimension;
        int last;
        int firstByRecurrence;  // beyond the last: none
    };
    for (const Table& table : {Table{squareDimension, 700, 701}, Table{3, 160, 120}}) {
        std::vector<OrderProgress> orders;
        long groups = 0;
        for (int n = 0; n <= table.last; ++n) {
            orders.push_back(startOrder(
                n, table.dimension, n < table.firstByRecurrence ? CountMethod::stream : CountMethod::recurrence));
            groups = std::max(groups, groupCount(orders.back().plan));
        }
        StreamCosts costs{.rates = typicalRates, .dimension = table.dimension};
        for (const int cpus : {1, 2, 4}) {
            const TaskAdvice advice = adviseTasks(orders, groups, cpus, costs);
            const FakeRoot root;
            const std::string job = "/sys/fs/cgroup/system.slice/slurmstepd.scope/job_7";
            root.write(job + "/memory.max", std::to_string(advice.mem) + "\n");
            MemoryLimits task;
            task.controlGroup =
                cgroupMemoryLimit("0::/system.slice/slurmstepd.scope/job_7\n", unifiedMounts, root.path);
            ASSERT_EQ(task.controlGroup, advice.mem);
            ASSERT_EQ(advice.taskSeconds.size(), static_cast<std::size_t>(groups));
            long batches = 0;
            double cpuSeconds = 0;
            for (int share = 0; share < groups; ++share) {
                const std::string named = "dimension " + std::to_string(table.dimension) + ", " + std::to_string(cpus) +
                                          " CPUs, share " + std::to_string(share + 1);
                const RunPlan unbounded = planRun({.orders = orders,
                                                   .threads = cpus,
                                                   .memoryBytes = defaultMemoryBudget(cpus, {}),
                                                   .share = share,
                                                   .shares = static_cast<int>(groups)},
                                                  costs);
                const RunPlan inTask = planRun({.orders = orders,
                                                .threads = cpus,
                                                .memoryBytes = defaultMemoryBudget(cpus, task),
                                                .share = share,
                                                .shares = static_cast<int>(groups)},
                                               costs);
                EXPECT_EQ(mostBatches(inTask), mostBatches(unbounded)) << named;
                EXPECT_NEAR(inTask.seconds, unbounded.seconds, 1e-12 * unbounded.seconds) << named;
                EXPECT_NEAR(inTask.seconds, advice.taskSeconds[static_cast<std::size_t>(share)], 1e-12 * inTask.seconds)
                    << named;
                batches = std::max(batches, mostBatches(inTask));
                cpuSeconds += inTask.cpuSeconds;
            }
            EXPECT_EQ(advice.batches, batches);
            EXPECT_NEAR(advice.cpuSeconds, cpuSeconds, 1e-12 * cpuSeconds);
        }
    }
}

// Nodes of 4 GiB a CPU: the tasks ask for all of it, and run with what that leaves the streams, in which their
// plans are made.
TEST(MemoryLimit, TasksOnNodesOfSoMuchMemoryACpuTakeAllOfIt)
{
    std::vector<OrderProgress> orders;
    long groups = 0;
    for (int n = 0; n <= 700; ++n) {
        orders.push_back(startOrder(n, squareDimension));
        groups = std::max(groups, groupCount(orders.back().plan));
    }
    StreamCosts costs{.rates = typicalRates, .dimension = squareDimension};
    constexpr std::size_t perCpu = std::size_t{4} << 30;
    for (const int cpus : {1, 4}) {
        const TaskAdvice advice = adviseTasks(orders, groups, cpus, costs, perCpu);
        EXPECT_EQ(advice.mem, perCpu * static_cast<std::size_t>(cpus));
        EXPECT_EQ(advice.memory, leftForStreams(advice.mem) >> 20 << 20);
        MemoryLimits task;
        task.controlGroup = advice.mem;
        EXPECT_LE(advice.memory, leftForStreams(task.controlGroup));
        for (int share = 0; share < groups; ++share) {
            const RunPlan plan = planRun({.orders = orders,
                                          .threads = cpus,
                                          .memoryBytes = advice.memory,
                                          .share = share,
                                          .shares = static_cast<int>(groups)},
                                         costs);
            EXPECT_NEAR(plan.seconds, advice.taskSeconds[static_cast<std::size_t>(share)], 1e-12 * plan.seconds);
            EXPECT_LE(peakBytes(orders, plan), advice.memory);
        }
    }
}

}  // namespace
}  // namespace magic_series
