// The processes of one run: a single process, or the ranks of an MPI launch (`mpirun -np N magic-series-exact ...`),
// which share the groups of primes among themselves, send each finished group to rank 0 as it is done, and print
// the counts once, from rank 0, each as soon as all its groups have arrived. Built without MPI, every run is a
// single process.
#pragma once

#include <string>
#include <vector>

#include "exact/residue/exact_count.h"
#include "exact/running/count_orders.h"

namespace magic_series {

struct ProcessGroup {
    int rank = 0;
    int size = 1;
    bool sameArguments = true;        // false when the processes of the launch were given different arguments
    bool launchedWithoutMpi = false;  // started by an MPI launcher, in a build that cannot take part
};

// Joins the MPI launch this process was started by, if any, and finds out whether every process was given the same
// arguments.
ProcessGroup joinProcessGroup(int& argc, char**& argv);

// What this process tells the others, and hears from them, while it counts: rank 0 takes in every other process's
// groups; the others send theirs, and stop when rank 0 says so.
GroupExchange groupExchange(const ProcessGroup& processes, std::vector<OrderProgress>& orders);

// Rank 0's rates for the choice of methods, on every process, so that each plans the orders as the others do.
MethodRates firstProcessRates(const ProcessGroup& processes, const MethodRates& rates);

// Before counting: every process passes its outcome so far (0, or a status and its line). Each gets the status of
// the launch, 0 only when every process had 0; on rank 0, `error` becomes the line of the first process that
// failed, to be printed once, there.
int agreeBeforeCounting(const ProcessGroup& processes, int status, std::string& error);

// After counting, the same: rank 0 first tells the processes still at work to stop when it failed, and takes in
// what the others still send.
int agreeAfterCounting(const ProcessGroup& processes, int status, std::string& error);

// Ends this process's part in the launch.
void leaveProcessGroup(const ProcessGroup& processes);

}  // namespace magic_series
