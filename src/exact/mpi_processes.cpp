// Under mpirun, the ranks of MPI_COMM_WORLD. A process started directly, not by a launcher, does not start MPI at
// all: it stays a single process.
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "exact/process_group.h"

namespace magic_series {

namespace {

// Launchers tell their processes where they stand through these (Open MPI's own, and the PMI/PMIx ones).
bool startedByLauncher()
{
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK"}) {
        if (std::getenv(name) != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace

ProcessGroup joinProcessGroup(int& argc, char**& argv)
{
    if (!startedByLauncher()) {
        return {};
    }
    MPI_Init(&argc, &argv);
    ProcessGroup processes;
    MPI_Comm_rank(MPI_COMM_WORLD, &processes.rank);
    MPI_Comm_size(MPI_COMM_WORLD, &processes.size);
    if (processes.size == 1) {
        MPI_Finalize();  // a launch of one is a single process
        return {};
    }
    return processes;
}

void gatherGroups(const ProcessGroup& processes, std::vector<OrderProgress>& orders)
{
    if (processes.size == 1) {
        return;
    }
    std::vector<std::uint32_t> mine;
    for (std::size_t index = 0; index < orders.size(); ++index) {
        for (std::size_t group = 0; group < orders[index].known.size(); ++group) {
            if (orders[index].known[group]) {
                // As it travels: its order's index, its number, its residues.
                mine.push_back(static_cast<std::uint32_t>(index));
                mine.push_back(static_cast<std::uint32_t>(group));
                const PrimeGroup primes = primeGroup(orders[index].plan, static_cast<long>(group));
                const auto residues = orders[index].residues.begin() + static_cast<long>(primes.first);
                mine.insert(mine.end(), residues, residues + primes.size);
            }
        }
    }
    int length = static_cast<int>(mine.size());
    std::vector<int> lengths(static_cast<std::size_t>(processes.size));
    MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> offsets(lengths.size());
    std::vector<std::uint32_t> all;
    if (processes.rank == 0) {
        int total = 0;
        for (std::size_t r = 0; r < lengths.size(); ++r) {
            offsets[r] = total;
            total += lengths[r];
        }
        all.resize(static_cast<std::size_t>(total));
    }
    MPI_Gatherv(
        mine.data(), length, MPI_UINT32_T, all.data(), lengths.data(), offsets.data(), MPI_UINT32_T, 0, MPI_COMM_WORLD);
    for (std::size_t at = 0; at < all.size();) {
        OrderProgress& order = orders[all[at]];
        const long group = all[at + 1];
        const PrimeGroup primes = primeGroup(order.plan, group);
        std::copy_n(&all[at + 2], primes.size, &order.residues[primes.first]);
        order.known[static_cast<std::size_t>(group)] = 1;
        at += 2 + static_cast<std::size_t>(primes.size);
    }
}

void leaveProcessGroup(const ProcessGroup& processes)
{
    if (processes.size > 1) {
        MPI_Finalize();
    }
}

void abandonProcessGroup(const ProcessGroup& processes, int status)
{
    if (processes.size > 1) {
        MPI_Abort(MPI_COMM_WORLD, status);
    }
    std::exit(status);
}

}  // namespace magic_series
