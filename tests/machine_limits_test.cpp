// The memory a run may have, as batch schedulers limit it: control groups of both versions, mounted where a
// machine mounts them, with the limit set on a group above the process's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "exact/machine_limits.h"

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

}  // namespace
}  // namespace magic_series
