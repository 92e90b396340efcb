// The processes of one run: a single process, or the ranks of an MPI launch (`mpirun -np N magic-series-exact ...`),
// which share the groups of primes among themselves and print the counts once, from rank 0. Built without MPI, every
// run is a single process.
#pragma once

#include <vector>

#include "exact/exact_count.h"

namespace magic_series {

struct ProcessGroup {
    int rank = 0;
    int size = 1;
    bool sameArguments = true;  // false when the processes of the launch were given different arguments
};

// Joins the MPI launch this process was started by, if any, and finds out whether every process was given the same
// arguments.
ProcessGroup joinProcessGroup(int& argc, char**& argv);

// Hands every group each process knows to rank 0, which then knows them all. False on rank 0 when what arrived does
// not fit the orders (nothing of it is then taken).
bool gatherGroups(const ProcessGroup& processes, std::vector<OrderProgress>& orders);

// Ends this process's part in the launch: normally, or, when one process cannot go on, the whole launch.
void leaveProcessGroup(const ProcessGroup& processes);
[[noreturn]] void abandonProcessGroup(const ProcessGroup& processes, int status);

}  // namespace magic_series
