// Under mpirun, the ranks of MPI_COMM_WORLD. A process started directly, not by a launcher, does not start MPI at
// all: it stays a single process.
#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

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

// Whether every process was given the arguments the first one was: the processes cut the work by what they were
// asked, so processes asked different things would join residues of different orders.
bool sameArgumentsEverywhere(int argc, char** argv)
{
    std::string mine;
    for (int a = 1; a < argc; ++a) {
        mine += argv[a];
        mine += '\0';
    }
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    unsigned long length = mine.size();
    MPI_Bcast(&length, 1, MPI_UNSIGNED_LONG, 0, MPI_COMM_WORLD);
    std::string first = rank == 0 ? mine : std::string(length, '\0');
    MPI_Bcast(first.data(), static_cast<int>(length), MPI_CHAR, 0, MPI_COMM_WORLD);
    int same = first == mine ? 1 : 0;
    int everywhere = 0;
    MPI_Allreduce(&same, &everywhere, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
    return everywhere != 0;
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
    processes.sameArguments = sameArgumentsEverywhere(argc, argv);
    return processes;
}

bool gatherGroups(const ProcessGroup& processes, std::vector<OrderProgress>& orders)
{
    if (processes.size == 1) {
        return true;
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
        long total = 0;
        for (std::size_t r = 0; r < lengths.size(); ++r) {
            offsets[r] = static_cast<int>(std::min<long>(total, 0x7fffffff));
            total += std::max(lengths[r], 0);
        }
        if (total > 0x7fffffff) {
            return false;
        }
        all.resize(static_cast<std::size_t>(total));
    }
    MPI_Gatherv(
        mine.data(), length, MPI_UINT32_T, all.data(), lengths.data(), offsets.data(), MPI_UINT32_T, 0, MPI_COMM_WORLD);
    // Every value is checked before it is used: an order and a group of this run, residues below their primes.
    std::vector<OrderProgress> taken = orders;
    for (std::size_t at = 0; at < all.size();) {
        if (all.size() - at < 2 || all[at] >= taken.size()) {
            return false;
        }
        OrderProgress& order = taken[all[at]];
        const long group = all[at + 1];
        if (group >= groupCount(order.plan)) {
            return false;
        }
        const PrimeGroup primes = primeGroup(order.plan, group);
        if (all.size() - at - 2 < static_cast<std::size_t>(primes.size)) {
            return false;
        }
        for (int l = 0; l < primes.size; ++l) {
            const std::uint32_t residue = all[at + 2 + static_cast<std::size_t>(l)];
            if (residue >= order.plan.primes[primes.first + static_cast<std::size_t>(l)]) {
                return false;
            }
            order.residues[primes.first + static_cast<std::size_t>(l)] = residue;
        }
        order.known[static_cast<std::size_t>(group)] = 1;
        at += 2 + static_cast<std::size_t>(primes.size);
    }
    orders = std::move(taken);
    return true;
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
