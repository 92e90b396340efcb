// A private single-node Slurm for the tests, started by hand and never as a system service: its own munge key,
// slurm.conf, spool, state and logs in a folder of the test's, on ports of its own. The daemons (munged, slurmctld,
// slurmd) run in the foreground as children of the test process, are told by the kernel to end if it dies, and are
// stopped by their process ids when the cluster goes out of scope, whatever the test's outcome. Nothing is left
// behind but what is in the folder. Its default partition, "tests", is preempted by its partition "urgent".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class SlurmCluster {
public:
    // Starts the cluster in `folder` (which must exist) and waits until its node takes jobs.
    explicit SlurmCluster(const std::string& folder);
    ~SlurmCluster();
    SlurmCluster(const SlurmCluster&) = delete;
    SlurmCluster& operator=(const SlurmCluster&) = delete;

    // Empty once the node takes jobs; else what went wrong, with the daemons' logs.
    const std::string& problem() const
    {
        return problem_;
    }

    // The environment the Slurm commands need to reach this cluster (SLURM_CONF), as NAME=VALUE.
    std::string environment() const;

private:
    pid_t start(const std::vector<std::string>& command, const std::string& log);
    std::string logs() const;

    std::string folder_;
    std::vector<pid_t> daemons_;
    std::string problem_;
};
